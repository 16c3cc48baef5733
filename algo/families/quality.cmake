# Image quality estimation: the block-spectrum quality features, the estimate
# and compare slots of the quality descriptors (over the quality object and
# the feature models of algo/core), and the histogram contrast step of the
# minutiae pipeline.
target_sources(algo_extract PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qmx_contrast.cpp)
target_sources(algo_extract PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qmx_quality_features.cpp)
# The estimate and compare slots stand on the image object (algo_core) and
# the image quality module: programs that use them link imk_quality and what
# it reaches (imk_orientation, imk_filters, imk_images).
target_sources(algo_extract PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qmx_quality_estimate.cpp)
