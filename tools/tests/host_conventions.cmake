# What every command of the reference host does alike, one part per test:
#   cmake -DHOST=<tarvik-host> -DWORK=<scratch directory> -DEXAMPLES=<tools/examples> -DPART=<part>
#         [-DEMULATOR=<runner>] -P host_conventions.cmake
# PART: output_checks, secret_outputs, output_replacement, interrupts, no_progress_bar, user_input,
# repeated_options, card_placement, streams.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)
set(IMAGE ${EXAMPLES}/demo.rbf)
# Command lines are strings, split into arguments where they run.
set(QSPI "qspi --device BRISKWATER:0x0362B0DD:10 --firmware --flash QSPI_16MB_A")
set(SFL "sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A")
set(CARD "sdmmc --device BRISKWATER:0x0362B0DD:10 --firmware")
set(SDMMC "${CARD} --partitions 0x100000:${IMAGE}")
set(ORMELT "--device ORMELT:0x0341B0DD:10")

# `text` with the characters a regular expression gives a meaning escaped, into `var`.
function(regex_quote text var)
  string(REGEX REPLACE "([][.+*?^$(){}|\\\\])" "\\\\\\1" quoted "${text}")
  set(${var} "${quoted}" PARENT_SCOPE)
endfunction()

# Runs the host with a command line (host_run.cmake's `environment` and `run_directory` apply);
# fails unless it ends with `status` and its standard error matches `error`. Its standard output
# lands in `out` of the caller.
function(expect_run what status error command_line)
  separate_arguments(args UNIX_COMMAND "${command_line}")
  host_run("${what}" ${args})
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

  # An output that is the same file as an input or another output of the run (under another
  # spelling, or through a link) is refused before any device work, and every file stays as it was.
  set(S ${WORK}/same)
  file(MAKE_DIRECTORY ${S})
  file(COPY ${IMAGE} ${EXAMPLES}/compact.ccert ${EXAMPLES}/wrapped_key.ccert ${EXAMPLES}/two_devices.chain
       DESTINATION ${S})
  file(WRITE ${S}/log.trace "the user's own log\n")
  # The settings files: the working folder's and the one TARVIK_INI names.
  file(WRITE ${S}/tarvik.ini "# the user's own settings\n")
  file(WRITE ${S}/settings.ini "# the user's other settings\n")
  set(inputs demo.rbf compact.ccert wrapped_key.ccert two_devices.chain log.trace tarvik.ini settings.ini)
  set(kept)
  foreach(name ${inputs})
    file(READ ${S}/${name} content HEX)
    list(APPEND kept "${content}")
  endforeach()
  set(as_input "an output never replaces what its run reads")
  set(same_runs
    "${CARD} --ops ERASE,PROGRAM,VERIFY,EXAMINE --partitions 0x100000:${S}/demo.rbf --examine-out ${S}/demo.rbf|the output '${S}/demo.rbf' is the same file as the partition image '${S}/demo.rbf': ${as_input}"
    "${QSPI} --ops PROGRAM,EXAMINE --image ${S}/demo.rbf --examine-out ${WORK}/same/../same/demo.rbf|the output '${WORK}/same/../same/demo.rbf' is the same file as the image '${S}/demo.rbf': ${as_input}"
    "${SFL} --ops EXAMINE --examine-out ${S}/./demo.rbf --image ${S}/demo.rbf|the output '${S}/./demo.rbf' is the same file as the image '${S}/demo.rbf': ${as_input}"
    "chain ${ORMELT} --key ORMELT:SRAM:PROGRAM --backend svf --bitstream ${S}/demo.rbf --out ${S}/demo.rbf|the output '${S}/demo.rbf' is the same file as the bitstream '${S}/demo.rbf': ${as_input}"
    "chain --chain ${S}/two_devices.chain --key BRISKWATER:SRAM:PROGRAM --backend jam --bitstream ${IMAGE} --out ${S}/two_devices.chain|the output '${S}/two_devices.chain' is the same file as the chain file '${S}/two_devices.chain': ${as_input}"
    "cert ${ORMELT} --certificate ${S}/compact.ccert --examine --out ${S}/compact.ccert|the output '${S}/compact.ccert' is the same file as the certificate '${S}/compact.ccert': ${as_input}"
    "puf ${ORMELT} --wrapped-key --certificate ${S}/wrapped_key.ccert --out ${S}/wrapped_key.ccert|the output '${S}/wrapped_key.ccert' is the same file as the certificate '${S}/wrapped_key.ccert': ${as_input}"
    "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out ${S}/log.trace --dump ${S}/log.trace|the output '${S}/log.trace' is the same file as the output '${S}/log.trace': a run writes each file once"
    "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out ${S}/new.trace --dump ${S}/./new.trace|the output '${S}/./new.trace' is the same file as the output '${S}/new.trace': a run writes each file once"
    "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out ${S}/new.trace.bin --dump ${S}/new.trace|the output '${S}/new.trace.bin' is the same file as the output '${S}/new.trace.bin': a run writes each file once"
    "chain ${ORMELT} --key ORMELT:SRAM:PROGRAM --backend svf --bitstream ${IMAGE} --out tarvik.ini|the output 'tarvik.ini' is the same file as the settings file 'tarvik.ini': ${as_input}||${S}"
    "chain ${ORMELT} --key ORMELT:SRAM:PROGRAM --backend jam --bitstream ${IMAGE} --out ${S}/tarvik.ini|the output '${S}/tarvik.ini' is the same file as the settings file 'tarvik.ini': ${as_input}||${S}"
    "${QSPI} --ops PROGRAM,EXAMINE --image ${IMAGE} --examine-out ${S}/./settings.ini|the output '${S}/./settings.ini' is the same file as the settings file '${S}/settings.ini': ${as_input}|TARVIK_INI=${S}/settings.ini")
  if(NOT EMULATOR)  # links the build machine made are seen through under wine
    file(CREATE_LINK ${S}/demo.rbf ${S}/link.rbf SYMBOLIC)
    file(CREATE_LINK ${S}/demo.rbf ${S}/hard.rbf)
    list(APPEND same_runs
      "${CARD} --ops ERASE,PROGRAM,VERIFY,EXAMINE --partitions 0x100000:${S}/link.rbf --examine-out ${S}/demo.rbf|the output '${S}/demo.rbf' is the same file as the partition image '${S}/link.rbf': ${as_input}"
      "${QSPI} --ops PROGRAM,EXAMINE --image ${S}/hard.rbf --examine-out ${S}/demo.rbf|the output '${S}/demo.rbf' is the same file as the image '${S}/hard.rbf': ${as_input}")
  endif()
  # Each run: its command line, the reason it is refused, and optionally the variables it runs with
  # and its working folder.
  foreach(run IN LISTS same_runs)
    table_row("${run}" command_line reason environment run_directory)
    expect_run("${command_line}" 2 "^tarvik-host: ${reason}\n" "${command_line}")
    # The chain command describes the chain first, which is no device work.
    if(NOT (out STREQUAL "" OR (command_line MATCHES "^chain " AND NOT out MATCHES "  object |written")))
      message(FATAL_ERROR "${command_line} worked on the device first:\n${out}")
    endif()
    foreach(name content IN ZIP_LISTS inputs kept)
      file(READ ${S}/${name} now HEX)
      if(NOT now STREQUAL content)
        message(FATAL_ERROR "${command_line} changed ${name}")
      endif()
    endforeach()
    if(EXISTS ${S}/new.trace OR EXISTS ${S}/new.trace.bin)
      message(FATAL_ERROR "${command_line} wrote a file")
    endif()
  endforeach()
  set(environment)
  set(run_directory)
  expect_no_leftovers("outputs naming inputs")

  # The working folder's settings file is no output's name, whether or not it exists, nor whether
  # TARVIK_INI names another: every later run there would take its settings from the file written.
  # Every output option is refused so, before any device work, and no file takes the name; a
  # tarvik.ini that is there, though not read, stays as it was.
  set(D ${WORK}/no_settings)
  set(T ${WORK}/settings_not_read)
  file(MAKE_DIRECTORY ${D} ${T} ${WORK}/elsewhere)
  file(WRITE ${T}/tarvik.ini "# the settings of runs without TARVIK_INI\n")
  file(WRITE ${T}/other.ini "# the settings TARVIK_INI names\n")
  set(settings_name "is the working folder's settings file 'tarvik.ini', which later runs there read their settings from: give the output another name")
  set(B "--device BRISKWATER:0x0362B0DD:10 --firmware")
  set(settings_runs
    "chain ${ORMELT} --key ORMELT:SRAM:PROGRAM --backend svf --bitstream ${IMAGE} --out tarvik.ini|tarvik.ini"
    "configure ${ORMELT} --bitstream ${IMAGE} --backend jam --out ./tarvik.ini|./tarvik.ini"
    "${QSPI} --ops PROGRAM,EXAMINE --image ${IMAGE} --examine-out ${D}/tarvik.ini|${D}/tarvik.ini"
    "${SFL} --ops EXAMINE --image ${IMAGE} --examine-out tarvik.ini|tarvik.ini"
    "${SDMMC} --ops EXAMINE --examine-out tarvik.ini|tarvik.ini"
    "fuse ${ORMELT} --fuses ${EXAMPLES}/fuse_banks.fuses --key ORMELT:VOL_FUSE:PROGRAM --backend svf --out tarvik.ini|tarvik.ini"
    "cert ${ORMELT} --examine --out tarvik.ini|tarvik.ini"
    "cert ${ORMELT} --examine --out ${WORK}/elsewhere/cert.trace --dump tarvik.ini|tarvik.ini"
    "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out tarvik.ini|tarvik.ini"
    "puf ${ORMELT} --out tarvik.ini|tarvik.ini"
    "test --device GENERIC:0x0234ABCD:10 --device GENERIC:0x020A40DD:10 --target 1 --backend svf --out tarvik.ini|tarvik.ini|TARVIK_INI=${EXAMPLES}/test_position_1.ini"
    "jam-play ${EXAMPLES}/idcode.jam ${B} --flash QSPI_16MB_A --flash-out tarvik.ini|tarvik.ini"
    "svf-play ${EXAMPLES}/idcode.jam ${B} --card-out ${D}/../no_settings/tarvik.ini|${D}/../no_settings/tarvik.ini"
    "puf ${ORMELT} --out tarvik.ini|tarvik.ini|TARVIK_INI=${T}/other.ini|${T}"
    "${QSPI} --ops EXAMINE --image ${IMAGE} --examine-out ${T}/tarvik.ini|${T}/tarvik.ini|TARVIK_INI=${T}/other.ini|${T}")
  if(EMULATOR)  # names that differ in case alone name one file under Windows
    list(APPEND settings_runs "puf ${ORMELT} --out TARVIK.INI|TARVIK.INI")
  endif()
  foreach(run IN LISTS settings_runs)
    table_row("${run}" command_line output environment run_directory)
    if(NOT run_directory)
      set(run_directory ${D})
    endif()
    expect_run("${command_line} in ${run_directory}" 2 "^tarvik-host: the output '${output}' ${settings_name}\n$"
               "${command_line}")
    # The chain and test commands say what they are about first, which is no device work.
    if(NOT (out STREQUAL "" OR (command_line MATCHES "^(chain|test) " AND NOT out MATCHES "  object |written|passed")))
      message(FATAL_ERROR "${command_line} worked on the device first:\n${out}")
    endif()
    file(GLOB made ${D}/* ${WORK}/elsewhere/*)
    file(READ ${T}/tarvik.ini kept)
    if(made OR NOT kept STREQUAL "# the settings of runs without TARVIK_INI\n")
      message(FATAL_ERROR "${command_line}: wrote the settings file (${made})")
    endif()
  endforeach()
  set(environment)
  set(run_directory)
  expect_no_leftovers("outputs named as the settings file")
  # The name is the working folder's alone: in another folder it is an output like any other.
  set(run_directory ${D})
  expect_run("tarvik.ini elsewhere" 0 "" "puf ${ORMELT} --out ${WORK}/elsewhere/tarvik.ini")
  set(run_directory)
  if(NOT EXISTS ${WORK}/elsewhere/tarvik.ini)
    message(FATAL_ERROR "tarvik.ini in another folder was not written:\n${out}")
  endif()

  # The trace dump names the output it became, not the file written on the way.
  # Under wine, a run that ended well without its last line was the emulator's spoiling: tried again.
  # A host that does not print the line fails every try, and the test.
  foreach(try 1 2 3)
    expect_run("trace dump" 0 "" "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out ${WORK}/device.trace")
    if(out MATCHES "\nTrace log [^\n]*\n$")
      break()
    elseif(NOT EMULATOR OR try EQUAL 3)
      message(FATAL_ERROR "trace dump: the run ended without its last line\n${out}")
    endif()
    message(STATUS "trace dump: the run ended without its last line under the emulator; trying again\n${out}")
  endforeach()
  file(READ ${WORK}/device.trace.txt dump)
  foreach(text "${out}" "${dump}")
    if(NOT text MATCHES "\nOutput File +: ${WORK}/device.trace.txt\n" OR text MATCHES "partial")
      message(FATAL_ERROR "the dump names another file:\n${text}")
    endif()
  endforeach()

elseif(PART STREQUAL "secret_outputs")
  # PUF data and a wrapped key are for their owner's eyes only, whatever the umask: the file and
  # the file it is written through, new or in place of a wider one. The run writes the device's
  # bytes, all of them, into the output and no other file.
  set(secret_runs "puf ${ORMELT} --out ${WORK}/puf.bin"
                  "puf ${ORMELT} --wrapped-key --certificate ${EXAMPLES}/wrapped_key.ccert --out ${WORK}/wkey.bin")
  foreach(run IN LISTS secret_runs)
    separate_arguments(args UNIX_COMMAND "${run}")
    list(GET args -1 path)
    set(first)
    foreach(over new wider)
      file(GLOB before LIST_DIRECTORIES true ${WORK}/*)
      if(over STREQUAL "wider")
        file(WRITE ${path} "the user's earlier file\n")
        file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
      execute_process(COMMAND sh -c "umask 0; exec \"$0\" \"$@\"" ${HOST} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      execute_process(COMMAND stat -c %a ${path} OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
      file(SIZE ${path} size)
      file(READ ${path} content HEX)
      file(GLOB after LIST_DIRECTORIES true ${WORK}/*)
      list(APPEND before ${path})
      list(REMOVE_DUPLICATES before)
      list(SORT before)
      if(NOT rc EQUAL 0 OR NOT mode STREQUAL "600" OR NOT out MATCHES "\n${size} bytes of [a-zA-Z ]+ written to ${path}\n"
         OR NOT after STREQUAL before OR (first AND NOT content STREQUAL first))
        message(FATAL_ERROR "${path} (${over}): exit ${rc}, mode ${mode}, ${size} bytes, files ${after}\n${out}${err}")
      endif()
      set(first "${content}")
    endforeach()
    file(REMOVE ${path})
  endforeach()
  # Other outputs keep following the umask.
  execute_process(COMMAND sh -c "umask 022; exec \"$0\" \"$@\"" ${HOST} chain --device ORMELT:0x0341B0DD:10 --key ORMELT:SRAM:PROGRAM
                          --backend svf --bitstream ${IMAGE} --out ${WORK}/demo.svf RESULT_VARIABLE rc OUTPUT_QUIET)
  execute_process(COMMAND stat -c %a ${WORK}/demo.svf OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT mode STREQUAL "644")
    message(FATAL_ERROR "demo.svf: exit ${rc}, mode ${mode}")
  endif()

elseif(PART STREQUAL "output_replacement")
  # A replaced output keeps its mode, whatever the umask, and never becomes wider (a secret output
  # is readable by its owner alone, see secret_outputs); a trace log written by the library itself
  # and its dump keep theirs too.
  function(mode_of path var)
    execute_process(COMMAND stat -c %a ${path} OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(${var} "${mode}" PARENT_SCOPE)
  endfunction()
  function(run_with_umask what umask command_line)
    separate_arguments(args UNIX_COMMAND "${command_line}")
    execute_process(COMMAND sh -c "umask ${umask}; exec \"$0\" \"$@\"" ${HOST} ${args}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE run_out ERROR_VARIABLE run_err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${what}: exit ${rc}\n${run_out}${run_err}")
    endif()
  endfunction()
  # The image bounds what is examined to its size.
  set(EXAMINE "${QSPI} --ops EXAMINE --image ${IMAGE} --examine-out ${WORK}/flash.bin")
  file(SIZE ${IMAGE} image_size)
  foreach(mode 600 640 604)
    foreach(umask 0 077)
      file(WRITE ${WORK}/flash.bin "the user's own file\n")
      execute_process(COMMAND chmod ${mode} ${WORK}/flash.bin)
      run_with_umask("examine over mode ${mode}, umask ${umask}" ${umask} "${EXAMINE}")
      mode_of(${WORK}/flash.bin now)
      file(SIZE ${WORK}/flash.bin size)
      if(NOT now STREQUAL mode OR NOT size EQUAL image_size)
        message(FATAL_ERROR "examine over mode ${mode}, umask ${umask}: mode ${now}, ${size} bytes")
      endif()
    endforeach()
  endforeach()
  file(WRITE ${WORK}/device.trace "the user's own log\n")
  file(WRITE ${WORK}/device.trace.txt "the user's own dump\n")
  execute_process(COMMAND chmod 600 ${WORK}/device.trace)
  execute_process(COMMAND chmod 640 ${WORK}/device.trace.txt)
  run_with_umask("trace" 0 "trace --device BRISKWATER:0x0362B0DD:10 --firmware --out ${WORK}/device.trace")
  mode_of(${WORK}/device.trace log_mode)
  mode_of(${WORK}/device.trace.txt dump_mode)
  file(READ ${WORK}/device.trace.txt dump)
  if(NOT log_mode STREQUAL "600" OR NOT dump_mode STREQUAL "640" OR NOT dump MATCHES "Programmer Trace Log")
    message(FATAL_ERROR "trace: log mode ${log_mode}, dump mode ${dump_mode}\n${dump}")
  endif()

  # A file with another hard link is refused: a new file in its place would leave the other name with
  # the old data. Both names stay one file with its content.
  file(WRITE ${WORK}/flash.bin "the user's own file\n")
  file(REMOVE ${WORK}/other_name.bin)
  file(CREATE_LINK ${WORK}/flash.bin ${WORK}/other_name.bin)
  expect_run("examine over a hard link" 2
             "^tarvik-host: '${WORK}/flash.bin' has 2 hard links: a new file in its place would leave the other names with the old data \\(remove them, or write to another name\\)\n"
             "${EXAMINE}")
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "examine over a hard link worked on the device first:\n${out}")
  endif()
  file(READ ${WORK}/other_name.bin kept)
  execute_process(COMMAND stat -c %h ${WORK}/flash.bin OUTPUT_VARIABLE links OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kept STREQUAL "the user's own file\n" OR NOT links EQUAL 2)
    message(FATAL_ERROR "examine over a hard link: '${kept}', ${links} links")
  endif()

  # A file the user may not write is refused with the reason, and so is one of another user that a
  # file written in its place would take from them; root replaces another user's file as theirs.
  # Root may write anything: the refusals run as an unprivileged user where there is one to be.
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(as_user)
  if(uid STREQUAL "0")
    find_program(SETPRIV setpriv)
    if(SETPRIV)
      set(as_user ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups)
    endif()
  endif()
  set(U ${WORK}/user)
  file(MAKE_DIRECTORY ${U})
  execute_process(COMMAND chmod 777 ${U})
  separate_arguments(examine_args UNIX_COMMAND "${QSPI} --ops EXAMINE --image ${IMAGE} --examine-out")
  if(NOT uid STREQUAL "0" OR as_user)
    file(WRITE ${U}/read_only.bin "the user's own file\n")
    execute_process(COMMAND chmod 444 ${U}/read_only.bin)
    if(as_user)
      execute_process(COMMAND chown 65534:65534 ${U}/read_only.bin)
    endif()
    set(refusals "read_only.bin|cannot write '${U}/read_only.bin': Permission denied\n")
    if(as_user)
      file(WRITE ${U}/root_s.bin "the user's own file\n")
      execute_process(COMMAND chmod 666 ${U}/root_s.bin)
      list(APPEND refusals
        "root_s.bin|cannot write '${U}/root_s.bin': a file written in its place cannot keep its owner and group: Operation not permitted\n")
    endif()
    foreach(refusal IN LISTS refusals)
      table_row("${refusal}" name reason)
      execute_process(COMMAND ${as_user} ${HOST} ${examine_args} ${U}/${name}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      file(READ ${U}/${name} kept)
      if(NOT rc EQUAL 2 OR NOT err MATCHES "^tarvik-host: ${reason}" OR NOT out STREQUAL ""
         OR NOT kept STREQUAL "the user's own file\n")
        message(FATAL_ERROR "examine over ${name}: exit ${rc}, file '${kept}'\n${out}${err}")
      endif()
    endforeach()
    expect_no_leftovers("refused replacements")
  endif()
  if(uid STREQUAL "0")
    file(WRITE ${U}/theirs.bin "the user's own file\n")
    execute_process(COMMAND chown 65534:65534 ${U}/theirs.bin)
    execute_process(COMMAND chmod 640 ${U}/theirs.bin)
    execute_process(COMMAND ${HOST} ${examine_args} ${U}/theirs.bin RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    execute_process(COMMAND stat -c "%u:%g %a %s" ${U}/theirs.bin OUTPUT_VARIABLE kept OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR NOT kept STREQUAL "65534:65534 640 ${image_size}")
      message(FATAL_ERROR "root replacing another user's file: exit ${rc}, ${kept}\n${err}")
    endif()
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
    table_row("${run}" signal status temporary command_line)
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

  # What was printed before the interrupt reaches the file or pipe standard output goes to, before
  # the interrupt's line: here that the flash was erased. The host is signalled once the library's
  # debug text (on standard error) shows the second key at work.
  # 2 MiB: the erase takes a moment, the programming longer than the host takes to see it start.
  string(REPEAT "interrupted image 0123456789abcdef" 65536 image)
  file(WRITE ${WORK}/image.bin "${image}")
  separate_arguments(args UNIX_COMMAND "${SFL} --ops ERASE,PROGRAM,VERIFY --image ${WORK}/image.bin")
  foreach(sink file pipe)
    file(REMOVE ${WORK}/out.txt ${WORK}/err.txt ${WORK}/pipe)
    if(sink STREQUAL "file")
      set(start "TARVIK_DEBUG=1 \"$0\" \"$@\" > ${WORK}/out.txt 2> ${WORK}/err.txt & pid=$!")
    else()
      set(start "mkfifo ${WORK}/pipe; cat ${WORK}/pipe > ${WORK}/out.txt & reader=$!
        TARVIK_DEBUG=1 \"$0\" \"$@\" > ${WORK}/pipe 2> ${WORK}/err.txt & pid=$!")
    endif()
    execute_process(COMMAND sh -c "
      ${start}
      tries=0
      while [ \"$(grep -c 'I am TARVIK_API_PGM' ${WORK}/err.txt 2> /dev/null)\" != 2 ]; do
        tries=$((tries + 1))
        if [ $tries -gt 6000 ] || ! kill -0 $pid 2> /dev/null; then echo 'the second key was not seen' >&2; exit 99; fi
        sleep 0.01
      done
      kill -INT $pid
      wait $pid
      status=$?
      [ -z \"$reader\" ] || wait $reader
      exit $status" ${HOST} ${args}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    file(READ ${WORK}/out.txt out)
    file(READ ${WORK}/err.txt host_err)
    if(NOT rc EQUAL 130 OR NOT host_err MATCHES "tarvik-host: interrupted\n$"
       OR NOT out MATCHES "^ERASE of serial flash [^\n]*\n(.*\n)*ERASE succeeded\nPROGRAM of serial flash [^\n]*\n")
      message(FATAL_ERROR "interrupted with standard output to a ${sink}: exit ${rc}\n${err}${out}")
    endif()
  endforeach()

elseif(PART STREQUAL "user_input")
  # Every number of an option or a file's field is read whole, without wrapping, within its range,
  # and a refusal names the option or field; --target and a chain file's 'target' line must agree,
  # and a file has one. Each is refused before anything runs or is written.
  file(WRITE ${WORK}/target.chain "ORMELT 0x0341B0DD 10\ntarget 4294967296\n")
  file(WRITE ${WORK}/mask.fuses "bank 1 4\nrow 0x11 0xFFx\n")
  file(WRITE ${WORK}/two.chain "ORMELT 0x0234ABCD 10\nORMELT 0x0341B0DD 10\ntarget 1\n")
  file(WRITE ${WORK}/twice.chain "ORMELT 0x0234ABCD 10\nORMELT 0x0341B0DD 10\ntarget 1\n\n# again\ntarget 1\n")
  set(CONFIGURE "configure --bitstream ${IMAGE}")
  set(input_runs
    "${SFL} --ops ERASE --flashes 1abc|invalid --flashes '1abc' \\(1 to 3, decimal or 0x hex\\)"
    "${SFL} --ops ERASE --flashes 4294967297|invalid --flashes '4294967297' \\(1 to 3, decimal or 0x hex\\)"
    "${SFL} --ops ERASE --flashes 0|invalid --flashes '0' \\(1 to 3, decimal or 0x hex\\)"
    "puf ${ORMELT} --puf-type 4294967295 --out ${WORK}/puf.bin|invalid --puf-type '4294967295' \\(0 to 255, decimal or 0x hex\\)"
    "puf ${ORMELT} --puf-type 0x1_0 --out ${WORK}/puf.bin|invalid --puf-type '0x1_0' \\(0 to 255, decimal or 0x hex\\)"
    "${CARD} --ops ERASE --card-size 18446744073709551616|invalid --card-size '18446744073709551616' \\(a number of at least 1, decimal or 0x hex\\)"
    "${CARD} --ops ERASE --card-size 1GiB|invalid --card-size '1GiB' \\(a number of at least 1, decimal or 0x hex\\)"
    "${CARD} --ops PROGRAM --partitions 0x100000x:${IMAGE}|invalid --partitions '0x100000x:${IMAGE}' \\(ADDRESS:FILE, the ADDRESS a 64-bit number, decimal or 0x hex\\)\n"
    "${CARD} --ops PROGRAM --partitions 18446744073709552128:${IMAGE}|invalid --partitions '18446744073709552128:"
    "${CARD} --ops PROGRAM --partitions 0x100000:${IMAGE},,0x200000:${EXAMPLES}/compact.ccert|invalid --partitions '' "
    "${CARD} --ops PROGRAM --partitions 0x100100:${IMAGE}|invalid --partitions '0x100100:${IMAGE}' \\(a partition is ADDRESS:FILE with a sector address past the table: a multiple of 512 from 512\\)\n"
    "${CARD} --ops PROGRAM --partitions 0x3FFFFE00:${IMAGE}|--partitions 0x3FFFFE00:${IMAGE} does not fit on the card: 16384 bytes from byte 1073741312, on a card of 1073741824 bytes\n"
    "svf-play ${IMAGE} ${ORMELT} --card-in 1x0:${IMAGE}|invalid --card-in '1x0:${IMAGE}' \\(ADDRESS:FILE, the ADDRESS a 64-bit number, decimal or 0x hex\\)\n"
    "jam-play ${IMAGE} ${ORMELT} --card-in 0x3FFFFFFF:${IMAGE}|--card-in 0x3FFFFFFF:${IMAGE} does not fit on the card: 16384 bytes from byte 1073741823, on a card of 1073741824 bytes\n"
    "util ${ORMELT} --firmware --send 0x10,0xZZ|invalid --send word '0xZZ' \\(a 32-bit number, hex with or without 0x\\)\n"
    "util ${ORMELT} --firmware --send 10,,20|invalid --send word '' "
    "util ${ORMELT} --firmware --send 100000000|invalid --send word '100000000' "
    "fuse ${ORMELT} --fuses ${WORK}/mask.fuses --key ORMELT:VOL_FUSE:PROGRAM|${WORK}/mask.fuses:2: invalid MASK '0xFFx' \\(a 32-bit number, decimal or 0x hex\\)"
    "chain --chain ${WORK}/target.chain|${WORK}/target.chain:2: invalid target '4294967296' \\(a 32-bit number, decimal or 0x hex\\)"
    "chain ${ORMELT} --target -1|invalid --target '-1' \\(a 32-bit number, decimal or 0x hex\\)"
    "chain --device ORMELT:0x1FFFFFFFF:10|invalid IDCODE '0x1FFFFFFFF' \\(a 32-bit number, decimal or 0x hex\\)"
    "chain ${ORMELT} --key ORMELT:SRAM:PROGRAM --backend svf --bitstream ${IMAGE} --out ${WORK}/x.svf --tck 2147483648|invalid TCK frequency '2147483648' \\(1 to 2147483647, decimal or 0x hex\\)"
    "keys ORMELT 0x100000000|invalid operation mask '0x100000000' \\(a 32-bit number, decimal or 0x hex\\)"
    "${CONFIGURE} --target 0 --chain ${WORK}/two.chain|${WORK}/two.chain:3: 'target 1' contradicts --target 0: give the target once"
    "${CONFIGURE} --chain ${WORK}/two.chain --target 0|--target 0 contradicts the chain file's 'target 1' \\(${WORK}/two.chain:3\\): give the target once"
    "${CONFIGURE} --chain ${WORK}/twice.chain|${WORK}/twice.chain:6: a second 'target' line \\(the first is ${WORK}/twice.chain:3\\)"
    "${CONFIGURE} --device ORMELT:0x0341B0DD:10 --target 0 --target 1|--target is given twice \\('0', then '1'\\): it takes one value\n"
    "${CONFIGURE} --chain ${WORK}/two.chain --chain ${WORK}/target.chain|--chain is given twice \\('${WORK}/two.chain', then '${WORK}/target.chain'\\): a run takes one chain file\n"
    "${CONFIGURE} --chain ${WORK}/two.chain --device ORMELT:0x0341B0DD:10 --chain ${WORK}/two.chain|--chain is given twice")
  foreach(run IN LISTS input_runs)
    table_row("${run}" command_line reason)
    expect_run("${command_line}" 2 "^tarvik-host: ${reason}" "${command_line}")
    if(NOT out STREQUAL "")
      message(FATAL_ERROR "${command_line} ran:\n${out}")
    endif()
  endforeach()
  if(EXISTS ${WORK}/puf.bin OR EXISTS ${WORK}/x.svf)
    message(FATAL_ERROR "a refused run wrote its output")
  endif()
  expect_no_leftovers("refused input")
  # A settings file is read within a bound: one that fills it gives its last line; past it, the
  # TARVIK_INI one or the working folder's is refused with its name and the bound before any work,
  # a huge one without being read.
  set(TEST_CHAIN "--device GENERIC:0x0234ABCD:10 --device GENERIC:0x020A40DD:10 --target 1")
  set(last "pgm_uni_engine_test_device_pos = 1\n")
  string(LENGTH "${last}" last_size)
  math(EXPR fill "65536 - ${last_size} - 1")
  string(REPEAT "#" ${fill} comment)
  file(MAKE_DIRECTORY ${WORK}/settings)
  file(WRITE ${WORK}/full.ini "${comment}\n${last}")
  file(WRITE ${WORK}/settings/tarvik.ini "#${comment}\n${last}")
  set(bound "a settings file may hold")
  set(settings_runs
    "0|TARVIK_INI=${WORK}/full.ini||^$"
    "2|TARVIK_INI=${WORK}/settings/tarvik.ini||^tarvik-host: settings file '${WORK}/settings/tarvik.ini' has 65537 bytes, more than the 65536 ${bound} \\(TARVIK_INI\\)\n"
    "2||${WORK}/settings|^tarvik-host: settings file 'tarvik.ini' has 65537 bytes, more than the 65536 ${bound}\n")
  if(NOT EMULATOR)
    execute_process(COMMAND truncate -s 4G ${WORK}/huge.ini RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "no sparse file of 4 GiB")
    endif()
    list(APPEND settings_runs
      "2|TARVIK_INI=${WORK}/huge.ini||^tarvik-host: settings file '${WORK}/huge.ini' has 4294967296 bytes, more than the 65536 ${bound} \\(TARVIK_INI\\)\n")
  endif()
  foreach(run IN LISTS settings_runs)
    table_row("${run}" status environment run_directory reason)
    expect_run("settings ${environment}${run_directory}" ${status} "${reason}" "test ${TEST_CHAIN}")
    if((status EQUAL 0 AND NOT out MATCHES ", pgm_uni_engine_test_device_pos 1\nGENERIC:TEST:PROGRAM passed\n$")
       OR (NOT status EQUAL 0 AND NOT out STREQUAL ""))
      message(FATAL_ERROR "settings ${environment}${run_directory}:\n${out}")
    endif()
  endforeach()
  set(environment)
  set(run_directory)
  file(REMOVE ${WORK}/huge.ini)

  # Where the two agree, the target is theirs.
  expect_run("agreeing targets" 0 "" "${CONFIGURE} --chain ${WORK}/two.chain --target 1")
  if(NOT out MATCHES "^Configuring device 2 ")
    message(FATAL_ERROR "agreeing targets:\n${out}")
  endif()
  # A --device given before the chain file still follows the file's devices, so the file's
  # 'target' line names the device it was written for, not the one the option put in its place.
  expect_run("device before the chain file" 0 "" "chain --device BRISKWATER:0x0345BCDE:10 --chain ${WORK}/two.chain")
  if(NOT out MATCHES "device 2 +position 1 +ORMELT +IDCODE 0x0341B0DD[^\n]*<- target\n +device 3 +position 2 +BRISKWATER")
    message(FATAL_ERROR "device before the chain file:\n${out}")
  endif()

elseif(PART STREQUAL "repeated_options")
  # An option of one value given a second time is refused, with both values, before anything runs
  # or is written, on every command, the players and sweep: the last one never quietly wins, nor does
  # a second equal one pass. An output named by either value is neither made nor replaced.
  set(KEPT "the user's own file\n")
  file(WRITE ${WORK}/kept.out "${KEPT}")
  set(NEW ${WORK}/new)
  set(CARD_B "--device BRISKWATER:0x0362B0DD:10")
  set(TEST_CHAIN "--device GENERIC:0x0234ABCD:10 --device GENERIC:0x020A40DD:10 --target 1")
  set(PLAY_JAM "jam-play ${EXAMPLES}/idcode.jam")
  set(PLAY_SVF "svf-play ${EXAMPLES}/idcode.jam")
  # Each row: a run that is whole without the option, the option, and its two values.
  set(repeated_runs
    "${QSPI} --image ${IMAGE} --backend svf --out ${NEW}.svf|--ops|ERASE|PROGRAM"
    "${QSPI} --ops PROGRAM|--image|${IMAGE}|${EXAMPLES}/compact.ccert"
    "${QSPI} --ops PROGRAM --image ${IMAGE} --backend jam|--out|${NEW}.jam|${WORK}/kept.out"
    "qspi ${CARD_B} --ops PROGRAM --image ${IMAGE} --backend svf --out ${NEW}.svf|--flash|QSPI_16MB_A|QSPI_16MB_A"
    "${QSPI} --ops EXAMINE --image ${IMAGE}|--examine-out|${WORK}/kept.out|${NEW}.bin"
    "configure ${ORMELT} --bitstream ${IMAGE} --out ${NEW}.svf|--backend|svf|jam"
    "configure ${ORMELT} --backend svf --out ${NEW}.svf|--bitstream|${IMAGE}|${IMAGE}"
    "configure ${ORMELT} --bitstream ${IMAGE} --backend svf --out ${NEW}.svf|--tck|1000000|2000000"
    "configure ${ORMELT} --bitstream ${IMAGE}|--target|0|0"
    "chain ${ORMELT} --bitstream ${IMAGE} --backend svf --out ${NEW}.svf|--key|ORMELT:SRAM:PROGRAM|ORMELT:PR:PROGRAM"
    "fuse ${ORMELT} --key ORMELT:VOL_PUBKEY:PROGRAM --backend jam --out ${NEW}.jam|--key-data|${EXAMPLES}/sha384.key|${EXAMPLES}/compact.ccert"
    "fuse ${ORMELT} --key ORMELT:VOL_FUSE:PROGRAM|--fuses|${EXAMPLES}/fuse_banks.fuses|${EXAMPLES}/fuse_banks.fuses"
    "cert ${ORMELT} --examine --out ${NEW}.trace|--certificate|${EXAMPLES}/compact.ccert|${EXAMPLES}/wrapped_key.ccert"
    "cert ${ORMELT} --hps --out ${NEW}.trace|--dump|${NEW}.txt|${WORK}/kept.out"
    "puf ${ORMELT}|--out|${WORK}/kept.out|${NEW}.bin"
    "puf ${ORMELT} --out ${NEW}.bin|--puf-type|1|2"
    "${SFL} --ops PROGRAM --image ${IMAGE}|--flashes|1|1"
    "${CARD} --ops PROGRAM --backend svf --out ${NEW}.svf|--partitions|0x100000:${IMAGE}|0x200000:${IMAGE}"
    "${SDMMC} --ops ERASE|--card-size|1073741824|2147483648"
    "trace --device BRISKWATER:0x0362B0DD:10 --firmware|--out|${NEW}.trace|${WORK}/kept.out"
    "util ${CARD_B} --firmware|--send|0x10|0x11"
    "util ${CARD_B} --firmware|--status|CONFIG|PR"
    "test ${TEST_CHAIN} --backend svf|--out|${NEW}.svf|${NEW}2.svf"
    "${PLAY_JAM} ${ORMELT}|--action|CHECK|CHECK"
    "${PLAY_JAM} ${ORMELT}|--max-statements|10|1000000"
    "${PLAY_JAM} ${ORMELT}|--max-memory|1000000|0"
    "${PLAY_JAM} ${CARD_B} --flash QSPI_16MB_A|--flash-out|${NEW}.bin|${WORK}/kept.out"
    "${PLAY_JAM} ${CARD_B}|--flash|QSPI_16MB_A|QSPI_16MB_A"
    "${PLAY_SVF} ${CARD_B}|--card-out|${WORK}/kept.out|${NEW}.bin"
    "${PLAY_SVF} ${CARD_B} --flash QSPI_16MB_A|--flash-in|${IMAGE}|${EXAMPLES}/compact.ccert"
    "${PLAY_SVF} ${CARD_B} --card-out ${NEW}.bin|--card-size|1073741824|1073741824"
    "${PLAY_SVF} ${CARD_B}|--fuses|${EXAMPLES}/fuse_banks.fuses|${EXAMPLES}/fuse_banks.fuses"
    "${PLAY_SVF} ${ORMELT}|--tck|1000000|1000000"
    "sweep|--keys|BRISKWATER:SDM_SDMMC:|BRISKWATER:SDM_QSPI:")
  foreach(run IN LISTS repeated_runs)
    table_row("${run}" command_line option first second)
    set(command_line "${command_line} ${option} ${first} ${option} ${second}")
    regex_quote("${option} is given twice ('${first}', then '${second}'): it takes one value" reason)
    expect_run("${command_line}" 2 "^tarvik-host: ${reason}\nRun 'tarvik-host --help' for usage.\n$" "${command_line}")
    file(GLOB made ${NEW}*)
    file(READ ${WORK}/kept.out kept)
    if(NOT out STREQUAL "" OR made OR NOT kept STREQUAL KEPT)
      message(FATAL_ERROR "${command_line}: ran, or made or changed an output (${made}):\n${out}")
    endif()
  endforeach()
  expect_no_leftovers("options given twice")

elseif(PART STREQUAL "card_placement")
  # Files placed on a card by address, --card-in of the players and --partitions of sdmmc, are
  # placed by their sizes before any is read: two that share a byte, or one file given twice (under
  # any spelling), are refused with both, before anything runs or an output is written; files that
  # only touch are placed side by side.
  set(W ${WORK})
  string(REPEAT "a" 1000 a)
  string(REPEAT "b" 600 b)
  file(WRITE ${W}/a.bin "${a}")
  file(WRITE ${W}/b.bin "${b}")
  file(WRITE ${W}/b2.bin "${b}")
  file(WRITE ${W}/empty.bin "")
  set(KEPT "the user's own card\n")
  file(WRITE ${W}/kept.out "${KEPT}")
  set(CARD_B "--device BRISKWATER:0x0362B0DD:10 --firmware")
  set(PLAYED "${EXAMPLES}/idcode.jam ${CARD_B} --card-out ${W}/kept.out")
  set(OVER "each byte of the card takes one file")
  set(SAME "name the same file: give each file once")
  # Each row: the command, the files, the refusal.
  set(placement_runs
    "jam-play ${PLAYED}|--card-in 0x100000:${W}/a.bin --card-in 0x100100:${W}/b.bin|--card-in '0x100000:${W}/a.bin' and '0x100100:${W}/b.bin' overlap at bytes 0x100100 to 0x100357: ${OVER}"
    "jam-play ${PLAYED}|--card-in 0x100100:${W}/b.bin --card-in 0x100000:${W}/a.bin|--card-in '0x100100:${W}/b.bin' and '0x100000:${W}/a.bin' overlap at bytes 0x100100 to 0x100357: ${OVER}"
    "jam-play ${PLAYED}|--card-in 0x100000:${W}/a.bin --card-in 0x1003E7:${W}/b.bin|overlap at bytes 0x1003E7 to 0x1003E7: ${OVER}"
    "jam-play ${PLAYED}|--card-in 0x100000:${W}/a.bin --card-in 0x100010:${W}/b.bin|overlap at bytes 0x100010 to 0x100267: ${OVER}"
    "jam-play ${PLAYED}|--card-in 0x100000:${W}/a.bin --card-in 0x200000:${W}/b.bin --card-in 0x100300:${W}/b2.bin|--card-in '0x100000:${W}/a.bin' and '0x100300:${W}/b2.bin' overlap at bytes 0x100300 to 0x1003E7: ${OVER}"
    "jam-play ${PLAYED}|--card-in 0xFFFFFFFFFFFFFF00:${W}/a.bin --card-in 0xFFFFFFFFFFFFFFF0:${W}/b.bin|overlap at bytes 0xFFFFFFFFFFFFFFF0 to 0xFFFFFFFFFFFFFFFF: ${OVER}"
    "jam-play ${PLAYED}|--card-in 0x100000:${W}/a.bin --card-in 0x100000:${W}/a.bin|--card-in '0x100000:${W}/a.bin' and '0x100000:${W}/a.bin' ${SAME}"
    "jam-play ${PLAYED}|--card-in 0x100000:${W}/a.bin --card-in 0x200000:${W}/./a.bin|--card-in '0x100000:${W}/a.bin' and '0x200000:${W}/./a.bin' ${SAME}"
    "svf-play ${PLAYED}|--card-in 0:${W}/empty.bin --card-in 0:${W}/empty.bin|--card-in '0:${W}/empty.bin' and '0:${W}/empty.bin' ${SAME}"
    "svf-play ${PLAYED}|--card-in 0x100100:${W}/b.bin --card-in 0x100000:${W}/a.bin|and '0x100000:${W}/a.bin' overlap at bytes 0x100100 to 0x100357: ${OVER}"
    "${CARD} --ops ERASE,PROGRAM,VERIFY,EXAMINE --examine-out ${W}/kept.out|--partitions 0x100000:${W}/a.bin,0x100200:${W}/b.bin|--partitions '0x100000:${W}/a.bin' and '0x100200:${W}/b.bin' overlap at bytes 0x100200 to 0x1003E7: ${OVER}"
    "${CARD} --ops PROGRAM --backend svf --out ${W}/new.svf|--partitions 0x100000:${W}/a.bin,0x200000:${W}/a.bin|--partitions '0x100000:${W}/a.bin' and '0x200000:${W}/a.bin' ${SAME}")
  foreach(run IN LISTS placement_runs)
    table_row("${run}" command files reason)
    set(command_line "${command} ${files}")
    regex_quote("${reason}" reason)
    expect_run("${command_line}" 2 "^tarvik-host: [^\n]*${reason}\n" "${command_line}")
    file(READ ${W}/kept.out kept)
    if(NOT out STREQUAL "" OR NOT kept STREQUAL KEPT OR EXISTS ${W}/new.svf)
      message(FATAL_ERROR "${command_line}: ran, or wrote an output:\n${out}")
    endif()
  endforeach()
  expect_no_leftovers("files placed over each other")
  # Files that touch: each byte holds its own file's.
  expect_run("files side by side" 0 "" "jam-play ${EXAMPLES}/idcode.jam ${ORMELT} --card-in 0x100000:${W}/a.bin --card-in 0x1003E8:${W}/b.bin --card-out ${W}/card.bin")
  file(SIZE ${W}/card.bin size)
  file(READ ${W}/card.bin held OFFSET 1048576 LIMIT 1600)
  if(NOT size EQUAL 1050176 OR NOT held STREQUAL "${a}${b}")
    message(FATAL_ERROR "files side by side: a card of ${size} bytes\n${out}")
  endif()
  # An empty file takes no byte of the card, even at an address inside another file.
  expect_run("an empty file inside another" 0 "" "jam-play ${EXAMPLES}/idcode.jam ${ORMELT} --card-in 0x100000:${W}/a.bin --card-in 0x100064:${W}/empty.bin --card-out ${W}/card.bin")
  file(READ ${W}/card.bin held OFFSET 1048576 LIMIT 1000)
  if(NOT held STREQUAL "${a}")
    message(FATAL_ERROR "an empty file inside another: the card does not hold a.bin\n${out}")
  endif()
  expect_run("partitions side by side" 0 "" "${CARD} --ops ERASE,PROGRAM,VERIFY --partitions 0x100000:${W}/a.bin,0x100400:${W}/b.bin")
  if(NOT out MATCHES "\nVERIFY succeeded\n$")
    message(FATAL_ERROR "partitions side by side:\n${out}")
  endif()

elseif(PART STREQUAL "streams")
  # Standard output carries the run and its results, standard error every failure and error: the
  # library's error messages, the line that says what failed, a played file's mismatch or error (a
  # played program's PRINT lines are the run's; its failing exit code goes to standard error with
  # the last line it printed, the chain mismatch of a written program among them). Both into one
  # file keep their order.
  expect_run("the SVF to play" 0 "" "chain ${ORMELT} --key ORMELT:SRAM:PROGRAM --backend svf --bitstream ${IMAGE} --out ${WORK}/demo.svf")
  expect_run("the JAM to play" 0 "" "chain ${ORMELT} --key ORMELT:SRAM:PROGRAM --backend jam --bitstream ${IMAGE} --out ${WORK}/demo.jam")
  file(WRITE ${WORK}/undeclared.jam "ACTION A = P;\nPROCEDURE P;\nx = 1;\nENDPROC;\n")
  file(WRITE ${WORK}/empty.svf "")
  file(WRITE ${WORK}/malformed.svf "SDR 8 TDI (0);\nSTATE RESET;\n")
  set(mismatch "Error: The device chain does not match the program's\\. Expected JTAG ID code 54636765 for device 1, but found JTAG ID code 54636766\\.")
  set(stream_runs
    "1|svf-play ${WORK}/demo.svf --device ORMELT:0x0341B0DE:10|statements? played\n|^tarvik-host: ${WORK}/demo.svf:[0-9]+: TDO mismatch at bit [0-9]+ of SDR [0-9]+[^\n]*\n$"
    "2|svf-play ${WORK}/empty.svf ${ORMELT}|\n0 statements played\n$|^tarvik-host: ${WORK}/empty.svf: the file holds no statement\n$"
    "2|svf-play ${WORK}/malformed.svf ${ORMELT}|\n1 statement played\n$|^tarvik-host: ${WORK}/malformed.svf:2: unsupported statement 'STATE'\n$"
    "2|jam-play ${WORK}/undeclared.jam ${ORMELT}|statements executed\n|^tarvik-host: ${WORK}/undeclared.jam:3: 'x' is not declared\n$"
    "1|jam-play ${EXAMPLES}/idcode.jam --device ORMELT:0x0234ABCD:10 --action CHECK|\nnot the expected device\n[0-9]+ statements executed\n$|^Exit code 1 after \"not the expected device\"\n$"
    "1|jam-play ${WORK}/demo.jam --device ORMELT:0x0341B0DE:10|\n${mismatch}\n[0-9]+ statements executed\n$|^Exit code 6 after \"${mismatch}\"\n$"
    "1|configure ${ORMELT} --key ORMELT:PR:PROGRAM --bitstream ${IMAGE}|^Configuring device 1 |^Error \\(18952\\): Error status: [^\n]*\nConfiguration failed\n$"
    "1|${SFL} --ops VERIFY --image ${IMAGE}|^VERIFY of serial flash |^Error \\(19107\\): Verification failed [^\n]*\nVERIFY failed\n$"
    "1|cert ${ORMELT} --certificate ${EXAMPLES}/wrapped_key.ccert|^Running ORMELT:COMPACT_CERT:PROGRAM |^Error \\([0-9]+\\): [^\n]*\n(.*\n)*ORMELT:COMPACT_CERT:PROGRAM failed\n$"
    "1|chain ${ORMELT} --key BRISKWATER:SRAM:PROGRAM|Key BRISKWATER:SRAM:PROGRAM on the hardware back-end for device 1:\n$|^  no algorithm object: the key is not among the keys of device 1 \\(family ORMELT\\)\n$"
    "0|${QSPI} --ops ERASE,BLANK_CHECK|ERASE succeeded\n(.*\n)*BLANK_CHECK succeeded\n$|^$")
  foreach(run IN LISTS stream_runs)
    table_row("${run}" status command_line on_stdout on_stderr)
    expect_run("${command_line}" ${status} "${on_stderr}" "${command_line}")
    if(NOT out MATCHES "${on_stdout}" OR out MATCHES "failed\n|TDO mismatch|(^|\n)Error \\(|no algorithm object")
      message(FATAL_ERROR "${command_line}: standard output\n${out}")
    endif()
  endforeach()
  separate_arguments(args UNIX_COMMAND "configure ${ORMELT} --key ORMELT:PR:PROGRAM --bitstream ${IMAGE}")
  execute_process(COMMAND ${EMULATOR} ${HOST} ${args} OUTPUT_FILE ${WORK}/both.txt ERROR_FILE ${WORK}/both.txt)
  file(READ ${WORK}/both.txt both)
  string(REPLACE "\r\n" "\n" both "${both}")
  if(NOT both MATCHES "^Configuring device 1 [^\n]*\n(.*\n)*Error \\(18952\\)[^\n]*\n(.*\n)*Configuration failed\n$")
    message(FATAL_ERROR "both streams in one file lost their order:\n${both}")
  endif()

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
