/*
 * Serializes HIDL calls into a flat payload and reads them back. Writing appends values to a byte
 * buffer and places binder, buffer and native-handle records at 8-aligned offsets, noting each in
 * a sorted object list. Buffers are copied so the caller's memory can change afterwards. `flatten`
 * lays the data, an offsets table and the buffers into one image, encodes binders through the
 * codec and gathers descriptors. `unflatten` parses a received image, after which the parcel is
 * read-only. Readers advance a shared position, find records by offset and patch each child
 * buffer's address into its parent.
 */
#include "hidl/hw_parcel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hidl/binder.h"
#include "hidl/seams.h"
#include "hidl/wire.h"

// The struct and its slots come zeroed from calloc, with `numFds` descriptors followed by
// `numInts` integers in `data`. Either count above 1024 or below zero yields null, and `version`
// holds the struct size.
extern "C" native_handle_t* native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numInts < 0 || numFds > 1024 || numInts > 1024) return nullptr;
  size_t bytes = sizeof(native_handle_t) + sizeof(int) * (size_t(numFds) + size_t(numInts));
  auto* h = static_cast<native_handle_t*>(calloc(1, bytes));
  if (h == nullptr) return nullptr;
  h->version = sizeof(native_handle_t);
  h->numFds = numFds;
  h->numInts = numInts;
  return h;
}

// Closes every descriptor even after one fails, and returns the first failure as a negative errno.
// The struct itself stays allocated.
extern "C" int native_handle_close(const native_handle_t* h) {
  if (h == nullptr) return 0;
  int first = 0;
  for (int i = 0; i < h->numFds; ++i) {
    if (close(h->data[i]) != 0 && first == 0) first = -errno;
  }
  return first;
}

// Frees only the struct; any descriptors it lists stay open.
extern "C" int native_handle_delete(native_handle_t* h) {
  free(h);
  return 0;
}

namespace android::hardware {

namespace {

// The number of the write that should fail, with 0 meaning none. Together with the count it forms
// a test seam shared by all parcels.
std::atomic<uint64_t> gFailWrite{0};
std::atomic<uint64_t> gWritesSeen{0};

// One counted write; true when this is the one armed to fail.
bool writeFails() {
  uint64_t armed = gFailWrite.load(std::memory_order_relaxed);
  uint64_t n = gWritesSeen.fetch_add(1, std::memory_order_relaxed) + 1;
  return armed != 0 && n == armed;
}

// Deleter for handles built by the reader: their descriptors belong to the writer or to
// `mOwnedFds`, so only the struct is freed.
void deleteHandleOnly(native_handle_t* h) { native_handle_delete(h); }

}  // namespace

namespace details {
// Restarts the count, so `n` counts from the next write on.
void failNthParcelWrite(uint64_t n) {
  gWritesSeen.store(0, std::memory_order_relaxed);
  gFailWrite.store(n, std::memory_order_relaxed);
}
uint64_t parcelWritesSeen() { return gWritesSeen.load(std::memory_order_relaxed); }
}  // namespace details

// `parent` is an index into `mBuffers`, and `parentOffset` is the byte offset of the 8-byte
// pointer slot inside that parent.
struct HwParcel::Buffer {
  uint8_t* ptr = nullptr;  // null for a null buffer
  uint64_t length = 0;
  bool hasParent = false;
  uint64_t parent = 0;
  uint64_t parentOffset = 0;
  std::unique_ptr<uint8_t[]> owned;  // a writer's copy
};

// `buffer` indexes `mBuffers` for buffer records. `firstFd` indexes `mOwnedFds` for a received
// handle's first descriptor.
struct HwParcel::Object {
  uint32_t offset = 0;
  uint32_t type = 0;
  sp<IBinder> binder;
  size_t buffer = 0;
  uint32_t numFds = 0;
  uint32_t numInts = 0;
  uint32_t firstFd = 0;
  bool isNull = false;
  std::vector<int> fds;  // a writer's descriptors (not owned)
};

HwParcel::HwParcel() = default;

// Only descriptors received through `unflatten` are owned; a writer's descriptors are left open.
HwParcel::~HwParcel() {
  for (int fd : mOwnedFds) close(fd);
}

// Once an image is held, the data region starts right after its payload header.
const uint8_t* HwParcel::data() const {
  return mImage.empty() ? mData.data() : mImage.data() + wire::kPayloadHeaderSize;
}

size_t HwParcel::objectCount() const { return mObjects.size(); }

size_t HwParcel::dataSize() const { return mImage.empty() ? mData.size() : mImageDataSize; }

// Binary search on offset, which relies on `mObjects` ascending. `appendObject` keeps that order
// because each record lands past the end of the data.
const HwParcel::Object* HwParcel::objectAt(size_t offset) const {
  auto it = std::lower_bound(mObjects.begin(), mObjects.end(), offset,
                             [](const Object& o, size_t off) { return o.offset < off; });
  return (it != mObjects.end() && it->offset == offset) ? &*it : nullptr;
}

// ---- writing ---------------------------------------------------------------

status_t HwParcel::writeRaw(const void* in, size_t n) {
  // A received parcel is read-only.
  if (!mImage.empty()) return INVALID_OPERATION;
  if (writeFails()) return NO_MEMORY;
  // Fails before inserting, so a refused write leaves the data unchanged.
  if (mData.size() + n > wire::kMaxPayload) return NO_MEMORY;
  const auto* p = static_cast<const uint8_t*>(in);
  mData.insert(mData.end(), p, p + n);
  return OK;
}

status_t HwParcel::writeInterfaceToken(const char* interface) {
  if (interface == nullptr) return BAD_VALUE;
  size_t len = strlen(interface);
  if (len > UINT16_MAX) return BAD_VALUE;
  // Layout is a 4-byte length, then the characters, a NUL and zero padding to 4. A 13-character
  // name gives (13+1+3)&~3 = 16, so 20 bytes in all.
  std::vector<uint8_t> bytes(4 + ((len + 1 + 3) & ~size_t(3)), 0);
  wire::store32(bytes.data(), static_cast<uint32_t>(len));
  memcpy(bytes.data() + 4, interface, len);
  return writeRaw(bytes.data(), bytes.size());
}

status_t HwParcel::writeInt32(int32_t v) {
  uint8_t b[4];
  wire::store32(b, static_cast<uint32_t>(v));
  return writeRaw(b, 4);
}
status_t HwParcel::writeUint32(uint32_t v) { return writeInt32(static_cast<int32_t>(v)); }
status_t HwParcel::writeInt64(int64_t v) {
  uint8_t b[8];
  wire::store64(b, static_cast<uint64_t>(v));
  return writeRaw(b, 8);
}
status_t HwParcel::writeUint64(uint64_t v) { return writeInt64(static_cast<int64_t>(v)); }
status_t HwParcel::writeBool(bool v) { return writeInt32(v ? 1 : 0); }

// The record goes at the next 8-aligned offset with zero padding before it. For example, with 12
// bytes written it lands at 16 after four zero bytes.
status_t HwParcel::appendObject(const uint8_t* record, size_t size, Object obj) {
  if (!mImage.empty()) return INVALID_OPERATION;
  if (writeFails()) return NO_MEMORY;
  size_t at = wire::align8(mData.size());
  if (at + size > wire::kMaxPayload) return NO_MEMORY;
  mData.resize(at, 0);
  mData.insert(mData.end(), record, record + size);
  obj.offset = static_cast<uint32_t>(at);
  mObjects.push_back(std::move(obj));
  return OK;
}

status_t HwParcel::writeBuffer(const void* data, size_t size, size_t* handle) {
  return writeEmbeddedBuffer(data, size, handle, SIZE_MAX, 0);
}

status_t HwParcel::writeEmbeddedBuffer(const void* data, size_t size, size_t* handle, size_t parentHandle,
                                       size_t parentOffset) {
  // A parent of SIZE_MAX marks a top-level buffer.
  const bool hasParent = parentHandle != SIZE_MAX;
  if (size > wire::kMaxPayload || (data == nullptr && size != 0) || handle == nullptr) return BAD_VALUE;
  if (hasParent) {
    if (parentHandle >= mBuffers.size()) return BAD_VALUE;
    const Buffer& p = *mBuffers[parentHandle];
    // The parent must be a real buffer with a whole 8-aligned slot inside it. A 16-byte parent
    // accepts offsets 0 and 8 but not 16.
    if (p.ptr == nullptr || parentOffset % 8 != 0 || p.length < 8 || parentOffset > p.length - 8) return BAD_VALUE;
  }
  auto buf = std::make_unique<Buffer>();
  buf->length = size;
  buf->hasParent = hasParent;
  buf->parent = hasParent ? parentHandle : 0;
  buf->parentOffset = hasParent ? parentOffset : 0;
  // Null data leaves `ptr` null and sets the null flag. A zero-length copy still allocates one
  // byte, so an empty buffer stays distinct from a null one.
  if (data != nullptr) {
    buf->owned.reset(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) memcpy(buf->owned.get(), data, size);
    buf->ptr = buf->owned.get();
  }
  uint8_t rec[wire::kBufferRecordSize] = {};
  uint32_t flags = (hasParent ? uint32_t(wire::kBufHasParent) : 0u) | (data == nullptr ? uint32_t(wire::kBufNull) : 0u);
  wire::store32(rec, wire::kObjBuffer);
  wire::store32(rec + 4, flags);
  wire::store64(rec + 8, size);
  wire::store64(rec + 16, buf->parent);
  wire::store64(rec + 24, buf->parentOffset);
  Object obj;
  obj.type = wire::kObjBuffer;
  obj.buffer = mBuffers.size();
  status_t err = appendObject(rec, sizeof rec, std::move(obj));
  // On failure the buffer is not kept and `*handle` is untouched. `obj.buffer` was taken before
  // the push so it matches the new index.
  if (err != OK) return err;
  *handle = mBuffers.size();
  mBuffers.push_back(std::move(buf));
  return OK;
}

status_t HwParcel::writeStrongBinder(const sp<IBinder>& binder) {
  uint8_t rec[wire::kBinderRecordSize] = {};
  Object obj;
  // The record's value stays zero here; `flatten` fills it from the codec.
  obj.type = binder != nullptr ? wire::kObjBinder : wire::kObjNullBinder;
  obj.binder = binder;
  wire::store32(rec, obj.type);
  return appendObject(rec, sizeof rec, std::move(obj));
}

status_t HwParcel::writeNativeHandleNoDup(const native_handle_t* handle) {
  Object obj;
  obj.type = wire::kObjFds;
  if (handle != nullptr) {
    // Rejects negative counts and counts above the wire limits before anything is copied.
    if (handle->numFds < 0 || handle->numInts < 0 || size_t(handle->numFds) > wire::kMaxFds ||
        uint32_t(handle->numInts) > wire::kMaxHandleInts) {
      return BAD_VALUE;
    }
    size_t fds = 0;
    // The descriptor limit covers the whole parcel, not just this handle.
    for (const Object& o : mObjects) fds += o.fds.size();
    if (fds + size_t(handle->numFds) > wire::kMaxFds) return BAD_VALUE;
    obj.numFds = static_cast<uint32_t>(handle->numFds);
    obj.numInts = static_cast<uint32_t>(handle->numInts);
    obj.fds.assign(handle->data, handle->data + handle->numFds);
  } else {
    obj.isNull = true;
  }
  // The fixed part holds type, null flag and the two counts, and the integers follow inline.
  // Descriptors travel apart from the bytes.
  std::vector<uint8_t> rec(wire::kFdsRecordSize + 4 * size_t(obj.numInts), 0);
  wire::store32(rec.data(), wire::kObjFds);
  wire::store32(rec.data() + 4, obj.isNull ? wire::kFdsNull : 0);
  wire::store32(rec.data() + 8, obj.numFds);
  wire::store32(rec.data() + 12, obj.numInts);
  for (uint32_t i = 0; i < obj.numInts; ++i) {
    wire::store32(rec.data() + 16 + 4 * i, static_cast<uint32_t>(handle->data[handle->numFds + int(i)]));
  }
  return appendObject(rec.data(), rec.size(), std::move(obj));
}

// ---- reading ---------------------------------------------------------------

status_t HwParcel::readRaw(void* out, size_t n) const {
  size_t size = dataSize();
  // Written to avoid overflow in `mPos + n`. On a short read the position does not move.
  if (mPos > size || size - mPos < n) return NOT_ENOUGH_DATA;
  memcpy(out, data() + mPos, n);
  mPos += n;
  return OK;
}

// Requires the exact length, the same bytes and a NUL after them. On any mismatch the position
// goes back to where it started.
bool HwParcel::enforceInterface(const char* interface) const {
  size_t start = mPos;
  uint8_t b[4];
  if (interface == nullptr || readRaw(b, 4) != OK) return false;
  size_t len = wire::load32(b);
  size_t padded = (len + 1 + 3) & ~size_t(3);
  size_t size = dataSize();
  if (len != strlen(interface) || mPos > size || size - mPos < padded || memcmp(data() + mPos, interface, len) != 0 ||
      data()[mPos + len] != 0) {
    mPos = start;
    return false;
  }
  mPos += padded;
  return true;
}

status_t HwParcel::readInt32(int32_t* v) const {
  uint8_t b[4];
  status_t err = readRaw(b, 4);
  if (err == OK) *v = static_cast<int32_t>(wire::load32(b));
  return err;
}
status_t HwParcel::readUint32(uint32_t* v) const { return readInt32(reinterpret_cast<int32_t*>(v)); }
status_t HwParcel::readInt64(int64_t* v) const {
  uint8_t b[8];
  status_t err = readRaw(b, 8);
  if (err == OK) *v = static_cast<int64_t>(wire::load64(b));
  return err;
}
status_t HwParcel::readUint64(uint64_t* v) const { return readInt64(reinterpret_cast<int64_t*>(v)); }
status_t HwParcel::readBool(bool* v) const {
  int32_t i = 0;
  status_t err = readInt32(&i);
  if (err == OK) *v = i != 0;
  return err;
}

status_t HwParcel::readBuffer(size_t size, size_t* handle, const void** out) const {
  // Records sit at 8-aligned offsets, so the position is aligned before the lookup.
  size_t at = wire::align8(mPos);
  const Object* o = objectAt(at);
  if (o == nullptr || o->type != wire::kObjBuffer) return BAD_VALUE;
  const Buffer& b = *mBuffers[o->buffer];
  // Only a top-level, non-null buffer of exactly the expected size is accepted.
  if (b.hasParent || b.ptr == nullptr || b.length != size) return BAD_VALUE;
  *handle = o->buffer;
  *out = b.ptr;
  mPos = at + wire::kBufferRecordSize;
  return OK;
}

status_t HwParcel::readEmbedded(size_t size, size_t* handle, size_t parentHandle, size_t parentOffset, bool nullable,
                                const void** out) const {
  size_t at = wire::align8(mPos);
  const Object* o = objectAt(at);
  if (o == nullptr || o->type != wire::kObjBuffer) return BAD_VALUE;
  const Buffer& b = *mBuffers[o->buffer];
  // The record must name the parent and slot the reader expects, and that
  // parent must be an earlier real buffer with the slot inside it: only then
  // is its pointer patched.
  if (!b.hasParent || b.parent != parentHandle || b.parentOffset != parentOffset) return BAD_VALUE;
  // The parent index must come before this record's own index, which also keeps it inside
  // `mBuffers`.
  if (parentHandle >= o->buffer) return BAD_VALUE;
  const Buffer& p = *mBuffers[parentHandle];
  if (p.ptr == nullptr || parentOffset % 8 != 0 || p.length < 8 || parentOffset > p.length - 8) return BAD_VALUE;
  if (b.ptr == nullptr) {
    if (!nullable) return UNEXPECTED_NULL;
  } else if (b.length != size) {
    return BAD_VALUE;
  }
  // Writes the child's address, null for a null child, into the parent's slot even though the
  // parcel is const. This turns the cleared slot that `flatten` sent into a usable pointer.
  void* child = b.ptr;
  memcpy(p.ptr + parentOffset, &child, sizeof child);
  *handle = o->buffer;
  *out = b.ptr;
  mPos = at + wire::kBufferRecordSize;
  return OK;
}

status_t HwParcel::readNullableEmbeddedBuffer(size_t size, size_t* handle, size_t parentHandle, size_t parentOffset,
                                              const void** out) const {
  return readEmbedded(size, handle, parentHandle, parentOffset, true, out);
}

status_t HwParcel::readEmbeddedBuffer(size_t size, size_t* handle, size_t parentHandle, size_t parentOffset,
                                      const void** out) const {
  return readEmbedded(size, handle, parentHandle, parentOffset, false, out);
}

// A null-binder record yields an empty binder. Handle records were already decoded into `binder`
// by `unflatten`.
status_t HwParcel::readNullableStrongBinder(sp<IBinder>* binder) const {
  size_t at = wire::align8(mPos);
  const Object* o = objectAt(at);
  if (o == nullptr || (o->type != wire::kObjBinder && o->type != wire::kObjHandle && o->type != wire::kObjNullBinder)) {
    return BAD_VALUE;
  }
  *binder = o->binder;
  mPos = at + wire::kBinderRecordSize;
  return OK;
}

status_t HwParcel::readNullableNativeHandleNoDup(const native_handle_t** handle) const {
  size_t at = wire::align8(mPos);
  const Object* o = objectAt(at);
  if (o == nullptr || o->type != wire::kObjFds) return BAD_VALUE;
  // The end includes the inline integers, and a null record skips them too.
  size_t end = at + wire::kFdsRecordSize + 4 * size_t(o->numInts);
  if (o->isNull) {
    *handle = nullptr;
    mPos = end;
    return OK;
  }
  native_handle_t* h = native_handle_create(int(o->numFds), int(o->numInts));
  if (h == nullptr) return NO_MEMORY;
  for (uint32_t i = 0; i < o->numFds; ++i) {
    // A written parcel reads the writer's descriptors. A received one takes `numFds` consecutive
    // entries of `mOwnedFds` from `firstFd`. The returned handle lives as long as the parcel.
    h->data[i] = mImage.empty() ? o->fds[i] : mOwnedFds[o->firstFd + i];
  }
  for (uint32_t i = 0; i < o->numInts; ++i) {
    h->data[o->numFds + i] = static_cast<int>(wire::load32(data() + at + wire::kFdsRecordSize + 4 * i));
  }
  mHandles.emplace_back(h, deleteHandleOnly);
  *handle = h;
  mPos = end;
  return OK;
}

// ---- transport -------------------------------------------------------------

status_t HwParcel::flatten(BinderCodec& codec, std::vector<uint8_t>* image, std::vector<int>* fds) const {
  if (!mImage.empty()) return INVALID_OPERATION;
  const size_t dataSize = mData.size();
  const size_t offsetsAt = wire::align8(wire::kPayloadHeaderSize + dataSize);
  size_t total = wire::align8(offsetsAt + 4 * mObjects.size());
  std::vector<size_t> bufferAt(mBuffers.size(), 0);
  for (size_t i = 0; i < mBuffers.size(); ++i) {
    bufferAt[i] = total;
    if (mBuffers[i]->ptr != nullptr) total = wire::align8(total + mBuffers[i]->length);
    // Checked inside the loop as well, so the running total never grows far past the limit.
    if (total > wire::kMaxPayload) return FAILED_TRANSACTION;
  }
  if (total > wire::kMaxPayload) return FAILED_TRANSACTION;

  image->assign(total, 0);
  uint8_t* out = image->data();
  fds->clear();
  wire::store32(out, wire::kPayloadMagic);
  wire::store32(out + 4, static_cast<uint32_t>(dataSize));
  wire::store32(out + 8, static_cast<uint32_t>(mObjects.size()));
  wire::store32(out + 12, static_cast<uint32_t>(mBuffers.size()));
  if (dataSize > 0) memcpy(out + wire::kPayloadHeaderSize, mData.data(), dataSize);
  for (size_t i = 0; i < mObjects.size(); ++i) {
    const Object& o = mObjects[i];
    wire::store32(out + offsetsAt + 4 * i, o.offset);
    uint8_t* rec = out + wire::kPayloadHeaderSize + o.offset;
    // Only non-null binder records are rewritten: the codec chooses the record type and value the
    // receiver will decode. Null binders keep zeros.
    if (o.type == wire::kObjBinder) {
      uint32_t type = 0;
      uint64_t value = 0;
      status_t err = codec.encode(o.binder, &type, &value);
      if (err != OK) return err;
      wire::store32(rec, type);
      wire::store64(rec + 8, value);
    } else if (o.type == wire::kObjFds) {
      fds->insert(fds->end(), o.fds.begin(), o.fds.end());
    }
  }
  // The descriptor count is known only after all handle records are visited.
  wire::store32(out + 16, static_cast<uint32_t>(fds->size()));
  for (size_t i = 0; i < mBuffers.size(); ++i) {
    const Buffer& b = *mBuffers[i];
    if (b.ptr != nullptr && b.length > 0) memcpy(out + bufferAt[i], b.ptr, b.length);
    // The sender's addresses mean nothing to the receiver, which patches
    // each slot when it reads the child: send the slot cleared.
    if (b.hasParent) memset(out + bufferAt[b.parent] + b.parentOffset, 0, 8);
  }
  return OK;
}

status_t HwParcel::unflatten(std::vector<uint8_t>&& image, std::vector<int>&& fds, BinderCodec& codec) {
  // Ownership of the descriptors is taken before parsing, so they are closed later even when the
  // image is rejected. A rejected image leaves an empty, writable parcel.
  for (int fd : mOwnedFds) close(fd);
  mOwnedFds = std::move(fds);
  mData.clear();
  mObjects.clear();
  mBuffers.clear();
  mHandles.clear();
  mImage.clear();
  mImageDataSize = 0;
  mPos = 0;

  wire::PayloadView view;
  status_t err = wire::parsePayload(image.data(), image.size(), mOwnedFds.size(), &view);
  if (err != OK) return err;
  mImage = std::move(image);
  const uint8_t* base = view.data - wire::kPayloadHeaderSize;
  mImageDataSize = view.dataSize;
  for (const wire::BufferView& bv : view.buffers) {
    auto b = std::make_unique<Buffer>();
    // The buffer pointer is recomputed relative to `mImage`, so it points into the storage this
    // parcel keeps.
    b->ptr = bv.bytes != nullptr ? mImage.data() + (bv.bytes - base) : nullptr;
    b->length = bv.length;
    b->hasParent = bv.hasParent;
    b->parent = bv.parent;
    b->parentOffset = bv.parentOffset;
    mBuffers.push_back(std::move(b));
  }
  status_t first = OK;
  mObjects.reserve(view.objects.size());
  for (const wire::ObjectView& ov : view.objects) {
    Object o;
    o.offset = ov.offset;
    o.type = ov.type;
    o.isNull = ov.isNull;
    o.numFds = ov.numFds;
    o.numInts = ov.numInts;
    o.firstFd = ov.firstFd;
    if (ov.type == wire::kObjBuffer) o.buffer = static_cast<size_t>(ov.value);
    // A record whose binder fails to decode is still kept, so later reads line up. The first such
    // error is returned.
    if (ov.type == wire::kObjBinder || ov.type == wire::kObjHandle) {
      status_t e = codec.decode(ov.type, ov.value, &o.binder);
      if (e == OK && o.binder == nullptr) e = BAD_VALUE;
      if (e != OK && first == OK) first = e;
    }
    mObjects.push_back(std::move(o));
  }
  return first;
}

// ---- the shapes that cross interfaces --------------------------------------

status_t writeEmbeddedToParcel(const hidl_string& s, HwParcel* parcel, size_t parentHandle, size_t parentOffset) {
  size_t child = 0;
  return parcel->writeEmbeddedBuffer(s.c_str(), s.size() + 1, &child, parentHandle,
                                     parentOffset + hidl_string::kOffsetOfBuffer);
}

status_t readEmbeddedFromParcel(const hidl_string& s, const HwParcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
  const void* chars = nullptr;
  size_t child = 0;
  status_t err = parcel.readNullableEmbeddedBuffer(s.size() + 1, &child, parentHandle,
                                                   parentOffset + hidl_string::kOffsetOfBuffer, &chars);
  if (err != OK) return err;
  // The characters must be there and end in NUL, or c_str() would run off.
  if (chars == nullptr) return UNEXPECTED_NULL;
  if (static_cast<const char*>(chars)[s.size()] != '\0') return BAD_VALUE;
  return OK;
}

namespace details {

// A vector header is 16 bytes: the element pointer slot at offset 0, patched by the child, and the
// count at offset 8.
status_t writeVecBytes(HwParcel* parcel, const void* header, const void* data, size_t bytes, size_t* dataHandle) {
  size_t parent = 0;
  status_t err = parcel->writeBuffer(header, 16, &parent);
  if (err != OK) return err;
  return parcel->writeEmbeddedBuffer(data, bytes, dataHandle, parent, 0);
}

status_t readVecBytes(const HwParcel& parcel, size_t elementSize, const void** header, size_t* dataHandle) {
  size_t parent = 0;
  const void* h = nullptr;
  status_t err = parcel.readBuffer(16, &parent, &h);
  if (err != OK) return err;
  uint32_t count = 0;
  memcpy(&count, static_cast<const uint8_t*>(h) + 8, sizeof count);
  // Done in 64 bits so a large count cannot wrap. The embedded read then demands that exact
  // length, e.g. 3 elements of 16 bytes give 48.
  const uint64_t bytes = uint64_t(count) * uint64_t(elementSize);
  const void* elements = nullptr;
  err = parcel.readNullableEmbeddedBuffer(static_cast<size_t>(bytes), dataHandle, parent, 0, &elements);
  if (err != OK) return err;
  // An empty vector may carry a null element buffer; a non-empty one may not.
  if (count > 0 && elements == nullptr) return UNEXPECTED_NULL;
  *header = h;
  return OK;
}

}  // namespace details

// The string struct goes as a top-level buffer, and its characters go as that buffer's child at
// offset 0.
status_t writeString(HwParcel* parcel, const hidl_string& s) {
  size_t parent = 0;
  status_t err = parcel->writeBuffer(&s, sizeof s, &parent);
  if (err != OK) return err;
  return writeEmbeddedToParcel(s, parcel, parent, 0);
}

status_t readString(const HwParcel& parcel, const hidl_string** s) {
  size_t parent = 0;
  const void* h = nullptr;
  status_t err = parcel.readBuffer(sizeof(hidl_string), &parent, &h);
  if (err != OK) return err;
  const auto* str = static_cast<const hidl_string*>(h);
  err = readEmbeddedFromParcel(*str, parcel, parent, 0);
  if (err == OK) *s = str;
  return err;
}

// Each string's characters are a child of the element buffer, at slot i·sizeof(hidl_string).
status_t writeStringVec(HwParcel* parcel, const hidl_vec<hidl_string>& v) {
  size_t child = 0;
  status_t err = writeVec(parcel, v, &child);
  for (size_t i = 0; err == OK && i < v.size(); ++i) {
    err = writeEmbeddedToParcel(v[i], parcel, child, i * sizeof(hidl_string));
  }
  return err;
}

status_t readStringVec(const HwParcel& parcel, const hidl_vec<hidl_string>** v) {
  size_t child = 0;
  const hidl_vec<hidl_string>* vec = nullptr;
  status_t err = readVec(parcel, &vec, &child);
  // When `readVec` fails, `err` stops the loop before `vec` is used.
  for (size_t i = 0; err == OK && i < vec->size(); ++i) {
    err = readEmbeddedFromParcel((*vec)[i], parcel, child, i * sizeof(hidl_string));
  }
  if (err == OK) *v = vec;
  return err;
}

}  // namespace android::hardware
