# Verifiers, decisions and the stage chain of the algorithm framework.
fp_add_bench(NAME bench_algorithm SOURCES algorithm_bench.cpp
  LIBS algo_core algo_extract minutia_transcoder qmx_spectral_match qmx_lc_moc imk_quality imk_orientation imk_filters imk_images
  fp_sim)
if(TARGET bench_algorithm)
  target_link_libraries(bench_algorithm PRIVATE formats_test_headers extract_test_headers core_test_headers)
endif()
