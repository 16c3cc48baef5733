// corpus.csv of the corpus tools, written by parts: each worker writes the
// lines of its finger to DIR/.corpus.<finger>.csv, and the caller joins the
// parts, in finger order, under the header once every worker is done.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace fp::tools
