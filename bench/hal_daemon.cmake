# The daemon over the real trelk64 on the virtual board: cancel round trips,
# enrolment and authentication touches.
fp_add_bench(NAME bench_hal_daemon SOURCES hal_daemon_bench.cpp LIBS hal_core fp_phone fp_sim)
if(TARGET bench_hal_daemon)
  add_dependencies(bench_hal_daemon trelk64 keymaster64)
  target_compile_definitions(bench_hal_daemon PRIVATE FP_BENCH_FIRMWARE_DIR="${FP_FIRMWARE_DIR}")
endif()
