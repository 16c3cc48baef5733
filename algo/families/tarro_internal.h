// Steps of the tarro family that its tests and reference harness reach on
// their own; not part of the library's interface.
#pragma once

#include <cstdint>
#include <cstring>

#include "qmx_simd.h"
#include "tarro.h"

// The sampled poses already counted, by a hash of the pose, the newest in
// each slot. A pose counted before cannot beat the best: its whole count was
// then at most the best of that time, or it became the best, and the best
// never falls. The sampling draws the few good poses again and again (the
// candidates repeat pairs, and pairs of inliers agree), and those are the
// poses whose counting cannot stop early, so skipping them saves most of the
// counting; a pose pushed out of its slot is only counted again.
class tarro_counted_poses {
 public:
  tarro_counted_poses() {
    for (entry& e : slots_) e = {0, 0, -1};
  }
  // True when the pose was counted before; else it is taken in.
  bool seen(uint8_t angle, int64_t dx, int64_t dy) {
    if (dx < INT32_MIN || dx > INT32_MAX || dy < INT32_MIN || dy > INT32_MAX) return false;
    const uint64_t key = (static_cast<uint64_t>(angle) << 48) ^ (static_cast<uint64_t>(static_cast<uint32_t>(dx)) << 16) ^
                         static_cast<uint32_t>(dy);
    entry& e = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
    if (e.angle == angle && e.dx == dx && e.dy == dy) return true;
    e = {static_cast<int32_t>(dx), static_cast<int32_t>(dy), angle};
    return false;
  }

 private:
  static constexpr int kSlotBits = 8;
  struct entry {
    int32_t dx, dy;
    int32_t angle;  // -1: empty
  };
  entry slots_[1 << kSlotBits];
};

extern "C" {

// xorshift64* (shifts 12, 25, 27): advances the state and returns the output.
uint64_t tarro_random_next(uint64_t* state);

// A pair of keypoints by descriptor: index into A, index into B, distance.
struct tarro_pair_record {
  uint16_t a;
  uint16_t b;
  uint32_t distance;
};

// The matcher's pairing: records[0, A's count) the nearest keypoint of B to
// each keypoint of A, records[A's count, + B's count) the nearest of A to each
// of B, the later pair winning ties. The distance is 16 per differing bit
// when every descriptor of both sets is packed (type 7), else the descriptor
// distance divided by 1024.
void tarro_nearest_pairs(const tarro_keypoint_set* a, const tarro_keypoint_set* b, tarro_pair_record* records);

// The pose search of the matcher on decoded keypoints: nearest-descriptor
// pairs, random two-point sampling seeded from the candidates, and the count
// of pairs that the best transform maps within 4 pixels. *xf enters with the
// starting transform. 0; 9 no memory; 17 fewer than two candidate pairs (a
// set without keypoints).
int tarro_match_pose(const tarro_keypoint_set* a, const tarro_keypoint_set* b, tarro_transform* xf,
                     int32_t* inliers);

// The orientation step both detectors share: for each keypoint the peak of a
// 32-bin histogram of the gradient angles of the smoothed image s2 over the
// 11 x 11 window, weighted by magnitude and window, refined between the
// peak's neighbours (4 within bin 0 when the histogram is empty). 0 or 9.
int tarro_orient_keypoints(const uint8_t* s2, uint32_t rows, uint32_t cols, tarro_detected_keypoint* points,
                           int32_t count);

}  // extern "C"

// Bits that differ between two packed (type 7) descriptors. The matcher pairs
// every keypoint with every other, so this is inlined there; without vector
// code eight bytes at a time, without relying on a bit-count instruction.
inline uint32_t tarro_packed_differing(const uint8_t* a, const uint8_t* b) {
  static_assert(TARRO_PACKED_BYTES == 16);
#ifdef QMX_SIMD_SSE2
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  const __m128i m1 = _mm_set1_epi8(0x55), m2 = _mm_set1_epi8(0x33), m4 = _mm_set1_epi8(0x0F);
  x = _mm_sub_epi8(x, _mm_and_si128(_mm_srli_epi16(x, 1), m1));
  x = _mm_add_epi8(_mm_and_si128(x, m2), _mm_and_si128(_mm_srli_epi16(x, 2), m2));
  x = _mm_and_si128(_mm_add_epi8(x, _mm_srli_epi16(x, 4)), m4);
  x = _mm_sad_epu8(x, _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x) + _mm_cvtsi128_si32(_mm_srli_si128(x, 8)));
#elif defined(QMX_SIMD_NEON)
  return vaddlvq_u8(vcntq_u8(veorq_u8(vld1q_u8(a), vld1q_u8(b))));
#else
  uint32_t differing = 0;
  for (int i = 0; i < TARRO_PACKED_BYTES; i += 8) {
    uint64_t x;
    uint64_t y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    x ^= y;
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    differing += static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
  }
  return differing;
#endif
}

// tarro_descriptor_distance, inlined into the matcher's loop over all pairs.
inline uint32_t tarro_distance(const tarro_keypoint* a, const tarro_keypoint* b) {
  if (a->descriptor_type == 7 && b->descriptor_type == 7) return tarro_packed_differing(a->packed, b->packed) * 16384;
  return tarro_ssd_128(a->descriptor, b->descriptor, TARRO_DESCRIPTOR_VALUES);
}
