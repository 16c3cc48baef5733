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

// Option presence bits: which option words override the algorithm's option
// row, each named for its word (the option row's field of the same name).
constexpr uint32_t FP_OPT_MT_SIZE = 0x4;             // word 1
constexpr uint32_t FP_OPT_MT_MAX_SIZE = 0x8;         // word 2
constexpr uint32_t FP_OPT_VERIFY_LEVEL = 0x10;       // word 4
constexpr uint32_t FP_OPT_ENR_SAMPLES = 0x20;        // word 3
constexpr uint32_t FP_OPT_GATE_ENABLE = 0x40;        // word 5; its value enables words 6 to 8 when non-zero
constexpr uint32_t FP_OPT_GATE_MIN_QUALITY = 0x80;   // word 6
constexpr uint32_t FP_OPT_GATE_MIN_AREA = 0x100;     // word 7
constexpr uint32_t FP_OPT_CLASSIFY_FLAGS = 0x200;    // word 9; its value enables words 10 and 11 when non-zero
constexpr uint32_t FP_OPT_IDENTIFY_MIN_QUALITY = 0x400;  // word 10
constexpr uint32_t FP_OPT_IDENTIFY_MIN_AREA = 0x800;     // word 11
constexpr uint32_t FP_OPT_NAME = 0x1000;
constexpr uint32_t FP_OPT_PREPROCESSOR = 0x2000;
// Words 12 to 14 come with their bits; identification reads them whatever
// the bits say.
constexpr uint32_t FP_OPT_IDENTIFY_MIN_CONDITION = 0x4000;    // word 12
constexpr uint32_t FP_OPT_IDENTIFY_MIN_SKIN = 0x8000;         // word 13
constexpr uint32_t FP_OPT_IDENTIFY_MIN_ARTIFICIAL = 0x10000;  // word 14
constexpr uint32_t FP_OPT_ENROL_PARAM_28 = 0x20000;           // word 15
constexpr uint32_t FP_OPT_GATE_MIN_CONDITION = 0x40000;       // word 8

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
  // Option words 1 to 9, each over the option row's field of its name.
  uint32_t mt_size;             // word 1: multitemplate capacity
  uint32_t mt_max_size;         // word 2: multitemplate size limit
  uint32_t enr_samples;         // word 3: images an enrolment needs; also the total a duplicate reply reports
  uint32_t verify_level;        // word 4: the verification level
  uint32_t gate_enable;         // word 5: the enrolment quality gate (words 6 to 8)
  uint32_t gate_min_quality;    // word 6
  uint32_t gate_min_area;       // word 7
  uint32_t gate_min_condition;  // word 8
  uint32_t classify_flags;      // word 9: the finger classifications of identification
  // Words 10 to 14: the image checks of identification.
  uint32_t identify_min_quality;     // option word 10
  uint32_t identify_min_area;        // option word 11; also the coverage threshold of a match
  uint32_t identify_min_condition;   // option word 12
  uint32_t identify_min_skin;        // option word 13
  uint32_t identify_min_artificial;  // option word 14
  char config_name[FP_TA_CONFIG_NAME_BYTES];
  uint32_t preprocessor;  // 1 the library preprocessor, 3 the tarro preprocessor, others none
  uint32_t enrol_param_28;  // option word 15: the multitemplate's update flag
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
static_assert(offsetof(fp_ta_config_t, mt_size) == 72);
static_assert(offsetof(fp_ta_config_t, classify_flags) == 104);
static_assert(offsetof(fp_ta_config_t, identify_min_quality) == 108);
static_assert(offsetof(fp_ta_config_t, config_name) == 128);
static_assert(offsetof(fp_ta_config_t, enrol_param_28) == 196);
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
