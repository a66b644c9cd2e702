// The reference host's configure command: a bitstream into the target device of a simulated chain.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_configure(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    // Pre-seeding "--key" makes every repeated --key option collect into this list, and makes
    // lists["--key"] exist, possibly empty, when none is given.
    std::map<std::string, std::vector<std::string>> lists{{"--key", {}}};
    std::vector<std::string> own{"--bitstream"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    const int parsed = parse_device_command(args, own, {}, desc, values, &lists);
    // Any nonzero result of the parse is already the command's exit status, so it is passed on
    // unchanged.
    if (parsed != 0) return parsed;
    BACK_END_CHOICE choice;
    std::vector<std::string> keys = lists["--key"];
    std::string error = read_back_end_choice(values, choice);
    // The back-end must read without error before the key count is checked against it, so only the
    // first of the two errors is reported.
    if (error.empty()) error = one_operation_error(choice, keys.size(), "--key");
    if (!error.empty()) return usage_error(error);
    const std::string bitstream_path = values["--bitstream"];
    if (bitstream_path.empty()) return usage_error("configure needs --bitstream FILE");
    const DEVICE_DESC& target = desc.devices[desc.target];
    // With no --key the default is the target family's SRAM program key; a family named F gives
    // "F:SRAM:PROGRAM".
    if (keys.empty()) keys.push_back(std::string(target.family->name) + ":SRAM:PROGRAM");

    HOST_CHAIN chain(desc);
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    std::vector<TARVIK_ENGINE_TYPE> engine_types;
    for (const std::string& key : keys) {
        TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
        // An unknown key ends the command with status 2 before anything is read or written.
        if (!find_device_key(chain, desc, key, engine_type)) return 2;
        // Only the configuration object takes a bitstream; other keys have commands of their own.
        if (TARVIK::get_algo_db_info(key).object_name != "SDM_CONFIGURE")
            return usage_error("'" + key + "' is not a configuration key");
        error = back_end_refusal(key, choice);
        if (!error.empty()) return usage_error(error);
        // engine_types runs parallel to keys, and the run loop below takes engine_types[k] for
        // keys[k].
        engine_types.push_back(engine_type);
    }
    // The bitstream once the keys hold: a usage error costs no reading.
    std::vector<u8> bitstream;
    // The size check comes from the chain and the back-end, so the file is bounded before it is
    // taken whole.
    const std::string read_error = read_data_file(bitstream_path, bitstream, "bitstream", bitstream_size(desc, choice));
    if (!read_error.empty()) return input_error(read_error);
    OUTPUT_FILE out;
    // The output is opened before any key runs, so a file that cannot be opened stops the command
    // with nothing configured.
    if (open_program_output(choice, out) != 0) return 2;
    // The element points into the bitstream vector's buffer, so the vector must stay unchanged
    // until the last key has run.
    element->set_bv(bitstream.data());
    element->set_bv_size(static_cast<u32>(bitstream.size()));
    // fpga may be null, and every use below checks it first.
    SIM_FPGA* const fpga = chain.fpga(desc.target);

    // One chain for every key, in the order given: a partial reconfiguration finds the device the
    // full configuration before it left.
    for (size_t k = 0; k < keys.size(); ++k) {
        const std::string& key = keys[k];
        // The simulated configuration is told the bitstream size again before each key, because
        // each key sends the whole bitstream.
        if (fpga) fpga->config.expect_bitstream(bitstream.size());
        std::printf("Configuring device %u (%s, IDCODE 0x%08X) with %s, %zu bytes, key %s%s\n",
                    device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode),
                    printable(bitstream_path).c_str(), bitstream.size(), printable(key).c_str(),
                    choice.on_writer().c_str());
        const int status = run_key(chain, desc.target, key, engine_types[k], choice, out);
        // A writer back-end takes one key, which one_operation_error enforces, so its status ends
        // the command after that single pass.
        if (choice.writes()) return status;
        if (fpga && status == 0)
            std::printf("Device %u: %s, CONF_DONE %s, %zu bytes received\n", device_number(desc.target),
                        fpga->config.is_configured() ? "configured" : "not configured",
                        (fpga->config.get_status().soft_function & 1) ? "high" : "low",
                        fpga->config.get_bitstream().size());
        if (status == 0)
            std::printf("Configuration succeeded\n");
        else
            print_failure("Configuration failed\n");
        // The keys run in order and stop at the first one that fails, whose status becomes the
        // exit status.
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace reference_host
