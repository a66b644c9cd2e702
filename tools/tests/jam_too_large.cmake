# A bitstream or flash data too large for a JAM program is the user's input at fault: the reference
# host refuses it with its size and the limit, exit status 2, by the files' sizes before anything
# runs, and leaves no program (nor a partial one) behind.
#   cmake -DHOST=<tarvik-host> -DWORK=<scratch directory> [-DEMULATOR=<runner>] -P jam_too_large.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)
# 256 MiB: past the 268435436 bytes a program's stream array holds with one device on the chain.
string(REPEAT "0123456789abcdef" 65536 mebibyte)
file(WRITE ${WORK}/big.rbf "")
foreach(i RANGE 1 256)
  file(APPEND ${WORK}/big.rbf "${mebibyte}")
endforeach()
execute_process(COMMAND ${EMULATOR} ${HOST} chain --device ORMELT:0x0341B0DD:10 --key ORMELT:SRAM:PROGRAM --backend jam
                        --bitstream ${WORK}/big.rbf --out ${WORK}/big.jam
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "the bitstream of 268435456 bytes is too large for a JAM program \\(at most 268435436 bytes with this chain\\)\n")
if(NOT rc EQUAL 2 OR NOT err MATCHES "${expected}" OR NOT out STREQUAL "")
  message(FATAL_ERROR "exit ${rc}\n${out}${err}")
endif()

# Flash data the program cannot hold: a card partition of the same file (with the partition table's
# sector, past the 2^31 - 1 bits of one array), and a small one that ends past the addresses a
# program's integers reach; one that ends just before them is written.
file(WRITE ${WORK}/small.img "0123456789abcdef")
foreach(case "0x100000:${WORK}/big.rbf|the flash data of 268435968 bytes is too large for a JAM program \\(at most 268427264 bytes\\)"
             "0x7FFFFE00:${WORK}/small.img|the flash data of 512 bytes at byte address 2147483136 ends past byte 2147483646, the last a JAM program addresses"
             "0x7FFFFC00:${WORK}/small.img|written")
  table_row("${case}" partition expected)
  execute_process(COMMAND ${EMULATOR} ${HOST} sdmmc --device BRISKWATER:0x0362B0DD:10 --firmware --ops PROGRAM
                          --card-size 8589934592 --partitions ${partition} --backend jam --out ${WORK}/card.jam
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "written")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/card.jam)
      message(FATAL_ERROR "${partition}: exit ${rc}\n${out}${err}")
    endif()
    file(REMOVE ${WORK}/card.jam)
  elseif(NOT rc EQUAL 2 OR NOT err MATCHES "^tarvik-host: ${expected}\n" OR NOT out STREQUAL "")
    message(FATAL_ERROR "${partition}: exit ${rc}\n${out}${err}")
  endif()
endforeach()
file(REMOVE ${WORK}/big.rbf ${WORK}/small.img)
file(GLOB left ${WORK}/*)
if(left)
  message(FATAL_ERROR "left behind: ${left}")
endif()
