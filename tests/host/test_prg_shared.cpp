/*
 * Checks the shared programming helpers against fixed answers and against independent
 * reimplementations. The bit-serial CRC-32 is compared with catalogue values and with a
 * bit-at-a-time reference over random inputs. The little-endian word reader and the null-buffer
 * guards are probed, and the trace-log text codec is round-tripped and then fed altered texts that
 * it must refuse. The unshipped-programmer directory is set and read back, and the block SHA
 * digest is matched against fixed hex digests for each size. Library faults surface as
 * tarvik_test::InternalError, which several cases expect.
 */
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "prg_shared.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

using PrgShared = TarvikTest;

// One bit at a time, straight from the definition in prg_shared.h.
uint32_t reference_crc(const uint8_t* data, uint32_t start, uint32_t n, uint32_t crc, uint32_t poly, bool reflect,
                       bool invert) {
    // Bits are taken least significant first within each byte: bit i is bit i%8 of byte i/8, so
    // start=3 begins at bit 3 of byte 0. The bound is computed in 64 bits, so start+n cannot wrap
    // past 2^32.
    for (uint64_t i = start; i < uint64_t(start) + n; ++i) {
        crc ^= (data[i / 8] >> (i % 8)) & 1;
        // This is a right-shifting register: the incoming bit is XORed into bit 0, and when that
        // bit is set it shifts out and the polynomial is XORed in. With n=0 the loop never runs
        // and only reflect and invert touch the initial value.
        crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
    }
    // Reflection reverses all 32 bits of the final register, so bit 0 goes to bit 31; for example,
    // 0x00000001 becomes 0x80000000.
    if (reflect) {
        uint32_t r = 0;
        for (int i = 0; i < 32; ++i) r |= ((crc >> i) & 1) << (31 - i);
        crc = r;
    }
    // Inversion is applied after reflection. With both flags false, the raw register comes back.
    return invert ? ~crc : crc;
}

TEST_F(PrgShared, Crc32KnownAnswers) {
    const auto* check = reinterpret_cast<const uint8_t*>("123456789");
    // The nine ASCII bytes give 72 bits. The start=3, n=61 cases end exactly at bit 64, the end of
    // the eighth byte. The zero-bit case returns the initial 0x80000000 inverted, which is
    // 0x7FFFFFFF.
    const struct {
        uint32_t start, n_bits, initial, polynomial;
        bool reflect, invert;
        uint32_t expected;
    } cases[] = {
        // Catalogue check values of the two reflected polynomials, all-ones start and finish.
        {0, 72, 0xFFFFFFFF, 0xEDB88320, false, true, 0xCBF43926},
        {0, 72, 0xFFFFFFFF, 0xC8DF352F, false, true, 0x1697D06A},
        // The parameters the library's files and partition tables use.
        {0, 72, 0x80000000, 0xC8DF352F, false, true, 0x5E1B7AE8},
        {0, 72, 0x80000000, 0xC8DF352F, true, false, 0xE8A12785},
        {3, 61, 0x80000000, 0xC8DF352F, false, true, 0x1AD01348},
        {3, 61, 0x80000000, 0xEDB88320, false, true, 0x43F56DF0},
        {0, 0, 0x80000000, 0xC8DF352F, false, true, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PRG_SHARED::lsb_calculate_crc32(check, c.start, c.n_bits, c.initial, c.polynomial, c.reflect,
                                                  c.invert),
                  c.expected)
            << "start " << c.start << " bits " << c.n_bits << " poly " << std::hex << c.polynomial;
    }
}

TEST_F(PrgShared, Crc32TablePathMatchesBitwiseDefinition) {
    // The fixed seed makes failures reproducible. start is at most 63 and n at most 1599, so every
    // read ends before bit 1662, well inside the 2400 bits of the 300-byte buffer.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = uint8_t(rng());
    for (int i = 0; i < 2000; ++i) {
        const uint32_t start = rng() % 64;
        const uint32_t n = rng() % (8 * 200);
        const uint32_t initial = rng();
        // Every third iteration uses the first polynomial and the rest use the second, so both
        // table paths get random start offsets, lengths and flag combinations.
        const uint32_t poly = (i % 3 == 0) ? 0xEDB88320 : 0xC8DF352F;
        const bool reflect = rng() & 1, invert = rng() & 1;
        ASSERT_EQ(PRG_SHARED::lsb_calculate_crc32(data.data(), start, n, initial, poly, reflect, invert),
                  reference_crc(data.data(), start, n, initial, poly, reflect, invert))
            << "start " << start << " bits " << n;
    }
}

TEST_F(PrgShared, GetDwordAndNullBuffers) {
    const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
    // Four bytes are read little-endian: 78 56 34 12 gives 0x12345678, and one byte further on, 56
    // 34 12 FF gives 0xFF123456.
    EXPECT_EQ(PRG_SHARED::get_dword(bytes), 0x12345678u);
    EXPECT_EQ(PRG_SHARED::get_dword(bytes + 1), 0xFF123456u);
    // No bits to read needs no buffer; bits to read do.
    EXPECT_EQ(PRG_SHARED::lsb_calculate_crc32(nullptr, 0, 0, 5, 0xC8DF352F, false, false), 5u);
    EXPECT_THROW(PRG_SHARED::lsb_calculate_crc32(nullptr, 0, 8, 0, 0xC8DF352F, false, false),
                 tarvik_test::InternalError);
    EXPECT_THROW(PRG_SHARED::get_dword(nullptr), tarvik_test::InternalError);
}

TEST_F(PrgShared, TraceLogCodecRoundTripsAndRefusesAlteredText) {
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    // Passing nullptr as the key in both encode and decode means they agree. Only the "another
    // key" case below supplies a different one.
    const std::string text = PRG_SHARED_SECURITY::encode_string_data(data.data(), uint32_t(data.size()), nullptr);
    ASSERT_FALSE(text.empty());
    // A text without embedded NUL characters can travel as a C string.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // A fresh nonce each time: the same data never gives the same text.
    EXPECT_NE(PRG_SHARED_SECURITY::encode_string_data(data.data(), uint32_t(data.size()), nullptr), text);

    uint32_t size = 99;
    // size starts at 99, so a successful decode must overwrite it with the real length. The caller
    // owns the returned buffer, which is released through unique_ptr<uint8_t[]>.
    std::unique_ptr<uint8_t[]> back(PRG_SHARED_SECURITY::decode_string_data(text.data(), uint32_t(text.size()), &size));
    ASSERT_TRUE(back);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(std::memcmp(back.get(), data.data(), size), 0);

    uint8_t other_key[32] = {1};
    std::string flipped = text;
    // The character at index 10 is always swapped for a different letter, so the text really
    // changes.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const struct {
        const char* what;
        std::string text;
        const uint8_t* key;
    } refused[] = {
        {"one character changed", flipped, nullptr},
        {"cut short", text.substr(0, text.size() - 4), nullptr},
        {"longer", text + "AAAA", nullptr},
        {"stray character", text.substr(0, 8) + "*" + text.substr(9), nullptr},
        {"padding inside", "AA==" + text, nullptr},
        {"not a group of four", text.substr(1), nullptr},
        {"empty", "", nullptr},
        {"too short for nonce and tag", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", nullptr},
        {"another key", text, other_key},
    };
    for (const auto& r : refused) {
        // n starts at 99 so that every refusal is seen to reset the length to 0 as well as return
        // null.
        uint32_t n = 99;
        EXPECT_EQ(PRG_SHARED_SECURITY::decode_string_data(r.text.data(), uint32_t(r.text.size()), &n, r.key), nullptr)
            << r.what;
        EXPECT_EQ(n, 0u) << r.what;
    }
    // A zero length or a null data pointer encodes to an empty string rather than failing, while
    // null text on decode gives null.
    EXPECT_EQ(PRG_SHARED_SECURITY::encode_string_data(data.data(), 0, nullptr), "");
    EXPECT_EQ(PRG_SHARED_SECURITY::encode_string_data(nullptr, 4, nullptr), "");
    EXPECT_EQ(PRG_SHARED_SECURITY::decode_string_data(nullptr, 4, &size), nullptr);
}

TEST_F(PrgShared, UnshippedDirectoryIsSettable) {
    // The default directory is "./". A set directory gets a trailing slash appended, and setting
    // an empty string brings back the default.
    EXPECT_EQ(PRG_SHARED::pgm_get_unshipped_programmer(false), "./");
    prg_test::set_unshipped_programmer("/opt/korvel");
    EXPECT_EQ(PRG_SHARED::pgm_get_unshipped_programmer(false), "/opt/korvel/");
    prg_test::set_unshipped_programmer("");
    EXPECT_EQ(PRG_SHARED::pgm_get_unshipped_programmer(true), "./");
}

// The standard's test vectors for each digest size, and a message long enough to take two blocks.
TEST_F(PrgShared, BlockShaKnownAnswers) {
    const std::string abc = "abc";
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const struct {
        const std::string* message;
        uint32_t digest_bytes;
        const char* hex;
    } cases[] = {
        {&abc, 28, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {&abc, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&abc, 48,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {&abc, 64,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {&two_blocks, 32, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest_bytes);
        // digest_bytes picks the digest size: 28, 32, 48 or 64 bytes. The two-block message is
        // hashed at the 32-byte size.
        const std::vector<uint8_t> digest = PRG_SHARED::get_block_sha(
            reinterpret_cast<const uint8_t*>(c.message->data()), c.message->size(), c.digest_bytes);
        std::string hex;
        for (uint8_t b : digest) {
            static const char* const digits = "0123456789abcdef";
            // Each byte becomes two lowercase hex digits, high nibble first, to match the expected
            // strings.
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(hex, c.hex);
    }
    // The empty message needs no buffer.
    const std::vector<uint8_t> empty = PRG_SHARED::get_block_sha(nullptr, 0, 32);
    // Only the first and last bytes of the empty-message digest are checked.
    ASSERT_EQ(empty.size(), 32u);
    EXPECT_EQ(empty[0], 0xE3);
    EXPECT_EQ(empty[31], 0x55);
    // A null buffer is refused once there are bytes to read. A size of 20 bytes is not one of the
    // supported digest sizes, so it also throws.
    EXPECT_THROW(PRG_SHARED::get_block_sha(nullptr, 1, 32), tarvik_test::InternalError);
    EXPECT_THROW(PRG_SHARED::get_block_sha(reinterpret_cast<const uint8_t*>("x"), 1, 20), tarvik_test::InternalError);
}

}  // namespace
