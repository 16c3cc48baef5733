#!/usr/bin/env bash
# Instructions per TA command: bench_ta_commands under callgrind with only the
# timed commands instrumented (--instr-atstart=no and the bench's client
# requests), one benchmark per run, the count divided by its iterations.
# On the aarch64 preset the program runs under Debian's arm64 callgrind
# (valgrind:arm64 unpacked below the build folder, not installed, since it
# cannot stand beside the host's valgrind) inside qemu-user, and loads the
# rigs (the stored fingers) that the host's build (build/default) made and
# kept first: built there, the five full fingers would take over an hour. A
# loaded rig holds the stored fingers, not what the sensor learnt while they
# were grown, so a count may differ a little from the built rig's (the
# `out=` digest shows whether the command computed the same).
#   bench/ta_commands_instructions.sh PRESET BENCHMARK...
#   e.g. bench/ta_commands_instructions.sh aarch64 BM_EnrollImg/0 BM_CaptureRating/0
set -euo pipefail
cd "$(dirname "$0")/.."
preset="$1"
shift
build="build/$preset"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
tool=(valgrind --tool=callgrind)
rigs=""
if [ "$preset" = aarch64 ] || [ "$preset" = aarch64-plain ]; then
  vg="$PWD/$build/valgrind-arm64"
  if [ ! -x "$vg/usr/libexec/valgrind/callgrind-arm64-linux" ]; then
    mkdir -p "$vg"
    (cd "$vg" && apt-get download valgrind:arm64 && dpkg -x valgrind_*_arm64.deb .)
  fi
  export VALGRIND_LIB="$vg/usr/libexec/valgrind" VALGRIND_LAUNCHER="$vg/usr/bin/valgrind"
  tool=(qemu-aarch64 "$VALGRIND_LIB/callgrind-arm64-linux" --tool=callgrind)
  rigs=build/default/bench/bench_ta_commands
  if [ ! -x "$rigs" ]; then
    echo "ta_commands_instructions.sh: $rigs is needed (it builds the rigs)" >&2
    exit 1
  fi
  export FP_BENCH_RIG_DIR="$out/rigs"
fi
for bench in "$@"; do
  if [ -n "$rigs" ]; then
    "$rigs" --benchmark_filter="^${bench}(/iterations:[0-9]+)?\$" \
      --benchmark_min_time=0.000001 > "$out/log" 2>&1
  fi
  (cd "$build" && "${tool[@]}" --instr-atstart=no --callgrind-out-file="$out/cg" ./bench/bench_ta_commands \
    --benchmark_filter="^${bench}(/iterations:[0-9]+)?\$" --benchmark_min_time=0.000001 > "$out/log" 2>&1)
  line="$(grep -E "^${bench}(/iterations:[0-9]+)? " "$out/log")"
  iterations="$(awk '{print $6}' <<< "$line")"
  refs="$(sed -n 's/^totals: //p' "$out/cg")"
  echo "$bench $preset: $((refs / iterations)) instructions per command ($iterations iterations; ${line##* })"
done
