# What a tree builds by default.
#
# The sanitizer trees (VELTO_SANITIZE) run their tests and the fuzz tree
# (VELTO_FUZZ) its fuzz targets; everything else of the program (the
# executable, the desktop module, benchmarks, tools, the web interface,
# libraries nothing there links) would be compiled a second or third time
# for nothing. velto_limit_default_build() leaves in the default build only
# what such a tree runs: its test programs and whatever is defined under
# tests/ (sanitizer trees), or its fuzz targets and what is defined under
# tests/fuzz (the fuzz tree: seeds and corpora). What they link or depend on
# is still built, as their dependency. The main tree builds everything.
# Called once, deferred to the end of the top-level folder, after every
# target exists.

function(_velto_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _velto_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(velto_limit_default_build)
  if(VELTO_FUZZ)
    set(kind fuzz)
    set(keep_under ${CMAKE_SOURCE_DIR}/tests/fuzz)
  elseif(VELTO_SANITIZE)
    set(kind test)
    set(keep_under ${CMAKE_SOURCE_DIR}/tests)
  else()
    return()
  endif()
  _velto_targets_in(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(t_kind ${t} VELTO_KIND)
    get_target_property(dir ${t} SOURCE_DIR)
    if(type STREQUAL "INTERFACE_LIBRARY" OR t_kind STREQUAL kind)
      continue()
    endif()
    cmake_path(IS_PREFIX keep_under "${dir}" NORMALIZE under)
    if(kind STREQUAL "test" AND under AND NOT t_kind STREQUAL "fuzz")
      continue()
    endif()
    if(kind STREQUAL "fuzz" AND under)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endforeach()
endfunction()
