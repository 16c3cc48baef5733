# The algorithm object, stages, verifiers and decisions.
fp_add_gtest(NAME core_algorithm_test LABEL core
  SOURCES algorithm_test.cpp algorithm_verifier_test.cpp
  LIBS algo_core fp_fixture_stage minutia_transcoder)

# qmx_verifier_decision against a plain Python transcription of the rule.
add_executable(core_decision_cases decision_cases.cpp)
fp_project_code(core_decision_cases)
target_link_libraries(core_decision_cases PRIVATE algo_core minutia_transcoder)
fp_add_command_test(NAME core_decisions_python LABEL core
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_decisions.py $<TARGET_FILE:core_decision_cases>)

# The quick and qor verifiers on the landed matchers, and the decide slots;
# the spectral and keypoint verifiers and the shipped models (algo/families).
fp_add_gtest(NAME core_verifier_test LABEL core EXTRA_LABELS families
  SOURCES algorithm_qor_test.cpp algorithm_keypoint_test.cpp algorithm_spectral_test.cpp models_test.cpp
  LIBS algo_core algo_extract minutia_transcoder qmx_spectral_match qmx_lc_moc imk_quality imk_orientation imk_filters imk_images
  fp_sim)
target_link_libraries(core_verifier_test PRIVATE formats_test_headers extract_test_headers)

# The family recipes on fixture records, and the preprocessors the recipes
# put in front of stages (algo/families).
fp_add_gtest(NAME core_variants_test LABEL core EXTRA_LABELS families
  SOURCES variants_test.cpp preprocess_test.cpp
  LIBS algo_core algo_extract minutia_transcoder imk_images imk_filters fp_sim)

# The tarro preprocessor's maps against a Python transcription, and the two
# preprocessors.
add_executable(core_tarro_maps tarro_maps_corpus.cpp)
fp_project_code(core_tarro_maps)
target_link_libraries(core_tarro_maps PRIVATE algo_extract minutia_transcoder imk_images imk_filters)
fp_add_command_test(NAME core_tarro_maps_python LABEL families
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_tarro_maps.py $<TARGET_FILE:core_tarro_maps>)

fp_add_fuzzer(NAME core_verifier_fuzz LABEL core SOURCES verifier_fuzz.cpp
  LIBS algo_core algo_extract minutia_transcoder qmx_spectral_match qmx_lc_moc imk_quality imk_orientation imk_filters imk_images
  fp_tee)

# The create slots of the nineteen variants on the library's own records
# (algo/families).
fp_add_gtest(NAME core_variant_slots_test LABEL core EXTRA_LABELS families
  SOURCES variants_slots_test.cpp variants_extract_test.cpp
  LIBS algo_core algo_extract minutia_transcoder qmx_spectral_match qmx_lc_moc imk_gabor imk_frequency imk_quality imk_orientation
  imk_filters imk_images fp_sim)
