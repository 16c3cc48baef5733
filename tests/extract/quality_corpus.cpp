// Bridge between the quality code and its independent Python references.
//
//   quality_corpus model
//     Scores random feature vectors with random tables and with the two
//     built-in models, and prints one JSON line per case (what went in and
//     the library's score) for quality_model_check.py.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qmx_feature_model.h"

namespace {

// Writes the integers as a JSON array, e.g. {3, -1} becomes "[3,-1]"; an empty vector gives "[]".
std::string join(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// Each of the first n rows becomes an array in the order min, max, mean, scale, w1, w2, so the
// checker can rebuild the table from the printed line alone.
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
  // A fixed seed makes every run print the same cases. Each draw moves the stream, so adding or
  // reordering draws changes every later case, though the checker reads its inputs from the
  // output.
  std::mt19937_64 rng{20240519};

  // Returns 0 for n of 0 instead of taking a modulo by zero.
  uint64_t below(uint64_t n) { return n ? rng() % n : 0; }

  // A value near the row's clamp edges, or anywhere.
  uint16_t value_for(const qmx_feature_model& row) {
    // Six of the eight draws pick an edge. Because of the uint16 casts, min - 1 on a min of 0
    // wraps to 65535 and max + 1 on 65535 wraps to 0.
    switch (below(8)) {
      case 0: return row.min;
      case 1: return row.max;
      case 2: return static_cast<uint16_t>(row.min - 1);
      case 3: return static_cast<uint16_t>(row.max + 1);
      case 4: return 0;
      case 5: return 65535;
      default: {
        // The span is taken as 1 when max is below min. The draw reaches about a quarter past max:
        // min 10 and max 109 give a span of 100, below(125), and values 10 to 134.
        const uint32_t span = row.max >= row.min ? row.max - row.min + 1u : 1u;
        return static_cast<uint16_t>(row.min + below(span + span / 4));
      }
    }
  }

  // Tame rows centre the feature inside its clamp range with a spread of
  // about the range, as trained rows do; scores then land between the ends.
  qmx_feature_model tame_row() {
    qmx_feature_model r{};
    // min is 0 to 49 and max lies 20 to 2019 above it. The shifts by 16 put mean and scale in a
    // fixed point with 16 fractional bits.
    r.min = static_cast<uint16_t>(below(50));
    r.max = static_cast<uint16_t>(r.min + 20 + below(2000));
    const uint32_t span = r.max - r.min;
    // The whole part of mean falls in the middle half of the range. For min 10 and max 110 it lies
    // between 35 and 85, and scale's whole part lies between 21 and 120.
    r.mean = ((r.min + span / 4 + static_cast<uint32_t>(below(span / 2 + 1))) << 16) + static_cast<uint32_t>(below(65536));
    r.scale = static_cast<uint32_t>((span / 5 + 1 + below(span)) << 16) + static_cast<uint32_t>(below(65536));
    r.w1 = static_cast<int16_t>(rng());
    r.w2 = static_cast<int16_t>(rng());
    return r;
  }

  qmx_feature_model random_row() {
    qmx_feature_model r{};
    // One draw in six takes any 16-bit value for min or for max. The uint16 cast can also wrap min
    // + below(3000), so max may end up below min.
    r.min = static_cast<uint16_t>(below(6) == 0 ? rng() : below(200));
    r.max = static_cast<uint16_t>(below(6) == 0 ? rng() : r.min + below(3000));
    const uint64_t kind = below(8);
    // One draw in eight takes any 32-bit mean; otherwise mean lies up to 3000 above min in the
    // same fixed point.
    r.mean = static_cast<uint32_t>(kind == 0 ? rng() : (static_cast<uint64_t>(r.min) << 16) + below(uint64_t{3000} << 16));
    switch (below(6)) {
      case 0: r.scale = 0; break;
      case 1: r.scale = static_cast<uint32_t>(1 + below(65535)); break;  // below 1.0
      case 2: r.scale = static_cast<uint32_t>(rng()); break;
      // From 1.0 up to about 1221 in that fixed point.
      default: r.scale = static_cast<uint32_t>(65536 + below(uint64_t{80000000})); break;
    }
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

  void emit(const char* table_name, const qmx_feature_model* table, size_t rows, const char* as,
            const std::vector<uint16_t>& values, uint8_t count, int32_t mode) {
    const qmx_feature_model* linear = nullptr;
    const qmx_feature_model* quadratic = nullptr;
    // "both" passes the table as both parts, and "none" passes two null pointers.
    if (strcmp(as, "linear") == 0 || strcmp(as, "both") == 0) linear = table;
    if (strcmp(as, "quadratic") == 0 || strcmp(as, "both") == 0) quadratic = table;
    const uint16_t score = qmx_feature_model_score(values.data(), linear, quadratic, count, mode);
    std::vector<int64_t> v(values.begin(), values.end());
    // A built-in model is printed by its name, and a random table by its rows.
    const std::string t = table_name ? std::string("\"") + table_name + "\"" : rows_json(table, rows);
    printf("{\"kind\":\"score\",\"table\":%s,\"as\":\"%s\",\"count\":%u,\"mode\":%d,\"values\":%s,\"score\":%u}\n",
           t.c_str(), as, count, mode, join(v).c_str(), score);
  }

  void emit_offset(const qmx_feature_model* table, size_t rows, const std::vector<uint16_t>& values, uint8_t count,
                   uint32_t offset, bool null_table) {
    // When null_table is set, the score is taken with a null table and the line shows JSON null.
    const uint16_t score = qmx_feature_model_score_offset(values.data(), count, null_table ? nullptr : table, offset);
    std::vector<int64_t> v(values.begin(), values.end());
    printf("{\"kind\":\"offset\",\"table\":%s,\"count\":%u,\"offset\":%u,\"values\":%s,\"score\":%u}\n",
           null_table ? "null" : rows_json(table, rows).c_str(), count, offset, join(v).c_str(), score);
  }

  std::vector<uint16_t> vector_for(const qmx_feature_model* table, size_t rows) {
    std::vector<uint16_t> v(rows);
    for (size_t i = 0; i < rows; ++i) v[i] = value_for(table[i]);
    return v;
  }

  void run() {
    // The tables themselves, for a row-by-row comparison.
    printf("{\"kind\":\"model\",\"name\":\"A\",\"rows\":%s}\n", rows_json(tarro_quality_model, 25).c_str());
    printf("{\"kind\":\"model\",\"name\":\"B\",\"rows\":%s}\n", rows_json(tarro_skin_model, 25).c_str());

    const int32_t modes[] = {0, 1, 2, 3, 7, -1};
    const char* kinds[] = {"quadratic", "linear", "both", "none"};
    // The built-in models over vectors at and beyond their clamp edges.
    for (int n = 0; n < 400; ++n) {
      const bool a = n % 2 == 0;
      const qmx_feature_model* table = a ? tarro_quality_model : tarro_skin_model;
      std::vector<uint16_t> v = vector_for(table, 25);
      // Half the draws give 25. The rest try a count of 1, of 0, or of 1 to 25.
      const uint8_t counts[] = {25, 25, 25, 1, 0, static_cast<uint8_t>(1 + below(25))};
      // Every seventh case picks any of the four kinds; the others score as quadratic.
      emit(a ? "A" : "B", table, 25, n % 7 == 0 ? kinds[below(4)] : "quadratic", v, counts[below(6)],
           modes[below(6)]);
    }
    // Random tables, linear and quadratic, up to 255 rows.
    for (int n = 0; n < 1500; ++n) {
      // Every tenth table has 255 rows. Otherwise every third table has 1 row, and the rest have 1
      // to 40.
      const uint8_t count = static_cast<uint8_t>(n % 10 == 0 ? 255 : (n % 3 == 0 ? 1 : 1 + below(40)));
      std::vector<qmx_feature_model> table(count);
      const bool tame = n % 2 == 0;
      for (auto& r : table) r = tame ? tame_row() : random_row();
      if (n % 25 == 0) {
        for (auto& r : table) r.w1 = r.w2 = 0;  // all-zero weights
      }
      std::vector<uint16_t> v = vector_for(table.data(), count);
      // Cases with n % 8 == 7 take "both" or "none"; the others take quadratic or linear. When n %
      // 50 == 1 the count is 0.
      emit(nullptr, table.data(), count, kinds[n % 8 == 7 ? 2 + below(2) : below(2)], v,
           n % 50 == 1 ? 0 : count, modes[below(6)]);
      if (n % 3 == 0) {
        // Three of the five offsets are fixed values of 65535 or less. 70000 lies past 16 bits,
        // and the last is any 32-bit value.
        const uint32_t offsets[] = {0, 4096, 65535, 70000, static_cast<uint32_t>(rng())};
        // n % 60 == 3 and n % 45 == 0 both imply n % 3 == 0, so the zero count and the null table
        // are both reached.
        emit_offset(table.data(), count, v, n % 60 == 3 ? 0 : count, offsets[below(5)], n % 45 == 0);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Only the "model" mode exists; any other argument prints the usage and exits with 2.
  if (argc >= 2 && strcmp(argv[1], "model") == 0) {
    ModelCases().run();
    return 0;
  }
  fprintf(stderr, "usage: quality_corpus model\n");
  return 2;
}
