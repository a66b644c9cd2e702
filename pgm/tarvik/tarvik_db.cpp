#include "tarvik_db.h"

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#endif

#include "tarvik.h"

TARVIK_MEM_CATEGORY

TARVIK_DB_INFO::TARVIK_DB_INFO(const std::string& object_name, const std::string& action_name, u32 api_mask,
                               u32 op_flags)
    : object_name(object_name), m_action_name(action_name), api_mask(api_mask), op_flags(op_flags) {}

namespace {

// The element's operation flags, as the low bits of a row's op_flags.
constexpr u32 OP_PROGRAM = 0x1;
constexpr u32 OP_ERASE = 0x2;
constexpr u32 OP_BLANKCHECK = 0x4;
constexpr u32 OP_VERIFY = 0x8;
constexpr u32 OP_EXAMINE = 0x10;

constexpr u32 DEVICE_OP = TARVIK_DB_OP_FLAG_DEVICE_OP;
constexpr u32 WRITES = TARVIK_DB_OP_FLAG_WRITES;
constexpr u32 API_ALL = TARVIK_DB_API_ALL;
constexpr u32 API_HARDWARE = TARVIK_DB_API_HARDWARE_ONLY;

struct OPERATION {
    const char* name = "";
    u32 api_mask = 0;
    u32 op_flags = 0;
};

// The operations of a flash engine. Examining reads the device back, which only the hardware
// back-end can do; programming erases first.
const OPERATION flash_operations[] = {
    {"PROGRAM", API_ALL, DEVICE_OP | WRITES | OP_PROGRAM | OP_ERASE},
    {"VERIFY", API_ALL, DEVICE_OP | WRITES | OP_VERIFY},
    {"BLANK_CHECK", API_ALL, DEVICE_OP | OP_BLANKCHECK},
    {"EXAMINE", API_HARDWARE, DEVICE_OP | OP_EXAMINE},
    {"ERASE", API_ALL, DEVICE_OP | OP_ERASE},
};
// Keys and fuses cannot be erased: they use the first four.
constexpr size_t fuse_operation_count = 4;

// The key and fuse engine's action per operation (same order as flash_operations).
struct FUSE_ENGINE {
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    const char* actions[fuse_operation_count] = {};
};
const FUSE_ENGINE fuse_engines[] = {
    {TARVIK_ENGINE_TYPE_VOL_PUBKEY, {"PUBKEY_PROGRAM", "PUBKEY_VERIFY", "FUSE_BLANK_CHECK", "EXAMINE"}},
    {TARVIK_ENGINE_TYPE_NONVOL_PUBKEY, {"PUBKEY_PROGRAM", "PUBKEY_VERIFY", "FUSE_BLANK_CHECK", "EXAMINE"}},
    {TARVIK_ENGINE_TYPE_VOL_FUSE, {"FUSE_PROGRAM", "FUSE_VERIFY", "FUSE_BLANK_CHECK", "EXAMINE"}},
    {TARVIK_ENGINE_TYPE_NONVOL_FUSE, {"FUSE_PROGRAM", "FUSE_VERIFY", "FUSE_BLANK_CHECK", "EXAMINE"}},
    {TARVIK_ENGINE_TYPE_VOL_AESKEY, {"AESKEY_PROGRAM", "AESKEY_VERIFY", "FUSE_BLANK_CHECK", "EXAMINE"}},
    {TARVIK_ENGINE_TYPE_NONVOL_AESKEY, {"AESKEY_PROGRAM", "AESKEY_VERIFY", "FUSE_BLANK_CHECK", "EXAMINE"}},
    {TARVIK_ENGINE_TYPE_BBRAM_AESKEY, {"AESKEY_PROGRAM", "AESKEY_VERIFY", "FUSE_BLANK_CHECK", "EXAMINE"}},
};

// Device families with an SDM. Not every family offers every engine.
struct FAMILY {
    const char* name = "";
    bool full_sdm = false;  // beyond configuration and QSPI flash: PR, trace, keys and fuses, SD/MMC, certificates, PUF
    bool hps_cert = false;  // has an HPS to send a debug certificate to
};
const FAMILY sdm_families[] = {
    {"ORMELT", true, true},
    {"BRISKWATER", true, false},
    {"COPPERGLADE", false, false},
};

// Algorithms that do not go through the SDM live under a family of their own.
const char* const generic_family = "GENERIC";

class ROW_WRITER {
public:
    explicit ROW_WRITER(TARVIK_DB_MAP& rows) : m_rows(&rows) {}

    void add(const char* family, TARVIK_ENGINE_TYPE engine_type, const char* operation, const char* object_name,
             const char* action_name, u32 api_mask, u32 op_flags) {
        const std::string engine = TARVIK_STRING::get_engine_type_name(engine_type);
        std::string key;
        key.reserve(32);
        key += family;
        key += ':';
        key += engine;
        key += ':';
        key += operation;
        const bool inserted =
            m_rows->emplace(std::move(key), TARVIK_DB_INFO(object_name, action_name, api_mask, op_flags)).second;
        TARVIK_ASSERT(inserted);
    }

    // Every operation of a flash engine, the action named after the operation.
    void add_flash(const char* family, TARVIK_ENGINE_TYPE engine_type, const char* object_name) {
        for (const OPERATION& op : flash_operations)
            add(family, engine_type, op.name, object_name, op.name, op.api_mask, op.op_flags);
    }

private:
    TARVIK_DB_MAP* m_rows = nullptr;
};

}  // namespace

TARVIK_DB::TARVIK_DB() {
    ROW_WRITER rows(m_key_to_object_name_map);
    for (const FAMILY& family : sdm_families) {
        const char* f = family.name;
        rows.add(f, TARVIK_ENGINE_TYPE_SRAM, "PROGRAM", "SDM_CONFIGURE", "CONFIGURE", API_ALL, WRITES);
        rows.add_flash(f, TARVIK_ENGINE_TYPE_SDM_QSPI, "SDM_QSPI");
        if (!family.full_sdm) continue;

        rows.add(f, TARVIK_ENGINE_TYPE_PR, "PROGRAM", "SDM_CONFIGURE", "CONFIGURE", API_HARDWARE, WRITES);
        rows.add(f, TARVIK_ENGINE_TYPE_TRACE, "TRACE", "SDM_TRACE_LOG", "TRACE", API_HARDWARE, 0);
        for (const FUSE_ENGINE& fuse : fuse_engines) {
            for (size_t i = 0; i < fuse_operation_count; ++i) {
                const OPERATION& op = flash_operations[i];
                rows.add(f, fuse.engine_type, op.name, "SDM_FUSE", fuse.actions[i], op.api_mask, op.op_flags);
            }
        }
        if (family.hps_cert) {
            // The certificate is sent like a partial reconfiguration.
            rows.add(f, TARVIK_ENGINE_TYPE_HPS_CERT, "PROGRAM", "SDM_CONFIGURE", "CERT_PROGRAM", API_HARDWARE, WRITES);
            rows.add(f, TARVIK_ENGINE_TYPE_HPS_CERT, "EXAMINE", "SDM_HPS_CERT", "EXAMINE", API_HARDWARE,
                     DEVICE_OP | OP_EXAMINE);
        }
        rows.add_flash(f, TARVIK_ENGINE_TYPE_SDM_SDMMC, "SDM_SDMMC");
        rows.add(f, TARVIK_ENGINE_TYPE_COMPACT_CERT, "PROGRAM", "SDM_COMPACT_CERT", "PROGRAM", API_ALL,
                 DEVICE_OP | WRITES | OP_PROGRAM);
        rows.add(f, TARVIK_ENGINE_TYPE_COMPACT_CERT, "EXAMINE", "SDM_COMPACT_CERT", "EXAMINE", API_HARDWARE,
                 DEVICE_OP | OP_EXAMINE);
        rows.add(f, TARVIK_ENGINE_TYPE_PUF, "EXAMINE", "SDM_PUF", "EXAMINE", API_HARDWARE, DEVICE_OP | OP_EXAMINE);
        rows.add(f, TARVIK_ENGINE_TYPE_PUF_WKEY, "EXAMINE", "SDM_PUF", "EXAMINE", API_HARDWARE, DEVICE_OP | OP_EXAMINE);
    }
    rows.add(generic_family, TARVIK_ENGINE_TYPE_TEST, "PROGRAM", "TEST_ENGINE", "TEST", API_ALL, 0);
    rows.add_flash(generic_family, TARVIK_ENGINE_TYPE_SFL_QSPI, "SFL_QSPI");
}

void TARVIK_DB::gen_operation_keys(u32 op_mask, const std::string& key_prefix, TARVIK_ENGINE_TYPE engine_type,
                                   std::map<std::string, TARVIK_ENGINE_TYPE>* keys) {
    TARVIK_ASSERT(!key_prefix.empty());
    TARVIK_ASSERT(keys != NULL);

    // The host's mask bits, in the order their keys are entered.
    static const struct {
        u32 bit = 0;
        const char* operation = "";
    } mask_operations[] = {
        {0x80, "ERASE"}, {0x04, "BLANK_CHECK"}, {0x01, "PROGRAM"}, {0x02, "VERIFY"}, {0x08, "EXAMINE"}, {0x800, "TRACE"},
    };

    u32 unhandled = op_mask;
    for (const auto& entry : mask_operations) {
        if ((op_mask & entry.bit) == 0) continue;
        const std::string key = key_prefix + entry.operation;
        if (is_algo_exist(key)) {
            keys->emplace(key, engine_type);  // an entry already there keeps its engine type
            tarvik_debug_printf(2, "Add engine key: %s (engine type: %s)", key.c_str(),
                                TARVIK_STRING::get_engine_type_name(engine_type).c_str());
        }
        unhandled &= ~entry.bit;
    }
    if (unhandled != 0) tarvik_debug_printf(2, "Warning: Find unhandled op mask 0x%08x", unhandled);
}

namespace {

// The rows never change, and a host asks about every key of every device of its chain: they are
// built once, on the first query, and indexed by key, so a query is one hash lookup. Never
// written after it is built, the index is safe to read from any thread.
class ROW_INDEX {
public:
    ROW_INDEX() {
        const TARVIK_DB_MAP& rows = *m_db.get_key_to_object_name_map();
        m_by_key.reserve(rows.size());
        for (const auto& row : rows) m_by_key.emplace(row.first, &row.second);
    }
    // The key's row, or null.
    const TARVIK_DB_INFO* find(const std::string& key) const {
        const auto it = m_by_key.find(key);
        return it == m_by_key.end() ? nullptr : it->second;
    }

private:
    const TARVIK_DB m_db;
    std::unordered_map<std::string, const TARVIK_DB_INFO*> m_by_key;
};

const ROW_INDEX& row_index() {
    static const ROW_INDEX index;
    return index;
}

}  // namespace

TARVIK_DB_INFO TARVIK_DB::get_algo_db_info(const std::string& key) {
    const TARVIK_DB_INFO* const row = row_index().find(key);
    return row ? *row : TARVIK_DB_INFO();
}

bool TARVIK_DB::is_algo_exist(const std::string& key) { return row_index().find(key) != nullptr; }

namespace {

// The middle field of "FAMILY:ENGINE:OPERATION".
std::string key_engine_field(const std::string& key) {
    const size_t first = key.find(':');
    if (first == std::string::npos) return std::string();
    const size_t second = key.find(':', first + 1);
    if (second == std::string::npos) return std::string();
    return key.substr(first + 1, second - first - 1);
}

}  // namespace

TARVIK* TARVIK_DB::create_object(const std::string& key, std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                 ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type,
                                 void (*progress)(unsigned), bool* cancel, i32 tck_frequency,
                                 std::korvel_ofstream* outfp) {
    // The back-end type becomes a shift count below.
    TARVIK_ASSERT(api_type < TARVIK_API_TYPE_LAST);
    TARVIK_ASSERT(elements != NULL);
    TARVIK_ASSERT(device_index < elements->size());

    const TARVIK_DB_INFO* const found = row_index().find(key);
    if (!found) return nullptr;
    const TARVIK_DB_INFO& row = *found;
    if ((row.api_mask & (1u << api_type)) == 0) return nullptr;
    // The writers need somewhere to write, whichever engine uses them.
    if (api_type != TARVIK_API_TYPE_PGM) TARVIK_ASSERT(outfp);

    // The key and fuse engine chooses volatile, non-volatile or battery-backed work by the engine
    // type: a type other than the one the key names must never reach a device.
    const std::string engine_name = TARVIK_STRING::get_engine_type_name(engine_type);
    if (engine_name.empty() || engine_name != key_engine_field(key)) {
        tarvik_debug_printf(2, "No algorithm object for %s: engine type %s (%d) does not match the key", key.c_str(),
                            engine_name.c_str(), static_cast<int>(engine_type));
        return nullptr;
    }

    const TARVIK_ENGINE_CLASS* engine = tarvik_find_engine_class(row.object_name);
    if (engine == nullptr) TARVIK_INTERNAL_ERROR("Unsupported tarvik db object name '%s'", row.object_name.c_str());
    TARVIK* const algo = tarvik_make_engine(
        *engine, {elements, device_index, chain, engine_type, api_type, progress, cancel, tck_frequency, outfp}, key);
    if (algo == nullptr) return nullptr;
    std::unique_ptr<TARVIK> owner(algo);

    TARVIK_INFO* const info = algo->get_info();
    info->set_key(key);
    info->set_object_name(row.object_name);
    info->set_object_jstr("");
    info->set_action_name(row.m_action_name);
    info->set_engine_type(engine_type);
    // A JAM program is one procedure per algorithm object.
    if (api_type == TARVIK_API_TYPE_JAM) info->set_active_proc(row.object_name, "");
    return owner.release();
}

#if defined(_WIN32)
// The library starts no threads of its own and keeps no per-thread state. C linkage: the runtime
// looks the entry up by its plain name.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}
#endif
