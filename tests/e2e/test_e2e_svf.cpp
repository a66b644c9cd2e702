// SVF files replayed on the simulated chain: the player, written from the SVF standard, is the
// oracle, and the device it drives tells whether the file did what the run meant.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_faults.h"
#include "prg_flashcat.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_fpga.h"
#include "sim_qspi_flash.h"
#include "sim_sdm_sdmmc.h"
#include "sim_svf_player.h"
#include "tarvik.h"
#include "tarvik_api.h"
#include "tarvik_api_svf.h"
#include "tarvik_db.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_host_svf_check.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sweep.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::DEVICE_FAULT;
using tarvik_test::ScratchDir;

constexpr u32 TCK = 1000000;
constexpr u32 FPGA_ID = 0x0362B0DD;

// A small algorithm of the tests that talks to the SDM of its target directly through the writer:
// identity, sync, a memory-mapped write and read, and a configuration's program data.
class ReplayAlgo : public TARVIK {
public:
    ReplayAlgo(std::vector<TARVIK_ELEMENT*>* elements, u32 target, std::ostream* out)
        : TARVIK(elements, target, nullptr) {
        m_api = new TARVIK_API_SVF(this, out, TCK);
    }
    u32 sync_word = 0x5EED1234;
    u32 echoed_word = 0x5EED1234;
    std::vector<u8> data;

    bool do_func(std::string, std::vector<TARVIK_PARAM*>) override { return true; }
    bool init() override { return m_api->start("TEST", 0); }
    void terminate(bool) override {}
    bool execute() override {
        bool ok = m_api->check_idcode(device_index(), nullptr, nullptr, nullptr, true, nullptr, nullptr);
        const std::vector<u32> arg = {sync_word}, echo = {echoed_word};
        std::vector<TARVIK_SDM_SCAN_WORD> echo_words = {TARVIK_SDM_SCAN_WORD(echo[0], true, true, 0xFFFFFFFF)};
        ok = packet(TARVIK_SDM_COMMAND(15, 0, 1, 1, 1, &arg), TARVIK_SDM_RESPONSE(15, 0, 1, 0, &echo_words)) && ok;
        ok = packet(TARVIK_SDM_COMMAND(2, 1, 0, 5, 1, 0), TARVIK_SDM_RESPONSE(2, 1, 0, 0, 0, 0xFFFFFFFF)) && ok;
        ok = m_api->access_ir(JAPI_INSTR_SDM2MM, 0, 8) && ok;
        ok = m_api->sdm2mm_write({bits(0x1000), bits(0xCAFEF00D), dword(100)}, nullptr) && ok;
        ok = m_api->sdm2mm_read({bits(0x1000), bits(0xCAFEF00D), bits(0xFFFFFFFF), dword(100)}, nullptr) && ok;
        ok = m_api->send_vtx_program_data(data.data(), u32(data.size()), 2000, false, 0, nullptr, false) && ok;
        return m_api->end(ok) && ok;
    }

private:
    TARVIK_PARAM* dword(u32 v) { return TARVIK_PARAM::alloc_dword(this, v, false, ""); }
    TARVIK_PARAM* bits(u32 v) {
        const u8 b[4] = {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)};
        return TARVIK_PARAM::alloc_bool_array(this, 32, b, false);
    }
    bool packet(const TARVIK_SDM_COMMAND& command, const TARVIK_SDM_RESPONSE& response) {
        TARVIK_COMMANDS* cmds = new TARVIK_COMMANDS(64);
        cmds->get_cmd_list()->push_back(command);
        TARVIK_RESPONSES* resps = new TARVIK_RESPONSES(64);
        resps->get_resp_list()->push_back(response);
        return m_api->send_packet({dword(100000), TARVIK_PARAM::alloc_commands(this, cmds, false),
                                   TARVIK_PARAM::alloc_responses(this, resps, false)},
                                  nullptr, nullptr, false);
    }
};

// Three devices, the SDM device in the middle; the host's view of the first can be made wrong.
struct Bench {
    explicit Bench(u32 target_expected_id = FPGA_ID) {
        devices.push_back(std::make_unique<SIM_DEVICE>(0x0234ABCD, 10, "first", DEV_FAMILY_ORMELT));
        sim.add_device(*devices.back());
        fpga = std::make_unique<SIM_FPGA>(sim, FPGA_ID, DEV_FAMILY_BRISKWATER);
        devices.push_back(std::make_unique<SIM_DEVICE>(0x0234ABCE, 10, "last", DEV_FAMILY_ORMELT));
        sim.add_device(*devices.back());
        elements = {new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 1, TARVIK_JTAG_INFO(10, 0x0234ABCD, 0xFFFFFFFF), 0, 0,
                                       nullptr),
                    new TARVIK_ELEMENT(DEV_FAMILY_BRISKWATER, 1, TARVIK_JTAG_INFO(10, target_expected_id, 0x0FFFFFFF), 1, 0,
                                       nullptr),
                    new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 1, TARVIK_JTAG_INFO(10, 0x0234ABCE, 0xFFFFFFFF), 2, 0,
                                       nullptr)};
    }
    ~Bench() {
        for (TARVIK_ELEMENT* e : elements) delete e;
        fpga.reset();
    }
    std::string write(std::function<void(ReplayAlgo&)> setup = nullptr) {
        std::ostringstream out;
        ReplayAlgo algo(&elements, 1, &out);
        algo.data.resize(6000);
        for (size_t i = 0; i < algo.data.size(); ++i) algo.data[i] = u8(i * 31 + (i >> 8));
        data = algo.data;
        if (setup) setup(algo);
        EXPECT_TRUE(algo.init() && algo.execute());
        return out.str();
    }
    SIM_SVF_RESULT play(const std::string& text) { return SIM_SVF_PLAYER(sim, TCK).play_text(text); }

    SIM_CHAIN sim;
    std::vector<std::unique_ptr<SIM_DEVICE>> devices;
    std::unique_ptr<SIM_FPGA> fpga;
    std::vector<TARVIK_ELEMENT*> elements;
    std::vector<u8> data;
};

using SvfReplay = tarvik_test::TarvikTest;

TEST_F(SvfReplay, ARunReplaysAndTheDeviceHoldsExactlyItsBytes) {
    Bench b;
    b.fpga->config.expect_bitstream(6000);
    const std::string text = b.write();
    const SIM_SVF_RESULT r = b.play(text);
    ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
    EXPECT_EQ(b.fpga->sdm2mm.peek(0x1000), 0xCAFEF00Du);
    EXPECT_EQ(b.fpga->sdm2mm.get_writes().size(), 1u);
    EXPECT_EQ(b.fpga->config.get_bitstream(), b.data);
    EXPECT_TRUE(b.fpga->config.is_configured());
    EXPECT_EQ(b.fpga->sdm.count(SIM_SDM_SYNC), 1u);
}

TEST_F(SvfReplay, AWrongAnswerIsAMismatchAtItsStatement) {
    struct CASE {
        const char* name;
        u32 target_expected_id;
        std::function<void(ReplayAlgo&)> setup;
        size_t compared_sdr;  // which SDR with TDO fails
    } cases[] = {
        {"another device than the host expects", 0x0362B0DE, nullptr, 0},
        {"a SYNC echo that does not come back", FPGA_ID, [](ReplayAlgo& a) { a.echoed_word = 0x12345678; }, 2},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        Bench b(k.target_expected_id);
        const std::string text = b.write(k.setup);
        const SIM_SVF_RESULT r = b.play(text);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.mismatch) << r.message;
        // The n-th SDR statement with a TDO field.
        std::istringstream in(text);
        std::string line;
        u64 number = 0, want = 0;
        size_t seen = 0;
        while (std::getline(in, line) && want == 0) {
            ++number;
            if (line.compare(0, 4, "SDR ") == 0 && line.find(" TDO (") != std::string::npos && seen++ == k.compared_sdr)
                want = number;
        }
        EXPECT_EQ(r.line, want);
    }
}

// The check the reference host writes ahead of every SVF file, on chains its options cannot make:
// a device whose instruction register is longer than the host was told and captures ones in its
// extra bits, which pass for the ones after the last device. The check stops such a chain while
// every device is still in BYPASS, before the scan that loads the instructions it would shift out
// of place; on its own chain it passes.
TEST_F(SvfReplay, TheHostsChainCheckStopsAChainBeforeAnInstructionReachesIt) {
    constexpr u32 OTHER_ID = 0x0234ABCD, TARGET_ID = 0x0341B0DD;
    RUN_KEY_CHAIN written;
    written.add_fpga(OTHER_ID, DEV_FAMILY_ORMELT, 10);
    written.add_fpga(TARGET_ID, DEV_FAMILY_ORMELT, 10);
    const std::string check = reference_host::svf_chain_check(written.elements, TCK);
    // The statement that loads the instructions: the one scan the check does not compare.
    std::istringstream in(check);
    std::string line;
    u64 loads = 0;
    for (u64 number = 1; loads == 0 && std::getline(in, line); ++number)
        if (line.compare(0, 4, "SIR ") == 0 && line.find(" TDO (") == std::string::npos) loads = number;
    ASSERT_NE(loads, 0u) << check;

    const struct {
        const char* what;
        std::vector<std::pair<u32, u32>> played;  // IR length and capture from the TDI end
        bool stops;
    } cases[] = {
        {"the chain it was written for", {{10, 1}, {10, 1}}, false},
        {"a device of a 1-bit instruction register more at the TDI end", {{1, 1}, {10, 1}, {10, 1}}, true},
        {"the TDI end's register a bit longer", {{11, 0x401}, {10, 1}}, true},
        {"the TDI end's register two bits longer", {{12, 0xC01}, {10, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RUN_KEY_CHAIN played;
        for (size_t d = 0; d < c.played.size(); ++d) {
            const u32 id = d + 1 == c.played.size() ? TARGET_ID : OTHER_ID;  // the target nearest TDO
            played.add_fpga(id, DEV_FAMILY_ORMELT, c.played[d].first).set_ir_capture(c.played[d].second);
        }
        const SIM_SVF_RESULT r = SIM_SVF_PLAYER(played.sim, TCK).play_text(check);
        if (!c.stops) {
            EXPECT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
            continue;
        }
        EXPECT_TRUE(r.mismatch) << "line " << r.line << ": " << r.message;
        EXPECT_LT(r.line, loads) << r.message;
        for (const auto& fpga : played.fpgas) EXPECT_TRUE(fpga->is_instruction(JAPI_INSTR_BYPASS)) << fpga->get_name();
    }
}


std::vector<u8> pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8((i * 131 + seed) ^ (i >> 7));
    return v;
}

// The SVF a key writes for the target of a chain of three standard FPGAs (set up by `setup`).
std::string write_key(const std::string& key, u32 target, DEV_FAMILY_ENUM family,
                      const std::function<void(RUN_KEY_CHAIN&)>& setup, RUN_KEY_RESULT* result = nullptr) {
    ScratchDir dir;
    RUN_KEY_CHAIN chain;
    for (u32 p = 0; p < 3; ++p) chain.add_fpga(FPGA_ID + p, family);
    chain.sim.set_jtag_clock(TCK);
    if (setup) setup(chain);
    {
        std::korvel_ofstream out;
        out.open(dir.file("run.svf"));
        const RUN_KEY_RESULT r = run_key(chain, key, target, TARVIK_API_TYPE_SVF, &out);
        EXPECT_TRUE(r.created) << key;
        if (result) *result = r;
    }
    return ScratchDir::read_text(dir.file("run.svf"));
}

// The configuration key of each family.
const struct {
    const char* key;
    DEV_FAMILY_ENUM family;
} configuration_keys[] = {{"ORMELT:SRAM:PROGRAM", DEV_FAMILY_ORMELT},
                          {"BRISKWATER:SRAM:PROGRAM", DEV_FAMILY_BRISKWATER},
                          {"COPPERGLADE:SRAM:PROGRAM", DEV_FAMILY_COPPERGLADE}};

std::string write_configuration(const char* key, DEV_FAMILY_ENUM family, std::vector<u8>& bitstream,
                                RUN_KEY_RESULT* result = nullptr) {
    return write_key(key, 1, family,
                     [&](RUN_KEY_CHAIN& c) {
                         c.element(1).set_bv(bitstream.data());
                         c.element(1).set_bv_size(u32(bitstream.size()));
                     },
                     result);
}

TEST_F(SvfReplay, TheConfigurationKeyLeavesTheDeviceConfiguredWithTheBitstream) {
    std::vector<u8> bitstream = pattern(50000, 3);
    for (const auto& k : configuration_keys) {
        SCOPED_TRACE(k.key);
        RUN_KEY_RESULT result;
        const std::string text = write_configuration(k.key, k.family, bitstream, &result);
        EXPECT_TRUE(result.result);

        RUN_KEY_CHAIN replay;
        for (u32 p = 0; p < 3; ++p) replay.add_fpga(FPGA_ID + p, k.family);
        replay.fpga(1).config.expect_bitstream(bitstream.size());
        const SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.sim, TCK).play_text(text);
        ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
        EXPECT_TRUE(replay.fpga(1).config.is_configured());
        EXPECT_EQ(replay.fpga(1).config.get_bitstream(), bitstream);
        EXPECT_FALSE(replay.fpga(0).config.is_configured());
        EXPECT_FALSE(replay.fpga(2).config.is_configured());
    }
}

// The same file is a mismatch on a device that fails the configuration: one that reports a
// bitstream error, one that takes less than it is sent, and one that reports the error behind a
// stale answer (the configuration request's, sent twice) or an extra one: the words the file
// compares in the status answer must not be met by the answer shifted by a header.
TEST_F(SvfReplay, TheConfigurationKeyFailsOnADeviceThatIsNotConfigured) {
    std::vector<u8> bitstream = pattern(50000, 3);
    const auto bitstream_error = [](SIM_FPGA& f) { f.config.fail_configuration(0xF0010003, 0, 7); };
    const struct {
        const char* name;
        std::function<void(SIM_FPGA&)> apply;
        bool reported;  // the device reports the error in its status answer, and is not configured
    } faults[] = {
        {"bitstream error", bitstream_error, true},
        {"short of the bitstream", [](SIM_FPGA& f) { f.config.expect_bitstream(2048); }, false},
        {"bitstream error behind a duplicated answer",
         [=](SIM_FPGA& f) {
             bitstream_error(f);
             f.sdm.faults.inject(SIM_SDM_FAULT_DUPLICATE_RESPONSE, 2);
         },
         true},
        {"bitstream error behind an extra answer",
         [=](SIM_FPGA& f) {
             bitstream_error(f);
             f.sdm.faults.inject(SIM_SDM_FAULT_EXTRA_RESPONSE, 3, 0x00001000);
         },
         true},
    };
    for (const auto& k : configuration_keys) {
        const std::string text = write_configuration(k.key, k.family, bitstream);
        // The status answer is the last one the file reads: its header and four words.
        std::vector<u64> compared;
        std::istringstream in(text);
        std::string line;
        for (u64 number = 1; std::getline(in, line); ++number)
            if (line.compare(0, 4, "SDR ") == 0 && line.find(" TDO (") != std::string::npos) compared.push_back(number);
        ASSERT_GE(compared.size(), 5u);
        const u64 status_header = compared[compared.size() - 5];
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(k.key) + ", " + f.name);
            RUN_KEY_CHAIN replay;
            for (u32 p = 0; p < 3; ++p) replay.add_fpga(FPGA_ID + p, k.family);
            f.apply(replay.fpga(1));
            const SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.sim, TCK).play_text(text);
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.mismatch) << r.message;
            EXPECT_TRUE(replay.fpga(1).sdm.faults.none());
            if (!f.reported) continue;
            EXPECT_GE(r.line, status_header);
            EXPECT_FALSE(replay.fpga(1).config.is_configured());
        }
    }
}

// Every key of the library's database that runs on the SVF writer and has an engine writes a
// file without an internal error, and the player takes every statement of it.
TEST_F(SvfReplay, EveryKeyWithAnEngineWritesAFileThePlayerTakes) {
    const struct {
        const char* name;
        DEV_FAMILY_ENUM family;
    } families[] = {{"ORMELT", DEV_FAMILY_ORMELT},
                    {"BRISKWATER", DEV_FAMILY_BRISKWATER},
                    {"COPPERGLADE", DEV_FAMILY_COPPERGLADE},
                    {"GENERIC", DEV_FAMILY_GENERIC}};
    const u32 flash_size = 1u << 20;
    flashcat_test::add_flash(10, "SWEEP_QSPI_1MB", flash_size, 0x14BA20, 0xFFFFFF);
    std::vector<u8> image = pattern(0x8000, 5);
    std::vector<u8> bitstream = pattern(9000, 7);
    // A compact certificate is a few words, far from a bitstream's size.
    std::vector<u8> certificate = pattern(64, 9);
    u8 fuse_data[8] = {1, 0, 0, 0, 2, 0, 0, 0}, fuse_mask[8] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0};

    const TARVIK_DB db;
    size_t swept = 0;
    for (const auto& row : *db.get_key_to_object_name_map()) {
        const std::string& key = row.first;
        const TARVIK_ENGINE_CLASS* engine = tarvik_find_engine_class(row.second.object_name);
        if ((row.second.api_mask & (1u << TARVIK_API_TYPE_SVF)) == 0 || !engine || !engine->make) continue;
        DEV_FAMILY_ENUM family = DEV_FAMILY_UNKNOWN;
        for (const auto& f : families)
            if (key.compare(0, std::strlen(f.name) + 1, std::string(f.name) + ":") == 0) family = f.family;
        ASSERT_NE(family, DEV_FAMILY_UNKNOWN) << key;
        SCOPED_TRACE(key);
        const std::string text = write_key(key, 1, family, [&](RUN_KEY_CHAIN& c) {
            TARVIK_ELEMENT& e = c.element(1);
            e.set_flags(row.second.op_flags & TARVIK_DB_F_OP_MASK);
            std::vector<u8>& bv = row.second.object_name == "SDM_COMPACT_CERT" ? certificate : bitstream;
            e.set_bv(bv.data());
            e.set_bv_size(u32(bv.size()));
            e.set_key_bv_and_size(new u8[32](), 32);
            TARVIK_FUSE_BANK_INFO bank(1, 4, 2, fuse_data, fuse_mask);
            bank.add_fuse_info(TARVIK_FUSE_INFO(1, 4, 2));
            e.add_fuse_bank_info(std::move(bank));
            if (row.second.object_name == "SDM_SDMMC") {
                auto* card = new TARVIK_FLASH_INFO_SDMMC("SDMMC_1GB", 1ull << 30, nullptr, 0);
                card->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(image.data(), 0, 512));
                card->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(image.data(), 1u << 20, image.size()));
                e.add_flash_info(card);
                e.set_flags(e.get_flags() | TARVIK_DB_F_DEV_QV5REVA);
                return;
            }
            e.add_flash_info(
                new TARVIK_FLASH_INFO_QSPI("SWEEP_QSPI_1MB", flash_size, image.data(), u32(image.size()), 0, 1));
        });
        RUN_KEY_CHAIN replay;
        for (u32 p = 0; p < 3; ++p) replay.add_fpga(FPGA_ID + p, family);
        const SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.sim, TCK).play_text(text);
        EXPECT_TRUE(r.ok || r.mismatch) << "line " << r.line << ": " << r.message;
        ++swept;
    }
    // Configuration, key and fuse, and QSPI keys at least.
    EXPECT_GE(swept, 40u);
}

// A device fault that fails a key on the hardware back-end fails the replay of the key's SVF file
// on the same faulty device with a mismatch: a tester has nothing but TDO and MASK, so every check
// the hardware run makes must be in them. Each fault runs on the SVF keys whose name holds one of
// its parts, and must fail the hardware run of at least one (a row that fails none tests nothing).
TEST_F(SvfReplay, AFaultTheHardwareRunSeesIsAMismatchInTheReplay) {
    ScratchDir dir;
    tarvik_test::for_each_fault_the_hardware_sees(
        dir.path().string(), TARVIK_API_TYPE_SVF,
        [](const DEVICE_FAULT&, const std::string& key, const TARVIK_SWEEP_RUN& hardware, const TARVIK_SWEEP_RUN& svf) {
            EXPECT_TRUE(svf.status == TARVIK_SWEEP_FAILED && svf.detail.compare(0, 9, "SVF line ") == 0)
                << key << ": the hardware run " << hardware.detail << "; the replay: " << svf.detail;
        });
}

}  // namespace
