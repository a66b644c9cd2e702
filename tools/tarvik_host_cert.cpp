// The reference host's cert command: certificates on the target device.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_cert(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::vector<std::string> own{"--certificate", "--dump"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    // Besides its own options and the shared back-end ones, the command takes three flags with no
    // value; parse_device_command stores a given flag as "1", so the code below tests each one
    // with count alone.
    const int parsed = parse_device_command(args, own, {"--hps", "--examine", "--virtual-fusing"}, desc, values);
    if (parsed != 0) return parsed;
    BACK_END_CHOICE choice;
    // A non-empty third argument lets --out stand with the hardware back-end, where it names the
    // trace log that an examine writes.
    const std::string choice_error = read_back_end_choice(values, choice, "the trace log");
    if (!choice_error.empty()) return usage_error(choice_error);
    const bool hps = values.count("--hps") != 0;
    const bool program = values.count("--certificate") != 0;
    // --hps always examines, so it needs no --examine of its own.
    const bool examine = hps || values.count("--examine") != 0;
    if (hps && program) return usage_error("--hps takes no --certificate");
    if (!program && !examine) return usage_error("cert needs --hps, --certificate FILE or --examine");
    // With a writing back-end, --out names the JAM or SVF program, so no trace log path is kept;
    // with hardware, --out is the trace log.
    const std::string out_path = choice.writes() ? std::string() : values["--out"];
    if (examine && !choice.writes() && out_path.empty()) return usage_error("what is examined goes to --out FILE");
    // Without --dump, the text dump goes next to the trace log: --out log.bin gives log.bin.txt.
    const std::string dump_path = values.count("--dump") ? values["--dump"] : out_path + ".txt";
    std::vector<u8> certificate;
    if (program) {
        // A command carries at most 0x7FF words, its header among them.
        const std::string error = read_certificate_file(values["--certificate"], certificate, 0x7FE * 4,
                                                        "a command carries besides its header");
        if (!error.empty()) return input_error(error);
    }

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no SDM for certificates");
    if (!fpga) return 2;
    fpga->config.set_configured();
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    // A certificate given together with --examine still picks the PROGRAM key; device_key has
    // printed its own error when it returns an empty key.
    const std::string key = device_key(chain, desc, hps ? "HPS_CERT" : "COMPACT_CERT", program ? "PROGRAM" : "EXAMINE",
                                       engine_type);
    if (key.empty()) return 2;
    // The examine that follows a certificate has a key of its own, which may not run where PROGRAM does.
    std::string refused = back_end_refusal(key, choice);
    if (refused.empty() && program && examine)
        refused = back_end_refusal(std::string(desc.devices[desc.target].family->name) + ":COMPACT_CERT:EXAMINE", choice);
    if (!refused.empty()) return usage_error(refused);
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    // Both flags may be set at once: a PROGRAM key run with --examine programs and examines in one
    // run.
    element->set_flags((program ? TARVIK_DB_F_OP_PROGRAM : 0) | (examine ? TARVIK_DB_F_OP_EXAMINE : 0));
    if (program) {
        // The element points into the host's buffer, which lives until this function returns; the
        // pointer is cleared again after the run.
        element->set_bv(certificate.data());
        element->set_bv_size(static_cast<u32>(certificate.size()));
    }
    // The programmer's hidden switch; this host sets it for the run it was asked for.
    prg_test::set_encrypted_boolean(11, values.count("--virtual-fusing") != 0);
    // What an examine reads replaces the file only once it is whole, as a written program does.
    OUTPUT_FILE out;
    DUMP_FILES dump_files;
    // For hardware, open_program_output opens nothing, and the examine's two files are opened just
    // below instead.
    if (open_program_output(choice, out) != 0) return 2;
    if (examine) {
        std::string error = out.open(out_path);
        if (error.empty()) error = dump_files.open(dump_path);
        if (!error.empty()) {
            print_error(error);
            return 2;
        }
    }

    std::printf("Running %s on device %u (chip id 0x%016llX)%s\n", printable(key).c_str(), device_number(desc.target),
                static_cast<unsigned long long>(fpga->config.get_chip_id()), choice.on_writer().c_str());
    const int status = run_key(chain, desc.target, key, engine_type, choice, out);
    const bool ok = status == 0;
    // Cleared on every path past the run, so the element keeps no pointer into certificate after
    // this function.
    element->set_bv(nullptr);
    element->set_bv_size(0);
    // A written program has run nothing on the device, so there are no certificates or trace log
    // to report.
    if (choice.writes()) return status;
    for (const SIM_SDM_CERT::COMPACT& c : fpga->cert.certificates())
        std::printf("Device took a compact certificate of %u words with %s fusing\n",
                    static_cast<unsigned>(c.words.size()), c.fusing ? "virtual" : "physical");

    // The trace log is written through out's writer path and committed, then read back from its
    // final path and parsed into the dump, which is committed in turn and echoed to stdout.
    const std::vector<TARVIK_TRACE_LOG_PACKET>& packets = *element->get_trace_log_packet_list();
    if (examine && !packets.empty()) {
        TARVIK_TRACE_LOG_MGR writer;
        writer.set_packet_list(packets);
        writer.set_dst_path(out.writer_path());
        std::string error;
        // The commit runs only when the write succeeded; its error text then replaces the empty
        // one, so the message names what failed.
        if (!writer.write(error) || !(error = out.commit()).empty()) {
            print_failure("Cannot write %s: %s\n", printable(out_path).c_str(), printable(out.as_output(error)).c_str());
            return 1;
        }
        TARVIK_TRACE_LOG_MGR reader;
        reader.set_src_path(out_path);
        reader.set_dst_path(dump_files.writer_path());
        if (!reader.parse(error)) {
            print_failure("Cannot read %s back: %s\n", printable(out_path).c_str(),
                        printable(dump_files.as_output(error)).c_str());
            return 1;
        }
        error = dump_files.commit();
        if (!error.empty()) {
            print_failure("Cannot write %s: %s\n", printable(dump_path).c_str(), printable(error).c_str());
            return 1;
        }
        // The committed dump is read back whole and copied byte for byte to stdout.
        std::ifstream dump(dump_path, std::ios_base::binary);
        std::stringstream text;
        text << dump.rdbuf();
        std::fwrite(text.str().data(), 1, text.str().size(), stdout);
        std::printf("Trace log %s, dump %s\n", printable(out_path).c_str(), printable(dump_path).c_str());
    }
    if (ok)
        std::printf("%s succeeded\n", printable(key).c_str());
    else
        print_failure("%s failed\n", printable(key).c_str());
    // A trace log written and dumped does not turn a failed run into success: the exit status
    // follows the key's own status.
    return ok ? 0 : 1;
}

}  // namespace reference_host
