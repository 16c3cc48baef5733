// Mapping of device paths ("/data/...", "/persist/...", "/vendor/...") onto
// the host: every absolute path lives below one device-root folder named by
// the environment variable FP_DEVICE_ROOT. Paths keep their device form
// everywhere else, so logs and records read as on a phone.
#pragma once

#include <cstddef>

extern "C" {

// Writes the host path of `device_path` into `out`. Returns 0, or
//  -EINVAL       when the path is not absolute or has a ".." component,
//  -ENOENT       when FP_DEVICE_ROOT is not set (nothing is written to the real
//                /data of the host),
//  -ENAMETOOLONG when the result does not fit `out_size` bytes.
int fp_device_path(const char* device_path, char* out, size_t out_size);

// The device root folder, or null when FP_DEVICE_ROOT is not set.
const char* fp_device_root(void);

// Creates the host folder of `device_path` and its parents, the device root
// included (mode 0700).
// Returns 0 or a negative errno.
int fp_device_mkdirs(const char* device_path);
}
