#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include <istream>
#include <streambuf>
#include <string>

#include "sim_chain.h"
#include "sim_device.h"
#include "sim_svf_player.h"

namespace {

// One device whose IDCODE register (selected at power-up) reads 0x0234ABCD.
struct OneDevice {
    SIM_CHAIN chain;
    SIM_DEVICE device{0x0234ABCD, 10, "d", DEV_FAMILY_ORMELT};
    OneDevice() { chain.add_device(device); }
    SIM_SVF_RESULT play(const std::string& text) { return SIM_SVF_PLAYER(chain, 1000000).play_text(text); }
};

TEST(SimSvfPlayer, StandardSnippets) {
    struct CASE {
        const char* name;
        std::string text;
        bool ok;
        bool mismatch;
        unsigned line;
    } cases[] = {
        {"TDO compared under MASK", "SDR 32 TDI (0) TDO (0234ABCD) MASK (FFFFFFFF);\n", true, false, 0},
        {"a differing bit under the mask", "SDR 32 TDI (0) TDO (0234ABCC);\n", false, true, 1},
        {"a differing bit outside the mask", "SDR 32 TDI (0) TDO (1234ABCD) MASK (0FFFFFFF);\n", true, false, 0},
        {"MASK stays in force across a scan without TDO",
         "SDR 32 TDI (0) TDO (FFFFABCD) MASK (0000FFFF);\nSDR 32 TDI (0);\nSDR 32 TDI (0) TDO (FFFFABCD);\n", true,
         false, 0},
        {"a new length drops MASK and keeps nothing of TDI",
         "SDR 32 TDI (0) TDO (FFFFABCD) MASK (0000FFFF);\nSDR 8 TDI (0);\nSDR 32 TDI (0) TDO (FFFFABCD);\n", false,
         true, 3},
        {"TDI stays in force while the length stays",
         "SIR 10 TDI (3FF);\nSDR 2 TDI (1);\nSDR 2 TDO (2);\n", true, false, 0},
        {"values and statements split across lines, comments anywhere",
         "! a comment\n// another\nSDR 32 TDI (00\n\t000000) ! trailing\n  TDO (0234\n ABCD)\n;\n", true, false, 0},
        {"lower-case digits and keywords", "sdr 32 tdi (0) tdo (0234abcd);\n", true, false, 0},
        {"RUNTEST forms", "RUNTEST IDLE 100 TCK ENDSTATE IDLE;\nRUNTEST 5 TCK;\nRUNTEST 1.5E-3 SEC;\n"
                          "RUNTEST 10 TCK 1E-6 SEC MAXIMUM 1 SEC;\n", true, false, 0},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        OneDevice d;
        const SIM_SVF_RESULT r = d.play(k.text);
        EXPECT_EQ(r.ok, k.ok) << r.message;
        EXPECT_EQ(r.mismatch, k.mismatch);
        EXPECT_EQ(r.line, k.line) << r.message;
    }
}

TEST(SimSvfPlayer, RuntestClocksTheChain) {
    OneDevice d;
    const uint64_t before = d.chain.now_ns();
    ASSERT_TRUE(d.play("RUNTEST IDLE 2000 TCK;\nRUNTEST 1.5E-3 SEC;\n").ok);
    // 2000 clocks and 1500 more at 1 MHz.
    EXPECT_EQ(d.chain.now_ns() - before, 3500000u);
}

// Only a scan that compares TDO under a MASK with a bit set checks the chain.
TEST(SimSvfPlayer, CountsTheScansThatCompare) {
    OneDevice d;
    const SIM_SVF_RESULT r = d.play("SDR 32 TDI (0);\nSDR 32 TDI (0) TDO (0) MASK (0);\nSDR 32 TDI (0) TDO (0234ABCD) "
                                    "MASK (FFFFFFFF);\nSIR 10 TDI (3FF) TDO (001) MASK (003);\nSDR 32 TDI (0);\n");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.compares, 2u);
}

// FREQUENCY sets the clock the counts that follow are clocked at; without a value the player's
// own clock is back.
TEST(SimSvfPlayer, FrequencySetsTheClockOfTheCountsThatFollow) {
    OneDevice d;
    const uint64_t before = d.chain.now_ns();
    ASSERT_TRUE(d.play("FREQUENCY 4000000 HZ;\nRUNTEST 4000 TCK;\nRUNTEST 1E-3 SEC;\nFREQUENCY 2.5E5 HZ;\n"
                       "RUNTEST 250 TCK;\nFREQUENCY;\nRUNTEST 1000 TCK;\n")
                    .ok);
    // 1 ms each: 4000 clocks and 1 ms at 4 MHz, 250 clocks at 250 kHz, 1000 at the player's 1 MHz.
    EXPECT_EQ(d.chain.now_ns() - before, 4000000u);
}

TEST(SimSvfPlayer, StrictParse) {
    struct CASE {
        const char* name;
        std::string text;
        unsigned line;
        const char* message;
    } cases[] = {
        {"a scan of 0 bits", "SDR 0;\n", 1, "0 bits"},
        {"a value wider than its length", "SDR 32 TDI (0);\nSDR 32 TDI (1FFFFFFFF);\n", 2, "wider"},
        {"leading zeros are not wider", "SDR 4 TDI (00F);\nSDR 4 TDI (10);\n", 2, "wider"},
        {"another statement", "SDR 8 TDI (0);\nSTATE RESET;\n", 2, "unsupported statement 'STATE'"},
        {"a header statement", "HDR 0;\n", 1, "unsupported statement"},
        {"a line past 256 columns", "SDR 8 TDI (0);\n!" + std::string(256, 'x') + "\n", 2, "longer than 256"},
        {"a new length without TDI", "SDR 8 TDO (00);\n", 1, "TDI is required"},
        {"not a digit", "SDR 8 TDI (0G);\n", 1, "not a hexadecimal digit"},
        {"an empty value", "SDR 8 TDI ();\n", 1, "no digits"},
        {"a field twice", "SDR 8 TDI (0) TDI (0);\n", 1, "twice"},
        {"an unknown field", "SDR 8 TDI (0) TCK (0);\n", 1, "unknown field"},
        {"no end", "SDR 8 TDI (0);\nSDR 8\n TDI (0)\n", 2, "no ';'"},
        {"a state other than IDLE", "RUNTEST DRPAUSE 10 TCK;\n", 1, "IDLE only"},
        {"RUNTEST without clocks", "RUNTEST IDLE ENDSTATE IDLE;\n", 1, "clock count or a time"},
        {"a negative count", "RUNTEST -4 TCK;\n", 1, "invalid number"},
        {"FREQUENCY without its unit", "FREQUENCY 1000000;\n", 1, "number of HZ"},
        {"FREQUENCY of no clock", "FREQUENCY 0 HZ;\n", 1, "out of range"},
        {"FREQUENCY past 32 bits", "FREQUENCY 1E10 HZ;\n", 1, "out of range"},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        OneDevice d;
        const SIM_SVF_RESULT r = d.play(k.text);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.mismatch);
        EXPECT_EQ(r.line, k.line);
        EXPECT_NE(r.message.find(k.message), std::string::npos) << r.message;
    }
}

// Values are read two digits to a byte: through a BYPASS register (TDO is TDI one bit later) every
// length across digit, byte and word boundaries reads what a bit by bit reading gives, in either
// case, with leading zeros, and a value of set bits past its length is refused there.
TEST(SimSvfPlayer, ValuesReadAsTheirBitsAtEveryLength) {
    std::mt19937 rng(11);
    // Bits (least significant first) as hexadecimal digits, `zeros` leading zeros in front.
    auto hex = [&rng](const std::vector<bool>& bits, int zeros) {
        std::string digits;
        for (size_t at = 0; at < bits.size(); at += 4) {
            int v = 0;
            for (size_t k = 0; k < 4 && at + k < bits.size(); ++k) v |= bits[at + k] << k;
            const char* set = rng() % 2 ? "0123456789ABCDEF" : "0123456789abcdef";
            digits.insert(digits.begin(), set[v]);
        }
        return std::string(static_cast<size_t>(zeros), '0') + digits;
    };
    for (uint32_t n = 1; n <= 80; ++n) {
        SCOPED_TRACE(n);
        std::vector<bool> tdi(n + 1, false), tdo(n + 1, false);
        for (uint32_t i = 0; i < n; ++i) tdi[i] = tdo[i + 1] = rng() % 2;
        tdi[n - 1] = tdo[n] = true;  // the top bit of the value set
        const std::string scan = "SDR " + std::to_string(n + 1) + " TDI (" + hex(tdi, int(rng() % 3)) + ") TDO (" +
                                 hex(tdo, int(rng() % 3)) + ");\n";
        OneDevice d;
        const SIM_SVF_RESULT r = d.play("SIR 10 TDI (3FF);\n" + scan);
        EXPECT_TRUE(r.ok) << r.message;
        // One bit more than the scan holds.
        std::vector<bool> wide(n + 2, false);
        wide[n + 1] = true;
        const SIM_SVF_RESULT w = d.play("SDR " + std::to_string(n + 1) + " TDI (" + hex(wide, 0) + ");\n");
        EXPECT_FALSE(w.ok);
        EXPECT_NE(w.message.find("TDI is wider than the scan's " + std::to_string(n + 1) + " bits"), std::string::npos)
            << w.message;
    }
}

TEST(SimSvfPlayer, ALongerScanThanAllowedIsRefused) {
    OneDevice d;
    SIM_SVF_PLAYER player(d.chain, 1000);
    player.set_max_bits(64);
    EXPECT_TRUE(player.play_text("SDR 64 TDI (0);\n").ok);
    const SIM_SVF_RESULT r = player.play_text("SDR 65 TDI (0);\n");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("longer than 64"), std::string::npos);
}

// The memory budget counts what a scan takes before any of it is taken: the TDI, MASK and SMASK a
// scan kind keeps, the expected TDO and what TDO returns, the chain's room for the scan (a capture
// and an update as long as it, and its TDO stream while it shifts) and a value's digits as they
// are read. Past it the play stops at the statement, with nothing of it shifted.
TEST(SimSvfPlayer, MemoryBudget) {
    // 1048576 bits: 131072 bytes a buffer.
    const std::string every_field = "SDR 1048576 TDI (0) TDO (0) MASK (0) SMASK (0);\n";
    std::string long_value = "SDR 4096 TDI (\n";
    for (int i = 0; i < 8; ++i) long_value += std::string(128, '0') + "\n";
    long_value += ");\n";
    const struct {
        const char* name;
        std::string text;
        uint64_t budget;
        bool ok;
        uint64_t statements, line;
        const char* message;
    } cases[] = {
        {"every field: five buffers and the chain's three", every_field, 1048576, true, 1, 0, ""},
        {"a byte less", every_field, 1048575, false, 0, 1,
         "an SDR of 1048576 bits takes 1048576 bytes with what the player holds, more than the memory budget of "
         "1048575 bytes"},
        {"0: no limit", every_field, 0, true, 1, 0, ""},
        {"without TDO, neither what it returns nor the chain's stream", "SDR 1048576 TDI (0);\n", 655360, true, 1, 0,
         ""},
        {"without TDO, a byte less", "SDR 1048576 TDI (0);\n", 655359, false, 0, 1, "takes 655360 bytes"},
        {"each scan kind keeps its own", "SIR 1048576 TDI (0);\nSDR 1048576 TDI (0);\n", 1048575, false, 1, 2,
         "an SDR of 1048576 bits takes 1048576 bytes"},
        {"a longer scan counts what its buffers grow by", "SDR 524288 TDI (0);\nSDR 1048576 TDI (0);\n", 655360,
         true, 2, 0, ""},
        {"a value's digits as they are read", long_value, 1000, false, 0, 1,
         "a value takes "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneDevice d;
        SIM_SVF_PLAYER player(d.chain, 1000000);
        player.set_max_memory(c.budget);
        const SIM_SVF_RESULT r = player.play_text(c.text);
        EXPECT_EQ(r.ok, c.ok) << r.message;
        EXPECT_EQ(r.over_budget, !c.ok);
        EXPECT_EQ(r.statements, c.statements);
        EXPECT_EQ(r.line, c.line);
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        if (!c.ok) {
            EXPECT_NE(r.message.find("memory budget of " + std::to_string(c.budget) + " bytes"), std::string::npos);
        }
        // The refused statement shifted nothing.
        EXPECT_EQ(d.chain.get_ir_scan_count() + d.chain.get_dr_scan_count(), c.statements);
    }
}

// A file of `total` bytes: `head`, then `body` over and over. It counts what the reader took, so a
// test can tell a reader that stopped from one that held the whole file.
class ENDLESS_TEXT : public std::streambuf {
public:
    ENDLESS_TEXT(std::string head, std::string body, size_t total)
        : m_head(std::move(head)), m_body(std::move(body)), m_left(total) {}
    size_t taken() const { return m_taken; }

protected:
    int_type underflow() override {
        if (m_left == 0) return traits_type::eof();
        const size_t n = std::min(m_left, sizeof m_chunk);
        for (size_t i = 0; i < n; ++i, ++m_at) {
            const size_t pattern = m_at < m_head.size() ? m_at : (m_at - m_head.size()) % m_body.size();
            m_chunk[i] = m_at < m_head.size() ? m_head[pattern] : m_body[pattern];
        }
        m_left -= n;
        m_taken += n;
        setg(m_chunk, m_chunk, m_chunk + n);
        return traits_type::to_int_type(m_chunk[0]);
    }

private:
    std::string m_head, m_body;
    size_t m_left;
    size_t m_at = 0;
    size_t m_taken = 0;
    char m_chunk[4096];
};

// A file that never ends a line, a value or a statement is refused where it first goes past what
// any statement can be, not held whole: a pipe or a device file has no end at all.
TEST(SimSvfPlayer, TextWithoutEndIsRefusedEarly) {
    const size_t total = size_t(2) << 20;
    const struct {
        const char* name;
        std::string head, body;
        const char* message;
    } cases[] = {
        {"a line without end", "SDR 8 TDI (0);\n", "SDR 8 TDI (0) ", "longer than 256"},
        {"a value without end", "SDR 8 TDI (", "0\n", "longer than"},
        {"a statement without end", "SDR 8 TDI (0);\n", "SDR\n", "longer than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneDevice d;
        ENDLESS_TEXT text(c.head, c.body, total);
        std::istream in(&text);
        SIM_SVF_PLAYER player(d.chain, 1000000);
        player.set_max_bits(64);
        const SIM_SVF_RESULT r = player.play(in);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.mismatch);
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        EXPECT_LT(text.taken(), size_t(64) << 10);
    }
}

}  // namespace
