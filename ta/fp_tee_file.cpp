#include "fp_tee_file.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp/tci_fp_frame.h"
#include "fp_ta.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "tee/fs.h"
#include "tee/gp_storage.h"
#include "tee/hmac.h"
#include "tee/sfs.h"

namespace {

// The trusted application asks itself for the enrolled ids through its own
// entry point, with areas the size of the HAL's.
uint8_t g_ids_request[TCI_FP_HAL_REQUEST_AREA];
uint8_t g_ids_response[TCI_FP_HAL_RESPONSE_AREA];

// The result of a container write as the callers of a whole file see it.
int32_t file_write_result(int32_t inner, uint32_t length) {
  int64_t want = static_cast<int64_t>(length) + FP_FTS_HEADER_BYTES;
  if (inner == want) {
    FP_LOG("%s write %d bytes data OK!", "fp_tee_file_write", inner);
    return 0;
  }
  if (inner < 0) {
    FP_LOG("%s write failed %d, check!!!", "fp_tee_file_write", inner);
    return FP_TA_ERR_IO;
  }
  if (inner < want) {
    FP_LOG("%s write byte %d is not correct, check!!!", "fp_tee_file_write", inner);
    return FP_TA_ERR_FAULT;
  }
  FP_LOG("%s write %d bytes data FAILED, ret %d, check!!!", "fp_tee_file_write", static_cast<int>(want), inner);
  return FP_TA_ERR_FAULT;
}

// The container for `length` plaintext bytes (null when too large or out of
// memory), whose plaintext goes at offset 52.
uint8_t* container_alloc(uint32_t length) {
  // A length whose container would not fit in 32 bits must never reach the
  // allocation below, where length + 52 would wrap.
  if (length > FP_FTS_MAX_DATA) {
    FP_LOG("%s: Write length %u too large", "fp_fts_write", length);
    return nullptr;
  }
  auto* obj = static_cast<uint8_t*>(malloc(length + FP_FTS_HEADER_BYTES));
  if (obj == nullptr) FP_LOG("%s: Failed to allocate memory for obj", "fp_fts_write");
  return obj;
}

void container_free(uint8_t* obj, uint32_t length) {
  if (obj == nullptr) return;
  memset(obj, 0, length + FP_FTS_HEADER_BYTES);  // it may still hold plaintext
  free(obj);
}

// Sealing's messages and results around its two operations: encrypt (which
// draws the IV) and protect. 0, FP_TA_ERR_FAULT or FP_TA_ERR_BAD_FILE.
template <typename Encrypt, typename Protect>
int32_t seal(const char* path, uint32_t length, Encrypt encrypt, Protect protect) {
  FP_LOG("%s: gpCrypto_Encrypt for %s  obj->data_len: %d", "fp_fts_write", path, static_cast<int>(length));
  int rc = encrypt();
  if (rc != 0) {
    FP_LOG("%s: gpCrypto_Encrypt failed with error %d", "fp_fts_write", rc);
    return FP_TA_ERR_FAULT;
  }
  FP_LOG("gpCrypto_Integrity_Protect for %s obj->data_len+sizeof(obj->iv): %d", path, static_cast<int>(length + 16));
  rc = protect();
  if (rc != 0) {
    FP_LOG("%s: gpCrypto_Integrity_Protect failed with error %d", "fp_fts_write", rc);
    return FP_TA_ERR_BAD_FILE;
  }
  return 0;
}

// Writing's messages and results around the write of a container of
// `length` plaintext bytes: bytes written or a negative code.
template <typename Write>
int32_t write_logged(const char* path, uint32_t length, Write write) {
  uint32_t total = length + FP_FTS_HEADER_BYTES;
  uint64_t start = fp_get_time_ms();
  FP_LOG("%s: gpFileIO_Write_File for %s size: %d", "fp_fts_write", path, static_cast<int>(total));
  uint32_t written = 0;
  int rc = write(total, &written);
  if (rc != 0) {
    FP_LOG("%s: gpFileIO_Write_File failed for %s with error %d", "fp_fts_write", path, rc);
    return FP_TA_ERR_IO;
  }
  if (written != total) {
    FP_LOG("%s: requested size :%d for writing %s does not match written bytes %d ", "fp_fts_write",
           static_cast<int>(total), path, static_cast<int>(written));
    return FP_TA_ERR_FAULT;
  }
  FP_LOG("%s FTS  ret: %d w_cnt: %d bytes", "fp_fts_write", rc, static_cast<int>(written));
  FP_LOG("%s took %d ms for %d bytes", "fp_fts_write", static_cast<int>(fp_get_time_ms() - start),
         static_cast<int>(written));
  FP_LOG("%s: Wrote %d bytes", "fp_fts_write", static_cast<int>(written));
  return static_cast<int32_t>(written);
}

int32_t seal_container(const char* path, uint8_t* obj, uint32_t length) {
  if (obj == nullptr) {
    FP_LOG("%s: Write buffer is NULL", "fp_fts_write");
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  if (length > FP_FTS_MAX_DATA) return FP_TA_ERR_BAD_ARGUMENT;
  fp_ta_put_u32(obj, 0, length);
  return seal(
      path, length, [&] { return gpCrypto_Encrypt(nullptr, obj + FP_FTS_HEADER_BYTES, length, obj + FP_FTS_IV_AT, 16); },
      [&] {
        return gpCrypto_Integrity_Protect(nullptr, obj + FP_FTS_IV_AT, length + 16, nullptr, 0, obj + FP_FTS_TAG_AT,
                                          32);
      });
}

// The container's bytes from `offset`: its header as sealed so far, then
// the source's plaintext encrypted piece by piece. 0 or -5.
int container_piece(void* arg, uint32_t offset, uint8_t* out, uint32_t length) {
  auto* stream = static_cast<fp_fts_stream*>(arg);
  uint32_t done = 0;
  if (offset < FP_FTS_HEADER_BYTES) {
    done = std::min(length, FP_FTS_HEADER_BYTES - offset);
    memcpy(out, stream->header + offset, done);
  }
  if (done == length) return 0;
  const uint32_t at = offset + done - FP_FTS_HEADER_BYTES;
  if (stream->source(stream->arg, at, out + done, length - done) != 0 ||
      gpCrypto_Encrypt_Part(nullptr, out + done, length - done, stream->header + FP_FTS_IV_AT, 16, at) != 0) {
    return FP_TA_ERR_IO;
  }
  return 0;
}

// What the tag covers: the container from its IV on.
int tagged_piece(void* arg, uint32_t offset, uint8_t* out, uint32_t length) {
  return container_piece(arg, offset + FP_FTS_IV_AT, out, length);
}

constexpr char kDigestLabel[] = "fp secure file container digest";

// Seals the container with the plaintext at offset 52 of `obj` in place and
// writes it: bytes written or a negative code.
int32_t write_container(const char* path, uint8_t* obj, uint32_t length) {
  int32_t rc = seal_container(path, obj, length);
  if (rc != 0) return rc;
  return write_logged(path, length, [&](uint32_t total, uint32_t* written) {
    return gpFileIO_Write_File(nullptr, path, obj, total, 0, written);
  });
}

}  // namespace

int32_t fp_fts_stream_open(fp_fts_stream* stream, uint32_t length, fp_fts_plaintext_source source, void* arg) {
  if (stream == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  memset(stream, 0, sizeof *stream);
  if (source == nullptr || length > FP_FTS_MAX_DATA) return FP_TA_ERR_BAD_ARGUMENT;
  const uint32_t block_size = std::min(FP_FTS_STREAM_BLOCK, length + FP_FTS_HEADER_BYTES);
  stream->block = static_cast<uint8_t*>(malloc(block_size));
  if (stream->block == nullptr) {
    FP_LOG("%s: Failed to allocate memory for obj", "fp_fts_write");
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  stream->block_size = block_size;
  stream->source = source;
  stream->arg = arg;
  stream->length = length;
  fp_ta_put_u32(stream->header, 0, length);
  return 0;
}

void fp_fts_stream_close(fp_fts_stream* stream) {
  if (stream == nullptr) return;
  if (stream->block != nullptr) {
    memset(stream->block, 0, stream->block_size);  // it held plaintext
    free(stream->block);
  }
  memset(stream, 0, sizeof *stream);
}

int32_t fp_tee_file_seal_stream(const char* path, uint32_t, fp_fts_stream* stream) {
  if (stream == nullptr || stream->block == nullptr) return file_write_result(FP_TA_ERR_BAD_ARGUMENT, 0);
  const uint32_t length = stream->length;
  int32_t rc = seal(
      path, length, [&] { return gpCrypto_Encrypt(nullptr, nullptr, 0, stream->header + FP_FTS_IV_AT, 16); },
      [&] {
        return gpCrypto_Integrity_Protect_From(nullptr, length + 16, tagged_piece, stream, stream->block,
                                               stream->block_size, stream->header + FP_FTS_TAG_AT, 32);
      });
  return rc == 0 ? 0 : file_write_result(rc, length);
}

int32_t fp_fts_stream_digest(fp_fts_stream* stream, uint8_t digest[FP_FTS_DIGEST_BYTES]) {
  if (stream == nullptr || stream->block == nullptr || digest == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  return qsee_hmac_from(QSEE_HMAC_SHA256, stream->length + FP_FTS_HEADER_BYTES, container_piece, stream,
                        stream->block, stream->block_size, reinterpret_cast<const uint8_t*>(kDigestLabel),
                        sizeof kDigestLabel - 1, digest) == 0
             ? 0
             : FP_TA_ERR_FAULT;
}

int32_t fp_tee_file_write_stream(const char* path, uint32_t, fp_fts_stream* stream) {
  if (stream == nullptr || stream->block == nullptr) return file_write_result(FP_TA_ERR_BAD_ARGUMENT, 0);
  return file_write_result(write_logged(path, stream->length,
                                        [&](uint32_t total, uint32_t* written) {
                                          return gpFileIO_Write_File_From(nullptr, path, total, container_piece,
                                                                          stream, stream->block,
                                                                          stream->block_size, written);
                                        }),
                           stream->length);
}

int32_t fp_fts_container_digest(const uint8_t* obj, uint32_t bytes, uint8_t digest[FP_FTS_DIGEST_BYTES]) {
  if (obj == nullptr || digest == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  return fp_hmac_sha256(obj, bytes, reinterpret_cast<const uint8_t*>(kDigestLabel), sizeof kDigestLabel - 1,
                        digest) == 0
             ? 0
             : FP_TA_ERR_FAULT;
}

int32_t fp_fts_write(const char* path, const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) {
    FP_LOG("%s: Write buffer is NULL", "fp_fts_write");
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  uint8_t* obj = container_alloc(length);
  if (obj == nullptr) return length > FP_FTS_MAX_DATA ? FP_TA_ERR_BAD_ARGUMENT : FP_TA_ERR_OUT_OF_MEMORY;
  memcpy(obj + FP_FTS_HEADER_BYTES, buffer, length);
  int32_t result = write_container(path, obj, length);
  container_free(obj, length);
  return result;
}


int32_t fp_tee_file_write(const char* path, uint32_t, const uint8_t* buffer, uint32_t length) {
  return file_write_result(fp_fts_write(path, buffer, length), length);
}

namespace {

// Reads the container of `size` bytes at `path` into `obj`, verifies it and
// decrypts it in place; the bytes after the plaintext up to `size` are
// zeroed. With `digest`, the digest of the container as stored goes there.
// Bytes read from the file, or a negative code.
int32_t open_container(const char* path, uint8_t* obj, uint32_t size, uint8_t* digest) {
  uint64_t start = fp_get_time_ms();
  uint32_t got = 0;
  int rc = gpFileIO_Read_File(nullptr, path, obj, size, 0, &got);
  if (rc != 0) {
    FP_LOG("%s: gpFileIO_Read_File failed for %s with error %d", "fp_fts_read", path, rc);
    return FP_TA_ERR_IO;
  }
  // Only the bytes that really arrived are looked at, and the length check
  // is done in 64 bits: a data_len near 4 GiB must not wrap past it.
  uint32_t data_len = got >= 4 ? fp_ta_get_u32(obj, 0) : 0;
  FP_LOG("%s: obj->data_len: %d", "fp_fts_read", static_cast<int>(data_len));
  if (got < FP_FTS_HEADER_BYTES || static_cast<uint64_t>(data_len) + FP_FTS_HEADER_BYTES > got) {
    FP_LOG("%s: Bad file, size %u, data_len %u", "fp_fts_read", got, data_len);
    return FP_TA_ERR_BAD_FILE;
  }
  if (digest != nullptr && fp_fts_container_digest(obj, data_len + FP_FTS_HEADER_BYTES, digest) != 0) {
    return FP_TA_ERR_FAULT;
  }
  if ((rc = gpCrypto_Integrity_Verify(nullptr, obj + FP_FTS_IV_AT, data_len + 16, nullptr, 0, obj + FP_FTS_TAG_AT,
                                      32)) != 0) {
    FP_LOG("%s: gpCrypto_Integrity_Verify failed with error %d", "fp_fts_read", rc);
    return FP_TA_ERR_FAULT;
  }
  if ((rc = gpCrypto_Decrypt(nullptr, obj + FP_FTS_HEADER_BYTES, data_len, obj + FP_FTS_IV_AT, 16)) != 0) {
    FP_LOG("%s: gpCrypto_Decrypt failed with error %d", "fp_fts_read", rc);
    return FP_TA_ERR_FAULT;
  }
  // What the plaintext does not cover must not keep the file's unverified bytes.
  memset(obj + FP_FTS_HEADER_BYTES + data_len, 0, size - FP_FTS_HEADER_BYTES - data_len);
  FP_LOG("%s :  Read file %d Bytes , Read  data: %d", "fp_fts_read", static_cast<int>(got),
         static_cast<int>(data_len));
  FP_LOG("%s Operation took %d ms for %d bytes", "fp_fts_read", static_cast<int>(fp_get_time_ms() - start),
         static_cast<int>(got));
  FP_LOG("%s: Read %d bytes", "fp_fts_read", static_cast<int>(got));
  return static_cast<int32_t>(got);
}

// The arguments every container read checks first: 0 or the inner code.
int32_t check_read(const char* path, const uint8_t* buffer, uint32_t size) {
  if (path == nullptr || buffer == nullptr) {
    FP_LOG("%s: wrong!!! path/buf is NULL", "fp_fts_read");
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  if (size < FP_FTS_HEADER_BYTES) {
    FP_LOG("%s: wrong size %u, must larger than %d", "fp_fts_read", size, static_cast<int>(FP_FTS_HEADER_BYTES));
    return FP_TA_ERR_NO_SPACE;
  }
  return 0;
}

// The result of a container read as the callers of a whole file see it.
int32_t file_read_result(int32_t inner, uint32_t size) {
  if (inner < 0) {
    FP_LOG("%s read failed %d, check!!!", "fp_tee_file_read", inner);
    return FP_TA_ERR_FAILED;
  }
  if (static_cast<uint32_t>(inner) < size) {
    FP_LOG("%s read byte %d is not correct, check!!!", "fp_tee_file_read", inner);
    return FP_TA_ERR_MISMATCH;
  }
  return 0;
}

}  // namespace

int32_t fp_fts_read(const char* path, uint8_t* buffer, uint32_t size) {
  int32_t result = check_read(path, buffer, size);
  if (result != 0) return result;
  auto* obj = static_cast<uint8_t*>(malloc(size));
  if (obj == nullptr) {
    FP_LOG("%s: Failed to allocate memory for obj", "fp_fts_read");
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  result = open_container(path, obj, size, nullptr);
  // The caller's buffer holds size - 52 bytes and is written only on success.
  if (result >= 0) memcpy(buffer, obj + FP_FTS_HEADER_BYTES, size - FP_FTS_HEADER_BYTES);
  memset(obj, 0, size);  // the container held plaintext after decryption
  free(obj);
  return result;
}

int32_t fp_fts_read_container(const char* path, uint8_t* obj, uint32_t size, uint8_t* digest) {
  int32_t result = check_read(path, obj, size);
  return result != 0 ? result : open_container(path, obj, size, digest);
}

int32_t fp_tee_file_read(uint32_t, uint8_t* buffer, uint32_t size, const char* path) {
  return file_read_result(fp_fts_read(path, buffer, size), size);
}

int32_t fp_tee_file_read_container(uint32_t, uint8_t* obj, uint32_t size, const char* path, uint8_t* digest) {
  return file_read_result(fp_fts_read_container(path, obj, size, digest), size);
}

int32_t fp_tee_file_digest(const char* path, uint8_t digest[FP_FTS_DIGEST_BYTES]) {
  uint32_t size = 0;
  if (path == nullptr || fp_tee_get_file_size(0, &size, path) != 0 || size < FP_FTS_HEADER_BYTES) {
    return FP_TA_ERR_FAILED;
  }
  auto* obj = static_cast<uint8_t*>(malloc(size));
  if (obj == nullptr) return FP_TA_ERR_OUT_OF_MEMORY;
  uint32_t got = 0;
  int32_t rc = gpFileIO_Read_File(nullptr, path, obj, size, 0, &got) == 0 && got == size ? 0 : FP_TA_ERR_FAILED;
  // The same bytes a load would take: the container its length names.
  const uint32_t data_len = rc == 0 ? fp_ta_get_u32(obj, 0) : 0;
  if (rc == 0 && static_cast<uint64_t>(data_len) + FP_FTS_HEADER_BYTES > got) rc = FP_TA_ERR_FAILED;
  if (rc == 0 && fp_fts_container_digest(obj, data_len + FP_FTS_HEADER_BYTES, digest) != 0) rc = FP_TA_ERR_FAILED;
  free(obj);
  return rc;
}

int32_t fp_tee_file_open(const char* path, uint32_t, uint32_t*, uint32_t) {
  if (path == nullptr) {
    FP_LOG("%s path is NULL, wrong!!!", "fp_tee_file_open");
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  int fd = qsee_fs_open(path, O_RDONLY);
  if (fd < 0) {
    FP_LOG("%s: failed open: %s, file not exist?", "fp_tee_file_open", path);
    return FP_TA_ERR_NO_FILE;
  }
  FP_LOG("open file OK!,fd:%d", fd);
  qsee_fs_close(fd);
  return 0;
}

int32_t fp_tee_file_close(uint32_t) { return 0; }

int32_t fp_tee_get_file_size(uint32_t, uint32_t* size, const char* path) {
  int fd = path != nullptr ? qsee_fs_open(path, O_RDONLY) : -1;
  if (fd < 0) {
    FP_LOG("%s: failed to open the file : %s", "fp_tee_get_file_size", path != nullptr ? path : "(null)");
    return FP_TA_ERR_NO_FILE;
  }
  int64_t length = qsee_fs_lseek(fd, 0, SEEK_END);
  if (length < 0 || length > 0xFFFFFFFFll || size == nullptr) {
    FP_LOG("%s:failed to get the file %s size", "fp_tee_get_file_size", path);
    qsee_fs_close(fd);
    return FP_TA_ERR_FAULT;
  }
  *size = static_cast<uint32_t>(length);
  if (qsee_fs_close(fd) != 0) {
    FP_LOG("%s:failed to close the file %s", "fp_tee_get_file_size", path);
    return FP_TA_ERR_FAULT;
  }
  FP_LOG("%s: file:%s size:%d", "fp_tee_get_file_size", path, static_cast<int>(length));
  return 0;
}

int32_t fp_tee_file_rename(uint32_t, const char* from, const char* to) {
  int32_t status = (from != nullptr && to != nullptr) ? qsee_fs_rename(from, to) : FP_TA_ERR_FAILED;
  FP_LOG("%s: %s ---> %s, status:%d", "fp_tee_file_rename", from != nullptr ? from : "(null)",
         to != nullptr ? to : "(null)", status);
  return status;
}

int32_t fp_tee_file_delete(const char* path) {
  int32_t rc = path != nullptr ? gpFileIO_Remove_File(nullptr, path) : FP_TA_ERR_BAD_ARGUMENT;
  FP_LOG("%s: QSEE FTS %s with ret %d", "fp_tee_file_delete", path != nullptr ? path : "(null)", rc);
  return rc;
}

int32_t fp_qsee_get_fp_ids_list(uint32_t ids[FP_IFAA_MAX_FINGERS], uint32_t* count) {
  FP_LOG("%s: enter", "fp_qsee_get_fp_ids_list");
  memset(g_ids_request, 0, sizeof g_ids_request);
  memset(g_ids_response, 0, sizeof g_ids_response);
  fp_ta_put_u32(g_ids_request, TCI_FP_REQ_PAYLOAD_LENGTH, sizeof(fp_cmd_id_only));
  fp_ta_put_u32(g_ids_request, TCI_FP_REQ_CMD, TCI_FP_CMD_GET_ENROLLED_FIDS);
  FP_LOG("%s: cmdLen:%d\\n", "fp_qsee_get_fp_ids_list", 4);
  // The nested command sets the room of the current command; put it back.
  uint32_t request_room = fp_ta_cmd_request_room();
  uint32_t reply_room = fp_ta_cmd_reply_room();
  tz_app_cmd_handler(g_ids_request, sizeof g_ids_request, g_ids_response, sizeof g_ids_response);
  fp_ta_set_cmd_room(request_room, reply_room);
  auto status = static_cast<int32_t>(fp_ta_get_u32(g_ids_response, TCI_FP_RSP_STATUS));
  const uint8_t* reply = g_ids_response + TCI_FP_RSP_REPLY;
  uint32_t n = fp_ta_get_u32(reply, FP_FIELD_AT(fp_rsp_get_enrolled_fids, count));
  *count = n;
  if (n > FP_IFAA_MAX_FINGERS) n = FP_IFAA_MAX_FINGERS;  // never copy past the five ids of the reply
  for (uint32_t i = 0; i < n; ++i) ids[i] = fp_ta_get_u32(reply, FP_FIELD_AT(fp_rsp_get_enrolled_fids, fids) + 4 * i);
  FP_LOG("%s exit, ret:0x%x", "fp_qsee_get_fp_ids_list", static_cast<unsigned>(status));
  return status;
}

void fp_qsee_store_fp_ids_list(const uint32_t* ids, uint32_t count) {
  FP_LOG("%s: enter, fp_count %d", "fp_qsee_store_fp_ids_list", static_cast<int>(count));
  if (count > FP_IFAA_MAX_FINGERS) {
    FP_LOG("%s: fp_count %d > %d", "fp_qsee_store_fp_ids_list", static_cast<int>(count),
           static_cast<int>(FP_IFAA_MAX_FINGERS));
    return;
  }
  if (count == 0) {
    FP_LOG("%s: all fingers are removed, just del ifaa_fplist", "fp_qsee_store_fp_ids_list");
    qsee_sfs_rm(FP_IFAA_FPLIST_PATH);
    return;
  }
  int fd = qsee_sfs_open(FP_IFAA_FPLIST_PATH, O_RDWR | O_CREAT | O_TRUNC);
  if (fd == 0) {
    FP_LOG("%s open&create fplist file with error %d", "fp_qsee_store_fp_ids_list", qsee_sfs_error());
    return;
  }
  uint8_t list[4 + 4 * FP_IFAA_MAX_FINGERS];
  fp_ta_put_u32(list, 0, count);
  for (uint32_t i = 0; i < count; ++i) fp_ta_put_u32(list, 4 + 4 * i, ids[i]);
  uint32_t length = 4 + 4 * count;
  if (qsee_sfs_write(fd, list, length) != static_cast<int>(length)) {
    FP_LOG("%s: qsee_sfs_write fp_idlist failed with error %d", "fp_qsee_store_fp_ids_list", qsee_sfs_error());
  }
  if (qsee_sfs_close(fd) != 0) {
    FP_LOG("%s: qsee_fs_close failed with error %d", "fp_qsee_store_fp_ids_list", qsee_sfs_error());
  }
}

void fp_qsee_set_fp_ids_list(void) {
  FP_LOG("%s: enter", "fp_qsee_set_fp_ids_list");
  uint32_t ids[FP_IFAA_MAX_FINGERS] = {};
  uint32_t count = 0;
  // A failed query says nothing about the fingers: the list stays as it is
  // rather than being removed as if none were enrolled.
  if (fp_qsee_get_fp_ids_list(ids, &count) == 0) fp_qsee_store_fp_ids_list(ids, count);
  FP_LOG("%s: exit", "fp_qsee_set_fp_ids_list");
}
