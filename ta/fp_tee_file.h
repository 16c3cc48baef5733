// Secure files: the trusted application's persistent data lives in ordinary
// files of the normal world, each one container that the platform's
// persistent-object cryptography encrypts and authenticates:
//
//   offset 0   u32 (little-endian)  data_len, the plaintext length
//   offset 4   32 bytes             integrity tag over IV and ciphertext
//   offset 36  16 bytes             IV
//   offset 52  data_len bytes       ciphertext
//
// Also the list of enrolled finger ids that other trusted applications read
// from the secure file system.
#pragma once

#include <cstdint>

constexpr uint32_t FP_FTS_HEADER_BYTES = 52;  // data_len, tag and IV
constexpr uint32_t FP_FTS_TAG_AT = 4;
constexpr uint32_t FP_FTS_IV_AT = 36;
// Largest plaintext a container may carry.
constexpr uint32_t FP_FTS_MAX_DATA = 0x40000000;
// A container's digest: HMAC-SHA256 under a fixed label (a hash that tells
// one stored container from every other), over its data_len + 52 bytes.
constexpr uint32_t FP_FTS_DIGEST_BYTES = 32;

#define FP_IFAA_FPLIST_PATH "/persist/data/fpdata/ifaa_fplist"
constexpr uint32_t FP_IFAA_MAX_FINGERS = 5;

// 0 when the file can be opened, -17 when it cannot, -22 for a null path.
// The further arguments are the callers' and not used.
int32_t fp_tee_file_open(const char* path, uint32_t mode, uint32_t* handle, uint32_t gid);
int32_t fp_tee_file_close(uint32_t handle);
// 0 and the size in bytes, -17 when the file cannot be opened, -14 when it
// cannot be measured or closed.
int32_t fp_tee_get_file_size(uint32_t handle, uint32_t* size, const char* path);
// Reads the container of `size` bytes at `path`, checks it and puts its
// plaintext at the start of `buffer` (which holds at least size - 52 bytes;
// the rest of those bytes are zeroed). 0, -1 (failure: the buffer is left
// unchanged), -2 (the file was shorter than `size`).
int32_t fp_tee_file_read(uint32_t handle, uint8_t* buffer, uint32_t size, const char* path);
// As fp_tee_file_read, but the file is read into `obj` (`size` bytes) and
// decrypted where it lies: the plaintext is at offset 52 and the rest of the
// `size` bytes zeroed. With `digest` (may be null), the digest of the
// container as stored goes there. On failure obj's contents are undefined
// (it may hold the file's bytes); the caller wipes it.
int32_t fp_tee_file_read_container(uint32_t handle, uint8_t* obj, uint32_t size, const char* path, uint8_t* digest);
// The digest of the container stored at `path`, taken as a load takes it
// (not verified or decrypted): 0, or a negative code when there is none.
int32_t fp_tee_file_digest(const char* path, uint8_t digest[FP_FTS_DIGEST_BYTES]);
// Writes `length` plaintext bytes as a container of length + 52 bytes.
// 0, -5 (failure before or in the write, a short write included), -14 (the
// container layer reported a byte count other than length + 52).
int32_t fp_tee_file_write(const char* path, uint32_t handle, const uint8_t* buffer, uint32_t length);
// A container written piece by piece, for plaintext too large to be held
// twice: `source` packs the plaintext bytes from an offset on demand, and
// the container passes a block at a time through a buffer of its own. Sealing
// draws the IV and computes the tag (a first pass), the digest and the write
// make the same bytes again from the source (which must give the same
// plaintext each time). The file is byte for byte the one fp_tee_file_write
// writes for the whole plaintext with the same IV.
typedef int32_t (*fp_fts_plaintext_source)(void* arg, uint32_t offset, uint8_t* out, uint32_t length);
constexpr uint32_t FP_FTS_STREAM_BLOCK = 32 * 1024;
struct fp_fts_stream {
  fp_fts_plaintext_source source;
  void* arg;
  uint32_t length;                      // plaintext bytes
  uint8_t header[FP_FTS_HEADER_BYTES];  // data_len, tag and IV once sealed
  uint8_t* block;                       // FP_FTS_STREAM_BLOCK bytes or fewer
  uint32_t block_size;
};
// 0, -22 (a null argument or a length above FP_FTS_MAX_DATA), -12 (no memory
// for the block). The stream is then the caller's to close, which wipes and
// frees the block (closing a stream that did not open is allowed).
int32_t fp_fts_stream_open(fp_fts_stream* stream, uint32_t length, fp_fts_plaintext_source source, void* arg);
void fp_fts_stream_close(fp_fts_stream* stream);
// Draws the IV and computes the tag: 0, or the results of fp_tee_file_write
// for a failed encryption or protection (or a source that failed).
int32_t fp_tee_file_seal_stream(const char* path, uint32_t handle, fp_fts_stream* stream);
// The digest of the sealed container, as fp_fts_container_digest of the whole.
int32_t fp_fts_stream_digest(fp_fts_stream* stream, uint8_t digest[FP_FTS_DIGEST_BYTES]);
// Writes the sealed container as the file: results as fp_tee_file_write.
int32_t fp_tee_file_write_stream(const char* path, uint32_t handle, fp_fts_stream* stream);
// The file service's rename (replacing `to`): 0 or -1.
int32_t fp_tee_file_rename(uint32_t handle, const char* from, const char* to);
// 0, or the platform's failure code.
int32_t fp_tee_file_delete(const char* path);

// One container: bytes written or read from the file, or a negative code.
int32_t fp_fts_write(const char* path, const uint8_t* buffer, uint32_t length);
// The digest of `bytes` bytes of a container.
int32_t fp_fts_container_digest(const uint8_t* obj, uint32_t bytes, uint8_t digest[FP_FTS_DIGEST_BYTES]);
int32_t fp_fts_read(const char* path, uint8_t* buffer, uint32_t size);
int32_t fp_fts_read_container(const char* path, uint8_t* obj, uint32_t size, uint8_t* digest);

// Refreshes the enrolled-id list from the trusted application's own
// GET_ENROLLED_FIDS.
void fp_qsee_set_fp_ids_list(void);
// Asks GET_ENROLLED_FIDS for the ids (up to 5) and their count; 0 or the
// command's status.
int32_t fp_qsee_get_fp_ids_list(uint32_t ids[FP_IFAA_MAX_FINGERS], uint32_t* count);
// Writes the list, or removes it for a count of 0; a count above 5 is refused.
void fp_qsee_store_fp_ids_list(const uint32_t* ids, uint32_t count);
