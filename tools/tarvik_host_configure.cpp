// The reference host's configure command: a bitstream into the target device of a simulated chain.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_configure(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::string key;
    std::string bitstream_path;
    static const char* const options[] = {"--chain", "--device", "--target", "--key", "--bitstream"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        bool known = false;
        for (const char* o : options) known = known || option == o;
        if (!known) return usage_error("unknown option '" + option + "'");
        if (i + 1 >= args.size()) return usage_error("'" + option + "' needs a value");
        const std::string& value = args[++i];
        if (option == "--key") {
            key = value;
        } else if (option == "--bitstream") {
            bitstream_path = value;
        } else {
            const std::string error = parse_chain_option(option, value, desc);
            if (!error.empty()) return usage_error(error);
        }
    }
    const std::string chain_error = check_chain(desc);
    if (!chain_error.empty()) return usage_error(chain_error);
    if (bitstream_path.empty()) return usage_error("configure needs --bitstream FILE");
    const DEVICE_DESC& target = desc.devices[desc.target];
    if (key.empty()) key = std::string(target.family->name) + ":SRAM:PROGRAM";
    std::vector<u8> bitstream;
    const std::string read_error = read_data_file(bitstream_path, bitstream);
    if (!read_error.empty()) return usage_error(read_error);

    HOST_CHAIN chain(desc);
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    if (!find_device_key(chain, desc, key, engine_type)) return 2;
    // Only the configuration object takes a bitstream; other keys have commands of their own.
    if (TARVIK::get_algo_db_info(key).object_name != "SDM_CONFIGURE")
        return usage_error("'" + key + "' is not a configuration key");
    element->set_bv(bitstream.data());
    element->set_bv_size(static_cast<u32>(bitstream.size()));
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (fpga) fpga->config.expect_bitstream(bitstream.size());

    std::printf("Configuring device %u (%s, IDCODE 0x%08X) with %s, %zu bytes, key %s\n",
                device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode),
                printable(bitstream_path).c_str(), bitstream.size(), printable(key).c_str());
    bool cancel = false;
    begin_console_run();
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), desc.target, chain.handle(),
                                                            engine_type, TARVIK_API_TYPE_PGM, show_progress,
                                                            &cancel, static_cast<i32>(chain.tck_frequency()), nullptr));
    if (!algo) {
        print_failure("No algorithm object for %s in this build of the library\n", printable(key).c_str());
        return 1;
    }
    const bool ok = run_algorithm(algo);
    end_console_run();
    if (fpga && ok)
        std::printf("Device %u: %s, CONF_DONE %s, %zu bytes received\n", device_number(desc.target),
                    fpga->config.is_configured() ? "configured" : "not configured",
                    (fpga->config.get_status().soft_function & 1) ? "high" : "low",
                    fpga->config.get_bitstream().size());
    if (ok)
        std::printf("Configuration succeeded\n");
    else
        print_failure("Configuration failed\n");
    return ok ? 0 : 1;
}

}  // namespace reference_host
