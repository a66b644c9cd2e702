# An input file whose size a flash, a card, a back-end or the library bounds is refused by its size
# before any of it is read: a sparse file of gigabytes given to every command and player that takes
# such a file ends at once with exit status 2, its size and the bound, and takes no memory for it;
# a command given wrongly is refused before its file is read; and svf-play refuses a scan past its
# memory budget before the memory is taken. Every output the runs name is left as it was, and
# nothing is left beside it.
#   cmake -DHOST=<tarvik-host> -DEXAMPLES=<tools/examples> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P input_bounds.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)

# Sparse: they take no room on disk, and a run that read one whole would take gigabytes of memory
# and seconds.
set(BIG ${WORK}/big.bin)
set(HUGE ${WORK}/huge.bin)
# A byte short of three cascaded flashes of 64 MiB.
set(SHORT ${WORK}/short.bin)
foreach(file_size "${BIG}|3G" "${HUGE}|5G" "${SHORT}|201326591")
  table_row("${file_size}" path size)
  execute_process(COMMAND truncate -s ${size} ${path} RESULT_VARIABLE made ERROR_VARIABLE made_err)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "cannot make the sparse file ${path}: ${made_err}")
  endif()
endforeach()
# The runs' outputs, there before they run.
set(kept "what the user had before\n")
foreach(name out.jam out.svf out.bin)
  file(WRITE ${WORK}/${name} "${kept}")
endforeach()
# The largest statement a file of one line can hold: 128 MiB for each of the scan's buffers.
file(WRITE ${WORK}/huge_scan.svf "SDR 1073741824 TDI (0) TDO (0) MASK (0) SMASK (0);\n")

# Native runs are timed and their peak memory read: a refusal takes well under a second and a few
# megabytes (the sanitizers' own among them), where reading the file took seconds and gigabytes.
if(NOT EMULATOR)
  find_program(TIME_PROGRAM time PATHS /usr/bin NO_DEFAULT_PATH)
  if(TIME_PROGRAM)
    set(run_wrapper ${TIME_PROGRAM} -f %M -o ${WORK}/peak.txt)
  endif()
endif()

set(O "--device ORMELT:0x0341B0DD:10")
set(B "--device BRISKWATER:0x0362B0DD:10 --firmware")
set(IDCODE_JAM ${EXAMPLES}/idcode.jam)
# command line|what it says after "tarvik-host: "
set(cases
  "configure ${O} --bitstream ${BIG} --backend jam --out ${WORK}/out.jam|the bitstream of 3221225472 bytes is too large for a JAM program \\(at most 268435436 bytes with this chain\\)"
  "chain ${O} --key ORMELT:SRAM:PROGRAM --bitstream ${BIG} --backend jam --out ${WORK}/out.jam|the bitstream of 3221225472 bytes is too large for a JAM program \\(at most 268435436 bytes with this chain\\)"
  "configure ${O} --bitstream ${HUGE} --backend svf --out ${WORK}/out.svf|bitstream '${HUGE}' has 5368709120 bytes, more than the 4294967295 bytes a run takes \\(the library counts them in 32 bits\\)"
  "qspi ${B} --flash QSPI_16MB_A --ops PROGRAM,VERIFY,EXAMINE --image ${BIG} --examine-out ${WORK}/out.bin|image '${BIG}' has 3221225472 bytes, more than the 16777216 bytes of flash QSPI_16MB_A"
  "qspi ${B} --flash QSPI_16MB_A --ops PROGRAM --image ${BIG} --backend jam --out ${WORK}/out.jam|image '${BIG}' has 3221225472 bytes, more than the 16777216 bytes of flash QSPI_16MB_A"
  "sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A --ops PROGRAM,EXAMINE --image ${BIG} --examine-out ${WORK}/out.bin|image '${BIG}' has 3221225472 bytes, more than the 16777216 bytes of flash SFL_16MB_A"
  "sfl --device GENERIC:0x0341B0DD:10 --flash SFL_64MB_B --flashes 3 --ops PROGRAM --image ${SHORT}|--flashes 3 of SFL_64MB_B needs an image of 201326592 bytes, filling every flash \\(3 x 67108864 bytes\\). '${SHORT}' has 201326591"
  "configure ${O} --bitstream ${BIG} --key ORMELT:NO_SUCH:PROGRAM|'ORMELT:NO_SUCH:PROGRAM' is not an algorithm key of device 1 \\(family ORMELT\\)"
  "sdmmc ${B} --ops PROGRAM,EXAMINE --partitions 0x100000:${BIG} --examine-out ${WORK}/out.bin|--partitions 0x100000:${BIG} does not fit on the card: 3221225472 bytes from byte 1048576, on a card of 1073741824 bytes"
  "sdmmc ${B} --ops PROGRAM --card-size 8589934592 --partitions 0x100000:${BIG} --backend jam --out ${WORK}/out.jam|the flash data of 3221225472 bytes at byte address 1048576 ends past byte 2147483646, the last a JAM program addresses"
  "jam-play ${IDCODE_JAM} ${B} --card-in 0:${BIG} --card-out ${WORK}/out.bin|--card-in 0:${BIG} does not fit on the card: 3221225472 bytes from byte 0, on a card of 1073741824 bytes"
  "svf-play ${IDCODE_JAM} ${B} --flash QSPI_16MB_A --flash-out ${WORK}/out.bin --card-in 0x100000:${BIG}|--card-in 0x100000:${BIG} does not fit on the card: 3221225472 bytes from byte 1048576, on a card of 1073741824 bytes"
  "jam-play ${IDCODE_JAM} ${B} --flash QSPI_16MB_A --flash-in ${BIG} --flash-out ${WORK}/out.bin|flash image '${BIG}' has 3221225472 bytes, more than the 16777216 bytes of flash QSPI_16MB_A"
  "cert ${O} --certificate ${BIG}|certificate '${BIG}' has 3221225472 bytes, more than the 8184 bytes a command carries besides its header"
  "puf ${O} --wrapped-key --certificate ${BIG} --out ${WORK}/out.bin|certificate '${BIG}' has 3221225472 bytes, more than the 8188 bytes of one command's data"
  "fuse ${O} --key-data ${BIG} --key ORMELT:VOL_AESKEY:PROGRAM --backend svf --out ${WORK}/out.svf|key data '${BIG}' has 3221225472 bytes, more than the 1024 bytes a key file may hold"
  "svf-play ${WORK}/huge_scan.svf ${B} --flash QSPI_16MB_A --flash-out ${WORK}/out.bin --max-memory 100000000|${WORK}/huge_scan.svf:1: an SDR of 1073741824 bits takes 1073741824 bytes with what the player holds, more than the memory budget of 100000000 bytes \\(--max-memory BYTES changes the budget\\)")
foreach(case IN LISTS cases)
  table_row("${case}" command_line expected)
  separate_arguments(run_args UNIX_COMMAND "${command_line}")
  file(REMOVE ${WORK}/peak.txt)
  string(TIMESTAMP start "%s%f")
  host_run("${command_line}" ${run_args})
  string(TIMESTAMP end "%s%f")
  math(EXPR took_ms "(${end} - ${start}) / 1000")
  if(NOT rc EQUAL 2 OR NOT run_err MATCHES "tarvik-host: ${expected}\n")
    message(FATAL_ERROR "${command_line}: exit ${rc}\n${run_out}${run_err}")
  endif()
  if(NOT EMULATOR AND took_ms GREATER 2000)
    message(FATAL_ERROR "${command_line}: the refusal took ${took_ms} ms")
  endif()
  if(EXISTS ${WORK}/peak.txt)
    file(STRINGS ${WORK}/peak.txt peak_kib REGEX "^[0-9]+$")
    if(NOT peak_kib OR peak_kib GREATER 200000)
      message(FATAL_ERROR "${command_line}: the refusal took ${peak_kib} KiB at its peak")
    endif()
  endif()
  foreach(name out.jam out.svf out.bin)
    file(READ ${WORK}/${name} now)
    if(NOT now STREQUAL kept)
      message(FATAL_ERROR "${command_line}: ${name} was replaced")
    endif()
  endforeach()
  expect_no_leftovers("${command_line}")
endforeach()
file(REMOVE ${BIG} ${HUGE} ${SHORT})
