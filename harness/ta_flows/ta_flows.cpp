/*
 * Drives the HAL's enrolment and authentication command sequences and builds the tokens they
 * carry. Tokens are 69 bytes: a version byte; little-endian challenge, user id and authenticator
 * id at offsets 1, 9 and 17; a big-endian type at 25 and timestamp at 29; and the HMAC-SHA256 at
 * 37. Flows sends every command through its `send` callable, which may be a LoaderTa's sender that
 * frames requests into the loader's shared buffer. enrol runs begin_enrolment, enrol_touches,
 * END_ENROLL and STORETEMPLATE in that order and records the failing status in last_status.
 */
#include "ta_flows.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>

#include <cstring>

#include "fp/fp_cmd_layout.h"
#include "fp/hw_auth_token.h"
#include "fp/tci_fp_frame.h"
#include "qseecom/keymaster.h"
#include "qseecom/ta_loader.h"

namespace fp::test {

namespace {

// A touch is tried at most this many times before its capture failure is reported.
constexpr uint32_t kCaptureAttemptsPerTouch = 3;

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Builds the value from the highest-addressed byte down, so p[0] ends up as the least
  // significant byte.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

std::vector<uint8_t> hmac(const std::vector<uint8_t>& key, const uint8_t* data, size_t n) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // When HMAC fails, `length` stays 0 and the result is empty; token_verifies rejects that by
  // requiring 32 bytes.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, n, out.data(), &length);
  out.resize(length);
  return out;
}

}  // namespace

fp_sim_pose touch_pose(uint32_t finger, uint32_t i) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.touch_seed = finger * 1000 + i;
  // Offsets lie from -2000 to 2000 µm in 500 µm steps and rotation from -10000 to 10000
  // millidegrees. For example, i = 1 gives x -1500, y 2000 and rotation 4000.
  pose.x_um = static_cast<int32_t>((i * 37) % 9) * 500 - 2000;
  pose.y_um = static_cast<int32_t>((i * 53) % 9) * 500 - 2000;
  pose.rotation_mdeg = static_cast<int32_t>((i * 29) % 11) * 2000 - 10000;
  return pose;
}

std::vector<uint8_t> sign_token(const std::vector<uint8_t>& key, uint64_t challenge, uint64_t user_id,
                                uint64_t authenticator_id, uint64_t timestamp_ms) {
  std::vector<uint8_t> token;
  // Version 0; the 37 signed bytes are followed by the 32-byte MAC.
  token.push_back(0);
  put_le(token, challenge, 8);
  put_le(token, user_id, 8);
  put_le(token, authenticator_id, 8);
  put_be(token, HW_AUTH_PASSWORD, 4);  // the gatekeeper vouches for a password
  put_be(token, timestamp_ms, 8);
  std::vector<uint8_t> mac = hmac(key, token.data(), token.size());
  token.insert(token.end(), mac.begin(), mac.end());
  return token;
}

bool token_verifies(const std::vector<uint8_t>& key, const std::vector<uint8_t>& token) {
  if (token.size() != 69) return false;
  std::vector<uint8_t> mac = hmac(key, token.data(), 37);
  return mac.size() == 32 && CRYPTO_memcmp(mac.data(), token.data() + 37, 32) == 0;
}

TokenFields token_fields(const std::vector<uint8_t>& token) {
  TokenFields f{};
  // A token of the wrong size gives all-zero fields.
  if (token.size() != 69) return f;
  f.version = token[0];
  f.challenge = get_le(token.data() + 1, 8);
  f.user_id = get_le(token.data() + 9, 8);
  f.authenticator_id = get_le(token.data() + 17, 8);
  f.type = static_cast<uint32_t>(get_be(token.data() + 25, 4));
  f.timestamp = get_be(token.data() + 29, 8);
  return f;
}

std::vector<uint8_t> keymaster_wrapped_key() {
  ta_session* s = nullptr;
  // Loads keymaster64 from the device's system firmware folder with a 1024-byte shared buffer; a
  // failed start gives an empty key.
  if (ta_loader_start("/system/etc/firmware", KEYMASTER_APP_NAME, 1024, &s) != 0) return {};
  uint8_t* buf = ta_loader_buffer(s);
  const uint32_t request[2] = {KEYMASTER_GET_AUTH_TOKEN_KEY, KEYMASTER_AUTHENTICATOR_FINGERPRINT};
  memcpy(buf, request, sizeof request);
  std::vector<uint8_t> key;
  uint8_t* response = buf + KEYMASTER_RESPONSE_OFFSET;
  if (ta_loader_send(s, buf, KEYMASTER_REQUEST_BYTES, response, KEYMASTER_RESPONSE_BYTES) == 0) {
    uint32_t status, offset, length;
    memcpy(&status, response, 4);
    memcpy(&offset, response + 4, 4);
    memcpy(&length, response + 8, 4);
    // Checking length against the bytes left after `offset` keeps the copied slice inside the
    // response area without computing offset + length, which could overflow.
    if (status == 0 && offset <= KEYMASTER_RESPONSE_BYTES && length <= KEYMASTER_RESPONSE_BYTES - offset) {
      key.assign(response + offset, response + offset + length);
    }
  }
  // Reached on every path once the session started, so it is always shut down.
  ta_loader_shutdown(s);
  return key;
}

LoaderTa::LoaderTa(const char* image) {
  if (ta_loader_start("/vendor/etc/firmware", image, TCI_FP_HAL_RESPONSE_OFFSET + TCI_FP_HAL_RESPONSE_AREA,
                      &session_) != 0) {
    // A failed start leaves no session, so every send returns status -1.
    session_ = nullptr;
  }
}

LoaderTa::~LoaderTa() { ta_loader_shutdown(session_); }

CmdReply LoaderTa::send(uint32_t id, const Params& params) {
  CmdReply r;
  r.status = -1;
  // Parameters must fit between the parameter offset and the end of the request area.
  if (session_ == nullptr || params.bytes.size() > TCI_FP_HAL_REQUEST_AREA - TCI_FP_REQ_PARAMS) return r;
  uint8_t* buffer = ta_loader_buffer(session_);
  memset(buffer, 0, TCI_FP_HAL_REQUEST_AREA);
  // The declared length counts the id word plus the parameters.
  uint32_t declared = static_cast<uint32_t>(4 + params.bytes.size());
  // Numbers commands from 1 to 100001, then wraps to 0.
  sequence_ = sequence_ < 100001 ? sequence_ + 1 : 0;
  memcpy(buffer + TCI_FP_REQ_PAYLOAD_LENGTH, &declared, 4);
  memcpy(buffer + TCI_FP_REQ_SEQUENCE, &sequence_, 4);
  memcpy(buffer + TCI_FP_REQ_CMD, &id, 4);
  if (!params.bytes.empty()) memcpy(buffer + TCI_FP_REQ_PARAMS, params.bytes.data(), params.bytes.size());
  uint8_t* response = buffer + TCI_FP_HAL_RESPONSE_OFFSET;
  if (ta_loader_send(session_, buffer, TCI_FP_HAL_REQUEST_AREA, response, TCI_FP_HAL_RESPONSE_AREA) != 0) return r;
  memcpy(&r.status, response + TCI_FP_RSP_STATUS, 4);
  memcpy(&r.length, response + TCI_FP_RSP_LENGTH, 4);
  // The reply runs to the end of the response area, whatever the declared length.
  r.reply.assign(response + TCI_FP_RSP_REPLY, response + TCI_FP_HAL_RESPONSE_AREA);
  return r;
}

fp_lib_enroll_data_t enroll_data(const CmdReply& r) {
  fp_lib_enroll_data_t d{};
  int32_t* fields[] = {&d.progress, &d.quality, &d.enroll_result, &d.current_count, &d.total_count, &d.reserved,
                       &d.coverage};
  for (uint32_t i = 0; i < 7; ++i) {
    *fields[i] = static_cast<int32_t>(r.u32(FP_FIELD_AT(fp_rsp_enroll_img, data) + 4 * i));
  }
  return d;
}

fp_lib_identify_data_t identify_data(const CmdReply& r) {
  fp_lib_identify_data_t d{};
  int32_t* fields[] = {&d.result, &d.score, &d.index, &d.reserved, &d.coverage, &d.quality};
  for (uint32_t i = 0; i < 6; ++i) {
    *fields[i] = static_cast<int32_t>(r.u32(FP_FIELD_AT(fp_rsp_authenticate, identify) + 4 * i));
  }
  return d;
}

int32_t Flows::capture(uint32_t finger, uint32_t i) {
  // Lifting first makes every capture a fresh placement.
  fp_sim_lift_finger();
  fp_sim_pose pose = touch_pose(finger, i);
  if (wait_irq) {
    // Arms detection (mode 1) before the finger lands, so its interrupt is not missed.
    int32_t armed = send(TCI_FP_CMD_WAIT_FOR_FINGER, Params().u32(1)).status;
    if (armed != 0) return armed;
  }
  if (fp_sim_place_finger(finger, &pose) != 0) return kNoTouch;
  if (wait_irq) {
    pollfd p{fp_sim_irq_fd(), POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return kNoInterrupt;
    CmdReply present = send(TCI_FP_CMD_CHECK_FINGER_PRESENT, {});
    if (present.status != 0) return present.status;
    if (present.u32(FP_FIELD_AT(fp_rsp_check_finger_present, zones)) == 0) return kNoZones;
  }
  // Without `wait_irq`, the image is captured right after placement.
  return send(TCI_FP_CMD_CAPTURE_IMAGE, {}).status;
}

int32_t Flows::begin_enrolment(const std::vector<uint8_t>& key, uint64_t user_id) {
  CmdReply pre = send(TCI_FP_CMD_PRE_ENROLL, {});
  if (pre.status != 0) return pre.status;
  // Fixed authenticator id 0 and timestamp 1234.
  std::vector<uint8_t> token = sign_token(key, pre.u64(FP_FIELD_AT(fp_rsp_pre_enroll, challenge)), user_id, 0, 1234);
  // The token length word and then the token bytes, as fp_cmd_authorize_enrol lays them out.
  CmdReply authorized = send(TCI_FP_CMD_AUTHORIZE_ENROL, Params().u32(69).raw(token));
  if (authorized.status != 0) return authorized.status;
  return send(TCI_FP_CMD_START_ENROLL, {}).status;
}

int32_t Flows::capture_touch(uint32_t finger, uint32_t i) {
  int32_t captured = -1;
  for (uint32_t again = 0; again < kCaptureAttemptsPerTouch && captured != 0; ++again) {
    // Retries use touch numbers i + 1000 and i + 2000, so each attempt gets another touch seed and
    // pose; the loop stops at the first capture that succeeds.
    captured = capture(finger, i + 1000 * again);
  }
  return captured;
}

std::vector<fp_lib_enroll_data_t> Flows::enrol_touches(uint32_t finger, uint32_t first_touch, uint32_t attempts) {
  std::vector<fp_lib_enroll_data_t> steps;
  last_status = 0;
  for (uint32_t i = first_touch; i < first_touch + attempts; ++i) {
    // A touch whose captures all fail still uses up one of `attempts`.
    if (capture_touch(finger, i) != 0) continue;  // the HAL asks for another touch
    CmdReply r = send(TCI_FP_CMD_ENROLL_IMG, {});
    last_status = r.status;
    if (r.status != 0) break;
    steps.push_back(enroll_data(r));
    // Full once current_count reaches a positive total_count.
    if (steps.back().total_count > 0 && steps.back().current_count >= steps.back().total_count) break;
  }
  fp_sim_lift_finger();
  return steps;
}

uint32_t Flows::enrol(uint32_t finger, const std::vector<uint8_t>& key, uint64_t user_id) {
  last_status = begin_enrolment(key, user_id);
  if (last_status != 0) return 0;
  std::vector<fp_lib_enroll_data_t> steps = enrol_touches(finger);
  if (last_status != 0) return 0;
  // Also reached when every capture failed, which leaves last_status 0 and no steps.
  if (steps.empty() || steps.back().current_count < steps.back().total_count) {
    last_status = kIncomplete;
    return 0;
  }
  CmdReply end = send(TCI_FP_CMD_END_ENROLL, {});
  last_status = end.status;
  if (end.status != 0) return 0;
  last_status = send(TCI_FP_CMD_STORETEMPLATE, {}).status;
  // The finger id comes from END_ENROLL's reply, but is returned only when STORETEMPLATE also
  // succeeded.
  return last_status == 0 ? end.u32(FP_FIELD_AT(fp_rsp_end_enroll, fid)) : 0;
}

CmdReply Flows::authenticate(uint32_t finger, uint32_t touch) {
  int32_t captured = capture_touch(finger, touch);
  CmdReply r;
  if (captured != 0) {
    r.status = captured;
  } else {
    r = send(TCI_FP_CMD_AUTHENTICATE, {});
  }
  // The finger is lifted whether or not the capture succeeded.
  fp_sim_lift_finger();
  return r;
}

}  // namespace fp::test
