// The union of an enrolled finger's linked templates, placed in the probe's
// frame from one match. The enrolment stores each template's alignment in
// its group's frame, so the match of the template whose correlation the
// fused decision takes places the probe in that frame, and from there every
// other template of the group follows (qmx_ridge_pose_in_probe). Scored as
// one image (qmx_ridge_correlate_union), skin split across touches counts
// together; an impostor's one wrong match places every other template
// wrongly. What that is worth beside the fused score was weighed once (the
// accuracy record under docs/log/) on the file fp_calibrate attempts --union
// writes; nothing here changes a decision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ridge_correlate.h"

struct qmx_algorithm;
struct qmx_template;

namespace fp::calibrate {

// The capped union: the best template and those of its group placed
// nearest the probe's centre, this many in all.
constexpr uint32_t kUnionNearest = 5;

// One fused candidate's union.
struct UnionScore {
  bool found = false;        // the best template gave a pose and a correlation
  uint32_t best = 0;         // the best template (store order, as score_candidate takes them)
  uint8_t group = 255;       // its group; 255 stored without one (the union is then the best alone)
  uint32_t linked = 0;       // templates of that group stored with a place, the best included
  uint32_t covering = 0;     // of them, those placed over some of the probe's skin
  uint32_t capped = 0;       // templates in the capped union
  uint16_t single = 0;       // the best's correlation: the evidence the fused decision took
  qmx_ridge_match searched{};    // the best's correlation as searched about its match (its refined pose)
  qmx_ridge_match all{};         // every linked template, the placement corrected by the best's search
  qmx_ridge_match nearest{};     // the same, capped at kUnionNearest
  qmx_ridge_match unsearched{};  // every linked template placed from the match alone
  // Every linked template moved to where its own correlation's narrow search
  // about its placement goes (a correlation each: what the links' precision
  // costs the union, not a rule identification could afford).
  qmx_ridge_match refined{};
  // How far those searches moved the placements of the templates other than
  // the best that cover some of the probe: the median distance (1/16
  // sample) and turn (65536ths of a turn, unsigned), the mean signed shift
  // (1/16 sample, in the probe's frame), and how many.
  int32_t moved = 0;
  int32_t turned = 0;
  int32_t moved_x = 0;
  int32_t moved_y = 0;
  uint32_t searched_others = 0;
};

// Thread CPU time of the unions beyond the best's correlation (which the
// fused decision makes anyway): placing the templates, decoding their parts
// and the union's correlation, in milliseconds, summed with their count.
struct UnionCosts {
  double all_ms = 0;
  double nearest_ms = 0;
  uint64_t count = 0;
};

// The union of the candidate whose templates scored `scores` and correlate
// `ridge` (score_candidate's, store order) against the probe of `quality`.
// The best template is the one whose correlation the fused decision takes:
// the highest correlation among the templates the chip's rule correlates
// (the qmx.fusion.evidence_top of highest stage score among the first
// qmx.fusion.evidence_after; one for a probe rated poor), the first of
// equals by stage score. The first qmx.fusion.evidence_after are those of
// store order, as candidate_evidence takes them; identification compares
// them in the earlier stage's ranking, so under that rule the best can be
// another template than the one its decision took. Its match is the deepest stage's decision
// verifier's transform, the pose its correlation starts about. False when
// the finger cannot be read or a match fails with an error; *out is then
// not found.
bool union_of_links(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe,
                    const std::vector<uint16_t>& scores, const std::vector<uint16_t>& ridge, uint8_t quality,
                    UnionScore* out, UnionCosts* costs);

// The union file's header and a line's cells after "probe,finger,kind,score,"
// (a candidate that did not reach the fused decision: fused 0, every score 0).
extern const char* const kUnionHeader;
std::string union_cells(bool fused, const UnionScore& u);

}  // namespace fp::calibrate
