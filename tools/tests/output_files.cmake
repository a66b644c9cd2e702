# Runs the reference host where its output cannot or must not be written, and checks what is left.
#   cmake -DHOST=<tarvik-host> -DCHAIN=<chain file> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P output_files.cmake
# A key that makes no object writes nothing, so whatever --out names must be left exactly as it was.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(KEY BRISKWATER:SRAM:PROGRAM)
set(NO_OBJECT_KEY BRISKWATER:SDM_QSPI:EXAMINE)  # hardware only
# expect_no_leftovers looks for a file on the way left anywhere under WORK, the folders in it too.
include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)

function(expect_unchanged what path content)
  file(READ ${path} now)
  if(NOT now STREQUAL content)
    message(FATAL_ERROR "${what}: '${path}' was changed to '${now}'")
  endif()
endfunction()

# An existing file is neither truncated nor deleted when there is nothing to write.
file(WRITE ${WORK}/program.jam "the user's own file\n")
execute_process(COMMAND ${EMULATOR} ${HOST} chain --chain ${CHAIN} --key ${NO_OBJECT_KEY} --backend jam --out ${WORK}/program.jam
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "no algorithm object")
  message(FATAL_ERROR "existing file: exit ${rc}\n${out}${err}")
endif()
expect_unchanged("existing file" ${WORK}/program.jam "the user's own file\n")
expect_no_leftovers("existing file")

# A key refused for data the command does not give leaves the file as it was too.
execute_process(COMMAND ${EMULATOR} ${HOST} chain --chain ${CHAIN} --key BRISKWATER:SDM_QSPI:PROGRAM --backend jam
                        --out ${WORK}/program.jam
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "works on a flash")
  message(FATAL_ERROR "refused key: exit ${rc}\n${err}")
endif()
expect_unchanged("refused key" ${WORK}/program.jam "the user's own file\n")
expect_no_leftovers("refused key")

# A program that is written replaces the file in one step, and leaves nothing beside it.
file(WRITE ${WORK}/bitstream.rbf "whole words stand in for a bitstream")
execute_process(COMMAND ${EMULATOR} ${HOST} chain --chain ${CHAIN} --key BRISKWATER:SRAM:PROGRAM --backend jam
                        --out ${WORK}/program.jam --bitstream ${WORK}/bitstream.rbf
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${WORK}/program.jam written)
if(NOT rc EQUAL 0 OR NOT written MATCHES "PROCEDURE" OR written MATCHES "the user's own file")
  message(FATAL_ERROR "written program: exit ${rc}\n${out}${err}\n${written}")
endif()
expect_no_leftovers("written program")

# A directory, and a link, are refused before anything is opened.
file(MAKE_DIRECTORY ${WORK}/dir)
file(WRITE ${WORK}/target.svf "linked file\n")
set(refused ${WORK}/dir)
# Windows programs see through links made by the build machine; they are refused on POSIX.
if(NOT EMULATOR)
  file(CREATE_LINK ${WORK}/target.svf ${WORK}/link.svf SYMBOLIC)
  list(APPEND refused ${WORK}/link.svf)
endif()
foreach(path ${refused})
  execute_process(COMMAND ${EMULATOR} ${HOST} chain --chain ${CHAIN} --key ${KEY} --backend svf --out ${path}
                          --bitstream ${WORK}/bitstream.rbf
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "'${path}' is not a regular file")
    message(FATAL_ERROR "${path}: exit ${rc}\n${out}${err}")
  endif()
endforeach()
if(NOT IS_DIRECTORY ${WORK}/dir)
  message(FATAL_ERROR "the directory is gone")
endif()
expect_unchanged("link" ${WORK}/target.svf "linked file\n")
expect_no_leftovers("refused paths")

# What a device gives (a trace log, what a certificate examine read, PUF data) goes to --out by the
# same rules: a link is refused before the device is touched, and a write that fails (here: no file
# may grow) leaves the file as it was and nothing beside it.
set(device_runs
  "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out"
  "cert --device ORMELT:0x0341B0DD:10 --examine --out"
  "puf --device ORMELT:0x0341B0DD:10 --out")
# What each says when the file cannot be written, the device having answered (exit status 1): the
# host names the output, with the system's reason, never the file it writes on the way.
set(device_run_failures
  "Error status: Fail to write ${WORK}/device.out.partial-[0-9]+/ETARVIK_DEVICE_ERROR\nTrace failed\n"
  "Cannot write ${WORK}/device.out: Fail to write ${WORK}/device.out\n"
  "PUF enrollment succeeded(.*\n)*tarvik-host: cannot write '${WORK}/device.out': File too large\n")
foreach(i 0 1 2)
  list(GET device_runs ${i} run)
  list(GET device_run_failures ${i} failure)
  separate_arguments(run_args UNIX_COMMAND "${run}")
  list(GET run_args 0 command)
  if(NOT EMULATOR)
    execute_process(COMMAND ${HOST} ${run_args} ${WORK}/link.svf RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 2 OR NOT err MATCHES "'${WORK}/link.svf' is not a regular file")
      message(FATAL_ERROR "${command} to a link: exit ${rc}\n${out}${err}")
    endif()
    expect_unchanged("${command} to a link" ${WORK}/target.svf "linked file\n")
    file(WRITE ${WORK}/device.out "the user's own file\n")
    execute_process(COMMAND sh -c "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"" ${HOST} ${run_args} ${WORK}/device.out
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 1 OR NOT "${out}${err}" MATCHES "${failure}")
      message(FATAL_ERROR "${command} on a full disk: exit ${rc}\n${out}${err}")
    endif()
    expect_unchanged("${command} on a full disk" ${WORK}/device.out "the user's own file\n")
    expect_no_leftovers("${command} on a full disk")
  endif()
endforeach()

# Reading the trace log back writes its dump (--dump) and, beside the dump, the log's content
# (the dump's name with .bin): a link for either is refused before the device is touched, a dump
# that cannot be written whole leaves both files as they were, and a run that works replaces both.
if(NOT EMULATOR)
  set(dump_runs
    "trace --device BRISKWATER:0x0362B0DD:10 --firmware"
    "cert --device ORMELT:0x0341B0DD:10 --examine")
  # File-size limits (512-byte blocks) that take each command's trace log but not its dump.
  set(dump_limits 10 1)
  foreach(i 0 1)
    list(GET dump_runs ${i} run)
    list(GET dump_limits ${i} limit)
    separate_arguments(run_args UNIX_COMMAND "${run}")
    list(GET run_args 0 command)
    file(REMOVE ${WORK}/log.out ${WORK}/dump.txt ${WORK}/dump.txt.bin)
    file(CREATE_LINK ${WORK}/target.svf ${WORK}/dump.txt.bin SYMBOLIC)
    foreach(link ${WORK}/link.svf ${WORK}/dump.txt.bin)
      string(REGEX REPLACE "\\.bin$" "" dump ${link})
      execute_process(COMMAND ${HOST} ${run_args} --out ${WORK}/log.out --dump ${dump}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(NOT rc EQUAL 2 OR NOT err MATCHES "'${link}' is not a regular file" OR EXISTS ${WORK}/log.out)
        message(FATAL_ERROR "${command} with a dump through ${link}: exit ${rc}\n${out}${err}")
      endif()
      expect_unchanged("${command} with a dump through ${link}" ${WORK}/target.svf "linked file\n")
      expect_no_leftovers("${command} with a dump through ${link}")
    endforeach()
    file(REMOVE ${WORK}/dump.txt.bin)
    file(WRITE ${WORK}/dump.txt "the user's own dump\n")
    file(WRITE ${WORK}/dump.txt.bin "the user's own content\n")
    execute_process(COMMAND sh -c "trap '' XFSZ; ulimit -f ${limit}; exec \"$0\" \"$@\"" ${HOST} ${run_args}
                            --out ${WORK}/log.out --dump ${WORK}/dump.txt
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    # The trace log went in, so it was the dump that could not be written.
    # The reader's message names the dump, not the file it wrote on the way.
    if(NOT rc EQUAL 1 OR NOT err MATCHES " back: Fail to write ${WORK}/dump.txt\n" OR NOT EXISTS ${WORK}/log.out)
      message(FATAL_ERROR "${command} dumping on a full disk: exit ${rc}\n${out}${err}")
    endif()
    expect_unchanged("${command} dumping on a full disk" ${WORK}/dump.txt "the user's own dump\n")
    expect_unchanged("${command} dumping on a full disk" ${WORK}/dump.txt.bin "the user's own content\n")
    expect_no_leftovers("${command} dumping on a full disk")
    execute_process(COMMAND ${HOST} ${run_args} --out ${WORK}/log.out --dump ${WORK}/dump.txt
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(READ ${WORK}/dump.txt dump_text)
    file(READ ${WORK}/dump.txt.bin dump_bin)
    if(NOT rc EQUAL 0 OR NOT dump_text MATCHES "Programmer Trace Log" OR dump_bin MATCHES "the user's own")
      message(FATAL_ERROR "${command} dumping: exit ${rc}\n${out}${err}")
    endif()
    expect_no_leftovers("${command} dumping")
  endforeach()
endif()

# A directory that does not exist cannot take the file.
execute_process(COMMAND ${EMULATOR} ${HOST} chain --chain ${CHAIN} --key ${KEY} --backend jam --out ${WORK}/missing/program.jam
                        --bitstream ${WORK}/bitstream.rbf
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 2 OR NOT err MATCHES "cannot write '${WORK}/missing/program.jam'")
  message(FATAL_ERROR "missing directory: exit ${rc}\n${err}")
endif()

# Standard output that cannot be written fails the run, with the system's reason.
if(EXISTS /dev/full)
  # The host cannot end well here; under wine, a run that ended well having said nothing is wine's
  # spoiling (its output went to the full disk, out of the emulator runner's sight) and is tried again.
  foreach(try 1 2 3)
    execute_process(COMMAND ${EMULATOR} ${HOST} keys ORMELT 0x8FF OUTPUT_FILE /dev/full RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT EMULATOR OR NOT rc EQUAL 0 OR NOT err STREQUAL "")
      break()
    endif()
  endforeach()
  # Under wine the write that fails may come before the last one, which alone tells the reason.
  set(reason ": No space left on device")
  if(EMULATOR)
    set(reason "(: No space left on device)?")
  endif()
  if(NOT rc EQUAL 2 OR NOT err MATCHES "cannot write standard output${reason}\n")
    message(FATAL_ERROR "stdout on a full disk: exit ${rc}\n${err}")
  endif()
endif()
