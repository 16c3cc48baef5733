# Tests of the daemon: the facade and its flows against a scripted proxy,
# the HAL module and the JNI front end.
add_library(hal_daemon_peer STATIC daemon_test_util.cpp)
target_link_libraries(hal_daemon_peer PUBLIC hal_core fp_test_support GTest::gtest)
target_include_directories(hal_daemon_peer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(hal_daemon_peer PUBLIC ${HAL_TEST_ENV_DEFS})
fp_project_code(hal_daemon_peer)

fp_add_gtest(NAME hal_daemon_flow_test LABEL hal SOURCES daemon_flow_test.cpp LIBS hal_daemon_peer)
fp_add_gtest(NAME hal_daemon_auth_reference_test LABEL hal SOURCES daemon_auth_reference_test.cpp LIBS hal_daemon_peer)
fp_add_gtest(NAME hal_daemon_facade_test LABEL hal SOURCES daemon_facade_test.cpp LIBS hal_daemon_peer)

# The HAL module over the real proxy, device node and board, with a scripted
# trusted application.
fp_add_gtest(NAME hal_daemon_module_test LABEL hal SOURCES daemon_module_test.cpp
  LIBS hal_proxy_peer hal_daemon_peer)
