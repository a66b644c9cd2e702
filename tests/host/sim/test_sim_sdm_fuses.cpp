// The simulated key and fuse store against the mailbox protocol, without the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_sdm_fuses.h"

namespace {

// First argument of each command here that blows fuses or stores a non-volatile key; one more than
// it is refused with code 4, while the battery-backed key command 0x28 takes none.
constexpr uint32_t CONFIRM = SIM_SDM_FUSES::CONFIRMATION_WORD;

// Request header with the argument count from bit 12 up and the command code in the low 12 bits,
// so header(4, 0x21) is 0x4021; answers use the same layout, as 0x2000 for two words and code 0.
uint32_t header(uint32_t length, uint32_t code) { return length << 12 | code; }

// Row words are bank << 11 | row << 5, so 0x1100 is bank 2 row 8 and 0x1120 row 9. Command 0x21
// blows one value per row from the row word on, 0x22 sets overlay bits and 0x20 reads a count of
// rows.
TEST(SimSdmFuses, FusesBlowOnlyUpwardsAndTheOverlayIsLostAtPowerCycle) {
    SIM_SDM_FUSES d;
    // Bank 2 rows 8..9.
    EXPECT_EQ(d.answer({header(4, 0x21), CONFIRM, 0x1100, 0x3, 0x10}), std::vector<uint32_t>{0});
    // A second blow of row 8 adds 0x4 to its 0x3, so the read gives 0x7.
    EXPECT_EQ(d.answer({header(3, 0x21), CONFIRM, 0x1100, 0x4}), std::vector<uint32_t>{0});
    EXPECT_EQ(d.answer({header(3, 0x22), CONFIRM, 0x1120, 0x100}), std::vector<uint32_t>{0});
    // Reads answer blown and overlay ORed, with the command's client and id.
    EXPECT_EQ(d.answer({0xA5000000 | header(2, 0x20), 0x1100, 3}),
              (std::vector<uint32_t>{0xA5003000, 0x7, 0x110, 0}));
    // Drops the overlay's 0x100 on row 9 and keeps what was blown.
    d.power_cycle();
    EXPECT_EQ(d.answer({header(2, 0x20), 0x1100, 2}), (std::vector<uint32_t>{0x2000, 0x7, 0x10}));
}

// Each case runs on a fresh device and must leave every row of the four banks and every key slot
// empty; 4 is the refusal code, and 1 the answer to a code outside this store.
TEST(SimSdmFuses, RefusesWhatTheDeviceWouldRefuseWithAHeaderOnlyError) {
    struct CASE {
        const char* why;
        uint32_t code;
        std::vector<uint32_t> args;
        uint32_t response;
    } cases[] = {
        {"wrong confirmation word", 0x21, {CONFIRM + 1, 0x20, 1}, 4},
        {"rows past 63", 0x20, {0x7E0, 2}, 4},
        {"no rows", 0x20, {0x20, 0}, 4},
        {"bits outside the row word's fields", 0x20, {0x21, 1}, 4},
        {"unknown mode word", 0x27, {CONFIRM, 3, 1, 2, 3, 4, 5, 6, 7, 8}, 4},
        {"hash shorter than its mode", 0x27, {CONFIRM, 2, 1, 2, 3, 4, 5, 6, 7, 8}, 4},
        {"AES key of another length", 0x24, {CONFIRM, 0, 1, 2, 3, 4}, 4},
        {"AES mode word", 0x24, {CONFIRM, 1, 1, 2, 3, 4, 5, 6, 7, 8}, 4},
        {"battery-backed key of another length", 0x28, {1, 2, 3}, 4},
        {"not a key or fuse command", 0x10, {}, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.why);
        SIM_SDM_FUSES d;
        // Takes the code and arguments without a header, unlike answer, and reports whether any
        // answer came.
        const SIM_SDM_ANSWER a = d.execute(c.code, c.args);
        EXPECT_TRUE(a.answered);
        EXPECT_EQ(a.code, c.response);
        EXPECT_TRUE(a.words.empty());
        EXPECT_NE(d.last_refusal(), "");
        for (uint32_t b = 0; b < 4; ++b)
            for (uint32_t r = 0; r < 64; ++r) EXPECT_EQ(d.row(b, r), 0u);
        for (int s = 0; s < SIM_SDM_FUSES::SLOT_COUNT; ++s) EXPECT_TRUE(d.aes_key(SIM_SDM_FUSES::SLOT(s)).empty());
    }
}

// Mode word 0 stores the non-volatile key once and a repeat gets code 1; mode 0x80000000 fills the
// volatile slot; 0x28 takes the eight key words alone.
TEST(SimSdmFuses, KeysLandInTheirSlotsAndNonVolatileOnesOnlyOnce) {
    SIM_SDM_FUSES d;
    const std::vector<uint32_t> key = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint32_t> aes = {CONFIRM, 0};
    aes.insert(aes.end(), key.begin(), key.end());
    EXPECT_EQ(d.execute(0x24, aes).code, 0u);
    EXPECT_EQ(d.execute(0x24, aes).code, 1u);
    aes[1] = 0x80000000;
    EXPECT_EQ(d.execute(0x24, aes).code, 0u);
    EXPECT_EQ(d.execute(0x28, key).code, 0u);
    for (int s = 0; s < SIM_SDM_FUSES::SLOT_COUNT; ++s) EXPECT_EQ(d.aes_key(SIM_SDM_FUSES::SLOT(s)), key) << s;

    d.power_cycle();
    EXPECT_EQ(d.aes_key(SIM_SDM_FUSES::SLOT_NONVOLATILE), key);
    EXPECT_TRUE(d.aes_key(SIM_SDM_FUSES::SLOT_VOLATILE).empty());
    EXPECT_EQ(d.aes_key(SIM_SDM_FUSES::SLOT_BBRAM), key);
    // Without the battery the next power cycle loses the battery-backed key.
    d.set_battery(false);
    d.power_cycle();
    EXPECT_TRUE(d.aes_key(SIM_SDM_FUSES::SLOT_BBRAM).empty());
}

// Mode 2 takes twelve hash words: row 37 gets the type marker and rows 38 to 49 the words, so row
// 49 holds 0x100 + 11.
TEST(SimSdmFuses, PublicKeyHashGoesToRow37OnwardWithItsTypeMarker) {
    SIM_SDM_FUSES d;
    std::vector<uint32_t> args = {CONFIRM, 2};
    for (uint32_t k = 0; k < 12; ++k) args.push_back(0x100 + k);
    EXPECT_EQ(d.execute(0x27, args).code, 0u);
    EXPECT_EQ(d.blown(0, 37), 0xF0u << 20);
    EXPECT_EQ(d.blown(0, 49), 0x10Bu);
    EXPECT_EQ(d.execute(0x27, args).code, 1u);  // blown once only

    SIM_SDM_FUSES v;
    // With the top bit set, the mode 1 hash of eight words goes to the overlay with marker 0x0F <<
    // 20 and nothing is blown.
    args = {CONFIRM, 0x80000001, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(v.execute(0x27, args).code, 0u);
    EXPECT_EQ(v.overlay(0, 37), 0x0Fu << 20);
    EXPECT_EQ(v.blown(0, 37), 0u);
    // 0x4A0 is bank 0 row 37; thirteen rows come back after the header word.
    EXPECT_EQ(v.answer({header(2, 0x20), 0x4A0, 13}).size(), 14u);
}

TEST(SimSdmFuses, InjectedFaultsHitTheRightCommand) {
    SIM_SDM_FUSES d;
    // As set up here, the second read answers 9 and the reads on either side of it answer 0.
    d.inject_error(0x20, 9, 1);
    d.inject_no_answer(0x21);
    d.inject_stuck_bits(1, 2, 0x4);
    EXPECT_EQ(d.execute(0x20, {0x40, 1}).code, 0u);
    EXPECT_EQ(d.execute(0x20, {0x40, 1}).code, 9u);
    EXPECT_EQ(d.execute(0x20, {0x40, 1}).code, 0u);
    // The dropped command gets no answer and blows nothing; the next one of the same code is
    // answered.
    EXPECT_TRUE(d.answer({header(3, 0x21), CONFIRM, 0x840, 0x6}).empty());
    EXPECT_EQ(d.row(1, 2), 0u);
    // A stuck bit is acknowledged but stays unblown.
    EXPECT_EQ(d.answer({header(3, 0x21), CONFIRM, 0x840, 0x6}), std::vector<uint32_t>{0});
    // Of the 0x6 blown, the stuck 0x4 stays clear, which leaves 0x2.
    EXPECT_EQ(d.row(1, 2), 0x2u);
}

}  // namespace
