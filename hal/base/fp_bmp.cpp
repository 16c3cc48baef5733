/*
 * Writes 8-bit greyscale BMP files and reads their pixels back. save_bmp lays out, in
 * little-endian order through put16 and put32, a 14-byte file header, a 40-byte info header and a
 * 256-entry grey palette, 1078 bytes in all. It then writes each row padded to the stride, and
 * deletes the file if any write or the close fails. read_bmp_data opens a device path and passes
 * the stream to read_bmp_stream. read_bmp_stream takes width and height from the info header and
 * removes the row padding only when the pixel area matches the padded layout exactly.
 */
#include "fp_bmp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "jni_util.h"

namespace {

// Lowest byte first, as the BMP headers require.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The result is signed, so a header value with its top bit set reads as a negative width or
// height, which the padded test in read_bmp_stream rejects.
int32_t get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Largest image the headers can describe in a 32-bit file size.
constexpr int64_t kMaxPixelBytes = 0x7FFFFFFF - FP_BMP_HEADER_BYTES;

}  // namespace

extern "C" {

// Rounds up to a multiple of 4 bytes. Width 150 gives (1200 + 31) / 32 * 4 = 152, and width 64
// stays 64. Callers keep width at or below 1 << 20 so that width * 8 cannot overflow.
int32_t fp_bmp_stride(int32_t width) { return ((width * 8 + 31) / 32) * 4; }

int32_t save_bmp(const char* path, const uint8_t* data, int32_t width, int32_t height) {
  // Short-circuit order matters here: the stride is computed only after width has been checked
  // against 1 << 20. The 64-bit product keeps the total file size within 0x7FFFFFFF.
  if (path == nullptr || data == nullptr || width <= 0 || height <= 0 || width > (1 << 20) ||
      static_cast<int64_t>(fp_bmp_stride(width)) * height > kMaxPixelBytes) {
    return FP_HAL_INVALID_ARGUMENT;
  }
  FILE* f = fp_device_fopen(path, "wb");
  if (f == nullptr) {
    FP_LOGD("file %s open fail", path);
    return FP_HAL_UNAVAILABLE;
  }
  const int32_t stride = fp_bmp_stride(width);
  const uint32_t image_bytes = static_cast<uint32_t>(stride) * static_cast<uint32_t>(height);

  uint8_t file_header[14] = {};
  put16(file_header + 0, 0x4D42);
  // Offset 2 holds the whole file size and offset 10 holds where the pixel data starts, just after
  // the palette.
  put32(file_header + 2, FP_BMP_HEADER_BYTES + image_bytes);
  put32(file_header + 10, FP_BMP_HEADER_BYTES);

  uint8_t info_header[40] = {};
  // Writes the info header's own size, the width, the height, 1 plane, 8 bits per pixel and the
  // image byte count. Every other field stays zero from the initialiser.
  put32(info_header + 0, 40);
  put32(info_header + 4, static_cast<uint32_t>(width));
  put32(info_header + 8, static_cast<uint32_t>(height));
  put16(info_header + 12, 1);
  put16(info_header + 14, 8);
  put32(info_header + 20, image_bytes);

  // Entry i is (i, i, i, 0), so each stored pixel value is shown as the matching grey level.
  uint8_t palette[1024];
  for (int i = 0; i < 256; ++i) {
    palette[4 * i + 0] = static_cast<uint8_t>(i);
    palette[4 * i + 1] = static_cast<uint8_t>(i);
    palette[4 * i + 2] = static_cast<uint8_t>(i);
    palette[4 * i + 3] = 0;
  }

  // Once a write fails, && skips all the later writes, and the row loop below stops for the same
  // reason.
  bool ok = fwrite(file_header, sizeof file_header, 1, f) == 1 && fwrite(info_header, sizeof info_header, 1, f) == 1 &&
            fwrite(palette, sizeof palette, 1, f) == 1;
  // Every row is padded to the stride the headers declare, so that readers
  // find each row where the format puts it whatever the sensor's width.
  static const uint8_t kPad[4] = {};
  // For width 150, each 150-byte row is followed by 2 zero bytes.
  const size_t pad = static_cast<size_t>(stride - width);
  for (int32_t row = 0; ok && row < height; ++row) {
    ok = fwrite(data + static_cast<size_t>(row) * static_cast<size_t>(width), static_cast<size_t>(width), 1, f) == 1 &&
         (pad == 0 || fwrite(kPad, pad, 1, f) == 1);
  }
  // A failed close counts as a failed save, because buffered bytes may be lost at that point.
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    char host[4096];
    // The partial file is removed through its host path, and the unlink result is ignored.
    if (fp_device_path(path, host, sizeof host) == 0) unlink(host);
    FP_LOGE("file write error, delete it: %s", path);
    FP_LOGE("bmp file %s save result: %d", path, -5);
    return FP_HAL_IO_ERROR;
  }
  FP_LOGE("bmp file %s save result: %d", path, 0);
  return 0;
}

// The size comes from seeking to the end of the stream. *length is set before any check, so
// callers see it even when the call fails.
int32_t read_bmp_stream(FILE* f, uint8_t* buffer, int32_t capacity, int32_t* length, int32_t* width,
                        int32_t* height) {
  if (f == nullptr || length == nullptr || width == nullptr || height == nullptr) return FP_HAL_INVALID_ARGUMENT;
  if (fseek(f, 0, SEEK_END) != 0) return FP_HAL_INVALID_ARGUMENT;
  const long size = ftell(f);
  if (size < 0) return FP_HAL_INVALID_ARGUMENT;
  const int64_t data_bytes = static_cast<int64_t>(size) - FP_BMP_HEADER_BYTES;
  *length = data_bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(data_bytes);
  uint8_t headers[54];
  // Files shorter than the 1078 header bytes fail here. Only the first 54 bytes, the two headers,
  // are read, and the palette is skipped.
  if (data_bytes < 0 || fseek(f, 0, SEEK_SET) != 0 || fread(headers, sizeof headers, 1, f) != 1) {
    FP_LOGE("file length error, cur length = %d", *length);
    return FP_HAL_INVALID_ARGUMENT;
  }
  *width = get32(headers + 18);
  *height = get32(headers + 22);
  // A file whose pixel area is exactly height rows of the padded stride holds
  // padded rows: hand out width x height bytes. Anything else (files of
  // unpadded rows) is handed out as it stands.
  const int64_t w = *width;
  const int64_t h = *height;
  const int64_t stride = ((w * 8 + 31) / 32) * 4;
  // Example: width 150 and height 64 give stride 152, so a 9728-byte pixel area counts as padded
  // and *length becomes 9600. For width 64 the stride equals the width, so the 4096 bytes are
  // handed out as they stand.
  const bool padded = w > 0 && h > 0 && w <= (1 << 20) && stride != w && stride * h == data_bytes;
  if (padded) *length = static_cast<int32_t>(w * h);
  // A null buffer also fails here, after *length, *width and *height have been filled in.
  if (buffer == nullptr || *length > capacity) {
    FP_LOGE("file length error, cur length = %d", *length);
    return FP_HAL_INVALID_ARGUMENT;
  }
  bool ok = fseek(f, FP_BMP_HEADER_BYTES, SEEK_SET) == 0;
  if (padded) {
    for (int64_t row = 0; ok && row < h; ++row) {
      // After each row of w bytes, the stride - w padding bytes are skipped.
      ok = fread(buffer + row * w, static_cast<size_t>(w), 1, f) == 1 && fseek(f, stride - w, SEEK_CUR) == 0;
    }
  } else if (*length > 0) {
    ok = ok && fread(buffer, static_cast<size_t>(*length), 1, f) == 1;
  }
  return ok ? 0 : FP_HAL_INVALID_ARGUMENT;
}

int32_t read_bmp_data(const char* path, uint8_t* buffer, int32_t capacity, int32_t* length, int32_t* width,
                      int32_t* height) {
  if (path == nullptr || length == nullptr || width == nullptr || height == nullptr) return FP_HAL_INVALID_ARGUMENT;
  FILE* f = fp_device_fopen(path, "rb");
  if (f == nullptr) {
    FP_LOGE("open file %s failed, err:%d", path, -errno);
    return FP_HAL_UNAVAILABLE;
  }
  // The stream is closed whatever the result.
  int32_t rc = read_bmp_stream(f, buffer, capacity, length, width, height);
  fclose(f);
  return rc;
}

int32_t TIFFSaveFile(...) {
  FP_LOGE("TIFFSaveFile file not implemented in release mode");
  return FP_HAL_INVALID_ARGUMENT;
}

}  // extern "C"
