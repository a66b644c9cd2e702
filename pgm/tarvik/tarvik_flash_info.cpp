/*
 * Implements the flash descriptors that tell the engines where programming data lives and how it
 * is addressed. The base descriptor covers one byte-addressed image, either borrowed from the host
 * or owned after set_owned_bv; m_bv_owned records which, and only an owned buffer is ever freed.
 * The QSPI descriptor counts its data in 4-byte words and lets the settings PGM_QSPI_START_ADDRESS
 * and PGM_QSPI_BYTE_COUNT override its start and length, rereading them on every call. The SD/MMC
 * descriptor addresses whole sectors, owns a list of partition records, and can rebuild that list
 * from a partition table read out of the card's first sector.
 */
#include "tarvik_flash_info.h"

#include <algorithm>
#include <utility>

#include "cmx_settings.h"
#include "prg_shared.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// Layout of the partition table in a card's first sector.
constexpr u32 MBR_SIZE = 512;
constexpr u32 PARTITION_TABLE_MAGIC = 0x5054626C;
constexpr u32 PARTITION_TABLE_ENTRY_OFFSET = 8;
constexpr u32 PARTITION_TABLE_ENTRY_SIZE = 16;
constexpr u32 PARTITION_TABLE_LIMIT = 446;  // the standard partition entries start here
// The type byte of each of the four standard 16-byte partition entries, at offset 4 of each entry
// from 446.
constexpr u32 PARTITION_TYPE_OFFSETS[] = {450, 466, 482, 498};
constexpr u8 PARTITION_TYPE = 0xA2;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TARVIK_FLASH_INFO

TARVIK_FLASH_INFO::TARVIK_FLASH_INFO(std::string name, u64 size_n_bytes, u8* bv, u64 bv_n_bytes)
    : m_name(name), m_size_n_bytes(size_n_bytes), m_bv_n_bytes(bv_n_bytes), m_bv(bv) {
    TARVIK_ASSERT(!name.empty());
}

TARVIK_FLASH_INFO::~TARVIK_FLASH_INFO() { free_owned_bv(); }

// A borrowed buffer is shared by pointer; an owned one is duplicated, so each descriptor frees
// only its own bytes.
TARVIK_FLASH_INFO::TARVIK_FLASH_INFO(const TARVIK_FLASH_INFO& other)
    : m_name(other.m_name),
      m_size_n_bytes(other.m_size_n_bytes),
      m_bv_n_bytes(other.m_bv_n_bytes),
      m_bv(other.m_bv) {
    if (other.m_bv_owned) {
        m_bv = new u8[other.m_bv_owned_n_bytes];
        std::copy(other.m_bv, other.m_bv + other.m_bv_owned_n_bytes, m_bv);
        m_bv_owned = true;
        m_bv_owned_n_bytes = other.m_bv_owned_n_bytes;
    }
}

TARVIK_FLASH_INFO& TARVIK_FLASH_INFO::operator=(const TARVIK_FLASH_INFO& other) {
    if (this == &other) return *this;
    // Building the copy first means a failing new[] leaves this descriptor untouched; its owned
    // buffer is freed only once the duplicate exists.
    TARVIK_FLASH_INFO copy(other);
    free_owned_bv();
    m_name = copy.m_name;
    m_size_n_bytes = copy.m_size_n_bytes;
    m_bv_n_bytes = copy.m_bv_n_bytes;
    m_bv = copy.m_bv;
    m_bv_owned = copy.m_bv_owned;
    m_bv_owned_n_bytes = copy.m_bv_owned_n_bytes;
    // The buffer now belongs to this descriptor.
    copy.m_bv_owned = false;
    return *this;
}

// Leaves m_bv pointing where it did; each caller here either replaces it straight away or is the
// destructor.
void TARVIK_FLASH_INFO::free_owned_bv() {
    if (m_bv_owned) delete[] m_bv;
    m_bv_owned = false;
    m_bv_owned_n_bytes = 0;
}

void TARVIK_FLASH_INFO::set_bv(u8* bv) {
    // Handing back the current pointer keeps its ownership, so the buffer is neither freed nor
    // turned into a borrowed one.
    if (bv == m_bv) return;
    free_owned_bv();
    m_bv = bv;
}

void TARVIK_FLASH_INFO::set_owned_bv(u8* bv, u64 n_bytes) {
    // For the same pointer only the ownership flag and size change. A null pointer clears
    // ownership and the size, so the destructor frees nothing. Example: a 0x2000-byte image
    // description given a 0x1000-byte buffer ends with m_bv_n_bytes of 0x1000.
    if (bv != m_bv) free_owned_bv();
    m_bv = bv;
    m_bv_owned = bv != nullptr;
    m_bv_owned_n_bytes = bv ? n_bytes : 0;
    // An examine reads the flash, which may be smaller than the image the host described: the
    // descriptor never claims more image than the buffer it now holds.
    if (bv && m_bv_n_bytes > n_bytes) m_bv_n_bytes = n_bytes;
}

void TARVIK_FLASH_INFO::set_name(const std::string& name) {
    TARVIK_ASSERT(!name.empty());
    m_name = name;
}

const u8* TARVIK_FLASH_INFO::get_bv_from_address(u64 address) {
    // Addresses are byte offsets into the image; no buffer, or an offset at or past its end, gives
    // null.
    if (!m_bv || address >= m_bv_n_bytes) return nullptr;
    return m_bv + address;
}

u64 TARVIK_FLASH_INFO::get_bv_n_bytes_from_address(u64 address) {
    if (!m_bv || address >= m_bv_n_bytes) return 0;
    return m_bv_n_bytes - address;
}

// Narrows the 64-bit byte count to 32 bits.
u32 TARVIK_FLASH_INFO::get_bv_n_bytes() { return u32(m_bv_n_bytes); }
u64 TARVIK_FLASH_INFO::get_qword_bv_n_bytes() { return m_bv_n_bytes; }
// The base descriptor is a single partition at 0 spanning the whole image, stepped and counted one
// byte at a time.
u32 TARVIK_FLASH_INFO::get_start_address() { return 0; }
u32 TARVIK_FLASH_INFO::get_end_address() { return u32(m_bv_n_bytes); }
u32 TARVIK_FLASH_INFO::get_partition_count() { return 1; }
u32 TARVIK_FLASH_INFO::get_partition_address(u32) { return 0; }
u32 TARVIK_FLASH_INFO::get_partition_size(u32) { return u32(m_bv_n_bytes); }
const u8* TARVIK_FLASH_INFO::get_partition_bv(u32) { return m_bv; }
u32 TARVIK_FLASH_INFO::get_address_step_size() { return 1; }
u32 TARVIK_FLASH_INFO::get_data_count_size() { return 1; }
// Counts the whole image, whatever part of it the settings select.
u32 TARVIK_FLASH_INFO::get_data_count() { return u32(m_bv_n_bytes / get_data_count_size()); }

// ---------------------------------------------------------------------------------------------
// TARVIK_FLASH_INFO_QSPI

TARVIK_FLASH_INFO_QSPI::TARVIK_FLASH_INFO_QSPI(std::string name, u32 size_n_bytes, u8* bv, u32 bv_n_bytes,
                                               u32 start_address, u32 cascaded_count)
    : TARVIK_FLASH_INFO(std::move(name), size_n_bytes, bv, bv_n_bytes),
      m_start_address(start_address),
      m_cascaded_count(cascaded_count) {}

// Narrows the settings-adjusted count from get_qword_bv_n_bytes, so the overrides also apply here.
u32 TARVIK_FLASH_INFO_QSPI::get_bv_n_bytes() { return u32(get_qword_bv_n_bytes()); }

// Read on every call so a changed setting applies to the next operation. A setting of 0 means
// "not set": it cannot force the start address to 0.
u32 TARVIK_FLASH_INFO_QSPI::get_start_address() {
    const u32 setting = u32(cfg_get_int_value("PGM_QSPI_START_ADDRESS", 0));
    if (setting != 0) {
        tarvik_debug_printf(2, "QSPI start address = 0x%08x (overwrite by ini)", setting);
        return setting;
    }
    tarvik_debug_printf(2, "QSPI start address = 0x%08x", m_start_address);
    return m_start_address;
}

u64 TARVIK_FLASH_INFO_QSPI::get_qword_bv_n_bytes() {
    // The count starts as the image size and is replaced by PGM_QSPI_BYTE_COUNT when that setting
    // is nonzero.
    u64 count = m_bv_n_bytes;
    const u32 setting = u32(cfg_get_int_value("PGM_QSPI_BYTE_COUNT", 0));
    if (setting != 0) {
        count = setting;
        tarvik_debug_printf(2, "QSPI total byte count = 0x%08x (overwrite by ini)", setting);
    } else {
        tarvik_debug_printf(2, "QSPI total byte count = 0x%08x", u32(count));
    }
    // get_start_address applies its own override, so both checks below see the effective start.
    const u64 start = get_start_address();
    // Written so that neither side can wrap around.
    if (count > m_bv_n_bytes || start > m_bv_n_bytes - count) {
        // Example: with a 0x100-byte image, start 0x80 and count 0x100, the count alone exceeds
        // the image; with count 0x90 the start 0x80 exceeds 0x100 - 0x90 = 0x70.
        TARVIK_INTERNAL_ERROR("Start address + byte count has exceeds the bv size");
    }
    return count;
}

// Makes the same check as get_qword_bv_n_bytes from the same settings, but returns a message
// instead of raising an internal error and prints no debug lines; the empty string means the range
// fits.
std::string TARVIK_FLASH_INFO_QSPI::get_range_error() {
    const u32 start_setting = u32(cfg_get_int_value("PGM_QSPI_START_ADDRESS", 0));
    const u32 count_setting = u32(cfg_get_int_value("PGM_QSPI_BYTE_COUNT", 0));
    const u64 start = start_setting != 0 ? start_setting : m_start_address;
    const u64 count = count_setting != 0 ? count_setting : m_bv_n_bytes;
    if (count <= m_bv_n_bytes && start <= m_bv_n_bytes - count) return std::string();
    return tarvik_format_text("Start address 0x%08llX and byte count 0x%08llX (PGM_QSPI_START_ADDRESS, "
                              "PGM_QSPI_BYTE_COUNT) select data past the end of the flash image file (0x%08llX bytes)",
                              static_cast<unsigned long long>(start), static_cast<unsigned long long>(count),
                              static_cast<unsigned long long>(m_bv_n_bytes));
}

// The first address after the data: the byte count rounds down to whole words.
u32 TARVIK_FLASH_INFO_QSPI::get_end_address() {
    // Example: start 0x1000 and 10 bytes give a partition size of 10 / 4 = 2 words; with a ratio
    // of 4 / 1 = 4 the end is 0x1000 + 8 = 0x1008, and the 2 trailing bytes are dropped.
    const u32 count = get_partition_count();
    TARVIK_ASSERT(count != 0);
    const u32 ratio = get_data_count_size() / get_address_step_size();
    return get_partition_address(count - 1) + get_partition_size(count - 1) * ratio;
}

u32 TARVIK_FLASH_INFO_QSPI::get_partition_address(u32 partition_index) {
    // QSPI data is one partition; any other index is an assertion failure.
    TARVIK_ASSERT(partition_index == 0);
    return get_start_address();
}

// In 32-bit words.
u32 TARVIK_FLASH_INFO_QSPI::get_partition_size(u32 partition_index) {
    TARVIK_ASSERT(partition_index == 0);
    return get_bv_n_bytes() / get_data_count_size();
}

u32 TARVIK_FLASH_INFO_QSPI::get_data_count_size() { return 4; }

// ---------------------------------------------------------------------------------------------
// TARVIK_FLASH_INFO_SDMMC

TARVIK_FLASH_INFO_SDMMC::TARVIK_FLASH_INFO_SDMMC(std::string name, u64 size_n_bytes, u8* bv, u64 bv_n_bytes)
    : TARVIK_FLASH_INFO(std::move(name), size_n_bytes, bv, bv_n_bytes) {
    // Every sector conversion below divides by the sector size, so it must not be zero.
    TARVIK_ASSERT(m_sector_size > 0);
}

TARVIK_FLASH_INFO_SDMMC::~TARVIK_FLASH_INFO_SDMMC() { clear_partitions(); }

// Partition records are duplicated, so each descriptor deletes only its own.
TARVIK_FLASH_INFO_SDMMC::TARVIK_FLASH_INFO_SDMMC(const TARVIK_FLASH_INFO_SDMMC& other)
    : TARVIK_FLASH_INFO(other),
      m_sector_size(other.m_sector_size),
      m_device_type(other.m_device_type),
      m_bus_width(other.m_bus_width),
      m_clock_freq_khz(other.m_clock_freq_khz),
      m_erase_group_bytes(other.m_erase_group_bytes) {
    set_device_id(other.m_device_id);
    m_flash_partition_info_list.reserve(other.m_flash_partition_info_list.size());
    for (const auto* p : other.m_flash_partition_info_list) {
        m_flash_partition_info_list.push_back(new TARVIK_FLASH_PARTITION_INFO(*p));
    }
}

// Everything is taken from a full copy first; swapping the partition lists then leaves the old
// records to the copy, whose destructor deletes them.
TARVIK_FLASH_INFO_SDMMC& TARVIK_FLASH_INFO_SDMMC::operator=(const TARVIK_FLASH_INFO_SDMMC& other) {
    if (this != &other) {
        TARVIK_FLASH_INFO_SDMMC copy(other);
        TARVIK_FLASH_INFO::operator=(copy);
        m_sector_size = copy.m_sector_size;
        m_device_type = copy.m_device_type;
        set_device_id(copy.m_device_id);
        m_bus_width = copy.m_bus_width;
        m_clock_freq_khz = copy.m_clock_freq_khz;
        m_erase_group_bytes = copy.m_erase_group_bytes;
        m_flash_partition_info_list.swap(copy.m_flash_partition_info_list);
    }
    return *this;
}

void TARVIK_FLASH_INFO_SDMMC::clear_partitions() {
    for (auto* p : m_flash_partition_info_list) delete p;
    m_flash_partition_info_list.clear();
}

void TARVIK_FLASH_INFO_SDMMC::set_device_id(const u32* id) {
    TARVIK_ASSERT(id);
    // Reads exactly four 32-bit words from id.
    for (int i = 0; i < 4; ++i) m_device_id[i] = id[i];
}

// The address is a sector index. The first partition in list order whose sectors contain it wins
// when partitions overlap; one smaller than a sector spans no sectors and never matches.
const TARVIK_FLASH_PARTITION_INFO* TARVIK_FLASH_INFO_SDMMC::find_partition(u64 address) const {
    for (const auto* p : m_flash_partition_info_list) {
        const u64 first = p->get_address() / m_sector_size;
        const u64 count = p->get_size() / m_sector_size;
        if (first <= address && address - first < count) return p;
    }
    return nullptr;
}

const u8* TARVIK_FLASH_INFO_SDMMC::get_bv_from_address(u64 address) {
    const TARVIK_FLASH_PARTITION_INFO* p = find_partition(address);
    if (!p || !p->get_bv()) return nullptr;
    // Example: sector size 512, partition at byte 0x100000 (sector 2048); sector 2050 lies 2
    // sectors in, so 1024 bytes into the partition's buffer.
    return p->get_bv() + (address - p->get_address() / m_sector_size) * m_sector_size;
}

u64 TARVIK_FLASH_INFO_SDMMC::get_bv_n_bytes_from_address(u64 address) {
    const TARVIK_FLASH_PARTITION_INFO* p = find_partition(address);
    if (!p || !p->get_bv()) return 0;
    // The bytes left in the partition from the start of that sector, or 0 without a partition or
    // buffer.
    return p->get_size() - (address - p->get_address() / m_sector_size) * m_sector_size;
}

u32 TARVIK_FLASH_INFO_SDMMC::get_start_address() {
    // With no partitions the start is sector 0; otherwise the lowest partition byte address, in
    // sectors.
    if (m_flash_partition_info_list.empty()) return 0;
    u64 lowest = m_flash_partition_info_list.front()->get_address();
    for (const auto* p : m_flash_partition_info_list) lowest = std::min(lowest, p->get_address());
    return u32(lowest / m_sector_size);
}

// The start of the last partition, not the end of its data.
u32 TARVIK_FLASH_INFO_SDMMC::get_end_address() {
    // With no partitions this stays 0.
    u64 highest = 0;
    for (const auto* p : m_flash_partition_info_list) highest = std::max(highest, p->get_address());
    return u32(highest / m_sector_size);
}

u32 TARVIK_FLASH_INFO_SDMMC::get_partition_count() { return u32(m_flash_partition_info_list.size()); }

u32 TARVIK_FLASH_INFO_SDMMC::get_partition_address(u32 partition_index) {
    // Both the address and size queries assert that the index is inside the list.
    return u32(get_flash_partition_info(partition_index)->get_address() / m_sector_size);
}

u32 TARVIK_FLASH_INFO_SDMMC::get_partition_size(u32 partition_index) {
    return u32(get_flash_partition_info(partition_index)->get_size() / m_sector_size);
}

const u8* TARVIK_FLASH_INFO_SDMMC::get_partition_bv(u32 partition_index) {
    return get_flash_partition_info(partition_index)->get_bv();
}

u32 TARVIK_FLASH_INFO_SDMMC::get_address_step_size() { return m_sector_size; }
u32 TARVIK_FLASH_INFO_SDMMC::get_data_count_size() { return m_sector_size; }

void TARVIK_FLASH_INFO_SDMMC::add_flash_partition_info(TARVIK_FLASH_PARTITION_INFO* info) {
    TARVIK_ASSERT(info);
    m_flash_partition_info_list.push_back(info);
}

TARVIK_FLASH_PARTITION_INFO* TARVIK_FLASH_INFO_SDMMC::get_flash_partition_info(u32 partition_index) {
    TARVIK_ASSERT(partition_index < m_flash_partition_info_list.size());
    return m_flash_partition_info_list[partition_index];
}

u64 TARVIK_FLASH_INFO_SDMMC::get_total_data_bytes() {
    u64 total = 0;
    // Sums byte sizes in 64 bits, so no saturation is needed here.
    for (const auto* p : m_flash_partition_info_list) total += p->get_size();
    return total;
}

// A card's table may list partitions that together hold more sectors than 32 bits count: the sum
// then stops at the largest count instead of wrapping round to a small one.
u32 TARVIK_FLASH_INFO_SDMMC::get_total_data_sectors() {
    u64 total = 0;
    for (const auto* p : m_flash_partition_info_list) {
        // Capping after each step keeps the total from passing 0xFFFFFFFF however many partitions
        // follow.
        total = std::min<u64>(total + p->get_size() / m_sector_size, 0xFFFFFFFF);
    }
    return u32(total);
}

// The sector comes off the card: every length and entry in it is untrusted. The table is
//   [0] magic, [4] entry-area length L (a multiple of 16), [8] L bytes of entries
//   {u64 byte address, u64 byte size}, [8 + L] CRC-32 of bytes [0, 8 + L),
// and must end before the standard partition entries at 446.
bool TARVIK_FLASH_INFO_SDMMC::get_flash_partition_info_from_mbr(const u8* mbr, std::string& error) {
    TARVIK_ASSERT(mbr);
    // Cards hand the sector over in either byte order of the signature's 16-bit word.
    const bool signature = (mbr[510] == 0xAA && mbr[511] == 0x55) || (mbr[510] == 0x55 && mbr[511] == 0xAA);
    if (!signature) {
        error = "No MBR table found in flash";
        // false means the sector is not in the layout looked for at all; the cases below return
        // true with a message instead, and none of them change the partition list.
        return false;
    }
    bool typed = false;
    // One of the four standard entries having the type is enough.
    for (u32 offset : PARTITION_TYPE_OFFSETS) typed = typed || mbr[offset] == PARTITION_TYPE;
    if (!typed) {
        error = "No valid partition type (0xA2) found in flash";
        return false;
    }
    if (PRG_SHARED::get_dword(mbr) != PARTITION_TABLE_MAGIC) {
        error = "No partition info found in flash";
        return true;
    }

    // Only bytes 4 and 5 are read, as a little-endian 16-bit length.
    const u32 length = u32(mbr[4]) | u32(mbr[5]) << 8;
    // 8 + L + 4 must not pass 446, so L is at most 434, and being a multiple of 16 it is at most
    // 432: 27 entries. L = 0 passes and yields only the first-sector partition.
    if (length % PARTITION_TABLE_ENTRY_SIZE != 0 || PARTITION_TABLE_ENTRY_OFFSET + length + 4 > PARTITION_TABLE_LIMIT) {
        error = "Partition info is corrupted";
        return true;
    }
    const u32 stored_crc = PRG_SHARED::get_dword(mbr + PARTITION_TABLE_ENTRY_OFFSET + length);
    // The length is given in bits: 8 * L + 64 covers bytes [0, 8 + L); for L = 32 that is 320
    // bits, or 40 bytes.
    const u32 crc = PRG_SHARED::lsb_calculate_crc32(mbr, 0, 8 * length + 64, 0x80000000, 0xC8DF352F, false, true);
    if (crc != stored_crc) {
        error = "Partition info is corrupted";
        return true;
    }

    // Sector addresses are answered in 32 bits: a partition must end within reach of them.
    const u64 limit = u64(0xFFFFFFFF) * m_sector_size;
    std::vector<TARVIK_FLASH_PARTITION_INFO> entries;
    for (u32 offset = PARTITION_TABLE_ENTRY_OFFSET; offset < PARTITION_TABLE_ENTRY_OFFSET + length;
         offset += PARTITION_TABLE_ENTRY_SIZE) {
        const u64 address = TARVIK_UTIL::read_le64(mbr + offset);
        const u64 size = TARVIK_UTIL::read_le64(mbr + offset + 8);
        // Written as a subtraction so address + size cannot wrap; a partition may end exactly at
        // the limit.
        if (address > limit || size > limit - address) {
            error = "Partition info is corrupted";
            return true;
        }
        entries.emplace_back(nullptr, address, size);
    }

    // The old list is dropped only after every entry has passed, so a corrupt table leaves the
    // previous partitions in place.
    clear_partitions();
    // The first partition always covers the 512-byte first sector itself at address 0, with no
    // data buffer.
    m_flash_partition_info_list.push_back(new TARVIK_FLASH_PARTITION_INFO(nullptr, 0, MBR_SIZE));
    for (const auto& e : entries) m_flash_partition_info_list.push_back(new TARVIK_FLASH_PARTITION_INFO(e));
    error.clear();
    return true;
}
