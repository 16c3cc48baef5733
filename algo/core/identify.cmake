# Identification and verification, link scoring, the multitemplate update
# and the enrolment session. They read minutiae records of every template
# format and draw the enrolment mosaic: programs that use them link
# minutia_transcoder and imk_images too, besides what the verifiers reach.
target_sources(algo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qmx_identify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_identify_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_verify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_link_scores.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_multitemplate_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmx_enrol.cpp)
