// Fuzz target for the BER-TLV readers: the checked walkers must stay inside
// the input, and whatever tree the parser builds must serialise to bytes that
// parse and serialise to themselves again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tee/heap.h"
#include "tlv_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A private copy of exactly the input's size so that any overread is caught.
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t* buf = copy.data();
  auto len = static_cast<uint32_t>(size);

  tlv_validate_buffer(buf, len);
  tlv_element e;
  if (len >= 2) tlv_find_tag(buf, len, static_cast<uint16_t>(buf[0]), &e);
  if (len >= 4) {
    const uint16_t path[3] = {static_cast<uint16_t>(buf[0]), static_cast<uint16_t>((buf[1] << 8) | buf[2]),
                              static_cast<uint16_t>(buf[3])};
    tlv_find_nested_tag(buf, len, path, 3, &e);
  }
  tlv_node* root = nullptr;
  if (tlv_parse_buffer(buf, len, &root) == 0) {
    uint8_t* out = nullptr;
    uint32_t out_size = 0;
    if (tlv_write_tree(root, &out, &out_size) != 0) abort();
    tlv_node* again = nullptr;
    if (tlv_parse_buffer(out, out_size, &again) != 0) abort();
    uint8_t* out2 = nullptr;
    uint32_t out2_size = 0;
    if (tlv_write_tree(again, &out2, &out2_size) != 0) abort();
    if (out2_size != out_size || memcmp(out, out2, out_size) != 0) abort();
    tee_heap_free(out);
    tee_heap_free(out2);
    tlv_delete(again);
    tlv_delete(root);
  }
  return 0;
}
