# Dense ridge images (part 'R'), their correlation about a pose and the union
# of several stored touches, held to drawn prints and a double-precision
# transcription.
fp_add_gtest(NAME extract_ridge_correlate_test LABEL families
  SOURCES ridge_correlate_test.cpp
  LIBS algo_extract ${FP_ALGORITHM_MODULES})

fp_add_fuzzer(NAME extract_ridge_fuzz LABEL families SOURCES ridge_fuzz.cpp LIBS algo_extract)

# The phase-only correlation at a pose, held to a brute-force double DFT.
fp_add_gtest(NAME extract_ridge_poc_test LABEL families
  SOURCES ridge_poc_test.cpp
  LIBS algo_extract ${FP_ALGORITHM_MODULES})

# The probe's ridge image unwhitened, held to a double transcription of its
# last steps; the whitened make unchanged.
fp_add_gtest(NAME extract_ridge_unwhitened_test LABEL families
  SOURCES ridge_unwhitened_test.cpp
  LIBS algo_extract ${FP_ALGORITHM_MODULES})
