// Device library of the host: its fallback list of configuration flashes.
#include "drv_partdb.h"

namespace {

// The bit size is 32-bit arithmetic: the largest built-in, 256u << 20 bytes, gives 2^31 bits.
// Records keep the default flags, so is_usable is true for them.
PGMDEV_FLASH_RECORD make(const char* name, uint32_t id, uint32_t size_n_bytes, uint32_t sector, const char* type) {
    PGMDEV_FLASH_RECORD r;
    r.family_name = "QSPI";
    r.name = name;
    r.set_id(id);
    r.type = type;
    r.size_n_bits = size_n_bytes * 8;
    r.sector_size_n_bytes = sector;
    return r;
}

std::vector<PGMDEV_FLASH_RECORD> builtin() {
    return {
        make("CFG_FLASH_8MB", 0x17BA20, 8u << 20, 65536, "QSPI"),
        make("CFG_FLASH_256MB", 0x22BB20, 256u << 20, 65536, "QSPI"),
        make("CFG_FLASH_16MB_C", 0x184025, 16u << 20, 4096, "QSPI"),
    };
}

// Built once from builtin and shared; the partdb_test functions change this list in place.
std::vector<PGMDEV_FLASH_RECORD>& records() {
    static auto* r = new std::vector<PGMDEV_FLASH_RECORD>(builtin());
    return *r;
}

}  // namespace

// The switches are ignored. Each manager copies the current list, so later partdb_test changes do
// not reach a manager that already exists.
PGMDEV_FLASH_MANAGER::PGMDEV_FLASH_MANAGER(bool, uint32_t, bool, bool) : m_records(records()) {}

PGMDEV_FLASH_MANAGER::~PGMDEV_FLASH_MANAGER() = default;

const PGMDEV_FLASH_RECORD* PGMDEV_FLASH_MANAGER::get_flash(uint32_t index) const {
    return index < m_records.size() ? &m_records[index] : nullptr;
}

namespace partdb_test {

// Matching is by name only, and the first record with that name is replaced.
void put_flash(const PGMDEV_FLASH_RECORD& record) {
    for (auto& r : records()) {
        if (r.name == record.name) {
            r = record;
            return;
        }
    }
    records().push_back(record);
}

void set_flashes(const std::vector<PGMDEV_FLASH_RECORD>& list) { records() = list; }

void reset() { records() = builtin(); }

}  // namespace partdb_test
