// The reference host's fuse command: key and fuse keys on the target device of a simulated chain.
#include "tarvik_host_fuses.h"

namespace reference_host {

namespace {

// The largest key file: the engines take hashes of 32 or 48 bytes and AES keys of 32.
constexpr u64 max_key_bytes = 1024;

// Reads the key into a buffer the element takes over (and wipes when done); no other copy of the
// bytes is made.
std::string read_key(const std::string& path, TARVIK_ELEMENT* element) {
    const std::string not_a_file = check_input_file(path, "key data");
    if (!not_a_file.empty()) return not_a_file;
    // Unbuffered, so that the stream keeps no copy of the key of its own.
    std::ifstream in;
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(path, std::ios_base::binary | std::ios_base::ate);
    if (!in) return "cannot read key data '" + path + "'";
    const std::streamoff size = in.tellg();
    if (size <= 0) return "key data '" + path + "' is empty";
    const std::string refused =
        size_at_most("key data", path, max_key_bytes, "a key file may hold")(static_cast<u64>(size));
    if (!refused.empty()) return refused;
    std::unique_ptr<u8[]> key(new u8[static_cast<size_t>(size)]());
    in.seekg(0);
    in.read(reinterpret_cast<char*>(key.get()), size);
    if (!in || in.gcount() != size) {
        volatile u8* p = key.get();
        for (std::streamoff i = 0; i < size; ++i) p[i] = 0;
        return "cannot read key data '" + path + "'";
    }
    element->set_key_bv_and_size(key.release(), static_cast<u32>(size));
    return std::string();
}

}  // namespace

int cmd_fuse(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lists{{"--key", {}}};
    std::vector<std::string> own{"--key-data", "--fuses"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    const int parsed = parse_device_command(args, own, {}, desc, values, &lists);
    if (parsed != 0) return parsed;
    const std::vector<std::string>& keys = lists["--key"];
    for (const std::string& key : keys)
        if (!is_fuse_key(key)) return usage_error("'" + key + "' is not a key or fuse key");
    if (keys.empty()) return usage_error("fuse needs at least one --key KEY");
    BACK_END_CHOICE choice;
    std::string error = read_back_end_choice(values, choice);
    if (error.empty()) error = one_operation_error(choice, keys.size(), "--key");
    if (!error.empty()) return usage_error(error);
    const std::string key_path = values["--key-data"];
    std::vector<FUSE_BANK_DESC> banks;
    if (values.count("--fuses")) {
        error = read_fuse_file(values["--fuses"], banks);
        if (!error.empty()) return input_error(error);
    }

    // The fuse data must outlive the elements that point at it.
    std::vector<std::unique_ptr<u8[]>> buffers;
    HOST_CHAIN chain(desc);
    const DEVICE_DESC& target = desc.devices[desc.target];
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no SDM for keys and fuses");
    if (!fpga) return 2;
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const auto& known = *element->get_engine_key_to_type_map();
    for (const std::string& key : keys) {
        if (known.find(key) == known.end())
            return usage_error("'" + key + "' is not an algorithm key of device " + std::to_string(device_number(desc.target)) +
                               " (family " + target.family->name + ")");
        error = back_end_refusal(key, choice);
        if (!error.empty()) return usage_error(error);
    }
    // What each key reads the key data as: nothing, an AES key or a public-key hash. An AES key's
    // verify is refused below whatever the key: it checks nothing. A JAM program carries every step
    // of the key's engine, the one that writes the key among them.
    const auto reads_key_as = [&choice](const std::string& key) -> std::string {
        const bool pubkey = key.find("_PUBKEY:") != std::string::npos;
        const bool aeskey = key.find("_AESKEY:") != std::string::npos;
        const bool program = key.find(":PROGRAM") != std::string::npos;
        const bool verify = key.find(":VERIFY") != std::string::npos;
        const bool jam = choice.api_type == TARVIK_API_TYPE_JAM;
        if (!(pubkey || aeskey) || (aeskey && verify) || !(program || verify || jam)) return std::string();
        return aeskey ? "an AES key" : "a public-key hash";
    };
    // One file cannot be both: a secret AES key read as a hash would be blown into fuse rows that
    // anyone reads back, for good. Refused before the file is read.
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j) {
            const std::string first = reads_key_as(keys[i]), second = reads_key_as(keys[j]);
            if (!first.empty() && !second.empty() && first != second)
                return usage_error("'" + keys[i] + "' reads --key-data as " + first + " and '" + keys[j] +
                                   "' as " + second + ": one file cannot be both (run them one at a time, each "
                                   "with its own --key-data)");
        }
    if (!key_path.empty()) {
        error = read_key(key_path, element);
        if (!error.empty()) return input_error(error);
    }
    // The library takes a key of the wrong size as a broken call: refuse it here instead.
    const u32 key_bytes = element->get_key_bv_size();
    bool secret = false;
    for (const std::string& key : keys) {
        const std::string as = reads_key_as(key);
        if (as.empty()) continue;
        const bool pubkey = as == "a public-key hash", aeskey = !pubkey;
        const bool program = key.find(":PROGRAM") != std::string::npos;
        const bool verify = key.find(":VERIFY") != std::string::npos;
        if (key_bytes == 0)
            return usage_error("'" + key + "' needs --key-data FILE" +
                               (program || verify ? std::string()
                                                  : ": a JAM program carries every step of the key's engine, the one "
                                                    "that writes the key among them"));
        if (pubkey && key_bytes != 32 && key_bytes != 48)
            return input_error("a public-key hash has 32 or 48 bytes, the key data has " + std::to_string(key_bytes));
        if (aeskey && key_bytes != 32)
            return input_error("an AES key has 32 bytes, the key data has " + std::to_string(key_bytes));
        secret = secret || aeskey;
    }
    add_fuse_banks(banks, element, buffers);
    for (const std::string& key : keys) {
        error = nothing_checked(key, element);
        if (!error.empty()) return usage_error(error);
    }
    // A program that writes an AES key carries it.
    OUTPUT_FILE out;
    if (open_program_output(choice, out, secret ? OUTPUT_ACCESS::SECRET : OUTPUT_ACCESS::SHARED) != 0) return 2;

    for (const std::string& key : keys) {
        // The key's operation is the element's only operation flag.
        element->set_flags(TARVIK::get_algo_db_info(key).op_flags & TARVIK_DB_F_OP_MASK);
        std::printf("Running %s on device %u (%s, IDCODE 0x%08X)%s\n", printable(key).c_str(),
                    device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode),
                    choice.on_writer().c_str());
        const int status = run_key(chain, desc.target, key, known.at(key), choice, out);
        // What an examine read back, then cleared so that the next examine may read again.
        for (u32 i = 0; i < element->get_fuse_bank_count(); ++i) {
            TARVIK_FUSE_BANK_INFO* const bank = element->get_fuse_bank_info(i);
            const u8* const rows = bank->get_readback_bv();
            if (!rows) continue;
            std::printf("  bank %u, rows %u to %u:\n", static_cast<unsigned>(bank->get_bank()),
                        static_cast<unsigned>(bank->get_start_row()),
                        static_cast<unsigned>(bank->get_start_row() + bank->get_row_count() - 1));
            for (u32 r = 0; r < bank->get_row_count(); ++r)
                std::printf("    row %2u  0x%08X\n", static_cast<unsigned>(bank->get_start_row() + r),
                            static_cast<unsigned>(u32(rows[4 * r]) | u32(rows[4 * r + 1]) << 8 |
                                                  u32(rows[4 * r + 2]) << 16 | u32(rows[4 * r + 3]) << 24));
            bank->set_readback_bv(nullptr);
        }
        if (status != 0) {
            // The library tells the device's answer; the simulated device also knows what it holds.
            const std::string& refusal = choice.writes() ? std::string() : fpga->fuses.last_refusal();
            print_failure("%s failed%s%s\n", printable(key).c_str(), refusal.empty() ? "" : ": the device refused it, ",
                          printable(refusal).c_str());
            return status;
        }
        std::printf("%s succeeded\n", printable(key).c_str());
    }
    return 0;
}

}  // namespace reference_host
