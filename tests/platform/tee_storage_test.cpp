// Storage and key services of the secure world on the host: the device
// secret, the GlobalPlatform file and crypto helpers, the plain file service,
// the secure file system, inter-application messages and the fault switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "piece_source.h"
#include "tee/device_secret.h"
#include "tee/file_faults.h"
#include "tee/fs.h"
#include "tee/gp_storage.h"
#include "tee/inter_app.h"
#include "tee/sfs.h"
#include "test_support.h"

namespace {

using fp::test::read_file;
using fp::test::write_file;

// Takes the string's characters as bytes without a terminating zero.
std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Keeps only the permission bits. If stat fails, the path is reported as a failure and the zeroed
// struct gives 0.
mode_t mode_of(const std::string& host) {
  struct stat st {};
  EXPECT_EQ(stat(host.c_str(), &st), 0) << host;
  return st.st_mode & 0777;
}

// Clearing the fault switches before and after each test keeps a switch left on from leaking into
// the next test. root_.host maps a device path to the host file that the tests read and write
// directly.
class TeeStorage : public ::testing::Test {
 protected:
  void SetUp() override { tee_fs_faults_clear(); }
  void TearDown() override { tee_fs_faults_clear(); }

  // Always writes at offset 0. The written count is passed back only when the caller asks for it.
  int write(const char* path, const std::vector<uint8_t>& data, uint32_t* written = nullptr) {
    uint32_t w = 0;
    int rc = gpFileIO_Write_File(nullptr, path, data.data(), static_cast<uint32_t>(data.size()), 0, &w);
    if (written != nullptr) *written = w;
    return rc;
  }

  fp::test::DeviceRoot root_;
};

TEST_F(TeeStorage, DeviceSecretIsCreatedOnceWithOwnerOnlyMode) {
  uint8_t a[32], b[32];
  ASSERT_EQ(tee_device_secret(a), 0);
  ASSERT_EQ(tee_device_secret(b), 0);
  // The second call returns the same 32 bytes, so the secret is created once and then read back.
  EXPECT_EQ(memcmp(a, b, 32), 0);
  const std::string host = root_.host(TEE_DEVICE_SECRET_PATH);
  EXPECT_EQ(read_file(host), std::vector<uint8_t>(a, a + 32));
  EXPECT_EQ(mode_of(host), 0600u);
  // A secret of the wrong size is an error and is never replaced.
  write_file(host, std::vector<uint8_t>(31, 1));
  // A 31-byte secret file gives -EIO and is left as it was.
  EXPECT_EQ(tee_device_secret(a), -EIO);
  EXPECT_EQ(read_file(host), std::vector<uint8_t>(31, 1));
}

TEST_F(TeeStorage, GpFilesReplaceWholeFilesWithOwnerOnlyMode) {
  const char* path = "/data/a/b/obj";
  uint32_t written = 0;
  ASSERT_EQ(write(path, text("first contents"), &written), 0);
  EXPECT_EQ(written, 14u);
  // After writing the shorter text, the file holds only "second" and no leftover "contents", so
  // each write replaces the whole file.
  ASSERT_EQ(write(path, text("second"), &written), 0);
  EXPECT_EQ(read_file(root_.host(path)), text("second"));
  EXPECT_EQ(mode_of(root_.host(path)), 0600u);
  uint8_t buf[16] = {};
  uint32_t got = 0;
  ASSERT_EQ(gpFileIO_Read_File(nullptr, path, buf, sizeof buf, 0, &got), 0);
  EXPECT_EQ(got, 6u);
  // Reading 3 bytes from offset 2 of "second" gives "con".
  ASSERT_EQ(gpFileIO_Read_File(nullptr, path, buf, 3, 2, &got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "con");
  // A write at offset 1 is refused; only offset 0 is accepted.
  EXPECT_EQ(gpFileIO_Write_File(nullptr, path, buf, 3, 1, &written), -EINVAL);
  EXPECT_EQ(gpFileIO_Remove_File(nullptr, path), 0);
  EXPECT_EQ(gpFileIO_Remove_File(nullptr, path), -ENOENT);
  EXPECT_EQ(gpFileIO_Read_File(nullptr, path, buf, 3, 0, &got), -ENOENT);
}

TEST_F(TeeStorage, PlainFileServiceSizesAndRenamesOverTheTarget) {
  ASSERT_EQ(write("/data/x/from", text("12345")), 0);
  ASSERT_EQ(write("/data/x/to", text("old")), 0);
  EXPECT_EQ(qsee_fs_open("/data/x/none", O_RDONLY), -1);
  int fd = qsee_fs_open("/data/x/from", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Seeking to the end returns the file size, here 5.
  EXPECT_EQ(qsee_fs_lseek(fd, 0, SEEK_END), 5);
  EXPECT_EQ(qsee_fs_close(fd), 0);
  // The rename replaces the existing "old" target.
  EXPECT_EQ(qsee_fs_rename("/data/x/from", "/data/x/to"), 0);
  EXPECT_EQ(read_file(root_.host("/data/x/to")), text("12345"));
  EXPECT_FALSE(fp::test::file_exists(root_.host("/data/x/from")));
  // Once the source is gone the rename fails, and a relative path is refused too.
  EXPECT_EQ(qsee_fs_rename("/data/x/from", "/data/x/to"), -1);
  EXPECT_EQ(qsee_fs_rename("relative", "/data/x/to"), -1);
}

TEST_F(TeeStorage, FaultSwitches) {
  const char* path = "/data/f/obj";
  ASSERT_EQ(write(path, text("stored")), 0);
  // A failing write leaves the file as it was.
  tee_fs_fail_writes(1);
  EXPECT_EQ(write(path, text("new data")), -EIO);
  EXPECT_EQ(read_file(root_.host(path)), text("stored"));
  // A short write stores and reports part of the data.
  uint32_t written = 0;
  tee_fs_short_write(3);
  // A short write of 3 returns 0 but reports and stores only "new".
  EXPECT_EQ(write(path, text("new data"), &written), 0);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(read_file(root_.host(path)), text("new"));
  tee_fs_fail_removes(1);
  EXPECT_EQ(gpFileIO_Remove_File(nullptr, path), -EIO);
  EXPECT_TRUE(fp::test::file_exists(root_.host(path)));
  ASSERT_EQ(write("/data/f/other", text("x")), 0);
  tee_fs_fail_renames(1);
  EXPECT_EQ(qsee_fs_rename("/data/f/other", path), -1);
  EXPECT_EQ(read_file(root_.host(path)), text("new"));
  // Counting starts at the fixture's clear. The first write, the failed write, the short write,
  // the failed remove, the second file and the failed rename make six steps, so a failed operation
  // still counts as one step.
  EXPECT_EQ(tee_fs_step_count(), 6u);
}

TEST_F(TeeStorage, PowerCuts) {
  const char* path = "/data/c/obj";
  ASSERT_EQ(write(path, text("old")), 0);
  // Cut before the second step: the first happens, the second and all later do not.
  tee_fs_crash_before_step(2);
  EXPECT_EQ(write("/data/c/one", text("1")), 0);
  EXPECT_EQ(write(path, text("new")), -EIO);
  EXPECT_TRUE(tee_fs_crashed());
  // After the cut, every later step fails as well, so the remove returns -EIO and "old" stays.
  EXPECT_EQ(gpFileIO_Remove_File(nullptr, path), -EIO);
  EXPECT_EQ(read_file(root_.host(path)), text("old"));
  tee_fs_faults_clear();
  // Clearing the faults ends the crashed state.
  EXPECT_FALSE(tee_fs_crashed());
  // A write cut inside leaves a torn file.
  tee_fs_crash_inside_step(1, 2);
  EXPECT_EQ(write(path, text("brand new")), -EIO);
  EXPECT_EQ(read_file(root_.host(path)), text("br"));
  tee_fs_faults_clear();
  // A rename or remove cut inside has happened, but its caller sees a failure.
  tee_fs_crash_inside_step(1, 0);
  // The rename has taken place, since the target now holds "1", yet it reports -1.
  EXPECT_EQ(qsee_fs_rename("/data/c/one", path), -1);
  EXPECT_EQ(read_file(root_.host(path)), text("1"));
  tee_fs_faults_clear();
  tee_fs_crash_inside_step(1, 0);
  EXPECT_EQ(gpFileIO_Remove_File(nullptr, path), -EIO);
  EXPECT_FALSE(fp::test::file_exists(root_.host(path)));
}

TEST_F(TeeStorage, CryptoRoundTripAndIntegrity) {
  std::vector<uint8_t> plain = text("the quick brown fox jumps over the lazy dog");
  std::vector<uint8_t> data = plain;
  uint8_t iv1[16], iv2[16];
  // Encryption works in place and hands back the 16-byte IV it drew.
  ASSERT_EQ(gpCrypto_Encrypt(nullptr, data.data(), static_cast<uint32_t>(data.size()), iv1, 16), 0);
  EXPECT_NE(data, plain);
  std::vector<uint8_t> again = plain;
  ASSERT_EQ(gpCrypto_Encrypt(nullptr, again.data(), static_cast<uint32_t>(again.size()), iv2, 16), 0);
  // Two encryptions of the same text draw different IVs and so give different ciphertexts.
  EXPECT_NE(memcmp(iv1, iv2, 16), 0);
  EXPECT_NE(again, data);
  ASSERT_EQ(gpCrypto_Decrypt(nullptr, data.data(), static_cast<uint32_t>(data.size()), iv1, 16), 0);
  EXPECT_EQ(data, plain);
  // A 12-byte IV buffer is refused.
  EXPECT_EQ(gpCrypto_Encrypt(nullptr, data.data(), 4, iv1, 12), -EINVAL);

  uint8_t tag[32];
  ASSERT_EQ(gpCrypto_Integrity_Protect(nullptr, plain.data(), static_cast<uint32_t>(plain.size()), nullptr, 0, tag, 32), 0);
  EXPECT_EQ(gpCrypto_Integrity_Verify(nullptr, plain.data(), static_cast<uint32_t>(plain.size()), nullptr, 0, tag, 32), 0);
  // Flipping either the first or the last byte of the data makes the tag fail with -EBADMSG, as
  // does flipping the tag's last byte.
  for (size_t i : {size_t{0}, plain.size() - 1}) {
    std::vector<uint8_t> bad = plain;
    bad[i] ^= 1;
    EXPECT_EQ(gpCrypto_Integrity_Verify(nullptr, bad.data(), static_cast<uint32_t>(bad.size()), nullptr, 0, tag, 32),
              -EBADMSG);
  }
  tag[31] ^= 1;
  EXPECT_EQ(gpCrypto_Integrity_Verify(nullptr, plain.data(), static_cast<uint32_t>(plain.size()), nullptr, 0, tag, 32),
            -EBADMSG);
}

// Encryption, protection and file writes of data handed over piece by piece
// give the bytes of the whole: pieces of every size that cuts the cipher's
// blocks differently, and counters that carry across 64 and 128 bits.
TEST_F(TeeStorage, PiecesGiveTheBytesOfTheWhole) {
  std::vector<uint8_t> plain(1000);
  // 1000 bytes spans 62.5 cipher blocks of 16 bytes, so pieces end both on and between block
  // boundaries.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + (i >> 7));
  const auto n = static_cast<uint32_t>(plain.size());
  uint8_t drawn[16];
  std::vector<uint8_t> whole = plain;
  ASSERT_EQ(gpCrypto_Encrypt(nullptr, whole.data(), n, drawn, 16), 0);
  // carry64 ends in eight 0xFF bytes. carry128 is all 0xFF except a final 0xFE. With these, the
  // counter rolls over within the first few blocks.
  std::vector<uint8_t> carry64(16, 0), carry128(16, 0xFF);
  for (int i = 8; i < 16; ++i) carry64[i] = 0xFF;
  carry128[15] = 0xFE;
  for (const std::vector<uint8_t>& iv : {std::vector<uint8_t>(drawn, drawn + 16), carry64, carry128}) {
    // The whole stream under this IV: CTR's decryption is its encryption.
    std::vector<uint8_t> want = plain;
    // Decrypt takes the IV it is given, while Encrypt draws a new one. That makes Decrypt the way
    // to get the whole stream under a chosen IV.
    ASSERT_EQ(gpCrypto_Decrypt(nullptr, want.data(), n, iv.data(), 16), 0);
    for (uint32_t piece : {1u, 5u, 16u, 17u, 333u, n}) {
      std::vector<uint8_t> got = plain;
      for (uint32_t at = 0; at < n; at += piece) {
        // The last argument is the piece's offset in the stream, so a piece can start in the
        // middle of a block. The final piece is cut to n - at: for a piece size of 333 the pieces
        // are 333, 333, 333 and 1.
        ASSERT_EQ(gpCrypto_Encrypt_Part(nullptr, got.data() + at, std::min(piece, n - at), iv.data(), 16, at), 0);
      }
      // Using EXPECT_TRUE keeps a failure from printing all 1000 bytes.
      EXPECT_TRUE(got == want) << "piece " << piece;
    }
  }

  uint8_t tag[32];
  ASSERT_EQ(gpCrypto_Integrity_Protect(nullptr, plain.data(), n, nullptr, 0, tag, 32), 0);
  // Whatever the buffer size, from 1 byte up to the whole message, the tag must equal the one-shot
  // tag.
  for (uint32_t block : {1u, 64u, 999u, n}) {
    fp::test::PieceSource source{plain};
    std::vector<uint8_t> buffer(block);
    uint8_t from[32] = {};
    ASSERT_EQ(gpCrypto_Integrity_Protect_From(nullptr, n, fp::test::PieceSource::give, &source, buffer.data(), block,
                                              from, 32),
              0);
    EXPECT_TRUE(source.in_order);
    EXPECT_EQ(memcmp(from, tag, 32), 0) << "block " << block;
  }

  const char* path = "/data/p/obj";
  for (uint32_t block : {1u, 300u, n}) {
    fp::test::PieceSource source{plain};
    std::vector<uint8_t> buffer(block);
    uint32_t written = 0;
    // Each pass replaces the whole file through a buffer of the given size.
    ASSERT_EQ(gpFileIO_Write_File_From(nullptr, path, n, fp::test::PieceSource::give, &source, buffer.data(), block,
                                       &written),
              0);
    EXPECT_EQ(written, n);
    EXPECT_TRUE(source.in_order);
    EXPECT_TRUE(read_file(root_.host(path)) == plain) << "block " << block;
  }
}

// A file written piece by piece is one step of the fault switches, which
// treat it as a whole write; a source that fails ends the write with its code.
TEST_F(TeeStorage, PiecewiseWritesMeetTheFaultSwitchesAsOneWrite) {
  const char* path = "/data/p/obj";
  const std::vector<uint8_t> plain = text("a file written in pieces");
  const auto n = static_cast<uint32_t>(plain.size());
  uint8_t block[5];
  // The default fail_at of UINT64_MAX means the source never fails. The 5-byte block makes the
  // write ask for many pieces.
  auto write_from = [&](uint32_t* written, uint64_t fail_at = UINT64_MAX) {
    fp::test::PieceSource source{plain, fail_at};
    return gpFileIO_Write_File_From(nullptr, path, n, fp::test::PieceSource::give, &source, block, sizeof block,
                                    written);
  };
  ASSERT_EQ(write(path, text("stored")), 0);
  // Starting written at 99 shows that a failed write sets it back to 0.
  uint32_t written = 99;
  tee_fs_fail_writes(1);
  EXPECT_EQ(write_from(&written), -EIO);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(read_file(root_.host(path)), text("stored"));
  tee_fs_short_write(7);
  EXPECT_EQ(write_from(&written), 0);
  // A short write of 7 stores the first 7 bytes, "a file ".
  EXPECT_EQ(written, 7u);
  EXPECT_EQ(read_file(root_.host(path)), text("a file "));
  // A cut 12 bytes into the first step leaves the first 12 bytes of the text.
  tee_fs_crash_inside_step(1, 12);
  EXPECT_EQ(write_from(&written), -EIO);
  EXPECT_EQ(read_file(root_.host(path)), text("a file writt"));
  tee_fs_faults_clear();
  EXPECT_EQ(write_from(&written, 9), -EIO);
  // A write whose source fails at byte 9 returns -EIO and still counts as one step.
  EXPECT_EQ(tee_fs_step_count(), 1u);
  EXPECT_EQ(write_from(&written), 0);
  EXPECT_EQ(read_file(root_.host(path)), plain);
  // A null callback and a zero-length buffer are both refused with -EINVAL.
  EXPECT_EQ(gpFileIO_Write_File_From(nullptr, path, n, nullptr, nullptr, block, sizeof block, &written), -EINVAL);
  EXPECT_EQ(gpFileIO_Write_File_From(nullptr, path, n, fp::test::PieceSource::give, nullptr, block, 0, &written),
            -EINVAL);
}

TEST_F(TeeStorage, InterAppMessages) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t sealed[200];
  uint32_t sealed_length = sizeof sealed;
  ASSERT_EQ(qsee_encapsulate_inter_app_message("keymaster64", key, 32, sealed, &sealed_length), 0);
  // The sealed message is the 32 bytes of payload plus a fixed TEE_IAM_OVERHEAD.
  ASSERT_EQ(sealed_length, 32 + TEE_IAM_OVERHEAD);
  // The key does not travel in clear.
  EXPECT_EQ(std::search(sealed, sealed + sealed_length, key, key + 8), sealed + sealed_length);

  char sender[256];
  uint8_t out[64];
  uint32_t out_length = sizeof out;
  ASSERT_EQ(qsee_decapsulate_inter_app_message(sealed, sealed_length, sender, sizeof sender, out, &out_length), 0);
  EXPECT_STREQ(sender, "keymaster64");
  ASSERT_EQ(out_length, 32u);
  EXPECT_EQ(memcmp(out, key, 32), 0);

  // Any changed byte, a cut or a longer message is refused and nothing is written.
  for (uint32_t i = 0; i < sealed_length; ++i) {
    uint8_t bad[200];
    memcpy(bad, sealed, sealed_length);
    bad[i] ^= 0x01;
    memset(out, 0xEE, sizeof out);
    strcpy(sender, "untouched");
    out_length = sizeof out;
    ASSERT_EQ(qsee_decapsulate_inter_app_message(bad, sealed_length, sender, sizeof sender, out, &out_length),
              -EBADMSG)
        << "byte " << i;
    ASSERT_STREQ(sender, "untouched");
    ASSERT_EQ(out[0], 0xEE);
  }
  out_length = sizeof out;
  EXPECT_EQ(qsee_decapsulate_inter_app_message(sealed, sealed_length - 1, sender, sizeof sender, out, &out_length),
            -EBADMSG);
  // A 31-byte output space is smaller than the 32-byte payload, so the call gives -ENOSPC.
  out_length = 31;
  EXPECT_EQ(qsee_decapsulate_inter_app_message(sealed, sealed_length, sender, sizeof sender, out, &out_length),
            -ENOSPC);
  // A 100-byte space is too small for the sealed message and gives -ENOSPC, and an empty sender
  // name is refused with -EINVAL.
  uint32_t small = 100;
  EXPECT_EQ(qsee_encapsulate_inter_app_message("keymaster64", key, 32, sealed, &small), -ENOSPC);
  EXPECT_EQ(qsee_encapsulate_inter_app_message("", key, 32, sealed, &sealed_length), -EINVAL);

  // Another device cannot open it.
  std::vector<uint8_t> other(32, 0x33);
  // Once a different device secret is set, the message made under the first one no longer opens.
  ASSERT_EQ(tee_device_secret_set(other.data()), 0);
  out_length = sizeof out;
  EXPECT_EQ(qsee_decapsulate_inter_app_message(sealed, sealed_length, sender, sizeof sender, out, &out_length),
            -EBADMSG);
}

TEST_F(TeeStorage, SecureFileSystem) {
  const char* path = "/persist/data/fpdata/list";
  int h = qsee_sfs_open(path, O_RDWR | O_CREAT | O_TRUNC);
  // Handles are positive; an open that fails returns 0, as the missing directory below shows.
  ASSERT_GT(h, 0);
  EXPECT_EQ(qsee_sfs_write(h, reinterpret_cast<const uint8_t*>("abcd"), 4), 4);
  EXPECT_EQ(qsee_sfs_close(h), 0);
  EXPECT_EQ(read_file(root_.host(path)), text("abcd"));
  EXPECT_EQ(mode_of(root_.host(path)), 0600u);
  h = qsee_sfs_open(path, O_RDONLY);
  uint8_t buf[8];
  // The read asks for 8 bytes and returns only the 4 that the file holds.
  EXPECT_EQ(qsee_sfs_read(h, buf, sizeof buf), 4);
  EXPECT_EQ(qsee_sfs_close(h), 0);
  EXPECT_EQ(qsee_sfs_rm(path), 0);
  // The second remove returns -1, and qsee_sfs_error reports ENOENT as a positive value.
  EXPECT_EQ(qsee_sfs_rm(path), -1);
  EXPECT_EQ(qsee_sfs_error(), ENOENT);
  EXPECT_EQ(qsee_sfs_open("/persist/none/file", O_RDONLY), 0);
  EXPECT_EQ(qsee_sfs_error(), ENOENT);
}

}  // namespace
