// Device library of the host: device families and device types.
#pragma once
#include <cstdint>

enum DEV_FAMILY_ENUM : uint32_t {
    DEV_FAMILY_UNKNOWN = 0,
    DEV_FAMILY_QSPI_FLASH = 10,   // serial and QSPI configuration flash
    DEV_FAMILY_SDMMC = 53,        // SD/MMC cards
    DEV_FAMILY_ORMELT = 101,
    DEV_FAMILY_BRISKWATER = 102,
    DEV_FAMILY_COPPERGLADE = 103,
    DEV_FAMILY_GENERIC = 104,
};

typedef uint32_t DEV_DEVICE_ENUM;

#include <string>
#include <vector>

#include "host_export.h"

// One flash of the device library's own list, field by field in the library's record order.
struct PGMDEV_FLASH_RECORD {
    std::string family_name;
    std::string name;
    // The JEDEC ID as the library stores it: bytes 1, 3 and 5 hold the ID's bytes from high to
    // low (capacity, memory type, manufacturer); the bytes between them are the library's own.
    uint8_t id[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    // "NONE" marks a record that ends a search.
    std::string type;
    uint8_t reserved[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t size_n_bits = 0;
    uint32_t sector_size_n_bytes = 0;
    uint8_t options[2] = {0, 0};
    uint32_t timings[3] = {0, 0, 0};
    // Flag bytes; the last one is 0 for a record the programmer must not use.
    uint8_t flags[6] = {0, 0, 0, 0, 0, 1};
    std::string note;

    // The 24-bit ID from the ID field.
    uint32_t get_id() const { return uint32_t(id[1]) << 16 | uint32_t(id[3]) << 8 | id[5]; }
    void set_id(uint32_t value) {
        id[1] = uint8_t(value >> 16);
        id[3] = uint8_t(value >> 8);
        id[5] = uint8_t(value);
    }
    bool is_usable() const { return flags[5] != 0; }
};

// The device library's list of flashes, as a snapshot taken at construction.
class HOST_API PGMDEV_FLASH_MANAGER {
public:
    // `all` includes records of every family; `kind` 1 asks for configuration flashes; the
    // remaining switches ask for obsolete and internal records, which the stand-in has none of.
    PGMDEV_FLASH_MANAGER(bool all, uint32_t kind, bool obsolete, bool internal);
    ~PGMDEV_FLASH_MANAGER();

    uint32_t get_flash_count() const { return uint32_t(m_records.size()); }
    // Null past the end.
    const PGMDEV_FLASH_RECORD* get_flash(uint32_t index) const;

private:
    std::vector<PGMDEV_FLASH_RECORD> m_records;
};

namespace partdb_test {
// Replaces the record of the same name, or appends.
HOST_API void put_flash(const PGMDEV_FLASH_RECORD& record);
// Replaces the whole list (an empty one too).
HOST_API void set_flashes(const std::vector<PGMDEV_FLASH_RECORD>& records);
// The built-in records again.
HOST_API void reset();
}  // namespace partdb_test
