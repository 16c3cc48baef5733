// The replay-protected memory block (RPMB) partition of the device's eMMC on
// the host, and the secure world's client of it.
//
// A real RPMB partition answers authenticated frames only. A write carries an
// HMAC-SHA256 under a key programmed once into the chip and the chip's write
// counter, which the chip increments with every write it accepts; a read is
// answered with the reader's nonce under the same key. So nothing outside the
// secure world can change a block, and no copy of older bytes can bring an
// older state back: the counter never goes back. That is what /data, which a
// backup, a factory tool or a plain file copy can roll back, cannot offer.
//
// The host keeps the chip's state (key, counter, blocks) in one file under
// the device root, at the partition's device path below. It stands for the
// inside of the chip: tests do not copy or edit it, except the fuzz target
// of its reader. A write reaches it all or not at all (the file is replaced
// by a rename), as the chip's reliable write does.
//
// Frames are 512 bytes, laid out as the eMMC standard lays out its RPMB data
// frames (integers big-endian):
//
//   0    196 bytes  stuff (zero)
//   196   32 bytes  key (program key request) or MAC
//   228  256 bytes  data
//   484   16 bytes  nonce
//   500  u32        write counter
//   504  u16        address (block)
//   506  u16        block count (1)
//   508  u16        result
//   510  u16        request or response type
//
// The MAC is HMAC-SHA256 over bytes 228 to 511. The client's key is derived
// from the device secret (tee/device_secret.h); the first write programs it.
#pragma once

#include <cstdint>

extern "C" {

#define TEE_RPMB_PARTITION_PATH "/dev/block/mmcblk0rpmb"
#define TEE_RPMB_KEY_INFO "fp rpmb authentication key"

constexpr uint32_t TEE_RPMB_FRAME_BYTES = 512;
constexpr uint32_t TEE_RPMB_BLOCK_BYTES = 256;
constexpr uint32_t TEE_RPMB_BLOCKS = 64;

// Frame offsets.
constexpr uint32_t TEE_RPMB_MAC_AT = 196;
constexpr uint32_t TEE_RPMB_DATA_AT = 228;
constexpr uint32_t TEE_RPMB_NONCE_AT = 484;
constexpr uint32_t TEE_RPMB_COUNTER_AT = 500;
constexpr uint32_t TEE_RPMB_ADDRESS_AT = 504;
constexpr uint32_t TEE_RPMB_COUNT_AT = 506;
constexpr uint32_t TEE_RPMB_RESULT_AT = 508;
constexpr uint32_t TEE_RPMB_TYPE_AT = 510;

// Request types; a response carries its request's type shifted up a byte.
constexpr uint16_t TEE_RPMB_PROGRAM_KEY = 0x0001;
constexpr uint16_t TEE_RPMB_READ_COUNTER = 0x0002;
constexpr uint16_t TEE_RPMB_WRITE = 0x0003;
constexpr uint16_t TEE_RPMB_READ = 0x0004;

// Results.
constexpr uint16_t TEE_RPMB_OK = 0x0000;
constexpr uint16_t TEE_RPMB_GENERAL_FAILURE = 0x0001;
constexpr uint16_t TEE_RPMB_AUTH_FAILURE = 0x0002;
constexpr uint16_t TEE_RPMB_COUNTER_FAILURE = 0x0003;
constexpr uint16_t TEE_RPMB_ADDRESS_FAILURE = 0x0004;
constexpr uint16_t TEE_RPMB_WRITE_FAILURE = 0x0005;
constexpr uint16_t TEE_RPMB_NO_KEY = 0x0007;
constexpr uint16_t TEE_RPMB_COUNTER_EXPIRED = 0x0080;  // or-ed into the result

// --- The partition (the chip's side, reached through the normal world's
// storage path): one request frame in, one response frame out. 0, or -EIO
// when no answer comes back (a power cut, a state file that cannot be read).
// A write is one step of the file services' power cuts (tee/file_faults.h).
int tee_rpmb_partition_exchange(const uint8_t* request, uint8_t* response);

// --- The secure world's client. Each call checks the answer's MAC, its
// nonce (reads) or its counter (writes), so an answer that does not come
// from the chip, or an old one played back, is refused.
//
// Reads block `address` (256 bytes into `out`): 0; -ENOKEY while the
// partition has no key (nothing was ever written); -EBADMSG for an answer
// that is not authentic; -EIO when no answer came; -EINVAL for a bad
// address or null buffer; -EPROTO when the partition refused the request.
int qsee_rpmb_read(uint32_t address, uint8_t* out);
// Writes block `address` with the partition's next write counter,
// programming the key first on a blank partition: 0, or the codes above
// (-EIO also when the power went before the write's answer came: the write
// may or may not have happened).
int qsee_rpmb_write(uint32_t address, const uint8_t* data);

// --- Test side: the partition's write counter (0 for a blank partition or
// one that cannot be read).
uint32_t tee_rpmb_write_counter(void);
// Carries the client's frames to `exchange` instead of the partition (null:
// to the partition again), so that a fuzz target can answer them with any
// bytes it likes, as a normal world that lies would.
typedef int (*tee_rpmb_exchange_fn)(const uint8_t* request, uint8_t* response);
void tee_rpmb_route_client(tee_rpmb_exchange_fn exchange);
}
