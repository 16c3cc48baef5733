/*
 * Tests for aligned templates and the alignment tree: reference counting of the template and
 * transform an aligned template holds, breadth-first find, preorder stepping, rerooting that
 * inverts transforms along the path, and traversal that hands each visited node an accumulated
 * transform. Every test snapshots the live heap count in SetUp and compares it in TearDown, so
 * each test must release every template, transform and node it makes. Helpers map points through
 * the tree by composing transforms down from the root. Allocation-failure sweeps check that a
 * failed call returns its code and leaves the tree and reference counts unchanged.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "qmx_alignment.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

class Alignment : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// One-byte 'C' template; the id byte only keeps the templates apart, and each starts with one
// reference, owned by the test.
qmx_template* make_template(uint8_t id) { return qmx_template_create('C', &id, 1); }

// Each pass walks the first_child chain down to a leaf and unlinks and destroys it, so no node is
// destroyed while it still has children or a parent; the root goes last.
void destroy_tree(qmx_alignment_node* root) {
  // Children first, so that every node is unlinked when it is destroyed.
  while (root && root->first_child) {
    qmx_alignment_node* node = root;
    while (node->first_child) node = node->first_child;
    qmx_alignment_node_unlink(node);
    qmx_alignment_node_destroy(node);
  }
  qmx_alignment_node_destroy(root);
}

// Compares only offset and angle, so an inverse built separately can match a transform made by
// reroot.
bool same_transform(const qmx_transform* a, const qmx_transform* b) {
  return a->dx == b->dx && a->dy == b->dy && a->angle == b->angle;
}

TEST_F(Alignment, AlignedTemplatesHoldTheirTemplateAndTransform) {
  qmx_template* tpl = make_template(1);
  // A null transform gives the aligned template an identity transform, and creating it takes a
  // second reference on the template.
  qmx_aligned_template* aligned = qmx_aligned_template_create(tpl, this, nullptr);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(qmx_template_get_refcount(tpl), 2);
  qmx_transform* identity = qmx_aligned_template_get_transform(aligned);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->dx, 0);
  EXPECT_EQ(identity->dy, 0);
  EXPECT_EQ(identity->angle, 0);
  EXPECT_EQ(qmx_aligned_template_get_template(aligned), tpl);
  EXPECT_EQ(qmx_aligned_template_get_user_data(aligned), this);

  qmx_transform* t = qmx_transform_create_500dpi(4, 5, 6);
  qmx_aligned_template_set_transform(aligned, t);
  EXPECT_EQ(t->refcount, 2);
  // Setting the transform already held does not take another reference.
  qmx_aligned_template_set_transform(aligned, t);  // the same transform again
  EXPECT_EQ(t->refcount, 2);

  qmx_aligned_template* clone = qmx_aligned_template_clone(aligned);
  EXPECT_EQ(qmx_aligned_template_get_transform(clone), t);  // shared by reference
  EXPECT_EQ(t->refcount, 3);
  EXPECT_EQ(qmx_aligned_template_equal(aligned, clone), 1);
  // Same template and transform but no user data, so equality fails on the user data alone.
  qmx_aligned_template* other = qmx_aligned_template_create(tpl, nullptr, t);
  EXPECT_EQ(qmx_aligned_template_equal(aligned, other), 0);  // other user data
  EXPECT_EQ(qmx_aligned_template_retain(other), other);
  qmx_aligned_template_release(other);
  EXPECT_EQ(other->refcount, 1);
  // Once all three aligned templates are gone, only the test's own references on t and tpl remain.
  for (auto* a : {aligned, clone, other}) qmx_aligned_template_release(a);
  EXPECT_EQ(t->refcount, 1);
  EXPECT_EQ(qmx_template_get_refcount(tpl), 1);
  qmx_transform_release(t);
  qmx_template_release(tpl);
  qmx_aligned_template_release(nullptr);
}

TEST_F(Alignment, FindSearchesBreadthFirst) {
  // root A: children B, C; B: child D; C: child E. X sits both in D and in C.
  qmx_template* a = make_template(1);
  qmx_template* b = make_template(2);
  qmx_template* x = make_template(3);
  qmx_template* e = make_template(4);
  qmx_template* missing = make_template(5);
  qmx_alignment_node* root = qmx_alignment_node_create(a, nullptr, nullptr);
  qmx_alignment_node* nb = qmx_alignment_node_create(b, nullptr, nullptr);
  // The same template sits in two nodes, at depths 1 and 2, so the search order decides which one
  // is found.
  qmx_alignment_node* nc = qmx_alignment_node_create(x, nullptr, nullptr);
  qmx_alignment_node* nd = qmx_alignment_node_create(x, nullptr, nullptr);
  qmx_alignment_node* ne = qmx_alignment_node_create(e, nullptr, nullptr);
  qmx_alignment_node_append_child(root, nb);
  qmx_alignment_node_append_child(root, nc);
  qmx_alignment_node_append_child(nb, nd);
  qmx_alignment_node_append_child(nc, ne);
  EXPECT_EQ(root->child_count, 2);
  EXPECT_EQ(root->first_child, nb);
  EXPECT_EQ(root->last_child, nc);

  // Breadth-first: nc at depth 1 wins even though nd comes earlier in preorder.
  EXPECT_EQ(qmx_alignment_find(&root, x), nc);  // depth 1 before depth 2
  EXPECT_EQ(qmx_alignment_find(&root, e), ne);
  EXPECT_EQ(qmx_alignment_find(&root, a), root);
  EXPECT_EQ(qmx_alignment_find(&root, missing), nullptr);
  EXPECT_EQ(qmx_alignment_find(nullptr, a), nullptr);
  qmx_alignment_node* empty = nullptr;
  EXPECT_EQ(qmx_alignment_find(&empty, a), nullptr);
  // Searching a subtree stays inside it.
  EXPECT_EQ(qmx_alignment_find(&nb, e), nullptr);
  EXPECT_EQ(qmx_alignment_find(&nb, x), nd);

  std::vector<qmx_alignment_node*> preorder;
  // next_preorder takes the subtree root so it can return null once the last node under it is
  // passed; the order is depth-first, unlike find.
  for (qmx_alignment_node* n = root; n; n = qmx_alignment_next_preorder(root, n)) preorder.push_back(n);
  EXPECT_EQ(preorder, std::vector<qmx_alignment_node*>({root, nb, nd, nc, ne}));

  destroy_tree(root);
  // The nodes held references on their templates; destroying the tree returns each count to 1.
  for (auto* t : {a, b, x, e, missing}) {
    EXPECT_EQ(qmx_template_get_refcount(t), 1);
    qmx_template_release(t);
  }
}

// Where a point of template `from` lands in template `to`, through the tree:
// a node's transform maps its parent's frame onto its own.
struct Placement {
  // Composed transforms made here are released by the destructor, so pointers from from_root stay
  // valid only while this Placement lives.
  std::vector<qmx_transform*> owned;
  ~Placement() {
    for (auto* t : owned) qmx_transform_release(t);
  }
  // Map from the root's frame onto the node's frame.
  qmx_transform* from_root(qmx_alignment_node* node) {
    // The root's own transform is returned as is and is not added to owned.
    if (!node->parent) return node->aligned->transform;
    // The node's transform is applied after its parent's root-to-parent map, giving root-to-node.
    qmx_transform* t = qmx_transform_compose(node->aligned->transform, from_root(node->parent));
    owned.push_back(t);
    return t;
  }
};

// The inverse of from's placement carries the point into the root frame, and to's placement
// carries it on; each step rounds to int16.
void map_point(qmx_alignment_node* from, qmx_alignment_node* to, int16_t x, int16_t y, int16_t* ox, int16_t* oy) {
  Placement p;
  int16_t rx, ry;
  qmx_transform_apply_point_inverse(p.from_root(from), x, y, &rx, &ry);
  qmx_transform_apply_point(p.from_root(to), rx, ry, ox, oy);
}

TEST_F(Alignment, RerootReversesThePathAndKeepsEveryPlacement) {
  qmx_template* tp = make_template(1);
  qmx_template* tq = make_template(2);
  qmx_template* tr = make_template(3);
  qmx_template* ts = make_template(4);
  qmx_transform* t1 = qmx_transform_create_500dpi(30, -12, 20);
  qmx_transform* t2 = qmx_transform_create_500dpi(-8, 25, 230);
  qmx_transform* t3 = qmx_transform_create_500dpi(5, 7, 100);
  qmx_alignment_node* root = qmx_alignment_node_create(tp, nullptr, nullptr);
  qmx_alignment_node* q = qmx_alignment_node_create(tq, nullptr, t1);
  qmx_alignment_node* r = qmx_alignment_node_create(tr, nullptr, t2);
  qmx_alignment_node* s = qmx_alignment_node_create(ts, nullptr, t3);  // a side branch under Q
  qmx_alignment_node_append_child(root, q);
  qmx_alignment_node_append_child(q, r);
  qmx_alignment_node_append_child(q, s);

  std::vector<qmx_alignment_node*> nodes = {root, q, r, s};
  // before[i][j] is the point (40, -30) of node i seen in node j, taken before any reroot.
  int16_t before[4][4][2];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) map_point(nodes[i], nodes[j], 40, -30, &before[i][j][0], &before[i][j][1]);

  // Re-rooting at the root changes nothing.
  qmx_alignment_node* old_root = root;
  EXPECT_EQ(qmx_alignment_reroot(&root, root), 0);
  EXPECT_EQ(root, old_root);
  EXPECT_EQ(root->child_count, 1);

  // The path root, q, r is reversed: r gets an identity, q the inverse of t2 and the old root the
  // inverse of t1, so every relative placement survives.
  ASSERT_EQ(qmx_alignment_reroot(&root, r), 0);
  EXPECT_EQ(root, r);
  EXPECT_EQ(r->parent, nullptr);
  EXPECT_EQ(r->child_count, 1);
  EXPECT_EQ(r->first_child, q);
  EXPECT_EQ(q->parent, r);
  EXPECT_EQ(q->child_count, 2);
  // The old parent is appended, so s stays first among q's children.
  EXPECT_EQ(q->first_child, s);  // the old parent joins as the last child
  EXPECT_EQ(q->last_child, old_root);
  EXPECT_EQ(old_root->parent, q);
  EXPECT_EQ(old_root->child_count, 0);
  EXPECT_EQ(s->parent, q);

  qmx_transform* inv1 = qmx_transform_invert(t1);
  qmx_transform* inv2 = qmx_transform_invert(t2);
  EXPECT_EQ(r->aligned->transform->dx, 0);
  EXPECT_EQ(r->aligned->transform->angle, 0);
  EXPECT_TRUE(same_transform(q->aligned->transform, inv2));
  EXPECT_TRUE(same_transform(old_root->aligned->transform, inv1));
  // s is off the path and keeps the very same transform pointer.
  EXPECT_EQ(s->aligned->transform, t3);  // off the path: untouched

  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      int16_t x, y;
      map_point(nodes[i], nodes[j], 40, -30, &x, &y);
      // Inverted and composed transforms round to whole pixels, so placements may drift by up to
      // two.
      EXPECT_LE(std::abs(x - before[i][j][0]), 2) << i << "->" << j;
      EXPECT_LE(std::abs(y - before[i][j][1]), 2) << i << "->" << j;
    }
  }
  qmx_transform_release(inv1);
  qmx_transform_release(inv2);
  destroy_tree(root);
  // Reroot replaced t1 and t2 on the path; after the tree is gone no reference to the originals is
  // left.
  for (auto* t : {t1, t2, t3}) {
    EXPECT_EQ(t->refcount, 1);
    qmx_transform_release(t);
  }
  for (auto* t : {tp, tq, tr, ts}) qmx_template_release(t);
}

TEST_F(Alignment, RerootWithoutMemoryLeavesTheTreeUnchanged) {
  qmx_template* tpl[4];
  for (uint8_t i = 0; i < 4; ++i) tpl[i] = make_template(i);
  qmx_transform* t = qmx_transform_create_500dpi(3, 4, 5);
  qmx_alignment_node* root = nullptr;
  qmx_alignment_node* deepest = nullptr;
  // build destroys any earlier tree and makes a four-node chain whose three non-root nodes share
  // t; it is also handed to the sweep.
  auto build = [&] {
    destroy_tree(root);
    root = qmx_alignment_node_create(tpl[0], nullptr, nullptr);
    qmx_alignment_node* parent = root;
    for (int i = 1; i < 4; ++i) {
      qmx_alignment_node* node = qmx_alignment_node_create(tpl[i], nullptr, t);
      qmx_alignment_node_append_child(parent, node);
      parent = node;
    }
    deepest = parent;
  };
  build();
  int failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_alignment_reroot(&root, deepest); },
      [&](int, int result) {
        EXPECT_EQ(result, 9);
        EXPECT_EQ(root->aligned->tpl, tpl[0]);
        EXPECT_EQ(deepest->aligned->transform, t);
        EXPECT_EQ(deepest->parent->parent->parent, root);
      },
      build);
  EXPECT_EQ(failures, 5);  // the path array and four transforms
  // With allocation working again the same reroot succeeds and deepest becomes the root.
  EXPECT_EQ(qmx_alignment_reroot(&root, deepest), 0);
  EXPECT_EQ(root, deepest);
  destroy_tree(root);
  qmx_transform_release(t);
  for (auto* x : tpl) qmx_template_release(x);
}

TEST_F(Alignment, NodeCreationFailuresLeakNothing) {
  qmx_template* tpl = make_template(1);
  // Three allocations can fail; each failure must yield no node and leave the template's count at
  // 1.
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_alignment_node* node = qmx_alignment_node_create(tpl, nullptr, nullptr);
        int ok = node != nullptr;
        qmx_alignment_node_destroy(node);
        return ok;
      },
      [](int, int ok) { EXPECT_EQ(ok, 0); });
  EXPECT_EQ(failures, 3);  // aligned template, identity, node
  EXPECT_EQ(qmx_template_get_refcount(tpl), 1);
  qmx_template_release(tpl);
}

// stop_at and stop_value make the callback return a nonzero value at one node, which the traversal
// passes back.
struct Visit {
  std::vector<qmx_alignment_node*> order;
  std::vector<std::pair<qmx_template*, qmx_transform*>> placed;  // retained
  qmx_alignment_node* stop_at = nullptr;
  int stop_value = 0;
  ~Visit() {
    for (auto& p : placed) qmx_transform_release(p.second);
  }
};

// The accumulated transform is retained so it can be inspected after traverse returns; Visit
// releases it.
int record_visit(qmx_alignment_node** root, qmx_alignment_node* node, qmx_transform* accumulated, void* user) {
  auto* v = static_cast<Visit*>(user);
  EXPECT_NE(root, nullptr);
  v->order.push_back(node);
  v->placed.push_back({node->aligned->tpl, qmx_transform_retain(accumulated)});
  return node == v->stop_at ? v->stop_value : 0;
}

// A small tree: A (identity) -> B, C; B -> D; C -> E, each with its own transform.
struct SmallTree {
  std::vector<qmx_template*> templates;
  std::vector<qmx_alignment_node*> nodes;
  qmx_alignment_node* root = nullptr;
  SmallTree() {
    // Parent indices by node: A is root, B and C under A, D under B, E under C; node i gets
    // transform (10i, -7i, 37i), and node 0 gets an identity.
    const int parent[5] = {-1, 0, 0, 1, 2};
    for (uint8_t i = 0; i < 5; ++i) {
      templates.push_back(make_template(i));
      qmx_transform* t = i ? qmx_transform_create_500dpi(static_cast<int16_t>(10 * i), static_cast<int16_t>(-7 * i),
                                                         static_cast<uint8_t>(37 * i))
                           : nullptr;
      nodes.push_back(qmx_alignment_node_create(templates[i], nullptr, t));
      // The node took its own reference, so the local one is dropped; each node's transform then
      // has a count of 1.
      qmx_transform_release(t);
      if (parent[i] >= 0) qmx_alignment_node_append_child(nodes[parent[i]], nodes[i]);
    }
    root = nodes[0];
  }
  ~SmallTree() {
    destroy_tree(root);
    for (auto* t : templates) qmx_template_release(t);
  }
};

TEST_F(Alignment, TraverseVisitsBreadthFirstWithTransformsIntoTheRootFrame) {
  SmallTree tree;
  {
    Visit v;
    EXPECT_EQ(qmx_alignment_traverse(&tree.root, record_visit, &v), 0);
    // Parents come before children in the index list, so breadth-first order equals index order.
    EXPECT_EQ(v.order, (std::vector<qmx_alignment_node*>{tree.nodes[0], tree.nodes[1], tree.nodes[2], tree.nodes[3],
                                                          tree.nodes[4]}));
    Placement p;
    for (size_t i = 0; i < v.order.size(); ++i) {
      qmx_transform* want = p.from_root(v.order[i]);
      qmx_transform* got = v.placed[i].second;
      // Offsets may differ by a few pixels of rounding between the traversal's accumulation and
      // Placement's composition; angles must agree exactly.
      EXPECT_LE(std::abs(got->dx - want->dx), 4) << i;
      EXPECT_LE(std::abs(got->dy - want->dy), 4) << i;
      EXPECT_EQ(got->angle, want->angle) << i;
    }
  }
  {
    Visit v;  // stopping at the root visits nothing else
    v.stop_at = tree.nodes[0];
    v.stop_value = 7;
    // Stopping at the root returns its value after one visit.
    EXPECT_EQ(qmx_alignment_traverse(&tree.root, record_visit, &v), 7);
    EXPECT_EQ(v.order.size(), 1u);
  }
  {
    Visit v;
    v.stop_at = tree.nodes[2];
    v.stop_value = -3;
    // Stopping at C returns -3 after visiting A, B and C, before D and E.
    EXPECT_EQ(qmx_alignment_traverse(&tree.root, record_visit, &v), -3);
    EXPECT_EQ(v.order.size(), 3u);
  }
  qmx_alignment_node* empty = nullptr;
  // A null user pointer would crash record_visit, so these calls also show the callback is never
  // run for an empty or null tree.
  EXPECT_EQ(qmx_alignment_traverse(&empty, record_visit, nullptr), 0);
  EXPECT_EQ(qmx_alignment_traverse(nullptr, record_visit, nullptr), 0);
}

TEST_F(Alignment, TraversalPlacesTemplatesAlikeBeforeAndAfterAReroot) {
  SmallTree tree;
  // Results are keyed by template rather than node because reroot changes node transforms; D's
  // placement carries the point into the root frame first.
  auto positions = [&](std::map<qmx_template*, std::pair<int, int>>& out, int16_t x, int16_t y) {
    Visit v;
    ASSERT_EQ(qmx_alignment_traverse(&tree.root, record_visit, &v), 0);
    // A point of template D's frame, seen from every template's frame.
    qmx_transform* d = nullptr;
    for (auto& p : v.placed) {
      if (p.first == tree.templates[3]) d = p.second;
    }
    int16_t rx, ry;
    qmx_transform_apply_point_inverse(d, x, y, &rx, &ry);
    for (auto& p : v.placed) {
      int16_t px, py;
      qmx_transform_apply_point(p.second, rx, ry, &px, &py);
      out[p.first] = {px, py};
    }
  };
  std::map<qmx_template*, std::pair<int, int>> before, after;
  positions(before, 12, -5);
  // E is two levels below the root, so the path A, C, E is reversed.
  ASSERT_EQ(qmx_alignment_reroot(&tree.root, tree.nodes[4]), 0);  // E, two levels down
  positions(after, 12, -5);
  ASSERT_EQ(after.size(), 5u);
  for (auto& [tpl, pos] : before) {
    EXPECT_LE(std::abs(after[tpl].first - pos.first), 2);
    EXPECT_LE(std::abs(after[tpl].second - pos.second), 2);
  }
}

TEST_F(Alignment, TraverseWithoutMemoryStopsAndLeaksNothing) {
  SmallTree tree;
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        Visit v;
        return qmx_alignment_traverse(&tree.root, record_visit, &v);
      },
      [](int, int result) { EXPECT_EQ(result, -1); });
  // More than five allocations can fail; every failure makes traverse return -1.
  EXPECT_GT(failures, 5);
  // Each node's transform is back to the node's single reference, so nothing the traversal
  // allocated or retained outlives it.
  for (auto* n : tree.nodes) EXPECT_EQ(n->aligned->transform->refcount, 1);
}

}  // namespace
