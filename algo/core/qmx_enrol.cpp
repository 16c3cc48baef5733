/*
 * Runs an enrolment session. Each added image or template is linked by matching to the templates
 * already accepted, then judged as new skin, a near duplicate or unlinked, and either accepted
 * into one of a fixed number of slots or kept as rejected for one add only. After each add, the
 * usable links grow into a forest of alignment trees. The first tree drives a mosaic drawn over a
 * base image and a coverage percentage, both built aside and committed only when all steps
 * succeed. Finalize prunes the accepted templates into a multitemplate using the link table and
 * serializes it. Sessions dispatch through function pointers set at creation and register
 * themselves in the context under the enrol-session key.
 */
#include "qmx_enrol.h"

#include <cstring>

#include "imk_draw.h"
#include "lib_result.h"
#include "qmx_alignment.h"
#include "qmx_context.h"
#include "qmx_finger.h"
#include "qmx_image.h"
#include "qmx_link_scores.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_update.h"
#include "qmx_object.h"
#include "qmx_polygon.h"
#include "qmx_template.h"
#include "qmx_transform.h"

namespace {

// Match level given to the link scorer when params.level_flag is set; kLevel is used otherwise.
constexpr int32_t kLevelStrict = 15;
constexpr int32_t kLevel = 12;
// Window side in 500-dpi pixels, assumed until the first image gives real rows and columns.
constexpr int32_t kStartSize500 = 160;
// Cap on link results per add; it also bounds how many quadrilaterals new_skin_percent tests.
constexpr uint32_t kMaxLinks = 8;
// kDuplicateDistance and kDuplicateAngle go together to qmx_transform_is_small: a link whose
// transform stays within both marks a near duplicate.
constexpr int32_t kDuplicateDistance = 10;  // pixels at 500 dpi
constexpr int32_t kDuplicateAngle = 16;     // of 256 per turn
constexpr int32_t kMargin = 50;             // mosaic border around the base image
constexpr uint32_t kBrighten = 75;
constexpr uint32_t kMosaicType = 29;
// Example: a convex hull of 43750 pixels reports 50 percent, and any hull of 87500 pixels or more
// reports 100.
constexpr int64_t kFullCoverage = 87500;    // area in pixels at 500 dpi that counts as 100 %
// Example: offsets are recomputed when the first tree holds 5, 10, 15 … candidates; between those
// counts they stay unless the tree's root changes.
constexpr uint32_t kOffsetRefresh = 5;      // mosaic offsets follow every fifth template of the first tree
// A touch within the near-duplicate radius of an accepted one is still taken
// when at least this share (percent) of its window shows skin that none of
// the accepted touches it links to shows; the grid that measures it has
// cells of this many pixels at 500 dpi.
constexpr int32_t kNewSkinPercent = 15;
constexpr int32_t kSkinCell = 4;

// Both the callbacks and their event member are optional; the event receives the session's
// context, not user_data.
void send_event(const qmx_enrol_session* s, int32_t code, qmx_finger* finger) {
  if (s->callbacks && s->callbacks->event) s->callbacks->event(s->context, code, finger);
}

uint32_t image_count(const qmx_enrol_session* s) { return s->params.image_count; }

// Reference into the row-major image_count × image_count table, where row i, column j holds the
// link from template i to template j; both indexes must stay below image_count.
qmx_link*& link_at(qmx_enrol_session* s, uint32_t i, uint32_t j) { return s->links[i * image_count(s) + j]; }

// Every link of the template in the slot: the table's row and column, and
// the usable links that name it.
void forget_links_of(qmx_enrol_session* s, const qmx_template* tpl, uint32_t slot) {
  // Both directions are cleared so that no table cell keeps a link to a template about to be
  // released.
  for (uint32_t i = 0; i < image_count(s); ++i) {
    qmx_link_release(link_at(s, i, slot));
    link_at(s, i, slot) = nullptr;
    qmx_link_release(link_at(s, slot, i));
    link_at(s, slot, i) = nullptr;
  }
  // next is read before the entry may be freed.
  for (qmx_link_entry* entry = s->usable.first; entry;) {
    qmx_link_entry* next = entry->next;
    if (entry->link->a == tpl || entry->link->b == tpl) {
      qmx_chain_unlink(&s->usable, entry);
      qmx_link_release(entry->link);
      free(entry);
    }
    entry = next;
  }
}

// Releases the entry's reference and closes the gap, keeping entries in order of addition; index
// must be below entry_count.
void remove_entry(qmx_enrol_session* s, uint32_t index) {
  qmx_template_release(s->entries[index].tpl);
  memmove(s->entries + index, s->entries + index + 1, (s->entry_count - index - 1) * sizeof(qmx_enrol_entry));
  s->entry_count--;
}

// A rejected near-duplicate is shown once, with the add that rejected it,
// and then let go: repeated touches must not make the session grow.
void forget_rejected(qmx_enrol_session* s) {
  // i advances only past kept entries, because remove_entry shifts the next entry into position i.
  for (uint32_t i = 0; i < s->entry_count;) {
    if (!s->entries[i].rejected) {
      ++i;
      continue;
    }
    // A rejected template never got an accepted slot: it sat at slot accepted_count, which has not
    // changed since it was rejected.
    forget_links_of(s, s->entries[i].tpl, s->accepted_count);
    remove_entry(s, i);
  }
}

// Links the new template (slot n) to the accepted ones.
int link_new_template(qmx_enrol_session* s, qmx_template* tpl, uint32_t n) {
  // The first template has nothing to link to.
  if (n == 0) return 0;
  qmx_link_result results[kMaxLinks];
  // count goes in as the room in results and comes back as the number of results filled.
  uint8_t count = static_cast<uint8_t>(n < kMaxLinks ? n : kMaxLinks);
  qmx_algorithm* algorithm = s->algorithm;
  int rc = qmx_link_scores(s->accepted, n, algorithm->stages, s->context, tpl, s->match_level, &count, results,
                           algorithm->models);
  if (rc != 0) return rc;
  for (uint32_t r = 0; r < count && rc == 0; ++r) {
    const uint32_t i = static_cast<uint32_t>(results[r].index);
    // An index outside the accepted range is skipped.
    if (i >= n) continue;
    qmx_link* link = qmx_link_new(s->accepted[i], tpl, results[r].score, results[r].decision, results[r].transform);
    qmx_link* reverse = link ? qmx_link_reverse(link) : nullptr;
    // Only kind-1 links enter the usable list, by sorted insert; other links live in the table
    // alone. A failed step sets no-memory but still stores what was made, so forget_links_of can
    // release it.
    if (!link || !reverse || (qmx_link_is_kind1(link) && qmx_link_list_insert_sorted(link, &s->usable) < 0)) {
      rc = LIB_ERR_NO_MEMORY;
    }
    // The accepted template's row points to the new one, and the reverse link fills the new
    // template's row.
    link_at(s, i, n) = link;
    link_at(s, n, i) = reverse;
  }
  // The results are released once every link has been made from them.
  qmx_link_results_release(results, count);
  return rc;
}

// The share (percent) of the new template's window (slot n) that no
// accepted template with a usable link to it covers: the skin the touch
// adds. Each linked template's window is placed in the new one's frame by
// its link (stored template onto the new one); accepted templates without a
// usable link are taken not to overlap it, since touches over the same skin
// link.
int32_t new_skin_percent(qmx_enrol_session* s, uint32_t n) {
  const int32_t w = s->cols500, h = s->rows500;
  // A window smaller than one cell adds no skin.
  if (w < kSkinCell || h < kSkinCell) return 0;
  const int16_t corners[4][2] = {{0, 0}, {static_cast<int16_t>(w), 0}, {static_cast<int16_t>(w), static_cast<int16_t>(h)},
                                 {0, static_cast<int16_t>(h)}};
  qmx_point quads[kMaxLinks][4];
  uint32_t count = 0;
  // Only the first kMaxLinks kind-1 links, in slot order, are placed; templates beyond that count
  // as not overlapping.
  for (uint32_t k = 0; k < n && count < kMaxLinks; ++k) {
    const qmx_link* link = link_at(s, k, n);
    if (!link || !qmx_link_is_kind1(link)) continue;
    for (int c = 0; c < 4; ++c) {
      qmx_transform_apply_point(link->transform, corners[c][0], corners[c][1], &quads[count][c].x, &quads[count][c].y);
    }
    ++count;
  }
  int32_t cells = 0, uncovered = 0;
  // Samples cell centres. With w = h = 160, points 2, 6, …, 158 give 40 × 40 = 1600 cells, and 240
  // uncovered cells give 15 percent.
  for (int32_t y = kSkinCell / 2; y < h; y += kSkinCell) {
    for (int32_t x = kSkinCell / 2; x < w; x += kSkinCell) {
      const qmx_point p = {static_cast<int16_t>(x), static_cast<int16_t>(y)};
      bool covered = false;
      for (uint32_t q = 0; q < count && !covered; ++q) covered = qmx_point_in_polygon(p, quads[q], 4) != 0;
      ++cells;
      if (!covered) ++uncovered;
    }
  }
  return cells ? uncovered * 100 / cells : 0;
}

// ---- Trees of the user interface ----

bool in_forest(const qmx_link_forest* forest, const qmx_template* tpl) {
  for (qmx_link_forest_entry* entry = forest->first; entry; entry = entry->next) {
    // A template belongs to a tree when the tree's alignment holds a node for it.
    if (qmx_alignment_find(qmx_link_tree_root_slot(entry->tree), tpl)) return true;
  }
  return false;
}

const qmx_template* root_template(const qmx_link_tree* tree) {
  return qmx_aligned_template_get_template(qmx_link_tree_root_template(tree));
}

// The forest of the usable links and one tree per unlinked template, each
// tree rooted where it was rooted before so that frames stay put.
int build_forest(qmx_enrol_session* s, qmx_link_forest* forest) {
  // Usable links come first; every entry without one, including a rejected template being shown,
  // then gets a single-node tree.
  if (qmx_link_forest_build(&s->usable, forest) != 0) return LIB_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < s->entry_count; ++i) {
    if (!in_forest(forest, s->entries[i].tpl) && qmx_link_forest_add_tree(forest, s->entries[i].tpl) != 0) {
      return LIB_ERR_NO_MEMORY;
    }
  }
  // For each new tree, the first previous root it contains, in the old forest's order, becomes its
  // root again, so that template's frame stays the tree's frame. A tree holding no old root keeps
  // the root the build gave it.
  for (qmx_link_forest_entry* entry = forest->first; entry; entry = entry->next) {
    qmx_alignment_node** slot = qmx_link_tree_root_slot(entry->tree);
    for (qmx_link_forest_entry* old = s->forest.first; old; old = old->next) {
      qmx_alignment_node* node = qmx_alignment_find(slot, root_template(old->tree));
      if (!node) continue;
      if (qmx_alignment_reroot(slot, node) != 0) return LIB_ERR_NO_MEMORY;
      break;
    }
  }
  return 0;
}

// State handed to collect_candidate through the traversal: the tree being filled, the template to
// flag as just added, and the room in the candidate array.
struct Collect {
  qmx_enrol_session* session;
  qmx_enrol_tree* tree;
  const qmx_template* newest;
  uint8_t capacity;
};

// Linear scan; a template missing from entries counts as not rejected.
bool is_rejected(const qmx_enrol_session* s, const qmx_template* tpl) {
  for (uint32_t i = 0; i < s->entry_count; ++i) {
    if (s->entries[i].tpl == tpl) return s->entries[i].rejected != 0;
  }
  return false;
}

// Traversal callback that appends one candidate per node while room remains. It returns 0 even
// when full, so traversal never fails here; each candidate takes its own template reference.
int collect_candidate(qmx_alignment_node**, qmx_alignment_node* node, qmx_transform* accumulated, void* user_data) {
  Collect* collect = static_cast<Collect*>(user_data);
  if (collect->tree->count >= collect->capacity) return 0;
  qmx_enrol_candidate& c = collect->tree->candidates[collect->tree->count++];
  const qmx_enrol_session* s = collect->session;
  c.tpl = qmx_template_retain(qmx_aligned_template_get_template(node->aligned));
  const int16_t w = static_cast<int16_t>(s->cols500), h = static_cast<int16_t>(s->rows500);
  const int16_t corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  // The accumulated transform places the tree's frame onto this template:
  // its corners go back into the tree's frame.
  for (int k = 0; k < 4; ++k) {
    qmx_transform_apply_point_inverse(accumulated, corners[k][0], corners[k][1], &c.corners[k][0], &c.corners[k][1]);
  }
  c.flags = static_cast<uint8_t>((c.tpl == collect->newest ? QMX_ENROL_JUST_ADDED : 0) |
                                 (is_rejected(s, c.tpl) ? QMX_ENROL_REJECTED : 0));
  return 0;
}

int make_trees(qmx_enrol_session* s, const qmx_link_forest* forest, const qmx_template* newest,
               qmx_enrol_tree** trees_out, uint32_t* count_out) {
  const uint32_t count = static_cast<uint32_t>(forest->count);
  // At least one element is allocated, so an empty forest still yields a freeable array; zeroed
  // memory lets qmx_enrol_free_candidates run over trees not yet filled.
  qmx_enrol_tree* trees = static_cast<qmx_enrol_tree*>(calloc(count ? count : 1, sizeof(qmx_enrol_tree)));
  if (!trees) return LIB_ERR_NO_MEMORY;
  uint32_t t = 0;
  int rc = 0;
  for (qmx_link_forest_entry* entry = forest->first; entry && rc == 0; entry = entry->next, ++t) {
    int32_t nodes = qmx_link_tree_node_count(entry->tree);
    // The capacity is held in a uint8_t, so a tree of more than 255 nodes shows only its first 255
    // visited nodes.
    if (nodes > 255) nodes = 255;
    trees[t].candidates =
        static_cast<qmx_enrol_candidate*>(calloc(nodes ? static_cast<size_t>(nodes) : 1, sizeof(qmx_enrol_candidate)));
    if (!trees[t].candidates) {
      rc = LIB_ERR_NO_MEMORY;
      break;
    }
    Collect collect = {s, &trees[t], newest, static_cast<uint8_t>(nodes)};
    if (qmx_alignment_traverse(qmx_link_tree_root_slot(entry->tree), collect_candidate, &collect) != 0) rc = LIB_ERR_NO_MEMORY;
  }
  // On failure every tree made so far is freed and the outputs are left untouched.
  if (rc != 0) {
    qmx_enrol_free_candidates(trees, count);
    return rc;
  }
  *trees_out = trees;
  *count_out = count;
  return 0;
}

// ---- Mosaic ----

struct Offsets {
  int32_t col;
  int32_t row;
};

// Centres the bounding box of the first tree's corners on the canvas. Example: a base 400 columns
// wide, with cols500 = 160, gives a canvas 500 wide; a box from x 0 to 160 yields (400 − 160 +
// 100) / 2 − (80 − 80) = 170. The box then lies on columns 170 to 330, centred at 250. present
// calls it only for a non-empty tree.
Offsets mosaic_offsets(const qmx_enrol_session* s, const qmx_enrol_tree& first) {
  int32_t min_x = INT32_MAX, max_x = INT32_MIN, min_y = INT32_MAX, max_y = INT32_MIN;
  for (uint32_t i = 0; i < first.count; ++i) {
    for (const auto& corner : first.candidates[i].corners) {
      if (corner[0] < min_x) min_x = corner[0];
      if (corner[0] > max_x) max_x = corner[0];
      if (corner[1] < min_y) min_y = corner[1];
      if (corner[1] > max_y) max_y = corner[1];
    }
  }
  const qmx_image* base = s->params.base_image;
  const int32_t rows = qmx_image_get_rows(base), cols = qmx_image_get_cols(base);
  return {(cols - s->cols500 + 2 * kMargin) / 2 - ((max_x + min_x) / 2 - s->cols500 / 2),
          (rows - s->rows500 + 2 * kMargin) / 2 - ((max_y + min_y) / 2 - s->rows500 / 2)};
}

// The brightened base image on a white canvas with a margin all round.
qmx_image* new_mosaic(qmx_image* base) {
  const uint32_t rows = qmx_image_get_rows(base), cols = qmx_image_get_cols(base);
  const uint8_t* pixels = qmx_image_get_pixels(base);
  // Canvas dimensions must fit a uint16_t for qmx_image_create; missing pixels or an oversized
  // base give NULL.
  if (!pixels || rows + 2 * kMargin > UINT16_MAX || cols + 2 * kMargin > UINT16_MAX) return nullptr;
  const uint32_t canvas_cols = cols + 2 * kMargin;
  qmx_image* mosaic = qmx_image_create(static_cast<uint16_t>(rows + 2 * kMargin), static_cast<uint16_t>(canvas_cols),
                                       500, 500, nullptr, kMosaicType);
  uint8_t* canvas = mosaic ? qmx_image_get_pixels(mosaic) : nullptr;
  if (!canvas) {
    qmx_image_release(mosaic);
    return nullptr;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    // Each base row is brightened into the canvas, shifted by kMargin rows and kMargin columns.
    imk_image_brighten(pixels + r * cols, 1, cols, kBrighten, canvas + (r + kMargin) * canvas_cols + kMargin);
  }
  return mosaic;
}

// Paints one candidate. Inside its quadrilateral, the canvas shows the unbrightened base pixel at
// that canvas position, lightened for older candidates; the outline is drawn in 0.
void draw_candidate(qmx_image* mosaic, const qmx_image* base, const qmx_enrol_candidate& c, Offsets offsets,
                    bool newest) {
  const int32_t canvas_rows = qmx_image_get_rows(mosaic), canvas_cols = qmx_image_get_cols(mosaic);
  const int32_t base_rows = qmx_image_get_rows(base), base_cols = qmx_image_get_cols(base);
  uint8_t* canvas = qmx_image_get_pixels(mosaic);
  const uint8_t* under = qmx_image_get_pixels(const_cast<qmx_image*>(base));
  qmx_point quad[4];
  int32_t min_x = INT32_MAX, max_x = INT32_MIN, min_y = INT32_MAX, max_y = INT32_MIN;
  for (int k = 0; k < 4; ++k) {
    quad[k] = {c.corners[k][0], c.corners[k][1]};
    min_x = quad[k].x < min_x ? quad[k].x : min_x;
    max_x = quad[k].x > max_x ? quad[k].x : max_x;
    min_y = quad[k].y < min_y ? quad[k].y : min_y;
    max_y = quad[k].y > max_y ? quad[k].y : max_y;
  }
  // Only the quadrilateral's box on the canvas can change.
  const int32_t r0 = min_y + offsets.row < 0 ? 0 : min_y + offsets.row;
  // The box is clamped to the canvas so the loops never write outside it.
  const int32_t r1 = max_y + offsets.row >= canvas_rows ? canvas_rows - 1 : max_y + offsets.row;
  const int32_t c0 = min_x + offsets.col < 0 ? 0 : min_x + offsets.col;
  const int32_t c1 = max_x + offsets.col >= canvas_cols ? canvas_cols - 1 : max_x + offsets.col;
  for (int32_t r = r0; r <= r1; ++r) {
    for (int32_t col = c0; col <= c1; ++col) {
      // The canvas point is taken back into the tree's frame to test it against the quadrilateral.
      const qmx_point p = {static_cast<int16_t>(col - offsets.col), static_cast<int16_t>(r - offsets.row)};
      if (!qmx_point_in_polygon(p, quad, 4)) continue;
      // Subtracting the same margin new_mosaic added reads the base pixel lying under this canvas
      // point.
      const int32_t br = r - kMargin, bc = col - kMargin;
      uint8_t v = 254;
      if (under && br >= 0 && br < base_rows && bc >= 0 && bc < base_cols) {
        v = under[br * base_cols + bc];
        // Maps v into 127–255: 0 gives 127, 200 gives 227 and 254 stays 254, so only the newest
        // candidate keeps full contrast.
        if (!newest) v = static_cast<uint8_t>(v + (127 - v / 2));
      }
      canvas[r * canvas_cols + col] = v;
    }
  }
  // The outline is drawn after the fill so the fill cannot cover it.
  for (int k = 0; k < 4; ++k) {
    const qmx_point& a = quad[k];
    const qmx_point& b = quad[(k + 1) % 4];
    imk_image_draw_line(canvas, static_cast<uint32_t>(canvas_rows), static_cast<uint32_t>(canvas_cols),
                        a.x + offsets.col, a.y + offsets.row, b.x + offsets.col, b.y + offsets.row, 0);
  }
}

// ---- Presentation after an add ----

struct Presentation {
  qmx_link_forest forest;
  qmx_enrol_tree* trees;
  uint32_t tree_count;
  qmx_image* mosaic;
  Offsets offsets;
  qmx_template* mosaic_root;
  bool has_coverage;
  uint8_t coverage;
};

// Releases whatever p holds and resets it, so it also serves a partly built presentation.
void drop_presentation(Presentation& p) {
  qmx_link_forest_clear(&p.forest);
  qmx_enrol_free_candidates(p.trees, p.tree_count);
  qmx_image_release(p.mosaic);
  qmx_template_release(p.mosaic_root);
  p = Presentation{};
}

// Everything the add shows, made aside: a failure leaves the session's
// forest, mosaic and coverage as they were.
int present(qmx_enrol_session* s, const qmx_template* newest, bool coverage_wanted, Presentation& p) {
  int rc = build_forest(s, &p.forest);
  if (rc == 0) rc = make_trees(s, &p.forest, newest, &p.trees, &p.tree_count);
  if (rc != 0) return rc;
  const qmx_enrol_tree* first = p.tree_count ? &p.trees[0] : nullptr;
  qmx_image* base = s->params.base_image;
  // A mosaic needs a base image, at least one accepted template and a non-empty first tree;
  // candidates[0] is the first node traversed.
  if (base && s->accepted_count > 0 && first && first->count) {
    const qmx_template* root = first->candidates[0].tpl;
    // Starts from the session's offsets and root so the mosaic does not jump; p takes its own root
    // reference whichever root ends up kept.
    p.offsets = {s->col_offset, s->row_offset};
    p.mosaic_root = qmx_template_retain(s->mosaic_root);
    if (first->count % kOffsetRefresh == 0 || root != s->mosaic_root) {
      p.offsets = mosaic_offsets(s, *first);
      qmx_template_release(p.mosaic_root);
      p.mosaic_root = qmx_template_retain(const_cast<qmx_template*>(root));
    }
    // Each add redraws onto a fresh canvas instead of drawing over the previous mosaic.
    p.mosaic = new_mosaic(base);
    if (!p.mosaic) return LIB_ERR_NO_MEMORY;
    const qmx_enrol_candidate* newest_candidate = nullptr;
    for (uint32_t i = 0; i < first->count; ++i) {
      // The newest candidate is skipped here and drawn last, so it lies on top of the others.
      if (first->candidates[i].tpl == newest) {
        newest_candidate = &first->candidates[i];
        continue;
      }
      draw_candidate(p.mosaic, base, first->candidates[i], p.offsets, false);
    }
    if (newest_candidate) draw_candidate(p.mosaic, base, *newest_candidate, p.offsets, true);
  }
  if (coverage_wanted && first && first->count) {
    // Four corners per candidate feed one hull.
    qmx_point* corners = static_cast<qmx_point*>(malloc(first->count * 4u * sizeof(qmx_point)));
    qmx_polygon* hull = nullptr;
    if (corners) {
      for (uint32_t i = 0; i < first->count; ++i) {
        for (int k = 0; k < 4; ++k) corners[i * 4 + k] = {first->candidates[i].corners[k][0], first->candidates[i].corners[k][1]};
      }
      hull = qmx_polygon_convex_hull(corners, static_cast<int32_t>(first->count * 4));
      free(corners);
    }
    // Without memory for the hull the coverage stays at its best so far.
    if (hull) {
      const int64_t coverage = qmx_polygon_area(hull) * 100 / kFullCoverage;
      p.has_coverage = true;
      p.coverage = static_cast<uint8_t>(coverage > 100 ? 100 : coverage);
    }
    qmx_polygon_free(hull);
  }
  return 0;
}

// Moves p's parts into the session: mosaic, offsets and root only when a mosaic was made. p is
// left without the forest and trees it held.
void commit(qmx_enrol_session* s, Presentation& p, uint8_t* coverage) {
  if (p.mosaic) {
    qmx_image_release(s->mosaic);
    s->mosaic = p.mosaic;
    p.mosaic = nullptr;
    s->col_offset = p.offsets.col;
    s->row_offset = p.offsets.row;
    qmx_template_release(s->mosaic_root);
    s->mosaic_root = p.mosaic_root;
    p.mosaic_root = nullptr;
    if (s->callbacks && s->callbacks->image) s->callbacks->image(s->context, s->mosaic);
  }
  // The reported coverage never falls, because only a larger value replaces the best.
  if (p.has_coverage && p.coverage > s->best_coverage) s->best_coverage = p.coverage;
  if (coverage) *coverage = s->best_coverage;
  if (s->callbacks && s->callbacks->candidates) {
    // A return of 1 hands the trees back to be freed here; any other return leaves them with the
    // callback.
    if (s->callbacks->candidates(s->context, p.trees, p.tree_count) == 1) {
      qmx_enrol_free_candidates(p.trees, p.tree_count);
    }
  } else {
    qmx_enrol_free_candidates(p.trees, p.tree_count);
  }
  p.trees = nullptr;
  p.tree_count = 0;
  // The old forest is cleared before the new one replaces it, so build_forest of the next add
  // reads this one.
  qmx_link_forest_clear(&s->forest);
  s->forest = p.forest;
  p.forest = {nullptr, nullptr, 0};
}

// ---- Operations ----

uint32_t op_get_count(qmx_enrol_session* s) { return s ? s->accepted_count : 0; }

const qmx_gui_callbacks* op_get_gui_callbacks(qmx_enrol_session* s) { return s ? s->callbacks : nullptr; }

int op_add_image(qmx_enrol_session* s, qmx_image* image, qmx_template* given, uint8_t* coverage) {
  if (!s) return LIB_ERR_BAD_ARGUMENT;
  // The new-skin requirement applies to this add only, and it is cleared even when the add fails.
  const int32_t required_skin = s->next_min_new_skin;
  s->next_min_new_skin = 0;
  if (image) {
    const uint32_t hres = qmx_image_get_hres(image), vres = qmx_image_get_vres(image);
    // Example: 300 rows at 1000 dpi give 150. These sizes are updated before the full check, so
    // they follow the last image given.
    s->rows500 = hres ? static_cast<int32_t>(qmx_image_get_rows(image) * 500u / hres) : 0;
    s->cols500 = vres ? static_cast<int32_t>(qmx_image_get_cols(image) * 500u / vres) : 0;
  }
  // accepted_count below image_count also keeps slot n inside the link table.
  if (s->accepted_count >= image_count(s)) return LIB_ERR_FULL;
  if (coverage) *coverage = 0;
  if (!image && !given) return LIB_ERR_BAD_ARGUMENT;
  // The previous add's rejected template and its usable links go before anything new is stored.
  forget_rejected(s);
  qmx_template* tpl = nullptr;
  if (given) {
    tpl = qmx_template_retain(given);
  } else {
    // The event is sent whether extraction succeeded or not.
    const int rc = qmx_algorithm_extract_template(s->algorithm, image, s->finger, &tpl);
    send_event(s, QMX_ENROL_EVENT_EXTRACTED, s->finger);
    if (rc != 0) {
      qmx_template_release(tpl);
      return rc;
    }
    if (!tpl) return LIB_ERR_BAD_ARGUMENT;
  }
  // One slot of the list is always free: it holds the accepted templates
  // and at most the one being added.
  const uint32_t n = s->accepted_count;
  s->entries[s->entry_count++] = {tpl, 0};
  // On failure, the links made so far and the entry are undone, so the session is as it was
  // before.
  int rc = link_new_template(s, tpl, n);
  if (rc != 0) {
    forget_links_of(s, tpl, n);
    remove_entry(s, s->entry_count - 1);
    return rc;
  }

  bool accept = true;
  int32_t new_skin = -1;
  if (n > 0) {
    uint32_t usable = 0;
    bool duplicate = false;
    // Scans accepted templates newest first. The first kind-1 link within the duplicate limits
    // decides, and older links are then not counted.
    for (uint32_t k = n; k-- > 0;) {
      qmx_link* link = link_at(s, k, n);
      if (!link || !qmx_link_is_kind1(link)) continue;
      if (qmx_transform_is_small(link->transform, kDuplicateDistance, kDuplicateAngle)) {
        // Close to an accepted touch, but showing enough skin the enrolment
        // lacks: it counts as a touch that moved.
        if (!s->params.near_duplicates_allowed) {
          // The new-skin share is computed at most once per add and is reused by the required-skin
          // check.
          if (new_skin < 0) new_skin = new_skin_percent(s, n);
          if (new_skin >= kNewSkinPercent) {
            ++usable;
            continue;
          }
        }
        duplicate = true;
        // An allowed near duplicate is still accepted; it only reports NOT_MOVED when it matches
        // the latest accepted touch.
        if (s->params.near_duplicates_allowed) {
          if (k == n - 1) send_event(s, QMX_ENROL_EVENT_NOT_MOVED, s->finger);
        } else {
          send_event(s, QMX_ENROL_EVENT_DUPLICATE, nullptr);
          if (k == n - 1) send_event(s, QMX_ENROL_EVENT_NOT_MOVED, s->finger);
          accept = false;
        }
        break;
      }
      ++usable;
    }
    // NO_LINK reports a template with no kind-1 link to any accepted one; it is still accepted.
    if (!duplicate && usable == 0) send_event(s, QMX_ENROL_EVENT_NO_LINK, s->finger);
  }
  // A percentage set by qmx_enrol_session_require_new_skin must be reached too, even when
  // duplicates passed.
  if (accept && n > 0 && required_skin > 0) {
    if (new_skin < 0) new_skin = new_skin_percent(s, n);
    accept = new_skin >= required_skin;
  }
  if (accept) {
    // The accepted array holds its own reference besides the entry's.
    s->accepted[s->accepted_count++] = qmx_template_retain(tpl);
  } else {
    // Only the table lets go now; the usable links go with the template when
    // the next add begins, so that this add still shows where it lay.
    for (uint32_t i = 0; i < image_count(s); ++i) {
      qmx_link_release(link_at(s, i, n));
      link_at(s, i, n) = nullptr;
      qmx_link_release(link_at(s, n, i));
      link_at(s, n, i) = nullptr;
    }
    s->entries[s->entry_count - 1].rejected = 1;
  }

  // The presentation is built only when a candidates callback, a coverage output or a base image
  // will use it.
  const bool show = (s->callbacks && s->callbacks->candidates) || coverage || s->params.base_image;
  if (show) {
    Presentation p = {};
    // A touch not taken leaves the enrolment's skin as it was: its corners,
    // and its links, which for this add may join two trees into the first,
    // stay out of the coverage (the best so far is reported).
    rc = present(s, tpl, coverage != nullptr && accept, p);
    // Rollback undoes the acceptance, the links and the entry. rows500, cols500 and the cleared
    // new-skin requirement keep their new values.
    if (rc != 0) {
      drop_presentation(p);
      if (accept) {
        s->accepted_count--;
        qmx_template_release(s->accepted[s->accepted_count]);
        s->accepted[s->accepted_count] = nullptr;
      }
      forget_links_of(s, tpl, n);
      remove_entry(s, s->entry_count - 1);
      return rc;
    }
    commit(s, p, coverage);
  }
  // Progress is reported after every successful add, whether the touch was taken or not.
  if (s->callbacks && s->callbacks->progress) s->callbacks->progress(s->context, s->accepted_count, image_count(s));
  return 0;
}

// Builds a multitemplate of the given capacity with one quota, prunes the accepted templates into
// it using the link table, and serializes the result into *out.
int op_finalize(qmx_enrol_session* s, uint8_t capacity, qmx_template** out) {
  if (out) *out = nullptr;
  if (!s || !out) return LIB_ERR_BAD_ARGUMENT;
  qmx_multitemplate* mt = qmx_multitemplate_create(capacity);
  if (!mt) return LIB_ERR_NO_MEMORY;
  qmx_multitemplate_set_max_size(mt, static_cast<uint32_t>(s->params.size_limit));
  const qmx_quota_request quota = {s->params.quota_type, s->params.quota};
  // The quota result feeds rc, so a failure there skips every later step except cleanup.
  int rc = qmx_multitemplate_set_quotas(mt, &quota, 1);
  const uint32_t count = s->accepted_count;
  qmx_update_candidate** candidates =
      static_cast<qmx_update_candidate**>(calloc(count ? count : 1, sizeof(qmx_update_candidate*)));
  if (!candidates) rc = LIB_ERR_NO_MEMORY;
  // The loop stops at the first failure; calloc left the remaining pointers NULL.
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    candidates[i] = qmx_update_candidate_new(s->accepted[i]);
    if (!candidates[i]) rc = LIB_ERR_NO_MEMORY;
  }
  const uint32_t flags = (s->params.level_flag ? QMX_UPDATE_UNALIGNED_OUTSIDE : 0) |
                         (s->params.pin_flag ? QMX_UPDATE_PIN_NEW : 0);
  // Pruning reads the whole link table with image_count as its row stride.
  if (rc == 0) rc = qmx_multitemplate_prune(mt, candidates, count, s->links, image_count(s), flags, nullptr);
  if (rc == 0) {
    // The store pruning leaves can always be written: no result means no memory.
    *out = qmx_multitemplate_serialize(mt, s->params.serialisation_option);
    if (!*out) rc = LIB_ERR_NO_MEMORY;
  }
  // The final mosaic is sent to the image callback again, but only on success.
  if (rc == 0 && s->params.base_image && s->mosaic && s->callbacks && s->callbacks->image) {
    s->callbacks->image(s->context, s->mosaic);
  }
  // Cleanup runs on every path that got past creating mt.
  for (uint32_t i = 0; candidates && i < count; ++i) qmx_update_candidate_free(candidates[i]);
  free(candidates);
  qmx_multitemplate_release(mt);
  return rc;
}

int op_finalize_for_algorithm(qmx_algorithm* algorithm, qmx_enrol_session* s, qmx_template** out) {
  if (out) *out = nullptr;
  if (!algorithm || !s) return LIB_ERR_BAD_ARGUMENT;
  // The capacity comes from the algorithm's enrolment parameters, not from the caller.
  return op_finalize(s, algorithm->enrol_params.capacity, out);
}

// Also serves a partly built session from qmx_enrol_session_create, whose calloc left unset fields
// zero; every table cell is released.
void op_destroy(qmx_enrol_session* s) {
  if (!s) return;
  for (uint32_t i = 0; i < s->accepted_count; ++i) qmx_template_release(s->accepted[i]);
  free(s->accepted);
  if (s->links) {
    const uint32_t cells = image_count(s) * image_count(s);
    for (uint32_t i = 0; i < cells; ++i) qmx_link_release(s->links[i]);
    free(s->links);
  }
  qmx_link_list_clear(&s->usable);
  for (uint32_t i = 0; i < s->entry_count; ++i) qmx_template_release(s->entries[i].tpl);
  free(s->entries);
  qmx_link_forest_clear(&s->forest);
  qmx_finger_release(s->finger);
  qmx_image_release(s->mosaic);
  qmx_image_release(s->params.base_image);
  qmx_template_release(s->mosaic_root);
  // The context item is removed only while it still points to this session, so a session
  // registered later under the key stays.
  if (s->context && qmx_context_get_item(s->context, QMX_CONTEXT_KEY_ENROL_SESSION) == s) {
    qmx_context_remove_item(s->context, QMX_CONTEXT_KEY_ENROL_SESSION);
  }
  qmx_context_release(s->context);
  qmx_algorithm_release(s->algorithm);
  free(s);
}

}  // namespace

qmx_enrol_session* qmx_enrol_session_create(qmx_algorithm* algorithm, qmx_context* context, qmx_finger* finger,
                                            void* user_data, const qmx_gui_callbacks* callbacks, int32_t flag_value,
                                            const qmx_enrol_session_params* params) {
  // image_count of 0 is refused because it sizes every table.
  if (!algorithm || !params || params->image_count == 0) return nullptr;
  qmx_enrol_session* s = static_cast<qmx_enrol_session*>(calloc(1, sizeof(qmx_enrol_session)));
  if (!s) return nullptr;
  s->add_image = op_add_image;
  s->get_count = op_get_count;
  s->finalize = op_finalize;
  s->finalize_for_algorithm = op_finalize_for_algorithm;
  s->destroy = op_destroy;
  s->get_gui_callbacks = op_get_gui_callbacks;
  s->algorithm = qmx_algorithm_retain(algorithm);
  s->context = qmx_context_retain(context);
  s->finger = qmx_finger_retain(finger);
  s->user_data = user_data;
  s->callbacks = callbacks;
  s->flag_value = flag_value;
  s->params = *params;
  qmx_image_retain(s->params.base_image);
  const uint32_t n = params->image_count;
  s->accepted = static_cast<qmx_template**>(calloc(n, sizeof(qmx_template*)));
  // entries takes one more slot than accepted, for the template being added.
  s->entries = static_cast<qmx_enrol_entry*>(calloc(n + 1, sizeof(qmx_enrol_entry)));
  s->links = static_cast<qmx_link**>(calloc(n * n, sizeof(qmx_link*)));
  s->match_level = params->level_flag ? kLevelStrict : kLevel;
  s->rows500 = kStartSize500;
  s->cols500 = kStartSize500;
  bool ok = s->accepted && s->entries && s->links;
  if (ok && s->params.base_image) {
    s->mosaic = new_mosaic(s->params.base_image);
    ok = s->mosaic != nullptr;
  }
  // A NULL destroy keeps the context from freeing the session. set_item returns 0 for a NULL
  // context or no memory, so creation then fails; a context is required.
  ok = ok && qmx_context_set_item(context, s, QMX_CONTEXT_KEY_ENROL_SESSION, nullptr) != 0;
  if (!ok) {
    op_destroy(s);
    return nullptr;
  }
  // The initial mosaic is shown only after registration has succeeded.
  if (s->mosaic && callbacks && callbacks->image) callbacks->image(s->context, s->mosaic);
  return s;
}

// Maps the algorithm's enrolment parameters onto session parameters and creates the session with
// the algorithm's context and template type.
qmx_enrol_session* qmx_enrol_session_create_for_algorithm(qmx_algorithm* algorithm, qmx_finger* finger,
                                                          const qmx_gui_callbacks* callbacks, qmx_image* base_image) {
  if (!algorithm) return nullptr;
  const qmx_enrol_params& e = algorithm->enrol_params;
  qmx_enrol_session_params params = {};
  params.image_count = e.image_count;
  params.serialisation_option = e.serialisation_option;
  params.level_flag = e.update_mode;
  params.size_limit = e.size_limit;
  params.pin_flag = e.update_flag;
  params.base_image = base_image;
  params.near_duplicates_allowed = e.session_setting;
  params.quota = e.quota;
  params.quota_type = e.quota_type;
  params.reserved[0] = 20;
  params.reserved[1] = 121;
  params.reserved[2] = 64;
  params.reserved[3] = 1;
  params.reserved[4] = 30000;
  return qmx_enrol_session_create(algorithm, algorithm->context, finger, nullptr, callbacks,
                                  algorithm->template_type, &params);
}

// These wrappers call the operations directly; the qmx_enrol_* functions further down go through
// the session's function pointers instead.
int qmx_enrol_session_add_image(qmx_enrol_session* session, qmx_image* image, qmx_template* tpl, uint8_t* coverage) {
  return op_add_image(session, image, tpl, coverage);
}

uint32_t qmx_enrol_session_get_count(qmx_enrol_session* session) { return op_get_count(session); }

int qmx_enrol_session_finalize(qmx_enrol_session* session, uint8_t capacity, qmx_template** out) {
  return op_finalize(session, capacity, out);
}

int qmx_enrol_session_finalize_for_algorithm(qmx_algorithm* algorithm, qmx_enrol_session* session,
                                             qmx_template** out) {
  return op_finalize_for_algorithm(algorithm, session, out);
}

void qmx_enrol_session_destroy(qmx_enrol_session* session) { op_destroy(session); }

const qmx_gui_callbacks* qmx_enrol_session_get_gui_callbacks(qmx_enrol_session* session) {
  return op_get_gui_callbacks(session);
}

// Applies to the next add only; zero or a negative percent turns the check off.
void qmx_enrol_session_require_new_skin(qmx_enrol_session* session, int32_t percent) {
  if (session) session->next_min_new_skin = percent > 0 ? percent : 0;
}

// Tolerates NULL trees and NULL candidate arrays, as left by a make_trees that failed part way.
void qmx_enrol_free_candidates(qmx_enrol_tree* trees, uint32_t count) {
  if (!trees) return;
  for (uint32_t t = 0; t < count; ++t) {
    for (uint32_t i = 0; trees[t].candidates && i < trees[t].count; ++i) qmx_template_release(trees[t].candidates[i].tpl);
    free(trees[t].candidates);
  }
  free(trees);
}

// Each dispatcher returns LIB_ERR_BAD_ARGUMENT, 0 or NULL for a NULL session or an unset pointer.
int qmx_enrol_add_image(qmx_enrol_session* session, qmx_image* image, qmx_template* tpl, uint8_t* coverage) {
  return session && session->add_image ? session->add_image(session, image, tpl, coverage) : LIB_ERR_BAD_ARGUMENT;
}

uint32_t qmx_enrol_get_count(qmx_enrol_session* session) {
  return session && session->get_count ? session->get_count(session) : 0;
}

int qmx_enrol_finalize(qmx_algorithm* algorithm, qmx_enrol_session* session, qmx_template** out) {
  // *out is cleared first, so it is NULL even when there is no session to dispatch to.
  if (out) *out = nullptr;
  return session && session->finalize_for_algorithm ? session->finalize_for_algorithm(algorithm, session, out)
                                                    : LIB_ERR_BAD_ARGUMENT;
}

void qmx_enrol_destroy(qmx_enrol_session* session) {
  if (session && session->destroy) session->destroy(session);
}

const qmx_gui_callbacks* qmx_enrol_get_gui_callbacks(qmx_enrol_session* session) {
  return session && session->get_gui_callbacks ? session->get_gui_callbacks(session) : nullptr;
}
