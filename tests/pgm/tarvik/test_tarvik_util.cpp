/*
 * Checks the bit and byte helpers against simple references: bit copies, bit fills, bit fields at
 * any offset, reversed bit copies, little-endian reads, and small arithmetic and formatting
 * helpers. Bits are numbered upward from the least significant bit of byte 0, the rule ref_bit and
 * ref_put encode. Random tests use fixed seeds, so a failure repeats.
 */
#include <cstring>
#include <random>
#include <vector>

#include "cmx_utility.h"
#include "tarvik_test.h"
#include "tarvik_util.h"

using tarvik_test::TarvikTest;

namespace {

using Util = TarvikTest;

// Bit i sits at bit i % 8 of byte i / 8, so bit 10 is bit 2 of byte 1.
bool ref_bit(const std::vector<u8>& v, u64 i) { return (v[i / 8] >> (i % 8)) & 1; }
void ref_put(std::vector<u8>& v, u64 i, bool b) {
    if (b)
        v[i / 8] |= static_cast<u8>(1u << (i % 8));
    else
        v[i / 8] &= static_cast<u8>(~(1u << (i % 8)));
}

TEST_F(Util, CopyBitsMatchesBitByBitReference) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 4000; ++round) {
        const u32 size = 1 + rng() % 48;
        std::vector<u8> src(size), dest(size);
        for (auto& b : src) b = static_cast<u8>(rng());
        // Random bytes in dest let the comparison catch any bit written outside the range.
        for (auto& b : dest) b = static_cast<u8>(rng());
        const u32 total = size * 8;
        const u32 n = rng() % (total + 1);
        // n may be every bit, and each offset is at most total - n, so both ranges always fit.
        const u32 so = rng() % (total - n + 1);
        const u32 d_off = rng() % (total - n + 1);
        std::vector<u8> want = dest;
        for (u32 k = 0; k < n; ++k) ref_put(want, d_off + k, ref_bit(src, so + k));
        TARVIK_UTIL::copy_bits(dest.data(), src.data(), d_off, so, n);
        ASSERT_EQ(dest, want) << "n=" << n << " src_offset=" << so << " dest_offset=" << d_off;
    }
}

TEST_F(Util, SetBitsTouchesOnlyItsRange) {
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<u8> buf(20);
        for (auto& b : buf) b = static_cast<u8>(rng());
        const u32 n = rng() % 161;
        const u32 off = rng() % (161 - n);
        const bool value = rng() & 1;
        std::vector<u8> want = buf;
        for (u32 k = 0; k < n; ++k) ref_put(want, off + k, value);
        TARVIK_UTIL::set_bits(buf.data(), value, off, n);
        ASSERT_EQ(buf, want);
    }
}

TEST_F(Util, ZeroLengthCopyAndNullPointers) {
    u8 dest[3] = {0xA5, 0xA5, 0xA5};
    const u8 src[3] = {0, 0, 0};
    // A zero count must leave dest alone, even with offsets that are not byte aligned.
    TARVIK_UTIL::copy_bits(dest, src, 3, 5, 0);
    EXPECT_EQ(dest[0], 0xA5);
    EXPECT_EQ(dest[1], 0xA5);
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::copy_bits(nullptr, src, 0, 0, 1), "dest");
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::copy_bits(dest, nullptr, 0, 0, 1), "src");
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::set_bits(nullptr, true, 0, 1), "dest");
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::read_le32(nullptr), "data");
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::copy_bits_reversed(src, nullptr, 8, 8), "dest");
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::copy_bits_reversed(nullptr, dest, 8, 8), "src");
}

TEST_F(Util, LittleEndianReadsAndBitFields) {
    const u8 data[9] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0x11};
    EXPECT_EQ(TARVIK_UTIL::read_le32(data), 0x12345678u);
    EXPECT_EQ(TARVIK_UTIL::read_le64(data), 0x9ABCDEF012345678ull);
    // Bits 4 to 11 are the high nibble 7 of 0x78 and the low nibble 6 of 0x56, giving 0x67.
    EXPECT_EQ(TARVIK_UTIL::get_bits(data, 4, 8), 0x67u);
    // 64 bits from offset 8 reach into the ninth byte, whose 0x11 becomes the top byte.
    EXPECT_EQ(TARVIK_UTIL::get_bits(data, 8, 64), 0x119ABCDEF0123456ull);
    u8 buf[10];
    std::memset(buf, 0xA5, sizeof buf);
    TARVIK_UTIL::put_bits(buf, 3, 0x123456789ull, 37);
    EXPECT_EQ(TARVIK_UTIL::get_bits(buf, 3, 37), 0x123456789ull);
    // 0xA5 keeps its low three bits, 101, so the value is 5.
    EXPECT_EQ(TARVIK_UTIL::get_bits(buf, 0, 3), 0x5u);          // below: untouched
    EXPECT_EQ(TARVIK_UTIL::get_bits(buf, 40, 40), 0xA5A5A5A5A5ull);  // above: untouched
}

// Fields of every length at every bit phase, against single bits: the byte-wise paths start
// and end inside a byte, and a field must leave its neighbours as they were.
TEST_F(Util, BitFieldsMatchSingleBitsAtEveryPhaseAndLength) {
    const u64 pattern = 0xF00DCAFE12345A5Bull;
    for (u32 offset = 0; offset < 16; ++offset) {
        for (u32 n = 0; n <= 64; ++n) {
            u8 buf[11];
            std::memset(buf, 0xC3, sizeof buf);
            u8 before[11];
            std::memcpy(before, buf, sizeof buf);
            TARVIK_UTIL::put_bits(buf, offset, pattern, n);
            for (u32 i = 0; i < 8 * sizeof buf; ++i) {
                const bool inside = i >= offset && i < offset + n;
                const u32 want = inside ? u32(pattern >> (i - offset)) & 1 : (before[i / 8] >> (i % 8)) & 1;
                ASSERT_EQ((buf[i / 8] >> (i % 8)) & 1, want) << "offset " << offset << " n " << n << " bit " << i;
            }
            // A shift by 64 is undefined, so the full mask is written out.
            const u64 mask = n == 64 ? ~u64{0} : (u64{1} << n) - 1;
            ASSERT_EQ(TARVIK_UTIL::get_bits(buf, offset, n), pattern & mask) << "offset " << offset << " n " << n;
        }
    }
}

TEST_F(Util, RandomWordComesFromTheRuntime) {
    util_test::set_random(true, 0xCAFEF00D);
    EXPECT_EQ(TARVIK_UTIL::get_random_dword(), 0xCAFEF00Du);
}

TEST_F(Util, SmallHelpers) {
    const u8 z[4] = {0, 0, 0, 1};
    // A null pointer counts as all zero.
    EXPECT_TRUE(TARVIK_UTIL::is_all_zero(nullptr, 10));
    EXPECT_TRUE(TARVIK_UTIL::is_all_zero(z, 3));
    EXPECT_FALSE(TARVIK_UTIL::is_all_zero(z, 4));

    struct { u32 a, b, floor, want; } div[] = {
        {0, 4, 10, 10}, {9, 4, 1, 3}, {8, 4, 1, 2}, {1, 20000, 10, 10}, {0xFFFFFFFF, 1, 0, 0xFFFFFFFF},
        {0xFFFFFFFF, 2, 0, 0x80000000},
    };
    // a / b is rounded up and raised to at least floor: 9 / 4 gives 3, 0 / 4 gives 0, raised to
    // 10, and 0xFFFFFFFF / 2 gives 0x80000000 without wrapping.
    for (const auto& c : div) EXPECT_EQ(TARVIK_UTIL::ceil_div_min(c.a, c.b, c.floor), c.want) << c.a << "/" << c.b;
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::ceil_div_min(1, 0, 0), "b != 0");

    EXPECT_EQ(TARVIK_UTIL::reverse_byte_bits(0x01), 0x80);
    // 0xA0 is 10100000, which reversed is 00000101.
    EXPECT_EQ(TARVIK_UTIL::reverse_byte_bits(0xA0), 0x05);
    EXPECT_EQ(TARVIK_UTIL::reverse_byte_bits(0x3C), 0x3C);

    EXPECT_EQ(TARVIK_UTIL::to_hex_string(0), "0");
    EXPECT_EQ(TARVIK_UTIL::to_hex_string(0xABCDEF), "ABCDEF");
    const u8 bytes[2] = {0xA5, 0x02};
    // The length is in bits, and the text puts the last byte first: 10 bits take both bytes and
    // print 02A5, while 8 bits print only A5.
    EXPECT_EQ(TARVIK_UTIL::bytes_to_hex_string(bytes, 10, 0), "02A5");
    EXPECT_EQ(TARVIK_UTIL::bytes_to_hex_string(bytes, 8, 0), "A5");
    EXPECT_EQ(TARVIK_UTIL::bytes_to_hex_string(bytes, 0, 0), "");
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::bytes_to_hex_string(bytes, 8, 1), "offset == 0");
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::bytes_to_hex_string(nullptr, 8, 0), "data");

    // The buffer comes back zeroed and is released with delete[].
    u8* buf = tarvik_alloc_zeroed(33);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(TARVIK_UTIL::is_all_zero(buf, 33));
    delete[] buf;
}

// Reference: the bit-by-bit rule, setting only.
std::vector<u8> ref_reversed(const std::vector<u8>& src, std::vector<u8> dest, u32 ns, u32 nd) {
    // Only k below both ns and nd is handled. A set source bit sets dest bit nd - 1 - k, and zeros
    // are never written, so bits already set in dest stay set.
    for (u32 k = 0; k < ns && k < nd; ++k) {
        if ((src[(ns - 1 - k) / 8] >> (k % 8)) & 1) ref_put(dest, nd - 1 - k, true);
    }
    return dest;
}

TEST_F(Util, CopyBitsReversedSetsOnly) {
    // Whole bytes: each byte reversed in place, order kept, and set bits of dest survive.
    std::vector<u8> src = {0x01, 0xF0, 0x00};
    std::vector<u8> dest = {0x00, 0x00, 0x01};
    TARVIK_UTIL::copy_bits_reversed(src.data(), dest.data(), 24, 24);
    // 0x01 reversed is 0x80 and 0xF0 is 0x0F; the zero third byte sets nothing, so dest keeps
    // 0x01.
    EXPECT_EQ(dest, (std::vector<u8>{0x80, 0x0F, 0x01}));

    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        std::vector<u8> s(6), d(6);
        for (auto& b : s) b = static_cast<u8>(rng());
        // Bytes from rng() & rng() hold fewer ones, which leaves room to see source bits being
        // set.
        for (auto& b : d) b = static_cast<u8>(rng() & rng());
        const u32 ns = rng() % 49, nd = rng() % 49;
        const auto want = ref_reversed(s, d, ns, nd);
        TARVIK_UTIL::copy_bits_reversed(s.data(), d.data(), ns, nd);
        ASSERT_EQ(d, want) << ns << " " << nd;
    }
}

}  // namespace
