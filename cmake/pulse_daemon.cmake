# A private PulseAudio daemon for a folder's tests.
#
# velto_pulse_daemon(<fixture> DIR <folder> LABELS <label>... [TESTS <prefix>] [ENV <variable>])
#
# Adds the CTest fixture <fixture>: the tests <prefix>_daemon_start and
# <prefix>_daemon_stop (<prefix> defaults to <fixture>) run
# tests/pulse/pulse_fixture.sh, which starts a daemon of its own with a null
# sink and a pipe source in <folder> and stops it again. A test that needs it
# names the fixture in FIXTURES_REQUIRED and takes the environment that
# points it at the daemon: velto_pulse_env(<variable> [<folder>]) sets
# <variable> to that environment (PULSE_SERVER, VELTO_PULSE_DIR) as a list for
# velto_test's ENV; the ENV option of velto_pulse_daemon does the same.
#
# The daemon most tests share is tests/pulse's (fixture `pulse_daemon`, in
# VELTO_SHARED_PULSE_DIR), the folder velto_pulse_env names when given none.
set(VELTO_PULSE_FIXTURE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse/pulse_fixture.sh)
cmake_path(NORMAL_PATH VELTO_PULSE_FIXTURE)

set(VELTO_SHARED_PULSE_DIR ${CMAKE_BINARY_DIR}/tests/pulse/daemon)

function(velto_pulse_env variable)
  set(folder ${VELTO_SHARED_PULSE_DIR})
  if(ARGC GREATER 1)
    set(folder ${ARGV1})
  endif()
  set(${variable} PULSE_SERVER=unix:${folder}/native VELTO_PULSE_DIR=${folder} PARENT_SCOPE)
endfunction()

function(velto_pulse_daemon fixture)
  cmake_parse_arguments(A "" "DIR;TESTS;ENV" "LABELS" ${ARGN})
  if(NOT A_DIR OR NOT A_LABELS)
    message(FATAL_ERROR "velto_pulse_daemon(${fixture}): DIR and LABELS are required")
  endif()
  if(NOT A_TESTS)
    set(A_TESTS ${fixture})
  endif()
  add_test(NAME ${A_TESTS}_daemon_start COMMAND sh ${VELTO_PULSE_FIXTURE} start ${A_DIR})
  set_tests_properties(${A_TESTS}_daemon_start PROPERTIES FIXTURES_SETUP ${fixture} LABELS "${A_LABELS}" TIMEOUT 30)
  add_test(NAME ${A_TESTS}_daemon_stop COMMAND sh ${VELTO_PULSE_FIXTURE} stop ${A_DIR})
  set_tests_properties(${A_TESTS}_daemon_stop PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS "${A_LABELS}" TIMEOUT 30)
  if(A_ENV)
    velto_pulse_env(env ${A_DIR})
    set(${A_ENV} ${env} PARENT_SCOPE)
  endif()
endfunction()

# velto_own_pulse_daemon(<test> [LABELS <label>...]): a daemon for one test
# alone (fixture <test>_pulse), with the environment that points the test at
# it. Tests that speak into their microphone can then run side by side. Its
# folder is <build>/pulse/<hash of the test's name>: the daemon's socket path
# must stay within the 107 bytes a UNIX socket address holds.
function(velto_own_pulse_daemon test)
  cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS e2e)
  endif()
  string(MD5 hash ${test})
  string(SUBSTRING ${hash} 0 10 hash)
  velto_pulse_daemon(${test}_pulse DIR ${CMAKE_BINARY_DIR}/pulse/${hash} LABELS ${A_LABELS} ENV env)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${test}_pulse)
endfunction()
