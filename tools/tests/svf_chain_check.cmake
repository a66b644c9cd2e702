# Every SVF file the reference host writes checks the chain it is played on before it changes a
# device: played on the chain it was written for it passes; on a chain whose target has another
# IDCODE (its version only), whose other device is another one, with a device fewer, or with one
# more at either end, it stops at a TDO compare of that check, and the device is as before: no
# SDM command reached it (so no fuse row, key slot or certificate is taken, nothing configured),
# and its flash and card hold what --flash-in and --card-in gave them.
#   cmake -DHOST=<tarvik-host> -DEXAMPLES=<tools/examples> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P svf_chain_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(READ ${EXAMPLES}/sha384.key aes_key LIMIT 32)
file(WRITE ${WORK}/aes.key "${aes_key}")
# What the flash and the card hold before a play: not erased, and not what a PROGRAM writes.
string(REPEAT "held before the play\n" 100 before)
file(WRITE ${WORK}/before.bin "${before}")

include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)

# name | target | the other device | another device in its place | the target's position |
# the command that writes the file | how the target plays: as made, in its firmware, or in its
# firmware with a flash or a card holding what it held before
set(rows
  "fuse|ORMELT:0x0341B0DD:10|ORMELT:0x0234ABCD:10|ORMELT:0x1234ABCD:10|0|fuse --fuses ${EXAMPLES}/fuse_banks.fuses --key ORMELT:NONVOL_FUSE:PROGRAM|none"
  "pubkey|ORMELT:0x0341B0DD:10|ORMELT:0x0234ABCD:10|ORMELT:0x1234ABCD:10|1|fuse --key-data ${EXAMPLES}/sha384.key --key ORMELT:NONVOL_PUBKEY:PROGRAM|none"
  "aes_key|ORMELT:0x0341B0DD:10|GENERIC:0x020A40DD:10|GENERIC:0x120A40DD:10|0|fuse --key-data ${WORK}/aes.key --key ORMELT:NONVOL_AESKEY:PROGRAM|none"
  "cert|ORMELT:0x0341B0DD:10|ORMELT:0x0234ABCD:10|ORMELT:0x1234ABCD:10|1|cert --certificate ${EXAMPLES}/compact.ccert --virtual-fusing|firmware"
  # A device without an IDCODE instruction shows its one BYPASS bit, whatever it is: another one
  # in its place is told apart by its instruction register.
  "qspi_erase|BRISKWATER:0x0362B0DD:10|OTHER:0x0:10|OTHER:0x0:8|0|qspi --flash QSPI_16MB_A --ops ERASE|flash"
  "qspi_program|BRISKWATER:0x0362B0DD:10|ORMELT:0x0234ABCD:10|ORMELT:0x1234ABCD:10|1|qspi --flash QSPI_16MB_A --ops PROGRAM --image ${EXAMPLES}/demo.rbf|flash"
  "sdmmc_program|BRISKWATER:0x0362B0DD:10|GENERIC:0x020A40DD:10|GENERIC:0x120A40DD:10|0|sdmmc --ops PROGRAM --partitions 0x100000:${EXAMPLES}/demo.rbf|card"
  "configuration|ORMELT:0x0341B0DD:10|ORMELT:0x0234ABCD:10|ORMELT:0x1234ABCD:10|1|chain --key ORMELT:SRAM:PROGRAM --bitstream ${EXAMPLES}/demo.rbf|none")


set(plays 0)
foreach(row ${rows})
  table_row("${row}" name target other another position command_line holds)
  separate_arguments(command UNIX_COMMAND "${command_line}")
  string(REGEX REPLACE ":0x0" ":0x1" target_version "${target}")
  set(file ${WORK}/${name}.svf)
  if(position EQUAL 0)
    set(own "${target},${other}")
    set(target_changed "${target_version},${other}")
    set(other_changed "${target},${another}")
  else()
    set(own "${other},${target}")
    set(target_changed "${other},${target_version}")
    set(other_changed "${another},${target}")
  endif()
  chain_options("${own}" ${position})
  host("${name} written" 0 "SVF written to" ${command} ${options} --backend svf --out ${file})

  set(setup)
  if(holds STREQUAL "firmware")
    set(setup --firmware)
  elseif(holds STREQUAL "flash")
    set(setup --firmware --flash QSPI_16MB_A --flash-in ${WORK}/before.bin --flash-out ${WORK}/after.bin)
  elseif(holds STREQUAL "card")
    set(setup --firmware --card-in 0:${WORK}/before.bin --card-out ${WORK}/after.bin)
  endif()
  host("${name} on its own chain" 0 "Every statement matched\n" svf-play ${file} ${options} ${setup})

  math(EXPR after "${position} + 1")
  # variant | devices | the target's position
  set(variants
    "the target of another version|${target_changed}|${position}"
    "another device beside the target|${other_changed}|${position}"
    "a device fewer|${target}|0"
    "one more at the TDI end|${target},${own}|${after}"
    "one more at the TDO end|${own},${target}|${position}")
  foreach(variant ${variants})
    table_row("${variant}" what devices at)
    chain_options("${devices}" ${at})
    file(REMOVE ${WORK}/after.bin)
    host("${name} on a chain with ${what}" 1
         "${name}\\.svf:[24]: TDO mismatch at bit [0-9]+ of S[ID]R [0-9]+: expected"
         svf-play ${file} ${options} ${setup})
    if(out MATCHES "\n  device [0-9]+: ")
      message(FATAL_ERROR "${name} on a chain with ${what}: a device was changed\n${out}")
    endif()
    if(holds MATCHES "flash|card")
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/before.bin ${WORK}/after.bin
                      RESULT_VARIABLE differ)
      if(differ)
        message(FATAL_ERROR "${name} on a chain with ${what}: the ${holds} does not hold what it held\n${out}")
      endif()
    endif()
    math(EXPR plays "${plays} + 1")
  endforeach()
endforeach()
message(STATUS "${plays} plays on other chains stopped by the check")

# A chain long enough that each scan of the check goes on over several lines, the SVF players' 256
# columns: 40 pairs of a device with an IDCODE and one without, then the target. Played on its own
# chain it passes; with a device of another version deep in the chain (its code on a continuation
# line) it stops at the data scan.
set(long_chain)
set(versioned)
foreach(pair RANGE 1 40)
  set(code 0x0234ABCD)
  if(pair EQUAL 35)
    set(code 0x1234ABCD)
  endif()
  list(APPEND long_chain ORMELT:0x0234ABCD:10 OTHER:0x0:5)
  list(APPEND versioned ORMELT:${code}:10 OTHER:0x0:5)
endforeach()
string(REPLACE ";" "," long_chain "${long_chain},ORMELT:0x0341B0DD:10")
string(REPLACE ";" "," versioned "${versioned},ORMELT:0x0341B0DD:10")
chain_options("${long_chain}" 80)
host("long chain written" 0 "SVF written to" chain ${options} --key ORMELT:SRAM:PROGRAM
     --bitstream ${EXAMPLES}/demo.rbf --backend svf --out ${WORK}/long.svf)
file(STRINGS ${WORK}/long.svf check_lines LIMIT_COUNT 8 REGEX "^\t")
list(LENGTH check_lines continued)
if(continued LESS 4)
  message(FATAL_ERROR "the long chain's check goes on over ${continued} lines: not past the columns")
endif()
host("long chain on its own chain" 0 "Every statement matched\n" svf-play ${WORK}/long.svf ${options})
chain_options("${versioned}" 80)
host("long chain with another version" 1 "long\\.svf:[0-9]+: TDO mismatch at bit [0-9]+ of SDR 1384: expected"
     svf-play ${WORK}/long.svf ${options})
if(out MATCHES "\n  device [0-9]+: ")
  message(FATAL_ERROR "long chain with another version: a device was changed\n${out}")
endif()
