// The reference host's test command: the interface test key on any back-end.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_test(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(args, {"--backend", "--out"}, {}, desc, values);
    if (parsed != 0) return parsed;
    const std::string back_end = values.count("--backend") ? values["--backend"] : "hardware";
    u32 api_type = TARVIK_API_TYPE_LAST;
    for (u32 t = 0; t < TARVIK_API_TYPE_LAST; ++t)
        if (back_end == back_end_names_by_type[t]) api_type = t;
    if (api_type == TARVIK_API_TYPE_LAST) return usage_error("unknown back-end '" + back_end + "' (hardware, jam or svf)");
    const std::string out_path = values["--out"];
    if (api_type != TARVIK_API_TYPE_PGM && out_path.empty())
        return usage_error("the " + back_end + " back-end writes to a file: give --out FILE");
    if (api_type == TARVIK_API_TYPE_PGM && !out_path.empty()) return usage_error("--out is for the jam and svf back-ends");

    const std::string key = "GENERIC:TEST:PROGRAM";
    const DEVICE_DESC& target = desc.devices[desc.target];
    HOST_CHAIN chain(desc);
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    if (!find_device_key(chain, desc, key, engine_type)) return 2;
    const int position = cfg_get_int_value("pgm_uni_engine_test_device_pos", -1);
    std::printf("Testing device %u (%s, IDCODE 0x%08X) with %s on the %s back-end, "
                "pgm_uni_engine_test_device_pos %s\n",
                device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode),
                key.c_str(), back_end.c_str(), position == -1 ? "unset" : std::to_string(position).c_str());

    OUTPUT_FILE out;
    if (api_type != TARVIK_API_TYPE_PGM) {
        if (open_output(out, out_path) != 0) return 2;
    }
    if (api_type == TARVIK_API_TYPE_JAM) {
        const int written = write_jam(key, chain, desc.target, engine_type, TARVIK::get_algo_db_info(key), out);
        if (written == 0) std::printf("JAM program written to %s\n", printable(out_path).c_str());
        return written;
    }
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(
        key, chain.elements(), desc.target, chain.handle(), engine_type, static_cast<TARVIK_API_TYPE>(api_type),
        nullptr, nullptr, static_cast<i32>(chain.tck_frequency()), api_type == TARVIK_API_TYPE_PGM ? nullptr : out.stream()));
    if (!algo) {
        print_failure("No algorithm object for %s in this build of the library\n", key.c_str());
        return 1;
    }
    const bool ok = run_algorithm(algo);
    if (api_type == TARVIK_API_TYPE_PGM) {
        if (ok)
            std::printf("%s passed\n", key.c_str());
        else
            print_failure("%s failed\n", key.c_str());
        return ok ? 0 : 1;
    }
    if (!ok) {
        print_failure("The algorithm failed: nothing is written\n");
        return 1;
    }
    if (!commit_output(out)) return 2;
    std::printf("SVF written to %s\n", printable(out_path).c_str());
    return 0;
}

}  // namespace reference_host
