/*
 * Returns LIB_OK when the first n (at most 7) pointers are all non-null; otherwise frees every
 * non-null one of all seven and returns LIB_ERR_NO_MEMORY.
 */
#include "lib_memory.h"

extern "C" int lib_memory_check(void* p0, void* p1, void* p2, void* p3, void* p4, void* p5, void* p6,
                                uint8_t n) {
  void* slots[7] = {p0, p1, p2, p3, p4, p5, p6};
  unsigned used = n < 7 ? n : 7;
  bool complete = true;
  for (unsigned i = 0; i < used; ++i) complete = complete && slots[i] != nullptr;
  if (complete) return LIB_OK;
  for (void* p : slots) {
    if (p) free(p);
  }
  return LIB_ERR_NO_MEMORY;
}
