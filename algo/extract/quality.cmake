# Image quality estimation: the feature-model scorer and its two built-in
# models, the block-spectrum quality features, the estimate and compare slots
# of the quality descriptors, and the histogram contrast step of the minutiae
# pipeline.
target_sources(algo_extract PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qmx_feature_model.cpp)
target_sources(algo_extract PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qmx_contrast.cpp)
target_sources(algo_extract PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qmx_quality_features.cpp)
