/*
 * Packs command parameters as little-endian bytes and reads fields from a reply's bytes. Params
 * appenders return the object so calls chain, as in Params().u32(69).raw(token). CmdReply readers
 * return 0, or an empty vector, when the requested bytes run past the reply, so a short reply
 * reads as zeros.
 */
#include "ta_frames.h"

#include <cstring>

namespace fp::test {

Params& Params::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Params& Params::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Params& Params::raw(const std::vector<uint8_t>& v) {
  bytes.insert(bytes.end(), v.begin(), v.end());
  return *this;
}

uint32_t CmdReply::u32(uint32_t offset) const {
  uint32_t v = 0;
  // The word is copied in host byte order.
  if (offset + 4 <= reply.size()) memcpy(&v, reply.data() + offset, 4);
  return v;
}

uint64_t CmdReply::u64(uint32_t offset) const {
  uint64_t v = 0;
  if (offset + 8 <= reply.size()) memcpy(&v, reply.data() + offset, 8);
  return v;
}

std::vector<uint8_t> CmdReply::bytes(uint32_t offset, uint32_t n) const {
  // The whole range must lie inside the reply; a partial range gives nothing.
  if (offset + n > reply.size()) return {};
  return std::vector<uint8_t>(reply.begin() + offset, reply.begin() + offset + n);
}

}  // namespace fp::test
