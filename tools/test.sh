#!/usr/bin/env bash
# Sets up what is missing, builds and runs the whole test suite of one preset.
# Usage: tools/test.sh [preset] [extra ctest arguments]
#   presets: default (optimised with debug info), asan-ubsan, tsan, plain,
#   aarch64 and aarch64-plain (cross builds for 64-bit ARM, tests under qemu-user)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help)
    echo "usage: tools/test.sh [PRESET [CTEST ARGUMENTS ...]]"
    echo "  Sets up what is missing, builds PRESET (default: default; see tools/setup.sh --help)"
    echo "  and runs its whole test suite, or what the ctest arguments select (e.g. -L hal)."
    exit 0 ;;
esac
# ctest's arguments come after the preset: without one, an option would be
# taken for a preset's name and refused by setup.sh, which is not what ran.
case "${1:-}" in
  -*)
    echo "test.sh: $1 is not allowed as the first argument: the preset comes first, then ctest's arguments" \
      "(e.g. tools/test.sh default $*); see tools/test.sh --help" >&2
    exit 2 ;;
esac
preset="${1:-default}"
shift || true
tools/setup.sh "$preset"
ctest --preset "$preset" -j "$(nproc)" "$@"
