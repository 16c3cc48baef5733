// The match-on-card matcher, shared by the modules qmx_lc_moc, qmx_lc_moc_hd
// and qmx_lc_moc_hm. Each module instantiates lc_moc_core with its own limits
// (a variant type declared in an anonymous namespace), so every module
// carries its own copy of the matcher with internal linkage and the three can
// be linked together. See qmx_lc_moc.h for the template layout and the
// conventions.
//
// A variant provides:
//   max_minutiae     reference minutiae (and the size of the head's point list)
//   max_neighbours   neighbours kept per minutia
//   set_bytes        bytes of a record's neighbour-index set
//   enroll_work      smallest enrolment work buffer
//   verify_work      smallest verification work buffer
//   probe_max        probe minutiae used
//   pool_pairs       neighbour pairs the pair pool holds
//   pruned_reader    the card reader prunes (else it keeps the first points)
//   dummy_test       a probe of the dummy set scores 0 at once
//   second_attempt   retry with ridge-flow angles when the proprietary flags differ
//   close_pairs      close pairs inside the matched box count as outside
#pragma once

#include <cstdint>
#include <cstring>

#include "formats_matchers/qmx_lc_moc.h"
#include "lc_cluster.h"

template <typename V>
struct lc_moc_core {
  static constexpr uint32_t head_bytes = 1 + 4 * V::max_minutiae + 1;
  static constexpr uint32_t record_bytes = 1 + V::max_neighbours + V::set_bytes;
  static constexpr uint32_t template_max = head_bytes + record_bytes * V::max_minutiae;
  static constexpr uint32_t min_d2 = 31;
  static constexpr uint32_t max_d2 = 12209;
  static constexpr uint32_t pool_offset_bits = 10;

  static_assert(V::set_bytes * 8 >= V::max_minutiae, "the index set names every minutia");
  static_assert(V::pool_pairs < (1u << pool_offset_bits), "pool offsets fit their field");
  static_assert(V::max_neighbours < 32, "pair counts fit their field");
  static_assert(head_bytes + LC_PRUNE_WORK_BYTES <= V::enroll_work, "the card lands behind the head");

  // Probe neighbour: distance, relative direction, angle difference
  // (minutia minus neighbour) and the neighbour's index.
  struct near_entry {
    uint8_t dist;
    uint8_t reldir;
    uint8_t angdiff;
    uint8_t index;
  };
  struct pair_entry {
    uint8_t probe;
    uint8_t ref;
  };

  // Verification context, laid in the caller's work buffer.
  struct context {
    lc_minutia probe[V::probe_max];
    uint8_t best_ref[V::probe_max];    // reference minutia of the best cluster match
    uint16_t best_pack[V::probe_max];  // its pair count << 10 | pool offset
    uint8_t suggested[V::probe_max];   // reference minutia to try first (255: none)
    near_entry near[V::max_neighbours];
    uint8_t index[32];  // first neighbour with relative direction >= 8 j
    uint8_t matched_probe[V::probe_max];
    uint8_t matched_ref[V::probe_max];
    // The pair pool; before matching it is where the probe card lands.
    union {
      pair_entry pool[V::pool_pairs];
      uint8_t landing[LC_PRUNE_WORK_BYTES];
    };
    uint16_t pool_used;
    uint16_t consistency;
    uint8_t probe_count;
    uint8_t probe_flag;
    uint8_t near_count;
    uint8_t matched;
    uint8_t rotation_estimate;
    uint8_t tolerance;
  };
  static_assert(sizeof(context) + alignof(context) - 1 <= V::verify_work, "the context fits the stated work size");

  // A probe minutia's neighbour list and index as build_probe_list leaves
  // them in the context.
  struct kept_list {
    decltype(context::near) near;
    decltype(context::index) index;
    uint8_t count;
    uint8_t built;
  };
  // The lists of one probe's minutiae, kept by the caller between the
  // comparisons of that probe with many references: with the card's angles
  // and with the ridge-flow angles of the second attempt. They hold for the
  // points they were built from; other points start them afresh.
  struct probe_lists {
    uint8_t count;
    uint8_t flag;
    lc_minutia points[V::probe_max];
    kept_list lists[2][V::probe_max];
  };
  static_assert(V::pool_pairs * sizeof(pair_entry) >= LC_PRUNE_WORK_BYTES, "the probe lands in the pool");

  // A reference template: head, points and records.
  struct reference {
    const uint8_t* bytes;
    uint32_t count;
    const lc_minutia* points;
    int flag;
    const uint8_t* record(uint32_t i) const { return bytes + head_bytes + record_bytes * i; }
  };

  // ---- Small arithmetic -------------------------------------------------

  static int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
  static uint32_t d2_of(const lc_minutia& a, const lc_minutia& b) {
    int32_t dx = a.x - b.x, dy = a.y - b.y;
    return static_cast<uint32_t>(dx * dx + dy * dy);
  }
  // Distance of two points whose squared distance may pass 16 bits: the
  // halved vector's root, doubled.
  static uint32_t distance(uint32_t d2) {
    return d2 > 0xFFFF ? 2 * lc_sqrt16_(static_cast<uint16_t>(d2 >> 2)) : lc_sqrt16_(static_cast<uint16_t>(d2));
  }
  static uint32_t sqrt16_clamped(uint64_t v) { return lc_sqrt16_(static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v)); }
  static uint32_t sqrt32(uint64_t v) { return lc_sqrt_32(static_cast<uint32_t>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v)); }
  // Angle of the vector (x, y), with sums scaled to 255 when they are larger.
  static uint8_t atan2_scaled(int32_t y, int32_t x) {
    int32_t big = iabs(x) > iabs(y) ? iabs(x) : iabs(y);
    if (big > 255) {
      x = x * 255 / big;
      y = y * 255 / big;
    }
    return lc_atan2f_(static_cast<int16_t>(y), static_cast<int16_t>(x));
  }
  static int32_t div_round_away(int32_t v, int32_t d) { return v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d); }
  static uint32_t popcount(const uint8_t* set) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < V::set_bytes; ++i)
      for (uint8_t b = set[i]; b; b &= static_cast<uint8_t>(b - 1)) ++n;
    return n;
  }

  // ---- Neighbourhoods ---------------------------------------------------

  struct candidate {
    uint8_t index;
    uint32_t d2;
  };

  // The nearest neighbours of minutia i (squared distance 31..12209): a
  // further candidate takes the place of the farthest kept one (the first
  // of equals) unless it is farther still. Returns how many are kept.
  static uint32_t nearest(const lc_minutia* pts, uint32_t n, uint32_t i, candidate* kept) {
    uint32_t count = 0;
    for (uint32_t j = 0; j < n; ++j) {
      if (j == i) continue;
      uint32_t d2 = d2_of(pts[i], pts[j]);
      if (d2 < min_d2 || d2 > max_d2) continue;
      if (count < V::max_neighbours) {
        kept[count++] = {static_cast<uint8_t>(j), d2};
        continue;
      }
      uint32_t far = 0;
      for (uint32_t k = 1; k < count; ++k)
        if (kept[k].d2 > kept[far].d2) far = k;
      if (d2 <= kept[far].d2) kept[far] = {static_cast<uint8_t>(j), d2};
    }
    return count;
  }

  // Relative direction of neighbour j seen from minutia i: the minutia's
  // angle minus the direction of the vector from the neighbour to it.
  static uint8_t relative_direction(const lc_minutia& i, const lc_minutia& j) {
    int32_t dx = i.x - j.x, dy = i.y - j.y;
    return static_cast<uint8_t>(i.angle - lc_atan2f_(static_cast<int16_t>(dy), static_cast<int16_t>(dx)));
  }

  // The record of minutia i: neighbours in ascending index order.
  static void build_record(const lc_minutia* pts, uint32_t n, uint32_t i, uint8_t* rec) {
    candidate kept[V::max_neighbours];
    uint32_t k = nearest(pts, n, i, kept);
    for (uint32_t a = 1; a < k; ++a) {  // by neighbour index (indices are unique)
      candidate c = kept[a];
      uint32_t b = a;
      for (; b > 0 && kept[b - 1].index > c.index; --b) kept[b] = kept[b - 1];
      kept[b] = c;
    }
    std::memset(rec, 0, record_bytes);
    rec[0] = static_cast<uint8_t>(k);
    for (uint32_t a = 0; a < k; ++a) {
      rec[1 + a] = relative_direction(pts[i], pts[kept[a].index]);
      rec[1 + V::max_neighbours + kept[a].index / 8] |= static_cast<uint8_t>(1u << (kept[a].index % 8));
    }
  }

  // The probe minutia's neighbour list, by relative direction (equal ones in
  // the order they were kept), and its index. The neighbours are first laid
  // out by eighths of the direction (reldir / 8, the index's steps), which
  // counts the index on the way, then put in order within their eighth: the
  // same list as one insertion by direction, with a few moves instead of
  // many and no walk for the index.
  static void build_probe_list(context* ctx, uint32_t i) {
    candidate kept[V::max_neighbours];
    uint32_t k = nearest(ctx->probe, ctx->probe_count, i, kept);
    const lc_minutia& m = ctx->probe[i];
    uint8_t dir[V::max_neighbours];  // relative directions, in the order kept
    uint8_t before[33] = {};          // before[j + 1]: neighbours in eighth j, then those below eighth j + 1
    for (uint32_t a = 0; a < k; ++a) {
      dir[a] = relative_direction(m, ctx->probe[kept[a].index]);
      ++before[(dir[a] >> 3) + 1];
    }
    for (uint32_t j = 0; j < 32; ++j) {
      before[j + 1] = static_cast<uint8_t>(before[j + 1] + before[j]);
      ctx->index[j] = before[j];  // the first neighbour with direction >= 8 j
    }
    for (uint32_t a = 0; a < k; ++a) {
      const lc_minutia& o = ctx->probe[kept[a].index];
      ctx->near[before[dir[a] >> 3]++] = {static_cast<uint8_t>(lc_sqrt16_(static_cast<uint16_t>(kept[a].d2))), dir[a],
                                          static_cast<uint8_t>(m.angle - o.angle), kept[a].index};
    }
    for (uint32_t a = 1; a < k; ++a) {  // stable insertion, within the eighth
      const near_entry e = ctx->near[a];
      uint32_t b = a;
      for (; b > 0 && ctx->near[b - 1].reldir > e.reldir; --b) ctx->near[b] = ctx->near[b - 1];
      ctx->near[b] = e;
    }
    ctx->near_count = static_cast<uint8_t>(k);
  }

  // build_probe_list, or the list kept from an earlier comparison of the
  // same probe (kept: the lists of the probe's current angles, or null).
  static void probe_list(context* ctx, uint32_t i, kept_list* kept) {
    if (!kept) {
      build_probe_list(ctx, i);
      return;
    }
    kept_list& k = kept[i];
    if (!k.built) {
      build_probe_list(ctx, i);
      std::memcpy(k.near, ctx->near, ctx->near_count * sizeof(near_entry));
      std::memcpy(k.index, ctx->index, sizeof k.index);
      k.count = ctx->near_count;
      k.built = 1;
      return;
    }
    std::memcpy(ctx->near, k.near, k.count * sizeof(near_entry));
    std::memcpy(ctx->index, k.index, sizeof ctx->index);
    ctx->near_count = k.count;
  }

  // The caller's lists made to hold for the probe in the context: kept when
  // they were built from the same points, else emptied for them.
  static void claim_lists(const context* ctx, probe_lists* lists) {
    const uint32_t n = ctx->probe_count;
    if (lists->count == n && lists->flag == ctx->probe_flag &&
        std::memcmp(lists->points, ctx->probe, n * sizeof(lc_minutia)) == 0) {
      return;
    }
    std::memset(lists, 0, sizeof *lists);
    lists->count = static_cast<uint8_t>(n);
    lists->flag = ctx->probe_flag;
    std::memcpy(lists->points, ctx->probe, n * sizeof(lc_minutia));
  }

  // ---- Card and template checks -----------------------------------------

  // The card reader of the hd and hm builds: the card's first `maximum`
  // minutiae, without pruning. lc_prune with room for every point never
  // prunes; the points land in `landing` (LC_PRUNE_WORK_BYTES) and the first
  // ones are kept.
  static int lc_prune_hmoc(const uint8_t* card, uint32_t length, uint32_t maximum, uint8_t* landing,
                           lc_minutia* out, uint32_t* count, int* flag) {
    auto* all = reinterpret_cast<lc_minutia*>(landing);
    uint32_t n = 0;
    *count = 0;
    int rc = lc_prune(card, length, LC_MAX_WORKING_MINUTIAE, nullptr, all, &n, flag);
    if (rc) return rc;
    if (n > maximum) n = maximum;
    std::memmove(out, all, n * sizeof(lc_minutia));
    *count = n;
    return 0;
  }

  static int read_card(const uint8_t* card, uint32_t length, uint32_t maximum, uint8_t* scratch, lc_minutia* out,
                       uint32_t* count, int* flag) {
    if constexpr (V::pruned_reader) return lc_prune(card, length, maximum, scratch, out, count, flag);
    return lc_prune_hmoc(card, length, maximum, scratch, out, count, flag);
  }

  // A reference is well formed when it holds at most max_minutiae points
  // and every record names k <= max_neighbours neighbours, as many as its
  // set has bits, all of them existing minutiae.
  static bool check_reference(const uint8_t* bytes, reference* ref) {
    if (!bytes) return false;
    ref->bytes = bytes;
    ref->count = bytes[0];
    ref->points = reinterpret_cast<const lc_minutia*>(bytes + 1);
    ref->flag = bytes[head_bytes - 1];
    if (ref->count > V::max_minutiae) return false;
    for (uint32_t i = 0; i < ref->count; ++i) {
      const uint8_t* rec = ref->record(i);
      const uint8_t* set = rec + 1 + V::max_neighbours;
      if (rec[0] > V::max_neighbours || popcount(set) != rec[0]) return false;
      // No bit from ref->count on: those of its byte, then whole bytes.
      uint32_t byte = ref->count / 8;
      if (byte < V::set_bytes && (set[byte] >> (ref->count % 8)) != 0) return false;
      for (++byte; byte < V::set_bytes; ++byte)
        if (set[byte]) return false;
    }
    return true;
  }

  // ---- Cluster matching -------------------------------------------------

  static uint32_t best_pairs(const context* ctx, uint32_t a) { return ctx->best_pack[a] >> pool_offset_bits; }
  static uint32_t best_offset(const context* ctx, uint32_t a) {
    return ctx->best_pack[a] & ((1u << pool_offset_bits) - 1);
  }

  // What lc_match_clusters made of a pairing: its own outcome, no status.
  enum cluster_outcome : int {
    cluster_rejected = 1,   // rejected, or no better than a's best
    cluster_kept_few = 2,   // kept as a's best with fewer than 6 pairs
    cluster_pool_full = 3,  // the pair pool is full
    cluster_kept = 4,       // kept with 6 or more; later probe neighbours learn their likely partners
  };

  // Whether probe minutia a and reference minutia b agree in angle (about
  // the rotation estimate) and, where both cards carry them, in their ridge
  // flags: lc_match_clusters pairs their neighbours only then.
  static bool lc_pairable(const context* ctx, const reference& ref, uint32_t a, uint32_t b) {
    const lc_minutia& pa = ctx->probe[a];
    const lc_minutia& rb = ref.points[b];
    if (lc_angle_difference(static_cast<uint8_t>(rb.angle - pa.angle), ctx->rotation_estimate) > ctx->tolerance)
      return false;
    return !(ctx->probe_flag && ref.flag && iabs((pa.extra & 15) - (rb.extra & 15)) > 1);
  }

  // A reference minutia's neighbour as the pairing reads it: its index,
  // its relative direction from the record and the angle difference (the
  // minutia minus the neighbour).
  struct ref_neighbour {
    uint8_t at;
    uint8_t rel;
    uint8_t ang;
  };

  // The neighbours of reference minutia b in ascending index order, found
  // bit by bit in the record's set rather than by testing every minutia of
  // the reference (most are not b's neighbours); the list ends at the
  // record's count, or earlier at a set without more bits or at a bit past
  // the reference's minutiae. Returns its length.
  static uint32_t list_ref_neighbours(const reference& ref, uint32_t b, ref_neighbour* out) {
    const uint8_t* rec = ref.record(b);
    const uint8_t* set = rec + 1 + V::max_neighbours;
    const uint8_t angle = ref.points[b].angle;
    uint32_t t = 0, byte = 0, bits = 0;
    while (t < rec[0]) {
      while (bits == 0 && byte < V::set_bytes) bits = set[byte++];
      if (bits == 0) break;
      const uint32_t at = 8 * (byte - 1) + static_cast<uint32_t>(__builtin_ctz(bits));
      bits &= bits - 1;
      if (at >= ref.count) break;
      out[t] = {static_cast<uint8_t>(at), rec[1 + t], static_cast<uint8_t>(angle - ref.points[at].angle)};
      ++t;
    }
    return t;
  }

  // Pairs the neighbours of probe minutia a (its list built) with those of
  // reference minutia b; the outcome is one of cluster_outcome.
  static int lc_match_clusters(context* ctx, const reference& ref, uint32_t a, uint32_t b) {
    if (!lc_pairable(ctx, ref, a, b)) return cluster_rejected;
    ref_neighbour list[V::max_neighbours];
    const uint32_t listed = list_ref_neighbours(ref, b, list);
    return lc_pair_neighbours(ctx, ref, a, b, list, listed);
  }

  // lc_match_clusters for a pairable a and b, with b's neighbours listed.
  static int lc_pair_neighbours(context* ctx, const reference& ref, uint32_t a, uint32_t b,
                                const ref_neighbour* list, uint32_t listed) {
    const lc_minutia& rb = ref.points[b];
    const uint32_t ref_count = ref.record(b)[0];
    const uint32_t count = ctx->near_count;
    uint8_t owner[V::max_neighbours];      // probe slot -> reference neighbour ordinal
    uint32_t owner_err[V::max_neighbours];
    uint8_t choice[V::max_neighbours];     // reference neighbour ordinal -> probe slot
    std::memset(owner, 255, sizeof owner);
    std::memset(choice, 255, sizeof choice);
    uint32_t t = 0;
    // A pairing keeps at most the pairs chosen so far plus one for each
    // neighbour still to come; once that cannot pass what a already has (or
    // a single pair), the outcome is rejected whatever the rest brings.
    const uint32_t beaten = best_pairs(ctx, a) > 1 ? best_pairs(ctx, a) : 1;
    // Nor can it keep more pairs than a has neighbours: each pair holds one.
    if (count <= beaten) return cluster_rejected;
    uint32_t chosen = 0;
    while (t < ref_count) {
      if (chosen + (ref_count - t) <= beaten) return cluster_rejected;
      if (t == listed) break;
      const ref_neighbour& rn = list[t];
      const int32_t r_rel = rn.rel;
      const uint8_t r_ang = rn.ang;
      // The neighbour's distance is worked out at the first probe neighbour
      // that agrees with it in direction and angle: most of them meet none.
      int32_t r_dist = -1;
      uint32_t best_slot = 255, best_err = 0xFFFFFFFFu;
      // Each probe neighbour once, from the first whose direction is at
      // least the window's low end on to the end of the list and on from
      // its start (wrapped once), until one lies beyond the window; false
      // ends the walk.
      auto visit = [&](uint32_t pos) {
        const near_entry& e = ctx->near[pos];
        int32_t dv = static_cast<int8_t>(static_cast<uint8_t>(e.reldir - r_rel));
        if (dv > 8 || dv < -15) return false;
        if (dv < -8) return true;
        int32_t x = iabs(static_cast<int8_t>(static_cast<uint8_t>(e.angdiff - r_ang)));
        if (x > 8) return true;
        if (r_dist < 0)
          r_dist = static_cast<int32_t>(lc_sqrt16_(static_cast<uint16_t>(d2_of(rb, ref.points[rn.at]) & 0xFFFF)));
        int32_t z = iabs(e.dist - r_dist);
        if (z > 2) return true;
        uint32_t err = static_cast<uint32_t>(x * x + 2 * dv * dv + 4 * z * z);
        if (owner[pos] != 255 && owner_err[pos] <= err) return true;
        if (err < best_err) best_err = err, best_slot = pos;
        return true;
      };
      // The index names the first neighbour of the low end's eighth; those
      // below the low end itself (up to 7 directions below the window) are
      // passed over here, as the walk would pass over them.
      const uint32_t low = static_cast<uint32_t>(r_rel - 8) & 255u;
      uint32_t start = ctx->index[low >> 3];
      while (start < count && ctx->near[start].reldir < low) ++start;
      if (start >= count) start = 0;
      uint32_t pos = start;
      while (pos < count && visit(pos)) ++pos;
      if (pos == count) {
        for (pos = 0; pos < start && visit(pos); ++pos) {
        }
      }
      if (best_slot != 255) {
        if (owner[best_slot] != 255) {
          choice[owner[best_slot]] = 255;
        } else {
          ++chosen;
        }
        owner[best_slot] = static_cast<uint8_t>(t);
        owner_err[best_slot] = best_err;
        choice[t] = static_cast<uint8_t>(best_slot);
      }
      ++t;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < t; ++i) n += choice[i] != 255;
    if (n <= 1 || n <= best_pairs(ctx, a)) return cluster_rejected;
    if (ctx->pool_used + n > V::pool_pairs) {
      ctx->best_pack[a] = 0;
      return cluster_pool_full;
    }
    const uint32_t offset = ctx->pool_used;
    pair_entry* out = ctx->pool + offset;
    for (uint32_t i = 0; i < t; ++i)
      if (choice[i] != 255) *out++ = {ctx->near[choice[i]].index, list[i].at};
    ctx->pool_used = static_cast<uint16_t>(offset + n);
    ctx->best_ref[a] = static_cast<uint8_t>(b);
    ctx->best_pack[a] = static_cast<uint16_t>((n << pool_offset_bits) | offset);
    if (n < 6) return cluster_kept_few;
    for (uint32_t i = 0; i < n; ++i) {
      const pair_entry& p = ctx->pool[offset + i];
      if (p.probe > a) ctx->suggested[p.probe] = p.ref;
    }
    return cluster_kept;
  }

  // Mean rotation (probe minus reference) of the matched pairs.
  static uint8_t lc_compute_web_rotation(const context* ctx, const reference& ref) {
    int32_t s = 0, c = 0;
    for (uint32_t i = 0; i < ctx->matched; ++i) {
      int32_t d = lc_angle_difference_signed(ref.points[ctx->matched_ref[i]].angle,
                                             ctx->probe[ctx->matched_probe[i]].angle);
      s += lc_sin_(d);
      c += lc_cos_(d);
    }
    return atan2_scaled(s, c);
  }

  struct geometry {
    uint32_t x_range, y_range, inside, outside;
  };

  // Ranges of all points, and how many lie inside or outside the box of the
  // matched ones: matched points are inside; outside the box a point counts
  // as outside unless its extra byte exceeds 95; inside the box an unmatched
  // point counts as outside when its extra byte is 95 or less (or, in the
  // full build, when it stands in a suspiciously close pair).
  static geometry lc_compute_geometrics(const lc_minutia* pts, uint32_t count, const uint8_t* matched,
                                        uint32_t matched_count) {
    geometry g{};
    if (!count) return g;
    int32_t x0 = 255, x1 = 0, y0 = 255, y1 = 0;
    for (uint32_t i = 0; i < count; ++i) {
      x0 = pts[i].x < x0 ? pts[i].x : x0, x1 = pts[i].x > x1 ? pts[i].x : x1;
      y0 = pts[i].y < y0 ? pts[i].y : y0, y1 = pts[i].y > y1 ? pts[i].y : y1;
    }
    g.x_range = static_cast<uint32_t>(x1 - x0);
    g.y_range = static_cast<uint32_t>(y1 - y0);
    int32_t bx0 = 255, bx1 = 0, by0 = 255, by1 = 0;
    bool is_matched[V::max_minutiae] = {};
    for (uint32_t i = 0; i < matched_count; ++i) {
      const lc_minutia& p = pts[matched[i]];
      is_matched[matched[i]] = true;
      bx0 = p.x < bx0 ? p.x : bx0, bx1 = p.x > bx1 ? p.x : bx1;
      by0 = p.y < by0 ? p.y : by0, by1 = p.y > by1 ? p.y : by1;
    }
    uint8_t marks[V::max_minutiae];
    if constexpr (V::close_pairs) lc_find_minutiae_pairs(pts, static_cast<uint8_t>(count), marks);
    for (uint32_t i = 0; i < count; ++i) {
      const lc_minutia& p = pts[i];
      if (is_matched[i]) {
        ++g.inside;
      } else if (p.x < bx0 || p.x > bx1 || p.y < by0 || p.y > by1) {
        if (p.extra <= 95) ++g.outside;
      } else {
        bool suspicious = p.extra <= 95;
        if constexpr (V::close_pairs) suspicious = suspicious || marks[i] != 255;
        ++(suspicious ? g.outside : g.inside);
      }
    }
    return g;
  }

  // Score of one match of the probe (in the context) against the reference;
  // the matched pairs stay in the context. Fills an armed record.
  static uint32_t lc_match(context* ctx, const reference& ref, uint32_t tolerance, uint16_t* record,
                           kept_list* kept = nullptr) {
    const uint32_t np = ctx->probe_count, nr = ref.count;
    ctx->matched = 0;
    ctx->consistency = 0;
    uint32_t score = 0;
    geometry gp{}, gr{};
    if (np && nr) {
      ctx->rotation_estimate = 0;
      ctx->tolerance = static_cast<uint8_t>(tolerance > 255 ? 255 : tolerance);
      ctx->pool_used = 0;
      std::memset(ctx->best_pack, 0, sizeof ctx->best_pack);
      std::memset(ctx->suggested, 255, sizeof ctx->suggested);
      int32_t sum_cos = 0, sum_sin = 0;
      uint32_t samples = 0;
      bool pool_full = false;
      // Each reference minutia's neighbours, listed when it is first paired
      // and then read by every probe minutia paired with it (255: not yet).
      ref_neighbour ref_lists[V::max_minutiae][V::max_neighbours];
      uint8_t ref_listed[V::max_minutiae];
      std::memset(ref_listed, 255, sizeof ref_listed);
      for (uint32_t a = 0; a < np && !pool_full; ++a) {
        // The probe minutia's neighbour list is built when a reference
        // minutia first agrees with it (many meet none, whose lists nothing
        // reads).
        bool listed = false;
        if (a > 0 && best_pairs(ctx, a - 1) > 5) {
          // The rotation estimate follows the well-matched clusters.
          int32_t d = static_cast<uint8_t>(ref.points[ctx->best_ref[a - 1]].angle - ctx->probe[a - 1].angle);
          sum_cos += div_round_away(lc_cos_(d), 32);
          sum_sin += div_round_away(lc_sin_(d), 32);
          ++samples;
          if (samples >= 3 && samples <= 254) {
            ctx->rotation_estimate = atan2_scaled_wide(sum_sin, sum_cos);
            int64_t mc = sum_cos / static_cast<int32_t>(samples), ms = sum_sin / static_cast<int32_t>(samples);
            int64_t l = (mc * mc + ms * ms) / 4;
            uint32_t r = tolerance;
            if (l > 0x7FFF) {
              uint32_t root = sqrt16_clamped(static_cast<uint64_t>(l));
              r = lc_sqrt16_(static_cast<uint16_t>(0x3400 - 52 * root));
            }
            uint32_t tol = r < tolerance ? r : tolerance;
            ctx->tolerance = static_cast<uint8_t>(tol < 4 ? 4 : (tol > 255 ? 255 : tol));
          }
        }
        uint32_t first = ctx->suggested[a];
        for (uint32_t step = 0; step <= nr; ++step) {
          uint32_t b;
          if (step == 0) {
            if (first >= nr) continue;
            b = first;
          } else {
            b = step - 1;
            if (b == first) continue;
          }
          if (!lc_pairable(ctx, ref, a, b)) continue;
          if (!listed) {
            probe_list(ctx, a, kept);
            listed = true;
          }
          if (ref_listed[b] == 255) ref_listed[b] = static_cast<uint8_t>(list_ref_neighbours(ref, b, ref_lists[b]));
          int rc = lc_pair_neighbours(ctx, ref, a, b, ref_lists[b], ref_listed[b]);
          if (rc == cluster_pool_full) pool_full = true;
          if (rc == cluster_pool_full || rc == cluster_kept) break;
        }
      }
      score = grow_and_score(ctx, ref, &gp, &gr);
    }
    if (record) {
      const uint32_t m = ctx->matched;
      const uint64_t i_diff = static_cast<uint64_t>(iabs(static_cast<int32_t>(gp.inside - gr.inside)));
      const uint64_t o_diff = static_cast<uint64_t>(iabs(static_cast<int32_t>(gp.outside - gr.outside)));
      const uint64_t k_diff = static_cast<uint64_t>(iabs(static_cast<int32_t>(np - nr)));
      record[3] = static_cast<uint16_t>(sqrt32(256ull * ctx->consistency));
      record[4] = static_cast<uint16_t>(m);
      record[5] = static_cast<uint16_t>(sqrt32(i_diff * o_diff * k_diff));
      record[6] = static_cast<uint16_t>(sqrt32(65536 * k_diff / (gp.outside + gr.outside + 1)));
      record[7] = static_cast<uint16_t>(sqrt32(65536 * k_diff / (gp.inside + gr.inside + 1)));
      record[8] = static_cast<uint16_t>(sqrt32(65536 * k_diff / (np + nr + 1)));
      record[9] = static_cast<uint16_t>(sqrt32(65536 * o_diff / (np + nr + 1)));
      record[10] = static_cast<uint16_t>(sqrt32(65536 * i_diff / (np + nr + 1)));
      record[2] = 9;
    }
    return score;
  }

  // lc_atan2f_ of sums that may pass 16 bits.
  static uint8_t atan2_scaled_wide(int32_t y, int32_t x) {
    int32_t big = iabs(x) > iabs(y) ? iabs(x) : iabs(y);
    if (big > 32767) {
      x = static_cast<int32_t>(static_cast<int64_t>(x) * 32767 / big);
      y = static_cast<int32_t>(static_cast<int64_t>(y) * 32767 / big);
    }
    return lc_atan2f_(static_cast<int16_t>(y), static_cast<int16_t>(x));
  }

  // Grows the matched set from the strongest cluster match and scores it.
  static uint32_t grow_and_score(context* ctx, const reference& ref, geometry* gp, geometry* gr) {
    const uint32_t np = ctx->probe_count, nr = ref.count;
    uint32_t seed = 0;
    for (uint32_t a = 1; a < np; ++a)
      if (best_pairs(ctx, a) > best_pairs(ctx, seed)) seed = a;
    if (!best_pairs(ctx, seed)) return 0;
    // One probe minutia per reference minutia: the one with more pairs.
    for (uint32_t a = 0; a < np; ++a) {
      if (!best_pairs(ctx, a)) continue;
      for (uint32_t o = a + 1; o < np; ++o) {
        if (!best_pairs(ctx, o) || ctx->best_ref[o] != ctx->best_ref[a]) continue;
        if (best_pairs(ctx, o) > best_pairs(ctx, a)) {
          ctx->best_pack[a] = 0;
          break;
        }
        ctx->best_pack[o] = 0;
      }
    }
    bool in_set[V::probe_max] = {};
    ctx->matched_probe[0] = static_cast<uint8_t>(seed);
    ctx->matched_ref[0] = ctx->best_ref[seed];
    ctx->matched = 1;
    in_set[seed] = true;
    uint32_t c = 0;
    for (uint32_t i = 0; i < ctx->matched; ++i) {
      uint32_t p = ctx->matched_probe[i];
      uint32_t n = best_pairs(ctx, p), offset = best_offset(ctx, p);
      for (uint32_t k = 0; k < n; ++k) {
        const pair_entry& e = ctx->pool[offset + k];
        if (!best_pairs(ctx, e.probe) || ctx->best_ref[e.probe] != e.ref) continue;
        ++c;
        if (in_set[e.probe]) continue;
        in_set[e.probe] = true;
        ctx->matched_probe[ctx->matched] = e.probe;
        ctx->matched_ref[ctx->matched] = e.ref;
        ++ctx->matched;
      }
    }
    ctx->consistency = static_cast<uint16_t>(c);
    const uint32_t m = ctx->matched;
    if (m < 2) return 0;
    *gp = lc_compute_geometrics(ctx->probe, np, ctx->matched_probe, m);
    *gr = lc_compute_geometrics(ref.points, nr, ctx->matched_ref, m);
    const uint8_t rotation = lc_compute_web_rotation(ctx, ref);
    // Angular error after the rotation, and the consistency of distances
    // and directions between every two matched pairs.
    uint64_t sq = 0;
    for (uint32_t i = 0; i < m; ++i) {
      int32_t d = static_cast<int8_t>(static_cast<uint8_t>(ctx->probe[ctx->matched_probe[i]].angle -
                                                           ref.points[ctx->matched_ref[i]].angle - rotation));
      sq += static_cast<uint64_t>(d * d);
    }
    const uint64_t ea = lc_sqrt16_(static_cast<uint16_t>(sq / m)) + 1;
    uint64_t sum_dist = 0, sum_dir = 0, pairs = 0;
    for (uint32_t i = 0; i < m; ++i) {
      const lc_minutia& pi = ctx->probe[ctx->matched_probe[i]];
      const lc_minutia& ri = ref.points[ctx->matched_ref[i]];
      for (uint32_t j = i + 1; j < m; ++j) {
        const lc_minutia& pj = ctx->probe[ctx->matched_probe[j]];
        const lc_minutia& rj = ref.points[ctx->matched_ref[j]];
        int32_t dd = static_cast<int32_t>(distance(d2_of(pi, pj))) - static_cast<int32_t>(distance(d2_of(ri, rj)));
        uint8_t dir_p = lc_atan2f_(static_cast<int16_t>(pj.y - pi.y), static_cast<int16_t>(pj.x - pi.x));
        uint8_t dir_r = lc_atan2f_(static_cast<int16_t>(rj.y - ri.y), static_cast<int16_t>(rj.x - ri.x));
        int32_t da = static_cast<int8_t>(static_cast<uint8_t>(dir_p - dir_r - rotation));
        sum_dist += static_cast<uint64_t>(dd * dd);
        sum_dir += static_cast<uint64_t>(da * da);
        ++pairs;
      }
    }
    uint64_t u;
    if (pairs) {
      uint64_t w = sqrt32(sum_dist / pairs), v = sqrt32(sum_dir / pairs);
      u = ea * (v + w * (v + 1) + 1);
    } else {
      u = 400 * ea;
    }
    uint32_t e = sqrt16_clamped(u);
    e = e < 3 ? 3 : (e > 64 ? 64 : e);
    // Score: matched pairs and their consistency against the minutiae that
    // should have matched in the common area.
    const uint64_t area = (static_cast<uint64_t>(gp->x_range) * gp->y_range +
                           static_cast<uint64_t>(gr->x_range) * gr->y_range) / 2;
    const uint64_t s = lc_sqrt16_(static_cast<uint16_t>(256 * sqrt16_clamped(area)));
    const uint64_t d = (np - gp->outside) + (nr - gr->outside);
    const uint64_t nin = gp->inside + gr->inside;
    if (!d || !nin) return 0;
    const uint64_t den = (d * nin * lc_sqrt16_(static_cast<uint16_t>(256 * e))) >> 2;
    if (!den) return 0;
    const uint64_t score = static_cast<uint64_t>(m) * c * 64 * s / den;
    return score > 65535 ? 65535 : static_cast<uint32_t>(score);
  }

  // Pose of the matched pairs: the web rotation and the mean offset of the
  // rotated reference points from the probe points.
  static qmx_moc_pose pose_of(const context* ctx, const reference& ref) {
    qmx_moc_pose pose{0, 0, 0};
    const uint32_t m = ctx->matched;
    pose.rotation = lc_compute_web_rotation(ctx, ref);
    if (!m) return pose;
    const int32_t c = lc_cos_(pose.rotation), s = lc_sin_(pose.rotation);
    int32_t sx = 0, sy = 0;
    for (uint32_t i = 0; i < m; ++i) {
      const lc_minutia& p = ctx->probe[ctx->matched_probe[i]];
      const lc_minutia& r = ref.points[ctx->matched_ref[i]];
      sx += p.x - ((r.x * c - r.y * s) >> 14);
      sy += p.y - ((r.y * c + r.x * s) >> 14);
    }
    pose.dx = static_cast<int16_t>(sx / static_cast<int32_t>(m));
    pose.dy = static_cast<int16_t>(sy / static_cast<int32_t>(m));
    return pose;
  }

  // Replaces every probe angle by the local ridge flow around it (the angle
  // kept on the side of the old one): used when only one side carries the
  // proprietary block, whose extractor measures directions differently.
  static void flow_angles(context* ctx) {
    const uint32_t n = ctx->probe_count;
    const int32_t sign = ctx->probe_flag ? -1 : 1;
    uint8_t flow[V::probe_max];
    for (uint32_t i = 0; i < n; ++i) {
      const lc_minutia& m = ctx->probe[i];
      const int32_t c = lc_cos_(m.angle), s = lc_sin_(m.angle);
      const int32_t nx = m.x + sign * 6 * c / 16384, ny = m.y + sign * 6 * s / 16384;
      const int32_t fx = m.x + sign * 12 * c / 16384, fy = m.y + sign * 12 * s / 16384;
      int32_t sum_c = 0, sum_s = 0;
      for (uint32_t j = 0; j < n; ++j) {
        const lc_minutia& o = ctx->probe[j];
        int32_t ex = o.x - fx, ey = o.y - fy;
        if (ex * ex + ey * ey > 25 * 25) continue;
        int32_t gx = o.x - nx, gy = o.y - ny;
        int32_t d = static_cast<int32_t>(lc_sqrt_32(static_cast<uint32_t>(gx * gx + gy * gy)));
        if (d < 1) d = 1;
        sum_c += lc_cos_(2 * o.angle) / d;
        sum_s += lc_sin_(2 * o.angle) / d;
      }
      const uint8_t dir = static_cast<uint8_t>(atan2_scaled(sum_s, sum_c) >> 1);
      if (lc_angle_difference(dir, m.angle) <= 63) {
        flow[i] = dir;
      } else if (lc_angle_difference(static_cast<uint8_t>(dir + 128), m.angle) <= 63) {
        flow[i] = static_cast<uint8_t>(dir + 128);
      } else {
        flow[i] = m.angle;
      }
    }
    for (uint32_t i = 0; i < n; ++i) ctx->probe[i].angle = flow[i];
  }

  // ---- Entry points -----------------------------------------------------

  static int enroll(void* work, uint32_t work_size, const uint8_t* card, uint32_t card_length, void* sink,
                    uint32_t capacity, uint32_t* written, qmx_moc_write_fn writer) {
    if (written) *written = 0;
    if (capacity < template_max) {
      if (written) *written = template_max;
      return QMX_MOC_CAPACITY_TOO_SMALL;
    }
    if (!work || work_size < V::enroll_work) return QMX_MOC_WORK_TOO_SMALL;
    if (!writer) return QMX_MOC_WRITER_FAILED;
    auto* head = static_cast<uint8_t*>(work);
    std::memset(head, 0, head_bytes);
    auto* points = reinterpret_cast<lc_minutia*>(head + 1);
    uint32_t n = 0;
    int flag = 0;
    int rc = read_card(card, card_length, V::max_minutiae, head + head_bytes, points, &n, &flag);
    if (rc) return rc;
    head[0] = static_cast<uint8_t>(n);
    head[head_bytes - 1] = static_cast<uint8_t>(flag ? 1 : 0);
    if (writer(sink, 0, head, static_cast<uint16_t>(head_bytes))) return QMX_MOC_WRITER_FAILED;
    // Records go out in batches of what the rest of the buffer holds.
    uint32_t batch = (work_size - head_bytes) / record_bytes;
    if (batch > V::max_minutiae) batch = V::max_minutiae;
    uint8_t* records = head + head_bytes;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t slot = i % batch;
      build_record(points, n, i, records + slot * record_bytes);
      if (slot + 1 == batch || i + 1 == n) {
        uint32_t first = i - slot;
        if (writer(sink, static_cast<uint16_t>(head_bytes + first * record_bytes), records,
                   static_cast<uint16_t>((slot + 1) * record_bytes)))
          return QMX_MOC_WRITER_FAILED;
      }
    }
    if (written) *written = head_bytes + n * record_bytes;
    return 0;
  }

  static int verify(void* work, uint32_t work_size, const uint8_t* reference_bytes, const uint8_t* probe,
                    uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision, uint32_t flags,
                    qmx_moc_pose* pose, probe_lists* lists = nullptr) {
    if (decision && (level < 1 || level > 12)) return QMX_MOC_BAD_LEVEL;
    if (!work || work_size < V::verify_work) return QMX_MOC_WORK_TOO_SMALL;
    reference ref;
    if (!check_reference(reference_bytes, &ref)) return QMX_MOC_BAD_REFERENCE;
    if constexpr (V::dummy_test) {
      if (lc_origin_is_dummy(probe, probe_length)) {
        if (record) record[0] = 0;
        if (decision) *decision = 0;
        if (pose) *pose = {0, 0, 0};
        return 0;
      }
    }
    // The context at the first suitably aligned byte of the buffer.
    auto address = reinterpret_cast<uintptr_t>(work);
    auto* ctx = reinterpret_cast<context*>((address + alignof(context) - 1) & ~(uintptr_t{alignof(context)} - 1));
    uint32_t count = 0;
    int flag = 0;
    int rc = read_card(probe, probe_length, V::probe_max, ctx->landing, ctx->probe, &count, &flag);
    if (rc) return rc;
    ctx->probe_count = static_cast<uint8_t>(count);
    ctx->probe_flag = static_cast<uint8_t>(flag ? 1 : 0);
    bool armed = false;
    if (record && (flags & QMX_MOC_EXTRA) && record[1] == QMX_MOC_RECORD_ASK && record[2] == 0) {
      record[2] = 1;
      armed = true;
    }
    const uint32_t tolerance = (flags & QMX_MOC_WIDE_ROTATION) ? 128 : 32;
    if (lists) claim_lists(ctx, lists);
    uint32_t score = lc_match(ctx, ref, tolerance, armed ? record : nullptr, lists ? lists->lists[0] : nullptr);
    qmx_moc_pose found = pose_of(ctx, ref);
    if constexpr (V::second_attempt) {
      if ((ref.flag != 0) != (ctx->probe_flag != 0) && score < 403) {
        flow_angles(ctx);
        uint32_t again = lc_match(ctx, ref, tolerance, nullptr, lists ? lists->lists[1] : nullptr);
        if (again > score) {
          // The pose goes with the score it belongs to.
          score = again;
          found = pose_of(ctx, ref);
        }
      }
    }
    if (pose) *pose = found;
    if (record) record[0] = static_cast<uint16_t>(score);
    if (decision) *decision = score >= thresholds()[level - 1] ? 1 : 0;
    return 0;
  }

  static const uint16_t* thresholds() {
    static constexpr uint16_t table[12] = {3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496};
    return table;
  }

  static int decision_from_score(uint32_t score, uint32_t level, uint8_t* decision) {
    if (!decision || level < 1 || level > 12) return QMX_MOC_BAD_LEVEL;
    *decision = score >= thresholds()[level - 1] ? 1 : 0;
    return 0;
  }
};

// The three entry points of a module, forwarding to its instance of the core.
#define LC_MOC_ENTRY_POINTS(core, enroll_name, verify_name, decision_name)                                          \
  extern "C" int enroll_name(void* work, uint32_t work_size, const uint8_t* card, uint32_t card_length, void* sink, \
                             uint32_t capacity, uint32_t* written, qmx_moc_write_fn writer) {                       \
    return core::enroll(work, work_size, card, card_length, sink, capacity, written, writer);                       \
  }                                                                                                                  \
  extern "C" int verify_name(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,        \
                             uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision,            \
                             uint32_t flags, qmx_moc_pose* pose) {                                                  \
    return core::verify(work, work_size, reference, probe, probe_length, record, level, decision, flags, pose);     \
  }                                                                                                                  \
  extern "C" int decision_name(uint32_t score, uint32_t level, uint8_t* decision) {                                 \
    return core::decision_from_score(score, level, decision);                                                        \
  }
