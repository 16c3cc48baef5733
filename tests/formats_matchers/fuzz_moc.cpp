// Arbitrary bytes through the match-on-card modules: as a compact card to
// enrol (and then as the probe against what was enrolled), and as a reference
// template with a probe card. Cards are copied to buffers of exactly their
// length, references to whole-template buffers, and the work areas have the
// modules' smallest sizes, so that any stray access is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats_matchers/qmx_lc_moc.h"
#include "moc_fixture.h"

namespace {

using fp::test::kMocModules;

struct Sink {
  std::vector<uint8_t> bytes;
};

int store(void* s, uint16_t offset, const uint8_t* data, uint16_t length) {
  auto* sink = static_cast<Sink*>(s);
  if (static_cast<size_t>(offset) + length > sink->bytes.size()) abort();  // past the stated capacity
  std::memcpy(sink->bytes.data() + offset, data, length);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 14)) return 0;
  const uint32_t flags = data[0] & 3;
  const size_t split = 1 + (static_cast<size_t>(data[1]) * (size - 1)) / 255;
  std::vector<uint8_t> card(data + 1, data + size);
  std::vector<uint8_t> probe(data + split, data + size);
  for (const fp::test::MocModule& m : kMocModules) {
    // The input as a card to enrol.
    Sink sink{std::vector<uint8_t>(m.largest)};
    std::vector<uint8_t> enroll_work(m.enroll_work), work(m.verify_work);
    uint32_t written = 0;
    if (m.enroll(enroll_work.data(), m.enroll_work, card.data(), static_cast<uint32_t>(card.size()), &sink, m.largest,
                 &written, store) == 0) {
      if (written > m.largest) abort();
      uint16_t record[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
      uint8_t decision = 0;
      qmx_moc_pose pose;
      if (m.verify(work.data(), m.verify_work, sink.bytes.data(), probe.data(), static_cast<uint32_t>(probe.size()),
                   record, 1 + data[0] % 12, &decision, flags, &pose) == QMX_MOC_BAD_REFERENCE)
        abort();  // what enrolment writes is always well formed
    }
    // The input as a reference template (padded to a whole one) and a probe.
    std::vector<uint8_t> reference(m.largest, 0);
    std::memcpy(reference.data(), data + 1, split - 1 < m.largest ? split - 1 : m.largest);
    uint16_t record[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
    qmx_moc_pose pose;
    m.verify(work.data(), m.verify_work, reference.data(), probe.data(), static_cast<uint32_t>(probe.size()), record,
             0, nullptr, flags, &pose);
  }
  return 0;
}
