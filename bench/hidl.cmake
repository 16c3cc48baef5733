# The vendor HIDL interface across real processes (hub and scripted service)
# and in passthrough mode.
fp_add_bench(NAME bench_hidl SOURCES hidl_bench.cpp LIBS hidl_test_support)
if(TARGET bench_hidl)
  add_dependencies(bench_hidl fp_hidl_hub hidl_scripted_service)
endif()
