/*
 * Turns a fingerprint message into a short text chosen by its type, with the finger's gid and fid
 * and any remaining count printed as signed decimals, so test expectations can compare plain
 * strings; a type outside the six handled ones prints as "type" followed by its number.
 */
#include "msg_text.h"

namespace fp::test {

std::string describe(const fingerprint_msg_t& m) {
  // Casts to int32_t before printing, so a field holding 0xFFFFFFFF comes out as "-1" rather than
  // "4294967295".
  auto u = [](uint32_t v) { return std::to_string(static_cast<int32_t>(v)); };
  switch (m.type) {
    case FINGERPRINT_ERROR:
      return "err " + std::to_string(m.data.error);
    case FINGERPRINT_ACQUIRED:
      return "acq " + std::to_string(m.data.acquired);
    case FINGERPRINT_TEMPLATE_ENROLLING:
      return "enrolling " + u(m.data.enroll.finger.gid) + " " + u(m.data.enroll.finger.fid) + " " +
             u(m.data.enroll.remaining);
    case FINGERPRINT_TEMPLATE_REMOVED:
      return "removed " + u(m.data.removed.finger.gid) + " " + u(m.data.removed.finger.fid) + " " +
             u(m.data.removed.remaining);
    case FINGERPRINT_AUTHENTICATED:
      return "auth " + u(m.data.authenticated.finger.gid) + " " + u(m.data.authenticated.finger.fid);
    case FINGERPRINT_TEMPLATE_ENUMERATING:
      return "enum " + u(m.data.enumerated.finger.gid) + " " + u(m.data.enumerated.finger.fid) + " " +
             u(m.data.enumerated.remaining);
    // An unhandled type still gives a readable line instead of an empty string, so a failed
    // expectation shows which type arrived.
    default:
      return "type " + std::to_string(m.type);
  }
}

}  // namespace fp::test
