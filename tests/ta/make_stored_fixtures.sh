#!/usr/bin/env bash
# Regenerates tests/ta/stored/: the stored files written on x86-64 (the
# default build) and on 64-bit ARM (the aarch64 cross build, under qemu-user),
# each set by a disabled write case of ta_stored_files_test on its own
# processor. The enrolment runs on seeded random bytes, so the database's
# contents, the records and the decisions come out the same on every run;
# only the sealed file's IV is fresh each time, as on a device.
#   tests/ta/make_stored_fixtures.sh           every set (0x0415's and 0x0423's)
#   tests/ta/make_stored_fixtures.sh 0x0423    64 x 150's sets alone (after its
#                                              tables or its fusion change)
set -euo pipefail
cd "$(dirname "$0")/../.."
case "${1:-}" in
  "") cases="StoredFiles.DISABLED_Write:StoredFiles.DISABLED_WriteRidgeDatabase" ;;
  0x0423) cases="StoredFiles.DISABLED_WriteRidgeDatabase" ;;
  *) echo "usage: tests/ta/make_stored_fixtures.sh [0x0423]" >&2; exit 2 ;;
esac
for preset in default aarch64; do
  tools/setup.sh "$preset" ta_stored_files_test trelk64 keymaster64
done
write=(--gtest_also_run_disabled_tests "--gtest_filter=$cases")
build/default/tests/ta/ta_stored_files_test "${write[@]}"
qemu-aarch64 build/aarch64/tests/ta/ta_stored_files_test "${write[@]}"
