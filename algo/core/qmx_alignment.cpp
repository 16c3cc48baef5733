/*
 * Builds and edits trees of reference-counted aligned templates and walks them. Each aligned
 * template pairs a template with a transform relative to its parent node. An aligned template
 * holds one reference to its template and one to its transform. A node holds one reference to an
 * aligned template and links to its parent, siblings and children through intrusive pointers kept
 * by append_child and unlink. Search walks breadth-first by rescanning the tree level by level;
 * traverse uses a list queue that carries each parent's composed transform. Rerooting reverses the
 * path to the old root after making every new transform first.
 */
#include "qmx_alignment.h"

#include "lib_result.h"
#include "qmx_list.h"
#include "qmx_object.h"
#include "qmx_template.h"
#include "qmx_transform.h"

// Without a transform the aligned template gets a fresh identity from
// qmx_transform_create_500dpi(0, 0, 0); a given one is retained rather than copied. If no
// transform can be had, the block is freed before any template reference is taken.
qmx_aligned_template* qmx_aligned_template_create(qmx_template* tpl, void* user_data, qmx_transform* transform) {
  qmx_aligned_template* aligned = static_cast<qmx_aligned_template*>(malloc(sizeof(qmx_aligned_template)));
  if (!aligned) return nullptr;
  qmx_transform* held = transform ? qmx_transform_retain(transform) : qmx_transform_create_500dpi(0, 0, 0);
  if (!held) {
    free(aligned);
    return nullptr;
  }
  aligned->refcount = 1;
  aligned->tpl = qmx_template_retain(tpl);
  aligned->user_data = user_data;
  aligned->transform = held;
  aligned->destroy = qmx_aligned_template_destroy;
  return aligned;
}

qmx_aligned_template* qmx_aligned_template_retain(qmx_aligned_template* aligned) {
  return qmx_object_retain(aligned);
}

void qmx_aligned_template_release(qmx_aligned_template* aligned) { qmx_object_release(aligned); }

void qmx_aligned_template_destroy(qmx_aligned_template* aligned) {
  if (!aligned) return;
  qmx_template_release(aligned->tpl);
  qmx_transform_release(aligned->transform);
  free(aligned);
}

// The clone is a new aligned template with its own count that retains the same template and
// transform objects, not copies of them.
qmx_aligned_template* qmx_aligned_template_clone(const qmx_aligned_template* aligned) {
  if (!aligned) return nullptr;
  return qmx_aligned_template_create(aligned->tpl, aligned->user_data, aligned->transform);
}

// Equality looks only at template identity and user data, so two aligned templates with different
// transforms still compare equal; a NULL on either side gives 0.
int qmx_aligned_template_equal(const qmx_aligned_template* a, const qmx_aligned_template* b) {
  if (!a || !b) return 0;
  return a->tpl == b->tpl && a->user_data == b->user_data ? 1 : 0;
}

qmx_template* qmx_aligned_template_get_template(const qmx_aligned_template* aligned) {
  return aligned ? aligned->tpl : nullptr;
}

void* qmx_aligned_template_get_user_data(const qmx_aligned_template* aligned) {
  return aligned ? aligned->user_data : nullptr;
}

qmx_transform* qmx_aligned_template_get_transform(const qmx_aligned_template* aligned) {
  return aligned ? aligned->transform : nullptr;
}

void qmx_aligned_template_set_transform(qmx_aligned_template* aligned, qmx_transform* transform) {
  if (!aligned) return;
  // Retain first: the new transform may be the one already held.
  qmx_transform_retain(transform);
  qmx_transform_release(aligned->transform);
  aligned->transform = transform;
}

void qmx_aligned_template_set_user_data(qmx_aligned_template* aligned, void* user_data) {
  if (aligned) aligned->user_data = user_data;
}

// The node starts unlinked with no children, and the aligned template's count goes up by one for
// the node's reference.
qmx_alignment_node* qmx_alignment_node_create_with(qmx_aligned_template* aligned) {
  qmx_alignment_node* node = static_cast<qmx_alignment_node*>(malloc(sizeof(qmx_alignment_node)));
  if (!node) return nullptr;
  node->next_sibling = nullptr;
  node->previous_sibling = nullptr;
  node->first_child = nullptr;
  node->last_child = nullptr;
  node->child_count = 0;
  node->parent = nullptr;
  node->aligned = qmx_aligned_template_retain(aligned);
  return node;
}

// The create call's own reference is dropped once the node has taken its own, leaving the node's
// reference as the only one.
qmx_alignment_node* qmx_alignment_node_create(qmx_template* tpl, void* user_data, qmx_transform* transform) {
  qmx_aligned_template* aligned = qmx_aligned_template_create(tpl, user_data, transform);
  if (!aligned) return nullptr;
  qmx_alignment_node* node = qmx_alignment_node_create_with(aligned);
  qmx_aligned_template_release(aligned);
  return node;
}

// Frees only this node and drops its aligned-template reference; links to parent, siblings and
// children are neither followed nor cleared.
void qmx_alignment_node_destroy(qmx_alignment_node* node) {
  if (!node) return;
  qmx_aligned_template_release(node->aligned);
  free(node);
}

// The child's old links are overwritten, not unlinked, so a child still in another child list must
// be unlinked first or that list keeps pointing at it.
void qmx_alignment_node_append_child(qmx_alignment_node* parent, qmx_alignment_node* child) {
  if (!parent || !child) return;
  child->parent = parent;
  child->next_sibling = nullptr;
  child->previous_sibling = parent->last_child;
  if (parent->last_child) {
    parent->last_child->next_sibling = child;
  } else {
    parent->first_child = child;
  }
  parent->last_child = child;
  parent->child_count++;
}

// Each neighbour, or the parent's end pointer where there is none, is patched, so removing an only
// child leaves first_child and last_child both NULL. A node without a parent is left as it is.
void qmx_alignment_node_unlink(qmx_alignment_node* node) {
  if (!node || !node->parent) return;
  qmx_alignment_node* parent = node->parent;
  if (node->previous_sibling) {
    node->previous_sibling->next_sibling = node->next_sibling;
  } else {
    parent->first_child = node->next_sibling;
  }
  if (node->next_sibling) {
    node->next_sibling->previous_sibling = node->previous_sibling;
  } else {
    parent->last_child = node->previous_sibling;
  }
  parent->child_count--;
  node->parent = nullptr;
  node->next_sibling = nullptr;
  node->previous_sibling = nullptr;
}

// Goes to the first child if there is one, else climbs to the nearest ancestor with a next
// sibling; the climb stops at root, so root's siblings are never returned. Example: root R with
// children A (which has child C) and B gives R, A, C, B, then NULL.
qmx_alignment_node* qmx_alignment_next_preorder(const qmx_alignment_node* root, const qmx_alignment_node* node) {
  if (!node) return nullptr;
  if (node->first_child) return node->first_child;
  while (node && node != root) {
    if (node->next_sibling) return node->next_sibling;
    node = node->parent;
  }
  return nullptr;
}

namespace {

// Breadth-first order without a queue: the nodes of each depth, left to right,
// are exactly the nodes of that depth in pre-order. Walking depth by depth
// costs a pass per level, which is nothing for trees of a finger's templates,
// and leaves the search without an out-of-memory path.
template <typename Visit>
qmx_alignment_node* breadth_first(qmx_alignment_node* root, Visit visit) {
  if (!root) return nullptr;
  // One pass per depth. Example: R with children A and B, and C under A. Depth 0 visits R. Depth 1
  // descends to A, visits A and then B, and climbs back to R. Depth 2 visits C. Depth 3 meets
  // nothing and ends.
  for (int32_t depth = 0;; ++depth) {
    bool level_seen = false;
    qmx_alignment_node* node = root;
    int32_t d = 0;
    while (node) {
      if (d == depth) {
        level_seen = true;
        if (visit(node)) return node;
      }
      // The walk descends only above the target depth, so nodes at that depth are visited but
      // their children are not entered.
      if (d < depth && node->first_child) {
        node = node->first_child;
        ++d;
        continue;
      }
      // While climbing back, d drops with each parent. Reaching root ends the pass, since root's
      // own siblings lie outside the tree.
      while (node != root && !node->next_sibling) {
        node = node->parent;
        --d;
      }
      node = node == root ? nullptr : node->next_sibling;
    }
    if (!level_seen) return nullptr;
  }
}

}  // namespace

// Matching is by template pointer, not by content. The shallowest match wins, leftmost within its
// level. A NULL root pointer, an empty tree or no match gives NULL.
qmx_alignment_node* qmx_alignment_find(qmx_alignment_node* const* root, const qmx_template* tpl) {
  if (!root) return nullptr;
  return breadth_first(*root, [tpl](qmx_alignment_node* node) { return node->aligned && node->aligned->tpl == tpl; });
}

int qmx_alignment_reroot(qmx_alignment_node** root, qmx_alignment_node* node) {
  // A node without a parent is already a root and gives 0 with nothing changed. length counts the
  // path nodes, node and the old root included.
  if (!root || !node || !node->parent) return 0;
  size_t length = 0;
  for (qmx_alignment_node* p = node; p; p = p->parent) ++length;
  // Every new transform is made before the tree is touched, so that running
  // out of memory leaves the tree as it was.
  auto** transforms = static_cast<qmx_transform**>(malloc(sizeof(qmx_transform*) * length));
  if (!transforms) return LIB_ERR_NO_MEMORY;
  bool complete = true;
  size_t k = 0;
  // transforms[k] belongs to the k-th node up the path. Index 0, the node itself, gets the
  // identity. Each ancestor gets the inverse of the transform of the path node just below it,
  // because that edge is about to point the other way.
  for (qmx_alignment_node *p = node, *below = nullptr; p; below = p, p = p->parent, ++k) {
    transforms[k] = below ? qmx_transform_invert(below->aligned ? below->aligned->transform : nullptr)
                          : qmx_transform_create_500dpi(0, 0, 0);
    if (!transforms[k]) complete = false;
  }
  if (complete) {
    k = 0;
    qmx_alignment_node* below = nullptr;
    qmx_alignment_node* p = node;
    // Example with path N, P, G: N leaves P and takes the identity. P leaves G, hangs under N and
    // takes the inverse of N's old transform. G, already parentless, hangs under P with the
    // inverse of P's old transform. Children off the path stay with their parents.
    while (p) {
      qmx_alignment_node* parent = p->parent;
      qmx_alignment_node_unlink(p);
      if (below) qmx_alignment_node_append_child(below, p);
      qmx_aligned_template_set_transform(p->aligned, transforms[k++]);
      below = p;
      p = parent;
    }
    *root = node;
  }
  // The array's references are dropped after set_transform has taken its own, on success and on
  // failure alike.
  for (k = 0; k < length; ++k) qmx_transform_release(transforms[k]);
  free(transforms);
  return complete ? LIB_OK : LIB_ERR_NO_MEMORY;
}

// A missing root pointer, an empty tree or a missing callback gives 0, as if the walk had
// finished.
int qmx_alignment_traverse(qmx_alignment_node** root, qmx_alignment_visit_fn callback, void* user_data) {
  if (!root || !*root || !callback) return 0;
  // Each queued node carries the accumulated transform of its parent (the
  // root carries its own); the queue holds one reference to each.
  qmx_list queue = {nullptr, nullptr, 0};
  qmx_alignment_node* start = *root;
  qmx_transform* own = qmx_aligned_template_get_transform(start->aligned);
  if (qmx_list_push_back(&queue, start, qmx_transform_retain(own)) != 0) {
    qmx_transform_release(own);
    return QMX_ALIGNMENT_TRAVERSE_NO_MEMORY;
  }
  int result = 0;
  void* aux = nullptr;
  // The queue is first in, first out, so nodes come out level by level, left to right.
  while (auto* node = static_cast<qmx_alignment_node*>(qmx_list_pop_front(&queue, &aux))) {
    qmx_transform* carried = static_cast<qmx_transform*>(aux);
    // The carried parent transform is composed with the node's own into a new object, and the
    // queue's reference to the carried one is then dropped. A failed composition ends the walk
    // with -1.
    qmx_transform* accumulated =
        qmx_transform_compose_after(carried, qmx_aligned_template_get_transform(node->aligned));
    qmx_transform_release(carried);
    if (!accumulated) {
      result = -1;
      break;
    }
    result = callback(root, node, accumulated, user_data);
    // Children are queued only while the callback asks to go on, and each entry takes its own
    // reference to accumulated. A failed push gives back the reference it was handed and stops the
    // queuing.
    for (qmx_alignment_node* child = node->first_child; child && result == 0; child = child->next_sibling) {
      if (qmx_list_push_back(&queue, child, qmx_transform_retain(accumulated)) != 0) {
        qmx_transform_release(accumulated);
        result = -1;
      }
    }
    qmx_transform_release(accumulated);
    if (result != 0) break;
  }
  while (qmx_list_pop_front(&queue, &aux)) qmx_transform_release(static_cast<qmx_transform*>(aux));
  return result;
}
