# A bitstream too large for a JAM program is the user's input at fault: the reference host refuses
# it with its size and the limit, exit status 2, and leaves no program (nor a partial one) behind.
#   cmake -DHOST=<tarvik-host> -DWORK=<scratch directory> [-DEMULATOR=<runner>] -P jam_too_large.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# 256 MiB: past the 268435436 bytes a program's stream array holds with one device on the chain.
string(REPEAT "0123456789abcdef" 65536 mebibyte)
file(WRITE ${WORK}/big.rbf "")
foreach(i RANGE 1 256)
  file(APPEND ${WORK}/big.rbf "${mebibyte}")
endforeach()
execute_process(COMMAND ${EMULATOR} ${HOST} chain --device ORMELT:0x0341B0DD:10 --key ORMELT:SRAM:PROGRAM --backend jam
                        --bitstream ${WORK}/big.rbf --out ${WORK}/big.jam
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE ${WORK}/big.rbf)
set(expected "the bitstream of 268435456 bytes is too large for a JAM program \\(at most 268435436 bytes with this chain\\)\n")
if(NOT rc EQUAL 2 OR NOT err MATCHES "${expected}")
  message(FATAL_ERROR "exit ${rc}\n${out}${err}")
endif()
file(GLOB left ${WORK}/*)
if(left)
  message(FATAL_ERROR "left behind: ${left}")
endif()
