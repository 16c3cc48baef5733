// In-memory bridge to the match-on-card module: both buffers live for one
// comparison only.
#include "formats_matchers/qmx_moc_wrapper.h"

#include <cstdlib>
#include <cstring>

#include "lib_result.h"

extern "C" {

// Template writer handed to qmx_moc_enroll: copies each chunk into a buffer of
// QMX_MOC_TEMPLATE_MAX bytes and refuses with LIB_ERR_UNSUPPORTED any chunk whose end lies past
// it, the sum taken in 32 bits so two 16-bit values cannot wrap.
int qmx_moc_buffer_writer(void* buffer, uint16_t offset, const uint8_t* data, uint16_t length) {
  if (static_cast<uint32_t>(offset) + length > QMX_MOC_TEMPLATE_MAX) return LIB_ERR_UNSUPPORTED;
  if (length) std::memcpy(static_cast<uint8_t*>(buffer) + offset, data, length);
  return 0;
}

// The kept variant with no probe lists, so nothing carries over between calls.
int qmx_moc_enroll_verify(const uint8_t* reference, uint32_t reference_length, const uint8_t* probe,
                          uint32_t probe_length, qmx_moc_pose* pose, uint32_t level, uint8_t* decision,
                          uint16_t* score, uint32_t flags) {
  return qmx_moc_enroll_verify_kept(reference, reference_length, probe, probe_length, pose, level, decision, score,
                                    flags, nullptr);
}

// Enrols the reference into a heap template, then verifies the probe against it in the same work
// area; both buffers are freed before returning.
int qmx_moc_enroll_verify_kept(const uint8_t* reference, uint32_t reference_length, const uint8_t* probe,
                               uint32_t probe_length, qmx_moc_pose* pose, uint32_t level, uint8_t* decision,
                               uint16_t* score, uint32_t flags, qmx_moc_probe_lists* lists) {
  auto* work = static_cast<uint8_t*>(malloc(QMX_MOC_WRAPPER_WORK));
  auto* templ = static_cast<uint8_t*>(malloc(QMX_MOC_TEMPLATE_MAX));
  // Either allocation failing frees both, since free ignores the null one.
  if (!work || !templ) {
    free(work);
    free(templ);
    return LIB_ERR_NO_MEMORY;
  }
  uint32_t size = 0;
  int rc = qmx_moc_enroll(work, QMX_MOC_WRAPPER_WORK, reference, reference_length, templ, QMX_MOC_TEMPLATE_MAX,
                          &size, qmx_moc_buffer_writer);
  // Verification runs only after enrolment succeeded; otherwise enrolment's code is returned.
  if (rc == 0)
    rc = qmx_moc_verify_kept(work, QMX_MOC_WRAPPER_WORK, templ, probe, probe_length, score, level, decision, flags,
                             pose, lists);
  free(work);
  free(templ);
  return rc;
}

int qmx_moc_enroll_verify_simple(const uint8_t* reference, uint32_t reference_length, const uint8_t* probe,
                                 uint32_t probe_length, qmx_moc_pose* pose) {
  return qmx_moc_enroll_verify(reference, reference_length, probe, probe_length, pose, 0, nullptr, nullptr, 0);
}

uint8_t qmx_moc_decision(uint32_t score, uint32_t level, uint8_t* decision) {
  return static_cast<uint8_t>(qmx_moc_decision_from_score(score, level, decision));
}

}  // extern "C"
