// A finger of the virtual board enrolled through the algorithm module with
// the variant and models its configuration ships, authenticated, and another
// finger rejected, for 0x0415, 0x0423 and 0x0422. Touches come through the
// sensor module's capture (calibration and all) as CAPTURE_IMAGE takes them.
//
// Until the verifier models carry trained tables every decision is "no
// table", and the library takes only the first touch of an enrolment (it
// cannot link a second one): the capture path, that first touch, finishing
// and the rejection run, and the rest is skipped with a note. Once
// calibration trains the tables, the test asks for all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fp_algo_internal.h"
#include "fp_algomodule.h"
#include "fp_algorithm.h"
#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "mark.h"
#include "module_fixture.h"
#include "qmx_algorithm.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "ridge_correlate.h"
#include "sim/fp_sim.h"
#include "ta_algo_flow_support.h"
#include "ta_shipped_models.h"
#include "tee/heap.h"

namespace {

using fp::test::ModuleTest;

constexpr uint32_t kFinger = 20240;
constexpr uint32_t kOtherFinger = 31337;

int last_reached(const qmx_identify_diagnostics& diag);

class AlgoBoard : public ModuleTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    open(GetParam(), 0x31);
    ASSERT_EQ(fp_initAlgAndPPLib(), 0);
    fp_algo_set_module_info(&info_);
  }
  void TearDown() override {
    fp_algo_set_ridge_part(-1);
    fp_algo_set_poor_cuts(-1, -1);
    fp_identifyEnd();
    fp_identifyStart();
    fp_algo_set_module_info(nullptr);
    mark_deinit();
    ModuleTest::TearDown();
  }

  // CAPTURE_IMAGE with finger `seed` at a pose: the raw frame captured, the
  // working frame a copy, the copy rated. True for a capture good enough to
  // use (quality 10 or more, the configured coverage). `moisture` below 0
  // dries the skin.
  bool capture_at(uint32_t seed, int32_t x_um, int32_t y_um, int32_t rotation_mdeg, int32_t moisture = 0) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.moisture = moisture;
    pose.touch_seed = seed + static_cast<uint32_t>(x_um * 7 + y_um * 3 + rotation_mdeg);
    pose.x_um = x_um;
    pose.y_um = y_um;
    pose.rotation_mdeg = rotation_mdeg;
    EXPECT_EQ(0, fp_sim_place_finger(seed, &pose));
    memset(info_.raw.pixels, 0, static_cast<size_t>(info_.raw.capacity));
    const int rc = capture();
    memcpy(info_.working.pixels, info_.raw.pixels, static_cast<size_t>(info_.raw.capacity));
    fp_quality_info* q = fp_algo_quality_record();
    const bool rated = fp_get_image_quality(&info_.working, q) == 0;
    return rc == 0 && rated && q->quality >= 10 && q->coverage >= fp_config->min_coverage;
  }

  // Fingers examined at stage s of the diagnostics.
  static int examined_at(const qmx_identify_diagnostics& diag, int s, int32_t count) {
    int examined = 0;
    for (int c = 0; c < count; ++c) examined += diag.stages[s].candidates[c].examined;
    return examined;
  }

  // START_ENROLL, touches until the enrolment is complete (or, untrained,
  // until the touches run out), END_ENROLL.
  std::vector<uint8_t> enrol(uint32_t seed, bool ready) {
    EXPECT_EQ(fp_startEnroll(), 0);
    const int32_t step = info_.working.width / 4 * 50;
    int current = 0, total = 1, touches = 0;
    const int limit = ready ? 60 : 14;
    for (int i = 0; current < total && touches < limit; ++i, ++touches) {
      const int32_t x = ((i % 5) - 2) * step, y = ((i / 5 % 5) - 2) * step;
      if (!capture_at(seed, x, y, ((i % 7) - 3) * 2500)) continue;
      fp_lib_enroll_data_t data{};
      EXPECT_EQ(fp_updateEnrolData(&data, &info_.working), 0);
      current = data.current_count;
      total = data.total_count;
    }
    if (ready) {
      EXPECT_EQ(current, total) << "after " << touches << " touches";
    } else {
      EXPECT_GE(current, 1);
    }
    accepted_ = current;
    template_t t{};
    EXPECT_EQ(fp_finishEnroll(&t), 0);
    std::vector<uint8_t> out(t.tpl, t.tpl + t.size);
    fp_ta_free(t.tpl);
    return out;
  }

  int accepted_ = 0;

  // The packed fingers loaded in order as the candidates of the next
  // identifications; their count.
  int32_t load_fingers(std::initializer_list<const std::vector<uint8_t>*> fingers) {
    fp_identifyEnd();
    int32_t count = 0;
    for (const std::vector<uint8_t>* finger : fingers) {
      template_t t{const_cast<uint8_t*>(finger->data()), static_cast<uint32_t>(finger->size())};
      EXPECT_EQ(fp_unpackTemplate(&t, &count), 0);
    }
    EXPECT_EQ(fp_identifyStart(), 0);
    return count;
  }

  // The working frame identified against `count` fingers, with what every
  // stage did.
  qmx_identify_diagnostics identify_diagnosed(int32_t count, fp_lib_identify_data_t* d) {
    EXPECT_EQ(qmx_identify_diagnostics_enable(), 0);
    *d = fp_lib_identify_data_t{};
    EXPECT_EQ(fp_identifyImage_identify(&info_.working, d, count), 0);
    const qmx_identify_diagnostics* got = qmx_identify_diagnostics_get();
    const qmx_identify_diagnostics diag = got != nullptr ? *got : qmx_identify_diagnostics{};
    qmx_identify_diagnostics_disable();
    return diag;
  }

  // Three enrolled fingers identified against the driest touch of another
  // that the sensor still captures, rated poor and rejected: the
  // identification's diagnostics and the fingers' count.
  qmx_identify_diagnostics poor_touch_diagnosed(int32_t* count) {
    std::vector<std::vector<uint8_t>> fingers;
    for (uint32_t k = 0; k < 3; ++k) fingers.push_back(enrol(kFinger + 101 * k, true));
    *count = load_fingers({&fingers[0], &fingers[1], &fingers[2]});
    // The driest skin each sensor still captures.
    EXPECT_TRUE(capture_at(kOtherFinger, 0, 0, 1500, -100) || capture_at(kOtherFinger, 0, 0, 1500, -80));
    fp_lib_identify_data_t d{};
    const qmx_identify_diagnostics diag = identify_diagnosed(*count, &d);
    EXPECT_LT(d.quality, 55) << "the dry touch is not rated poor";
    EXPECT_EQ(d.result, 0);
    return diag;
  }

  // A poor touch among three fingers under a poor touch's further cuts:
  // every finger passes the stage two before the deepest; with the cuts
  // (`templates` > 0) only the first goes on from there and the deepest stage
  // compares at most `templates` of its templates, without them every finger
  // passes the stage before; one finger reaches the deepest stage either way.
  void expect_poor_cuts(int32_t templates) {
    int32_t count = 0;
    const qmx_identify_diagnostics diag = poor_touch_diagnosed(&count);
    if (HasFailure()) return;
    const int deepest = last_reached(diag);
    ASSERT_GE(deepest, 2) << "a chain of at least three stages";
    EXPECT_EQ(examined_at(diag, deepest - 2, count), count) << "every finger passes the stage two before the deepest";
    EXPECT_EQ(examined_at(diag, deepest - 1, count), templates > 0 ? 1 : count) << "fingers on from there";
    EXPECT_EQ(examined_at(diag, deepest, count), 1);
    for (int c = 0; c < count && templates > 0; ++c) {
      EXPECT_LE(diag.stages[deepest].candidates[c].compared, templates) << "finger " << c;
    }
  }

  fp_lib_identify_data_t authenticate(uint32_t seed, int32_t x_um, int32_t y_um) {
    EXPECT_TRUE(capture_at(seed, x_um, y_um, 1500));
    fp_lib_identify_data_t d{};
    EXPECT_EQ(fp_identifyImage_identify(&info_.working, &d, 1), 0);
    return d;
  }
};

// The last stage an identification reached, or -1.
int last_reached(const qmx_identify_diagnostics& diag) {
  int last = -1;
  for (int s = 0; s < QMX_DIAG_STAGES; ++s) {
    if (diag.stages[s].reached) last = s;
  }
  return last;
}

// Unpacks a packed finger ('P' and its bytes) and hands each stored
// template's part 'R' to `visit` (null and 0 where it has none); false where
// the finger does not unpack.
template <typename Visit>
bool visit_ridge_parts(const std::vector<uint8_t>& packed, Visit visit) {
  if (packed.size() < 2 || packed[0] != 'P') return false;
  qmx_template* tpl = qmx_template_create('P', packed.data() + 1, static_cast<uint32_t>(packed.size() - 1));
  qmx_multitemplate* mt = tpl ? qmx_multitemplate_deserialize(tpl) : nullptr;
  for (const qmx_store_node* node = mt ? mt->store->first : nullptr; node; node = node->next) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (qmx_multipart_get(node->tpl, QMX_PART_RIDGE, &data, &length) != 0) {
      data = nullptr;
      length = 0;
    }
    visit(data, length);
  }
  const bool unpacked = mt != nullptr;
  qmx_multitemplate_release(mt);
  qmx_template_release(tpl);
  return unpacked;
}

// Per stored template of a packed finger: whether it carries part 'R',
// checked to decode to the sensor's ridge image where it does.
std::vector<bool> ridge_parts(const std::vector<uint8_t>& packed, uint16_t width, uint16_t height) {
  std::vector<bool> out;
  if (packed.size() < 2 || packed[0] != 'P') {
    ADD_FAILURE() << "not a packed multitemplate";
    return out;
  }
  const bool unpacked = visit_ridge_parts(packed, [&](const uint8_t* data, uint32_t length) {
    const bool has = data != nullptr;
    if (has) {
      qmx_ridge_image* image = nullptr;
      EXPECT_EQ(qmx_ridge_image_decode(data, length, &image), 0);
      if (image) {
        EXPECT_EQ(image->rows, height / image->step);
        EXPECT_EQ(image->cols, width / image->step);
        EXPECT_GT(qmx_ridge_image_skin(image), 0u);
      }
      qmx_ridge_image_delete(image);
    }
    out.push_back(has);
  });
  EXPECT_TRUE(unpacked);
  return out;
}

// Where the bytes of the first stored template's part 'R' begin in a packed
// finger, or 0 when it has none.
size_t first_ridge_part(const std::vector<uint8_t>& packed) {
  size_t at = 0;
  bool first = true;
  visit_ridge_parts(packed, [&](const uint8_t* data, uint32_t length) {
    if (first && data != nullptr) {
      const auto found = std::search(packed.begin(), packed.end(), data, data + length);
      if (found != packed.end()) at = static_cast<size_t>(found - packed.begin());
    }
    first = false;
  });
  return at;
}

// The bytes of part 'R' of every stored template of a packed finger that
// carries it.
std::vector<std::string> ridge_part_bytes(const std::vector<uint8_t>& packed) {
  std::vector<std::string> out;
  const bool unpacked = visit_ridge_parts(packed, [&](const uint8_t* data, uint32_t length) {
    if (data != nullptr) out.emplace_back(reinterpret_cast<const char*>(data), length);
  });
  EXPECT_TRUE(unpacked);
  return out;
}

// What the ridge extractor, on its own and with the context of the
// configuration (its grid), makes of a copy of a raw capture, preprocessed
// first as identification preprocesses it where `preprocess` asks; empty
// where it fails. `preprocessed` tells whether the configuration preprocesses
// and the copy changed (0x0423 ships no preprocessing: there the raw frame is
// what identification sees).
std::string ridge_of_capture(const std::vector<uint8_t>& raw, uint16_t width, uint16_t height, bool preprocess,
                             bool* preprocessed) {
  fp_algo_built built{};
  fp_algo_build(width, height, &built);
  std::string out;
  if (built.option == nullptr || built.algorithm == nullptr) {
    ADD_FAILURE() << "no option record or algorithm for " << width << " x " << height;
    fp_algo_unbuild(&built, nullptr, nullptr);
    return out;
  }
  qmx_context* context = qmx_algorithm_get_context(built.algorithm);
  std::vector<uint8_t> pixels(raw.begin(), raw.begin() + static_cast<size_t>(width) * height);
  if (preprocess) {
    const bool applies = fp_algo_preprocess_buffer(built.option, context, pixels.data(), width, height);
    const bool changed = !std::equal(pixels.begin(), pixels.end(), raw.begin());
    EXPECT_TRUE(applies || !changed) << "a preprocessing that failed changed the pixels";
    if (preprocessed != nullptr) *preprocessed = applies && changed;
  }
  const uint16_t dpi = static_cast<uint16_t>(built.option->dpi);
  qmx_image* image = qmx_image_create(height, width, dpi, dpi, pixels.data(), 0);
  EXPECT_NE(image, nullptr);
  qmx_template* made = nullptr;
  if (image != nullptr) {
    EXPECT_EQ(qmx_ridge_extractor.extract(context, image, nullptr, static_cast<int32_t>(QMX_PART_RIDGE), &made), 0);
  }
  if (made != nullptr) {
    out.assign(reinterpret_cast<const char*>(qmx_template_get_data(made)), qmx_template_get_size(made));
  }
  qmx_template_release(made);
  qmx_image_release(image);
  fp_algo_unbuild(&built, nullptr, nullptr);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Chips, AlgoBoard, ::testing::Values(0x0415, 0x0423, 0x0422),
                         [](const ::testing::TestParamInfo<uint16_t>& p) {
                           char name[16];
                           snprintf(name, sizeof name, "hw%04x", p.param);
                           return std::string(name);
                         });

TEST_P(AlgoBoard, EnrolAuthenticateAndRejectAnotherFinger) {
  const bool ready = fp::test::shipped_models_trained(info_.working.width, info_.working.height);
  const std::vector<uint8_t> enrolled = enrol(kFinger, ready);
  ASSERT_GT(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0], 'P');
  int32_t count = 0;
  template_t t{const_cast<uint8_t*>(enrolled.data()), static_cast<uint32_t>(enrolled.size())};
  ASSERT_EQ(fp_unpackTemplate(&t, &count), 0);
  ASSERT_EQ(fp_identifyStart(), 0);

  const fp_lib_identify_data_t other = authenticate(kOtherFinger, 0, 0);
  EXPECT_EQ(other.result, 0);
  EXPECT_LT(other.index, 0);

  if (!ready) {
    GTEST_SKIP() << "the shipped verifier models carry no trained tables yet: " << accepted_
                 << " touch(es) enrolled, finished and another finger rejected; the whole enrolment and the "
                    "genuine match wait for them";
  }
  const fp_lib_identify_data_t genuine = authenticate(kFinger, 300, -200);
  EXPECT_EQ(genuine.result, 1);
  EXPECT_EQ(genuine.index, 0);
  uint8_t updated = 0;
  EXPECT_EQ(fp_identifyUpdateTemplate(nullptr, &updated), 0);
  EXPECT_NE(updated, 0xFF);
  EXPECT_EQ(authenticate(kFinger, -300, 200).result, 1);
}

TEST_P(AlgoBoard, TheRidgePartIsStoredWithNewFingersAndOldFingersDecideAsBefore) {
  if (!fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "the shipped verifier models carry no trained tables yet";
  }
  const uint16_t width = info_.working.width, height = info_.working.height;
  auto load = [](const std::vector<uint8_t>& packed) {
    fp_identifyEnd();
    int32_t count = 0;
    template_t t{const_cast<uint8_t*>(packed.data()), static_cast<uint32_t>(packed.size())};
    ASSERT_EQ(fp_unpackTemplate(&t, &count), 0);
    ASSERT_EQ(fp_identifyStart(), 0);
  };
  auto update = [](std::vector<uint8_t>* packed) {
    uint8_t updated = 0;
    ASSERT_EQ(fp_identifyUpdateTemplate(nullptr, &updated), 0);
    ASSERT_EQ(updated, 1);
    template_t out{};
    ASSERT_EQ(fp_packTemplate(&out), 0);
    packed->assign(out.tpl, out.tpl + out.size);
    fp_ta_free(out.tpl);
  };

  // A finger enrolled without the part (a database of before) loads and
  // decides as it did, with the part switched on (and, where the deepest
  // stage fuses it, decided on the fused score for fingers that carry it):
  // the same result, index and score; its update adds a template without
  // the part.
  fp_algo_set_ridge_part(0);
  std::vector<uint8_t> old_finger = enrol(kFinger, true);
  for (bool has : ridge_parts(old_finger, width, height)) EXPECT_FALSE(has);
  load(old_finger);
  const fp_lib_identify_data_t before = authenticate(kFinger, 300, -200);
  EXPECT_EQ(before.result, 1);
  fp_algo_set_ridge_part(1);
  load(old_finger);
  const fp_lib_identify_data_t after = authenticate(kFinger, 300, -200);
  EXPECT_EQ(after.result, before.result);
  EXPECT_EQ(after.index, before.index);
  EXPECT_EQ(after.score, before.score);
  EXPECT_EQ(authenticate(kOtherFinger, 0, 0).result, 0);
  ASSERT_EQ(authenticate(kFinger, -250, 150).result, 1);
  update(&old_finger);
  const std::vector<bool> old_parts = ridge_parts(old_finger, width, height);
  EXPECT_GT(old_parts.size(), static_cast<size_t>(accepted_));
  for (bool has : old_parts) EXPECT_FALSE(has);

  // As configured, new fingers carry it where the configuration's deepest
  // stage has a trained fusion with it: every shipped sensor.
  fp_algo_set_ridge_part(-1);
  for (bool has : ridge_parts(enrol(kFinger, true), width, height)) EXPECT_TRUE(has);
  fp_algo_set_ridge_part(1);

  // A finger enrolled with it carries it on every template, through the
  // round trip of the database and the update.
  std::vector<uint8_t> new_finger = enrol(kFinger, true);
  std::vector<bool> parts = ridge_parts(new_finger, width, height);
  ASSERT_FALSE(parts.empty());
  for (bool has : parts) EXPECT_TRUE(has);
  // On the grid of its configuration: 64 x 150 keeps one sample per 3 x 3
  // pixels, so that five full fingers with the part fit its heap.
  const size_t first = first_ridge_part(new_finger);
  ASSERT_GT(first, 0u);
  EXPECT_EQ(new_finger[first + 1], GetParam() == 0x0423 ? 3 : 2);
  // A stored finger whose part 'R' is malformed (a step no ridge image has)
  // is refused at load, and nothing is loaded in its place.
  std::vector<uint8_t> broken = new_finger;
  const size_t at = first_ridge_part(broken);
  ASSERT_GT(at, 0u);
  broken[at + 1] = 7;
  fp_identifyEnd();
  int32_t loaded = 0;
  template_t bad{broken.data(), static_cast<uint32_t>(broken.size())};
  EXPECT_EQ(fp_unpackTemplate(&bad, &loaded), FP_ALGO_ERR_BAD_TEMPLATE);
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(fp_algo_candidate_set()->handles[0], nullptr);

  // The template the update adds carries, byte for byte, the part 'R' the
  // ridge extractor makes of the capture as identification sees it: a
  // preprocessed copy of the raw frame, which itself stays as captured. The
  // first pass keeps the probe as identification left it (on 0x0415 the
  // touch is decided before the deepest stage, so the update makes the part);
  // the second takes the probe's part off, as such a touch leaves it, so that
  // the update makes it on every chip.
  struct Pass {
    bool strip;
    int32_t x_um, y_um;
  };
  for (const Pass& pass : {Pass{false, 300, -200}, Pass{true, -250, 150}}) {
    load(new_finger);
    ASSERT_EQ(authenticate(kFinger, pass.x_um, pass.y_um).result, 1);
    const std::vector<uint8_t> raw(info_.raw.pixels, info_.raw.pixels + info_.raw.capacity);
    const fp_candidate_set_t* set = fp_algo_candidate_set();
    ASSERT_NE(set->probe, nullptr);
    ASSERT_NE(*set->probe, nullptr);
    bool brought = qmx_template_has_part(*set->probe, QMX_PART_RIDGE) == 1;
    if (pass.strip && brought) {
      qmx_template* without = qmx_template_remove_part(*set->probe, QMX_PART_RIDGE);
      ASSERT_NE(without, nullptr);
      qmx_template_release(*set->probe);
      *set->probe = without;
      brought = false;
    }
    SCOPED_TRACE(brought ? "the probe brought part 'R' from identification"
                         : "the update made part 'R' from the capture");
    bool preprocessed = false;
    const std::string expected = ridge_of_capture(raw, width, height, true, &preprocessed);
    ASSERT_FALSE(expected.empty());
    // Where the configuration preprocesses, the part of the raw frame as it
    // came is another: there the check tells the two apart.
    if (preprocessed) {
      EXPECT_NE(ridge_of_capture(raw, width, height, false, nullptr), expected);
    }
    const std::vector<std::string> parts_before = ridge_part_bytes(new_finger);
    update(&new_finger);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), info_.raw.pixels)) << "the update changed the raw frame";
    parts = ridge_parts(new_finger, width, height);
    EXPECT_GT(parts.size(), static_cast<size_t>(accepted_));
    for (bool has : parts) EXPECT_TRUE(has);
    std::vector<std::string> added = ridge_part_bytes(new_finger);
    for (const std::string& part : parts_before) {
      const auto kept = std::find(added.begin(), added.end(), part);
      if (kept != added.end()) added.erase(kept);
    }
    ASSERT_EQ(added.size(), 1u) << "one new part 'R' in the updated finger";
    EXPECT_EQ(added[0].size(), expected.size());
    EXPECT_TRUE(added[0] == expected)
        << "the added template's part 'R' is not the extractor's of the preprocessed capture";
  }
}

// The deepest stage deciding on the fused score (the finger carries part
// 'R', the probe's is made during identification; on 64 x 150 accepted as
// soon as the score passes, after the first templates) with the
// allocations failing one at a time: no failure code, a match only of the
// enrolled finger, nothing leaked.
TEST_P(AlgoBoard, FusedIdentificationWithAllocationsFailingInTurn) {
  if (!fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "the shipped verifier models carry no trained tables yet";
  }
  const std::vector<uint8_t> finger = enrol(kFinger, true);
  for (bool has : ridge_parts(finger, info_.working.width, info_.working.height)) ASSERT_TRUE(has);
  auto load_finger = [&] {
    int32_t count = 0;
    template_t t{const_cast<uint8_t*>(finger.data()), static_cast<uint32_t>(finger.size())};
    ASSERT_EQ(fp_unpackTemplate(&t, &count), 0);
    ASSERT_EQ(fp_identifyStart(), 0);
  };
  // A touch that the deepest stage matches (the earlier ones accept most
  // genuine touches of the board first).
  const size_t bytes = static_cast<size_t>(info_.raw.capacity);
  std::vector<uint8_t> raw, working;
  fp_algo_built built{};
  fp_algo_build(info_.working.width, info_.working.height, &built);
  const int deepest = qmx_algorithm_stage_count(built.algorithm) - 1;
  fp_algo_unbuild(&built, nullptr, nullptr);
  ASSERT_GE(deepest, 1);
  ASSERT_EQ(qmx_identify_diagnostics_enable(), 0);
  const int32_t poses[][3] = {{900, -700, 6000}, {-1100, 800, -7000}, {1300, 1100, 9000}, {-1500, -1200, 12000},
                              {1800, 0, -12000}, {0, 1800, 15000}};
  for (const auto& pose : poses) {
    fp_identifyEnd();
    load_finger();
    if (!capture_at(kFinger, pose[0], pose[1], pose[2])) continue;
    raw.assign(info_.raw.pixels, info_.raw.pixels + bytes);
    working.assign(info_.working.pixels, info_.working.pixels + bytes);
    fp_lib_identify_data_t probe{};
    ASSERT_EQ(fp_identifyImage_identify(&info_.working, &probe, 1), 0);
    const qmx_identify_diag_stage& last = qmx_identify_diagnostics_get()->stages[deepest];
    if (probe.result == 1 && last.ended) break;
    raw.clear();
  }
  qmx_identify_diagnostics_disable();
  ASSERT_FALSE(raw.empty()) << "no touch that the deepest stage matches";
  fp_identifyEnd();
  fp_lib_identify_data_t d{};
  int matched = 0;
  const int runs = fp::test::sweep_steps(
      [&] {
        load_finger();
        memcpy(info_.raw.pixels, raw.data(), bytes);
        memcpy(info_.working.pixels, working.data(), bytes);
        d = fp_lib_identify_data_t{};
      },
      [&] { return fp_identifyImage_identify(&info_.working, &d, 1); },
      [&](int, int rc) {
        // A failed allocation is a failure code and no verdict.
        EXPECT_LE(rc, 0);
        if (rc < 0) {
          EXPECT_EQ(d.result, 0);
        } else if (d.result == 1) {
          EXPECT_EQ(d.index, 0);
          ++matched;
        } else {
          EXPECT_EQ(d.result, 0);
          EXPECT_LT(d.index, 0);
        }
      },
      [] { fp_identifyEnd(); });
  EXPECT_GT(runs, 10);
  EXPECT_GT(matched, 0);
}

// An ordinary touch (not rated poor) of a finger enrolled twice with part
// 'R' and once without, verified at level 28, where no stage accepts: all
// three pass the earlier stages' rejects. Of the two fused fingers only the
// first at the stage before goes on to the fused decision (they rank equal);
// the finger without the part is not counted and goes on as before.
TEST_P(AlgoBoard, OnlyTheFirstFusedFingerOfAnOrdinaryTouchGoesOnToTheFusedStage) {
  if (!fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "the shipped verifier models carry no trained tables yet";
  }
  const std::vector<uint8_t> fused = enrol(kFinger, true);
  fp_algo_set_ridge_part(0);
  const std::vector<uint8_t> plain = enrol(kFinger, true);
  fp_algo_set_ridge_part(-1);
  const int32_t count = load_fingers({&fused, &fused, &plain});
  fp_config->option_presence |= FP_OPT_VERIFY_LEVEL;
  fp_config->verify_level = 28;
  ASSERT_TRUE(capture_at(kFinger, 300, -200, 1500));
  fp_lib_identify_data_t d{};
  const qmx_identify_diagnostics diag = identify_diagnosed(count, &d);
  ASSERT_GE(d.quality, 55) << "the touch is rated poor";
  EXPECT_EQ(d.result, 0) << "level 28 accepts nothing";
  const int last = last_reached(diag);
  fp_algo_built built{};
  fp_algo_build(info_.working.width, info_.working.height, &built);
  const int deepest_stage = qmx_algorithm_stage_count(built.algorithm) - 1;
  fp_algo_unbuild(&built, nullptr, nullptr);
  ASSERT_GT(deepest_stage, 0);
  ASSERT_EQ(last, deepest_stage);
  const qmx_identify_diag_candidate* before = diag.stages[last - 1].candidates;
  for (int c = 0; c < count; ++c) EXPECT_EQ(before[c].examined, 1) << "finger " << c;
  const qmx_identify_diag_candidate* deepest = diag.stages[last].candidates;
  EXPECT_EQ(deepest[0].examined, 1) << "the first of the fused fingers ranked equal";
  EXPECT_EQ(deepest[1].examined, 0) << "the second fused finger";
  EXPECT_EQ(deepest[2].examined, 1) << "the finger without the part";
}

// A touch rated poor is dropped by no stage's reject, so every finger would
// reach the deepest stage. Of the fingers it decides on the fused score only
// the first at the stage before goes on; a finger stored without part 'R'
// goes on as before.
TEST_P(AlgoBoard, OnlyTheFirstFusedFingerGoesOnToTheFusedStage) {
  if (GetParam() != 0x0415 || !fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "the fusion is trained for 88 x 112";
  }
  const std::vector<uint8_t> fused_a = enrol(kFinger, true);
  const std::vector<uint8_t> fused_b = enrol(kFinger + 1, true);
  fp_algo_set_ridge_part(0);
  const std::vector<uint8_t> plain = enrol(kFinger + 2, true);
  for (bool has : ridge_parts(plain, info_.working.width, info_.working.height)) ASSERT_FALSE(has);
  const int32_t count = load_fingers({&fused_a, &fused_b, &plain});
  ASSERT_TRUE(capture_at(kOtherFinger, 0, 0, 1500, -100));
  fp_lib_identify_data_t d{};
  const qmx_identify_diagnostics diag = identify_diagnosed(count, &d);
  EXPECT_EQ(d.result, 0);
  ASSERT_TRUE(diag.stages[2].reached) << "the dry touch is dropped before the deepest stage";
  const qmx_identify_diag_candidate* deepest = diag.stages[2].candidates;
  EXPECT_NE(deepest[0].examined, deepest[1].examined) << "one fused finger, not both or none";
  // The touch is rated poor, so the finger without the part goes on only
  // where it ranks first of all three (qmx.poor.fingers).
  EXPECT_EQ(deepest[0].examined + deepest[1].examined + deepest[2].examined, 1);
}

// A finger of very dry skin, drawn so by the board: its ridges break on every
// touch, and every touch the capture keeps rates below the enrolment's
// quality gate (21 to 35 against 40 on 88 x 112), poor but not unusable. The
// enrolment takes such touches as it takes any, and the finger enrols from no
// more touches than a user gives (on skin this dry the touches link to none
// taken before them, so each counts as skin the enrolment lacks); a touch
// captured again where it was taken is a near-duplicate and adds nothing. (A
// later touch of that place breaks its ridges elsewhere; where it does not
// link to the touch taken there, it counts as another sample of the skin.)
TEST_P(AlgoBoard, AFingerOfDrySkinEnrolsFromPoorTouches) {
  if (GetParam() != 0x0415 || !fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "the dryness is chosen for 88 x 112's gates";
  }
  fp_algo_built built{};
  fp_algo_build(info_.working.width, info_.working.height, &built);  // as the enrolment builds it
  ASSERT_NE(built.option, nullptr);
  const int32_t gate = built.option->gate_min_quality;
  fp_algo_unbuild(&built, nullptr, nullptr);
  ASSERT_GT(gate, 10) << "no quality gate to fall below";

  constexpr int32_t kDry = -92;
  constexpr int kOffers = 16;
  struct Pose {
    int32_t x, y, rotation;
  };
  const int32_t step = info_.working.width / 4 * 50;
  std::vector<Pose> taken;
  std::vector<int> ratings;
  int32_t count = 0, total = 0;
  bool repeated = false;
  ASSERT_EQ(fp_startEnroll(), 0);
  for (int i = 0; i < kOffers && (total == 0 || count < total); ++i) {
    SCOPED_TRACE(i);
    const Pose pose{((i % 5) - 2) * step, ((i / 5) - 2) * step, ((i % 7) - 3) * 2500};
    if (!capture_at(kFinger, pose.x, pose.y, pose.rotation, kDry)) continue;  // below the capture's floor
    const int quality = fp_algo_quality_record()->quality;
    ratings.push_back(quality);
    ASSERT_LT(quality, gate) << "the dry touch rates above the gate";
    fp_lib_enroll_data_t data{};
    ASSERT_EQ(fp_updateEnrolData(&data, &info_.working), 0);
    if (data.current_count > count) {
      EXPECT_EQ(data.enroll_result, 0);
      EXPECT_EQ(data.current_count, count + 1);
      taken.push_back(pose);
    }
    count = data.current_count;
    total = data.total_count;
    if (repeated || 2 * count < total) continue;
    // Halfway, every touch taken so far captured again as drawn: each links
    // to the one taken within the near-duplicate radius and shows no new
    // skin.
    repeated = true;
    for (const Pose& again : taken) {
      SCOPED_TRACE(::testing::Message() << "again at " << again.x << ", " << again.y << " um");
      ASSERT_TRUE(capture_at(kFinger, again.x, again.y, again.rotation, kDry));
      EXPECT_LT(fp_algo_quality_record()->quality, gate);
      fp_lib_enroll_data_t same{};
      ASSERT_EQ(fp_updateEnrolData(&same, &info_.working), 0);
      EXPECT_EQ(same.enroll_result, FP_ENROL_STATUS_TOO_CLOSE);
      EXPECT_EQ(same.current_count, count);
    }
  }
  std::sort(ratings.begin(), ratings.end());
  const std::string seen = ratings.empty() ? std::string("none")
                                           : std::to_string(ratings.front()) + ".." +
                                                 std::to_string(ratings[ratings.size() / 2]) + ".." +
                                                 std::to_string(ratings.back());
  EXPECT_TRUE(repeated);
  ASSERT_GT(total, 0);
  EXPECT_EQ(count, total) << ratings.size() << " poor touches offered, rated " << seen << " (least, median, most)";
  template_t t{};
  ASSERT_EQ(fp_finishEnroll(&t), 0);
  ASSERT_NE(t.tpl, nullptr);
  EXPECT_EQ(t.tpl[0], 'P');
  fp_ta_free(t.tpl);
}

// A touch rated poor is dropped by no stage's reject or early reject, so
// every finger would pay all its kept templates at the deepest stage; only the
// finger that ranks first at the stage before goes on, on every chip (here
// with the further cuts off, which 64 x 150 ships on).
TEST_P(AlgoBoard, OnlyTheFirstFingerOfAPoorTouchGoesOnToTheDeepestStage) {
  if (!fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "no trained tables for this sensor";
  }
  fp_algo_set_poor_cuts(0, 0);
  int32_t count = 0;
  const qmx_identify_diagnostics diag = poor_touch_diagnosed(&count);
  if (HasFailure()) return;
  const int deepest = last_reached(diag);
  ASSERT_GT(deepest, 0);
  EXPECT_EQ(examined_at(diag, deepest - 1, count), count) << "no finger is dropped before the deepest stage";
  EXPECT_EQ(examined_at(diag, deepest, count), 1) << "deepest stage " << deepest;
}

// The further cuts each chip ships: 64 x 150 alone takes both (8 templates,
// the early ranking), which its worst case needs for AUTHENTICATE's budget;
// the others take neither (88 x 112 would rank at its screening stage).
TEST_P(AlgoBoard, APoorTouchsFurtherCutsAsShipped) {
  if (!fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "no trained tables for this sensor";
  }
  expect_poor_cuts(GetParam() == 0x0423 ? 8 : 0);
}

// Under the shipped cuts a poor genuine touch still finds its finger among
// five of one person: the finger that ranks first early is the right one.
TEST_P(AlgoBoard, APoorGenuineTouchAmongFiveFingersIsAccepted) {
  if (GetParam() != 0x0423 || !fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "the further cuts are 64 x 150's";
  }
  std::vector<std::vector<uint8_t>> fingers;
  for (uint32_t k = 0; k < 5; ++k) fingers.push_back(enrol(kFinger + 101 * k, true));
  const int32_t count = load_fingers({&fingers[0], &fingers[1], &fingers[2], &fingers[3], &fingers[4]});
  constexpr int kGenuine = 2;
  ASSERT_TRUE(capture_at(kFinger + 101 * kGenuine, 200, -100, 1500, -80));
  fp_lib_identify_data_t d{};
  const qmx_identify_diagnostics diag = identify_diagnosed(count, &d);
  EXPECT_LT(d.quality, 55) << "the dry touch is not rated poor";
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.index, kGenuine);
  const int deepest = last_reached(diag);
  ASSERT_GT(deepest, 0);
  EXPECT_EQ(examined_at(diag, deepest, count), 1);
}

// With the further cuts on, a poor touch takes only its first finger on from
// two stages before the deepest, and the deepest stage compares at most the
// given number of its templates; every finger still passes the stage before.
TEST_P(AlgoBoard, APoorTouchsFurtherCutsWhenConfigured) {
  if (!fp::test::shipped_models_trained(info_.working.width, info_.working.height)) {
    GTEST_SKIP() << "no trained tables for this sensor";
  }
  constexpr int32_t kTemplates = 3;
  fp_algo_set_poor_cuts(kTemplates, 1);
  expect_poor_cuts(kTemplates);
}

}  // namespace

