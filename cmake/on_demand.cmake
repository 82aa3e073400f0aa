# Libraries the program opens when first needed instead of linking them.
#
# velto_on_demand_library(<target> <PUBLIC|PRIVATE> FROM <imported target> LIBRARY <name>
#                         DEFINE <macro>)
#
# <target> is compiled against the library's headers (the imported target's
# include directories, compile options and definitions, with the given
# visibility) but does not link it; its code opens the library with
# utils::open_libraries (support/utils/shared_library.hpp) on the first call
# that needs it. <macro> is defined, privately, as the library's soname in
# quotes ("libcurl.so.4"), read from lib<name>.so at configure time, so the
# program opens the ABI it was compiled against.
find_program(VELTO_READELF NAMES readelf llvm-readelf REQUIRED)

function(velto_on_demand_library target visibility)
  cmake_parse_arguments(A "" "FROM;LIBRARY;DEFINE" "" ${ARGN})
  if(NOT visibility MATCHES "^(PUBLIC|PRIVATE)$" OR NOT A_FROM OR NOT A_LIBRARY OR NOT A_DEFINE)
    message(FATAL_ERROR "velto_on_demand_library(${target}): PUBLIC or PRIVATE, FROM, LIBRARY and DEFINE are required")
  endif()
  # The library file: the imported target's location or, among its link
  # libraries, lib<name>.so.
  set(files "")
  foreach(prop IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION
               IMPORTED_LOCATION_NOCONFIG INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${A_FROM} ${prop})
    if(value)
      list(APPEND files ${value})
    endif()
  endforeach()
  set(file "")
  foreach(f IN LISTS files)
    get_filename_component(base "${f}" NAME)
    if(IS_ABSOLUTE "${f}" AND base MATCHES "^lib${A_LIBRARY}\\.so(\\..*)?$")
      set(file ${f})
      break()
    endif()
  endforeach()
  if(NOT file)
    message(FATAL_ERROR "velto_on_demand_library(${target}): no lib${A_LIBRARY}.so in ${A_FROM} (${files})")
  endif()
  execute_process(COMMAND ${VELTO_READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    message(FATAL_ERROR "velto_on_demand_library(${target}): no SONAME in ${file}")
  endif()
  target_compile_definitions(${target} PRIVATE ${A_DEFINE}="${CMAKE_MATCH_1}")
  foreach(prop INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS)
    get_target_property(value ${A_FROM} INTERFACE_${prop})
    if(NOT value)
      continue()
    endif()
    if(prop STREQUAL "INCLUDE_DIRECTORIES")
      target_include_directories(${target} SYSTEM ${visibility} ${value})
    elseif(prop STREQUAL "COMPILE_OPTIONS")
      target_compile_options(${target} ${visibility} ${value})
    else()
      target_compile_definitions(${target} ${visibility} ${value})
    endif()
  endforeach()
endfunction()

