# Programs an image into the simulated flash behind the SDM with the reference host, verifies it,
# examines the flash back into a file, and checks that the file is the image; then an image that
# ends inside a line of the device's fast write on every back-end, and what the players'
# --flash-out writes and --flash-in reads, an erased flash included.
#   cmake -DHOST=<tarvik-host> -DIMAGE=<file> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P qspi_round_trip.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)
execute_process(COMMAND ${EMULATOR} ${HOST} qspi --device BRISKWATER:0x0362B0DD:10 --firmware --flash QSPI_16MB_A
                        --ops EXAMINE,VERIFY,PROGRAM,ERASE --image ${IMAGE} --examine-out ${WORK}/flash.bin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "ERASE succeeded.*PROGRAM succeeded.*VERIFY succeeded.*EXAMINE succeeded")
  message(FATAL_ERROR "round trip: exit ${rc}\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${IMAGE} ${WORK}/flash.bin RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the examined flash is not the image")
endif()

# A byte count from the settings that programs the first MiB of an image larger than the flash:
# what EXAMINE writes is the flash, never read past it.
string(REPEAT "Z" 17825792 big)
file(WRITE ${WORK}/big.bin "${big}")
file(WRITE ${WORK}/big.ini "PGM_QSPI_BYTE_COUNT=0x100000\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env TARVIK_INI=${WORK}/big.ini
                        ${EMULATOR} ${HOST} qspi --device BRISKWATER:0x0362B0DD:10 --firmware --flash QSPI_16MB_A
                        --ops PROGRAM,VERIFY,EXAMINE --image ${WORK}/big.bin --examine-out ${WORK}/big_flash.bin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(SIZE ${WORK}/big_flash.bin examined)
if(NOT rc EQUAL 0 OR NOT examined EQUAL 16777216)
  message(FATAL_ERROR "image larger than the flash: exit ${rc}, ${examined} bytes examined\n${out}${err}")
endif()

# An image that ends inside a 64-byte line (and a word, past a 64 KiB sector): padded with 0xFF to
# the line's end for ERASE, BLANK_CHECK and PROGRAM on every back-end, which the run says first and
# which keeps the device's fast write; VERIFY and EXAMINE take the image's own bytes.
string(REPEAT "odd image 0123456789abcdefghijklmnopqrstuvwxyz\n" 1500 odd)
string(SUBSTRING "${odd}" 0 70001 odd)
file(WRITE ${WORK}/odd.bin "${odd}")
set(padded "^The image of 70001 bytes is padded with 0xFF to 70016 bytes, whole 64-byte lines of the device's fast write; VERIFY and EXAMINE take its 70001 bytes\n")
set(B --device BRISKWATER:0x0362B0DD:10)
# A run of the host with the library's debug text, which names the program path: `out` is its
# standard output, `all` that and its standard error.
function(run what status)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TARVIK_DEBUG=1 ${EMULATOR} ${HOST} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE run_out ERROR_VARIABLE run_err)
  if(NOT rc EQUAL status)
    message(FATAL_ERROR "${what}: exit ${rc}, expected ${status}\n${run_out}${run_err}")
  endif()
  set(out "${run_out}" PARENT_SCOPE)
  set(all "${run_out}${run_err}" PARENT_SCOPE)
endfunction()
function(check_fast what)
  if(NOT out MATCHES "${padded}" OR NOT all MATCHES "QSPI_WRITE_FAST = 1" OR all MATCHES "programming with QSPI_WRITE")
    message(FATAL_ERROR "${what}: not padded to the fast write\n${all}")
  endif()
endfunction()

run("odd image on hardware" 0 qspi ${B} --firmware --flash QSPI_16MB_A --ops ERASE,BLANK_CHECK,PROGRAM,VERIFY,EXAMINE
    --image ${WORK}/odd.bin --examine-out ${WORK}/odd_flash.bin)
check_fast("odd image on hardware")
file(SIZE ${WORK}/odd_flash.bin examined)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/odd.bin ${WORK}/odd_flash.bin RESULT_VARIABLE differ)
if(differ OR NOT examined EQUAL 70001)
  message(FATAL_ERROR "odd image: ${examined} bytes examined, not the image")
endif()

# Flashes the players start from: the image with the rest of its line written past its last word
# (the flash is read in words), an erased one with a byte written at the pad's last address or at
# the first address past it, and what the play before left (an erased flash is an empty file, which
# reads back as an erased flash).
string(ASCII 255 ff)
file(WRITE ${WORK}/odd_line.bin "${odd}${ff}${ff}${ff}XXXXXXXXXXXX")
string(REPEAT "${ff}" 70015 erased)
file(WRITE ${WORK}/in_pad.bin "${erased}X")
file(WRITE ${WORK}/past_pad.bin "${erased}${ff}X")
file(WRITE ${WORK}/empty.bin "")
set(flash ${B} --firmware --flash QSPI_16MB_A)
set(file ${WORK}/odd)
foreach(backend jam svf)
  foreach(op PROGRAM VERIFY BLANK_CHECK ERASE)
    run("odd image ${op} on ${backend}" 0 qspi ${B} --flash QSPI_16MB_A --ops ${op} --image ${WORK}/odd.bin
        --backend ${backend} --out ${file}_${op}.${backend})
    if(op STREQUAL "PROGRAM")
      check_fast("odd image PROGRAM on ${backend}")
    elseif(op STREQUAL "VERIFY" AND out MATCHES "padded")
      message(FATAL_ERROR "odd image VERIFY on ${backend}: a padding said where no operation takes it\n${all}")
    elseif(NOT op STREQUAL "VERIFY" AND NOT out MATCHES "${padded}")
      message(FATAL_ERROR "odd image ${op} on ${backend}: the padding not said\n${all}")
    endif()
  endforeach()
  # op|flash the play starts from|exit|what the flash holds after it, or nothing to compare
  foreach(case "PROGRAM||0|odd" "VERIFY|odd_line|0|" "BLANK_CHECK|in_pad|1|" "BLANK_CHECK|past_pad|0|"
               "ERASE|odd|0|empty" "BLANK_CHECK|previous|0|empty" "VERIFY|previous|1|")
    if(EXISTS ${WORK}/played.bin)
      file(RENAME ${WORK}/played.bin ${WORK}/previous.bin)
    endif()
    table_row("${case}" op in status held)
    set(in_option)
    if(in)
      set(in_option --flash-in ${WORK}/${in}.bin)
    endif()
    run("${op} from ${backend} on ${in}" ${status} ${backend}-play ${file}_${op}.${backend} ${flash} ${in_option}
        --flash-out ${WORK}/played.bin)
    if(held)
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${held}.bin ${WORK}/played.bin
                      RESULT_VARIABLE differ)
      if(differ OR (held STREQUAL "empty" AND NOT out MATCHES "Flash written to [^\n]*played.bin: 0 bytes, all of it erased\n"))
        message(FATAL_ERROR "${op} from ${backend}: the flash does not hold ${held}.bin\n${all}")
      endif()
    endif()
  endforeach()
endforeach()
