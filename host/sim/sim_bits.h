// The host side's bit helpers: the simulated chain and every device model use these and no others.
// Bit i of a buffer is bit i mod 8 of byte i div 8, as on the wire.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host_export.h"

inline size_t sim_bytes_for(uint64_t bits) { return static_cast<size_t>((bits + 7) / 8); }

inline bool sim_get_bit(const uint8_t* p, uint64_t bit) { return (p[bit / 8] >> (bit % 8)) & 1; }

inline void sim_put_bit(uint8_t* p, uint64_t bit, bool value) {
    const uint8_t m = static_cast<uint8_t>(1u << (bit % 8));
    if (value) p[bit / 8] |= m;
    else p[bit / 8] &= static_cast<uint8_t>(~m);
}

// sim_copy_bits past 64 bits.
HOST_API void sim_copy_long_bits(uint8_t* dst, uint64_t dst_bit, const uint8_t* src, uint64_t src_bit, uint64_t count);

// The `length` bits (at most 64) at bit `offset`, least significant first. A byte at a time:
// registers are read on every scan. Only the bytes holding those bits are read.
inline uint64_t sim_get_value(const uint8_t* bits, uint64_t offset, uint32_t length) {
    if (length > 64) length = 64;
    if (length == 0) return 0;
    const uint8_t* const p = bits + offset / 8;
    const unsigned s = static_cast<unsigned>(offset % 8);
    const unsigned n = (s + length + 7) / 8;
    uint64_t low = 0;
    for (unsigned i = 0; i < n && i < 8; ++i) low |= static_cast<uint64_t>(p[i]) << (8 * i);
    uint64_t v = low >> s;
    if (n == 9) v |= static_cast<uint64_t>(p[8]) << (64 - s);
    return length == 64 ? v : v & ((uint64_t{1} << length) - 1);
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
    const uint64_t mask = length == 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
    value &= mask;
    const unsigned low_n = n < 8 ? n : 8;
    uint64_t w = 0;
    for (unsigned i = 0; i < low_n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
    w = (w & ~(mask << s)) | (value << s);
    for (unsigned i = 0; i < low_n; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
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

// Little-endian 32-bit word at a byte pointer.
inline uint32_t sim_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
