// The fixed names the JAM writer shares with the host's JAM procedure library: variables, arrays,
// labels and procedures that the library declares and defines. The writer only ever names them
// through these constants; it never builds one from its letter and number. Internal to the library.
#pragma once

struct TARVIK_JAM_NAME {
    // Error status of the running program, 0 while no error; every guarded statement tests it.
    static constexpr const char* ERROR_STATUS = "V42";
    // Integer: the error status saved around a call or packet, and the counter of the flash and
    // fuse copy loops.
    static constexpr const char* SAVED_STATUS = "J31";
    static constexpr const char* COPY_COUNTER = "J31";
    // Set to 1 once a failure message has been printed.
    static constexpr const char* FAILURE_PRINTED = "J29";

    // Integer and 32-bit array scratch of the host library; plain names, not table entries.
    static constexpr const char* I = "i";
    static constexpr const char* J = "j";
    static constexpr const char* K = "k";
    static constexpr const char* L = "l";
    static constexpr const char* BA = "ba";

    // Library procedures named directly, with the names they are recorded under.
    static constexpr const char* INT_TO_BA = "L850";  // i into ba
    static constexpr const char* INT_TO_BA_API = "InttoBA";
    static constexpr const char* BA_TO_INT = "L849";  // ba into i
    static constexpr const char* BA_TO_INT_API = "BAtoInt";
    static constexpr const char* READ_IDCODE = "L108";
    static constexpr const char* READ_IDCODE_API = "READ_IDCODE";

    // Inputs of READ_IDCODE. The device position counts from the far end of the chain; one past
    // the last device names every device.
    static constexpr const char* DEVICE_POSITION = "V439";
    static constexpr const char* EXPECTED_IDCODE = "V440";
    static constexpr const char* IDCODE_COMPARE = "V441";
    static constexpr const char* IDCODE_EXPECT_MATCH = "V442";
    static constexpr const char* IDCODE_SUBDEVICEID = "V443";
    // Device numbers in messages are written as (V0-V439).
    static constexpr const char* DEVICE_BASE = "V0";

    // Instruction-register scan.
    static constexpr const char* IR_BITS = "J48";
    static constexpr const char* IR_RUN_TEST = "J49";
    static constexpr const char* IR_SCAN = "J51";
    // Data-register scan.
    static constexpr const char* DR_LENGTH = "J50";
    static constexpr const char* DR_RUN_TEST = "J54";
    static constexpr const char* DR_CAPTURE = "J55";
    static constexpr const char* DR_COMPARE = "J56";
    static constexpr const char* DR_TDI = "J57";
    static constexpr const char* DR_EXPECTED = "J58";
    static constexpr const char* DR_MASK = "J59";
    static constexpr const char* DR_SCAN = "J60";
    // The bits the last DR scan captured when it asked for them and compared nothing.
    static constexpr const char* DR_CAPTURED = "J61";
    // 8192 ones, for the compare masks the running program sets.
    static constexpr const char* ONES = "J62";

    // Flash device-id check.
    static constexpr const char* FLASH_ID_P2 = "J156";
    static constexpr const char* FLASH_ID_P1 = "J157";
    static constexpr const char* FLASH_ID_FLAG = "J159";
    static constexpr const char* FLASH_ID_RESULT = "J158";

    // The two 32-bit fill words of new command and response buffers.
    static constexpr const char* FILL_ZERO = "A29";
    static constexpr const char* FILL_ONES = "A30";

    // Flash data supplied by the host's library.
    static constexpr const char* GET_ACTIVE_FLASH_INDEX = "J139";
    static constexpr const char* GET_ACTIVE_FLASH_INDEX_API = "GET_ACTIVE_FLASH_INDEX";
    static constexpr const char* ACTIVE_FLASH = "J137";
    static constexpr const char* FLASH_COUNT_SIZE = "J6";     // data-count size per flash
    static constexpr const char* FLASH_ADDRESS_STEP = "J7";   // address-step size per flash
    static constexpr const char* FLASH_PARTITIONS = "J8";     // last partition index + 1 per flash
    static constexpr const char* PARTITION_INDEX = "J138";
    static constexpr const char* GET_PARTITION_START = "J42";
    static constexpr const char* GET_PARTITION_START_API = "GET_FLASH_PARTITION_S_ADDR";
    static constexpr const char* GET_PARTITION_SIZE = "J43";
    static constexpr const char* GET_PARTITION_SIZE_API = "GET_FLASH_PARTITION_SIZE";
    static constexpr const char* FLASH_ADDRESS = "J145";
    static constexpr const char* PARTITION_SIZE = "J147";
    static constexpr const char* GET_FLASH_DATA = "J148";
    static constexpr const char* GET_FLASH_DATA_API = "GET_FLASH_DATA";
    static constexpr const char* FLASH_CACHE = "J34";
    static constexpr const char* FLASH_FETCH_BITS = "J35";
    static constexpr const char* GET_FLASH_BYPASS_DATA = "J37";
    static constexpr const char* GET_FLASH_BYPASS_DATA_API = "GET_FLASH_BYPASS_DATA";
    static constexpr const char* BYPASS_COUNT = "J150";  // data counts the bypass test covers
    // A page's CRC as a flash loader computes it (inputs J145, J35 and the operation).
    static constexpr const char* GET_FLASH_CRC = "J144";
    static constexpr const char* GET_FLASH_CRC_API = "GET_FLASH_CRC";
    static constexpr const char* CRC_OPERATION = "J149";
    static constexpr const char* CRC_VALUE = "J146";
    static constexpr const char* SHA_SOURCE = "J141";
    static constexpr const char* SHA_SELECTOR = "J142";
    static constexpr const char* GET_FLASH_SHA = "J143";
    static constexpr const char* GET_FLASH_SHA_API = "GET_FLASH_SHA";
    // Bit positions of the copy loops in the source cache and in the destination buffer.
    static constexpr const char* CACHE_POSITION = "V30";
    static constexpr const char* BUFFER_POSITION = "V31";

    // Fuse data supplied by the host's library.
    static constexpr const char* FUSE_BANK_COUNTS = "J17";  // indexed by the device position
    static constexpr const char* BANK_INFO_INDEX = "J166";
    static constexpr const char* BANK_INFO_ID = "J167";
    static constexpr const char* BANK_INFO_START_ROW = "J168";
    static constexpr const char* BANK_INFO_ROW_COUNT = "J169";
    static constexpr const char* BANK_INFO_FUSE_COUNT = "J170";
    static constexpr const char* BANK_INFO_MASK_VALID = "J171";
    static constexpr const char* ROW_INFO_BANK = "J174";
    static constexpr const char* ROW_INFO_FUSE = "J175";
    static constexpr const char* ROW_INFO_ID = "J176";
    static constexpr const char* ROW_INFO_START_ROW = "J177";
    static constexpr const char* ROW_INFO_ROW_COUNT = "J178";
    static constexpr const char* ROW_INFO_MASK_VALID = "J179";
    static constexpr const char* FUSE_DATA_START = "J183";
    static constexpr const char* FUSE_DATA = "J19";
    static constexpr const char* FUSE_MASK = "J20";

    // SDM packet.
    static constexpr const char* PACKET_POLLS = "J74";
    static constexpr const char* COMMAND_FIFO_IR = "J64";
    static constexpr const char* COMMAND_GROUPS = "J65";
    static constexpr const char* COMMAND_COUNT = "J66";
    static constexpr const char* RESPONSE_FIFO_IR = "J67";
    static constexpr const char* RESPONSE_EXPECTED = "J68";
    static constexpr const char* RESPONSE_MASK = "J69";
    static constexpr const char* RESPONSE_CAPTURED = "J70";
    static constexpr const char* RESPONSE_IGNORE_LENGTH = "J71";
    static constexpr const char* RESPONSE_SECOND_FLAG = "J72";
    static constexpr const char* RESPONSE_COUNT = "J73";

    // Memory-mapped access.
    static constexpr const char* SDM2MM_POLLS = "J121";
    static constexpr const char* SDM2MM_ADDRESS = "J122";
    static constexpr const char* SDM2MM_DATA = "J123";
    static constexpr const char* SDM2MM_MASK = "J124";

    // Program data.
    static constexpr const char* PROGRAM_BLOCK_WORDS = "J92";
    static constexpr const char* PROGRAM_POLLS = "J102";
    static constexpr const char* PROGRAM_PREFIX_BITS = "J104";
    static constexpr const char* PROGRAM_J105 = "J105";
    static constexpr const char* PROGRAM_PREFIX = "J106";
    static constexpr const char* PROGRAM_FROM_FLASH = "J109";
    static constexpr const char* PROGRAM_J110 = "J110";
    static constexpr const char* PROGRAM_LOOP = "J44";
};
