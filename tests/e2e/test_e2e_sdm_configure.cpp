// Configuration keys on the simulated chain: the device must end up holding the exact bitstream
// and report CONF_DONE, or the run must fail with the words the user needs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

#include "cmx_settings.h"
#include "cmx_utility.h"
#include "drv_scanengine.h"
#include "sim_bits.h"
#include "jam_text.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_sdm_config.h"
#include "sim_svf_player.h"
#include "tarvik.h"
#include "tarvik_db.h"
#include "tarvik_element.h"
#include "tarvik_jam_program.h"
#include "tarvik_test.h"
#include "tarvik_trace_log_mgr.h"

namespace {

using tarvik_test::TarvikTest;

constexpr u32 idcode = 0x0341B0DD;
constexpr u32 svf_tck = 1000000;

// Builds n bytes from a Mersenne Twister seeded with `seed`, keeping the low 8 bits of each 32-bit
// draw. The same size and seed always give the same bytes, which is what lets a writer Board and a
// replay Board built with seed 7 expect an identical bitstream.
std::vector<u8> random_bitstream(size_t n, u32 seed) {
    std::mt19937 random(seed);
    std::vector<u8> data(n);
    for (u8& b : data) b = static_cast<u8>(random());
    return data;
}

// One device of `family` that is to receive `bitstream`.
struct Board {
    // The simulated chain the key runs against; its element 0 describes the single device added in
    // the constructor.
    RUN_KEY_CHAIN chain;
    // The bytes the run must deliver. Element 0 is given a pointer into this vector's buffer, so
    // the Board must outlive every run that uses it.
    std::vector<u8> bitstream;
    // Points into `chain`, which owns the device; valid for the Board's lifetime.
    SIM_FPGA* fpga = nullptr;

    // Adds one FPGA with the shared idcode and tells its configuration block to expect exactly
    // `bytes` bytes. Element 0 then gets the bitstream's data, its size and the flags. Tests that
    // want the device to take less than it is sent call expect_bitstream again afterwards with a
    // smaller count.
    Board(DEV_FAMILY_ENUM family, size_t bytes, u32 flags = 0, u32 seed = 1) : bitstream(random_bitstream(bytes, seed)) {
        fpga = &chain.add_fpga(idcode, family);
        fpga->config.expect_bitstream(bytes);
        chain.element(0).set_bv(bitstream.data());
        chain.element(0).set_bv_size(static_cast<u32>(bitstream.size()));
        chain.element(0).set_flags(flags);
    }
};

// True when `id` appears anywhere among the ids the run posted, in any position.
bool has_id(const RUN_KEY_RESULT& r, int id) {
    return std::find(r.posted_ids.begin(), r.posted_ids.end(), id) != r.posted_ids.end();
}

// Joins every posted line with a newline so that a failing expectation prints the whole message
// log.
std::string posted(const RUN_KEY_RESULT& r) {
    std::string out;
    for (const std::string& line : r.posted) out += line + "\n";
    return out;
}

using E2eConfigure = TarvikTest;

// Every configuration key of the database runs on every back-end its row allows and the library
// has; the table says what each does on the device.
TEST_F(E2eConfigure, EveryConfigurationKeyConfiguresTheDevice) {
    // One row per configuration key. `announce` is the id each key must post first; the tests
    // check that id 18943 always follows it on success.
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
    // Each entry is the key and the back-end index in the same "<key> on <n>" form that the
    // database check at the end rebuilds. A mismatch there reports the row as missing.
    std::set<std::string> run;  // "key on back-end"
    for (const auto& row : rows) {
        // Keys the library does not provide are skipped entirely; no run is recorded for them.
        if (!TARVIK::is_algo_exist(row.key)) continue;
        SCOPED_TRACE(row.key);
        // Each row starts from a fresh simulator and message state. The board below is 48*1024+4 =
        // 49156 bytes, that is 12289 whole 32-bit words.
        tarvik_test::reset_all();
        // Whole words, as the device counts them.
        Board board(row.family, 48 * 1024 + 4, 0, 7);
        // A partial reconfiguration changes a configured device.
        if (row.request == 6) board.fpga->config.set_configured();
        // The device stops taking data now and then; the stream must resume where it stood.
        board.fpga->receiver.stall_after_blocks(2, 3);
        // The device answers "configuring" on two status polls before it reports the configured
        // state, so the run must keep polling.
        board.fpga->config.set_configuring_polls(2);
        // Runs the key on back-end 0 against the live simulated device.
        const RUN_KEY_RESULT r = run_key(board.chain, row.key, 0);
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.result) << posted(r);
        EXPECT_EQ(board.fpga->config.get_bitstream(), board.bitstream);
        EXPECT_TRUE(board.fpga->config.is_configured());
        // Bit 0 of the status's soft_function word is the CONF_DONE indication.
        EXPECT_TRUE(board.fpga->config.get_status().soft_function & 1);  // CONF_DONE
        // Exactly one request of the row's kind (5 for CONFIG_JTAG, 6 for RECONFIG) and none of
        // the other kind.
        EXPECT_EQ(board.fpga->sdm.count(row.request), 1u);
        EXPECT_EQ(board.fpga->sdm.count(row.request == 5 ? 6 : 5), 0u);
        // At least one status command of the row's kind (4 or 9) followed the data.
        EXPECT_GE(board.fpga->sdm.count(row.status), 1u);
        // A successful run posts exactly two ids: the row's announcement and then 18943.
        ASSERT_EQ(r.posted_ids.size(), 2u) << posted(r);
        EXPECT_EQ(r.posted_ids[0], row.announce);
        EXPECT_EQ(r.posted_ids[1], 18943);
        // Back-end 0 here must equal the index tested in the api_mask loop below.
        run.insert(std::string(row.key) + " on 0");

        // The database row says which back-ends the key supports, one bit per back-end index.
        const TARVIK_DB_INFO info = TARVIK::get_algo_db_info(row.key);
        if (info.api_mask & (1u << TARVIK_API_TYPE_SVF)) {
            // The SVF file of the run, played on a fresh device, leaves the same bitstream there.
            tarvik_test::ScratchDir dir;
            // Same family, size and seed as the live board, so writer, replay and live board all
            // hold identical bytes.
            Board writer(row.family, 48 * 1024 + 4, 0, 7);
            // The SVF is written at svf_tck, and the player below runs at the same clock.
            writer.chain.sim.set_jtag_clock(svf_tck);
            {
                // The stream lives only inside this block, so the file is complete before it is
                // read back for replay.
                std::korvel_ofstream out;
                out.open(dir.file("run.svf"));
                const RUN_KEY_RESULT w = run_key(writer.chain, row.key, 0, TARVIK_API_TYPE_SVF, &out);
                ASSERT_TRUE(w.created);
                EXPECT_TRUE(w.result);
            }
            // A fresh device that has never seen the run. Only the statements in the file can
            // configure it.
            Board replay(row.family, 48 * 1024 + 4, 0, 7);
            const SIM_SVF_RESULT played = SIM_SVF_PLAYER(replay.chain.sim, svf_tck).play_text(
                tarvik_test::ScratchDir::read_text(dir.file("run.svf")));
            // On a failure, the player reports the SVF line number and its message.
            EXPECT_TRUE(played.ok) << "line " << played.line << ": " << played.message;
            EXPECT_TRUE(replay.fpga->config.is_configured());
            EXPECT_EQ(replay.fpga->config.get_bitstream(), replay.bitstream);
            run.insert(std::string(row.key) + " on 2");
        }
        if (info.api_mask & (1u << TARVIK_API_TYPE_JAM)) {
            // The JAM program is assembled whole and passes the structural checker.
            tarvik_test::ScratchDir dir;
            // A 1024-byte board is enough for this check, because only the generated text is
            // checked here and nothing is played on a device.
            Board writer(row.family, 1024);
            std::korvel_ofstream out;
            out.open(dir.file("run.jam"));
            // Generates the JAM program for the key; the 0 argument matches the position given to
            // run_key.
            const TARVIK_JAM_GENERATION g = tarvik_generate_jam(row.key, &writer.chain.elements, 0, writer.chain.handle(),
                                                                TARVIK_ENGINE_TYPE_SRAM, &out);
            // Closed explicitly before the file is read back on the next lines.
            out.close();
            ASSERT_TRUE(g.created);
            EXPECT_TRUE(g.result);
            const std::string text = tarvik_test::ScratchDir::read_text(dir.file("run.jam"));
            // An empty list from the checker means it found no structural problem in the whole
            // program.
            EXPECT_EQ(jam_test::check_structure(text, jam_test::whole_program_context(text)), std::vector<std::string>{});
            // The program must contain the status-check procedure by that name.
            EXPECT_NE(text.find("cb_status_check"), std::string::npos);
            run.insert(std::string(row.key) + " on 1");
        }
    }
    // The table covers the database: every configuration key on every back-end its row allows.
    const TARVIK_DB db;
    // Walks every key the database lists and keeps only those whose object is SDM_CONFIGURE.
    for (const auto& entry : *db.get_key_to_object_name_map()) {
        if (entry.second.object_name != "SDM_CONFIGURE") continue;
        // For each back-end bit set in the key's mask, exactly one matching entry must have been
        // recorded above.
        for (u32 api = 0; api < TARVIK_API_TYPE_LAST; ++api) {
            if (entry.second.api_mask & (1u << api)) {
                EXPECT_EQ(run.count(entry.first + " on " + std::to_string(api)), 1u)
                    << entry.first << " has no row on back-end " << api;
            }
        }
    }
}

TEST_F(E2eConfigure, DeviceFaults) {
    // Each case applies one fault to a fresh 4096-byte Ormelt board before running
    // ORMELT:SRAM:PROGRAM.
    const struct {
        const char* what;
        std::function<void(Board&)> fault;
        // Each expected string is a prefix, compared at the start of the posted line with the same
        // index.
        std::vector<std::string> expected;  // posted, each "E<id>" or "E<id>:<start of text>"
        // Extra state the device must show after the run; nullptr skips the check.
        std::function<bool(Board&)> held;   // what the run must (not) have done
        // Defaults to failure; only the time-out case expects the run to succeed.
        bool result = false;
    } cases[] = {
        {"a device more on the chain than the host knows",
         [](Board& b) { b.chain.sim.plug_device(std::make_unique<SIM_DEVICE>(0x12345678, 8, "X", DEV_FAMILY_UNKNOWN), 0); },
         {"I18942", "E18952"},
         [](Board& b) { return b.fpga->sdm.count(5) == 0 && b.fpga->boot_status.get_update_count() == 0; }},
        {"another device at the target position",
         [](Board& b) { *b.chain.element(0).get_jtag_info() = TARVIK_JTAG_INFO(10, 0x0AAAA0DD, 0xFFFFFFFF); },
         {"I18942", "E18952:Error status: The device chain in Programmer does not match physical device chain. "
                    "Expected JTAG ID code 0x0AAAA0DD for device 1, but found JTAG ID code 0x0341B0DD."},
         [](Board& b) { return b.fpga->sdm.count(5) == 0; }},
        {"wrong SYNC echo",
         [](Board& b) { b.fpga->sdm.faults.inject(SIM_SDM_FAULT_CORRUPT_RESPONSE, 1); },
         {"I18942", "E18952:Error status: Synchronization failed"},
         [](Board& b) { return b.fpga->sdm.count(5) == 0; }},
        {"CONFIG_JTAG refused",
         [](Board& b) {
             // Replaces the device's answer to command 5 (CONFIG_JTAG). The case then checks that
             // no block reached the receiver.
             b.fpga->sdm.set_handler(5, [](const SIM_SDM_COMMAND&) { return SIM_SDM_ANSWER{true, 1, {}}; }, true);
         },
         {"I18942", "E18952:Error status: Device does not accept configuration request"},
         [](Board& b) { return b.fpga->receiver.get_block_count() == 0; }},
        {"program error bit: the status is still polled",
         // A device that takes less than it is sent raises the error bit mid-stream.
         [](Board& b) { b.fpga->config.expect_bitstream(2048); },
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
    // Cases run in table order, each on its own board after a full reset.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarvik_test::reset_all();
        Board board(DEV_FAMILY_ORMELT, 4096);
        // The fault is applied after the Board is built, so it overrides the Board's own setup,
        // such as the expected byte count.
        c.fault(board);
        const RUN_KEY_RESULT r = run_key(board.chain, "ORMELT:SRAM:PROGRAM", 0);
        ASSERT_TRUE(r.created);
        EXPECT_EQ(r.result, c.result);
        // The run may post more lines than are listed. Only the leading ones are compared.
        ASSERT_GE(r.posted.size(), c.expected.size()) << posted(r);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // rfind(prefix, 0) == 0 holds exactly when the posted line starts with the expected
            // text.
            EXPECT_EQ(r.posted[i].rfind(c.expected[i], 0), 0u) << posted(r);
        }
        // Id 18943 must be posted exactly when the run succeeds, in both directions.
        EXPECT_EQ(has_id(r, 18943), c.result);
        if (c.held) {
            EXPECT_TRUE(c.held(board));
        }
    }
}


// Builds a status answer from its four fields; the unset fields stay zero.
SIM_SDM_STATUS status(u32 state, u32 soft_function = 0, u32 location = 0, u32 details = 0) {
    SIM_SDM_STATUS s;
    s.state = state;
    s.soft_function = soft_function;
    s.error_location = location;
    s.error_details = details;
    return s;
}

// The status answers after the bitstream, and the element's flags, decide the run and its words.
TEST_F(E2eConfigure, StatusPollingOnTheDevice) {
    // The state value that the rows treat as "still configuring".
    const u32 configuring = 0x10000000;
    const struct {
        const char* what;
        const char* key;
        u32 flags;
        std::function<void(Board&)> setup;
        std::vector<std::string> expected;  // between the announcement and the end; "E<id>[:<start of text>]"
        bool result;
        // The number of status commands the device must have received. 0 leaves the count
        // unchecked.
        size_t polls;  // 0: not counted
    } cases[] = {
        {"configuring three polls, then CONF_DONE", "ORMELT:SRAM:PROGRAM", 0,
         [](Board& b) { b.fpga->config.set_configuring_polls(3); }, {}, true, 4},
        {"configuring on every poll", "ORMELT:SRAM:PROGRAM", 0,
         [](Board& b) {
             // Fifteen "configuring" answers are queued. The row expects exactly 15 polls before
             // the run gives up with E18948.
             for (int i = 0; i < 15; ++i) b.fpga->config.push_status(status(configuring));
         },
         {"E18948:Error message received from device: Device is in configuration state."}, false, 15},
        {"idle without CONF_DONE", "ORMELT:SRAM:PROGRAM", 0, [](Board& b) { b.fpga->config.push_status(status(0)); },
         {"E18944:CONF_DONE pin failed to go high in device 1."}, false, 1},
        {"firmware only: in configuration is the success answer", "ORMELT:SRAM:PROGRAM", TARVIK_DB_F_CMF_ONLY,
         [](Board& b) { b.fpga->config.push_status(status(configuring, 1)); }, {}, true, 1},
        {"firmware only: a configured device is a silent failure", "ORMELT:SRAM:PROGRAM", TARVIK_DB_F_CMF_ONLY,
         [](Board&) {}, {}, false, 1},
        {"CONF_DONE not checked", "ORMELT:SRAM:PROGRAM", TARVIK_DB_F_IGNORE_CONF_DONE,
         [](Board& b) { b.fpga->config.push_status(status(0)); }, {}, true, 1},
        {"firmware that never starts answers with one word", "ORMELT:SRAM:PROGRAM", 0,
         [](Board& b) { b.fpga->config.firmware_fails(true); },
         {"E18948:Error message received from device: Failed to load firmware. Potential errors: Firmware signature "
          "mismatch"},
         false, 0},
        {"no answer on any poll", "ORMELT:SRAM:PROGRAM", 0,
         [](Board& b) {
             // NOOP, SYNC and CONFIG_JTAG are answered; every status poll after them is not.
             b.fpga->sdm.faults.inject(SIM_SDM_FAULT_DROP_RESPONSE, 3);
             // One drop injected with argument 3 plus fourteen more gives fifteen, the number of
             // polls the row expects to go unanswered.
             for (int i = 1; i < 15; ++i) b.fpga->sdm.faults.inject(SIM_SDM_FAULT_DROP_RESPONSE);
         },
         {"E18947:Device not responding"}, false, 15},
        {"authentication failure", "ORMELT:SRAM:PROGRAM", 0,
         [](Board& b) { b.fpga->config.push_status(status(0xF0000003, 0, 0x1234)); },
         {"E18948:Error message received from device: Authentication fails at location 0x00001234"}, false, 1},
        {"bitstream error after a busy poll", "ORMELT:SRAM:PROGRAM", 0,
         [](Board& b) {
             b.fpga->config.push_status(status(configuring));
             b.fpga->config.push_status(status(0xF0010003, 0, 0, 7));
         },
         {"E18948:Error message received from device: Detected bitstream error. Please make sure that the "
          "configuration clock source is set correctly. (Subcode 0x0003, Info 0x00000007)"},
         false, 2},
        {"incompatible partial bitstream", "ORMELT:PR:PROGRAM", 0,
         [](Board& b) { b.fpga->config.push_status(status(0xF0060042)); },
         {"E18948:Error message received from device: Detected unexpected error code 0xF006. (Subcode 0x0042",
          "E20744"},
         false, 1},
        {"hardware access failure with an authentication follow-up", "ORMELT:SRAM:PROGRAM", 0,
         [](Board& b) { b.fpga->config.push_status(status(0xF0020015)); },
         {"E18948:Error message received from device: Detected hardware access error.", "E20347"}, false, 1},
        {"power management in configuration", "ORMELT:SRAM:PROGRAM", 0,
         [](Board& b) { b.fpga->config.push_status(status(0xF0050032)); },
         {"E18948:Error message received from device: Detected error during device operation.",
          "E20072:A PMBUS error has occurred during configuration."},
         false, 1},
        {"power management in reconfiguration", "ORMELT:PR:PROGRAM", 0,
         [](Board& b) { b.fpga->config.push_status(status(0xF0050033)); },
         {"E18948:Error message received from device: Detected error during device operation.",
          "E20072:A PMBUS error has occurred during reconfiguration."},
         false, 1},
    };
    // Every case uses a fresh 4096-byte Ormelt board carrying the case's flags.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarvik_test::reset_all();
        Board board(DEV_FAMILY_ORMELT, 4096, c.flags);
        // Keys containing ":PR:" reconfigure, so their device must already be configured.
        if (std::string(c.key).find(":PR:") != std::string::npos) board.fpga->config.set_configured();
        c.setup(board);
        const RUN_KEY_RESULT r = run_key(board.chain, c.key, 0);
        ASSERT_TRUE(r.created);
        EXPECT_EQ(r.result, c.result) << posted(r);
        // Drops the first posted line (the announcement) and, on success, the last one. What
        // remains must match `expected` in count and order; for a successful row it is empty.
        std::vector<std::string> middle(r.posted.begin() + 1, r.posted.end() - (c.result ? 1 : 0));
        ASSERT_EQ(middle.size(), c.expected.size()) << posted(r);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(middle[i].rfind(c.expected[i], 0), 0u) << posted(r);
        }
        // Partial reconfiguration polls with command 9, full configuration with command 4.
        const u32 status_code = std::string(c.key).find(":PR:") != std::string::npos ? 9 : 4;
        if (c.polls) {
            EXPECT_EQ(board.fpga->sdm.count(status_code), c.polls);
        }
    }
}

TEST_F(E2eConfigure, SkippedConfigurationRequestStillStreamsAndPolls) {
    // Sets the option to skip the configuration request.
    cfg_test::set("pgm_qv_skip_config_jtag_cmd", "1");
    for (const char* key : {"ORMELT:SRAM:PROGRAM", "ORMELT:PR:PROGRAM"}) {
        SCOPED_TRACE(key);
        tarvik_test::reset_all();
        // The option is set again after each reset_all, so that it is in force for this key's run.
        cfg_test::set("pgm_qv_skip_config_jtag_cmd", "1");
        Board board(DEV_FAMILY_ORMELT, 4096);
        const bool partial = std::string(key).find(":PR:") != std::string::npos;
        if (partial) board.fpga->config.set_configured();
        const RUN_KEY_RESULT r = run_key(board.chain, key, 0);
        ASSERT_TRUE(r.created);
        // No CONFIG_JTAG is sent for either key.
        EXPECT_EQ(board.fpga->sdm.count(5), 0u);
        // A partial reconfiguration still asks for it.
        EXPECT_EQ(board.fpga->sdm.count(6), partial ? 1u : 0u);
        // The status is still polled after the data, with the command that matches the key.
        EXPECT_GE(board.fpga->sdm.count(partial ? 9 : 4), 1u);
        // Only the partial run's outcome and bitstream are checked.
        if (partial) {
            EXPECT_TRUE(r.result) << posted(r);
            EXPECT_EQ(board.fpga->config.get_bitstream(), board.bitstream);
        }
    }
}

TEST_F(E2eConfigure, UnfusedDeviceIsRefused) {
    // A bare chain without a Board: the device gets no expected byte count, only the element's
    // 1024 bytes.
    RUN_KEY_CHAIN chain;
    SIM_FPGA& fpga = chain.add_fpga(0x032000DD, DEV_FAMILY_ORMELT);
    std::vector<u8> data = random_bitstream(1024, 3);
    chain.element(0).set_bv(data.data());
    chain.element(0).set_bv_size(static_cast<u32>(data.size()));
    const RUN_KEY_RESULT r = run_key(chain, "ORMELT:SRAM:PROGRAM", 0);
    EXPECT_FALSE(r.result);
    // Exactly three lines: the first is not checked, the second reports the unfused device, and
    // the third names the idcode that was found.
    ASSERT_EQ(r.posted.size(), 3u) << posted(r);
    EXPECT_EQ(r.posted[1].rfind("O19083:Detected unfused device.", 0), 0u) << posted(r);
    EXPECT_NE(r.posted[2].find("but found JTAG ID code 0x032000DD"), std::string::npos) << posted(r);
    // The refusal comes before any configuration request reaches the device.
    EXPECT_EQ(fpga.sdm.count(5), 0u);
}

TEST_F(E2eConfigure, DieRevisionWorkaround) {
    // The memory-map address whose poked value makes the case report the stream interface as
    // stuck.
    const u32 probe_address = 0x1000100E;
    const struct {
        const char* what;
        bool firmware_running;  // the probe is answered
        bool reset_value;       // the boot ROM reports the stream interface stuck
        bool reset;             // the workaround resets the stream interface
    } cases[] = {
        {"probe answered", true, false, false},
        {"probe times out, boot ROM fine", false, false, false},
        {"probe times out, stream interface stuck", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarvik_test::reset_all();
        // The flag selects the die-revision workaround. Every case still has to configure the
        // device completely.
        Board board(DEV_FAMILY_ORMELT, 4096, TARVIK_DB_F_DEV_QV5REVA);
        if (c.firmware_running) board.fpga->sdm.set_firmware(true);
        // Poking 0x500 at the probe address is what the "stuck" case uses.
        if (c.reset_value) board.fpga->sdm2mm.poke(probe_address, 0x500);
        const RUN_KEY_RESULT r = run_key(board.chain, "ORMELT:SRAM:PROGRAM", 0);
        EXPECT_TRUE(r.result) << posted(r);
        // Command 0x10 is sent exactly once in every case.
        EXPECT_EQ(board.fpga->sdm.count(0x10), 1u);
        // The value 2 at that address marks that the reset was performed, and appears only in the
        // "stuck" case.
        EXPECT_EQ(board.fpga->sdm2mm.peek(0x10082811) == 2, c.reset);
        // The reset sends a CONFIG_JTAG of its own before the configuration's.
        EXPECT_EQ(board.fpga->sdm.count(5), c.reset ? 2u : 1u);
        EXPECT_EQ(board.fpga->config.get_bitstream(), board.bitstream);
    }
}

TEST_F(E2eConfigure, DebugLogKeepsTheBitstreamAndATrace) {
    // Runs with no flags and with the die-revision flag; the second writes the bitstream copy but
    // no trace file.
    for (const u32 flags : {0u, TARVIK_DB_F_DEV_QV5REVA}) {
        SCOPED_TRACE(flags);
        tarvik_test::reset_all();
        tarvik_test::ScratchDir dir;
        // The debug log option makes the run write files named after the element's base name.
        cfg_test::set("pgm_qv_debug_log", "1");
        Board board(DEV_FAMILY_ORMELT, 8192, flags, 11);
        const std::string base = dir.file("board");
        // All debug files are written under the scratch directory with this base.
        board.chain.element(0).set_base_name(base);
        const RUN_KEY_RESULT r = run_key(board.chain, "ORMELT:SRAM:PROGRAM", 0);
        EXPECT_TRUE(r.result) << posted(r);
        std::ifstream rbf(base + "_pgm_debug_auto.rbf", std::ios::binary);
        // Reads the whole .rbf file as bytes; it must match the bitstream byte for byte.
        const std::vector<u8> written((std::istreambuf_iterator<char>(rbf)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, board.bitstream);
        const std::string trace = base + "_pgm_debug_auto.trace";
        if (flags & TARVIK_DB_F_DEV_QV5REVA) {
            EXPECT_FALSE(std::filesystem::exists(trace));
            // With the revision flag the trace check ends here, because no trace file may exist.
            continue;
        }
        TARVIK_TRACE_LOG_MGR reader;
        reader.set_src_path(trace);
        reader.set_dst_path(trace + ".txt");
        std::string error;
        // The trace file must parse and hold at least one packet.
        EXPECT_TRUE(reader.parse(error)) << error;
        EXPECT_FALSE(reader.get_packet_list().empty());
        // After the run, the element's path names the trace file.
        EXPECT_EQ(board.chain.element(0).get_path(), trace);
    }
}

// A bitstream that is no whole number of 32-bit words, which the device counts: every back-end
// refuses it alike, naming its size, before the device is sent anything (a writer writes no
// statement for it).
TEST_F(E2eConfigure, ABitstreamOfAPartialLastWordIsRefusedAlikeOnEveryBackEnd) {
    // 300001 bytes is 75000 whole words plus 1 byte, because 300001 mod 4 = 1.
    const std::string refusal =
        "E18952:Error status: The bitstream has 300001 bytes, not a whole number of 32-bit words";
    // The same key runs on the PGM, JAM and SVF back-ends; each must refuse the bitstream with the
    // same line.
    for (const TARVIK_API_TYPE api : {TARVIK_API_TYPE_PGM, TARVIK_API_TYPE_JAM, TARVIK_API_TYPE_SVF}) {
        SCOPED_TRACE(api);
        tarvik_test::reset_all();
        tarvik_test::ScratchDir dir;
        Board board(DEV_FAMILY_ORMELT, 300001);
        std::vector<std::string> lines;
        bool result = true;
        {
            std::korvel_ofstream out;
            out.open(dir.file("run"));
            if (api == TARVIK_API_TYPE_JAM) {
                // The message count before generation, so that only the lines posted by this
                // generation are compared.
                const size_t before = msg_test::posted().size();
                const TARVIK_JAM_GENERATION g = tarvik_generate_jam("ORMELT:SRAM:PROGRAM", &board.chain.elements, 0,
                                                                    board.chain.handle(), TARVIK_ENGINE_TYPE_SRAM, &out);
                EXPECT_TRUE(g.created);
                result = g.result;
                lines = posted_since(before);
            } else {
                const RUN_KEY_RESULT r =
                    run_key(board.chain, "ORMELT:SRAM:PROGRAM", 0, api, api == TARVIK_API_TYPE_PGM ? nullptr : &out);
                EXPECT_TRUE(r.created);
                result = r.result;
                lines = r.posted;
            }
        }
        EXPECT_FALSE(result);
        // The refusal must appear as one whole posted line, including its "/ETARVIK_DEVICE_ERROR"
        // suffix.
        EXPECT_NE(std::find(lines.begin(), lines.end(), refusal + "/ETARVIK_DEVICE_ERROR"), lines.end())
            << ::testing::PrintToString(lines);
        // The device must have received no command and no data at all.
        EXPECT_TRUE(board.fpga->sdm.log().empty());
        EXPECT_EQ(board.fpga->receiver.get_accepted_bytes(), 0u);
        // The file must contain nothing but blank lines and comment lines (apostrophe for JAM,
        // exclamation mark for SVF). No statement may have been written.
        const std::string text = tarvik_test::ScratchDir::read_text(dir.file("run"));
        for (const std::string& line : jam_test::lines_of(text))
            EXPECT_TRUE(line.empty() || line[0] == '\'' || line[0] == '!') << line;
    }
}

#if !defined(_WIN32)
// The debug files in the working folder are the user's alone: made 0600, and a symbolic link
// planted under a debug file's name is not followed (the file it names keeps its bytes and mode),
// while the run itself goes on.
TEST_F(E2eConfigure, DebugFilesAreTheOwnersAloneAndFollowNoLink) {
    namespace fs = std::filesystem;
    // The three debug files a run with pgm_qv_debug_log makes for one element.
    const char* const suffixes[] = {"_pgm_debug_auto.rbf", "_pgm_debug_auto.txt", "_pgm_debug_auto.trace"};
    // lstat reports the link itself rather than its target, masked to the permission bits. It
    // gives 0 when the path does not exist.
    const auto mode_of = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // The first pass checks the files a run creates; the second plants links under all three names
    // first.
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted);
        tarvik_test::reset_all();
        tarvik_test::ScratchDir dir;
        cfg_test::set("pgm_qv_debug_log", "1");
        Board board(DEV_FAMILY_ORMELT, 8192, 0, 11);
        const std::string base = dir.file("board");
        board.chain.element(0).set_base_name(base);
        std::vector<std::string> victims;
        if (planted)
            for (const char* suffix : suffixes) {
                victims.push_back(dir.file(std::string("victim") + suffix));
                // Each victim holds known text and mode 0644, so any write or chmod through the
                // link would show.
                std::ofstream(victims.back()) << "the user's own file";
                ASSERT_EQ(::chmod(victims.back().c_str(), 0644), 0);
                // The link stands at the exact path the run will use for that debug file.
                fs::create_symlink(victims.back(), base + suffix);
            }
        const RUN_KEY_RESULT r = run_key(board.chain, "ORMELT:SRAM:PROGRAM", 0);
        // The run must still succeed and deliver the bitstream when every debug name is a link.
        EXPECT_TRUE(r.result) << posted(r);
        EXPECT_EQ(board.fpga->config.get_bitstream(), board.bitstream);
        for (const char* suffix : suffixes) {
            SCOPED_TRACE(suffix);
            if (planted) {
                // The planted link is still a link after the run, not replaced by a file.
                EXPECT_TRUE(fs::is_symlink(base + suffix));
            } else {
                EXPECT_TRUE(fs::is_regular_file(base + suffix));
                // A file the run creates itself has mode 0600 exactly.
                EXPECT_EQ(mode_of(base + suffix), 0600u);
            }
        }
        for (const std::string& victim : victims) {
            // The victim keeps both its bytes and its 0644 mode.
            EXPECT_EQ(tarvik_test::ScratchDir::read(victim), "the user's own file");
            EXPECT_EQ(mode_of(victim), 0644u);
        }
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// The virgin-die reset exit, reached by procedure name only.

constexpr u32 virgin_idcode = 0xF32FF0DD;
// Equals the main tests' idcode; this is the identity BOOT_ROM_ENTRY reports once the sync word
// has arrived.
constexpr u32 idcode_after_entry = 0x0341B0DD;

// init, one procedure by name, terminate: as a host calls a procedure of the engine.
bool run_procedure(RUN_KEY_CHAIN& chain, const std::string& name, TARVIK_API_TYPE api = TARVIK_API_TYPE_PGM,
                   std::korvel_ofstream* out = nullptr, const std::function<void()>& after_init = nullptr) {
    // The object is always built for ORMELT:SRAM:PROGRAM at position 0, with the JTAG clock taken
    // from the simulator, so procedures are called on that key's engine.
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object("ORMELT:SRAM:PROGRAM", &chain.elements, 0, chain.handle(),
                                                            TARVIK_ENGINE_TYPE_SRAM, api, nullptr, nullptr,
                                                            static_cast<i32>(chain.sim.get_jtag_clock()), out));
    EXPECT_TRUE(algo);
    if (!algo) return false;
    // The procedure runs only if init succeeded; after_init runs between the two, so a test can
    // change the device at that point.
    bool ok = algo->init();
    if (ok && after_init) after_init();
    if (ok) ok = algo->do_func(name, {});
    // terminate is called whenever the object exists, and is passed the final outcome.
    algo->terminate(ok);
    return ok;
}

// The processor initialisation: what the device's memory map receives, in order.
std::vector<std::pair<u32, u32>> initialisation_writes() {
    // The expected (address, data) writes. Each loop below adds 31 steps of 0x10000 (offsets 0x01
    // to 0x1F), which gives 3 + 31 + 2 + 31 + 4 = 71 writes.
    std::vector<std::pair<u32, u32>> w{{0xC, 7}, {0xE, 2}, {8, 0xC40E0020}};
    for (u32 data = 0xC4010020; data < 0xC4200000; data += 0x10000) w.push_back({8, data});
    w.push_back({8, 0x17034});
    w.push_back({8, 0xB80003A0});
    for (u32 data = 0x50010020; data < 0x50200000; data += 0x10000) w.push_back({8, data});
    for (const auto& last : {std::pair<u32, u32>{0xC, 7}, {0xE, 2}, {0xE, 5}, {8, 0x240007A0}}) w.push_back(last);
    return w;
}

// The writes the device's memory map received, in order, as plain pairs for comparison.
std::vector<std::pair<u32, u32>> writes_of(const SIM_FPGA& fpga) {
    std::vector<std::pair<u32, u32>> w;
    for (const SIM_SDM2MM::WRITE& x : fpga.sdm2mm.get_writes()) w.push_back({x.address, x.data});
    return w;
}

// A virgin die's boot-ROM entry as the reset exit expects it: the sync word 0x1F000000 puts the
// valid bit alone in the response FIFO and the die leaves its virgin identity.
class BOOT_ROM_ENTRY {
public:
    // The three members hold references back to this object and are attached to the device under
    // the command, response and IDCODE instructions. The object must therefore outlive any scan
    // that reaches them.
    explicit BOOT_ROM_ENTRY(SIM_FPGA& fpga) : command(*this), response(*this), idcode(*this) {
        fpga.attach(JAPI_INSTR_SDM_COMMAND, command);
        fpga.attach(JAPI_INSTR_SDM_RESPONSE, response);
        fpga.attach(JAPI_INSTR_IDCODE, idcode);
    }
    // Set once the sync word has been shifted in. It then changes the identity IDCODE reports.
    bool entered = false;
    // Makes exactly one response capture return the valid bit; the capture clears it again.
    bool answer_pending = false;

private:
    struct COMMAND : SIM_REGISTER {
        explicit COMMAND(BOOT_ROM_ENTRY& b) : b(b) {}
        BOOT_ROM_ENTRY& b;
        uint32_t length() const override { return 34; }
        void capture(uint8_t*, uint32_t) override {}
        void update(const uint8_t* bits, uint32_t) override {
            // Matches the 34-bit value whose top two bits are 3 and whose low 32 bits are the sync
            // word 0x1F000000. Any other command leaves both flags as they are.
            if (sim_get_value(bits, 0, 34) == (uint64_t{3} << 32 | 0x1F000000)) b.entered = b.answer_pending = true;
        }
    } command;
    struct RESPONSE : SIM_REGISTER {
        explicit RESPONSE(BOOT_ROM_ENTRY& b) : b(b) {}
        BOOT_ROM_ENTRY& b;
        uint32_t length() const override { return 34; }
        void capture(uint8_t* bits, uint32_t) override {
            // The pending answer is 1 in the low bit. Any capture clears the flag, whether or not
            // it was set.
            if (b.answer_pending) sim_put_value(bits, 0, 34, 1);
            b.answer_pending = false;
        }
        void update(const uint8_t*, uint32_t) override {}
    } response;
    struct IDCODE : SIM_REGISTER {
        explicit IDCODE(BOOT_ROM_ENTRY& b) : b(b) {}
        BOOT_ROM_ENTRY& b;
        uint32_t length() const override { return 32; }
        // Reports the virgin identity until the entry has happened, and idcode_after_entry after
        // that.
        void capture(uint8_t* bits, uint32_t) override { sim_put_value(bits, 0, 32, b.entered ? ::idcode_after_entry : virgin_idcode); }
        void update(const uint8_t*, uint32_t) override {}
    } idcode;
};

TEST_F(E2eConfigure, VirginDieResetExitOnTheDevice) {
    const auto script = initialisation_writes();
    // 71 writes, as counted in initialisation_writes.
    ASSERT_EQ(script.size(), 3u + 31 + 2 + 31 + 4);
    const struct {
        const char* procedure;
        u32 id;
        // Sets the configuration option of that name before the run.
        bool ruf_exit;  // "pgm_qv_do_sdm_ruf_exit"
        bool ok;
        bool initialised;
    } cases[] = {
        {"cb_sdm_reset_exit", virgin_idcode, false, true, true},
        {"cb_if_e_sdm_reset_exit", virgin_idcode, false, true, true},
        // Any other die is left alone.
        {"cb_sdm_reset_exit", idcode, false, true, false},
        // The boot-ROM entry follows the initialisation; the die then shows another identity.
        {"cb_sdm_reset_exit", virgin_idcode, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.procedure) + (c.id == virgin_idcode ? " virgin" : " fused") +
                     (c.ruf_exit ? " with boot-ROM entry" : ""));
        tarvik_test::reset_all();
        // Collects debug lines so the test can count the messages below.
        msg_test::set_debug(true);
        if (c.ruf_exit) cfg_test::set("pgm_qv_do_sdm_ruf_exit", "1");
        RUN_KEY_CHAIN chain;
        SIM_FPGA& fpga = chain.add_fpga(c.id, DEV_FAMILY_ORMELT);
        std::unique_ptr<BOOT_ROM_ENTRY> entry;
        // The boot-ROM model is attached only after init, and only in the case that expects the
        // entry.
        const bool ok = run_procedure(chain, c.procedure, TARVIK_API_TYPE_PGM, nullptr, [&] {
            if (c.ruf_exit) entry.reset(new BOOT_ROM_ENTRY(fpga));
        });
        EXPECT_EQ(ok, c.ok);
        using WRITES = std::vector<std::pair<u32, u32>>;
        // A fused die gets no writes at all; a virgin die gets the full 71-write script in order.
        EXPECT_EQ(writes_of(fpga), c.initialised ? script : WRITES());
        // The initialisation ends reading the control word back, ten passes, each read asked
        // twice; the virgin-die check before it ends at once, its done flag being set.
        EXPECT_EQ(fpga.sdm2mm.get_read_count(), c.initialised ? 20u : 0u);
        EXPECT_EQ(fpga.sdm2mm.get_refused_count(), 0u);
        // The final values come from the script's last four writes: 7 at 0xC, then 2 and then 5 at
        // 0xE, and 0x240007A0 at 8.
        EXPECT_EQ(fpga.sdm2mm.peek(0xC), c.initialised ? 7u : 0u);
        EXPECT_EQ(fpga.sdm2mm.peek(0xE), c.initialised ? 5u : 0u);
        EXPECT_EQ(fpga.sdm2mm.peek(8), c.initialised ? 0x240007A0u : 0u);
        const auto& lines = msg_test::debug_lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Initialize Processor"), c.initialised ? 1 : 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Enter BOOT ROM"), c.ruf_exit ? 1 : 0);
        EXPECT_EQ(entry && entry->entered, c.ruf_exit);
    }
}

TEST_F(E2eConfigure, VirginDieResetExitReplayedFromSvf) {
    using WRITES = std::vector<std::pair<u32, u32>>;
    // A file cannot ask the die whether it is virgin (the capture is not kept): the identity
    // gate writes nothing, the procedure after it the whole initialisation.
    const struct {
        const char* procedure;
        WRITES writes;
        // The value the replay leaves in the device's config_65 register, compared after playing
        // the file.
        u64 select;  // what the file leaves in the 9-bit register at instruction 65
    } cases[] = {
        {"cb_sdm_reset_exit", WRITES(), 0},
        {"cb_if_e_sdm_reset_exit", initialisation_writes(), 1},
    };
    // The SVF file of one procedure run on a virgin die.
    const auto written = [](const char* procedure) {
        // Each generated file starts from a fresh reset and its own scratch directory. The text is
        // returned before the directory goes out of scope.
        tarvik_test::reset_all();
        tarvik_test::ScratchDir dir;
        RUN_KEY_CHAIN writer;
        writer.add_fpga(virgin_idcode, DEV_FAMILY_ORMELT);
        writer.sim.set_jtag_clock(svf_tck);
        {
            std::korvel_ofstream out;
            out.open(dir.file("procedure.svf"));
            // The procedure is run through the SVF back-end; with no device to answer, its outcome
            // is only expected to be true.
            EXPECT_TRUE(run_procedure(writer, procedure, TARVIK_API_TYPE_SVF, &out));
        }
        return tarvik_test::ScratchDir::read_text(dir.file("procedure.svf"));
    };
    for (const auto& c : cases) {
        const char* const procedure = c.procedure;
        SCOPED_TRACE(procedure);
        const std::string text = written(procedure);
        RUN_KEY_CHAIN replay;
        SIM_FPGA& fpga = replay.add_fpga(virgin_idcode, DEV_FAMILY_ORMELT);
        // Replayed on a plain virgin device with no boot-ROM model attached.
        const SIM_SVF_RESULT played = SIM_SVF_PLAYER(replay.sim, svf_tck).play_text(text);
        EXPECT_TRUE(played.ok) << "line " << played.line << ": " << played.message;
        // The gate procedure leaves no writes; cb_if_e_sdm_reset_exit leaves the whole script.
        EXPECT_EQ(writes_of(fpga), c.writes);
        EXPECT_EQ(fpga.sdm2mm.get_refused_count(), 0u);
        EXPECT_EQ(fpga.config_65.get_value(), c.select);
    }
    // The boot-ROM entry alone, as a file: the device takes the sync word, and the file checks the
    // valid bit it answers (the identity check after it expects a mismatch, which a file cannot).
    const std::string text = written("cb_if_r_ruf_exit");
    // A fresh virgin device is needed for the boot-ROM entry file.
    RUN_KEY_CHAIN replay;
    SIM_FPGA& fpga = replay.add_fpga(virgin_idcode, DEV_FAMILY_ORMELT);
    // Attached before playing, so the file's sync word and its check of the valid bit both reach
    // the model.
    BOOT_ROM_ENTRY entry(fpga);
    const SIM_SVF_RESULT played = SIM_SVF_PLAYER(replay.sim, svf_tck).play_text(text);
    EXPECT_TRUE(played.ok) << "line " << played.line << ": " << played.message;
    // The file's sync word reached the model and was recognised as the entry.
    EXPECT_TRUE(entry.entered);
}

}  // namespace
