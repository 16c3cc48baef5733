// The HAL's command sequences for an enrolment and an authentication, over
// any way of sending a framed command (the entry point in-process, or the
// host loader), with touches of the board's synthetic fingers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fp/fp_lib_data.h"
#include "qseecom/ta_loader.h"
#include "sim/fp_sim.h"
#include "fp/fp_cmd.h"
#include "ta_frames.h"

namespace fp::test {

using CommandSender = std::function<CmdReply(uint32_t id, const Params& params)>;

// Touch `i` of finger `finger`: a few millimetres of translation and up to
// ten degrees of rotation, the same for the same arguments.
fp_sim_pose touch_pose(uint32_t finger, uint32_t i);

// A hardware authentication token signed here with OpenSSL's HMAC-SHA256
// under `key`: the 69 bytes the framework's gatekeeper hands over, version 0
// of the password authenticator.
std::vector<uint8_t> sign_token(const std::vector<uint8_t>& key, uint64_t challenge, uint64_t user_id,
                                uint64_t authenticator_id, uint64_t timestamp_ms);
// True when the token's HMAC verifies under `key` (recomputed with OpenSSL).
bool token_verifies(const std::vector<uint8_t>& key, const std::vector<uint8_t>& token);

// Token fields (little-endian challenge, user and authenticator ids;
// big-endian type and timestamp).
struct TokenFields {
  uint8_t version;
  uint64_t challenge;
  uint64_t user_id;
  uint64_t authenticator_id;
  uint32_t type;
  uint64_t timestamp;
};
TokenFields token_fields(const std::vector<uint8_t>& token);

struct Flows {
  // Failures of a touch that are not a command's status.
  static constexpr int32_t kNoTouch = -1000;       // the board refused the finger
  static constexpr int32_t kNoInterrupt = -1001;   // no interrupt within two seconds
  static constexpr int32_t kNoZones = -1002;       // no zone covered
  static constexpr int32_t kIncomplete = -1003;    // the touches ran out before the enrolment was full

  CommandSender send;
  // The status of the last command that failed, or 0.
  int32_t last_status = 0;
  // With `wait_irq` each touch is awaited as the HAL does: WAIT_FOR_FINGER
  // arms the sensor, the board's interrupt line signals the finger, and
  // CHECK_FINGER_PRESENT confirms it.
  bool wait_irq = false;

  // Places the touch and captures it: CAPTURE_IMAGE's status.
  int32_t capture(uint32_t finger, uint32_t i);
  // The touch, or two more of the same finger when a capture is refused.
  int32_t capture_touch(uint32_t finger, uint32_t i);

  // PRE_ENROLL, AUTHORIZE_ENROL with a token signed under `key` for
  // `user_id`, START_ENROLL: the first failing status, or 0.
  int32_t begin_enrolment(const std::vector<uint8_t>& key, uint64_t user_id);
  // Touches of `finger` through ENROLL_IMG until the enrolment has all its
  // images (at most `attempts` touches); the replies of ENROLL_IMG in order.
  std::vector<fp_lib_enroll_data_t> enrol_touches(uint32_t finger, uint32_t first_touch = 0, uint32_t attempts = 60);
  // The whole enrolment through END_ENROLL and STORETEMPLATE: the new
  // finger id, or 0 when a step failed.
  uint32_t enrol(uint32_t finger, const std::vector<uint8_t>& key, uint64_t user_id);

  // One attempt: touch, capture, AUTHENTICATE (the reply; a failed capture's
  // status when no image could be taken).
  CmdReply authenticate(uint32_t finger, uint32_t touch);
};

// The token key as the HAL fetches it from keymaster64 (installed in the
// device root): the wrapped message, empty when keymaster64 does not answer.
std::vector<uint8_t> keymaster_wrapped_key();

// One session of trelk64 (from "/vendor/etc/firmware" of the device root)
// through the host loader, with the HAL's request and response areas; or of
// another image there by its name (the factory image trelk64_factory).
class LoaderTa {
 public:
  explicit LoaderTa(const char* image = "trelk64");
  ~LoaderTa();
  LoaderTa(const LoaderTa&) = delete;
  LoaderTa& operator=(const LoaderTa&) = delete;
  bool started() const { return session_ != nullptr; }
  // Frames the command as the HAL does (a zeroed request area, declared
  // length, sequence number, id, parameters) and returns the reply; status
  // -1 when the loader refused to run it.
  CmdReply send(uint32_t id, const Params& params = {});
  CommandSender sender() {
    return [this](uint32_t id, const Params& p) { return send(id, p); };
  }

 private:
  ::ta_session* session_ = nullptr;
  uint32_t sequence_ = 0;
};

fp_lib_enroll_data_t enroll_data(const CmdReply& r);
fp_lib_identify_data_t identify_data(const CmdReply& r);

}  // namespace fp::test
