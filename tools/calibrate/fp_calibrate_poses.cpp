/*
 * Scores a fused candidate's stored templates against the probe about poses other than the deepest
 * stage's alone. chain_poses runs each aligned template through the stage chain and keeps the
 * transforms identification would carry. score_poses reads the candidate, calls chain_poses, ranks
 * the compared templates by stage score and correlates the chosen ones about the narrow, wide,
 * linked and full-search poses. It then releases the chain's transforms with release_chain_poses.
 * Every search adds its thread CPU time and a count to one PoseCosts slot: narrow 0, wide 1, link
 * 2, full 3, chain 4.
 */
#include "fp_calibrate_poses.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "fp_algorithm.h"
#include "fp_calibrate_candidates.h"
#include "qmx_algorithm.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "qmx_verify.h"
#include "ridge_correlate.h"
#include "tee/heap.h"

namespace fp::calibrate {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds as milliseconds: 2 s and 500000 ns give 2000.5.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

qmx_ridge_image* ridge_image_of(const qmx_template* tpl) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  qmx_ridge_image* image = nullptr;
  // Null on a missing part, a null part pointer or a failed decode; otherwise the caller owns the
  // decoded image.
  if (qmx_template_get_part(tpl, QMX_TEMPLATE_RIDGE, &data, &length) != 0 || data == nullptr ||
      qmx_ridge_image_decode(data, length, &image) != 0) {
    return nullptr;
  }
  return image;
}

namespace {

// One degree is 182 of 65536.
constexpr int32_t kDegree = 182;

// The best correlation of a and b over every turn of +-30 degrees in 2-degree
// steps and every shift where the touches overlap: A's centre is turned onto
// B's and the shifts about it are covered by whole-sample searches of one
// radius (the one that sums least) from starts spaced by their width.
uint16_t full_search(const qmx_ridge_image* a, const qmx_ridge_image* b) {
  const int32_t range_y = std::max<int32_t>(a->rows, b->rows) - 6;
  const int32_t range_x = std::max<int32_t>(a->cols, b->cols) - 4;
  int32_t radius = 8, least = -1;
  // Picks the tile radius whose starts cost least: for 101 offsets an axis, r=8 needs 6 x 6 starts
  // of 289 samples (10404), and r=25 needs 2 x 2 of 2601 (also 10404), but the strict < keeps the
  // first, r=8.
  for (int32_t r = 8; r <= 32; ++r) {
    const int32_t w = 2 * r + 1;
    const int32_t ny = (2 * range_y + 1 + w - 1) / w, nx = (2 * range_x + 1 + w - 1) / w;
    const int32_t cost = ny * nx * w * w;
    if (least < 0 || cost < least) {
      least = cost;
      radius = r;
    }
  }
  const int32_t w = 2 * radius + 1;
  const int32_t ny = (2 * range_y + 1 + w - 1) / w, nx = (2 * range_x + 1 + w - 1) / w;
  const double ca_x = (a->cols - 1) / 2.0, ca_y = (a->rows - 1) / 2.0;
  const double cb_x = (b->cols - 1) / 2.0, cb_y = (b->rows - 1) / 2.0;
  const qmx_ridge_search search{0, 0, radius};
  int32_t best = 0;
  // The turn is in degrees here and in 65536ths in the start, hence kDegree.
  for (int32_t deg = -30; deg <= 30; deg += 2) {
    const double t = deg * M_PI / 180;
    for (int32_t iy = 0; iy < ny; ++iy) {
      for (int32_t ix = 0; ix < nx; ++ix) {
        // The start's offset in A's frame; A's sample p meets B at R (p + o - cA) + cB.
        const double ox = (ix - (nx - 1) / 2.0) * w, oy = (iy - (ny - 1) / 2.0) * w;
        const double px = ox - ca_x, py = oy - ca_y;
        // Shifts are in sixteenths of a sample; at turn 0 and offset 0 the start is 16 * (cB -
        // cA).
        const qmx_ridge_pose start{deg * kDegree,
                                   static_cast<int32_t>(std::lround(16 * (std::cos(t) * px - std::sin(t) * py + cb_x))),
                                   static_cast<int32_t>(std::lround(16 * (std::sin(t) * px + std::cos(t) * py + cb_y)))};
        qmx_ridge_match m{};
        // A start whose correlation fails is skipped, so best stays 0 if every one fails.
        if (qmx_ridge_correlate(a, b, &start, &search, &m) == 0) best = std::max(best, m.score);
      }
    }
  }
  return static_cast<uint16_t>(best);
}

uint16_t narrow_at(qmx_context* context, qmx_template* a, qmx_template* b, const qmx_transform* pose,
                   const qmx_ridge_search& search, PoseCosts* costs, int slot) {
  // No pose scores 0 without a call; a failed call scores 0 but its time and count still go to the
  // slot.
  if (pose == nullptr) return 0;
  const double t0 = thread_cpu_ms();
  qmx_ridge_match m{};
  const int rc = qmx_ridge_match_templates(context, a, b, pose, &search, &m);
  costs->ms[slot] += thread_cpu_ms() - t0;
  costs->count[slot]++;
  return rc == 0 ? static_cast<uint16_t>(m.score) : 0;
}

}  // namespace

bool chain_poses(qmx_algorithm* algorithm, const qmx_multitemplate* mt, qmx_template* probe,
                 std::vector<ChainPose>* out, PoseCosts* costs) {
  out->clear();
  qmx_context* context = algorithm->context;
  const qmx_stage* last = qmx_stage_chain_last(algorithm->stages);
  // A null mt never enters the loop, so *out stays empty and the result is false.
  bool ok = mt != nullptr;
  for (const qmx_store_node* node = ok ? qmx_multitemplate_aligned_after(mt, nullptr) : nullptr; node != nullptr && ok;
       node = qmx_multitemplate_aligned_after(mt, node)) {
    ChainPose it;
    it.node = node;
    it.own = qmx_multitemplate_node_transform(mt, node);
    // Each stage refines the pose the one before it handed on, as
    // identification carries a template's match from stage to stage.
    const double t0 = thread_cpu_ms();
    qmx_transform* tr = nullptr;
    for (const qmx_stage* s = algorithm->stages->first; s != nullptr && ok; s = s->next) {
      // The copy is taken just before the last stage overwrites tr; with a single stage tr is
      // still null there, so before stays null.
      if (s == last && tr != nullptr) it.before = qmx_transform_copy(tr);
      uint16_t* features = nullptr;
      uint8_t count = 0;
      // tr goes in as the previous stage's pose and comes back refined; a failing stage ends both
      // loops.
      ok = s->match_verifier != nullptr &&
           s->match_verifier->match(context, node->tpl, probe, &features, &count, &tr) == 0;
      tee_heap_free(features);
    }
    if (costs != nullptr) {
      costs->ms[4] += thread_cpu_ms() - t0;
      costs->count[4]++;
    }
    it.deepest = tr;
    // Pushed even after a failed stage, so release_chain_poses still frees its transforms.
    out->push_back(it);
  }
  return ok;
}

void release_chain_poses(std::vector<ChainPose>* items) {
  for (ChainPose& it : *items) {
    qmx_transform_release(it.own);
    qmx_transform_release(it.before);
    qmx_transform_release(it.deepest);
  }
  items->clear();
}

bool score_poses(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe,
                 const std::vector<uint16_t>& scores, uint32_t after, uint32_t top, uint32_t full,
                 std::vector<TemplatePoses>* out,
                 PoseCosts* costs) {
  out->clear();
  const StoredCandidate candidate(algorithm, packed);
  qmx_context* context = algorithm->context;
  std::vector<ChainPose> items;
  bool ok = chain_poses(algorithm, candidate.mt, probe, &items, costs);
  // The chain must yield one entry per score, or nothing is scored.
  ok = ok && items.size() == scores.size();
  if (ok) {
    const uint32_t n = static_cast<uint32_t>(items.size());
    // after of 0 or at least n compares every template: with n 10 and after 4, only the first 4 in
    // store order.
    const uint32_t compared = after > 0 && after < n ? after : n;
    std::vector<uint32_t> order(compared);
    for (uint32_t i = 0; i < compared; ++i) order[i] = i;
    // Stable sort by descending score keeps the first of equals first.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return scores[x] > scores[y]; });
    // The link sources: every template by score, the first of equals first.
    std::vector<uint32_t> by_score(n);
    for (uint32_t i = 0; i < n; ++i) by_score[i] = i;
    std::stable_sort(by_score.begin(), by_score.end(), [&](uint32_t x, uint32_t y) { return scores[x] > scores[y]; });
    out->assign(n, TemplatePoses{});
    const qmx_ridge_search narrow = qmx_ridge_default_search();
    const qmx_ridge_search wide{6, 2 * kDegree, 8};
    // At least one template is taken even when top is 0.
    for (uint32_t k = 0; k < compared && k < std::max<uint32_t>(top, 1); ++k) {
      const uint32_t i = order[k];
      const ChainPose& it = items[i];
      TemplatePoses& p = (*out)[i];
      p.taken = true;
      p.deepest = narrow_at(context, it.node->tpl, probe, it.deepest, narrow, costs, 0);
      p.before = narrow_at(context, it.node->tpl, probe, it.before, narrow, costs, 0);
      p.wide = narrow_at(context, it.node->tpl, probe, it.deepest, wide, costs, 1);
      uint32_t links = 0;
      for (uint32_t j : by_score) {
        // Skips itself and templates without a deepest pose, and stops after three links; link is
        // the highest-scoring usable other, link3 the best of up to three.
        if (j == i || items[j].deepest == nullptr || links >= 3) continue;
        // The template's pose in the probe through the group's frame: the
        // other template's match after its own place, after this one's
        // place undone.
        qmx_transform* placed = qmx_transform_compose(items[j].deepest, items[j].own);
        // The other's match after its place gives the probe in the group's frame; taking this
        // template's place out of it gives a template-onto-probe pose.
        qmx_transform* pose = placed != nullptr ? qmx_transform_relative(placed, it.own) : nullptr;
        const uint16_t v = narrow_at(context, it.node->tpl, probe, pose, narrow, costs, 2);
        qmx_transform_release(pose);
        qmx_transform_release(placed);
        if (links == 0) p.link = v;
        p.link3 = std::max(p.link3, v);
        ++links;
      }
      // Only the first `full` by score get the full search, and only when both ridge parts decode.
      qmx_ridge_image* a = k < full ? ridge_image_of(it.node->tpl) : nullptr;
      qmx_ridge_image* b = k < full ? ridge_image_of(probe) : nullptr;
      if (a != nullptr && b != nullptr) {
        const double t0 = thread_cpu_ms();
        p.oracle = full_search(a, b);
        costs->ms[3] += thread_cpu_ms() - t0;
        costs->count[3]++;
      }
      qmx_ridge_image_delete(a);
      qmx_ridge_image_delete(b);
    }
  }
  // Released on every path, including a failed chain or a size mismatch.
  release_chain_poses(&items);
  return ok;
}

}  // namespace fp::calibrate
