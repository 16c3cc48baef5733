// Fuzz target: fp_eval's reading of an image folder's corpus.csv (the list
// of touches fp_corpus wrote), which decides which images a run may take.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fp_eval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, int>> touches;
  std::string error;
  if (!fp::eval::parse_corpus_list(text, &touches, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  // Every touch names a finger that can be part of a file name, and an
  // impression from 1; there is at most one per line after the header.
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (touches.size() >= lines) abort();
  for (const auto& [finger, impression] : touches) {
    if (finger.empty() || finger.find('/') != std::string::npos || impression < 1 || impression > 999999) abort();
  }
  return 0;
}
