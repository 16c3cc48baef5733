// What each of the nineteen algorithm variants builds, transcribed by hand
// from the variant tables (descriptor table, vyn and tarro rows, recipes),
// for the tests of the recipes (on fixture records) and of the create slots
// (on the library's own records). Default properties throughout.
#pragma once

#include <gtest/gtest.h>

#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_variants.h"

namespace variants_expect {

// The records an expectation names, by role: the recipes' own table.
using Records = qmx_variant_records;

// Which extractor record a stage should use. HALF has no record of its own; extractor_of resolves
// it by the variant's family.
enum Extractor { FULL, HALF, SPECTRAL, KEYPOINTS };
// Which preprocessor list a stage should carry. expect_variant compares the stage's list by
// pointer against the records' two lists, and expects nullptr for NO_PRE.
enum Pre { NO_PRE, SPECTRAL_PRE, KEYPOINT_PRE };
// The enumerator values index the array in verifier_of directly, so this order must stay identical
// to that array's order of records.
enum Verifier { QUICK, QOR, VYN_STAGE, VYN, TARRO_STAGE, TARRO };

// The expected settings of one stage, compared field by field by expect_variant against the
// qmx_stage getters of the stage at the same index.
struct StageExp {
  Extractor extractor;
  // Single characters compared as they stand with the stage's type and second type; the tables use
  // 'C', 'M' and 'O' for type, 'C' and 'N' for second.
  char type, second;
  Pre pre;
  Verifier match, decision;
  // keep is the stage's keep count; VYN_STAGES and TARRO_STAGES derive the later stages' keep from
  // the row's k by integer division.
  int offset, reject, keep;
  // min_templates alone decides whether early reject is expected on (anything but 255). Even when
  // it is off, the getter must still report level 0 and minimum 255, because both are compared
  // unconditionally.
  int early_level, min_templates;  // 0 and 255: early reject off
  // The first stage of every variant expects 2 here, and only the tarro keypoint stage expects 1.
  int flags;
};

// One expected algorithm, joined to its descriptor by name in the slot tests. Enrol parameters,
// features, models and stages are all checked against it.
struct Variant {
  const char* name;
  // The family also picks what HALF resolves to in extractor_of and which quota_type the enrol
  // parameters must have ('M' for vyn, 'O' for tarro).
  char family;      // 'v' vyn, 't' tarro
  // Hand-built slots (fixed_size true) have no recipe row and carry -1. Two variants can share a
  // row: vyn_rectangular_s and vynsq_xs_vesmor are both row 5, and the two tarro_square_xs entries
  // are both row 3.
  int row;          // recipe row (vyn, tarro)
  bool fixed_size;  // the hand-built vyn slots
  // Set to 1 exactly where the stages are built with HALF as their first extractor.
  int half;         // vyn: half-resolution minutiae extractor
  int size_id;
  char template_type;
  // a, b and c are compared with the enrol parameters enrol_min_area, unused_value and
  // enrol_min_quality, in that order.
  int capacity, image_count, a, b, c;
  // Indexed by feature 0 to 2. enabled is compared with qmx_algorithm_get_feature and also with
  // three context keys; supported is compared with qmx_algorithm_has_feature.
  int enabled[3], supported[3];
  // The name of a model list, resolved through model_lists::list_of and compared with the
  // algorithm's models.
  const char* models;
  // When true, the slot must set "qmx.extractor.dpi" to 650 in a context that lacks it; when
  // false, the key must stay unset.
  bool dpi_pinned;
  int stage_count;
  // Room for the longest recipe, which is tarro with four stages; only the first stage_count
  // entries are read.
  StageExp stages[4];
};

// Vyn stages for a row keep k and the first extractor x.
#define VYN_STAGES(x, k)                                                                                               \
  .stage_count = 3, .stages = {                                                                                        \
    {.extractor = x, .type = 'C', .second = 'C', .pre = NO_PRE, .match = QUICK, .decision = QUICK, .offset = 0,        \
     .reject = 0, .keep = 255, .early_level = 0, .min_templates = 255, .flags = 2},                                    \
    {.extractor = x, .type = 'C', .second = 'C', .pre = NO_PRE, .match = QOR, .decision = QOR, .offset = 2,            \
     .reject = 2, .keep = k, .early_level = 0, .min_templates = 255, .flags = 0},                                      \
    {.extractor = SPECTRAL, .type = 'M', .second = 'N', .pre = SPECTRAL_PRE, .match = VYN_STAGE,                       \
     .decision = VYN, .offset = 0, .reject = 0, .keep = (k) / 3, .early_level = 0, .min_templates = 255,               \
     .flags = 0},                                                                                                      \
  }
// Four stages with early reject on from stage 2 onward (minimum 14 at level 0, then 5 at level 3,
// then 4 at level 4). The last two stages keep half of k, e.g. k = 40 gives 20 and k = 16 gives 8.
#define TARRO_STAGES(k)                                                                                                \
  .stage_count = 4, .stages = {                                                                                        \
    {.extractor = FULL, .type = 'C', .second = 'C', .pre = NO_PRE, .match = QUICK, .decision = QUICK,                  \
     .offset = 0, .reject = 0, .keep = 255, .early_level = 0, .min_templates = 255, .flags = 2},                       \
    {.extractor = FULL, .type = 'C', .second = 'C', .pre = NO_PRE, .match = QOR, .decision = QOR, .offset = 6,         \
     .reject = 0, .keep = k, .early_level = 0, .min_templates = 14, .flags = 0},                                       \
    {.extractor = SPECTRAL, .type = 'M', .second = 'C', .pre = SPECTRAL_PRE, .match = VYN_STAGE,                       \
     .decision = VYN, .offset = 6, .reject = 0, .keep = (k) / 2, .early_level = 3, .min_templates = 5,                 \
     .flags = 0},                                                                                                      \
    {.extractor = KEYPOINTS, .type = 'O', .second = 'C', .pre = KEYPOINT_PRE, .match = TARRO_STAGE,                    \
     .decision = TARRO, .offset = 0, .reject = 0, .keep = (k) / 2, .early_level = 4, .min_templates = 4,               \
     .flags = 1},                                                                                                      \
  }

// Nineteen rows, one per algorithm descriptor. In the vyn rows the third stage keeps k / 3 by
// integer division: 40 gives 13, 32 gives 10 and 24 gives 8. tarro_size3 is the only variant with
// feature 2 disabled and unsupported, and its b of 121 differs from the 81 in every other row.
inline const Variant kVariants[] = {
    {.name = "vynsq_xs", .family = 'v', .row = 2, .fixed_size = false, .half = 0, .size_id = 6, .template_type = 'N',
     .capacity = 96, .image_count = 32, .a = 17, .b = 81, .c = 20, .enabled = {1, 1, 1}, .supported = {1, 0, 1},
     .models = "vyn_6", .dpi_pinned = true, VYN_STAGES(FULL, 40)},
    {.name = "vynsq_xs_speed", .family = 'v', .row = 8, .fixed_size = false, .half = 1, .size_id = 6,
     .template_type = 'N', .capacity = 96, .image_count = 32, .a = 17, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "vyn_6", .dpi_pinned = true, VYN_STAGES(HALF, 40)},
    {.name = "vynsq_xxs", .family = 'v', .row = 3, .fixed_size = false, .half = 0, .size_id = 7, .template_type = 'N',
     .capacity = 96, .image_count = 32, .a = 13, .b = 81, .c = 20, .enabled = {1, 1, 1}, .supported = {1, 0, 1},
     .models = "vyn_7", .dpi_pinned = true, VYN_STAGES(FULL, 40)},
    {.name = "vynsq_xxs_speed", .family = 'v', .row = 9, .fixed_size = false, .half = 1, .size_id = 7,
     .template_type = 'N', .capacity = 96, .image_count = 32, .a = 13, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "vyn_7", .dpi_pinned = true, VYN_STAGES(HALF, 40)},
    {.name = "vyn_rectangular_s", .family = 'v', .row = 5, .fixed_size = false, .half = 0, .size_id = 9,
     .template_type = 'N', .capacity = 72, .image_count = 32, .a = 25, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "vyn_9", .dpi_pinned = true, VYN_STAGES(FULL, 32)},
    {.name = "vynsq_xs_vesmor", .family = 'v', .row = 5, .fixed_size = false, .half = 0, .size_id = 9,
     .template_type = 'N', .capacity = 72, .image_count = 32, .a = 25, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "vyn_vesmor", .dpi_pinned = true, VYN_STAGES(FULL, 32)},
    {.name = "vyn_rectangular_s_speed", .family = 'v', .row = 11, .fixed_size = false, .half = 1, .size_id = 9,
     .template_type = 'N', .capacity = 72, .image_count = 32, .a = 25, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "vyn_9", .dpi_pinned = true, VYN_STAGES(HALF, 32)},
    {.name = "vyn_size5", .family = 'v', .row = 1, .fixed_size = false, .half = 0, .size_id = 5, .template_type = 'N',
     .capacity = 72, .image_count = 32, .a = 25, .b = 81, .c = 20, .enabled = {1, 1, 1}, .supported = {1, 0, 1},
     .models = "vyn_5", .dpi_pinned = true, VYN_STAGES(FULL, 32)},
    {.name = "vyn_size5_speed", .family = 'v', .row = 7, .fixed_size = false, .half = 1, .size_id = 5,
     .template_type = 'N', .capacity = 72, .image_count = 32, .a = 25, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "vyn_5", .dpi_pinned = true, VYN_STAGES(HALF, 32)},
    {.name = "vyn_size4", .family = 'v', .row = -1, .fixed_size = true, .half = 0, .size_id = 4, .template_type = 'N',
     .capacity = 64, .image_count = 24, .a = 33, .b = 81, .c = 20, .enabled = {1, 1, 1}, .supported = {1, 0, 1},
     .models = "vyn_4", .dpi_pinned = false, VYN_STAGES(FULL, 24)},
    {.name = "vyn_size4_speed", .family = 'v', .row = -1, .fixed_size = true, .half = 1, .size_id = 4,
     .template_type = 'N', .capacity = 64, .image_count = 24, .a = 33, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "vyn_4", .dpi_pinned = false, VYN_STAGES(HALF, 24)},
    {.name = "vyn_size8", .family = 'v', .row = -1, .fixed_size = true, .half = 0, .size_id = 8, .template_type = 'N',
     .capacity = 64, .image_count = 24, .a = 33, .b = 81, .c = 20, .enabled = {1, 1, 1}, .supported = {1, 0, 1},
     .models = "vyn_8", .dpi_pinned = false, VYN_STAGES(FULL, 24)},
    {.name = "vyn_size8_speed", .family = 'v', .row = -1, .fixed_size = true, .half = 1, .size_id = 8,
     .template_type = 'N', .capacity = 64, .image_count = 24, .a = 33, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "vyn_8", .dpi_pinned = false, VYN_STAGES(HALF, 24)},
    {.name = "tarro_square_xs", .family = 't', .row = 3, .fixed_size = false, .half = 0, .size_id = 6,
     .template_type = 'O', .capacity = 96, .image_count = 32, .a = 17, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "tarro_6", .dpi_pinned = true, TARRO_STAGES(40)},
    {.name = "tarro_square_xs_vesmor", .family = 't', .row = 3, .fixed_size = false, .half = 0, .size_id = 6,
     .template_type = 'O', .capacity = 96, .image_count = 32, .a = 17, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "tarro_vesmor", .dpi_pinned = true, TARRO_STAGES(40)},
    {.name = "tarro_square_xxs", .family = 't', .row = 4, .fixed_size = false, .half = 0, .size_id = 7,
     .template_type = 'O', .capacity = 96, .image_count = 32, .a = 13, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "tarro_7", .dpi_pinned = true, TARRO_STAGES(40)},
    {.name = "tarro_rectangular_s", .family = 't', .row = 6, .fixed_size = false, .half = 0, .size_id = 9,
     .template_type = 'O', .capacity = 72, .image_count = 32, .a = 25, .b = 81, .c = 20, .enabled = {1, 1, 1},
     .supported = {1, 0, 1}, .models = "tarro_9", .dpi_pinned = false, TARRO_STAGES(32)},
    {.name = "tarro_size3", .family = 't', .row = 0, .fixed_size = false, .half = 0, .size_id = 3, .template_type = 'O',
     .capacity = 32, .image_count = 16, .a = 46, .b = 121, .c = 20, .enabled = {1, 1, 0}, .supported = {1, 0, 0},
     .models = "tarro_small", .dpi_pinned = false, TARRO_STAGES(16)},
    {.name = "tarro_size4", .family = 't', .row = 1, .fixed_size = false, .half = 0, .size_id = 4, .template_type = 'O',
     .capacity = 64, .image_count = 24, .a = 33, .b = 81, .c = 20, .enabled = {1, 1, 1}, .supported = {1, 0, 1},
     .models = "tarro_small", .dpi_pinned = false, TARRO_STAGES(24)},
};

#undef VYN_STAGES
#undef TARRO_STAGES

// Maps a stage's expected extractor to a record pointer. HALF resolves by family: tarro rows get
// minutiae_fast, every other family gets minutiae_half. A value outside the enumerators falls out
// of the switch and yields nullptr, which then fails the comparison with the stage's extractor.
inline const qmx_extractor_descriptor* extractor_of(const Records& r, Extractor e, const Variant& v) {
  switch (e) {
    case FULL:
      return r.minutiae;
    case HALF:
      return v.family == 't' ? r.minutiae_fast : r.minutiae_half;
    case SPECTRAL:
      return r.spectral;
    case KEYPOINTS:
      return r.keypoints;
  }
  return nullptr;
}

// Precondition: v must be one of the six Verifier enumerators, since it is used as an index into
// the six-entry array with no check.
inline const qmx_verifier_descriptor* verifier_of(const Records& r, Verifier v) {
  const qmx_verifier_descriptor* all[] = {r.quick, r.qor, r.vyn_stage, r.vyn, r.tarro_stage, r.tarro};
  return all[v];
}

// Checks a created algorithm against one table row. Records supplies the pointer identities that
// extractors, preprocessors and verifiers are compared with, so fixture and shipped records can
// both be tested.
inline void expect_variant(const Variant& v, const Records& r, qmx_algorithm* a) {
  EXPECT_EQ(qmx_algorithm_get_template_type(a), v.template_type);
  // Every variant is expected to report sensor type 1.
  EXPECT_EQ(qmx_algorithm_get_sensor_type(a), 1);
  EXPECT_EQ(qmx_algorithm_get_sensor_size(a), v.size_id);
  qmx_context* c = qmx_algorithm_get_context(a);
  // The sensor size must appear both through the getter and as a context key, and the -1 default
  // makes a missing key fail.
  EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.sensor_size", -1), v.size_id);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(qmx_algorithm_get_feature(a, i), v.enabled[i]) << "feature " << i;
    EXPECT_EQ(qmx_algorithm_has_feature(a, i), v.supported[i]) << "feature " << i;
  }
  // Each enabled flag has a context key mirroring it: feature 0 is "qmx.algorithm.360", 1 the
  // spectral full search, 2 the increased search range. For tarro_size3, for instance, the last
  // key must read 0.
  EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.360", -1), v.enabled[0]);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.qor.spectral_fullsearch", -1), v.enabled[1]);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.qor.spectral_increase_hr_search_range", -1), v.enabled[2]);
  // Only capacity, image count, a, b, c and quota_type vary by row. Every other enrol parameter is
  // expected at the same fixed value for all nineteen variants.
  const qmx_enrol_params* p = qmx_algorithm_get_enrol_params(a);
  EXPECT_EQ(p->capacity, v.capacity);
  EXPECT_EQ(p->image_count, v.image_count);
  EXPECT_EQ(p->enrol_min_area, v.a);
  EXPECT_EQ(p->unused_value, v.b);
  EXPECT_EQ(p->enrol_min_quality, v.c);
  EXPECT_EQ(p->quota, 0);
  EXPECT_EQ(p->quota_type, v.family == 'v' ? 'M' : 'O');
  EXPECT_EQ(p->size_limit, 0);
  EXPECT_EQ(p->serialisation_option, 0);
  EXPECT_EQ(p->update_mode, 0);
  EXPECT_EQ(p->session_setting, 0);
  EXPECT_EQ(p->update_flag, 1);
  EXPECT_EQ(p->cancel_hook, nullptr);
  // ASSERT rather than EXPECT so the loop never asks for stages the algorithm lacks; on failure it
  // leaves this helper only, not the calling test.
  ASSERT_EQ(qmx_algorithm_stage_count(a), v.stage_count);
  for (int i = 0; i < v.stage_count; ++i) {
    // Trace numbers stages from 1 while the getter below is indexed from 0.
    SCOPED_TRACE(testing::Message() << "stage " << i + 1);
    const StageExp& e = v.stages[i];
    const qmx_stage* s = qmx_algorithm_get_stage(a, i);
    EXPECT_EQ(qmx_stage_get_extractor(s), extractor_of(r, e.extractor, v));
    EXPECT_EQ(qmx_stage_get_type(s), e.type);
    EXPECT_EQ(qmx_stage_get_second_type(s), e.second);
    EXPECT_EQ(qmx_stage_get_preprocessors(s),
              e.pre == NO_PRE ? nullptr
                              : (e.pre == SPECTRAL_PRE ? r.spectral_preprocessors : r.keypoint_preprocessors));
    EXPECT_EQ(qmx_stage_get_match_verifier(s), verifier_of(r, e.match));
    EXPECT_EQ(qmx_stage_get_decision_verifier(s), verifier_of(r, e.decision));
    EXPECT_EQ(qmx_stage_get_level_offset(s), e.offset);
    EXPECT_EQ(qmx_stage_get_reject_level(s), e.reject);
    EXPECT_EQ(qmx_stage_get_keep(s), e.keep);
    // Sentinels chosen to differ from what an off stage must report (level 0, minimum 255), so a
    // getter that leaves them unwritten fails.
    int32_t level = -1;
    uint8_t minimum = 0;
    // The getter's result must be true exactly when early reject is expected. For a tarro stage 2,
    // that is true with level 0 and minimum 14; for any vyn stage it is false with 0 and 255.
    EXPECT_EQ(qmx_stage_get_early_reject(s, &level, &minimum), e.min_templates != 255);
    EXPECT_EQ(level, e.early_level);
    EXPECT_EQ(minimum, e.min_templates);
    EXPECT_EQ(qmx_stage_get_flags(s), e.flags);
  }
}

}  // namespace variants_expect
