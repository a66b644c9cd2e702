// The serial-flash engine's JAM programs played alone on the simulated chain with the flash loader:
// the writer is given the hub layout it cannot read while it writes, and the flash ends up as a
// hardware run leaves it, page by page and in CRC mode alike. The image has more pages than one
// CRC block holds, a short last block, and pages it leaves erased.
#include <algorithm>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "jam_text.h"
#include "program_board.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sfl_rig.h"
#include "sim_jam_player.h"
#include "tarvik_info.h"
#include "tarvik_jam_program.h"
#include "tarvik_test.h"

namespace {

using namespace sfl_rig;

const bool reset_flashcat = tarvik_test::add_reset([] { flashcat_test::reset(); });

constexpr u32 TCK = 1000000;
constexpr u32 PAGE = 256;
// Two CRC blocks, the second of 96 pages, in whole 4 KiB erase blocks.
constexpr u32 PAGES = 608;
// Pages the image leaves erased: the first, one in each block, the ends of the first block.
const u32 BLANK_PAGES[] = {0, 7, 511, 512, 600};
// Exit code of a program whose compare failed.
constexpr int COMPARE_FAILED = 5;

struct PLAYED {
    bool written = false;
    SIM_JAM_RESULT result;
    std::string text;
};

class SflJam : public tarvik_test::TarvikTest {
public:
    void SetUp() override {
        tarvik_test::TarvikTest::SetUp();
        use("SFL_16MB_A", PAGES);
        for (u32 page : BLANK_PAGES) std::fill_n(rig->image.begin() + page * PAGE, PAGE, u8(0xFF));
    }
    // A loader behind another node of the hub, on a device behind another, with an image of
    // `pages` pages of the record's flash; the writer takes that hub.
    void use(const std::string& record, u32 pages) {
        OPTIONS o;
        o.record = record;
        o.devices_before = 1;
        o.other_nodes = 1;
        rig = std::make_unique<Rig>(o);
        rig->chain.sim.set_jtag_clock(TCK);
        rig->image = tarvik_test::random_bytes(pages * PAGE, 48);
        rig->desc->set_bv(rig->image.data());
        rig->desc->set_bv_n_bytes(rig->image.size());
        layout = rig->layout();
        SEAM::set_written_hub(&layout);
    }
    void TearDown() override {
        SEAM::set_written_hub(nullptr);
        rig.reset();
        tarvik_test::TarvikTest::TearDown();
    }

    // Writes the key's program for the operation, checks its structure and plays it on the same
    // chain.
    PLAYED play(const std::string& key, u32 operation) {
        PLAYED p;
        rig->chain.element(rig->target).set_flags(operation);
        tarvik_test::ScratchDir dir;
        {
            std::korvel_ofstream out;
            out.open(dir.file("program.jam"));
            const TARVIK_JAM_GENERATION g = tarvik_generate_jam(key, &rig->chain.elements, rig->target,
                                                                rig->chain.handle(), engine_type_of(key), &out);
            p.written = g.created && g.result;
            out.close();
        }
        p.text = tarvik_test::ScratchDir::read_text(dir.file("program.jam"));
        if (!p.written) return p;
        EXPECT_EQ(jam_test::check_structure(p.text, jam_test::whole_program_context(p.text)),
                  std::vector<std::string>{});
        const size_t at = p.text.find("\nACTION ");
        const std::string action = p.text.substr(at + 8, p.text.find(' ', at + 8) - at - 8);
        rig->loader.clear_events();
        p.result = SIM_JAM_PLAYER(rig->chain.sim, TCK).play_text(p.text, action);
        return p;
    }
    // Bulk captures of page CRCs the loader was asked for.
    size_t crc_captures() const {
        const std::vector<u32> virs = rig->loader.vir_values();
        return size_t(std::count(virs.begin(), virs.end(), 0x089u));
    }
    std::vector<u8> held() const { return rig->flash().image_view(0, PAGES * PAGE); }

    std::unique_ptr<Rig> rig;
    SEAM::HUB_LAYOUT layout;
};

bool prints(const SIM_JAM_RESULT& r, const std::string& line) {
    return std::find(r.printed.begin(), r.printed.end(), line) != r.printed.end();
}

std::string printed(const SIM_JAM_RESULT& r) {
    std::string out = "line " + std::to_string(r.line) + ": " + r.message + "\n";
    for (const std::string& line : r.printed) out += line + "\n";
    return out;
}

const char* mode_name(bool crc) { return crc ? "CRC mode" : "page by page"; }

// Erase clears the image's whole range, old data on the pages it leaves blank included; program
// writes every page but those, which it skips; verify and blank check then hold and fail as on the
// hardware.
TEST_F(SflJam, EraseProgramVerifyAndBlankCheckLeaveTheFlashAsTheHardwareRunDoes) {
    for (const bool crc : {false, true}) {
        SCOPED_TRACE(mode_name(crc));
        cfg_test::set_user_ini(81, crc);
        rig->flash().poke_image(0, tarvik_test::random_bytes(PAGES * PAGE, 7));

        PLAYED p = play("GENERIC:SFL_QSPI:ERASE", TARVIK_DB_F_OP_ERASE);
        ASSERT_TRUE(p.written) << tarvik_test::posted_summary();
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        EXPECT_TRUE(rig->flash().is_erased(0, PAGES * PAGE));

        p = play("GENERIC:SFL_QSPI:BLANK_CHECK", TARVIK_DB_F_OP_BLANKCHECK);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        EXPECT_EQ(crc_captures(), crc ? 2u : 0u);

        const u64 programmed = rig->flash().program_count();
        p = play("GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        EXPECT_TRUE(held() == rig->image);
        EXPECT_EQ(rig->flash().program_count() - programmed, PAGES - std::size(BLANK_PAGES));

        p = play("GENERIC:SFL_QSPI:VERIFY", TARVIK_DB_F_OP_VERIFY);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        EXPECT_EQ(crc_captures(), crc ? 2u : 0u);

        p = play("GENERIC:SFL_QSPI:BLANK_CHECK", TARVIK_DB_F_OP_BLANKCHECK);
        EXPECT_EQ(p.result.exit_code, COMPARE_FAILED) << printed(p.result);
        EXPECT_TRUE(prints(p.result, "Error: Blank-Check failed on flash at device index #2")) << printed(p.result);
        EXPECT_TRUE(rig->violations().empty()) << ::testing::PrintToString(rig->violations());
    }
}

// One byte the flash holds other than the image fails verify, in the first block of CRCs, in the
// short last one and on a page the image leaves blank.
TEST_F(SflJam, AFlippedByteFailsVerify) {
    const struct {
        const char* where;
        u32 address;
        u32 crc_captures;  // the block that fails is the last one checked
    } flips[] = {
        {"in the first block", 10 * PAGE + 17, 1},
        {"in the short last block", 530 * PAGE + 255, 2},
        {"on a page the image leaves blank", 600 * PAGE, 2},
    };
    for (const bool crc : {false, true}) {
        cfg_test::set_user_ini(81, crc);
        for (const auto& flip : flips) {
            SCOPED_TRACE(std::string(mode_name(crc)) + ", " + flip.where);
            std::vector<u8> image = rig->image;
            image[flip.address] ^= 0x01;
            rig->flash().poke_image(0, image);
            const PLAYED p = play("GENERIC:SFL_QSPI:VERIFY", TARVIK_DB_F_OP_VERIFY);
            ASSERT_TRUE(p.result.ok) << printed(p.result);
            EXPECT_EQ(p.result.exit_code, COMPARE_FAILED) << printed(p.result);
            EXPECT_TRUE(prints(p.result, "Error: Verification failed on flash at device index #2"))
                << printed(p.result);
            EXPECT_EQ(crc_captures(), crc ? flip.crc_captures : 0u);
        }
    }
    EXPECT_TRUE(rig->violations().empty()) << ::testing::PrintToString(rig->violations());
}

// Flashes addressed with four bytes, one read with dummy clocks: the program's frames take the
// width their pass sets the loader to, whatever stage's body was written before them.
TEST_F(SflJam, FourByteFlashesAreProgrammedAndVerified) {
    for (const char* record : {"SFL_64MB_B", "SFL_32MB_C"}) {
        SCOPED_TRACE(record);
        tarvik_test::reset_all();
        use(record, 16);
        PLAYED p = play("GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        EXPECT_TRUE(rig->flash().image_view(0, 16 * PAGE) == rig->image);
        p = play("GENERIC:SFL_QSPI:VERIFY", TARVIK_DB_F_OP_VERIFY);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        std::vector<u8> flipped = rig->image;
        flipped[15 * PAGE + 200] ^= 0x80;
        rig->flash().poke_image(0, flipped);
        p = play("GENERIC:SFL_QSPI:VERIFY", TARVIK_DB_F_OP_VERIFY);
        EXPECT_EQ(p.result.exit_code, COMPARE_FAILED) << printed(p.result);
        EXPECT_TRUE(rig->violations().empty()) << ::testing::PrintToString(rig->violations());
    }
}

// A flash that fails a page program fails the program as it fails the hardware run, and is left
// as that run leaves it, by the register polls the program makes as it runs: one that stays busy
// through all of the poll's attempts, and one whose flag status shows the failure to the single
// read after the poll.
TEST_F(SflJam, AFailedPageProgramFailsTheProgramAsTheHardwareRun) {
    const struct {
        const char* record;
        SIM_SERIAL_FLASH_FAULT fault;
    } rows[] = {
        {"SFL_16MB_A", SIM_SFLASH_FAULT_STUCK_BUSY},
        {"SFL_64MB_B", SIM_SFLASH_FAULT_PROGRAM_FAIL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.record);
        tarvik_test::reset_all();
        use(row.record, 4);
        rig->flash().faults.inject(row.fault, 1);
        rig->chain.element(rig->target).set_flags(TARVIK_DB_F_OP_PROGRAM);
        const RUN_KEY_RESULT hardware = run_key(rig->chain, "GENERIC:SFL_QSPI:PROGRAM", rig->target);
        ASSERT_TRUE(hardware.created);
        EXPECT_FALSE(hardware.result);
        const std::vector<u8> left = rig->flash().image_view(0, 4 * PAGE);

        use(row.record, 4);
        rig->flash().faults.inject(row.fault, 1);
        const PLAYED p = play("GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, COMPARE_FAILED) << printed(p.result);
        EXPECT_TRUE(prints(p.result, "Error: Programming failed on flash at device index #2")) << printed(p.result);
        EXPECT_TRUE(rig->flash().image_view(0, 4 * PAGE) == left) << "the flash as the hardware run leaves it";
    }
}

// A program played on a hub other than the one it was written for fails before it touches the
// flash: it reads the hub and asks for the interface as the hardware run does, and checks what its
// writer took for granted.
TEST_F(SflJam, AProgramOnAnotherHubFailsBeforeItTouchesTheFlash) {
    const struct {
        const char* what;
        void (*change)(Rig& rig, SEAM::HUB_LAYOUT& layout);
    } hubs[] = {
        {"a loader that never grants the interface", [](Rig& r, SEAM::HUB_LAYOUT&) { r.loader.set_grant_after(~0u); }},
        {"the loader behind another node", [](Rig&, SEAM::HUB_LAYOUT& l) { l.node_address = 1; }},
        {"a loader of another version", [](Rig&, SEAM::HUB_LAYOUT& l) { l.ip_version = 2; }},
        {"a hub of another value length", [](Rig&, SEAM::HUB_LAYOUT& l) { l.vir_value_length = 13; }},
    };
    for (const auto& hub : hubs) {
        SCOPED_TRACE(hub.what);
        tarvik_test::reset_all();
        use("SFL_16MB_A", 16);
        hub.change(*rig, layout);
        const std::vector<u8> old = tarvik_test::random_bytes(16 * PAGE, 7);
        rig->flash().poke_image(0, old);
        const PLAYED p = play("GENERIC:SFL_QSPI:ERASE", TARVIK_DB_F_OP_ERASE);
        ASSERT_TRUE(p.written) << tarvik_test::posted_summary();
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, COMPARE_FAILED) << printed(p.result);
        EXPECT_TRUE(prints(p.result, "Error: Access to flash interface is denied at device index #2"))
            << printed(p.result);
        EXPECT_EQ(rig->flash().erase_count(), 0u);
        EXPECT_TRUE(rig->flash().image_view(0, 16 * PAGE) == old);
    }
}

}  // namespace
