// Statistics records: one text line per enrolment step, authentication
// attempt or removal, appended to "<debug folder>/1.dat", which becomes
// "2.dat" once it has grown beyond 5,000,000 bytes. Also the time stamp and
// the recursive folder creation that other modules use.
#pragma once

#include <cstdint>

extern "C" {

constexpr int FP_STAT_IMAGE_NAME_BYTES = 128;
constexpr long FP_STAT_ROTATE_BYTES = 5000000;

struct big_data_result_t {
  uint64_t time;           // the time stamp read as a decimal number
  char timestamp[28];      // local time, 14 digits
  uint32_t fid;
  int32_t result;          // 1 or 2 matched, -1 not matched or failed
  int32_t score;
  int32_t template_size;
  int32_t quality;
  char type;               // 'A' authentication, 'E' enrolment step, 'D' removal, 'S' separator
  uint8_t msg_index;       // 0 unreported, 1 match, 2 no match, 3 error
  uint8_t retry_count;
  uint8_t current;
  uint8_t total;
  uint8_t finger_status;
  int32_t predict_result;
  int32_t esd_exception;   // survives resets
  char image_name[FP_STAT_IMAGE_NAME_BYTES];
};

big_data_result_t* get_big_data_result(void);
// Zeroes the record except esd_exception.
void reset_global_big_data_result(void);
// Appends the record's line when "fp_config_record_statistical" is on.
void log_statistical_result(const big_data_result_t* record);
void log_delete_fid_statistical_info(uint32_t fid);
// Copies `name` into the record's image name, cut to its size.
void set_big_data_image_name(big_data_result_t* record, const char* name);

// Local time as 14 digits into buffer (length must be above 20); the buffer,
// or null.
char* get_current_timestamp(char* buffer, int length);
// Stamps the record with the local time: its 14 digits and the same digits
// read as a number.
void stamp_big_data_result(big_data_result_t* record);
// Creates the device folder `path` and its missing parents (mode 0770).
// 0, FP_HAL_INVALID_ARGUMENT for a missing path, or the negated errno.
int32_t recursive_create_path(const char* path);

// The two file names (device paths) of the last write.
extern char fp_statiscal_file[4096];
extern char fp_statiscal_bak_file[4096];
}
