// The HAL module convention on the host: a shared object exports one module
// record under the symbol "HMI"; opening the module gives a device record.
// Only what the HAL library uses so far; the layouts are those of a 64-bit
// Android build and are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#define MAKE_TAG_CONSTANT(A, B, C, D) (((A) << 24) | ((B) << 16) | ((C) << 8) | (D))
#define HARDWARE_MODULE_TAG MAKE_TAG_CONSTANT('H', 'W', 'M', 'T')
#define HARDWARE_DEVICE_TAG MAKE_TAG_CONSTANT('H', 'W', 'D', 'T')
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

typedef struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
} hw_module_methods_t;

typedef struct hw_module_t {
  uint32_t tag;
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char* id;
  const char* name;
  const char* author;
  struct hw_module_methods_t* methods;
  void* dso;
  uint64_t reserved[32 - 7];
} hw_module_t;

typedef struct hw_device_t {
  uint32_t tag;
  uint32_t version;
  struct hw_module_t* module;
  uint64_t reserved[12];
  int (*close)(struct hw_device_t* device);
} hw_device_t;

static_assert(sizeof(void*) == 8, "the records are laid out for a 64-bit build");
static_assert(offsetof(hw_module_t, id) == 8);
static_assert(offsetof(hw_module_t, dso) == 40);
static_assert(sizeof(hw_module_t) == 248);
static_assert(offsetof(hw_device_t, close) == 112);
static_assert(sizeof(hw_device_t) == 120);
}
