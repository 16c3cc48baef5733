// INIT against an algorithm wrapper of another release: the wrapper's
// interface version is replaced at link time (this program links with
// --wrap for it), so INIT meets the version a differently built wrapper
// would report.
#include <gtest/gtest.h>

#include <cstdint>

#include "fp_ta_state.h"
#include "ta_cmd_fixture.h"
#include "tee/heap.h"
#include "vorantis_spi.h"

namespace {
// 0: the wrapper's own version; otherwise the version reported plus one.
uint32_t g_reported = 0;
}  // namespace

extern "C" uint32_t __real__Z20getIalgorithmVersionv(void);
extern "C" uint32_t __wrap__Z20getIalgorithmVersionv(void) {
  return g_reported == 0 ? __real__Z20getIalgorithmVersionv() : g_reported - 1;
}

namespace fp::test {
namespace {

using Release = TaCommandTest;

TEST_F(Release, InitRefusesAnotherAlgorithmRelease) {
  struct Case {
    uint32_t version;
    const char* log;
  } cases[] = {
      {3, "\"fp_ta \"\"algo ver check failed.  build: T3C11,  read from algo lib:T2C\""},
      {0, "\"fp_ta \"\"algo ver check failed.  build: T3C11,  read from algo lib:T0F\""},
      {5, "\"fp_ta \"\"fp_initAlgAndPPLib fail!,ret:-513\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    size_t live = tee_heap_live_count();
    install(0x0415, 0x31);
    g_reported = c.version + 1;
    CmdReply r = send(TCI_FP_CMD_INIT);
    g_reported = 0;
    EXPECT_EQ(r.status, -513);
    EXPECT_EQ(logged(c.log), 1u);
    EXPECT_EQ(vorantis_spi_is_open(), 0);
    // Nothing that needs the algorithm runs on it.
    EXPECT_EQ(send(TCI_FP_CMD_GET_TEE_INFO).status, -510);
    EXPECT_EQ(send(TCI_FP_CMD_START_ENROLL).status, -510);
    EXPECT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
    EXPECT_EQ(tee_heap_live_count(), live);
    tee_log_clear();
  }
  start();
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEE_INFO).status, 0);
}

}  // namespace
}  // namespace fp::test
