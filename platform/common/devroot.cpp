/*
 * Maps device paths onto the host by putting the FP_DEVICE_ROOT folder in front of them. Paths
 * that are not absolute, or that hold any ".." component, are refused first. It also creates such
 * folders on demand. Every call reads the environment again, so a changed root takes effect on the
 * next call.
 */
#include "fp/devroot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

extern "C" const char* fp_device_root(void) {
  const char* root = getenv("FP_DEVICE_ROOT");
  return (root != nullptr && root[0] != '\0') ? root : nullptr;
}

// Splits the path on runs of '/' and reports only a component that is exactly "..": "/a/../b"
// gives true, while "/a..b" and "/..." give false.
static bool has_dotdot_component(const char* p) {
  const char* s = p;
  while (*s != '\0') {
    while (*s == '/') ++s;
    const char* e = s;
    while (*e != '\0' && *e != '/') ++e;
    if (e - s == 2 && s[0] == '.' && s[1] == '.') return true;
    s = e;
  }
  return false;
}

extern "C" int fp_device_path(const char* device_path, char* out, size_t out_size) {
  if (device_path == nullptr || out == nullptr || device_path[0] != '/') return -EINVAL;
  if (has_dotdot_component(device_path)) return -EINVAL;
  const char* root = fp_device_root();
  if (root == nullptr) return -ENOENT;
  size_t rlen = strlen(root);
  while (rlen > 1 && root[rlen - 1] == '/') --rlen;
  int n = snprintf(out, out_size, "%.*s%s", static_cast<int>(rlen), root, device_path);
  // A result of n >= out_size means the output was cut; the partial path is blanked so it cannot
  // be used.
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    if (out_size > 0) out[0] = '\0';
    return -ENAMETOOLONG;
  }
  return 0;
}

extern "C" int fp_device_mkdirs(const char* device_path) {
  char path[4096];
  int rc = fp_device_path(device_path, path, sizeof path);
  if (rc != 0) return rc;
  // The root itself is created too, so a fresh root folder name is enough.
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return -errno;
    *p = '/';
  }
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return -errno;
  return 0;
}
