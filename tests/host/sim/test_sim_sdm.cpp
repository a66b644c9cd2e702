// The simulated SDM device against its protocol, driven by plain scans (no library).
#include <cstring>
#include <string>
#include <vector>

#include "drv_scanengine.h"
#include "sim_fpga.h"
#include "tarvik_test.h"

namespace {

// This is the device ID given to the simulated FPGA. Once the part is configured, GET_IDCODE
// returns it.
constexpr uint32_t ID = 0x0362B0DD;

uint32_t header(uint32_t client, uint32_t id, uint32_t length, uint32_t code) {
    // Packs client at bit 28, id at bit 24, length at bit 12 and the code at the bottom. Nothing
    // is masked, so an oversized field spills into its neighbour. Worked example: header(15, 0, 1,
    // 1) = 0xF0001001.
    return client << 28 | id << 24 | length << 12 | code;
}

// One mailbox word with its control bits, of which send keeps the low two.
struct WORD {
    uint32_t ctrl;
    uint32_t word;
};

// A command as the mailbox transfer sends it: control 1 on every word but the last, 2 on that.
std::vector<WORD> command(uint32_t head, std::vector<uint32_t> args = {}) {
    // With no arguments the header itself is the last word, so it gets control 2.
    std::vector<WORD> w{{1, head}};
    for (uint32_t a : args) w.push_back({1, a});
    w.back().ctrl = 2;
    return w;
}

// Drives the simulated FPGA only through JTAG scans on the engine. Each helper sets an instruction
// and a data scan, then flushes.
class SimSdm : public ::testing::Test {
protected:
    void SetUp() override {
        e.setup_element(0, DEV_FAMILY_BRISKWATER, 0);
        // The devices must open, or every scan below would fail.
        ASSERT_EQ(e.open_zoj_devices(-1), ZOJ_OK);
    }

    // One scan (repeated `words` times) of `bits` bits at an instruction; returns what was captured.
    std::vector<uint8_t> scan(uint32_t index, uint32_t bits, const std::vector<uint8_t>& write, uint32_t words = 1) {
        e.set_instruction(fpga.get_ir_length(), fpga.get_opcode(index), 0);
        e.set_dr_access(bits, bits, bits, 0, words);
        // group is the number of bytes per repeated element: 34 and 37 bits both round up to 5
        // bytes, and 9 bits to 2.
        const size_t group = (bits + 7) / 8;
        // Write data is clipped to the scan's byte size, and an empty vector skips the copy
        // entirely.
        if (!write.empty())
            std::memcpy(e.get_element_write_dr_data(0), write.data(), std::min(write.size(), group * words));
        EXPECT_EQ(e.send_instruction(8, 0, false), ZOJ_OK);
        EXPECT_EQ(e.send_dr(8, 0), ZOJ_OK);
        EXPECT_EQ(e.flush(), ZOJ_OK);
        // Captured bytes come back for every repeat, group bytes each.
        const uint8_t* r = e.get_element_read_dr_data(0);
        return std::vector<uint8_t>(r, r + group * words);
    }

    static uint64_t value(const std::vector<uint8_t>& v, size_t group, size_t i) {
        uint64_t x = 0;
        // Assembles element i low byte first from its group bytes, using at most 8 of them.
        for (size_t b = 0; b < group && b < 8; ++b) x |= uint64_t(v[i * group + b]) << (8 * b);
        return x;
    }

    // Words into the command FIFO, all in one repeated scan; returns the fill level before.
    uint32_t send(const std::vector<WORD>& words) {
        std::vector<uint8_t> w(words.size() * 5, 0);
        for (size_t i = 0; i < words.size(); ++i) {
            // Each word becomes 5 bytes: the 32-bit word, then the control bits at bits 32 and 33.
            // Worked example: control 2 with 0xCAFEF00D gives 0x2CAFEF00D.
            const uint64_t v = uint64_t(words[i].word) | uint64_t(words[i].ctrl & 3) << 32;
            for (int b = 0; b < 5; ++b) w[i * 5 + b] = uint8_t(v >> (8 * b));
        }
        // The first captured element is read as the fill level, taken before any of these words
        // enter.
        return uint32_t(value(scan(JAPI_INSTR_SDM_COMMAND, 34, w, uint32_t(words.size())), 5, 0));
    }

    // Response FIFO words, 34 bits each as read.
    std::vector<uint64_t> read_words(uint32_t n) {
        // Nothing is written, so the scan only captures.
        const auto r = scan(JAPI_INSTR_SDM_RESPONSE, 34, {}, n);
        std::vector<uint64_t> out;
        for (uint32_t i = 0; i < n; ++i) out.push_back(value(r, 5, i));
        return out;
    }

    // The valid words read until the FIFO runs dry, split into responses at end of packet.
    std::vector<std::vector<uint32_t>> responses() {
        // Starts with one open packet, and each end-of-packet bit opens the next one.
        std::vector<std::vector<uint32_t>> out(1);
        // Reads a fixed 64 words, so any valid words beyond those are not collected.
        for (uint64_t w : read_words(64)) {
            // Bit 0 marks a valid word. Invalid words are gaps and are skipped.
            if (!(w & 1)) continue;
            // The data sits above the two flag bits.
            out.back().push_back(uint32_t(w >> 2));
            if (w & 2) out.emplace_back();
        }
        // Drops the last packet, which is empty after a final end bit. A trailing packet without
        // its end bit is dropped with it, and no valid words at all gives no responses.
        out.pop_back();
        return out;
    }

    std::vector<uint32_t> exchange(uint32_t head, std::vector<uint32_t> args = {}) {
        send(command(head, std::move(args)));
        auto r = responses();
        // Anything other than exactly one response reads as empty, so both duplicates and silence
        // fail equality checks.
        return r.size() == 1 ? r[0] : std::vector<uint32_t>{};
    }

    // Program status: captures the state, then the request takes effect.
    uint64_t status(uint64_t request = 0) {
        std::vector<uint8_t> w(5);
        for (int b = 0; b < 5; ++b) w[b] = uint8_t(request >> (8 * b));
        // The result is masked to the 37 scanned bits. The request written in the same scan acts
        // only after this capture, as the bitstream test checks.
        return value(scan(JAPI_INSTR_PROGRAM_STATUS, 37, w), 5, 0) & 0x1FFFFFFFFFull;
    }
    // The word count sits in bits 2 to 31, above the two flag bits.
    static uint32_t count_words(uint64_t s) { return uint32_t(s >> 2) & 0x3FFFFFFF; }

    void block(const uint8_t* data, uint32_t n, bool good_prefix = true) {
        // This is an 8-byte prefix ahead of the data. good_prefix false changes only its last
        // byte, which makes the receiver refuse the block.
        std::vector<uint8_t> w{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x2A, 0x7E, uint8_t(good_prefix ? 0xA1 : 0xA0)};
        w.insert(w.end(), data, data + n);
        w.push_back(0);
        // The bit count is 64 prefix bits, 8 per data byte, and one more bit carried by the
        // trailing zero byte. For n = 4096 this gives 32833.
        scan(JAPI_INSTR_PROGRAM, 8 * n + 65, w);
    }

    // Declared before fpga and e, which both take the chain, because members are initialised in
    // declaration order.
    SIM_CHAIN chain;
    SIM_FPGA fpga{chain, ID, DEV_FAMILY_BRISKWATER};
    JAPI_ENGINE e{"T", &chain, 1, 2};
};

TEST_F(SimSdm, MailboxAnswersWellFormedCommandsAndRejectsTheRest) {
    // The cases expect firmware answers. Without this call the boot ROM handles the mailbox, as
    // the next test shows.
    fpga.sdm.set_firmware(true);
    const struct {
        const char* what;
        std::vector<WORD> words;
        std::vector<uint32_t> answer;
        // Substring expected in the logged reason. Each rejected row that gets an answer keeps its
        // client and id, with length 0 and code 1.
        const char* rejected;
    } cases[] = {
        {"SYNC echoes its argument", command(header(15, 0, 1, 1), {0xCAFEF00D}),
         {header(15, 0, 1, 0), 0xCAFEF00D}, ""},
        {"NOOP gets a header-only answer", command(header(0, 3, 0, 0)), {header(0, 3, 0, 0)}, ""},
        {"the sync word is not answered", {{3, 0}}, {}, ""},
        {"more words than the header's length", command(header(2, 1, 1, 1), {1, 2}), {header(2, 1, 0, 1)},
         "2 argument words for a header length of 1"},
        {"fewer words than the header's length", command(header(2, 1, 2, 1), {1}), {header(2, 1, 0, 1)},
         "1 argument words for a header length of 2"},
        {"an unknown code", command(header(1, 2, 0, 0x7F)), {header(1, 2, 0, 1)}, "unknown command code"},
        {"a reserved header bit", command(header(0, 0, 0, 0) | 0x800000), {header(0, 0, 0, 1)},
         "reserved header bits set"},
        {"a command cut short by a sync word", {{1, header(0, 0, 1, 1)}, {3, 0}}, {}, "cut short by a sync word"},
        {"words without control carry nothing", {{0, header(0, 0, 0, 0)}, {0, 0}}, {}, ""},
    };
    for (const auto& c : cases) {
        // The log is cleared per case, so the reason read below belongs to this case.
        fpga.sdm.clear_log();
        send(c.words);
        const auto r = responses();
        if (c.answer.empty()) {
            EXPECT_TRUE(r.empty()) << c.what;
        } else {
            ASSERT_EQ(r.size(), 1u) << c.what;
            EXPECT_EQ(r[0], c.answer) << c.what;
        }
        // Reason of the last logged command, or empty when nothing was logged.
        const std::string why = fpga.sdm.log().empty() ? "" : fpga.sdm.log().back().rejected;
        // An empty expected reason matches any text, so accepted cases pass this check whatever
        // was logged.
        EXPECT_NE(why.find(c.rejected), std::string::npos) << c.what << ": " << why;
        if (*c.rejected) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
    // Between commands the FIFO reads empty.
    for (uint64_t w : read_words(4)) EXPECT_EQ(w, 0u);
}

TEST_F(SimSdm, BootRomServesOnlyItsOwnCommands) {
    // Before configuration, the boot ROM answers GET_IDCODE with code 2 and no data.
    EXPECT_EQ(exchange(header(0, 0, 0, SIM_SDM_GET_IDCODE)), (std::vector<uint32_t>{header(0, 0, 0, 2)}));
    EXPECT_EQ(exchange(header(0, 0, 0, SIM_SDM_CONFIG_STATUS)), (std::vector<uint32_t>{header(0, 0, 1, 0), 0}));
    // Once configured, GET_IDCODE returns ID with length 1, and CONFIG_STATUS grows to a header
    // plus six words.
    fpga.config.set_configured();
    EXPECT_EQ(exchange(header(0, 1, 0, SIM_SDM_GET_IDCODE)), (std::vector<uint32_t>{header(0, 1, 1, 0), ID}));
    const auto st = exchange(header(0, 0, 0, SIM_SDM_CONFIG_STATUS));
    ASSERT_EQ(st.size(), 7u);
    EXPECT_EQ(st[1], 0u);        // idle
    EXPECT_EQ(st[4] & 1, 1u);    // CONF_DONE
    // The trace engine's debug read: its code overlaps the length field, which then says 2.
    const auto dbg = exchange(0x00002100, {0x10000, 12});
    ASSERT_EQ(dbg.size(), 13u);
    EXPECT_EQ(dbg[0], header(0, 0, 12, 0));
    EXPECT_EQ(std::vector<uint32_t>(dbg.begin() + 1, dbg.end()), fpga.trace.read(0x10000, 12));
}

// Keys and fuses are programmed on unconfigured parts: the boot ROM serves them. A fuse write of
// 14 rows is longer than the command FIFO.
TEST_F(SimSdm, RsuAndPufStatus) {
    using S = SIM_SDM_STATUS_FAMILY;
    // Boot ROM: RSU_STATUS is the header alone, PUF_STATUS is not the boot ROM's.
    EXPECT_EQ(exchange(header(0, 0, 0, S::RSU_STATUS)), (std::vector<uint32_t>{header(0, 0, 0, 0)}));
    // The boot ROM answers PUF_STATUS with code 2, the same code it gave GET_IDCODE before
    // configuration.
    EXPECT_EQ(exchange(header(0, 0, 1, S::PUF_STATUS), {1}), (std::vector<uint32_t>{header(0, 0, 0, 2)}));
    fpga.config.set_configured();
    fpga.status.set_rsu_status({1, 2, 3, 4, 5, 6, 7, 8});
    // The header's length follows the eight words that were set.
    EXPECT_EQ(exchange(header(0, 0, 0, S::RSU_STATUS)), (std::vector<uint32_t>{header(0, 0, 8, 0), 1, 2, 3, 4, 5, 6, 7, 8}));
    fpga.status.set_puf_status(0x0503);
    EXPECT_EQ(exchange(header(0, 0, 1, S::PUF_STATUS), {1}), (std::vector<uint32_t>{header(0, 0, 1, 0), 0x0503}));
    fpga.status.set_puf_error(4);
    // An injected PUF error becomes the header's code, with no data.
    EXPECT_EQ(exchange(header(0, 0, 1, S::PUF_STATUS), {1}), (std::vector<uint32_t>{header(0, 0, 0, 4)}));
}

TEST_F(SimSdm, KeyAndFuseCommandsThroughTheMailbox) {
    // A confirmation word and a start row shifted left by 5, followed by 14 rows, give a header
    // length of 16.
    std::vector<uint32_t> write = {SIM_SDM_FUSES::CONFIRMATION_WORD, 50u << 5};
    for (uint32_t r = 0; r < 14; ++r) write.push_back(0x100 + r);
    // The answer is a single zero word: header(0, 0, 0, 0).
    EXPECT_EQ(exchange(header(0, 0, 16, SIM_SDM_FUSES::EFUSE_WRITE), write), (std::vector<uint32_t>{0}));
    const auto rows = exchange(header(0, 3, 2, SIM_SDM_FUSES::EFUSE_READ), {50u << 5, 14});
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0], header(0, 3, 14, 0));
    // The last row read is the 14th one written, 0x100 + 13.
    EXPECT_EQ(rows[14], 0x10Du);
    fpga.fuses.inject_error(SIM_SDM_FUSES::EFUSE_READ, SIM_SDM_RESP_INVALID_PARAMS);
    // The injected error comes back as header(0, 0, 0, 4): code 4 with no rows.
    EXPECT_EQ(exchange(header(0, 0, 2, SIM_SDM_FUSES::EFUSE_READ), {0, 1}), (std::vector<uint32_t>{4}));
    EXPECT_EQ(exchange(header(0, 0, 2, SIM_SDM_FUSES::EFUSE_READ), {63u << 5, 2}), (std::vector<uint32_t>{4}));
}

TEST_F(SimSdm, FullCommandFifoLosesWordsAndTheCommandIsRefused) {
    fpga.sdm.hold_command_fifo(true);
    std::vector<WORD> words = command(header(0, 0, 16, SIM_SDM_SYNC), std::vector<uint32_t>(16, 7));  // 17 words
    // send returns the level before the words enter: 0 for the first ten, then 10 for the
    // remaining seven.
    EXPECT_EQ(send({words.begin(), words.begin() + 10}), 0u);
    EXPECT_EQ(send({words.begin() + 10, words.end()}), 10u);
    EXPECT_EQ(fpga.sdm.get_command_fifo_level(), 16u);
    // The FIFO stops at 16, so one of the 17 words is lost and counted once.
    EXPECT_EQ(fpga.sdm.get_overflow_count(), 1u);
    fpga.sdm.hold_command_fifo(false);
    EXPECT_EQ(fpga.sdm.get_command_fifo_level(), 0u);
    // The lost word was the last: the next command's words complete the broken one.
    EXPECT_TRUE(responses().empty());
    send(command(header(0, 0, 0, SIM_SDM_NOOP)));
    // The merged command is answered as a rejection with code 1.
    EXPECT_EQ(responses(), (std::vector<std::vector<uint32_t>>{{header(0, 0, 0, 1)}}));
    EXPECT_NE(fpga.sdm.log().back().rejected.find("full command FIFO"), std::string::npos);

    // A slow drain: each word takes 100 us to leave, on the virtual clock.
    fpga.sdm.set_drain_time_ns(100000);
    // Four words at 100 us each, so the FIFO is still non-empty right after sending.
    send(command(header(0, 0, 3, SIM_SDM_SYNC), {1, 2, 3}));
    EXPECT_GT(fpga.sdm.get_command_fifo_level(), 0u);
    // The engine's delay moves the virtual clock, which lets the drain finish and the answer
    // appear.
    EXPECT_EQ(e.delay(1000), ZOJ_OK);
    EXPECT_EQ(fpga.sdm.get_command_fifo_level(), 0u);
    EXPECT_EQ(responses().size(), 1u);
}

TEST_F(SimSdm, ResponseFaultsHitTheResponseAskedFor) {
    fpga.sdm.set_firmware(true);
    // SYNC's answer under firmware: client 15 echoed, code 0, and the argument.
    const std::vector<uint32_t> sync = {header(15, 0, 1, 0), 0x1234};
    const struct {
        SIM_SDM_FAULT fault;
        uint64_t value;
        std::vector<std::vector<uint32_t>> second;
    } cases[] = {
        {SIM_SDM_FAULT_DROP_RESPONSE, 0, {}},
        {SIM_SDM_FAULT_DUPLICATE_RESPONSE, 0, {sync, sync}},
        {SIM_SDM_FAULT_CORRUPT_RESPONSE, 0, {{sync[0], 0x1235}}},
        {SIM_SDM_FAULT_EXTRA_RESPONSE, header(0, 0, 0, 3), {{header(0, 0, 0, 3)}, sync}},
        {SIM_SDM_FAULT_DELAY_RESPONSE, 5000, {}},
    };
    for (const auto& c : cases) {
        // Injected with a count of 1 and the fault's value. Per the checks below, the first
        // response passes untouched and the second takes the fault.
        fpga.sdm.faults.inject(c.fault, 1, c.value);
        send(command(header(15, 0, 1, SIM_SDM_SYNC), {0x1234}));
        EXPECT_EQ(responses(), (std::vector<std::vector<uint32_t>>{sync})) << c.fault;  // skipped
        send(command(header(15, 0, 1, SIM_SDM_SYNC), {0x1234}));
        // Drop and delay leave nothing, and duplicate doubles the answer. Corrupt changes the last
        // word from 0x1234 to 0x1235, and extra puts the value first as its own response.
        EXPECT_EQ(responses(), c.second) << c.fault;
    }
    // Only the delay case's response is still held, and 5000 matches its injected value.
    EXPECT_EQ(e.delay(5000), ZOJ_OK);
    EXPECT_EQ(responses(), (std::vector<std::vector<uint32_t>>{sync}));  // the delayed one
    EXPECT_EQ(fpga.sdm.faults.pending(), 0u);
}

TEST_F(SimSdm, BitstreamInBlocksConfiguresTheDeviceOnlyWhenWhole) {
    std::vector<uint8_t> bits(10000);
    // The pattern varies from byte to byte, so a misplaced block would show in the final compare.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint8_t(i * 37 + 1);
    fpga.config.expect_bitstream(bits.size());
    // Two CONFIG_STATUS polls still report configuring before the device reports done.
    fpga.config.set_configuring_polls(2);

    // Data before any command armed the receiver is an error.
    block(bits.data(), 16);
    // The error flag is bit 1 of the status.
    EXPECT_EQ(status(2) & 2, 2u);
    EXPECT_EQ(status() & 2, 0u);  // the reset request took effect after that capture

    EXPECT_EQ(exchange(header(0, 0, 0, SIM_SDM_CONFIG_JTAG)), (std::vector<uint32_t>{header(0, 0, 0, 0)}));
    EXPECT_TRUE(fpga.config.is_configuring());
    // Request 7 at the start of the run, and its capture is all zero.
    EXPECT_EQ(status(7), 0u);
    block(bits.data(), 4096);
    // The first good block switches the SDM into firmware.
    EXPECT_TRUE(fpga.sdm.in_firmware());
    block(bits.data() + 4096, 4096, false);  // a wrong prefix: refused, error set
    uint64_t s = status(2);
    EXPECT_EQ(s & 2, 2u);
    // The refused block added nothing: 4096 bytes are 1024 words.
    EXPECT_EQ(count_words(s), 1024u);
    block(bits.data() + 4096, bits.size() - 4096);
    // Worked example: 1024 + 5904 / 4 = 2500 words, which is all 10000 bytes.
    EXPECT_EQ(count_words(status()), 2500u);
    // All data is in, but configured waits for the status polls below.
    EXPECT_FALSE(fpga.config.is_configured());
    EXPECT_EQ(fpga.config.get_bitstream(), bits);

    // CONF_DONE only once the device settled: two polls still say configuring.
    std::vector<uint32_t> states, conf_done;
    for (int i = 0; i < 3; ++i) {
        const auto st = exchange(header(0, 0, 0, SIM_SDM_CONFIG_STATUS));
        ASSERT_EQ(st.size(), 7u);
        states.push_back(st[1]);
        conf_done.push_back(st[4] & 1);
    }
    EXPECT_EQ(states, (std::vector<uint32_t>{SIM_SDM_STATE_CONFIG, SIM_SDM_STATE_CONFIG, 0}));
    EXPECT_EQ(conf_done, (std::vector<uint32_t>{0, 0, 1}));

    // A second run starts from a count of 0 although its first status read is also the reset.
    EXPECT_EQ(exchange(header(0, 0, 0, SIM_SDM_RECONFIG)), (std::vector<uint32_t>{header(0, 0, 0, 0)}));
    // The count restarts at 0 for the reconfiguration, as the capture of the request-7 scan shows.
    EXPECT_EQ(count_words(status(7)), 0u);
    EXPECT_TRUE(fpga.config.is_partial());
}

TEST_F(SimSdm, StalledReceiverRefusesBlocksUntilItTakesDataAgain) {
    std::vector<uint8_t> bits(3000, 0x5A);
    fpga.config.expect_bitstream(bits.size());
    exchange(header(0, 0, 0, SIM_SDM_CONFIG_JTAG));
    // The stall starts after the first block, so the second block below is the one refused.
    fpga.receiver.stall_after_blocks(1, 2);
    block(bits.data(), 1000);
    EXPECT_EQ(status() & 1, 1u);
    block(bits.data() + 1000, 1000);  // refused whole
    // Only the first 1000 bytes count: 250 words.
    EXPECT_EQ(count_words(status(1)), 250u);
    EXPECT_EQ(status() & 1, 0u);
    EXPECT_EQ(fpga.receiver.get_refused_block_count(), 1u);

    // Credit: 1500 bytes of room, refilled at 1 byte per microsecond.
    fpga.receiver.set_credit(1500, 1);
    // Against 1500 bytes of credit, only 375 words (1500 bytes) of this 2000-byte block go in.
    // That is why the next block restarts at byte 2500.
    block(bits.data() + 1000, 2000);
    const uint64_t s = status(1);
    EXPECT_EQ(s & 1, 1u);
    EXPECT_EQ(count_words(s), 250u + 375u);
    // The delay lets credit refill before the last 500 bytes.
    EXPECT_EQ(e.delay(2000), ZOJ_OK);
    block(bits.data() + 2500, 500);
    // 750 words are all 3000 bytes.
    EXPECT_EQ(count_words(status()), 750u);
    EXPECT_EQ(fpga.config.get_bitstream(), bits);
    EXPECT_TRUE(fpga.config.is_configured());
    EXPECT_TRUE(fpga.receiver.get_errors().empty());
}

TEST_F(SimSdm, FastQspiWriteTakesTheProgramDataStream) {
    fpga.config.set_configured();
    // The flash is inserted into the FPGA's QSPI interface, which is reached here only through the
    // mailbox.
    fpga.insert_qspi_flash(std::make_unique<SIM_QSPI_FLASH>(1u << 20));
    std::vector<uint8_t> data(128);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3);
    EXPECT_EQ(exchange(header(0, 0, 0, SIM_SDM_QSPI::QSPI_OPEN)), (std::vector<uint32_t>{header(0, 0, 0, 0)}));
    EXPECT_EQ(exchange(header(0, 0, 2, SIM_SDM_QSPI::QSPI_WRITE_FAST), {0x1000, 128}),
              (std::vector<uint32_t>{header(0, 0, 0, 0)}));
    // Program status is reset before the stream, and its capture is all zero.
    EXPECT_EQ(status(7), 0u);
    block(data.data(), 64);
    block(data.data() + 64, 64);
    // Two 64-byte blocks, 128 bytes in all, count as 32 words.
    EXPECT_EQ(count_words(status()), 32u);
    std::vector<uint8_t> back(128);
    ASSERT_EQ(fpga.qspi.flash()->read(0x1000, back.data(), 128), SIM_QSPI_OK);
    EXPECT_EQ(back, data);
    // The range is full: one byte more is refused and sets the error.
    block(data.data(), 8);
    EXPECT_EQ(status() & 2, 2u);
}

TEST_F(SimSdm, MemoryMappedAccessWaitsForTheDevice) {
    auto word = [](uint32_t op, bool flag_a, uint32_t data) {
        // Op goes in bits 32 and 33. Op 3 carries data in the low 32 bits, ops 1 and 2 carry the
        // low 30 bits of data shifted up by one, and flag_a sets bit 31. Worked example: op 1 with
        // 0x10082811 and the flag gives 0x1A0105022.
        uint64_t v = uint64_t(op) << 32;
        if (op == 3) v |= data;
        else if (op != 0) v |= uint64_t(data & 0x3FFFFFFF) << 1;
        if (flag_a) v |= 1ull << 31;
        std::vector<uint8_t> w(5);
        for (int b = 0; b < 5; ++b) w[b] = uint8_t(v >> (8 * b));
        return w;
    };
    auto access = [&](uint32_t op, bool flag_a, uint32_t data) {
        // Returns the whole 34-bit capture. The checks below read bits 0 and 1 as flags and bits 2
        // and up as data.
        return value(scan(JAPI_INSTR_SDM2MM, 34, word(op, flag_a, data)), 5, 0);
    };
    // Each access takes 50 us on the virtual clock, so scans issued back to back overlap it.
    fpga.sdm2mm.set_access_time_ns(50000);
    // Op 1 with the flag gives the address and op 3 gives the data, and the peek below shows the 2
    // landed there.
    access(1, true, 0x10082811);
    access(3, false, 2);
    EXPECT_EQ(access(3, false, 3) & 1, 1u);  // busy: the second data word is refused
    EXPECT_EQ(access(0, true, 0) & 2, 2u);
    EXPECT_EQ(fpga.sdm2mm.peek(0x10082811), 2u);
    // The delay lets the write finish before the read is issued.
    EXPECT_EQ(e.delay(100), ZOJ_OK);
    access(2, true, 0x10082811);
    EXPECT_EQ(e.delay(100), ZOJ_OK);
    // Both flags are clear and the value read, 2, is in bits 2 and up.
    const uint64_t c = access(0, false, 0);
    EXPECT_EQ(c & 3, 0u);
    EXPECT_EQ(uint32_t(c >> 2), 2u);
    // Only one write reached memory, because the refused data word 3 never did.
    EXPECT_EQ(fpga.sdm2mm.get_writes().size(), 1u);
}

TEST_F(SimSdm, NconfigPulseReturnsTheDeviceToItsBootRom) {
    fpga.config.set_configured();
    // The 9-bit capture reads 0, and the written 1 is then held.
    EXPECT_EQ(value(scan(JAPI_INSTR_CONFIG_65, 9, {0x01, 0x00}), 2, 0), 0u);
    EXPECT_EQ(fpga.config_65.get_value(), 1u);
    // A one-bit scan is enough to trigger the pulse.
    scan(JAPI_INSTR_NCONFIG_PULSE, 1, {0});
    EXPECT_EQ(fpga.config.get_nconfig_pulses(), 1u);
    EXPECT_FALSE(fpga.config.is_configured());
    EXPECT_FALSE(fpga.sdm.in_firmware());
    // Back in the boot ROM, RECONFIG gets code 2, just as GET_IDCODE did before configuration.
    EXPECT_EQ(exchange(header(0, 0, 0, SIM_SDM_RECONFIG)), (std::vector<uint32_t>{header(0, 0, 0, 2)}));
}

}  // namespace
