// Algorithm metadata (who the algorithm is, the parameters it allocated, and what a JAM run
// records for the host to assemble the program) and the process-wide registry of short program
// names (jstr) that parameters and JAM statements use.
#pragma once
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvik_defs.h"
#include "tarvik_param.h"
#include "tarvik_string.h"

struct JSTR_MAP_ELEMENT {
    std::string key;
    std::string jstr;
};

// Name prefixes of the JAM program's vocabulary.
struct TARVIK_JSTR_PREFIX {
    static constexpr const char* BOOL_DO_UNI_ACT = "BOOL_DO_UNI_ACT_";
    static constexpr const char* USE_UNI_API = "USE_UNI_API_";
    static constexpr const char* USE_UNI_COMMON_API = "USE_UNI_COMMON_API";
    static constexpr const char* USE_UNI_COMMON_API_DATA = "USE_UNI_COMMON_API_DATA";
    static constexpr const char* USE_UNI_API_DATA = "USE_UNI_API_DATA_";
    static constexpr const char* DO_UNI_ACT = "DO_UNI_ACT_";
    static constexpr const char* DO_UNI_ALGO = "DO_UNI_ALGO_";
    static constexpr const char* DO_UNI_API = "DO_UNI_API_";
};

// An index from name to row for tables that keep their rows in a vector: open addressing over
// a flat slot array, so that adding a row costs no allocation of its own and lookups stay O(1)
// however large a long flash run makes the tables. The keys stay in the rows; key_of(row) reads
// them back when slots collide.
class TARVIK_EXPORT TARVIK_JSTR_INDEX {
public:
    static constexpr u32 NOT_FOUND = 0xFFFFFFFFu;

    TARVIK_JSTR_INDEX() = default;
    ~TARVIK_JSTR_INDEX() { delete[] m_slots; }
    TARVIK_JSTR_INDEX(const TARVIK_JSTR_INDEX&) = delete;
    TARVIK_JSTR_INDEX& operator=(const TARVIK_JSTR_INDEX&) = delete;

    template <typename KEY_OF>
    u32 find(const std::string& key, KEY_OF key_of) const {
        return m_n_slots == 0 ? NOT_FOUND : row_of(probe(key, hash(key), key_of));
    }
    // The row already indexed under the key, or NOT_FOUND after indexing the key under `row`.
    template <typename KEY_OF>
    u32 find_or_insert(const std::string& key, u32 row, KEY_OF key_of) {
        reserve_one();
        const u32 h = hash(key);
        const size_t i = probe(key, h, key_of);
        if (m_slots[i] != 0) return row_of(i);
        m_slots[i] = make_slot(h, row);
        ++m_count;
        return NOT_FOUND;
    }
    template <typename KEY_OF>
    void erase(const std::string& key, KEY_OF key_of) {
        if (m_n_slots == 0) return;
        const size_t i = probe(key, hash(key), key_of);
        if (m_slots[i] != 0) remove_slot(i);
    }
    void clear();

private:
    // A slot holds the key's hash in its high half and row + 1 in its low half; 0 is empty.
    static u64 make_slot(u32 h, u32 row) { return static_cast<u64>(h) << 32 | (static_cast<u64>(row) + 1); }
    static u32 hash_of_slot(u64 slot) { return static_cast<u32>(slot >> 32); }
    u32 row_of(size_t i) const { return m_slots[i] == 0 ? NOT_FOUND : static_cast<u32>(m_slots[i]) - 1; }
    static u32 hash(const std::string& key);
    // The slot holding the key, or the empty slot that ends its probe run.
    template <typename KEY_OF>
    size_t probe(const std::string& key, u32 h, KEY_OF key_of) const {
        const size_t mask = m_n_slots - 1;
        size_t i = h & mask;
        while (m_slots[i] != 0) {
            if (hash_of_slot(m_slots[i]) == h && key_of(row_of(i)) == key) return i;
            i = (i + 1) & mask;
        }
        return i;
    }
    void reserve_one();
    void remove_slot(size_t i);

    // A plain array: this sits on the path of every parameter allocation, debug builds included.
    u64* m_slots = nullptr;
    size_t m_n_slots = 0;
    size_t m_count = 0;
};

// A list of parameters with an index by jstr, so that a duplicate name is found at once however
// long the list grows.
class TARVIK_EXPORT TARVIK_PARAM_LIST {
public:
    TARVIK_PARAM_LIST() = default;
    ~TARVIK_PARAM_LIST();
    TARVIK_PARAM_LIST(const TARVIK_PARAM_LIST&) = delete;
    TARVIK_PARAM_LIST& operator=(const TARVIK_PARAM_LIST&) = delete;

    const std::vector<TARVIK_PARAM*>& get_params() const { return m_params; }
    TARVIK_PARAM* find(const std::string& jstr) const;
    bool contains(const std::string& jstr) const { return find(jstr) != nullptr; }
    // A parameter whose jstr is already in the list is the internal error "!found".
    void add(TARVIK_PARAM* p);
    void rename(TARVIK_PARAM* p, const std::string& jstr);

private:
    friend class TARVIK_INFO;
    // Drops every entry and detaches the parameters from the list; they are not freed.
    void clear();

    std::vector<TARVIK_PARAM*> m_params;
    TARVIK_JSTR_INDEX m_index;
};
// One procedure of a generated JAM program.
class TARVIK_EXPORT TARVIK_INFO_PROC {
public:
    TARVIK_INFO_PROC(std::string name, std::string jstr, std::vector<TARVIK_PARAM*> input_params);
    // Deletes the child procedures; the parameters in its lists are not its to free.
    ~TARVIK_INFO_PROC();
    TARVIK_INFO_PROC(const TARVIK_INFO_PROC&) = delete;
    TARVIK_INFO_PROC& operator=(const TARVIK_INFO_PROC&) = delete;

    const std::string& get_name() const { return m_name; }
    const std::string& get_jstr() const { return m_jstr; }
    void set_jstr(const std::string& jstr) { m_jstr = jstr; }
    const std::string& get_header() const { return m_header; }
    void set_header(const std::string& header) { m_header = header; }
    bool is_duplicated() const { return m_is_duplicated; }
    void set_is_duplicated(bool value) { m_is_duplicated = value; }

    const std::vector<TARVIK_PARAM*>& get_local_param_list() const { return m_local_params.get_params(); }
    const std::vector<TARVIK_PARAM*>& get_input_param_list() const { return m_input_params; }
    const std::vector<TARVIK_INFO_PROC*>& get_proc_list() const { return m_procs; }
    const std::vector<JSTR_MAP_ELEMENT>& get_api_list() const { return m_apis; }

private:
    friend class TARVIK_INFO;

    std::string m_name;
    std::string m_jstr;
    std::string m_header;
    bool m_is_duplicated = false;
    TARVIK_PARAM_LIST m_local_params;
    std::vector<TARVIK_PARAM*> m_input_params;
    std::vector<TARVIK_INFO_PROC*> m_procs;
    std::vector<JSTR_MAP_ELEMENT> m_apis;
};

// The metadata every algorithm object embeds. It owns every parameter registered with it and
// frees each once when it is destroyed. Not copyable: hand out pointers.
class TARVIK_EXPORT TARVIK_INFO {
public:
    // Called with the TARVIK_INFO being built or torn down, so that the process-wide cache of
    // operation parameter lists can drop what it holds.
    typedef void (*PARAM_LIST_CACHE_HOOK)(TARVIK_INFO* info);
    // Installs the hook (null removes it) and returns the one before.
    static PARAM_LIST_CACHE_HOOK set_param_list_cache_hook(PARAM_LIST_CACHE_HOOK hook);

    TARVIK_INFO();
    ~TARVIK_INFO();
    TARVIK_INFO(const TARVIK_INFO&) = delete;
    TARVIK_INFO& operator=(const TARVIK_INFO&) = delete;

    const std::string& get_key() const { return m_key; }
    void set_key(const std::string& key) { m_key = key; }
    const std::string& get_object_name() const { return m_object_name; }
    void set_object_name(const std::string& name) { m_object_name = name; }
    const std::string& get_object_jstr() const { return m_object_jstr; }
    void set_object_jstr(const std::string& jstr) { m_object_jstr = jstr; }
    const std::string& get_action_name() const { return m_action_name; }
    void set_action_name(const std::string& name) { m_action_name = name; }
    TARVIK_ENGINE_TYPE get_engine_type() const { return m_engine_type; }
    void set_engine_type(TARVIK_ENGINE_TYPE engine_type) { m_engine_type = engine_type; }

    TARVIK_INFO_PROC* get_active_proc() const { return m_active_proc; }
    // The parameters registered while no procedure was active.
    const std::vector<TARVIK_PARAM*>& get_param_list() const { return m_param_list.get_params(); }
    // Every parameter this metadata owns, in order of registration.
    size_t get_owned_param_count() const { return m_owned_params.size(); }
    const std::map<std::string, std::string>& get_action_to_proc_map() const { return m_action_to_proc_map; }
    const std::map<std::string, std::vector<std::string>>& get_action_to_optional_flag_map() const {
        return m_action_to_optional_flag_map;
    }

    // Registers a new parameter in the active procedure's local list, or in the own list when no
    // procedure is active, and takes ownership of it.
    void add_param(TARVIK_PARAM* p);
    void add_api(const std::string& name, const std::string& jstr);
    void add_proc(const std::string& name, const std::vector<TARVIK_PARAM*>& params);
    // The same under the given short name: one already recorded in the active procedure is not
    // added again.
    void add_proc(const std::string& name, const std::string& jstr, const std::vector<TARVIK_PARAM*>& params);
    void add_action(const std::string& action, const std::string& jstr);
    void add_action_optional_flag(const std::string& action, const std::string& flag);

    // Takes ownership of the procedure until clear_active_proc hands it back.
    void set_active_proc(TARVIK_INFO_PROC* proc);
    void set_active_proc(const std::string& name, const std::string& jstr);
    // Forgets the active procedure without deleting it.
    void clear_active_proc() { m_active_proc = nullptr; }

private:
    std::string m_key;
    std::string m_object_name;
    std::string m_object_jstr;
    std::string m_action_name;
    TARVIK_ENGINE_TYPE m_engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    TARVIK_INFO_PROC* m_active_proc = nullptr;
    TARVIK_PARAM_LIST m_param_list;
    std::map<std::string, std::string> m_action_to_proc_map;
    std::map<std::string, std::vector<std::string>> m_action_to_optional_flag_map;
    std::vector<TARVIK_PARAM*> m_owned_params;
};

// The registry of short program names: 26 fixed names of the host's JAM procedure library and a
// dynamic table of names made on demand, process-wide and unlocked (one thread at a time).
class TARVIK_EXPORT TARVIK_DYN_JSTR {
public:
    static TARVIK_DYN_JSTR* get_instance();

    TARVIK_DYN_JSTR(const TARVIK_DYN_JSTR&) = delete;
    TARVIK_DYN_JSTR& operator=(const TARVIK_DYN_JSTR&) = delete;

    // The jstr of the key (fixed rows first, then dynamic rows in order of registration), or empty.
    std::string find_jstr(const std::string& key, bool must_exist) const;
    // A known key is returned when allow_exist, else an internal error. A new key gets itself
    // (keep_name) or "DJ" and the count of dynamic rows as its jstr.
    std::string register_jstr(const std::string& key, bool keep_name, bool allow_exist);
    // A fresh name "DJ<n>" under the key "AUTO<n>", n the count of dynamic rows.
    std::string alloc_jstr();
    // Empties the dynamic table; numbering starts again at 0.
    void clear_jstr();
    // Writes the dynamic table as "key,jstr" lines to the file named by the setting
    // "tarvik_output_dynamic_jstr_tbl" (nothing when it is unset).
    void output() const;

    // "base_a", "base_a_b" or "base_a_b_c": a -1 ends the list.
    static std::string get_flash_jstr(const std::string& base, i32 a, i32 b, i32 c);

    static const std::vector<JSTR_MAP_ELEMENT>& get_fixed_table();
    const std::vector<JSTR_MAP_ELEMENT>& get_dynamic_table() const { return m_dynamic; }

private:
    TARVIK_DYN_JSTR();
    void append(std::string key, std::string jstr);

    std::unordered_map<std::string, std::string> m_fixed_index;
    std::vector<JSTR_MAP_ELEMENT> m_dynamic;
    // Key to the row of its first registration.
    TARVIK_JSTR_INDEX m_dynamic_index;
};
