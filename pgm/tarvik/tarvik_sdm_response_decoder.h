// Names of the SDM mailbox codes, once for the whole library: command codes, response codes and
// the configuration states a status response reports. The decoder that turns responses into text
// joins this header.
#pragma once
#include <string>

#include "tarvik_defs.h"

enum TARVIK_SDM_COMMAND_CODE : u32 {
    TARVIK_SDM_COMMAND_CODE_NOOP = 0x0,
    TARVIK_SDM_COMMAND_CODE_SYNC = 0x1,
    TARVIK_SDM_COMMAND_CODE_CONFIG_STATUS = 0x4,
    TARVIK_SDM_COMMAND_CODE_CONFIG_JTAG = 0x5,
    TARVIK_SDM_COMMAND_CODE_RECONFIG = 0x6,
    TARVIK_SDM_COMMAND_CODE_RECONFIG_QBST = 0x7,
    TARVIK_SDM_COMMAND_CODE_RECONFIG_STATUS = 0x9,
    TARVIK_SDM_COMMAND_CODE_GET_IDCODE = 0x10,
    TARVIK_SDM_COMMAND_CODE_GET_SUBDEVICEID = 0x11,
    TARVIK_SDM_COMMAND_CODE_GET_CHIPID = 0x12,
    TARVIK_SDM_COMMAND_CODE_EFUSE_READ = 0x20,
    TARVIK_SDM_COMMAND_CODE_EFUSE_WRITE = 0x21,
    TARVIK_SDM_COMMAND_CODE_EFUSE_TEST_WRITE = 0x22,
    TARVIK_SDM_COMMAND_CODE_EFUSE_AES_PROGRAM = 0x24,
    TARVIK_SDM_COMMAND_CODE_EFUSE_PROGRAM_PUBKEY = 0x27,
    TARVIK_SDM_COMMAND_CODE_VOLATILE_AES_WRITE = 0x28,
    TARVIK_SDM_COMMAND_CODE_VOLATILE_AES_ERASE = 0x29,
    TARVIK_SDM_COMMAND_CODE_QSPI_OPEN = 0x32,
    TARVIK_SDM_COMMAND_CODE_QSPI_CLOSE = 0x33,
    TARVIK_SDM_COMMAND_CODE_QSPI_SET_CS = 0x34,
    TARVIK_SDM_COMMAND_CODE_QSPI_READ_DEVICE_REG = 0x35,
    TARVIK_SDM_COMMAND_CODE_QSPI_WRITE_DEVICE_REG = 0x36,
    TARVIK_SDM_COMMAND_CODE_QSPI_SEND_DEVICE_OP = 0x37,
    TARVIK_SDM_COMMAND_CODE_QSPI_ERASE = 0x38,
    TARVIK_SDM_COMMAND_CODE_QSPI_WRITE = 0x39,
    TARVIK_SDM_COMMAND_CODE_QSPI_READ = 0x3A,
    TARVIK_SDM_COMMAND_CODE_RSU_STATUS = 0x5B,
    TARVIK_SDM_COMMAND_CODE_QSPI_READ_SHA512 = 0x6E,
    TARVIK_SDM_COMMAND_CODE_QSPI_WRITE_FAST = 0x6F,
    TARVIK_SDM_COMMAND_CODE_QSPI_WRITE_STATUS = 0x70,
    TARVIK_SDM_COMMAND_CODE_PUF_STATUS = 0xCB,
    TARVIK_SDM_COMMAND_CODE_SDMMC_OPEN = 0x106,
    TARVIK_SDM_COMMAND_CODE_SDMMC_CLOSE = 0x107,
    TARVIK_SDM_COMMAND_CODE_SDMMC_READ = 0x108,
    TARVIK_SDM_COMMAND_CODE_SDMMC_WRITE = 0x109,
    TARVIK_SDM_COMMAND_CODE_SDMMC_WRITE_FAST = 0x10A,
    TARVIK_SDM_COMMAND_CODE_SDMMC_WRITE_STATUS = 0x10B,
    TARVIK_SDM_COMMAND_CODE_SDMMC_ERASE = 0x10C,
    TARVIK_SDM_COMMAND_CODE_SDMMC_READ_SHA512 = 0x10D,
    TARVIK_SDM_COMMAND_CODE_SDMMC_GET_CARD_INFO = 0x10E,
    TARVIK_SDM_COMMAND_CODE_GET_DEVICE_IDENTITY = 0x500,
    TARVIK_SDM_COMMAND_CODE_INTERNAL_DEBUG_READ = 0x2100,
};

// The low 11 bits of a response header.
enum TARVIK_SDM_RESPONSE_CODE : u32 {
    TARVIK_SDM_RESPONSE_CODE_OK = 0,
    TARVIK_SDM_RESPONSE_CODE_INVALID_COMMAND = 1,
    TARVIK_SDM_RESPONSE_CODE_UNKNOWN_BR = 2,
    TARVIK_SDM_RESPONSE_CODE_UNKNOWN = 3,
    TARVIK_SDM_RESPONSE_CODE_INVALID_COMMAND_PARAMS = 4,
    TARVIK_SDM_RESPONSE_CODE_HARDWARE_NOT_READY = 9,
    TARVIK_SDM_RESPONSE_CODE_NOT_CONFIGURED = 0x100,
};

// The state word (data word 0) of a CONFIG_STATUS or RECONFIG_STATUS response. Other states carry
// an error class in the high half and a sub-code in the low half.
enum TARVIK_SDM_CONFIG_STATE : u32 {
    TARVIK_SDM_CONFIG_STATE_IDLE = 0,
    TARVIK_SDM_CONFIG_STATE_CONFIG = 0x10000000,
    TARVIK_SDM_CONFIG_STATE_FAILACK = 0x08000000,
    TARVIK_SDM_CONFIG_STATE_ERROR_INVALID = 0xF0000001,
    TARVIK_SDM_CONFIG_STATE_ERROR_CORRUPT = 0xF0000002,
    TARVIK_SDM_CONFIG_STATE_ERROR_AUTH = 0xF0000003,
    TARVIK_SDM_CONFIG_STATE_ERROR_CORE_IO = 0xF0000004,
    TARVIK_SDM_CONFIG_STATE_ERROR_HARDWARE = 0xF0000005,
    TARVIK_SDM_CONFIG_STATE_ERROR_FAKE = 0xF0000006,
    TARVIK_SDM_CONFIG_STATE_ERROR_BOOT_INFO = 0xF0000007,
    TARVIK_SDM_CONFIG_STATE_ERROR_FLASH_READ = 0xF0000008,
};

// High halves of the error states.
enum TARVIK_SDM_ERROR_CLASS : u32 {
    TARVIK_SDM_ERROR_CLASS_STATE = 0xF000,
    TARVIK_SDM_ERROR_CLASS_BITSTREAM_ERROR = 0xF001,
    TARVIK_SDM_ERROR_CLASS_HARDWARE_ACCESS_FAILURE = 0xF002,
    TARVIK_SDM_ERROR_CLASS_BITSTREAM_CORRUPTION = 0xF003,
    TARVIK_SDM_ERROR_CLASS_INTERNAL_ERROR = 0xF004,
    TARVIK_SDM_ERROR_CLASS_DEVICE_ERROR = 0xF005,
    TARVIK_SDM_ERROR_CLASS_HPS_WATCHDOG_TIMEOUT = 0xF006,
    TARVIK_SDM_ERROR_CLASS_INTERNAL_UNKNOWN_ERROR = 0xF007,
};

// The SYNC command's client.
constexpr u32 TARVIK_SDM_SYNC_CLIENT = 15;

// Turns SDM responses into text for a person: one line per word, "\t\t%08X  " and the word's meaning.
// A response is a byte buffer of little-endian words, header first; its size must be a multiple of 4
// and every word of it comes from the device, so nothing here reads beyond `size`.
class TARVIK_SDM_RESPONSE_DECODER {
public:
    // "Response of <command>" and the response laid out as the command's answer; `generic` (may be
    // null) tells whether the command has no layout of its own. A PUF status that reports an error
    // or no enrolment decodes to an empty text.
    static std::string decode(u32 command_code, const u8* data, u32 size, bool* generic);
    // The command's name, or "unrecognized command code 0x%X".
    static std::string get_command_name(u32 code);
    // The response code's name, or "NOT_FOUND".
    static std::string get_response_code_name(u32 code);
    static std::string format_response_header(u32 header);

    static std::string decode_generic(const u8* data, u32 size, bool header);
    // The words after the header as one hex number: each word byte-swapped first with `swap`,
    // later words after earlier ones with `order`, before them otherwise.
    static std::string decode_words(const u8* data, u32 size, bool order, bool swap);
    static std::string decode_config_status(u32 command_code, const u8* data, u32 size);
    static std::string decode_rsu_status(const u8* data, u32 size);
    static std::string decode_puf_status(const u8* data, u32 size);

    static std::string format_state(u32 word);
    static std::string format_pin_status(u32 word);
    static std::string format_soft_function_status(u32 word);
    static std::string format_rsu_error(u32 word);
    static std::string format_rsu_version(u32 word);
    static std::string format_puf_status(u32 word);
};
