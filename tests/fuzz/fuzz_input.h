// The fuzz input read as a stream of bytes and little-endian words; past its end it reads zeros,
// so a target never runs out of choices.
#pragma once
#include <cstddef>
#include <cstdint>

struct INPUT {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
};
