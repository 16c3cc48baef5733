// Fuzz target: every reply parser of the command processor over one reply.
// The outputs are exactly as large as the parsers may write, so a write or a
// pointer past them, or a read past the reply, is caught by the sanitizers.
#include <android/log_capture.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fpTa_commandprocessor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (android_log_set_stderr(0), true);
  (void)quiet;
  static fpTaCmdProcessor* p = new fpTaCmdProcessor;
  // An exact copy on the heap, so that a read beyond the reply is seen.
  std::vector<char> reply(data, data + size);
  if (taProcessRsp(reply.data(), static_cast<int>(size), p) != 0) abort();

  uint32_t u = 0;
  int32_t a = 0, b = 0, c = 0;
  uint64_t v = 0;
  p->process_one_par_rsp(&u);
  p->processReadRegRsp(&a);
  p->processPreEnrollRsp(&v);
  p->processGetAuthenticatorIdRsp(&v);
  for (int32_t mode = -1; mode <= 3; ++mode) {
    int32_t rc = p->processCheckFingerPresentRsp(mode);
    if (rc != 0 && rc != 11 && rc != -5) abort();
  }
  auto enroll = std::make_unique<fp_lib_enroll_data_t>();
  p->processEnrollImgRsp(enroll.get());
  auto identify = std::make_unique<fp_lib_identify_data_t>();
  auto token = std::make_unique<hw_auth_token_t>();
  p->processAuthenticateRsp(identify.get(), &a, nullptr, token.get());
  for (int32_t cap = 0; cap <= 6; ++cap) {
    std::unique_ptr<int32_t[]> fids(cap > 0 ? new int32_t[static_cast<size_t>(cap)] : nullptr);
    int32_t count = -1;
    p->processGetEnrolledFidsRsp(fids.get(), cap, &count);
    if (count < 0 || count > cap || count > FINGER_MAX_COUNT) abort();
  }
  p->processGetRelCoordsRsp(&a, &b, &c);
  p->processGetImageQualityRsp(&a, &b, &c);
  p->processGetImgFormatRsp(&a, &b);
  auto rect = std::make_unique<int32_t[]>(FP_FINGER_RECT_WORDS);
  p->processGetFingerRectRsp(rect.get());
  auto ids = std::make_unique<int32_t[]>(FP_TEMPLATE_IDS_READ);
  p->processGetTemplateIdsRsp(&a, ids.get());
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  volatile uint8_t sink = 0;
  if (p->process_get_byte_array_rsp(&bytes, &length, &u) == 0 && length > 0) sink = sink ^ bytes[length - 1];
  if (p->process_retrive_bmp_rsp(&bytes, &length) == 0 && length > 0) sink = sink ^ bytes[length - 1];
  if (p->process_get_msg_array_rsp(&bytes, &length) == 0 && length > 0) sink = sink ^ bytes[length - 1];
  p->processGetFingerRectCntRsp(&a);
  p->processGetVersionRsp();
  uint32_t revision = 0, hwid = 0;
  int32_t rc = p->process_get_tee_info_rsp(&revision, &hwid);
  if (rc != 0 && rc != -5) abort();
  return 0;
}
