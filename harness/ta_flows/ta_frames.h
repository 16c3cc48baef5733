// Parameters and replies of framed commands, as the HAL builds and reads
// them: little-endian parameter bytes after the command id, and the response
// area from the reply word on.
#pragma once

#include <cstdint>
#include <vector>

namespace fp::test {

// Little-endian parameter bytes of a command.
struct Params {
  std::vector<uint8_t> bytes;
  Params& u32(uint32_t v);
  Params& u64(uint64_t v);
  Params& raw(const std::vector<uint8_t>& v);
};

struct CmdReply {
  int32_t status = 0;
  uint32_t length = 0;
  bool guards_intact = true;
  std::vector<uint8_t> reply;  // the response area from the reply word on
  uint32_t u32(uint32_t offset) const;
  uint64_t u64(uint32_t offset) const;
  std::vector<uint8_t> bytes(uint32_t offset, uint32_t n) const;
};

}  // namespace fp::test
