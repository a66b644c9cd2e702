// One IDCODE check, two back-ends: the hardware back-end's verdict on a simulated chain, and the
// statements the JAM back-end writes for the same call, played on the same chain inside a whole
// program the host wrote for it, must pass or fail alike.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bare_algo.h"
#include "jam_fixture.h"
#include "program_board.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_device.h"
#include "sim_jam_player.h"
#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_jam_program.h"
#include "tarvik_param.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::TarvikTest;

constexpr u32 ALL = 0xFFFFFFFF;
constexpr u32 CODE = 0x020A40DD;  // the code the check is given
constexpr u32 OTHER = 0x0234ABCD;
constexpr u32 THIRD = 0x029030DD;

// A device of the chain: a standard one, or one whose element has no instruction table (no IDCODE
// instruction), which the check passes over.
struct DEVICE {
    u32 idcode;
    bool bare;
};

struct CHAIN {
    explicit CHAIN(const std::vector<DEVICE>& devices) {
        chain.sim.set_jtag_clock(tarvik_test::BOARD_TCK);
        for (const DEVICE& d : devices) {
            if (!d.bare) {
                chain.add_fpga(d.idcode, DEV_FAMILY_GENERIC);
                continue;
            }
            const u32 position = static_cast<u32>(chain.elements.size());
            chain.sim.add_device(std::make_unique<SIM_DEVICE>(d.idcode, 6, "BARE", DEV_FAMILY_GENERIC));
            chain.elements.push_back(new TARVIK_ELEMENT("bare", d.idcode, 6, position));
        }
    }
    RUN_KEY_CHAIN chain;
};

// The target is the last device with an instruction table: the program a host writes is for one.
u32 target_of(const std::vector<DEVICE>& devices) {
    u32 target = 0;
    for (u32 k = 0; k < devices.size(); ++k)
        if (!devices[k].bare) target = k;
    return target;
}

bool hardware_verdict(const std::vector<DEVICE>& devices, u32 device_index, bool expect_match) {
    CHAIN c(devices);
    tarvik_test::BARE_ALGO algo(&c.chain.elements, target_of(devices), c.chain.handle());
    TARVIK_PARAM* const ids = TARVIK_PARAM::alloc_dword_list(&algo, true);
    ids->get_value_list()->push_back(CODE);
    TARVIK_PARAM* const masks = TARVIK_PARAM::alloc_dword_list(&algo, true);
    EXPECT_TRUE(algo.api()->start("PROGRAM", 2));
    const bool verdict = algo.api()->check_idcode(device_index, ids, masks, nullptr, expect_match, nullptr, nullptr);
    algo.api()->end(true);
    return verdict;
}

// The JAM back-end's statements for the call, in a procedure of its own that an action of the host's
// program for the chain runs between its start (the chain check) and its finish (the exit code).
SIM_JAM_RESULT jam_played(const std::vector<DEVICE>& devices, u32 device_index, bool expect_match) {
    CHAIN c(devices);
    const u32 target = target_of(devices);
    const std::string key = "GENERIC:TEST:PROGRAM";
    tarvik_test::ScratchDir dir;
    {
        std::korvel_ofstream out;
        out.open(dir.file("program"));
        const TARVIK_JAM_GENERATION g =
            tarvik_generate_jam(key, &c.chain.elements, target, c.chain.handle(), engine_type_of(key), &out);
        out.close();
        EXPECT_TRUE(g.created && g.result);
    }
    std::string text = tarvik_test::ScratchDir::read_text(dir.file("program"));

    std::ostringstream statements;
    {
        jam_test::JAM_ALGO algo(&c.chain.elements, target, &statements);
        TARVIK_PARAM* const ids = TARVIK_PARAM::alloc_dword_list(&algo, true);
        ids->get_value_list()->push_back(CODE);
        TARVIK_PARAM* const masks = TARVIK_PARAM::alloc_dword_list(&algo, true);
        EXPECT_TRUE(algo.api()->check_idcode(device_index, ids, masks, nullptr, expect_match, nullptr, nullptr));
    }
    const size_t action = text.find("\nACTION ");
    EXPECT_NE(action, std::string::npos);
    text.insert(action + 1, "ACTION IDCHECK = TARVIK_START, IDCHECK_RUN, TARVIK_FINISH;\n");
    text += "PROCEDURE IDCHECK_RUN USES TARVIK_LIB, TARVIK_HOST, L108;\n" + statements.str() + "ENDPROC;\n";
    EXPECT_EQ(jam_test::check_structure(text, jam_test::whole_program_context(text)), std::vector<std::string>{});

    return SIM_JAM_PLAYER(c.chain.sim, tarvik_test::BOARD_TCK).play_text(text, "IDCHECK");
}

using IdcodeParity = TarvikTest;

// Every device, expecting a mismatch: the check passes when any device with an IDCODE instruction
// differs from the code, and fails when each of them shows it. Expecting a match it passes only
// when each of them shows it. One device is checked alone. The target always has the instruction
// (a program is written for a device with an instruction table), so some device always has it.
TEST_F(IdcodeParity, BothBackEndsGiveOneVerdict) {
    const struct {
        const char* what;
        std::vector<DEVICE> devices;
        u32 device_index;
        bool expect_match;
        bool verdict;
    } cases[] = {
        {"every device, expecting a mismatch: none shows the code", {{OTHER, false}, {THIRD, false}}, ALL, false, true},
        {"every device, expecting a mismatch: the first of two shows it", {{CODE, false}, {OTHER, false}}, ALL, false,
         true},
        {"every device, expecting a mismatch: the second of two shows it", {{OTHER, false}, {CODE, false}}, ALL, false,
         true},
        {"every device, expecting a mismatch: both show it", {{CODE, false}, {CODE, false}}, ALL, false, false},
        {"every device, expecting a mismatch: all three show it", {{CODE, false}, {CODE, false}, {CODE, false}}, ALL,
         false, false},
        {"every device, expecting a mismatch: the one that differs has no IDCODE instruction",
         {{CODE, false}, {OTHER, true}, {CODE, false}}, ALL, false, false},
        {"every device, expecting a match: none shows the code", {{OTHER, false}, {THIRD, false}}, ALL, true, false},
        {"every device, expecting a match: one of two shows it", {{CODE, false}, {OTHER, false}}, ALL, true, false},
        {"every device, expecting a match: both show it", {{CODE, false}, {CODE, false}}, ALL, true, true},
        {"every device, expecting a match: the one that differs has no IDCODE instruction",
         {{CODE, false}, {OTHER, true}, {CODE, false}}, ALL, true, true},
        {"one device, expecting a mismatch: it shows the code", {{CODE, false}, {OTHER, false}}, 0, false, false},
        {"one device, expecting a mismatch: it differs", {{CODE, false}, {OTHER, false}}, 1, false, true},
        {"one device, expecting a match: it shows the code", {{OTHER, false}, {CODE, false}}, 1, true, true},
        {"one device, expecting a match: it differs", {{OTHER, false}, {CODE, false}}, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarvik_test::reset_all();
        EXPECT_EQ(hardware_verdict(c.devices, c.device_index, c.expect_match), c.verdict);
        tarvik_test::reset_all();
        const SIM_JAM_RESULT r = jam_played(c.devices, c.device_index, c.expect_match);
        ASSERT_TRUE(r.ok) << tarvik_test::printed(r);
        // The chain check that starts the action prints what it finds wrong: nothing here.
        EXPECT_TRUE(r.printed.empty()) << tarvik_test::printed(r);
        EXPECT_EQ(r.exit_code, c.verdict ? 0 : 6) << tarvik_test::printed(r);
    }
}

}  // namespace
