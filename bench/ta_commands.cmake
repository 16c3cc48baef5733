# The trusted application's heavy commands through the loader, per sensor.
fp_add_bench(NAME bench_ta_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/ta_commands_bench.cpp
  LIBS ta_flows fp_tee fp_sim fp_ta_loader ta_core algo_core)
if(TARGET bench_ta_commands)
  add_dependencies(bench_ta_commands trelk64 trelk64_factory keymaster64)
  target_compile_definitions(bench_ta_commands PRIVATE FP_BENCH_FIRMWARE_DIR="${FP_FIRMWARE_DIR}")
  # In a cross build, build/emulated/bench_ta_commands runs it from this host
  # through the emulator (tools/cross_check.sh).
  fp_host_command(bench_ta_commands bench_ta_commands_command)
endif()
