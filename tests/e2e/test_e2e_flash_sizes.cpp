// Flash and card images at the sizes real ones have: over a mebibyte with a short last chunk, and
// of a size that is no whole number of words. The hardware run, the JAM program and the SVF file
// each leave the image in the flash or on the card.
#include <algorithm>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "program_board.h"
#include "run_key.h"
#include "sim_sdm_sdmmc.h"
#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::BOARD;
using tarvik_test::PLAYED;
using tarvik_test::printed;

using tarvik_test::random_bytes;

constexpr u32 ERASE_PROGRAM_VERIFY = TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY;

void add_image(BOARD& b, bool card, const std::vector<u8>& image) {
    if (card)
        b.add_card(image);
    else
        b.add_qspi_flash(image);
}

std::string key_of(bool card, const char* op) {
    return std::string(card ? "BRISKWATER:SDM_SDMMC:" : "BRISKWATER:SDM_QSPI:") + op;
}

bool posts(const std::vector<std::string>& posted, const std::string& text) {
    return std::any_of(posted.begin(), posted.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The key's program or file for `writer`, erasing, programming and verifying, played on `player`
// to its successful end.
void expect_played(BOARD& writer, BOARD& player, const std::string& key, TARVIK_API_TYPE api) {
    if (api == TARVIK_API_TYPE_JAM) {
        const PLAYED p = tarvik_test::write_and_play(writer, player, key, ERASE_PROGRAM_VERIFY);
        ASSERT_TRUE(p.written) << ::testing::PrintToString(p.posted);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        // A good device gives every answer the program expects at once: the digests it carries
        // are the device's, a partial last word included.
        for (const std::string& line : p.result.printed)
            EXPECT_EQ(line.find("Detect error"), std::string::npos) << printed(p.result);
        // Each operation's progress rises to 100 % and never past it.
        const std::string progress = "    Progress ... ";
        int last = -1;
        for (const std::string& line : p.result.printed) {
            if (line.find(" flash at device index #") != std::string::npos) {
                if (last >= 0) {
                    EXPECT_EQ(last, 100) << printed(p.result);
                }
                last = -1;
            }
            if (line.compare(0, progress.size(), progress) != 0) continue;
            const int percent = std::stoi(line.substr(progress.size()));
            EXPECT_GE(percent, last) << printed(p.result);
            EXPECT_LE(percent, 100) << printed(p.result);
            last = percent;
        }
        EXPECT_EQ(last, 100) << printed(p.result);
    } else {
        const tarvik_test::SVF_PLAYED p = tarvik_test::write_and_play_svf(writer, player, key, ERASE_PROGRAM_VERIFY);
        ASSERT_TRUE(p.written) << ::testing::PrintToString(p.posted);
        EXPECT_TRUE(p.result.ok) << "line " << p.result.line << ": " << p.result.message;
    }
}

using FlashSizes = tarvik_test::TarvikTest;

// A mebibyte and a short last chunk, erased, programmed and verified by a JAM program and by an
// SVF file, each played on a board of its own.
TEST_F(FlashSizes, ImagesOverAMebibyteOnJamAndSvf) {
    const std::vector<u8> image = random_bytes((1u << 20) + 0x2A00, 5);
    for (const bool card : {false, true}) {
        const std::string key = key_of(card, "PROGRAM");
        for (const TARVIK_API_TYPE api : {TARVIK_API_TYPE_JAM, TARVIK_API_TYPE_SVF}) {
            SCOPED_TRACE(key + (api == TARVIK_API_TYPE_JAM ? " as a JAM program" : " as an SVF file"));
            tarvik_test::reset_all();
            BOARD writer(DEV_FAMILY_BRISKWATER), player(DEV_FAMILY_BRISKWATER);
            add_image(writer, card, image);
            add_image(player, card, image);
            expect_played(writer, player, key, api);
            EXPECT_TRUE(player.held() == image);
        }
    }
}

// A QSPI image of 70001 bytes: the hardware run programs, verifies and examines it, the JAM
// program and the SVF file program and verify it. A card counts whole sectors: a partition of
// 70001 bytes is refused alike on every back-end, before anything is written.
TEST_F(FlashSizes, ImagesOfASizeThatIsNoWholeNumberOfWords) {
    const std::vector<u8> image = random_bytes(70001, 9);
    for (const bool card : {false, true}) {
        SCOPED_TRACE(key_of(card, ""));
        const std::string refusal = "Flash image file's partition 1 does not start and end on a 512-byte sector boundary";
        tarvik_test::reset_all();
        BOARD hardware(DEV_FAMILY_BRISKWATER);
        add_image(hardware, card, image);
        tarvik_test::set_operations(hardware, key_of(card, "PROGRAM"), ERASE_PROGRAM_VERIFY);
        const RUN_KEY_RESULT r = run_key(hardware.chain, key_of(card, "PROGRAM"), 1);
        if (card) {
            EXPECT_FALSE(r.result);
            EXPECT_TRUE(posts(r.posted, refusal)) << ::testing::PrintToString(r.posted);
            EXPECT_TRUE(hardware.fpga->sdm.get_family<SIM_SDM_SDMMC>()->written_sectors().empty());
        } else {
            EXPECT_TRUE(r.result) << ::testing::PrintToString(r.posted);
            EXPECT_TRUE(hardware.held() == image);
            // The examine reads the flash into a buffer of the descriptor's own.
            const RUN_KEY_RESULT examined = run_key(hardware.chain, key_of(card, "EXAMINE"), 1);
            EXPECT_TRUE(examined.result) << ::testing::PrintToString(examined.posted);
            const u8* read = hardware.target().get_flash_info(0)->get_bv();
            EXPECT_TRUE(read && std::equal(image.begin(), image.end(), read));
        }

        for (const TARVIK_API_TYPE api : {TARVIK_API_TYPE_JAM, TARVIK_API_TYPE_SVF}) {
            SCOPED_TRACE(api == TARVIK_API_TYPE_JAM ? "as a JAM program" : "as an SVF file");
            BOARD writer(DEV_FAMILY_BRISKWATER), player(DEV_FAMILY_BRISKWATER);
            add_image(writer, card, image);
            add_image(player, card, image);
            if (card) {
                const std::vector<std::string> posted =
                    api == TARVIK_API_TYPE_JAM
                        ? tarvik_test::write_and_play(writer, player, key_of(card, "PROGRAM"), ERASE_PROGRAM_VERIFY).posted
                        : tarvik_test::write_and_play_svf(writer, player, key_of(card, "PROGRAM"), ERASE_PROGRAM_VERIFY)
                              .posted;
                EXPECT_TRUE(posts(posted, refusal)) << ::testing::PrintToString(posted);
                continue;
            }
            expect_played(writer, player, key_of(card, "PROGRAM"), api);
            EXPECT_TRUE(player.held() == image);
        }
    }
}

// A card PROGRAM without ERASE over old data: every back-end leaves the image on the card, the
// chunks the image leaves blank included (skipping them would keep what the card held there),
// whether the data goes out in WRITE packets or on the program-data stream.
TEST_F(FlashSizes, CardProgramWithoutEraseOverOldDataLeavesTheImage) {
    std::vector<u8> image = random_bytes(0x9000, 13);
    std::fill(image.begin() + 0x1000, image.begin() + 0x3000, 0xFF);
    std::fill(image.end() - 0x1000, image.end(), 0xFF);
    const std::vector<u8> old_data(image.size(), 0x5A);
    const std::string key = key_of(true, "PROGRAM");
    for (const char* fast : {"on", "off"}) {
        for (const TARVIK_API_TYPE api : {TARVIK_API_TYPE_PGM, TARVIK_API_TYPE_JAM, TARVIK_API_TYPE_SVF}) {
            SCOPED_TRACE(std::string("fast program ") + fast + " on back-end " + std::to_string(api));
            tarvik_test::reset_all();
            cfg_test::set("PGM_SDMMC_FAST_PROGRAM", fast);
            BOARD writer(DEV_FAMILY_BRISKWATER), player(DEV_FAMILY_BRISKWATER);
            add_image(writer, true, image);
            add_image(player, true, image);
            SIM_SDM_SDMMC& card = *player.fpga->sdm.get_family<SIM_SDM_SDMMC>();
            card.poke(tarvik_test::BOARD_CARD_IMAGE_AT, old_data.data(), old_data.size());
            const u32 ops = TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY;
            if (api == TARVIK_API_TYPE_PGM) {
                tarvik_test::set_operations(player, key, ops);
                const RUN_KEY_RESULT r = run_key(player.chain, key, 1);
                EXPECT_TRUE(r.result) << ::testing::PrintToString(r.posted);
            } else if (api == TARVIK_API_TYPE_JAM) {
                const PLAYED p = tarvik_test::write_and_play(writer, player, key, ops);
                ASSERT_TRUE(p.written) << ::testing::PrintToString(p.posted);
                ASSERT_TRUE(p.result.ok) << printed(p.result);
                EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
            } else {
                const tarvik_test::SVF_PLAYED p = tarvik_test::write_and_play_svf(writer, player, key, ops);
                ASSERT_TRUE(p.written) << ::testing::PrintToString(p.posted);
                EXPECT_TRUE(p.result.ok) << "line " << p.result.line << ": " << p.result.message;
            }
            EXPECT_TRUE(player.held() == image);
        }
    }
}

}  // namespace
