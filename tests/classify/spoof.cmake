# The spoof-detection library.

# A probe of the library's functions, checked by the plain Python
# transcription of spoof_ref.py.
add_executable(spoof_probe ${CMAKE_CURRENT_LIST_DIR}/spoof_probe.cpp)
target_link_libraries(spoof_probe PRIVATE algo_classify fp_capture)
fp_project_code(spoof_probe)
fp_add_command_test(NAME classify_spoof_references LABEL classify
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_spoof.py $<TARGET_FILE:spoof_probe>)

fp_add_gtest(NAME classify_spoof_test LABEL classify
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spoof_imath_test.cpp ${CMAKE_CURRENT_LIST_DIR}/spoof_error_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/spoof_network_test.cpp ${CMAKE_CURRENT_LIST_DIR}/spoof_image_test.cpp
  LIBS algo_classify fp_sim)

# The checked-in Q7 sine table is what its generator makes.
fp_add_command_test(NAME classify_spoof_tables_current LABEL classify
  COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE}
          -DGENERATOR=${CMAKE_SOURCE_DIR}/tools/classify/gen_spoof_sine.py
          -DEXPECTED=${CMAKE_SOURCE_DIR}/algo/classify/spoof_sine_q7.inc
          -P ${CMAKE_SOURCE_DIR}/tests/prim/check_generated.cmake)
