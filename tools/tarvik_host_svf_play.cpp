// The reference host's svf-play command: an SVF file on a simulated chain.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_svf_play(const std::vector<std::string>& args) {
    if (args.empty() || args[0].compare(0, 2, "--") == 0) return usage_error("svf-play needs an SVF file");
    const std::string path = args[0];
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed =
        parse_device_command(std::vector<std::string>(args.begin() + 1, args.end()), {"--tck"}, {}, desc, values);
    if (parsed != 0) return parsed;
    u32 tck = 0;
    if (values.count("--tck")) {
        const std::string error = parse_tck(values["--tck"], tck);
        if (!error.empty()) return usage_error(error);
    }
    const std::string not_a_file = check_input_file(path, "SVF file");
    if (!not_a_file.empty()) return usage_error(not_a_file);
    std::ifstream in(path, std::ios_base::binary);
    if (!in) return usage_error("cannot read SVF file '" + path + "'");

    HOST_CHAIN chain(desc);
    if (tck == 0) tck = chain.tck_frequency();
    std::printf("Playing %s on %zu device%s at TCK %u Hz\n", printable(path).c_str(), desc.devices.size(),
                desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    const SIM_SVF_RESULT r = SIM_SVF_PLAYER(chain.sim(), tck).play(in);
    std::printf("%llu statement%s played\n", static_cast<unsigned long long>(r.statements),
                r.statements == 1 ? "" : "s");
    for (size_t i = 0; i < desc.devices.size(); ++i) {
        const SIM_FPGA* fpga = chain.fpga(static_cast<u32>(i));
        if (!fpga || (fpga->config.get_run_count() == 0 && fpga->sdm.log().empty())) continue;
        std::printf("  device %u: %zu SDM command%s, %s, %zu bitstream bytes received\n", device_number(i), fpga->sdm.log().size(),
                    fpga->sdm.log().size() == 1 ? "" : "s",
                    fpga->config.is_configured() ? "configured" : "not configured",
                    fpga->config.get_bitstream().size());
    }
    if (!r.ok) {
        std::printf("%s:%llu: %s\n", printable(path).c_str(), static_cast<unsigned long long>(r.line),
                    printable(r.message).c_str());
        return 1;
    }
    std::printf("Every statement matched\n");
    return 0;
}

}  // namespace reference_host
