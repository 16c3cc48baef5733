// Scripted stages for the identification tests: verifiers whose features
// and transforms come from tables inside the stored templates, one part per
// stage (type 'U' + stage index), so that tests choose every score. The
// scripted decision is the last feature (the one before it for a model of
// variant 2) plus the number of features, so that a wrong accumulation shows.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_crc32.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "tee/heap.h"

namespace identify_script {

constexpr int kMaxStages = 6;

struct Part {
  bool present = true;
  bool empty = false;
  int fail = 0;
  std::vector<uint16_t> features;
  int dx = 0, dy = 0, angle = 0;
};

struct Tpl {
  int32_t key = 1;
  uint8_t flags = 0;
  int dx = 0, dy = 0, angle = 0;
  std::vector<Part> parts;  // one per stage
  bool has_ridge = false;   // carries the extra part 'R' (read by a scripted fusion's verifier)
  Part ridge;
};

struct Cand {
  bool readable = true;
  std::vector<Tpl> templates;
};

typedef std::vector<std::vector<uint16_t>> Table;  // 7 x 28

// ---- Scripted verifiers: stage s reads the part of type 'U' + s ----

inline uint32_t stage_type(int s) { return 'U' + static_cast<uint32_t>(s); }

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The features and transform scripted in part `type` of the stored template.
template <uint32_t Type>
int scripted_match_part(qmx_context*, qmx_template* a, qmx_template*, uint16_t** features, uint8_t* count,
                        qmx_transform** transform) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (qmx_template_get_part(a, Type, &data, &length) != 0) return 3;  // a part missing
  if (length < 7) return 3;
  if (data[0]) return data[0];
  const uint32_t n = data[1];
  if (length < 7 + 2 * n) return 3;
  uint16_t* out = n ? static_cast<uint16_t*>(tee_heap_malloc(n * sizeof(uint16_t))) : nullptr;
  if (n && !out) return 9;
  for (uint32_t i = 0; i < n; ++i) out[i] = be16(data + 2 + 2 * i);
  const uint8_t* tail = data + 2 + 2 * n;
  qmx_transform_release(*transform);
  *transform = qmx_transform_create_500dpi(static_cast<int16_t>(be16(tail)), static_cast<int16_t>(be16(tail + 2)), tail[4]);
  *features = out;
  *count = static_cast<uint8_t>(n);
  return *transform ? 0 : 9;
}

template <int S>
int scripted_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features, uint8_t* count,
                   qmx_transform** transform) {
  return scripted_match_part<'U' + S>(context, a, b, features, count, transform);
}

// The last feature (the one before it for a model of variant 2) plus the
// number of features, so that a wrong accumulation shows.
inline int scripted_decide(qmx_context*, qmx_template*, qmx_template*, const uint16_t* features, uint8_t count,
                    const qmx_verifier_model* model, uint16_t* score) {
  const int variant = model ? model->variant : 0;
  uint32_t picked = 0;
  if (count) picked = variant == 2 && count >= 2 ? features[count - 2] : features[count - 1];
  *score = static_cast<uint16_t>(picked + count);
  return 0;
}

inline const qmx_verifier_descriptor kMatch[kMaxStages] = {
    {scripted_match<0>, scripted_decide}, {scripted_match<1>, scripted_decide}, {scripted_match<2>, scripted_decide},
    {scripted_match<3>, scripted_decide}, {scripted_match<4>, scripted_decide}, {scripted_match<5>, scripted_decide}};
inline const qmx_verifier_descriptor kDecide[kMaxStages] = {
    {nullptr, scripted_decide}, {nullptr, scripted_decide}, {nullptr, scripted_decide},
    {nullptr, scripted_decide}, {nullptr, scripted_decide}, {nullptr, scripted_decide}};

// ---- Building the library's inputs ----

inline void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

inline std::vector<uint8_t> part_bytes(const Part& p) {
  std::vector<uint8_t> v;
  if (p.empty) return v;
  v.push_back(static_cast<uint8_t>(p.fail));
  v.push_back(static_cast<uint8_t>(p.features.size()));
  for (uint16_t f : p.features) put16(v, f);
  put16(v, static_cast<uint16_t>(p.dx));
  put16(v, static_cast<uint16_t>(p.dy));
  v.push_back(static_cast<uint8_t>(p.angle));
  return v;
}

inline qmx_template* container(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& parts) {
  qmx_part_list list = {};
  list.version = 1;
  for (const auto& [type, bytes] : parts) {
    qmx_part_entry& e = list.entries[list.count++];
    e.type = static_cast<uint16_t>(type);
    e.length = static_cast<uint32_t>(bytes.size());
    e.data = bytes.empty() ? nullptr : bytes.data();
    e.crc = qmx_crc32(e.data, e.length);
  }
  list.header_crc = qmx_multipart_header_crc(&list);
  return qmx_multipart_write(&list);
}

inline qmx_template* make_candidate(const Cand& cand, size_t stages) {
  if (!cand.readable) {
    static const uint8_t junk[] = {'Q', 'X', 'M', 'T', 0, 9, 0, 0};
    return qmx_template_create('P', junk, sizeof(junk));
  }
  qmx_multitemplate* mt = qmx_multitemplate_create(0);
  for (const Tpl& t : cand.templates) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> parts;
    for (size_t s = 0; s < stages; ++s) {
      if (t.parts[s].present) parts.push_back({stage_type(static_cast<int>(s)), part_bytes(t.parts[s])});
    }
    if (t.has_ridge) parts.push_back({QMX_PART_RIDGE, part_bytes(t.ridge)});
    qmx_template* tpl = container(parts);
    qmx_template_store_add(mt->store, t.key, tpl);
    qmx_template_release(tpl);
    const uint8_t alignment[6] = {static_cast<uint8_t>(t.dx >> 8), static_cast<uint8_t>(t.dx),
                                  static_cast<uint8_t>(t.dy >> 8), static_cast<uint8_t>(t.dy),
                                  static_cast<uint8_t>(t.angle), t.flags};
    const uint8_t group = 0;
    qmx_template_store_attr_add(mt->store, t.key, QMX_ATTR_ALIGNMENT, alignment, 6);
    qmx_template_store_attr_add(mt->store, t.key, QMX_ATTR_GROUP, &group, 1);
  }
  qmx_template* serialized = qmx_multitemplate_serialize(mt, 0);
  qmx_multitemplate_release(mt);
  return serialized;
}

// A qor record holding only an empty card and the image size part.
inline std::vector<uint8_t> size_only_qor(int rows, int cols, int quality) {
  std::vector<uint8_t> v = {0xE1, 11, 0x7F, 0x2E, 0x00, 0xC3, 6, 1};
  v.push_back(static_cast<uint8_t>(rows));
  v.push_back(static_cast<uint8_t>(rows >> 8));
  v.push_back(static_cast<uint8_t>(cols));
  v.push_back(static_cast<uint8_t>(cols >> 8));
  v.push_back(static_cast<uint8_t>(quality));
  return v;
}

// Level k, row r: k step + r row_step, held below 0xFFFF.
inline Table rising_table(int step, int row_step) {
  Table t(7, std::vector<uint16_t>(28, 0));
  for (int r = 0; r < 7; ++r) {
    for (int k = 1; k < 28; ++k) {
      const int v = k * step + r * row_step;
      t[r][k] = static_cast<uint16_t>(v < 0xFFFE ? v : 0xFFFE);
    }
  }
  return t;
}

// An algorithm of scripted stages, each with models of variants 0 and 1 on
// one rising table (level l: 150 l + 40 r on row r) for `score_type`
// features. Each stage's decision verifier matches too: the raw
// verification runs it alone.
class ScriptedAlgorithm {
 public:
  explicit ScriptedAlgorithm(int stages, uint8_t score_type = 2) {
    context_ = qmx_context_create();
    qmx_stage_chain* chain = qmx_stage_chain_create();
    const Table t = rising_table(150, 40);
    for (int r = 0; r < 7; ++r) {
      for (int k = 0; k < 28; ++k) table_[r][k] = t[r][k];
    }
    models_.reserve(2 * static_cast<size_t>(stages));
    for (int s = 0; s < stages; ++s) {
      qmx_stage_chain_append(chain, qmx_stage_create(nullptr, static_cast<int32_t>(stage_type(s)), 'N', nullptr,
                                                     &kMatch[s], &kMatch[s], 0, 0));
      for (int16_t v = 0; v < 2; ++v) models_.push_back({&kMatch[s], v, score_type, &table_, nullptr, 1, &table_});
    }
    for (const auto& m : models_) list_.push_back(&m);
    list_.push_back(nullptr);
    qmx_enrol_params params;
    qmx_enrol_params_default(&params);
    algorithm_ = qmx_algorithm_create(context_, chain, 'N', 1, 6, nullptr, 0, nullptr, 0, &params);
    qmx_algorithm_set_models(algorithm_, list_.data());
  }
  ~ScriptedAlgorithm() {
    qmx_algorithm_release(algorithm_);
    qmx_context_release(context_);
  }
  ScriptedAlgorithm(const ScriptedAlgorithm&) = delete;
  ScriptedAlgorithm& operator=(const ScriptedAlgorithm&) = delete;
  qmx_algorithm* get() const { return algorithm_; }
  qmx_context* context() const { return context_; }
  qmx_stage* stage(int n) const { return qmx_algorithm_get_stage(algorithm_, n); }
  const qmx_stage_chain* stages() const { return qmx_algorithm_get_stages(algorithm_); }
  const qmx_verifier_model* const* models() const { return list_.data(); }

 private:
  qmx_context* context_ = nullptr;
  qmx_algorithm* algorithm_ = nullptr;
  qmx_threshold_table table_;
  std::vector<qmx_verifier_model> models_;
  std::vector<const qmx_verifier_model*> list_;
};

// A fusion template ('C' data) of n minutiae on a grid, with its image size
// part (rows, cols, quality), made by the library's writers.
inline std::vector<uint8_t> fusion_with_minutiae(int n, int rows, int cols, int quality) {
  qmx_minutiastruct ms = {};
  for (int i = 0; i < n && i < 128; ++i) {
    ms.minutiae[ms.count++] = {static_cast<int16_t>(10 + (i / 8) * 13), static_cast<int16_t>(10 + (i % 8) * 13),
                               static_cast<uint8_t>(i * 37), static_cast<uint8_t>(1 + i % 2), 60, 4};
  }
  ms.height = static_cast<int16_t>(rows);
  ms.width = static_cast<int16_t>(cols);
  ms.resolution = QMX_RESOLUTION_PPCM;
  uint8_t* card = nullptr;
  uint32_t card_length = 0;
  std::vector<uint8_t> out;
  if (qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 128, &card, &card_length) != 0) return out;
  qmx_orientation_field none{};
  uint8_t* fusion = nullptr;
  uint32_t length = 0;
  if (qmx_iso_compactcard_to_iso_fusion(card, card_length, &none, nullptr, nullptr, rows, cols, 0,
                                        static_cast<uint8_t>(quality), &fusion, &length) == 0) {
    out.assign(fusion, fusion + length);
  }
  tee_heap_free(card);
  tee_heap_free(fusion);
  return out;
}

}  // namespace identify_script
