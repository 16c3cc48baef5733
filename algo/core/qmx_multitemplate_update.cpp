/*
 * Decides which stored and new templates a multitemplate keeps after an update, and writes that
 * choice back into its store. Each stored template and each new template becomes a candidate.
 * Under the coverage chooser, candidates are linked, the links become trees, and each tree becomes
 * a group with transforms into the group's frame; minutiae plus a grid of points are then mapped
 * into that frame. Under other choosers, candidates are split into two fixed groups. Pruning drops
 * victims, quota entry by quota entry, until the count and size limits hold. Then apply removes,
 * replaces and re-attributes stored templates, adds the kept new ones, and reports what changed.
 */
#include "qmx_multitemplate_update.h"

#include <cstring>

#include "formats_matchers/fmt_bytes.h"
#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "formats_matchers/qmx_minutiae.h"
#include "lib_result.h"
#include "qmx_alignment.h"
#include "qmx_context.h"
#include "qmx_link.h"
#include "qmx_link_scores.h"
#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_params.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"

using qmx_fmt::get_be16;
using qmx_fmt::put_be16;

namespace {

constexpr int64_t kCandidateOverhead = 23;  // serialized bytes of a stored template besides its data
constexpr int64_t kStoreOverhead = 32;      // header and settings of a serialized multitemplate
// The size limit run_pruning uses when max_size is 0. The clamped running size then has to pass
// this value before size alone forces a victim.
constexpr int64_t kNoSizeLimit = 0x40000000;
constexpr int kGridSteps = 5;               // alignment grid of 5 x 5 points over the image area
// Caps how many match results make_links keeps for each template it matches: min(count - 1, 8), so
// 20 candidates give 8 and a single candidate gives 0.
constexpr uint32_t kMaxLinksPerTemplate = 8;
constexpr int32_t kLinkLevelUnaligned = 15;  // security level of the links when outside groups stay apart
constexpr int32_t kLinkLevel = 12;

uint32_t template_size(const qmx_template* tpl) { return qmx_template_get_size(tpl); }

// The capacity that limits an update: a multitemplate read without settings
// has capacity 0 and holds what it holds.
uint32_t effective_capacity(const qmx_multitemplate* mt) {
  // A multitemplate with 3 stored templates and no capacity set is limited to 3.
  return mt->capacity ? mt->capacity : qmx_template_store_get_count(mt->store);
}

// ---- Append (stores of older releases without groups) ----

int append(qmx_multitemplate* mt, qmx_template* const* templates, uint32_t count, int32_t* updated) {
  // Every template is checked before any is added, so a null entry leaves the store untouched.
  for (uint32_t i = 0; i < count; ++i) {
    if (!templates[i]) return LIB_ERR_BAD_ARGUMENT;
  }
  qmx_template_store* store = mt->store;
  const uint32_t stored = qmx_template_store_get_count(store);
  const uint32_t capacity = effective_capacity(mt);
  // Templates past the free room are ignored without error: with capacity 10, 8 stored and 5
  // given, only the first 2 are tried.
  const uint32_t room = capacity > stored ? capacity - stored : 0;
  const uint32_t n = count < room ? count : room;
  int rc = 0;
  uint32_t appended = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t key = 0;
    rc = qmx_template_store_add_auto(store, templates[i], &key);
    if (rc != 0) break;
    // A template that pushes the serialized store past max_size is removed again, and appending
    // stops there.
    if (mt->max_size && qmx_multitemplate_serialized_size(store) > mt->max_size) {
      qmx_template_store_remove(store, key);
      break;
    }
    ++appended;
  }
  if (qmx_template_store_get_count(store) == 0) return LIB_ERR_FULL;
  if (mt->max_size && qmx_multitemplate_serialized_size(store) > mt->max_size) return LIB_ERR_FULL;
  // rc may still carry an add failure even when earlier templates were appended.
  if (appended && updated) *updated = QMX_UPDATED_MAIN;
  return rc;
}

// ---- Points ----

// The minutiae record of a template by its type: 0; 9 when a reader ran out
// of memory; 17 for a type that gives none or data that does not read.
// *none is set for types that carry no minutiae.
int read_minutiae(const qmx_template* tpl, qmx_minutiastruct* record, bool* none) {
  *none = false;
  const uint8_t* data = qmx_template_get_data(tpl);
  uint32_t length = qmx_template_get_size(tpl);
  int rc = LIB_ERR_OTHER;
  switch (qmx_template_get_type(tpl)) {
    case 'T':
      // A 'T' container is read through its 'C' part; without one, the template gives no minutiae.
      if (qmx_multipart_get(tpl, 'C', &data, &length) != 0) return LIB_ERR_OTHER;
      rc = qmx_fusion_to_minutiastruct(data, length, record);
      break;
    case 'C':
    case 'N':
    case 'H':
      rc = qmx_fusion_to_minutiastruct(data, length, record);
      break;
    case QMX_TEMPLATE_ISO19794_2:
      rc = qmx_iso19794_2_to_minutiastruct(data, length, record);
      break;
    case QMX_TEMPLATE_ANSI378:
      rc = qmx_ansi378_to_minutiastruct(data, length, record);
      break;
    case QMX_TEMPLATE_ISO_COMPACT_CARD:
      // A card that does not read whole still gives what it held.
      qmx_convert_iso_compactcard_to_minutiastruct(data, length, record);
      return 0;
    case 'B':
    case 'D':
      *none = true;
      return 0;
    default:
      return LIB_ERR_OTHER;
  }
  // Every reader failure other than running out of memory becomes LIB_ERR_OTHER.
  return rc == 0 ? 0 : (rc == LIB_ERR_NO_MEMORY ? LIB_ERR_NO_MEMORY : LIB_ERR_OTHER);
}

// ---- Link tables and trees ----

struct GroupWalk {
  // The candidates searched for a tree node's template, and the group index that place_node gives
  // them.
  qmx_update_candidate* const* candidates;
  uint32_t count;
  uint8_t group;
};

// Places the template of a tree node: its group and its transform from the
// group's frame (the accumulated transform of the walk).
int place_node(qmx_alignment_node**, qmx_alignment_node* node, qmx_transform* accumulated, void* user_data) {
  // Candidates are matched by template pointer. The first ungrouped candidate holding this
  // template takes the group and a retained reference to the accumulated transform, releasing any
  // transform it held. The function always returns 0, so the traversal goes on over nodes with no
  // candidate.
  GroupWalk* walk = static_cast<GroupWalk*>(user_data);
  const qmx_template* tpl = qmx_aligned_template_get_template(node->aligned);
  for (uint32_t i = 0; i < walk->count; ++i) {
    qmx_update_candidate* c = walk->candidates[i];
    if (c->tpl != tpl || c->group != QMX_GROUP_NONE) continue;
    c->group = walk->group;
    qmx_transform_release(c->transform);
    c->transform = qmx_transform_retain(accumulated);
    return 0;
  }
  return 0;
}

bool is_identity(const qmx_transform* t) {
  // A null transform does not count as the identity.
  return t && qmx_transform_get_dx(t) == 0 && qmx_transform_get_dy(t) == 0 && qmx_transform_get_angle(t) == 0;
}

// A tree that holds the root of a stored group (the stored template placed at
// the group's origin) is rooted there again, so that the group keeps its
// frame and an update that adds nothing rewrites nothing. 0 or 9.
int keep_stored_root(qmx_update_candidate* const* candidates, uint32_t count, qmx_link_tree* tree) {
  // Only the first stored-aligned candidate at its group's origin that lies in this tree is used;
  // the tree is rerooted at it once, and the search stops there.
  qmx_alignment_node** slot = qmx_link_tree_root_slot(tree);
  for (uint32_t i = 0; i < count; ++i) {
    const qmx_update_candidate* c = candidates[i];
    if (c->origin != QMX_ORIGIN_ALIGNED || !is_identity(c->stored_transform)) continue;
    qmx_alignment_node* node = qmx_alignment_find(slot, c->tpl);
    if (!node) continue;
    return qmx_alignment_reroot(slot, node) == 0 ? 0 : LIB_ERR_NO_MEMORY;
  }
  return 0;
}

// Groups from the usable links: one per tree in forest order, then one per
// candidate in no tree. 0, 9 or 17 (more groups than a group byte can name).
int make_groups(qmx_update_candidate* const* candidates, uint32_t count, qmx_link* const* links,
                uint32_t row_length, qmx_update_group** groups_out, uint32_t* group_count) {
  // Every group and transform is reset, so groups are rebuilt from scratch each time this runs.
  for (uint32_t i = 0; i < count; ++i) {
    candidates[i]->group = QMX_GROUP_NONE;
    qmx_transform_release(candidates[i]->transform);
    candidates[i]->transform = nullptr;
  }
  qmx_link_list list = {nullptr, nullptr, 0};
  int rc = 0;
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    for (uint32_t j = 0; j < count && rc == 0; ++j) {
      // Links form a row-major matrix with row_length columns. Without a matrix no trees form, and
      // every candidate gets a group of its own.
      qmx_link* link = links ? links[i * row_length + j] : nullptr;
      // Only kind-1 links are sorted into the list the forest is built from.
      if (link && qmx_link_is_kind1(link) && qmx_link_list_insert_sorted(link, &list) < 0) rc = LIB_ERR_NO_MEMORY;
    }
  }
  qmx_link_forest forest = {nullptr, nullptr, 0};
  if (rc == 0 && qmx_link_forest_build(&list, &forest) != 0) rc = LIB_ERR_NO_MEMORY;
  qmx_link_list_clear(&list);
  uint32_t next = 0;
  for (qmx_link_forest_entry* entry = forest.first; entry && rc == 0; entry = entry->next, ++next) {
    // QMX_GROUP_NONE marks a candidate without a group, so every group number must stay below it.
    if (next >= QMX_GROUP_NONE) {
      rc = LIB_ERR_OTHER;
      break;
    }
    // The stored root is restored before traversal, so the accumulated transforms are measured
    // from that template's frame.
    rc = keep_stored_root(candidates, count, entry->tree);
    GroupWalk walk = {candidates, count, static_cast<uint8_t>(next)};
    if (rc == 0 && qmx_alignment_traverse(qmx_link_tree_root_slot(entry->tree), place_node, &walk) != 0) {
      rc = LIB_ERR_NO_MEMORY;
    }
  }
  qmx_link_forest_clear(&forest);
  // A candidate that no tree placed forms its own group, with the identity transform at 500 dpi.
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    qmx_update_candidate* c = candidates[i];
    if (c->group != QMX_GROUP_NONE) continue;
    if (next >= QMX_GROUP_NONE) {
      rc = LIB_ERR_OTHER;
      break;
    }
    c->group = static_cast<uint8_t>(next++);
    c->transform = qmx_transform_create_500dpi(0, 0, 0);
    if (!c->transform) rc = LIB_ERR_NO_MEMORY;
  }
  if (rc != 0) return rc;
  // At least one element is allocated, so that no groups still gives a valid pointer.
  qmx_update_group* groups = static_cast<qmx_update_group*>(malloc((next ? next : 1) * sizeof(qmx_update_group)));
  if (!groups) return LIB_ERR_NO_MEMORY;
  for (uint32_t g = 0; g < next; ++g) groups[g] = {static_cast<uint8_t>(g), 0};
  // Every candidate has a group below next by now, so counting its members stays inside the array.
  for (uint32_t i = 0; i < count; ++i) groups[candidates[i]->group].members++;
  *groups_out = groups;
  *group_count = next;
  return 0;
}

// ---- Pruning ----

bool in_quota_entry(const qmx_update_candidate* c, int32_t type) {
  // An entry of type 0 covers every candidate; any other type covers only the templates that have
  // that part.
  return type == 0 || qmx_template_has_part(c->tpl, static_cast<uint32_t>(type));
}

// Drops victims entry by entry until the size limit and each entry's limit
// hold, then checks that every candidate ended kept with a group or out
// without one. 0, 9, 17, or 19 when nothing would be kept.
int run_pruning(qmx_multitemplate* mt, qmx_update_candidate* const* candidates, uint32_t count,
                qmx_update_group* groups, uint32_t group_count) {
  // The random chooser is seeded with this candidate list before any victim is drawn.
  if (mt->choose_victim == qmx_victim_random) qmx_multitemplate_seed_random(mt, candidates, count);
  qmx_update_candidate** list = static_cast<qmx_update_candidate**>(malloc((count ? count : 1) * sizeof(void*)));
  if (!list) return LIB_ERR_NO_MEMORY;
  const uint32_t capacity = effective_capacity(mt);
  const int64_t size_limit = mt->max_size ? static_cast<int64_t>(mt->max_size) : kNoSizeLimit;
  int rc = 0;
  // Entries run in order. Each lists only the candidates still unplaced that fall under it,
  // marking them kept as it goes. Pinned candidates start kept, so no entry lists them and they
  // are never victims, though they count toward size and number.
  for (uint32_t e = 0; e < mt->quota_count && e < QMX_MULTITEMPLATE_MAX_QUOTAS && rc == 0; ++e) {
    const qmx_quota& quota = mt->quotas[e];
    const uint32_t entry_quota = quota.quota ? quota.quota : QMX_QUOTA_UNLIMITED;
    // The limit is the smaller of the capacity and the entry's quota; a quota of 0 means
    // unlimited.
    uint32_t limit = capacity < entry_quota ? capacity : entry_quota;
    // A capacity of 0 (no settings, nothing stored) must not drop every template.
    if (limit == 0) limit = 1;
    // Group sizes are recounted from this entry's listed candidates alone, so the chooser weighs
    // only what it may drop.
    for (uint32_t g = 0; g < group_count; ++g) groups[g].members = 0;
    uint32_t listed = 0;
    for (uint32_t i = 0; i < count; ++i) {
      qmx_update_candidate* c = candidates[i];
      if (c->state != QMX_CANDIDATE_UNPLACED || !in_quota_entry(c, quota.type)) continue;
      list[listed++] = c;
      c->state = QMX_CANDIDATE_KEPT;
      if (c->group < group_count) groups[c->group].members++;
    }
    // The running totals cover every kept candidate, including those kept by earlier entries. Two
    // kept templates of 100 bytes give 32 + 2 * (100 + 23) = 278.
    int64_t running_size = kStoreOverhead;
    int32_t running_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (candidates[i]->state != QMX_CANDIDATE_KEPT) continue;
      running_size += template_size(candidates[i]->tpl) + kCandidateOverhead;
      ++running_count;
    }
    mt->running_size = static_cast<int32_t>(running_size < INT32_MAX ? running_size : INT32_MAX);
    mt->running_count = running_count;
    // Victims are drawn until both the size and the count limit hold. A chooser that returns no
    // victim ends pruning with LIB_ERR_OTHER.
    while (rc == 0 && (mt->running_size > size_limit || static_cast<uint32_t>(mt->running_count) > limit)) {
      qmx_update_candidate* victim = mt->choose_victim(mt, groups, group_count, list, listed);
      if (!victim) {
        rc = LIB_ERR_OTHER;
        break;
      }
      mt->running_size -= static_cast<int32_t>(template_size(victim->tpl) + kCandidateOverhead);
      mt->running_count--;
      const uint8_t group = victim->group;
      victim->state = QMX_CANDIDATE_DROPPED;
      victim->group = QMX_GROUP_NONE;
      if (group < group_count) groups[group].members--;
      // Under a type-0 entry, or when the victim is not a 'T' container, the whole template is
      // dropped.
      if (quota.type == 0 || qmx_template_get_type(victim->tpl) != 'T') continue;
      // Only this entry's part goes; the rest of the container may be kept by a later entry.
      qmx_template* smaller = qmx_template_remove_part(victim->tpl, static_cast<uint32_t>(quota.type));
      if (!smaller) {
        rc = LIB_ERR_OTHER;
        break;
      }
      qmx_template_release(victim->tpl);
      victim->tpl = smaller;
      // A container that still holds parts gets its group back. It is marked modified so that
      // apply replaces the stored copy, and it is handed to on_drop.
      if (!qmx_multipart_is_empty(smaller)) {
        victim->group = group;
        victim->modified = 1;
        mt->on_drop(mt, victim);
      }
    }
  }
  free(list);
  if (rc != 0) return rc;
  // Every candidate must end either kept with a group, or dropped or unplaced without one; any
  // other mix is LIB_ERR_OTHER and nothing is applied.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const qmx_update_candidate* c = candidates[i];
    if (c->state == QMX_CANDIDATE_KEPT) {
      if (c->group == QMX_GROUP_NONE) return LIB_ERR_OTHER;
      ++kept;
    } else if (c->state == QMX_CANDIDATE_DROPPED || c->state == QMX_CANDIDATE_UNPLACED) {
      if (c->group != QMX_GROUP_NONE) return LIB_ERR_OTHER;
    } else {
      return LIB_ERR_OTHER;
    }
  }
  // Keeping nothing from a non-empty list is LIB_ERR_FULL; an empty list gives 0.
  return kept == 0 && count > 0 ? LIB_ERR_FULL : 0;
}

void start_states(qmx_update_candidate* const* candidates, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // Pinned candidates start kept; all others are unplaced until a quota entry lists them.
    candidates[i]->state = candidates[i]->pinned ? QMX_CANDIDATE_KEPT : QMX_CANDIDATE_UNPLACED;
  }
}

int prune_and_apply(qmx_multitemplate* mt, qmx_update_candidate* const* candidates, uint32_t count,
                    qmx_update_group* groups, uint32_t group_count, uint32_t flags, int32_t* updated) {
  // States are reset here because run_pruning lists only unplaced candidates; without the reset,
  // states left by an earlier run would decide the outcome.
  start_states(candidates, count);
  const int rc = run_pruning(mt, candidates, count, groups, group_count);
  if (rc != 0) return rc;
  return qmx_multitemplate_apply(mt->store, candidates, count, flags, updated);
}

// ---- The two kinds of update ----

int quota_update(qmx_multitemplate* mt, qmx_update_candidate* const* candidates, uint32_t count, uint32_t flags,
                 int32_t* updated) {
  // Under the caller strategy, group 1 holds the new candidates and the favoured stored key, and
  // group 0 holds the rest; otherwise all candidates are in group 0. No transforms are set, so
  // apply writes zero offsets. With QMX_UPDATE_UNALIGNED_OUTSIDE, kept members of group 1 are
  // stored outside.
  qmx_update_group groups[2] = {{0, 0}, {1, 0}};
  for (uint32_t i = 0; i < count; ++i) {
    qmx_update_candidate* c = candidates[i];
    const bool favoured = c->key == QMX_NEW_KEY || (mt->favoured_key > 0 && c->key == mt->favoured_key);
    c->group = mt->strategy == QMX_STRATEGY_CALLER && favoured ? 1 : 0;
    groups[c->group].members++;
  }
  return prune_and_apply(mt, candidates, count, groups, 2, flags, updated);
}

bool same_stored_group(const qmx_update_candidate* a, const qmx_update_candidate* b) {
  // Candidates without a stored group never count as sharing one.
  return a->stored_group != QMX_GROUP_NONE && a->stored_group == b->stored_group;
}

void release_links(qmx_link** links, uint32_t n) {
  if (!links) return;
  for (uint32_t i = 0; i < n; ++i) qmx_link_release(links[i]);
  free(links);
}

// Links among the candidates: stored templates of one group from their
// stored transforms, every other template by matching it against all.
int make_links(qmx_update_candidate* const* candidates, uint32_t count, const qmx_stage_chain* stages,
               qmx_context* context, uint32_t flags, const qmx_verifier_model* const* models, qmx_link** links) {
  // The template array runs parallel to the candidates, so the indices in qmx_link_scores results
  // refer to candidates.
  qmx_template** templates = static_cast<qmx_template**>(malloc((count ? count : 1) * sizeof(qmx_template*)));
  if (!templates) return LIB_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < count; ++i) templates[i] = candidates[i]->tpl;
  // QMX_UPDATE_UNALIGNED_OUTSIDE raises the security level of the matched links from 12 to 15.
  const int32_t level = (flags & QMX_UPDATE_UNALIGNED_OUTSIDE) ? kLinkLevelUnaligned : kLinkLevel;
  int rc = 0;
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    qmx_update_candidate* c = candidates[i];
    if (c->origin == QMX_ORIGIN_ALIGNED) {
      // Two stored-aligned candidates in the same stored group are linked once, in cell (i, j)
      // with i < j. The link is built from their stored transforms, with score 0xFFFF and decision
      // 1, and no matching is done.
      for (uint32_t j = i + 1; j < count && rc == 0; ++j) {
        qmx_update_candidate* later = candidates[j];
        if (later->origin != QMX_ORIGIN_ALIGNED || !same_stored_group(c, later)) continue;
        qmx_transform* relative = qmx_transform_relative(later->stored_transform, c->stored_transform);
        qmx_link* link = relative ? qmx_link_new(c->tpl, later->tpl, 0xFFFF, 1, relative) : nullptr;
        qmx_transform_release(relative);
        if (!link) rc = LIB_ERR_NO_MEMORY;
        // The cell is filled even when the link failed; the loops then stop on rc.
        links[i * count + j] = link;
      }
      continue;
    }
    qmx_link_result results[kMaxLinksPerTemplate];
    // n goes in as the room in results and comes back as the count of results filled.
    uint8_t n = static_cast<uint8_t>(count - 1 < kMaxLinksPerTemplate ? count - 1 : kMaxLinksPerTemplate);
    rc = qmx_link_scores(templates, count, stages, context, c->tpl, level, &n, results, models);
    if (rc != 0) break;
    for (uint32_t r = 0; r < n && rc == 0; ++r) {
      const uint32_t j = static_cast<uint32_t>(results[r].index);
      // Self-matches and out-of-range indices are skipped. A link runs from the matched candidate
      // to this one, and a repeated index replaces the link it placed before.
      if (j == i || j >= count) continue;
      qmx_link* link =
          qmx_link_new(candidates[j]->tpl, c->tpl, results[r].score, results[r].decision, results[r].transform);
      if (!link) rc = LIB_ERR_NO_MEMORY;
      qmx_link_release(links[i * count + j]);
      links[i * count + j] = link;
    }
    qmx_link_results_release(results, n);
  }
  free(templates);
  return rc;
}

int linked_update(qmx_multitemplate* mt, qmx_update_candidate* const* candidates, uint32_t count,
                  const qmx_stage_chain* stages, qmx_context* context, uint32_t flags,
                  const qmx_verifier_model* const* models, int32_t* updated) {
  // A zeroed count-by-count matrix, so any pair that make_links does not fill stays without a
  // link.
  const uint32_t cells = count * count;
  qmx_link** links = static_cast<qmx_link**>(calloc(cells ? cells : 1, sizeof(qmx_link*)));
  if (!links) return LIB_ERR_NO_MEMORY;
  int rc = make_links(candidates, count, stages, context, flags, models, links);
  if (rc == 0) rc = qmx_multitemplate_prune(mt, candidates, count, links, count, flags, updated);
  release_links(links, cells);
  return rc;
}

void free_candidates(qmx_update_candidate** candidates, uint32_t count) {
  if (!candidates) return;
  for (uint32_t i = 0; i < count; ++i) qmx_update_candidate_free(candidates[i]);
  free(candidates);
}

// ---- Writing back ----

void encode_alignment(uint8_t out[QMX_ALIGNMENT_ATTR_SIZE], uint8_t flags, const qmx_transform* transform) {
  // The 6 bytes hold dx and dy as big-endian 16-bit values, then the angle, then the flags. A
  // negative offset is written in two's complement and read back as int16 by
  // qmx_update_candidate_from_store. A null transform writes zeros.
  put_be16(out, static_cast<uint16_t>(transform ? qmx_transform_get_dx(transform) : 0));
  put_be16(out + 2, static_cast<uint16_t>(transform ? qmx_transform_get_dy(transform) : 0));
  out[4] = transform ? qmx_transform_get_angle(transform) : 0;
  out[5] = flags;
}

uint8_t alignment_flags(const qmx_update_candidate* c) {
  // The unaligned flag is set only for candidates that apply has moved outside, so call this after
  // the state mapping in apply.
  return static_cast<uint8_t>((c->state == QMX_CANDIDATE_KEPT_OUTSIDE ? QMX_ALIGN_FLAG_UNALIGNED : 0) |
                              (c->pinned ? QMX_ALIGN_FLAG_PINNED : 0) | (c->mode_marker ? QMX_ALIGN_FLAG_DYNAMIC : 0));
}

bool attribute_is(const qmx_template_store* store, int32_t key, uint8_t id, const uint8_t* data, uint16_t length) {
  uint16_t stored_length = 0;
  const uint8_t* stored = qmx_template_store_attr_get(store, key, id, &stored_length);
  // An absent attribute, or one of another length, counts as different.
  return stored && stored_length == length && memcmp(stored, data, length) == 0;
}

}  // namespace

// ---- Candidates ----

qmx_update_candidate* qmx_update_candidate_new(qmx_template* tpl) {
  // calloc zeroes every other field: state, pinned, points, transforms and the modified mark.
  qmx_update_candidate* c = static_cast<qmx_update_candidate*>(calloc(1, sizeof(qmx_update_candidate)));
  if (!c) return nullptr;
  c->tpl = qmx_template_retain(tpl);
  c->key = QMX_NEW_KEY;
  c->group = QMX_GROUP_NONE;
  c->stored_group = QMX_GROUP_NONE;
  c->origin = QMX_ORIGIN_NEW;
  return c;
}

qmx_update_candidate* qmx_update_candidate_from_store(const qmx_template_store* store, uint32_t index) {
  int32_t key = 0;
  qmx_template* tpl = qmx_template_store_get_at(store, index, &key);
  if (!tpl) return nullptr;
  qmx_update_candidate* c = qmx_update_candidate_new(tpl);
  // The reference from get_at is released; the candidate keeps its own reference, taken in
  // qmx_update_candidate_new.
  qmx_template_release(tpl);
  if (!c) return nullptr;
  c->key = key;
  uint16_t length = 0;
  const uint8_t* alignment = qmx_template_store_attr_get(store, key, QMX_ATTR_ALIGNMENT, &length);
  // An alignment attribute shorter than 6 bytes reads as flags 0 and a zero offset. If a stored
  // group is present, that template still counts as aligned, at its group's origin.
  const bool whole = alignment && length >= QMX_ALIGNMENT_ATTR_SIZE;
  const uint8_t flags = whole ? alignment[5] : 0;
  c->pinned = (flags & QMX_ALIGN_FLAG_PINNED) ? 1 : 0;
  uint16_t group_length = 0;
  const uint8_t* group = qmx_template_store_attr_get(store, key, QMX_ATTR_GROUP, &group_length);
  // Only the first byte of the group attribute is read; an empty attribute means no group.
  c->stored_group = group && group_length ? group[0] : QMX_GROUP_NONE;
  // Only a template whose place in its group is written down is linked by
  // what the store says; any other is matched anew like an unaligned one.
  if ((flags & QMX_ALIGN_FLAG_UNALIGNED) || !alignment || c->stored_group == QMX_GROUP_NONE) {
    c->origin = QMX_ORIGIN_UNALIGNED;
    return c;
  }
  c->origin = QMX_ORIGIN_ALIGNED;
  // Offsets are stored unsigned and read as int16, so 0xFFF6 comes back as -10.
  const int16_t dx = whole ? static_cast<int16_t>(get_be16(alignment)) : 0;
  const int16_t dy = whole ? static_cast<int16_t>(get_be16(alignment + 2)) : 0;
  c->stored_transform = qmx_transform_create_500dpi(dx, dy, whole ? alignment[4] : 0);
  if (!c->stored_transform) {
    qmx_update_candidate_free(c);
    return nullptr;
  }
  return c;
}

void qmx_update_candidate_free(qmx_update_candidate* candidate) {
  if (!candidate) return;
  qmx_template_release(candidate->tpl);
  qmx_transform_release(candidate->transform);
  qmx_transform_release(candidate->stored_transform);
  free(candidate->points);
  free(candidate);
}

int qmx_update_candidate_points(qmx_update_candidate* candidate) {
  if (!candidate) return LIB_ERR_BAD_ARGUMENT;
  // Any earlier points are discarded, so a repeated call recomputes them from the candidate's
  // current template and transform.
  free(candidate->points);
  candidate->points = nullptr;
  candidate->point_count = 0;
  qmx_minutiastruct* record = static_cast<qmx_minutiastruct*>(malloc(sizeof(qmx_minutiastruct)));
  if (!record) return LIB_ERR_NO_MEMORY;
  memset(record, 0, sizeof(*record));
  bool none = false;
  const int rc = read_minutiae(candidate->tpl, record, &none);
  if (rc != 0) {
    free(record);
    return rc;
  }
  // Types that carry no minutiae leave the candidate with no points and succeed.
  if (none) {
    free(record);
    return 0;
  }
  const uint32_t minutiae = record->count;
  // Every minutiae set is followed by 25 grid points, so a record with 30 minutiae gives 55
  // points.
  const uint32_t total = minutiae + kGridSteps * kGridSteps;
  qmx_update_point* points = static_cast<qmx_update_point*>(malloc(total * sizeof(qmx_update_point)));
  if (!points) {
    free(record);
    return LIB_ERR_NO_MEMORY;
  }
  for (uint32_t k = 0; k < minutiae; ++k) {
    points[k] = {record->minutiae[k].y, record->minutiae[k].x, record->minutiae[k].direction};
  }
  const int32_t height = record->height;
  const int32_t width = record->width;
  uint32_t k = minutiae;
  for (int i = 0; i < kGridSteps; ++i) {
    for (int j = 0; j < kGridSteps; ++j) {
      // The grid includes both edges: with a height of 400, i runs through rows 0, 100, 200, 300
      // and 400.
      points[k++] = {static_cast<int16_t>(i * height / (kGridSteps - 1)),
                     static_cast<int16_t>(j * width / (kGridSteps - 1)), 0};
    }
  }
  free(record);
  int16_t dx = 0, dy = 0;
  uint8_t angle = 0;
  qmx_transform_get(candidate->transform, &dx, &dy, &angle, 500);
  if (dx || dy || angle) {
    // Back from the template's frame into the group's: rotate by -angle
    // about the template's origin after taking the offset away.
    const int64_t c = qmx_cos_(-angle);
    const int64_t s = qmx_sin_(-angle);
    for (uint32_t p = 0; p < total; ++p) {
      const int64_t x = points[p].x - dx;
      const int64_t y = points[p].y - dy;
      // The products are shifted right by 14, treating the qmx_cos_ and qmx_sin_ values as scaled
      // by 2^14. Adding the angle to the direction wraps modulo 256 in the uint8_t.
      points[p].x = static_cast<int16_t>((c * x - s * y) >> 14);
      points[p].y = static_cast<int16_t>((s * x + c * y) >> 14);
      points[p].angle = static_cast<uint8_t>(points[p].angle + angle);
    }
  }
  candidate->points = points;
  candidate->point_count = static_cast<uint16_t>(total);
  return 0;
}

// ---- Store attributes ----

int qmx_store_write_alignment(qmx_template_store* store, int32_t key, uint8_t flags, const qmx_transform* transform,
                              uint8_t group) {
  // Both attributes are added without removing old ones, so apply removes them first when it
  // rewrites a stored template.
  uint8_t alignment[QMX_ALIGNMENT_ATTR_SIZE];
  encode_alignment(alignment, flags, transform);
  int rc = qmx_template_store_attr_add(store, key, QMX_ATTR_ALIGNMENT, alignment, sizeof(alignment));
  if (rc == 0) rc = qmx_template_store_attr_add(store, key, QMX_ATTR_GROUP, &group, 1);
  return rc;
}

int qmx_multitemplate_apply(qmx_template_store* store, qmx_update_candidate* const* candidates, uint32_t count,
                            uint32_t flags, int32_t* updated) {
  // The mapping is: kept in group 0 (or any group when the flag is off) becomes main; kept in
  // another group becomes outside; dropped or unplaced becomes not kept.
  if (updated) *updated = QMX_UPDATED_NOTHING;
  if (!store || (count && !candidates)) return LIB_ERR_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    qmx_update_candidate* c = candidates[i];
    if (c->state == QMX_CANDIDATE_KEPT) {
      const bool outside = (flags & QMX_UPDATE_UNALIGNED_OUTSIDE) && c->group != 0;
      c->state = outside ? QMX_CANDIDATE_KEPT_OUTSIDE : QMX_CANDIDATE_KEPT_MAIN;
    } else if (c->state == QMX_CANDIDATE_DROPPED || c->state == QMX_CANDIDATE_UNPLACED) {
      c->state = QMX_CANDIDATE_NOT_KEPT;
    }
  }
  // Nothing is written while any state is one that pruning cannot leave.
  for (uint32_t i = 0; i < count; ++i) {
    if (candidates[i]->state > QMX_CANDIDATE_KEPT_OUTSIDE) return LIB_ERR_OTHER;
  }
  bool changed = false, added_main = false, added_outside = false;
  int rc = 0;
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    qmx_update_candidate* c = candidates[i];
    // Stored candidates are handled first, so removals, replacements and rewrites finish before
    // any new template is added; new candidates wait for the second pass.
    if (c->key == QMX_NEW_KEY) continue;
    if (c->state == QMX_CANDIDATE_NOT_KEPT) {
      rc = qmx_template_store_remove(store, c->key);
      changed = true;
      continue;
    }
    if (c->modified) {
      rc = qmx_template_store_replace(store, c->tpl, c->key);
      changed = true;
      if (rc != 0) break;
    }
    uint8_t alignment[QMX_ALIGNMENT_ATTR_SIZE];
    encode_alignment(alignment, alignment_flags(c), c->transform);
    // Unchanged attributes are left alone, so an update that keeps everything in place reports
    // QMX_UPDATED_NOTHING.
    if (attribute_is(store, c->key, QMX_ATTR_ALIGNMENT, alignment, sizeof(alignment)) &&
        attribute_is(store, c->key, QMX_ATTR_GROUP, &c->group, 1)) {
      continue;
    }
    qmx_template_store_attr_remove(store, c->key, QMX_ATTR_ALIGNMENT);
    qmx_template_store_attr_remove(store, c->key, QMX_ATTR_GROUP);
    rc = qmx_store_write_alignment(store, c->key, alignment_flags(c), c->transform, c->group);
    changed = true;
  }
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    qmx_update_candidate* c = candidates[i];
    if (c->key != QMX_NEW_KEY || c->state == QMX_CANDIDATE_NOT_KEPT) continue;
    // With QMX_UPDATE_PIN_NEW, a new template kept in the main group is pinned before its flags
    // are written, so later updates never choose it as a victim.
    if (c->state == QMX_CANDIDATE_KEPT_MAIN && (flags & QMX_UPDATE_PIN_NEW)) c->pinned = 1;
    int32_t key = 0;
    rc = qmx_template_store_add_auto(store, c->tpl, &key);
    if (rc == 0) rc = qmx_store_write_alignment(store, key, alignment_flags(c), c->transform, c->group);
    if (rc == 0) {
      // The candidate takes the key it was stored under, and the added template is recorded as
      // main or outside for the report.
      c->key = key;
      (c->state == QMX_CANDIDATE_KEPT_MAIN ? added_main : added_outside) = true;
    }
  }
  if (rc != 0) return rc;
  // Precedence runs: a main addition, then an outside addition, then any change to stored
  // templates, then nothing.
  if (updated) {
    *updated = added_main      ? QMX_UPDATED_MAIN
               : added_outside ? QMX_UPDATED_OUTSIDE
               : changed       ? QMX_UPDATED_STORED
                               : QMX_UPDATED_NOTHING;
  }
  return 0;
}

// ---- Entry points ----

int qmx_multitemplate_prune(qmx_multitemplate* mt, qmx_update_candidate* const* candidates, uint32_t count,
                            qmx_link* const* links, uint32_t row_length, uint32_t flags, int32_t* updated) {
  if (updated) *updated = QMX_UPDATED_NOTHING;
  // Links may be null. When given, each row must hold at least count cells.
  if (!mt || !mt->store || (count && !candidates) || (links && row_length < count)) return LIB_ERR_BAD_ARGUMENT;
  qmx_update_group* groups = nullptr;
  uint32_t group_count = 0;
  // The order matters: make_groups sets each transform, qmx_update_candidate_points maps points
  // through it, and pruning then needs both.
  int rc = make_groups(candidates, count, links, row_length, &groups, &group_count);
  for (uint32_t i = 0; i < count && rc == 0; ++i) rc = qmx_update_candidate_points(candidates[i]);
  if (rc == 0) rc = prune_and_apply(mt, candidates, count, groups, group_count, flags, updated);
  free(groups);
  return rc;
}

namespace {

int update_templates(qmx_multitemplate* mt, const qmx_stage_chain* stages, qmx_template* const* templates,
                     uint32_t count, qmx_context* context, uint32_t flags, int32_t* updated,
                     const qmx_verifier_model* const* models);

// A new reference to the template as the finger keeps it, NULL without
// memory. The dense ridge part goes with the finger: a finger whose first
// stored template lacks it (enrolled before the part was made, or with it
// off) takes new templates without it, so that it goes on being matched as
// it was enrolled; a finger that has it keeps it on every new template that
// brings it.
bool out_of_step(const qmx_multitemplate* mt, const qmx_template* tpl) {
  // The first stored template decides; an empty store is never out of step.
  const qmx_store_node* first = mt->store->first;
  return first && !qmx_multipart_has_part(first->tpl, QMX_PART_RIDGE) && qmx_multipart_has_part(tpl, QMX_PART_RIDGE);
}

qmx_template* in_step(const qmx_multitemplate* mt, qmx_template* tpl) {
  // Both branches return a new reference, which the caller releases.
  return out_of_step(mt, tpl) ? qmx_template_remove_part(tpl, QMX_PART_RIDGE) : qmx_template_retain(tpl);
}

}  // namespace

int qmx_multitemplate_update(qmx_multitemplate* mt, const qmx_stage_chain* stages, qmx_template* const* templates,
                             uint32_t count, qmx_context* context, uint32_t flags, int32_t* updated,
                             const qmx_verifier_model* const* models) {
  if (updated) *updated = QMX_UPDATED_NOTHING;
  if (!mt || !mt->store || (count && !templates)) return LIB_ERR_BAD_ARGUMENT;
  // An update on a multitemplate with updating off succeeds without changing anything.
  if (!mt->update_enabled) return 0;
  bool any_out_of_step = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!templates[i]) return LIB_ERR_BAD_ARGUMENT;
    // The null check covers every template before any work is done, so a bad argument leaves the
    // store untouched.
    any_out_of_step = any_out_of_step || out_of_step(mt, templates[i]);
  }
  // Without a part to take off (always so while the part is off), the
  // templates as given: the update allocates as it did before the part.
  if (!any_out_of_step) return update_templates(mt, stages, templates, count, context, flags, updated, models);
  // The new templates as the finger keeps its parts (part 'R' only where
  // its stored templates have it).
  qmx_template** kept = static_cast<qmx_template**>(calloc(count ? count : 1, sizeof(qmx_template*)));
  if (!kept) return LIB_ERR_NO_MEMORY;
  int rc = 0;
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    kept[i] = in_step(mt, templates[i]);
    if (!kept[i]) rc = LIB_ERR_NO_MEMORY;
  }
  if (rc == 0) rc = update_templates(mt, stages, kept, count, context, flags, updated, models);
  for (uint32_t i = 0; i < count; ++i) qmx_template_release(kept[i]);
  free(kept);
  return rc;
}

namespace {

// The update proper, of templates already in step with the finger.
int update_templates(qmx_multitemplate* mt, const qmx_stage_chain* stages, qmx_template* const* templates,
                     uint32_t count, qmx_context* context, uint32_t flags, int32_t* updated,
                     const qmx_verifier_model* const* models) {
  // The dynamic-update mode is turned off when this probe's quality or area is above the maximum
  // the context allows.
  int32_t mode = qmx_param_get(context, QMX_PARAM_DYNUPDATE_MODE);
  if (qmx_param_get(context, QMX_PARAM_DYNUPDATE_MAXQUALITY) < mt->probe_quality ||
      qmx_param_get(context, QMX_PARAM_DYNUPDATE_MAXAREA) < mt->probe_area) {
    mode = 0;
  }
  // A store without groups is only appended to, up to its capacity and size.
  if (mt->ungrouped) return append(mt, templates, count, updated);
  const uint32_t stored = qmx_template_store_get_count(mt->store);
  // Stored candidates come first in store order, and the new ones follow at index stored + i.
  const uint32_t n = stored + count;
  qmx_update_candidate** candidates = static_cast<qmx_update_candidate**>(calloc(n ? n : 1, sizeof(void*)));
  if (!candidates) return LIB_ERR_NO_MEMORY;
  int rc = 0;
  for (uint32_t i = 0; i < stored && rc == 0; ++i) {
    candidates[i] = qmx_update_candidate_from_store(mt->store, i);
    if (!candidates[i]) rc = LIB_ERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    if (!templates[i]) {
      rc = LIB_ERR_BAD_ARGUMENT;
      break;
    }
    qmx_update_candidate* c = qmx_update_candidate_new(templates[i]);
    candidates[stored + i] = c;
    if (!c) {
      rc = LIB_ERR_NO_MEMORY;
      break;
    }
    // The mode is marked only when the store already holds templates; it is written as the dynamic
    // flag.
    c->mode_marker = stored ? mode : 0;
  }
  if (rc == 0) {
    // The coverage chooser needs links, groups and points; every other chooser uses the two fixed
    // groups of quota_update.
    rc = mt->choose_victim == qmx_victim_coverage
             ? linked_update(mt, candidates, n, stages, context, flags, models, updated)
             : quota_update(mt, candidates, n, flags, updated);
  }
  // Slots left unfilled after a failure are null from calloc, and qmx_update_candidate_free
  // ignores null.
  free_candidates(candidates, n);
  return rc;
}

}  // namespace
