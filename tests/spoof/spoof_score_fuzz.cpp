// Fuzz target: any image size and any pixels through the image classifier's
// scoring with a fixture network (720-32-1). The first four bytes give the
// rows and columns (1..256 each); the rest, repeated, are the pixels. A
// scoring succeeds with a score 0..1000 stored in the image, or fails with
// one of its codes and leaves the image unscored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qmx_classifier.h"
#include "qmx_image.h"
#include "spoof_fixture.h"

namespace {

qmx_classifier* classifier() {
  static const int32_t thresholds[QMX_CLASSIFIER_LEVELS] = {100, 200, 300, 400, 500, 600, 700};
  static qmx_classifier_model model = spoof_fixture::model(spoof_fixture::network(7), thresholds, 1, 65535);
  static qmx_classifier* c = qmx_classifier_create(nullptr, &model);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint16_t rows = static_cast<uint16_t>(1 + (data[0] | data[1] << 8) % 256);
  const uint16_t cols = static_cast<uint16_t>(1 + (data[2] | data[3] << 8) % 256);
  const uint8_t* px = data + 4;
  const size_t n_px = size - 4;
  std::vector<uint8_t> pixels(static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = px[i % n_px];

  qmx_image* image = qmx_image_create(rows, cols, 500, 500, pixels.data(), 0);
  if (!image || !classifier()) abort();
  int32_t score = -5;
  const int rc = qmx_classifier_score(classifier(), image, &score);
  if (rc == 0) {
    if (score < 0 || score > 1000 || qmx_image_get_class_score(image) != score) abort();
    int32_t decision = -1;
    if (qmx_classifier_decide(classifier(), image, 3, &decision) != 0 || decision != (score >= 400)) abort();
  } else if (rc != 9 || score != -1 || qmx_image_get_class_score(image) != -1) {
    abort();
  }
  qmx_image_release(image);
  return 0;
}
