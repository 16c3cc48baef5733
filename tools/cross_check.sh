#!/usr/bin/env bash
# Shows that the four builds compute the same bits: x86-64 with its SSE2
# kernels (preset default) and without vector code (plain), 64-bit ARM with
# its NEON kernels (aarch64) and without (aarch64-plain), the ARM programs run
# under qemu-user as the presets' tests run them. Each build runs
# bench_ta_commands (the heavy TA commands on every chip; the digest of each
# command's output) and fp_eval on the same board corpora, and every build's
# outcomes are compared with the first build's. Timings are left out (they
# are the machine's), and so are heap figures (a vector kernel may hold
# scratch that its plain loop does without).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: tools/cross_check.sh [--presets P1,P2,...] [--jobs J] [--out DIR]
  Builds what the check needs in each preset (tools/setup.sh with -DFP_BENCH=ON:
  bench_ta_commands, fp_eval, the TA images; fp_corpus in preset default), makes two board
  corpora per chip 0x0415, 0x0423 and 0x0422 with the default build's fp_corpus (6 fingers
  x 10 impressions: natural skin with users' placements, seed 71; clean skin placed
  anywhere, seed 72), and runs in every build (ARM builds under qemu-aarch64):
    bench_ta_commands --benchmark_min_time=0.000001 (every run's name, `out=` digest, error
        and outcome counters; not compared: iterations, times and the heap counters, since a
        vector kernel may keep scratch of its own)
    fp_eval --enrol 6 on each corpus (attempts.csv without its time column `ms`)
  Prints one line per build and output against the first preset's, and exits 1 when any
  differs or a run fails, 2 on a usage error.
  --presets LIST  builds to compare, the first the reference (default:
                  default,plain,aarch64,aarch64-plain)
  --jobs J        build jobs, and runs at once (1 .. 256, default 4)
  --out DIR       corpora, every build's outputs and logs (default build/cross-check; made
                  anew: a new or empty folder, or an earlier check's)
EOF
}

presets=(default plain aarch64 aarch64-plain)
jobs=4
out=build/cross-check
bad() {  # a usage error: nothing is built or written
  echo "cross_check.sh: $1; see tools/cross_check.sh --help" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --presets|--jobs|--out)
      [ $# -ge 2 ] || bad "$1 needs a value"
      case "$1" in
        --presets) IFS=, read -ra presets <<< "$2" ;;
        --jobs) jobs="$2" ;;
        --out) out="$2" ;;
      esac
      shift 2 ;;
    *) bad "unknown argument $1" ;;
  esac
done
if ! [[ "$jobs" =~ ^[1-9][0-9]{0,2}$ ]] || [ "$jobs" -gt 256 ]; then
  bad "--jobs $jobs is not allowed: a whole number from 1 to 256"
fi
# The presets CMakePresets.json names, as setup.sh reads them.
allowed="$(sed -n 's/.*"name": *"\([^"]*\)".*/\1/p' CMakePresets.json | awk '!seen[$0]++' | paste -sd, - | sed 's/,/, /g')"
declare -A named=()
for p in "${presets[@]}"; do
  [[ ", $allowed, " == *", $p, "* ]] || bad "--presets $p is not allowed: one of $allowed"
  [ -z "${named[$p]:-}" ] || bad "--presets $(IFS=,; echo "${presets[*]}") names $p twice"
  named[$p]=1
done
[ ${#presets[@]} -ge 2 ] || bad "--presets $(IFS=,; echo "${presets[*]}") is not allowed: name two presets or more"
# The folder is made anew: only one that is empty or an earlier check's.
if [ -d "$out" ] && [ -n "$(ls -A "$out")" ] && [ ! -f "$out/.cross-check" ]; then
  bad "--out $out is not allowed: it holds files of something else (give a new or empty folder)"
fi

chips=(0x0415 0x0423 0x0422)
corpus_args() {  # name -> fp_corpus's arguments for it
  case "$1" in
    *-natural) echo "--seed 71" ;;
    *-clean) echo "--seed 72 --skin clean --placement anywhere" ;;
  esac
}
corpora=()
for chip in "${chips[@]}"; do corpora+=("$chip-natural" "$chip-clean"); done

# A build's program as a command of this host: a cross build writes a script
# that starts it through the preset's emulator (build/<preset>/emulated/).
program() {  # preset, path below the build folder
  local emulated
  emulated="build/$1/emulated/$(basename "$2")"
  if [ -x "$emulated" ]; then echo "$PWD/$emulated"; else echo "$PWD/build/$1/$2"; fi
}

# Keeps the columns of a CSV whose header is not named in the second
# argument (a comma-separated list), and with a third argument only the rows
# whose column of that name holds the text of the fourth.
keep_columns() {  # in out drop [column text]
  python3 - "$@" <<'EOF'
import csv, sys
src, dst, drop = sys.argv[1], sys.argv[2], set(sys.argv[3].split(','))
rows = list(csv.reader(open(src, newline='')))
# Google Benchmark writes its context above the csv: the table starts at its header.
start = next((i for i, r in enumerate(rows) if r and r[0] in ('name', 'probe')), None)
if start is None:
    sys.exit(f'{src}: no table header')
header = rows[start]
keep = [i for i, h in enumerate(header) if h not in drop]
with open(dst, 'w', newline='') as f:
    w = csv.writer(f, lineterminator='\n')
    w.writerow([header[i] for i in keep])
    only = header.index(sys.argv[4]) if len(sys.argv) > 4 else None
    for r in rows[start + 1:]:
        if only is not None and sys.argv[5] not in r[only]:
            continue
        w.writerow([r[i] if i < len(r) else '' for i in keep])
EOF
}

start_seconds=$SECONDS
out="$(realpath -m "$out")"
rm -rf "$out"
mkdir -p "$out/logs" "$out/corpora"
touch "$out/.cross-check"
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
builds=("${presets[@]}")
[[ " ${presets[*]} " == *" default "* ]] || builds+=(default)
for p in "${builds[@]}"; do
  targets=(bench_ta_commands fp_eval trelk64 keymaster64)
  # The corpora are the host's: made once, by the default build.
  [ "$p" = default ] && targets+=(fp_corpus)
  echo "building ${targets[*]} in preset $p"
  # The benchmarks are left out of some presets' builds; FP_BENCH changes no
  # other target.
  if ! tools/setup.sh "$p" -DFP_BENCH=ON "${targets[@]}" > "$out/logs/build-$p.log" 2>&1; then
    tail -n 40 "$out/logs/build-$p.log" >&2
    echo "cross_check.sh: the build of preset $p failed ($out/logs/build-$p.log)" >&2
    exit 1
  fi
done

corpus_tool="$(program default tools/corpus/fp_corpus)"
echo "making the corpora in $out/corpora"
for c in "${corpora[@]}"; do
  # shellcheck disable=SC2046
  if ! "$corpus_tool" --chip "${c%%-*}" --fingers 6 --impressions 10 $(corpus_args "$c") --jobs "$jobs" \
      --out "$out/corpora/$c" > "$out/logs/corpus-$c.log" 2>&1; then
    cat "$out/logs/corpus-$c.log" >&2
    exit 1
  fi
done

# One build's runs, one after the other; a failure is written to its folder.
run_build() {  # preset
  local p="$1" dir="$out/$1" c bench eval_tool
  mkdir -p "$dir/logs"
  bench="$(program "$p" bench/bench_ta_commands)"
  eval_tool="$(program "$p" tools/eval/fp_eval)"
  if ! (cd "build/$p" && "$bench" --benchmark_min_time=0.000001 --benchmark_format=csv \
          > "$dir/bench_ta_commands.full.csv" 2> "$dir/logs/bench_ta_commands.log"); then
    echo "bench_ta_commands failed (logs/bench_ta_commands.log)" >> "$dir/failed"
  fi
  keep_columns "$dir/bench_ta_commands.full.csv" "$dir/bench_ta_commands.csv" \
    iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,peak_heap_KiB,resting_heap_KiB \
    label out= ||
    echo "bench_ta_commands wrote no table" >> "$dir/failed"
  if grep -q ',true,' "$dir/bench_ta_commands.csv"; then
    echo "bench_ta_commands: a run ended in an error (bench_ta_commands.csv)" >> "$dir/failed"
  fi
  for c in "${corpora[@]}"; do
    if ! "$eval_tool" --chip "${c%%-*}" --images "$out/corpora/$c" --enrol 6 --jobs "$eval_jobs" --out "$dir/eval-$c" \
        > "$dir/logs/eval-$c.log" 2>&1; then
      echo "fp_eval on $c failed (logs/eval-$c.log)" >> "$dir/failed"
      continue
    fi
    keep_columns "$dir/eval-$c/attempts.csv" "$dir/eval-$c.csv" ms || echo "fp_eval on $c wrote no table" >> "$dir/failed"
  done
}

echo "running bench_ta_commands and fp_eval in ${presets[*]} ($jobs at once; under emulation it takes a while)"
# The builds run side by side, each fp_eval with its share of the jobs.
eval_jobs=$((jobs / ${#presets[@]}))
[ "$eval_jobs" -ge 1 ] || eval_jobs=1
running=0
for p in "${presets[@]}"; do
  run_build "$p" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

# Every build against the first: one line per build and output.
status=0
ref="${presets[0]}"
for p in "${presets[@]}"; do
  if [ -f "$out/$p/failed" ]; then
    sed "s/^/FAILED     $p: /" "$out/$p/failed"
    status=1
  fi
done
outputs=(bench_ta_commands)
for c in "${corpora[@]}"; do outputs+=("eval-$c"); done
for p in "${presets[@]:1}"; do
  for o in "${outputs[@]}"; do
    a="$out/$ref/$o.csv"
    b="$out/$p/$o.csv"
    what="$o"
    [ "$o" = bench_ta_commands ] || what="fp_eval ${o#eval-} attempts"
    if [ ! -f "$a" ] || [ ! -f "$b" ]; then
      printf '%-10s %-14s %s: not made\n' MISSING "$p" "$what"
      status=1
    elif cmp -s "$a" "$b"; then
      printf '%-10s %-14s %s: %d rows as in %s\n' identical "$p" "$what" $(($(wc -l < "$b") - 1)) "$ref"
    else
      rows=$(($(wc -l < "$a") - 1))
      differ=$(diff "$a" "$b" | grep -c '^>' || true)
      first=$(diff "$a" "$b" | grep -m1 '^[<>]' | cut -c3- || true)
      printf '%-10s %-14s %s: %d of %d rows differ from %s; first: %s\n' DIFFERENT "$p" "$what" "$differ" "$rows" \
        "$ref" "$first"
      status=1
    fi
  done
done
# The CPU time of every program run (the children's user and system time);
# `times` in a pipe would report the pipe's subshell.
times > "$out/logs/times.txt"
cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } } END { printf "%.0f", s }' \
  "$out/logs/times.txt")
echo "took $((SECONDS - start_seconds)) s, $cpu CPU-seconds; outputs and logs in $out"
exit "$status"
