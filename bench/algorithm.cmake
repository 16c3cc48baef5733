# Verifiers, decisions and the stage chain of the algorithm framework.
fp_add_bench(NAME bench_algorithm SOURCES algorithm_bench.cpp
  LIBS algo_core algo_extract minutia_transcoder qmx_spectral_match qmx_lc_moc imk_quality imk_orientation imk_filters imk_images
  fp_sim)
if(TARGET bench_algorithm)
  target_include_directories(bench_algorithm PRIVATE ${CMAKE_SOURCE_DIR}/tests/formats
    ${CMAKE_SOURCE_DIR}/tests/extract ${CMAKE_SOURCE_DIR}/tests/core)
endif()
