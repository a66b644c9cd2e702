// The reference host's trace command: the target device's trace log.
#include "tarvik_host_common.h"

namespace reference_host {

// The key is the target family's name followed by ":TRACE:TRACE", so a family without that key
// fails at find_device_key before any file is opened. Setup and file errors return 2, a failed run
// or a log that cannot be read back returns 1.
int cmd_trace(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(args, {"--out", "--dump"}, {"--firmware"}, desc, values);
    if (parsed != 0) return parsed;
    const std::string out_path = values["--out"];
    if (out_path.empty()) return usage_error("trace needs --out FILE");
    // Without --dump the dump goes beside the log: --out run.log gives run.log.txt.
    const std::string dump_path = values.count("--dump") ? values["--dump"] : out_path + ".txt";
    const DEVICE_DESC& target = desc.devices[desc.target];
    const std::string key = std::string(target.family->name) + ":TRACE:TRACE";

    HOST_CHAIN chain(desc);
    // A target that is not a simulated FPGA leaves a null pointer here, and the command stops with
    // 2.
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no SDM to trace");
    if (!fpga) return 2;
    // --firmware marks the simulated device as configured before the trace runs.
    if (values.count("--firmware")) fpga->config.set_configured();
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    if (!find_device_key(chain, desc, key, engine_type)) return 2;
    // The trace log replaces the file only once it is whole.
    OUTPUT_FILE out;
    if (open_output(out, out_path) != 0) return 2;
    // The element writes to the output's writer path, not to out_path, so out_path changes only at
    // commit_output below.
    element->set_path(out.writer_path());
    DUMP_FILES dump_files;
    const std::string dump_error = dump_files.open(dump_path);
    if (!dump_error.empty()) {
        print_error(dump_error);
        return 2;
    }

    std::printf("Tracing device %u (%s, IDCODE 0x%08X) into %s\n", device_number(desc.target),
                target.family->name, static_cast<unsigned>(target.idcode), printable(out_path).c_str());
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), desc.target, chain.handle(),
                                                            engine_type, TARVIK_API_TYPE_PGM, nullptr, nullptr,
                                                            static_cast<i32>(chain.tck_frequency()), nullptr));
    if (!algo) {
        print_failure("No algorithm object for %s in this build of the library\n", printable(key).c_str());
        return 1;
    }
    // The log is committed only after the algorithm succeeds, so a failed trace leaves out_path as
    // it was.
    const bool ok = run_algorithm(algo);
    if (!ok) {
        print_failure("Trace failed\n");
        return 1;
    }
    if (!commit_output(out)) return 2;

    // The reader parses the committed log at out_path and writes its text dump to the dump's
    // writer path; the dump is committed only after the parse succeeds.
    TARVIK_TRACE_LOG_MGR reader;
    reader.set_src_path(out_path);
    reader.set_dst_path(dump_files.writer_path());
    std::string error;
    if (!reader.parse(error)) {
        print_failure("Cannot read the trace log back: %s\n", printable(dump_files.as_output(error)).c_str());
        return 1;
    }
    error = dump_files.commit();
    if (!error.empty()) {
        print_error(error);
        return 2;
    }
    // The committed dump is read back from dump_path and copied to stdout byte for byte.
    std::ifstream dump(dump_path, std::ios_base::binary);
    std::stringstream text;
    text << dump.rdbuf();
    std::fwrite(text.str().data(), 1, text.str().size(), stdout);
    std::printf("Trace log %s, dump %s\n", printable(out_path).c_str(), printable(dump_path).c_str());
    return 0;
}

}  // namespace reference_host
