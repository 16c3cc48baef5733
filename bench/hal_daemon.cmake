# The daemon over the real trelk64 on the virtual board: cancel round trips,
# enrolment and authentication touches.
fp_add_bench(NAME bench_hal_daemon SOURCES hal_daemon_bench.cpp LIBS hal_core fp_phone fp_sim)
if(TARGET bench_hal_daemon)
  add_dependencies(bench_hal_daemon trelk64 keymaster64)
  target_compile_definitions(bench_hal_daemon PRIVATE FP_BENCH_FIRMWARE_DIR="${FP_FIRMWARE_DIR}")
endif()

# Soak: hundreds of authentication cycles through the delivered library
# (dlopen, HMI) on the virtual board, printing memory and descriptors.
fp_add_bench(NAME bench_hal_soak SOURCES hal_soak.cpp LIBS fp_phone fp_sim fp_tee fp_kernel fp_android_log fp_android_hardware ${CMAKE_DL_LIBS})
if(TARGET bench_hal_soak)
  add_dependencies(bench_hal_soak vorantis_fingerprint.default trelk64 keymaster64)
  target_compile_definitions(bench_hal_soak PRIVATE FP_BENCH_FIRMWARE_DIR="${FP_FIRMWARE_DIR}"
    FP_BENCH_HAL_LIBRARY="$<TARGET_FILE:vorantis_fingerprint.default>")
endif()
