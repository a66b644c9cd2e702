// Flash database of the host: the flash devices a programmer knows, per device family, looked up
// by name or by JEDEC ID. The database owns its records; callers keep plain pointers, valid until
// the records are replaced (flashcat_test) or the process ends.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host_export.h"

// Serial flashes carry the commands of each programming stage as action lists.
enum GFPDB_ACT_TYPE : uint32_t {
    GFPDB_ACT_TYPE_WRITE_REG = 0,
    GFPDB_ACT_TYPE_READ_REG = 1,
    GFPDB_ACT_TYPE_WRITE_DATA = 2,
    GFPDB_ACT_TYPE_READ_DATA = 3,
    GFPDB_ACT_TYPE_ERASE = 4,
    GFPDB_ACT_TYPE_CUSTOM = 5,
};

// Field numbers run across the action types: Write Register 0-4, Read Register 5-12, Write Data
// 13-20, Read Data 21-30, Erase 31-37 (see the action-list vocabulary of the library). A field
// holds text; numbers are decimal or 0x-hex, byte strings hex bytes separated by blanks
// ("0x03 0x00" or "03 00").
class HOST_API GFPDB_ACTION {
public:
    explicit GFPDB_ACTION(GFPDB_ACT_TYPE type);
    virtual ~GFPDB_ACTION();

    virtual GFPDB_ACT_TYPE get_action_type() const;
    // The field's text; empty when the action does not give it.
    virtual std::string get_field_text(uint32_t field) const;
    // The field as a number; 0 when absent or not a number.
    virtual uint32_t get_field_u32(uint32_t field) const;
    // The field's bytes in a new[] buffer the caller frees with delete[]; null and 0 when the field
    // is absent or holds no byte.
    virtual uint8_t* get_field_bytes(uint32_t field, uint32_t* n_bytes) const;
    void set_field(uint32_t field, std::string text);

private:
    GFPDB_ACT_TYPE m_type;
    std::vector<std::pair<uint32_t, std::string>> m_fields;
};

// The actions of one stage (0 Initialization, 1 Program, 2 Erase, 3 Verify/Blank-Check/Examine,
// 4 Termination), in order. The group owns its actions.
class HOST_API GFPDB_STAGE_GROUP {
public:
    explicit GFPDB_STAGE_GROUP(uint32_t stage);
    virtual ~GFPDB_STAGE_GROUP();
    GFPDB_STAGE_GROUP(const GFPDB_STAGE_GROUP&) = delete;
    GFPDB_STAGE_GROUP& operator=(const GFPDB_STAGE_GROUP&) = delete;

    virtual uint32_t get_stage() const;
    virtual std::vector<GFPDB_ACTION*>* get_action_list();
    GFPDB_ACTION* add_action(GFPDB_ACT_TYPE type);

private:
    uint32_t m_stage;
    std::vector<GFPDB_ACTION*> m_actions;
};

// One flash device of the database.
class HOST_API GFPDB_FLASH {
public:
    GFPDB_FLASH(std::string name, uint64_t size_n_bytes, uint32_t id, uint32_t id_mask);
    virtual ~GFPDB_FLASH();
    GFPDB_FLASH(const GFPDB_FLASH&) = delete;
    GFPDB_FLASH& operator=(const GFPDB_FLASH&) = delete;

    virtual const std::string& get_name() const;
    // Flashes and cards outgrow 32 bits; both read the whole size.
    virtual uint64_t get_size_n_bytes() const;
    virtual uint64_t get_qword_size_n_bytes() const;
    // The expected JEDEC ID (manufacturer in the low byte); its mask goes to `mask` when given.
    // `significant` asks for the bits the database compares; the stand-in keeps only those.
    virtual uint32_t get_id(bool significant, uint32_t* mask) const;
    // True when `id` is this flash's under both its own mask and `mask`.
    bool matches_id(uint32_t id, uint32_t mask) const;

    // Serial flashes. Density as text ("128Mb"); the stage groups (`kind` is accepted for the
    // host's interface, 0 asks for all); text attributes 1 the ID as text, 2 the I/O voltage;
    // integer attributes 1 the expected ID (mask to `mask`), 4 the die count, 5 the dummy clock
    // cycles, 6 those in x4 mode. An attribute the record does not hold is empty or 0.
    virtual const std::string& get_density() const;
    virtual std::vector<GFPDB_STAGE_GROUP*>* get_stage_groups(uint32_t kind);
    virtual std::string get_text_attribute(uint32_t number) const;
    virtual uint32_t get_int_attribute(uint32_t number, uint32_t* mask) const;
    void set_density(std::string density) { m_density = std::move(density); }
    void set_io_voltage(std::string v) { m_io_voltage = std::move(v); }
    void set_dummy_cycles(uint32_t cycles, uint32_t cycles_x4) {
        m_dummy = cycles;
        m_dummy_x4 = cycles_x4;
    }
    void set_die_count(uint32_t n) { m_die_count = n; }
    // The group of a stage, made when the record has none.
    GFPDB_STAGE_GROUP* stage_group(uint32_t stage);

private:
    std::string m_density;
    std::string m_io_voltage;
    uint32_t m_dummy = 0;
    uint32_t m_dummy_x4 = 0;
    uint32_t m_die_count = 1;
    std::vector<GFPDB_STAGE_GROUP*> m_groups;

    std::string m_name;
    uint64_t m_size_n_bytes = 0;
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
    // The first flash of exactly that size, or null (SD/MMC cards are known by their size).
    virtual GFPDB_FLASH* find_by_size(uint64_t size_n_bytes) const;
    size_t get_flash_count() const { return m_flashes.size(); }
    GFPDB_FLASH* get_flash(size_t index) const;

private:
    friend struct GFPDB_STATE;
    uint32_t m_family = 0;
    std::vector<GFPDB_FLASH*> m_flashes;
};

class HOST_API GFPDB_HELPER {
public:
    // The manager of a device family (10 QSPI and serial flash, 53 SD/MMC cards), or null for a family the database
    // does not hold. `reload` is accepted for the host's interface; the stand-in keeps its records.
    static GFPDB_MGR* get_flash_manager(uint32_t family, bool reload);
};

namespace flashcat_test {
// Adds a flash to a family's manager, replacing one of the same name; the family's manager is
// created when it has none.
HOST_API GFPDB_FLASH* add_flash(uint32_t family, const std::string& name, uint64_t size_n_bytes, uint32_t id,
                                uint32_t id_mask);
// Removes a flash by name; false when there was none.
HOST_API bool remove_flash(uint32_t family, const std::string& name);
// Drops every family but the built-in records, which come back as they were.
HOST_API void reset();
// Appends an action to a stage of a flash with its fields given as (number, text).
HOST_API GFPDB_ACTION* add_action(GFPDB_FLASH* flash, uint32_t stage, GFPDB_ACT_TYPE type,
                                  const std::vector<std::pair<uint32_t, std::string>>& fields);
// Appends a Custom action named `name` ("start", "end") to a stage.
HOST_API GFPDB_ACTION* add_marker(GFPDB_FLASH* flash, uint32_t stage, const std::string& name);
}  // namespace flashcat_test
