// Test and factory commands: image injection, the image read-outs (whole and
// in chunks), the device's debug commands and the block transfer. They hand
// the normal world the finger's image or put an image of its choosing where
// a capture belongs, so they are built only into the factory image
// trelk64_factory and the tests; the product image trelk64 has none of
// them (its table rows answer as unknown commands). Even here an injected
// image is never signed for nor folded into a stored template: the
// authentication commands look at where the working image came from.
#include <cstring>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp_algomodule.h"
#include "fp_sensormodule.h"
#include "fp_ta.h"
#include "fp_ta_cmds.h"
#include "fp_ta_config.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "mark.h"

#define FP_TAG "fp_ta "

namespace {

constexpr uint32_t kSplitChunk = 1500;
// The assembled buffer lives in the trusted application's heap: a total it
// could never hold is refused as the heap would refuse it, before anything
// is allocated.
constexpr uint32_t kBlockTotalMax = 2u << 20;

// Block transfer in progress (fp_ta_state.h).
fp_ta_block_transfer& g_block = g_fp_ta_state.block;

uint8_t* reply_bytes(uint32_t* reply) { return reinterpret_cast<uint8_t*>(reply); }
const uint8_t* cmd_bytes(const uint32_t* cmd) { return reinterpret_cast<const uint8_t*>(cmd); }

// The debug commands pass the device's output straight into the reply.
int32_t device_command(uint32_t id, const uint8_t* data, uint32_t length, uint32_t* reply, uint32_t* reply_length) {
  uint32_t out_length = 0;
  int32_t rc = fp_sensormodule_command(id, data, length, reply_bytes(reply) + sizeof(fp_rsp_data), &out_length);
  if (out_length > FP_TA_DEVICE_OUTPUT_MAX) out_length = FP_TA_DEVICE_OUTPUT_MAX;
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_data, length), out_length);
  *reply_length = sizeof(fp_rsp_data) + out_length;
  return rc;
}

}  // namespace

FP_TA_HANDLER(process_inject) {
  constexpr uint32_t image_at = sizeof(fp_cmd_inject);
  fp_ta_reply_begin(reply, TCI_FP_CMD_INJECT, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  fp_module_info* info = fp_ta_get_module_info();
  uint32_t raw = static_cast<uint32_t>(info->raw.width) * info->raw.height;
  uint32_t working = static_cast<uint32_t>(info->working.width) * info->working.height;
  uint32_t image = raw > working ? raw : working;
  // The image must lie inside the request: a shorter one replaces nothing.
  if (image > fp_ta_cmd_request_room() - image_at) {
    FP_LOGT(FP_TAG, "%s: image of %u bytes runs past the request", "process_inject", image);
    return FP_TA_ERR_BAD_PARAM;
  }
  memcpy(info->raw.pixels, cmd_bytes(cmd) + image_at, raw);
  memcpy(info->working.pixels, cmd_bytes(cmd) + image_at, working);
  // Not a capture of ours: identified, never signed for nor learnt from.
  fp_ta_frame_placed(false);
  return fp_get_image_quality(&info->working, fp_algo_quality_record());
}

FP_TA_HANDLER(process_store_split_bmp) {
  constexpr uint32_t chunk_at = sizeof(fp_rsp_store_split_bmp);
  fp_ta_reply_begin(reply, TCI_FP_CMD_STORE_SPLIT_BMP, reply_length, chunk_at);
  bool preprocess = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_image_transfer, preprocess)) != 0;
  uint64_t& offset = *fp_ta_split_offset();
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | (preprocess && offset == 0 ? FP_TA_NEED_ALGO : 0u));
  if (rc != 0) return rc;
  vorantis_frame_t& frame = fp_ta_get_module_info()->working;
  uint64_t image = static_cast<uint64_t>(frame.width) * frame.height * (frame.bits_per_pixel == 16 ? 2 : 1);
  if (image > static_cast<uint64_t>(frame.capacity)) image = static_cast<uint64_t>(frame.capacity);
  if (offset >= image) offset = 0;
  uint64_t remaining = image - offset;
  uint32_t chunk = remaining < kSplitChunk ? static_cast<uint32_t>(remaining) : kSplitChunk;
  if (fp_ta_cmd_reply_room() - chunk_at < chunk) {
    FP_LOGT(FP_TAG, "%s: chunk of %u bytes does not fit the response", "process_store_split_bmp", chunk);
    return FP_TA_ERR_BAD_PARAM;
  }
  // The image is preprocessed once, before its first chunk.
  if (preprocess && offset == 0) fp_preprocessImage(frame.pixels);
  memcpy(reply_bytes(reply) + chunk_at, frame.pixels + offset, chunk);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_store_split_bmp, length), chunk);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_store_split_bmp, left), static_cast<uint32_t>(remaining - chunk));
  *reply_length = chunk_at + chunk;
  offset += chunk;
  if (offset >= image) offset = 0;
  return 0;
}

FP_TA_HANDLER(process_retrieve_image) {
  constexpr uint32_t image_at = sizeof(fp_rsp_data);
  fp_ta_reply_begin(reply, TCI_FP_CMD_RETRIVE_IMAGE, reply_length, image_at);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_data, length), 0);
  bool preprocess = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_image_transfer, preprocess)) != 0;
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG | (preprocess ? FP_TA_NEED_ALGO : 0u));
  if (rc != 0) return rc;
  vorantis_frame_t& frame = fp_ta_get_module_info()->working;
  uint32_t length = static_cast<uint32_t>(frame.capacity);
  // The 160 x 160 image (51200 bytes) does not fit the HAL's response area:
  // refused before anything changes, nothing written past the area.
  if (fp_ta_cmd_reply_room() - image_at < length) {
    FP_LOGT(FP_TAG, "%s: image of %u bytes does not fit the response", "process_retrieve_image", length);
    return FP_TA_ERR_BAD_PARAM;
  }
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_data, length), length);
  if (preprocess) fp_preprocessImage(frame.pixels);
  memcpy(reply_bytes(reply) + image_at, frame.pixels, length);
  *reply_length = image_at + length;
  if (fp_config->mark_map_enable != 0 && mark_context != nullptr) mark_compensate_image(fp_sensormodule_cac(), &frame);
  return 0;
}

FP_TA_HANDLER(process_debug_finger_detect) {
  constexpr uint32_t data_at = sizeof(fp_cmd_debug_finger_detect);
  fp_ta_reply_begin(reply, TCI_FP_CMD_DEBUG_FINGER_DETECT, reply_length, sizeof(fp_rsp_data));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE);
  if (rc != 0) return rc;
  uint32_t length = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_debug_finger_detect, length));
  if (length > fp_ta_cmd_request_room() - data_at) {
    FP_LOGT(FP_TAG, "%s: data of %u bytes runs past the request", "process_debug_finger_detect", length);
    return FP_TA_ERR_BAD_PARAM;
  }
  return device_command(TCI_FP_CMD_DEBUG_FINGER_DETECT, cmd_bytes(cmd) + data_at, length, reply, reply_length);
}

FP_TA_HANDLER(process_dbg_finger_status_verify) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE, reply_length, sizeof(fp_rsp_data));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE);
  if (rc != 0) return rc;
  return device_command(TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE, nullptr, 0, reply, reply_length);
}

FP_TA_HANDLER(process_send_block_to_ta) {
  constexpr uint32_t block_at = sizeof(fp_cmd_block);
  fp_ta_reply_begin(reply, TCI_FP_CMD_SEND_BLOCK_TO_TA, reply_length, sizeof(fp_rsp_send_block_to_ta));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_send_block_to_ta, left), 0);
  uint32_t total = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_block, total));
  uint32_t declared = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_block, length));
  bool first = g_block.buffer == nullptr;
  // Every block of one transfer names the same total; the total of the
  // first block sized the buffer.
  if (total == 0 || (!first && total != g_block.total)) {
    FP_LOGT(FP_TAG, "%s: total %u refused", "process_send_block_to_ta", total);
    return FP_TA_ERR_BAD_PARAM;
  }
  uint32_t remaining = first ? total : g_block.total - g_block.received;
  uint32_t block = declared < remaining ? declared : remaining;
  if (block > fp_ta_cmd_request_room() - block_at) {
    FP_LOGT(FP_TAG, "%s: block of %u bytes runs past the request", "process_send_block_to_ta", block);
    return FP_TA_ERR_BAD_PARAM;
  }
  if (first) {
    uint8_t* buffer = total <= kBlockTotalMax ? static_cast<uint8_t*>(fp_ta_malloc(total)) : nullptr;
    if (buffer == nullptr) {
      if (total > kBlockTotalMax) FP_LOGT(FP_TAG, "%s: total %u beyond the heap", "process_send_block_to_ta", total);
      return FP_TA_ERR_NO_MEMORY;
    }
    g_block = {buffer, total, 0};
  }
  memcpy(g_block.buffer + g_block.received, cmd_bytes(cmd) + block_at, block);
  g_block.received += block;
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_send_block_to_ta, left), remaining - block);
  // Nothing reads the assembled data: a completed transfer needs no buffer,
  // and the next block starts a new transfer.
  if (g_block.received == g_block.total) fp_ta_block_reset();
  return 0;
}

extern "C" fp_ta_cmd_handler fp_ta_factory_handler(uint32_t id) {
  switch (id) {
    case TCI_FP_CMD_INJECT: return process_inject;
    case TCI_FP_CMD_STORE_SPLIT_BMP: return process_store_split_bmp;
    case TCI_FP_CMD_RETRIVE_IMAGE: return process_retrieve_image;
    case TCI_FP_CMD_DEBUG_FINGER_DETECT: return process_debug_finger_detect;
    case TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE: return process_dbg_finger_status_verify;
    case TCI_FP_CMD_SEND_BLOCK_TO_TA: return process_send_block_to_ta;
    default: return nullptr;
  }
}
