# What the reference host refuses, each with its exit status and reason, before any file is written:
# key runs that would write or check nothing (on every command and back-end), fuse files the
# device cannot take as they say, several operations for one written file, back-ends a key's row
# does not allow, a test that cannot pass, and player set-ups that do not hold.
#   cmake -DHOST=<tarvik-host> -DEXAMPLES=<tools/examples> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
#         -P refusals.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(O --device ORMELT:0x0341B0DD:10)
set(B --device BRISKWATER:0x0362B0DD:10)
set(IMAGE ${EXAMPLES}/demo.rbf)
set(FUSES ${EXAMPLES}/fuse_banks.fuses)
set(SVF --backend svf --out ${WORK}/out.svf)
set(JAM --backend jam --out ${WORK}/out.jam)
file(READ ${EXAMPLES}/sha384.key aes_key LIMIT 32)
file(WRITE ${WORK}/aes.key "${aes_key}")
set(AES --key-data ${WORK}/aes.key)

include(${CMAKE_CURRENT_LIST_DIR}/host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_row.cmake)

# One run: exit `status`, `expected` in what it printed, and neither a written file nor a file on
# the way left behind.
set(n 0)
function(refused name status expected)
  host("${name}" ${status} "${expected}" ${ARGN})
  file(GLOB left ${WORK}/out.* ${WORK}/*.partial-*)
  if(left)
    message(FATAL_ERROR "${name}: left ${left}")
  endif()
  math(EXPR count "${n} + 1")
  set(n ${count} PARENT_SCOPE)
endfunction()

# --- Runs that would write or check nothing: one rule, on every command and back-end.
set(no_banks "works on the fuse banks of --fuses FILE, and none were given \\(tools/examples/fuse_banks.fuses shows the form\\)")
refused(chain_fuse_verify_svf 2 "'ORMELT:VOL_FUSE:VERIFY' ${no_banks}. the chain command takes no fuse banks: use the fuse command\n"
        chain ${O} --key ORMELT:VOL_FUSE:VERIFY ${SVF})
refused(chain_fuse_program_jam 2 "'ORMELT:NONVOL_FUSE:PROGRAM' ${no_banks}" chain ${O} --key ORMELT:NONVOL_FUSE:PROGRAM ${JAM})
refused(chain_fuse_hardware 2 "'ORMELT:VOL_FUSE:EXAMINE' ${no_banks}" chain ${O} --key ORMELT:VOL_FUSE:EXAMINE)
refused(chain_pubkey_blank_check_svf 2
        "'ORMELT:NONVOL_PUBKEY:BLANK_CHECK' reads the fuse rows of the banks --fuses FILE names, and none were given"
        chain ${O} --key ORMELT:NONVOL_PUBKEY:BLANK_CHECK ${SVF})
refused(chain_aes_verify 2 "'ORMELT:VOL_AESKEY:VERIFY' would check nothing" chain ${O} --key ORMELT:VOL_AESKEY:VERIFY)
foreach(back_end hardware jam svf)
  set(out_option)
  if(NOT back_end STREQUAL "hardware")
    set(out_option --out ${WORK}/out.${back_end})
  endif()
  refused(fuse_fuse_${back_end} 2 "'ORMELT:VOL_FUSE:BLANK_CHECK' ${no_banks}\n"
          fuse ${O} --key ORMELT:VOL_FUSE:BLANK_CHECK --backend ${back_end} ${out_option})
  refused(fuse_aes_verify_${back_end} 2
          "'ORMELT:NONVOL_AESKEY:VERIFY' would check nothing: a device never reads an AES key back, so no verify can compare it\n"
          fuse ${O} ${AES} --key ORMELT:NONVOL_AESKEY:VERIFY --backend ${back_end} ${out_option})
  refused(fuse_pubkey_blank_check_${back_end} 2
          "'ORMELT:VOL_PUBKEY:BLANK_CHECK' reads the fuse rows of the banks --fuses FILE names, and none were given: a public-key hash lies in bank 0 from row 37 \\(tools/examples/fuse_banks.fuses names those rows\\)\n"
          fuse ${O} --key-data ${EXAMPLES}/sha384.key --key ORMELT:VOL_PUBKEY:BLANK_CHECK --backend ${back_end} ${out_option})
  refused(fuse_aes_blank_check_${back_end} 2
          "'ORMELT:NONVOL_AESKEY:BLANK_CHECK' reads the fuse rows of the banks --fuses FILE names, and none were given: a blank check tells whether those rows are unblown. it cannot tell whether an AES key is programmed, which no fuse read shows\n"
          fuse ${O} ${AES} --key ORMELT:NONVOL_AESKEY:BLANK_CHECK --backend ${back_end} ${out_option})
  refused(fuse_bbram_blank_check_${back_end} 2
          "it cannot tell whether a battery-backed AES key is held, which lives in no fuse\n"
          fuse ${O} ${AES} --key ORMELT:BBRAM_AESKEY:BLANK_CHECK --backend ${back_end} ${out_option})
endforeach()
refused(fuse_examine_without_banks 2 "'ORMELT:NONVOL_PUBKEY:EXAMINE' reads back the fuse banks --fuses FILE names, and none were given\n"
        fuse ${O} --key ORMELT:NONVOL_PUBKEY:EXAMINE)
# Rows without a MASK bit: a fuse PROGRAM blows nothing, a VERIFY compares nothing.
file(WRITE ${WORK}/no_mask.fuses "bank 1 4\nrow 0 0\nrow 0 0\nfuse 4 2\n")
refused(fuse_program_without_mask 2 "'ORMELT:NONVOL_FUSE:PROGRAM' would blow nothing: no fuse of --fuses FILE has a row with a MASK bit\n"
        fuse ${O} --fuses ${WORK}/no_mask.fuses --key ORMELT:NONVOL_FUSE:PROGRAM ${SVF})
refused(fuse_verify_without_mask 2 "'ORMELT:VOL_FUSE:VERIFY' would compare nothing: no bank of --fuses FILE has a row with a MASK bit\n"
        fuse ${O} --fuses ${WORK}/no_mask.fuses --key ORMELT:VOL_FUSE:VERIFY)
refused(fuse_jam_key_data 2 "'ORMELT:VOL_PUBKEY:BLANK_CHECK' needs --key-data FILE: a JAM program carries every step of the key's engine"
        fuse ${O} --fuses ${FUSES} --key ORMELT:VOL_PUBKEY:BLANK_CHECK ${JAM})

# --- Fuse files the device cannot take as they say, refused with the line before the chain is built.
file(WRITE ${WORK}/twice.fuses "bank 1 4\nrow 0x11 0xFF\nrow 0x22 0xFF\nfuse 4 2\nbank 1 4\nrow 0x44 0xFF\nrow 0x88 0xFF\nfuse 4 2\n")
file(WRITE ${WORK}/overlap_start.fuses "bank 1 4\nrow 1 1\nrow 2 2\nfuse 4 2\n# a second bank from inside the first\nbank 1 5\nrow 4 4\nfuse 5 1\n")
file(WRITE ${WORK}/overlap_rows.fuses "bank 1 8\nrow 1 1\nrow 2 2\nfuse 8 2\nbank 1 6\nrow 4 4\nrow 8 8\nrow 16 16\nfuse 6 3\n")
# One bank at rows apart from each other, with another bank between.
file(WRITE ${WORK}/apart.fuses "bank 1 4\nrow 1 1\nfuse 4 1\nbank 2 8\nrow 1 1\nfuse 8 1\nbank 1 10\nrow 2 2\nfuse 10 1\n")
# A row with a MASK bit outside every fuse: PROGRAM would leave it unblown and say it succeeded.
# Its fuse line before it, after it, or one that covers another row only.
file(WRITE ${WORK}/uncovered_after.fuses "bank 1 4\nrow 0x1 0x1\nrow 0x1 0x1\nfuse 4 1\n")
file(WRITE ${WORK}/uncovered_before.fuses "bank 1 4\nrow 0x1 0x1\nfuse 4 1\nrow 0x1 0x1\n")
file(WRITE ${WORK}/uncovered_first.fuses "bank 3 0\nrow 0 0x80000000\nrow 0 0\nrow 0 0\nfuse 1 2\n")
file(WRITE ${WORK}/fuse_over_fuse.fuses "bank 2 8\nrow 1 1\nrow 2 2\nrow 4 4\nfuse 8 2\nfuse 9 2\n")
file(WRITE ${WORK}/no_fuse_line.fuses "bank 1 4\nrow 1 1\nrow 2 2\nbank 2 8\nrow 1 1\nfuse 8 1\n")
file(WRITE ${WORK}/no_fuse_line_at_end.fuses "bank 1 4\nrow 1 1\nfuse 4 1\n\nbank 2 8\nrow 1 1\n")
file(WRITE ${WORK}/no_rows.fuses "bank 1 4\nbank 2 8\nrow 1 1\nfuse 8 1\n")
file(WRITE ${WORK}/first_row.fuses "bank 1 64\n")
set(described "is described twice \\(first at line 1\\): give each bank once, its rows in one run")
set(uncovered "and no 'fuse' line of its bank covers it: PROGRAM would leave it unblown and VERIFY fail")
set(fuse_cases
  "twice.fuses:5: bank 1 ${described}"
  "overlap_start.fuses:6: bank 1 ${described}"
  "overlap_rows.fuses:5: bank 1 ${described}"
  "apart.fuses:7: bank 1 ${described}"
  "uncovered_after.fuses:3: row 5 of bank 1 has MASK 0x00000001 ${uncovered}"
  "uncovered_before.fuses:4: row 5 of bank 1 has MASK 0x00000001 ${uncovered}"
  "uncovered_first.fuses:2: row 0 of bank 3 has MASK 0x80000000 ${uncovered}"
  "fuse_over_fuse.fuses:6: a fuse of 2 rows from row 9 overlaps the fuse of 2 rows from row 8"
  "no_fuse_line.fuses:1: bank 1 from row 4 has rows but no 'fuse' line: none of them would be blown"
  "no_fuse_line_at_end.fuses:5: bank 2 from row 8 has rows but no 'fuse' line: none of them would be blown"
  "no_rows.fuses:1: bank 1 from row 4 has no 'row' lines"
  "first_row.fuses:1: first row 64 is not 0 to 63")
foreach(case ${fuse_cases})
  string(REGEX MATCH "^[a-z_]+" name "${case}")
  refused(fuse_file_${name} 2 "${case}\n" fuse ${O} --fuses ${WORK}/${name}.fuses --key ORMELT:NONVOL_FUSE:PROGRAM)
endforeach()
# The writers and players read fuse files the same way.
refused(fuse_file_svf 2 "uncovered_after.fuses:3: row 5 of bank 1 has MASK"
        fuse ${O} --fuses ${WORK}/uncovered_after.fuses --key ORMELT:NONVOL_FUSE:PROGRAM ${SVF})
refused(fuse_file_jam 2 "apart.fuses:7: bank 1 is described twice"
        fuse ${O} --fuses ${WORK}/apart.fuses --key ORMELT:NONVOL_FUSE:PROGRAM ${JAM})
refused(jam_play_fuse_file 2 "twice.fuses:5: bank 1 is described twice"
        jam-play ${EXAMPLES}/idcode.jam ${O} --fuses ${WORK}/twice.fuses)
refused(svf_play_fuse_file 2 "uncovered_before.fuses:4: row 5 of bank 1 has MASK"
        svf-play ${EXAMPLES}/idcode.jam ${O} --fuses ${WORK}/uncovered_before.fuses)
# With a fuse over each row the same rows are blown, read back and verified, in one run.
file(WRITE ${WORK}/covered.fuses "bank 1 4\nrow 0x1 0x1\nrow 0x1 0x1\nfuse 4 1\nfuse 5 1\n")
host(fuse_file_covered 0
     "  bank 1, rows 4 to 5:\n    row  4  0x00000001\n    row  5  0x00000001\nORMELT:NONVOL_FUSE:EXAMINE succeeded\n(.*\n)*ORMELT:NONVOL_FUSE:VERIFY succeeded\n"
     fuse ${O} --fuses ${WORK}/covered.fuses --key ORMELT:NONVOL_FUSE:PROGRAM --key ORMELT:NONVOL_FUSE:EXAMINE
     --key ORMELT:NONVOL_FUSE:VERIFY)

# --- Key data read as two things: an AES key blown into the readable public-key hash rows.
# Refused before the file is read and before any key runs (the refusal is all the run prints),
# whatever the order of the keys.
set(key_data_cases
  "ORMELT:NONVOL_AESKEY:PROGRAM|ORMELT:NONVOL_PUBKEY:PROGRAM|an AES key|a public-key hash"
  "ORMELT:VOL_PUBKEY:VERIFY|ORMELT:BBRAM_AESKEY:PROGRAM|a public-key hash|an AES key"
  "ORMELT:VOL_AESKEY:PROGRAM|ORMELT:NONVOL_PUBKEY:VERIFY|an AES key|a public-key hash")
foreach(case IN LISTS key_data_cases)
  table_row("${case}" first second first_as second_as)
  refused("key_data_${first}_${second}" 2
          "^tarvik-host: '${first}' reads --key-data as ${first_as} and '${second}' as ${second_as}: one file cannot be both \\(run them one at a time, each with its own --key-data\\)\n"
          fuse ${O} ${AES} --fuses ${FUSES} --key ORMELT:NONVOL_FUSE:EXAMINE --key ${first} --key ${second})
endforeach()
# A key that reads no key data goes with either: the AES key is programmed, the hash rows stay unblown.
host(key_data_one_reading 0
     "ORMELT:NONVOL_AESKEY:PROGRAM succeeded\n(.*\n)*ORMELT:NONVOL_PUBKEY:BLANK_CHECK succeeded\n(.*\n)*  bank 0, rows 37 to 49:\n(    row [0-9 ]+  0x00000000\n)+ORMELT:NONVOL_FUSE:EXAMINE succeeded\n"
     fuse ${O} ${AES} --fuses ${FUSES} --key ORMELT:NONVOL_AESKEY:PROGRAM --key ORMELT:NONVOL_PUBKEY:BLANK_CHECK
     --key ORMELT:NONVOL_FUSE:EXAMINE)

# --- A written file holds one operation.
set(one "a written file holds one operation: with --backend")
refused(qspi_two_operations 2 "${one} jam, --ops takes one \\(write a file for each\\)\n"
        qspi ${B} --flash QSPI_16MB_A --ops PROGRAM,VERIFY --image ${IMAGE} ${JAM})
refused(sdmmc_two_operations 2 "${one} svf, --ops takes one"
        sdmmc ${B} --ops ERASE,BLANK_CHECK ${SVF})
refused(sfl_two_operations 2 "${one} svf, --ops takes one"
        sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A --ops ERASE,PROGRAM --image ${IMAGE} ${SVF})
refused(fuse_two_keys 2 "${one} svf, --key takes one"
        fuse ${O} --fuses ${FUSES} --key ORMELT:VOL_FUSE:PROGRAM --key ORMELT:VOL_FUSE:VERIFY ${SVF})
refused(configure_two_keys 2 "${one} jam, --key takes one"
        configure ${O} --bitstream ${IMAGE} --key ORMELT:SRAM:PROGRAM --key ORMELT:SRAM:PROGRAM ${JAM})

# --- Back-ends a key's row does not allow, and writer options that do not go together.
set(hardware_only "back-end \\(it runs on: hardware\\)\n")
refused(qspi_examine_svf 2 "'BRISKWATER:SDM_QSPI:EXAMINE' does not run on the svf ${hardware_only}"
        qspi ${B} --flash QSPI_16MB_A --ops EXAMINE --examine-out ${WORK}/out.bin ${SVF})
refused(configure_pr_jam 2 "'ORMELT:PR:PROGRAM' does not run on the jam ${hardware_only}"
        configure ${O} --bitstream ${IMAGE} --key ORMELT:PR:PROGRAM ${JAM})
refused(cert_hps_jam 2 "'ORMELT:HPS_CERT:EXAMINE' does not run on the jam ${hardware_only}" cert ${O} --hps ${JAM})
refused(cert_examine_svf 2 "'ORMELT:COMPACT_CERT:EXAMINE' does not run on the svf ${hardware_only}"
        cert ${O} --certificate ${EXAMPLES}/compact.ccert --examine ${SVF})
refused(puf_jam 2 "'ORMELT:PUF:EXAMINE' does not run on the jam ${hardware_only}" puf ${O} ${JAM})
refused(util_svf 2 "the utility engine does not run on the svf back-end \\(it has no algorithm key. it runs on: hardware\\)\n"
        util ${O} --firmware --send 0x10 ${SVF})
refused(chain_bitstream_without_key 2 "--bitstream needs --key\n" chain ${O} --bitstream ${WORK}/no_such.rbf)
file(WRITE ${WORK}/ten_bytes.ccert "0123456789")
refused(cert_not_whole_words 2 "a certificate has whole 32-bit words, this one has 10 bytes\n"
        cert ${O} --certificate ${WORK}/ten_bytes.ccert)
# Refused by the key, before the file is looked at: the missing file is never opened.
refused(chain_bitstream_of_another_key 2 "--bitstream is a configuration key's programming data, and 'ORMELT:VOL_FUSE:PROGRAM' is no configuration key"
        chain ${O} --key ORMELT:VOL_FUSE:PROGRAM --bitstream ${WORK}/no_such.rbf)
refused(qspi_detect_jam 2 "--detect runs on the hardware back-end only\n" qspi ${B} --flash QSPI_16MB_A --detect ${JAM})
foreach(file_option --image --examine-out)
  refused(qspi_detect${file_option} 2 "--detect reads which flash is fitted: it takes no --image or --examine-out\n"
          qspi ${B} --flash QSPI_16MB_A --detect ${file_option} ${WORK}/no_such.bin)
endforeach()
refused(sdmmc_without_out 2 "the svf back-end writes to a file: give --out FILE\n" sdmmc ${B} --ops ERASE --backend svf)
refused(qspi_out_on_hardware 2 "--out is for the jam and svf back-ends\n"
        qspi ${B} --flash QSPI_16MB_A --ops ERASE --out ${WORK}/out.svf)
# An empty file is an erased flash to the players (--flash-in), never an image to write.
file(WRITE ${WORK}/empty.bin "")
refused(qspi_empty_image 2 "image '[^']*empty.bin' is empty\n"
        qspi ${B} --flash QSPI_16MB_A --ops PROGRAM --image ${WORK}/empty.bin ${SVF})
refused(sdmmc_empty_partition 2 "partition image '[^']*empty.bin' is empty\n"
        sdmmc ${B} --ops PROGRAM --partitions 0x100000:${WORK}/empty.bin ${JAM})
refused(back_end_unknown 2 "unknown back-end 'vhdl' \\(hardware, jam or svf\\)\n" fuse ${O} --key ORMELT:VOL_FUSE:PROGRAM --backend vhdl)
refused(tck_invalid 2 "invalid TCK frequency '0' \\(1 to 2147483647" configure ${O} --bitstream ${IMAGE} --tck 0)
refused(chain_test_jam 2 "'GENERIC:TEST:PROGRAM' needs the setting it reads checked, which the chain command does not do: use the test command\n"
        chain ${O} --key GENERIC:TEST:PROGRAM ${JAM})

# --- The interface test without its setting: the writers fail as the hardware run does, writing nothing.
set(TEST_CHAIN --device GENERIC:0x0234ABCD:10 --device GENERIC:0x020A40DD:10 --target 1)
file(WRITE ${WORK}/empty.ini "")
set(environment TARVIK_INI=${WORK}/empty.ini)
foreach(back_end jam svf)
  refused(test_unset_${back_end} 1
          "GENERIC:TEST:PROGRAM failed: the test checks the device at the chain position the setting pgm_uni_engine_test_device_pos gives, and the setting is unset \\(TARVIK_INI=tools/examples/test_position_1.ini sets it to 1\\). nothing is written\n"
          test ${TEST_CHAIN} --backend ${back_end} --out ${WORK}/out.${back_end})
endforeach()
file(WRITE ${WORK}/position_5.ini "pgm_uni_engine_test_device_pos = 5\n")
set(environment TARVIK_INI=${WORK}/position_5.ini)
refused(test_position_outside 1
        "GENERIC:TEST:PROGRAM failed: the setting pgm_uni_engine_test_device_pos is 5, which is not a position of the chain\n"
        test ${TEST_CHAIN})
# --- The test reads an IDCODE through instructions the library has no table of for a device of
# family OTHER: at the setting's position, or as the target.
set(environment TARVIK_INI=${EXAMPLES}/test_position_1.ini)
foreach(back_end hardware jam svf)
  set(out_option)
  if(NOT back_end STREQUAL "hardware")
    set(out_option --out ${WORK}/out.${back_end})
  endif()
  refused(test_position_other_${back_end} 2
          "^GENERIC:TEST:PROGRAM refused, nothing run or written: the test reads the IDCODE of device 2 \\(family OTHER\\), at the position the setting pgm_uni_engine_test_device_pos gives \\(1\\), and the library has no JTAG instructions for a device of that family\n$"
          test --device ORMELT:0x0341B0DD:10 --device OTHER:0x020A40DD:10 --target 0 --backend ${back_end} ${out_option})
  refused(test_target_other_${back_end} 2 "'GENERIC:TEST:PROGRAM' is not an algorithm key of device 2 \\(family OTHER\\)\n"
          test --device ORMELT:0x0341B0DD:10 --device OTHER:0x020A40DD:10 --target 1 --backend ${back_end} ${out_option})
endforeach()
set(environment)

# --- Player set-ups that do not hold.
refused(play_flash_in_without_flash 2 "--flash-in and --flash-out need --flash NAME\n"
        jam-play ${EXAMPLES}/idcode.jam ${B} --flash-in ${IMAGE})
refused(play_unknown_flash 2 "the flash database has no flash 'NO_SUCH_FLASH'"
        svf-play ${EXAMPLES}/idcode.jam ${B} --flash NO_SUCH_FLASH)
refused(play_card_in_address 2 "invalid --card-in '${IMAGE}' \\(ADDRESS:FILE, the ADDRESS a 64-bit number, decimal or 0x hex\\)\n"
        svf-play ${EXAMPLES}/idcode.jam ${B} --card-in ${IMAGE})
refused(play_card_in_past_card 2 "--card-in 0x40000000:${IMAGE} does not fit on the card: 16384 bytes from byte 1073741824, on a card of 1073741824 bytes\n"
        jam-play ${EXAMPLES}/idcode.jam ${B} --card-in 0x40000000:${IMAGE})
refused(play_no_sdm 2 "device 1 has no SDM for --firmware, --flash, a card or --fuses\n"
        jam-play ${EXAMPLES}/idcode.jam --device OTHER:0x12345678:8 --firmware)
message(STATUS "${n} refusals")
