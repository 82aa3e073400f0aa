# Binding shared libraries on their first call instead of at start-up.
#
# velto_lazy_library(<target> SYMBOLS <file> [SUFFIX <suffix>]
#                    (FROM <imported target or file> [LIBRARY <name>] | SONAME <soname>))
#
# Makes <target>, a static library holding one stub per function named in
# SYMBOLS (one name a line, "#" comments) and the resolver behind them
# (tools/lazy_bind). A target linking <target> instead of the library calls
# the stubs; the first call opens the library with dlopen and binds every
# listed function, so a run that never calls the library never loads it (nor
# what it depends on). The stubs have hidden visibility: the executable does
# not export them and no other library binds to them.
#
# The list must name every function of the library that is used: since the
# library itself is no longer linked, a function missing from it shows up as
# an undefined reference when linking. Only functions can be bound this way;
# the build fails when a listed name is not a function of the library (a data
# symbol needs the library linked normally).
#
# FROM takes an imported target (pkg-config's IMPORTED_TARGET, a find_package
# target): <target> carries its include directories, compile options and
# definitions but not its libraries. The library file is the target's
# location or, among its link libraries, lib<LIBRARY>.so. FROM also takes the
# library file itself (a find_library result). The SONAME is read from the
# file at configure time, so another version of the library works too.
# SONAME names the library directly (one built in this tree).
#
# SUFFIX is appended to every listed name, for libraries whose headers rename
# each function with the library's version (ICU's u_strToLower_72): the list
# keeps the plain names and the version is filled in when configuring.
#
# The stubs are written for x86-64 System V (Linux) and configuring anywhere
# else fails.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  message(FATAL_ERROR "velto binds libraries with x86-64 Linux stubs; "
    "${CMAKE_SYSTEM_NAME}/${CMAKE_SYSTEM_PROCESSOR} is not supported")
endif()
enable_language(ASM)
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(VELTO_READELF NAMES readelf llvm-readelf REQUIRED)
set(VELTO_LAZY_BIND_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/lazy_bind)
cmake_path(NORMAL_PATH VELTO_LAZY_BIND_DIR)

# The resolver every set of stubs calls (one for the whole program).
add_library(velto_lazy_bind_runtime STATIC ${VELTO_LAZY_BIND_DIR}/lazy_bind.cpp)
target_compile_options(velto_lazy_bind_runtime PRIVATE ${VELTO_WARNINGS})
target_link_libraries(velto_lazy_bind_runtime PUBLIC ${CMAKE_DL_LIBS})

# The file a library target or path stands for; the soname read from it.
function(_velto_lazy_library_file from name out)
  if(NOT TARGET ${from} AND IS_ABSOLUTE "${from}" AND EXISTS "${from}")
    set(${out} ${from} PARENT_SCOPE)
    return()
  endif()
  set(files "")
  foreach(prop IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION
               IMPORTED_LOCATION_NOCONFIG INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${from} ${prop})
    if(value)
      list(APPEND files ${value})
    endif()
  endforeach()
  set(found "")
  foreach(f IN LISTS files)
    if(NOT IS_ABSOLUTE "${f}")
      continue()
    endif()
    get_filename_component(base "${f}" NAME)
    if(NOT name OR base MATCHES "^lib${name}\\.so(\\..*)?$")
      set(found ${f})
      break()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "velto_lazy_library: no library file lib${name}.so in ${from} (${files})")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(velto_lazy_library target)
  cmake_parse_arguments(A "" "SYMBOLS;FROM;LIBRARY;SONAME;SUFFIX" "" ${ARGN})
  if(NOT A_SYMBOLS OR (NOT A_FROM AND NOT A_SONAME))
    message(FATAL_ERROR "velto_lazy_library(${target}): SYMBOLS and FROM or SONAME are required")
  endif()
  get_filename_component(symbols ${A_SYMBOLS} ABSOLUTE)
  if(A_SUFFIX)
    if(NOT A_SUFFIX MATCHES "^[A-Za-z0-9_]+$")
      message(FATAL_ERROR "velto_lazy_library(${target}): SUFFIX must be made of identifier characters")
    endif()
    # The same list with the suffix after each name, comments dropped.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${symbols})
    file(READ ${symbols} renamed)
    string(REGEX REPLACE "#[^\n]*" "" renamed "${renamed}")
    string(REGEX REPLACE "([^ \t\n]+)" "\\1${A_SUFFIX}" renamed "${renamed}")
    set(symbols ${CMAKE_CURRENT_BINARY_DIR}/${target}.symbols)
    file(CONFIGURE OUTPUT ${symbols} CONTENT "${renamed}" @ONLY)
  endif()
  set(check_args "")
  set(library_file "")
  if(A_FROM)
    _velto_lazy_library_file(${A_FROM} "${A_LIBRARY}" library_file)
    execute_process(COMMAND ${VELTO_READELF} -d ${library_file}
      OUTPUT_VARIABLE dynamic RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
      message(FATAL_ERROR "velto_lazy_library(${target}): no SONAME in ${library_file}")
    endif()
    set(soname ${CMAKE_MATCH_1})
    set(check_args --library ${library_file})
  else()
    set(soname ${A_SONAME})
  endif()

  string(MAKE_C_IDENTIFIER ${target} ident)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_stubs.S)
  add_custom_command(OUTPUT ${out}
    COMMAND Python3::Interpreter ${VELTO_LAZY_BIND_DIR}/generate.py --soname ${soname}
            --symbols ${symbols} --name ${ident} --output ${out} ${check_args}
    DEPENDS ${VELTO_LAZY_BIND_DIR}/generate.py ${symbols} ${library_file}
    COMMENT "Writing the stubs binding ${soname} on first use"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC velto_lazy_bind_runtime ${CMAKE_DL_LIBS})
  if(A_FROM AND TARGET ${A_FROM})
    foreach(prop INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS)
      get_target_property(value ${A_FROM} INTERFACE_${prop})
      if(value)
        if(prop STREQUAL "INCLUDE_DIRECTORIES")
          target_include_directories(${target} SYSTEM INTERFACE ${value})
        elseif(prop STREQUAL "COMPILE_OPTIONS")
          target_compile_options(${target} INTERFACE ${value})
        else()
          target_compile_definitions(${target} INTERFACE ${value})
        endif()
      endif()
    endforeach()
  endif()
  set_property(TARGET ${target} PROPERTY VELTO_LAZY_SONAME ${soname})
endfunction()
