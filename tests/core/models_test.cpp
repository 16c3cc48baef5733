// The shipped verifier models: their lists, what they share, the rules of
// their trained tables, and that untrained ones cannot decide.
#include <gtest/gtest.h>

#include <utility>

#include "model_lists.h"
#include "qmx_feature_model.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "verifier_templates.h"

namespace {

using model_lists::kLists;
using model_lists::List;

TEST(Models, ModelListsAndTheirSharing) {
  for (const List& l : kLists) {
    SCOPED_TRACE(l.name);
    const qmx_verifier_descriptor* verifiers[] = {&qmx_verifier_qor, &qmx_verifier_vyn, &qmx_verifier_tarro};
    const uint8_t types[] = {30, 57, 61};
    int n = 0;
    for (; l.models[n]; ++n) {
      const qmx_verifier_model* m = l.models[n];
      ASSERT_LT(n, 3);
      EXPECT_EQ(m->verifier, verifiers[n]);
      EXPECT_EQ(m->score_type, types[n]);
      EXPECT_EQ(m->variant, 0);
      EXPECT_EQ(m->coefficients, nullptr);
      const bool vesmor_qor = l.models == qmx_models_vyn_vesmor && n == 0;
      EXPECT_EQ(m->model_flag, vesmor_qor ? 0 : 1);
      EXPECT_EQ(qmx_verifier_find_model(l.models, verifiers[n], 0), m);
    }
    EXPECT_EQ(n, l.count);
  }
  // Sizes 4, 6 and 7 of the vyn family use the tarro lists' first two models;
  // the vesmor vyn list the tarro vesmor tables.
  const std::pair<const qmx_verifier_model* const*, const qmx_verifier_model* const*> shared[] = {
      {qmx_models_vyn_4, qmx_models_tarro_small}, {qmx_models_vyn_6, qmx_models_tarro_6},
      {qmx_models_vyn_7, qmx_models_tarro_7}};
  for (const auto& [vyn, tarro] : shared) {
    EXPECT_EQ(vyn[0], tarro[0]);
    EXPECT_EQ(vyn[1], tarro[1]);
  }
  EXPECT_EQ(qmx_models_vyn_vesmor[1], qmx_models_tarro_vesmor[1]);
  EXPECT_NE(qmx_models_vyn_vesmor[0], qmx_models_tarro_vesmor[0]);
  EXPECT_EQ(qmx_models_vyn_vesmor[0]->feature_model, qmx_models_tarro_vesmor[0]->feature_model);
  EXPECT_EQ(qmx_models_vyn_vesmor[0]->thresholds, qmx_models_tarro_vesmor[0]->thresholds);
  // The other lists hold models of their own.
  EXPECT_NE(qmx_models_vyn_5[0], qmx_models_vyn_9[0]);
  EXPECT_NE(qmx_models_vyn_8[1], qmx_models_tarro_9[1]);
}

// The lists the shipped configurations select (0x0415: vyn_6, 0x0423:
// tarro_9, 0x0422: tarro_7) carry trained tables in every model.
bool shipped(const qmx_verifier_model* const* list) {
  return list == qmx_models_vyn_6 || list == qmx_models_tarro_9 || list == qmx_models_tarro_7;
}

TEST(Models, TrainedTablesKeepTheRulesAndUntrainedModelsAnswerNoTable) {
  uint16_t features[61] = {};
  features[0] = 500;
  features[9] = 500;
  for (const List& l : kLists) {
    for (int n = 0; l.models[n]; ++n) {
      const qmx_verifier_model* m = l.models[n];
      SCOPED_TRACE(testing::Message() << l.name << " model " << n);
      EXPECT_EQ(m->feature_model == nullptr, m->thresholds == nullptr);
      if (shipped(l.models)) {
        EXPECT_NE(m->thresholds, nullptr);
      }
      int32_t decision = -1;
      uint16_t score = 1;
      const int decided = m->verifier->decide(nullptr, nullptr, nullptr, features, m->score_type, m, &score);
      if (m->thresholds == nullptr) {
        EXPECT_EQ(qmx_verifier_decision(nullptr, 60000, 5, 10, m->thresholds, &decision, nullptr), 1);
        EXPECT_EQ(decision, 0);
        EXPECT_EQ(decided, m->score_type == 30 ? 1 : 18);
        EXPECT_EQ(score, 0);
        continue;
      }
      EXPECT_EQ(decided, 0);
      const qmx_threshold_table& t = *m->thresholds;
      for (int r = 0; r < QMX_THRESHOLD_ROWS; ++r) {
        EXPECT_EQ(t[r][0], 0) << "row " << r;
        for (int level = 1; level < QMX_THRESHOLD_LEVELS; ++level) {
          EXPECT_LE(t[r][level - 1], t[r][level]) << "row " << r << " level " << level;
          // A candidate of more templates never needs less.
          if (r > 0) {
            EXPECT_LE(t[r - 1][level], t[r][level]) << "row " << r << " level " << level;
          }
        }
      }
      EXPECT_NE(t[QMX_THRESHOLD_ROWS - 1][QMX_THRESHOLD_LEVELS - 1], 0);
      // The configurations' levels (22 and 27) can decide with any template count.
      for (int r = 0; r < QMX_THRESHOLD_ROWS; ++r) EXPECT_NE(t[r][27], 0xFFFF) << "row " << r;
      for (int i = 0; i < m->score_type; ++i) {
        const qmx_feature_model& row = m->feature_model[i];
        EXPECT_LE(row.min, row.max) << "feature " << i;
        if (row.scale == 0) {
          EXPECT_TRUE(row.w1 == 0 && row.w2 == 0) << "feature " << i;
        }
      }
      // A decision at level 27 of a score above the 64-template cell is a match.
      const uint16_t top = t[QMX_THRESHOLD_ROWS - 1][QMX_THRESHOLD_LEVELS - 1];
      if (top < 0xFFFF) {
        ASSERT_EQ(qmx_verifier_decision(nullptr, static_cast<uint16_t>(top + 1), 64, 27, m->thresholds, &decision,
                                        nullptr),
                  0);
        EXPECT_EQ(decision, 1);
      }
    }
  }
}

TEST(Models, RunningAShippedModelScoresThePair) {
  using namespace verifier_templates;
  Touch up;
  Touch moved = up;
  moved.spectral = fp::test::turned_touch(up.spectral, 8, 4, -4);
  const Bytes a = fusion_of(finger_minutiae(5), fp::test::spectral_finger(1), up);
  const Bytes b = fusion_of(finger_minutiae(5), fp::test::spectral_finger(1), moved);
  qmx_template* ta = qmx_template_create('C', a.data(), static_cast<uint32_t>(a.size()));
  qmx_template* tb = qmx_template_create('C', b.data(), static_cast<uint32_t>(b.size()));
  uint16_t score = 1;
  qmx_transform* t = nullptr;
  // The comparison runs and the trained model scores it.
  EXPECT_EQ(qmx_verifier_run(nullptr, &qmx_verifier_qor, qmx_models_vyn_6[0], ta, tb, &score, &t), 0);
  EXPECT_NE(t, nullptr);
  qmx_transform_release(t);
  qmx_template_release(ta);
  qmx_template_release(tb);
}

}  // namespace
