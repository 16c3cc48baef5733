// Sensor, image and debug commands on the board: image read-out in chunks
// and in one reply per sensor, the block transfer into the trusted
// application, the debug commands' data and outputs, finger waits, sensor
// tests, navigation and properties.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_algomodule.h"
#include "fp_sensormodule.h"
#include "fp_ta_capture_gate.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_ta_state.h"
#include "sim/fp_sim.h"
#include "ta_cmd_fixture.h"
#include "tee/heap.h"
#include "tee/spi.h"
#include "vorantis_spi.h"

namespace fp::test {
namespace {

class ImageCommands : public TaCommandTest {
 protected:
  // Fills the working frame with a pattern whose every byte tells its offset.
  std::vector<uint8_t> fill_working(uint8_t seed) {
    vorantis_frame_t& f = fp_ta_get_module_info()->working;
    std::vector<uint8_t> image(static_cast<size_t>(f.capacity));
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 251 + seed);
    memcpy(f.pixels, image.data(), image.size());
    return image;
  }
  void place_finger(uint32_t seed, int32_t x_um = 0, int32_t y_um = 0) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.touch_seed = seed;
    pose.x_um = x_um;
    pose.y_um = y_um;
    ASSERT_EQ(fp_sim_place_finger(seed, &pose), 0);
  }
};

// The 192 x 56 image (10752 bytes) goes out in seven chunks of 1500 bytes
// and one of 252; the next call starts the image again.
TEST_F(ImageCommands, SplitReadOutOfA192By56Image) {
  start(0x0434);
  std::vector<uint8_t> image = fill_working(3);
  const uint32_t left[] = {9252, 7752, 6252, 4752, 3252, 1752, 252, 0};
  std::vector<uint8_t> received;
  for (uint32_t call = 0; call < 8; ++call) {
    SCOPED_TRACE("chunk " + std::to_string(call));
    CmdReply r = send(TCI_FP_CMD_STORE_SPLIT_BMP, Params().u32(0));
    uint32_t chunk = call < 7 ? 1500 : 252;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.u32(0), 0x80000026u);
    EXPECT_EQ(r.u32(4), left[call]);
    EXPECT_EQ(r.u32(8), chunk);
    EXPECT_EQ(r.length, 12 + chunk);
    std::vector<uint8_t> bytes = r.bytes(12, chunk);
    received.insert(received.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(received, std::vector<uint8_t>(image.begin(), image.begin() + 10752));
  CmdReply again = send(TCI_FP_CMD_STORE_SPLIT_BMP, Params().u32(0));
  EXPECT_EQ(again.u32(4), 9252u);
  EXPECT_EQ(again.bytes(12, 1500), std::vector<uint8_t>(image.begin(), image.begin() + 1500));
  // A response area without room for the chunk is refused; the position stays.
  CmdReply tight = send(TCI_FP_CMD_STORE_SPLIT_BMP, Params().u32(0), TCI_FP_HAL_REQUEST_AREA, 8 + 12 + 1499);
  EXPECT_EQ(tight.status, -501);
  EXPECT_EQ(tight.length, 12u);
  EXPECT_EQ(send(TCI_FP_CMD_STORE_SPLIT_BMP, Params().u32(0)).u32(4), 7752u);
}

// The working frame in one reply: width x height x 2 bytes for every
// sensor; a response area one byte too small (as the 160 x 160 image, 51208
// bytes, would be in the HAL's 32832) is refused with nothing written.
TEST_F(ImageCommands, RetrieveImagePerSensor) {
  for (uint16_t hw_id : {0x0415, 0x0423, 0x0422, 0x0434}) {
    SCOPED_TRACE(std::to_string(hw_id));
    start(hw_id);
    fp_sim_chip_info chip;
    fp_sim_chip_info_get(&chip);
    CmdReply dims = send(TCI_FP_CMD_GET_IMGAGE_DIMENTION);
    EXPECT_EQ(dims.status, 0);
    EXPECT_EQ(dims.u32(4), chip.cols);
    EXPECT_EQ(dims.u32(8), chip.rows);
    EXPECT_EQ(dims.u32(12), 8u);
    uint32_t length = static_cast<uint32_t>(chip.rows) * chip.cols * 2;
    // Before any capture the frame holds zeros, not what the heap held.
    EXPECT_EQ(send(TCI_FP_CMD_RETRIVE_IMAGE, Params().u32(0)).bytes(8, length), std::vector<uint8_t>(length, 0));
    std::vector<uint8_t> image = fill_working(static_cast<uint8_t>(hw_id));
    ASSERT_EQ(image.size(), length);
    CmdReply r = send(TCI_FP_CMD_RETRIVE_IMAGE, Params().u32(0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.u32(4), length);
    EXPECT_EQ(r.length, 8 + length);
    EXPECT_EQ(r.bytes(8, length), image);
    CmdReply tight = send(TCI_FP_CMD_RETRIVE_IMAGE, Params().u32(0), TCI_FP_HAL_REQUEST_AREA, 8 + 8 + length - 1);
    EXPECT_EQ(tight.status, -501);
    EXPECT_EQ(tight.u32(4), 0u);
    EXPECT_EQ(tight.length, 8u);
  }
}

struct Block {
  uint32_t total;
  uint32_t declared;
  uint32_t carried;  // data bytes in the request
  int32_t status;
  uint32_t left;
};

// Blocks of a transfer: the block is the smaller of the declared length and
// what remains; a block past the request or a total unlike the first
// block's is refused and changes nothing; a completed transfer lets the
// next block start a new one.
TEST_F(ImageCommands, BlockTransferSequences) {
  struct Sequence {
    const char* name;
    std::vector<Block> blocks;
  } sequences[] = {
      {"one block", {{1000, 1000, 1000, 0, 0}}},
      {"two blocks", {{30000, 25600, 25600, 0, 4400}, {30000, 4400, 4400, 0, 0}}},
      {"declared beyond the rest", {{3000, 2000, 2000, 0, 1000}, {3000, 2000, 2000, 0, 0}}},
      {"block past the request",
       {{30000, 25637, 25636, -501, 0}, {30000, 25636, 25636, 0, 4364}, {30000, 4364, 4364, 0, 0}}},
      {"total changes", {{3000, 1000, 1000, 0, 2000}, {5000, 1000, 1000, -501, 0}, {3000, 2000, 2000, 0, 0}}},
      {"larger total after completion", {{100, 100, 100, 0, 0}, {20000, 20000, 20000, 0, 0}}},
      {"empty total", {{0, 0, 0, -501, 0}}},
      {"total beyond the heap", {{0xFFFFFFFF, 100, 100, -504, 0}}},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    start();
    size_t live = tee_heap_live_count();
    for (const Block& b : seq.blocks) {
      CmdReply r = send(TCI_FP_CMD_SEND_BLOCK_TO_TA,
                        Params().u32(b.total).u32(b.declared).raw(std::vector<uint8_t>(b.carried, 0x3C)));
      EXPECT_EQ(r.status, b.status);
      EXPECT_EQ(r.u32(0), 0x8000002Eu);
      EXPECT_EQ(r.u32(4), b.left);
      EXPECT_EQ(r.length, 8u);
    }
    EXPECT_EQ(tee_heap_live_count(), live) << "a completed or refused transfer holds no buffer";
  }
  // A transfer cut short by DEINIT leaves nothing behind.
  start();
  size_t live = tee_heap_live_count();
  EXPECT_EQ(send(TCI_FP_CMD_SEND_BLOCK_TO_TA, Params().u32(5000).u32(100).raw(std::vector<uint8_t>(100, 1))).u32(4),
            4900u);
  EXPECT_GT(tee_heap_live_count(), live);
  stop();
  start();
  EXPECT_EQ(tee_heap_live_count(), live);
  tee_heap_fail_nth(1);
  EXPECT_EQ(send(TCI_FP_CMD_SEND_BLOCK_TO_TA, Params().u32(50).u32(50).raw(std::vector<uint8_t>(50, 1))).status, -504);
  tee_heap_fail_nth(0);
}

// The debug commands hand the device's output over; their input must lie
// inside the request.
TEST_F(ImageCommands, DebugCommandsInputAndOutput) {
  for (uint16_t hw_id : {0x0415, 0x0423}) {
    SCOPED_TRACE(std::to_string(hw_id));
    start(hw_id);
    uint32_t out = hw_id == 0x0423 ? 24 : 12;
    CmdReply detect = send(TCI_FP_CMD_DEBUG_FINGER_DETECT, Params().u32(3).raw({10, 11, 240}));
    EXPECT_EQ(detect.status, 0);
    EXPECT_EQ(detect.u32(4), out);
    EXPECT_EQ(detect.length, 8 + out);
    CmdReply status = send(TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.u32(4), out);
    EXPECT_EQ(status.length, 8 + out);
    // Data declared past the end of the request area.
    CmdReply past = send(TCI_FP_CMD_DEBUG_FINGER_DETECT, Params().u32(3).raw({10, 11}), TCI_FP_REQ_CMD + 8 + 2);
    EXPECT_EQ(past.status, -501);
    EXPECT_EQ(past.length, 8u);
    EXPECT_EQ(send(TCI_FP_CMD_DEBUG_FINGER_DETECT, Params().u32(0xFFFFFFF8)).status, -501);
    // Two bytes are not a detection setting: the device refuses them.
    CmdReply two = send(TCI_FP_CMD_DEBUG_FINGER_DETECT, Params().u32(2).raw({10, 11}));
    EXPECT_EQ(two.status, -22);
    EXPECT_EQ(two.length, 8u);
  }
}

TEST_F(ImageCommands, FingerWaitsArmAndCheck) {
  start();
  CmdReply wait = send(TCI_FP_CMD_WAIT_FOR_FINGER, Params().u32(1));
  EXPECT_EQ(wait.status, 0);
  EXPECT_EQ(fp_sim_detect_armed(), 1);
  EXPECT_EQ(vorantis_spi_is_open(), 0) << "armed with the clock off";
  EXPECT_EQ(send(TCI_FP_CMD_CHECK_FINGER_PRESENT).u32(4), 0u);
  place_finger(11);
  CmdReply present = send(TCI_FP_CMD_CHECK_FINGER_PRESENT);
  EXPECT_EQ(present.status, 0);
  EXPECT_EQ(present.u32(4), __builtin_popcount(fp_sim_covered_zones() & 0x0FFF));
  EXPECT_GT(present.u32(4), 0u);
  // Arming that does not complete.
  tee_spi_fail_transfer(1, 1000, -7);
  EXPECT_EQ(send(TCI_FP_CMD_WAIT_FOR_FINGER, Params().u32(1)).status, -510);
  EXPECT_EQ(logged("---- vorantis wait for finger failed!----------"), 1u);
  EXPECT_EQ(vorantis_spi_is_open(), 0);
  tee_spi_reset();
  vorantis_spi_forget_state();
  // A zone read that fails is a failure, not a count of covered zones.
  tee_spi_fail_transfer(1, 100, -1);
  CmdReply broken = send(TCI_FP_CMD_CHECK_FINGER_PRESENT);
  EXPECT_LT(broken.status, 0);
  EXPECT_EQ(broken.u32(4), 0u);
  tee_spi_reset();
  vorantis_spi_forget_state();
}

TEST_F(ImageCommands, SensorTestsSleepAndRegisters) {
  start();
  EXPECT_EQ(send(TCI_FP_CMD_CHECKBOARD_TEST).status, 0);
  EXPECT_EQ(send(TCI_FP_CMD_DEEP_SLEEP).status, 0);
  EXPECT_EQ(fp_sim_power_state(), FP_SIM_DEEP_SLEEP);
  EXPECT_EQ(send(TCI_FP_CMD_WAKEUP).status, 0);
  EXPECT_NE(fp_sim_power_state(), FP_SIM_DEEP_SLEEP);
  CmdReply irq = send(TCI_FP_CMD_READ_REG, Params().u32(24));
  EXPECT_EQ(irq.status, 0);
  EXPECT_EQ(irq.length, 8u);
  CmdReply unknown = send(TCI_FP_CMD_READ_REG, Params().u32(99));
  EXPECT_EQ(unknown.status, -501);
  EXPECT_EQ(unknown.u32(4), static_cast<uint32_t>(-501));
  // Stuck pixels in a finger-detect zone fail the test.
  for (int k = 0; k < 11; ++k) ASSERT_EQ(fp_sim_add_stuck_pixel(38 + k / 8, 40 + k % 8, k % 2 ? 0 : 255), 0);
  EXPECT_EQ(send(TCI_FP_CMD_CHECKBOARD_TEST).status, -510);
  EXPECT_EQ(logged("---- process_check_board_test failed----------"), 1u);
  fp_sim_clear_stuck_pixels();
}

// Any non-zero flag counts as 1: the motion is measured but not reported.
TEST_F(ImageCommands, RelativeCoordinatesFlag) {
  start();
  place_finger(5);
  for (uint32_t flag : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE("flag " + std::to_string(flag));
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.touch_seed = 5;
    ASSERT_EQ(fp_sim_move_finger(&pose), 0);
    ASSERT_EQ(send(TCI_FP_CMD_GET_REL_COORDS, Params().u32(1)).u32(4), 0u);
    pose.x_um = 200;
    pose.y_um = 250;
    ASSERT_EQ(fp_sim_move_finger(&pose), 0);
    CmdReply r = send(TCI_FP_CMD_GET_REL_COORDS, Params().u32(flag));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.u32(4), 0u);
    bool moved = r.u32(8) != 0 || r.u32(12) != 0;
    EXPECT_EQ(moved, flag == 0);
  }
  fp_sim_lift_finger();
  CmdReply lifted = send(TCI_FP_CMD_GET_REL_COORDS, Params().u32(0));
  EXPECT_EQ(lifted.status, 0);
  EXPECT_EQ(static_cast<int32_t>(lifted.u32(4)), -3);
}

TEST_F(ImageCommands, PropertiesGoToSensorOrAlgorithmByTag) {
  start();
  CmdReply sensor = send(TCI_FP_CMD_SET_PROPERTY, Params().u32(0x7FFF).u32(1));
  EXPECT_EQ(sensor.status, 0);
  EXPECT_EQ(logged("sensor_device.setProperty result: -25"), 1u);
  EXPECT_EQ(static_cast<int32_t>(sensor.u32(4)), -25);
  CmdReply algorithm = send(TCI_FP_CMD_SET_PROPERTY, Params().u32(0x8000).u32(1));
  EXPECT_EQ(algorithm.status, 0);
  EXPECT_EQ(static_cast<int32_t>(algorithm.u32(4)), -1);
  EXPECT_EQ(logged("unimplemented tag"), 1u);
  // The finger classification flag of the last identification: 0 or 1.
  EXPECT_LE(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(0x8003).u32(0)).u32(4), 1u);
  // The zone mask answers with the mask it took.
  EXPECT_EQ(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(0).u32(0xFFF)).u32(4), 0xFFFu);
}

}  // namespace
}  // namespace fp::test

namespace fp::test {
namespace {

// INJECT replaces both frames with the image of the request and rates it;
// a request shorter than the image replaces nothing.
TEST_F(ImageCommands, InjectedImagesReplaceTheFrames) {
  start(0x0422);
  fp_module_info* info = fp_ta_get_module_info();
  uint32_t pixels = static_cast<uint32_t>(info->working.width) * info->working.height;
  std::vector<uint8_t> image(pixels);
  for (uint32_t i = 0; i < pixels; ++i) image[i] = static_cast<uint8_t>((i % 7) * 30);
  std::vector<uint8_t> before_raw(info->raw.pixels, info->raw.pixels + pixels);
  std::vector<uint8_t> before_working(info->working.pixels, info->working.pixels + pixels);
  CmdReply cut = send(TCI_FP_CMD_INJECT, Params().u32(0).u32(pixels).raw(image), TCI_FP_REQ_CMD + 12 + pixels - 1);
  EXPECT_EQ(cut.status, -501);
  EXPECT_EQ(std::vector<uint8_t>(info->raw.pixels, info->raw.pixels + pixels), before_raw);
  EXPECT_EQ(std::vector<uint8_t>(info->working.pixels, info->working.pixels + pixels), before_working);
  CmdReply r = send(TCI_FP_CMD_INJECT, Params().u32(0).u32(pixels).raw(image), TCI_FP_REQ_CMD + 12 + pixels);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(std::vector<uint8_t>(info->raw.pixels, info->raw.pixels + pixels), image);
  EXPECT_EQ(std::vector<uint8_t>(info->working.pixels, info->working.pixels + pixels), image);
  // The injected image is what the read-out hands back.
  EXPECT_EQ(send(TCI_FP_CMD_RETRIVE_IMAGE, Params().u32(0)).bytes(8, pixels), image);
}

// A capture of a finger is rated against the quality threshold and the
// configuration's minimum coverage; a failed capture is 1 at once.
TEST_F(ImageCommands, CaptureIsRatedAndGated) {
  start(0x0415);
  CmdReply none = send(TCI_FP_CMD_CAPTURE_IMAGE);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(logged("captureSingleImage error :"), 1u);
  EXPECT_EQ(fp_ta_get_context()->last_capture_time, ~0ull) << "a failed capture keeps no time";
  place_finger(21);
  fp_config->min_coverage = 0;
  EXPECT_EQ(send(TCI_FP_CMD_CAPTURE_IMAGE).status, 0);
  EXPECT_NE(fp_ta_get_context()->last_capture_time, ~0ull);
  fp_quality_info rated = *fp_algo_quality_record();
  EXPECT_GE(rated.quality, 10);
  // Rating the working image again reports the same and keeps the capture's rating.
  CmdReply q = send(TCI_FP_CMD_GET_IMAGE_QUALITY);
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(q.u32(4), rated.coverage);
  EXPECT_EQ(q.u32(8), rated.quality);
  EXPECT_EQ(q.u32(12), rated.condition);
  fp_config->min_coverage = 0xFFFF;
  EXPECT_EQ(send(TCI_FP_CMD_CAPTURE_IMAGE).status, 8);
  EXPECT_EQ(logged("fp_get_image_quality failed result:0, quality:"), 1u);
}

// The capture gate at its edges (the same gate the evaluation tool replays):
// quality 10 with exactly the minimum coverage passes; one less of either,
// or a rating that failed, does not.
TEST(CaptureGate, QualityFloorAndCoverageMinimumAreInclusive) {
  struct Row {
    int32_t rc;
    uint8_t quality;
    uint16_t coverage;
    uint32_t min_coverage;
    bool passes;
  } rows[] = {
      {0, 10, 7, 7, true},   {0, 9, 7, 7, false},   {0, 10, 6, 7, false}, {0, 255, 100, 0, true},
      {-1, 80, 90, 7, false}, {0, 10, 0, 0, true},  {0, 0, 90, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "rc " << r.rc << " quality " << int{r.quality} << " coverage " << r.coverage
                                    << " minimum " << r.min_coverage);
    EXPECT_EQ(fp_capture_rating_passes(r.rc, fp_quality_info{r.coverage, r.quality, 0}, r.min_coverage), r.passes);
  }
}

// GET_TEMPLATE_IDS reports as many ids as the response holds, counted
// without 32-bit wrap; the ids themselves are not kept by the wrapper (0).
TEST_F(ImageCommands, TemplateIdsAreClampedToTheResponse) {
  start();
  const uint32_t room = (TCI_FP_HAL_RESPONSE_AREA - 8 - 8) / 4;
  struct Case {
    uint32_t asked;
    uint32_t reported;
  } cases[] = {{0, 0}, {62, 62}, {room, room}, {room + 1, room}, {0x40000001, room}, {0xFFFFFFFF, room}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    CmdReply r = send(TCI_FP_CMD_GET_TEMPLATE_IDS, Params().u32(c.asked));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.u32(4), c.reported);
    EXPECT_EQ(r.length, 8 + 4 * c.reported);
    EXPECT_EQ(r.bytes(8, 4 * c.reported), std::vector<uint8_t>(4 * c.reported, 0));
  }
  CmdReply small = send(TCI_FP_CMD_GET_TEMPLATE_IDS, Params().u32(100), TCI_FP_HAL_REQUEST_AREA, 8 + 8 + 10);
  EXPECT_EQ(small.u32(4), 2u);
  EXPECT_EQ(small.length, 16u);
  EXPECT_EQ(send(TCI_FP_CMD_GET_SUBRECT_COUNT).u32(4), 0u);
  EXPECT_EQ(send(TCI_FP_CMD_GET_SUBRECT, Params().u32(3)).bytes(4, 48), std::vector<uint8_t>(48, 0));
}

}  // namespace
}  // namespace fp::test
