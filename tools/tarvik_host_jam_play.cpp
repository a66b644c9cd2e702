// The reference host's jam-play command: a JAM program on a simulated chain.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_jam_play(const std::vector<std::string>& args) {
    std::string path;
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    u32 tck = 0;
    std::ifstream in;
    const int parsed = parse_play_command(args, "jam-play needs a JAM file", "JAM file", {"--action", "--max-statements"},
                                          path, desc, values, tck, in);
    if (parsed != 0) return parsed;
    // A program that never ends is stopped, by default after a number no configuration comes near.
    uint64_t max_statements = SIM_JAM_PLAYER::DEFAULT_MAX_STATEMENTS;
    if (values.count("--max-statements")) {
        const std::string& text = values["--max-statements"];
        bool valid = !text.empty() && text.size() <= 19;
        max_statements = 0;
        for (char c : text) {
            valid = valid && c >= '0' && c <= '9';
            if (valid) max_statements = max_statements * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!valid) return usage_error("invalid --max-statements '" + text + "' (0 to 999999999999999999, 0: no limit)");
    }

    HOST_CHAIN chain(desc);
    if (tck == 0) tck = chain.tck_frequency();
    const std::string action = values.count("--action") ? values["--action"] : std::string();
    std::printf("Playing %s%s%s on %zu device%s at TCK %u Hz\n", printable(path).c_str(),
                action.empty() ? "" : " action ", printable(action).c_str(), desc.devices.size(),
                desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    SIM_JAM_PLAYER player(chain.sim(), tck);
    player.set_max_statements(max_statements);
    player.set_print([](const std::string& line) { std::printf("%s\n", printable(line).c_str()); });
    const SIM_JAM_RESULT r = player.play(in, action);
    std::printf("%llu statement%s executed\n", static_cast<unsigned long long>(r.statements),
                r.statements == 1 ? "" : "s");
    print_played_devices(chain, desc);
    if (!r.ok) {
        const std::string where = r.line == 0 ? std::string() : ":" + std::to_string(r.line);
        const bool stopped = max_statements != 0 && r.statements > max_statements;
        std::fprintf(stderr, "%s: %s%s: %s%s\n", program_name, printable(path).c_str(), where.c_str(),
                     printable(r.message).c_str(), stopped ? " (--max-statements N changes the limit)" : "");
        return 2;
    }
    std::printf("Exit code %d\n", static_cast<int>(r.exit_code));
    return r.exit_code == 0 ? 0 : 1;
}

}  // namespace reference_host
