// Bridge between the library's identification and its plain Python
// reference (check_identify.py).
//
//   identify_cases cases
//     Builds named and random cases with the library: stages of scripted
//     verifiers, whose features and transforms come from tables inside the
//     candidates' templates (one part per stage), models with random
//     threshold tables, serialized candidate multitemplates and a probe; runs
//     the identification with diagnostics on and prints one JSON line per
//     case with what went in and what came out. Some cases give the last
//     stage a scripted fusion (its verifier reads part 'R' of the stored
//     templates, its feature model and tables random), so that the rules
//     for fused fingers are held too; others mostly reach the deepest
//     stage with several fingers, so that the rules for poor touches and
//     the fused evidence's moment and breadth choose there.
//   identify_cases seeds <dir>
//     Writes the seed multitemplates of the fuzz target identify_fuzz.
//   identify_cases scores
//     Level normalisation of every score 0..65535 for every template count
//     0..255 on a few tables (as checksums per count), and combined scores of
//     sampled pairs for every count.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "identify_script.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_crc32.h"
#include "qmx_feature_model.h"
#include "qmx_identify.h"
#include "qmx_match_result.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "tee/heap.h"

namespace {

using namespace identify_script;

// ---- A small deterministic generator ----

struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
  uint32_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
  }
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
  bool chance(int percent) { return range(0, 99) < percent; }
};

// ---- Case description ----

struct StageSpec {
  int keep = 255;
  int offset = 0;
  int reject = 0;
  int early_level = 0;
  int early_min = 255;
  int flags = 0;
  bool has_model[3] = {false, false, false};
  Table models[3];
};

struct Case {
  std::string name;
  int level = 0;
  int p360 = 0;
  int passon = -1000;  // -1000: property not set
  int ftemplates = -1000;
  int ffingers = -1000;
  int fused_fingers = -1000;
  int poor_fingers = -1000;
  int evidence_after = -1000;
  int evidence_top = -1000;
  int evidence_pose = -1000;
  int poor_templates = -1000;
  int poor_early = -1000;
  int past_reject = -1000;
  // The last stage's fusion: on both its models of variants 0 and 1.
  bool fusion = false;
  Table fusion_table;
  std::vector<qmx_feature_model> fusion_rows;  // two rows: combined score, evidence
  int fusion_flag = 0;
  int cancel_after = 0;  // 0: no hook
  int cancel_code = 77;
  bool probe_c = true;
  int probe_rows = 160, probe_cols = 120, probe_quality = 60;
  std::vector<StageSpec> stages;
  std::vector<Cand> candidates;
};

int g_cancel_calls = 0;
int g_cancel_after = 0;
int g_cancel_code = 0;
int cancel_hook() { return ++g_cancel_calls >= g_cancel_after ? g_cancel_code : 0; }

// ---- Random cases ----

Table random_table(Rng& rng) {
  Table t(7, std::vector<uint16_t>(28, 0));
  for (int r = 0; r < 7; ++r) {
    int v = rng.range(0, 200) + r * rng.range(0, 300);
    for (int k = 1; k < 28; ++k) {
      v += rng.range(0, 420);
      if (rng.chance(4)) v -= rng.range(0, 600);  // now and then a table that falls
      t[r][k] = static_cast<uint16_t>(v < 0 ? 0 : (v > 60000 ? 60000 : v));
      if (rng.chance(3)) t[r][k] = 0xFFFF;
    }
  }
  if (t[6][27] == 0) t[6][27] = 1;
  if (rng.chance(3)) t[6][27] = 0;  // a table the decisions refuse
  return t;
}

Part random_part(Rng& rng, int stage) {
  Part p;
  if (stage > 0 && rng.chance(8)) p.present = false;
  if (stage > 0 && p.present && rng.chance(5)) p.empty = true;
  if (rng.chance(1)) p.fail = rng.chance(50) ? 17 : 13;
  const int n = rng.range(1, 4);
  for (int i = 0; i < n; ++i) p.features.push_back(static_cast<uint16_t>(rng.range(0, 7000)));
  p.dx = rng.range(-40, 40);
  p.dy = rng.range(-40, 40);
  p.angle = rng.range(0, 255);
  return p;
}

Case random_case(uint32_t index) {
  Rng rng(index + 1000);
  Case c;
  c.name = "random" + std::to_string(index);
  const int stages = rng.range(1, 4);
  static const int kLevels[] = {0, 1, 5, 9, 14, 18, 23, 27, 28, 28, 28};
  c.level = kLevels[rng.range(0, 10)];
  c.p360 = rng.range(0, 1);
  if (rng.chance(30)) c.passon = rng.range(0, 100);
  if (rng.chance(30)) c.ftemplates = rng.range(-1, 3);
  if (rng.chance(30)) c.ffingers = rng.range(0, 3);
  if (rng.chance(8)) c.cancel_after = rng.range(1, 20);
  c.probe_c = rng.chance(80);
  c.probe_rows = rng.range(80, 200);
  c.probe_cols = rng.range(60, 250);
  c.probe_quality = rng.chance(20) ? 0 : rng.range(1, 100);
  for (int s = 0; s < stages; ++s) {
    StageSpec st;
    st.keep = rng.chance(50) ? 255 : rng.range(1, 6);
    st.offset = rng.range(-2, 2);
    st.reject = rng.range(0, 27);
    if (rng.chance(50)) {
      st.early_min = rng.range(1, 4);
      st.early_level = rng.range(0, 27);
    }
    st.flags = rng.chance(30) ? QMX_STAGE_FLAG_NO_CARRY : 0;
    for (int v = 0; v < 3; ++v) {
      st.has_model[v] = rng.chance(v == 2 ? 50 : 70);
      if (st.has_model[v]) st.models[v] = random_table(rng);
    }
    c.stages.push_back(st);
  }
  const int candidates = rng.range(1, 5);
  for (int i = 0; i < candidates; ++i) {
    Cand cand;
    cand.readable = !rng.chance(1);
    const int templates = rng.chance(5) ? 0 : rng.range(1, 8);
    int32_t key = rng.range(1, 5);
    for (int t = 0; t < templates; ++t) {
      Tpl tpl;
      tpl.key = key;
      key += rng.range(1, 4);
      tpl.flags = rng.chance(8) ? QMX_ALIGN_FLAG_UNALIGNED : (rng.chance(5) ? QMX_ALIGN_FLAG_DYNAMIC : 0);
      tpl.dx = rng.range(-30, 30);
      tpl.dy = rng.range(-30, 30);
      tpl.angle = rng.range(0, 255);
      for (int s = 0; s < stages; ++s) tpl.parts.push_back(random_part(rng, s));
      cand.templates.push_back(tpl);
    }
    c.candidates.push_back(cand);
  }
  // A poor touch's cuts, drawn apart so that the draws above stay as they
  // were.
  Rng poor(index + 7000);
  if (poor.chance(30)) c.poor_fingers = poor.range(0, 2);
  if (poor.chance(30)) c.poor_templates = poor.range(-1, 3);
  if (poor.chance(40)) c.poor_early = poor.range(0, 2);
  return c;
}

qmx_feature_model random_fusion_row(Rng& rng) {
  qmx_feature_model row;
  row.min = static_cast<uint16_t>(rng.range(0, 300));
  row.max = static_cast<uint16_t>(rng.chance(90) ? 65535 : rng.range(3000, 9000));
  row.mean = static_cast<uint32_t>(rng.range(500, 5000)) << 16;
  row.scale = rng.chance(5) ? 0 : static_cast<uint32_t>(rng.range(100, 3000)) << 16;
  row.w1 = static_cast<int16_t>(rng.range(-2000, 20000));
  row.w2 = static_cast<int16_t>(rng.range(-4000, 4000));
  return row;
}

// The last stage's fusion, in `percent` of the cases.
void draw_fusion(Rng& rng, Case& c, int percent) {
  c.fusion = rng.chance(percent);
  c.fusion_table = random_table(rng);
  c.fusion_rows = {random_fusion_row(rng), random_fusion_row(rng)};
  c.fusion_flag = rng.range(0, 2);
}

// Part 'R' on the candidates' templates: on every template of most fingers,
// some failing, empty or without features.
void draw_ridges(Rng& rng, Case& c) {
  for (Cand& cand : c.candidates) {
    // Now and then a finger none of whose templates has the last stage's part.
    if (c.stages.size() > 1 && rng.chance(15)) {
      for (Tpl& t : cand.templates) t.parts.back().present = false;
    }
    const bool all = rng.chance(70);
    for (Tpl& t : cand.templates) {
      t.has_ridge = all || rng.chance(80);
      t.ridge = random_part(rng, 0);
      if (rng.chance(4)) t.ridge.fail = rng.chance(50) ? 9 : 13;
      if (rng.chance(4)) t.ridge.empty = true;
      if (rng.chance(5)) t.ridge.features.clear();
    }
  }
}

// A random case whose last stage fuses (now and then not), with the rules
// for fused fingers and poor touches and the evidence's moment and breadth
// random.
Case random_fused_case(uint32_t index) {
  Case c = random_case(400 + index);
  Rng rng(index + 5000);
  c.name = "fused" + std::to_string(index);
  // Mostly levels and rejects that let several candidates reach the last
  // stage, where the rules choose.
  static const int kLevels[] = {14, 27, 28, 28};
  c.level = kLevels[rng.range(0, 3)];
  for (StageSpec& st : c.stages) {
    if (rng.chance(70)) st.reject = rng.range(0, 3);
    if (rng.chance(70)) st.early_min = 255;
  }
  draw_fusion(rng, c, 85);
  if (rng.chance(80)) c.fused_fingers = rng.range(0, 2);
  if (rng.chance(80)) c.poor_fingers = rng.range(0, 2);
  if (rng.chance(50)) c.evidence_after = rng.range(-1, 4);
  if (rng.chance(50)) {
    c.passon = -1000;
    c.probe_c = true;
    c.probe_quality = rng.range(1, 54);  // rated poor
  }
  draw_ridges(rng, c);
  Rng more(index + 9000);
  c.evidence_top = more.chance(60) ? more.range(-1, 4) : -1000;
  Rng pose(index + 13000);
  c.evidence_pose = pose.chance(50) ? pose.range(-1, 2) : -1000;
  c.poor_templates = more.chance(40) ? more.range(-1, 3) : -1000;
  c.poor_early = more.chance(40) ? more.range(0, 1) : -1000;
  Rng past(index + 21000);
  if (past.chance(50)) c.past_reject = past.range(0, 2);
  return c;
}

// A random case of three or four stages (now and then two) that mostly
// reaches the deepest one with several fingers: few failing parts, low
// rejects, strict levels, a poor touch more often than not, a fusion now
// and then, and every rule for the deep stages drawn together.
Case random_deep_case(uint32_t index) {
  Rng rng(index + 11000);
  Case c;
  c.name = "deep" + std::to_string(index);
  static const int kStages[] = {2, 3, 3, 4, 4};
  const int stages = kStages[rng.range(0, 4)];
  static const int kLevels[] = {14, 20, 27, 28};
  c.level = kLevels[rng.range(0, 3)];
  c.p360 = rng.range(0, 1);
  c.probe_quality = rng.chance(60) ? rng.range(1, 54) : rng.range(55, 100);
  c.probe_rows = rng.range(80, 200);
  c.probe_cols = rng.range(60, 250);
  for (int s = 0; s < stages; ++s) {
    StageSpec st;
    st.keep = rng.chance(40) ? 255 : rng.range(1, 6);
    st.offset = rng.range(-2, 2);
    // A poor touch at a level above 27 keeps no template past a stage with a
    // reject level: mostly none.
    st.reject = rng.chance(75) ? 0 : (rng.chance(60) ? rng.range(1, 3) : rng.range(4, 27));
    if (rng.chance(20)) {
      st.early_min = rng.range(1, 4);
      st.early_level = rng.range(0, 5);
    }
    st.flags = rng.chance(30) ? QMX_STAGE_FLAG_NO_CARRY : 0;
    for (int v = 0; v < 3; ++v) {
      st.has_model[v] = (v == 0 && s == stages - 1) || rng.chance(v == 2 ? 50 : 80);
      if (st.has_model[v]) st.models[v] = random_table(rng);
    }
    c.stages.push_back(st);
  }
  const int candidates = rng.range(2, 5);
  for (int i = 0; i < candidates; ++i) {
    Cand cand;
    const int templates = rng.range(1, 8);
    int32_t key = rng.range(1, 5);
    for (int t = 0; t < templates; ++t) {
      Tpl tpl;
      tpl.key = key;
      key += rng.range(1, 4);
      tpl.flags = rng.chance(5) ? QMX_ALIGN_FLAG_UNALIGNED : 0;
      tpl.dx = rng.range(-30, 30);
      tpl.dy = rng.range(-30, 30);
      tpl.angle = rng.range(0, 255);
      for (int s = 0; s < stages; ++s) {
        Part p = random_part(rng, s);
        if (rng.chance(80)) p.fail = 0;
        if (rng.chance(70)) p.present = true;
        // Lower scores before the deepest stage, so that few accept there.
        if (s + 1 < stages) {
          for (uint16_t& f : p.features) f = static_cast<uint16_t>(f / 3);
        }
        tpl.parts.push_back(p);
      }
      cand.templates.push_back(tpl);
    }
    c.candidates.push_back(cand);
  }
  draw_fusion(rng, c, 60);
  draw_ridges(rng, c);
  if (rng.chance(50)) c.fused_fingers = rng.range(0, 2);
  if (rng.chance(75)) c.poor_fingers = rng.range(0, 2);
  if (rng.chance(40)) c.evidence_after = rng.range(-1, 4);
  if (rng.chance(80)) c.evidence_top = rng.range(0, 5);
  Rng pose(index + 17000);
  if (pose.chance(40)) c.evidence_pose = pose.range(-1, 2);
  if (rng.chance(70)) c.poor_templates = rng.range(0, 3);
  if (rng.chance(60)) c.poor_early = rng.range(0, 2);
  if (rng.chance(15)) c.ffingers = rng.range(0, 2);
  if (rng.chance(15)) c.ftemplates = rng.range(-1, 2);
  Rng past(index + 23000);
  if (past.chance(40)) c.past_reject = past.range(0, 1);
  return c;
}

// ---- Named cases ----

// n candidates of m templates each, every stage with all three models of
// rising tables and features around `score`.
Case plain_case(const std::string& name, int stages, int candidates, int templates, int score, uint32_t seed) {
  Rng rng(seed);
  Case c;
  c.name = name;
  c.level = 14;
  for (int s = 0; s < stages; ++s) {
    StageSpec st;
    for (int v = 0; v < 3; ++v) {
      st.has_model[v] = true;
      st.models[v] = rising_table(150, 40);
    }
    c.stages.push_back(st);
  }
  int32_t key = 1;
  for (int i = 0; i < candidates; ++i) {
    Cand cand;
    for (int t = 0; t < templates; ++t) {
      Tpl tpl;
      tpl.key = key++;
      tpl.dx = rng.range(-20, 20);
      tpl.dy = rng.range(-20, 20);
      tpl.angle = rng.range(0, 255);
      for (int s = 0; s < stages; ++s) {
        Part p;
        p.features = {static_cast<uint16_t>(score + rng.range(-300, 300)),
                      static_cast<uint16_t>(score + rng.range(-300, 300))};
        p.dx = rng.range(-10, 10);
        p.dy = rng.range(-10, 10);
        p.angle = rng.range(0, 10);
        tpl.parts.push_back(p);
      }
      cand.templates.push_back(tpl);
    }
    c.candidates.push_back(cand);
  }
  return c;
}

std::vector<Case> named_cases() {
  std::vector<Case> cases;
  for (int level : {0, 14, 28}) {
    Case c = plain_case("level" + std::to_string(level), 3, 3, 5, 2500, 11);
    c.level = level;
    cases.push_back(c);
  }
  {
    Case c = plain_case("first_stage_without_model", 2, 2, 4, 3000, 12);
    for (int v = 0; v < 3; ++v) c.stages[0].has_model[v] = false;
    c.level = 20;
    cases.push_back(c);
  }
  {
    Case c = plain_case("early_reject", 2, 2, 6, 300, 13);
    c.stages[0].early_min = 2;
    c.stages[0].early_level = 9;
    c.level = 25;
    c.probe_quality = 80;
    cases.push_back(c);
    c.name = "poor_probe";
    c.probe_quality = 20;
    cases.push_back(c);
  }
  {
    Case c = plain_case("cancel_hook", 2, 3, 4, 1000, 14);
    c.level = 27;
    c.cancel_after = 5;
    cases.push_back(c);
  }
  {
    Case c = plain_case("empty_candidate", 2, 3, 4, 2500, 15);
    c.candidates[0].templates.clear();
    cases.push_back(c);
  }
  {
    Case c = plain_case("all_dropped", 2, 3, 4, 1000, 16);
    c.level = 27;
    c.stages[1].keep = 0;
    cases.push_back(c);
  }
  {
    Case c = plain_case("ties_keep_order", 2, 3, 3, 2000, 17);
    for (auto& cand : c.candidates) cand.templates = c.candidates[0].templates;
    int32_t key = 1;
    for (auto& cand : c.candidates) {
      for (auto& t : cand.templates) t.key = key++;
    }
    c.level = 28;
    cases.push_back(c);
  }
  {
    Case c = plain_case("features_over_128", 2, 1, 2, 2000, 18);
    c.level = 27;
    for (auto& t : c.candidates[0].templates) {
      t.parts[0].features.assign(100, 1000);
      t.parts[1].features.assign(40, 1000);
    }
    cases.push_back(c);
  }
  {
    Case c = plain_case("unreadable_candidate", 1, 3, 2, 2000, 19);
    c.candidates[1].readable = false;
    cases.push_back(c);
  }
  {
    Case c = plain_case("forced_pruning_fingers", 3, 4, 3, 1500, 20);
    c.level = 27;
    c.ffingers = 1;
    cases.push_back(c);
  }
  {
    Case c = plain_case("forced_pruning_templates", 2, 2, 6, 1500, 21);
    c.level = 27;
    c.ftemplates = 1;
    for (auto& st : c.stages) st.reject = 12;
    // Item scores from level 3 to level 20 of the tables: the cut at level
    // 11 keeps the upper half.
    for (auto& cand : c.candidates) {
      for (size_t t = 0; t < cand.templates.size(); ++t) {
        const uint16_t f = static_cast<uint16_t>(500 + 500 * t);
        cand.templates[t].parts[0].features = {f, f};
      }
    }
    cases.push_back(c);
  }
  {
    Case c = plain_case("keep_pruning", 3, 2, 6, 1500, 22);
    c.level = 27;
    c.stages[1].keep = 2;
    c.stages[2].keep = 1;
    cases.push_back(c);
  }
  {
    Case c = plain_case("six_stages", 6, 2, 3, 1200, 23);
    c.level = 28;
    cases.push_back(c);
  }
  // Three stages, three candidates scored about 1500 (level 10) everywhere,
  // at level 27: no stage accepts or rejects before the last. Candidate 1
  // ranks first at the stage before the last, candidate 0 second; the last
  // stage fuses, and only candidate 0's evidence takes it over level 27.
  // Ordinary touch (quality 80).
  const auto ranked_case = [](const std::string& name, bool fusion) {
    Case c = plain_case(name, 3, 3, 3, 1500, 25);
    c.level = 27;
    c.probe_quality = 80;
    for (size_t i = 0; i < c.candidates.size(); ++i) {
      for (Tpl& t : c.candidates[i].templates) {
        const uint16_t f = static_cast<uint16_t>(i == 1 ? 1800 : (i == 0 ? 1600 : 1400));
        t.parts[1].features = {f, f};
        t.has_ridge = true;
        t.ridge.features = {static_cast<uint16_t>(i == 0 ? 5000 : 0)};
      }
    }
    c.fusion = fusion;
    c.fusion_table = rising_table(150, 40);
    const qmx_feature_model row = {0, 65535, 2000u << 16, 1000u << 16, 10000, 0};
    c.fusion_rows = {row, row};
    return c;
  };
  {
    // Only the fused finger ranked first goes on; candidate 2, stored
    // without part 'R', is not counted and goes on too.
    Case c = ranked_case("fused_fingers_ordinary", true);
    c.fused_fingers = 1;
    for (Tpl& t : c.candidates[2].templates) t.has_ridge = false;
    cases.push_back(c);
    c.name = "fused_fingers_all";
    c.fused_fingers = 0;
    cases.push_back(c);
  }
  {
    // A poor touch (no fusion): only the candidate ranked first goes on.
    Case c = ranked_case("poor_fingers_first", false);
    c.probe_quality = 20;
    c.poor_fingers = 1;
    cases.push_back(c);
  }
  {
    // The candidate ranked first has no template with the last stage's part:
    // it drops out there without a comparison and takes no place from the
    // one ranked after it, under either rule. The rule for all candidates
    // (forced pruning) counts it as it always has.
    Case c = ranked_case("fused_fingers_first_empty", true);
    c.fused_fingers = 1;
    for (Tpl& t : c.candidates[1].templates) t.parts[2].present = false;
    cases.push_back(c);
    c.name = "poor_fingers_first_empty";
    c.fusion = false;
    c.fused_fingers = -1000;
    c.probe_quality = 20;
    c.poor_fingers = 1;
    cases.push_back(c);
    c.name = "forced_fingers_first_empty";
    c.poor_fingers = -1000;
    c.probe_quality = 80;
    c.ffingers = 1;
    cases.push_back(c);
  }
  {
    // Every stage before the last rejects every candidate at its end; under
    // qmx.fusion.past_reject the fused fingers go on all the same and
    // candidate 0's evidence accepts; without it none reaches the last
    // stage. A finger stored without part 'R' is dropped either way, and
    // with qmx.fused.fingers only the fused finger ranked first goes on.
    Case c = ranked_case("past_reject", true);
    c.stages[0].reject = 27;
    c.stages[1].reject = 27;
    c.past_reject = 1;
    cases.push_back(c);
    c.name = "past_reject_off";
    c.past_reject = -1000;
    cases.push_back(c);
    c.name = "past_reject_fused_first";
    c.past_reject = 1;
    c.fused_fingers = 1;
    cases.push_back(c);
    c.name = "past_reject_without_part";
    c.fused_fingers = -1000;
    for (Tpl& t : c.candidates[0].templates) t.has_ridge = false;
    cases.push_back(c);
    c.name = "past_reject_no_fusion";
    c.fusion = false;
    for (Tpl& t : c.candidates[0].templates) t.has_ridge = true;
    cases.push_back(c);
    // The algorithm makes part 'R' and every finger carries it, but the
    // last stage's only model (variant 2) has no fusion: nothing is decided
    // on the fused score, so the earlier rejects hold.
    c.name = "past_reject_deepest_unfused";
    c.fusion = true;
    c.stages.back().has_model[0] = false;
    c.stages.back().has_model[1] = false;
    cases.push_back(c);
  }
  {
    // The stage before the last rejects every candidate early, after its
    // first template.
    Case c = ranked_case("past_reject_early", true);
    c.stages[1].early_min = 1;
    c.stages[1].early_level = 27;
    c.past_reject = 1;
    cases.push_back(c);
    c.name = "past_reject_early_off";
    c.past_reject = 0;
    cases.push_back(c);
  }
  {
    Case c = plain_case("failing_verifier", 2, 2, 3, 1200, 24);
    c.level = 27;
    c.candidates[1].templates[1].parts[0].fail = 13;
    cases.push_back(c);
  }
  // Stage scores chosen per template: score(c, stage, {f...}) gives
  // candidate c's templates the features {f, f} at the stage (scored f + 2).
  const auto score = [](Case& c, size_t cand, size_t stage, const std::vector<int>& f) {
    for (size_t t = 0; t < f.size(); ++t) {
      const uint16_t v = static_cast<uint16_t>(f[t]);
      c.candidates[cand].templates[t].parts[stage].features = {v, v};
    }
  };
  {
    // Candidate 0's deepest scores rank template 1 first, 2 second, 0 last;
    // only template 2 correlates. Three candidates reach the fused decision
    // (no reject); only candidate 0's evidence could accept.
    const auto correlates = [](Case& c, size_t only) {
      for (size_t t = 0; t < 3; ++t) c.candidates[0].templates[t].ridge.features = {static_cast<uint16_t>(t == only ? 5000 : 0)};
    };
    Case c = ranked_case("evidence_top", true);
    score(c, 0, 2, {1500, 1700, 1600});
    correlates(c, 2);
    c.evidence_top = 2;
    cases.push_back(c);
    c.name = "evidence_top_one";
    c.evidence_top = -1000;
    cases.push_back(c);
    // The best's correlation is kept when the next one's is lower.
    c.name = "evidence_top_best";
    c.evidence_top = 2;
    correlates(c, 1);
    cases.push_back(c);
    correlates(c, 2);
    // A poor touch keeps one correlation.
    c.name = "evidence_top_poor";
    c.evidence_top = 2;
    c.probe_quality = 20;
    cases.push_back(c);
    // Templates 1 and 2 score alike after template 0: the second place goes
    // to the first stored.
    c.name = "evidence_top_ties";
    c.probe_quality = 80;
    score(c, 0, 2, {1700, 1600, 1600});
    cases.push_back(c);
    // Taken after the first two compared (stage 0 ranks the templates in
    // store order), of those two only, however broad.
    c.name = "evidence_top_after";
    score(c, 0, 0, {1700, 1600, 1500});
    score(c, 0, 2, {1500, 1700, 1600});
    c.evidence_top = 3;
    c.evidence_after = 2;
    cases.push_back(c);
  }
  {
    // Candidate 0 correlates only about the pose the stage before the
    // deepest hands on (its x shift moves the scripted evidence by 16 a
    // pixel): taken there, the evidence accepts; about the deepest stage's
    // pose, where every template's shift is 0, it does not.
    Case c = ranked_case("evidence_pose_earlier", true);
    for (Tpl& t : c.candidates[0].templates) {
      t.ridge.features = {0};
      t.parts[1].dx = 312;
      t.parts[2].dx = 0;
    }
    c.evidence_pose = 1;
    cases.push_back(c);
    c.name = "evidence_pose_deepest";
    c.evidence_pose = 0;
    cases.push_back(c);
  }
  // A poor touch, two candidates, no reject: candidate 0's template 0 ranks
  // first at stage 0, template 1 at the later stages before the deepest, and
  // only template 1 matches at the deepest.
  const auto poor_templates_case = [&score](const std::string& name, int stages, uint32_t seed) {
    Case c = plain_case(name, stages, 2, 3, 1500, seed);
    c.level = 27;
    c.probe_quality = 20;
    c.poor_templates = 1;
    const size_t deepest = static_cast<size_t>(stages - 1);
    score(c, 0, 0, {1800, 1600, 1400});
    for (size_t s = 1; s < deepest; ++s) score(c, 0, s, {1400, 1800, 1600});
    score(c, 0, deepest, {1000, 5000, 1000});
    score(c, 1, deepest, {1000, 1000, 1000});
    return c;
  };
  {
    Case c = poor_templates_case("poor_templates", 2, 26);
    cases.push_back(c);
    c.name = "poor_templates_ordinary";
    c.probe_quality = 80;
    cases.push_back(c);
  }
  // Three stages: the cap holds only for the deepest.
  cases.push_back(poor_templates_case("poor_templates_deepest", 3, 27));
  // A poor touch, three candidates, one place: stage 0 ranks candidate 0
  // first, the later stages before the deepest candidate 1, and only
  // candidate 1 matches at the deepest.
  const auto poor_early_case = [&score](const std::string& name, int stages, uint32_t seed) {
    Case c = plain_case(name, stages, 3, 3, 1500, seed);
    c.level = 27;
    c.probe_quality = 20;
    c.poor_fingers = 1;
    c.poor_early = 1;
    const size_t deepest = static_cast<size_t>(stages - 1);
    for (size_t i = 0; i < 3; ++i) {
      score(c, i, 0, std::vector<int>(3, i == 0 ? 1800 : (i == 1 ? 1600 : 1400)));
      for (size_t s = 1; s < deepest; ++s) score(c, i, s, std::vector<int>(3, i == 1 ? 1800 : (i == 0 ? 1600 : 1400)));
      score(c, i, deepest, std::vector<int>(3, i == 1 ? 4500 : 1000));
    }
    return c;
  };
  {
    Case c = poor_early_case("poor_early", 3, 28);
    cases.push_back(c);
    c.name = "poor_early_off";
    c.poor_early = -1000;
    cases.push_back(c);
    c.name = "poor_early_ordinary";
    c.poor_early = 1;
    c.probe_quality = 80;
    cases.push_back(c);
    // Candidate 0 has nothing for stage 1: it takes no place.
    c.name = "poor_early_first_empty";
    c.probe_quality = 20;
    for (Tpl& t : c.candidates[0].templates) t.parts[1].present = false;
    cases.push_back(c);
    // Candidate 0 can compare at stage 1 but has nothing for the deepest:
    // the place is candidate 1's, and candidate 0 still goes on through
    // stage 1.
    c.name = "poor_early_first_short";
    for (Tpl& t : c.candidates[0].templates) {
      t.parts[1].present = true;
      t.parts[2].present = false;
    }
    cases.push_back(c);
  }
  // Four stages: the earlier cut follows stage 1, not stage 0.
  cases.push_back(poor_early_case("poor_early_four_stages", 4, 29));
  return cases;
}

// ---- Running a case ----

std::string json_table(const Table& t) {
  std::string s = "[";
  for (size_t r = 0; r < t.size(); ++r) {
    s += r ? ",[" : "[";
    for (size_t k = 0; k < t[r].size(); ++k) s += (k ? "," : "") + std::to_string(t[r][k]);
    s += "]";
  }
  return s + "]";
}

std::string json_opt(int v) { return v == -1000 ? "null" : std::to_string(v); }

std::string json_part(const Part& part, bool present) {
  if (!present) return "null";
  std::string s = "{\"empty\":" + std::string(part.empty ? "true" : "false") + ",\"fail\":" +
                  std::to_string(part.fail) + ",\"dx\":" + std::to_string(part.dx) + ",\"dy\":" +
                  std::to_string(part.dy) + ",\"angle\":" + std::to_string(part.angle) + ",\"features\":[";
  for (size_t f = 0; f < part.features.size(); ++f) s += (f ? "," : "") + std::to_string(part.features[f]);
  return s + "]}";
}

// The scripted fusion's verifier: the features of the stored template's part
// 'R' (its first is the evidence). In a case that names the pose the
// evidence is taken about, the evidence moves by 16 for every pixel of x
// shift (at 500 dpi) of the pose it is given, held to 0..65535, so that the
// pose it was taken about shows. The extra part's extractor is never run:
// the probe is a template.
bool g_pose_moves_evidence = false;
int fusion_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features, uint8_t* count,
                 qmx_transform** transform) {
  int16_t dx = 0, dy = 0;
  uint8_t angle = 0;
  if (transform && *transform) qmx_transform_get(*transform, &dx, &dy, &angle, 500);
  const int rc = scripted_match_part<QMX_PART_RIDGE>(context, a, b, features, count, transform);
  if (rc == 0 && g_pose_moves_evidence && *count >= 1) {
    const int v = (*features)[0] + 16 * dx;
    (*features)[0] = static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
  }
  return rc;
}
const qmx_verifier_descriptor kFusionVerifier = {fusion_match, scripted_decide};
int no_extraction(qmx_context*, qmx_image*, qmx_finger*, int32_t, qmx_template**) { return 3; }
const qmx_extractor_descriptor kNoExtractor = {no_extraction, nullptr};

// An algorithm around the case's context and chain (it takes the chain),
// whose candidates can carry part 'R'; the context's 360 setting restored.
qmx_algorithm* fusion_algorithm(qmx_context* context, qmx_stage_chain* chain, int p360) {
  qmx_enrol_params params;
  qmx_enrol_params_default(&params);
  qmx_algorithm* algorithm = qmx_algorithm_create(context, chain, 'N', 1, 6, nullptr, 0, nullptr, 0, &params);
  if (!algorithm) return nullptr;
  qmx_context_set_int(context, "qmx.algorithm.360", p360);
  qmx_algorithm_set_extra_part(algorithm, static_cast<int32_t>(QMX_PART_RIDGE), &kNoExtractor);
  return algorithm;
}

void run_case(const Case& c) {
  qmx_context* context = qmx_context_create();
  qmx_context_set_int(context, "qmx.algorithm.360", c.p360);
  if (c.passon != -1000) qmx_context_set_int(context, "qmx.algorithm.quality_passon", c.passon);
  if (c.ftemplates != -1000) qmx_context_set_int(context, "qmx.forcedpruning.templates", c.ftemplates);
  if (c.ffingers != -1000) qmx_context_set_int(context, "qmx.forcedpruning.fingers", c.ffingers);
  if (c.fused_fingers != -1000) qmx_context_set_int(context, "qmx.fused.fingers", c.fused_fingers);
  if (c.poor_fingers != -1000) qmx_context_set_int(context, "qmx.poor.fingers", c.poor_fingers);
  if (c.evidence_after != -1000) qmx_context_set_int(context, "qmx.fusion.evidence_after", c.evidence_after);
  if (c.evidence_top != -1000) qmx_context_set_int(context, "qmx.fusion.evidence_top", c.evidence_top);
  if (c.evidence_pose != -1000) qmx_context_set_int(context, "qmx.fusion.evidence_pose", c.evidence_pose);
  g_pose_moves_evidence = c.evidence_pose != -1000;
  if (c.poor_templates != -1000) qmx_context_set_int(context, "qmx.poor.templates", c.poor_templates);
  if (c.poor_early != -1000) qmx_context_set_int(context, "qmx.poor.early", c.poor_early);
  if (c.past_reject != -1000) qmx_context_set_int(context, "qmx.fusion.past_reject", c.past_reject);

  qmx_stage_chain* chain = qmx_stage_chain_create();
  std::vector<qmx_verifier_model> models;
  models.reserve(kMaxStages * 3);
  std::vector<qmx_threshold_table> tables(kMaxStages * 3);
  for (size_t s = 0; s < c.stages.size(); ++s) {
    const StageSpec& st = c.stages[s];
    qmx_stage* stage = qmx_stage_create(nullptr, static_cast<int32_t>(stage_type(static_cast<int>(s))), 'N', nullptr,
                                        &kMatch[s], &kDecide[s], st.offset, st.reject);
    qmx_stage_set_keep(stage, static_cast<uint8_t>(st.keep));
    if (st.early_min != 255) qmx_stage_set_early_reject(stage, st.early_level, static_cast<uint8_t>(st.early_min));
    qmx_stage_set_flags(stage, static_cast<uint16_t>(st.flags));
    qmx_stage_chain_append(chain, stage);
    for (int v = 0; v < 3; ++v) {
      if (!st.has_model[v]) continue;
      qmx_threshold_table& table = tables[s * 3 + v];
      for (int r = 0; r < 7; ++r) {
        for (int k = 0; k < 28; ++k) table[r][k] = st.models[v][r][k];
      }
      models.push_back({&kDecide[s], static_cast<int16_t>(v), 0, nullptr, nullptr, 1, &table});
    }
  }
  std::vector<const qmx_verifier_model*> list;
  for (const auto& m : models) list.push_back(&m);
  list.push_back(nullptr);
  // The fusion lives on an algorithm around the context and the chain.
  qmx_algorithm* algorithm = c.fusion ? fusion_algorithm(context, chain, c.p360) : nullptr;
  qmx_threshold_table fusion_table;
  std::vector<qmx_verifier_model> fusions;
  std::vector<const qmx_verifier_model*> fusion_list;
  if (algorithm) {
    for (int r = 0; r < 7; ++r) {
      for (int k = 0; k < 28; ++k) fusion_table[r][k] = c.fusion_table[r][k];
    }
    for (const qmx_verifier_model& m : models) {
      if (m.verifier == &kDecide[c.stages.size() - 1] && m.variant < 2) {
        fusions.push_back({&kFusionVerifier, m.variant, 2, nullptr, c.fusion_rows.data(), c.fusion_flag,
                           &fusion_table, &m});
      }
    }
    for (const auto& m : fusions) fusion_list.push_back(&m);
    fusion_list.push_back(nullptr);
    qmx_algorithm_set_fusions(algorithm, fusion_list.data());
  }

  std::vector<qmx_template*> candidates;
  for (const Cand& cand : c.candidates) candidates.push_back(make_candidate(cand, c.stages.size()));
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> probe_parts;
  if (c.probe_c) probe_parts.push_back({'C', size_only_qor(c.probe_rows, c.probe_cols, c.probe_quality)});
  qmx_template* probe = container(probe_parts);

  qmx_enrol_params params;
  qmx_enrol_params_default(&params);
  g_cancel_calls = 0;
  g_cancel_after = c.cancel_after;
  g_cancel_code = c.cancel_code;
  if (c.cancel_after) params.cancel_hook = cancel_hook;

  qmx_match_result* result = qmx_match_result_create(static_cast<int32_t>(candidates.size()));
  qmx_identify_diagnostics_enable();
  const int code = qmx_identify(candidates.data(), static_cast<uint8_t>(candidates.size()), chain, context, probe,
                                nullptr, c.level, result, list.data(), &params);
  const qmx_identify_diagnostics* diag = qmx_identify_diagnostics_get();

  // Input.
  std::string s = "{\"name\":\"" + c.name + "\",\"level\":" + std::to_string(c.level) +
                  ",\"p360\":" + std::to_string(c.p360) + ",\"passon\":" + json_opt(c.passon) +
                  ",\"ftemplates\":" + json_opt(c.ftemplates) + ",\"ffingers\":" + json_opt(c.ffingers) +
                  ",\"fused_fingers\":" + json_opt(c.fused_fingers) + ",\"poor_fingers\":" + json_opt(c.poor_fingers) +
                  ",\"evidence_after\":" + json_opt(c.evidence_after) + ",\"evidence_top\":" + json_opt(c.evidence_top) + ",\"evidence_pose\":" + json_opt(c.evidence_pose) +
                  ",\"poor_templates\":" + json_opt(c.poor_templates) + ",\"poor_early\":" + json_opt(c.poor_early) +
                  ",\"past_reject\":" + json_opt(c.past_reject);
  if (c.fusion) {
    s += ",\"fusion\":{\"table\":" + json_table(c.fusion_table) + ",\"flag\":" + std::to_string(c.fusion_flag) +
         ",\"rows\":[";
    for (size_t r = 0; r < c.fusion_rows.size(); ++r) {
      const qmx_feature_model& m = c.fusion_rows[r];
      s += (r ? ",[" : "[") + std::to_string(m.min) + "," + std::to_string(m.max) + "," + std::to_string(m.mean) + "," +
           std::to_string(m.scale) + "," + std::to_string(m.w1) + "," + std::to_string(m.w2) + "]";
    }
    s += "]}";
  } else {
    s += ",\"fusion\":null";
  }
  s += c.cancel_after ? ",\"cancel\":{\"after\":" + std::to_string(c.cancel_after) + ",\"code\":" +
                            std::to_string(c.cancel_code) + "}"
                      : ",\"cancel\":null";
  s += ",\"probe\":{\"c\":" + std::string(c.probe_c ? "true" : "false") + ",\"rows\":" + std::to_string(c.probe_rows) +
       ",\"cols\":" + std::to_string(c.probe_cols) + ",\"quality\":" + std::to_string(c.probe_quality) + "}";
  s += ",\"stages\":[";
  for (size_t i = 0; i < c.stages.size(); ++i) {
    const StageSpec& st = c.stages[i];
    s += (i ? ",{" : "{") + std::string("\"keep\":") + std::to_string(st.keep) + ",\"offset\":" +
         std::to_string(st.offset) + ",\"reject\":" + std::to_string(st.reject) + ",\"early_level\":" +
         std::to_string(st.early_level) + ",\"early_min\":" + std::to_string(st.early_min) + ",\"flags\":" +
         std::to_string(st.flags) + ",\"models\":[";
    for (int v = 0; v < 3; ++v) s += (v ? "," : "") + (st.has_model[v] ? json_table(st.models[v]) : "null");
    s += "]}";
  }
  s += "],\"candidates\":[";
  for (size_t i = 0; i < c.candidates.size(); ++i) {
    const Cand& cand = c.candidates[i];
    s += (i ? ",{" : "{") + std::string("\"readable\":") + (cand.readable ? "true" : "false") + ",\"templates\":[";
    for (size_t t = 0; t < cand.templates.size(); ++t) {
      const Tpl& tpl = cand.templates[t];
      s += (t ? ",{" : "{") + std::string("\"key\":") + std::to_string(tpl.key) + ",\"flags\":" +
           std::to_string(tpl.flags) + ",\"dx\":" + std::to_string(tpl.dx) + ",\"dy\":" + std::to_string(tpl.dy) +
           ",\"angle\":" + std::to_string(tpl.angle) + ",\"ridge\":" + json_part(tpl.ridge, tpl.has_ridge) +
           ",\"parts\":[";
      for (size_t p = 0; p < tpl.parts.size(); ++p) s += (p ? "," : "") + json_part(tpl.parts[p], tpl.parts[p].present);
      s += "]}";
    }
    s += "]}";
  }
  // Output.
  const qmx_transform* t = result->transform;
  s += "],\"out\":{\"code\":" + std::to_string(code) + ",\"decision\":" + std::to_string(result->decision) +
       ",\"score\":" + std::to_string(result->score) + ",\"early_reject\":" + std::to_string(result->early_reject) +
       ",\"stage\":" + std::to_string(result->stage) + ",\"key\":" + std::to_string(result->key) +
       ",\"template_index\":" + std::to_string(result->template_index) + ",\"candidate_index\":" +
       std::to_string(result->candidate_index) + ",\"quality\":" + std::to_string(result->quality) +
       ",\"overlap\":" + std::to_string(result->overlap) + ",\"probe_width\":" + std::to_string(result->probe_width) +
       ",\"probe_height\":" + std::to_string(result->probe_height) + ",\"level\":" + std::to_string(result->level) +
       ",\"has_probe\":" + (result->tpl ? "true" : "false") + ",\"transform\":" +
       (t ? "[" + std::to_string(t->dx) + "," + std::to_string(t->dy) + "," + std::to_string(t->angle) + "]"
          : "null");
  s += ",\"stats\":[";
  for (size_t i = 0; i < candidates.size(); ++i) {
    s += i ? ",[" : "[";
    for (int k = 0; k < QMX_MATCH_STAGES; ++k) {
      const qmx_stage_statistics& st = result->candidates[i].stage[k];
      s += (k ? ",[" : "[") + std::to_string(st.compared) + "," + std::to_string(st.best_score) + "," +
           std::to_string(st.score_drops) + "," + std::to_string(st.compared_before_early) + "]";
    }
    s += "]";
  }
  s += "],\"diag\":[";
  for (int k = 0; k < QMX_DIAG_STAGES; ++k) {
    const qmx_identify_diag_stage& ds = diag->stages[k];
    s += (k ? ",{" : "{") + std::string("\"reached\":") + std::to_string(ds.reached) + ",\"ended\":" +
         std::to_string(ds.ended) + ",\"decision\":" + std::to_string(ds.decision) + ",\"cands\":[";
    for (int i = 0; i < QMX_DIAG_CANDIDATES; ++i) {
      const qmx_identify_diag_candidate& dc = ds.candidates[i];
      s += (i ? ",{" : "{") + std::string("\"examined\":") + std::to_string(dc.examined) + ",\"combined\":" +
           std::to_string(dc.combined) + ",\"level\":" + std::to_string(dc.level) + ",\"threshold\":" +
           std::to_string(dc.reject_threshold) + ",\"compared\":" + std::to_string(dc.compared) + ",\"indexes\":[";
      const int shown = dc.compared < QMX_DIAG_INDEXES ? dc.compared : QMX_DIAG_INDEXES;
      for (int j = 0; j < shown; ++j) s += (j ? "," : "") + std::to_string(dc.indexes[j]);
      s += "]}";
    }
    s += "]}";
  }
  s += "]}}";
  puts(s.c_str());

  qmx_identify_diagnostics_disable();
  qmx_match_result_release(result);
  qmx_template_release(probe);
  for (qmx_template* cand : candidates) qmx_template_release(cand);
  if (algorithm) {
    qmx_algorithm_release(algorithm);
  } else {
    qmx_stage_chain_free(chain);
  }
  qmx_context_release(context);
}

// ---- Scores ----

uint64_t checksum(const std::vector<uint16_t>& values) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < values.size(); ++i) sum += values[i] * (i * 0x9E3779B97F4A7C15ull + 1);
  return sum;
}

void run_scores() {
  // Rising slowly and steeply (up to the top of the scale), and random with
  // falling cells and 0xFFFF cells.
  std::vector<Table> tables = {rising_table(150, 40), rising_table(2300, 900)};
  Rng rng_tables(77);
  tables.push_back(random_table(rng_tables));
  std::string s = "{\"tables\":[";
  for (size_t t = 0; t < tables.size(); ++t) s += (t ? "," : "") + json_table(tables[t]);
  s += "],\"checksums\":[";
  std::vector<uint16_t> values(65536);
  for (size_t t = 0; t < tables.size(); ++t) {
    qmx_threshold_table table;
    for (int r = 0; r < 7; ++r) {
      for (int k = 0; k < 28; ++k) table[r][k] = tables[t][r][k];
    }
    s += t ? ",[" : "[";
    for (uint32_t n = 0; n < 256; ++n) {
      for (uint32_t score = 0; score < 65536; ++score) {
        values[score] = qmx_level_score(static_cast<uint16_t>(score), n, &table);
      }
      s += (n ? "," : "") + std::to_string(checksum(values));
    }
    s += "]";
  }
  s += "],\"no_table\":" + std::to_string(qmx_level_score(5000, 4, nullptr));
  Rng rng(4242);
  std::vector<std::pair<uint16_t, uint16_t>> pairs = {{0, 0}, {65535, 65535}, {65535, 0}, {1, 1}, {40000, 39999}};
  while (pairs.size() < 200) {
    uint16_t a = static_cast<uint16_t>(rng.next()), b = static_cast<uint16_t>(rng.next());
    if (a < b) std::swap(a, b);
    pairs.push_back({a, b});
  }
  s += ",\"pairs\":[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    s += (i ? ",[" : "[") + std::to_string(pairs[i].first) + "," + std::to_string(pairs[i].second) + "]";
  }
  s += "],\"combined\":[";
  for (uint32_t n = 0; n < 256; ++n) {
    s += n ? ",[" : "[";
    for (size_t i = 0; i < pairs.size(); ++i) {
      s += (i ? "," : "") + std::to_string(qmx_combined_score(pairs[i].first, pairs[i].second, n));
    }
    s += "]";
  }
  s += "]}";
  puts(s.c_str());
}

// ---- Seeds of the fuzz target ----

void write_seed(const std::string& path, qmx_multitemplate* mt) {
  qmx_template* p = qmx_multitemplate_serialize(mt, 0);
  FILE* f = fopen(path.c_str(), "wb");
  if (f && p) fwrite(p->data, 1, p->length, f);
  if (f) fclose(f);
  qmx_template_release(p);
}

void add_with(qmx_multitemplate* mt, qmx_template* tpl, int16_t dx, int16_t dy, uint8_t angle, uint8_t flags,
              int group) {
  int32_t key = 0;
  qmx_template_store_add_auto(mt->store, tpl, &key);
  qmx_template_release(tpl);
  const uint8_t a[6] = {static_cast<uint8_t>(dx >> 8), static_cast<uint8_t>(dx), static_cast<uint8_t>(dy >> 8),
                        static_cast<uint8_t>(dy), angle, flags};
  qmx_template_store_attr_add(mt->store, key, QMX_ATTR_ALIGNMENT, a, 6);
  if (group >= 0) {
    const uint8_t g = static_cast<uint8_t>(group);
    qmx_template_store_attr_add(mt->store, key, QMX_ATTR_GROUP, &g, 1);
  }
}

qmx_template* scripted_container(uint16_t score, int minutiae) {
  return container({{'C', fusion_with_minutiae(minutiae, 150, 120, 50)},
                    {stage_type(0), part_bytes(Part{true, false, 0, {score, score}, 3, -4, 5})},
                    {stage_type(1), part_bytes(Part{true, false, 0, {score, score, score}, 1, 2, 250})}});
}

void write_seeds(const std::string& dir) {
  qmx_multitemplate* mt = qmx_multitemplate_create(8);
  add_with(mt, scripted_container(2000, 20), 0, 0, 0, 2, 0);
  add_with(mt, scripted_container(900, 24), 12, -7, 9, 2, 0);
  add_with(mt, scripted_container(3100, 16), -20, 5, 250, 0, 1);
  write_seed(dir + "/scripted", mt);
  qmx_multitemplate_release(mt);

  mt = qmx_multitemplate_create(4);
  add_with(mt, scripted_container(2000, 30), 0, 0, 0, QMX_ALIGN_FLAG_UNALIGNED, 2);
  add_with(mt, scripted_container(1500, 10), 5, 5, 5, QMX_ALIGN_FLAG_DYNAMIC, 0);
  add_with(mt, scripted_container(2500, 12), 0, 0, 0, 0, -1);
  write_seed(dir + "/flags", mt);
  qmx_multitemplate_release(mt);

  // Templates of every format the update reads minutiae from.
  qmx_minutiastruct ms = {};
  for (int i = 0; i < 12; ++i) ms.minutiae[ms.count++] = {static_cast<int16_t>(20 + 9 * i), static_cast<int16_t>(30 + 5 * i), static_cast<uint8_t>(20 * i), 1, 50, 5};
  ms.height = 160;
  ms.width = 140;
  ms.resolution = QMX_RESOLUTION_PPCM;
  mt = qmx_multitemplate_create(10);
  uint8_t* iso = nullptr;
  if (qmx_minutiastruct_to_iso19794_2(&ms, &iso) == 0) {
    const uint32_t length = static_cast<uint32_t>(iso[8]) << 24 | iso[9] << 16 | iso[10] << 8 | iso[11];
    add_with(mt, qmx_template_create(QMX_TEMPLATE_ISO19794_2, iso, length), 0, 0, 0, 0, 0);
    tee_heap_free(iso);
  }
  uint8_t* ansi = nullptr;
  uint32_t ansi_length = 0;
  if (qmx_minutiastruct_to_ansi378(&ms, &ansi, &ansi_length) == 0) {
    add_with(mt, qmx_template_create(QMX_TEMPLATE_ANSI378, ansi, ansi_length), 4, 4, 0, 0, 0);
    tee_heap_free(ansi);
  }
  uint8_t* card = nullptr;
  uint32_t card_length = 0;
  if (qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 128, &card, &card_length) == 0) {
    add_with(mt, qmx_template_create(QMX_TEMPLATE_ISO_COMPACT_CARD, card, card_length), -3, 2, 1, 0, 0);
    tee_heap_free(card);
  }
  const std::vector<uint8_t> fusion = fusion_with_minutiae(18, 150, 130, 45);
  add_with(mt, qmx_template_create('C', fusion.data(), static_cast<uint32_t>(fusion.size())), 7, 0, 3, 0, 0);
  add_with(mt, qmx_template_create('B', "blockmap", 8), 0, 0, 0, 0, 0);
  write_seed(dir + "/formats", mt);
  qmx_multitemplate_release(mt);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seeds" && argc > 2) {
    write_seeds(argv[2]);
    return 0;
  }
  if (mode == "scores") {
    run_scores();
    return 0;
  }
  if (mode != "cases") {
    fprintf(stderr, "usage: identify_cases cases|scores\n");
    return 2;
  }
  for (const Case& c : named_cases()) run_case(c);
  for (uint32_t i = 0; i < 400; ++i) run_case(random_case(i));
  for (uint32_t i = 0; i < 300; ++i) run_case(random_fused_case(i));
  for (uint32_t i = 0; i < 300; ++i) run_case(random_deep_case(i));
  return 0;
}
