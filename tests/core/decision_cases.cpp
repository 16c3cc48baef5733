// Reads decision cases from standard input, one a line: score, template
// count, level and the 196 cells of a threshold table (rows for counts 1 to
// 64, levels 0 to 27); writes one line per case: result, decision,
// threshold. check_decisions.py compares them with its own transcription.
#include <cstdio>

#include "qmx_verifier.h"

int main() {
  long score = 0, count = 0, level = 0;
  while (std::scanf("%ld %ld %ld", &score, &count, &level) == 3) {
    qmx_threshold_table table{};
    for (auto& row : table) {
      for (auto& cell : row) {
        long v = 0;
        if (std::scanf("%ld", &v) != 1) return 2;
        cell = static_cast<uint16_t>(v);
      }
    }
    int32_t decision = -1;
    uint16_t threshold = 0;
    const int rc = qmx_verifier_decision(nullptr, static_cast<uint16_t>(score), static_cast<int32_t>(count),
                                         static_cast<int32_t>(level), &table, &decision, &threshold);
    std::printf("%d %d %u\n", rc, decision, threshold);
  }
  return 0;
}
