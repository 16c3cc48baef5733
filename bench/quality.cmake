# Image quality: features, the 500-dpi estimate, the wrapper's scores and the
# contrast step at the five sensor areas.
fp_add_bench(NAME bench_quality SOURCES quality_bench.cpp
  LIBS algo_extract algo_core imk_quality imk_orientation imk_filters imk_images minutia_transcoder fp_sim)
if(TARGET bench_quality)
  target_link_libraries(bench_quality PRIVATE imk_test_headers)
endif()
