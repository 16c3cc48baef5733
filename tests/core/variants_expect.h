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

enum Extractor { FULL, HALF, SPECTRAL, KEYPOINTS };
enum Pre { NO_PRE, SPECTRAL_PRE, KEYPOINT_PRE };
enum Verifier { QUICK, QOR, VYN_STAGE, VYN, TARRO_STAGE, TARRO };

struct StageExp {
  Extractor extractor;
  char type, second;
  Pre pre;
  Verifier match, decision;
  int offset, reject, keep;
  int early_level, min_templates;  // 0 and 255: early reject off
  int flags;
};

struct Variant {
  const char* name;
  char family;      // 'v' vyn, 't' tarro
  int row;          // recipe row (vyn, tarro)
  bool fixed_size;  // the hand-built vyn slots
  int half;         // vyn: half-resolution minutiae extractor
  int size_id;
  char template_type;
  int capacity, image_count, a, b, c;
  int enabled[3], supported[3];
  const char* models;
  bool dpi_pinned;
  int stage_count;
  StageExp stages[4];
};

// Vyn stages for a row keep k and the first extractor x.
#define VYN_STAGES(x, k)                                                        \
  3, {                                                                          \
    {x, 'C', 'C', NO_PRE, QUICK, QUICK, 0, 0, 255, 0, 255, 2},                  \
        {x, 'C', 'C', NO_PRE, QOR, QOR, 2, 2, k, 0, 255, 0},                    \
        {SPECTRAL, 'M', 'N', SPECTRAL_PRE, VYN_STAGE, VYN, 0, 0, (k) / 3, 0, 255, 0}, \
  }
#define TARRO_STAGES(k)                                                            \
  4, {                                                                             \
    {FULL, 'C', 'C', NO_PRE, QUICK, QUICK, 0, 0, 255, 0, 255, 2},                  \
        {FULL, 'C', 'C', NO_PRE, QOR, QOR, 6, 0, k, 0, 14, 0},                     \
        {SPECTRAL, 'M', 'C', SPECTRAL_PRE, VYN_STAGE, VYN, 6, 0, (k) / 2, 3, 5, 0}, \
        {KEYPOINTS, 'O', 'C', KEYPOINT_PRE, TARRO_STAGE, TARRO, 0, 0, (k) / 2, 4, 4, 1}, \
  }

inline const Variant kVariants[] = {
    {"vynsq_xs", 'v', 2, false, 0, 6, 'N', 96, 32, 17, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_6", true, VYN_STAGES(FULL, 40)},
    {"vynsq_xs_speed", 'v', 8, false, 1, 6, 'N', 96, 32, 17, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_6", true,
     VYN_STAGES(HALF, 40)},
    {"vynsq_xxs", 'v', 3, false, 0, 7, 'N', 96, 32, 13, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_7", true,
     VYN_STAGES(FULL, 40)},
    {"vynsq_xxs_speed", 'v', 9, false, 1, 7, 'N', 96, 32, 13, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_7", true,
     VYN_STAGES(HALF, 40)},
    {"vyn_rectangular_s", 'v', 5, false, 0, 9, 'N', 72, 32, 25, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_9", true,
     VYN_STAGES(FULL, 32)},
    {"vynsq_xs_vesmor", 'v', 5, false, 0, 9, 'N', 72, 32, 25, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_vesmor", true,
     VYN_STAGES(FULL, 32)},
    {"vyn_rectangular_s_speed", 'v', 11, false, 1, 9, 'N', 72, 32, 25, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_9", true,
     VYN_STAGES(HALF, 32)},
    {"vyn_size5", 'v', 1, false, 0, 5, 'N', 72, 32, 25, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_5", true,
     VYN_STAGES(FULL, 32)},
    {"vyn_size5_speed", 'v', 7, false, 1, 5, 'N', 72, 32, 25, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_5", true,
     VYN_STAGES(HALF, 32)},
    {"vyn_size4", 'v', -1, true, 0, 4, 'N', 64, 24, 33, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_4", false,
     VYN_STAGES(FULL, 24)},
    {"vyn_size4_speed", 'v', -1, true, 1, 4, 'N', 64, 24, 33, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_4", false,
     VYN_STAGES(HALF, 24)},
    {"vyn_size8", 'v', -1, true, 0, 8, 'N', 64, 24, 33, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_8", false,
     VYN_STAGES(FULL, 24)},
    {"vyn_size8_speed", 'v', -1, true, 1, 8, 'N', 64, 24, 33, 81, 20, {1, 1, 1}, {1, 0, 1}, "vyn_8", false,
     VYN_STAGES(HALF, 24)},
    {"tarro_square_xs", 't', 3, false, 0, 6, 'O', 96, 32, 17, 81, 20, {1, 1, 1}, {1, 0, 1}, "tarro_6", true,
     TARRO_STAGES(40)},
    {"tarro_square_xs_vesmor", 't', 3, false, 0, 6, 'O', 96, 32, 17, 81, 20, {1, 1, 1}, {1, 0, 1}, "tarro_vesmor",
     true, TARRO_STAGES(40)},
    {"tarro_square_xxs", 't', 4, false, 0, 7, 'O', 96, 32, 13, 81, 20, {1, 1, 1}, {1, 0, 1}, "tarro_7", true,
     TARRO_STAGES(40)},
    {"tarro_rectangular_s", 't', 6, false, 0, 9, 'O', 72, 32, 25, 81, 20, {1, 1, 1}, {1, 0, 1}, "tarro_9", false,
     TARRO_STAGES(32)},
    {"tarro_size3", 't', 0, false, 0, 3, 'O', 32, 16, 46, 121, 20, {1, 1, 0}, {1, 0, 0}, "tarro_small", false,
     TARRO_STAGES(16)},
    {"tarro_size4", 't', 1, false, 0, 4, 'O', 64, 24, 33, 81, 20, {1, 1, 1}, {1, 0, 1}, "tarro_small", false,
     TARRO_STAGES(24)},
};

#undef VYN_STAGES
#undef TARRO_STAGES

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

inline const qmx_verifier_descriptor* verifier_of(const Records& r, Verifier v) {
  const qmx_verifier_descriptor* all[] = {r.quick, r.qor, r.vyn_stage, r.vyn, r.tarro_stage, r.tarro};
  return all[v];
}

inline void expect_variant(const Variant& v, const Records& r, qmx_algorithm* a) {
  EXPECT_EQ(qmx_algorithm_get_template_type(a), v.template_type);
  EXPECT_EQ(qmx_algorithm_get_sensor_type(a), 1);
  EXPECT_EQ(qmx_algorithm_get_sensor_size(a), v.size_id);
  qmx_context* c = qmx_algorithm_get_context(a);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.sensor_size", -1), v.size_id);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(qmx_algorithm_get_feature(a, i), v.enabled[i]) << "feature " << i;
    EXPECT_EQ(qmx_algorithm_has_feature(a, i), v.supported[i]) << "feature " << i;
  }
  EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.360", -1), v.enabled[0]);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.qor.spectral_fullsearch", -1), v.enabled[1]);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.qor.spectral_increase_hr_search_range", -1), v.enabled[2]);
  const qmx_enrol_params* p = qmx_algorithm_get_enrol_params(a);
  EXPECT_EQ(p->capacity, v.capacity);
  EXPECT_EQ(p->image_count, v.image_count);
  EXPECT_EQ(p->row_value_a, v.a);
  EXPECT_EQ(p->row_value_b, v.b);
  EXPECT_EQ(p->row_value_c, v.c);
  EXPECT_EQ(p->quota, 0);
  EXPECT_EQ(p->quota_type, v.family == 'v' ? 'M' : 'O');
  EXPECT_EQ(p->size_limit, 0);
  EXPECT_EQ(p->serialisation_option, 0);
  EXPECT_EQ(p->update_mode, 0);
  EXPECT_EQ(p->session_setting, 0);
  EXPECT_EQ(p->update_flag, 1);
  EXPECT_EQ(p->cancel_hook, nullptr);
  ASSERT_EQ(qmx_algorithm_stage_count(a), v.stage_count);
  for (int i = 0; i < v.stage_count; ++i) {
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
    int32_t level = -1;
    uint8_t minimum = 0;
    EXPECT_EQ(qmx_stage_get_early_reject(s, &level, &minimum), e.min_templates != 255);
    EXPECT_EQ(level, e.early_level);
    EXPECT_EQ(minimum, e.min_templates);
    EXPECT_EQ(qmx_stage_get_flags(s), e.flags);
  }
}

}  // namespace variants_expect
