/*
 * Packs and unpacks the program-data status word, and gives the fixed prefix and the scan length
 * of a program-data block. The status word holds stall in bit 0, error in bit 1, a 30-bit count in
 * bits 2..31 and a 5-bit field from bit 32; unpack reads the same layout back.
 */
#include "tarvik_sdm_program_chain.h"

#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

u64 TARVIK_SDM_PROGRAM_WORD::get_value() const {
    // count is cut to 30 bits, so a count of 0x40000001 packs as 1.
    return (stall ? 1u : 0u) | (error ? 2u : 0u) | static_cast<u64>(count & 0x3FFFFFFF) << 2 |
           static_cast<u64>(field5 & 0x1F) << 32;
}

void TARVIK_SDM_PROGRAM_WORD::pack(u8* buffer, u32 bit_offset) const {
    TARVIK_ASSERT(buffer);
    TARVIK_UTIL::put_bits(buffer, bit_offset, get_value(), TARVIK_SDM_PROGRAM_WORD_BITS);
}

void TARVIK_SDM_PROGRAM_WORD::unpack(const u8* buffer, u32 bit_offset) {
    TARVIK_ASSERT(buffer);
    const u64 value = TARVIK_UTIL::get_bits(buffer, bit_offset, TARVIK_SDM_PROGRAM_WORD_BITS);
    stall = static_cast<u8>(value & 1);
    error = static_cast<u8>((value >> 1) & 1);
    count = static_cast<u32>(value >> 2) & 0x3FFFFFFF;
    field5 = static_cast<u8>((value >> 32) & 0x1F);
}

const u8 TARVIK_SDM_PROGRAM_BLOCK::PREFIX[TARVIK_SDM_PROGRAM_BLOCK::PREFIX_N_BYTES] = {0xFF, 0xFF, 0xFF, 0xFF,
                                                                                      0x00, 0x2A, 0x7E, 0xA1};

u32 TARVIK_SDM_PROGRAM_BLOCK::get_bit_count(u32 n_data_bytes) {
    // The scan length is eight bits per data byte and per prefix byte, plus one more bit. It is
    // summed in 64 bits so that the assert catches a total that would not fit in u32.
    const u64 bits = static_cast<u64>(n_data_bytes) * 8 + PREFIX_N_BYTES * 8 + 1;
    TARVIK_ASSERT(bits <= 0xFFFFFFFFu);
    return static_cast<u32>(bits);
}

void TARVIK_SDM_PROGRAM_BLOCK::write_prefix(u8* buffer) {
    TARVIK_ASSERT(buffer);
    for (u32 i = 0; i < PREFIX_N_BYTES; ++i) buffer[i] = PREFIX[i];
}
