// The compiled support-vector model: the numbers of the trained model file
// (algo/spoof/svm_model.txt), as tools/classify/gen_svm_model.py writes
// them into svm_model_tables.cpp. Decimal literals are the model file's own
// text, so the compiled doubles are the ones libsvm parses from the file.
#pragma once

#include <cstdint>

struct svm_model;

extern "C" {

struct svm_model_table {
  int32_t count;            // support vectors
  int32_t class_counts[2];  // of label +1 (first), then of label -1
  double rho;
  const double* coef;       // count coefficients
  const double* vectors;    // count x 10 scaled features, vector after vector
};

extern const svm_model_table svm_compiled_model;

// Fills the model's content from the table: rho, labels {1, -1}, the class
// counts, one coefficient row, the support-vector array and one node block of
// 11 nodes per vector (indexes 1..10, then -1). Every part comes from the C
// library's malloc, which libsvm's svm_free_model_content frees, and each
// allocation passes the platform heap's failure switch first. 0, or -1 with
// nothing kept (the content pointers stay null).
// svm_model_content_build's own failure value: an allocation failed.
constexpr int32_t SVM_MODEL_CONTENT_FAILED = -1;
int32_t svm_model_content_build(svm_model* model, const svm_model_table* table);
}
