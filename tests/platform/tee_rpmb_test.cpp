// The replay-protected partition and its client: a blank partition takes
// the device's key with the first write; frames built here by hand and
// signed with OpenSSL (the key derived here too) get the answers the eMMC
// standard gives, a write played back again is refused for its counter;
// answers under another key are refused; power cuts and a chip that refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rpmb_frames.h"
#include "tee/device_secret.h"
#include "tee/file_faults.h"
#include "tee/rpmb.h"
#include "test_support.h"

namespace {

using Frame = std::vector<uint8_t>;
using Block = std::vector<uint8_t>;

uint32_t be(const Frame& f, uint32_t at, int bytes) { return fp::test::rpmb::get(f.data(), at, bytes); }

void put(Frame& f, uint32_t at, uint32_t v, int bytes) { fp::test::rpmb::put(f.data(), at, v, bytes); }

Block pattern(uint8_t seed) {
  Block b(TEE_RPMB_BLOCK_BYTES);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

class Rpmb : public ::testing::Test {
 protected:
  void SetUp() override {
    tee_fs_faults_clear();
    for (int i = 0; i < 32; ++i) secret_[i] = static_cast<uint8_t>(0x20 + 3 * i);
    ASSERT_EQ(tee_device_secret_set(secret_), 0);
  }
  void TearDown() override { tee_fs_faults_clear(); }

  std::vector<uint8_t> device_key() { return fp::test::rpmb::device_key(secret_, sizeof secret_); }

  static std::vector<uint8_t> mac(const std::vector<uint8_t>& key, const Frame& f) {
    return fp::test::rpmb::mac(key, f.data());
  }

  static Frame request(uint16_t type, uint32_t address = 0) {
    Frame f(TEE_RPMB_FRAME_BYTES, 0);
    put(f, TEE_RPMB_TYPE_AT, type, 2);
    put(f, TEE_RPMB_ADDRESS_AT, address, 2);
    put(f, TEE_RPMB_COUNT_AT, 1, 2);
    return f;
  }

  static Frame exchange(const Frame& request) {
    Frame response(TEE_RPMB_FRAME_BYTES, 0xEE);
    EXPECT_EQ(tee_rpmb_partition_exchange(request.data(), response.data()), 0);
    return response;
  }

  static Block read(uint32_t address, int expect = 0) {
    Block b(TEE_RPMB_BLOCK_BYTES, 0xA5);
    EXPECT_EQ(qsee_rpmb_read(address, b.data()), expect);
    return b;
  }

  fp::test::DeviceRoot root_;
  uint8_t secret_[32];
};

TEST_F(Rpmb, ABlankPartitionTakesTheKeyWithTheFirstWrite) {
  read(0, -ENOKEY);
  EXPECT_EQ(tee_rpmb_write_counter(), 0u);
  EXPECT_FALSE(fp::test::file_exists(root_.host(TEE_RPMB_PARTITION_PATH)));
  ASSERT_EQ(qsee_rpmb_write(2, pattern(1).data()), 0);
  EXPECT_EQ(tee_rpmb_write_counter(), 1u);
  EXPECT_EQ(read(2), pattern(1));
  EXPECT_EQ(read(0), Block(TEE_RPMB_BLOCK_BYTES, 0));
  ASSERT_EQ(qsee_rpmb_write(TEE_RPMB_BLOCKS - 1, pattern(2).data()), 0);
  ASSERT_EQ(qsee_rpmb_write(2, pattern(3).data()), 0);
  EXPECT_EQ(tee_rpmb_write_counter(), 3u);
  EXPECT_EQ(read(2), pattern(3));
  EXPECT_EQ(read(TEE_RPMB_BLOCKS - 1), pattern(2));
  uint8_t b[TEE_RPMB_BLOCK_BYTES];
  EXPECT_EQ(qsee_rpmb_read(TEE_RPMB_BLOCKS, b), -EINVAL);
  EXPECT_EQ(qsee_rpmb_write(TEE_RPMB_BLOCKS, b), -EINVAL);
  EXPECT_EQ(qsee_rpmb_read(0, nullptr), -EINVAL);
}

// The partition's answers to frames made here: the counter read echoes the
// nonce under the key; a write with the counter and the MAC lands, the same
// frame played back again is refused for its counter, a changed byte for its
// MAC, and an address past the end for the address; a second key is refused.
TEST_F(Rpmb, FramesAsTheStandardLaysThemOut) {
  ASSERT_EQ(qsee_rpmb_write(1, pattern(9).data()), 0);  // programs the key
  const std::vector<uint8_t> key = device_key();

  Frame counter = request(TEE_RPMB_READ_COUNTER);
  for (int i = 0; i < 16; ++i) counter[TEE_RPMB_NONCE_AT + i] = static_cast<uint8_t>(0xB0 + i);
  Frame answer = exchange(counter);
  EXPECT_EQ(be(answer, TEE_RPMB_TYPE_AT, 2), 0x0200u);
  EXPECT_EQ(be(answer, TEE_RPMB_RESULT_AT, 2), TEE_RPMB_OK);
  EXPECT_EQ(be(answer, TEE_RPMB_COUNTER_AT, 4), 1u);
  EXPECT_TRUE(std::equal(counter.begin() + TEE_RPMB_NONCE_AT, counter.begin() + TEE_RPMB_NONCE_AT + 16,
                         answer.begin() + TEE_RPMB_NONCE_AT));
  EXPECT_EQ(mac(key, answer), Frame(answer.begin() + TEE_RPMB_MAC_AT, answer.begin() + TEE_RPMB_DATA_AT));

  Frame write = request(TEE_RPMB_WRITE, 7);
  const Block data = pattern(40);
  std::copy(data.begin(), data.end(), write.begin() + TEE_RPMB_DATA_AT);
  put(write, TEE_RPMB_COUNTER_AT, 1, 4);
  const std::vector<uint8_t> m = mac(key, write);
  std::copy(m.begin(), m.end(), write.begin() + TEE_RPMB_MAC_AT);
  answer = exchange(write);
  EXPECT_EQ(be(answer, TEE_RPMB_TYPE_AT, 2), 0x0300u);
  EXPECT_EQ(be(answer, TEE_RPMB_RESULT_AT, 2), TEE_RPMB_OK);
  EXPECT_EQ(be(answer, TEE_RPMB_COUNTER_AT, 4), 2u);
  EXPECT_EQ(be(answer, TEE_RPMB_ADDRESS_AT, 2), 7u);
  EXPECT_EQ(mac(key, answer), Frame(answer.begin() + TEE_RPMB_MAC_AT, answer.begin() + TEE_RPMB_DATA_AT));
  EXPECT_EQ(read(7), data);

  // The same frame again: an old write played back.
  ASSERT_EQ(qsee_rpmb_write(7, pattern(41).data()), 0);
  EXPECT_EQ(be(exchange(write), TEE_RPMB_RESULT_AT, 2), TEE_RPMB_COUNTER_FAILURE);
  EXPECT_EQ(read(7), pattern(41));
  Frame forged = write;
  put(forged, TEE_RPMB_COUNTER_AT, tee_rpmb_write_counter(), 4);
  EXPECT_EQ(be(exchange(forged), TEE_RPMB_RESULT_AT, 2), TEE_RPMB_AUTH_FAILURE);
  Frame past = request(TEE_RPMB_WRITE, TEE_RPMB_BLOCKS);
  put(past, TEE_RPMB_COUNTER_AT, tee_rpmb_write_counter(), 4);
  const std::vector<uint8_t> pm = mac(key, past);
  std::copy(pm.begin(), pm.end(), past.begin() + TEE_RPMB_MAC_AT);
  EXPECT_EQ(be(exchange(past), TEE_RPMB_RESULT_AT, 2), TEE_RPMB_ADDRESS_FAILURE);
  Frame again = request(TEE_RPMB_PROGRAM_KEY);
  EXPECT_EQ(be(exchange(again), TEE_RPMB_RESULT_AT, 2), TEE_RPMB_GENERAL_FAILURE);
  EXPECT_EQ(read(7), pattern(41));
}

// A partition keyed by another device (or answers made up on the way) is
// not believed: the client's key does not verify them.
TEST_F(Rpmb, AnswersUnderAnotherKeyAreRefused) {
  ASSERT_EQ(qsee_rpmb_write(3, pattern(5).data()), 0);
  uint8_t other[32];
  memset(other, 0x77, sizeof other);
  ASSERT_EQ(tee_device_secret_set(other), 0);
  read(3, -EBADMSG);
  EXPECT_EQ(qsee_rpmb_write(3, pattern(6).data()), -EBADMSG);
  ASSERT_EQ(tee_device_secret_set(secret_), 0);
  EXPECT_EQ(read(3), pattern(5));
}

// A power cut before the write leaves the block and the counter; one inside
// it lands the write but its answer never comes; a chip that refuses
// changes nothing. Until the reboot nothing is written.
TEST_F(Rpmb, PowerCutsAndARefusingChip) {
  ASSERT_EQ(qsee_rpmb_write(4, pattern(1).data()), 0);
  tee_fs_faults_clear();
  tee_fs_crash_before_step(1);
  EXPECT_EQ(qsee_rpmb_write(4, pattern(2).data()), -EIO);
  EXPECT_EQ(tee_fs_crashed(), 1);
  EXPECT_EQ(qsee_rpmb_write(4, pattern(2).data()), -EIO);
  tee_fs_faults_clear();
  EXPECT_EQ(read(4), pattern(1));
  EXPECT_EQ(tee_rpmb_write_counter(), 1u);

  tee_fs_crash_inside_step(1, 0);
  EXPECT_EQ(qsee_rpmb_write(4, pattern(3).data()), -EIO);
  tee_fs_faults_clear();
  EXPECT_EQ(read(4), pattern(3));
  EXPECT_EQ(tee_rpmb_write_counter(), 2u);

  tee_fs_fail_rpmb_writes(1);
  EXPECT_EQ(qsee_rpmb_write(4, pattern(4).data()), -EPROTO);
  EXPECT_EQ(read(4), pattern(3));
  EXPECT_EQ(qsee_rpmb_write(4, pattern(4).data()), 0);
  EXPECT_EQ(read(4), pattern(4));
  EXPECT_EQ(tee_fs_step_count(), 2u) << "each partition write is one step";
}

// The state file is the chip's inside: one that is not whole does not answer.
TEST_F(Rpmb, AStateThatIsNotWholeDoesNotAnswer) {
  ASSERT_EQ(qsee_rpmb_write(0, pattern(1).data()), 0);
  const std::string path = root_.host(TEE_RPMB_PARTITION_PATH);
  std::vector<uint8_t> state = fp::test::read_file(path);
  ASSERT_EQ(state.size(), 52u + TEE_RPMB_BLOCKS * TEE_RPMB_BLOCK_BYTES);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"cut short", std::vector<uint8_t>(state.begin(), state.end() - 1)},
      {"longer", [&] {
         std::vector<uint8_t> b = state;
         b.push_back(0);
         return b;
       }()},
      {"another magic", [&] {
         std::vector<uint8_t> b = state;
         b[0] = 'X';
         return b;
       }()},
      {"another block count", [&] {
         std::vector<uint8_t> b = state;
         b[11] ^= 1;
         return b;
       }()},
      {"a key flag of 2", [&] {
         std::vector<uint8_t> b = state;
         b[16] = 2;
         return b;
       }()},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fp::test::write_file(path, c.bytes);
    read(0, -EIO);
    uint8_t b[TEE_RPMB_BLOCK_BYTES] = {};
    EXPECT_EQ(qsee_rpmb_write(0, b), -EIO);
    EXPECT_EQ(fp::test::read_file(path), c.bytes);
  }
  fp::test::write_file(path, state);
  EXPECT_EQ(read(0), pattern(1));
}

}  // namespace
