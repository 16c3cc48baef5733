/*
 * Emulates the RPMB chip and the secure world's client of it. On every exchange the chip side
 * loads its whole state from one host file and answers the frame with serve. For an accepted key
 * or write it first saves the new state by write, fsync and rename; the fault step can cut the
 * power before or after that save. The client sends frames through to_chip and accepts an answer
 * only when its type, MAC, and nonce or counter fit the request. A client mutex spans each whole
 * read or write, and a partition mutex each load and serve.
 */
#include "tee/rpmb.h"

#include <cerrno>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_faults_internal.h"
#include "host_file.h"
#include "tee_crypto.h"

using tee_fs_faults::Verdict;

namespace {

// The chip's state file: magic "RPMB", u32 version 1, u32 block count, u32
// write counter, u8 key programmed, three zero bytes, the 32-byte key, then
// the blocks (integers big-endian).
constexpr uint8_t kMagic[4] = {'R', 'P', 'M', 'B'};
// State file layout: 16 header bytes (magic, version, block count, counter), four flag bytes, the
// key from byte 20, then 64 blocks of 256 bytes.
constexpr uint32_t kVersion = 1;
constexpr size_t kKeyAt = 20;
constexpr size_t kHeaderBytes = kKeyAt + tee_crypto::KEY_BYTES;
constexpr size_t kStateBytes = kHeaderBytes + size_t{TEE_RPMB_BLOCKS} * TEE_RPMB_BLOCK_BYTES;
// The MAC covers frame bytes 228 to 511, which is 284 bytes.
constexpr size_t kMacSpan = TEE_RPMB_FRAME_BYTES - TEE_RPMB_DATA_AT;
// Once the counter reaches this value, the chip accepts no more writes and flags every answer as
// expired.
constexpr uint32_t kLastCounter = 0xFFFFFFFF;

// Reads `bytes` big-endian bytes; {0x01, 0x02} with 2 gives 0x0102.
uint32_t get_be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

void put_be(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

struct State {
  uint32_t counter = 0;
  bool programmed = false;
  uint8_t key[tee_crypto::KEY_BYTES] = {};
  std::vector<uint8_t> blocks = std::vector<uint8_t>(size_t{TEE_RPMB_BLOCKS} * TEE_RPMB_BLOCK_BYTES, 0);
};

// Only a whole state of this partition is taken: anything else is a chip
// that does not answer.
bool parse_state(const std::vector<uint8_t>& bytes, State* out) {
  // Size, magic, version and block count must all match, and the flag must be 0 or 1 with three
  // zero bytes after it. Any other file is refused, and load_state reports -EIO.
  if (bytes.size() != kStateBytes || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  if (get_be(bytes.data() + 4, 4) != kVersion || get_be(bytes.data() + 8, 4) != TEE_RPMB_BLOCKS) return false;
  const uint8_t programmed = bytes[16];
  if (programmed > 1 || bytes[17] != 0 || bytes[18] != 0 || bytes[19] != 0) return false;
  out->counter = get_be(bytes.data() + 12, 4);
  out->programmed = programmed == 1;
  memcpy(out->key, bytes.data() + kKeyAt, sizeof out->key);
  out->blocks.assign(bytes.begin() + kHeaderBytes, bytes.end());
  return true;
}

std::vector<uint8_t> state_bytes(const State& s) {
  std::vector<uint8_t> out(kHeaderBytes, 0);
  memcpy(out.data(), kMagic, sizeof kMagic);
  put_be(out.data() + 4, kVersion, 4);
  put_be(out.data() + 8, TEE_RPMB_BLOCKS, 4);
  put_be(out.data() + 12, s.counter, 4);
  out[16] = s.programmed ? 1 : 0;
  memcpy(out.data() + kKeyAt, s.key, sizeof s.key);
  out.insert(out.end(), s.blocks.begin(), s.blocks.end());
  return out;
}

// A missing file is a blank chip: no key, counter 0, zero blocks.
int load_state(State* s) {
  char host[4096];
  // map turns the device path into a path below the device root; its failure code is passed up.
  int rc = tee_host_file::map(TEE_RPMB_PARTITION_PATH, host, sizeof host);
  if (rc != 0) return rc;
  int fd = open(host, O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as a blank chip; any other open error is a chip that does not
  // answer.
  if (fd < 0) return errno == ENOENT ? 0 : -EIO;
  struct stat st;
  std::vector<uint8_t> bytes;
  // A file of the wrong size is not read at all. A read that ends early also leaves whole false.
  bool whole = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == kStateBytes;
  if (whole) {
    bytes.resize(kStateBytes);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    whole = done == bytes.size();
  }
  close(fd);
  return whole && parse_state(bytes, s) ? 0 : -EIO;
}

// The new state replaces the old one all at once, and is on storage before
// the answer goes back.
int save_state(const State& s) {
  char host[4096];
  int rc = tee_host_file::map(TEE_RPMB_PARTITION_PATH, host, sizeof host);
  if (rc == 0) rc = tee_host_file::make_parent(TEE_RPMB_PARTITION_PATH);
  if (rc != 0) return rc;
  // Room for the mapped host path plus ".new" and its terminator.
  char staged[4096 + 8];
  snprintf(staged, sizeof staged, "%s.new", host);
  int fd = open(staged, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  std::vector<uint8_t> bytes = state_bytes(s);
  rc = tee_host_file::write_all(fd, bytes.data(), bytes.size());
  // fsync runs before the rename, so the renamed file holds the full state. Failure at any step
  // removes the staged file and leaves the old state in force.
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  if (close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0 && rename(staged, host) != 0) rc = -errno;
  if (rc != 0) {
    unlink(staged);
    return rc;
  }
  tee_host_file::sync_parent(host);
  return 0;
}

int mac_of(const uint8_t* key, const uint8_t* frame, uint8_t* out) {
  return tee_crypto::hmac_sha256(key, frame + TEE_RPMB_DATA_AT, kMacSpan, nullptr, 0, out);
}

std::mutex& partition_mutex() {
  // Allocated once and never deleted, so the mutex still exists while static objects are destroyed
  // at exit.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::mutex& client_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The partition's answer to one request, on its loaded state. Returns -EIO
// when the answer never leaves (a power cut during a write).
int serve(State& s, const uint8_t* request, uint8_t* response) {
  const uint16_t type = static_cast<uint16_t>(get_be(request + TEE_RPMB_TYPE_AT, 2));
  const uint32_t address = get_be(request + TEE_RPMB_ADDRESS_AT, 2);
  const uint32_t count = get_be(request + TEE_RPMB_COUNT_AT, 2);
  memset(response, 0, TEE_RPMB_FRAME_BYTES);
  // The response type is the request type shifted up one byte: a write (0x0003) is answered as
  // 0x0300.
  put_be(response + TEE_RPMB_TYPE_AT, static_cast<uint32_t>(type) << 8, 2);
  // Sets the result, adds the expired bit once the counter is exhausted, and signs the frame when
  // a key is programmed. A failed MAC becomes -EIO. Every other field of the answer must be in
  // place before this runs, because the MAC covers it.
  auto answer = [&](uint16_t result) {
    if (s.counter == kLastCounter) result |= TEE_RPMB_COUNTER_EXPIRED;
    put_be(response + TEE_RPMB_RESULT_AT, result, 2);
    // Every answer of a keyed partition is signed, failures included.
    if (s.programmed && mac_of(s.key, response, response + TEE_RPMB_MAC_AT) != 0) return -EIO;
    return 0;
  };
  switch (type) {
    case TEE_RPMB_PROGRAM_KEY: {
      // A second program-key request is refused, so the key can be set only once.
      if (s.programmed) return answer(TEE_RPMB_GENERAL_FAILURE);
      // The fault step decides this write's fate. Fail loses power before anything is stored;
      // Refused answers WRITE_FAILURE with nothing stored; Torn stores the new state but loses the
      // answer.
      tee_fs_faults::Decision d = tee_fs_faults::begin_step(tee_fs_faults::Kind::Rpmb);
      if (d.verdict == Verdict::Fail) return -EIO;
      if (d.verdict == Verdict::Refused) return answer(TEE_RPMB_WRITE_FAILURE);
      // Works on a copy, so s changes only after the save succeeded.
      State next = s;
      next.programmed = true;
      // The key arrives in the request's MAC field, where program_key puts it.
      memcpy(next.key, request + TEE_RPMB_MAC_AT, sizeof next.key);
      if (save_state(next) != 0) return answer(TEE_RPMB_WRITE_FAILURE);
      s = next;
      if (d.verdict == Verdict::Torn) return -EIO;
      // Written directly rather than through answer, so this answer carries no MAC.
      put_be(response + TEE_RPMB_RESULT_AT, TEE_RPMB_OK, 2);
      return 0;
    }
    case TEE_RPMB_READ_COUNTER:
      if (!s.programmed) return answer(TEE_RPMB_NO_KEY);
      memcpy(response + TEE_RPMB_NONCE_AT, request + TEE_RPMB_NONCE_AT, 16);
      put_be(response + TEE_RPMB_COUNTER_AT, s.counter, 4);
      return answer(TEE_RPMB_OK);
    case TEE_RPMB_WRITE: {
      if (!s.programmed) return answer(TEE_RPMB_NO_KEY);
      // Address and current counter go in before the checks, so failure answers carry them too.
      put_be(response + TEE_RPMB_ADDRESS_AT, address, 2);
      put_be(response + TEE_RPMB_COUNTER_AT, s.counter, 4);
      uint8_t want[tee_crypto::TAG_BYTES];
      // Checks run in this order: MAC, exhausted counter, counter match, address. A frame signed
      // with another key gets AUTH_FAILURE before its counter is looked at.
      if (mac_of(s.key, request, want) != 0 || !tee_crypto::tags_equal(want, request + TEE_RPMB_MAC_AT, sizeof want)) {
        return answer(TEE_RPMB_AUTH_FAILURE);
      }
      if (s.counter == kLastCounter) return answer(TEE_RPMB_WRITE_FAILURE);
      // The request must carry the chip's current counter. A played-back earlier write carries an
      // older counter and is refused.
      if (get_be(request + TEE_RPMB_COUNTER_AT, 4) != s.counter) return answer(TEE_RPMB_COUNTER_FAILURE);
      if (address >= TEE_RPMB_BLOCKS || count != 1) return answer(TEE_RPMB_ADDRESS_FAILURE);
      tee_fs_faults::Decision d = tee_fs_faults::begin_step(tee_fs_faults::Kind::Rpmb);
      if (d.verdict == Verdict::Fail) return -EIO;
      if (d.verdict == Verdict::Refused) return answer(TEE_RPMB_WRITE_FAILURE);
      State next = s;
      memcpy(next.blocks.data() + size_t{address} * TEE_RPMB_BLOCK_BYTES, request + TEE_RPMB_DATA_AT,
             TEE_RPMB_BLOCK_BYTES);
      ++next.counter;
      if (save_state(next) != 0) return answer(TEE_RPMB_WRITE_FAILURE);
      s = next;
      if (d.verdict == Verdict::Torn) return -EIO;
      // The answer carries the incremented counter, which the client checks against its own
      // counter plus one.
      put_be(response + TEE_RPMB_COUNTER_AT, s.counter, 4);
      return answer(TEE_RPMB_OK);
    }
    case TEE_RPMB_READ:
      if (!s.programmed) return answer(TEE_RPMB_NO_KEY);
      memcpy(response + TEE_RPMB_NONCE_AT, request + TEE_RPMB_NONCE_AT, 16);
      put_be(response + TEE_RPMB_ADDRESS_AT, address, 2);
      if (address >= TEE_RPMB_BLOCKS || count != 1) return answer(TEE_RPMB_ADDRESS_FAILURE);
      put_be(response + TEE_RPMB_COUNT_AT, 1, 2);
      memcpy(response + TEE_RPMB_DATA_AT, s.blocks.data() + size_t{address} * TEE_RPMB_BLOCK_BYTES,
             TEE_RPMB_BLOCK_BYTES);
      return answer(TEE_RPMB_OK);
    default:
      // An unknown type is answered with type 0, which never matches a client's expected type.
      put_be(response + TEE_RPMB_TYPE_AT, 0, 2);
      return answer(TEE_RPMB_GENERAL_FAILURE);
  }
}

// --- client

std::atomic<tee_rpmb_exchange_fn> g_route{nullptr};

// The normal world's path to the chip.
int to_chip(const uint8_t* request, uint8_t* response) {
  // Loaded atomically, so tee_rpmb_route_client may switch routes while another thread sends
  // frames.
  tee_rpmb_exchange_fn route = g_route.load();
  return route != nullptr ? route(request, response) : tee_rpmb_partition_exchange(request, response);
}

struct Key {
  uint8_t bytes[tee_crypto::KEY_BYTES];
  ~Key() { tee_crypto::wipe(bytes, sizeof bytes); }
};

// Every request starts zeroed with block count 1; callers fill in the nonce, data, counter or key.
void new_request(uint8_t* frame, uint16_t type, uint32_t address) {
  memset(frame, 0, TEE_RPMB_FRAME_BYTES);
  put_be(frame + TEE_RPMB_TYPE_AT, type, 2);
  put_be(frame + TEE_RPMB_ADDRESS_AT, address, 2);
  put_be(frame + TEE_RPMB_COUNT_AT, 1, 2);
}

// The checks every answer passes: its type answers the request, its MAC is
// the key's. Then its result: 0, -ENOKEY or -EPROTO.
int check_answer(const Key& key, const uint8_t* response, uint16_t type) {
  const uint16_t result = static_cast<uint16_t>(get_be(response + TEE_RPMB_RESULT_AT, 2));
  // The type check comes first, so an answer of the wrong type is -EBADMSG even when it reports
  // NO_KEY.
  if (get_be(response + TEE_RPMB_TYPE_AT, 2) != static_cast<uint32_t>(type) << 8) return -EBADMSG;
  // A partition without a key cannot sign; whoever says so gets nothing
  // written but the key.
  if ((result & ~TEE_RPMB_COUNTER_EXPIRED) == TEE_RPMB_NO_KEY) return -ENOKEY;
  uint8_t want[tee_crypto::TAG_BYTES];
  if (mac_of(key.bytes, response, want) != 0) return -EIO;
  if (!tee_crypto::tags_equal(want, response + TEE_RPMB_MAC_AT, sizeof want)) return -EBADMSG;
  // The expired bit is masked off: 0x0080 alone is success, while 0x0081 is -EPROTO.
  return (result & ~TEE_RPMB_COUNTER_EXPIRED) == TEE_RPMB_OK ? 0 : -EPROTO;
}

int read_counter(const Key& key, uint32_t* counter) {
  uint8_t request[TEE_RPMB_FRAME_BYTES];
  uint8_t response[TEE_RPMB_FRAME_BYTES];
  new_request(request, TEE_RPMB_READ_COUNTER, 0);
  // A fresh random nonce per request. The nonce echoed back proves the answer is not an older one
  // replayed.
  int rc = tee_crypto::random_bytes(request + TEE_RPMB_NONCE_AT, 16);
  if (rc == 0) rc = to_chip(request, response);
  if (rc == 0) rc = check_answer(key, response, TEE_RPMB_READ_COUNTER);
  if (rc != 0) return rc;
  if (memcmp(response + TEE_RPMB_NONCE_AT, request + TEE_RPMB_NONCE_AT, 16) != 0) return -EBADMSG;
  *counter = get_be(response + TEE_RPMB_COUNTER_AT, 4);
  return 0;
}

int program_key(const Key& key) {
  uint8_t request[TEE_RPMB_FRAME_BYTES];
  uint8_t response[TEE_RPMB_FRAME_BYTES];
  new_request(request, TEE_RPMB_PROGRAM_KEY, 0);
  memcpy(request + TEE_RPMB_MAC_AT, key.bytes, sizeof key.bytes);
  int rc = to_chip(request, response);
  // The request carried the key in clear, so it is wiped as soon as it has been sent.
  tee_crypto::wipe(request, sizeof request);
  if (rc != 0) return rc;
  // The chip writes the key answer unsigned, so only its type and result are checked.
  if (get_be(response + TEE_RPMB_TYPE_AT, 2) != static_cast<uint32_t>(TEE_RPMB_PROGRAM_KEY) << 8) return -EBADMSG;
  return get_be(response + TEE_RPMB_RESULT_AT, 2) == TEE_RPMB_OK ? 0 : -EPROTO;
}

}  // namespace

extern "C" int tee_rpmb_partition_exchange(const uint8_t* request, uint8_t* response) {
  if (request == nullptr || response == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> lock(partition_mutex());
  State s;
  // Each exchange reloads the file, so the file is the only state. An unreadable file returns -EIO
  // with no answer.
  if (load_state(&s) != 0) return -EIO;
  return serve(s, request, response);
}

extern "C" int qsee_rpmb_read(uint32_t address, uint8_t* out) {
  // Bad arguments are refused before any key is derived or any frame is built.
  if (out == nullptr || address >= TEE_RPMB_BLOCKS) return -EINVAL;
  std::lock_guard<std::mutex> lock(client_mutex());
  // Derived afresh on every call, and wiped by Key's destructor on every return path.
  Key key;
  int rc = tee_crypto::derive_key(TEE_RPMB_KEY_INFO, key.bytes);
  if (rc != 0) return rc;
  uint8_t request[TEE_RPMB_FRAME_BYTES];
  uint8_t response[TEE_RPMB_FRAME_BYTES];
  new_request(request, TEE_RPMB_READ, address);
  rc = tee_crypto::random_bytes(request + TEE_RPMB_NONCE_AT, 16);
  if (rc == 0) rc = to_chip(request, response);
  if (rc == 0) rc = check_answer(key, response, TEE_RPMB_READ);
  if (rc != 0) return rc;
  // Fresh and for this block: not an earlier answer played back.
  if (memcmp(response + TEE_RPMB_NONCE_AT, request + TEE_RPMB_NONCE_AT, 16) != 0 ||
      get_be(response + TEE_RPMB_ADDRESS_AT, 2) != address) {
    return -EBADMSG;
  }
  memcpy(out, response + TEE_RPMB_DATA_AT, TEE_RPMB_BLOCK_BYTES);
  return 0;
}

extern "C" int qsee_rpmb_write(uint32_t address, const uint8_t* data) {
  if (data == nullptr || address >= TEE_RPMB_BLOCKS) return -EINVAL;
  std::lock_guard<std::mutex> lock(client_mutex());
  Key key;
  int rc = tee_crypto::derive_key(TEE_RPMB_KEY_INFO, key.bytes);
  if (rc != 0) return rc;
  uint32_t counter = 0;
  // The counter read supplies the value the write must carry. -ENOKEY from a blank partition leads
  // to key programming and a second read.
  rc = read_counter(key, &counter);
  if (rc == -ENOKEY) {
    // A blank partition: this device's first write programs its key.
    rc = program_key(key);
    if (rc == 0) rc = read_counter(key, &counter);
  }
  // Any failure, including a failed key programming or second counter read, ends the call before a
  // data frame goes out.
  if (rc != 0) return rc;
  uint8_t request[TEE_RPMB_FRAME_BYTES];
  uint8_t response[TEE_RPMB_FRAME_BYTES];
  new_request(request, TEE_RPMB_WRITE, address);
  memcpy(request + TEE_RPMB_DATA_AT, data, TEE_RPMB_BLOCK_BYTES);
  put_be(request + TEE_RPMB_COUNTER_AT, counter, 4);
  // The MAC over bytes 228 to 511 covers data, counter, address and count, so none of them can be
  // changed on the way.
  rc = mac_of(key.bytes, request, request + TEE_RPMB_MAC_AT);
  if (rc == 0) rc = to_chip(request, response);
  if (rc == 0) rc = check_answer(key, response, TEE_RPMB_WRITE);
  if (rc != 0) return rc;
  // The answer to this write: the counter moved on by exactly one.
  if (get_be(response + TEE_RPMB_COUNTER_AT, 4) != counter + 1 || get_be(response + TEE_RPMB_ADDRESS_AT, 2) != address) {
    return -EBADMSG;
  }
  return 0;
}

extern "C" uint32_t tee_rpmb_write_counter(void) {
  std::lock_guard<std::mutex> lock(partition_mutex());
  State s;
  // An unreadable state file reports 0, like a blank chip.
  return load_state(&s) == 0 ? s.counter : 0;
}

// Takes effect for the next frame any client call sends; null routes frames to the partition
// again.
extern "C" void tee_rpmb_route_client(tee_rpmb_exchange_fn exchange) { g_route.store(exchange); }
