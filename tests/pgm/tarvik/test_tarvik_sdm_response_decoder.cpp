/*
 * Checks the SDM response decoder through its public static functions: command-name and header
 * formatting, the one-word field formatters, the per-command dispatch in decode, the word-order
 * options of decode_words and the shared precondition check. Test responses are written as lists
 * of 32-bit words and turned into bytes low byte first. Each expected string fixes the exact
 * tab-indented layout, so any change to spacing or labels in the decoder must be mirrored here.
 * DecodeDispatch also checks the flag through which decode reports that it fell back to plain
 * word-by-word output.
 */
#include <string>
#include <vector>

#include "tarvik_sdm_response_decoder.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;
using D = TARVIK_SDM_RESPONSE_DECODER;

namespace {

using ResponseDecoder = TarvikTest;

// Serializes each word low byte first, so 0x11223344 becomes the bytes 44 33 22 11; an empty list
// gives an empty vector.
std::vector<u8> bytes_of(std::initializer_list<u32> words) {
    std::vector<u8> out;
    for (u32 w : words)
        for (int i = 0; i < 4; ++i) out.push_back(u8(w >> (8 * i)));
    return out;
}

// Builds the byte buffer for a word list and decodes it under the given command code; generic may
// stay null when the caller does not need to know whether the fallback layout was used.
std::string decode(u32 code, std::initializer_list<u32> words, bool* generic = nullptr) {
    std::vector<u8> b = bytes_of(words);
    b.reserve(4);  // a valid pointer even for no words
    // The reserve matters because decode rejects a null data pointer (see BrokenPreconditions),
    // and an empty vector's data() may be null.
    return D::decode(code, b.data(), u32(b.size()), generic);
}

// Unknown codes are not rejected: they are named with their value in upper-case hex, as both 0x2
// and 0x1234ABCD show.
TEST_F(ResponseDecoder, NamesOfCodesAndHeaders) {
    const struct {
        u32 code;
        const char* name;
    } commands[] = {
        {0, "NOOP"}, {2, "unrecognized command code 0x2"}, {0x2100, "INTERNAL_DEBUG_READ"}, {0xCB, "PUF_STATUS"},
        {0x500, "GET_DEVICE_IDENTITY"}, {0x3A, "QSPI_READ"}, {0x1234ABCD, "unrecognized command code 0x1234ABCD"},
    };
    for (const auto& c : commands) EXPECT_EQ(D::get_command_name(c.code), c.name);

    // These rows fix how the length is read: 0x00001000 gives LENGTH=1 and 0x007FF009 gives 2047
    // (0x7FF, the bits above the low twelve). 0xFF800004 gives LENGTH=0, so bits set above that
    // field must not reach the length.
    const struct {
        u32 header;
        const char* text;
    } headers[] = {
        {0x00001000, "RESPONSE_CODE=OK, LENGTH=1"},
        {0x00000105, "RESPONSE_CODE=NOT_FOUND, LENGTH=0"},
        {0x00000100, "RESPONSE_CODE=NOT_CONFIGURED, LENGTH=0"},
        {0x007FF009, "RESPONSE_CODE=HARDWARE_NOT_READY, LENGTH=2047"},
        {0xFF800004, "RESPONSE_CODE=INVALID_COMMAND_PARAMS, LENGTH=0"},
    };
    // The header is streamed in hex so that a failing row identifies itself.
    for (const auto& h : headers) EXPECT_EQ(D::format_response_header(h.header), h.text) << std::hex << h.header;
}

// Each row pairs a one-word formatter with an input and its exact text. Several inputs fall
// outside the known ranges, and these must map to UNRECOGNIZED_ERROR, UNKNOWN or an empty field
// rather than fail.
TEST_F(ResponseDecoder, WordFormatters) {
    const struct {
        std::string (*format)(u32);
        u32 word;
        const char* text;
    } cases[] = {
        {D::format_state, 0xF0000006, "STATE=ERROR_FAKE"},
        {D::format_state, 0xF0061234, "STATE=HPS_WATCHDOG_TIMEOUT"},
        {D::format_state, 0xF0000000, "STATE=UNRECOGNIZED_ERROR"},
        {D::format_state, 0xF0070001, "STATE=INTERNAL_UNKNOWN_ERROR"},
        {D::format_state, 0x10000000, "STATE=CONFIG"},
        {D::format_state, 0x00000000, "STATE=IDLE"},
        {D::format_state, 0x12345678, "STATE=UNRECOGNIZED_ERROR"},
        {D::format_pin_status, 0x0000000C, "MSEL=MMC, nSTATUS=0, nCONFIG=0"},
        {D::format_pin_status, 0x80000004, "MSEL=UNKNOWN, nSTATUS=1, nCONFIG=0"},
        {D::format_pin_status, 0x4000010F, "MSEL=JTAG, nSTATUS=0, nCONFIG=1"},
        {D::format_pin_status, 0x00000018, "MSEL=UNKNOWN, nSTATUS=0, nCONFIG=0"},
        {D::format_soft_function_status, 0x00000005, "CONF_DONE=1, INIT_DONE=0, CVP_DONE=1, SEU_ERROR=0"},
        {D::format_soft_function_status, 0x800000CA,
         "CONF_DONE=0, INIT_DONE=1, CVP_DONE=0, SEU_ERROR=1, POR_WAIT=1, TRANSITION_DISABLED=1, PROVISION_FW=1"},
        {D::format_rsu_error, 0xF003D004, "MAJOR_ERROR=BITSTREAM_CORRUPTION, MINOR_ERROR=RSU_POINTERS_NOT_FOUND_ERR"},
        {D::format_rsu_error, 0xF008D008, "MAJOR_ERROR=UNRECOGNIZED_ERROR, MINOR_ERROR=UNRECOGNIZED_ERROR"},
        {D::format_rsu_version, 0x3ACF0102,
         "DECISION_FW_INDEX=3, ERROR_SOURCE=APPLICATION_FW, APPLICATION_FW_VER=19.3, DECISION_FW_VER=19.4"},
        {D::format_rsu_version, 0x20010203,
         "DECISION_FW_INDEX=2, ERROR_SOURCE=, APPLICATION_FW_VER=, DECISION_FW_VER="},
        {D::format_rsu_version, 0x5ACF0001,
         "DECISION_FW_INDEX=5, ERROR_SOURCE=APPLICATION_FW, APPLICATION_FW_VER=PRE_19.3, DECISION_FW_VER=19.3"},
        {D::format_rsu_version, 0xFDCF0203,
         "DECISION_FW_INDEX=15, ERROR_SOURCE=DECISION_FW, APPLICATION_FW_VER=, DECISION_FW_VER="},
        {D::format_rsu_version, 0x00000000,
         "DECISION_FW_INDEX=0, ERROR_SOURCE=NO_ERROR, APPLICATION_FW_VER=PRE_19.3, DECISION_FW_VER=PRE_19.3"},
        {D::format_puf_status, 0x00001703, "STATUS=PUF_ACTIVATION_FAILED, ERROR_BIT_RATE=23"},
        {D::format_puf_status, 0x00000009, "STATUS=UNKNOWN_ERROR, ERROR_BIT_RATE=0"},
    };
    // A function pointer per row lets one loop cover every formatter that shares the u32-to-string
    // signature.
    for (const auto& c : cases) EXPECT_EQ(c.format(c.word), c.text) << std::hex << c.word;
}

// Each row gives a code, the response words, the expected fallback flag and the full text. An
// empty text means nothing is printed, as in the PUF rows with an error code or a not-enrolled
// status. The special text for header 3 applies only under code 0x9; the same header under 0x4
// gets the boot-ROM text. Words past the labelled ones print with an empty label. A known code
// with no layout also reports the fallback.
TEST_F(ResponseDecoder, DecodeDispatch) {
    const struct {
        const char* what;
        u32 code;
        std::vector<u32> words;
        bool generic;
        std::string text;
    } cases[] = {
        {"config status in boot ROM", 0x4, {0x00001000, 0x10000000}, false,
         "Response of CONFIG_STATUS\n\t\tDevice is running in bootrom\n\t\t00001000  \n\t\t10000000  \n"},
        {"config status in user mode", 0x4, {0x00006000, 0xF0000006, 0x00000102, 0x0000000F, 0x00000003, 0x12, 0x34},
         false,
         "Response of CONFIG_STATUS\n\t\tDevice is running in user mode\n"
         "\t\t00006000  RESPONSE_CODE=OK, LENGTH=6\n"
         "\t\tF0000006  STATE=ERROR_FAKE\n"
         "\t\t00000102  Version\n"
         "\t\t0000000F  MSEL=JTAG, nSTATUS=0, nCONFIG=0\n"
         "\t\t00000003  CONF_DONE=1, INIT_DONE=1, CVP_DONE=0, SEU_ERROR=0\n"
         "\t\t00000012  Error location\n"
         "\t\t00000034  Error details\n"},
        {"config status with a word past the labels", 0x4, {0x7000, 0, 0, 0, 0, 0, 0, 0xAB}, false,
         "Response of CONFIG_STATUS\n\t\tDevice is running in user mode\n"
         "\t\t00007000  RESPONSE_CODE=OK, LENGTH=7\n\t\t00000000  STATE=IDLE\n\t\t00000000  Version\n"
         "\t\t00000000  MSEL=UNKNOWN, nSTATUS=0, nCONFIG=0\n"
         "\t\t00000000  CONF_DONE=0, INIT_DONE=0, CVP_DONE=0, SEU_ERROR=0\n"
         "\t\t00000000  Error location\n\t\t00000000  Error details\n\t\t000000AB  \n"},
        {"reconfig status with header 3", 0x9, {0x00000003}, false,
         "Response of RECONFIG_STATUS\n\t\tDevice is not in partial reconfigured\n\t\t00000003  \n"},
        {"reconfig status with header 0x2FF", 0x9, {0x000002FF, 5}, false,
         "Response of RECONFIG_STATUS\n\t\tDevice is not in partial reconfigured\n\t\t000002FF  \n\t\t00000005  \n"},
        {"reconfig status with another header", 0x9, {0x00000100}, false,
         "Response of RECONFIG_STATUS\n\t\tDevice is running in bootrom\n\t\t00000100  \n"},
        {"config status with header 3 is no reconfig status", 0x4, {0x00000003}, false,
         "Response of CONFIG_STATUS\n\t\tDevice is running in bootrom\n\t\t00000003  \n"},
        {"RSU status in boot ROM", 0x5B, {0x00000100, 0x1}, false,
         "Response of RSU_STATUS\n\t\tDevice is running in bootrom or RSU is not enabled\n"
         "\t\t00000100  \n\t\t00000001  \n"},
        {"RSU status in user mode", 0x5B, {0x9000, 1, 2, 3, 4, 0xF001D001, 0x1ACF0101, 7, 8, 9}, false,
         "Response of RSU_STATUS\n\t\tDevice is running in user mode\n"
         "\t\t00009000  RESPONSE_CODE=OK, LENGTH=9\n"
         "\t\t00000001  Current image low address\n"
         "\t\t00000002  Current image high address\n"
         "\t\t00000003  Failing image low address\n"
         "\t\t00000004  Failing image high address\n"
         "\t\tF001D001  MAJOR_ERROR=BITSTREAM_ERROR, MINOR_ERROR=RSU_CMF_AUTH_ERR\n"
         "\t\t1ACF0101  DECISION_FW_INDEX=1, ERROR_SOURCE=APPLICATION_FW, APPLICATION_FW_VER=19.3, "
         "DECISION_FW_VER=19.3\n"
         "\t\t00000007  Error details\n"
         "\t\t00000008  Current image retry counter\n"
         "\t\t00000009  \n"},
        {"PUF status with an error code", 0xCB, {0x00001004, 0}, false, ""},
        {"PUF status not enrolled", 0xCB, {0x00001000, 0x00000201}, false, ""},
        {"PUF status", 0xCB, {0x00002000, 0x00000500, 0x77}, false,
         "Response of PUF_STATUS\n\t\t00002000  RESPONSE_CODE=OK, LENGTH=2\n"
         "\t\t00000500  STATUS=PUF_ACTIVATION_SUCCESS, ERROR_BIT_RATE=5\n\t\t00000077  \n"},
        {"chip ID", 0x12, {0x00002000, 0x11223344, 0x55667788}, false,
         "Response of GET_CHIPID\n\t\t00002000  RESPONSE_CODE=OK, LENGTH=2\n\t\t4433221188776655\n"},
        {"device identity, header only", 0x500, {0x00000000}, false,
         "Response of GET_DEVICE_IDENTITY\n\t\t00000000  RESPONSE_CODE=OK, LENGTH=0\n"},
        {"an unknown code", 0x77, {0x00001001, 0xDEADBEEF}, true,
         "Response of unrecognized command code 0x77\n\t\t00001001  RESPONSE_CODE=INVALID_COMMAND, LENGTH=1\n"
         "\t\tDEADBEEF  \n"},
        {"a known code without a layout", 0x2100, {0x00000000}, true,
         "Response of INTERNAL_DEBUG_READ\n\t\t00000000  RESPONSE_CODE=OK, LENGTH=0\n"},
        {"no words", 0x4, {}, false, "Response of CONFIG_STATUS\n\t\tDevice is running in bootrom\n"},
    };
    // The buffer is built inline, not through decode(), because the words come from a vector
    // rather than an initializer list.
    for (const auto& c : cases) {
        std::vector<u8> b = bytes_of({});
        for (u32 w : c.words)
            for (int i = 0; i < 4; ++i) b.push_back(u8(w >> (8 * i)));
        // Same reserve as in decode(): it keeps data() non-null for the row with no words.
        b.reserve(4);
        // Starting the flag at the opposite of the expected value means that a decode which never
        // writes the flag fails the second check.
        bool generic = !c.generic;
        EXPECT_EQ(D::decode(c.code, b.data(), u32(b.size()), &generic), c.text) << c.what;
        EXPECT_EQ(generic, c.generic) << c.what;
    }
    // With no flag pointer (the helper's null default), an unknown code must still decode
    // generically.
    EXPECT_EQ(decode(0x77, {0}), "Response of unrecognized command code 0x77\n\t\t00000000  RESPONSE_CODE=OK, LENGTH=0\n");
}

// The same header and two payload words are decoded under three option pairs. With both options
// off, the payload prints as 5566778811223344. With the third argument on, it prints
// 1122334455667788; with the fourth on, it prints 8877665544332211. The header line is identical
// in all three.
TEST_F(ResponseDecoder, WordOrderAndSwap) {
    const std::vector<u8> b = bytes_of({0x00002000, 0x11223344, 0x55667788});
    EXPECT_EQ(D::decode_words(b.data(), 12, false, false),
              "\t\t00002000  RESPONSE_CODE=OK, LENGTH=2\n\t\t5566778811223344\n");
    EXPECT_EQ(D::decode_words(b.data(), 12, true, false),
              "\t\t00002000  RESPONSE_CODE=OK, LENGTH=2\n\t\t1122334455667788\n");
    EXPECT_EQ(D::decode_words(b.data(), 12, false, true),
              "\t\t00002000  RESPONSE_CODE=OK, LENGTH=2\n\t\t8877665544332211\n");
}

// Each call breaks the shared precondition, either with null data or with a byte size that is not
// a whole number of words (6 and 7). A null pointer fails even with size 0.
TEST_F(ResponseDecoder, BrokenPreconditions) {
    const std::vector<u8> b = bytes_of({1, 2});
    bool generic = false;
    EXPECT_INTERNAL_ERROR(D::decode(4, nullptr, 8, &generic), "data && (size % 4 == 0)");
    EXPECT_INTERNAL_ERROR(D::decode(4, b.data(), 6, &generic), "data && (size % 4 == 0)");
    EXPECT_INTERNAL_ERROR(D::decode_generic(b.data(), 7, true), "data && (size % 4 == 0)");
    EXPECT_INTERNAL_ERROR(D::decode_puf_status(nullptr, 0), "data && (size % 4 == 0)");
}

}  // namespace
