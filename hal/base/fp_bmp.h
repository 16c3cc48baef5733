// 8-bit greyscale BMP files: written for captured images, read back for
// image injection. Paths are device paths.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

constexpr int FP_BMP_HEADER_BYTES = 1078;  // file header, info header, 256-entry palette

// Bytes of one stored row: the width rounded up to a multiple of 4.
int32_t fp_bmp_stride(int32_t width);

// Writes width x height pixel bytes (rows in the caller's order) as a BMP file
// whose rows are padded to the stride. 0; FP_HAL_UNAVAILABLE cannot create; FP_HAL_IO_ERROR write failed;
// FP_HAL_INVALID_ARGUMENT bad arguments.
int32_t save_bmp(const char* path, const uint8_t* data, int32_t width, int32_t height);

// Reads the pixels of a BMP file into buffer. *length is set to the number of
// pixel bytes (width x height for a file with padded rows, else everything
// after the headers) even when it exceeds capacity. 0; FP_HAL_UNAVAILABLE cannot open; FP_HAL_INVALID_ARGUMENT
// bad length or arguments.
int32_t read_bmp_data(const char* path, uint8_t* buffer, int32_t capacity, int32_t* length, int32_t* width,
                      int32_t* height);

// The same over an open stream, which stays open.
int32_t read_bmp_stream(FILE* stream, uint8_t* buffer, int32_t capacity, int32_t* length, int32_t* width,
                        int32_t* height);

// Not provided in this system: FP_HAL_INVALID_ARGUMENT.
int32_t TIFFSaveFile(...);
}
