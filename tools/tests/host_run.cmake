# One run of the reference host for the scripts that run it many times (included): `host(what status
# expected ARGUMENTS...)` runs it with the variables of `environment` set, fails the script unless it
# ends with `status` and prints `expected` (standard output and error together), and leaves its
# standard output in `out` of the caller. HOST and EMULATOR are the script's.
set(environment)
# Every run of the host prints something, whether it ends well or not; under an emulator, a run that
# printed nothing is the emulator's spoiling (wine's), not the host's answer, and is tried again,
# twice at most.
function(host what status expected)
  foreach(try 1 2 3)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${HOST} ${ARGN}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE run_out ERROR_VARIABLE run_err)
    if(NOT EMULATOR OR NOT "${run_out}${run_err}" STREQUAL "")
      break()
    endif()
    message(STATUS "${what}: the emulator ended the run with nothing printed; trying again")
  endforeach()
  if(NOT rc STREQUAL status OR NOT "${run_out}${run_err}" MATCHES "${expected}")
    message(FATAL_ERROR "${what}: exit ${rc}, expected ${status} and '${expected}'\n${ARGN}\n${run_out}${run_err}")
  endif()
  set(out "${run_out}" PARENT_SCOPE)
endfunction()

# The chain options of devices separated by commas, with the target at `position`.
function(chain_options devices position)
  string(REPLACE "," ";" devices "${devices}")
  set(options)
  foreach(device ${devices})
    list(APPEND options --device ${device})
  endforeach()
  set(options ${options} --target ${position} PARENT_SCOPE)
endfunction()
