# The SVF files the reference host writes for the scripts that play them on their own chain and on
# others (included once WORK exists, after host_run.cmake and table_row.cmake; EXAMPLES is the
# script's). `svf_rows`, one row a file:
# name | target | the other device | another device in its place | the target's position |
# the command that writes the file | how the target plays: as made, in its firmware, or in its
# firmware with a flash or a card holding what it held before (WORK/before.bin)
file(READ ${EXAMPLES}/sha384.key aes_key LIMIT 32)
file(WRITE ${WORK}/aes.key "${aes_key}")
# What the flash and the card hold before a play: not erased, and not what a PROGRAM writes.
string(REPEAT "held before the play\n" 100 before)
file(WRITE ${WORK}/before.bin "${before}")
set(svf_rows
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

# The chains of a row, each its devices separated by commas from the one nearest TDI: `own`, the
# one the file is written for; `target_changed`, with the target of another version (its IDCODE's
# top digit); `other_changed`, with another device in the other one's place.
function(svf_row_chains target other another position)
  string(REGEX REPLACE ":0x0" ":0x1" target_version "${target}")
  if(position EQUAL 0)
    set(own "${target},${other}" PARENT_SCOPE)
    set(target_changed "${target_version},${other}" PARENT_SCOPE)
    set(other_changed "${target},${another}" PARENT_SCOPE)
  else()
    set(own "${other},${target}" PARENT_SCOPE)
    set(target_changed "${other},${target_version}" PARENT_SCOPE)
    set(other_changed "${another},${target}" PARENT_SCOPE)
  endif()
endfunction()

# The options that set a row's target up as `holds` says, in `setup` of the caller: its flash or
# card given what before.bin holds and written to `output` when the play ends.
function(svf_row_setup holds output)
  set(setup)
  if(holds STREQUAL "firmware")
    set(setup --firmware)
  elseif(holds STREQUAL "flash")
    set(setup --firmware --flash QSPI_16MB_A --flash-in ${WORK}/before.bin --flash-out ${output})
  elseif(holds STREQUAL "card")
    set(setup --firmware --card-in 0:${WORK}/before.bin --card-out ${output})
  endif()
  set(setup ${setup} PARENT_SCOPE)
endfunction()

# `svf_row_written(row [OPTION...])`, the head of a loop over `svf_rows` (a macro: what it sets is
# the loop's): the row's fields (name target other another position command_line holds), its chains
# (svf_row_chains), its file `file` (WORK/NAME.svf) and `options`, the chain options of its own chain;
# then the file written by the host (host_run.cmake), with the options given besides.
macro(svf_row_written row)
  table_row("${row}" name target other another position command_line holds)
  separate_arguments(command UNIX_COMMAND "${command_line}")
  svf_row_chains("${target}" "${other}" "${another}" ${position})
  set(file ${WORK}/${name}.svf)
  chain_options("${own}" ${position})
  host("${name} written" 0 "SVF written to" ${command} ${options} --backend svf --out ${file} ${ARGN})
endmacro()
