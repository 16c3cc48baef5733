/*
 * Encodes and decodes the framing used over a socket and validates payload images. A frame is a
 * fixed header of command, code, flags, handle, ids and caller credentials followed by an optional
 * payload; decodeFrame decides by command whether a payload must be present. parsePayload checks a
 * payload laid out as header, data, 8-aligned offset table, then the bytes of each non-null buffer
 * in order, and builds views that point into the caller's bytes without copying. sendFrameBytes
 * and receiveFrameBytes move one frame per message with file descriptors passed alongside as
 * SCM_RIGHTS.
 */
#include "hidl/wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace android::hardware::wire {

status_t parsePayload(const uint8_t* bytes, size_t size, size_t fds, PayloadView* view) {
  *view = PayloadView();
  if (bytes == nullptr || size < kPayloadHeaderSize || size > kMaxPayload) return BAD_VALUE;
  if (load32(bytes) != kPayloadMagic) return BAD_VALUE;
  const size_t dataSize = load32(bytes + 4);
  const size_t objectCount = load32(bytes + 8);
  const size_t bufferCount = load32(bytes + 12);
  const size_t fdCount = load32(bytes + 16);
  // The last header word must be zero.
  if (load32(bytes + 20) != 0) return BAD_VALUE;
  if (dataSize % 4 != 0 || dataSize > size - kPayloadHeaderSize) return BAD_VALUE;
  // The header's fd count must equal the number of descriptors that actually arrived with the
  // message.
  if (fdCount != fds || fdCount > kMaxFds) return BAD_VALUE;
  // Every object takes at least 16 bytes of data: bounds the tables below
  // before anything is sized by the counts.
  if (objectCount > dataSize / kBinderRecordSize || bufferCount > objectCount) return BAD_VALUE;
  // The offset table starts at the next 8-byte boundary after the data and holds one 4-byte offset
  // per object.
  const size_t offsetsAt = align8(kPayloadHeaderSize + dataSize);
  if (offsetsAt > size || (size - offsetsAt) / 4 < objectCount) return BAD_VALUE;
  // Buffer bytes start after the table, again 8-aligned: with offsetsAt aligned and 3 objects, the
  // table takes 12 bytes and cursor is offsetsAt + 16.
  size_t cursor = align8(offsetsAt + 4 * objectCount);
  if (cursor > size) return BAD_VALUE;

  const uint8_t* data = bytes + kPayloadHeaderSize;
  view->data = data;
  view->dataSize = dataSize;
  view->fdCount = fdCount;
  view->objects.reserve(objectCount);
  view->buffers.reserve(bufferCount);

  size_t minOffset = 0;
  size_t fdsSeen = 0;
  for (size_t i = 0; i < objectCount; ++i) {
    const size_t off = load32(bytes + offsetsAt + 4 * i);
    // Objects must sit at 8-aligned offsets in increasing order without overlap: minOffset is the
    // end of the previous record.
    if (off % 8 != 0 || off < minOffset || off > dataSize || dataSize - off < kBinderRecordSize) return BAD_VALUE;
    const uint8_t* rec = data + off;
    ObjectView obj{};
    obj.offset = static_cast<uint32_t>(off);
    obj.type = load32(rec);
    switch (obj.type) {
      case kObjBinder:
      case kObjHandle:
      case kObjNullBinder:
        if (load32(rec + 4) != 0) return BAD_VALUE;
        obj.value = load64(rec + 8);
        if (obj.type == kObjNullBinder && obj.value != 0) return BAD_VALUE;
        // Handles travel in 64 bits but must fit in 32.
        if (obj.type == kObjHandle && obj.value > UINT32_MAX) return BAD_VALUE;
        minOffset = off + kBinderRecordSize;
        break;
      case kObjBuffer: {
        if (dataSize - off < kBufferRecordSize) return BAD_VALUE;
        const uint32_t flags = load32(rec + 4);
        if ((flags & ~uint32_t(kBufHasParent | kBufNull)) != 0) return BAD_VALUE;
        BufferView b{};
        b.record = static_cast<uint32_t>(off);
        b.isNull = (flags & kBufNull) != 0;
        b.hasParent = (flags & kBufHasParent) != 0;
        b.length = load64(rec + 8);
        b.parent = load64(rec + 16);
        b.parentOffset = load64(rec + 24);
        if (b.isNull && b.length != 0) return BAD_VALUE;
        // A buffer cannot claim more bytes than the whole payload, which bounds the cursor
        // arithmetic below.
        if (b.length > size) return BAD_VALUE;
        const size_t index = view->buffers.size();
        if (index >= bufferCount) return BAD_VALUE;
        if (b.hasParent) {
          // The parent is an earlier, real buffer and the offset names a
          // pointer slot inside it: nothing can be patched outside a buffer.
          if (b.parent >= index) return BAD_VALUE;
          const BufferView& p = view->buffers[b.parent];
          // With a parent of length 24, parentOffset may be 0, 8 or 16, so the 8-byte slot always
          // lies inside the parent.
          if (p.isNull || b.parentOffset % 8 != 0 || p.length < 8 || b.parentOffset > p.length - 8) {
            return BAD_VALUE;
          }
        } else if (b.parent != 0 || b.parentOffset != 0) {
          return BAD_VALUE;
        }
        if (!b.isNull) {
          // Each real buffer takes the next length bytes after the cursor, then the cursor moves
          // to the next 8-byte boundary: length 13 from an aligned c ends at c + 16.
          if (size - cursor < b.length) return BAD_VALUE;
          b.bytes = bytes + cursor;
          cursor += b.length;
          const size_t padded = align8(cursor);
          if (padded > size) return BAD_VALUE;
          cursor = padded;
        }
        // For a buffer object the value is its index in buffers, which later buffers name as their
        // parent.
        obj.value = index;
        view->buffers.push_back(b);
        minOffset = off + kBufferRecordSize;
        break;
      }
      case kObjFds: {
        const uint32_t flags = load32(rec + 4);
        if ((flags & ~kFdsNull) != 0) return BAD_VALUE;
        obj.isNull = (flags & kFdsNull) != 0;
        obj.numFds = load32(rec + 8);
        obj.numInts = load32(rec + 12);
        if (obj.isNull && (obj.numFds != 0 || obj.numInts != 0)) return BAD_VALUE;
        if (obj.numInts > kMaxHandleInts || obj.numFds > kMaxFds) return BAD_VALUE;
        const size_t end = off + kFdsRecordSize + 4 * size_t(obj.numInts);
        if (end > dataSize) return BAD_VALUE;
        // Descriptors are handed out in order: each fd object takes the next numFds from the
        // message and records where its run starts.
        if (fdCount - fdsSeen < obj.numFds) return BAD_VALUE;
        obj.firstFd = static_cast<uint32_t>(fdsSeen);
        fdsSeen += obj.numFds;
        minOffset = end;
        break;
      }
      default:
        return BAD_VALUE;
    }
    view->objects.push_back(obj);
  }
  // Every declared buffer and descriptor must be used, and the buffer bytes must end exactly at
  // the end of the payload, with nothing trailing.
  if (view->buffers.size() != bufferCount || fdsSeen != fdCount || cursor != size) return BAD_VALUE;
  return OK;
}

void encodeFrame(const Frame& f, const uint8_t* payload, size_t payloadSize, std::vector<uint8_t>* out) {
  // The header fields are written at fixed offsets, with the payload copied right after
  // kFrameHeaderSize bytes; decodeFrame reads the same offsets.
  out->resize(kFrameHeaderSize + payloadSize);
  uint8_t* p = out->data();
  store32(p, kFrameMagic);
  store32(p + 4, f.cmd);
  store32(p + 8, f.code);
  store32(p + 12, f.flags);
  store32(p + 16, f.handle);
  store32(p + 20, f.pid);
  store32(p + 24, static_cast<uint32_t>(f.status));
  store32(p + 28, f.count);
  store64(p + 32, f.id);
  store64(p + 40, f.object);
  store32(p + 48, f.uid);
  store32(p + 52, f.gid);
  if (payloadSize > 0) std::copy(payload, payload + payloadSize, p + kFrameHeaderSize);
}

status_t decodeFrame(const uint8_t* bytes, size_t size, Frame* f) {
  *f = Frame();
  if (bytes == nullptr || size < kFrameHeaderSize || size > kMaxFrame) return BAD_VALUE;
  if (load32(bytes) != kFrameMagic) return BAD_VALUE;
  f->cmd = load32(bytes + 4);
  f->code = load32(bytes + 8);
  f->flags = load32(bytes + 12);
  f->handle = load32(bytes + 16);
  f->pid = load32(bytes + 20);
  f->status = static_cast<int32_t>(load32(bytes + 24));
  f->count = load32(bytes + 28);
  f->id = load64(bytes + 32);
  f->object = load64(bytes + 40);
  f->uid = load32(bytes + 48);
  f->gid = load32(bytes + 52);
  f->payload = bytes + kFrameHeaderSize;
  f->payloadSize = size - kFrameHeaderSize;
  bool carriesImage = false;
  switch (f->cmd) {
    case kCmdTransact:
    case kCmdIncoming:
      carriesImage = true;
      break;
    case kCmdReply:
    case kCmdResult:
      // A failed reply carries its status only.
      carriesImage = f->status == OK;
      break;
    case kCmdDone:
    case kCmdReleaseHandle:
    case kCmdRequestDeath:
    case kCmdClearDeath:
    case kCmdComplete:
    case kCmdReleaseNode:
    case kCmdDeadBinder:
      break;
    default:
      // Unknown commands are rejected outright.
      return BAD_VALUE;
  }
  // A command that carries a payload must have a non-empty one, and any other command must have
  // none.
  if (carriesImage ? f->payloadSize == 0 : f->payloadSize != 0) return BAD_VALUE;
  if (!carriesImage) f->payload = nullptr;
  return OK;
}

long sendFrameBytes(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds, int flags) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<uint8_t> control;
  if (!fds.empty()) {
    control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE; an interrupted
    // send is retried.
    n = sendmsg(socket, &msg, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long receiveFrameBytes(int socket, std::vector<uint8_t>& buf, std::vector<int>* fds, int flags, bool* cut) {
  // Room for up to kMaxFds descriptors; more than that arrive truncated and set cut.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  fds->clear();
  *cut = false;
  ssize_t n;
  msghdr msg{};
  do {
    iovec iov{buf.data(), buf.size()};
    // The header is rebuilt on each retry, since a failed recvmsg may have changed it.
    msg = msghdr{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives.
    n = recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // The number of descriptors is the control message's payload size divided by sizeof(int).
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const size_t at = fds->size();
      fds->resize(at + count);
      memcpy(fds->data() + at, CMSG_DATA(c), count * sizeof(int));
    }
  }
  *cut = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return n;
}

}  // namespace android::hardware::wire
