// The test key, GENERIC:TEST:PROGRAM, on the simulated chain through each back-end: run at once on
// the hardware back-end, written as SVF and played back, and written as a whole JAM program.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "jam_text.h"
#include "program_board.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_svf_player.h"
#include "tarvik.h"
#include "tarvik_api.h"
#include "tarvik_info.h"
#include "tarvik_jam_program.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::ScratchDir;

const char* const KEY = "GENERIC:TEST:PROGRAM";
const char* const POSITION_SETTING = "pgm_uni_engine_test_device_pos";
// The IDCODEs the engine knows: the one the procedures check (and the first scan with the setting
// at 1), the one the first scan expects otherwise, and one it knows nothing of.
constexpr u32 ID_POS1 = 0x020A40DD;
constexpr u32 ID_DEFAULT = 0x029030DD;
constexpr u32 ID_OTHER = 0x0234ABCD;

class TestEngineKey : public tarvik_test::TarvikTest {
protected:
    void SetUp() override {
        tarvik_test::TarvikTest::SetUp();
        msg_test::set_debug(true);
        msg_test::clear_debug();
    }
};

void build(RUN_KEY_CHAIN& chain, const std::vector<u32>& ids) {
    for (u32 id : ids) chain.add_fpga(id, DEV_FAMILY_GENERIC);
}

// The procedures that ran, in order, as each one's line in the debug text shows it.
std::vector<std::string> procedures_run() {
    std::vector<std::string> names;
    static const std::regex line("^\"Test [a-z_]+: (cb_[a-z_0-9]+)");
    for (const std::string& text : msg_test::debug_lines()) {
        std::smatch m;
        if (std::regex_search(text, m, line)) names.push_back(m[1]);
    }
    return names;
}

std::vector<std::string> repeat(const std::string& name, size_t n, std::vector<std::string> then) {
    std::vector<std::string> out(n, name);
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

bool has_debug_line(const std::string& wanted) {
    for (const std::string& text : msg_test::debug_lines())
        if (text == wanted) return true;
    return false;
}

TEST_F(TestEngineKey, HardwareRunsTheFlowTheFirstScanChooses) {
    const std::vector<std::string> procs = {"cb_proc_check_idcode_1", "cb_proc_check_idcode_2"};
    struct CASE {
        const char* name;
        const char* setting;  // null: unset
        std::vector<u32> ids;
        u32 target;
        bool injected_error;
        bool result;
        std::vector<std::string> ran;
        u64 dr_scans;  // the first scan, one per loop pass, one per check of the nested procedure
        std::vector<std::string> debug;  // identity checks the debug text shows
    } cases[] = {
        {"setting 1, the target answers what it expects", "1", {ID_OTHER, ID_POS1, ID_OTHER}, 1, false, true,
         {"cb_if_match_idcode", procs[0], procs[1]}, 2, {"Device 2 ID Code 020A40DD success"}},
        {"setting 1, the target answers another IDCODE", "1", {ID_OTHER, ID_DEFAULT, ID_OTHER}, 1, false, false,
         repeat("cb_loop_check_idcode", 5, {"cb_if_loop_fail", procs[0], procs[1]}), 7, {}},
        {"setting unset, the target answers the default: every element is checked", nullptr,
         {ID_POS1, ID_POS1, ID_DEFAULT}, 2, false, false, {"cb_if_match_idcode", procs[0], procs[1]}, 2,
         {"Device 1 ID Code 020A40DD success", "Device 2 ID Code 020A40DD success",
          "Device 3 ID Code 029030DD (Expected ID 020A40DD) fail"}},
        {"setting unset, every device answers the procedures' IDCODE: the first loop pass fails", nullptr,
         {ID_POS1, ID_POS1, ID_POS1}, 1, false, false, {"cb_loop_check_idcode"}, 2, {}},
        {"a setting past the chain", "3", {ID_OTHER, ID_POS1, ID_OTHER}, 1, false, false, {}, 0,
         {"Test Engine: pgm_uni_engine_test_device_pos 3 is not a device of the chain"}},
        {"a JTAG error on the first data scan", "1", {ID_OTHER, ID_POS1, ID_OTHER}, 1, true, false, {}, 0, {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        msg_test::clear_debug();
        if (c.setting)
            cfg_test::set(POSITION_SETTING, c.setting);
        else
            cfg_test::unset(POSITION_SETTING);
        RUN_KEY_CHAIN chain;
        build(chain, c.ids);
        if (c.injected_error) chain.sim.inject_error(SIM_OP_SEND_DR, 87);
        const u64 dr_before = chain.sim.get_dr_scan_count();
        const RUN_KEY_RESULT r = run_key(chain, KEY, c.target);
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.init);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(procedures_run(), c.ran);
        EXPECT_EQ(chain.sim.get_dr_scan_count() - dr_before, c.dr_scans);
        for (const std::string& line : c.debug) EXPECT_TRUE(has_debug_line(line)) << line;
    }
}

// The loop hands its procedure the counter, the done flag and the device index; each pass checks
// the device by the index and goes on while it answers another IDCODE.
TEST_F(TestEngineKey, HardwareLoopPassesCountUpAndCheckTheSettingsDevice) {
    cfg_test::set(POSITION_SETTING, "1");
    RUN_KEY_CHAIN chain;
    build(chain, {ID_POS1, ID_DEFAULT, ID_POS1});
    const RUN_KEY_RESULT r = run_key(chain, KEY, 1);
    EXPECT_FALSE(r.result);
    for (int pass = 0; pass < 5; ++pass)
        EXPECT_TRUE(has_debug_line("Test Engine: cb_loop_check_idcode index " + std::to_string(pass))) << pass;
    // Only the device at position 1 was read by the procedures, and it never matched.
    EXPECT_TRUE(has_debug_line("Device 2 ID Code 029030DD (Expected ID 020A40DD) fail"));
    for (const std::string& text : msg_test::debug_lines()) EXPECT_EQ(text.find("Device 1 ID"), std::string::npos);
}

// The action ends as a success whatever the run gave: the host sees the result through execute.
TEST_F(TestEngineKey, TerminateEndsTheActionAsASuccessAfterAFailedRun) {
    cfg_test::set(POSITION_SETTING, "1");
    RUN_KEY_CHAIN chain;
    build(chain, {ID_OTHER, ID_DEFAULT, ID_OTHER});
    static std::vector<unsigned> reported;
    reported.clear();
    const RUN_KEY_RESULT r = run_key(chain, KEY, 1, TARVIK_API_TYPE_PGM, nullptr,
                                     [](unsigned percent) { reported.push_back(percent); });
    EXPECT_FALSE(r.result);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 100u);
    EXPECT_EQ(chain.sim.get_live_engine_count(), 0u);
}

// The SVF of a run with the setting at 1 checks the target at position 1 twice; played back it
// passes on a chain where that device answers the expected IDCODE and stops at the first check
// where it does not.
TEST_F(TestEngineKey, SvfPlaysBackAgainstTheDeviceAtPositionOne) {
    cfg_test::set(POSITION_SETTING, "1");
    ScratchDir dir;
    {
        RUN_KEY_CHAIN chain;
        build(chain, {ID_OTHER, ID_POS1, ID_OTHER});
        std::korvel_ofstream out;
        out.open(dir.file("test.svf"));
        const RUN_KEY_RESULT r = run_key(chain, KEY, 1, TARVIK_API_TYPE_SVF, &out);
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.result);
    }
    const std::string text = ScratchDir::read_text(dir.file("test.svf"));
    EXPECT_NE(text.find("!\"Test proc: cb_proc_check_idcode_2\""), std::string::npos) << text;

    struct CASE {
        const char* name;
        u32 id_at_1;
        bool ok;
    } cases[] = {{"the expected device", ID_POS1, true}, {"another device", ID_DEFAULT, false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        RUN_KEY_CHAIN replay;
        build(replay, {ID_OTHER, c.id_at_1, ID_OTHER});
        const SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.sim, replay.sim.get_jtag_clock()).play_text(text);
        EXPECT_EQ(r.ok, c.ok) << "line " << r.line << ": " << r.message;
        if (!c.ok) {
            EXPECT_TRUE(r.mismatch) << r.message;
        }
    }
}

// The procedures reading a device other than the target (the checked device first, the target
// second, the setting at 0): the program reads that device's own IDCODE, in its own register and
// at its own place in the scan, and passes or fails as the hardware run does.
TEST_F(TestEngineKey, JamProgramChecksTheSettingsDeviceWhereHardwareDoes) {
    cfg_test::set(POSITION_SETTING, "0");
    for (const u32 checked : {ID_POS1, ID_OTHER}) {
        SCOPED_TRACE(checked == ID_POS1 ? "the device the procedures expect" : "another device");
        const std::vector<tarvik_test::BOARD::DEVICE> devices = {{checked, DEV_FAMILY_GENERIC, 10},
                                                                 {ID_DEFAULT, DEV_FAMILY_GENERIC, 10}};
        tarvik_test::BOARD hardware(devices, 1);
        const RUN_KEY_RESULT r = run_key(hardware.chain, KEY, 1);
        EXPECT_EQ(r.result, checked == ID_POS1);
        tarvik_test::BOARD board(devices, 1);
        const tarvik_test::PLAYED p = tarvik_test::write_and_play(board, board, KEY);
        ASSERT_TRUE(p.result.ok) << tarvik_test::printed(p.result);
        EXPECT_EQ(p.result.exit_code, checked == ID_POS1 ? 0 : 6) << tarvik_test::printed(p.result);
    }
}

// The whole JAM program of a run with the setting at 1 against its golden text; every procedure
// the flow calls, the nested one included, is recorded and written once.
TEST_F(TestEngineKey, JamProgramMatchesItsGoldenText) {
    cfg_test::set(POSITION_SETTING, "1");
    ScratchDir dir;
    RUN_KEY_CHAIN chain;
    build(chain, {ID_OTHER, ID_POS1, ID_OTHER});
    TARVIK_JAM_GENERATION g;
    {
        std::korvel_ofstream out;
        out.open(dir.file("test.jam"));
        g = tarvik_generate_jam(KEY, &chain.elements, 1, chain.handle(), TARVIK_ENGINE_TYPE_TEST, &out);
        out.close();
    }
    ASSERT_TRUE(g.created);
    EXPECT_TRUE(g.result);
    const std::string text = ScratchDir::read_text(dir.file("test.jam"));

    std::vector<std::string> bodies;
    for (const auto& body : g.bodies) bodies.push_back(body.second);
    EXPECT_EQ(bodies, (std::vector<std::string>{"TEST_ENGINE", "cb_if_match_idcode", "cb_loop_check_idcode",
                                                 "cb_if_loop_fail", "cb_proc_check_idcode_1",
                                                 "cb_proc_check_idcode_2"}));

    const jam_test::CHECK_CONTEXT context = jam_test::whole_program_context(text);
    EXPECT_EQ(jam_test::check_structure(text, context), std::vector<std::string>{});

    const std::string golden_path = std::string(TARVIK_TEST_DATA_DIR) + "/jam/test_engine.jam";
    const std::string golden = ScratchDir::read_text(golden_path);
    EXPECT_FALSE(golden.empty()) << golden_path;
    // The program's own part: what follows the host's library (which has its own tests).
    const size_t own = text.find("PROCEDURE TARVIK_PROGRAM_INIT ");
    ASSERT_NE(own, std::string::npos);
    EXPECT_EQ(text.substr(own), golden);
}

}  // namespace
