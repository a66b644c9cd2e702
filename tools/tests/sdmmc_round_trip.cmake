# Programs an image into a partition of the simulated SD card behind the SDM with the reference
# host, verifies it, examines the card back into a file, and checks that the file is the table
# sector followed by the image; then what the players' --card-out writes and --card-in reads, an
# erased card included.
#   cmake -DHOST=<tarvik-host> -DIMAGE=<file, whole sectors> -DWORK=<scratch directory>
#         [-DEMULATOR=<runner>] -P sdmmc_round_trip.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)
execute_process(COMMAND ${EMULATOR} ${HOST} sdmmc --device BRISKWATER:0x0362B0DD:10 --firmware
                        --ops EXAMINE,VERIFY,PROGRAM,BLANK_CHECK,ERASE --partitions 0x100000:${IMAGE}
                        --examine-out ${WORK}/card.bin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES
   "ERASE succeeded.*BLANK_CHECK succeeded.*PROGRAM succeeded.*VERIFY succeeded.*EXAMINE succeeded.*Partition 1: address 0x100000")
  message(FATAL_ERROR "round trip: exit ${rc}\n${out}${err}")
endif()
file(SIZE ${IMAGE} image_size)
file(SIZE ${WORK}/card.bin card_size)
math(EXPR expected "${image_size} + 512")
if(NOT card_size EQUAL expected)
  message(FATAL_ERROR "the examined card has ${card_size} bytes, not the table sector and the image")
endif()
file(READ ${IMAGE} image_hex HEX)
file(READ ${WORK}/card.bin card_hex HEX OFFSET 512)
if(NOT image_hex STREQUAL card_hex)
  message(FATAL_ERROR "the examined partition is not the image")
endif()

# What a played file leaves on the card, written with --card-out and read back with --card-in 0:FILE:
# the card up to its last byte that is not erased, and an erased card as an empty file, which reads
# back as an erased card. Each case: operation|card the play starts from|exit|expected output.
set(B --device BRISKWATER:0x0362B0DD:10)
foreach(op PROGRAM ERASE BLANK_CHECK VERIFY)
  execute_process(COMMAND ${EMULATOR} ${HOST} sdmmc ${B} --ops ${op} --partitions 0x100000:${IMAGE} --backend svf
                          --out ${WORK}/${op}.svf RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${op} written: exit ${rc}\n${out}${err}")
  endif()
endforeach()
math(EXPR programmed "0x100000 + ${image_size}")
set(erased "Card written to [^\n]*: 0 bytes, all of it erased\n")
foreach(case "PROGRAM||0|Card written to [^\n]*: ${programmed} bytes from address 0, erased past them\n"
             "ERASE|previous|0|${erased}" "BLANK_CHECK|previous|0|${erased}" "VERIFY|previous|1|${erased}")
  if(EXISTS ${WORK}/played.bin)
    file(RENAME ${WORK}/played.bin ${WORK}/previous.bin)
  endif()
  table_row("${case}" op in status expected)
  set(in_option)
  if(in)
    set(in_option --card-in 0:${WORK}/${in}.bin)
  endif()
  execute_process(COMMAND ${EMULATOR} ${HOST} svf-play ${WORK}/${op}.svf ${B} --firmware ${in_option}
                          --card-out ${WORK}/played.bin RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(EXISTS ${WORK}/played.bin)
    file(SIZE ${WORK}/played.bin size)
  endif()
  if(NOT rc EQUAL status OR NOT out MATCHES "${expected}" OR (expected STREQUAL erased AND NOT size EQUAL 0))
    message(FATAL_ERROR "${op} played on ${in}: exit ${rc}, expected ${status}\n${out}${err}")
  endif()
endforeach()
