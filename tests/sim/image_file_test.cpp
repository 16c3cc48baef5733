// The image files the board plays: PGM and 8-bit BMP, read with every field
// checked; bad files refused with -22 and nothing allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/fp_image_file.h"
#include "sim/fp_sim.h"
#include "test_support.h"

namespace fp::test {
namespace {

// The string's length sets the byte count, so raster bytes built with an explicit length,
// including NULs, survive.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An 8-bit BMP written field by field from the format (little-endian),
// bottom-up unless `top_down`, rows padded to 4 bytes.
std::vector<uint8_t> make_bmp(int w, int h, const std::vector<uint8_t>& px, bool top_down, uint32_t colours = 256,
                              const uint8_t* palette_grey = nullptr) {
  auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  auto put16 = [](std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  };
  // The stride rounds the width up to a multiple of 4; for example, a width of 5 gives a stride of
  // 8.
  size_t stride = (w + 3) & ~3;
  // Pixel data starts after the 14-byte file header, the 40-byte info header and 4 bytes per
  // palette entry: 1078 for 256 colours.
  uint32_t offset = 14 + 40 + colours * 4;
  std::vector<uint8_t> v;
  v.push_back('B');
  v.push_back('M');
  // This is the total file size: the pixel offset plus the padded raster.
  put32(v, static_cast<uint32_t>(offset + stride * h));
  put32(v, 0);
  put32(v, offset);
  put32(v, 40);
  put32(v, static_cast<uint32_t>(w));
  // A negative height marks top-down rows in this format.
  put32(v, static_cast<uint32_t>(top_down ? -h : h));
  // The next two fields are the plane count (1) and the bits per pixel (8).
  put16(v, 1);
  put16(v, 8);
  // A compression value of 0 means an uncompressed raster.
  put32(v, 0);
  put32(v, static_cast<uint32_t>(stride * h));
  put32(v, 2835);
  put32(v, 2835);
  // A colour count of 0 means the full 256-entry palette in this format.
  put32(v, colours == 256 ? 0 : colours);
  put32(v, 0);
  for (uint32_t i = 0; i < colours; ++i) {
    // Each entry is blue, green, red and a reserved byte. The default ramp maps index i to grey i,
    // so the decoded pixels equal the indices.
    uint8_t g = palette_grey != nullptr ? palette_grey[i] : static_cast<uint8_t>(i);
    v.push_back(g);
    v.push_back(g);
    v.push_back(g);
    v.push_back(0);
  }
  for (int r = 0; r < h; ++r) {
    // A bottom-up file stores the last image row first.
    int src = top_down ? r : h - 1 - r;
    for (int c = 0; c < w; ++c) v.push_back(px[src * w + c]);
    for (size_t c = w; c < stride; ++c) v.push_back(0);
  }
  return v;
}

struct Decoded {
  int rc;
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<uint8_t> px;
};

Decoded decode(const std::vector<uint8_t>& data) {
  Decoded d;
  uint8_t* p = nullptr;
  d.rc = fp_image_decode(data.data(), data.size(), &p, &d.w, &d.h);
  if (d.rc == 0) {
    // Exactly w * h pixels are copied before the buffer is released.
    d.px.assign(p, p + static_cast<size_t>(d.w) * d.h);
    fp_image_free(p);
  } else {
    // A refusal must leave the output pointer null, showing that nothing was allocated.
    EXPECT_EQ(nullptr, p);
  }
  return d;
}

TEST(ImageFileTest, ReadsPgm) {
  // The comment line is skipped. The explicit length keeps the 0x00 sample in the raster.
  Decoded a = decode(bytes(std::string("P5\n# made by hand\n3 2\n255\n") + std::string("\x00\x10\x20\x30\x40\xff", 6)));
  ASSERT_EQ(0, a.rc);
  EXPECT_EQ(3u, a.w);
  EXPECT_EQ(2u, a.h);
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x10, 0x20, 0x30, 0x40, 0xFF}), a.px);
  // ASCII form with a smaller maxval, scaled to 0..255.
  Decoded b = decode(bytes("P2 2 2 15\n0 15\n# c\n5 10\n"));
  ASSERT_EQ(0, b.rc);
  // Samples are scaled by 255 / 15, so 5 becomes 85 and 10 becomes 170.
  EXPECT_EQ((std::vector<uint8_t>{0, 255, 85, 170}), b.px);
}

TEST(ImageFileTest, ReadsBmpBothRowOrdersWithPadding) {
  std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // 5 x 3
  for (bool top_down : {false, true}) {
    Decoded d = decode(make_bmp(5, 3, px, top_down));
    ASSERT_EQ(0, d.rc);
    EXPECT_EQ(5u, d.w);
    EXPECT_EQ(3u, d.h);
    EXPECT_EQ(px, d.px);
  }
  // Colours go through the palette (an inverted grey ramp here).
  uint8_t inverted[4] = {255, 170, 85, 0};
  Decoded d = decode(make_bmp(2, 2, {0, 1, 2, 3}, false, 4, inverted));
  ASSERT_EQ(0, d.rc);
  // Index i decodes to inverted[i], so the ramp comes out reversed.
  EXPECT_EQ((std::vector<uint8_t>{255, 170, 85, 0}), d.px);
}

TEST(ImageFileTest, RefusesBadFiles) {
  std::vector<uint8_t> good = make_bmp(4, 2, {0, 1, 2, 3, 4, 5, 6, 7}, false);
  // The helper overwrites bytes of a copy of the good file. The offsets used below are the
  // make_bmp fields: 10 is the pixel offset, 18 the width, 22 the height, 28 the bits per pixel,
  // 30 the compression and 46 the colour count.
  auto with = [&](size_t at, std::vector<uint8_t> patch) {
    std::vector<uint8_t> v = good;
    for (size_t i = 0; i < patch.size(); ++i) v[at + i] = patch[i];
    return v;
  };
  std::vector<std::vector<uint8_t>> bad = {
      {},
      bytes("P"),
      bytes("P6\n1 1\n255\n\x01\x02\x03"),       // colour (PPM)
      bytes("P5\n2 2\n65535\n12345678"),         // 16-bit samples
      bytes("P5\n2 2\n255\n123"),                // short raster
      bytes("P5\n0 2\n255\n"),                   // no width
      bytes("P5\n5000 2\n255\n"),                // too wide
      bytes("P2 2 1 10\n3 11\n"),                // sample above maxval
      bytes("P5\n1234567890 1\n255\n"),          // absurd number
      std::vector<uint8_t>(good.begin(), good.begin() + 60),  // truncated
      with(28, {24, 0}),                          // 24 bits per pixel
      with(30, {1, 0, 0, 0}),                     // compressed
      with(10, {0xFF, 0xFF, 0, 0}),               // pixels past the end
      with(22, {0, 0, 0, 0x80}),                  // height INT32_MIN
      with(18, {0, 0x20, 0, 0}),                  // 8192 wide
      with(46, {1, 1, 0, 0}),                     // 257 colours
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    // The trace names the index of the failing entry.
    SCOPED_TRACE(i);
    EXPECT_EQ(-22, decode(bad[i]).rc);
  }
  // A palette index past the palette's end.
  EXPECT_EQ(-22, decode(make_bmp(2, 1, {0, 5}, false, 4)).rc);
  // Header fields separated by spaces are accepted, so the refusals above come from their stated
  // faults rather than from the layout.
  EXPECT_EQ(0, decode(bytes("P5 2 1 255\n\x01\x02")).rc);
}

TEST(ImageFileTest, BoardPlaysAnImageFile) {
  DeviceRoot root;
  fp_sim_install(0x0422, 1);
  std::vector<uint8_t> px(56 * 64, 255);
  for (int r = 0; r < 64; ++r) px[r * 56 + 10] = 0;  // one dark column
  std::string bmp = root.path() + "/scene.bmp";
  write_file(bmp, make_bmp(56, 64, px, false));
  ASSERT_EQ(0, fp_sim_place_image_file(bmp.c_str(), 0, 0));
  std::vector<double> scene(64 * 56);
  ASSERT_EQ(scene.size(), fp_sim_scene_intensity(scene.data(), scene.size()));
  // White (255) reads 2.0 and the dark column (0) reads 36.8. Row 5 is an arbitrary row of the
  // column.
  EXPECT_DOUBLE_EQ(36.8, scene[5 * 56 + 10]);
  EXPECT_DOUBLE_EQ(2.0, scene[5 * 56 + 11]);
  std::string pgm = root.path() + "/scene.pgm";
  ASSERT_EQ(0, fp_image_write_pgm(pgm.c_str(), px.data(), 56, 64));
  // With (1, 0) the dark column appears at x = 11, one column to the right of the first placement.
  ASSERT_EQ(0, fp_sim_place_image_file(pgm.c_str(), 1, 0));
  ASSERT_EQ(scene.size(), fp_sim_scene_intensity(scene.data(), scene.size()));
  EXPECT_DOUBLE_EQ(36.8, scene[5 * 56 + 11]);
  write_file(root.path() + "/junk.pgm", bytes("hello"));
  // A file that is not an image is refused with the same code as decode.
  EXPECT_EQ(-22, fp_sim_place_image_file((root.path() + "/junk.pgm").c_str(), 0, 0));
  fp_sim_lift_finger();
}

}  // namespace
}  // namespace fp::test
