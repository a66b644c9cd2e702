/*
 * Packs one memory-mapped access step into its 34-bit data-register group and splits a captured
 * group back into two flag bits and a word. get_value builds the bits with the op type in bits
 * 32..33, and pack places them at any bit offset. decode_capture reads a group without regard to
 * its op type.
 */
#include "tarvik_sdm2mm_chain.h"

#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

u64 TARVIK_SDM2MM_OP::get_value() const {
    u64 value = 0;
    switch (op) {
    case TARVIK_SDM2MM_OP_CONTROL:
        if (flag_a) value |= u64{1} << 31;
        if (flag_b) value |= u64{1} << 30;
        break;
    case TARVIK_SDM2MM_OP_WRITE_ADDR:
    case TARVIK_SDM2MM_OP_READ_ADDR:
        if (flag_a) value |= u64{1} << 31;
        // Only thirty address bits are kept, in bits 1..30, so data 0x40000001 keeps 1 and becomes
        // 2.
        value |= static_cast<u64>(data & 0x3FFFFFFF) << 1;
        break;
    case TARVIK_SDM2MM_OP_DATA:
        value = data;
        break;
    default:
        TARVIK_INTERNAL_ERROR("Invalid SDM2MM operation");
    }
    return value | static_cast<u64>(op) << 32;
}

void TARVIK_SDM2MM_OP::pack(u8* buffer, u32 bit_offset) const {
    TARVIK_ASSERT(buffer);
    TARVIK_UTIL::put_bits(buffer, bit_offset, get_value(), TARVIK_SDM2MM_WORD_BITS);
}

void TARVIK_SDM2MM_OP::decode_capture(const u8* buffer, u32 bit_offset, bool& bit0, bool& bit1, u32& word) {
    TARVIK_ASSERT(buffer);
    const u64 value = TARVIK_UTIL::get_bits(buffer, bit_offset, TARVIK_SDM2MM_WORD_BITS);
    bit0 = (value & 1) != 0;
    bit1 = (value & 2) != 0;
    word = static_cast<u32>(value >> 2);
}
