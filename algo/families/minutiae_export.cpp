// The minutiae export: parameters, container requests, the pipeline and the
// writers of every output kind; the dummy template of the test pattern; the
// extractor geometry rule.
#include "minutiae_export.h"

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "lc_cluster.h"
#include "lib_result.h"
#include "tlv_codec.h"

namespace {

// qmx_create_dummy_template nests a kTagMinutiaeV2 node holding lc_dummy_minutiae inside a kTagA1
// node, which sits inside a kTagCard root.
constexpr uint16_t kTagCard = 0x7F2E;
constexpr uint16_t kTagA1 = 0xA1;
constexpr uint16_t kTagMinutiaeV2 = 0x90;
// Passed as the depth argument when write_iso adds the zonal-quality block.
constexpr int kZonalDepth = 2;

// Only impression types 0, 1, 2, 3, 8 and 29 pass; any other makes qmx_extract_template_format
// return LIB_ERR_BAD_SIZE.
bool impression_allowed(uint8_t t) { return t == 0 || t == 1 || t == 2 || t == 3 || t == 8 || t == 29; }

// The high nibble must be 0x00 or 0x10 and the low nibble 1 to 5: 21 (0x15) passes, while 0x26 and
// 0x10 fail.
bool order_allowed(uint8_t order) {
  const int key = order & 0x0F;
  return (order & 0xF0) <= 0x10 && key >= 1 && key <= 5;
}

// The ISO record of the container's minutiae with the extended blocks the
// options ask for (the intermediate form of the card outputs too).
int write_iso(qmx_template_container* k, uint16_t flags, bool fields, uint8_t** record) {
  // The minutiae go in first; the extended blocks are then added in a fixed order, and each one
  // runs only while rc is still 0.
  int rc = (flags & QMX_EXPORT_VERSION_3) != 0 ? qmx_minutiastruct_to_iso19794_2_v3(&k->minutiae, record)
                                               : qmx_minutiastruct_to_iso19794_2_v2(&k->minutiae, record);
  if (rc != 0) return rc;
  // A single call adds both cores and deltas; whichever one was not requested is passed as
  // nullptr.
  if ((flags & (QMX_EXPORT_CORES | QMX_EXPORT_DELTAS)) != 0) {
    rc = qmx_iso19794_2_extend_ref_points(record, (flags & QMX_EXPORT_CORES) != 0 ? &k->cores : nullptr,
                                          (flags & QMX_EXPORT_DELTAS) != 0 ? &k->deltas : nullptr);
  }
  if (rc == 0 && (flags & QMX_EXPORT_ZONAL_QUALITY) != 0) {
    rc = qmx_iso19794_2_extend_zonal_quality(record, &k->quality, kZonalDepth);
  }
  // The card outputs pass fields as false because their orientation and frequency data reach the
  // fusion or qor converters directly instead.
  if (rc == 0 && fields && (flags & QMX_EXPORT_ORIENTATION) != 0) {
    rc = qmx_iso19794_2_extend_orientation_field(record, &k->orientation);
  }
  if (rc == 0 && fields && (flags & QMX_EXPORT_FREQUENCY) != 0) {
    rc = qmx_iso19794_2_extend_frequency_field(record, &k->frequency);
  }
  // If an extension fails, the partly extended record is freed, so the caller never holds a
  // half-written record.
  if (rc != 0) {
    free(*record);
    *record = nullptr;
  }
  return rc;
}

// Replaces *buffer by what `make` writes from it; the old buffer goes either way.
template <typename Make>
int replace(uint8_t** buffer, uint32_t* length, Make make) {
  // make reads the old buffer before it is freed. On success the new buffer takes its place; on
  // failure both are released and the pair becomes nullptr and 0, so calls can be chained without
  // tracking ownership.
  uint8_t* next = nullptr;
  uint32_t next_length = 0;
  const int rc = make(*buffer, *length, &next, &next_length);
  free(*buffer);
  *buffer = rc == 0 ? next : nullptr;
  *length = rc == 0 ? next_length : 0;
  if (rc != 0) free(next);
  return rc;
}

// Card, fusion or qor from the container.
int write_card(qmx_template_container* k, uint16_t flags, uint8_t kind, const uint8_t* image, int32_t rows,
               int32_t cols, uint8_t** buffer, uint32_t* length) {
  // The compact card is built from an ISO record, which is freed right after the conversion
  // whether or not the conversion succeeded. The maximum count stored in the owner bytes limits
  // what the card takes.
  int rc = qmx_normalize_for_isocc(k);
  if (rc != 0) return rc;
  uint8_t* record = nullptr;
  rc = write_iso(k, flags, false, &record);
  if (rc != 0) return rc;
  rc = qmx_convert_iso_standard_to_compactcard(record, qmx_iso19794_2_get_length(record),
                                               k->minutiae.owner[QMX_OWNER_MAX_COUNT], buffer, length);
  free(record);
  if (rc != 0) return rc;
  if ((flags & QMX_EXPORT_PROPRIETARY) != 0)
    rc = qmx_iso_compactcard_extend_proprietary_data(buffer, &k->minutiae, length);
  if (rc != 0) return rc;
  // A qor output replaces the card and returns here, so the fusion step and the curvature step are
  // never reached.
  if (kind == QMX_EXPORT_KIND_QOR) {
    return replace(buffer, length, [&](const uint8_t* card, uint32_t n, uint8_t** out, uint32_t* out_n) {
      return qmx_iso_compactcard_to_qor(card, n, &k->orientation, &k->frequency, out, out_n);
    });
  }
  // Without both orientation and frequency, the plain compact card is the result.
  if ((flags & QMX_EXPORT_ORIENTATION) == 0 || (flags & QMX_EXPORT_FREQUENCY) == 0) return 0;
  // A fusion template. Under 0x1000 its size part speaks of the full-size
  // frame; an image it carries keeps its own size.
  const bool with_image = (flags & QMX_EXPORT_FUSION_IMAGE) != 0 && image != nullptr;
  const bool half = (flags & QMX_EXPORT_HALF_RESOLUTION) != 0;
  // With half resolution and no image, a 200 by 150 input is declared as 400 by 300. When an image
  // is carried, the 200 by 150 size stays.
  const int32_t fr = half && !with_image ? rows * 2 : rows, fc = half && !with_image ? cols * 2 : cols;
  rc = replace(buffer, length, [&](const uint8_t* card, uint32_t n, uint8_t** out, uint32_t* out_n) {
    return qmx_iso_compactcard_to_iso_fusion(card, n, &k->orientation, &k->frequency, with_image ? image : nullptr, fr,
                                             fc, k->minutiae.impression_type, k->minutiae.finger_quality, out, out_n);
  });
  // The four curvature bytes are inserted as block 0xC8, and only into a fusion template.
  if (rc != 0 || (flags & QMX_EXPORT_CURVATURE) == 0) return rc;
  return replace(buffer, length, [&](const uint8_t* fusion, uint32_t n, uint8_t** out, uint32_t* out_n) {
    return qmx_iso_fusion_insert(fusion, n, 0xC8, k->curvature, 4, out, out_n);
  });
}

// Computes a times b over c, rounded half up for non-negative values; c of 0 gives 0. Example:
// rounded(600, 252, 300) = (150 + 151200) / 300 = 504.
int32_t rounded(int64_t a, int64_t b, int64_t c) { return c == 0 ? 0 : static_cast<int32_t>((c / 2 + a * b) / c); }

// Rounds v up to a multiple of w: 250 with w 12 gives 261 / 12 = 21, and 21 times 12 = 252.
int32_t up_to_multiple(int32_t v, int32_t w) { return (v + w - 1) / w * w; }

}  // namespace

extern "C" {

// A pattern no sensor delivers: two interleaved ramps.
const uint8_t qmx_test_pattern[QMX_TEST_PATTERN_SIDE * QMX_TEST_PATTERN_SIDE] = {
#define QMX_TP_ROW(r)                                                                                                \
  (17 * (r) + 0) & 255, (17 * (r) + 29) & 255, (17 * (r) + 58) & 255, (17 * (r) + 87) & 255, (17 * (r) + 116) & 255, \
      (17 * (r) + 145) & 255, (17 * (r) + 174) & 255, (17 * (r) + 203) & 255, (17 * (r) + 232) & 255,                \
      (17 * (r) + 261) & 255, (17 * (r) + 290) & 255, (17 * (r) + 319) & 255, (17 * (r) + 348) & 255,                \
      (17 * (r) + 377) & 255, (17 * (r) + 406) & 255, (17 * (r) + 435) & 255
    QMX_TP_ROW(0),  QMX_TP_ROW(1),  QMX_TP_ROW(2),  QMX_TP_ROW(3),  QMX_TP_ROW(4),  QMX_TP_ROW(5),
    QMX_TP_ROW(6),  QMX_TP_ROW(7),  QMX_TP_ROW(8),  QMX_TP_ROW(9),  QMX_TP_ROW(10), QMX_TP_ROW(11),
    QMX_TP_ROW(12), QMX_TP_ROW(13), QMX_TP_ROW(14), QMX_TP_ROW(15),
#undef QMX_TP_ROW
};

// Returns 1 only for a 16 by 16 image whose bytes equal qmx_test_pattern; the export answers such
// an image with the dummy template.
int qmx_is_dummy_image(const uint8_t* pixels, int32_t rows, int32_t cols) {
  if (pixels == nullptr || rows != 16 || cols != 16) return 0;
  return memcmp(pixels, qmx_test_pattern, sizeof(qmx_test_pattern)) == 0 ? 1 : 0;
}

int qmx_create_dummy_template(uint8_t** buffer, uint32_t* length) {
  *buffer = nullptr;
  *length = 0;
  tlv_node* root = tlv_create(kTagCard, 0, nullptr);
  tlv_node* a1 = tlv_create(kTagA1, 0, nullptr);
  tlv_node* minutiae = tlv_create(kTagMinutiaeV2, LC_DUMMY_MINUTIAE_BYTES, lc_dummy_minutiae);
  // After a successful append, the child belongs to its parent, so its pointer is set to null. The
  // deletes at the end then free only nodes that no parent holds.
  int rc = root == nullptr || a1 == nullptr || minutiae == nullptr ? 9 : 0;
  if (rc == 0) {
    rc = tlv_append_child(a1, minutiae);
    minutiae = nullptr;
  }
  if (rc == 0) {
    rc = tlv_append_child(root, a1);
    a1 = nullptr;
  }
  if (rc == 0) rc = tlv_write_tree(root, buffer, length);
  tlv_delete(minutiae);
  tlv_delete(a1);
  tlv_delete(root);
  return rc;
}

int qmx_template_buffer_free(void* buffer) {
  free(buffer);
  return 0;
}

int qmx_extract_template_format(uint8_t* pixels, int32_t rows, int32_t cols, uint8_t finger_position,
                                uint8_t impression_type, int32_t reserved, uint8_t min_minutiae, uint8_t max_minutiae,
                                uint8_t order, uint16_t flags, uint8_t kind, uint8_t** buffer, uint32_t* length) {
  (void)reserved;
  uint32_t own_length = 0;
  // A null length is pointed at a local, so the writes below need no check.
  if (length == nullptr) length = &own_length;
  *buffer = nullptr;
  *length = 0;
  const bool owned = (flags & QMX_EXPORT_OWNS_PIXELS) != 0;
  // A fusion image needs the pixels after the pipeline: the export keeps
  // them until the template is written and frees them itself.
  const bool keep_input = owned && (flags & QMX_EXPORT_FUSION_IMAGE) != 0;
  // Frees the pixels only when the caller handed them over, then clears the pointer so that a
  // later call frees nothing. Every return path calls it.
  auto drop_input = [&] {
    if (owned) free(pixels);
    pixels = nullptr;
  };

  int code = 0;
  // QMX_EXPORT_DUMMY is non-zero but keeps the buffer. An invalid parameter still replaces it with
  // LIB_ERR_BAD_SIZE, and the dummy buffer is then freed.
  if (qmx_is_dummy_image(pixels, rows, cols)) {
    code = qmx_create_dummy_template(buffer, length);
    if (code == 0) code = QMX_EXPORT_DUMMY;
  }
  if (finger_position >= 11 || !impression_allowed(impression_type) || !order_allowed(order)) {
    code = LIB_ERR_BAD_SIZE;
  }
  if (code != 0) {
    if (code != QMX_EXPORT_DUMMY) {
      free(*buffer);
      *buffer = nullptr;
      *length = 0;
    }
    drop_input();
    return code;
  }

  qmx_template_container* k = qmx_template_container_alloc();
  if (k == nullptr) {
    drop_input();
    return LIB_ERR_NO_MEMORY;
  }
  // When the pixels are kept, the owns-pixels bit is cleared from the pipeline's options. The
  // pipeline then leaves the pixels for the fusion image, and drop_input frees them at the end.
  k->options = keep_input ? static_cast<uint16_t>(flags & ~QMX_EXPORT_OWNS_PIXELS) : flags;
  // The maximum count stored here is read again by write_card for the compact card conversion.
  k->minutiae.owner[QMX_OWNER_MAX_COUNT] = max_minutiae;
  k->minutiae.owner[QMX_OWNER_SORT_ORDER] = order;
  k->minutiae.finger_position = finger_position;
  k->minutiae.impression_type = impression_type;
  k->minutiae.finger_quality = 0;
  k->minutiae.product_id = QMX_PRODUCT_EXTRACTOR;
  if ((flags & QMX_EXPORT_CORES) != 0) k->cores.flags |= QMX_FIELD_REQUESTED;
  if ((flags & QMX_EXPORT_DELTAS) != 0) k->deltas.flags |= QMX_FIELD_REQUESTED;
  if ((flags & QMX_EXPORT_ZONAL_QUALITY) != 0) k->quality.flags |= QMX_FIELD_REQUESTED;
  // A qor output always requests orientation and frequency, because its converter reads both
  // fields even when the flags leave them out.
  if ((flags & QMX_EXPORT_ORIENTATION) != 0 || kind == QMX_EXPORT_KIND_QOR) k->orientation.flags |= QMX_FIELD_REQUESTED;
  if ((flags & QMX_EXPORT_FREQUENCY) != 0 || kind == QMX_EXPORT_KIND_QOR) k->frequency.flags |= QMX_FIELD_REQUESTED;
  if ((flags & QMX_EXPORT_FINE_FIELDS) != 0) {
    k->orientation.flags |= QMX_FIELD_FINE;
    k->frequency.flags |= QMX_FIELD_FINE;
  }
  if ((flags & QMX_EXPORT_KEEP_IMAGE) != 0) k->image_flags |= 1;

  code = qmx_minutiae_extract_image(pixels, rows, cols, k);
  // Clearing the pointer keeps drop_input from freeing pixels that the pipeline has released or
  // that still belong to the caller.
  if (!keep_input) pixels = nullptr;  // the pipeline has freed them, or they stay the caller's
  if (code == 0 && k->minutiae.count < min_minutiae) code = QMX_EXPORT_TOO_FEW;
  if (code == 0) {
    switch (kind) {
      // The container itself becomes the output. k is set to null so that the free below does not
      // release it.
      case QMX_EXPORT_KIND_CONTAINER:
        *buffer = reinterpret_cast<uint8_t*>(k);
        *length = sizeof(qmx_template_container);
        k = nullptr;
        break;
      case QMX_EXPORT_KIND_ISO:
        code = write_iso(k, flags, true, buffer);
        if (code == 0) *length = qmx_iso19794_2_get_length(*buffer);
        break;
      case QMX_EXPORT_KIND_ANSI:
        code = (flags & QMX_EXPORT_VERSION_3) != 0 ? qmx_minutiastruct_to_ansi378_v3(&k->minutiae, buffer, length)
                                                   : qmx_minutiastruct_to_ansi378_v2(&k->minutiae, buffer, length);
        break;
      case QMX_EXPORT_KIND_CARD:
      case QMX_EXPORT_KIND_QOR:
        code = write_card(k, flags, kind, pixels, rows, cols, buffer, length);
        break;
      // An unknown kind leaves code at 0 with a null buffer and a length of 0.
      default:
        break;
    }
  }
  if (code != 0) {
    free(*buffer);
    *buffer = nullptr;
    *length = 0;
  }
  // Frees the container unless it was handed out as the output.
  qmx_template_container_free(k);
  drop_input();
  return code;
}

int qmx_extract_template_default(uint8_t* pixels, int32_t rows, int32_t cols, uint8_t** buffer, uint32_t* length) {
  // Arguments: finger position 0, impression 0, at least 0 and at most 64 minutiae, sort order
  // 0x15, and a compact card with proprietary data.
  return qmx_extract_template_format(pixels, rows, cols, 0, 0, 0, 0, 64, 21, QMX_EXPORT_PROPRIETARY,
                                     QMX_EXPORT_KIND_CARD, buffer, length);
}

void qmx_extractor_geometry_step(uint16_t target, uint16_t step, uint16_t hres, uint16_t vres, uint16_t rows,
                                 uint16_t cols, uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out,
                                 uint16_t* cols_out) {
  *hres_out = hres;
  *vres_out = vres;
  *rows_out = rows;
  *cols_out = cols;
  // The inputs are returned unchanged when step is 0, when both resolutions lie within t of
  // target, or when the adjusted resolutions would lie within t of the current ones.
  if (step == 0) return;
  // With step 2, the sizes snap to multiples of 6 and the tolerance is 4.
  const int32_t w = 12 / step, t = 8 / step;
  const int32_t r = rounded(rows, target, hres), c = rounded(cols, target, vres);
  int32_t r2, c2;
  // The smaller scaled side is rounded up to a multiple of w, and the other side follows the
  // input's aspect. Example: target 500, step 1, rows 300, cols 400, both resolutions 600: r 250
  // becomes 252, and c2 = rounded(400, 252, 300) = 336.
  if (r < c) {
    r2 = up_to_multiple(r, w);
    c2 = rounded(cols, r2, rows);
  } else if (r == c) {
    r2 = c2 = up_to_multiple(r, w);
  } else {
    c2 = up_to_multiple(c, w);
    r2 = rounded(rows, c2, cols);
  }
  auto near = [](int32_t a, int32_t b, int32_t tol) { return (a > b ? a - b : b - a) <= tol; };
  if (near(hres, target, t) && near(vres, target, t)) return;
  // Continuing the example, both resolutions become 504; neither is within 8 of 600, so the
  // outputs are 504, 504, 252 and 336.
  const int32_t h2 = rounded(hres, r2, rows), v2 = rounded(vres, c2, cols);
  if (near(hres, h2, t) && near(vres, v2, t)) return;
  *hres_out = static_cast<uint16_t>(h2);
  *vres_out = static_cast<uint16_t>(v2);
  *rows_out = static_cast<uint16_t>(r2);
  *cols_out = static_cast<uint16_t>(c2);
}

}  // extern "C"
