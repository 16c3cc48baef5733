# Tests of the daemon: the facade and its flows against a scripted proxy,
# the HAL module and the JNI front end.
add_library(hal_msg_text STATIC msg_text.cpp)
target_link_libraries(hal_msg_text PUBLIC fp_android_hardware)
target_include_directories(hal_msg_text PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
fp_project_code(hal_msg_text)

add_library(hal_daemon_peer STATIC daemon_test_util.cpp)
target_link_libraries(hal_daemon_peer PUBLIC hal_core hal_msg_text fp_test_support GTest::gtest)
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

# The JNI front end in a real JVM, which loads the delivered library (not
# under ThreadSanitizer: see hal_jni_test).
if(FP_JVM_TESTS AND NOT FP_SANITIZE STREQUAL "tsan")
  set(HAL_DAEMON_JNI_CLASSES ${CMAKE_CURRENT_BINARY_DIR}/daemon-jni-classes)
  set(daemon_java ${CMAKE_CURRENT_SOURCE_DIR}/java/com/fp/FingerprintDaemon/FingerprintDaemonNative.java)
  add_custom_command(OUTPUT ${HAL_DAEMON_JNI_CLASSES}/com/fp/FingerprintDaemon/FingerprintDaemonNative.class
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -d ${HAL_DAEMON_JNI_CLASSES} ${daemon_java}
    DEPENDS ${daemon_java}
    COMMENT "Compiling the Java side of the daemon's JNI test")
  add_custom_target(hal_daemon_jni_classes
    DEPENDS ${HAL_DAEMON_JNI_CLASSES}/com/fp/FingerprintDaemon/FingerprintDaemonNative.class)
  fp_add_gtest(NAME hal_daemon_jni_test LABEL hal SOURCES daemon_jni_test.cpp LIBS hal_proxy_peer JNI::JVM ${CMAKE_DL_LIBS})
  target_compile_definitions(hal_daemon_jni_test PRIVATE HAL_DAEMON_JNI_CLASSES="${HAL_DAEMON_JNI_CLASSES}"
    HAL_LIBRARY_PATH="$<TARGET_FILE:vorantis_fingerprint.default>")
  add_dependencies(hal_daemon_jni_test hal_daemon_jni_classes vorantis_fingerprint.default)
  if(FP_SANITIZE STREQUAL "asan-ubsan")
    set_property(TEST hal_daemon_jni_test APPEND PROPERTY ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:handle_segv=0:allow_user_segv_handler=1")
  endif()
endif()

# The delivered library loaded by dlopen as the framework loads it, against
# the real trelk64 on a phone prepared by harness/phone.
add_library(hal_module_fixture STATIC hal_module_fixture.cpp)
target_link_libraries(hal_module_fixture PUBLIC hal_msg_text fp_test_support GTest::gtest fp_android_hardware
  PRIVATE fp_phone fp_sim fp_tee fp_qseecom fp_kernel OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_include_directories(hal_module_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
  PRIVATE $<TARGET_PROPERTY:hal_support,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(hal_module_fixture PRIVATE HAL_LIBRARY_PATH="$<TARGET_FILE:vorantis_fingerprint.default>")
add_dependencies(hal_module_fixture vorantis_fingerprint.default trelk64 keymaster64)
fp_project_code(hal_module_fixture)

# Conformance with the fingerprint HAL contract.
fp_add_gtest(NAME hal_daemon_conformance_test LABEL hal EXTRA_LABELS e2e SOURCES daemon_conformance_test.cpp
  LIBS hal_module_fixture fp_sim fp_tee fp_qseecom OpenSSL::Crypto)

# What a hostile or unlucky caller tries through the module: replayed and
# foreign tokens, rolled-back and swapped database files, other groups' ids,
# removal of what is not there.
fp_add_gtest(NAME hal_daemon_hostile_caller_test LABEL hal EXTRA_LABELS e2e SOURCES daemon_hostile_caller_test.cpp
  LIBS hal_module_fixture fp_sim fp_tee fp_qseecom OpenSSL::Crypto)

# The flows over any answers of the trusted application.
fp_add_fuzzer(NAME hal_flow_fuzz LABEL hal SOURCES hal_flow_fuzz.cpp LIBS hal_daemon_peer)
