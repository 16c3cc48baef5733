// Bridge between the quality code and its independent Python references.
//
//   quality_corpus model
//     Scores random feature vectors with random tables and with the two
//     built-in models, and prints one JSON line per case (what went in and
//     the library's score) for quality_model_check.py.
//   quality_corpus contrast
//     Runs the histogram contrast step over trimodal, bimodal, unimodal,
//     random and board-touch images (block sizes 12 and 6) and the
//     brightening over random images and thresholds; prints each input with
//     the library's result and output for quality_contrast_check.py.
//   quality_corpus features
//     Runs the block-spectrum feature pass over gratings, board touches,
//     random and small images, and its spectral steps over made-up spectra;
//     prints each window's half spectrum with the cells and features the
//     library made of it, for quality_features_check.py.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "imk_board.h"
#include "qmx_contrast.h"
#include "qmx_feature_model.h"
#include "qmx_quality_features_internal.h"

namespace {

// Renders integers as a JSON array with no spaces, e.g. {3, -1} gives "[3,-1]" and an empty vector
// gives "[]". Taking int64_t lets unsigned 32-bit table fields and signed 16-bit weights print
// exactly through the same path.
std::string join(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// Prints the first n rows as arrays of six numbers in the fixed order min, max, mean, scale, w1,
// w2; the Python checker reads the fields by this position, so the order must not change. The
// caller guarantees t holds at least n rows.
std::string rows_json(const qmx_feature_model* t, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    s += join({t[i].min, t[i].max, t[i].mean, t[i].scale, t[i].w1, t[i].w2});
  }
  return s + "]";
}

// ---- Feature-model scores ----

struct ModelCases {
  // A fixed seed makes every run print the same cases, so the output can be regenerated and
  // compared.
  std::mt19937_64 rng{20240519};

  // Returns a value in [0, n), and 0 for n == 0 so callers can pass an empty span without a modulo
  // by zero.
  uint64_t below(uint64_t n) { return n ? rng() % n : 0; }

  // A value near the row's clamp edges, or anywhere.
  uint16_t value_for(const qmx_feature_model& row) {
    // Cases 0 to 5 each come up one time in eight and the default two in eight. Cases 2 and 3 wrap
    // in 16 bits: min 0 minus 1 gives 65535 and max 65535 plus 1 gives 0, so these edge probes can
    // land at the opposite end.
    switch (below(8)) {
      case 0: return row.min;
      case 1: return row.max;
      case 2: return static_cast<uint16_t>(row.min - 1);
      case 3: return static_cast<uint16_t>(row.max + 1);
      case 4: return 0;
      case 5: return 65535;
      default: {
        // An inverted row (max below min) gets span 1. Otherwise the draw runs a quarter past the
        // range, e.g. min 10, max 49: span 40, values 10..59, so some values lie above max and
        // exercise the clamp.
        const uint32_t span = row.max >= row.min ? row.max - row.min + 1u : 1u;
        return static_cast<uint16_t>(row.min + below(span + span / 4));
      }
    }
  }

  // Tame rows centre the feature inside its clamp range with a spread of
  // about the range, as trained rows do; scores then land between the ends.
  qmx_feature_model tame_row() {
    // Mean and scale are each built as an integer part shifted left by 16 plus random low 16 bits.
    // Example: min 10, max 410, span 400 gives a mean integer part in 110..310 and a scale integer
    // part in 81..480.
    qmx_feature_model r{};
    r.min = static_cast<uint16_t>(below(50));
    // Max is at least 20 above min, so span / 5 and span / 2 stay meaningful; at most 49 + 20 +
    // 1999 = 2068, so the 16-bit field cannot wrap.
    r.max = static_cast<uint16_t>(r.min + 20 + below(2000));
    const uint32_t span = r.max - r.min;
    r.mean = ((r.min + span / 4 + static_cast<uint32_t>(below(span / 2 + 1))) << 16) + static_cast<uint32_t>(below(65536));
    r.scale = static_cast<uint32_t>((span / 5 + 1 + below(span)) << 16) + static_cast<uint32_t>(below(65536));
    r.w1 = static_cast<int16_t>(rng());
    r.w2 = static_cast<int16_t>(rng());
    return r;
  }

  // One draw in six takes min or max from the whole 16-bit range, so max can fall below min and
  // the clamp edges can be inverted.
  qmx_feature_model random_row() {
    qmx_feature_model r{};
    r.min = static_cast<uint16_t>(below(6) == 0 ? rng() : below(200));
    r.max = static_cast<uint16_t>(below(6) == 0 ? rng() : r.min + below(3000));
    const uint64_t kind = below(8);
    // One draw in eight gives any 32-bit mean; otherwise the mean's integer part is min plus up to
    // 3000.
    r.mean = static_cast<uint32_t>(kind == 0 ? rng() : (static_cast<uint64_t>(r.min) << 16) + below(uint64_t{3000} << 16));
    // Scale is zero, below one integer unit, any 32-bit value, or (half the time) between 1 and
    // about 1221 integer units.
    switch (below(6)) {
      case 0: r.scale = 0; break;
      case 1: r.scale = static_cast<uint32_t>(1 + below(65535)); break;  // below 1.0
      case 2: r.scale = static_cast<uint32_t>(rng()); break;
      default: r.scale = static_cast<uint32_t>(65536 + below(uint64_t{80000000})); break;
    }
    // Each weight is INT16_MIN or INT16_MAX one time in six each, so sums reach their extremes.
    auto weight = [&]() -> int16_t {
      switch (below(6)) {
        case 0: return INT16_MIN;
        case 1: return INT16_MAX;
        default: return static_cast<int16_t>(rng());
      }
    };
    r.w1 = weight();
    r.w2 = weight();
    return r;
  }

  // The table goes to the linear slot, the quadratic slot, both, or neither (for "none" or any
  // other string). The rows argument matters only when table_name is null; named tables are
  // printed once by run and referenced by name.
  void emit(const char* table_name, const qmx_feature_model* table, size_t rows, const char* as,
            const std::vector<uint16_t>& values, uint8_t count, int32_t mode) {
    const qmx_feature_model* linear = nullptr;
    const qmx_feature_model* quadratic = nullptr;
    if (strcmp(as, "linear") == 0 || strcmp(as, "both") == 0) linear = table;
    if (strcmp(as, "quadratic") == 0 || strcmp(as, "both") == 0) quadratic = table;
    // The count is passed apart from the vector, so counts of 0 or 1 probe the score with fewer
    // entries than the vector holds.
    const uint16_t score = qmx_feature_model_score(values.data(), linear, quadratic, count, mode);
    std::vector<int64_t> v(values.begin(), values.end());
    const std::string t = table_name ? std::string("\"") + table_name + "\"" : rows_json(table, rows);
    printf("{\"kind\":\"score\",\"table\":%s,\"as\":\"%s\",\"count\":%u,\"mode\":%d,\"values\":%s,\"score\":%u}\n",
           t.c_str(), as, count, mode, join(v).c_str(), score);
  }

  // With null_table the score gets nullptr and the line prints JSON null for the table, so the
  // checker compares that case as well.
  void emit_offset(const qmx_feature_model* table, size_t rows, const std::vector<uint16_t>& values, uint8_t count,
                   uint32_t offset, bool null_table) {
    const uint16_t score = qmx_feature_model_score_offset(values.data(), count, null_table ? nullptr : table, offset);
    std::vector<int64_t> v(values.begin(), values.end());
    // The temporary string from rows_json lives until the end of the full expression, so its
    // c_str() stays valid through printf.
    printf("{\"kind\":\"offset\",\"table\":%s,\"count\":%u,\"offset\":%u,\"values\":%s,\"score\":%u}\n",
           null_table ? "null" : rows_json(table, rows).c_str(), count, offset, join(v).c_str(), score);
  }

  // One value per row, each drawn around that row's own clamp edges.
  std::vector<uint16_t> vector_for(const qmx_feature_model* table, size_t rows) {
    std::vector<uint16_t> v(rows);
    for (size_t i = 0; i < rows; ++i) v[i] = value_for(table[i]);
    return v;
  }

  // The built-in tables are printed first so the checker can compare them row by row before any
  // score line refers to them as A or B.
  void run() {
    // The tables themselves, for a row-by-row comparison.
    printf("{\"kind\":\"model\",\"name\":\"A\",\"rows\":%s}\n", rows_json(tarro_quality_model, 25).c_str());
    printf("{\"kind\":\"model\",\"name\":\"B\",\"rows\":%s}\n", rows_json(tarro_skin_model, 25).c_str());

    // Modes outside 0..3 (7 and -1) are passed as well, so the reference must reproduce the
    // library's answer for them too.
    const int32_t modes[] = {0, 1, 2, 3, 7, -1};
    const char* kinds[] = {"quadratic", "linear", "both", "none"};
    // The built-in models over vectors at and beyond their clamp edges.
    for (int n = 0; n < 400; ++n) {
      // Even cases use model A and odd cases model B; every seventh case picks any of the four
      // kinds, including "none", and the rest score with the table as quadratic.
      const bool a = n % 2 == 0;
      const qmx_feature_model* table = a ? tarro_quality_model : tarro_skin_model;
      std::vector<uint16_t> v = vector_for(table, 25);
      // Three of the six picks keep the full 25 entries; the others use 1, 0, or a random 1..25.
      const uint8_t counts[] = {25, 25, 25, 1, 0, static_cast<uint8_t>(1 + below(25))};
      emit(a ? "A" : "B", table, 25, n % 7 == 0 ? kinds[below(4)] : "quadratic", v, counts[below(6)],
           modes[below(6)]);
    }
    // Random tables, linear and quadratic, up to 255 rows.
    for (int n = 0; n < 1500; ++n) {
      // Every tenth case uses 255 rows, the largest a uint8_t count allows; of the rest, multiples
      // of 3 use one row and the others 1..40. For example n = 0 gives 255 and n = 3 gives 1.
      const uint8_t count = static_cast<uint8_t>(n % 10 == 0 ? 255 : (n % 3 == 0 ? 1 : 1 + below(40)));
      std::vector<qmx_feature_model> table(count);
      const bool tame = n % 2 == 0;
      for (auto& r : table) r = tame ? tame_row() : random_row();
      // Every 25th case zeroes all weights; n = 0 does this on tame rows and n = 25 on random
      // ones.
      if (n % 25 == 0) {
        for (auto& r : table) r.w1 = r.w2 = 0;  // all-zero weights
      }
      std::vector<uint16_t> v = vector_for(table.data(), count);
      // Cases with n % 8 == 7 pick "both" or "none", the others "linear" or "quadratic"; n % 50 ==
      // 1 passes count 0 with a full vector.
      emit(nullptr, table.data(), count, kinds[n % 8 == 7 ? 2 + below(2) : below(2)], v,
           n % 50 == 1 ? 0 : count, modes[below(6)]);
      // Every third case also scores with an offset, among them 65535 and 70000, which sit just
      // inside and just past 16 bits. Count 0 comes at n % 60 == 3 and a null table at n % 45 ==
      // 0, so n = 0 already has a null table.
      if (n % 3 == 0) {
        const uint32_t offsets[] = {0, 4096, 65535, 70000, static_cast<uint32_t>(rng())};
        emit_offset(table.data(), count, v, n % 60 == 3 ? 0 : count, offsets[below(5)], n % 45 == 0);
      }
    }
  }
};

// ---- Contrast step ----

std::string hex(const std::vector<uint8_t>& v) {
  // Lowercase, two digits per byte, high nibble first: 0xA5 becomes "a5" and an empty vector "".
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

struct ContrastCases {
  std::mt19937 rng{7};

  // Inclusive at both ends; the distribution is rebuilt each call, while the sequence state stays
  // in rng.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // A normal draw around the centre, rounded and clamped: centre 2 with a draw of -4.3 gives 2 - 4
  // = -2, stored as 0.
  uint8_t around(int centre, int spread) {
    const int v = centre + static_cast<int>(std::lround(std::normal_distribution<double>(0, spread)(rng)));
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }

  // Grey modes with the given centres and shares (percent), drawn per pixel
  // or laid out as stripes of a ridge-like period.
  std::vector<uint8_t> modes(uint32_t rows, uint32_t cols, const std::vector<int>& centres,
                             const std::vector<int>& shares, bool stripes) {
    std::vector<uint8_t> img(static_cast<size_t>(rows) * cols);
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < cols; ++c) {
        int pick = uniform(0, 99);
        // In stripes the tens digit comes from (r + 2 c) % 10, so the layout repeats every 10 rows
        // and every 5 columns and each mode forms diagonal bands.
        if (stripes) pick = static_cast<int>(((r + 2 * c) % 10) * 10 + uniform(0, 9));
        size_t m = 0;
        // Walks the cumulative shares until pick falls below them; the last mode takes whatever is
        // left. Shares {35, 45, 20} with pick 70: 70 >= 35 moves to mode 1 with acc 80, and 70 <
        // 80 stops there. shares must hold as many entries as centres.
        for (int acc = shares[0]; m + 1 < centres.size() && pick >= acc; acc += shares[++m]) {
        }
        img[static_cast<size_t>(r) * cols + c] = around(centres[m], 5);
      }
    }
    return img;
  }

  void emit(const std::string& name, uint32_t rows, uint32_t cols, const std::vector<uint8_t>& img, uint32_t block) {
    // If the step writes past rows x cols, the guard byte changes and the tool exits with status
    // 1, so the checker never reads output from an overrun.
    std::vector<uint8_t> out(img.size() + 1, 0xA5);  // one guard byte past the image
    const int result = qmx_prescale_blockwise(img.data(), rows, cols, out.data(), block);
    if (out.back() != 0xA5) {
      fprintf(stderr, "%s: wrote past the destination\n", name.c_str());
      exit(1);
    }
    out.pop_back();
    // Input and output both go out as hex, so the Python side recomputes from exactly the bytes
    // the library saw.
    printf("{\"kind\":\"prescale\",\"name\":\"%s\",\"rows\":%u,\"cols\":%u,\"block\":%u,\"result\":%d,"
           "\"image\":\"%s\",\"output\":\"%s\"}\n",
           name.c_str(), rows, cols, block, result, hex(img).c_str(), hex(out).c_str());
  }

  void emit_brighten(const std::string& name, uint32_t rows, uint32_t cols, const std::vector<uint8_t>& img,
                     uint32_t threshold) {
    // The brightening works in place, so it runs on a copy and the original stays printable.
    std::vector<uint8_t> out = img;
    const int result = qmx_brighten_above_threshold(out.data(), rows, cols, threshold);
    printf("{\"kind\":\"brighten\",\"name\":\"%s\",\"rows\":%u,\"cols\":%u,\"threshold\":%u,\"result\":%d,"
           "\"image\":\"%s\",\"output\":\"%s\"}\n",
           name.c_str(), rows, cols, threshold, result, hex(img).c_str(), hex(out).c_str());
  }

  void run() {
    const uint32_t sizes[][2] = {{88, 112}, {64, 150}, {56, 64}, {56, 192}, {160, 160}};
    const uint32_t blocks[] = {12, 6};
    int n = 0;
    for (const auto& size : sizes) {
      const uint32_t rows = size[0], cols = size[1];
      for (uint32_t block : blocks) {
        const std::string at = ":" + std::to_string(rows) + "x" + std::to_string(cols) + "/" + std::to_string(block);
        // Three modes: dark ridges, valleys and a bright third mode, with
        // dark shares and positions on both sides of the step's limits.
        for (int k = 0; k < 4; ++k) {
          const int dark = uniform(15, 35), mid = uniform(85, 150), bright = uniform(180, 235);
          // In case 0 the dark share is 8 to 14 percent, in the others 30 to 50; bright is always
          // 20 and the middle takes the rest, e.g. 10 leaves 70. Odd k lays the modes out as
          // stripes.
          const int share = k == 0 ? uniform(8, 14) : uniform(30, 50);
          emit("trimodal" + at + "#" + std::to_string(n++), rows, cols,
               modes(rows, cols, {dark, mid, bright}, {share, 100 - share - 20, 20}, k % 2 == 1), block);
        }
        // A second mode at bin 22 or below (grey 88 or darker).
        // Ridges at the bottom of the grey range: the first bins decide.
        const int black = uniform(0, 5), grey = uniform(90, 140);
        emit("trimodal" + at + "#black" + std::to_string(n++), rows, cols,
             modes(rows, cols, {black, grey, 210}, {35, 45, 20}, true), block);
        // The middle centre is 60 to 84, i.e. below grey 88.
        const int low = uniform(60, 84);
        emit("trimodal" + at + "#low" + std::to_string(n++), rows, cols,
             modes(rows, cols, {12, low, 200}, {40, 40, 20}, false), block);
        const int first = uniform(20, 60), second = uniform(150, 210);
        // Evaluated before n is incremented in the call below, so bimodal cases alternate between
        // striped and per-pixel layouts.
        const bool striped = n % 2 == 0;
        emit("bimodal" + at + "#" + std::to_string(n++), rows, cols,
             modes(rows, cols, {first, second}, {50, 50}, striped), block);
        const int only = uniform(60, 190);
        emit("unimodal" + at + "#" + std::to_string(n++), rows, cols, modes(rows, cols, {only}, {100}, false), block);
        std::vector<uint8_t> noise(static_cast<size_t>(rows) * cols);
        for (auto& p : noise) p = static_cast<uint8_t>(uniform(0, 255));
        emit("random" + at + "#" + std::to_string(n++), rows, cols, noise, block);
        // Board touches: clean, half contact, dry, wet.
        for (int t = 0; t < 4; ++t) {
          // Each touch gets its own touch seed n; the four variants use finger seeds 101 to 104.
          fp_sim_pose pose = imk_test::clean_pose();
          pose.touch_seed = static_cast<uint32_t>(n);
          if (t == 1) pose.contact = 50;
          if (t == 2) pose.moisture = -80;
          if (t == 3) pose.moisture = 80;
          imk_test::Touch touch = imk_test::board_touch(101 + static_cast<uint32_t>(t), pose, rows, cols);
          emit("touch" + at + "#" + std::to_string(n++), rows, cols, touch.grey, block);
        }
      }
    }
    // Small and odd shapes, and frames the step cannot judge.
    const uint32_t odd[][2] = {{1, 1}, {1, 40}, {40, 1}, {5, 200}, {13, 13}, {12, 12}, {25, 37}, {7, 7}, {0, 9}};
    // Each shape keeps one random image across block sizes 12, 6, 1 and 0; the 0 x 9 shape is an
    // empty image.
    for (const auto& size : odd) {
      std::vector<uint8_t> img(static_cast<size_t>(size[0]) * size[1]);
      for (auto& p : img) p = static_cast<uint8_t>(uniform(0, 255));
      for (uint32_t block : {12u, 6u, 1u, 0u}) {
        emit("odd:" + std::to_string(size[0]) + "x" + std::to_string(size[1]) + "/" + std::to_string(block), size[0],
             size[1], img, block);
      }
    }
    std::vector<uint8_t> dim = modes(64, 64, {1, 4, 7}, {40, 40, 20}, false);
    // Capping at 8 leaves no pixel brighter than 8.
    for (auto& p : dim) p = p > 8 ? 8 : p;
    emit("dim:64x64/6", 64, 64, dim, 6);
    emit("flat:64x64/6", 64, 64, std::vector<uint8_t>(64 * 64, 128), 6);
    emit("blank:64x64/12", 64, 64, std::vector<uint8_t>(64 * 64, 255), 12);

    // Brightening alone, with thresholds at and around the pixel values.
    for (int k = 0; k < 24; ++k) {
      // The first six cases have 1 to 6 rows, k % 6 == 1 forces one column, and thresholds reach
      // 300, past any pixel value; k 0 and 1 pin the thresholds 0 and 255.
      const uint32_t rows = static_cast<uint32_t>(k < 6 ? 1 + k : uniform(1, 40));
      const uint32_t cols = static_cast<uint32_t>(k % 6 == 1 ? 1 : uniform(1, 40));
      std::vector<uint8_t> img(static_cast<size_t>(rows) * cols);
      for (auto& p : img) p = static_cast<uint8_t>(uniform(0, 255));
      const uint32_t threshold = static_cast<uint32_t>(k == 0 ? 0 : (k == 1 ? 255 : uniform(0, 300)));
      emit_brighten("brighten#" + std::to_string(k), rows, cols, img, threshold);
    }
  }
};

// ---- Block-spectrum features ----

struct FeatureCases {
  std::mt19937 rng{11};

  // Per-cell storage of QMX_QUALITY_SPECTRUM real and imaginary values; seen marks the cells whose
  // spectrum is printed.
  struct Spectra {
    std::vector<int32_t> re = std::vector<int32_t>(size_t{QMX_QUALITY_CELLS} * QMX_QUALITY_SPECTRUM, 0);
    std::vector<int32_t> im = std::vector<int32_t>(size_t{QMX_QUALITY_CELLS} * QMX_QUALITY_SPECTRUM, 0);
    std::vector<bool> seen = std::vector<bool>(QMX_QUALITY_CELLS, false);
  };

  // Probe callback: copies one cell's spectrum into the Spectra passed as user data. cell must lie
  // in [0, QMX_QUALITY_CELLS).
  static void keep(void* user, int cell, const int32_t* re, const int32_t* im) {
    auto* sp = static_cast<Spectra*>(user);
    std::copy(re, re + QMX_QUALITY_SPECTRUM, sp->re.begin() + cell * QMX_QUALITY_SPECTRUM);
    std::copy(im, im + QMX_QUALITY_SPECTRUM, sp->im.begin() + cell * QMX_QUALITY_SPECTRUM);
    sp->seen[static_cast<size_t>(cell)] = true;
  }

  // The image is left out when null (made-up spectra). Only seen cells appear in the spectra map,
  // keyed by cell index, each as its real values followed by its imaginary values; all cells
  // appear in cells.
  static void print(const std::string& name, uint32_t rows, uint32_t cols, const std::vector<uint8_t>* image,
                    const Spectra& sp, const qmx_quality_cell* cells, const uint16_t* features) {
    printf("{\"name\":\"%s\",\"rows\":%u,\"cols\":%u", name.c_str(), rows, cols);
    if (image) printf(",\"image\":\"%s\"", hex(*image).c_str());
    printf(",\"spectra\":{");
    bool first = true;
    for (int i = 0; i < QMX_QUALITY_CELLS; ++i) {
      if (!sp.seen[static_cast<size_t>(i)]) continue;
      std::vector<int64_t> v(sp.re.begin() + i * QMX_QUALITY_SPECTRUM, sp.re.begin() + (i + 1) * QMX_QUALITY_SPECTRUM);
      v.insert(v.end(), sp.im.begin() + i * QMX_QUALITY_SPECTRUM, sp.im.begin() + (i + 1) * QMX_QUALITY_SPECTRUM);
      printf("%s\"%d\":%s", first ? "" : ",", i, join(v).c_str());
      first = false;
    }
    printf("},\"cells\":[");
    for (int i = 0; i < QMX_QUALITY_CELLS; ++i) {
      const qmx_quality_cell& c = cells[i];
      printf("%s%s", i ? "," : "",
             join({c.energy, c.peaks, c.in_band, c.sharp, c.variance, c.has_peak, c.best_power, c.dominance,
                   c.best_wavelength, c.best_angle})
                 .c_str());
    }
    std::vector<int64_t> f(features, features + QMX_QUALITY_FEATURE_COUNT);
    printf("],\"features\":%s}\n", join(f).c_str());
  }

  void image_case(const std::string& name, uint32_t rows, uint32_t cols, const std::vector<uint8_t>& img) {
    Spectra sp;
    qmx_quality_cell cells[QMX_QUALITY_CELLS];
    uint16_t features[QMX_QUALITY_FEATURE_COUNT] = {};
    imk_image header{const_cast<uint8_t*>(img.data()), static_cast<int32_t>(rows), static_cast<int32_t>(cols),
                     static_cast<int32_t>(cols), 1};
    // The probe hands the pass the cells array to fill and keep with sp as user data, so each
    // window's spectrum is collected as it is computed.
    qmx_quality_features_probe probe{cells, keep, &sp};
    // A failed pass ends the tool with status 1 rather than printing a partial record.
    if (qmx_quality_features_run(&header, features, &probe) != 0) {
      fprintf(stderr, "%s: the pass failed\n", name.c_str());
      exit(1);
    }
    print(name, rows, cols, &img, sp, cells, features);
  }

  // Spectra made up cell by cell, through the spectral steps alone.
  void spectra_case(const std::string& name, const std::vector<uint32_t>& variances, Spectra& sp) {
    qmx_quality_cell cells[QMX_QUALITY_CELLS];
    uint16_t features[QMX_QUALITY_FEATURE_COUNT] = {};
    // Only cells with variance above 31 get their spectra printed.
    for (int i = 0; i < QMX_QUALITY_CELLS; ++i) sp.seen[static_cast<size_t>(i)] = variances[static_cast<size_t>(i)] > 31;
    if (qmx_quality_features_from_spectra(variances.data(), sp.re.data(), sp.im.data(), features, cells) != 0) {
      fprintf(stderr, "%s: the pass failed\n", name.c_str());
      exit(1);
    }
    print(name, 0, 0, nullptr, sp, cells, features);
  }

  // A cosine grating: period pixels per cycle along angle_deg, around grey 128. At the largest
  // amplitude used, 120, values run from 8 to 248, so the uint8_t cast never wraps.
  static std::vector<uint8_t> grating(uint32_t rows, uint32_t cols, double period, double angle_deg, double amplitude,
                                      double phase) {
    std::vector<uint8_t> img(static_cast<size_t>(rows) * cols);
    const double a = angle_deg * M_PI / 180;
    for (uint32_t y = 0; y < rows; ++y) {
      for (uint32_t x = 0; x < cols; ++x) {
        const double t = (x * cos(a) + y * sin(a)) * 2 * M_PI / period + phase;
        img[static_cast<size_t>(y) * cols + x] = static_cast<uint8_t>(std::lround(128 + amplitude * cos(t)));
      }
    }
    return img;
  }

  // Power p at (v, u) of cell i's half spectrum: re = sqrt(p * 1024).
  static void put(Spectra& sp, int i, int v, int u, double p, double phase = 0) {
    const double m = sqrt(p * 1024);
    const size_t bin = static_cast<size_t>(i) * QMX_QUALITY_SPECTRUM + static_cast<size_t>((v + 32) % 32) * 17 +
                       static_cast<size_t>(u);
    sp.re[bin] = static_cast<int32_t>(m * cos(phase));
    sp.im[bin] = static_cast<int32_t>(m * sin(phase));
  }

  void run() {
    const double periods[] = {5, 6.5, 8, 10, 12.5, 15, 17.5};
    int n = 0;
    for (double period : periods) {
      // The angle steps by 37 degrees modulo 180: 0, 37, 74, 111, 148, 5, 42. Amplitudes cycle 40,
      // 70, 120.
      const double angle = (n * 37) % 180;
      const double amplitude = n % 3 == 0 ? 40 : (n % 3 == 1 ? 70 : 120);
      image_case("grating:" + std::to_string(period) + "px@" + std::to_string(static_cast<int>(angle)), 112, 88,
                 grating(112, 88, period, angle, amplitude, 0.3 * n));
      ++n;
    }
    const uint32_t sizes[][2] = {{88, 112}, {64, 150}, {56, 64}, {56, 192}, {160, 160}};
    for (const auto& size : sizes) {
      for (int t = 0; t < 3; ++t) {
        fp_sim_pose pose = imk_test::clean_pose();
        // n carries on from the gratings, so every touch gets a different touch seed and finger
        // seed.
        pose.touch_seed = static_cast<uint32_t>(40 + n);
        if (t == 1) pose.contact = 50;
        if (t == 2) pose.noise = 60;
        imk_test::Touch touch = imk_test::board_touch(200 + static_cast<uint32_t>(n), pose, size[0], size[1]);
        image_case("touch:" + std::to_string(size[0]) + "x" + std::to_string(size[1]) + "#" + std::to_string(t),
                   size[0], size[1], touch.grey);
        ++n;
      }
    }
    // Shapes include a single row, a single column and an empty 0 x 0 image.
    const uint32_t odd[][2] = {{80, 80}, {30, 20}, {1, 200}, {200, 1}, {79, 81}, {0, 0}};
    for (const auto& size : odd) {
      std::vector<uint8_t> img(static_cast<size_t>(size[0]) * size[1]);
      for (auto& p : img) p = static_cast<uint8_t>(rng() % 256);
      image_case("random:" + std::to_string(size[0]) + "x" + std::to_string(size[1]), size[0], size[1], img);
    }
    // Smoothed noise: blobs of many sizes give peaks all over the spectrum.
    {
      std::vector<uint8_t> noise(112 * 88), img(112 * 88);
      for (auto& p : noise) p = static_cast<uint8_t>(rng() % 256);
      // A 5 × 5 box mean; near the edges only in-image neighbours count, so a corner averages 9
      // pixels.
      for (int y = 0; y < 112; ++y) {
        for (int x = 0; x < 88; ++x) {
          int sum = 0, count = 0;
          for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
              if (y + dy >= 0 && y + dy < 112 && x + dx >= 0 && x + dx < 88) {
                sum += noise[static_cast<size_t>(y + dy) * 88 + static_cast<size_t>(x + dx)];
                ++count;
              }
            }
          }
          img[static_cast<size_t>(y) * 88 + static_cast<size_t>(x)] = static_cast<uint8_t>(sum / count);
        }
      }
      image_case("random:smoothed", 112, 88, img);
    }
    image_case("flat:112x88", 112, 88, std::vector<uint8_t>(112 * 88, 97));

    // Cells alternating between a long in-band wavelength and no in-band
    // peak: nearly every neighbour step is about 4600, so the sums of the
    // wavelength spread pass 32 bits.
    {
      Spectra sp;
      // All cells get variance 500, above the cut of 31, so every cell is printed.
      std::vector<uint32_t> variances(QMX_QUALITY_CELLS, 500);
      for (int i = 0; i < QMX_QUALITY_CELLS; ++i) {
        // A checkerboard over cells taken ten per row (i / 10, i % 10); its cells alternate
        // between the two kinds.
        if ((i / 10 + i % 10) % 2 == 0) {
          put(sp, i, 0, 2, 4.0e6);
          put(sp, i, 0, 1, (i / 10) % 2 ? 0.7e6 : 1.0e6);
          put(sp, i, 1, 2, 0.4e6);
        } else {
          put(sp, i, 0, 1, 4.0e6);
          put(sp, i, 1, 1, 0.5e6);
        }
      }
      spectra_case("spectra:long-and-none", variances, sp);
    }
    // Random sparse spectra: a handful of strong bins per cell, equal powers
    // among them, as strong as 8-bit windows can make them.
    for (int k = 0; k < 12; ++k) {
      Spectra sp;
      std::vector<uint32_t> variances(QMX_QUALITY_CELLS);
      for (int i = 0; i < QMX_QUALITY_CELLS; ++i) {
        variances[static_cast<size_t>(i)] = static_cast<uint32_t>(rng() % 1200);
        const int bins = 1 + static_cast<int>(rng() % 8);
        // Cases cycle through three power levels; every third bin gets the shared tie power, so
        // several bins carry equal powers.
        const double level = k % 3 == 0 ? 5.5e7 : (k % 3 == 1 ? 2.0e6 : 3.0e4);
        const double tie = level * (0.2 + (rng() % 80) / 100.0);
        for (int b = 0; b < bins; ++b) {
          const int v = static_cast<int>(rng() % 17) - 8;
          const int u = static_cast<int>(rng() % 9);
          put(sp, i, v, u, b % 3 == 2 ? tie : level * (rng() % 1000) / 1000.0, (rng() % 628) / 100.0);
        }
        // Background so that every bin has some power.
        for (int b = 0; b < QMX_QUALITY_SPECTRUM; ++b) {
          const size_t at = static_cast<size_t>(i) * QMX_QUALITY_SPECTRUM + static_cast<size_t>(b);
          // Only even k fill in a background; odd k leave most bins at zero.
          if (sp.re[at] == 0 && sp.im[at] == 0 && k % 2 == 0) sp.re[at] = static_cast<int32_t>(rng() % 400);
        }
      }
      spectra_case("spectra:random#" + std::to_string(k), variances, sp);
    }
  }
};

}  // namespace

// Exit status 0 after a run, 1 when a run hits a failure, and 2 for a missing or unknown argument.
int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "model") == 0) {
    ModelCases().run();
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "contrast") == 0) {
    ContrastCases().run();
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "features") == 0) {
    FeatureCases().run();
    return 0;
  }
  fprintf(stderr, "usage: quality_corpus model|contrast|features\n");
  return 2;
}
