// Shared programmer services of the host: checksums and little-endian words.
#pragma once
#include <cstdint>
#include "host_export.h"

class HOST_API PRG_SHARED {
public:
    // CRC-32 over n_bits bits of data starting at bit start_bit. Bits are taken least significant
    // first (bit i is bit i mod 8 of byte i div 8), and the polynomial is given in that reflected
    // form: each bit is added into bit 0 of the register, which then shifts right, adding the
    // polynomial when a one falls out. The register starts at initial_value; at the end its 32
    // bits are reversed when reflect_result is set, then complemented when invert_result is set.
    // A null buffer with bits to read is an internal error "data".
    static uint32_t lsb_calculate_crc32(const uint8_t* data, uint32_t start_bit, uint32_t n_bits,
                                        uint32_t initial_value, uint32_t polynomial, bool reflect_result,
                                        bool invert_result);

    // The 32-bit little-endian word at data; null is an internal error "data".
    static uint32_t get_dword(const uint8_t* data);
};
