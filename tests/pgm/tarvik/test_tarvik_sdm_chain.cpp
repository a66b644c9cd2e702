/*
 * Checks the SDM record types bit by bit: header words, command words and their control values,
 * the FIFO, scan, program-status and memory-mapped words, expected responses and their compare
 * rules, poll counts, and the hex text of command and response chains. Each test builds records
 * directly and reads them back through the records' own accessors or through
 * TARVIK_UTIL::get_bits. Bits are numbered upwards from the least significant bit of byte 0.
 * Failed preconditions are checked as internal errors, logging through captured debug lines, and
 * settings through cfg_test. The wipe tests watch the freed memory of secret words.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cmx_settings.h"
#include "free_watch.h"
#include "tarvik_sdm2mm_chain.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_program_chain.h"
#include "tarvik_test.h"
#include "tarvik_util.h"

using tarvik_test::TarvikTest;

namespace {

using SdmRecords = TarvikTest;

// Lists the control value of each word a command will shift, header first. One vector comparison
// then checks both how many words were built and which control each one carries.
std::vector<u32> ctrls(const TARVIK_SDM_COMMAND& cmd) {
    std::vector<u32> out;
    for (const auto& e : *cmd.get_words()) out.push_back(e.ctrl);
    return out;
}

// The header packs client in bits 28..31, id in 24..27, length in 12..22 and code in 0..10. A code
// wider than its 11 bits spills upward: 0x2100 sets bit 13, which reads back as length 2 and code
// 0x100.
TEST_F(SdmRecords, HeaderRoundTrips) {
    struct { u32 client, id, length, code, word, r_client, r_id, r_length, r_code; } cases[] = {
        {15, 0, 1, 1, 0xF0001001, 15, 0, 1, 1},
        {0, 0, 2, 0x2100, 0x00002100, 0, 0, 2, 0x100},  // the code spills into the length field
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {3, 0xA, 0x7FF, 0x7FF, 0x3A7FF7FF, 3, 0xA, 0x7FF, 0x7FF},
    };
    for (const auto& c : cases) {
        const u32 w = TARVIK_SDM_COMMAND::make_header(c.client, c.id, c.length, c.code);
        EXPECT_EQ(w, c.word);
        u32 client, id, length, code;
        TARVIK_SDM_COMMAND::get_header(w, client, id, length, code);
        EXPECT_EQ(client, c.r_client);
        EXPECT_EQ(id, c.r_id);
        EXPECT_EQ(length, c.r_length);
        EXPECT_EQ(code, c.r_code);
        u32 r_length, r_code;
        // A response built from the same fields must decode the same length and code from its own
        // header word, so commands and responses share one header layout.
        TARVIK_SDM_RESPONSE(c.client, c.id, c.length, c.code, nullptr).get_header(client, id, r_length, r_code);
        EXPECT_EQ(r_length, c.r_length);
        EXPECT_EQ(r_code, c.r_code);
    }
}

// Control values follow the fifth argument. In mode 1 every data word carries 1 and the last word
// 2, so a lone header carries 2. Mode 3 puts 3 on every word and mode 0 puts 0. The word count
// comes from the data given, not from the length field: mode 0 with length 1 and two data words
// still yields three words, while a fill value yields length words after the header.
TEST_F(SdmRecords, ControlValuesByModeAndLength) {
    const std::vector<u32> two = {0x11, 0x22};
    const std::vector<u32> none;
    struct { TARVIK_SDM_COMMAND cmd; std::vector<u32> want; } cases[] = {
        {TARVIK_SDM_COMMAND(1, 0, 2, 5, 1, &two), {1, 1, 2}},
        {TARVIK_SDM_COMMAND(1, 0, 2, 5, 1, nullptr), {2}},   // header only; the length stays 2
        {TARVIK_SDM_COMMAND(1, 0, 0, 5, 1, &none), {2}},
        {TARVIK_SDM_COMMAND(1, 0, 3, 5, 1, 0xAB), {1, 1, 1, 2}},
        {TARVIK_SDM_COMMAND(1, 0, 0, 5, 1, 0), {2}},
        {TARVIK_SDM_COMMAND(0, 0, 0, 0, 3, 0), {3}},       // the empty sync word
        {TARVIK_SDM_COMMAND(0, 0, 2, 0, 3, 7u), {3, 3, 3}},
        {TARVIK_SDM_COMMAND(0, 0, 1, 0, 0, &two), {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(ctrls(c.cmd), c.want);

    // Header 0xF0002001 is client 15, length 2, code 1. The data words follow it unchanged, so
    // index 2 holds the second data word.
    const TARVIK_SDM_COMMAND data(15, 0, 2, 1, 1, &two);
    EXPECT_EQ((*data.get_words())[0].word, 0xF0002001u);
    EXPECT_EQ((*data.get_words())[2].word, 0x22u);
    const TARVIK_SDM_COMMAND fill(0, 0, 3, 0, 1, 0xAB);
    EXPECT_EQ((*fill.get_words())[3].word, 0xABu);
    EXPECT_EQ((*TARVIK_SDM_COMMAND(1, 0, 2, 5, 1, nullptr).get_words())[0].word, 0x10002005u);

    // assign_entries copies another command's words verbatim, controls included. A null source is
    // an internal error.
    TARVIK_SDM_COMMAND copy;
    copy.assign_entries(data.get_words());
    EXPECT_EQ(ctrls(copy), ctrls(data));
    EXPECT_INTERNAL_ERROR(copy.assign_entries(nullptr), "words");
}

// Each record packed at odd offsets into a buffer of 0xA5 round-trips and leaves every other bit alone.
TEST_F(SdmRecords, PackingWritesOnlyItsOwnBits) {
    // Offsets 0 and 3 give an aligned and an unaligned start, and 34 starts right after one FIFO
    // word. At offset 70, the 37-bit program word ends at bit 106, still inside the 128-bit
    // buffer.
    const u32 offsets[] = {0, 3, 34, 70};
    for (u32 off : offsets) {
        struct { const char* name; u32 n_bits; std::function<void(u8*)> pack; std::function<void(const u8*)> check; } recs[] = {
            {"fifo word", 34, [&](u8* b) { TARVIK_SDM_WORD_ENTRY(2, 0x9ABCDEF1).pack(b, off); },
             [&](const u8* b) {
                 TARVIK_SDM_WORD_ENTRY e;
                 e.unpack(b, off);
                 EXPECT_EQ(e.ctrl, 2u);
                 EXPECT_EQ(e.word, 0x9ABCDEF1u);
             }},
            {"scan word", 34, [&](u8* b) { TARVIK_SDM_SCAN_WORD(0x0F0F1234, true, false, 0).pack(b, off); },
             [&](const u8* b) {
                 TARVIK_SDM_SCAN_WORD w;
                 w.unpack(b, off);
                 EXPECT_EQ(w.get_word(), 0x0F0F1234u);
                 EXPECT_TRUE(w.is_valid());
                 EXPECT_FALSE(w.is_eop());
             }},
            {"program word", 37, [&](u8* b) { TARVIK_SDM_PROGRAM_WORD(0, 1, 0x2AAAAAAA, 0x0A).pack(b, off); },
             [&](const u8* b) {
                 TARVIK_SDM_PROGRAM_WORD w;
                 w.unpack(b, off);
                 EXPECT_EQ(w.stall, 1);
                 EXPECT_EQ(w.error, 0);
                 EXPECT_EQ(w.count, 0x2AAAAAAAu);
                 EXPECT_EQ(w.field5, 0x0A);
             }},
            {"memory-mapped word", 34, [&](u8* b) { TARVIK_SDM2MM_OP(2, 1, 0, 0x15555554).pack(b, off); },
             [&](const u8* b) {
                 bool b0, b1;
                 u32 word;
                 // decode_capture returns bits 0 and 1 as flags and bits 2..33 as the word, so the
                 // expectations are cut from the packed value the same way.
                 TARVIK_SDM2MM_OP::decode_capture(b, off, b0, b1, word);
                 // op 2 | bit 31 | data bits 1..30 | bit 0 clear
                 const u64 want = u64{2} << 32 | u64{1} << 31 | u64{0x15555554} << 1;
                 EXPECT_EQ(b0, (want & 1) != 0);
                 EXPECT_EQ(b1, (want & 2) != 0);
                 EXPECT_EQ(word, static_cast<u32>(want >> 2));
             }},
        };
        for (auto& r : recs) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(off));
            u8 buf[16];
            std::memset(buf, 0xA5, sizeof buf);
            r.pack(buf);
            r.check(buf);
            u8 pristine[16];
            std::memset(pristine, 0xA5, sizeof pristine);
            // Every bit outside the record's own span must still match a 0xA5 buffer. A pack that
            // touched neighbouring bits would corrupt the next record sharing the buffer.
            for (u32 i = 0; i < 128; ++i) {
                if (i >= off && i < off + r.n_bits) continue;
                ASSERT_EQ(TARVIK_UTIL::get_bits(buf, i, 1), TARVIK_UTIL::get_bits(pristine, i, 1)) << "bit " << i;
            }
        }
    }
    // Null buffer and byte-data arguments are raised as internal errors naming the argument.
    EXPECT_INTERNAL_ERROR(TARVIK_SDM_WORD_ENTRY().unpack(nullptr, 0), "byteData != NULL");
    EXPECT_INTERNAL_ERROR(TARVIK_SDM_SCAN_WORD().pack(nullptr, 0), "buffer");
    EXPECT_INTERNAL_ERROR(TARVIK_SDM_PROGRAM_WORD().pack(nullptr, 0), "buffer");
    EXPECT_INTERNAL_ERROR(TARVIK_SDM_SCAN_WORD().set_bits(nullptr), "byteData");
}

// Only the low two bits of a control value go on the wire; the rest must not spill into the next word.
TEST_F(SdmRecords, FifoWordCarriesTwoControlBits) {
    // Only the low two bits of the control survive: 5 goes on the wire as 1 and 0xFFFFFFFE as 2.
    // unpack returns the masked value, not the original.
    struct { u32 ctrl, wire; } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 1}, {0xFFFFFFFE, 2}, {0xFFFFFFFF, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ctrl);
        u8 buf[6];
        std::memset(buf, 0xA5, sizeof buf);
        TARVIK_SDM_WORD_ENTRY(c.ctrl, 0x0F0F0F0F).pack(buf, 3);
        EXPECT_EQ(TARVIK_UTIL::get_bits(buf, 3, 34), u64{c.wire} << 32 | 0x0F0F0F0F);
        // With 0xA5 below the word, bits 0..2 are 1, 0, 1, that is 0x5. Above it, bits 37..47 are
        // byte 4's bits 5..7 (0b101) and then all of byte 5 (0xA5 shifted up three, 0x528),
        // together 0x52D.
        EXPECT_EQ(TARVIK_UTIL::get_bits(buf, 0, 3), 0x5u);       // 0xA5 below the word
        EXPECT_EQ(TARVIK_UTIL::get_bits(buf, 37, 11), 0x52Du);   // and above it, up to the buffer's end
        TARVIK_SDM_WORD_ENTRY back;
        back.unpack(buf, 3);
        EXPECT_EQ(back.ctrl, c.wire);
    }
    // A header-only command in mode 5 goes out with control 1 over header word 4. As 34 bits in
    // five bytes of hex, that is 0x1_00000004.
    TARVIK_COMMANDS cmds;
    cmds.get_cmd_list()->push_back(TARVIK_SDM_COMMAND(0, 0, 0, 4, 5, 0));
    EXPECT_EQ(cmds.format_hex(), "0100000004");
}

TEST_F(SdmRecords, ScanWordFields) {
    // The scan word has valid in bit 0, end of packet in bit 1 and the 32-bit word in bits 2..33.
    // The mask argument (0x0F here) is not part of these bits.
    TARVIK_SDM_SCAN_WORD w(0xFFFFFFFF, false, true, 0x0F);
    EXPECT_EQ(w.get_bits()[0], 0xFE);  // valid clear, end of packet, word bits 0..5
    EXPECT_EQ(w.get_bits()[4], 0x03);  // word bits 30..31, reserved bits clear
    w.set_word(0x12345678);
    EXPECT_EQ(w.get_word(), 0x12345678u);
    EXPECT_TRUE(w.is_eop());
    EXPECT_FALSE(w.is_valid());
    // Raw byte 0x0D has the valid bit set, end of packet clear and word bits 0..1 both set, so the
    // word reads 3.
    const u8 raw[5] = {0x01 | (0x3 << 2), 0, 0, 0, 0};
    w.set_bits(raw);
    EXPECT_TRUE(w.is_valid());
    EXPECT_EQ(w.get_word(), 3u);
}

TEST_F(SdmRecords, MemoryMappedWordPerOp) {
    // Op 3 carries all 32 data bits. Ops 1 and 2 shift the data up one with bit 0 clear, so
    // 0xFFFFFFFF becomes 0xFFFFFFFE and 0x1000 becomes 0x2000. Op 1 with its third argument set
    // clears bit 31. Op 0 drops the data and keeps only bits 31 and 30 from its second and third
    // arguments. The op itself sits in bits 32 and up.
    struct { TARVIK_SDM2MM_OP op; u64 want; } cases[] = {
        {{3, 0, 0, 0xFFFFFFFF}, u64{3} << 32 | 0xFFFFFFFF},
        {{1, 1, 0, 0xFFFFFFFF}, u64{1} << 32 | 0xFFFFFFFE},  // bits 1..31, bit 0 clear
        {{1, 0, 1, 0xFFFFFFFF}, u64{1} << 32 | 0x7FFFFFFE},
        {{2, 1, 0, 0x00001000}, u64{2} << 32 | 0x80000000 | 0x2000},
        {{0, 1, 0, 0xFFFFFFFF}, 0x80000000},
        {{0, 1, 1, 0}, 0xC0000000},
        {{0, 0, 0, 0x1234}, 0},  // the idle word
    };
    for (const auto& c : cases) EXPECT_EQ(c.op.get_value(), c.want) << c.op.op;
    u8 buf[5] = {};
    // Only ops 0..3 are accepted; 4 and -1 are raised as internal errors when packed.
    EXPECT_INTERNAL_ERROR(TARVIK_SDM2MM_OP(4, 0, 0, 0).pack(buf, 0), "Invalid SDM2MM operation");
    EXPECT_INTERNAL_ERROR(TARVIK_SDM2MM_OP(-1, 0, 0, 0).pack(buf, 0), "Invalid SDM2MM operation");
}

TEST_F(SdmRecords, ProgramWordAndBlockLayout) {
    // Write side: stall and error written as 1 when non-zero, count bits 2..31, status 32..36.
    EXPECT_EQ(TARVIK_SDM_PROGRAM_WORD(5, 9, 0xFFFFFFFF, 0xFF).get_value(), (u64{1} << 37) - 1);
    // Every argument is cut to its field, so all-ones count and status stop at bit 36. A count of
    // 1 becomes the value 4.
    EXPECT_EQ(TARVIK_SDM_PROGRAM_WORD(0, 0, 1, 0).get_value(), 4u);
    // The first constructor argument lands in bit 1 and the second in bit 0: (1, 0, 0, 1) sets
    // bits 1 and 32, and unpack reads bit 0 as stall. This matches the packing test, where (0, 1,
    // ...) read back as stall.
    EXPECT_EQ(TARVIK_SDM_PROGRAM_WORD(1, 0, 0, 1).get_value(), u64{1} << 32 | 2);
    const u8 status[5] = {0x0D, 0x00, 0x00, 0x00, 0x1F};  // stall, count 3, status 0x1F
    TARVIK_SDM_PROGRAM_WORD w;
    w.unpack(status);
    EXPECT_EQ(w.stall, 1);
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(w.count, 3u);
    EXPECT_EQ(w.field5, 0x1F);

    // A block is a 64-bit prefix, the data bytes and one trailing bit, hence 8n + 65 bits; an
    // empty block is 65 bits.
    EXPECT_EQ(TARVIK_SDM_PROGRAM_BLOCK::get_bit_count(0), 65u);
    EXPECT_EQ(TARVIK_SDM_PROGRAM_BLOCK::get_bit_count(4096), 8u * 4096 + 65);
    u8 prefix[8] = {};
    // The prefix fills exactly 64 bits, shown as eight bytes of hex.
    TARVIK_SDM_PROGRAM_BLOCK::write_prefix(prefix);
    EXPECT_EQ(TARVIK_UTIL::bytes_to_hex_string(prefix, 64, 0), "A17E2A00FFFFFFFF");
}

TEST_F(SdmRecords, ResponseConstructors) {
    // The fill constructor builds a header plus length copies of the fill word. The header mask is
    // all ones, the fill words take the given mask, and only the last word is marked end of
    // packet. Header 0x01002000 is id 1, length 2.
    TARVIK_SDM_RESPONSE fill(0, 1, 2, 0, 0xAA, 0x0F);
    const auto& w = *fill.get_words();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].get_word(), 0x01002000u);
    EXPECT_EQ(w[0].get_mask(), 0xFFFFFFFFu);
    EXPECT_TRUE(w[0].is_valid());
    EXPECT_FALSE(w[0].is_eop());
    EXPECT_FALSE(w[1].is_eop());
    EXPECT_TRUE(w[2].is_eop());
    EXPECT_EQ(w[2].get_mask(), 0x0Fu);
    EXPECT_EQ(w[2].get_word(), 0xAAu);
    // A length of 0 yields the header alone, marked end of packet.
    EXPECT_TRUE((*TARVIK_SDM_RESPONSE(0, 0, 0, 0, 0, 0).get_words())[0].is_eop());

    const std::vector<TARVIK_SDM_SCAN_WORD> given = {TARVIK_SDM_SCAN_WORD(7, false, false, 1)};
    // Given words are copied behind the header exactly, flags included, so the second word stays
    // invalid. Only a null list makes the header itself the last word, whatever the length.
    TARVIK_SDM_RESPONSE from(0, 0, 1, 0, &given);
    EXPECT_FALSE((*from.get_words())[0].is_eop());
    EXPECT_FALSE((*from.get_words())[1].is_valid());  // copied as given
    EXPECT_TRUE((*TARVIK_SDM_RESPONSE(0, 0, 1, 0, nullptr).get_words())[0].is_eop());

    // set_response clears ignore_length and the second flag. set_words clears the second flag and
    // stores the list as the whole response, with no header of its own, hence one word.
    from.set_ignore_length(true);
    from.set_second_flag(true);
    from.set_response(0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(from.is_ignore_length());
    EXPECT_FALSE(from.is_second_flag());
    from.set_second_flag(true);
    from.set_words(&given);
    EXPECT_FALSE(from.is_second_flag());
    EXPECT_EQ(from.get_words()->size(), 1u);
    EXPECT_INTERNAL_ERROR(from.set_words(nullptr), "words");
}

// Builds a response as it would be received: header and data words valid with a zero mask. End of
// packet is on the header when there is no data, otherwise on the last data word.
TARVIK_SDM_RESPONSE received(u32 header, std::vector<u32> data) {
    std::vector<TARVIK_SDM_SCAN_WORD> w;
    w.emplace_back(header, true, data.empty(), 0);
    for (size_t i = 0; i < data.size(); ++i) w.emplace_back(data[i], true, i + 1 == data.size(), 0);
    TARVIK_SDM_RESPONSE r;
    r.set_words(&w);
    return r;
}

// The expected header is id 1, length 2, and its data words are compared under 0xFFFFFFFF and
// 0xFF. Result 0 is a match, 1 a word-count difference (index -1), and 2 a word difference at the
// index, counting the header as 0.
TEST_F(SdmRecords, CompareRules) {
    const u32 hdr = TARVIK_SDM_COMMAND::make_header(0, 1, 2, 0);
    struct Case {
        const char* name;
        bool ignore_length;
        TARVIK_SDM_RESPONSE got;
        bool match;
        u32 result;
        i32 index;
    } cases[] = {
        {"equal", false, received(hdr, {0x11, 0x22}), true, 0, -1},
        {"longer", false, received(hdr, {0x11, 0x22, 0x33}), false, 1, -1},
        {"longer, ignore length", true, received(hdr, {0x11, 0x22, 0x33}), true, 0, -1},
        {"shorter", false, received(hdr, {0x11}), false, 1, -1},
        {"shorter, ignore length", true, received(hdr, {0x11}), false, 1, -1},
        {"length field differs, ignore length", true, received(TARVIK_SDM_COMMAND::make_header(0, 1, 5, 0), {0x11, 0x22}), true, 0, -1},
        {"length field differs", false, received(TARVIK_SDM_COMMAND::make_header(0, 1, 5, 0), {0x11, 0x22}), false, 2, 0},
        {"bit 23 differs", false, received(hdr | 0x800000, {0x11, 0x22}), true, 0, -1},
        {"id differs, ignore length", true, received(TARVIK_SDM_COMMAND::make_header(0, 2, 2, 0), {0x11, 0x22}), false, 2, 0},
        {"data differs inside mask", false, received(hdr, {0x11, 0x2F}), false, 2, 2},
        {"data differs outside mask", false, received(hdr, {0x11, 0x122}), true, 0, -1},
    };
    // ignore_length masks the header's length field and tolerates extra words, but fewer words
    // still fail. Bit 23 is never compared. Masks come from the expected side, so 0x122 against
    // 0x22 under 0xFF matches. Both sides record the result and index.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TARVIK_SDM_SCAN_WORD> words = {TARVIK_SDM_SCAN_WORD(0x11, true, false, 0xFFFFFFFF),
                                                         TARVIK_SDM_SCAN_WORD(0x22, true, true, 0xFF)};
        TARVIK_SDM_RESPONSE want(0, 1, 2, 0, &words);
        want.set_ignore_length(c.ignore_length);
        EXPECT_EQ(want.compare(&c.got), c.match);
        EXPECT_EQ(want.get_compare_result(), c.result);
        EXPECT_EQ(want.get_mismatch_index(), c.index);
        EXPECT_EQ(c.got.get_compare_result(), c.result);
        EXPECT_EQ(c.got.get_mismatch_index(), c.index);
    }

    // Valid and end-of-packet bits are never compared.
    TARVIK_SDM_RESPONSE want(0, 1, 1, 0, 0x55, 0xFFFFFFFF);
    std::vector<TARVIK_SDM_SCAN_WORD> odd = {TARVIK_SDM_SCAN_WORD(TARVIK_SDM_COMMAND::make_header(0, 1, 1, 0), false, true, 0),
                                             TARVIK_SDM_SCAN_WORD(0x55, false, false, 0)};
    TARVIK_SDM_RESPONSE got;
    got.set_words(&odd);
    EXPECT_TRUE(want.compare(&got));
    // A null target is an internal error.
    EXPECT_INTERNAL_ERROR(want.compare(nullptr), "target");

    // A failed compare after a mismatch starts afresh.
    TARVIK_SDM_RESPONSE bad = received(hdr, {});
    EXPECT_FALSE(want.compare(&bad));
    EXPECT_TRUE(want.compare(&got));
    EXPECT_EQ(want.get_compare_result(), 0u);
    EXPECT_EQ(want.get_mismatch_index(), -1);

    // With debug on, each failed compare logs one line. The size message counts the header, so the
    // expected header plus one word is 2 and the lone received header is 1. Word index 1 is the
    // first data word.
    msg_test::set_debug(true);
    EXPECT_FALSE(want.compare(&bad));
    TARVIK_SDM_RESPONSE wrong = received(TARVIK_SDM_COMMAND::make_header(0, 1, 1, 0), {0x56});
    EXPECT_FALSE(want.compare(&wrong));
    const auto& lines = msg_test::debug_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Response compare size mismatch - expected 2, recv 1"), std::string::npos);
    EXPECT_NE(lines[1].find("Response compare word @1 - expected 0x00000055 recv 0x00000056"), std::string::npos);
}

TEST_F(SdmRecords, PollCounts) {
    // The poll count is the timeout over 20000, rounded up, and never below 10. So 200000 gives
    // exactly 10, 200001 gives 11 and 1000000 gives 50.
    struct { u32 t, want; } polls[] = {{0, 10}, {1, 10}, {200000, 10}, {200001, 11}, {1000000, 50}};
    for (const auto& c : polls) EXPECT_EQ(TARVIK_COMMANDS::get_poll_count(c.t), c.want) << c.t;

    // Program polls divide the timeout by the pgm_qv_prog_polling_us interval (1000 by default),
    // rounding up with a floor of 10. So 6000000 gives 6000, and at 500 the value 6000001 gives
    // 12001.
    EXPECT_EQ(TARVIK_COMMANDS::get_program_poll_count(6000000), 6000u);
    EXPECT_EQ(TARVIK_COMMANDS::get_program_poll_count(0), 10u);
    EXPECT_EQ(TARVIK_COMMANDS::get_program_poll_count(1), 10u);
    cfg_test::set("pgm_qv_prog_polling_us", "500");
    EXPECT_EQ(TARVIK_COMMANDS::get_program_poll_count(6000001), 12001u);  // read on every call
    // Polls without a wait between them: the least number.
    cfg_test::set("pgm_qv_prog_polling_us", "0");
    EXPECT_EQ(TARVIK_COMMANDS::get_program_poll_count(6000000), 10u);
    EXPECT_EQ(TARVIK_COMMANDS::get_program_polling_us(), 0u);
    // An interval below zero is no interval: the default applies.
    cfg_test::set("pgm_qv_prog_polling_us", "-5");
    EXPECT_EQ(TARVIK_COMMANDS::get_program_poll_count(6000000), 6000u);
    EXPECT_EQ(TARVIK_COMMANDS::get_program_polling_us(), 1000u);
}

// Argument words may be key material: whichever way a command goes (consumed from its chain,
// replaced, overwritten by another), its words are zero when their memory is freed.
TEST_F(SdmRecords, CommandWordsAreWipedBeforeTheirMemoryIsFreed) {
    // Each watch covers four entries, the header and the three key words, and reports whether they
    // were all zero when that memory was freed.
    REQUIRE_FREE_WATCH();
    const std::vector<u32> key = {0xA5A5A5A5, 0x5A5A5A5A, 0x12345678};
    const auto words_of = [](const TARVIK_SDM_COMMAND& c) {
        return static_cast<const void*>(c.get_words()->data());
    };
    const size_t n_bytes = 4 * sizeof(TARVIK_SDM_WORD_ENTRY);

    TARVIK_COMMANDS chain(1032);
    chain.get_cmd_list()->emplace_back(0, 0, 3, 0x28, 1, &key);
    chain.get_cmd_list()->emplace_back(0, 0, 3, 0x28, 1, &key);
    // The erase frees the first command and the clear frees the second; each watch is checked
    // right after the call that drops its command.
    tarvik_test::FreeWatch consumed(words_of(chain.get_cmd_list()->front()), n_bytes);
    tarvik_test::FreeWatch moved_on(words_of(chain.get_cmd_list()->back()), n_bytes);
    chain.get_cmd_list()->erase(chain.get_cmd_list()->begin());
    EXPECT_TRUE(consumed.wiped());
    chain.get_cmd_list()->clear();
    EXPECT_TRUE(moved_on.wiped());

    TARVIK_SDM_COMMAND held(0, 0, 3, 0x24, 1, &key);
    tarvik_test::FreeWatch replaced(words_of(held), n_bytes);
    // Assigning a new command over held releases the key words it had.
    held = TARVIK_SDM_COMMAND(0, 0, 0, 0, 1, 0u);
    EXPECT_TRUE(replaced.wiped());
    TARVIK_SDM_COMMAND copied(0, 0, 3, 0x24, 1, &key);
    tarvik_test::FreeWatch overwritten(words_of(copied), n_bytes);
    // The watch is read only after eight entries are assigned. The test therefore holds whether
    // the copy assignment or the larger assign_entries releases the original words.
    copied = held;
    const std::vector<TARVIK_SDM_WORD_ENTRY> entries(8);
    copied.assign_entries(&entries);
    EXPECT_TRUE(overwritten.wiped());
}

// Expected responses may carry key words (a public-key hash being verified): whichever way such a
// response goes (consumed from its chain, replaced, assigned over, rebuilt), its words are zero
// when their memory is freed.
TEST_F(SdmRecords, SecretResponseWordsAreWipedBeforeTheirMemoryIsFreed) {
    // Each watch covers three scan words: the header and the two key words.
    REQUIRE_FREE_WATCH();
    const std::vector<TARVIK_SDM_SCAN_WORD> key = {TARVIK_SDM_SCAN_WORD(0xA5A5A5A5, true, false, 0xFFFFFFFF),
                                                   TARVIK_SDM_SCAN_WORD(0x5A5A5A5A, true, true, 0xFFFFFFFF)};
    const auto secret = [&key] {
        TARVIK_SDM_RESPONSE r(0, 0, 2, 0, &key);
        r.set_secret(true);
        return r;
    };
    const auto words_of = [](const TARVIK_SDM_RESPONSE& r) { return static_cast<const void*>(r.get_words()->data()); };
    const size_t n_bytes = 3 * sizeof(TARVIK_SDM_SCAN_WORD);

    TARVIK_RESPONSES chain(1032);
    chain.get_resp_list()->push_back(secret());
    chain.get_resp_list()->push_back(secret());
    tarvik_test::FreeWatch consumed(words_of(chain.get_resp_list()->front()), n_bytes);
    tarvik_test::FreeWatch moved_on(words_of(chain.get_resp_list()->back()), n_bytes);
    chain.get_resp_list()->erase(chain.get_resp_list()->begin());
    EXPECT_TRUE(consumed.wiped());
    chain.get_resp_list()->clear();
    EXPECT_TRUE(moved_on.wiped());

    TARVIK_SDM_RESPONSE held = secret();
    tarvik_test::FreeWatch replaced(words_of(held), n_bytes);
    held = TARVIK_SDM_RESPONSE(0, 0, 0, 0, 0u, 0u);
    EXPECT_TRUE(replaced.wiped());
    TARVIK_SDM_RESPONSE copied = secret();
    tarvik_test::FreeWatch overwritten(words_of(copied), n_bytes);
    copied = held;
    EXPECT_TRUE(overwritten.wiped());
    TARVIK_SDM_RESPONSE rebuilt = secret();
    tarvik_test::FreeWatch rebuilt_words(words_of(rebuilt), n_bytes);
    rebuilt.set_response(0, 0, 40, 0, 0u, 0u);  // more words than it had: its store is made anew
    EXPECT_TRUE(rebuilt_words.wiped());
    // Rebuilding also clears the secret flag.
    EXPECT_FALSE(rebuilt.is_secret());
    std::unique_ptr<tarvik_test::FreeWatch> destroyed;
    {
        // Destruction at the end of this scope is the last path checked; the watch outlives the
        // response it observes.
        const TARVIK_SDM_RESPONSE dropped = secret();
        destroyed.reset(new tarvik_test::FreeWatch(words_of(dropped), n_bytes));
    }
    EXPECT_TRUE(destroyed->wiped());
}

TEST_F(SdmRecords, ChainCountsAndHexText) {
    TARVIK_COMMANDS cmds;
    // A default command chain reports capacity -1, and a given capacity is kept as is. Response
    // chains default to 16.
    EXPECT_EQ(cmds.get_capacity(), -1);
    EXPECT_EQ(TARVIK_COMMANDS(1032).get_capacity(), 1032);
    EXPECT_EQ(cmds.format_hex(), "");
    TARVIK_SDM_COMMAND one;
    const std::vector<TARVIK_SDM_WORD_ENTRY> entry = {TARVIK_SDM_WORD_ENTRY(2, 0x12345678)};
    one.assign_entries(&entry);
    cmds.get_cmd_list()->push_back(one);
    // One entry with control 2 over 0x12345678 is the 34-bit value 0x212345678, shown as ten hex
    // digits.
    EXPECT_EQ(cmds.format_hex(), "0212345678");
    cmds.get_cmd_list()->push_back(TARVIK_SDM_COMMAND(15, 0, 1, 1, 1, 0xFFFFFFFFu));
    // The count includes headers: one entry plus a header and its data word make 3.
    EXPECT_EQ(cmds.get_word_count(), 3u);
    // Three 34-bit words (control 2 over 0x12345678; control 1 over the header 0xF0001001; control 2
    // over 0xFFFFFFFF) in 15 bytes, the later words first in the text: 2FFFFFFFF << 68 |
    // 1F0001001 << 34 | 212345678, whose word boundaries fall inside digits.
    EXPECT_EQ(cmds.format_hex(), "00002FFFFFFFF7C000400612345678");

    TARVIK_RESPONSES resps;
    EXPECT_EQ(resps.get_capacity(), 16u);
    resps.get_resp_list()->push_back(TARVIK_SDM_RESPONSE(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(resps.format_hex(), "0000000003");  // a lone header: valid and end of packet
    EXPECT_FALSE(resps.has_ignore_length());
    EXPECT_FALSE(resps.has_second_flag());
    TARVIK_SDM_RESPONSE second(0, 0, 1, 0x10, 0xABCD, 0x00FF);
    second.set_ignore_length(true);
    resps.get_resp_list()->push_back(second);
    // has_ignore_length turns true once any response in the chain sets it.
    EXPECT_TRUE(resps.has_ignore_length());
    EXPECT_EQ(resps.get_word_count(), 3u);
    // The second response: header 0x00001010 valid (4041), its word 0xABCD valid and last (2AF37).
    EXPECT_EQ(resps.format_hex(), "000000002AF3700001010400000003");
    // Masks over bit 0 set: the first header's 0xFF7FFFFF (all but bit 23), the second header's
    // 0xFF000FFF (its length ignored), the word's own 0xFF.
    EXPECT_EQ(resps.format_mask_hex(), "00000000003FDFF000FFF7FDFFFFFD");

    u8 dest[2] = {0, 0};
    const u8 src[1] = {0xFF};
    // copy_bits writes LSB-first: eight ones placed at bit 4 fill the high nibble of dest[0] and
    // the low nibble of dest[1]. set_bit then clears bit 4, so 0xF0 becomes 0xE0.
    TARVIK_COMMANDS::copy_bits(dest, 4, src, 0, 8);
    EXPECT_EQ(dest[0], 0xF0);
    EXPECT_EQ(dest[1], 0x0F);
    TARVIK_COMMANDS::set_bit(dest, 4, false);
    EXPECT_EQ(dest[0], 0xE0);
    // A zero bit count and a null destination are raised as internal errors.
    EXPECT_INTERNAL_ERROR(TARVIK_COMMANDS::copy_bits(dest, 0, src, 0, 0), "n_bits != 0");
    EXPECT_INTERNAL_ERROR(TARVIK_COMMANDS::copy_bits(nullptr, 0, src, 0, 1), "dest");
    EXPECT_INTERNAL_ERROR(TARVIK_COMMANDS::set_bit(nullptr, 0, true), "dest");
}

}  // namespace
