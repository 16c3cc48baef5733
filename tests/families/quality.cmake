# Image quality estimation: feature-model scores, block-spectrum features,
# the estimate and compare slots, and the histogram contrast step.

# Bridge to the independent Python references of the quality code.
add_executable(quality_corpus quality_corpus.cpp)
fp_project_code(quality_corpus)
target_link_libraries(quality_corpus PRIVATE algo_extract algo_core imk_filters fp_sim)
target_link_libraries(quality_corpus PRIVATE imk_test_headers)

# The feature-model scorer is the core's; the two models it scores here are
# the quality estimation's.
fp_add_command_test(NAME extract_quality_model_python LABEL families EXTRA_LABELS core
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/quality_model_check.py $<TARGET_FILE:quality_corpus>)
fp_add_command_test(NAME extract_quality_contrast_python LABEL families
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/quality_contrast_check.py $<TARGET_FILE:quality_corpus>)

fp_add_gtest(NAME extract_quality_contrast_test LABEL families
  SOURCES quality_contrast_test.cpp
  LIBS algo_extract imk_filters)

fp_add_gtest(NAME extract_quality_features_test LABEL families
  SOURCES quality_features_test.cpp
  LIBS algo_extract)
fp_add_command_test(NAME extract_quality_features_python LABEL families
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/quality_features_check.py $<TARGET_FILE:quality_corpus>)

fp_add_gtest(NAME extract_quality_estimate_test LABEL families
  SOURCES quality_estimate_test.cpp
  LIBS algo_extract algo_core imk_quality imk_orientation imk_filters imk_images minutia_transcoder fp_sim ta_core)
target_link_libraries(extract_quality_estimate_test PRIVATE imk_test_headers)

fp_add_fuzzer(NAME extract_quality_fuzz LABEL families SOURCES quality_fuzz.cpp
  LIBS algo_extract algo_core imk_quality imk_orientation imk_filters imk_images minutia_transcoder fp_tee)
