/*
 * Runs a local command-socket service for the fingerprint test tools on its own thread: it
 * listens, accepts one client at a time, checks the peer's credentials and hands the client one
 * end of a socket pair as its data socket. Request ids read from the command socket go through
 * dispatch to handlers that run test-interface calls under the daemon's lock with the worker held
 * idle, then answer with a magic word and result words. The capture and finger-detect tests are
 * posted as worker tasks and report later on the data socket through ReportWriter, tagged with the
 * connection's serial. `mutex_` guards the connection, the serials and the writer flags shared by
 * the service thread, the worker and destruction.
 */
#include "fp_extension.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fp/devroot.h"
#include "fpTac_impl.h"
#include "fpTestIntfTaImpl.h"
#include "fp_auth_statistical.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_tool_control.h"
#include "fpdaemon_impl.h"
#include "fpworker.h"
#include "jni_util.h"

namespace {

// dispatch returns this for an id with no handler; socket_handler then logs it and ends the
// connection with 0 rather than with an error.
constexpr int32_t kUnknownCommand = INT32_MIN;
// 248 bytes hold 62 32-bit template ids, all of which are sent whatever the count.
constexpr size_t kTemplateIdBytes = 248;
// 48 bytes hold the 12 words of one finger rectangle.
constexpr size_t kFingerRectBytes = 48;

// Gives socket_handler the log format for a failed request id; ids without their own entry, such
// as 25 (set property), get the generic text.
const char* failure_message(uint32_t id) {
  switch (id) {
    case 20: return "fp_extension start enroll failed : %d";
    case 21: return "fp_extension finish enroll failed : %d";
    case 22: return "fp_extension  do enroll image failed : %d";
    case 23: return "fp_extension  do fingerrect cnt failed : %d";
    case 24: return "fp_extension  do getsize failed : %d";
    case 26: return "fp_extension  do getImagequality  failed : %d";
    case 27: return "fp_extension  do gettemplateids  failed : %d";
    case 28: return "fp_extension  do getfingerrect  failed : %d";
    case 29: return "fp_extension  do capture raw image  failed : %d";
    case 30: return "fp_extension  do capture tool control  failed : %d";
    case 31: return "fp_extension  do_self_test_cmd failed : %d";
    case 32: return "fp_extension  do_check_board_cmd failed : %d";
    case 35: return "fp_extension  do_navigator_addkey_cmd failed : %d";
    case 36: return "fp_extension  do_finger_detect_test failed : %d";
    case 37: return "fp_extension  do_cmd_ext failed : %d";
    default: return "fp_extension  command failed : %d";
  }
}

// The reply on the command socket: each piece is its own write; the first
// that fails is logged by its position and ends the reply.
class Reply {
 public:
  // Failures are sticky: once a write fails, later pieces are skipped but still counted, so the
  // log names the failing piece. Example: magic at position 0 succeeds, word(count) at position 1
  // fails; it is logged as position 1, and rc() returns that error.
  explicit Reply(extension_socket* s) : s_(s) {}
  Reply& put(const void* bytes, size_t length) {
    if (rc_ == 0) {
      rc_ = extension_socket_put(s_, bytes, length);
      if (rc_ != 0) FP_LOGE("fp_extension extension_socket_put %d error: %d", pos_, rc_);
    }
    ++pos_;
    return *this;
  }
  // Sends the word as 4 bytes in host byte order.
  Reply& word(int32_t w) { return put(&w, sizeof w); }
  Reply& magic() { return word(static_cast<int32_t>(EXTENSION_RSP_MAGIC)); }
  int32_t rc() const { return rc_; }

 private:
  extension_socket* s_;
  int pos_ = 0;
  int32_t rc_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Reports

// Holds the data socket of one connection for the length of one report.
// The service thread does not release the socket while a writer holds it;
// it wakes a waiting write instead. A write that would wait while the
// worker is being stopped, or that is woken, drops the report and ends the
// connection.
class fpExtension::ReportWriter {
 public:
  // Claims the data socket only while a connection with a data socket exists and no other writer
  // holds it; a second writer stays unclaimed and drops its report. Serial 0 accepts the current
  // connection, any other serial must match it: a task posted on connection 3 that ends after
  // connection 4 began reports nothing.
  ReportWriter(fpExtension* s, uint64_t serial) : s_(s) {
    std::lock_guard<std::mutex> lock(s_->mutex_);
    if (s_->connection_serial_ == 0 || s_->connection_.data_socket == nullptr || s_->writing_) return;
    if (serial != 0 && serial != s_->connection_serial_) return;
    sock_ = s_->connection_.data_socket;
    s_->writing_ = true;
    s_->write_cancelled_ = false;
  }
  // A write that was woken or refused ends the connection by cancelling the command socket, which
  // wakes socket_handler's poll. Clearing the flags and notifying lets a waiting
  // release_connection go on.
  ~ReportWriter() {
    if (sock_ == nullptr) return;
    std::lock_guard<std::mutex> lock(s_->mutex_);
    if (s_->write_cancelled_ && s_->connection_.cmd_socket != nullptr) {
      FP_LOGE("fp_extension report dropped, the client does not read: connection ends");
      extension_socket_cancel(s_->connection_.cmd_socket);
    }
    s_->writing_ = false;
    s_->waiting_ = false;
    s_->writer_done_.notify_all();
  }
  bool claimed() const { return sock_ != nullptr; }

  // Sends without blocking and without SIGPIPE, so a closed peer gives an error code. Partial
  // sends loop; a full socket (EAGAIN, or a send of 0 bytes) waits for room, and any wait result
  // other than POLLOUT, FP_HAL_CANCELLED included, is returned.
  int32_t put(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < length) {
      ssize_t n = send(sock_->sockfd, p + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
      int32_t rc = wait_writable();
      if (rc != POLLOUT) return rc;
    }
    return 0;
  }
  int32_t word(int32_t w) { return put(&w, sizeof w); }

 private:
  // Checks for cancellation under the lock before waiting, so a stop or release that began earlier
  // is not missed; `waiting_` tells wake_writer_locked that a cancel will reach this poll. After
  // the poll, a cancellation overrides whatever the poll returned.
  int32_t wait_writable() {
    {
      std::lock_guard<std::mutex> lock(s_->mutex_);
      if (s_->write_cancelled_ || s_->stopping_ || s_->releasing_) {
        // Marking the write cancelled here too makes the destructor end the connection.
        s_->write_cancelled_ = true;
        return FP_HAL_CANCELLED;
      }
      s_->waiting_ = true;
    }
    int32_t rc = poll_extension_socket(sock_, POLLOUT);
    std::lock_guard<std::mutex> lock(s_->mutex_);
    s_->waiting_ = false;
    return s_->write_cancelled_ ? FP_HAL_CANCELLED : rc;
  }

  fpExtension* s_;
  extension_socket* sock_ = nullptr;
};

// Caller holds `mutex_`. Only a writer blocked in its poll is woken; one still sending sees the
// flags at its next wait.
void fpExtension::wake_writer_locked() {
  if (writing_ && waiting_ && !write_cancelled_) {
    write_cancelled_ = true;
    extension_socket_cancel(connection_.data_socket);
  }
}

// While `stopping_` is set, any report write that would have to wait is dropped instead of
// delaying the worker's stop.
void fpExtension::begin_worker_stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_writer_locked();
}

void fpExtension::end_worker_stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

// With no client the report is skipped and 0 returned. Layout: report id, then fid and auth_time.
int32_t fpExtension::report_auth_result(int32_t fid, int32_t auth_time) {
  ReportWriter w(this, 0);
  if (!w.claimed()) return 0;
  int32_t rc = w.word(EXTENSION_REPORT_AUTH_RESULT);
  if (rc != 0) {
    FP_LOGE("fp_extension extension_socket_put error: %d", rc);
    return rc;
  }
  int32_t body[2] = {fid, auth_time};
  rc = w.put(body, sizeof body);
  if (rc != 0) FP_LOGE("fp_extension extension_socket_put error1: %d", rc);
  return rc;
}

// `info[0]` is the byte count and the bytes follow from `info + 1`; null info sends a length of 0.
// Example: info = {6, ...} sends the id, subid, 6, then 6 bytes. The length is checked before the
// data socket is claimed.
int32_t fpExtension::report_ext_info(int32_t subid, const int32_t* info) {
  int32_t length = info != nullptr ? info[0] : 0;
  if (length < 0) {
    FP_LOGE("fp_extension report_ext_info invalid length: %d", length);
    return FP_HAL_INVALID_ARGUMENT;
  }
  ReportWriter w(this, 0);
  if (!w.claimed()) return 0;
  int32_t rc = w.word(EXTENSION_REPORT_EXT_INFO);
  if (rc != 0) {
    FP_LOGE("fp_extension extension_socket_put error: %d", rc);
    return rc;
  }
  int32_t head[2] = {subid, length};
  rc = w.put(head, sizeof head);
  if (rc != 0) {
    FP_LOGE("fp_extension extension_socket_put error1: %d", rc);
    return rc;
  }
  if (length > 0) {
    rc = w.put(info + 1, static_cast<size_t>(length));
    if (rc != 0) FP_LOGE("fp_extension extension_socket_put error2: %d", rc);
  }
  return rc;
}

// Reads the serial and mode that post took under `mutex_`, so a mode change or new connection
// after posting does not alter this run. The report is the id and result, and only on success the
// image length and bytes.
void fpExtension::capture_task(void* self) {
  auto* s = static_cast<fpExtension*>(self);
  uint64_t serial;
  int32_t mode;
  {
    std::lock_guard<std::mutex> lock(s->mutex_);
    serial = s->posted_serial_;
    mode = s->posted_mode_;
  }
  fp_capture_image_data_t record;
  int32_t result = fp_tool_capture(s->test_intf_, mode, &record);
  if (result != 0) FP_LOGE("fp_extension capture_result error:%d", result);
  {
    ReportWriter w(s, serial);
    if (w.claimed()) {
      const char* what = "report id";
      int32_t rc = w.word(EXTENSION_REPORT_CAPTURE_IMAGE);
      if (rc == 0) {
        what = "capture result";
        rc = w.word(result);
      }
      if (rc == 0 && result == 0) {
        what = "image";
        int32_t length = record.len;
        rc = w.word(length);
        if (rc == 0 && length > 0) rc = w.put(record.data, static_cast<size_t>(length));
      }
      if (rc != 0) FP_LOGE("fp_extension socket_write failed for %s %d", what, rc);
    }
  }
  fp_free(record.data);
}

// Reports the id and the test result to the connection that posted the task, if it is still the
// current one.
void fpExtension::finger_detect_task(void* self) {
  auto* s = static_cast<fpExtension*>(self);
  uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(s->mutex_);
    serial = s->posted_serial_;
  }
  int32_t result = fp_tool_finger_detect(s->test_intf_);
  ReportWriter w(s, serial);
  if (!w.claimed()) return;
  int32_t rc = w.word(EXTENSION_REPORT_FINGER_DETECT);
  if (rc == 0) rc = w.word(result);
  if (rc != 0) FP_LOGE("fp_extension socket_write failed for %s %d", "finger detect", rc);
}

// ---------------------------------------------------------------------------
// Life

void* fpExtension::operator new(size_t size) noexcept { return fp_malloc(size); }

void fpExtension::operator delete(void* p) noexcept { fp_free(p); }

// A null `tac` leaves `test_intf_` null, so every worker call answers FP_HAL_UNAVAILABLE. The path
// is truncated to the buffer. The service thread starts at once; a failed start is only logged,
// and `thread_started_` stops the destructor from joining.
fpExtension::fpExtension(thread_task* task, fpTacImpl* tac, fpDameonImpl* daemon, const char* socket_path)
    : task_(task), test_intf_(tac != nullptr ? tac->get_test_intf() : nullptr), daemon_(daemon) {
  snprintf(socket_path_, sizeof socket_path_, "%s", socket_path);
  connection_.service = this;
  int rc = pthread_create(&thread_, nullptr, extension_worker, this);
  thread_started_ = rc == 0;
  if (!thread_started_) FP_LOGE("fp_extension pthread_create failed %d", rc);
}

// Asking the thread to exit first wakes a poll on the listening or command socket, so the join can
// return.
fpExtension::~fpExtension() {
  request_exit();
  if (thread_started_) pthread_join(thread_, nullptr);
  test_intf_ = nullptr;
}

int32_t fpExtension::try_exit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_;
}

// Cancels under `mutex_`, the same lock serve holds while publishing a new socket, so a socket
// accepted at the same moment is cancelled by one side or the other.
void fpExtension::request_exit() {
  std::lock_guard<std::mutex> lock(mutex_);
  exit_ = 1;
  if (listen_socket_ != nullptr) extension_socket_cancel(listen_socket_);
  if (connection_.cmd_socket != nullptr) extension_socket_cancel(connection_.cmd_socket);
}

void* fpExtension::extension_worker(void* self) {
  static_cast<fpExtension*>(self)->serve();
  return nullptr;
}

// Wakes a blocked report writer, then waits until no writer holds the data socket before removing
// the sockets. A serial of 0 makes later writers of this connection find nothing to claim.
void fpExtension::release_connection() {
  std::unique_lock<std::mutex> lock(mutex_);
  releasing_ = true;
  wake_writer_locked();
  writer_done_.wait(lock, [this] { return !writing_; });
  releasing_ = false;
  remove_extension_socket(connection_.cmd_socket);
  remove_extension_socket(connection_.data_socket);
  connection_.cmd_socket = nullptr;
  connection_.data_socket = nullptr;
  connection_.capture_mode = 0;
  connection_serial_ = 0;
}

// Runs the whole life of the service thread, from creating the listening socket to removing it.
void fpExtension::serve() {
  // The socket's folder is this service's own (0750: only the owner writes
  // it, others do not enter): a folder another user made beforehand, or a
  // symbolic link in its place, is refused and the service does not start.
  char folder_path[sizeof socket_path_];
  // Splits the path at its last slash into folder and socket name; a path without a slash, or one
  // directly under the root ("/name"), gets no folder and the service does not start.
  snprintf(folder_path, sizeof folder_path, "%s", socket_path_);
  char* slash = strrchr(folder_path, '/');
  const char* name = slash != nullptr ? slash + 1 : "";
  if (slash != nullptr) *slash = '\0';
  char host[4096];
  struct stat st {};
  // This check only decides whether to log that the folder is missing.
  if (fp_device_path(folder_path, host, sizeof host) == 0 && lstat(host, &st) != 0 && errno == ENOENT) {
    FP_LOGI("fp_extension %s dir is not exist, create it", folder_path);
  }
  const int folder = slash != nullptr && slash != folder_path ? extension_socket_open_folder(folder_path, 0750)
                                                               : FP_HAL_INVALID_ARGUMENT;
  if (folder < 0) FP_LOGE("fp_extension  dir %s create failed, can't use extension service", folder_path);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Created under `mutex_` so request_exit sees the listening socket once it exists.
    if (folder >= 0) listen_socket_ = extension_socket_create_in(folder, name);
    if (listen_socket_ != nullptr && fchmodat(folder, name, 0760, 0) != 0) {
      FP_LOGE("fp_extension chmod socket error: %d", -errno);
    }
  }
  if (folder >= 0) close(folder);
  if (listen_socket_ == nullptr) {
    FP_LOGE("create the_socket fail");
  } else {
    // Serves one client at a time; a poll result other than POLLIN (cancel or error) releases any
    // connection and loops back to check for exit.
    while (try_exit() == 0) {
      int32_t rc = poll_extension_socket(listen_socket_, POLLIN);
      if (rc != POLLIN) {
        if (rc != FP_HAL_CANCELLED) FP_LOGE("fp_extension poll_extension_socket error,retry ");
        release_connection();
        continue;
      }
      // request_exit cancels the listening socket, so a wakeup may be the exit itself.
      if (try_exit() != 0) break;
      extension_socket* cmd;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        cmd = extension_socket_accept(listen_socket_);
        connection_.cmd_socket = cmd;
        // A destruction that began before the connection was known wakes it.
        if (cmd != nullptr && exit_ != 0) extension_socket_cancel(cmd);
      }
      if (cmd == nullptr) {
        FP_LOGE("fp_extension create cmd socket error, retry ");
        release_connection();
        continue;
      }
      // The file mode of the socket is no guard against every local
      // process: the peer's credentials are.
      if (!fp_tool_client_allowed(cmd->sockfd, "fp_extension")) {
        release_connection();
        continue;
      }
      // pair[0] stays here as the data socket; pair[1] is passed to the client over the command
      // socket.
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        FP_LOGE("fp_extension socketpair error,retry ");
        release_connection();
        continue;
      }
      bool data_ok;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_.data_socket = extension_socket_from_sockfd(pair[0]);
        data_ok = connection_.data_socket != nullptr;
        // Each connection gets a fresh serial only once its data socket exists, which is what
        // ReportWriter and post match against.
        if (data_ok) connection_serial_ = ++next_serial_;
      }
      if (!data_ok) {
        FP_LOGE("fp_extension data_socket create error,retry ");
        close(pair[0]);
        close(pair[1]);
        release_connection();
        continue;
      }
      rc = extension_socket_send_fd(cmd, pair[1]);
      // The client holds its own copy now: ours would keep the data socket
      // alive after the client closed it.
      close(pair[1]);
      if (rc != 0) {
        FP_LOGE("fp_extension send fd to cmd_socket error,retry ");
        release_connection();
        continue;
      }
      // socket_handler returns when the client goes away, a request fails or exit is asked; only
      // FP_HAL_STOPPED ends the loop.
      rc = socket_handler(&connection_);
      release_connection();
      if (rc == FP_HAL_STOPPED) break;
    }
    if (try_exit() != 0) FP_LOGI("fp_extension try_exit ");
  }
  FP_LOGE("fp_extension Connection lost");
  release_connection();
  std::lock_guard<std::mutex> lock(mutex_);
  remove_extension_socket(listen_socket_);
  listen_socket_ = nullptr;
}

// ---------------------------------------------------------------------------
// Requests

int32_t fpExtension::socket_handler(socket_connection_t* connection) {
  extension_socket* cmd = connection->cmd_socket;
  while (poll_extension_socket(cmd, POLLIN) == POLLIN) {
    if (try_exit() != 0) {
      FP_LOGI("fp_extension socket_handler shouldExit3");
      return FP_HAL_STOPPED;
    }
    uint32_t id = 0;
    int32_t rc = extension_socket_get(cmd, &id, sizeof id);
    if (rc != 0) {
      FP_LOGE("fp_extension extension_socket_get failed with error %d", rc);
      return rc;
    }
    rc = dispatch(id);
    if (rc == kUnknownCommand) {
      FP_LOGE("Unknown extension");
      return 0;
    }
    if (rc != 0) {
      fp_hal_log(FP_LOG_ERROR, failure_message(id), rc);
      return rc;
    }
  }
  return 0;
}

// Outputs come back through the lambda's captured variables, not the return value. Under the
// daemon's lock: a null test interface or a pending exit runs nothing; a read (non-null `reading`)
// goes through fp_tool_read_call and may answer FP_HAL_BUSY unrun; a null `reading` always runs
// through fp_tool_idle_call and answers FP_HAL_OK.
template <class Call>
int32_t fpExtension::with_worker_idle(const char* reading, Call call) {
  if (test_intf_ == nullptr) return FP_HAL_UNAVAILABLE;
  daemon_->lock_mutex();
  int32_t rc = try_exit() == 0 ? FP_HAL_OK : FP_HAL_STOPPED;
  if (rc == FP_HAL_OK && reading != nullptr) {
    rc = fp_tool_read_call(daemon_, "fp_extension", reading, call);
  } else if (rc == FP_HAL_OK) {
    fp_tool_idle_call(daemon_, [&] {
      call();
      return 0;
    });
  }
  daemon_->unlock_mutex();
  return rc;
}

// Under the daemon's lock, puts the worker idle, records the connection's serial and capture mode
// for the task, installs the task and resumes the worker. A null `reading` skips the busy check,
// so only a pending exit refuses it.
int32_t fpExtension::post(const char* reading, void (*task)(void*)) {
  daemon_->lock_mutex();
  int32_t rc = try_exit() == 0 ? FP_HAL_OK : FP_HAL_STOPPED;
  if (rc == FP_HAL_OK && reading != nullptr && fp_tool_framework_busy(daemon_, "fp_extension", reading)) {
    rc = FP_HAL_BUSY;
  }
  if (rc == FP_HAL_OK) {
    fp_tool_goto_idle(daemon_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      posted_serial_ = connection_serial_;
      posted_mode_ = connection_.capture_mode;
    }
    daemon_->set_tool_task(task, this);
    daemon_->resume_thread();
  }
  daemon_->unlock_mutex();
  return rc;
}

// Ids 33 and 34, like any other unlisted id, are unknown and end the connection.
int32_t fpExtension::dispatch(uint32_t id) {
  switch (id) {
    case 20:
    case 21:
    case 22: return do_status_cmd(id);
    case 23: return do_get_finger_rect_cnt_cmd();
    case 24: return do_get_size_cmd();
    case 25: return do_set_property_cmd();
    case 26: return do_get_image_quality_cmd();
    case 27: return do_get_template_ids_cmd();
    case 28: return do_get_finger_rect_cmd();
    case 29: return do_capture_raw_image_cmd();
    case 30: return do_tool_control_cmd();
    case 31: return do_self_test_cmd();
    case 32: return do_check_board_cmd();
    case 35: return do_navigator_addkey_cmd();
    case 36: return do_finger_detect_test();
    case 37: return do_cmd_ext();
    default: return kUnknownCommand;
  }
}

// The status is only logged; the client always gets just the magic word. Start enroll runs without
// the busy check, the other two as reads.
int32_t fpExtension::do_status_cmd(uint32_t id) {
  int32_t status = 0;
  // Only START_ENROLL acts; the other two change nothing.
  with_worker_idle(id == 20 ? nullptr : "enrolment status", [&] {
    if (id == 20) status = test_intf_->do_start_enroll_cmd();
    if (id == 21) status = test_intf_->do_finish_enroll_cmd();
    if (id == 22) status = test_intf_->do_enroll_image_cmd();
  });
  if (status != 0) FP_LOGE("fp_extension command %u status: %d", id, status);
  return Reply(connection_.cmd_socket).magic().rc();
}

// A refused or unavailable read leaves the outputs at 0, and the client receives those zeros.
int32_t fpExtension::do_get_finger_rect_cnt_cmd() {
  int32_t count = 0;
  with_worker_idle("finger rectangle count", [&] { test_intf_->do_get_finger_rect_cnt_cmd(&count); });
  return Reply(connection_.cmd_socket).magic().word(count).rc();
}

int32_t fpExtension::do_get_size_cmd() {
  int32_t width = 0;
  int32_t height = 0;
  with_worker_idle("image size", [&] { test_intf_->do_get_size_cmd(&width, &height); });
  return Reply(connection_.cmd_socket).magic().word(width).word(height).rc();
}

// The request carries a tag and a value. A disallowed tag or a failed read changes nothing but is
// still answered with the magic word.
int32_t fpExtension::do_set_property_cmd() {
  int32_t words[2];
  int32_t rc = extension_socket_get(connection_.cmd_socket, words, sizeof words);
  if (rc != 0) {
    FP_LOGE("fp_extension extension_set_properity fpe_socket_read error: %d", rc);
  } else if (fp_tool_property_allowed(words[0], "fp_extension")) {
    int32_t status = 0;
    with_worker_idle(nullptr, [&] { status = test_intf_->do_set_property_cmd(words[0], words[1]); });
    if (status != 0) FP_LOGE("fp_extension set property status: %d", status);
  }
  return Reply(connection_.cmd_socket).magic().rc();
}

int32_t fpExtension::do_get_image_quality_cmd() {
  int32_t area = 0;
  int32_t condition = 0;
  int32_t quality = 0;
  with_worker_idle("image quality", [&] { test_intf_->do_get_image_quality_cmd(&area, &condition, &quality); });
  return Reply(connection_.cmd_socket).magic().word(area).word(condition).word(quality).rc();
}

// Sends the count and then the whole 248-byte id buffer, zeros after the last id.
int32_t fpExtension::do_get_template_ids_cmd() {
  int32_t ids[kTemplateIdBytes / 4] = {};
  int32_t count = 0;
  with_worker_idle("template ids", [&] { test_intf_->do_get_templateIds_cmd(ids, &count); });
  return Reply(connection_.cmd_socket).magic().word(count).put(ids, sizeof ids).rc();
}

// Reads the rectangle index, then always sends all 48 bytes, zeros when nothing ran.
int32_t fpExtension::do_get_finger_rect_cmd() {
  int32_t rect[kFingerRectBytes / 4] = {};
  int32_t index = 0;
  int32_t rc = extension_socket_get(connection_.cmd_socket, &index, sizeof index);
  if (rc != 0) {
    FP_LOGE("fp_extension extension_getfingerrect error: %d", rc);
  } else {
    with_worker_idle("finger rectangle", [&] { test_intf_->do_get_finger_rect_cmd(index, rect); });
  }
  return Reply(connection_.cmd_socket).magic().put(rect, sizeof rect).rc();
}

// The mode is stored in the connection and taken by post; the reply is the magic word at once and
// the image comes later on the data socket. A refused factory check reports FP_HAL_FAILED at once;
// a pending exit leaves no report.
int32_t fpExtension::do_capture_raw_image_cmd() {
  int32_t mode = 0;
  int32_t rc = extension_socket_get(connection_.cmd_socket, &mode, sizeof mode);
  if (rc != 0) {
    FP_LOGE("fp_extension extension_captureimage error: %d", rc);
  } else if (!fp_tool_factory_allows("fp_extension", "raw image capture")) {
    // Refused without touching the worker: the report says so at once.
    ReportWriter w(this, 0);
    if (w.claimed() && w.word(EXTENSION_REPORT_CAPTURE_IMAGE) == 0) w.word(FP_HAL_FAILED);
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection_.capture_mode = mode;
    }
    post(nullptr, capture_task);
  }
  return Reply(connection_.cmd_socket).magic().rc();
}

// The marker and the result go through separate Reply objects, so the result is written even if
// the marker failed. Without a read of both words, or while exiting, the result is FP_HAL_FAILED.
int32_t fpExtension::do_tool_control_cmd() {
  int32_t words[2];
  int32_t result = FP_HAL_FAILED;
  int32_t rc = extension_socket_get(connection_.cmd_socket, words, sizeof words);
  if (rc != 0) {
    FP_LOGE("fp_extension extension_tool_control fpe_socket_read error: %d", rc);
  } else {
    daemon_->lock_mutex();
    if (try_exit() == 0) result = fp_tool_control(daemon_, test_intf_, words[0], words[1], fp_tool_style_socket);
    daemon_->unlock_mutex();
  }
  // The marker's failure is only logged; the result's write decides.
  Reply(connection_.cmd_socket).magic();
  return Reply(connection_.cmd_socket).word(result).rc();
}

// Busy answers FP_HAL_BUSY; any other refusal leaves the result at 0.
int32_t fpExtension::do_self_test_cmd() {
  int32_t result = 0;
  if (with_worker_idle("self test", [&] { test_intf_->do_selftest_cmd(&result); }) == FP_HAL_BUSY) {
    result = FP_HAL_BUSY;
  }
  return Reply(connection_.cmd_socket).magic().word(result).rc();
}

// Busy answers FP_HAL_BUSY; any other refusal leaves the result at FP_HAL_FAILED.
int32_t fpExtension::do_check_board_cmd() {
  int32_t result = FP_HAL_FAILED;
  if (with_worker_idle("checkerboard test", [&] { test_intf_->do_checkboard_cmd(&result); }) == FP_HAL_BUSY) {
    result = FP_HAL_BUSY;
  }
  return Reply(connection_.cmd_socket).magic().word(result).rc();
}

// The count is checked before the keys are read, so they always fit the buffer; a count of 0 reads
// no keys. A failed read or oversized count returns without a reply, and socket_handler ends the
// connection.
int32_t fpExtension::do_navigator_addkey_cmd() {
  uint32_t n = 0;
  int32_t rc = extension_socket_get(connection_.cmd_socket, &n, sizeof n);
  if (rc != 0) return rc;
  if (n > EXTENSION_MAX_KEYS) {
    FP_LOGE("fp_extension navigator key count %u above %u", n, EXTENSION_MAX_KEYS);
    return FP_HAL_INVALID_ARGUMENT;
  }
  int32_t keys[EXTENSION_MAX_KEYS] = {};
  rc = extension_socket_get(connection_.cmd_socket, keys, n * sizeof keys[0]);
  if (rc != 0) return rc;
  with_worker_idle("navigator keys", [&] { test_intf_->do_navigator_addkey_cmd(keys, static_cast<int32_t>(n)); });
  return Reply(connection_.cmd_socket).magic().rc();
}

// Reads one word that is not used. Busy is reported at once on the data socket; otherwise the
// result follows from the worker task, and a pending exit leaves no report. The reply is the magic
// word either way.
int32_t fpExtension::do_finger_detect_test() {
  int32_t unused = 0;
  int32_t rc = extension_socket_get(connection_.cmd_socket, &unused, sizeof unused);
  if (rc != 0) {
    FP_LOGE("fp_extension extension_finger_detect error: %d", rc);
  } else if (post("finger-detect test", finger_detect_task) == FP_HAL_BUSY) {
    // Refused without touching the worker: the report says so at once.
    ReportWriter w(this, 0);
    if (w.claimed() && w.word(EXTENSION_REPORT_FINGER_DETECT) == 0) w.word(FP_HAL_BUSY);
  }
  return Reply(connection_.cmd_socket).magic().rc();
}

// The head is sub id and byte length. The length is taken unsigned, so a negative one fails the
// size check: head[1] = -1 becomes 4294967295, above the maximum, and is refused with
// FP_HAL_INVALID_ARGUMENT.
int32_t fpExtension::do_cmd_ext() {
  int32_t head[2] = {0, 0};
  int32_t rc = extension_socket_get(connection_.cmd_socket, head, sizeof head);
  int32_t sub = head[0];
  uint32_t length = static_cast<uint32_t>(head[1]);
  // Requests the service cannot take are answered and end the connection:
  // the rest of such a request is never read.
  int32_t refuse = rc;
  if (refuse == 0 && length > EXTENSION_MAX_EXT_BODY) {
    FP_LOGE("fp_extension ext cmd length %u above %u", length, EXTENSION_MAX_EXT_BODY);
    refuse = FP_HAL_INVALID_ARGUMENT;
  }
  uint8_t* body = nullptr;
  if (refuse == 0 && length > 0) {
    body = static_cast<uint8_t*>(fp_malloc(length));
    if (body == nullptr) refuse = FP_HAL_NO_MEMORY;
    if (body != nullptr) refuse = extension_socket_get(connection_.cmd_socket, body, length);
  }
  // A refusal answers magic, sub, the error and 0, then returns the error so the connection ends,
  // since an unread body would be taken as the next request.
  if (refuse != 0) {
    fp_free(body);
    int32_t reply[4] = {static_cast<int32_t>(EXTENSION_RSP_MAGIC), sub, refuse, 0};
    int32_t wrc = Reply(connection_.cmd_socket).put(reply, sizeof reply).rc();
    return wrc != 0 ? wrc : refuse;
  }
  int32_t result = 0;
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  // Image injection needs the factory check and runs without the busy check; every other sub id
  // runs as a read and may answer FP_HAL_BUSY.
  if (sub == FP_EXT_CMD_INJECT_IMAGE && !fp_tool_factory_allows("fp_extension", "image injection")) {
    result = FP_HAL_FAILED;
  } else {
    // Only injection acts; the test interface refuses every other one.
    const int32_t run = with_worker_idle(sub == FP_EXT_CMD_INJECT_IMAGE ? nullptr : "extended command", [&] {
      result = test_intf_->do_ext_cmd(sub, static_cast<int32_t>(length), body, &out, &out_len);
    });
    if (run == FP_HAL_BUSY) result = run;
  }
  // Without an output buffer the reply announces 0 bytes, so it never promises data that is not
  // sent.
  if (out == nullptr) out_len = 0;
  // The reply is magic, sub, result and output length, followed by the output bytes; r.rc()
  // returns the first failed write.
  int32_t reply[4] = {static_cast<int32_t>(EXTENSION_RSP_MAGIC), sub, result, static_cast<int32_t>(out_len)};
  Reply r(connection_.cmd_socket);
  r.put(reply, sizeof reply);
  if (out_len > 0) r.put(out, out_len);
  fp_free(body);
  fp_free(out);
  return r.rc();
}
