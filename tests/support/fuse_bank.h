// Keys and fuse banks as a host hands them to an element, for the tests of the key and fuse engine.
#pragma once
#include <cstring>
#include <memory>
#include <vector>

#include "tarvik_element.h"

namespace tarvik_test {

// Fuse bank contents the host hands in (data and write mask are the host's buffers).
struct FUSE_BANK {
    u32 bank = 0;
    u32 start_row = 0;
    std::vector<u32> data;
    std::vector<u32> mask;
    std::vector<TARVIK_FUSE_INFO> fuses;
};

// A key whose bytes are easy to spot and differ word to word.
inline std::vector<u8> make_fuse_test_key(u32 n_bytes) {
    std::vector<u8> key(n_bytes);
    for (u32 i = 0; i < n_bytes; ++i) key[i] = i % 2 == 0 ? u8(0xA5 ^ (i & 0xF0)) : u8(i / 2 + 0x31);
    return key;
}

// Little-endian word k of the bytes.
inline u32 word_of(const std::vector<u8>& bytes, u32 k) {
    return u32(bytes[4 * k]) | u32(bytes[4 * k + 1]) << 8 | u32(bytes[4 * k + 2]) << 16 | u32(bytes[4 * k + 3]) << 24;
}

// Hands a copy of the key to the element, which owns it.
inline void set_element_key(TARVIK_ELEMENT& element, const std::vector<u8>& key) {
    u8* copy = new u8[key.size()];
    std::memcpy(copy, key.data(), key.size());
    element.set_key_bv_and_size(copy, u32(key.size()));
}

// Adds the bank to the element; its data and mask bytes (little-endian words) stay in `buffers`,
// which the caller keeps as long as the element.
inline void add_fuse_bank(TARVIK_ELEMENT& element, const FUSE_BANK& b, std::vector<std::unique_ptr<u8[]>>& buffers) {
    buffers.emplace_back(new u8[b.data.size() * 4]);
    u8* data = buffers.back().get();
    buffers.emplace_back(new u8[b.mask.size() * 4]);
    u8* mask = buffers.back().get();
    for (size_t i = 0; i < b.data.size(); ++i)
        for (u32 k = 0; k < 4; ++k) data[4 * i + k] = u8(b.data[i] >> (8 * k));
    for (size_t i = 0; i < b.mask.size(); ++i)
        for (u32 k = 0; k < 4; ++k) mask[4 * i + k] = u8(b.mask[i] >> (8 * k));
    TARVIK_FUSE_BANK_INFO info(b.bank, b.start_row, u32(b.data.size()), data, mask);
    for (const TARVIK_FUSE_INFO& f : b.fuses) info.add_fuse_info(f);
    element.add_fuse_bank_info(std::move(info));
}

}  // namespace tarvik_test
