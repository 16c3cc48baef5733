// Compact cards, fusion and qor templates of the corpus, each with the tree
// shape it must have and the inputs it was made from.
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "formats_corpus.h"
#include "formats_test_util.h"

using namespace corpus;
using fmt_test::HeapBuf;

namespace {

// Fields with fine values whose differences from their blocks cover every
// quantisation step.
struct FineFields {
  // The fields o and f point into these vectors, so copying is deleted for the same reason as
  // Blocks.
  std::vector<uint8_t> ov, fv, ofine, ffine;
  qmx_block_field o{}, f{};
  FineFields(uint8_t down, uint8_t across, uint32_t seed) {
    const size_t blocks = static_cast<size_t>(down) * across;
    ov.resize(blocks);
    fv.resize(blocks);
    ofine.resize(9 * blocks);
    ffine.resize(9 * blocks);
    for (size_t i = 0; i < blocks; ++i) {
      // Block orientations span 30..219 and frequencies 20..49. Adding d (-9..9) or d / 2 (-4..4)
      // therefore never wraps a byte: 30 - 9 = 21 and 219 + 9 = 228.
      ov[i] = static_cast<uint8_t>(30 + (i * 37 + seed) % 190);
      fv[i] = static_cast<uint8_t>(20 + (i * 11 + seed) % 30);
    }
    const size_t cols = 3u * across;
    for (size_t i = 0; i < 9 * blocks; ++i) {
      // The fine grid is 3·down rows by 3·across columns, row by row, and b is the block that fine
      // cell i lies in. With across 5 (cols 15) and i = 47, the fine cell is at row 3, column 2,
      // which is block row 1, column 0, so b = 5.
      const size_t b = (i / cols / 3) * across + (i % cols) / 3;
      const int d = static_cast<int>((i * 7 + seed) % 19) - 9;  // -9..9
      ofine[i] = static_cast<uint8_t>(ov[b] + d);
      ffine[i] = static_cast<uint8_t>(fv[b] + d / 2);
    }
    // Both fields share one geometry and differ only in their value vectors.
    for (auto [field, values, fine] : {std::tuple{&o, &ov, &ofine}, std::tuple{&f, &fv, &ffine}}) {
      field->values = values->data();
      field->fine_values = fine->data();
      field->blocks_down = down;
      field->blocks_across = across;
      field->block_size = 12;
      field->x_offset = -3;
      field->y_offset = 200;
    }
  }
  FineFields(const FineFields&) = delete;
};

// Prints the tag in uppercase hex with no leading zeros, the form the tree strings use. For
// example, 0x7F2E gives "7F2E".
std::string hex(uint16_t tag) {
  char s[8];
  snprintf(s, sizeof(s), "%X", tag);
  return s;
}

// A tree shape written as "7F2E(A1(90,92),82)".
std::string shape(const std::string& s) { return "\"tree\":\"" + s + "\""; }

}  // namespace

void templates(Writer& w) {
  const qmx_minutiastruct base = fmt_test::make_minutiae(40, 21, 600, 400);
  qmx_minutiastruct wide = base;
  // Minutia i moves to x = 520 + 9i, up to 871 for i = 39, which lies past the 600-pixel width.
  for (int i = 0; i < wide.count; ++i) wide.minutiae[i].x = static_cast<int16_t>(520 + i * 9);  // needs a shift
  qmx_minutiastruct spread = base;
  spread.minutiae[0].x = 10;
  spread.minutiae[1].x = 590;  // spread beyond the card: 590 is left out
  // The const_cast only lets base sit in the same array; every set is read through a const
  // reference.
  qmx_minutiastruct* sets[3] = {const_cast<qmx_minutiastruct*>(&base), &wide, &spread};
  const char* names[3] = {"plain", "shifted", "spread"};

  for (int s = 0; s < 3; ++s) {
    const qmx_minutiastruct& ms = *sets[s];
    for (int version : {2, 3}) {
      // The seed s·2 + version runs from 2 to 7, so each case gets different blocks.
      Blocks b(static_cast<uint32_t>(s * 2 + version), 34, 50);
      if (s == 1) {  // shifted by 379 pixels: one core and one delta stay on the card
        b.cores.points[0].x = 700;
        b.deltas.points[0].x = 650;
      }
      HeapBuf rec;
      uint8_t* card = nullptr;
      uint32_t length = 0;
      const std::string tag = std::string(names[s]) + "_v" + std::to_string(version);
      const int depth = 2 + s;
      // Any failure in this chain flags the run and skips the case. The record is freed by rec's
      // destructor.
      if ((version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out())
                        : qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out())) != 0 ||
          qmx_iso19794_2_extend_ref_points(&rec.p, &b.cores, &b.deltas) != 0 ||
          qmx_iso19794_2_extend_zonal_quality(&rec.p, &b.quality, depth) != 0 ||
          qmx_convert_iso_standard_to_compactcard(rec.p, qmx_iso19794_2_get_length(rec.p), 100, &card, &length) != 0) {
        w.failed = true;
        continue;
      }
      // Version 2 lists 90 first and nests the objects under A1. Version 3 lists 81 and puts them
      // directly under 7F2E, as the expected shapes below show.
      const std::string objects = version == 2 ? "90,92,93,94" : "81,92,93,94";
      const std::string input = "\"version\":" + std::to_string(version) + ",\"max\":100,\"minutiae\":" +
                                json_minutiae(ms) + "," + b.json(depth);
      w.add("card_" + tag + ".der", card, length,
            "\"kind\":\"card\"," + input + "," + shape(version == 2 ? "7F2E(A1(" + objects + "))" : "7F2E(" + objects + ")"));
      // This may reallocate the card. On failure the card is handed to a HeapBuf so it is still
      // freed, keeping main's live-allocation check at zero.
      if (qmx_iso_compactcard_extend_proprietary_data(&card, &ms, &length) != 0) {
        w.failed = true;
        fmt_test::HeapBuf drop;
        drop.p = card;
        continue;
      }
      w.add("card_prop_" + tag + ".der", card, length,
            "\"kind\":\"card\",\"proprietary\":true," + input + "," + shape("7F2E(A1(" + objects + "),82)"));

      // Fusion with fine fields and an image, then its qor form and C8.
      FineFields ff(7, 5, static_cast<uint32_t>(s + version));
      // The image is 16 rows by 12 columns, with pixel i = 3i mod 256. The same numbers go into
      // the description.
      std::vector<uint8_t> pixels(16 * 12);
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 3);
      HeapBuf fusion, qor, c8, cardq;
      uint32_t flen = 0, qlen = 0, c8len = 0, cqlen = 0;
      const std::string fields = "\"orientation\":" + json_field(ff.o) + ",\"frequency\":" + json_field(ff.f);
      if (qmx_iso_compactcard_to_iso_fusion(card, length, &ff.o, &ff.f, pixels.data(), 16, 12, 3, 71, fusion.out(), &flen) == 0) {
        w.add("fusion_" + tag + ".der", fusion.p, flen,
              "\"kind\":\"fusion\",\"rows\":16,\"cols\":12,\"impression\":3,\"finger_quality\":71," + fields +
                  ",\"pixels\":" + json_list(pixels.data(), pixels.size()) + "," +
                  shape("7F2E(A1(" + objects + "),A2(82,C1,C2,C3))"));
      } else {
        w.failed = true;
      }
      const uint8_t curvature[4] = {7, 1, 200, 3};
      // Skipped when the fusion step failed. The four curvature bytes are inserted into the qor
      // form, which is why the expected tree shows C8 where the fusion had C2.
      if (fusion.p != nullptr && qmx_fusion_to_qor(fusion.p, flen, qor.out(), &qlen) == 0 &&
          qmx_iso_fusion_insert(qor.p, qlen, FUSION_TAG_CURVATURE, curvature, 4, c8.out(), &c8len) == 0) {
        w.add("fusion_c8_" + tag + ".der", c8.p, c8len,
              "\"kind\":\"fusion\",\"rows\":16,\"cols\":12,\"finger_quality\":71,\"curvature\":[7,1,200,3]," + fields +
                  "," + shape("7F2E(A1(" + objects + "),A2(82,C1,C3,C8))"));
      } else {
        w.failed = true;
      }
      // Built directly from the card. The expected tree wraps the card under FUSION_TAG_QOR,
      // followed by C1.
      if (qmx_iso_compactcard_to_qor(card, length, &ff.o, &ff.f, cardq.out(), &cqlen) == 0) {
        const std::string card_shape = "7F2E(A1(" + objects + "),82)";
        w.add("qor_" + tag + ".der", cardq.p, cqlen,
              "\"kind\":\"qor\"," + fields + "," + shape(hex(FUSION_TAG_QOR) + "(" + card_shape + ",C1)"));
      } else {
        w.failed = true;
      }
      // card is a raw heap pointer, so it is handed to a HeapBuf to be freed when this iteration
      // ends.
      HeapBuf drop;
      drop.p = card;
    }
  }
}
