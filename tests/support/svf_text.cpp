/*
 * Parses SVF text into statements. Lines starting with '!' become comment statements at once.
 * Other lines are joined until one ends with ';', then split into a kind, a length and named hex
 * fields, which hex_bits turns into byte vectors with bit 0 first. svf_field reads up to 64 bits
 * back out, and svf_of_kind filters by kind.
 */
#include "svf_text.h"

#include <sstream>

namespace {

// Walks the digits from the last, least significant one, so each digit fills the next four bits.
// Bytes are sized from bits, but the bound is per byte, so "1F" gives 0x1F with bits 5 and also
// with bits 3.
std::vector<u8> hex_bits(const std::string& digits, u64 bits) {
    std::vector<u8> out(static_cast<size_t>((bits + 7) / 8), 0);
    u64 bit = 0;
    for (size_t k = digits.size(); k-- > 0;) {
        const char c = digits[k];
        // Maps upper-case A to F to 10 to 15.
        const int v = c <= '9' ? c - '0' : c - 'A' + 10;
        for (int b = 0; b < 4; ++b, ++bit)
            if ((v >> b) & 1 && bit / 8 < out.size()) out[static_cast<size_t>(bit / 8)] |= u8(1u << (bit % 8));
    }
    return out;
}

}  // namespace

std::vector<SVF_STMT> parse_svf(const std::string& text) {
    std::vector<SVF_STMT> out;
    std::string joined;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '!') {
            SVF_STMT c;
            c.kind = "!";
            c.text = line;
            out.push_back(c);
            continue;
        }
        // A leading tab on a line is dropped, and the rest is appended with no separator.
        joined += line[0] == '\t' ? line.substr(1) : line;
        if (joined.empty() || joined.back() != ';') continue;
        std::istringstream words(joined.substr(0, joined.size() - 1));
        SVF_STMT s;
        s.text = joined;
        words >> s.kind;
        if (s.kind == "RUNTEST") {
            std::string w;
            // Keeps the last word that starts with a digit: "RUNTEST IDLE 100 TCK" gives 100.
            while (words >> w)
                if (!w.empty() && w[0] >= '0' && w[0] <= '9') s.bits = std::stoull(w);
        } else {
            words >> s.bits;
            std::string name;
            while (words >> name) {
                std::string value;
                words >> value;  // "(hex)"
                // Strips the surrounding parentheses before decoding.
                const std::vector<u8> v = hex_bits(value.substr(1, value.size() - 2), s.bits);
                if (name == "TDI") s.has_tdi = true, s.tdi = v;
                if (name == "TDO") s.has_tdo = true, s.tdo = v;
                if (name == "MASK") s.has_mask = true, s.mask = v;
            }
        }
        out.push_back(s);
        // Text left after the last ';' is never pushed.
        joined.clear();
    }
    return out;
}

// Bits past the vector's end read as 0. With bits {0xB4} and offset 2, n 3, the result is 0b101 =
// 5.
u64 svf_field(const std::vector<u8>& bits, u64 offset, u32 n) {
    u64 v = 0;
    for (u32 i = 0; i < n; ++i) {
        const u64 b = offset + i;
        if (b / 8 < bits.size() && ((bits[static_cast<size_t>(b / 8)] >> (b % 8)) & 1)) v |= u64{1} << i;
    }
    return v;
}

std::vector<SVF_STMT> svf_of_kind(const std::vector<SVF_STMT>& all, const std::string& kind) {
    std::vector<SVF_STMT> out;
    for (const SVF_STMT& s : all)
        if (s.kind == kind) out.push_back(s);
    return out;
}
