// Key and fuse keys end to end: on the hardware back-end against the simulated FPGA (what the
// device holds afterwards, what went over the mailbox, what a device fault does to the run), and
// as the JAM programs a host assembles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "free_watch.h"
#include "fuse_bank.h"
#include "jam_text.h"
#include "run_key.h"
#include "sim_fpga.h"
#include "sim_svf_player.h"
#include "scratch_dir.h"
#include "tarvik.h"
#include "tarvik_jam_program.h"
#include "tarvik_test.h"
#include "tarvik_util.h"

namespace {

using tarvik_test::ScratchDir;

struct JAM {
    std::string text;
    std::string bodies;  // the text before the records
    jam_test::CHECK_CONTEXT context;
};

// The whole JAM generation of a key for one ORMELT device holding a key of `key_bytes` and a fuse
// bank with one fuse.
JAM generate(const std::string& key, u32 key_bytes, u32 flags) {
    ScratchDir dir;
    std::vector<TARVIK_ELEMENT*> elements{
        new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 1, TARVIK_JTAG_INFO(10, 0x0341A0DD, 0x0FFFFFFF), 0, 0, nullptr)};
    elements[0]->set_flags(flags);
    elements[0]->set_key_bv_and_size(new u8[key_bytes](), key_bytes);
    u8 data[8] = {1, 0, 0, 0, 2, 0, 0, 0}, mask[8] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
    TARVIK_FUSE_BANK_INFO bank(1, 4, 2, data, mask);
    bank.add_fuse_info(TARVIK_FUSE_INFO(1, 4, 2));
    elements[0]->add_fuse_bank_info(std::move(bank));
    JAM jam;
    {
        std::korvel_ofstream out;
        out.open(dir.file("program.jam"));
        const TARVIK_JAM_GENERATION g = tarvik_generate_jam(key, &elements, 0, nullptr, engine_type_of(key), &out);
        EXPECT_TRUE(g.created && g.result) << key;
    }
    delete elements[0];
    jam.text = ScratchDir::read_text(dir.file("program.jam"));
    // The program's own part: after the host's data and library, before the records.
    const size_t own = jam.text.find("PROCEDURE TARVIK_PROGRAM_INIT ");
    jam.bodies = jam.text.substr(own, jam.text.find("' RECORDS") - own);
    jam.context = jam_test::whole_program_context(jam.text);
    return jam;
}

// The body of the procedure `name` ("' PROCEDURE <short> <name>" up to the next one).
std::string body_of(const std::string& text, const std::string& name) {
    const std::regex head("' PROCEDURE \\S+ " + name + "\n");
    std::smatch m;
    if (!std::regex_search(text, m, head)) return std::string();
    const size_t start = size_t(m.position(0) + m.length(0));
    const size_t end = text.find("' ", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

using tarvik_test::TarvikTest;

constexpr u32 ID = 0x0341A0DD;
constexpr u32 CONFIRM = SIM_SDM_FUSES::CONFIRMATION_WORD;
constexpr u32 PROGRAM = TARVIK_DB_F_OP_PROGRAM;
constexpr u32 VERIFY = TARVIK_DB_F_OP_VERIFY;
constexpr u32 BLANK = TARVIK_DB_F_OP_BLANKCHECK;
constexpr u32 EXAMINE = TARVIK_DB_F_OP_EXAMINE;

using BANK = tarvik_test::FUSE_BANK;
using tarvik_test::word_of;
std::vector<u8> make_key(u32 n_bytes) { return tarvik_test::make_fuse_test_key(n_bytes); }

class FuseKeys : public TarvikTest {
protected:
    void SetUp() override {
        TarvikTest::SetUp();
        elements.push_back(new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 0, TARVIK_JTAG_INFO(10, ID, 0xFFFFFFFF), 0, 0, nullptr));
    }
    void TearDown() override {
        for (TARVIK_ELEMENT* e : elements) delete e;
        elements.clear();
        TarvikTest::TearDown();
    }
    TARVIK_ELEMENT* element() { return elements[0]; }

    void set_key(const std::vector<u8>& key) { tarvik_test::set_element_key(*element(), key); }
    void add_bank(const BANK& b) { tarvik_test::add_fuse_bank(*element(), b, buffers); }

    // Bank 1 rows 4..7 with two fuses, the second without a write mask; bank 2 rows 8..11 with
    // one fuse over all its rows.
    void two_banks() {
        add_bank({1, 4, {0x11, 0x22, 0x33, 0x44}, {0xFF, 0xFF, 0, 0}, {{1, 4, 2}, {1, 6, 2}}});
        add_bank({2, 8, {0x1000, 0x2000, 0x3000, 0x4000}, {0xF000, 0xF000, 0xF000, 0xF000}, {{2, 8, 4}}});
    }

    // One key on the hardware back-end, from object creation to termination; the mailbox log
    // starts empty.
    bool run(const std::string& key, u32 flags) {
        element()->set_flags(flags);
        fpga.sdm.clear_log();
        std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, &elements, 0, &chain, engine_type_of(key),
                                                                TARVIK_API_TYPE_PGM, nullptr, nullptr, 0, nullptr));
        EXPECT_NE(algo, nullptr) << key;
        if (!algo) return false;
        bool r = algo->init();
        if (r) r = algo->execute();
        algo->terminate(r);
        return r;
    }

    // Argument words of the logged commands of a code, in order.
    std::vector<std::vector<u32>> sent(u32 code) const {
        std::vector<std::vector<u32>> out;
        for (const SIM_SDM_LOG_ENTRY& e : fpga.sdm.log())
            if (e.command.code == code) out.push_back(e.command.args);
        return out;
    }

    SIM_CHAIN chain;
    SIM_FPGA fpga{chain, ID, DEV_FAMILY_ORMELT};
    std::vector<TARVIK_ELEMENT*> elements;
    std::vector<std::unique_ptr<u8[]>> buffers;
};

// ---------------------------------------------------------------------------------------------
// Keys

TEST_F(FuseKeys, EveryKeyTypeProgramsThenVerifies) {
    struct CASE {
        const char* type;
        u32 key_bytes;
        u32 code;
        u32 mode;  // argument word 1 (BBRAM: none)
    } cases[] = {
        {"VOL_PUBKEY", 32, 0x27, 0x80000001},  {"NONVOL_PUBKEY", 48, 0x27, 2},      {"VOL_FUSE", 0, 0x22, 0},
        {"NONVOL_FUSE", 0, 0x21, 0},           {"VOL_AESKEY", 32, 0x24, 0x80000000}, {"NONVOL_AESKEY", 32, 0x24, 0},
        {"BBRAM_AESKEY", 32, 0x28, 0},
    };
    for (const CASE& c : cases) {
        const std::string type = c.type;
        SCOPED_TRACE(type);
        fpga.fuses = SIM_SDM_FUSES();
        fpga.fuses.install(fpga.sdm);
        element()->clear_fuse_bank_info();
        const std::vector<u8> key = make_key(c.key_bytes ? c.key_bytes : 32);
        set_key(key);
        if (type.find("FUSE") != std::string::npos) two_banks();

        ASSERT_TRUE(run("ORMELT:" + type + ":PROGRAM", PROGRAM));
        const std::vector<std::vector<u32>> programs = sent(c.code);
        ASSERT_FALSE(programs.empty());
        const std::vector<u32>& args = programs[0];
        if (c.code == 0x28) {
            EXPECT_EQ(args.size(), 8u);
            EXPECT_EQ(args[0], word_of(key, 0));
        } else {
            EXPECT_EQ(args[0], CONFIRM);
            // Fuse writes carry the row word (bank 1, row 4) where keys carry their mode.
            EXPECT_EQ(args[1], type.find("FUSE") != std::string::npos ? 0x880u : c.mode);
        }

        if (type.find("PUBKEY") != std::string::npos) {
            const bool nonvol = type == "NONVOL_PUBKEY";
            const u32 n = c.key_bytes / 4;
            EXPECT_EQ(args.size(), n + 2);  // 14 words for the 48-byte hash
            EXPECT_EQ(nonvol ? fpga.fuses.blown(0, 37) : fpga.fuses.overlay(0, 37),
                      (c.key_bytes == 32 ? 0x0Fu : 0xF0u) << 20);
            for (u32 k = 0; k < n; ++k) EXPECT_EQ(fpga.fuses.row(0, 38 + k), word_of(key, k)) << k;
        } else if (type.find("FUSE") != std::string::npos) {
            const bool nonvol = type == "NONVOL_FUSE";
            EXPECT_EQ(nonvol ? fpga.fuses.blown(1, 4) : fpga.fuses.overlay(1, 4), 0x11u);
            EXPECT_EQ(nonvol ? fpga.fuses.blown(2, 11) : fpga.fuses.overlay(2, 11), 0x4000u);
            EXPECT_EQ(fpga.fuses.row(1, 6), 0u);  // its fuse has no write mask
            EXPECT_EQ(sent(c.code).size(), 2u);
        } else {
            const SIM_SDM_FUSES::SLOT slot = type == "BBRAM_AESKEY" ? SIM_SDM_FUSES::SLOT_BBRAM
                                             : type == "VOL_AESKEY" ? SIM_SDM_FUSES::SLOT_VOLATILE
                                                                    : SIM_SDM_FUSES::SLOT_NONVOLATILE;
            ASSERT_EQ(fpga.fuses.aes_key(slot).size(), 8u);
            for (u32 k = 0; k < 8; ++k) EXPECT_EQ(fpga.fuses.aes_key(slot)[k], word_of(key, k));
        }

        // AES keys cannot be read back: their verify is refused on the device, and not tried.
        if (type.find("AESKEY") == std::string::npos) {
            EXPECT_TRUE(run("ORMELT:" + type + ":VERIFY", VERIFY));
            EXPECT_FALSE(sent(0x20).empty());
        }
    }
}

// Device faults: the result, the messages (the steps' announcements and the one error that says
// why, with the device's answer), what the device holds, and which steps did not run.
TEST_F(FuseKeys, DeviceFaultsFailTheRun) {
    const auto program_aes_key = [](SIM_SDM_FUSES& f) {
        std::vector<u32> args{CONFIRM, 0};
        args.resize(2 + SIM_SDM_FUSES::AES_KEY_WORDS, 0x5A5A5A5A);
        f.execute(SIM_SDM_FUSES::EFUSE_AES_PROGRAM, args);
    };
    struct CASE {
        const char* name;
        const char* key;
        u32 flags;
        std::function<void(SIM_SDM_FUSES&)> fault;
        size_t programs;  // public-key program commands that reached the device
        size_t reads;     // fuse reads
        std::vector<int> messages;
        const char* error;
    } cases[] = {
        {"blown bit: blank check fails, nothing is programmed", "ORMELT:NONVOL_PUBKEY:PROGRAM", BLANK | PROGRAM | VERIFY,
         [](SIM_SDM_FUSES& f) { f.blow(1, 5, 0x100); }, 0, 1, {20283, 19106},
         "Blank-Check failed on fuse bank 1 row 5 of device 1/ETARVIK_DEVICE_BLANK_CHECK_ERROR"},
        {"refused program: nothing stored, no verify", "ORMELT:NONVOL_PUBKEY:PROGRAM", PROGRAM | VERIFY,
         [](SIM_SDM_FUSES& f) { f.inject_error(0x27, SIM_SDM_RESP_INVALID_PARAMS); }, 1, 0, {20091, 18948},
         "Error message received from device: device 1 refused EFUSE_PROGRAM_PUBKEY with response code 4 "
         "(INVALID_COMMAND_PARAMS)/ETARVIK_SDM_RESP_ERROR"},
        {"hash bit not blown: verify fails", "ORMELT:NONVOL_PUBKEY:PROGRAM", PROGRAM | VERIFY,
         [](SIM_SDM_FUSES& f) { f.inject_stuck_bits(0, 41, 0x80); }, 1, 1, {20091, 20285, 19107},
         "Verification failed on the public-key hash in fuse bank 0 row 41 of device 1/ETARVIK_DEVICE_VERIFY_ERROR"},
        {"no answer to the program", "ORMELT:NONVOL_PUBKEY:PROGRAM", PROGRAM | VERIFY,
         [](SIM_SDM_FUSES& f) { f.inject_no_answer(0x27); }, 1, 0, {20091, 18947},
         "Device not responding/ETARVIK_SDM_NO_RESP"},
        {"a non-volatile AES key programmed before", "ORMELT:NONVOL_AESKEY:PROGRAM", PROGRAM, program_aes_key, 0, 0,
         {20385, 18948},
         "Error message received from device: device 1 refused EFUSE_AES_PROGRAM with response code 1 "
         "(INVALID_COMMAND)/ETARVIK_SDM_RESP_ERROR"},
        {"refused battery-backed key", "ORMELT:BBRAM_AESKEY:PROGRAM", PROGRAM,
         [](SIM_SDM_FUSES& f) { f.inject_error(0x28, SIM_SDM_RESP_INVALID_COMMAND); }, 0, 0, {20385, 18948},
         "Error message received from device: device 1 refused VOLATILE_AES_WRITE with response code 1 "
         "(INVALID_COMMAND)/ETARVIK_SDM_RESP_ERROR"},
        {"refused fuse write", "ORMELT:NONVOL_FUSE:PROGRAM", PROGRAM,
         [](SIM_SDM_FUSES& f) { f.inject_error(0x21, SIM_SDM_RESP_INVALID_PARAMS); }, 0, 0, {20383, 18948},
         "Error message received from device: device 1 refused EFUSE_WRITE of fuse bank 1, rows 4 to 5 with "
         "response code 4 (INVALID_COMMAND_PARAMS)/ETARVIK_SDM_RESP_ERROR"},
        {"fuse bit not blown: verify fails", "ORMELT:VOL_FUSE:VERIFY", VERIFY, [](SIM_SDM_FUSES&) {}, 0, 1,
         {20382, 19107}, "Verification failed on fuse bank 1 row 4 of device 1/ETARVIK_DEVICE_VERIFY_ERROR"},
        {"refused examine", "ORMELT:VOL_FUSE:EXAMINE", EXAMINE,
         [](SIM_SDM_FUSES& f) { f.inject_error(0x20, SIM_SDM_RESP_INVALID_COMMAND); }, 0, 1, {20284, 18948},
         "Error message received from device: device 1 refused EFUSE_READ of fuse bank 1, rows 4 to 7 with "
         "response code 1 (INVALID_COMMAND)/ETARVIK_SDM_RESP_ERROR"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        fpga.fuses = SIM_SDM_FUSES();
        fpga.fuses.install(fpga.sdm);
        element()->clear_fuse_bank_info();
        const bool fuses = std::string(c.key).find("FUSE") != std::string::npos;
        add_bank({1, 4, {0x11, 0x22, 0, 0}, {fuses ? 0xFFu : 0u, fuses ? 0xFFu : 0u, 0, 0},
                  fuses ? std::vector<TARVIK_FUSE_INFO>{TARVIK_FUSE_INFO(1, 4, 2)} : std::vector<TARVIK_FUSE_INFO>{}});
        set_key(make_key(std::string(c.key).find("AESKEY") != std::string::npos ? 32 : 48));
        c.fault(fpga.fuses);
        const u64 start_ns = fpga.now_ns();
        msg_test::clear_posted();
        EXPECT_FALSE(run(c.key, c.flags));
        std::vector<int> ids;
        std::vector<std::string> errors;
        for (const msg_test::POSTED& m : msg_test::posted()) {
            ids.push_back(m.id);
            if (m.level == MSG_LEVEL_ERROR) errors.push_back(m.text);
        }
        EXPECT_EQ(ids, c.messages);
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
        EXPECT_EQ(sent(0x27).size(), c.programs);
        EXPECT_EQ(sent(0x20).size(), c.reads);
        if (std::string(c.name).find("not blown") == std::string::npos) {
            EXPECT_EQ(fpga.fuses.row(0, 37), 0u);
            EXPECT_EQ(fpga.fuses.row(0, 38), 0u);
        }
        // A silent device is waited for as long as the packet's time-out, on the virtual clock.
        if (std::string(c.name).find("no answer") != std::string::npos) {
            EXPECT_GE(fpga.now_ns() - start_ns, 1000000000u);
        }
    }
}

TEST_F(FuseKeys, AesVerifyIsRefusedOnTheDevice) {
    set_key(make_key(32));
    EXPECT_FALSE(run("ORMELT:NONVOL_AESKEY:VERIFY", VERIFY));
    EXPECT_NE(tarvik_test::posted_summary().find("E20577:"), std::string::npos) << tarvik_test::posted_summary();
    EXPECT_TRUE(fpga.sdm.log().empty() || sent(0x20).empty());
}

TEST_F(FuseKeys, BatteryBackedKeySurvivesAPowerCycleTheVolatileOneDoesNot) {
    set_key(make_key(32));
    ASSERT_TRUE(run("ORMELT:BBRAM_AESKEY:PROGRAM", PROGRAM));
    ASSERT_TRUE(run("ORMELT:VOL_AESKEY:PROGRAM", PROGRAM));
    fpga.fuses.power_cycle();
    EXPECT_EQ(fpga.fuses.aes_key(SIM_SDM_FUSES::SLOT_BBRAM).size(), 8u);
    EXPECT_TRUE(fpga.fuses.aes_key(SIM_SDM_FUSES::SLOT_VOLATILE).empty());
}

// ---------------------------------------------------------------------------------------------
// Fuse banks

TEST_F(FuseKeys, FuseBanksProgramVerifyAndReadBack) {
    two_banks();
    // A 14-row fuse: its write is longer than the command FIFO.
    std::vector<u32> data, mask;
    for (u32 r = 0; r < 14; ++r) {
        data.push_back(0x100 + r);
        mask.push_back(0xFFFF);
    }
    add_bank({0, 50, data, mask, {{0, 50, 14}}});
    ASSERT_TRUE(run("ORMELT:NONVOL_FUSE:PROGRAM", BLANK | PROGRAM | VERIFY));
    for (u32 r = 0; r < 14; ++r) EXPECT_EQ(fpga.fuses.blown(0, 50 + r), 0x100 + r);
    // Seventeen words through a FIFO of sixteen: the command arrived whole, no word was lost.
    EXPECT_EQ(sent(0x21).back().size(), 16u);
    EXPECT_EQ(fpga.sdm.get_overflow_count(), 0u);
    const std::vector<std::vector<u32>> reads = sent(0x20);
    ASSERT_EQ(reads.size(), 6u);  // blank check and verify of three banks
    EXPECT_EQ(reads[1], (std::vector<u32>{0x1100, 4}));

    // Verify ignores bits outside the mask and fails on one inside it.
    fpga.fuses.blow(1, 5, 0x100);
    EXPECT_TRUE(run("ORMELT:NONVOL_FUSE:VERIFY", VERIFY));
    fpga.fuses.blow(2, 9, 0x8000);
    EXPECT_FALSE(run("ORMELT:NONVOL_FUSE:VERIFY", VERIFY));

    ASSERT_TRUE(run("ORMELT:NONVOL_FUSE:EXAMINE", EXAMINE));
    const u8* b2 = element()->get_fuse_bank_info(1)->get_readback_bv();
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(TARVIK_UTIL::read_le32(b2 + 4), 0xA000u);
    EXPECT_EQ(TARVIK_UTIL::read_le32(element()->get_fuse_bank_info(2)->get_readback_bv() + 52), 0x10Du);

    // A second examine needs the read-back data cleared: without, no packet goes out.
    EXPECT_INTERNAL_ERROR(run("ORMELT:NONVOL_FUSE:EXAMINE", EXAMINE), "get_readback_bv() == NULL");
    EXPECT_TRUE(sent(0x20).empty());
}

TEST_F(FuseKeys, ExamineStopsAtAFailedReadAndKeepsWhatItRead) {
    two_banks();
    fpga.fuses.inject_error(0x20, SIM_SDM_RESP_INVALID_PARAMS, 1);
    EXPECT_FALSE(run("ORMELT:VOL_FUSE:EXAMINE", EXAMINE));
    EXPECT_NE(element()->get_fuse_bank_info(0)->get_readback_bv(), nullptr);
    EXPECT_EQ(element()->get_fuse_bank_info(1)->get_readback_bv(), nullptr);
}

TEST_F(FuseKeys, NoBanksNoPacket) {
    EXPECT_TRUE(run("ORMELT:VOL_FUSE:EXAMINE", EXAMINE));
    EXPECT_TRUE(sent(0x20).empty());
}

// ---------------------------------------------------------------------------------------------
// Secrets

TEST_F(FuseKeys, NoKeyByteReachesTheDebugOutput) {
    msg_test::set_debug(true);
    const std::vector<u8> key = make_key(32);
    set_key(key);
    // A refused program makes the back-end report the exchange as well.
    fpga.fuses.inject_error(0x24, SIM_SDM_RESP_INVALID_PARAMS);
    EXPECT_FALSE(run("ORMELT:VOL_AESKEY:PROGRAM", PROGRAM));
    ASSERT_TRUE(run("ORMELT:BBRAM_AESKEY:PROGRAM", PROGRAM));
    // A public-key verify that fails on the hash words: the device holds another hash.
    std::vector<u8> other = key;
    for (u8& b : other) b = u8(b ^ 0x5A);
    set_key(other);
    ASSERT_TRUE(run("ORMELT:VOL_PUBKEY:PROGRAM", PROGRAM));
    set_key(key);
    EXPECT_FALSE(run("ORMELT:VOL_PUBKEY:VERIFY", VERIFY));
    ASSERT_FALSE(msg_test::debug_lines().empty());
    std::string all;
    for (const std::string& line : msg_test::debug_lines()) all += line + "\n";
    // The compare names the word that differs, without the values.
    EXPECT_NE(all.find("Response compare word @2\n"), std::string::npos) << all;
    for (char& ch : all) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::vector<u8>* secret : {&key, static_cast<const std::vector<u8>*>(&other)}) {
        for (u32 k = 0; k < 8; ++k) {
            char forward[16], reversed[16];
            std::snprintf(forward, sizeof forward, "%08X", word_of(*secret, k));
            std::snprintf(reversed, sizeof reversed, "%02X%02X%02X%02X", (*secret)[4 * k], (*secret)[4 * k + 1],
                          (*secret)[4 * k + 2], (*secret)[4 * k + 3]);
            EXPECT_EQ(all.find(forward), std::string::npos) << forward;
            EXPECT_EQ(all.find(reversed), std::string::npos) << reversed;
        }
    }
}

// What the library writes into the JTAG engine's buffer for a key packet is overwritten once the
// scan is done: the engine keeps that buffer until the next scan of the device, or its end. The
// target alone on the chain (the engine shifts its buffer as the stream) and among others (the
// engine composes the stream from it).
TEST_F(FuseKeys, NoKeyWordStaysInTheEnginesBuffer) {
    const std::vector<u8> key = make_key(32);
    const struct {
        u32 devices, target;
    } layouts[] = {{1, 0}, {3, 1}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.devices);
        RUN_KEY_CHAIN board;
        for (u32 p = 0; p < layout.devices; ++p) board.add_fpga(ID, DEV_FAMILY_ORMELT);
        tarvik_test::set_element_key(board.element(layout.target), key);
        board.element(layout.target).set_flags(PROGRAM);
        size_t shown = 0, hits = 0;
        board.sim.watch_write_buffers([&](uint32_t, const uint8_t* data, size_t n) {
            ++shown;
            for (u32 k = 0; k < 8; ++k)
                if (std::search(data, data + n, key.begin() + 4 * k, key.begin() + 4 * k + 4) != data + n) ++hits;
        });
        for (const char* k : {"ORMELT:VOL_PUBKEY:PROGRAM", "ORMELT:VOL_AESKEY:PROGRAM", "ORMELT:BBRAM_AESKEY:PROGRAM"}) {
            SCOPED_TRACE(k);
            ASSERT_TRUE(run_key(board, k, layout.target).result);
        }
        // The key went to the device, and nowhere in the buffers the engine kept.
        const SIM_SDM_FUSES& fuses = board.fpga(layout.target).fuses;
        ASSERT_EQ(fuses.aes_key(SIM_SDM_FUSES::SLOT_BBRAM).size(), 8u);
        EXPECT_EQ(fuses.aes_key(SIM_SDM_FUSES::SLOT_BBRAM)[0], word_of(key, 0));
        EXPECT_GT(shown, 0u);
        EXPECT_EQ(hits, 0u);
        board.sim.watch_write_buffers(nullptr);
    }
}

// A public-key verify compares what the device reads back with the hash as expected response
// words: those words, and the answer that matched them, leave no copy in memory given back to the
// heap, whether the verify passes or fails.
TEST_F(FuseKeys, ExpectedKeyWordsLeaveNoCopyInFreedMemory) {
    REQUIRE_FREE_WATCH();
    const std::vector<u8> key = make_key(32);
    std::vector<u8> other = key;
    for (u8& b : other) b = u8(b ^ 0x5A);
    set_key(key);
    ASSERT_TRUE(run("ORMELT:VOL_PUBKEY:PROGRAM", PROGRAM));
    {
        const tarvik_test::FreedSecretWatch watch({tarvik_test::scan_word_pair(word_of(key, 1), word_of(key, 2)),
                                                   tarvik_test::scan_word_pair(word_of(key, 5), word_of(key, 6)),
                                                   tarvik_test::scan_word_pair(word_of(other, 1), word_of(other, 2))});
        EXPECT_TRUE(run("ORMELT:VOL_PUBKEY:VERIFY", VERIFY));
        set_key(other);
        EXPECT_FALSE(run("ORMELT:VOL_PUBKEY:VERIFY", VERIFY));
        EXPECT_EQ(watch.hits(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// The family against the database: every key of the key and fuse engine runs on every back-end
// its row allows, in the order a host would run them on one device.

using FuseFamily = tarvik_test::TarvikTest;

TEST_F(FuseFamily, EveryKeyRunsOnEveryBackEndItsRowAllows) {
    const TARVIK_DB db;
    const char* const operations[] = {"BLANK_CHECK", "PROGRAM", "VERIFY", "EXAMINE"};
    u8 data[8] = {1, 0, 0, 0, 2, 0, 0, 0}, mask[8] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
    size_t runs = 0;
    for (const char* family : {"ORMELT", "BRISKWATER"}) {
        for (int type = TARVIK_ENGINE_TYPE_VOL_PUBKEY; type <= TARVIK_ENGINE_TYPE_BBRAM_AESKEY; ++type) {
            const std::string engine = TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE(type));
            for (u32 api = TARVIK_API_TYPE_PGM; api < TARVIK_API_TYPE_LAST; ++api) {
                ScratchDir dir;
                RUN_KEY_CHAIN chain;
                chain.add_fpga(ID, std::string(family) == "ORMELT" ? DEV_FAMILY_ORMELT : DEV_FAMILY_BRISKWATER);
                chain.sim.set_jtag_clock(1000000);
                chain.element(0).set_key_bv_and_size(new u8[32](), 32);
                TARVIK_FUSE_BANK_INFO bank(1, 4, 2, data, mask);
                bank.add_fuse_info(TARVIK_FUSE_INFO(1, 4, 2));
                chain.element(0).add_fuse_bank_info(std::move(bank));
                for (const char* operation : operations) {
                    const std::string key = std::string(family) + ":" + engine + ":" + operation;
                    const auto row = db.get_key_to_object_name_map()->find(key);
                    ASSERT_NE(row, db.get_key_to_object_name_map()->end()) << key;
                    EXPECT_EQ(row->second.object_name, "SDM_FUSE");
                    if ((row->second.api_mask & (1u << api)) == 0) continue;
                    SCOPED_TRACE(key + " on back-end " + std::to_string(api));
                    chain.element(0).set_flags(row->second.op_flags & TARVIK_DB_F_OP_MASK);
                    std::korvel_ofstream out;
                    if (api != TARVIK_API_TYPE_PGM) out.open(dir.file("run.txt"));
                    // A host starts every JAM generation with an empty registry of names.
                    if (api == TARVIK_API_TYPE_JAM) TARVIK_DYN_JSTR::get_instance()->clear_jstr();
                    const RUN_KEY_RESULT r = run_key(chain, key, 0, TARVIK_API_TYPE(api), &out);
                    ASSERT_TRUE(r.created);
                    // An AES key cannot be read back from the device, nor checked by a file: the
                    // device refuses its verify and every back-end fails with that refusal.
                    // Everything else holds.
                    const bool aes_verify = std::string(operation) == "VERIFY" && engine.find("AESKEY") != std::string::npos;
                    EXPECT_EQ(r.result, !aes_verify);
                    if (aes_verify && api == TARVIK_API_TYPE_PGM) {
                        EXPECT_EQ(r.posted_ids, (std::vector<int>{20384, 20577}));
                    } else if (aes_verify) {
                        EXPECT_EQ(r.posted_ids, std::vector<int>{20577});
                    }
                    ++runs;
                }
            }
        }
    }
    // Per family and engine type: four keys on hardware, three on each writer.
    EXPECT_EQ(runs, 2u * 7u * (4u + 3u + 3u));
}

// ---------------------------------------------------------------------------------------------
// SVF: the file of a run, replayed on a device by the player, leaves there what the run meant.

using FuseSvf = tarvik_test::TarvikTest;

constexpr u32 SVF_TCK = 1000000;

// The SVF a key writes for a chain of one standard FPGA, set up by `setup`. Writing never touches
// the device: its fuses are still blank afterwards.
std::string write_svf(const std::string& key, u32 flags, const std::function<void(TARVIK_ELEMENT&)>& setup) {
    ScratchDir dir;
    RUN_KEY_CHAIN chain;
    SIM_FPGA& fpga = chain.add_fpga(ID, DEV_FAMILY_ORMELT);
    chain.sim.set_jtag_clock(SVF_TCK);
    chain.element(0).set_flags(flags);
    setup(chain.element(0));
    {
        std::korvel_ofstream out;
        out.open(dir.file("run.svf"));
        const RUN_KEY_RESULT r = run_key(chain, key, 0, TARVIK_API_TYPE_SVF, &out);
        EXPECT_TRUE(r.created && r.result) << key;
    }
    for (u32 b = 0; b < SIM_SDM_FUSES::N_BANKS; ++b)
        for (u32 row = 0; row < SIM_SDM_FUSES::N_ROWS; ++row) EXPECT_EQ(fpga.fuses.row(b, row), 0u);
    return ScratchDir::read_text(dir.file("run.svf"));
}

TEST_F(FuseSvf, ReplayedProgramFilesLeaveFusesAndHashOnTheDevice) {
    u8 data[16], mask[16];
    for (u32 i = 0; i < 16; ++i) {
        data[i] = u8(0x10 + i);
        mask[i] = i < 8 ? 0xFF : 0;
    }
    const std::string fuses = write_svf("ORMELT:VOL_FUSE:PROGRAM", BLANK | PROGRAM | VERIFY, [&](TARVIK_ELEMENT& e) {
        TARVIK_FUSE_BANK_INFO bank(2, 8, 4, data, mask);
        bank.add_fuse_info(TARVIK_FUSE_INFO(2, 8, 2));
        bank.add_fuse_info(TARVIK_FUSE_INFO(2, 10, 2));
        e.add_fuse_bank_info(std::move(bank));
    });
    const std::vector<u8> hash = make_key(48);
    const std::string pubkey = write_svf("ORMELT:NONVOL_PUBKEY:PROGRAM", PROGRAM | VERIFY, [&](TARVIK_ELEMENT& e) {
        u8* key = new u8[hash.size()];
        std::memcpy(key, hash.data(), hash.size());
        e.set_key_bv_and_size(key, u32(hash.size()));
    });

    RUN_KEY_CHAIN replay;
    SIM_FPGA& device = replay.add_fpga(ID, DEV_FAMILY_ORMELT);
    SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.sim, SVF_TCK).play_text(fuses);
    ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
    EXPECT_EQ(device.fuses.overlay(2, 8), TARVIK_UTIL::read_le32(data));
    EXPECT_EQ(device.fuses.overlay(2, 9), TARVIK_UTIL::read_le32(data + 4));
    EXPECT_EQ(device.fuses.row(2, 10), 0u);  // its fuse has no write mask
    EXPECT_EQ(device.fuses.blown(2, 8), 0u);

    r = SIM_SVF_PLAYER(replay.sim, SVF_TCK).play_text(pubkey);
    ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
    EXPECT_EQ(device.fuses.blown(0, 37), 0xF0u << 20);
    for (u32 k = 0; k < 12; ++k) EXPECT_EQ(device.fuses.blown(0, 38 + k), word_of(hash, k)) << k;

    // The file carries the device's expected answers: on a device with a blown bit the blank
    // check is a mismatch, and nothing after it may be taken as done.
    RUN_KEY_CHAIN used;
    SIM_FPGA& blown = used.add_fpga(ID, DEV_FAMILY_ORMELT);
    blown.fuses.blow(2, 11, 0x1);
    r = SIM_SVF_PLAYER(used.sim, SVF_TCK).play_text(fuses);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.mismatch) << r.message;

    // On a device where one bit of the hash does not blow, the verify is.
    RUN_KEY_CHAIN weak;
    SIM_FPGA& stuck = weak.add_fpga(ID, DEV_FAMILY_ORMELT);
    stuck.fuses.inject_stuck_bits(0, 41, 0x80);
    r = SIM_SVF_PLAYER(weak.sim, SVF_TCK).play_text(pubkey);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.mismatch) << r.message;
}

// A file that stops at a mismatch leaves the rest of the device's answer in the response FIFO.
// The next file must not take those words for the answer to its own command.
TEST_F(FuseSvf, StaleAnswerWordsDoNotPassForTheNextCommandsAnswer) {
    const std::vector<u8> aes = make_key(32);
    const std::string aes_program = write_svf("ORMELT:NONVOL_AESKEY:PROGRAM", PROGRAM, [&](TARVIK_ELEMENT& e) {
        tarvik_test::set_element_key(e, aes);
    });
    for (const u32 rows : {4u, 40u}) {
        SCOPED_TRACE(rows);
        std::vector<u8> data(4 * rows, 0), mask(4 * rows, 0xFF);
        const std::string blank = write_svf("ORMELT:VOL_FUSE:BLANK_CHECK", BLANK, [&](TARVIK_ELEMENT& e) {
            TARVIK_FUSE_BANK_INFO bank(1, 0, rows, data.data(), mask.data());
            e.add_fuse_bank_info(std::move(bank));
        });
        RUN_KEY_CHAIN replay;
        SIM_FPGA& device = replay.add_fpga(ID, DEV_FAMILY_ORMELT);
        device.fuses.blow(1, 0, 0x1);
        SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.sim, SVF_TCK).play_text(blank);
        ASSERT_TRUE(r.mismatch) << r.message;
        ASSERT_GT(device.sdm.get_pending_response_words(), 0u);

        device.fuses.inject_error(SIM_SDM_FUSES::EFUSE_AES_PROGRAM, SIM_SDM_RESP_INVALID_COMMAND);
        r = SIM_SVF_PLAYER(replay.sim, SVF_TCK).play_text(aes_program);
        EXPECT_FALSE(r.ok) << "a refused key replayed clean";
        EXPECT_TRUE(device.fuses.aes_key(SIM_SDM_FUSES::SLOT_NONVOLATILE).empty());
    }

    // A device with nothing left over takes the same file.
    RUN_KEY_CHAIN fresh;
    SIM_FPGA& device = fresh.add_fpga(ID, DEV_FAMILY_ORMELT);
    const SIM_SVF_RESULT r = SIM_SVF_PLAYER(fresh.sim, SVF_TCK).play_text(aes_program);
    ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
    EXPECT_EQ(device.fuses.aes_key(SIM_SDM_FUSES::SLOT_NONVOLATILE).size(), 8u);
}

// ---------------------------------------------------------------------------------------------
// JAM

using FuseJam = tarvik_test::TarvikTest;

// Volatile, non-volatile and battery-backed are the program's run-time choice (the host sets
// DO_EFUSES_FLAG and DO_BBRAM_FLAG): the programs of one kind of key are the same text.
TEST_F(FuseJam, VolatileOrNotIsDecidedWhenTheProgramRuns) {
    const struct {
        std::vector<std::string> keys;
        u32 key_bytes;
    } kinds[] = {
        {{"ORMELT:VOL_PUBKEY:PROGRAM", "ORMELT:NONVOL_PUBKEY:PROGRAM"}, 48},
        {{"ORMELT:VOL_AESKEY:PROGRAM", "ORMELT:NONVOL_AESKEY:PROGRAM", "ORMELT:BBRAM_AESKEY:PROGRAM"}, 32},
        {{"ORMELT:VOL_FUSE:PROGRAM", "ORMELT:NONVOL_FUSE:PROGRAM"}, 32},
    };
    const u32 flags = TARVIK_DB_F_OP_BLANKCHECK | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY;
    for (const auto& kind : kinds) {
        // A writer asked to verify an AES key fails: the program's verify runs only when asked
        // at run time.
        const u32 kind_flags = kind.keys[0].find("AESKEY") != std::string::npos
                                   ? flags & ~TARVIK_DB_F_OP_VERIFY
                                   : flags;
        const JAM first = generate(kind.keys[0], kind.key_bytes, kind_flags);
        EXPECT_EQ(jam_test::check_structure(first.text, first.context), std::vector<std::string>{}) << first.text;
        for (size_t i = 1; i < kind.keys.size(); ++i)
            EXPECT_EQ(generate(kind.keys[i], kind.key_bytes, kind_flags).bodies, first.bodies) << kind.keys[i];
    }
    const std::string pubkey = body_of(generate("ORMELT:NONVOL_PUBKEY:PROGRAM", 48, flags).text, "do_program_pubkey");
    EXPECT_TRUE(std::regex_search(pubkey, std::regex("\\(DO_EFUSES_FLAG == 1\\)\\) THEN \\w+ = 2;\n"))) << pubkey;
    EXPECT_TRUE(std::regex_search(pubkey, std::regex("\\(DO_EFUSES_FLAG != 1\\)\\) THEN \\w+ = -2147483646;\n")))
        << pubkey;
    const std::string fuse = body_of(generate("ORMELT:VOL_FUSE:PROGRAM", 32, flags).text, "do_program_fuse_per_row_execute");
    EXPECT_NE(fuse.find("DO_EFUSES_FLAG"), std::string::npos) << fuse;
}

// The verify of an AES key that a program carries behind its run-time switch fails when it runs,
// with the device's refusal, instead of passing with nothing checked.
TEST_F(FuseJam, AesKeyVerifyFailsWhenTheProgramRunsIt) {
    const std::string body =
        body_of(generate("ORMELT:VOL_AESKEY:PROGRAM", 32, TARVIK_DB_F_OP_PROGRAM).text, "do_verify_aeskey");
    EXPECT_NE(body.find("\nPRINT \"Error: Encryption key verify operation is selected."), std::string::npos) << body;
    EXPECT_NE(body.find("\nV42 = 11;\n"), std::string::npos) << body;
}

// A JAM program cannot see C++ values: the first argument word a key copy fills must be set in
// the program before the copy reads it.
TEST_F(FuseJam, DataIndexIsSetBeforeTheKeyIsCopied) {
    const struct {
        const char* key;
        const char* proc;
        u32 key_bytes;
        const char* index;
    } cases[] = {
        {"ORMELT:VOL_PUBKEY:PROGRAM", "do_program_pubkey", 32, "2"},
        {"ORMELT:NONVOL_AESKEY:PROGRAM", "do_program_aeskey", 32, "2"},
        {"ORMELT:BBRAM_AESKEY:PROGRAM", "do_program_aeskey_bbram", 32, "0"},
        {"ORMELT:VOL_PUBKEY:VERIFY", "do_verify_pubkey", 48, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const u32 flags = std::string(c.key).find("VERIFY") != std::string::npos ? TARVIK_DB_F_OP_VERIFY
                                                                                 : TARVIK_DB_F_OP_PROGRAM;
        const std::string body = body_of(generate(c.key, c.key_bytes, flags).text, c.proc);
        // The copy walks the argument words from the data index on.
        std::smatch copy;
        ASSERT_TRUE(std::regex_search(body, copy, std::regex("V31 = \\(\\((\\w+)\\+ ?1\\) \\* 34\\);"))) << body;
        const std::string index = copy[1];
        const size_t set = body.find("\n" + index + " = " + c.index + ";\n");
        ASSERT_NE(set, std::string::npos) << body;
        EXPECT_LT(set, size_t(copy.position(0)));
    }
}

// The volatile PROGRAM actions of the family carry the switches a host may set.
TEST_F(FuseJam, ProgramActionsCarryTheirOptionalFlags) {
    for (const char* key : {"ORMELT:NONVOL_FUSE:BLANK_CHECK", "ORMELT:BBRAM_AESKEY:PROGRAM"}) {
        SCOPED_TRACE(key);
        std::vector<std::string> optional;
        for (const std::string& line : jam_test::lines_of(generate(key, 32, TARVIK_DB_F_OP_BLANKCHECK).text))
            if (line.rfind("' OPTIONAL ", 0) == 0) optional.push_back(line.substr(11));
        EXPECT_EQ(optional, (std::vector<std::string>{"AESKEY_PROGRAM DO_EFUSES_FLAG", "AESKEY_PROGRAM DO_BBRAM_FLAG",
                                                      "FUSE_PROGRAM DO_EFUSES_FLAG", "PUBKEY_PROGRAM DO_EFUSES_FLAG"}));
    }
}

}  // namespace
