// Flash database of the host: the flash devices a programmer knows, per device family, looked up
// by name or by JEDEC ID. The database owns its records; callers keep plain pointers, valid until
// the records are replaced (flashcat_test) or the process ends.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host_export.h"

// One flash device of the database.
class HOST_API GFPDB_FLASH {
public:
    GFPDB_FLASH(std::string name, uint32_t size_n_bytes, uint32_t id, uint32_t id_mask);
    virtual ~GFPDB_FLASH();

    virtual const std::string& get_name() const;
    virtual uint32_t get_size_n_bytes() const;
    // The expected JEDEC ID (manufacturer in the low byte); its mask goes to `mask` when given.
    // `significant` asks for the bits the database compares; the stand-in keeps only those.
    virtual uint32_t get_id(bool significant, uint32_t* mask) const;
    // True when `id` is this flash's under both its own mask and `mask`.
    bool matches_id(uint32_t id, uint32_t mask) const;

private:
    std::string m_name;
    uint32_t m_size_n_bytes = 0;
    uint32_t m_id = 0;
    uint32_t m_id_mask = 0;
};

// The flashes of one device family.
class HOST_API GFPDB_MGR {
public:
    explicit GFPDB_MGR(uint32_t family);
    virtual ~GFPDB_MGR();
    GFPDB_MGR(const GFPDB_MGR&) = delete;
    GFPDB_MGR& operator=(const GFPDB_MGR&) = delete;

    uint32_t get_family() const { return m_family; }
    // Whether a flash of that name exists; names compare exactly, or ignoring case when
    // `ignore_case` is set.
    virtual bool has_name(const std::string& name, bool ignore_case) const;
    // The flash of that name, or null.
    virtual GFPDB_FLASH* find_by_name(const std::string& name, bool ignore_case) const;
    // The first flash whose ID matches `id` under its own mask and `mask`, or null.
    virtual GFPDB_FLASH* find_by_id(uint32_t id, uint32_t mask) const;
    size_t get_flash_count() const { return m_flashes.size(); }
    GFPDB_FLASH* get_flash(size_t index) const;

private:
    friend struct GFPDB_STATE;
    uint32_t m_family = 0;
    std::vector<GFPDB_FLASH*> m_flashes;
};

class HOST_API GFPDB_HELPER {
public:
    // The manager of a device family (10 QSPI and serial flash), or null for a family the database
    // does not hold. `reload` is accepted for the host's interface; the stand-in keeps its records.
    static GFPDB_MGR* get_flash_manager(uint32_t family, bool reload);
};

namespace flashcat_test {
// Adds a flash to a family's manager, replacing one of the same name; the family's manager is
// created when it has none.
HOST_API GFPDB_FLASH* add_flash(uint32_t family, const std::string& name, uint32_t size_n_bytes, uint32_t id,
                                uint32_t id_mask);
// Removes a flash by name; false when there was none.
HOST_API bool remove_flash(uint32_t family, const std::string& name);
// Drops every family but the built-in records, which come back as they were.
HOST_API void reset();
}  // namespace flashcat_test
