# The keypoint descriptor extractor, its angle functions and image utilities.
target_sources(algo_classify PRIVATE ${CMAKE_CURRENT_LIST_DIR}/keypoint_extract.cpp)
