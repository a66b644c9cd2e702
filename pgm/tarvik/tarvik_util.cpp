/*
 * Bit and byte helpers over little-endian-by-bit vectors: ranged bit copy, fill, read and write,
 * little-endian word reads, bit mirroring, hex and JAM integer text, a random word, wiping and
 * nothrow buffer allocation. copy_bits and set_bits split a range into a bit-by-bit head up to a
 * byte boundary of the destination, a whole-byte middle and a bit-by-bit tail. get_bits and
 * put_bits likewise take a partial first byte, then whole bytes, then a partial last byte. No
 * state is kept between calls.
 */
#include "tarvik_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "cmx_utility.h"
#include "tarvik_param.h"

TARVIK_MEM_CATEGORY

namespace {
// Bit index 11, for example, is bit 3 of byte 1.
inline bool get_bit(const u8* data, u64 index) { return ((data[index >> 3] >> (index & 7)) & 1) != 0; }

// Only the one bit changes; the other seven bits of the byte keep their values.
inline void put_bit(u8* data, u64 index, bool value) {
    const u8 bit = static_cast<u8>(1u << (index & 7));
    if (value)
        data[index >> 3] |= bit;
    else
        data[index >> 3] &= static_cast<u8>(~bit);
}
}  // namespace

// Whole bitstreams and flash pages go through here, so everything between the partial head and
// tail moves a byte at a time: a plain copy when source and destination share their bit phase,
// else each destination byte assembled from two neighbouring source bytes.
void TARVIK_UTIL::copy_bits(u8* dest, const u8* src, u32 dest_offset, u32 src_offset, u32 n_bits) {
    TARVIK_ASSERT(dest);
    TARVIK_ASSERT(src);
    if (n_bits == 0) return;
    u64 d = dest_offset;
    u64 s = src_offset;
    u64 left = n_bits;
    // Head: single bits until the destination is byte-aligned, so dest_offset 5 costs 3 bits here.
    while (left > 0 && (d & 7) != 0) {
        put_bit(dest, d++, get_bit(src, s++));
        --left;
    }
    const u64 n_bytes = left >> 3;
    if (n_bytes > 0) {
        u8* out = dest + (d >> 3);
        const u8* in = src + (s >> 3);
        // Source phase after the head; the middle stage writes whole destination bytes whatever
        // this is.
        const unsigned shift = static_cast<unsigned>(s & 7);
        if (shift == 0) {
            // memmove rather than memcpy, so overlapping source and destination ranges are
            // allowed.
            std::memmove(out, in, static_cast<size_t>(n_bytes));
        } else {
            // Source bits s..s+7 straddle two bytes; both lie inside the range being copied.
            for (u64 i = 0; i < n_bytes; ++i)
                out[i] = static_cast<u8>((in[i] >> shift) | (in[i + 1] << (8 - shift)));
        }
        // All three counters advance together so the tail starts exactly where the middle stopped.
        d += n_bytes * 8;
        s += n_bytes * 8;
        left -= n_bytes * 8;
    }
    // Tail: fewer than 8 bits remain here.
    while (left > 0) {
        put_bit(dest, d++, get_bit(src, s++));
        --left;
    }
}

// Same head, middle and tail split as copy_bits; n_bits 0 skips every loop and writes nothing.
void TARVIK_UTIL::set_bits(u8* dest, bool value, u32 offset, u32 n_bits) {
    TARVIK_ASSERT(dest);
    u64 d = offset;
    u64 left = n_bits;
    while (left > 0 && (d & 7) != 0) {
        put_bit(dest, d++, value);
        --left;
    }
    const u64 n_bytes = left >> 3;
    if (n_bytes > 0) {
        std::memset(dest + (d >> 3), value ? 0xFF : 0x00, static_cast<size_t>(n_bytes));
        d += n_bytes * 8;
        left -= n_bytes * 8;
    }
    while (left > 0) {
        put_bit(dest, d++, value);
        --left;
    }
}

// A byte (or the part of one the range covers) at a time: mailbox words pass through here once per
// word of every packet.
u64 TARVIK_UTIL::get_bits(const u8* src, u32 offset, u32 n_bits) {
    TARVIK_ASSERT(src);
    TARVIK_ASSERT(n_bits <= 64);
    const u8* p = src + offset / 8;
    const u32 bit = offset % 8;
    u64 value = 0;
    u32 k = 0;
    // Partial first byte. Offset 13 with 10 bits: byte 1, bit 5, k = 3, value = (byte1 >> 5) & 7.
    if (bit != 0 && n_bits != 0) {
        k = std::min<u32>(8 - bit, n_bits);
        value = (u32{*p++} >> bit) & ((1u << k) - 1);
    }
    // Continuing that example, 10 - 3 = 7 is under 8, so no whole byte is taken.
    for (; n_bits - k >= 8; k += 8) value |= u64{*p++} << k;
    // Last partial byte: 7 bits, (byte2 & 0x7F) << 3, giving 10 bits in all. The shift stays below
    // 8 here.
    if (k < n_bits) value |= u64{static_cast<u8>(*p & ((1u << (n_bits - k)) - 1))} << k;
    return value;
}

void TARVIK_UTIL::put_bits(u8* dest, u32 offset, u64 value, u32 n_bits) {
    TARVIK_ASSERT(dest);
    TARVIK_ASSERT(n_bits <= 64);
    u8* p = dest + offset / 8;
    const u32 bit = offset % 8;
    u32 left = n_bits;
    // Offset 13 with 10 bits: take 3, mask 0xE0 keeps bits 0..4 of byte 1; value then drops those
    // 3 bits.
    if (bit != 0 && left != 0) {
        const u32 take = std::min<u32>(8 - bit, left);
        const u32 mask = ((1u << take) - 1) << bit;
        *p = static_cast<u8>((*p & ~mask) | ((static_cast<u32>(value) << bit) & mask));
        ++p;
        value >>= take;
        left -= take;
    }
    // Whole bytes take the low 8 bits of what is left of value.
    for (; left >= 8; left -= 8, value >>= 8) *p++ = static_cast<u8>(value);
    if (left != 0) {
        // The final 7 bits of that example use mask 0x7F, keeping bit 7 of byte 2.
        const u32 mask = (1u << left) - 1;
        *p = static_cast<u8>((*p & ~mask) | (static_cast<u32>(value) & mask));
    }
}

u32 TARVIK_UTIL::read_le32(const u8* data) {
    TARVIK_ASSERT(data);
    // Built from bytes, so the result does not depend on host byte order.
    return static_cast<u32>(data[0]) | static_cast<u32>(data[1]) << 8 | static_cast<u32>(data[2]) << 16 |
           static_cast<u32>(data[3]) << 24;
}

u64 TARVIK_UTIL::read_le64(const u8* data) {
    TARVIK_ASSERT(data);
    // The low word is at data, the high word at data + 4.
    return static_cast<u64>(read_le32(data)) | static_cast<u64>(read_le32(data + 4)) << 32;
}

u32 TARVIK_UTIL::get_random_dword() {
    unsigned int value = 0;
    const int err = rand_s(&value);
    TARVIK_ASSERT(err == 0);
    return static_cast<u32>(value);
}

void TARVIK_UTIL::wipe(void* data, size_t n_bytes) {
    // Volatile writes are not dead stores, whatever happens to the memory next.
    volatile u8* p = static_cast<u8*>(data);
    if (!p) return;
    for (size_t i = 0; i < n_bytes; ++i) p[i] = 0;
}

bool TARVIK_UTIL::is_all_zero(const u8* data, size_t n_bytes) {
    if (!data) return true;
    for (size_t i = 0; i < n_bytes; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

bool TARVIK_UTIL::match_dword_list(u32 value, TARVIK_PARAM* p, TARVIK_PARAM* m) {
    TARVIK_ASSERT(p && m);
    TARVIK_ASSERT(p->get_type() == m->get_type() && p->get_type() == TARVIK_PARAM_TYPE_DWORD_LIST);
    const std::vector<TARVIK_PARAM_VALUE>* pl = p->get_value_list();
    const std::vector<TARVIK_PARAM_VALUE>* ml = m->get_value_list();
    // Both lists non-empty means they must be the same length, since m is indexed with p's index.
    TARVIK_ASSERT(!(pl->size() > 0 && ml->size() > 0 && pl->size() != ml->size()));
    for (size_t i = 0; i < pl->size(); ++i) {
        const u32 want = (*pl)[i].m_value;
        // No masks: exact comparison. An empty p never matches.
        if (ml->empty()) {
            if (want == value) return true;
        } else {
            const u32 mask = (*ml)[i].m_value;
            // The mask picks the bits to compare: want 0x12, mask 0xF0, value 0x1F gives 0x10 ==
            // 0x10, a match.
            if ((want & mask) == (mask & value)) return true;
        }
    }
    return false;
}

u32 TARVIK_UTIL::ceil_div_min(u32 a, u32 b, u32 floor) {
    TARVIK_ASSERT(b != 0);
    if (a == 0) return floor;
    // Adding the remainder test instead of computing (a + b - 1) / b avoids overflow near the top
    // of u32. For example, 10 and 4 give 3, and floor 5 then yields 5.
    const u32 quotient = a / b + (a % b != 0 ? 1 : 0);
    return quotient > floor ? quotient : floor;
}

void TARVIK_UTIL::copy_bits_reversed(const u8* src, u8* dest, u32 n_src_bits, u32 n_dest_bits) {
    TARVIK_ASSERT(dest);
    TARVIK_ASSERT(src);
    // Fast path: byte i of dest gets byte i of src bit-reversed, ORed in.
    if (n_src_bits == n_dest_bits && n_src_bits % 8 == 0) {
        for (u32 i = 0; i < n_src_bits / 8; ++i) dest[i] |= reverse_byte_bits(src[i]);
        return;
    }
    // Stops at the shorter of the two counts, so neither buffer is read or written past its own
    // length.
    for (u32 k = 0; k < n_src_bits && k < n_dest_bits; ++k) {
        if ((src[(n_src_bits - 1 - k) / 8] >> (k % 8)) & 1) put_bit(dest, n_dest_bits - 1 - k, true);
    }
}

u8 TARVIK_UTIL::reverse_byte_bits(u8 value) {
    u32 v = value;
    // Swap the nibbles, then the bit pairs, then adjacent bits: 0x01 becomes 0x10, then 0x40, then
    // 0x80.
    v = ((v & 0xF0u) >> 4) | ((v & 0x0Fu) << 4);
    v = ((v & 0xCCu) >> 2) | ((v & 0x33u) << 2);
    v = ((v & 0xAAu) >> 1) | ((v & 0x55u) << 1);
    return static_cast<u8>(v);
}

std::string TARVIK_UTIL::to_hex_string(u32 value) {
    std::string text;
    MEM_DETAIL::stl_raw_sprintf(text, "%X", value);
    return text;
}

std::string TARVIK_UTIL::to_jam_integer(u32 value) {
    if (value == 0x80000000u) return "(-2147483647-1)";
    // Other values are the word's bits read as signed, so 0xFFFFFFFF gives "-1".
    return std::to_string(static_cast<i32>(value));
}

std::string TARVIK_UTIL::bytes_to_hex_string(const u8* data, u32 n_bits, u32 offset) {
    TARVIK_ASSERT(offset == 0);
    TARVIK_ASSERT(data);
    static const char digits[] = "0123456789ABCDEF";
    // Widened to u64 so that n_bits near the u32 limit cannot wrap. For example, 12 bits of {0x34,
    // 0x12} give "1234".
    const u32 n_bytes = static_cast<u32>((static_cast<u64>(n_bits) + 7) / 8);
    std::string text;
    text.reserve(static_cast<size_t>(n_bytes) * 2);
    for (u32 i = n_bytes; i > 0; --i) {
        text += digits[data[i - 1] >> 4];
        text += digits[data[i - 1] & 0xF];
    }
    return text;
}

// The () value-initializes, so every byte starts at 0.
u8* tarvik_alloc_zeroed(size_t size) { return new (std::nothrow) u8[size](); }

u8* tarvik_alloc_filled(u64 n, u8 fill) {
    // Sizes above PTRDIFF_MAX get null instead of being narrowed to size_t.
    if (n > u64(PTRDIFF_MAX)) return nullptr;
    u8* p = new (std::nothrow) u8[size_t(n)];
    if (p) std::memset(p, fill, size_t(n));
    return p;
}
