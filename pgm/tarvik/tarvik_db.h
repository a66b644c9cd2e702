// The algorithm database: every algorithm key the library answers to, with its row, and the key
// queries the host makes before it asks for an algorithm object.
#pragma once
#include <map>
#include <string>

#include <vector>

#include "drv_chainlink.h"
#include "tarvik_api.h"
#include "tarvik_defs.h"
#include "tarvik_string.h"

class TARVIK;
class TARVIK_ELEMENT;
namespace std {
class korvel_ofstream;
}

// One database row. The names choose the engine class and the action the back-end opens;
// api_mask allows back-end type n when bit n is set; op_flags are for the host only.
class TARVIK_EXPORT TARVIK_DB_INFO {
public:
    TARVIK_DB_INFO() = default;
    TARVIK_DB_INFO(const std::string& object_name, const std::string& action_name, u32 api_mask, u32 op_flags);
    TARVIK_DB_INFO(const TARVIK_DB_INFO& other) = default;
    TARVIK_DB_INFO& operator=(const TARVIK_DB_INFO& other) = default;
    ~TARVIK_DB_INFO() = default;

    std::string object_name;
    std::string m_action_name;
    // A default row (a key that is not in the database) carries no meaningful numbers.
    u32 api_mask = 0;
    u32 op_flags = 0;
};

// Bits of TARVIK_DB_INFO::api_mask.
constexpr u32 TARVIK_DB_API_ALL = 0xFFFFFFFFu;
constexpr u32 TARVIK_DB_API_HARDWARE_ONLY = 0x1u;

// Bits of TARVIK_DB_INFO::op_flags above the element's operation flags.
constexpr u32 TARVIK_DB_OP_FLAG_DEVICE_OP = 0x80000000u;  // every device operation row
constexpr u32 TARVIK_DB_OP_FLAG_WRITES = 0x40000000u;     // program, verify and configure rows

typedef std::map<std::string, TARVIK_DB_INFO> TARVIK_DB_MAP;

// Rows are built afresh by each instance. The static queries share one instance, built on the
// first query and indexed by key; it is never written after that.
class TARVIK_EXPORT TARVIK_DB {
public:
    TARVIK_DB();
    TARVIK_DB(const TARVIK_DB& other) = default;
    TARVIK_DB& operator=(const TARVIK_DB& other) = default;
    ~TARVIK_DB() = default;

    const TARVIK_DB_MAP* get_key_to_object_name_map() const { return &m_key_to_object_name_map; }

    // Enters into `keys` the algorithm keys that exist for the host's operation mask (0x80 erase,
    // 0x04 blank-check, 0x01 program, 0x02 verify, 0x08 examine, 0x800 trace), each made of
    // `key_prefix` ("FAMILY:ENGINE:") and the operation name. A key already in the map keeps its
    // engine type.
    static void gen_operation_keys(u32 op_mask, const std::string& key_prefix, TARVIK_ENGINE_TYPE engine_type,
                                   std::map<std::string, TARVIK_ENGINE_TYPE>* keys);
    // The key's row, or a default row with empty names when the key is not in the database.
    static TARVIK_DB_INFO get_algo_db_info(const std::string& key);
    static bool is_algo_exist(const std::string& key);

    // The factory behind TARVIK::create_algo_object (same arguments). Null, without a message,
    // when the key is not in the database or its row does not allow the back-end; null with a
    // debug line when `engine_type` is not the engine the key names or the library has no
    // engine for the row's object name.
    static TARVIK* create_object(const std::string& key, std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                 ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type,
                                 void (*progress)(unsigned), bool* cancel, i32 tck_frequency,
                                 std::korvel_ofstream* outfp);

private:
    TARVIK_DB_MAP m_key_to_object_name_map;
};
