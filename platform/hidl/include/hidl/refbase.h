// Reference counting of the host HIDL runtime: objects that derive
// (virtually) from RefBase are shared through strong pointers (sp) and
// observed through weak pointers (wp).
//
// The counts live in a small block of their own, so that a weak pointer can
// outlive the object and still answer "gone" when asked to promote. The object
// is destroyed when its last strong reference goes; the block when its last
// weak reference goes (the object holds one weak reference on itself).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace android {

class RefBase {
 public:
  void incStrong(const void* id) const;
  void decStrong(const void* id) const;
  int32_t getStrongCount() const;

  class weakref_type {
   public:
    RefBase* refBase() const;
    void incWeak(const void* id);
    void decWeak(const void* id);
    // Takes a strong reference when the object still has one; false once
    // the object is gone (or was never strongly held).
    bool attemptIncStrong(const void* id);
  };
  weakref_type* createWeak(const void* id) const;
  weakref_type* getWeakRefs() const;

 protected:
  RefBase();
  virtual ~RefBase();
  // Called once, when the first strong reference is taken.
  virtual void onFirstRef();

 private:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;
  class weakref_impl;
  weakref_impl* const mRefs;
};

template <typename T>
class wp;

template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}          // NOLINT(google-explicit-constructor)
  sp(T* other) : m_ptr(other) {  // NOLINT(google-explicit-constructor)
    if (m_ptr != nullptr) m_ptr->incStrong(this);
  }
  sp(const sp<T>& other) : m_ptr(other.m_ptr) {
    if (m_ptr != nullptr) m_ptr->incStrong(this);
  }
  sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(const sp<U>& other) : m_ptr(other.get()) {  // NOLINT(google-explicit-constructor)
    if (m_ptr != nullptr) m_ptr->incStrong(this);
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(sp<U>&& other) : m_ptr(other.get()) {  // NOLINT(google-explicit-constructor)
    if (m_ptr != nullptr) m_ptr->incStrong(this);
    other.clear();
  }
  ~sp() {
    if (m_ptr != nullptr) m_ptr->decStrong(this);
  }

  sp& operator=(const sp<T>& other) {
    T* p = other.m_ptr;
    if (p != nullptr) p->incStrong(this);
    T* old = m_ptr;
    m_ptr = p;
    if (old != nullptr) old->decStrong(this);
    return *this;
  }
  sp& operator=(sp<T>&& other) noexcept {
    if (this != &other) {
      T* old = m_ptr;
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
      if (old != nullptr) old->decStrong(this);
    }
    return *this;
  }
  sp& operator=(T* other) { return *this = sp<T>(other); }
  sp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp& operator=(const sp<U>& other) {
    return *this = sp<T>(other);
  }

  void clear() {
    T* old = m_ptr;
    m_ptr = nullptr;
    if (old != nullptr) old->decStrong(this);
  }

  T* get() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

  // Adopts an object whose strong reference the caller already took.
  static sp<T> fromExisting(T* p) {
    sp<T> s;
    s.m_ptr = p;
    return s;
  }

 private:
  template <typename U>
  friend class wp;
  T* m_ptr = nullptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
  return a.get() == b.get();
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) {
  return a.get() == b;
}
template <typename T, typename U>
bool operator<(const sp<T>& a, const sp<U>& b) {
  return std::less<const void*>()(a.get(), b.get());
}

template <typename T>
class wp {
 public:
  wp() = default;
  wp(std::nullptr_t) {}                         // NOLINT(google-explicit-constructor)
  wp(T* other) { set(other); }                  // NOLINT(google-explicit-constructor)
  wp(const sp<T>& other) { set(other.get()); }  // NOLINT(google-explicit-constructor)
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  wp(const sp<U>& other) {  // NOLINT(google-explicit-constructor)
    set(other.get());
  }
  wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_refs != nullptr) m_refs->incWeak(this);
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  wp(const wp<U>& other) : m_ptr(other.unsafe_get()), m_refs(other.get_refs()) {  // NOLINT
    if (m_refs != nullptr) m_refs->incWeak(this);
  }
  ~wp() { reset(); }

  wp& operator=(const wp<T>& other) {
    if (this != &other) {
      if (other.m_refs != nullptr) other.m_refs->incWeak(this);
      reset();
      m_ptr = other.m_ptr;
      m_refs = other.m_refs;
    }
    return *this;
  }
  wp& operator=(const sp<T>& other) {
    reset();
    set(other.get());
    return *this;
  }
  wp& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  sp<T> promote() const {
    if (m_ptr != nullptr && m_refs->attemptIncStrong(this)) return sp<T>::fromExisting(m_ptr);
    return sp<T>();
  }
  void clear() { reset(); }
  T* unsafe_get() const { return m_ptr; }
  RefBase::weakref_type* get_refs() const { return m_refs; }

 private:
  void set(T* p) {
    m_ptr = p;
    m_refs = (p != nullptr) ? p->createWeak(this) : nullptr;
  }
  void reset() {
    if (m_refs != nullptr) m_refs->decWeak(this);
    m_ptr = nullptr;
    m_refs = nullptr;
  }
  T* m_ptr = nullptr;
  RefBase::weakref_type* m_refs = nullptr;
};

template <typename T, typename U>
bool operator==(const wp<T>& a, const wp<U>& b) {
  return a.unsafe_get() == b.unsafe_get();
}
template <typename T, typename U>
bool operator<(const wp<T>& a, const wp<U>& b) {
  return std::less<const void*>()(a.unsafe_get(), b.unsafe_get());
}

}  // namespace android
