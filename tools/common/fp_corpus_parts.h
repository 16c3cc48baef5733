// corpus.csv of the corpus tools, written by parts: each worker writes the
// lines of its finger to DIR/.corpus.<finger>.csv, and the caller joins the
// parts, in finger order, under the header once every worker is done.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fp_tool_args.h"

namespace fp::tools {

inline std::string corpus_part_path(const std::string& dir, uint64_t finger) {
  return dir + "/.corpus." + std::to_string(finger) + ".csv";
}

// One finger's lines.
inline bool write_corpus_part(const std::string& dir, uint64_t finger, const std::string& lines) {
  FILE* out = fopen(corpus_part_path(dir, finger).c_str(), "w");
  if (out == nullptr) return false;
  const bool written = fwrite(lines.data(), 1, lines.size(), out) == lines.size();
  return fclose(out) == 0 && written;
}

// DIR/corpus.csv: the header line, then the parts of `fingers` in that order
// (each removed once taken).
inline bool merge_corpus_parts(const std::string& dir, const char* header, const std::vector<uint64_t>& fingers) {
  FILE* out = fopen((dir + "/corpus.csv").c_str(), "w");
  if (out == nullptr) return false;
  bool ok = fprintf(out, "%s\n", header) > 0;
  for (size_t i = 0; i < fingers.size() && ok; ++i) {
    const std::string part = corpus_part_path(dir, fingers[i]);
    FILE* in = fopen(part.c_str(), "r");
    if (in == nullptr) {
      ok = false;
      break;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) ok = ok && fwrite(buffer, 1, n, out) == n;
    fclose(in);
    remove(part.c_str());
  }
  return fclose(out) == 0 && ok;
}

// A corpus.csv of touches kept across runs that write into one folder
// (fp_touch): `existing`, the file's text as it is (empty: no file), with
// the lines of finger `finger` replaced by `lines` (each without its
// newline, starting with "finger,impression,"), every line ordered by finger
// and then impression, under `header`. False with *error where `existing`
// is not such a list: another header (another tool's corpus, whose touches
// would be listed with these), or a line whose first two fields are not
// whole numbers.
inline bool merge_touch_list(const std::string& existing, const std::string& header, uint64_t finger,
                             const std::vector<std::string>& lines, std::string* out, std::string* error) {
  // The finger and impression a line starts with.
  const auto key = [](const std::string& line, std::pair<uint64_t, uint64_t>* k) {
    const size_t first = line.find(',');
    const size_t second = first == std::string::npos ? first : line.find(',', first + 1);
    const std::string a = line.substr(0, first);
    const std::string b = first == std::string::npos ? "" : line.substr(first + 1, second - first - 1);
    return !a.empty() && !b.empty() && a.size() <= 20 && b.size() <= 20 &&
           a.find_first_not_of("0123456789") == std::string::npos &&
           b.find_first_not_of("0123456789") == std::string::npos && parse_u64(a.c_str(), UINT64_MAX, &k->first) &&
           parse_u64(b.c_str(), UINT64_MAX, &k->second);
  };
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> rows;
  size_t start = 0;
  size_t number = 0;
  while (start < existing.size()) {
    size_t end = existing.find('\n', start);
    if (end == std::string::npos) end = existing.size();
    const std::string line = existing.substr(start, end - start);
    start = end + 1;
    if (++number == 1) {
      if (line != header) {
        *error = "not this tool's list of touches (its first line is not \"" + header + "\")";
        return false;
      }
      continue;
    }
    if (line.empty()) continue;
    std::pair<uint64_t, uint64_t> k;
    if (!key(line, &k)) {
      *error = "line " + std::to_string(number) + " does not begin with a finger and an impression";
      return false;
    }
    if (k.first != finger) rows.emplace_back(k, line);
  }
  for (const std::string& line : lines) {
    std::pair<uint64_t, uint64_t> k;
    if (!key(line, &k)) {
      *error = "a new line does not begin with a finger and an impression";
      return false;
    }
    rows.emplace_back(k, line);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  *out = header + "\n";
  for (const auto& row : rows) *out += row.second + "\n";
  return true;
}

}  // namespace fp::tools
