# The algorithm wrapper (libfpalgorithm) and the algorithm module of ta_core.
fp_add_gtest(NAME ta_algo_option_test LABEL ta
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ta_algo_option_test.cpp
  LIBS fpalgorithm ta_core fp_ta_test_util ${FP_ALGORITHM_MODULES})
fp_add_gtest(NAME ta_algomodule_test LABEL ta
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ta_algomodule_test.cpp
  LIBS ta_core fp_ta_test_util fp_sim ${FP_ALGORITHM_MODULES})
