// Reply records of ENROLL_IMG and AUTHENTICATE, written by the trusted
// application and read by the HAL. All fields are little-endian i32.
#pragma once

#include <cstddef>
#include <cstdint>

// ENROLL_IMG reply bytes 8 to 35.
struct fp_lib_enroll_data_t {
  int32_t progress;       // result of the library's add-image step
  int32_t quality;        // quality byte of the image
  int32_t enroll_result;  // fp_enrol_status (fp_result.h): 0 taken, 3 finger already enrolled, else feedback
  int32_t current_count;  // images taken so far
  int32_t total_count;    // images the enrolment needs
  int32_t reserved;       // 0
  int32_t coverage;       // finger coverage of the image
};

static_assert(sizeof(fp_lib_enroll_data_t) == 28);
static_assert(offsetof(fp_lib_enroll_data_t, progress) == 0);
static_assert(offsetof(fp_lib_enroll_data_t, quality) == 4);
static_assert(offsetof(fp_lib_enroll_data_t, enroll_result) == 8);
static_assert(offsetof(fp_lib_enroll_data_t, current_count) == 12);
static_assert(offsetof(fp_lib_enroll_data_t, total_count) == 16);
static_assert(offsetof(fp_lib_enroll_data_t, reserved) == 20);
static_assert(offsetof(fp_lib_enroll_data_t, coverage) == 24);

// AUTHENTICATE reply bytes 4 to 27; the finger id and the token follow it.
struct fp_lib_identify_data_t {
  int32_t result;    // fp_identify_result: 1 match, 2 match not to update, 0 no match, -2 not a finger
  int32_t score;     // match score as the algorithm wrapper reports it
  int32_t index;     // matched slot, or minus the non-match flags (fp_identify_error)
  int32_t reserved;  // 0 (the HAL keeps it as the template size of its statistics)
  int32_t coverage;  // finger coverage of the probe
  int32_t quality;   // quality of the probe
};

static_assert(sizeof(fp_lib_identify_data_t) == 24);
static_assert(offsetof(fp_lib_identify_data_t, result) == 0);
static_assert(offsetof(fp_lib_identify_data_t, score) == 4);
static_assert(offsetof(fp_lib_identify_data_t, index) == 8);
static_assert(offsetof(fp_lib_identify_data_t, reserved) == 12);
static_assert(offsetof(fp_lib_identify_data_t, coverage) == 16);
static_assert(offsetof(fp_lib_identify_data_t, quality) == 20);
