# Writes OUTPUT, a response file for the host executable's link: one
# -Wl,--require-defined=<name> per function or object of the program (names
# in the velto namespace) that MODULE leaves undefined. Run with cmake -P.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the undefined names of ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(options "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *U ([^ @]+)")
    set(symbol ${CMAKE_MATCH_1})
    if(symbol MATCHES "^_Z.*5velto")
      string(APPEND options "-Wl,--require-defined=${symbol}\n")
    endif()
  endif()
endforeach()
# Written only when it changes, so an unchanged module does not relink the
# executable.
set(previous "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT previous STREQUAL options)
  file(WRITE ${OUTPUT} "${options}")
endif()
