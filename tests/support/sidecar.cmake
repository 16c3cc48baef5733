# The sidecar stand-in as tests install and reach it.
add_library(fp_test_sidecar STATIC ${CMAKE_CURRENT_LIST_DIR}/sidecar_stand_in.cpp)
target_link_libraries(fp_test_sidecar PUBLIC fp_test_support fp_sidecar_headers ${CMAKE_DL_LIBS})
add_dependencies(fp_test_sidecar fp_sidecar_stand_ins)
fp_project_code(fp_test_sidecar)
