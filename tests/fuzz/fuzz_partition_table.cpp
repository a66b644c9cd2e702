// The partition table comes off a card: any sector content must be answered without reading past
// the sector, and a table that is accepted must leave a list the engines can use.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prg_shared.h"
#include "tarvik_flash_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs shorter than a sector are padded with zeros; a second byte of input chooses whether
    // the fuzzer's table gets a valid checksum, so the entry parser is reached often.
    std::vector<u8> sector(512, 0);
    std::memcpy(sector.data(), data, size < 512 ? size : 512);
    const u32 length = u32(sector[4]) | u32(sector[5]) << 8;
    if (size > 512 && (data[512] & 1) && length % 16 == 0 && 12 + length <= 512) {
        const u32 crc = PRG_SHARED::lsb_calculate_crc32(sector.data(), 0, 8 * length + 64, 0x80000000, 0xC8DF352F,
                                                        false, true);
        for (int i = 0; i < 4; ++i) sector[8 + length + i] = u8(crc >> (8 * i));
    }

    u8 image[512] = {};
    TARVIK_FLASH_INFO_SDMMC card("card", 0, nullptr, 0);
    card.add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(image, 0x1000, sizeof image));
    std::string error;
    const bool usable = card.get_flash_partition_info_from_mbr(sector.data(), error);
    if (!usable && error.empty()) std::abort();
    if (error.empty()) {
        // Rebuilt: the sector itself first, nothing with data, every answer computable.
        if (card.get_partition_count() < 1 || card.get_flash_partition_info(0)->get_size() != 512) std::abort();
        for (u32 i = 0; i < card.get_partition_count(); ++i) {
            if (card.get_partition_bv(i) != nullptr) std::abort();
            card.get_partition_address(i);
            card.get_partition_size(i);
        }
        card.get_total_data_bytes();
        card.get_start_address();
        card.get_end_address();
        if (card.get_bv_from_address(card.get_end_address()) != nullptr) std::abort();
    } else if (card.get_partition_count() != 1 || card.get_partition_bv(0) != image) {
        std::abort();  // a failed read leaves the list as it was
    }
    return 0;
}
