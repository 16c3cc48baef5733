// Trees of templates linked by alignment transforms. The root template defines
// a frame; every other template sits in it through the chain of transforms
// from the root. A node's aligned template carries the transform of its
// template relative to the parent node's template (the identity at a root).
#pragma once

#include <cstdint>

struct qmx_template;
struct qmx_transform;

struct qmx_aligned_template {
  int32_t refcount;
  qmx_template* tpl;           // one reference held
  void* user_data;             // not interpreted here (the link forest keeps the owning tree)
  qmx_transform* transform;    // one reference held
  void (*destroy)(qmx_aligned_template* aligned);
};

struct qmx_alignment_node {
  qmx_alignment_node* next_sibling;
  qmx_alignment_node* previous_sibling;
  qmx_alignment_node* first_child;
  qmx_alignment_node* last_child;
  int32_t child_count;
  qmx_alignment_node* parent;  // NULL for the root
  qmx_aligned_template* aligned;  // one reference held
};

extern "C" {

// Aligned templates. A NULL transform gives the identity.
qmx_aligned_template* qmx_aligned_template_create(qmx_template* tpl, void* user_data, qmx_transform* transform);
qmx_aligned_template* qmx_aligned_template_retain(qmx_aligned_template* aligned);
void qmx_aligned_template_release(qmx_aligned_template* aligned);
void qmx_aligned_template_destroy(qmx_aligned_template* aligned);
qmx_aligned_template* qmx_aligned_template_clone(const qmx_aligned_template* aligned);
int qmx_aligned_template_equal(const qmx_aligned_template* a, const qmx_aligned_template* b);
qmx_template* qmx_aligned_template_get_template(const qmx_aligned_template* aligned);
void* qmx_aligned_template_get_user_data(const qmx_aligned_template* aligned);
qmx_transform* qmx_aligned_template_get_transform(const qmx_aligned_template* aligned);
void qmx_aligned_template_set_transform(qmx_aligned_template* aligned, qmx_transform* transform);
void qmx_aligned_template_set_user_data(qmx_aligned_template* aligned, void* user_data);

// Nodes.
qmx_alignment_node* qmx_alignment_node_create(qmx_template* tpl, void* user_data, qmx_transform* transform);
// A new unlinked node that holds a further reference to an existing aligned template.
qmx_alignment_node* qmx_alignment_node_create_with(qmx_aligned_template* aligned);
void qmx_alignment_node_destroy(qmx_alignment_node* node);
// Hangs child (unlinked) as the last child of parent.
void qmx_alignment_node_append_child(qmx_alignment_node* parent, qmx_alignment_node* child);
// Takes node out of its parent's child list; the subtree stays with it.
void qmx_alignment_node_unlink(qmx_alignment_node* node);

// The next node after `node` in pre-order within the subtree of `root`, or NULL.
qmx_alignment_node* qmx_alignment_next_preorder(const qmx_alignment_node* root, const qmx_alignment_node* node);

// Breadth-first search for the node that holds exactly this template object.
qmx_alignment_node* qmx_alignment_find(qmx_alignment_node* const* root, const qmx_template* tpl);

// Makes node the root of its tree without moving any template in the tree's
// frame: every edge on the path to the old root is reversed and carries the
// inverse of its old transform; node gets the identity and *root is set to it.
// 0, or 9 when memory runs out (the tree is then unchanged).
int qmx_alignment_reroot(qmx_alignment_node** root, qmx_alignment_node* node);

// Breadth-first walk that hands each node its transform into the root frame
// (the composition of the transforms from the root down to it). The callback
// returns 0 to go on, non-zero to stop. Result: 0 when the walk finished, the
// callback's non-zero value when it stopped the walk, -1 when memory ran out.
// qmx_alignment_traverse's own value for no memory (a callback may return 9).
constexpr int QMX_ALIGNMENT_TRAVERSE_NO_MEMORY = -1;
typedef int (*qmx_alignment_visit_fn)(qmx_alignment_node** root, qmx_alignment_node* node,
                                      qmx_transform* accumulated, void* user_data);
int qmx_alignment_traverse(qmx_alignment_node** root, qmx_alignment_visit_fn callback, void* user_data);

}  // extern "C"
