// The analogue front end inverts the capture calibration's intensity model:
// reading a frame's raw values back through that model (with the nominal
// tables, written out here from the calibration's description) must give the
// scene's intensity, whatever the settings, up to the unit's small mismatch.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/fp_sim.h"

namespace fp::test {
namespace {

// Nominal rows of the calibration table for the chips used here.
const double kGain0415[18] = {8.5470, 7.6336, 6.8966, 6.0241, 5.3476, 4.6948, 4.0323, 3.5211, 3.0211,
                              2.5253, 2.2026, 1.8868, 1.5528, 1.3736, 1.1834, 1.0,    1.0,    1.0};
const double kGain0423[18] = {7.1415, 6.5057, 5.8145, 5.1539, 4.6089, 4.0675, 3.5116, 3.1164, 2.6957,
                              2.2743, 2.0095, 1.7441, 1.4796, 1.3354, 1.1666, 1.0,    1.0,    1.0};

// One chip's nominal intensity model, used by intensity_of and nominal_raw: a gain table, a step
// per offset count, the raw value at zero signal, a scale per pixel-control word and a shift per
// pixel-offset count.
struct Row {
  const double* gains;
  double offset_step;
  double white;
  std::vector<std::pair<uint8_t, double>> scales;  // pixel-control word -> scale
  double pixel_step;
};
// The 0415 row has a pixel step of 0, so its pixel offset adds nothing to either formula.
const Row k0415{kGain0415, 2.8622, 127, {{20, 1.0}, {4, 1.29}, {16, 1.6383}, {0, 2.6704}}, 0.0};
const Row k0423{kGain0423, 2.8935, 127,
                {{7, 1.0}, {6, 1.1716}, {5, 1.3941}, {4, 1.7563}, {3, 1.8944}, {2, 2.6371}, {1, 4.1256}}, 0.095};

struct Settings {
  int gain_index;
  int offset;
  uint8_t word;
  int pixel_offset;  // types 8 and 9 only
};

// Index 0 reads entry 15 (gain 1.0) and index 6 reads entry 9, which is 2.5253 on the 0415 row.
double gain_of(const Row& r, int gain_index) { return r.gains[gain_index != 0 ? 15 - gain_index : 15]; }
// A word that is not listed reads as scale 1.0; for example, word 7 has no entry on the 0415 row.
double scale_of(const Row& r, uint8_t word) {
  for (auto& s : r.scales) {
    if (s.first == word) return s.second;
  }
  return 1.0;
}
// The calibration's reading of a raw value.
double intensity_of(const Row& r, const Settings& s, double raw) {
  double p = s.pixel_offset * r.pixel_step;
  // The gap below white is divided by the gain, the offset contribution is added, the result is
  // divided by the scale, and the pixel-offset shift is added last.
  return p + ((s.offset + 1) * r.offset_step + (r.white - raw) / gain_of(r, s.gain_index)) / scale_of(r, s.word);
}
// This exact inverse of intensity_of gives the raw value an ideal unit would produce. Example:
// 0415 with gain 6, offset 13 and word 16 at scene 20.42 gives 127 - 2.5253 * (1.6383 * 20.42 - 14
// * 2.8622), which is about 143.7.
double nominal_raw(const Row& r, const Settings& s, double intensity) {
  double p = s.pixel_offset * r.pixel_step;
  return r.white - gain_of(r, s.gain_index) * (scale_of(r, s.word) * (intensity - p) - (s.offset + 1) * r.offset_step);
}

void xfer(std::vector<uint8_t> tx) {
  // Nothing is received, so the clocked length equals the driven length. An assertion failure here
  // returns only from xfer; the calling test carries on.
  ASSERT_EQ(0, fp_sim_spi_transfer(tx.data(), static_cast<uint32_t>(tx.size()), nullptr,
                                   static_cast<uint32_t>(tx.size())));
}

// The command 0x30 is sent alone, and then a single driven byte 0x2C is clocked out to bytes + 2.
std::vector<uint8_t> capture(size_t bytes) {
  xfer({0x30});
  std::vector<uint8_t> tx(bytes + 2, 0);
  tx[0] = 0x2C;
  std::vector<uint8_t> rx(bytes + 2, 0);
  EXPECT_EQ(0, fp_sim_spi_transfer(tx.data(), 1, rx.data(), static_cast<uint32_t>(rx.size())));
  // The first two received bytes are dropped, so the result holds exactly `bytes` values.
  return std::vector<uint8_t>(rx.begin() + 2, rx.end());
}

double mean(const std::vector<uint8_t>& v) {
  double s = 0;
  for (uint8_t x : v) s += x;
  return s / v.size();
}

void apply(const Settings& s, bool with_dc) {
  // The offset and the gain index are each truncated to one byte.
  xfer({0x94, static_cast<uint8_t>(s.offset), static_cast<uint8_t>(s.gain_index)});
  xfer({0xB0, 0x0F, s.word});
  if (with_dc) {
    // The pixel offset goes high byte first; for example, 300 is sent as 0x01, 0x2C.
    xfer({0xDC, static_cast<uint8_t>(s.pixel_offset >> 8), static_cast<uint8_t>(s.pixel_offset), 0x91, 0, 0, 0, 0});
  }
}

TEST(FrontEndTest, RawValuesReadBackAsTheSceneIntensity) {
  struct Chip {
    uint16_t id;
    const Row* row;
    int rows;
    int cols;
    bool dc;
  } chips[] = {{0x0415, &k0415, 112, 88, false}, {0x0423, &k0423, 150, 64, true}};
  const Settings settings[] = {{0, 0, 20, 0}, {6, 13, 16, 0}, {10, 20, 4, 0}, {3, 8, 0, 0},
                               {2, 10, 5, 120}, {8, 25, 2, 300}, {0, 31, 7, 50}};
  const uint8_t greys[] = {250, 200, 120, 40, 0};
  int checked = 0;
  for (const Chip& chip : chips) {
    // Installing the chip again at the start of each chip's run begins from a fresh unit.
    fp_sim_install(chip.id, 5);
    for (const Settings& s : settings) {
      // A chip without the pixel-offset write cannot apply that offset, so these settings are
      // skipped.
      if (!chip.dc && s.pixel_offset != 0) continue;
      apply(s, chip.dc);
      for (uint8_t grey : greys) {
        std::vector<uint8_t> img(static_cast<size_t>(chip.rows) * chip.cols, grey);
        ASSERT_EQ(0, fp_sim_place_image(img.data(), chip.cols, chip.rows, 0, 0));
        // Grey 255 maps to 2.0 and grey 0 maps to 36.8. For example, grey 120 gives 2 + 135 / 255
        // * 34.8, which is about 20.42.
        double scene = 2.0 + (255.0 - grey) / 255.0 * 34.8;
        double expected_raw = nominal_raw(*chip.row, s, scene);
        // Raw values near 0 or 255 saturate and carry no intensity, so only predictions from 8 to
        // 247 are compared.
        if (expected_raw < 8 || expected_raw > 247) continue;  // clipped: nothing to read back
        // Averaging the whole frame removes most of the per-pixel noise before the value is
        // inverted.
        double raw = mean(capture(static_cast<size_t>(chip.rows) * chip.cols));
        double seen = intensity_of(*chip.row, s, raw);
        // The unit deviates by a few percent in gain, offset and scale.
        double tolerance = 0.07 * std::fabs(scene) + 0.08 * (s.offset + 1) * chip.row->offset_step + 1.5;
        EXPECT_NEAR(scene, seen, tolerance) << "chip " << chip.id << " gain " << s.gain_index << " offset "
                                            << s.offset << " word " << int(s.word) << " grey " << int(grey);
        ++checked;
      }
    }
  }
  // This ensures that the clipping skip did not leave only a handful of cases checked.
  EXPECT_GT(checked, 30);
}

TEST(FrontEndTest, FramesCarryNoiseButNoDrift) {
  // The second argument is kept identical below so that the replay can match.
  fp_sim_install(0x0415, 0x31);
  std::vector<uint8_t> img(112 * 88, 100);
  ASSERT_EQ(0, fp_sim_place_image(img.data(), 88, 112, 0, 0));
  apply({6, 13, 16, 0}, false);
  std::vector<uint8_t> a = capture(112 * 88);
  std::vector<uint8_t> b = capture(112 * 88);
  double diff = 0;
  double diff2 = 0;
  int changed = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double d = static_cast<double>(a[i]) - b[i];
    diff += d;
    diff2 += d * d;
    changed += a[i] != b[i];
  }
  diff /= a.size();
  // This is the standard deviation of the frame-to-frame differences, computed as the square root
  // of the mean of d squared minus the squared mean.
  double sd = std::sqrt(diff2 / a.size() - diff * diff);
  EXPECT_NEAR(0.0, diff, 0.2);
  EXPECT_GT(sd, 0.5);   // there is noise ...
  EXPECT_LT(sd, 4.0);   // ... but little
  // More than 1000 of the 9856 pixels must change, so the noise is spread over the frame rather
  // than confined to a few pixels.
  EXPECT_GT(changed, 1000);
  // The same unit and the same sequence of captures give the same frames.
  fp_sim_install(0x0415, 0x31);
  ASSERT_EQ(0, fp_sim_place_image(img.data(), 88, 112, 0, 0));
  apply({6, 13, 16, 0}, false);
  EXPECT_EQ(a, capture(112 * 88));
}

TEST(FrontEndTest, TransmitterOffReadsNearWhite) {
  fp_sim_install(0x0415, 0x31);
  std::vector<uint8_t> img(112 * 88, 0);
  ASSERT_EQ(0, fp_sim_place_image(img.data(), 88, 112, 0, 0));
  xfer({0xC4, 0x10});
  // Grey 0 is the strongest scene (36.8), so a mean above 240 cannot come from the scene.
  EXPECT_GT(mean(capture(112 * 88)), 240.0);
}

TEST(FrontEndTest, SixteenBitLayouts) {
  // Type 9 sends full 16-bit samples, least significant byte first.
  fp_sim_install(0x0422, 2);
  std::vector<uint8_t> img(64 * 56, 90);
  ASSERT_EQ(0, fp_sim_place_image(img.data(), 56, 64, 0, 0));
  apply({4, 12, 7, 0}, false);
  // This is the mean of the 8-bit frame, taken before the layout write that follows.
  double m8 = mean(capture(64 * 56));
  xfer({0xA0, 0x00, 0x00, 0x42});
  // Each sample takes two bytes, so twice as many bytes are clocked.
  std::vector<uint8_t> s16 = capture(64 * 56 * 2);
  double m16 = 0;
  // The two bytes are joined low byte first and divided by 256 so that they compare on the 8-bit
  // scale.
  for (size_t i = 0; i < 64 * 56; ++i) m16 += (s16[2 * i] | s16[2 * i + 1] << 8) / 256.0;
  m16 /= 64 * 56;
  EXPECT_NEAR(m8, m16, 1.0);
}

}  // namespace
}  // namespace fp::test
