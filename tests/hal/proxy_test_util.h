// Helpers of the proxy tests: a trusted application scripted per command id
// on top of the channel recorder, a peer that answers the sensor commands
// from the sensor module on the virtual board, and a fixture that starts a
// proxy against them.
//
// trelk64 does not serve its commands yet (each answers -512), so the proxy
// is tested against the channel test application installed as trelk64: it
// answers SET_AUTH_TOKEN_KEY itself (the key hand-over is real), and every
// other answer is scripted here.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_util.h"
#include "config_scope.h"
#include "fp/fp_cmd.h"
#include "fpTa_entryproxy.h"
#include "fp_config.h"

namespace fp::test {

// One answer: the status and the reply words after the reply word (the
// reply word 0x80000000 | id is written by the script).
struct TaAnswer {
  int32_t status = 0;
  std::vector<uint8_t> body;

  TaAnswer& word(size_t reply_offset, uint32_t v) {
    size_t at = reply_offset - 4;
    if (body.size() < at + 4) body.resize(at + 4, 0);
    put_le32(body.data() + at, v);
    return *this;
  }
  TaAnswer& bytes(size_t reply_offset, const void* data, size_t n) {
    size_t at = reply_offset - 4;
    if (body.size() < at + n) body.resize(at + n, 0);
    if (n != 0) memcpy(body.data() + at, data, n);
    return *this;
  }
};

// Status and words at reply offsets 4, 8, ...
inline TaAnswer answer(int32_t status, std::initializer_list<uint32_t> words = {}) {
  TaAnswer a;
  a.status = status;
  size_t offset = 4;
  for (uint32_t w : words) {
    a.word(offset, w);
    offset += 4;
  }
  return a;
}

// The command id of a recorded request area.
inline uint32_t command_of(const Exchange& e) { return le32(e.request.data() + TCI_FP_REQ_CMD); }
// Word `index` of the command's parameters (frame byte 20 + 4 * index).
inline uint32_t param_of(const Exchange& e, size_t index) {
  return le32(e.request.data() + TCI_FP_REQ_CMD + 4 + 4 * index);
}

// Answers trelk64's commands by id. Per id: queued one-shot answers first,
// then a standing answerer, then the default: SET_AUTH_TOKEN_KEY as the
// channel application answered, every other command status 0 with the
// reply word alone.
class ScriptedTa {
 public:
  using Answerer = std::function<TaAnswer(const uint8_t* request)>;

  explicit ScriptedTa(Recorder& rec) : rec_(rec) {
    rec_.respond([this](const uint8_t* req, uint8_t* rsp, uint32_t rsp_len) { respond(req, rsp, rsp_len); });
  }
  ~ScriptedTa() { rec_.respond(nullptr); }
  ScriptedTa(const ScriptedTa&) = delete;
  ScriptedTa& operator=(const ScriptedTa&) = delete;

  void once(uint32_t id, TaAnswer a) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_[id].push_back(std::move(a));
  }
  void always(uint32_t id, Answerer fn) {
    std::lock_guard<std::mutex> lock(mu_);
    standing_[id] = std::move(fn);
  }
  void always(uint32_t id, TaAnswer a) {
    always(id, [a](const uint8_t*) { return a; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.clear();
    standing_.clear();
  }
  size_t queued(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = queued_.find(id);
    return it == queued_.end() ? 0 : it->second.size();
  }

 private:
  void respond(const uint8_t* req, uint8_t* rsp, uint32_t rsp_len) {
    uint32_t id = le32(req + TCI_FP_REQ_CMD);
    TaAnswer a;
    Answerer fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto q = queued_.find(id);
      if (q != queued_.end() && !q->second.empty()) {
        a = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto s = standing_.find(id); s != standing_.end()) {
        fn = s->second;
      } else if (id == TCI_FP_CMD_SET_AUTH_TOKEN_KEY) {
        return;
      }
    }
    if (fn) a = fn(req);
    uint32_t length = static_cast<uint32_t>(4 + a.body.size());
    memset(rsp, 0, rsp_len < 8 + length ? rsp_len : 8 + length);
    put_le32(rsp, static_cast<uint32_t>(a.status));
    put_le32(rsp + 4, length);
    put_le32(rsp + 8, 0x80000000u | id);
    if (!a.body.empty()) memcpy(rsp + 12, a.body.data(), a.body.size());
  }

  Recorder& rec_;
  std::mutex mu_;
  std::map<uint32_t, std::deque<TaAnswer>> queued_;
  std::map<uint32_t, Answerer> standing_;
};

// GET_TEE_INFO's reply for a chip, carrying `commit` as the build identifier.
TaAnswer tee_info(uint32_t revision, uint32_t hw_id, const std::string& commit);

// The sensor commands answered by the trusted application's sensor module,
// opened in this process on the board's chip: WAKEUP, WAIT_FOR_FINGER,
// CHECK_FINGER_PRESENT, READ_REG, GET_REL_COORDS and CAPTURE_IMAGE (the
// capture without the algorithm's rating: status 0 or 1). The board is
// shared with the device node, so its interrupt line is the one the proxy
// waits on.
class BoardPeer {
 public:
  // Installs the chip and opens the module for it.
  BoardPeer(uint16_t hw_id, uint8_t revision);
  ~BoardPeer();
  BoardPeer(const BoardPeer&) = delete;
  BoardPeer& operator=(const BoardPeer&) = delete;

  // Standing answers for the sensor commands on `ta`.
  void serve(ScriptedTa& ta);
  // Places finger `seed` centred (or moved by x_um, y_um).
  static void place(uint32_t seed = 42, int32_t x_um = 0, int32_t y_um = 0);
  static void lift();
  // A thread tapping the board until `done`: fingers 40, 41 and 42 in turn
  // put down and lifted, a step every 3 ms.
  static std::thread tap_until(const std::atomic<bool>& done);

  TaAnswer wakeup();
  TaAnswer wait_for_finger(uint32_t mode);
  TaAnswer check_finger_present();
  TaAnswer read_reg(uint32_t address);
  TaAnswer rel_coords(uint32_t flag);
  TaAnswer capture_image();

 private:
  std::mutex mu_;
  struct Info;
  std::unique_ptr<Info> info_;
};

// A device root with the channel application as trelk64, the device node
// and the board reset, a recorder with a scripted trusted application on
// it, and the proxy's start-up and opening.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a proxy for a chip and opens it (open_hal, print_system_info).
  void start(uint32_t hw_id = 0x0415, uint32_t revision = 23);
  // The ids of the commands sent since the last call (the exchanges are
  // kept in `last_`).
  std::vector<uint32_t> sent();
  void forget() { rec_->take(); }
  void set_config(const char* name, int32_t value) { config_.set(name, value); }

  std::unique_ptr<ChannelRoot> root_;
  std::unique_ptr<Recorder> rec_;
  std::unique_ptr<ScriptedTa> ta_;
  std::unique_ptr<fpTaEntryProxy> proxy_;
  std::vector<Exchange> last_;

 private:
  ConfigScope config_;
};

}  // namespace fp::test
