# Build conventions shared by every folder.

# Warnings are errors in project code.
set(FP_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND FP_WARNINGS -Wshadow-uncaptured-local -Wno-unused-private-field)
else()
  list(APPEND FP_WARNINGS -Wshadow=local)
endif()

# Every floating-point product and sum is rounded as written: the same seed
# renders the same finger, and the algorithm computes the same bits, on every
# target. GCC's default for C++ lets it fuse a multiply and an add into one
# instruction (one rounding) wherever the target has one, as 64-bit ARM always
# does and x86-64 does only when built for FMA; clang fuses within a statement.
# Where the target has no such instruction the option changes nothing, so it
# is set for every build rather than guessed per compiler.
add_compile_options(-ffp-contract=off)

if(FP_SANITIZE STREQUAL "asan-ubsan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(FP_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT FP_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown FP_SANITIZE '${FP_SANITIZE}'")
endif()

# Project code: warnings as errors.
function(fp_project_code target)
  target_compile_options(${target} PRIVATE ${FP_WARNINGS})
endfunction()

# Code a fuzz target drives (a parser of outside data, or what stands under
# one): in the fuzzing build it gives libFuzzer its coverage, or the target
# mutates blind.
function(fp_fuzzed_code target)
  if(FP_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The same for single sources of a library the fuzz targets drive only in
# part (the rest, run by every test of the fuzzing build, left as it is).
function(fp_fuzzed_sources)
  if(FP_FUZZ)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# Code that runs in the secure world (the trusted application and the algorithm
# library): no exceptions, no RTTI, hidden symbols, and every malloc/free/realloc/
# calloc goes to the platform heap so out-of-memory paths can be driven from tests.
function(fp_secure_code target)
  fp_project_code(${target})
  target_compile_options(${target} PRIVATE
    -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
    -include ${CMAKE_SOURCE_DIR}/platform/tee/include/tee/heap_redirect.h)
  # The parsers the fuzz targets drive live here.
  fp_fuzzed_code(${target})
  target_link_libraries(${target} PUBLIC fp_tee)
endfunction()

# Labels, timeout (default 600 s) and the environment every test sees: where
# the sources, the build and the built TA images are.
# In a cross build the tests also learn the emulator (FP_TEST_EMULATOR), for
# the programs of the build that they start themselves, and have longer.
function(fp_test_properties name labels timeout)
  if(NOT timeout)
    set(timeout 600)
  endif()
  set(emulator "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    # Emulated code runs many times slower than the host's own; the host's
    # timeouts already leave room for a loaded machine, so five times them is enough.
    math(EXPR timeout "${timeout} * 5")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
    ENVIRONMENT "FP_SOURCE_DIR=${CMAKE_SOURCE_DIR};FP_BINARY_DIR=${CMAKE_BINARY_DIR};FP_FIRMWARE_DIR=${FP_FIRMWARE_DIR};FP_TEST_EMULATOR=${emulator}")
endfunction()

# A program of the build as a command on this host: in a cross build a small
# script beside the build that runs it through the emulator (Python checkers
# and tools start it as they would start the program itself).
function(fp_host_command target out)
  set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    return()
  endif()
  set(script ${CMAKE_BINARY_DIR}/emulated/${target})
  get_property(done GLOBAL PROPERTY FP_EMULATED_${target})
  if(NOT done)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    file(GENERATE OUTPUT ${script}
      CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY FP_EMULATED_${target} TRUE)
  endif()
  set(${out} ${script} PARENT_SCOPE)
endfunction()

# A test folder's fixture headers, for the tests and benchmarks of other
# folders: they reach them by linking this interface, never by the folder's path.
function(fp_test_headers name)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# A GoogleTest executable registered as one CTest test with the folder's label.
#   fp_add_gtest(NAME name LABEL label SOURCES ... [LIBS ...] [EXTRA_LABELS ...])
function(fp_add_gtest)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;EXTRA_LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  fp_project_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} fp_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  fp_test_properties(${T_NAME} "${T_LABEL};${T_EXTRA_LABELS}" "${T_TIMEOUT}")
endfunction()

# A test that runs a command (a Python checker, a tool) with the folder's label.
#   fp_add_command_test(NAME name LABEL label COMMAND ... [DEPENDS targets])
function(fp_add_command_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "COMMAND;EXTRA_LABELS" ${ARGN})
  set(command "")
  foreach(arg IN LISTS T_COMMAND)
    if(arg MATCHES "^(.*)\\$<TARGET_FILE:([^>]+)>(.*)$")
      set(before "${CMAKE_MATCH_1}")
      set(after "${CMAKE_MATCH_3}")
      fp_host_command(${CMAKE_MATCH_2} program)
      set(arg "${before}${program}${after}")
    endif()
    list(APPEND command "${arg}")
  endforeach()
  add_test(NAME ${T_NAME} COMMAND ${command})
  fp_test_properties(${T_NAME} "${T_LABEL};${T_EXTRA_LABELS}" "${T_TIMEOUT}")
endfunction()

# A fuzz target over one parser: LLVMFuzzerTestOneInput in SOURCES.
# With FP_FUZZ (clang) it is a libFuzzer binary that CTest runs for a bounded
# time from its seed corpus; otherwise a replay driver runs it over the seeds,
# so the harness is built and exercised by every preset.
#   fp_add_fuzzer(NAME name LABEL label SOURCES ... LIBS ... [CORPUS dir] [SECONDS n])
function(fp_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;LABEL;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  fp_project_code(${F_NAME})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${F_NAME})
  endif()
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${F_NAME})
  file(MAKE_DIRECTORY ${work})
  if(FP_FUZZ)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 ${work} ${F_CORPUS})
  else()
    target_link_libraries(${F_NAME} PRIVATE fp_fuzz_replay)
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
  endif()
  fp_test_properties(${F_NAME} "${F_LABEL};fuzz" "")
endfunction()

# A Google Benchmark executable (not a test: speed is measured, never asserted).
function(fp_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT FP_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  fp_project_code(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
