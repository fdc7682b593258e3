#!/usr/bin/env bash
# The one test command: configure, build and test every preset (native,
# i386, ASan+UBSan, TSan), then build the benchmarks and run each once.
#
#   scripts/test.sh            all presets
#   scripts/test.sh dev tsan   only these presets (the benchmarks run with "bench")
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(dev i386 asan tsan bench)
jobs=$(nproc)

# Debian packages the build and the tests need.
packages=(cmake ninja-build g++ g++-multilib pkg-config python3
          libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libabsl-dev
          libevent-dev libuv1-dev libspdlog-dev libdpdk-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "== installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" > /dev/null
  else
    echo "scripts/test.sh needs these Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = bench ]; then
    echo "== bench: each benchmark once, briefly"
    for b in build/bench/bin/zil_bench_*; do
      log="build/bench/$(basename "$b").log"
      if ! "$b" --benchmark_min_time=0.001 > "$log" 2>&1; then
        cat "$log"
        echo "FAILED: $(basename "$b")" >&2
        exit 1
      fi
      echo "ran $(basename "$b")"
    done
  else
    echo "== $preset: test"
    ctest --preset "$preset" -j "$jobs"
  fi
done
echo "== all presets passed: ${presets[*]}"
