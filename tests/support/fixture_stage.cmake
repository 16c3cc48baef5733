# The fixture stage of the algorithm framework's tests (never in trelk64).
# Programs that use it link the template-format module (minutia_transcoder)
# too, as every user of the core's container lookups does.
add_library(fp_fixture_stage STATIC ${CMAKE_CURRENT_LIST_DIR}/fixture_stage.cpp)
target_include_directories(fp_fixture_stage PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(fp_fixture_stage PUBLIC algo_core algo_prim fp_sim fp_tee PRIVATE algo_formats_headers)
fp_project_code(fp_fixture_stage)
