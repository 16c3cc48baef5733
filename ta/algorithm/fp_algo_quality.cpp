// Image rating: the library's 500-dpi quality estimator on a sensor frame.
#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_quality.h"
#include "qmx_quality_estimate.h"

bool fp_algo_frame_usable(const vorantis_frame_t* frame) {
  if (frame == nullptr || frame->pixels == nullptr || frame->width == 0 || frame->height == 0) return false;
  // The product is taken in 64 bits so that width times height cannot overflow; a 160 x 160 frame
  // needs a capacity of at least 25600 bytes, and a negative capacity is refused.
  const int64_t bytes = static_cast<int64_t>(frame->width) * frame->height;
  return frame->capacity >= 0 && bytes <= frame->capacity;
}

qmx_image* fp_algo_frame_image(const vorantis_frame_t* frame, uint16_t dpi, bool external) {
  // The library takes rows (height) before cols (width); the external image only views
  // frame->pixels, so that buffer must outlive the image.
  if (external) return qmx_image_create_external(frame->height, frame->width, dpi, dpi, frame->pixels, 0);
  return qmx_image_create(frame->height, frame->width, dpi, dpi, frame->pixels, 0);
}

int32_t getImageQuality(fp_algo_session_t*, vorantis_frame_t* frame, fp_quality_info* quality) {
  if (!fp_algo_frame_usable(frame) || quality == nullptr) return LIB_ERR_BAD_ARGUMENT;
  qmx_context* context = qmx_context_create();
  // The image is made at 500 dpi to match the 500-dpi estimator called below.
  qmx_image* image = context != nullptr ? fp_algo_frame_image(frame, 500, true) : nullptr;
  if (image == nullptr) {
    qmx_context_release(context);
    return LIB_ERR_NO_MEMORY;
  }
  qmx_quality* q = nullptr;
  const int rc = qmx_image_quality_500(context, image, &q);
  // Quality is written only when the estimator succeeds with a result; otherwise it is left as the
  // caller gave it, and the estimator's code is still returned.
  if (rc == 0 && q != nullptr) {
    quality->quality = qmx_quality_get_quality(q);
    quality->condition = qmx_quality_get_condition(q);
    quality->coverage = qmx_quality_get_area(q);
    FP_ALGO_LOG("quality = %d ", quality->quality);
    FP_ALGO_LOG("condition = %d ", quality->condition);
    FP_ALGO_LOG("area = %d ", quality->coverage);
  }
  qmx_image_release(image);
  qmx_context_release(context);
  qmx_quality_delete(q);
  return rc;
}
