// The reference host's jam-play command: a JAM program on a simulated chain.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_jam_play(const std::vector<std::string>& args) {
    if (args.empty() || args[0].compare(0, 2, "--") == 0) return usage_error("jam-play needs a JAM file");
    const std::string path = args[0];
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(std::vector<std::string>(args.begin() + 1, args.end()),
                                            {"--tck", "--action"}, {}, desc, values);
    if (parsed != 0) return parsed;
    u32 tck = 0;
    if (values.count("--tck")) {
        const std::string error = parse_tck(values["--tck"], tck);
        if (!error.empty()) return usage_error(error);
    }
    const std::string not_a_file = check_input_file(path, "JAM file");
    if (!not_a_file.empty()) return usage_error(not_a_file);
    std::ifstream in(path, std::ios_base::binary);
    if (!in) return usage_error("cannot read JAM file '" + path + "'");

    HOST_CHAIN chain(desc);
    if (tck == 0) tck = chain.tck_frequency();
    const std::string action = values.count("--action") ? values["--action"] : std::string();
    std::printf("Playing %s%s%s on %zu device%s at TCK %u Hz\n", printable(path).c_str(),
                action.empty() ? "" : " action ", printable(action).c_str(), desc.devices.size(),
                desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    SIM_JAM_PLAYER player(chain.sim(), tck);
    player.set_print([](const std::string& line) { std::printf("%s\n", printable(line).c_str()); });
    const SIM_JAM_RESULT r = player.play(in, action);
    std::printf("%llu statement%s executed\n", static_cast<unsigned long long>(r.statements),
                r.statements == 1 ? "" : "s");
    for (size_t i = 0; i < desc.devices.size(); ++i) {
        const SIM_FPGA* fpga = chain.fpga(static_cast<u32>(i));
        if (!fpga || (fpga->config.get_run_count() == 0 && fpga->sdm.log().empty())) continue;
        std::printf("  device %u: %zu SDM command%s, %s, %zu bitstream bytes received\n", device_number(i),
                    fpga->sdm.log().size(),
                    fpga->sdm.log().size() == 1 ? "" : "s",
                    fpga->config.is_configured() ? "configured" : "not configured",
                    fpga->config.get_bitstream().size());
    }
    if (!r.ok) {
        const std::string where = r.line == 0 ? std::string() : ":" + std::to_string(r.line);
        std::fprintf(stderr, "%s: %s%s: %s\n", program_name, printable(path).c_str(), where.c_str(),
                     printable(r.message).c_str());
        return 2;
    }
    std::printf("Exit code %d\n", static_cast<int>(r.exit_code));
    return r.exit_code == 0 ? 0 : 1;
}

}  // namespace reference_host
