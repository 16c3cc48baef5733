// The extension socket service: a tool on the device drives the sensor for
// factory tests, tuning and image capture over the UNIX stream socket
// "/data/vorantis/socket". One service thread serves one client at a time.
// Each request is a u32 command id (20 to 37) and its arguments; the reply
// on the same socket begins with EXTENSION_RSP_MAGIC. Results that come
// later (captured image, finger-detect result, authentication result,
// extended information) are reports on the data socket, whose other end the
// service passes to the client when it connects.
//
// A request is read whole before the facade's lock is taken; the lock is
// held only around stopping the worker, the test-interface call and letting
// the worker go on, so a client that stalls mid-request never blocks the
// framework. Reports are written by the worker; a client that does not read
// them cannot stall it: the facade's stop handshake wakes a report write,
// which drops the report and ends that client's connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "extension_socket.h"
#include "fp_tool_service.h"

class fpDameonImpl;
class fpTacImpl;
class fpTestIntf;
class thread_task;

constexpr uint32_t EXTENSION_RSP_MAGIC = 0x00C03D06;

// Report ids on the data socket.
enum {
  EXTENSION_REPORT_CAPTURE_IMAGE = 12,
  EXTENSION_REPORT_FINGER_DETECT = 13,
  EXTENSION_REPORT_AUTH_RESULT = 14,
  EXTENSION_REPORT_EXT_INFO = 15,
};

// What a client may send at most: key codes of command 35, body bytes of
// command 37 (a head and a whole image).
constexpr uint32_t EXTENSION_MAX_KEYS = 64;
constexpr uint32_t EXTENSION_MAX_EXT_BODY = 25612;

// socket_handler answers FP_HAL_STOPPED when the service is being destroyed.

class fpExtension;

// The one client connection the service thread serves.
struct socket_connection_t {
  extension_socket* cmd_socket;
  extension_socket* data_socket;
  int32_t capture_mode;
  fpExtension* service;
};

class fpExtension : public fpToolService {
 public:
  // Borrows the test interface of `tac` (the proxy keeps it) and starts the
  // service thread. `socket_path` is the device path of the socket.
  fpExtension(thread_task* task, fpTacImpl* tac, fpDameonImpl* daemon,
              const char* socket_path = "/data/vorantis/socket");
  // Stops the thread (request_exit, join); the test interface stays with the
  // proxy.
  // The facade stops the worker before: no task of this service runs.
  ~fpExtension() override;
  fpExtension(const fpExtension&) = delete;
  fpExtension& operator=(const fpExtension&) = delete;

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // Whether the service thread started.
  bool started() const { return thread_started_; }
  // The exit flag.
  int32_t try_exit();
  // Sets the exit flag and wakes the service thread's wait; from then on no
  // request reaches the worker or the test interface.
  void request_exit();
  void stop_posting() override { request_exit(); }

  // The facade's stop handshake brackets its wait for the worker with these:
  // a report being written, or one that would have to wait for the client,
  // is dropped and ends its connection.
  void begin_worker_stop() override;
  void end_worker_stop() override;

  // Serves one connection until the peer closes, a transfer fails, an
  // unknown id arrives (0 or the failing code) or the exit flag is seen
  // (FP_HAL_STOPPED).
  int32_t socket_handler(socket_connection_t* connection);

  // Reports from the test assistant (worker thread): 14 and 15. 0 when no
  // client is connected (the report is dropped) or the first failing
  // write's code; FP_HAL_INVALID_ARGUMENT for a negative info length.
  int32_t report_auth_result(int32_t fid, int32_t auth_time) override;
  int32_t report_ext_info(int32_t subid, const int32_t* info) override;

 private:
  static void* extension_worker(void* self);
  static void capture_task(void* self);
  static void finger_detect_task(void* self);
  void serve();
  // Releases the connection's sockets once no report holds the data socket.
  void release_connection();
  // Wakes a report write that waits for the client (service mutex held).
  void wake_writer_locked();

  // Command handlers: 0, or the code that ends the connection.
  int32_t dispatch(uint32_t id);
  int32_t do_status_cmd(uint32_t id);
  int32_t do_get_finger_rect_cnt_cmd();
  int32_t do_get_size_cmd();
  int32_t do_set_property_cmd();
  int32_t do_get_image_quality_cmd();
  int32_t do_get_template_ids_cmd();
  int32_t do_get_finger_rect_cmd();
  int32_t do_capture_raw_image_cmd();
  int32_t do_tool_control_cmd();
  int32_t do_self_test_cmd();
  int32_t do_check_board_cmd();
  int32_t do_navigator_addkey_cmd();
  int32_t do_finger_detect_test();
  int32_t do_cmd_ext();

  // Runs `call` under the facade's lock with the worker stopped: FP_HAL_OK;
  // nothing run and FP_HAL_UNAVAILABLE without a test interface,
  // FP_HAL_STOPPED once the exit flag is set. A read (`reading` names it; null
  // for a request that may end the framework's operation) is refused with
  // FP_HAL_BUSY while the framework's enrolment or authentication runs.
  template <class Call>
  int32_t with_worker_idle(const char* reading, Call call);
  // Installs `task` as the worker's one-shot task for this connection:
  // FP_HAL_OK, FP_HAL_STOPPED once the exit flag is set, FP_HAL_BUSY for a
  // read (named by `reading`) while the framework's operation runs.
  int32_t post(const char* reading, void (*task)(void*));

  // Report writing (worker): claims the data socket of the connection the
  // task was posted for (or the current one for serial 0), writes, and
  // lets go. A write that the stop handshake wakes ends the connection.
  class ReportWriter;

  thread_task* task_;
  fpTestIntf* test_intf_;
  fpDameonImpl* daemon_;
  char socket_path_[108];

  std::mutex mutex_;  // the service mutex
  std::condition_variable writer_done_;
  int32_t exit_ = 0;
  socket_connection_t connection_{};
  extension_socket* listen_socket_ = nullptr;
  // Which connection the record holds now (0 none); reports of a task go
  // only to the connection that posted it.
  uint64_t connection_serial_ = 0;
  uint64_t next_serial_ = 0;
  uint64_t posted_serial_ = 0;
  int32_t posted_mode_ = 0;
  bool writing_ = false;          // a report holds the data socket
  bool waiting_ = false;          // ... and waits for the client to read
  bool write_cancelled_ = false;  // ... and was woken: dropped, connection ends
  bool stopping_ = false;         // the facade is stopping the worker
  bool releasing_ = false;        // the service thread is releasing the connection

  pthread_t thread_{};
  bool thread_started_ = false;
};
