# The algorithm wrapper (libfpalgorithm) and the algorithm module of ta_core.
fp_add_gtest(NAME ta_algo_option_test LABEL ta
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ta_algo_option_test.cpp
  LIBS fpalgorithm ta_core fp_ta_test_util fp_fixture_stage ${FP_ALGORITHM_MODULES})
fp_add_gtest(NAME ta_algomodule_test LABEL ta
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ta_algomodule_test.cpp
  LIBS ta_core fp_algo_fixture fp_ta_test_util fp_sim ${FP_ALGORITHM_MODULES})

# Enrolment, duplicate check, identification and update through the
# algorithm module on touches of the board's finger model; the fixture stage
# stands in for the variants.
add_library(fp_algo_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/ta_algo_fixture.cpp)
target_link_libraries(fp_algo_fixture PUBLIC ta_core fpalgorithm fp_fixture_stage)
target_include_directories(fp_algo_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
fp_project_code(fp_algo_fixture)
add_library(fp_algo_flow_support STATIC ${CMAKE_CURRENT_LIST_DIR}/ta_algo_flow_support.cpp)
target_link_libraries(fp_algo_flow_support PUBLIC ta_core fpalgorithm fp_algo_fixture fp_ta_test_util fp_sim
  GTest::gtest)
target_include_directories(fp_algo_flow_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
fp_project_code(fp_algo_flow_support)
fp_add_gtest(NAME ta_algo_flow_test LABEL ta
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ta_algo_flow_test.cpp
  LIBS fp_algo_flow_support ${FP_ALGORITHM_MODULES})

# Packed templates as candidates, identified against a fixed probe. The seeds
# are written by ta_algo_fuzz_seeds (ta_algo_fuzz_seeds <corpus folder>).
fp_add_fuzzer(NAME ta_algo_unpack_fuzz LABEL ta SOURCES ${CMAKE_CURRENT_LIST_DIR}/ta_algo_unpack_fuzz.cpp
  LIBS ta_core fp_algo_fixture fp_sim ${FP_ALGORITHM_MODULES})
add_executable(ta_algo_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/ta_algo_fuzz_seeds.cpp)
fp_project_code(ta_algo_fuzz_seeds)
target_link_libraries(ta_algo_fuzz_seeds PRIVATE ta_core fp_algo_fixture fp_sim ${FP_ALGORITHM_MODULES})

# A board finger enrolled, authenticated and another rejected through the
# algorithm module with the variants and models the configurations ship.
add_library(ta_shipped_models STATIC ${CMAKE_CURRENT_LIST_DIR}/ta_shipped_models.cpp)
target_link_libraries(ta_shipped_models PUBLIC ta_core fpalgorithm)
target_include_directories(ta_shipped_models PUBLIC ${CMAKE_CURRENT_LIST_DIR})
fp_project_code(ta_shipped_models)
fp_add_gtest(NAME ta_algo_board_test LABEL ta EXTRA_LABELS sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ta_algo_board_test.cpp
  LIBS sensor_test_fixture ta_shipped_models fp_algo_flow_support ${FP_ALGORITHM_MODULES})
