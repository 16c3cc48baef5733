#include "qmx_identify.h"

#include <cstdlib>
#include <cstring>

#include "formats_matchers/qmx_fusion.h"
#include "lib_result.h"
#include "qmx_context.h"
#include "qmx_feature_model.h"
#include "qmx_finger.h"
#include "qmx_identify_internal.h"
#include "qmx_image.h"
#include "qmx_match_result.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"
#include "qmx_params.h"
#include "qmx_polygon.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verify.h"

const uint16_t qmx_level_thresholds[29] = {0,     2048,  4755,  6803,  8851,  11558, 13606, 15654, 18361, 20409,
                                           22457, 25165, 27213, 29261, 31968, 34016, 36064, 38771, 40819, 42867,
                                           45575, 47623, 49671, 52378, 54426, 56474, 59181, 61229, 63277};

namespace {

constexpr int32_t kLevelStep = 2048;  // normalised score of one level offset
constexpr int32_t kNoEarlyMinimum = 255;

qmx_identify_diagnostics* g_diagnostics = nullptr;

int32_t clamp(int64_t v, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// One identification's working state.
struct Run {
  const qmx_stage_chain* stages;
  qmx_context* context;
  qmx_match_result* result;
  const qmx_verifier_model* const* models;
  const qmx_enrol_params* params;
  qmx_image* image;
  qmx_finger* finger;
  qmx_template* probe;  // the working probe: the caller's copy, grown by extraction
  int32_t level;
  int32_t threshold;    // T of the requested level
  qmx_identify_settings settings;  // the context's, read once
  // Candidates that the deepest stage fuses pass the earlier stages' rejects
  // (settings.past_reject, where the deepest stage has a fusion).
  bool past_reject;
  uint8_t count;
  qmx_identify_candidate* candidates;
  qmx_identify_candidate** order;  // candidates in ranking order
  // Per stage.
  const qmx_stage* stage;
  int32_t stage_index;
  int32_t stage_threshold;
  const qmx_verifier_model* m1;
  const qmx_verifier_model* m2;
  bool poor;
  uint16_t previous_score;
  // The last recorded match.
  const qmx_identify_item* recorded;
  // The deepest stage's fusion model (qmx_algorithm_fusion_of), or NULL;
  // whether the probe was given the extra part for it.
  qmx_algorithm* algorithm;
  const qmx_verifier_model* fusion;
  bool probe_part_tried;
};

qmx_stage_statistics* statistics_of(Run& run, const qmx_identify_candidate* c) {
  if (run.stage_index >= QMX_MATCH_STAGES || !run.result->candidates) return nullptr;
  return &run.result->candidates[c->index].stage[run.stage_index];
}

qmx_identify_diag_stage* diag_stage(const Run& run) {
  return g_diagnostics && run.stage_index < QMX_DIAG_STAGES ? &g_diagnostics->stages[run.stage_index] : nullptr;
}

qmx_identify_diag_candidate* diag_candidate(const Run& run, const qmx_identify_candidate* c) {
  qmx_identify_diag_stage* stage = diag_stage(run);
  return stage && c->index < QMX_DIAG_CANDIDATES ? &stage->candidates[c->index] : nullptr;
}

void insert_top(uint16_t* values, uint16_t v) {
  for (int i = 0; i < QMX_IDENTIFY_TOP; ++i) {
    if (values[i] < v) {
      memmove(values + i + 1, values + i, (QMX_IDENTIFY_TOP - 1 - i) * sizeof(uint16_t));
      values[i] = v;
      return;
    }
  }
}

// Quality and image size of the probe from its fusion part: the 'C' part
// of a container, or the probe's own data. Zeros when anything fails.
void read_probe_quality(Run& run) {
  int rows = 0, cols = 0;
  uint8_t quality = 0;
  const qmx_template* probe = run.probe;
  const uint8_t* data = qmx_template_get_data(probe);
  uint32_t length = qmx_template_get_size(probe);
  bool ok = probe != nullptr;
  if (ok && qmx_template_get_type(probe) == 'T') ok = qmx_multipart_get(probe, 'C', &data, &length) == 0;
  tlv_element size_part = {0, 0, nullptr};
  ok = ok && qmx_fusion_to_parts(data, length, nullptr, nullptr, nullptr, &size_part) == 0 && size_part.value &&
       qmx_fusion_idim_to_parts(size_part.value, size_part.length, &rows, &cols, &quality) == 0;
  if (!ok) rows = cols = quality = 0;
  run.result->quality = quality;
  run.result->probe_width = static_cast<uint16_t>(rows);
  run.result->probe_height = static_cast<uint16_t>(cols);
  run.poor = qmx_quality_rated_poor(quality, run.settings.pass_on);
}

int16_t to_coordinate(uint32_t v) { return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v); }

// Percent of the probe's area that the matched template covers, or -1.
int32_t overlap_percent(const qmx_transform* match, uint16_t w, uint16_t h) {
  if (!w || !h) return -1;
  // x runs along the second value of the size part, y along the first.
  const int16_t x = to_coordinate(h), y = to_coordinate(w);
  const qmx_point corners[4] = {{0, 0}, {x, 0}, {x, y}, {0, y}};
  qmx_point moved[4];
  for (int i = 0; i < 4; ++i) qmx_transform_apply_point(match, corners[i].x, corners[i].y, &moved[i].x, &moved[i].y);
  qmx_polygon* own = qmx_polygon_convex_hull(corners, 4);
  qmx_polygon* placed = qmx_polygon_convex_hull(moved, 4);
  qmx_polygon* common = own && placed ? qmx_polygon_intersect(placed, own) : nullptr;
  const int32_t overlap =
      common ? static_cast<int32_t>(qmx_polygon_area(common) * 100 / static_cast<int64_t>(w) / h) : -1;
  qmx_polygon_free(common);
  qmx_polygon_free(placed);
  qmx_polygon_free(own);
  return overlap;
}

int record_match(Run& run, const qmx_identify_candidate* c, const qmx_identify_item* item, int32_t decided,
                 uint16_t score) {
  // Stored template onto probe after group frame onto stored template: the
  // probe's place in the candidate's group.
  qmx_transform* placed = item->match ? qmx_transform_compose(item->match, item->own) : qmx_transform_copy(item->own);
  if (!placed) return LIB_ERR_NO_MEMORY;
  qmx_match_result* result = run.result;
  qmx_transform_release(result->transform);
  qmx_template_release(result->tpl);
  result->decision = decided;
  result->score = score;
  result->transform = placed;
  result->tpl = qmx_template_retain(run.probe);
  result->template_index = item->template_index;
  result->candidate_index = c->index;
  result->overlap = overlap_percent(item->match, result->probe_width, result->probe_height);
  run.recorded = item;
  if (qmx_identify_diag_stage* stage = diag_stage(run)) {
    stage->decision = static_cast<uint8_t>(decided);
    stage->ended = 1;
  }
  return 0;
}

// Level shown in the diagnostics for a normalised score.
uint16_t level_reached(uint16_t s) {
  int32_t k = static_cast<int32_t>(s) * 28 / QMX_SCORE_TOP - 1;
  if (k < 0) k = 0;
  for (; k <= 27; ++k) {
    if (s < qmx_level_thresholds[k + 1]) return static_cast<uint16_t>(k);
  }
  return 28;
}

// The templates of each candidate that the next stage keeps: its own count,
// or for a poor probe at the deepest stage at most qmx.poor.templates of them
// (every finger of such a probe gets there, and the deepest stage's
// comparisons are the dearest).
uint32_t kept_templates(const Run& run, const qmx_stage* next) {
  const uint32_t keep = next->keep;
  const int32_t poor_templates = run.settings.poor_templates;
  if (!run.poor || poor_templates <= 0 || next->next) return keep;
  return keep < static_cast<uint32_t>(poor_templates) ? keep : static_cast<uint32_t>(poor_templates);
}

// Templates of a stage whose candidate is not dropped are kept for the next
// one: its best keep-count templates that have a part of its type.
void prune_for_next(Run& run, qmx_identify_candidate* c, const qmx_stage* next) {
  qmx_identify_keep_with_part(c, next->type);
  qmx_identify_sort_items(c);
  const uint32_t keep = kept_templates(run, next);
  const int32_t f = run.settings.forced_templates;
  if (f >= 0 || (run.poor && run.count > 1)) {
    const int32_t reject = run.stage->reject_level;
    int32_t base = 0;
    if (reject > 0) base = reject > 27 || run.level > 27 ? QMX_SCORE_NEVER : qmx_level_thresholds[reject];
    const int64_t cut64 = static_cast<int64_t>(base) - kLevelStep * static_cast<int64_t>(f >= 0 ? f : 2);
    const int64_t cut = cut64 > 0 ? cut64 : 0;
    const qmx_threshold_table* table = qmx_identify_table(run.m2);
    while (c->item_count > 0 &&
           (qmx_level_score(c->items[c->item_count - 1]->score, 1, table) < cut || c->item_count > keep)) {
      c->item_count--;
    }
  } else if (c->item_count > keep) {
    c->item_count = keep;
  }
}

// Whether no reject of a stage before the deepest drops the candidate: a
// probe rated poor, or under qmx.fusion.past_reject a finger that the deepest
// stage decides on the fused score (one whose every template carries the
// extra part, where that stage has a fusion). Its keep counts and the
// ranking before the deepest stage apply as to any other.
bool past_rejects(const Run& run, const qmx_identify_candidate* c) {
  return run.poor || (run.past_reject && c->ridge != 0);
}

// The candidate has been compared with all its templates in this stage.
// Below the stage's reject level it is dropped, a finger that the deepest
// stage fuses too unless qmx.fusion.past_reject says otherwise: the fused
// tables are set on every board candidate, but their real fingers' tail map
// is learned on the decisions made with this drop, which keeps most real
// impostors from the fused decision (and keeps AUTHENTICATE from running the
// deepest stage on every finger). Without the drop the real impostors that
// reach the fused decision bind the map at its shallowest level and every
// threshold rises: more real genuine rejects on every chip
// (docs/log/2026-12-14-accuracy-record.md, "Past the earlier stages'
// rejects again"), so no configuration sets qmx.fusion.past_reject.
void end_of_candidate(Run& run, qmx_identify_candidate* c) {
  c->cursor = -1;
  const qmx_stage* next = run.stage->next;
  const uint32_t keep = next ? next->keep : 0;
  int32_t decision = 0;
  uint16_t threshold = 0;
  const int rc = qmx_verifier_decision(run.context, c->combined2, c->n, run.stage->reject_level,
                                       qmx_identify_table(run.m2), &decision, &threshold);
  if (qmx_identify_diag_candidate* dc = diag_candidate(run, c)) dc->reject_threshold = threshold;
  if ((rc == 0 && !past_rejects(run, c) && decision == 0) || keep == 0) {
    c->dropped = 1;
    return;
  }
  prune_for_next(run, c, next);
}

// A candidate decided on the fused score: the deepest stage with a fusion
// model for its model, a finger whose every template carries the extra part.
// A finger stored without the part (enrolled before it was made, or with it
// off) decides exactly as before, on the stage's own tables.
bool fused(const Run& run, const qmx_identify_candidate* c) {
  return run.fusion != nullptr && c->ridge != 0 && run.stage->next == nullptr;
}

// The best of the candidate's first `count` items in comparison order: the
// highest score, the first in store order of equals.
qmx_identify_item* best_of_first(const qmx_identify_candidate* c, uint32_t count) {
  qmx_identify_item* best = nullptr;
  for (uint32_t k = 0; k < count && k < c->item_count; ++k) {
    qmx_identify_item* it = c->items[k];
    if (!best || it->score > best->score || (it->score == best->score && it->template_index < best->template_index)) {
      best = it;
    }
  }
  return best;
}

// The extra part's evidence about the template's pose in the probe that the
// configuration names (its match at the deepest stage, or the one the stage
// before handed on) starting the evidence's search; no pose, or a probe
// without the part, gives 0. The probe is given the part on first need.
int fused_evidence(Run& run, const qmx_identify_item* best, uint16_t* evidence) {
  *evidence = 0;
  if (!run.probe_part_tried && run.image && run.algorithm) {
    run.probe_part_tried = true;
    const int rc = qmx_algorithm_add_extra_part(run.algorithm, run.image, run.finger, &run.probe);
    if (rc == LIB_ERR_NO_MEMORY) return rc;
  }
  qmx_transform* at = run.settings.fused_pose == QMX_FUSION_POSE_EARLIER ? best->earlier : best->match;
  if (!at) return 0;
  uint16_t* features = nullptr;
  uint8_t count = 0;
  qmx_transform* pose = qmx_transform_retain(at);
  const int rc = run.fusion->verifier->match(run.context, best->tpl, run.probe, &features, &count, &pose);
  qmx_transform_release(pose);
  if (rc == 0 && features && count >= 1) *evidence = features[0];
  free(features);
  return rc == LIB_ERR_NO_MEMORY ? rc : 0;
}

// A fused candidate whose evidence is taken about the pose the stage before
// the deepest handed on keeps that pose before the deepest stage's
// comparison replaces it. Retained, not copied: a verifier hands out a new
// transform and leaves the one it was given as it was.
void keep_earlier_pose(const Run& run, const qmx_identify_candidate* c, qmx_identify_item* item) {
  if (run.settings.fused_pose == QMX_FUSION_POSE_DEEPEST || !fused(run, c)) return;
  qmx_transform_release(item->earlier);
  item->earlier = item->match ? qmx_transform_retain(item->match) : nullptr;
}

// The evidence of a fused candidate: the best of the correlations of its
// qmx.fusion.evidence_top templates of highest stage score among the first
// `compared` (`best` the first of them). The stage's pose is wrong for one
// template more often than for all of the few best, so that a genuine
// finger's evidence is not lost to one bad pose. A probe rated poor keeps one
// correlation: no stage rejects it, so its finger reaches this point however
// it scores, and its cost bounds AUTHENTICATE's worst case.
int fused_evidence_top(Run& run, const qmx_identify_candidate* c, uint32_t compared, const qmx_identify_item* best,
                       uint16_t* evidence) {
  int rc = fused_evidence(run, best, evidence);
  const uint32_t top = static_cast<uint32_t>(qmx_fusion_evidence_taken(run.settings.fused_top, run.poor));
  if (rc != 0 || top <= 1) return rc;
  // The next best after `last`: the highest score below it, or equal to it
  // and later in store order; ties go in store order.
  const qmx_identify_item* last = best;
  for (uint32_t taken = 1; taken < top; ++taken) {
    const qmx_identify_item* next = nullptr;
    for (uint32_t k = 0; k < compared && k < c->item_count; ++k) {
      const qmx_identify_item* it = c->items[k];
      const bool after_last = it->score < last->score ||
                              (it->score == last->score && it->template_index > last->template_index);
      const bool before_next = !next || it->score > next->score ||
                               (it->score == next->score && it->template_index < next->template_index);
      if (after_last && before_next) next = it;
    }
    if (!next) break;
    uint16_t e = 0;
    rc = fused_evidence(run, next, &e);
    if (rc != 0) return rc;
    if (e > *evidence) *evidence = e;
    last = next;
  }
  return 0;
}

// The fused candidate's score: the combined score of the stage's model so
// far and the extra part's evidence, scored by the fusion model; its level
// score is judged by the fusion's thresholds. The evidence is taken once,
// at the best of the templates compared when it is first judged (all of
// them under the whole-finger rule; the first qmx.fusion.evidence_after
// ones under the early rule), and kept. `last`: every template is compared.
int decide_fused(Run& run, qmx_identify_candidate* c, bool last, bool* finished) {
  const uint32_t compared = static_cast<uint32_t>(c->cursor);
  qmx_identify_item* best = best_of_first(c, compared);
  if (!best) return 0;
  if (!c->fused_fixed) {
    const int rc = fused_evidence_top(run, c, compared, best, &c->fused_evidence);
    if (rc != 0) return rc;
    c->fused_fixed = 1;
  }
  const uint16_t values[2] = {c->combined, c->fused_evidence};
  const uint16_t f = qmx_feature_model_score(values, nullptr, run.fusion->feature_model, 2, run.fusion->model_flag);
  const uint16_t s = qmx_level_score(f, c->n, qmx_identify_table(run.fusion));
  const int64_t offset = kLevelStep * static_cast<int64_t>(run.stage->level_offset);
  const uint16_t x = s >= QMX_SCORE_NEVER ? QMX_SCORE_NEVER : static_cast<uint16_t>(clamp(s - offset, 0, QMX_SCORE_TOP));
  if (qmx_identify_diag_candidate* dc = diag_candidate(run, c)) {
    dc->level = level_reached(s);
    dc->combined = f;
  }
  // The stage's score of a fused candidate is the fused one: it decides.
  if (qmx_stage_statistics* st = statistics_of(run, c)) st->best_score = f;
  if (s > run.stage_threshold) {
    const int rc = record_match(run, c, best, 1, x);
    if (rc != 0) return rc;
    run.result->stage = run.stage_index;
    *finished = true;
    return 0;
  }
  if (last && run.threshold > QMX_SCORE_TOP && x > run.result->score) return record_match(run, c, best, 0, x);
  return 0;
}

// Whether a fused candidate is judged before its last template: under the
// early rule, once its evidence can be fixed (the first
// qmx.fusion.evidence_after templates compared) and after every template
// from then on. The fused score can only grow from there (the combined
// score never falls, the fusion model's weights are positive and the level
// score follows the fused score), so the first template that takes it over
// the threshold accepts with the decision the whole finger would give; the
// fused tables are set on that score of every template (fp_calibrate fit).
bool fused_judged_early(const Run& run, const qmx_identify_candidate* c) {
  return run.settings.fused_after > 0 && c->cursor >= run.settings.fused_after;
}

// After a fused candidate's comparison: the fused decision after its last
// template, and before it under the early rule.
int next_fused(Run& run, qmx_identify_candidate* c, bool* finished) {
  if (run.params && run.params->cancel_hook) {
    const int rc = run.params->cancel_hook();
    if (rc != 0) return rc;
  }
  const bool last = ++c->cursor >= static_cast<int32_t>(c->item_count);
  if (!last && !fused_judged_early(run, c)) return 0;
  const int rc = decide_fused(run, c, last, finished);
  if (rc != 0 || *finished || !last) return rc;
  end_of_candidate(run, c);
  return 0;
}

// Compares the candidate's next template. Non-zero: the identification
// ends with that code; *finished: it ends with 0.
int compare_next(Run& run, qmx_identify_candidate* c, bool* finished) {
  qmx_identify_item* item = c->items[c->cursor];
  const qmx_stage* stage = run.stage;
  qmx_stage_statistics* st = statistics_of(run, c);
  if (qmx_identify_diag_candidate* dc = diag_candidate(run, c)) {
    dc->examined = 1;
    if (dc->compared < QMX_DIAG_INDEXES) dc->indexes[dc->compared] = static_cast<uint8_t>(item->template_index);
    if (dc->compared < 255) dc->compared++;
  }
  uint16_t* features = nullptr;
  uint8_t feature_count = 0;
  keep_earlier_pose(run, c, item);
  int rc = qmx_identify_match(run.context, stage, item, run.probe, &features, &feature_count);
  if (rc != 0) return rc;
  c->compared++;
  if (st) st->compared = c->compared;
  rc = qmx_identify_append(item, features, feature_count);
  uint16_t r = 0, r2 = 0;
  if (rc == 0) rc = qmx_identify_decide(run.context, stage, item, run.probe, run.m1, &r);
  if (rc == 0) rc = qmx_identify_decide(run.context, stage, item, run.probe, run.m2, &r2);
  if (rc != 0) return rc;
  if (stage->flags & QMX_STAGE_FLAG_NO_CARRY) item->feature_count = 0;
  item->score = r;
  if (r < run.previous_score && st) st->score_drops++;
  run.previous_score = r;
  insert_top(c->best, r);
  insert_top(c->second, r2);
  if (r == c->best[0]) c->best_item = item;
  const uint16_t combined = qmx_combined_score(c->best[0], c->best[1], c->n);
  if (combined > c->combined) c->combined = combined;
  if (st && combined > st->best_score) st->best_score = combined;
  const uint16_t combined2 = qmx_combined_score(c->second[0], c->second[1], c->n);
  if (combined2 > c->combined2) c->combined2 = combined2;

  if (fused(run, c)) return next_fused(run, c, finished);
  if (run.m2 && !past_rejects(run, c)) {
    int32_t early_level = 0;
    uint8_t minimum = kNoEarlyMinimum;
    if (stage->min_templates != kNoEarlyMinimum) {
      early_level = stage->early_reject_level;
      minimum = stage->min_templates;
    }
    int32_t decision = 0;
    // Only a decision that could be made judges: a level without a threshold
    // neither accepts early nor rejects.
    if (qmx_verifier_decision(run.context, r2, c->n, early_level, qmx_identify_table(run.m2), &decision, nullptr) ==
        0) {
      if (decision == 1 && !c->early_seen) {
        c->early_seen = 1;
        if (st) st->compared_before_early = c->compared - 1;
      } else if (decision == 0 && c->compared >= minimum && !c->early_seen) {
        run.result->early_reject = 1;
        c->dropped = 1;
        return 0;
      }
    }
  }

  const uint16_t s = qmx_level_score(c->combined, c->n, qmx_identify_table(run.m1));
  const int64_t offset = kLevelStep * static_cast<int64_t>(stage->level_offset);
  const uint16_t x = s >= QMX_SCORE_NEVER ? QMX_SCORE_NEVER : static_cast<uint16_t>(clamp(s - offset, 0, QMX_SCORE_TOP));
  if (qmx_identify_diag_candidate* dc = diag_candidate(run, c)) {
    dc->level = level_reached(s);
    dc->combined = c->combined;
  }
  if (s > run.stage_threshold) {
    rc = record_match(run, c, item, 1, x);
    if (rc != 0) return rc;
    run.result->stage = run.stage_index;
    *finished = true;
    return 0;
  }
  if (run.threshold > QMX_SCORE_TOP && x > run.result->score) {
    rc = record_match(run, c, item, 0, x);
    if (rc != 0) return rc;
  }
  if (run.params && run.params->cancel_hook) {
    rc = run.params->cancel_hook();
    if (rc != 0) return rc;
  }
  if (++c->cursor >= static_cast<int32_t>(c->item_count)) end_of_candidate(run, c);
  return 0;
}

void reset_for_stage(Run& run) {
  for (uint32_t i = 0; i < run.count; ++i) {
    qmx_identify_candidate* c = &run.candidates[i];
    memset(c->best, 0, sizeof(c->best));
    memset(c->second, 0, sizeof(c->second));
    c->combined = c->combined2 = 0;
    c->best_item = nullptr;
    c->cursor = -1;
    c->compared = 0;
    c->early_seen = 0;
    if (c->item_count == 0) c->dropped = 1;
    if (c->dropped) continue;
    c->cursor = 0;
    for (uint32_t k = 0; k < c->item_count; ++k) c->items[k]->score = 0;
  }
}

bool all_dropped(const Run& run) {
  for (uint32_t i = 0; i < run.count; ++i) {
    if (!run.candidates[i].dropped) return false;
  }
  return true;
}

void rank_candidates(Run& run) {
  qmx_identify_candidate** order = run.order;
  for (uint32_t i = 1; i < run.count; ++i) {
    qmx_identify_candidate* c = order[i];
    uint32_t j = i;
    while (j > 0 && order[j - 1]->best[0] < c->best[0]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = c;
  }
}

// Keeps the first f candidates still in play in ranking order and drops the
// rest; with `ridge_only` only the candidates that carry the extra part count
// and can be dropped, the others go on as they would. With a `reach` stage
// a candidate none of whose templates in play carries that stage's part
// takes no slot: it drops out before comparing anything there, so the slot
// would go to no comparison at that stage and the finger ranked behind it,
// which could match, would be dropped for nothing. (qmx.forcedpruning.fingers
// counts every candidate in play, as it always has: no `reach`.)
void keep_first(Run& run, int32_t f, bool ridge_only, const qmx_stage* reach) {
  int32_t live = 0;
  for (uint32_t k = 0; k < run.count; ++k) {
    qmx_identify_candidate* c = run.order[k];
    if (c->dropped || (ridge_only && !c->ridge) || (reach && !qmx_identify_has_part(c, reach->type))) continue;
    if (++live > f) c->dropped = 1;
  }
}

// Whether the last stage `last` decides its candidates that carry the extra
// part on the fused score.
bool deepest_fuses(Run& run, const qmx_stage* last) {
  const qmx_verifier_model* m1 = nullptr;
  const qmx_verifier_model* m2 = nullptr;
  qmx_identify_stage_models(run.context, run.models, last, &m1, &m2);
  return qmx_algorithm_fusion_of(run.algorithm, m1) != nullptr;
}

// Whether a poor probe's candidates are ranked and cut after `stage`, two
// before the deepest, as well (qmx.poor.early): then only the first of them
// pays the stage before the deepest too.
bool poor_cut_early(const Run& run, const qmx_stage* stage) {
  return run.poor && run.settings.poor_fingers > 0 && run.settings.poor_early > 0 && stage->next &&
         stage->next->next && !stage->next->next->next;
}

// The stage's comparisons, the candidates' templates taken round-robin,
// until every candidate is through or the identification is finished.
int compare_all(Run& run, bool* finished) {
  for (bool any = true; any;) {
    any = false;
    for (uint32_t k = 0; k < run.count; ++k) {
      qmx_identify_candidate* c = run.order[k];
      if (c->dropped || c->cursor < 0) continue;
      any = true;
      const int rc = compare_next(run, c, finished);
      if (rc != 0 || *finished) return rc;
    }
  }
  return 0;
}

// Runs one stage. Non-zero: end with that code; *finished: end with 0.
int run_stage(Run& run, bool* finished) {
  const qmx_stage* stage = run.stage;
  run.stage_threshold =
      run.threshold <= QMX_SCORE_TOP
          ? clamp(static_cast<int64_t>(run.threshold) + kLevelStep * static_cast<int64_t>(stage->level_offset), 0,
                  QMX_SCORE_TOP)
          : QMX_SCORE_NEVER;
  qmx_identify_stage_models(run.context, run.models, stage, &run.m1, &run.m2);
  run.fusion = stage->next ? nullptr : qmx_algorithm_fusion_of(run.algorithm, run.m1);
  reset_for_stage(run);
  if (qmx_identify_diag_stage* ds = diag_stage(run)) ds->reached = 1;
  int rc = qmx_algorithm_run_stage(run.context, stage, run.stages, run.image, run.finger, &run.probe);
  if (rc != 0) return rc;
  read_probe_quality(run);
  run.previous_score = 0;
  // The probe's memo serves this stage's comparisons only. Without memory
  // for it every comparison works out what it needs itself, as without it.
  qmx_context_open_probe_memo(run.context);
  rc = compare_all(run, finished);
  qmx_context_close_probe_memo(run.context);
  if (rc != 0 || *finished) return rc;
  if (all_dropped(run)) {
    if (qmx_identify_diag_stage* ds = diag_stage(run)) {
      ds->ended = 1;
      ds->decision = 0;
    }
    run.result->stage = run.stage_index;
    *finished = true;
    return 0;
  }
  rank_candidates(run);
  if (stage->next && !stage->next->next) {
    if (run.settings.forced_fingers > 0) keep_first(run, run.settings.forced_fingers, false, nullptr);
    // A poor probe is dropped by no reject, so every finger would reach the
    // deepest stage and pay all its kept templates there.
    if (run.poor && run.settings.poor_fingers > 0) keep_first(run, run.settings.poor_fingers, false, stage->next);
    if (run.settings.fused_fingers > 0 && deepest_fuses(run, stage->next)) {
      keep_first(run, run.settings.fused_fingers, true, stage->next);
    }
  } else if (poor_cut_early(run, stage)) {
    // The place is for the deepest stage: a finger that can compare at the
    // stage before but has no template to carry on past it would spend it.
    keep_first(run, run.settings.poor_fingers, false, stage->next->next);
  }
  return 0;
}

void release_serialized(void* tpl) { qmx_template_release(static_cast<qmx_template*>(tpl)); }

// The candidate's templates in the main group, in store order, as items.
int load_candidate(qmx_template* serialized, qmx_identify_candidate* c, int32_t extra_type) {
  int code = 0;
  // Read through a read-only view, so that the stored templates are views
  // into the candidate's bytes (which the view keeps alive) rather than a
  // second copy of every finger for the length of the identification.
  qmx_template* view = qmx_template_create_external_ex(qmx_template_get_type(serialized),
                                                       qmx_template_get_data(serialized),
                                                       qmx_template_get_size(serialized), 0, release_serialized,
                                                       qmx_template_retain(serialized));
  if (!view) {
    qmx_template_release(serialized);
    return LIB_ERR_NO_MEMORY;
  }
  qmx_multitemplate* mt = qmx_multitemplate_read(view, &code);
  qmx_template_release(view);
  // Running out of memory is not a broken candidate.
  if (!mt) return code == LIB_ERR_NO_MEMORY ? LIB_ERR_NO_MEMORY : LIB_ERR_BAD_FORMAT;
  const uint32_t stored = qmx_template_store_get_count(mt->store);
  int rc = qmx_identify_candidate_init(c, stored) ? 0 : LIB_ERR_NO_MEMORY;
  c->n = static_cast<uint8_t>(stored);
  uint32_t items = 0;
  // Templates outside the main group have no place in its frame: they are
  // the missing ones, skipped.
  for (const qmx_store_node* node = qmx_multitemplate_aligned_after(mt, nullptr); node && rc == 0;
       node = qmx_multitemplate_aligned_after(mt, node)) {
    qmx_identify_item* item = &c->storage[items];
    item->own = qmx_multitemplate_node_transform(mt, node);
    if (!item->own) {
      rc = LIB_ERR_NO_MEMORY;
      break;
    }
    item->tpl = qmx_template_retain(node->tpl);
    item->key = node->key;
    item->template_index = static_cast<int32_t>(items++);
  }
  c->item_count = items;
  c->ridge = extra_type != 0 && items > 0;
  for (uint32_t k = 0; k < items && c->ridge; ++k) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    c->ridge = qmx_template_get_part(c->storage[k].tpl, static_cast<uint32_t>(extra_type), &data, &length) == 0 &&
               length > 0;
  }
  qmx_multitemplate_release(mt);
  return rc;
}

void free_run(Run& run) {
  if (run.candidates) {
    for (uint32_t i = 0; i < run.count; ++i) qmx_identify_candidate_clear(&run.candidates[i]);
  }
  free(run.candidates);
  free(run.order);
  qmx_finger_release(run.finger);
  qmx_template_release(run.probe);
}

}  // namespace

uint16_t qmx_level_score(uint16_t score, uint32_t n, const qmx_threshold_table* table) {
  if (!table) return 0;
  if (n < 1) n = 1;
  if (n > 64) n = 64;
  int low = 0, high = 0;
  uint32_t w = 0;
  // Rows hold the counts 1, 2, 4, ..., 64; between two rows the weight runs
  // in 1/256 along the count.
  if (n >= 2 && n < 64) {
    uint32_t base = 2;
    low = 1;
    while (n >= base * 2) {
      base *= 2;
      ++low;
    }
    high = low + 1;
    w = (n - base) * 256 / base;
  } else if (n == 64) {
    low = high = 6;
  }
  const qmx_threshold_table& t = *table;
  int32_t v_prev = 0;
  for (int k = 1; k < QMX_THRESHOLD_LEVELS; ++k) {
    const int32_t v = static_cast<int32_t>((w * t[high][k] + (256 - w) * t[low][k]) / 256);
    if (v_prev <= score && score < v) {
      const int32_t lo = qmx_level_thresholds[k - 1];
      const int32_t hi = qmx_level_thresholds[k];
      return static_cast<uint16_t>(lo + (hi - lo) * (score - v_prev) / (v - v_prev));
    }
    v_prev = v;
  }
  return QMX_SCORE_TOP;
}

uint16_t qmx_combined_score(uint16_t b0, uint16_t b1, uint32_t n) {
  if (n == 0) return 0;
  if (n == 1) return b0;
  const uint32_t h = n <= 35 ? (6 * n + 60) / 56 : 5;
  return static_cast<uint16_t>((10u * b0 + h * b1) / (10 + h));
}

int32_t qmx_fusion_evidence_after(qmx_context* context) {
  const int32_t after = qmx_param_get_if_context(context, QMX_PARAM_FUSION_EVIDENCE_AFTER);
  return after > 0 ? after : 0;
}

int32_t qmx_fusion_evidence_top(qmx_context* context) {
  const int32_t top = qmx_param_get_if_context(context, QMX_PARAM_FUSION_EVIDENCE_TOP);
  return top > 1 ? top : 1;
}

int32_t qmx_fusion_evidence_taken(int32_t top, bool poor) { return poor || top < 1 ? 1 : top; }

int32_t qmx_quality_passon(qmx_context* context) {
  return qmx_param_get_if_context(context, QMX_PARAM_ALGORITHM_QUALITY_PASSON);
}

bool qmx_quality_rated_poor(uint32_t quality, int32_t pass_on) {
  return quality != 0 && static_cast<int64_t>(quality) < pass_on;
}

int32_t qmx_fusion_evidence_pose(qmx_context* context) {
  const int32_t pose = qmx_param_get_if_context(context, QMX_PARAM_FUSION_EVIDENCE_POSE);
  return pose == QMX_FUSION_POSE_EARLIER ? pose : QMX_FUSION_POSE_DEEPEST;
}

qmx_identify_settings qmx_identify_settings_of(qmx_context* context) {
  return {.pass_on = qmx_quality_passon(context),
          .forced_templates = qmx_param_get(context, QMX_PARAM_FORCEDPRUNING_TEMPLATES),
          .forced_fingers = qmx_param_get(context, QMX_PARAM_FORCEDPRUNING_FINGERS),
          .fused_fingers = qmx_param_get(context, QMX_PARAM_FUSED_FINGERS),
          .poor_fingers = qmx_param_get(context, QMX_PARAM_POOR_FINGERS),
          .poor_templates = qmx_param_get(context, QMX_PARAM_POOR_TEMPLATES),
          .poor_early = qmx_param_get(context, QMX_PARAM_POOR_EARLY),
          .fused_after = qmx_fusion_evidence_after(context),
          .fused_top = qmx_fusion_evidence_top(context),
          .fused_pose = qmx_fusion_evidence_pose(context),
          .past_reject = qmx_param_get(context, QMX_PARAM_FUSION_PAST_REJECT) > 0};
}

int qmx_identify_diagnostics_enable(void) {
  if (g_diagnostics) return 0;
  g_diagnostics = static_cast<qmx_identify_diagnostics*>(calloc(1, sizeof(qmx_identify_diagnostics)));
  return g_diagnostics ? 0 : LIB_ERR_NO_MEMORY;
}

void qmx_identify_diagnostics_disable(void) {
  free(g_diagnostics);
  g_diagnostics = nullptr;
}

const qmx_identify_diagnostics* qmx_identify_diagnostics_get(void) { return g_diagnostics; }

int qmx_identify(qmx_template* const* multitemplates, uint8_t count, const qmx_stage_chain* stages,
                 qmx_context* context, qmx_template* probe_template, qmx_image* probe_image, int32_t level,
                 qmx_match_result* result, const qmx_verifier_model* const* models, const qmx_enrol_params* params) {
  if ((count && !multitemplates) || !stages || !result || level < 0) return LIB_ERR_BAD_ARGUMENT;
  if ((probe_template != nullptr) == (probe_image != nullptr)) return LIB_ERR_BAD_ARGUMENT;
  Run run = {};
  run.stages = stages;
  run.context = context;
  run.result = result;
  run.models = models;
  run.params = params;
  run.image = probe_image;
  run.level = level;
  run.threshold = level == 0 ? 0 : (level <= 27 ? qmx_level_thresholds[level] : QMX_SCORE_NEVER);
  run.settings = qmx_identify_settings_of(context);
  run.count = count;
  run.algorithm = static_cast<qmx_algorithm*>(qmx_context_get_algorithm(context));
  if (run.settings.past_reject && stages->first) {
    const qmx_stage* deepest = stages->first;
    while (deepest->next) deepest = deepest->next;
    run.past_reject = deepest_fuses(run, deepest);
  }
  if (probe_template) {
    run.probe = qmx_template_copy(probe_template);
    if (!run.probe) return LIB_ERR_NO_MEMORY;
  }
  if (result->image != probe_image) {
    qmx_image_release(result->image);
    result->image = qmx_image_retain(probe_image);
  }
  result->level = static_cast<uint32_t>(level);
  if (g_diagnostics) memset(g_diagnostics, 0, sizeof(*g_diagnostics));

  int rc = 0;
  run.candidates = static_cast<qmx_identify_candidate*>(calloc(count ? count : 1, sizeof(qmx_identify_candidate)));
  run.order = static_cast<qmx_identify_candidate**>(malloc((count ? count : 1) * sizeof(void*)));
  run.finger = qmx_finger_create(0, nullptr);
  if (!run.candidates || !run.order || !run.finger) rc = LIB_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    rc = load_candidate(multitemplates[i], &run.candidates[i], run.algorithm ? run.algorithm->extra_type : 0);
    run.candidates[i].index = static_cast<int32_t>(i);
    run.order[i] = &run.candidates[i];
  }
  bool finished = false;
  run.stage_index = 0;
  for (run.stage = stages->first; run.stage && rc == 0 && !finished; run.stage = run.stage->next) {
    rc = run_stage(run, &finished);
    if (rc == 0 && !finished) run.stage_index++;
  }
  if (run.recorded) result->key = run.recorded->key;
  free_run(run);
  return rc;
}

int qmx_algorithm_identify(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                           qmx_template* probe_template, qmx_image* probe_image, int32_t level,
                           qmx_match_result* result) {
  if (!algorithm) return LIB_ERR_BAD_ARGUMENT;
  qmx_identify_fn identify = algorithm->identify ? algorithm->identify : qmx_algorithm_identify_default;
  return identify(algorithm, candidates, count, probe_template, probe_image, level, result);
}

int qmx_algorithm_identify_default(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                   qmx_template* probe_template, qmx_image* probe_image, int32_t level,
                                   qmx_match_result* result) {
  if (!algorithm || !candidates || count == 0 || !result) return LIB_ERR_BAD_ARGUMENT;
  if ((probe_template != nullptr) == (probe_image != nullptr)) return LIB_ERR_BAD_ARGUMENT;
  qmx_template** prepared = qmx_algorithm_prepare_candidates(algorithm, candidates, count);
  if (!prepared) return LIB_ERR_NO_MEMORY;
  const int rc = qmx_identify(prepared, count, algorithm->stages, algorithm->context, probe_template, probe_image,
                              level, result, algorithm->models, &algorithm->enrol_params);
  qmx_algorithm_release_candidates(prepared, count);
  return rc;
}

namespace {

// A result for the candidates and one identification into it.
int verify_into(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count, qmx_template* tpl,
                qmx_image* image, int32_t level, qmx_match_result** out) {
  *out = qmx_match_result_create(count);
  if (!*out) return LIB_ERR_NO_MEMORY;
  return qmx_algorithm_identify(algorithm, candidates, count, tpl, image, level, *out);
}

bool verify_arguments(const qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                      const void* probe) {
  return algorithm && candidates && count && probe;
}

// The decision, transform and indexes (and the probe template the
// identification worked on), each through its pointer when given; the
// decision is required.
int verify_outputs(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count, qmx_template* tpl,
                   qmx_image* image, int32_t level, int32_t* decision, qmx_transform** transform,
                   int32_t* candidate_index, int32_t* template_index, qmx_template** probe_template) {
  if (decision) *decision = 0;
  if (transform) *transform = nullptr;
  if (candidate_index) *candidate_index = 0;
  if (template_index) *template_index = 0;
  if (probe_template) *probe_template = nullptr;
  const void* probe = tpl ? static_cast<const void*>(tpl) : static_cast<const void*>(image);
  if (!decision || !verify_arguments(algorithm, candidates, count, probe)) return LIB_ERR_BAD_ARGUMENT;
  qmx_match_result* result = nullptr;
  const int rc = verify_into(algorithm, candidates, count, tpl, image, level, &result);
  if (rc == 0) {
    *decision = result->decision;
    if (transform) *transform = qmx_transform_retain(result->transform);
    if (candidate_index) *candidate_index = result->candidate_index;
    if (template_index) *template_index = result->template_index;
    if (probe_template) *probe_template = qmx_template_retain(result->tpl);
  }
  qmx_match_result_release(result);
  return rc;
}

// The match result itself, retained for the caller.
int verify_result(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count, qmx_template* tpl,
                  qmx_image* image, int32_t level, qmx_match_result** result) {
  if (result) *result = nullptr;
  const void* probe = tpl ? static_cast<const void*>(tpl) : static_cast<const void*>(image);
  if (!result || !verify_arguments(algorithm, candidates, count, probe)) return LIB_ERR_BAD_ARGUMENT;
  qmx_match_result* made = nullptr;
  const int rc = verify_into(algorithm, candidates, count, tpl, image, level, &made);
  if (rc == 0) *result = qmx_match_result_retain(made);
  qmx_match_result_release(made);
  return rc;
}

}  // namespace

int qmx_algorithm_verify_template(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                  qmx_template* probe, int32_t level, int32_t* decision, qmx_transform** transform,
                                  int32_t* candidate_index, int32_t* template_index) {
  return verify_outputs(algorithm, candidates, count, probe, nullptr, level, decision, transform, candidate_index,
                        template_index, nullptr);
}

int qmx_algorithm_verify_template_result(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                         qmx_template* probe, int32_t level, qmx_match_result** result) {
  return verify_result(algorithm, candidates, count, probe, nullptr, level, result);
}

int qmx_algorithm_verify_image(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                               qmx_image* probe, int32_t level, int32_t* decision, qmx_transform** transform,
                               int32_t* candidate_index, int32_t* template_index, qmx_template** probe_template) {
  return verify_outputs(algorithm, candidates, count, nullptr, probe, level, decision, transform, candidate_index,
                        template_index, probe_template);
}

int qmx_algorithm_verify_image_result(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                      qmx_image* probe, int32_t level, qmx_match_result** result) {
  return verify_result(algorithm, candidates, count, nullptr, probe, level, result);
}

int qmx_algorithm_compare_template(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                   qmx_template* probe, uint16_t* score) {
  if (score) *score = 0;
  if (!score || !verify_arguments(algorithm, candidates, count, probe)) return LIB_ERR_BAD_ARGUMENT;
  qmx_match_result* result = nullptr;
  const int rc = verify_into(algorithm, candidates, count, probe, nullptr, QMX_LEVEL_SCORE_ONLY, &result);
  if (rc == 0) *score = result->score;
  qmx_match_result_release(result);
  return rc;
}
