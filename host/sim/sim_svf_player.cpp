#include "sim_svf_player.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "sim_bits.h"
#include "sim_text.h"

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
    bool budget = false;  // the memory budget ran out
};

[[noreturn]] void fail(const std::string& message) { throw FAILURE{message, false}; }

// What a play holds of its memory budget: memory is charged before it is taken, and past the
// budget is an error naming what took it, not an allocation.
class BUDGET {
public:
    explicit BUDGET(uint64_t max_bytes) : m_max(max_bytes) {}
    // Charges `more` bytes that stay, with `passing` more taken for a while on top of them; `what`
    // says what takes them ("an SDR of 8 bits").
    void charge(uint64_t more, uint64_t passing, const std::string& what) {
        if (m_max != 0 && (more > m_max - m_used || passing > m_max - m_used - more))
            throw FAILURE{what + " takes " + std::to_string(m_used + more + passing) +
                              " bytes with what the player holds, more than the memory budget of " +
                              std::to_string(m_max) + " bytes",
                          false, true};
        m_used += more;
    }

private:
    uint64_t m_max;  // 0: no limit
    uint64_t m_used = 0;
};

// The lines of the text, read a chunk at a time; a line is handed out where it lies in the chunk
// (copied only when it straddles two). A line is read no further than a character past the
// column limit (and its carriage return): a file without line ends is refused at its first line,
// not held whole.
class LINES {
public:
    explicit LINES(std::streambuf& source) : m_source(source), m_buf(new char[CHUNK]) {}

    // The next line without its LF in [b, e); false at the end of the text.
    bool next(const char*& b, const char*& e) {
        m_carry.clear();
        for (;;) {
            if (m_cur == m_end && !refill()) {
                if (m_carry.empty()) return false;
                break;
            }
            const size_t room = MAX_COLUMNS + 2 - m_carry.size();
            const size_t avail = static_cast<size_t>(m_end - m_cur);
            const size_t look = avail < room ? avail : room;
            const char* const nl = static_cast<const char*>(std::memchr(m_cur, '\n', look));
            if (nl && m_carry.empty()) {
                b = m_cur;
                e = nl;
                m_cur = nl + 1;
                return true;
            }
            const char* const stop = nl ? nl : m_cur + look;
            m_carry.append(m_cur, stop);
            m_cur = nl ? nl + 1 : stop;
            if (nl || m_carry.size() >= MAX_COLUMNS + 2) break;
        }
        b = m_carry.data();
        e = b + m_carry.size();
        return true;
    }

private:
    static constexpr std::streamsize CHUNK = 1 << 14;
    bool refill() {
        const std::streamsize n = m_source.sgetn(m_buf.get(), CHUNK);
        m_cur = m_buf.get();
        m_end = m_cur + (n > 0 ? n : 0);
        return n > 0;
    }
    std::streambuf& m_source;
    std::unique_ptr<char[]> m_buf;
    const char* m_cur = nullptr;
    const char* m_end = nullptr;
    std::string m_carry;
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// What a scan kind remembers from its last statement.
struct SCAN_MEMORY {
    uint32_t length = 0;  // 0: none yet
    std::vector<uint8_t> tdi, mask, smask;
};

struct SPACE_TABLE {
    bool space[256];
    SPACE_TABLE() {
        for (int c = 0; c < 256; ++c)
            space[c] = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
};
const SPACE_TABLE table;

inline bool is_space(char c) { return table.space[static_cast<unsigned char>(c)]; }

// The digit by digit reading, which names the first fault from the value's low end.
[[noreturn]] void value_fault(const std::string& name, const std::string& digits, uint32_t bits) {
    uint64_t bit = 0;
    for (size_t k = digits.size(); k-- > 0; bit += 4) {
        const int v = sim_hex_digit(digits[k]);
        if (v < 0) fail(name + " holds '" + std::string(1, digits[k]) + "', not a hexadecimal digit");
        if (bit + 4 > bits && (v >> (bits > bit ? bits - bit : 0)) != 0)
            fail(name + " is wider than the scan's " + std::to_string(bits) + " bits");
    }
    fail(name + " is not a value");
}

// Hexadecimal digits into `bits` bits in `out`; a set bit past them is an error. Two digits make a
// byte without looking at their bits: only the digits at or past the top of the scan are tested.
void parse_value(const std::string& name, const std::string& digits, uint32_t bits, std::vector<uint8_t>& out) {
    if (digits.empty()) fail(name + " has no digits");
    out.assign(sim_bytes_for(bits), 0);
    const size_t n = digits.size();
    const char* const last = digits.data() + n - 1;  // digit k from the low end is last[-k]
    const size_t whole = std::min<size_t>(n, bits / 4);
    int bad = 0;
    size_t k = 0;
    for (; k + 2 <= whole; k += 2) {
        const int lo = sim_hex_digit(last[-static_cast<ptrdiff_t>(k)]);
        const int hi = sim_hex_digit(last[-static_cast<ptrdiff_t>(k) - 1]);
        bad |= lo | hi;
        out[k / 2] = static_cast<uint8_t>((lo & 15) | (hi & 15) << 4);
    }
    for (; k < n; ++k) {
        const int v = sim_hex_digit(last[-static_cast<ptrdiff_t>(k)]);
        bad |= v;
        const uint64_t bit = 4 * static_cast<uint64_t>(k);
        if (bit + 4 > bits) {
            // The digit at the top of the scan and those past it hold no bit beyond it.
            if ((v >> (bits > bit ? bits - bit : 0)) != 0) bad = -1;
            if (bit >= bits) continue;
        }
        out[k / 2] = static_cast<uint8_t>(out[k / 2] | (v & 15) << (4 * (k % 2)));
    }
    if (bad < 0) value_fault(name, digits, bits);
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

// The words and values of one statement, in the reader's reused tokens.
struct STMT_TOKENS {
    const TOKEN* p;
    size_t n;
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    const TOKEN& operator[](size_t i) const { return p[i]; }
    const TOKEN* begin() const { return p; }
    const TOKEN* end() const { return p + n; }
};

class PLAY {
public:
    PLAY(SIM_CHAIN& chain, uint32_t tck_hz, uint32_t max_bits, BUDGET& budget)
        : m_chain(chain), m_tck(tck_hz), m_default_tck(tck_hz), m_max(max_bits), m_budget(budget) {}

    void statement(const STMT_TOKENS& t) {
        if (t.empty() || t[0].value) fail("a statement must start with its name");
        const std::string name = upper(t[0].text);
        if (name == "SIR" || name == "SDR") scan(name == "SIR", t);
        else if (name == "RUNTEST") runtest(t);
        else if (name == "FREQUENCY") frequency(t);
        else fail("unsupported statement '" + t[0].text + "'");
    }

    // Scans that compared TDO under a MASK with a bit set.
    uint64_t compares() const { return m_compares; }

private:
    void scan(bool ir, const STMT_TOKENS& t) {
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
        const bool relength = n != m.length;
        if (relength && !given[0]) fail("TDI is required when the length changes");
        // The buffers the scan fills, grown before any is: a buffer that grows is let go first (its
        // bits are all written anew), so that the old and the new are never held together.
        std::vector<uint8_t>* const fills[5] = {given[0] ? &m.tdi : nullptr,
                                                relength || given[2] ? &m.mask : nullptr,
                                                relength || given[3] ? &m.smask : nullptr,
                                                given[1] ? &m_tdo : nullptr, given[1] ? &m_out : nullptr};
        uint64_t more = 0;
        for (const std::vector<uint8_t>* v : fills)
            if (v && bytes > v->capacity()) more += bytes - v->capacity();
        // The chain keeps a capture and an update of a register as long as the scan, and makes the
        // TDO stream it hands back for the time of the shift.
        const uint64_t chain = 2 * static_cast<uint64_t>(bytes);
        if (chain > m_chain_room) more += chain - m_chain_room;
        m_budget.charge(more, given[1] ? bytes : 0,
                        std::string(ir ? "an SIR" : "an SDR") + " of " + std::to_string(n) + " bits");
        m_chain_room = std::max(m_chain_room, chain);
        for (std::vector<uint8_t>* v : fills)
            if (v && bytes > v->capacity()) std::vector<uint8_t>().swap(*v);
        if (relength) {
            m.length = n;
            m.mask.assign(bytes, 0xFF);
            m.smask.assign(bytes, 0xFF);
        }
        if (given[0]) parse_value("TDI", *given[0], n, m.tdi);
        if (given[2]) parse_value("MASK", *given[2], n, m.mask);
        if (given[3]) parse_value("SMASK", *given[3], n, m.smask);
        std::vector<uint8_t>& tdo = m_tdo;
        if (given[1]) parse_value("TDO", *given[1], n, tdo);

        // What leaves TDO is read only where it is compared.
        if (given[1]) m_out.assign(bytes, 0);
        if (!m_chain.shift(ir, m.tdi.data(), n, given[1] ? m_out.data() : nullptr)) fail("the chain cannot shift");
        if (!given[1]) return;
        bool compared = false;
        for (size_t b = 0; b < bytes; ++b) {
            const uint8_t last = (n % 8 != 0 && b == bytes - 1) ? static_cast<uint8_t>((1u << (n % 8)) - 1) : 0xFF;
            compared = compared || (m.mask[b] & last) != 0;
            const uint8_t diff = static_cast<uint8_t>((m_out[b] ^ tdo[b]) & m.mask[b] & last);
            if (diff == 0) continue;
            uint32_t bit = static_cast<uint32_t>(b * 8);
            while (((diff >> (bit % 8)) & 1) == 0) ++bit;
            std::ostringstream s;
            s << "TDO mismatch at bit " << bit << " of " << (ir ? "SIR " : "SDR ") << n << ": expected "
              << sim_get_bit(tdo.data(), bit) << ", read " << sim_get_bit(m_out.data(), bit);
            throw FAILURE{s.str(), true};
        }
        m_compares += compared;
    }

    static bool is_state(const std::string& s) {
        return s == "IDLE" || s == "RESET" || s == "DRPAUSE" || s == "IRPAUSE";
    }

    // The clock the adapter runs at from here on, which the file's TCK counts were computed for;
    // without a value the player's own clock again.
    void frequency(const STMT_TOKENS& t) {
        for (const TOKEN& tok : t)
            if (tok.value) fail("FREQUENCY takes no values in parentheses");
        uint32_t hz = m_default_tck;
        if (t.size() != 1) {
            if (t.size() != 3 || upper(t[2].text) != "HZ") fail("FREQUENCY needs a number of HZ or nothing");
            const double value = std::floor(parse_number(t[1].text));
            if (value < 1 || value > 4294967295.0) fail("FREQUENCY of '" + t[1].text + "' Hz is out of range");
            hz = static_cast<uint32_t>(value);
        }
        m_tck = hz;
        m_chain.set_jtag_clock(hz);
    }

    void check_state(const std::string& s) {
        if (!is_state(s)) fail("'" + s + "' is not a stable state");
        if (s != "IDLE") fail("RUNTEST in " + s + " is not supported (IDLE only)");
    }

    void runtest(const STMT_TOKENS& t) {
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
    uint32_t m_default_tck;
    uint64_t m_compares = 0;
    uint32_t m_max;
    BUDGET& m_budget;
    uint64_t m_chain_room = 0;  // what the chain keeps for the longest scan so far
    SCAN_MEMORY m_ir, m_dr;
    std::vector<uint8_t> m_out, m_tdo;
};

}  // namespace

SIM_SVF_PLAYER::SIM_SVF_PLAYER(SIM_CHAIN& chain, uint32_t tck_hz) : m_chain(chain), m_tck_hz(tck_hz) {
    if (tck_hz == 0) throw std::invalid_argument("SIM_SVF_PLAYER: 0 Hz");
}

SIM_SVF_RESULT SIM_SVF_PLAYER::play_text(const std::string& text) {
    SIM_SPAN_BUF source(text.data(), text.size());
    return play_source(source, nullptr);
}

SIM_SVF_RESULT SIM_SVF_PLAYER::play(std::istream& in) {
    if (!in.rdbuf()) {
        SIM_SVF_RESULT r;
        r.message = "the file cannot be read";
        return r;
    }
    return play_source(*in.rdbuf(), &in);
}

SIM_SVF_RESULT SIM_SVF_PLAYER::play_source(std::streambuf& source, std::istream* in) {
    SIM_SVF_RESULT r;
    m_chain.set_jtag_clock(m_tck_hz);
    BUDGET budget(m_max_memory);
    PLAY player(m_chain, m_tck_hz, m_max_bits, budget);
    // The statement's tokens; their texts keep their room from one statement to the next.
    std::vector<TOKEN> tokens;
    size_t count = 0;
    auto push = [&](bool value) -> TOKEN& {
        if (count == tokens.size()) tokens.emplace_back();
        TOKEN& t = tokens[count++];
        t.text.clear();
        t.value = value;
        return t;
    };
    // No scan takes more digits, leading zeros and all; a value that goes on is no value.
    const size_t max_digits = (static_cast<size_t>(m_max_bits) + 3) / 4;
    bool in_value = false;
    uint64_t line_no = 0;
    uint64_t start_line = 0;
    LINES lines(source);
    const char* b = nullptr;
    const char* e = nullptr;
    try {
        if (in && in->bad()) fail("the file cannot be read");
        while (lines.next(b, e)) {
            ++line_no;
            if (e > b && e[-1] == '\r') --e;
            if (static_cast<size_t>(e - b) > MAX_COLUMNS) {
                r.line = line_no;
                fail("line " + std::to_string(line_no) + " is longer than " + std::to_string(MAX_COLUMNS) + " columns");
            }
            for (const char* p = b; p < e;) {
                const char c = *p;
                if (c == '!' || (c == '/' && p + 1 < e && p[1] == '/')) break;
                if (in_value) {
                    if (c == ')') {
                        in_value = false;
                        ++p;
                        continue;
                    }
                    if (is_space(c)) {
                        ++p;
                        continue;
                    }
                    // A run of digits goes in at once.
                    const char* q = p + 1;
                    while (q < e && !is_space(*q) && *q != ')' && *q != '!' && !(*q == '/' && q + 1 < e && q[1] == '/'))
                        ++q;
                    std::string& digits = tokens[count - 1].text;
                    const size_t need = digits.size() + static_cast<size_t>(q - p);
                    if (need > max_digits) {
                        r.line = start_line;
                        fail("a value longer than " + std::to_string(max_digits) + " digits");
                    }
                    // A value's digits grow as a string does, by doubling; they keep their room
                    // for the statements after.
                    if (need > digits.capacity()) {
                        const size_t room = std::max(need, 2 * digits.capacity());
                        r.line = start_line;
                        budget.charge(room - digits.capacity(), 0, "a value");
                        digits.reserve(room);
                    }
                    digits.append(p, q);
                    p = q;
                    continue;
                }
                if (is_space(c)) {
                    ++p;
                    continue;
                }
                if (count == 0) start_line = line_no;
                const bool new_word = c != '(' && c != ';' && c != ')' &&
                                      (count == 0 || tokens[count - 1].value || p == b || is_space(p[-1]) || p[-1] == ')');
                if ((c == '(' || new_word) && count == MAX_TOKENS) {
                    r.line = start_line;
                    fail("a statement longer than " + std::to_string(MAX_TOKENS) + " words and values");
                }
                if (c == '(') {
                    push(true);
                    in_value = true;
                } else if (c == ';') {
                    r.line = start_line;
                    player.statement(STMT_TOKENS{tokens.data(), count});
                    ++r.statements;
                    count = 0;
                } else if (c == ')') {
                    r.line = line_no;
                    fail("')' without '('");
                } else {
                    if (new_word) push(false);
                    tokens[count - 1].text += c;
                }
                ++p;
            }
        }
        if (in && in->bad()) {
            r.line = line_no;
            fail("the file cannot be read");
        }
        if (count != 0 || in_value) {
            r.line = start_line;
            fail("the last statement has no ';'");
        }
    } catch (const FAILURE& f) {
        r.ok = false;
        r.mismatch = f.mismatch;
        r.over_budget = f.budget;
        r.message = f.message;
        return r;
    } catch (const std::bad_alloc&) {
        r.ok = false;
        r.message = "out of memory";
        return r;
    }
    r.ok = true;
    r.line = 0;
    r.compares = player.compares();
    return r;
}
