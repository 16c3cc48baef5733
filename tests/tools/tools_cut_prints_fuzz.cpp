// Fuzz target: fp_cut_prints on any print: the image reader, the resampling,
// the pad search and the windows cut over the pad. The first three bytes
// choose the scale, the enrolment touches per impression and the probe's
// shift; the rest is the image file.
#include <cstdint>
#include <cstdlib>

#include "fp_cut_prints_core.h"
#include "sim/fp_image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  constexpr uint32_t kW = 56, kH = 64;
  const double scale = 0.5 + data[0] / 128.0;  // 0.5 .. 2.5
  const uint32_t count = 1 + data[1] % 8;
  const uint64_t draw = 0x9E3779B97F4A7C15ull * (data[2] + 1);
  uint8_t* pixels = nullptr;
  fp::cut::Grey raw;
  if (fp_image_decode(data + 3, size - 3, &pixels, &raw.width, &raw.height) != 0) return 0;
  raw.pixels.assign(pixels, pixels + static_cast<size_t>(raw.width) * raw.height);
  fp_image_free(pixels);
  if (raw.width > 256 || raw.height > 256) return 0;  // larger prints only take longer
  fp::cut::Grey print;
  if (!fp::cut::resample(raw, scale, 1024, &print)) return 0;
  if (print.pixels.size() != static_cast<size_t>(print.width) * print.height) abort();
  const fp::cut::Pad pad = fp::cut::find_pad(print);
  if (pad.mask.size() != print.pixels.size()) abort();
  if (!fp::cut::refusal(print, pad, kW, kH).empty()) return 0;
  std::vector<fp::cut::Window> windows = fp::cut::enrol_windows(pad, kW, kH, count);
  windows.push_back(fp::cut::probe_window(pad, kW, kH, draw));
  if (windows.size() != count + 1) abort();
  const fp::cut::Tone tone{110, 45};
  for (const fp::cut::Window& w : windows) {
    // Inside the print, whatever the pad's shape.
    if (w.x < 0 || w.y < 0 || w.x + kW > print.width || w.y + kH > print.height) abort();
    if (!(w.pad_share >= 0 && w.pad_share <= 1)) abort();
    if (fp::cut::cut_window(print, w, kW, kH, tone).size() != kW * kH) abort();
  }
  return 0;
}
