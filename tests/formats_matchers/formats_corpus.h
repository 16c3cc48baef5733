// The corpus writer shared by the record and template parts of formats_corpus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats_matchers/qmx_minutiae.h"

namespace corpus {

struct Writer {
  std::string dir;
  std::vector<std::string> entries;
  bool failed = false;
  // Writes the bytes to <dir>/<name> and records {"file": name, description}.
  void add(const std::string& name, const uint8_t* bytes, size_t n, const std::string& description);
  bool finish();
};

// Cores, deltas, zonal quality and the two block fields of one case.
struct Blocks {
  qmx_ref_points cores{}, deltas{};
  qmx_quality_field quality{};
  qmx_block_field orientation{}, frequency{};
  std::vector<uint8_t> qv, ov, fv;
  Blocks(uint32_t seed, int down, int across);
  Blocks(const Blocks&) = delete;
  std::string json(int depth) const;
};

std::string json_list(const uint8_t* v, size_t n);
std::string json_minutiae(const qmx_minutiastruct& ms);
std::string json_field(const qmx_block_field& f);

}  // namespace corpus

// The compact cards, fusion and qor templates of the corpus.
void templates(corpus::Writer& w);
