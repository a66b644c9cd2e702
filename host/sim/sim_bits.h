// The host side's bit helpers: the simulated chain and every device model use these and no others.
// Bit i of a buffer is bit i mod 8 of byte i div 8, as on the wire.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host_export.h"

inline size_t sim_bytes_for(uint64_t bits) { return static_cast<size_t>((bits + 7) / 8); }

// The low `n` bits set, all 64 from 64 on (a shift stops at 63).
inline uint64_t sim_low_mask(uint64_t n) { return n < 64 ? (uint64_t{1} << n) - 1 : ~uint64_t{0}; }

inline bool sim_get_bit(const uint8_t* p, uint64_t bit) { return (p[bit / 8] >> (bit % 8)) & 1; }

inline void sim_put_bit(uint8_t* p, uint64_t bit, bool value) {
    const uint8_t m = static_cast<uint8_t>(1u << (bit % 8));
    if (value) p[bit / 8] |= m;
    else p[bit / 8] &= static_cast<uint8_t>(~m);
}

// Bytes with their bit order reversed, by byte: serial flashes take each byte most significant
// bit first.
inline const uint8_t* sim_reverse_table() {
    struct TABLE {
        uint8_t t[256];
        TABLE() {
            for (int i = 0; i < 256; ++i) {
                uint8_t r = 0;
                for (int b = 0; b < 8; ++b)
                    if (i & (1 << b)) r |= static_cast<uint8_t>(0x80 >> b);
                t[i] = r;
            }
        }
    };
    static const TABLE table;
    return table.t;
}

// Little-endian words at a byte pointer. Written a byte at a time, which compilers turn into one
// load or store where the host allows it.
inline uint32_t sim_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void sim_put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The `n` bytes (at most eight) at p as a little-endian value, reading none past them: two
// overlapping words rather than a loop, as registers are read on every scan.
inline uint64_t sim_load_le(const uint8_t* p, size_t n) {
    if (n >= 4) return sim_le32(p) | static_cast<uint64_t>(sim_le32(p + n - 4)) << (8 * (n - 4));
    if (n >= 2) return static_cast<uint64_t>(p[0] | p[1] << 8 | (n == 3 ? p[2] << 16 : 0));
    return n ? p[0] : 0;
}

// Writes the low `n` bytes (at most eight) of v at p, little-endian, touching no other byte.
inline void sim_store_le(uint8_t* p, size_t n, uint64_t v) {
    if (n >= 4) {
        sim_put_le32(p, static_cast<uint32_t>(v));
        sim_put_le32(p + n - 4, static_cast<uint32_t>(v >> (8 * (n - 4))));
    } else {
        for (size_t b = 0; b < n; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
    }
}

// sim_copy_bits past 64 bits.
HOST_API void sim_copy_long_bits(uint8_t* dst, uint64_t dst_bit, const uint8_t* src, uint64_t src_bit, uint64_t count);

// The `length` bits (at most 64) at bit `offset`, least significant first. Only the bytes
// holding those bits are read.
inline uint64_t sim_get_value(const uint8_t* bits, uint64_t offset, uint32_t length) {
    if (length > 64) length = 64;
    if (length == 0) return 0;
    const uint8_t* const p = bits + offset / 8;
    const unsigned s = static_cast<unsigned>(offset % 8);
    const unsigned n = (s + length + 7) / 8;
    uint64_t v = sim_load_le(p, n < 8 ? n : 8) >> s;
    if (n == 9) v |= static_cast<uint64_t>(p[8]) << (64 - s);
    return v & sim_low_mask(length);
}

// Writes the low `length` bits (at most 64) of value at bit `offset`; neighbouring bits stay.
// The touched bytes (at most nine) are merged as one 64-bit window and a ninth byte, not a
// byte at a time: every scan writes its registers through here.
inline void sim_put_value(uint8_t* bits, uint64_t offset, uint32_t length, uint64_t value) {
    if (length > 64) length = 64;
    if (length == 0) return;
    uint8_t* const p = bits + offset / 8;
    const unsigned s = static_cast<unsigned>(offset % 8);
    const unsigned n = (s + length + 7) / 8;
    const uint64_t mask = sim_low_mask(length);
    value &= mask;
    const unsigned low_n = n < 8 ? n : 8;
    sim_store_le(p, low_n, (sim_load_le(p, low_n) & ~(mask << s)) | (value << s));
    if (n == 9) {
        const uint8_t high_mask = static_cast<uint8_t>(mask >> (64 - s));
        p[8] = static_cast<uint8_t>((p[8] & ~high_mask) | (value >> (64 - s)));
    }
}

// Copies `count` bits from bit `src_bit` of src to bit `dst_bit` of dst, leaving the other bits of
// dst alone. A register's worth goes as one value (most scans are a few dozen bits), whole
// stretches 64 bits at a time whatever the two offsets.
inline void sim_copy_bits(uint8_t* dst, uint64_t dst_bit, const uint8_t* src, uint64_t src_bit, uint64_t count) {
    if (count <= 64)
        sim_put_value(dst, dst_bit, static_cast<uint32_t>(count), sim_get_value(src, src_bit, static_cast<uint32_t>(count)));
    else
        sim_copy_long_bits(dst, dst_bit, src, src_bit, count);
}

// The byte clocked at `bit` most significant bit first, as a serial flash takes it.
inline uint8_t sim_msb_byte(const uint8_t* bits, uint64_t bit) {
    return sim_reverse_table()[sim_get_value(bits, bit, 8)];
}
