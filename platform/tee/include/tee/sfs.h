// The secure file system of the secure world on the host: plain files below
// the device root, which other trusted applications read by name. Handles are
// positive; 0 reports a failure, whose errno-like code qsee_sfs_error() keeps.
#pragma once

#include <cstdint>

extern "C" {

// `flags` are open(2) flags (0x242 = read-write, create, truncate); files are
// created 0600 together with their folders.
int qsee_sfs_open(const char* path, int flags);
// Bytes written, or -1.
int qsee_sfs_write(int handle, const uint8_t* data, uint32_t length);
// Bytes read, or -1.
int qsee_sfs_read(int handle, uint8_t* data, uint32_t length);
// 0, or -1. Syncs what was written.
int qsee_sfs_close(int handle);
// 0, or -1.
int qsee_sfs_rm(const char* path);
// The last failure's code (a positive errno), 0 when none.
int qsee_sfs_error(void);
}
