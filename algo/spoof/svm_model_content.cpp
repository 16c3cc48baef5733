// The support-vector model's content, allocated the way libsvm frees it.
//
// libsvm's svm_free_model_content releases every part of a model with the C
// library's free, so this file alone is built without the platform heap's
// redirect. Each allocation still asks the heap's failure switch first, so
// that out-of-memory sweeps reach it like any other allocation.
#include <libsvm/svm.h>

#include <cstdlib>
#include <cstring>

#include "svm_model_table.h"
#include "tee/heap.h"

namespace {

constexpr int kFeatures = 10;
constexpr int kNodesPerVector = kFeatures + 1;

void* content_alloc(size_t bytes) {
  if (tee_heap_foreign_attempt() == 0) return nullptr;
  return std::malloc(bytes);
}

}  // namespace

extern "C" int32_t svm_model_content_build(svm_model* model, const svm_model_table* table) {
  if (model == nullptr || table == nullptr || table->count < 1) return SVM_MODEL_CONTENT_FAILED;
  const int l = table->count;
  double* rho = static_cast<double*>(content_alloc(sizeof(double)));
  int* label = static_cast<int*>(content_alloc(2 * sizeof(int)));
  int* n_sv = static_cast<int*>(content_alloc(2 * sizeof(int)));
  double** coef_rows = static_cast<double**>(content_alloc(sizeof(double*)));
  double* coef = static_cast<double*>(content_alloc(static_cast<size_t>(l) * sizeof(double)));
  svm_node** sv = static_cast<svm_node**>(content_alloc(static_cast<size_t>(l) * sizeof(svm_node*)));
  svm_node* nodes = static_cast<svm_node*>(content_alloc(static_cast<size_t>(l) * kNodesPerVector * sizeof(svm_node)));
  if (rho == nullptr || label == nullptr || n_sv == nullptr || coef_rows == nullptr || coef == nullptr ||
      sv == nullptr || nodes == nullptr) {
    std::free(nodes);
    std::free(sv);
    std::free(coef);
    std::free(coef_rows);
    std::free(n_sv);
    std::free(label);
    std::free(rho);
    return SVM_MODEL_CONTENT_FAILED;
  }
  rho[0] = table->rho;
  label[0] = 1;
  label[1] = -1;
  n_sv[0] = table->class_counts[0];
  n_sv[1] = table->class_counts[1];
  memcpy(coef, table->coef, static_cast<size_t>(l) * sizeof(double));
  coef_rows[0] = coef;
  // Node n carries index (n + 1) mod 11, -1 where that is 0, and the next
  // value of the vector table.
  const double* value = table->vectors;
  for (int n = 0; n < l * kNodesPerVector; ++n) {
    const int index = (n + 1) % kNodesPerVector;
    if (index == 0) {
      nodes[n].index = -1;
      nodes[n].value = 0.0;
    } else {
      nodes[n].index = index;
      nodes[n].value = *value++;
    }
  }
  for (int k = 0; k < l; ++k) sv[k] = nodes + k * kNodesPerVector;
  model->rho = rho;
  model->label = label;
  model->nSV = n_sv;
  model->sv_coef = coef_rows;
  model->SV = sv;
  return 0;
}
