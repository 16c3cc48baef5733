// The Q11 perceptron: its layouts, the activation and score edge values,
// samples, refusals and out-of-memory paths. check_spoof.py compares random
// networks with the Python transcription.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "spoof_error.h"
#include "spoof_network.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// 1024 + (1178 y) / (|y| + 2048), truncating: the softsign of a Q11 pre-activation.
int32_t softsign(int64_t y) { return static_cast<int32_t>(1024 + (1178 * y) / (std::llabs(y) + 2048)); }

int32_t raw_of(int32_t activation) { return ((activation * 900) >> 11) + 50; }

struct Net {
  spoof_network_t* n = nullptr;
  explicit Net(std::vector<int32_t> sizes) {
    n = spoof_network_create(sizes.data(), static_cast<int32_t>(sizes.size()));
    if (!n) return;
    for (int32_t i = 0; i < n->weight_count; ++i) n->weights[i] = 0;
    for (int32_t i = 0; i < n->bias_count; ++i) n->biases[i] = 0;
    for (int32_t i = 0; i < sizes[0]; ++i) {
      n->input_min[i] = 0;
      n->input_max[i] = 2048;  // inputs pass as they are
    }
  }
  ~Net() { spoof_network_destroy(&n); }
  int32_t evaluate(std::vector<int32_t> inputs) const {
    int32_t total = 0;
    for (int32_t t = 0; t < n->layer_count; ++t) total += n->layer_sizes[t];
    inputs.resize(total);
    return spoof_network_evaluate(inputs.data(), n);
  }
};

TEST(SpoofNetwork, CreationCountsAndCopiesTheLayout) {
  std::vector<int32_t> sizes = {720, 32, 1};
  spoof_network_t* n = spoof_network_create(sizes.data(), 3);
  ASSERT_NE(n, nullptr);
  sizes[1] = 5;  // the network keeps its own copy
  EXPECT_EQ(n->layer_count, 3);
  EXPECT_EQ(n->layer_sizes[1], 32);
  EXPECT_EQ(n->weight_count, 720 * 32 + 32);
  EXPECT_EQ(n->bias_count, 33);
  spoof_network_destroy(&n);
  EXPECT_EQ(n, nullptr);
  spoof_network_destroy(&n);  // a null record does nothing
  spoof_network_destroy(nullptr);
}

// Layouts the evaluation cannot walk or the arrays cannot hold: NULL, code 27.
TEST(SpoofNetwork, LayoutsItCannotHoldAreRefused) {
  const std::vector<std::vector<int32_t>> layouts = {
      {}, {720}, {720, 0}, {0, 1}, {720, -3, 1}, {65536, 65536}, {2, INT32_MAX}, {INT32_MAX, 1, 1}};
  const size_t live = tee_heap_live_count();
  for (const auto& sizes : layouts) {
    spoof_reset_error();
    EXPECT_EQ(spoof_network_create(sizes.data(), static_cast<int32_t>(sizes.size())), nullptr) << sizes.size();
    EXPECT_EQ(spoof_get_error(), SPOOF_ERR_INVALID_VALUE);
  }
  EXPECT_EQ(spoof_network_create(nullptr, 2), nullptr);
  spoof_reset_error();  // the message argument of code 27
  EXPECT_EQ(tee_heap_live_count(), live);
}

TEST(SpoofNetwork, EveryAllocationFailureGivesCodeThreeAndLeavesNothing) {
  const int32_t sizes[] = {720, 32, 1};
  const int failures = fp::test::sweep_allocation_failures(
      [&] {
        spoof_reset_error();
        spoof_network_t* n = spoof_network_create(sizes, 3);
        const int rc = n ? 0 : static_cast<int>(spoof_get_error());
        spoof_network_destroy(&n);
        return rc;
      },
      [](int n, int rc) { EXPECT_EQ(rc, 3) << "allocation " << n; });
  EXPECT_EQ(failures, 6);  // the record, the sizes, weights, biases, minima, maxima
  spoof_reset_error();
}

// Output activations and raw scores of the description's edge values.
TEST(SpoofNetwork, ActivationAndScoreEdgeValues) {
  // One input, one output, no hidden layer: the output's pre-activation is
  // its bias (Q11 << 11 >> 11).
  Net net({1, 1});
  ASSERT_NE(net.n, nullptr);
  struct Case {
    int32_t y, activation, raw;
  };
  const Case cases[] = {{0, 1024, 500},       {2048, 1613, 758},   {-2048, 435, 241}, {13618, 2048, 950},
                        {1048575, 2199, 1016}, {-1048576, -151, -17}};
  for (const Case& c : cases) {
    EXPECT_EQ(softsign(c.y), c.activation) << c.y;
    net.n->biases[0] = c.y;
    EXPECT_EQ(net.evaluate({0}), c.raw) << c.y;
    EXPECT_EQ(raw_of(c.activation), c.raw) << c.y;
  }
  EXPECT_EQ(raw_of(2200), 1016);
  EXPECT_EQ(raw_of(-152), -17);

  // The scoring clamps the raw range to 0..1000.
  for (const Case& c : {cases[4], cases[5], cases[0]}) {
    net.n->biases[0] = c.y;
    int32_t values[1] = {0}, score = -5;
    const spoof_feature_vector_t vector = {1, 1, values};
    spoof_classify(&vector, &net.n, &score);
    EXPECT_EQ(score, c.raw > 1000 ? 1000 : c.raw < 0 ? 0 : c.raw);
  }
}

TEST(SpoofNetwork, HiddenLayersClampTheirActivations) {
  // input -> hidden -> output, the output weighing the hidden neuron by 1.0
  // (2048), so its pre-activation is the hidden activation.
  Net net({1, 1, 1});
  ASSERT_NE(net.n, nullptr);
  net.n->weights[1] = 2048;
  for (int32_t y : {1048575, 13618, 0, -2048, -1048576}) {
    net.n->biases[0] = y;
    const int32_t hidden = std::min(std::max(softsign(y), 0), 2048);
    EXPECT_EQ(net.evaluate({0}), raw_of(softsign(hidden))) << y;
  }
}

TEST(SpoofNetwork, InputsNormaliseToTheirRange) {
  Net net({1, 1});
  ASSERT_NE(net.n, nullptr);
  net.n->weights[0] = 2048;  // the output's pre-activation is the normalised input
  net.n->input_min[0] = 100;
  net.n->input_max[0] = 612;
  EXPECT_EQ(net.evaluate({100}), raw_of(softsign(0)));
  EXPECT_EQ(net.evaluate({612}), raw_of(softsign(2048)));
  EXPECT_EQ(net.evaluate({356}), raw_of(softsign(1024)));
  EXPECT_EQ(net.evaluate({0}), raw_of(softsign(-400)));  // outside the range: not clamped
  net.n->input_max[0] = 100;                             // an empty range normalises to 0
  for (int32_t x : {-5000, 100, 77777}) EXPECT_EQ(net.evaluate({x}), 500) << x;
}

TEST(SpoofNetwork, TwoSamplesScoreFromTheirOwnSlices) {
  Net net({2, 1});
  ASSERT_NE(net.n, nullptr);
  net.n->weights[0] = 2048;
  net.n->weights[1] = -2048;
  int32_t values[4] = {2048, 0, 0, 2048};
  int32_t scores[2] = {-1, -1};
  const spoof_feature_vector_t vector = {2, 2, values};
  spoof_reset_error();
  spoof_classify(&vector, &net.n, scores);
  EXPECT_EQ(spoof_get_error(), 0u);
  EXPECT_EQ(scores[0], raw_of(softsign(2048)));
  EXPECT_EQ(scores[1], raw_of(softsign(-2048)));
}

// A vector whose length is not the input layer's would overrun the work
// array: refused with code 27 and no score.
TEST(SpoofNetwork, VectorsTheNetworkCannotTakeAreRefused) {
  Net net({720, 32, 1});
  ASSERT_NE(net.n, nullptr);
  std::vector<int32_t> values(2000, 7);
  for (int32_t length : {719, 721, 2000, 0, -1}) {
    spoof_reset_error();
    int32_t score = -5;
    const spoof_feature_vector_t vector = {length, 1, values.data()};
    spoof_classify(&vector, &net.n, &score);
    EXPECT_EQ(spoof_get_error(), SPOOF_ERR_INVALID_VALUE) << length;
    EXPECT_EQ(score, -5);
  }
  spoof_network_t* none = nullptr;
  int32_t score = -5;
  const spoof_feature_vector_t vector = {720, 1, values.data()};
  spoof_reset_error();
  spoof_classify(&vector, &none, &score);
  EXPECT_EQ(spoof_get_error(), SPOOF_ERR_INVALID_VALUE);
  spoof_reset_error();
  spoof_classify(nullptr, &net.n, &score);
  EXPECT_EQ(spoof_get_error(), SPOOF_ERR_INVALID_VALUE);
  EXPECT_EQ(score, -5);

  // Out of memory for the work array: code 3, no score.
  spoof_reset_error();
  tee_heap_fail_nth(1);
  spoof_classify(&vector, &net.n, &score);
  tee_heap_fail_nth(0);
  EXPECT_EQ(spoof_get_error(), SPOOF_ERR_NO_MEMORY);
  EXPECT_EQ(score, -5);
  spoof_reset_error();
}

}  // namespace
