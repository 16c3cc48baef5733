// Per-sensor configuration: one record of tuning values built at INIT from the
// sensor's hardware id, read by the command handlers, the algorithm wrapper
// and the sensor driver. TA_CONFIG overwrites its first two words.
#pragma once

#include <cstddef>
#include <cstdint>

// One finger-detect parameter set of the sensor's wait for a finger.
struct fp_ta_detect_set {
  uint32_t gain_a;
  uint32_t gain_b;
  uint32_t pixel_ctrl;
  uint32_t threshold;
  uint32_t sleep_detect;
  uint32_t enable;
};

// Option presence bits: which option words override the algorithm's option row.
constexpr uint32_t FP_OPT_WORD1 = 0x4;
constexpr uint32_t FP_OPT_WORD2 = 0x8;
constexpr uint32_t FP_OPT_WORD4 = 0x10;
constexpr uint32_t FP_OPT_WORD3 = 0x20;  // number of enrolment images
constexpr uint32_t FP_OPT_WORD5 = 0x40;  // enables words 6 to 8 when non-zero
constexpr uint32_t FP_OPT_WORD6 = 0x80;
constexpr uint32_t FP_OPT_WORD7 = 0x100;
constexpr uint32_t FP_OPT_WORD9 = 0x200;  // enables words 10 and 11 when non-zero
constexpr uint32_t FP_OPT_WORD10 = 0x400;
constexpr uint32_t FP_OPT_WORD11 = 0x800;
constexpr uint32_t FP_OPT_NAME = 0x1000;
constexpr uint32_t FP_OPT_PREPROCESSOR = 0x2000;
constexpr uint32_t FP_OPT_WORD12 = 0x4000;
constexpr uint32_t FP_OPT_WORD13 = 0x8000;
constexpr uint32_t FP_OPT_WORD14 = 0x10000;
constexpr uint32_t FP_OPT_WORD15 = 0x20000;
constexpr uint32_t FP_OPT_WORD8 = 0x40000;

// Device presence bits: bit 0x4 marks device word 1 ... bit 0x200 device word 8.
constexpr uint32_t FP_DEV_WORD1 = 0x4;

constexpr uint32_t FP_TA_CONFIG_NAME_BYTES = 64;

struct fp_ta_config_t {
  uint32_t enrol_same_finger_detect;  // duplicate-finger check at enrolment
  uint32_t enrol_same_area_detect;    // same-area check (algorithm option row)
  fp_ta_detect_set finger_detect;
  uint32_t finger_detect_tuning;
  fp_ta_detect_set nav_detect;  // the same set for navigation mode
  uint32_t nav_detect_tuning;
  uint32_t rel_motion_enable;  // relative finger motion is measured only when non-zero
  uint32_t option_presence;
  uint32_t option_word[9];  // option words 1 to 9
  uint32_t identify_min_quality;     // option word 10
  uint32_t identify_min_area;        // option word 11; also the coverage threshold of a match
  uint32_t identify_min_condition;   // option word 12
  uint32_t identify_min_skin;        // option word 13
  uint32_t identify_min_artificial;  // option word 14
  char config_name[FP_TA_CONFIG_NAME_BYTES];
  uint32_t preprocessor;  // 1 the library preprocessor, 3 the tarro preprocessor, others none
  uint32_t option_word15;
  uint32_t device_presence;
  uint32_t device_word[8];
  uint8_t finger_wait_flag;
  uint8_t mark_map_enable;
  uint8_t mark_filter_enable;  // smooth the intensity image before the mark map is updated
  uint32_t dead_pixel_threshold;
  uint32_t tuning_word[2];
  uint32_t min_coverage;  // CAPTURE_IMAGE rejects a capture with less coverage
};

static_assert(sizeof(fp_ta_config_t) == 256);
static_assert(offsetof(fp_ta_config_t, option_presence) == 68);
static_assert(offsetof(fp_ta_config_t, identify_min_quality) == 108);
static_assert(offsetof(fp_ta_config_t, config_name) == 128);
static_assert(offsetof(fp_ta_config_t, device_presence) == 200);
static_assert(offsetof(fp_ta_config_t, finger_wait_flag) == 236);
static_assert(offsetof(fp_ta_config_t, dead_pixel_threshold) == 240);
static_assert(offsetof(fp_ta_config_t, min_coverage) == 252);

// The configuration in force, or null before INIT and after DEINIT.
extern fp_ta_config_t* fp_config;

// 0, -511 when a record already exists (it stays in use), -504 without memory.
int32_t fp_ta_config_init(uint32_t hardware_id);
// Frees the record; harmless without one. Returns 0.
int32_t fp_ta_config_deinit(void);

// Per-sensor setters over the record fp_config points to; each returns 0.
int32_t set_config_for_0423(void);
int32_t set_config_for_0422(void);
int32_t set_config_for_041x(void);
