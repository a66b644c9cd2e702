// Bit and byte helpers shared by parameters, flash descriptors, mailbox records and back-ends.
// Bit vectors are little-endian by bit: bit i is bit (i mod 8) of byte (i div 8).
#pragma once
#include <cstddef>
#include <string>

#include "tarvik_defs.h"

class TARVIK_PARAM;

class TARVIK_UTIL {
public:
    // dest bit dest_offset+k = src bit src_offset+k for k < n_bits, each bit set or cleared;
    // bits of dest outside that range are left alone. n_bits 0 does nothing.
    static void copy_bits(u8* dest, const u8* src, u32 dest_offset, u32 src_offset, u32 n_bits);
    // Sets or clears n_bits bits of dest from offset.
    static void set_bits(u8* dest, bool value, u32 offset, u32 n_bits);

    // Little-endian value of n_bits (at most 64) bits of src from bit offset.
    static u64 get_bits(const u8* src, u32 offset, u32 n_bits);
    // Writes the low n_bits (at most 64) bits of value at bit offset, neighbours untouched.
    static void put_bits(u8* dest, u32 offset, u64 value, u32 n_bits);

    static u32 read_le32(const u8* data);
    static u64 read_le64(const u8* data);

    // One secure random word, for the argument of the mailbox sync-up.
    static u32 get_random_dword();

    // Overwrites n_bytes of secret data with zeros in a way the compiler keeps even when the memory
    // is freed right after. Null does nothing.
    static void wipe(void* data, size_t n_bytes);

    // True when data is null or its first n_bytes bytes are 0.
    static bool is_all_zero(const u8* data, size_t n_bytes);

    // p and m are dword lists (m may be empty, else as long as p). True at the first i where
    // (p[i] & m[i]) == (m[i] & value), or p[i] == value when m is empty.
    static bool match_dword_list(u32 value, TARVIK_PARAM* p, TARVIK_PARAM* m);

    // floor when a is 0, else max(ceil(a / b), floor).
    static u32 ceil_div_min(u32 a, u32 b, u32 floor);

    // Mirrors the bit string end for end into dest, setting bits only (never clearing): source
    // bit k mod 8 of byte (n_src_bits-1-k) div 8 goes to dest bit n_dest_bits-1-k. With both
    // counts equal multiples of 8 each byte ends up bit-reversed in place.
    static void copy_bits_reversed(const u8* src, u8* dest, u32 n_src_bits, u32 n_dest_bits);
    static u8 reverse_byte_bits(u8 value);

    // "%X".
    static std::string to_hex_string(u32 value);
    // The value as a JAM integer: signed decimal, and the least integer as an expression without
    // blanks, since the literal 2147483648 lies outside the integer range.
    static std::string to_jam_integer(u32 value);
    // The (n_bits+7)/8 bytes from the last to the first as "%02X" pairs: most significant first.
    static std::string bytes_to_hex_string(const u8* data, u32 n_bits, u32 offset);
};

// A zero-filled byte buffer that the caller frees with delete[]; null when memory is short.
u8* tarvik_alloc_zeroed(size_t size);
// A byte buffer of n bytes set to `fill`, freed with delete[]; null when memory is short or n is
// more than the address space holds. For sizes read from devices and files.
u8* tarvik_alloc_filled(u64 n, u8 fill);
