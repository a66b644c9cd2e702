// The reference host's util command: the target device's SDM mailbox.
#include "tarvik_host_common.h"

namespace reference_host {

// Exit codes: usage errors come from usage_error, 1 means the engine, its synchronization or the
// exchange failed, and 0 means the packet or status request succeeded.
int cmd_util(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::vector<std::string> own{"--send", "--status"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    const int parsed = parse_device_command(args, own, {"--firmware", "--qv-sim"}, desc, values);
    if (parsed != 0) return parsed;
    // The utility engine has no database row: the library makes it for the hardware back-end alone.
    BACK_END_CHOICE choice;
    std::string choice_error = read_back_end_choice(values, choice);
    // A back-end that writes a file is refused, so only a run on the chain passes this point.
    if (choice_error.empty() && choice.writes())
        choice_error = std::string("the utility engine does not run on the ") + choice.name() +
                       " back-end (it has no algorithm key; it runs on: hardware)";
    if (!choice_error.empty()) return usage_error(choice_error);
    // Equal counts mean both options or neither, and exactly one is required.
    if (values.count("--send") == values.count("--status")) return usage_error("util needs --send or --status");
    if (values.count("--status") && values["--status"].empty()) return usage_error("--status needs CONFIG, PR or RSU");
    std::vector<u32> words;
    if (values.count("--send")) {
        std::stringstream list(values["--send"]);
        std::string item;
        // Each comma-separated item gets a 0x prefix if it has none, so "1,ff" sends 0x1 then
        // 0xFF.
        while (std::getline(list, item, ',')) {
            u32 w = 0;
            const std::string hex = item.compare(0, 2, "0x") == 0 || item.compare(0, 2, "0X") == 0 ? item : "0x" + item;
            if (!parse_u32(hex, w))
                return usage_error("invalid --send word '" + item + "' (a 32-bit number, hex with or without 0x)");
            words.push_back(w);
        }
        // An empty --send value yields no items and is refused here, as is a list longer than 1024
        // words.
        if (words.empty() || words.size() > 1024) return usage_error("--send takes 1 to 1024 words");
    }

    const bool qv_sim = values.count("--qv-sim") != 0;
    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    // A target without a simulated FPGA can still be used when --qv-sim lets the library's SDM
    // simulator answer for it.
    if (!fpga && !qv_sim) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no SDM mailbox");
    if (fpga && values.count("--firmware")) fpga->config.set_configured();
    // A tck of 0 keeps the chain's own frequency.
    if (choice.tck != 0) chain.set_tck_frequency(choice.tck);
    // The simulator outlives the algorithm that scans it.
    QV_SIM sim;
    std::unique_ptr<TARVIK> algo(
        TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_UTIL, chain.elements(), desc.target, chain.handle()));
    // The cast gives null when the library returns no object of the utility type, which is
    // reported as an engine missing from this build.
    TARVIK_DO_SDM_UTIL* const util = dynamic_cast<TARVIK_DO_SDM_UTIL*>(algo.get());
    if (!util) {
        print_failure("No utility engine in this build of the library\n");
        return 1;
    }
    if (qv_sim) {
        if (!util->attach_qv_sim(&sim)) {
            print_failure("The SDM simulator cannot be attached\n");
            return 1;
        }
        std::printf("The library's SDM simulator answers for device %u\n", device_number(desc.target));
    }
    // A failed init still calls terminate, with false, before returning 1.
    if (!util->init()) {
        util->terminate(false);
        print_failure("Synchronization failed\n");
        return 1;
    }
    bool ok = false;
    if (!words.empty()) {
        u32* resp = nullptr;
        u32 count = 0;
        ok = util->send_packet(words.data(), static_cast<u32>(words.size()), resp, count);
        // The response buffer from send_packet is owned here and released with delete[] when the
        // block ends.
        std::unique_ptr<u32[]> owned(resp);
        std::printf("Sent %zu word(s), %s; %u response word(s):\n", words.size(), ok ? "response OK" : "failed",
                    static_cast<unsigned>(count));
        for (u32 i = 0; i < count; ++i) std::printf("  0x%08X\n", static_cast<unsigned>(resp[i]));
        if (count > 0) {
            bool generic = false;
            // Decoding runs only when words came back, and is given the low 11 bits of the first
            // word sent.
            const std::string text = util->decode_response(words[0] & 0x7FF, resp, count, generic);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    } else {
        std::string status;
        std::string error;
        ok = util->get_device_status(values["--status"], &status, &error);
        // The error text is printed whenever it is set, even if the call reported success.
        if (!error.empty()) print_failure("%s\n", printable(error).c_str());
        std::fwrite(status.data(), 1, status.size(), stdout);
        // A status whose last part did not come ends without its line break.
        if (!status.empty() && status.back() != '\n') std::printf("\n");
        if (!ok) print_failure("No %s status from the device\n", printable(values["--status"]).c_str());
    }
    // terminate is told whether the exchange succeeded, and the exit code follows the same result.
    util->terminate(ok);
    return ok ? 0 : 1;
}

}  // namespace reference_host
