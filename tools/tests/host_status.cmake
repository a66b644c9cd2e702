# Runs the reference host and fails when it ends with another exit status than the one expected.
#   cmake -DHOST=<tarvik-host> -DSTATUS=<exit status> [-DEMULATOR=<runner>] -P host_status.cmake -- ARGUMENTS...
# The host's output passes through unchanged for the test's regular expression; a wrong status (an
# abort among them) adds the line the test's FAIL_REGULAR_EXPRESSION looks for, and fails the script.
set(arguments)
set(take OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(take)
    list(APPEND arguments "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(take ON)
  endif()
endforeach()
execute_process(COMMAND ${EMULATOR} ${HOST} ${arguments} RESULT_VARIABLE status)
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "reference host exit status ${status}, expected ${STATUS}")
endif()
