/*
 * Exercises the data operations that TARVIK_API forwards for a bare algorithm: variable
 * assignment, SDM command and response records, 32-bit arithmetic, flash addresses and data
 * copies, page CRC tables, and fuse and key data. The ApiData fixture builds one TARVIK_ELEMENT,
 * lists it in elements, wraps that list in a BARE_ALGO and takes the algo's api. Derived fixtures
 * then attach flash images or fuse banks to that element before their tests run. Parameters are
 * made through the algo's alloc helpers, and misuse is checked with EXPECT_INTERNAL_ERROR against
 * a piece of the failing condition's text.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bare_algo.h"
#include "prg_shared.h"
#include "tarvik.h"
#include "tarvik_api_data.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"
#include "tarvik_util.h"

namespace {

class ApiData : public tarvik_test::TarvikTest {
protected:
    // The element must be in elements before BARE_ALGO is built, because the algo is given the
    // list's address.
    void SetUp() override {
        TarvikTest::SetUp();
        element = new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 0, TARVIK_JTAG_INFO(10, 1, 0xFFFFFFFF), 0, 0, nullptr);
        elements.push_back(element);
        algo.reset(new tarvik_test::BARE_ALGO(&elements, 0, nullptr));
        api = algo->api();
    }
    void TearDown() override {
        // The algo is released first, because it holds the address of elements, whose only entry
        // is deleted next.
        algo.reset();
        delete element;
        TarvikTest::TearDown();
    }
    // Variable parameters are allocated against the algo, with the same trailing arguments for
    // every test.
    TARVIK_PARAM* dword(u32 value) { return TARVIK_PARAM::alloc_dword(algo.get(), value, false, ""); }
    TARVIK_PARAM* boolean(bool value) { return TARVIK_PARAM::alloc_bool(algo.get(), value, false, ""); }
    // Builds a commands parameter holding one record with the given number of data words after its
    // header, initialised through the interface as an engine would do it.
    TARVIK_PARAM* commands(u32 length) {
        TARVIK_PARAM* p = TARVIK_PARAM::alloc_commands(algo.get(), new TARVIK_COMMANDS(64), false);
        api->init_commands(p, 2, 3, dword(length), 0x10, TARVIK_SDM_CTRL_MORE, 0);
        return p;
    }
    // Does the same for responses: one record of the given length.
    TARVIK_PARAM* responses(u32 length) {
        TARVIK_PARAM* p = TARVIK_PARAM::alloc_responses(algo.get(), new TARVIK_RESPONSES(), false);
        api->init_responses(p, 2, 3, dword(length), 0, 0, 0xFFFFFFFF);
        return p;
    }
    static std::vector<u32> command_words(TARVIK_PARAM* p) {
        // The words after the header.
        std::vector<u32> words;
        // Only the front record is read, and its first word is skipped by clearing header after
        // the first pass.
        bool header = true;
        for (const auto& w : *p->get_commands()->get_cmd_list()->front().get_words()) {
            if (!header) words.push_back(w.word);
            header = false;
        }
        return words;
    }
    static std::vector<u32> response_words(TARVIK_PARAM* p) {
        std::vector<u32> words;
        bool header = true;
        for (const auto& w : *p->get_responses()->get_resp_list()->front().get_words()) {
            if (!header) words.push_back(w.get_word());
            header = false;
        }
        return words;
    }

    TARVIK_ELEMENT* element = nullptr;
    std::vector<TARVIK_ELEMENT*> elements;
    std::unique_ptr<tarvik_test::BARE_ALGO> algo;
    TARVIK_API* api = nullptr;
};

TEST_F(ApiData, Variables) {
    TARVIK_PARAM* d = dword(0);
    api->set_dword(d, 42);
    EXPECT_EQ(d->get_dword(0), 42u);
    TARVIK_PARAM* b = boolean(false);
    api->set_bool(b, true);
    EXPECT_TRUE(b->get_bool());
    TARVIK_PARAM* e = dword(0);
    api->assign(e, d);
    EXPECT_EQ(e->get_dword(0), 42u);
    const u8 bits[1] = {0x0B};
    TARVIK_PARAM* array = TARVIK_PARAM::alloc_bool_array(algo.get(), 4, bits, false);
    // The four bits 1011 from the bool array land four bits up in e, giving 0xB0.
    api->assign_bits(e, array, 4, 0, 4);
    EXPECT_EQ(e->get_dword(0), 0xB0u);
    // A parameter of the wrong type, or a null one, is refused with an internal error naming the
    // failed check.
    EXPECT_INTERNAL_ERROR(api->set_dword(b, 1), "d && d->is_dword()");
    EXPECT_INTERNAL_ERROR(api->set_bool(d, true), "d && d->is_bool()");
    EXPECT_INTERNAL_ERROR(api->assign(nullptr, d), "d && s");
}

// The interface builds the same records an engine would build directly.
TEST_F(ApiData, CommandsAndResponsesEqualTheDirectRecords) {
    TARVIK_PARAM* cmds = TARVIK_PARAM::alloc_commands(algo.get(), new TARVIK_COMMANDS(64), false);
    // Sets up three data words under command identifiers 1 and 2; set_command_word then fills them
    // in index order.
    ASSERT_TRUE(api->init_commands(cmds, 1, 2, dword(3), 0x45, TARVIK_SDM_CTRL_MORE, 0));
    for (u32 i = 0; i < 3; ++i) ASSERT_TRUE(api->set_command_word(cmds, 0, i, dword(0xA0 + i)));
    const std::vector<u32> data = {0xA0, 0xA1, 0xA2};
    TARVIK_COMMANDS direct;
    direct.get_cmd_list()->push_back(TARVIK_SDM_COMMAND(1, 2, 3, 0x45, TARVIK_SDM_CTRL_MORE, &data));
    // The records are compared through their hex rendering, so any difference in header or data
    // words shows up.
    EXPECT_EQ(cmds->get_commands()->format_hex(), direct.format_hex());

    TARVIK_PARAM* resps = TARVIK_PARAM::alloc_responses(algo.get(), new TARVIK_RESPONSES(), false);
    ASSERT_TRUE(api->init_responses(resps, 1, 2, dword(2), 0, 0, 0xFFFFFFFF));
    ASSERT_TRUE(api->set_response_word(resps, 0, 0, dword(0x1234), dword(0xFF00)));
    // A null value is allowed when a mask is given, and the word then keeps value 0 under mask 0.
    ASSERT_TRUE(api->set_response_word(resps, 0, 1, nullptr, dword(0)));
    // Both words carry the second flag, and only the last one carries the third.
    const std::vector<TARVIK_SDM_SCAN_WORD> words = {TARVIK_SDM_SCAN_WORD(0x1234, true, false, 0xFF00),
                                                     TARVIK_SDM_SCAN_WORD(0, true, true, 0)};
    TARVIK_RESPONSES expected;
    expected.get_resp_list()->push_back(TARVIK_SDM_RESPONSE(1, 2, 2, 0, &words));
    EXPECT_EQ(resps->get_responses()->format_hex(), expected.format_hex());
    // The mask renderings are compared as well.
    EXPECT_EQ(resps->get_responses()->format_mask_hex(), expected.format_mask_hex());

    // A second init starts over.
    ASSERT_TRUE(api->init_commands(cmds, 1, 2, dword(0), 0x46, TARVIK_SDM_CTRL_MORE, 0));
    // Length 0 leaves only the header, so the earlier three data words are gone.
    EXPECT_EQ(cmds->get_commands()->get_word_count(), 1u);

    // Words outside the record are refused: index 3 of three data words would be the fourth.
    TARVIK_PARAM* three = commands(3);
    // Three data words plus the header make four words, so index 3 would need 3 + 1 < 4, which
    // fails.
    EXPECT_INTERNAL_ERROR(api->set_command_word(three, 0, 3, dword(1)), "data_index} + 1 < cmd->get_words()->size()");
    EXPECT_INTERNAL_ERROR(api->set_command_word(three, 1, 0, dword(1)), "cmd_index < cmds->get_cmd_list()->size()");
    EXPECT_INTERNAL_ERROR(api->set_response_word(resps, 0, 2, dword(1), nullptr), "data_index} + 1 <");
    // A word with neither a value nor a mask is refused.
    EXPECT_INTERNAL_ERROR(api->set_response_word(resps, 0, 0, nullptr, nullptr), "value || mask");
    // A length of 0x800 words exceeds the record's length limit.
    EXPECT_INTERNAL_ERROR(api->init_commands(three, 1, 2, dword(0x800), 0, 1, 0), "length <= MAX_PACKET_LENGTH");
}

TEST_F(ApiData, ReadingCapturedResponses) {
    TARVIK_PARAM* captured = TARVIK_PARAM::alloc_responses(algo.get(), new TARVIK_RESPONSES(), false);
    TARVIK_PARAM* length = dword(7);
    TARVIK_PARAM* value = dword(7);
    // Both outputs start at 7, so the writes below can be seen.
    api->get_response_length(captured, length);
    api->get_response_word(captured, 0, value);
    // With no response record at all, the length reads 0 and any word reads 0xFFFFFFFF.
    EXPECT_EQ(length->get_dword(0), 0u);
    EXPECT_EQ(value->get_dword(0), 0xFFFFFFFFu);

    // A record of zero words still gives length 0.
    captured->get_responses()->get_resp_list()->push_back(TARVIK_SDM_RESPONSE(1, 2, 0, 0, 0, 0));
    api->get_response_length(captured, length);
    EXPECT_EQ(length->get_dword(0), 0u);

    const std::vector<TARVIK_SDM_SCAN_WORD> words = {TARVIK_SDM_SCAN_WORD(0x11, true, false, 0),
                                                     TARVIK_SDM_SCAN_WORD(0x22, true, true, 0)};
    captured->get_responses()->get_resp_list()->front().set_response(1, 2, 2, 0, &words);
    api->get_response_length(captured, length);
    // Setting two data words on the front record gives length 2.
    EXPECT_EQ(length->get_dword(0), 2u);
    api->get_response_word(captured, 1, value);
    EXPECT_EQ(value->get_dword(0), 0x22u);
    // Index 2 is past the two words, so it reads 0xFFFFFFFF, as in the empty case.
    api->get_response_word(captured, 2, value);
    EXPECT_EQ(value->get_dword(0), 0xFFFFFFFFu);
}

TEST_F(ApiData, Arithmetic) {
    // Results wrap modulo 2^32: 0xFFFFFFFF + 2 gives 1, 1 - 2 gives 0xFFFFFFFF, and 0x10000 *
    // 0x10001 = 0x100010000 keeps only its low part, 0x10000. Division truncates, and a zero
    // divisor returns false with a result of 0.
    const struct {
        const char* op;
        u32 a, b, result;
        bool ok;
    } cases[] = {
        {"add", 0xFFFFFFFF, 2, 1, true},        {"subtract", 1, 2, 0xFFFFFFFF, true},
        {"multiply", 0x10000, 0x10001, 0x10000, true}, {"divide", 7, 2, 3, true},
        {"divide", 7, 0, 0, false},             {"bit_or", 0xF0, 0x0F, 0xFF, true},
        {"modulo", 7, 4, 3, true},              {"modulo", 7, 0, 0, false},
    };
    // Turns on debug output so the zero-divisor messages are captured.
    msg_test::set_debug(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
        // The result starts at 99, so a written 0 can be told apart from an untouched output.
        TARVIK_PARAM* r = dword(99);
        TARVIK_PARAM* a = dword(c.a);
        TARVIK_PARAM* b = dword(c.b);
        const std::string op = c.op;
        const bool ok = op == "add"        ? api->add(r, a, b)
                      : op == "subtract" ? api->subtract(r, a, b)
                      : op == "multiply" ? api->multiply(r, a, b)
                      : op == "divide"   ? api->divide(r, a, b)
                      : op == "bit_or"   ? api->bit_or(r, a, b)
                                         : api->modulo(r, a, b);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(r->get_dword(0), c.result);
    }
    // Only the two zero-divisor cases log, one line each, in case order.
    EXPECT_EQ(msg_test::debug_lines(),
              (std::vector<std::string>{"divide: 7 divided by 0 gives 0", "modulo: 7 modulo 0 gives 0"}));
    // The operands are type-checked too.
    EXPECT_INTERNAL_ERROR(api->add(dword(0), boolean(true), dword(1)), "p1 && p1->is_dword()");
}

// ---------------------------------------------------------------------------------------------
// Flash

// A QSPI image of 10 bytes (two whole words and half a word), and an
// SD/MMC card image of two partitions, the second without data.
class ApiFlash : public ApiData {
protected:
    void SetUp() override {
        ApiData::SetUp();
        for (u32 i = 0; i < 10; ++i) qspi_bytes[i] = static_cast<u8>(0x10 + i);
        element->add_flash_info(new TARVIK_FLASH_INFO_QSPI("qspi", 1 << 20, qspi_bytes, 10, 0, 1));
        for (size_t i = 0; i < sizeof sdmmc_bytes; ++i) sdmmc_bytes[i] = static_cast<u8>(i * 3);
        auto* card = new TARVIK_FLASH_INFO_SDMMC("card", 1 << 30, nullptr, 0);
        // Card partitions are given in bytes but reported in 512-byte sectors: this one starts at
        // sector 4 and holds two sectors, exactly the 1024 bytes of sdmmc_bytes.
        card->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(sdmmc_bytes, 4 * 512, 2 * 512));
        // The second partition spans sectors 100 to 108 and has no data.
        card->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(nullptr, 100 * 512, 8 * 512));
        element->add_flash_info(card);
    }
    u8 qspi_bytes[10] = {};
    u8 sdmmc_bytes[1024] = {};
};

TEST_F(ApiFlash, AddressesAndCounts) {
    TARVIK_PARAM* out = dword(0);
    // get_flash_data_count takes an end, a start and a cap. For QSPI, 0x110 - 0x100 is 16 bytes,
    // which is four words; a cap of 3 gives 3, and an end before the start gives 0. On the card,
    // 108 - 100 gives 8 sectors.
    const struct {
        const char* what;
        std::function<bool()> call;
        u32 value;
    } cases[] = {
        {"QSPI start", [&] { return api->get_flash_start_address(out, 0); }, 0},
        {"QSPI end: the whole words", [&] { return api->get_flash_end_address(out, 0); }, 8},
        {"QSPI partition start", [&] { return api->get_flash_partition_start_address(out, dword(0), 0); }, 0},
        // Two words of four bytes: the size, not the index, is scaled to addresses.
        {"QSPI partition end", [&] { return api->get_flash_partition_end_address(out, dword(0), 0); }, 8},
        {"QSPI words in a range", [&] { return api->get_flash_data_count(out, 0, dword(0x110), dword(0x100), dword(99)); }, 4},
        {"QSPI words, capped", [&] { return api->get_flash_data_count(out, 0, dword(0x110), dword(0x100), dword(3)); }, 3},
        {"a range ending before its start", [&] { return api->get_flash_data_count(out, 0, dword(0x100), dword(0x110), dword(99)); }, 0},
        {"card start", [&] { return api->get_flash_start_address(out, 1); }, 4},
        {"card partition 1 start", [&] { return api->get_flash_partition_start_address(out, dword(1), 1); }, 100},
        {"card partition 1 end", [&] { return api->get_flash_partition_end_address(out, dword(1), 1); }, 108},
        {"card sectors in a range", [&] { return api->get_flash_data_count(out, 1, dword(108), dword(100), dword(99)); }, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 0xDEAD is set again before each case, so every call must write out.
        out->set_dword(0xDEAD, 0);
        EXPECT_TRUE(c.call());
        EXPECT_EQ(out->get_dword(0), c.value);
    }
    // Only flash indexes 0 and 1 exist.
    EXPECT_INTERNAL_ERROR(api->get_flash_start_address(out, 2), "flash_index < element->get_flash_count()");
    // The card has only partitions 0 and 1.
    EXPECT_INTERNAL_ERROR(api->get_flash_partition_start_address(out, dword(2), 1),
                          "partition < flash->get_partition_count()");
}

TEST_F(ApiFlash, DataCopiesAreLittleEndianWordsAndBoundsChecked) {
    TARVIK_PARAM* cmds = commands(4);
    // Fills data words 1 and 2 from QSPI byte 4; words 0 and 3 keep their 0.
    ASSERT_TRUE(api->get_flash_data(cmds, 0, 1, 0, dword(4), dword(2)));
    // The last word lacks two bytes: they read as erased flash.
    EXPECT_EQ(command_words(cmds), (std::vector<u32>{0, 0x17161514, 0xFFFF1918, 0}));
    TARVIK_PARAM* resps = responses(3);
    // Reads the card's first partition from sector 4, where bytes 0, 3, 6 and 9 form the
    // little-endian word 0x09060300.
    ASSERT_TRUE(api->get_flash_data_to_responses(resps, 0, 0, 1, dword(4), dword(3)));
    EXPECT_EQ(response_words(resps), (std::vector<u32>{0x09060300, 0x15120F0C, 0x211E1B18}));
    // The response's flags stay: the last word still ends the packet.
    EXPECT_TRUE(resps->get_responses()->get_resp_list()->front().get_words()->back().is_eop());

    // From byte 4 only two words remain, the second one partial, so three are refused.
    EXPECT_INTERNAL_ERROR(api->get_flash_data(cmds, 0, 0, 0, dword(4), dword(3)), "n_bytes <= available_words");
    // Sector 100 is the partition without data.
    EXPECT_INTERNAL_ERROR(api->get_flash_data(cmds, 0, 0, 1, dword(100), dword(1)), "data != NULL");
    // Data index 3 plus two words exceeds the four data words.
    EXPECT_INTERNAL_ERROR(api->get_flash_data(cmds, 0, 3, 0, dword(0), dword(2)), "word_count <= n_words");
    // There is only one response record.
    EXPECT_INTERNAL_ERROR(api->get_flash_data_to_responses(resps, 1, 0, 1, dword(4), dword(1)),
                          "resp_index < resps->get_resp_list()->size()");
    // A partition's sectors end where the partition does.
    TARVIK_PARAM* long_resps = responses(200);
    // From sector 5, the partition ending at sector 6 has one sector of 512 bytes left, which is
    // 128 words, so 129 words are refused.
    EXPECT_INTERNAL_ERROR(api->get_flash_data_to_responses(long_resps, 0, 0, 1, dword(5), dword(129)), "n_bytes <=");
}

TEST_F(ApiFlash, BypassDataIsTrueOnlyForBlankImageData) {
    TARVIK_PARAM* result = boolean(true);
    // Image bytes 0x10 to 0x17 are not erased, so the result is false even though the call
    // succeeds.
    EXPECT_TRUE(api->get_flash_bypass_data(result, 0, dword(0), dword(2)));
    EXPECT_FALSE(result->get_bool());
    // Changing qspi_bytes changes the image, because the flash info reads this array in place.
    for (u8& b : qspi_bytes) b = 0xFF;
    result->set_bool(false);
    // Bytes 4 to 9 and the two padding bytes past the image are all 0xFF, which gives true.
    api->get_flash_bypass_data(result, 0, dword(4), dword(2));
    EXPECT_TRUE(result->get_bool());
    // No data at all is not known to be blank.
    result->set_bool(true);
    api->get_flash_bypass_data(result, 1, dword(100), dword(1));
    EXPECT_FALSE(result->get_bool());
    // Three words from byte 4 exceed the two that are available.
    EXPECT_INTERNAL_ERROR(api->get_flash_bypass_data(result, 0, dword(4), dword(3)), "n_bytes <= available_words");
}

TEST_F(ApiFlash, ShaIsTheDigestOfTheImageBytesAsLittleEndianWords) {
    const struct {
        // The fields are source, digest bits, address, word count and flash index. Source 8 hashes
        // image words from the address, padded with 0xFF. Source 4 hashes only 0xFF bytes, which
        // is how the expected digest below is built. Zero words give the digest of no bytes.
        u32 source, bits, address, words, flash;
    } cases[] = {
        {8, 256, 4, 64, 1}, {8, 384, 4, 256, 1}, {8, 512, 5, 3, 1},
        {8, 256, 0, 3, 0},  // the partial last word reads 0xFF
        {4, 256, 0, 100, 0}, {4, 512, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " " + std::to_string(c.bits) + " " + std::to_string(c.words));
        // The expected input starts as all 0xFF and is overwritten below with the image bytes when
        // the source is 8.
        std::vector<u8> bytes(size_t(c.words) * 4, 0xFF);
        if (c.source == 8) {
            // Card addresses are sectors, so sector 5 starts 512 bytes into the first partition's
            // data.
            const u8* image = c.flash == 0 ? qspi_bytes : sdmmc_bytes + (c.address - 4) * 512;
            // Bytes past the data stay 0xFF.
            const size_t have = c.flash == 0 ? 10 : sizeof sdmmc_bytes - (c.address - 4) * 512;
            for (size_t i = 0; i < bytes.size() && i < have; ++i) bytes[i] = image[i];
        }
        const std::vector<u8> digest = PRG_SHARED::get_block_sha(bytes.data(), bytes.size(), c.bits / 8);
        // Words 0 and 1 are left untouched because the digest is written from data index 2.
        std::vector<u32> expected(2, 0);
        for (size_t i = 0; i < digest.size(); i += 4) expected.push_back(TARVIK_UTIL::read_le32(&digest[i]));

        // Two untouched words plus one word per 32 digest bits: 8 more for SHA-256 and 16 for
        // SHA-512.
        TARVIK_PARAM* resps = responses(2 + c.bits / 32);
        // The five parameters are the address, the word count, the source, a zero, and the digest
        // bits.
        ASSERT_TRUE(api->get_flash_sha(resps, 0, 2, c.flash,
                                       {dword(c.address), dword(c.words), dword(c.source), dword(0), dword(c.bits)}));
        EXPECT_EQ(response_words(resps), expected);
    }
    // Four words cannot hold a 256-bit digest, which needs eight.
    TARVIK_PARAM* small = responses(4);
    EXPECT_INTERNAL_ERROR(api->get_flash_sha(small, 0, 0, 0, {dword(0), dword(1), dword(8), dword(0), dword(256)}),
                          "word_count <= n_words");
    TARVIK_PARAM* resps = responses(16);
    // Only 256-, 384- and 512-bit digests are accepted.
    EXPECT_INTERNAL_ERROR(api->get_flash_sha(resps, 0, 0, 0, {dword(0), dword(1), dword(8), dword(0), dword(160)}),
                          "sha == 256 || sha == 384 || sha == 512");
    // Source 2 is refused.
    EXPECT_INTERNAL_ERROR(api->get_flash_sha(resps, 0, 0, 0, {dword(0), dword(1), dword(2), dword(0), dword(256)}),
                          "source == 4");
    // Four words from byte 0 need 16 bytes of a 10-byte image.
    EXPECT_INTERNAL_ERROR(api->get_flash_sha(resps, 0, 0, 0, {dword(0), dword(4), dword(8), dword(0), dword(256)}),
                          "n_bytes <= available_words");
    // The parameter list must hold exactly five entries.
    EXPECT_INTERNAL_ERROR(api->get_flash_sha(resps, 0, 0, 0, {dword(0), dword(1)}), "pl.size() == 5");
}

// ---------------------------------------------------------------------------------------------
// Page CRC

// Bit by bit from the definition: polynomial 0x1021, initial 0, most significant bit first.
u16 reference_crc16(const std::vector<u8>& bytes) {
    u16 crc = 0;
    for (u8 byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((byte >> bit) & 1) != 0;
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<u16>(crc << 1);
            // The polynomial is fed back when the incoming bit differs from the bit shifted out,
            // which is the same as XORing the data bit into the top bit first.
            if (in != top) crc ^= 0x1021;
        }
    }
    return crc;
}

TEST(PageCrc, TableDrivenCrc16MatchesTheBitwiseDefinition) {
    const std::string check = "123456789";
    // 0x31C3 is the standard check value of this CRC for the ASCII digits 1 to 9.
    EXPECT_EQ(TARVIK_API_DATA::crc16(reinterpret_cast<const u8*>(check.data()), check.size()), 0x31C3);
    std::vector<u8> bytes;
    // Lengths 0 to 299 are compared, starting with the empty input, whose CRC is the initial 0.
    for (u32 n = 0; n < 300; ++n) {
        EXPECT_EQ(TARVIK_API_DATA::crc16(bytes.data(), bytes.size()), reference_crc16(bytes)) << n;
        bytes.push_back(static_cast<u8>(n * 37 + 11));
    }
}

// A verify image of three 16-byte pages: data, all 0xFF, data again but running off the image.
class ApiCrc : public ApiData {
protected:
    void SetUp() override {
        ApiData::SetUp();
        // Page 0 holds the bytes 1, 6, 11 and so on. The next line makes page 1 all 0xFF, and page
        // 2 has only eight image bytes, 32 to 39.
        for (u32 i = 0; i < 40; ++i) image[i] = static_cast<u8>(i * 5 + 1);
        for (u32 i = 16; i < 32; ++i) image[i] = 0xFF;
        element->add_flash_info(new TARVIK_FLASH_INFO("image", 1 << 20, image, 40));
        // pl[0] and pl[1] are two 8192-bit tables of 512 16-bit entries. pl[2] and pl[3] are
        // dwords that the call rewrites; pl[3] is the table index, advanced by each page. pl[4] to
        // pl[7] are four flags, pl[8] is the operation, pl[9] is the page address and pl[10] holds
        // 16.
        pl = {TARVIK_PARAM::alloc_bool_array(algo.get(), 8192, nullptr, false),
              TARVIK_PARAM::alloc_bool_array(algo.get(), 8192, nullptr, false),
              dword(0xAAAA), dword(0), boolean(true), boolean(true), boolean(true), boolean(true),
              dword(TARVIK_DB_F_OP_VERIFY), dword(0), dword(16)};
    }
    // Entries are little-endian: entry 1 is bytes 2 and 3 of the table.
    u16 table_entry(u32 index, u32 which = 0) const {
        const u8* bytes = pl[which]->get_bool_array().m_addr;
        return static_cast<u16>(bytes[2 * index] | bytes[2 * index + 1] << 8);
    }
    std::vector<bool> flags() const {
        return {pl[4]->get_bool(), pl[5]->get_bool(), pl[6]->get_bool(), pl[7]->get_bool()};
    }
    // Builds the expected page input, with each byte bit-reversed when asked and 0xFF past the
    // 40-byte image.
    std::vector<u8> page(u32 address, bool reverse) const {
        std::vector<u8> bytes(16, 0xFF);
        for (u32 i = 0; i < 16 && address + i < 40; ++i)
            bytes[i] = reverse ? TARVIK_UTIL::reverse_byte_bits(image[address + i]) : image[address + i];
        return bytes;
    }
    u8 image[40] = {};
    std::vector<TARVIK_PARAM*> pl;
};

TEST_F(ApiCrc, VerifyAndBlankCheckComputeEveryPage) {
    // The first page holds data: its CRC (bytes entering bit-reversed) goes to entry 0.
    ASSERT_TRUE(api->get_flash_crc(0, pl));
    EXPECT_EQ(table_entry(0), reference_crc16(page(0, true)));
    EXPECT_EQ(table_entry(0, 1), 0xFFFF);
    EXPECT_EQ(pl[2]->get_dword(0), 0u);  // the block starts at the first page
    EXPECT_EQ(pl[3]->get_dword(0), 1u);
    EXPECT_EQ(flags(), (std::vector<bool>{true, true, false, false}));

    // The page the image leaves blank is counted too: old data there must not pass.
    pl[9]->set_dword(16, 0);
    ASSERT_TRUE(api->get_flash_crc(0, pl));
    // Reversing 0xFF changes nothing, so the blank page's expected input needs no reversal.
    EXPECT_EQ(table_entry(1), reference_crc16(std::vector<u8>(16, 0xFF)));
    EXPECT_EQ(table_entry(1, 1), 0xFFFF);
    EXPECT_EQ(pl[3]->get_dword(0), 2u);
    EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, false}));

    // A page running off the image reads erased bytes there.
    pl[9]->set_dword(32, 0);
    ASSERT_TRUE(api->get_flash_crc(0, pl));
    EXPECT_EQ(table_entry(2), reference_crc16(page(32, true)));
    EXPECT_EQ(pl[3]->get_dword(0), 3u);
    EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, false}));

    // Blank check computes even the blank page, as all 0xFF, and flags the last table entry.
    pl[8]->set_dword(TARVIK_DB_F_OP_BLANKCHECK, 0);
    pl[9]->set_dword(16, 0);
    // Counter 511 points at the last entry of the 512-entry table.
    pl[3]->set_dword(511, 0);
    ASSERT_TRUE(api->get_flash_crc(0, pl));
    EXPECT_EQ(table_entry(511), reference_crc16(std::vector<u8>(16, 0xFF)));
    // Blank check at the last entry sets the fourth flag; verify at the same entry sets the third
    // flag instead.
    EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, true}));
    pl[8]->set_dword(TARVIK_DB_F_OP_VERIFY, 0);
    pl[9]->set_dword(0, 0);
    pl[3]->set_dword(511, 0);
    ASSERT_TRUE(api->get_flash_crc(0, pl));
    EXPECT_EQ(flags(), (std::vector<bool>{false, true, true, false}));

    // A counter past the table is refused, as is an operation other than the two.
    pl[3]->set_dword(512, 0);
    // Counter 512 would write bytes 1024 and 1025, past the end of the 1024-byte table.
    EXPECT_INTERNAL_ERROR(api->get_flash_crc(0, pl), "counter} * 2 + 2 <= array_bytes(pl[0])");
    pl[3]->set_dword(0, 0);
    pl[8]->set_dword(TARVIK_DB_F_OP_PROGRAM, 0);
    EXPECT_INTERNAL_ERROR(api->get_flash_crc(0, pl), "operation == CRC_VERIFY || operation == CRC_BLANKCHECK");
    pl[8]->set_dword(TARVIK_DB_F_OP_VERIFY, 0);
    // Only flash index 0 exists in this fixture.
    EXPECT_INTERNAL_ERROR(api->get_flash_crc(1, pl), "flash_index < element->get_flash_count()");
}

TEST_F(ApiCrc, CheckCrcNamesTheFirstDifferingPage) {
    TARVIK_PARAM* crc = pl[0];
    TARVIK_PARAM* expected = TARVIK_PARAM::alloc_bool_array(algo.get(), 8192, nullptr, false);
    TARVIK_PARAM* mask = pl[1];
    TARVIK_PARAM* count = dword(5);
    TARVIK_PARAM* error_page = dword(99);
    // A page differs when (crc XOR expected) AND mask is nonzero. error_page is the page number
    // plus 1, with 0 meaning that all pages matched. 0x1234 and 0x1235 differ only in bit 0, which
    // mask 0xFFFE drops.
    const struct {
        const char* what;
        u32 page;
        u16 crc, expected, mask;
        u32 error_page;
    } cases[] = {
        {"all equal", 0, 0x1234, 0x1234, 0xFFFF, 0},
        {"third page differs", 2, 0x1234, 0x1235, 0xFFFF, 3},
        {"a difference outside the mask", 2, 0x1234, 0x1235, 0xFFFE, 0},
        {"the last page differs", 511, 0x0001, 0x0000, 0x00FF, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Entries are written little-endian, 16 bits at bit offset page * 16.
        const u8 a[2] = {u8(c.crc), u8(c.crc >> 8)};
        const u8 b[2] = {u8(c.expected), u8(c.expected >> 8)};
        const u8 m[2] = {u8(c.mask), u8(c.mask >> 8)};
        crc->set_bool_array(false, 8192, 0);
        crc->set_bool_array(a, 16, c.page * 16);
        expected->set_bool_array(b, 16, c.page * 16);
        mask->set_bool_array(m, 16, c.page * 16);
        // The call returns true exactly when no page differs.
        EXPECT_EQ(api->check_crc(0, crc, expected, mask, count, error_page), c.error_page == 0);
        EXPECT_EQ(error_page->get_dword(0), c.error_page);
        // check_crc leaves the count at 0 and the expected and mask tables zeroed, which is why
        // each case writes its entry again.
        EXPECT_EQ(count->get_dword(0), 0u);
        EXPECT_TRUE(TARVIK_UTIL::is_all_zero(expected->get_bool_array().m_addr, 1024));
        EXPECT_TRUE(TARVIK_UTIL::is_all_zero(mask->get_bool_array().m_addr, 1024));
    }
    TARVIK_PARAM* short_table = TARVIK_PARAM::alloc_bool_array(algo.get(), 16, nullptr, false);
    // A 16-bit table is shorter than the required table size.
    EXPECT_INTERNAL_ERROR(api->check_crc(0, short_table, expected, mask, count, error_page),
                          "array_bytes(crc) >= CRC_TABLE_BYTES");
}

// ---------------------------------------------------------------------------------------------
// Fuses and keys

// One bank of rows 8..11 with two fuses; the write mask covers only the second fuse's row.
class ApiFuse : public ApiData {
protected:
    void SetUp() override {
        ApiData::SetUp();
        // Rows 8 to 11 take four bytes each, so row 10 is bytes 8 to 11, which hold 0xA8 to 0xAB.
        for (u32 i = 0; i < 16; ++i) data[i] = static_cast<u8>(0xA0 + i);
        // Mask bytes 12 to 15 belong to row 11, the second fuse's row.
        for (u32 i = 12; i < 16; ++i) mask[i] = 0x0F;
        TARVIK_FUSE_BANK_INFO bank(3, 8, 4, data, mask);
        bank.add_fuse_info(TARVIK_FUSE_INFO(3, 8, 3));
        bank.add_fuse_info(TARVIK_FUSE_INFO(3, 11, 1));
        element->add_fuse_bank_info(std::move(bank));
    }
    u8 data[16] = {};
    u8 mask[16] = {};
};

TEST_F(ApiFuse, BankAndRowInformation) {
    TARVIK_PARAM* count = dword(0);
    api->get_fuse_bank_count(count);
    EXPECT_EQ(count->get_dword(0), 1u);
    std::vector<TARVIK_PARAM*> out = {dword(0), dword(0), dword(0), dword(0), dword(0)};
    api->get_fuse_bank_info(dword(0), out[0], out[1], out[2], out[3], out[4]);
    EXPECT_EQ((std::vector<u32>{out[0]->get_dword(0), out[1]->get_dword(0), out[2]->get_dword(0), out[3]->get_dword(0),
                                out[4]->get_dword(0)}),
              (std::vector<u32>{3, 8, 4, 2, 1}));
    const struct {
        u32 fuse;
        std::vector<u32> info;
    } rows[] = {{0, {3, 8, 3, 0}}, {1, {3, 11, 1, 1}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fuse);
        api->get_fuse_row_info(dword(0), dword(r.fuse), out[0], out[1], out[2], out[3]);
        EXPECT_EQ((std::vector<u32>{out[0]->get_dword(0), out[1]->get_dword(0), out[2]->get_dword(0),
                                    out[3]->get_dword(0)}),
                  r.info);
    }
    // Only bank 0 exists.
    EXPECT_INTERNAL_ERROR(api->get_fuse_bank_info(dword(1), out[0], out[1], out[2], out[3], out[4]),
                          "element->get_fuse_bank_count()");
    // The bank holds only fuses 0 and 1.
    EXPECT_INTERNAL_ERROR(api->get_fuse_row_info(dword(0), dword(2), out[0], out[1], out[2], out[3]),
                          "index < bank->get_fuse_count()");
}

TEST_F(ApiFuse, FuseDataFromRowsInsideTheBankOnly) {
    TARVIK_PARAM* cmds = commands(3);
    // Data index 1, bank 0, rows 10 and 11: bytes 0xA8 to 0xAF become little-endian words, and
    // word 0 is left at 0.
    ASSERT_TRUE(api->get_fuse_data(cmds, dword(1), dword(0), dword(10), dword(2), nullptr));
    EXPECT_EQ(command_words(cmds), (std::vector<u32>{0, 0xABAAA9A8, 0xAFAEADAC}));
    TARVIK_PARAM* resps = responses(2);
    ASSERT_TRUE(api->get_fuse_data_to_responses(resps, dword(0), dword(0), dword(10), dword(2)));
    EXPECT_EQ(response_words(resps), (std::vector<u32>{0xABAAA9A8, 0xAFAEADAC}));
    const auto& words = *resps->get_responses()->get_resp_list()->front().get_words();
    // Row 10 has no mask bytes, while row 11's four 0x0F bytes give 0x0F0F0F0F.
    EXPECT_EQ(words[1].get_mask(), 0u);
    EXPECT_EQ(words[2].get_mask(), 0x0F0F0F0Fu);

    // Rows 11 and 12 run past row 11, the bank's last row.
    EXPECT_INTERNAL_ERROR(api->get_fuse_data(cmds, dword(0), dword(0), dword(11), dword(2), nullptr),
                          "bank->holds_rows(start_row->get_dword(), word_count)");
    // Row 7 comes before row 8, the bank's first row.
    EXPECT_INTERNAL_ERROR(api->get_fuse_data(cmds, dword(0), dword(0), dword(7), dword(1), nullptr),
                          "start_row->get_dword() >= bank->get_start_row()");
    // Data index 2 plus two words exceeds the three data words.
    EXPECT_INTERNAL_ERROR(api->get_fuse_data(cmds, dword(2), dword(0), dword(8), dword(2), nullptr),
                          "word_count <= n_words");
    // A second record makes fuse data refuse the parameter, which must hold exactly one record.
    cmds->get_commands()->get_cmd_list()->push_back(TARVIK_SDM_COMMAND(1, 1, 0, 1, 1, 0));
    EXPECT_INTERNAL_ERROR(api->get_fuse_data(cmds, dword(0), dword(0), dword(8), dword(1), nullptr),
                          "cmds && cmds->get_cmd_list()->size() == 1");
}

TEST_F(ApiData, KeyDataGoesWholeIntoTheSingleRecord) {
    TARVIK_PARAM* cmds = commands(3);
    // With no key set on the element, key data is refused.
    EXPECT_INTERNAL_ERROR(api->get_bv_data(cmds, dword(0), dword(2)), "ptr && bv_word_size > 0");
    u8* key = new u8[8];
    for (u32 i = 0; i < 8; ++i) key[i] = static_cast<u8>(0x31 + i);
    element->set_key_bv_and_size(key, 8);
    ASSERT_TRUE(api->get_bv_data(cmds, dword(1), dword(2)));
    // Bytes 0x31 to 0x38 become little-endian words after word 0, which stays 0.
    EXPECT_EQ(command_words(cmds), (std::vector<u32>{0, 0x34333231, 0x38373635}));
    TARVIK_PARAM* resps = responses(2);
    ASSERT_TRUE(api->get_bv_data_to_responses(resps, dword(0), dword(2)));
    EXPECT_EQ(response_words(resps), (std::vector<u32>{0x34333231, 0x38373635}));
    // The word count must match the whole key, which is two words, so one word is refused.
    EXPECT_INTERNAL_ERROR(api->get_bv_data(cmds, dword(0), dword(1)), "word_count->get_dword() == bv_word_size");
    // Data index 2 plus two words exceeds the three data words.
    EXPECT_INTERNAL_ERROR(api->get_bv_data(cmds, dword(2), dword(2)), "word_count <= n_words");
}

}  // namespace
