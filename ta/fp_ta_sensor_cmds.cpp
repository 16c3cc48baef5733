// Sensor and image commands: finger waits split into arming and checking so
// that the normal world can cancel between them, captures, navigation and
// sensor tests. They work on the module info's two frames: the raw frame a
// capture fills and the working frame that enrolment, identification and the
// image commands use. The image and data transfers of the test tools are in
// fp_ta_factory_cmds.cpp, built only into the factory image.
#include <cstring>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp_algomodule.h"
#include "fp_sensormodule.h"
#include "fp_ta.h"
#include "fp_ta_capture_gate.h"
#include "fp_ta_cmds.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "mark.h"

#define FP_TAG "fp_ta "

namespace {

constexpr uint32_t kAlgoPropertyTags = 0x8000;

// Block transfer in progress (fp_ta_state.h).
fp_ta_block_transfer& g_block = g_fp_ta_state.block;

uint8_t* reply_bytes(uint32_t* reply) { return reinterpret_cast<uint8_t*>(reply); }

// The product image keeps an enrolment at least as large as its
// configuration makes it: fewer images or a smaller template store a finger
// from a touch or two, which its owner then rarely matches. 0 restores the
// configuration's value; values past the parameter's range are the
// wrapper's to refuse.
bool product_refuses(uint32_t tag, uint32_t value) {
  if (fp_ta_factory_build() || (tag != FP_ALGO_PROP_ENR_SAMPLES && tag != FP_ALGO_PROP_MT_SIZE)) return false;
  const auto wanted = static_cast<int32_t>(value);
  if (wanted <= 0) return false;
  int32_t samples = 0;
  int32_t capacity = 0;
  // Without the configuration's value nothing can be compared: refused.
  const bool known = fp_getConfiguredEnrolment(&samples, &capacity) == 0;
  const int32_t least = tag == FP_ALGO_PROP_ENR_SAMPLES ? samples : capacity;
  if (known && wanted >= least) return false;
  FP_LOGT(FP_TAG, "%s: property 0x%x value %d below the configuration's %d, factory image only", "process_set_property",
          tag, wanted, least);
  return true;
}

}  // namespace

void fp_ta_block_reset(void) {
  fp_ta_free(g_block.buffer);
  g_block = {nullptr, 0, 0};
}

FP_TA_HANDLER(process_wait_for_finger) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_WAIT_FOR_FINGER, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG);
  if (rc == 0 && fp_sensormodule_waitForFingerDown(fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_wait_for_finger, mode))) != 0) {
    FP_LOGT(FP_TAG, "---- vorantis wait for finger failed!----------");
    rc = FP_TA_ERR_SENSOR;
  }
  fp_sensormodule_spi_clk_disable();
  return rc;
}

FP_TA_HANDLER(process_check_finger_present) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_CHECK_FINGER_PRESENT, reply_length, sizeof(fp_rsp_check_finger_present));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG);
  if (rc != 0) return rc;
  int32_t zones = fp_sensormodule_checkFingerPresent();
  // A failed zone read is no count of covered zones: it is reported as the
  // failure it is, with no zone covered.
  if (zones < 0) return zones;
  // The count and the zero half-word after it.
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_check_finger_present, zones), static_cast<uint16_t>(zones));
  return 0;
}

FP_TA_HANDLER(process_capture_image) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_CAPTURE_IMAGE, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG | FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  fp_module_info* info = fp_ta_get_module_info();
  memset(info->raw.pixels, 0, static_cast<size_t>(info->raw.capacity));
  fp_sensormodule_open();
  rc = fp_sensormodule_captureImage(info);
  fp_sensormodule_close();
  // The working image is replaced whatever the capture gave.
  int32_t copy = info->raw.capacity < info->working.capacity ? info->raw.capacity : info->working.capacity;
  memcpy(info->working.pixels, info->raw.pixels, static_cast<size_t>(copy));
  // A failed capture leaves no frame the sensor vouches for.
  fp_ta_frame_placed(rc == 0);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "captureSingleImage error :%d", static_cast<int>(rc));
    return FP_TA_CAPTURE_FAILED;
  }
  fp_ta_get_context()->last_capture_time = fp_get_time_ms();
  fp_quality_info* quality = fp_algo_quality_record();
  rc = fp_get_image_quality(&info->working, quality);
  if (!fp_capture_rating_passes(rc, *quality, fp_config->min_coverage)) {
    FP_LOGT(FP_TAG, "fp_get_image_quality failed result:%d, quality:%d, coverage:%d", static_cast<int>(rc),
            quality->quality, quality->coverage);
    return FP_TA_POOR_IMAGE;
  }
  return 0;
}

FP_TA_HANDLER(process_get_rel_coords) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_REL_COORDS, reply_length, sizeof(fp_rsp_get_rel_coords));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG);
  if (rc != 0) return rc;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t flag = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_get_rel_coords, flag)) != 0 ? 1 : 0;
  int32_t result = fp_sensormodule_GetRelativeCoords(&x, &y, flag);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_rel_coords, result), static_cast<uint32_t>(result));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_rel_coords, x), static_cast<uint32_t>(x));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_rel_coords, y), static_cast<uint32_t>(y));
  return 0;
}

FP_TA_HANDLER(process_get_image_quality) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_IMAGE_QUALITY, reply_length, sizeof(fp_rsp_get_image_quality));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  // A rating of its own: the rating of the last capture stays as it is.
  fp_quality_info quality{};
  fp_get_image_quality(&fp_ta_get_module_info()->working, &quality);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_image_quality, coverage), quality.coverage);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_image_quality, quality), quality.quality);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_image_quality, condition), quality.condition);
  return 0;
}

FP_TA_HANDLER(process_set_property) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_SET_PROPERTY, reply_length, sizeof(fp_rsp_set_property));
  uint32_t tag = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_set_property, tag));
  uint32_t value = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_set_property, value));
  bool algorithm = tag >= kAlgoPropertyTags;
  int32_t rc = fp_ta_require(algorithm ? FP_TA_NEED_ALGO : FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG);
  if (rc != 0) return rc;
  int32_t result = FP_TA_ERR_UNKNOWN_CMD;
  if (!product_refuses(tag, value)) {
    result = algorithm ? fp_setAlgoProperty(tag, static_cast<int32_t>(value)) : fp_sensormodule_setProperty(tag, value);
  }
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_set_property, result), static_cast<uint32_t>(result));
  return 0;
}

FP_TA_HANDLER(process_get_subrect_count) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_SUBRECT_COUNT, reply_length, sizeof(fp_rsp_get_subrect_count));
  int32_t rc = fp_ta_require(FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_subrect_count, count), static_cast<uint32_t>(fp_getSubrectCount()));
  return 0;
}

FP_TA_HANDLER(process_get_subrect) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_SUBRECT, reply_length, sizeof(fp_rsp_get_subrect));
  int32_t rc = fp_ta_require(FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  uint8_t record[sizeof(fp_rsp_get_subrect::rect)] = {};
  fp_getSubrect(static_cast<int32_t>(fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_get_subrect, index))), record);
  memcpy(reply_bytes(reply) + FP_FIELD_AT(fp_rsp_get_subrect, rect), record, sizeof record);
  return 0;
}

FP_TA_HANDLER(process_get_image_dimension) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_IMGAGE_DIMENTION, reply_length, sizeof(fp_rsp_get_image_dimension));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE);
  if (rc != 0) return rc;
  const vorantis_frame_t& frame = fp_ta_get_module_info()->working;
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_image_dimension, width),
                static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(frame.width))));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_image_dimension, height),
                static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(frame.height))));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_image_dimension, bits_per_pixel), frame.bits_per_pixel);
  return 0;
}

FP_TA_HANDLER(process_check_board_test) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_CHECKBOARD_TEST, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG);
  if (rc != 0) return rc;
  if (fp_sensormodule_checkBoard(fp_ta_get_module_info()) != 0) {
    FP_LOGT(FP_TAG, "---- process_check_board_test failed----------");
    return FP_TA_ERR_SENSOR;
  }
  return 0;
}

FP_TA_HANDLER(process_wakeup) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_WAKEUP, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE);
  if (rc != 0) return rc;
  return fp_sensormodule_wakeup();
}

FP_TA_HANDLER(process_read_reg) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_READ_REG, reply_length, sizeof(fp_rsp_read_reg));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE);
  if (rc != 0) return rc;
  int32_t value = fp_sensormodule_readReg(fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_read_reg, reg)));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_read_reg, value), static_cast<uint32_t>(value));
  // A refused register (-501) or a failed read is a failure, not a value.
  return value < 0 ? value : 0;
}

FP_TA_HANDLER(process_deep_sleep) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_DEEP_SLEEP, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE);
  if (rc != 0) return rc;
  fp_sensormodule_close();
  return 0;
}
