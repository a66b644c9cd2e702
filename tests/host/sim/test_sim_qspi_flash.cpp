// The simulated QSPI flash and the SDM's QSPI interface, against the command set alone.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim_sdm_qspi.h"
#include "tarvik_test.h"

namespace {

using Q = SIM_SDM_QSPI;

// Fixture for the command-level tests. Each test gets an interface that is already open over a
// fresh flash, with a virtual clock the test drives itself.
class SimQspi : public tarvik_test::TarvikTest {
protected:
    void SetUp() override {
        TarvikTest::SetUp();
        // The flash is 1 MiB with 65536-byte sectors, which the erase and protection cases below
        // rely on. The last argument is the value that reg(0x9F, 4) returns.
        qspi.attach_flash(std::make_unique<SIM_QSPI_FLASH>(1u << 20, 65536, 256, 0x20BB20));
        // The interface reads time only through this callback, so a test moves the clock by
        // assigning now_us. Nothing advances it on its own.
        qspi.set_clock([this] { return now_us; });
        // Opening must come first, because commands on a closed interface are refused, as the
        // power-cycle and closed cases show.
        ASSERT_EQ(qspi.handle(Q::QSPI_OPEN, {}).code, 0u);
    }
    SIM_QSPI_FLASH& flash() { return *qspi.flash(); }
    // Keeps only the answer code and drops any words.
    uint32_t cmd(uint32_t code, std::vector<uint32_t> args) { return qspi.handle(code, args).code; }
    std::vector<uint32_t> words(uint32_t code, std::vector<uint32_t> args) {
        SIM_SDM_ANSWER a = qspi.handle(code, args);
        // Fails the test on a nonzero code but still returns the words, which may then be empty.
        EXPECT_EQ(a.code, 0u);
        return a.words;
    }
    uint32_t write(uint32_t address, std::vector<uint32_t> data) {
        // Argument layout is address, word count, then the words, so the count always matches the
        // data. The malformed case below builds its arguments by hand to break that.
        std::vector<uint32_t> args = {address, uint32_t(data.size())};
        args.insert(args.end(), data.begin(), data.end());
        return cmd(Q::QSPI_WRITE, args);
    }
    uint32_t reg(uint32_t opcode, uint32_t n) {
        auto w = words(Q::QSPI_READ_DEVICE_REG, {opcode, n});
        // The sentinel stands in when no words came back, so a missing answer fails the comparison
        // instead of indexing an empty vector.
        return w.empty() ? 0xDEADBEEF : w[0];
    }

    Q qspi;
    // Virtual microseconds seen by the clock callback. It starts at 0 in every test.
    uint64_t now_us = 0;
};

TEST_F(SimQspi, EraseWriteReadFollowNorRules) {
    EXPECT_EQ(write(0x100, {0x12345678, 0xFFFF0000}), 0u);
    // Reading one word past the data shows the untouched erased value.
    EXPECT_EQ(words(Q::QSPI_READ, {0x100, 3}), (std::vector<uint32_t>{0x12345678, 0xFFFF0000, 0xFFFFFFFF}));
    // A second write ANDs into the first: a missing erase shows.
    EXPECT_EQ(write(0x100, {0x0F0F0F0F}), 0u);
    // Programming can only clear bits. Worked example: 0x12345678 AND 0x0F0F0F0F = 0x02040608.
    EXPECT_EQ(words(Q::QSPI_READ, {0x100, 1})[0], 0x02040608u);
    // Bytes are stored low byte first, so the word's low byte 0x08 sits at 0x100 itself.
    EXPECT_EQ(flash().peek(0x100), 0x08);
    // Whole sectors only, inside the flash.
    EXPECT_EQ(cmd(Q::QSPI_ERASE, {0x1000, 65536 / 4}), Q::RESP_INVALID_PARAMS);
    // Erase lengths are in words, and 1000 words is 4000 bytes, not a whole sector. The case above
    // fails instead because its start, 0x1000, is not sector aligned.
    EXPECT_EQ(cmd(Q::QSPI_ERASE, {0, 1000}), Q::RESP_INVALID_PARAMS);
    // Two sectors from 0xF0000 would end at 0x110000, past the 0x100000-byte flash.
    EXPECT_EQ(cmd(Q::QSPI_ERASE, {0xF0000, 2 * 65536 / 4}), Q::RESP_INVALID_PARAMS);
    // The refused erases left the programmed byte in place.
    EXPECT_EQ(flash().peek(0x100), 0x08);
    EXPECT_EQ(cmd(Q::QSPI_ERASE, {0, 65536 / 4}), 0u);
    EXPECT_EQ(words(Q::QSPI_READ, {0x100, 1})[0], 0xFFFFFFFFu);
    // Erasing the only written sector returns the sparse store to zero allocated bytes.
    EXPECT_EQ(flash().get_allocated_n_bytes(), 0u);
    // Reads and writes past the end, or of a bad length, are refused.
    EXPECT_EQ(cmd(Q::QSPI_READ, {0xFFFFC, 2}), Q::RESP_INVALID_PARAMS);
    // One word over MAX_READ_WORDS is refused even though the range fits. The case above fails
    // because 0xFFFFC plus 8 bytes passes the end.
    EXPECT_EQ(cmd(Q::QSPI_READ, {0, Q::MAX_READ_WORDS + 1}), Q::RESP_INVALID_PARAMS);
    // The count says 2 words but only one follows.
    EXPECT_EQ(cmd(Q::QSPI_WRITE, {0, 2, 0}), Q::RESP_INVALID_PARAMS);
    // This is the same overrun as the read above, through the write path.
    EXPECT_EQ(write(0xFFFFC, {0, 0}), Q::RESP_INVALID_PARAMS);
}

TEST_F(SimQspi, DigestOfTheFips180TwoBlockMessageIsThePublishedOne) {
    const char* msg =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    // 112 bytes plus SHA-512 padding need two 128-byte blocks, so the digest crosses a block
    // boundary.
    ASSERT_EQ(std::strlen(msg), 112u);
    // The message is placed with poke rather than a QSPI write. The SHA command's length argument
    // below is in bytes.
    flash().poke(0x40000, reinterpret_cast<const uint8_t*>(msg), 112);
    const uint8_t expected[64] = {
        0x8e, 0x95, 0x9b, 0x75, 0xda, 0xe3, 0x13, 0xda, 0x8c, 0xf4, 0xf7, 0x28, 0x14, 0xfc, 0x14, 0x3f,
        0x8f, 0x77, 0x79, 0xc6, 0xeb, 0x9f, 0x7f, 0xa1, 0x72, 0x99, 0xae, 0xad, 0xb6, 0x88, 0x90, 0x18,
        0x50, 0x1d, 0x28, 0x9e, 0x49, 0x00, 0xf7, 0xe4, 0x33, 0x1b, 0x99, 0xde, 0xc4, 0xb5, 0x43, 0x3a,
        0xc7, 0xd3, 0x29, 0xee, 0xb6, 0xdd, 0x26, 0x54, 0x5e, 0x96, 0xe5, 0x5b, 0x87, 0x4b, 0xe9, 0x09};
    const auto digest = words(Q::QSPI_READ_SHA512, {0x40000, 112});
    // The 64 digest bytes come back as 16 words.
    ASSERT_EQ(digest.size(), 16u);
    // Digest bytes in order, four to a word, the first in the low byte.
    EXPECT_EQ(digest[0], 0x759b958eu);
    // Byte i comes from word i / 4 at shift 8 * (i % 4). For example, i = 5 reads bits 8 to 15 of
    // word 1.
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(uint8_t(digest[i / 4] >> (8 * (i % 4))), expected[i]) << i;
    // Once wrong on request, then right again.
    flash().inject_wrong_digest();
    // The comparison is against the good digest from above, so only the injected reply can differ.
    EXPECT_NE(words(Q::QSPI_READ_SHA512, {0x40000, 112}), digest);
    EXPECT_EQ(words(Q::QSPI_READ_SHA512, {0x40000, 112}), digest);
}

TEST_F(SimQspi, FastWriteStreamLandsAtItsStartAndReportsBusyForItsTime) {
    // The busy window runs on the virtual clock. Everything below, until now_us is assigned,
    // happens at time 0.
    qspi.set_busy_time_us(300000);
    EXPECT_EQ(cmd(Q::QSPI_WRITE_FAST, {0x10004, 64}), Q::RESP_INVALID_PARAMS);  // off the 8-byte grid
    EXPECT_EQ(cmd(Q::QSPI_WRITE_FAST, {0x10000, 100}), Q::RESP_INVALID_PARAMS); // off the 64-byte grid
    // The length here is in bytes: 128, a multiple of 64, on a start aligned to 8 bytes.
    ASSERT_EQ(cmd(Q::QSPI_WRITE_FAST, {0x10000, 128}), 0u);
    std::vector<uint8_t> data(128);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    // Streamed bytes land from the armed start address onward. The first half alone already puts
    // the write in the busy state.
    EXPECT_TRUE(qspi.stream_data(data.data(), 64));
    EXPECT_EQ(words(Q::QSPI_WRITE_STATUS, {})[0], Q::WRITE_STATE_BUSY);
    EXPECT_TRUE(qspi.stream_data(data.data() + 64, 64));
    EXPECT_FALSE(qspi.stream_data(data.data(), 4));  // nothing more is armed
    EXPECT_EQ(words(Q::QSPI_WRITE_STATUS, {})[0], Q::WRITE_STATE_BUSY);
    // The busy window is half-open: 299999 is still busy and 300000 is done.
    now_us = 299999;
    EXPECT_EQ(words(Q::QSPI_WRITE_STATUS, {})[0], Q::WRITE_STATE_BUSY);
    now_us = 300000;
    // The finished state is three zero words.
    EXPECT_EQ(words(Q::QSPI_WRITE_STATUS, {}), (std::vector<uint32_t>{0, 0, 0}));
    std::vector<uint8_t> back(128);
    flash().peek(0x10000, back.data(), 128);
    EXPECT_EQ(back, data);
    // The bytes just before and just after the 128-byte range stay erased.
    EXPECT_EQ(flash().peek(0xFFFF), 0xFF);
    EXPECT_EQ(flash().peek(0x10080), 0xFF);
}

TEST_F(SimQspi, StreamProgramFailureShowsInTheWriteStatusWithItsAddress) {
    // A busy time of zero lets the status be read at once without moving the clock.
    qspi.set_busy_time_us(0);
    // The fault is at the first byte of the second 64-byte half of the range.
    flash().inject_program_fail(0x20040);
    ASSERT_EQ(cmd(Q::QSPI_WRITE_FAST, {0x20000, 128}), 0u);
    std::vector<uint8_t> zeros(128, 0);
    EXPECT_TRUE(qspi.stream_data(zeros.data(), 128));
    // The status carries the error state and the failing address.
    EXPECT_EQ(words(Q::QSPI_WRITE_STATUS, {}), (std::vector<uint32_t>{Q::WRITE_STATE_ERROR, 0x20040, 0}));
    // Programming stopped at the fault. The byte before it holds the streamed 0, while the faulted
    // byte stays erased.
    EXPECT_EQ(flash().peek(0x2003F), 0x00);
    EXPECT_EQ(flash().peek(0x20040), 0xFF);
    // The same fault on a conventional write is an error answer.
    EXPECT_NE(write(0x20040, {0}), 0u);
}

TEST_F(SimQspi, RegistersNeedWriteEnableAndOnlyTheNonVolatileOneSurvivesPowerCycles) {
    // The identification register returns the fourth constructor argument from SetUp.
    EXPECT_EQ(reg(0x9F, 4), 0x20BB20u);
    EXPECT_EQ(reg(0x05, 1), 0u);
    // Without write enable a register write is ignored.
    EXPECT_EQ(cmd(Q::QSPI_WRITE_DEVICE_REG, {0x81, 1, 0x12}), 0u);
    // Writes go to opcode 0x81 and read back through 0x85, which still shows 0xFB because the
    // write took no effect.
    EXPECT_EQ(reg(0x85, 1), 0xFBu);
    // Op 0x06 sets the write enable that the next register write consumes, as get_write_enable
    // shows below.
    EXPECT_EQ(cmd(Q::QSPI_SEND_DEVICE_OP, {0x06}), 0u);
    EXPECT_EQ(cmd(Q::QSPI_WRITE_DEVICE_REG, {0x81, 1, 0x12}), 0u);
    EXPECT_EQ(reg(0x85, 1), 0x12u);
    EXPECT_FALSE(flash().get_write_enable());  // the write used it up
    EXPECT_EQ(cmd(Q::QSPI_SEND_DEVICE_OP, {0x06}), 0u);
    // This is a two-byte write to 0xB1, read back through 0xB5 after the power cycle.
    EXPECT_EQ(cmd(Q::QSPI_WRITE_DEVICE_REG, {0xB1, 2, 0xABCD}), 0u);
    // A length that does not match that register's two bytes is refused with RESP_INVALID_PARAMS.
    EXPECT_EQ(cmd(Q::QSPI_WRITE_DEVICE_REG, {0xB1, 1, 0x00}), Q::RESP_INVALID_PARAMS);
    // The power cycle closes the interface and returns the 0x85 register to 0xFB, while the 0xB1
    // value survives.
    qspi.power_cycle();
    EXPECT_EQ(cmd(Q::QSPI_READ, {0, 1}), Q::RESP_INVALID_COMMAND);  // closed by the power cycle
    ASSERT_EQ(cmd(Q::QSPI_OPEN, {}), 0u);
    EXPECT_EQ(reg(0xB5, 2), 0xABCDu);
    EXPECT_EQ(reg(0x85, 1), 0xFBu);
    // A write that does not stick.
    flash().inject_register_writes_ignored(true);
    // Write enable is given here, so only the injection keeps the value from changing.
    EXPECT_EQ(cmd(Q::QSPI_SEND_DEVICE_OP, {0x06}), 0u);
    EXPECT_EQ(cmd(Q::QSPI_WRITE_DEVICE_REG, {0x81, 1, 0x34}), 0u);
    EXPECT_EQ(reg(0x85, 1), 0xFBu);
}

TEST_F(SimQspi, StatusRegisterProtectsItsRangeFromEraseAndWrite) {
    // BP0 with the top/bottom bit clear: the top sector.
    flash().set_status(0x04);
    // Protection refusals answer RESP_INVALID_COMMAND, unlike the range errors above, which answer
    // RESP_INVALID_PARAMS.
    EXPECT_EQ(cmd(Q::QSPI_ERASE, {0xF0000, 65536 / 4}), Q::RESP_INVALID_COMMAND);
    EXPECT_EQ(write(0xFFFF0, {0}), Q::RESP_INVALID_COMMAND);
    // A fast write is checked when it is armed. 0x20000 bytes from 0xE0000 reach into the
    // protected sector at 0xF0000.
    EXPECT_EQ(cmd(Q::QSPI_WRITE_FAST, {0xE0000, 0x20000}), Q::RESP_INVALID_COMMAND);
    EXPECT_EQ(flash().peek(0xFFFF0), 0xFF);
    // The sector just below the protected one can still be erased, and address 0 can still be
    // written.
    EXPECT_EQ(cmd(Q::QSPI_ERASE, {0xE0000, 65536 / 4}), 0u);
    EXPECT_EQ(write(0, {0}), 0u);
    // Bottom half with the top/bottom bit.
    flash().set_status(0x20 | 0x10);  // BP2: 8 sectors
    // Worked example: 8 sectors of 65536 bytes from the bottom cover 0 to 0x7FFFF. So the word at
    // 0x7FFFC is refused and 0x80000 is not.
    EXPECT_EQ(write(0x7FFFC, {0}), Q::RESP_INVALID_COMMAND);
    EXPECT_EQ(write(0x80000, {0}), 0u);
    // Clearing the status lifts protection at once.
    flash().set_status(0);
    EXPECT_EQ(write(0x7FFFC, {0}), 0u);
}

TEST_F(SimQspi, InterfaceStateAndInjectedRefusals) {
    // Each row injects on a fresh interface, then sends one command. It checks whether that
    // command was answered, and if so its code and word count.
    struct Case {
        const char* name;
        std::function<void(Q&)> setup;
        uint32_t code;
        std::vector<uint32_t> args;
        // A false value means no answer at all, and then the code and words are not checked.
        bool answered;
        uint32_t answer;
        size_t n_words;
    };
    const Case cases[] = {
        {"open refused elsewhere", [](Q& q) { q.fail_open(1023); }, Q::QSPI_OPEN, {}, true, 1023, 0},
        {"open not set up", [](Q& q) { q.fail_open(1); }, Q::QSPI_OPEN, {}, true, 1, 0},
        {"set cs without a flash there", [](Q&) {}, Q::QSPI_SET_CS, {1}, true, 4, 0},
        {"set cs 0", [](Q&) {}, Q::QSPI_SET_CS, {0}, true, 0, 0},
        {"read id without data", [](Q& q) { q.read_id_without_data(true); }, Q::QSPI_READ_DEVICE_REG, {0x9F, 4},
         true, 0, 0},
        {"read id silent", [](Q& q) { q.read_id_silent(true); }, Q::QSPI_READ_DEVICE_REG, {0xAF, 3}, false, 0, 0},
        {"unknown register", [](Q&) {}, Q::QSPI_READ_DEVICE_REG, {0x77, 1}, true, 4, 0},
        {"sha unsupported", [](Q& q) { q.fast_commands_supported(false); }, Q::QSPI_READ_SHA512, {0, 64}, true, 1, 0},
        {"write status unsupported", [](Q& q) { q.fast_commands_supported(false); }, Q::QSPI_WRITE_STATUS, {}, true,
         1, 0},
        {"write status silent", [](Q& q) { q.write_status_silent(true); }, Q::QSPI_WRITE_STATUS, {}, false, 0, 0},
        {"busy for ever", [](Q& q) { q.busy_forever(true); }, Q::QSPI_WRITE_STATUS, {}, true, 0, 3},
        {"closed", [](Q& q) { q.handle(Q::QSPI_CLOSE, {}); }, Q::QSPI_READ, {0, 1}, true, 1, 0},
        {"closed twice", [](Q& q) { q.handle(Q::QSPI_CLOSE, {}); }, Q::QSPI_CLOSE, {}, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own interface and a 1 MiB flash, so no injection carries over to
        // the next case.
        Q q;
        q.attach_flash(std::make_unique<SIM_QSPI_FLASH>(1u << 20));
        // The open cases skip this step, so the refusal injected in setup hits the one QSPI_OPEN
        // under test.
        if (c.code != Q::QSPI_OPEN) {
            ASSERT_EQ(q.handle(Q::QSPI_OPEN, {}).code, 0u);
        }
        c.setup(q);
        const SIM_SDM_ANSWER a = q.handle(c.code, c.args);
        EXPECT_EQ(a.answered, c.answered);
        if (a.answered) {
            EXPECT_EQ(a.code, c.answer);
            EXPECT_EQ(a.words.size(), c.n_words);
        }
        // Every command, answered or not, leaves a log entry with its code.
        EXPECT_EQ(q.log().back().code, c.code);
    }
    // An interface with no flash attached refuses to open with RESP_NO_FLASH.
    Q none;
    EXPECT_EQ(none.handle(Q::QSPI_OPEN, {}).code, Q::RESP_NO_FLASH);
}

TEST_F(SimQspi, CorruptWordReadsBackFlippedAfterItIsWritten) {
    // Worked example: the third written word lands at 0x208, and 0x11223344 XOR 0x100 =
    // 0x11223244. The neighbouring words are unaffected.
    flash().inject_corrupt_word(0x208, 0x100);
    EXPECT_EQ(write(0x200, {0, 0, 0x11223344, 0}), 0u);
    EXPECT_EQ(words(Q::QSPI_READ, {0x200, 4}), (std::vector<uint32_t>{0, 0, 0x11223244, 0}));
}

TEST(SimQspiFlash, SixtyFourMegabytesCostNothingUntilWritten) {
    SIM_QSPI_FLASH f(64u << 20);
    EXPECT_EQ(f.get_allocated_n_bytes(), 0u);
    const uint8_t b = 0x5A;
    // Programming the very last byte allocates one 65536-byte block, not the whole 64 MiB.
    EXPECT_EQ(f.program((64u << 20) - 1, &b, 1), SIM_QSPI_OK);
    EXPECT_EQ(f.get_allocated_n_bytes(), 65536u);
    EXPECT_EQ(f.peek((64u << 20) - 1), 0x5A);
    // Erasing the full range releases that block again.
    EXPECT_EQ(f.erase(0, 64u << 20), SIM_QSPI_OK);
    EXPECT_EQ(f.get_allocated_n_bytes(), 0u);
}

}  // namespace
