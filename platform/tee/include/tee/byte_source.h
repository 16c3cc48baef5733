// Bytes that a caller produces piece by piece, for the platform services that
// take their input that way (a file written, a tag or an HMAC computed over
// data the caller never holds whole).
#pragma once

#include <cstdint>

extern "C" {

// Puts the `length` bytes of the stream from byte `offset` into `out`: 0, or
// a negative errno that ends the operation, which then returns it. A service
// asks for the pieces in order, each one as long as its block or what is left.
typedef int (*tee_byte_source)(void* arg, uint32_t offset, uint8_t* out, uint32_t length);
}
