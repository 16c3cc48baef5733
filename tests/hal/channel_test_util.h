// Helpers of the command-channel tests: a device root with the channel test
// application installed as trelk64 and the keymaster application beside it,
// a recorder of the exchanges on the shared buffer, and frames laid out by
// the trusted application's offsets.
#pragma once

#include <gtest/gtest.h>

#include <android/log_capture.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fp/tci_fp_frame.h"
#include "fp_tee_qsee.h"
#include "hal_test_util.h"
#include "qseecom/QSEEComAPI.h"
#include "test_support.h"

namespace fp::test {

// Command ids the channel test application serves beyond SET_AUTH_TOKEN_KEY.
constexpr uint32_t kReportKeyCmd = 0x7001;
constexpr uint32_t kEchoCmd = 0x7002;
constexpr uint32_t kScriptedCmd = 0x7003;

inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One exchange as it stood in the shared buffer.
struct Exchange {
  std::vector<uint8_t> request;   // the whole request area
  std::vector<uint8_t> response;  // status, reply length and the reply bytes
};

// Records every trelk64 exchange; `script`, when set, replaces the next
// answer (status, reply) before the HAL reads it. A responder, when set,
// may rewrite every answer first (a scripted peer answering by command).
class Recorder {
 public:
  Recorder() { qseecom_test_set_exchange_hook(&Recorder::hook, this); }
  ~Recorder() { qseecom_test_set_exchange_hook(nullptr, nullptr); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void script(int32_t status, const std::vector<uint8_t>& reply, uint32_t declared_length) {
    std::lock_guard<std::mutex> lock(mu_);
    scripted_ = true;
    status_ = status;
    reply_ = reply;
    declared_ = declared_length;
  }
  void script(int32_t status, const std::vector<uint8_t>& reply) {
    script(status, reply, static_cast<uint32_t>(reply.size()));
  }
  // Called with the request area and the response area (status, reply
  // length, reply) after the application answered; null removes it.
  using Responder = std::function<void(const uint8_t* request, uint8_t* response, uint32_t response_length)>;
  void respond(Responder responder) {
    std::lock_guard<std::mutex> lock(mu_);
    responder_ = std::move(responder);
  }
  std::vector<Exchange> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Exchange> out;
    out.swap(seen_);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }
  void keep(bool on) { keep_ = on; }
  uint32_t last_sequence() const { return last_sequence_; }

 private:
  static void hook(void* ctx, const char* app, const uint8_t* req, uint32_t req_len, uint8_t* rsp,
                   uint32_t rsp_len) {
    auto* self = static_cast<Recorder*>(ctx);
    if (strcmp(app, FP_QSEE_TA_NAME) != 0) return;
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->responder_) self->responder_(req, rsp, rsp_len);
    if (self->scripted_) {
      self->scripted_ = false;
      memset(rsp, 0, rsp_len);
      put_le32(rsp, static_cast<uint32_t>(self->status_));
      put_le32(rsp + 4, self->declared_);
      size_t n = self->reply_.size() < rsp_len - 8 ? self->reply_.size() : rsp_len - 8;
      if (n != 0) memcpy(rsp + 8, self->reply_.data(), n);
    }
    self->last_sequence_ = le32(req + TCI_FP_REQ_SEQUENCE);
    if (!self->keep_) return;
    Exchange e;
    e.request.assign(req, req + req_len);
    uint32_t length = le32(rsp + 4);
    uint32_t shown = length < rsp_len - 8 ? length : rsp_len - 8;
    e.response.assign(rsp, rsp + 8 + shown);
    self->seen_.push_back(std::move(e));
  }

  std::mutex mu_;
  Responder responder_;
  std::vector<Exchange> seen_;
  bool scripted_ = false;
  int32_t status_ = 0;
  std::vector<uint8_t> reply_;
  uint32_t declared_ = 0;
  bool keep_ = true;
  uint32_t last_sequence_ = 0;
};

// A device root with the channel application as trelk64 and keymaster64.
class ChannelRoot {
 public:
  ChannelRoot() {
    qseecom_test_reset();
    android_log_set_stderr(0);
    android_log_capture_clear();
    root_.install_image("keymaster64", "/system/etc/firmware");
    std::filesystem::create_directories(root_.host("/vendor/etc/firmware"));
    std::filesystem::copy_file(std::filesystem::path(firmware_dir()) / "hal_channel_ta.so",
                               root_.host("/vendor/etc/firmware/trelk64.so"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~ChannelRoot() {
    if (qsee_sessionHandle != nullptr) taClose();
    qseecom_test_reset();
  }
  const DeviceRoot& root() const { return root_; }

 private:
  DeviceRoot root_;
};

// Bytes laid out field by field at given offsets, all others zero.
class Layout {
 public:
  explicit Layout(size_t length) : bytes_(length, 0) {}
  Layout& u32(size_t offset, uint32_t v) {
    put_le32(bytes_.data() + offset, v);
    return *this;
  }
  Layout& u64(size_t offset, uint64_t v) {
    u32(offset, static_cast<uint32_t>(v));
    return u32(offset + 4, static_cast<uint32_t>(v >> 32));
  }
  Layout& bytes(size_t offset, const void* data, size_t n) {
    memcpy(bytes_.data() + offset, data, n);
    return *this;
  }
  const std::vector<uint8_t>& data() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A request area as the trusted application reads it: the payload length,
// then fields at frame offsets (the command id at 16, parameters from 20).
// The sequence number is left 0 for comparison.
inline Layout Frame(uint32_t payload_length) { return Layout(TCI_FP_HAL_REQUEST_AREA).u32(0, payload_length); }

// A reply as the trusted application writes it: fields at reply offsets
// (the reply word at 0).
using Reply = Layout;

}  // namespace fp::test
