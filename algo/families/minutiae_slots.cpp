// The three minutiae extractor descriptors: an extract operation that brings
// an image to the family's working resolution and exports it in the format
// the stage asks for, and the geometry operation that tells the framework
// that resolution.
#include "minutiae_export.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_finger.h"
#include "qmx_image.h"
#include "qmx_params.h"
#include "qmx_template.h"

namespace {

// One Slot per descriptor: added_flags is ORed into the export flags of the type row,
// target_divisor divides the extractor dpi parameter, and step is handed to
// qmx_extractor_geometry_step.
struct Slot {
  uint16_t added_flags;
  uint16_t target_divisor;  // working resolution = "qmx.extractor.dpi" / divisor
  uint16_t step;
};

// The 500 slot uses the parameter's dpi unchanged and the half slot only adds
// QMX_EXPORT_HALF_WAVELENGTHS; the 250 slot halves the dpi (a parameter of 500 gives 250) with
// step 2 and QMX_EXPORT_HALF_RESOLUTION.
constexpr Slot kSlot500 = {0, 1, 1};
constexpr Slot kSlot500Half = {QMX_EXPORT_HALF_WAVELENGTHS, 1, 1};
constexpr Slot kSlot250 = {QMX_EXPORT_HALF_RESOLUTION, 2, 2};

// Maps a requested template type to the type the created template carries (result), the export
// kind and the base export flags.
struct TypeRow {
  int32_t requested;
  int32_t result;
  uint8_t kind;
  uint16_t flags;
};

// Types 4..6 give the same result types and kinds as 1..3 but without bit 0x400; 'I' and 'J' are
// created as 'C', and 'K' as 'H'.
constexpr TypeRow kTypes[] = {
    {1, 1, QMX_EXPORT_KIND_ISO, 0x442},      {2, 2, QMX_EXPORT_KIND_CARD, 0x442},
    {3, 3, QMX_EXPORT_KIND_ANSI, 0x442},     {4, 1, QMX_EXPORT_KIND_ISO, 0x042},
    {5, 2, QMX_EXPORT_KIND_CARD, 0x042},     {6, 3, QMX_EXPORT_KIND_ANSI, 0x042},
    {'C', 'C', QMX_EXPORT_KIND_CARD, 0x472}, {'H', 'H', QMX_EXPORT_KIND_CARD, 0x672},
    {'I', 'C', QMX_EXPORT_KIND_QOR, 0x042},  {'J', 'C', QMX_EXPORT_KIND_CARD, 0x4F2},
    {'K', 'H', QMX_EXPORT_KIND_CARD, 0x6F2},
};

// Integer division, so an odd dpi loses its half for the 250 slot; the quotient is cut to 16 bits.
uint16_t target_resolution(qmx_context* context, const Slot& slot) {
  return static_cast<uint16_t>(qmx_param_get(context, QMX_PARAM_EXTRACTOR_DPI) / slot.target_divisor);
}

// "qmx.minutiae_order": 0 (and any key outside 1..4) sorts by quality,
// best first; bits 2..4 pick the key, (value & 3) == 2 makes it descending.
uint8_t sort_order(int32_t value) {
  if (value == 0) return QMX_ORDER_QUALITY | QMX_ORDER_DESCENDING;
  const int32_t key = (value >> 2) & 7;
  if (key < 1 || key > 4) return QMX_ORDER_QUALITY | QMX_ORDER_DESCENDING;
  // Worked value: 0x0E gives key 3 and (value & 3) == 2, so key 3 descending; 0x10 gives key 4
  // ascending; 1 gives key 0 and falls back to quality, descending.
  return static_cast<uint8_t>(key + ((value & 3) == 2 ? QMX_ORDER_DESCENDING : 0));
}

// Returns 0 or a library error code, and sets *out only when the export produced a buffer and a
// template could be made from it.
int extract(const Slot& slot, qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type,
            qmx_template** out) {
  // Only image, finger and out are checked; the context is used without a check.
  if (image == nullptr || finger == nullptr || out == nullptr) return LIB_ERR_BAD_ARGUMENT;
  const uint16_t rows = qmx_image_get_rows(image), cols = qmx_image_get_cols(image);
  const uint16_t hres = qmx_image_get_hres(image);
  const bool writable = qmx_image_is_writable(image) != 0;

  const uint8_t order = sort_order(qmx_param_get(context, QMX_PARAM_MINUTIAE_ORDER));
  // The parameter is cut to 8 bits, so 300 would become 44.
  const uint8_t maximum = static_cast<uint8_t>(qmx_param_get(context, QMX_PARAM_MAX_MINUTIAE));
  const int32_t sensor_size = qmx_context_get_sensor_size(context);

  const TypeRow* row = nullptr;
  // The requested values in kTypes are all different, so at most one row matches; any other type
  // is unsupported.
  for (const TypeRow& t : kTypes) {
    if (t.requested == type) row = &t;
  }
  if (row == nullptr) return LIB_ERR_UNSUPPORTED;
  uint16_t flags = static_cast<uint16_t>(row->flags | slot.added_flags);
  // Ridge curvature is exported only for sensor sizes 4 to 9, when the no-curvature parameter is 0
  // and the context's 360 flag is set.
  if (sensor_size >= 4 && sensor_size <= 9 && qmx_param_get(context, QMX_PARAM_QOR_NO_RIDGE_CURVATURE) == 0 &&
      qmx_context_get_360(context) != 0) {
    flags |= QMX_EXPORT_CURVATURE;
  }

  uint16_t hres2, vres2, rows2, cols2;
  qmx_extractor_geometry_step(target_resolution(context, slot), slot.step, hres, hres, rows, cols, &hres2, &vres2,
                              &rows2, &cols2);
  const uint8_t position = static_cast<uint8_t>(qmx_finger_get_position(finger));
  const uint8_t impression = static_cast<uint8_t>(qmx_image_get_type(image));

  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  int code;
  // When the working resolution equals the image's, its own pixels are exported; otherwise a
  // resized copy is made at the computed geometry.
  if (hres2 == hres) {
    uint8_t* pixels = qmx_image_get_pixels(image);
    if (pixels == nullptr) return LIB_ERR_NO_MEMORY;
    // A read-only image whose buffer may go hands it over; the export frees it.
    if (!writable && qmx_image_take_pixels(image, free) == 1) flags |= QMX_EXPORT_OWNS_PIXELS;
    code = qmx_extract_template_format(pixels, rows, cols, position, impression, 0, 0, maximum, order, flags, row->kind,
                                       &buffer, &length);
    // For a read-only image, qmx_image_take_pixels is called with nullptr on both paths: here
    // after the export, and in the resize path before the copy is used.
    if (!writable) qmx_image_take_pixels(image, nullptr);
  } else {
    qmx_image* copy = qmx_image_resize(image, rows2, cols2, hres2, vres2);
    if (copy == nullptr) return LIB_ERR_NO_MEMORY;
    if (!writable) qmx_image_take_pixels(image, nullptr);
    uint8_t* pixels = qmx_image_get_pixels(copy);
    // The copy's pixels go to the export when the handover succeeds; the copy is released after
    // the export either way.
    qmx_image_set_disposable(copy);
    if (qmx_image_take_pixels(copy, free) == 1) flags |= QMX_EXPORT_OWNS_PIXELS;
    code = qmx_extract_template_format(pixels, qmx_image_get_rows(copy), qmx_image_get_cols(copy), position, impression,
                                       0, 0, maximum, order, flags, row->kind, &buffer, &length);
    qmx_image_release(copy);
  }
  // On failure any buffer the export left is freed, and the export code is turned into a library
  // result.
  if (code != 0) {
    qmx_template_buffer_free(buffer);
    return qmx_result_code(code);
  }
  // A success with no buffer still returns 0 but leaves *out unset.
  if (buffer == nullptr) return 0;
  // The template gets the row's result type, not the requested one; the export buffer is freed
  // after the create call, whether or not it succeeded.
  qmx_template* tpl = qmx_template_create(static_cast<uint32_t>(row->result), buffer, length);
  qmx_template_buffer_free(buffer);
  if (tpl == nullptr) return LIB_ERR_NO_MEMORY;
  *out = tpl;
  return 0;
}

// Runs the same geometry step as extract, but with the caller's vertical resolution, so the
// framework learns the size extract will work at.
void geometry(const Slot& slot, qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
              uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out) {
  qmx_extractor_geometry_step(target_resolution(context, slot), slot.step, hres, vres, rows, cols, hres_out, vres_out,
                              rows_out, cols_out);
}

}  // namespace

extern "C" {

int qmx_minutiae_extract_500(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type,
                             qmx_template** out) {
  return extract(kSlot500, context, image, finger, type, out);
}
int qmx_minutiae_extract_500_half(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type,
                                  qmx_template** out) {
  return extract(kSlot500Half, context, image, finger, type, out);
}
int qmx_minutiae_extract_250(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type,
                             qmx_template** out) {
  return extract(kSlot250, context, image, finger, type, out);
}

void qmx_minutiae_geometry_500(qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
                               uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out) {
  geometry(kSlot500, context, hres, vres, rows, cols, hres_out, vres_out, rows_out, cols_out);
}
void qmx_minutiae_geometry_500_half(qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
                                    uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out) {
  geometry(kSlot500Half, context, hres, vres, rows, cols, hres_out, vres_out, rows_out, cols_out);
}
void qmx_minutiae_geometry_250(qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
                               uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out) {
  geometry(kSlot250, context, hres, vres, rows, cols, hres_out, vres_out, rows_out, cols_out);
}

// Each descriptor pairs an extract function with the geometry function of the same slot, so the
// size the framework is told matches the extraction.
const qmx_extractor_descriptor qmx_minutiae_extractor_500 = {qmx_minutiae_extract_500, qmx_minutiae_geometry_500};
const qmx_extractor_descriptor qmx_minutiae_extractor_500_half = {qmx_minutiae_extract_500_half,
                                                                  qmx_minutiae_geometry_500_half};
const qmx_extractor_descriptor qmx_minutiae_extractor_250 = {qmx_minutiae_extract_250, qmx_minutiae_geometry_250};

}  // extern "C"
