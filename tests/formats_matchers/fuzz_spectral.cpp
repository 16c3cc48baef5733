// Arbitrary bytes as a pair of spectral matcher templates. Each template is
// copied to a buffer of exactly its length and the work area is exactly the
// size the module asks for, so that a read or write past any of them is
// caught by the sanitizer; the outputs must stay in their ranges.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats_matchers/qmx_fourier_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 14)) return 0;
  // Byte 0: flags; byte 1: level; byte 2: where the first template ends.
  const uint32_t flags = (data[0] & 0x7F) | ((data[0] & 0x80) ? QMX_SPECTRAL_LOW_LATENCY : 0);
  const uint32_t level = data[1] % 14;
  const size_t rest = size - 3;
  const size_t split = rest ? (static_cast<size_t>(data[2]) * rest) / 255 : 0;
  std::vector<uint8_t> first(data + 3, data + 3 + split);
  std::vector<uint8_t> second(data + 3 + split, data + size);
  const auto n1 = static_cast<uint32_t>(first.size()), n2 = static_cast<uint32_t>(second.size());
  uint16_t quick[2];
  qmx_spectral_quick_match(first.data(), n1, second.data(), n2, quick);
  // Both orders; the second also as its own partner.
  const std::vector<uint8_t>* pairs[3][2] = {{&first, &second}, {&second, &first}, {&second, &second}};
  for (const auto& p : pairs) {
    const auto la = static_cast<uint32_t>(p[0]->size()), lb = static_cast<uint32_t>(p[1]->size());
    uint32_t need = qmx_spectral_match_required_mem(p[0]->data(), la, p[1]->data(), lb, flags);
    if (!need || need > (1u << 22)) continue;
    std::vector<uint8_t> work(need);
    uint16_t record[QMX_SPECTRAL_RECORD_WORDS] = {0, QMX_SPECTRAL_RECORD_ASK, 0};
    uint8_t decision = 0;
    qmx_spectral_pose pose{static_cast<uint8_t>(data[2]), static_cast<int8_t>(data[1]), -static_cast<int8_t>(data[0])};
    int rc = qmx_spectral_match(work.data(), need, p[0]->data(), la, p[1]->data(), lb, level, record, &decision,
                                &pose, flags | QMX_SPECTRAL_RAW_SCORE);
    if (rc == 0 && (record[0] > QMX_SPECTRAL_TOP_SCORE || decision > 2)) abort();
    if (rc != 0 && level <= QMX_SPECTRAL_MAX_LEVEL) abort();  // valid templates and enough work
  }
  return 0;
}
