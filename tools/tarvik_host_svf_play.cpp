// The reference host's svf-play command: an SVF file on a simulated chain.
#include "tarvik_host_setup.h"

namespace reference_host {

int cmd_svf_play(const std::vector<std::string>& args) {
    std::string path;
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    u32 tck = 0;
    std::ifstream in;
    std::vector<std::string> own{"--max-memory"};
    own.insert(own.end(), device_setup_options.begin(), device_setup_options.end());
    std::map<std::string, std::vector<std::string>> lists;
    for (const std::string& option : device_setup_lists) lists[option];
    const int parsed = parse_play_command(args, "svf-play needs an SVF file", "SVF file", own, path, desc, values, tck,
                                          in, device_setup_flags, &lists);
    if (parsed != 0) return parsed;
    // A scan's buffers and the chain's room for it count against one budget, as jam-play's.
    u64 max_memory = SIM_SVF_PLAYER::DEFAULT_MAX_MEMORY;
    if (const int refused = read_play_limit(values, "--max-memory", max_memory)) return refused;
    DEVICE_SETUP setup;
    if (read_device_setup(values, lists, setup) != 0) return 2;

    HOST_CHAIN chain(desc);
    if (apply_device_setup(chain, desc, setup, true) != 0) return 2;
    if (tck == 0) tck = chain.tck_frequency();
    std::printf("Playing %s on %zu device%s at TCK %u Hz\n", printable(path).c_str(), desc.devices.size(),
                desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    SIM_SVF_PLAYER player(chain.sim(), tck);
    player.set_max_memory(max_memory);
    const u64 scans = chain_scans(chain);
    SIM_SVF_RESULT r = player.play(in);
    // A file that plays nothing checks nothing: there is no success to report.
    if (r.ok && r.statements == 0) {
        r.ok = false;
        r.message = "the file holds no statement";
    }
    std::printf("%llu statement%s played\n", static_cast<unsigned long long>(r.statements),
                r.statements == 1 ? "" : "s");
    print_played_devices(chain, desc);
    const int written = r.ok || chain_scans(chain) != scans ? write_device_outputs(chain, desc, setup) : 0;
    if (!r.ok) {
        const std::string where = r.line == 0 ? std::string() : ":" + std::to_string(r.line);
        print_error(path + where + ": " + r.message + (r.over_budget ? " (--max-memory BYTES changes the budget)" : ""));
        // A mismatch is the chain's answer; any other failure is the file's, as for jam-play.
        return r.mismatch ? 1 : 2;
    }
    // A file without a compare played as it says, but checked nothing: that is no match to report.
    if (r.compares == 0)
        std::printf("No statement compared TDO: the play checked nothing on the chain\n");
    else
        std::printf("Every statement matched\n");
    return written;
}

}  // namespace reference_host
