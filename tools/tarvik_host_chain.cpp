// The reference host's chain command: a described JTAG chain, and what the library offers for its target.
#include "tarvik_host_fuses.h"

namespace reference_host {

namespace {

// Why the chain command does not write the key: it gives an engine a bitstream and nothing else, so
// every key but configuration goes to the command that takes what the engine works on. An error
// text naming that command, or empty.
std::string not_written_here(const std::string& key, const TARVIK_DB_INFO& row, const TARVIK_ELEMENT* element) {
    const std::string& object = row.object_name;
    const std::string quoted = "'" + key + "'";
    if (object == "SDM_QSPI" || object == "SDM_SDMMC" || object == "SFL_QSPI")
        return quoted + " works on a flash or card, which the chain command does not describe" +
               (object == "SDM_QSPI"   ? std::string(": use the qspi command with --flash NAME")
                : object == "SFL_QSPI" ? std::string(": use the sfl command with --flash NAME")
                                       : std::string(": use the sdmmc command"));
    if (object == "SDM_FUSE")
        return quoted + " needs key data or fuse banks, which the chain command does not take: use the fuse command "
                        "with --key-data FILE or --fuses FILE";
    if (object == "SDM_COMPACT_CERT")
        return quoted + " needs a certificate, which the chain command does not take: use the cert command with "
                        "--certificate FILE";
    if (object == "TEST_ENGINE")
        return quoted + " needs the setting it reads checked, which the chain command does not do: use the test "
                        "command";
    if (object == "SDM_CONFIGURE" && element->get_bv_size() == 0) return quoted + " needs --bitstream FILE";
    return std::string();
}

// Asks the library for the key's object and reports it, or why there is none.
int report_algorithm(HOST_CHAIN& chain, const CHAIN_DESC& desc, u32 target, const std::string& key,
                     const BACK_END_CHOICE& choice) {
    const TARVIK_API_TYPE api_type = choice.api_type;
    const char* const back_end = back_end_names_by_type[api_type];
    std::printf("Key %s on the %s back-end for device %u:\n", printable(key).c_str(), back_end,
                device_number(target));
    auto none = [](const std::string& why) {
        print_failure("  no algorithm object: %s\n", printable(why).c_str());
        return 1;
    };

    if (!TARVIK::is_algo_exist(key)) return none("the library has no algorithm key '" + key + "'");
    TARVIK_ELEMENT* element = TARVIK::get_element(chain.elements(), target);
    const auto& keys = *element->get_engine_key_to_type_map();
    const auto found = keys.find(key);
    if (found == keys.end())
        return none("the key is not among the keys of device " + std::to_string(device_number(target)) + " (family " +
                    desc.devices[target].family->name + ")");
    const TARVIK_DB_INFO row = TARVIK::get_algo_db_info(key);
    if ((row.api_mask & (1u << api_type)) == 0)
        return none("the key does not run on the " + std::string(back_end) + " back-end (it runs on: " +
                    back_end_names(row.api_mask) + ")");

    // The chain gives no fuse banks: a key that needs them would check nothing on any back-end.
    const std::string nothing = nothing_checked(key, element);
    if (!nothing.empty()) return usage_error(nothing + "; the chain command takes no fuse banks: use the fuse command");

    // Only the writers run the algorithm; the hardware back-end here just names the object.
    if (api_type != TARVIK_API_TYPE_PGM) {
        const std::string elsewhere = not_written_here(key, row, element);
        if (!elsewhere.empty()) return usage_error(elsewhere);
        // The key's operation is the element's only operation flag, as the engines expect of a host.
        element->set_flags(row.op_flags & TARVIK_DB_F_OP_MASK);
        OUTPUT_FILE out;
        if (open_program_output(choice, out) != 0) return 2;
        return run_key(chain, target, key, found->second, choice, out);
    }
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), target, chain.handle(),
                                                            found->second, api_type, nullptr, nullptr,
                                                            static_cast<i32>(chain.tck_frequency()), nullptr));
    if (!algo) return none("this build of the library has no engine for the key's object " + row.object_name);

    const TARVIK_INFO* info = algo->get_info();
    std::printf("  would run object %s, action %s, engine type %s\n", info->get_object_name().c_str(),
                info->get_action_name().c_str(), TARVIK_STRING::get_engine_type_name(info->get_engine_type()).c_str());
    return 0;
}

}  // namespace

int cmd_chain(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::vector<std::string> own{"--key", "--bitstream"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    const int parsed = parse_device_command(args, own, {}, desc, values);
    if (parsed != 0) return parsed;
    const std::string key = values["--key"];
    if (key.empty() && (values.count("--backend") || values.count("--out")))
        return usage_error("--backend and --out need --key");
    // Without a key nothing would stream the bitstream: it would be read for nothing.
    if (key.empty() && values.count("--bitstream")) return usage_error("--bitstream needs --key");
    BACK_END_CHOICE choice;
    std::string error = read_back_end_choice(values, choice);
    if (!error.empty()) return usage_error(error);
    std::vector<u8> data;
    if (values.count("--bitstream")) {
        // Only a configuration key streams the bitstream: for any other it would be read whole and
        // left unused, or refused only afterwards. A key the library does not know is refused as
        // such below, with nothing read.
        const TARVIK_DB_INFO row = TARVIK::get_algo_db_info(key);
        if (TARVIK::is_algo_exist(key) && row.object_name != "SDM_CONFIGURE")
            return usage_error("--bitstream is a configuration key's programming data, and '" + key +
                               "' is no configuration key (object " + row.object_name + ")");
        if (TARVIK::is_algo_exist(key)) {
            error = read_data_file(values["--bitstream"], data, "bitstream", bitstream_size(desc, choice));
            if (!error.empty()) return input_error(error);
        }
    }

    HOST_CHAIN chain(desc);
    if (choice.tck != 0) chain.set_tck_frequency(choice.tck);
    // The buffer stays the host's; the element only points at it.
    if (!data.empty()) {
        TARVIK_ELEMENT* const target = TARVIK::get_element(chain.elements(), desc.target);
        target->set_bv(data.data());
        target->set_bv_size(static_cast<u32>(data.size()));
    }
    std::printf("Chain of %zu device%s:\n", desc.devices.size(), desc.devices.size() == 1 ? "" : "s");
    for (size_t i = 0; i < desc.devices.size(); ++i) {
        const DEVICE_DESC& d = desc.devices[i];
        std::printf("  device %u  position %zu  %-12s IDCODE 0x%08X  IR length %2u%s\n", device_number(i), i,
                    d.family->name,
                    static_cast<unsigned>(d.idcode), static_cast<unsigned>(d.ir_length),
                    i == desc.target ? "  <- target" : "");
    }
    const auto& keys = *TARVIK::get_element(chain.elements(), desc.target)->get_engine_key_to_type_map();
    std::printf("Algorithm keys of device %u: %zu\n", device_number(desc.target), keys.size());
    for (const auto& entry : keys)
        std::printf("  %-36s %s\n", entry.first.c_str(),
                    back_end_names(TARVIK::get_algo_db_info(entry.first).api_mask).c_str());

    if (key.empty()) return 0;
    return report_algorithm(chain, desc, desc.target, key, choice);
}

}  // namespace reference_host
