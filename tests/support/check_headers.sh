#!/bin/sh
# Compile every public header alone, and the umbrella zil.h, as C11 and as
# C++20, with warnings as errors.
set -eu
include_dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for header in "$include_dir"/zil/*.h; do
  name=$(basename "$header")
  printf '#include <zil/%s>\n#include <zil/%s>\n' "$name" "$name" > "$tmp/probe.c"
  cp "$tmp/probe.c" "$tmp/probe.cpp"
  # shellcheck disable=SC2086
  if ! ${CC:-cc} $CFLAGS -std=c11 -Wall -Wextra -Werror -pedantic -fsyntax-only \
        -I"$include_dir" "$tmp/probe.c"; then
    echo "FAIL: $name as C11"; status=1
  fi
  # shellcheck disable=SC2086
  if ! ${CXX:-c++} $CXXFLAGS -std=c++20 -Wall -Wextra -Werror -fsyntax-only \
        -I"$include_dir" "$tmp/probe.cpp"; then
    echo "FAIL: $name as C++20"; status=1
  fi
done
[ $status -eq 0 ] && echo "all headers compile alone as C11 and C++20"
exit $status
