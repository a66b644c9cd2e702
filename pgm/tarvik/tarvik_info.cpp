#include "tarvik_info.h"

#include <cstring>
#include <fstream>

#include "cmx_settings.h"
#include "tarvik.h"
#include "tarvik_string.h"

TARVIK_MEM_CATEGORY

namespace {
// Constant-initialised, so it is in place before any static initialiser installs a hook.
TARVIK_INFO::PARAM_LIST_CACHE_HOOK param_list_cache_hook = nullptr;

void run_param_list_cache_hook(TARVIK_INFO* info) {
    if (param_list_cache_hook) param_list_cache_hook(info);
}
}  // namespace

// ---- name index ----

u32 TARVIK_JSTR_INDEX::hash(const std::string& key) {
    // FNV-1a over the bytes, then a final mix: names that differ only in their last digits would
    // otherwise crowd neighbouring slots.
    u32 h = 2166136261u;
    const char* p = key.data();
    for (size_t n = key.size(); n > 0; --n, ++p) {
        h ^= static_cast<u8>(*p);
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// Keeps the table at most half full so that probe runs stay short.
void TARVIK_JSTR_INDEX::reserve_one() {
    if ((m_count + 1) * 2 <= m_n_slots) return;
    const size_t n_old = m_n_slots;
    u64* old = m_slots;
    const size_t n_new = n_old == 0 ? 16 : n_old * 2;
    u64* slots = new u64[n_new]();
    const size_t mask = n_new - 1;
    for (size_t k = 0; k < n_old; ++k) {
        if (old[k] == 0) continue;
        size_t i = hash_of_slot(old[k]) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = old[k];
    }
    delete[] old;
    m_slots = slots;
    m_n_slots = n_new;
}

// Linear probing deletes by shifting the later members of the probe run back into the gap.
void TARVIK_JSTR_INDEX::remove_slot(size_t i) {
    const size_t mask = m_n_slots - 1;
    size_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (m_slots[j] == 0) break;
        const size_t home = hash_of_slot(m_slots[j]) & mask;
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        m_slots[i] = m_slots[j];
        i = j;
    }
    m_slots[i] = 0;
    --m_count;
}

void TARVIK_JSTR_INDEX::clear() {
    delete[] m_slots;
    m_slots = nullptr;
    m_n_slots = 0;
    m_count = 0;
}

// ---- parameter list with a name index ----

// The parameters outlive the list (their TARVIK_INFO frees them): a later rename must not reach
// back into it.
TARVIK_PARAM_LIST::~TARVIK_PARAM_LIST() { clear(); }

TARVIK_PARAM* TARVIK_PARAM_LIST::find(const std::string& jstr) const {
    const u32 row = m_index.find(jstr, [this](u32 r) -> const std::string& { return m_params[r]->get_jstr(); });
    return row == TARVIK_JSTR_INDEX::NOT_FOUND ? nullptr : m_params[row];
}

void TARVIK_PARAM_LIST::add(TARVIK_PARAM* p) {
    TARVIK_ASSERT(p);
    TARVIK_ASSERT(m_params.size() < TARVIK_JSTR_INDEX::NOT_FOUND);
    const u32 row = static_cast<u32>(m_params.size());
    const bool found = m_index.find_or_insert(p->get_jstr(), row, [this](u32 r) -> const std::string& {
        return m_params[r]->get_jstr();
    }) != TARVIK_JSTR_INDEX::NOT_FOUND;
    TARVIK_ASSERT(!found);
    m_params.push_back(p);
    p->m_list = this;
}

void TARVIK_PARAM_LIST::clear() {
    for (TARVIK_PARAM* p : m_params) {
        if (p->m_list == this) p->m_list = nullptr;
    }
    m_params.clear();
    m_index.clear();
}

// Called before the parameter takes the new name: the old one is still its jstr.
void TARVIK_PARAM_LIST::rename(TARVIK_PARAM* p, const std::string& jstr) {
    TARVIK_ASSERT(p && p->m_list == this);
    if (jstr == p->get_jstr()) return;
    const bool found = contains(jstr);
    TARVIK_ASSERT(!found);
    const auto key_of = [this](u32 r) -> const std::string& { return m_params[r]->get_jstr(); };
    const u32 row = m_index.find(p->get_jstr(), key_of);
    TARVIK_ASSERT(row != TARVIK_JSTR_INDEX::NOT_FOUND && m_params[row] == p);
    m_index.erase(p->get_jstr(), key_of);
    // The row still reads the old name; the new one is known absent, so nothing is compared.
    m_index.find_or_insert(jstr, row, key_of);
}

// ---- procedure ----

TARVIK_INFO_PROC::TARVIK_INFO_PROC(std::string name, std::string jstr, std::vector<TARVIK_PARAM*> input_params)
    : m_name(std::move(name)), m_jstr(std::move(jstr)), m_input_params(std::move(input_params)) {}

TARVIK_INFO_PROC::~TARVIK_INFO_PROC() {
    for (TARVIK_INFO_PROC* child : m_procs) delete child;
}

// ---- metadata ----

TARVIK_INFO::PARAM_LIST_CACHE_HOOK TARVIK_INFO::set_param_list_cache_hook(PARAM_LIST_CACHE_HOOK hook) {
    const PARAM_LIST_CACHE_HOOK previous = param_list_cache_hook;
    param_list_cache_hook = hook;
    return previous;
}

TARVIK_INFO::TARVIK_INFO() { run_param_list_cache_hook(this); }

TARVIK_INFO::~TARVIK_INFO() {
    delete m_active_proc;
    m_active_proc = nullptr;
    // Every parameter registered here, in the own list or in a procedure's local list, is freed
    // exactly once. A list that outlives this (a procedure handed back by clear_active_proc) is
    // emptied first so that it keeps no dangling entries; every parameter of a list is alive
    // when the first of them reaches here.
    for (TARVIK_PARAM* p : m_owned_params) {
        if (p->m_list) p->m_list->clear();
        p->m_info = nullptr;
        TARVIK_PARAM::free(p);
    }
    m_owned_params.clear();
    run_param_list_cache_hook(this);
}

void TARVIK_INFO::add_param(TARVIK_PARAM* p) {
    TARVIK_ASSERT(p);
    // A parameter has one owner: registering it twice would free it twice.
    TARVIK_ASSERT(p->m_info == NULL);
    TARVIK_PARAM_LIST& target = m_active_proc ? m_active_proc->m_local_params : m_param_list;
    target.add(p);
    m_owned_params.push_back(p);
    p->m_info = this;
}

void TARVIK_INFO::add_api(const std::string& name, const std::string& jstr) {
    if (!m_active_proc) return;
    for (const JSTR_MAP_ELEMENT& api : m_active_proc->m_apis) {
        if (api.key == name) return;
    }
    m_active_proc->m_apis.push_back({name, jstr});
}

void TARVIK_INFO::add_proc(const std::string& name, const std::vector<TARVIK_PARAM*>& params) {
    if (!m_active_proc) return;
    for (const TARVIK_INFO_PROC* child : m_active_proc->m_procs) {
        if (child->get_name() == name) return;
    }
    add_proc(name, TARVIK_DYN_JSTR::get_instance()->register_jstr(name, false, true), params);
}

void TARVIK_INFO::add_proc(const std::string& name, const std::string& jstr, const std::vector<TARVIK_PARAM*>& params) {
    if (!m_active_proc) return;
    for (const TARVIK_INFO_PROC* child : m_active_proc->m_procs) {
        if (child->get_jstr() == jstr) return;
    }
    TARVIK_INFO_PROC* proc = new TARVIK_INFO_PROC(name, jstr, params);
    TARVIK_ASSERT(proc);
    m_active_proc->m_procs.push_back(proc);
}

void TARVIK_INFO::add_action(const std::string& action, const std::string& jstr) {
    const auto i = m_action_to_proc_map.find(action);
    if (i == m_action_to_proc_map.end()) {
        m_action_to_proc_map.emplace(action, jstr);
        return;
    }
    TARVIK_ASSERT(jstr.compare((*i).second) == 0);
}

void TARVIK_INFO::add_action_optional_flag(const std::string& action, const std::string& flag) {
    m_action_to_optional_flag_map[action].push_back(flag);
}

void TARVIK_INFO::set_active_proc(TARVIK_INFO_PROC* proc) {
    TARVIK_ASSERT(m_active_proc == NULL && proc);
    m_active_proc = proc;
}

void TARVIK_INFO::set_active_proc(const std::string& name, const std::string& jstr) {
    TARVIK_ASSERT(m_active_proc == NULL);
    m_active_proc = new TARVIK_INFO_PROC(name, jstr, {});
    TARVIK_ASSERT(m_active_proc != NULL);
}

// ---- short-name registry ----

namespace {
const std::vector<JSTR_MAP_ELEMENT>& fixed_rows() {
    static const std::vector<JSTR_MAP_ELEMENT> rows = {
        {"DO_UNI_API_ACCESS_DR", "J60"},
        {"DO_UNI_API_ACCESS_IR", "J51"},
        {"DO_UNI_API_CHECK_FLASH_DEV_ID", "J160"},
        {"DO_UNI_API_COPY_FLASH_DATA_TO_CACHE", "J36"},
        {"DO_UNI_API_GET_ACTIVE_FLASH_INDEX", "J139"},
        {"DO_UNI_API_GET_FLASH_BYPASS_DATA", "J37"},
        {"DO_UNI_API_GET_FLASH_DATA", "J148"},
        {"DO_UNI_API_GET_FLASH_MAIN_SHA_DATA", "J38"},
        {"DO_UNI_API_GET_FLASH_MAIN_SHA_EMPTY_DATA", "J40"},
        {"DO_UNI_API_GET_FLASH_PARTITION_SIZE", "J43"},
        {"DO_UNI_API_GET_FLASH_PARTITION_S_ADDR", "J42"},
        {"DO_UNI_API_GET_FLASH_SHA", "J143"},
        {"DO_UNI_API_GET_FLASH_SUB_SHA_DATA", "J39"},
        {"DO_UNI_API_GET_FLASH_SUB_SHA_EMPTY_DATA", "J41"},
        {"DO_UNI_API_GET_FUSE_BANK_INFO", "J172"},
        {"DO_UNI_API_GET_FUSE_DATA_OFFSET", "J184"},
        {"DO_UNI_API_GET_FUSE_ROW_INFO", "J180"},
        {"DO_UNI_API_INIT_DR_BUFFER", "J52"},
        {"DO_UNI_API_SCAN_COMMAND", "J76"},
        {"DO_UNI_API_SCAN_PROGRESS_CHAIN", "J112"},
        {"DO_UNI_API_SCAN_RESPONSE", "J84"},
        {"DO_UNI_API_SDM2MM_READ", "J131"},
        {"DO_UNI_API_SDM2MM_WRITE", "J127"},
        {"DO_UNI_API_SEND_PACKET", "J75"},
        {"DO_UNI_API_SEND_VTX_PROGRAM_DATA", "J114"},
        {"UNKNOWN", "UNKNOWN"},
    };
    return rows;
}
}  // namespace

const std::vector<JSTR_MAP_ELEMENT>& TARVIK_DYN_JSTR::get_fixed_table() { return fixed_rows(); }

TARVIK_DYN_JSTR::TARVIK_DYN_JSTR() {
    // emplace keeps the first row of a key, as a lookup in table order would find it.
    for (const JSTR_MAP_ELEMENT& row : fixed_rows()) m_fixed_index.emplace(row.key, row.jstr);
}

TARVIK_DYN_JSTR* TARVIK_DYN_JSTR::get_instance() {
    static TARVIK_DYN_JSTR instance;
    return &instance;
}

std::string TARVIK_DYN_JSTR::find_jstr(const std::string& key, bool must_exist) const {
    std::string str;
    const auto fixed = m_fixed_index.find(key);
    if (fixed != m_fixed_index.end()) {
        str = fixed->second;
    } else {
        const u32 row = m_dynamic_index.find(key, [this](u32 r) -> const std::string& { return m_dynamic[r].key; });
        if (row != TARVIK_JSTR_INDEX::NOT_FOUND) str = m_dynamic[row].jstr;
    }
    TARVIK_ASSERT(!(must_exist && str.empty()));
    return str;
}

std::string TARVIK_DYN_JSTR::register_jstr(const std::string& key, bool keep_name, bool allow_exist) {
    std::string str = find_jstr(key, false);
    if (!str.empty()) {
        TARVIK_ASSERT(allow_exist || str.empty());
        return str;
    }
    str = keep_name ? key : "DJ" + std::to_string(m_dynamic.size());
    append(key, str);
    return str;
}

namespace {
// prefix followed by n in decimal, built in one go: every unnamed parameter comes through here.
std::string numbered(const char* prefix, size_t prefix_len, size_t n) {
    char text[32];
    char digits[24];
    size_t n_digits = 0;
    do {
        digits[n_digits++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    std::memcpy(text, prefix, prefix_len);
    for (size_t i = 0; i < n_digits; ++i) text[prefix_len + i] = digits[n_digits - 1 - i];
    return std::string(text, prefix_len + n_digits);
}
}  // namespace

std::string TARVIK_DYN_JSTR::alloc_jstr() {
    const size_t n = m_dynamic.size();
    std::string jstr = numbered("DJ", 2, n);
    append(numbered("AUTO", 4, n), jstr);
    return jstr;
}

void TARVIK_DYN_JSTR::append(std::string key, std::string jstr) {
    const auto key_of = [this](u32 r) -> const std::string& { return m_dynamic[r].key; };
    TARVIK_ASSERT(m_dynamic.size() < TARVIK_JSTR_INDEX::NOT_FOUND);
    // A key registered again keeps pointing at its first row.
    m_dynamic_index.find_or_insert(key, static_cast<u32>(m_dynamic.size()), key_of);
    m_dynamic.push_back({std::move(key), std::move(jstr)});
}

void TARVIK_DYN_JSTR::clear_jstr() {
    m_dynamic.clear();
    m_dynamic_index.clear();
}

std::string TARVIK_DYN_JSTR::get_flash_jstr(const std::string& base, i32 a, i32 b, i32 c) {
    std::string text;
    if (b == -1)
        MEM_DETAIL::stl_raw_sprintf(text, "%s_%d", base.c_str(), a);
    else if (c == -1)
        MEM_DETAIL::stl_raw_sprintf(text, "%s_%d_%d", base.c_str(), a, b);
    else
        MEM_DETAIL::stl_raw_sprintf(text, "%s_%d_%d_%d", base.c_str(), a, b, c);
    return text;
}

void TARVIK_DYN_JSTR::output() const {
    const std::string path = cfg_get_value("tarvik_output_dynamic_jstr_tbl");
    if (path.empty()) return;
    // The library's stream, so that the path means what every other file of the library means.
    std::korvel_ofstream out;
    out.open(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        tarvik_debug_printf(2, "Fail to open '%s' file for tarvik_output_dynamic_jstr INI", path.c_str());
        return;
    }
    for (const JSTR_MAP_ELEMENT& row : m_dynamic) out << row.key << ',' << row.jstr << '\n';
    out.close();
}
