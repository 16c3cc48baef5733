// Secure files: the encrypted, authenticated container and the enrolled-id
// list of the secure file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fp_db.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_platform.h"
#include "fp_tee_file.h"
#include "piece_source.h"
#include "ta_test_util.h"
#include "tee/device_secret.h"
#include "tee/file_faults.h"
#include "tee/gp_storage.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

using fp::test::read_file;
using fp::test::write_file;

constexpr char kPath[] = "/data/system/users/0/fpdata/secure_test";

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class SecureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_clear();
    tee_fs_faults_clear();
    fp::test::install_test_device_secret();
  }
  void TearDown() override { tee_fs_faults_clear(); }

  std::string host() const { return root_.host(kPath); }

  // Reads through the module into a buffer of `size` bytes filled with 0xA5.
  int32_t read_back(uint32_t size, std::vector<uint8_t>* out) {
    out->assign(size, 0xA5);
    return fp_tee_file_read(0, out->data(), size, kPath);
  }

  fp::test::DeviceRoot root_;
};

TEST_F(SecureFile, RoundTripOfContainerSizes) {
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 100000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> plain = pattern(n);
    uint8_t none = 0;  // an empty plaintext still needs a buffer
    ASSERT_EQ(fp_tee_file_write(kPath, 0, n != 0 ? plain.data() : &none, static_cast<uint32_t>(n)), 0);
    std::vector<uint8_t> file = read_file(host());
    ASSERT_EQ(file.size(), n + 52);
    EXPECT_EQ(le32(file, 0), n);
    if (n >= 16) {
      EXPECT_NE(std::vector<uint8_t>(file.begin() + 52, file.end()), plain) << "stored in clear";
    }
    uint32_t size = 0;
    ASSERT_EQ(fp_tee_get_file_size(0, &size, kPath), 0);
    ASSERT_EQ(size, n + 52);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read_back(size, &buf), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)), plain);
  }
  EXPECT_GE(fp::test::log_has("\"fp_tee_file_write write 52 bytes data OK!\""), 1u);
}

TEST_F(SecureFile, EveryWriteUsesAFreshIv) {
  std::vector<uint8_t> plain = pattern(64);
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 64), 0);
  std::vector<uint8_t> first = read_file(host());
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 64), 0);
  std::vector<uint8_t> second = read_file(host());
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 36, first.begin() + 52),
            std::vector<uint8_t>(second.begin() + 36, second.begin() + 52));
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 52, first.end()),
            std::vector<uint8_t>(second.begin() + 52, second.end()));
}

TEST_F(SecureFile, PythonReaderWithTheDeviceSecretOpensIt) {
  std::vector<uint8_t> plain = pattern(1000, 9);
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 1000), 0);
  std::string out;
  std::string cmd = fp::test::python_tool("fp_secure_file.py") + " " + fp::test::to_hex(fp::test::test_device_secret());
  ASSERT_EQ(fp::test::run_command(cmd, read_file(host()), &out), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), plain);
  // A reader with another secret is refused.
  std::vector<uint8_t> other(32, 0x11);
  cmd = fp::test::python_tool("fp_secure_file.py") + " " + fp::test::to_hex(other);
  EXPECT_EQ(fp::test::run_command(cmd + " 2>/dev/null", read_file(host()), &out), 2);
}

// A container written piece by piece from a plaintext source, at lengths
// around the block's edges: the file is byte for byte the whole container
// sealed at once with its IV (sealed here by the Python reader's own code),
// it reads back, and its digest is that of the whole file.
TEST_F(SecureFile, StreamedContainersAreTheWholeOnesBytes) {
  const std::string seal =
      fp::test::python_tool("fp_secure_file.py") + " " + fp::test::to_hex(fp::test::test_device_secret()) + " --seal ";
  constexpr uint32_t kBlock = FP_FTS_STREAM_BLOCK;
  for (uint32_t n : {0u, 1u, 35u, kBlock - 52, kBlock - 51, kBlock, 3 * kBlock + 17}) {
    SCOPED_TRACE(n);
    fp::test::PieceSource source{pattern(n, 3)};
    fp_fts_stream stream;
    ASSERT_EQ(fp_fts_stream_open(&stream, n, fp::test::PieceSource::give, &source), 0);
    uint8_t digest[FP_FTS_DIGEST_BYTES];
    ASSERT_EQ(fp_tee_file_seal_stream(kPath, 0, &stream), 0);
    ASSERT_EQ(fp_fts_stream_digest(&stream, digest), 0);
    ASSERT_EQ(fp_tee_file_write_stream(kPath, 0, &stream), 0);
    fp_fts_stream_close(&stream);
    const std::vector<uint8_t> file = read_file(host());
    ASSERT_EQ(file.size(), n + 52u);
    std::string whole;
    ASSERT_EQ(fp::test::run_command(seal + fp::test::to_hex(file.data() + 36, 16), source.bytes, &whole), 0);
    EXPECT_TRUE(file == std::vector<uint8_t>(whole.begin(), whole.end()));
    std::vector<uint8_t> buf;
    ASSERT_EQ(read_back(n + 52, &buf), 0);
    EXPECT_TRUE(std::equal(source.bytes.begin(), source.bytes.end(), buf.begin()));
    uint8_t of_file[FP_FTS_DIGEST_BYTES];
    ASSERT_EQ(fp_fts_container_digest(file.data(), n + 52, of_file), 0);
    EXPECT_EQ(memcmp(digest, of_file, sizeof digest), 0);
  }
}

// A streamed write that fails at any point returns the whole write's code;
// every failure but a short write leaves the stored file as it was.
TEST_F(SecureFile, StreamedWriteFailuresMapToTheirCodes) {
  const std::vector<uint8_t> plain = pattern(3 * FP_FTS_STREAM_BLOCK);
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 100), 0);
  const std::vector<uint8_t> stored = read_file(host());
  struct Case {
    const char* what;
    void (*arm)();
    uint64_t source_fails_at;
    bool at_write;  // the failure comes in the file's write, not in sealing
    bool keeps_file;
  } cases[] = {
      {"encryption fails", [] { tee_gp_crypto_fail_next(TEE_GP_FAIL_ENCRYPT); }, UINT64_MAX, false, true},
      {"protection fails", [] { tee_gp_crypto_fail_next(TEE_GP_FAIL_PROTECT); }, UINT64_MAX, false, true},
      {"the source fails", [] {}, FP_FTS_STREAM_BLOCK + 1, false, true},
      {"write fails", [] { tee_fs_fail_writes(1); }, UINT64_MAX, true, true},
      {"short write", [] { tee_fs_short_write(10); }, UINT64_MAX, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(host(), stored);
    fp::test::PieceSource source{plain, c.source_fails_at};
    fp_fts_stream stream;
    ASSERT_EQ(fp_fts_stream_open(&stream, static_cast<uint32_t>(plain.size()), fp::test::PieceSource::give, &source),
              0);
    c.arm();
    int32_t rc = fp_tee_file_seal_stream(kPath, 0, &stream);
    if (c.at_write) {
      ASSERT_EQ(rc, 0);
      rc = fp_tee_file_write_stream(kPath, 0, &stream);
    }
    EXPECT_EQ(rc, -5);
    fp_fts_stream_close(&stream);
    if (c.keeps_file) {
      EXPECT_EQ(read_file(host()), stored);
    }
  }
  // No memory for the block: nothing allocated is left, nothing written.
  fp_fts_stream stream;
  int runs = fp::test::sweep_allocation_failures(
      [&] {
        int32_t rc = fp_fts_stream_open(&stream, 100, fp::test::PieceSource::give, nullptr);
        fp_fts_stream_close(&stream);
        return rc;
      },
      [](int, int result) { EXPECT_EQ(result, -12); });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(fp_fts_stream_open(&stream, FP_FTS_MAX_DATA + 1, fp::test::PieceSource::give, nullptr), -22);
  EXPECT_EQ(fp_fts_stream_open(&stream, 1, nullptr, nullptr), -22);
  fp_fts_stream_close(&stream);
}

TEST_F(SecureFile, TamperedContainersAreRefusedAndTheBufferStaysUntouched) {
  std::vector<uint8_t> plain = pattern(100);
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 100), 0);
  const std::vector<uint8_t> good = read_file(host());
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint8_t>&);
    const char* log;
  } cases[] = {
      {"data_len + 1", [](std::vector<uint8_t>& f) { put_le32(f, 0, le32(f, 0) + 1); }, "Bad file, size 152, data_len 101"},
      {"data_len - 1", [](std::vector<uint8_t>& f) { put_le32(f, 0, le32(f, 0) - 1); }, "gpCrypto_Integrity_Verify failed"},
      {"data_len wraps to 0 with the header", [](std::vector<uint8_t>& f) { put_le32(f, 0, 0xFFFFFFCCu); },
       "Bad file, size 152, data_len 4294967244"},
      {"data_len all ones", [](std::vector<uint8_t>& f) { put_le32(f, 0, 0xFFFFFFFFu); }, "Bad file"},
      {"tag first byte", [](std::vector<uint8_t>& f) { f[4] ^= 1; }, "gpCrypto_Integrity_Verify failed"},
      {"tag last byte", [](std::vector<uint8_t>& f) { f[35] ^= 0x80; }, "gpCrypto_Integrity_Verify failed"},
      {"iv first byte", [](std::vector<uint8_t>& f) { f[36] ^= 1; }, "gpCrypto_Integrity_Verify failed"},
      {"iv last byte", [](std::vector<uint8_t>& f) { f[51] ^= 1; }, "gpCrypto_Integrity_Verify failed"},
      {"ciphertext first byte", [](std::vector<uint8_t>& f) { f[52] ^= 1; }, "gpCrypto_Integrity_Verify failed"},
      {"ciphertext last byte", [](std::vector<uint8_t>& f) { f.back() ^= 1; }, "gpCrypto_Integrity_Verify failed"},
      {"cut to 51 bytes", [](std::vector<uint8_t>& f) { f.resize(51); }, "Bad file"},
      {"cut by one byte", [](std::vector<uint8_t>& f) { f.pop_back(); }, "Bad file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.edit(bad);
    write_file(host(), bad);
    tee_log_clear();
    std::vector<uint8_t> buf;
    // Asked with the size the file had, as the database files do.
    EXPECT_EQ(read_back(static_cast<uint32_t>(good.size()), &buf), -1);
    EXPECT_EQ(buf, std::vector<uint8_t>(good.size(), 0xA5));
    EXPECT_EQ(fp::test::log_has(c.log), 1u);
  }
}

TEST_F(SecureFile, ReadSizesAndTrailingBytes) {
  std::vector<uint8_t> plain = pattern(40);
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 40), 0);
  std::vector<uint8_t> buf;
  // Too small to be a container: refused before the file is read.
  EXPECT_EQ(read_back(51, &buf), -1);
  EXPECT_EQ(fp::test::log_has("\"fp_fts_read: wrong size 51, must larger than 52\""), 1u);
  EXPECT_EQ(fp::test::log_has("gpFileIO_Read_File"), 0u);

  // Bytes after the ciphertext are neither verified nor returned; the part of
  // the buffer the plaintext does not cover reads as zero.
  std::vector<uint8_t> file = read_file(host());
  file.insert(file.end(), 30, 0xEE);
  write_file(host(), file);
  ASSERT_EQ(read_back(static_cast<uint32_t>(file.size()), &buf), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 40), plain);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 40, buf.begin() + 40 + 30), std::vector<uint8_t>(30, 0));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 70, buf.end()), std::vector<uint8_t>(52, 0xA5));

  // Asked for more than the file holds: the plaintext arrives, the short read is reported.
  file.resize(92);
  write_file(host(), file);
  EXPECT_EQ(read_back(200, &buf), -2);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 40), plain);

  // Another device secret: the tag no longer verifies.
  std::vector<uint8_t> other(32, 0x77);
  ASSERT_EQ(tee_device_secret_set(other.data()), 0);
  EXPECT_EQ(read_back(92, &buf), -1);
}

TEST_F(SecureFile, WriteAndReadFailuresMapToTheirCodes) {
  std::vector<uint8_t> plain = pattern(32);
  std::vector<uint8_t> buf(100);
  // A short write is found by the container layer, which reports it as a
  // failed write like every other error below the outer call.
  struct WriteCase {
    const char* what;
    void (*arm)();
    const char* log;
  } writes[] = {
      {"write fails", [] { tee_fs_fail_writes(1); }, "gpFileIO_Write_File failed for"},
      {"short write", [] { tee_fs_short_write(10); },
       "\"fp_fts_write: requested size :84 for writing /data/system/users/0/fpdata/secure_test does not match "
       "written bytes 10 \""},
      {"encryption fails", [] { tee_gp_crypto_fail_next(TEE_GP_FAIL_ENCRYPT); }, "gpCrypto_Encrypt failed"},
      {"protection fails", [] { tee_gp_crypto_fail_next(TEE_GP_FAIL_PROTECT); }, "gpCrypto_Integrity_Protect failed"},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.what);
    tee_log_clear();
    c.arm();
    EXPECT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 32), -5);
    EXPECT_EQ(fp::test::log_has(c.log), 1u);
    EXPECT_EQ(fp::test::log_has("\"fp_tee_file_write write failed "), 1u);
  }
  EXPECT_EQ(fp_tee_file_write(kPath, 0, nullptr, 32), -5);

  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 32), 0);
  for (uint32_t op : {TEE_GP_FAIL_VERIFY, TEE_GP_FAIL_DECRYPT}) {
    tee_gp_crypto_fail_next(op);
    std::fill(buf.begin(), buf.end(), 0xA5);
    EXPECT_EQ(fp_tee_file_read(0, buf.data(), 84, kPath), -1) << op;
    EXPECT_EQ(buf, std::vector<uint8_t>(100, 0xA5)) << op;
  }
  EXPECT_EQ(fp_tee_file_read(0, buf.data(), 84, nullptr), -1);
  EXPECT_EQ(fp_tee_file_read(0, buf.data(), 84, "/data/no/such/file"), -1);
}

// A length whose container size would wrap 32 bits is refused before anything
// is allocated or copied (0xFFFFFFCC + 52 wraps to an empty container that the
// plaintext copy would overrun); the stored file stays as it was.
TEST_F(SecureFile, LengthsWhoseContainerWouldWrapAreRefused) {
  std::vector<uint8_t> plain = pattern(64);
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 64), 0);
  const std::vector<uint8_t> stored = read_file(host());
  for (uint32_t length : {0xFFFFFFCCu, 0xFFFFFFFFu, FP_FTS_MAX_DATA + 1}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(fp_fts_write(kPath, plain.data(), length), -22);
    EXPECT_EQ(fp_tee_file_write(kPath, 0, plain.data(), length), -5);
    EXPECT_EQ(read_file(host()), stored);
  }
}

TEST_F(SecureFile, OutOfMemoryFailsCleanly) {
  std::vector<uint8_t> plain = pattern(300);
  int runs = fp::test::sweep_allocation_failures(
      [&] { return fp_tee_file_write(kPath, 0, plain.data(), 300); },
      [](int, int result) { EXPECT_EQ(result, -5); });
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 300), 0);
  std::vector<uint8_t> buf(352, 0xA5);
  runs = fp::test::sweep_allocation_failures([&] { return fp_tee_file_read(0, buf.data(), 352, kPath); },
                                             [&](int, int result) {
                                               EXPECT_EQ(result, -1);
                                               EXPECT_EQ(buf, std::vector<uint8_t>(352, 0xA5));
                                             });
  EXPECT_EQ(runs, 1);
}

TEST_F(SecureFile, ProbeSizeRenameAndDelete) {
  EXPECT_EQ(fp_tee_file_open(kPath, 1, nullptr, 0), -17);
  EXPECT_EQ(fp_tee_file_open(nullptr, 1, nullptr, 0), -22);
  uint32_t size = 7;
  EXPECT_EQ(fp_tee_get_file_size(0, &size, kPath), -17);
  std::vector<uint8_t> plain = pattern(10);
  ASSERT_EQ(fp_tee_file_write(kPath, 0, plain.data(), 10), 0);
  EXPECT_EQ(fp_tee_file_open(kPath, 1, nullptr, 0), 0);
  const std::string other = std::string(kPath) + ".bak";
  ASSERT_EQ(fp_tee_file_write(other.c_str(), 0, plain.data(), 3), 0);
  // The rename replaces the target.
  EXPECT_EQ(fp_tee_file_rename(0, other.c_str(), kPath), 0);
  EXPECT_FALSE(fp::test::file_exists(root_.host(other)));
  ASSERT_EQ(fp_tee_get_file_size(0, &size, kPath), 0);
  EXPECT_EQ(size, 55u);
  EXPECT_EQ(fp_tee_file_rename(0, other.c_str(), kPath), -1);
  EXPECT_EQ(fp_tee_file_delete(kPath), 0);
  EXPECT_NE(fp_tee_file_delete(kPath), 0);
  EXPECT_FALSE(fp::test::file_exists(host()));
}

TEST_F(SecureFile, EnrolledIdList) {
  const std::string list = root_.host(FP_IFAA_FPLIST_PATH);
  const uint32_t ids[] = {0x01020304, 7, 0xFFFFFFFF};
  fp_qsee_store_fp_ids_list(ids, 3);
  EXPECT_EQ(read_file(list), (std::vector<uint8_t>{3, 0, 0, 0, 4, 3, 2, 1, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Six is more than can be enrolled: nothing changes.
  const uint32_t six[6] = {1, 2, 3, 4, 5, 6};
  fp_qsee_store_fp_ids_list(six, 6);
  EXPECT_EQ(read_file(list).size(), 16u);
  EXPECT_EQ(fp::test::log_has("\"fp_qsee_store_fp_ids_list: fp_count 6 > 5\""), 1u);
  // The refresh asks the trusted application itself; while its answer is a
  // failure (here: the stored fingers belong to another group than the
  // active one) the list stays as it is.
  fp_ta_context* ctx = fp_ta_get_context();
  ASSERT_EQ(fp_db_create(&ctx->user_db, nullptr, 0), 0);
  auto* blob = static_cast<uint8_t*>(fp_ta_malloc(4));
  memset(blob, 0x50, 4);
  template_t t{blob, 4};
  ASSERT_EQ(fp_db_add_fingerprint(ctx->user_db, 1, 0, &t, nullptr), 0);
  ctx->active_gid = 2;
  fp_qsee_set_fp_ids_list();
  fp_db_destroy(&ctx->user_db);
  EXPECT_EQ(read_file(list).size(), 16u);
  fp_qsee_store_fp_ids_list(ids, 0);
  EXPECT_FALSE(fp::test::file_exists(list));
}

}  // namespace
