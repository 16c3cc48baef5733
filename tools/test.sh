#!/usr/bin/env bash
# Sets up what is missing, builds and runs the whole test suite of one preset.
# Usage: tools/test.sh [preset] [extra ctest arguments]
#   presets: default (optimised with debug info), asan-ubsan, tsan
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
tools/setup.sh "$preset"
ctest --preset "$preset" -j "$(nproc)" "$@"
