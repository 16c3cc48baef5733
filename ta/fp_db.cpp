/*
 * Keeps the fingerprint database in memory and moves it to and from a big-endian byte format. The
 * database holds an authenticator id and at most one user record, and that record has a fixed row
 * of finger slots. A used slot owns a template blob, a random template id whose first four bytes
 * are the finger id, and a secure user id. Packing runs one field walk, pack_fields, through a
 * writer that counts, fills a buffer or fills a window of the output. Unpacking reads versions 2
 * to 4 through a reader that checks every length before it reads or allocates. Slots take over the
 * blobs they are given, removal wipes and frees them, and the user record is dropped once its last
 * slot is emptied.
 */
#include "fp_db.h"

#include <algorithm>
#include <cstring>

#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"

#define FP_TAG "fp_db "
// A message in two pieces: the tag and each piece in quotes, pieces one blank apart.
#define FP_LOG2(a, b, ...) qsee_log(FP_TA_LOG_LEVEL, "\"" FP_TAG "\"\"" a "\" \"" b "\"" __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Fill pattern written over blobs, ids and records before they are freed, so freed memory holds
// none of their bytes.
constexpr uint8_t kWipe = 0xCC;
// Buffer length given to the counting-only pack in fp_db_packed_size: the fit checks then pass for
// any database smaller than this.
constexpr uint32_t kSizeQueryLength = 0x40000000;
// Draws of a template id before a source that keeps repeating ids is given up.
constexpr int kTemplateIdDraws = 8;

// Wipes the whole blob with the pattern, then frees it; a null blob is skipped, so free slots cost
// nothing.
void wipe_free(uint8_t* blob, uint32_t size) {
  if (blob == nullptr) return;
  memset(blob, kWipe, size);
  fp_ta_free(blob);
}

// Frees every slot's blob before the record itself; slots whose blob is null, such as free or not
// yet read ones, are skipped by wipe_free.
void free_user(fp_db_user_t* user) {
  if (user == nullptr) return;
  for (fp_db_entry_t& e : user->entries) {
    wipe_free(e.blob, e.blob_size);
    e.blob = nullptr;
    memset(e.template_id, kWipe, sizeof e.template_id);
  }
  memset(user, kWipe, sizeof *user);
  fp_ta_free(user);
}

// The user record when it belongs to `gid`, else null.
fp_db_user_t* user_of(const fp_db_t* db, uint32_t gid) {
  // A record under another gid is treated as absent, so every gid-based lookup fails the same way
  // for a wrong gid and for no record.
  if (db == nullptr || db->user == nullptr || db->user->gid != gid) return nullptr;
  return db->user;
}

// Big-endian read of four bytes: 12 34 56 78 gives 0x12345678.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

// The finger id is the template id's first four bytes read big-endian.
uint32_t finger_id_of(const fp_db_entry_t& e) { return be32(e.template_id); }

bool has_used_slot(const fp_db_user_t* user) {
  for (const fp_db_entry_t& e : user->entries) {
    // State 1 marks a used slot and 0 a free one; no other value survives packing or unpacking.
    if (e.state == 1) return true;
  }
  return false;
}

// --- packing ---------------------------------------------------------------

struct writer {
  uint8_t* buffer;  // null: only count
  uint32_t length;
  uint32_t position;
  // A window of the packed bytes: with `window`, the bytes from `from` on go
  // to buffer[0..length) and the rest is only counted.
  bool window = false;
  uint32_t from = 0;

  // Fields are written only when they fit; one that does not is skipped, so
  // a short buffer gives a short result that the caller detects.
  bool fits(uint64_t size, bool strict) const {
    uint64_t end = static_cast<uint64_t>(position) + size;
    return strict ? end < length : end <= length;
  }
  void put(const uint8_t* bytes, uint32_t size, bool strict) {
    // Example: from 10, length 4, a 4-byte field at position 8 gives start 10 and end 12, so its
    // last two bytes land in buffer[0..2). Position always advances by the whole field.
    if (window) {
      const uint64_t start = std::max<uint64_t>(position, from);
      const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(position) + size, static_cast<uint64_t>(from) + length);
      if (start < end) memcpy(buffer + (start - from), bytes + (start - position), end - start);
      position += size;
      return;
    }
    // A field that does not fit is dropped without advancing position, so the final position falls
    // short of the full size.
    if (!fits(size, strict)) return;
    // With a null buffer only the position moves, which is how the packed size is counted.
    if (buffer != nullptr && size != 0) memcpy(buffer + position, bytes, size);
    position += size;
  }
  void u8(uint8_t v) { put(&v, 1, true); }
  void u32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    put(b, 4, false);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    put(b, 8, false);
  }
  void id(const uint8_t* v) { put(v, FP_DB_ID_BYTES, true); }
};

// The database's fields in packed order.
int32_t pack_fields(const fp_db_t* db, writer& w) {
  // Field order must match unpack: magic, version byte, authenticator id, user count, users magic,
  // then the user, then the trailer.
  w.u32(FP_DB_MAGIC);
  w.u8(FP_DB_VERSION);
  w.u64(db->authenticator_id);
  w.u32(db->user != nullptr ? 1 : 0);
  w.u32(FP_DB_USERS_MAGIC);
  if (db->user != nullptr) {
    const fp_db_user_t* user = db->user;
    w.u32(user->gid);
    w.u32(FP_DB_USER_MAGIC);
    w.id(user->creation_nonce);
    w.id(user->update_nonce);
    for (const fp_db_entry_t& e : user->entries) {
      // Stops at the first slot with an unknown state and returns an error; the fields written up
      // to then stay in the buffer.
      if (e.state > 1) {
        FP_LOGT(FP_TAG, "Unexpected entry value: %x", e.state);
        return FP_TA_ERR_STORE;
      }
      w.u32(e.state);
      // A free slot is packed as its state word alone.
      if (e.state == 0) continue;
      w.id(e.template_id);
      w.u64(e.secure_user_id);
      w.u32(e.blob_size);
      // The blob goes last in its slot, right after its length, which is what lets unpack_slot
      // note its offset and skip over it.
      w.put(e.blob, e.blob_size, true);
    }
  }
  w.u32(FP_DB_TRAILER);
  return 0;
}

// --- unpacking ---------------------------------------------------------------

struct reader {
  const uint8_t* buffer;
  uint32_t length;
  uint32_t position;
  // When set, templates are not copied: each used slot's template offset is
  // noted here (by slot) and its blob left null, for the caller to fill.
  uint32_t* template_at = nullptr;

  // Every read checks left() first, so position never passes length and this subtraction cannot
  // wrap.
  uint32_t left() const { return length - position; }
  bool u32(uint32_t* v) {
    if (left() < 4) return false;
    *v = be32(buffer + position);
    position += 4;
    return true;
  }
  bool u64(uint64_t* v) {
    if (left() < 8) return false;
    *v = be64(buffer + position);
    position += 8;
    return true;
  }
  bool bytes(uint8_t* out, uint32_t n) {
    if (left() < n) return false;
    memcpy(out, buffer + position, n);
    position += n;
    return true;
  }
  // A magic word: missing or different is a format error; a different one is logged.
  bool magic(uint32_t want) {
    uint32_t got;
    if (!u32(&got)) return false;
    if (got != want) {
      // The logged position is the one after the magic word was read.
      FP_LOG2("Error: when unpacking DB, expected %x actual: ", "%x position: (%x)", want, got, position);
      return false;
    }
    return true;
  }
};

// slot indexes template_at when that is set; the slot's fields are only written to the entry once
// every read has succeeded.
int32_t unpack_slot(reader& r, uint8_t version, uint32_t slot, fp_db_entry_t* e) {
  uint32_t state;
  if (!r.u32(&state)) return FP_TA_ERR_STORE;
  if (state == 0) return 0;
  if (state != 1) {
    FP_LOGT(FP_TAG, "Unexpected entry value: %x", state);
    return FP_TA_ERR_STORE;
  }
  uint64_t secure_user_id = 0;
  uint32_t blob_size;
  if (!r.bytes(e->template_id, FP_DB_ID_BYTES)) return FP_TA_ERR_STORE;
  // Version 2 has no secure user id; such slots get 0.
  if (version >= 3 && !r.u64(&secure_user_id)) return FP_TA_ERR_STORE;
  if (!r.u32(&blob_size)) return FP_TA_ERR_STORE;
  // Every length is held against what remains before anything is allocated,
  // and an empty template is no template: a slot of length 0 is a format error.
  if (blob_size == 0 || blob_size > r.left()) {
    FP_LOGT(FP_TAG, "Bad template length %u, %u bytes left", blob_size, r.left());
    return FP_TA_ERR_STORE;
  }
  uint8_t* blob = nullptr;
  // Offset mode: only the blob's position within the buffer is kept, and e->blob stays null for
  // the caller to fill.
  if (r.template_at != nullptr) {
    r.template_at[slot] = r.position;
    r.position += blob_size;
  } else {
    blob = static_cast<uint8_t*>(fp_ta_malloc(blob_size));
    if (blob == nullptr) return FP_TA_ERR_NO_MEMORY;
    // Cannot fail: blob_size was checked against what remains.
    r.bytes(blob, blob_size);
  }
  e->state = 1;
  e->secure_user_id = secure_user_id;
  e->blob = blob;
  e->blob_size = blob_size;
  return 0;
}

int32_t unpack_user(reader& r, uint8_t version, fp_db_user_t** out) {
  // Zeroed first so that free_user finds null blobs in every slot not yet read.
  auto* user = static_cast<fp_db_user_t*>(fp_ta_malloc(sizeof(fp_db_user_t)));
  if (user == nullptr) return FP_TA_ERR_NO_MEMORY;
  memset(user, 0, sizeof *user);
  int32_t rc = 0;
  if (!r.u32(&user->gid) || !r.magic(FP_DB_USER_MAGIC) || !r.bytes(user->creation_nonce, FP_DB_ID_BYTES)) {
    rc = FP_TA_ERR_STORE;
  } else if (version >= 4) {
    if (!r.bytes(user->update_nonce, FP_DB_ID_BYTES)) rc = FP_TA_ERR_STORE;
  } else if (fp_secure_random(user->update_nonce, FP_DB_ID_BYTES) != 0) {
    rc = FP_TA_ERR_STORE;
  }
  // Slots are read in order and reading stops at the first failure; the partly read record is then
  // wiped and freed.
  for (uint32_t i = 0; rc == 0 && i < FP_DB_MAX_FINGERS; ++i) rc = unpack_slot(r, version, i, &user->entries[i]);
  if (rc != 0) {
    free_user(user);
    return rc;
  }
  *out = user;
  return 0;
}

// template_at, when given, switches every slot to offset mode; offsets are relative to buffer.
int32_t unpack(const uint8_t* buffer, uint32_t length, fp_db_t** out, uint32_t* template_at = nullptr) {
  reader r{buffer, length, 0, template_at};
  uint32_t magic;
  if (!r.u32(&magic)) {
    FP_LOGT(FP_TAG, "Invalid DB start!");
    return FP_TA_ERR_STORE;
  }
  if (magic != FP_DB_MAGIC) {
    // The position logged is 4, just past the magic word.
    FP_LOG2("Error: when unpacking DB, expected %x actual: ", "%x position: (%x)", FP_DB_MAGIC, magic, 4u);
    FP_LOGT(FP_TAG, "Invalid DB start!");
    return FP_TA_ERR_STORE;
  }
  uint8_t version;
  if (!r.bytes(&version, 1)) {
    FP_LOGT(FP_TAG, "Error reading database version");
    return FP_TA_ERR_STORE;
  }
  // Version 1 gets its own message; it fails the same as any other version outside 2..4.
  if (version == 1) {
    FP_LOGT(FP_TAG, "Unsupported old version: %x", version);
    return FP_TA_ERR_STORE;
  }
  if (version < 2 || version > 4) {
    FP_LOGT(FP_TAG, "Unknown/unsupported version: %x", version);
    return FP_TA_ERR_STORE;
  }
  auto* db = static_cast<fp_db_t*>(fp_ta_malloc(sizeof(fp_db_t)));
  if (db == nullptr) return FP_TA_ERR_NO_MEMORY;
  // Version 2 has no authenticator id, so it stays 0.
  db->authenticator_id = 0;
  db->user = nullptr;
  int32_t rc = 0;
  uint32_t count = 0;
  // count above 1 is a format error, since the database holds at most one user.
  if ((version >= 3 && !r.u64(&db->authenticator_id)) || !r.u32(&count) || !r.magic(FP_DB_USERS_MAGIC) ||
      count > 1) {
    rc = FP_TA_ERR_STORE;
  } else if (count == 1) {
    rc = unpack_user(r, version, &db->user);
  }
  // The trailer must follow the last field; bytes after it are not looked at.
  if (rc == 0 && !r.magic(FP_DB_TRAILER)) rc = FP_TA_ERR_STORE;
  if (rc != 0) {
    // Frees the database and any user record already read.
    fp_db_destroy(&db);
    return rc;
  }
  *out = db;
  return 0;
}

}  // namespace

int32_t fp_db_create(fp_db_t** db, const uint8_t* buffer, uint32_t length) {
  // A null buffer with length 0 asks for an empty database; a non-null buffer of length 0 fails in
  // unpack at the missing magic word.
  if (db == nullptr || (buffer == nullptr && length != 0)) return FP_TA_ERR_BAD_PARAM;
  if (buffer != nullptr) return unpack(buffer, length, db);
  auto* fresh = static_cast<fp_db_t*>(fp_ta_malloc(sizeof(fp_db_t)));
  if (fresh == nullptr) return FP_TA_ERR_NO_MEMORY;
  fresh->user = nullptr;
  // Without random bytes the id stays 0; the database is still usable.
  if (fp_secure_random(&fresh->authenticator_id, sizeof fresh->authenticator_id) != 0) fresh->authenticator_id = 0;
  *db = fresh;
  return 0;
}

int32_t fp_db_create_releasing(fp_db_t** db, uint8_t** block, uint32_t* block_size, uint32_t offset,
                                uint32_t length) {
  // offset is checked first, so the subtraction cannot wrap.
  if (db == nullptr || block == nullptr || *block == nullptr || block_size == nullptr || offset > *block_size ||
      length > *block_size - offset) {
    return FP_TA_ERR_BAD_PARAM;
  }
  uint32_t template_at[FP_DB_MAX_FINGERS] = {};
  fp_db_t* fresh = nullptr;
  int32_t rc = unpack(*block + offset, length, &fresh, template_at);
  if (rc != 0) return rc;
  // Templates lie in slot order: taken from the last one back, each one's
  // bytes and everything after them can go back to the heap once it is copied.
  for (uint32_t i = FP_DB_MAX_FINGERS; rc == 0 && fresh->user != nullptr && i-- > 0;) {
    fp_db_entry_t& e = fresh->user->entries[i];
    if (e.state != 1) continue;
    auto* blob = static_cast<uint8_t*>(fp_ta_malloc(e.blob_size));
    if (blob == nullptr) {
      rc = FP_TA_ERR_NO_MEMORY;
      break;
    }
    const uint32_t keep = offset + template_at[i];
    memcpy(blob, *block + keep, e.blob_size);
    e.blob = blob;
    // Zeroes the tail even when the realloc below fails; the block then keeps its size.
    memset(*block + keep, 0, *block_size - keep);  // plaintext templates
    if (auto* smaller = static_cast<uint8_t*>(realloc(*block, keep)); smaller != nullptr) {
      *block = smaller;
      *block_size = keep;
    }
  }
  // By now the block may already be shrunk and zeroed from a later template on, even though this
  // call fails.
  if (rc != 0) {
    fp_db_destroy(&fresh);  // slots not yet filled have no blob
    return rc;
  }
  *db = fresh;
  return 0;
}

int32_t fp_db_destroy(fp_db_t** db) {
  // Sets *db to null so a second destroy of the same pointer returns BAD_PARAM instead of freeing
  // twice.
  if (db == nullptr || *db == nullptr) return FP_TA_ERR_BAD_PARAM;
  free_user((*db)->user);
  fp_ta_free(*db);
  *db = nullptr;
  return 0;
}

int32_t fp_db_reset(fp_ta_context* context) {
  if (context == nullptr) return FP_TA_ERR_BAD_PARAM;
  // Its result is ignored: a context without a database still gets a fresh, empty one.
  fp_db_destroy(&context->user_db);
  return fp_db_create(&context->user_db, nullptr, 0);
}

int32_t fp_db_new_authenticator_id(fp_db_t* db) {
  if (db == nullptr) return FP_TA_ERR_BAD_PARAM;
  uint64_t id;
  // On failure the old id stays.
  if (fp_secure_random(&id, sizeof id) != 0) return FP_TA_ERR_STORE;
  db->authenticator_id = id;
  return 0;
}

int32_t fp_db_get_authenticator_id(const fp_db_t* db, uint64_t* id) {
  if (db == nullptr || id == nullptr) return FP_TA_ERR_BAD_PARAM;
  *id = db->authenticator_id;
  return 0;
}

int32_t fp_db_add_fingerprint(fp_db_t* db, uint32_t gid, uint64_t secure_user_id, template_t* tmpl,
                              uint32_t* slot_out) {
  // An empty template could not be stored and read back.
  if (db == nullptr || tmpl == nullptr || tmpl->tpl == nullptr || tmpl->size == 0) return FP_TA_ERR_BAD_PARAM;
  // A database holds one gid; adding under another gid is refused.
  if (db->user != nullptr && db->user->gid != gid) return FP_TA_ERR_BAD_PARAM;
  uint32_t slot = 0;
  if (db->user != nullptr) {
    while (slot < FP_DB_MAX_FINGERS && db->user->entries[slot].state != 0) ++slot;
    if (slot == FP_DB_MAX_FINGERS) return FP_TA_ERR_DB_FULL;
  }
  // Every random value is drawn before anything changes, so a failed add
  // leaves the database as it was.
  uint8_t creation_nonce[FP_DB_ID_BYTES];
  uint8_t update_nonce[FP_DB_ID_BYTES];
  uint8_t template_id[FP_DB_ID_BYTES];
  uint64_t authenticator_id;
  if ((db->user == nullptr && fp_secure_random(creation_nonce, sizeof creation_nonce) != 0) ||
      fp_secure_random(update_nonce, sizeof update_nonce) != 0 ||
      fp_secure_random(&authenticator_id, sizeof authenticator_id) != 0) {
    return FP_TA_ERR_STORE;
  }
  // The finger id is the template id's head: it must be neither 0 (which
  // means "no finger" to every caller) nor that of another finger.
  bool unique = false;
  for (int draw = 0; draw < kTemplateIdDraws && !unique; ++draw) {
    if (fp_secure_random(template_id, sizeof template_id) != 0) return FP_TA_ERR_STORE;
    uint32_t fid = be32(template_id);
    unique = fid != 0;
    // Redraws when the head is 0 or matches a used slot; after 8 draws without a unique id the add
    // fails and nothing has changed.
    for (uint32_t i = 0; unique && db->user != nullptr && i < FP_DB_MAX_FINGERS; ++i) {
      const fp_db_entry_t& e = db->user->entries[i];
      unique = !(e.state == 1 && finger_id_of(e) == fid);
    }
  }
  if (!unique) return FP_TA_ERR_STORE;
  if (db->user == nullptr) {
    // The new record is attached only after every draw has succeeded, so a failed draw leaves no
    // empty record behind.
    auto* user = static_cast<fp_db_user_t*>(fp_ta_malloc(sizeof(fp_db_user_t)));
    if (user == nullptr) return FP_TA_ERR_NO_MEMORY;
    memset(user, 0, sizeof *user);
    user->gid = gid;
    memcpy(user->creation_nonce, creation_nonce, sizeof creation_nonce);
    db->user = user;
  }
  fp_db_entry_t& e = db->user->entries[slot];
  e.state = 1;
  // The slot takes over the caller's buffer itself; it is wiped and freed on removal or destroy.
  e.blob = tmpl->tpl;
  e.blob_size = tmpl->size;
  e.secure_user_id = secure_user_id;
  memcpy(e.template_id, template_id, sizeof template_id);
  if (slot_out != nullptr) *slot_out = slot;
  memcpy(db->user->update_nonce, update_nonce, sizeof update_nonce);
  // Keys bound to the old set of fingers must not stay valid once another
  // finger can unlock them.
  db->authenticator_id = authenticator_id;
  return 0;
}

int32_t fp_db_remove_template(fp_db_t* db, uint32_t gid, uint32_t index) {
  if (db == nullptr || index >= FP_DB_MAX_FINGERS) return FP_TA_ERR_BAD_PARAM;
  fp_db_user_t* user = user_of(db, gid);
  if (user == nullptr) return FP_TA_ERR_NOT_FOUND;
  fp_db_entry_t& e = user->entries[index];
  // Neither the update nonce nor the authenticator id changes on removal. Clearing a slot that was
  // already free just wipes it again.
  e.state = 0;
  wipe_free(e.blob, e.blob_size);
  e.blob = nullptr;
  e.blob_size = 0;
  memset(e.template_id, kWipe, sizeof e.template_id);
  // Once no used slot remains the record goes too, so a later add under any gid starts a fresh
  // record with a new creation nonce.
  if (!has_used_slot(user)) {
    free_user(user);
    db->user = nullptr;
  }
  return 0;
}

int32_t fp_db_find_template(const fp_db_t* db, uint32_t finger_id, uint32_t* index) {
  if (db == nullptr || index == nullptr) return FP_TA_ERR_BAD_PARAM;
  if (db->user == nullptr) return FP_TA_ERR_NOT_FOUND;
  for (uint32_t i = 0; i < FP_DB_MAX_FINGERS; ++i) {
    const fp_db_entry_t& e = db->user->entries[i];
    // Scans slots in order and returns the lowest used one whose finger id matches.
    if (e.state == 1 && finger_id_of(e) == finger_id) {
      *index = i;
      return 0;
    }
  }
  return FP_TA_ERR_NOT_FOUND;
}

int32_t fp_db_find_template_by_blob(const fp_db_t* db, uint8_t* const* blob, uint32_t* index) {
  if (db == nullptr || blob == nullptr || index == nullptr) return FP_TA_ERR_BAD_PARAM;
  if (db->user == nullptr) return FP_TA_ERR_NOT_FOUND;
  for (uint32_t i = 0; i < FP_DB_MAX_FINGERS; ++i) {
    const fp_db_entry_t& e = db->user->entries[i];
    // Compares pointers, not contents: only the very buffer a slot holds is found.
    if (e.state == 1 && e.blob == *blob) {
      *index = i;
      return 0;
    }
  }
  return FP_TA_ERR_NOT_FOUND;
}

int32_t fp_db_template_count(const fp_db_t* db, uint32_t gid, uint32_t* count) {
  if (db == nullptr || count == nullptr) return FP_TA_ERR_BAD_PARAM;
  *count = 0;
  const fp_db_user_t* user = user_of(db, gid);
  // A missing record or another gid counts as zero fingers and succeeds, unlike get_indices, which
  // reports NOT_FOUND.
  if (user == nullptr) return 0;
  for (const fp_db_entry_t& e : user->entries) *count += e.state == 1 ? 1 : 0;
  return 0;
}

int32_t fp_db_get_indices(const fp_db_t* db, uint32_t gid, uint32_t* indices, uint32_t capacity, uint32_t* count) {
  if (db == nullptr || indices == nullptr || count == nullptr || capacity < 1 || capacity > FP_DB_MAX_FINGERS) {
    return FP_TA_ERR_BAD_PARAM;
  }
  // The whole buffer is zeroed first, so unused places read as slot 0; only *count tells how many
  // are real.
  memset(indices, 0, capacity * sizeof *indices);
  *count = 0;
  const fp_db_user_t* user = user_of(db, gid);
  if (user == nullptr) return FP_TA_ERR_NOT_FOUND;
  // Lists used slots in ascending order and stops once capacity is reached.
  for (uint32_t i = 0; i < FP_DB_MAX_FINGERS && *count < capacity; ++i) {
    if (user->entries[i].state == 1) indices[(*count)++] = i;
  }
  return 0;
}

namespace {

// The used slot `index` of `gid`'s record: -501 for an index above 4, -509
// for another gid, no record or a free slot.
int32_t used_slot(const fp_db_t* db, uint32_t gid, uint32_t index, fp_db_entry_t** out) {
  if (db == nullptr || index >= FP_DB_MAX_FINGERS) return FP_TA_ERR_BAD_PARAM;
  fp_db_user_t* user = user_of(db, gid);
  if (user == nullptr || user->entries[index].state != 1) return FP_TA_ERR_NOT_FOUND;
  *out = &user->entries[index];
  return 0;
}

}  // namespace

int32_t fp_db_get_templates(const fp_db_t* db, uint32_t gid, const uint32_t* indices, uint32_t count,
                            template_t* out) {
  if (db == nullptr || indices == nullptr || out == nullptr || count < 1 || count > FP_DB_MAX_FINGERS) {
    return FP_TA_ERR_BAD_PARAM;
  }
  for (uint32_t i = 0; i < count; ++i) {
    fp_db_entry_t* e = nullptr;
    int32_t rc = used_slot(db, gid, indices[i], &e);
    if (rc != 0) return rc;
    // Hands out the slot's own buffer, not a copy; it stays owned by the database. On a bad index
    // the entries already filled keep their values.
    out[i].tpl = e->blob;
    out[i].size = e->blob_size;
  }
  return 0;
}

int32_t fp_db_get_entry(fp_db_t* db, uint32_t gid, uint32_t index, fp_db_entry_t** entry) {
  if (entry == nullptr) return FP_TA_ERR_BAD_PARAM;
  // The pointer aims into the user record, which remove_template frees once the last slot is
  // emptied.
  return used_slot(db, gid, index, entry);
}

int32_t fp_db_get_template_id(const fp_db_t* db, uint32_t gid, uint32_t index, uint8_t out[FP_DB_ID_BYTES]) {
  if (out == nullptr) return FP_TA_ERR_BAD_PARAM;
  fp_db_entry_t* e = nullptr;
  int32_t rc = used_slot(db, gid, index, &e);
  if (rc == 0) memcpy(out, e->template_id, FP_DB_ID_BYTES);
  return rc;
}

int32_t fp_db_get_secure_user_id(const fp_db_t* db, uint32_t gid, uint32_t index, uint64_t* out) {
  if (out == nullptr) return FP_TA_ERR_BAD_PARAM;
  fp_db_entry_t* e = nullptr;
  int32_t rc = used_slot(db, gid, index, &e);
  if (rc == 0) *out = e->secure_user_id;
  return rc;
}

int32_t fp_db_set_secure_user_id(fp_db_t* db, uint32_t gid, uint32_t index, uint64_t value) {
  fp_db_entry_t* e = nullptr;
  int32_t rc = used_slot(db, gid, index, &e);
  if (rc == 0) e->secure_user_id = value;
  return rc;
}

namespace {

int32_t copy_nonce(const fp_db_t* db, uint32_t gid, bool update, uint8_t* out) {
  if (db == nullptr || out == nullptr) return FP_TA_ERR_BAD_PARAM;
  const fp_db_user_t* user = user_of(db, gid);
  if (user == nullptr) return FP_TA_ERR_NOT_FOUND;
  memcpy(out, update ? user->update_nonce : user->creation_nonce, FP_DB_ID_BYTES);
  return 0;
}

}  // namespace

int32_t fp_db_get_creation_nonce(const fp_db_t* db, uint32_t gid, uint8_t out[FP_DB_ID_BYTES]) {
  return copy_nonce(db, gid, false, out);
}

int32_t fp_db_get_update_nonce(const fp_db_t* db, uint32_t gid, uint8_t out[FP_DB_ID_BYTES]) {
  return copy_nonce(db, gid, true, out);
}

int32_t fp_db_move_to_front(fp_db_t* db, uint32_t index) {
  if (db == nullptr || index >= FP_DB_MAX_FINGERS) return FP_TA_ERR_BAD_PARAM;
  if (db->user == nullptr) return FP_TA_ERR_NOT_FOUND;
  fp_db_entry_t* entries = db->user->entries;
  fp_db_entry_t moved = entries[index];
  // Example: index 2 turns slots A B C D E into C A B D E; slots after index stay put and the
  // slot's state is not checked.
  memmove(&entries[1], &entries[0], index * sizeof(fp_db_entry_t));
  entries[0] = moved;
  return 0;
}

int32_t fp_db_read_be32(const uint8_t* bytes, uint32_t* out) {
  if (bytes == nullptr || out == nullptr) return FP_TA_ERR_BAD_PARAM;
  *out = be32(bytes);
  return 0;
}

int32_t fp_db_read_be64(const uint8_t* bytes, uint64_t* out) {
  if (bytes == nullptr || out == nullptr) return FP_TA_ERR_BAD_PARAM;
  *out = be64(bytes);
  return 0;
}

int32_t fp_db_pack(const fp_db_t* db, uint8_t* buffer, uint32_t length, uint32_t* position) {
  if (db == nullptr || position == nullptr) return FP_TA_ERR_BAD_PARAM;
  if (buffer != nullptr) {
    // A real buffer is filled with 0x01 and written from 0; with a null buffer counting starts
    // from the given *position.
    memset(buffer, 0x01, length);
    *position = 0;
  }
  writer w{buffer, length, *position};
  int32_t rc = pack_fields(db, w);
  // On error *position is left as it was.
  if (rc == 0) *position = w.position;
  return rc;
}

int32_t fp_db_pack_range(const fp_db_t* db, uint32_t offset, uint8_t* buffer, uint32_t length) {
  if (db == nullptr || (buffer == nullptr && length != 0)) return FP_TA_ERR_BAD_PARAM;
  writer w{buffer, length, 0, true, offset};
  int32_t rc = pack_fields(db, w);
  if (rc != 0) return rc;
  // Succeeds only when the packed data reaches the end of the window: offset 100 with length 50
  // needs at least 150 packed bytes.
  return static_cast<uint64_t>(offset) + length <= w.position ? 0 : FP_TA_ERR_STORE;
}

int32_t fp_db_packed_size(const fp_db_t* db, uint32_t* size) {
  if (size == nullptr) return FP_TA_ERR_BAD_PARAM;
  uint32_t position = 0;
  // Counting only: nothing is written, and every field below the query length fits.
  int32_t rc = fp_db_pack(db, nullptr, kSizeQueryLength, &position);
  if (rc == 0) *size = position;
  return rc;
}

int32_t fp_db_ctx_packed_size(const fp_ta_context* context, uint32_t* size) {
  if (context == nullptr) return FP_TA_ERR_BAD_PARAM;
  return fp_db_packed_size(context->user_db, size);
}

int32_t fp_db_pack_into(const fp_db_t* db, uint8_t* buffer, uint32_t length) {
  if (db == nullptr || buffer == nullptr) return FP_TA_ERR_BAD_PARAM;
  uint32_t position = 0;
  int32_t rc = fp_db_pack(db, buffer, length, &position);
  if (rc != 0) return rc;
  // A field dropped for not fitting makes position fall short, so any length other than the exact
  // packed size fails.
  return position == length ? 0 : FP_TA_ERR_STORE;
}
