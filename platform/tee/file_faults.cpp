/*
 * Keeps the fault switches of the file services in one process-wide record guarded by a mutex, and
 * answers each step of those services with a verdict. The file services call begin_step at the
 * start of every write, remove, rename or partition write. It counts the step, then checks a
 * pending power cut, then the switch for that kind, and uses up what it applies. The extern C
 * setters arm switches from tests, and tee_fs_faults_clear resets the count and the switches.
 */
#include "tee/file_faults.h"

#include <mutex>

#include "file_faults_internal.h"

namespace {

struct Faults {
  std::mutex mu;
  uint32_t steps = 0;
  uint32_t fail_writes = 0;
  bool short_armed = false;
  uint32_t short_bytes = 0;
  uint32_t fail_removes = 0;
  uint32_t fail_renames = 0;
  uint32_t fail_rpmb_writes = 0;
  uint32_t crash_at = 0;  // absolute step number that is cut; 0 = none
  bool crash_inside = false;
  uint32_t torn_bytes = 0;
  bool crashed = false;
};

Faults& faults() {
  static Faults* f = new Faults;
  return *f;
}

}  // namespace

namespace tee_fs_faults {

Decision begin_step(Kind kind) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  // The step is counted before any check, so failed and cut steps still advance tee_fs_step_count.
  ++f.steps;
  // After a cut every later step fails here, before the per-kind counters are looked at or
  // decremented.
  if (f.crashed) return {Verdict::Fail, 0};
  // The cut comes before the kind switches, so an armed fail_writes count is left for later steps.
  if (f.crash_at != 0 && f.steps == f.crash_at) {
    f.crashed = true;
    return f.crash_inside ? Decision{Verdict::Torn, f.torn_bytes} : Decision{Verdict::Fail, 0};
  }
  switch (kind) {
    case Kind::Write:
      if (f.fail_writes > 0) {
        --f.fail_writes;
        return {Verdict::Fail, 0};
      }
      // Checked after fail_writes, so with both armed the failures come first and the short write
      // lands on the first write that gets past them.
      if (f.short_armed) {
        f.short_armed = false;
        return {Verdict::Short, f.short_bytes};
      }
      break;
    case Kind::Remove:
      if (f.fail_removes > 0) {
        --f.fail_removes;
        return {Verdict::Fail, 0};
      }
      break;
    case Kind::Rename:
      if (f.fail_renames > 0) {
        --f.fail_renames;
        return {Verdict::Fail, 0};
      }
      break;
    case Kind::Rpmb:
      if (f.fail_rpmb_writes > 0) {
        --f.fail_rpmb_writes;
        return {Verdict::Refused, 0};
      }
      break;
  }
  return {Verdict::Proceed, 0};
}

}  // namespace tee_fs_faults

extern "C" void tee_fs_fail_writes(uint32_t count) {
  std::lock_guard<std::mutex> lock(faults().mu);
  faults().fail_writes = count;
}

extern "C" void tee_fs_short_write(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(faults().mu);
  faults().short_armed = true;
  faults().short_bytes = bytes;
}

extern "C" void tee_fs_fail_removes(uint32_t count) {
  std::lock_guard<std::mutex> lock(faults().mu);
  faults().fail_removes = count;
}

extern "C" void tee_fs_fail_renames(uint32_t count) {
  std::lock_guard<std::mutex> lock(faults().mu);
  faults().fail_renames = count;
}

extern "C" void tee_fs_fail_rpmb_writes(uint32_t count) {
  std::lock_guard<std::mutex> lock(faults().mu);
  faults().fail_rpmb_writes = count;
}

extern "C" void tee_fs_crash_before_step(uint32_t n) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  // Relative to the steps already taken: with 5 steps counted and n = 2, step 7 is cut and step 6
  // runs normally; n = 0 disarms the cut.
  f.crash_at = n == 0 ? 0 : f.steps + n;
  f.crash_inside = false;
}

extern "C" void tee_fs_crash_inside_step(uint32_t n, uint32_t torn_bytes) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.crash_at = n == 0 ? 0 : f.steps + n;
  f.crash_inside = true;
  f.torn_bytes = torn_bytes;
}

extern "C" int tee_fs_crashed(void) {
  std::lock_guard<std::mutex> lock(faults().mu);
  return faults().crashed ? 1 : 0;
}

extern "C" uint32_t tee_fs_step_count(void) {
  std::lock_guard<std::mutex> lock(faults().mu);
  return faults().steps;
}

extern "C" void tee_fs_faults_clear(void) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.steps = 0;
  f.fail_writes = 0;
  f.short_armed = false;
  f.fail_removes = 0;
  f.fail_renames = 0;
  f.fail_rpmb_writes = 0;
  f.crash_at = 0;
  f.crash_inside = false;
  f.crashed = false;
}
