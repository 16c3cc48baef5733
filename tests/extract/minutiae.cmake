# Skeletons and minutiae against the plain Python reference.
add_executable(extract_skeleton_dump minutiae_skeleton_dump.cpp)
fp_project_code(extract_skeleton_dump)
target_link_libraries(extract_skeleton_dump PRIVATE algo_extract algo_core minutia_transcoder imk_filters imk_images imk_orientation imk_quality imk_frequency imk_gabor fp_sim)
target_include_directories(extract_skeleton_dump PRIVATE ${CMAKE_SOURCE_DIR}/algo/extract ${CMAKE_CURRENT_SOURCE_DIR})
add_executable(extract_minutiae_explore /tmp/i20/explore.cpp)
add_executable(extract_minutiae_explore2 /tmp/i20/explore2.cpp)
add_executable(extract_minutiae_explore3 /tmp/i20/explore3.cpp)
target_link_libraries(extract_minutiae_explore PRIVATE algo_extract algo_core minutia_transcoder imk_filters imk_images imk_orientation imk_quality imk_frequency imk_gabor fp_sim)
target_include_directories(extract_minutiae_explore PRIVATE ${CMAKE_SOURCE_DIR}/algo/extract ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/sim/include)
target_link_libraries(extract_minutiae_explore2 PRIVATE algo_extract algo_core minutia_transcoder imk_filters imk_images imk_orientation imk_quality imk_frequency imk_gabor fp_sim)
target_include_directories(extract_minutiae_explore2 PRIVATE ${CMAKE_SOURCE_DIR}/algo/extract ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/sim/include)
target_link_libraries(extract_minutiae_explore3 PRIVATE algo_extract algo_core minutia_transcoder imk_filters imk_images imk_orientation imk_quality imk_frequency imk_gabor fp_sim)
target_include_directories(extract_minutiae_explore3 PRIVATE ${CMAKE_SOURCE_DIR}/algo/extract ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/sim/include)

set(FP_MINUTIAE_TEST_LIBS algo_extract algo_core minutia_transcoder imk_filters imk_images imk_orientation imk_quality
  imk_frequency imk_gabor)
fp_add_gtest(NAME extract_minutiae_skeleton_test LABEL extract
  SOURCES minutiae_skeleton_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS})
fp_add_gtest(NAME extract_minutiae_points_test LABEL extract
  SOURCES minutiae_points_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS})
fp_add_gtest(NAME extract_minutiae_export_test LABEL extract
  SOURCES minutiae_export_test.cpp
  LIBS ${FP_MINUTIAE_TEST_LIBS} qmx_lc_moc fp_sim)
