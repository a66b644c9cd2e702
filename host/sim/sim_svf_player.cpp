#include "sim_svf_player.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sim_bits.h"

namespace {

constexpr size_t MAX_COLUMNS = 256;
// The longest statement has 11 words and values (RUNTEST with every part); more is no statement.
constexpr size_t MAX_TOKENS = 16;

// A statement's words and parenthesised values, with the line it starts on.
struct TOKEN {
    std::string text;
    bool value = false;  // the digits between "(" and ")", blanks removed
};

struct FAILURE {
    std::string message;
    bool mismatch;
};

[[noreturn]] void fail(const std::string& message) { throw FAILURE{message, false}; }

// One line without its end. It is read no further than a character past the column limit (and
// its carriage return): a file without line ends is refused at its first line, not held whole.
bool read_line(std::istream& in, std::string& line) {
    line.clear();
    std::streambuf* const buffer = in.rdbuf();
    bool any = false;
    while (line.size() <= MAX_COLUMNS + 1) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios_base::eofbit);
            return any;
        }
        any = true;
        if (c == '\n') break;
        line += static_cast<char>(c);
    }
    return true;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// What a scan kind remembers from its last statement.
struct SCAN_MEMORY {
    uint32_t length = 0;  // 0: none yet
    std::vector<uint8_t> tdi, mask, smask;
};

// Hexadecimal digits into `bits` bits; a set bit past them is an error.
std::vector<uint8_t> parse_value(const std::string& name, const std::string& digits, uint32_t bits) {
    if (digits.empty()) fail(name + " has no digits");
    std::vector<uint8_t> out(sim_bytes_for(bits), 0);
    uint64_t bit = 0;
    for (size_t k = digits.size(); k-- > 0;) {
        const char c = digits[k];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else fail(name + " holds '" + std::string(1, c) + "', not a hexadecimal digit");
        for (int b = 0; b < 4; ++b, ++bit) {
            if (((v >> b) & 1) == 0) continue;
            if (bit >= bits) fail(name + " is wider than the scan's " + std::to_string(bits) + " bits");
            sim_put_bit(out.data(), bit, true);
        }
    }
    return out;
}

uint64_t parse_length(const std::string& text, uint32_t max_bits) {
    if (text.empty() || text.size() > 10) fail("invalid scan length '" + text + "'");
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') fail("invalid scan length '" + text + "'");
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0) fail("a scan of 0 bits");
    if (n > max_bits) fail("a scan of " + text + " bits is longer than " + std::to_string(max_bits));
    return n;
}

// A non-negative number of the standard's forms (integer or real with an exponent).
double parse_number(const std::string& text) {
    if (text.empty()) fail("missing number");
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'E' || c == 'e' || c == '+' || c == '-'))
            fail("invalid number '" + text + "'");
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) fail("invalid number '" + text + "'");
    return v;
}

class PLAY {
public:
    PLAY(SIM_CHAIN& chain, uint32_t tck_hz, uint32_t max_bits) : m_chain(chain), m_tck(tck_hz), m_max(max_bits) {}

    void statement(const std::vector<TOKEN>& t) {
        if (t.empty() || t[0].value) fail("a statement must start with its name");
        const std::string name = upper(t[0].text);
        if (name == "SIR" || name == "SDR") scan(name == "SIR", t);
        else if (name == "RUNTEST") runtest(t);
        else fail("unsupported statement '" + t[0].text + "'");
    }

private:
    void scan(bool ir, const std::vector<TOKEN>& t) {
        if (t.size() < 2 || t[1].value) fail(t[0].text + " needs a length");
        const uint32_t n = static_cast<uint32_t>(parse_length(t[1].text, m_max));
        const std::string* given[4] = {nullptr, nullptr, nullptr, nullptr};
        static const char* const names[4] = {"TDI", "TDO", "MASK", "SMASK"};
        for (size_t k = 2; k < t.size(); k += 2) {
            if (t[k].value) fail("a value without a field name");
            const std::string field = upper(t[k].text);
            int which = -1;
            for (int f = 0; f < 4; ++f)
                if (field == names[f]) which = f;
            if (which < 0) fail("unknown field '" + t[k].text + "'");
            if (given[which]) fail(field + " given twice");
            if (k + 1 >= t.size() || !t[k + 1].value) fail(field + " needs a value in parentheses");
            given[which] = &t[k + 1].text;
        }
        SCAN_MEMORY& m = ir ? m_ir : m_dr;
        const size_t bytes = sim_bytes_for(n);
        if (n != m.length) {
            if (!given[0]) fail("TDI is required when the length changes");
            m.length = n;
            m.mask.assign(bytes, 0xFF);
            m.smask.assign(bytes, 0xFF);
        }
        if (given[0]) m.tdi = parse_value("TDI", *given[0], n);
        if (given[2]) m.mask = parse_value("MASK", *given[2], n);
        if (given[3]) m.smask = parse_value("SMASK", *given[3], n);
        std::vector<uint8_t> tdo;
        if (given[1]) tdo = parse_value("TDO", *given[1], n);

        m_out.assign(bytes, 0);
        if (!m_chain.shift(ir, m.tdi.data(), n, m_out.data())) fail("the chain cannot shift");
        if (!given[1]) return;
        for (size_t b = 0; b < bytes; ++b) {
            const uint8_t last = (n % 8 != 0 && b == bytes - 1) ? static_cast<uint8_t>((1u << (n % 8)) - 1) : 0xFF;
            const uint8_t diff = static_cast<uint8_t>((m_out[b] ^ tdo[b]) & m.mask[b] & last);
            if (diff == 0) continue;
            uint32_t bit = static_cast<uint32_t>(b * 8);
            while (((diff >> (bit % 8)) & 1) == 0) ++bit;
            std::ostringstream s;
            s << "TDO mismatch at bit " << bit << " of " << (ir ? "SIR " : "SDR ") << n << ": expected "
              << sim_get_bit(tdo.data(), bit) << ", read " << sim_get_bit(m_out.data(), bit);
            throw FAILURE{s.str(), true};
        }
    }

    static bool is_state(const std::string& s) {
        return s == "IDLE" || s == "RESET" || s == "DRPAUSE" || s == "IRPAUSE";
    }

    void check_state(const std::string& s) {
        if (!is_state(s)) fail("'" + s + "' is not a stable state");
        if (s != "IDLE") fail("RUNTEST in " + s + " is not supported (IDLE only)");
    }

    void runtest(const std::vector<TOKEN>& t) {
        size_t k = 1;
        auto word = [&](size_t i) { return i < t.size() && !t[i].value ? upper(t[i].text) : std::string(); };
        for (const TOKEN& tok : t)
            if (tok.value) fail("RUNTEST takes no values in parentheses");
        if (is_state(word(k))) check_state(word(k++));
        uint64_t cycles = 0;
        bool have_count = false, have_time = false;
        double seconds = 0;
        if (k < t.size() && (word(k + 1) == "TCK" || word(k + 1) == "SCK")) {
            if (word(k + 1) == "SCK") fail("RUNTEST in SCK clocks is not supported");
            const double count = parse_number(t[k].text);
            if (count != std::floor(count) || count > 1e18) fail("invalid clock count '" + t[k].text + "'");
            cycles = static_cast<uint64_t>(count);
            have_count = true;
            k += 2;
        }
        if (k < t.size() && word(k + 1) == "SEC") {
            seconds = parse_number(t[k].text);
            have_time = true;
            k += 2;
            if (word(k) == "MAXIMUM") {
                if (word(k + 2) != "SEC") fail("MAXIMUM needs a time in SEC");
                parse_number(t[k + 1].text);
                k += 3;
            }
        }
        if (!have_count && !have_time) fail("RUNTEST needs a clock count or a time");
        if (word(k) == "ENDSTATE") {
            check_state(word(k + 1));
            k += 2;
        }
        if (k != t.size()) fail("unexpected '" + t[k].text + "' in RUNTEST");
        if (have_time) {
            const double timed = std::ceil(seconds * m_tck);
            if (timed > 1e18) fail("RUNTEST time too long");
            if (static_cast<uint64_t>(timed) > cycles) cycles = static_cast<uint64_t>(timed);
        }
        m_chain.run_test_idle(cycles);
    }

    SIM_CHAIN& m_chain;
    uint32_t m_tck;
    uint32_t m_max;
    SCAN_MEMORY m_ir, m_dr;
    std::vector<uint8_t> m_out;
};

}  // namespace

SIM_SVF_PLAYER::SIM_SVF_PLAYER(SIM_CHAIN& chain, uint32_t tck_hz) : m_chain(chain), m_tck_hz(tck_hz) {
    if (tck_hz == 0) throw std::invalid_argument("SIM_SVF_PLAYER: 0 Hz");
}

SIM_SVF_RESULT SIM_SVF_PLAYER::play_text(const std::string& text) {
    std::istringstream in(text);
    return play(in);
}

SIM_SVF_RESULT SIM_SVF_PLAYER::play(std::istream& in) {
    SIM_SVF_RESULT r;
    m_chain.set_jtag_clock(m_tck_hz);
    PLAY player(m_chain, m_tck_hz, m_max_bits);
    std::vector<TOKEN> tokens;
    // No scan takes more digits, leading zeros and all; a value that goes on is no value.
    const size_t max_digits = (static_cast<size_t>(m_max_bits) + 3) / 4;
    bool in_value = false;
    uint64_t line_no = 0;
    uint64_t start_line = 0;
    std::string line;
    try {
        while (read_line(in, line)) {
            ++line_no;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > MAX_COLUMNS) {
                r.line = line_no;
                fail("line " + std::to_string(line_no) + " is longer than " + std::to_string(MAX_COLUMNS) + " columns");
            }
            for (size_t i = 0; i < line.size(); ++i) {
                const char c = line[i];
                if (c == '!' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/')) break;
                if (in_value) {
                    if (c == ')') {
                        in_value = false;
                    } else if (!std::isspace(static_cast<unsigned char>(c))) {
                        if (tokens.back().text.size() == max_digits) {
                            r.line = start_line;
                            fail("a value longer than " + std::to_string(max_digits) + " digits");
                        }
                        tokens.back().text += c;
                    }
                    continue;
                }
                if (std::isspace(static_cast<unsigned char>(c))) continue;
                if (tokens.empty()) start_line = line_no;
                const bool new_word = c != '(' && c != ';' && c != ')' &&
                                      (tokens.empty() || tokens.back().value || i == 0 ||
                                       std::isspace(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == ')');
                if ((c == '(' || new_word) && tokens.size() == MAX_TOKENS) {
                    r.line = start_line;
                    fail("a statement longer than " + std::to_string(MAX_TOKENS) + " words and values");
                }
                if (c == '(') {
                    tokens.push_back(TOKEN{std::string(), true});
                    in_value = true;
                } else if (c == ';') {
                    r.line = start_line;
                    player.statement(tokens);
                    ++r.statements;
                    tokens.clear();
                } else if (c == ')') {
                    r.line = line_no;
                    fail("')' without '('");
                } else {
                    if (new_word) tokens.push_back(TOKEN{std::string(), false});
                    tokens.back().text += c;
                }
            }
        }
        if (in.bad()) {
            r.line = line_no;
            fail("the file cannot be read");
        }
        if (!tokens.empty() || in_value) {
            r.line = start_line;
            fail("the last statement has no ';'");
        }
    } catch (const FAILURE& f) {
        r.ok = false;
        r.mismatch = f.mismatch;
        r.message = f.message;
        return r;
    }
    r.ok = true;
    r.line = 0;
    return r;
}
