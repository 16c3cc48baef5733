// UNIX stream sockets for the tool service, each paired with a private
// cancel pipe: every wait for the socket also waits for the pipe, so another
// thread can wake a blocked reader, writer or acceptor with one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "fp_hal_status.h"

extern "C" {

struct extension_socket {
  int32_t sockfd;       // -1 when none
  int32_t cancel_read;  // -1 when none
  int32_t cancel_write; // -1 when none
};

// Results of the transfers (fp_hal_status): FP_HAL_OK done; FP_HAL_NOT_DONE
// the peer closed the connection; FP_HAL_HANGUP the socket reported only
// hang-up or an error; FP_HAL_CANCELLED cancelled through the pipe;
// FP_HAL_IO_ERROR an exception during the transfer; -errno for a failed
// system call.

// A listening socket bound to the device path `path` (shorter than 108
// bytes); null on failure.
extension_socket* extension_socket_create(const char* path);
// Opens the folder at the device path `device_path` for a socket, creating
// what is missing: no folder below the device root may be a symbolic link
// (each is opened with O_NOFOLLOW), the last must belong to this process's
// user, and its mode becomes `mode` through the open descriptor. The
// descriptor (the caller closes it), or a negative errno, the refusal
// logged: -EPERM for a folder of another user, -ELOOP or -ENOTDIR for a
// link or a file in the way.
int extension_socket_open_folder(const char* device_path, mode_t mode);
// A listening socket named `name` inside the folder open as `folder` (see
// extension_socket_open_folder), bound through the descriptor; null on
// failure.
extension_socket* extension_socket_create_in(int folder, const char* name);
// Accepts one connection; null on failure.
extension_socket* extension_socket_accept(extension_socket* listen);
// Wraps a connected socket descriptor (made non-blocking); null on failure.
extension_socket* extension_socket_from_sockfd(int fd);
// Closes every open descriptor of the record and frees it; null is ignored.
void remove_extension_socket(extension_socket* s);

// Waits without time-out for `events` on the socket or for a cancel byte.
// The requested mask, FP_HAL_HANGUP, FP_HAL_CANCELLED or -errno.
int32_t poll_extension_socket(extension_socket* s, int16_t events);
int32_t extension_socket_get(extension_socket* s, void* buffer, size_t length);
int32_t extension_socket_put(extension_socket* s, const void* buffer, size_t length);
// The u32 length, then the bytes when length > 0.
int32_t extension_socket_write_byte_array(extension_socket* s, const void* bytes, uint32_t length);
// Passes the descriptor fd to the peer (SCM_RIGHTS with one data byte).
int32_t extension_socket_send_fd(extension_socket* s, int fd);
// Wakes the wait in progress on the record, or the next one.
int32_t extension_socket_cancel(extension_socket* s);
}
