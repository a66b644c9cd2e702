// Settings are the user's input: every engine that reads one refuses a value it cannot use with a
// message naming the setting, and the run fails before the device is asked anything.
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "program_board.h"
#include "run_key.h"
#include "tarvik_test.h"

namespace {

class E2eSettings : public tarvik_test::TarvikTest {};

constexpr u32 SDMMC_CLOSE = 0x107;

bool has(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

TEST_F(E2eSettings, AValueTheEngineCannotUseFailsTheRunWithAMessage) {
    struct Row {
        const char* key;
        const char* setting;
        const char* value;
        const char* problem;
    };
    const char* const NUMBER = "is not a number from 0 to 2147483647";
    const char* const SWITCH = "is not a switch (on or off)";
    const Row rows[] = {
        {"BRISKWATER:SDM_QSPI:PROGRAM", "PGM_QSPI_SEND_PACK_TIMEOUT_US", "1.5s", NUMBER},
        {"BRISKWATER:SDM_QSPI:PROGRAM", "PGM_QSPI_WRITE_STATUS_DELAY_US", "-1", NUMBER},
        {"BRISKWATER:SDM_QSPI:PROGRAM", "PGM_QSPI_FAST_PROGRAM", "maybe", SWITCH},
        {"BRISKWATER:SDM_QSPI:PROGRAM", "user_ini_82", "2", SWITCH},
        {"BRISKWATER:SDM_QSPI:PROGRAM", "PGM_QSPI_BYTE_COUNT", "0x100000000", "is not a number from 0 to 4294967295"},
        {"BRISKWATER:SDM_QSPI:PROGRAM", "pgm_qv_max_prog_block_size", "-4096", NUMBER},
        {"BRISKWATER:SDM_SDMMC:PROGRAM", "PGM_SDMMC_READ_SEND_PACK_TIMEOUT_US", "0x", NUMBER},
        {"BRISKWATER:SDM_SDMMC:PROGRAM", "PGM_SDMMC_FAST_VERIFY", "yes", SWITCH},
        {"BRISKWATER:SDM_SDMMC:PROGRAM", "pgm_qv_prog_polling_us", "-1", NUMBER},
        {"GENERIC:SFL_QSPI:PROGRAM", "PGM_SFL_QSPI_ID_CHECKING", "enabled", SWITCH},
        {"GENERIC:SFL_QSPI:PROGRAM", "PGM_QSPI_START_ADDRESS", "4k", "is not a number from 0 to 4294967295"},
        {"ORMELT:SRAM:PROGRAM", "pgm_qv_scan_packet_timeout_us", "ten",
         "is not a number from -2147483648 to 2147483647"},
        {"ORMELT:SRAM:PROGRAM", "pgm_qv_skip_qbst_workaround", "sometimes", SWITCH},
        {"ORMELT:PUF:EXAMINE", "pgm_puf_debug_log", "verbose", SWITCH},
        {"GENERIC:TEST:PROGRAM", "pgm_uni_engine_test_device_pos", "-2", "is not a number from -1 to 2147483647"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " " + row.setting + "=" + row.value);
        tarvik_test::reset_all();
        cfg_test::set(row.setting, row.value);
        RUN_KEY_CHAIN chain;
        SIM_FPGA& fpga = chain.add_fpga(0x0341B0DD, DEV_FAMILY_ORMELT);
        const RUN_KEY_RESULT r = run_key(chain, row.key, 0);
        ASSERT_TRUE(r.created);
        EXPECT_FALSE(r.init);
        EXPECT_FALSE(r.result);
        const std::string message =
            std::string("E18952:Error status: Setting ") + row.setting + " = \"" + row.value + "\" " + row.problem;
        EXPECT_TRUE(has(r.posted, message)) << ::testing::PrintToString(r.posted);
        // Nothing was asked of the device's mailbox; the SD/MMC engine closes its interface
        // whatever happened before.
        for (const auto& e : fpga.sdm.log()) EXPECT_EQ(e.command.code, SDMMC_CLOSE);
    }
}

// No wait between program-status polls is a value the engines take: the stream polls 10 times
// without progress before it gives up, and a bitstream goes in on the hardware and as a JAM program.
TEST_F(E2eSettings, AProgramPollingIntervalOfZeroIsTaken) {
    cfg_test::set("pgm_qv_prog_polling_us", "0");
    const std::vector<u8> bitstream(45000, 0x5A);
    const auto board_for = [&](tarvik_test::BOARD& b) {
        b.data = bitstream;
        b.target().set_bv(b.data.data());
        b.target().set_bv_size(u32(b.data.size()));
        b.fpga->config.expect_bitstream(b.data.size());
    };
    tarvik_test::BOARD hardware(DEV_FAMILY_ORMELT);
    board_for(hardware);
    const RUN_KEY_RESULT r = run_key(hardware.chain, "ORMELT:SRAM:PROGRAM", 1);
    EXPECT_TRUE(r.result) << ::testing::PrintToString(r.posted);
    EXPECT_TRUE(hardware.fpga->config.is_configured());

    tarvik_test::BOARD board(DEV_FAMILY_ORMELT);
    board_for(board);
    const tarvik_test::PLAYED p = tarvik_test::write_and_play(board, board, "ORMELT:SRAM:PROGRAM");
    EXPECT_NE(p.text.find("INTEGER TL_POLL_US = 0;"), std::string::npos);
    EXPECT_NE(p.text.find("J102 = 10;"), std::string::npos);
    ASSERT_TRUE(p.result.ok) << tarvik_test::printed(p.result);
    EXPECT_EQ(p.result.exit_code, 0) << tarvik_test::printed(p.result);
    EXPECT_TRUE(board.fpga->config.is_configured());
}

}  // namespace
