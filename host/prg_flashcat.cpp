// Flash database of the host: a few neutral records per family, and the hooks tests use to add
// and replace records.
#include "prg_flashcat.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

GFPDB_FLASH::GFPDB_FLASH(std::string name, uint32_t size_n_bytes, uint32_t id, uint32_t id_mask)
    : m_name(std::move(name)), m_size_n_bytes(size_n_bytes), m_id(id & id_mask), m_id_mask(id_mask) {}

GFPDB_FLASH::~GFPDB_FLASH() = default;

const std::string& GFPDB_FLASH::get_name() const { return m_name; }

uint32_t GFPDB_FLASH::get_size_n_bytes() const { return m_size_n_bytes; }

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

    GFPDB_FLASH* add(uint32_t family, const std::string& name, uint32_t size, uint32_t id, uint32_t mask) {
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
    }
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

namespace flashcat_test {

GFPDB_FLASH* add_flash(uint32_t family, const std::string& name, uint32_t size_n_bytes, uint32_t id,
                       uint32_t id_mask) {
    return state().add(family, name, size_n_bytes, id, id_mask);
}

bool remove_flash(uint32_t family, const std::string& name) { return state().remove(family, name); }

void reset() { state().load_builtin(); }

}  // namespace flashcat_test
