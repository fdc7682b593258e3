#!/usr/bin/env bash
# The one test command: configure, build and test every preset (native,
# i386, ASan+UBSan, TSan), then build the benchmarks and run each once, then
# fuzz the parsers of untrusted input for a fixed time (scripts/fuzz.sh).
# Every preset runs even when one before it failed; a summary ends the
# output, and the exit status is non-zero when any preset failed.
#
#   scripts/test.sh            all presets
#   scripts/test.sh dev tsan   only these presets (the benchmarks run with "bench",
#                              the fuzzing with "fuzz")
#   scripts/test.sh tsan 10    one preset, its tests repeated up to 10 times until one fails
set -uo pipefail
cd "$(dirname "$0")/.."

presets=()
repeat=1
for arg in "$@"; do
  if [[ "$arg" =~ ^[0-9]+$ ]]; then repeat=$arg; else presets+=("$arg"); fi
done
[ ${#presets[@]} -eq 0 ] && presets=(dev i386 asan tsan bench fuzz)
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# Debian packages the build and the tests need.
packages=(cmake ninja-build g++ g++-multilib pkg-config python3
          libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libabsl-dev
          libevent-dev libuv1-dev libspdlog-dev libdpdk-dev libboost-dev
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "== installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" > /dev/null \
      || { echo "installing ${missing[*]} failed" >&2; exit 1; }
  else
    echo "scripts/test.sh needs these Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

# Shared-memory objects of test processes that are gone: a test killed by
# a timeout or a signal cannot remove its own ("/zil-test.<pid>.*").
sweep_shm() {
  local object pid
  for object in /dev/shm/zil-test.*; do
    [ -e "$object" ] || continue
    pid=${object#/dev/shm/zil-test.}
    pid=${pid%%.*}
    [[ "$pid" =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null && rm -f "$object"
  done
}

run_bench() {
  local b log failed=0
  echo "== bench: each benchmark once, briefly"
  for b in build/bench/bin/zil_bench_*; do
    log="build/bench/$(basename "$b").log"
    if "$b" --benchmark_min_time=0.001 > "$log" 2>&1; then
      echo "ran $(basename "$b")"
    else
      cat "$log"
      echo "FAILED: $(basename "$b")" >&2
      failed=1
    fi
  done
  return $failed
}

run_preset() {
  local preset=$1
  if [ "$preset" = fuzz ]; then
    scripts/fuzz.sh 20
    return
  fi
  echo "== $preset: configure and build"
  cmake --preset "$preset" > /dev/null || return 1
  cmake --build --preset "$preset" -j "$jobs" || return 1
  if [ "$preset" = bench ]; then
    run_bench
  else
    echo "== $preset: test"
    local status=0
    if [ "$repeat" -gt 1 ]; then
      ctest --preset "$preset" -j "$jobs" --repeat until-fail:"$repeat" || status=$?
    else
      ctest --preset "$preset" -j "$jobs" || status=$?
    fi
    sweep_shm
    return $status
  fi
}

passed=()
failed=()
for preset in "${presets[@]}"; do
  if run_preset "$preset"; then passed+=("$preset"); else failed+=("$preset"); fi
done

echo "== summary: passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
echo "${#passed[@]} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
