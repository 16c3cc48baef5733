// Fuzz target: both entries of the classifier on any size and any pixels.
// The first four bytes give the columns and rows (signed 16-bit each, so
// that refused sizes come up as often as served ones); the rest, repeated,
// are the pixels. A refused call must leave the pixels as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chip_filters.h"
#include "svm_image.h"
#include "tee/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  qsee_log_set_mask(0);
  int16_t c = 0;
  int16_t r = 0;
  memcpy(&c, data, 2);
  memcpy(&r, data + 2, 2);
  // Mostly sizes near the served ones, sometimes anything.
  int32_t cols = c;
  int32_t rows = r;
  if ((c & 0x4000) == 0) {
    cols = 16 + (c & 0xFF) % 150;
    rows = 16 + (r & 0xFF) % 150;
  }
  const uint8_t* px = data + 4;
  const size_t n_px = size - 4;
  // The buffer holds what a served size needs; refused sizes never read it.
  const size_t n = cols > 0 && rows > 0 && cols <= 400 && rows <= 400 ? static_cast<size_t>(cols) * rows : 1;
  std::vector<uint8_t> image(n);
  for (size_t i = 0; i < n; ++i) image[i] = px[i % n_px];
  const std::vector<uint8_t> original = image;

  std::vector<uint8_t> a = image;
  double result = 3.0;
  int32_t rc = svm_image_predict(n > 1 ? a.data() : nullptr, cols, rows, &result);
  if (rc != 0 && (a != original || result != 3.0)) abort();
  if (rc == 0 && result != 1.0 && result != -1.0) abort();

  std::vector<uint8_t> b = image;
  rc = chip_preprocess(n > 1 ? b.data() : nullptr, cols, rows);
  if (rc != 0 && b != original) abort();
  return 0;
}
