// The whole HAL stack over the scripted trusted application: the proxy's
// test fixture (device root, device node, recorder and script) with the
// board's sensor commands served and a GET_TEE_INFO of this build, so that
// a facade opens as it would on the phone.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "fp/build_id.h"
#include "fp/fp_cmd.h"
#include "proxy_test_util.h"
#include "sim/fp_sim.h"

namespace fp::test {

// Until the board's finger detection is armed (false after 10 s: a hang guard).
inline bool wait_armed() {
  for (int i = 0; i < 5000; ++i) {
    if (fp_sim_detect_armed() != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class StackTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    board_ = std::make_unique<BoardPeer>(0x0415, 23);
    serve_defaults();
  }
  void TearDown() override {
    board_.reset();
    ProxyTest::TearDown();
  }
  // The standing answers (after a ScriptedTa::clear()).
  void serve_defaults() {
    board_->serve(*ta_);
    ta_->always(TCI_FP_CMD_GET_TEE_INFO, tee_info(23, 0x0415, FP_BUILD_ID));
  }

  std::unique_ptr<BoardPeer> board_;
};

}  // namespace fp::test
