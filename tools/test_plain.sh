#!/usr/bin/env bash
# Builds the trusted application and the vector kernels' tests without vector
# code (preset "plain", FP_SIMD=OFF) and runs those tests: the plain loops a
# target without SSE2 uses are held to the same references.
# Usage: tools/test_plain.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
tests=(prim_math_test formats_spectral_match_test extract_fourier_align_test extract_fourier_extract_test
       extract_tarro_match_test ta_mark_test)
cmake --preset plain >/dev/null
cmake --build --preset plain --target trelk64 extract_tarro_corpus "${tests[@]}"
regex="^($(IFS='|'; echo "${tests[*]} extract_tarro_python" | tr ' ' '|'))$"
ctest --preset plain -j "$(nproc)" -R "$regex" "$@"
