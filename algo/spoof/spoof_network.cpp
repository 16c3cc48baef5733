#include "spoof_network.h"

#include <cstdlib>
#include <cstring>

#include "spoof_error.h"
#include "spoof_imath.h"
#include "spoof_wrap.h"

using spoof::wrap_add;
using spoof::wrap_div;
using spoof::wrap_mul;
using spoof::wrap_shl;
using spoof::wrap_sub;

namespace {

// Sum of a + b that must stay within int32; false when it does not.
bool add_count(int64_t* total, int64_t value) {
  *total += value;
  return *total <= INT32_MAX;
}

// The softsign activation 0.5 + 0.575 Y / (1 + |Y|) in Q11, from a Q11
// pre-activation. y lies within +-2^20 (a 32-bit sum shifted by 11), so the
// product and the divisor stay within 32 bits.
int32_t activation(int32_t y) { return 1024 + (y * 1178) / (imath_abs(y) + 2048); }

}  // namespace

spoof_network_t* spoof_network_create(const int32_t* layer_sizes, int32_t layer_count) {
  // The evaluation walks at least one layer pair and sizes every array by
  // these counts: a layout it cannot hold is refused before anything is made.
  bool valid = layer_sizes != nullptr && layer_count >= 2;
  int64_t weights = 0, biases = 0, neurons = 0;
  for (int32_t t = 0; valid && t < layer_count; ++t) {
    valid = layer_sizes[t] > 0 && add_count(&neurons, layer_sizes[t]);
    if (valid && t > 0) {
      valid = add_count(&biases, layer_sizes[t]) &&
              add_count(&weights, static_cast<int64_t>(layer_sizes[t - 1]) * layer_sizes[t]);
    }
  }
  if (!valid) {
    spoof_set_error(SPOOF_ERR_INVALID_VALUE, "network layer sizes");
    return nullptr;
  }

  spoof_network_t* network = static_cast<spoof_network_t*>(calloc(1, sizeof(spoof_network_t)));
  if (!network) {
    spoof_set_error(SPOOF_ERR_NO_MEMORY);
    return nullptr;
  }
  network->layer_count = layer_count;
  network->weight_count = static_cast<int32_t>(weights);
  network->bias_count = static_cast<int32_t>(biases);
  network->layer_sizes = static_cast<int32_t*>(malloc(sizeof(int32_t) * layer_count));
  if (network->layer_sizes) memcpy(network->layer_sizes, layer_sizes, sizeof(int32_t) * layer_count);
  network->weights = static_cast<int32_t*>(malloc(sizeof(int32_t) * weights));
  network->biases = static_cast<int32_t*>(malloc(sizeof(int32_t) * biases));
  network->input_min = static_cast<int32_t*>(malloc(sizeof(int32_t) * layer_sizes[0]));
  network->input_max = static_cast<int32_t*>(malloc(sizeof(int32_t) * layer_sizes[0]));
  if (!network->layer_sizes || !network->weights || !network->biases || !network->input_min ||
      !network->input_max) {
    spoof_set_error(SPOOF_ERR_NO_MEMORY);
    spoof_network_destroy(&network);
    return nullptr;
  }
  return network;
}

void spoof_network_destroy(spoof_network_t** network) {
  if (!network || !*network) return;
  spoof_network_t* n = *network;
  free(n->layer_sizes);
  free(n->input_min);
  free(n->input_max);
  free(n->weights);
  free(n->biases);
  free(n);
  *network = nullptr;
}

int32_t spoof_network_evaluate(int32_t* work, const spoof_network_t* network) {
  const int32_t* sizes = network->layer_sizes;
  for (int32_t i = 0; i < sizes[0]; ++i) {
    const int32_t range = wrap_sub(network->input_max[i], network->input_min[i]);
    work[i] = range == 0 ? 0 : wrap_div(wrap_shl(wrap_sub(work[i], network->input_min[i]), 11), range);
  }

  const int32_t* weight = network->weights;
  const int32_t* bias = network->biases;
  int32_t* sending = work;
  int32_t* output = work;
  for (int32_t t = 0; t + 1 < network->layer_count; ++t) {
    const int32_t inputs = sizes[t];
    const int32_t outputs = sizes[t + 1];
    const bool hidden = t + 2 < network->layer_count;
    int32_t* receiving = sending + inputs;
    for (int32_t j = 0; j < outputs; ++j) {
      int32_t s = wrap_shl(bias[j], 11);
      for (int32_t k = 0; k < inputs; ++k) s = wrap_add(s, wrap_mul(weight[k], sending[k]));
      weight += inputs;
      int32_t a = activation(s >> 11);
      if (hidden) a = a < 0 ? 0 : a > 2048 ? 2048 : a;
      receiving[j] = a;
    }
    bias += outputs;
    sending = receiving;
    output = receiving;
  }
  return ((output[0] * 900) >> 11) + 50;
}

void spoof_classify(const spoof_feature_vector_t* vector, spoof_network_t* const* network, int32_t* scores) {
  // Every sample is copied to the start of a work array sized by the layers:
  // a vector longer than the input layer would run past it.
  const spoof_network_t* n = network ? *network : nullptr;
  if (!vector || !n || !scores || vector->length != n->layer_sizes[0] ||
      (vector->sample_count > 0 && !vector->values)) {
    spoof_set_error(SPOOF_ERR_INVALID_VALUE, "feature vector length");
    return;
  }
  int64_t work_size = 0;
  for (int32_t t = 0; t < n->layer_count; ++t) work_size += n->layer_sizes[t];
  int32_t* work = static_cast<int32_t*>(malloc(sizeof(int32_t) * work_size));
  if (!work) {
    spoof_set_error(SPOOF_ERR_NO_MEMORY);
    return;
  }
  for (int32_t i = 0; i < vector->sample_count; ++i) {
    memcpy(work, vector->values + static_cast<int64_t>(i) * vector->length, sizeof(int32_t) * vector->length);
    const int32_t raw = spoof_network_evaluate(work, n);
    scores[i] = raw > 1000 ? 1000 : raw < 0 ? 0 : raw;
  }
  free(work);
}
