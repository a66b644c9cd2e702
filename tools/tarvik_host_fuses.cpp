// The fuse file, fuse banks and the key and fuse keys' rule against runs that check nothing.
#include "tarvik_host_fuses.h"

namespace reference_host {

namespace {

// The device holds four banks of 64 rows.
constexpr u32 fuse_bank_ids = SIM_SDM_FUSES::N_BANKS;

constexpr u32 fuse_rows = SIM_SDM_FUSES::N_ROWS;

std::string where_of(const std::string& path, size_t line) { return path + ":" + std::to_string(line) + ": "; }

// What a finished bank lacks, or empty.
std::string unfinished(const std::string& path, const FUSE_BANK_DESC& b) {
    const std::string bank = "bank " + std::to_string(b.bank) + " from row " + std::to_string(b.first_row);
    if (b.data.empty()) return where_of(path, b.line) + bank + " has no 'row' lines";
    if (b.fuses.empty())
        return where_of(path, b.line) + bank + " has rows but no 'fuse' line: none of them would be blown";
    // PROGRAM writes fuse by fuse and VERIFY compares the whole bank: a row with a MASK bit outside
    // every fuse would be left unblown by a PROGRAM that succeeds, and fail the VERIFY after it.
    for (size_t i = 0; i < b.data.size(); ++i) {
        const u32 row = b.first_row + static_cast<u32>(i);
        bool covered = b.mask[i] == 0;
        for (const TARVIK_FUSE_INFO& f : b.fuses)
            covered = covered || (row >= f.get_start_row() && row < f.get_start_row() + f.get_row_count());
        if (covered) continue;
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%08X", static_cast<unsigned>(b.mask[i]));
        return where_of(path, b.row_lines[i]) + "row " + std::to_string(row) + " of bank " + std::to_string(b.bank) +
               " has MASK " + mask + " and no 'fuse' line of its bank covers it: PROGRAM would leave it unblown and VERIFY fail";
    }
    return std::string();
}

// The key's engine field.
std::string engine_of(const std::string& key) {
    const size_t first = key.find(':');
    if (first == std::string::npos) return std::string();
    const size_t second = key.find(':', first + 1);
    return second == std::string::npos ? std::string() : key.substr(first + 1, second - first - 1);
}

}  // namespace

std::string read_fuse_file(const std::string& path, std::vector<FUSE_BANK_DESC>& banks) {
    size_t line = 0;
    const std::string error =
        read_word_lines(path, "fuse file", [&](const std::string& where, const std::vector<std::string>& words) {
            // The words' line, for a bank's errors found after it.
            line = std::stoul(where.substr(path.size() + 1));
            u32 a = 0, b = 0;
            const char* const fields[][3] = {
                {"bank", "bank ID", "FIRST_ROW"}, {"row", "DATA", "MASK"}, {"fuse", "FIRST_ROW", "ROWS"}};
            const char* const* field = nullptr;
            for (const auto& f : fields)
                if (words[0] == f[0]) field = f;
            if (words.size() != 3 || !field)
                return where + "expected 'bank ID FIRST_ROW', 'row DATA MASK' or 'fuse FIRST_ROW ROWS'";
            std::string number_error = parse_number(field[1], words[1], 0u, 0xFFFFFFFFu, a);
            if (number_error.empty()) number_error = parse_number(field[2], words[2], 0u, 0xFFFFFFFFu, b);
            if (!number_error.empty()) return where + number_error;
            if (words[0] == "bank") {
                if (a >= fuse_bank_ids) return where + "bank " + words[1] + " is not 0 to 3";
                if (b >= fuse_rows) return where + "first row " + words[2] + " is not 0 to 63";
                if (!banks.empty()) {
                    const std::string lacks = unfinished(path, banks.back());
                    if (!lacks.empty()) return lacks;
                }
                // The engine reads and compares a bank whole: two descriptions of one bank, at any rows,
                // would each hold the rows of the other unwritten. Given once each, the banks are at most
                // the device's four.
                for (const FUSE_BANK_DESC& other : banks)
                    if (other.bank == a)
                        return where + "bank " + words[1] + " is described twice (first at line " +
                               std::to_string(other.line) + "): give each bank once, its rows in one run";
                banks.push_back(FUSE_BANK_DESC{a, b, {}, {}, {}, line, {}});
                return std::string();
            }
            if (banks.empty()) return where + "'" + words[0] + "' before the first 'bank'";
            FUSE_BANK_DESC& bank = banks.back();
            if (words[0] == "row") {
                const u32 row = bank.first_row + static_cast<u32>(bank.data.size());
                if (row >= fuse_rows) return where + "rows past 63";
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
                bank.row_lines.push_back(line);
            } else if (words[0] == "fuse") {
                // A fuse lies within the rows its bank has been given so far.
                if (b == 0 || a < bank.first_row || u64(a) + b > bank.first_row + bank.data.size())
                    return where + "a fuse of " + words[2] + " rows from row " + words[1] + " is not inside the bank";
                // A row of two fuses would be written twice, the second time over what the first blew.
                for (const TARVIK_FUSE_INFO& f : bank.fuses)
                    if (a < f.get_start_row() + f.get_row_count() && f.get_start_row() < a + b)
                        return where + "a fuse of " + words[2] + " rows from row " + words[1] +
                               " overlaps the fuse of " + std::to_string(f.get_row_count()) + " rows from row " +
                               std::to_string(f.get_start_row());
                bank.fuses.emplace_back(bank.bank, a, b);
            } else {
                return where + "expected 'bank ID FIRST_ROW', 'row DATA MASK' or 'fuse FIRST_ROW ROWS'";
            }
            return std::string();
        });
    if (!error.empty()) return error;
    return banks.empty() ? std::string() : unfinished(path, banks.back());
}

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

void blow_fuse_banks(const std::vector<FUSE_BANK_DESC>& banks, SIM_SDM_FUSES& fuses) {
    for (const FUSE_BANK_DESC& b : banks)
        for (size_t r = 0; r < b.data.size(); ++r) fuses.blow(b.bank, b.first_row + static_cast<u32>(r), b.data[r]);
}

bool is_fuse_key(const std::string& key) {
    const std::string engine = engine_of(key);
    for (int type = TARVIK_ENGINE_TYPE_VOL_PUBKEY; type <= TARVIK_ENGINE_TYPE_BBRAM_AESKEY; ++type)
        if (!engine.empty() && engine == TARVIK_STRING::get_engine_type_name(static_cast<TARVIK_ENGINE_TYPE>(type)))
            return true;
    return false;
}

std::string nothing_checked(const std::string& key, TARVIK_ELEMENT* element) {
    if (!is_fuse_key(key)) return std::string();
    const std::string engine = engine_of(key);
    const std::string operation = key.substr(key.rfind(':') + 1);
    const bool fuse_engine = engine == "VOL_FUSE" || engine == "NONVOL_FUSE";
    const bool aes = engine.find("AESKEY") != std::string::npos;
    const std::string quoted = "'" + key + "'";
    // The device never hands an AES key back: the library's verify compares nothing.
    if (aes && operation == "VERIFY")
        return quoted + " would check nothing: a device never reads an AES key back, so no verify can compare it";
    const u32 n_banks = element->get_fuse_bank_count();
    if (n_banks == 0) {
        if (fuse_engine)
            return quoted + " works on the fuse banks of --fuses FILE, and none were given "
                            "(tools/examples/fuse_banks.fuses shows the form)";
        if (operation == "BLANK_CHECK") {
            const std::string reads =
                quoted + " reads the fuse rows of the banks --fuses FILE names, and none were given: ";
            if (engine == "BBRAM_AESKEY")
                return reads + "a blank check tells whether those rows are unblown; it cannot tell whether a "
                               "battery-backed AES key is held, which lives in no fuse";
            if (aes)
                return reads + "a blank check tells whether those rows are unblown; it cannot tell whether an AES "
                               "key is programmed, which no fuse read shows";
            return reads + "a public-key hash lies in bank 0 from row 37 (tools/examples/fuse_banks.fuses names "
                           "those rows)";
        }
        if (operation == "EXAMINE")
            return quoted + " reads back the fuse banks --fuses FILE names, and none were given";
        return std::string();
    }
    if (!fuse_engine || (operation != "PROGRAM" && operation != "VERIFY")) return std::string();
    // The engine writes each fuse, and compares each bank, that has a MASK bit.
    for (u32 b = 0; b < n_banks; ++b) {
        const TARVIK_FUSE_BANK_INFO* const bank = element->get_fuse_bank_info(b);
        if (operation == "VERIFY" && !bank->is_write_mask_empty()) return std::string();
        for (u32 f = 0; operation == "PROGRAM" && f < bank->get_fuse_count(); ++f)
            if (!bank->is_fuse_write_mask_empty(f)) return std::string();
    }
    return quoted + (operation == "PROGRAM" ? " would blow nothing: no fuse of --fuses FILE has a row with a MASK bit"
                                            : " would compare nothing: no bank of --fuses FILE has a row with a MASK bit");
}

}  // namespace reference_host
