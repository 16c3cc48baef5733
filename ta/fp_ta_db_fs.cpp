#include "fp_ta_db_fs.h"

#include <cstdio>
#include <cstring>

#include "fp_db.h"
#include "fp_db_anchor.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "fp_tee_file.h"

#define FP_TAG "fp_ta_db_fs "

namespace {

// The group whose files the paths name (the last one loaded; fp_ta_state.h).
uint32_t& g_loaded_gid = g_fp_ta_state.db_loaded_gid;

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
  refused,  // a database that is not the one anchored for the group
  lost,     // a database stored under an anchor, found without one
};

// A database that a store of ours wrote says so: the second half of its
// update nonce is a keyed digest of the first half (the nonce is read by
// nothing else; the container is encrypted and authenticated, so the mark
// cannot be taken out of a stored file). Every store anchors its container
// before it writes it, so a marked database whose group has no anchor had
// one: the anchor is what was lost (a blank partition), and an older copy
// of the files must not pass for a database stored before anchors were
// kept. Databases from before anchors carry a random nonce and no mark.
constexpr uint32_t kMarkHalf = FP_DB_ID_BYTES / 2;
constexpr char kMarkLabel[] = "fp database stored under an anchor";

int32_t mark_of(const uint8_t* half, uint8_t* out) {
  uint8_t digest[32];
  if (fp_hmac_sha256(half, kMarkHalf, reinterpret_cast<const uint8_t*>(kMarkLabel), sizeof kMarkLabel - 1,
                     digest) != 0) {
    return FP_TA_ERR_STORE;
  }
  memcpy(out, digest, kMarkHalf);
  return 0;
}

// 0 and the answer in *marked, or -507 when it cannot be told.
int32_t stored_under_anchor(const fp_db_t* db, bool* marked) {
  *marked = false;
  if (db == nullptr || db->user == nullptr) return 0;
  uint8_t mark[kMarkHalf];
  if (mark_of(db->user->update_nonce, mark) != 0) return FP_TA_ERR_STORE;
  *marked = memcmp(mark, db->user->update_nonce + kMarkHalf, kMarkHalf) == 0;
  return 0;
}

// Marks the database before a store (a fresh nonce where it has no mark).
int32_t mark_stored_under_anchor(fp_db_t* db) {
  bool marked = false;
  int32_t rc = stored_under_anchor(db, &marked);
  if (rc != 0 || marked || db == nullptr || db->user == nullptr) return rc;
  uint8_t nonce[FP_DB_ID_BYTES];
  if (fp_secure_random(nonce, kMarkHalf) != 0 || mark_of(nonce, nonce + kMarkHalf) != 0) return FP_TA_ERR_STORE;
  memcpy(db->user->update_nonce, nonce, sizeof nonce);
  return 0;
}

outcome read_database(fp_ta_context* context, const char* path, fp_db_t** db, int32_t* result, uint8_t* digest) {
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
  rc = fp_tee_file_read_container(context->file_handle, buffer, size, path, digest);
  // The container's own length names every byte of the file: bytes after it
  // are damage like any other, not part of a database.
  if (rc == 0 && static_cast<uint64_t>(fp_ta_get_u32(buffer, 0)) + FP_FTS_HEADER_BYTES != size) {
    FP_LOGT(FP_TAG, "%s: %u bytes, its container names %u", path, size, fp_ta_get_u32(buffer, 0) + FP_FTS_HEADER_BYTES);
    rc = FP_TA_ERR_STORE;
  }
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

// The fingers of group `gid` that `db` holds (0 when it cannot say).
uint32_t fingers_of(const fp_db_t* db, uint32_t gid) {
  uint32_t count = 0;
  return db != nullptr && fp_db_template_count(db, gid, &count) == 0 ? count : 0;
}

// Whether the database just read from `file` (container `digest`) is group
// `gid`'s as anchored (loaded), or why not (refused, lost). A database
// without an anchor (stored before anchors were kept) is taken once and
// anchored, unless it holds another group's fingers, is a container another
// group has anchored (refused), or was stored under an anchor (lost). The
// anchor of a store that a power cut interrupted is confirmed with the
// container taken.
outcome admit(const fp_db_t* db, uint32_t gid, fp_db_anchor* anchor, const char* main_path, const char* file,
              const uint8_t* digest) {
  if (db->user != nullptr && db->user->gid != gid) {
    FP_LOGT(FP_TAG, "%s holds gid %u, not %u: refused", file, db->user->gid, gid);
    return outcome::refused;
  }
  if (anchor->found) {
    if (!fp_db_anchor_accepts(anchor, main_path, digest)) {
      FP_LOGT(FP_TAG, "%s is not the database anchored for gid %u (seq %u): refused", file, gid, anchor->sequence);
      return outcome::refused;
    }
    // A record written before the counts were kept claims no finger: it
    // learns the count of the container it takes, so that a later loss of
    // the files is seen as one.
    if (anchor->has_pending || !anchor->has_current || anchor->current_count != fingers_of(db, gid)) {
      memcpy(anchor->current, digest, FP_DB_ANCHOR_DIGEST_BYTES);
      anchor->has_current = true;
      anchor->current_count = fingers_of(db, gid);
      anchor->has_pending = false;
      int32_t rc = fp_db_anchor_write(anchor);
      if (rc != 0) FP_LOGT(FP_TAG, "anchor of gid %u not confirmed, ret:%d", gid, static_cast<int>(rc));
    }
    return outcome::loaded;
  }
  bool elsewhere = false;
  int32_t rc = fp_db_anchor_held_elsewhere(gid, digest, &elsewhere);
  if (rc != 0 || elsewhere) {
    FP_LOGT(FP_TAG, "%s is another group's database: refused", file);
    return outcome::refused;
  }
  bool marked = false;
  if (stored_under_anchor(db, &marked) != 0 || marked) {
    FP_LOGT(FP_TAG, "%s was stored under an anchor that gid %u no longer has: lost", file, gid);
    return outcome::lost;
  }
  memcpy(anchor->current, digest, FP_DB_ANCHOR_DIGEST_BYTES);
  anchor->has_current = true;
  anchor->current_count = fingers_of(db, gid);
  rc = fp_db_anchor_write(anchor);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "%s taken without an anchor, ret:%d", file, static_cast<int>(rc));
  } else {
    FP_LOGT(FP_TAG, "%s anchored for gid %u", file, gid);
  }
  return outcome::loaded;
}

// One file: its database, checked against the anchor.
outcome load_file(fp_ta_context* context, uint32_t gid, fp_db_anchor* anchor, const char* path, int32_t* result) {
  uint8_t digest[FP_FTS_DIGEST_BYTES];
  outcome o = read_database(context, path, &context->user_db, result, digest);
  if (o != outcome::loaded) return o;
  o = admit(context->user_db, gid, anchor, context->db_path, path, digest);
  if (o != outcome::loaded) fp_db_destroy(&context->user_db);
  return o;
}

}  // namespace

int32_t fp_db_load(fp_ta_context* context, uint32_t gid) {
  if (context == nullptr) return FP_TA_ERR_BAD_PARAM;
  if (context->user_db != nullptr) fp_db_destroy(&context->user_db);
  context->file_handle = 0;
  memset(context->db_path, 0, sizeof context->db_path);
  snprintf(context->db_path, sizeof context->db_path, FP_DB_FOLDER "user_data_%d", static_cast<int>(gid));
  snprintf(context->db_backup_path, sizeof context->db_backup_path, FP_DB_FOLDER "user_data_%d.bak",
           static_cast<int>(gid));
  g_loaded_gid = gid;
  const char* main_path = context->db_path;
  const char* backup_path = context->db_backup_path;

  // Without the anchors no file can be told from an older copy: nothing is
  // loaded, and nothing can be stored over the files.
  fp_db_anchor anchor;
  int32_t rc = fp_db_anchor_read(gid, main_path, &anchor);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "anchors unreadable, ret:%d: %s not loaded", static_cast<int>(rc), main_path);
    return FP_TA_ERR_STORE;
  }

  int32_t result = 0;
  outcome main = exists(main_path) ? load_file(context, gid, &anchor, main_path, &result) : outcome::empty;
  if (main == outcome::loaded) {
    fp_tee_file_close(context->file_handle);
    return result;
  }
  if (result == FP_TA_ERR_NO_MEMORY) {
    fp_tee_file_close(context->file_handle);
    return result;
  }
  // The main file is missing, empty, unusable or not the anchored one. A
  // backup is only ever written complete before the main file is touched, so
  // when it reads back as the anchored database it is the newest whole one:
  // it takes the main file's place.
  int32_t backup_result = 0;
  outcome backup = exists(backup_path) ? load_file(context, gid, &anchor, backup_path, &backup_result) : outcome::empty;
  if (backup == outcome::loaded) {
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
  if (main == outcome::lost || backup == outcome::lost) {
    // Nothing is loaded and nothing can be stored over the files: the
    // framework hears of the loss, and the files stay as they are.
    FP_LOGT(FP_TAG, "gid %d: its database was anchored, its anchor is gone: not loaded", static_cast<int>(gid));
    return FP_TA_ERR_STORE;
  }
  if (main == outcome::failed || backup_result == FP_TA_ERR_NO_MEMORY) {
    // No database at all rather than an empty one that the next store would
    // write over the fingers of the unreadable file.
    FP_LOGT(FP_TAG, "no usable database for gid %d, ret:%d", static_cast<int>(gid), static_cast<int>(result));
    return result != 0 ? result : FP_TA_ERR_STORE;
  }
  if (main == outcome::refused || backup == outcome::refused) {
    // An older copy of the group's database, or another group's: its
    // fingers are not this group's now. The group starts empty; the files
    // stay as they are until the group's next store replaces them.
    FP_LOGT(FP_TAG, "gid %d starts empty: its files are not its anchored database", static_cast<int>(gid));
    rc = fp_db_create(&context->user_db, nullptr, 0);
    return rc != 0 ? rc : FP_TA_ERR_STORE;
  }
  // Neither file holds anything. When the record says the group's database
  // held fingers, they were lost, not never stored: the framework must hear
  // it, and no empty group may be stored over the record (a file put back
  // is still taken).
  const uint32_t recorded = fp_db_anchor_fingers(&anchor);
  if (recorded > 0) {
    FP_LOGT(FP_TAG, "gid %d: its database is missing or empty, the anchor records %u finger(s)",
            static_cast<int>(gid), recorded);
    return FP_TA_ERR_STORE;
  }
  // Nothing stored yet (or only an interrupted first store): start empty.
  return fp_db_create(&context->user_db, nullptr, 0);
}

namespace {

// When the group's last store did not get to confirm its container, the
// container a load would take now (the main file, else the backup) is the
// current one: the anchor keeps only it before it takes the next. 0, or -504
// when that container could not be looked at (nothing may be dropped then).
int32_t settle(const fp_ta_context* context, fp_db_anchor* anchor) {
  if (!anchor->has_pending) return 0;
  uint8_t digest[FP_FTS_DIGEST_BYTES];
  const char* on_disk = exists(context->db_path) ? context->db_path : context->db_backup_path;
  const int32_t rc = fp_tee_file_digest(on_disk, digest);
  if (rc == FP_TA_ERR_OUT_OF_MEMORY) return FP_TA_ERR_NO_MEMORY;
  if (rc == 0 && fp_db_anchor_accepts(anchor, context->db_path, digest)) {
    if (memcmp(anchor->pending, digest, FP_DB_ANCHOR_DIGEST_BYTES) == 0) anchor->current_count = anchor->pending_count;
    memcpy(anchor->current, digest, FP_DB_ANCHOR_DIGEST_BYTES);
    anchor->has_current = true;
  }
  anchor->has_pending = false;
  return 0;
}

}  // namespace

namespace {

// The packed database as a container's plaintext, piece by piece.
int32_t packed_piece(void* db, uint32_t offset, uint8_t* out, uint32_t length) {
  return fp_db_pack_range(static_cast<const fp_db_t*>(db), offset, out, length);
}

// fp_db_store of a database already marked.
int32_t store_marked(fp_ta_context* context, uint32_t* size, uint32_t packed) {
  // The database is packed into the file's container a block at a time, as
  // each pass over the container needs it: the templates are held once, by
  // the database, and never a second time in a packed copy.
  fp_fts_stream stream;
  int32_t rc = fp_fts_stream_open(&stream, packed, packed_piece, context->user_db);
  if (rc != 0) {
    fp_fts_stream_close(&stream);
    return rc == FP_TA_ERR_OUT_OF_MEMORY ? FP_TA_ERR_NO_MEMORY : FP_TA_ERR_STORE;
  }
  int32_t result = 0;
  fp_db_anchor anchor;
  uint8_t digest[FP_FTS_DIGEST_BYTES];
  if ((rc = fp_tee_file_seal_stream(context->db_backup_path, context->file_handle, &stream)) != 0) {
    FP_LOGT(FP_TAG, "write  %s failed, iRet:%d", context->db_backup_path, static_cast<int>(rc));
    result = FP_TA_ERR_STORE;
  } else if (context->db_path[0] == '\0') {
    // No group loaded: there is no file to write.
    FP_LOGT(FP_TAG, "write  %s failed, iRet:%d", context->db_backup_path, FP_TA_ERR_IO);
    result = FP_TA_ERR_STORE;
  } else if (fp_fts_stream_digest(&stream, digest) != 0 ||
             (rc = fp_db_anchor_read(g_loaded_gid, context->db_path, &anchor)) != 0) {
    FP_LOGT(FP_TAG, "anchors unreadable, ret:%d: %s not written", static_cast<int>(rc), context->db_path);
    result = FP_TA_ERR_STORE;
  } else {
    // The new container is anchored, beside the current one, before any
    // file changes: a power cut from here on leaves one of the two on disk,
    // and the anchor takes either.
    rc = settle(context, &anchor);
    memcpy(anchor.pending, digest, sizeof digest);
    anchor.has_pending = true;
    anchor.pending_count = fingers_of(context->user_db, g_loaded_gid);
    if (rc != 0) {
      result = rc;
    } else if ((rc = fp_db_anchor_write(&anchor)) != 0) {
      FP_LOGT(FP_TAG, "anchor of %s not written, ret:%d", context->db_path, static_cast<int>(rc));
      result = FP_TA_ERR_STORE;
    } else if ((rc = fp_tee_file_write_stream(context->db_backup_path, context->file_handle, &stream)) != 0) {
      // The backup is complete and on storage before the main file is touched.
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
        // From now on only the new container is the group's database. A
        // confirmation that fails leaves the old one taken too until the
        // next load or store settles the anchor; the database is stored.
        memcpy(anchor.current, digest, sizeof digest);
        anchor.has_current = true;
        anchor.current_count = anchor.pending_count;
        anchor.has_pending = false;
        rc = fp_db_anchor_write(&anchor);
        if (rc != 0) FP_LOGT(FP_TAG, "anchor of %s not confirmed, ret:%d", context->db_path, static_cast<int>(rc));
      }
    }
  }
  fp_fts_stream_close(&stream);
  return result;
}

}  // namespace

int32_t fp_db_store(fp_ta_context* context, uint32_t* size) {
  if (context == nullptr || size == nullptr) return FP_TA_ERR_BAD_PARAM;
  uint32_t packed = 0;
  if (fp_db_packed_size(context->user_db, &packed) != 0) return FP_TA_ERR_BAD_PARAM;
  // The mark goes into the database in memory only with the store: a store
  // that fails leaves the nonce as it was.
  uint8_t nonce_before[FP_DB_ID_BYTES] = {};
  fp_db_user_t* user = context->user_db != nullptr ? context->user_db->user : nullptr;
  if (user != nullptr) memcpy(nonce_before, user->update_nonce, sizeof nonce_before);
  if (mark_stored_under_anchor(context->user_db) != 0) return FP_TA_ERR_STORE;
  const int32_t result = store_marked(context, size, packed);
  if (result != 0 && user != nullptr) memcpy(user->update_nonce, nonce_before, sizeof nonce_before);
  return result;
}
