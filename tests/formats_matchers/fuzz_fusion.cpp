// Arbitrary bytes through the readers of fusion and qor templates, their
// image and image-size parts, block maps, matcher templates and prefix-coded
// streams. The input is copied into a buffer of exactly its size so that a
// read past the end is caught by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats_matchers/qmx_fusion.h"
#include "tee/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  const uint8_t* p = buf.empty() ? nullptr : buf.data();
  const uint32_t n = static_cast<uint32_t>(size);

  tlv_element card{}, c1{}, c2{}, c3{};
  if (qmx_fusion_to_parts(p, n, &card, &c1, &c2, &c3) == 0) {
    const uint8_t* pixels = nullptr;
    int rows = 0, cols = 0;
    uint8_t byte = 0;
    if (c2.value != nullptr && qmx_fusion_qmximage_to_parts(c2.value, c2.length, &pixels, &rows, &cols, nullptr, nullptr, nullptr) == 0) {
      volatile uint8_t last = rows * cols > 0 ? pixels[rows * cols - 1] : 0;
      (void)last;
    }
    if (c3.value != nullptr) qmx_fusion_idim_to_parts(c3.value, c3.length, &rows, &cols, &byte);
    if (c1.value != nullptr) {
      uint8_t* m = nullptr;
      uint32_t mlen = 0;
      if (qmx_fusion_spectral_to_matcher(c1.value, c1.length, &m, &mlen, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr) == 0) {
        int w, h;
        qmx_spectral_to_idim(m, mlen, &w, &h);
        tee_heap_free(m);
      }
    }
  }
  qmx_minutiastruct ms;
  qmx_fusion_to_minutiastruct(p, n, &ms);
  uint8_t* out = nullptr;
  uint32_t len = 0;
  if (qmx_fusion_to_qor(p, n, &out, &len) == 0) tee_heap_free(out);
  const uint8_t curvature[4] = {1, 2, 3, 4};
  if (qmx_iso_fusion_insert(p, n, 0xC8, curvature, 4, &out, &len) == 0) tee_heap_free(out);

  // The whole input as a block map, an image record, an image-size part, a
  // matcher template and a prefix-coded stream.
  const uint8_t extra1 = 7;
  for (int skip = 0; skip < 2; ++skip) {
    uint8_t* m = nullptr;
    uint32_t mlen = 0;
    int y, x, d, a;
    if (qmx_fusion_spectral_to_matcher(p, n, &m, &mlen, &y, &x, &d, &a, skip, &extra1, curvature) == 0) {
      if (mlen < 10 + 2u * static_cast<uint32_t>(d * a) + 5) abort();
      tee_heap_free(m);
    }
  }
  const uint8_t* pixels = nullptr;
  int rows, cols, w, h;
  uint8_t byte;
  qmx_fusion_qmximage_to_parts(p, n, &pixels, &rows, &cols, nullptr, nullptr, &byte);
  qmx_fusion_idim_to_parts(p, n, &rows, &cols, &byte);
  qmx_spectral_to_idim(p, n, &w, &h);
  int8_t values[64];
  int decoded = 0;
  const int count = size > 0 ? data[0] % 65 : 0;
  const int rc = unpack5v(p, n, count, values, &decoded);
  if (decoded > count || rc < -1 || rc > 1) abort();
  return 0;
}
