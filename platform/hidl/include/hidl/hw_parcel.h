// The hardware parcel: the data of one transaction or reply.
//
// A parcel is a data stream (32-bit integers, interface tokens) with object
// records in it: binders, buffers and native handles. Buffers form a tree: a
// buffer embedded in a parent names the parent's handle (its index) and the
// offset of the pointer slot that refers to it. A received parcel keeps its
// buffers in its own storage; reading an embedded buffer patches the parent's
// pointer slot to the child's place in that storage, so readers use the data
// in place until the parcel is released.
//
// Every read is bounds-checked and fails with a status, never by reading
// outside the parcel. A received parcel owns the binders and descriptors it
// carries and releases them with itself, whether or not they were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hidl/hidl_types.h"
#include "hidl/refbase.h"
#include "hidl/status.h"

namespace android::hardware {

class IBinder;

// Turns binders into object records and back; each transport (the hub
// connection, an in-process loopback, the hub itself) supplies its own.
class BinderCodec {
 public:
  virtual ~BinderCodec() = default;
  // The record of a non-null binder being sent: its type (wire::kObjBinder or
  // wire::kObjHandle) and value.
  virtual status_t encode(const sp<IBinder>& binder, uint32_t* type, uint64_t* value) = 0;
  // The binder of a received record of type kObjBinder or kObjHandle.
  virtual status_t decode(uint32_t type, uint64_t value, sp<IBinder>* binder) = 0;
};

class HwParcel {
 public:
  HwParcel();
  ~HwParcel();
  HwParcel(const HwParcel&) = delete;
  HwParcel& operator=(const HwParcel&) = delete;

  // ---- writing (each write either succeeds whole or changes nothing) ----
  status_t writeInterfaceToken(const char* interface);
  status_t writeInt32(int32_t v);
  status_t writeUint32(uint32_t v);
  status_t writeInt64(int64_t v);
  status_t writeUint64(uint64_t v);
  status_t writeBool(bool v);
  // A top-level buffer (copied); its handle is returned.
  status_t writeBuffer(const void* data, size_t size, size_t* handle);
  // A buffer that the pointer at `parentOffset` of buffer `parentHandle`
  // refers to (copied; a null `data` writes a null buffer of size 0).
  status_t writeEmbeddedBuffer(const void* data, size_t size, size_t* handle, size_t parentHandle, size_t parentOffset);
  status_t writeStrongBinder(const sp<IBinder>& binder);
  // The handle's descriptors travel as they are (the caller keeps them open
  // until the parcel is sent); null writes a null handle.
  status_t writeNativeHandleNoDup(const native_handle_t* handle);

  // ---- reading ----
  bool enforceInterface(const char* interface) const;
  status_t readInt32(int32_t* v) const;
  status_t readUint32(uint32_t* v) const;
  status_t readInt64(int64_t* v) const;
  status_t readUint64(uint64_t* v) const;
  status_t readBool(bool* v) const;
  // A top-level buffer of exactly `size` bytes.
  status_t readBuffer(size_t size, size_t* handle, const void** data) const;
  // An embedded buffer of exactly `size` bytes (or null) whose record names
  // this parent and offset; patches the parent's pointer slot.
  status_t readNullableEmbeddedBuffer(size_t size, size_t* handle, size_t parentHandle, size_t parentOffset,
                                      const void** data) const;
  status_t readEmbeddedBuffer(size_t size, size_t* handle, size_t parentHandle, size_t parentOffset,
                              const void** data) const;
  status_t readNullableStrongBinder(sp<IBinder>* binder) const;
  // The handle stays valid, and its descriptors open, while the parcel lives.
  status_t readNullableNativeHandleNoDup(const native_handle_t** handle) const;

  size_t dataSize() const;
  size_t dataPosition() const { return mPos; }
  void setDataPosition(size_t pos) const { mPos = pos; }
  size_t objectCount() const;

  // ---- transport ----
  // The parcel image (wire format) and the descriptors to send with it.
  status_t flatten(BinderCodec& codec, std::vector<uint8_t>* image, std::vector<int>* fds) const;
  // Takes a received image and its descriptors (owned from now on, closed
  // with the parcel even when the image is refused). Every binder record is
  // decoded, also after a failed one, so that the parcel holds and later
  // releases all of them.
  status_t unflatten(std::vector<uint8_t>&& image, std::vector<int>&& fds, BinderCodec& codec);

 private:
  struct Buffer;
  struct Object;
  const uint8_t* data() const;
  const Object* objectAt(size_t offset) const;
  status_t readRaw(void* out, size_t n) const;
  status_t writeRaw(const void* in, size_t n);
  status_t appendObject(const uint8_t* record, size_t size, Object obj);
  status_t readEmbedded(size_t size, size_t* handle, size_t parentHandle, size_t parentOffset, bool nullable,
                        const void** out) const;

  std::vector<uint8_t> mData;   // written data (a writer's parcel)
  std::vector<uint8_t> mImage;  // received image (a reader's parcel)
  size_t mImageDataSize = 0;
  std::vector<Object> mObjects;  // by ascending offset
  std::vector<std::unique_ptr<Buffer>> mBuffers;
  std::vector<int> mOwnedFds;  // received descriptors, closed with the parcel
  mutable std::vector<std::unique_ptr<native_handle_t, void (*)(native_handle_t*)>> mHandles;
  mutable size_t mPos = 0;
};

// ---- the shapes that cross interfaces ------------------------------------
// A vector: its 16-byte header as a buffer, the elements embedded at offset 0.
// A string: the same, with size + 1 bytes ending in NUL.

status_t writeEmbeddedToParcel(const hidl_string& s, HwParcel* parcel, size_t parentHandle, size_t parentOffset);
// Reads the characters of a received string header in place: exactly
// size + 1 bytes, the last one NUL.
status_t readEmbeddedFromParcel(const hidl_string& s, const HwParcel& parcel, size_t parentHandle, size_t parentOffset);

namespace details {

status_t writeVecBytes(HwParcel* parcel, const void* header, const void* data, size_t bytes, size_t* dataHandle);
// Reads a vector header and its elements of `elementSize` bytes. The element
// data must be exactly count x elementSize bytes (counted in 64 bits), and
// present whenever count > 0 (else UNEXPECTED_NULL).
status_t readVecBytes(const HwParcel& parcel, size_t elementSize, const void** header, size_t* dataHandle);

}  // namespace details

template <typename T>
status_t writeVec(HwParcel* parcel, const hidl_vec<T>& v, size_t* dataHandle = nullptr) {
  size_t h = 0;
  return details::writeVecBytes(parcel, &v, v.data(), v.size() * sizeof(T), dataHandle != nullptr ? dataHandle : &h);
}

template <typename T>
status_t readVec(const HwParcel& parcel, const hidl_vec<T>** v, size_t* dataHandle = nullptr) {
  const void* header = nullptr;
  size_t h = 0;
  status_t err = details::readVecBytes(parcel, sizeof(T), &header, dataHandle != nullptr ? dataHandle : &h);
  if (err == OK) *v = static_cast<const hidl_vec<T>*>(header);
  return err;
}

status_t writeString(HwParcel* parcel, const hidl_string& s);
status_t readString(const HwParcel& parcel, const hidl_string** s);
status_t writeStringVec(HwParcel* parcel, const hidl_vec<hidl_string>& v);
status_t readStringVec(const HwParcel& parcel, const hidl_vec<hidl_string>** v);

}  // namespace android::hardware
