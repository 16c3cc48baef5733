// Touches of a small sensor cut out of larger fingerprint images: the finger
// pad found in a print, windows of the sensor's size placed over it, the
// print resampled to the sensor's resolution and grey levels mapped to the
// board's range. The pieces fp_cut_prints is made of, apart from files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fp::cut {

struct Grey {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // row after row, 0 black
};

// `in` resampled by `scale` (bilinear; 1 leaves it as it is). False when the
// result would be empty or larger than `max_side` on a side.
bool resample(const Grey& in, double scale, uint32_t max_side, Grey* out);

// The finger pad: blocks whose grey levels vary like ridges (a standard
// deviation above max(12, 0.35 x the 90th percentile of the blocks')),
// closed and opened once over the block grid, the largest 4-connected group.
struct Pad {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> mask;  // 1 on the pad, per pixel
  uint64_t area = 0;          // pixels on the pad
  double cx = 0;              // centre of the pad (pixel coordinates, centres at .5)
  double cy = 0;
};
constexpr uint32_t kPadBlock = 12;
Pad find_pad(const Grey& print);

// A window of the sensor's size in the print: its top-left pixel and the
// share of its pixels on the pad.
struct Window {
  int32_t x = 0;
  int32_t y = 0;
  double pad_share = 0;
};

// The window centred on (cx, cy), kept inside the print; when less than 85 %
// of it lies on the pad it is moved towards the pad's centre in tenths of the
// way until it does (at the pad's centre at the latest).
// The print must be at least width x height.
constexpr double kMinPadShare = 0.85;
Window place(const Pad& pad, uint32_t width, uint32_t height, double cx, double cy);

// Enrolment windows: `count` placements around the pad's centre on an
// ellipse through (+-0.3 width, +-0.3 height) (count 4: those four corners;
// count 1: the centre). The `turn`-th of `turns` impressions (0-based) has
// its placements turned on by turn / turns of the step between them, so
// that the impressions of one enrolment take places between each other's
// rather than the same ones again: a user moves the finger between touches.
std::vector<Window> enrol_windows(const Pad& pad, uint32_t width, uint32_t height, uint32_t count,
                                  uint32_t turn = 0, uint32_t turns = 1);
// The j-th of those places (count 2 or more) as the window centre's offset
// from the pad's centre, in pixels: the board's enrolling users aim at the
// same places (fp_corpus --enrol-touches).
struct Offset {
  double dx = 0;
  double dy = 0;
};
Offset enrol_offset(uint32_t width, uint32_t height, uint32_t count, uint32_t j, uint32_t turn, uint32_t turns);
// A probe: near the pad's centre, shifted by up to a quarter of the sensor's
// width and height as `draw` says.
Window probe_window(const Pad& pad, uint32_t width, uint32_t height, uint64_t draw);

// Grey levels of a touch: mean and standard deviation of its pixels.
struct Tone {
  double mean = 0;
  double contrast = 0;
};
Tone tone_of(const uint8_t* pixels, size_t count);

// The window's pixels, mapped linearly so that their mean and standard
// deviation become `target`'s (dark stays dark), rounded and clipped to
// 0..255. A flat window becomes the target's mean.
std::vector<uint8_t> cut_window(const Grey& print, const Window& w, uint32_t width, uint32_t height,
                                const Tone& target);

// How much the pad's grey levels run in ridges: the median over the pad's
// blocks of the orientation coherence of the grey-level gradients (the
// structure tensor's |l1 - l2| / (l1 + l2), over the block and half a block
// around it). Ridges give one orientation per block (the real prints of
// the public sets 0.18 at the least, most above 0.5); noise, which varies as
// much as ridges and so passes for a pad, gives none (about 0.05). 0 for a
// print without a pad.
double pad_coherence(const Grey& print, const Pad& pad);
constexpr double kMinPadCoherence = 0.12;

// How much the pad's orientations form a pattern: the median over the pad's
// blocks of the length of the mean of the orientations (unit vectors of the
// doubled angle, as pad_coherence's tensor gives them) of the block and its
// neighbours two blocks away (windows that share no pixel), where at least
// five of the nine are on the pad. A finger's ridges turn slowly, so
// neighbouring orientations agree (the real prints of the public sets 0.71
// at the least, most above 0.9; drawn straight ridges 1); noise, smoothed
// to any grain, 0.29 to 0.35: each block finds some orientation (noise
// smoothed by a Gaussian of 1.5 pixels a coherence of 0.13, of 3 pixels
// 0.23, above kMinPadCoherence) but one unrelated to its neighbours', and
// the mean of nine random unit vectors is about 1/3 long. 0 where no block
// has enough neighbours.
double pad_orientation_agreement(const Grey& print, const Pad& pad);
constexpr double kMinOrientationAgreement = 0.55;

// Why a print cannot give touches of width x height: too small, no pad of
// at least half the sensor's area, no ridge structure on its pad (a
// coherence below kMinPadCoherence), or no ridge pattern (orientations that
// agree less than kMinOrientationAgreement). Empty when it can.
std::string refusal(const Grey& print, const Pad& pad, uint32_t width, uint32_t height);

// Whether two decoded prints are one print, saved again or cut again: at
// some shift of up to kSamePrintShift pixels each way their overlap covers
// at least 90 % of the smaller print and at most 1 % of the overlap's pixels
// are more than kSamePrintLevels grey levels apart. A print written again in
// another format has the same pixels, or within one level of them; a lossy
// re-encoding moves most pixels by a few levels; a few pixels touched up
// change a few; a crop or a shifted copy keeps the pixels it keeps. Two
// impressions of one finger are never that close: the finger lands a little
// elsewhere and turns, and a ridge shifted by one pixel of its period of 8
// to 10 moves most pixels of the pad by tens of levels.
constexpr uint32_t kSamePrintLevels = 8;
constexpr int kSamePrintShift = 16;
bool same_print(const Grey& a, const Grey& b);

// The test at one shift: pixel (x, y) of `a` against (x + dx, y + dy) of `b`.
bool same_print_at(const Grey& a, const Grey& b, int dx, int dy);

// A print's coarse look: the sums of its 4 x 4 blocks, the blocks starting
// at pixel (phase % 4, phase / 4), for phase 0 only or all 16 phases. An
// earlier print's phase 0 against a later print's 16 phases lines the
// blocks up at every shift, so a block's sums of one print saved again
// differ by no more than its pixels do.
struct Look {
  uint32_t width = 0;   // of the print
  uint32_t height = 0;
  std::vector<std::vector<uint16_t>> phases;
};
Look look(const Grey& print, bool every_phase);

// The shifts (dx, dy) of `later` against `earlier` worth testing pixel by
// pixel with same_print_at: those that overlap enough and whose blocks,
// sampled over the overlap, are within the levels same_print allows on
// average; the closest first, at most a few.
struct Shift {
  int dx = 0;
  int dy = 0;
};
std::vector<Shift> close_shifts(const Look& earlier, const Look& later);

}  // namespace fp::cut
