// The transport's byte formats, shared by the runtime in every process and
// the hub: the parcel image (a parcel as it travels) and the frames on each
// process's connection to the hub. docs/hidl-transport.md describes both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hidl/status.h"

namespace android::hardware::wire {

// ---- parcel image -------------------------------------------------------

constexpr uint32_t kPayloadMagic = 0x4C505748;  // "HWPL"
constexpr size_t kPayloadHeaderSize = 24;
// Largest parcel image that one transaction or reply may carry. A frame of
// this size fits the default send buffer of a UNIX socket.
constexpr size_t kMaxPayload = 192 * 1024;
constexpr size_t kMaxFds = 64;             // descriptors per parcel (SCM_RIGHTS)
constexpr uint32_t kMaxHandleInts = 1024;  // integers of one native handle

enum ObjectType : uint32_t {
  kObjBinder = 1,      // a binder that lives in the sending process: u64 id
  kObjHandle = 2,      // a binder the sending process holds as a handle: u64 handle
  kObjNullBinder = 3,  // a null binder
  kObjBuffer = 4,      // a buffer: u32 flags, u64 length, u64 parent, u64 parent offset
  kObjFds = 5,         // a native handle: u32 flags, u32 fds, u32 ints (ints follow as data)
};
enum BufferFlags : uint32_t {
  kBufHasParent = 1,
  kBufNull = 2,
};
constexpr uint32_t kFdsNull = 2;

constexpr size_t kBinderRecordSize = 16;
constexpr size_t kBufferRecordSize = 32;
constexpr size_t kFdsRecordSize = 16;

struct BufferView {
  uint32_t record;  // offset of its record in the data section
  bool isNull;
  bool hasParent;
  uint64_t length;
  uint64_t parent;
  uint64_t parentOffset;
  const uint8_t* bytes;  // inside the image; null for a null buffer
};

struct ObjectView {
  uint32_t offset;  // in the data section
  uint32_t type;
  uint64_t value;   // binder id or handle (binders), buffer index (buffers)
  uint32_t numFds;  // native handles
  uint32_t numInts;
  uint32_t firstFd;  // index of its first descriptor among the parcel's
  bool isNull;
};

// A checked view of one parcel image. Every offset, length and reference is
// validated by parsePayload; users index without further checks.
struct PayloadView {
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  std::vector<ObjectView> objects;
  std::vector<BufferView> buffers;
  size_t fdCount = 0;
};

// Checks an image of `size` bytes that arrived with `fds` descriptors:
// header, sizes, object offsets (ascending, 8-aligned, inside the data, not
// overlapping), record fields, buffer parents (an earlier buffer, the offset a
// pointer slot inside it), descriptor count. Returns OK or BAD_VALUE.
status_t parsePayload(const uint8_t* bytes, size_t size, size_t fds, PayloadView* view);

// Little-endian field access.
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load64(const uint8_t* p) { return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32; }
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store64(uint8_t* p, uint64_t v) {
  store32(p, uint32_t(v));
  store32(p + 4, uint32_t(v >> 32));
}
inline size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// ---- frames -------------------------------------------------------------

constexpr uint32_t kFrameMagic = 0x42554848;  // "HHUB"
constexpr size_t kFrameHeaderSize = 56;
constexpr size_t kMaxFrame = kFrameHeaderSize + kMaxPayload;

enum Command : uint32_t {
  // process -> hub
  kCmdTransact = 1,       // handle, code, flags, id = caller's transaction id; image
  kCmdReply = 2,          // id = hub's transaction id, status; image when status is OK
  kCmdDone = 3,           // id = hub's id of a oneway transaction the process has run
  kCmdReleaseHandle = 4,  // handle, count = receipts of it the process gives back
  kCmdRequestDeath = 5,   // handle
  kCmdClearDeath = 6,     // handle
  // hub -> process
  kCmdIncoming = 17,     // code, flags, pid/uid/gid = caller, id = hub's id, object = binder id; image
  kCmdResult = 18,       // id = caller's id, status, flags (kResultFromHub); image when OK
  kCmdComplete = 19,     // id = caller's id of a oneway transaction, status
  kCmdReleaseNode = 20,  // object = binder id, count = transfers the hub has seen
  kCmdDeadBinder = 21,   // handle
};

// Transaction flags.
constexpr uint32_t FLAG_ONEWAY = 1;
// Result flags: the hub answered itself (the call never reached its target).
constexpr uint32_t kResultFromHub = 1;

struct Frame {
  uint32_t cmd = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint32_t handle = 0;
  uint32_t pid = 0;
  int32_t status = 0;
  uint32_t count = 0;
  uint64_t id = 0;
  uint64_t object = 0;
  // The caller's credentials on an incoming call, as the hub read them from
  // the caller's socket; what a process sends in them is ignored.
  uint32_t uid = 0;
  uint32_t gid = 0;
  const uint8_t* payload = nullptr;  // decode: inside the decoded bytes
  size_t payloadSize = 0;
};

// Writes the 56-byte header of `f` followed by `payloadSize` bytes of payload.
void encodeFrame(const Frame& f, const uint8_t* payload, size_t payloadSize, std::vector<uint8_t>* out);
// Decodes a received frame; BAD_VALUE for a short frame, a wrong magic, an
// unknown command or a payload on a command that carries none.
status_t decodeFrame(const uint8_t* bytes, size_t size, Frame* f);

// Sends one frame (bytes) with its descriptors as SCM_RIGHTS; what sendmsg
// returns (EINTR retried).
long sendFrameBytes(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds, int flags);
// Receives one frame into `buf` (kMaxFrame + 1 bytes) and its descriptors
// (close-on-exec); what recvmsg returns (EINTR retried). `cut` tells that the
// frame or its descriptors did not fit.
long receiveFrameBytes(int socket, std::vector<uint8_t>& buf, std::vector<int>* fds, int flags, bool* cut);

// Well-known handle of the hardware service manager (the hub itself).
constexpr uint32_t kServiceManagerHandle = 0;

}  // namespace android::hardware::wire
