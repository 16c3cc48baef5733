# Identification against five full fingers, one enrolment step and the
# finalisation, on scripted stages and on the fixture stage.
fp_add_bench(NAME bench_identify SOURCES identify_bench.cpp
  LIBS algo_core fp_fixture_stage minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images imk_filters fp_sim)
if(TARGET bench_identify)
  target_link_libraries(bench_identify PRIVATE core_test_headers)
endif()
