# Tarro extraction per image and one comparison, genuine and impostor.
fp_add_bench(NAME bench_tarro SOURCES tarro_bench.cpp
  LIBS algo_extract algo_core imk_quality imk_orientation imk_filters imk_images algo_prim fp_sim)
if(TARGET bench_tarro)
  target_link_libraries(bench_tarro PRIVATE extract_test_headers)
endif()
