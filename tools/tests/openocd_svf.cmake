# The reference host's SVF files played by OpenOCD's `svf` command, a player that queues its scans
# and compares TDO only when it runs its queue, over its remote_bitbang adapter and the tests' bridge
# to the simulated chain. On the chain it was written for, each file passes and leaves the device as
# svf-play leaves it (the same lines of the device, the same flash or card); on a chain whose target
# has another IDCODE, or with one device more at either end (one of a 1-bit instruction register at
# the TDI end too), OpenOCD fails with its TDO error at the chain check, before any instruction but
# BYPASS where the layout differs, and no SDM command reached any device: no line of a device, the flash and card as
# they were. The same file without its FREQUENCY statements reaches the device on such a chain, which
# shows that the plays would see it.
#   cmake -DHOST=<tarvik-host> -DBRIDGE=<tarvik-bitbang-bridge> -DEXAMPLES=<tools/examples>
#         -DWORK=<scratch directory> -P openocd_svf.cmake
# Without openocd the table is skipped (the line CTest's SKIP_REGULAR_EXPRESSION takes), unless the
# environment sets TARVIK_REQUIRE_OPENOCD: then it fails.
cmake_minimum_required(VERSION 3.25)
find_program(OPENOCD openocd)
if(NOT OPENOCD)
  if(NOT "$ENV{TARVIK_REQUIRE_OPENOCD}" STREQUAL "")
    message(FATAL_ERROR "openocd is not installed, and TARVIK_REQUIRE_OPENOCD asks for the OpenOCD table")
  endif()
  message("openocd is not installed: the OpenOCD table is skipped")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# The files are written for a TCK of 100 kHz: their waits are 60 times fewer RUNTEST clocks than at
# the default 6 MHz, and each clock is two requests on the adapter's socket.
set(TCK 100000)

include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/svf_rows.cmake)
# A fuse file, a key, a flash, a card, a certificate and a configuration.
list(FILTER svf_rows INCLUDE REGEX "^(fuse|aes_key|qspi_program|sdmmc_program|cert|configuration)\\|")

# OpenOCD playing `file` through the bridge, on the chain of `devices` with the target at `position`
# and the target set up by `setup` (the list of that name); its TAPs declared as the chain the file
# was written for, `declared`, each with its IR length and IDCODE but for its version (as a user
# who believes that chain plugged in would declare it). The run's output in `out`, its exit status in
# `rc`; a failure of the bridge, or no play at all, fails the script.
function(openocd_play what file devices position declared)
  chain_options("${devices}" ${position})
  string(REPLACE "," ";" declared "${declared}")
  # OpenOCD takes the TAP next to TDO first.
  list(REVERSE declared)
  set(taps)
  set(n 0)
  foreach(device ${declared})
    string(REPLACE ":" ";" fields "${device}")
    list(GET fields 1 idcode)
    list(GET fields 2 ir_length)
    set(tap "jtag newtap chain${n} tap -irlen ${ir_length}")
    if(NOT idcode MATCHES "^0x0*$")
      string(APPEND tap " -expected-id ${idcode} -ignore-version")
    endif()
    list(APPEND taps -c "${tap}")
    math(EXPR n "${n} + 1")
  endforeach()
  execute_process(
    COMMAND ${BRIDGE} ${options} ${setup} --tck ${TCK} --timeout 60 --
            ${OPENOCD} -c "adapter driver remote_bitbang" -c "remote_bitbang host 127.0.0.1"
            -c "remote_bitbang port $::env(TARVIK_BITBANG_PORT)" -c "transport select jtag" ${taps}
            -c "init" -c "svf -quiet {${file}}" -c "shutdown"
    RESULT_VARIABLE status OUTPUT_VARIABLE run_out ERROR_VARIABLE run_err TIMEOUT 120)
  set(run "${run_out}${run_err}")
  if(NOT run MATCHES "svf processing file: " OR run MATCHES "tarvik-bitbang-bridge: "
     OR NOT run MATCHES " exited with status ${status} after [0-9]+ TCK clocks\n")
    message(FATAL_ERROR "${what}: exit ${status}, not a play of OpenOCD through the bridge\n${run}")
  endif()
  set(out "${run}" PARENT_SCOPE)
  set(rc ${status} PARENT_SCOPE)
endfunction()

# The lines svf-play and the bridge print of the devices reached, in `lines` of the caller.
function(device_lines text)
  string(REGEX MATCHALL "\n  device [0-9]+: [^\n]*" found "${text}")
  set(lines "${found}" PARENT_SCOPE)
endfunction()

# When the row's target plays with a flash or card, what OpenOCD's play left of it (openocd.bin) is
# the file `expected`.
function(expect_held what expected)
  if(NOT holds MATCHES "^(flash|card)$")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${expected} ${WORK}/openocd.bin RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${what}: the ${holds}: ${WORK}/openocd.bin differs from ${expected}\n${out}")
  endif()
endfunction()

set(plays 0)
foreach(row ${svf_rows})
  svf_row_written("${row}" --tck ${TCK})

  # What svf-play leaves: the device's lines and its flash or card.
  svf_row_setup("${holds}" ${WORK}/svf_play.bin)
  host("${name} played by svf-play" 0 "Every statement matched\n" svf-play ${file} ${options} ${setup}
       --tck ${TCK})
  device_lines("${out}")
  if(NOT lines)
    message(FATAL_ERROR "${name}: svf-play reached no device\n${out}")
  endif()
  set(svf_play_lines "${lines}")

  # OpenOCD's plays leave the flash or card in openocd.bin.
  svf_row_setup("${holds}" ${WORK}/openocd.bin)
  openocd_play("${name} on its own chain" ${file} "${own}" ${position} "${own}")
  device_lines("${out}")
  if(NOT rc EQUAL 0 OR NOT lines STREQUAL svf_play_lines)
    message(FATAL_ERROR "${name} on its own chain: exit ${rc}, the devices' lines\n${lines}\n"
                        "and not, as svf-play left them,\n${svf_play_lines}\n${out}")
  endif()
  expect_held("${name} on its own chain" ${WORK}/svf_play.bin)
  math(EXPR plays "${plays} + 1")

  math(EXPR after "${position} + 1")
  # variant | devices | the target's position | the lines of the check's compares it may stop at: those
  # of the chain's layout, before any instruction but BYPASS, or the IDCODEs'
  set(variants
    "the target of another version|${target_changed}|${position}|9"
    "one more at the TDI end|${target},${own}|${after}|[246]"
    "one more at the TDO end|${own},${target}|${position}|[246]"
    "a device of a 1-bit instruction register more at the TDI end|OTHER:0x0:1,${own}|${after}|[246]")
  foreach(variant ${variants})
    table_row("${variant}" what devices at lines)
    file(REMOVE ${WORK}/openocd.bin)
    openocd_play("${name} on a chain with ${what}" ${file} "${devices}" ${at} "${own}")
    if(NOT rc EQUAL 1 OR NOT out MATCHES "Error: tdo check error at line ${lines}\n")
      message(FATAL_ERROR "${name} on a chain with ${what}: exit ${rc}, not the TDO error of the check\n${out}")
    endif()
    device_lines("${out}")
    if(lines)
      message(FATAL_ERROR "${name} on a chain with ${what}: a device was reached\n${out}")
    endif()
    expect_held("${name} on a chain with ${what}" ${WORK}/before.bin)
    math(EXPR plays "${plays} + 1")
  endforeach()

  # Without the FREQUENCY statements after the check's scans, OpenOCD runs its queue only at the end, having
  # shifted the whole file into the wrong chain.
  file(READ ${file} text)
  string(REGEX REPLACE "\nFREQUENCY [^\n]*\n" "\n" text "${text}")
  file(WRITE ${WORK}/${name}_queued.svf "${text}")
  openocd_play("${name} without FREQUENCY" ${WORK}/${name}_queued.svf "${target_changed}" ${position} "${own}")
  device_lines("${out}")
  if(NOT rc EQUAL 1 OR NOT out MATCHES "Error: tdo check error at line 6\n" OR NOT lines)
    message(FATAL_ERROR "${name} without FREQUENCY on a chain with the target of another version: exit ${rc}, "
                        "and no device reached before the TDO error\n${out}")
  endif()
  math(EXPR plays "${plays} + 1")
endforeach()
message(STATUS "${plays} plays of OpenOCD")
