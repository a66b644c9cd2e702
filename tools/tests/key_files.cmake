# Every key that `keys FAMILY` lists with the jam or svf back-end, written from the command line
# into a file and that file played on a simulated device set up for it, the outcome checked: what
# the device took or holds afterwards, and for a check (verify, blank check) that it passes where
# it should and fails where it should. A key that is refused, or that the library cannot write, is
# checked for its reason, and for the file it must not leave.
#   cmake -DHOST=<tarvik-host> -DEXAMPLES=<tools/examples> -DWORK=<scratch directory> -DFAMILY=<family>
#         [-DEMULATOR=<runner>] -P key_files.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(IMAGE ${EXAMPLES}/demo.rbf)
# A flash and card image past a 64 KiB chunk of the JAM programs' flash data, that ends inside a
# chunk, a page, a sector and a word: lines of 99 bytes, which no block boundary falls in step with.
string(REPEAT "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#%&()*+,-./<=>?@[]^_{|}~ flash data\n" 722 long)
string(SUBSTRING "${long}" 0 70001 long)
file(WRITE ${WORK}/image.bin "${long}")
set(FLASH_IMAGE ${WORK}/image.bin)
set(FUSES ${EXAMPLES}/fuse_banks.fuses)
# An AES key is 32 bytes: the first of the example hash's 48 (which are text).
file(READ ${EXAMPLES}/sha384.key aes_key LIMIT 32)
file(WRITE ${WORK}/aes.key "${aes_key}")

if(FAMILY STREQUAL "ORMELT")
  set(DEVICE --device ORMELT:0x0341B0DD:10)
elseif(FAMILY STREQUAL "BRISKWATER")
  set(DEVICE --device BRISKWATER:0x0362B0DD:10)
elseif(FAMILY STREQUAL "COPPERGLADE")
  set(DEVICE --device COPPERGLADE:0x0363C0DD:10)
else()
  # The interface test checks the device at position 1; the serial flash sits on an FPGA's hub.
  set(DEVICE --device GENERIC:0x0341B0DD:10)
  set(TEST_CHAIN --device GENERIC:0x0234ABCD:10 --device GENERIC:0x020A40DD:10 --target 1)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)

# The key's file on a back-end: written with the command's arguments, or not written at all with
# `status` and `expected`.
function(write_key file status expected)
  file(REMOVE ${file})
  host("${key} written on ${backend}" ${status} "${expected}" ${ARGN} --backend ${backend} --out ${file})
  if(status EQUAL 0)
    file(SIZE ${file} size)
    if(size EQUAL 0)
      message(FATAL_ERROR "${key} on ${backend}: an empty file")
    endif()
  elseif(EXISTS ${file})
    message(FATAL_ERROR "${key} on ${backend}: refused, yet ${file} was written")
  endif()
endfunction()

# The file played with the device set-up of the arguments.
function(play status expected)
  host("${key} played from ${backend}" ${status} "${expected}" ${backend}-play ${file} ${ARGN})
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(PASSED "(Exit code 0|Every statement matched)\n")
set(FAILED "(Exit code [1-9]|TDO mismatch)")
set(DEV "  device [0-9]+: ")

# The keys of the family that a writer takes, PROGRAM first: verify and blank check then find on
# the device what a played PROGRAM left.
host("keys" 0 "" keys ${FAMILY} 0x8FF)
string(REGEX MATCHALL "[A-Z]+:[A-Z_]+:[A-Z_]+ +[A-Z_]+ +[A-Z_]+ +[A-Z_]+ +[a-z,]*(jam|svf)[a-z,]*" rows "${out}")
set(keys)
foreach(op PROGRAM VERIFY BLANK_CHECK ERASE)
  foreach(row ${rows})
    string(REGEX MATCH "^[A-Z]+:[A-Z_]+:${op} " key "${row}")
    string(STRIP "${key}" key)
    if(key)
      string(REGEX MATCH "[a-z,]+$" backends "${row}")
      list(APPEND keys "${key}|${backends}")
    endif()
  endforeach()
endforeach()
list(LENGTH keys n_keys)
list(LENGTH rows n_rows)
if(n_keys EQUAL 0 OR NOT n_keys EQUAL n_rows)
  message(FATAL_ERROR "${n_keys} of ${n_rows} keys with a writer taken from:\n${out}")
endif()

set(runs 0)
foreach(entry ${keys})
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry key)
  string(REPLACE "," ";" entry "${entry}")
  list(REMOVE_ITEM entry hardware)
  string(REPLACE ":" ";" fields "${key}")
  list(GET fields 1 engine)
  list(GET fields 2 op)
  foreach(backend ${entry})
    set(file ${WORK}/${engine}_${op}.${backend})
    set(flash_out ${WORK}/${engine}_${op}_${backend}_flash.bin)
    set(card_out ${WORK}/${engine}_${op}_${backend}_card.bin)
    set(programmed_flash ${WORK}/${engine}_PROGRAM_${backend}_flash.bin)
    set(programmed_card ${WORK}/${engine}_PROGRAM_${backend}_card.bin)
    set(programmed_hash ${WORK}/${engine}_PROGRAM_${backend}.fuses)
    set(written "(JAM program|SVF) written to [^\n]*${engine}_${op}\\.${backend}\n")
    math(EXPR runs "${runs} + 1")

    if(engine STREQUAL "SRAM")
      write_key(${file} 0 "${written}" configure ${DEVICE} --bitstream ${IMAGE})
      play(0 "${DEV}[0-9]+ SDM commands, configured, 16384 bitstream bytes received\n(.*\n)*${PASSED}" ${DEVICE})

    elseif(engine STREQUAL "SDM_QSPI")
      set(flash ${DEVICE} --firmware --flash QSPI_16MB_A)
      write_key(${file} 0 "${written}" qspi ${DEVICE} --flash QSPI_16MB_A --ops ${op} --image ${FLASH_IMAGE})
      if(op STREQUAL "PROGRAM")
        play(0 "Flash written to [^\n]*: 70001 bytes from address 0(.*\n)*${PASSED}" ${flash} --flash-out ${flash_out})
        execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${FLASH_IMAGE} ${flash_out} RESULT_VARIABLE differ)
        if(differ)
          message(FATAL_ERROR "${key} on ${backend}: the flash does not hold the image")
        endif()
      elseif(op STREQUAL "VERIFY")
        play(0 "${PASSED}" ${flash} --flash-in ${programmed_flash})
        play(1 "${FAILED}" ${flash})
      elseif(op STREQUAL "BLANK_CHECK")
        play(0 "${PASSED}" ${flash})
        play(1 "${FAILED}" ${flash} --flash-in ${programmed_flash})
      else()
        play(0 "Flash written to [^\n]*: 0 bytes(.*\n)*${PASSED}" ${flash} --flash-in ${programmed_flash}
             --flash-out ${flash_out})
      endif()

    elseif(engine STREQUAL "SDM_SDMMC")
      set(card ${DEVICE} --firmware)
      write_key(${file} 0 "${written}" sdmmc ${DEVICE} --ops ${op} --partitions 0x100000:${FLASH_IMAGE})
      if(op STREQUAL "PROGRAM")
        # The table sector, erased sectors up to the partition, and the image.
        play(0 "Card written to [^\n]*: 1118577 bytes from address 0(.*\n)*${PASSED}" ${card} --card-out ${card_out})
        file(READ ${card_out} held OFFSET 1048576 HEX)
        file(READ ${FLASH_IMAGE} image HEX)
        if(NOT held STREQUAL image)
          message(FATAL_ERROR "${key} on ${backend}: the card does not hold the image at 0x100000")
        endif()
      elseif(op STREQUAL "VERIFY")
        play(0 "${PASSED}" ${card} --card-in 0:${programmed_card})
        play(1 "${FAILED}" ${card} --card-size 1073741824)
      elseif(op STREQUAL "BLANK_CHECK")
        play(0 "${PASSED}" ${card} --card-size 1073741824)
        play(1 "${FAILED}" ${card} --card-in 0:${programmed_card})
      else()
        play(0 "Card written to [^\n]*: 0 bytes(.*\n)*${PASSED}" ${card} --card-in 0:${programmed_card}
             --card-out ${card_out})
      endif()

    elseif(engine MATCHES "PUBKEY$")
      if(op STREQUAL "BLANK_CHECK")
        # A key's blank check reads the rows the fuse file names: the hash's among them. A JAM
        # program carries the engine's every step, the one that writes the key too.
        write_key(${file} 0 "${written}" fuse ${DEVICE} --fuses ${FUSES} --key ${key} --key-data ${EXAMPLES}/sha384.key)
        play(0 "${PASSED}" ${DEVICE})
        play(1 "${FAILED}" ${DEVICE} --fuses ${programmed_hash})
      else()
        write_key(${file} 0 "${written}" fuse ${DEVICE} --key-data ${EXAMPLES}/sha384.key --key ${key})
      endif()
      if(op STREQUAL "PROGRAM")
        # The SHA-384 marker in row 37, the hash's words after it.
        play(0 "${DEV}fuse bank 0 row 37: 0x0F000000 [^\n]*\n${DEV}fuse bank 0 row 38: 0x33323130 (.*\n)*${PASSED}" ${DEVICE})
        # What the device holds, as a fuse file: the device of a later play holds it blown.
        string(REGEX MATCHALL "fuse bank 0 row [0-9 ]+: 0x[0-9A-F]+" held "${out}")
        set(text "bank 0 37\n")
        foreach(line ${held})
          string(REGEX REPLACE ".*: " "" value "${line}")
          string(APPEND text "row ${value} 0xFFFFFFFF\n")
        endforeach()
        file(WRITE ${programmed_hash} "${text}fuse 37 13\n")
      elseif(op STREQUAL "VERIFY")
        play(0 "${PASSED}" ${DEVICE} --fuses ${programmed_hash})
        play(1 "${FAILED}" ${DEVICE})
      endif()

    elseif(engine MATCHES "FUSE$")
      write_key(${file} 0 "${written}" fuse ${DEVICE} --fuses ${FUSES} --key ${key})
      if(op STREQUAL "PROGRAM")
        play(0 "${DEV}fuse bank 1 row  4: 0x00000011 [^\n]*\n${DEV}fuse bank 1 row  5: 0x00000022 [^\n]*\n${DEV}fuse bank 2 row  8: 0x00001000 [^\n]*\n${DEV}fuse bank 2 row  9: 0x00002000 [^\n]*\n(.*\n)*${PASSED}"
             ${DEVICE})
      elseif(op STREQUAL "VERIFY")
        play(0 "${PASSED}" ${DEVICE} --fuses ${FUSES})
        play(1 "${FAILED}" ${DEVICE})
      else()
        play(0 "${PASSED}" ${DEVICE})
        play(1 "${FAILED}" ${DEVICE} --fuses ${FUSES})
      endif()

    elseif(engine MATCHES "AESKEY$")
      if(op STREQUAL "PROGRAM")
        write_key(${file} 0 "${written}" fuse ${DEVICE} --key-data ${WORK}/aes.key --key ${key})
        if(engine STREQUAL "BBRAM_AESKEY")
          set(slot "battery-backed")
        elseif(engine STREQUAL "VOL_AESKEY")
          set(slot "volatile")
        else()
          set(slot "non-volatile")
        endif()
        play(0 "${DEV}an AES key of 8 words in the ${slot} slot\n(.*\n)*${PASSED}" ${DEVICE})
      elseif(op STREQUAL "VERIFY")
        write_key(${file} 2 "'${key}' would check nothing: a device never reads an AES key back"
                  fuse ${DEVICE} --key-data ${WORK}/aes.key --key ${key})
      else()
        # It reads fuse rows, and tells no more than whether they are blown.
        write_key(${file} 0 "${written}" fuse ${DEVICE} --fuses ${FUSES} --key ${key} --key-data ${WORK}/aes.key)
        play(0 "${PASSED}" ${DEVICE})
        play(1 "${FAILED}" ${DEVICE} --fuses ${FUSES})
      endif()

    elseif(engine STREQUAL "COMPACT_CERT")
      write_key(${file} 0 "${written}" cert ${DEVICE} --certificate ${EXAMPLES}/compact.ccert --virtual-fusing)
      play(0 "${DEV}took a compact certificate of 8 words with virtual fusing\n(.*\n)*${PASSED}" ${DEVICE} --firmware)

    elseif(engine STREQUAL "TEST")
      set(environment TARVIK_INI=${EXAMPLES}/test_position_1.ini)
      write_key(${file} 0 "${written}" test ${TEST_CHAIN})
      set(environment)
      play(0 "${PASSED}" ${TEST_CHAIN})

    elseif(engine STREQUAL "SFL_QSPI")
      # The engine finds the loader by reading the hub as it runs, which a writer cannot.
      write_key(${file} 1 "Flash Loader IP not loaded on device index 1(.*\n)*.*the library writes no program for it"
                sfl ${DEVICE} --flash SFL_16MB_A --ops ${op} --image ${IMAGE})

    else()
      message(FATAL_ERROR "no case for the key ${key}")
    endif()
  endforeach()
endforeach()
message(STATUS "${n_keys} keys of ${FAMILY}, ${runs} files")
