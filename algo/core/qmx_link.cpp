/*
 * Reference-counted links between two templates, a list of links sorted by score, and the
 * alignment trees and forest built from that list. qmx_link_forest_build walks the list in order
 * and places each link's two templates. It starts a new two-node tree, hangs the unplaced template
 * under the placed one, or merges two trees by re-rooting B's tree at B and hanging it under A.
 * Each node's aligned template carries its tree as user data, and merging rewrites it. Links and
 * trees store a destroy callback beside their reference count for the shared retain and release
 * helpers, and the list and forest hold one reference per entry.
 */
#include "qmx_link.h"

#include "lib_result.h"
#include "qmx_alignment.h"
#include "qmx_object.h"
#include "qmx_template.h"
#include "qmx_transform.h"

namespace {

// Drops the link's references to both templates and to the transform before freeing the link
// record itself.
void link_destroy(qmx_link* link) {
  qmx_template_release(link->a);
  qmx_template_release(link->b);
  qmx_transform_release(link->transform);
  free(link);
}

}  // namespace

// Takes a reference of its own to each template and to the transform, so the caller still holds
// and releases its own; the new link starts with one reference.
qmx_link* qmx_link_new(qmx_template* a, qmx_template* b, uint16_t score, int32_t kind, qmx_transform* transform) {
  qmx_link* link = static_cast<qmx_link*>(malloc(sizeof(qmx_link)));
  if (!link) return nullptr;
  link->destroy = link_destroy;
  link->refcount = 1;
  link->score = score;
  link->kind = kind;
  link->transform = qmx_transform_retain(transform);
  link->a = qmx_template_retain(a);
  link->b = qmx_template_retain(b);
  return link;
}

// A new link object with the same fields, sharing the same templates and transform through new
// references.
qmx_link* qmx_link_copy(const qmx_link* link) {
  if (!link) return nullptr;
  return qmx_link_new(link->a, link->b, link->score, link->kind, link->transform);
}

// When there is a transform its inverse is computed, and a failed inversion gives NULL; without a
// transform the reversed link has none either. The inverse's own reference is dropped after
// qmx_link_new has retained it.
qmx_link* qmx_link_reverse(const qmx_link* link) {
  if (!link) return nullptr;
  qmx_transform* inverse = nullptr;
  if (link->transform) {
    inverse = qmx_transform_invert(link->transform);
    if (!inverse) return nullptr;
  }
  qmx_link* reversed = qmx_link_new(link->b, link->a, link->score, link->kind, inverse);
  qmx_transform_release(inverse);
  return reversed;
}

qmx_link* qmx_link_retain(qmx_link* link) { return qmx_object_retain(link); }

void qmx_link_release(qmx_link* link) { qmx_object_release(link); }

qmx_template* qmx_link_template_a(const qmx_link* link) { return link ? link->a : nullptr; }
qmx_template* qmx_link_template_b(const qmx_link* link) { return link ? link->b : nullptr; }
qmx_transform* qmx_link_transform(const qmx_link* link) { return link ? link->transform : nullptr; }
uint16_t qmx_link_score(const qmx_link* link) { return link ? link->score : 0; }
int32_t qmx_link_kind(const qmx_link* link) { return link ? link->kind : 0; }
int qmx_link_is_kind1(const qmx_link* link) { return link && link->kind == 1 ? 1 : 0; }
int qmx_link_is_kind0(const qmx_link* link) { return link && link->kind == 0 ? 1 : 0; }

// Compares template pointers in their order, so a link and its reverse are not the same templates
// unless A and B are one object.
int qmx_link_same_templates(const qmx_link* x, const qmx_link* y) {
  if (!x || !y) return 0;
  return x->a == y->a && x->b == y->b ? 1 : 0;
}

// A NULL link changes nothing and returns the current count. The scan passes every entry of equal
// or higher score. With scores 90, 70, 70, a new 70 goes at the end and a new 80 goes between the
// 90 and the first 70.
int32_t qmx_link_list_insert_sorted(qmx_link* link, qmx_link_list* list) {
  if (!list) return QMX_LINK_INSERT_FAILED;
  if (!link) return list->count;
  qmx_link_entry* entry = static_cast<qmx_link_entry*>(malloc(sizeof(qmx_link_entry)));
  if (!entry) return QMX_LINK_INSERT_FAILED;
  entry->link = qmx_link_retain(link);
  qmx_link_entry* before = list->first;
  while (before && before->link->score >= link->score) before = before->next;
  qmx_chain_insert_before(list, entry, before);
  return list->count;
}

void qmx_link_list_clear(qmx_link_list* list) {
  if (!list) return;
  // The head is advanced before the link is released and the entry freed, so the loop ends exactly
  // when the list is empty.
  while (qmx_link_entry* entry = list->first) {
    list->first = entry->next;
    qmx_link_release(entry->link);
    free(entry);
  }
  list->last = nullptr;
  list->count = 0;
}

namespace {

// Destroys every node of a tree, children before their parent; needs no memory.
void destroy_nodes(qmx_alignment_node* root) {
  // Descends to a leaf, unlinks and destroys it, and then resumes from its parent. A parent is
  // reached as a leaf only once its children are gone, and the loop ends after the root, whose
  // parent is NULL.
  qmx_alignment_node* node = root;
  while (node) {
    while (node->first_child) node = node->first_child;
    qmx_alignment_node* parent = node->parent;
    qmx_alignment_node_unlink(node);
    qmx_alignment_node_destroy(node);
    node = parent;
  }
}

void tree_destroy(qmx_link_tree* tree) {
  destroy_nodes(tree->root);
  tree->root = nullptr;
  free(tree);
}

}  // namespace

qmx_link_tree* qmx_link_tree_new(void) {
  qmx_link_tree* tree = static_cast<qmx_link_tree*>(malloc(sizeof(qmx_link_tree)));
  if (!tree) return nullptr;
  tree->refcount = 1;
  tree->root = nullptr;
  tree->destroy = tree_destroy;
  return tree;
}

qmx_link_tree* qmx_link_tree_retain(qmx_link_tree* tree) { return qmx_object_retain(tree); }

void qmx_link_tree_release(qmx_link_tree* tree) { qmx_object_release(tree); }

// A NULL aligned template only empties the slot and destroys no nodes; merge_trees relies on this
// before releasing a tree whose nodes it has moved. Otherwise the new node is created first, so a
// failure leaves the old nodes in place.
int qmx_link_tree_set_root(qmx_link_tree* tree, qmx_aligned_template* aligned) {
  if (!tree) return LIB_ERR_BAD_ARGUMENT;
  if (!aligned) {
    tree->root = nullptr;
    return 0;
  }
  qmx_alignment_node* node = qmx_alignment_node_create_with(aligned);
  if (!node) return LIB_ERR_NO_MEMORY;
  destroy_nodes(tree->root);
  tree->root = node;
  return 0;
}

// Exposes the slot itself, as qmx_alignment_find and qmx_alignment_reroot take it in this file, so
// a caller can replace the root in place.
qmx_alignment_node** qmx_link_tree_root_slot(qmx_link_tree* tree) { return tree ? &tree->root : nullptr; }

qmx_aligned_template* qmx_link_tree_root_template(const qmx_link_tree* tree) {
  return tree && tree->root ? tree->root->aligned : nullptr;
}

int32_t qmx_link_tree_node_count(const qmx_link_tree* tree) {
  if (!tree) return 0;
  int32_t count = 0;
  // Counts the nodes by a preorder walk from the root; an empty tree gives 0.
  for (qmx_alignment_node* node = tree->root; node; node = qmx_alignment_next_preorder(tree->root, node)) ++count;
  return count;
}

namespace {

// The first tree, in forest order, that holds the template, and its node.
qmx_link_forest_entry* forest_find(const qmx_link_forest* forest, const qmx_template* tpl, qmx_alignment_node** node) {
  // Tries each tree in turn; *node is overwritten on every try and is left NULL when no tree holds
  // the template.
  for (qmx_link_forest_entry* entry = forest->first; entry; entry = entry->next) {
    *node = qmx_alignment_find(&entry->tree->root, tpl);
    if (*node) return entry;
  }
  *node = nullptr;
  return nullptr;
}

// Hangs a new node for tpl with the transform under parent; the node belongs to tree.
bool add_child(qmx_alignment_node* parent, qmx_link_tree* tree, qmx_template* tpl, qmx_transform* transform) {
  qmx_alignment_node* node = qmx_alignment_node_create(tpl, tree, transform);
  if (!node) return false;
  qmx_alignment_node_append_child(parent, node);
  return true;
}

// A new tree (not yet in a forest) of one template at its root; NULL when
// memory runs out.
qmx_link_tree* single_tree(qmx_template* tpl) {
  qmx_link_tree* tree = qmx_link_tree_new();
  // Each step runs only when the one before succeeded. The local reference to the aligned template
  // is released either way, after set_root has built the root node from it.
  qmx_aligned_template* root = tree ? qmx_aligned_template_create(tpl, tree, nullptr) : nullptr;
  const bool ok = root && qmx_link_tree_set_root(tree, root) == 0;
  qmx_aligned_template_release(root);
  if (!ok) {
    qmx_link_tree_release(tree);
    return nullptr;
  }
  return tree;
}

// Puts the tree (its reference) at the end of the forest.
bool push_tree(qmx_link_forest* forest, qmx_link_tree* tree) {
  qmx_link_forest_entry* entry = static_cast<qmx_link_forest_entry*>(malloc(sizeof(qmx_link_forest_entry)));
  if (!entry) return false;
  // The entry takes over the caller's reference to the tree rather than retaining it, so on
  // failure the caller still owns the tree.
  entry->tree = tree;
  qmx_chain_push_back(forest, entry);
  return true;
}

// A new tree with A at the root (identity) and B under it with the transform.
bool add_tree(qmx_link_forest* forest, qmx_template* a, qmx_template* b, qmx_transform* transform) {
  qmx_link_tree* tree = single_tree(a);
  // Any failure releases the whole new tree, including a B node already hung under its root, and
  // the forest is left unchanged.
  if (!tree || !add_child(tree->root, tree, b, transform) || !push_tree(forest, tree)) {
    qmx_link_tree_release(tree);
    return false;
  }
  return true;
}

// Joins B's tree to A's: re-rooted at B, B's node takes the link's transform
// and becomes the last child of A's node; B's former tree leaves the forest.
bool merge_trees(qmx_link_forest* forest, qmx_link_forest_entry* entry_a, qmx_alignment_node* node_a,
                 qmx_link_forest_entry* entry_b, qmx_alignment_node* node_b, qmx_transform* transform) {
  qmx_link_tree* tree_b = entry_b->tree;
  // A link without a transform gets a new one from qmx_transform_create_500dpi(0, 0, 0). In both
  // cases held is one reference owned here, released once set_transform has been given it.
  qmx_transform* held = transform ? qmx_transform_retain(transform) : qmx_transform_create_500dpi(0, 0, 0);
  if (!held) return false;
  // On a failed re-root, the forest entries and both trees' membership are left as they were.
  if (qmx_alignment_reroot(&tree_b->root, node_b) != 0) {
    qmx_transform_release(held);
    return false;
  }
  qmx_aligned_template_set_transform(node_b->aligned, held);
  qmx_transform_release(held);
  // The root slot is emptied first, so releasing tree_b frees only the tree record and not the
  // nodes, which are about to move under node_a.
  qmx_link_tree_set_root(tree_b, nullptr);
  qmx_chain_unlink(forest, entry_b);
  qmx_link_tree_release(tree_b);
  free(entry_b);
  // The moved nodes now belong to A's tree; their user data must not name the
  // tree that has just been released.
  for (qmx_alignment_node* node = node_b; node; node = qmx_alignment_next_preorder(node_b, node)) {
    qmx_aligned_template_set_user_data(node->aligned, entry_a->tree);
  }
  qmx_alignment_node_append_child(node_a, node_b);
  return true;
}

// Places one link. If both templates are in one tree, nothing happens; if they are in two trees,
// B's tree is merged under A. If only one is placed, the other is hung under it, and when that is
// B the transform is inverted because A becomes B's child. If neither is placed, a new tree is
// started.
bool place_link(qmx_link_forest* forest, const qmx_link* link) {
  qmx_template* a = link->a;
  qmx_template* b = link->b;
  if (a == b) return true;  // a template linked to itself places nothing
  qmx_alignment_node* node_a = nullptr;
  qmx_alignment_node* node_b = nullptr;
  qmx_link_forest_entry* entry_a = forest_find(forest, a, &node_a);
  qmx_link_forest_entry* entry_b = forest_find(forest, b, &node_b);
  if (entry_a && entry_b) {
    // A link that would close a cycle inside one tree is dropped; because links arrive best first,
    // each tree keeps its higher-scoring edges.
    if (entry_a == entry_b) return true;
    return merge_trees(forest, entry_a, node_a, entry_b, node_b, link->transform);
  }
  if (entry_a) return add_child(node_a, entry_a->tree, b, link->transform);
  if (entry_b) {
    // The link's transform aligns B onto A, but here A hangs under B, so the new node takes the
    // inverse; a failed inversion counts as out of memory.
    qmx_transform* inverse = qmx_transform_invert(link->transform);
    bool ok = inverse && add_child(node_b, entry_b->tree, a, inverse);
    qmx_transform_release(inverse);
    return ok;
  }
  return add_tree(forest, a, b, link->transform);
}

}  // namespace

// The forest is emptied before anything else, even when the list is NULL. NULL entries are
// skipped, and any placement failure clears what was built, so the caller gets an empty forest
// rather than a partial one.
int qmx_link_forest_build(const qmx_link_list* list, qmx_link_forest* forest) {
  if (!forest) return LIB_ERR_BAD_ARGUMENT;
  qmx_link_forest_clear(forest);
  if (!list) return 0;
  for (const qmx_link_entry* entry = list->first; entry; entry = entry->next) {
    if (!entry->link) continue;
    if (!place_link(forest, entry->link)) {
      qmx_link_forest_clear(forest);
      return LIB_ERR_NO_MEMORY;
    }
  }
  return 0;
}

int qmx_link_forest_add_tree(qmx_link_forest* forest, qmx_template* tpl) {
  if (!forest) return LIB_ERR_BAD_ARGUMENT;
  qmx_link_tree* tree = single_tree(tpl);
  if (!tree || !push_tree(forest, tree)) {
    qmx_link_tree_release(tree);
    return LIB_ERR_NO_MEMORY;
  }
  return 0;
}

// Moves the entries one at a time into a local list by insertion sort; the scan passes entries of
// equal or larger count, so ties keep their order. For example, counts 3, 5, 3 become 5, 3, 3,
// with the first 3 ahead. The local list header is then copied back over the emptied forest.
void qmx_link_tree_relink(qmx_link_forest* forest) {
  if (!forest) return;
  qmx_link_forest sorted = {nullptr, nullptr, 0};
  while (qmx_link_forest_entry* entry = forest->first) {
    qmx_chain_unlink(forest, entry);
    int32_t count = qmx_link_tree_node_count(entry->tree);
    qmx_link_forest_entry* before = sorted.first;
    while (before && qmx_link_tree_node_count(before->tree) >= count) before = before->next;
    qmx_chain_insert_before(&sorted, entry, before);
  }
  *forest = sorted;
}

// Releasing each tree drops only the forest's reference; a tree retained elsewhere survives.
void qmx_link_forest_clear(qmx_link_forest* forest) {
  if (!forest) return;
  while (qmx_link_forest_entry* entry = forest->first) {
    forest->first = entry->next;
    qmx_link_tree_release(entry->tree);
    free(entry);
  }
  forest->last = nullptr;
  forest->count = 0;
}
