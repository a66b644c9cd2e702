# A JAM program and an SVF file written for a chain with devices that have no IDCODE instruction
# check every device's instruction register before they change one: played on the chain they were
# written for they configure the device or blow its fuses; on a chain where a device has an
# instruction register of another length (one without an IDCODE at either end, the target with
# one, two that keep the total), the program ends with exit code 6 saying the instruction
# registers differ and the file stops at the check's instruction scan, and no SDM command has
# reached any device.
#   cmake -DHOST=<tarvik-host> -DEXAMPLES=<tools/examples> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P chain_ir_lengths.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)

# The chain written for: the target between two devices without an IDCODE instruction.
chain_options("OTHER:0:4,ORMELT:0x0341B0DD:10,OTHER:0:6" 1)
set(written ${options})
# name | the command that writes it | what the device shows when it ran on its own chain
set(programs
  "configure|chain --key ORMELT:SRAM:PROGRAM --bitstream ${EXAMPLES}/demo.rbf|\n  device 2: [0-9]+ SDM commands, configured, "
  "fuse|fuse --fuses ${EXAMPLES}/fuse_banks.fuses --key ORMELT:NONVOL_FUSE:PROGRAM|\n  device 2: fuse bank [0-9]+ row +[0-9]+: 0x[0-9A-F]+ \\(blown\\)")
# what | the chain played, from the device nearest TDI
set(chains
  "the chain it was written for|OTHER:0:4,ORMELT:0x0341B0DD:10,OTHER:0:6"
  "the last device of 16 bits|OTHER:0:4,ORMELT:0x0341B0DD:10,OTHER:0:16"
  "the last device of 1 bit|OTHER:0:4,ORMELT:0x0341B0DD:10,OTHER:0:1"
  "the last device of 5 bits|OTHER:0:4,ORMELT:0x0341B0DD:10,OTHER:0:5"
  "the last device of 7 bits|OTHER:0:4,ORMELT:0x0341B0DD:10,OTHER:0:7"
  "the first device of 8 bits|OTHER:0:8,ORMELT:0x0341B0DD:10,OTHER:0:6"
  "the target of 9 bits|OTHER:0:4,ORMELT:0x0341B0DD:9,OTHER:0:6"
  "the target of 12 bits|OTHER:0:4,ORMELT:0x0341B0DD:12,OTHER:0:6"
  "the first and the last device of 5 bits|OTHER:0:5,ORMELT:0x0341B0DD:10,OTHER:0:5")

set(registers "Error: The device chain does not match the program's: its instruction registers differ from the 20 bits of the 3 device\\(s\\) the program was written for\\.")
set(plays 0)
foreach(program ${programs})
  table_row("${program}" name command_line changed)
  separate_arguments(command UNIX_COMMAND "${command_line}")
  host("${name} JAM written" 0 "JAM program written to" ${command} ${written} --backend jam
       --out ${WORK}/${name}.jam)
  host("${name} SVF written" 0 "SVF written to" ${command} ${written} --backend svf
       --out ${WORK}/${name}.svf)
  foreach(chain ${chains})
    table_row("${chain}" what devices)
    chain_options("${devices}")
    if(what STREQUAL "the chain it was written for")
      host("${name} JAM on ${what}" 0 "${changed}[^\n]*\nExit code 0\n" jam-play ${WORK}/${name}.jam ${options})
      host("${name} SVF on ${what}" 0 "${changed}[^\n]*\nEvery statement matched\n" svf-play ${WORK}/${name}.svf ${options})
      continue()
    endif()
    host("${name} JAM on ${what}" 1 "\n${registers}\n[0-9]+ statements executed\n(.*\n)*Exit code 6 after \"${registers}\"\n"
         jam-play ${WORK}/${name}.jam ${options})
    expect_no_device_reached("${name} JAM on ${what}")
    host("${name} SVF on ${what}" 1 "${name}\\.svf:2: TDO mismatch at bit [0-9]+ of SIR 52: expected"
         svf-play ${WORK}/${name}.svf ${options})
    expect_no_device_reached("${name} SVF on ${what}")
    math(EXPR plays "${plays} + 2")
  endforeach()
endforeach()
message(STATUS "${plays} plays on chains of other instruction registers stopped by the check")
