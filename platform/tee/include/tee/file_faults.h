// Fault switches of the platform's file services (the GlobalPlatform file
// helpers and the plain file service), for tests of what survives a failed
// write or a power cut.
//
// A "step" is one call that changes the file system: a write, a remove or a
// rename; and a write to the replay-protected partition (tee/rpmb.h), which a
// power cut reaches as it reaches the files. Steps are counted from the last
// tee_fs_faults_clear().
#pragma once

#include <cstdint>

extern "C" {

// The next `count` writes fail before they touch the file.
void tee_fs_fail_writes(uint32_t count);
// The next write stores only its first `bytes` bytes and reports that many
// as written (a short write, not an error).
void tee_fs_short_write(uint32_t bytes);
// The next `count` removes, or renames, fail without effect.
void tee_fs_fail_removes(uint32_t count);
void tee_fs_fail_renames(uint32_t count);
// The next `count` writes to the replay-protected partition are refused by
// the chip (a write-failure answer, no effect).
void tee_fs_fail_rpmb_writes(uint32_t count);

// Power cuts. The n-th step from now (n >= 1) is cut and every later step
// fails without effect until tee_fs_faults_clear(), as if the device had
// stopped there.
//  - before: the cut step has no effect;
//  - inside: a write leaves the file truncated to its first `torn_bytes`
//    bytes of new data; a remove, a rename or a partition write (all or
//    nothing on the chip) takes effect but its caller sees a failure (the
//    power went before the result came back).
void tee_fs_crash_before_step(uint32_t n);
void tee_fs_crash_inside_step(uint32_t n, uint32_t torn_bytes);
int tee_fs_crashed(void);

// Steps since the last clear (attempted, whether they failed or not).
uint32_t tee_fs_step_count(void);
// Disarms every switch and ends a power cut (the "reboot").
void tee_fs_faults_clear(void);
}
