// fp_pose_check: the extractors' and matchers' geometry against the
// synthetic fingers' ground truth.
//
//   fp_pose_check --chip ID --images DIR [--pairs N] [--dump FILE] [--detail]
//                 [--impostors] [--curves]
//   fp_pose_check --chip ID --sweep [--shift] [--curves]
//
// DIR is an fp_corpus folder (with corpus.csv, which gives every touch's
// finger seed and pose). Every image is extracted as the trusted
// application's algorithm wrapper extracts it, and points are carried from
// one touch to another through the finger's master print, so every stage
// can be held against the truth:
//   - per touch: the card minutiae against the finger's true minutiae
//     (position, and the angle under four readings of its sense);
//   - per genuine pair (at most N): the card minutiae of the stored touch
//     carried onto the probe that land on a probe card minutia; the
//     match-on-card score and the distance of its pose from the true one;
//     the spectral matcher's raw score at the true pose and after its own
//     search, and the search's pose error; the transform each verifier of
//     the chain (qor, spectral stage, keypoint stage) hands on, against the
//     truth, over all pairs and over pairs that share more than 60 % of
//     the sensor.
// Poses are compared over a 3 x 3 grid of sensor points, in sensor pixels.
// --impostors also scores impostor pairs; --dump writes every touch's true
// and card minutiae; --detail prints a line per pair (P: counts and
// match-on-card score, S: spectral search, C: truly corresponding card
// minutiae) and the card of every touch (K). --sweep renders clean touches
// of a few fingers that differ only by a rotation (-60 .. 60 degrees) and
// prints the scores at each (with --shift: moves of -1.8 .. 1.8 mm, along x
// for odd finger numbers and along y for even ones). --curves hands the spectral matcher the
// touches' ridge-curvature records, as the qor verifier does (and, with
// --sweep, prints how far the curvature direction moved with the rotation).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_diag_chip.h"
#include "fp_tool_args.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_lc_moc.h"
#include "formats_matchers/qmx_moc_wrapper.h"
#include "formats_matchers/qmx_fourier_match.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "sim/fp_finger.h"
#include "tarro.h"
#include "sim/fp_image_file.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Sensor pixels per pixel of the extractor's frame.
double g_scale = 1.0;
const char* g_dump = nullptr;  // file for every touch's true and card minutiae
bool g_detail = false;         // a line per pair and the card bytes of every touch
bool g_sweep = false;          // rotation sweep on clean touches instead of the corpus
bool g_impostors = false;      // also score impostor pairs
bool g_shift = false;          // the sweep moves instead of turning
bool g_curves = false;         // the spectral matcher gets the ridge-curvature records

// One touch of the run: finger, impression and finger seed from corpus.csv, its pose, the compact
// card bytes, its template and the card minutiae. The minutiae are already scaled from the
// extractor's frame to sensor pixels. Copies share the template pointer, so each template is
// released once, either through the vector at the end of the corpus run or by the sweep after use.
struct Touch {
  uint32_t finger = 0, impression = 0, seed = 0;
  fp_sim_pose pose{};
  std::vector<uint8_t> card;
  qmx_template* tpl = nullptr;
  qmx_minutiastruct ms{};
};

// Moves an angle into (-pi, pi] by whole turns, so that the difference of two directions counts by
// its shorter side: 3.5 pi becomes 1.5 pi, then -0.5 pi.
double wrap(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a <= -kPi) a += 2 * kPi;
  return a;
}

// A sensor point of touch a carried onto touch b through the master print,
// with a direction (radians).
void carry(fp_finger* f, const Touch& a, const Touch& b, uint16_t rows, uint16_t cols, double x, double y,
           double angle, double* bx, double* by, double* bangle) {
  // The point goes to master-print coordinates through a's pose and then back out through b's
  // pose. The direction is carried as a second point 4 pixels along it: for angle 0 at (100, 50)
  // that is (104, 50). The carried angle is the direction of the segment between the two points on
  // b.
  double mx, my, mx2, my2, x2, y2;
  fp_finger_touch_to_master(f, &a.pose, rows, cols, x, y, &mx, &my);
  fp_finger_master_to_touch(f, &b.pose, rows, cols, mx, my, bx, by);
  fp_finger_touch_to_master(f, &a.pose, rows, cols, x + 4 * cos(angle), y + 4 * sin(angle), &mx2, &my2);
  fp_finger_master_to_touch(f, &b.pose, rows, cols, mx2, my2, &x2, &y2);
  *bangle = atan2(y2 - *by, x2 - *bx);
}

// Card directions count 256 to a turn: 64 gives pi / 2 and 128 gives pi.
double card_angle(uint8_t d) { return d * 2 * kPi / 256; }

// Least-squares rigid pose (frame pixels, radians) that carries touch a onto
// touch b, from a grid of sensor points.
void true_pose(fp_finger* f, const Touch& a, const Touch& b, uint16_t rows, uint16_t cols, double* angle,
               double* dx, double* dy) {
  // Uses a 7 x 7 grid at eighths of the sensor, 49 points that stay off the edges; for 200
  // columns, x runs 25, 50 .. 175. Each point is carried onto b and both sets are divided by
  // g_scale into frame pixels.
  std::vector<double> ax, ay, bx, by;
  for (int gy = 1; gy < 8; ++gy)
    for (int gx = 1; gx < 8; ++gx) {
      const double x = cols * gx / 8.0, y = rows * gy / 8.0;
      double tx, ty, ta;
      carry(f, a, b, rows, cols, x, y, 0, &tx, &ty, &ta);
      ax.push_back(x / g_scale);
      ay.push_back(y / g_scale);
      bx.push_back(tx / g_scale);
      by.push_back(ty / g_scale);
    }
  const size_t n = ax.size();
  double max = 0, may = 0, mbx = 0, mby = 0;
  // Each term is divided by n as it is added, so the four sums end as the means of the two point
  // sets.
  for (size_t i = 0; i < n; ++i) max += ax[i] / n, may += ay[i] / n, mbx += bx[i] / n, mby += by[i] / n;
  // sc and ss are the cross sums of the centred points. atan2(ss, sc) is the rotation that fits b
  // best in the least-squares sense, with no scaling. The shift then carries a's rotated mean onto
  // b's mean.
  double sc = 0, ss = 0;
  for (size_t i = 0; i < n; ++i) {
    const double px = ax[i] - max, py = ay[i] - may, qx = bx[i] - mbx, qy = by[i] - mby;
    sc += px * qx + py * qy;
    ss += px * qy - py * qx;
  }
  *angle = atan2(ss, sc);
  *dx = mbx - (cos(*angle) * max - sin(*angle) * may);
  *dy = mby - (sin(*angle) * max + cos(*angle) * may);
}

// The spectral matcher on the two fusion block maps at a pose (frame pixels)
// or with its own search; the raw score and the pose it ends at.
int spectral_at(const Touch& a, const Touch& b, bool at_pose, double angle, double dx, double dy, uint32_t extra_flags,
                double* out_angle, double* out_dx, double* out_dy) {
  // Returns -1 when either template has no 'B' part or either map cannot be converted; the output
  // pose is left unwritten in those cases.
  const uint8_t *ma = nullptr, *mb = nullptr;
  uint32_t la = 0, lb = 0;
  if (qmx_template_get_part(a.tpl, 'B', &ma, &la) || qmx_template_get_part(b.tpl, 'B', &mb, &lb)) return -1;
  // The ridge-curvature records go along when both touches have one, as the
  // qor verifier passes them.
  const uint8_t *ca = nullptr, *cb = nullptr;
  uint32_t cla = 0, clb = 0;
  // A curvature record counts only when it is exactly 4 bytes long in both templates; otherwise
  // neither record goes along.
  const bool curves = g_curves && qmx_template_get_part(a.tpl, 'S', &ca, &cla) == 0 &&
                      qmx_template_get_part(b.tpl, 'S', &cb, &clb) == 0 && cla == 4 && clb == 4;
  uint8_t *da = nullptr, *db = nullptr;
  uint32_t dal = 0, dbl = 0;
  int ay = 0, ax = 0, by = 0, bx = 0;
  if (qmx_fusion_spectral_to_matcher(ma, la, &da, &dal, &ay, &ax, nullptr, nullptr, 0, nullptr,
                                     curves ? ca : nullptr) ||
      qmx_fusion_spectral_to_matcher(mb, lb, &db, &dbl, &by, &bx, nullptr, nullptr, 0, nullptr,
                                     curves ? cb : nullptr)) {
    // The converted maps come from the platform heap and are freed on the failure path as well as
    // after the match.
    tee_heap_free(da);
    tee_heap_free(db);
    return -1;
  }
  // With QMX_SPECTRAL_AT_POSE the matcher scores the given pose; without it, the hint only seeds
  // its own search. The caller passes 0, 0, 0 for that case.
  const uint32_t flags = (at_pose ? QMX_SPECTRAL_AT_POSE : 0) | QMX_SPECTRAL_RAW_SCORE | QMX_SPECTRAL_NO_SAMPLING |
                         QMX_SPECTRAL_WIDE_FINE | QMX_SPECTRAL_FULL_TURN | extra_flags;
  // Radians become 0..255 of a turn, wrapping negatives: -pi / 2 gives -64, masked to 192.
  const uint8_t a8 = static_cast<uint8_t>(lround(angle * 128 / kPi) & 255);
  // The frame pose is shifted by the two block maps' offsets into the matcher's coordinates. The
  // pose it ends at goes back through the same call with the offsets negated.
  const qmx_alignment_pose hint =
      qmx_alignment_hint(a8, static_cast<int32_t>(lround(dx)), static_cast<int32_t>(lround(dy)), ax, ay, bx, by);
  qmx_spectral_pose pose{hint.angle, hint.dx, hint.dy};
  // The work buffer is sized by the matcher itself for these maps and flags, and freed right after
  // the match.
  const uint32_t need = qmx_spectral_match_required_mem(da, dal, db, dbl, flags);
  void* work = malloc(need);
  uint16_t record[QMX_SPECTRAL_RECORD_WORDS] = {};
  const int rc = qmx_spectral_match(work, need, da, dal, db, dbl, 0, record, nullptr, &pose, flags);
  free(work);
  tee_heap_free(da);
  tee_heap_free(db);
  const qmx_alignment_pose found = qmx_alignment_hint(pose.angle, pose.x, pose.y, -ax, -ay, -bx, -by);
  *out_angle = static_cast<int8_t>(found.angle) * kPi / 128;  // -pi .. pi, as the truth
  *out_dx = found.dx;
  *out_dy = found.dy;
  // record[0] holds the raw score only when the match returns 0. The output pose is written from
  // whatever pose the matcher left, so callers read the score before trusting the pose.
  return rc == 0 ? record[0] : -1;
}

// Mean distance (sensor pixels) between two frame poses over the sensor.
double pose_gap(double a1, double x1, double y1, double a2, double x2, double y2, uint16_t rows, uint16_t cols) {
  // Both poses are applied to a 3 x 3 grid at quarters of the sensor, taken in frame pixels. The
  // mean distance is scaled back by g_scale: two poses of the same angle whose shifts differ by 2
  // frame pixels are 4 sensor pixels apart when g_scale is 2.
  double e = 0;
  for (int gy = 1; gy < 4; ++gy)
    for (int gx = 1; gx < 4; ++gx) {
      const double x = cols * gx / 4.0 / g_scale, y = rows * gy / 4.0 / g_scale;
      e += hypot(cos(a1) * x - sin(a1) * y + x1 - (cos(a2) * x - sin(a2) * y + x2),
                 sin(a1) * x + cos(a1) * y + y1 - (sin(a2) * x + cos(a2) * y + y2));
    }
  return e / 9 * g_scale;
}

// The keypoint matcher on the two 'O' parts, started from a pose in sensor
// pixels (the keypoint frame); its score (-1 when it fails) and the pose it
// ends at.
int keypoints_from(const Touch& a, const Touch& b, double angle, double dx, double dy, double* out_angle,
                   double* out_dx, double* out_dy) {
  const uint8_t *pa = nullptr, *pb = nullptr;
  uint32_t la = 0, lb = 0;
  // -1 when either template lacks an 'O' part; the output pose is then left unwritten.
  if (qmx_template_get_part(a.tpl, 'O', &pa, &la) || qmx_template_get_part(b.tpl, 'O', &pb, &lb)) return -1;
  // The starting pose goes in as whole sensor pixels and 0..255 of a turn. tarro_match rewrites xf
  // in place, and the pose it ends at is read back from there.
  tarro_transform xf = {static_cast<int32_t>(lround(dx)), static_cast<int32_t>(lround(dy)),
                        static_cast<uint8_t>(lround(angle * 128 / kPi) & 255)};
  int16_t* score = nullptr;
  uint8_t matched = 0;
  const int rc = tarro_match(pa, la, pb, lb, &score, &matched, &xf);
  int value = -1;
  // A score counts only when the call returns 0 and reports matched == 1; any other outcome gives
  // -1, while the pose is still read back.
  if (rc == 0 && matched == 1) value = *score;
  tee_heap_free(score);  // the library allocates on the platform heap
  *out_angle = static_cast<int8_t>(xf.angle) * kPi / 128;  // -pi .. pi, as the truth
  *out_dx = xf.dx;
  *out_dy = xf.dy;
  return value;
}

}  // namespace

constexpr const char* kUsage =
    "usage: fp_pose_check --chip ID --images DIR [--pairs N] [--dump FILE] [--detail] [--impostors]\n"
    "                     [--curves]\n"
    "       fp_pose_check --chip ID --sweep [--shift] [--curves]\n"
    "The extractors' and matchers' geometry against the board's fingers' ground truth (a\n"
    "diagnosis tool).\n"
    "  --chip ID      a chip of the board (0x0415, 0x0423, 0x0422, ...)\n"
    "  --images DIR   an fp_corpus or fp_touch folder (its corpus.csv gives every touch's finger\n"
    "                 and pose); a touch that cannot be read or is not of the chip's sensor\n"
    "                 size stops the run\n"
    "  --pairs N      at most N genuine pairs (default all)\n"
    "  --dump FILE    every touch's true and card minutiae\n"
    "  --detail       a line per pair and the card of every touch\n"
    "  --impostors    also score impostor pairs\n"
    "  --sweep        clean touches turned -60 .. 60 degrees\n"
    "  --shift        with --sweep: moved -1.8 .. 1.8 mm instead\n"
    "  --curves       the spectral matcher's curvature hints\n"
    "Output files:\n"
    "  stdout       the figures, one labelled line each (with --detail, K finger impression\n"
    "               card-hex per touch and a line per pair)\n"
    "  --dump FILE  finger impression G x y angle type per true minutia (pixels, radians,\n"
    "               the board's types), finger impression E x y direction type per card\n"
    "               minutia (pixels, 0..255 of a turn)\n";

// Two modes: --sweep renders its own touches and returns before any corpus work. Otherwise every
// touch of corpus.csv is extracted, stage 1 compares each touch with its finger's truth, and stage
// 2 runs every genuine pair, up to --pairs, through each matcher.
int main(int argc, char** argv) {
  uint32_t hw = 0;
  std::string dir;
  // The default equals the largest count --pairs accepts, so with no --pairs every genuine pair is
  // run.
  int max_pairs = 1000000;
  std::string dump;
  fp::tools::Args args("fp_pose_check", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--chip")) {
      hw = args.chip();
    } else if (args.option("--images")) {
      dir = args.text();
    } else if (args.option("--pairs")) {
      max_pairs = static_cast<int>(args.number(1, 1000000));
    } else if (args.option("--dump")) {
      dump = args.text();
    } else if (args.flag("--detail")) {
      g_detail = true;
    } else if (args.flag("--sweep")) {
      g_sweep = true;
    } else if (args.flag("--shift")) {
      g_shift = true;
    } else if (args.flag("--curves")) {
      g_curves = true;
    } else if (args.flag("--impostors")) {
      g_impostors = true;
    } else {
      args.unknown();
    }
  }
  args.need(hw != 0, "--chip");
  args.need(!dir.empty() || g_sweep, "--images (or --sweep)");
  // g_dump points into dump's buffer, which lives until main returns. The output file is checked
  // before any touch is extracted, so a bad path fails early.
  if (!dump.empty()) g_dump = dump.c_str();
  if (g_dump != nullptr) fp::tools::need_output_file("fp_pose_check", "--dump", dump);
  qsee_log_set_mask(0);
  fp::diagnose::DiagChip chip;
  if (!fp::diagnose::diag_chip_setup("fp_pose_check", hw, &chip)) return 1;
  const uint16_t rows = chip.rows, cols = chip.cols;
  const fp_algo_built built = chip.built;
  qmx_context* context = qmx_algorithm_get_context(built.algorithm);
  // The extractor's resolution, 500 when the context does not set it; the first two verifier
  // stages write their transforms at this resolution.
  const int32_t extractor_dpi = qmx_context_get_int(context, "qmx.extractor.dpi", 500);
  {
    uint16_t h = 0, v = 0, r = 0, c = 0;
    // g_scale is the sensor columns per template column: 160 sensor columns over an 80-column
    // template give 2. Card minutiae, true poses and pose gaps all convert through it.
    qmx_algorithm_get_template_geometry(built.algorithm, static_cast<uint16_t>(built.option->dpi),
                                        static_cast<uint16_t>(built.option->dpi), rows, cols, &h, &v, &r, &c);
    fprintf(stderr, "template geometry %u x %u at %u/%u\n", c, r, h, v);
    g_scale = static_cast<double>(cols) / c;
    const qmx_extractor_descriptor* xs[] = {&qmx_minutiae_extractor_500, &qmx_minutiae_extractor_500_half,
                                            &qmx_spectral_extractor, &qmx_tarro_extractor};
    // Prints each extractor's own geometry for comparison. h, v, r and c are reused, which is
    // harmless because g_scale is already fixed.
    for (const qmx_extractor_descriptor* x : xs) {
      x->geometry(context, static_cast<uint16_t>(built.option->dpi), static_cast<uint16_t>(built.option->dpi), rows,
                  cols, &h, &v, &r, &c);
      fprintf(stderr, "  extractor geometry %u x %u at %u/%u\n", c, r, h, v);
    }
  }
  fprintf(stderr, "extractor dpi %d, sensor dpi %d\n", extractor_dpi, built.option->dpi);

  // Preprocesses the buffer in place, extracts a template as the corpus loop does, and fills the
  // card and its minutiae in sensor pixels. t.tpl is set even when extraction fails (null); t.card
  // is set only when the template has a card part.
  auto extract_pixels = [&](Touch& t, uint8_t* pixels) {
    fp_algo_preprocess_buffer(built.option, context, pixels, cols, rows);
    const uint16_t dpi = static_cast<uint16_t>(built.option->dpi);
    qmx_image* img = qmx_image_create(rows, cols, dpi, dpi, pixels, 0);
    qmx_template* tpl = nullptr;
    if (img) qmx_algorithm_extract_template(built.algorithm, img, nullptr, &tpl);
    qmx_image_release(img);
    const uint8_t* card = nullptr;
    uint32_t card_length = 0;
    if (tpl && qmx_template_get_part(tpl, QMX_TEMPLATE_ISO_COMPACT_CARD, &card, &card_length) == 0) {
      t.card.assign(card, card + card_length);
      qmx_convert_iso_compactcard_to_minutiastruct(card, card_length, &t.ms);
      for (int i = 0; i < t.ms.count; ++i) {
        t.ms.minutiae[i].x = static_cast<int16_t>(lround(t.ms.minutiae[i].x * g_scale));
        t.ms.minutiae[i].y = static_cast<int16_t>(lround(t.ms.minutiae[i].y * g_scale));
      }
    }
    t.tpl = tpl;
  };
  if (g_sweep) {
    // One finger, clean touches that differ only by a rotation about the
    // sensor centre: scores at the true pose and the search's pose error.
    for (uint32_t seed = 11; seed < 11 + 6; ++seed) {
      fp_finger* f = fp_finger_create(seed * 7919u);
      Touch a;
      a.seed = seed * 7919u;
      fp_sim_pose_init(&a.pose);
      // The reference touch gets noise 10; every turned or moved touch starts as a copy of it and
      // keeps that noise.
      a.pose.noise = 10;
      std::vector<uint8_t> px(static_cast<size_t>(rows) * cols);
      fp_finger_touch_grey(f, &a.pose, rows, cols, px.data());
      extract_pixels(a, px.data());
      // Thirteen steps, -6 to 6. Step 0 repeats the reference pose and differs only in its touch
      // seed.
      for (int step = -6; step <= 6; ++step) {
        // A rotation of 10 degrees a step, or with --shift a move of 0.3 mm
        // a step along both axes (x and y in turn).
        const int deg = g_shift ? 0 : step * 10;
        // b starts as a copy of a, so its template pointer is cleared first; b never holds a's
        // template, and releasing b's below leaves a's alive for the next step.
        Touch b = a;
        b.tpl = nullptr;
        b.pose.rotation_mdeg = deg * 1000;
        // Odd seeds move along x and even ones along y, 300 µm a step: step -6 gives -1800 µm,
        // -1.8 mm. With --shift the rotation stays 0.
        if (g_shift) (seed % 2 ? b.pose.x_um : b.pose.y_um) = step * 300;
        b.pose.touch_seed = 77;
        fp_finger_touch_grey(f, &b.pose, rows, cols, px.data());
        extract_pixels(b, px.data());
        double ta, tx, ty, fa, fx, fy, ga, gx, gy;
        // The truth comes from the finger's master print. The spectral matcher is run once at that
        // pose and once with its own search from the identity, whose pose is then measured against
        // the truth.
        true_pose(f, a, b, rows, cols, &ta, &tx, &ty);
        const int at_truth = spectral_at(a, b, true, ta, tx, ty, 0, &ga, &gx, &gy);
        const int searched = spectral_at(a, b, false, 0, 0, 0, 0, &fa, &fx, &fy);
        uint16_t record[QMX_MOC_RECORD_WORDS] = {};
        // record[1] is set to QMX_MOC_RECORD_ASK before the call; the score is read from record[0]
        // afterwards.
        record[1] = QMX_MOC_RECORD_ASK;
        qmx_moc_pose pose{};
        qmx_moc_enroll_verify(a.card.data(), static_cast<uint32_t>(a.card.size()), b.card.data(),
                              static_cast<uint32_t>(b.card.size()), &pose, 0, nullptr, record,
                              QMX_MOC_EXTRA | QMX_MOC_WIDE_ROTATION);
        // The match-on-card rotation is read as a signed byte of a 256-step turn: 0xF0 is -16, or
        // -22.5 degrees.
        printf("seed %u step %3d: truth (%.1f deg %.1f %.1f) spectral at truth %d, search %d at %.1f "
               "deg gap %.1f px; moc %u at %.1f deg (%d minutiae)\n",
               seed, step, ta * 180 / kPi, tx, ty, at_truth, searched, fa * 180 / kPi,
               pose_gap(fa, fx, fy, ta, tx, ty, rows, cols), record[0], static_cast<int8_t>(pose.rotation) * 360.0 / 256, a.ms.count);
        if (g_curves) {
          const uint8_t *ca = nullptr, *cb = nullptr;
          uint32_t cla = 0, clb = 0;
          if (qmx_template_get_part(a.tpl, 'S', &ca, &cla) == 0 && qmx_template_get_part(b.tpl, 'S', &cb, &clb) == 0 &&
              cla == 4 && clb == 4) {
            // The first byte of each curvature record is taken as a direction. Their signed byte
            // difference wraps past a whole turn: 10 to 250 prints -16.
            printf("  curvature %u %u %u %u -> %u %u %u %u: direction moved %d (a turn is 256)\n", ca[0], ca[1], ca[2],
                   ca[3], cb[0], cb[1], cb[2], cb[3], static_cast<int8_t>(cb[0] - ca[0]));
          }
        }
        // b's template goes with each step, and a's goes after all thirteen steps have used it.
        qmx_template_release(b.tpl);
      }
      qmx_template_release(a.tpl);
      fp_finger_release(f);
    }
    return 0;
  }
  // Corpus mode: every touch is read, extracted and kept in memory before any stage runs.
  std::vector<Touch> touches;
  FILE* csv = fopen((dir + "/corpus.csv").c_str(), "r");
  if (!csv) {
    fprintf(stderr, "fp_pose_check: %s/corpus.csv: cannot be read (%s); --images takes a folder fp_corpus wrote\n",
            dir.c_str(), strerror(errno));
    return 1;
  }
  char line[512];
  // Lines with other than 13 fields, such as a header, are skipped. The source field is limited to
  // 15 lower-case letters so it fits its buffer.
  while (fgets(line, sizeof line, csv)) {
    Touch t;
    char source[16];
    fp_sim_pose& p = t.pose;
    unsigned touch_seed = 0;
    if (sscanf(line, "%u,%u,%u,%15[a-z],%d,%d,%d,%d,%d,%d,%d,%d,%u", &t.finger, &t.impression, &t.seed, source,
               &p.x_um, &p.y_um, &p.rotation_mdeg, &p.distortion, &p.pressure, &p.moisture, &p.contact, &p.noise,
               &touch_seed) != 13)
      continue;
    p.touch_seed = touch_seed;
    const std::string path = dir + "/" + std::to_string(t.finger) + "_" + std::to_string(t.impression) + ".pgm";
    std::vector<uint8_t> pixels;
    // A touch that cannot be read, or is not of the chip's sensor size, ends the run.
    if (!fp::diagnose::diag_read_touch("fp_pose_check", path, hw, chip, &pixels)) return 1;
    // The same steps as extract_pixels: preprocess in place, extract, and scale the card minutiae
    // from the extractor's frame to sensor pixels.
    fp_algo_preprocess_buffer(built.option, context, pixels.data(), cols, rows);
    const uint16_t dpi = static_cast<uint16_t>(built.option->dpi);
    qmx_image* img = qmx_image_create(rows, cols, dpi, dpi, pixels.data(), 0);
    qmx_template* tpl = nullptr;
    if (img) qmx_algorithm_extract_template(built.algorithm, img, nullptr, &tpl);
    qmx_image_release(img);
    const uint8_t* card = nullptr;
    uint32_t card_length = 0;
    if (tpl && qmx_template_get_part(tpl, QMX_TEMPLATE_ISO_COMPACT_CARD, &card, &card_length) == 0) {
      t.card.assign(card, card + card_length);
      qmx_convert_iso_compactcard_to_minutiastruct(card, card_length, &t.ms);
      for (int i = 0; i < t.ms.count; ++i) {
        t.ms.minutiae[i].x = static_cast<int16_t>(lround(t.ms.minutiae[i].x * g_scale));
        t.ms.minutiae[i].y = static_cast<int16_t>(lround(t.ms.minutiae[i].y * g_scale));
      }
    }
    t.tpl = tpl;
    // K lines give the card bytes as hex, two digits a byte.
    if (g_detail) {
      printf("K %u %u ", t.finger, t.impression);
      for (uint8_t byte : t.card) printf("%02x", byte);
      printf("\n");
    }
    // The copy in the vector takes over the template pointer; it is released after the pair
    // stages.
    touches.push_back(t);
  }
  fclose(csv);
  // Every line failed to parse, so there is nothing to measure.
  if (touches.empty()) {
    fprintf(stderr, "fp_pose_check: %s: no touch of corpus.csv could be read\n", dir.c_str());
    return 1;
  }
  if (g_dump) {
    FILE* d = fopen(g_dump, "w");
    // Returns the exit value that write_failed gives after naming the file.
    if (d == nullptr) return fp::tools::write_failed("fp_pose_check", g_dump, errno);
    for (const Touch& t : touches) {
      fp_finger* f = fp_finger_create(t.seed);
      fp_finger_point gt[256];
      // The dump asks for the true minutiae with 0.0 where stage 1 passes 8.0. The count may
      // exceed the 256 slots, so the loop stops at whichever is smaller.
      size_t n = fp_finger_touch_minutiae(f, &t.pose, rows, cols, 0.0, gt, 256);
      for (size_t j = 0; j < n && j < 256; ++j)
        fprintf(d, "%u %u G %.2f %.2f %.3f %d\n", t.finger, t.impression, gt[j].x, gt[j].y, gt[j].angle, gt[j].type);
      for (int i = 0; i < t.ms.count; ++i)
        fprintf(d, "%u %u E %d %d %d %d\n", t.finger, t.impression, t.ms.minutiae[i].x, t.ms.minutiae[i].y,
                t.ms.minutiae[i].direction, t.ms.minutiae[i].type);
      fp_finger_release(f);
    }
    if (!fp::tools::close_output(d)) return fp::tools::write_failed("fp_pose_check", g_dump, errno);
  }
  fprintf(stderr, "%zu touches, sensor %u x %u, dpi %d\n", touches.size(), cols, rows, built.option->dpi);

  // Stage 1: card minutiae against the true minutiae of the touch, for four
  // readings of the card's angle.
  {
    // found counts true minutiae matched by a card minutia (recall); on_true counts card minutiae
    // lying near a true one (precision). Both use 6 px.
    double found = 0, total = 0, extracted = 0, on_true = 0;
    double angle_ok[4] = {};
    std::vector<double> pos_err;
    for (const Touch& t : touches) {
      fp_finger* f = fp_finger_create(t.seed);
      fp_finger_point gt[256];
      size_t n = fp_finger_touch_minutiae(f, &t.pose, rows, cols, 8.0, gt, 256);
      // The count may exceed the array, and only 256 points were written.
      if (n > 256) n = 256;
      total += static_cast<double>(n);
      extracted += t.ms.count;
      for (int i = 0; i < t.ms.count; ++i) {
        const qmx_minutia& m = t.ms.minutiae[i];
        double best = 1e9;
        size_t bj = 0;
        for (size_t j = 0; j < n; ++j) {
          // The + 0.5 puts the card minutia at its pixel's centre, the truth being in continuous
          // sensor coordinates.
          const double d = hypot(m.x + 0.5 - gt[j].x, m.y + 0.5 - gt[j].y);
          if (d < best) best = d, bj = j;
        }
        if (best > 6) continue;
        on_true += 1;
        pos_err.push_back(best);
        const double a = card_angle(m.direction);
        // Endings have their true angle turned by pi before the comparison, the convention the
        // printed line reports.
        const double g = gt[bj].angle + (gt[bj].type == FP_MINUTIA_ENDING ? kPi : 0);
        // The card's direction sense is not assumed. Each of the four readings, a, -a, a + pi and
        // pi - a, is counted separately within pi / 8, which is 22.5 degrees.
        const double readings[4] = {a, -a, a + kPi, -a + kPi};
        for (int r = 0; r < 4; ++r) angle_ok[r] += fabs(wrap(readings[r] - g)) < kPi / 8;
      }
      // Each true minutia is counted at most once, at the first card minutia within 6 px.
      for (size_t j = 0; j < n; ++j) {
        for (int i = 0; i < t.ms.count; ++i) {
          if (hypot(t.ms.minutiae[i].x + 0.5 - gt[j].x, t.ms.minutiae[i].y + 0.5 - gt[j].y) <= 6) {
            found += 1;
            break;
          }
        }
      }
      fp_finger_release(f);
    }
    // Sorted so that the middle element is the median distance.
    std::sort(pos_err.begin(), pos_err.end());
    printf("card minutiae per touch %.1f, true minutiae per touch %.1f\n", extracted / touches.size(),
           total / touches.size());
    printf("true minutiae with a card minutia within 6 px: %.1f %%\n", 100 * found / total);
    printf("card minutiae within 6 px of a true one: %.1f %% (median distance %.2f px)\n", 100 * on_true / extracted,
           pos_err.empty() ? 0 : pos_err[pos_err.size() / 2]);
    printf("  of these, angle within 22.5 deg (ending read reversed): a %.1f %%, -a %.1f %%, a+pi "
           "%.1f %%, pi-a %.1f %%\n",
           100 * angle_ok[0] / on_true, 100 * angle_ok[1] / on_true, 100 * angle_ok[2] / on_true,
           100 * angle_ok[3] / on_true);
  }

  // Stage 2: genuine pairs.
  int pairs = 0;
  std::vector<double> decided_good, decided_rest, good_scores;
  uint16_t level14 = 0;
  std::vector<double> kp_truth_gap, kp_zero_gap, kp_truth_score, stage_err_good[3], spec_truth, spec_search,
      spec_gap, stage_err[3], spectral_scores, strong_scores, strong_err, paired_share, paired_share_angle, scores,
      pose_err, rot_err, gt_rot;
  // Each unordered pair is run once, with a before b, and both loops stop once max_pairs genuine
  // pairs have been counted.
  for (size_t a = 0; a < touches.size() && pairs < max_pairs; ++a) {
    for (size_t b = a + 1; b < touches.size() && pairs < max_pairs; ++b) {
      const Touch& A = touches[a];
      const Touch& B = touches[b];
      // Only same-finger pairs where both touches have a card go on; each one counts against
      // --pairs even if the matchers fail.
      if (A.finger != B.finger || A.card.empty() || B.card.empty()) continue;
      ++pairs;
      fp_finger* f = fp_finger_create(A.seed);
      int inside = 0, paired = 0, paired_angle = 0;
      for (int i = 0; i < A.ms.count; ++i) {
        const qmx_minutia& m = A.ms.minutiae[i];
        double bx, by, ba;
        // Each stored card minutia is carried onto the probe from its pixel centre, with its
        // direction.
        carry(f, A, B, rows, cols, m.x + 0.5, m.y + 0.5, card_angle(m.direction), &bx, &by, &ba);
        // Points carried within 8 px of the probe's edge are left out, so that edge losses do not
        // count as missed pairings.
        if (bx < 8 || by < 8 || bx > cols - 8 || by > rows - 8) continue;
        ++inside;
        bool p = false, pa = false;
        for (int j = 0; j < B.ms.count; ++j) {
          const qmx_minutia& n = B.ms.minutiae[j];
          // Any probe minutia within 8 px pairs the point; pairing with angle also needs its
          // direction within 22.5 degrees of the carried one.
          if (hypot(n.x + 0.5 - bx, n.y + 0.5 - by) <= 8) {
            p = true;
            if (fabs(wrap(card_angle(n.direction) - ba)) < kPi / 8) pa = true;
          }
        }
        paired += p;
        paired_angle += pa;
        // The C line names, for a paired-with-angle minutia, the index of the nearest probe
        // minutia that satisfies both tests.
        if (pa && g_detail) {
          int best = -1;
          double bd = 1e9;
          for (int j = 0; j < B.ms.count; ++j) {
            const qmx_minutia& n = B.ms.minutiae[j];
            const double d = hypot(n.x + 0.5 - bx, n.y + 0.5 - by);
            if (d <= 8 && fabs(wrap(card_angle(n.direction) - ba)) < kPi / 8 && d < bd) bd = d, best = j;
          }
          printf("C %u %u %u %d %d\n", A.finger, A.impression, B.impression, i, best);
        }
      }
      // Pairs with fewer than 5 points carried inside the probe are left out of the shares; a
      // ratio over so few points would swing the median.
      if (inside >= 5) {
        paired_share.push_back(static_cast<double>(paired) / inside);
        paired_share_angle.push_back(static_cast<double>(paired_angle) / inside);
      }
      // The centres of a 10 x 10 grid over the probe are carried back onto the stored touch. Since
      // there are 100 points, the count of those landing on the sensor reads directly as a
      // percentage.
      int overlap_pct = 0;
      for (int gy = 0; gy < 10; ++gy)
        for (int gx = 0; gx < 10; ++gx) {
          double rx, ry, ra;
          carry(f, B, A, rows, cols, (gx + 0.5) * cols / 10, (gy + 0.5) * rows / 10, 0, &rx, &ry, &ra);
          overlap_pct += rx >= 0 && ry >= 0 && rx < cols && ry < rows;
        }
      uint16_t record[QMX_MOC_RECORD_WORDS] = {};
      record[1] = QMX_MOC_RECORD_ASK;
      qmx_moc_pose pose{};
      int rc = qmx_moc_enroll_verify(A.card.data(), static_cast<uint32_t>(A.card.size()), B.card.data(),
                                     static_cast<uint32_t>(B.card.size()), &pose, 0, nullptr, record,
                                     QMX_MOC_EXTRA | QMX_MOC_WIDE_ROTATION);
      if (rc == 0) {
        scores.push_back(record[0]);
        // The matcher's pose against the truth, over A's sensor centre region:
        // card units are 0.1 mm, pixels 197 per cm.
        double err = 0;
        int k = 0;
        // Signed (-half .. half a turn), as the truth beside it on each line.
        const double th = static_cast<int8_t>(pose.rotation) * 2 * kPi / 256;
        for (int gy = 1; gy < 4; ++gy) {
          for (int gx = 1; gx < 4; ++gx) {
            const double x = cols * gx / 4.0, y = rows * gy / 4.0;
            double tx, ty, ta;
            carry(f, A, B, rows, cols, x, y, 0, &tx, &ty, &ta);
            const double cx = x / g_scale * 100 / 197, cy = y / g_scale * 100 / 197;  // card units
            // The card pose is applied in card units and the result is converted back to sensor
            // pixels, matching the carried truth point.
            const double px = (cos(th) * cx - sin(th) * cy + pose.dx) * 197 / 100 * g_scale;
            const double py = (sin(th) * cx + cos(th) * cy + pose.dy) * 197 / 100 * g_scale;
            err += hypot(px - tx, py - ty);
            ++k;
          }
        }
        // The centre point carried with direction 0 gives the true rotation at the sensor centre,
        // in ta.
        double tx, ty, ta;
        carry(f, A, B, rows, cols, cols / 2.0, rows / 2.0, 0, &tx, &ty, &ta);
        pose_err.push_back(err / k);
        // Pairs with at least 4 minutiae that truly correspond, with angle, are kept apart as
        // strong pairs.
        if (paired_angle >= 4) {
          strong_scores.push_back(record[0]);
          strong_err.push_back(err / k);
        }
        rot_err.push_back(fabs(wrap(th - ta)) * 180 / kPi);
        gt_rot.push_back(ta * 180 / kPi);
        if (g_detail) {
          const int inside_grid = overlap_pct;
          printf("P %u %u %u overlap %d score %u matched %u corr %d inside %d na %d nb %d err %.1f\n", A.finger,
                 A.impression, B.impression, inside_grid, record[0], record[4], paired_angle, inside, A.ms.count,
                 B.ms.count, err / k);
        }
        // pairs was already incremented for this pair, so the first 12 genuine pairs are printed,
        // fewer when a match fails.
        if (pairs <= 12) {
          printf("pair %u:%u-%u  score %u  moc pose rot %.1f deg d (%d, %d) | truth rot %.1f deg, mean "
                 "error %.1f px; paired %d/%d (%d with angle)\n",
                 A.finger, A.impression, B.impression, record[0], th * 180 / kPi, pose.dx, pose.dy, ta * 180 / kPi,
                 err / k, paired, inside, paired_angle);
        }
      }
      {
        double ta, tx, ty, fa, fx, fy, ga, gx, gy;
        true_pose(f, A, B, rows, cols, &ta, &tx, &ty);
        const int at_truth = spectral_at(A, B, true, ta, tx, ty, 0, &ga, &gx, &gy);
        const int searched = spectral_at(A, B, false, 0, 0, 0, 0, &fa, &fx, &fy);
        const double gap = pose_gap(fa, fx, fy, ta, tx, ty, rows, cols);
        spec_truth.push_back(at_truth);
        {
          // The keypoint matcher works on the sensor's own pixels.
          const double frame = g_scale;
          double ka, kx, ky;
          const int from_truth = keypoints_from(A, B, ta, tx * frame, ty * frame, &ka, &kx, &ky);
          if (from_truth >= 0) {
            const double truth_gap = pose_gap(ka, kx / frame, ky / frame, ta, tx, ty, rows, cols);
            const int from_zero = keypoints_from(A, B, 0, 0, 0, &ka, &kx, &ky);
            const double zero_gap = pose_gap(ka, kx / frame, ky / frame, ta, tx, ty, rows, cols);
            if (g_detail) {
              printf("O %u %u %u overlap %d truth rot %.1f d (%.1f %.1f) from truth: score %d gap %.1f\n", A.finger,
                     A.impression, B.impression, overlap_pct, ta * 180 / kPi, tx * frame, ty * frame, from_truth,
                     truth_gap);
            }
            if (overlap_pct > 60) {
              kp_truth_gap.push_back(truth_gap);
              // A failed start from the identity is kept as 1e6 px: it counts outside 10 px, and
              // as a gap above any real one in the median.
              kp_zero_gap.push_back(from_zero >= 0 ? zero_gap : 1e6);
              kp_truth_score.push_back(from_truth);
            }
          }
        }
        spec_search.push_back(searched);
        spec_gap.push_back(gap);
        if (g_detail)
          printf("S %u %u %u truth rot %.1f d (%.1f %.1f) score %d | search rot %.1f d (%.1f %.1f) score %d gap %.1f\n",
                 A.finger, A.impression, B.impression, ta * 180 / kPi, tx, ty, at_truth, fa * 180 / kPi, fx, fy,
                 searched, gap);
      }
      {
        // The list's deepest decision verifier and its model: the pair's
        // score and its decision at level 14 for one template.
        const qmx_verifier_model* const* models = qmx_algorithm_get_models(built.algorithm);
        const qmx_verifier_model* model = nullptr;
        // The model list ends with a null entry, and the loop keeps its last model.
        for (int m = 0; models && models[m]; ++m) model = models[m];
        uint16_t* features = nullptr;
        uint8_t count = 0;
        qmx_transform* tr = nullptr;
        if (model && model->verifier->match(context, A.tpl, B.tpl, &features, &count, &tr) == 0) {
          uint16_t score = 0;
          int32_t decision = 0;
          uint16_t threshold = 0;
          // A pair is counted only when decide succeeds and the model has thresholds. A failed
          // match counts as decision 0, while a failed decide adds nothing.
          if (model->verifier->decide(context, A.tpl, B.tpl, features, count, model, &score) == 0 &&
              model->thresholds &&
              qmx_verifier_decision(context, score, 1, 14, model->thresholds, &decision, &threshold) == 0) {
            (overlap_pct > 60 ? decided_good : decided_rest).push_back(decision);
            if (overlap_pct > 60) good_scores.push_back(score);
            // Keeps the threshold of the last pair decided; the printed line reports that value as
            // the level-14 threshold.
            level14 = threshold;
          }
        } else {
          (overlap_pct > 60 ? decided_good : decided_rest).push_back(0);
        }
        // The features and transform are freed whichever branch ran.
        tee_heap_free(features);
        qmx_transform_release(tr);
      }
      {
        // The qor verifier's transform, then the spectral stage's refinement.
        uint16_t* features = nullptr;
        uint8_t count = 0;
        qmx_transform* tr = nullptr;
        const qmx_verifier_descriptor* chain[] = {&qmx_verifier_qor, &qmx_verifier_vyn_stage,
                                                  &qmx_verifier_tarro_stage};
        // The resolution each stage writes its transform at, and the sensor
        // pixels per pixel of the frame it works in.
        const int32_t stage_dpi[] = {extractor_dpi, extractor_dpi, 500};
        const double stage_scale[] = {g_scale, g_scale, 1.0};
        // The same features and transform pointers go to each stage in turn. A stage that fails,
        // or gives no transform, is counted as 1e6 px and ends the chain for this pair.
        for (int s = 0; s < 3; ++s) {
          const uint8_t* part = nullptr;
          uint32_t part_length = 0;
          // The keypoint stage runs only when the stored template has an 'O' part.
          if (s == 2 && qmx_template_get_part(A.tpl, 'O', &part, &part_length) != 0) break;
          int vrc = chain[s]->match(context, A.tpl, B.tpl, &features, &count, &tr);
          if (vrc != 0 || !tr) {
            stage_err[s].push_back(1e6);
            break;
          }
          int16_t tdx, tdy;
          uint8_t tang;
          qmx_transform_get(tr, &tdx, &tdy, &tang, stage_dpi[s]);
          // The stage angle is read from 0..255 of a turn without a sign, which gives the same
          // sine and cosine.
          const double th = tang * 2 * kPi / 256;
          double err = 0;
          int k = 0;
          for (int gy = 1; gy < 4; ++gy)
            for (int gx = 1; gx < 4; ++gx) {
              const double x = cols * gx / 4.0, y = rows * gy / 4.0;
              double tx, ty, ta;
              carry(f, A, B, rows, cols, x, y, 0, &tx, &ty, &ta);
              const double frame = stage_scale[s];
              const double fx = x / frame, fy = y / frame;
              // The stage's transform is applied in its own frame and scaled back to sensor
              // pixels, then compared with the carried truth point.
              const double px = (cos(th) * fx - sin(th) * fy + tdx) * frame;
              const double py = (sin(th) * fx + cos(th) * fy + tdy) * frame;
              err += hypot(px - tx, py - ty);
              ++k;
            }
          stage_err[s].push_back(err / k);
          if (overlap_pct > 60) stage_err_good[s].push_back(err / k);
          if (s == 0) spectral_scores.push_back(features[9]);
          tee_heap_free(features);
          features = nullptr;
        }
        qmx_transform_release(tr);
      }
      fp_finger_release(f);
    }
  }
  std::vector<double> imp_spec, imp_moc;
  // Only a sample of impostor pairs is run: every third stored touch against every eleventh probe,
  // starting 7 further on.
  for (size_t a = 0; a < touches.size() && g_impostors; a += 3) {
    for (size_t b = a + 7; b < touches.size(); b += 11) {
      const Touch& A = touches[a];
      const Touch& B = touches[b];
      if (A.finger == B.finger || A.card.empty() || B.card.empty()) continue;
      double fa, fx, fy;
      // Failed spectral matches go in as -1 and sort below every score.
      imp_spec.push_back(spectral_at(A, B, false, 0, 0, 0, 0, &fa, &fx, &fy));
      uint16_t record[QMX_MOC_RECORD_WORDS] = {};
      record[1] = QMX_MOC_RECORD_ASK;
      qmx_moc_pose pose{};
      qmx_moc_enroll_verify(A.card.data(), static_cast<uint32_t>(A.card.size()), B.card.data(),
                            static_cast<uint32_t>(B.card.size()), &pose, 0, nullptr, record,
                            QMX_MOC_EXTRA | QMX_MOC_WIDE_ROTATION);
      imp_moc.push_back(record[0]);
    }
  }
  if (!imp_spec.empty()) {
    std::sort(imp_spec.begin(), imp_spec.end());
    std::sort(imp_moc.begin(), imp_moc.end());
    // The quantile takes index floor(p * (n - 1)) of the sorted list: with 101 scores, p = 0.9
    // takes index 90.
    auto q = [](const std::vector<double>& v, double p) { return v[static_cast<size_t>(p * (v.size() - 1))]; };
    printf("%zu impostor pairs: spectral raw score median %.0f, 90 %% %.0f, 99 %% %.0f; moc score "
           "median %.0f, 90 %% %.0f, 99 %% %.0f\n",
           imp_spec.size(), q(imp_spec, 0.5), q(imp_spec, 0.9), q(imp_spec, 0.99), q(imp_moc, 0.5), q(imp_moc, 0.9),
           q(imp_moc, 0.99));
  }
  // The median works on a sorted copy and takes the upper middle element; an empty list gives 0.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Gives the percentage of values at or below t. With t = 0 it counts zero scores, or, for
  // decisions, rejections.
  auto share_below = [](const std::vector<double>& v, double t) {
    size_t n = 0;
    for (double x : v) n += x <= t;
    return v.empty() ? 0.0 : 100.0 * n / v.size();
  };
  printf("%d genuine pairs\n", pairs);
  printf("stored card minutiae carried onto the probe that land within 8 px of a probe card "
         "minutia: median %.1f %% (%.1f %% with angle within 22.5 deg), over the %zu pairs with at least 5 "
         "carried inside the probe\n",
         100 * median(paired_share), 100 * median(paired_share_angle), paired_share.size());
  printf("moc score median %.0f, share of zero scores %.1f %%\n", median(scores), share_below(scores, 0));
  printf("moc pose error median %.1f px (%.1f %% within 10 px), rotation error median %.1f deg\n", median(pose_err),
         share_below(pose_err, 10), median(rot_err));
  printf("%zu pairs with at least 4 truly corresponding card minutiae: moc score median %.0f, "
         "zero %.1f %%, pose error median %.1f px (%.1f %% within 10 px)\n",
         strong_scores.size(), median(strong_scores), share_below(strong_scores, 0), median(strong_err),
         share_below(strong_err, 10));
  printf("spectral matcher (raw score): at the true pose median %.0f; own search median %.0f, its "
         "pose error median %.1f px (%.1f %% within 10 px)\n",
         median(spec_truth), median(spec_search), median(spec_gap), share_below(spec_gap, 10));
  // The pair stages are done, so every template is released; the lines below use only the figures
  // collected.
  for (Touch& t : touches) qmx_template_release(t.tpl);
  // A pair counts as accepted when its decision is above 0, so 100 minus the share at or below 0.
  if (!decided_good.empty()) {
    printf("decision verifier at level 14, one template (threshold %u): accepts %.1f %% of pairs "
           "sharing more than 60 %% (%zu, score median %.0f), %.1f %% of the others (%zu)\n",
           level14, 100 - share_below(decided_good, 0), decided_good.size(), median(good_scores),
           100 - share_below(decided_rest, 0), decided_rest.size());
  }
  if (!kp_truth_gap.empty()) {
    printf("keypoint matcher, pairs sharing more than 60 %% (%zu): started at the true pose, ends "
           "within 10 px in %.1f %% (median %.1f px, score median %.0f); started at the identity, "
           "%.1f %% (median %.1f px)\n",
           kp_truth_gap.size(), share_below(kp_truth_gap, 10), median(kp_truth_gap), median(kp_truth_score),
           share_below(kp_zero_gap, 10), median(kp_zero_gap));
  }
  const char* names[] = {"qor", "spectral stage", "keypoint stage"};
  for (int s = 0; s < 3; ++s) {
    // A stage that never ran on any pair prints nothing.
    if (stage_err[s].empty()) continue;
    printf("%s transform error: all pairs median %.1f px (%.1f %% within 10 px, %zu pairs); overlap "
           "above 60 %%: median %.1f px (%.1f %% within 10 px, %zu pairs)\n",
           names[s], median(stage_err[s]), share_below(stage_err[s], 10), stage_err[s].size(),
           median(stage_err_good[s]), share_below(stage_err_good[s], 10), stage_err_good[s].size());
  }
  return 0;
}
