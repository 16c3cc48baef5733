#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the demo on a fresh simulated phone.
# The HAL library's own log is shown only with FP_ANDROID_LOG=1.
set -euo pipefail
cd "$(dirname "$0")/.."
log="$(mktemp -t fp-demo-build-XXXXXX.log)"
root="$(mktemp -d -t fp-demo-root-XXXXXX)"
trap 'rm -rf "$root" "$log"' EXIT
echo "Building (the first build takes several minutes; later ones only what changed) ..."
# ninja's [done/total] counter on one line; the whole output when it fails.
if ! tools/setup.sh default 2>&1 | tee "$log" |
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
