#!/usr/bin/env bash
# Fuzz the library's parsers of untrusted input with libFuzzer, each for a
# fixed time: the library is built with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer and coverage), then each target runs on its
# corpus:
#   dt_read_fuzz       arbitrary bytes as a trace buffer's segment and as
#                      entries of the tracepoint list, for the readers and dumps
#   rtg_morv_rx_fuzz   arbitrary notifications and acknowledgements on the
#                      MORV routing shim's queue
#
#   scripts/fuzz.sh [seconds per target]     default 20
#
# A corpus in tests/fuzz/<target>_corpus is read, never written: new inputs
# of a run go to a scratch folder under build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
targets="dt_read rtg_morv_rx"
build=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
# The libraries take the sanitizers' runtime from its shared form, which the
# fuzzer binary loads too (libzil.so links with --no-undefined).
runtime_dir=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)")
link="-fsanitize=address,undefined -shared-libsan -Wl,-rpath,$runtime_dir"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$link" \
  -DZIL_BUILD_TESTS=OFF -DZIL_BUILD_EXAMPLES=OFF -DZIL_WERROR=OFF > /dev/null
cmake --build "$build" --target zil zil_host -j 8 > "$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

for target in $targets; do
  fuzzer="$build/${target}_fuzz"
  clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -shared-libsan -fno-sanitize-recover=all -g -O1 \
    -Wl,-rpath,"$runtime_dir" -Iinclude -Ihost/include "tests/fuzz/${target}_fuzz.cpp" \
    -L"$build/lib" -lzil -lzil_host -Wl,-rpath,"$PWD/$build/lib" -o "$fuzzer"
  scratch="$build/${target}_new"
  rm -rf "$scratch" && mkdir -p "$scratch"
  echo "== fuzz: ${target}_fuzz for ${seconds}s"
  ASAN_OPTIONS=verify_asan_link_order=0 "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$scratch" \
    "tests/fuzz/${target}_corpus" > "$fuzzer.log" 2>&1 || { tail -60 "$fuzzer.log"; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "$fuzzer.log" || true
done
