// A fixture stage for the algorithm framework's tests: records that stand in
// for the real extractors, verifiers, models and preprocessors, so that the
// stage chain, identification and enrolment can be tested on touches of the
// virtual board's finger model whose truth is known.
//
// - The extractor knows touches by the CRC-32 of their pixels (a registry the
//   test fills) and writes the touch's truth minutiae as a real fusion
//   template (compact card and image size part, through the library's
//   writers), under the part type its stage asks for.
// - The verifiers fit the rigid transform between the minutiae of two such
//   templates by brute force over minutia pairs, refined by least squares,
//   and report it as the library does: it maps the first template (A, the
//   stored one) onto the second (B, the probe), p_B = R p_A + d. Features
//   (score type 3): matched pairs, minutiae of A, minutiae of B.
// - The decide slot weighs the features with the model's coefficients
//   (int32 weights); the models carry a hand-written threshold table that
//   rises along every row and from row to row.
//
// Everything handed to the library is allocated from the platform heap, so
// the allocation-failure sweeps reach the fixture's own allocations too.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "qmx_algorithm.h"
#include "sim/fp_finger.h"

struct qmx_image;

extern "C" {

extern const qmx_extractor_descriptor fixture_extractor;

// Match and decide on the part of one type each.
extern const qmx_verifier_descriptor fixture_verifier_c;
extern const qmx_verifier_descriptor fixture_verifier_m;
extern const qmx_verifier_descriptor fixture_verifier_o;

// Weights {256, 0, 0}: 256 score points per matched pair.
extern const int32_t fixture_weights[3];
// Row r (counts 1, 2, 4, ... 64), level l: l * 600 + r * 100 (0 at level 0).
extern const qmx_threshold_table fixture_thresholds;
extern const qmx_verifier_model fixture_model_c;
extern const qmx_verifier_model fixture_model_m;
extern const qmx_verifier_model fixture_model_o;
extern const qmx_verifier_model* const fixture_models[];

// Preprocessors: a copy (0); a copy that reports 17; nothing and 17.
extern const qmx_preprocessor_descriptor fixture_preprocessor_copy;
extern const qmx_preprocessor_descriptor fixture_preprocessor_fail_with_output;
extern const qmx_preprocessor_descriptor fixture_preprocessor_fail_without_output;

}  // extern "C"

namespace fp::test {

// Score points per matched minutia pair of the fixture models.
constexpr int32_t kFixturePairScore = 256;

struct FixtureTouch {
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::vector<uint8_t> pixels;
  std::vector<fp_finger_point> minutiae;  // sensor pixels, angles from +x towards +y
  uint8_t quality = 60;                   // the finger quality the template carries
};

// Renders a touch of finger `seed` (with clean skin when clean_skin: see
// fp_finger_create_clean), registers it and returns it.
FixtureTouch fixture_touch(uint32_t seed, const fp_sim_pose& pose, uint16_t rows, uint16_t cols,
                           uint8_t quality = 60, bool clean_skin = false);
// Registers any picture with the minutiae its templates are to carry.
void fixture_register(const FixtureTouch& touch);
void fixture_registry_clear();

// An owned image of the touch at 500 dpi (one reference; NULL without memory).
qmx_image* fixture_image(const FixtureTouch& touch);

// Calls of the fixture extractor (every type, and per part type) and of the
// fixture preprocessors since the last reset.
struct FixtureCounters {
  int extract = 0;
  int extract_c = 0;
  int extract_m = 0;
  int extract_o = 0;
  int preprocess = 0;
};
FixtureCounters& fixture_counters();

// An algorithm of one fixture stage per part type, in order, each with the
// fixture extractor and the verifier of its type, and the fixture models.
// Template type 'N', sensor type 1, size id 6, features 0, 1, 2 on and 0
// and 2 supported. NULL when creation fails (the stages are freed).
qmx_algorithm* fixture_algorithm(qmx_context* context, std::initializer_list<uint32_t> types = {'C'});

// The rigid fit of two minutiae sets as the fixture verifiers make it.
struct FixtureFit {
  int matched = 0;
  double angle = 0;  // radians, from +x towards +y
  double dx = 0;
  double dy = 0;
};
FixtureFit fixture_fit(const std::vector<fp_finger_point>& a, const std::vector<fp_finger_point>& b);

}  // namespace fp::test
