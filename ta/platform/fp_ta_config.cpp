#include "fp_ta_config.h"

#include <cstring>

#include "fp_ta_status.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp/vorantis_chip_table.h"

#define FP_TAG "fp_ta_config "

fp_ta_config_t* fp_config = nullptr;

namespace {

// The values one sensor family sets over the common defaults.
struct sensor_values {
  const char* name;
  uint32_t option_presence;
  uint32_t option_word[14];
  uint32_t preprocessor;
  uint32_t option_word15;
  uint32_t device_presence;
  uint32_t device_word[8];
  uint8_t mark_map_enable;
  uint8_t mark_filter_enable;
  uint32_t min_coverage;
};

const sensor_values kConfig0423 = {
    "tarro_rectangular_s", 0x63FFC, {30, 0, 12, 22, 0, 40, 0, 10, 0, 40, 18, 0, 0, 0}, 0, 1, 0x3FC,
    {600, 8, 7, 4, 511, 0, 1, 16}, 1, 0, 6};
const sensor_values kConfig0422 = {
    "tarro_square_xxs", 0x7FFFC, {30, 0, 12, 27, 0, 40, 0, 10, 3, 20, 6, 10, 500, 3000}, 2, 1, 0x3FC,
    {200, 5, 13, 7, 0, 0, 0, 2}, 0, 0, 4};
const sensor_values kConfig041x = {
    "vynsq_xs_speed", 0x7FFFC, {30, 0, 12, 22, 1, 40, 21, 0, 3, 20, 21, 10, 2600, 5800}, 2, 1, 0x3FC,
    {200, 7, 22, 0, 0, 0, 0, 2}, 0, 0, 7};

void set_defaults(fp_ta_config_t* c) {
  c->enrol_same_finger_detect = 1;
  c->enrol_same_area_detect = 1;
  c->finger_detect = {10, 11, 0, 240, 1, 1};
  c->finger_detect_tuning = 1;
  c->nav_detect = {10, 11, 0, 96, 1, 1};
  c->nav_detect_tuning = 1;
  c->rel_motion_enable = 1;
  c->dead_pixel_threshold = 40;
  c->tuning_word[0] = 11;
  c->tuning_word[1] = 2;
}

int32_t apply(const sensor_values& v) {
  fp_ta_config_t* c = fp_config;
  if (c == nullptr) return 0;
  memset(c->config_name, 0, sizeof c->config_name);
  strncpy(c->config_name, v.name, sizeof c->config_name - 1);
  c->option_presence |= v.option_presence;
  c->device_presence |= v.device_presence;
  memcpy(c->option_word, v.option_word, sizeof c->option_word);
  c->identify_min_quality = v.option_word[9];
  c->identify_min_area = v.option_word[10];
  c->identify_min_condition = v.option_word[11];
  c->identify_min_skin = v.option_word[12];
  c->identify_min_artificial = v.option_word[13];
  c->preprocessor = v.preprocessor;
  c->option_word15 = v.option_word15;
  memcpy(c->device_word, v.device_word, sizeof c->device_word);
  c->mark_map_enable = v.mark_map_enable;
  c->mark_filter_enable = v.mark_filter_enable;
  c->min_coverage = v.min_coverage;
  return 0;
}

}  // namespace

int32_t set_config_for_0423(void) { return apply(kConfig0423); }
int32_t set_config_for_0422(void) { return apply(kConfig0422); }
int32_t set_config_for_041x(void) { return apply(kConfig041x); }

int32_t fp_ta_config_init(uint32_t hardware_id) {
  if (fp_config != nullptr) {
    FP_LOGT(FP_TAG, "ERROR: fp_config is not NULL!!");
    return FP_TA_ERR_CONFIG_EXISTS;
  }
  fp_config = static_cast<fp_ta_config_t*>(fp_ta_malloc(sizeof(fp_ta_config_t)));
  if (fp_config == nullptr) return FP_TA_ERR_NO_MEMORY;
  memset(fp_config, 0, sizeof(fp_ta_config_t));
  set_defaults(fp_config);
  const vorantis_chip_desc_t* chip = vorantis_chip_desc(hardware_id);
  switch (chip != nullptr ? chip->config_set : fp_ta_config_set::none) {
    case fp_ta_config_set::set_0423:
      set_config_for_0423();
      break;
    case fp_ta_config_set::set_0422:
      set_config_for_0422();
      break;
    case fp_ta_config_set::set_041x:
      set_config_for_041x();
      break;
    case fp_ta_config_set::none:
      FP_LOGT(FP_TAG, "Unknown hw id: 0x%x, goto default: set_config_for_041x()", hardware_id);
      set_config_for_041x();
      break;
  }
  return 0;
}

int32_t fp_ta_config_deinit(void) {
  fp_ta_free(fp_config);
  fp_config = nullptr;
  return 0;
}
