// BMP files and the settings file's finger ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fp/devroot.h"
#include "fp_bmp.h"
#include "fp_xml_paser.h"
#include "hal_test_util.h"
#include "test_support.h"

namespace fs = std::filesystem;
using fp::test::hal_logged;
using fp::test::kTagError;

namespace {

// Fills w*h bytes row by row with r*7 + c*3, wrapping at 256, so neighbouring rows and columns
// differ and a row read back at the wrong offset fails the comparison; row 1, column 2 holds 13.
std::vector<uint8_t> pattern(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(r * 7 + c * 3);
  return p;
}

}  // namespace

TEST(HalBmp, EverySensorGeometryReadsBackAsTheFormatSays) {
  fp::test::DeviceRoot root;
  ASSERT_EQ(fp_device_mkdirs("/data/fp_data"), 0);
  // Widths 160, 192, 112 and 64 are multiples of four and need no row padding; 150 rounds up to a
  // stride of 152, two pad bytes per row.
  const std::pair<int, int> geometries[] = {{160, 160}, {192, 56}, {150, 64}, {112, 88}, {64, 56}};
  std::string python_args;
  for (auto [w, h] : geometries) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::string path = "/data/fp_data/img_" + std::to_string(w) + "x" + std::to_string(h) + ".bmp";
    const std::vector<uint8_t> pixels = pattern(w, h);
    ASSERT_EQ(save_bmp(path.c_str(), pixels.data(), w, h), 0);
    const std::string host = root.host(path);
    // Rounds the width up to a multiple of four: 150 gives 153 / 4 = 38, times 4 = 152.
    const int stride = (w + 3) / 4 * 4;
    // The file is the 1078 bytes of headers and palette ahead of the rows plus one padded row per
    // line; 150x64 gives 1078 + 152*64 = 10806.
    EXPECT_EQ(fs::file_size(host), static_cast<uintmax_t>(1078 + stride * h));
    EXPECT_EQ(fp_bmp_stride(w), stride);

    std::string out;
    EXPECT_EQ(fp::test::run_command("file -b '" + host + "'", {}, &out), 0);
    EXPECT_NE(out.find("PC bitmap, Windows 3.x format, " + std::to_string(w) + " x " + std::to_string(h) + " x 8"),
              std::string::npos)
        << out;
    // Gathers path, width and height of each image so one run of the Python reader checks them all
    // after the loop.
    python_args += " '" + host + "' " + std::to_string(w) + " " + std::to_string(h);

    // Read back: the pixels without the row padding.
    std::vector<uint8_t> back(pixels.size());
    int32_t length = -1, width = -1, height = -1;
    // The room given is exactly w*h, and the length reported counts pixels without padding, so the
    // 150x64 image reports 9600, not 9728.
    ASSERT_EQ(read_bmp_data(path.c_str(), back.data(), static_cast<int32_t>(back.size()), &length, &width, &height), 0);
    EXPECT_EQ(length, w * h);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    EXPECT_EQ(back, pixels);
    // One byte too little room: refused, the length still reported.
    length = -1;
    // One byte short, the read fails with -22 yet still writes the length it needed, so a caller
    // learns the size from the failed call.
    EXPECT_EQ(read_bmp_data(path.c_str(), back.data(), w * h - 1, &length, &width, &height), -22);
    EXPECT_EQ(length, w * h);
  }
  EXPECT_EQ(fs::file_size(root.host("/data/fp_data/img_160x160.bmp")), 26678u);  // 1078 + 25,600
  // A plain Python reader of the format: headers, palette, rows at the stride.
  std::string out;
  // A nonzero exit fails the test and prints the script's output.
  EXPECT_EQ(fp::test::run_command(fp::test::python3() + " " + fp::test::hal_test_dir() + "/bmp_check.py" + python_args,
                                  {}, &out),
            0)
      << out;
}

TEST(HalBmp, FailuresAndUnpaddedFiles) {
  fp::test::DeviceRoot root;
  std::vector<uint8_t> px = pattern(8, 2);
  android_log_capture_clear();
  // /data/missing/dir was never created, so the save fails with -2; the next three calls each pass
  // one bad argument (null pixels, zero width, negative height) and get -22.
  EXPECT_EQ(save_bmp("/data/missing/dir/a.bmp", px.data(), 8, 2), -2);
  EXPECT_EQ(save_bmp("/data/a.bmp", nullptr, 8, 2), -22);
  EXPECT_EQ(save_bmp("/data/a.bmp", px.data(), 0, 2), -22);
  EXPECT_EQ(save_bmp("/data/a.bmp", px.data(), 8, -2), -22);

  int32_t length = 0, width = 0, height = 0;
  uint8_t buf[64];
  EXPECT_EQ(read_bmp_data("/data/none.bmp", buf, sizeof buf, &length, &width, &height), -2);
  // Shorter than the headers.
  ASSERT_EQ(fp_device_mkdirs("/data/fp"), 0);
  fp::test::write_file(root.host("/data/fp/short.bmp"), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(read_bmp_data("/data/fp/short.bmp", buf, sizeof buf, &length, &width, &height), -22);
  // The reported length is the file size minus the prefix, 100 - 1078 = -978, the same number the
  // error log carries.
  EXPECT_EQ(length, 100 - 1078);
  EXPECT_GE(hal_logged(kTagError, "file length error, cur length = -978"), 1u);

  // A file of unpadded rows (width 6, 2 rows, 12 bytes) is handed out as it stands.
  ASSERT_EQ(save_bmp("/data/fp/w6.bmp", px.data(), 6, 2), 0);
  std::vector<uint8_t> bytes = fp::test::read_file(root.host("/data/fp/w6.bmp"));
  // Width 6 is stored at a stride of 8, so the two rows take 16 bytes after the prefix.
  ASSERT_EQ(bytes.size(), 1078u + 16u);
  // Cutting to 1078 + 12 leaves exactly width*height bytes, rows without padding; the reader
  // accepts that size and reports length 12.
  bytes.resize(1078 + 12);
  fp::test::write_file(root.host("/data/fp/w6u.bmp"), bytes);
  ASSERT_EQ(read_bmp_data("/data/fp/w6u.bmp", buf, sizeof buf, &length, &width, &height), 0);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(width, 6);
  EXPECT_EQ(height, 2);
}

TEST(HalTiff, NotProvided) {
  android_log_capture_clear();
  EXPECT_EQ(TIFFSaveFile(), -22);
  EXPECT_EQ(hal_logged(kTagError, "TIFFSaveFile file not implemented in release mode"), 1u);
}

TEST(HalSettingsXml, FingerIdLines) {
  // Each case is the whole settings file; room goes in through count as the capacity and count
  // must come back as the number of ids. Ids wrap to 32 bits (4294967297 gives 1, 2147483648 gives
  // INT32_MIN), an error ends the parse so later lines are not read, and rc stays 0 even then.
  struct Case {
    const char* name;
    std::string text;
    int32_t room;
    int32_t rc;
    std::vector<int32_t> ids;
    const char* log;  // expected error line, or null
  } cases[] = {
      {"plain", "<fingerprint fingerId=\"123\" groupId=\"0\" />\n", 5, 0, {123}, nullptr},
      {"negative", "<fingerprint fingerId=\"-42\" />\n", 5, 0, {-42}, nullptr},
      {"several and other lines",
       "<?xml version='1.0'?>\n<fingerprints>\n  <fingerprint fingerId=\"11\" />\n  <fingerprint fingerId=\"22\" />\n"
       "</fingerprints>\n",
       5, 0, {11, 22}, nullptr},
      {"wraps to 32 bits", "fingerId=\"4294967297\"\n", 5, 0, {1}, nullptr},
      {"wraps negative", "fingerId=\"2147483648\"\n", 5, 0, {INT32_MIN}, nullptr},
      {"single digit too short", "fingerId=\"7\"\nfingerId=\"88\"\n", 5, 0, {}, "fp_xml_paser  fid string too short:"},
      {"single digit with sign", "fingerId=\"-7\"\n", 5, 0, {-7}, nullptr},
      {"letter ends the parse", "fingerId=\"12\"\nfingerId=\"1a2\"\nfingerId=\"34\"\n", 5, 0, {12},
       "fp_xml_paser  found invalid char"},
      {"sign inside", "fingerId=\"1-2\"\n", 5, 0, {}, "fp_xml_paser  invalid sign position"},
      {"too long", "fingerId=\"1234567890123456\"\n", 5, 0, {}, "fp_xml_paser  fid is too long"},
      {"fourteen digits fit", "fingerId=\"12345678901234\"\n", 5, 0, {static_cast<int32_t>(12345678901234LL & 0xFFFFFFFF)},
       nullptr},
      {"unquoted", "fingerId=12 \n", 5, 0, {}, "fp_xml_paser  found invalid char"},
      {"unterminated", "fingerId=\"12", 5, 0, {}, "fp_xml_paser  found invalid char"},
      {"more ids than room", "fingerId=\"10\"\nfingerId=\"20\"\nfingerId=\"30\"\n", 2, 0, {10, 20},
       "fp_xml_paser  fid array is too short"},
      {"empty file", "", 5, 0, {}, nullptr},
  };
  fp::test::DeviceRoot root;
  ASSERT_EQ(fp_device_mkdirs("/data/system/users/0"), 0);
  const char* path = "/data/system/users/0/settings_fingerprint.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fp::test::write_file(root.host(path), std::vector<uint8_t>(c.text.begin(), c.text.end()));
    android_log_capture_clear();
    // Eight zeroed slots exceed the largest room used, five, so ids written past the room still
    // land inside the array.
    int32_t ids[8] = {};
    int32_t count = c.room;
    EXPECT_EQ(get_fp_list_from_xml(path, ids, &count), c.rc);
    // ASSERT ends the case before the loop could compare ids that were never written.
    ASSERT_EQ(count, static_cast<int32_t>(c.ids.size()));
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(ids[i], c.ids[i]) << i;
    if (c.log != nullptr) {
      EXPECT_EQ(hal_logged(kTagError, c.log), 1u);
      // Running out of room is not a line error, so only the other errors also log the parse-error
      // line.
      if (std::string(c.log) != "fp_xml_paser  fid array is too short") {
        EXPECT_EQ(hal_logged(kTagError, "fp_xml_paser  parse fid line error:"), 1u);
      }
    }
    // The summary line appears exactly once per case, with the count as returned and 0.
    EXPECT_EQ(hal_logged(kTagError, "fp_xml_paser  get_fp_list_from_xml:array_size = " + std::to_string(count) +
                                        ", return value:0"),
              1u);
  }

  // Arguments and a missing file.
  int32_t ids[2];
  int32_t count = 0;
  EXPECT_EQ(get_fp_list_from_xml(path, ids, &count), -22);
  count = 2;
  EXPECT_EQ(get_fp_list_from_xml(nullptr, ids, &count), -22);
  EXPECT_EQ(get_fp_list_from_xml(path, nullptr, &count), -22);
  EXPECT_EQ(get_fp_list_from_xml(path, ids, nullptr), -22);
  android_log_capture_clear();
  // Only /data/system/users/0 was created, so the open fails with -2 and the log names the path
  // and code.
  EXPECT_EQ(get_fp_list_from_xml("/data/system/users/9/settings_fingerprint.xml", ids, &count), -2);
  EXPECT_EQ(hal_logged(kTagError, "fp_xml_paser   file open error:/data/system/users/9/settings_fingerprint.xml,err:-2"),
            1u);
}
