// The reference host: a small command-line stand-in for the programmer application. It loads
// libtarvik and calls it only through the library's exported classes, as the application does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tarvik_db.h"
#include "tarvik_string.h"

namespace {

const char* const program_name = "tarvik-host";

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s <command> [arguments]\n"
                 "\n"
                 "Commands:\n"
                 "  keys FAMILY MASK   List the algorithm keys that exist for a device family and an\n"
                 "                     operation mask, one line per key:\n"
                 "                       key engine-type object action back-ends op-flags\n"
                 "                     MASK bits: 0x80 erase, 0x04 blank-check, 0x01 program,\n"
                 "                     0x02 verify, 0x08 examine, 0x800 trace (decimal or 0x hex).\n"
                 "                     Exits with 1 when no key exists.\n"
                 "  help, --help, -h   Show this text.\n"
                 "\n"
                 "Example:\n"
                 "  %s keys ORMELT 0x8FF\n"
                 "\n"
                 "TARVIK_DEBUG=1 prints the library's debug text to stderr.\n",
                 program_name, program_name);
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", program_name, message.c_str(), program_name);
    return 2;
}

bool parse_u32(const char* text, u32& value) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<u32>(parsed);
    return true;
}

// Back-end types by bit of the row's api_mask.
std::string back_end_names(u32 api_mask) {
    static const char* const names[] = {"hardware", "jam", "svf"};
    std::string out;
    for (u32 bit = 0; bit < sizeof(names) / sizeof(names[0]); ++bit) {
        if ((api_mask & (1u << bit)) == 0) continue;
        if (!out.empty()) out += ',';
        out += names[bit];
    }
    return out.empty() ? "-" : out;
}

// keys FAMILY MASK: asks the library for the keys of every engine type, as the application does
// for each device of its chain, and prints each key with its database row.
int cmd_keys(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("keys takes a device family and an operation mask");
    const std::string& family = args[0];
    if (family.empty() || family.find(':') != std::string::npos)
        return usage_error("invalid device family '" + family + "'");
    u32 mask = 0;
    if (!parse_u32(args[1].c_str(), mask)) return usage_error("invalid operation mask '" + args[1] + "'");

    std::map<std::string, TARVIK_ENGINE_TYPE> keys;
    for (int type = 0;; ++type) {
        const TARVIK_ENGINE_TYPE engine_type = static_cast<TARVIK_ENGINE_TYPE>(type);
        const std::string engine_name = TARVIK_STRING::get_engine_type_name(engine_type);
        if (engine_name.empty()) break;
        TARVIK_DB::gen_operation_keys(mask, family + ":" + engine_name + ":", engine_type, &keys);
    }
    if (keys.empty()) {
        std::fprintf(stderr, "%s: no algorithm keys for family '%s' with mask 0x%X\n", program_name,
                     family.c_str(), static_cast<unsigned>(mask));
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

struct COMMAND {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
};

const COMMAND commands[] = {
    {"keys", cmd_keys},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "help" || command == "--help" || command == "-h") {
        print_usage(stdout);
        return 0;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const COMMAND& c : commands)
        if (command == c.name) return c.run(args);
    return usage_error("unknown command '" + command + "'");
}
