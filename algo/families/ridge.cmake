# Dense ridge images (template part 'R') and their correlation about a pose,
# the further verifier stage's evidence and the union of a finger's touches.
target_sources(algo_extract PRIVATE ridge_correlate.cpp ridge_poc.cpp ridge_verifier.cpp)
# The whitening's floating point needs no option of its own: every build
# keeps products and sums unfused (cmake/FpBuild.cmake). The correlation sums
# are plain loops written to be vectorised, which gcc's -O2 cost model would
# leave scalar.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(ridge_correlate.cpp PROPERTIES COMPILE_OPTIONS -fvect-cost-model=dynamic)
endif()
