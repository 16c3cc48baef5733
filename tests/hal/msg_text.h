// Fingerprint messages as short texts for test expectations: "err 5",
// "acq 0", "enrolling <gid> <fid> <remaining>", "removed ...",
// "auth <gid> <fid>", "enum ...".
#pragma once

#include <string>

#include "hardware/fingerprint.h"

namespace fp::test {

std::string describe(const fingerprint_msg_t& msg);

}  // namespace fp::test
