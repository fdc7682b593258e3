#!/usr/bin/env bash
# Fuzz the trace reader with libFuzzer for a fixed time: the library is
# built with clang (AddressSanitizer, UndefinedBehaviorSanitizer and
# coverage), the target feeds arbitrary bytes as a buffer segment and a
# tracepoint list to the readers and dumps.
#
#   scripts/fuzz.sh [seconds]     default 25
#
# The corpus in tests/fuzz/dt_read_corpus is read, never written: new
# inputs of a run go to a scratch folder under build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-25}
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
clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -shared-libsan -fno-sanitize-recover=all -g -O1 \
  -Wl,-rpath,"$runtime_dir" -Iinclude tests/fuzz/dt_read_fuzz.cpp -L"$build/lib" -lzil -lzil_host \
  -Wl,-rpath,"$PWD/$build/lib" -o "$build/dt_read_fuzz"

scratch="$build/dt_read_new"
rm -rf "$scratch" && mkdir -p "$scratch"
echo "== fuzz: dt_read_fuzz for ${seconds}s"
ASAN_OPTIONS=verify_asan_link_order=0 "$build/dt_read_fuzz" -max_total_time="$seconds" -print_final_stats=1 "$scratch" \
  tests/fuzz/dt_read_corpus > "$build/dt_read_fuzz.log" 2>&1 || { tail -60 "$build/dt_read_fuzz.log"; exit 1; }
grep -E '^stat::number_of_executed_units|^Done' "$build/dt_read_fuzz.log" || true
