# Dense ridge images (template part 'R') and their correlation about a pose,
# the further verifier stage's evidence and the union of a finger's touches.
target_sources(algo_extract PRIVATE ridge_correlate.cpp)
# The whitening's floating point is kept to single operations (no contracted
# multiply-adds), so that every processor makes the same samples; the
# correlation sums are plain loops written to be vectorised, which gcc's -O2
# cost model would leave scalar.
set_source_files_properties(ridge_correlate.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(ridge_correlate.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fvect-cost-model=dynamic")
endif()
