// 8-bit grey image files of the board's tools: PGM (P5 and P2) and BMP
// (8 bits per pixel with a palette, uncompressed), read; PGM written.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Largest width or height accepted.
#define FP_IMAGE_MAX_SIDE 4096u

// Decodes a PGM or BMP held in memory into 8-bit grey (0 black .. 255 white),
// row after row from the top. On success *pixels is allocated with malloc and
// must be freed with fp_image_free. Returns 0, or -EINVAL when the bytes are not
// an 8-bit PGM or BMP this reader takes (nothing is allocated then).
int fp_image_decode(const uint8_t* data, size_t size, uint8_t** pixels, uint32_t* width, uint32_t* height);
// Reads and decodes a file; -ENOENT when it cannot be read.
int fp_image_read_file(const char* path, uint8_t** pixels, uint32_t* width, uint32_t* height);
void fp_image_free(uint8_t* pixels);

// Writes a binary PGM (P5, maxval 255). Returns 0, -EINVAL for bad arguments
// or -EIO when the file cannot be written.
int fp_image_write_pgm(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height);

#ifdef __cplusplus
}
#endif
