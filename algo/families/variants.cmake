# The shipped variants, which stand on the extractors and matchers above: the
# spectral and keypoint verifiers, the verifier models with their generated
# tables (tools/calibrate writes qmx_model_tables.inc), the preprocessors the
# recipes put in front of stages, and the create slots of the nineteen
# algorithm descriptors, which hand the core's family recipes the library's
# own records.
target_sources(algo_extract PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_vyn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_tarro.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_variants.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_variants_preprocess.cpp)
