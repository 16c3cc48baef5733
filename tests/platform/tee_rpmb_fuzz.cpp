// The replay-protected partition and its client over bytes from outside.
// Byte 0 (modulo 4) chooses what the bytes are:
//  0: the whole state file of the partition;
//  1: a partition this device programmed and wrote (block 3 holds a
//     pattern), patched at the (u16 offset, byte) pairs of the rest;
//  2: request frames the normal world hands to that partition;
//  3: answers the normal world hands back to the secure world's client, in
//     place of the partition's.
// Modes 0 and 1 then read blocks 0 to 3 and write block 5 and read it back.
// Frames (modes 2 and 3) are a control byte and up to 512 bytes of frame;
// the control byte's bits mend fields (so that the checks behind the first
// ones are reached) and sign the frame with this device's key, computed with
// OpenSSL. Whatever comes in, every call answers one of its codes; the
// partition changes a block only for a signed write with its counter, and
// the client takes only what the chip signed for its request.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fp/devroot.h"
#include "fuzz_device_root.h"
#include "rpmb_frames.h"
#include "tee/rpmb.h"

namespace {

namespace rpmb = fp::test::rpmb;
using Frame = std::vector<uint8_t>;

constexpr size_t kBlocksAt = 52;  // the state file's header: magic, version, blocks, counter, key flag, key
constexpr uint8_t kBlankByte = 0xA5;

std::string g_state_path;
std::vector<uint8_t> g_written;  // a programmed partition with block 3 written
std::vector<uint8_t> g_key;      // this device's partition key

std::vector<uint8_t> read_state() { return fp::fuzz::read_bytes(g_state_path); }

void write_state(const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(g_state_path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

void setup() {
  if (!g_state_path.empty()) return;
  fp::fuzz::use_device_root("tee_rpmb_fuzz-root");
  char host[4096];
  if (fp_device_path(TEE_RPMB_PARTITION_PATH, host, sizeof host) != 0) abort();
  g_state_path = host;
  uint8_t block[TEE_RPMB_BLOCK_BYTES];
  for (uint32_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  if (qsee_rpmb_write(3, block) != 0) abort();
  g_written = read_state();
  if (g_written.size() != kBlocksAt + size_t{TEE_RPMB_BLOCKS} * TEE_RPMB_BLOCK_BYTES) abort();
  uint8_t secret[32];
  fp::fuzz::device_secret(secret);
  g_key = rpmb::device_key(secret, sizeof secret);
  if (g_key.size() != 32) abort();
}

bool known_code(int rc) {
  return rc == 0 || rc == -ENOKEY || rc == -EBADMSG || rc == -EIO || rc == -EPROTO;
}

bool signed_by_device(const uint8_t* frame) {
  return rpmb::mac(g_key, frame) == Frame(frame + TEE_RPMB_MAC_AT, frame + TEE_RPMB_DATA_AT);
}

// The next frame of the input: its control byte and the bytes that follow,
// zero-filled to a frame. False at the end of the input.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at;
  bool next(uint8_t* control, uint8_t* frame) {
    if (at >= size) return false;
    *control = data[at++];
    const size_t n = size - at < TEE_RPMB_FRAME_BYTES ? size - at : TEE_RPMB_FRAME_BYTES;
    memset(frame, 0, TEE_RPMB_FRAME_BYTES);
    memcpy(frame, data + at, n);
    at += n;
    return true;
  }
};

const uint8_t* block_of(const std::vector<uint8_t>& state, uint32_t address) {
  return state.data() + kBlocksAt + size_t{address} * TEE_RPMB_BLOCK_BYTES;
}

// Modes 0 and 1: the state file as given; its blocks are what reads give,
// under this device's key only.
void run_state(const std::vector<uint8_t>& state) {
  write_state(state);
  for (uint32_t address = 0; address < 4; ++address) {
    uint8_t out[TEE_RPMB_BLOCK_BYTES];
    memset(out, kBlankByte, sizeof out);
    int rc = qsee_rpmb_read(address, out);
    if (!known_code(rc)) abort();
    if (rc != 0) continue;
    if (state.size() != g_written.size() || memcmp(out, block_of(state, address), sizeof out) != 0) abort();
  }
  uint8_t block[TEE_RPMB_BLOCK_BYTES];
  memset(block, 0x5C, sizeof block);
  int rc = qsee_rpmb_write(5, block);
  if (!known_code(rc)) abort();
  if (rc == 0) {
    uint8_t back[TEE_RPMB_BLOCK_BYTES];
    if (qsee_rpmb_read(5, back) != 0 || memcmp(back, block, sizeof back) != 0) abort();
  }
}

// Mode 2. Control bits: 1 block count 1, 2 an address inside the partition,
// 4 the partition's current write counter, 8 signed; bits 4 to 6, when not
// all zero, the request type (1 to 4 are the standard's, 5 to 7 are not).
void run_requests(Cursor in) {
  write_state(g_written);
  uint8_t control;
  uint8_t request[TEE_RPMB_FRAME_BYTES];
  while (in.next(&control, request)) {
    if (control & 1) rpmb::put(request, TEE_RPMB_COUNT_AT, 1, 2);
    if (control & 2) rpmb::put(request, TEE_RPMB_ADDRESS_AT, request[TEE_RPMB_ADDRESS_AT + 1] % TEE_RPMB_BLOCKS, 2);
    if (control & 4) rpmb::put(request, TEE_RPMB_COUNTER_AT, tee_rpmb_write_counter(), 4);
    if ((control >> 4) & 7) rpmb::put(request, TEE_RPMB_TYPE_AT, (control >> 4) & 7, 2);
    if (control & 8) rpmb::sign(g_key, request);

    const std::vector<uint8_t> before = read_state();
    uint8_t response[TEE_RPMB_FRAME_BYTES];
    if (tee_rpmb_partition_exchange(request, response) != 0) abort();  // a whole partition always answers
    const std::vector<uint8_t> after = read_state();

    const uint32_t type = rpmb::get(request, TEE_RPMB_TYPE_AT, 2);
    const uint32_t address = rpmb::get(request, TEE_RPMB_ADDRESS_AT, 2);
    const uint32_t result = rpmb::get(response, TEE_RPMB_RESULT_AT, 2);
    const bool known = type >= TEE_RPMB_PROGRAM_KEY && type <= TEE_RPMB_READ;
    if (rpmb::get(response, TEE_RPMB_TYPE_AT, 2) != (known ? type << 8 : 0)) abort();
    if (!signed_by_device(response)) abort();  // a keyed partition signs every answer
    const uint32_t counter = rpmb::get(before.data(), 12, 4);
    if (type == TEE_RPMB_WRITE && result == TEE_RPMB_OK) {
      // Only a write this device signed, with the counter, lands; it lands
      // whole in its block and moves the counter by one.
      if (!signed_by_device(request) || rpmb::get(request, TEE_RPMB_COUNTER_AT, 4) != counter) abort();
      if (rpmb::get(after.data(), 12, 4) != counter + 1 || rpmb::get(response, TEE_RPMB_COUNTER_AT, 4) != counter + 1) {
        abort();
      }
      std::vector<uint8_t> expect = before;
      memcpy(expect.data() + 12, after.data() + 12, 4);
      memcpy(expect.data() + kBlocksAt + size_t{address} * TEE_RPMB_BLOCK_BYTES, request + TEE_RPMB_DATA_AT,
             TEE_RPMB_BLOCK_BYTES);
      if (after != expect) abort();
    } else if (after != before) {
      abort();
    }
    if (type == TEE_RPMB_READ && result == TEE_RPMB_OK &&
        (address >= TEE_RPMB_BLOCKS ||
         memcmp(response + TEE_RPMB_DATA_AT, block_of(before, address), TEE_RPMB_BLOCK_BYTES) != 0 ||
         memcmp(response + TEE_RPMB_NONCE_AT, request + TEE_RPMB_NONCE_AT, 16) != 0)) {
      abort();
    }
  }
}

// Mode 3: the normal world answers the client. Control bits: 1 the
// request's nonce, 2 the type answering the request, 4 the request's
// address, 8 the request's counter plus one, 16 result 0, 32 result "no
// key", 64 signed, 128 no answer at all. No input left: no answer.
struct Exchange {
  Frame request;
  Frame response;
  int rc;
};
Cursor g_answers{nullptr, 0, 0};
std::vector<Exchange> g_exchanges;

int made_up_answer(const uint8_t* request, uint8_t* response) {
  uint8_t control = 0;
  Exchange e{Frame(request, request + TEE_RPMB_FRAME_BYTES), Frame(TEE_RPMB_FRAME_BYTES, 0), -EIO};
  if (g_answers.next(&control, e.response.data()) && (control & 128) == 0) {
    uint8_t* r = e.response.data();
    if (control & 1) memcpy(r + TEE_RPMB_NONCE_AT, request + TEE_RPMB_NONCE_AT, 16);
    if (control & 2) rpmb::put(r, TEE_RPMB_TYPE_AT, rpmb::get(request, TEE_RPMB_TYPE_AT, 2) << 8, 2);
    if (control & 4) memcpy(r + TEE_RPMB_ADDRESS_AT, request + TEE_RPMB_ADDRESS_AT, 2);
    if (control & 8) rpmb::put(r, TEE_RPMB_COUNTER_AT, rpmb::get(request, TEE_RPMB_COUNTER_AT, 4) + 1, 4);
    if (control & 16) rpmb::put(r, TEE_RPMB_RESULT_AT, TEE_RPMB_OK, 2);
    if (control & 32) rpmb::put(r, TEE_RPMB_RESULT_AT, TEE_RPMB_NO_KEY, 2);
    if (control & 64) rpmb::sign(g_key, r);
    e.rc = 0;
  }
  memcpy(response, e.response.data(), TEE_RPMB_FRAME_BYTES);
  g_exchanges.push_back(e);
  return e.rc;
}

// The request the client sent and the answer it took.
bool authentic_answer(const Exchange& e, uint16_t type) {
  const uint8_t* r = e.response.data();
  const uint32_t result = rpmb::get(r, TEE_RPMB_RESULT_AT, 2) & ~uint32_t{TEE_RPMB_COUNTER_EXPIRED};
  return e.rc == 0 && rpmb::get(e.request.data(), TEE_RPMB_TYPE_AT, 2) == type &&
         rpmb::get(r, TEE_RPMB_TYPE_AT, 2) == uint32_t{type} << 8 && result == TEE_RPMB_OK && signed_by_device(r);
}

void run_answers(Cursor in) {
  if (in.at >= in.size) return;
  const uint32_t address = in.data[in.at++] % (TEE_RPMB_BLOCKS + 2);  // two past the end
  g_answers = in;
  g_exchanges.clear();
  tee_rpmb_route_client(made_up_answer);

  uint8_t out[TEE_RPMB_BLOCK_BYTES];
  memset(out, kBlankByte, sizeof out);
  int rc = qsee_rpmb_read(address, out);
  if (address >= TEE_RPMB_BLOCKS ? rc != -EINVAL : !known_code(rc)) abort();
  if (rc == 0) {
    // One exchange: a fresh read of this block, answered and signed by the
    // chip; the block is the answer's.
    if (g_exchanges.size() != 1) abort();
    const Exchange& e = g_exchanges[0];
    if (!authentic_answer(e, TEE_RPMB_READ) ||
        memcmp(e.response.data() + TEE_RPMB_NONCE_AT, e.request.data() + TEE_RPMB_NONCE_AT, 16) != 0 ||
        rpmb::get(e.response.data(), TEE_RPMB_ADDRESS_AT, 2) != address ||
        memcmp(out, e.response.data() + TEE_RPMB_DATA_AT, sizeof out) != 0) {
      abort();
    }
  } else {
    for (uint8_t b : out) {
      if (b != kBlankByte) abort();
    }
  }

  g_exchanges.clear();
  uint8_t block[TEE_RPMB_BLOCK_BYTES];
  memset(block, 0x3C, sizeof block);
  rc = qsee_rpmb_write(address, block);
  if (address >= TEE_RPMB_BLOCKS ? rc != -EINVAL : !known_code(rc)) abort();
  // The key leaves the secure world only for a partition that says it has
  // none, and only in a key programming request.
  for (size_t i = 0; i < g_exchanges.size(); ++i) {
    if (rpmb::get(g_exchanges[i].request.data(), TEE_RPMB_TYPE_AT, 2) != TEE_RPMB_PROGRAM_KEY) continue;
    if (i == 0 || g_exchanges[i - 1].rc != 0 ||
        (rpmb::get(g_exchanges[i - 1].response.data(), TEE_RPMB_RESULT_AT, 2) & ~uint32_t{TEE_RPMB_COUNTER_EXPIRED}) !=
            TEE_RPMB_NO_KEY) {
      abort();
    }
  }
  if (rc == 0) {
    // The write, signed with the counter of a fresh, signed counter read,
    // answered by the chip with that counter plus one.
    if (g_exchanges.size() < 2) abort();
    const Exchange& w = g_exchanges.back();
    const Exchange& c = g_exchanges[g_exchanges.size() - 2];
    const uint32_t counter = rpmb::get(w.request.data(), TEE_RPMB_COUNTER_AT, 4);
    if (!authentic_answer(w, TEE_RPMB_WRITE) || !signed_by_device(w.request.data()) ||
        memcmp(w.request.data() + TEE_RPMB_DATA_AT, block, sizeof block) != 0 ||
        rpmb::get(w.response.data(), TEE_RPMB_COUNTER_AT, 4) != counter + 1 ||
        rpmb::get(w.response.data(), TEE_RPMB_ADDRESS_AT, 2) != address) {
      abort();
    }
    if (!authentic_answer(c, TEE_RPMB_READ_COUNTER) ||
        memcmp(c.response.data() + TEE_RPMB_NONCE_AT, c.request.data() + TEE_RPMB_NONCE_AT, 16) != 0 ||
        rpmb::get(c.response.data(), TEE_RPMB_COUNTER_AT, 4) != counter) {
      abort();
    }
  }
  tee_rpmb_route_client(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  if (size < 1 || size > 0x8000) return 0;
  switch (data[0] % 4) {
    case 0:
      run_state(std::vector<uint8_t>(data + 1, data + size));
      break;
    case 1: {
      std::vector<uint8_t> state = g_written;
      for (size_t i = 1; i + 3 <= size; i += 3) {
        size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % state.size();
        state[at] = data[i + 2];
      }
      run_state(state);
      break;
    }
    case 2:
      run_requests(Cursor{data, size, 1});
      break;
    default:
      run_answers(Cursor{data, size, 1});
      break;
  }
  return 0;
}
