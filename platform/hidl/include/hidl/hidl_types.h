// Value types that cross HIDL interfaces: hidl_vec, hidl_string, hidl_handle
// (over native_handle_t) and hidl_array.
//
// hidl_vec and hidl_string are 16-byte headers {data pointer, 32-bit count,
// ownership flag} whose data lives elsewhere; on the wire the header travels
// as one buffer and the data as a buffer embedded at offset 0 of it, and the
// receiver uses both in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

extern "C" {

// A set of file descriptors and integers: data[] holds numFds descriptors,
// then numInts integers.
typedef struct native_handle {
  int version;  // sizeof(native_handle_t)
  int numFds;
  int numInts;
  int data[0];
} native_handle_t;

// Allocates a handle for numFds descriptors and numInts integers (all zero),
// or returns null.
native_handle_t* native_handle_create(int numFds, int numInts);
// Closes the handle's descriptors; returns 0 or -errno of the first failure.
int native_handle_close(const native_handle_t* h);
// Frees the handle (not its descriptors).
int native_handle_delete(native_handle_t* h);
}

namespace android {
namespace hardware {

template <typename T>
struct hidl_vec {
  hidl_vec() = default;
  hidl_vec(size_t size) { resize(size); }  // NOLINT(google-explicit-constructor)
  hidl_vec(std::initializer_list<T> list) { assign(list.begin(), list.size()); }
  hidl_vec(const std::vector<T>& v) { assign(v.data(), v.size()); }  // NOLINT(google-explicit-constructor)
  hidl_vec(const hidl_vec<T>& other) { assign(other.mBuffer, other.mSize); }
  hidl_vec(hidl_vec<T>&& other) noexcept { take(other); }
  ~hidl_vec() { release(); }

  hidl_vec& operator=(const hidl_vec<T>& other) {
    if (this != &other) {
      hidl_vec<T> copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  hidl_vec& operator=(hidl_vec<T>&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  hidl_vec& operator=(const std::vector<T>& v) { return *this = hidl_vec<T>(v); }

  // Refers to memory the caller keeps (and frees, unless shouldOwn).
  void setToExternal(T* data, size_t size, bool shouldOwn = false) {
    release();
    mBuffer = data;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = shouldOwn;
  }

  T* data() { return mBuffer; }
  const T* data() const { return mBuffer; }
  size_t size() const { return mSize; }
  T& operator[](size_t i) { return mBuffer[i]; }
  const T& operator[](size_t i) const { return mBuffer[i]; }
  T* begin() { return mBuffer; }
  T* end() { return mBuffer + mSize; }
  const T* begin() const { return mBuffer; }
  const T* end() const { return mBuffer + mSize; }

  void resize(size_t size) {
    T* fresh = size > 0 ? new T[size]() : nullptr;
    for (size_t i = 0; i < std::min<size_t>(size, mSize); ++i) fresh[i] = std::move(mBuffer[i]);
    release();
    mBuffer = fresh;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = true;
  }

  operator std::vector<T>() const {  // NOLINT(google-explicit-constructor)
    return std::vector<T>(begin(), end());
  }
  bool operator==(const hidl_vec<T>& o) const { return mSize == o.mSize && std::equal(begin(), end(), o.begin()); }

  // Offset of the data pointer inside the header, where the embedded data
  // buffer is attached.
  static constexpr size_t kOffsetOfBuffer = 0;

 private:
  void assign(const T* data, size_t size) {
    mBuffer = size > 0 ? new T[size]() : nullptr;
    for (size_t i = 0; i < size; ++i) mBuffer[i] = data[i];
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = true;
  }
  void take(hidl_vec<T>& other) {
    mBuffer = other.mBuffer;
    mSize = other.mSize;
    mOwnsBuffer = other.mOwnsBuffer;
    other.mBuffer = nullptr;
    other.mSize = 0;
    other.mOwnsBuffer = true;
  }
  void release() {
    if (mOwnsBuffer) delete[] mBuffer;
    mBuffer = nullptr;
    mSize = 0;
    mOwnsBuffer = true;
  }

  T* mBuffer = nullptr;
  uint32_t mSize = 0;
  bool mOwnsBuffer = true;
};

struct hidl_string {
  hidl_string() = default;
  hidl_string(const char* s) { assign(s, s != nullptr ? strlen(s) : 0); }  // NOLINT(google-explicit-constructor)
  hidl_string(const char* s, size_t n) { assign(s, n); }
  hidl_string(const std::string& s) { assign(s.data(), s.size()); }  // NOLINT(google-explicit-constructor)
  hidl_string(const hidl_string& o) { assign(o.c_str(), o.size()); }
  hidl_string(hidl_string&& o) noexcept { take(o); }
  ~hidl_string() { release(); }

  hidl_string& operator=(const hidl_string& o) {
    if (this != &o) {
      hidl_string copy(o);
      release();
      take(copy);
    }
    return *this;
  }
  hidl_string& operator=(hidl_string&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  hidl_string& operator=(const char* s) { return *this = hidl_string(s); }
  hidl_string& operator=(const std::string& s) { return *this = hidl_string(s); }

  // Refers to characters the caller keeps; data[size] must be NUL.
  void setToExternal(const char* data, size_t size) {
    release();
    mBuffer = data;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = false;
  }

  const char* c_str() const { return mBuffer != nullptr ? mBuffer : ""; }
  size_t size() const { return mSize; }
  bool empty() const { return mSize == 0; }
  operator std::string() const { return std::string(c_str(), mSize); }  // NOLINT(google-explicit-constructor)
  bool operator==(const hidl_string& o) const { return mSize == o.mSize && memcmp(c_str(), o.c_str(), mSize) == 0; }
  bool operator==(const char* s) const { return *this == hidl_string(s); }
  bool operator<(const hidl_string& o) const { return std::string(*this) < std::string(o); }

  static constexpr size_t kOffsetOfBuffer = 0;

 private:
  void assign(const char* s, size_t n) {
    char* p = new char[n + 1];
    if (n > 0) memcpy(p, s, n);
    p[n] = '\0';
    mBuffer = p;
    mSize = static_cast<uint32_t>(n);
    mOwnsBuffer = true;
  }
  void take(hidl_string& o) {
    mBuffer = o.mBuffer;
    mSize = o.mSize;
    mOwnsBuffer = o.mOwnsBuffer;
    o.mBuffer = nullptr;
    o.mSize = 0;
    o.mOwnsBuffer = false;
  }
  void release() {
    if (mOwnsBuffer) delete[] mBuffer;
    mBuffer = nullptr;
    mSize = 0;
    mOwnsBuffer = false;
  }

  const char* mBuffer = nullptr;
  uint32_t mSize = 0;
  bool mOwnsBuffer = false;
};

// A native handle as an argument: the caller keeps it (unless the hidl_handle
// was told to own it).
struct hidl_handle {
  hidl_handle() = default;
  hidl_handle(const native_handle_t* h) : mHandle(h) {}  // NOLINT(google-explicit-constructor)
  hidl_handle(const hidl_handle& o) : mHandle(o.mHandle) {}
  hidl_handle& operator=(const hidl_handle& o) {
    if (this != &o) {
      release();
      mHandle = o.mHandle;
    }
    return *this;
  }
  ~hidl_handle() { release(); }
  // Takes ownership: the descriptors are closed and the handle freed with
  // this object.
  void setTo(native_handle_t* h, bool shouldOwn) {
    release();
    mHandle = h;
    mOwnsHandle = shouldOwn;
  }
  const native_handle_t* getNativeHandle() const { return mHandle; }
  operator const native_handle_t*() const { return mHandle; }  // NOLINT(google-explicit-constructor)

 private:
  void release() {
    if (mOwnsHandle && mHandle != nullptr) {
      native_handle_close(mHandle);
      native_handle_delete(const_cast<native_handle_t*>(mHandle));
    }
    mHandle = nullptr;
    mOwnsHandle = false;
  }
  const native_handle_t* mHandle = nullptr;
  bool mOwnsHandle = false;
};

template <typename T, size_t N>
struct hidl_array {
  T mBuffer[N];
  T* data() { return mBuffer; }
  const T* data() const { return mBuffer; }
  T& operator[](size_t i) { return mBuffer[i]; }
  const T& operator[](size_t i) const { return mBuffer[i]; }
  static constexpr size_t size() { return N; }
  bool operator==(const hidl_array& o) const { return std::equal(mBuffer, mBuffer + N, o.mBuffer); }
};

static_assert(sizeof(hidl_vec<int8_t>) == 16, "hidl_vec is a 16-byte header");
static_assert(sizeof(hidl_vec<int32_t>) == 16, "hidl_vec is a 16-byte header");
static_assert(sizeof(hidl_string) == 16, "hidl_string is a 16-byte header");
static_assert(sizeof(hidl_handle) == 16, "hidl_handle is a 16-byte header");
static_assert(sizeof(hidl_array<uint8_t, 32>) == 32, "a hash is 32 bytes");
static_assert(alignof(hidl_vec<int8_t>) == 8 && alignof(hidl_string) == 8, "headers hold 64-bit pointers");

}  // namespace hardware
}  // namespace android
