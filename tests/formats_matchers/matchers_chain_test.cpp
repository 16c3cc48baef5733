// The matchers fed by the template writers, as verification uses them: a
// minutiae record becomes compact cards (version 2 and 3, with the
// proprietary block) for the match-on-card matchers, and the extractor's
// block fields travel in a fusion template whose block map becomes the
// spectral matcher's template.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_lc_moc.h"
#include "formats_matchers/qmx_moc_wrapper.h"
#include "formats_matchers/qmx_fourier_match.h"
#include "moc_fixture.h"
#include "spectral_fixture.h"
#include "tee/heap.h"

namespace {

using Bytes = std::vector<uint8_t>;
const double kPi = 3.14159265358979323846;

// Copies `length` bytes out of a buffer the library allocated and releases it with
// `tee_heap_free`, so callers keep only the vector and must not touch `buffer` afterwards.
Bytes take(uint8_t* buffer, uint32_t length) {
  Bytes out(buffer, buffer + length);
  tee_heap_free(buffer);
  return out;
}

// A minutiae record of the finger's minutiae (pixels) moved by a pose.
qmx_minutiastruct record_of(const fp::test::CardSet& finger, int rotation, double dx, double dy) {
  // Rotates each minutia about the pixel origin by `rotation` in 256ths of a turn, then shifts it
  // by (dx, dy). For example, rotation 12 gives th = 12·2π/256 ≈ 0.295 rad, about 16.9°.
  qmx_minutiastruct ms{};
  double th = rotation * 2 * kPi / 256;
  for (const auto& m : finger) {
    double x = std::cos(th) * m.x - std::sin(th) * m.y + dx;
    double y = std::sin(th) * m.x + std::cos(th) * m.y + dy;
    // Minutiae that land outside the 0..480 square are dropped, so a posed record can hold fewer
    // minutiae than the finger, and `count` indexes only the kept ones.
    if (x < 0 || y < 0 || x > 480 || y > 480) continue;
    qmx_minutia& out = ms.minutiae[ms.count++];
    out.x = static_cast<int16_t>(std::lround(x));
    out.y = static_cast<int16_t>(std::lround(y));
    // Direction uses the same 256-step unit as the pose, so adding the rotation wraps naturally in
    // `uint8_t`.
    out.direction = static_cast<uint8_t>(m.angle + rotation);
    // `count` is already incremented here, so types alternate: the first kept minutia gets 1 + (1
    // & 1) = 2, the second gets 1.
    out.type = 1 + (ms.count & 1);
    out.quality = 60;
    out.attribute = 4;
  }
  ms.width = ms.height = 500;
  ms.resolution = QMX_RESOLUTION_PPCM;
  return ms;
}

// Any version other than 2 builds a v3 card. The proprietary block is appended afterwards through
// the card's address, so both `card` and `length` may change before `take` copies and frees it.
Bytes card_of(const qmx_minutiastruct& ms, int version) {
  uint8_t* card = nullptr;
  uint32_t length = 0;
  int rc = version == 2 ? qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 64, &card, &length)
                        : qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 64, &card, &length);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qmx_iso_compactcard_extend_proprietary_data(&card, &ms, &length), 0);
  return take(card, length);
}

TEST(MatcherChain, CompactCardsFromMinutiaeRecords) {
  for (uint32_t finger_seed = 1; finger_seed <= 4; ++finger_seed) {
    // A finger of 36 minutiae over 290 x 370 pixels, at least 16 apart.
    fp::test::CardSet finger = fp::test::make_finger(finger_seed, 36, 290, 370, 16);
    // Moves the finger away from the origin so that fewer minutiae fall outside the frame under
    // the pose. Some near the left edge can still be cut.
    for (auto& m : finger) m.x += 60, m.y += 40;
    const int rotation = 12;
    const double dx = 30, dy = -20;
    // The reference is the unposed finger as a v2 card. The probe is the same finger posed, as a
    // v3 card. `other` is a different seed under the same pose and must be rejected.
    Bytes reference = card_of(record_of(finger, 0, 0, 0), 2);
    Bytes probe = card_of(record_of(finger, rotation, dx, dy), 3);
    Bytes other = card_of(record_of(fp::test::make_finger(finger_seed + 50, 36, 290, 370, 16), rotation, dx, dy), 3);
    for (const auto& m : fp::test::kMocModules) {
      SCOPED_TRACE(testing::Message() << m.name << " finger " << finger_seed);
      std::vector<uint8_t> work(m.verify_work), templ(m.largest);
      // The lambda captures nothing, so it converts to a plain callback. It copies each chunk the
      // enroller emits to its offset inside `templ` through this sink.
      struct Sink {
        uint8_t* bytes;
      } sink{templ.data()};
      uint32_t written = 0;
      ASSERT_EQ(m.enroll(work.data(), m.enroll_work, reference.data(), static_cast<uint32_t>(reference.size()), &sink,
                         m.largest, &written,
                         [](void* s, uint16_t offset, const uint8_t* data, uint16_t length) {
                           std::copy(data, data + length, static_cast<Sink*>(s)->bytes + offset);
                           return 0;
                         }),
                0);
      EXPECT_EQ(templ[m.head - 1], 1);  // the writer added the proprietary block
      uint8_t decision = 0;
      qmx_moc_pose pose{};
      ASSERT_EQ(m.verify(work.data(), m.verify_work, templ.data(), probe.data(), static_cast<uint32_t>(probe.size()),
                         nullptr, 12, &decision, 0, &pose),
                0);
      EXPECT_EQ(decision, 1);
      // Casting the difference to `int8_t` wraps it into -128..127, so 255 against 1 counts as 2
      // steps rather than 254.
      EXPECT_LE(std::abs(static_cast<int8_t>(pose.rotation - rotation)), 2);
      // Card units are 0.1 mm: 1.97 pixels.
      double th = pose.rotation * 2 * kPi / 256, tt = rotation * 2 * kPi / 256, err = 0;
      for (const auto& f : finger) {
        double ex = std::cos(th) * f.x / 1.97 - std::sin(th) * f.y / 1.97 + pose.dx -
                    (std::cos(tt) * f.x - std::sin(tt) * f.y + dx) / 1.97;
        double ey = std::sin(th) * f.x / 1.97 + std::cos(th) * f.y / 1.97 + pose.dy -
                    (std::sin(tt) * f.x + std::cos(tt) * f.y + dy) / 1.97;
        err += ex * ex + ey * ey;
      }
      // The RMS of those gaps must stay below 5 card units, which is 0.5 mm.
      EXPECT_LT(std::sqrt(err / static_cast<double>(finger.size())), 5.0);
      // The impostor card goes through the same enrolled template and must give decision 0.
      ASSERT_EQ(m.verify(work.data(), m.verify_work, templ.data(), other.data(), static_cast<uint32_t>(other.size()),
                         nullptr, 4, &decision, 0, &pose),
                0);
      EXPECT_EQ(decision, 0);
    }
    // The in-memory bridge gives the full build's answer.
    uint8_t decision = 0;
    // This single call takes both raw cards and enrolls and verifies in one step, without a
    // caller-supplied work buffer.
    EXPECT_EQ(qmx_moc_enroll_verify(reference.data(), static_cast<uint32_t>(reference.size()), probe.data(),
                                    static_cast<uint32_t>(probe.size()), nullptr, 12, &decision, nullptr, 0),
              0);
    EXPECT_EQ(decision, 1);
  }
}

// Block fields of a touch: orientation and period of every 12-pixel block and
// of every third of one, as the extractor leaves them.
struct Fields {
  // `o` and `f` hold raw pointers into these vectors, so a copy of `Fields` would still point at
  // the original's bytes.
  Bytes orientation, period, fine_orientation, fine_period;
  qmx_orientation_field o{};
  qmx_frequency_field f{};
};

// Reads the spectral template from byte 10: one (orientation, period) pair per block, then nine
// fine pairs per block for its 3×3 thirds. A 14×14 touch has 196 blocks, so the coarse pairs
// occupy bytes 10..401 and the fine pairs start at 402.
void fill_fields(const fp::test::SpectralFinger& finger, const fp::test::SpectralTouch& touch, Fields* out) {
  Bytes templ = fp::test::make_spectral_template(finger, touch);
  const size_t blocks = static_cast<size_t>(touch.w * touch.h);
  for (size_t i = 0; i < blocks; ++i) {
    out->orientation.push_back(templ[10 + 2 * i]);
    out->period.push_back(templ[10 + 2 * i + 1]);
  }
  for (size_t i = 0; i < 9 * blocks; ++i) {
    out->fine_orientation.push_back(templ[10 + 2 * blocks + 2 * i]);
    out->fine_period.push_back(templ[10 + 2 * blocks + 2 * i + 1]);
  }
  // Both fields share the same flags and block geometry, taken from the touch.
  for (auto* field : {&out->o, &out->f}) {
    field->flags = QMX_FIELD_REQUESTED | QMX_FIELD_FINE;
    field->blocks_down = static_cast<uint8_t>(touch.h);
    field->blocks_across = static_cast<uint8_t>(touch.w);
    field->block_size = static_cast<uint8_t>(touch.step);
  }
  out->o.values = out->orientation.data();
  out->o.fine_values = out->fine_orientation.data();
  out->f.values = out->period.data();
  out->f.fine_values = out->fine_period.data();
}

// The spectral matcher template that verification makes of a fusion template.
Bytes matcher_template(const Bytes& card, const Fields& fields, int skip_fine) {
  // Builds a fusion template from the card and the block fields, splits it, and converts only the
  // second part into the matcher's template. With `skip_fine` set, the fine maps are left out.
  uint8_t* fusion = nullptr;
  uint32_t fusion_length = 0;
  EXPECT_EQ(qmx_iso_compactcard_to_iso_fusion(card.data(), static_cast<uint32_t>(card.size()), &fields.o, &fields.f,
                                              nullptr, 160, 160, 0, 50, &fusion, &fusion_length),
            0);
  Bytes whole = take(fusion, fusion_length);
  tlv_element c1{};
  // Only the second part is requested; the other parts are passed as `nullptr`.
  EXPECT_EQ(qmx_fusion_to_parts(whole.data(), static_cast<uint32_t>(whole.size()), nullptr, &c1, nullptr, nullptr), 0);
  uint8_t* templ = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(qmx_fusion_spectral_to_matcher(c1.value, c1.length, &templ, &length, nullptr, nullptr, nullptr, nullptr,
                                           skip_fine, nullptr, nullptr),
            0);
  return take(templ, length);
}

TEST(MatcherChain, SpectralTemplatesFromFusionBlockMaps) {
  Bytes card = card_of(record_of(fp::test::make_finger(3, 30, 290, 370, 16), 0, 0, 0), 3);
  fp::test::SpectralFinger finger = fp::test::spectral_finger(1);
  fp::test::SpectralTouch up;
  Fields enrolled, moved, unrelated;
  fill_fields(finger, up, &enrolled);
  fp::test::SpectralTouch t = fp::test::turned_touch(up, 14, 24, -12);
  fill_fields(finger, t, &moved);
  fill_fields(fp::test::spectral_finger(3), t, &unrelated);
  // With the fine maps (rebuilt from their compressed differences, so only
  // within 8 of the truth) and without them, as the verifiers decode.
  for (int skip_fine : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "skip_fine " << skip_fine);
    Bytes a = matcher_template(card, enrolled, skip_fine), b = matcher_template(card, moved, skip_fine),
          c = matcher_template(card, unrelated, skip_fine);
    // The template is a 10-byte header plus, for each of 14×14 blocks, 2 coarse bytes or 20 bytes
    // with the fine maps. That gives 402 bytes with `skip_fine` and 3930 without it.
    ASSERT_EQ(a.size(), 10u + (skip_fine ? 2 : 20) * 14 * 14);
    for (const Bytes* probe : {&b, &c}) {
      // The work size is queried per probe because it depends on both templates. A result of 0
      // stops the test before matching.
      uint32_t need = qmx_spectral_match_required_mem(probe->data(), static_cast<uint32_t>(probe->size()), a.data(),
                                                      static_cast<uint32_t>(a.size()), 0);
      ASSERT_NE(need, 0u);
      std::vector<uint8_t> work(need);
      uint8_t decision = 0;
      qmx_spectral_pose pose{};
      ASSERT_EQ(qmx_spectral_match(work.data(), need, probe->data(), static_cast<uint32_t>(probe->size()), a.data(),
                                   static_cast<uint32_t>(a.size()), 6, nullptr, &decision, &pose, 0),
                0);
      // This matcher reports a genuine probe as 1 and an unrelated one as 2, unlike the 1/0 of the
      // match-on-card modules.
      if (probe == &b) {
        EXPECT_EQ(decision, 1);
        EXPECT_LE(std::abs(static_cast<int8_t>(pose.angle - 7)), 4);
        // A tolerance of 12 pixels is one block.
        EXPECT_NEAR(pose.x, t.x, 12);  // one block
        EXPECT_NEAR(pose.y, t.y, 12);
      } else {
        EXPECT_EQ(decision, 2);
      }
    }
  }
}

}  // namespace
