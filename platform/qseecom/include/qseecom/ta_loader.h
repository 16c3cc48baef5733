// Loader of trusted-application images on the host.
//
// An image is a shared object exporting tz_app_init, tz_app_cmd_handler and
// tz_app_shutdown, kept as "<folder>/<name>.so" below the device root. Every
// started session loads a private copy of the image, so it begins with fresh
// application state, and owns one shared buffer. Commands run one at a time
// across all sessions, as in the secure world.
#pragma once

#include <cstdint>

extern "C" {

struct ta_session;

// Starts `name` from the device folder `folder` (for example
// "/vendor/etc/firmware") with a zeroed shared buffer of `shared_size` bytes.
// Returns 0, or -EINVAL (bad arguments), -ENOENT (no image), -ENOEXEC (not a
// loadable image or entry points missing), -ENOMEM, or another negative errno.
int ta_loader_start(const char* folder, const char* name, uint32_t shared_size, ta_session** out);

uint8_t* ta_loader_buffer(ta_session* session);
uint32_t ta_loader_buffer_size(const ta_session* session);
const char* ta_loader_name(const ta_session* session);

// Runs one command: the request and response areas must lie inside the
// session's shared buffer and must not overlap. Returns 0 when the image's
// handler ran, -EINVAL for areas that do not fit (the image is not called).
int ta_loader_send(ta_session* session, const void* request, uint32_t request_length, void* response,
                   uint32_t response_length);

// Calls the image's shutdown, unloads it and frees the session (null is ignored).
int ta_loader_shutdown(ta_session* session);
}
