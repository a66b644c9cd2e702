// Whole JAM programs as the host writes them, played alone on a simulated chain: the device ends
// up holding what a hardware run leaves, and a device that answers wrongly makes the program end
// with a failing exit code, as the hardware run fails.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jam_text.h"
#include "prg_flashcat.h"
#include "program_board.h"
#include "run_key.h"
#include "sim_jam_player.h"
#include "sim_sdm_sdmmc.h"
#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::TarvikTest;

using tarvik_test::random_bytes;

u32 word_of(const std::vector<u8>& bytes, size_t k) {
    return u32(bytes[4 * k]) | u32(bytes[4 * k + 1]) << 8 | u32(bytes[4 * k + 2]) << 16 | u32(bytes[4 * k + 3]) << 24;
}

using tarvik_test::BOARD;
using tarvik_test::PLAYED;
using tarvik_test::printed;
using tarvik_test::write_and_play;

using JamRun = TarvikTest;

// The key run on the hardware back-end with its operations, then its program written and played,
// each on a board of `family` of its own that `board_for` sets up: the boards stay for the caller
// to read what each run left.
struct BOTH_RUNS {
    std::unique_ptr<BOARD> hardware;
    RUN_KEY_RESULT run;
    std::unique_ptr<BOARD> board;
    PLAYED played;
};

BOTH_RUNS run_and_play(DEV_FAMILY_ENUM family, const std::string& key, const std::function<void(BOARD&)>& board_for) {
    BOTH_RUNS both;
    tarvik_test::reset_all();
    both.hardware = std::make_unique<BOARD>(family);
    board_for(*both.hardware);
    tarvik_test::set_operations(*both.hardware, key);
    both.run = run_key(both.hardware->chain, key, both.hardware->target_index);

    tarvik_test::reset_all();
    both.board = std::make_unique<BOARD>(family);
    board_for(*both.board);
    both.played = write_and_play(*both.board, *both.board, key);
    return both;
}

// The configuration program streams a bitstream in blocks (4096 bytes first, then doubling ones,
// the last one partial) and the device takes exactly it.
TEST_F(JamRun, ConfigurationProgramConfiguresTheDevice) {
    for (const char* key : {"ORMELT:SRAM:PROGRAM", "BRISKWATER:SRAM:PROGRAM"}) {
        SCOPED_TRACE(key);
        const DEV_FAMILY_ENUM family = std::string(key).rfind("ORMELT", 0) == 0 ? DEV_FAMILY_ORMELT : DEV_FAMILY_BRISKWATER;
        BOARD board(family);
        board.data = random_bytes(20000, 7);
        board.target().set_bv(board.data.data());
        board.target().set_bv_size(u32(board.data.size()));
        board.fpga->config.expect_bitstream(board.data.size());
        const PLAYED p = write_and_play(board, board, key);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        EXPECT_TRUE(board.fpga->config.is_configured());
        EXPECT_EQ(board.fpga->config.get_bitstream(), board.data);
        EXPECT_EQ(p.result.printed.back(), "Configuration succeeded at device index #2");
        EXPECT_EQ(jam_test::check_structure(p.text, jam_test::whole_program_context(p.text)), std::vector<std::string>{});
    }
}

// Every device fault that fails the hardware run fails the program too, with a nonzero exit
// code: a response that differs, one that never comes, a program-data error, a device that stops
// taking data, and a CONF_DONE that never comes.
TEST_F(JamRun, ConfigurationFaultsFailTheProgramAsTheHardwareRun) {
    const struct {
        const char* what;
        std::function<void(BOARD&)> fault;
        int exit_code;  // 0: any nonzero code
    } cases[] = {
        {"wrong SYNC echo", [](BOARD& b) { b.fpga->sdm.faults.inject(SIM_SDM_FAULT_CORRUPT_RESPONSE, 1); }, 0},
        {"CONFIG_JTAG unanswered",
         [](BOARD& b) {
             b.fpga->sdm.set_handler(5, [](const SIM_SDM_COMMAND&) { return SIM_SDM_ANSWER{false, 0, {}}; }, true);
         },
         3},
        {"CONFIG_JTAG refused",
         [](BOARD& b) {
             b.fpga->sdm.set_handler(5, [](const SIM_SDM_COMMAND&) { return SIM_SDM_ANSWER{true, 1, {}}; }, true);
         },
         4},
        {"the device takes less than it is sent", [](BOARD& b) { b.fpga->config.expect_bitstream(2048); }, 18951},
        {"the device stops taking data", [](BOARD& b) { b.fpga->receiver.stall_after_blocks(1, 1000000); }, 18950},
        {"bitstream error reported by the device", [](BOARD& b) { b.fpga->config.fail_configuration(0xF0010003, 0, 7); },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto board_with_fault = [&c](BOARD& b) {
            b.data = random_bytes(6000, 3);
            b.target().set_bv(b.data.data());
            b.target().set_bv_size(u32(b.data.size()));
            b.fpga->config.expect_bitstream(b.data.size());
            c.fault(b);
        };
        const BOTH_RUNS both = run_and_play(DEV_FAMILY_ORMELT, "ORMELT:SRAM:PROGRAM", board_with_fault);
        ASSERT_TRUE(both.run.created);
        EXPECT_FALSE(both.run.result) << "the fault must fail the hardware run";

        const PLAYED& p = both.played;
        const BOARD& board = *both.board;
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        if (c.exit_code != 0)
            EXPECT_EQ(p.result.exit_code, c.exit_code) << printed(p.result);
        else
            EXPECT_NE(p.result.exit_code, 0) << printed(p.result);
        EXPECT_FALSE(board.fpga->config.is_configured() && board.fpga->config.get_bitstream() == board.data &&
                     p.result.exit_code == 0);
    }
}

// A program checks the chain it was written for before any other scan: its instruction registers,
// then every device's IDCODE, the target's under its mask. On another chain it exits with code 6
// before any device's SDM has seen a command: with another code (two devices swapped, an IDCODE
// the host had wrong) naming the device, the code expected and the code found; with a third
// device at either end (one of a 1-bit instruction register too), or a device whose instruction
// register is longer than the host was told and captures ones in its extra bits, saying the
// instruction registers differ, every device left in BYPASS: no instruction shifted out of place
// reached one.
TEST_F(JamRun, ProgramsCheckTheChainTheyWereWrittenFor) {
    using D = BOARD::DEVICE;
    constexpr u32 OTHER_ID = tarvik_test::BOARD_OTHER_ID, TARGET_ID = tarvik_test::BOARD_TARGET_ID;
    const D other{OTHER_ID, DEV_FAMILY_ORMELT, 10}, target{TARGET_ID, DEV_FAMILY_ORMELT, 10};
    const D third{0x0456CDEF, DEV_FAMILY_ORMELT, 10}, later_version{0x1341B0DD, DEV_FAMILY_ORMELT, 10};
    const std::string mismatch = "Error: The device chain does not match the program's.";
    const std::string registers =
        "Error: The device chain does not match the program's: its instruction registers differ from the 20 bits "
        "of the 2 device(s) the program was written for.";
    const struct {
        const char* what;
        std::vector<D> played;
        u32 played_target;
        TARVIK_IDCODE written;  // the target's identity as the host that wrote the program had it
        std::string printed;    // empty: the program configures the device
        u32 tdi_end_capture = 1;  // what the played chain's device at the TDI end captures in its IR
    } cases[] = {
        {"the chain it was written for", {other, target}, 1, {TARGET_ID, 0xFFFFFFFF}, ""},
        {"the target's version outside its mask", {other, later_version}, 1, {TARGET_ID, 0x0FFFFFFF}, ""},
        {"the devices swapped", {target, other}, 0, {TARGET_ID, 0xFFFFFFFF},
         mismatch + " Expected JTAG ID code 37006285 for device 1, but found JTAG ID code 54636765."},
        {"an edited IDCODE", {other, target}, 1, {0x0341B0DE, 0xFFFFFFFF},
         mismatch + " Expected JTAG ID code 54636766 for device 2, but found JTAG ID code 54636765."},
        {"the target's version inside its mask", {other, later_version}, 1, {TARGET_ID, 0xFFFFFFFF},
         mismatch + " Expected JTAG ID code 54636765 for device 2, but found JTAG ID code 323072221."},
        {"a third device at the TDO end", {other, target, third}, 1, {TARGET_ID, 0xFFFFFFFF}, registers},
        {"a third device at the TDI end", {third, other, target}, 2, {TARGET_ID, 0xFFFFFFFF}, registers},
        // Its capture, a lone one, reads as the first of the ones shifted in after the last device.
        {"a device of a 1-bit instruction register at the TDI end", {D{0x0456CDEF, DEV_FAMILY_ORMELT, 1}, other, target},
         2, {TARGET_ID, 0xFFFFFFFF}, registers},
        // The extra capture bits pass for the first of the ones after the last device.
        {"the other device's register a bit longer", {D{OTHER_ID, DEV_FAMILY_ORMELT, 11}, target}, 1,
         {TARGET_ID, 0xFFFFFFFF}, registers, 0x401},
        {"the other device's register two bits longer", {D{OTHER_ID, DEV_FAMILY_ORMELT, 12}, target}, 1,
         {TARGET_ID, 0xFFFFFFFF}, registers, 0xC01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarvik_test::reset_all();
        BOARD writer({other, target}, 1);
        *writer.target().get_jtag_info() = TARVIK_JTAG_INFO(10, c.written.value, c.written.mask);
        BOARD player(c.played, c.played_target);
        player.chain.fpga(0).set_ir_capture(c.tdi_end_capture);
        for (BOARD* b : {&writer, &player}) {
            b->data = random_bytes(4096, 3);
            b->target().set_bv(b->data.data());
            b->target().set_bv_size(u32(b->data.size()));
            b->fpga->config.expect_bitstream(b->data.size());
        }
        const PLAYED p = write_and_play(writer, player, "ORMELT:SRAM:PROGRAM");
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        if (c.printed.empty()) {
            EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
            EXPECT_TRUE(player.fpga->config.is_configured());
            continue;
        }
        EXPECT_EQ(p.result.exit_code, 6) << printed(p.result);
        ASSERT_FALSE(p.result.printed.empty());
        EXPECT_EQ(p.result.printed.front().compare(0, c.printed.size(), c.printed), 0) << printed(p.result);
        for (const auto& fpga : player.chain.fpgas) {
            EXPECT_TRUE(fpga->sdm.log().empty()) << fpga->get_name();
            if (c.printed == registers) {
                EXPECT_TRUE(fpga->is_instruction(JAPI_INSTR_BYPASS)) << fpga->get_name();
            }
        }
    }
}

// Keys: an AES key goes to the device in packets from the key data the program carries; a fuse
// bank's rows from the bank data, only the rows its write mask names.
TEST_F(JamRun, KeyAndFusePrograms) {
    constexpr u32 BANK = 1, ROW = 4;
    for (const char* key : {"ORMELT:VOL_AESKEY:PROGRAM", "ORMELT:VOL_FUSE:PROGRAM", "ORMELT:VOL_PUBKEY:PROGRAM"}) {
        SCOPED_TRACE(key);
        tarvik_test::reset_all();
        BOARD board(DEV_FAMILY_ORMELT);
        const bool pubkey = std::string(key).find("PUBKEY") != std::string::npos;
        board.data = random_bytes(pubkey ? 48 : 32, 29);
        u8* const key_bytes = new u8[board.data.size()];
        std::copy(board.data.begin(), board.data.end(), key_bytes);
        board.target().set_key_bv_and_size(key_bytes, u32(board.data.size()));
        std::vector<u8> rows = {0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0, 0x44, 0, 0, 0};
        std::vector<u8> mask = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        TARVIK_FUSE_BANK_INFO bank(BANK, ROW, 4, rows.data(), mask.data());
        bank.add_fuse_info(TARVIK_FUSE_INFO(BANK, ROW, 2));
        bank.add_fuse_info(TARVIK_FUSE_INFO(BANK, ROW + 2, 2));
        board.target().add_fuse_bank_info(std::move(bank));

        const PLAYED p = write_and_play(board, board, key);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        const SIM_SDM_FUSES& fuses = board.fpga->fuses;
        if (std::string(key).find("AESKEY") != std::string::npos) {
            std::vector<u32> want;
            for (u32 k = 0; k < 8; ++k) want.push_back(word_of(board.data, k));
            EXPECT_EQ(fuses.aes_key(SIM_SDM_FUSES::SLOT_VOLATILE), want);
        } else if (pubkey) {
            for (u32 k = 0; k < 8; ++k) EXPECT_EQ(fuses.overlay(0, 38 + k), word_of(board.data, k)) << k;
        } else {
            EXPECT_EQ(fuses.overlay(BANK, ROW), 0x11u);
            EXPECT_EQ(fuses.overlay(BANK, ROW + 1), 0x22u);
            EXPECT_EQ(fuses.overlay(BANK, ROW + 2), 0u);
        }
    }
}

// Each answer of the key's exchange in turn made wrong, or never sent: wherever that fails the
// hardware run, the program ends with a nonzero exit code and the key is not in the device.
TEST_F(JamRun, KeyProgramFailsWhereTheHardwareRunFails) {
    const auto board_with_key = [](BOARD& b) {
        b.data = random_bytes(32, 5);
        u8* const key_bytes = new u8[b.data.size()];
        std::copy(b.data.begin(), b.data.end(), key_bytes);
        b.target().set_key_bv_and_size(key_bytes, u32(b.data.size()));
    };
    u32 failing = 0;
    for (const SIM_SDM_FAULT fault : {SIM_SDM_FAULT_CORRUPT_RESPONSE, SIM_SDM_FAULT_DROP_RESPONSE}) {
        for (u32 skip = 0; skip < 6; ++skip) {
            SCOPED_TRACE(std::to_string(fault) + " after " + std::to_string(skip));
            const BOTH_RUNS both = run_and_play(DEV_FAMILY_ORMELT, "ORMELT:VOL_AESKEY:PROGRAM", [&](BOARD& b) {
                board_with_key(b);
                b.fpga->sdm.faults.inject(fault, skip);
            });
            ASSERT_TRUE(both.run.created);
            const PLAYED& p = both.played;
            ASSERT_TRUE(p.result.ok) << printed(p.result);
            if (both.run.result) continue;
            ++failing;
            EXPECT_NE(p.result.exit_code, 0) << printed(p.result);
        }
    }
    EXPECT_GE(failing, 2u) << "the faults must reach the key's own packets";
}

// The QSPI flash behind the SDM: erase and program write the image into the flash. The packets
// whose expected response is built by statements expect what those statements built. A flash
// whose ID is not the one of the flash the host names fails the program as it fails the hardware
// run, before anything is written.
TEST_F(JamRun, QspiProgramWritesTheImageIntoTheNamedFlashOnly) {
    constexpr u32 IMAGE_BYTES = 0x6000;
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the named flash" : "another flash");
        tarvik_test::reset_all();
        const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
        const GFPDB_FLASH* record = mgr ? mgr->find_by_name("QSPI_16MB_A", true) : nullptr;
        ASSERT_TRUE(record);
        u32 mask = 0;
        const u32 id = named ? record->get_id(true, &mask) : 0x00DEADu;
        BOARD board(DEV_FAMILY_BRISKWATER);
        board.fpga->config.set_configured();
        board.fpga->insert_qspi_flash(std::make_unique<SIM_QSPI_FLASH>(record->get_size_n_bytes(), 65536, 256, id));
        board.data = random_bytes(IMAGE_BYTES, 11);
        const std::vector<u8> old_data(IMAGE_BYTES, 0x5A);
        board.fpga->qspi.flash()->poke(0, old_data.data(), IMAGE_BYTES);  // something to erase
        board.target().add_flash_info(
            new TARVIK_FLASH_INFO_QSPI("QSPI_16MB_A", record->get_size_n_bytes(), board.data.data(), IMAGE_BYTES, 0, 1));

        const PLAYED p = write_and_play(board, board, "BRISKWATER:SDM_QSPI:PROGRAM");
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        std::vector<u8> held(IMAGE_BYTES);
        board.fpga->qspi.flash()->peek(0, held.data(), IMAGE_BYTES);
        if (named) {
            EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
            EXPECT_EQ(held, board.data);
        } else {
            EXPECT_NE(p.result.exit_code, 0) << printed(p.result);
            EXPECT_EQ(held, old_data);
        }
    }
}

// The SD card behind the SDM: a program is written before the card is seen, so it looks the card
// up by the size the card reports, as the hardware run looks it up in the flash database. A card of
// a size the database lacks (2 MiB, which still holds the data) fails ERASE, BLANK_CHECK and
// PROGRAM with the hardware run's message and a failing exit code, before any request reaches the
// card; the database's 1 GiB card still takes each of them, over several 64 KiB chunks and a
// short last one.
TEST_F(JamRun, CardProgramsRefuseACardOfASizeTheDatabaseLacks) {
    constexpr u32 IMAGE_BYTES = 3 * 0x10000 + 0x2A00;
    const std::vector<u8> old_data(IMAGE_BYTES, 0x5A);
    for (const u64 card_size : {u64{2} << 20, u64{1} << 30}) {
        const bool known = card_size == (u64{1} << 30);
        for (const char* key :
             {"BRISKWATER:SDM_SDMMC:ERASE", "BRISKWATER:SDM_SDMMC:BLANK_CHECK", "BRISKWATER:SDM_SDMMC:PROGRAM"}) {
            SCOPED_TRACE(std::string(key) + " on a card of " + std::to_string(card_size) + " bytes");
            const bool blank_check = std::string(key).find("BLANK_CHECK") != std::string::npos;
            // The card holds something an erase or a write would change, but for a blank check,
            // which it must pass. Both boards' cards hold the same before the runs.
            std::vector<u8> before;
            const auto board_for = [&](BOARD& b) {
                b.add_card(random_bytes(IMAGE_BYTES, 13));
                SIM_SDM_SDMMC& card = *b.fpga->sdm.get_family<SIM_SDM_SDMMC>();
                card.insert_card(SIM_SDM_SDMMC::CARD_SD, card_size);
                if (!blank_check) {
                    card.poke(0, old_data.data(), 512);
                    card.poke(tarvik_test::BOARD_CARD_IMAGE_AT, old_data.data(), IMAGE_BYTES);
                }
                before = card.peek(0, 2u << 20);
            };
            const BOTH_RUNS both = run_and_play(DEV_FAMILY_BRISKWATER, key, board_for);
            const RUN_KEY_RESULT& r = both.run;
            ASSERT_TRUE(r.created);
            EXPECT_EQ(r.result, known) << ::testing::PrintToString(r.posted);

            const PLAYED& p = both.played;
            BOARD& board = *both.board;
            ASSERT_TRUE(p.result.ok) << printed(p.result);
            const SIM_SDM_SDMMC& card = *board.fpga->sdm.get_family<SIM_SDM_SDMMC>();
            if (known) {
                EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
                if (!blank_check) {
                    EXPECT_TRUE(board.held() == (std::string(key).find("PROGRAM") != std::string::npos
                                                     ? board.data
                                                     : std::vector<u8>(IMAGE_BYTES, 0xFF)));
                }
                continue;
            }
            const std::string message =
                "Error status: Can't recognize flash for device index 2. Ensure the flash is securely connected";
            EXPECT_NE(std::find(r.posted.begin(), r.posted.end(), "E20064:" + message + "/ETARVIK_FLASH_ERROR"),
                      r.posted.end())
                << ::testing::PrintToString(r.posted);
            EXPECT_EQ(p.result.exit_code, 11) << printed(p.result);
            EXPECT_NE(std::find(p.result.printed.begin(), p.result.printed.end(), message), p.result.printed.end())
                << printed(p.result);
            EXPECT_TRUE(card.peek(0, 2u << 20) == before) << "the card changed";
            using C = SIM_SDM_SDMMC;
            for (const u32 code : {C::SDMMC_ERASE, C::SDMMC_WRITE, C::SDMMC_WRITE_FAST, C::SDMMC_READ, C::SDMMC_READ_SHA512})
                EXPECT_EQ(card.count(code), 0u) << std::hex << code;
        }
    }
}

// The flash programs check the chain before their first request too: written for a target whose
// IDCODE the host had wrong, each exits with code 6 before any device's SDM has seen a command (the
// card's size looked up, the flash opened or erased), and the flash or card keeps what it held.
TEST_F(JamRun, FlashProgramsCheckTheChainBeforeTheirFirstRequest) {
    constexpr u32 IMAGE_BYTES = 3 * 0x10000 + 0x2A00;
    const std::vector<u8> old_data(IMAGE_BYTES, 0x5A);
    for (const char* key : {"BRISKWATER:SDM_SDMMC:PROGRAM", "BRISKWATER:SDM_SDMMC:ERASE", "BRISKWATER:SDM_QSPI:PROGRAM",
                            "BRISKWATER:SDM_QSPI:ERASE"}) {
        SCOPED_TRACE(key);
        const bool card = std::string(key).find("SDMMC") != std::string::npos;
        tarvik_test::reset_all();
        BOARD board(DEV_FAMILY_BRISKWATER);
        if (card) {
            board.add_card(random_bytes(IMAGE_BYTES, 13));
            board.fpga->sdm.get_family<SIM_SDM_SDMMC>()->poke(tarvik_test::BOARD_CARD_IMAGE_AT, old_data.data(),
                                                              IMAGE_BYTES);
        } else {
            board.add_qspi_flash(random_bytes(IMAGE_BYTES, 13));
            board.fpga->qspi.flash()->poke(0, old_data.data(), IMAGE_BYTES);
        }
        const TARVIK_JTAG_INFO written = *board.target().get_jtag_info();
        *board.target().get_jtag_info() = TARVIK_JTAG_INFO(written.get_ir_length(), tarvik_test::BOARD_TARGET_ID + 1,
                                                           0xFFFFFFFF);
        const PLAYED p = write_and_play(board, board, key);
        ASSERT_TRUE(p.written) << ::testing::PrintToString(p.posted);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 6) << printed(p.result);
        ASSERT_FALSE(p.result.printed.empty());
        EXPECT_EQ(p.result.printed.front().rfind("Error: The device chain does not match the program's.", 0), 0u)
            << printed(p.result);
        for (const auto& fpga : board.chain.fpgas) EXPECT_TRUE(fpga->sdm.log().empty()) << fpga->get_name();
        EXPECT_TRUE(board.held() == old_data);
    }
}

// Images of several 64 KiB chunks and a short last one: the program streams each chunk with a
// status read of its own first, which still shows the chunk before's count. A device whose count
// runs past what it was sent (one word past a chunk, or the largest count it can show) fails the
// program with the program-data error where it fails the hardware run, never with a language error.
TEST_F(JamRun, FlashProgramsOfSeveralChunksWithAShortLastOne) {
    constexpr u32 IMAGE_BYTES = 3 * 0x10000 + 0x2A00;
    const struct {
        const char* what;
        std::function<void(SIM_PROGRAM_RECEIVER&)> fault;
    } devices[] = {
        {"a good device", nullptr},
        {"a count one word past the chunk", [](SIM_PROGRAM_RECEIVER& r) { r.misreport_count_after_blocks(2, 16385); }},
        {"the largest count", [](SIM_PROGRAM_RECEIVER& r) { r.misreport_count_after_blocks(1, 0x3FFFFFFF); }},
    };
    for (const bool card : {false, true}) {
        const std::string key = card ? "BRISKWATER:SDM_SDMMC:PROGRAM" : "BRISKWATER:SDM_QSPI:PROGRAM";
        for (const auto& device : devices) {
            SCOPED_TRACE(key + " on " + device.what);
            const auto board_for = [&](BOARD& b) {
                const std::vector<u8> image = random_bytes(IMAGE_BYTES, 11);
                if (card)
                    b.add_card(image);
                else
                    b.add_qspi_flash(image);
                if (device.fault) device.fault(b.fpga->receiver);
            };
            const BOTH_RUNS both = run_and_play(DEV_FAMILY_BRISKWATER, key, board_for);
            const RUN_KEY_RESULT& r = both.run;
            ASSERT_TRUE(r.created);
            const PLAYED& p = both.played;
            ASSERT_TRUE(p.result.ok) << printed(p.result);
            if (!device.fault) {
                EXPECT_TRUE(r.result) << ::testing::PrintToString(r.posted);
                EXPECT_TRUE(both.hardware->held() == both.hardware->data) << "the hardware run's image";
                EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
                EXPECT_TRUE(both.board->held() == both.board->data) << "the program's image";
            } else {
                EXPECT_FALSE(r.result);
                EXPECT_NE(std::find(r.posted_ids.begin(), r.posted_ids.end(), 18951), r.posted_ids.end())
                    << ::testing::PrintToString(r.posted);
                EXPECT_EQ(p.result.exit_code, 18951) << printed(p.result);
            }
        }
    }
}

}  // namespace
