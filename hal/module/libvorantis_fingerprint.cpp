// The delivered HAL library, libvorantis_fingerprint.default.so: every module
// of hal_core is linked in whole. The module's entry points live in their
// own modules; this file only names the delivery.
extern "C" const char fp_hal_library_name[] = "libvorantis_fingerprint.default";
