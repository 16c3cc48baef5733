// Template database files: stores through a complete backup, loads that
// survive a power cut at any step of a store, and the bytes on disk read by
// outside tools.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fp_db.h"
#include "fp_db_anchor.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_platform.h"
#include "fp_tee_file.h"
#include "ta_test_util.h"
#include "tee/file_faults.h"
#include "tee/heap.h"
#include "tee/log.h"
#include "tee/device_secret.h"
#include "tee/random.h"
#include "tee/rpmb.h"

namespace {

using fp::test::file_exists;
using fp::test::read_file;
using fp::test::write_file;

constexpr uint32_t kGid = 3;
const std::string kMain = "/data/system/users/0/fpdata/user_data_3";
const std::string kBackup = kMain + ".bak";

// The fingers of a database, as template ids in slot order (for comparing sets).
std::vector<std::string> fingers(const fp_db_t* db) {
  std::vector<std::string> out;
  if (db == nullptr) return {"<no database>"};
  for (uint32_t i = 0; i < FP_DB_MAX_FINGERS; ++i) {
    uint8_t id[32];
    if (fp_db_get_template_id(db, kGid, i, id) == 0) out.push_back(fp::test::to_hex(id, 32));
  }
  return out;
}

class DbFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_clear();
    tee_fs_faults_clear();
    fp::test::install_test_device_secret();
    ctx_ = fp_ta_get_context();
    if (ctx_->user_db != nullptr) fp_db_destroy(&ctx_->user_db);
    memset(ctx_, 0, sizeof *ctx_);
    ctx_->active_gid = kGid;
  }
  void TearDown() override {
    tee_fs_faults_clear();
    tee_random_use_system();
    if (ctx_->user_db != nullptr) fp_db_destroy(&ctx_->user_db);
  }

  void add_fingers(int n, uint32_t size = 64) {
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<uint8_t*>(fp_ta_malloc(size));
      for (uint32_t k = 0; k < size; ++k) p[k] = static_cast<uint8_t>(k * 3 + i + 1);
      template_t t{p, size};
      ASSERT_EQ(fp_db_add_fingerprint(ctx_->user_db, kGid, 100 + i, &t, nullptr), 0);
    }
  }

  // Stores a database of `n` fingers and returns its fingers.
  std::vector<std::string> store_set(int n) {
    EXPECT_EQ(fp_db_load(ctx_, kGid), 0);
    add_fingers(n);
    uint32_t size = 0;
    EXPECT_EQ(fp_db_store(ctx_, &size), 0);
    return fingers(ctx_->user_db);
  }

  // Stores the database that `packed` holds as the group's files.
  void store_bytes(const std::vector<uint8_t>& packed, uint32_t* size) {
    ASSERT_EQ(fp_db_load(ctx_, kGid), 0);
    fp_db_destroy(&ctx_->user_db);
    ASSERT_EQ(fp_db_create(&ctx_->user_db, packed.data(), static_cast<uint32_t>(packed.size())), 0);
    ASSERT_EQ(fp_db_store(ctx_, size), 0);
  }

  std::vector<std::string> reload() {
    int32_t rc = fp_db_load(ctx_, kGid);
    EXPECT_EQ(rc, 0);
    return fingers(ctx_->user_db);
  }

  std::string host(const std::string& p) const { return root_.host(p); }

  // The database in memory written as a store from before anchors were kept
  // wrote it: the container of the packed database with a fresh random
  // update nonce (such a store marked nothing), and no anchor touched.
  void write_as_before_anchors() {
    ASSERT_NE(ctx_->user_db, nullptr);
    ASSERT_NE(ctx_->user_db->user, nullptr);
    ASSERT_EQ(fp_secure_random(ctx_->user_db->user->update_nonce, FP_DB_ID_BYTES), 0);
    uint32_t size = 0;
    ASSERT_EQ(fp_db_packed_size(ctx_->user_db, &size), 0);
    std::vector<uint8_t> packed(size);
    ASSERT_EQ(fp_db_pack_into(ctx_->user_db, packed.data(), size), 0);
    ASSERT_EQ(fp_tee_file_write(kMain.c_str(), 0, packed.data(), size), 0);
  }

  fp::test::DeviceRoot root_;
  fp_ta_context* ctx_ = nullptr;
};

TEST_F(DbFiles, FirstStoreAndLoadBack) {
  ASSERT_EQ(fp_db_load(ctx_, kGid), 0);  // nothing stored: empty database
  EXPECT_STREQ(ctx_->db_path, kMain.c_str());
  EXPECT_STREQ(ctx_->db_backup_path, kBackup.c_str());
  uint32_t count = 9;
  fp_db_template_count(ctx_->user_db, kGid, &count);
  EXPECT_EQ(count, 0u);
  add_fingers(2, 3000);
  uint32_t packed = 0, size = 0;
  ASSERT_EQ(fp_db_packed_size(ctx_->user_db, &packed), 0);
  ASSERT_EQ(fp_db_store(ctx_, &size), 0);
  EXPECT_EQ(size, packed);
  EXPECT_EQ(fp::test::log_has("\"fp_ta_db_fs \"\"delete  " + kMain + " failed, maybe write db at first time."), 1u);
  EXPECT_TRUE(file_exists(host(kMain)));
  EXPECT_FALSE(file_exists(host(kBackup)));
  EXPECT_EQ(read_file(host(kMain)).size(), packed + 52);
  std::vector<std::string> stored = fingers(ctx_->user_db);
  uint64_t auth_id = ctx_->user_db->authenticator_id;
  EXPECT_EQ(reload(), stored);
  EXPECT_EQ(ctx_->user_db->authenticator_id, auth_id);
  // Another group has its own files.
  ASSERT_EQ(fp_db_load(ctx_, 4), 0);
  fp_db_template_count(ctx_->user_db, 4, &count);
  EXPECT_EQ(count, 0u);
}

TEST_F(DbFiles, OutsideToolsReadTheStoredFile) {
  store_set(2);
  std::string plain;
  std::string secret = fp::test::to_hex(fp::test::test_device_secret());
  ASSERT_EQ(fp::test::run_command(fp::test::python_tool("fp_secure_file.py") + " " + secret, read_file(host(kMain)),
                                  &plain),
            0);
  std::string parsed;
  ASSERT_EQ(fp::test::run_command(fp::test::python_tool("fp_db_format.py") + " parse",
                                  std::vector<uint8_t>(plain.begin(), plain.end()), &parsed),
            0);
  std::vector<std::string> ids = fingers(ctx_->user_db);
  EXPECT_NE(parsed.find("version 4\n"), std::string::npos);
  EXPECT_NE(parsed.find("gid 3\n"), std::string::npos);
  EXPECT_NE(parsed.find("slot 0 used id " + ids[0]), std::string::npos);
  EXPECT_NE(parsed.find("slot 1 used id " + ids[1]), std::string::npos);
  EXPECT_NE(parsed.find("slot 2 free"), std::string::npos);
}

// A packed database (big-endian, version 4) built here byte by byte; a blob
// size of 0 is a free slot, a null `blob_sizes` no user.
std::vector<uint8_t> packed_by_hand(const uint32_t* blob_sizes) {
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  auto run = [&](uint8_t first, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(first + k * 7));
  };
  u32(0xABAD1DEA);
  out.push_back(4);
  u32(0x01234567);  // authenticator id
  u32(0x89ABCDEF);
  u32(blob_sizes != nullptr ? 1 : 0);
  u32(0xBEEFF00D);
  if (blob_sizes != nullptr) {
    u32(kGid);
    u32(0xBADC0FFE);
    run(0x10, 32);  // creation nonce
    // The update nonce as a store marks it: its second half is HMAC-SHA256
    // under the label "fp database stored under an anchor" over the first.
    run(0x20, 16);
    static const char kLabel[] = "fp database stored under an anchor";
    uint8_t mac[32];
    unsigned int mac_length = 0;
    HMAC(EVP_sha256(), kLabel, static_cast<int>(sizeof kLabel - 1), out.data() + out.size() - 16, 16, mac,
         &mac_length);
    out.insert(out.end(), mac, mac + 16);
    for (uint32_t i = 0; i < FP_DB_MAX_FINGERS; ++i) {
      if (blob_sizes[i] == 0) {
        u32(0);
        continue;
      }
      u32(1);
      run(static_cast<uint8_t>(0x40 + i), 32);  // template id
      u32(0);  // secure user id
      u32(1000 + i);
      u32(blob_sizes[i]);
      out.push_back('V');
      run(static_cast<uint8_t>(i * 31), blob_sizes[i] - 1);
    }
  }
  u32(0xB105F00D);
  return out;
}

// The stored file's plaintext, decrypted by the outside tool, is exactly the
// database built by hand, and the file is the container that sealing that
// plaintext whole with the file's IV gives (the database is written a block
// at a time, a template of 70001 bytes across several); a load gives every slot its template's bytes (taken
// from the hand-built bytes), and a second store the same file again. The
// used slots sit first, last, between free ones, everywhere or nowhere.
TEST_F(DbFiles, StoredFileHoldsExactlyThePackedDatabase) {
  const std::string secret = fp::test::to_hex(fp::test::test_device_secret());
  auto stored_plaintext = [&] {
    std::string plain;
    EXPECT_EQ(fp::test::run_command(fp::test::python_tool("fp_secure_file.py") + " " + secret,
                                    read_file(host(kMain)), &plain),
              0);
    return std::vector<uint8_t>(plain.begin(), plain.end());
  };
  // The container of the whole packed database sealed at once with the IV
  // the stored file has (by the Python reader's own code): what writing the
  // database in one buffer would have stored.
  auto sealed_whole = [&](const std::vector<uint8_t>& plain) {
    const std::vector<uint8_t> file = read_file(host(kMain));
    std::string container;
    EXPECT_EQ(fp::test::run_command(fp::test::python_tool("fp_secure_file.py") + " " + secret + " --seal " +
                                        fp::test::to_hex(file.data() + 36, 16),
                                    plain, &container),
              0);
    return std::vector<uint8_t>(container.begin(), container.end());
  };
  const uint32_t layouts[][FP_DB_MAX_FINGERS] = {
      {4099, 0, 0, 1, 70001}, {0, 0, 0, 0, 5000}, {300, 0, 0, 0, 0}, {10, 20, 30, 40, 50}, {0, 0, 0, 0, 0},
  };
  for (size_t n = 0; n <= std::size(layouts); ++n) {
    const uint32_t* sizes = n < std::size(layouts) ? layouts[n] : nullptr;  // the last case: no user
    SCOPED_TRACE(n);
    const std::vector<uint8_t> want = packed_by_hand(sizes);
    uint32_t size = 0;
    ASSERT_NO_FATAL_FAILURE(store_bytes(want, &size));
    EXPECT_EQ(size, want.size());
    EXPECT_EQ(read_file(host(kMain)).size(), want.size() + 52);
    EXPECT_TRUE(stored_plaintext() == want);
    EXPECT_TRUE(read_file(host(kMain)) == sealed_whole(want));

    ASSERT_EQ(fp_db_load(ctx_, kGid), 0);
    ASSERT_NE(ctx_->user_db, nullptr);
    EXPECT_EQ(ctx_->user_db->authenticator_id, 0x0123456789ABCDEFull);
    EXPECT_EQ(ctx_->user_db->user != nullptr, sizes != nullptr);
    for (uint32_t i = 0; sizes != nullptr && i < FP_DB_MAX_FINGERS; ++i) {
      const fp_db_entry_t& e = ctx_->user_db->user->entries[i];
      ASSERT_EQ(e.state, sizes[i] != 0 ? 1u : 0u) << "slot " << i;
      if (sizes[i] == 0) continue;
      // The template is the last bytes of its slot record in the hand-built file.
      size_t end = 4 + 1 + 8 + 4 + 4 + 4 + 4 + 32 + 32;
      for (uint32_t k = 0; k <= i; ++k) end += 4 + (sizes[k] != 0 ? 32 + 8 + 4 + sizes[k] : 0);
      ASSERT_EQ(e.blob_size, sizes[i]);
      EXPECT_TRUE(std::equal(e.blob, e.blob + e.blob_size, want.begin() + static_cast<long>(end - sizes[i])))
          << "slot " << i;
    }
    ASSERT_EQ(fp_db_store(ctx_, &size), 0);
    EXPECT_TRUE(stored_plaintext() == want);
  }
}

// Loading a database whose used slots lie between free ones, with each
// allocation failing in turn: no database and no leak (the sweep checks),
// the file unchanged; without failures, every slot's template as stored.
TEST_F(DbFiles, EveryAllocationOfALoadFailsCleanly) {
  const uint32_t sizes[FP_DB_MAX_FINGERS] = {0, 2000, 0, 3000, 1000};
  const std::vector<uint8_t> want = packed_by_hand(sizes);
  uint32_t size = 0;
  ASSERT_NO_FATAL_FAILURE(store_bytes(want, &size));
  const std::vector<uint8_t> file = read_file(host(kMain));
  fp_db_destroy(&ctx_->user_db);
  int runs = fp::test::sweep_allocation_failures(
      [&] {
        int32_t rc = fp_db_load(ctx_, kGid);
        if (rc == 0) {
          for (uint32_t i = 0; i < FP_DB_MAX_FINGERS; ++i) {
            EXPECT_EQ(ctx_->user_db->user->entries[i].blob_size, sizes[i]);
          }
          std::vector<uint8_t> packed(want.size());
          EXPECT_EQ(fp_db_pack_into(ctx_->user_db, packed.data(), static_cast<uint32_t>(packed.size())), 0);
          EXPECT_TRUE(packed == want);
        }
        return rc;
      },
      [&](int, int result) {
        EXPECT_EQ(result, FP_TA_ERR_NO_MEMORY);
        EXPECT_EQ(ctx_->user_db, nullptr);
        EXPECT_EQ(read_file(host(kMain)), file);
        EXPECT_FALSE(file_exists(host(kBackup)));
      },
      [&] {
        if (ctx_->user_db != nullptr) fp_db_destroy(&ctx_->user_db);
      });
  EXPECT_GE(runs, 5);  // the file, the database, its user and three templates
}

// A power cut at every step of a store, cut before the step or inside it,
// the anchor's two writes included; after the reboot the load finds the old
// or the new fingers, never none, also when the power goes again during the
// load's own writes. The load confirms what it took: the other set's
// container, put in its place afterwards, is refused.
TEST_F(DbFiles, PowerCutAtEveryStepOfAStore) {
  const std::vector<std::string> old_set = store_set(2);
  ASSERT_EQ(old_set.size(), 2u);
  // How many steps one store takes: anchor the new container as pending,
  // write the backup, delete, rename, confirm the anchor.
  tee_fs_faults_clear();
  uint32_t size = 0;
  ASSERT_EQ(fp_db_store(ctx_, &size), 0);
  const uint32_t steps = tee_fs_step_count();
  ASSERT_EQ(steps, 5u);

  struct Cut {
    uint32_t step;
    bool inside;
    uint32_t torn;
    bool expect_new;
  } cuts[] = {
      {1, false, 0, false},   // before the new container is anchored
      {1, true, 0, false},    // anchored as pending, its answer lost
      {2, false, 0, false},   // before the backup is written
      {2, true, 0, false},    // backup torn to nothing
      {2, true, 60, false},   // backup torn inside the header and ciphertext
      {3, false, 0, false},   // after the backup write, before the delete
      {3, true, 0, true},     // the delete happened: only the backup holds a database
      {4, false, 0, true},    // before the rename
      {4, true, 0, true},     // the rename happened, its caller never heard
      {5, false, 0, true},    // in place, the anchor still pending
      {5, true, 0, true},     // confirmed, its answer lost
  };
  const std::vector<uint8_t> old_file = read_file(host(kMain));
  const std::string partition = host(TEE_RPMB_PARTITION_PATH);
  const std::vector<uint8_t> old_anchors = read_file(partition);
  for (const Cut& c : cuts) {
    SCOPED_TRACE(::testing::Message() << "step " << c.step << (c.inside ? " inside" : " before") << " torn " << c.torn);
    // A device with the old set on disk, anchored, and in memory; then one
    // more finger in memory.
    write_file(partition, old_anchors);
    write_file(host(kMain), old_file);
    std::remove(host(kBackup).c_str());
    ASSERT_EQ(reload(), old_set);
    add_fingers(1);
    const std::vector<std::string> new_set = fingers(ctx_->user_db);
    tee_fs_faults_clear();
    if (c.inside) {
      tee_fs_crash_inside_step(c.step, c.torn);
    } else {
      tee_fs_crash_before_step(c.step);
    }
    const int32_t stored = fp_db_store(ctx_, &size);
    EXPECT_EQ(stored != 0, c.step < 5) << "the database is stored once the rename is done";
    tee_fs_faults_clear();  // reboot: the memory copy is gone, the files decide
    const std::vector<uint8_t> left_backup = file_exists(host(kBackup)) ? read_file(host(kBackup)) : std::vector<uint8_t>();
    fp_db_destroy(&ctx_->user_db);
    const std::vector<std::string>& expect = c.expect_new ? new_set : old_set;
    // The load's own writes (it confirms the anchor of what it took, and
    // puts a backup it took in the main file's place) cut too, before or
    // inside: it still gives that set, and so does the load after the
    // reboot.
    if (c.step % 2 == 0) {
      tee_fs_crash_before_step(1);
    } else {
      tee_fs_crash_inside_step(1, 0);
    }
    EXPECT_EQ(reload(), expect) << "the load cut";
    // It has something to write unless the anchor already held only what it took.
    EXPECT_EQ(tee_fs_crashed() != 0, !(c.step == 1 && !c.inside) && !(c.step == 5 && c.inside));
    tee_fs_faults_clear();
    fp_db_destroy(&ctx_->user_db);
    EXPECT_EQ(reload(), expect);

    // The set that did not come back (when a whole container of it is
    // left) is not taken any more.
    const std::vector<uint8_t> other = c.expect_new ? old_file : left_backup;
    const bool whole = other.size() > 52 && other.size() == 52u + (other[0] | other[1] << 8 | other[2] << 16);
    if (whole && other != read_file(host(kMain))) {
      write_file(host(kMain), other);
      std::remove(host(kBackup).c_str());
      EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
      EXPECT_EQ(fingers(ctx_->user_db).size(), 0u);
    }
  }
}

TEST_F(DbFiles, UnusableMainFileFallsBackToTheBackup) {
  const std::vector<std::string> set = store_set(2);
  const std::vector<uint8_t> good = read_file(host(kMain));
  struct Case {
    const char* what;
    std::vector<uint8_t> main;
    size_t reported;  // an unreadable main file is named in the log
  } cases[] = {
      {"zero-length main file", {}, 0},
      {"main file with a flipped ciphertext byte", [&] {
         std::vector<uint8_t> b = good;
         b[60] ^= 1;
         return b;
       }(), 1},
      {"main file cut short", std::vector<uint8_t>(good.begin(), good.begin() + 40), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(host(kBackup), good);
    write_file(host(kMain), c.main);
    tee_log_clear();
    EXPECT_EQ(reload(), set);
    EXPECT_EQ(fp::test::log_has(kMain + " unusable (-1), loaded "), c.reported);  // the line is cut at 119
    // The backup took the main file's place.
    EXPECT_EQ(read_file(host(kMain)), good);
    EXPECT_FALSE(file_exists(host(kBackup)));
  }
}

TEST_F(DbFiles, UnusableMainFileWithoutBackupIsNotOverwritten) {
  store_set(2);
  std::vector<uint8_t> bad = read_file(host(kMain));
  bad[bad.size() - 1] ^= 0x40;
  write_file(host(kMain), bad);
  EXPECT_EQ(fp_db_load(ctx_, kGid), -1);
  EXPECT_EQ(fp::test::log_has("\"fp_ta_db_fs \"\"read templat failed !\""), 1u);
  EXPECT_EQ(ctx_->user_db, nullptr);
  uint32_t size = 0;
  EXPECT_NE(fp_db_store(ctx_, &size), 0);
  EXPECT_EQ(read_file(host(kMain)), bad);
  EXPECT_FALSE(file_exists(host(kBackup)));

  // A file that decrypts but is no database: the same.
  const uint8_t junk[] = "not a database";
  ASSERT_EQ(fp_tee_file_write(kMain.c_str(), 0, junk, sizeof junk), 0);
  EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
  EXPECT_EQ(ctx_->user_db, nullptr);

  // A zero-length or missing main file, while the anchor records the two
  // fingers stored: a loss, not an empty group; nothing can be stored over it.
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "missing" : "zero-length");
    if (remove) {
      std::remove(host(kMain).c_str());
    } else {
      write_file(host(kMain), {});
    }
    EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
    EXPECT_GE(fp::test::log_has("\"fp_ta_db_fs \"\"gid 3: its database is missing or empty, the anchor records 2 "
                                "finger(s)\""),
              1u);
    EXPECT_EQ(ctx_->user_db, nullptr);
    EXPECT_NE(fp_db_store(ctx_, &size), 0);
    EXPECT_FALSE(file_exists(host(kBackup)));
  }
}

// A record written before the counts were kept (zeros at bytes 112..119)
// still takes its database; the load teaches it the count, so that the files
// lost afterwards are a loss and not an empty group.
TEST_F(DbFiles, ARecordWithoutCountsLearnsThemOnLoad) {
  const std::vector<std::string> stored = store_set(2);
  fp_db_anchor anchor;
  ASSERT_EQ(fp_db_anchor_read(kGid, kMain.c_str(), &anchor), 0);
  ASSERT_TRUE(anchor.found);
  uint8_t block[TEE_RPMB_BLOCK_BYTES];
  ASSERT_EQ(qsee_rpmb_read(static_cast<uint32_t>(anchor.slot), block), 0);
  memset(block + 112, 0, 8);
  ASSERT_EQ(qsee_rpmb_write(static_cast<uint32_t>(anchor.slot), block), 0);
  ASSERT_EQ(fp_db_anchor_read(kGid, kMain.c_str(), &anchor), 0);
  ASSERT_EQ(fp_db_anchor_fingers(&anchor), 0u);

  ASSERT_EQ(fp_db_load(ctx_, kGid), 0);
  EXPECT_EQ(fingers(ctx_->user_db), stored);
  ASSERT_EQ(fp_db_anchor_read(kGid, kMain.c_str(), &anchor), 0);
  EXPECT_EQ(fp_db_anchor_fingers(&anchor), 2u);
  std::remove(host(kMain).c_str());
  EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
  EXPECT_EQ(ctx_->user_db, nullptr);
}

// A valid container followed by bytes of no container is damage like any
// other: refused, nothing stored over it; the same bytes without the tail
// load again.
TEST_F(DbFiles, BytesAfterTheContainerAreRefused) {
  const std::vector<std::string> stored = store_set(1);
  const std::vector<uint8_t> file = read_file(host(kMain));
  std::vector<uint8_t> longer = file;
  longer.push_back(0);
  write_file(host(kMain), longer);
  EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
  EXPECT_EQ(ctx_->user_db, nullptr);
  write_file(host(kMain), file);
  ASSERT_EQ(fp_db_load(ctx_, kGid), 0);
  EXPECT_EQ(fingers(ctx_->user_db), stored);
}

TEST_F(DbFiles, FailedStoresKeepWhatWasStored) {
  const std::vector<std::string> old_set = store_set(1);
  const std::vector<uint8_t> old_file = read_file(host(kMain));
  add_fingers(1);
  const std::vector<std::string> new_set = fingers(ctx_->user_db);
  uint32_t size = 77;
  // The backup cannot be written: the main file is untouched.
  tee_fs_fail_writes(1);
  EXPECT_EQ(fp_db_store(ctx_, &size), FP_TA_ERR_STORE);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(fp::test::log_has("\"fp_ta_db_fs \"\"write  " + kBackup + " failed, iRet:-5\""), 1u);
  EXPECT_EQ(read_file(host(kMain)), old_file);
  // A short write is a failed write too.
  tee_fs_short_write(20);
  EXPECT_EQ(fp_db_store(ctx_, &size), FP_TA_ERR_STORE);
  EXPECT_EQ(read_file(host(kMain)), old_file);
  // The delete fails: the rename replaces the main file anyway.
  tee_fs_fail_removes(1);
  EXPECT_EQ(fp_db_store(ctx_, &size), 0);
  EXPECT_EQ(reload(), new_set);
  // The rename fails: the backup holds the new data and the next load takes it.
  add_fingers(1);
  const std::vector<std::string> newest = fingers(ctx_->user_db);
  tee_fs_fail_renames(1);
  EXPECT_EQ(fp_db_store(ctx_, &size), FP_TA_ERR_STORE);
  EXPECT_EQ(reload(), newest);

  // A store after a failed one settles the anchor first: of the two
  // containers the failed store left accepted, it keeps the one on disk, and
  // anchors its own; the other is refused afterwards.
  const std::vector<uint8_t> confirmed = read_file(host(kMain));
  add_fingers(1);
  tee_fs_fail_renames(1);
  EXPECT_EQ(fp_db_store(ctx_, &size), FP_TA_ERR_STORE);
  const std::vector<uint8_t> unconfirmed = read_file(host(kBackup));
  ASSERT_EQ(fp_db_remove_template(ctx_->user_db, kGid, 0), 0);
  ASSERT_EQ(fp_db_store(ctx_, &size), 0);
  for (const std::vector<uint8_t>* older : {&unconfirmed, &confirmed}) {
    write_file(host(kMain), *older);
    EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
  }
  (void)old_set;
}

// An older copy of the group's database put back, as the main file or as
// the backup, is refused: the group starts empty, the log says why, and the
// files stay as they are. The anchored file still loads beside such a backup.
TEST_F(DbFiles, OlderCopiesOfTheDatabaseAreRefused) {
  const std::vector<std::string> two = store_set(2);
  const std::vector<uint8_t> old_file = read_file(host(kMain));
  ASSERT_EQ(fp_db_remove_template(ctx_->user_db, kGid, 1), 0);
  uint32_t size = 0;
  ASSERT_EQ(fp_db_store(ctx_, &size), 0);
  const std::vector<std::string> one = fingers(ctx_->user_db);
  const std::vector<uint8_t> new_file = read_file(host(kMain));

  struct Case {
    const char* what;
    bool main;  // the old copy as the main file (else as the backup, the main file gone)
  } cases[] = {{"main file", true}, {"backup", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(host(kMain).c_str());
    write_file(host(c.main ? kMain : kBackup), old_file);
    tee_log_clear();
    EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
    EXPECT_EQ(fingers(ctx_->user_db).size(), 0u);
    EXPECT_EQ(fp::test::log_has(std::string(c.main ? kMain : kBackup) + " is not the database anchored for gid 3"), 1u);
    EXPECT_EQ(fp::test::log_has("gid 3 starts empty: its files are not its anchored database"), 1u);
    EXPECT_EQ(read_file(host(c.main ? kMain : kBackup)), old_file);
    EXPECT_EQ(file_exists(host(c.main ? kBackup : kMain)), false);
    std::remove(host(kBackup).c_str());
  }
  // The anchored file beside an old backup: the main file loads.
  write_file(host(kMain), new_file);
  write_file(host(kBackup), old_file);
  EXPECT_EQ(reload(), one);
  (void)two;
}

// One group's file copied over another's is refused, whether the other
// group has an anchor of its own or none yet: the copy holds the fingers of
// its own group, and a database without fingers is known by its anchor.
TEST_F(DbFiles, AnotherGroupsDatabaseIsRefused) {
  const std::string main4 = FP_DB_FOLDER "user_data_4";
  store_set(2);
  const std::vector<uint8_t> with_fingers = read_file(host(kMain));
  ASSERT_EQ(fp_db_load(ctx_, kGid), 0);
  ASSERT_EQ(fp_db_remove_template(ctx_->user_db, kGid, 0), 0);
  ASSERT_EQ(fp_db_remove_template(ctx_->user_db, kGid, 1), 0);
  uint32_t size = 0;
  ASSERT_EQ(fp_db_store(ctx_, &size), 0);
  const std::vector<uint8_t> without_fingers = read_file(host(kMain));
  const uint64_t id3 = ctx_->user_db->authenticator_id;

  for (bool anchored : {false, true}) {
    if (anchored) {  // group 4 stores a database of its own first
      std::remove(host(main4).c_str());
      ASSERT_EQ(fp_db_load(ctx_, 4), 0);
      ASSERT_EQ(fp_db_store(ctx_, &size), 0);
    }
    for (const std::vector<uint8_t>* copy : {&with_fingers, &without_fingers}) {
      SCOPED_TRACE(::testing::Message() << (anchored ? "anchored" : "no anchor yet") << ", "
                                        << (copy == &with_fingers ? "fingers" : "no fingers"));
      write_file(host(main4), *copy);
      EXPECT_EQ(fp_db_load(ctx_, 4), FP_TA_ERR_STORE);
      ASSERT_NE(ctx_->user_db, nullptr);
      EXPECT_EQ(ctx_->user_db->user, nullptr);
      EXPECT_NE(ctx_->user_db->authenticator_id, id3) << "not group 3's authenticator id";
      EXPECT_EQ(read_file(host(main4)), *copy);
    }
  }
  EXPECT_GE(fp::test::log_has(main4 + " holds gid 3, not 4: refused"), 1u);
  EXPECT_GE(fp::test::log_has(main4 + " is another group's database: refused"), 1u);
}

// A database stored before anchors were kept is taken once and anchored;
// an older copy of it is refused from then on.
TEST_F(DbFiles, ADatabaseWithoutAnAnchorIsTakenOnce) {
  const std::vector<std::string> two = store_set(2);
  const std::vector<uint8_t> older = read_file(host(kMain));
  add_fingers(1);
  const std::vector<std::string> three = fingers(ctx_->user_db);
  fp::test::forget_database_anchors();
  write_as_before_anchors();
  tee_log_clear();
  EXPECT_EQ(reload(), three);
  EXPECT_EQ(fp::test::log_has(kMain + " anchored for gid 3"), 1u);
  EXPECT_EQ(reload(), three);
  EXPECT_EQ(fp::test::log_has(kMain + " anchored for gid 3"), 1u) << "anchored once";
  write_file(host(kMain), older);
  EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
  EXPECT_EQ(fingers(ctx_->user_db).size(), 0u);
  (void)two;
}

// The anchor partition blank (its state gone) beside a database that a store
// of ours wrote, the current one or an older copy: that database had an
// anchor, so this is a loss the framework hears of (-507), not a first
// boot. Nothing is loaded (no store can write over the files, which stay
// as they are), and the older copy brings no removed finger back.
TEST_F(DbFiles, ADatabaseStoredUnderAnAnchorIsLostWithoutIt) {
  store_set(2);
  const std::vector<uint8_t> older = read_file(host(kMain));
  uint32_t size = 0;
  ASSERT_EQ(fp_db_remove_template(ctx_->user_db, kGid, 1), 0);
  ASSERT_EQ(fp_db_store(ctx_, &size), 0);
  const std::vector<uint8_t> current = read_file(host(kMain));
  for (const std::vector<uint8_t>* file : {&current, &older}) {
    SCOPED_TRACE(file == &current ? "the current database" : "an older copy");
    fp::test::forget_database_anchors();
    write_file(host(kMain), *file);
    std::remove(host(kBackup).c_str());
    tee_log_clear();
    EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
    EXPECT_EQ(ctx_->user_db, nullptr);
    EXPECT_EQ(fp::test::log_has(kMain + " was stored under an anchor that gid 3 no longer has: lost"), 1u);
    EXPECT_EQ(fp_db_store(ctx_, &size), FP_TA_ERR_BAD_PARAM);
    EXPECT_EQ(read_file(host(kMain)), *file);
    EXPECT_FALSE(file_exists(host(kBackup)));
    // Still lost at the next load: the refusal wrote nothing.
    EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
  }
}

// Anchors that cannot be read or written: nothing is loaded (so nothing can
// be stored over the files), and a store writes no file.
TEST_F(DbFiles, WithoutItsAnchorsNothingIsLoadedOrStored) {
  const std::vector<std::string> two = store_set(2);
  const std::vector<uint8_t> file = read_file(host(kMain));
  add_fingers(1);
  uint32_t size = 0;
  tee_fs_fail_rpmb_writes(1);
  EXPECT_EQ(fp_db_store(ctx_, &size), FP_TA_ERR_STORE);
  EXPECT_EQ(read_file(host(kMain)), file);
  EXPECT_FALSE(file_exists(host(kBackup)));
  // A partition that answers under another key (a device secret that is not
  // this device's): its answers are not believed.
  std::vector<uint8_t> other(32, 0x11);
  ASSERT_EQ(tee_device_secret_set(other.data()), 0);
  tee_log_clear();
  EXPECT_EQ(fp_db_load(ctx_, kGid), FP_TA_ERR_STORE);
  EXPECT_EQ(ctx_->user_db, nullptr);
  EXPECT_EQ(fp::test::log_has("anchors unreadable, ret:-74: " + kMain + " not loaded"), 1u);
  fp::test::install_test_device_secret();
  EXPECT_EQ(reload(), two);
}

TEST_F(DbFiles, StoreBeforeAnyLoadFails) {
  ASSERT_EQ(fp_db_create(&ctx_->user_db, nullptr, 0), 0);
  uint32_t size = 0;
  EXPECT_EQ(fp_db_store(ctx_, &size), FP_TA_ERR_STORE);  // no paths yet
}

TEST_F(DbFiles, OutOfMemory) {
  store_set(2);
  const std::vector<uint8_t> stored_file = read_file(host(kMain));
  int runs = fp::test::sweep_allocation_failures(
      [&] {
        uint32_t size = 0;
        return fp_db_store(ctx_, &size);
      },
      [&](int, int result) {
        EXPECT_TRUE(result == FP_TA_ERR_NO_MEMORY || result == FP_TA_ERR_STORE) << result;
        EXPECT_EQ(read_file(host(kMain)), stored_file);  // a failed store leaves the file as it was
        EXPECT_FALSE(file_exists(host(kBackup)));
      });
  EXPECT_GE(runs, 1);  // the block through which the database is packed, sealed and written
  const std::vector<std::string> set = reload();
  ASSERT_EQ(set.size(), 2u);
  runs = fp::test::sweep_allocation_failures(
      [&] {
        int32_t rc = fp_db_load(ctx_, kGid);
        if (rc == 0) {
          EXPECT_EQ(fingers(ctx_->user_db), set);
        }
        return rc;
      },
      [&](int, int result) {
        EXPECT_NE(result, 0);
        EXPECT_EQ(ctx_->user_db, nullptr);
      },
      [&] {
        if (ctx_->user_db != nullptr) fp_db_destroy(&ctx_->user_db);
      });
  EXPECT_GE(runs, 4);
  EXPECT_EQ(reload(), set);  // the files came through unchanged
}

}  // namespace
