// The twelve shipped model lists by name, for the model and variant tests.
#pragma once

#include <cstring>

#include "qmx_algorithm.h"

namespace model_lists {

// One shipped list under its test name: models is walked by the tests until a null entry, and
// count is the length that walk must reach.
struct List {
  const char* name;
  const qmx_verifier_model* const* models;
  int count;  // 3 tarro, 2 vyn
};
inline const List kLists[] = {
    {"tarro_small", qmx_models_tarro_small, 3}, {"tarro_6", qmx_models_tarro_6, 3},
    {"tarro_7", qmx_models_tarro_7, 3},         {"tarro_9", qmx_models_tarro_9, 3},
    {"tarro_vesmor", qmx_models_tarro_vesmor, 3}, {"vyn_4", qmx_models_vyn_4, 2},
    {"vyn_5", qmx_models_vyn_5, 2},             {"vyn_6", qmx_models_vyn_6, 2},
    {"vyn_7", qmx_models_vyn_7, 2},             {"vyn_8", qmx_models_vyn_8, 2},
    {"vyn_9", qmx_models_vyn_9, 2},             {"vyn_vesmor", qmx_models_vyn_vesmor, 2},
};

// Linear search by exact name; an unknown name returns nullptr, so callers must check before
// indexing the result.
inline const qmx_verifier_model* const* list_of(const char* name) {
  for (const List& l : kLists) {
    if (std::strcmp(l.name, name) == 0) return l.models;
  }
  return nullptr;
}

}  // namespace model_lists
