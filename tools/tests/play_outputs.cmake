# What the players leave of --flash-out and --card-out: a file they refuse, or a play that stops
# before anything reached the chain, leaves an existing output as it was and makes none; a play that
# shifted something writes both, a failing one too (the device holds what it left, as after a
# hardware run that stopped).
#   cmake -DHOST=<tarvik-host> -DEXAMPLES=<tools/examples> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P play_outputs.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)

file(WRITE ${WORK}/undeclared.jam "ACTION A = P;\nPROCEDURE P;\nx = 1;\nENDPROC;\n")
file(WRITE ${WORK}/unsupported.svf "FOO;\n")
file(WRITE ${WORK}/empty.svf "! nothing but a comment\n")
file(WRITE ${WORK}/late.svf "SIR 10 TDI (3FF);\nFOO;\n")
set(IDCODE_JAM ${EXAMPLES}/idcode.jam)
set(kept "the flash the user had\n")
# player and file|options|exit|what it says|written
set(cases
  "jam-play ${WORK}/undeclared.jam||2|undeclared.jam:3: 'x' is not declared\n|"
  "jam-play ${IDCODE_JAM}|--action NOPE|2|idcode.jam: the program has no ACTION NOPE\n|"
  "jam-play ${IDCODE_JAM}|--max-memory 100|2|idcode.jam:[0-9]+: the compiled program takes more than the memory budget of 100 bytes|"
  "jam-play ${IDCODE_JAM}|--max-statements 6|2|idcode.jam:15: more than 6 statements executed|"
  "svf-play ${WORK}/unsupported.svf||2|unsupported.svf:1: unsupported statement 'FOO'\n|"
  "svf-play ${WORK}/empty.svf||2|empty.svf: the file holds no statement\n|"
  "svf-play ${WORK}/late.svf||2|late.svf:2: unsupported statement 'FOO'\n|written"
  "jam-play ${IDCODE_JAM}|--max-statements 7|2|idcode.jam:16: more than 7 statements executed|written"
  "jam-play ${IDCODE_JAM}||1|Exit code 1 after \"not the expected device\"\n|written")
foreach(case IN LISTS cases)
  table_row("${case}" play options status expected written)
  separate_arguments(play_args UNIX_COMMAND "${play} ${options}")
  file(WRITE ${WORK}/flash.bin "${kept}")
  file(REMOVE ${WORK}/card.bin)
  host("${play} ${options}" ${status} "${expected}" ${play_args} --device BRISKWATER:0x0362B0DD:10
       --flash QSPI_16MB_A --flash-out ${WORK}/flash.bin --card-out ${WORK}/card.bin)
  file(READ ${WORK}/flash.bin flash)
  if(written)
    # The flash and card were erased: each an empty file.
    if(NOT flash STREQUAL "" OR NOT EXISTS ${WORK}/card.bin)
      message(FATAL_ERROR "${play} ${options}: the outputs of a play that reached the chain are not written")
    endif()
  elseif(NOT flash STREQUAL kept OR EXISTS ${WORK}/card.bin)
    message(FATAL_ERROR "${play} ${options}: a play that reached nothing wrote its outputs")
  endif()
  expect_no_leftovers("${play} ${options}")
endforeach()
