// Arbitrary bytes as the stored mark-map block. Byte 0 chooses: bit 0 seals
// the block's XOR check (so that the size and plausibility checks run), bit 1
// builds a whole-size block from the input (bytes 1 to 8 as its header, the
// rest repeated over the gains), bits 2 and 3 make that block one byte or
// 1100 bytes longer than a block. A load either gives a map this code could
// have written or none at all, and a capture through it stays finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fp_ta_context.h"
#include "fp_tee_file.h"
#include "mark.h"
#include "fuzz_device_root.h"
#include "vorantis_cac.h"

namespace {

constexpr char kPath[] = "/data/system/users/0/fpdata/fp_mark_cfg_0";
cac_context_t* g_cac = nullptr;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fp::fuzz::use_device_root("ta_mark_file_fuzz-root");
  if (mark_init() != 0) abort();
  static cac_geometry_t geometry = {{}, MARK_ROWS, MARK_COLUMNS};
  g_cac = cac_init(&geometry, 0x0423, 5, 0, 1, 0, nullptr, 1);
  if (g_cac == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  if (size < 1 || size > 0x10000) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> block;
  if ((flags & 2) != 0) {
    size_t length = MARK_DATA_SIZE + ((flags & 4) != 0 ? 1 : 0) + ((flags & 8) != 0 ? 1100 : 0);
    block.assign(length, 0);
    for (size_t i = 0; i < 8 && i + 1 < size; ++i) block[i] = data[1 + i];
    if (size > 9) {
      for (size_t i = 8; i < length; ++i) block[i] = data[9 + (i - 8) % (size - 9)];
    }
  } else {
    block.assign(data + 1, data + size);
  }
  if ((flags & 1) != 0 && block.size() >= 8) {
    memset(block.data() + 4, 0, 4);
    uint8_t x = 0;
    for (size_t i = 0; i < block.size() && i < MARK_DATA_SIZE; ++i) x ^= block[i];
    block[4] = x;
  }
  static const uint8_t kNothing = 0;
  const uint8_t* bytes = block.empty() ? &kNothing : block.data();
  if (fp_tee_file_write(kPath, 0, bytes, static_cast<uint32_t>(block.size())) != 0) abort();

  fp_ta_context* context = fp_ta_get_context();
  int32_t rc = fp_load_mark_data_from_file(context, 0);
  const uint8_t* loaded = mark_context->data;
  int32_t count = mark_update_count(loaded);
  if (rc != 0) {
    for (uint32_t i = 0; i < MARK_DATA_SIZE; ++i) {
      if (loaded[i] != 0) abort();  // a refused block leaves no map
    }
  } else if (count < 0) {
    abort();
  } else if (count > 0) {
    for (uint32_t i = 0; i < MARK_PIXELS; ++i) {
      float g = mark_gain(loaded, i);
      if (!std::isfinite(g) || g <= 0.0f || g > 2.1f) abort();
    }
  }
  static std::vector<uint8_t> pixels(MARK_PIXELS);
  for (uint32_t i = 0; i < MARK_PIXELS; ++i) pixels[i] = static_cast<uint8_t>(40 + (i * 37) % 150);
  vorantis_frame_t frame{MARK_COLUMNS, MARK_ROWS, 508, 8, 1, 0, 1, pixels.data(), static_cast<int32_t>(MARK_PIXELS)};
  if (mark_compensate_capture(g_cac, &frame) != 0) abort();
  return 0;
}
