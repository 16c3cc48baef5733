/*
 * Builds the statistics lines for enrolment steps, authentication attempts and removals, and
 * appends them to a rotating pair of files. One record at file scope is shared. Callers get its
 * address, reset it (esd_exception is kept), fill it and pass it to log_statistical_result. That
 * function finds the debug folder through the environment hook, creates the folder when it is
 * missing, moves 1.dat to 2.dat once 1.dat has grown past FP_STAT_ROTATE_BYTES, and appends one
 * formatted line. Every device path is mapped to a host path through fp_device_path before a file
 * call. The time stamp and recursive folder helpers also serve other modules.
 */
#include "fp_auth_statistical.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp_config.h"
#include "fp_hal_status.h"
#include "fp_log.h"

namespace {

// The record that get_big_data_result hands out and that log_delete_fid_statistical_info
// overwrites in place.
big_data_result_t big_data_result;

// Takes either case of a letter. Separator records never get here, because write_line returns
// before naming a type, and any other letter gives "unknown".
const char* type_name(char type) {
  switch (type) {
    case 'A':
    case 'a':
      return "Authen";
    case 'D':
    case 'd':
      return "Delete";
    case 'E':
    case 'e':
      return "Enroll";
    default:
      return "unknown";
  }
}

// True only when fp_device_path returns 0, which means the mapped host path fitted in `out`.
bool host_path(const char* device_path, char* out, size_t size) { return fp_device_path(device_path, out, size) == 0; }

// Separator records print only a dashed rule. Authentication lines print result, score, quality,
// retries, message, finger status and ESD state. Enrolment lines print current and total, with the
// retry count in an unlabelled column. Removals and any other type get only the common prefix and
// suffix.
void write_line(FILE* f, const big_data_result_t* r) {
  if (r->type == 'S' || r->type == 's') {
    fputs("------------------------------------------------------------------------------------\n", f);
    return;
  }
  // The record's texts may come from anywhere: never read past their arrays.
  char stamp[sizeof r->timestamp + 1];
  memcpy(stamp, r->timestamp, sizeof r->timestamp);
  stamp[sizeof r->timestamp] = '\0';
  char image[sizeof r->image_name + 1];
  memcpy(image, r->image_name, sizeof r->image_name);
  image[sizeof r->image_name] = '\0';

  fprintf(f, "%s  \t %s  \t ", stamp, type_name(r->type));
  // The fid is printed in hex, padded to 8 columns.
  fprintf(f, "fid:%8x \t ", r->fid);
  if (r->type == 'A' || r->type == 'a') {
    fprintf(f,
            "Result:%-4d \t Score:%-4d \t Quality:%-4d \t  RetryCnt:%-4d \t Msg:%s \t  FingerStatus:%d \t  "
            "esd_exception:%-4d \t ",
            r->result, r->score, r->quality, r->retry_count, get_authenticate_msg_desc(r->msg_index),
            r->finger_status, r->esd_exception);
  } else if (r->type == 'E' || r->type == 'e') {
    fprintf(f, "Cur   :%-4d \t Total:%-4d \t Quality:%-4d \t           %-4d \t     %s \t  esd_exception:%-4d \t ",
            r->current, r->total, r->quality, r->retry_count, get_authenticate_msg_desc(r->msg_index),
            r->esd_exception);
  }
  // Every line except a separator ends with the template size, the prediction result, the image
  // name and a newline.
  fprintf(f, "Tplt_Size:%-6d \t Predict_Result:%-4d \t %s\n", r->template_size, r->predict_result, image);
}

}  // namespace

extern "C" {

char fp_statiscal_file[4096];
char fp_statiscal_bak_file[4096];

// Callers fill the fields through this pointer and then pass it to log_statistical_result.
big_data_result_t* get_big_data_result(void) { return &big_data_result; }

void reset_global_big_data_result(void) {
  // The ESD state is read before memset clears everything else, and written back afterwards.
  // Because type becomes 0, a record printed before type is set is labelled "unknown".
  int32_t esd = big_data_result.esd_exception;
  memset(&big_data_result, 0, sizeof big_data_result);
  big_data_result.esd_exception = esd;
}

void set_big_data_image_name(big_data_result_t* record, const char* name) {
  if (record == nullptr) return;
  // A null name is stored as "unknown". snprintf keeps at most 127 characters plus the terminator.
  snprintf(record->image_name, sizeof record->image_name, "%s", name != nullptr ? name : "unknown");
}

char* get_current_timestamp(char* buffer, int length) {
  // The length must be above 20 because 21 bytes (20 characters and a terminator) are written. On
  // every failure the buffer is left untouched and null is returned.
  if (buffer == nullptr || length <= 20) {
    FP_LOGE("Invalid timestamp buffer");
    return nullptr;
  }
  time_t now = time(nullptr);
  if (now == 0) {
    FP_LOGE("Unable to get timestamp");
    return nullptr;
  }
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) {
    FP_LOGE("Unable to get local time");
    return nullptr;
  }
  char text[64];
  // The 64-byte scratch buffer is large enough that this formatting cannot be cut short even for
  // an unusual year. The 14 digits are year(4), month, day, hour, minute and second, each with 2
  // digits.
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  // At most 21 bytes reach the caller's buffer.
  snprintf(buffer, 21, "%.20s", text);
  return buffer;
}

// If the time stamp cannot be obtained, the record keeps its old text and `time` is parsed from
// that text. The extra zeroed byte in `digits` makes strtoull stop even when the 28-byte field has
// no terminator.
void stamp_big_data_result(big_data_result_t* record) {
  get_current_timestamp(record->timestamp, sizeof record->timestamp);
  char digits[sizeof record->timestamp + 1] = {};
  memcpy(digits, record->timestamp, sizeof record->timestamp);
  record->time = strtoull(digits, nullptr, 10);
}

// Returns 0 at once when the host path already exists, so only missing folders cost mkdir calls.
int32_t recursive_create_path(const char* path) {
  if (path == nullptr) return FP_HAL_INVALID_ARGUMENT;
  char host[4096];
  int rc = fp_device_path(path, host, sizeof host);
  if (rc != 0) return rc;
  if (access(host, F_OK) == 0) return 0;
  size_t len = strlen(host);
  // Only the device part is created: the device root exists already, and the
  // device path starts at root_len with its first "/".
  const size_t root_len = len - strlen(path);
  // A trailing slash is added so that the loop also creates the last component. For example,
  // "/a/b" becomes "<root>/a/b/", and the loop runs mkdir on "<root>/a" and then on "<root>/a/b".
  if (host[len - 1] != '/') {
    // There must be room for both the added slash and the terminator.
    if (len + 1 >= sizeof host) return -ENAMETOOLONG;
    host[len++] = '/';
    host[len] = '\0';
  }
  // Starting one past root_len skips the path's leading slash, so the device root itself is never
  // passed to mkdir.
  for (size_t i = root_len + 1; i < len; ++i) {
    if (host[i] != '/') continue;
    host[i] = '\0';
    // Folders that already exist (EEXIST) are passed over. The first other failure stops the loop,
    // and any folders already made stay in place.
    if (mkdir(host, 0770) != 0 && errno != EEXIST) {
      int err = -errno;
      FP_LOGE("fp_auth_statistical create dir failed:%s, err=%d", host, err);
      return err;
    }
    host[i] = '/';
  }
  return 0;
}

void log_delete_fid_statistical_info(uint32_t fid) {
  // Does nothing while statistics are off. Otherwise the shared record is overwritten, so removal
  // lines carry only the time stamp, fid and image name, with other fields zero. The numeric
  // `time` field stays 0 because stamp_big_data_result is not used here.
  if (get_fp_config_feature_record_statistical() == 0) return;
  reset_global_big_data_result();
  big_data_result_t* r = &big_data_result;
  get_current_timestamp(r->timestamp, sizeof r->timestamp);
  r->fid = fid;
  r->type = 'D';
  set_big_data_image_name(r, "unknown");
  FP_LOGD("fp_auth_statistical statical-> %s %c 0x%x %d %d %d %d %s", r->timestamp, r->type, r->fid, r->result,
          r->score, r->quality, r->template_size, r->image_name);
  log_statistical_result(r);
}

void log_statistical_result(const big_data_result_t* record) {
  if (record == nullptr || get_fp_config_feature_record_statistical() == 0) return;
  const char* dir = fp_global_env.hooks.get_fp_debug_base_dir != nullptr ? fp_global_env.hooks.get_fp_debug_base_dir()
                                                                          : nullptr;
  if (dir == nullptr) {
    FP_LOGE("fp_auth_statistical %s get statistical path is null,can't record statiscal info!!", __func__);
    return;
  }
  // The limit leaves room for "/1.dat" and a terminator in the 4096-byte path buffers: 4085 + 6 +
  // 1 = 4092.
  if (strlen(dir) >= 4086) {
    FP_LOGE("fp_auth_statistical %s file path length is too long", __func__);
    return;
  }
  char host_dir[4096];
  if (!host_path(dir, host_dir, sizeof host_dir)) {
    FP_LOGE("fp_auth_statistical %s file path length is too long", __func__);
    return;
  }
  // The folder is created only when it is missing. recursive_create_path maps the device path to a
  // host path again itself.
  if (access(host_dir, F_OK) != 0) {
    FP_LOGI("fp_auth_statistical %s dir is not exist, create it", dir);
    if (recursive_create_path(dir) != 0) {
      FP_LOGE("fp_auth_statistical dir %s create failed", dir);
      return;
    }
  }
  // These globals keep the device paths of the latest write where other modules can read them.
  snprintf(fp_statiscal_file, sizeof fp_statiscal_file, "%s/1.dat", dir);
  snprintf(fp_statiscal_bak_file, sizeof fp_statiscal_bak_file, "%s/2.dat", dir);
  char file[4096];
  char bak[4096];
  if (!host_path(fp_statiscal_file, file, sizeof file) || !host_path(fp_statiscal_bak_file, bak, sizeof bak)) {
    FP_LOGE("fp_auth_statistical %s file path length is too long", __func__);
    return;
  }
  struct stat st;
  // A rotation happens only once 1.dat exceeds FP_STAT_ROTATE_BYTES. The old 2.dat is removed
  // first, so at most two files are kept.
  if (stat(file, &st) == 0 && st.st_size > FP_STAT_ROTATE_BYTES) {
    FP_LOGD("fp_auth_statistical %s backup fp statistical file", __func__);
    // A failed delete or rename is ignored: appending goes on into 1.dat.
    unlink(bak);
    rename(file, bak);
  }
  // Opening and closing the file for each record puts every line on disk at once, so the next
  // call's stat sees the current size.
  FILE* f = fopen(file, "a+");
  if (f == nullptr) {
    FP_LOGE("fp_auth_statistical %s open file failed", __func__);
    return;
  }
  fseek(f, 0, SEEK_END);
  write_line(f, record);
  fclose(f);
}

}  // extern "C"
