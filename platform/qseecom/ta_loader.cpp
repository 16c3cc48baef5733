/*
 * Loads a trusted-application image as a shared library and runs its tz_app_* entry points on host
 * threads, one session per start. ta_loader_start resolves the image path, dlopens a private
 * temporary copy, binds the three entry points, allocates the zeroed shared buffer and calls init.
 * ta_loader_send checks that the request and response lie inside that buffer before it calls the
 * handler. ta_loader_shutdown calls shutdown and frees everything. One process-wide mutex
 * serialises init, every handler call and shutdown across all sessions.
 */
#include "qseecom/ta_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fp/devroot.h"

namespace {

using init_fn = void (*)();
using handler_fn = void (*)(void*, uint32_t, void*, uint32_t);
using shutdown_fn = void (*)();

// The secure world serves one command at a time, whichever session sends it.
std::mutex g_send_mutex;

// Copies in 64 KiB chunks, retries reads and writes interrupted by EINTR, and loops on short
// writes until each chunk is fully written.
bool copy_file(const char* from, int to_fd) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to_fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  close(in);
  return ok;
}

// Avoids computing a + len, which could wrap. For example, with size 4096 and p at base+4000, len
// 96 passes and len 97 fails. A zero length exactly at the end passes.
bool inside(const uint8_t* base, uint32_t size, const void* p, uint32_t len) {
  auto b = reinterpret_cast<uintptr_t>(base);
  auto a = reinterpret_cast<uintptr_t>(p);
  return a >= b && a - b <= size && len <= size - (a - b);
}

}  // namespace

struct ta_session {
  void* dl = nullptr;
  init_fn init = nullptr;
  handler_fn handler = nullptr;
  shutdown_fn shutdown = nullptr;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  // Owned here, so the pointer from ta_loader_name stays valid until ta_loader_shutdown.
  std::string name;
};

extern "C" int ta_loader_start(const char* folder, const char* name, uint32_t shared_size, ta_session** out) {
  // A name containing '/' would leave the folder and the temporary-file template, so it is
  // refused.
  if (folder == nullptr || name == nullptr || out == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
      shared_size == 0) {
    return -EINVAL;
  }
  *out = nullptr;
  std::string device = std::string(folder) + "/" + name + ".so";
  char path[4096];
  // Turns the folder/name.so device path into the local path that is checked and copied.
  int rc = fp_device_path(device.c_str(), path, sizeof path);
  if (rc != 0) return rc;
  struct stat st {};
  if (stat(path, &st) != 0) return -ENOENT;

  // A private copy: dlopen of the same file would share the image's statics
  // between sessions.
  const char* tmpdir = getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp") + "/ta-" + name + "-XXXXXX";
  std::string copy(tmpl);
  // mkstemp replaces the XXXXXX in place, so copy holds the real file name afterwards.
  int fd = mkstemp(copy.data());
  if (fd < 0) return -errno;
  bool copied = copy_file(path, fd);
  close(fd);
  if (!copied) {
    unlink(copy.c_str());
    return -EIO;
  }
  void* dl = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The copy is removed on every path after dlopen.
  unlink(copy.c_str());  // the mapping stays; the file is not needed any more
  if (dl == nullptr) {
    fprintf(stderr, "ta_loader: %s\n", dlerror());
    return -ENOEXEC;
  }
  auto* s = new (std::nothrow) ta_session;
  if (s == nullptr) {
    dlclose(dl);
    return -ENOMEM;
  }
  s->dl = dl;
  s->init = reinterpret_cast<init_fn>(dlsym(dl, "tz_app_init"));
  s->handler = reinterpret_cast<handler_fn>(dlsym(dl, "tz_app_cmd_handler"));
  s->shutdown = reinterpret_cast<shutdown_fn>(dlsym(dl, "tz_app_shutdown"));
  s->name = name;
  s->size = shared_size;
  // aligned_alloc needs a size that is a multiple of the alignment, so 100 bytes are rounded up to
  // 128; only the first shared_size bytes are zeroed.
  s->buffer = static_cast<uint8_t*>(aligned_alloc(64, (shared_size + 63u) & ~63u));
  if (s->init == nullptr || s->handler == nullptr || s->shutdown == nullptr || s->buffer == nullptr) {
    // A failed allocation is reported as -ENOMEM, and any missing entry point as -ENOEXEC.
    rc = s->buffer == nullptr ? -ENOMEM : -ENOEXEC;
    free(s->buffer);
    dlclose(dl);
    delete s;
    return rc;
  }
  memset(s->buffer, 0, shared_size);
  {
    std::lock_guard<std::mutex> lock(g_send_mutex);
    // Taken under the send mutex, so init never runs alongside another session's handler.
    s->init();
  }
  *out = s;
  return 0;
}

extern "C" uint8_t* ta_loader_buffer(ta_session* session) { return session != nullptr ? session->buffer : nullptr; }

extern "C" uint32_t ta_loader_buffer_size(const ta_session* session) { return session != nullptr ? session->size : 0; }

extern "C" const char* ta_loader_name(const ta_session* session) {
  return session != nullptr ? session->name.c_str() : nullptr;
}

extern "C" int ta_loader_send(ta_session* session, const void* request, uint32_t request_length, void* response,
                              uint32_t response_length) {
  if (session == nullptr || request == nullptr || response == nullptr) return -EINVAL;
  if (!inside(session->buffer, session->size, request, request_length) ||
      !inside(session->buffer, session->size, response, response_length)) {
    return -EINVAL;
  }
  auto rq = reinterpret_cast<uintptr_t>(request);
  auto rs = reinterpret_cast<uintptr_t>(response);
  // The two half-open ranges [rq, rq+request_length) and [rs, rs+response_length) intersect.
  if (rq < rs + response_length && rs < rq + request_length) return -EINVAL;  // overlapping areas
  std::lock_guard<std::mutex> lock(g_send_mutex);
  session->handler(const_cast<void*>(request), request_length, response, response_length);
  return 0;
}

extern "C" int ta_loader_shutdown(ta_session* session) {
  // A null session is accepted and reports success.
  if (session == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(g_send_mutex);
    session->shutdown();
  }
  // The library is closed only after its shutdown returned, and the buffer is freed afterwards.
  dlclose(session->dl);
  free(session->buffer);
  delete session;
  return 0;
}
