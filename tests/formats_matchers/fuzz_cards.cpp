// Arbitrary bytes through every reader of compact cards, and through the
// writers that take a card or an ISO record from outside. The input is copied
// into a heap buffer of exactly its size so that a read past the end is
// caught by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "tee/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  uint8_t* card = static_cast<uint8_t*>(tee_heap_malloc(size));
  if (size > 0) memcpy(card, data, size);
  const uint8_t* p = size > 0 ? card : nullptr;

  qmx_iso19794_2_compact_card_get_length(p, n);
  tlv_element e;
  const uint16_t path[3] = {0xA1, 0x90, 0x81};
  qmx_cc_read_tag(p, n, path, 3, &e);
  qmx_cc_read_extended_data(p, n, 0, 0x82, &e);
  qmx_cc_read_minutiae_data(p, n, &e);
  qmx_minutiastruct ms;
  memset(&ms, 0, sizeof(ms));
  qmx_convert_iso_compactcard_to_minutiastruct(p, n, &ms);
  uint8_t* out = nullptr;
  uint32_t len = 0;
  for (auto reader : {qmx_convert_iso_compactcard_to_standard_v2, qmx_convert_iso_compactcard_to_standard_v3}) {
    if (reader(p, n, &out) == 0) {
      if (qmx_is_iso19794_2(out, qmx_iso19794_2_get_length(out)) != 0) abort();
      tee_heap_free(out);
    }
  }
  // The input as an ISO record to convert.
  if (qmx_convert_iso_standard_to_compactcard(p, n, 255, &out, &len) == 0) {
    if (qmx_iso19794_2_compact_card_get_length(out, len) != len) abort();
    tee_heap_free(out);
  }
  // Writers that read the card: the fusion template and the proprietary data.
  uint8_t values[4] = {100, 90, 0, 70}, periods[4] = {9, 10, 0, 12};
  qmx_block_field o{}, f{};
  o.values = values;
  f.values = periods;
  o.blocks_down = f.blocks_down = o.blocks_across = f.blocks_across = 2;
  o.block_size = f.block_size = 12;
  if (qmx_iso_compactcard_to_iso_fusion(p, n, &o, &f, nullptr, 24, 24, 0, 50, &out, &len) == 0) {
    tlv_element c{};
    if (qmx_fusion_to_parts(out, len, &c, nullptr, nullptr, nullptr) != 0) abort();
    tee_heap_free(out);
  }
  if (qmx_iso_compactcard_to_qor(p, n, &o, &f, &out, &len) == 0) tee_heap_free(out);
  if (ms.count > 0 && size > 0) {
    uint32_t card_length = n;
    if (qmx_iso_compactcard_extend_proprietary_data(&card, &ms, &card_length) == 0) {
      if (qmx_iso19794_2_compact_card_get_length(card, card_length) != card_length) abort();
    }
  }
  tee_heap_free(card);
  return 0;
}
