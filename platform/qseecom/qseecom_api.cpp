/*
 * Implements the QSEECom client calls on the host by pairing each handle with a ta_loader session,
 * and adds test controls that make chosen calls fail or let a test watch exchanges. Start, send,
 * app-info and shutdown check the shared fault table in Seam before any loader work, so an armed
 * fault for that operation and application is used up first. Sends also check a failure that stays
 * armed. After a successful send, the exchange hook, if one is set, sees both buffers. Atomic
 * counters track open handles and hand out app ids.
 */
#include "qseecom/QSEEComAPI.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "qseecom/ta_loader.h"

namespace {

// One armed failure: err 0 means disarmed, and the app name is cut to 63 characters by snprintf.
struct Fault {
  int err = 0;
  char app[64] = {};  // empty: any application
};

struct Seam {
  std::mutex mu;
  // Indexed directly by qseecom_test_op; qseecom_test_fail_next only arms START through SHUTDOWN.
  Fault faults[4];
  Fault dead_sends;  // sticky: every send fails
  qseecom_exchange_hook hook = nullptr;
  void* hook_context = nullptr;
};

Seam& seam() {
  // Allocated and never deleted, so the controls stay usable during static destruction at process
  // exit.
  static Seam* s = new Seam;
  return *s;
}

std::atomic<int> g_open_sessions{0};
// Starts at 1, so app id 0 is never handed out before the counter wraps.
std::atomic<uint32_t> g_next_app_id{1};

bool applies(const Fault& f, const char* app) {
  // An empty name matches every application, including a null name; a set name matches only an
  // equal non-null name.
  return f.err != 0 && (f.app[0] == '\0' || (app != nullptr && strcmp(f.app, app) == 0));
}

// Takes the armed failure of `op` when it applies to `app`.
int take_fault(qseecom_test_op op, const char* app) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lock(s.mu);
  Fault& f = s.faults[op];
  if (!applies(f, app)) return 0;
  int err = f.err;
  // Disarmed on use, so each armed fault fails exactly one call.
  f.err = 0;
  return err;
}

int dead_send(const char* app) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lock(s.mu);
  // Unlike take_fault, leaves the failure armed.
  return applies(s.dead_sends, app) ? s.dead_sends.err : 0;
}

}  // namespace

extern "C" int QSEECom_start_app(QSEECom_handle** handle, const char* path, const char* fname, uint32_t sb_size) {
  if (handle == nullptr) return -EINVAL;
  *handle = nullptr;
  if (path == nullptr || fname == nullptr) return -EINVAL;
  int rc = take_fault(QSEECOM_TEST_START, fname);
  if (rc != 0) return rc;
  ta_session* session = nullptr;
  rc = ta_loader_start(path, fname, sb_size, &session);
  if (rc != 0) return rc;
  auto* h = new (std::nothrow) QSEECom_handle;
  if (h == nullptr) {
    // The session is already loaded, so it must be shut down or its library and buffer would stay
    // held.
    ta_loader_shutdown(session);
    return -ENOMEM;
  }
  h->shared_buffer = ta_loader_buffer(session);
  h->shared_size = ta_loader_buffer_size(session);
  h->app_id = g_next_app_id.fetch_add(1);
  h->session = session;
  g_open_sessions.fetch_add(1);
  *handle = h;
  return 0;
}

extern "C" int QSEECom_shutdown_app(QSEECom_handle** handle) {
  if (handle == nullptr || *handle == nullptr) return -EINVAL;
  QSEECom_handle* h = *handle;
  // The name is read before ta_loader_shutdown, which frees the session that owns the string.
  int rc = take_fault(QSEECOM_TEST_SHUTDOWN, ta_loader_name(h->session));
  int shut = ta_loader_shutdown(h->session);
  delete h;
  *handle = nullptr;
  g_open_sessions.fetch_sub(1);
  // The shutdown still happens when a fault is injected; the injected error only replaces the
  // loader's result.
  return rc != 0 ? rc : shut;
}

extern "C" int QSEECom_send_cmd(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len, void* rcv_buf,
                                uint32_t rbuf_len) {
  if (handle == nullptr || handle->session == nullptr) return -EINVAL;
  const char* app = ta_loader_name(handle->session);
  int rc = take_fault(QSEECOM_TEST_SEND, app);
  // The one-shot fault is checked first; the persistent failure applies only when no one-shot
  // fault fired.
  if (rc == 0) rc = dead_send(app);
  if (rc != 0) return rc;
  // The loader checks that both areas lie inside this session's buffer and
  // do not overlap, and runs one command at a time.
  rc = ta_loader_send(handle->session, send_buf, sbuf_len, rcv_buf, rbuf_len);
  if (rc != 0) return rc;
  Seam& s = seam();
  qseecom_exchange_hook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The hook is copied under the lock and called outside it, so a hook may call
    // qseecom_test_set_exchange_hook without deadlocking.
    hook = s.hook;
    context = s.hook_context;
  }
  if (hook != nullptr) {
    // Runs after the handler, so rcv_buf already holds the application's reply.
    hook(context, app, static_cast<const uint8_t*>(send_buf), sbuf_len, static_cast<uint8_t*>(rcv_buf), rbuf_len);
  }
  return 0;
}

extern "C" int QSEECom_get_app_info(QSEECom_handle* handle, qseecom_app_info* info) {
  if (handle == nullptr || handle->session == nullptr || info == nullptr) return -EINVAL;
  const char* app = ta_loader_name(handle->session);
  int rc = take_fault(QSEECOM_TEST_APP_INFO, app);
  if (rc != 0) return rc;
  memset(info, 0, sizeof *info);
  info->app_id = handle->app_id;
  info->shared_buffer_size = handle->shared_size;
  // The name is cut to fit info->name.
  snprintf(info->name, sizeof info->name, "%s", app);
  return 0;
}

extern "C" void qseecom_test_fail_next(qseecom_test_op op, const char* app, int err) {
  if (op < QSEECOM_TEST_START || op > QSEECOM_TEST_SHUTDOWN) return;
  Seam& s = seam();
  std::lock_guard<std::mutex> lock(s.mu);
  Fault& f = s.faults[op];
  f.err = err;
  snprintf(f.app, sizeof f.app, "%s", app != nullptr ? app : "");
}

extern "C" void qseecom_test_kill_sends(const char* app, int err) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dead_sends.err = err;
  snprintf(s.dead_sends.app, sizeof s.dead_sends.app, "%s", app != nullptr ? app : "");
}

extern "C" void qseecom_test_set_exchange_hook(qseecom_exchange_hook hook, void* context) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lock(s.mu);
  s.hook = hook;
  s.hook_context = context;
}

extern "C" int qseecom_test_open_sessions(void) { return g_open_sessions.load(); }

extern "C" void qseecom_test_reset(void) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lock(s.mu);
  // The open-session count and the app-id counter are not reset.
  for (Fault& f : s.faults) f = Fault{};
  s.dead_sends = Fault{};
  s.hook = nullptr;
  s.hook_context = nullptr;
}
