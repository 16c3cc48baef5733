# Minutiae export per sensor size and path, with the time of each step of the
# pipeline, and the format writers.
fp_add_bench(NAME bench_minutiae SOURCES minutiae_bench.cpp
  LIBS algo_extract algo_core minutia_transcoder imk_filters imk_images imk_orientation imk_quality imk_frequency
       imk_gabor fp_sim)
