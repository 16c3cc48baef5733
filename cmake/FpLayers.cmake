# The link graph as the build declares it, for the layer check
# (cmake/check_layers.py against cmake/layers.txt). Written at configure time,
# so the check costs no build: one line per target with its folder, its sources
# and what it links, generator expressions left as written.

function(fp_layers_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    fp_layers_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Fields are separated by tabs; lists keep CMake's semicolons.
function(fp_write_link_graph file)
  fp_layers_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(text "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    foreach(property SOURCES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${t} ${property})
      if(NOT value)
        set(value "")
      endif()
      set(${property} "${value}")
    endforeach()
    string(APPEND text "${t}\t${type}\t${dir}\t${SOURCES}\t${LINK_LIBRARIES}\t${INTERFACE_LINK_LIBRARIES}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
