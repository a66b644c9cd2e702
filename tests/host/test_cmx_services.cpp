/*
 * Exercises the host's message, settings and formatting services through their calls and the
 * tarvik_test hooks. Messages are rendered from numbered placeholders, posted into a record that
 * posted_summary reads back, and suppressed or registered by id. Internal errors are thrown under
 * the test handler and abort without one. Settings come from overrides set in the test, from the
 * ini file named by TARVIK_INI (reread on cfg_test::reset) and from numbered user switches.
 */
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cmx_alloc.h"
#include "cmx_paths.h"
#include "cmx_settings.h"
#include "cmx_utility.h"
#include "scratch_dir.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

// Fills an MSG_E from a variadic list through vfill_args, so each case compares the rendered text
// alone.
std::string render(const char* format, ...) {
    MSG_E msg;
    va_list args;
    va_start(args, format);
    msg.vfill_args(format, args);
    va_end(args);
    return msg.get_text();
}

using MessageService = TarvikTest;

TEST_F(MessageService, FillArgsRendersNumberedPlaceholders) {
    // Placeholders take the form %N!conv! with a printf conversion; text after the last one, such
    // as /EX, is kept.
    EXPECT_EQ(render("a %1!s! b %2!d!/EX", "x", -5), "a x b -5/EX");
    // Values come in placeholder-number order whatever order the text uses them in.
    EXPECT_EQ(render("dev %1!d! expected %2!s! found %3!s!", 1, "AAA", "BBB"), "dev 1 expected AAA found BBB");
    EXPECT_EQ(render("found %3!s! expected %2!s! dev %1!d!", 2, "E", "F"), "found F expected E dev 2");
    // Argument text is inserted verbatim, never expanded again.
    EXPECT_EQ(render("<%1!s!> <%2!s!>", "%2!s!", "y"), "<%2!s!> <y>");
    // Only numbered placeholders are replaced, so %% and a bare %x come out as written.
    EXPECT_EQ(render("100%% %1!d! %x", 7), "100%% 7 %x");
    EXPECT_EQ(render("no placeholders"), "no placeholders");
}

TEST_F(MessageService, PostingRecordsAndEmptyMessagesShowNothing) {
    auto* e = new MSG_E;
    e->fill_args("Error status: %1!s!/ETARVIK_DEVICE_ERROR", "bad");
    e->set_id(18952);
    // post returns 1 for a recorded message; the null message returns 0 and leaves no record.
    EXPECT_EQ(e->post(), 1);
    delete e;
    MSG_POST* n = new MSG_I_NULL;
    EXPECT_EQ(n->post(), 0);
    delete n;
    auto* o = new MSG_O;
    o->set_id(19083);
    // A prompt with no text still records the id, which gives the empty O19083 line.
    o->prompt(nullptr);
    delete o;
    // The summary holds one line per record: the kind letter, the id, a colon and the text.
    EXPECT_EQ(tarvik_test::posted_summary(), "E18952:Error status: bad/ETARVIK_DEVICE_ERROR\nO19083:\n");
}

TEST_F(MessageService, IndexSuppressesById) {
    MSG_INDEX* index = MSG_INDEX::get_default_index();
    EXPECT_FALSE(index->is_msg_suppressed(18942));
    msg_test::suppress(18942);
    EXPECT_TRUE(index->is_msg_suppressed(18942));
    // Suppression is per id; the neighbouring id is still shown.
    EXPECT_FALSE(index->is_msg_suppressed(18943));
}

TEST_F(MessageService, RegistrarRegistersUntilDestroyed) {
    const uint32_t ids[] = {90001, 90002};
    const MSG_POST_TYPE types[] = {MSG_POST_TYPE_ERROR, MSG_POST_TYPE_WARNING};
    {
        // The ids are registered with their types only while reg lives.
        MSG_ID_REGISTRAR reg(ids, types, 2);
        EXPECT_TRUE(msg_test::is_registered(90001));
        EXPECT_EQ(msg_test::registered_type(90002), MSG_POST_TYPE_WARNING);
    }
    EXPECT_FALSE(msg_test::is_registered(90001));
}

TEST_F(MessageService, InternalErrorIsCatchableUnderTheTestHandler) {
    try {
        // Under the test handler, report throws rather than returning, and the exception carries
        // the condition, file and line.
        MSG_INTERNAL_ERROR::report("x != 0", "TARVIK", "pgm/tarvik/tarvik_util", 12);
    } catch (const tarvik_test::InternalError& e) {
        EXPECT_STREQ(e.what(), "x != 0");
        EXPECT_EQ(e.file, "pgm/tarvik/tarvik_util");
        EXPECT_EQ(e.line, 12);
        return;
    }
    // Reached only if report returned without throwing.
    FAIL() << "report returned";
}

TEST(MessageServiceDeathTest, DefaultInternalErrorReportAborts) {
    // The threadsafe style reruns the test binary for the child, so the handler cleared inside the
    // statement is cleared in that process only.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MSG_INTERNAL_ERROR::set_handler(nullptr);
            MSG_INTERNAL_ERROR::report("a < b", "TARVIK", "pgm/tarvik/tarvik", 7);
        },
        "a < b.*TARVIK.*pgm/tarvik/tarvik:7");
}

TEST_F(MessageService, DebugPrintFormatsOnlyWhenCaptured) {
    auto print = [](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        // Returns false and formats nothing while debug capture is off; when it is on, the
        // formatted line is captured.
        const bool r = msg_local_vdebug("TARVIK", 2, fmt, args);
        va_end(args);
        return r;
    };
    EXPECT_FALSE(print("off %d", 1));
    msg_test::set_debug(true);
    EXPECT_TRUE(print("on %d %s", 2, "x"));
    ASSERT_EQ(msg_test::debug_lines().size(), 1u);
    EXPECT_EQ(msg_test::debug_lines()[0], "on 2 x");
}

using SettingsService = TarvikTest;

TEST_F(SettingsService, IntegersTextAndSwitches) {
    // An unset name gives the default passed, and unset text is empty.
    EXPECT_EQ(cfg_get_int_value("pgm_qv_prog_polling_us", 1000), 1000);
    EXPECT_EQ(cfg_get_value("tarvik_unset_text"), "");
    EXPECT_EQ(cfg_is_on("PGM_SDMMC_FAST_VERIFY", 1), 1);
    struct {
        const char* text;
        int expected;
    } ints[] = {{"25", 25}, {"0x1F", 31}, {"-3", -3}, {"0xFFFFFFFF", -1}, {"12ab", 77}, {"", 77}, {"0x", 77},
                {"99999999999", 77}, {"-2147483648", INT32_MIN}, {"-0x80000000", INT32_MIN},
                {"-2147483649", 77}, {"-0xFFFFFFFF", 77}};
    // Integers are decimal or 0x hexadecimal within 32 bits, with 0xFFFFFFFF wrapping to -1;
    // trailing characters, an empty value, a bare 0x or a value out of range give the default, 77
    // here.
    for (const auto& c : ints) {
        cfg_test::set("n", c.text);
        EXPECT_EQ(cfg_get_int_value("n", 77), c.expected) << c.text;
    }
    struct {
        const char* text;
        KORVEL_BOOL expected;
    } switches[] = {{"on", 1}, {"OFF", 0}, {"true", 1}, {"False", 0}, {"1", 1}, {"0", 0}, {"maybe", 1}};
    // Switch words match regardless of case; maybe reads 1 here, the same as the default passed.
    for (const auto& c : switches) {
        cfg_test::set("s", c.text);
        EXPECT_EQ(cfg_is_on("s", 1), c.expected) << c.text;
    }
    EXPECT_FALSE(cfg_user_ini_is_on(81, false));
    cfg_test::set_user_ini(81, true);
    EXPECT_TRUE(cfg_user_ini_is_on(81, false));
    EXPECT_FALSE(cfg_user_ini_is_on(82, false));
    // A numbered switch is also an ordinary setting; the direct override wins.
    cfg_test::set("user_ini_82", "on");
    EXPECT_TRUE(cfg_user_ini_is_on(82, false));
    cfg_test::set("user_ini_81", "off");
    // The switch set through set_user_ini keeps holding over the user_ini_81 setting of off.
    EXPECT_TRUE(cfg_user_ini_is_on(81, false));
}

TEST_F(SettingsService, IniFileAndOverrides) {
    const tarvik_test::ScratchDir dir;
    const std::string path = dir.file("settings.ini");
    {
        std::ofstream out(path);
        out << "; comment\n[TARVIK]\npgm_qv_debug_log = on\npgm_qv_prog_polling_us=0x20\nname = some text \nuser_ini_82 = on\n";
    }
    // The value is copied before set_env runs, since a later change to the environment can
    // invalidate the pointer getenv returned.
    const char* old = std::getenv("TARVIK_INI");
    const std::string saved = old ? old : "";
    tarvik_test::set_env("TARVIK_INI", path.c_str());
    // Rereads the settings, now from the ini file written above.
    cfg_test::reset();
    EXPECT_EQ(cfg_is_on("pgm_qv_debug_log", 0), 1);
    EXPECT_EQ(cfg_get_int_value("pgm_qv_prog_polling_us", 1000), 32);
    // Spaces around the equals sign and at the end of a value are trimmed.
    EXPECT_EQ(cfg_get_value("name"), "some text");
    EXPECT_TRUE(cfg_user_ini_is_on(82, false));
    // A test override takes precedence over the file's value.
    cfg_test::set("pgm_qv_prog_polling_us", "5");
    EXPECT_EQ(cfg_get_int_value("pgm_qv_prog_polling_us", 1000), 5);
    // Restores the variable, or unsets it if it had no value before.
    tarvik_test::set_env("TARVIK_INI", old ? saved.c_str() : nullptr);
    cfg_test::reset();
    EXPECT_EQ(cfg_get_value("name"), "");
}

// A settings file is read up to its bound and no further: one that fills the bound gives its last
// line, one a byte longer (or far longer, as a sparse file is) gives no settings at all rather than
// some of them, and none is held in memory whole.
TEST_F(SettingsService, IniFileWithinItsBound) {
    const tarvik_test::ScratchDir dir;
    const std::string path = dir.file("settings.ini");
    const std::string last = "name = the last line\n";
    struct CASE {
        std::uint64_t bytes;
        const char* name;
    };
    // One file exactly at the bound and one a byte over it.
    const CASE cases[] = {{cfg_max_ini_bytes, "the last line"}, {cfg_max_ini_bytes + 1, ""}};
    const char* old = std::getenv("TARVIK_INI");
    const std::string saved = old ? old : "";
    tarvik_test::set_env("TARVIK_INI", path.c_str());
    EXPECT_EQ(cfg_ini_path(), path);
    for (const CASE& c : cases) {
        {
            std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
            // The section line is 9 bytes and the newline after the filler is 1, so a filler of
            // c.bytes - last.size() - 10 bytes makes the file exactly c.bytes long.
            out << "[TARVIK]\n" << std::string(c.bytes - last.size() - 10, '#') << "\n" << last;
        }
        ASSERT_EQ(std::filesystem::file_size(path), c.bytes);
        cfg_test::reset();
        EXPECT_EQ(cfg_get_value("name"), c.name) << c.bytes << " bytes";
    }
    // 4 GiB and a setting past them, none of it on disk.
    std::filesystem::resize_file(path, 4ull << 30);
    {
        // Opening with in and ate writes at the end without truncating what resize_file made.
        std::ofstream out(path, std::ios_base::binary | std::ios_base::in | std::ios_base::ate);
        out << "\n" << last;
    }
    cfg_test::reset();
    EXPECT_EQ(cfg_get_value("name"), "");
    tarvik_test::set_env("TARVIK_INI", old ? saved.c_str() : nullptr);
    cfg_test::reset();
    // With TARVIK_INI unset or empty, the path falls back to tarvik.ini.
    EXPECT_EQ(cfg_ini_path(), old && *old ? saved : "tarvik.ini");
}

using FormattingService = TarvikTest;

TEST_F(FormattingService, SprintfHasNoLengthLimit) {
    std::string text;
    const std::string big(5000, 'x');
    // Formats into a std::string with no fixed buffer; each call replaces what text held, as the
    // second call shows.
    MEM_DETAIL::stl_raw_sprintf(text, "%s-%d", big.c_str(), 42);
    EXPECT_EQ(text, big + "-42");
    MEM_DETAIL::stl_raw_sprintf(text, "%08x", 0x1234u);
    EXPECT_EQ(text, "00001234");
}

TEST_F(FormattingService, RandomAndDateOverrides) {
    // The random override makes rand_s return 0 and give the set value.
    util_test::set_random(true, 0xDEADBEEF);
    unsigned int v = 0;
    EXPECT_EQ(rand_s(&v), 0);
    EXPECT_EQ(v, 0xDEADBEEFu);
    util_test::set_date_time_text("2026-01-02 03:04:05");
    EXPECT_EQ(util_get_date_time_text(), "2026-01-02 03:04:05");
    // The extension is taken from the file name alone: a dot in a directory name gives none, so
    // remove_extension leaves that path as it is.
    EXPECT_EQ(fio_get_extension("dir.x/base.rbf"), ".rbf");
    EXPECT_EQ(fio_remove_extension("dir.x/base"), "dir.x/base");
    // The full path is absolute and keeps the file name.
    const std::string full = fio_get_unc_full_path("a.txt");
    EXPECT_TRUE(std::filesystem::path(full).is_absolute()) << full;
    EXPECT_EQ(std::filesystem::path(full).filename(), "a.txt");
}

}  // namespace
