// SDM responses as text. Every word comes from the device: the decoders walk the buffer by its
// size and name unknown values by fallback names, so no answer can make them misbehave.
#include "tarvik_sdm_response_decoder.h"

#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// A code and its printable name; lookups scan a table linearly and the first matching entry wins.
struct CODE_NAME {
    u32 code;
    const char* name;
};

// Codes not listed here print as "unrecognized command code 0x..." through get_command_name.
const CODE_NAME COMMAND_NAMES[] = {
    {0x0, "NOOP"},
    {0x1, "SYNC"},
    {0x4, "CONFIG_STATUS"},
    {0x5, "CONFIG_JTAG"},
    {0x6, "RECONFIG"},
    {0x7, "RECONFIG_QBST"},
    {0x9, "RECONFIG_STATUS"},
    {0x10, "GET_IDCODE"},
    {0x11, "GET_SUBDEVICEID"},
    {0x12, "GET_CHIPID"},
    {0x20, "EFUSE_READ"},
    {0x21, "EFUSE_WRITE"},
    {0x22, "EFUSE_TEST_WRITE"},
    {0x24, "EFUSE_AES_PROGRAM"},
    {0x27, "EFUSE_PROGRAM_PUBKEY"},
    {0x28, "VOLATILE_AES_WRITE"},
    {0x29, "VOLATILE_AES_ERASE"},
    {0x32, "QSPI_OPEN"},
    {0x33, "QSPI_CLOSE"},
    {0x34, "QSPI_SET_CS"},
    {0x35, "QSPI_READ_DEVICE_REG"},
    {0x36, "QSPI_WRITE_DEVICE_REG"},
    {0x37, "QSPI_SEND_DEVICE_OP"},
    {0x38, "QSPI_ERASE"},
    {0x39, "QSPI_WRITE"},
    {0x3A, "QSPI_READ"},
    {0x5B, "RSU_STATUS"},
    {0x6E, "QSPI_READ_SHA512"},
    {0x6F, "QSPI_WRITE_FAST"},
    {0x70, "QSPI_WRITE_STATUS"},
    {0xCB, "PUF_STATUS"},
    {0x500, "GET_DEVICE_IDENTITY"},
    {0x2100, "INTERNAL_DEBUG_READ"},
};

// Matched against the low 11 bits of a response header, or against a full code passed to
// get_response_code_name.
const CODE_NAME RESPONSE_NAMES[] = {
    {0, "OK"},
    {1, "INVALID_COMMAND"},
    {2, "UNKNOWN_BR"},
    {3, "UNKNOWN"},
    {4, "INVALID_COMMAND_PARAMS"},
    {9, "HARDWARE_NOT_READY"},
    {0x100, "NOT_CONFIGURED"},
};

// Matched against the whole state word first; format_state falls back to the high half only when
// no exact entry matches.
const CODE_NAME STATE_NAMES[] = {
    {0, "IDLE"},
    {0x10000000, "CONFIG"},
    {0x08000000, "FAILACK"},
    {0xF0000001, "ERROR_INVALID"},
    {0xF0000002, "ERROR_CORRUPT"},
    {0xF0000003, "ERROR_AUTH"},
    {0xF0000004, "ERROR_CORE_IO"},
    {0xF0000005, "ERROR_HARDWARE"},
    {0xF0000006, "ERROR_FAKE"},
    {0xF0000007, "ERROR_BOOT_INFO"},
    {0xF0000008, "ERROR_FLASH_READ"},
};

// High halves of the error states; RSU major errors use the same names.
const CODE_NAME ERROR_CLASS_NAMES[] = {
    {0xF001, "BITSTREAM_ERROR"},
    {0xF002, "HARDWARE_ACCESS_FAILURE"},
    {0xF003, "BITSTREAM_CORRUPTION"},
    {0xF004, "INTERNAL_ERROR"},
    {0xF005, "DEVICE_ERROR"},
    {0xF006, "HPS_WATCHDOG_TIMEOUT"},
    {0xF007, "INTERNAL_UNKNOWN_ERROR"},
};

// Matched against the low half of the RSU error word.
const CODE_NAME RSU_MINOR_NAMES[] = {
    {0xD001, "RSU_CMF_AUTH_ERR"},
    {0xD002, "RSU_USER_AUTH_ERR"},
    {0xD003, "RSU_CMF_DESC_SHA_MISMATCH"},
    {0xD004, "RSU_POINTERS_NOT_FOUND_ERR"},
    {0xD005, "RSU_QSPI_REQ_CHANGE"},
    {0xD006, "RSU_FACTORY_IMAGE_FAILED"},
    {0xD007, "RSU_CMF_TYPE_ERR"},
};

// Matched against the low byte of the PUF status word.
const CODE_NAME PUF_STATUS_NAMES[] = {
    {0, "PUF_ACTIVATION_SUCCESS"},
    {1, "PUF_NOT_ENROLLED"},
    {2, "PUF_DATA_CORRUPTED"},
    {3, "PUF_ACTIVATION_FAILED"},
};

// Indexed by the low three bits of the pin-status word; its eight entries cover every 3-bit value.
const char* const MSEL_NAMES[] = {"QBSTx32", "QSPI_Fast", "NAND", "QSPI_Normal", "MMC", "QBSTx16", "QBSTx8", "JTAG"};

// The table size is deduced from the array, so a table can grow with no count to keep in step;
// returns nullptr when no entry matches.
template <size_t N>
const char* find_name(const CODE_NAME (&table)[N], u32 code) {
    for (const CODE_NAME& entry : table)
        if (entry.code == code) return entry.name;
    return nullptr;
}

// Keeps every printed name non-null, so it can go straight into a %s or a string.
template <size_t N>
const char* name_or(const CODE_NAME (&table)[N], u32 code, const char* fallback) {
    const char* name = find_name(table, code);
    return name ? name : fallback;
}

// Only checks the caller's buffer; the loops below also read just size / 4 whole words.
void check(const u8* data, u32 size) { TARVIK_ASSERT(data && (size % 4 == 0)); }

// Reads word `index` as little-endian whatever the host's byte order.
u32 word_at(const u8* data, u32 index) { return TARVIK_UTIL::read_le32(data + 4 * index); }

// Word 0x00003000 with meaning "X" prints as two tabs, "00003000", two spaces, "X" and a newline.
std::string word_line(u32 word, const std::string& meaning) {
    return tarvik_format_text("\t\t%08X  ", word) + meaning + "\n";
}

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
u32 swap_bytes(u32 w) { return (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24); }

}  // namespace

// Picks a layout by command code; commands without one get a hex dump whose first word is read as
// a header.
std::string TARVIK_SDM_RESPONSE_DECODER::decode(u32 command_code, const u8* data, u32 size, bool* generic) {
    check(data, size);
    // The command name comes first even for commands with no layout of their own.
    std::string text = tarvik_format_text("Response of %s\n", get_command_name(command_code).c_str());
    // Cleared first so every path except the default leaves false in *generic.
    if (generic) *generic = false;
    switch (command_code) {
    case TARVIK_SDM_COMMAND_CODE_RSU_STATUS:
        return text + decode_rsu_status(data, size);
    case TARVIK_SDM_COMMAND_CODE_CONFIG_STATUS:
    case TARVIK_SDM_COMMAND_CODE_RECONFIG_STATUS:
        return text + decode_config_status(command_code, data, size);
    // An empty PUF decode means an error or no enrolment, so the "Response of" line is dropped too
    // and the whole result is empty.
    case TARVIK_SDM_COMMAND_CODE_PUF_STATUS: {
        const std::string puf = decode_puf_status(data, size);
        return puf.empty() ? std::string() : text + puf;
    }
    case TARVIK_SDM_COMMAND_CODE_GET_CHIPID:
    case TARVIK_SDM_COMMAND_CODE_GET_DEVICE_IDENTITY:
        // Chip id and device identity print as one hex number, each word byte-swapped and words
        // kept in arrival order.
        return text + decode_words(data, size, true, true);
    default:
        if (generic) *generic = true;
        return text + decode_generic(data, size, true);
    }
}

std::string TARVIK_SDM_RESPONSE_DECODER::get_command_name(u32 code) {
    const char* name = find_name(COMMAND_NAMES, code);
    return name ? std::string(name) : tarvik_format_text("unrecognized command code 0x%X", code);
}

std::string TARVIK_SDM_RESPONSE_DECODER::get_response_code_name(u32 code) {
    return name_or(RESPONSE_NAMES, code, "NOT_FOUND");
}

// Code from bits 0-10, length from bits 12-22: header 0x00003000 gives "RESPONSE_CODE=OK,
// LENGTH=3"; a code not in the table prints NOT_FOUND.
std::string TARVIK_SDM_RESPONSE_DECODER::format_response_header(u32 header) {
    return tarvik_format_text("RESPONSE_CODE=%s, LENGTH=%d", name_or(RESPONSE_NAMES, header & 0x7FF, "NOT_FOUND"),
                        int((header >> 12) & 0x7FF));
}

// With `header`, word 0 is labelled as a response header; without it every line carries only the
// hex word.
std::string TARVIK_SDM_RESPONSE_DECODER::decode_generic(const u8* data, u32 size, bool header) {
    check(data, size);
    std::string text;
    for (u32 i = 0; i < size / 4; ++i) {
        const u32 word = word_at(data, i);
        text += word_line(word, header && i == 0 ? format_response_header(word) : std::string());
    }
    return text;
}

// Word 0 gets its own header line and is kept out of the number.
std::string TARVIK_SDM_RESPONSE_DECODER::decode_words(const u8* data, u32 size, bool order, bool swap) {
    check(data, size);
    std::string text;
    std::string digits;
    for (u32 i = 0; i < size / 4; ++i) {
        const u32 word = word_at(data, i);
        if (i == 0) {
            text += word_line(word, format_response_header(word));
            continue;
        }
        const std::string hex = tarvik_format_text("%08X", swap ? swap_bytes(word) : word);
        // Words 0x11223344 then 0xAABBCCDD with swap give "44332211" and "DDCCBBAA"; order yields
        // "44332211DDCCBBAA" and no order "DDCCBBAA44332211".
        digits = order ? digits + hex : hex + digits;
    }
    // A header-only response prints no number line.
    if (!digits.empty()) text += "\t\t" + digits + "\n";
    return text;
}

std::string TARVIK_SDM_RESPONSE_DECODER::decode_config_status(u32 command_code, const u8* data, u32 size) {
    check(data, size);
    // Because size is a multiple of 4, this means at most two words: too short for the user-mode
    // layout.
    if (size < 9) {
        std::string text = "\t\tDevice is running in bootrom\n";
        if (command_code == TARVIK_SDM_COMMAND_CODE_RECONFIG_STATUS && size >= 4) {
            const u32 header = word_at(data, 0);
            // For RECONFIG_STATUS a header word equal to either of these two values replaces the
            // bootrom line.
            if (header == 3 || header == 0x2FF) text = "\t\tDevice is not in partial reconfigured\n";
        }
        return text + decode_generic(data, size, false);
    }
    std::string text = "\t\tDevice is running in user mode\n";
    // Word positions carry fixed meanings: header, state, version, pins, soft functions, error
    // location and error details.
    for (u32 i = 0; i < size / 4; ++i) {
        const u32 word = word_at(data, i);
        std::string meaning;
        switch (i) {
        case 0: meaning = format_response_header(word); break;
        case 1: meaning = format_state(word); break;
        case 2: meaning = "Version"; break;
        case 3: meaning = format_pin_status(word); break;
        case 4: meaning = format_soft_function_status(word); break;
        case 5: meaning = "Error location"; break;
        case 6: meaning = "Error details"; break;
        // Words past index 6 print with no meaning.
        default: break;
        }
        text += word_line(word, meaning);
    }
    return text;
}

std::string TARVIK_SDM_RESPONSE_DECODER::decode_rsu_status(const u8* data, u32 size) {
    check(data, size);
    // As in decode_config_status, at most two words are read as a bootrom or RSU-off answer,
    // dumped without header labels.
    if (size < 9) return "\t\tDevice is running in bootrom or RSU is not enabled\n" + decode_generic(data, size, false);
    // Null entries sit at indexes 0, 5 and 6, which the branches below decode before this table is
    // read.
    static const char* const labels[] = {nullptr,
                                         "Current image low address",
                                         "Current image high address",
                                         "Failing image low address",
                                         "Failing image high address",
                                         nullptr,
                                         nullptr,
                                         "Error details",
                                         "Current image retry counter"};
    std::string text = "\t\tDevice is running in user mode\n";
    for (u32 i = 0; i < size / 4; ++i) {
        const u32 word = word_at(data, i);
        std::string meaning;
        if (i == 0)
            meaning = format_response_header(word);
        else if (i == 5)
            meaning = format_rsu_error(word);
        else if (i == 6)
            meaning = format_rsu_version(word);
        else if (i < sizeof labels / sizeof labels[0])
            meaning = labels[i];
        text += word_line(word, meaning);
    }
    return text;
}

// Returns an empty string, not a partial text, when the response code is non-zero or the status
// byte is 1 (PUF_NOT_ENROLLED); decode then drops its heading line as well.
std::string TARVIK_SDM_RESPONSE_DECODER::decode_puf_status(const u8* data, u32 size) {
    check(data, size);
    std::string text;
    for (u32 i = 0; i < size / 4; ++i) {
        const u32 word = word_at(data, i);
        if (i == 0) {
            tarvik_debug_printf(2, "PUF status response = 0x%08x", word & 0x7FF);
            // Any non-zero code in the low 11 bits ends the decode before any line is kept.
            if ((word & 0x7FF) != 0) return std::string();
            text += word_line(word, format_response_header(word));
        } else if (i == 1) {
            tarvik_debug_printf(2, "PUF status value = 0x%08x", word);
            if ((word & 0xFF) == 1) return std::string();
            text += word_line(word, format_puf_status(word));
        } else {
            text += word_line(word, std::string());
        }
    }
    return text;
}

// Exact states win; otherwise the high half names the error class, so 0xF0010023 gives
// BITSTREAM_ERROR and 0xF0000009 (high half 0xF000) gives UNRECOGNIZED_ERROR.
std::string TARVIK_SDM_RESPONSE_DECODER::format_state(u32 word) {
    const char* name = find_name(STATE_NAMES, word);
    if (!name) name = name_or(ERROR_CLASS_NAMES, word >> 16, "UNRECOGNIZED_ERROR");
    return std::string("STATE=") + name;
}

std::string TARVIK_SDM_RESPONSE_DECODER::format_pin_status(u32 word) {
    // MSEL is named only when bit 3 is set and bits 4-7 are clear: 0x0B passes and its low bits 3
    // give QSPI_Normal. nSTATUS is bit 31, nCONFIG bit 30.
    std::string text = (word & 0xF8) == 8 ? tarvik_format_text("MSEL=%s, ", MSEL_NAMES[word & 7]) : "MSEL=UNKNOWN, ";
    return text + tarvik_format_text("nSTATUS=%d, nCONFIG=%d", int((word >> 31) & 1), int((word >> 30) & 1));
}

// The four done and error flags always print as 0 or 1; bits 6, 7 and 31 are added only when set.
std::string TARVIK_SDM_RESPONSE_DECODER::format_soft_function_status(u32 word) {
    std::string text = tarvik_format_text("CONF_DONE=%d, INIT_DONE=%d, CVP_DONE=%d, SEU_ERROR=%d", int(word & 1),
                                    int((word >> 1) & 1), int((word >> 2) & 1), int((word >> 3) & 1));
    if (word & (1u << 6)) text += ", POR_WAIT=1";
    if (word & (1u << 7)) text += ", TRANSITION_DISABLED=1";
    if (word & (1u << 31)) text += ", PROVISION_FW=1";
    return text;
}

// Major error from the high half, minor error from the low half, each with its own fallback name.
std::string TARVIK_SDM_RESPONSE_DECODER::format_rsu_error(u32 word) {
    return tarvik_format_text("MAJOR_ERROR=%s, MINOR_ERROR=%s", name_or(ERROR_CLASS_NAMES, word >> 16, "UNRECOGNIZED_ERROR"),
                        name_or(RSU_MINOR_NAMES, word & 0xFFFF, "UNRECOGNIZED_ERROR"));
}

// 0x1ACF0102 gives index 1, ACF -> APPLICATION_FW, application 1 -> 19.3 and decision 2 -> 19.4; a
// value not in its table prints as an empty name.
std::string TARVIK_SDM_RESPONSE_DECODER::format_rsu_version(u32 word) {
    static const CODE_NAME sources[] = {{0, "NO_ERROR"}, {0xACF, "APPLICATION_FW"}, {0xDCF, "DECISION_FW"}};
    static const CODE_NAME application[] = {{0, "PRE_19.3"}, {1, "19.3"}};
    static const CODE_NAME decision[] = {{0, "PRE_19.3"}, {1, "19.3"}, {2, "19.4"}};
    return tarvik_format_text("DECISION_FW_INDEX=%d, ERROR_SOURCE=%s, APPLICATION_FW_VER=%s, DECISION_FW_VER=%s",
                        int(word >> 28), name_or(sources, (word >> 16) & 0xFFF, ""),
                        name_or(application, (word >> 8) & 0xFF, ""), name_or(decision, word & 0xFF, ""));
}

// Status from the low byte and error bit rate from the next byte; 0x00000500 gives
// PUF_ACTIVATION_SUCCESS with rate 5.
std::string TARVIK_SDM_RESPONSE_DECODER::format_puf_status(u32 word) {
    return tarvik_format_text("STATUS=%s, ERROR_BIT_RATE=%d", name_or(PUF_STATUS_NAMES, word & 0xFF, "UNKNOWN_ERROR"),
                        int((word >> 8) & 0xFF));
}
