// The reference host's puf command: PUF data and PUF-wrapped keys on the target device.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_puf(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::vector<std::string> own{"--certificate", "--puf-type"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    const int parsed = parse_device_command(args, own, {"--wrapped-key"}, desc, values);
    if (parsed != 0) return parsed;
    BACK_END_CHOICE choice;
    const std::string choice_error = read_back_end_choice(values, choice, "the PUF data");
    if (!choice_error.empty()) return usage_error(choice_error);
    const bool wrapped_key = values.count("--wrapped-key") != 0;
    const std::string out_path = values["--out"];
    if (out_path.empty()) return usage_error("puf needs --out FILE");
    if (wrapped_key != (values.count("--certificate") != 0))
        return usage_error("--wrapped-key and --certificate FILE go together");
    // The device's PUF types are a small set of its own: a byte holds them.
    u32 puf_type = 1;
    if (values.count("--puf-type")) {
        const std::string error = parse_number("--puf-type", values["--puf-type"], 0u, 255u, puf_type);
        if (!error.empty()) return usage_error(error);
    }
    std::vector<u8> certificate;
    if (wrapped_key) {
        // The certificate goes to the device as one command's data of at most 0x7FF words.
        const std::string error = read_certificate_file(values["--certificate"], certificate, 0x7FF * 4,
                                                        "of one command's data");
        if (!error.empty()) return input_error(error);
    }

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no SDM with a PUF");
    if (!fpga) return 2;
    fpga->config.set_configured();
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    const std::string key = device_key(chain, desc, wrapped_key ? "PUF_WKEY" : "PUF", "EXAMINE", engine_type);
    if (key.empty()) return 2;
    const std::string refused = back_end_refusal(key, choice);
    if (!refused.empty()) return usage_error(refused);
    // The PUF data replaces the file only once it is whole: data enrolled earlier stays until then.
    // It is a secret, and so is the file that takes it on the way.
    OUTPUT_FILE out;
    if (open_output(out, out_path, OUTPUT_ACCESS::SECRET) != 0) return 2;
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    element->set_flags(TARVIK_DB_F_OP_EXAMINE);
    TARVIK_PUF_INFO info(puf_type);
    if (wrapped_key) {
        u8* const bv = new u8[certificate.size() + 1];
        std::copy(certificate.begin(), certificate.end(), bv);
        info.set_bv(bv, static_cast<u32>(certificate.size()));
    }
    element->set_puf_info(std::move(info));

    std::printf("Running %s on device %u\n", printable(key).c_str(), device_number(desc.target));
    const int status = run_key(chain, desc.target, key, engine_type, choice, out);
    const bool ok = status == 0;
    TARVIK_PUF_INFO* const puf = element->get_puf_info();
    if (ok && puf->get_readback_bv()) {
        out.stream()->write(reinterpret_cast<const char*>(puf->get_readback_bv()),
                            static_cast<std::streamsize>(puf->get_readback_bv_size()));
        const std::string error = out.commit();
        if (!error.empty()) {
            print_error(error);
            return 1;
        }
        std::printf("%u bytes of %s written to %s\n", static_cast<unsigned>(puf->get_readback_bv_size()),
                    wrapped_key ? "wrapped key" : "PUF data", printable(out_path).c_str());
    }
    // The element wipes the secret when it lets it go.
    element->set_puf_info(TARVIK_PUF_INFO());
    if (ok)
        std::printf("%s succeeded\n", printable(key).c_str());
    else
        print_failure("%s failed\n", printable(key).c_str());
    return ok ? 0 : 1;
}

}  // namespace reference_host
