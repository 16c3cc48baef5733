/*
 * Tests links between templates, the score-sorted list that holds them, and the forest of
 * alignment trees built from that list. A link holds references to its two templates and its
 * transform, and can be reversed or copied. The Graph helper owns the templates and links of one
 * test and inserts every link it adds into a list that is best score first. Building the forest
 * walks that list in order: a link either starts a tree, hangs a new template under a placed one,
 * or joins two trees after re-rooting one of them. The checks compare the result with a union-find
 * maximum spanning forest, replay each joining link's transform through the trees, and inject
 * allocation failures, while the fixture compares heap block counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "qmx_alignment.h"
#include "qmx_link.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

class Link : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Templates T0..Tn-1 and the links between them, owned by the fixture of a test.
struct Graph {
  std::vector<qmx_template*> templates;
  std::vector<qmx_link*> links;
  qmx_link_list list = {nullptr, nullptr, 0};

  // Template i carries the single byte i as its data, so all templates are distinct.
  explicit Graph(int n) {
    for (int i = 0; i < n; ++i) {
      uint8_t id = static_cast<uint8_t>(i);
      templates.push_back(qmx_template_create('C', &id, 1));
    }
  }
  // The list is cleared first because its entries hold references to the links. The check that
  // each template is back to one reference proves that every link, list and tree dropped what it
  // held.
  ~Graph() {
    qmx_link_list_clear(&list);
    for (auto* l : links) qmx_link_release(l);
    for (auto* t : templates) {
      EXPECT_EQ(qmx_template_get_refcount(t), 1);
      qmx_template_release(t);
    }
  }
  qmx_link* add(int a, int b, uint16_t score, qmx_transform* t = nullptr) {
    // Without a given transform, one is built from a + 1, b and 0 so that each link gets its own.
    // A given transform is released here too, so add takes over the caller's reference.
    qmx_transform* own = t ? t : qmx_transform_create_500dpi(static_cast<int16_t>(a + 1), static_cast<int16_t>(b), 0);
    qmx_link* link = qmx_link_new(templates[a], templates[b], score, 1, own);
    qmx_transform_release(own);
    links.push_back(link);
    // Insertion retains the link, so each link in the list has two references: the Graph's and the
    // list's.
    EXPECT_GT(qmx_link_list_insert_sorted(link, &list), 0);
    return link;
  }
  int id(const qmx_template* t) const {
    // Returns templates.size() for a template that does not belong to the graph.
    return static_cast<int>(std::find(templates.begin(), templates.end(), t) - templates.begin());
  }
};

TEST_F(Link, LinksHoldTheirObjectsAndReverse) {
  Graph g(2);
  qmx_transform* t = qmx_transform_create_500dpi(5, -3, 40);
  // The link retains both templates and the transform, as the reference counts of 2 below show.
  qmx_link* link = qmx_link_new(g.templates[0], g.templates[1], 0xFFFF, 1, t);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(t->refcount, 2);
  EXPECT_EQ(qmx_template_get_refcount(g.templates[0]), 2);
  EXPECT_EQ(qmx_link_score(link), 0xFFFF);
  EXPECT_EQ(qmx_link_is_kind1(link), 1);
  EXPECT_EQ(qmx_link_is_kind0(link), 0);
  EXPECT_EQ(qmx_link_template_a(link), g.templates[0]);
  EXPECT_EQ(qmx_link_transform(link), t);

  // Reversing swaps A and B and keeps score and kind. The transform is a new inverse with only the
  // reversed link's reference.
  qmx_link* reversed = qmx_link_reverse(link);
  EXPECT_EQ(qmx_link_template_a(reversed), g.templates[1]);
  EXPECT_EQ(qmx_link_template_b(reversed), g.templates[0]);
  EXPECT_EQ(qmx_link_score(reversed), 0xFFFF);
  EXPECT_EQ(qmx_link_kind(reversed), 1);
  qmx_transform* inverse = qmx_transform_invert(t);
  EXPECT_EQ(qmx_link_transform(reversed)->dx, inverse->dx);
  EXPECT_EQ(qmx_link_transform(reversed)->angle, inverse->angle);
  EXPECT_EQ(qmx_link_transform(reversed)->refcount, 1);
  qmx_transform_release(inverse);

  // The copy shares the original's transform, taking its count to 3. After all links are released
  // it is back to the caller's single reference.
  qmx_link* copy = qmx_link_copy(link);
  EXPECT_EQ(qmx_link_same_templates(copy, link), 1);
  EXPECT_EQ(qmx_link_same_templates(copy, reversed), 0);
  EXPECT_EQ(t->refcount, 3);
  EXPECT_EQ(qmx_link_retain(copy), copy);
  qmx_link_release(copy);
  qmx_link_release(copy);
  qmx_link_release(reversed);
  qmx_link_release(link);
  EXPECT_EQ(t->refcount, 1);
  qmx_transform_release(t);
  // Releasing null does nothing.
  qmx_link_release(nullptr);
}

TEST_F(Link, SortedInsertKeepsEqualScoresInInsertionOrder) {
  Graph g(5);
  qmx_link* l50 = g.add(0, 1, 50);
  qmx_link* l70a = g.add(1, 2, 70);
  qmx_link* l70b = g.add(2, 3, 70);
  qmx_link* l60 = g.add(3, 4, 60);
  std::vector<qmx_link*> order;
  for (qmx_link_entry* e = g.list.first; e; e = e->next) order.push_back(e->link);
  // The list is sorted by descending score, and an equal score goes after the entries already
  // there, so l70a stays ahead of l70b.
  EXPECT_EQ(order, (std::vector<qmx_link*>{l70a, l70b, l60, l50}));
  std::vector<qmx_link*> backwards;
  for (qmx_link_entry* e = g.list.last; e; e = e->previous) backwards.push_back(e->link);
  EXPECT_EQ(backwards, (std::vector<qmx_link*>{l50, l60, l70b, l70a}));
  EXPECT_EQ(g.list.count, 4);
  EXPECT_EQ(l50->refcount, 2);
  tee_heap_fail_nth(1);
  // A failed entry allocation returns -1 and leaves both the count and the link's reference count
  // untouched.
  EXPECT_EQ(qmx_link_list_insert_sorted(l50, &g.list), -1);
  tee_heap_fail_nth(0);
  EXPECT_EQ(g.list.count, 4);
  EXPECT_EQ(l50->refcount, 2);
}

// Parent of every template in the forest (-1 for roots), and the tree of each.
struct Shape {
  std::map<int, int> parent;
  std::map<int, int> tree;
};

// Walks each tree in preorder, recording each template's parent id and tree index. It flags any
// template met twice and any node whose user_data does not point at the tree that holds it.
Shape shape_of(const Graph& g, const qmx_link_forest& forest) {
  Shape s;
  int index = 0;
  for (qmx_link_forest_entry* e = forest.first; e; e = e->next, ++index) {
    qmx_alignment_node* root = e->tree->root;
    for (qmx_alignment_node* n = root; n; n = qmx_alignment_next_preorder(root, n)) {
      int id = g.id(n->aligned->tpl);
      EXPECT_EQ(s.parent.count(id), 0u) << "template " << id << " placed twice";
      s.parent[id] = n->parent ? g.id(n->parent->aligned->tpl) : -1;
      s.tree[id] = index;
      EXPECT_EQ(n->aligned->user_data, e->tree) << "template " << id << " names another tree";
    }
  }
  return s;
}

TEST_F(Link, ForestFollowsTheBestLinks) {
  Graph g(3);
  g.add(0, 1, 90);
  g.add(1, 2, 80);
  g.add(0, 2, 70);
  qmx_link_forest forest = {nullptr, nullptr, 0};
  // Links 0-1 (90) and 1-2 (80) build the chain. Link 0-2 (70) is dropped because both ends are
  // already in the same tree.
  ASSERT_EQ(qmx_link_forest_build(&g.list, &forest), 0);
  ASSERT_EQ(forest.count, 1);
  Shape s = shape_of(g, forest);
  EXPECT_EQ(s.parent, (std::map<int, int>{{0, -1}, {1, 0}, {2, 1}}));
  EXPECT_EQ(qmx_link_tree_node_count(forest.first->tree), 3);
  EXPECT_EQ(qmx_aligned_template_get_template(qmx_link_tree_root_template(forest.first->tree)), g.templates[0]);
  // The root carries the identity, the others the transforms of their links.
  qmx_alignment_node* root = forest.first->tree->root;
  EXPECT_EQ(root->aligned->transform->dx, 0);
  // Child nodes share the link's transform object rather than a copy, so the pointers compare
  // equal.
  EXPECT_EQ(root->first_child->aligned->transform, g.links[0]->transform);
  EXPECT_EQ(root->first_child->first_child->aligned->transform, g.links[1]->transform);

  // Building again empties the forest first.
  ASSERT_EQ(qmx_link_forest_build(&g.list, &forest), 0);
  EXPECT_EQ(forest.count, 1);
  qmx_link_forest_clear(&forest);
  EXPECT_EQ(forest.count, 0);
}

TEST_F(Link, LaterLinkMergesTwoTreesThroughAReroot) {
  Graph g(4);
  g.add(0, 1, 90);
  g.add(3, 2, 85);  // T3 becomes the root of the second tree
  // When this link joins the trees, the second tree is re-rooted at T2, which then hangs under T1
  // with this link's transform.
  qmx_link* join = g.add(1, 2, 80);
  qmx_link_forest forest = {nullptr, nullptr, 0};
  ASSERT_EQ(qmx_link_forest_build(&g.list, &forest), 0);
  ASSERT_EQ(forest.count, 1);
  Shape s = shape_of(g, forest);  // also checks that every node names the surviving tree
  EXPECT_EQ(s.parent, (std::map<int, int>{{0, -1}, {1, 0}, {2, 1}, {3, 2}}));
  qmx_alignment_node* n2 = qmx_alignment_find(&forest.first->tree->root, g.templates[2]);
  EXPECT_EQ(n2->aligned->transform, join->transform);
  // T3 now hangs under T2 with the inverse of the link that put T2 under T3.
  qmx_transform* inverse = qmx_transform_invert(g.links[1]->transform);
  EXPECT_EQ(n2->first_child->aligned->transform->dx, inverse->dx);
  EXPECT_EQ(n2->first_child->aligned->transform->dy, inverse->dy);
  qmx_transform_release(inverse);
  qmx_link_forest_clear(&forest);
}

TEST_F(Link, LinkToANewTemplateFromAKnownBHangsAUnderB) {
  Graph g(3);
  g.add(0, 1, 90);
  // A new A against a placed B is attached under B with the inverse of the link's transform.
  qmx_link* late = g.add(2, 1, 50);  // A = T2 is new, B = T1 is known
  qmx_link_forest forest = {nullptr, nullptr, 0};
  ASSERT_EQ(qmx_link_forest_build(&g.list, &forest), 0);
  Shape s = shape_of(g, forest);
  EXPECT_EQ(s.parent, (std::map<int, int>{{0, -1}, {1, 0}, {2, 1}}));
  qmx_alignment_node* n2 = qmx_alignment_find(&forest.first->tree->root, g.templates[2]);
  qmx_transform* inverse = qmx_transform_invert(late->transform);
  EXPECT_EQ(n2->aligned->transform->dx, inverse->dx);
  EXPECT_EQ(n2->aligned->transform->angle, inverse->angle);
  // That inverse is built for the node, so the node holds its only reference.
  EXPECT_EQ(n2->aligned->transform->refcount, 1);  // the node's only
  qmx_transform_release(inverse);
  qmx_link_forest_clear(&forest);
}

TEST_F(Link, TreesAndRelinkOrder) {
  qmx_link_tree* tree = qmx_link_tree_new();
  EXPECT_EQ(qmx_link_tree_node_count(tree), 0);
  EXPECT_EQ(qmx_link_tree_root_template(tree), nullptr);
  // The root slot of an empty tree exists and holds null.
  EXPECT_EQ(*qmx_link_tree_root_slot(tree), nullptr);
  EXPECT_EQ(qmx_link_tree_retain(tree), tree);
  qmx_link_tree_release(tree);
  qmx_link_tree_release(tree);
  qmx_link_tree_release(nullptr);

  Graph g(9);
  g.add(0, 1, 90);           // tree of 2
  g.add(2, 3, 89);           // tree of 4
  g.add(3, 4, 88);
  g.add(4, 5, 87);
  g.add(6, 7, 86);           // tree of 2
  // A self-link places nothing, so T8 appears in no tree and the forest has 3 trees.
  g.add(8, 8, 85);           // a self-link places nothing
  qmx_link_forest forest = {nullptr, nullptr, 0};
  ASSERT_EQ(qmx_link_forest_build(&g.list, &forest), 0);
  ASSERT_EQ(forest.count, 3);
  // The expected order puts the four-node tree rooted at T2 first and keeps the two-node trees in
  // the order they were built. The backward walk checks that the previous pointers were rebuilt to
  // match.
  qmx_link_tree_relink(&forest);
  std::vector<int> roots;
  std::vector<int> backwards;
  for (qmx_link_forest_entry* e = forest.first; e; e = e->next) roots.push_back(g.id(e->tree->root->aligned->tpl));
  for (qmx_link_forest_entry* e = forest.last; e; e = e->previous) backwards.push_back(g.id(e->tree->root->aligned->tpl));
  EXPECT_EQ(roots, (std::vector<int>{2, 0, 6}));
  EXPECT_EQ(backwards, (std::vector<int>{6, 0, 2}));
  EXPECT_EQ(forest.count, 3);
  qmx_link_forest_clear(&forest);
}

// Kruskal's algorithm over the list order, with union-find.
std::set<std::pair<int, int>> maximum_spanning_forest(const Graph& g) {
  std::vector<int> parent(g.templates.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](int x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  std::set<std::pair<int, int>> edges;
  for (qmx_link_entry* e = g.list.first; e; e = e->next) {
    // Self-links fall out here, because both ends have the same root.
    int a = g.id(e->link->a), b = g.id(e->link->b);
    int ra = find(a), rb = find(b);
    if (ra == rb) continue;
    parent[rb] = ra;
    edges.insert({std::min(a, b), std::max(a, b)});
  }
  return edges;
}

// Map from the root's frame onto the node's frame (see the alignment tests).
qmx_transform* from_root(qmx_alignment_node* node, std::vector<qmx_transform*>& owned) {
  if (!node->parent) return node->aligned->transform;
  qmx_transform* t = qmx_transform_compose(node->aligned->transform, from_root(node->parent, owned));
  owned.push_back(t);
  return t;
}

TEST_F(Link, ForestIsTheMaximumSpanningForestAndKeepsEveryLinkPlacement) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 150; ++trial) {
    int n = 2 + static_cast<int>(rng() % 14);
    Graph g(n);
    // Up to 2n links. Self-links are skipped before a transform is made, so none is leaked.
    int links = static_cast<int>(rng() % (2 * n + 1));
    for (int k = 0; k < links; ++k) {
      int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n);
      if (a == b) continue;
      qmx_transform* t = qmx_transform_create_500dpi(static_cast<int16_t>(rng() % 121) - 60,
                                                     static_cast<int16_t>(rng() % 121) - 60,
                                                     static_cast<uint8_t>(rng()));
      // Scores from 0 to 5 make ties common, which tests that the forest and the reference break
      // ties the same way.
      g.add(a, b, static_cast<uint16_t>(rng() % 6), t);  // few scores: many ties
    }
    qmx_link_forest forest = {nullptr, nullptr, 0};
    ASSERT_EQ(qmx_link_forest_build(&g.list, &forest), 0);
    Shape s = shape_of(g, forest);
    std::set<std::pair<int, int>> edges;
    for (auto [child, parent] : s.parent) {
      if (parent >= 0) edges.insert({std::min(child, parent), std::max(child, parent)});
    }
    // Only the edge set is compared; which end of each edge is the parent depends on re-rooting.
    ASSERT_EQ(edges, maximum_spanning_forest(g)) << "trial " << trial;

    // Every link that the forest took still places B against A as its
    // transform says, however often the trees were re-rooted since.
    // The first link in list order between two templates that the forest
    // joined is the link that joined them.
    std::set<std::pair<int, int>> joined;
    for (qmx_link_entry* e = g.list.first; e; e = e->next) {
      int a = g.id(e->link->a), b = g.id(e->link->b);
      bool edge = (s.parent[b] == a) || (s.parent[a] == b);
      if (!edge || !joined.insert({std::min(a, b), std::max(a, b)}).second) continue;
      qmx_alignment_node* na = nullptr;
      qmx_alignment_node* nb = nullptr;
      // A and B lie in the same tree, but it is not known which, so every tree is searched until
      // both are found.
      for (qmx_link_forest_entry* f = forest.first; f; f = f->next) {
        if (!na) na = qmx_alignment_find(&f->tree->root, e->link->a);
        if (!nb) nb = qmx_alignment_find(&f->tree->root, e->link->b);
      }
      std::vector<qmx_transform*> owned;
      for (int16_t x : {-40, 0, 40}) {
        int16_t rx, ry, bx, by, want_x, want_y;
        // The inverse of A's chain takes the point from A's frame to the root's frame, and B's
        // chain takes it on into B's frame. The result must match applying the link directly,
        // within 3 units allowed for rounding in the composed integer transforms.
        qmx_transform_apply_point_inverse(from_root(na, owned), x, 25, &rx, &ry);
        qmx_transform_apply_point(from_root(nb, owned), rx, ry, &bx, &by);
        qmx_transform_apply_point(e->link->transform, x, 25, &want_x, &want_y);
        EXPECT_LE(std::abs(bx - want_x), 3) << "trial " << trial << " link " << a << "->" << b;
        EXPECT_LE(std::abs(by - want_y), 3) << "trial " << trial << " link " << a << "->" << b;
      }
      for (auto* t : owned) qmx_transform_release(t);
    }
    qmx_link_forest_clear(&forest);
  }
}

TEST_F(Link, ForestBuildWithoutMemoryLeavesAnEmptyForestAndLeaksNothing) {
  Graph g(6);
  g.add(0, 1, 90);
  g.add(2, 3, 80);
  g.add(4, 1, 75);
  g.add(1, 2, 70);  // merges, with a re-root
  g.add(5, 3, 60);
  qmx_link_forest forest = {nullptr, nullptr, 0};
  // Each injected failure must return 9 and leave the forest with no entries. The third callback
  // clears whatever a failed build left behind before the next attempt.
  int failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_link_forest_build(&g.list, &forest); },
      [&](int, int result) {
        EXPECT_EQ(result, 9);
        EXPECT_EQ(forest.count, 0);
        EXPECT_EQ(forest.first, nullptr);
      },
      [&] { qmx_link_forest_clear(&forest); });
  // The build has more than ten allocation points on this graph, which includes a merge with a
  // re-root and two links that hang a new A under a placed B.
  EXPECT_GT(failures, 10);
  ASSERT_EQ(qmx_link_forest_build(&g.list, &forest), 0);
  EXPECT_EQ(forest.count, 1);
  EXPECT_EQ(qmx_link_tree_node_count(forest.first->tree), 6);
  qmx_link_forest_clear(&forest);
  // Once the forest is cleared, each transform is held only by its link again, so no tree node
  // kept a reference.
  for (auto* l : g.links) EXPECT_EQ(l->transform->refcount, 1);
}

}  // namespace
