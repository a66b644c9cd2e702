# Programs an image into a partition of the simulated SD card behind the SDM with the reference
# host, verifies it, examines the card back into a file, and checks that the file is the table
# sector followed by the image.
#   cmake -DHOST=<tarvik-host> -DIMAGE=<file, whole sectors> -DWORK=<scratch directory>
#         [-DEMULATOR=<runner>] -P sdmmc_round_trip.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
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
