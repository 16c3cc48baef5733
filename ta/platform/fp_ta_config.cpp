/*
 * Builds the single per-sensor configuration record that fp_config points to. fp_ta_config_init
 * allocates and zeroes the record, fills the common defaults, then finds the chip from the
 * hardware id and lays one of three sensor_values tables over it through apply. The record lives
 * until fp_ta_config_deinit frees it. Fields a table does not name, such as the detect sets and
 * tuning words, keep their defaults. The presence masks are ORed in, so they gather bits rather
 * than replace them.
 */
#include "fp_ta_config.h"

#include <cstring>

#include "fp_ta_status.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp/vorantis_chip_table.h"

#define FP_TAG "fp_ta_config "

fp_ta_config_t* fp_config = nullptr;

namespace {

// Option words 1 to 14 in their order.
struct option_words {
  // The tables below are brace-initialised in this member order, so reordering these fields shifts
  // the values of every table.
  uint32_t mt_size, mt_max_size, enr_samples, verify_level;
  uint32_t gate_enable, gate_min_quality, gate_min_area, gate_min_condition;
  uint32_t classify_flags, identify_min_quality, identify_min_area;
  uint32_t identify_min_condition, identify_min_skin, identify_min_artificial;
};

// The values one sensor family sets over the common defaults.
struct sensor_values {
  const char* name;
  uint32_t option_presence;
  option_words words;
  uint32_t preprocessor;
  uint32_t enrol_param_28;
  uint32_t device_presence;
  uint32_t device_word[8];
  uint8_t mark_map_enable;
  uint8_t mark_filter_enable;
  uint32_t min_coverage;
};

// Only this set turns on the mark map. Its presence mask 0x63FFC is 0x3FFC (bits 0x4 through
// 0x2000) plus 0x20000 and 0x40000, which leaves out 0x4000, 0x8000 and 0x10000 for words 12 to
// 14; the other two sets use 0x7FFFC, which has all of these bits. The device mask 0x3FC of every
// set marks all eight device words.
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

// Returns 0 and does nothing when no record exists, so the public setters are harmless before
// init; only the fields named here change.
int32_t apply(const sensor_values& v) {
  fp_ta_config_t* c = fp_config;
  if (c == nullptr) return 0;
  // Clearing the field first and copying at most 63 bytes keeps the name terminated even when it
  // is as long as the field.
  memset(c->config_name, 0, sizeof c->config_name);
  strncpy(c->config_name, v.name, sizeof c->config_name - 1);
  // ORed, so bits from an earlier apply stay set; right after init the mask equals the chosen
  // set's, because the record starts zeroed.
  c->option_presence |= v.option_presence;
  c->device_presence |= v.device_presence;
  const option_words& w = v.words;
  c->mt_size = w.mt_size;
  c->mt_max_size = w.mt_max_size;
  c->enr_samples = w.enr_samples;
  c->verify_level = w.verify_level;
  c->gate_enable = w.gate_enable;
  c->gate_min_quality = w.gate_min_quality;
  c->gate_min_area = w.gate_min_area;
  c->gate_min_condition = w.gate_min_condition;
  c->classify_flags = w.classify_flags;
  c->identify_min_quality = w.identify_min_quality;
  c->identify_min_area = w.identify_min_area;
  c->identify_min_condition = w.identify_min_condition;
  c->identify_min_skin = w.identify_min_skin;
  c->identify_min_artificial = w.identify_min_artificial;
  c->preprocessor = v.preprocessor;
  c->enrol_param_28 = v.enrol_param_28;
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
  // A second init is refused, and the existing record stays in use unchanged.
  if (fp_config != nullptr) {
    FP_LOGT(FP_TAG, "ERROR: fp_config is not NULL!!");
    return FP_TA_ERR_CONFIG_EXISTS;
  }
  fp_config = static_cast<fp_ta_config_t*>(fp_ta_malloc(sizeof(fp_ta_config_t)));
  if (fp_config == nullptr) return FP_TA_ERR_NO_MEMORY;
  // Zeroing before the defaults gives 0 to every field that neither set_defaults nor apply names.
  memset(fp_config, 0, sizeof(fp_ta_config_t));
  set_defaults(fp_config);
  const vorantis_chip_desc_t* chip = vorantis_chip_desc(hardware_id);
  // A hardware id with no chip description is handled like a chip without a config set and falls
  // back to the 041x values.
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
  // fp_ta_free accepts null, so deinit without a record only resets the pointer.
  fp_ta_free(fp_config);
  fp_config = nullptr;
  return 0;
}
