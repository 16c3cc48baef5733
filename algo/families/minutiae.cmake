# Minutiae extraction: skeletons and minutiae, singular points, ridge
# curvature, the extraction pipeline, the export and the extractor slots.
# Programs that reach the pipeline link the image modules it calls
# (imk_filters, imk_images, imk_orientation, imk_quality, imk_frequency,
# imk_gabor) and the minutia_transcoder: the static library cannot link
# object modules that stand on it.
target_sources(algo_extract PRIVATE
  minutiae_skeleton.cpp
  minutiae_singular.cpp
  minutiae_curvature.cpp
  minutiae_pipeline.cpp
  minutiae_export.cpp
  minutiae_slots.cpp)
