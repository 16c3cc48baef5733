# The sidecar bridge over the whole stack and over the scripted flows, with
# the sidecar stand-in installed below the device root. The executable
# exports its symbols: the stand-in finds the table by name.
fp_add_gtest(NAME hal_ext_svc2_test LABEL hal SOURCES hal_ext_svc2_test.cpp
  LIBS hal_proxy_peer hal_daemon_peer fp_test_sidecar)
set_target_properties(hal_ext_svc2_test PROPERTIES ENABLE_EXPORTS ON)

# The extended command through the table's entry, as the library calls it.
fp_add_fuzzer(NAME hal_ext_svc2_fuzz LABEL hal SOURCES hal_ext_svc2_fuzz.cpp LIBS hal_daemon_peer)
add_dependencies(hal_ext_svc2_fuzz fp_ext_svc2)
target_compile_definitions(hal_ext_svc2_fuzz PRIVATE FP_SIDECAR_STAND_IN="${FP_SIDECAR_DIR}/fp_ext_svc2.so")
set_target_properties(hal_ext_svc2_fuzz PROPERTIES ENABLE_EXPORTS ON)
