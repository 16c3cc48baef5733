// The template database: the trusted application's in-memory record of what
// is enrolled, one authenticator id, at most one user (the Android group id)
// and five finger slots, and its big-endian serialisation.
//
// Packed format (big-endian; version 4 written, 2 to 4 read):
//   u32 0xABAD1DEA, u8 version, [u64 authenticator id: v3, v4],
//   u32 user count (0 or 1), u32 0xBEEFF00D,
//   [user: u32 gid, u32 0xBADC0FFE, 32-byte creation nonce,
//          32-byte update nonce (v4), five slots],
//   u32 0xB105F00D
// Slot: u32 state; state 1 adds a 32-byte template id, [u64 secure user id:
// v3, v4], u32 blob length (at least 1) and the packed template.
#pragma once

#include <cstdint>

struct fp_ta_context;

constexpr uint32_t FP_DB_MAGIC = 0xABAD1DEA;
constexpr uint32_t FP_DB_USERS_MAGIC = 0xBEEFF00D;
constexpr uint32_t FP_DB_USER_MAGIC = 0xBADC0FFE;
constexpr uint32_t FP_DB_TRAILER = 0xB105F00D;
constexpr uint8_t FP_DB_VERSION = 4;
constexpr uint32_t FP_DB_MAX_FINGERS = 5;
constexpr uint32_t FP_DB_ID_BYTES = 32;

// A packed template: one type-letter byte and the library template's bytes.
struct template_t {
  uint8_t* tpl;
  uint32_t size;
};

struct fp_db_entry_t {
  uint32_t state;  // 0 free, 1 used
  uint8_t template_id[FP_DB_ID_BYTES];  // random; its first four bytes (big-endian) are the finger id
  uint64_t secure_user_id;
  uint8_t* blob;  // the packed template, owned by the slot (fp_ta_malloc)
  uint32_t blob_size;
};

struct fp_db_user_t {
  uint32_t gid;
  uint8_t creation_nonce[FP_DB_ID_BYTES];
  uint8_t update_nonce[FP_DB_ID_BYTES];  // renewed whenever a finger is added
  fp_db_entry_t entries[FP_DB_MAX_FINGERS];
};

struct fp_db_t {
  uint64_t authenticator_id;
  fp_db_user_t* user;  // null while nothing is enrolled
};

// Results: 0 or -501 bad argument, -504 out of memory, -506 no free slot,
// -507 format or packing error, -509 no such user or slot.

// A null buffer with length 0 makes an empty database; otherwise the buffer
// is unpacked. *db is written only on success.
int32_t fp_db_create(fp_db_t** db, const uint8_t* buffer, uint32_t length);
// As fp_db_create for the `length` bytes at `offset` of a heap block of
// *block_size bytes, which is given back to the heap as the slots take their
// templates: after each template is copied, the block is shrunk (with
// realloc) to end before it, the released bytes zeroed first, so that the
// packed database and the unpacked one are not held whole at once. On
// return, success or not, *block and *block_size describe what is left of
// the block, which stays the caller's to free.
int32_t fp_db_create_releasing(fp_db_t** db, uint8_t** block, uint32_t* block_size, uint32_t offset,
                                uint32_t length);
// Frees the database (templates wiped first) and clears the pointer.
int32_t fp_db_destroy(fp_db_t** db);
int32_t fp_db_reset(fp_ta_context* context);

int32_t fp_db_new_authenticator_id(fp_db_t* db);
int32_t fp_db_get_authenticator_id(const fp_db_t* db, uint64_t* id);

// Takes over template->tpl (the caller must not free it afterwards). A new
// finger gets a fresh template id whose finger id is neither 0 nor that of
// another slot, and the database a new authenticator id.
int32_t fp_db_add_fingerprint(fp_db_t* db, uint32_t gid, uint64_t secure_user_id, template_t* tmpl,
                              uint32_t* slot_out);
int32_t fp_db_remove_template(fp_db_t* db, uint32_t gid, uint32_t index);
int32_t fp_db_find_template(const fp_db_t* db, uint32_t finger_id, uint32_t* index);
int32_t fp_db_find_template_by_blob(const fp_db_t* db, uint8_t* const* blob, uint32_t* index);
int32_t fp_db_template_count(const fp_db_t* db, uint32_t gid, uint32_t* count);
int32_t fp_db_get_indices(const fp_db_t* db, uint32_t gid, uint32_t* indices, uint32_t capacity, uint32_t* count);
// Lends the slots' templates (not copied).
int32_t fp_db_get_templates(const fp_db_t* db, uint32_t gid, const uint32_t* indices, uint32_t count,
                            template_t* out);
// The slot itself, so that its blob and size can be replaced in place.
int32_t fp_db_get_entry(fp_db_t* db, uint32_t gid, uint32_t index, fp_db_entry_t** entry);
int32_t fp_db_get_template_id(const fp_db_t* db, uint32_t gid, uint32_t index, uint8_t out[FP_DB_ID_BYTES]);
int32_t fp_db_get_secure_user_id(const fp_db_t* db, uint32_t gid, uint32_t index, uint64_t* out);
int32_t fp_db_set_secure_user_id(fp_db_t* db, uint32_t gid, uint32_t index, uint64_t value);
int32_t fp_db_get_creation_nonce(const fp_db_t* db, uint32_t gid, uint8_t out[FP_DB_ID_BYTES]);
int32_t fp_db_get_update_nonce(const fp_db_t* db, uint32_t gid, uint8_t out[FP_DB_ID_BYTES]);
int32_t fp_db_move_to_front(fp_db_t* db, uint32_t index);

int32_t fp_db_read_be32(const uint8_t* bytes, uint32_t* out);
int32_t fp_db_read_be64(const uint8_t* bytes, uint64_t* out);

// Serialises from *position; a null buffer only advances the position.
int32_t fp_db_pack(const fp_db_t* db, uint8_t* buffer, uint32_t length, uint32_t* position);
int32_t fp_db_packed_size(const fp_db_t* db, uint32_t* size);
int32_t fp_db_ctx_packed_size(const fp_ta_context* context, uint32_t* size);
int32_t fp_db_pack_into(const fp_db_t* db, uint8_t* buffer, uint32_t length);
// The `length` packed bytes from byte `offset` into `buffer`, so that a
// database can be written out piece by piece without being packed whole:
// 0, -507 for a range past the end or a slot that cannot be packed.
int32_t fp_db_pack_range(const fp_db_t* db, uint32_t offset, uint8_t* buffer, uint32_t length);
