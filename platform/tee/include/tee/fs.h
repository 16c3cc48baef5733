// The secure world's plain file service on the host. Paths are device paths
// ("/data/...") mapped below the device root; descriptors are the host's.
#pragma once

#include <cstdint>

extern "C" {

// Opens `path` with open(2) flags (O_RDONLY, ...; files are created 0600).
// Returns a descriptor, or -1.
int qsee_fs_open(const char* path, int flags);
// 0, or -1.
int qsee_fs_close(int fd);
// lseek(2): the new position (SEEK_END with offset 0 gives the length), or -1.
int64_t qsee_fs_lseek(int fd, int64_t offset, int whence);
// Renames `from` to `to`, atomically replacing `to` when it exists, and makes
// the change durable. 0, or -1. One step of the fault switches.
int qsee_fs_rename(const char* from, const char* to);
}
