# Modules the program opens with dlopen.

set(VELTO_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
#
# velto_loadable_module(<name> HOST <executable> OWN <library>... [OUTPUT_NAME <file name>])
#
# A module the program opens with dlopen (the windowed desktop). It is made
# of the objects of the OWN static libraries only, none of the program's
# other libraries: every other function of the program it calls resolves
# against the executable, which exports its symbols, so one copy of each
# piece of the program's code and state exists in the process. It links the
# outside libraries the OWN libraries link (imported targets, which must be
# GLOBAL so that they are visible here, or plain library names); the
# program's own libraries they link are left to the executable. The module
# is written beside the executable.
#
# The HOST executable keeps every function of the program the module calls:
# after the module is linked, the names it leaves undefined in the program's
# namespace are written to a response file of --require-defined options that
# the executable's link reads, so a function only the module uses is linked
# into the executable (and its absence fails the link instead of the
# module's loading).
function(velto_loadable_module name)
  cmake_parse_arguments(A "" "OUTPUT_NAME;HOST" "OWN" ${ARGN})
  if(NOT A_HOST OR NOT A_OWN)
    message(FATAL_ERROR "velto_loadable_module(${name}): HOST and OWN are required")
  endif()
  _velto_module_target(${name} "${A_OUTPUT_NAME}" ${A_OWN})
  # The OWN libraries and the host may be defined in folders configured
  # later. (Arguments of a deferred call are read when it runs: the values
  # go in now.)
  set_property(GLOBAL PROPERTY VELTO_MODULE_OWN_${name} ${A_OWN})
  list(JOIN A_OWN " " own)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL _velto_loadable_module_link ${name} ${A_HOST} ${own})")
endfunction()

# The module target made of the objects of the libraries in ARGN, written
# beside the executable.
function(_velto_module_target name output_name)
  add_library(${name} MODULE)
  foreach(lib IN LISTS ARGN)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(output_name)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${output_name})
  endif()
endfunction()

function(_velto_loadable_module_link name host)
  set(own ${ARGN})
  set(needs ${CMAKE_BINARY_DIR}/${name}.needs)
  # Names defined by a module the program loads first (the program's module)
  # are bound there, not in the executable.
  get_property(providers GLOBAL PROPERTY VELTO_MODULE_PROVIDERS_${name})
  set(exclude "")
  foreach(p IN LISTS providers)
    list(APPEND exclude $<TARGET_FILE:${p}>)
  endforeach()
  list(JOIN exclude "|" exclude)
  add_custom_command(OUTPUT ${needs}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:${name}> -DOUTPUT=${needs}
            "-DEXCLUDE=${exclude}" -P ${VELTO_CMAKE_DIR}/module_needs.cmake
    DEPENDS ${name} ${providers} ${VELTO_CMAKE_DIR}/module_needs.cmake
    COMMENT "Listing the program functions ${name} calls"
    VERBATIM)
  add_custom_target(${name}_needs DEPENDS ${needs})
  add_dependencies(${host} ${name}_needs)
  target_link_options(${host} PRIVATE "@${needs}")
  set_property(TARGET ${host} APPEND PROPERTY LINK_DEPENDS ${needs})
  foreach(lib IN LISTS own)
    get_target_property(deps ${lib} LINK_LIBRARIES)
    foreach(dep IN LISTS deps)
      if(NOT dep OR dep IN_LIST own)
        continue()
      endif()
      if(TARGET ${dep})
        get_target_property(imported ${dep} IMPORTED)
        if(imported)
          target_link_libraries(${name} PRIVATE ${dep})
        endif()
      elseif(dep MATCHES "::")
        message(FATAL_ERROR "velto_loadable_module(${name}): ${lib} links ${dep}, which is not visible here "
          "(make the imported target GLOBAL)")
      else()
        target_link_libraries(${name} PRIVATE ${dep})
      endif()
    endforeach()
  endforeach()
endfunction()

# velto_program_module(<name> HOST <executable> ROOTS <library>... FRONT <library>...
#                      [OTHER_MODULES <module>...] [OUTPUT_NAME <file name>])
#
# The program's module: the objects of every static library of the program
# that ROOTS link, directly or through others, except those of FRONT (and
# the libraries FRONT links), which the HOST executable holds, and those the
# OTHER_MODULES own. Built like velto_loadable_module's modules: the outside
# libraries of the libraries it holds are linked normally, the executable's
# functions it calls are kept in the executable. The OTHER_MODULES bind to
# its functions (the program opens it with RTLD_GLOBAL before them).
function(velto_program_module name)
  cmake_parse_arguments(A "" "OUTPUT_NAME;HOST" "ROOTS;FRONT;OTHER_MODULES" ${ARGN})
  foreach(m IN LISTS A_OTHER_MODULES)
    set_property(GLOBAL APPEND PROPERTY VELTO_MODULE_PROVIDERS_${m} ${name})
  endforeach()
  list(JOIN A_ROOTS " " roots)
  list(JOIN A_FRONT " " front)
  list(JOIN A_OTHER_MODULES " " others)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL _velto_program_module_own ${name} ${A_HOST} \"${A_OUTPUT_NAME}\" \"${roots}\" \"${front}\" \"${others}\")")
endfunction()

# The program's static libraries `roots` link, themselves included (in `out`).
function(_velto_program_libraries out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_velto_program_module_own name host output_name roots front others)
  separate_arguments(roots)
  separate_arguments(front)
  separate_arguments(others)
  set(other_own "")
  foreach(m IN LISTS others)
    get_property(o GLOBAL PROPERTY VELTO_MODULE_OWN_${m})
    list(APPEND other_own ${o})
    list(APPEND roots ${o})
  endforeach()
  _velto_program_libraries(all ${roots})
  _velto_program_libraries(held ${front})
  set(own "")
  foreach(lib IN LISTS all)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT lib IN_LIST held AND NOT lib IN_LIST other_own)
      list(APPEND own ${lib})
    endif()
  endforeach()
  _velto_module_target(${name} "${output_name}" ${own})
  _velto_loadable_module_link(${name} ${host} ${own})
endfunction()
