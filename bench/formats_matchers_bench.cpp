// Time per comparison of the spectral matcher and the three match-on-card
// matchers on sensor-size templates (160 x 160 pixels at 500 dpi), for a
// genuine touch and an unrelated finger.
//
// Spectral: 14 x 14 blocks of 12 pixels with their fine maps, the second touch
// turned by about 6 degrees and shifted; match-on-card: touches of 8.1 mm
// square cut from fingers of 64 minutiae, the second turned by 6 degrees.
#include <benchmark/benchmark.h>

#include <vector>

#include "formats_matchers/qmx_lc_moc.h"
#include "formats_matchers/qmx_moc_wrapper.h"
#include "formats_matchers/qmx_fourier_match.h"
#include "moc_fixture.h"
#include "spectral_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The genuine probe is the enrolled finger under a different touch. The impostor is another finger
// under that same touch, so the only difference between the two probes is the finger.
struct SpectralPair {
  Bytes enrolled, genuine, impostor;
};

// Built once on first use through a function-local static. Its cost falls before the first timed
// loop and is shared by all four spectral rows.
const SpectralPair& spectral_pair() {
  static const SpectralPair pair = [] {
    fp::test::SpectralTouch up;
    fp::test::SpectralFinger f = fp::test::spectral_finger(0);
    // The noise seed is set before both templates of finger 0 are made, so enrolled and genuine
    // share it. Finger 2 keeps whatever seed spectral_finger gave it.
    f.noise_seed = 5;
    SpectralPair p;
    p.enrolled = fp::test::make_spectral_template(f, up);
    p.genuine = fp::test::make_spectral_template(f, fp::test::turned_touch(up, 9, 14, -10));
    p.impostor = fp::test::make_spectral_template(fp::test::spectral_finger(2), fp::test::turned_touch(up, 9, 14, -10));
    return p;
  }();
  return pair;
}

// The work buffer is sized by the library for this exact probe, reference and flag set. It is
// allocated once and reused by every match.
void spectral(benchmark::State& state, bool genuine, uint32_t flags) {
  const SpectralPair& p = spectral_pair();
  const Bytes& probe = genuine ? p.genuine : p.impostor;
  uint32_t need = qmx_spectral_match_required_mem(probe.data(), static_cast<uint32_t>(probe.size()), p.enrolled.data(),
                                                  static_cast<uint32_t>(p.enrolled.size()), flags);
  Bytes work(need);
  uint16_t record[QMX_SPECTRAL_RECORD_WORDS] = {};
  for (auto _ : state) {
    // The record is written by the match, so its request word and the following word are reset
    // before each pass. This keeps every iteration starting from the same input.
    record[1] = QMX_SPECTRAL_RECORD_ASK;
    record[2] = 0;
    qmx_spectral_pose pose{};
    int rc = qmx_spectral_match(work.data(), need, probe.data(), static_cast<uint32_t>(probe.size()),
                                p.enrolled.data(), static_cast<uint32_t>(p.enrolled.size()), 0, record, nullptr, &pose,
                                flags | QMX_SPECTRAL_EXTRA | QMX_SPECTRAL_RAW_SCORE);
    benchmark::DoNotOptimize(rc);
  }
  // The reported score is the record's first word from the last iteration.
  state.counters["score"] = record[0];
}

struct MocCards {
  Bytes enrolled, genuine, impostor;
};

// Both cards are cut from the same window of their fingers, with no jitter, dropped or spurious
// minutiae. Both probes then get the same turn and shift, so they differ only in the finger, 9 or
// 99.
const MocCards& moc_cards() {
  static const MocCards cards = [] {
    fp::test::Touch window;
    window.window_x0 = 40, window.window_y0 = 50, window.window_x1 = 121, window.window_y1 = 131;
    window.jitter = 0, window.drop_percent = 0, window.spurious = 0;
    fp::test::CardSet finger = fp::test::make_finger(9, 64);
    fp::test::CardSet enrolled = fp::test::touch(finger, window);
    fp::test::Touch t;
    t.rotation = 4;
    t.dx = 6;
    t.dy = -4;
    t.seed = 3;
    MocCards c;
    c.enrolled = fp::test::make_card(enrolled);
    c.genuine = fp::test::make_card(fp::test::touch(enrolled, t));
    c.impostor = fp::test::make_card(fp::test::touch(fp::test::touch(fp::test::make_finger(99, 64), window), t));
    return c;
  }();
  return cards;
}

// Receives the enrolled template through the store callback, sized for the largest template.
struct Sink {
  Bytes bytes = Bytes(QMX_MOC_TEMPLATE_MAX);
};

// Copies one chunk to `offset` in the sink's buffer and reports success with 0.
int store(void* s, uint16_t offset, const uint8_t* data, uint16_t length) {
  std::copy(data, data + length, static_cast<Sink*>(s)->bytes.begin() + offset);
  return 0;
}

using fp::test::MocModule;
// The three module entries are taken by index as the moc, hd and hm rows.
const MocModule& kMoc = fp::test::kMocModules[0];
const MocModule& kHd = fp::test::kMocModules[1];
const MocModule& kHm = fp::test::kMocModules[2];

// Enrolls once, outside the loop, into the sink, then times only verification of the probe against
// the stored bytes. The single work buffer is sized for the larger of the two phases, so it serves
// both calls.
void moc(benchmark::State& state, const MocModule& m, bool genuine) {
  const uint32_t enroll_work = m.enroll_work, verify_work = m.verify_work;
  const MocCards& c = moc_cards();
  Sink sink;
  Bytes work(enroll_work > verify_work ? enroll_work : verify_work);
  uint32_t written = 0;
  // The enroll return code and `written` are not examined.
  m.enroll(work.data(), enroll_work, c.enrolled.data(), static_cast<uint32_t>(c.enrolled.size()), &sink,
         QMX_MOC_TEMPLATE_MAX, &written, store);
  const Bytes& probe = genuine ? c.genuine : c.impostor;
  uint16_t record[QMX_MOC_RECORD_WORDS] = {};
  for (auto _ : state) {
    record[1] = QMX_MOC_RECORD_ASK;
    record[2] = 0;
    qmx_moc_pose pose;
    int rc = m.verify(work.data(), verify_work, sink.bytes.data(), probe.data(), static_cast<uint32_t>(probe.size()),
                    record, 0, nullptr, QMX_MOC_EXTRA, &pose);
    benchmark::DoNotOptimize(rc);
  }
  state.counters["score"] = record[0];
}

// Enrolls and verifies in one call on every pass, so unlike moc() the enrolment cost is inside the
// timing. The record is not reset between passes.
void moc_enroll_verify(benchmark::State& state, bool genuine) {
  const MocCards& c = moc_cards();
  const Bytes& probe = genuine ? c.genuine : c.impostor;
  uint16_t record[QMX_MOC_RECORD_WORDS] = {};
  for (auto _ : state) {
    qmx_moc_pose pose;
    int rc = qmx_moc_enroll_verify(c.enrolled.data(), static_cast<uint32_t>(c.enrolled.size()), probe.data(),
                                   static_cast<uint32_t>(probe.size()), &pose, 0, nullptr, record, 0);
    benchmark::DoNotOptimize(rc);
  }
  state.counters["score"] = record[0];
}

BENCHMARK_CAPTURE(spectral, genuine, true, 0u)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(spectral, impostor, false, 0u)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(spectral, genuine_360, true, QMX_SPECTRAL_FULL_TURN)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(spectral, impostor_360, false, QMX_SPECTRAL_FULL_TURN)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(moc, moc_genuine, kMoc, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(moc, moc_impostor, kMoc, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(moc, hd_genuine, kHd, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(moc, hd_impostor, kHd, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(moc, hm_genuine, kHm, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(moc, hm_impostor, kHm, false)->Unit(benchmark::kMicrosecond);
// These rows run the combined call for a genuine probe and for an impostor probe.
BENCHMARK_CAPTURE(moc_enroll_verify, genuine, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(moc_enroll_verify, impostor, false)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
