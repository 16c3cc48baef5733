// The test assistant of the operation layer: what the flows need beyond the
// framework's contract (the finger-detect test, the comparison of the
// enrolled ids with the framework's settings file, the coverage ratio of an
// image, the authentication report to a connected tool), and the reporter of
// extended information, which in this system only refuses.
#pragma once

#include <atomic>
#include <cstdint>

class fpTaProxy;
class fpTacImpl;
class fpDameonImpl;

typedef void (*fp_finger_detect_cb)(int32_t result);

class fpTacAssistant {
 public:
  fpTacAssistant(fpTacImpl* tac, fpTaProxy* proxy, fpDameonImpl* daemon);
  virtual ~fpTacAssistant();
  fpTacAssistant(const fpTacAssistant&) = delete;
  fpTacAssistant& operator=(const fpTacAssistant&) = delete;

  // Waits for a finger (the proxy's finger-detect test) and hands the result
  // to `callback`; a stop is not reported.
  int32_t finger_detect(fp_finger_detect_cb callback);
  // Logs every enrolled id that the framework's settings file of `user_id`
  // does not list; changes nothing.
  void sync_fp_with_xml(int32_t user_id);
  // Coverage `area` as percent of the sensor, 0 to 100; 0 while the image
  // size is unknown.
  int32_t get_img_ratio(int32_t area);
  // Tells a connected tool an authentication's outcome when it asked for it.
  int32_t report_auth_result(int32_t fid, int32_t value);
  // Extended information {i32 length; length bytes} to a connected tool when
  // it asked for it; FP_HAL_INVALID_ARGUMENT for a negative length.
  int32_t report_ext_info(int32_t subid, const int32_t* info);

  // An authentication on the next injected image, with nothing told to the
  // framework: 1 match, 0 no match, or a negative code.
  int32_t injection_authenticate();
  // Enrolment on injected images: 1 starts, 4 takes one image (the images
  // still needed, 0 once the finger is stored), 2 finishes, 3 gives the id
  // of the last finger so enrolled (0 before any); FP_HAL_INVALID_ARGUMENT for any other
  // operation.
  int32_t injection_enroll(int32_t operation);

 private:
  fpTaProxy* proxy_;
  fpTacImpl* tac_;
  fpDameonImpl* daemon_;
  std::atomic<int32_t> last_injected_fid_{0};
};

// Extended information reports: not offered in release builds.
struct fp_ext_info_reporter {
  static int32_t construct_send_fid_msg(fpTacAssistant* assistant, int32_t kind, int32_t fid, int32_t remaining);
  static int32_t construct_send_authenticate_msg(fpTacAssistant* assistant, int32_t fid, int32_t match_result,
                                                 int32_t capture_time, int32_t identify_time, int32_t update_time);
};
