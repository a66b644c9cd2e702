// Configuration keys on the simulated chain: the device must end up holding the exact bitstream
// and report CONF_DONE, or the run must fail with the words the user needs.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "cmx_utility.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_sdm_config.h"
#include "tarvik.h"
#include "tarvik_db.h"
#include "tarvik_element.h"
#include "tarvik_test.h"
#include "tarvik_trace_log_mgr.h"

namespace {

using tarvik_test::TarvikTest;

constexpr u32 idcode = 0x0341B0DD;

std::vector<u8> random_bitstream(size_t n, u32 seed) {
    std::mt19937 random(seed);
    std::vector<u8> data(n);
    for (u8& b : data) b = static_cast<u8>(random());
    return data;
}

// One device of `family` that is to receive `bitstream`.
struct Board {
    RUN_KEY_CHAIN chain;
    std::vector<u8> bitstream;
    SIM_FPGA* fpga = nullptr;

    Board(DEV_FAMILY_ENUM family, size_t bytes, u32 flags = 0, u32 seed = 1) : bitstream(random_bitstream(bytes, seed)) {
        fpga = &chain.add_fpga(idcode, family);
        fpga->config.expect_bitstream(bytes);
        chain.element(0).set_bv(bitstream.data());
        chain.element(0).set_bv_size(static_cast<u32>(bitstream.size()));
        chain.element(0).set_flags(flags);
    }
};

bool has_id(const RUN_KEY_RESULT& r, int id) {
    return std::find(r.posted_ids.begin(), r.posted_ids.end(), id) != r.posted_ids.end();
}

std::string posted(const RUN_KEY_RESULT& r) {
    std::string out;
    for (const std::string& line : r.posted) out += line + "\n";
    return out;
}

using E2eConfigure = TarvikTest;

// Every configuration key of the database runs on every back-end its row allows and the library
// has; the table says what each does on the device.
TEST_F(E2eConfigure, EveryConfigurationKeyConfiguresTheDevice) {
    const struct {
        const char* key;
        DEV_FAMILY_ENUM family;
        u32 request;  // CONFIG_JTAG or RECONFIG
        u32 status;   // CONFIG_STATUS or RECONFIG_STATUS
        int announce;
    } rows[] = {
        {"ORMELT:SRAM:PROGRAM", DEV_FAMILY_ORMELT, 5, 4, 18942},
        {"BRISKWATER:SRAM:PROGRAM", DEV_FAMILY_BRISKWATER, 5, 4, 18942},
        {"COPPERGLADE:SRAM:PROGRAM", DEV_FAMILY_COPPERGLADE, 5, 4, 18942},
        {"ORMELT:PR:PROGRAM", DEV_FAMILY_ORMELT, 6, 9, 18942},
        {"BRISKWATER:PR:PROGRAM", DEV_FAMILY_BRISKWATER, 6, 9, 18942},
        {"COPPERGLADE:PR:PROGRAM", DEV_FAMILY_COPPERGLADE, 6, 9, 18942},
        {"ORMELT:HPS_CERT:PROGRAM", DEV_FAMILY_ORMELT, 6, 9, 20741},
        {"BRISKWATER:HPS_CERT:PROGRAM", DEV_FAMILY_BRISKWATER, 6, 9, 20741},
        {"COPPERGLADE:HPS_CERT:PROGRAM", DEV_FAMILY_COPPERGLADE, 6, 9, 20741},
    };
    std::set<std::string> run;
    for (const auto& row : rows) {
        if (!TARVIK::is_algo_exist(row.key)) continue;
        SCOPED_TRACE(row.key);
        tarvik_test::reset_all();
        Board board(row.family, 48 * 1024 + 3, 0, 7);
        // The device stops taking data now and then; the stream must resume where it stood.
        board.fpga->receiver.stall_after_blocks(2, 3);
        board.fpga->config.set_configuring_polls(2);
        const RUN_KEY_RESULT r = run_key(board.chain, row.key, 0);
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.result) << posted(r);
        EXPECT_EQ(board.fpga->config.get_bitstream(), board.bitstream);
        EXPECT_TRUE(board.fpga->config.is_configured());
        EXPECT_TRUE(board.fpga->config.get_status().soft_function & 1);  // CONF_DONE
        EXPECT_EQ(board.fpga->sdm.count(row.request), 1u);
        EXPECT_EQ(board.fpga->sdm.count(row.request == 5 ? 6 : 5), 0u);
        EXPECT_GE(board.fpga->sdm.count(row.status), 1u);
        ASSERT_EQ(r.posted_ids.size(), 2u) << posted(r);
        EXPECT_EQ(r.posted_ids[0], row.announce);
        EXPECT_EQ(r.posted_ids[1], 18943);
        run.insert(row.key);
    }
    // The table covers the database: every configuration key on the hardware back-end.
    const TARVIK_DB db;
    for (const auto& entry : *db.get_key_to_object_name_map())
        if (entry.second.object_name == "SDM_CONFIGURE" && (entry.second.api_mask & 1u))
            EXPECT_EQ(run.count(entry.first), 1u) << entry.first << " has no row";
}

TEST_F(E2eConfigure, DeviceFaults) {
    const struct {
        const char* what;
        std::function<void(Board&)> fault;
        std::vector<std::string> expected;  // posted, each "E<id>" or "E<id>:<start of text>"
        std::function<bool(Board&)> held;   // what the run must (not) have done
        bool result = false;
    } cases[] = {
        {"a device more on the chain than the host knows",
         [](Board& b) { b.chain.sim.plug_device(std::make_unique<SIM_DEVICE>(0x12345678, 8, "X", DEV_FAMILY_UNKNOWN), 0); },
         {"I18942", "E18952"},
         [](Board& b) { return b.fpga->sdm.count(5) == 0 && b.fpga->boot_status.get_update_count() == 0; }},
        {"another device at the target position",
         [](Board& b) { *b.chain.element(0).get_jtag_info() = TARVIK_JTAG_INFO(10, 0x0AAAA0DD, 0xFFFFFFFF); },
         {"I18942", "E18941:Can't configure device. Expected JTAG ID code 0x0AAAA0DD"},
         [](Board& b) { return b.fpga->sdm.count(5) == 0; }},
        {"wrong SYNC echo",
         [](Board& b) { b.fpga->sdm.faults.inject(SIM_SDM_FAULT_CORRUPT_RESPONSE, 1); },
         {"I18942", "E18952:Error status: Synchronization failed"},
         [](Board& b) { return b.fpga->sdm.count(5) == 0; }},
        {"CONFIG_JTAG refused",
         [](Board& b) {
             b.fpga->sdm.set_handler(5, [](const SIM_SDM_COMMAND&) { return SIM_SDM_ANSWER{true, 1, {}}; }, true);
         },
         {"I18942", "E18952:Error status: Device does not accept configuration request"},
         [](Board& b) { return b.fpga->receiver.get_block_count() == 0; }},
        {"program error bit: the status is still polled",
         [](Board& b) { b.fpga->receiver.set_error("test"); },
         {"I18942", "E18951"},
         [](Board& b) { return b.fpga->sdm.count(4) >= 1; }},
        {"bitstream error reported by the device",
         [](Board& b) { b.fpga->config.fail_configuration(0xF0010003, 0, 7); },
         {"I18942", "E18948:Error message received from device: Detected bitstream error. Please make sure that the "
                    "configuration clock source is set correctly. (Subcode 0x0003, Info 0x00000007)"},
         nullptr},
        // Reported after the fact: the configuration itself went through.
        {"reset by the 18-second time-out",
         [](Board& b) { b.fpga->boot_status.set_value(0x80001); },
         {"I18942", "E20068", "I18943"},
         nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarvik_test::reset_all();
        Board board(DEV_FAMILY_ORMELT, 4096);
        c.fault(board);
        const RUN_KEY_RESULT r = run_key(board.chain, "ORMELT:SRAM:PROGRAM", 0);
        ASSERT_TRUE(r.created);
        EXPECT_EQ(r.result, c.result);
        ASSERT_GE(r.posted.size(), c.expected.size()) << posted(r);
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(r.posted[i].rfind(c.expected[i], 0), 0u) << posted(r);
        EXPECT_EQ(has_id(r, 18943), c.result);
        if (c.held) EXPECT_TRUE(c.held(board));
    }
}

}  // namespace
