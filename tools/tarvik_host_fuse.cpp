// The reference host's fuse command: key and fuse keys on the target device of a simulated chain.
#include "tarvik_host_common.h"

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
    if (static_cast<u64>(size) > max_key_bytes)
        return "key data '" + path + "' is larger than " + std::to_string(max_key_bytes) + " bytes";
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

// One fuse bank as the fuse file gives it.
struct FUSE_BANK_DESC {
    u32 bank = 0;
    u32 first_row = 0;
    std::vector<u32> data;
    std::vector<u32> mask;
    std::vector<TARVIK_FUSE_INFO> fuses;
};

// A bank holds rows 0 to 63 of one of four banks.
constexpr u32 fuse_bank_ids = 4;

constexpr u32 fuse_rows = 64;

constexpr size_t max_fuse_banks = 16;

std::string read_fuse_file(const std::string& path, std::vector<FUSE_BANK_DESC>& banks) {
    return read_word_lines(path, "fuse file", [&](const std::string& where, const std::vector<std::string>& words) {
        u32 a = 0, b = 0;
        const char* const fields[][3] = {{"bank", "bank ID", "FIRST_ROW"}, {"row", "DATA", "MASK"}, {"fuse", "FIRST_ROW", "ROWS"}};
        const char* const* field = nullptr;
        for (const auto& f : fields)
            if (words[0] == f[0]) field = f;
        if (words.size() != 3 || !field)
            return where + "expected 'bank ID FIRST_ROW', 'row DATA MASK' or 'fuse FIRST_ROW ROWS'";
        std::string error = parse_number(field[1], words[1], 0u, 0xFFFFFFFFu, a);
        if (error.empty()) error = parse_number(field[2], words[2], 0u, 0xFFFFFFFFu, b);
        if (!error.empty()) return where + error;
        if (words[0] == "bank") {
            if (a >= fuse_bank_ids) return where + "bank " + words[1] + " is not 0 to 3";
            if (b >= fuse_rows) return where + "first row " + words[2] + " is not 0 to 63";
            if (banks.size() == max_fuse_banks) return where + "more than " + std::to_string(max_fuse_banks) + " banks";
            banks.push_back(FUSE_BANK_DESC{a, b, {}, {}, {}});
            return std::string();
        }
        if (banks.empty()) return where + "'" + words[0] + "' before the first 'bank'";
        FUSE_BANK_DESC& bank = banks.back();
        if (words[0] == "row") {
            if (bank.first_row + bank.data.size() >= fuse_rows) return where + "rows past 63";
            // PROGRAM blows the DATA bits as they are and VERIFY compares the MASK bits alone: a bit
            // outside the mask would be blown for good and never checked.
            if ((a & ~b) != 0) {
                char text[96];
                std::snprintf(text, sizeof text, "DATA 0x%08X sets bits outside its MASK 0x%08X (0x%08X)",
                              static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(a & ~b));
                return where + text;
            }
            bank.data.push_back(a);
            bank.mask.push_back(b);
        } else if (words[0] == "fuse") {
            // A fuse lies within the rows its bank has been given so far.
            if (b == 0 || a < bank.first_row || u64(a) + b > bank.first_row + bank.data.size())
                return where + "a fuse of " + words[2] + " rows from row " + words[1] + " is not inside the bank";
            bank.fuses.emplace_back(bank.bank, a, b);
        } else {
            return where + "expected 'bank ID FIRST_ROW', 'row DATA MASK' or 'fuse FIRST_ROW ROWS'";
        }
        return std::string();
    });
}

// Hands the banks to the element; `buffers` keeps their data and masks, which stay the host's.
void add_fuse_banks(const std::vector<FUSE_BANK_DESC>& banks, TARVIK_ELEMENT* element,
                    std::vector<std::unique_ptr<u8[]>>& buffers) {
    auto bytes_of = [&buffers](const std::vector<u32>& words) {
        buffers.emplace_back(new u8[words.size() * 4 + 1]());
        u8* const bytes = buffers.back().get();
        for (size_t i = 0; i < words.size(); ++i)
            for (u32 k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<u8>(words[i] >> (8 * k));
        return bytes;
    };
    for (const FUSE_BANK_DESC& b : banks) {
        TARVIK_FUSE_BANK_INFO info(b.bank, b.first_row, static_cast<u32>(b.data.size()), bytes_of(b.data),
                                   bytes_of(b.mask));
        for (const TARVIK_FUSE_INFO& f : b.fuses) info.add_fuse_info(f);
        element->add_fuse_bank_info(std::move(info));
    }
}

bool is_fuse_key(const std::string& key) {
    const size_t first = key.find(':');
    if (first == std::string::npos) return false;
    const std::string engine = key.substr(first + 1, key.find(':', first + 1) - first - 1);
    for (int type = TARVIK_ENGINE_TYPE_VOL_PUBKEY; type <= TARVIK_ENGINE_TYPE_BBRAM_AESKEY; ++type)
        if (engine == TARVIK_STRING::get_engine_type_name(static_cast<TARVIK_ENGINE_TYPE>(type))) return true;
    return false;
}

}  // namespace

int cmd_fuse(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::vector<std::string> keys;
    std::string key_path, fuse_path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        const bool own = option == "--key" || option == "--key-data" || option == "--fuses";
        const bool chain_option = option == "--chain" || option == "--device" || option == "--target";
        if (!own && !chain_option) return usage_error("unknown option '" + option + "'");
        if (i + 1 >= args.size()) return usage_error("'" + option + "' needs a value");
        const std::string& value = args[++i];
        if (option == "--key") {
            if (!is_fuse_key(value)) return usage_error("'" + value + "' is not a key or fuse key");
            keys.push_back(value);
        } else if (option == "--key-data") {
            key_path = value;
        } else if (option == "--fuses") {
            fuse_path = value;
        } else {
            const std::string error = parse_chain_option(option, value, desc);
            if (!error.empty()) return usage_error(error);
        }
    }
    const std::string chain_error = check_chain(desc);
    if (!chain_error.empty()) return usage_error(chain_error);
    if (keys.empty()) return usage_error("fuse needs at least one --key KEY");
    std::vector<FUSE_BANK_DESC> banks;
    if (!fuse_path.empty()) {
        const std::string error = read_fuse_file(fuse_path, banks);
        if (!error.empty()) return usage_error(error);
    }

    // The fuse data must outlive the elements that point at it.
    std::vector<std::unique_ptr<u8[]>> buffers;
    HOST_CHAIN chain(desc);
    const DEVICE_DESC& target = desc.devices[desc.target];
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no SDM for keys and fuses");
    if (!fpga) return 2;
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const auto& known = *element->get_engine_key_to_type_map();
    for (const std::string& key : keys)
        if (known.find(key) == known.end())
            return usage_error("'" + key + "' is not an algorithm key of device " + std::to_string(device_number(desc.target)) +
                               " (family " + target.family->name + ")");
    if (!key_path.empty()) {
        const std::string error = read_key(key_path, element);
        if (!error.empty()) return usage_error(error);
    }
    // The library takes a key of the wrong size as a broken call: refuse it here instead.
    const u32 key_bytes = element->get_key_bv_size();
    for (const std::string& key : keys) {
        const bool pubkey = key.find("_PUBKEY:") != std::string::npos;
        const bool aeskey = key.find("_AESKEY:") != std::string::npos;
        const bool uses_key = (pubkey || aeskey) && (key.find(":PROGRAM") != std::string::npos ||
                                                     key.find(":VERIFY") != std::string::npos);
        if (!uses_key) continue;
        if (key_bytes == 0) return usage_error("'" + key + "' needs --key-data FILE");
        if (pubkey && key_bytes != 32 && key_bytes != 48)
            return usage_error("a public-key hash has 32 or 48 bytes, the key data has " + std::to_string(key_bytes));
        if (aeskey && key_bytes != 32)
            return usage_error("an AES key has 32 bytes, the key data has " + std::to_string(key_bytes));
    }
    // A fuse key without banks would run, blow nothing and report success.
    for (const std::string& key : keys)
        if (banks.empty() && key.find("_FUSE:") != std::string::npos)
            return usage_error("'" + key + "' works on the fuse banks of --fuses FILE, and none were given (" +
                               "tools/examples/fuse_banks.fuses shows the form)");
    add_fuse_banks(banks, element, buffers);

    for (const std::string& key : keys) {
        // The key's operation is the element's only operation flag.
        element->set_flags(TARVIK::get_algo_db_info(key).op_flags & TARVIK_DB_F_OP_MASK);
        std::printf("Running %s on device %u (%s, IDCODE 0x%08X)\n", printable(key).c_str(),
                    device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode));
        std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), desc.target, chain.handle(),
                                                                known.at(key), TARVIK_API_TYPE_PGM, nullptr, nullptr,
                                                                static_cast<i32>(chain.tck_frequency()), nullptr));
        if (!algo) {
            print_failure("No algorithm object for %s in this build of the library\n", printable(key).c_str());
            return 1;
        }
        const bool ok = run_algorithm(algo);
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
        if (!ok) {
            print_failure("%s failed\n", printable(key).c_str());
            return 1;
        }
        std::printf("%s succeeded\n", printable(key).c_str());
    }
    return 0;
}

}  // namespace reference_host
