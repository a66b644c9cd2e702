// What the players of program text share: hexadecimal digits and text in memory read as a stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <streambuf>

// The value of a hexadecimal digit of either case, -1 for any other character.
struct SIM_HEX_TABLE {
    int8_t value[256];
};

constexpr SIM_HEX_TABLE sim_make_hex_table() {
    SIM_HEX_TABLE t{};
    for (int c = 0; c < 256; ++c) {
        t.value[c] = -1;
        if (c >= '0' && c <= '9') t.value[c] = static_cast<int8_t>(c - '0');
        if (c >= 'A' && c <= 'F') t.value[c] = static_cast<int8_t>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') t.value[c] = static_cast<int8_t>(c - 'a' + 10);
    }
    return t;
}

inline constexpr SIM_HEX_TABLE SIM_HEX_DIGITS = sim_make_hex_table();

inline int8_t sim_hex_digit(char c) { return SIM_HEX_DIGITS.value[static_cast<unsigned char>(c)]; }

// Text already in memory, read in place as a stream (a player reads its text a chunk at a time
// from a stream, and a text in memory need not be copied into one).
class SIM_SPAN_BUF : public std::streambuf {
public:
    SIM_SPAN_BUF(const char* text, size_t n) {
        char* const p = const_cast<char*>(text);
        setg(p, p, p + n);
    }
};
