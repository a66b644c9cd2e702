// The reference host's chain command: a described JTAG chain, and what the library offers for its target.
#include "tarvik_host_common.h"

namespace reference_host {

namespace {

// Runs the key on the SVF writer into `out`; the file is put in place only when the run succeeded.
int write_svf(const std::string& key, HOST_CHAIN& chain, u32 target, TARVIK_ENGINE_TYPE engine_type,
              const TARVIK_DB_INFO& row, OUTPUT_FILE& out) {
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), target, chain.handle(), engine_type,
                                                            TARVIK_API_TYPE_SVF, nullptr, nullptr,
                                                            static_cast<i32>(chain.tck_frequency()), out.stream()));
    if (!algo) {
        print_failure("  no algorithm object: %s\n",
                    printable("this build of the library has no engine for the key's object " + row.object_name).c_str());
        return 1;
    }
    const TARVIK_INFO* info = algo->get_info();
    std::printf("  object %s, action %s, TCK %u Hz\n", printable(info->get_object_name()).c_str(),
                printable(info->get_action_name()).c_str(), static_cast<unsigned>(chain.tck_frequency()));
    const bool ok = run_algorithm(algo);
    if (!ok) {
        print_failure("  the algorithm failed: nothing is written\n");
        return 1;
    }
    if (!commit_output(out)) return 2;
    std::printf("  SVF written\n");
    return 0;
}

// What the key's engine reads from the target that this run has not given it: an error text, empty
// when the run can go ahead. The engines take missing element data as a broken call, so the host
// asks for it before running anything.
std::string missing_element_data(const std::string& key, const TARVIK_DB_INFO& row, const TARVIK_ELEMENT* element,
                                 TARVIK_API_TYPE api_type) {
    const std::string& object = row.object_name;
    if ((object == "SDM_QSPI" || object == "SDM_SDMMC" || object == "SFL_QSPI") && element->get_flash_count() == 0)
        return "'" + key + "' works on a flash or card, which the chain command does not describe" +
               (object == "SDM_QSPI"   ? std::string(": use the qspi command with --flash NAME")
                : object == "SFL_QSPI" ? std::string(": use the sfl command with --flash NAME")
                                       : std::string(": use the sdmmc command"));
    // A JAM program holds every action of the key's object, the ones that write the key among them.
    const bool key_engine = key.find("_PUBKEY:") != std::string::npos || key.find("_AESKEY:") != std::string::npos;
    const bool writes_key = api_type == TARVIK_API_TYPE_JAM || key.find(":PROGRAM") != std::string::npos ||
                            key.find(":VERIFY") != std::string::npos;
    if (object == "SDM_FUSE" && key_engine && writes_key && element->get_key_bv_size() == 0)
        return "'" + key + "' needs key data, which the chain command does not take: use the fuse command with "
               "--key-data FILE";
    if (object == "SDM_COMPACT_CERT")
        return "'" + key + "' needs a certificate, which the chain command does not take: use the cert command with "
               "--certificate FILE";
    if (object == "SDM_CONFIGURE" && element->get_bv_size() == 0) return "'" + key + "' needs --bitstream FILE";
    return std::string();
}

// Asks the library for the key's object and reports it, or why there is none.
int report_algorithm(HOST_CHAIN& chain, const CHAIN_DESC& desc, u32 target, const std::string& key,
                     TARVIK_API_TYPE api_type, const std::string& out_path) {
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

    // Only the writers run the algorithm; the hardware back-end here just names the object.
    if (api_type != TARVIK_API_TYPE_PGM) {
        const std::string missing = missing_element_data(key, row, element, api_type);
        if (!missing.empty()) return usage_error(missing);
        // The key's operation is the element's only operation flag, as the engines expect of a host.
        element->set_flags(row.op_flags & TARVIK_DB_F_OP_MASK);
    }

    OUTPUT_FILE out;
    if (api_type != TARVIK_API_TYPE_PGM) {
        if (open_output(out, out_path) != 0) return 2;
    }
    if (api_type == TARVIK_API_TYPE_JAM) return write_jam(key, chain, target, found->second, row, out);
    if (api_type == TARVIK_API_TYPE_SVF) return write_svf(key, chain, target, found->second, row, out);
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(
        key, chain.elements(), target, chain.handle(), found->second, api_type, nullptr, nullptr,
        static_cast<i32>(chain.tck_frequency()), api_type == TARVIK_API_TYPE_PGM ? nullptr : out.stream()));
    // Without an object nothing was written, and the output file is left as it was.
    if (!algo) return none("this build of the library has no engine for the key's object " + row.object_name);

    const TARVIK_INFO* info = algo->get_info();
    std::printf("  would run object %s, action %s, engine type %s\n", info->get_object_name().c_str(),
                info->get_action_name().c_str(), TARVIK_STRING::get_engine_type_name(info->get_engine_type()).c_str());
    algo.reset();
    if (api_type != TARVIK_API_TYPE_PGM) {
        if (!commit_output(out)) return 2;
    }
    return 0;
}

}  // namespace

int cmd_chain(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::string key;
    std::string back_end = "hardware";
    bool back_end_given = false;
    std::string out_path;
    std::vector<u8> data;
    u32 tck = 0;
    static const char* const options[] = {"--chain",  "--device",    "--target", "--key",
                                          "--backend", "--out", "--bitstream", "--tck"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        bool known = false;
        for (const char* o : options) known = known || option == o;
        if (!known) return usage_error("unknown option '" + option + "'");
        if (i + 1 >= args.size()) return usage_error("'" + option + "' needs a value");
        const std::string& value = args[++i];
        if (option == "--chain" || option == "--device" || option == "--target") {
            const std::string error = parse_chain_option(option, value, desc);
            if (!error.empty()) return usage_error(error);
        } else if (option == "--key") {
            key = value;
        } else if (option == "--backend") {
            back_end = value;
            back_end_given = true;
        } else if (option == "--bitstream") {
            const std::string error = read_data_file(value, data);
            if (!error.empty()) return usage_error(error);
        } else if (option == "--tck") {
            const std::string error = parse_tck(value, tck);
            if (!error.empty()) return usage_error(error);
        } else {
            out_path = value;
        }
    }
    const std::string chain_error = check_chain(desc);
    if (!chain_error.empty()) return usage_error(chain_error);
    u32 api_type = TARVIK_API_TYPE_LAST;
    for (u32 t = 0; t < TARVIK_API_TYPE_LAST; ++t)
        if (back_end == back_end_names_by_type[t]) api_type = t;
    if (api_type == TARVIK_API_TYPE_LAST) return usage_error("unknown back-end '" + back_end + "' (hardware, jam or svf)");
    if (key.empty() && (back_end_given || !out_path.empty())) return usage_error("--backend and --out need --key");
    if (!key.empty() && api_type != TARVIK_API_TYPE_PGM && out_path.empty())
        return usage_error("the " + back_end + " back-end writes to a file: give --out FILE");

    HOST_CHAIN chain(desc);
    if (tck != 0) chain.set_tck_frequency(tck);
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
    return report_algorithm(chain, desc, desc.target, key, static_cast<TARVIK_API_TYPE>(api_type), out_path);
}

}  // namespace reference_host
