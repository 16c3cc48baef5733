// Objects of the HAL library that come from its counting allocator, so that
// out-of-memory paths can be driven from tests: null when the allocation
// fails, the constructor is not run then.
#pragma once

#include <new>
#include <utility>

#include "jni_util.h"

template <class T, class... Args>
T* fp_new(Args&&... args) {
  void* memory = fp_malloc(sizeof(T));
  return memory != nullptr ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void fp_delete(T* object) {
  if (object == nullptr) return;
  object->~T();
  fp_free(object);
}
