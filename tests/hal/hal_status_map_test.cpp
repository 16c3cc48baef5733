// The HAL's two conversions, against tables written from what each code
// means: the trusted application's status word -> the HAL's status
// (fp_hal_status_from_ta), the HAL's status -> the framework's error
// (fp_framework_error). Each table must hold every value its side names (the
// values are found through the name functions, not copied from the switch),
// so a code added to fp/fp_result.h or fp_hal_status.h fails here until it
// has a row.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "fp/fp_result.h"
#include "fpTac_impl.h"
#include "fp_hal_status.h"
#include "fp_tee_qsee.h"
#include "hardware/fingerprint.h"

namespace {

// Every value `name` names; the ranges hold all three sets with room.
std::set<int32_t> named(const char* (*name)(int32_t)) {
  std::set<int32_t> values;
  for (int32_t v = -70000; v <= 70000; ++v) {
    if (strcmp(name(v), "unknown") != 0) values.insert(v);
  }
  return values;
}

// What the HAL must make of each status word, by its meaning to the flows
// and the framework. A code whose number the HAL also uses for something of
// its own (-4, -505, -507) must not arrive as that.
const std::map<int32_t, int32_t> kTaToHal = {
    {0, FP_HAL_OK},
    {1, FP_HAL_NOT_DONE},                  // CAPTURE_IMAGE took no image
    {6, FP_HAL_NO_MEMORY},                 // no memory for a packed template
    {8, FP_HAL_POOR_IMAGE},                // quality or coverage too low
    {9, FP_HAL_FAILED},                    // the open session could not be ended
    {-1, FP_HAL_FAILED},                   // a platform or SPI call failed
    {-2, FP_HAL_UNAVAILABLE},              // not what was expected, not there
    {-3, FP_HAL_FINGER_LOST},              // the finger left while the sensor worked
    {-4, FP_HAL_IO_ERROR},                 // a sensor step did not complete: no cancel
    {-5, FP_HAL_IO_ERROR},                 // file or sensor read-out failed
    {-9, FP_HAL_IO_ERROR},                 // a secure file shorter than it says
    {-11, FP_HAL_IO_ERROR},                // the sensor did not settle
    {-12, FP_HAL_NO_MEMORY},
    {-14, FP_HAL_IO_ERROR},                // a secure file's crypto or write failed
    {-17, FP_HAL_IO_ERROR},                // a secure file cannot be opened
    {-22, FP_HAL_INVALID_ARGUMENT},
    {-25, FP_HAL_NOT_SUPPORTED},           // no such sensor property
    {-28, FP_HAL_IO_ERROR},                // a container or anchor slot that is not there
    {-105, FP_HAL_IO_ERROR},               // no frame buffer
    {-150, FP_HAL_IO_ERROR},               // calibration not good
    {-151, FP_HAL_FINGER_LOST},
    {-501, FP_HAL_INVALID_ARGUMENT},       // bad parameter or token
    {-502, FP_HAL_TIMED_OUT},              // the enrolment's challenge expired
    {-504, FP_HAL_NO_MEMORY},
    {-505, FP_HAL_NO_SPACE},               // the group holds its five fingers
    {-506, FP_HAL_NO_SPACE},               // the database is full
    {-507, FP_HAL_IO_ERROR},               // stored data lost: a finger dropped, a store failed
    {-509, FP_HAL_UNAVAILABLE},            // no such finger or template
    {-510, FP_HAL_IO_ERROR},               // the sensor failed
    {-511, FP_HAL_FAILED},                 // the configuration exists already
    {-512, FP_HAL_NOT_SUPPORTED},          // an unknown command
    {-513, FP_HAL_NOT_SUPPORTED},          // another algorithm release
    {-40951, FP_HAL_FAILED},               // the enrolment could not start
    {-40952, FP_HAL_FAILED},               // a template could not be packed
    {-40953, FP_HAL_FAILED},               // the enrolment could not be finished
    {-40954, FP_HAL_IO_ERROR},             // a stored template is damaged
};

// The framework's error for each HAL status; kStep stands for the step's own
// error (the `otherwise` argument).
constexpr int32_t kStep = 0x5EB;
const std::map<int32_t, int32_t> kHalToFramework = {
    {FP_HAL_OK, kStep},
    {FP_HAL_NOT_DONE, kStep},
    {FP_HAL_POOR_IMAGE, kStep},
    {FP_HAL_NOT_YET, kStep},
    {FP_HAL_HANGUP, kStep},
    {FP_HAL_FAILED, kStep},
    {FP_HAL_UNAVAILABLE, FINGERPRINT_ERROR_HW_UNAVAILABLE},
    {FP_HAL_CANCELLED, FINGERPRINT_ERROR_CANCELED},
    {FP_HAL_IO_ERROR, kStep},
    {FP_HAL_NO_MEMORY, kStep},
    {FP_HAL_NOT_PERMITTED, kStep},
    {FP_HAL_BUSY, kStep},
    {FP_HAL_NO_DEVICE, FINGERPRINT_ERROR_HW_UNAVAILABLE},
    {FP_HAL_INVALID_ARGUMENT, kStep},
    {FP_HAL_NO_SPACE, FINGERPRINT_ERROR_NO_SPACE},
    {FP_HAL_IN_CALLBACK, kStep},
    {FP_HAL_NOT_SUPPORTED, kStep},
    {FP_HAL_TIMED_OUT, FINGERPRINT_ERROR_TIMEOUT},
    {FP_HAL_FINGER_LOST, kStep},
    {FP_HAL_OUT_OF_SYNC, kStep},
    {FP_HAL_PIPE_ERROR, kStep},
    {FP_HAL_STOPPED, FINGERPRINT_ERROR_CANCELED},
};

template <typename Map>
std::set<int32_t> keys(const Map& m) {
  std::set<int32_t> k;
  for (const auto& [key, value] : m) k.insert(key);
  return k;
}

TEST(StatusMap, EveryStatusOfTheTrustedApplicationHasItsHalStatus) {
  EXPECT_EQ(keys(kTaToHal), named(fp_ta_status_name)) << "a row for every status word, no other";
  for (const auto& [ta, hal] : kTaToHal) {
    const int32_t got = fp_hal_status_from_ta(ta);
    EXPECT_EQ(got, hal) << fp_ta_status_name(ta) << " (" << ta << ") became " << fp_hal_status_name(got);
  }
}

TEST(StatusMap, NumbersTheTrustedApplicationDoesNotNameAreFailures) {
  // Library codes a handler may pass on, the HAL's own numbers (11 and 16 are
  // waits' and sockets' outcomes, -2016 a stop), and the extremes: none may
  // arrive as anything the HAL acts on.
  for (int32_t v : {2, 3, 7, 11, 16, 19, 28, -7, -16, -110, -503, -508, -514, -2016, INT32_MIN, INT32_MAX}) {
    ASSERT_STREQ(fp_ta_status_name(v), "unknown") << v;
    EXPECT_EQ(fp_hal_status_from_ta(v), FP_HAL_FAILED) << v;
  }
}

TEST(StatusMap, EveryHalStatusHasWhatTheFrameworkSees) {
  EXPECT_EQ(keys(kHalToFramework), named(fp_hal_status_name)) << "a row for every HAL status, no other";
  for (const auto& [hal, framework] : kHalToFramework) {
    EXPECT_EQ(fp_framework_error(hal, kStep), framework) << fp_hal_status_name(hal);
  }
  EXPECT_EQ(fp_framework_error(-7, kStep), kStep) << "a number the HAL does not name";
}

// The two together, for the codes a user meets: what the framework hears
// when the step is the enrolment's authorisation (its own error:
// FINGERPRINT_ERROR_HW_UNAVAILABLE).
TEST(StatusMap, TrustedApplicationCodesReachTheFrameworkByMeaning) {
  const struct {
    int32_t ta, framework;
  } rows[] = {
      {-502, FINGERPRINT_ERROR_TIMEOUT},           // expired challenge
      {-505, FINGERPRINT_ERROR_NO_SPACE},          // group full
      {-506, FINGERPRINT_ERROR_NO_SPACE},          // database full
      {-507, FINGERPRINT_ERROR_HW_UNAVAILABLE},    // stored data lost: the step's error, no cancel
      {-4, FINGERPRINT_ERROR_HW_UNAVAILABLE},      // a sensor step failed: no cancel
      {-509, FINGERPRINT_ERROR_HW_UNAVAILABLE},    // not there
      {-501, FINGERPRINT_ERROR_HW_UNAVAILABLE},    // bad token
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fp_framework_error(fp_hal_status_from_ta(r.ta), FINGERPRINT_ERROR_HW_UNAVAILABLE), r.framework)
        << r.ta;
  }
}

}  // namespace
