// Bytes a test holds, handed to a service that takes its input piece by
// piece (a tee_byte_source, or the secure files' plaintext source, with the
// PieceSource as its argument). The piece that reaches byte `fail_at` fails
// with -EIO, and so does one past the end; `in_order` tells whether each
// piece followed the previous one.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fp::test {

struct PieceSource {
  std::vector<uint8_t> bytes;
  uint64_t fail_at = UINT64_MAX;
  uint32_t pieces = 0;
  uint64_t next = 0;  // where the next piece must start
  bool in_order = true;

  static int give(void* self, uint32_t offset, uint8_t* out, uint32_t length) {
    auto* s = static_cast<PieceSource*>(self);
    ++s->pieces;
    s->in_order = s->in_order && offset == s->next;
    s->next = static_cast<uint64_t>(offset) + length;
    if (s->next > s->bytes.size() || s->next > s->fail_at) return -EIO;
    if (length != 0) memcpy(out, s->bytes.data() + offset, length);
    return 0;
  }
};

}  // namespace fp::test
