/*
 * Checks the flash descriptors: a plain one whose single partition is the host image, a QSPI one
 * whose start address and byte count can be overridden by settings, and an SDMMC one whose
 * byte-sized partitions are addressed in 512-byte sectors. Reads go through get_bv_from_address
 * and get_bv_n_bytes_from_address, which return a pointer into the data holding that address and
 * the bytes left to its end, or null and zero where there is no data. The QSPI cases depend on
 * cfg_test and msg_test state, so settings are reset per case and the debug capture is cleared
 * before lines are compared. The SDMMC partition list can also be rebuilt from a first sector made
 * by the partition table fixture.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "partition_table_fixture.h"
#include "tarvik_flash_info.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

using FlashInfoTest = TarvikTest;

TEST_F(FlashInfoTest, PlainDescriptor) {
    std::vector<u8> image(100);
    // The flash size is above 32 bits: the 32-bit getter keeps only the low word (5), the qword
    // getter the whole 0x100000005.
    TARVIK_FLASH_INFO f("plain", 0x100000000ull + 5, image.data(), image.size());
    EXPECT_EQ(f.get_size_n_bytes(), 5u);
    EXPECT_EQ(f.get_qword_size_n_bytes(), 0x100000005ull);
    // The end address and the single partition follow the 100-byte image, not the flash size.
    EXPECT_EQ(f.get_end_address(), 100u);
    EXPECT_EQ(f.get_partition_count(), 1u);
    EXPECT_EQ(f.get_partition_size(0), 100u);
    EXPECT_EQ(f.get_partition_bv(0), image.data());
    EXPECT_EQ(f.get_data_count(), 100u);
    EXPECT_EQ(f.get_bv_from_address(99), image.data() + 99);
    EXPECT_EQ(f.get_bv_n_bytes_from_address(99), 1u);
    // Past the image, or without one, there is nothing to read.
    EXPECT_EQ(f.get_bv_from_address(100), nullptr);
    EXPECT_EQ(f.get_bv_n_bytes_from_address(100), 0u);
    // An image length with no buffer: every read comes back null with zero bytes.
    TARVIK_FLASH_INFO empty("empty", 100, nullptr, 100);
    EXPECT_EQ(empty.get_bv_from_address(0), nullptr);
    EXPECT_EQ(empty.get_bv_n_bytes_from_address(0), 0u);

    EXPECT_INTERNAL_ERROR(TARVIK_FLASH_INFO("", 1, nullptr, 0), "!name.empty()");
    EXPECT_INTERNAL_ERROR(f.set_name(""), "!name.empty()");
}

// What an examine read back replaces the host's image; an image larger than the flash must not
// leave the descriptor claiming bytes past the buffer it now holds.
TEST_F(FlashInfoTest, AnOwnedBufferBoundsTheImage) {
    std::vector<u8> image(0x3000, 0xA5);
    // Owned buffers smaller than, equal to and larger than the 0x3000-byte image; the held count
    // is the smaller of the two, e.g. 0x1000 for the first and 0x3000 for the last.
    for (const u64 owned : {u64{0x1000}, u64{0x3000}, u64{0x4000}}) {
        TARVIK_FLASH_INFO_QSPI q("qspi", 0x4000, image.data(), 0x3000, 0, 1);
        // The zero-filled buffer is never deleted here; the descriptor keeps it in place of the
        // host image.
        q.set_owned_bv(new u8[owned](), owned);
        const u64 held = std::min<u64>(owned, 0x3000);
        EXPECT_EQ(q.get_qword_bv_n_bytes(), held) << owned;
        EXPECT_EQ(q.get_bv_n_bytes_from_address(0), held) << owned;
        EXPECT_EQ(q.get_bv_from_address(held), nullptr) << owned;
        // The byte just before the held count is readable, the one at it is not.
        EXPECT_NE(q.get_bv_from_address(held - 1), nullptr) << owned;
    }
}

TEST_F(FlashInfoTest, QspiStartAndByteCountSettings) {
    std::vector<u8> image(0x100000);
    TARVIK_FLASH_INFO_QSPI q("qspi", 0x100000, image.data(), 0x100000, 0x20000, 1);
    // Defaults with no settings: data is counted in 4-byte words but addressed per byte.
    EXPECT_EQ(q.get_id_mask(), 0xFFFFFFu);
    EXPECT_EQ(q.get_sector_size_n_bytes(), 65536u);
    EXPECT_EQ(q.get_page_size_n_bytes(), 256u);
    EXPECT_EQ(q.get_data_count_size(), 4u);
    EXPECT_EQ(q.get_address_step_size(), 1u);

    // Debug output is captured from here so the printed start and count can be compared.
    msg_test::set_debug(true);
    EXPECT_EQ(q.get_start_address(), 0x20000u);
    // The whole image from 0x20000 runs past the data.
    EXPECT_INTERNAL_ERROR(q.get_qword_bv_n_bytes(), "Start address + byte count has exceeds the bv size");
    EXPECT_EQ(msg_test::debug_lines(),
              (std::vector<std::string>{"QSPI start address = 0x00020000", "QSPI total byte count = 0x00100000",
                                        "QSPI start address = 0x00020000"}));

    const struct {
        const char* start;  // setting, or null
        const char* count;
        // expected_words is the byte count in whole 4-byte words, as the partition size reports
        // it.
        u32 expected_start, expected_count, expected_end, expected_words;
    } cases[] = {
        {nullptr, "0x10000", 0x20000, 0x10000, 0x30000, 0x4000},
        {nullptr, "10", 0x20000, 10, 0x20008, 2},        // the count rounds down to whole words
        {"0x1000", "0x100", 0x1000, 0x100, 0x1100, 0x40},
        {"0", "0xE0000", 0x20000, 0xE0000, 0x100000, 0x38000},  // a start of 0 is "not set"
    };
    for (const auto& c : cases) {
        // Reset so a start address set by one case does not carry into the next.
        cfg_test::reset();
        if (c.start) cfg_test::set("PGM_QSPI_START_ADDRESS", c.start);
        cfg_test::set("PGM_QSPI_BYTE_COUNT", c.count);
        EXPECT_EQ(q.get_start_address(), c.expected_start) << c.count;
        EXPECT_EQ(q.get_qword_bv_n_bytes(), c.expected_count) << c.count;
        EXPECT_EQ(q.get_bv_n_bytes(), c.expected_count) << c.count;
        EXPECT_EQ(q.get_partition_address(0), c.expected_start) << c.count;
        EXPECT_EQ(q.get_partition_size(0), c.expected_words) << c.count;
        EXPECT_EQ(q.get_end_address(), c.expected_end) << c.count;
        // The data count is the whole image's, whatever the settings say.
        EXPECT_EQ(q.get_data_count(), 0x40000u) << c.count;
    }

    msg_test::clear_debug();
    cfg_test::set("PGM_QSPI_START_ADDRESS", "0x1000");
    cfg_test::set("PGM_QSPI_BYTE_COUNT", "0x100");
    // With both values taken from the settings, one call prints the count first, then the start,
    // each marked as overwritten.
    q.get_bv_n_bytes();
    EXPECT_EQ(msg_test::debug_lines(),
              (std::vector<std::string>{"QSPI total byte count = 0x00000100 (overwrite by ini)",
                                        "QSPI start address = 0x00001000 (overwrite by ini)"}));

    // The range check holds near the top of the 32-bit range too, where start + count would wrap
    // round to a small number in 32 bits.
    for (const char* start : {"0x7FFFFFFF", "0xFFFFFF00", "0xFFFFFFFF"}) {
        cfg_test::set("PGM_QSPI_START_ADDRESS", start);
        // 0x7FFFFFFF is out of range plainly; 0xFFFFFF00 + 0x100 would wrap to 0 and 0xFFFFFFFF +
        // 0x100 to 0xFF, and both must still fail.
        EXPECT_INTERNAL_ERROR(q.get_qword_bv_n_bytes(), "exceeds the bv size");
    }
    // A QSPI descriptor has only partition 0.
    EXPECT_INTERNAL_ERROR(q.get_partition_size(1), "partition_index == 0");
    EXPECT_INTERNAL_ERROR(q.get_partition_address(1), "partition_index == 0");
}

TEST_F(FlashInfoTest, SdmmcAddressesSizesAndData) {
    std::vector<u8> boot(512), image(0x200000);
    TARVIK_FLASH_INFO_SDMMC card("card", 0x40000000, nullptr, 0);
    // Without partitions the card has no range and no data.
    EXPECT_EQ(card.get_sector_bytes(), 512u);
    EXPECT_EQ(card.get_start_address(), 0u);
    EXPECT_EQ(card.get_end_address(), 0u);
    EXPECT_EQ(card.get_bv_from_address(0), nullptr);

    // Partitions are given in bytes and out of address order; the getters report 512-byte sectors,
    // so 0x100000 bytes becomes sector 2048 and 0x200000 bytes becomes 4096 sectors.
    card.add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(image.data(), 0x100000, 0x200000));
    card.add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(boot.data(), 0, 512));
    card.add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(nullptr, 0x400000, 0x1000));
    EXPECT_EQ(card.get_partition_count(), 3u);
    EXPECT_EQ(card.get_start_address(), 0u);
    EXPECT_EQ(card.get_end_address(), 0x2000u);  // the last partition's start sector
    EXPECT_EQ(card.get_partition_address(0), 2048u);
    EXPECT_EQ(card.get_partition_size(0), 4096u);
    EXPECT_EQ(card.get_partition_bv(1), boot.data());
    // The totals count the data-less partition too: 0x200000 + 512 + 0x1000 bytes, or 4096 + 1 + 8
    // sectors.
    EXPECT_EQ(card.get_total_data_bytes(), 0x201200u);
    EXPECT_EQ(card.get_total_data_sectors(), 4096u + 1 + 8);
    // Both sizes are one sector, since card addresses step by sector.
    EXPECT_EQ(card.get_address_step_size(), 512u);
    EXPECT_EQ(card.get_data_count_size(), 512u);

    // Each read names a sector; the pointer lands that many sectors into its partition's buffer
    // and the count runs to that partition's end, e.g. sector 2049 is 512 bytes into the image
    // with 0x200000 - 512 left.
    const struct {
        u64 sector;
        const u8* data;
        u64 available;
    } reads[] = {
        {0, boot.data(), 512},
        {1, nullptr, 0},  // between partitions
        {2048, image.data(), 0x200000},
        {2049, image.data() + 512, 0x200000 - 512},
        {2048 + 4095, image.data() + 0x200000 - 512, 512},
        {2048 + 4096, nullptr, 0},
        {0x2000, nullptr, 0},  // a partition without data
        {0x100000000ull + 2048, nullptr, 0},
    };
    // Sector 0x100000000 + 2048 must not fold onto sector 2048 as a 32-bit value would.
    for (const auto& r : reads) {
        EXPECT_EQ(card.get_bv_from_address(r.sector), r.data) << r.sector;
        EXPECT_EQ(card.get_bv_n_bytes_from_address(r.sector), r.available) << r.sector;
    }

    const char* range = "partition_index < m_flash_partition_info_list.size()";
    // With three partitions, index 3 is the first bad one for every partition getter.
    EXPECT_INTERNAL_ERROR(card.get_partition_address(3), range);
    EXPECT_INTERNAL_ERROR(card.get_partition_size(3), range);
    EXPECT_INTERNAL_ERROR(card.get_partition_bv(3), range);
    EXPECT_INTERNAL_ERROR(card.get_flash_partition_info(3), range);

    // Copies hold their own partition records.
    TARVIK_FLASH_INFO_SDMMC copy(card);
    EXPECT_NE(copy.get_flash_partition_info(0), card.get_flash_partition_info(0));
    // The copied record still points at the same image buffer.
    EXPECT_EQ(copy.get_bv_from_address(2049), image.data() + 512);
    const u32 id[4] = {1, 2, 3, 4};
    card.set_device_id(id);
    // Assignment brings over the device id and all three partitions.
    copy = card;
    EXPECT_EQ(copy.get_device_id()[3], 4u);
    EXPECT_EQ(copy.get_partition_count(), 3u);
}

TEST_F(FlashInfoTest, PartitionTableFromFirstSector) {
    using tarvik_test::PARTITION_SECTOR;
    const std::vector<std::pair<u64, u64>> two = {{0x100000, 0x200000}, {0x400000, 0x80000}};
    // Each case starts from the two good entries and changes one thing in the built sector.
    auto with = [&](auto change) {
        PARTITION_SECTOR s;
        s.entries = two;
        change(s);
        return s;
    };
    // Lengths count 16 bytes per entry (32 for two, 432 for 27); 24 is not whole entries, and 448
    // or 496 are refused even when the CRC matches.
    const struct {
        const char* what;
        PARTITION_SECTOR sector;
        // Only a missing signature or a missing 0xA2 type returns false; a bad table returns true
        // with an error text, and read says whether the list was rebuilt.
        bool result;
        const char* error;
        bool read;
    } cases[] = {
        {"good, L = 32", with([](PARTITION_SECTOR&) {}), true, "", true},
        {"swapped signature", with([](PARTITION_SECTOR& s) { s.swapped_signature = true; }), true, "", true},
        {"no signature", with([](PARTITION_SECTOR& s) { s.signature = false; }), false, "No MBR table found in flash",
         false},
        {"no 0xA2 type", with([](PARTITION_SECTOR& s) { s.type_a2 = false; }), false,
         "No valid partition type (0xA2) found in flash", false},
        {"no magic", with([](PARTITION_SECTOR& s) { s.magic = 0x5054626D; }), true, "No partition info found in flash",
         false},
        {"bad CRC", with([](PARTITION_SECTOR& s) { s.bad_crc = true; }), true, "Partition info is corrupted", false},
        {"L = 0xFFFF", with([](PARTITION_SECTOR& s) { s.length = 0xFFFF; }), true, "Partition info is corrupted",
         false},
        {"L not whole entries", with([](PARTITION_SECTOR& s) { s.length = 24; }), true, "Partition info is corrupted",
         false},
        {"L = 448, valid CRC past 446", with([](PARTITION_SECTOR& s) { s.length = 448; }), true,
         "Partition info is corrupted", false},
        {"L = 496, valid CRC at the sector's end", with([](PARTITION_SECTOR& s) { s.length = 496; }), true,
         "Partition info is corrupted", false},
        {"address + size wraps", with([](PARTITION_SECTOR& s) { s.entries[1] = {0xFFFFFFFFFFFFFE00ull, 0x400}; }),
         true, "Partition info is corrupted", false},
        {"beyond 32-bit sectors", with([](PARTITION_SECTOR& s) { s.entries[1] = {0x1FFFFFFFE00ull, 0x400}; }), true,
         "Partition info is corrupted", false},
        {"no entries, L = 0", with([](PARTITION_SECTOR& s) { s.entries.clear(); }), true, "", true},
        {"27 entries, L = 432", with([](PARTITION_SECTOR& s) {
             s.entries.clear();
             for (u64 i = 0; i < 27; ++i) s.entries.push_back({(i + 1) << 20, 512 * (i + 1)});
         }),
         true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> image(64);
        TARVIK_FLASH_INFO_SDMMC card("card", 0x40000000, nullptr, 0);
        // A partition with data that any failed parse must leave as the only one.
        card.add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(image.data(), 0x800, 64));
        const std::vector<u8> sector = c.sector.build();
        // The error starts stale so a success is seen to clear it to empty.
        std::string error = "stale";
        EXPECT_EQ(card.get_flash_partition_info_from_mbr(sector.data(), error), c.result);
        EXPECT_EQ(error, c.error);
        if (!c.read) {
            // Every failure, whichever value it returns, leaves the earlier list as it was.
            ASSERT_EQ(card.get_partition_count(), 1u);
            EXPECT_EQ(card.get_partition_bv(0), image.data());
            continue;
        }
        // The sector itself, then each entry, none with data.
        ASSERT_EQ(card.get_partition_count(), 1 + c.sector.entries.size());
        EXPECT_EQ(card.get_flash_partition_info(0)->get_address(), 0u);
        EXPECT_EQ(card.get_flash_partition_info(0)->get_size(), 512u);
        for (size_t i = 0; i < c.sector.entries.size(); ++i) {
            const TARVIK_FLASH_PARTITION_INFO* p = card.get_flash_partition_info(u32(i + 1));
            EXPECT_EQ(p->get_address(), c.sector.entries[i].first);
            EXPECT_EQ(p->get_size(), c.sector.entries[i].second);
            EXPECT_EQ(p->get_bv(), nullptr);
        }
    }

    TARVIK_FLASH_INFO_SDMMC card("card", 0, nullptr, 0);
    std::string error;
    // A null sector pointer is an internal error, not an error string.
    EXPECT_INTERNAL_ERROR(card.get_flash_partition_info_from_mbr(nullptr, error), "mbr");

    // Each entry fits the 32-bit sector range, their sum does not: the sector total stops at the top.
    PARTITION_SECTOR huge;
    // Each entry is 2^40 bytes, or 2^31 sectors; three of them plus the first sector pass
    // 0xFFFFFFFF, so the sector total is held at the top while the byte total stays exact.
    huge.entries.assign(3, {0, u64(1) << 40});
    ASSERT_TRUE(card.get_flash_partition_info_from_mbr(huge.build().data(), error));
    ASSERT_EQ(error, "");
    EXPECT_EQ(card.get_total_data_bytes(), 512 + 3 * (u64(1) << 40));
    EXPECT_EQ(card.get_total_data_sectors(), 0xFFFFFFFFu);
}

}  // namespace
