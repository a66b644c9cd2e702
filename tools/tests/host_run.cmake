# One run of the reference host for the scripts that run it many times (included): `host(what status
# expected ARGUMENTS...)` runs it with the variables of `environment` set, fails the script unless it
# ends with `status` and prints `expected` (standard output and error together), and leaves its
# standard output in `out` of the caller. HOST and EMULATOR are the script's.
set(environment)
function(host what status expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${HOST} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE run_out ERROR_VARIABLE run_err)
  if(NOT rc STREQUAL status OR NOT "${run_out}${run_err}" MATCHES "${expected}")
    message(FATAL_ERROR "${what}: exit ${rc}, expected ${status} and '${expected}'\n${ARGN}\n${run_out}${run_err}")
  endif()
  set(out "${run_out}" PARENT_SCOPE)
endfunction()
