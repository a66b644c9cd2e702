// The memory-mapped access word: the SDM reads and writes addresses of the device's memory map
// through one 34-bit data-register group per access step.
#pragma once
#include "tarvik_defs.h"

enum TARVIK_SDM2MM_OP_TYPE : i32 {
    TARVIK_SDM2MM_OP_CONTROL = 0,     // flag_a asks for completion; no flags is the idle word
    TARVIK_SDM2MM_OP_WRITE_ADDR = 1,  // with flag_a: the write address
    TARVIK_SDM2MM_OP_READ_ADDR = 2,   // with flag_a: the read address
    TARVIK_SDM2MM_OP_DATA = 3,        // the write data
};

constexpr u32 TARVIK_SDM2MM_WORD_BITS = 34;

struct TARVIK_SDM2MM_OP {
    i32 op = TARVIK_SDM2MM_OP_CONTROL;
    u8 flag_a = 0;
    u8 flag_b = 0;
    u32 data = 0;

    TARVIK_SDM2MM_OP() = default;
    TARVIK_SDM2MM_OP(i32 op_value, u8 flag_a_value, u8 flag_b_value, u32 data_value)
        : op(op_value), flag_a(flag_a_value), flag_b(flag_b_value), data(data_value) {}

    // The 34 bits of the word (an op outside 0..3 is an internal error).
    u64 get_value() const;
    // Writes all 34 bits at a bit offset; the bits around them are left alone.
    void pack(u8* buffer, u32 bit_offset) const;
    // Splits a captured 34-bit group into bit 0, bit 1 and the word in bits 2..33.
    static void decode_capture(const u8* buffer, u32 bit_offset, bool& bit0, bool& bit1, u32& word);
};
