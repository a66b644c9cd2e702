# Runs of the reference host for the scripts that run it many times (included). HOST and EMULATOR
# are the script's.
#
# `host_run(what ARGUMENTS...)` runs it with the variables of `environment` set, in the folder
# `run_directory` when that is set, and through the command of `run_wrapper` when that is set (a
# timer); it sets `rc`, `run_out` and `run_err` of the caller to its exit status, standard output and
# standard error. Every run of the host prints something, whether it ends well or not; under an
# emulator, a run that printed nothing is the emulator's spoiling (wine's), not the host's answer,
# and is tried again, twice at most.
set(environment)
set(run_directory)
set(run_wrapper)
function(host_run what)
  set(directory)
  if(run_directory)
    set(directory WORKING_DIRECTORY ${run_directory})
  endif()
  foreach(try 1 2 3)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${run_wrapper} ${EMULATOR} ${HOST} ${ARGN}
                    ${directory} RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    if(NOT EMULATOR OR NOT "${stdout}${stderr}" STREQUAL "")
      break()
    endif()
    message(STATUS "${what}: the emulator ended the run with nothing printed; trying again")
  endforeach()
  set(rc "${status}" PARENT_SCOPE)
  set(run_out "${stdout}" PARENT_SCOPE)
  set(run_err "${stderr}" PARENT_SCOPE)
endfunction()

# `host(what status expected ARGUMENTS...)`: one run, which fails the script unless it ends with
# `status` and prints `expected` (standard output and error together), and leaves its standard output
# in `out` of the caller.
# Under an emulator, a run that ended with status 0 where another was expected is tried again, at
# most twice, each new try printed: wine's server, when it fails under a run, can end the run with
# status 0 after the host printed its refusal. A host that did end well fails every try.
function(host what status expected)
  foreach(try 1 2 3)
    host_run("${what}" ${ARGN})
    if(NOT EMULATOR OR try EQUAL 3 OR NOT rc STREQUAL "0" OR status STREQUAL "0")
      break()
    endif()
    math(EXPR next "${try} + 1")
    message(STATUS "${what}: the emulator ended the run with status 0, ${status} expected; try ${next} of 3")
  endforeach()
  if(NOT rc STREQUAL status OR NOT "${run_out}${run_err}" MATCHES "${expected}")
    message(FATAL_ERROR "${what}: exit ${rc}, expected ${status} and '${expected}'\n${ARGN}\n${run_out}${run_err}")
  endif()
  set(out "${run_out}" PARENT_SCOPE)
endfunction()

# Fails the script when a file on the way to an output is left anywhere under WORK.
function(expect_no_leftovers what)
  file(GLOB_RECURSE left ${WORK}/*.partial-*)
  if(left)
    message(FATAL_ERROR "${what}: left ${left}")
  endif()
endfunction()

# `chain_options(devices [position])`: the chain options of devices separated by commas, with the
# target at `position` when it is given, in `options` of the caller.
function(chain_options devices)
  string(REPLACE "," ";" devices "${devices}")
  set(options)
  foreach(device ${devices})
    list(APPEND options --device ${device})
  endforeach()
  if(ARGC GREATER 1)
    list(APPEND options --target ${ARGV1})
  endif()
  set(options ${options} PARENT_SCOPE)
endfunction()

# Fails the script when the output of the last run (`out`) has a line of a device the run reached.
function(expect_no_device_reached what)
  if(out MATCHES "\n  device [0-9]+: ")
    message(FATAL_ERROR "${what}: a device was changed\n${out}")
  endif()
endfunction()
