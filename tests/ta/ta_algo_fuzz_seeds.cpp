// Writes the seeds of ta_algo_unpack_fuzz: packed templates of fingers
// enrolled through the algorithm module on the fixture stage, in the fuzz
// target's input form.
//   ta_algo_fuzz_seeds <folder>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_stage.h"
#include "fp_algomodule.h"
#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "sim/fp_finger.h"
#include "ta_algo_fixture.h"

namespace {

// Enrols two simulated fingers through the algorithm module and writes their packed templates,
// plus a seed of empty and tiny templates, as fuzz seed files. main must configure hardware
// 0x0423, pick the fixture variants and initialise the library before it points the module info's
// raw and working frames at the two global buffers. Only then can enrol run. enrol overwrites both
// buffers on each of its three touches and reads quality from the working frame. write frames the
// templates behind a count byte, giving each one a two-byte big-endian length.
constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 150;

// Backing storage for g_info's two frames. main sizes them once before handing their data pointers
// to the module, and nothing reallocates them afterwards.
std::vector<uint8_t> g_raw, g_working;
fp_module_info g_info{};

std::vector<uint8_t> enrol(uint32_t seed) {
  if (fp_startEnroll() != 0) abort();
  for (int i = 0; i < 3; ++i) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    // i - 1 runs -1, 0, 1, so the three touches sit at x -800, 0, 800 and rotation -3000, 0, 3000.
    pose.x_um = (i - 1) * 800;
    pose.rotation_mdeg = (i - 1) * 3000;
    // Each touch gets its own seed: for finger 22 these are 220, 221 and 222.
    pose.touch_seed = seed * 10 + static_cast<uint32_t>(i);
    const std::vector<uint8_t> t = fp::test::fixture_touch(seed, pose, kHeight, kWidth).pixels;
    // The touch image must fit the 19200-byte capacity set in main.
    memcpy(g_raw.data(), t.data(), t.size());
    memcpy(g_working.data(), t.data(), t.size());
    fp_get_image_quality(&g_info.working, fp_algo_quality_record());
    fp_lib_enroll_data_t data{};
    fp_updateEnrolData(&data, &g_info.working);
  }
  template_t out{};
  if (fp_finishEnroll(&out) != 0) abort();
  // The bytes are copied out before the library's buffer is released with fp_ta_free.
  std::vector<uint8_t> bytes(out.tpl, out.tpl + out.size);
  fp_ta_free(out.tpl);
  return bytes;
}

void write(const std::string& path, uint8_t count_byte, const std::vector<std::vector<uint8_t>>& templates) {
  // Layout: the count byte, then for each template its size's high byte and low byte, then its
  // bytes. For example, a 777-byte template is framed as 0x03 0x09.
  std::vector<uint8_t> input{count_byte};
  for (const auto& t : templates) {
    input.push_back(static_cast<uint8_t>(t.size() >> 8));
    input.push_back(static_cast<uint8_t>(t.size()));
    input.insert(input.end(), t.begin(), t.end());
  }
  FILE* f = fopen(path.c_str(), "wb");
  // A failed open or a short write aborts, so no partial seed is left to pass as valid.
  if (f == nullptr || fwrite(input.data(), 1, input.size(), f) != input.size()) abort();
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  if (fp_ta_config_init(0x0423) != 0) return 1;
  fp_algo_set_variants(fp::test::kFlowVariants);
  if (fp_initAlgAndPPLib() != 0) return 1;
  // 64 * 150 * 2 = 19200 bytes for each frame.
  const size_t capacity = static_cast<size_t>(kWidth) * kHeight * 2;
  g_raw.assign(capacity, 0);
  g_working.assign(capacity, 0);
  g_info.raw = vorantis_frame_t{kWidth, kHeight, 508, 8, 1, 0, 1, g_raw.data(), static_cast<int32_t>(capacity)};
  g_info.working = vorantis_frame_t{kWidth, kHeight, 508, 8, 1, 0, 1, g_working.data(), static_cast<int32_t>(capacity)};
  // Must precede enrol, whose quality and enrolment calls use these frames.
  fp_algo_set_module_info(&g_info);
  const std::vector<uint8_t> finger22 = enrol(22), finger40 = enrol(40);
  write(folder + "/one_finger", 0, {finger22});
  write(folder + "/two_fingers", 1, {finger40, finger22});
  // Framed as 0x00 0x00, then 0x00 0x01 'P', then 0x00 0x02 'T' 0x4B.
  write(folder + "/empty_and_tiny", 2, {{}, {'P'}, {'T', 0x4B}});
  return 0;
}
