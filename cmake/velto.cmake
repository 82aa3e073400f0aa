# Shared build helpers for every module.

set(VELTO_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# The scripts' builds (and so CI) turn every warning into an error, so the
# build stays warning-free.
option(VELTO_WERROR "Fail the build on a warning" OFF)
if(VELTO_WERROR)
  list(APPEND VELTO_WARNINGS -Werror)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ only exposes std::expected when the compiler reports C++20
  # concepts; clang 14-16 implement what <expected> needs but reports an older
  # value, so the fuzz build states it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

# How much debug information the build writes: "full" (what the build type
# says, -g for RelWithDebInfo), "lines" (-g1: functions, files and lines, for
# backtraces and sanitizer reports; no variables or types) or "none". The
# generated code is the same in all three. scripts/build configures "lines":
# writing full debug information takes about a third of the compile time.
set(VELTO_DEBUG_INFO full CACHE STRING "Debug information: full, lines or none")
set_property(CACHE VELTO_DEBUG_INFO PROPERTY STRINGS full lines none)
if(VELTO_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(VELTO_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT VELTO_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VELTO_DEBUG_INFO is full, lines or none, not \"${VELTO_DEBUG_INFO}\"")
endif()

# The linker: the compiler's default (GNU ld), unless VELTO_LINKER names
# another for -fuse-ld. Test programs are linked without debug information,
# where GNU ld takes about a second for the largest. Not Debian 12's mold
# (1.10): depending on a program's size it can begin the range made
# read-only after relocation on a page no segment maps, and the loader then
# refuses the program ("cannot apply additional memory protection after
# relocation").
set(VELTO_LINKER "" CACHE STRING "Linker for -fuse-ld (empty: the compiler's default)")
if(VELTO_LINKER)
  add_link_options(-fuse-ld=${VELTO_LINKER})
endif()

# The sanitizer and fuzz trees are optimised with -O1, as sanitizers and
# fuzzers are usually built: fast enough for their checks, with reports that
# follow the source closely, and compiled in about three quarters of -O2's time.
if(VELTO_SANITIZE)
  add_compile_options(-O1 -fsanitize=${VELTO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VELTO_SANITIZE})
endif()
if(VELTO_FUZZ)
  add_compile_options(-O1 -fsanitize=fuzzer-no-link,address)
  add_link_options(-fsanitize=address)
endif()

# Test programs and the test helpers' libraries (targets under tests/) carry
# no debug information in the main tree: writing it is about a third of
# compiling a test source and most of linking a test program, and a failing
# test is read from its output (configure with -DVELTO_TEST_DEBUG_INFO=ON to
# step through one). The sanitizer and fuzz trees keep what VELTO_DEBUG_INFO
# says, for the file and line of each report.
#
# The test code itself (not the program's libraries it links, which are
# built as the program is) is compiled with -Og there: the tests wait on
# real time and real processes, not on their own code, and optimising it
# for speed took about a third of compiling a test source.
option(VELTO_TEST_DEBUG_INFO "Debug information in test programs" OFF)
set(VELTO_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)
if(VELTO_TEST_DEBUG_INFO OR VELTO_SANITIZE OR VELTO_FUZZ)
  set(VELTO_TEST_COMPILE_FLAGS "")
  set(VELTO_TEST_LINK_FLAGS "")
else()
  set(VELTO_TEST_COMPILE_FLAGS -g0 -Og)
  set(VELTO_TEST_LINK_FLAGS -Wl,--strip-debug)
endif()

# The test programs share one precompiled header (cmake/precompiled/tests.hpp:
# GoogleTest, GoogleMock, the standard library and fmt), compiled once by
# velto_test_pch with the test programs' own options: every test source
# defines FMT_SHARED and compiles with -pthread (its _REENTRANT is in GTK's
# flags), since GCC uses a precompiled header only where the definitions
# match. Saves about a second of every test source's compile. Configure with
# -DVELTO_PCH=OFF to compile every source, the program's and the tests', from
# its text alone.
#
# The program's libraries (velto_library outside tests/) share another,
# cmake/precompiled/program.hpp (the standard library and fmt), compiled once
# by velto_program_pch with their options: parsing those headers was about
# half of compiling a typical source of the program; the header saves
# parsing only. Every library source compiles with -pthread and FMT_SHARED
# to match; CMake adds -Winvalid-pch, which the build's -Werror turns into an
# error where a header could not be used.
option(VELTO_PCH "Share precompiled headers among the program's libraries and among the test programs" ON)
set(VELTO_PCH_DIR ${CMAKE_SOURCE_DIR}/cmake/precompiled)
set(VELTO_PCH_OPTIONS -pthread)
set(VELTO_PCH_DEFINITIONS FMT_SHARED)
# _velto_pch_target(KIND OUT): the target that compiles the shared header of
# KIND ("test": cmake/precompiled/tests.hpp, "program": program.hpp) for
# REUSE_FROM, made on first use; empty with -DVELTO_PCH=OFF.
function(_velto_pch_target kind out)
  if(NOT VELTO_PCH)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(target velto_${kind}_pch)
  if(NOT TARGET ${target})
    if(kind STREQUAL "test")
      add_executable(${target} ${VELTO_PCH_DIR}/anchor.cpp)
      set_target_properties(${target} PROPERTIES VELTO_KIND test)
      _velto_test_options(${target})
      target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
      set(header tests.hpp)
    else()
      add_library(${target} STATIC ${VELTO_PCH_DIR}/anchor.cpp)
      target_compile_options(${target} PRIVATE ${VELTO_WARNINGS} ${VELTO_PCH_OPTIONS})
      target_compile_definitions(${target} PRIVATE ${VELTO_PCH_DEFINITIONS})
      set(header program.hpp)
    endif()
    target_precompile_headers(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VELTO_PCH_DIR}/${header}>)
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# velto_without_pch(SOURCES...): these sources of the current folder compile
# from their text alone. GCC 12 loses the system-header mark of libstdc++'s
# code that comes from a precompiled header, so where it inlines a string
# copy into -O2 code and warns of bounds it cannot prove (its known false
# -Warray-bounds of moved strings) the warning is no longer suppressed.
function(velto_without_pch)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# The compile options, include folders and definitions of every test program.
function(_velto_test_options name)
  target_compile_options(${name} PRIVATE ${VELTO_WARNINGS} ${VELTO_TEST_COMPILE_FLAGS} ${VELTO_PCH_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${VELTO_PCH_DEFINITIONS})
  target_link_options(${name} PRIVATE ${VELTO_TEST_LINK_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/support ${CMAKE_SOURCE_DIR}/src
    ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELTO_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# The include directory of the module folder that is being configured.
#
# A module's headers are included as "<folder>/<header>" relative to its
# layer's root: support/json/json.hpp as "json/json.hpp", src/settings as
# "settings/...", tests/desktop as "desktop/...", and everything else
# (platform/, engine/, velto-*/, tools/) from the repository root
# ("platform/shell/shell.hpp", "velto-recorder/capture/..."). Each target
# gets a folder of its own under <build>/include holding one link, named by
# that prefix, to the module folder, so only the targets that link a module
# can reach its headers. A target defined from the top level (a deferred
# call) belongs to the folder of its first source.
function(velto_module_include_dir target out)
  set(module_dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(module_dir STREQUAL CMAKE_SOURCE_DIR AND ARGC GREATER 2 AND IS_ABSOLUTE "${ARGV2}")
    get_filename_component(module_dir "${ARGV2}" DIRECTORY)
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${module_dir})
  if(rel MATCHES "^(support|src|tests)/(.+)$")
    set(prefix ${CMAKE_MATCH_2})
  else()
    set(prefix ${rel})
  endif()
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  set(link ${dir}/${prefix})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(NOT current STREQUAL module_dir)
      file(REMOVE ${link})
    endif()
  endif()
  if(NOT IS_SYMLINK ${link})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${module_dir} ${link} SYMBOLIC)
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# velto_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of the module in the current folder. Its own headers are
# reachable by the library and by every target that links it (DEPS are
# linked PUBLIC: their headers may appear in this module's headers;
# PRIVATE_DEPS only in its sources). Which modules may link which is checked
# by tools/layering.
function(velto_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELTO_WARNINGS})
  list(GET A_SOURCES 0 first_source)
  cmake_path(ABSOLUTE_PATH first_source OUTPUT_VARIABLE first_path)
  cmake_path(IS_PREFIX VELTO_TESTS_DIR "${first_path}" NORMALIZE under_tests)
  if(under_tests)
    target_compile_options(${name} PRIVATE ${VELTO_TEST_COMPILE_FLAGS})
  else()
    _velto_pch_target(program pch)
    if(pch)
      target_compile_options(${name} PRIVATE ${VELTO_PCH_OPTIONS})
      target_compile_definitions(${name} PRIVATE ${VELTO_PCH_DEFINITIONS})
      target_precompile_headers(${name} REUSE_FROM ${pch})
    endif()
  endif()
  velto_module_include_dir(${name} dir ${first_source})
  target_include_directories(${name} PUBLIC ${dir} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# velto_headers(NAME [DEPS ...]): a header-only module (an interface library
# with the same include rule as velto_library).
function(velto_headers name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  velto_module_include_dir(${name} dir)
  target_include_directories(${name} INTERFACE ${dir})
  target_link_libraries(${name} INTERFACE ${A_DEPS})
endfunction()

# Every test, whoever declares it, runs through tests/support/test_home.sh:
# HOME, the XDG base folders and the runtime folder lie in a temporary folder
# of the test's own, and the test fails when it wrote into the real home all
# the same. add_test is wrapped here once; a program named by its target is
# passed on as its file.
set(VELTO_TEST_HOME ${CMAKE_SOURCE_DIR}/tests/support/test_home.sh)
function(add_test)
  if(NOT ARGV0 STREQUAL "NAME")
    _add_test(${ARGV})
    return()
  endif()
  cmake_parse_arguments(T "COMMAND_EXPAND_LISTS" "NAME;WORKING_DIRECTORY" "COMMAND;CONFIGURATIONS" ${ARGV})
  list(POP_FRONT T_COMMAND program)
  if(TARGET ${program})
    get_target_property(_type ${program} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      set(program $<TARGET_FILE:${program}>)
    endif()
  endif()
  set(_extra "")
  if(T_WORKING_DIRECTORY)
    list(APPEND _extra WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  endif()
  if(T_CONFIGURATIONS)
    list(APPEND _extra CONFIGURATIONS ${T_CONFIGURATIONS})
  endif()
  if(T_COMMAND_EXPAND_LISTS)
    list(APPEND _extra COMMAND_EXPAND_LISTS)
  endif()
  _add_test(NAME ${T_NAME} COMMAND sh ${VELTO_TEST_HOME} ${program} ${T_COMMAND} ${_extra})
endfunction()

# velto_test(NAME SOURCES ... DEPS ... LABELS unit|integration|e2e [ENV k=v ...]
#            [FIXTURES_REQUIRED f ...] [TIMEOUT s])
# One GoogleTest executable registered with CTest as a single test whose
# labels select the suite.
function(velto_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;FIXTURES_REQUIRED;ARGS" ${ARGN})
  if(VELTO_FUZZ)
    # The fuzz build builds only the libraries and the fuzz targets; the test
    # target still exists (unbuilt) for the properties its folder sets.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "unbuilt")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES VELTO_KIND test)
  _velto_test_options(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  _velto_pch_target(test pch)
  if(pch)
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} ${A_ARGS})
  # A parallel run starts the tests in descending order of cost: a test
  # allowed long (file transcription, the whole program waiting for idle
  # minutes) starts first instead of last, where it would keep the run
  # waiting on one core.
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT})
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
  if(A_FIXTURES_REQUIRED)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES_REQUIRED}")
  endif()
endfunction()

# velto_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program, built
# but not run by the test suites.
function(velto_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  # Benchmarks reuse the tests' fixtures ("support/temp_dir.hpp", ...).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/support ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# velto_fuzz(NAME SOURCES ... DEPS ... [CORPUS dir] [SEEDS kind...] [DICT format]
# [SECONDS n]): a libFuzzer target, built only with -DVELTO_FUZZ=ON and run for
# a bounded time by CTest. The corpus folder (default: NAME.corpus in the
# build folder) keeps what libFuzzer finds from run to run; SEEDS names
# folders of VELTO_FUZZ_SEEDS written at build time (tests/fuzz/seeds), read
# but never written; DICT names tests/fuzz/dict/FORMAT.dict, the format's
# tokens.
set(VELTO_FUZZ_SEEDS ${CMAKE_BINARY_DIR}/fuzz-seeds)
function(velto_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS;DICT" "SOURCES;DEPS;SEEDS" ${ARGN})
  if(NOT VELTO_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES VELTO_KIND fuzz)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/support ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  endif()
  file(MAKE_DIRECTORY ${A_CORPUS})
  set(_args -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -timeout=10)
  if(A_DICT)
    set(_dict ${CMAKE_SOURCE_DIR}/tests/fuzz/dict/${A_DICT}.dict)
    if(NOT EXISTS ${_dict})
      message(FATAL_ERROR "velto_fuzz(${name}): no dictionary ${_dict}")
    endif()
    list(APPEND _args -dict=${_dict})
  endif()
  list(APPEND _args ${A_CORPUS})
  foreach(kind IN LISTS A_SEEDS)
    # Made here so that a run without the seeds (a partial build) still starts.
    file(MAKE_DIRECTORY ${VELTO_FUZZ_SEEDS}/${kind})
    list(APPEND _args ${VELTO_FUZZ_SEEDS}/${kind})
  endforeach()
  add_test(NAME ${name} COMMAND ${name} ${_args})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT ${A_SECONDS}0)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/on_demand.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/default_build.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/loadable_module.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pulse_daemon.cmake)
