# The image classifier over the spoof-detection library of algo/spoof:
# programs that use it link algo_classify too.
target_sources(algo_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qmx_classifier.cpp)
target_link_libraries(algo_core PRIVATE algo_classify_headers)
