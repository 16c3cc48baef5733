/*
 * Cuts sensor-sized patches out of a greyscale fingerprint image and decides whether two images
 * show the same print. find_pad marks the finger pad as the largest connected group of
 * high-variance blocks. place, enrol_windows and probe_window position windows on that pad, and
 * cut_window copies each one out with its tone set to a target. refusal turns away images that are
 * too small, have too little pad, or have gradients without the orientation structure of ridges;
 * it uses pad_coherence and pad_orientation_agreement for the last two tests. same_print first
 * narrows the candidate shifts using the 4 x 4 block sums from look and close_shifts, then checks
 * each candidate pixel by pixel with same_print_at.
 */
#include "fp_cut_prints_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <numbers>

#include "fp_tool_args.h"

namespace fp::cut {
namespace {

// One step of dilation (grow) or erosion (!grow) over a grid with the cross
// of four neighbours. Outside the grid counts as empty when growing and as
// the pad when shrinking, so that a pad that reaches the print's edge keeps it.
std::vector<uint8_t> morph(const std::vector<uint8_t>& m, uint32_t w, uint32_t h, bool grow) {
  std::vector<uint8_t> out(m.size());
  auto at = [&](int64_t x, int64_t y) -> uint8_t {
    if (x < 0 || y < 0 || x >= w || y >= h) return grow ? 0 : 1;
    return m[static_cast<size_t>(y) * w + static_cast<size_t>(x)];
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t c = at(x, y), l = at(int64_t{x} - 1, y), r = at(int64_t{x} + 1, y), u = at(x, int64_t{y} - 1),
                    d = at(x, int64_t{y} + 1);
      // Dilation sets a cell if it or any of its four neighbours is set, and erosion keeps a cell
      // only if all five are set, so one step moves a region's boundary by one cell.
      out[static_cast<size_t>(y) * w + x] = grow ? (c | l | r | u | d) : (c & l & r & u & d);
    }
  }
  return out;
}

// Share of the pad in the window at (x, y) from the pad's summed-area table.
double share_in(const std::vector<uint64_t>& sums, uint32_t stride, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  auto s = [&](uint32_t xx, uint32_t yy) { return sums[static_cast<size_t>(yy) * stride + xx]; };
  const uint32_t x0 = static_cast<uint32_t>(x), y0 = static_cast<uint32_t>(y);
  // This is the four-corner lookup: sums has an extra zero row and column, so entry (x, y) counts
  // the pad pixels above and left of (x, y), and a window at x or y of zero needs no special case.
  const uint64_t in = s(x0 + w, y0 + h) - s(x0, y0 + h) - s(x0 + w, y0) + s(x0, y0);
  return static_cast<double>(in) / (static_cast<double>(w) * h);
}

}  // namespace

// Bilinear scaling with pixel centres aligned. It fails and leaves out untouched on an empty
// image, on a scale that is not a positive finite number (a NaN fails the > test), or when either
// result side falls outside 1 .. max_side.
bool resample(const Grey& in, double scale, uint32_t max_side, Grey* out) {
  if (in.width == 0 || in.height == 0 || !(scale > 0) || !std::isfinite(scale)) return false;
  if (scale == 1.0) {
    *out = in;
    return true;
  }
  // Example: 500 x 400 at scale 0.5 gives 250 x 200. Each side is rounded, so the effective factor
  // can differ slightly from scale.
  const double fw = std::round(in.width * scale), fh = std::round(in.height * scale);
  if (fw < 1 || fh < 1 || fw > max_side || fh > max_side) return false;
  Grey r;
  r.width = static_cast<uint32_t>(fw);
  r.height = static_cast<uint32_t>(fh);
  r.pixels.resize(static_cast<size_t>(r.width) * r.height);
  auto px = [&](int64_t x, int64_t y) -> double {
    x = std::clamp<int64_t>(x, 0, in.width - 1);
    y = std::clamp<int64_t>(y, 0, in.height - 1);
    return in.pixels[static_cast<size_t>(y) * in.width + static_cast<size_t>(x)];
  };
  for (uint32_t y = 0; y < r.height; ++y) {
    // Maps the output pixel centre back to the input. At scale 0.5, output x = 0 gives sx = 0.5,
    // halfway between input pixels 0 and 1. Positions before the first or past the last pixel are
    // clamped to the edge pixel by px.
    const double sy = (y + 0.5) / scale - 0.5;
    const double fy = std::floor(sy);
    const double ty = sy - fy;
    for (uint32_t x = 0; x < r.width; ++x) {
      const double sx = (x + 0.5) / scale - 0.5;
      const double fx = std::floor(sx);
      const double tx = sx - fx;
      const auto ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
      const double v = (px(ix, iy) * (1 - tx) + px(ix + 1, iy) * tx) * (1 - ty) +
                       (px(ix, iy + 1) * (1 - tx) + px(ix + 1, iy + 1) * tx) * ty;
      r.pixels[static_cast<size_t>(y) * r.width + x] = static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
    }
  }
  *out = std::move(r);
  return true;
}

// Pixels of the partial strip at the right or bottom edge never belong to the pad. An image
// smaller than one block, or one where no block passes, yields an all-zero mask with area 0 and
// cx, cy left as default.
Pad find_pad(const Grey& print) {
  Pad pad;
  pad.width = print.width;
  pad.height = print.height;
  pad.mask.assign(print.pixels.size(), 0);
  const uint32_t bw = print.width / kPadBlock, bh = print.height / kPadBlock;
  if (bw == 0 || bh == 0) return pad;
  std::vector<double> spread(static_cast<size_t>(bw) * bh);
  for (uint32_t by = 0; by < bh; ++by) {
    for (uint32_t bx = 0; bx < bw; ++bx) {
      double sum = 0, sum2 = 0;
      for (uint32_t y = by * kPadBlock; y < (by + 1) * kPadBlock; ++y) {
        for (uint32_t x = bx * kPadBlock; x < (bx + 1) * kPadBlock; ++x) {
          const double v = print.pixels[static_cast<size_t>(y) * print.width + x];
          sum += v;
          sum2 += v * v;
        }
      }
      const double n = kPadBlock * kPadBlock;
      const double mean = sum / n;
      // Population standard deviation from the two sums; the max guards against a tiny negative
      // variance from rounding.
      spread[static_cast<size_t>(by) * bw + bx] = std::sqrt(std::max(0.0, sum2 / n - mean * mean));
    }
  }
  std::vector<double> sorted = spread;
  std::sort(sorted.begin(), sorted.end());
  // The 90th-percentile spread is taken at index floor(0.9 (n - 1)), so with 10 blocks it is
  // sorted[8].
  const double p90 = sorted[std::min(sorted.size() - 1, static_cast<size_t>(0.9 * static_cast<double>(sorted.size() - 1)))];
  // A block counts as ridged when its spread beats 35 % of that percentile, and never at 12 grey
  // levels or less, so an evenly flat image gives no pad.
  const double threshold = std::max(12.0, 0.35 * p90);
  std::vector<uint8_t> m(spread.size());
  for (size_t i = 0; i < m.size(); ++i) m[i] = spread[i] > threshold ? 1 : 0;
  // Close small gaps (creases, scars), then drop lone blocks (dirt, text).
  m = morph(morph(m, bw, bh, true), bw, bh, true);
  m = morph(morph(m, bw, bh, false), bw, bh, false);
  // One erosion then one dilation is an opening. A group that holds no full cross of five blocks
  // vanishes, while larger groups get back their outline.
  m = morph(morph(m, bw, bh, false), bw, bh, true);
  // The largest 4-connected group of blocks.
  std::vector<int32_t> label(m.size(), -1);
  int32_t best = -1;
  size_t best_size = 0;
  std::vector<size_t> stack;
  for (size_t start = 0; start < m.size(); ++start) {
    if (m[start] == 0 || label[start] >= 0) continue;
    // Each group is labelled with the index of its first cell in scan order, so labels are
    // distinct and best directly names the winning group.
    const auto id = static_cast<int32_t>(start);
    size_t size = 0;
    stack.assign(1, start);
    label[start] = id;
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      ++size;
      const uint32_t x = static_cast<uint32_t>(i % bw), y = static_cast<uint32_t>(i / bw);
      // At an edge the missing neighbour is replaced by i itself, which is already labelled and so
      // gets skipped.
      const size_t next[4] = {x > 0 ? i - 1 : i, x + 1 < bw ? i + 1 : i, y > 0 ? i - bw : i, y + 1 < bh ? i + bw : i};
      for (const size_t j : next) {
        if (m[j] != 0 && label[j] < 0) {
          label[j] = id;
          stack.push_back(j);
        }
      }
    }
    // The comparison is strict, so among groups of equal size the first found in scan order wins.
    if (size > best_size) {
      best_size = size;
      best = id;
    }
  }
  if (best < 0) return pad;
  double sx = 0, sy = 0;
  for (uint32_t y = 0; y < bh * kPadBlock; ++y) {
    for (uint32_t x = 0; x < bw * kPadBlock; ++x) {
      if (label[static_cast<size_t>(y / kPadBlock) * bw + x / kPadBlock] != best) continue;
      pad.mask[static_cast<size_t>(y) * print.width + x] = 1;
      ++pad.area;
      // The centroid is taken over pixel centres, hence the half-pixel offset.
      sx += x + 0.5;
      sy += y + 0.5;
    }
  }
  // Here area is at least one block's worth of pixels, so the division is defined.
  pad.cx = sx / static_cast<double>(pad.area);
  pad.cy = sy / static_cast<double>(pad.area);
  return pad;
}

// Starts at the requested centre and steps towards the pad centroid in tenths until the window
// holds at least kMinPadShare of pad pixels. The window must fit the image (width <= pad.width,
// height <= pad.height); refusal checks this.
Window place(const Pad& pad, uint32_t width, uint32_t height, double cx, double cy) {
  std::vector<uint64_t> sums(static_cast<size_t>(pad.width + 1) * (pad.height + 1), 0);
  const uint32_t stride = pad.width + 1;
  for (uint32_t y = 0; y < pad.height; ++y) {
    uint64_t row = 0;
    for (uint32_t x = 0; x < pad.width; ++x) {
      row += pad.mask[static_cast<size_t>(y) * pad.width + x];
      // Each entry adds this row's running total to the entry above it, which builds a summed-area
      // table with a zero first row and column.
      sums[static_cast<size_t>(y + 1) * stride + x + 1] = sums[static_cast<size_t>(y) * stride + x + 1] + row;
    }
  }
  auto at = [&](double px, double py) {
    Window w;
    const double left = std::round(px - width / 2.0), top = std::round(py - height / 2.0);
    // The window is centred on (px, py), then clamped to lie wholly inside the image. Example:
    // width 100 in an image 300 wide allows x from 0 to 200.
    w.x = static_cast<int32_t>(std::clamp(left, 0.0, static_cast<double>(pad.width - width)));
    w.y = static_cast<int32_t>(std::clamp(top, 0.0, static_cast<double>(pad.height - height)));
    w.pad_share = share_in(sums, stride, w.x, w.y, width, height);
    return w;
  };
  for (int step = 0; step <= 10; ++step) {
    const double t = step / 10.0;
    // t = 0 tries the requested centre itself and t = 1 tries the centroid.
    const Window w = at(cx + (pad.cx - cx) * t, cy + (pad.cy - cy) * t);
    if (w.pad_share >= kMinPadShare) return w;
  }
  // If no step passed, this returns the centroid window, the same one as the last step, even
  // though its share is below kMinPadShare.
  return at(pad.cx, pad.cy);
}

// Gives one window at the centroid when count is 1 and none when count is 0. Otherwise it gives
// count windows centred on enrol_offset points around the centroid, each one moved onto enough pad
// by place.
std::vector<Window> enrol_windows(const Pad& pad, uint32_t width, uint32_t height, uint32_t count, uint32_t turn,
                                  uint32_t turns) {
  std::vector<Window> out;
  if (count == 1) {
    out.push_back(place(pad, width, height, pad.cx, pad.cy));
    return out;
  }
  for (uint32_t j = 0; j < count; ++j) {
    const Offset d = enrol_offset(width, height, count, j, turn, turns);
    out.push_back(place(pad, width, height, pad.cx + d.dx, pad.cy + d.dy));
  }
  return out;
}

// Window j of count is spaced evenly on an ellipse around the pad centre, with radii of 0.3 sqrt2
// times the window sides and a start angle of 1.25 pi. Turn number turn of turns rotates the whole
// set by that fraction of the spacing between windows.
Offset enrol_offset(uint32_t width, uint32_t height, uint32_t count, uint32_t j, uint32_t turn, uint32_t turns) {
  // count 4 and turn 0 give the corners (+-0.3 w, +-0.3 h) of the pad's centre.
  const double rx = 0.3 * std::numbers::sqrt2 * width, ry = 0.3 * std::numbers::sqrt2 * height;
  const double phase = turns > 1 ? static_cast<double>(turn % turns) / turns : 0.0;
  // Example: count 4, j 1 and phase 0 give 1.75 pi, so the offset is (+0.3 w, -0.3 h). With turns
  // 2 and turn 1 the phase is 0.5, and every window moves a further pi/4 round.
  const double a = std::numbers::pi * (1.25 + 2.0 * (j + phase) / count);
  return {rx * std::cos(a), ry * std::sin(a)};
}

Window probe_window(const Pad& pad, uint32_t width, uint32_t height, uint64_t draw) {
  // Two shares -0.25 .. 0.25 from the draw's halves.
  const double u = static_cast<double>(draw >> 40) / static_cast<double>(1ull << 24) - 0.5;
  const double v = static_cast<double>(draw & 0xFFFFFF) / static_cast<double>(1ull << 24) - 0.5;
  // Each offset is half of u or v times the window side; place then clamps the window and moves it
  // onto enough pad.
  return place(pad, width, height, pad.cx + 0.5 * u * width, pad.cy + 0.5 * v * height);
}

// Mean and population standard deviation of count pixels; an empty run gives a default Tone.
Tone tone_of(const uint8_t* pixels, size_t count) {
  Tone t;
  if (count == 0) return t;
  double sum = 0, sum2 = 0;
  for (size_t i = 0; i < count; ++i) {
    sum += pixels[i];
    sum2 += static_cast<double>(pixels[i]) * pixels[i];
  }
  t.mean = sum / static_cast<double>(count);
  t.contrast = std::sqrt(std::max(0.0, sum2 / static_cast<double>(count) - t.mean * t.mean));
  return t;
}

// Copies the window's pixels row by row, then maps them linearly to the target mean and contrast.
// The window must lie inside print, which place ensures.
std::vector<uint8_t> cut_window(const Grey& print, const Window& w, uint32_t width, uint32_t height,
                                const Tone& target) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = &print.pixels[static_cast<size_t>(w.y + y) * print.width + static_cast<size_t>(w.x)];
    std::copy(row, row + width, out.begin() + static_cast<ptrdiff_t>(y) * width);
  }
  const Tone have = tone_of(out.data(), out.size());
  // Example: mean 100 and contrast 20 mapped to a target of 128 and 40 give gain 2, so a pixel of
  // 110 becomes 148. A nearly flat patch (contrast 0.5 or less) gets gain 0 and becomes uniformly
  // target.mean, rather than having tiny differences amplified.
  const double gain = have.contrast > 0.5 ? target.contrast / have.contrast : 0.0;
  for (uint8_t& p : out) {
    const double v = target.mean + (p - have.mean) * gain;
    p = static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
  }
  return out;
}

namespace {

// The grey-level gradients' structure tensor of each pad block (the block
// and half a block around it), on the grid of kPadBlock blocks.
struct BlockTensor {
  // Set for blocks whose top-left pixel is in the pad mask. Other blocks keep zero sums and are
  // skipped by the callers.
  bool on_pad = false;
  // Sums over the block's window of gx squared, gy squared and gx times gy.
  double gxx = 0, gyy = 0, gxy = 0;
};

// The tensors are stored row-major on a grid grid_width blocks wide. It returns an empty vector,
// with grid_width still set, when there is no pad, no full block, or a mask not sized like the
// image.
std::vector<BlockTensor> pad_tensors(const Grey& print, const Pad& pad, uint32_t* grid_width) {
  const uint32_t bw = print.width / kPadBlock, bh = print.height / kPadBlock;
  *grid_width = bw;
  std::vector<BlockTensor> blocks(static_cast<size_t>(bw) * bh);
  if (pad.area == 0 || bw == 0 || bh == 0 || pad.mask.size() != print.pixels.size()) return {};
  const auto px = [&](uint32_t x, uint32_t y) -> double {
    return print.pixels[static_cast<size_t>(y) * print.width + x];
  };
  constexpr uint32_t kMargin = kPadBlock / 2;
  for (uint32_t by = 0; by < bh; ++by) {
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const uint32_t x0 = bx * kPadBlock, y0 = by * kPadBlock;
      if (pad.mask[static_cast<size_t>(y0) * print.width + x0] == 0) continue;
      BlockTensor& t = blocks[static_cast<size_t>(by) * bw + bx];
      t.on_pad = true;
      // Central differences, inside the print only.
      const uint32_t left = std::max<uint32_t>(x0 > kMargin ? x0 - kMargin : 0, 1);
      const uint32_t top = std::max<uint32_t>(y0 > kMargin ? y0 - kMargin : 0, 1);
      const uint32_t right = std::min(x0 + kPadBlock + kMargin, print.width - 1);
      const uint32_t bottom = std::min(y0 + kPadBlock + kMargin, print.height - 1);
      for (uint32_t y = top; y < bottom; ++y) {
        for (uint32_t x = left; x < right; ++x) {
          const double gx = (px(x + 1, y) - px(x - 1, y)) / 2, gy = (px(x, y + 1) - px(x, y - 1)) / 2;
          t.gxx += gx * gx;
          t.gyy += gy * gy;
          t.gxy += gx * gy;
        }
      }
    }
  }
  return blocks;
}

// Takes the vector by value because nth_element reorders it. For an even count it returns the
// upper of the two middle values, and for none it returns 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(mid), values.end());
  return values[mid];
}

}  // namespace

// Per on-pad block, coherence is (l1 - l2) / (l1 + l2) of the tensor's eigenvalues, which lies in
// 0..1: it is 1 when all gradients share one direction and 0 when they spread evenly. The result
// is the median over blocks, or 0 with no pad.
double pad_coherence(const Grey& print, const Pad& pad) {
  uint32_t bw = 0;
  std::vector<double> values;
  for (const BlockTensor& t : pad_tensors(print, pad, &bw)) {
    if (!t.on_pad) continue;
    const double energy = t.gxx + t.gyy;
    values.push_back(energy > 0 ? std::sqrt((t.gxx - t.gyy) * (t.gxx - t.gyy) + 4 * t.gxy * t.gxy) / energy : 0.0);
  }
  return median(std::move(values));
}

// For each block, takes the mean of the doubled-angle unit vectors of the block itself and its
// on-pad neighbours two blocks away in eight directions. The length of that mean is 1 when all
// orientations agree and near 0 when they are random. Returns the median of these lengths, or 0 if
// none.
double pad_orientation_agreement(const Grey& print, const Pad& pad) {
  uint32_t bw = 0;
  const std::vector<BlockTensor> blocks = pad_tensors(print, pad, &bw);
  if (bw == 0 || blocks.empty()) return 0;
  const uint32_t bh = static_cast<uint32_t>(blocks.size() / bw);
  // Each block's orientation as a unit vector of the doubled angle (a
  // ridge's direction and its opposite are one orientation); 0 where the
  // block has no gradient.
  std::vector<double> ux(blocks.size(), 0), uy(blocks.size(), 0);
  std::vector<uint8_t> has(blocks.size(), 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // (gxx - gyy, 2 gxy) points at twice the dominant gradient angle: a gradient at angle t gives
    // (cos 2t, sin 2t), so a sign flip of the gradient leaves the vector unchanged.
    const double cx = blocks[i].gxx - blocks[i].gyy, cy = 2 * blocks[i].gxy;
    const double length = std::sqrt(cx * cx + cy * cy);
    if (!blocks[i].on_pad || length <= 0) continue;
    ux[i] = cx / length;
    uy[i] = cy / length;
    has[i] = 1;
  }
  // The blocks two steps apart overlap nothing of each other's window, so
  // that noise gives them independent orientations.
  constexpr int kStep = 2;
  std::vector<double> values;
  for (uint32_t by = 0; by < bh; ++by) {
    for (uint32_t bx = 0; bx < bw; ++bx) {
      if (!has[static_cast<size_t>(by) * bw + bx]) continue;
      double sx = 0, sy = 0;
      int n = 0;
      for (int dy = -kStep; dy <= kStep; dy += kStep) {
        for (int dx = -kStep; dx <= kStep; dx += kStep) {
          const int64_t x = static_cast<int64_t>(bx) + dx, y = static_cast<int64_t>(by) + dy;
          if (x < 0 || y < 0 || x >= bw || y >= bh) continue;
          const size_t i = static_cast<size_t>(y) * bw + static_cast<size_t>(x);
          if (!has[i]) continue;
          sx += ux[i];
          sy += uy[i];
          ++n;
        }
      }
      // Only blocks with at least 5 of the 9 positions available count, so edge blocks averaging a
      // few vectors do not give lengths near 1 by chance.
      if (n >= 5) values.push_back(std::sqrt(sx * sx + sy * sy) / n);
    }
  }
  return median(std::move(values));
}

// Returns why a print can't be cut for a width x height sensor, or an empty string when it can.
// The checks run in a fixed order (size, pad found, pad area, coherence, orientation agreement),
// and the first one that fails gives the reason.
std::string refusal(const Grey& print, const Pad& pad, uint32_t width, uint32_t height) {
  using fp::tools::size_text;
  if (print.width < width || print.height < height) {
    return "the print is " + size_text(print.width, print.height) + " pixels, smaller than the sensor's " +
           size_text(width, height);
  }
  if (pad.area == 0) return "no finger pad found (no area with ridges)";
  // Example: a 200 x 200 sensor needs at least 20000 pad pixels; 19999 gives 39998 < 40000 and is
  // refused.
  if (2 * pad.area < static_cast<uint64_t>(width) * height) {
    return "the finger pad found covers " + std::to_string(pad.area) +
           " pixels, less than half the sensor's " + size_text(width, height);
  }
  const double coherence = pad_coherence(print, pad);
  if (coherence < kMinPadCoherence) {
    char text[200];
    snprintf(text, sizeof text,
             "no ridge structure: the grey levels vary but run in no direction (orientation coherence %.2f over "
             "the pad, below the %.2f any print of a finger reaches): not a fingerprint",
             coherence, kMinPadCoherence);
    return text;
  }
  const double agreement = pad_orientation_agreement(print, pad);
  if (agreement < kMinOrientationAgreement) {
    char text[240];
    snprintf(text, sizeof text,
             "no ridge pattern: the orientation of the grey levels changes at random from place to place "
             "(agreement of neighbouring orientations %.2f over the pad, below the %.2f of any print of a finger; "
             "smoothed noise?): not a fingerprint",
             agreement, kMinOrientationAgreement);
    return text;
  }
  return {};
}

namespace {

// The overlap of `a` with `b` shifted by (dx, dy), in `a`'s pixels: false
// when it covers less than 90 % of the smaller print.
struct Overlap {
  uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};
// Pixel (x, y) of a lines up with pixel (x + dx, y + dy) of b, and the overlap is the range in a
// where both exist. Example: two 100 x 100 prints at dx 5 overlap 95 x 100 = 9500 >= 9000 and
// pass; at dx 5, dy 6 they overlap only 8930 and fail.
bool overlap_of(uint32_t wa, uint32_t ha, uint32_t wb, uint32_t hb, int dx, int dy, Overlap* o) {
  const int64_t x0 = std::max<int64_t>(0, -dx), x1 = std::min<int64_t>(wa, int64_t{wb} - dx);
  const int64_t y0 = std::max<int64_t>(0, -dy), y1 = std::min<int64_t>(ha, int64_t{hb} - dy);
  if (x1 <= x0 || y1 <= y0) return false;
  const uint64_t area = static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(y1 - y0);
  const uint64_t smaller = std::min(uint64_t{wa} * ha, uint64_t{wb} * hb);
  if (area * 10 < smaller * 9) return false;
  *o = {static_cast<uint32_t>(x0), static_cast<uint32_t>(x1), static_cast<uint32_t>(y0), static_cast<uint32_t>(y1)};
  return true;
}

// Requires nonzero sides and a pixel count matching them, so indexing by row times width stays
// within pixels.
bool well_formed(const Grey& g) {
  return g.width != 0 && g.height != 0 && g.pixels.size() == size_t{g.width} * g.height;
}

}  // namespace

// True when, at shift (dx, dy), the images overlap enough and at most 1 % of the overlapping
// pixels differ by more than kSamePrintLevels grey levels.
bool same_print_at(const Grey& a, const Grey& b, int dx, int dy) {
  Overlap o;
  if (!well_formed(a) || !well_formed(b) || !overlap_of(a.width, a.height, b.width, b.height, dx, dy, &o)) return false;
  // Uses integer division: an overlap of 9500 pixels allows 95 differing pixels, and the 96th ends
  // the check early.
  const size_t allowed = size_t{o.x1 - o.x0} * (o.y1 - o.y0) / 100;
  size_t apart = 0;
  for (uint32_t y = o.y0; y < o.y1; ++y) {
    const uint8_t* pa = &a.pixels[size_t{y} * a.width];
    const uint8_t* pb = b.pixels.data() + static_cast<size_t>(int64_t{y} + dy) * b.width;
    for (uint32_t x = o.x0; x < o.x1; ++x) {
      const int d = static_cast<int>(pa[x]) - static_cast<int>(pb[int64_t{x} + dx]);
      if ((d < 0 ? -d : d) > static_cast<int>(kSamePrintLevels) && ++apart > allowed) return false;
    }
  }
  return true;
}

// Sums each 4 x 4 pixel block, for phase 0 only or, when every_phase is set, for all 16 offsets of
// the block grid; phase oy * 4 + ox starts the grid at pixel (ox, oy). Pixels past the last full
// block are left out, and an ill-formed image gives no phases.
Look look(const Grey& print, bool every_phase) {
  Look out;
  if (!well_formed(print)) return out;
  out.width = print.width;
  out.height = print.height;
  for (uint32_t phase = 0; phase < (every_phase ? 16u : 1u); ++phase) {
    const uint32_t ox = phase % 4, oy = phase / 4;
    const uint32_t bw = print.width > ox ? (print.width - ox) / 4 : 0;
    const uint32_t bh = print.height > oy ? (print.height - oy) / 4 : 0;
    std::vector<uint16_t> sums(size_t{bw} * bh, 0);
    for (uint32_t y = 0; y < bh * 4; ++y) {
      const uint8_t* row = &print.pixels[size_t{y + oy} * print.width + ox];
      uint16_t* line = &sums[size_t{y / 4} * bw];
      // A block's sum is at most 16 x 255 = 4080, so uint16_t cannot overflow.
      for (uint32_t x = 0; x < bw * 4; ++x) line[x / 4] = static_cast<uint16_t>(line[x / 4] + row[x]);
    }
    out.phases.push_back(std::move(sums));
  }
  return out;
}

// Returns at most kMost shifts, best first, within kSamePrintShift in each direction, where the
// sampled block sums of earlier and later agree on average. earlier needs phase 0 and later needs
// all 16 phases, as look provides.
std::vector<Shift> close_shifts(const Look& earlier, const Look& later) {
  // Blocks sampled on a grid of up to 16 x 16 over the overlap. same_print
  // lets a pixel differ by 8 levels, 1 % of them by up to 255: a block's
  // sums then differ by at most 10.5 levels a pixel on average; 12 leaves
  // room for a sample that happens to fall on the pixels touched up.
  constexpr uint32_t kSamples = 16;
  constexpr uint64_t kLevels = 12;
  constexpr uint32_t kQuickSamples = 8;
  constexpr uint64_t kQuickLevels = 16;
  constexpr size_t kMost = 4;
  std::vector<std::pair<uint64_t, Shift>> found;
  if (earlier.phases.empty() || later.phases.size() != 16) return {};
  const uint32_t ebw = earlier.width / 4;
  const std::vector<uint16_t>& e = earlier.phases[0];
  for (int dy = -kSamePrintShift; dy <= kSamePrintShift; ++dy) {
    for (int dx = -kSamePrintShift; dx <= kSamePrintShift; ++dx) {
      Overlap o;
      if (!overlap_of(earlier.width, earlier.height, later.width, later.height, dx, dy, &o)) continue;
      // Splits the shift as dx = 4 sx + px with px in 0..3, so block i of earlier lines up exactly
      // with block i + sx of later's phase px. Example: dx = -5 gives px 3 and sx -2.
      const int px = ((dx % 4) + 4) % 4, py = ((dy % 4) + 4) % 4;
      const int sx = (dx - px) / 4, sy = (dy - py) / 4;
      const uint32_t lbw = later.width > static_cast<uint32_t>(px) ? (later.width - px) / 4 : 0;
      const std::vector<uint16_t>& l = later.phases[static_cast<size_t>(py * 4 + px)];
      // Blocks of the earlier print wholly inside the overlap.
      const uint32_t i0 = (o.x0 + 3) / 4, i1 = o.x1 / 4, j0 = (o.y0 + 3) / 4, j1 = o.y1 / 4;
      if (i1 <= i0 || j1 <= j0) continue;
      // Sampled blocks' differences, stopping once past `levels` a pixel on
      // average; the total, or none past it.
      auto sampled = [&](uint32_t samples, uint64_t levels, uint64_t* total) {
        const uint32_t ni = std::min(samples, i1 - i0), nj = std::min(samples, j1 - j0);
        // Each block holds 16 pixels, so this budget allows levels a pixel across all ni x nj
        // sampled blocks.
        const uint64_t budget = levels * 16 * ni * nj;
        *total = 0;
        // Rows from the middle out: a print's edges are often bare
        // background, alike at every shift, its middle tells prints apart.
        for (uint32_t n = 0; n < nj && *total <= budget; ++n) {
          // With nj 4 the rows are taken in the order 2, 1, 3, 0.
          const uint32_t m = n % 2 == 0 ? nj / 2 + n / 2 : nj / 2 - 1 - n / 2;
          // Sampled rows spread evenly from j0 to j1 - 1 inclusive, and columns do the same below.
          const uint32_t j = j0 + (nj > 1 ? m * (j1 - j0 - 1) / (nj - 1) : 0);
          const uint16_t* er = &e[size_t{j} * ebw];
          const uint16_t* lr = &l[static_cast<size_t>(static_cast<int64_t>(j) + sy) * lbw];
          for (uint32_t k = 0; k < ni; ++k) {
            const uint32_t i = i0 + (ni > 1 ? k * (i1 - i0 - 1) / (ni - 1) : 0);
            const int d = static_cast<int>(er[i]) - static_cast<int>(lr[static_cast<int64_t>(i) + sx]);
            *total += static_cast<uint64_t>(d < 0 ? -d : d);
          }
        }
        *total = *total * 256 / (ni * nj);
        return *total <= levels * 16 * 256;
      };
      // A quick look at 8 x 8 blocks (with more room) first: most shifts of
      // two other prints part there.
      uint64_t total = 0;
      // The total kept comes from the full 16 x 16 sampling, because the second call overwrites
      // the first.
      if (!sampled(kQuickSamples, kQuickLevels, &total) || !sampled(kSamples, kLevels, &total)) continue;
      found.push_back({total, Shift{dx, dy}});
    }
  }
  // Ties (a print with bare or repeating parts) go to the smaller shift.
  auto reach = [](const Shift& d) { return std::abs(d.dx) + std::abs(d.dy); };
  // stable_sort keeps scan order (dy, then dx, ascending) among shifts equal in both total and
  // reach.
  std::stable_sort(found.begin(), found.end(), [&](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : reach(x.second) < reach(y.second);
  });
  std::vector<Shift> out;
  for (size_t k = 0; k < found.size() && k < kMost; ++k) out.push_back(found[k].second);
  return out;
}

// The shift places b relative to a, so only b's look needs every phase; each candidate is then
// confirmed pixel by pixel.
bool same_print(const Grey& a, const Grey& b) {
  for (const Shift& s : close_shifts(look(a, false), look(b, true))) {
    if (same_print_at(a, b, s.dx, s.dy)) return true;
  }
  return false;
}

}  // namespace fp::cut
