// Helpers of the minutiae export tests: one call of the export with owned
// results, the container of kind 8, and match-on-card enrolment and
// verification of two exported cards.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "formats_matchers/qmx_lc_moc.h"
#include "minutiae_export.h"
#include "tee/heap.h"

namespace minutiae_test {

using Bytes = std::vector<uint8_t>;

// The code of export_image when the heap refused the test's own copy of an
// owned input (an allocation failure sweep reaches it first).
constexpr int kInputNotAllocated = -100;

struct Exported {
  int rc = -1;
  Bytes bytes;
  bool null_buffer = true;
};

struct ExportArgs {
  uint16_t flags = 0x0442;
  uint8_t kind = QMX_EXPORT_KIND_CARD;
  uint8_t order = 21;
  uint8_t max_minutiae = 64;
  uint8_t min_minutiae = 0;
  uint8_t finger_position = 0;
  uint8_t impression = 0;
};

// Under 0x2000 the pixels go in a heap buffer the export owns.
inline Exported export_image(const Bytes& pixels, int32_t rows, int32_t cols, const ExportArgs& a) {
  Exported e;
  uint8_t* in = const_cast<uint8_t*>(pixels.data());
  if (a.flags & QMX_EXPORT_OWNS_PIXELS) {
    in = static_cast<uint8_t*>(tee_heap_malloc(pixels.size()));
    if (in == nullptr) {
      e.rc = kInputNotAllocated;
      return e;
    }
    memcpy(in, pixels.data(), pixels.size());
  }
  uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
  uint32_t length = 0xDEAD;
  e.rc = qmx_extract_template_format(in, rows, cols, a.finger_position, a.impression, 0, a.min_minutiae, a.max_minutiae,
                                     a.order, a.flags, a.kind, &buffer, &length);
  e.null_buffer = buffer == nullptr;
  if (buffer != nullptr) {
    if (a.kind == QMX_EXPORT_KIND_CONTAINER && e.rc == 0) {
      e.bytes.assign(buffer, buffer + length);
      qmx_template_container_free(reinterpret_cast<qmx_template_container*>(buffer));
    } else {
      e.bytes.assign(buffer, buffer + length);
      qmx_template_buffer_free(buffer);
    }
  }
  return e;
}

// The container of a kind-8 export (its pointers are dangling: only the
// inline fields may be read).
inline qmx_template_container container_of(const Exported& e) {
  qmx_template_container k{};
  if (e.bytes.size() == sizeof(k)) memcpy(&k, e.bytes.data(), sizeof(k));
  return k;
}

struct MocSink {
  Bytes bytes;
};

inline int moc_store(void* s, uint16_t offset, const uint8_t* data, uint16_t length) {
  auto* sink = static_cast<MocSink*>(s);
  if (offset + length > sink->bytes.size()) sink->bytes.resize(offset + length);
  memcpy(sink->bytes.data() + offset, data, length);
  return 0;
}

inline Bytes moc_reference(const Bytes& card) {
  std::vector<uint8_t> work(QMX_MOC_ENROLL_WORK);
  MocSink sink;
  uint32_t written = 0;
  if (qmx_moc_enroll(work.data(), static_cast<uint32_t>(work.size()), card.data(), static_cast<uint32_t>(card.size()),
                     &sink, QMX_MOC_TEMPLATE_MAX, &written, moc_store) != 0) {
    return {};
  }
  return sink.bytes;
}

struct MocResult {
  int rc = -1;
  uint16_t score = 0;
  uint8_t decision = 0;
  qmx_moc_pose pose{};
};

inline MocResult moc_verify(const Bytes& reference, const Bytes& probe, uint32_t level = 12, uint32_t flags = 0) {
  MocResult r;
  std::vector<uint8_t> work(QMX_MOC_VERIFY_WORK);
  uint16_t record[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
  r.rc = qmx_moc_verify(work.data(), static_cast<uint32_t>(work.size()), reference.data(), probe.data(),
                        static_cast<uint32_t>(probe.size()), record, level, &r.decision, flags, &r.pose);
  r.score = record[0];
  return r;
}

}  // namespace minutiae_test
