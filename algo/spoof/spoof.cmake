# The spoof-detection library: integer maths, errors, image filters, block
# analysis and region labelling, texture features and the perceptron.
target_sources(algo_classify PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/spoof_imath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spoof_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spoof_filters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spoof_segment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spoof_features.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spoof_network.cpp)
