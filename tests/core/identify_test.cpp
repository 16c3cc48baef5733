// Identification's entry points, the raw verification and link scoring, on
// scripted stages whose scores the tests choose, and on the fixture stage.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture_stage.h"
#include "identify_script.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_link_scores.h"
#include "qmx_match_result.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verify.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using namespace identify_script;

using Scripted = ScriptedAlgorithm;

// Builds a present, non-failing part: part_bytes writes a fail byte of 0, the feature count, each
// feature, then dx, dy and angle, which the scripted verifier turns into its transform. For a
// variant-0 model, part({3000, 3000}) scores 3000 + 2 = 3002.
Part part(std::vector<uint16_t> features, int dx = 0, int dy = 0, int angle = 0) {
  Part p;
  p.features = std::move(features);
  p.dx = dx;
  p.dy = dy;
  p.angle = angle;
  return p;
}

// A part with present false is left out of the container altogether, so the scripted verifier of
// that stage finds no part and returns 3 for the template.
Part missing() {
  Part p;
  p.present = false;
  return p;
}

// The parts are indexed by stage, and make_candidate reads one for each stage it is given, so the
// vector needs at least that many entries. dx, dy and angle become the template's alignment
// attribute, not its match transform.
Tpl tpl(int32_t key, std::vector<Part> parts, int dx = 0, int dy = 0, int angle = 0) {
  Tpl t;
  t.key = key;
  t.parts = std::move(parts);
  t.dx = dx;
  t.dy = dy;
  t.angle = angle;
  return t;
}

// Owns the serialized candidates and a probe.
struct Candidates {
  // One serialized multitemplate per Cand, owned here and released in the destructor along with
  // the probe.
  std::vector<qmx_template*> list;
  qmx_template* probe = nullptr;
  // The probe holds only a 'C' part of the size-only record and no stage part, so every scripted
  // score comes from the stored templates' parts. The tests read its size and quality back as
  // width 150, height 120 and quality 70.
  Candidates(const std::vector<Cand>& cands, size_t stages) {
    for (const Cand& c : cands) list.push_back(make_candidate(c, stages));
    probe = container({{'C', size_only_qor(150, 120, 70)}});
  }
  ~Candidates() {
    for (qmx_template* t : list) qmx_template_release(t);
    qmx_template_release(probe);
  }
  qmx_template* const* data() const { return list.data(); }
  // The identification calls take the candidate count as uint8_t, hence the narrowing.
  uint8_t count() const { return static_cast<uint8_t>(list.size()); }
};

// readable stays true, so make_candidate serializes a real multitemplate instead of the junk
// bytes.
Cand cand(std::vector<Tpl> templates) {
  Cand c;
  c.templates = std::move(templates);
  return c;
}

// ---- Identification entry points ----

TEST(IdentifyEntry, BadArgumentsAreRefusedBeforeAnythingRuns) {
  // Each row departs from an otherwise valid call in exactly one argument, so a code of 2 shows
  // that this argument alone was refused.
  Scripted s(1);
  Candidates c({cand({tpl(1, {part({3000, 3000})})})}, 1);
  // The image is used only by the "both probes" row, where a template probe and an image probe are
  // given together.
  qmx_image* image = qmx_image_create(10, 10, 500, 500, nullptr, 0);
  qmx_match_result* result = qmx_match_result_create(1);
  struct Row {
    const char* what;
    qmx_algorithm* algorithm;
    qmx_template* const* candidates;
    uint8_t count;
    qmx_template* probe;
    qmx_image* image;
    int32_t level;
    qmx_match_result* result;
  };
  const Row rows[] = {
      {"no algorithm", nullptr, c.data(), 1, c.probe, nullptr, 5, result},
      {"no candidates", s.get(), nullptr, 1, c.probe, nullptr, 5, result},
      {"count 0", s.get(), c.data(), 0, c.probe, nullptr, 5, result},
      {"no result", s.get(), c.data(), 1, c.probe, nullptr, 5, nullptr},
      {"both probes", s.get(), c.data(), 1, c.probe, image, 5, result},
      {"neither probe", s.get(), c.data(), 1, nullptr, nullptr, 5, result},
      {"negative level", s.get(), c.data(), 1, c.probe, nullptr, -1, result},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(qmx_algorithm_identify(row.algorithm, row.candidates, row.count, row.probe, row.image, row.level,
                                     row.result),
              2)
        << row.what;
  }
  // None of the refused calls wrote into the result.
  EXPECT_EQ(result->tpl, nullptr);
  EXPECT_EQ(result->transform, nullptr);
  qmx_match_result_release(result);
  qmx_image_release(image);
}

TEST(IdentifyEntry, VerificationOutputsAreClearedAndWrittenOnlyThroughGivenPointers) {
  Scripted s(1);
  // Candidate 1 holds the template that matches (key 7, index 1).
  Candidates c({cand({tpl(1, {part({100, 100})})}),
                cand({tpl(3, {part({200, 200})}), tpl(7, {part({3000, 3000}, 12, -5, 3)}, 4, 2, 1)})},
               1);
  // The outputs start at -1, so a refused call that clears them to 0 is visible.
  int32_t decision = -1, candidate_index = -1, template_index = -1;
  // A non-null marker, so the test can see that the refused call writes nullptr over it.
  qmx_transform* transform = reinterpret_cast<qmx_transform*>(1);
  // A count of 0 is refused with 2, yet every given output is still cleared.
  EXPECT_EQ(qmx_algorithm_verify_template(s.get(), c.data(), 0, c.probe, 5, &decision, &transform, &candidate_index,
                                          &template_index),
            2);
  EXPECT_EQ(decision, 0);
  EXPECT_EQ(transform, nullptr);
  EXPECT_EQ(candidate_index, 0);
  EXPECT_EQ(template_index, 0);
  // Every output pointer is null here, including the decision.
  EXPECT_EQ(qmx_algorithm_verify_template(s.get(), c.data(), c.count(), c.probe, 5, nullptr, nullptr, nullptr,
                                          nullptr),
            2)
      << "the decision is the one required output";

  // Only the decision asked for.
  EXPECT_EQ(qmx_algorithm_verify_template(s.get(), c.data(), c.count(), c.probe, 5, &decision, nullptr, nullptr,
                                          nullptr),
            0);
  // Candidate 1's key-7 template scores 3002, which passes level 5.
  EXPECT_EQ(decision, 1);
  EXPECT_EQ(qmx_algorithm_verify_template(s.get(), c.data(), c.count(), c.probe, 5, &decision, &transform,
                                          &candidate_index, &template_index),
            0);
  // Template index 1 is the second template of candidate 1, the one with key 7.
  EXPECT_EQ(candidate_index, 1);
  EXPECT_EQ(template_index, 1);
  ASSERT_NE(transform, nullptr);
  EXPECT_EQ(transform->refcount, 1) << "the caller holds the only reference";
  // Group frame onto probe: the match after the template's own place.
  qmx_transform* own = qmx_transform_create_500dpi(4, 2, 1);
  qmx_transform* match = qmx_transform_create_500dpi(12, -5, 3);
  qmx_transform* expected = qmx_transform_compose(match, own);
  EXPECT_EQ(transform->dx, expected->dx);
  EXPECT_EQ(transform->dy, expected->dy);
  EXPECT_EQ(transform->angle, expected->angle);
  // The returned transform is released with the three built here, which fits its refcount of 1.
  for (qmx_transform* t : {own, match, expected, transform}) qmx_transform_release(t);

  // A non-null marker that the call must replace with a newly created result.
  qmx_match_result* result = reinterpret_cast<qmx_match_result*>(1);
  EXPECT_EQ(qmx_algorithm_verify_template_result(s.get(), c.data(), c.count(), c.probe, 5, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->key, 7);
  EXPECT_EQ(result->level, 5u);
  EXPECT_EQ(result->probe_width, 150);
  EXPECT_EQ(result->probe_height, 120);
  EXPECT_EQ(result->quality, 70);
  EXPECT_NE(result->tpl, c.probe) << "identification works on a copy of the probe";
  EXPECT_TRUE(qmx_template_equal(result->tpl, c.probe));
  qmx_match_result_release(result);

  // Starts at 1, so the call is seen to overwrite it.
  uint16_t score = 1;
  // A null score pointer is refused with 2.
  EXPECT_EQ(qmx_algorithm_compare_template(s.get(), c.data(), c.count(), c.probe, nullptr), 2);
  EXPECT_EQ(qmx_algorithm_compare_template(s.get(), c.data(), c.count(), c.probe, &score), 0);
  // Two features: the best item scores 3002; one template of two, so the
  // combined score of the candidate is (10 * 3002 + 1 * 202) / 11 = 2747.
  EXPECT_EQ(score, qmx_level_score(2747, 2, s.get()->models[0]->thresholds));
}

TEST(IdentifyEntry, ImageProbesAreExtractedAndNonSerializedCandidatesWrapped) {
  // Starts from an empty fixture registry, so touches left by other tests do not carry over.
  fp::test::fixture_registry_clear();
  qmx_context* context = qmx_context_create();
  qmx_algorithm* algorithm = fp::test::fixture_algorithm(context, {'C'});
  ASSERT_NE(algorithm, nullptr);
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  // With distortion off, the two touches differ only by the 600 um shift set below.
  pose.distortion = 0;
  const fp::test::FixtureTouch stored = fp::test::fixture_touch(77, pose, 160, 140);
  pose.x_um = 600;
  const fp::test::FixtureTouch probe_touch = fp::test::fixture_touch(77, pose, 160, 140);
  qmx_image* stored_image = fp::test::fixture_image(stored);
  qmx_template* extracted = nullptr;
  // The stored candidate is a plain extracted template, not a multitemplate.
  ASSERT_EQ(qmx_algorithm_extract_template(algorithm, stored_image, nullptr, &extracted), 0);

  // A plain template as candidate becomes a one-template multitemplate.
  qmx_image* probe = fp::test::fixture_image(probe_touch);
  int32_t decision = 0, candidate_index = -1, template_index = -1;
  qmx_transform* transform = nullptr;
  qmx_template* probe_template = nullptr;
  // The last pointer receives the template extracted from the probe image.
  ASSERT_EQ(qmx_algorithm_verify_image(algorithm, &extracted, 1, probe, 1, &decision, &transform, &candidate_index,
                                       &template_index, &probe_template),
            0);
  EXPECT_EQ(decision, 1);
  ASSERT_NE(probe_template, nullptr);
  EXPECT_TRUE(qmx_template_has_part(probe_template, 'C'));
  ASSERT_NE(transform, nullptr);
  // The probe lies 12 pixels (600 um at 50 um a pixel) to the right.
  EXPECT_NEAR(qmx_transform_get_dx(transform), 12, 2);
  EXPECT_NEAR(qmx_transform_get_dy(transform), 0, 2);
  // The angle is read as a signed byte, so a slight turn the other way shows as a small negative
  // value instead of near 255.
  EXPECT_NEAR(static_cast<int8_t>(qmx_transform_get_angle(transform)), 0, 1);

  qmx_match_result* result = nullptr;
  ASSERT_EQ(qmx_algorithm_verify_image_result(algorithm, &extracted, 1, probe, 1, &result), 0);
  // The result keeps the very image that was passed in as the probe.
  EXPECT_EQ(result->image, probe);
  EXPECT_GT(result->overlap, 75);
  qmx_match_result_release(result);

  qmx_transform_release(transform);
  qmx_template_release(probe_template);
  qmx_template_release(extracted);
  qmx_image_release(probe);
  qmx_image_release(stored_image);
  qmx_algorithm_release(algorithm);
  qmx_context_release(context);
}

TEST(IdentifyEntry, EveryAllocationFailureIsReportedAndLeavesNothingBehind) {
  Scripted s(2);
  Candidates c({cand({tpl(1, {part({500, 500}), part({900, 900})}), tpl(2, {part({2500, 2500}), part({3500, 3500})})}),
                cand({tpl(4, {part({800, 800}), part({400, 400})})})},
               2);
  // Enabled before the sweep and disabled after it, so the sweep runs with diagnostics on.
  qmx_identify_diagnostics_enable();
  int successes = 0;
  // The first lambda runs one full identification; the second receives each run's allocation
  // number and code.
  const int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_match_result* result = nullptr;
        const int rc = qmx_algorithm_verify_template_result(s.get(), c.data(), c.count(), c.probe, 28, &result);
        if (rc == 0) {
          EXPECT_NE(result, nullptr);
        }
        qmx_match_result_release(result);
        return rc;
      },
      [&](int n, int rc) {
        // An injected failure must come back as 9; no other code may appear.
        EXPECT_TRUE(rc == 0 || rc == 9) << "allocation " << n << ": " << rc;
        successes += rc == 0;
      });
  // More than ten failure points means the sweep reached far into the identification.
  EXPECT_GT(failures, 10);
  qmx_identify_diagnostics_disable();
}

// The stored templates are read in place from the candidates' bytes: an
// identification, matched or not, leaves every candidate with its bytes as
// they were and no reference held, and the result it gives stays readable
// once the candidates are gone (as when a match's update replaces one).
TEST(IdentifyEntry, CandidatesAreReadInPlaceAndLeftAsTheyWere) {
  Scripted s(2);
  // Held in a unique_ptr so the candidates can be destroyed before the result is read.
  auto c = std::make_unique<Candidates>(
      std::vector<Cand>{
          cand({tpl(1, {part({500, 500}), part({900, 900})}), tpl(2, {part({2500, 2500}), part({3500, 3500})})}),
          cand({tpl(4, {part({800, 800}), part({400, 400})}), tpl(5, {missing(), part({60, 60})})})},
      2);
  std::vector<std::vector<uint8_t>> before;
  for (qmx_template* t : c->list) {
    // Each candidate starts with a single reference; its bytes are copied for the comparison after
    // the call.
    ASSERT_EQ(qmx_template_get_refcount(t), 1);
    before.emplace_back(qmx_template_get_data(t), qmx_template_get_data(t) + qmx_template_get_size(t));
  }
  qmx_match_result* result = nullptr;
  // Level 1 is low enough that the call records a match.
  ASSERT_EQ(qmx_algorithm_verify_template_result(s.get(), c->data(), c->count(), c->probe, 1, &result), 0);
  ASSERT_NE(result, nullptr);
  for (size_t i = 0; i < c->list.size(); ++i) {
    qmx_template* t = c->list[i];
    EXPECT_EQ(qmx_template_get_refcount(t), 1) << "candidate " << i;
    EXPECT_EQ(std::vector<uint8_t>(qmx_template_get_data(t), qmx_template_get_data(t) + qmx_template_get_size(t)),
              before[i])
        << "candidate " << i;
  }
  ASSERT_GE(result->candidate_index, 0) << "a match was recorded";
  // Whichever template wins, its key is one of those stored.
  EXPECT_TRUE(result->key == 1 || result->key == 2 || result->key == 4 || result->key == 5) << result->key;
  c.reset();
  // What the result holds is its own (read under the sanitizers).
  ASSERT_NE(result->tpl, nullptr);
  qmx_template* kept = qmx_template_copy(result->tpl);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(qmx_template_equal(kept, result->tpl));
  qmx_template_release(kept);
  ASSERT_NE(result->transform, nullptr);
  qmx_transform* placed = qmx_transform_copy(result->transform);
  ASSERT_NE(placed, nullptr);
  qmx_transform_release(placed);
  qmx_match_result_release(result);
}

TEST(IdentifyDiagnostics, EnabledOnDemandAndOffWhenItCannotBeAllocated) {
  // Disabling first gives a known starting state with no record.
  qmx_identify_diagnostics_disable();
  EXPECT_EQ(qmx_identify_diagnostics_get(), nullptr);
  // Fails the next allocation, so enabling reports 9 and leaves no record behind.
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_identify_diagnostics_enable(), 9);
  // 0 stops the injection, as the enable that follows succeeds.
  tee_heap_fail_nth(0);
  EXPECT_EQ(qmx_identify_diagnostics_get(), nullptr);
  EXPECT_EQ(qmx_identify_diagnostics_enable(), 0);
  const qmx_identify_diagnostics* d = qmx_identify_diagnostics_get();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(qmx_identify_diagnostics_enable(), 0);
  EXPECT_EQ(qmx_identify_diagnostics_get(), d) << "enabling again keeps the record";
  qmx_identify_diagnostics_disable();
  EXPECT_EQ(qmx_identify_diagnostics_get(), nullptr);
}

// ---- Raw verification ----

struct RawOutcome {
  // Everything is copied out of the result, so the result can be released before the checks; the
  // -1 defaults show fields that were never set.
  int rc = -1;
  int16_t raw_score = 0;
  int32_t candidate = -1;
  int32_t template_index = -1;
  int32_t key = 0;
  int32_t feature_count = 0;
  std::vector<uint16_t> features;
  bool transform = false;
};

RawOutcome raw(const Scripted& s, const Candidates& c) {
  RawOutcome out;
  // The result is sized for the candidate count, and its fields are copied even when the call
  // fails.
  qmx_match_result* result = qmx_match_result_create(c.count());
  out.rc = qmx_algorithm_verify_raw(s.get(), c.data(), c.count(), c.probe, result);
  out.raw_score = result->raw_score;
  out.candidate = result->candidate_index;
  out.template_index = result->template_index;
  out.key = result->key;
  out.feature_count = result->feature_count;
  out.features.assign(result->features, result->features + result->feature_count);
  out.transform = result->transform != nullptr;
  if (out.rc == 0) {
    // On success the result holds a separate copy that equals the probe.
    EXPECT_TRUE(result->tpl && result->tpl != c.probe && qmx_template_equal(result->tpl, c.probe));
  }
  qmx_match_result_release(result);
  return out;
}

TEST(RawVerification, TheFirstComparableTemplateCountsEvenAtScoreZero) {
  Scripted s(1);
  // Template 0 cannot be compared (no part of the stage); template 1 scores 0
  // with features {0, 0}: it is the best, not an unset index.
  Candidates zero({cand({tpl(5, {missing()}), tpl(6, {part({0, 0})})})}, 1);
  // A model that sees two features scores 0 + 2.
  const RawOutcome out = raw(s, zero);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.template_index, 1);
  EXPECT_EQ(out.key, 6);
  // Only key 6 is compared, with a score of 0 + 2 = 2, and the missing template adds 0: 20 / 11 =
  // 1.
  EXPECT_EQ(out.raw_score, (10 * 2 + 0) / 11) << "two templates stored, one compared";
  EXPECT_TRUE(out.transform);
  EXPECT_EQ(out.features, (std::vector<uint16_t>{0, 0}));

  // A score of exactly 0 (a model of no features: an empty part scores 0)
  // still names its template; a best score starting at 0 would leave the
  // index unset and the verification without a result.
  Scripted featureless(1, 0);
  // Keys 6 and 8 tie at 0, which tests that the first comparable template is kept.
  Candidates at_zero({cand({tpl(5, {missing()}), tpl(6, {part({})}), tpl(8, {part({})})})}, 1);
  const RawOutcome z = raw(featureless, at_zero);
  EXPECT_EQ(z.rc, 0);
  EXPECT_EQ(z.raw_score, 0);
  EXPECT_EQ(z.template_index, 1) << "the first comparable template; a tie does not replace it";
  EXPECT_EQ(z.key, 6);
  EXPECT_TRUE(z.transform);

  Candidates none({cand({tpl(5, {missing()})})}, 1);
  EXPECT_EQ(raw(s, none).rc, 3) << "no template compared";
  // An empty multitemplate returns 1 from the direct verification, unlike the 3 seen above for a
  // candidate with nothing comparable.
  qmx_multitemplate* empty = qmx_multitemplate_create(4);
  uint16_t scores[QMX_VERIFY_SCORE_WORDS] = {};
  EXPECT_EQ(qmx_verify_multitemplate(empty, &kMatch[0], s.context(), none.probe, 0, scores, nullptr, nullptr, nullptr,
                                     s.get()->models[0]),
            1);
  qmx_multitemplate_release(empty);
}

TEST(RawVerification, LaterCandidateWinsATieAndScoresCompareUnsigned) {
  Scripted s(1);
  // Both candidates score 1000 + 2 = 1002.
  Candidates tie({cand({tpl(1, {part({700, 1000})})}), cand({tpl(9, {part({700, 1000})})})}, 1);
  const RawOutcome t = raw(s, tie);
  EXPECT_EQ(t.rc, 0);
  EXPECT_EQ(t.candidate, 1);
  EXPECT_EQ(t.key, 9);
  EXPECT_EQ(t.raw_score, 1002);

  // 40000 does not fit the signed raw score field; it still beats 100.
  Candidates high({cand({tpl(1, {part({1, 39998})})}), cand({tpl(2, {part({1, 98})})})}, 1);
  const RawOutcome h = raw(s, high);
  // The first candidate wins, so the comparison treats scores as unsigned.
  EXPECT_EQ(h.candidate, 0);
  EXPECT_EQ(static_cast<uint16_t>(h.raw_score), 40000);
}

TEST(RawVerification, ForcedStageAndModelVariant) {
  Scripted s(2);
  Candidates c({cand({tpl(1, {part({1000, 1000}), part({2000, 2000})})})}, 2);
  // Stage 1 is the last of the two: 2000 + 2.
  EXPECT_EQ(raw(s, c).raw_score, 2002) << "the last stage decides by default";
  qmx_context_set_int(s.context(), "qmx.verifier.force_raw_link", 0);
  // Forcing link 0 uses stage 0's part: 1000 + 2.
  EXPECT_EQ(raw(s, c).raw_score, 1002);
  qmx_context_set_int(s.context(), "qmx.verifier.force_raw_link", 2);
  // The chain has two stages, so 2 is out of range.
  EXPECT_EQ(raw(s, c).rc, 17) << "a stage past the chain";
  qmx_context_set_int(s.context(), "qmx.verifier.force_raw_link", -1);
  EXPECT_EQ(raw(s, c).rc, 17);
  qmx_context_set_int(s.context(), "qmx.verifier.force_raw_link", 1);
  // Each stage has models of variants 0 and 1, so forcing variant 1 finds one.
  qmx_context_set_int(s.context(), "qmx.verifier.force_model_variant", 1);
  EXPECT_EQ(raw(s, c).rc, 0);
  qmx_context_set_int(s.context(), "qmx.verifier.force_model_variant", 0x10002);  // 2 as 16 bits: no such model
  EXPECT_EQ(raw(s, c).rc, 17);

  uint16_t score = 0;
  qmx_transform* transform = nullptr;
  qmx_context_set_int(s.context(), "qmx.verifier.force_model_variant", 0x10000);  // 0 as 16 bits
  EXPECT_EQ(qmx_algorithm_verify_raw_score(s.get(), c.data(), c.count(), c.probe, &score, &transform), 0);
  // Variant 0 on the default stage 1: 2000 + 2.
  EXPECT_EQ(score, 2002);
  EXPECT_NE(transform, nullptr);
  qmx_transform_release(transform);
  // A count of 0 is refused with 2, and the score from the previous call is cleared to 0.
  EXPECT_EQ(qmx_algorithm_verify_raw_score(s.get(), c.data(), 0, c.probe, &score, nullptr), 2);
  EXPECT_EQ(score, 0);
}

TEST(RawVerification, SerializedVerificationWithoutADecisionPointer) {
  Scripted s(1);
  // Key 1 scores 102 and key 2 scores 5002.
  Candidates c({cand({tpl(1, {part({100, 100})}), tpl(2, {part({5000, 5000})})})}, 1);
  uint16_t scores[QMX_VERIFY_SCORE_WORDS] = {};
  qmx_transform* transform = nullptr;
  int32_t index = -1;
  // A null decision pointer is allowed here.
  ASSERT_EQ(qmx_verify_serialized(c.list[0], &kMatch[0], s.context(), c.probe, 0, scores, nullptr, &transform, &index,
                                  s.get()->models[0]),
            0);
  // The better template, key 2, is the second of the two.
  EXPECT_EQ(index, 1);
  // Combined over two templates: (10 * 5002 + 1 * 102) / 11.
  EXPECT_EQ(scores[0], (10 * 5002 + 102) / 11);
  EXPECT_EQ(scores[1], 1);
  EXPECT_EQ(scores[2], 2);
  EXPECT_EQ(scores[3], 5000);
  int32_t decision = 7;
  // The transform and index pointers may be null too.
  ASSERT_EQ(qmx_verify_serialized(c.list[0], &kMatch[0], s.context(), c.probe, 27, scores, &decision, nullptr, nullptr,
                                  s.get()->models[0]),
            0);
  EXPECT_EQ(decision, 1) << "4556 is above level 27's threshold for two templates";
  // Four bytes are too short to read as a multitemplate; the call gives 3 and clears the decision
  // and the first score word.
  qmx_template* junk = qmx_template_create('P', "QXMT", 4);
  decision = 7;
  EXPECT_EQ(qmx_verify_serialized(junk, &kMatch[0], s.context(), c.probe, 0, scores, &decision, nullptr, nullptr,
                                  s.get()->models[0]),
            3);
  EXPECT_EQ(decision, 0);
  EXPECT_EQ(scores[0], 0);
  qmx_template_release(junk);
  qmx_transform_release(transform);
}

// ---- Link scoring ----

TEST(LinkScores, TheProbeItselfIsNotComparedAndAskingForMoreGivesWhatThereIs) {
  Scripted s(2);
  std::vector<qmx_template*> templates;
  // Each template scores its feature value, and stage 0 also scripts the transform (3, 4, 5).
  for (uint16_t score : {400, 2500, 900}) {
    templates.push_back(container({{stage_type(0), part_bytes(part({score, score}, 3, 4, 5))},
                                   {stage_type(1), part_bytes(part({score, score}))}}));
  }
  // The probe is template 1 itself: it would score highest if compared.
  qmx_link_result results[8];
  uint8_t n = 8;
  // templates[1] doubles as the probe, and 8 results are asked for.
  ASSERT_EQ(qmx_link_scores(templates.data(), 3, qmx_algorithm_get_stages(s.get()), s.context(), templates[1], 3, &n,
                            results, s.get()->models),
            0);
  // n is cut down to the three templates that exist.
  ASSERT_EQ(n, 3);
  // Stage 1 sees four features (two carried): score = feature + 4.
  EXPECT_EQ(results[0].index, 2);
  // 900 + 4 = 904.
  EXPECT_EQ(results[0].score, 904);
  EXPECT_EQ(results[0].decision, 1) << "904 is above level 3's threshold for one template (450)";
  EXPECT_EQ(results[1].index, 0);
  EXPECT_EQ(results[1].score, 404);
  EXPECT_EQ(results[1].decision, 0);
  EXPECT_EQ(results[2].index, 1);
  // The probe's own entry comes last, with score 0, decision 0 and no transform.
  EXPECT_EQ(results[2].score, 0);
  EXPECT_EQ(results[2].decision, 0);
  EXPECT_EQ(results[2].transform, nullptr);
  ASSERT_NE(results[0].transform, nullptr);
  EXPECT_EQ(qmx_transform_get_dx(results[0].transform), 0) << "stage 1's transform replaced stage 0's";
  qmx_link_results_release(results, n);

  // Link scoring stops before a flagged stage: stage 0's scores (two features).
  qmx_stage_set_flags(s.stage(1), QMX_STAGE_FLAG_LINK_STOP);
  n = 1;
  ASSERT_EQ(qmx_link_scores(templates.data(), 3, qmx_algorithm_get_stages(s.get()), s.context(), templates[1], 3, &n,
                            results, s.get()->models),
            0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(results[0].index, 2);
  // Stage 0 sees two features: 900 + 2.
  EXPECT_EQ(results[0].score, 902);
  // The dx of 3 comes from stage 0's scripted transform (3, 4, 5).
  EXPECT_EQ(qmx_transform_get_dx(results[0].transform), 3);
  qmx_link_results_release(results, n);

  // Without a model there is no table: scores as before, no link decides.
  const qmx_verifier_model* const no_models[] = {nullptr};
  n = 3;
  ASSERT_EQ(qmx_link_scores(templates.data(), 3, qmx_algorithm_get_stages(s.get()), s.context(), templates[1], 3, &n,
                            results, no_models),
            0);
  EXPECT_EQ(results[0].score, 902);
  for (int i = 0; i < n; ++i) EXPECT_EQ(results[i].decision, 0);
  qmx_link_results_release(results, n);
  for (qmx_template* t : templates) qmx_template_release(t);
}

TEST(LinkScores, TheModelVariantFollowsTheFullTurnSearchWhichIsOnUnlessSetOff) {
  Scripted s(1);
  // Variant 0 (full-turn search) judges on the scripted table; variant 1
  // accepts nothing.
  static qmx_threshold_table strict{};
  for (auto& row : strict)
    for (int l = 1; l < QMX_THRESHOLD_LEVELS; ++l) row[l] = 0xFFFE;
  // full copies the algorithm's variant-0 model.
  const qmx_verifier_model full = *s.models()[0];
  qmx_verifier_model narrow = full;
  narrow.variant = 1;
  narrow.thresholds = &strict;
  // The narrow model is listed first, so its position alone does not decide which model is used.
  const qmx_verifier_model* const models[] = {&narrow, &full, nullptr};
  qmx_template* stored = container({{stage_type(0), part_bytes(part({2500, 2500}))}});
  // An empty container is enough as probe, since only the stored part is read.
  qmx_template* probe = container({});
  struct Case {
    int32_t search;  // -1: the property not set
    int32_t decision;
  } cases[] = {{-1, 1}, {1, 1}, {0, 0}};
  for (const Case& k : cases) {
    qmx_context* c = qmx_context_create();
    if (k.search >= 0) qmx_context_set_int(c, "qmx.algorithm.360", k.search);
    qmx_link_result result[1];
    uint8_t n = 1;
    ASSERT_EQ(qmx_link_scores(&stored, 1, s.stages(), c, probe, 3, &n, result, models), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(result[0].score, 2502);
    EXPECT_EQ(result[0].decision, k.decision) << "qmx.algorithm.360 " << k.search;
    qmx_link_results_release(result, n);
    qmx_context_release(c);
  }
  qmx_template_release(probe);
  qmx_template_release(stored);
}

TEST(LinkScores, TemplatesWithoutTheNextStagesPartAndBeyondTheKeepCountGo) {
  Scripted s(2);
  // Stage 1 keeps two templates by default.
  qmx_stage_set_keep(s.stage(1), 2);
  std::vector<qmx_template*> templates;
  // Stage 0 scores them as 100, 800, 300, 900 and 500.
  const uint16_t scores[] = {100, 800, 300, 900, 500};
  for (int i = 0; i < 5; ++i) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> parts = {
        {stage_type(0), part_bytes(part({scores[i], scores[i]}))}};
    // Template 3 (the best of stage 0) has no part for stage 1.
    if (i != 3) parts.push_back({stage_type(1), part_bytes(part({scores[i], scores[i]}))});
    templates.push_back(container(parts));
  }
  qmx_template* probe = container({});
  qmx_link_result results[8];
  uint8_t n = 1;
  ASSERT_EQ(qmx_link_scores(templates.data(), 5, qmx_algorithm_get_stages(s.get()), s.context(), probe, 3, &n,
                            results, s.get()->models),
            0);
  EXPECT_EQ(n, 1);
  // Template 3 (900) has no stage-1 part and drops out, so 800 at index 1 is the best.
  EXPECT_EQ(results[0].index, 1);
  qmx_link_results_release(results, n);
  // Asking for more than the keep count keeps as many as asked.
  n = 4;
  ASSERT_EQ(qmx_link_scores(templates.data(), 5, qmx_algorithm_get_stages(s.get()), s.context(), probe, 3, &n,
                            results, s.get()->models),
            0);
  ASSERT_EQ(n, 4);
  // Sorted by score: 800, 500, 300, 100 give indices 1, 4, 2 and 0.
  EXPECT_EQ(results[0].index, 1);
  EXPECT_EQ(results[1].index, 4);
  EXPECT_EQ(results[2].index, 2);
  EXPECT_EQ(results[3].index, 0);
  qmx_link_results_release(results, n);
  // A null stage chain is refused with 2.
  EXPECT_EQ(qmx_link_scores(templates.data(), 5, nullptr, s.context(), probe, 3, &n, results, s.get()->models), 2);
  qmx_template_release(probe);
  for (qmx_template* t : templates) qmx_template_release(t);
}

}  // namespace
