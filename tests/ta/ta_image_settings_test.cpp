// The product image trelk64 and the factory image trelk64_factory through the
// host loader, as the HAL and the tool clients reach them: the settings that
// change an enrolment or the calibration (SET_PROPERTY's algorithm tags
// 0x8001, 0x8002, 0x8004 and sensor tags 0, 1, 8; TA_CONFIG's duplicate
// checks) refused outside their ranges in both images, never cut to fit;
// the product image refusing an enrolment smaller than its configuration
// makes it and the checks switched off; what INIT starts from; and a session
// that ended without DEINIT leaving the next INIT a sensor it can open.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "qseecom/keymaster.h"
#include "sim/fp_sim.h"
#include "ta_flows.h"
#include "ta_test_util.h"
#include "tee/device_secret.h"
#include "tee/time.h"
#include "test_support.h"

namespace fp::test {
namespace {

constexpr uint16_t kChip = 0x0415;
// The 0x0415 configuration's enrolment ("vynsq_xs_speed"): its image count
// (option word 3) and its template capacity (option word 1).
constexpr int32_t kConfiguredImages = 12;
constexpr int32_t kConfiguredCapacity = 30;
constexpr int32_t kRefused = -22;           // the value lies outside the setting's range
constexpr int32_t kFactoryOnly = -512;      // the product image does not take it
constexpr uint32_t kTeeInfoSameFinger = FP_FIELD_AT(fp_tee_info, enrol_same_finger_detect);
constexpr uint32_t kTeeInfoSameArea = FP_FIELD_AT(fp_tee_info, enrol_same_area_detect);

class ImageSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    install_loader_images(root_);
    wrapped_ = keymaster_wrapped_key();
    ASSERT_FALSE(wrapped_.empty());
    tee_time_use_virtual(1000);
    tee_time_set_step(1);
    fp_sim_install(kChip, 0x31);
  }
  void TearDown() override {
    if (ta_ != nullptr) ta_->send(TCI_FP_CMD_DEINIT);
    ta_.reset();
    tee_time_use_real();
  }

  // A new session of `image` (the one before it ended with DEINIT) and the
  // start-up: the wrapped key, INIT, the group and its database.
  void start(const char* image) {
    if (ta_ != nullptr) ta_->send(TCI_FP_CMD_DEINIT);
    ta_.reset();
    ta_ = std::make_unique<LoaderTa>(image);
    ASSERT_TRUE(ta_->started());
    ASSERT_EQ(send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY,
                   Params().u32(0).u32(static_cast<uint32_t>(wrapped_.size())).raw(wrapped_))
                  .status,
              0);
    ASSERT_EQ(send(TCI_FP_CMD_INIT).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(0)).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_LOAD_TEMPLATE).status, 0);
  }
  CmdReply send(uint32_t id, const Params& params = {}) { return ta_->send(id, params); }

  // The images the next enrolment requires, as its first ENROLL_IMG reports
  // them (the working image holds no finger; the count is there all the
  // same). The enrolment is cancelled again by the next START_ENROLL or DEINIT.
  int32_t enrolment_images() {
    EXPECT_EQ(send(TCI_FP_CMD_START_ENROLL).status, 0);
    CmdReply r = send(TCI_FP_CMD_ENROLL_IMG);
    EXPECT_EQ(r.status, 0);
    return enroll_data(r).total_count;
  }

  DeviceRoot root_;
  std::vector<uint8_t> wrapped_;
  std::unique_ptr<LoaderTa> ta_;
};

const char* const kImages[] = {"trelk64", "trelk64_factory"};

// SET_PROPERTY answers in reply byte 4. A value outside the setting's range
// is refused in both images and changes nothing (256 images once read as 0
// and broke every later START_ENROLL); the product image refuses an
// enrolment of fewer images or a smaller template than its configuration
// gives, which the factory image takes. The enrolment's image count shows
// what the algorithm settings left.
TEST_F(ImageSettings, PropertiesAreRangeCheckedAndTheProductImageKeepsItsEnrolment) {
  struct Case {
    uint32_t tag;
    uint32_t value;
    int32_t product;  // reply byte 4 of each image
    int32_t factory;
    int32_t product_images;  // the enrolment's image count afterwards
    int32_t factory_images;
  } cases[] = {
      // The image count: its parameter is a byte.
      {0x8002, 256, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0x8002, 0xFFFFFFFFu, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0x8002, 0x80000000u, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0x8002, 1, kFactoryOnly, 0, kConfiguredImages, 1},
      {0x8002, kConfiguredImages - 1, kFactoryOnly, 0, kConfiguredImages, kConfiguredImages - 1},
      {0x8002, kConfiguredImages, 0, 0, kConfiguredImages, kConfiguredImages},
      {0x8002, 255, 0, 0, 255, 255},
      {0x8002, 0, 0, 0, kConfiguredImages, kConfiguredImages},
      // The template capacity: a byte as well.
      {0x8001, 256, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0x8001, 1, kFactoryOnly, 0, kConfiguredImages, kConfiguredImages},
      {0x8001, kConfiguredCapacity - 1, kFactoryOnly, 0, kConfiguredImages, kConfiguredImages},
      {0x8001, kConfiguredCapacity, 0, 0, kConfiguredImages, kConfiguredImages},
      // The update selector: a switch.
      {0x8004, 2, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0x8004, 0xFFFFFFFFu, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0x8004, 1, 0, 0, kConfiguredImages, kConfiguredImages},
      // The calibration's zone mask: twelve zones and a zone count up to 12
      // in the high byte; the mask it took comes back.
      {0, 0xFFF, 0xFFF, 0xFFF, kConfiguredImages, kConfiguredImages},
      {0, 0x0C000FFF, 0x0C000FFF, 0x0C000FFF, kConfiguredImages, kConfiguredImages},
      {0, 0x1000, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0, 0x00800001, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0, 0x0D000001, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      {0, 0xFFFFFFFFu, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      // The calibration parameter comes back as the result: never as a
      // negative one.
      {1, 7, 7, 7, kConfiguredImages, kConfiguredImages},
      {1, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, kConfiguredImages, kConfiguredImages},
      {1, 0x80000000u, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
      // Re-applying the calibration's properties takes no value.
      {8, 0, 0, 0, kConfiguredImages, kConfiguredImages},
      {8, 1, kRefused, kRefused, kConfiguredImages, kConfiguredImages},
  };
  for (const char* image : kImages) {
    const bool factory = std::string(image) == "trelk64_factory";
    for (const Case& c : cases) {
      char name[96];
      snprintf(name, sizeof name, "%s tag 0x%x value 0x%x", image, c.tag, c.value);
      SCOPED_TRACE(name);
      start(image);
      CmdReply r = send(TCI_FP_CMD_SET_PROPERTY, Params().u32(c.tag).u32(c.value));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(static_cast<int32_t>(r.u32(FP_FIELD_AT(fp_rsp_set_property, result))),
                factory ? c.factory : c.product);
      EXPECT_EQ(enrolment_images(), factory ? c.factory_images : c.product_images);
    }
  }
}

// TA_CONFIG's words are switches: another value is refused (-501) in both
// images; switching the same-area check off is the factory image's alone
// (-512 in the product image), while the same-finger switch is taken by both:
// the HAL's own configuration turns it off at every start. A refused TA_CONFIG changes nothing, as GET_TEE_INFO shows.
TEST_F(ImageSettings, TheSameAreaCheckStaysOnInTheProductImage) {
  struct Case {
    uint32_t same_finger;
    uint32_t same_area;
    int32_t product;  // status in each image
    int32_t factory;
  } cases[] = {
      {1, 1, 0, 0},
      {0, 1, 0, 0},
      {1, 0, kFactoryOnly, 0},
      {0, 0, kFactoryOnly, 0},
      {2, 1, -501, -501},
      {1, 0xFFFFFFFFu, -501, -501},
      {0, 0x100, -501, -501},
  };
  for (const char* image : kImages) {
    const bool factory = std::string(image) == "trelk64_factory";
    for (const Case& c : cases) {
      char name[96];
      snprintf(name, sizeof name, "%s words %u %u", image, c.same_finger, c.same_area);
      SCOPED_TRACE(name);
      start(image);
      const int32_t expected = factory ? c.factory : c.product;
      EXPECT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(c.same_finger).u32(c.same_area)).status, expected);
      CmdReply info = send(TCI_FP_CMD_GET_TEE_INFO);
      ASSERT_EQ(info.status, 0);
      EXPECT_EQ(info.u32(kTeeInfoSameFinger), expected == 0 ? c.same_finger : 1u);
      EXPECT_EQ(info.u32(kTeeInfoSameArea), expected == 0 ? c.same_area : 1u);
    }
  }
}

// Every INIT starts from the configuration, as the HAL expects when it sends
// its own configuration again after INIT: what SET_PROPERTY and TA_CONFIG
// set ends with DEINIT, in either image.
TEST_F(ImageSettings, InitStartsFromTheConfiguration) {
  struct Case {
    const char* image;
    uint32_t tag;
    uint32_t value;
  } cases[] = {
      {"trelk64", 0x8002, 20},
      {"trelk64_factory", 0x8002, 1},
      {"trelk64_factory", 0x8001, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " tag " + std::to_string(c.tag));
    start(c.image);
    ASSERT_EQ(static_cast<int32_t>(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(c.tag).u32(c.value)).u32(4)), 0);
    ASSERT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(1)).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_INIT).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_LOAD_TEMPLATE).status, 0);
    EXPECT_EQ(enrolment_images(), kConfiguredImages);
  }
  start("trelk64_factory");
  ASSERT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(0).u32(0)).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_INIT).status, 0);
  CmdReply info = send(TCI_FP_CMD_GET_TEE_INFO);
  EXPECT_EQ(info.u32(kTeeInfoSameFinger), 1u);
  EXPECT_EQ(info.u32(kTeeInfoSameArea), 1u);
}

// A session that ends without DEINIT, after whatever command it sent last,
// leaves the sensor to the next session: its INIT works and it captures.
TEST_F(ImageSettings, InitAfterASessionEndedWithoutDeinit) {
  struct Case {
    const char* last;
    uint32_t id;
    Params params;
  } cases[] = {
      {"INIT", TCI_FP_CMD_GET_VERSION, {}},
      {"CHECK_FINGER_PRESENT", TCI_FP_CMD_CHECK_FINGER_PRESENT, {}},
      {"WAIT_FOR_FINGER", TCI_FP_CMD_WAIT_FOR_FINGER, Params().u32(1)},
      {"CAPTURE_IMAGE", TCI_FP_CMD_CAPTURE_IMAGE, {}},
      {"READ_REG", TCI_FP_CMD_READ_REG, Params().u32(0)},
  };
  for (const char* image : kImages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(image) + " after " + c.last);
      start(image);
      send(c.id, c.params);
      // The session ends here, no DEINIT sent.
      ta_.reset();
      start(image);
      EXPECT_EQ(send(TCI_FP_CMD_CHECK_FINGER_PRESENT).status, 0);
    }
  }
}

}  // namespace
}  // namespace fp::test
