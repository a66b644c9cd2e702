// The program-data stream: the 37-bit program-status word and the layout of one program-data block.
#pragma once
#include "tarvik_defs.h"

constexpr u32 TARVIK_SDM_PROGRAM_WORD_BITS = 37;

// Read: the device's stall and error bits, the count of 32-bit data words it accepted so far and a
// 5-bit status field. Written: 1 in stall, error or count bit 0 resets that item.
struct TARVIK_SDM_PROGRAM_WORD {
    u8 error = 0;
    u8 stall = 0;
    u32 count = 0;   // 30 significant bits
    u8 field5 = 0;   // 5 significant bits

    TARVIK_SDM_PROGRAM_WORD() = default;
    TARVIK_SDM_PROGRAM_WORD(u8 error_value, u8 stall_value, u32 count_value, u8 field5_value)
        : error(error_value), stall(stall_value), count(count_value), field5(field5_value) {}

    u64 get_value() const;
    // Writes the 37 bits at a bit offset, the bits around them left alone.
    void pack(u8* buffer, u32 bit_offset) const;
    void unpack(const u8* buffer, u32 bit_offset = 0);
};

// One program-data block on the data register: the 8-byte prefix, the n data bytes, then bit 0
// of the byte after the block in the sender's buffer.
struct TARVIK_SDM_PROGRAM_BLOCK {
    static constexpr u32 PREFIX_N_BYTES = 8;
    static const u8 PREFIX[PREFIX_N_BYTES];  // FF FF FF FF 00 2A 7E A1, first byte first

    // 8 * n + 65.
    static u32 get_bit_count(u32 n_data_bytes);
    static void write_prefix(u8* buffer);
};
