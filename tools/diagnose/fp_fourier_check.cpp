// fp_fourier_check: how close the two spectral stages come to the best pose
// of a pair. For genuine pairs (and, with --impostors, as many impostor
// pairs) of a folder in fp_eval's layout it prints, per pair:
//   - the match-on-card matched count and score that decide whether the qor
//     verifier trusts the card pose;
//   - stage 1, the spectral matcher on the fusion block maps: the raw score
//     at the pose the qor verifier ends at (card pose or own search, with
//     the qor verifier's flags) and the best raw score over a fine grid of
//     poses (rotation +-90 degrees, translation +-the map), with the gap
//     between the two poses;
//   - stage 2, the spectral alignment features on the 'M' maps: value 0 at
//     the pose the spectral stage refines from the qor transform, and the
//     best value 0 over a fine grid, with the pose gap and the pair count.
// Stages are numbered as fp_eval numbers them (on 0x0415 stage 1 is the qor
// verifier's, stage 2 the vyn verifier's). Touches cut from one print are
// left out of the genuine pairs (corpus.csv's print column, when there is
// one). Progress goes to stderr; the output (--out, default stdout) is opened
// before the work, its folder made with its parents.
//
//   fp_fourier_check --chip ID --images DIR [--pairs N] [--impostors]
//                    [--jobs J] [--out FILE]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "families/fourier_align_internal.h"
#include "families/spectral_map.h"
#include "formats_matchers/qmx_fourier_match.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_lc_moc.h"
#include "formats_matchers/qmx_moc_wrapper.h"
#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_diag_chip.h"
#include "fp_progress.h"
#include "fp_tool_args.h"
#include "fp_workers.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

// Closes the output: 0, or 3 after a line naming it and the system's reason
// when it could not be written whole.
int finish_output(FILE* o, const std::string& path) {
  if (fp::tools::close_output(o)) return 0;
  return fp::tools::write_failed("fp_fourier_check", path.empty() ? "stdout" : path, errno);
}

struct Touch {
  uint32_t finger = 0, impression = 0;
  std::string print;
  int ox = 0, oy = 0;  // top-left pixel in the print (cut folders)
  qmx_template* tpl = nullptr;
  std::vector<uint8_t> block_map;  // the spectral matcher's template of the 'B' part
  int bx = 0, by = 0;              // its grid offsets
  qmx_feature_map* map = nullptr;  // the 'M' part
};

struct Pair {
  const Touch* a;  // stored
  const Touch* b;  // probe
  bool genuine;
  // Filled by the run.
  int matched = 0, moc_score = 0, at_card = 0;
  int s_found = 0, s_best = 0;
  int s_found_angle = 0, s_found_x = 0, s_found_y = 0, s_best_angle = 0, s_best_x = 0, s_best_y = 0;
  int v_found = 0, v_best = 0, v_found_pairs = 0, v_best_pairs = 0;
  qmx_spectral_search_pose v_pose{}, v_best_pose{};
  int f9 = 0, f30 = 0;
};

int norm512(int a) { return ((a + 256) % 512 + 512) % 512 - 256; }

bool decode_block_map(Touch* t) {
  const uint8_t* part = nullptr;
  uint32_t length = 0;
  if (qmx_template_get_part(t->tpl, 'B', &part, &length)) return false;
  const uint8_t *curve = nullptr;
  uint32_t curve_length = 0;
  const bool curves = qmx_template_get_part(t->tpl, 'S', &curve, &curve_length) == 0 && curve_length == 4;
  uint8_t* data = nullptr;
  uint32_t data_length = 0;
  if (qmx_fusion_spectral_to_matcher(part, length, &data, &data_length, &t->by, &t->bx, nullptr, nullptr, 1, nullptr,
                                     curves ? curve : nullptr))
    return false;
  t->block_map.assign(data, data + data_length);
  tee_heap_free(data);
  return true;
}

// The spectral matcher's raw score of a pair at a pose (AT_POSE) or after
// its own search; the pose it ends at.
int spectral(const Touch& a, const Touch& b, uint32_t flags, qmx_spectral_pose* pose, std::vector<uint8_t>* work) {
  const uint32_t need = qmx_spectral_match_required_mem(a.block_map.data(), static_cast<uint32_t>(a.block_map.size()),
                                                        b.block_map.data(), static_cast<uint32_t>(b.block_map.size()),
                                                        flags);
  if (work->size() < need) work->resize(need);
  uint16_t record[QMX_SPECTRAL_RECORD_WORDS] = {};
  if (qmx_spectral_match(work->data(), need, a.block_map.data(), static_cast<uint32_t>(a.block_map.size()),
                         b.block_map.data(), static_cast<uint32_t>(b.block_map.size()), 0, record, nullptr, pose,
                         flags | QMX_SPECTRAL_RAW_SCORE))
    return -1;
  return record[0];
}

// The match-on-card comparison of the two touches' cards and the spectral
// stage's starting pose it gives (in the block maps' frames), as the qor
// verifier makes them.
struct CardPose {
  uint16_t matched = 0;
  uint16_t score = 0;
  bool trusted = false;  // the cards agree on 8 minutiae or more
  qmx_moc_pose moc{};
  int32_t dx = 0;        // the card pose in pixels
  int32_t dy = 0;
  qmx_alignment_pose hint{};
};

CardPose card_pose(const Touch& a, const Touch& b, int32_t r360) {
  const uint8_t* card_a = nullptr;
  const uint8_t* card_b = nullptr;
  uint32_t la = 0, lb = 0;
  qmx_template_get_part(a.tpl, QMX_TEMPLATE_ISO_COMPACT_CARD, &card_a, &la);
  qmx_template_get_part(b.tpl, QMX_TEMPLATE_ISO_COMPACT_CARD, &card_b, &lb);
  uint16_t moc[QMX_MOC_RECORD_WORDS] = {};
  moc[1] = QMX_MOC_RECORD_ASK;
  CardPose c;
  qmx_moc_enroll_verify(card_a, la, card_b, lb, &c.moc, 0, nullptr, moc,
                        r360 ? QMX_MOC_EXTRA | QMX_MOC_WIDE_ROTATION : QMX_MOC_EXTRA);
  c.matched = moc[4];
  c.score = moc[0];
  c.trusted = c.matched >= 8;
  c.dx = c.moc.dx * 197 / 100;
  c.dy = c.moc.dy * 197 / 100;
  c.hint = qmx_alignment_hint(c.moc.rotation, c.dx, c.dy, a.bx, a.by, b.bx, b.by);
  return c;
}

// The refinement stage's search and comparison settings, as its verifier has them.
constexpr qmx_spectral_alignment_params kRefineParams = {4, 16, 32, 7, 96, 256, 1, 21, 21, 21, 64};

// The two spectral stages of a pair as the verifier chain runs them: stage
// 2 on the block maps (at the card pose when the cards agree, else its own
// search), then stage 2's local refinement of the 'M' maps from the pose
// the qor verifier hands on.
struct Chain {
  CardPose card;
  uint32_t flags = 0;           // stage 1's matcher flags
  int stage1 = 0;               // stage 1's raw score
  qmx_spectral_pose stage1_pose{};
  qmx_spectral_search_pose stage2{};  // its score and pairs filled in
};

Chain run_chain(const Touch& a, const Touch& b, int32_t r360, std::vector<uint8_t>* work) {
  Chain c;
  c.card = card_pose(a, b, r360);
  c.flags = QMX_SPECTRAL_EXTRA | QMX_SPECTRAL_NO_SAMPLING | QMX_SPECTRAL_WIDE_FINE;
  if (r360) c.flags |= QMX_SPECTRAL_FULL_TURN;
  if (c.card.trusted) c.flags |= QMX_SPECTRAL_AT_POSE;
  c.stage1_pose = {c.card.hint.angle, c.card.hint.dx, c.card.hint.dy};
  c.stage1 = spectral(a, b, c.flags, &c.stage1_pose, work);
  const qmx_spectral_pose& pose = c.stage1_pose;
  const qmx_alignment_pose found = qmx_alignment_hint(pose.angle, pose.x, pose.y, -a.bx, -a.by, -b.bx, -b.by);
  const qmx_spectral_pose start = c.card.trusted ? qmx_spectral_pose{c.card.moc.rotation, c.card.dx, c.card.dy}
                                                 : qmx_spectral_pose{found.angle, found.dx, found.dy};
  qmx_spectral_search_pose s0;
  qmx_spectral_pose_to_search(&start, a.map, b.map, &s0);
  qmx_spectral_pose_search(&s0, b.map, a.map, &kRefineParams, &c.stage2);
  uint16_t v[QMX_SPECTRAL_ALIGNMENT_VALUES];
  qmx_spectral_pose_features(a.map, b.map, &c.stage2, &kRefineParams, v);
  c.stage2.score = v[0];
  c.stage2.pairs = v[1];
  return c;
}

void run_pair(Pair* p, int32_t r360, bool brute) {
  const Touch& a = *p->a;
  const Touch& b = *p->b;
  std::vector<uint8_t> work;
  const Chain chain = run_chain(a, b, r360, &work);
  p->matched = chain.card.matched;
  p->moc_score = chain.card.score;
  p->at_card = chain.card.trusted;
  const uint32_t flags = chain.flags;
  p->s_found = chain.stage1;
  p->s_found_angle = chain.stage1_pose.angle;
  p->s_found_x = chain.stage1_pose.x;
  p->s_found_y = chain.stage1_pose.y;
  p->v_found = chain.stage2.score;
  p->v_found_pairs = chain.stage2.pairs;
  p->v_pose = chain.stage2;
  {
    const qmx_spectral_alignment_params& params = kRefineParams;
    uint16_t v[QMX_SPECTRAL_ALIGNMENT_VALUES];
    if (!brute) return;
    // Stage 2 brute force: rotations +-90 degrees every 4 steps of 512,
    // whole-block offsets over the map; then every step and eighth block
    // around the best.
    const int32_t rows = b.map->block_rows, cols = b.map->block_cols;
    int best_v = -1;
    qmx_spectral_search_pose bp{};
    auto eval = [&](int32_t ang, int32_t x, int32_t y) {
      qmx_spectral_search_pose q{ang, x, y, 0, 0};
      qmx_spectral_pose_features(a.map, b.map, &q, &params, v);
      if (v[0] > best_v) {
        best_v = v[0];
        bp = q;
        bp.score = v[0];
        bp.pairs = v[1];
      }
    };
    for (int32_t ang = -128; ang <= 128; ang += 4)
      for (int32_t y = -32 * rows; y <= 32 * rows; y += 32)
        for (int32_t x = -32 * cols; x <= 32 * cols; x += 32) eval(ang, x, y);
    const qmx_spectral_search_pose c = bp;
    for (int32_t ang = c.angle - 4; ang <= c.angle + 4; ++ang)
      for (int32_t y = c.y - 32; y <= c.y + 32; y += 8)
        for (int32_t x = c.x - 32; x <= c.x + 32; x += 8) eval(ang, x, y);
    p->v_best = best_v;
    p->v_best_pose = bp;
    p->v_best_pairs = bp.pairs;
  }
  // Stage 1 brute force at poses (8-bit angle, pixels).
  {
    int best_s = -1;
    qmx_spectral_pose bp{};
    auto eval = [&](int32_t ang, int32_t x, int32_t y) {
      qmx_spectral_pose q{static_cast<uint8_t>(ang & 255), x, y};
      const int s = spectral(a, b, (flags & ~QMX_SPECTRAL_AT_POSE) | QMX_SPECTRAL_AT_POSE, &q, &work);
      if (s > best_s) {
        best_s = s;
        bp = {static_cast<uint8_t>(ang & 255), x, y};
      }
    };
    for (int32_t ang = -64; ang <= 64; ang += 2)
      for (int32_t y = -150; y <= 150; y += 6)
        for (int32_t x = -120; x <= 120; x += 6) eval(ang, x, y);
    const qmx_spectral_pose c = bp;
    const int32_t ca = static_cast<int8_t>(c.angle);
    for (int32_t ang = ca - 2; ang <= ca + 2; ++ang)
      for (int32_t y = c.y - 6; y <= c.y + 6; y += 2)
        for (int32_t x = c.x - 6; x <= c.x + 6; x += 2) eval(ang, x, y);
    p->s_best = best_s;
    p->s_best_angle = bp.angle;
    p->s_best_x = bp.x;
    p->s_best_y = bp.y;
  }
}


// The spectral stage's pose of a pair as the verifier chain makes it (stage
// 1's card pose or search, then stage 2's local refinement).
qmx_spectral_search_pose stage2_pose(const Touch& a, const Touch& b, int32_t r360, int* value) {
  std::vector<uint8_t> work;
  const qmx_spectral_search_pose best = run_chain(a, b, r360, &work).stage2;
  *value = best.score;
  return best;
}

// A group: one probe against the touches cut from one enrolment print. The
// touches differ by known shifts in that print, so one pose of the print on
// the probe gives the pose of every touch; the pose that makes all of them
// agree best (a brute-force search over the print's pose) stands in for the
// truth.
struct Group {
  const Touch* b;
  std::vector<const Touch*> a;
  bool genuine;
  qmx_spectral_search_pose joint{};
  int joint_sum = 0;
  std::vector<qmx_spectral_search_pose> found, at_joint;
};

double g_sx = 1, g_sy = 1;  // extractor pixels per sensor pixel

// The pose of touch k given the pose of touch 0.
qmx_spectral_search_pose carry_pose(const Group& g, size_t k, const qmx_spectral_search_pose& p0) {
  const double step = g.a[0]->map->block_step;
  const double dx = (g.a[k]->ox - g.a[0]->ox) * g_sx / step, dy = (g.a[k]->oy - g.a[0]->oy) * g_sy / step;
  const double ang = p0.angle * 2 * 3.14159265358979323846 / 512;
  const double c = cos(ang), n = sin(ang);
  qmx_spectral_search_pose p = p0;
  p.x = p0.x + static_cast<int32_t>(lround(32 * (c * dx - n * dy)));
  p.y = p0.y + static_cast<int32_t>(lround(32 * (n * dx + c * dy)));
  return p;
}

int joint_value(const Group& g, const qmx_spectral_search_pose& p0, std::vector<qmx_spectral_search_pose>* each) {
  int sum = 0;
  for (size_t k = 0; k < g.a.size(); ++k) {
    qmx_spectral_search_pose p = carry_pose(g, k, p0);
    uint16_t v[QMX_SPECTRAL_ALIGNMENT_VALUES];
    qmx_spectral_pose_features(g.a[k]->map, g.b->map, &p, &kRefineParams, v);
    sum += v[0];
    if (each) {
      p.score = v[0];
      p.pairs = v[1];
      (*each)[k] = p;
    }
  }
  return sum;
}

void run_group(Group* g, int32_t r360) {
  for (const Touch* a : g->a) {
    int value = 0;
    g->found.push_back(stage2_pose(*a, *g->b, r360, &value));
  }
  const int32_t rows = g->b->map->block_rows, cols = g->b->map->block_cols;
  int best = -1;
  qmx_spectral_search_pose bp{};
  auto eval = [&](int32_t ang, int32_t x, int32_t y) {
    const qmx_spectral_search_pose q{ang, x, y, 0, 0};
    const int s = joint_value(*g, q, nullptr);
    if (s > best) best = s, bp = q;
  };
  for (int32_t ang = -128; ang <= 128; ang += 6)
    for (int32_t y = -48 * rows; y <= 48 * rows; y += 64)
      for (int32_t x = -48 * cols; x <= 48 * cols; x += 64) eval(ang, x, y);
  // The found poses carried back to touch 0 are candidates too.
  for (size_t k = 0; k < g->a.size(); ++k) {
    qmx_spectral_search_pose back = g->found[k];
    qmx_spectral_search_pose zero{back.angle, 0, 0, 0, 0};
    const qmx_spectral_search_pose shift = carry_pose(*g, k, zero);
    eval(back.angle, back.x - shift.x, back.y - shift.y);
  }
  for (int pass = 0; pass < 3; ++pass) {
    const qmx_spectral_search_pose c = bp;
    const int32_t da = pass == 0 ? 3 : 1, dxy = pass == 0 ? 32 : (pass == 1 ? 16 : 8);
    for (int32_t ang = c.angle - 2 * da; ang <= c.angle + 2 * da; ang += da)
      for (int32_t y = c.y - 2 * dxy; y <= c.y + 2 * dxy; y += dxy)
        for (int32_t x = c.x - 2 * dxy; x <= c.x + 2 * dxy; x += dxy) eval(ang, x, y);
  }
  g->joint = bp;
  g->joint_sum = best;
  g->at_joint.resize(g->a.size());
  joint_value(*g, bp, &g->at_joint);
}

// Runs work(i) for i in 0 .. count-1 on `jobs` threads, showing the share
// done on stderr (the brute-force searches take minutes).
template <typename Work>
void run_threads(const char* what, size_t count, int jobs, Work work) {
  std::atomic<size_t> next{0}, done{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < count;) {
        work(i);
        ++done;
      }
    });
  fp::tools::Progress progress(what, count);
  while (done < count) {
    progress.update(done);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  progress.update(count);
  for (auto& t : threads) t.join();
}

int run_joint(std::vector<Touch>& touches, int32_t r360, int max_groups, int jobs, bool impostors, FILE* o) {
  std::vector<Group> groups;
  for (const Touch& b : touches) {
    if (b.impression <= 16) continue;
    std::map<std::string, std::vector<const Touch*>> by_print;
    for (const Touch& a : touches)
      if (a.impression <= 16 && a.finger == b.finger && a.print != b.print) by_print[a.print].push_back(&a);
    for (auto& [print, list] : by_print)
      if (list.size() >= 2) groups.push_back({&b, list, true});
  }
  if (static_cast<int>(groups.size()) > max_groups) {
    std::vector<Group> kept;
    for (int i = 0; i < max_groups; ++i) kept.push_back(groups[i * groups.size() / max_groups]);
    groups.swap(kept);
  }
  if (impostors) {
    const size_t genuine = groups.size();
    for (size_t i = 0; i < genuine; ++i) {
      // The same stored print against the probe of another finger.
      const Group& g = groups[i];
      for (const Touch& b : touches) {
        if (b.impression <= 16 || b.finger == g.b->finger || b.impression != g.b->impression) continue;
        if ((b.finger + i) % 7 != 0) continue;
        groups.push_back({&b, g.a, false});
        break;
      }
    }
  }
  run_threads("fp_fourier_check: groups", groups.size(), jobs, [&](size_t i) { run_group(&groups[i], r360); });
  fprintf(o, "kind,probe,stored,joint_sum,k,found_v,found_pairs,joint_v,joint_pairs,d_angle,d_blocks\n");
  for (const Group& g : groups) {
    for (size_t k = 0; k < g.a.size(); ++k) {
      const auto& f = g.found[k];
      const auto& j = g.at_joint[k];
      const int da = ((f.angle - j.angle) % 512 + 512 + 256) % 512 - 256;
      fprintf(o, "%s,%u_%u,%u_%u,%d,%zu,%d,%d,%d,%d,%d,%.2f\n", g.genuine ? "genuine" : "impostor", g.b->finger,
              g.b->impression, g.a[k]->finger, g.a[k]->impression, g.joint_sum, k, f.score, f.pairs, j.score, j.pairs,
              da, hypot(f.x - j.x, f.y - j.y) / 32.0);
    }
  }
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: fp_fourier_check --chip ID --images DIR [--pairs N] [--impostors] [--jobs J] [--out FILE]\n"
    "                        [--brute-every K] [--joint | --stats]\n"
    "How close the two spectral stages come to the best pose of a pair (a diagnosis tool):\n"
    "impressions 1 .. 16 of a finger are stored touches, the later ones probes.\n"
    "  --chip ID         a chip of the board: its sensor, preprocessing and stages\n"
    "  --images DIR      touches in fp_eval's layout with a corpus.csv (fp_corpus, fp_touch and\n"
    "                    fp_cut_prints write one), of the chip's sensor size: a touch that\n"
    "                    cannot be read or is another size stops the run\n"
    "  --pairs N         at most N genuine pairs, spread over all (1 .. 1000000, default all)\n"
    "  --impostors       as many impostor pairs besides\n"
    "  --jobs J          threads (1 .. 256, default one per processor); the table does not\n"
    "                    depend on it\n"
    "  --out FILE        the table (default stdout); its folder made and the file tried first\n"
    "  --brute-every K   the fine grid search on every K-th pair only (0: none; default 1)\n"
    "  --joint           per probe, the stored touches scored together at one pose instead\n"
    "  --stats           per touch, its block map's and 'M' map's figures instead\n"
    "Output files:\n"
    "  --out FILE (or stdout), one line per pair:\n"
    "  kind,a,b,matched,moc,at_card,s_found,s_best,s_fa,s_fx,s_fy,s_ba,s_bx,s_by,v_found,v_best,\n"
    "  v_fpairs,v_bpairs,v_fa,v_fx,v_fy,v_ba,v_bx,v_by,f9,f30\n"
    "    kind genuine or impostor; a the stored touch, b the probe (<finger>_<impression>);\n"
    "    matched and moc the match-on-card count and score, at_card 1 where the qor verifier\n"
    "    keeps the card pose; s_* stage 1's raw score at its pose (found) and the grid's best\n"
    "    (best) with their poses (angle in 1/256 turn, x, y in map blocks); v_* stage 2's\n"
    "    value 0 and pair counts at its pose and the grid's best, with their poses (angle in\n"
    "    1/512 turn); f9, f30 the vyn verifier's features 9 and 30\n"
    "  with --joint: kind,probe,stored,joint_sum,k,found_v,found_pairs,joint_v,joint_pairs,\n"
    "    d_angle,d_blocks: each stored touch's value 0 and pairs at its own pose and at the\n"
    "    joint one, and the two poses' gap (1/512 turn, blocks)\n"
    "  with --stats: touch,b_blocks,b_data,b_freq_med,m_blocks,m_present,m_freq_med,m_dist_med,\n"
    "    m_coh_med,m_str_med,m_con_med: block map blocks, with data, median frequency; 'M' map\n"
    "    blocks, present, median frequency, distinctness, coherence, strength, contrast\n"
    "  stderr: progress, labelled fp_fourier_check, and the chip's settings.\n";

int main(int argc, char** argv) {
  uint32_t hw = 0;
  std::string dir, out;  // out empty: stdout
  int max_pairs = 1000000, brute_every = 1;
  int jobs = static_cast<int>(fp::tools::default_jobs());
  bool impostors = false, joint = false, stats = false;
  fp::tools::Args args("fp_fourier_check", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--chip")) {
      hw = args.chip();
    } else if (args.option("--images")) {
      dir = args.text();
    } else if (args.option("--pairs")) {
      max_pairs = static_cast<int>(args.number(1, 1000000));
    } else if (args.option("--jobs")) {
      jobs = static_cast<int>(args.number(1, 256));
    } else if (args.option("--brute-every")) {
      brute_every = static_cast<int>(args.number(0, 1000));
    } else if (args.option("--out")) {
      out = args.text();
    } else if (args.flag("--stats")) {
      stats = true;
    } else if (args.flag("--joint")) {
      joint = true;
    } else if (args.flag("--impostors")) {
      impostors = true;
    } else {
      args.unknown();
    }
  }
  args.need(hw != 0, "--chip");
  args.need(!dir.empty(), "--images");
  args.contradict("--joint", "--stats", "each writes a table of its own in place of the pairs'");
  // The output is opened before the work, which takes minutes: a path that
  // cannot take it stops the run now, naming the path and the reason.
  FILE* o = fp::tools::open_output_before_work("fp_fourier_check", out);
  if (o == nullptr) return fp::tools::kWriteExit;
  qsee_log_set_mask(0);
  fp::diagnose::DiagChip chip;
  if (!fp::diagnose::diag_chip_setup("fp_fourier_check", hw, &chip)) return 1;
  const uint16_t rows = chip.rows, cols = chip.cols;
  const fp_algo_built built = chip.built;
  qmx_context* context = qmx_algorithm_get_context(built.algorithm);
  const int32_t r360 = qmx_context_get_int(context, "qmx.algorithm.360", 1);
  fprintf(stderr, "size id %d, 360 %d, fsearch %d, hr %d, extractor dpi %d\n",
          qmx_context_get_int(context, "qmx.algorithm.sensor_size", 0), r360,
          qmx_context_get_int(context, "qmx.qor.spectral_fullsearch", 0),
          qmx_context_get_int(context, "qmx.qor.spectral_increase_hr_search_range", 1),
          qmx_context_get_int(context, "qmx.extractor.dpi", 500));

  std::vector<Touch> touches;
  FILE* csv = fopen((dir + "/corpus.csv").c_str(), "r");
  if (!csv) {
    fprintf(stderr, "fp_fourier_check: %s/corpus.csv: cannot be read (%s)\n", dir.c_str(), strerror(errno));
    return 1;
  }
  char line[512];
  bool real = false;
  if (fgets(line, sizeof line, csv)) real = strstr(line, ",print,") != nullptr;
  std::vector<std::string> lines;
  while (fgets(line, sizeof line, csv)) lines.emplace_back(line);
  fclose(csv);
  fp::tools::Progress reading("fp_fourier_check: touches", lines.size());
  for (size_t k = 0; k < lines.size(); reading.update(++k)) {
    const char* text = lines[k].c_str();
    Touch t;
    char print[64] = "";
    if (real) {
      unsigned set = 0;
      char role[16] = "";
      if (sscanf(text, "%u,%u,%u,%63[^,],%15[^,],%d,%d", &t.finger, &t.impression, &set, print, role, &t.ox, &t.oy) !=
          7)
        continue;
      t.print = print;
    } else {
      if (sscanf(text, "%u,%u", &t.finger, &t.impression) != 2) continue;
      t.print = std::to_string(t.impression);
    }
    const std::string path = dir + "/" + std::to_string(t.finger) + "_" + std::to_string(t.impression) + ".pgm";
    // A touch that cannot be read, or another sensor's, stops the run: the
    // figures of the touches left would pass for the folder's.
    std::vector<uint8_t> pixels;
    if (!fp::diagnose::diag_read_touch("\nfp_fourier_check", path, hw, chip, &pixels)) return 1;
    fp_algo_preprocess_buffer(built.option, context, pixels.data(), cols, rows);
    const uint16_t dpi = static_cast<uint16_t>(built.option->dpi);
    qmx_image* img = qmx_image_create(rows, cols, dpi, dpi, pixels.data(), 0);
    if (img) qmx_algorithm_extract_template(built.algorithm, img, nullptr, &t.tpl);
    qmx_image_release(img);
    const uint8_t* m = nullptr;
    uint32_t ml = 0;
    if (!t.tpl || !decode_block_map(&t) || qmx_template_get_part(t.tpl, 'M', &m, &ml) ||
        qmx_feature_map_decode(m, ml, &t.map))
      continue;
    touches.push_back(std::move(t));
  }
  fprintf(stderr, "%zu touches\n", touches.size());

  {
    uint16_t h = 0, v = 0, r = 0, c = 0;
    qmx_algorithm_get_template_geometry(built.algorithm, static_cast<uint16_t>(built.option->dpi),
                                        static_cast<uint16_t>(built.option->dpi), rows, cols, &h, &v, &r, &c);
    g_sx = static_cast<double>(c) / cols;
    g_sy = static_cast<double>(r) / rows;
  }
  if (stats) {
    // Per touch: the block map's blocks with data and their frequencies, the
    // 'M' map's present blocks, frequencies, distinctness, coherence, strength.
    FILE* so = o;
    fprintf(so, "touch,b_blocks,b_data,b_freq_med,m_blocks,m_present,m_freq_med,m_dist_med,m_coh_med,m_str_med,m_con_med\n");
    for (const Touch& t : touches) {
      const uint8_t* bm = t.block_map.data();
      const uint32_t nb = uint32_t{bm[6]} * bm[7];
      std::vector<int> bf;
      for (uint32_t i = 0; i < nb; ++i)
        if (bm[10 + 2 * i + 1]) bf.push_back(bm[10 + 2 * i + 1]);
      std::vector<int> mf, md, mc, ms, mv;
      const uint32_t nm = uint32_t{t.map->block_rows} * t.map->block_cols;
      for (uint32_t i = 0; i < nm; ++i) {
        const uint8_t* b = t.map->blocks + i * QMX_FEATURE_BLOCK_BYTES;
        if (!b[QMX_FEATURE_PRESENCE]) continue;
        mf.push_back(b[1]);
        md.push_back(b[2]);
        mc.push_back(b[3]);
        ms.push_back(b[4]);
        mv.push_back(b[5]);
      }
      auto med = [](std::vector<int> v) {
        if (v.empty()) return -1;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      fprintf(so, "%u_%u,%u,%zu,%d,%u,%zu,%d,%d,%d,%d,%d\n", t.finger, t.impression, nb, bf.size(), med(bf), nm,
              mf.size(), med(mf), med(md), med(mc), med(ms), med(mv));
    }
    return finish_output(o, out);
  }
  if (joint) {
    run_joint(touches, r360, max_pairs, jobs, impostors, o);
    return finish_output(o, out);
  }
  std::vector<Pair> pairs;
  for (const Touch& b : touches) {
    if (b.impression <= 16) continue;
    for (const Touch& a : touches) {
      if (a.impression > 16 || a.finger != b.finger || a.print == b.print) continue;
      pairs.push_back({&a, &b, true});
    }
  }
  // A spread of at most max_pairs genuine pairs.
  if (static_cast<int>(pairs.size()) > max_pairs) {
    std::vector<Pair> kept;
    for (int i = 0; i < max_pairs; ++i) kept.push_back(pairs[i * pairs.size() / max_pairs]);
    pairs.swap(kept);
  }
  const size_t genuine = pairs.size();
  if (impostors) {
    // Probe of one finger against a stored touch of the next finger.
    size_t k = 0;
    for (const Touch& b : touches) {
      if (b.impression <= 16) continue;
      for (const Touch& a : touches) {
        if (a.impression > 16 || a.finger == b.finger || a.impression != 1 + (k % 16)) continue;
        pairs.push_back({&a, &b, false});
        if (++k % 4 == 0) break;
      }
      if (pairs.size() >= 2 * genuine) break;
    }
  }
  // The verifier's own features, one thread (the context is shared).
  for (Pair& p : pairs) {
    uint16_t* f = nullptr;
    uint8_t type = 0;
    qmx_transform* xf = nullptr;
    if (qmx_verifier_vyn_match(context, p.a->tpl, p.b->tpl, &f, &type, &xf) == 0 && f && type == 57) {
      p.f9 = f[9];
      p.f30 = f[30];
    }
    tee_heap_free(f);
    qmx_transform_release(xf);
  }
  run_threads("fp_fourier_check: pairs", pairs.size(), jobs,
              [&](size_t i) { run_pair(&pairs[i], r360, brute_every > 0 && (i % brute_every) == 0); });

  fprintf(o,
          "kind,a,b,matched,moc,at_card,s_found,s_best,s_fa,s_fx,s_fy,s_ba,s_bx,s_by,v_found,v_best,v_fpairs,v_bpairs,"
          "v_fa,v_fx,v_fy,v_ba,v_bx,v_by,f9,f30\n");
  for (const Pair& p : pairs) {
    fprintf(o, "%s,%u_%u,%u_%u,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d\n",
            p.genuine ? "genuine" : "impostor", p.a->finger, p.a->impression, p.b->finger, p.b->impression, p.matched,
            p.moc_score, p.at_card, p.s_found, p.s_best, static_cast<int8_t>(p.s_found_angle), p.s_found_x,
            p.s_found_y, static_cast<int8_t>(p.s_best_angle), p.s_best_x, p.s_best_y, p.v_found, p.v_best,
            p.v_found_pairs, p.v_best_pairs, norm512(p.v_pose.angle), p.v_pose.x, p.v_pose.y, norm512(p.v_best_pose.angle),
            p.v_best_pose.x, p.v_best_pose.y, p.f9, p.f30);
  }
  return finish_output(o, out);
}
