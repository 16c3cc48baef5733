// Dense ridge images and their correlation over the skin two touches share.
//
// The block maps, keypoints and minutiae of the other stages summarise a
// touch; on small real touches they lose the pairs whose shared skin carries
// few features (docs/accuracy.md, "What limits a miss"). A ridge image keeps
// the ridges themselves: the touch within the ridge band (periods of about
// 4.5 to 33 pixels at 500 dpi; where the local ridge amplitude is too low
// there is no skin),
// averaged to one sample per `step` pixels and whitened within that band
// (every frequency of the band weighs alike, as in a phase-only
// correlation), then quantised to four levels, -3, -1, 1, 3 (the sign, and
// whether the sample lies beyond the spread of the touch's samples), with
// -8 marking samples off the skin, which is kept by cells of 4 x 4 samples. Two ridge images are compared by their
// normalised correlation over the samples both cover, searched narrowly
// about a pose that an earlier stage found, and scored as that correlation
// times the square root of the share of the probe's skin it covers.
//
// Template part 'R' (the ridge image of one touch inside the touch's KORVANE
// container), integers big-endian:
//   0  1  version, 1
//   1  1  step, sensor pixels per sample, 1..4
//   2  2  resolution of the touch, dpi, 100..2000
//   4  2  rows of samples, 1..1024
//   6  2  columns of samples, 1..1024
//   8  ... one bit per cell of 4 x 4 samples (the last cells of a row or
//          column cut short), row by row, first in the high bit: 1 skin;
//          unused bits 0
//   ...    rows x cols 2-bit codes, row by row, four to a byte with the first
//          in the high bits: 0..3 for -3, -1, 1, 3; 0 in a cell off the
//          skin; unused bits 0. The part is exactly that long.
#pragma once

#include <cstdint>

struct qmx_extractor_descriptor;
struct qmx_transform;
struct qmx_verifier_descriptor;
struct qmx_template;
struct qmx_context;
struct qmx_algorithm;

constexpr uint32_t QMX_TEMPLATE_RIDGE = 'R';  // QMX_PART_RIDGE of the container
constexpr int8_t QMX_RIDGE_NONE = -8;
constexpr int8_t QMX_RIDGE_MAX = 3;
constexpr uint32_t QMX_RIDGE_CELL = 4;
constexpr uint8_t QMX_RIDGE_VERSION = 1;
constexpr uint32_t QMX_RIDGE_HEADER_SIZE = 8;
constexpr uint32_t QMX_RIDGE_MAX_SIDE = 1024;
// Scores and shares are in units of 1/10000.
constexpr int32_t QMX_RIDGE_UNIT = 10000;

struct qmx_ridge_image {
  uint16_t rows;
  uint16_t cols;
  uint16_t dpi;
  uint8_t step;
  int8_t* samples;  // rows x cols, QMX_RIDGE_NONE off the skin; owned
};

// A pose of the stored touch A in the probe B: a sample at (x, y) of A lies
// at R(angle) (x, y) + (dx, dy) of B, x to the right, y down, the angle from
// +x towards +y in 65536ths of a turn, the shift in 1/16 sample.
struct qmx_ridge_pose {
  int32_t angle;
  int32_t dx;
  int32_t dy;
};

// How far about the start pose a correlation looks: angles start +- angle_steps
// x angle_step (65536ths of a turn), shifts +- shift_radius whole samples in
// A's frame, then +- half a sample and +- a quarter about the best.
struct qmx_ridge_search {
  int32_t angle_steps;
  int32_t angle_step;
  int32_t shift_radius;
};

struct qmx_ridge_match {
  int32_t score;        // correlation x sqrt(share), 0..10000 (negative correlations give 0)
  int32_t correlation;  // -10000..10000
  int32_t share;        // samples shared / probe's skin samples, 0..10000
  uint32_t shared;      // samples shared
  qmx_ridge_pose pose;  // where the best correlation lies
};

extern "C" {

// The extractor of part 'R' (a template of that type) from an image as the
// algorithm is given it: the algorithm's extra part (qmx_algorithm_set_extra_part).
// Its grid is the context's qmx.ridge.step (qmx_ridge_image_make_step; 0 or
// absent: the default by resolution).
extern const qmx_extractor_descriptor qmx_ridge_extractor;

// The correlation as a verifier (ridge_verifier.cpp): its match takes the
// stored template and the probe, both carrying part 'R', and the deepest
// stage's transform of the one onto the other (kept as it came), and gives
// one feature, the correlation's score about that pose. No decide slot: a
// fusion model (qmx_verifier_model::fuses) scores it with the stage's.
extern const qmx_verifier_descriptor qmx_verifier_ridge;

// The correlation of stored template a and probe b, both carrying part 'R',
// about the pose `pose` (a onto b in the verifiers' working pixels, as the
// stages hand it on) searched as `search` says: what qmx_verifier_ridge
// scores with the default search. 0 with the match; 17 without part 'R' on
// either side or without a pose; the decoder's 3; 2 for a search out of
// range; 9 out of memory.
int qmx_ridge_match_templates(qmx_context* context, qmx_template* a, qmx_template* b, const qmx_transform* pose,
                              const qmx_ridge_search* search, qmx_ridge_match* out);

// The verifiers' working pixels per sensor pixel (1/65536) across and down,
// from the geometry the stages' extractors ask of a touch of the probe
// image's size: what qmx_ridge_match_templates hands qmx_ridge_pose_in_probe.
// An algorithm that gives no geometry (or none) keeps sensor pixels, 65536.
void qmx_ridge_working_scale(const qmx_algorithm* algorithm, const qmx_ridge_image* probe, uint32_t* work_x,
                             uint32_t* work_y);

// Whether bytes are a well-formed part 'R' (the decoder's rules, nothing
// kept): 0; 2 no bytes; 3 not a well-formed part; 9 out of memory.
int qmx_ridge_part_check(const uint8_t* data, uint32_t length);
// Every part 'R' of a serialized multitemplate's stored templates checked as
// above: 0 when all are well formed, or when the bytes are no multitemplate
// (identification refuses those); 3 for a malformed part; 9 out of memory;
// 2 for NULL.
int qmx_ridge_check_multitemplate(qmx_template* serialized);

// The default narrow search: +-3 degrees in 1-degree steps, +-4 samples.
qmx_ridge_search qmx_ridge_default_search(void);

// The ridge image of an 8-bit touch of rows x cols pixels (row by row) at dpi,
// one sample per 2 x 2 pixels at 400 dpi and above (every pixel below).
// 0; 2 bad arguments (no pixels, a side below 8 or above 2048 pixels, dpi
// outside 100..2000); 9 out of memory. *out is set only on success.
int qmx_ridge_image_make(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint16_t dpi,
                         qmx_ridge_image** out);
// The same at a given step (sensor pixels per sample, 1..4; 0 as above): a
// coarser grid where the stored parts must be smaller (the context's
// qmx.ridge.step, read by the extractor of part 'R'). 2 also for a step
// above 4.
int qmx_ridge_image_make_step(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint16_t dpi, uint32_t step,
                              qmx_ridge_image** out);
// How a ridge image is made: the grid (step as qmx_ridge_image_make_step
// takes it) and whether the touch is whitened within the ridge band before
// its four levels (1, every stored part 'R'). With 0 the same steps
// otherwise: the band and skin, the means of step x step pixels, the skin's
// cells, the skin's mean taken off, the soft border, then the four levels
// against the unwhitened samples' spread. An unwhitened image is a probe's
// for the phase-only correlation only (ridge_poc.h, whose own whitening then
// sees the touch's spectrum as it is): never encoded as a stored part.
struct qmx_ridge_make_options {
  uint32_t step;
  uint8_t whiten;
};
// The ridge image as the options say: the returns of qmx_ridge_image_make_step
// (2 also for NULL options or a whiten flag other than 0 or 1).
int qmx_ridge_image_make_options(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint16_t dpi,
                                 const qmx_ridge_make_options* options, qmx_ridge_image** out);
void qmx_ridge_image_delete(qmx_ridge_image* image);
// Samples on the skin.
uint32_t qmx_ridge_image_skin(const qmx_ridge_image* image);

// Part 'R' of an image: a buffer of its own (free()) and its length. 0; 2 bad
// arguments; 9 out of memory.
int qmx_ridge_image_encode(const qmx_ridge_image* image, uint8_t** data_out, uint32_t* length_out);
// An image from part 'R' bytes: 0; 2 bad arguments; 3 not a well-formed part
// (nothing allocated); 9 out of memory.
int qmx_ridge_image_decode(const uint8_t* data, uint32_t length, qmx_ridge_image** out);

// The best correlation of stored touch a and probe b about the start pose.
// 0 with the match (score 0 when they share fewer than 64 samples); 2 bad
// arguments (a NULL, an image of another step or resolution than the other,
// a search outside +-32 angle steps or +-32 samples); 9 out of memory.
int qmx_ridge_correlate(const qmx_ridge_image* a, const qmx_ridge_image* b, const qmx_ridge_pose* start,
                        const qmx_ridge_search* search, qmx_ridge_match* out);

// A stored touch's pose in the probe from the finger's links: the touch's
// stored alignment (the group's frame onto the touch) and the probe's place
// in the group's frame (the group's frame onto the probe, as identification
// reports it), both transforms of the verifiers' working pixels labelled
// label_dpi; work_x and work_y are working pixels per sensor pixel in
// 1/65536, step the ridge images' sensor pixels per sample. So every linked
// touch of a finger is placed in the probe's frame from one match. 0; 2 bad
// arguments; 9 out of memory.
int qmx_ridge_pose_in_probe(const qmx_transform* stored, const qmx_transform* placed, int32_t label_dpi,
                            uint32_t work_x, uint32_t work_y, uint8_t step, qmx_ridge_pose* out);

// Several stored touches placed in the probe's frame at their poses, as one
// image (where several cover a sample, their mean): skin split across the
// stored touches counts together. The correlation of that union with the
// probe over the probe's samples it covers, scored as qmx_ridge_correlate
// scores one touch. 0; 2 bad arguments (count 0 or above 64, a NULL, images
// of different steps or resolutions); 9 out of memory.
int qmx_ridge_correlate_union(const qmx_ridge_image* const* stored, const qmx_ridge_pose* poses, uint32_t count,
                              const qmx_ridge_image* probe, qmx_ridge_match* out);

}  // extern "C"
