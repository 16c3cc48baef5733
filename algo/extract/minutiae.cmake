# Minutiae extraction: skeletons and minutiae, singular points, ridge
# curvature, the extraction pipeline, the export and the extractor slots.
target_sources(algo_extract PRIVATE
  minutiae_skeleton.cpp
  minutiae_singular.cpp
  minutiae_curvature.cpp)
target_include_directories(algo_extract PUBLIC ${CMAKE_SOURCE_DIR}/algo ${CMAKE_SOURCE_DIR}/algo/imk/include)
