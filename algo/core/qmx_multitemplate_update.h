// Feeding new templates into a multitemplate: the stored and new templates
// become update candidates, are aligned into groups (with the coverage
// strategy, by matching them against each other and building alignment
// trees), pruned against the size limit and the quota list with the
// multitemplate's victim choice, and written back into the store with fresh
// alignment and group attributes.
//
// Transforms kept per template map the group's frame (its tree's root
// template) onto the template, as match transforms map a stored template
// onto a probe: identification composes a match with it to place the probe in
// the group's frame.
#pragma once

#include <cstdint>

#include "qmx_multitemplate.h"

struct qmx_context;
struct qmx_link;
struct qmx_stage_chain;
struct qmx_template;
struct qmx_template_store;
struct qmx_transform;
struct qmx_verifier_model;

// Flags of an update.
constexpr uint32_t QMX_UPDATE_UNALIGNED_OUTSIDE = 1;  // kept templates outside group 0 are stored unaligned
constexpr uint32_t QMX_UPDATE_PIN_NEW = 2;            // new templates kept in the main group are stored pinned

// What an update changed (updated out).
constexpr int32_t QMX_UPDATED_NOTHING = 0;
constexpr int32_t QMX_UPDATED_MAIN = 1;     // a new template was added to the main group
constexpr int32_t QMX_UPDATED_OUTSIDE = 2;  // a new template was added outside it
constexpr int32_t QMX_UPDATED_STORED = 3;   // only stored templates changed

// Origins of a candidate.
constexpr uint8_t QMX_ORIGIN_NEW = 0;
constexpr uint8_t QMX_ORIGIN_ALIGNED = 1;
constexpr uint8_t QMX_ORIGIN_UNALIGNED = 2;

constexpr int32_t QMX_NEW_KEY = INT32_MIN;

extern "C" {

// A new template as a candidate (retained): key QMX_NEW_KEY, no group.
// NULL when memory runs out.
qmx_update_candidate* qmx_update_candidate_new(qmx_template* tpl);
// The template at a store position with what its attributes say. NULL past
// the end or when memory runs out.
qmx_update_candidate* qmx_update_candidate_from_store(const qmx_template_store* store, uint32_t index);
void qmx_update_candidate_free(qmx_update_candidate* candidate);

// Adds attribute 1 (dx, dy, angle of the transform, or zeros; flags) and,
// when that worked, attribute 2 (group). Removes nothing. 0 or the store's code.
int qmx_store_write_alignment(qmx_template_store* store, int32_t key, uint8_t flags, const qmx_transform* transform,
                              uint8_t group);

// Adds `count` new templates. 0; 2 a NULL argument or new template; 9 no
// memory; 17 no victim, a failed part removal, an unreadable template or an
// inconsistent pruning; 19 an append or a pruning that would leave the store
// empty, or an append above the size limit; codes of the matching. `updated`
// (may be NULL) is set to 0 first, then to QMX_UPDATED_*.
int qmx_multitemplate_update(qmx_multitemplate* mt, const qmx_stage_chain* stages, qmx_template* const* templates,
                             uint32_t count, qmx_context* context, uint32_t flags, int32_t* updated,
                             const qmx_verifier_model* const* models);

// The linked update from its trees on, with links made by the caller: links
// is a table of `count` rows of `row_length` entries (entry [i * row_length +
// j], NULL for none) over the candidates, whose usable links (kind 1) make the
// alignment trees. The candidates stay the caller's. Codes as the update.
int qmx_multitemplate_prune(qmx_multitemplate* mt, qmx_update_candidate* const* candidates, uint32_t count,
                            qmx_link* const* links, uint32_t row_length, uint32_t flags, int32_t* updated);

// Writes the outcome of a pruning back into the store: kept stored
// candidates get new attributes (and their smaller container when pruning
// took a part), the others leave the store; kept new candidates are added. 0,
// 17 for a state that pruning cannot leave, or the store's code.
int qmx_multitemplate_apply(qmx_template_store* store, qmx_update_candidate* const* candidates, uint32_t count,
                            uint32_t flags, int32_t* updated);

// The alignment points of a template (minutiae and a 5 x 5 grid over its
// area) moved into the frame of the transform's group. 0; 17 for a template
// whose type gives no minutiae record or that cannot be read; 9 no memory.
int qmx_update_candidate_points(qmx_update_candidate* candidate);

}  // extern "C"
