#!/usr/bin/env bash
# Build the library and run the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev > /dev/null
cmake --build --preset dev -j "$(nproc)" --target zil_demo > /dev/null
exec build/dev/bin/zil_demo
