#!/usr/bin/env bash
# Sets up what is missing, builds what the demo runs, and runs the demo on a
# fresh simulated phone.
# The HAL library's own log is shown only with FP_ANDROID_LOG=1.
set -euo pipefail
case "${1:-}" in
  -h|--help)
    echo "usage: tools/demo.sh"
    echo "  Builds what the demo runs (the default preset's targets trelk64 and keymaster64, the"
    echo "  TA images; vorantis_fingerprint.default, the HAL library; fp_demo and fp_hal_demo, the"
    echo "  two demo programs; the first build takes a few minutes, later ones only what changed)"
    echo "  and runs the demo on a fresh simulated phone: the trusted application on its channel,"
    echo "  then the HAL library as the framework uses it. FP_ANDROID_LOG=1 adds the HAL's log."
    exit 0 ;;
  "") ;;
  *)
    echo "demo.sh: unexpected argument $1: it takes none; see tools/demo.sh --help" >&2
    exit 2 ;;
esac
cd "$(dirname "$0")/.."
# What the demo runs and loads, nothing else: the tests and benchmarks of a
# full build are no part of it.
targets=(trelk64 keymaster64 vorantis_fingerprint.default fp_demo fp_hal_demo)
log="$(mktemp -t fp-demo-build-XXXXXX.log)"
root="$(mktemp -d -t fp-demo-root-XXXXXX)"
trap 'rm -rf "$root" "$log"' EXIT
echo "Building the demo: ${targets[*]} (the first build takes a few minutes; later ones only what changed) ..."
# ninja's [done/total] counter on one line; the whole output when it fails.
if ! tools/setup.sh default "${targets[@]}" 2>&1 | tee "$log" |
    awk '/^\[[0-9]+\/[0-9]+\]/ { printf "\r  built %s", $1; fflush() } END { print "" }'; then
  echo "the build failed; its last lines:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
echo
build/default/tools/fp_demo build/default/firmware "$root/ta"
echo
build/default/tools/fp_hal_demo build/default/firmware build/default/lib/libvorantis_fingerprint.default.so \
  "$root/phone"
