// The library's SDM stand-in, driven through scan_chain with the FIFO words and status words the
// hardware back-end shifts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "tarvik.h"
#include "tarvik_api.h"
#include "tarvik_do_sdm_util.h"
#include "tarvik_qv_sim.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_program_chain.h"
#include "tarvik_test.h"

namespace {

constexpr u32 PROGRAM = 12, COMMAND = 57, RESPONSE = 58, STATUS = 60, SDM2MM = 64;

u32 header(u32 client, u32 id, u32 length, u32 code) { return TARVIK_SDM_COMMAND::make_header(client, id, length, code); }

// Command FIFO words, 5 bytes each.
std::vector<u8> fifo_words(const std::vector<TARVIK_SDM_WORD_ENTRY>& words) {
    std::vector<u8> out(5 * (words.empty() ? 1 : words.size()), 0);
    for (size_t i = 0; i < words.size(); ++i) words[i].pack(out.data() + 5 * i, 0);
    return out;
}

bool send(QV_SIM& sim, const std::vector<TARVIK_SDM_WORD_ENTRY>& words) {
    const std::vector<u8> data = fifo_words(words);
    return sim.scan_chain(true, true, COMMAND, 34, data.data(), 34, nullptr, 0, u32(words.size()));
}

struct SLOT {
    bool valid;
    bool eop;
    u32 word;
    bool operator==(const SLOT& o) const { return valid == o.valid && eop == o.eop && word == o.word; }
};
std::ostream& operator<<(std::ostream& os, const SLOT& s) {
    return os << "{" << s.valid << "," << s.eop << ",0x" << std::hex << s.word << std::dec << "}";
}

// A read of `n` response words (a count of 0 reads one); the non-empty slots and a count of the
// empty ones after them.
std::vector<SLOT> read_responses(QV_SIM& sim, u32 n, size_t* empty_after = nullptr) {
    const u32 slots_read = n > 0 ? n : 1;
    std::vector<u8> buffer(5 * slots_read, 0xAA);
    EXPECT_TRUE(sim.scan_chain(true, true, RESPONSE, 34, nullptr, 34, buffer.data(), 34, n));
    std::vector<SLOT> slots;
    size_t empty = 0;
    for (u32 i = 0; i < slots_read; ++i) {
        TARVIK_SDM_SCAN_WORD w;
        w.unpack(buffer.data() + 5 * i, 0);
        if (!w.is_valid()) {
            ++empty;
            EXPECT_EQ(w.get_word(), 0u) << "slot " << i;
            continue;
        }
        EXPECT_EQ(empty, 0u) << "a valid word after an empty slot";
        slots.push_back({w.is_valid(), w.is_eop(), w.get_word()});
    }
    if (empty_after) *empty_after = empty;
    return slots;
}

// A program-data block of n bytes: prefix, data, the bit after it.
std::vector<u8> block(u32 n, bool good_prefix = true) {
    std::vector<u8> b(n + 9, 0x5A);
    TARVIK_SDM_PROGRAM_BLOCK::write_prefix(b.data());
    if (!good_prefix) b[5] ^= 1;
    return b;
}
bool program(QV_SIM& sim, u32 n, bool good_prefix = true) {
    const std::vector<u8> b = block(n, good_prefix);
    return sim.scan_chain(true, true, PROGRAM, 8 * n + 65, b.data(), 8 * n + 65, nullptr, 0, 0);
}
TARVIK_SDM_PROGRAM_WORD status(QV_SIM& sim, u8 request_bits) {
    u8 request[5] = {request_bits, 0, 0, 0, 0};
    u8 reply[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(sim.scan_chain(true, true, STATUS, 37, request, 37, reply, 37, 0));
    TARVIK_SDM_PROGRAM_WORD w;
    w.unpack(reply);
    return w;
}

class QvSim : public tarvik_test::TarvikTest {
protected:
    void SetUp() override {
        tarvik_test::TarvikTest::SetUp();
        msg_test::set_debug(true);
        msg_test::clear_debug();
    }
    static bool debug_has(const std::string& line) {
        for (const std::string& l : msg_test::debug_lines())
            if (l == line) return true;
        return false;
    }
};

TEST_F(QvSim, MailboxAnswersByCommand) {
    using W = TARVIK_SDM_WORD_ENTRY;
    struct CASE {
        const char* name;
        std::vector<W> words;
        bool accepted;
        std::vector<SLOT> answer;
    } cases[] = {
        {"SYNC echoes its argument", {W(1, header(15, 2, 1, 1)), W(2, 0x5EED1234)}, true,
         {{true, false, header(15, 2, 1, 0)}, {true, true, 0x5EED1234}}},
        {"the empty sync word is a header-only OK", {W(3, 0)}, true, {{true, true, header(0, 0, 0, 0)}}},
        {"NOOP", {W(2, header(15, 1, 0, 0))}, true, {{true, true, header(15, 1, 0, 0)}}},
        {"CONFIG_STATUS: four zero words", {W(2, header(2, 3, 0, 4))}, true,
         {{true, false, header(2, 3, 4, 0)}, {true, false, 0}, {true, false, 0}, {true, false, 0}, {true, true, 0}}},
        {"a data word on another code is unsupported", {W(1, header(15, 0, 1, 0x12)), W(2, 7)}, false, {}},
        {"a data word on CONFIG_STATUS too", {W(1, header(15, 0, 1, 4)), W(2, 7)}, false, {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        QV_SIM sim;
        EXPECT_EQ(send(sim, c.words), c.accepted);
        EXPECT_EQ(sim.get_pending_word_count(), 0u);
        size_t empty = 0;
        EXPECT_EQ(read_responses(sim, 128, &empty), c.answer);
        EXPECT_EQ(empty, 128 - c.answer.size());
        EXPECT_EQ(sim.get_queued_response_count(), 0u);
    }
}

// Responses leave in order across reads, one word per slot; a read of no words still reads one.
TEST_F(QvSim, ResponsesAreReadAcrossReads) {
    using W = TARVIK_SDM_WORD_ENTRY;
    QV_SIM sim;
    ASSERT_TRUE(send(sim, {W(2, header(1, 0, 0, 4)), W(1, header(15, 1, 1, 1)), W(2, 0xABCD)}));
    EXPECT_EQ(read_responses(sim, 3),
              (std::vector<SLOT>{{true, false, header(1, 0, 4, 0)}, {true, false, 0}, {true, false, 0}}));
    EXPECT_EQ(read_responses(sim, 0), (std::vector<SLOT>{{true, false, 0}}));
    size_t empty = 0;
    EXPECT_EQ(read_responses(sim, 4, &empty),
              (std::vector<SLOT>{{true, true, 0}, {true, false, header(15, 1, 1, 0)}, {true, true, 0xABCD}}));
    EXPECT_EQ(empty, 1u);
}

// The fill-level query of the hardware back-end shifts a word without control bits between the
// two parts of a command the FIFO could not take at once: it carries nothing, and the command
// arrives whole.
TEST_F(QvSim, ACommandSplitByAFillLevelQueryArrivesWhole) {
    using W = TARVIK_SDM_WORD_ENTRY;
    std::vector<W> first = {W(1, header(15, 4, 20, 1))};
    for (u32 i = 0; i < 15; ++i) first.emplace_back(1, 0x100 + i);
    std::vector<W> rest;
    for (u32 i = 15; i < 20; ++i) rest.emplace_back(i + 1 < 20 ? 1 : 2, 0x100 + i);
    QV_SIM sim;
    ASSERT_TRUE(send(sim, first));
    const u8 query[5] = {};
    u8 level[5] = {};
    ASSERT_TRUE(sim.scan_chain(false, true, COMMAND, 34, query, 34, level, 34, 0));
    EXPECT_EQ(sim.get_pending_word_count(), 16u);
    ASSERT_TRUE(send(sim, rest));
    const std::vector<SLOT> answer = read_responses(sim, 128);
    ASSERT_EQ(answer.size(), 21u);
    EXPECT_EQ(answer[0], (SLOT{true, false, header(15, 4, 20, 0)}));
    for (u32 i = 0; i < 20; ++i) EXPECT_EQ(answer[i + 1], (SLOT{true, i == 19, 0x100 + i})) << i;
}

TEST_F(QvSim, ProgramBlocksAreCreditedInWholeWordsUpToTheLimit) {
    struct CASE {
        const char* name;
        std::function<void(QV_SIM&)> setup;
        std::vector<u32> blocks;  // bytes
        bool last_accepted;
        u32 count;  // words credited
        bool error;
        const char* debug;
    } cases[] = {
        {"whole words", [](QV_SIM& s) { s.set_total_size(64); }, {32}, true, 8, false,
         "QV_SIM: scan_program recvByteLen 32 remainByteLen 64"},
        {"a block of 3 bytes", [](QV_SIM& s) { s.set_total_size(64); }, {3}, false, 0, false, "QV_SIM: write_bit_count 89"},
        {"the credit limit", [](QV_SIM& s) { s.set_total_size(64), s.set_credit_limit(8); }, {16, 16}, true, 4, false,
         "QV_SIM: scan_program recvByteLen 16 remainByteLen 56"},
        {"past the total", [](QV_SIM& s) { s.set_total_size(16); }, {8, 12}, false, 2, true,
         "QV_SIM: scan_program fail due to bitstream size overlength"},
        {"no total set", nullptr, {4}, false, 0, true, "QV_SIM: scan_program fail due to bitstream size overlength"},
        {"after an error", [](QV_SIM& s) { s.set_total_size(4); }, {8, 4}, false, 0, true, nullptr},
        {"stalled: ignored", [](QV_SIM& s) { s.set_total_size(64), s.set_stall_after_block(true); }, {8, 8}, true, 2,
         false, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        msg_test::clear_debug();
        QV_SIM sim;
        if (c.setup) c.setup(sim);
        bool last = false;
        for (u32 n : c.blocks) last = program(sim, n);
        EXPECT_EQ(last, c.last_accepted);
        EXPECT_EQ(sim.get_program_state().count, c.count);
        EXPECT_EQ(sim.get_program_state().error != 0, c.error);
        if (c.debug) {
            EXPECT_TRUE(debug_has(c.debug)) << c.debug;
        }
    }
    QV_SIM sim;
    sim.set_total_size(64);
    EXPECT_FALSE(program(sim, 8, false));
    EXPECT_TRUE(debug_has("QV_SIM: scan_program fail due to prefix not match"));
}

TEST_F(QvSim, AStatusRequestResetsBeforeTheReply) {
    QV_SIM sim;
    sim.set_total_size(8);
    sim.set_stall_after_block(true);
    ASSERT_TRUE(program(sim, 8));
    TARVIK_SDM_PROGRAM_WORD w = status(sim, 0);
    EXPECT_EQ(w.stall, 1);
    EXPECT_EQ(w.count, 2u);
    sim.set_stall_after_block(false);
    EXPECT_EQ(status(sim, 1).stall, 0);  // acknowledged: the receiver takes blocks again
    EXPECT_FALSE(program(sim, 4));       // past the total: the error bit
    w = status(sim, 0);
    EXPECT_EQ(w.error, 1);
    EXPECT_EQ(w.count, 2u);
    w = status(sim, 7);
    EXPECT_EQ(w.stall, 0);
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(w.count, 0u);
    for (const char* line : {"QV_SIM: progress reset stall bit", "QV_SIM: progress reset error bit",
                             "QV_SIM: progress reset count"})
        EXPECT_TRUE(debug_has(line)) << line;
    // Lengths other than the status word's are refused; a zero length leaves its side out.
    u8 request[5] = {}, reply[5] = {};
    EXPECT_FALSE(sim.scan_chain(true, true, STATUS, 37, request, 36, reply, 37, 0));
    EXPECT_FALSE(sim.scan_chain(true, true, STATUS, 37, request, 37, nullptr, 37, 0));
    EXPECT_TRUE(sim.scan_chain(true, true, STATUS, 37, nullptr, 0, reply, 37, 0));
}

TEST_F(QvSim, OtherInstructionsAndLengthsFail) {
    QV_SIM sim;
    u8 data[5] = {};
    EXPECT_TRUE(sim.scan_chain(true, false, SDM2MM, 0, nullptr, 0, nullptr, 0, 0));
    EXPECT_EQ(sim.get_instruction(), SDM2MM);
    EXPECT_FALSE(sim.scan_chain(false, true, SDM2MM, 34, data, 34, data, 34, 0));
    EXPECT_TRUE(debug_has("QV_SIM: scan_chain fail due to unsupported JTAG instruction"));
    EXPECT_FALSE(sim.scan_chain(true, true, COMMAND, 32, data, 32, nullptr, 0, 1));
    EXPECT_FALSE(sim.scan_chain(true, true, COMMAND, 34, nullptr, 34, nullptr, 0, 1));
    EXPECT_FALSE(sim.scan_chain(true, true, RESPONSE, 34, nullptr, 34, nullptr, 34, 1));
    EXPECT_FALSE(sim.scan_chain(true, true, RESPONSE, 34, nullptr, 34, data, 33, 1));
    EXPECT_FALSE(sim.scan_chain(true, true, PROGRAM, 64, data, 64, nullptr, 0, 0));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Through the hardware back-end's hook: attached to an algorithm object, the simulator takes every
// core scan; the chain underneath sees none.

namespace {

class QvSimHook : public QvSim {
protected:
    void SetUp() override {
        QvSim::SetUp();
        chain.add_fpga(0x0341B0DD, DEV_FAMILY_ORMELT);
    }
    // The utility engine, attached and initialised.
    std::unique_ptr<TARVIK_DO_SDM_UTIL> util() {
        std::unique_ptr<TARVIK> algo(TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_UTIL, &chain.elements,
                                                                         0, chain.handle()));
        std::unique_ptr<TARVIK_DO_SDM_UTIL> u(dynamic_cast<TARVIK_DO_SDM_UTIL*>(algo.release()));
        EXPECT_TRUE(u);
        if (!u) return u;
        EXPECT_TRUE(u->attach_qv_sim(&sim));
        EXPECT_TRUE(u->init());
        return u;
    }
    static std::vector<u32> exchange(TARVIK_DO_SDM_UTIL& u, const std::vector<u32>& words, bool* ok = nullptr) {
        u32* resp = nullptr;
        u32 count = 0;
        const bool r = u.send_packet(words.data(), u32(words.size()), resp, count);
        std::unique_ptr<u32[]> owned(resp);
        if (ok) *ok = r;
        return std::vector<u32>(resp, resp + count);
    }
    std::vector<int> received_bytes() const {
        std::vector<int> out;
        const std::string prefix = "QV_SIM: scan_program recvByteLen ";
        for (const std::string& l : msg_test::debug_lines())
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(std::stoi(l.substr(prefix.size())));
        return out;
    }
    size_t debug_count(const std::string& line) const {
        size_t n = 0;
        for (const std::string& l : msg_test::debug_lines()) n += l == line;
        return n;
    }

    RUN_KEY_CHAIN chain;
    QV_SIM sim;
};

TEST_F(QvSimHook, AttachesToTheHardwareBackEndBeforeAnActionOnly) {
    std::unique_ptr<TARVIK> u(
        TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_UTIL, &chain.elements, 0, chain.handle()));
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->attach_qv_sim(&sim));
    ASSERT_TRUE(u->init());
    EXPECT_FALSE(u->attach_qv_sim(nullptr));
    u->terminate(true);
    EXPECT_TRUE(u->attach_qv_sim(nullptr));

    std::ostringstream out;
    for (TARVIK_API_TYPE api : {TARVIK_API_TYPE_JAM, TARVIK_API_TYPE_SVF}) {
        SCOPED_TRACE(api);
        tarvik_test::ScratchDir dir;
        std::korvel_ofstream file;
        file.open(dir.file("out.txt"));
        std::unique_ptr<TARVIK> writer(TARVIK::create_algo_object("ORMELT:SRAM:PROGRAM", &chain.elements, 0,
                                                                  chain.handle(), TARVIK_ENGINE_TYPE_SRAM, api,
                                                                  nullptr, nullptr, 1000000, &file));
        ASSERT_TRUE(writer);
        EXPECT_FALSE(writer->attach_qv_sim(&sim));
    }
}

TEST_F(QvSimHook, TheUtilityEngineTalksToTheSimulator) {
    const u64 dr_scans = chain.sim.get_dr_scan_count();
    const u64 clock = chain.sim.now_ns();
    std::unique_ptr<TARVIK_DO_SDM_UTIL> u = util();
    ASSERT_TRUE(u);

    bool ok = false;
    EXPECT_EQ(exchange(*u, {header(15, 0, 1, 1), 0x1234ABCD}, &ok), (std::vector<u32>{header(15, 0, 1, 0), 0x1234ABCD}));
    EXPECT_TRUE(ok);

    std::string status, error;
    ASSERT_TRUE(u->get_device_status("CONFIG", &status, &error));
    const u32 answer[] = {header(0, 0, 4, 0), 0, 0, 0, 0};
    bool generic = false;
    // Three or more words read as a device in its firmware, which is asked for its PUF status too:
    // a command with data the simulator refuses, so the blanks before it stand alone.
    EXPECT_EQ(status, u->decode_response(4, answer, 5, generic) + std::string(14, ' '));

    // More words than the command FIFO has room for: sent in two parts, answered whole.
    std::vector<u32> sync = {header(15, 3, 20, 1)};
    for (u32 i = 0; i < 20; ++i) sync.push_back(0xC0DE0000 + i);
    std::vector<u32> echo = sync;
    echo[0] = header(15, 3, 20, 0);
    EXPECT_EQ(exchange(*u, sync, &ok), echo);
    EXPECT_TRUE(ok);

    // A command the simulator refuses gets no answer: the polls run out without waiting.
    EXPECT_EQ(exchange(*u, {header(15, 0, 1, 0x12), 7}, &ok), std::vector<u32>{});
    EXPECT_FALSE(ok);
    u->terminate(true);

    EXPECT_EQ(chain.sim.get_dr_scan_count(), dr_scans);
    EXPECT_EQ(chain.sim.now_ns(), clock);
}

TEST_F(QvSimHook, AProgramStreamCompletesThroughStallsAndACreditLimit) {
    std::vector<u8> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = u8(i * 7);
    sim.set_total_size(u32(data.size()));
    sim.set_credit_limit(1024);
    sim.set_stall_after_block(true);
    std::unique_ptr<TARVIK_DO_SDM_UTIL> u = util();
    ASSERT_TRUE(u);
    const u64 clock = chain.sim.now_ns();
    msg_test::clear_debug();
    EXPECT_TRUE(u->get_api()->send_vtx_program_data(data.data(), u32(data.size()), 1000000, false, 0, nullptr, false));
    EXPECT_EQ(sim.get_program_state().count * 4, data.size());
    // The whole stream in the first block, of which 1024 bytes are taken; each stall halves the
    // block (4096 to 2048, then 1024) for the block the stalled receiver ignores, and the block
    // after the acknowledgement doubles back only while the rest exceeds it.
    EXPECT_EQ(received_bytes(), (std::vector<int>{3000, 1976, 952}));
    // The stream's first request resets the receiver; each later stall is acknowledged.
    EXPECT_EQ(debug_count("QV_SIM: progress reset count"), 1u);
    EXPECT_EQ(debug_count("QV_SIM: progress reset stall bit"), 4u);
    EXPECT_EQ(chain.sim.now_ns(), clock);
    u->terminate(true);
}

// A receiver that stalls after every block: each stall halves the next block, which the stalled
// receiver ignores, and the block after the acknowledgement doubles back. Every block it takes is
// a whole first block.
TEST_F(QvSimHook, AStallAfterEveryBlockKeepsTheBlockWhole) {
    const std::vector<u8> data(64 * 1024, 0x5A);
    sim.set_total_size(u32(data.size()));
    sim.set_stall_after_block(true);
    std::unique_ptr<TARVIK_DO_SDM_UTIL> u = util();
    ASSERT_TRUE(u);
    msg_test::clear_debug();
    EXPECT_TRUE(u->get_api()->send_vtx_program_data(data.data(), u32(data.size()), 1000000, false, 0, nullptr, false));
    EXPECT_EQ(sim.get_program_state().count * 4, data.size());
    EXPECT_EQ(received_bytes(), std::vector<int>(16, 4096));
    EXPECT_EQ(sim.get_credited_block_count(), 16u);
    EXPECT_EQ(sim.get_ignored_block_count(), 15u);
    u->terminate(true);
}

TEST_F(QvSimHook, AStreamWithoutATotalIsRefusedAsOverLength) {
    std::unique_ptr<TARVIK_DO_SDM_UTIL> u = util();
    ASSERT_TRUE(u);
    const u8 data[64] = {};
    EXPECT_FALSE(u->get_api()->send_vtx_program_data(data, sizeof data, 1000000, false, 0, nullptr, false));
    EXPECT_EQ(sim.get_program_state().error, 1);
    EXPECT_TRUE(debug_count("QV_SIM: scan_program fail due to bitstream size overlength"));
    EXPECT_NE(tarvik_test::posted_summary().find("ETARVIK_PROGRAM_CHAIN_RESP_ERROR"), std::string::npos)
        << tarvik_test::posted_summary();
    u->terminate(false);
}

// The simulator never reports CONF_DONE: a configuration routed to it fails, and says so.
TEST_F(QvSimHook, AConfigurationRoutedToTheSimulatorFailsWithAMessage) {
    std::vector<u8> bitstream(4096, 0x11);
    chain.element(0).set_bv(bitstream.data());
    chain.element(0).set_bv_size(u32(bitstream.size()));
    sim.set_total_size(u32(bitstream.size()));
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object("ORMELT:SRAM:PROGRAM", &chain.elements, 0, chain.handle(),
                                                            TARVIK_ENGINE_TYPE_SRAM, TARVIK_API_TYPE_PGM, nullptr,
                                                            nullptr, 6000000, nullptr));
    ASSERT_TRUE(algo);
    ASSERT_TRUE(algo->attach_qv_sim(&sim));
    const bool initialised = algo->init();
    const bool ok = initialised && algo->execute();
    algo->terminate(ok);
    EXPECT_FALSE(ok);
    // The bitstream went to the simulator, whose status never shows CONF_DONE.
    EXPECT_EQ(sim.get_program_state().count * 4, bitstream.size());
    EXPECT_NE(tarvik_test::posted_summary().find("/ETARVIK_DEVICE_CONDONE_ERROR\n"), std::string::npos)
        << tarvik_test::posted_summary();
    EXPECT_FALSE(chain.fpga(0).config.is_configured());
}

}  // namespace
