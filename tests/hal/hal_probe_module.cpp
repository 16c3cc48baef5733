// A lower-level HAL module for the loader's tests.
#include "hardware/hardware.h"

extern "C" {
#ifdef PROBE_ID
__attribute__((visibility("default"))) hw_module_t HMI = {
    HARDWARE_MODULE_TAG, 1, 0, PROBE_ID, "probe module", "tests", nullptr, nullptr, {},
};
#else
__attribute__((visibility("default"))) int probe_without_module_record = 1;
#endif
}
