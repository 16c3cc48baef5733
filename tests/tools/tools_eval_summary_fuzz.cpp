// Fuzz target: the diagnosis tools' reading of fp_eval's summary.json (each
// enrolment's finger and the touches it was offered), which decides which
// enrolment touches fp_ridge_check takes as a finger's templates.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "eval_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::pair<uint32_t, uint32_t>> before = {{7, 3}};
  std::vector<std::pair<uint32_t, uint32_t>> offered = before;
  std::string error;
  if (!fp::diagnose::parse_offered(text, &offered, &error)) {
    // Refused with a message, and nothing changed.
    if (error.empty() || offered != before) abort();
    return 0;
  }
  // At least one entry, no more than the text names fingers, each finger
  // once, every number within nine digits.
  size_t named = 0;
  for (size_t at = text.find("\"finger\""); at != std::string::npos; at = text.find("\"finger\"", at + 1)) ++named;
  if (offered.empty() || offered.size() > named) abort();
  for (size_t i = 0; i < offered.size(); ++i) {
    if (offered[i].first > 999999999u || offered[i].second > 999999999u) abort();
    for (size_t j = 0; j < i; ++j) {
      if (offered[j].first == offered[i].first) abort();
    }
  }
  return 0;
}
