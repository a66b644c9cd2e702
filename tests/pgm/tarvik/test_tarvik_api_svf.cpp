/*
 * Tests the SVF writer by driving a TARVIK_API_SVF through SvfAlgo, a test algorithm over a Chain
 * of ORMELT elements, and capturing the text in a string stream. Some tests compare the text
 * exactly. Others parse it with parse_svf or play it with SIM_SVF_PLAYER against simulated
 * devices, to check that scans reach only the target. SvfAlgo records every procedure call, so
 * control-flow tests can see which procedures ran and with which values. Chain owns the elements
 * and the algorithm. take() empties the stream, so each check sees only the text written since the
 * last call.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "limited_buffer.h"
#include "sim_chain.h"
#include "sim_device.h"
#include "sim_svf_player.h"
#include "svf_text.h"
#include "tarvik.h"
#include "tarvik_api_svf.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_program_chain.h"
#include "tarvik_test.h"

namespace {

// An algorithm on the SVF writer whose procedures note each call and answer through `body`.
class SvfAlgo : public TARVIK {
public:
    // Builds the writer on this algorithm, the stream and the clock frequency.
    // BrokenPreconditionsAreInternalErrors expects a frequency of zero or below, or a null stream,
    // to raise an internal error here.
    SvfAlgo(std::vector<TARVIK_ELEMENT*>* elements, u32 target, std::ostream* out, i32 tck)
        : TARVIK(elements, target, nullptr) {
        m_api = new TARVIK_API_SVF(this, out, tck);
    }
    TARVIK_API* api() { return m_api; }

    // One recorded procedure call: its name and a snapshot of its parameters.
    struct CALL {
        std::string name;
        std::vector<u32> values;  // dwords as they were at the call
    };
    std::vector<CALL> calls;
    // By default every procedure succeeds; tests replace this to make procedures fail or change
    // parameters.
    std::function<bool(const std::string&, const std::vector<TARVIK_PARAM*>&)> body =
        [](const std::string&, const std::vector<TARVIK_PARAM*>&) { return true; };

    // The values are copied before body runs, so a body that changes a parameter (such as the done
    // flag) shows up only in later calls. Only dword 0 of a dword parameter is kept; any other
    // parameter is recorded as its bool, 0 or 1.
    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override {
        CALL call{name, {}};
        for (TARVIK_PARAM* p : params) call.values.push_back(p->is_dword() ? p->get_dword(0) : u32(p->get_bool()));
        calls.push_back(call);
        return body(name, params);
    }
    // The lifecycle hooks do nothing, because the tests call the API directly.
    bool execute() override { return true; }
    bool init() override { return true; }
    void terminate(bool) override {}
};

// A chain of ORMELT elements (10-bit IR) at positions 0..n-1.
struct Chain {
    // Element p gets IDCODE 0x02340000 + p under mask 0x0FFFFFFF and position p. At the default 1
    // MHz clock, one microsecond of wait is one TCK cycle, so wait_us(1000) becomes 1000 TCK.
    explicit Chain(u32 n, u32 target = 0, i32 tck = 1000000) {
        for (u32 p = 0; p < n; ++p)
            elements.push_back(new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, DEV_DEVICE_ENUM(1),
                                                  TARVIK_JTAG_INFO(10, 0x02340000 + p, 0x0FFFFFFF), p, 0, nullptr));
        algo = std::make_unique<SvfAlgo>(&elements, target, &out, tck);
    }
    // The algorithm, and the writer built on it, is destroyed before the elements it points to are
    // deleted.
    ~Chain() {
        algo.reset();
        for (TARVIK_ELEMENT* e : elements) delete e;
    }
    TARVIK_API* api() { return algo->api(); }
    // Returns everything written so far and clears the stream, so the next take() sees only newer
    // statements.
    std::string take() {
        const std::string s = out.str();
        out.str("");
        return s;
    }
    TARVIK_PARAM* dword(u32 v) { return TARVIK_PARAM::alloc_dword(algo.get(), v, false, ""); }
    TARVIK_PARAM* boolean(bool v) { return TARVIK_PARAM::alloc_bool(algo.get(), v, false, ""); }
    // Packs v little-endian: bit 0 of v lands in bit 0 of byte 0, giving a 32-entry bool array.
    TARVIK_PARAM* bits32(u32 v) {
        u8 b[4] = {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)};
        return TARVIK_PARAM::alloc_bool_array(algo.get(), 32, b, false);
    }

    // The algorithm holds the address of this vector, so tests that replace or append elements
    // after construction change the chain the writer sees.
    std::vector<TARVIK_ELEMENT*> elements;
    std::ostringstream out;
    std::unique_ptr<SvfAlgo> algo;
};

using SvfWriter = tarvik_test::TarvikTest;

// The writer's own edge cases, each on a fresh writer.
TEST_F(SvfWriter, StatementShapes) {
    // Thirty-four bits set: four 0xFF bytes plus 0x03 for bits 32 and 33. Thirty-four bits need
    // nine hex digits, and the top digit carries only two bits, so it reads 3.
    const u8 ones[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0x03};
    // The clock cases work out as follows. At 1 MHz, 250000 us becomes 100000 + 100000 + 50000
    // cycles. At 1 Hz, 1 us rounds up to one cycle. At 2e9 Hz, 3 us is 6e9 before the division by
    // 1e6, beyond 32 bits, and gives 6000.
    struct CASE {
        const char* name;
        i32 tck;
        std::function<void(Chain&)> run;
        std::string text;
    } cases[] = {
        {"34 bits on one element: nine digits, the top two bits one", 1000000,
         [&](Chain& c) { c.api()->access_dr(ones, nullptr, nullptr, nullptr, 34, 0, nullptr); },
         "SDR 34 TDI (3FFFFFFFF);\n"},
        {"first RUNTEST names state and end state, later ones neither", 1000000,
         [](Chain& c) {
             // The first RUNTEST carries IDLE and ENDSTATE; the second, with the state unchanged,
             // carries neither.
             c.api()->wait_us(1000);
             c.api()->wait_us(1000);
         },
         "RUNTEST IDLE 1000 TCK ENDSTATE IDLE;\nRUNTEST 1000 TCK;\n"},
        {"250000 cycles in RUNTESTs of at most 100000", 1000000, [](Chain& c) { c.api()->wait_us(250000); },
         "RUNTEST IDLE 100000 TCK ENDSTATE IDLE;\nRUNTEST 100000 TCK;\nRUNTEST 50000 TCK;\n"},
        {"a part of a cycle is a whole one", 1, [](Chain& c) { c.api()->wait_us(1); },
         "RUNTEST IDLE 1 TCK ENDSTATE IDLE;\n"},
        {"no wait, no statement", 1000000, [](Chain& c) { c.api()->wait_us(0); }, ""},
        {"the clock count is computed in 64 bits", 2000000000, [](Chain& c) { c.api()->wait_us(3); },
         "RUNTEST IDLE 6000 TCK ENDSTATE IDLE;\n"},
        {"the same mask on the same length is written once; another length in between brings it back", 1000000,
         [&](Chain& c) {
             // The first 8-bit compare writes MASK and the identical second one drops it. The
             // 9-bit scan changes the length, so the fourth scan (8 bits again) writes MASK once
             // more.
             c.api()->access_dr(ones, nullptr, ones, ones, 8, 0, nullptr);
             c.api()->access_dr(ones, nullptr, ones, ones, 8, 0, nullptr);
             c.api()->access_dr(ones, nullptr, nullptr, nullptr, 9, 0, nullptr);
             c.api()->access_dr(ones, nullptr, ones, ones, 8, 0, nullptr);
         },
         "SDR 8 TDI (FF) TDO (FF) MASK (FF);\nSDR 8 TDI (FF) TDO (FF);\nSDR 9 TDI (1FF);\n"
         "SDR 8 TDI (FF) TDO (FF) MASK (FF);\n"},
        {"a scan without compare and of the same length keeps the mask", 1000000,
         [&](Chain& c) {
             // The middle scan has no TDO but the same length, so the remembered mask survives and
             // the third scan omits MASK.
             c.api()->access_dr(ones, nullptr, ones, ones, 8, 0, nullptr);
             c.api()->access_dr(ones, nullptr, nullptr, nullptr, 8, 0, nullptr);
             c.api()->access_dr(ones, nullptr, ones, ones, 8, 0, nullptr);
         },
         "SDR 8 TDI (FF) TDO (FF) MASK (FF);\nSDR 8 TDI (FF);\nSDR 8 TDI (FF) TDO (FF);\n"},
        {"dirty bits above the length never show", 1000000,
         [](Chain& c) {
             // Only the low four bits of byte 0 count at a length of 4, so every field prints as
             // the single digit F.
             const u8 dirty[2] = {0xFF, 0xFF};
             c.api()->access_dr(dirty, nullptr, dirty, dirty, 4, 0, nullptr);
         },
         "SDR 4 TDI (F) TDO (F) MASK (F);\n"},
        {"check of a false identity writes nothing", 1000000,
         [](Chain& c) { c.api()->check_idcode(0, nullptr, nullptr, nullptr, false, nullptr, nullptr); }, ""},
        {"PROGRAM heading: five comment lines", 1000000,
         [](Chain& c) { c.api()->print_msg(true, true, 19096, "", nullptr, false); }, "!\n!\n!PROGRAM\n!\n!\n"},
        {"other messages write nothing", 1000000,
         [](Chain& c) {
             // In these cases only message 19096 with both flags true, as in the heading case,
             // produced text; 19098, and 19096 with the second flag false, produce none.
             c.api()->print_msg(true, true, 19098, "x", nullptr, false);
             c.api()->print_msg(true, false, 19096, "", nullptr, false);
         },
         ""},
        {"every line of a text its own comment line", 1000000,
         [](Chain& c) { c.api()->print_text("a\r\nb"); }, "!\n!\n!a\n!b\n!\n!\n"},
        {"a loop with a wait: one wait, one pass", 1000000,
         [](Chain& c) {
             // A loop from 0 to 50 with index 0xFFFFFFFF and a wait of 300 us runs its procedure
             // once and writes a single 300-cycle RUNTEST, not fifty.
             c.api()->loop_state(c.dword(0), c.dword(50), c.dword(1), "poll", {}, {}, 0xFFFFFFFF, 300, nullptr,
                                 nullptr);
             EXPECT_EQ(c.algo->calls.size(), 1u);
         },
         "RUNTEST IDLE 300 TCK ENDSTATE IDLE;\n"},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh one-element chain per case, so mask memory and RUNTEST state from one case never
        // reach another.
        Chain c(1, 0, k.tck);
        k.run(c);
        EXPECT_EQ(c.take(), k.text);
    }
}

// 500 bytes make a 4000-bit scan whose hex fields run to 1000 digits each, far beyond one line.
// Continuation lines begin with a tab.
TEST_F(SvfWriter, LongLinesWrapBeforeColumn256) {
    Chain c(1);
    std::vector<u8> bits(500);
    // Multiplying by 7 and truncating to u8 gives varied bytes, so a misplaced wrap would change
    // the parsed data.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = u8(i * 7);
    c.api()->access_dr(bits.data(), nullptr, bits.data(), bits.data(), 4000, 0, nullptr);
    c.api()->print_text(std::string(600, 'x'));
    const std::string text = c.take();
    std::istringstream in(text);
    std::string line;
    size_t wrapped = 0;
    while (std::getline(in, line)) {
        EXPECT_LE(line.size(), 256u);
        wrapped += line[0] == '\t' ? 1 : 0;
    }
    // TDO and MASK alone need about eight continuation lines, TDI about four more, so at least 11
    // is a loose floor.
    EXPECT_GE(wrapped, 11u);
    // parse_svf rejoins the wrapped lines, so TDI and MASK come back as the original 500 bytes.
    // The 600 x's split into 255 + 255 + 90, giving three lines, and the two empty '!' lines
    // before and after (as in the print_text case) make seven.
    const std::vector<SVF_STMT> s = parse_svf(text);
    ASSERT_EQ(s[0].kind, "SDR");
    EXPECT_EQ(s[0].tdi, bits);
    EXPECT_EQ(s[0].mask, bits);
    // 600 characters in comment lines of at most 255 after the '!'.
    EXPECT_EQ(svf_of_kind(s, "!").size(), 7u);
}

// Two ORMELT elements with target 1, plus an element with no table whose IR length argument is 0,
// at position 2.
TEST_F(SvfWriter, BrokenPreconditionsAreInternalErrors) {
    Chain c(2, 1);
    c.elements.push_back(new TARVIK_ELEMENT("no table", 0x1234, 0, 2));
    // A scan of zero bits is rejected.
    EXPECT_INTERNAL_ERROR(c.api()->access_dr(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr), "n_bits > 0");
    // Instruction 63 has no opcode for the ORMELT family.
    EXPECT_INTERNAL_ERROR(c.api()->access_ir(63, 0, 0), "No JTAG instruction 63");
    // A bypassed element needs an IR length too.
    EXPECT_INTERNAL_ERROR(c.api()->access_ir(3, 0, 0), "IR length of 0");
    // The chain holds three elements, so position 7 lies past its end.
    c.elements.back()->set_position(7);
    EXPECT_INTERNAL_ERROR(c.api()->check_idcode(0xFFFFFFFF, nullptr, nullptr, nullptr, true, nullptr, nullptr),
                          "position 7 is past the chain");
    // Back to two elements, so device index 2 is out of range.
    delete c.elements.back();
    c.elements.pop_back();
    EXPECT_INTERNAL_ERROR(c.api()->check_idcode(2, nullptr, nullptr, nullptr, true, nullptr, nullptr),
                          "device_index < n");
    EXPECT_INTERNAL_ERROR(c.api()->loop_state(c.dword(0), c.dword(3), c.dword(0), "p", {}, {}, 0xFFFFFFFF, 0,
                                              nullptr, nullptr),
                          "increment != 0");
    // Index 1 does not fit one-entry parameter lists.
    EXPECT_INTERNAL_ERROR(c.api()->loop_state(c.dword(0), c.dword(3), c.dword(1), "p", {c.dword(0)}, {c.dword(0)},
                                              1, 0, nullptr, nullptr),
                          "index");
    // Device index 2 on a two-element chain is caught in access_ir as well.
    c.algo->set_device_index(2);
    EXPECT_INTERNAL_ERROR(c.api()->access_ir(3, 0, 0), "device_index < n");
    // None of the rejected calls wrote any text.
    EXPECT_EQ(c.take(), "");
    // Both a zero and a negative frequency are rejected while the writer is constructed.
    for (const i32 tck : {0, -5}) {
        std::ostringstream out;
        EXPECT_INTERNAL_ERROR(SvfAlgo(&c.elements, 0, &out, tck), "tck_frequency > 0");
    }
    EXPECT_INTERNAL_ERROR(SvfAlgo(&c.elements, 0, nullptr, 1000), "outfp != NULL");
}



// Nothing is read back: the response slots answer from what a capture target holds, strictly.
TEST_F(SvfWriter, ResponseSlotsReadTheFirstCapturedResponse) {
    Chain c(1);
    TARVIK_RESPONSES* resps = new TARVIK_RESPONSES(64);
    TARVIK_PARAM* captured = TARVIK_PARAM::alloc_responses(c.algo.get(), resps, false);
    TARVIK_PARAM* length = c.dword(7);
    TARVIK_PARAM* value = c.dword(7);
    EXPECT_TRUE(c.api()->get_response_length(captured, length));
    EXPECT_EQ(length->get_dword(0), 0u);
    EXPECT_TRUE(c.api()->get_response_word(captured, 0, value));
    EXPECT_EQ(value->get_dword(0), 0xFFFFFFFFu);
    // The length field of the header, not the words that follow it.
    resps->get_resp_list()->push_back(TARVIK_SDM_RESPONSE(1, 0, 5, 0, 0xAB, 0xFFFFFFFF));
    resps->get_resp_list()->front().get_words()->resize(3);
    EXPECT_TRUE(c.api()->get_response_length(captured, length));
    EXPECT_EQ(length->get_dword(0), 5u);
    EXPECT_TRUE(c.api()->get_response_word(captured, 1, value));
    EXPECT_EQ(value->get_dword(0), 0xABu);
    // Index 2 is an internal error here, even with the word list resized to three.
    EXPECT_INTERNAL_ERROR(c.api()->get_response_word(captured, 2, value), "data_index < words->size()");
    // A responses parameter with no responses object behind it is an internal error for both
    // reads.
    TARVIK_PARAM* empty = TARVIK_PARAM::alloc_responses(c.algo.get(), nullptr, false);
    EXPECT_INTERNAL_ERROR(c.api()->get_response_length(empty, length), "resps");
    EXPECT_INTERNAL_ERROR(c.api()->get_response_word(empty, 0, value), "resps");
    // Fuse data takes a read-back target of the responses type, though nothing lands in it.
    EXPECT_INTERNAL_ERROR(c.api()->get_fuse_data(nullptr, c.dword(0), c.dword(0), c.dword(0), c.dword(1), length),
                          "readback_data && readback_data->is_responses()");
    // Reading response slots and the rejected fuse call write no text.
    EXPECT_EQ(c.take(), "");
}

// A register that keeps the bits of its last update.
class KeepRegister : public SIM_REGISTER {
public:
    explicit KeepRegister(u32 n) : m_n(n) {}
    uint32_t length() const override { return m_n; }
    void capture(uint8_t*, uint32_t) override {}
    void update(const uint8_t* bits, uint32_t length) override {
        last.assign(bits, bits + (length + 7) / 8);
        if (length % 8) last.back() &= u8((1u << (length % 8)) - 1);
        ++updates;
    }
    std::vector<u8> last;
    u32 updates = 0;

private:
    u32 m_n;
};

// Each scan, played on a chain of devices, reaches the target and no other: the SIR loads the
// target's opcode and BYPASS elsewhere, the SDR (n + N - 1 bits) puts the n bits in its register.
TEST_F(SvfWriter, ScansReachTheTargetOnly) {
    const u32 n = 20;
    // These 20 bits read as 0x09C35A; masked to 20 bits that is 0x9C35A, the value checked in the
    // SDR.
    const u8 data[3] = {0x5A, 0xC3, 0x09};
    // Element 1 of three may be a device the host has no table for, or one of a family with a
    // table whose register the host found shorter in the chain than the table's.
    enum OTHER { USUAL, TABLE_LESS, SHORT_REGISTER };
    struct CASE {
        u32 devices;
        u32 target;
        OTHER other;
    } cases[] = {{3, 0, USUAL},      {3, 1, USUAL},      {3, 2, USUAL},         {3, 0, TABLE_LESS},
                 {3, 2, TABLE_LESS}, {1, 0, USUAL},      {3, 0, SHORT_REGISTER}, {3, 2, SHORT_REGISTER}};
    for (const CASE& k : cases) {
        SCOPED_TRACE(std::to_string(k.target) + (k.other == TABLE_LESS       ? " with a table-less element"
                                                 : k.other == SHORT_REGISTER ? " with a shorter register"
                                                                             : ""));
        Chain c(k.devices, k.target);
        SIM_CHAIN sim;
        std::vector<std::unique_ptr<SIM_DEVICE>> devices;
        std::vector<std::unique_ptr<KeepRegister>> regs;
        for (u32 p = 0; p < k.devices; ++p) {
            const bool bare = k.other == TABLE_LESS && p == 1;
            const bool short_register = k.other == SHORT_REGISTER && p == 1;
            // Replaced by an element with IR length 6 and no family table. Its simulated device
            // gets no SDM2MM register.
            if (bare) {
                delete c.elements[p];
                c.elements[p] = new TARVIK_ELEMENT("bare", 0x0AAA0001, 6, p);
            }
            // The host element and the simulated device both use an 8-bit IR instead of the
            // table's 10.
            if (short_register) {
                delete c.elements[p];
                c.elements[p] = new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, DEV_DEVICE_ENUM(1),
                                                   TARVIK_JTAG_INFO(8, 0x02340000 + p, 0x0FFFFFFF), p, 0, nullptr);
            }
            // The simulated device matches the host element in IDCODE and IR length, so played SIR
            // lengths line up.
            devices.push_back(std::make_unique<SIM_DEVICE>(0x02340000 + p, bare ? 6 : short_register ? 8 : 10, "d",
                                                           bare ? DEV_FAMILY_UNKNOWN : DEV_FAMILY_ORMELT));
            regs.push_back(std::make_unique<KeepRegister>(n));
            if (!bare) devices.back()->attach(JAPI_INSTR_SDM2MM, *regs.back());
            sim.add_device(*devices.back());
        }
        c.api()->access_ir(JAPI_INSTR_SDM2MM, 0, 16);
        c.api()->access_dr(data, nullptr, nullptr, nullptr, n, 0, nullptr);
        const std::string text = c.take();
        const std::vector<SVF_STMT> s = parse_svf(text);
        ASSERT_EQ(s.size(), 3u);
        // Each bypassed device adds one bit: three devices give 20 + 2 = 22 bits, one device gives
        // 20.
        EXPECT_EQ(s[2].bits, n + k.devices - 1);
        // Devices after the target come first in the scan. The target's field therefore starts at
        // devices - target - 1: bit 2 for target 0 of three, bit 0 for target 2.
        EXPECT_EQ(svf_field(s[2].tdi, k.devices - k.target - 1, n), 0x9C35Au);
        // Shifting out the lower bypass bits and the field leaves the bits above, which must be
        // zero.
        EXPECT_EQ(svf_field(s[2].tdi, 0, u32(s[2].bits)) >> (k.devices - k.target - 1) >> n, 0u);

        SIM_SVF_PLAYER player(sim, 1000000);
        const SIM_SVF_RESULT r = player.play_text(text);
        ASSERT_TRUE(r.ok) << r.message;
        // Only the target holds SDM2MM and updates its register once; every other device is in
        // BYPASS with no update.
        for (u32 p = 0; p < k.devices; ++p) {
            const bool target = p == k.target;
            EXPECT_EQ(devices[p]->is_instruction(JAPI_INSTR_SDM2MM), target) << p;
            EXPECT_EQ(devices[p]->is_instruction(JAPI_INSTR_BYPASS), !target) << p;
            EXPECT_EQ(regs[p]->updates, target ? 1u : 0u) << p;
        }
        // The top byte 0x09 fits in the four valid bits, so masking leaves the data unchanged.
        EXPECT_EQ(regs[k.target]->last, std::vector<u8>(data, data + 3));
    }
}

// Target 1 of three; the mailbox word of the target sits at bit 1 of every SDR.
struct PacketRun {
    Chain c{3, 1};
    TARVIK_COMMANDS* cmds = new TARVIK_COMMANDS(64);
    TARVIK_RESPONSES* resps = new TARVIK_RESPONSES(64);
    // The parameters are the timeout in microseconds, the commands and the responses; send_packet
    // must succeed before the text is parsed.
    std::vector<SVF_STMT> run(u32 timeout_us) {
        std::vector<TARVIK_PARAM*> pl = {c.dword(timeout_us), TARVIK_PARAM::alloc_commands(c.algo.get(), cmds, false),
                                         TARVIK_PARAM::alloc_responses(c.algo.get(), resps, false)};
        EXPECT_TRUE(c.api()->send_packet(pl, nullptr, nullptr, false));
        return parse_svf(c.take());
    }
};

// Packs one command word into five bytes from bit 0 and reads back its 34 bits as a number.
u64 pack_entry(const TARVIK_SDM_WORD_ENTRY& e) {
    u8 b[5] = {0, 0, 0, 0, 0};
    e.pack(b, 0);
    return svf_field(std::vector<u8>(b, b + 5), 0, 34);
}

TEST_F(SvfWriter, PacketsShiftCommandWordsAndCompareResponses) {
    PacketRun p;
    std::vector<u32> args(16);
    for (u32 i = 0; i < 16; ++i) args[i] = 0x1000 + i;
    // With the 16-argument command below, the test expects 18 command words in all.
    p.cmds->get_cmd_list()->push_back(TARVIK_SDM_COMMAND(0, 0, 0, 0, 3, 0));  // the sync word
    p.cmds->get_cmd_list()->push_back(TARVIK_SDM_COMMAND(15, 2, 16, 0x33, 1, &args));
    std::vector<TARVIK_SDM_SCAN_WORD> words = {TARVIK_SDM_SCAN_WORD(0xABCD, true, true, 0x0000FFFF)};
    p.resps->get_resp_list()->push_back(TARVIK_SDM_RESPONSE(15, 2, 1, 0, &words));
    // With its length ignored, this response is compared only in its header; eight uncompared SDRs
    // follow it.
    TARVIK_SDM_RESPONSE loose(15, 2, 0, 0, 0, 0xFFFFFFFF);
    loose.set_ignore_length(true);
    p.resps->get_resp_list()->push_back(loose);
    // At 1 MHz the 5000 us timeout appears as the final RUNTEST of 5000 TCK.
    const std::vector<SVF_STMT> s = p.run(5000);

    // Command words in order, 34 bits each at the target's offset, nothing else in the scan.
    std::vector<u64> sent, expected_sent;
    for (const TARVIK_SDM_COMMAND& cmd : *p.cmds->get_cmd_list())
        for (const TARVIK_SDM_WORD_ENTRY& e : *cmd.get_words()) expected_sent.push_back(pack_entry(e));
    size_t i = 0;
    // Thirty bits are three 10-bit IRs; 0x3FF is ten ones, the BYPASS loaded into both outer
    // elements.
    ASSERT_EQ(s[i].kind, "SIR");
    // The last element first, then the target's opcode, then the first element: both bypassed.
    EXPECT_EQ(svf_field(s[i].tdi, 0, 10), 0x3FFu);
    EXPECT_EQ(svf_field(s[i].tdi, 20, 10), 0x3FFu);
    EXPECT_EQ(s[i].bits, 30u);
    ++i;
    ASSERT_EQ(s[i++].kind, "RUNTEST");
    std::vector<u64> waits;  // RUNTEST counts between the command words
    // Collects command words and waits up to the SIR that starts the response phase.
    for (; s[i].kind != "SIR"; ++i) {
        if (s[i].kind == "RUNTEST") {
            waits.push_back(s[i].bits);
            continue;
        }
        EXPECT_EQ(s[i].bits, 36u);
        EXPECT_FALSE(s[i].has_tdo);
        // Bits 0 and 35 are the bypass bits of the other two elements and must be zero.
        EXPECT_EQ(svf_field(s[i].tdi, 0, 1) | svf_field(s[i].tdi, 35, 1), 0u);
        sent.push_back(svf_field(s[i].tdi, 1, 34));
        if (sent.size() == 16 || sent.size() == 18) {
            EXPECT_EQ(s[i + 1].kind, "RUNTEST") << sent.size();
        }
    }
    EXPECT_EQ(sent, expected_sent);
    // After the 16th word the FIFO drains; after the 18th and last, the command's time.
    EXPECT_EQ(waits, (std::vector<u64>{200, 5000}));

    // Responses: header (header mask) and word (its own mask), valid bit compared; end of packet
    // only in the header of a response with words, where it must be clear.
    ++i;
    // Skips the response-phase SIR and its RUNTEST.
    ASSERT_EQ(s[i++].kind, "RUNTEST");
    std::vector<std::pair<u64, u64>> compared;
    size_t uncompared = 0;
    for (; i < s.size() && s[i].kind == "SDR"; ++i) {
        if (!s[i].has_tdo) {
            ++uncompared;
            continue;
        }
        // Records the target's 34-bit TDO and mask fields, with 0 for a scan that has no MASK.
        compared.push_back({svf_field(s[i].tdo, 1, 34), s[i].has_mask ? svf_field(s[i].mask, 1, 34) : 0});
        // Expects zero either way: the bypass bits are never compared.
        EXPECT_EQ(svf_field(s[i].mask, 0, 1) | svf_field(s[i].mask, 35, 1), s[i].has_mask ? 0u : 0u);
    }
    ASSERT_EQ(compared.size(), 3u);
    auto scan_bits = [](const TARVIK_SDM_SCAN_WORD& w) {
        u8 b[5] = {0, 0, 0, 0, 0};
        w.pack(b, 0);
        return svf_field(std::vector<u8>(b, b + 5), 0, 34);
    };
    const auto& r0 = (*p.resps->get_resp_list())[0];
    const auto& r1 = (*p.resps->get_resp_list())[1];
    EXPECT_EQ(compared[0].first, scan_bits((*r0.get_words())[0]));
    // The low two bits of the scan word are the valid and end-of-packet bits, and the 32 data bits
    // start at bit 2. The header mask therefore covers both flags plus the header mask shifted by
    // 2.
    EXPECT_EQ(compared[0].second, 1u | 2u | u64{TARVIK_SDM_RESPONSE::get_header_mask(false)} << 2);
    EXPECT_EQ(compared[0].first & 2u, 0u);
    EXPECT_EQ(compared[1].first, scan_bits((*r0.get_words())[1]));
    // A data word compares only its valid bit and its own 0x0000FFFF mask, shifted by 2.
    EXPECT_EQ(compared[1].second, 1u | u64{0x0000FFFF} << 2);
    EXPECT_EQ(compared[2].first, scan_bits((*r1.get_words())[0]));
    // The header of the response with unknown length leaves end of packet uncompared.
    EXPECT_EQ(compared[2].second, 1u | u64{TARVIK_SDM_RESPONSE::get_header_mask(true)} << 2);
    // Eight words past the answer of unknown length, then the time.
    EXPECT_EQ(uncompared, 8u);
    // The timeout RUNTEST is the last statement.
    ASSERT_EQ(i + 1, s.size());
    EXPECT_EQ(s[i].text, "RUNTEST 5000 TCK;");
}

// In each case the command is built from words - 1, and the expected word count is k.words.
TEST_F(SvfWriter, PacketShapes) {
    struct CASE {
        const char* name;
        u32 words;
        bool second_flag;
        std::vector<u64> waits;  // RUNTEST counts after command words
        u32 drain_sdrs;
    } cases[] = {
        {"16 words: the drain wait, then the time", 16, false, {200, 700}, 0},
        {"17 words", 17, false, {200, 700}, 0},
        {"a late answer first empties the response FIFO", 2, true, {700}, 32},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        PacketRun p;
        p.cmds->get_cmd_list()->push_back(TARVIK_SDM_COMMAND(1, 0, k.words - 1, 0x10, 1, 0));
        if (k.second_flag) {
            p.resps->get_resp_list()->push_back(TARVIK_SDM_RESPONSE(1, 0, 0, 0, 0, 0xFFFFFFFF));
            p.resps->get_resp_list()->back().set_second_flag(true);
        }
        const std::vector<SVF_STMT> s = p.run(700);
        size_t i = 0;
        u32 drained = 0;
        // Statements 0 and 1 are the SIR and RUNTEST before the response FIFO is drained; the
        // drain SDRs follow them.
        if (k.second_flag) {
            i = 2;
            for (; s[i].kind == "SDR"; ++i) ++drained;
        }
        EXPECT_EQ(drained, k.drain_sdrs);
        i += 2;  // SIR and RUNTEST of the command FIFO
        std::vector<u64> waits;
        u32 sent = 0;
        for (; i < s.size() && s[i].kind != "SIR"; ++i) {
            if (s[i].kind == "RUNTEST") {
                waits.push_back(s[i].bits);
                // A wait may come only after the 16th word (FIFO drain) or after the last. With 16
                // words both waits come after word 16.
                EXPECT_TRUE(sent == 16 || sent == k.words) << sent;
            } else {
                ++sent;
            }
        }
        EXPECT_EQ(sent, k.words);
        EXPECT_EQ(waits, k.waits);
    }
}

// Control flow is decided while the file is written.
TEST_F(SvfWriter, ControlFlowDecidesAtGenerationTime) {
    struct CASE {
        const char* name;
        std::function<bool(Chain&)> run;
        std::vector<std::string> calls;  // "name:value,value" per procedure call
        bool result;
    } cases[] = {
        {"every pass runs though a procedure sets the done flag",
         [](Chain& c) {
             // A loop from 2 to 8 step 3 calls at 2 and 5, not 8. The done flag, false at the
             // first call, is true at the second, yet the second pass still runs.
             TARVIK_PARAM* done = c.boolean(false);
             c.algo->body = [done](const std::string&, const std::vector<TARVIK_PARAM*>&) {
                 done->set_bool(true);
                 return true;
             };
             return c.api()->loop_state(c.dword(2), c.dword(8), c.dword(3), "body", {}, {}, 0xFFFFFFFF, 0, done,
                                        nullptr);
         },
         {"body:2,0", "body:5,1"}, true},
        {"a false procedure ends the loop with false",
         [](Chain& c) {
             // The procedure succeeds only at counter 0; the loop stops after the failing call at
             // 1 and returns false.
             c.algo->body = [](const std::string&, const std::vector<TARVIK_PARAM*>& pl) {
                 return pl[0]->get_dword(0) < 1;
             };
             return c.api()->loop_state(c.dword(0), c.dword(5), c.dword(1), "body", {}, {}, 0xFFFFFFFF, 0, nullptr,
                                        nullptr);
         },
         {"body:0", "body:1"}, false},
        {"index k also takes the counter",
         [](Chain& c) {
             // With index 1, the counter takes the place of the 50 in the passed list, so the
             // calls carry 7,40,7 and 8,40,8.
             return c.api()->loop_state(c.dword(7), c.dword(9), c.dword(1), "body", {c.dword(0), c.dword(0)},
                                        {c.dword(40), c.dword(50)}, 1, 0, nullptr, nullptr);
         },
         {"body:7,40,7", "body:8,40,8"}, true},
        {"a loop that does not start yields true",
         [](Chain& c) {
             // A start equal to the end makes no pass and still returns true.
             return c.api()->loop_state(c.dword(9), c.dword(9), c.dword(1), "body", {}, {}, 0xFFFFFFFF, 0, nullptr,
                                        nullptr);
         },
         {}, true},
        {"with a capture_result the loop is left out",
         [](Chain& c) {
             return c.api()->loop_state(c.dword(0), c.dword(9), c.dword(1), "body", {}, {}, 0xFFFFFFFF, 0, nullptr,
                                        c.boolean(false));
         },
         {}, true},
        {"evaluate off calls nothing",
         [](Chain& c) {
             return c.api()->if_state_call(c.dword(1), c.dword(1), nullptr, "yes", {}, "no", {}, false);
         },
         {}, true},
        {"equal dwords under the mask take the true branch",
         [](Chain& c) {
             // Under the mask 0x0F, 0x1F and 0x0F both become 0x0F, so "yes" is called with its
             // parameter 3.
             return c.api()->if_state_call(c.dword(0x1F), c.dword(0x0F), c.dword(0x0F), "yes", {c.dword(3)}, "no", {},
                                           true);
         },
         {"yes:3"}, true},
        {"an unequal condition without a false branch is true",
         [](Chain& c) { return c.api()->if_state_call(c.dword(1), c.dword(2), nullptr, "yes", {}, "", {}, true); },
         {}, true},
        {"multi stops at the first disagreement",
         [](Chain& c) {
             // Pair one (1 == 1) matches the expected true, but pair two (true vs false) is
             // unequal where equality was expected. So "no" runs, and it returns false.
             c.algo->body = [](const std::string&, const std::vector<TARVIK_PARAM*>&) { return false; };
             return c.api()->if_state_call_multi({c.dword(1), c.boolean(true), c.dword(5)},
                                                 {c.dword(1), c.boolean(false), c.dword(6)}, {true, true, false},
                                                 "yes", {}, "no", {}, true);
         },
         {"no"}, false},
        {"multi with every comparison as asked",
         [](Chain& c) {
             // 1 == 1 matches true and 5 != 6 matches false, so "yes" runs.
             return c.api()->if_state_call_multi({c.dword(1), c.dword(5)}, {c.dword(1), c.dword(6)}, {true, false},
                                                 "yes", {}, "no", {}, true);
         },
         {"yes"}, true},
        {"multi with evaluate off",
         [](Chain& c) {
             return c.api()->if_state_call_multi({c.dword(1)}, {c.dword(2)}, {true}, "yes", {}, "no", {}, false);
         },
         {}, true},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        Chain c(1);
        EXPECT_EQ(k.run(c), k.result);
        std::vector<std::string> calls;
        for (const SvfAlgo::CALL& call : c.algo->calls) {
            std::string line = call.name + ":";
            for (size_t i = 0; i < call.values.size(); ++i) line += (i ? "," : "") + std::to_string(call.values[i]);
            // A call without values drops the trailing colon, leaving just the name.
            if (call.values.empty()) line.pop_back();
            calls.push_back(line);
        }
        EXPECT_EQ(calls, k.calls);
        // Control flow alone writes no SVF text.
        EXPECT_EQ(c.take(), "");
    }
}

using tarvik_test::LIMITED_BUFFER;

TEST_F(SvfWriter, AFailedStreamFailsTheRunWithoutHalfStatements) {
    std::vector<u8> data(3000, 0xA5);
    // Byte budgets from none at all up to 5000, set against 3000 bytes of program data whose
    // statements overrun each of them.
    for (const size_t budget : {size_t(0), size_t(40), size_t(700), size_t(5000)}) {
        SCOPED_TRACE(budget);
        LIMITED_BUFFER buf(budget);
        std::ostream out(&buf);
        std::vector<TARVIK_ELEMENT*> elements = {
            new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, DEV_DEVICE_ENUM(1), TARVIK_JTAG_INFO(10, 1, 0xFFFFFFFF), 0, 0,
                               nullptr)};
        {
            SvfAlgo algo(&elements, 0, &out, 1000000);
            TARVIK_API* api = algo.api();
            // Only an empty budget may make the start fail.
            EXPECT_TRUE(api->start("PROGRAM", 0) || budget == 0);
            const bool sent = api->send_vtx_program_data(data.data(), u32(data.size()), 1000, false, 0, nullptr, false);
            EXPECT_FALSE(sent);
            EXPECT_FALSE(api->wait_us(10));
            // A procedure that only computes still reports the lost file.
            EXPECT_FALSE(api->call_proc("compute", {}, "", nullptr, false));
            EXPECT_FALSE(api->end(true));
        }
        delete elements[0];
        // The writer never exceeds the budget. What is written ends at a line break, and every
        // parsed statement ends with ';', so no statement is cut in half.
        EXPECT_LE(buf.text.size(), budget);
        EXPECT_TRUE(buf.text.empty() || buf.text.back() == '\n');
        for (const SVF_STMT& s : parse_svf(buf.text)) EXPECT_EQ(s.text.back(), ';');
    }
}

}  // namespace
