#include "qmx_feature_model.h"

namespace {

using wide = __int128;

constexpr wide kInt64Max = INT64_MAX;
constexpr wide kInt64Min = INT64_MIN;

// The quadratic term of a row whose scale is below 1.0 can pass 64 bits
// (d^2 / scale alone can be near 2^64); it saturates instead of wrapping.
wide saturate64(wide v) { return v > kInt64Max ? kInt64Max : (v < kInt64Min ? kInt64Min : v); }

// Sum of the terms of `count` rows. The sum and everything after it is kept
// exact in 128 bits, so no table and no vector can make it wrap.
wide sum_terms(const uint16_t* values, const qmx_feature_model* table, uint32_t count, bool quadratic) {
  wide sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const qmx_feature_model& row = table[i];
    uint32_t v = values[i];
    if (v < row.min) v = row.min;
    if (v > row.max) v = row.max;
    if (row.scale == 0) continue;
    const uint32_t x = v << 16;
    const bool below = x < row.mean;
    const uint32_t d = below ? row.mean - x : x - row.mean;
    // |w1 * d| < 2^47: exact in 64 bits.
    const int64_t linear = static_cast<int64_t>(row.w1) * static_cast<int64_t>(d) / row.scale;
    sum += below ? -linear : linear;
    if (quadratic) {
      const uint64_t square = static_cast<uint64_t>(d) * d / row.scale;
      sum += saturate64(static_cast<wide>(square) * row.w2 / row.scale);
    }
  }
  return sum;
}

uint16_t clamp_score(wide score) {
  if (score < 0) return 0;
  if (score > 65535) return 65535;
  return static_cast<uint16_t>(score);
}

int64_t magnitude(int16_t w) { return w < 0 ? -static_cast<int64_t>(w) : w; }

}  // namespace

uint16_t qmx_feature_model_score(const uint16_t* values, const qmx_feature_model* linear,
                                 const qmx_feature_model* quadratic, uint8_t count, int32_t mode) {
  if ((linear == nullptr) == (quadratic == nullptr) || count == 0 || values == nullptr) return 0;
  const bool is_quadratic = quadratic != nullptr;
  const qmx_feature_model* table = is_quadratic ? quadratic : linear;
  int64_t weights = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const qmx_feature_model& row = table[i];
    weights += mode != 0 ? magnitude(row.w1) : row.w1;
    if (is_quadratic) weights += mode != 0 ? magnitude(row.w2) : row.w2;
  }
  if (mode != 0 && mode != 2) weights /= 8;
  const wide sum = sum_terms(values, table, count, is_quadratic);
  const wide quotient = weights != 0 ? sum * 4096 / weights : 0;
  return clamp_score(4096 + quotient);
}

uint16_t qmx_feature_model_score_offset(const uint16_t* values, uint8_t count, const qmx_feature_model* quadratic,
                                        uint32_t offset) {
  if (quadratic == nullptr || count == 0 || values == nullptr) return 0;
  int64_t weights = 0;
  for (uint32_t i = 0; i < count; ++i) weights += magnitude(quadratic[i].w1) + magnitude(quadratic[i].w2);
  weights >>= 3;
  const wide sum = sum_terms(values, quadratic, count, true);
  const wide quotient = weights != 0 ? sum * 4096 / weights : 0;
  return clamp_score(static_cast<wide>(offset) + quotient);
}

// Model A grades the quality of a print: low scores for clear ridges.
const qmx_feature_model tarro_quality_model[QMX_QUALITY_MODEL_ROWS] = {
    {1, 100, 5013384, 4305804, -19172, -2480},      // quality
    {1, 38, 2355980, 1121384, -4970, 6667},         // area
    {0, 100, 2653063, 2508025, 9693, 6636},         // condition
    {0, 2329, 18345117, 31428685, -7656, 4431},     // F0
    {0, 1221, 6780540, 20006265, 10511, 4238},      // F1
    {0, 735, 16559090, 14754409, -23124, 13172},    // F2
    {0, 503, 12335202, 13834777, -3898, -10624},    // F3
    {0, 395, 10415604, 11632725, 8188, 24393},      // F4
    {0, 100, 126057, 1690287, -8595, 3506},         // F5
    {0, 99, 320257, 2853520, 26048, 12645},         // F6
    {0, 100, 3380139, 3414944, -16333, -11189},     // F7
    {0, 99, 378135, 2859502, -9007, -13351},        // F8
    {0, 1015, 14472551, 35703760, -8761, 22354},    // F9
    {0, 1931, 68685600, 46464187, 5960, 19787},     // F10
    {0, 59, 819398, 2352905, 3963, 23983},          // F11
    {0, 58, 615827, 1791556, -22023, 3352},         // F12
    {0, 1907, 23235517, 71175134, 16804, -11855},   // F13
    {0, 1802, 17180015, 56002310, 718, -4113},      // F14
    {0, 127, 3608305, 5630410, -715, -15542},       // F15
    {0, 255, 13941088, 9563781, -842, -1611},       // F16
    {0, 64, 132189, 1612084, -32764, -3814},        // F17
    {0, 1024, 2199444, 26391333, 8171, 2369},       // F18
    {0, 64, 2868016, 3042533, 15556, 22902},        // F19
    {0, 1024, 45969825, 53285929, 9665, -2461},     // F20
    {0, 31, 1914387, 1059016, -519, 7291},          // F21
};

// Model B scores how much an image looks like skin: low scores for skin.
const qmx_feature_model tarro_skin_model[QMX_QUALITY_MODEL_ROWS] = {
    {1, 100, 4536518, 5266396, -5063, 10968},       // quality
    {2, 38, 2429048, 466943, 9048, 4347},           // area
    {0, 83, 2305035, 2461563, -1142, -8724},        // condition
    {1, 1325, 17289613, 29941499, -2864, 7057},     // F0
    {5, 510, 5655841, 9028292, 5385, -3500},        // F1
    {12, 567, 18268589, 14380253, -12770, -2032},   // F2
    {6, 494, 14015769, 13313695, 16333, 5427},      // F3
    {2, 419, 11556952, 10225439, 4218, 9595},       // F4
    {0, 94, 23137, 719181, 8233, 1398},             // F5
    {0, 70, 118575, 1067613, 32763, 8494},          // F6
    {2, 99, 3622264, 3320058, -2253, -8384},        // F7
    {0, 70, 183618, 1131250, 3690, -14216},         // F8
    {43, 878, 15497307, 31697094, -13984, -11478},  // F9
    {61, 1798, 74919937, 35205868, 25788, -5914},   // F10
    {0, 51, 1058107, 2702774, -4620, -8820},        // F11
    {0, 59, 859330, 2491362, -1249, -4984},         // F12
    {41, 1672, 25530076, 63281911, 1576, -17052},   // F13
    {48, 1808, 20396031, 56419206, 9277, 4618},     // F14
    {0, 127, 3743444, 4721959, 8801, -1792},        // F15
    {12, 255, 14187052, 5582139, 5738, -958},       // F16
    {0, 60, 16467, 481504, -3692, -3331},           // F17
    {0, 960, 271202, 7765571, 698, 4085},           // F18
    {0, 64, 2520260, 3790679, -5913, 6108},         // F19
    {0, 1024, 40815180, 62117639, -1731, 6729},     // F20
    {0, 31, 1822274, 1301685, -3371, 1882},         // F21
};
