// Forced first include of secure-world code (the trusted application and the
// algorithm library): malloc, free, realloc and calloc name the platform heap.
// The standard headers are included before the names are redirected so that
// their own declarations stay untouched.
#pragma once

#ifdef __cplusplus
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#else
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#endif

#include "tee/heap.h"

#define malloc tee_heap_malloc
#define free tee_heap_free
#define realloc tee_heap_realloc
#define calloc tee_heap_calloc
