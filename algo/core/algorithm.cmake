# The algorithm object and its stages, the verifiers and their decisions.
# Verifiers read fusion templates and run the matchers: programs that use
# them link minutia_transcoder, qmx_spectral_match and qmx_lc_moc too.
target_sources(algo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qmx_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_algorithm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_decide.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_quick.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_qor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_tarro.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verifier_vyn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_variant_recipes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_variants.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_variants_preprocess.cpp)
