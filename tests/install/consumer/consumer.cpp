// A host program of its own: lists the algorithm keys the library has for a device family, as a
// host building its menu would, and looks one row up in the library's database.
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "cmx_messages.h"
#include "cmx_release.h"
#include "tarvik.h"
#include "tarvik_db.h"
#include "tarvik_string.h"

namespace {

[[noreturn]] void throw_internal_error(const char* expression, const char*, const char*, int) {
    throw std::runtime_error(expression ? expression : "internal error");
}

}  // namespace

int main() {
    MSG_INTERNAL_ERROR::set_handler(throw_internal_error);
    std::map<std::string, TARVIK_ENGINE_TYPE> keys;
    for (int type = 0;; ++type) {
        const TARVIK_ENGINE_TYPE engine_type = static_cast<TARVIK_ENGINE_TYPE>(type);
        const std::string engine = TARVIK_STRING::get_engine_type_name(engine_type);
        if (engine.empty()) break;
        // Program, verify and examine.
        TARVIK_DB::gen_operation_keys(0x0B, "ORMELT:" + engine + ":", engine_type, &keys);
    }
    const TARVIK_DB_INFO row = TARVIK_DB::get_algo_db_info("ORMELT:SRAM:PROGRAM");
    std::printf("%s\n", rel_get_version_text().c_str());
    std::printf("ORMELT keys: %zu\n", keys.size());
    std::printf("ORMELT:SRAM:PROGRAM: object %s, action %s\n", row.object_name.c_str(), row.m_action_name.c_str());
    return keys.count("ORMELT:SRAM:PROGRAM") == 1 && !row.object_name.empty() ? 0 : 1;
}
