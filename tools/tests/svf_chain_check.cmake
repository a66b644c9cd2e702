# Every SVF file the reference host writes checks the chain it is played on before it changes a
# device: played on the chain it was written for it passes; on a chain whose target has another
# IDCODE (its version only), whose other device is another one, with a device fewer, or with one
# more at either end (one of a 1-bit instruction register at the TDI end too), it stops at a TDO
# compare of that check, before any instruction but BYPASS when the layout differs, and the
# device is as before: no SDM command reached it (so no fuse row, key slot or certificate is taken,
# nothing configured), and its flash and card hold what --flash-in and --card-in gave them.
#   cmake -DHOST=<tarvik-host> -DEXAMPLES=<tools/examples> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P svf_chain_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/svf_rows.cmake)

set(plays 0)
foreach(row ${svf_rows})
  svf_row_written("${row}")

  svf_row_setup("${holds}" ${WORK}/after.bin)
  host("${name} on its own chain" 0 "Every statement matched\n" svf-play ${file} ${options} ${setup})

  math(EXPR after "${position} + 1")
  # The lines of the check's compares: the scans of the chain's layout, which leave every device in
  # BYPASS, and the IDCODEs, after the instructions are loaded.
  set(layout "[246]")
  set(idcodes "9")
  # variant | devices | the target's position | the lines it may stop at
  set(variants
    "the target of another version|${target_changed}|${position}|${idcodes}"
    "another device beside the target|${other_changed}|${position}|[29]"
    "a device fewer|${target}|0|${layout}"
    "one more at the TDI end|${target},${own}|${after}|${layout}"
    "one more at the TDO end|${own},${target}|${position}|${layout}"
    # Its capture, a lone one, looks like the first of the ones after the last device.
    "a device of a 1-bit instruction register more at the TDI end|OTHER:0x0:1,${own}|${after}|${layout}")
  foreach(variant ${variants})
    table_row("${variant}" what devices at lines)
    chain_options("${devices}" ${at})
    file(REMOVE ${WORK}/after.bin)
    host("${name} on a chain with ${what}" 1
         "${name}\\.svf:${lines}: TDO mismatch at bit [0-9]+ of S[ID]R [0-9]+: expected"
         svf-play ${file} ${options} ${setup})
    expect_no_device_reached("${name} on a chain with ${what}")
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
expect_no_device_reached("long chain with another version")
