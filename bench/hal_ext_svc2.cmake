# The sidecar bridge's entry point over the real trelk64 on the virtual board.
fp_add_bench(NAME bench_hal_ext_svc2 SOURCES hal_ext_svc2_bench.cpp LIBS hal_core fp_phone fp_sim)
if(TARGET bench_hal_ext_svc2)
  add_dependencies(bench_hal_ext_svc2 trelk64 keymaster64 fp_ext_svc2)
  target_compile_definitions(bench_hal_ext_svc2 PRIVATE FP_BENCH_FIRMWARE_DIR="${FP_FIRMWARE_DIR}"
    FP_BENCH_SIDECAR="${FP_SIDECAR_DIR}/fp_ext_svc2.so")
endif()
