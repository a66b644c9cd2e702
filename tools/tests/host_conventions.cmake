# What every command of the reference host does alike, one part per test:
#   cmake -DHOST=<tarvik-host> -DWORK=<scratch directory> -DEXAMPLES=<tools/examples> -DPART=<part>
#         [-DEMULATOR=<runner>] -P host_conventions.cmake
# PART: output_checks, secret_outputs, interrupts, no_progress_bar.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(IMAGE ${EXAMPLES}/demo.rbf)
# Command lines are strings, split into arguments where they run.
set(QSPI "qspi --device BRISKWATER:0x0362B0DD:10 --firmware --flash QSPI_16MB_A")
set(SFL "sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A")
set(SDMMC "sdmmc --device BRISKWATER:0x0362B0DD:10 --firmware --partitions 0x100000:${IMAGE}")
set(ORMELT "--device ORMELT:0x0341B0DD:10")

function(expect_no_leftovers what)
  file(GLOB_RECURSE left ${WORK}/*.partial-*)
  if(left)
    message(FATAL_ERROR "${what}: left ${left}")
  endif()
endfunction()

# Runs the host with a command line; fails unless it ends with `status` and its standard error
# matches `error`. Its standard output lands in `out` of the caller.
function(expect_run what status error command_line)
  separate_arguments(args UNIX_COMMAND "${command_line}")
  execute_process(COMMAND ${EMULATOR} ${HOST} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE run_out ERROR_VARIABLE run_err)
  if(NOT rc STREQUAL status OR NOT run_err MATCHES "${error}")
    message(FATAL_ERROR "${what}: exit ${rc}, expected ${status}\n${run_out}${run_err}")
  endif()
  set(out "${run_out}" PARENT_SCOPE)
endfunction()

if(PART STREQUAL "output_checks")
  # An examine output that cannot be written is refused before the first key touches the flash or
  # card: a directory, a file in a folder that does not exist, standard output.
  file(MAKE_DIRECTORY ${WORK}/dir)
  set(bad_paths "${WORK}/dir" "${WORK}/missing/out.bin" "-")
  set(bad_reasons "'${WORK}/dir' is not a regular file" "cannot write '${WORK}/missing/out.bin': No such file or directory"
                  "'-' names no file here")
  # Permissions do not hold root back.
  if(NOT EMULATOR)
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT uid STREQUAL "0")
      file(MAKE_DIRECTORY ${WORK}/read_only)
      file(CHMOD ${WORK}/read_only DIRECTORY_PERMISSIONS OWNER_READ OWNER_EXECUTE)
      list(APPEND bad_paths "${WORK}/read_only/out.bin")
      list(APPEND bad_reasons "cannot write '${WORK}/read_only/out.bin': Permission denied")
    endif()
  endif()
  set(flash_runs "${QSPI} --image ${IMAGE}" "${SFL} --image ${IMAGE}" "${SDMMC}")
  foreach(run IN LISTS flash_runs)
    string(REGEX MATCH "^[a-z]+" command "${run}")
    foreach(path reason IN ZIP_LISTS bad_paths bad_reasons)
      expect_run("${command} --examine-out ${path}" 2 "${reason}"
                 "${run} --ops ERASE,PROGRAM,VERIFY,EXAMINE --examine-out ${path}")
      if(NOT out STREQUAL "")
        message(FATAL_ERROR "${command} --examine-out ${path} worked on the device first:\n${out}")
      endif()
    endforeach()
  endforeach()
  if(IS_DIRECTORY ${WORK}/missing)
    message(FATAL_ERROR "a missing folder was made")
  endif()

  # Every output option of every command takes a file, never '-'.
  set(dash_runs
    "chain ${ORMELT} --key ORMELT:SRAM:PROGRAM --backend svf --bitstream ${IMAGE} --out -"
    "test --device GENERIC:0x0234ABCD:10 --backend jam --out -"
    "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out -"
    "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out ${WORK}/log.trace --dump -"
    "cert ${ORMELT} --examine --out -"
    "puf ${ORMELT} --out -"
    "${QSPI} --ops PROGRAM --image ${IMAGE} --backend svf --out -"
    "${SDMMC} --ops VERIFY --backend jam --out -"
    "fuse ${ORMELT} --fuses ${EXAMPLES}/fuse_banks.fuses --key ORMELT:VOL_FUSE:PROGRAM --backend jam --out -"
    "configure ${ORMELT} --bitstream ${IMAGE} --backend svf --out -"
    "cert ${ORMELT} --certificate ${EXAMPLES}/compact.ccert --backend svf --out -"
    "jam-play ${EXAMPLES}/idcode.jam --device BRISKWATER:0x0362B0DD:10 --flash QSPI_16MB_A --flash-out -"
    "svf-play ${EXAMPLES}/idcode.jam --device BRISKWATER:0x0362B0DD:10 --card-out -")
  foreach(run IN LISTS dash_runs)
    expect_run("${run}" 2 "'-' names no file here \\(this output is not written to standard output\\): give a file name, ./- for a file named '-'\n" "${run}")
    if(EXISTS ${WORK}/-)
      message(FATAL_ERROR "${run}: wrote a file named '-'")
    endif()
  endforeach()
  expect_no_leftovers("refused outputs")

  # A write that fails says why, in the system's words.
  if(NOT EMULATOR)
    separate_arguments(args UNIX_COMMAND "${SFL} --ops EXAMINE --image ${IMAGE} --examine-out ${WORK}/flash.bin")
    execute_process(COMMAND sh -c "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"" ${HOST} ${args}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 2 OR NOT err MATCHES "cannot write '${WORK}/flash.bin': File too large\n" OR EXISTS ${WORK}/flash.bin)
      message(FATAL_ERROR "examine on a full disk: exit ${rc}\n${out}${err}")
    endif()
    expect_no_leftovers("examine on a full disk")
  endif()

  # The trace dump names the output it became, not the file written on the way.
  expect_run("trace dump" 0 "" "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out ${WORK}/device.trace")
  file(READ ${WORK}/device.trace.txt dump)
  foreach(text "${out}" "${dump}")
    if(NOT text MATCHES "\nOutput File +: ${WORK}/device.trace.txt\n" OR text MATCHES "partial")
      message(FATAL_ERROR "the dump names another file:\n${text}")
    endif()
  endforeach()

elseif(PART STREQUAL "secret_outputs")
  # PUF data and a wrapped key are for their owner's eyes only, whatever the umask: the file and
  # the file it is written through.
  set(secret_runs "puf ${ORMELT} --out ${WORK}/puf.bin"
                  "puf ${ORMELT} --wrapped-key --certificate ${EXAMPLES}/wrapped_key.ccert --out ${WORK}/wkey.bin")
  foreach(run IN LISTS secret_runs)
    separate_arguments(args UNIX_COMMAND "${run}")
    list(GET args -1 path)
    file(WRITE ${path} "the user's earlier file\n")
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(COMMAND sh -c "umask 0; exec \"$0\" \"$@\"" ${HOST} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    execute_process(COMMAND stat -c %a ${path} OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR NOT mode STREQUAL "600")
      message(FATAL_ERROR "${path}: exit ${rc}, mode ${mode}\n${out}${err}")
    endif()
  endforeach()
  # Other outputs keep following the umask.
  execute_process(COMMAND sh -c "umask 022; exec \"$0\" \"$@\"" ${HOST} chain --device ORMELT:0x0341B0DD:10 --key ORMELT:SRAM:PROGRAM
                          --backend svf --bitstream ${IMAGE} --out ${WORK}/demo.svf RESULT_VARIABLE rc OUTPUT_QUIET)
  execute_process(COMMAND stat -c %a ${WORK}/demo.svf OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT mode STREQUAL "644")
    message(FATAL_ERROR "demo.svf: exit ${rc}, mode ${mode}")
  endif()

elseif(PART STREQUAL "interrupts")
  # A signal in the middle of a run: every temporary file and directory goes, the run says it was
  # interrupted and ends with 128 + the signal's number, and an existing output stays as it was.
  # The host is signalled once its temporary file or directory exists and while it still runs.
  # Large enough that even an optimised build is still at work when the signal comes.
  string(REPEAT "interrupted image 0123456789abcdef" 262144 big)  # 8.5 MiB
  file(WRITE ${WORK}/big.bin "${big}")
  file(MAKE_DIRECTORY ${WORK}/tmp)
  set(signal_runs
    "INT|130|${WORK}/*.partial-*|${QSPI} --ops ERASE,PROGRAM,VERIFY,EXAMINE --image ${WORK}/big.bin --examine-out ${WORK}/flash.bin"
    "TERM|143|${WORK}/*.partial-*|${SFL} --ops ERASE,PROGRAM,VERIFY,EXAMINE --image ${WORK}/big.bin --examine-out ${WORK}/flash.bin"
    "TERM|143|${WORK}/tmp/tarvik-sweep-*|sweep")
  foreach(run IN LISTS signal_runs)
    string(REPLACE "|" ";" fields "${run}")
    list(GET fields 0 signal)
    list(GET fields 1 status)
    list(GET fields 2 temporary)
    list(GET fields 3 command_line)
    separate_arguments(args UNIX_COMMAND "${command_line}")
    file(WRITE ${WORK}/flash.bin "the user's own file\n")
    execute_process(COMMAND sh -c "
      TMPDIR=${WORK}/tmp \"$0\" \"$@\" > ${WORK}/out.txt 2> ${WORK}/err.txt &
      pid=$!
      tries=0
      while ! ls -d ${temporary} > /dev/null 2>&1; do
        tries=$((tries + 1))
        if [ $tries -gt 3000 ] || ! kill -0 $pid 2> /dev/null; then echo 'no temporary file seen' >&2; exit 99; fi
        sleep 0.01
      done
      kill -${signal} $pid
      wait $pid" ${HOST} ${args}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    file(READ ${WORK}/out.txt out)
    file(READ ${WORK}/err.txt host_err)
    if(NOT rc EQUAL status OR NOT host_err MATCHES "tarvik-host: interrupted\n$")
      message(FATAL_ERROR "${command_line} with SIG${signal}: exit ${rc}\n${err}${out}${host_err}")
    endif()
    file(GLOB left ${temporary})
    if(left)
      message(FATAL_ERROR "${command_line} with SIG${signal}: left ${left}")
    endif()
    file(READ ${WORK}/flash.bin kept)
    if(NOT kept STREQUAL "the user's own file\n")
      message(FATAL_ERROR "${command_line} with SIG${signal}: the existing output was changed")
    endif()
  endforeach()

elseif(PART STREQUAL "no_progress_bar")
  # Output that is not a terminal gets the messages and no bar redrawn with carriage returns.
  set(bar_runs "configure ${ORMELT} --bitstream ${IMAGE}" "${QSPI} --ops ERASE,PROGRAM --image ${IMAGE}"
               "${SFL} --ops ERASE,PROGRAM --image ${IMAGE}")
  foreach(run IN LISTS bar_runs)
    expect_run("${run}" 0 "" "${run}")
    string(FIND "${out}" "\r" carriage_return)
    if(NOT carriage_return EQUAL -1 OR out MATCHES "\\[====" OR NOT out MATCHES "Info \\([0-9]+\\): ")
      message(FATAL_ERROR "${run} drew a bar, or lost the messages:\n${out}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown PART '${PART}'")
endif()
