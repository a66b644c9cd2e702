// The serial-flash engine's JAM programs played alone on the simulated chain with the flash loader:
// the writer is given the hub layout it cannot read while it writes, and the flash ends up as a
// hardware run leaves it, page by page and in CRC mode alike. The image has more pages than one
// CRC block holds, a short last block, and pages it leaves erased.
#include <algorithm>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "jam_text.h"
#include "prg_flashcat.h"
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
// Exit code of a program that found it cannot go on.
constexpr int FAILED = 11;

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
    // How a run left the flash and the loader: the commands that change the flash (the record's
    // Termination among them; its polls and reads left out), the interface given back and
    // nCONFIG pulsed, and the flash's address mode and status register.
    std::string ending() const {
        static const u8 reads[] = {SIM_SERIAL_FLASH::OP_READ,          SIM_SERIAL_FLASH::OP_FAST_READ,
                                   SIM_SERIAL_FLASH::OP_FAST_READ_4B,  SIM_SERIAL_FLASH::OP_READ_4B,
                                   SIM_SERIAL_FLASH::OP_READ_STATUS,   SIM_SERIAL_FLASH::OP_READ_FLAG_STATUS,
                                   SIM_SERIAL_FLASH::OP_READ_ID};
        std::string text = "writes:";
        for (const std::string& command : rig->flash().commands())
            if (std::count(std::begin(reads), std::end(reads), u8(std::stoul(command.substr(0, 2), nullptr, 16))) == 0)
                text += " [" + command + "]";
        return text + "; granted " + std::to_string(rig->loader.is_granted()) + ", released " +
               std::to_string(rig->loader.get_release_count()) + ", nCONFIG pulsed " +
               std::to_string(rig->fpga->config.get_nconfig_pulses()) + ", 4-byte addresses " +
               std::to_string(rig->flash().is_four_byte_mode()) + ", status " +
               std::to_string(rig->flash().get_status());
    }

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
        // The writer reads no register (the first record's stages read the status): it reports
        // none of the values the program reads.
        EXPECT_EQ(tarvik_test::posted_summary().find(" returned "), std::string::npos)
            << tarvik_test::posted_summary();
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

// A flash that fails a page program or an erase fails the program as it fails the hardware run,
// and is left as that run leaves it, by the register polls the program makes as it runs: one that
// stays busy through all of the poll's attempts, and one whose flag status shows the failure to
// the single read after the poll. An image that no erase command tiles (10,240 bytes) fails an
// erase, alone or before a program, and one of no whole pages fails a program, with the hardware
// run's message and before the flash is touched; so does a record whose read or register action
// the driver refuses (a read with 16 dummy clocks, a Write Enable of 257 data bytes), a verify, a
// program, or the Termination after a blank check. A status poll of the Initialization that never
// matches fails the program before its program pass, and one of the Termination fails it after its
// blank check, with the hardware run's line on the stage. Whatever failed, the program then ends
// the run as the hardware run does: the record's Termination (the protection set again, the 4-byte
// address mode left), the interface given back and nCONFIG pulsed.
TEST_F(SflJam, AFailedProgramOrEraseFailsTheProgramAsTheHardwareRun) {
    constexpr auto NO_FAULT = SIM_SERIAL_FLASH_FAULT(~0u);
    constexpr u32 ERASE_PROGRAM = TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM;
    const std::string no_erase_fits =
        "Error status: Failed to find erase command with size that fit the total erase size of 10240 bytes";
    const std::string no_write_fits =
        "Error status: Failed to find write command with size that fit the total program size of 10000 bytes";
    const std::string too_many_dummies =
        "Error status: Dummy clock cycle (16) has exceed the maximum value of 15 in Read action";
    const std::string no_write_enable = "Error status: Write Enable failed";
    const std::string not_initialized = "Error status: Failed to initialize flash 1 at device index 2";
    const std::string not_terminated = "Error status: Failed to terminate flash 1 at device index 2";
    std::string too_long;
    for (u32 k = 0; k < 257; ++k) too_long += "00 ";
    // A field the test sets in the record's actions of a type in a stage; none without text.
    struct EDIT {
        u32 stage;
        GFPDB_ACT_TYPE type;
        u32 field;
        const char* text;
    };
    const struct {
        const char* key;
        u32 operation;
        const char* record;
        u32 bytes;  // the image's; an erase that fails takes two of the record's largest blocks
        SIM_SERIAL_FLASH_FAULT fault;
        u32 skip;  // operations of its kind before the one that fails
        std::string message;
        std::string posted;  // the start of a message the hardware run posts
        int exit_code;
        EDIT edit = {0, GFPDB_ACT_TYPE_CUSTOM, 0, nullptr};
    } rows[] = {
        {"GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM, "SFL_16MB_A", 4 * PAGE, SIM_SFLASH_FAULT_STUCK_BUSY, 1,
         "Error: Programming failed on flash at device index #2", "E19117:", COMPARE_FAILED},
        {"GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM, "SFL_64MB_B", 4 * PAGE, SIM_SFLASH_FAULT_PROGRAM_FAIL, 1,
         "Error: Programming failed on flash at device index #2", "E19117:", COMPARE_FAILED},
        {"GENERIC:SFL_QSPI:ERASE", TARVIK_DB_F_OP_ERASE, "SFL_64MB_B", 2048 * PAGE, SIM_SFLASH_FAULT_ERASE_FAIL, 1,
         "Error: Erase failed on flash at device index #2", "E19118:", COMPARE_FAILED},
        {"GENERIC:SFL_QSPI:ERASE", TARVIK_DB_F_OP_ERASE, "SFL_16MB_A", 10240, NO_FAULT, 0, no_erase_fits,
         "E20064:" + no_erase_fits, FAILED},
        {"GENERIC:SFL_QSPI:ERASE", TARVIK_DB_F_OP_ERASE, "SFL_32MB_C", 10240, NO_FAULT, 0, no_erase_fits,
         "E20064:" + no_erase_fits, FAILED},
        {"GENERIC:SFL_QSPI:PROGRAM", ERASE_PROGRAM, "SFL_16MB_A", 10240, NO_FAULT, 0, no_erase_fits,
         "E20064:" + no_erase_fits, FAILED},
        {"GENERIC:SFL_QSPI:PROGRAM", ERASE_PROGRAM, "SFL_32MB_C", 10240, NO_FAULT, 0, no_erase_fits,
         "E20064:" + no_erase_fits, FAILED},
        {"GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM, "SFL_16MB_A", 10000, NO_FAULT, 0, no_write_fits,
         "E20064:" + no_write_fits, FAILED},
        {"GENERIC:SFL_QSPI:VERIFY", TARVIK_DB_F_OP_VERIFY, "SFL_16MB_A", 4 * PAGE, NO_FAULT, 0, too_many_dummies,
         "E20064:" + too_many_dummies, FAILED, {3, GFPDB_ACT_TYPE_READ_DATA, 28, "16"}},
        {"GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM, "SFL_16MB_A", 4 * PAGE, NO_FAULT, 0, no_write_enable,
         "E20064:" + no_write_enable, FAILED, {1, GFPDB_ACT_TYPE_WRITE_REG, 2, too_long.c_str()}},
        {"GENERIC:SFL_QSPI:BLANK_CHECK", TARVIK_DB_F_OP_BLANKCHECK, "SFL_64MB_B", 4 * PAGE, NO_FAULT, 0,
         no_write_enable, "E20064:" + no_write_enable, FAILED, {4, GFPDB_ACT_TYPE_WRITE_REG, 2, too_long.c_str()}},
        {"GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM, "SFL_64MB_B", 4 * PAGE, NO_FAULT, 0, not_initialized,
         "E20064:" + not_initialized, COMPARE_FAILED, {0, GFPDB_ACT_TYPE_READ_REG, 8, "0x04"}},
        {"GENERIC:SFL_QSPI:BLANK_CHECK", TARVIK_DB_F_OP_BLANKCHECK, "SFL_64MB_B", 4 * PAGE, NO_FAULT, 0,
         not_terminated, "E20064:" + not_terminated, COMPARE_FAILED, {4, GFPDB_ACT_TYPE_READ_REG, 8, "0x00"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " on " + row.record + " with " + std::to_string(row.bytes) + " bytes" +
                     (row.edit.text ? ", a field edited" : ""));
        const u32 held = (row.bytes + PAGE - 1) / PAGE * PAGE;
        // An erase has old data to clear.
        const std::vector<u8> old = (row.operation & TARVIK_DB_F_OP_ERASE) ? tarvik_test::random_bytes(held, 7)
                                                                           : std::vector<u8>(held, 0xFF);
        const u32 flags = row.operation | TARVIK_DB_F_PULSE_NCONFIG;
        const auto set_up = [&] {
            use(row.record, held / PAGE);
            rig->flash().record_commands(true);
            rig->desc->set_bv_n_bytes(row.bytes);
            rig->flash().poke_image(0, old);
            if (row.fault != NO_FAULT) rig->flash().faults.inject(row.fault, row.skip);
            if (!row.edit.text) return;
            GFPDB_FLASH* const record = GFPDB_HELPER::get_flash_manager(10, false)->find_by_name(row.record, false);
            for (GFPDB_ACTION* action : *record->stage_group(row.edit.stage)->get_action_list())
                if (action->get_action_type() == row.edit.type) action->set_field(row.edit.field, row.edit.text);
        };
        tarvik_test::reset_all();
        set_up();
        rig->chain.element(rig->target).set_flags(flags);
        const RUN_KEY_RESULT hardware = run_key(rig->chain, row.key, rig->target);
        ASSERT_TRUE(hardware.created);
        EXPECT_FALSE(hardware.result);
        EXPECT_TRUE(std::any_of(hardware.posted.begin(), hardware.posted.end(),
                                [&](const std::string& m) { return m.compare(0, row.posted.size(), row.posted) == 0; }))
            << ::testing::PrintToString(hardware.posted);
        const std::vector<u8> left = rig->flash().image_view(0, held);
        const bool touched = rig->flash().erase_count() + rig->flash().program_count() > 0;
        EXPECT_EQ(touched, row.fault != NO_FAULT);
        const std::string ended = ending();
        EXPECT_NE(ended.find("granted 0, released 1, nCONFIG pulsed 1"), std::string::npos) << ended;

        set_up();
        const PLAYED p = play(row.key, flags);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, row.exit_code) << printed(p.result);
        EXPECT_TRUE(prints(p.result, row.message)) << printed(p.result);
        EXPECT_TRUE(rig->flash().image_view(0, held) == left) << "the flash as the hardware run leaves it";
        EXPECT_EQ(ending(), ended);
        if (!touched) {
            EXPECT_EQ(rig->flash().erase_count() + rig->flash().program_count(), 0u);
        }
    }
}

// An image of whole 4 KiB blocks next to the one above still erases, and is then programmed.
TEST_F(SflJam, AnImageOfWholeEraseBlocksIsErasedAndProgrammed) {
    for (const char* record : {"SFL_16MB_A", "SFL_32MB_C"}) {
        SCOPED_TRACE(record);
        tarvik_test::reset_all();
        use(record, 48);
        rig->flash().poke_image(0, tarvik_test::random_bytes(48 * PAGE, 7));
        const PLAYED p = play("GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 0) << printed(p.result);
        EXPECT_EQ(rig->flash().erase_count(), 3u);
        EXPECT_TRUE(rig->flash().image_view(0, 48 * PAGE) == rig->image);
    }
}

// An image that ends inside its last page: verify and blank check compare that page up to the
// image's end and no further, page by page as the CRC mode takes whole pages only.
TEST_F(SflJam, AShortLastPageIsComparedUpToTheImagesEnd) {
    constexpr u32 HELD = 16 * PAGE, SHORT = HELD - 100;
    use("SFL_16MB_A", 16);
    rig->desc->set_bv_n_bytes(SHORT);
    cfg_test::set_user_ini(81, true);
    const struct {
        const char* what;
        const char* key;
        u32 operation;
        bool holds_image;  // else erased
        u32 changed;       // the byte the flash holds otherwise
        int exit_code;
    } cases[] = {
        {"verify: the image's last byte differs", "GENERIC:SFL_QSPI:VERIFY", TARVIK_DB_F_OP_VERIFY, true, SHORT - 1,
         COMPARE_FAILED},
        {"verify: the byte past the image differs", "GENERIC:SFL_QSPI:VERIFY", TARVIK_DB_F_OP_VERIFY, true, SHORT, 0},
        {"blank check: the range's last byte is programmed", "GENERIC:SFL_QSPI:BLANK_CHECK",
         TARVIK_DB_F_OP_BLANKCHECK, false, SHORT - 1, COMPARE_FAILED},
        {"blank check: the byte past the range is programmed", "GENERIC:SFL_QSPI:BLANK_CHECK",
         TARVIK_DB_F_OP_BLANKCHECK, false, SHORT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> held = c.holds_image ? rig->image : std::vector<u8>(HELD, 0xFF);
        held[c.changed] ^= 0x01;
        rig->flash().poke_image(0, held);
        const PLAYED p = play(c.key, c.operation);
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, c.exit_code) << printed(p.result);
        EXPECT_EQ(crc_captures(), 0u);
    }
    EXPECT_TRUE(rig->violations().empty()) << ::testing::PrintToString(rig->violations());
}

// A program played on a hub other than the one it was written for fails before it touches the
// flash: it reads the hub and asks for the interface as the hardware run does, and checks what its
// writer took for granted. Like that run it then neither gives back nor pulses nCONFIG for an
// interface it was never granted.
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
        const PLAYED p = play("GENERIC:SFL_QSPI:ERASE", TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_PULSE_NCONFIG);
        ASSERT_TRUE(p.written) << tarvik_test::posted_summary();
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, COMPARE_FAILED) << printed(p.result);
        EXPECT_TRUE(prints(p.result, "Error: Access to flash interface is denied at device index #2"))
            << printed(p.result);
        EXPECT_EQ(rig->flash().erase_count(), 0u);
        EXPECT_TRUE(rig->flash().image_view(0, 16 * PAGE) == old);
        EXPECT_EQ(rig->loader.get_release_count(), 0u);
        EXPECT_EQ(rig->fpga->config.get_nconfig_pulses(), 0u);
    }
}

// A program played on a chain other than the one it was written for (the target's IDCODE not the
// one the host had) stops at its chain check, before any scan that reaches the hub or the flash:
// the failure that ends it runs no Termination, gives nothing back and pulses no nCONFIG, whichever
// operation it was written for.
TEST_F(SflJam, AProgramOnAnotherChainStopsBeforeTheHub) {
    const struct {
        const char* key;
        u32 operation;
    } keys[] = {{"GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY},
                {"GENERIC:SFL_QSPI:BLANK_CHECK", TARVIK_DB_F_OP_BLANKCHECK}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        tarvik_test::reset_all();
        use("SFL_16MB_A", 16);
        rig->flash().record_commands(true);
        const std::vector<u8> old = tarvik_test::random_bytes(16 * PAGE, 7);
        rig->flash().poke_image(0, old);
        *rig->chain.element(rig->target).get_jtag_info() = TARVIK_JTAG_INFO(10, sfl_rig::IDCODE + 1, 0xFFFFFFFF);
        const PLAYED p = play(k.key, k.operation | TARVIK_DB_F_PULSE_NCONFIG);
        ASSERT_TRUE(p.written) << tarvik_test::posted_summary();
        ASSERT_TRUE(p.result.ok) << printed(p.result);
        EXPECT_EQ(p.result.exit_code, 6) << printed(p.result);
        ASSERT_FALSE(p.result.printed.empty());
        EXPECT_EQ(p.result.printed.front().rfind("Error: The device chain does not match the program's.", 0), 0u)
            << printed(p.result);
        EXPECT_TRUE(rig->loader.vir_values().empty()) << ::testing::PrintToString(rig->loader.vir_values());
        EXPECT_EQ(rig->loader.get_request_count(), 0u);
        EXPECT_TRUE(rig->flash().commands().empty()) << ::testing::PrintToString(rig->flash().commands());
        EXPECT_TRUE(rig->flash().image_view(0, 16 * PAGE) == old);
        EXPECT_EQ(rig->loader.get_release_count(), 0u);
        EXPECT_EQ(rig->fpga->config.get_nconfig_pulses(), 0u);
    }
}

}  // namespace
