// Spectral matcher (object module qmx_spectral_match).
//
// Compares two spectral block maps, coarse grids of blocks that each carry a
// ridge orientation (the doubled ridge angle on 256 steps) and a ridge period
// (0 marks a block without data). It searches the rotation and translation
// that best lay the first map onto the second, coarse to fine, and reports a
// score 0..32767, an optional decision at a false-accept level, the pose and,
// on request, seventeen secondary values for a decision model.
//
// Matcher template (big-endian, byte by byte):
//   0  5B DA            magic
//   2  2                version
//   3  step             block step in pixels, non-zero
//   4  dpi (2 bytes)    resolution, non-zero
//   6  W, 7 H           blocks per row, block rows
//   8  check (2 bytes)  when non-zero, the XOR of all template bytes must be 0
//   10 2WH              block map, H rows of W {orientation, period}
//   .. 18WH, optional   fine map, 3H rows of 3W entries (3 x 3 cells a block)
//   .. 4, optional      ridge-curvature record {direction, its spread,
//                       magnitude, its spread}
//   .. 1, optional      trailing byte (0 when absent)
//
// The module keeps no state and allocates nothing: everything happens in the
// caller's work buffer, whose size qmx_spectral_match_required_mem gives. The
// match refuses a buffer below exactly that size, so a buffer that passes is
// never overrun. Lengths and sizes are 32-bit: maps of any size the template
// can state are measured without being cut down.
#pragma once

#include <cstdint>

// Flags of qmx_spectral_match.
constexpr uint32_t QMX_SPECTRAL_AT_POSE = 0x1;       // score only at the given pose, no search
constexpr uint32_t QMX_SPECTRAL_SQUARE = 0x2;        // square canvas and row-wise overlap bounds
constexpr uint32_t QMX_SPECTRAL_FULL_TURN = 0x4;     // 24 coarse rotations and the 360 thresholds
constexpr uint32_t QMX_SPECTRAL_EXTRA = 0x8;         // fill an armed extra-score record
constexpr uint32_t QMX_SPECTRAL_RAW_SCORE = 0x10;    // record element 0 gets the raw score
constexpr uint32_t QMX_SPECTRAL_WIDE_FINE = 0x20;    // search radius 2 in the fine-map stage
constexpr uint32_t QMX_SPECTRAL_NO_SAMPLING = 0x40;  // never use the sampled correlation
constexpr uint32_t QMX_SPECTRAL_LOW_LATENCY = 0x100; // tighter rotation pre-selection

// Extra-score record: uint16 words; the caller sets word 1 to 18 and word 2
// to 0 to ask for it. Word 0 is the score, word 2 the count of values (17),
// words 3..18 the secondary values.
constexpr uint32_t QMX_SPECTRAL_RECORD_WORDS = 19;
constexpr uint16_t QMX_SPECTRAL_RECORD_ASK = 18;

constexpr uint32_t QMX_SPECTRAL_MAX_LEVEL = 12;
constexpr uint32_t QMX_SPECTRAL_TOP_SCORE = 32767;

// Pose of the first template on the second: rotation (256 per turn) and
// offsets in pixels at 500 dpi.
struct qmx_spectral_pose {
  uint8_t angle;
  int32_t x;
  int32_t y;
};

extern "C" {

// Score thresholds by false-accept level (0..12 used; level 0 is unreachable).
extern const uint32_t match_far_threshold[19];
extern const uint32_t match_far_threshold_360[19];

// Moves the first template onto the second. Returns 0, or 1
// (LIB_ERR_UNSUPPORTED, the matcher's one refusal) for an invalid
// template, a level above 12 or a work buffer below the required size. The
// decision (0 at level 0, else 1 match / 2 no match), record word 0 and the
// pose are written when their pointers are given. With QMX_SPECTRAL_AT_POSE
// and a pose, the pose is an input too (offsets in the second map's pixels).
int qmx_spectral_match(void* work, uint32_t work_size, const uint8_t* first, uint32_t first_length,
                       const uint8_t* second, uint32_t second_length, uint32_t level, uint16_t* record,
                       uint8_t* decision, qmx_spectral_pose* pose, uint32_t flags);

// Bytes of work memory the match needs for these templates and flags; 0 when
// a template is invalid (or the need does not fit 32 bits).
uint32_t qmx_spectral_match_required_mem(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                                         uint32_t second_length, uint32_t flags);

// Entropy in 1/100 bit (at most 65535) of the counts taken in groups of
// `group` consecutive counts, from a log2 table interpolated linearly between its points.
uint32_t calculate_entropy_score(const uint32_t* counts, uint32_t count, uint32_t group);

// Histogram-only comparison: out[0] the best circular overlap of the two
// orientation histograms, out[1] the overlap of the ridge-period histograms.
// 0, or 1 for an invalid template.
int qmx_spectral_quick_match(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                             uint32_t second_length, uint16_t out[2]);

// 1 when the decision pointer is null or the level is outside 1..12; else 0
// with decision 1 when the level's threshold (the 360 table with
// QMX_SPECTRAL_FULL_TURN) is below the score taken as 16 bits, else 2.
int qmx_spectral_decision(uint32_t score, uint32_t level, uint8_t* decision, uint32_t flags);

// The similarity of two entries {orientation, period}: (21 - |period
// difference|)+ x (21 - |orientation difference as a signed byte|)+, the term
// that the matcher's search and the spectral alignment's search sum over the
// pairs where both periods are nonzero.
inline uint32_t qmx_spectral_similarity(uint8_t fixed_orientation, uint8_t fixed_period, uint8_t moved_orientation,
                                        uint8_t moved_period) {
  const uint32_t df = fixed_period > moved_period ? fixed_period - moved_period : moved_period - fixed_period;
  const uint32_t turn = static_cast<uint8_t>(fixed_orientation - moved_orientation);
  const uint32_t dor = turn < 256 - turn ? turn : 256 - turn;  // |signed byte difference|
  const uint32_t sf = df < 21 ? 21 - df : 0;
  const uint32_t so = dor < 21 ? 21 - dor : 0;
  return sf * so;
}

// Rows of one map for the search's inner loop: the orientation and the
// period of the first compared entry of the first row, each in its own plane,
// and the bytes from one row to the next (the same in both planes).
struct qmx_spectral_rows {
  const uint8_t* orientation;
  const uint8_t* period;
  int64_t stride;
};
// The search's inner loop, which the matcher and the spectral alignment
// share: over `rows` rows of `count` entries taken every `step` (1 or 2)
// entries, the sum of the similarities (21 - |period difference|)+ x (21 -
// |orientation difference as a signed byte|)+ of the pairs where both periods
// are nonzero, and their count. At most 2^23 entries are compared. Every row
// of all four planes must be readable 15 bytes past its last compared entry;
// what lies there is not compared.
void qmx_spectral_similarity_rows(const qmx_spectral_rows* fixed, const qmx_spectral_rows* moved, int32_t rows,
                                  int32_t count, int32_t step, uint64_t* sum, uint64_t* pairs);
}  // extern "C"
