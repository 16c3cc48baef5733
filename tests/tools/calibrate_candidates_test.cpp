// The calibration's impostor candidates against the trusted application's
// identification: an enrolled finger's combined score, as the calibration
// scores it from every template the finger holds, is the score the deepest
// stage of the identification reports for the same probe and enrolment;
// where that stage decides on its score fused with the dense ridge
// correlation (88 x 112, fingers enrolled with part 'R'), the fusion of that
// combined score and the correlation at the best template, as the fit of the
// fused tables scores its candidates. And where a candidate's templates
// place the probe on the finger (fp_calibrate_places.h), and the union of
// a candidate's linked templates placed from one match
// (fp_calibrate_union.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fp_algo_internal.h"
#include "fp_calibrate_candidates.h"
#include "fp_calibrate_places.h"
#include "fp_calibrate_union.h"
#include "fp_eval.h"
#include "fp_ta_config.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_match_result.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "sim/fp_finger.h"

namespace {

using namespace fp::eval;

// Fingers of the board, `touches` touches each scattered over the tip; with
// `rough`, distorted, dry and noisy; with `hard_after`, the touches after
// that many press half the pad, distorted and noisy, so that their scores
// stay below the top of the scale where the fused score follows the
// correlation; with `dry_after`, every other touch after that many dry and
// pressed hard, as a touch identification rates poor.
Corpus board_fingers(const Chip& chip, int fingers, int touches, bool rough = false, int hard_after = 0,
                     int dry_after = 0) {
  Corpus corpus;
  corpus.width = chip.width;
  corpus.height = chip.height;
  for (int i = 0; i < fingers; ++i) {
    const uint32_t seed = 9100u + static_cast<uint32_t>(i);
    fp_finger* finger = fp_finger_create(seed);
    EXPECT_NE(finger, nullptr);
    Finger f;
    f.label = std::to_string(seed);
    for (int k = 1; k <= touches; ++k) {
      fp_sim_pose pose;
      fp_sim_pose_init(&pose);
      pose.x_um = 1500 * ((k % 3) - 1);
      pose.y_um = 1500 * (((k / 3) % 3) - 1);
      pose.rotation_mdeg = 3000 * ((k % 5) - 2);
      pose.touch_seed = seed * 100 + static_cast<uint32_t>(k);
      if (rough) {
        pose.distortion = 80;
        pose.moisture = -60;
        pose.noise = 60;
        pose.rotation_mdeg *= 4;
      }
      if (hard_after > 0 && k > hard_after) {
        pose.contact = 50;
        pose.distortion = 60;
        pose.noise = 50;
      }
      if (dry_after > 0 && k > dry_after && k % 2 == 0) {
        pose.moisture = -80;
        pose.pressure = 90;
      }
      Impression imp;
      imp.number = k;
      imp.file = f.label + "_" + std::to_string(k) + ".pgm";
      imp.pixels.resize(static_cast<size_t>(chip.width) * chip.height);
      if (finger != nullptr) {
        fp_finger_touch_grey(finger, &pose, static_cast<uint16_t>(chip.height), static_cast<uint16_t>(chip.width),
                             imp.pixels.data());
      }
      f.impressions.push_back(std::move(imp));
    }
    fp_finger_release(finger);
    corpus.fingers.push_back(std::move(f));
  }
  return corpus;
}

// The chip set up as the product sets it up: its own configuration, built
// for the process as the trusted application builds it at INIT, whatever a
// chip before it in this process had.
bool setup_own_chip(uint16_t hw, Chip* chip, std::string* error) {
  fp_ta_config_deinit();
  return setup_chip(hw, chip, error);
}

// The model the library's deepest stage decides with, as the calibration
// holds a model.
fp::calibrate::FeatureModel library_model(qmx_algorithm* algorithm) {
  fp::calibrate::FeatureModel model;
  const qmx_verifier_descriptor* verifier = qmx_algorithm_last_decision_verifier(algorithm);
  const qmx_verifier_model* const* models = qmx_algorithm_get_models(algorithm);
  for (int i = 0; models != nullptr && models[i] != nullptr; ++i) {
    if (models[i]->verifier != verifier || models[i]->feature_model == nullptr) continue;
    model.rows.assign(models[i]->feature_model, models[i]->feature_model + models[i]->score_type);
    model.flag = models[i]->model_flag;
    break;
  }
  return model;
}

// The fusion model of the deepest stage, as the calibration holds it; no
// rows when the stage decides on its own score.
fp::calibrate::FeatureModel library_fusion(qmx_algorithm* algorithm) {
  fp::calibrate::FeatureModel fusion;
  if (const qmx_verifier_model* f = qmx_algorithm_deepest_fusion(algorithm)) {
    fusion.rows.assign(f->feature_model, f->feature_model + f->score_type);
    fusion.flag = f->model_flag;
  }
  return fusion;
}

// Whether identification rates the probe poor (below the configuration's
// quality_passon), as it reports the quality it read.
bool probe_is_poor(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe) {
  fp_template_handle finger = nullptr;
  if (templateUnPack(packed.data(), static_cast<uint32_t>(packed.size()), &finger) != 0) return false;
  qmx_match_result* result = nullptr;
  bool poor = false;
  if (qmx_algorithm_verify_template_result(algorithm, finger, 1, probe, QMX_LEVEL_SCORE_ONLY, &result) == 0) {
    poor = qmx_quality_rated_poor(result->quality, qmx_quality_passon(qmx_algorithm_get_context(algorithm)));
  }
  qmx_match_result_release(result);
  templateDelete(finger);
  return poor;
}

// The correlation the fit sets a candidate's fused score on: the rule of
// the algorithm's configuration (qmx.fusion.evidence_top, one for a probe
// rated poor) over the calibration's scores and correlations of the
// `count` templates identification compared before taking it, for the
// probe's quality as the calibration records it. The rating that quality
// gives must be identification's own; *poor counts the probes rated poor.
uint16_t calibrated_evidence(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe,
                             const uint16_t* scores, const uint16_t* ridge, uint32_t count, int* poor = nullptr) {
  fp::calibrate::EvidenceRule rule = fp::calibrate::evidence_rule(qmx_algorithm_get_context(algorithm));
  rule.after = 0;  // the caller gives the templates compared first
  const uint8_t quality = fp::calibrate::probe_quality(probe);
  const bool rated_poor = qmx_quality_rated_poor(quality, rule.pass_on);
  EXPECT_EQ(rated_poor, probe_is_poor(algorithm, packed, probe)) << "quality " << int{quality};
  if (rated_poor && poor != nullptr) ++*poor;
  return fp::calibrate::candidate_evidence(scores, ridge, count, rule, quality);
}

// Six board fingers of the chip (88 x 112 unless named) enrolled from five
// touches each, their attempts with `probes` later touches each, and the
// deepest stage's model and fusion as the library holds them. A reason to
// skip when the library has no trained fusion.
struct FusedRun {
  Chip chip;
  Corpus corpus;
  Results results;
  fp::calibrate::FeatureModel model, fusion;
  int deepest = -1;
  int32_t top = 1;  // the configuration's qmx.fusion.evidence_top
};

std::string fused_run(int probes, FusedRun* f, uint16_t hw = 0x0415, bool rough = false) {
  std::string error;
  if (!setup_own_chip(hw, &f->chip, &error)) return error;
  if (!f->chip.decisions) return "the library's decision model has no threshold tables yet";
  const int enrol = 5;
  // Rough runs make some probes poor.
  f->corpus = board_fingers(f->chip, 6, enrol + probes, rough, 0, rough ? enrol : 0);
  set_enrol_samples(enrol);
  f->results = run(f->chip, f->corpus, enrol, 1);
  set_enrol_samples(0);
  fp_algo_built built{};
  fp_algo_build(static_cast<int32_t>(f->chip.width), static_cast<int32_t>(f->chip.height), &built);
  if (built.algorithm == nullptr) return "the algorithm cannot be built";
  f->model = library_model(built.algorithm);
  f->fusion = library_fusion(built.algorithm);
  f->top = qmx_fusion_evidence_top(qmx_algorithm_get_context(built.algorithm));
  fp_algo_unbuild(&built, nullptr, nullptr);
  f->deepest = f->results.stage_count - 1;
  return f->fusion.rows.empty() ? "the chip has no trained fusion" : "";
}

// One attempt of a fused run as the tests take it: the probe as
// identification extracts it, the enrolled finger unpacked, and every
// template's score and correlation as the calibration scores the finger,
// with the finger's combined score. Released, and the probe's algorithm
// unbuilt, with the attempt.
struct ScoredAttempt {
  fp_algo_built* built = nullptr;
  const std::vector<uint8_t>* packed = nullptr;
  qmx_template* probe = nullptr;
  fp_template_handle finger = nullptr;
  std::vector<uint16_t> scores, ridge;
  uint32_t stored = 0;
  uint32_t n = 0;
  uint16_t combined = 0;
  ScoredAttempt() = default;
  ScoredAttempt(const ScoredAttempt&) = delete;
  ScoredAttempt& operator=(const ScoredAttempt&) = delete;
  ~ScoredAttempt() {
    templateDelete(finger);
    qmx_template_release(probe);
    if (built != nullptr) fp_algo_unbuild(built, nullptr, nullptr);
  }
};

// Fills `sa` for attempt `a`, `built` taking the probe's algorithm; fails the
// test where the probe, the scoring or the finger cannot be had.
void score_attempt(const FusedRun& f, const Attempt& a, fp_algo_built* built, ScoredAttempt* sa) {
  const Impression& imp =
      f.corpus.fingers[static_cast<size_t>(a.probe_finger)].impressions[static_cast<size_t>(a.probe_number - 1)];
  sa->built = built;
  sa->packed = &f.results.enrolments[static_cast<size_t>(a.finger)].packed;
  ASSERT_EQ(extract_probe(f.chip, f.corpus, imp, built, &sa->probe), Status::Ok);
  ASSERT_TRUE(fp::calibrate::score_candidate(built->algorithm, f.model, *sa->packed, sa->probe, &sa->scores,
                                             &sa->stored, &sa->ridge));
  ASSERT_EQ(templateUnPack(sa->packed->data(), static_cast<uint32_t>(sa->packed->size()), &sa->finger), 0);
  sa->n = static_cast<uint32_t>(sa->scores.size());
  sa->combined = fp::calibrate::candidate_score(sa->scores.data(), sa->n, sa->stored);
}

// Every chip with its own configuration, as its trusted application runs
// it, one after another in one process (56 x 64 and 64 x 150 first: their
// deepest stage is the keypoint match, whose decision hands on the spectral
// stage's pose while identification carries the keypoints' own to the
// correlation). The probes' scores stay below the top of the scale, so that
// the fused score shows the correlation it was given.
TEST(CalibrateCandidates, CombinedScoreIsTheDeepestStagesOfIdentification) {
  const uint16_t chips[] = {0x0422, 0x0423, 0x0415};
  int fused = 0;
  for (uint16_t hw : chips) {
    SCOPED_TRACE("chip " + std::to_string(hw));
    Chip chip;
    std::string error;
    ASSERT_TRUE(setup_own_chip(hw, &chip, &error)) << error;
    if (!chip.decisions) GTEST_SKIP() << "the library's decision model has no threshold tables yet";
    const int enrol = 5;
    const Corpus corpus = board_fingers(chip, 5, enrol + 2, false, enrol);
    set_enrol_samples(enrol);
    const Results results = run(chip, corpus, enrol, 1);
    set_enrol_samples(0);
    fp_algo_built built{};
    fp_algo_build(static_cast<int32_t>(chip.width), static_cast<int32_t>(chip.height), &built);
    ASSERT_NE(built.algorithm, nullptr);
    const fp::calibrate::FeatureModel model = library_model(built.algorithm);
    ASSERT_FALSE(model.rows.empty());
    fp_algo_unbuild(&built, nullptr, nullptr);
    const int deepest = results.stage_count - 1;
    ASSERT_GE(deepest, 0);
    int compared = 0, fused_here = 0, unsaturated = 0;
    bool fuses = false;
    for (const Attempt& a : results.attempts) {
      if (a.status != Status::Ok || a.stage_score[deepest] < 0) continue;
      SCOPED_TRACE("probe " + std::to_string(a.probe_finger) + "_" + std::to_string(a.probe_number) + " vs " +
                   std::to_string(a.finger));
      qmx_template* probe = nullptr;
      const Impression& imp =
          corpus.fingers[static_cast<size_t>(a.probe_finger)].impressions[static_cast<size_t>(a.probe_number - 1)];
      ASSERT_EQ(extract_probe(chip, corpus, imp, &built, &probe), Status::Ok);
      // The chip's own algorithm, as identification built it.
      const fp::calibrate::FeatureModel fusion = library_fusion(built.algorithm);
      std::vector<uint16_t> scores, ridge;
      uint32_t stored = 0;
      ASSERT_TRUE(fp::calibrate::score_candidate(built.algorithm, model,
                                                 results.enrolments[static_cast<size_t>(a.finger)].packed, probe,
                                                 &scores, &stored, &ridge));
      EXPECT_EQ(scores.size(), stored);
      const uint16_t combined =
          fp::calibrate::candidate_score(scores.data(), static_cast<uint32_t>(scores.size()), stored);
      if (fusion.rows.empty()) {
        EXPECT_EQ(combined, a.stage_score[deepest]);
      } else {
        ASSERT_EQ(ridge.size(), scores.size());
        const uint32_t n = static_cast<uint32_t>(scores.size());
        const uint32_t best = fp::calibrate::fused_template(scores.data(), n);
        EXPECT_GT(ridge[best], 0);  // the part is there and the pose found skin
        // The configuration's rule: the best correlation of its top
        // templates (a probe rated poor: of the best one).
        const uint16_t values[2] = {
            combined, calibrated_evidence(built.algorithm, results.enrolments[static_cast<size_t>(a.finger)].packed,
                                          probe, scores.data(), ridge.data(), n)};
        EXPECT_EQ(fp::calibrate::model_score(fusion, values), a.stage_score[deepest]);
        ++fused;
        ++fused_here;
        if (a.stage_score[deepest] < 0xFFFF) ++unsaturated;  // below the scale's top
      }
      fuses = fuses || !fusion.rows.empty();
      qmx_template_release(probe);
      fp_algo_unbuild(&built, nullptr, nullptr);
      ++compared;
    }
    // Some attempts reached the deepest stage (on 64 x 56 most end before),
    // on every sensor whose deepest stage fuses some of them on the fused
    // score.
    EXPECT_GE(compared, 3);
    if (fuses) {
      EXPECT_GE(fused_here, 2);
      EXPECT_GE(unsaturated, 2);
    }
  }
  EXPECT_GE(fused, 3);
}

// A fused candidate whose evidence is taken after its first k templates
// (qmx.fusion.evidence_after): its fused score is the fusion of the combined
// score of every template and the correlation at the best of the first k
// compared (the calibration's scores of each template, an independent
// reference), and at every level the identification that accepts as soon as
// that score passes decides as the score of the whole comparison does. k as
// large as the finger changes nothing against the whole-finger rule.
TEST(CalibrateCandidates, EarlyFusedDecisionIsTheWholeComparisons) {
  FusedRun f;
  const std::string skip = fused_run(4, &f);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const Results& results = f.results;
  const fp::calibrate::FeatureModel& fusion = f.fusion;
  const int deepest = f.deepest;
  fp_algo_built built{};
  ASSERT_EQ(qmx_identify_diagnostics_enable(), 0);
  struct Outcome {
    uint16_t fused = 0;  // the deepest stage's fused score
    std::vector<uint8_t> order;  // templates in the order compared
    int32_t decision = 0;
    uint16_t score = 0;
    int32_t stage = 0;
    int compared = 0;
  };
  auto identify = [&](fp_template_handle finger, qmx_template* probe, int32_t after, int32_t level) {
    Outcome o;
    EXPECT_EQ(qmx_context_set_int(qmx_algorithm_get_context(built.algorithm), "qmx.fusion.evidence_after", after), 0);
    qmx_match_result* result = nullptr;
    EXPECT_EQ(qmx_algorithm_verify_template_result(built.algorithm, finger, 1, probe, level, &result), 0);
    if (result == nullptr) return o;
    const qmx_identify_diag_candidate& dc = qmx_identify_diagnostics_get()->stages[deepest].candidates[0];
    o.fused = dc.combined;
    o.order.assign(dc.indexes, dc.indexes + std::min<int>(dc.compared, QMX_DIAG_INDEXES));
    o.compared = dc.compared;
    o.decision = result->decision;
    o.score = result->score;
    o.stage = result->stage;
    qmx_match_result_release(result);
    return o;
  };
  const int32_t levels[] = {9, 14, 18, 22, 27};
  int fused = 0, moved_best = 0, early = 0;
  for (const Attempt& a : results.attempts) {
    if (a.status != Status::Ok || a.stage_score[deepest] < 0 || fused >= 24) continue;
    SCOPED_TRACE("probe " + std::to_string(a.probe_finger) + "_" + std::to_string(a.probe_number) + " vs " +
                 std::to_string(a.finger));
    ScoredAttempt sa;
    ASSERT_NO_FATAL_FAILURE(score_attempt(f, a, &built, &sa));
    const std::vector<uint8_t>& packed = *sa.packed;
    qmx_template* probe = sa.probe;
    fp_template_handle finger = sa.finger;
    const std::vector<uint16_t>& scores = sa.scores;
    const std::vector<uint16_t>& ridge = sa.ridge;
    const uint32_t n = sa.n;
    const uint16_t combined = sa.combined;
    const Outcome whole = identify(finger, probe, 0, QMX_LEVEL_SCORE_ONLY);
    // Every template of the finger is compared (the order the earlier stages
    // ranked them in) when no level is asked for.
    ASSERT_EQ(whole.compared, static_cast<int>(n));
    for (int32_t after : {1, 2, 255}) {
      SCOPED_TRACE("after " + std::to_string(after));
      const Outcome all = identify(finger, probe, after, QMX_LEVEL_SCORE_ONLY);
      ASSERT_EQ(all.order, whole.order);
      uint32_t best = all.order[0];
      for (size_t k = 1; k < all.order.size() && k < static_cast<size_t>(after); ++k) {
        const uint32_t t = all.order[k];
        if (scores[t] > scores[best] || (scores[t] == scores[best] && t < best)) best = t;
      }
      // The configuration's top templates among those first compared, in
      // store order (ties go to the earlier stored).
      std::vector<uint16_t> first_scores, first_ridge;
      for (uint32_t t = 0; t < n; ++t) {
        if (std::find(all.order.begin(), all.order.begin() + std::min<size_t>(all.order.size(), after), t) !=
            all.order.begin() + std::min<size_t>(all.order.size(), after)) {
          first_scores.push_back(scores[t]);
          first_ridge.push_back(ridge[t]);
        }
      }
      const uint16_t values[2] = {combined, calibrated_evidence(built.algorithm, packed, probe, first_scores.data(),
                                                                first_ridge.data(),
                                                                static_cast<uint32_t>(first_scores.size()))};
      EXPECT_EQ(all.fused, fp::calibrate::model_score(fusion, values));
      if (after >= static_cast<int32_t>(n)) {
        EXPECT_EQ(all.fused, whole.fused);
        EXPECT_EQ(all.score, whole.score);
      } else if (best != fp::calibrate::fused_template(scores.data(), n)) {
        ++moved_best;
      }
      for (int32_t level : levels) {
        SCOPED_TRACE("level " + std::to_string(level));
        const Outcome o = identify(finger, probe, after, level);
        // An earlier stage's own acceptance is not the fused decision's.
        if (o.decision == 1 && o.stage != deepest) continue;
        const uint16_t threshold = qmx_level_thresholds[level];
        EXPECT_EQ(o.decision, all.score > threshold ? 1 : 0) << "whole comparison's score " << all.score;
        if (o.decision == 1) {
          EXPECT_GT(o.score, threshold);
          EXPECT_LE(o.score, all.score);
          if (o.compared < static_cast<int>(n)) ++early;
        }
        if (after >= static_cast<int32_t>(n)) {
          const Outcome w = identify(finger, probe, 0, level);
          EXPECT_EQ(o.decision, w.decision);
          EXPECT_EQ(o.score, w.score);
          EXPECT_EQ(o.compared, w.compared);
        }
      }
    }
    ++fused;
  }
  qmx_identify_diagnostics_disable();
  EXPECT_GE(fused, 6);
  // The fixture shows what the rule is for: fingers whose best template
  // comes after the first k, and acceptances before the last template.
  EXPECT_GT(moved_best, 0);
  EXPECT_GT(early, 0);
}

// A fused candidate's evidence under qmx.fusion.evidence_top = t: the best
// correlation of its t templates of highest stage score (the calibration's
// scores and correlations of every template, an independent reference); 1
// is the best template's alone, and the fused score never falls as t grows.
// A probe rated poor keeps one correlation whatever t says.
TEST(CalibrateCandidates, FusedEvidenceIsTheBestOfTheTopTemplates) {
  FusedRun f;
  const std::string skip = fused_run(3, &f);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const Results& results = f.results;
  const fp::calibrate::FeatureModel& fusion = f.fusion;
  const int deepest = f.deepest;
  // 88 x 112 ships the rule with six templates.
  EXPECT_EQ(f.top, 6);
  fp_algo_built built{};
  ASSERT_EQ(qmx_identify_diagnostics_enable(), 0);
  int fused = 0, raised = 0;
  for (const Attempt& a : results.attempts) {
    if (a.status != Status::Ok || a.stage_score[deepest] < 0 || fused >= 12) continue;
    SCOPED_TRACE("probe " + std::to_string(a.probe_finger) + "_" + std::to_string(a.probe_number) + " vs " +
                 std::to_string(a.finger));
    ScoredAttempt sa;
    ASSERT_NO_FATAL_FAILURE(score_attempt(f, a, &built, &sa));
    qmx_context* context = qmx_algorithm_get_context(built.algorithm);
    // The configuration's pass-on quality, restored after each attempt.
    const int32_t configured = qmx_quality_passon(context);
    auto fused_score = [&](int32_t top, int32_t pass_on) {
      EXPECT_EQ(qmx_context_set_int(context, "qmx.fusion.evidence_top", top), 0);
      EXPECT_EQ(qmx_context_set_int(context, "qmx.algorithm.quality_passon", pass_on), 0);
      qmx_match_result* result = nullptr;
      EXPECT_EQ(
          qmx_algorithm_verify_template_result(built.algorithm, sa.finger, 1, sa.probe, QMX_LEVEL_SCORE_ONLY, &result),
          0);
      qmx_match_result_release(result);
      return qmx_identify_diagnostics_get()->stages[deepest].candidates[0].combined;
    };
    auto expected = [&](uint32_t top) {
      const uint16_t values[2] = {sa.combined,
                                  fp::calibrate::fused_evidence(sa.scores.data(), sa.ridge.data(), sa.n, top)};
      return fp::calibrate::model_score(fusion, values);
    };
    const bool poor = probe_is_poor(built.algorithm, *sa.packed, sa.probe);
    uint16_t previous = 0;
    for (int32_t top : {1, 2, 3, 6, 255}) {
      SCOPED_TRACE("top " + std::to_string(top));
      const uint16_t score = fused_score(top, configured);
      EXPECT_EQ(score, expected(static_cast<uint32_t>(qmx_fusion_evidence_taken(top, poor))));
      EXPECT_GE(score, previous);
      if (top > 1 && score > previous) ++raised;
      previous = score;
    }
    // Every probe rated poor: one correlation, the best template's, which
    // the fit takes too, rating the probe by the quality it recorded.
    const uint16_t all_poor = fused_score(3, 101);
    EXPECT_EQ(all_poor, expected(1));
    int rated_poor = 0;
    const uint16_t fit[2] = {sa.combined, calibrated_evidence(built.algorithm, *sa.packed, sa.probe, sa.scores.data(),
                                                              sa.ridge.data(), sa.n, &rated_poor)};
    EXPECT_EQ(all_poor, fp::calibrate::model_score(fusion, fit));
    EXPECT_EQ(rated_poor, 1);
    EXPECT_EQ(qmx_context_set_int(context, "qmx.algorithm.quality_passon", configured), 0);
    ++fused;
  }
  qmx_identify_diagnostics_disable();
  EXPECT_GE(fused, 6);
  // The fixture shows what the rule is for: a template after the best one
  // whose pose finds more of the probe.
  EXPECT_GT(raised, 0);
}

// A chip whose deepest stage is the keypoint stage takes its fused evidence
// about the pose the spectral stage handed on to it: the pose about which the
// calibration correlates (the keypoint stage's decision verifier hands that
// alignment on), on whose correlations its fused tables are set. Its fused
// score is the fusion of the combined score of every template and the best
// correlation of the templates of highest score the chip's rule takes among
// those compared before the evidence is fixed: 64 x 150 the best of its first
// four, 56 x 64 the three best of the whole finger (one for a probe rated
// poor). The run sets the chip up with its own configuration, whatever chip
// the process had before (tools_calibrate_candidates_<chip> runs it also in a
// process where no other chip came first).
struct OwnChip {
  uint16_t hw;
  const char* variant;  // the algorithm its configuration names
};

class CalibrateCandidatesOwnChip : public testing::TestWithParam<OwnChip> {};

TEST_P(CalibrateCandidatesOwnChip, FusedEvidenceIsTheCalibrationsCorrelation) {
  const OwnChip& own = GetParam();
  FusedRun f;
  const std::string skip = fused_run(3, &f, own.hw, true);
  ASSERT_TRUE(skip.empty()) << skip;
  fp_algo_built built{};
  fp_algo_build(static_cast<int32_t>(f.chip.width), static_cast<int32_t>(f.chip.height), &built);
  ASSERT_NE(built.algorithm, nullptr);
  ASSERT_NE(built.option, nullptr);
  const int32_t after = qmx_fusion_evidence_after(qmx_algorithm_get_context(built.algorithm));
  const std::string configured = built.option->algo_name;
  fp_algo_unbuild(&built, nullptr, nullptr);
  ASSERT_EQ(configured, own.variant);
  ASSERT_EQ(qmx_identify_diagnostics_enable(), 0);
  // Impostor attempts too: where the pose of the keypoint stage and that of
  // the spectral stage differ, their correlations do.
  int fused = 0, differs = 0, poor = 0;
  for (const Attempt& a : f.results.attempts) {
    if (a.status != Status::Ok || fused >= 24) continue;
    SCOPED_TRACE("probe " + std::to_string(a.probe_finger) + "_" + std::to_string(a.probe_number) + " vs " +
                 std::to_string(a.finger));
    fp_algo_built probe_built{};
    ScoredAttempt sa;
    ASSERT_NO_FATAL_FAILURE(score_attempt(f, a, &probe_built, &sa));
    qmx_match_result* result = nullptr;
    ASSERT_EQ(
        qmx_algorithm_verify_template_result(probe_built.algorithm, sa.finger, 1, sa.probe, QMX_LEVEL_SCORE_ONLY, &result),
        0);
    qmx_match_result_release(result);
    const qmx_identify_diag_candidate& dc = qmx_identify_diagnostics_get()->stages[f.deepest].candidates[0];
    const uint32_t n = sa.n;
    // Only candidates compared whole at the deepest stage.
    if (dc.compared != n) continue;
    // The templates compared before the evidence is fixed, in the order the
    // earlier stages ranked them, put back in store order, so that the best
    // of equal scores is the first stored, as identification ranks them.
    const uint32_t k = after > 0 && static_cast<uint32_t>(after) < n ? static_cast<uint32_t>(after) : n;
    std::vector<uint32_t> first_k(dc.indexes, dc.indexes + k);
    std::sort(first_k.begin(), first_k.end());
    std::vector<uint16_t> scores, ridge;
    for (uint32_t t : first_k) {
      scores.push_back(sa.scores[t]);
      ridge.push_back(sa.ridge[t]);
    }
    const uint16_t fused_score = dc.combined;
    const uint16_t values[2] = {sa.combined, calibrated_evidence(probe_built.algorithm, *sa.packed, sa.probe,
                                                                 scores.data(), ridge.data(), k, &poor)};
    EXPECT_EQ(fused_score, fp::calibrate::model_score(f.fusion, values));
    // The same about the keypoint stage's pose.
    ASSERT_EQ(qmx_context_set_int(qmx_algorithm_get_context(probe_built.algorithm), "qmx.fusion.evidence_pose",
                                  QMX_FUSION_POSE_DEEPEST),
              0);
    result = nullptr;
    ASSERT_EQ(
        qmx_algorithm_verify_template_result(probe_built.algorithm, sa.finger, 1, sa.probe, QMX_LEVEL_SCORE_ONLY, &result),
        0);
    qmx_match_result_release(result);
    if (qmx_identify_diagnostics_get()->stages[f.deepest].candidates[0].combined != fused_score) ++differs;
    ++fused;
  }
  qmx_identify_diagnostics_disable();
  EXPECT_GE(fused, 6);
  // The fixture shows the rule: on rough touches the keypoint stage's pose
  // correlates otherwise, and some probes are rated poor and others not.
  EXPECT_GT(differs, 0);
  EXPECT_GT(poor, 0);
  EXPECT_LT(poor, fused);
}

INSTANTIATE_TEST_SUITE_P(Chips, CalibrateCandidatesOwnChip,
                         testing::Values(OwnChip{0x0423, "tarro_rectangular_s"}, OwnChip{0x0422, "tarro_square_xxs"}),
                         [](const testing::TestParamInfo<OwnChip>& chip) {
                           char name[8];
                           snprintf(name, sizeof name, "c%04x", chip.param.hw);
                           return std::string(name);
                         });

// Touches at known places on a finger (turn in degrees, the touch's origin
// in finger pixels), the group's frame touch 0's: each stored alignment (the
// group's frame onto the touch) and each match (the touch onto the probe)
// is made from the places, and each gives the probe's place in the group's
// frame that the finger's geometry says, computed there in double precision:
// the probe's centre carried onto the finger and into touch 0's frame, the
// turn the probe's against touch 0's. A frame whose working pixels are not
// the sensor's shows the scale taken on the right side.
TEST(CalibratePlaces, OneMatchPlacesTheProbeWhereTheFingerHasIt) {
  constexpr double kPi = 3.14159265358979323846;
  struct At {
    double angle, tx, ty;
  };
  struct Frame {
    int32_t label;
    double work;  // working pixels per sensor pixel
    int rows, cols;
  };
  const At touches[] = {{0, -35, -45}, {6, 35, -40}, {-25, 0, 55}, {170, -40, 40}, {-120, 10, -5}};
  const At probes[] = {{2, 5, 5}, {-40, 30, -20}, {175, -10, 60}};
  const Frame frames[] = {{650, 1.25, 112, 88}, {500, 1.0, 150, 64}};
  for (const Frame& fr : frames) {
    fp::calibrate::PlaceFrame frame;
    frame.label_dpi = fr.label;
    frame.work_x = frame.work_y = fr.work;
    frame.centre_x = (fr.cols * fr.work - 1) / 2;
    frame.centre_y = (fr.rows * fr.work - 1) / 2;
    // Touch a onto touch b in working pixels: q = R(a - b) p + R(-b) (ta - tb).
    auto link = [&](const At& a, const At& b) {
      const double t = -b.angle * kPi / 180;
      const double ux = a.tx - b.tx, uy = a.ty - b.ty;
      const double dx = (std::cos(t) * ux - std::sin(t) * uy) * fr.work;
      const double dy = (std::sin(t) * ux + std::cos(t) * uy) * fr.work;
      double turn = (a.angle - b.angle) / 360.0;
      turn -= std::floor(turn);
      return qmx_transform_create_angle16(static_cast<int32_t>(std::lround(dx)), static_cast<int32_t>(std::lround(dy)),
                                          static_cast<uint16_t>(std::lround(turn * 65536) & 0xFFFF), fr.label);
    };
    for (const At& probe : probes) {
      // The probe's centre on the finger, then in touch 0's frame (sensor pixels).
      const double cx = frame.centre_x / fr.work, cy = frame.centre_y / fr.work;
      const double tp = probe.angle * kPi / 180, t0 = -touches[0].angle * kPi / 180;
      const double fx = std::cos(tp) * cx - std::sin(tp) * cy + probe.tx - touches[0].tx;
      const double fy = std::sin(tp) * cx + std::cos(tp) * cy + probe.ty - touches[0].ty;
      const double want_x = std::cos(t0) * fx - std::sin(t0) * fy, want_y = std::sin(t0) * fx + std::cos(t0) * fy;
      double want_angle = std::remainder(touches[0].angle - probe.angle, 360.0);
      if (want_angle <= -180) want_angle += 360;
      for (const At& touch : touches) {
        SCOPED_TRACE("label " + std::to_string(fr.label) + ", probe at " + std::to_string(probe.angle) +
                     " degrees, touch at " + std::to_string(touch.angle));
        qmx_transform* stored = link(touches[0], touch);
        qmx_transform* match = link(touch, probe);
        ASSERT_NE(stored, nullptr);
        ASSERT_NE(match, nullptr);
        const fp::calibrate::Place p = fp::calibrate::probe_place(stored, match, frame);
        ASSERT_TRUE(p.found);
        // Each transform's offset is whole working pixels.
        EXPECT_NEAR(p.x, want_x, 1.5);
        EXPECT_NEAR(p.y, want_y, 1.5);
        EXPECT_NEAR(std::remainder(p.angle - want_angle, 360.0), 0.0, 0.05);
        EXPECT_GT(p.angle, -180.0);
        EXPECT_LE(p.angle, 180.0);
        EXPECT_FALSE(fp::calibrate::probe_place(stored, nullptr, frame).found);
        qmx_transform_release(stored);
        qmx_transform_release(match);
      }
    }
  }
}

// A board finger's genuine probe: the finger's two best matches by the
// calibration's score, both in the best one's group, place the probe at one
// spot of the finger (within 6 pixels and 6 degrees), each through its own
// stored alignment; an impostor probe's two best mostly fall apart. The places
// come one per compared template, in the calibration's order, each linked.
TEST(CalibratePlaces, GenuineMatchesPlaceTheProbeAtOneSpot) {
  FusedRun f;
  const std::string skip = fused_run(3, &f);
  if (!skip.empty()) GTEST_SKIP() << skip;
  int genuine = 0, genuine_agree = 0, impostor = 0, impostor_agree = 0;
  for (const Attempt& a : f.results.attempts) {
    // Every attempt, whichever stage ended it: most of the board's impostors
    // end before the deepest.
    if (a.status != Status::Ok) continue;
    SCOPED_TRACE("probe " + std::to_string(a.probe_finger) + "_" + std::to_string(a.probe_number) + " vs " +
                 std::to_string(a.finger));
    fp_algo_built built{};
    ScoredAttempt sa;
    ASSERT_NO_FATAL_FAILURE(score_attempt(f, a, &built, &sa));
    const fp::calibrate::PlaceFrame frame =
        fp::calibrate::place_frame(built.algorithm, static_cast<uint16_t>(built.option->dpi),
                                   static_cast<uint16_t>(f.chip.height), static_cast<uint16_t>(f.chip.width));
    std::vector<fp::calibrate::TemplatePlace> where;
    ASSERT_TRUE(fp::calibrate::place_probe(built.algorithm, *sa.packed, sa.probe, frame, &where, nullptr));
    ASSERT_EQ(where.size(), sa.scores.size());
    std::vector<uint32_t> order(where.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return sa.scores[x] > sa.scores[y]; });
    const fp::calibrate::TemplatePlace& best = where[order[0]];
    EXPECT_TRUE(best.linked);
    const fp::calibrate::TemplatePlace* next = nullptr;
    for (size_t k = 1; k < order.size() && next == nullptr; ++k) {
      if (where[order[k]].linked && where[order[k]].group == best.group) next = &where[order[k]];
    }
    if (next == nullptr || !best.deepest.found || !next->deepest.found) continue;
    const double turn = std::remainder(best.deepest.angle - next->deepest.angle, 360.0);
    const bool agree =
        std::hypot(best.deepest.x - next->deepest.x, best.deepest.y - next->deepest.y) <= 6 && std::abs(turn) <= 6;
    (a.genuine ? genuine : impostor)++;
    (a.genuine ? genuine_agree : impostor_agree) += agree ? 1 : 0;
  }
  EXPECT_GE(genuine, 6);
  EXPECT_GE(impostor, 20);
  EXPECT_GE(genuine_agree, genuine - 1);
  // Chance puts some impostors' two places together (9 of 90 here); a place
  // that ignored the match would put them all there.
  EXPECT_LE(impostor_agree * 4, impostor);
}

// Board fingers' fused attempts: the best template is the one whose
// correlation the fused decision took (its own search gives that
// correlation again), and a genuine probe's union of the best one's group,
// placed from its match through the stored alignments, covers more of the
// probe than the best alone and still correlates with it (a placement that
// composed the links the wrong way round would put the other touches
// anywhere, as an impostor's wrong match does); moved by where the best's
// search went, the union correlates better than at the match alone. Each
// attempt gives one line of the header's cells.
TEST(CalibrateUnion, LinkedTemplatesPlacedFromOneMatchCoverMoreOfAGenuineProbe) {
  FusedRun f;
  const std::string skip = fused_run(3, &f);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string header = fp::calibrate::kUnionHeader;
  const auto cells = [](const std::string& line) { return std::count(line.begin(), line.end(), ',') + 1; };
  const long expected = cells(header.substr(0, header.size() - 1)) - 4;  // after probe,finger,kind,score
  EXPECT_EQ(cells(fp::calibrate::union_cells(false, {})), expected);
  int genuine = 0, wider = 0, holds = 0;
  int64_t searched_sum = 0, unsearched_sum = 0;
  for (const Attempt& a : f.results.attempts) {
    if (a.status != Status::Ok || a.stage_score[f.deepest] < 0) continue;
    SCOPED_TRACE("probe " + std::to_string(a.probe_finger) + "_" + std::to_string(a.probe_number) + " vs " +
                 std::to_string(a.finger));
    fp_algo_built built{};
    ScoredAttempt sa;
    ASSERT_NO_FATAL_FAILURE(score_attempt(f, a, &built, &sa));
    fp::calibrate::UnionScore u;
    fp::calibrate::UnionCosts costs;
    const uint8_t quality = fp::calibrate::probe_quality(sa.probe);
    ASSERT_TRUE(fp::calibrate::union_of_links(built.algorithm, *sa.packed, sa.probe, sa.scores, sa.ridge, quality, &u,
                                              &costs));
    EXPECT_EQ(cells(fp::calibrate::union_cells(true, u)), expected);
    const fp::calibrate::EvidenceRule rule = fp::calibrate::evidence_rule(qmx_algorithm_get_context(built.algorithm));
    EXPECT_EQ(u.single, fp::calibrate::candidate_evidence(sa.scores.data(), sa.ridge.data(), sa.n, rule, quality));
    ASSERT_TRUE(u.found);
    EXPECT_EQ(u.searched.score, u.single);
    EXPECT_LE(u.capped, fp::calibrate::kUnionNearest);
    EXPECT_LE(u.covering, u.linked);
    EXPECT_EQ(costs.count, 1u);
    if (!a.genuine) continue;
    ++genuine;
    wider += u.linked >= 2 && u.all.share > u.searched.share ? 1 : 0;
    holds += u.all.score * 2 >= u.single ? 1 : 0;
    searched_sum += u.all.score;
    unsearched_sum += u.unsearched.score;
  }
  EXPECT_GE(genuine, 12);
  EXPECT_GE(wider, genuine - 1);
  EXPECT_GE(holds, genuine - 1);
  EXPECT_GT(searched_sum, unsearched_sum);
}

}  // namespace
