#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the demo on a fresh simulated phone.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh default >/dev/null
root="$(mktemp -d -t fp-demo-root-XXXXXX)"
trap 'rm -rf "$root"' EXIT
build/default/tools/fp_demo build/default/firmware "$root"
echo
build/default/tools/fp_hal_demo build/default/firmware build/default/lib/libvorantis_fingerprint.default.so \
  "$root/phone"
