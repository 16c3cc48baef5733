#include "fp_ta_db_fs.h"

#include <cstdio>
#include <cstring>

#include "fp_db.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_tee_file.h"

#define FP_TAG "fp_ta_db_fs "

namespace {

void wipe_free(uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr) return;
  memset(buffer, 0, size);  // it held the packed templates in clear
  fp_ta_free(buffer);
}

// What reading one file gave.
enum class outcome {
  loaded,   // a database was unpacked into *db
  empty,    // the file holds nothing (size 0)
  failed,   // the file exists but could not be read, verified or unpacked
};

outcome read_database(fp_ta_context* context, const char* path, fp_db_t** db, int32_t* result) {
  uint32_t size = 0;
  int32_t rc = fp_tee_get_file_size(context->file_handle, &size, path);
  if (rc != 0 || size == 0) {
    FP_LOGT(FP_TAG, "get file size failed !");
    *result = rc;
    return rc == 0 ? outcome::empty : outcome::failed;
  }
  auto* buffer = static_cast<uint8_t*>(fp_ta_malloc(size));
  if (buffer == nullptr) {
    FP_LOGT(FP_TAG, "fp_malloc error!!!");
    *result = FP_TA_ERR_NO_MEMORY;
    return outcome::failed;
  }
  // The file is decrypted where it was read, and the database built from it
  // takes the buffer's bytes back as its slots are filled.
  rc = fp_tee_file_read_container(context->file_handle, buffer, size, path);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "read templat failed !");
    *result = rc;
    wipe_free(buffer, size);
    return outcome::failed;
  }
  uint32_t held = size;
  rc = fp_db_create_releasing(db, &buffer, &held, FP_FTS_HEADER_BYTES, size - FP_FTS_HEADER_BYTES);
  wipe_free(buffer, held);
  *result = rc;
  return rc == 0 ? outcome::loaded : outcome::failed;
}

bool exists(const char* path) { return fp_tee_file_open(path, 1, nullptr, 0) == 0; }

}  // namespace

int32_t fp_db_load(fp_ta_context* context, uint32_t gid) {
  if (context == nullptr) return FP_TA_ERR_BAD_PARAM;
  if (context->user_db != nullptr) fp_db_destroy(&context->user_db);
  context->file_handle = 0;
  memset(context->db_path, 0, sizeof context->db_path);
  snprintf(context->db_path, sizeof context->db_path, FP_DB_FOLDER "user_data_%d", static_cast<int>(gid));
  snprintf(context->db_backup_path, sizeof context->db_backup_path, FP_DB_FOLDER "user_data_%d.bak",
           static_cast<int>(gid));
  const char* main_path = context->db_path;
  const char* backup_path = context->db_backup_path;

  int32_t result = 0;
  outcome main = exists(main_path) ? read_database(context, main_path, &context->user_db, &result) : outcome::empty;
  if (main == outcome::loaded) {
    fp_tee_file_close(context->file_handle);
    return result;
  }
  if (result == FP_TA_ERR_NO_MEMORY) {
    fp_tee_file_close(context->file_handle);
    return result;
  }
  // The main file is missing, empty or unusable. A backup is only ever
  // written complete before the main file is touched, so when it reads back
  // it is the newest whole database: it takes the main file's place.
  int32_t backup_result = 0;
  if (exists(backup_path) &&
      read_database(context, backup_path, &context->user_db, &backup_result) == outcome::loaded) {
    if (main == outcome::failed) {
      FP_LOGT(FP_TAG, "%s unusable (%d), loaded %s", main_path, static_cast<int>(result), backup_path);
    }
    fp_tee_file_delete(main_path);
    fp_tee_file_rename(context->file_handle, backup_path, main_path);
    fp_tee_file_close(context->file_handle);
    return 0;
  }
  if (backup_result == FP_TA_ERR_NO_MEMORY) result = backup_result;
  fp_tee_file_close(context->file_handle);
  if (main == outcome::failed || backup_result == FP_TA_ERR_NO_MEMORY) {
    // No database at all rather than an empty one that the next store would
    // write over the fingers of the unreadable file.
    FP_LOGT(FP_TAG, "no usable database for gid %d, ret:%d", static_cast<int>(gid), static_cast<int>(result));
    return result != 0 ? result : FP_TA_ERR_STORE;
  }
  // Nothing stored yet (or only an interrupted first store): start empty.
  return fp_db_create(&context->user_db, nullptr, 0);
}

int32_t fp_db_store(fp_ta_context* context, uint32_t* size) {
  if (context == nullptr || size == nullptr) return FP_TA_ERR_BAD_PARAM;
  uint32_t packed = 0;
  if (fp_db_packed_size(context->user_db, &packed) != 0) return FP_TA_ERR_BAD_PARAM;
  // The database is packed straight into the file's container: the packed
  // bytes exist once, and are encrypted where they were packed.
  uint8_t* container = fp_fts_container_alloc(packed);
  if (container == nullptr) return FP_TA_ERR_NO_MEMORY;
  int32_t result = 0;
  if (fp_db_pack_into(context->user_db, container + FP_FTS_HEADER_BYTES, packed) != 0) {
    result = FP_TA_ERR_STORE;
  } else {
    // The backup is complete and on storage before the main file is touched.
    int32_t rc = fp_tee_file_write_container(context->db_backup_path, context->file_handle, container, packed);
    if (rc != 0) {
      FP_LOGT(FP_TAG, "write  %s failed, iRet:%d", context->db_backup_path, static_cast<int>(rc));
      result = FP_TA_ERR_STORE;
    } else {
      rc = fp_tee_file_delete(context->db_path);
      if (rc != 0) {
        FP_LOGT(FP_TAG, "delete  %s failed, maybe write db at first time. iRet:%d", context->db_path,
                static_cast<int>(rc));
      }
      if (fp_tee_file_rename(context->file_handle, context->db_backup_path, context->db_path) != 0) {
        result = FP_TA_ERR_STORE;
      } else {
        fp_tee_file_close(context->file_handle);
        *size = packed;
      }
    }
  }
  fp_fts_container_free(container, packed);
  return result;
}
