# Programs an image into the simulated flash behind the SDM with the reference host, verifies it,
# examines the flash back into a file, and checks that the file is the image.
#   cmake -DHOST=<tarvik-host> -DIMAGE=<file> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P qspi_round_trip.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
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
