// The template database in memory and its packed format, checked against an
// independent Python reader and writer of the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fp_db.h"
#include "fp_ta.h"
#include "fp_ta_platform.h"
#include "ta_test_util.h"
#include "tee/heap.h"
#include "tee/log.h"
#include "tee/random.h"

namespace {

using fp::test::to_hex;

// Allocates with fp_ta_malloc so that a database which accepts the template can later release it:
// tests never free a template after a successful add, and TearDown's leak check still passes. Byte
// i is seed + 13*i, truncated to 8 bits, except byte 0, which is forced to 'O'.
template_t make_template(uint32_t size, uint8_t seed) {
  auto* p = static_cast<uint8_t*>(fp_ta_malloc(size));
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
  p[0] = 'O';
  return {p, size};
}

// Sizes the image first, then packs into a buffer of exactly that size. A failing step is recorded
// as a test failure rather than aborting the test.
std::vector<uint8_t> pack(const fp_db_t* db) {
  uint32_t size = 0;
  EXPECT_EQ(fp_db_packed_size(db, &size), 0);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(fp_db_pack_into(db, out.data(), size), 0);
  return out;
}

// Feeds the image to the Python tool on stdin and returns its text report. On a nonzero exit the
// report is printed with the failure.
std::string python_parse(const std::vector<uint8_t>& image) {
  std::string out;
  EXPECT_EQ(fp::test::run_command(fp::test::python_tool("fp_db_format.py") + " parse", image, &out), 0) << out;
  return out;
}

// The reverse direction: JSON on stdin, packed image bytes out, taken byte for byte from the
// tool's output.
std::vector<uint8_t> python_write(const std::string& json) {
  std::string out;
  EXPECT_EQ(fp::test::run_command(fp::test::python_tool("fp_db_format.py") + " write",
                                  std::vector<uint8_t>(json.begin(), json.end()), &out),
            0);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Gives n bytes counting up from seed and wrapping past 0xFF, as hex; for example hex_of(3, 0xFE)
// is "feff00".
std::string hex_of(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
  return to_hex(v);
}

// A description for the Python writer: fingers in slots 1 and 3 of gid 7.
std::string image_json(int version, const std::string& slot3_extra = "", int count = -1) {
  std::ostringstream j;
  // Every version gets the same JSON; the tests below expect versions 2 and 3 to lack some of
  // these fields once read.
  j << "{\"version\": " << version << ", \"authenticator_id\": 1311768467463790320";
  // A negative count leaves the user count out of the JSON, so the writer picks it; the "two
  // users" case passes 2 while describing one user.
  if (count >= 0) j << ", \"count\": " << count;
  // Slot 1's id starts with 00000007, so its finger id reads as 7. Slot 3 has the largest 64-bit
  // suid and a 300-byte blob, and slot3_extra is spliced into slot 3's object so cases can
  // override its fields.
  j << ", \"user\": {\"gid\": 7, \"creation_nonce\": \"" << hex_of(32, 0x10) << "\", \"update_nonce\": \""
    << hex_of(32, 0x30) << "\", \"slots\": [null, {\"id\": \"00000007" << hex_of(28, 0x50)
    << "\", \"suid\": 99, \"blob\": \"" << hex_of(20, 0x70) << "\"}, null, {\"id\": \"" << hex_of(32, 0x90)
    << "\", \"suid\": 18446744073709551615, \"blob\": \"" << hex_of(300, 0xB0) << "\"" << slot3_extra
    << "}, null]}}";
  return j.str();
}

class TemplateDb : public ::testing::Test {
 protected:
  // A fixed seed makes random draws repeatable across runs, and live_ is the heap baseline that
  // TearDown compares against.
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_clear();
    tee_random_use_seeded(42);
    live_ = tee_heap_live_count();
  }
  void TearDown() override {
    // Destroys whatever database the test left in db_ before counting live blocks, so only blocks
    // the test really lost show up as a leak.
    if (db_ != nullptr) fp_db_destroy(&db_);
    tee_random_use_system();
    EXPECT_EQ(tee_heap_live_count(), live_) << "leak";
  }

  fp_db_t* db_ = nullptr;
  size_t live_ = 0;
};

TEST_F(TemplateDb, EmptyDatabasePacksTo25Bytes) {
  ASSERT_EQ(fp_db_create(&db_, nullptr, 0), 0);
  uint64_t id = 0;
  ASSERT_EQ(fp_db_get_authenticator_id(db_, &id), 0);
  EXPECT_NE(id, 0u);
  std::vector<uint8_t> want = {0xAB, 0xAD, 0x1D, 0xEA, 0x04};
  // The authenticator id follows the version byte, most significant byte first. Then come four
  // zero bytes, which Python reports as "users 0", and two end markers.
  for (int i = 7; i >= 0; --i) want.push_back(static_cast<uint8_t>(id >> (8 * i)));
  for (uint8_t b : {0, 0, 0, 0, 0xBE, 0xEF, 0xF0, 0x0D, 0xB1, 0x05, 0xF0, 0x0D}) want.push_back(b);
  EXPECT_EQ(pack(db_), want);
  char auth_hex[17];
  snprintf(auth_hex, sizeof auth_hex, "%016llx", static_cast<unsigned long long>(id));
  // "end 25 of 25" says the reader consumed the whole image and nothing more.
  EXPECT_EQ(python_parse(want), "version 4\nauthenticator_id " + std::string(auth_hex) + "\nusers 0\nend 25 of 25\n");
  // Without random bytes the id is 0 and the database still usable.
  fp_db_destroy(&db_);
  // With every draw failing from the start, creation still succeeds; only the authenticator id is
  // left at 0.
  tee_random_use_failing(0);
  ASSERT_EQ(fp_db_create(&db_, nullptr, 0), 0);
  EXPECT_EQ(db_->authenticator_id, 0u);
}

TEST_F(TemplateDb, PythonReadsWhatTheDatabaseWrites) {
  ASSERT_EQ(fp_db_create(&db_, nullptr, 0), 0);
  const uint32_t sizes[] = {5, 4096, 1};
  for (int i = 0; i < 3; ++i) {
    template_t t = make_template(sizes[i], static_cast<uint8_t>(i));
    // The 9 is a sentinel, so the check below proves the call wrote the slot; slots fill from 0
    // upward.
    uint32_t slot = 9;
    // The third argument is the secure user id stored with the entry, as
    // MoveToFrontAndBigEndianReaders shows.
    ASSERT_EQ(fp_db_add_fingerprint(db_, 3, 1000 + i, &t, &slot), 0);
    EXPECT_EQ(slot, static_cast<uint32_t>(i));
  }
  ASSERT_EQ(fp_db_remove_template(db_, 3, 1), 0);  // leaves a hole
  std::vector<uint8_t> image = pack(db_);
  // Worked out: 25 for the empty frame, 72 for the user record, 4 for each of the five slots, and
  // 44 plus blob length for each used slot. The used slots are 0 (5 bytes) and 2 (1 byte), since
  // slot 1's 4096 bytes were removed: 25+72+20+49+45 = 211.
  EXPECT_EQ(image.size(), 25u + 72 + 4 * 5 + (44 + 5) + (44 + 1));

  std::ostringstream want;
  char auth_hex[17];
  snprintf(auth_hex, sizeof auth_hex, "%016llx", static_cast<unsigned long long>(db_->authenticator_id));
  want << "version 4\nauthenticator_id " << auth_hex << "\nusers 1\ngid 3\n";
  uint8_t nonce[32];
  ASSERT_EQ(fp_db_get_creation_nonce(db_, 3, nonce), 0);
  want << "creation_nonce " << to_hex(nonce, 32) << "\n";
  ASSERT_EQ(fp_db_get_update_nonce(db_, 3, nonce), 0);
  want << "update_nonce " << to_hex(nonce, 32) << "\n";
  for (uint32_t i = 0; i < 5; ++i) {
    uint8_t id[32];
    // A nonzero result marks a free slot, matching the reader's "free" line.
    if (fp_db_get_template_id(db_, 3, i, id) != 0) {
      want << "slot " << i << " free\n";
      continue;
    }
    uint32_t finger = 0;
    fp_db_read_be32(id, &finger);
    uint64_t suid = 0;
    fp_db_get_secure_user_id(db_, 3, i, &suid);
    template_t t{};
    fp_db_get_templates(db_, 3, &i, 1, &t);
    want << "slot " << i << " used id " << to_hex(id, 32) << " finger " << finger << " suid " << suid << " blob "
         << to_hex(t.tpl, t.size) << "\n";
  }
  // Python must report the end at exactly the image size.
  want << "end " << image.size() << " of " << image.size() << "\n";
  EXPECT_EQ(python_parse(image), want.str());
}

// A database packed piece by piece, in pieces of every size that cuts its
// fields differently, gives the bytes of the whole (which Python reads
// above); a range past the end is refused.
TEST_F(TemplateDb, PiecesOfThePackedDatabaseAreTheWholeOnesBytes) {
  ASSERT_EQ(fp_db_create(&db_, nullptr, 0), 0);
  const uint32_t sizes[] = {300, 1, 5000};
  for (int i = 0; i < 3; ++i) {
    template_t t = make_template(sizes[i], static_cast<uint8_t>(i + 1));
    ASSERT_EQ(fp_db_add_fingerprint(db_, 3, 1000 + i, &t, nullptr), 0);
  }
  ASSERT_EQ(fp_db_remove_template(db_, 3, 1), 0);
  const std::vector<uint8_t> whole = pack(db_);
  const auto total = static_cast<uint32_t>(whole.size());
  // Piece sizes from one byte up to the whole image put the cut points inside different fields.
  // min() keeps the last piece from running past total.
  for (uint32_t piece : {1u, 3u, 32u, 45u, 4096u, total - 1, total}) {
    SCOPED_TRACE(piece);
    // 0xEE filler exposes any byte a piece fails to write.
    std::vector<uint8_t> joined(total, 0xEE);
    for (uint32_t at = 0; at < total; at += piece) {
      ASSERT_EQ(fp_db_pack_range(db_, at, joined.data() + at, std::min(piece, total - at)), 0) << at;
    }
    EXPECT_TRUE(joined == whole);
  }
  std::vector<uint8_t> buf(total + 1);
  EXPECT_EQ(fp_db_pack_range(db_, 0, buf.data(), total + 1), FP_TA_ERR_STORE);
  EXPECT_EQ(fp_db_pack_range(db_, total, buf.data(), 1), FP_TA_ERR_STORE);
  // An empty range ending exactly at the end is accepted, even with a null buffer.
  EXPECT_EQ(fp_db_pack_range(db_, total, nullptr, 0), 0);
  EXPECT_EQ(fp_db_pack_range(nullptr, 0, buf.data(), 1), FP_TA_ERR_BAD_PARAM);
  // Even a 4-byte range at offset 0, which touches no entry, is refused. The whole database is
  // therefore checked before any range is written.
  db_->user->entries[0].state = 2;
  EXPECT_EQ(fp_db_pack_range(db_, 0, buf.data(), 4), FP_TA_ERR_STORE);
  // State 1 is restored so the database can be destroyed normally in TearDown.
  db_->user->entries[0].state = 1;
}

TEST_F(TemplateDb, ReadsVersions2To4WrittenByPython) {
  for (int version : {2, 3, 4}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> image = python_write(image_json(version));
    ASSERT_EQ(fp_db_create(&db_, image.data(), static_cast<uint32_t>(image.size())), 0);
    // Version 2 yields no authenticator id, and later yields no suid either, though the JSON
    // supplies both.
    EXPECT_EQ(db_->authenticator_id, version >= 3 ? 1311768467463790320ull : 0u);
    uint32_t count = 0, indices[5];
    ASSERT_EQ(fp_db_get_indices(db_, 7, indices, 5, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(indices[0], 1u);
    EXPECT_EQ(indices[1], 3u);
    // The finger id is the template id's head, most significant byte first.
    uint32_t slot = 0;
    // 7 matches slot 1's id head 00000007, so the lookup finds slot 1, not slot 3.
    ASSERT_EQ(fp_db_find_template(db_, 7, &slot), 0);
    EXPECT_EQ(slot, 1u);
    uint64_t suid = 1;
    ASSERT_EQ(fp_db_get_secure_user_id(db_, 7, 3, &suid), 0);
    EXPECT_EQ(suid, version >= 3 ? ~0ull : 0u);
    template_t t[2];
    ASSERT_EQ(fp_db_get_templates(db_, 7, indices, 2, t), 0);
    EXPECT_EQ(to_hex(t[0].tpl, t[0].size), hex_of(20, 0x70));
    EXPECT_EQ(to_hex(t[1].tpl, t[1].size), hex_of(300, 0xB0));
    uint8_t nonce[32];
    ASSERT_EQ(fp_db_get_update_nonce(db_, 7, nonce), 0);
    if (version == 4) {
      EXPECT_EQ(to_hex(nonce, 32), hex_of(32, 0x30));
    } else {
      // Versions 2 and 3 carry no stored update nonce; the seeded random source supplies one, so
      // it cannot be all zeros.
      EXPECT_NE(to_hex(nonce, 32), std::string(64, '0'));  // filled with random bytes
    }
    // Stored again, it is version 4 with the same fingers.
    std::string again = python_parse(pack(db_));
    // rfind with position 0 only tests the prefix, so this checks that the report starts with
    // "version 4".
    EXPECT_EQ(again.rfind("version 4\n", 0), 0u);
    EXPECT_NE(again.find("slot 1 used id 00000007" + hex_of(28, 0x50) + " finger 7"), std::string::npos);
    fp_db_destroy(&db_);
  }
}

TEST_F(TemplateDb, EveryTruncationIsAFormatError) {
  for (int version : {2, 3, 4}) {
    std::vector<uint8_t> image = python_write(image_json(version));
    for (size_t n = 0; n < image.size(); ++n) {
      // A sentinel address stands in for the output pointer: a refused image must not write it,
      // not even with null.
      fp_db_t* out = reinterpret_cast<fp_db_t*>(&live_);  // must stay as it was
      // Every prefix shorter than the image, including length 0, must fail with FP_TA_ERR_STORE
      // and leave the heap count unchanged.
      ASSERT_EQ(fp_db_create(&out, image.data(), static_cast<uint32_t>(n)), FP_TA_ERR_STORE)
          << "version " << version << " cut at " << n;
      ASSERT_EQ(out, reinterpret_cast<fp_db_t*>(&live_));
      ASSERT_EQ(tee_heap_live_count(), live_);
    }
  }
}

TEST_F(TemplateDb, BrokenImagesAreRefusedBeforeAllocating) {
  struct Case {
    const char* what;
    std::string json;
    const char* log;
  } cases[] = {
      {"blob length 0", image_json(4, ", \"blob_length\": 0"), "Bad template length 0"},
      {"blob length one past the image", image_json(4, ", \"blob_length\": 309"), "Bad template length 309"},
      {"blob length all ones", image_json(4, ", \"blob_length\": 4294967295"), "Bad template length 4294967295"},
      {"slot state 2", image_json(4, ", \"state\": 2"), "\"fp_db \"\"Unexpected entry value: 2\""},
      {"two users", image_json(4, "", 2), nullptr},
      {"version 1", "{\"version\": 1}", "\"fp_db \"\"Unsupported old version: 1\""},
      {"version 5", "{\"version\": 5}", "\"fp_db \"\"Unknown/unsupported version: 5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = python_write(c.json);
    tee_log_clear();
    uint64_t calls = tee_heap_alloc_calls();
    size_t peak_before = tee_heap_peak_bytes();
    EXPECT_EQ(fp_db_create(&db_, image.data(), static_cast<uint32_t>(image.size())), FP_TA_ERR_STORE);
    EXPECT_EQ(db_, nullptr);
    if (c.log != nullptr) {
      EXPECT_EQ(fp::test::log_has(c.log), 1u);
    }
    // A claimed length up to 4294967295 must be rejected before allocating for it. Peak growth is
    // held to 4096 bytes and at most four allocation calls.
    EXPECT_LE(tee_heap_peak_bytes(), peak_before + 4096) << "allocated for a length that is not there";
    EXPECT_LE(tee_heap_alloc_calls() - calls, 4u);
  }
  // Wrong magics are logged with what was expected, what was found and where.
  std::vector<uint8_t> image = python_write(image_json(4));
  // After the first byte changes, the logged position is 4, where reading of the first magic
  // ended.
  image[0] = 0xAC;
  EXPECT_EQ(fp_db_create(&db_, image.data(), static_cast<uint32_t>(image.size())), FP_TA_ERR_STORE);
  EXPECT_EQ(fp::test::log_has("\"fp_db \"\"Error: when unpacking DB, expected abad1dea actual: \" \"acad1dea "
                              "position: (4)\""),
            1u);
  EXPECT_EQ(fp::test::log_has("\"fp_db \"\"Invalid DB start!\""), 1u);
  image = python_write(image_json(4));
  // Flipping the low bit of the last byte spoils the end marker. Its logged position is the image
  // size in hex, printed below with %zx.
  image[image.size() - 1] ^= 1;
  EXPECT_EQ(fp_db_create(&db_, image.data(), static_cast<uint32_t>(image.size())), FP_TA_ERR_STORE);
  EXPECT_EQ(fp::test::log_has("expected b105f00d actual: \" \"b105f00c position: (" +
                              [&] {
                                char p[16];
                                snprintf(p, sizeof p, "%zx", image.size());
                                return std::string(p);
                              }() +
                              ")\""),
            1u);
  // Bytes after the trailer are not the database's business.
  image = python_write(image_json(4));
  // A trailing byte after the end marker is ignored and creation succeeds.
  image.push_back(0);
  ASSERT_EQ(fp_db_create(&db_, image.data(), static_cast<uint32_t>(image.size())), 0);
}

TEST_F(TemplateDb, SlotsUsersAndArguments) {
  ASSERT_EQ(fp_db_create(&db_, nullptr, 0), 0);
  // 9 is a sentinel; a gid with no user record counts 0 without error, though get_indices reports
  // FP_TA_ERR_NOT_FOUND.
  uint32_t count = 9;
  EXPECT_EQ(fp_db_template_count(db_, 1, &count), 0);
  EXPECT_EQ(count, 0u);
  uint32_t indices[6];
  EXPECT_EQ(fp_db_get_indices(db_, 1, indices, 5, &count), FP_TA_ERR_NOT_FOUND);
  for (int i = 0; i < 5; ++i) {
    template_t t = make_template(10, static_cast<uint8_t>(i));
    ASSERT_EQ(fp_db_add_fingerprint(db_, 1, 0, &t, nullptr), 0);
  }
  template_t sixth = make_template(10, 9);
  // Five slots per user, so the sixth add is refused as full.
  EXPECT_EQ(fp_db_add_fingerprint(db_, 1, 0, &sixth, nullptr), FP_TA_ERR_DB_FULL);
  // Once a user record exists, a different gid is refused as a bad parameter, not given a second
  // user.
  EXPECT_EQ(fp_db_add_fingerprint(db_, 2, 0, &sixth, nullptr), FP_TA_ERR_BAD_PARAM);  // another gid
  template_t empty{sixth.tpl, 0};
  ASSERT_EQ(fp_db_remove_template(db_, 1, 2), 0);
  // Slot 2 was freed first, so the refusal of the zero-length template is not about space.
  EXPECT_EQ(fp_db_add_fingerprint(db_, 1, 0, &empty, nullptr), FP_TA_ERR_BAD_PARAM);  // nothing to store
  // A refused add leaves the block with the caller, so the test frees it.
  fp_ta_free(sixth.tpl);
  EXPECT_EQ(fp_db_template_count(db_, 1, &count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(fp_db_template_count(db_, 2, &count), 0);
  EXPECT_EQ(count, 0u);
  // max must lie between 1 and 5; both 0 and 6 are refused.
  EXPECT_EQ(fp_db_get_indices(db_, 1, indices, 0, &count), FP_TA_ERR_BAD_PARAM);
  EXPECT_EQ(fp_db_get_indices(db_, 1, indices, 6, &count), FP_TA_ERR_BAD_PARAM);
  // With max 2, only the first two used slots (0 and 1) come back, though four are in use.
  ASSERT_EQ(fp_db_get_indices(db_, 1, indices, 2, &count), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(fp_db_get_indices(db_, 1, indices, 5, &count), 0);
  EXPECT_EQ(std::vector<uint32_t>(indices, indices + 5), (std::vector<uint32_t>{0, 1, 3, 4, 0}));
  template_t t;
  uint32_t bad[] = {2};
  // Index 2 is free and gives FP_TA_ERR_NOT_FOUND, while index 5 is out of range and gives
  // FP_TA_ERR_BAD_PARAM.
  EXPECT_EQ(fp_db_get_templates(db_, 1, bad, 1, &t), FP_TA_ERR_NOT_FOUND);
  bad[0] = 5;
  EXPECT_EQ(fp_db_get_templates(db_, 1, bad, 1, &t), FP_TA_ERR_BAD_PARAM);
  uint8_t id[32];
  EXPECT_EQ(fp_db_get_template_id(db_, 1, 5, id), FP_TA_ERR_BAD_PARAM);
  EXPECT_EQ(fp_db_get_template_id(db_, 2, 0, id), FP_TA_ERR_NOT_FOUND);
  fp_db_entry_t* e = nullptr;
  EXPECT_EQ(fp_db_get_entry(db_, 1, 2, &e), FP_TA_ERR_NOT_FOUND);
  ASSERT_EQ(fp_db_get_entry(db_, 1, 4, &e), 0);
  uint8_t* blob = e->blob;
  uint32_t slot = 9;
  // The lookup matches the blob pointer held in the entry and finds slot 4.
  ASSERT_EQ(fp_db_find_template_by_blob(db_, &blob, &slot), 0);
  EXPECT_EQ(slot, 4u);
  // A state other than free or used cannot be packed.
  e->state = 2;
  uint32_t size = 0;
  EXPECT_EQ(fp_db_packed_size(db_, &size), FP_TA_ERR_STORE);
  EXPECT_EQ(fp::test::log_has("\"fp_db \"\"Unexpected entry value: 2\""), 1u);
  e->state = 1;
  // A buffer one byte short gives a short image.
  ASSERT_EQ(fp_db_packed_size(db_, &size), 0);
  std::vector<uint8_t> buf(size);
  EXPECT_EQ(fp_db_pack_into(db_, buf.data(), size - 1), FP_TA_ERR_STORE);
  // Removing every finger removes the user record.
  for (uint32_t i : {0u, 1u, 3u, 4u}) ASSERT_EQ(fp_db_remove_template(db_, 1, i), 0);
  // Removing the last used slot frees the user record, and the image shrinks back to 25 bytes.
  EXPECT_EQ(db_->user, nullptr);
  EXPECT_EQ(pack(db_).size(), 25u);
  EXPECT_EQ(fp_db_remove_template(db_, 1, 0), FP_TA_ERR_NOT_FOUND);
  EXPECT_EQ(fp_db_remove_template(db_, 1, 5), FP_TA_ERR_BAD_PARAM);
}

TEST_F(TemplateDb, NewFingersGetUsableIdsAndANewAuthenticatorId) {
  ASSERT_EQ(fp_db_create(&db_, nullptr, 0), 0);
  // Scripted draws: creation nonce, update nonce, authenticator id, then a
  // template id whose finger id would be 0, then a usable one.
  std::vector<uint8_t> script;
  // Draw order for the first add: the new user's two 32-byte nonces, the 8-byte authenticator id,
  // then template ids.
  script.insert(script.end(), 32, 0x11);
  script.insert(script.end(), 32, 0x22);
  script.insert(script.end(), 8, 0x33);
  std::vector<uint8_t> zero_head(32, 0x44);
  // A template id whose first four bytes are zero would give finger id 0; it is discarded and
  // another 32 bytes are drawn.
  zero_head[0] = zero_head[1] = zero_head[2] = zero_head[3] = 0;
  script.insert(script.end(), zero_head.begin(), zero_head.end());
  std::vector<uint8_t> first(32, 0x55);
  script.insert(script.end(), first.begin(), first.end());
  // Second finger: update nonce, authenticator id, a template id with the
  // first finger's id, then another.
  script.insert(script.end(), 32, 0x66);
  script.insert(script.end(), 8, 0x77);
  std::vector<uint8_t> same_head(32, 0x88);
  // Its head repeats the first finger's id 0x55555555, so this draw is rejected too. The id
  // becomes the next draw, all 0x99 bytes, which appear as 64 '9' characters.
  memset(same_head.data(), 0x55, 4);
  script.insert(script.end(), same_head.begin(), same_head.end());
  script.insert(script.end(), 32, 0x99);
  tee_random_use_script(script.data(), static_cast<uint32_t>(script.size()));

  uint64_t before = db_->authenticator_id;
  template_t t = make_template(8, 1);
  ASSERT_EQ(fp_db_add_fingerprint(db_, 4, 5, &t, nullptr), 0);
  uint8_t id[32];
  ASSERT_EQ(fp_db_get_template_id(db_, 4, 0, id), 0);
  EXPECT_EQ(to_hex(id, 32), to_hex(first));
  // The authenticator id is the 8 scripted 0x33 bytes.
  EXPECT_EQ(db_->authenticator_id, 0x3333333333333333ull);
  EXPECT_NE(db_->authenticator_id, before);
  t = make_template(8, 2);
  ASSERT_EQ(fp_db_add_fingerprint(db_, 4, 5, &t, nullptr), 0);
  ASSERT_EQ(fp_db_get_template_id(db_, 4, 1, id), 0);
  EXPECT_EQ(to_hex(id, 32), std::string(64, '9'));
  EXPECT_EQ(db_->authenticator_id, 0x7777777777777777ull);

  // A random source that fails leaves the database as it was.
  tee_random_use_failing(0);
  t = make_template(8, 3);
  uint64_t id_before = db_->authenticator_id;
  // With draws failing, the add is refused. Count and authenticator id stay as before, and the
  // template stays with the caller.
  EXPECT_EQ(fp_db_add_fingerprint(db_, 4, 5, &t, nullptr), FP_TA_ERR_STORE);
  fp_ta_free(t.tpl);
  uint32_t count = 0;
  fp_db_template_count(db_, 4, &count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(db_->authenticator_id, id_before);
  EXPECT_EQ(fp_db_new_authenticator_id(db_), FP_TA_ERR_STORE);
  EXPECT_EQ(db_->authenticator_id, id_before);
}

TEST_F(TemplateDb, OutOfMemoryLeavesNothingBehind) {
  std::vector<uint8_t> image = python_write(image_json(4));
  int runs = fp::test::sweep_allocation_failures(
      [&] {
        fp_db_t* out = nullptr;
        int rc = fp_db_create(&out, image.data(), static_cast<uint32_t>(image.size()));
        if (rc == 0) fp_db_destroy(&out);
        return rc;
      },
      [](int, int result) { EXPECT_EQ(result, FP_TA_ERR_NO_MEMORY); });
  // Each failing allocation must give FP_TA_ERR_NO_MEMORY; exactly four runs means the image needs
  // four allocations.
  EXPECT_EQ(runs, 4);  // database, user record, two templates
  ASSERT_EQ(fp_db_create(&db_, nullptr, 0), 0);
  template_t t = make_template(16, 1);
  // Failing the first allocation of the add leaves no user record behind.
  tee_heap_fail_nth(1);
  EXPECT_EQ(fp_db_add_fingerprint(db_, 1, 0, &t, nullptr), FP_TA_ERR_NO_MEMORY);
  EXPECT_EQ(db_->user, nullptr);
  fp_ta_free(t.tpl);
}

TEST_F(TemplateDb, MoveToFrontAndBigEndianReaders) {
  ASSERT_EQ(fp_db_create(&db_, nullptr, 0), 0);
  for (uint8_t i = 0; i < 3; ++i) {
    template_t t = make_template(4, i);
    ASSERT_EQ(fp_db_add_fingerprint(db_, 1, i, &t, nullptr), 0);
  }
  // Slot 2 moves to slot 0 and the others shift up one. With suids 0, 1, 2 added in order, slots
  // 0, 1, 2 then hold 2, 0, 1, which is (i+2)%3.
  ASSERT_EQ(fp_db_move_to_front(db_, 2), 0);
  uint64_t suid = 9;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(fp_db_get_secure_user_id(db_, 1, i, &suid), 0);
    EXPECT_EQ(suid, (i + 2) % 3);
  }
  EXPECT_EQ(fp_db_move_to_front(db_, 5), FP_TA_ERR_BAD_PARAM);
  const uint8_t bytes[8] = {0, 0, 0, 7, 1, 2, 3, 4};
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  ASSERT_EQ(fp_db_read_be32(bytes, &v32), 0);
  EXPECT_EQ(v32, 7u);
  ASSERT_EQ(fp_db_read_be64(bytes, &v64), 0);
  // All eight bytes are read most significant first.
  EXPECT_EQ(v64, 0x0000000701020304ull);
  EXPECT_EQ(fp_db_read_be32(bytes, nullptr), FP_TA_ERR_BAD_PARAM);
}

}  // namespace
