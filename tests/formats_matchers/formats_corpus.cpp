// Writes records, cards and templates made by the transcoder's writers into a
// folder, with a cases.json that describes the inputs each was made from, so
// that the independent Python decoders (check_records.py, check_templates.py)
// can decode every byte and compare it field by field with what went in.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "formats_corpus.h"
#include "formats_test_util.h"
#include "tee/heap.h"

using namespace fmt_test;

namespace corpus {

// Renders n bytes as a JSON array of decimal numbers, with a comma before every element but the
// first. For example, {7,1,200} gives "[7,1,200]", and n = 0 gives "[]".
std::string json_list(const uint8_t* v, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// Writes the header fields the checkers compare, then one row [x, y, direction, type, quality,
// attribute] for each of the first ms.count minutiae. Slots past count are never emitted.
std::string json_minutiae(const qmx_minutiastruct& ms) {
  std::string s = "{\"width\":" + std::to_string(ms.width) + ",\"height\":" + std::to_string(ms.height) +
                  ",\"product_id\":" + std::to_string(ms.product_id) +
                  ",\"finger_position\":" + std::to_string(ms.finger_position) +
                  ",\"impression_type\":" + std::to_string(ms.impression_type) +
                  ",\"finger_quality\":" + std::to_string(ms.finger_quality) + ",\"minutiae\":[";
  for (int i = 0; i < ms.count; ++i) {
    const qmx_minutia& m = ms.minutiae[i];
    s += std::string(i ? "," : "") + "[" + std::to_string(m.x) + "," + std::to_string(m.y) + "," +
         std::to_string(m.direction) + "," + std::to_string(m.type) + "," + std::to_string(m.quality) + "," +
         std::to_string(m.attribute) + "]";
  }
  return s + "]}";
}

// Each point becomes [x, y, info_type, [three angle bytes]]. A count of 0 gives "[]".
std::string json_points(const qmx_ref_points& p) {
  std::string s = "[";
  for (int i = 0; i < p.count; ++i) {
    const qmx_ref_point& q = p.points[i];
    s += std::string(i ? "," : "") + "[" + std::to_string(q.x) + "," + std::to_string(q.y) + "," +
         std::to_string(q.info_type) + "," + json_list(q.angle, 3) + "]";
  }
  return s + "]";
}

// The values list is blocks_down × blocks_across long, multiplied in size_t. A 7 × 5 field gives
// 35 values.
std::string json_field(const qmx_block_field& f) {
  std::string s = "{\"block_size\":" + std::to_string(f.block_size) + ",\"x_offset\":" + std::to_string(f.x_offset) +
                  ",\"y_offset\":" + std::to_string(f.y_offset) + ",\"down\":" + std::to_string(f.blocks_down) +
                  ",\"across\":" + std::to_string(f.blocks_across) + ",\"values\":" +
                  json_list(f.values, static_cast<size_t>(f.blocks_down) * f.blocks_across);
  // "fine" appears only when fine values are attached, with nine per block. A 7 × 5 field
  // therefore lists 315 fine values.
  if (f.fine_values != nullptr) {
    s += ",\"fine\":" + json_list(f.fine_values, static_cast<size_t>(f.blocks_down) * f.blocks_across * 9);
  }
  return s + "}";
}

// The depth is not part of the field, so the caller passes the same depth it gave
// qmx_iso19794_2_extend_zonal_quality and it is recorded next to the cells.
std::string json_quality(const qmx_quality_field& q, int depth) {
  return "{\"cell_width\":" + std::to_string(q.cell_width) + ",\"cell_height\":" + std::to_string(q.cell_height) +
         ",\"down\":" + std::to_string(q.cells_down) + ",\"across\":" + std::to_string(q.cells_across) +
         ",\"depth\":" + std::to_string(depth) + ",\"values\":" +
         json_list(q.values, static_cast<size_t>(q.cells_down) * q.cells_across) + "}";
}

// Returns true only when all n bytes were written and the close succeeded. fclose runs even after
// a short write, so the FILE is released in both cases.
bool write_bytes(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(p, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

void Writer::add(const std::string& name, const uint8_t* bytes, size_t n, const std::string& description) {
  if (bytes == nullptr || !write_bytes(dir + "/" + name, bytes, n)) {
    fprintf(stderr, "formats_corpus: cannot write %s\n", name.c_str());
    failed = true;
    return;
  }
  entries.push_back("{\"file\":\"" + name + "\"," + description + "}");
}

// Joins the entries one per line, with no comma after the last. Because of the short-circuit,
// cases.json is not written at all once any earlier step failed.
bool Writer::finish() {
  std::string s = "[\n";
  for (size_t i = 0; i < entries.size(); ++i) s += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  s += "]\n";
  return !failed && write_bytes(dir + "/cases.json", reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Every value is derived from seed alone, so the checker can compare against the JSON. For seed 3,
// the core sits at (63, 73) with first angle 33, and the second delta's y is 303.
Blocks::Blocks(uint32_t seed, int down, int across) {
  cores.count = 1;
  cores.points[0] = {static_cast<int16_t>(60 + seed), static_cast<int16_t>(70 + seed), {static_cast<uint8_t>(seed * 11), 0, 0}, 0, 1};
  deltas.count = 2;
  deltas.points[0] = {200, 30, {10, 20, 30}, 0, 1};
  deltas.points[1] = {210, static_cast<int16_t>(300 + seed), {0, 0, 0}, 0, 0};
  // For 30 × 25 blocks, each of the three vectors holds 750 entries.
  qv.resize(static_cast<size_t>(down) * across);
  ov.resize(qv.size());
  fv.resize(qv.size());
  for (size_t i = 0; i < qv.size(); ++i) {
    qv[i] = static_cast<uint8_t>((i * 29 + seed) % 110);  // some above 100: clamped when coded
    // Every ninth orientation and every eleventh frequency is 0, starting with block 0, so zero
    // entries are always present in the coded fields.
    ov[i] = static_cast<uint8_t>(i % 9 == 0 ? 0 : (i * 53 + seed) % 256);
    fv[i] = static_cast<uint8_t>(i % 11 == 0 ? 0 : 5 + (i * 7 + seed) % 40);
  }
  // The structs point into qv, ov and fv. This is why copying Blocks is deleted: a copy would
  // point into the source's vectors.
  quality.values = qv.data();
  quality.cells_down = static_cast<uint8_t>(down);
  quality.cells_across = static_cast<uint8_t>(across);
  quality.cell_width = quality.cell_height = 12;
  orientation.values = ov.data();
  frequency.values = fv.data();
  for (qmx_block_field* f : {&orientation, &frequency}) {
    f->blocks_down = static_cast<uint8_t>(down);
    f->blocks_across = static_cast<uint8_t>(across);
    f->block_size = 12;
    // Seeds divisible by 3 get x offset -4 and the rest get 6, so both signs are coded.
    f->x_offset = static_cast<int16_t>(seed % 3 == 0 ? -4 : 6);
    f->y_offset = 3;
  }
}

// Like the description passed to add, this returns bare members without braces so it can be
// appended after other members.
std::string Blocks::json(int depth) const {
  return "\"cores\":" + json_points(cores) + ",\"deltas\":" + json_points(deltas) +
         ",\"quality\":" + json_quality(quality, depth) + ",\"orientation\":" + json_field(orientation) +
         ",\"frequency\":" + json_field(frequency);
}

}  // namespace corpus

using namespace corpus;

// Each (n, version) pair takes the next seed from 1 upward, so the eight cases differ. n = 0 and n
// = 255 cover an empty record and the largest count a uint8_t holds.
static void records(Writer& w) {
  int seed = 1;
  for (int n : {0, 1, 40, 255}) {
    for (int version : {2, 3}) {
      // Version 3 cases hold one cell column more than the quality field has.
      qmx_minutiastruct ms = make_minutiae(n, static_cast<uint32_t>(seed++), version == 3 ? 310 : 300, 360);
      ms.minutiae[0].quality = 230;  // clamped to 100 when written
      ms.impression_type = static_cast<uint8_t>(version == 3 ? 8 : 1);
      // The description is built from the inputs before the writers run, so the checker sees
      // quality 230 and must find it clamped in the bytes.
      const std::string base = "\"version\":" + std::to_string(version) + ",\"minutiae\":" + json_minutiae(ms);
      HeapBuf iso, ansi;
      const int rc = version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, iso.out())
                                  : qmx_minutiastruct_to_iso19794_2_v3(&ms, iso.out());
      const std::string tag = std::to_string(n) + "_v" + std::to_string(version);
      // The ISO length is read back from the record itself. The ANSI writer reports its length
      // through len.
      if (rc == 0) w.add("iso_" + tag + ".bin", iso.p, qmx_iso19794_2_get_length(iso.p), "\"kind\":\"iso\"," + base);
      uint32_t len = 0;
      if ((version == 2 ? qmx_minutiastruct_to_ansi378_v2(&ms, ansi.out(), &len)
                        : qmx_minutiastruct_to_ansi378_v3(&ms, ansi.out(), &len)) == 0) {
        w.add("ansi_" + tag + ".bin", ansi.p, len, "\"kind\":\"ansi\"," + base);
      }
      // With all four blocks appended.
      Blocks b(static_cast<uint32_t>(seed), 30, 25);
      // seed was already advanced past the minutiae seed, and depth runs from 1 to 8. For example,
      // seed 2 gives depth 3.
      const int depth = 1 + seed % 8;
      // Each extension may reallocate the record through &iso.p. The chain stops at the first
      // failure. A failed base write (rc != 0) is flagged only here, since the write above is
      // skipped silently.
      if (rc == 0 && qmx_iso19794_2_extend_ref_points(&iso.p, &b.cores, &b.deltas) == 0 &&
          qmx_iso19794_2_extend_zonal_quality(&iso.p, &b.quality, depth) == 0 &&
          qmx_iso19794_2_extend_orientation_field(&iso.p, &b.orientation) == 0 &&
          qmx_iso19794_2_extend_frequency_field(&iso.p, &b.frequency) == 0) {
        w.add("iso_blocks_" + tag + ".bin", iso.p, qmx_iso19794_2_get_length(iso.p),
              "\"kind\":\"iso\"," + base + "," + b.json(depth));
      } else {
        w.failed = true;
      }
    }
  }
}

// Exits with 2 on bad usage. It returns 1 if any file failed, or if heap allocations are still
// live, which shows whether every HeapBuf gave its buffer back.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: formats_corpus <folder>\n");
    return 2;
  }
  Writer w;
  w.dir = argv[1];
  records(w);
  templates(w);
  const bool ok = w.finish();
  return ok && tee_heap_live_count() == 0 ? 0 : 1;
}
