#!/bin/sh
# Install the build into a scratch prefix, then build and run an application
# outside the tree twice: with pkg-config and with find_package(zil).
set -eu
build_dir=$1 app_dir=$2 cc=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build_dir" --prefix "$tmp/prefix" > "$tmp/install.log"
libdir=$(find "$tmp/prefix" -name zil.pc -exec dirname {} \; | head -n 1)
version=$(PKG_CONFIG_PATH="$libdir" pkg-config --modversion zil)
# shellcheck disable=SC2046
"$cc" "$app_dir/app.c" -o "$tmp/app_pc" -DZIL_EXPECTED_VERSION="\"$version\"" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs zil)
"$tmp/app_pc"
cmake -S "$app_dir" -B "$tmp/app_build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" > "$tmp/configure.log"
cmake --build "$tmp/app_build" > "$tmp/build.log"
"$tmp/app_build/app"
