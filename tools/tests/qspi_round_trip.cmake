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
