/*
 * Builds the library's message table and the builders that turn a message id plus arguments into a
 * posted message object; it also maps engine types to names and routes debug text. Each row holds
 * an id, a level, a registration flag, a name, its argument kinds and a format string.
 * Compile-time checks tie the rows to TARVIK_MSG_ID_LIST. Constexpr code derives two parallel
 * arrays of ids and post types, which a static MSG_ID_REGISTRAR hands to the message service at
 * load. At run time tarvik_make_msg finds a row, checks the argument kinds, then either returns a
 * null message for a suppressed info or warning, or creates the level's message and fills in its
 * arguments; the make_ functions wrap it with fixed ids.
 */
#include "tarvik_string.h"

#include <cstdarg>

TARVIK_MEM_CATEGORY

// ---------------------------------------------------------------------------------------------
// Engine-type names

namespace {
// Indexed by TARVIK_ENGINE_TYPE.
const char* const engine_type_names[] = {
    "SRAM", "PR", "SDM_QSPI", "TRACE", "VOL_PUBKEY", "NONVOL_PUBKEY", "VOL_FUSE", "NONVOL_FUSE",
    "VOL_AESKEY", "NONVOL_AESKEY", "BBRAM_AESKEY", "SFL_QSPI", "HPS_CERT", "SDM_SDMMC", "COMPACT_CERT",
    "PUF", "PUF_WKEY", "SDM_UTIL", "TEST", "UNKNOWN",
};
// Counted from the array itself, so adding a name changes the count and the static_assert below
// must still hold.
constexpr int engine_type_count = static_cast<int>(sizeof(engine_type_names) / sizeof(engine_type_names[0]));
// Keeps the names in step with the enum: a type added to TARVIK_ENGINE_TYPE without a name here,
// or the reverse, fails to compile.
static_assert(engine_type_count == TARVIK_ENGINE_TYPE_UNKNOWN + 1, "one name per engine type");
}  // namespace

TARVIK_STRING::~TARVIK_STRING() = default;

// Any value outside 0..engine_type_count-1 gives an empty string rather than reading past the
// array; TARVIK_ENGINE_TYPE_UNKNOWN is the last index and maps to "UNKNOWN".
std::string TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE engine_type) {
    const int value = static_cast<int>(engine_type);
    if (value < 0 || value >= engine_type_count) return std::string();
    return engine_type_names[value];
}

// ---------------------------------------------------------------------------------------------
// Message table

namespace {

// Spliced into CONDONE_TEXT by adjacent string-literal concatenation and undefined again right
// after the table, so it never leaks beyond it.
#define TARVIK_KNOWLEDGE_BASE_URL "https://support.example.invalid/support/support-resources/knowledge-base/search.html"

// Built as one literal at compile time so its table row stays readable; %1!d! is its single
// placeholder, which matches the row's "d" argument kinds.
#define CONDONE_TEXT                                                                                      \
    "CONF_DONE pin failed to go high in device %1!d!. Make sure all communication cables are securely "  \
    "connected, select a different device, check the power on the target system, or make sure all nCE "  \
    "pins are connected to GND. The Korvel Knowledge Database contains many articles with specific "      \
    "details on how to resolve this error. Visit the Knowledge Database at " TARVIK_KNOWLEDGE_BASE_URL   \
    " and search for this specific error message number. /ETARVIK_DEVICE_CONDONE_ERROR"

// Registered rows in registration order, then the prompt, which the service does not register.
constexpr TARVIK_MSG_INFO msg_table[] = {
    {18939, MSG_LEVEL_ERROR, true, "TARVIK_JTAG_ERROR", "s",
     "Unexpected error in JTAG server: %1!s!/ETARVIK_JTAG_ERROR"},
    {18940, MSG_LEVEL_INFO, true, nullptr, "", nullptr},
    {18941, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_IDCODE_ERROR", "dss",
     "Can't configure device. Expected JTAG ID code 0x%2!s! for device %1!d!, but found JTAG ID code "
     "0x%3!s!. Make sure the location of the target device on the circuit board matches the device's "
     "location in the device chain in the chain description file./ETARVIK_DEVICE_IDCODE_ERROR"},
    {18942, MSG_LEVEL_INFO, true, "TARVIK_CONFIGURATION_STARTED", "d",
     "Configuring device index %1!d!/ITARVIK_CONFIGURATION_STARTED"},
    {18943, MSG_LEVEL_INFO, true, "TARVIK_CONFIGURATION_SUCCEEDED", "d",
     "Configuration succeeded at device index %1!d!/ITARVIK_CONFIGURATION_SUCCEEDED"},
    {18944, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_CONDONE_ERROR", "d", CONDONE_TEXT},
    {18945, MSG_LEVEL_INFO, true, nullptr, "", nullptr},
    {18946, MSG_LEVEL_INFO, true, nullptr, "", nullptr},
    {18947, MSG_LEVEL_ERROR, true, "TARVIK_SDM_NO_RESP", "", "Device not responding/ETARVIK_SDM_NO_RESP"},
    {18948, MSG_LEVEL_ERROR, true, "TARVIK_SDM_RESP_ERROR", "s",
     "Error message received from device: %1!s!/ETARVIK_SDM_RESP_ERROR"},
    {18950, MSG_LEVEL_ERROR, true, "TARVIK_PROGRAM_CHAIN_NO_RESP", "",
     "Device has stopped receiving configuration data/ETARVIK_PROGRAM_CHAIN_NO_RESP"},
    {18951, MSG_LEVEL_ERROR, true, "TARVIK_PROGRAM_CHAIN_RESP_ERROR", "",
     "Error occurred when sending configuration data/ETARVIK_PROGRAM_CHAIN_RESP_ERROR"},
    {18952, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_ERROR", "s", "Error status: %1!s!/ETARVIK_DEVICE_ERROR"},
    {18987, MSG_LEVEL_WARNING, true, "TARVIK_DEVICE_WARNING", "s", "Warning status: %1!s!/WTARVIK_DEVICE_WARNING"},
    {19094, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_ERASE", "sd",
     "Erasing %1!s! at device index %2!d!/ITARVIK_PERFORMING_ERASE"},
    {19095, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_BLANK_CHECK", "sd",
     "Blank-checking %1!s! at device index %2!d!/ITARVIK_PERFORMING_BLANK_CHECK"},
    {19096, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_PROGRAM", "sd",
     "Programming %1!s! at device index %2!d!/ITARVIK_PERFORMING_PROGRAM"},
    {19097, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_VERIFY", "sd",
     "Verifying %1!s! at device index %2!d!/ITARVIK_PERFORMING_VERIFY"},
    {19098, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_EXAMINE", "sd",
     "Examining %1!s! at device index %2!d!/ITARVIK_PERFORMING_EXAMINE"},
    {20283, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_FUSES_BLANK_CHECK", "d",
     "Blank-checking fuses on device %1!d!/ITARVIK_PERFORMING_FUSES_BLANK_CHECK"},
    {20284, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_FUSES_EXAMINE", "d",
     "Examining fuses on device %1!d!/ITARVIK_PERFORMING_FUSES_EXAMINE"},
    {20382, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_FUSES_VERIFY", "d",
     "Verifying fuses on device %1!d!/ITARVIK_PERFORMING_FUSES_VERIFY"},
    {20383, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_FUSES_PROGRAM", "d",
     "Programming fuses on device %1!d!/ITARVIK_PERFORMING_FUSES_PROGRAM"},
    {20285, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_PUBKEY_VERIFY", "d",
     "Verifying public key on device %1!d!/ITARVIK_PERFORMING_PUBKEY_VERIFY"},
    {20091, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_PUBKEY_PROGRAM", "d",
     "Programming public key on device %1!d!/ITARVIK_PERFORMING_PUBKEY_PROGRAM"},
    {20384, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_AESKEY_VERIFY", "d",
     "Verifying encryption key fuses on device %1!d!/ITARVIK_PERFORMING_AESKEY_VERIFY"},
    {20385, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_AESKEY_PROGRAM", "d",
     "Programming encryption key fuses on device %1!d!/ITARVIK_PERFORMING_AESKEY_PROGRAM"},
    {19099, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_SIID_ERROR", "sd",
     "Can't recognize flash's device ID code %1!s! for device index %2!d!/ETARVIK_DEVICE_SIID_ERROR"},
    {19106, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_BLANK_CHECK_ERROR", "s",
     "Blank-Check failed on %1!s!/ETARVIK_DEVICE_BLANK_CHECK_ERROR"},
    {19107, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_VERIFY_ERROR", "s",
     "Verification failed on %1!s!/ETARVIK_DEVICE_VERIFY_ERROR"},
    {19115, MSG_LEVEL_ERROR, true, "TARVIK_COMMAND_CHAIN_RESP_ERROR", "",
     "Response compare size mismatched/ETARVIK_COMMAND_CHAIN_RESP_ERROR"},
    {19116, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_EXAMINE_ERROR", "s",
     "Examine failed on %1!s!/ETARVIK_DEVICE_EXAMINE_ERROR"},
    {19117, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_PROGRAM_ERROR", "s",
     "Programming failed on %1!s!/ETARVIK_DEVICE_PROGRAM_ERROR"},
    {19118, MSG_LEVEL_ERROR, true, "TARVIK_DEVICE_ERASE_ERROR", "s",
     "Erase failed on %1!s!/ETARVIK_DEVICE_ERASE_ERROR"},
    {19119, MSG_LEVEL_ERROR, true, "TARVIK_IMAGE_SIZE_MISMATCH", "ss",
     "Flash image file (%1!s!) is too large for the flash %2!s!/ETARVIK_IMAGE_SIZE_MISMATCH"},
    {20064, MSG_LEVEL_ERROR, true, "TARVIK_FLASH_ERROR", "s", "Error status: %1!s!/ETARVIK_FLASH_ERROR"},
    {20068, MSG_LEVEL_ERROR, true, "TARVIK_BOOTROM_18SEC_RESET_ERROR", "",
     "Configuration error, you must power-cycle the device to recover from this condition. To avoid this "
     "error you must ensure that the device is configured within 18 seconds after completion of the power-"
     "on sequence./ETARVIK_BOOTROM_18SEC_RESET_ERROR"},
    {20072, MSG_LEVEL_ERROR, true, "TARVIK_PMF_INIT_ERROR", "s",
     "A PMBUS error has occurred during %1!s!. Potential errors: Incorrect VID setting in Lumora Project. "
     "The target device fails to communicate to smart regulator or PMBUS Master on "
     "board./ETARVIK_PMF_INIT_ERROR"},
    {20194, MSG_LEVEL_ERROR, true, "TARVIK_FLASH_INTERFACE_ACCESS_ERROR", "s",
     "Access to flash interface is denied. Potential errors: %1!s!/ETARVIK_FLASH_INTERFACE_ACCESS_ERROR"},
    {20347, MSG_LEVEL_ERROR, true, "TARVIK_CMF_AUTH_FAIL", "",
     "Failed to authenticate the bitstream. Please verify the bitstream is signed with the correct "
     "key./ETARVIK_CMF_AUTH_FAIL"},
    {20348, MSG_LEVEL_ERROR, true, "TARVIK_NON_VOLATILE_PROG_IS_NOT_SUPPORTED", "d",
     "Non-volatile key programming mode is selected. However, this feature is not supported by Orvane "
     "Veltra device at device index %1!d!./ETARVIK_NON_VOLATILE_PROG_IS_NOT_SUPPORTED"},
    {20531, MSG_LEVEL_INFO, true, "TARVIK_FLASH_INFO", "s", "%1!s!/ITARVIK_FLASH_INFO"},
    {20555, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_FLASH_INIT", "sd",
     "Initializing %1!s! at device index %2!d!/ITARVIK_PERFORMING_FLASH_INIT"},
    {20556, MSG_LEVEL_INFO, true, "TARVIK_PERFORMING_FLASH_TERMINATION", "sd",
     "Terminating %1!s! at device index %2!d!/ITARVIK_PERFORMING_FLASH_TERMINATION"},
    {20577, MSG_LEVEL_ERROR, true, "TARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED", "d",
     "Encryption key verify operation is selected. However, this feature is not supported by Orvane Veltra"
     " device at device index %1!d!/ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED"},
    {20741, MSG_LEVEL_INFO, true, "TARVIK_SENDING_CERT_STARTED", "d",
     "Sending certificate to device index %1!d!/ITARVIK_SENDING_CERT_STARTED"},
    {20744, MSG_LEVEL_ERROR, true, "TARVIK_INCOMPATIBLE_PR_BITSTREAM", "",
     "Detected incompatible PR bitstream during the operation. The PR bitstream is generated from a "
     "different base compilation, from what is currently programmed on the device. You must use PR "
     "bitstream that is compatible with the current base design./ETARVIK_INCOMPATIBLE_PR_BITSTREAM"},
    {21647, MSG_LEVEL_ERROR, true, "TARVIK_PR_PARTITION_COUNT_EXCEEDED", "",
     "Detected invalid bitstream during the operation. The bitstream contains more than 32 PR partitions, "
     "which is the maximum number supported for PR authentication./ETARVIK_PR_PARTITION_COUNT_EXCEEDED"},
    {21656, MSG_LEVEL_INFO, true, "TARVIK_PUF_ENROLLMENT_SUCCEEDED", "d",
     "PUF enrollment succeeded at device index %1!d!. Power-cycle the device for subsequent "
     "configuration./ITARVIK_PUF_ENROLLMENT_SUCCEEDED"},
    {19083, MSG_LEVEL_PROMPT, false, "TARVIK_DETECT_UNFUSED_DEVICE", "",
     "Detected unfused device. Please contact PE to help to blow the fuses./OTARVIK_DETECT_UNFUSED_DEVICE"},
};

#undef CONDONE_TEXT
#undef TARVIK_KNOWLEDGE_BASE_URL

// Counts every row, the unregistered prompt included; tarvik_get_msg_table reports this size.
constexpr size_t msg_table_size = sizeof(msg_table) / sizeof(msg_table[0]);

// Counts the same rows that make_id_table and make_type_table copy, because all three test
// row.registered.
constexpr size_t count_registered() {
    size_t n = 0;
    for (const TARVIK_MSG_INFO& row : msg_table) n += row.registered ? 1 : 0;
    return n;
}
constexpr size_t msg_registered_count = count_registered();
// Fails the build when a row is added or its registered flag flips without this count being
// updated alongside it.
static_assert(msg_registered_count == 49, "the library registers 49 message ids");

// Constexpr string equality: it walks both strings while they agree and a has not ended, and is
// true only when both stop on the terminator together; "ab" against "abc" stops with 0 against 'c'
// and gives false.
constexpr bool same_text(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

// Gives the first letter of a full message name; every level other than error, info and warning
// yields 'O', the letter the prompt's name carries.
constexpr char level_letter(MSG_LEVEL level) {
    return level == MSG_LEVEL_ERROR ? 'E' : level == MSG_LEVEL_INFO ? 'I' : level == MSG_LEVEL_WARNING ? 'W' : 'O';
}

// The named id's row exists, has a builder, and carries that name at that level.
constexpr bool names_its_row(const char* full_name, u32 id) {
    // The first row with the id decides; rows with no name or format, such as 18940, never satisfy
    // the check. For "ETARVIK_JTAG_ERROR" with 18939, 'E' matches MSG_LEVEL_ERROR and the rest
    // equals the row's name.
    for (const TARVIK_MSG_INFO& row : msg_table)
        if (row.id == id)
            return row.name != nullptr && row.format != nullptr && full_name[0] == level_letter(row.level) &&
                   same_text(full_name + 1, row.name);
    return false;
}

// X-macro: each entry of TARVIK_MSG_ID_LIST becomes one static_assert; #name stringises the full
// name, so the level letter and the name are checked together.
#define TARVIK_CHECK_MSG_ID(name, id) \
    static_assert(names_its_row(#name, id), #name " names its row of the message table");
TARVIK_MSG_ID_LIST(TARVIK_CHECK_MSG_ID)
#undef TARVIK_CHECK_MSG_ID

constexpr size_t count_builders() {
    // Counts the rows that have a format, i.e. the rows tarvik_make_msg can build.
    size_t n = 0;
    for (const TARVIK_MSG_INFO& row : msg_table) n += row.format != nullptr ? 1 : 0;
    return n;
}
// Each list entry expands to +1, so the line below compares the builder-row count with 0 +1 +1
// ..., the number of list entries; the two counts must match for the build to pass.
#define TARVIK_COUNT_MSG_ID(name, id) +1
static_assert(count_builders() == 0 TARVIK_MSG_ID_LIST(TARVIK_COUNT_MSG_ID), "every message with a builder is named");
#undef TARVIK_COUNT_MSG_ID

// Maps info and warning to their post types and every other level to the error post type.
constexpr MSG_POST_TYPE post_type_of(MSG_LEVEL level) {
    return level == MSG_LEVEL_INFO ? MSG_POST_TYPE_INFO
         : level == MSG_LEVEL_WARNING ? MSG_POST_TYPE_WARNING : MSG_POST_TYPE_ERROR;
}

// The service takes the ids and their post types as two parallel arrays.
template <typename T, size_t N>
struct ARRAY {
    // Value-initialised so an ARRAY can be built and returned inside the constexpr functions
    // below.
    T items[N] = {};
};

// Copies the ids of the registered rows in table order; n ends at exactly msg_registered_count
// because the size and this loop use the same predicate.
constexpr ARRAY<u32, msg_registered_count> make_id_table() {
    ARRAY<u32, msg_registered_count> out;
    size_t n = 0;
    for (const TARVIK_MSG_INFO& row : msg_table)
        if (row.registered) out.items[n++] = row.id;
    return out;
}

// Same walk as make_id_table, so index i in both arrays describes the same message, which the
// service relies on since it takes them as two parallel arrays.
constexpr ARRAY<MSG_POST_TYPE, msg_registered_count> make_type_table() {
    ARRAY<MSG_POST_TYPE, msg_registered_count> out;
    size_t n = 0;
    for (const TARVIK_MSG_INFO& row : msg_table)
        if (row.registered) out.items[n++] = post_type_of(row.level);
    return out;
}

// Constant-initialised, so the registrar can read both arrays during dynamic initialisation
// without depending on initialisation order.
constexpr ARRAY<u32, msg_registered_count> tarvik_msg_id_table = make_id_table();
constexpr ARRAY<MSG_POST_TYPE, msg_registered_count> tarvik_msg_type_table = make_type_table();

// Constant tables are ready before any dynamic initialiser, so registering at load is safe.
const MSG_ID_REGISTRAR register_tarvik_message_ids(tarvik_msg_id_table.items, tarvik_msg_type_table.items,
                                                   static_cast<int>(msg_registered_count));

// fill_args reads C strings and ints in placeholder order; the argument list is only known at run
// time, so the call is assembled one argument at a time (at most three).
template <size_t DEPTH, typename... VALUES>
void fill_message(MSG_BASE& msg, const char* format, const TARVIK_MSG_ARG* next, const TARVIK_MSG_ARG* end,
                  VALUES... values) {
    // Stops instantiation at three arguments: next == end is only known at run time, so without
    // this compile-time stop each level would instantiate one deeper, without end.
    if constexpr (DEPTH == 3) {
        (void)next;
        (void)end;
        msg.fill_args(format, values...);
    } else {
        // Stops early once all given arguments are appended; with kinds "sd" the call becomes
        // fill_args(format, const char*, int) at depth 2.
        if (next == end) {
            msg.fill_args(format, values...);
        } else if (next->kind == 's') {
            // Passes the text's c_str pointer; the argument objects live in the caller's
            // initializer_list, so the pointer stays valid until fill_args returns.
            fill_message<DEPTH + 1>(msg, format, next + 1, end, values..., next->text.c_str());
        } else {
            // Every kind other than 's' is passed as an int, which is what the %n!d! placeholders
            // read.
            fill_message<DEPTH + 1>(msg, format, next + 1, end, values..., static_cast<int>(next->number));
        }
    }
}

// Creates the concrete message class for the row's level; the named builders below cast the result
// back to that class.
MSG_POST* new_message(MSG_LEVEL level) {
    switch (level) {
    case MSG_LEVEL_ERROR: return new MSG_E;
    case MSG_LEVEL_INFO: return new MSG_I;
    case MSG_LEVEL_WARNING: return new MSG_W;
    case MSG_LEVEL_PROMPT: return new MSG_O;
    }
    // Reached only for a level outside the four listed cases.
    return nullptr;
}

}  // namespace

// Exposes the static rows without copying them, the unregistered prompt included.
TARVIK_MSG_TABLE tarvik_get_msg_table() {
    TARVIK_MSG_TABLE table;
    table.rows = msg_table;
    table.count = msg_table_size;
    return table;
}

// Linear scan; the first row with the id wins, and nullptr means no row has it.
const TARVIK_MSG_INFO* tarvik_find_msg_info(u32 id) {
    for (const TARVIK_MSG_INFO& row : msg_table)
        if (row.id == id) return &row;
    return nullptr;
}

// Every builder funnels through here; a bad id or a wrong argument list is an internal error
// rather than a malformed message.
MSG_POST* tarvik_make_msg(u32 id, std::initializer_list<TARVIK_MSG_ARG> args) {
    const TARVIK_MSG_INFO* row = tarvik_find_msg_info(id);
    // Rows with no format, such as 18940, are registered ids that cannot be built.
    if (row == nullptr || row->format == nullptr) TARVIK_INTERNAL_ERROR("No message builder for MSG ID %u", id);
    // Copied into a std::string so the comparison below is by value; arg_kinds is "" for messages
    // with no arguments.
    const std::string expected_kinds = row->arg_kinds;
    std::string given_kinds;
    // Each argument adds its kind letter in order; make_ITARVIK_PERFORMING_ERASE passes {text,
    // device}, which must spell "sd" to match row 19094, otherwise the check below fires.
    for (const TARVIK_MSG_ARG& arg : args) given_kinds += arg.kind;
    if (given_kinds != expected_kinds)
        TARVIK_INTERNAL_ERROR("Message %u takes arguments \"%s\", given \"%s\"", id, expected_kinds.c_str(),
                              given_kinds.c_str());

    // The host's index may hide information and warnings; errors and the prompt always show.
    if (row->level == MSG_LEVEL_INFO || row->level == MSG_LEVEL_WARNING) {
        // Suppressed info and warnings come back as null-message objects, so callers still get a
        // non-null object and post it as usual.
        if (MSG_INDEX::get_default_index()->is_msg_suppressed(static_cast<int>(id))) {
            if (row->level == MSG_LEVEL_INFO) return new MSG_I_NULL;
            return new MSG_W_NULL;
        }
    }
    // Reached for unsuppressed info and warnings and for every error and prompt.
    MSG_POST* msg = new_message(row->level);
    // Arguments are filled from the format string before the id is set, in the order given by the
    // row's arg_kinds checked above.
    fill_message<0>(*msg, row->format, args.begin(), args.end());
    // Tags the message with its table id so the host can match it against its registration.
    msg->set_id(static_cast<int>(id));
    return msg;
}

// ---------------------------------------------------------------------------------------------
// Named builders

namespace {
// These static_casts rely on new_message having picked the class from the row's level, so each
// builder's return type must match its row's level.
MSG_E* as_error(MSG_POST* msg) { return static_cast<MSG_E*>(msg); }
MSG_I* as_info(MSG_POST* msg) { return static_cast<MSG_I*>(msg); }
MSG_W* as_warning(MSG_POST* msg) { return static_cast<MSG_W*>(msg); }
MSG_O* as_prompt(MSG_POST* msg) { return static_cast<MSG_O*>(msg); }
}  // namespace

// Each builder passes a fixed id and its arguments in the order of the row's placeholders; a
// string gives a text argument and a u32 device index a number.
MSG_E* make_ETARVIK_JTAG_ERROR(const std::string& text) { return as_error(tarvik_make_msg(18939, {text})); }
MSG_E* make_ETARVIK_DEVICE_IDCODE_ERROR(u32 device, const std::string& expected, const std::string& found) {
    return as_error(tarvik_make_msg(18941, {device, expected, found}));
}
// The u32 device index becomes the single "d" argument for %1!d!.
MSG_I* make_ITARVIK_CONFIGURATION_STARTED(u32 device) { return as_info(tarvik_make_msg(18942, {device})); }
MSG_I* make_ITARVIK_CONFIGURATION_SUCCEEDED(u32 device) { return as_info(tarvik_make_msg(18943, {device})); }
MSG_E* make_ETARVIK_DEVICE_CONDONE_ERROR(u32 device) { return as_error(tarvik_make_msg(18944, {device})); }
// No-argument builders pass {}, which must match a row whose arg_kinds is "".
MSG_E* make_ETARVIK_SDM_NO_RESP() { return as_error(tarvik_make_msg(18947, {})); }
MSG_E* make_ETARVIK_SDM_RESP_ERROR(const std::string& text) { return as_error(tarvik_make_msg(18948, {text})); }
MSG_E* make_ETARVIK_PROGRAM_CHAIN_NO_RESP() { return as_error(tarvik_make_msg(18950, {})); }
MSG_E* make_ETARVIK_PROGRAM_CHAIN_RESP_ERROR() { return as_error(tarvik_make_msg(18951, {})); }
MSG_E* make_ETARVIK_DEVICE_ERROR(const std::string& text) { return as_error(tarvik_make_msg(18952, {text})); }
MSG_W* make_WTARVIK_DEVICE_WARNING(const std::string& text) { return as_warning(tarvik_make_msg(18987, {text})); }
// Text first, then device, matching "sd" and the placeholders %1!s! and %2!d!.
MSG_I* make_ITARVIK_PERFORMING_ERASE(const std::string& text, u32 device) {
    return as_info(tarvik_make_msg(19094, {text, device}));
}
MSG_I* make_ITARVIK_PERFORMING_BLANK_CHECK(const std::string& text, u32 device) {
    return as_info(tarvik_make_msg(19095, {text, device}));
}
MSG_I* make_ITARVIK_PERFORMING_PROGRAM(const std::string& text, u32 device) {
    return as_info(tarvik_make_msg(19096, {text, device}));
}
MSG_I* make_ITARVIK_PERFORMING_VERIFY(const std::string& text, u32 device) {
    return as_info(tarvik_make_msg(19097, {text, device}));
}
MSG_I* make_ITARVIK_PERFORMING_EXAMINE(const std::string& text, u32 device) {
    return as_info(tarvik_make_msg(19098, {text, device}));
}
// Fuse, key and certificate progress messages all take the device index only.
MSG_I* make_ITARVIK_PERFORMING_FUSES_BLANK_CHECK(u32 device) { return as_info(tarvik_make_msg(20283, {device})); }
MSG_I* make_ITARVIK_PERFORMING_FUSES_EXAMINE(u32 device) { return as_info(tarvik_make_msg(20284, {device})); }
MSG_I* make_ITARVIK_PERFORMING_FUSES_VERIFY(u32 device) { return as_info(tarvik_make_msg(20382, {device})); }
MSG_I* make_ITARVIK_PERFORMING_FUSES_PROGRAM(u32 device) { return as_info(tarvik_make_msg(20383, {device})); }
MSG_I* make_ITARVIK_PERFORMING_PUBKEY_VERIFY(u32 device) { return as_info(tarvik_make_msg(20285, {device})); }
MSG_I* make_ITARVIK_PERFORMING_PUBKEY_PROGRAM(u32 device) { return as_info(tarvik_make_msg(20091, {device})); }
MSG_I* make_ITARVIK_PERFORMING_AESKEY_VERIFY(u32 device) { return as_info(tarvik_make_msg(20384, {device})); }
MSG_I* make_ITARVIK_PERFORMING_AESKEY_PROGRAM(u32 device) { return as_info(tarvik_make_msg(20385, {device})); }
// Text first, then the device index, as row 19099's "sd" requires.
MSG_E* make_ETARVIK_DEVICE_SIID_ERROR(const std::string& text, u32 device) {
    return as_error(tarvik_make_msg(19099, {text, device}));
}
MSG_E* make_ETARVIK_DEVICE_BLANK_CHECK_ERROR(const std::string& text) {
    return as_error(tarvik_make_msg(19106, {text}));
}
MSG_E* make_ETARVIK_DEVICE_VERIFY_ERROR(const std::string& text) { return as_error(tarvik_make_msg(19107, {text})); }
MSG_E* make_ETARVIK_COMMAND_CHAIN_RESP_ERROR() { return as_error(tarvik_make_msg(19115, {})); }
MSG_E* make_ETARVIK_DEVICE_EXAMINE_ERROR(const std::string& text) { return as_error(tarvik_make_msg(19116, {text})); }
MSG_E* make_ETARVIK_DEVICE_PROGRAM_ERROR(const std::string& text) { return as_error(tarvik_make_msg(19117, {text})); }
MSG_E* make_ETARVIK_DEVICE_ERASE_ERROR(const std::string& text) { return as_error(tarvik_make_msg(19118, {text})); }
// Both arguments are strings, for the row's "ss" and its two %s placeholders.
MSG_E* make_ETARVIK_IMAGE_SIZE_MISMATCH(const std::string& image_size, const std::string& flash) {
    return as_error(tarvik_make_msg(19119, {image_size, flash}));
}
MSG_E* make_ETARVIK_FLASH_ERROR(const std::string& text) { return as_error(tarvik_make_msg(20064, {text})); }
MSG_E* make_ETARVIK_BOOTROM_18SEC_RESET_ERROR() { return as_error(tarvik_make_msg(20068, {})); }
MSG_E* make_ETARVIK_PMF_INIT_ERROR(const std::string& text) { return as_error(tarvik_make_msg(20072, {text})); }
MSG_E* make_ETARVIK_FLASH_INTERFACE_ACCESS_ERROR(const std::string& text) {
    return as_error(tarvik_make_msg(20194, {text}));
}
MSG_E* make_ETARVIK_CMF_AUTH_FAIL() { return as_error(tarvik_make_msg(20347, {})); }
MSG_E* make_ETARVIK_NON_VOLATILE_PROG_IS_NOT_SUPPORTED(u32 device) {
    return as_error(tarvik_make_msg(20348, {device}));
}
MSG_I* make_ITARVIK_FLASH_INFO(const std::string& text) { return as_info(tarvik_make_msg(20531, {text})); }
MSG_I* make_ITARVIK_PERFORMING_FLASH_INIT(const std::string& text, u32 device) {
    return as_info(tarvik_make_msg(20555, {text, device}));
}
MSG_I* make_ITARVIK_PERFORMING_FLASH_TERMINATION(const std::string& text, u32 device) {
    return as_info(tarvik_make_msg(20556, {text, device}));
}
// Error-level builder for row 20577; it returns MSG_E because that row's level is MSG_LEVEL_ERROR.
MSG_E* make_ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED(u32 device) { return as_error(tarvik_make_msg(20577, {device})); }
MSG_I* make_ITARVIK_SENDING_CERT_STARTED(u32 device) { return as_info(tarvik_make_msg(20741, {device})); }
MSG_E* make_ETARVIK_INCOMPATIBLE_PR_BITSTREAM() { return as_error(tarvik_make_msg(20744, {})); }
MSG_E* make_ETARVIK_PR_PARTITION_COUNT_EXCEEDED() { return as_error(tarvik_make_msg(21647, {})); }
MSG_I* make_ITARVIK_PUF_ENROLLMENT_SUCCEEDED(u32 device) { return as_info(tarvik_make_msg(21656, {device})); }
// Builds the prompt row 19083, which is not registered with the service and, being neither info
// nor warning, is never suppressed.
MSG_O* make_OTARVIK_DETECT_UNFUSED_DEVICE() { return as_prompt(tarvik_make_msg(19083, {})); }

// ---------------------------------------------------------------------------------------------
// Debug print

bool tarvik_debug_printf(u32 level, const char* format, ...) {
    // Debug text is built on hot paths; skip the formatting entirely while nobody reads it.
    if (!msg_local_debug_is_on("TARVIK", static_cast<int>(level))) return false;
    // va_start and va_end bracket the one call that consumes the variable arguments.
    va_list args;
    va_start(args, format);
    // Returns whatever msg_local_vdebug reports; the early return above already gives false while
    // debug for "TARVIK" at this level is off.
    const bool printed = msg_local_vdebug("TARVIK", static_cast<int>(level), format, args);
    va_end(args);
    return printed;
}
