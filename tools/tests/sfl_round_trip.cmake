# Erases, programs, verifies and examines a simulated serial flash behind the flash-loader core with
# the reference host in one invocation, and checks that the examined file is the image.
#   cmake -DHOST=<tarvik-host> -DWORK=<scratch directory> [-DEMULATOR=<runner>] -P sfl_round_trip.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# 8 KiB of text: whole 4 KiB sectors, no blank page.
string(REPEAT "serial flash image 0123456789abcdefghijklmnopqrstuvwxyz!\n" 128 chunk)
string(SUBSTRING "${chunk}" 0 4096 chunk)
file(WRITE ${WORK}/image.bin "${chunk}${chunk}")
execute_process(COMMAND ${EMULATOR} ${HOST} sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A
                        --ops EXAMINE,VERIFY,PROGRAM,ERASE --image ${WORK}/image.bin --examine-out ${WORK}/flash.bin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "ERASE succeeded.*PROGRAM succeeded.*VERIFY succeeded.*EXAMINE succeeded")
  message(FATAL_ERROR "round trip: exit ${rc}\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/image.bin ${WORK}/flash.bin RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the examined flash is not the image")
endif()
# Verifying the image on an erased flash fails, and the exit status and standard error say so.
execute_process(COMMAND ${EMULATOR} ${HOST} sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A
                        --ops VERIFY --image ${WORK}/image.bin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "Error \\(19107\\): Verification failed on flash 1 at address 0x00000000/ETARVIK_DEVICE_VERIFY_ERROR\n(.*\n)*VERIFY failed\n")
  message(FATAL_ERROR "verify of an erased flash: exit ${rc}\n${out}${err}")
endif()
