# The image classifier over the spoof-detection library of algo/classify:
# programs that use it link algo_classify too.
target_sources(algo_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qmx_classifier.cpp)
target_include_directories(algo_core PRIVATE ${CMAKE_SOURCE_DIR}/algo/classify/include)
