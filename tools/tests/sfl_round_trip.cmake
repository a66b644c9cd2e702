# Erases, programs, verifies and examines a simulated serial flash behind the flash-loader core with
# the reference host in one invocation, and checks that the examined file is the image; and the
# cascades the host refuses before any device work.
#   cmake -DHOST=<tarvik-host> -DWORK=<scratch directory> [-DEMULATOR=<runner>] -P sfl_round_trip.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)
# 8 KiB of text: whole 4 KiB sectors, no blank page.
string(REPEAT "serial flash image 0123456789abcdefghijklmnopqrstuvwxyz!\n" 128 chunk)
string(SUBSTRING "${chunk}" 0 4096 chunk)
file(WRITE ${WORK}/image.bin "${chunk}${chunk}")

# ERASE, PROGRAM, VERIFY and EXAMINE of an image in one invocation (given in another order), what
# the run prints first, and the examined file, which must be the image.
function(round_trip name first)
  execute_process(COMMAND ${EMULATOR} ${HOST} sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A
                          --ops EXAMINE,VERIFY,PROGRAM,ERASE --image ${WORK}/${name}.bin
                          --examine-out ${WORK}/${name}_flash.bin
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^${first}(.*\n)*ERASE succeeded\n(.*\n)*PROGRAM succeeded\n(.*\n)*VERIFY succeeded\n(.*\n)*EXAMINE succeeded\n")
    message(FATAL_ERROR "round trip of ${name}.bin: exit ${rc}\n${out}${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${name}.bin ${WORK}/${name}_flash.bin
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "the examined flash is not ${name}.bin")
  endif()
endfunction()
round_trip(image "ERASE of serial flash SFL_16MB_A \\(8192 bytes\\)")

# Verifying the image on an erased flash fails, and the exit status says so.
execute_process(COMMAND ${EMULATOR} ${HOST} sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A
                        --ops VERIFY --image ${WORK}/image.bin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "Error \\(19107\\): Verification failed on flash 1 at address 0x00000000/ETARVIK_DEVICE_VERIFY_ERROR\n(.*\n)*VERIFY failed\n")
  message(FATAL_ERROR "verify of an erased flash: exit ${rc}\n${out}${err}")
endif()
# An image that ends inside an erase block and a page: padded with erased bytes for ERASE and
# PROGRAM (the run says so), verified and examined over its own 70000 bytes.
string(REPEAT "${chunk}" 18 long)
string(SUBSTRING "${long}" 0 70000 long)
file(WRITE ${WORK}/odd.bin "${long}")
round_trip(odd "The image of 70000 bytes is padded with 0xFF to 73728 bytes, whole 4096-byte erase blocks of SFL_16MB_A. VERIFY and EXAMINE take its 70000 bytes\n")

# Cascaded flashes: the loader takes flashes of 256 Mb and more, each an equal share of the image,
# so a cascade's image fills it exactly. Anything else is refused before any device work with the
# size the run needs (exit 2, nothing printed on standard output); an image that fills the cascade
# reaches the flashes (a verify of erased flashes fails there). Each case: flash|flashes|image
# bytes|exit|expected.
string(REPEAT "${chunk}" 16384 cascade)
file(WRITE ${WORK}/cascade.bin "${cascade}")
string(SUBSTRING "${cascade}" 0 67108863 cascade)
file(WRITE ${WORK}/cascade_short.bin "${cascade}")
set(cascade)
set(needs "--flashes [23] of SFL_32MB_C needs an image of")
foreach(case
    "SFL_32MB_C|2|cascade|1|Verification failed on flash 1 at address 0x00000000"
    "SFL_32MB_C|2|cascade_short|2|${needs} 67108864 bytes, filling every flash \\(2 x 33554432 bytes\\); '[^']*cascade_short.bin' has 67108863\n"
    "SFL_32MB_C|3|cascade|2|${needs} 100663296 bytes, filling every flash \\(3 x 33554432 bytes\\); '[^']*cascade.bin' has 67108864\n"
    "SFL_16MB_A|2|image|2|--flashes 2 needs serial flashes of at least 33554432 bytes \\(256 Mb\\), the smallest the flash loader cascades; SFL_16MB_A has 16777216 bytes\n")
  table_row("${case}" flash flashes image status expected)
  execute_process(COMMAND ${EMULATOR} ${HOST} sfl --device GENERIC:0x0341B0DD:10 --flash ${flash} --flashes ${flashes}
                          --ops VERIFY --image ${WORK}/${image}.bin
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL status OR NOT err MATCHES "${expected}" OR (status EQUAL 2 AND NOT out STREQUAL ""))
    message(FATAL_ERROR "${flashes} x ${flash} with ${image}.bin: exit ${rc}, expected ${status}\n${out}${err}")
  endif()
endforeach()
