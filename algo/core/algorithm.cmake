# The algorithm object and its stages, the verifiers over the minutiae
# matchers and their decisions, and the family recipes, which build stage
# chains from the records they are given. Verifiers read fusion templates and
# run the matchers: programs that use them link minutia_transcoder,
# qmx_spectral_match and qmx_lc_moc too. The spectral and keypoint verifiers,
# the shipped models and the variants' create slots stand on the extractors
# and live in algo/families.
target_sources(algo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qmx_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_algorithm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_decide.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_quick.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_qor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_variant_recipes.cpp)
