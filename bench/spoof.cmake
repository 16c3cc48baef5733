# The spoof check (the image classifier's scoring and its steps) with a
# fixture network, and the keypoint descriptor extractor, on board frames.
fp_add_bench(NAME bench_spoof SOURCES spoof_bench.cpp
  LIBS algo_core algo_classify minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images imk_filters fp_capture)
if(TARGET bench_spoof)
  target_link_libraries(bench_spoof PRIVATE classify_test_headers)
endif()
