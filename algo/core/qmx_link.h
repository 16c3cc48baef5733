// Links between templates of one finger and the forest of alignment trees
// built from them. A link records that template B was matched onto template A
// with a score and the transform that aligns B onto A. Links are kept in a
// list sorted by descending score; the forest builder takes them in that order
// and hangs each template under the one it was best linked to, so that every
// tree is a maximum spanning tree of its templates (ties in list order).
#pragma once

#include <cstdint>

struct qmx_template;
struct qmx_transform;
struct qmx_aligned_template;
struct qmx_alignment_node;

struct qmx_link {
  void (*destroy)(qmx_link* link);
  int32_t refcount;
  uint16_t score;
  int32_t kind;  // 1 = usable alignment
  qmx_transform* transform;
  qmx_template* a;
  qmx_template* b;
};

struct qmx_link_entry {
  qmx_link_entry* next;
  qmx_link_entry* previous;
  qmx_link* link;
};

// Owned by the caller; starts zeroed. Holds one reference to each link.
struct qmx_link_list {
  qmx_link_entry* first;
  qmx_link_entry* last;
  int32_t count;
};

// A tree of aligned-template nodes. Each node's aligned template carries the
// tree as its user data and the transform from its parent (identity at the root).
struct qmx_link_tree {
  int32_t refcount;
  qmx_alignment_node* root;
  void (*destroy)(qmx_link_tree* tree);
};

struct qmx_link_forest_entry {
  qmx_link_forest_entry* next;
  qmx_link_forest_entry* previous;
  qmx_link_tree* tree;
};

// Owned by the caller; starts zeroed. Holds one reference to each tree.
struct qmx_link_forest {
  qmx_link_forest_entry* first;
  qmx_link_forest_entry* last;
  int32_t count;
};

extern "C" {

// Links. NULL when out of memory.
qmx_link* qmx_link_new(qmx_template* a, qmx_template* b, uint16_t score, int32_t kind, qmx_transform* transform);
qmx_link* qmx_link_copy(const qmx_link* link);
// (B, A) with the same score and kind and the inverse transform.
qmx_link* qmx_link_reverse(const qmx_link* link);
qmx_link* qmx_link_retain(qmx_link* link);
void qmx_link_release(qmx_link* link);
qmx_template* qmx_link_template_a(const qmx_link* link);
qmx_template* qmx_link_template_b(const qmx_link* link);
qmx_transform* qmx_link_transform(const qmx_link* link);
uint16_t qmx_link_score(const qmx_link* link);
int32_t qmx_link_kind(const qmx_link* link);
int qmx_link_is_kind1(const qmx_link* link);
int qmx_link_is_kind0(const qmx_link* link);
int qmx_link_same_templates(const qmx_link* x, const qmx_link* y);

// Inserts a reference to the link before the first link of lower score (equal
// scores keep their order of insertion). The new count, or -1 when out of
// memory (the list is then unchanged).
// qmx_link_list_insert_sorted's own failure value, beside the counts.
constexpr int32_t QMX_LINK_INSERT_FAILED = -1;
int32_t qmx_link_list_insert_sorted(qmx_link* link, qmx_link_list* list);
void qmx_link_list_clear(qmx_link_list* list);

// Trees.
qmx_link_tree* qmx_link_tree_new(void);
qmx_link_tree* qmx_link_tree_retain(qmx_link_tree* tree);
void qmx_link_tree_release(qmx_link_tree* tree);
// NULL clears the root slot (the nodes are left to whoever took them); an
// aligned template becomes the held template of a new root node, replacing
// (and destroying) any nodes the tree had. 0, or 9 when out of memory.
int qmx_link_tree_set_root(qmx_link_tree* tree, qmx_aligned_template* aligned);
qmx_alignment_node** qmx_link_tree_root_slot(qmx_link_tree* tree);
qmx_aligned_template* qmx_link_tree_root_template(const qmx_link_tree* tree);
int32_t qmx_link_tree_node_count(const qmx_link_tree* tree);

// Builds the spanning forest of the sorted link list into the forest (emptied
// first). 0, or 9 when out of memory, in which case the forest is left empty.
int qmx_link_forest_build(const qmx_link_list* list, qmx_link_forest* forest);
// Puts a new tree of the template alone at the end of the forest. 0; 9 when
// memory runs out (the forest is then unchanged).
int qmx_link_forest_add_tree(qmx_link_forest* forest, qmx_template* tpl);
// Reorders the trees by node count, largest first (equal counts keep their order).
void qmx_link_tree_relink(qmx_link_forest* forest);
// Releases every tree and frees the entries.
void qmx_link_forest_clear(qmx_link_forest* forest);

}  // extern "C"
