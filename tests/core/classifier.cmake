# The image classifier object over the spoof-detection library, with fixture
# networks built in code (tests/spoof/spoof_fixture.h).
fp_add_gtest(NAME core_classifier_test LABEL core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/classifier_test.cpp
  LIBS algo_core algo_classify fp_fixture_stage minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images
       imk_filters fp_sim)
target_link_libraries(core_classifier_test PRIVATE classify_test_headers)
