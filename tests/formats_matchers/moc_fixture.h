// Compact cards and synthetic minutiae sets for the match-on-card tests and
// benchmark.
//
// Minutiae live in card units (0.1 mm) with 8-bit angles measured from +x
// towards +y; a card stores the angle in 1/64 turn. A touch of a finger is
// the finger's minutiae moved by a rigid pose (rotation, dx, dy): p' = R p + d
// with R = [cos -sin; sin cos], angle' = angle + rotation, then jittered,
// thinned out, sprinkled with spurious minutiae and clipped to the sensor.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "formats_matchers/qmx_lc_moc.h"

namespace fp::test {

// The three match-on-card modules and their limits.
using moc_enroll_fn = int (*)(void*, uint32_t, const uint8_t*, uint32_t, void*, uint32_t, uint32_t*,
                              qmx_moc_write_fn);
using moc_verify_fn = int (*)(void*, uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint16_t*, uint32_t,
                              uint8_t*, uint32_t, qmx_moc_pose*);
using moc_decide_fn = int (*)(uint32_t, uint32_t, uint8_t*);

struct MocModule {
  const char* name;
  moc_enroll_fn enroll;
  moc_verify_fn verify;
  moc_decide_fn decide;
  uint32_t max_minutiae, head, record, largest, enroll_work, verify_work;
};

inline const MocModule kMocModules[3] = {
    {"moc", qmx_moc_enroll, qmx_moc_verify, qmx_moc_decision_from_score, QMX_MOC_MAX_MINUTIAE, QMX_MOC_HEAD_BYTES,
     QMX_MOC_RECORD_BYTES, QMX_MOC_TEMPLATE_MAX, QMX_MOC_ENROLL_WORK, QMX_MOC_VERIFY_WORK},
    {"hd", qmx_mochd_enroll, qmx_mochd_verify, qmx_mochd_decision_from_score, QMX_MOC_MAX_MINUTIAE,
     QMX_MOC_HEAD_BYTES, QMX_MOC_RECORD_BYTES, QMX_MOC_TEMPLATE_MAX, QMX_MOC_ENROLL_WORK, QMX_MOCHD_VERIFY_WORK},
    {"hm", qmx_mochm_enroll, qmx_mochm_verify, qmx_mochm_decision_from_score, QMX_MOCHM_MAX_MINUTIAE,
     QMX_MOCHM_HEAD_BYTES, QMX_MOCHM_RECORD_BYTES, QMX_MOCHM_TEMPLATE_MAX, QMX_MOCHM_ENROLL_WORK,
     QMX_MOCHM_VERIFY_WORK},
};

struct CardMinutia {
  int x;
  int y;
  int angle;          // 8-bit; the card keeps angle / 4
  int extra = -1;     // proprietary byte, -1: none
};

using CardSet = std::vector<CardMinutia>;

inline void tlv_append(std::vector<uint8_t>* out, uint16_t tag, const std::vector<uint8_t>& value) {
  if (tag > 0xFF) out->push_back(static_cast<uint8_t>(tag >> 8));
  out->push_back(static_cast<uint8_t>(tag));
  size_t n = value.size();
  if (n < 128) {
    out->push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out->push_back(0x81);
    out->push_back(static_cast<uint8_t>(n));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<uint8_t>(n >> 8));
    out->push_back(static_cast<uint8_t>(n));
  }
  out->insert(out->end(), value.begin(), value.end());
}

enum class CardLayout { v3_direct_81, v2_a1_90 };

// A compact card: 7F2E { 81 minutiae } or 7F2E { A1 { 90 minutiae } }, with
// the proprietary object 82 (98 EC 15 E1, one byte a minutia) when any
// minutia carries an extra byte.
inline std::vector<uint8_t> make_card(const CardSet& set, CardLayout layout = CardLayout::v3_direct_81) {
  std::vector<uint8_t> minutiae, proprietary = {0x98, 0xEC, 0x15, 0xE1};
  bool any_extra = false;
  for (const auto& m : set) {
    minutiae.push_back(static_cast<uint8_t>(m.x));
    minutiae.push_back(static_cast<uint8_t>(m.y));
    minutiae.push_back(static_cast<uint8_t>((1 << 6) | ((m.angle / 4) & 63)));
    proprietary.push_back(static_cast<uint8_t>(m.extra < 0 ? 0xF0 : m.extra));
    any_extra = any_extra || m.extra >= 0;
  }
  std::vector<uint8_t> inner;
  if (layout == CardLayout::v3_direct_81) {
    tlv_append(&inner, 0x81, minutiae);
  } else {
    std::vector<uint8_t> a1;
    tlv_append(&a1, 0x90, minutiae);
    tlv_append(&inner, 0xA1, a1);
  }
  if (any_extra) tlv_append(&inner, 0x82, proprietary);
  std::vector<uint8_t> card;
  tlv_append(&card, 0x7F2E, inner);
  return card;
}

inline uint32_t moc_next(uint32_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

// A finger: `count` minutiae spread over w x h card units, at least
// `spacing` apart, angles on the card's 1/64-turn grid.
inline CardSet make_finger(uint32_t seed, int count, int w = 150, int h = 190, int spacing = 8) {
  CardSet set;
  uint32_t s = seed * 2654435761u + 12345u;
  for (int tries = 0; static_cast<int>(set.size()) < count && tries < 100000; ++tries) {
    CardMinutia m{static_cast<int>(moc_next(&s) % static_cast<uint32_t>(w)),
                  static_cast<int>(moc_next(&s) % static_cast<uint32_t>(h)),
                  static_cast<int>(moc_next(&s) % 64) * 4};
    bool ok = true;
    for (const auto& o : set) ok = ok && (o.x - m.x) * (o.x - m.x) + (o.y - m.y) * (o.y - m.y) >= spacing * spacing;
    if (ok) set.push_back(m);
  }
  return set;
}

struct Touch {
  int rotation = 0;  // 8-bit
  double dx = 0, dy = 0;
  int jitter = 1;          // +/- card units on x and y, +/- one card angle step
  int drop_percent = 15;   // minutiae lost
  int spurious = 3;        // minutiae added
  int window_x0 = 0, window_y0 = 0, window_x1 = 255, window_y1 = 255;  // sensor area kept
  uint32_t seed = 1;
};

// The finger seen through a touch; the result keeps the finger's order.
inline CardSet touch(const CardSet& finger, const Touch& t) {
  const double pi = 3.14159265358979323846;
  double th = t.rotation * 2 * pi / 256;
  uint32_t s = t.seed * 747796405u + 2891336453u;
  CardSet out;
  auto jit = [&](int range) { return range ? static_cast<int>(moc_next(&s) % static_cast<uint32_t>(2 * range + 1)) - range : 0; };
  for (const auto& m : finger) {
    int x = static_cast<int>(std::lround(std::cos(th) * m.x - std::sin(th) * m.y + t.dx)) + jit(t.jitter);
    int y = static_cast<int>(std::lround(std::sin(th) * m.x + std::cos(th) * m.y + t.dy)) + jit(t.jitter);
    int a = (m.angle + t.rotation + 4 * jit(t.jitter ? 1 : 0)) & 255;
    if (static_cast<int>(moc_next(&s) % 100) < t.drop_percent) continue;
    if (x < t.window_x0 || x > t.window_x1 || y < t.window_y0 || y > t.window_y1) continue;
    out.push_back({x, y, a, m.extra});
  }
  for (int i = 0; i < t.spurious; ++i) {
    int x = t.window_x0 + static_cast<int>(moc_next(&s) % static_cast<uint32_t>(t.window_x1 - t.window_x0 + 1));
    int y = t.window_y0 + static_cast<int>(moc_next(&s) % static_cast<uint32_t>(t.window_y1 - t.window_y0 + 1));
    out.push_back({x, y, static_cast<int>(moc_next(&s) % 64) * 4, -1});
  }
  return out;
}

}  // namespace fp::test
