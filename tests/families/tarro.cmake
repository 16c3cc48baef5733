# The tarro keypoint family: template 'O', matcher and extraction.
set(fp_tarro_libs algo_extract algo_core imk_quality imk_orientation imk_filters imk_images algo_prim fp_sim)

# The independent Python transcription of the codec, the matcher's pose search,
# shared area and score, and the detector and describer, fed through a small
# harness.
add_executable(extract_tarro_corpus tarro_corpus.cpp)
fp_project_code(extract_tarro_corpus)
target_link_libraries(extract_tarro_corpus PRIVATE ${fp_tarro_libs})
fp_add_command_test(NAME extract_tarro_python LABEL families
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_tarro.py $<TARGET_FILE:extract_tarro_corpus>)

fp_add_gtest(NAME extract_tarro_match_test LABEL families
  SOURCES tarro_match_test.cpp
  LIBS ${fp_tarro_libs})

fp_add_fuzzer(NAME extract_tarro_fuzz LABEL families SOURCES tarro_fuzz.cpp LIBS ${fp_tarro_libs})

fp_add_gtest(NAME extract_tarro_test LABEL families
  SOURCES tarro_extract_test.cpp
  LIBS ${fp_tarro_libs})
