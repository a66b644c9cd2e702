// The reference host's jam-play command: a JAM program on a simulated chain.
#include "tarvik_host_setup.h"

namespace reference_host {

int cmd_jam_play(const std::vector<std::string>& args) {
    std::string path;
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    u32 tck = 0;
    std::ifstream in;
    std::vector<std::string> own{"--action", "--max-statements", "--max-memory"};
    own.insert(own.end(), device_setup_options.begin(), device_setup_options.end());
    std::map<std::string, std::vector<std::string>> lists;
    for (const std::string& option : device_setup_lists) lists[option];
    const int parsed = parse_play_command(args, "jam-play needs a JAM file", "JAM file", own, path, desc, values, tck,
                                          in, device_setup_flags, &lists);
    if (parsed != 0) return parsed;
    // A program that never ends is stopped, by default after a number no configuration comes near.
    u64 max_statements = SIM_JAM_PLAYER::DEFAULT_MAX_STATEMENTS;
    if (const int refused = read_play_limit(values, "--max-statements", max_statements)) return refused;
    // The compiled program, its variables and buffers share one budget.
    u64 max_memory = SIM_JAM_PLAYER::DEFAULT_MAX_MEMORY;
    if (const int refused = read_play_limit(values, "--max-memory", max_memory)) return refused;
    DEVICE_SETUP setup;
    if (read_device_setup(values, lists, setup) != 0) return 2;

    HOST_CHAIN chain(desc);
    if (apply_device_setup(chain, desc, setup, false) != 0) return 2;
    if (tck == 0) tck = chain.tck_frequency();
    const std::string action = values.count("--action") ? values["--action"] : std::string();
    std::printf("Playing %s%s%s on %zu device%s at TCK %u Hz\n", printable(path).c_str(),
                action.empty() ? "" : " action ", printable(action).c_str(), desc.devices.size(),
                desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    SIM_JAM_PLAYER player(chain.sim(), tck);
    player.set_max_statements(max_statements);
    player.set_max_memory(max_memory);
    // The program's lines are the run's; the last one printed says why a program that fails ended.
    std::string last;
    player.set_print([&last](const std::string& line) {
        std::printf("%s\n", printable(line).c_str());
        last = line;
    });
    const u64 scans = chain_scans(chain);
    const SIM_JAM_RESULT r = player.play(in, action);
    std::printf("%llu statement%s executed\n", static_cast<unsigned long long>(r.statements),
                r.statements == 1 ? "" : "s");
    print_played_devices(chain, desc);
    const int written = r.ok || chain_scans(chain) != scans ? write_device_outputs(chain, desc, setup) : 0;
    if (!r.ok) {
        const std::string where = r.line == 0 ? std::string() : ":" + std::to_string(r.line);
        const bool stopped = max_statements != 0 && r.statements > max_statements;
        const char* const hint = r.over_budget ? " (--max-memory BYTES changes the budget)"
                                 : stopped     ? " (--max-statements N changes the limit)"
                                               : "";
        print_error(path + where + ": " + r.message + hint);
        return 2;
    }
    if (r.exit_code == 0) {
        std::printf("Exit code 0\n");
        return written;
    }
    // A failing end is the run's failure: standard error carries it, with the program's own words.
    if (last.empty()) print_failure("Exit code %d\n", static_cast<int>(r.exit_code));
    else print_failure("Exit code %d after \"%s\"\n", static_cast<int>(r.exit_code), printable(last).c_str());
    return written != 0 ? written : 1;
}

}  // namespace reference_host
