# Every command has its own help, and every example of the help runs as given from the top of a
# source tree (here a scratch copy of the example files), in the order the help lists them.
#   cmake -DHOST=<tarvik-host> -DEXAMPLES=<tools/examples> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P help_examples.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tools)
file(COPY ${EXAMPLES} DESTINATION ${WORK}/tools)

execute_process(COMMAND ${EMULATOR} ${HOST} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT help MATCHES "\nExamples")
  message(FATAL_ERROR "--help: exit ${rc}\n${help}${err}")
endif()

# The commands are the help's synopsis lines; each answers COMMAND --help with its own usage.
string(REGEX REPLACE "\nExamples.*" "" listing "${help}")
string(REGEX MATCHALL "\n  [a-z-]+ " synopses "${listing}")
set(commands)
foreach(line ${synopses})
  string(STRIP "${line}" name)
  list(APPEND commands ${name})
endforeach()
list(REMOVE_DUPLICATES commands)
list(REMOVE_ITEM commands help)
list(LENGTH commands n_commands)
if(n_commands LESS 10)
  message(FATAL_ERROR "only ${n_commands} commands found in the help:\n${help}")
endif()
foreach(command ${commands})
  execute_process(COMMAND ${EMULATOR} ${HOST} ${command} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^Usage: tarvik-host ${command}[ \n]"
     OR NOT out MATCHES "\nExamples? [^\n]*:\n  ([A-Z_]+=[^ ]+ )*tarvik-host ${command} ")
    message(FATAL_ERROR "${command} --help: exit ${rc}\n${out}${err}")
  endif()
endforeach()

# The examples: the lines after "Examples", a trailing backslash joining a line to the next; an
# example may set variables of the environment (a settings file) before the program.
string(REGEX REPLACE ".*\nExamples[^\n]*\n" "" examples "${help}")
string(REGEX REPLACE "\n\n.*" "" examples "${examples}")
string(REGEX REPLACE " *\\\\\n *" " " examples "${examples}")
string(REPLACE "\n" ";" examples "${examples}")
set(ran 0)
foreach(example ${examples})
  string(STRIP "${example}" example)
  separate_arguments(args UNIX_COMMAND "${example}")
  set(environment)
  list(POP_FRONT args program)
  while(program MATCHES "^[A-Z_]+=")
    list(APPEND environment ${program})
    list(POP_FRONT args program)
  endwhile()
  if(NOT program STREQUAL "tarvik-host")
    message(FATAL_ERROR "an example that is not a tarvik-host command: ${example}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${HOST} ${args} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "example '${example}': exit ${rc}\n${out}${err}")
  endif()
  math(EXPR ran "${ran} + 1")
endforeach()
message(STATUS "${ran} examples ran")
