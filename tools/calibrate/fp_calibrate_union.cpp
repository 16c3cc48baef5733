#include "fp_calibrate_union.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fp_calibrate_candidates.h"
#include "fp_calibrate_poses.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "qmx_verify.h"
#include "tee/heap.h"

namespace fp::calibrate {
namespace {

// One template of the finger as the union needs it.
struct Linked {
  const qmx_store_node* node = nullptr;
  qmx_transform* own = nullptr;  // the group's frame onto the template
  uint8_t group = QMX_GROUP_NONE;
  bool linked = false;
};

// pose after the probe-frame correction that takes `from` onto `to`
// (to after from undone): the best template's search moves every template
// placed from its match alike.
qmx_ridge_pose corrected(const qmx_ridge_pose& pose, const qmx_ridge_pose& from, const qmx_ridge_pose& to) {
  const int32_t turn = to.angle - from.angle;
  const double t = turn * 2.0 * M_PI / 65536.0;
  const double ux = pose.dx - from.dx, uy = pose.dy - from.dy;
  qmx_ridge_pose out;
  out.angle = (pose.angle + turn) & 0xFFFF;
  out.dx = static_cast<int32_t>(std::lround(std::cos(t) * ux - std::sin(t) * uy + to.dx));
  out.dy = static_cast<int32_t>(std::lround(std::sin(t) * ux + std::cos(t) * uy + to.dy));
  return out;
}

// How far the centre of a stored image of rows x cols samples, placed at
// pose, lies from the probe's centre (squared, 1/16 samples).
double centre_distance(const qmx_ridge_pose& pose, const qmx_ridge_image* stored, const qmx_ridge_image* probe) {
  const double t = pose.angle * 2.0 * M_PI / 65536.0;
  const double x = 16.0 * (stored->cols - 1) / 2.0, y = 16.0 * (stored->rows - 1) / 2.0;
  const double px = std::cos(t) * x - std::sin(t) * y + pose.dx - 16.0 * (probe->cols - 1) / 2.0;
  const double py = std::sin(t) * x + std::cos(t) * y + pose.dy - 16.0 * (probe->rows - 1) / 2.0;
  return px * px + py * py;
}

}  // namespace

const char* const kUnionHeader =
    "probe,finger,kind,score,fused,best,group,linked,covering,capped,single,searched,union,union_corr,union_share,"
    "union_nearest,union_unsearched,single_share,union_refined,others,moved,turned,moved_x,moved_y\n";

std::string union_cells(bool fused, const UnionScore& u) {
  char line[256];
  if (!fused || !u.found) {
    snprintf(line, sizeof line, "%d,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", fused ? 1 : 0);
    return line;
  }
  snprintf(line, sizeof line, "1,%u,%u,%u,%u,%u,%u,%d,%d,%d,%d,%d,%d,%d,%d,%u,%d,%d,%d,%d", u.best, u.group, u.linked,
           u.covering, u.capped, u.single, u.searched.score, u.all.score, u.all.correlation, u.all.share,
           u.nearest.score, u.unsearched.score, u.searched.share, u.refined.score, u.searched_others, u.moved, u.turned,
           u.moved_x, u.moved_y);
  return line;
}

bool union_of_links(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe,
                    const std::vector<uint16_t>& scores, const std::vector<uint16_t>& ridge, uint8_t quality,
                    UnionScore* out, UnionCosts* costs) {
  *out = UnionScore{};
  const uint32_t n = static_cast<uint32_t>(scores.size());
  if (n == 0 || ridge.size() != n) return false;
  qmx_context* context = algorithm->context;
  // The templates the fused rule correlates, by stage score (the first of
  // equals first), and the one whose correlation it takes.
  const EvidenceRule rule = evidence_rule(context);
  const uint32_t compared = rule.after > 0 && rule.after < n ? rule.after : n;
  const uint32_t top = static_cast<uint32_t>(
      qmx_fusion_evidence_taken(static_cast<int32_t>(rule.top), qmx_quality_rated_poor(quality, rule.pass_on)));
  std::vector<uint32_t> order(compared);
  for (uint32_t i = 0; i < compared; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return scores[x] > scores[y]; });
  uint32_t best = order[0];
  for (uint32_t k = 1; k < compared && k < top; ++k) {
    if (ridge[order[k]] > ridge[best]) best = order[k];
  }
  out->best = best;
  out->single = ridge[best];

  const StoredCandidate candidate(algorithm, packed);
  if (candidate.mt == nullptr) return false;
  std::vector<Linked> items;
  for (const qmx_store_node* node = qmx_multitemplate_aligned_after(candidate.mt, nullptr); node != nullptr;
       node = qmx_multitemplate_aligned_after(candidate.mt, node)) {
    Linked it;
    it.node = node;
    uint16_t length = 0;
    const qmx_template_store* store = candidate.mt->store;
    const uint8_t* group = qmx_template_store_attr_get(store, node->key, QMX_ATTR_GROUP, &length);
    it.group = group != nullptr && length > 0 ? group[0] : QMX_GROUP_NONE;
    const uint8_t* alignment = qmx_template_store_attr_get(store, node->key, QMX_ATTR_ALIGNMENT, &length);
    it.linked = alignment != nullptr && length >= QMX_ALIGNMENT_ATTR_SIZE && it.group != QMX_GROUP_NONE;
    it.own = it.linked ? qmx_multitemplate_node_transform(candidate.mt, node) : nullptr;
    items.push_back(it);
  }
  auto release = [&items]() {
    for (Linked& it : items) qmx_transform_release(it.own);
  };
  if (items.size() != n) {
    release();
    return false;
  }
  // The best's match: the decision verifier's transform, as score_candidate
  // starts its correlation from.
  const qmx_stage* last = qmx_stage_chain_last(algorithm->stages);
  const qmx_verifier_descriptor* verifier = last != nullptr ? last->decision_verifier : nullptr;
  if (verifier == nullptr || verifier->match == nullptr) {
    release();
    return false;
  }
  uint16_t* features = nullptr;
  uint8_t count = 0;
  qmx_transform* match = nullptr;
  const int rc = verifier->match(context, items[best].node->tpl, probe, &features, &count, &match);
  tee_heap_free(features);
  if (rc != 0) {
    qmx_transform_release(match);
    release();
    return false;
  }
  qmx_ridge_image* probe_image = ridge_image_of(probe);
  const qmx_ridge_search search = qmx_ridge_default_search();
  if (match == nullptr || probe_image == nullptr ||
      qmx_ridge_match_templates(context, items[best].node->tpl, probe, match, &search, &out->searched) != 0) {
    // No pose or no part: the fused decision took 0 here, and so does the union.
    qmx_ridge_image_delete(probe_image);
    qmx_transform_release(match);
    release();
    return true;
  }
  out->found = true;
  out->group = items[best].linked ? items[best].group : QMX_GROUP_NONE;
  // The working frame as the ridge verifier reads it from the probe's size.
  const int32_t label = qmx_context_get_int(context, "qmx.extractor.dpi", 500);
  uint32_t work_x = 65536, work_y = 65536;
  qmx_ridge_working_scale(algorithm, probe_image, &work_x, &work_y);

  const double t0 = thread_cpu_ms();
  // The probe in the group's frame from the best's match; the start its
  // correlation searched about (the match itself), to correct every
  // placement by where that search went.
  qmx_transform* identity = qmx_transform_create(0, 0, 0, static_cast<int16_t>(label));
  qmx_ridge_pose start{};
  bool ok = identity != nullptr && qmx_ridge_pose_in_probe(identity, match, label, work_x, work_y,
                                                           probe_image->step, &start) == 0;
  qmx_transform_release(identity);
  qmx_transform* placed = ok && items[best].linked ? qmx_transform_compose(match, items[best].own) : nullptr;
  std::vector<qmx_ridge_image*> images;
  std::vector<qmx_ridge_pose> raw, poses;
  std::vector<uint32_t> which;
  for (uint32_t i = 0; i < n && ok; ++i) {
    const Linked& it = items[i];
    const bool member = i == best || (placed != nullptr && it.linked && it.group == out->group);
    if (!member) continue;
    qmx_ridge_image* image = ridge_image_of(it.node->tpl);
    if (image == nullptr) continue;
    qmx_ridge_pose p{};
    if (placed == nullptr) {
      p = start;  // stored without a place: the best alone
    } else if (qmx_ridge_pose_in_probe(it.own, placed, label, work_x, work_y, image->step, &p) != 0) {
      qmx_ridge_image_delete(image);
      ok = false;
      break;
    }
    images.push_back(image);
    raw.push_back(p);
    poses.push_back(corrected(p, start, out->searched.pose));
    which.push_back(i);
  }
  qmx_transform_release(placed);
  out->linked = static_cast<uint32_t>(images.size());
  std::vector<const qmx_ridge_image*> list(images.begin(), images.end());
  const double t_placed = thread_cpu_ms();
  if (ok && !list.empty() && list.size() <= 64) {
    ok = qmx_ridge_correlate_union(list.data(), poses.data(), static_cast<uint32_t>(list.size()), probe_image,
                                   &out->all) == 0;
  }
  const double t1 = thread_cpu_ms();
  // The capped union: the best and the others placed nearest the probe's centre.
  std::vector<uint32_t> near;
  if (ok && !list.empty()) {
    std::vector<std::pair<double, uint32_t>> by;
    for (uint32_t k = 0; k < list.size(); ++k) {
      by.push_back({which[k] == best ? -1.0 : centre_distance(poses[k], list[k], probe_image), k});
    }
    std::stable_sort(by.begin(), by.end());
    std::vector<const qmx_ridge_image*> sub;
    std::vector<qmx_ridge_pose> sub_poses;
    for (uint32_t k = 0; k < by.size() && k < kUnionNearest; ++k) {
      sub.push_back(list[by[k].second]);
      sub_poses.push_back(poses[by[k].second]);
    }
    out->capped = static_cast<uint32_t>(sub.size());
    ok = qmx_ridge_correlate_union(sub.data(), sub_poses.data(), static_cast<uint32_t>(sub.size()), probe_image,
                                   &out->nearest) == 0;
  }
  const double t2 = thread_cpu_ms();
  if (ok && !list.empty() && list.size() <= 64) {
    ok = qmx_ridge_correlate_union(list.data(), raw.data(), static_cast<uint32_t>(list.size()), probe_image,
                                   &out->unsearched) == 0;
    // Which of them lie over some of the probe's skin.
    for (uint32_t k = 0; k < list.size() && ok; ++k) {
      qmx_ridge_match one{};
      ok = qmx_ridge_correlate_union(&list[k], &poses[k], 1, probe_image, &one) == 0;
      if (one.shared > 0) ++out->covering;
    }
    // Each placed where its own narrow search about its placement goes.
    std::vector<qmx_ridge_pose> refined(poses);
    std::vector<double> moved, turned;
    double sum_x = 0, sum_y = 0;
    for (uint32_t k = 0; k < list.size() && ok; ++k) {
      if (which[k] == best) continue;
      qmx_ridge_match m{};
      ok = qmx_ridge_correlate(list[k], probe_image, &poses[k], &search, &m) == 0;
      if (!ok || m.shared == 0) continue;
      refined[k] = m.pose;
      // Where the search put the template's centre against where the link did.
      const double ta = poses[k].angle * 2.0 * M_PI / 65536.0, tb = m.pose.angle * 2.0 * M_PI / 65536.0;
      const double cx = 16.0 * (list[k]->cols - 1) / 2.0, cy = 16.0 * (list[k]->rows - 1) / 2.0;
      const double x =
          std::cos(tb) * cx - std::sin(tb) * cy + m.pose.dx - (std::cos(ta) * cx - std::sin(ta) * cy + poses[k].dx);
      const double y =
          std::sin(tb) * cx + std::cos(tb) * cy + m.pose.dy - (std::sin(ta) * cx + std::cos(ta) * cy + poses[k].dy);
      moved.push_back(std::hypot(x, y));
      turned.push_back(std::abs(static_cast<double>(((m.pose.angle - poses[k].angle) % 65536 + 98304) % 65536 - 32768)));
      sum_x += x;
      sum_y += y;
    }
    if (!moved.empty()) {
      auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t half = values.size() / 2;
        return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
      };
      out->searched_others = static_cast<uint32_t>(moved.size());
      out->moved = static_cast<int32_t>(std::lround(median(moved)));
      out->turned = static_cast<int32_t>(std::lround(median(turned)));
      out->moved_x = static_cast<int32_t>(std::lround(sum_x / moved.size()));
      out->moved_y = static_cast<int32_t>(std::lround(sum_y / moved.size()));
    }
    if (ok) {
      ok = qmx_ridge_correlate_union(list.data(), refined.data(), static_cast<uint32_t>(list.size()), probe_image,
                                     &out->refined) == 0;
    }
  }
  if (costs != nullptr && ok) {
    // The capped union's: placing and decoding every linked template (an
    // upper bound: it needs only the capped ones decoded) and its own
    // correlation.
    costs->all_ms += t1 - t0;
    costs->nearest_ms += (t_placed - t0) + (t2 - t1);
    costs->count++;
  }
  for (qmx_ridge_image* image : images) qmx_ridge_image_delete(image);
  qmx_ridge_image_delete(probe_image);
  qmx_transform_release(match);
  release();
  if (!ok) out->found = false;
  return ok;
}

}  // namespace fp::calibrate
