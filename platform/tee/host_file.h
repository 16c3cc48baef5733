// Host-side helpers of the platform's file services.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tee_host_file {

// Host path of a device path; 0 or a negative errno.
int map(const char* device_path, char* out, size_t size);
// Creates the host folders above a device path; 0 or a negative errno.
int make_parent(const char* device_path);
// Writes everything; 0 or a negative errno.
int write_all(int fd, const uint8_t* data, size_t length);
// fsync of the folder that holds `host_path`, so a created, renamed or
// removed name survives a power cut.
void sync_parent(const char* host_path);

}  // namespace tee_host_file
