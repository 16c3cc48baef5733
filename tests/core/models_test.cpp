// The shipped verifier models: their lists, what they share, and that until
// calibration none of them can decide.
#include <gtest/gtest.h>

#include <utility>

#include "model_lists.h"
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

TEST(Models, UntilCalibrationEveryShippedModelAnswersNoTable) {
  uint16_t features[61] = {};
  features[0] = 500;
  features[9] = 500;
  for (const List& l : kLists) {
    for (int n = 0; l.models[n]; ++n) {
      const qmx_verifier_model* m = l.models[n];
      SCOPED_TRACE(testing::Message() << l.name << " model " << n);
      EXPECT_EQ(m->feature_model, nullptr);
      EXPECT_EQ(m->thresholds, nullptr);
      int32_t decision = -1;
      EXPECT_EQ(qmx_verifier_decision(nullptr, 60000, 5, 10, m->thresholds, &decision, nullptr), 1);
      EXPECT_EQ(decision, 0);
      uint16_t score = 1;
      EXPECT_EQ(m->verifier->decide(nullptr, nullptr, nullptr, features, m->score_type, m, &score),
                m->score_type == 30 ? 1 : 18);
      EXPECT_EQ(score, 0);
    }
  }
}

TEST(Models, RunningAShippedModelGives17) {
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
  // The comparison runs, the model has nothing to score it with.
  EXPECT_EQ(qmx_verifier_run(nullptr, &qmx_verifier_qor, qmx_models_vyn_6[0], ta, tb, &score, &t), 17);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(t, nullptr);
  qmx_template_release(ta);
  qmx_template_release(tb);
}

}  // namespace
