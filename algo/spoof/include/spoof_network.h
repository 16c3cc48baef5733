// The fixed-point perceptron of the spoof check: a fully connected
// feed-forward network that turns the 720-value texture vector into a
// liveness score 0..1000. Q11 integers (2048 = 1.0) throughout; sums and
// products wrap in 32 bits, shifts are arithmetic and divisions truncate, as
// the trained weights expect.
//
// Failures set the library's error state (spoof_error.h) and return: 3 when
// memory runs out, 27 for a layer layout or a vector the network cannot take.
#pragma once

#include <cstdint>

extern "C" {

struct spoof_network_t {
  int32_t* layer_sizes;  // input layer first, output layer last (a private copy)
  int32_t layer_count;
  int32_t weight_count;  // sum of size(t) x size(t+1)
  int32_t bias_count;    // sum of the sizes of all layers but the input
  // Weight of sending neuron k into receiving neuron j of layer pair t:
  // weights[W(t) + j size(t) + k], W(t) the weights of the pairs before t.
  int32_t* weights;
  // Bias of neuron j of layer t + 1: biases[B(t) + j].
  int32_t* biases;
  int32_t* input_min;  // per input, the lower end of its range
  int32_t* input_max;
};

struct spoof_feature_vector_t {
  int32_t length;        // values per sample: the input layer's size
  int32_t sample_count;  // samples one after another in values
  int32_t* values;
};

// A network of layer_count layers whose weights, biases and input ranges are
// allocated but not filled. NULL with code 27 for fewer than two layers, a
// size of 0 or less or counts beyond 32 bits; NULL with code 3 when memory
// runs out (nothing is left allocated).
spoof_network_t* spoof_network_create(const int32_t* layer_sizes, int32_t layer_count);
// Frees the network and sets *network to NULL; a NULL record does nothing.
void spoof_network_destroy(spoof_network_t** network);
// Evaluates the network on work, which holds the input vector at its start
// and room for every layer's activations (the sum of the layer sizes).
// Returns the raw score (not clamped).
int32_t spoof_network_evaluate(int32_t* work, const spoof_network_t* network);
// Writes one score 0..1000 per sample into scores. Code 27 and no score when
// the vector's length is not the input layer's size (or the vector or
// network is missing); code 3 and no score when memory runs out.
void spoof_classify(const spoof_feature_vector_t* vector, spoof_network_t* const* network, int32_t* scores);
}
