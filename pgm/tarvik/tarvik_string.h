// The library's vocabulary: engine-type names (the middle field of an algorithm key), the user
// messages it registers and builds, and its debug print.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string>

#include "tarvik_defs.h"

// The kind of engine an algorithm key names. A fixed underlying type keeps values outside the
// list (which callers may cast in) well defined.
enum TARVIK_ENGINE_TYPE : int {
    TARVIK_ENGINE_TYPE_SRAM = 0,
    TARVIK_ENGINE_TYPE_PR = 1,
    TARVIK_ENGINE_TYPE_SDM_QSPI = 2,
    TARVIK_ENGINE_TYPE_TRACE = 3,
    TARVIK_ENGINE_TYPE_VOL_PUBKEY = 4,
    TARVIK_ENGINE_TYPE_NONVOL_PUBKEY = 5,
    TARVIK_ENGINE_TYPE_VOL_FUSE = 6,
    TARVIK_ENGINE_TYPE_NONVOL_FUSE = 7,
    TARVIK_ENGINE_TYPE_VOL_AESKEY = 8,
    TARVIK_ENGINE_TYPE_NONVOL_AESKEY = 9,
    TARVIK_ENGINE_TYPE_BBRAM_AESKEY = 10,
    TARVIK_ENGINE_TYPE_SFL_QSPI = 11,
    TARVIK_ENGINE_TYPE_HPS_CERT = 12,
    TARVIK_ENGINE_TYPE_SDM_SDMMC = 13,
    TARVIK_ENGINE_TYPE_COMPACT_CERT = 14,
    TARVIK_ENGINE_TYPE_PUF = 15,
    TARVIK_ENGINE_TYPE_PUF_WKEY = 16,
    TARVIK_ENGINE_TYPE_SDM_UTIL = 17,
    TARVIK_ENGINE_TYPE_TEST = 18,
    TARVIK_ENGINE_TYPE_UNKNOWN = 19,
};

class TARVIK_EXPORT TARVIK_STRING {
public:
    virtual ~TARVIK_STRING();

    // The engine type's name as it appears in algorithm keys; empty for a value outside the list.
    static std::string get_engine_type_name(TARVIK_ENGINE_TYPE engine_type);
};

// ---------------------------------------------------------------------------------------------
// User messages. One table row per message id the library knows; the named builders below and
// the back-ends' print_msg both build from it, so a text exists in one place only.

// One row of the message table.
struct TARVIK_MSG_INFO {
    u32 id = 0;
    MSG_LEVEL level = MSG_LEVEL_ERROR;
    // Registered with the host's message service at load (every row but the prompt).
    bool registered = false;
    // The id's name, e.g. "TARVIK_DEVICE_ERROR"; null for ids registered without a builder.
    const char* name = nullptr;
    // One letter per placeholder in number order: 'd' a number (devices count from 1), 's' a text.
    const char* arg_kinds = "";
    // The text with the service's numbered placeholders; null when the id has no builder.
    const char* format = nullptr;
};

// The ids of the messages the library builds, named as their texts end: the level letter and the
// id's name. Engines use these names, never bare numbers. Each entry is checked against its row of
// the message table when the library compiles, and every row with a builder has an entry.
#define TARVIK_MSG_ID_LIST(X) \
    X(ETARVIK_JTAG_ERROR, 18939) \
    X(ETARVIK_DEVICE_IDCODE_ERROR, 18941) \
    X(ITARVIK_CONFIGURATION_STARTED, 18942) \
    X(ITARVIK_CONFIGURATION_SUCCEEDED, 18943) \
    X(ETARVIK_DEVICE_CONDONE_ERROR, 18944) \
    X(ETARVIK_SDM_NO_RESP, 18947) \
    X(ETARVIK_SDM_RESP_ERROR, 18948) \
    X(ETARVIK_PROGRAM_CHAIN_NO_RESP, 18950) \
    X(ETARVIK_PROGRAM_CHAIN_RESP_ERROR, 18951) \
    X(ETARVIK_DEVICE_ERROR, 18952) \
    X(WTARVIK_DEVICE_WARNING, 18987) \
    X(ITARVIK_PERFORMING_ERASE, 19094) \
    X(ITARVIK_PERFORMING_BLANK_CHECK, 19095) \
    X(ITARVIK_PERFORMING_PROGRAM, 19096) \
    X(ITARVIK_PERFORMING_VERIFY, 19097) \
    X(ITARVIK_PERFORMING_EXAMINE, 19098) \
    X(ITARVIK_PERFORMING_FUSES_BLANK_CHECK, 20283) \
    X(ITARVIK_PERFORMING_FUSES_EXAMINE, 20284) \
    X(ITARVIK_PERFORMING_FUSES_VERIFY, 20382) \
    X(ITARVIK_PERFORMING_FUSES_PROGRAM, 20383) \
    X(ITARVIK_PERFORMING_PUBKEY_VERIFY, 20285) \
    X(ITARVIK_PERFORMING_PUBKEY_PROGRAM, 20091) \
    X(ITARVIK_PERFORMING_AESKEY_VERIFY, 20384) \
    X(ITARVIK_PERFORMING_AESKEY_PROGRAM, 20385) \
    X(ETARVIK_DEVICE_SIID_ERROR, 19099) \
    X(ETARVIK_DEVICE_BLANK_CHECK_ERROR, 19106) \
    X(ETARVIK_DEVICE_VERIFY_ERROR, 19107) \
    X(ETARVIK_COMMAND_CHAIN_RESP_ERROR, 19115) \
    X(ETARVIK_DEVICE_EXAMINE_ERROR, 19116) \
    X(ETARVIK_DEVICE_PROGRAM_ERROR, 19117) \
    X(ETARVIK_DEVICE_ERASE_ERROR, 19118) \
    X(ETARVIK_IMAGE_SIZE_MISMATCH, 19119) \
    X(ETARVIK_FLASH_ERROR, 20064) \
    X(ETARVIK_BOOTROM_18SEC_RESET_ERROR, 20068) \
    X(ETARVIK_PMF_INIT_ERROR, 20072) \
    X(ETARVIK_FLASH_INTERFACE_ACCESS_ERROR, 20194) \
    X(ETARVIK_CMF_AUTH_FAIL, 20347) \
    X(ETARVIK_NON_VOLATILE_PROG_IS_NOT_SUPPORTED, 20348) \
    X(ITARVIK_FLASH_INFO, 20531) \
    X(ITARVIK_PERFORMING_FLASH_INIT, 20555) \
    X(ITARVIK_PERFORMING_FLASH_TERMINATION, 20556) \
    X(ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED, 20577) \
    X(ITARVIK_SENDING_CERT_STARTED, 20741) \
    X(ETARVIK_INCOMPATIBLE_PR_BITSTREAM, 20744) \
    X(ETARVIK_PR_PARTITION_COUNT_EXCEEDED, 21647) \
    X(ITARVIK_PUF_ENROLLMENT_SUCCEEDED, 21656) \
    X(OTARVIK_DETECT_UNFUSED_DEVICE, 19083)

enum TARVIK_MSG_ID : u32 {
#define TARVIK_MSG_ID_ENUMERATOR(name, id) name = id,
    TARVIK_MSG_ID_LIST(TARVIK_MSG_ID_ENUMERATOR)
#undef TARVIK_MSG_ID_ENUMERATOR
};

// The whole table, registered rows first in registration order, then the prompt.
struct TARVIK_MSG_TABLE {
    const TARVIK_MSG_INFO* rows = nullptr;
    size_t count = 0;
    const TARVIK_MSG_INFO* begin() const { return rows; }
    const TARVIK_MSG_INFO* end() const { return rows + count; }
};
TARVIK_MSG_TABLE tarvik_get_msg_table();

// The row of an id, or null when the library does not know the id.
const TARVIK_MSG_INFO* tarvik_find_msg_info(u32 id);

// One builder argument: a number for a 'd' placeholder, a text for an 's' one.
struct TARVIK_MSG_ARG {
    TARVIK_MSG_ARG(u32 value) : kind('d'), number(value) {}
    TARVIK_MSG_ARG(const std::string& value) : kind('s'), text(value) {}
    TARVIK_MSG_ARG(const char* value) : kind('s'), text(value ? value : "") {}

    char kind = 'd';
    u32 number = 0;
    std::string text;
};

// Builds the message of an id with its arguments in placeholder order; the caller posts and
// deletes it. Information and warning ids that the host's index suppresses give an empty message
// of the same level. An id without a builder, or arguments that do not match the row's kinds,
// is an internal error.
MSG_POST* tarvik_make_msg(u32 id, std::initializer_list<TARVIK_MSG_ARG> args);

// Named builders, one per message the library posts. "device" is the device index plus one.
MSG_E* make_ETARVIK_JTAG_ERROR(const std::string& text);
MSG_E* make_ETARVIK_DEVICE_IDCODE_ERROR(u32 device, const std::string& expected, const std::string& found);
MSG_I* make_ITARVIK_CONFIGURATION_STARTED(u32 device);
MSG_I* make_ITARVIK_CONFIGURATION_SUCCEEDED(u32 device);
MSG_E* make_ETARVIK_DEVICE_CONDONE_ERROR(u32 device);
MSG_E* make_ETARVIK_SDM_NO_RESP();
MSG_E* make_ETARVIK_SDM_RESP_ERROR(const std::string& text);
MSG_E* make_ETARVIK_PROGRAM_CHAIN_NO_RESP();
MSG_E* make_ETARVIK_PROGRAM_CHAIN_RESP_ERROR();
MSG_E* make_ETARVIK_DEVICE_ERROR(const std::string& text);
MSG_W* make_WTARVIK_DEVICE_WARNING(const std::string& text);
MSG_I* make_ITARVIK_PERFORMING_ERASE(const std::string& text, u32 device);
MSG_I* make_ITARVIK_PERFORMING_BLANK_CHECK(const std::string& text, u32 device);
MSG_I* make_ITARVIK_PERFORMING_PROGRAM(const std::string& text, u32 device);
MSG_I* make_ITARVIK_PERFORMING_VERIFY(const std::string& text, u32 device);
MSG_I* make_ITARVIK_PERFORMING_EXAMINE(const std::string& text, u32 device);
MSG_I* make_ITARVIK_PERFORMING_FUSES_BLANK_CHECK(u32 device);
MSG_I* make_ITARVIK_PERFORMING_FUSES_EXAMINE(u32 device);
MSG_I* make_ITARVIK_PERFORMING_FUSES_VERIFY(u32 device);
MSG_I* make_ITARVIK_PERFORMING_FUSES_PROGRAM(u32 device);
MSG_I* make_ITARVIK_PERFORMING_PUBKEY_VERIFY(u32 device);
MSG_I* make_ITARVIK_PERFORMING_PUBKEY_PROGRAM(u32 device);
MSG_I* make_ITARVIK_PERFORMING_AESKEY_VERIFY(u32 device);
MSG_I* make_ITARVIK_PERFORMING_AESKEY_PROGRAM(u32 device);
MSG_E* make_ETARVIK_DEVICE_SIID_ERROR(const std::string& text, u32 device);
MSG_E* make_ETARVIK_DEVICE_BLANK_CHECK_ERROR(const std::string& text);
MSG_E* make_ETARVIK_DEVICE_VERIFY_ERROR(const std::string& text);
MSG_E* make_ETARVIK_COMMAND_CHAIN_RESP_ERROR();
MSG_E* make_ETARVIK_DEVICE_EXAMINE_ERROR(const std::string& text);
MSG_E* make_ETARVIK_DEVICE_PROGRAM_ERROR(const std::string& text);
MSG_E* make_ETARVIK_DEVICE_ERASE_ERROR(const std::string& text);
MSG_E* make_ETARVIK_IMAGE_SIZE_MISMATCH(const std::string& image_size, const std::string& flash);
MSG_E* make_ETARVIK_FLASH_ERROR(const std::string& text);
MSG_E* make_ETARVIK_BOOTROM_18SEC_RESET_ERROR();
MSG_E* make_ETARVIK_PMF_INIT_ERROR(const std::string& text);
MSG_E* make_ETARVIK_FLASH_INTERFACE_ACCESS_ERROR(const std::string& text);
MSG_E* make_ETARVIK_CMF_AUTH_FAIL();
MSG_E* make_ETARVIK_NON_VOLATILE_PROG_IS_NOT_SUPPORTED(u32 device);
MSG_I* make_ITARVIK_FLASH_INFO(const std::string& text);
MSG_I* make_ITARVIK_PERFORMING_FLASH_INIT(const std::string& text, u32 device);
MSG_I* make_ITARVIK_PERFORMING_FLASH_TERMINATION(const std::string& text, u32 device);
MSG_E* make_ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED(u32 device);
MSG_I* make_ITARVIK_SENDING_CERT_STARTED(u32 device);
MSG_E* make_ETARVIK_INCOMPATIBLE_PR_BITSTREAM();
MSG_E* make_ETARVIK_PR_PARTITION_COUNT_EXCEEDED();
MSG_I* make_ITARVIK_PUF_ENROLLMENT_SUCCEEDED(u32 device);
MSG_O* make_OTARVIK_DETECT_UNFUSED_DEVICE();

// ---------------------------------------------------------------------------------------------
// Debug print under the category "TARVIK" (the library prints at level 2). Formats nothing while
// the host's debug output is off; returns whether the text was printed.
bool tarvik_debug_printf(u32 level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
