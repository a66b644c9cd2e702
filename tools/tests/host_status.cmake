# Runs the reference host and fails when it ends with another exit status than the one expected.
#   cmake -DHOST=<tarvik-host> -DSTATUS=<exit status> -DOUT=<scratch file> [-DEMULATOR=<runner>
#         -DEXPECTED_FILE=<file holding the test's regular expression>] -P host_status.cmake -- ARGUMENTS...
# The host's output (standard output and error, as they came) is printed unchanged for the test's
# regular expression; a wrong status (an abort among them) adds the line the test's
# FAIL_REGULAR_EXPRESSION looks for, and fails the script. The output goes through a file: under
# wine, a background program that inherits it cannot hold CTest's pipe.
# Under wine alone, a run that wine spoiled is tried again, at most twice, each new try printed:
# one that ends without a word and with another status, one that ends with status 0 where another
# was expected (wine's server failing under it loses the host's status), or one that ends with the
# status but whose output was cut short of what the test expects. A natively built host gets one run.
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
set(expected "")
if(EMULATOR AND EXPECTED_FILE)
  file(READ ${EXPECTED_FILE} expected)
endif()
foreach(try 1 2 3)
  execute_process(COMMAND ${EMULATOR} ${HOST} ${arguments} RESULT_VARIABLE status OUTPUT_FILE ${OUT} ERROR_FILE ${OUT})
  if(NOT EMULATOR OR try EQUAL 3)
    break()
  endif()
  file(READ ${OUT} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  if(NOT status STREQUAL STATUS AND text STREQUAL "")
    set(why "exit status ${status} without a word")
  elseif(status STREQUAL "0" AND NOT STATUS STREQUAL "0")
    set(why "exit status 0 where ${STATUS} was expected")
  elseif(status STREQUAL STATUS AND NOT expected STREQUAL "" AND NOT text MATCHES "${expected}")
    set(why "output cut short")
  else()
    break()
  endif()
  math(EXPR next "${try} + 1")
  message("host_status.cmake: wine failed (${why}): try ${next} of 3")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${OUT})
file(REMOVE ${OUT})
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "reference host exit status ${status}, expected ${STATUS}")
endif()
