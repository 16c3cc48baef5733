// The dense ridge correlation of a fused candidate's templates about other
// poses than the deepest stage's: what a second pose would give the fused
// decision, and what a pose search could give at most. Identification starts
// it from the deepest stage's pose, or where the configuration says so
// (qmx.fusion.evidence_pose, 64 x 150) from the stage before's.
#pragma once

#include <cstdint>
#include <vector>

struct qmx_algorithm;
struct qmx_multitemplate;
struct qmx_ridge_image;
struct qmx_store_node;
struct qmx_template;
struct qmx_transform;

namespace fp::calibrate {

// The calling thread's CPU time in milliseconds, what the searches' costs count.
double thread_cpu_ms();

// The decoded part 'R' of a template (qmx_ridge_image_delete it), or null
// where it has none or it cannot be decoded.
qmx_ridge_image* ridge_image_of(const qmx_template* tpl);

// One stored template's correlation scores (0..10000) with the probe.
struct TemplatePoses {
  bool taken = false;     // one of the templates the fused rule correlates
  uint16_t deepest = 0;   // about the deepest stage's pose, the narrow search
  uint16_t before = 0;    // about the pose of the stage before the deepest, the narrow search
  uint16_t wide = 0;      // about the deepest stage's pose, the wider search below
  uint16_t link = 0;      // about the pose the best other template's match places it at (the finger's links)
  uint16_t link3 = 0;     // the best of the poses the three best other templates place it at
  uint16_t oracle = 0;    // the best over every turn of +-30 degrees and every shift where the touches overlap
};

// Searches and their cost: the wider search about the deepest stage's pose
// (+-12 degrees in 2-degree steps, +-8 samples), and the full search.
struct PoseCosts {
  double ms[5] = {0, 0, 0, 0, 0};  // narrow, wide, link, full, stage chain
  uint64_t count[5] = {0, 0, 0, 0, 0};
};

// One compared template of an enrolled finger with the transforms
// identification carries for it (new ones, released by release_chain_poses;
// NULL where a stage found none).
struct ChainPose {
  const qmx_store_node* node = nullptr;  // the stored template (the candidate's)
  qmx_transform* own = nullptr;          // the group's frame onto the template
  qmx_transform* before = nullptr;       // the stage before the deepest: template onto probe
  qmx_transform* deepest = nullptr;      // the deepest stage: template onto probe
};

// Every aligned template of the finger (store order, as score_candidate
// takes them) matched through the stages in chain order, each refining the
// pose the one before it handed on. costs (may be NULL) counts each chain.
// False when mt is NULL or a match fails with an error (the templates
// matched until then are kept in *out).
bool chain_poses(qmx_algorithm* algorithm, const qmx_multitemplate* mt, qmx_template* probe,
                 std::vector<ChainPose>* out, PoseCosts* costs);
void release_chain_poses(std::vector<ChainPose>* items);

// Every aligned template of an enrolled finger (store order, as
// score_candidate takes them) against the probe: the stages' matches in
// chain order give each template its poses (the stage before the deepest and
// the deepest's, as identification carries them), and the templates the fused
// rule correlates (the `top` of highest score among the first `after`;
// `scores` as score_candidate gives them) get every correlation above, the
// full search only the first `full` of them by score (it costs some 100 to
// 300 ms a template). False
// when the finger cannot be read or a match fails with an error.
bool score_poses(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe,
                 const std::vector<uint16_t>& scores, uint32_t after, uint32_t top, uint32_t full,
                 std::vector<TemplatePoses>* out,
                 PoseCosts* costs);

}  // namespace fp::calibrate
