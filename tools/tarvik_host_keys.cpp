// The reference host's keys command: the algorithm keys of a device family.
#include "tarvik_host_common.h"

namespace reference_host {

// keys FAMILY MASK: asks the library for the keys of every engine type, as the application does
// for each device of its chain, and prints each key with its database row.
int cmd_keys(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("keys takes a device family and an operation mask");
    const std::string& family = args[0];
    if (family.empty() || family.find(':') != std::string::npos)
        return usage_error("invalid device family '" + family + "'");
    u32 mask = 0;
    const std::string mask_error = parse_number("operation mask", args[1], 0u, 0xFFFFFFFFu, mask);
    if (!mask_error.empty()) return usage_error(mask_error);

    std::map<std::string, TARVIK_ENGINE_TYPE> keys;
    for (int type = 0;; ++type) {
        const TARVIK_ENGINE_TYPE engine_type = static_cast<TARVIK_ENGINE_TYPE>(type);
        const std::string engine_name = TARVIK_STRING::get_engine_type_name(engine_type);
        if (engine_name.empty()) break;
        TARVIK_DB::gen_operation_keys(mask, family + ":" + engine_name + ":", engine_type, &keys);
    }
    if (keys.empty()) {
        print_failure("%s: no algorithm keys for family '%s' with mask 0x%X\n", program_name,
                      printable(family).c_str(), static_cast<unsigned>(mask));
        return 1;
    }
    for (const auto& entry : keys) {
        const TARVIK_DB_INFO row = TARVIK_DB::get_algo_db_info(entry.first);
        std::printf("%-32s %-13s %-16s %-16s %-16s 0x%08X\n", entry.first.c_str(),
                    TARVIK_STRING::get_engine_type_name(entry.second).c_str(), row.object_name.c_str(),
                    row.m_action_name.c_str(), back_end_names(row.api_mask).c_str(),
                    static_cast<unsigned>(row.op_flags));
    }
    return 0;
}

}  // namespace reference_host
