# Spectral family per image (extraction through the slot, enhancement,
# spectral preprocessor) and per comparison (alignment features).
fp_add_bench(NAME bench_spectral SOURCES spectral_bench.cpp
  LIBS algo_extract algo_core imk_orientation imk_quality imk_filters imk_images qmx_spectral_match fp_sim)
