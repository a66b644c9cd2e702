/*
 * Checks the message table against its generated builders and the posting layer. Each builder's
 * signature is turned into a BUILDER record holding distinct sample arguments. Every built message
 * can then be compared with its table row: id, level, name suffix, placeholder kinds, and the text
 * obtained by substituting the samples into the row's format by hand. Further tests cover
 * suppression, a few fully rendered texts, building by id with checked arguments, debug printing
 * and engine type names. The msg_test hooks keep shared state, such as the posted list and the
 * suppression set, which the suppression test clears and restores per builder.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik_string.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

// Maps a level to the letter that starts builder names and posted summaries; '?' is reached only
// for a value outside the four enumerators.
char level_letter(MSG_LEVEL level) {
    switch (level) {
    case MSG_LEVEL_ERROR: return 'E';
    case MSG_LEVEL_INFO: return 'I';
    case MSG_LEVEL_WARNING: return 'W';
    case MSG_LEVEL_PROMPT: return 'O';
    }
    return '?';
}

// A builder seen through its signature: the argument kinds it takes, and a call with distinct
// sample values so a test can tell whether each value lands in its own placeholder.
template <typename T> char kind_of();
// Only u32 and std::string parameters are supported; a builder with any other parameter type fails
// to compile for lack of a specialization.
template <> char kind_of<u32>() { return 'd'; }
template <> char kind_of<std::string>() { return 's'; }

template <typename T> T sample(size_t i);
// Samples depend on the parameter's position, so no two arguments of one builder share a value:
// position 0 gives 101 or <text1>, position 1 gives 102 or <text2>.
template <> u32 sample<u32>(size_t i) { return static_cast<u32>(101 + i); }
template <> std::string sample<std::string>(size_t i) { return "<text" + std::to_string(i + 1) + ">"; }

// Renders a sample the way it should appear in message text: numbers in decimal, strings
// unchanged.
std::string as_text(u32 v) { return std::to_string(v); }
std::string as_text(const std::string& v) { return v; }

// One record per builder: name is the stringized function name, kinds holds one 'd' or 's' per
// parameter, and call invokes the builder with the samples.
struct BUILDER {
    std::string name;
    std::string kinds;
    std::vector<std::string> values;  // the sample values as they should appear, in parameter order
    std::function<MSG_POST*()> call;
};

// Expands the parameter pack alongside an index sequence so that each parameter knows its
// position. For fn(u32, std::string) this yields kinds "ds", values {"101", "<text2>"} and a call
// fn(101, "<text2>"). The result is cast to MSG_POST* because builders return their own message
// subtypes.
template <typename R, typename... P, size_t... I>
BUILDER make_builder(const char* name, R* (*fn)(P...), std::index_sequence<I...>) {
    BUILDER b;
    b.name = name;
    b.kinds = std::string{kind_of<std::decay_t<P>>()...};
    b.values = std::vector<std::string>{as_text(sample<std::decay_t<P>>(I))...};
    // fn is captured by value, and the samples are rebuilt on each call, so repeated calls pass
    // equal arguments.
    b.call = [fn] { return static_cast<MSG_POST*>(fn(sample<std::decay_t<P>>(I)...)); };
    return b;
}

template <typename R, typename... P>
BUILDER make_builder(const char* name, R* (*fn)(P...)) {
    return make_builder(name, fn, std::index_sequence_for<P...>{});
}

// Stringizing keeps the builder's exact name, which EveryBuilderMatchesItsRow compares with the
// row's level letter and name.
#define BUILDER_OF(fn) make_builder(#fn, &fn)

// Built once on first use and shared by every test that iterates over builders. Each row with a
// format needs an entry here, and EveryBuilderMatchesItsRow expects 47.
const std::vector<BUILDER>& all_builders() {
    static const std::vector<BUILDER> builders = {
        BUILDER_OF(make_ETARVIK_JTAG_ERROR),
        BUILDER_OF(make_ETARVIK_DEVICE_IDCODE_ERROR),
        BUILDER_OF(make_ITARVIK_CONFIGURATION_STARTED),
        BUILDER_OF(make_ITARVIK_CONFIGURATION_SUCCEEDED),
        BUILDER_OF(make_ETARVIK_DEVICE_CONDONE_ERROR),
        BUILDER_OF(make_ETARVIK_SDM_NO_RESP),
        BUILDER_OF(make_ETARVIK_SDM_RESP_ERROR),
        BUILDER_OF(make_ETARVIK_PROGRAM_CHAIN_NO_RESP),
        BUILDER_OF(make_ETARVIK_PROGRAM_CHAIN_RESP_ERROR),
        BUILDER_OF(make_ETARVIK_DEVICE_ERROR),
        BUILDER_OF(make_WTARVIK_DEVICE_WARNING),
        BUILDER_OF(make_ITARVIK_PERFORMING_ERASE),
        BUILDER_OF(make_ITARVIK_PERFORMING_BLANK_CHECK),
        BUILDER_OF(make_ITARVIK_PERFORMING_PROGRAM),
        BUILDER_OF(make_ITARVIK_PERFORMING_VERIFY),
        BUILDER_OF(make_ITARVIK_PERFORMING_EXAMINE),
        BUILDER_OF(make_ITARVIK_PERFORMING_FUSES_BLANK_CHECK),
        BUILDER_OF(make_ITARVIK_PERFORMING_FUSES_EXAMINE),
        BUILDER_OF(make_ITARVIK_PERFORMING_FUSES_VERIFY),
        BUILDER_OF(make_ITARVIK_PERFORMING_FUSES_PROGRAM),
        BUILDER_OF(make_ITARVIK_PERFORMING_PUBKEY_VERIFY),
        BUILDER_OF(make_ITARVIK_PERFORMING_PUBKEY_PROGRAM),
        BUILDER_OF(make_ITARVIK_PERFORMING_AESKEY_VERIFY),
        BUILDER_OF(make_ITARVIK_PERFORMING_AESKEY_PROGRAM),
        BUILDER_OF(make_ETARVIK_DEVICE_SIID_ERROR),
        BUILDER_OF(make_ETARVIK_DEVICE_BLANK_CHECK_ERROR),
        BUILDER_OF(make_ETARVIK_DEVICE_VERIFY_ERROR),
        BUILDER_OF(make_ETARVIK_COMMAND_CHAIN_RESP_ERROR),
        BUILDER_OF(make_ETARVIK_DEVICE_EXAMINE_ERROR),
        BUILDER_OF(make_ETARVIK_DEVICE_PROGRAM_ERROR),
        BUILDER_OF(make_ETARVIK_DEVICE_ERASE_ERROR),
        BUILDER_OF(make_ETARVIK_IMAGE_SIZE_MISMATCH),
        BUILDER_OF(make_ETARVIK_FLASH_ERROR),
        BUILDER_OF(make_ETARVIK_BOOTROM_18SEC_RESET_ERROR),
        BUILDER_OF(make_ETARVIK_PMF_INIT_ERROR),
        BUILDER_OF(make_ETARVIK_FLASH_INTERFACE_ACCESS_ERROR),
        BUILDER_OF(make_ETARVIK_CMF_AUTH_FAIL),
        BUILDER_OF(make_ETARVIK_NON_VOLATILE_PROG_IS_NOT_SUPPORTED),
        BUILDER_OF(make_ITARVIK_FLASH_INFO),
        BUILDER_OF(make_ITARVIK_PERFORMING_FLASH_INIT),
        BUILDER_OF(make_ITARVIK_PERFORMING_FLASH_TERMINATION),
        BUILDER_OF(make_ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED),
        BUILDER_OF(make_ITARVIK_SENDING_CERT_STARTED),
        BUILDER_OF(make_ETARVIK_INCOMPATIBLE_PR_BITSTREAM),
        BUILDER_OF(make_ETARVIK_PR_PARTITION_COUNT_EXCEEDED),
        BUILDER_OF(make_ITARVIK_PUF_ENROLLMENT_SUCCEEDED),
        BUILDER_OF(make_OTARVIK_DETECT_UNFUSED_DEVICE),
    };
    return builders;
}

// The placeholders of a format: kinds by number (index 0 unused). Any '%' that does not start a
// well-formed "%n!k!" makes the result empty.
bool placeholder_kinds(const std::string& format, std::string& kinds) {
    // Slot n holds the kind seen for %n!k!, and stays zero while that number is unseen; slot 0 is
    // never written.
    std::string by_number(4, '\0');
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        // A placeholder needs five characters from the '%': a digit 1 to 3, '!', 's' or 'd', then
        // '!'. A '%' among the last four characters fails the length test first, so the later
        // reads stay in range.
        if (i + 4 >= format.size() || format[i + 1] < '1' || format[i + 1] > '3' || format[i + 2] != '!' ||
            (format[i + 3] != 's' && format[i + 3] != 'd') || format[i + 4] != '!')
            return false;
        char& slot = by_number[format[i + 1] - '0'];
        // A number may repeat only with the same kind: %1!s! twice is accepted, but %1!s! together
        // with %1!d! returns false.
        if (slot != '\0' && slot != format[i + 3]) return false;
        slot = format[i + 3];
        // Skips the rest of the placeholder so its characters are not scanned again.
        i += 4;
    }
    kinds.clear();
    // Kinds are collected from 1 upward until the first unseen number, and any later number that
    // was seen counts as a gap. So "%2!d!" alone collects nothing and then fails on slot 2, while
    // "%2!s! %1!d!" gives "ds".
    size_t n = 1;
    while (n <= 3 && by_number[n] != '\0') kinds += by_number[n++];
    for (; n <= 3; ++n)
        if (by_number[n] != '\0') return false;  // a gap in the numbering
    return true;
}

// Replaces each placeholder with the value for its number, whatever its kind. It relies on format
// having passed placeholder_kinds, because it reads the digit and skips four characters without
// checking; values.at throws if a number exceeds the values given.
std::string substitute(const std::string& format, const std::vector<std::string>& values) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%') {
            out += values.at(static_cast<size_t>(format[i + 1] - '1'));
            i += 4;
        } else {
            out += format[i];
        }
    }
    return out;
}

using MessageTable = TarvikTest;

// Walks every row once. Ids must be unique, and lookup must return the address of that very row.
// Registered rows must carry a post type that follows the level, with both error and prompt
// mapping to the error type. Rows without a format have no builder and must carry a null name and
// the info level.
TEST_F(MessageTable, RegistrationMatchesTheTable) {
    size_t registered = 0;
    std::set<u32> without_builder;
    std::set<u32> ids;
    for (const TARVIK_MSG_INFO& row : tarvik_get_msg_table()) {
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id " << row.id;
        EXPECT_EQ(tarvik_find_msg_info(row.id), &row);
        EXPECT_EQ(msg_test::is_registered(row.id), row.registered) << row.id;
        if (row.registered) {
            ++registered;
            const MSG_POST_TYPE expected = row.level == MSG_LEVEL_INFO      ? MSG_POST_TYPE_INFO
                                         : row.level == MSG_LEVEL_WARNING ? MSG_POST_TYPE_WARNING
                                                                          : MSG_POST_TYPE_ERROR;
            EXPECT_EQ(msg_test::registered_type(row.id), expected) << row.id;
        }
        if (row.format == nullptr) {
            without_builder.insert(row.id);
            EXPECT_EQ(row.name, nullptr);
            EXPECT_EQ(row.level, MSG_LEVEL_INFO);
        }
    }
    // Registered rows and the hook's own count must both be 49. Prompt row 19083 is in the table
    // but not registered, and ids 0 and 18949 are absent.
    EXPECT_EQ(registered, 49u);
    EXPECT_EQ(msg_test::registered_count(), 49u);
    EXPECT_EQ(without_builder, (std::set<u32>{18940, 18945, 18946}));
    EXPECT_FALSE(msg_test::is_registered(19083));
    ASSERT_NE(tarvik_find_msg_info(19083), nullptr);
    EXPECT_EQ(tarvik_find_msg_info(19083)->level, MSG_LEVEL_PROMPT);
    EXPECT_EQ(tarvik_find_msg_info(0), nullptr);
    EXPECT_EQ(tarvik_find_msg_info(18949), nullptr);
}

// Each builder's message must identify its own row and match it in full. The builder name is make_
// plus level letter plus row name, and the format ends in '/' plus the same. The placeholder kinds
// equal both the signature and the row's arg_kinds, and the text equals the format with the
// samples substituted.
TEST_F(MessageTable, EveryBuilderMatchesItsRow) {
    std::set<u32> built;
    for (const BUILDER& b : all_builders()) {
        SCOPED_TRACE(b.name);
        std::unique_ptr<MSG_POST> msg(b.call());
        ASSERT_NE(msg, nullptr);
        const TARVIK_MSG_INFO* row = tarvik_find_msg_info(static_cast<u32>(msg->get_id()));
        ASSERT_NE(row, nullptr);
        ASSERT_NE(row->format, nullptr);
        EXPECT_TRUE(built.insert(row->id).second) << "two builders for " << row->id;

        const std::string suffix = std::string("/") + level_letter(row->level) + row->name;
        EXPECT_EQ(b.name, std::string("make_") + level_letter(row->level) + row->name);
        EXPECT_EQ(msg->get_level(), row->level);
        const std::string format = row->format;
        ASSERT_GE(format.size(), suffix.size());
        EXPECT_EQ(format.substr(format.size() - suffix.size()), suffix);

        std::string kinds;
        ASSERT_TRUE(placeholder_kinds(format, kinds)) << format;
        EXPECT_EQ(kinds, b.kinds);
        EXPECT_EQ(std::string(row->arg_kinds), b.kinds);
        EXPECT_EQ(msg->get_text(), substitute(format, b.values));
        EXPECT_FALSE(msg->is_empty());
    }
    // Checks the reverse direction: every row with a format must be produced by exactly one
    // builder, so no builder is missing from all_builders.
    size_t rows_with_builder = 0;
    for (const TARVIK_MSG_INFO& row : tarvik_get_msg_table()) {
        if (row.format == nullptr) continue;
        ++rows_with_builder;
        EXPECT_EQ(built.count(row.id), 1u) << "no builder for " << row.id;
    }
    EXPECT_EQ(rows_with_builder, 47u);
    EXPECT_EQ(built.size(), 47u);
}

// Suppressing an id must empty only information and warning messages, which come back with id 0,
// empty text, a post() result of 0 and nothing posted. Errors and prompts keep their id and text
// and post once.
TEST_F(MessageTable, SuppressedInformationAndWarningsAreEmpty) {
    for (const BUILDER& b : all_builders()) {
        SCOPED_TRACE(b.name);
        // The probe is built before suppression so that the unsuppressed id, level and text are
        // known.
        std::unique_ptr<MSG_POST> probe(b.call());
        const int id = probe->get_id();
        const MSG_LEVEL level = probe->get_level();
        const std::string full_text = probe->get_text();

        msg_test::clear_posted();
        msg_test::suppress(id);
        std::unique_ptr<MSG_POST> msg(b.call());
        const bool suppressible = level == MSG_LEVEL_INFO || level == MSG_LEVEL_WARNING;
        EXPECT_EQ(msg->get_level(), level);
        EXPECT_EQ(msg->is_empty(), suppressible);
        EXPECT_EQ(msg->get_id(), suppressible ? 0 : id);
        EXPECT_EQ(msg->get_text(), suppressible ? std::string() : full_text);
        if (level == MSG_LEVEL_PROMPT) {
            // Prompts are posted through prompt() rather than post(); the posted-count check below
            // covers both paths.
            static_cast<MSG_O*>(msg.get())->prompt(nullptr);
        } else {
            EXPECT_EQ(msg->post(), suppressible ? 0 : 1);
        }
        EXPECT_EQ(msg_test::posted().size(), suppressible ? 0u : 1u);
        // Lifting the suppression keeps it from affecting the next builder.
        msg_test::suppress(id, false);
    }
}

// Exact texts for chosen arguments. The last case shows that a string argument containing
// placeholder syntax is copied literally, not expanded again.
TEST_F(MessageTable, RenderedMessages) {
    struct CASE {
        std::function<MSG_POST*()> build;
        std::string text;
    };
    const std::vector<CASE> cases = {
        {[] { return make_ETARVIK_DEVICE_IDCODE_ERROR(2, "02B1A0DD", "032000DD"); },
         "Can't configure device. Expected JTAG ID code 0x02B1A0DD for device 2, but found JTAG ID code 0x032000DD. "
         "Make sure the location of the target device on the circuit board matches the device's location in the "
         "device chain in the chain description file./ETARVIK_DEVICE_IDCODE_ERROR"},
        {[] { return make_ITARVIK_CONFIGURATION_STARTED(0 + 1); },
         "Configuring device index 1/ITARVIK_CONFIGURATION_STARTED"},
        {[] { return make_ITARVIK_PERFORMING_PROGRAM("flash", 3); },
         "Programming flash at device index 3/ITARVIK_PERFORMING_PROGRAM"},
        {[] { return make_ETARVIK_IMAGE_SIZE_MISMATCH("64Mb", "QSPI512"); },
         "Flash image file (64Mb) is too large for the flash QSPI512/ETARVIK_IMAGE_SIZE_MISMATCH"},
        {[] { return make_ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED(4); },
         "Encryption key verify operation is selected. However, this feature is not supported by Orvane Veltra "
         "device at device index 4/ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED"},
        // A text argument is inserted as it is, never read as placeholders.
        {[] { return make_ETARVIK_DEVICE_ERROR("50%1!d!"); }, "Error status: 50%1!d!/ETARVIK_DEVICE_ERROR"},
    };
    for (const CASE& c : cases) {
        std::unique_ptr<MSG_POST> msg(c.build());
        EXPECT_EQ(msg->get_text(), c.text);
    }

    std::unique_ptr<MSG_E> condone(make_ETARVIK_DEVICE_CONDONE_ERROR(5));
    const std::string text = condone->get_text();
    // rfind starting at position 0 can match only at position 0, so this is a prefix test.
    EXPECT_EQ(text.rfind("CONF_DONE pin failed to go high in device 5. ", 0), 0u);
    EXPECT_NE(text.find("Visit the Knowledge Database at "
                        "https://support.example.invalid/support/support-resources/knowledge-base/search.html and "
                        "search for this specific error message number. /ETARVIK_DEVICE_CONDONE_ERROR"),
              std::string::npos);

    std::unique_ptr<MSG_O> prompt(make_OTARVIK_DETECT_UNFUSED_DEVICE());
    // The posted summary line is the level letter, the id, a colon and the text.
    prompt->prompt(nullptr);
    EXPECT_EQ(tarvik_test::posted_summary(),
              "O19083:Detected unfused device. Please contact PE to help to blow the fuses./"
              "OTARVIK_DETECT_UNFUSED_DEVICE\n");
}

// tarvik_make_msg checks the given argument list against the row, so kinds must match in count and
// order. Swapped, missing or extra arguments fail with "takes arguments". Ids with a formatless
// row (18940) or no row at all (1) have no builder.
TEST_F(MessageTable, BuildingByIdChecksTheRow) {
    std::unique_ptr<MSG_POST> msg(tarvik_make_msg(19099, {"C22018", 2u}));
    EXPECT_EQ(msg->get_text(), "Can't recognize flash's device ID code C22018 for device index 2/ETARVIK_DEVICE_SIID_ERROR");
    EXPECT_INTERNAL_ERROR(tarvik_make_msg(18940, {}), "No message builder for MSG ID 18940");
    EXPECT_INTERNAL_ERROR(tarvik_make_msg(1, {}), "No message builder for MSG ID 1");
    EXPECT_INTERNAL_ERROR(tarvik_make_msg(18952, {}), "takes arguments");
    EXPECT_INTERNAL_ERROR(tarvik_make_msg(19099, {2u, "C22018"}), "takes arguments");
    EXPECT_INTERNAL_ERROR(tarvik_make_msg(18947, {"extra"}), "takes arguments");
}

using DebugPrint = TarvikTest;

// The printf-style call records nothing and returns false while debug is off; after
// set_debug(true) it returns true and records the formatted line.
TEST_F(DebugPrint, PrintsOnlyWhileDebugIsOn) {
    EXPECT_FALSE(tarvik_debug_printf(2, "value %d", 5));
    EXPECT_TRUE(msg_test::debug_lines().empty());
    msg_test::set_debug(true);
    EXPECT_TRUE(tarvik_debug_printf(2, "value %d of %s", 5, "x"));
    EXPECT_EQ(msg_test::debug_lines(), (std::vector<std::string>{"value 5 of x"}));
}

using EngineTypeNames = TarvikTest;

// Each value from 0 to 19 must have a non-empty name, and the set check makes all 20 distinct.
// Values past either end, including the most negative int, give an empty string.
TEST_F(EngineTypeNames, NamesInsideTheRangeOnly) {
    std::set<std::string> names;
    for (int t = 0; t <= 19; ++t) {
        const std::string name = TARVIK_STRING::get_engine_type_name(static_cast<TARVIK_ENGINE_TYPE>(t));
        EXPECT_FALSE(name.empty()) << t;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE_SRAM), "SRAM");
    EXPECT_EQ(TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE_SDM_SDMMC), "SDM_SDMMC");
    EXPECT_EQ(TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE_UNKNOWN), "UNKNOWN");
    EXPECT_EQ(TARVIK_STRING::get_engine_type_name(static_cast<TARVIK_ENGINE_TYPE>(20)), "");
    EXPECT_EQ(TARVIK_STRING::get_engine_type_name(static_cast<TARVIK_ENGINE_TYPE>(-1)), "");
    EXPECT_EQ(TARVIK_STRING::get_engine_type_name(static_cast<TARVIK_ENGINE_TYPE>(INT32_MIN)), "");
}

}  // namespace
