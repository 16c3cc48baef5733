// The HAL library's proxy of the trusted application. Every operation of the
// enrolment, authentication, enumeration, removal, navigation and tool flows
// reaches the secure world through one virtual operation of `fpTaProxy`,
// which `fpTaEntryProxy` carries out as trusted-application commands through
// its command processor and as device-node operations of its `fpGpioHal`.
//
// The flows see only `fpTaProxy`, so they can run against a scripted proxy.
// A failed start-up leaves a proxy whose command operations all return FP_HAL_UNAVAILABLE
// (logged as "error fpTaProxy is not inited"); `open_hal` then returns 0 and
// `post_enroll` 1.
//
// Waits for a finger are built here: WAIT_FOR_FINGER arms the sensor, the
// device node waits for its interrupt, CHECK_FINGER_PRESENT confirms the
// covered zones. `set_stop_status(true)` from any thread ends every wait,
// capture and navigation loop with FP_HAL_STOPPED.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fpGpioHal.h"
#include "fpTestIntfTaImpl.h"
#include "fp/fp_lib_data.h"
#include "fp/hw_auth_token.h"
#include "fp_hal_status.h"
#include "fp_tee_qsee.h"

class fpTacImpl;
class fpTestIntf;
class fpTestIntfTaImpl;
class fpTaCmdProcessor;

// Capture styles of `capture_img` (bits).
enum {
  FP_CAPTURE_WAIT_FINGER_UP = 1,    // first wait until the finger is lifted
  FP_CAPTURE_WAIT_FINGER_DOWN = 2,  // wait for a finger instead of failing without one
};

// WAIT_FOR_FINGER modes.
enum {
  FP_WAIT_MODE_FINGER_UP = 0,
  FP_WAIT_MODE_FINGER_DOWN = 1,
  FP_WAIT_MODE_NAVIGATION = 2,
};

constexpr int32_t FP_PROXY_DEVICE_ID = 0x77777777;  // open_hal's result on success

// Service-control ids the proxy serves.
enum {
  FP_SERVICE_CONTROL_CMD_SET_ENROLL_NUM = 1,
  FP_SERVICE_CONTROL_CMD_CHECK_BOARD = 110,
  FP_SERVICE_CONTROL_CMD_SELF_TEST = 111,
  FP_SERVICE_CONTROL_CMD_FINGER_DETECT_TEST = 112,
  FP_SERVICE_CONTROL_CMD_CAPTURE_IMAGE_TEST = 113,
  FP_SERVICE_CONTROL_CMD_NAV_EVENT_CONFIG = 120,
  FP_SERVICE_CONTROL_CMD_GET_IMG_BIT_WIDTH = 121,
  FP_SERVICE_CONTROL_CMD_RESET_INJECT_IDX = 5014,
  FP_SERVICE_CONTROL_CMD_EMULATE_POWER_KEY = 5017,
  FP_SERVICE_CONTROL_CMD_DBG_FINGER_STATUS_VERFICATE = 5021,
};

// Property tags of SET_PROPERTY that the HAL itself sends.
enum {
  FP_PROPERTY_SELF_TEST = 3,
  FP_PROPERTY_IMG_BIT_WIDTH = 10,
  FP_PROPERTY_PREDICT_RESULT = 0x8003,
};

class fpTaProxy {
 public:
  virtual ~fpTaProxy();
  fpTaProxy(const fpTaProxy&) = delete;
  fpTaProxy& operator=(const fpTaProxy&) = delete;

  virtual int32_t get_screen_status() = 0;
  // FP_PROXY_DEVICE_ID once started; 0 when the start-up failed.
  virtual int32_t open_hal() = 0;
  virtual int32_t close_hal() = 0;
  virtual uint64_t pre_enroll() = 0;
  virtual int32_t post_enroll();
  virtual int32_t set_active_group(int32_t gid, const char* folder) = 0;
  // The argument is not read: the trusted application knows the group.
  virtual int32_t start_enroll(int32_t gid) = 0;
  virtual int32_t authorize_enrol(const hw_auth_token_t* token) = 0;
  virtual int32_t finish_enroll() = 0;
  virtual int32_t enroll_img(fp_lib_enroll_data_t* data) = 0;
  // `fid` is written whenever END_ENROLL succeeded, also when the store then
  // fails, so that the caller can take the finger out again.
  virtual int32_t enrol_store_template(int32_t gid, int32_t* fid) = 0;
  virtual int32_t capture_img(int32_t style) = 0;
  virtual int32_t begin_authenticate(uint64_t operation_id) = 0;
  virtual int32_t authenticate(int32_t gid, fp_lib_identify_data_t* result, int32_t* fid, hw_auth_token_t* token) = 0;
  virtual int32_t update_template() = 0;
  virtual int32_t end_authenticate() = 0;
  virtual int32_t delete_fid(int32_t gid, int32_t fid) = 0;
  virtual uint64_t get_authenticator_id() = 0;
  virtual int32_t get_enrolled_fid_cnts(int32_t* count) = 0;
  // `fids` holds at least five entries.
  virtual int32_t get_enrolled_fids(int32_t* fids, int32_t capacity, int32_t* count) = 0;
  virtual int32_t nav_loop() = 0;
  virtual int32_t set_stop_status(bool stop) = 0;
  virtual bool get_stop_status();
  virtual bool get_init_status();
  // The proxy's one test interface, the same on every call; it stays the
  // proxy's (callers never delete it).
  virtual fpTestIntf* get_test_intf() = 0;
  virtual int32_t service_control(int32_t id, int32_t value) = 0;
  virtual int32_t print_system_info() = 0;
  virtual int32_t get_image_quality(int32_t* area, int32_t* condition, int32_t* quality) = 0;
  virtual int32_t get_image_size(int32_t* width, int32_t* height) = 0;
  virtual int32_t hal_configuration(int32_t tag, int32_t value) = 0;
  virtual int32_t finger_detect_test() = 0;
  virtual int32_t finger_detect_val_debug(int32_t gain, int32_t shift, int32_t pixctl, uint8_t* buffer,
                                          int32_t length) = 0;
  virtual int32_t deep_sleep() = 0;

 protected:
  explicit fpTaProxy(fpTacImpl* owner) : owner_(owner) {}

  int32_t sensor_16bit_ = 0;  // 1 when the sensor delivers 16 bits per pixel
  fpTacImpl* owner_;          // kept for the operation layer; not used here
  // Written under the device's poll mutex, read by the loops without it.
  std::atomic<bool> stop_{false};
  bool initialized_ = false;
};

// The operations a proxy carries out, as the class that implements
// fpTaProxy declares them (the proxy and the tests' scripted proxy): every
// pure operation and post_enroll, in slot order.
#define FP_TA_PROXY_OVERRIDES                                                                              \
  int32_t get_screen_status() override;                                                                     \
  int32_t open_hal() override;                                                                              \
  int32_t close_hal() override;                                                                             \
  uint64_t pre_enroll() override;                                                                           \
  int32_t post_enroll() override;                                                                           \
  int32_t set_active_group(int32_t gid, const char* folder) override;                                       \
  int32_t start_enroll(int32_t gid) override;                                                               \
  int32_t authorize_enrol(const hw_auth_token_t* token) override;                                           \
  int32_t finish_enroll() override;                                                                         \
  int32_t enroll_img(fp_lib_enroll_data_t* data) override;                                                  \
  int32_t enrol_store_template(int32_t gid, int32_t* fid) override;                                         \
  int32_t capture_img(int32_t style) override;                                                              \
  int32_t begin_authenticate(uint64_t operation_id) override;                                               \
  int32_t authenticate(int32_t gid, fp_lib_identify_data_t* result, int32_t* fid, hw_auth_token_t* token)   \
      override;                                                                                             \
  int32_t update_template() override;                                                                       \
  int32_t end_authenticate() override;                                                                      \
  int32_t delete_fid(int32_t gid, int32_t fid) override;                                                    \
  uint64_t get_authenticator_id() override;                                                                 \
  int32_t get_enrolled_fid_cnts(int32_t* count) override;                                                   \
  int32_t get_enrolled_fids(int32_t* fids, int32_t capacity, int32_t* count) override;                      \
  int32_t nav_loop() override;                                                                              \
  int32_t set_stop_status(bool stop) override;                                                              \
  fpTestIntf* get_test_intf() override;                                                                     \
  int32_t service_control(int32_t id, int32_t value) override;                                              \
  int32_t print_system_info() override;                                                                     \
  int32_t get_image_quality(int32_t* area, int32_t* condition, int32_t* quality) override;                  \
  int32_t get_image_size(int32_t* width, int32_t* height) override;                                         \
  int32_t hal_configuration(int32_t tag, int32_t value) override;                                           \
  int32_t finger_detect_test() override;                                                                    \
  int32_t finger_detect_val_debug(int32_t gain, int32_t shift, int32_t pixctl, uint8_t* buffer, int32_t length) \
      override;                                                                                             \
  int32_t deep_sleep() override;

// The template store's throttle: after a template update the proxy stores
// the database at most once per the configuration's store time
// (`fp_config_feature_auth_hal_control_store_time`), counted from the last
// store. The first update of a session stores at once when something
// changed.
struct fp_store_throttle {
  bool started = false;       // an update has run in this session
  int64_t last_store_us = 0;  // the last store, on the HAL timers' clock
  int32_t interval_ms = 0;    // the store time, read at the first update
};

// What a HAL session keeps for its proxy: its own session with the trusted
// application and the template store's throttle.
struct fpTaLink {
  fpQseeSession transport;
  fp_store_throttle store_throttle;
};

class fpTaEntryProxy : public fpTaProxy, public fpGpioHalOwner, public fpTestIntfTaHost {
 public:
  // Starts the device node and the trusted application (see the class
  // comment); a failed step leaves the proxy not initialised. With `link`
  // (a HAL session's) the proxy talks through the link's session and keeps
  // its throttle there; without one it uses the process's session
  // (fpQseeSession::process()) and a throttle of its own.
  explicit fpTaEntryProxy(fpTacImpl* owner, fpTaLink* link = nullptr);
  ~fpTaEntryProxy() override;

  // The proxy and its parts come from the HAL's counting allocator, so that
  // out-of-memory paths can be driven; a failed allocation yields null.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // post_enroll ends the enrolment challenge: PRE_ENROLL, whose fresh
  // challenge is dropped unseen. 0, or the command's failure.
  FP_TA_PROXY_OVERRIDES

  // What the device node asks of its owner.
  bool stop_requested() override { return stop_.load(); }
  bool read_reg(uint32_t reg, int32_t* value) override;

  fpTaCmdProcessor* cmd_processor() override { return processor_; }

  // Templates.
  int32_t store_template();
  int32_t load_template();
  const char* template_path() const { return template_path_; }

  // Waits and capture (the test interface uses them too).
  int32_t CaptureWaitFingerUp() override;
  int32_t CaptureWaitFingerDown() override;
  int32_t finger_up_wait_irq();
  int32_t check_finger_present_status(int32_t mode);
  int32_t NavWaitFingerDown();
  int32_t CaptureImageExecution();

  // Tests and images.
  int32_t check_board() override;
  int32_t self_test() override;
  // 0 always; on success *data points into the processor's reply buffer
  // (valid until the next command) and *len holds the byte count; when the
  // command fails both stay as they were.
  int32_t retrive_bmp(const uint8_t** data, size_t* len, int32_t enhance) override;
  // FP_HAL_INVALID_ARGUMENT for a length below 0 or above FP_TOOL_IMAGE_BYTES (store unchanged).
  int32_t inject_img_data(int32_t width, int32_t height, int32_t len, const uint8_t* image) override;
  int32_t get_captured_img_from_ta(const char* path);
  const char* get_img_suffix() const;
  // On success *data is an fp_malloc buffer of *len bytes for the caller.
  int32_t split_transfer_bmp(uint8_t** data, size_t* len, int32_t flag);
  int32_t send_block_upack_to_ta(const uint8_t* data, size_t total);
  int32_t after_image_captured();
  int32_t read_inject_image(uint8_t* buffer, int32_t capacity, int32_t index, int32_t* width, int32_t* height,
                            int32_t* length);
  int32_t dbg_finger_status_verficate(int32_t value);

  // Files (kept for the tools; nothing in the library calls them).
  int32_t read_file(const char* path, char** data, size_t* length);
  int32_t saveTpls2File(const char* path, const uint8_t* data, int32_t len);

  uint32_t chip_revision() const { return chip_revision_; }
  uint32_t hardware_id() const { return hardware_id_; }
  fpGpioHal* device() { return device_; }

 private:
  bool not_inited() const;
  // The chip reset with its SPI clock on (ChipGpioReset, EnableSPICLK), with
  // the clock switched off before when `clock_off_first`; nothing without a
  // device node.
  void reset_chip(bool clock_off_first);
  // reset_chip(true), then WAIT_FOR_FINGER `mode`.
  int32_t reset_and_arm(int32_t mode);
  // The device node's interrupt wait: 0, FP_HAL_STOPPED (stopped or cancelled) or FP_HAL_UNAVAILABLE.
  int32_t wait_irq();
  // Command helpers: the send's result.
  int32_t send_no_payload(int32_t id);
  int32_t send_one(int32_t id, int32_t value);
  bool finger_up_needs_irq() const;

  int32_t width_ = 0;
  int32_t height_ = 0;
  fpTaCmdProcessor* processor_ = nullptr;
  fpGpioHal* device_ = nullptr;
  char template_path_[4096] = {};
  uint32_t chip_revision_ = 0;
  uint32_t hardware_id_ = 0;
  fpTestIntfTaImpl* test_intf_ = nullptr;
  bool session_opened_ = false;
  fpQseeSession* transport_;
  fp_store_throttle own_throttle_;
  fp_store_throttle* throttle_;
};

// Fetches the token key from keymaster64 and hands it to the trusted
// application with SET_AUTH_TOKEN_KEY through `processor`: 0, FP_HAL_UNAVAILABLE (no key),
// FP_HAL_NO_MEMORY (command not built), FP_HAL_IO_ERROR (not sent or refused). The proxy's
// qsee_set_auth_token_key operation is this call on its own processor.
int32_t qsee_set_auth_token_key(fpTaCmdProcessor* processor);

// Creates the one proxy of the operation layer over the session's `link`.
// It is returned also when the start-up failed (open_hal then tells); null
// only without memory.
fpTaProxy* create_ta_proxy(fpTacImpl* owner, fpTaLink* link = nullptr);
