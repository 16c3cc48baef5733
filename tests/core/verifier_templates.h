// Fusion templates made by the library's own writers from a synthetic
// finger (minutiae and the spectral fixture's block maps) seen through a
// rigid touch, for the verifier tests and benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "spectral_fixture.h"
#include "tee/heap.h"

namespace verifier_templates {

using Bytes = std::vector<uint8_t>;
constexpr double kPi = 3.14159265358979323846;

inline Bytes take(uint8_t* buffer, uint32_t length) {
  Bytes out(buffer, buffer + length);
  tee_heap_free(buffer);
  return out;
}

struct Minutia {
  double x, y;
  int angle;  // 8-bit
};

// A finger's minutiae over its pixels (a square of `span`), at least 14 apart.
inline std::vector<Minutia> finger_minutiae(uint32_t seed, int span = 168, size_t count = 44) {
  std::vector<Minutia> out;
  uint32_t s = seed * 2654435761u + 1;
  auto next = [&] {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return s;
  };
  for (int tries = 0; tries < 4000 && out.size() < count; ++tries) {
    const double x = 6 + next() % static_cast<uint32_t>(span - 11), y = 6 + next() % static_cast<uint32_t>(span - 11);
    bool near = false;
    for (const Minutia& m : out) near |= std::hypot(m.x - x, m.y - y) < 14;
    if (!near) out.push_back({x, y, static_cast<int>(next() % 256)});
  }
  return out;
}

// A touch of a finger: its window's block maps (the spectral fixture's
// finger seen through the touch) and the minutiae that fall in the window,
// in the touch's image pixels. The block grid starts at (x_offset,
// y_offset) of the image; map pixel s sees finger point R(rotation) s + t.
struct Touch {
  fp::test::SpectralTouch spectral;
  int x_offset = 0, y_offset = 0;
  int quality = 60;
  bool fine = true;
  size_t max_minutiae = 64;
};

// Image pixel of a finger point in the touch.
inline void finger_to_image(const Touch& t, double fx, double fy, double* x, double* y) {
  const double th = t.spectral.rotation * 2 * kPi / 512;
  const double ux = fx - t.spectral.x, uy = fy - t.spectral.y;
  *x = std::cos(th) * ux + std::sin(th) * uy + t.x_offset;
  *y = -std::sin(th) * ux + std::cos(th) * uy + t.y_offset;
}

inline Bytes fusion_of(const std::vector<Minutia>& finger, const fp::test::SpectralFinger& field, const Touch& t) {
  const int width = t.spectral.w * t.spectral.step, height = t.spectral.h * t.spectral.step;
  qmx_minutiastruct ms{};
  for (const Minutia& m : finger) {
    double x = 0, y = 0;
    finger_to_image(t, m.x, m.y, &x, &y);
    if (x < 2 || y < 2 || x > width - 2 || y > height - 2 || ms.count >= t.max_minutiae) continue;
    qmx_minutia& out = ms.minutiae[ms.count++];
    out.x = static_cast<int16_t>(std::lround(x));
    out.y = static_cast<int16_t>(std::lround(y));
    out.direction = static_cast<uint8_t>(m.angle - t.spectral.rotation / 2);
    out.type = 1 + (ms.count & 1);
    out.quality = 60;
    out.attribute = 4;
  }
  ms.width = static_cast<int16_t>(width);
  ms.height = static_cast<int16_t>(height);
  ms.resolution = QMX_RESOLUTION_PPCM;
  uint8_t* card = nullptr;
  uint32_t card_length = 0;
  if (qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 64, &card, &card_length) != 0) return {};
  if (qmx_iso_compactcard_extend_proprietary_data(&card, &ms, &card_length) != 0) {
    tee_heap_free(card);
    return {};
  }

  fp::test::SpectralTouch st = t.spectral;
  st.fine = true;
  const Bytes map = fp::test::make_spectral_template(field, st);
  const size_t blocks = static_cast<size_t>(st.w * st.h);
  Bytes o, f, fo, ff;
  for (size_t i = 0; i < blocks; ++i) o.push_back(map[10 + 2 * i]), f.push_back(map[11 + 2 * i]);
  for (size_t i = 0; i < 9 * blocks; ++i) {
    fo.push_back(map[10 + 2 * blocks + 2 * i]);
    ff.push_back(map[11 + 2 * blocks + 2 * i]);
  }
  qmx_orientation_field of{};
  qmx_frequency_field ef{};
  for (auto* field_ : {&of, &ef}) {
    field_->flags = QMX_FIELD_REQUESTED | (t.fine ? QMX_FIELD_FINE : 0);
    field_->blocks_down = static_cast<uint8_t>(st.h);
    field_->blocks_across = static_cast<uint8_t>(st.w);
    field_->block_size = static_cast<uint8_t>(st.step);
    field_->x_offset = static_cast<int16_t>(t.x_offset);
    field_->y_offset = static_cast<int16_t>(t.y_offset);
  }
  of.values = o.data();
  ef.values = f.data();
  if (t.fine) {
    of.fine_values = fo.data();
    ef.fine_values = ff.data();
  }
  uint8_t* fusion = nullptr;
  uint32_t length = 0;
  const int rc = qmx_iso_compactcard_to_iso_fusion(card, card_length, &of, &ef, nullptr, height, width, 0,
                                                   static_cast<uint8_t>(t.quality), &fusion, &length);
  tee_heap_free(card);
  return rc == 0 ? take(fusion, length) : Bytes{};
}

}  // namespace verifier_templates
