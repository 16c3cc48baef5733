# The spoof-detection library.

# A probe of the library's functions, checked by the plain Python
# transcription of spoof_ref.py.
add_executable(spoof_probe ${CMAKE_CURRENT_LIST_DIR}/spoof_probe.cpp)
target_link_libraries(spoof_probe PRIVATE algo_classify fp_capture)
fp_project_code(spoof_probe)
fp_add_command_test(NAME classify_spoof_references LABEL spoof
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_spoof.py $<TARGET_FILE:spoof_probe>)

fp_add_gtest(NAME classify_spoof_test LABEL spoof
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spoof_imath_test.cpp ${CMAKE_CURRENT_LIST_DIR}/spoof_error_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/spoof_network_test.cpp ${CMAKE_CURRENT_LIST_DIR}/spoof_image_test.cpp
  LIBS algo_classify fp_sim)

# The checked-in Q7 sine table is what its generator makes.
fp_add_command_test(NAME classify_spoof_tables_current LABEL spoof
  COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE}
          -DGENERATOR=${CMAKE_SOURCE_DIR}/tools/classify/gen_spoof_sine.py
          -DEXPECTED=${CMAKE_SOURCE_DIR}/algo/spoof/spoof_sine_q7.inc
          -P ${CMAKE_SOURCE_DIR}/tests/foundation/check_generated.cmake)

# Any image size and pixels through the image classifier's scoring (the
# classifier object links the identification core it verifies with).
fp_add_fuzzer(NAME classify_spoof_score_fuzz LABEL spoof SOURCES ${CMAKE_CURRENT_LIST_DIR}/spoof_score_fuzz.cpp
  LIBS algo_core algo_classify minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images imk_filters fp_tee)
target_include_directories(classify_spoof_score_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR})
