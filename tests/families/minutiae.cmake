# Minutiae extraction: skeletons, singular points, curvature, the pipeline,
# the export and the extractor slots. Programs reaching the pipeline link the
# image modules it calls.
set(FP_MINUTIAE_TEST_LIBS algo_extract algo_core minutia_transcoder imk_filters imk_images imk_orientation imk_quality
  imk_frequency imk_gabor fp_minutiae_planes)

# Thinning, detector and filters against the plain Python reference, on
# random binary images and on the pipeline's planes of board touches.
add_executable(extract_skeleton_dump minutiae_skeleton_dump.cpp)
fp_project_code(extract_skeleton_dump)
target_link_libraries(extract_skeleton_dump PRIVATE ${FP_MINUTIAE_TEST_LIBS} fp_sim)
target_include_directories(extract_skeleton_dump PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
fp_add_command_test(NAME extract_minutiae_skeleton_python LABEL families
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/minutiae_skeleton_check.py
          $<TARGET_FILE:extract_skeleton_dump>)

# The checked-in direction templates are what their generator makes.
fp_add_command_test(NAME extract_direction_templates_current LABEL families
  COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE}
          -DGENERATOR=${CMAKE_SOURCE_DIR}/tools/gen_direction_templates.py
          -DEXPECTED=${CMAKE_SOURCE_DIR}/algo/families/minutiae_direction_templates.inc
          -P ${CMAKE_SOURCE_DIR}/tests/foundation/check_generated.cmake)
fp_add_gtest(NAME extract_minutiae_skeleton_test LABEL families
  SOURCES minutiae_skeleton_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS})
fp_add_gtest(NAME extract_minutiae_points_test LABEL families
  SOURCES minutiae_points_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS})
fp_add_gtest(NAME extract_minutiae_export_test LABEL families
  SOURCES minutiae_export_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS} qmx_lc_moc fp_sim)
fp_add_gtest(NAME extract_minutiae_truth_test LABEL families
  SOURCES minutiae_truth_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS} qmx_lc_moc fp_sim)

# Random sizes, pixels and options through the export.
fp_add_fuzzer(NAME extract_minutiae_fuzz LABEL families SOURCES minutiae_export_fuzz.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS})
fp_add_gtest(NAME extract_minutiae_turned_test LABEL families
  SOURCES minutiae_turned_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS} qmx_lc_moc fp_sim)
# Single minutiae on drawn parallel ridges at every direction.
fp_add_gtest(NAME extract_minutiae_drawn_test LABEL families
  SOURCES minutiae_drawn_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS} qmx_lc_moc fp_sim)
# The block map's ridge-period entries are the ridge frequency (1024 / period).
fp_add_gtest(NAME extract_minutiae_period_field_test LABEL families
  SOURCES minutiae_period_field_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS} qmx_lc_moc qmx_spectral_match fp_sim)
