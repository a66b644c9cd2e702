// Number and constant texts of the JAM writer's statements. Internal to the writer's sources.
#pragma once
#include <string>
#include <vector>

#include "tarvik_defs.h"
#include "tarvik_util.h"

namespace tarvik_jam_text {

// Lengths, counts, indexes and positions: unsigned decimal.
inline std::string dec(u64 value) { return std::to_string(value); }

// Values a JAM integer holds: signed 32-bit decimal (4294967295 is -1).
inline std::string sdec(u32 value) { return TARVIK_UTIL::to_jam_integer(value); }

inline std::string hexf(const char* format, u32 value) {
    std::string text;
    MEM_DETAIL::stl_raw_sprintf(text, format, value);
    return text;
}

inline std::string hex8(u32 value) { return "$" + hexf("%08X", value); }

// "[hi..lo]" with decimal bounds.
inline std::string slice(u64 hi, u64 lo) { return "[" + dec(hi) + ".." + dec(lo) + "]"; }

// A bit position the writer computes: a JAM program indexes arrays with 32-bit integers, so one
// beyond that range would be misread at run time.
inline u64 checked_position(u64 position) {
    if (position > 0x7FFFFFFFu)
        TARVIK_INTERNAL_ERROR("Bit position %llu is beyond what a JAM array index can hold",
                              static_cast<unsigned long long>(position));
    return position;
}

// "$" and the n bits as hexadecimal, most significant byte first. Bits above n in the caller's
// last byte are not part of the constant.
inline std::string bits_constant(const u8* bits, u32 n_bits) {
    std::vector<u8> copy((static_cast<size_t>(n_bits) + 7) / 8, 0);
    TARVIK_UTIL::copy_bits(copy.data(), bits, 0, 0, n_bits);
    return "$" + TARVIK_UTIL::bytes_to_hex_string(copy.data(), n_bits, 0);
}

}  // namespace tarvik_jam_text
