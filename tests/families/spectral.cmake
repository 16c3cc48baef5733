# Spectral family: block-FFT enhancement and preprocessor, feature map codec,
# extraction and alignment features. The Python references (numpy) run from
# the tests through spectral_ref.py.
set(SPECTRAL_TEST_DEFS SPECTRAL_PYTHON="${Python3_EXECUTABLE}" SPECTRAL_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
set(SPECTRAL_TEST_LIBS algo_extract algo_core imk_orientation imk_quality imk_filters imk_images
  qmx_spectral_match fp_sim)

# The preprocessor's override comes from a real algorithm object, whose
# module reaches the template formats.
fp_add_gtest(NAME extract_spectral_enhance_test LABEL families
  SOURCES spectral_enhance_test.cpp
  LIBS ${SPECTRAL_TEST_LIBS} minutia_transcoder)
target_compile_definitions(extract_spectral_enhance_test PRIVATE ${SPECTRAL_TEST_DEFS})

# The checked-in gain tables are what the generator makes.
fp_add_command_test(NAME extract_fft_gain_tables_current LABEL families
  COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE}
          -DGENERATOR=${CMAKE_SOURCE_DIR}/tools/gen_fft_gain_tables.py
          -DEXPECTED=${CMAKE_SOURCE_DIR}/algo/families/spectral_gain_tables.cpp
          -P ${CMAKE_SOURCE_DIR}/tests/foundation/check_generated.cmake)

fp_add_gtest(NAME extract_spectral_map_test LABEL families
  SOURCES spectral_map_test.cpp
  LIBS ${SPECTRAL_TEST_LIBS})
target_compile_definitions(extract_spectral_map_test PRIVATE ${SPECTRAL_TEST_DEFS})

fp_add_gtest(NAME extract_fourier_extract_test LABEL families
  SOURCES fourier_extract_test.cpp
  LIBS ${SPECTRAL_TEST_LIBS})
target_compile_definitions(extract_fourier_extract_test PRIVATE ${SPECTRAL_TEST_DEFS})

fp_add_gtest(NAME extract_fourier_align_test LABEL families
  SOURCES fourier_align_test.cpp
  LIBS ${SPECTRAL_TEST_LIBS})
target_compile_definitions(extract_fourier_align_test PRIVATE ${SPECTRAL_TEST_DEFS})
# The spectral matcher's synthetic finger field (tests/formats_matchers) feeds the
# synthetic maps.
target_link_libraries(extract_fourier_align_test PRIVATE formats_test_headers)

fp_add_fuzzer(NAME extract_spectral_fuzz LABEL families SOURCES spectral_fuzz.cpp LIBS algo_extract qmx_spectral_match)
