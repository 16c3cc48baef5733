// Speed of the minutiae transcoder on the template sizes of the enrolment
// and authentication roads: ISO records, compact cards, fusion templates
// with fine fields, and the spectral matcher template made from them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "tee/heap.h"

namespace {

// Builds a zeroed record of `n` minutiae on a 192 x 192 image, so unused entries and padding are
// the same on every call. Positions step by 37 and 53 modulo 192, the third byte wraps at 256, the
// fourth alternates 1 and 2, the fifth runs 0..100 and the last 0..6. For example, i = 5 gives
// (185, 73), then 85, 2, 5, 5.
qmx_minutiastruct minutiae(int n) {
  qmx_minutiastruct ms;
  memset(&ms, 0, sizeof(ms));
  ms.count = static_cast<uint8_t>(n);
  ms.width = ms.height = 192;
  ms.resolution = QMX_RESOLUTION_PPCM;
  ms.product_id = QMX_PRODUCT_EXTRACTOR;
  for (int i = 0; i < n; ++i) {
    ms.minutiae[i] = {static_cast<int16_t>(i * 37 % 192), static_cast<int16_t>(i * 53 % 192),
                      static_cast<uint8_t>(i * 17), static_cast<uint8_t>(1 + i % 2), static_cast<uint8_t>(i % 101),
                      static_cast<uint8_t>(i % 7)};
  }
  return ms;
}

// 16 x 16 blocks of 12 pixels with their fine fields: a 192 x 192 image.
struct Fields {
  // The coarse maps hold one value per block (16 x 16 = 256). The fine maps hold 48 x 48 = 2304
  // entries, so each block owns 3 x 3 fine entries.
  std::vector<uint8_t> ov, fv, ofine, ffine;
  qmx_block_field o{}, f{};
  Fields() : ov(256), fv(256), ofine(2304), ffine(2304) {
    for (int i = 0; i < 256; ++i) {
      ov[static_cast<size_t>(i)] = static_cast<uint8_t>(64 + i % 128);
      fv[static_cast<size_t>(i)] = static_cast<uint8_t>(8 + i % 4);
    }
    for (int i = 0; i < 2304; ++i) {
      // Maps fine index `i` to its block: fine row i / 48 and column i % 48, each divided by 3.
      // For example, i = 100 is fine row 2, column 4, which is block row 0, column 1, so b = 1.
      const int b = (i / 48 / 3) * 16 + (i % 48) / 3;
      // The fine value is the block value plus an offset of -6..6. Orientation blocks hold
      // 64..191, so the sum stays within a byte. Frequency blocks hold 8..11 plus -2..2, giving
      // 6..13.
      ofine[static_cast<size_t>(i)] = static_cast<uint8_t>(ov[static_cast<size_t>(b)] + (i * 7) % 13 - 6);
      ffine[static_cast<size_t>(i)] = static_cast<uint8_t>(fv[static_cast<size_t>(b)] + (i * 3) % 5 - 2);
    }
    for (auto* field : {&o, &f}) {
      field->blocks_down = field->blocks_across = 16;
      field->block_size = 12;
    }
    // The fields point into this object's vectors, so a copy of Fields would still point at the
    // source's buffers.
    o.values = ov.data();
    o.fine_values = ofine.data();
    f.values = fv.data();
    f.fine_values = ffine.data();
  }
};

// Times a write to an ISO v3 record followed by a parse back, with 40 and 255 minutiae. The record
// is allocated by the writer and freed here with the TEE heap on every pass.
void BM_IsoWriteRead(benchmark::State& state) {
  const qmx_minutiastruct ms = minutiae(static_cast<int>(state.range(0)));
  qmx_minutiastruct back;
  for (auto _ : state) {
    uint8_t* r = nullptr;
    qmx_minutiastruct_to_iso19794_2_v3(&ms, &r);
    qmx_iso19794_2_to_minutiastruct(r, qmx_iso19794_2_get_length(r), &back);
    tee_heap_free(r);
    // Using the parsed count keeps the decode from being optimised away. The return codes are not
    // checked.
    benchmark::DoNotOptimize(back.count);
  }
}
BENCHMARK(BM_IsoWriteRead)->Arg(40)->Arg(255);

// The extension call takes the card pointer and length by address, so the buffer freed afterward
// is whatever it left in `card`.
void BM_MinutiaeToCard(benchmark::State& state) {
  const qmx_minutiastruct ms = minutiae(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint8_t* card = nullptr;
    uint32_t len = 0;
    qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, &card, &len);
    qmx_iso_compactcard_extend_proprietary_data(&card, &ms, &len);
    benchmark::DoNotOptimize(len);
    tee_heap_free(card);
  }
}
BENCHMARK(BM_MinutiaeToCard)->Arg(40)->Arg(128);

// The card is built once before the loop, so only the decode is timed.
void BM_CardToMinutiae(benchmark::State& state) {
  const qmx_minutiastruct ms = minutiae(40);
  uint8_t* card = nullptr;
  uint32_t len = 0;
  qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, &card, &len);
  qmx_minutiastruct back;
  for (auto _ : state) {
    qmx_convert_iso_compactcard_to_minutiastruct(card, len, &back);
    benchmark::DoNotOptimize(back.count);
  }
  tee_heap_free(card);
}
BENCHMARK(BM_CardToMinutiae);

// The compact card and both block fields are built outside the loop. Only the fusion encode and
// its free are timed, and 192 x 192 matches the image size in minutiae().
void BM_FusionWithFineFields(benchmark::State& state) {
  const qmx_minutiastruct ms = minutiae(40);
  Fields fields;
  uint8_t* card = nullptr;
  uint32_t len = 0;
  qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, &card, &len);
  for (auto _ : state) {
    uint8_t* t = nullptr;
    uint32_t tlen = 0;
    qmx_iso_compactcard_to_iso_fusion(card, len, &fields.o, &fields.f, nullptr, 192, 192, 0, 60, &t, &tlen);
    benchmark::DoNotOptimize(tlen);
    tee_heap_free(t);
  }
  tee_heap_free(card);
}
BENCHMARK(BM_FusionWithFineFields);

// The fusion template is built once. Each pass splits it, takes the second part and converts that
// to a matcher template, freeing only the matcher output inside the loop.
void BM_FusionToMatcher(benchmark::State& state) {
  const qmx_minutiastruct ms = minutiae(40);
  Fields fields;
  uint8_t *card = nullptr, *t = nullptr;
  uint32_t len = 0, tlen = 0;
  qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, &card, &len);
  qmx_iso_compactcard_to_iso_fusion(card, len, &fields.o, &fields.f, nullptr, 192, 192, 0, 60, &t, &tlen);
  for (auto _ : state) {
    tlv_element c1{};
    qmx_fusion_to_parts(t, tlen, nullptr, &c1, nullptr, nullptr);
    uint8_t* m = nullptr;
    uint32_t mlen = 0;
    qmx_fusion_spectral_to_matcher(c1.value, c1.length, &m, &mlen, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    benchmark::DoNotOptimize(mlen);
    tee_heap_free(m);
  }
  // The card and the fusion template live across every iteration and are freed only after timing
  // ends.
  tee_heap_free(card);
  tee_heap_free(t);
}
BENCHMARK(BM_FusionToMatcher);

}  // namespace

BENCHMARK_MAIN();
