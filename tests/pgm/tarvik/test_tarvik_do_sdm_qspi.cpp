// The SDM QSPI engine against a simulated flash behind the SDM's QSPI interface: what the flash
// holds afterwards, what the user is told, and what did not happen after a failure.
#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "drv_partdb.h"
#include "free_watch.h"
#include "qspi_rig.h"
#include "prg_flashcat.h"
#include "sim_sdm_qspi.h"
#include "tarvik_do_sdm_qspi.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_test.h"

namespace {

using qspi_rig::ENGINE;
using qspi_rig::Rig;
using qspi_rig::FLASH_ID;
// One mebibyte of simulated flash, 1 << 20 = 1048576 bytes; the error text for an image one byte
// past it names the flash as 8Mb, since 1048576 * 8 / 2^20 = 8 megabits.
constexpr u32 FLASH_SIZE = 1u << 20;

using Q = SIM_SDM_QSPI;

// All five operations together, so one run posts the five info messages in the order the first
// test expects them.
constexpr u32 OP_ALL = TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_BLANKCHECK | TARVIK_DB_F_OP_PROGRAM |
                       TARVIK_DB_F_OP_VERIFY | TARVIK_DB_F_OP_EXAMINE;

// Calls add_reset once during static initialization; the const bool exists only to force that
// call. The callback clears the flash catalogue and the part database, so rows that add or remove
// flash records leave nothing behind.
const bool reset_databases = tarvik_test::add_reset([] {
    flashcat_test::reset();
    partdb_test::reset();
});

// Posted messages of one level, as "id:text" lines.
std::vector<std::string> posted(MSG_LEVEL level) {
    // Filters the captured messages by level and formats them as "id:text", for example
    // "19096:Programming flash 1 at device index 1/...".
    std::vector<std::string> out;
    for (const auto& m : msg_test::posted())
        if (m.level == level) out.push_back(std::to_string(m.id) + ":" + m.text);
    return out;
}

// Whether a line has the id of "id:fragment" and the fragment somewhere in its text.
bool contains(const std::vector<std::string>& lines, const std::string& needle) {
    // With "19107:flash 1 at" the id is "19107:", colon included, and the fragment is searched
    // only after it, so it has to be in the text and not in the number. Without a colon, find
    // gives npos, npos + 1 wraps to 0, the id is empty and the whole needle may match anywhere. An
    // empty fragment, as in "18947:", matches any line with that id.
    const size_t colon = needle.find(':');
    const std::string id = needle.substr(0, colon + 1);
    const std::string fragment = needle.substr(colon + 1);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.compare(0, id.size(), id) == 0 && l.find(fragment, id.size()) != std::string::npos;
    });
}

// Empty fixture; all setup and teardown come from TarvikTest.
class QspiEngine : public tarvik_test::TarvikTest {};

// Both counts zero means the engine stopped before it sent either command; it is the check for
// rows where opening the interface is refused.
void no_open(Rig& r) {
    EXPECT_EQ(r.sdm.count(Q::QSPI_SET_CS), 0u);
    EXPECT_EQ(r.sdm.count(Q::QSPI_CLOSE), 0u);
}

// Nothing reached the flash's contents or registers.
void nothing_written(Rig& r) {
    // Streams the command code into the failure message so a failing count names which of the four
    // codes showed up.
    for (u32 code : {Q::QSPI_ERASE, Q::QSPI_WRITE, Q::QSPI_WRITE_FAST, Q::QSPI_WRITE_DEVICE_REG})
        EXPECT_EQ(r.sdm.count(code), 0u) << code;
}

// Compares the flash from r.start over image.size() - r.start bytes with the rig's image part;
// with a 0x40000-byte image and start 0 that is all 0x40000 bytes.
void image_right(Rig& r) { EXPECT_EQ(r.flash_bytes(r.start, u32(r.image.size()) - r.start), r.image_part()); }

// slow(true) sets fast verify to "1" and slow(false) sets it to "0"; the rows use slow(false) to
// force verifying and blank-checking by plain reads.
void slow(bool fast_verify) { cfg_test::set("PGM_QSPI_FAST_VERIFY", fast_verify ? "1" : "0"); }

// Runs 2 x 2 x 2 = 8 combinations of fast program, fast verify and a start address of 0 or
// 0x20000, each on a freshly reset rig.
TEST_F(QspiEngine, ProgramsVerifiesAndExaminesEveryWay) {
    for (bool fast_program : {true, false}) {
        for (bool fast_verify : {true, false}) {
            for (u32 start : {0u, 0x20000u}) {
                SCOPED_TRACE(std::string("fast program ") + (fast_program ? "on" : "off") + ", fast verify " +
                             (fast_verify ? "on" : "off") + ", start " + std::to_string(start));
                // Resets before the settings are written so that each combination's settings
                // survive into the rig built below.
                tarvik_test::reset_all();
                cfg_test::set("PGM_QSPI_FAST_PROGRAM", fast_program ? "1" : "0");
                cfg_test::set("PGM_QSPI_FAST_VERIFY", fast_verify ? "1" : "0");
                Rig rig(0x40000, start);
                // Whatever the flash held before is gone.
                std::vector<u8> junk(FLASH_SIZE, 0x00);
                // Fills the whole flash with 0x00 rather than the 0xFF an untouched flash holds.
                // Sectors the engine never erased therefore still read zero, which the checks on
                // the bytes before and after the image rely on.
                rig.flash().poke(0, junk.data(), FLASH_SIZE);
                ASSERT_TRUE(rig.run(OP_ALL));
                EXPECT_EQ(rig.flash_bytes(start, 0x40000), rig.image_part());
                // Nothing outside the image's sectors was touched.
                EXPECT_EQ(rig.flash_bytes(start + 0x40000, 0x10000), std::vector<u8>(0x10000, 0x00));
                // With start 0 there is nothing before the image to check.
                if (start != 0) {
                    EXPECT_EQ(rig.flash_bytes(0, start), std::vector<u8>(start, 0x00));
                }
                // Expects no writes inside this 4 KiB window; the window is taken relative to
                // start, so the check holds for both start addresses.
                EXPECT_EQ(rig.writes_in(start + 0x5000, start + 0x6000), 0u);
                // Fast program must send the whole image as a single QSPI_WRITE_FAST; with fast
                // program off there must be none.
                EXPECT_EQ(rig.sdm.count(Q::QSPI_WRITE_FAST), fast_program ? 1u : 0u);
                // Only fast verify may issue SHA-512 reads, so their presence must match the
                // setting exactly.
                EXPECT_EQ(rig.sdm.count(Q::QSPI_READ_SHA512) > 0, fast_verify);
                // Examine leaves the descriptor owning a buffer indexed by flash address, so the
                // image read back sits at get_bv() + start.
                ASSERT_TRUE(rig.desc->owns_bv());
                EXPECT_EQ(std::vector<u8>(rig.desc->get_bv() + start, rig.desc->get_bv() + start + 0x40000),
                          rig.image_part());
                EXPECT_TRUE(posted(MSG_LEVEL_ERROR).empty()) << tarvik_test::posted_summary();
                // Exact vector equality: the five info messages in operation order and no other
                // info message.
                EXPECT_EQ(posted(MSG_LEVEL_INFO),
                          (std::vector<std::string>{"19094:Erasing flash 1 at device index 1/ITARVIK_PERFORMING_ERASE",
                                                    "19095:Blank-checking flash 1 at device index 1/ITARVIK_PERFORMING_BLANK_CHECK",
                                                    "19096:Programming flash 1 at device index 1/ITARVIK_PERFORMING_PROGRAM",
                                                    "19097:Verifying flash 1 at device index 1/ITARVIK_PERFORMING_VERIFY",
                                                    "19098:Examining flash 1 at device index 1/ITARVIK_PERFORMING_EXAMINE"}))
                    << tarvik_test::posted_summary();
                // Whatever combination ran, the interface must be closed after terminate.
                EXPECT_FALSE(rig.sdm.is_open());
                EXPECT_TRUE(rig.engine->api->end_result);
            }
        }
    }
}

// Each fault against the step that handles it: what the user is told, the result, and what the
// engine must not have done afterwards. Only rows that end with the flash right yield true.
TEST_F(QspiEngine, FaultsAreReportedWhereTheyHappen) {
    // One row per fault. setup runs after the rig is made, check runs after terminate, and
    // image_bytes, the last aggregate member, defaults to 0x40000 unless a row gives it.
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        u32 flags;
        bool result;
        const char* message;  // "id:text fragment"; null: no error message
        std::function<void(Rig&)> check;
        u32 image_bytes = 0x40000;
    };
    // PV skips erase, so those rows program over whatever the fresh flash holds; EPV erases first.
    const u32 PV = TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY;
    const u32 EPV = TARVIK_DB_F_OP_ERASE | PV;
    // Write status silent once the stream was armed (the probe before it must pass).
    auto silent_after_stream = [](Rig& r) {
        EVAL_API* api = r.engine->api;
        api->sdm = [&r, api](u32 code, const std::vector<u32>& args) {
            // Points the simulator's clock at the API's time on every call, as the forwarding path
            // needs it for busy timing.
            r.sdm_now = &api->now_us;
            if (code == Q::QSPI_WRITE_STATUS && r.sdm.count(Q::QSPI_WRITE_FAST) > 0) {
                SIM_SDM_ANSWER a;
                a.answered = false;
                return a;
            }
            return r.sdm.handle(code, args);
        };
    };
    // Each row gives the name, the setup, the flags, the expected result, the expected error
    // ("id:fragment", or null for none), the check and an optional image size.
    const Case cases[] = {
        {"wrong sync echo", [](Rig& r) { r.engine->api->sync_echo_xor = 1; }, EPV, false,
         "18952:Synchronization failed", [](Rig& r) { EXPECT_EQ(r.sdm.count(Q::QSPI_OPEN), 0u); }},
        {"open elsewhere", [](Rig& r) { r.sdm.fail_open(1023); }, EPV, false,
         "20194:currently open in another application", no_open},
        {"open not set up", [](Rig& r) { r.sdm.fail_open(1); }, EPV, false,
         "20194:The device is not configured to setup the flash interface", no_open},
        {"open without flash", [](Rig& r) { r.sdm.fail_open(9); }, EPV, false, "20194:The flash is inaccessible",
         no_open},
        // The card interface's own text for code 3 is not the QSPI interface's.
        {"open refused with the card's code", [](Rig& r) { r.sdm.fail_open(3); }, EPV, false,
         "20194:The device refused to open the flash interface with response code 3 (UNKNOWN).", no_open},
        {"open refused otherwise", [](Rig& r) { r.sdm.fail_open(4); }, EPV, false,
         "20194:The device refused to open the flash interface with response code 4 (INVALID_COMMAND_PARAMS).",
         no_open},
        {"open refused with a code nobody named", [](Rig& r) { r.sdm.fail_open(0x155); }, EPV, false,
         "20194:The device refused to open the flash interface with response code 341 (NOT_FOUND).", no_open},
        // Flash sizes past 32 bits reach the engine whole.
        {"4 GiB flash record", [](Rig&) { flashcat_test::add_flash(10, "TEST_QSPI_1MB", 1ull << 32, FLASH_ID, 0xFFFFFF); },
         EPV, true, nullptr,
         [](Rig& r) {
             // 1ull << 32 bytes is 2^32 * 8 / 2^20 = 32768 megabits; the warning must show that
             // full number, which proves the size was not cut to 32 bits before it reached the
             // engine.
             image_right(r);
             EXPECT_TRUE(contains(posted(MSG_LEVEL_WARNING), "18987:is mismatched with flash size (32768Mb)"))
                 << tarvik_test::posted_summary();
         }},
        {"read id unanswered", [](Rig& r) { r.sdm.read_id_silent(true); }, EPV, false,
         "19099:Can't recognize flash's device ID code 0x000000 for device index 1",
         [](Rig& r) { EXPECT_EQ(r.sdm.count(Q::QSPI_CLOSE), 1u); }},
        {"read id without data", [](Rig& r) { r.sdm.read_id_without_data(true); }, EPV, false,
         "19099:device ID code 0x000000", nullptr},
        {"unknown id", [](Rig& r) { r.flash().set_jedec_id(0x123456); r.flash().set_multi_io_id(0x654321); }, EPV,
         false, "19099:device ID code 0x654321", [](Rig& r) { EXPECT_EQ(r.sdm.count(Q::QSPI_ERASE), 0u); }},
        {"image a byte larger than the flash", nullptr, EPV, false, "19119:is too large for the flash TEST_QSPI_1MB (8Mb)",
         [](Rig& r) { EXPECT_EQ(r.sdm.count(Q::QSPI_ERASE), 0u); }, FLASH_SIZE + 1},
        {"corrupted word, verify by reading", [](Rig& r) { slow(false); r.flash().inject_corrupt_word(0x1234, 0x10); },
         EPV | TARVIK_DB_F_OP_EXAMINE, false, "19107:flash 1 at address 0x00001234",
         [](Rig& r) { EXPECT_FALSE(r.desc->owns_bv()); }},
        {"corrupted word, verify by SHA", [](Rig& r) { slow(true); r.flash().inject_corrupt_word(0x3FFFC, 0x10); },
         EPV, false, "19107:flash 1 at address 0x0003FFFC",
         [](Rig& r) { EXPECT_GT(r.sdm.count(Q::QSPI_READ_SHA512), 1u); }},
        {"wrong main digest once", [](Rig& r) { slow(true); r.flash().inject_wrong_digest(); }, PV, true, nullptr,
         [](Rig& r) {
             // One wrong main digest, then four sub-block digests, make 1 + 4 SHA-512 reads, and
             // the row still ends true because the flash is right.
             image_right(r);
             // Narrowed to the sub blocks and reads of the image, nothing past its end.
             EXPECT_EQ(r.sdm.count(Q::QSPI_READ_SHA512), 1u + 4u);
             for (const auto& e : r.sdm.log()) {
                 if (e.code == Q::QSPI_READ_SHA512) {
                     // SHA reads take a byte length, so address + length must stay within the
                     // 0x40000-byte image.
                     EXPECT_LE(u64(e.arg0) + e.arg1, 0x40000u);
                 }
                 if (e.code == Q::QSPI_READ) {
                     // Plain reads count 4-byte words, hence 4 * arg1 when bounding them by the
                     // image end.
                     EXPECT_LE(u64(e.arg0) + 4 * u64(e.arg1), 0x40000u);
                 }
             }
         }},
        {"zero bit, blank-check by reading",
         [](Rig& r) { slow(false); const u8 b = 0xFE; r.flash().poke(0x2001, &b, 1); }, TARVIK_DB_F_OP_BLANKCHECK,
         false, "19106:flash 1 at address 0x00002000", nullptr},
        {"zero bit, blank-check by SHA",
         [](Rig& r) { slow(true); const u8 b = 0x7F; r.flash().poke(0x3F003, &b, 1); }, TARVIK_DB_F_OP_BLANKCHECK,
         false, "19106:flash 1 at address 0x0003F000", nullptr},
        {"protected sector", [](Rig& r) { r.flash().set_status(0x24); }, EPV, false,
         "19118:flash 1 at address 0x00000000", [](Rig& r) { EXPECT_EQ(r.sdm.count(Q::QSPI_WRITE_FAST), 0u); }},
        {"protected sector, status register rule on",
         [](Rig& r) { r.flash().set_status(0x24); cfg_test::set_user_ini(82, true); }, EPV, true, nullptr,
         [&](Rig& r) {
             // With user setting 82 on, the protection bits of status 0x24 must have been cleared
             // to 0 so the image could be written.
             image_right(r);
             EXPECT_EQ(r.flash().get_status(), 0u);
         }},
        {"busy for three polls", [](Rig& r) { r.sdm.set_busy_time_us(350000); }, EPV, true, nullptr, image_right},
        {"busy to the fifteenth poll", [](Rig& r) { r.sdm.set_busy_time_us(10000000); }, EPV, false,
         "18948:Error message received from device: Device busy", nullptr},
        {"stream fails at its start", [](Rig& r) { r.flash().inject_program_fail(0); }, EPV, false,
         "18948:Error message received from device: Programming failed on flash 1/", nullptr},
        {"stream fails at 0x1000", [](Rig& r) { r.flash().inject_program_fail(0x1000); }, EPV, false,
         "18948:Programming failed on flash 1 at address 0x00001000", nullptr},
        {"write status unanswered", silent_after_stream, EPV, false, "18947:", nullptr},
        {"registers right", nullptr, EPV, true, nullptr,
         [](Rig& r) { EXPECT_EQ(r.sdm.count(Q::QSPI_WRITE_DEVICE_REG), 0u); }},
        {"non-volatile register rewritten", [](Rig& r) { r.flash().set_nvcr(0xFFFF); }, EPV, true, nullptr,
         [](Rig& r) {
             // 0xFFFF becomes 0xFFEF: only bit 4 (0x10) is cleared, and that takes exactly one
             // register write.
             EXPECT_EQ(r.flash().get_nvcr(), 0xFFEFu);
             EXPECT_EQ(r.sdm.count(Q::QSPI_WRITE_DEVICE_REG), 1u);
         }},
        {"register write does not stick",
         [](Rig& r) { r.flash().set_vcr(0x00); r.flash().inject_register_writes_ignored(true); }, EPV, false,
         "20064:Failed to write volatile configuration register",
         [](Rig& r) { EXPECT_EQ(r.sdm.count(Q::QSPI_ERASE), 0u); }},
        {"fast commands unsupported", [](Rig& r) { r.sdm.fast_commands_supported(false); }, EPV, true, nullptr,
         [&](Rig& r) {
             // Without fast commands the engine must fall back to plain writes and verify without
             // any SHA-512 read.
             image_right(r);
             EXPECT_GT(r.sdm.count(Q::QSPI_WRITE), 0u);
             EXPECT_EQ(r.sdm.count(Q::QSPI_READ_SHA512), 0u);
         }},
        {"length off the 64-byte grid", nullptr, PV, true, nullptr,
         [&](Rig& r) {
             // A length of 0x40000 - 4 is not a multiple of 64, so no fast write may be used even
             // though fast program is on by default.
             image_right(r);
             EXPECT_EQ(r.sdm.count(Q::QSPI_WRITE_FAST), 0u);
             EXPECT_GT(r.sdm.count(Q::QSPI_WRITE), 0u);
         },
         0x40000 - 4},
        // An erase takes whole sectors: a range off their grid is refused before anything is written.
        {"start off the erase sector grid",
         [](Rig&) {
             // Start 0x1000 with count 0x10000 gives the range 0x1000 to 0x11000, and neither end
             // is a multiple of 65536.
             cfg_test::set("PGM_QSPI_START_ADDRESS", "0x1000");
             cfg_test::set("PGM_QSPI_BYTE_COUNT", "0x10000");
         },
         EPV, false,
         "20064:Flash range 0x00001000 to 0x00011000 does not start and end on the erase sector size of 65536 bytes",
         nothing_written},
        {"end off the erase sector grid", [](Rig&) { cfg_test::set("PGM_QSPI_BYTE_COUNT", "0x18000"); }, EPV, false,
         "20064:Flash range 0x00000000 to 0x00018000 does not start and end on the erase sector size", nothing_written},
        {"start off the erase sector grid without erase",
         [](Rig&) {
             // Without erase the same kind of off-grid start is accepted; only 0x1000 bytes from
             // image offset 0x1000 are programmed.
             cfg_test::set("PGM_QSPI_START_ADDRESS", "0x1000");
             cfg_test::set("PGM_QSPI_BYTE_COUNT", "0x1000");
         },
         PV, true, nullptr,
         [](Rig& r) {
             EXPECT_EQ(r.flash_bytes(0x1000, 0x1000), std::vector<u8>(r.image.begin() + 0x1000, r.image.begin() + 0x2000));
             // The 4 KiB on either side keep the 0xFF of an untouched flash, so nothing outside
             // the selected range was written.
             EXPECT_EQ(r.flash_bytes(0, 0x1000), std::vector<u8>(0x1000, 0xFF));
             EXPECT_EQ(r.flash_bytes(0x2000, 0x1000), std::vector<u8>(0x1000, 0xFF));
         }},
        // Settings are user input: a start address without its byte count, or off a page.
        {"start address without a byte count", [](Rig&) { cfg_test::set("PGM_QSPI_START_ADDRESS", "0x1000"); }, EPV,
         false,
         "20064:Start address 0x00001000 and byte count 0x00040000 (PGM_QSPI_START_ADDRESS, PGM_QSPI_BYTE_COUNT) select "
         "data past the end of the flash image file (0x00040000 bytes)",
         nothing_written},
        {"start address off a page",
         [](Rig&) {
             // 0x10 is not a multiple of the 256-byte page, so the range is refused before
             // anything is written, even without erase.
             cfg_test::set("PGM_QSPI_START_ADDRESS", "0x10");
             cfg_test::set("PGM_QSPI_BYTE_COUNT", "0x100");
         },
         PV, false, "20064:Start address 0x00000010 is not within the memory page boundary of 256 bytes",
         nothing_written},
        // The flash record the ID picks does not size the examined image: the image range does.
        {"flash record far larger than the image",
         [](Rig&) { flashcat_test::add_flash(10, "TEST_QSPI_1MB", 512u << 20, FLASH_ID, 0xFFFFFF); },
         PV | TARVIK_DB_F_OP_EXAMINE, true, nullptr,
         [](Rig& r) {
             // The record claims 512 MiB, yet the examined buffer must be exactly 0x40000 bytes,
             // measured by the heap block size when FreeWatch can tell it.
             ASSERT_TRUE(r.desc->owns_bv());
             EXPECT_EQ(r.desc->TARVIK_FLASH_INFO::get_qword_bv_n_bytes(), 0x40000u);
             if (tarvik_test::FreeWatch::available()) {
                 EXPECT_EQ(tarvik_test::heap_block_size(r.desc->get_bv()), 0x40000u);
             }
             EXPECT_EQ(std::vector<u8>(r.desc->get_bv(), r.desc->get_bv() + 0x40000), r.image_part());
         }},
        {"cancel in program",
         [](Rig& r) {
             // Plain programming and plain verify, with cancel set at progress 8, stop the run
             // inside programming. No QSPI_READ means verify never started, and a single
             // QSPI_CLOSE means the session was still closed.
             slow(false);
             cfg_test::set("PGM_QSPI_FAST_PROGRAM", "0");
             r.engine->api->cancel_at_progress = 8;
         }, EPV, false, nullptr,
         [](Rig& r) {
             EXPECT_EQ(r.sdm.count(Q::QSPI_READ), 0u);
             EXPECT_EQ(r.sdm.count(Q::QSPI_CLOSE), 1u);
         }},
        {"image of 4n + 3 bytes", [](Rig&) { slow(false); }, PV, true, nullptr, image_right, 0x40000 - 1},
        {"image of 4n + 3 bytes, last byte wrong on the flash",
         [](Rig& r) { slow(false); r.flash().inject_corrupt_word(0x3FFFC, 0x00010000); }, PV, false,
         "19107:flash 1 at address 0x0003FFFC", nullptr, 0x40000 - 1},
    };
    // Every row gets a clean reset and its own rig. execute runs only if init succeeded, and
    // terminate always gets the combined result, as a real caller would pass it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvik_test::reset_all();
        Rig rig(c.image_bytes);
        rig.element->set_flags(c.flags);
        rig.make();
        // setup runs after make so that rows can reach engine->api and the simulator's flash.
        if (c.setup) c.setup(rig);
        bool ok = rig.engine->init();
        if (ok) ok = rig.engine->execute();
        rig.engine->terminate(ok);
        EXPECT_EQ(ok, c.result);
        const auto errors = posted(MSG_LEVEL_ERROR);
        if (c.message) {
            EXPECT_TRUE(contains(errors, c.message)) << tarvik_test::posted_summary();
        } else {
            EXPECT_TRUE(errors.empty()) << tarvik_test::posted_summary();
        }
        if (c.check) c.check(rig);
        // QSPI_CLOSE exactly when QSPI_OPEN went through.
        EXPECT_FALSE(rig.sdm.is_open());
    }
}

// On the writers a failure found by a procedure is the program's to report: the procedure sets
// the error status and lets the program go on; register writes are written unconditionally in SVF.
TEST_F(QspiEngine, WriterBranchesLeaveFailuresToTheProgram) {
    // Jammed busy plus the JAM type: the run still returns true, no error is posted, and the
    // failure appears only as status 11 in parameter V42.
    const u32 EPV = TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY;
    {
        Rig rig;
        rig.element->set_flags(EPV);
        rig.make();
        rig.engine->api->reported_type = TARVIK_API_TYPE_JAM;
        // 10 s of busy outlasts every poll, the same fault that fails the EPV row with "Device
        // busy".
        rig.sdm.set_busy_time_us(10000000);
        bool ok = rig.engine->init();
        if (ok) ok = rig.engine->execute();
        rig.engine->terminate(ok);
        EXPECT_TRUE(ok);
        u32 status = 0;
        // Scans the parameter list for V42; if it is missing, status stays 0 and the check fails.
        for (TARVIK_PARAM* p : rig.engine->get_info()->get_param_list())
            if (p->get_jstr() == "V42") status = p->get_dword();
        EXPECT_EQ(status, 11u);
        EXPECT_EQ(posted(MSG_LEVEL_ERROR), std::vector<std::string>{});
    }
    {
        Rig rig;
        rig.element->set_flags(EPV);
        rig.make();
        rig.engine->api->reported_type = TARVIK_API_TYPE_SVF;
        bool ok = rig.engine->init();
        if (ok) ok = rig.engine->execute();
        rig.engine->terminate(ok);
        EXPECT_TRUE(ok);
        // Under SVF both register writes are emitted even though the registers are already right,
        // where the "registers right" row expects none.
        EXPECT_EQ(rig.sdm.count(Q::QSPI_WRITE_DEVICE_REG), 2u);
        image_right(rig);
    }
}

// Detect mode must set the flash ID only between init and terminate, and must leave nothing open.
TEST_F(QspiEngine, DetectModeFindsTheFlashAndOwnsWhatItFound) {
    Rig rig;
    rig.elements[0]->set_flags(0);
    rig.make();
    ENGINE& e = *rig.engine;
    TARVIK_PARAM* on = TARVIK_PARAM::alloc_bool(&e, true, true, "");
    TARVIK_PARAM* id = TARVIK_PARAM::alloc_dword(&e, 0, false, "");
    // Before init there is no detected ID, so the call fails.
    EXPECT_FALSE(e.do_func("get_flash_id", {id}));
    EXPECT_TRUE(e.do_func("set_flash_detect_mode", {on}));
    ASSERT_TRUE(e.init());
    EXPECT_TRUE(e.do_func("get_flash_id", {id}));
    EXPECT_EQ(id->get_dword(), FLASH_ID);
    e.terminate(true);
    // terminate drops what detection found, so the ID can no longer be read.
    EXPECT_FALSE(e.do_func("get_flash_id", {id}));
    EXPECT_FALSE(rig.sdm.is_open());

    // Not found: false without a message; nothing is left to free twice.
    Rig other;
    other.flash().set_jedec_id(0x777777);
    other.flash().set_multi_io_id(0x777777);
    other.make();
    ENGINE& f = *other.engine;
    // Enables detect mode; with an unknown ID on both reads, init must fail quietly.
    EXPECT_TRUE(f.do_func("set_flash_detect_mode", {TARVIK_PARAM::alloc_bool(&f, true, true, "")}));
    EXPECT_FALSE(f.init());
    f.terminate(false);
    // Terminating after a failed init must post nothing at all, error or otherwise.
    EXPECT_EQ(tarvik_test::posted_summary(), "");
}

// Three library records share FLASH_ID. The one with flags[5] = 0 is passed over, the first usable
// one is taken, and the one after it is never reached.
TEST_F(QspiEngine, FlashFoundInTheDeviceLibraryTakesItsGeometry) {
    PGMDEV_FLASH_RECORD skipped;
    skipped.name = "LIB_UNUSABLE";
    skipped.set_id(FLASH_ID);
    skipped.flags[5] = 0;
    PGMDEV_FLASH_RECORD record;
    record.name = "LIB_1MB";
    record.set_id(FLASH_ID);
    record.type = "NONE";
    record.size_n_bits = FLASH_SIZE * 8;
    // A sector size of 0 leaves the descriptor's 65536 in place, as the check below confirms.
    record.sector_size_n_bytes = 0;  // unknown: the descriptor keeps its own
    PGMDEV_FLASH_RECORD later = record;
    later.name = "LIB_AFTER_NONE";
    partdb_test::set_flashes({skipped, record, later});
    flashcat_test::reset();
    Rig rig;
    // With the catalogue record removed, the ID has to be resolved through the device library
    // records set above.
    flashcat_test::remove_flash(10, "TEST_QSPI_1MB");
    cfg_test::set("PGM_QSPI_FAST_VERIFY", "0");
    EXPECT_TRUE(rig.run(TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY));
    EXPECT_EQ(rig.desc->get_name(), "LIB_1MB");
    EXPECT_EQ(rig.desc->get_id(), FLASH_ID);
    EXPECT_EQ(rig.desc->get_sector_size_n_bytes(), 65536u);
    EXPECT_EQ(rig.flash_bytes(0, 0x40000), rig.image_part());
}

TEST_F(QspiEngine, DescriptorCopiesOwnTheirExaminedImage) {
    Rig rig;
    cfg_test::set("PGM_QSPI_FAST_VERIFY", "0");
    ASSERT_TRUE(rig.run(TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_EXAMINE));
    ASSERT_TRUE(rig.desc->owns_bv());
    // The copy must own its own examined buffer, with the same bytes at a different address.
    TARVIK_FLASH_INFO_QSPI copy(*rig.desc);
    EXPECT_NE(copy.get_bv(), rig.desc->get_bv());
    EXPECT_TRUE(std::equal(rig.image.begin(), rig.image.end(), copy.get_bv()));
    TARVIK_FLASH_INFO_QSPI assigned("other", 1, nullptr, 0, 0, 1);
    // Assignment deep-copies the buffer just as the copy constructor does.
    assigned = copy;
    EXPECT_NE(assigned.get_bv(), copy.get_bv());
    // Handing the descriptor a host buffer frees the one it owned.
    copy.set_bv(rig.image.data());
    EXPECT_FALSE(copy.owns_bv());
}

}  // namespace
