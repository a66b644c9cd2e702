// Builds the first sector of an SD/MMC card holding the library's partition table:
//   [0] magic 0x5054626C, [4] entry-area length L, [8] L bytes of {u64 byte address, u64 byte size},
//   [8 + L] CRC-32 of bytes [0, 8 + L), standard partition entries from 446 (type byte at +4),
//   boot signature at 510.
// Tests and simulated cards share it so they agree on the layout.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "prg_shared.h"

namespace tarvik_test {

struct PARTITION_SECTOR {
    std::vector<std::pair<uint64_t, uint64_t>> entries;  // byte address, byte size
    bool signature = true;
    bool swapped_signature = false;  // 0x55 at 510 and 0xAA at 511 instead of the reverse
    bool type_a2 = true;             // one standard entry of type 0xA2 (the third)
    uint32_t magic = 0x5054626C;
    int length = -1;                 // the length field; -1: 16 bytes per entry
    bool bad_crc = false;

    // A 512-byte heap buffer, so that reading past the sector is caught by the sanitizers.
    std::vector<uint8_t> build() const {
        std::vector<uint8_t> s(512, 0);
        auto put = [&s](size_t offset, uint64_t value, int n) {
            for (int i = 0; i < n && offset + i < s.size(); ++i) s[offset + i] = uint8_t(value >> (8 * i));
        };
        const uint32_t l = length >= 0 ? uint32_t(length) : uint32_t(entries.size() * 16);
        put(0, magic, 4);
        put(4, l, 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            put(8 + 16 * i, entries[i].first, 8);
            put(8 + 16 * i + 8, entries[i].second, 8);
        }
        if (type_a2) s[446 + 2 * 16 + 4] = 0xA2;
        s[446 + 4] = 0x0C;  // a neighbour of another type
        if (signature) {
            s[510] = swapped_signature ? 0x55 : 0xAA;
            s[511] = swapped_signature ? 0xAA : 0x55;
        }
        // Last, and wherever it fits in the sector: a table too long for its area still carries a
        // valid checksum, so only the length bound can refuse it.
        if (8 + l + 4 <= s.size()) {
            uint32_t crc = PRG_SHARED::lsb_calculate_crc32(s.data(), 0, 8 * l + 64, 0x80000000, 0xC8DF352F, false, true);
            put(8 + l, bad_crc ? crc ^ 1 : crc, 4);
        }
        return s;
    }
};

}  // namespace tarvik_test
