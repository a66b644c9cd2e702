// The serial-flash engine's operations: erase, program, verify, blank-check and examine through
// the loader, on the hardware back-end over the simulated hub, loader and flashes. The tests look
// at what the flashes hold.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "sfl_rig.h"
#include "tarvik_test.h"

namespace {

using namespace sfl_rig;

const bool reset_flashcat = tarvik_test::add_reset([] { flashcat_test::reset(); });

constexpr u32 ERASE = 0x2, BLANK = 0x4, PROGRAM = 0x1, VERIFY = 0x8, EXAMINE = 0x10;

class SflQspiRun : public tarvik_test::TarvikTest {};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::vector<std::string>& list, const std::string& prefix) {
    return size_t(std::count_if(list.begin(), list.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// A record like the built-in 3-byte one, with the fields a test changes.
struct RECORD {
    std::string name = "SFL_TEST";
    u32 size = 1u << 20;
    u32 id = 0x14305A;
    std::string page_size = "256";
    std::string write_data;     // the Write Data action's own data
    std::string write_address;  // and address
    std::string read_dummy = "0";
    std::string read_expected, read_mask, read_length, read_address;
    bool program_start = true;  // the Program list has its "start"
};

GFPDB_FLASH* add_record(const RECORD& r) {
    GFPDB_FLASH* f = flashcat_test::add_flash(10, r.name, r.size, r.id, 0xFFFFFF);
    const std::vector<std::pair<u32, std::string>> wren{{0, "Write Enable"}, {1, "0x06"}, {3, "0"}};
    const std::vector<std::pair<u32, std::string>> poll{{5, "Read Status"}, {6, "0x05"}, {7, "1"}, {8, "0x00"},
                                                        {9, "0x01"}, {10, "5000"}, {11, "0"}};
    flashcat_test::add_marker(f, 2, "start");
    flashcat_test::add_action(f, 2, GFPDB_ACT_TYPE_WRITE_REG, wren);
    flashcat_test::add_action(f, 2, GFPDB_ACT_TYPE_ERASE,
                              {{31, "Erase 64K"}, {32, "0xD8"}, {34, "65536"}, {35, "3"}, {36, "0"}});
    flashcat_test::add_action(f, 2, GFPDB_ACT_TYPE_ERASE,
                              {{31, "Erase 4K"}, {32, "0x20"}, {34, "4096"}, {35, "3"}, {36, "0"}});
    flashcat_test::add_action(f, 2, GFPDB_ACT_TYPE_READ_REG, poll);
    flashcat_test::add_marker(f, 2, "end");
    if (r.program_start) flashcat_test::add_marker(f, 1, "start");
    flashcat_test::add_action(f, 1, GFPDB_ACT_TYPE_WRITE_REG, wren);
    flashcat_test::add_action(f, 1, GFPDB_ACT_TYPE_WRITE_DATA,
                              {{13, "Page Program"},
                               {14, "0x02"},
                               {15, r.write_address},
                               {16, r.write_data},
                               {17, r.page_size},
                               {18, "3"},
                               {19, "0"}});
    flashcat_test::add_action(f, 1, GFPDB_ACT_TYPE_READ_REG, poll);
    if (r.program_start) flashcat_test::add_marker(f, 1, "end");
    flashcat_test::add_action(f, 3, GFPDB_ACT_TYPE_READ_DATA,
                              {{21, "Read"},
                               {22, r.read_dummy == "0" ? "0x03" : "0x0B"},
                               {23, r.read_address},
                               {24, r.read_length},
                               {25, r.read_expected},
                               {26, r.read_mask},
                               {27, "3"},
                               {28, r.read_dummy},
                               {29, "0"}});
    return f;
}

// A rig whose flash and descriptor follow `record`, the image filled from `seed`.
struct FLASH_RUN : Rig {
    FLASH_RUN(const OPTIONS& o, u32 image_bytes, u32 seed = 3) : Rig(o) {
        image.assign(image_bytes, 0);
        std::mt19937 gen(seed);
        for (auto& b : image) b = u8(gen() | 0x01);  // never a blank page by chance
        desc->set_bv(image.data());
        desc->set_bv_n_bytes(image.size());
    }
    // init, execute when init held, terminate; what terminate was given.
    bool run(u32 flags, TARVIK::PROGRESS_FUNC progress = nullptr, bool* cancel = nullptr) {
        chain.element(target).set_flags(flags);
        engine = std::make_unique<TARVIK_DO_SFL_QSPI>(&chain.elements, target, chain.handle(),
                                                      TARVIK_ENGINE_TYPE_SFL_QSPI, TARVIK_API_TYPE_PGM, progress,
                                                      cancel, i32(chain.sim.get_jtag_clock()), nullptr);
        bool ok = engine->init();
        if (ok) ok = engine->execute();
        engine->terminate(ok);
        return ok;
    }
    std::vector<u8> flash_image(u32 address, u32 n, u32 index = 0) { return flash(index).image_view(address, n); }
    std::vector<u8> image_part(u32 address, u32 n) { return std::vector<u8>(image.begin() + address, image.begin() + address + n); }
    u32 loader_scans(u32 vir, u32 length) {
        u32 n = 0;
        for (const auto& e : loader.events()) n += e.kind == SIM_LOADER_EVENT::VDR && e.value == vir && e.length == length;
        return n;
    }
};

OPTIONS record_options(const std::string& record, u32 n_flashes = 1) {
    OPTIONS o;
    o.record = record;
    o.n_flashes = n_flashes;
    return o;
}

TEST_F(SflQspiRun, EraseProgramVerifyRoundTripLeavesBlankPartsAlone) {
    FLASH_RUN rig(record_options("SFL_16MB_A"), 0x30000);
    // A blank 64 KiB block and a blank page in the image.
    std::fill(rig.image.begin() + 0x10000, rig.image.begin() + 0x20000, 0xFF);
    std::fill(rig.image.begin() + 0x20100, rig.image.begin() + 0x20200, 0xFF);
    // Old data everywhere the image has data.
    rig.flash().poke_image(0, std::vector<u8>(0x10000, 0x5A));
    rig.flash().poke_image(0x20000, std::vector<u8>(0x100, 0x00));
    rig.flash().record_commands(true);
    ASSERT_TRUE(rig.run(ERASE | PROGRAM | VERIFY)) << tarvik_test::posted_summary();
    EXPECT_EQ(rig.flash_image(0, 0x30000), rig.image);
    const auto& cmds = rig.flash().commands();
    EXPECT_EQ(count_of(cmds, "D8 "), 2u);
    EXPECT_EQ(count_of(cmds, "D8 00010000"), 0u);
    EXPECT_EQ(count_of(cmds, "02 "), 0x300u - 0x100u - 1u);
    EXPECT_EQ(count_of(cmds, "02 00020100"), 0u);
    EXPECT_TRUE(rig.violations().empty()) << rig.violations().front();
    const std::string posted = tarvik_test::posted_summary();
    EXPECT_TRUE(has(posted, "Erasing flash 1 at device index 1")) << posted;
    EXPECT_TRUE(has(posted, "Programming flash 1 at device index 1")) << posted;
    EXPECT_TRUE(has(posted, "Verifying flash 1 at device index 1")) << posted;

    // One corrupted byte: verify names its page.
    tarvik_test::reset_all();
    std::vector<u8> byte = rig.flash_image(0x2345, 1);
    byte[0] = u8(byte[0] & 0xF0);
    if (byte[0] == rig.image[0x2345]) byte[0] = 0;
    rig.flash().poke_image(0x2345, byte);
    EXPECT_FALSE(rig.run(VERIFY));
    EXPECT_TRUE(has(tarvik_test::posted_summary(), "E19107:")) << tarvik_test::posted_summary();
    EXPECT_TRUE(has(tarvik_test::posted_summary(), "flash 1 at address 0x00002300")) << tarvik_test::posted_summary();
}

// Erase and program skip what the image leaves blank; old data there must still go, and a block
// already blank is read, not erased.
TEST_F(SflQspiRun, EraseAndProgramLeaveTheImageWhereItIsBlankAndTheFlashHeldOldData) {
    struct Case {
        const char* name;
        u32 old_at;  // one old byte in the blank block (0: none)
        size_t erases_of_blank_block;
    };
    const Case cases[] = {{"old data at the block's last page", 0x1FFFF, 1}, {"old data at its start", 0x10000, 1},
                          {"already blank", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvik_test::reset_all();
        FLASH_RUN rig(record_options("SFL_16MB_A"), 0x30000);
        std::fill(rig.image.begin() + 0x10000, rig.image.begin() + 0x20000, 0xFF);
        rig.flash().poke_image(0, std::vector<u8>(0x30000, 0xFF));
        if (c.old_at) rig.flash().poke_image(c.old_at, std::vector<u8>(1, 0x00));
        rig.flash().record_commands(true);
        ASSERT_TRUE(rig.run(ERASE | PROGRAM)) << tarvik_test::posted_summary();
        EXPECT_EQ(rig.flash_image(0, 0x30000), rig.image);
        EXPECT_EQ(count_of(rig.flash().commands(), "D8 00010000"), c.erases_of_blank_block);
        EXPECT_TRUE(rig.violations().empty()) << rig.violations().front();
    }
}

// The start address and byte count may come from settings: a start without its count selects data
// past the image's end, which the user is told instead of the run stopping inside the library.
TEST_F(SflQspiRun, AStartAddressSettingWithoutItsByteCountIsRefusedBeforeAnyCommand) {
    FLASH_RUN rig(record_options("SFL_16MB_A"), 0x20000);
    cfg_test::set("PGM_QSPI_START_ADDRESS", "0x10000");
    rig.flash().record_commands(true);
    EXPECT_FALSE(rig.run(ERASE | PROGRAM));
    EXPECT_TRUE(has(tarvik_test::posted_summary(),
                    "Start address 0x00010000 and byte count 0x00020000 (PGM_QSPI_START_ADDRESS, PGM_QSPI_BYTE_COUNT) "
                    "select data past the end of the flash image file (0x00020000 bytes)"))
        << tarvik_test::posted_summary();
    EXPECT_EQ(count_of(rig.flash().commands(), "D8 "), 0u);
    EXPECT_EQ(count_of(rig.flash().commands(), "02 "), 0u);
}

// A flash that is not what the run expects, checked page by page and by CRC: the run ends false
// with the error of its step. This record polls only the busy bit of the status register, which
// says nothing of how a write or erase ended: a failed one is found by the verify or blank check
// after it.
TEST_F(SflQspiRun, DeviceFaultsFailTheRun) {
    struct Case {
        const char* name;
        u32 flags;
        std::function<void(FLASH_RUN&)> fault;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"blank check, one bit programmed", BLANK,
         [](FLASH_RUN& rig) { rig.flash().poke_image(0x4321, {0xF7}); }, "E19106:"},
        {"blank check, the last byte programmed", BLANK,
         [](FLASH_RUN& rig) { rig.flash().poke_image(0x7FFF, {0x7F}); }, "E19106:"},
        {"verify, the last byte wrong", VERIFY,
         [](FLASH_RUN& rig) {
             rig.flash().poke_image(0, rig.image);
             rig.flash().poke_image(0x7FFF, {u8(rig.image[0x7FFF] ^ 0x40)});
         },
         "E19107:"},
        {"verify, the last byte of a part page wrong", VERIFY,
         [](FLASH_RUN& rig) {
             rig.image.resize(0x7FC9);
             rig.desc->set_bv(rig.image.data());
             rig.desc->set_bv_n_bytes(rig.image.size());
             rig.flash().poke_image(0, rig.image);
             rig.flash().poke_image(0x7FC8, {u8(rig.image[0x7FC8] ^ 0x01)});
         },
         "E19107:"},
        {"verify, old data where the image is blank", VERIFY,
         [](FLASH_RUN& rig) {
             std::fill(rig.image.begin() + 0x1000, rig.image.begin() + 0x1100, 0xFF);
             rig.flash().poke_image(0, rig.image);
             rig.flash().poke_image(0x1010, {0x00});
         },
         "E19107:"},
        {"a page write fails, verify finds it", PROGRAM | VERIFY,
         [](FLASH_RUN& rig) { rig.flash().faults.inject(SIM_SFLASH_FAULT_PROGRAM_FAIL, 5); }, "E19107:"},
        {"an erase fails, blank check finds it", ERASE | BLANK,
         [](FLASH_RUN& rig) {
             rig.flash().poke_image(0, rig.image);
             rig.flash().faults.inject(SIM_SFLASH_FAULT_ERASE_FAIL);
         },
         "E19106:"},
    };
    for (bool crc : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(crc ? "CRC: " : "pages: ") + c.name);
            tarvik_test::reset_all();
            cfg_test::set_user_ini(81, crc);
            FLASH_RUN rig(record_options("SFL_16MB_A"), 0x8000);
            c.fault(rig);
            EXPECT_FALSE(rig.run(c.flags));
            EXPECT_TRUE(has(tarvik_test::posted_summary(), c.error)) << tarvik_test::posted_summary();
            EXPECT_EQ(rig.flash().faults.pending(), 0u);
            EXPECT_FALSE(rig.loader.is_granted());
        }
    }
}

TEST_F(SflQspiRun, FlagsPickTheStepsAndTerminationAlwaysRuns) {
    struct ROW {
        const char* name;
        u32 flags;
        bool preload;  // the flash holds the image before the run
        bool old_data;  // the flash holds other data before the run
        bool ok;
        bool holds_image;
    };
    const ROW rows[] = {
        {"verify only", VERIFY, true, false, true, true},
        {"examine only", EXAMINE, true, false, true, true},
        {"erase and program", ERASE | PROGRAM, false, true, true, true},
        {"none", 0, false, true, true, false},
        {"program over old data", PROGRAM | VERIFY, false, true, false, false},
    };
    // The image is the flash's first 256 KiB sector, whole for the erase, but blank past its first
    // pages: the steps are those of a full sector, the pages written and read a few.
    const u32 n_bytes = 0x40000;
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.name);
        tarvik_test::reset_all();
        FLASH_RUN rig(record_options("SFL_64MB_B"), n_bytes);
        std::fill(rig.image.begin() + 0x2000, rig.image.end(), 0xFF);
        if (r.preload) rig.flash().poke_image(0, rig.image);
        if (r.old_data) rig.flash().poke_image(0, std::vector<u8>(n_bytes, 0x3C));
        if (r.flags & EXAMINE) rig.desc->set_bv(nullptr);
        EXPECT_EQ(rig.run(r.flags), r.ok) << tarvik_test::posted_summary();
        EXPECT_EQ(rig.flash_image(0, n_bytes) == rig.image, r.holds_image);
        if (r.flags & EXAMINE) {
            ASSERT_NE(rig.desc->get_bv(), nullptr);
            EXPECT_TRUE(std::equal(rig.image.begin(), rig.image.end(), rig.desc->get_bv()));
        }
        // Termination set the protection again; the interface was given back.
        EXPECT_EQ(rig.flash().get_status() & 0x1C, 0x1C);
        EXPECT_FALSE(rig.loader.is_granted());
        EXPECT_EQ(rig.loader.get_release_count(), 1u);
        const auto v = rig.violations();
        if (r.ok) {
            EXPECT_TRUE(v.empty()) << v.front();
        } else {
            EXPECT_FALSE(v.empty());
        }
    }
}

TEST_F(SflQspiRun, EraseBlocksAreTheLargestThatTileTheChunk) {
    struct ROW {
        u32 start, length;
        size_t sectors, small;
        const char* message;
    };
    const ROW rows[] = {
        {0, 0x30000, 3, 0, nullptr},
        {0, 0x11000, 0, 17, nullptr},
        {0x1000, 0x20000, 0, 32, nullptr},
        {0, 0x800, 0, 0, "Failed to find erase command with size that fit the total erase size of 2048 bytes"},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.length);
        tarvik_test::reset_all();
        add_record(RECORD());
        FLASH_RUN rig(record_options("SFL_TEST"), r.start + r.length);
        if (r.start) {
            cfg_test::set("PGM_QSPI_START_ADDRESS", std::to_string(r.start));
            cfg_test::set("PGM_QSPI_BYTE_COUNT", std::to_string(r.length));
        }
        rig.flash().record_commands(true);
        EXPECT_EQ(rig.run(ERASE), r.message == nullptr);
        EXPECT_EQ(count_of(rig.flash().commands(), "D8 "), r.sectors);
        EXPECT_EQ(count_of(rig.flash().commands(), "20 "), r.small);
        if (r.message) { EXPECT_TRUE(has(tarvik_test::posted_summary(), r.message)) << tarvik_test::posted_summary(); }
        if (r.start) { EXPECT_EQ(count_of(rig.flash().commands(), "20 00000000"), 0u); }
        EXPECT_TRUE(rig.violations().empty());
    }
}

TEST_F(SflQspiRun, ActionChecksStopBeforeAnyPage) {
    struct ROW {
        const char* name;
        RECORD record;
        u32 image_bytes;
        u32 flags;
        bool ok;
        const char* message;
        u32 start = 0;  // the image's part to program starts here (a setting)
    };
    auto rec = [](auto change) {
        RECORD r;
        change(r);
        return r;
    };
    const ROW rows[] = {
        {"page of 512", rec([](RECORD& r) { r.page_size = "512"; }), 0x1000, PROGRAM, false,
         "Page size must equal to 256 bytes in Page Program action"},
        {"image not in pages", rec([](RECORD&) {}), 0x1080, PROGRAM, false,
         "Failed to find write command with size that fit the total program size of 4224 bytes"},
        {"own data past the flash",
         rec([](RECORD& r) {
             r.size = 0x100;
             for (int i = 0; i < 0x101; ++i) r.write_data += "0x11 ";
         }),
         0x100, PROGRAM, false, "Data length (257 bytes) has exceed the size of flash in Page Program action"},
        {"own address past the flash",
         rec([](RECORD& r) {
             r.write_data = "0x12 0x34";
             r.write_address = "0xFFF80";
         }),
         0x1000, PROGRAM, false,
         "Address (0xFFF80) and data length (256 bytes) has exceed the size of flash in Page Program action"},
        {"no start in the program list", rec([](RECORD& r) { r.program_start = false; }), 0x1000, PROGRAM, false,
         "Failed to find write command with size that fit the total program size of 4096 bytes"},
        // A page written from inside a page wraps round onto that page's start.
        {"image not on a page", rec([](RECORD&) {}), 0x1000, PROGRAM, false,
         "Address (0x00000080) does not start a page of 256 bytes in Page Program action", 0x80},
        {"own address not on a page",
         rec([](RECORD& r) {
             r.write_data = "0x12 0x34";
             r.write_address = "0x2010";
         }),
         0x1000, PROGRAM, false, "Address (0x00002010) does not start a page of 256 bytes in Page Program action"},
        {"16 dummy clocks", rec([](RECORD& r) { r.read_dummy = "16"; }), 0x1000, VERIFY, false,
         "Dummy clock cycle (16) has exceed the maximum value of 15 in Read action"},
        {"verify past the image", rec([](RECORD& r) { r.read_length = "0x2000"; }), 0x1000, VERIFY, false,
         "No programming file data from address 0x00000000 (8192 bytes) for Read action"},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.name);
        tarvik_test::reset_all();
        add_record(r.record);
        FLASH_RUN rig(record_options("SFL_TEST"), r.image_bytes);
        if (r.start) {
            cfg_test::set("PGM_QSPI_START_ADDRESS", std::to_string(r.start));
            cfg_test::set("PGM_QSPI_BYTE_COUNT", std::to_string(r.image_bytes - r.start - 0x80));
        }
        EXPECT_EQ(rig.run(r.flags), r.ok) << tarvik_test::posted_summary();
        EXPECT_TRUE(has(tarvik_test::posted_summary(), r.message)) << tarvik_test::posted_summary();
        EXPECT_EQ(rig.loader_scans(0x041, 2108), 0u);
        EXPECT_EQ(rig.loader_scans(0x081, 2108), 0u);
    }
}

TEST_F(SflQspiRun, OwnDataAndExpectedDataOfTheActions) {
    // A Write Data action with its own bytes programs them at its address, the page's tail erased.
    RECORD own;
    own.write_data = "0x12 0x34 0x56";
    own.write_address = "0x2000";
    own.read_address = "0x2000";
    own.read_length = "4";
    own.read_expected = "0x12 0x30 0x56 0xFF";
    own.read_mask = "0xFF 0xF0 0xFF 0xFF";  // hides the low nibble that differs
    add_record(own);
    FLASH_RUN rig(record_options("SFL_TEST"), 0x1000);
    cfg_test::set_user_ini(81, true);  // own expected data never reads in CRC mode
    ASSERT_TRUE(rig.run(PROGRAM | VERIFY)) << tarvik_test::posted_summary();
    std::vector<u8> want(0x100, 0xFF);
    want[0] = 0x12;
    want[1] = 0x34;
    want[2] = 0x56;
    EXPECT_EQ(rig.flash_image(0x2000, 0x100), want);
    EXPECT_TRUE(rig.flash().is_erased(0, 0x2000));
    EXPECT_FALSE(has(tarvik_test::posted_summary(), "with CRC"));
    EXPECT_TRUE(rig.violations().empty());

    // Fast read with 15 dummy clocks: the data starts 15 clocks later in the frame.
    tarvik_test::reset_all();
    RECORD fast;
    fast.read_dummy = "15";
    add_record(fast);
    OPTIONS o = record_options("SFL_TEST");
    o.dummy = 15;
    FLASH_RUN quick(o, 0x1000);
    quick.flash().poke_image(0, quick.image);
    EXPECT_TRUE(quick.run(VERIFY)) << tarvik_test::posted_summary();
    EXPECT_TRUE(quick.violations().empty());
}

}  // namespace

namespace {

using namespace sfl_rig;

class SflQspiPasses : public tarvik_test::TarvikTest {};

TEST_F(SflQspiPasses, CascadedFlashesTakeTheirPartOfAPassAcrossTheBoundary) {
    constexpr u32 MB32 = 32u << 20;
    FLASH_RUN rig(record_options("SFL_32MB_C", 2), 0x100);
    // The image fills both flashes; only 64 KiB each side of the boundary hold data.
    rig.image.assign(2 * size_t(MB32), 0xFF);
    std::mt19937 gen(9);
    for (u32 i = MB32 - 0x10000; i < MB32 + 0x10000; ++i) rig.image[i] = u8(gen() | 1);
    rig.desc->set_bv(rig.image.data());
    rig.desc->set_bv_n_bytes(rig.image.size());
    rig.flash(0).record_commands(true);
    rig.flash(1).record_commands(true);
    // The erase reads every block the image leaves blank, some 130,000 pages.
    rig.loader.set_event_limit(size_t(1) << 20);
    ASSERT_TRUE(rig.run(ERASE | PROGRAM)) << tarvik_test::posted_summary();
    EXPECT_EQ(rig.loader.events_dropped(), 0u);
    EXPECT_EQ(rig.flash_image(MB32 - 0x10000, 0x10000, 0), rig.image_part(MB32 - 0x10000, 0x10000));
    EXPECT_EQ(rig.flash_image(0, 0x10000, 1), rig.image_part(MB32, 0x10000));
    // Addresses within each flash; each flash in 4-byte mode after its Initialization.
    EXPECT_EQ(count_of(rig.flash(0).commands(), "D8 01FF0000"), 1u);
    EXPECT_EQ(count_of(rig.flash(1).commands(), "D8 00000000"), 1u);
    EXPECT_EQ(count_of(rig.flash(0).commands(), "D8 "), 1u);
    EXPECT_EQ(count_of(rig.flash(1).commands(), "D8 "), 1u);
    std::vector<u32> selects;
    for (const auto& e : rig.loader.events())
        if (e.kind == SIM_LOADER_EVENT::CHIP_SELECT) selects.push_back(e.value);
    // Initialization, erase, program and Termination each walk flash 1, then flash 2.
    EXPECT_EQ(selects, (std::vector<u32>{0, 1, 0, 1, 0, 1, 0, 1}));
    const std::string posted = tarvik_test::posted_summary();
    EXPECT_TRUE(has(posted, "Erasing flash 1 at device index 1")) << posted;
    EXPECT_TRUE(has(posted, "Erasing flash 2 at device index 1")) << posted;
    EXPECT_TRUE(has(posted, "Programming flash 2 at device index 1")) << posted;
    EXPECT_TRUE(rig.violations().empty()) << rig.violations().front();
}

// The loader selects one of three flashes; a file for none or more ends the run before any flash
// is selected, the interface still given back.
TEST_F(SflQspiPasses, CascadedCountsTheLoaderCannotSelectAreRefused) {
    for (u32 count : {0u, 4u}) {
        SCOPED_TRACE(count);
        tarvik_test::reset_all();
        FLASH_RUN rig(record_options("SFL_32MB_C", 3), 0x100);
        rig.desc->set_bv(nullptr);
        rig.desc->set_bv_n_bytes(u64{count} * (32u << 20));
        rig.desc->set_cascaded_count(count);
        rig.loader.set_count_field(4);
        EXPECT_FALSE(rig.run(ERASE));
        const std::string posted = tarvik_test::posted_summary();
        EXPECT_TRUE(has(posted, "Device at index 1 does not support " + std::to_string(count) +
                                    " cascaded flash devices"))
            << posted;
        for (const auto& e : rig.loader.events()) EXPECT_NE(e.kind, SIM_LOADER_EVENT::CHIP_SELECT);
        EXPECT_FALSE(rig.loader.is_granted());
        EXPECT_TRUE(rig.violations().empty());
    }
}

TEST_F(SflQspiPasses, CrcModeChecksBlocksOfPagesAndNamesTheFailingPage) {
    cfg_test::set_user_ini(81, true);
    FLASH_RUN rig(record_options("SFL_16MB_A"), 600 * 256);
    rig.flash().poke_image(0, rig.image);
    ASSERT_TRUE(rig.run(VERIFY)) << tarvik_test::posted_summary();
    EXPECT_TRUE(has(tarvik_test::posted_summary(), "Verifying flash 1 with CRC at device index 1"))
        << tarvik_test::posted_summary();
    EXPECT_EQ(rig.loader_scans(0x089, 8192), 2u);
    EXPECT_TRUE(rig.violations().empty());

    tarvik_test::reset_all();
    cfg_test::set_user_ini(81, true);
    std::vector<u8> byte = rig.flash_image(530 * 256 + 17, 1);
    byte[0] = u8(~byte[0] & 0xFE);
    rig.flash().poke_image(530 * 256 + 17, byte);
    EXPECT_FALSE(rig.run(VERIFY));
    EXPECT_TRUE(has(tarvik_test::posted_summary(), "flash 1 at address 0x00021200")) << tarvik_test::posted_summary();

    tarvik_test::reset_all();
    cfg_test::set_user_ini(81, true);
    EXPECT_FALSE(rig.run(BLANK));
    EXPECT_TRUE(has(tarvik_test::posted_summary(), "Blank-checking flash 1 with CRC at device index 1"));
    EXPECT_TRUE(has(tarvik_test::posted_summary(), "E19106:")) << tarvik_test::posted_summary();

    // Examine reads page by page whatever the switch says.
    tarvik_test::reset_all();
    cfg_test::set_user_ini(81, true);
    rig.desc->set_bv(nullptr);
    rig.loader.clear_events();
    EXPECT_TRUE(rig.run(EXAMINE));
    EXPECT_TRUE(has(tarvik_test::posted_summary(), "Examining flash 1 at device index 1"));
    EXPECT_EQ(rig.loader_scans(0x089, 8192), 0u);
}

TEST_F(SflQspiPasses, ExamineReadsPagesIntoTheDescriptorInImageOrder) {
    FLASH_RUN rig(record_options("SFL_16MB_A"), 0x300);
    rig.flash().poke_image(0, rig.image);
    const std::vector<u8> image = rig.image;
    rig.desc->set_bv(nullptr);
    rig.loader.clear_events();
    ASSERT_TRUE(rig.run(EXAMINE)) << tarvik_test::posted_summary();
    EXPECT_EQ(rig.loader_scans(0x081, 2108), 3u);
    ASSERT_NE(rig.desc->get_bv(), nullptr);
    EXPECT_TRUE(rig.desc->owns_bv());
    EXPECT_EQ(std::vector<u8>(rig.desc->get_bv(), rig.desc->get_bv() + 0x300), image);
    EXPECT_TRUE(rig.violations().empty());

    // A pass shorter than the descriptor's image (a byte count setting): the descriptor still
    // holds every byte it answers for, those past the pass erased.
    tarvik_test::reset_all();
    cfg_test::set("PGM_QSPI_BYTE_COUNT", "0x100");
    rig.desc->set_bv(nullptr);
    ASSERT_TRUE(rig.run(EXAMINE)) << tarvik_test::posted_summary();
    ASSERT_EQ(rig.desc->get_bv_n_bytes_from_address(0), 0x300u);
    std::vector<u8> want(0x300, 0xFF);
    std::copy(image.begin(), image.begin() + 0x100, want.begin());
    EXPECT_EQ(std::vector<u8>(rig.desc->get_bv(), rig.desc->get_bv() + 0x300), want);
}

u32 progress_calls = 0;
bool* cancel_flag = nullptr;
void cancel_after_three(unsigned) {
    if (++progress_calls == 3 && cancel_flag) *cancel_flag = true;
}

TEST_F(SflQspiPasses, CancelAndStuckFlashEndTheRunWithTerminationAndRelease) {
    {
        FLASH_RUN rig(record_options("SFL_64MB_B"), 0x10000);
        bool cancel = false;
        progress_calls = 0;
        cancel_flag = &cancel;
        EXPECT_FALSE(rig.run(PROGRAM, cancel_after_three, &cancel));
        cancel_flag = nullptr;
        EXPECT_TRUE(cancel);
        // A few pages went out before the cancel, none after.
        EXPECT_LT(rig.loader_scans(0x041, 2108), 20u);
        EXPECT_GT(rig.flash().program_count(), 0u);
        EXPECT_EQ(rig.flash().get_status() & 0x1C, 0x1C);
        EXPECT_FALSE(rig.loader.is_granted());
        EXPECT_TRUE(rig.violations().empty());
    }
    tarvik_test::reset_all();
    FLASH_RUN rig(record_options("SFL_64MB_B"), 0x10000);
    rig.flash().faults.inject(SIM_SFLASH_FAULT_STUCK_BUSY, 1);  // the first page after the unprotect
    EXPECT_FALSE(rig.run(PROGRAM));
    const std::string posted = tarvik_test::posted_summary();
    EXPECT_TRUE(has(posted, "Read Flag Status returned 0x00 is mismatch with the expected data (0x80)")) << posted;
    EXPECT_TRUE(has(posted, "E19117:")) << posted;
    EXPECT_TRUE(has(posted, "flash 1 at address 0x00000000")) << posted;
    EXPECT_TRUE(has(posted, "Failed to terminate flash 1 at device index 1")) << posted;
    EXPECT_FALSE(rig.loader.is_granted());
    EXPECT_EQ(rig.loader_scans(0x041, 2108), 1u);
}

}  // namespace

namespace {

using namespace sfl_rig;

TEST_F(SflQspiPasses, JtagErrorOnAPageNamesItsAddress) {
    // Where the page scans are: the longest run of data scans without an instruction between.
    auto page_scan = [](const std::vector<SIM_CALL>& calls, u32 page) {
        u32 dr = 0, streak_start = 0, streak = 0, best_start = 0, best = 0;
        for (const SIM_CALL& c : calls) {
            if (c.op == SIM_OP_SEND_INSTRUCTION) streak = 0;
            if (c.op != SIM_OP_SEND_DR) continue;
            if (streak++ == 0) streak_start = dr;
            if (streak > best) {
                best = streak;
                best_start = streak_start;
            }
            ++dr;
        }
        return best_start + page;
    };
    FLASH_RUN dry(record_options("SFL_16MB_A"), 0x4000);
    dry.flash().poke_image(0, dry.image);
    dry.chain.sim.record_calls(true);
    ASSERT_TRUE(dry.run(VERIFY)) << tarvik_test::posted_summary();
    const u32 skip = page_scan(dry.chain.sim.get_calls(), 5);

    tarvik_test::reset_all();
    FLASH_RUN rig(record_options("SFL_16MB_A"), 0x4000);
    rig.flash().poke_image(0, rig.image);
    rig.chain.sim.inject_error(SIM_OP_SEND_DR, 87, "cable unplugged", skip);
    EXPECT_FALSE(rig.run(VERIFY));
    const std::string posted = tarvik_test::posted_summary();
    EXPECT_TRUE(has(posted, "flash 1 at address 0x00000500")) << posted;
    EXPECT_TRUE(has(posted, "E18939:")) << posted;
    EXPECT_TRUE(has(posted, "E19107:")) << posted;
    EXPECT_FALSE(rig.loader.is_granted());
}

// Whichever of the first scans fails (the hub's, the request's, the address mode's just after the
// grant, a read's), the run fails and gives back an interface it was granted: none is left held.
// The first, which only clears the hub's instruction, goes unchecked.
TEST_F(SflQspiPasses, AFailedScanNeverLeavesTheInterfaceHeld) {
    for (u32 skip = 1; skip < 40; ++skip) {
        SCOPED_TRACE("the data scan after " + std::to_string(skip) + " others fails");
        tarvik_test::reset_all();
        FLASH_RUN rig(record_options("SFL_16MB_A"), 0x4000);
        rig.flash().poke_image(0, rig.image);
        rig.chain.sim.inject_error(SIM_OP_SEND_DR, 87, "cable unplugged", skip);
        EXPECT_FALSE(rig.run(VERIFY));
        EXPECT_FALSE(rig.loader.is_granted());
    }
}

}  // namespace

namespace {

using namespace sfl_rig;

TEST_F(SflQspiPasses, AnEraseAddressErasesItsWholeRangeAndCrcFailuresAfterBlankPagesNameTheirPage) {
    // The Erase actions give their own address: every block of the range goes, blank image or not.
    {
        GFPDB_FLASH* f = add_record(RECORD());
        for (GFPDB_ACTION* a : *f->stage_group(2)->get_action_list())
            if (a->get_action_type() == GFPDB_ACT_TYPE_ERASE) a->set_field(33, "0x10000");
        FLASH_RUN rig(record_options("SFL_TEST"), 0x20000);
        std::fill(rig.image.begin(), rig.image.end(), 0xFF);
        rig.flash().poke_image(0, std::vector<u8>(0x40000, 0x00));
        ASSERT_TRUE(rig.run(ERASE)) << tarvik_test::posted_summary();
        EXPECT_FALSE(rig.flash().is_erased(0, 0x10000));
        EXPECT_TRUE(rig.flash().is_erased(0x10000, 0x20000));
        EXPECT_FALSE(rig.flash().is_erased(0x30000, 0x10000));
        EXPECT_TRUE(rig.violations().empty());
    }
    // In CRC mode a failure after pages the image leaves blank names its own page.
    tarvik_test::reset_all();
    cfg_test::set_user_ini(81, true);
    FLASH_RUN rig(record_options("SFL_16MB_A"), 0x4000);
    std::fill(rig.image.begin() + 0x100, rig.image.begin() + 0x800, 0xFF);
    rig.flash().poke_image(0, rig.image);
    std::vector<u8> byte = rig.flash_image(0x2A05, 1);
    byte[0] = u8(~byte[0] & 0xFE);
    rig.flash().poke_image(0x2A05, byte);
    EXPECT_FALSE(rig.run(VERIFY));
    EXPECT_TRUE(has(tarvik_test::posted_summary(), "flash 1 at address 0x00002A00")) << tarvik_test::posted_summary();
}

}  // namespace
