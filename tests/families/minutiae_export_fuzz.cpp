// Random sizes, pixels, options and output kinds through the minutiae export.
//
// Input: rows (byte 0, 1..160) and cols (byte 1, 1..160), flags (bytes 2-3,
// big-endian), kind, order, maximum, minimum, finger position, impression
// type (bytes 4-9), then pixels, repeated to fill the image (the 16 x 16 test
// pattern when byte 10 is 0xD7 and nothing follows). Under flag 0x2000 the
// pixels lie in a heap buffer of exactly their size that the export frees.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "minutiae_export.h"
#include "tee/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  int32_t rows = 1 + data[0] % 160, cols = 1 + data[1] % 160;
  const uint16_t flags = static_cast<uint16_t>(data[2] << 8 | data[3]);
  const uint8_t kind = data[4], order = data[5], maximum = data[6], minimum = data[7];
  const uint8_t position = data[8], impression = data[9];
  const uint8_t* source = data + 10;
  size_t n = size - 10;
  if (n == 1 && source[0] == 0xD7) {
    rows = cols = 16;
    source = qmx_test_pattern;
    n = 256;
  }
  const size_t pixels = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  uint8_t* image = static_cast<uint8_t*>(tee_heap_malloc(pixels));
  if (image == nullptr) return 0;
  for (size_t i = 0; i < pixels; ++i) image[i] = n > 0 ? source[i % n] : 128;

  const size_t live = tee_heap_live_count();
  uint8_t* out = nullptr;
  uint32_t length = 0;
  const int rc = qmx_extract_template_format(image, rows, cols, position, impression, 0, minimum, maximum, order, flags,
                                             kind, &out, &length);
  if ((flags & QMX_EXPORT_OWNS_PIXELS) == 0) tee_heap_free(image);
  // Only the dummy template and successful outputs come with a buffer.
  if (out != nullptr && rc != 0 && rc != QMX_EXPORT_DUMMY) abort();
  if (rc == 0 && out != nullptr) {
    switch (kind) {
      case QMX_EXPORT_KIND_ISO:
        if (qmx_is_iso19794_2(out, length) != 0) abort();
        break;
      case QMX_EXPORT_KIND_ANSI: {
        qmx_minutiastruct ms;
        if (qmx_ansi378_to_minutiastruct(out, length, &ms) != 0) abort();
        break;
      }
      case QMX_EXPORT_KIND_CARD:
      case QMX_EXPORT_KIND_QOR:
        if (qmx_fusion_to_parts(out, length, nullptr, nullptr, nullptr, nullptr) != 0 &&
            qmx_iso19794_2_compact_card_get_length(out, length) != length) {
          abort();
        }
        break;
      case QMX_EXPORT_KIND_CONTAINER:
        if (length != sizeof(qmx_template_container)) abort();
        qmx_template_container_free(reinterpret_cast<qmx_template_container*>(out));
        out = nullptr;
        break;
      default:
        abort();
    }
  }
  qmx_template_buffer_free(out);
  // Nothing stays behind; the input is gone (freed by the export when it
  // owned it, else here).
  if (tee_heap_live_count() != live - 1) abort();
  return 0;
}
