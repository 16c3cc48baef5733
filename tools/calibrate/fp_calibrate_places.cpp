/*
 * Turns a match's transform chain into where each stored template sat on the probe, in probe image
 * pixels and degrees, and writes those places as text cells. place_frame fixes the unit conversion
 * once per sensor geometry; place_probe walks the chain poses of one stored candidate and calls
 * probe_place for each template's pose before and at its deepest step; place_cells then flattens
 * the result, one cell group per template, in chain order.
 */
#include "fp_calibrate_places.h"

#include <cmath>
#include <cstdio>

#include "fp_calibrate_candidates.h"
#include "fp_calibrate_poses.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_multitemplate.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"

namespace fp::calibrate {
namespace {

// A turn is 2^24 in the transform record.
constexpr double kTurn = 16777216.0;

}  // namespace

const char* const kPlacesHeader = "probe,finger,kind,score,n,combined,templates\n";

PlaceFrame place_frame(const qmx_algorithm* algorithm, uint16_t dpi, uint16_t rows, uint16_t cols) {
  PlaceFrame f;
  // Transform offsets are read at this resolution, defaulting to 500 when the context does not set
  // it.
  f.label_dpi = qmx_context_get_int(qmx_algorithm_get_context(algorithm), "qmx.extractor.dpi", 500);
  uint16_t h = 0, v = 0, grows = 0, gcols = 0;
  // When the algorithm reports no geometry, or an empty one, the working grid is taken as the
  // image itself, so the scale factors become 1.
  if (qmx_algorithm_get_template_geometry(algorithm, dpi, dpi, rows, cols, &h, &v, &grows, &gcols) != 0 ||
      grows == 0 || gcols == 0) {
    grows = rows;
    gcols = cols;
  }
  f.work_x = cols ? static_cast<double>(gcols) / cols : 1.0;
  f.work_y = rows ? static_cast<double>(grows) / rows : 1.0;
  f.centre_x = (gcols - 1) / 2.0;
  f.centre_y = (grows - 1) / 2.0;
  return f;
}

Place probe_place(const qmx_transform* stored, const qmx_transform* match, const PlaceFrame& frame) {
  Place p;
  if (stored == nullptr || match == nullptr) return p;
  // Group onto probe: the match after the template's place in the group.
  qmx_transform* t = qmx_transform_compose(match, stored);
  if (t == nullptr) return p;
  // The record's own units: 1/128000 inch at the label's resolution.
  const double dx = static_cast<double>(t->dx) * frame.label_dpi / 128000.0;
  const double dy = static_cast<double>(t->dy) * frame.label_dpi / 128000.0;
  const double a = 2.0 * M_PI * t->angle / kTurn;
  // q = R p + d, so the probe's centre c lies at R^-1 (c - d) in the group.
  const double u = frame.centre_x - dx, v = frame.centre_y - dy;
  // Applies the inverse rotation R^-1 = [cos sin; -sin cos] to (c - d), then divides by the grid
  // scale to return to image pixels.
  p.x = (std::cos(a) * u + std::sin(a) * v) / frame.work_x;
  p.y = (std::cos(a) * v - std::sin(a) * u) / frame.work_y;
  p.angle = 360.0 * t->angle / kTurn;
  // Folds the angle into (-180, 180]: a quarter turn short of a full turn, 12582912, gives 270 and
  // then -90.
  if (p.angle > 180.0) p.angle -= 360.0;
  p.found = true;
  qmx_transform_release(t);
  return p;
}

bool place_probe(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe,
                 const PlaceFrame& frame, std::vector<TemplatePlace>* out, double* place_ms) {
  out->clear();
  const StoredCandidate candidate(algorithm, packed);
  std::vector<ChainPose> chain;
  const bool ok = chain_poses(algorithm, candidate.mt, probe, &chain, nullptr);
  // The clock starts after chain_poses, so place_ms counts only the placing and the attribute
  // reads.
  const double t0 = thread_cpu_ms();
  for (const ChainPose& c : chain) {
    TemplatePlace tp;
    uint16_t length = 0;
    const qmx_template_store* store = candidate.mt->store;
    const uint8_t* group = qmx_template_store_attr_get(store, c.node->key, QMX_ATTR_GROUP, &length);
    tp.group = group != nullptr && length > 0 ? group[0] : QMX_GROUP_NONE;
    const uint8_t* alignment = qmx_template_store_attr_get(store, c.node->key, QMX_ATTR_ALIGNMENT, &length);
    // A template counts as linked only when it sits in a group and carries an alignment record of
    // full size.
    tp.linked = alignment != nullptr && length >= QMX_ALIGNMENT_ATTR_SIZE && tp.group != QMX_GROUP_NONE;
    tp.before = probe_place(c.own, c.before, frame);
    tp.deepest = probe_place(c.own, c.deepest, frame);
    out->push_back(tp);
  }
  if (place_ms != nullptr) *place_ms += thread_cpu_ms() - t0;
  release_chain_poses(&chain);
  return ok;
}

std::string place_cells(const std::vector<TemplatePlace>& places, const std::vector<uint16_t>& scores,
                        const std::vector<uint16_t>& ridge) {
  std::string text;
  auto place = [&text](const Place& p) {
    char cell[64] = ":::";
    if (p.found) snprintf(cell, sizeof cell, ":%.1f:%.1f:%.1f", p.x, p.y, p.angle);
    text += cell;
  };
  // Each template writes score:ridge:group:linked, with 0 for a missing score or ridge, then two
  // places of three fields each, left empty (":::") when the place was not found.
  for (size_t k = 0; k < places.size(); ++k) {
    char cell[48];
    snprintf(cell, sizeof cell, "%s%u:%u:%u:%u", k ? ";" : "", k < scores.size() ? scores[k] : 0u,
             k < ridge.size() ? ridge[k] : 0u, places[k].group, places[k].linked ? 1u : 0u);
    text += cell;
    place(places[k].before);
    place(places[k].deepest);
  }
  return text;
}

}  // namespace fp::calibrate
