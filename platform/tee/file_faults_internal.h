// What the file services ask the fault switches at the start of each step.
#pragma once

#include <cstdint>

namespace tee_fs_faults {

// Write, Remove and Rename are the file services'; Rpmb is a write to the
// replay-protected partition (tee/rpmb.h), which only the power cuts and its
// own switch reach.
enum class Kind { Write, Remove, Rename, Rpmb };

enum class Verdict {
  Proceed,    // do it
  Fail,       // fail without effect
  Short,      // write: store `bytes` bytes and report them as written
  Torn,       // write `bytes` bytes (write) or do it (remove, rename, partition write), then report failure
  Refused,    // partition write: the chip answers that the write failed, without effect
};

struct Decision {
  Verdict verdict;
  uint32_t bytes;
};

Decision begin_step(Kind kind);

}  // namespace tee_fs_faults
