# The finger/false-trigger classifier per frame, and the contrast
# normalisation, at 112 x 88 and 160 x 160.
fp_add_bench(NAME bench_classify SOURCES classify_bench.cpp LIBS algo_classify fp_capture)
if(TARGET bench_classify)
  target_include_directories(bench_classify PRIVATE ${LIBSVM_INCLUDE_DIR})
endif()
