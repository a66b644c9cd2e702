// The reference host's svf-play command: an SVF file on a simulated chain.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_svf_play(const std::vector<std::string>& args) {
    std::string path;
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    u32 tck = 0;
    std::ifstream in;
    const int parsed = parse_play_command(args, "svf-play needs an SVF file", "SVF file", {}, path, desc, values, tck, in);
    if (parsed != 0) return parsed;

    HOST_CHAIN chain(desc);
    if (tck == 0) tck = chain.tck_frequency();
    std::printf("Playing %s on %zu device%s at TCK %u Hz\n", printable(path).c_str(), desc.devices.size(),
                desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    const SIM_SVF_RESULT r = SIM_SVF_PLAYER(chain.sim(), tck).play(in);
    std::printf("%llu statement%s played\n", static_cast<unsigned long long>(r.statements),
                r.statements == 1 ? "" : "s");
    print_played_devices(chain, desc);
    if (!r.ok) {
        print_error(path + ":" + std::to_string(r.line) + ": " + r.message);
        return 1;
    }
    std::printf("Every statement matched\n");
    return 0;
}

}  // namespace reference_host
