// What the file services ask the fault switches at the start of each step.
#pragma once

#include <cstdint>

namespace tee_fs_faults {

enum class Kind { Write, Remove, Rename };

enum class Verdict {
  Proceed,    // do it
  Fail,       // fail without effect
  Short,      // write: store `bytes` bytes and report them as written
  Torn,       // write `bytes` bytes (write) or do it (remove, rename), then report failure
};

struct Decision {
  Verdict verdict;
  uint32_t bytes;
};

Decision begin_step(Kind kind);

}  // namespace tee_fs_faults
