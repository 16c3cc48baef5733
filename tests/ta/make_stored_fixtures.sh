#!/usr/bin/env bash
# Regenerates tests/ta/stored/: the stored files written on x86-64 (the
# default build) and on 64-bit ARM (the aarch64 cross build, under qemu-user),
# each set by the disabled write case of ta_stored_files_test on its own
# processor. The enrolment runs on seeded random bytes, so the database's
# contents, the records and the decisions come out the same on every run;
# only the sealed file's IV is fresh each time, as on a device.
#   tests/ta/make_stored_fixtures.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
for preset in default aarch64; do
  tools/setup.sh "$preset" ta_stored_files_test trelk64 keymaster64
done
write=(--gtest_also_run_disabled_tests --gtest_filter=StoredFiles.DISABLED_Write)
build/default/tests/ta/ta_stored_files_test "${write[@]}"
qemu-aarch64 build/aarch64/tests/ta/ta_stored_files_test "${write[@]}"
