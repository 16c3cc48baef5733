// The minutiae export and the three extractor slots: the type table of each
// slot, read-back of every output kind by the landed readers, sort orders,
// geometry, the curvature rule, the dummy image, refused parameters, the
// 1200 x 900 crop with the finger anywhere in it, and the out-of-memory paths
// of every output kind.
#include "minutiae_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "imk_filters.h"
#include "lc_cluster.h"
#include "minutiae_test_board.h"
#include "minutiae_test_util.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_contrast.h"
#include "qmx_finger.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_template.h"
#include "tee/heap.h"
#include "test_support.h"
#include "tlv_codec.h"

using namespace minutiae_test;

namespace {

const Touch& touch_112() {
  static const Touch t = board_touch(2, clean_pose(), 112, 88);
  return t;
}

Bytes halved(const Touch& t) {
  Bytes h(static_cast<size_t>(t.rows / 2) * (t.cols / 2));
  imk_scale_bilinear(t.grey.data(), t.rows, t.cols, h.data(), t.rows / 2, t.cols / 2);
  return h;
}

// A slot's extract on an owned (writable) image of the pixels.
struct Slotted {
  int rc = -1;
  uint32_t type = 0;
  Bytes bytes;
};

Slotted run_slot(const qmx_extractor_descriptor& d, qmx_context* context, const Bytes& pixels, uint16_t rows,
                 uint16_t cols, uint16_t dpi, int32_t type, uint32_t image_type = 0, int32_t position = 0) {
  Slotted s;
  qmx_image* image = qmx_image_create(rows, cols, dpi, dpi, pixels.data(), image_type);
  qmx_finger* finger = qmx_finger_create(position, nullptr);
  qmx_template* tpl = nullptr;
  s.rc = d.extract(context, image, finger, type, &tpl);
  if (tpl != nullptr) {
    s.type = qmx_template_get_type(tpl);
    s.bytes.assign(qmx_template_get_data(tpl), qmx_template_get_data(tpl) + qmx_template_get_size(tpl));
    qmx_template_release(tpl);
  }
  qmx_finger_release(finger);
  qmx_image_release(image);
  return s;
}

struct TypeRow {
  int32_t type;
  uint32_t result;
  uint8_t kind;
  uint16_t flags;
};
const TypeRow kTypeTable[] = {
    {1, 1, 1, 0x442},     {2, 2, 2, 0x442},     {3, 3, 3, 0x442},     {4, 1, 1, 0x042},
    {5, 2, 2, 0x042},     {6, 3, 3, 0x042},     {'C', 'C', 2, 0x472}, {'H', 'H', 2, 0x672},
    {'I', 'C', 4, 0x042}, {'J', 'C', 2, 0x4F2}, {'K', 'H', 2, 0x6F2},
};

TEST(ExtractorSlots, EveryTypeOfEverySlotIsTheExportItNames) {
  const Touch& t = touch_112();
  const Bytes half = halved(t);
  struct Slot {
    const qmx_extractor_descriptor* d;
    uint16_t added;
    bool half_input;
  } slots[] = {{&qmx_minutiae_extractor_500, 0, false},
               {&qmx_minutiae_extractor_500_half, QMX_EXPORT_HALF_WAVELENGTHS, false},
               {&qmx_minutiae_extractor_250, QMX_EXPORT_HALF_RESOLUTION, true}};
  qmx_context* context = qmx_context_create();
  for (int32_t sensor_size : {5}) {  // with curvature; the rule itself is tested below
    qmx_context_set_sensor_size(context, sensor_size);
    for (const Slot& slot : slots) {
      const Bytes& pixels = slot.half_input ? half : t.grey;
      const uint16_t rows = static_cast<uint16_t>(slot.half_input ? t.rows / 2 : t.rows);
      const uint16_t cols = static_cast<uint16_t>(slot.half_input ? t.cols / 2 : t.cols);
      const uint16_t dpi = slot.half_input ? 250 : 500;
      for (const TypeRow& row : kTypeTable) {
        SCOPED_TRACE(testing::Message() << "size " << sensor_size << " added " << slot.added << " type " << row.type);
        Slotted s = run_slot(*slot.d, context, pixels, rows, cols, dpi, row.type, 2, 3);
        ASSERT_EQ(s.rc, 0);
        EXPECT_EQ(s.type, row.result);
        ExportArgs a;
        a.flags = static_cast<uint16_t>(row.flags | slot.added | (sensor_size == 5 ? QMX_EXPORT_CURVATURE : 0));
        a.kind = row.kind;
        a.finger_position = 3;
        a.impression = 2;
        Exported e = export_image(pixels, rows, cols, a);
        ASSERT_EQ(e.rc, 0);
        EXPECT_EQ(s.bytes, e.bytes);
      }
      for (int32_t unknown : {0, 7, int{'A'}, int{'M'}, int{'O'}}) {
        EXPECT_EQ(run_slot(*slot.d, context, pixels, rows, cols, dpi, unknown).rc, 1) << unknown;
      }
    }
  }
  qmx_context_release(context);
}

TEST(ExtractorSlots, OrderMaximumAndCurvatureProperties) {
  const Touch& t = touch_112();
  qmx_context* context = qmx_context_create();
  auto both = [&](uint8_t order, uint8_t maximum, uint16_t flags) {
    Slotted s = run_slot(qmx_minutiae_extractor_500, context, t.grey, 112, 88, 500, 'C');
    ExportArgs a;
    a.flags = flags;
    a.order = order;
    a.max_minutiae = maximum;
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.bytes, export_image(t.grey, 112, 88, a).bytes);
  };
  // 0x0A: key 2 (y then x), (0x0A & 3) == 2 descending: 18. 0x14: key 5 is
  // reachable only as the default: 21. 0x04: key 1 ascending.
  for (auto [value, order] : {std::pair<int32_t, uint8_t>{0, 21}, {0x0A, 18}, {0x14, 21}, {0x04, 1}, {0x10, 4}}) {
    SCOPED_TRACE(value);
    qmx_context_set_int(context, "qmx.minutiae_order", value);
    both(order, 64, 0x472);
  }
  qmx_context_set_int(context, "qmx.minutiae_order", 0);
  qmx_context_set_int(context, "qmx.max_minutiae", 5);
  both(21, 5, 0x472);
  qmx_context_set_int(context, "qmx.max_minutiae", 64);
  // Curvature: sensor sizes 4..9 with the 360 search and without the
  // property that turns it off.
  struct {
    int32_t size, full_turn, off;
    bool curvature;
  } rules[] = {{3, 1, 0, false},  {4, 1, 0, true},  {9, 1, 0, true},
               {10, 1, 0, false}, {6, 0, 0, false}, {6, 1, 1, false}};
  for (const auto& r : rules) {
    SCOPED_TRACE(testing::Message() << r.size << " " << r.full_turn << " " << r.off);
    qmx_context_set_sensor_size(context, r.size);
    qmx_context_set_360(context, r.full_turn);
    qmx_context_set_int(context, "qmx.qor.no_ridge_curvature", r.off);
    both(21, 64, static_cast<uint16_t>(0x472 | (r.curvature ? QMX_EXPORT_CURVATURE : 0)));
    Slotted s = run_slot(qmx_minutiae_extractor_500, context, t.grey, 112, 88, 500, 'C');
    tlv_element c1{}, c2{}, c3{};
    ASSERT_EQ(qmx_fusion_to_parts(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), nullptr, &c1, &c2, &c3), 0);
    tlv_node* root = nullptr;
    ASSERT_EQ(tlv_parse_buffer(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), &root), 0);
    EXPECT_EQ(tlv_find_tag_in_tree(root, FUSION_TAG_CURVATURE) != nullptr, r.curvature);
    tlv_delete(root);
  }
  qmx_context_release(context);
}

TEST(ExtractorSlots, GeometryAtTheResolutionsTheFrameworkMeets) {
  struct Case {
    uint16_t target, step, res, rows, cols;
    uint16_t hres, vres, out_rows, out_cols;
  } cases[] = {
      // Within 8 of 500: unchanged.
      {500, 1, 500, 112, 88, 500, 500, 112, 88},
      {500, 1, 508, 112, 88, 508, 508, 112, 88},
      {500, 1, 492, 160, 160, 492, 492, 160, 160},
      // 650 dpi: 86 x 68 at 500; the smaller side rounds up to 72 and the
      // larger follows: 92 x 72 at 534 x 532 dpi.
      {500, 1, 650, 112, 88, 534, 532, 92, 72},
      // Square: both sides up to a multiple of 12.
      {500, 1, 650, 160, 160, 536, 536, 132, 132},
      // 250 family: at 250 dpi within 4 unchanged; from 500 the smaller side
      // goes to a multiple of 6.
      {250, 2, 250, 56, 44, 250, 250, 56, 44},
      {250, 2, 254, 56, 44, 254, 254, 56, 44},
      {250, 2, 500, 112, 88, 272, 273, 61, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.res << " " << c.rows << "x" << c.cols);
    uint16_t h, v, r, k;
    qmx_extractor_geometry_step(c.target, c.step, c.res, c.res, c.rows, c.cols, &h, &v, &r, &k);
    EXPECT_EQ(h, c.hres);
    EXPECT_EQ(v, c.vres);
    EXPECT_EQ(r, c.out_rows);
    EXPECT_EQ(k, c.out_cols);
  }
  // The slots use "qmx.extractor.dpi" (the 250 slot half of it).
  qmx_context* context = qmx_context_create();
  uint16_t h, v, r, k;
  qmx_minutiae_extractor_500.geometry(context, 650, 650, 112, 88, &h, &v, &r, &k);
  EXPECT_EQ(r, 92);
  qmx_minutiae_extractor_500_half.geometry(context, 650, 650, 112, 88, &h, &v, &r, &k);
  EXPECT_EQ(r, 92);
  qmx_minutiae_extractor_250.geometry(context, 500, 500, 112, 88, &h, &v, &r, &k);
  EXPECT_EQ(r, 61);
  EXPECT_EQ(k, 48);
  qmx_context_set_int(context, "qmx.extractor.dpi", 650);
  qmx_minutiae_extractor_500.geometry(context, 650, 650, 112, 88, &h, &v, &r, &k);
  EXPECT_EQ(r, 112);
  EXPECT_EQ(h, 650);
  qmx_context_set_int(context, "qmx.extractor.dpi", 500);

  // An image of 650 dpi is resampled before extraction: the ISO record has
  // its new size.
  const Touch& t = touch_112();
  Slotted s = run_slot(qmx_minutiae_extractor_500, context, t.grey, 112, 88, 650, 1);
  ASSERT_EQ(s.rc, 0);
  qmx_minutiastruct ms;
  ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), &ms), 0);
  EXPECT_EQ(ms.width, 72);
  EXPECT_EQ(ms.height, 92);
  // At 508 dpi the image is taken as it is.
  s = run_slot(qmx_minutiae_extractor_500, context, t.grey, 112, 88, 508, 1);
  ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), &ms), 0);
  EXPECT_EQ(ms.width, 88);
  EXPECT_EQ(ms.height, 112);
  qmx_context_release(context);
}

TEST(ExtractorSlots, ReadOnlyImagesHandTheirBufferOver) {
  // A read-only image whose buffer may go hands it to the export, which
  // frees it; the result is the same as from a writable copy.
  const Touch& t = touch_112();
  const size_t live = tee_heap_live_count();
  qmx_context* context = qmx_context_create();
  uint8_t* pixels = static_cast<uint8_t*>(tee_heap_malloc(t.grey.size()));
  memcpy(pixels, t.grey.data(), t.grey.size());
  qmx_image* image = qmx_image_create_external_ex(112, 88, 500, 500, pixels, 0, 0, 0, tee_heap_free, pixels);
  qmx_image_set_disposable(image);
  qmx_finger* finger = qmx_finger_create(0, nullptr);
  qmx_template* tpl = nullptr;
  ASSERT_EQ(qmx_minutiae_extractor_500.extract(context, image, finger, 'C', &tpl), 0);
  EXPECT_EQ(qmx_image_get_pixels(image), nullptr);  // handed over
  Slotted copy = run_slot(qmx_minutiae_extractor_500, context, t.grey, 112, 88, 500, 'C');
  EXPECT_EQ(Bytes(qmx_template_get_data(tpl), qmx_template_get_data(tpl) + qmx_template_get_size(tpl)), copy.bytes);
  qmx_template_release(tpl);
  qmx_finger_release(finger);
  qmx_image_release(image);
  qmx_context_release(context);
  EXPECT_EQ(tee_heap_live_count(), live);
}

TEST(MinutiaeExport, EveryKindReadsBackAsTheContainersMinutiae) {
  const Touch& t = touch_112();
  for (uint16_t flags : {uint16_t{0x0446}, uint16_t{0x0046}, uint16_t{0x0C46}, uint16_t{0x144E}}) {
    SCOPED_TRACE(flags);
    const bool half = flags & QMX_EXPORT_HALF_RESOLUTION;
    const Bytes pixels = half ? halved(t) : t.grey;
    const int32_t rows = half ? 56 : 112, cols = half ? 44 : 88;
    ExportArgs a;
    a.flags = flags;
    a.kind = QMX_EXPORT_KIND_CONTAINER;
    a.max_minutiae = 255;
    Exported e8 = export_image(pixels, rows, cols, a);
    ASSERT_EQ(e8.rc, 0);
    const qmx_template_container k = container_of(e8);
    ASSERT_GT(k.minutiae.count, 5);
    EXPECT_EQ(k.options, flags);
    EXPECT_EQ(k.minutiae.product_id, QMX_PRODUCT_EXTRACTOR);
    EXPECT_EQ(k.minutiae.height, 112);  // doubled at half resolution
    EXPECT_EQ(k.minutiae.width, 88);
    const bool v3 = flags & QMX_EXPORT_VERSION_3;

    // ISO: equal minutiae, cores and deltas.
    a.kind = QMX_EXPORT_KIND_ISO;
    Exported iso = export_image(pixels, rows, cols, a);
    ASSERT_EQ(iso.rc, 0);
    ASSERT_EQ(qmx_is_iso19794_2(iso.bytes.data(), static_cast<uint32_t>(iso.bytes.size())), 0);
    EXPECT_EQ(iso.bytes[5], v3 ? '3' : '2');
    qmx_minutiastruct ms;
    ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(iso.bytes.data(), static_cast<uint32_t>(iso.bytes.size()), &ms), 0);
    ASSERT_EQ(ms.count, k.minutiae.count);
    for (int i = 0; i < ms.count; ++i) {
      const qmx_minutia &g = ms.minutiae[i], &w = k.minutiae.minutiae[i];
      EXPECT_EQ(g.x, w.x);
      EXPECT_EQ(g.y, w.y);
      EXPECT_EQ(g.direction, w.direction);
      EXPECT_EQ(g.type, w.type);
      EXPECT_EQ(g.quality, w.quality);
    }
    EXPECT_EQ(ms.finger_quality, k.minutiae.finger_quality);
    qmx_ref_points cores{}, deltas{};
    ASSERT_EQ(qmx_iso19794_2_to_ref_points(iso.bytes.data(), static_cast<uint32_t>(iso.bytes.size()), &cores, &deltas),
              0);
    EXPECT_EQ(cores.count, k.cores.count);
    EXPECT_EQ(deltas.count, k.deltas.count);
    for (int i = 0; i < cores.count; ++i) {
      EXPECT_EQ(cores.points[i].x, k.cores.points[i].x);
      EXPECT_EQ(cores.points[i].angle[0], k.cores.points[i].angle[0]);
    }
    for (int i = 0; i < deltas.count; ++i) {
      EXPECT_EQ(deltas.points[i].y, k.deltas.points[i].y);
      EXPECT_EQ(0, memcmp(deltas.points[i].angle, k.deltas.points[i].angle, 3));
    }
    if (flags & QMX_EXPORT_ZONAL_QUALITY) {
      qmx_quality_field q{};
      ASSERT_EQ(qmx_iso19794_2_to_quality_field(iso.bytes.data(), static_cast<uint32_t>(iso.bytes.size()), &q), 0);
      EXPECT_EQ(q.cell_width, 12);  // 6 doubled at half resolution
      tee_heap_free(q.values);
    }

    // ANSI: the same, directions within one of our units.
    a.kind = QMX_EXPORT_KIND_ANSI;
    Exported ansi = export_image(pixels, rows, cols, a);
    ASSERT_EQ(ansi.rc, 0);
    ASSERT_EQ(qmx_ansi378_to_minutiastruct(ansi.bytes.data(), static_cast<uint32_t>(ansi.bytes.size()), &ms), 0);
    ASSERT_EQ(ms.count, k.minutiae.count);
    for (int i = 0; i < ms.count; ++i) {
      EXPECT_EQ(ms.minutiae[i].x, k.minutiae.minutiae[i].x);
      EXPECT_LE(qmx_angle_difference(ms.minutiae[i].direction, k.minutiae.minutiae[i].direction), 1);
    }

    // Card: 0.1 mm units, 64ths of a turn, the proprietary byte per minutia.
    a.kind = QMX_EXPORT_KIND_CARD;
    a.flags = static_cast<uint16_t>(flags | QMX_EXPORT_PROPRIETARY);
    Exported card = export_image(pixels, rows, cols, a);
    ASSERT_EQ(card.rc, 0);
    ASSERT_EQ(
        qmx_convert_iso_compactcard_to_minutiastruct(card.bytes.data(), static_cast<uint32_t>(card.bytes.size()), &ms),
        0);
    ASSERT_EQ(ms.count, k.minutiae.count);
    for (int i = 0; i < ms.count; ++i) {
      const qmx_minutia &g = ms.minutiae[i], &w = k.minutiae.minutiae[i];
      EXPECT_LE(std::abs(g.x - w.x), 1);
      EXPECT_LE(std::abs(g.y - w.y), 1);
      EXPECT_LE(qmx_angle_difference(g.direction, w.direction), 2);
      EXPECT_EQ(g.type, w.type);
    }
    tlv_element prop{};
    ASSERT_EQ(qmx_cc_read_extended_data(card.bytes.data(), static_cast<uint32_t>(card.bytes.size()), 1, 0x82, &prop),
              0);
    ASSERT_EQ(prop.length, 4u + k.minutiae.count);
    for (int i = 0; i < k.minutiae.count; ++i) {
      const qmx_minutia& w = k.minutiae.minutiae[i];
      EXPECT_EQ(prop.value[4 + i], ((std::min(w.quality * 16 / 100, 15)) << 4) | (w.attribute & 15));
    }
  }
}

TEST(MinutiaeExport, FusionQorAndTheirParts) {
  const Touch& t = touch_112();
  auto parts = [](const Exported& e, tlv_element* card, tlv_element* c1, tlv_element* c2, tlv_element* c3) {
    return qmx_fusion_to_parts(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), card, c1, c2, c3);
  };
  ExportArgs a;
  tlv_element card{}, c1{}, c2{}, c3{};
  // 'C': fusion with the short block map and the image size, no image.
  a.flags = 0x472;
  Exported c = export_image(t.grey, 112, 88, a);
  ASSERT_EQ(c.rc, 0);
  ASSERT_EQ(parts(c, &card, &c1, &c2, &c3), 0);
  EXPECT_EQ(card.tag, 0x7F2E);
  EXPECT_NE(c1.value[0], 0);              // short form
  EXPECT_EQ(c1.length, 5u + 2 * 10 * 8);  // 120 x 96 working frame, 12-pixel blocks
  EXPECT_EQ(c2.length, 0u);
  int rows = 0, cols = 0;
  ASSERT_EQ(qmx_fusion_idim_to_parts(c3.value, c3.length, &rows, &cols, nullptr), 0);
  EXPECT_EQ(rows, 112);
  EXPECT_EQ(cols, 88);
  // 'H' (with 0x2000: the export keeps the pixels until the fusion is
  // written): the image part holds the input.
  a.flags = 0x672 | QMX_EXPORT_OWNS_PIXELS;
  Exported h = export_image(t.grey, 112, 88, a);
  ASSERT_EQ(h.rc, 0);
  ASSERT_EQ(parts(h, &card, &c1, &c2, &c3), 0);
  const uint8_t* px = nullptr;
  ASSERT_EQ(qmx_fusion_qmximage_to_parts(c2.value, c2.length, &px, &rows, &cols, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(rows, 112);
  EXPECT_EQ(Bytes(px, px + 112 * 88), t.grey);
  // The same at half resolution: the image keeps its own size.
  const Bytes half = halved(t);
  Exported hh = export_image(half, 56, 44, a);
  a.flags = 0x672 | QMX_EXPORT_OWNS_PIXELS | QMX_EXPORT_HALF_RESOLUTION;
  hh = export_image(half, 56, 44, a);
  ASSERT_EQ(hh.rc, 0);
  ASSERT_EQ(parts(hh, &card, &c1, &c2, &c3), 0);
  ASSERT_EQ(qmx_fusion_qmximage_to_parts(c2.value, c2.length, &px, &rows, &cols, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(rows, 56);
  EXPECT_EQ(Bytes(px, px + 56 * 44), half);
  // 'J': long form with the fine fields.
  a.flags = 0x4F2;
  Exported j = export_image(t.grey, 112, 88, a);
  ASSERT_EQ(j.rc, 0);
  ASSERT_EQ(parts(j, &card, &c1, &c2, &c3), 0);
  EXPECT_EQ(c1.value[0], 0);
  EXPECT_EQ(c1.value[4 + 5 + 160], 2);  // compressed fine fields
  uint8_t* spectral = nullptr;
  uint32_t spectral_length = 0;
  ASSERT_EQ(qmx_fusion_spectral_to_matcher(c1.value, c1.length, &spectral, &spectral_length, nullptr, nullptr, nullptr,
                                           nullptr, 0, nullptr, nullptr),
            0);
  EXPECT_EQ(spectral_length, 10u + 20 * 80);
  tee_heap_free(spectral);
  // 'I': qor, E1 { card, C1 }.
  a.flags = 0x042;
  a.kind = QMX_EXPORT_KIND_QOR;
  Exported q = export_image(t.grey, 112, 88, a);
  ASSERT_EQ(q.rc, 0);
  EXPECT_EQ(q.bytes[0], 0xE1);
  ASSERT_EQ(parts(q, &card, &c1, nullptr, nullptr), 0);
  EXPECT_EQ(c1.length, 5u + 160);
  // The default export: a version-2 card with the proprietary object.
  uint8_t* plain = nullptr;
  uint32_t plain_length = 0;
  Bytes pixels = t.grey;
  ASSERT_EQ(qmx_extract_template_default(pixels.data(), 112, 88, &plain, &plain_length), 0);
  a = ExportArgs{};
  a.flags = QMX_EXPORT_PROPRIETARY;
  EXPECT_EQ(Bytes(plain, plain + plain_length), export_image(t.grey, 112, 88, a).bytes);
  EXPECT_EQ(qmx_template_buffer_free(plain), 0);
  EXPECT_EQ(qmx_template_buffer_free(nullptr), 0);
  // Any other kind: no output, code 0.
  a.kind = 5;
  Exported none = export_image(t.grey, 112, 88, a);
  EXPECT_EQ(none.rc, 0);
  EXPECT_TRUE(none.null_buffer);
}

TEST(MinutiaeExport, SortOrders) {
  const Touch& t = touch_112();
  ExportArgs a;
  a.flags = 0x0442;
  a.kind = QMX_EXPORT_KIND_CONTAINER;
  a.max_minutiae = 255;
  for (uint8_t order : {1, 2, 3, 4, 5, 17, 18, 19, 20, 21}) {
    SCOPED_TRACE(int(order));
    a.order = order;
    Exported e = export_image(t.grey, 112, 88, a);
    ASSERT_EQ(e.rc, 0);
    const qmx_template_container k = container_of(e);
    auto key = [&](const qmx_minutia& m) -> std::pair<int64_t, int64_t> {
      const int64_t dy = m.y - k.mask_centre_row, dx = m.x - k.mask_centre_col;
      switch (order & 15) {
        case 1:
          return {m.x, m.y};
        case 2:
          return {m.y, m.x};
        case 3:
          return {m.direction, 0};
        case 4:
          return {dx * dx + dy * dy, 0};
        default:
          return {m.quality, 0};
      }
    };
    for (int i = 1; i < k.minutiae.count; ++i) {
      if (order & 0x10) {
        EXPECT_GE(key(k.minutiae.minutiae[i - 1]), key(k.minutiae.minutiae[i]));
      } else {
        EXPECT_LE(key(k.minutiae.minutiae[i - 1]), key(k.minutiae.minutiae[i]));
      }
    }
  }
  // The sort itself is stable, and other orders leave the list alone.
  qmx_minutiastruct ms{};
  ms.count = 4;
  const int q[4] = {50, 70, 50, 70};
  for (int i = 0; i < 4; ++i) {
    ms.minutiae[i].quality = static_cast<uint8_t>(q[i]);
    ms.minutiae[i].x = static_cast<int16_t>(i);
  }
  qmx_minutiae_sort(&ms, 0x25, 0, 0);
  qmx_minutiae_sort(&ms, 6, 0, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ms.minutiae[i].x, i);
  qmx_minutiae_sort(&ms, 21, 0, 0);
  EXPECT_EQ(ms.minutiae[0].x, 1);
  EXPECT_EQ(ms.minutiae[1].x, 3);
  EXPECT_EQ(ms.minutiae[2].x, 0);
  EXPECT_EQ(ms.minutiae[3].x, 2);
}

TEST(MinutiaeExport, MaximumKeepsTheBestInDetectionOrder) {
  const Touch& t = touch_112();
  ExportArgs a;
  a.kind = QMX_EXPORT_KIND_CONTAINER;
  a.order = 1;  // by x, so the kept set is visible whatever its order
  a.max_minutiae = 255;
  const qmx_template_container all = container_of(export_image(t.grey, 112, 88, a));
  ASSERT_GT(all.minutiae.count, 6);
  a.max_minutiae = 6;
  const qmx_template_container six = container_of(export_image(t.grey, 112, 88, a));
  ASSERT_EQ(six.minutiae.count, 6);
  std::vector<int> qualities;
  for (int i = 0; i < all.minutiae.count; ++i) qualities.push_back(all.minutiae.minutiae[i].quality);
  std::sort(qualities.rbegin(), qualities.rend());
  int lowest_kept = 100;
  for (int i = 0; i < 6; ++i) lowest_kept = std::min<int>(lowest_kept, six.minutiae.minutiae[i].quality);
  EXPECT_EQ(lowest_kept, qualities[5]);
  a.max_minutiae = 0;
  EXPECT_EQ(container_of(export_image(t.grey, 112, 88, a)).minutiae.count, 0);
}

TEST(MinutiaeExport, DummyImageAndRefusedParameters) {
  const Bytes pattern(qmx_test_pattern, qmx_test_pattern + 256);
  EXPECT_EQ(qmx_is_dummy_image(pattern.data(), 16, 16), 1);
  EXPECT_EQ(qmx_is_dummy_image(pattern.data(), 16, 15), 0);
  Bytes other = pattern;
  other[100] ^= 1;
  EXPECT_EQ(qmx_is_dummy_image(other.data(), 16, 16), 0);

  ExportArgs a;
  for (uint16_t flags : {uint16_t{0x0442}, uint16_t{0x2442}}) {
    a.flags = flags;
    const size_t live = tee_heap_live_count();
    Exported e = export_image(pattern, 16, 16, a);
    EXPECT_EQ(e.rc, QMX_EXPORT_DUMMY);
    ASSERT_EQ(e.bytes.size(), QMX_DUMMY_TEMPLATE_BYTES);
    const uint8_t head[] = {0x7F, 0x2E, 0x64, 0xA1, 0x62, 0x90, 0x60};
    EXPECT_EQ(Bytes(e.bytes.begin(), e.bytes.begin() + 7), Bytes(head, head + 7));
    EXPECT_EQ(Bytes(e.bytes.begin() + 7, e.bytes.end()), Bytes(lc_dummy_minutiae, lc_dummy_minutiae + 96));
    EXPECT_EQ(lc_origin_is_dummy(e.bytes.data(), static_cast<uint32_t>(e.bytes.size())), 1);
    EXPECT_EQ(tee_heap_live_count(), live);  // the input (0x2000) is gone too
    // A probe made of it never matches.
    const Touch& t = touch_112();
    Exported real = export_image(t.grey, 112, 88, ExportArgs{});
    Bytes ref = moc_reference(real.bytes);
    ASSERT_FALSE(ref.empty());
    MocResult v = moc_verify(ref, e.bytes, 1);
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.score, 0);
    EXPECT_EQ(v.decision, 0);
  }
  // The slot answers 3 and no template.
  qmx_context* context = qmx_context_create();
  const size_t live = tee_heap_live_count();
  Slotted s = run_slot(qmx_minutiae_extractor_500, context, pattern, 16, 16, 500, 'C');
  EXPECT_EQ(s.rc, 3);
  EXPECT_TRUE(s.bytes.empty());
  EXPECT_EQ(tee_heap_live_count(), live);

  // Refused parameters (14, overriding the dummy's 5, nothing handed out).
  const Touch& t = touch_112();
  struct {
    uint8_t position, impression, order;
  } bad[] = {{11, 0, 21}, {0, 4, 21}, {0, 9, 21}, {0, 0, 0}, {0, 0, 6}, {0, 0, 0x25}, {0, 0, 0x31}};
  for (const auto& b : bad) {
    for (const Bytes* px : {&t.grey, &pattern}) {
      a.flags = 0x2442;
      a.finger_position = b.position;
      a.impression = b.impression;
      a.order = b.order;
      const bool dummy = px == &pattern;
      const size_t before = tee_heap_live_count();
      Exported e = export_image(*px, dummy ? 16 : 112, dummy ? 16 : 88, a);
      EXPECT_EQ(e.rc, LIB_ERR_BAD_SIZE);
      EXPECT_TRUE(e.null_buffer);
      EXPECT_EQ(tee_heap_live_count(), before);
    }
  }
  for (uint8_t impression : {0, 1, 2, 3, 8, 29}) {
    a = ExportArgs{};
    a.impression = impression;
    EXPECT_EQ(export_image(t.grey, 112, 88, a).rc, 0) << int(impression);
  }
  // The slot maps 14 to 2 for an image of type word 4.
  EXPECT_EQ(run_slot(qmx_minutiae_extractor_500, context, t.grey, 112, 88, 500, 'C', 4).rc, 2);
  // 0x0800 with 0x1000: 13 (1 through the slots' map); too few: 24.
  a = ExportArgs{};
  a.flags = 0x2442 | QMX_EXPORT_HALF_WAVELENGTHS | QMX_EXPORT_HALF_RESOLUTION;
  size_t before = tee_heap_live_count();
  Exported e = export_image(t.grey, 112, 88, a);
  EXPECT_EQ(e.rc, QMX_EXPORT_INCOMPATIBLE);
  EXPECT_EQ(qmx_result_code(e.rc), 1);
  EXPECT_EQ(tee_heap_live_count(), before);
  a = ExportArgs{};
  a.min_minutiae = 255;
  e = export_image(t.grey, 112, 88, a);
  EXPECT_EQ(e.rc, QMX_EXPORT_TOO_FEW);
  EXPECT_TRUE(e.null_buffer);
  // Images below three blocks: 14 from the padding.
  e = export_image(Bytes(30 * 30, 128), 30, 30, ExportArgs{});
  EXPECT_EQ(e.rc, 14);
  qmx_context_release(context);
}

// A touch placed on a large white canvas, and the minutiae found there
// against those of the touch alone.
int minutiae_found_again(const qmx_template_container& small, const qmx_template_container& large, int dy, int dx) {
  int found = 0;
  for (int i = 0; i < small.minutiae.count; ++i) {
    const qmx_minutia& m = small.minutiae.minutiae[i];
    for (int j = 0; j < large.minutiae.count; ++j) {
      const qmx_minutia& n = large.minutiae.minutiae[j];
      if (std::abs(n.x - dx - m.x) <= 3 && std::abs(n.y - dy - m.y) <= 3 && n.type == m.type) {
        ++found;
        break;
      }
    }
  }
  return found;
}

TEST(MinutiaeExport, LargeImagesAreCroppedAroundTheFinger) {
  const Touch t = clean_board_touch(7, clean_pose(), 192, 192);
  ExportArgs a;
  a.kind = QMX_EXPORT_KIND_CONTAINER;
  a.max_minutiae = 255;
  a.order = 1;
  const qmx_template_container small = container_of(export_image(t.grey, 192, 192, a));
  ASSERT_GT(small.minutiae.count, 10);
  // Offsets on the block grid, the finger in the middle, at the bottom and
  // in the right corner: the working window (1116 x 804) never reaches
  // past the image, so it holds only pixels of the image.
  struct {
    int dy, dx;
  } places[] = {{504, 348}, {1200 - 192, 348}, {1200 - 192, 900 - 192}};
  for (const auto& p : places) {
    SCOPED_TRACE(testing::Message() << p.dy << ", " << p.dx);
    Bytes canvas(1200 * 900, 255);
    for (int r = 0; r < 192; ++r) memcpy(&canvas[(p.dy + r) * 900 + p.dx], &t.grey[r * 192], 192);
    const qmx_template_container large = container_of(export_image(canvas, 1200, 900, a));
    EXPECT_EQ(large.minutiae.height, 1200);
    EXPECT_EQ(large.minutiae.width, 900);
    EXPECT_NEAR(large.mask_centre_row, p.dy + 96, 24);
    EXPECT_NEAR(large.mask_centre_col, p.dx + 96, 24);
    // Only the finger is foreground: a window reaching past the image would
    // bring unwritten mask blocks in.
    EXPECT_NEAR(large.foreground_area, small.foreground_area, small.foreground_area / 5);
    for (int i = 0; i < large.minutiae.count; ++i) EXPECT_LT(large.minutiae.minutiae[i].y, 1200);
    EXPECT_GE(minutiae_found_again(small, large, p.dy, p.dx), small.minutiae.count * 8 / 10);
  }
}

// ---------------------------------------------------------------------------
// Out of memory: every allocation of every path fails once; the result is 9
// with nothing handed out, nothing leaks, and an owned input is freed once.
// The contrast step alone carries on without its scratch (it hands on a
// plain copy), so a failure there gives a template.

// Allocations the contrast step makes on these pixels.
uint64_t contrast_allocations(const Bytes& px, uint32_t rows, uint32_t cols, uint32_t block) {
  Bytes out(px.size());
  const uint64_t before = tee_heap_alloc_calls();
  qmx_prescale_blockwise(px.data(), rows, cols, out.data(), block);
  return tee_heap_alloc_calls() - before;
}

TEST(MinutiaeExport, EveryAllocationOfEveryPathMayFail) {
  const Touch t = board_touch(9, clean_pose(), 48, 48);
  const Bytes half = halved(t);
  struct Path {
    uint16_t flags;
    uint8_t kind;
    bool half;
  } paths[] = {
      {0x0442, 1, false},
      {0x0042 | 0x0008, 1, false},
      {0x0442, 3, false},
      {0x0442 | 0x0040, 2, false},
      {0x0472 | QMX_EXPORT_CURVATURE, 2, false},
      {0x06F2, 2, false},
      {0x0042, 4, false},
      {0x0472 | 0x0100, 8, false},
      {0x0472 | QMX_EXPORT_HALF_WAVELENGTHS, 2, false},
      {0x0472 | QMX_EXPORT_HALF_RESOLUTION, 2, true},
  };
  for (const Path& path : paths) {
    // The input owned by the export on every path; the caller's on two.
    const bool both = path.kind == QMX_EXPORT_KIND_CONTAINER || path.kind == QMX_EXPORT_KIND_ANSI;
    for (uint16_t owned : {QMX_EXPORT_OWNS_PIXELS, uint16_t{0}}) {
      if (owned == 0 && !both) continue;
      SCOPED_TRACE(testing::Message() << std::hex << (path.flags | owned) << " kind " << int(path.kind));
      ExportArgs a;
      a.flags = static_cast<uint16_t>(path.flags | owned);
      a.kind = path.kind;
      const Bytes& px = path.half ? half : t.grey;
      const int32_t rows = path.half ? 24 : 48, cols = path.half ? 24 : 48;
      const Exported whole = export_image(px, rows, cols, a);
      ASSERT_EQ(whole.rc, 0);
      // Before the contrast step: the test's copy of an owned input, the
      // container and the work buffer.
      const int first = owned ? 4 : 3;
      const int last = first +
                       static_cast<int>(contrast_allocations(px, static_cast<uint32_t>(rows),
                                                             static_cast<uint32_t>(cols), path.half ? 6 : 12)) -
                       1;
      Exported e;
      const int runs = fp::test::sweep_allocation_failures([&] { return (e = export_image(px, rows, cols, a)).rc; },
                                                           [&](int n, int rc) {
                                                             if (n == 1 && owned) {
                                                               EXPECT_EQ(rc, kInputNotAllocated);
                                                             } else if (n >= first && n <= last) {
                                                               EXPECT_EQ(rc, 0) << n;
                                                               EXPECT_FALSE(e.null_buffer);
                                                             } else if (path.kind == QMX_EXPORT_KIND_QOR) {
                                                               // The qor writer reports its own failures as 3.
                                                               EXPECT_TRUE(rc == 9 || rc == 3) << n << " " << rc;
                                                               EXPECT_TRUE(e.null_buffer);
                                                             } else {
                                                               EXPECT_EQ(rc, 9) << n;
                                                               EXPECT_TRUE(e.null_buffer);
                                                             }
                                                           });
      EXPECT_GE(runs, 10);
      // Without failures the same result again (a container's pointers aside).
      const Exported again = export_image(px, rows, cols, a);
      if (path.kind == QMX_EXPORT_KIND_CONTAINER) {
        const qmx_template_container k1 = container_of(again), k2 = container_of(whole);
        EXPECT_EQ(memcmp(&k1.minutiae, &k2.minutiae, sizeof(k1.minutiae)), 0);
        EXPECT_EQ(memcmp(k1.curvature, k2.curvature, 4), 0);
      } else {
        EXPECT_EQ(again.bytes, whole.bytes);
      }
    }
  }
  // The slot too, resampling the image first (the test's image and finger
  // may be refused; the contrast step carries on).
  qmx_context* context = qmx_context_create();
  int carried_on = 0;
  fp::test::sweep_allocation_failures(
      [&] {
        qmx_image* image = qmx_image_create(48, 48, 650, 650, t.grey.data(), 0);
        qmx_finger* finger = qmx_finger_create(0, nullptr);
        int rc = kInputNotAllocated;
        if (image != nullptr && finger != nullptr) {
          qmx_template* tpl = nullptr;
          rc = qmx_minutiae_extractor_500.extract(context, image, finger, 'C', &tpl);
          EXPECT_EQ(tpl != nullptr, rc == 0);
          qmx_template_release(tpl);
        }
        qmx_finger_release(finger);
        qmx_image_release(image);
        return rc;
      },
      [&](int, int rc) {
        carried_on += rc == 0;
        EXPECT_TRUE(rc == 9 || rc == 0 || rc == kInputNotAllocated) << rc;
      });
  EXPECT_LE(carried_on, 3);
  qmx_context_release(context);
}

}  // namespace
