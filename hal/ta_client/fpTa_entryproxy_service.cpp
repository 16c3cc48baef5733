// The proxy's operations for tools, factory tests and debugging: service
// control, the checkerboard and self tests, properties, image size and
// quality, image retrieval and injection, the block transfer, deep sleep,
// the test interface and the template files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp/fp_cmd.h"
#include "fpTa_commandprocessor.h"
#include "fpTa_entryproxy.h"
#include "fpTestIntfTaImpl.h"
#include "fp_bmp.h"
#include "fp_config.h"
#include "fp_hal_flags.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_nav.h"
#include "jni_util.h"

namespace {

// The image a tool injected, waiting to be sent with INJECT.
struct InjectStore {
  // Guards both `image` and `length`: inject_img_data writes them under it, and
  // after_image_captured holds it while it builds and sends INJECT, so a command never pairs a new
  // length with half-copied bytes.
  std::mutex mu;
  // Byte count of the valid part of `image`: 0 until a tool injects something, and kept within
  // 0..FP_TOOL_IMAGE_BYTES by inject_img_data's check.
  int32_t length = 0;
  uint8_t image[FP_TOOL_IMAGE_BYTES] = {};
};

// One store for the whole process, shared by every proxy. The function-local static is initialised
// once, even under concurrent first calls, and is never deleted, so it outlives every proxy and is
// not destroyed at exit.
InjectStore& inject_store() {
  static InjectStore* store = new InjectStore;
  return *store;
}

// STORE_SPLIT_BMP hands out at most this many image bytes per reply.
constexpr size_t kSplitChunk = 1500;
// The image-injection test application keeps its numbered images here.
constexpr const char* kInjectImageFolder = "/data/data/com.vorantis.fpinject/files";
// after_image_captured sleeps this long before it sends INJECT.
constexpr int kInjectDelayMs = 200;
// These signature strings are printed in log lines in place of the function's name.
constexpr const char* kValDebugSignature =
    "virtual int32_t fpTaEntryProxy::finger_detect_val_debug(int32_t, int32_t, int32_t, uint8_t *, int32_t)";
constexpr const char* kSplitSignature = "int32_t fpTaEntryProxy::split_transfer_bmp(uint8_t **, size_t *, int32_t)";
constexpr const char* kBlockSignature = "int32_t fpTaEntryProxy::send_block_upack_to_ta(const uint8_t *, size_t)";

}  // namespace

// ---------------------------------------------------------------------------
// Service control

int32_t fpTaEntryProxy::service_control(int32_t id, int32_t value) {
  FP_LOGD("fpTa_entryproxy fpTaEntryProxy::service_control invoked,para1= %d,para2 = %d", id, value);
  // Every id answers FP_HAL_UNAVAILABLE before start-up, including ids that would not reach the
  // trusted application.
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // Unknown ids, and the capture-image and power-key tests that are refused here, keep this
  // result.
  int32_t rc = FP_HAL_INVALID_ARGUMENT;
  switch (id) {
    case FP_SERVICE_CONTROL_CMD_SET_ENROLL_NUM:
      // The enrolment count is only logged. An out-of-range value is logged as an error, but both
      // branches return 0 and nothing is sent.
      if (value >= 4 && value <= 24) {
        FP_LOGD("fpTa_entryproxy service_control set enroll num:%d", value);
      } else {
        FP_LOGE("fpTa_entryproxy service_control set enroll num:%d,para invalid,should between[4~24]!!", value);
      }
      rc = 0;
      break;
    case FP_SERVICE_CONTROL_CMD_CHECK_BOARD:
      rc = check_board();
      FP_LOGD("fpTa_entryproxy service_control FP_SERVICE_CONTROL_CMD_CHECK_BOARD received,result = %d", rc);
      break;
    case FP_SERVICE_CONTROL_CMD_SELF_TEST:
      rc = self_test();
      FP_LOGD("fpTa_entryproxy service_control FP_SERVICE_CONTROL_CMD_SELF_TEST received,result = %d", rc);
      break;
    case FP_SERVICE_CONTROL_CMD_FINGER_DETECT_TEST:
      rc = finger_detect_test();
      FP_LOGD("fpTa_entryproxy service_control FP_SERVICE_CONTROL_CMD_FINGER_DETECT_TEST received,result = %d", rc);
      break;
    case FP_SERVICE_CONTROL_CMD_CAPTURE_IMAGE_TEST:
      FP_LOGE("fpTa_entryproxy  Can not perform capture image test in Release mode");
      break;
    case FP_SERVICE_CONTROL_CMD_NAV_EVENT_CONFIG:
      // Only the low seven bits pass, so 0x85 configures as 0x05.
      rc = nav_event_configure_dynamic(value & 0x7F);
      break;
    case FP_SERVICE_CONTROL_CMD_GET_IMG_BIT_WIDTH:
      // Sends SET_PROPERTY with tag 10 and value 0; the reply's result word is the answer.
      rc = hal_configuration(FP_PROPERTY_IMG_BIT_WIDTH, 0);
      FP_LOGD("fpTa_entryproxy service_control FP_SERVICE_CONTROL_CMD_GET_IMG_BIT_WIDTH received,result = %d", rc);
      break;
    case FP_SERVICE_CONTROL_CMD_RESET_INJECT_IDX:
      // Sets the index that after_image_captured sends with the next injection and then advances.
      g_inject_img_idx.store(value);
      FP_LOGD("fpTa_entryproxy service_control reset inject image idx to %d", value);
      rc = 0;
      break;
    case FP_SERVICE_CONTROL_CMD_EMULATE_POWER_KEY:
      FP_LOGE("fpTa_entryproxy  Can not perform FP_SERVICE_CONTROL_CMD_EMULATE_POWER_KEY test in Release mode");
      break;
    case FP_SERVICE_CONTROL_CMD_DBG_FINGER_STATUS_VERFICATE:
      rc = dbg_finger_status_verficate(value);
      break;
    default:
      break;
  }
  return rc;
}

int32_t fpTaEntryProxy::hal_configuration(int32_t tag, int32_t value) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // A failed build maps to FP_HAL_NO_MEMORY and a failed send to FP_HAL_IO_ERROR. Otherwise the
  // trusted application's own result word is returned unchanged.
  if (processor_->constructSetProperityCmd(tag, value) != 0) {
    FP_LOGE("fpTa_entryproxy constructSetProperityCmd error");
    return FP_HAL_NO_MEMORY;
  }
  if (processor_->sendCmd() != 0) {
    FP_LOGE("fpTa_entryproxy send cmd error");
    return FP_HAL_IO_ERROR;
  }
  auto rsp = static_cast<int32_t>(processor_->rsp_word(FP_FIELD_AT(fp_rsp_set_property, result)));
  FP_LOGD("fpTa_entryproxy hal_configuration tag = %d value = %d rsp = %d", tag, value, rsp);
  return rsp;
}

// ---------------------------------------------------------------------------
// Tests

int32_t fpTaEntryProxy::deep_sleep() {
  // Resets the chip without first switching the clock off, so the SPI clock is on for the command.
  // The clock is switched off afterwards whatever the command returned.
  reset_chip(false);
  int32_t rc = send_no_payload(TCI_FP_CMD_DEEP_SLEEP);
  if (device_ != nullptr) device_->DisableSPICLK();
  if (rc != 0) FP_LOGD("fpTa_entryproxy deep_sleep ERROR!! :%d", rc);
  return rc;
}

int32_t fpTaEntryProxy::check_board() {
  reset_chip(false);
  int32_t rc = send_no_payload(TCI_FP_CMD_CHECKBOARD_TEST);
  // The chip is put back to sleep on success and on failure alike. deep_sleep's own result is
  // dropped, so the caller sees only the checkerboard command's result.
  deep_sleep();
  if (rc == 0) FP_LOGD("fpTa_entryproxy do_check_board_cmd OK!!");
  else FP_LOGE("fpTa_entryproxy do_check_board_cmd ERROR!!");
  return rc;
}

int32_t fpTaEntryProxy::self_test() {
  reset_chip(false);
  int32_t rc;
  // Unlike hal_configuration, a missing processor or a failed build yields FP_HAL_UNAVAILABLE
  // rather than FP_HAL_NO_MEMORY.
  if (processor_ == nullptr || processor_->constructSetProperityCmd(FP_PROPERTY_SELF_TEST, 0) != 0) {
    rc = FP_HAL_UNAVAILABLE;
  } else if (processor_->sendCmd() != 0) {
    rc = FP_HAL_IO_ERROR;
  } else {
    rc = static_cast<int32_t>(processor_->rsp_word(FP_FIELD_AT(fp_rsp_set_property, result)));
    FP_LOGD("fpTa_entryproxy SET_PROPERTY_CMD_SELFTEST,result = %d", rc);
  }
  deep_sleep();
  if (rc != 0) FP_LOGD("fpTa_entryproxy doSelftestCmd ERROR!! :%d", rc);
  return rc;
}

int32_t fpTaEntryProxy::finger_detect_val_debug(int32_t gain, int32_t shift, int32_t pixctl, uint8_t* /*buffer*/,
                                                int32_t /*length*/) {
  // Past the start-up check this always returns FP_HAL_INVALID_ARGUMENT; the buffer is never
  // touched.
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  FP_LOGD("fpTa_entryproxy %s invoked, gain:0x%x, shift:0x%x, pixctl:0x%x", kValDebugSignature, gain, shift, pixctl);
  FP_LOGI("fpTa_entryproxy  %s is disabled in release mode", kValDebugSignature);
  return FP_HAL_INVALID_ARGUMENT;
}

// Sends nothing and always answers FP_HAL_UNAVAILABLE, even before start-up.
int32_t fpTaEntryProxy::dbg_finger_status_verficate(int32_t value) {
  FP_LOGD("fpTa_entryproxy dbg_finger_status_verficate invoked,para=%d", value);
  const int32_t rc = FP_HAL_UNAVAILABLE;
  FP_LOGD("fpTa_entryproxy dbg_finger_status_verficate result:%d", rc);
  return rc;
}

fpTestIntf* fpTaEntryProxy::get_test_intf() {
  // Created on the first call and reused afterwards. If the allocation fails, null is returned and
  // the next call tries again.
  if (test_intf_ == nullptr) {
    test_intf_ = new (std::nothrow) fpTestIntfTaImpl();
    if (test_intf_ != nullptr) test_intf_->setTaProxy(this);
  }
  return test_intf_;
}

// ---------------------------------------------------------------------------
// Image size, quality and retrieval

int32_t fpTaEntryProxy::get_image_size(int32_t* width, int32_t* height) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // The dimensions are cached. The command goes out only while either one is still 0, so for
  // example a 160x160 answer is fetched once and then copied out on later calls.
  if (width_ == 0 || height_ == 0) {
    // A failed command still returns 0 and leaves the outputs as they were, so callers set them to
    // 0 beforehand, as the image helpers below do.
    if (send_no_payload(TCI_FP_CMD_GET_IMGAGE_DIMENTION) != 0) return 0;
    processor_->processGetImgFormatRsp(&width_, &height_);
  }
  if (width != nullptr) *width = width_;
  if (height != nullptr) *height = height_;
  return 0;
}

int32_t fpTaEntryProxy::get_image_quality(int32_t* area, int32_t* condition, int32_t* quality) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // A failed command also returns 0, with the outputs left as the caller set them. The log shows 0
  // for any output pointer that is null.
  if (send_no_payload(TCI_FP_CMD_GET_IMAGE_QUALITY) == 0) {
    processor_->processGetImageQualityRsp(area, condition, quality);
  }
  FP_LOGD("fpTa_entryproxy do_get_image_quality_cmd End area:%d, condition:%d, quality:%d",
          area != nullptr ? *area : 0, condition != nullptr ? *condition : 0, quality != nullptr ? *quality : 0);
  return 0;
}

int32_t fpTaEntryProxy::retrive_bmp(const uint8_t** data, size_t* len, int32_t enhance) {
  if (send_one(TCI_FP_CMD_RETRIVE_IMAGE, enhance) != 0) return 0;
  const uint8_t* bytes = nullptr;
  size_t count = 0;
  // The reply is read into locals first, so the caller's outputs change only when both the send
  // and the parse succeed.
  if (processor_->process_retrive_bmp_rsp(&bytes, &count) != 0) return 0;
  if (data != nullptr) *data = bytes;
  if (len != nullptr) *len = count;
  FP_LOGD("fpTa_entryproxy retrive bmp buffer len = %zu, sensor_bit_width = %d, img_enhancement=%d", count,
          sensor_16bit_ != 0 ? 16 : 8, enhance);
  return 0;
}

// Follows the sensor's bit width, as get_captured_img_from_ta's choice between TIFF and BMP does.
const char* fpTaEntryProxy::get_img_suffix() const { return sensor_16bit_ != 0 ? "tiff" : "bmp"; }

int32_t fpTaEntryProxy::get_captured_img_from_ta(const char* path) {
  int32_t enhance = get_fp_config_feature_enhancement_bmp_before_save();
  int32_t width = 0;
  int32_t height = 0;
  // The results of get_image_size and retrive_bmp are ignored here. Their failures surface as zero
  // dimensions or null data, which the check below rejects.
  get_image_size(&width, &height);
  const uint8_t* data = nullptr;
  size_t len = 0;
  retrive_bmp(&data, &len, enhance);
  // The file takes width x height pixels: an image shorter than that would
  // be read past its end.
  size_t pixels = width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
  // For example, a 160x160 image needs at least 25600 bytes at 8 bits or 51200 bytes at 16 bits;
  // any bytes past that are not written.
  if (data == nullptr || len == 0 || pixels == 0 || len < pixels * (sensor_16bit_ != 0 ? 2 : 1)) {
    FP_LOGE("fpTa_entryproxy retrive image error");
    return FP_HAL_INVALID_ARGUMENT;
  }
  FP_LOGD("fpTa_entryproxy retrive bmp size = %zu,sensor_img_bit_width= %d", len, sensor_16bit_ != 0 ? 16 : 8);
  if (sensor_16bit_ != 0) return TIFFSaveFile(path, data, width, height);
  return save_bmp(path, data, width, height);
}

int32_t fpTaEntryProxy::split_transfer_bmp(uint8_t** data, size_t* len, int32_t flag) {
  if (data == nullptr || len == nullptr || processor_ == nullptr) return FP_HAL_INVALID_ARGUMENT;
  int32_t width = 0;
  int32_t height = 0;
  get_image_size(&width, &height);
  if (width <= 0 || height <= 0) return FP_HAL_INVALID_ARGUMENT;
  // For example, 160x160 at 8 bits makes 25600 bytes, fetched in 18 requests: 17 of 1500 bytes and
  // a final one of 100.
  size_t total = static_cast<size_t>(width) * static_cast<size_t>(height) * (sensor_16bit_ != 0 ? 2 : 1);
  auto* buffer = static_cast<uint8_t*>(fp_malloc(total));
  if (buffer == nullptr) return FP_HAL_NO_MEMORY;
  size_t received = 0;
  int32_t rc = 0;
  while (received < total) {
    size_t remaining = total - received;
    size_t expected = remaining < kSplitChunk ? remaining : kSplitChunk;
    FP_LOGD("fpTa_entryproxy  remaining:%zd, chunk_size:%zd, buff_len:%zd, MAX_STORE_CHUNK:%d",
            static_cast<ssize_t>(remaining), static_cast<ssize_t>(expected), static_cast<ssize_t>(total),
            static_cast<int>(kSplitChunk));
    // Each request carries the same flag, so the position within the image is what the trusted
    // application reports, checked below.
    rc = send_one(TCI_FP_CMD_STORE_SPLIT_BMP, flag);
    if (rc != 0) {
      FP_LOGE("fpTa_entryproxy TCI_FP_CMD_STORETEMPLATE error! Ret:%d", rc);
      break;
    }
    const uint8_t* piece = nullptr;
    size_t piece_len = 0;
    uint32_t left = 0;
    // Each reply must carry exactly min(remaining, 1500) bytes. Any other size ends the transfer
    // with FP_HAL_UNAVAILABLE.
    if (processor_->process_get_byte_array_rsp(&piece, &piece_len, &left) != 0 || piece_len != expected) {
      FP_LOGE("fpTa_entryproxy get template array failed! chunk_size:%zu, buff_len:%zu", piece_len, total);
      rc = FP_HAL_UNAVAILABLE;
      break;
    }
    // The reported remainder must match the local count: after the first of the 25600-byte
    // example's replies it must be 24100, and after the last it must be 0.
    if (left != remaining - expected) {
      FP_LOGE("fpTa_entryproxy %s, remaning data size out of sync, expected %zu, got %d", kSplitSignature,
              remaining - expected, static_cast<int32_t>(left));
      rc = FP_HAL_OUT_OF_SYNC;
      break;
    }
    // The earlier length check bounds the copy, since piece_len equals expected and expected never
    // exceeds total minus received.
    memcpy(buffer + received, piece, piece_len);
    received += piece_len;
  }
  // On any failure the partial buffer is freed here, and *data and *len are not written.
  if (rc != 0) {
    fp_free(buffer);
    return rc;
  }
  *data = buffer;
  *len = total;
  return 0;
}

int32_t fpTaEntryProxy::send_block_upack_to_ta(const uint8_t* data, size_t total) {
  // A zero total sends nothing and returns 0.
  if (processor_ == nullptr || (data == nullptr && total != 0)) return FP_HAL_INVALID_ARGUMENT;
  constexpr size_t kPiece = fpTaCmdProcessor::kMaxBlockBytes;
  size_t offset = 0;
  int32_t rc = 0;
  bool out_of_sync = false;
  while (offset < total) {
    size_t remaining = total - offset;
    size_t piece = remaining < kPiece ? remaining : kPiece;
    FP_LOGD("fpTa_entryproxy file size:%zu, chunk_size:%zu, remaining:%zu, offset:%zu", total, piece, remaining,
            offset);
    // Each command carries the whole transfer's size along with this piece's size. A failed build
    // or send ends the transfer at once with its own result.
    if (processor_->construct_send_block_to_ta_cmd(reinterpret_cast<const char*>(data + offset), total, piece) != 0) {
      return FP_HAL_UNAVAILABLE;
    }
    rc = processor_->sendCmd();
    if (rc != 0) return rc;
    offset += piece;
    auto left = static_cast<int32_t>(processor_->rsp_word(FP_FIELD_AT(fp_rsp_send_block_to_ta, left)));
    FP_LOGD("fpTa_entryproxy remain_rsp: %d", left);
    // After this piece the trusted application must report exactly total minus offset still to
    // come, so 0 after the last piece.
    if (static_cast<int64_t>(left) != static_cast<int64_t>(total - offset)) {
      FP_LOGE("fpTa_entryproxy %s, remaning data size out of sync, expected %zu, got %d", kBlockSignature,
              total - offset, left);
      // The rest still goes, but a transfer the trusted application lost
      // track of is not a success.
      out_of_sync = true;
      // rc is overwritten by the next piece's send, so the flag is what keeps a mismatch from
      // being lost once the loop ends.
      rc = FP_HAL_UNAVAILABLE;
    }
  }
  return out_of_sync ? FP_HAL_UNAVAILABLE : rc;
}

// ---------------------------------------------------------------------------
// Image injection

int32_t fpTaEntryProxy::inject_img_data(int32_t /*width*/, int32_t /*height*/, int32_t len, const uint8_t* image) {
  FP_LOGD("fpTa_entryproxy inject_img_data invoked, data_len = %d", len);
  // Width and height are not read. A length of 0 is accepted and empties the store.
  if (len < 0 || len > FP_TOOL_IMAGE_BYTES || (image == nullptr && len != 0)) {
    FP_LOGE("fpTa_entryproxy inject_img_data bad length %d", len);
    return FP_HAL_INVALID_ARGUMENT;
  }
  InjectStore& store = inject_store();
  std::lock_guard<std::mutex> lock(store.mu);
  // The new image replaces the previous one in the process-wide store. It only reaches the trusted
  // application on the next after_image_captured.
  if (len != 0) memcpy(store.image, image, static_cast<size_t>(len));
  store.length = len;
  return 0;
}

int32_t fpTaEntryProxy::after_image_captured() {
  FP_LOGD("fpTa_entryproxy after_image_captured invoked, inject img to ta,idx = %d", g_inject_img_idx.load());
  // A stop request is answered before the 200 ms delay, and the index is not advanced.
  if (stop_.load()) return FP_HAL_STOPPED;
  fp_sleep_ms(kInjectDelayMs);
  // Without a processor nothing is sent and the index stays as it was.
  if (processor_ == nullptr) return 0;
  InjectStore& store = inject_store();
  {
    std::lock_guard<std::mutex> lock(store.mu);
    // The build and send results are ignored, and the index advances after each attempt: an
    // attempt with index 3 leaves it at 4.
    if (processor_->constructInjectloadCmd(reinterpret_cast<const char*>(store.image), store.length,
                                           g_inject_img_idx.load()) == 0) {
      processor_->sendCmd();
    }
  }
  g_inject_img_idx.fetch_add(1);
  return 0;
}

int32_t fpTaEntryProxy::read_inject_image(uint8_t* buffer, int32_t capacity, int32_t index, int32_t* width,
                                          int32_t* height, int32_t* length) {
  char path[4096];
  // The index is zero-padded to four digits, so index 7 reads "0007.bmp" in the injection folder.
  snprintf(path, sizeof path, "%s/%04d.bmp", kInjectImageFolder, index);
  FP_LOGD("fpTa_entryproxy read_inject_image invoked, filename = %s", path);
  return read_bmp_data(path, buffer, capacity, length, width, height);
}

// ---------------------------------------------------------------------------
// Template files

int32_t fpTaEntryProxy::read_file(const char* path, char** data, size_t* length) {
  if (path == nullptr || data == nullptr || length == nullptr) return FP_HAL_INVALID_ARGUMENT;
  *data = nullptr;
  *length = 0;
  FILE* f = fp_device_fopen(path, "rb");
  // A leftover ".bak" is the state saveTpls2File leaves when its write finished but its final
  // rename did not, so the backup is moved over the missing file and opened instead.
  if (f == nullptr) {
    char backup[4096];
    snprintf(backup, sizeof backup, "%s.bak", path);
    FILE* b = fp_device_fopen(backup, "rb");
    if (b != nullptr) {
      fclose(b);
      char host_backup[4096];
      char host_path[4096];
      // rename needs host paths, so both names are mapped first. If either mapping fails, the
      // rename is skipped, the reopen fails, and an empty file is created below.
      if (fp_device_path(backup, host_backup, sizeof host_backup) == 0 &&
          fp_device_path(path, host_path, sizeof host_path) == 0) {
        rename(host_backup, host_path);
      }
      f = fp_device_fopen(path, "rb");
    }
  }
  // When no file can be read, an empty one is created and 0 is returned with *data null and
  // *length 0, so callers must accept a null buffer on success.
  if (f == nullptr) {
    f = fp_device_fopen(path, "wb+");
    if (f == nullptr) {
      FP_LOGE("fpTa_entryproxy error: %s creat file failed!", path);
      return FP_HAL_INVALID_ARGUMENT;
    }
    FP_LOGE("WARNINGG: first creat template file, can read nothing to TA!!!");
    fclose(f);
    return 0;
  }
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    FP_LOGE("%s stat failed with error %s", path, strerror(errno));
    fclose(f);
    return FP_HAL_UNAVAILABLE;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // At least one byte is allocated, so an empty file still gives a non-null fp_malloc buffer.
  // *length is what fread actually returned, which can be less than the size stat reported.
  char* buffer = static_cast<char*>(fp_malloc(size > 0 ? size : 1));
  if (buffer == nullptr) {
    FP_LOGE("malloc error!!!");
    fclose(f);
    return FP_HAL_NO_MEMORY;
  }
  size_t got = fread(buffer, 1, size, f);
  fclose(f);
  *data = buffer;
  *length = got;
  return 0;
}

int32_t fpTaEntryProxy::saveTpls2File(const char* path, const uint8_t* data, int32_t len) {
  // The new contents go to "<path>.bak" first and are then renamed over the path, so the path
  // never holds a partly written file.
  if (path == nullptr || len < 0 || (data == nullptr && len != 0)) return FP_HAL_INVALID_ARGUMENT;
  char backup[4096];
  // snprintf reports the length it needed; a value that does not fit in the buffer means the
  // backup name was cut short.
  if (snprintf(backup, sizeof backup, "%s.bak", path) >= static_cast<int>(sizeof backup)) {
    FP_LOGE("%s input:path too long", path);
    return FP_HAL_IO_ERROR;
  }
  char host_backup[4096];
  char host_path[4096];
  if (fp_device_path(backup, host_backup, sizeof host_backup) != 0 ||
      fp_device_path(path, host_path, sizeof host_path) != 0) {
    FP_LOGE("%s input:path too long", path);
    return FP_HAL_IO_ERROR;
  }
  // O_TRUNC discards any earlier backup, and the file is created with mode 0660.
  int fd = open(host_backup, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) {
    FP_LOGE("fpTa_entryproxy  file open error,errno=%d,path=%s", errno, backup);
    return FP_HAL_IO_ERROR;
  }
  ssize_t written = len > 0 ? write(fd, data, static_cast<size_t>(len)) : 0;
  fsync(fd);
  close(fd);
  // A short write fails with FP_HAL_IO_ERROR and leaves the backup in place; read_file only uses
  // such a backup when the main file is missing.
  if (written != len) return FP_HAL_IO_ERROR;
  // The result is rename's own return value, 0 or -1, not one of the HAL's status codes.
  return rename(host_backup, host_path);
}
