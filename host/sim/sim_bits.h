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

// Copies `count` bits from bit `src_bit` of src to bit `dst_bit` of dst, leaving the other bits of
// dst alone. Whole stretches go 64 bits at a time whatever the two offsets.
HOST_API void sim_copy_bits(uint8_t* dst, uint64_t dst_bit, const uint8_t* src, uint64_t src_bit, uint64_t count);

// The `length` bits (at most 64) at bit `offset`, least significant first.
inline uint64_t sim_get_value(const uint8_t* bits, uint64_t offset, uint32_t length) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < length && i < 64; ++i) v |= static_cast<uint64_t>(sim_get_bit(bits, offset + i)) << i;
    return v;
}

// Writes the low `length` bits (at most 64) of value at bit `offset`; neighbouring bits stay.
inline void sim_put_value(uint8_t* bits, uint64_t offset, uint32_t length, uint64_t value) {
    for (uint32_t i = 0; i < length && i < 64; ++i) sim_put_bit(bits, offset + i, (value >> i) & 1);
}

// Little-endian 32-bit word at a byte pointer.
inline uint32_t sim_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
