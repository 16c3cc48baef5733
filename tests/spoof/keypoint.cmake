# The keypoint descriptor extractor.
fp_add_gtest(NAME classify_keypoint_test LABEL spoof
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keypoint_test.cpp
  LIBS algo_classify fp_sim)

# The checked-in angle tables are what their generator makes.
fp_add_command_test(NAME classify_keypoint_tables_current LABEL spoof
  COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE}
          -DGENERATOR=${CMAKE_SOURCE_DIR}/tools/classify/gen_keypoint_tables.py
          -DEXPECTED=${CMAKE_SOURCE_DIR}/algo/spoof/keypoint_tables.inc
          -P ${CMAKE_SOURCE_DIR}/tests/foundation/check_generated.cmake)

# Any skeleton, direction map and mask through the extractor.
fp_add_fuzzer(NAME classify_keypoint_fuzz LABEL spoof SOURCES ${CMAKE_CURRENT_LIST_DIR}/keypoint_fuzz.cpp
  LIBS algo_classify fp_tee)
