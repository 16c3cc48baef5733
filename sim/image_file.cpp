// Reading and writing the 8-bit grey images that can be played through the
// board. Every field is checked against the bytes actually present before it
// is used.
#include "image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fpsim {
namespace {

// --- PGM

struct PgmCursor {
  // data and size span the whole file; pos is the next byte to read and is never used to index
  // data unless it is below size.
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// Exactly the six bytes the C locale's isspace accepts.
bool pgm_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and comments ('#' to the end of the line).
void pgm_skip(PgmCursor& c) {
  // A comment stops before its line end, so the next pass skips the newline as white space; "#
  // x\n12" leaves pos on '1'.
  while (c.pos < c.size) {
    if (pgm_space(c.data[c.pos])) {
      ++c.pos;
    } else if (c.data[c.pos] == '#') {
      while (c.pos < c.size && c.data[c.pos] != '\n' && c.data[c.pos] != '\r') ++c.pos;
    } else {
      break;
    }
  }
}

// A decimal number of at most 9 digits.
bool pgm_number(PgmCursor& c, uint32_t* out) {
  // The number ends at the first non-digit, which stays unread for the next call or for the raster
  // check.
  pgm_skip(c);
  uint32_t v = 0;
  int digits = 0;
  while (c.pos < c.size && c.data[c.pos] >= '0' && c.data[c.pos] <= '9') {
    // Nine digits keep v at most 999999999, so v * 10 + 9 cannot overflow uint32_t; a tenth digit
    // rejects the file.
    if (++digits > 9) return false;
    v = v * 10 + static_cast<uint32_t>(c.data[c.pos] - '0');
    ++c.pos;
  }
  // A letter or the end of data where a number belongs fails here.
  if (digits == 0) return false;
  *out = v;
  return true;
}

int decode_pgm(const uint8_t* data, size_t size, GreyImage* out) {
  // decode_grey_image already checked the two magic bytes, so reading starts at 2.
  PgmCursor c{data, size, 2};
  bool ascii = data[1] == '2';
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t maxval = 0;
  if (!pgm_number(c, &w) || !pgm_number(c, &h) || !pgm_number(c, &maxval)) return -EINVAL;
  // Both sides are capped at kImageMaxSide, so w * h (at most 4096 * 4096) fits size_t.
  if (w == 0 || h == 0 || w > kImageMaxSide || h > kImageMaxSide) return -EINVAL;
  if (maxval == 0 || maxval > 255) return -EINVAL;  // 16-bit PGMs are not 8-bit images
  size_t n = static_cast<size_t>(w) * h;
  std::vector<uint8_t> px(n);
  if (!ascii) {
    // Exactly one white-space byte separates the header from the raster.
    if (c.pos >= size || !pgm_space(data[c.pos])) return -EINVAL;
    ++c.pos;
    // Subtracting from size, which c.pos does not exceed here, avoids overflow; bytes after the
    // raster are ignored.
    if (size - c.pos < n) return -EINVAL;
    memcpy(px.data(), data + c.pos, n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint32_t v = 0;
      if (!pgm_number(c, &v) || v > maxval) return -EINVAL;
      px[i] = static_cast<uint8_t>(v);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (px[i] > maxval) return -EINVAL;
    // Rescales to 0..255 with rounding: maxval 15, value 7 gives (1785 + 7) / 15 = 119.
    if (maxval != 255) px[i] = static_cast<uint8_t>((px[i] * 255u + maxval / 2) / maxval);
  }
  out->width = w;
  out->height = h;
  out->pixels = std::move(px);
  return 0;
}

// --- BMP

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

int decode_bmp(const uint8_t* data, size_t size, GreyImage* out) {
  // A 14-byte file header plus a 40-byte info header is needed to read every field up to offset
  // 50.
  if (size < 14 + 40) return -EINVAL;
  uint32_t pixel_offset = le32(data + 10);
  uint32_t dib_size = le32(data + 14);
  // size is at least 54 here, so size - 14 cannot wrap.
  if (dib_size < 40 || dib_size > size - 14) return -EINVAL;
  int32_t w = static_cast<int32_t>(le32(data + 18));
  int32_t h_signed = static_cast<int32_t>(le32(data + 22));
  uint16_t planes = le16(data + 26);
  uint16_t bpp = le16(data + 28);
  uint32_t compression = le32(data + 30);
  uint32_t colours = le32(data + 46);
  if (planes != 1 || bpp != 8 || compression != 0) return -EINVAL;
  // INT32_MIN is refused because negating it below would overflow.
  if (w <= 0 || h_signed == 0 || h_signed == INT32_MIN) return -EINVAL;
  bool top_down = h_signed < 0;
  uint32_t h = static_cast<uint32_t>(top_down ? -h_signed : h_signed);
  if (static_cast<uint32_t>(w) > kImageMaxSide || h > kImageMaxSide) return -EINVAL;
  // Zero colours means a full 256-entry palette for 8 bits per pixel.
  if (colours == 0) colours = 256;
  if (colours > 256) return -EINVAL;
  size_t palette_at = 14 + static_cast<size_t>(dib_size);
  if (palette_at + static_cast<size_t>(colours) * 4 > size) return -EINVAL;
  uint8_t grey_of[256];
  for (uint32_t i = 0; i < colours; ++i) {
    const uint8_t* e = data + palette_at + 4 * i;  // blue, green, red, unused
    grey_of[i] = static_cast<uint8_t>((e[2] * 299u + e[1] * 587u + e[0] * 114u + 500u) / 1000u);
  }
  // Rows are padded to a multiple of 4 bytes: width 5 gives stride 8.
  size_t stride = (static_cast<size_t>(w) + 3) & ~static_cast<size_t>(3);
  // pixel_offset is compared with size first so that size - pixel_offset cannot wrap.
  if (pixel_offset > size || size - pixel_offset < stride * h) return -EINVAL;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  for (uint32_t r = 0; r < h; ++r) {
    // Bottom-up files store the top row last; both orders come out top row first.
    uint32_t src_row = top_down ? r : h - 1 - r;
    const uint8_t* src = data + pixel_offset + stride * src_row;
    for (int32_t col = 0; col < w; ++col) {
      uint8_t idx = src[col];
      if (idx >= colours) return -EINVAL;
      px[static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(col)] = grey_of[idx];
    }
  }
  out->width = static_cast<uint32_t>(w);
  out->height = h;
  out->pixels = std::move(px);
  return 0;
}

}  // namespace

int decode_grey_image(const uint8_t* data, size_t size, GreyImage* out) {
  if (data == nullptr || out == nullptr || size < 2) return -EINVAL;
  if (data[0] == 'P' && (data[1] == '5' || data[1] == '2')) return decode_pgm(data, size, out);
  if (data[0] == 'B' && data[1] == 'M') return decode_bmp(data, size, out);
  return -EINVAL;
}

int read_grey_image_file(const char* path, GreyImage* out) {
  if (path == nullptr || out == nullptr) return -EINVAL;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return -ENOENT;
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  // A file larger than the largest image this reader takes is refused early.
  constexpr size_t kMaxFile = static_cast<size_t>(kImageMaxSide) * kImageMaxSide * 4 + 65536;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.insert(bytes.end(), buf, buf + n);
    // Checked after every chunk, so at most one chunk past kMaxFile is held before refusing.
    if (bytes.size() > kMaxFile) {
      fclose(f);
      return -EINVAL;
    }
  }
  // fread returning 0 means end of file or error; ferror tells them apart, and an error counts as
  // unreadable.
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return -ENOENT;
  return decode_grey_image(bytes.data(), bytes.size(), out);
}

}  // namespace fpsim

using namespace fpsim;

namespace {
// Hands a decoded image to a C caller in one malloc'd block.
int export_image(const GreyImage& img, uint8_t** pixels, uint32_t* width, uint32_t* height) {
  // Width and height are at least 1, so the size is never 0; on failure the outputs stay
  // untouched.
  uint8_t* p = static_cast<uint8_t*>(malloc(img.pixels.size()));
  if (p == nullptr) return -ENOMEM;
  memcpy(p, img.pixels.data(), img.pixels.size());
  *pixels = p;
  *width = img.width;
  *height = img.height;
  return 0;
}
}  // namespace

int fp_image_decode(const uint8_t* data, size_t size, uint8_t** pixels, uint32_t* width, uint32_t* height) {
  if (pixels == nullptr || width == nullptr || height == nullptr) return -EINVAL;
  GreyImage img;
  int rc = decode_grey_image(data, size, &img);
  return rc != 0 ? rc : export_image(img, pixels, width, height);
}

int fp_image_read_file(const char* path, uint8_t** pixels, uint32_t* width, uint32_t* height) {
  if (pixels == nullptr || width == nullptr || height == nullptr) return -EINVAL;
  GreyImage img;
  int rc = read_grey_image_file(path, &img);
  return rc != 0 ? rc : export_image(img, pixels, width, height);
}

void fp_image_free(uint8_t* pixels) { free(pixels); }

int fp_image_write_pgm(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height) {
  if (path == nullptr || pixels == nullptr || width == 0 || height == 0) return -EINVAL;
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return -EIO;
  // The single newline after 255 is the one white-space byte decode_pgm requires, so a written
  // file reads back.
  bool ok = fprintf(f, "P5\n%u %u\n255\n", width, height) > 0;
  size_t n = static_cast<size_t>(width) * height;
  ok = ok && fwrite(pixels, 1, n, f) == n;
  // fclose runs even after a failed write, and an error while flushing at close also yields -EIO.
  ok = (fclose(f) == 0) && ok;
  return ok ? 0 : -EIO;
}


