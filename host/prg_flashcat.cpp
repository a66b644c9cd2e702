// Flash database of the host: a few neutral records per family, and the hooks tests use to add
// and replace records.
#include "prg_flashcat.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

GFPDB_FLASH::GFPDB_FLASH(std::string name, uint64_t size_n_bytes, uint32_t id, uint32_t id_mask)
    : m_name(std::move(name)), m_size_n_bytes(size_n_bytes), m_id(id & id_mask), m_id_mask(id_mask) {}

GFPDB_FLASH::~GFPDB_FLASH() {
    for (GFPDB_STAGE_GROUP* g : m_groups) delete g;
}

const std::string& GFPDB_FLASH::get_density() const { return m_density; }

std::vector<GFPDB_STAGE_GROUP*>* GFPDB_FLASH::get_stage_groups(uint32_t) { return &m_groups; }

std::string GFPDB_FLASH::get_text_attribute(uint32_t number) const {
    if (number == 1) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%06X", m_id);
        return text;
    }
    if (number == 2) return m_io_voltage;
    return std::string();
}

uint32_t GFPDB_FLASH::get_int_attribute(uint32_t number, uint32_t* mask) const {
    switch (number) {
    case 1:
        if (mask) *mask = m_id_mask;
        return m_id;
    case 4: return m_die_count;
    case 5: return m_dummy;
    case 6: return m_dummy_x4;
    default: return 0;
    }
}

GFPDB_STAGE_GROUP* GFPDB_FLASH::stage_group(uint32_t stage) {
    for (GFPDB_STAGE_GROUP* g : m_groups)
        if (g->get_stage() == stage) return g;
    m_groups.push_back(new GFPDB_STAGE_GROUP(stage));
    return m_groups.back();
}

GFPDB_ACTION::GFPDB_ACTION(GFPDB_ACT_TYPE type) : m_type(type) {}

GFPDB_ACTION::~GFPDB_ACTION() = default;

GFPDB_ACT_TYPE GFPDB_ACTION::get_action_type() const { return m_type; }

std::string GFPDB_ACTION::get_field_text(uint32_t field) const {
    for (const auto& f : m_fields)
        if (f.first == field) return f.second;
    return std::string();
}

uint32_t GFPDB_ACTION::get_field_u32(uint32_t field) const {
    const std::string text = get_field_text(field);
    if (text.empty()) return 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    return end && *end == 0 ? static_cast<uint32_t>(v) : 0;
}

uint8_t* GFPDB_ACTION::get_field_bytes(uint32_t field, uint32_t* n_bytes) const {
    *n_bytes = 0;
    const std::string text = get_field_text(field);
    std::vector<uint8_t> bytes;
    const char* p = text.c_str();
    while (*p) {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ',') {
            ++p;
            continue;
        }
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 16);
        if (end == p) break;
        bytes.push_back(static_cast<uint8_t>(v));
        p = end;
    }
    if (bytes.empty()) return nullptr;
    auto* out = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), out);
    *n_bytes = static_cast<uint32_t>(bytes.size());
    return out;
}

void GFPDB_ACTION::set_field(uint32_t field, std::string text) {
    for (auto& f : m_fields) {
        if (f.first == field) {
            f.second = std::move(text);
            return;
        }
    }
    m_fields.emplace_back(field, std::move(text));
}

GFPDB_STAGE_GROUP::GFPDB_STAGE_GROUP(uint32_t stage) : m_stage(stage) {}

GFPDB_STAGE_GROUP::~GFPDB_STAGE_GROUP() {
    for (GFPDB_ACTION* a : m_actions) delete a;
}

uint32_t GFPDB_STAGE_GROUP::get_stage() const { return m_stage; }

std::vector<GFPDB_ACTION*>* GFPDB_STAGE_GROUP::get_action_list() { return &m_actions; }

GFPDB_ACTION* GFPDB_STAGE_GROUP::add_action(GFPDB_ACT_TYPE type) {
    m_actions.push_back(new GFPDB_ACTION(type));
    return m_actions.back();
}

const std::string& GFPDB_FLASH::get_name() const { return m_name; }

uint64_t GFPDB_FLASH::get_size_n_bytes() const { return m_size_n_bytes; }

uint64_t GFPDB_FLASH::get_qword_size_n_bytes() const { return m_size_n_bytes; }

uint32_t GFPDB_FLASH::get_id(bool, uint32_t* mask) const {
    if (mask) *mask = m_id_mask;
    return m_id;
}

bool GFPDB_FLASH::matches_id(uint32_t id, uint32_t mask) const {
    const uint32_t m = m_id_mask & mask;
    return (id & m) == (m_id & m);
}

namespace {

bool same_name(const std::string& a, const std::string& b, bool ignore_case) {
    if (!ignore_case) return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

GFPDB_MGR::GFPDB_MGR(uint32_t family) : m_family(family) {}

GFPDB_MGR::~GFPDB_MGR() {
    for (GFPDB_FLASH* f : m_flashes) delete f;
}

bool GFPDB_MGR::has_name(const std::string& name, bool ignore_case) const {
    return find_by_name(name, ignore_case) != nullptr;
}

GFPDB_FLASH* GFPDB_MGR::find_by_name(const std::string& name, bool ignore_case) const {
    if (name.empty()) return nullptr;
    for (GFPDB_FLASH* f : m_flashes)
        if (same_name(f->get_name(), name, ignore_case)) return f;
    return nullptr;
}

GFPDB_FLASH* GFPDB_MGR::find_by_id(uint32_t id, uint32_t mask) const {
    for (GFPDB_FLASH* f : m_flashes)
        if (f->matches_id(id, mask)) return f;
    return nullptr;
}

GFPDB_FLASH* GFPDB_MGR::find_by_size(uint64_t size_n_bytes) const {
    for (GFPDB_FLASH* f : m_flashes)
        if (f->get_qword_size_n_bytes() == size_n_bytes) return f;
    return nullptr;
}

GFPDB_FLASH* GFPDB_MGR::get_flash(size_t index) const {
    return index < m_flashes.size() ? m_flashes[index] : nullptr;
}

// The process-wide database: one manager per family that has records.
struct GFPDB_STATE {
    std::map<uint32_t, std::unique_ptr<GFPDB_MGR>> managers;

    GFPDB_MGR& manager(uint32_t family) {
        auto& m = managers[family];
        if (!m) m = std::make_unique<GFPDB_MGR>(family);
        return *m;
    }

    GFPDB_FLASH* add(uint32_t family, const std::string& name, uint64_t size, uint32_t id, uint32_t mask) {
        GFPDB_MGR& m = manager(family);
        auto* flash = new GFPDB_FLASH(name, size, id, mask);
        for (GFPDB_FLASH*& f : m.m_flashes) {
            if (f->get_name() == name) {
                delete f;
                f = flash;
                return flash;
            }
        }
        m.m_flashes.push_back(flash);
        return flash;
    }

    bool remove(uint32_t family, const std::string& name) {
        auto it = managers.find(family);
        if (it == managers.end()) return false;
        auto& list = it->second->m_flashes;
        for (auto f = list.begin(); f != list.end(); ++f) {
            if ((*f)->get_name() == name) {
                delete *f;
                list.erase(f);
                return true;
            }
        }
        return false;
    }

    // QSPI flashes: JEDEC IDs carry the manufacturer in the low byte, the memory type in the
    // middle and the capacity code in the high byte.
    void load_builtin() {
        managers.clear();
        const uint32_t mask = 0xFFFFFF;
        add(10, "QSPI_16MB_A", 16u << 20, 0x18BA20, mask);
        add(10, "QSPI_32MB_A", 32u << 20, 0x19BA20, mask);
        add(10, "QSPI_64MB_A", 64u << 20, 0x20BB20, mask);
        add(10, "QSPI_128MB_A", 128u << 20, 0x21BB20, mask);
        add(10, "QSPI_32MB_B", 32u << 20, 0x1920C2, mask);
        load_serial_flashes();
        // SD/MMC cards carry no ID the database compares: they are known by their exact size.
        for (uint32_t gib : {1u, 2u, 4u, 8u, 16u, 32u, 64u})
            add(53, "SDMMC_" + std::to_string(gib) + "GB", uint64_t(gib) << 30, 0, 0);
    }

    // Serial flashes behind a flash-loader core, each exercising other parts of the action lists.
    void load_serial_flashes();
};

namespace {

GFPDB_STATE& state() {
    static auto* s = [] {
        auto* st = new GFPDB_STATE;
        st->load_builtin();
        return st;
    }();
    return *s;
}

}  // namespace

GFPDB_MGR* GFPDB_HELPER::get_flash_manager(uint32_t family, bool) {
    auto& managers = state().managers;
    auto it = managers.find(family);
    return it == managers.end() ? nullptr : it->second.get();
}

namespace {

using FIELDS = std::vector<std::pair<uint32_t, std::string>>;

GFPDB_ACTION* add_fields(GFPDB_FLASH* flash, uint32_t stage, GFPDB_ACT_TYPE type, const FIELDS& fields) {
    GFPDB_ACTION* a = flash->stage_group(stage)->add_action(type);
    for (const auto& f : fields) a->set_field(f.first, f.second);
    return a;
}

GFPDB_ACTION* add_custom(GFPDB_FLASH* flash, uint32_t stage, const std::string& name) {
    // A Custom action's name is the field its own number gives: the Name field of no other type.
    return add_fields(flash, stage, GFPDB_ACT_TYPE_CUSTOM, {{GFPDB_ACT_TYPE_CUSTOM, name}});
}

// Stage lists of a flash: erase by the given sizes (opcode, size), page program, read, polling
// the status (0x05, bit 0 busy) or the flag status (0x70, bit 7 ready). The status register has no
// word on how the operation ended; the flag status has, in its erase-fail (5) and program-fail (4)
// bits, read once more when ready.
void add_stage_lists(GFPDB_FLASH* f, const std::vector<std::pair<uint32_t, uint32_t>>& erases, uint32_t program_op,
                     uint32_t read_op, uint32_t dummy, uint32_t address_bytes, bool flag_status) {
    const std::string mode = std::to_string(address_bytes);
    // Failed polls follow each other without a pause: an erase needs many more than a page.
    auto poll = [&](const char* attempts) {
        return flag_status ? FIELDS{{5, "Read Flag Status"}, {6, "0x70"}, {7, "1"}, {8, "0x80"},
                                    {9, "0x80"}, {10, attempts}, {11, "0"}}
                           : FIELDS{{5, "Read Status"}, {6, "0x05"}, {7, "1"}, {8, "0x00"},
                                    {9, "0x01"}, {10, attempts}, {11, "0"}};
    };
    // Apart from the poll: a failed operation ends ready too, and a poll that took the fail bits
    // in would read on through all its attempts before failing.
    auto check_failure = [&](uint32_t stage) {
        if (flag_status)
            add_fields(f, stage, GFPDB_ACT_TYPE_READ_REG,
                       {{5, "Read Flag Status"}, {6, "0x70"}, {7, "1"}, {8, "0x80"}, {9, "0xB0"}, {10, "1"}, {11, "0"}});
    };
    const FIELDS wren{{0, "Write Enable"}, {1, "0x06"}, {2, ""}, {3, "0"}};
    // Erase.
    add_custom(f, 2, "start");
    add_fields(f, 2, GFPDB_ACT_TYPE_WRITE_REG, wren);
    for (const auto& e : erases)
        add_fields(f, 2, GFPDB_ACT_TYPE_ERASE,
                   {{31, "Erase " + std::to_string(e.second >> 10) + "K"}, {32, std::to_string(e.first)},
                    {34, std::to_string(e.second)}, {35, mode}, {36, "0"}});
    add_fields(f, 2, GFPDB_ACT_TYPE_READ_REG, poll("1000000"));
    check_failure(2);
    add_custom(f, 2, "end");
    // Program.
    add_custom(f, 1, "start");
    add_fields(f, 1, GFPDB_ACT_TYPE_WRITE_REG, wren);
    add_fields(f, 1, GFPDB_ACT_TYPE_WRITE_DATA,
               {{13, "Page Program"}, {14, std::to_string(program_op)}, {17, "256"}, {18, mode}, {19, "0"}});
    add_fields(f, 1, GFPDB_ACT_TYPE_READ_REG, poll("10000"));
    check_failure(1);
    add_custom(f, 1, "end");
    // Verify, blank check and examine.
    add_fields(f, 3, GFPDB_ACT_TYPE_READ_DATA,
               {{21, dummy ? "Fast Read" : "Read"}, {22, std::to_string(read_op)}, {27, mode},
                {28, std::to_string(dummy)}, {29, "0"}});
}

}  // namespace

void GFPDB_STATE::load_serial_flashes() {
    const uint32_t mask = 0xFFFFFF;
    // 16 MiB, 3-byte opcodes, plain read, 64 KiB and 4 KiB sectors, status polling.
    GFPDB_FLASH* a = add(10, "SFL_16MB_A", 16u << 20, 0x18405A, mask);
    a->set_density("128Mb");
    a->set_io_voltage("3.3V");
    add_stage_lists(a, {{0xD8, 0x10000}, {0x20, 0x1000}}, 0x02, 0x03, 0, 3, false);
    // 64 MiB, 4-byte opcodes, fast read with 8 dummy clocks, 256 KiB sectors, flag-status polling;
    // Initialization clears the fail flags an earlier run may have left (they stay until cleared)
    // and the block protection, Termination sets the protection again.
    GFPDB_FLASH* b = add(10, "SFL_64MB_B", 64u << 20, 0x20415A, mask);
    b->set_density("512Mb");
    b->set_io_voltage("1.8V");
    b->set_dummy_cycles(8, 10);
    add_fields(b, 0, GFPDB_ACT_TYPE_WRITE_REG, {{0, "Clear Flag Status"}, {1, "0x50"}, {3, "0"}});
    add_fields(b, 0, GFPDB_ACT_TYPE_WRITE_REG, {{0, "Write Enable"}, {1, "0x06"}, {3, "0"}});
    add_fields(b, 0, GFPDB_ACT_TYPE_WRITE_REG, {{0, "Unprotect"}, {1, "0x01"}, {2, "0x00"}, {3, "0"}});
    add_fields(b, 0, GFPDB_ACT_TYPE_READ_REG,
               {{5, "Read Status"}, {6, "0x05"}, {7, "1"}, {8, "0x00"}, {9, "0x7D"}, {10, "100"}, {11, "100"}});
    add_stage_lists(b, {{0xDC, 0x40000}}, 0x12, 0x0C, 8, 4, true);
    add_fields(b, 4, GFPDB_ACT_TYPE_WRITE_REG, {{0, "Write Enable"}, {1, "0x06"}, {3, "0"}});
    add_fields(b, 4, GFPDB_ACT_TYPE_WRITE_REG, {{0, "Protect"}, {1, "0x01"}, {2, "0x1C"}, {3, "0"}});
    add_fields(b, 4, GFPDB_ACT_TYPE_READ_REG,
               {{5, "Read Status"}, {6, "0x05"}, {7, "1"}, {8, "0x1C"}, {9, "0x1D"}, {10, "100"}, {11, "100"}});
    // 32 MiB that cascades: 3-byte opcodes in 4-byte address mode, 64 KiB sectors.
    GFPDB_FLASH* c = add(10, "SFL_32MB_C", 32u << 20, 0x19425A, mask);
    c->set_density("256Mb");
    c->set_io_voltage("3.3V");
    add_fields(c, 0, GFPDB_ACT_TYPE_WRITE_REG, {{0, "Enter 4-byte Address Mode"}, {1, "0xB7"}, {3, "0"}});
    add_stage_lists(c, {{0xD8, 0x10000}, {0x20, 0x1000}}, 0x02, 0x03, 0, 4, false);
    add_fields(c, 4, GFPDB_ACT_TYPE_WRITE_REG, {{0, "Exit 4-byte Address Mode"}, {1, "0xE9"}, {3, "0"}});
}

namespace flashcat_test {

GFPDB_ACTION* add_action(GFPDB_FLASH* flash, uint32_t stage, GFPDB_ACT_TYPE type,
                         const std::vector<std::pair<uint32_t, std::string>>& fields) {
    return add_fields(flash, stage, type, fields);
}

GFPDB_ACTION* add_marker(GFPDB_FLASH* flash, uint32_t stage, const std::string& name) {
    return add_custom(flash, stage, name);
}


GFPDB_FLASH* add_flash(uint32_t family, const std::string& name, uint64_t size_n_bytes, uint32_t id,
                       uint32_t id_mask) {
    return state().add(family, name, size_n_bytes, id, id_mask);
}

bool remove_flash(uint32_t family, const std::string& name) { return state().remove(family, name); }

void reset() { state().load_builtin(); }

}  // namespace flashcat_test
