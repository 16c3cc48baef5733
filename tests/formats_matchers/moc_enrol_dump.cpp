// Enrols compact cards for the Python reference of the neighbourhood records.
// Reads lines "<module> <card hex>" (module moc, hd or hm) and answers each
// with "<code> <template hex>", enrolling in a work buffer of the module's
// smallest size so that records go out in several batches.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "formats_matchers/qmx_lc_moc.h"

namespace {

struct Sink {
  std::vector<uint8_t> bytes;
};

int store(void* sink, uint16_t offset, const uint8_t* data, uint16_t length) {
  auto* s = static_cast<Sink*>(sink);
  if (offset + length > s->bytes.size()) s->bytes.resize(offset + length);
  std::copy(data, data + length, s->bytes.begin() + offset);
  return 0;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main() {
  std::string module, hex;
  while (std::cin >> module >> hex) {
    std::vector<uint8_t> card = from_hex(hex);
    Sink sink;
    uint32_t written = 0;
    int rc;
    if (module == "hm") {
      std::vector<uint8_t> work(QMX_MOCHM_ENROLL_WORK);
      rc = qmx_mochm_enroll(work.data(), static_cast<uint32_t>(work.size()), card.data(),
                            static_cast<uint32_t>(card.size()), &sink, QMX_MOCHM_TEMPLATE_MAX, &written, store);
    } else {
      std::vector<uint8_t> work(QMX_MOC_ENROLL_WORK);
      auto enroll = module == "hd" ? qmx_mochd_enroll : qmx_moc_enroll;
      rc = enroll(work.data(), static_cast<uint32_t>(work.size()), card.data(), static_cast<uint32_t>(card.size()),
                  &sink, QMX_MOC_TEMPLATE_MAX, &written, store);
    }
    std::printf("%d ", rc);
    if (sink.bytes.size() != written && rc == 0) std::printf("size-mismatch");
    for (uint8_t b : sink.bytes) std::printf("%02x", b);
    std::printf("\n");
  }
  return 0;
}
