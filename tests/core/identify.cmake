# Identification against its plain Python reference.
add_executable(identify_cases ${CMAKE_CURRENT_LIST_DIR}/identify_cases.cpp)
fp_project_code(identify_cases)
target_link_libraries(identify_cases PRIVATE algo_core minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images imk_filters fp_tee)
fp_add_command_test(NAME core_identify_python LABEL core
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_identify.py $<TARGET_FILE:identify_cases>)

fp_add_gtest(NAME core_identify_test LABEL core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/identify_test.cpp
  LIBS algo_core fp_fixture_stage minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images imk_filters)

# Enrolment sessions and the ground truth of enrolment and identification,
# on every algorithm of enrol_fixture.h.
fp_add_gtest(NAME core_enrol_test LABEL core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/enrol_test.cpp
  LIBS algo_core fp_fixture_stage minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images imk_filters fp_sim)

find_package(ZLIB REQUIRED)
fp_add_gtest(NAME core_update_test LABEL core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  LIBS algo_core algo_extract fp_fixture_stage minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images imk_filters fp_sim
       ZLIB::ZLIB)

# Stored multitemplates of any content through identification, raw
# verification and the update (seeds: identify_cases seeds <dir>).
fp_add_fuzzer(NAME core_identify_fuzz LABEL core SOURCES ${CMAKE_CURRENT_LIST_DIR}/identify_fuzz.cpp
  LIBS algo_core minutia_transcoder qmx_spectral_match qmx_lc_moc imk_images imk_filters fp_tee)
