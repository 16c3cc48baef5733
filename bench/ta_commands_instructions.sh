#!/usr/bin/env bash
# Instructions per TA command: bench_ta_commands under callgrind with only the
# timed commands instrumented (--instr-atstart=no and the bench's client
# requests), one benchmark per run, the count divided by its iterations.
# On the aarch64 preset the program runs under Debian's arm64 callgrind
# (valgrind:arm64 unpacked below the build folder, not installed, since it
# cannot stand beside the host's valgrind) inside qemu-user.
#   bench/ta_commands_instructions.sh PRESET BENCHMARK...
#   e.g. bench/ta_commands_instructions.sh aarch64 BM_EnrollImg/0 BM_CaptureRating/0
set -euo pipefail
cd "$(dirname "$0")/.."
preset="$1"
shift
build="build/$preset"
tool=(valgrind --tool=callgrind)
if [ "$preset" = aarch64 ] || [ "$preset" = aarch64-plain ]; then
  vg="$PWD/$build/valgrind-arm64"
  if [ ! -x "$vg/usr/libexec/valgrind/callgrind-arm64-linux" ]; then
    mkdir -p "$vg"
    (cd "$vg" && apt-get download valgrind:arm64 && dpkg -x valgrind_*_arm64.deb .)
  fi
  export VALGRIND_LIB="$vg/usr/libexec/valgrind" VALGRIND_LAUNCHER="$vg/usr/bin/valgrind"
  tool=(qemu-aarch64 "$VALGRIND_LIB/callgrind-arm64-linux" --tool=callgrind)
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for bench in "$@"; do
  (cd "$build" && "${tool[@]}" --instr-atstart=no --callgrind-out-file="$out/cg" ./bench/bench_ta_commands \
    --benchmark_filter="^${bench}(/iterations:[0-9]+)?\$" --benchmark_min_time=0.000001 > "$out/log" 2>&1)
  line="$(grep -E "^${bench}(/iterations:[0-9]+)? " "$out/log")"
  iterations="$(awk '{print $6}' <<< "$line")"
  refs="$(sed -n 's/^totals: //p' "$out/cg")"
  echo "$bench $preset: $((refs / iterations)) instructions per command ($iterations iterations; ${line##* })"
done
