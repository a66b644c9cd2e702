#include "sim_jam_player.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "sim_text.h"

namespace {

struct FAILURE {
    uint64_t line;
    std::string message;
};

[[noreturn]] void fail(uint64_t line, const std::string& message) { throw FAILURE{line, message}; }

constexpr uint32_t NONE = UINT32_MAX;
// Nesting of parentheses, unary operators and IF ... THEN IF within one statement.
constexpr int MAX_DEPTH = 200;
// Procedure calls in progress.
constexpr size_t MAX_CALL_DEPTH = 1000;
// Levels of an expression's operators.
constexpr uint32_t MAX_HEIGHT = 1000;

// ---------------------------------------------------------------------------------------------
// Bits, packed 64 to a word, bit i in word i / 64 at i % 64.

inline uint64_t low_mask(uint64_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// n (1..64) bits at `bit`.
inline uint64_t get_bits(const uint64_t* w, uint64_t bit, uint64_t n) {
    const uint64_t i = bit >> 6, s = bit & 63;
    uint64_t v = w[i] >> s;
    if (s != 0 && s + n > 64) v |= w[i + 1] << (64 - s);
    return v & low_mask(n);
}

inline void put_bits(uint64_t* w, uint64_t bit, uint64_t n, uint64_t v) {
    const uint64_t i = bit >> 6, s = bit & 63, m = low_mask(n);
    v &= m;
    w[i] = (w[i] & ~(m << s)) | (v << s);
    if (s != 0 && s + n > 64) {
        const uint64_t r = 64 - s;
        w[i + 1] = (w[i + 1] & ~(m >> r)) | (v >> r);
    }
}

inline bool get_bit(const uint64_t* w, uint64_t bit) { return (w[bit >> 6] >> (bit & 63)) & 1; }
inline void put_bit(uint64_t* w, uint64_t bit, bool v) {
    const uint64_t m = uint64_t{1} << (bit & 63);
    if (v) w[bit >> 6] |= m;
    else w[bit >> 6] &= ~m;
}

void copy_bits(uint64_t* d, uint64_t db, const uint64_t* s, uint64_t sb, uint64_t n) {
    if (n == 0) return;
    if ((db & 63) == 0 && (sb & 63) == 0) {
        const uint64_t words = n >> 6;
        std::memmove(d + (db >> 6), s + (sb >> 6), words * 8);
        db += words * 64;
        sb += words * 64;
        n -= words * 64;
    }
    while (n != 0) {
        const uint64_t k = n < 64 ? n : 64;
        put_bits(d, db, k, get_bits(s, sb, k));
        db += k;
        sb += k;
        n -= k;
    }
}

void fill_bits(uint64_t* d, uint64_t db, uint64_t n, bool one) {
    if (n == 0) return;
    const uint64_t v = one ? ~uint64_t{0} : 0;
    while (n != 0 && (db & 63) != 0) {
        const uint64_t k = std::min<uint64_t>(n, 64 - (db & 63));
        put_bits(d, db, k, v);
        db += k;
        n -= k;
    }
    const uint64_t words = n >> 6;
    std::fill(d + (db >> 6), d + (db >> 6) + words, v);
    db += words * 64;
    n -= words * 64;
    if (n != 0) put_bits(d, db, n, v);
}

inline size_t words_for(uint64_t bits) { return static_cast<size_t>((bits + 63) / 64); }

// ---------------------------------------------------------------------------------------------
// Tokens

enum TK : uint8_t { TK_IDENT, TK_NUM, TK_HEX, TK_BIN, TK_STR, TK_PUNCT };

enum PUNCT : uint8_t {
    P_NONE,
    P_SEMI,
    P_COMMA,
    P_ASSIGN,
    P_LBRACK,
    P_RBRACK,
    P_LPAREN,
    P_RPAREN,
    P_DOTDOT,
    P_COLON,
    P_PLUS,
    P_MINUS,
    P_STAR,
    P_SLASH,
    P_PERCENT,
    P_AMP,
    P_BAR,
    P_CARET,
    P_TILDE,
    P_BANG,
    P_LT,
    P_GT,
    P_LE,
    P_GE,
    P_EQ,
    P_NE,
    P_SHL,
    P_SHR,
    P_ANDAND,
    P_OROR,
};

struct TOKEN {
    TK kind;
    PUNCT p;
    uint64_t line;
    size_t pos;
    size_t len;
};

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

inline int8_t hex_value(char c) { return sim_hex_digit(c); }

struct BITCONST {
    std::vector<uint64_t> words;
    uint64_t sig = 0;  // bits up to the highest set one
};

// The program text a chunk at a time: a program is never held whole (a configuration program
// carries its image as text twice the image's size).
class READER {
public:
    explicit READER(std::streambuf& source) : m_source(source), m_buf(new char[CHUNK]) {}
    const char* cur = nullptr;
    const char* end = nullptr;

    // The next character without taking it, EOF at the end.
    int peek() { return cur < end || refill() ? static_cast<unsigned char>(*cur) : EOF; }
    int get() {
        const int c = peek();
        if (c != EOF) ++cur;
        return c;
    }
    // Reads the next chunk once [cur, end) is used up; false at the end of the text.
    bool refill() {
        if (cur < end) return true;
        const std::streamsize n = m_source.sgetn(m_buf.get(), CHUNK);
        cur = m_buf.get();
        end = cur + (n > 0 ? n : 0);
        return n > 0;
    }

private:
    static constexpr std::streamsize CHUNK = 1 << 16;
    std::streambuf& m_source;
    std::unique_ptr<char[]> m_buf;
};

// A constant's digits as they arrive, most significant first, packed into the bytes of its words;
// decode() turns them into the value, bit 0 first. Leading zeros are not kept, so a constant costs
// the room of its significant bits whatever zeros precede them.
class DIGITS {
public:
    DIGITS(BITCONST& c, unsigned width, uint64_t expected_bits) : m_c(c), m_width(width) {
        m_c.words.clear();
        // A constant that initialises an array takes the array's room at once, without regrowing.
        if (expected_bits) m_c.words.reserve(words_for(expected_bits) + 1);
    }
    uint64_t bits() const { return m_bits; }

    void push(unsigned v) {
        if (m_bits == 0 && v == 0) return;
        m_acc = (m_acc << m_width) | v;
        m_acc_bits += m_width;
        m_bits += m_width;
        if (m_acc_bits >= 8) {
            m_acc_bits -= 8;
            put(static_cast<uint8_t>(m_acc >> m_acc_bits));
        }
    }

    void decode() {
        unsigned pad = 0;
        if (m_acc_bits != 0) {
            pad = 8 - m_acc_bits;
            put(static_cast<uint8_t>(m_acc << pad));
            m_acc_bits = 0;
        }
        uint8_t* const b = bytes();
        // Most significant byte first, then `pad` zero bits below: reversed and shifted down in place.
        std::reverse(b, b + m_n);
        if (pad != 0)
            for (size_t i = 0; i < m_n; ++i)
                b[i] = static_cast<uint8_t>((b[i] >> pad) | (i + 1 < m_n ? b[i + 1] << (8 - pad) : 0));
        std::vector<uint64_t>& w = m_c.words;
        w.resize((m_n + 7) / 8);
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        for (uint64_t& word : w) {
            const uint8_t* const p = reinterpret_cast<const uint8_t*>(&word);
            uint64_t v = 0;
            for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
            word = v;
        }
#endif
        while (!w.empty() && w.back() == 0) w.pop_back();
        m_c.sig = 0;
        if (!w.empty()) {
            uint64_t top = w.back();
            unsigned n = 0;
            while (top != 0) ++n, top >>= 1;
            m_c.sig = (w.size() - 1) * 64 + n;
        }
    }

private:
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(m_c.words.data()); }
    void put(uint8_t byte) {
        std::vector<uint64_t>& w = m_c.words;
        if (m_n == w.size() * 8) {
            // Within what was reserved first; beyond it the words double.
            size_t grow = std::max<size_t>(w.size() * 2, 512);
            if (w.capacity() > w.size()) grow = std::min(grow, w.capacity());
            w.resize(grow, 0);
        }
        bytes()[m_n++] = byte;
    }

    BITCONST& m_c;
    unsigned m_width;
    uint64_t m_bits = 0;  // kept bits, from the first set one's digit on
    uint32_t m_acc = 0;
    unsigned m_acc_bits = 0;
    size_t m_n = 0;  // bytes put
};

struct TOKENS {
    std::vector<TOKEN> list;
    std::string text;  // the words, numbers and strings the tokens point into
};

// Ends a line at CR, LF or CR LF, `c` (already taken) being CR or LF; true when it was one.
inline bool line_end(int c, READER& in) {
    if (c == '\r') {
        if (in.peek() == '\n') in.get();
        return true;
    }
    return c == '\n';
}

// The tokens of the program; constants go into `consts` (the token's pos is the index), at most
// `max_bits` significant bits each.
TOKENS tokenize(READER& in, std::vector<BITCONST>& consts, uint64_t max_bits) {
    TOKENS t;
    std::vector<TOKEN>& out = t.list;
    std::string& text = t.text;
    uint64_t line = 1;
    auto punct = [&](PUNCT p, size_t len) {
        out.push_back(TOKEN{TK_PUNCT, p, line, 0, len});
        for (size_t k = 1; k < len; ++k) in.get();
    };
    for (;;) {
        const int c = in.get();
        if (c == EOF) break;
        if (c == '\n' || c == '\r') {
            line_end(c, in);
            ++line;
            continue;
        }
        if (is_blank(static_cast<char>(c))) continue;
        if (c == '\'') {
            for (int k = in.peek(); k != EOF && k != '\n' && k != '\r'; k = in.peek()) in.get();
            continue;
        }
        if (c == '"') {
            const size_t b = text.size();
            for (;;) {
                const int k = in.peek();
                if (k == EOF || k == '\n' || k == '\r') fail(line, "a string without its closing '\"'");
                in.get();
                if (k == '"') break;
                text.push_back(static_cast<char>(k));
            }
            out.push_back(TOKEN{TK_STR, P_NONE, line, b, text.size() - b});
            continue;
        }
        if (c == '$' || c == '#') {
            // Digits may go on across blanks and lines; the constant ends before anything else.
            const bool hex = c == '$';
            const uint64_t start_line = line;
            // `BOOLEAN a[n] = $...`: the constant is (at most) n bits.
            uint64_t expected = 0;
            const size_t n = out.size();
            if (n >= 4 && out[n - 1].p == P_ASSIGN && out[n - 2].p == P_RBRACK && out[n - 3].kind == TK_NUM &&
                out[n - 4].p == P_LBRACK) {
                for (size_t k = 0; k < out[n - 3].len && expected <= max_bits; ++k)
                    expected = expected * 10 + static_cast<uint64_t>(text[out[n - 3].pos + k] - '0');
                expected = std::min(expected, max_bits);
            }
            consts.emplace_back();
            DIGITS digits(consts.back(), hex ? 4 : 1, expected);
            bool any = false, blank = false;
            const uint64_t limit = max_bits + (hex ? 3 : 0);
            for (;;) {
                if (!in.refill()) break;
                const char* p = in.cur;
                const char* const e = in.end;
                bool stop = false, synced = false;
                while (p < e) {
                    const char d = *p;
                    const int v = hex ? hex_value(d) : (d == '0' || d == '1') ? d - '0' : -1;
                    if (v >= 0) {
                        digits.push(static_cast<unsigned>(v));
                        any = true;
                        blank = false;
                        ++p;
                    } else if (is_blank(d)) {
                        blank = true;
                        ++p;
                        if (d == '\n' || d == '\r') {
                            // CR LF may straddle two chunks: the line end is taken through the reader.
                            in.cur = p;
                            line_end(d, in);
                            ++line;
                            synced = true;
                            break;
                        }
                    } else {
                        stop = true;
                        break;
                    }
                }
                if (!synced) in.cur = p;
                if (digits.bits() > limit) fail(start_line, "a constant wider than the largest array");
                if (stop) break;
            }
            if (!any) fail(start_line, std::string("'") + static_cast<char>(c) + "' without digits");
            const int next = in.peek();
            if (!blank && next != EOF && is_ident_char(static_cast<char>(next)))
                fail(line, std::string("'") + static_cast<char>(next) + "' is not a " + (hex ? "hexadecimal" : "binary") +
                               " digit");
            digits.decode();
            if (consts.back().sig > max_bits) fail(start_line, "a constant wider than the largest array");
            out.push_back(TOKEN{hex ? TK_HEX : TK_BIN, P_NONE, start_line, consts.size() - 1, 0});
            continue;
        }
        if (c >= '0' && c <= '9') {
            const size_t b = text.size();
            text.push_back(static_cast<char>(c));
            while (in.peek() >= '0' && in.peek() <= '9') text.push_back(static_cast<char>(in.get()));
            const int next = in.peek();
            if (next != EOF && is_ident_char(static_cast<char>(next)))
                fail(line, "'" + text.substr(b) + static_cast<char>(next) + "' is not a number");
            out.push_back(TOKEN{TK_NUM, P_NONE, line, b, text.size() - b});
            continue;
        }
        if (is_ident_start(static_cast<char>(c))) {
            const size_t b = text.size();
            text.push_back(static_cast<char>(c));
            while (in.peek() != EOF && is_ident_char(static_cast<char>(in.peek()))) text.push_back(static_cast<char>(in.get()));
            out.push_back(TOKEN{TK_IDENT, P_NONE, line, b, text.size() - b});
            continue;
        }
        const int next = in.peek();
        const char d = next == EOF ? '\0' : static_cast<char>(next);
        switch (c) {
        case ';': punct(P_SEMI, 1); break;
        case ',': punct(P_COMMA, 1); break;
        case '[': punct(P_LBRACK, 1); break;
        case ']': punct(P_RBRACK, 1); break;
        case '(': punct(P_LPAREN, 1); break;
        case ')': punct(P_RPAREN, 1); break;
        case ':': punct(P_COLON, 1); break;
        case '+': punct(P_PLUS, 1); break;
        case '-': punct(P_MINUS, 1); break;
        case '*': punct(P_STAR, 1); break;
        case '/': punct(P_SLASH, 1); break;
        case '%': punct(P_PERCENT, 1); break;
        case '^': punct(P_CARET, 1); break;
        case '~': punct(P_TILDE, 1); break;
        case '.':
            if (d != '.') fail(line, "'.' without a second '.'");
            punct(P_DOTDOT, 2);
            break;
        case '=': d == '=' ? punct(P_EQ, 2) : punct(P_ASSIGN, 1); break;
        case '!': d == '=' ? punct(P_NE, 2) : punct(P_BANG, 1); break;
        case '<': d == '=' ? punct(P_LE, 2) : d == '<' ? punct(P_SHL, 2) : punct(P_LT, 1); break;
        case '>': d == '=' ? punct(P_GE, 2) : d == '>' ? punct(P_SHR, 2) : punct(P_GT, 1); break;
        case '&': d == '&' ? punct(P_ANDAND, 2) : punct(P_AMP, 1); break;
        case '|': d == '|' ? punct(P_OROR, 2) : punct(P_BAR, 1); break;
        default: {
            const unsigned char u = static_cast<unsigned char>(c);
            std::ostringstream m;
            if (u >= 0x20 && u < 0x7F) m << "unexpected character '" << static_cast<char>(c) << "'";
            else m << "unexpected character 0x" << std::hex << static_cast<unsigned>(u);
            fail(line, m.str());
        }
        }
    }
    return t;
}

// ---------------------------------------------------------------------------------------------
// The compiled program

enum VTYPE : uint8_t { V_INT, V_BOOL, V_INT_ARRAY, V_BOOL_ARRAY };

// A variable: bit 31 set for a procedure's own (index into its frame), else the program's.
using VREF = uint32_t;
constexpr VREF LOCAL = 0x80000000u;

struct VARINFO {
    VTYPE type = V_INT;
    uint64_t size = 0;  // elements of an array, 0 for a scalar
    VREF ref = 0;
    uint64_t line = 0;
    std::string name;
};

enum EOP : uint8_t {
    E_NUM,
    E_SCALAR,
    E_INT_ELEM,
    E_BOOL_ELEM,
    E_NEG,
    E_NOT,
    E_BNOT,
    E_ADD,
    E_SUB,
    E_MUL,
    E_DIV,
    E_MOD,
    E_AND,
    E_OR,
    E_XOR,
    E_SHL,
    E_SHR,
    E_LT,
    E_GT,
    E_LE,
    E_GE,
    E_EQ,
    E_NE,
    E_LAND,
    E_LOR,
    // Boolean-array values
    E_SLICE,
    E_WHOLE,
    E_CONST,
};

struct EXPR {
    EOP op;
    VREF var = 0;
    int32_t value = 0;  // E_NUM; constant index of E_CONST
    uint32_t a = NONE, b = NONE;
};

inline bool is_bits(EOP op) { return op >= E_SLICE; }

enum LKIND : uint8_t { L_SCALAR, L_ELEM, L_SLICE, L_WHOLE };

struct LVAL {
    LKIND kind = L_SCALAR;
    VREF var = 0;
    VTYPE type = V_INT;
    uint32_t hi = NONE, lo = NONE;  // element index in hi
};

enum SOP : uint8_t {
    S_NOP,
    S_LET,
    S_DECL,
    S_IF,
    S_FOR,
    S_NEXT,
    S_GOTO,
    S_CALL,
    S_PRINT,
    S_WAIT,
    S_SCAN,
    S_PAD,
    S_EXIT,
};

struct STMT {
    SOP op = S_NOP;
    uint64_t line = 0;
    uint32_t a = NONE, b = NONE, c = NONE, d = NONE;
    uint32_t x = NONE;  // side table index
    VREF var = 0;
};

struct PRINT_ITEM {
    bool text = false;
    std::string str;
    uint32_t expr = NONE;
};

struct SCAN {
    bool ir = false;
    uint32_t length = NONE, data = NONE;
    uint32_t capture = NONE;  // LVAL
    uint32_t expected = NONE, mask = NONE, result = NONE;  // result: LVAL
};

struct STORE {
    VTYPE type = V_INT;
    uint64_t size = 0;
    int32_t scalar = 0;
    std::vector<uint64_t> bits;
    std::vector<int32_t> ints;
};

struct LOOP {
    bool active = false;
    int32_t end = 0, step = 1;
};

struct FRAME {
    std::vector<STORE> stores;
    std::vector<LOOP> loops;
};

struct PROC {
    std::string name;
    uint64_t line = 0;
    std::vector<STMT> stmts;
    std::vector<STMT> inner;  // statements of IF ... THEN
    std::vector<VARINFO> locals;
    uint32_t loops = 0;
    uint64_t local_bits = 0;
    std::vector<std::unique_ptr<FRAME>> pool;
};

struct ACTION_ITEM {
    uint32_t proc;
    int option;  // 0 required, 1 OPTIONAL, 2 RECOMMENDED
};

struct ACTION {
    std::string name;
    uint64_t line;
    std::vector<std::pair<std::string, uint64_t>> names;  // procedure names with their lines, resolved later
    std::vector<ACTION_ITEM> items;
};

struct DATA_BLOCK {
    std::string name;
    uint64_t line;
    std::vector<STMT> decls;
    std::unordered_map<std::string, uint32_t> vars;  // name -> index into the program's variables
};

// A value of Boolean-array kind: bit k of the value is at start + k (start - k when reversed).
struct BITVAL {
    const uint64_t* w = nullptr;
    uint64_t start = 0;
    uint64_t width = 0;
    bool reversed = false;
    const BITCONST* constant = nullptr;
    const STORE* owner = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Compiler

const char* const KEYWORDS[] = {
    "ACTION", "BOOLEAN", "CALL",     "CAPTURE",     "COMPARE",   "CRC",     "CYCLES",  "DATA",    "DRSCAN",
    "DRSTOP", "ENDDATA", "ENDPROC",  "EXIT",        "EXPORT",    "FOR",     "FREQUENCY", "GOTO",  "IF",
    "INTEGER", "IRSCAN", "IRSTOP",   "LET",         "NEXT",      "NOTE",    "OPTIONAL", "POP",    "POSTDR",
    "POSTIR", "PREDR",   "PREIR",    "PRINT",       "PROCEDURE", "PUSH",    "RECOMMENDED", "RETURN", "STATE",
    "STEP",   "THEN",    "TO",       "USEC",        "USES",      "VECTOR",  "VMAP",    "WAIT",    "IDLE",
    "RESET",  "DRPAUSE", "IRPAUSE",  "DRSELECT",    "IRSELECT",  "DRCAPTURE", "IRCAPTURE", "DRSHIFT",
    "IRSHIFT", "DREXIT1", "IREXIT1", "DREXIT2",     "IREXIT2",   "DRUPDATE", "IRUPDATE", "ABS",   "LOG2",
    "SQRT",   "CEIL",    "FLOOR",    "INT",         "CHR",
};

struct PROGRAM {
    std::vector<PROC> procs;
    std::unordered_map<std::string, uint32_t> proc_index;
    std::vector<DATA_BLOCK> datas;
    std::vector<ACTION> actions;
    std::vector<VARINFO> globals;
    std::vector<EXPR> exprs;
    std::vector<BITCONST> consts;
    std::vector<LVAL> lvals;
    std::vector<PRINT_ITEM> prints;
    std::vector<std::vector<PRINT_ITEM>> print_lists;
    std::vector<SCAN> scans;
    std::vector<std::vector<uint32_t>> init_lists;
    std::vector<std::vector<uint32_t>> loop_ends;  // per GOTO that leaves loops: their slots
};

class COMPILER {
public:
    COMPILER(READER& in, PROGRAM& program, uint64_t max_array_bits)
        : m_in(in), m_p(program), m_max_array_bits(max_array_bits) {
        for (const char* k : KEYWORDS) m_keywords.insert({k, 0});
    }

    void compile() {
        TOKENS tokens = tokenize(m_in, m_p.consts, m_max_array_bits);
        m_t = std::move(tokens.list);
        m_s = std::move(tokens.text);
        split_blocks();
        for (size_t i = 0; i < m_p.procs.size(); ++i) {
            if (m_p.proc_index.count(m_p.procs[i].name))
                fail(m_p.procs[i].line, "PROCEDURE " + m_p.procs[i].name + " is defined twice");
            m_p.proc_index[m_p.procs[i].name] = static_cast<uint32_t>(i);
        }
        for (const DATA_BLOCK_SRC& d : m_data_src) {
            if (m_p.proc_index.count(d.name) || m_data_index.count(d.name))
                fail(d.line, "DATA " + d.name + " has the name of another block");
            m_data_index[d.name] = static_cast<uint32_t>(m_data_index.size());
        }
        for (const DATA_BLOCK_SRC& d : m_data_src) compile_data(d);
        for (size_t i = 0; i < m_p.procs.size(); ++i) compile_proc(static_cast<uint32_t>(i));
        for (ACTION& a : m_p.actions) {
            for (const auto& n : a.names) {
                const auto it = m_p.proc_index.find(n.first);
                if (it == m_p.proc_index.end()) fail(n.second, "ACTION " + a.name + " names an unknown procedure " + n.first);
            }
        }
    }

private:
    struct RANGE {
        size_t b, e;  // tokens of a statement, without its ';'
        uint64_t line;
        bool label;
    };
    struct DATA_BLOCK_SRC {
        std::string name;
        uint64_t line;
        std::vector<RANGE> stmts;
    };
    struct PROC_SRC {
        std::vector<std::pair<std::string, uint64_t>> uses;
        std::vector<RANGE> stmts;
        uint64_t end_line = 0;
    };

    std::string text(size_t t) const { return m_s.substr(m_t[t].pos, m_t[t].len); }
    bool is_word(size_t t, size_t e, const char* w) const {
        return t < e && m_t[t].kind == TK_IDENT && m_t[t].len == std::strlen(w) && m_s.compare(m_t[t].pos, m_t[t].len, w) == 0;
    }
    bool is_punct(size_t t, size_t e, PUNCT p) const { return t < e && m_t[t].kind == TK_PUNCT && m_t[t].p == p; }
    bool is_keyword(const std::string& w) const { return m_keywords.count(w) != 0; }
    uint64_t line_at(size_t t, const RANGE& r) const { return t < m_t.size() ? m_t[t].line : r.line; }

    std::string describe(size_t t, size_t e) const {
        if (t >= e) return "the end of the statement";
        const TOKEN& k = m_t[t];
        if (k.kind == TK_STR) return "a string";
        if (k.kind == TK_HEX || k.kind == TK_BIN) return "a constant";
        return "'" + text(t) + "'";
    }

    // A name that is not a keyword.
    std::string name_at(size_t t, size_t e, const RANGE& r, const char* what) const {
        if (t >= e || m_t[t].kind != TK_IDENT) fail(r.line, std::string("expected ") + what + ", found " + describe(t, e));
        const std::string n = text(t);
        if (is_keyword(n)) fail(r.line, std::string("expected ") + what + ", found the keyword " + n);
        return n;
    }

    void expect_end(size_t t, size_t e, const RANGE& r) const {
        if (t < e) fail(r.line, "unexpected " + describe(t, e));
    }

    // Statements into blocks.
    void split_blocks() {
        std::vector<RANGE> all;
        size_t b = 0;
        for (size_t i = 0; i < m_t.size(); ++i) {
            if (i == b && m_t[i].kind == TK_IDENT && i + 1 < m_t.size() && m_t[i + 1].kind == TK_PUNCT &&
                m_t[i + 1].p == P_COLON) {
                all.push_back(RANGE{i, i + 1, m_t[i].line, true});
                b = i + 2;
                ++i;
                continue;
            }
            if (m_t[i].kind == TK_PUNCT && m_t[i].p == P_SEMI) {
                if (i == b) fail(m_t[i].line, "an empty statement");
                all.push_back(RANGE{b, i, m_t[b].line, false});
                b = i + 1;
            }
        }
        if (b < m_t.size()) fail(m_t[b].line, "the last statement has no ';'");

        enum { TOP, IN_PROC, IN_DATA } where = TOP;
        PROC_SRC* proc = nullptr;
        DATA_BLOCK_SRC* data = nullptr;
        uint64_t open_line = 0;
        std::string open_name;
        for (const RANGE& r : all) {
            const bool word = !r.label && m_t[r.b].kind == TK_IDENT;
            const std::string first = word ? text(r.b) : std::string();
            if (where == IN_PROC) {
                if (first == "ENDPROC") {
                    expect_end(r.b + 1, r.e, r);
                    proc->end_line = r.line;
                    where = TOP;
                } else if (first == "PROCEDURE" || first == "DATA" || first == "ACTION" || first == "ENDDATA") {
                    fail(r.line, "missing ENDPROC of PROCEDURE " + open_name + " (line " + std::to_string(open_line) + ")");
                } else {
                    proc->stmts.push_back(r);
                }
                continue;
            }
            if (where == IN_DATA) {
                if (first == "ENDDATA") {
                    expect_end(r.b + 1, r.e, r);
                    where = TOP;
                } else if (first == "PROCEDURE" || first == "DATA" || first == "ACTION" || first == "ENDPROC") {
                    fail(r.line, "missing ENDDATA of DATA " + open_name + " (line " + std::to_string(open_line) + ")");
                } else {
                    data->stmts.push_back(r);
                }
                continue;
            }
            if (first == "NOTE") {
                size_t n = 0;
                for (size_t t = r.b + 1; t < r.e; ++t, ++n)
                    if (m_t[t].kind != TK_STR && m_t[t].kind != TK_IDENT) fail(r.line, "NOTE takes strings or words");
                if (n < 1 || n > 2) fail(r.line, "NOTE takes one or two strings");
            } else if (first == "ACTION") {
                parse_action(r);
            } else if (first == "PROCEDURE") {
                PROC p;
                p.name = name_at(r.b + 1, r.e, r, "a procedure name");
                p.line = r.line;
                m_p.procs.push_back(std::move(p));
                m_proc_src.emplace_back();
                proc = &m_proc_src.back();
                size_t t = r.b + 2;
                if (is_word(t, r.e, "USES")) {
                    ++t;
                    for (;;) {
                        proc->uses.emplace_back(name_at(t, r.e, r, "a block name"), r.line);
                        ++t;
                        if (!is_punct(t, r.e, P_COMMA)) break;
                        ++t;
                    }
                }
                expect_end(t, r.e, r);
                where = IN_PROC;
                open_line = r.line;
                open_name = m_p.procs.back().name;
            } else if (first == "DATA") {
                m_data_src.push_back(DATA_BLOCK_SRC{name_at(r.b + 1, r.e, r, "a DATA block name"), r.line, {}});
                data = &m_data_src.back();
                expect_end(r.b + 2, r.e, r);
                where = IN_DATA;
                open_line = r.line;
                open_name = data->name;
            } else if (first == "ENDPROC" || first == "ENDDATA") {
                fail(r.line, first + " without its block");
            } else if (r.label) {
                fail(r.line, "a label outside a procedure");
            } else if (word && is_keyword(first)) {
                fail(r.line, "unsupported statement " + first + " outside a procedure");
            } else {
                fail(r.line, "a statement outside a PROCEDURE or DATA block");
            }
        }
        if (where == IN_PROC) fail(open_line, "missing ENDPROC of PROCEDURE " + open_name);
        if (where == IN_DATA) fail(open_line, "missing ENDDATA of DATA " + open_name);
    }

    void parse_action(const RANGE& r) {
        ACTION a;
        a.name = name_at(r.b + 1, r.e, r, "an action name");
        a.line = r.line;
        for (const ACTION& other : m_p.actions)
            if (other.name == a.name) fail(r.line, "ACTION " + a.name + " is defined twice");
        size_t t = r.b + 2;
        if (t < r.e && m_t[t].kind == TK_STR) ++t;
        if (!is_punct(t, r.e, P_ASSIGN)) fail(r.line, "ACTION needs '=' and its procedures");
        ++t;
        for (;;) {
            const std::string n = name_at(t, r.e, r, "a procedure name");
            ++t;
            int option = 0;
            if (is_word(t, r.e, "OPTIONAL")) option = 1, ++t;
            else if (is_word(t, r.e, "RECOMMENDED")) option = 2, ++t;
            a.names.emplace_back(n, r.line);
            a.items.push_back(ACTION_ITEM{NONE, option});
            if (!is_punct(t, r.e, P_COMMA)) break;
            ++t;
        }
        expect_end(t, r.e, r);
        m_p.actions.push_back(std::move(a));
    }

    // ----- scopes

    struct SCOPE {
        std::unordered_map<std::string, VARINFO> vars;
        PROC* proc = nullptr;  // null for a DATA block
    };

    const VARINFO& lookup(const std::string& n, const RANGE& r) const {
        const auto it = m_scope->vars.find(n);
        if (it == m_scope->vars.end()) {
            if (is_keyword(n)) fail(r.line, "unexpected keyword " + n);
            fail(r.line, "'" + n + "' is not declared");
        }
        return it->second;
    }

    // ----- expressions

    // Evaluation recurses through the tree: its height is bounded like the nesting of the text.
    uint32_t add_expr(const EXPR& e, uint64_t line) {
        uint32_t h = 0;
        if (e.a != NONE) h = std::max(h, m_height[e.a]);
        if (e.b != NONE) h = std::max(h, m_height[e.b]);
        if (h >= MAX_HEIGHT) fail(line, "an expression of more than " + std::to_string(MAX_HEIGHT) + " levels");
        m_p.exprs.push_back(e);
        m_height.push_back(h + 1);
        return static_cast<uint32_t>(m_p.exprs.size() - 1);
    }

    uint32_t parse_scalar(size_t& t, size_t e, const RANGE& r) {
        const uint32_t x = parse_binary(t, e, r, 0, 0);
        if (is_bits(m_p.exprs[x].op)) fail(r.line, "a Boolean array value where an integer or BOOLEAN is needed");
        return x;
    }

    uint32_t parse_bits(size_t& t, size_t e, const RANGE& r) {
        const uint32_t x = parse_binary(t, e, r, 0, 0);
        if (!is_bits(m_p.exprs[x].op)) fail(r.line, "an integer where a Boolean array is needed");
        return x;
    }

    // An expression spanning exactly [b, e).
    uint32_t whole(size_t b, size_t e, const RANGE& r, bool bits) {
        if (b >= e) fail(r.line, bits ? "a missing Boolean array" : "a missing expression");
        size_t t = b;
        const uint32_t x = bits ? parse_bits(t, e, r) : parse_scalar(t, e, r);
        expect_end(t, e, r);
        return x;
    }
    uint32_t whole_scalar(size_t b, size_t e, const RANGE& r) { return whole(b, e, r, false); }
    uint32_t whole_bits(size_t b, size_t e, const RANGE& r) { return whole(b, e, r, true); }

    static int level_of(PUNCT p, EOP& op) {
        switch (p) {
        case P_OROR: op = E_LOR; return 0;
        case P_ANDAND: op = E_LAND; return 1;
        case P_BAR: op = E_OR; return 2;
        case P_CARET: op = E_XOR; return 3;
        case P_AMP: op = E_AND; return 4;
        case P_EQ: op = E_EQ; return 5;
        case P_NE: op = E_NE; return 5;
        case P_LT: op = E_LT; return 6;
        case P_GT: op = E_GT; return 6;
        case P_LE: op = E_LE; return 6;
        case P_GE: op = E_GE; return 6;
        case P_SHL: op = E_SHL; return 7;
        case P_SHR: op = E_SHR; return 7;
        case P_PLUS: op = E_ADD; return 8;
        case P_MINUS: op = E_SUB; return 8;
        case P_STAR: op = E_MUL; return 9;
        case P_SLASH: op = E_DIV; return 9;
        case P_PERCENT: op = E_MOD; return 9;
        default: return -1;
        }
    }

    uint32_t parse_binary(size_t& t, size_t e, const RANGE& r, int level, int depth) {
        if (level > 9) return parse_unary(t, e, r, depth);
        uint32_t lhs = parse_binary(t, e, r, level + 1, depth);
        for (;;) {
            EOP op = E_NUM;
            if (t >= e || m_t[t].kind != TK_PUNCT || level_of(m_t[t].p, op) != level) return lhs;
            ++t;
            const uint32_t rhs = parse_binary(t, e, r, level + 1, depth);
            if (is_bits(m_p.exprs[lhs].op) || is_bits(m_p.exprs[rhs].op))
                fail(r.line, "a Boolean array value in an integer expression");
            EXPR x{op};
            x.a = lhs;
            x.b = rhs;
            lhs = add_expr(x, r.line);
        }
    }

    uint32_t parse_unary(size_t& t, size_t e, const RANGE& r, int depth) {
        if (depth > MAX_DEPTH) fail(r.line, "an expression nested too deeply");
        if (t < e && m_t[t].kind == TK_PUNCT && (m_t[t].p == P_MINUS || m_t[t].p == P_BANG || m_t[t].p == P_TILDE)) {
            const PUNCT p = m_t[t++].p;
            const uint32_t a = parse_unary(t, e, r, depth + 1);
            if (is_bits(m_p.exprs[a].op)) fail(r.line, "a Boolean array value in an integer expression");
            EXPR x{p == P_MINUS ? E_NEG : p == P_BANG ? E_NOT : E_BNOT};
            x.a = a;
            return add_expr(x, r.line);
        }
        return parse_primary(t, e, r, depth);
    }

    uint32_t parse_primary(size_t& t, size_t e, const RANGE& r, int depth) {
        if (t >= e) fail(r.line, "a missing operand");
        const TOKEN& k = m_t[t];
        if (k.kind == TK_NUM) {
            ++t;
            uint64_t v = 0;
            for (size_t i = 0; i < k.len; ++i) {
                v = v * 10 + static_cast<uint64_t>(m_s[k.pos + i] - '0');
                if (v > 2147483647u)
                    fail(r.line, "the literal " + m_s.substr(k.pos, k.len) + " is outside the 32-bit integer range");
            }
            EXPR x{E_NUM};
            x.value = static_cast<int32_t>(v);
            return add_expr(x, r.line);
        }
        if (k.kind == TK_HEX || k.kind == TK_BIN) {
            ++t;
            EXPR x{E_CONST};
            x.value = static_cast<int32_t>(decode_constant(k, r));
            return add_expr(x, r.line);
        }
        if (k.kind == TK_PUNCT && k.p == P_LPAREN) {
            ++t;
            const uint32_t x = parse_binary(t, e, r, 0, depth + 1);
            if (!is_punct(t, e, P_RPAREN)) fail(r.line, "expected ')', found " + describe(t, e));
            ++t;
            return x;
        }
        if (k.kind == TK_STR) fail(r.line, "a string in an expression");
        if (k.kind != TK_IDENT) fail(r.line, "unexpected " + describe(t, e));
        const std::string n = text(t);
        const VARINFO& v = lookup(n, r);
        ++t;
        if (v.type == V_INT || v.type == V_BOOL) {
            if (is_punct(t, e, P_LBRACK)) fail(r.line, n + " is not an array");
            EXPR x{E_SCALAR};
            x.var = v.ref;
            return add_expr(x, r.line);
        }
        if (!is_punct(t, e, P_LBRACK)) {
            if (v.type == V_INT_ARRAY) fail(r.line, "the INTEGER array " + n + " needs an index");
            EXPR x{E_WHOLE};
            x.var = v.ref;
            return add_expr(x, r.line);
        }
        ++t;
        const uint32_t i = parse_binary(t, e, r, 0, depth + 1);
        if (is_bits(m_p.exprs[i].op)) fail(r.line, "a Boolean array value as an index");
        if (is_punct(t, e, P_DOTDOT)) {
            ++t;
            const uint32_t j = parse_scalar(t, e, r);
            if (!is_punct(t, e, P_RBRACK)) fail(r.line, "expected ']', found " + describe(t, e));
            ++t;
            if (v.type != V_BOOL_ARRAY) fail(r.line, "a slice of the INTEGER array " + n);
            EXPR x{E_SLICE};
            x.var = v.ref;
            x.a = i;
            x.b = j;
            return add_expr(x, r.line);
        }
        if (!is_punct(t, e, P_RBRACK)) fail(r.line, "expected ']', found " + describe(t, e));
        ++t;
        EXPR x{v.type == V_INT_ARRAY ? E_INT_ELEM : E_BOOL_ELEM};
        x.var = v.ref;
        x.a = i;
        return add_expr(x, r.line);
    }

    // Constants are decoded as they are read: the token names its value.
    static uint32_t decode_constant(const TOKEN& k, const RANGE&) { return static_cast<uint32_t>(k.pos); }

    // ----- targets

    uint32_t parse_lval(size_t& t, size_t e, const RANGE& r) {
        const std::string n = name_at(t, e, r, "a variable");
        const VARINFO& v = lookup(n, r);
        ++t;
        LVAL l;
        l.var = v.ref;
        l.type = v.type;
        if (v.type == V_INT || v.type == V_BOOL) {
            if (is_punct(t, e, P_LBRACK)) fail(r.line, n + " is not an array");
            l.kind = L_SCALAR;
        } else if (!is_punct(t, e, P_LBRACK)) {
            if (v.type == V_INT_ARRAY) fail(r.line, "the INTEGER array " + n + " needs an index");
            l.kind = L_WHOLE;
        } else {
            ++t;
            l.hi = parse_scalar(t, e, r);
            if (is_punct(t, e, P_DOTDOT)) {
                ++t;
                l.lo = parse_scalar(t, e, r);
                if (v.type != V_BOOL_ARRAY) fail(r.line, "a slice of the INTEGER array " + n);
                l.kind = L_SLICE;
            } else {
                l.kind = L_ELEM;
            }
            if (!is_punct(t, e, P_RBRACK)) fail(r.line, "expected ']', found " + describe(t, e));
            ++t;
        }
        m_p.lvals.push_back(l);
        return static_cast<uint32_t>(m_p.lvals.size() - 1);
    }

    bool lval_is_bits(uint32_t l) const { return m_p.lvals[l].kind == L_SLICE || m_p.lvals[l].kind == L_WHOLE; }

    // ----- declarations

    void declare(const RANGE& r, std::vector<STMT>& out, std::vector<VARINFO>* locals) {
        const bool boolean = is_word(r.b, r.e, "BOOLEAN");
        size_t t = r.b + 1;
        VARINFO v;
        v.name = name_at(t, r.e, r, "a variable name");
        v.line = r.line;
        ++t;
        if (is_punct(t, r.e, P_LBRACK)) {
            ++t;
            if (t >= r.e || m_t[t].kind != TK_NUM) fail(r.line, "an array size must be a decimal number");
            uint64_t size = 0;
            const TOKEN& k = m_t[t];
            for (size_t i = 0; i < k.len; ++i) {
                size = size * 10 + static_cast<uint64_t>(m_s[k.pos + i] - '0');
                if (size > (uint64_t{1} << 40)) break;
            }
            ++t;
            if (!is_punct(t, r.e, P_RBRACK)) fail(r.line, "expected ']', found " + describe(t, r.e));
            ++t;
            if (size == 0) fail(r.line, "an array of 0 elements");
            const uint64_t bits = boolean ? size : size * 32;
            if (bits > m_max_array_bits)
                fail(r.line, "the array " + v.name + " is larger than " + std::to_string(m_max_array_bits) + " bits");
            v.size = size;
            v.type = boolean ? V_BOOL_ARRAY : V_INT_ARRAY;
        } else {
            v.type = boolean ? V_BOOL : V_INT;
        }
        const auto seen = m_scope->vars.find(v.name);
        if (seen != m_scope->vars.end())
            fail(r.line, v.name + " is already declared (line " + std::to_string(seen->second.line) + ")");
        if (m_p.proc_index.count(v.name) || m_data_index.count(v.name))
            fail(r.line, v.name + " is the name of a block");

        STMT s;
        s.op = S_DECL;
        s.line = r.line;
        if (is_punct(t, r.e, P_ASSIGN)) {
            ++t;
            if (v.type == V_INT_ARRAY) {
                std::vector<uint32_t> list;
                for (;;) {
                    list.push_back(parse_scalar(t, r.e, r));
                    if (!is_punct(t, r.e, P_COMMA)) break;
                    ++t;
                }
                if (list.size() != v.size)
                    fail(r.line, "the INTEGER array " + v.name + " of " + std::to_string(v.size) + " values is given " +
                                     std::to_string(list.size()));
                m_p.init_lists.push_back(std::move(list));
                s.x = static_cast<uint32_t>(m_p.init_lists.size() - 1);
            } else if (v.type == V_BOOL_ARRAY) {
                s.a = parse_bits(t, r.e, r);
            } else {
                s.a = parse_scalar(t, r.e, r);
            }
        } else if (t < r.e) {
            fail(r.line, "unexpected " + describe(t, r.e) + " in a declaration");
        }
        expect_end(t, r.e, r);
        if (locals) {
            v.ref = LOCAL | static_cast<uint32_t>(locals->size());
            locals->push_back(v);
        } else {
            v.ref = static_cast<uint32_t>(m_p.globals.size());
            m_p.globals.push_back(v);
        }
        s.var = v.ref;
        m_scope->vars[v.name] = v;
        out.push_back(s);
    }

    void compile_data(const DATA_BLOCK_SRC& src) {
        SCOPE scope;
        m_scope = &scope;
        DATA_BLOCK d;
        d.name = src.name;
        d.line = src.line;
        for (const RANGE& r : src.stmts) {
            if (r.label) fail(r.line, "a label in a DATA block");
            if (!is_word(r.b, r.e, "INTEGER") && !is_word(r.b, r.e, "BOOLEAN"))
                fail(r.line, "a DATA block holds declarations only");
            declare(r, d.decls, nullptr);
        }
        for (const auto& v : scope.vars) d.vars[v.first] = v.second.ref;
        m_p.datas.push_back(std::move(d));
        m_scope = nullptr;
    }

    // ----- procedures

    struct GOTO_SRC {
        uint32_t ref;  // the statement, or LOCAL | the IF's inner statement
        uint32_t at;   // the statement it is, or the IF it follows THEN of
        std::string label;
        uint64_t line;
    };
    struct LOOP_RANGE {
        uint32_t for_stmt, next_stmt, slot;
    };

    struct FOR_OPEN {
        uint32_t stmt;
        VREF var;
        std::string name;
        uint64_t line;
    };

    void compile_proc(uint32_t index) {
        PROC& p = m_p.procs[index];
        const PROC_SRC& src = m_proc_src[index];
        SCOPE scope;
        scope.proc = &p;
        m_scope = &scope;
        for (const auto& u : src.uses) {
            const auto d = m_data_index.find(u.first);
            if (d == m_data_index.end()) {
                if (m_p.proc_index.count(u.first)) continue;
                fail(u.second, "PROCEDURE " + p.name + " uses an unknown block " + u.first);
            }
            const DATA_BLOCK& block = m_p.datas[d->second];
            for (const auto& v : block.vars) {
                const VARINFO& g = m_p.globals[v.second];
                const auto seen = scope.vars.find(v.first);
                if (seen != scope.vars.end() && seen->second.ref != g.ref)
                    fail(u.second, v.first + " of DATA " + block.name + " is already declared (line " +
                                       std::to_string(seen->second.line) + ")");
                scope.vars[v.first] = g;
            }
        }
        std::unordered_map<std::string, uint32_t> labels;
        std::vector<GOTO_SRC> gotos;
        m_gotos = &gotos;
        std::vector<LOOP_RANGE> loops;
        std::vector<FOR_OPEN> fors;
        for (const RANGE& r : src.stmts) {
            if (r.label) {
                const std::string n = text(r.b);
                if (is_keyword(n)) fail(r.line, "the keyword " + n + " as a label");
                if (labels.count(n)) fail(r.line, "the label " + n + " is defined twice");
                labels[n] = static_cast<uint32_t>(p.stmts.size());
                continue;
            }
            if (is_word(r.b, r.e, "INTEGER") || is_word(r.b, r.e, "BOOLEAN")) {
                declare(r, p.stmts, &p.locals);
                continue;
            }
            if (is_word(r.b, r.e, "FOR")) {
                STMT s = parse_for(r);
                s.x = p.loops++;
                fors.push_back(FOR_OPEN{static_cast<uint32_t>(p.stmts.size()), s.var, text(r.b + 1), r.line});
                p.stmts.push_back(s);
                continue;
            }
            if (is_word(r.b, r.e, "NEXT")) {
                const std::string n = name_at(r.b + 1, r.e, r, "the loop variable");
                expect_end(r.b + 2, r.e, r);
                if (fors.empty()) fail(r.line, "NEXT " + n + " without FOR");
                if (fors.back().name != n)
                    fail(r.line, "NEXT " + n + " closes FOR " + fors.back().name + " (line " +
                                     std::to_string(fors.back().line) + ")");
                STMT s;
                s.op = S_NEXT;
                s.line = r.line;
                s.var = fors.back().var;
                s.d = fors.back().stmt;
                s.x = p.stmts[fors.back().stmt].x;
                p.stmts[fors.back().stmt].d = static_cast<uint32_t>(p.stmts.size());
                loops.push_back(LOOP_RANGE{fors.back().stmt, static_cast<uint32_t>(p.stmts.size()), s.x});
                fors.pop_back();
                p.stmts.push_back(s);
                continue;
            }
            p.stmts.push_back(parse_statement(r, r.b, p, 0));
        }
        if (!fors.empty())
            fail(fors.back().line, "FOR " + fors.back().name + " without NEXT before ENDPROC (line " +
                                       std::to_string(src.end_line) + ")");
        for (const GOTO_SRC& g : gotos) {
            const auto it = labels.find(g.label);
            if (it == labels.end()) fail(g.line, "GOTO of an unknown label " + g.label);
            STMT& s = (g.ref & LOCAL) ? p.inner[g.ref & ~LOCAL] : p.stmts[g.ref];
            s.a = it->second;
            // A GOTO out of a loop's body ends the loop: its NEXT, reached again by a jump into the
            // body, finds no FOR in progress, and the FOR statement starts it afresh.
            std::vector<uint32_t> ended;
            for (const LOOP_RANGE& l : loops) {
                const bool from_inside = g.at > l.for_stmt && g.at < l.next_stmt;
                const bool to_inside = s.a > l.for_stmt && s.a <= l.next_stmt;
                if (from_inside && !to_inside) ended.push_back(l.slot);
            }
            if (!ended.empty()) {
                m_p.loop_ends.push_back(std::move(ended));
                s.x = static_cast<uint32_t>(m_p.loop_ends.size() - 1);
            }
        }
        uint64_t bits = 0;
        for (const VARINFO& v : p.locals) bits += v.type == V_BOOL_ARRAY ? v.size : v.type == V_INT_ARRAY ? v.size * 32 : 32;
        p.local_bits = bits;
        m_scope = nullptr;
        m_gotos = nullptr;
    }

    STMT parse_for(const RANGE& r) {
        STMT s;
        s.op = S_FOR;
        s.line = r.line;
        const std::string n = name_at(r.b + 1, r.e, r, "a loop variable");
        const VARINFO& v = lookup(n, r);
        if (v.type != V_INT) fail(r.line, "the loop variable " + n + " is not an INTEGER");
        s.var = v.ref;
        if (!is_punct(r.b + 2, r.e, P_ASSIGN)) fail(r.line, "FOR needs '='");
        size_t t = r.b + 3;
        s.a = parse_scalar(t, r.e, r);
        if (!is_word(t, r.e, "TO")) fail(r.line, "FOR needs TO, found " + describe(t, r.e));
        ++t;
        s.b = parse_scalar(t, r.e, r);
        if (is_word(t, r.e, "STEP")) {
            ++t;
            s.c = parse_scalar(t, r.e, r);
        }
        expect_end(t, r.e, r);
        return s;
    }

    // Splits [b, e) at commas outside parentheses and brackets.
    std::vector<std::pair<size_t, size_t>> split_commas(size_t b, size_t e) const {
        std::vector<std::pair<size_t, size_t>> parts;
        int depth = 0;
        size_t start = b;
        for (size_t t = b; t < e; ++t) {
            if (m_t[t].kind != TK_PUNCT) continue;
            if (m_t[t].p == P_LPAREN || m_t[t].p == P_LBRACK) ++depth;
            else if (m_t[t].p == P_RPAREN || m_t[t].p == P_RBRACK) --depth;
            else if (m_t[t].p == P_COMMA && depth == 0) {
                parts.emplace_back(start, t);
                start = t + 1;
            }
        }
        parts.emplace_back(start, e);
        return parts;
    }

    void only_idle(size_t t, size_t e, const RANGE& r, const std::string& what) {
        if (t >= e) fail(r.line, what + " needs a state");
        const std::string st = text(t);
        if (st != "IDLE") {
            if (m_t[t].kind == TK_IDENT && is_keyword(st)) fail(r.line, what + " " + st + " is not supported (IDLE only)");
            fail(r.line, what + " needs a state, found " + describe(t, e));
        }
        expect_end(t + 1, e, r);
    }

    // One statement from token b on (after an IF's THEN, b is past it).
    STMT parse_statement(const RANGE& r, size_t b, PROC& p, int depth) {
        STMT s;
        s.line = r.line;
        const size_t e = r.e;
        if (m_t[b].kind != TK_IDENT) fail(r.line, "a statement cannot start with " + describe(b, e));
        const std::string first = text(b);
        if (first == "LET") return parse_assignment(r, b + 1);
        if (!is_keyword(first)) return parse_assignment(r, b);
        if (first == "IF") {
            if (depth > MAX_DEPTH) fail(r.line, "IF nested too deeply");
            size_t then = b + 1;
            int nest = 0;
            for (; then < e; ++then) {
                if (m_t[then].kind == TK_PUNCT && (m_t[then].p == P_LPAREN || m_t[then].p == P_LBRACK)) ++nest;
                if (m_t[then].kind == TK_PUNCT && (m_t[then].p == P_RPAREN || m_t[then].p == P_RBRACK)) --nest;
                if (nest == 0 && is_word(then, e, "THEN")) break;
            }
            if (then >= e) fail(r.line, "IF without THEN");
            s.op = S_IF;
            s.a = whole_scalar(b + 1, then, r);
            if (then + 1 >= e) fail(r.line, "THEN without a statement");
            const std::string inner = text(then + 1);
            if (inner == "FOR" || inner == "NEXT" || inner == "INTEGER" || inner == "BOOLEAN")
                fail(r.line, inner + " cannot follow THEN");
            const STMT body = parse_statement(r, then + 1, p, depth + 1);
            p.inner.push_back(body);
            s.b = static_cast<uint32_t>(p.inner.size() - 1);
            if (body.op == S_GOTO) m_gotos->back().ref = LOCAL | s.b;
            return s;
        }
        if (first == "GOTO") {
            s.op = S_GOTO;
            const std::string n = name_at(b + 1, e, r, "a label");
            expect_end(b + 2, e, r);
            const uint32_t at = static_cast<uint32_t>(p.stmts.size());
            m_gotos->push_back(GOTO_SRC{at, at, n, r.line});
            return s;
        }
        if (first == "CALL") {
            s.op = S_CALL;
            const std::string n = name_at(b + 1, e, r, "a procedure name");
            expect_end(b + 2, e, r);
            const auto it = m_p.proc_index.find(n);
            if (it == m_p.proc_index.end()) fail(r.line, "CALL of an unknown procedure " + n);
            s.a = it->second;
            return s;
        }
        if (first == "PRINT") {
            s.op = S_PRINT;
            std::vector<PRINT_ITEM> items;
            if (b + 1 < e)
                for (const auto& part : split_commas(b + 1, e)) {
                    PRINT_ITEM item;
                    if (part.second == part.first + 1 && m_t[part.first].kind == TK_STR) {
                        item.text = true;
                        item.str = text(part.first);
                    } else {
                        item.expr = whole_scalar(part.first, part.second, r);
                    }
                    items.push_back(std::move(item));
                }
            m_p.print_lists.push_back(std::move(items));
            s.x = static_cast<uint32_t>(m_p.print_lists.size() - 1);
            return s;
        }
        if (first == "WAIT") {
            s.op = S_WAIT;
            const auto parts = split_commas(b + 1, e);
            size_t k = 0;
            if (parts[0].first < parts[0].second && m_t[parts[0].first].kind == TK_IDENT &&
                is_keyword(text(parts[0].first)) && parts[0].second == parts[0].first + 1) {
                only_idle(parts[0].first, parts[0].second, r, "WAIT");
                ++k;
            }
            for (; k < parts.size(); ++k) {
                const size_t pb = parts[k].first, pe = parts[k].second;
                if (pe == pb + 1 && k + 1 == parts.size() && k > 0 && m_t[pb].kind == TK_IDENT && is_keyword(text(pb))) {
                    only_idle(pb, pe, r, "WAIT");
                    continue;
                }
                if (pe <= pb + 1) fail(r.line, "WAIT needs a count of CYCLES or USEC");
                const std::string unit = text(pe - 1);
                if (unit == "CYCLES" && s.a == NONE && s.b == NONE) s.a = whole_scalar(pb, pe - 1, r);
                else if (unit == "USEC" && s.b == NONE) s.b = whole_scalar(pb, pe - 1, r);
                else fail(r.line, "WAIT takes n CYCLES then n USEC, found " + describe(pe - 1, pe));
            }
            if (s.a == NONE && s.b == NONE) fail(r.line, "WAIT needs a count of CYCLES or USEC");
            return s;
        }
        if (first == "IRSCAN" || first == "DRSCAN") {
            s.op = S_SCAN;
            SCAN sc;
            sc.ir = first == "IRSCAN";
            const auto parts = split_commas(b + 1, e);
            if (parts.size() < 2) fail(r.line, first + " needs a length and data");
            sc.length = whole_scalar(parts[0].first, parts[0].second, r);
            sc.data = whole_bits(parts[1].first, parts[1].second, r);
            size_t k = 2;
            if (k < parts.size() && is_word(parts[k].first, parts[k].second, "CAPTURE")) {
                size_t t = parts[k].first + 1;
                sc.capture = parse_lval(t, parts[k].second, r);
                expect_end(t, parts[k].second, r);
                if (!lval_is_bits(sc.capture)) fail(r.line, "CAPTURE needs a Boolean array");
                ++k;
            }
            if (k < parts.size() && is_word(parts[k].first, parts[k].second, "COMPARE")) {
                if (k + 3 > parts.size()) fail(r.line, "COMPARE needs expected data, a mask and a result");
                sc.expected = whole_bits(parts[k].first + 1, parts[k].second, r);
                sc.mask = whole_bits(parts[k + 1].first, parts[k + 1].second, r);
                size_t t = parts[k + 2].first;
                sc.result = parse_lval(t, parts[k + 2].second, r);
                expect_end(t, parts[k + 2].second, r);
                const LVAL& l = m_p.lvals[sc.result];
                if (!(l.kind == L_SCALAR && l.type == V_BOOL) && !(l.kind == L_ELEM && l.type == V_BOOL_ARRAY))
                    fail(r.line, "the result of COMPARE must be a BOOLEAN");
                k += 3;
            }
            if (k < parts.size()) fail(r.line, "unexpected " + describe(parts[k].first, parts[k].second) + " in " + first);
            m_p.scans.push_back(sc);
            s.x = static_cast<uint32_t>(m_p.scans.size() - 1);
            return s;
        }
        if (first == "PREIR" || first == "POSTIR" || first == "PREDR" || first == "POSTDR") {
            s.op = S_PAD;
            s.x = first == "PREIR" ? 0 : first == "POSTIR" ? 1 : first == "PREDR" ? 2 : 3;
            const auto parts = split_commas(b + 1, e);
            if (parts.size() > 2) fail(r.line, first + " takes a length and data");
            s.a = whole_scalar(parts[0].first, parts[0].second, r);
            if (parts.size() == 2) s.b = whole_bits(parts[1].first, parts[1].second, r);
            return s;
        }
        if (first == "IRSTOP" || first == "DRSTOP" || first == "STATE") {
            only_idle(b + 1, e, r, first);
            s.op = S_NOP;
            return s;
        }
        if (first == "EXIT") {
            s.op = S_EXIT;
            s.a = whole_scalar(b + 1, e, r);
            return s;
        }
        if (first == "ENDPROC" || first == "ENDDATA") fail(r.line, first + " cannot follow THEN");
        fail(r.line, "unsupported statement " + first);
    }

    STMT parse_assignment(const RANGE& r, size_t b) {
        STMT s;
        s.op = S_LET;
        s.line = r.line;
        size_t t = b;
        s.x = parse_lval(t, r.e, r);
        if (!is_punct(t, r.e, P_ASSIGN)) fail(r.line, "expected '=', found " + describe(t, r.e));
        ++t;
        s.a = lval_is_bits(s.x) ? whole_bits(t, r.e, r) : whole_scalar(t, r.e, r);
        return s;
    }

    READER& m_in;
    std::string m_s;  // the tokens' text
    PROGRAM& m_p;
    uint64_t m_max_array_bits;
    std::vector<TOKEN> m_t;
    std::vector<uint32_t> m_height;
    std::unordered_map<std::string, int> m_keywords;
    std::vector<DATA_BLOCK_SRC> m_data_src;
    std::vector<PROC_SRC> m_proc_src;
    std::unordered_map<std::string, uint32_t> m_data_index;
    SCOPE* m_scope = nullptr;
    std::vector<GOTO_SRC>* m_gotos = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Interpreter

struct EXIT_NOW {
    int32_t code;
};

class RUN {
public:
    RUN(PROGRAM& p, SIM_CHAIN& chain, uint32_t tck, SIM_JAM_RESULT& result,
        const std::function<void(const std::string&)>& sink, uint64_t max_total_bits, uint64_t max_statements)
        : m_p(p), m_chain(chain), m_tck(tck), m_r(result), m_sink(sink), m_max_total(max_total_bits),
          m_max_statements(max_statements) {
        for (int k = 0; k < 4; ++k) m_pad[k].count = 0;
    }

    void init_data() {
        m_globals.resize(m_p.globals.size());
        uint64_t bits = 0;
        for (size_t i = 0; i < m_p.globals.size(); ++i) {
            const VARINFO& v = m_p.globals[i];
            bits += v.type == V_BOOL_ARRAY ? v.size : v.type == V_INT_ARRAY ? v.size * 32 : 32;
        }
        account(bits, m_p.globals.empty() ? 0 : m_p.globals.front().line);
        // An array a constant initialises takes the constant's words when its declaration runs:
        // its own room is not made first (an image would be held twice meanwhile).
        std::vector<bool> takes_constant(m_p.globals.size(), false);
        for (const DATA_BLOCK& d : m_p.datas)
            for (const STMT& s : d.decls)
                if (s.a != NONE && m_p.exprs[s.a].op == E_CONST && m_p.globals[s.var].type == V_BOOL_ARRAY)
                    takes_constant[s.var] = true;
        for (size_t i = 0; i < m_p.globals.size(); ++i) {
            if (takes_constant[i]) {
                m_globals[i].type = V_BOOL_ARRAY;
                m_globals[i].size = m_p.globals[i].size;
            } else {
                make_store(m_globals[i], m_p.globals[i]);
            }
        }
        for (DATA_BLOCK& d : m_p.datas)
            for (const STMT& s : d.decls) {
                m_line = s.line;
                ++m_r.statements;
                declare(s, true);
            }
    }

    void run_proc(uint32_t proc) {
        push(proc);
        while (!m_stack.empty()) {
            ACT& top = m_stack.back();
            const PROC& pr = m_p.procs[top.proc];
            if (top.pc >= pr.stmts.size()) {
                pop();
                continue;
            }
            const STMT& s = pr.stmts[top.pc++];
            exec(s, pr);
        }
    }

private:
    struct ACT {
        uint32_t proc;
        uint32_t pc;
        FRAME* frame;
    };

    void account(uint64_t bits, uint64_t line, const char* what = "the variables") {
        m_total_bits += bits;
        if (m_total_bits > m_max_total)
            fail(line, std::string(what) + " take more than " + std::to_string(m_max_total) + " bits");
    }

    // A scan's or a padding's buffer of at least n elements: what it grows by counts with the
    // variables, before it is made.
    template <class T>
    void room(std::vector<T>& v, size_t n) {
        if (n > v.capacity()) {
            account(static_cast<uint64_t>(n - v.capacity()) * sizeof(T) * 8, m_line, "the variables and scan buffers");
            v.reserve(n);
        }
    }

    static void make_store(STORE& st, const VARINFO& v) {
        st.type = v.type;
        st.size = v.size;
        st.scalar = 0;
        if (v.type == V_BOOL_ARRAY) st.bits.assign(words_for(v.size), 0);
        else if (v.type == V_INT_ARRAY) st.ints.assign(static_cast<size_t>(v.size), 0);
    }

    void push(uint32_t proc) {
        PROC& pr = m_p.procs[proc];
        if (m_stack.size() >= MAX_CALL_DEPTH)
            fail(m_line, "CALL of " + pr.name + ": more than " + std::to_string(MAX_CALL_DEPTH) + " calls in progress");
        std::unique_ptr<FRAME> f;
        if (!pr.pool.empty()) {
            f = std::move(pr.pool.back());
            pr.pool.pop_back();
            for (size_t i = 0; i < pr.locals.size(); ++i) {
                STORE& st = f->stores[i];
                st.scalar = 0;
                std::fill(st.bits.begin(), st.bits.end(), 0);
                std::fill(st.ints.begin(), st.ints.end(), 0);
            }
            for (LOOP& l : f->loops) l.active = false;
        } else {
            account(pr.local_bits, m_line);
            f = std::make_unique<FRAME>();
            f->stores.resize(pr.locals.size());
            for (size_t i = 0; i < pr.locals.size(); ++i) make_store(f->stores[i], pr.locals[i]);
            f->loops.resize(pr.loops);
        }
        m_stack.push_back(ACT{proc, 0, f.release()});
    }

    void pop() {
        ACT a = m_stack.back();
        m_stack.pop_back();
        m_p.procs[a.proc].pool.emplace_back(a.frame);
    }

    STORE& store(VREF v) {
        if (v & LOCAL) return m_stack.back().frame->stores[v & ~LOCAL];
        return m_globals[v];
    }

    const std::string& name_of(VREF v) const {
        if (v & LOCAL) return m_p.procs[m_stack.back().proc].locals[v & ~LOCAL].name;
        return m_p.globals[v].name;
    }

    // ----- scalars

    int32_t checked(int64_t v) const {
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            fail(m_line, "integer overflow (" + std::to_string(v) + ")");
        return static_cast<int32_t>(v);
    }

    uint64_t index(VREF var, uint32_t expr, uint64_t size) {
        const int32_t i = eval(expr);
        if (i < 0 || static_cast<uint64_t>(i) >= size)
            fail(m_line, "index " + std::to_string(i) + " outside " + name_of(var) + "[0.." + std::to_string(size - 1) + "]");
        return static_cast<uint64_t>(i);
    }

    int32_t eval(uint32_t x) {
        const EXPR& e = m_p.exprs[x];
        switch (e.op) {
        case E_NUM: return e.value;
        case E_SCALAR: return store(e.var).scalar;
        case E_INT_ELEM: {
            STORE& st = store(e.var);
            return st.ints[index(e.var, e.a, st.size)];
        }
        case E_BOOL_ELEM: {
            STORE& st = store(e.var);
            return get_bit(st.bits.data(), index(e.var, e.a, st.size)) ? 1 : 0;
        }
        case E_NEG: return checked(-static_cast<int64_t>(eval(e.a)));
        case E_NOT: return eval(e.a) == 0 ? 1 : 0;
        case E_BNOT: return ~eval(e.a);
        default: break;
        }
        const int64_t a = eval(e.a);
        const int64_t b = eval(e.b);
        switch (e.op) {
        case E_ADD: return checked(a + b);
        case E_SUB: return checked(a - b);
        case E_MUL: return checked(a * b);
        case E_DIV:
            if (b == 0) fail(m_line, "division by zero");
            return checked(a / b);
        case E_MOD:
            if (b == 0) fail(m_line, "division by zero in %");
            return checked(a % b);
        case E_AND: return static_cast<int32_t>(a & b);
        case E_OR: return static_cast<int32_t>(a | b);
        case E_XOR: return static_cast<int32_t>(a ^ b);
        case E_SHL:
        case E_SHR: {
            if (b < 0 || b > 31) fail(m_line, "shift by " + std::to_string(b) + " (0 to 31)");
            const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(a));
            if (e.op == E_SHL) return static_cast<int32_t>(u << b);
            return a < 0 ? static_cast<int32_t>(~(~u >> b)) : static_cast<int32_t>(u >> b);
        }
        case E_LT: return a < b;
        case E_GT: return a > b;
        case E_LE: return a <= b;
        case E_GE: return a >= b;
        case E_EQ: return a == b;
        case E_NE: return a != b;
        case E_LAND: return a != 0 && b != 0;
        case E_LOR: return a != 0 || b != 0;
        default: fail(m_line, "internal: an array value as an integer");
        }
    }

    // ----- Boolean-array values

    BITVAL bits_of(uint32_t x) {
        const EXPR& e = m_p.exprs[x];
        BITVAL v;
        if (e.op == E_CONST) {
            v.constant = &m_p.consts[static_cast<size_t>(e.value)];
            v.w = v.constant->words.data();
            v.width = v.constant->sig;
            return v;
        }
        STORE& st = store(e.var);
        v.w = st.bits.data();
        v.owner = &st;
        if (e.op == E_WHOLE) {
            v.width = st.size;
            return v;
        }
        slice(e.var, st, e.a, e.b, v.start, v.width, v.reversed);
        return v;
    }

    void slice(VREF var, const STORE& st, uint32_t hi, uint32_t lo, uint64_t& start, uint64_t& width, bool& reversed) {
        const int32_t x = eval(hi);
        const int32_t y = eval(lo);
        const int64_t last = static_cast<int64_t>(st.size) - 1;
        if (x < 0 || y < 0 || x > last || y > last)
            fail(m_line, "slice [" + std::to_string(x) + ".." + std::to_string(y) + "] outside " + name_of(var) + "[" +
                             std::to_string(last) + "..0]");
        start = static_cast<uint64_t>(y);
        reversed = x < y;
        width = static_cast<uint64_t>(reversed ? y - x : x - y) + 1;
    }

    static bool value_bit(const BITVAL& v, uint64_t k) {
        if (v.constant) return k < v.constant->sig && get_bit(v.w, k);
        return get_bit(v.w, v.reversed ? v.start - k : v.start + k);
    }

    // The low `n` bits of a value into dst from bit `at`; a value of fewer bits is an error, and
    // a constant with a set bit at or past n too.
    void read_bits(const BITVAL& v, uint64_t n, uint64_t* dst, uint64_t at, const char* what) {
        if (v.constant) {
            if (v.constant->sig > n)
                fail(m_line, std::string("the ") + what + " constant is wider than " + std::to_string(n) + " bits");
            copy_bits(dst, at, v.w, 0, v.constant->sig);
            fill_bits(dst, at + v.constant->sig, n - v.constant->sig, false);
            return;
        }
        if (v.width < n)
            fail(m_line, std::string("the ") + what + " has " + std::to_string(v.width) + " bits, fewer than " +
                             std::to_string(n));
        if (!v.reversed) {
            copy_bits(dst, at, v.w, v.start, n);
        } else {
            for (uint64_t k = 0; k < n; ++k) put_bit(dst, at + k, get_bit(v.w, v.start - k));
        }
    }

    struct DEST {
        STORE* st;
        uint64_t start, width;
        bool reversed;
    };

    DEST dest_of(const LVAL& l) {
        STORE& st = store(l.var);
        DEST d{&st, 0, st.size, false};
        if (l.kind == L_SLICE) slice(l.var, st, l.hi, l.lo, d.start, d.width, d.reversed);
        return d;
    }

    // n bits from src (bit 0 first) into the low n bits of a destination.
    static void write_dest(const DEST& d, const uint64_t* src, uint64_t n) {
        if (!d.reversed) {
            copy_bits(d.st->bits.data(), d.start, src, 0, n);
        } else {
            for (uint64_t k = 0; k < n; ++k) put_bit(d.st->bits.data(), d.start - k, get_bit(src, k));
        }
    }

    void assign_bits(const DEST& d, const BITVAL& v) {
        if (v.constant) {
            if (v.constant->sig > d.width)
                fail(m_line, "a constant of " + std::to_string(v.constant->sig) + " significant bits into " +
                                 std::to_string(d.width) + " bits");
            if (!d.reversed) {
                copy_bits(d.st->bits.data(), d.start, v.w, 0, v.constant->sig);
                fill_bits(d.st->bits.data(), d.start + v.constant->sig, d.width - v.constant->sig, false);
            } else {
                for (uint64_t k = 0; k < d.width; ++k) put_bit(d.st->bits.data(), d.start - k, value_bit(v, k));
            }
            return;
        }
        if (v.width != d.width)
            fail(m_line, "an array value of " + std::to_string(v.width) + " bits assigned to " + std::to_string(d.width) +
                             " bits");
        if (v.owner == d.st || v.reversed || d.reversed) {
            room(m_tmp, words_for(v.width));
            m_tmp.assign(words_for(v.width), 0);
            read_bits(v, v.width, m_tmp.data(), 0, "value");
            write_dest(d, m_tmp.data(), v.width);
            return;
        }
        copy_bits(d.st->bits.data(), d.start, v.w, v.start, v.width);
    }

    void set_scalar(STORE& st, VTYPE type, int32_t v, VREF var) {
        if (type == V_BOOL && v != 0 && v != 1)
            fail(m_line, "the BOOLEAN " + name_of(var) + " takes 0 or 1, not " + std::to_string(v));
        st.scalar = v;
    }

    void assign_scalar(const LVAL& l, int32_t value) {
        STORE& st = store(l.var);
        if (l.kind == L_SCALAR) {
            set_scalar(st, l.type, value, l.var);
            return;
        }
        const uint64_t i = index(l.var, l.hi, st.size);
        if (l.type == V_INT_ARRAY) {
            st.ints[i] = value;
            return;
        }
        if (value != 0 && value != 1)
            fail(m_line, "the BOOLEAN " + name_of(l.var) + "[" + std::to_string(i) + "] takes 0 or 1, not " +
                             std::to_string(value));
        put_bit(st.bits.data(), i, value != 0);
    }

    void let(const STMT& s) {
        const LVAL& l = m_p.lvals[s.x];
        if (l.kind == L_SLICE || l.kind == L_WHOLE) {
            const DEST d = dest_of(l);
            assign_bits(d, bits_of(s.a));
            return;
        }
        if (l.kind == L_ELEM) {
            // The index first, then the value, as written.
            STORE& st = store(l.var);
            const uint64_t i = index(l.var, l.hi, st.size);
            const int32_t value = eval(s.a);
            if (l.type == V_INT_ARRAY) {
                st.ints[i] = value;
            } else {
                if (value != 0 && value != 1)
                    fail(m_line, "the BOOLEAN " + name_of(l.var) + "[" + std::to_string(i) + "] takes 0 or 1, not " +
                                     std::to_string(value));
                put_bit(st.bits.data(), i, value != 0);
            }
            return;
        }
        const int32_t value = eval(s.a);
        set_scalar(store(l.var), l.type, value, l.var);
    }

    void declare(const STMT& s, bool once) {
        STORE& st = store(s.var);
        if (st.type == V_INT_ARRAY) {
            if (s.x == NONE) std::fill(st.ints.begin(), st.ints.end(), 0);
            else {
                const std::vector<uint32_t>& list = m_p.init_lists[s.x];
                for (size_t i = 0; i < list.size(); ++i) st.ints[i] = eval(list[i]);
            }
            return;
        }
        if (st.type == V_BOOL_ARRAY) {
            if (s.a == NONE) {
                std::fill(st.bits.begin(), st.bits.end(), 0);
                return;
            }
            const EXPR& e = m_p.exprs[s.a];
            if (once && e.op == E_CONST) {
                // A DATA block's constant is read once: its words become the array's (no second copy
                // of a large image).
                BITCONST& c = m_p.consts[static_cast<size_t>(e.value)];
                if (c.sig > st.size)
                    fail(m_line, "a constant of " + std::to_string(c.sig) + " significant bits into " +
                                     std::to_string(st.size) + " bits");
                c.words.resize(words_for(st.size), 0);
                st.bits.swap(c.words);
                c.words.clear();
                c.words.shrink_to_fit();
                c.sig = 0;
                return;
            }
            assign_bits(DEST{&st, 0, st.size, false}, bits_of(s.a));
            return;
        }
        const int32_t v = s.a == NONE ? 0 : eval(s.a);
        set_scalar(st, st.type, v, s.var);
    }

    // ----- statements

    void exec(const STMT& s, const PROC& pr) {
        m_line = s.line;
        if (++m_r.statements > m_max_statements && m_max_statements != 0)
            fail(s.line, "more than " + std::to_string(m_max_statements) + " statements executed");
        switch (s.op) {
        case S_NOP: return;
        case S_LET: let(s); return;
        case S_DECL: declare(s, false); return;
        case S_IF:
            if (eval(s.a) != 0) exec(pr.inner[s.b], pr);
            return;
        case S_FOR: {
            const int32_t start = eval(s.a);
            const int32_t end = eval(s.b);
            const int32_t step = s.c == NONE ? 1 : eval(s.c);
            if (step == 0) fail(s.line, "FOR with STEP 0");
            STORE& v = store(s.var);
            v.scalar = start;
            LOOP& l = m_stack.back().frame->loops[s.x];
            l.end = end;
            l.step = step;
            l.active = true;
            if (step > 0 ? start > end : start < end) {
                l.active = false;
                m_stack.back().pc = s.d + 1;
            }
            return;
        }
        case S_NEXT: {
            LOOP& l = m_stack.back().frame->loops[s.x];
            if (!l.active) fail(s.line, "NEXT " + name_of(s.var) + " without its FOR");
            STORE& v = store(s.var);
            v.scalar = checked(static_cast<int64_t>(v.scalar) + l.step);
            if (l.step > 0 ? v.scalar > l.end : v.scalar < l.end) {
                l.active = false;
                return;
            }
            m_stack.back().pc = s.d + 1;
            return;
        }
        case S_GOTO: {
            // Leaving loops by GOTO ends them; entering one does not start it.
            if (s.x != NONE)
                for (uint32_t slot : m_p.loop_ends[s.x]) m_stack.back().frame->loops[slot].active = false;
            m_stack.back().pc = s.a;
            return;
        }
        case S_CALL: push(s.a); return;
        case S_PRINT: print(s); return;
        case S_WAIT: wait(s); return;
        case S_SCAN: scan(m_p.scans[s.x]); return;
        case S_PAD: pad(s); return;
        case S_EXIT: throw EXIT_NOW{eval(s.a)};
        }
    }

    void print(const STMT& s) {
        std::string line;
        for (const PRINT_ITEM& item : m_p.print_lists[s.x]) {
            if (item.text) line += item.str;
            else line += std::to_string(eval(item.expr));
        }
        // A host that takes the lines as they come is not kept waiting for them in memory; without
        // one they are kept, and count with the variables.
        if (m_sink) {
            m_sink(line);
            return;
        }
        account(8 * static_cast<uint64_t>(line.size() + 1), m_line, "the variables and printed lines");
        m_r.printed.push_back(std::move(line));
    }

    void wait(const STMT& s) {
        uint64_t cycles = 0;
        if (s.a != NONE) {
            const int32_t c = eval(s.a);
            if (c < 0) fail(s.line, "WAIT of " + std::to_string(c) + " CYCLES");
            cycles = static_cast<uint64_t>(c);
        }
        if (s.b != NONE) {
            const int32_t us = eval(s.b);
            if (us < 0) fail(s.line, "WAIT of " + std::to_string(us) + " USEC");
            const uint64_t timed = (static_cast<uint64_t>(us) * m_tck + 999999) / 1000000;
            cycles = std::max(cycles, timed);
        }
        m_chain.run_test_idle(cycles);
    }

    struct PAD {
        uint64_t count = 0;
        std::vector<uint64_t> bits;
    };

    void pad(const STMT& s) {
        const int32_t n = eval(s.a);
        if (n < 0) fail(s.line, "padding of " + std::to_string(n) + " bits");
        PAD& p = m_pad[s.x];
        room(m_tmp, words_for(static_cast<uint64_t>(n)));
        m_tmp.assign(words_for(static_cast<uint64_t>(n)), 0);
        if (s.b != NONE) read_bits(bits_of(s.b), static_cast<uint64_t>(n), m_tmp.data(), 0, "padding");
        else fill_bits(m_tmp.data(), 0, static_cast<uint64_t>(n), s.x == 0 || s.x == 1);
        room(p.bits, m_tmp.size());
        p.count = static_cast<uint64_t>(n);
        p.bits.assign(m_tmp.begin(), m_tmp.end());
    }

    void scan(const SCAN& sc) {
        const int32_t len = eval(sc.length);
        if (len < 1) fail(m_line, std::string(sc.ir ? "IRSCAN" : "DRSCAN") + " of " + std::to_string(len) + " bits");
        const uint64_t n = static_cast<uint64_t>(len);
        const PAD& pre = m_pad[sc.ir ? 0 : 2];
        const PAD& post = m_pad[sc.ir ? 1 : 3];
        const uint64_t total = pre.count + n + post.count;
        if (total > UINT32_MAX) fail(m_line, "a scan of " + std::to_string(total) + " bits");
        const bool want = sc.capture != NONE || sc.result != NONE;
        const size_t bytes = static_cast<size_t>((total + 7) / 8);
        const BITVAL data = bits_of(sc.data);
        if (!data.constant && data.width < n)
            fail(m_line, "the data has " + std::to_string(data.width) + " bits, fewer than " + std::to_string(n));
        const uint8_t* stream = nullptr;
        uint8_t saved = 0;
        uint8_t* last = nullptr;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (total == n && !data.constant && !data.reversed && data.start % 8 == 0) {
            // A whole stream that starts on a byte of an array (the blocks of an image) is shifted
            // from the array itself; the bits past it in its last byte are cleared meanwhile, so
            // the chain sees the stream a copy would have given.
            uint8_t* const at = reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(data.w)) + data.start / 8;
            stream = at;
            if (n % 8 != 0) {
                last = at + n / 8;
                saved = *last;
                *last = static_cast<uint8_t>(saved & ((1u << (n % 8)) - 1));
            }
        }
#endif
        if (!stream) {
            room(m_tdi, words_for(total) + 1);
            m_tdi.assign(words_for(total) + 1, 0);
            copy_bits(m_tdi.data(), 0, pre.bits.data(), 0, pre.count);
            read_bits(data, n, m_tdi.data(), pre.count, "data");
            copy_bits(m_tdi.data(), pre.count + n, post.bits.data(), 0, post.count);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            stream = reinterpret_cast<const uint8_t*>(m_tdi.data());
#else
            room(m_bytes, bytes);
            m_bytes.resize(bytes);
            to_bytes(m_tdi.data(), m_bytes.data(), bytes);
            stream = m_bytes.data();
#endif
        }
        if (want) {
            room(m_out_bytes, bytes);
            room(m_out, words_for(total) + 1);
            m_out_bytes.assign(bytes, 0);
        }
        const bool shifted = m_chain.shift(sc.ir, stream, static_cast<uint32_t>(total), want ? m_out_bytes.data() : nullptr);
        if (last) *last = saved;
        if (!shifted) fail(m_line, "the chain cannot shift");
        if (!want) return;
        m_out.assign(words_for(total) + 1, 0);
        from_bytes(m_out_bytes.data(), m_out.data(), bytes);
        // The data's own bits, from bit 0.
        room(m_captured, words_for(n) + 1);
        m_captured.assign(words_for(n) + 1, 0);
        copy_bits(m_captured.data(), 0, m_out.data(), pre.count, n);
        if (sc.capture != NONE) {
            const DEST d = dest_of(m_p.lvals[sc.capture]);
            if (d.width < n)
                fail(m_line, "the capture array has " + std::to_string(d.width) + " bits, fewer than " + std::to_string(n));
            write_dest(d, m_captured.data(), n);
        }
        if (sc.result != NONE) {
            room(m_expected, words_for(n) + 1);
            room(m_mask, words_for(n) + 1);
            m_expected.assign(words_for(n) + 1, 0);
            m_mask.assign(words_for(n) + 1, 0);
            read_bits(bits_of(sc.expected), n, m_expected.data(), 0, "expected data");
            read_bits(bits_of(sc.mask), n, m_mask.data(), 0, "mask");
            bool same = true;
            for (size_t w = 0; w < words_for(n) && same; ++w) {
                const uint64_t m = w + 1 == words_for(n) ? low_mask(n - w * 64) : ~uint64_t{0};
                same = ((m_captured[w] ^ m_expected[w]) & m_mask[w] & m) == 0;
            }
            assign_scalar(m_p.lvals[sc.result], same ? 1 : 0);
        }
    }

    static void to_bytes(const uint64_t* w, uint8_t* b, size_t bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(b, w, bytes);
#else
        for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
#endif
    }
    static void from_bytes(const uint8_t* b, uint64_t* w, size_t bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(w, b, bytes);
#else
        for (size_t i = 0; i < bytes; ++i) w[i / 8] |= static_cast<uint64_t>(b[i]) << (8 * (i % 8));
#endif
    }

    PROGRAM& m_p;
    SIM_CHAIN& m_chain;
    uint32_t m_tck;
    SIM_JAM_RESULT& m_r;
    const std::function<void(const std::string&)>& m_sink;
    uint64_t m_max_total;
    uint64_t m_max_statements;
    uint64_t m_total_bits = 0;
    uint64_t m_line = 0;
    std::vector<STORE> m_globals;
    std::vector<ACT> m_stack;
    PAD m_pad[4];
    std::vector<uint64_t> m_tmp, m_tdi, m_out, m_captured, m_expected, m_mask;
    std::vector<uint8_t> m_bytes, m_out_bytes;

public:
    ~RUN() {
        while (!m_stack.empty()) pop();
    }
};

}  // namespace

SIM_JAM_PLAYER::SIM_JAM_PLAYER(SIM_CHAIN& chain, uint32_t tck_hz) : m_chain(chain), m_tck_hz(tck_hz) {
    if (tck_hz == 0) throw std::invalid_argument("SIM_JAM_PLAYER: 0 Hz");
}

void SIM_JAM_PLAYER::set_print(std::function<void(const std::string&)> sink) { m_print = std::move(sink); }

void SIM_JAM_PLAYER::set_max_array_bits(uint64_t bits) {
    // Indexes are 32-bit integers: no array can be larger.
    m_max_array_bits = std::min<uint64_t>(bits, uint64_t{1} << 31);
}

SIM_JAM_RESULT SIM_JAM_PLAYER::play(std::istream& in, const std::string& action) {
    if (in.bad() || !in.rdbuf()) {
        SIM_JAM_RESULT r;
        r.message = "the program cannot be read";
        return r;
    }
    SIM_JAM_RESULT r = play_source(*in.rdbuf(), action);
    if (in.bad() && r.message.empty()) {
        r.ok = false;
        r.message = "the program cannot be read";
    }
    return r;
}

SIM_JAM_RESULT SIM_JAM_PLAYER::play_text(const std::string& text, const std::string& action) {
    SIM_SPAN_BUF source(text.data(), text.size());
    return play_source(source, action);
}

SIM_JAM_RESULT SIM_JAM_PLAYER::play_source(std::streambuf& source, const std::string& action) {
    SIM_JAM_RESULT r;
    m_chain.set_jtag_clock(m_tck_hz);
    try {
        // Read, compiled and run inside the handlers: a program too large for the memory it may
        // take is an error of the run like any other.
        PROGRAM program;
        READER reader(source);
        COMPILER(reader, program, m_max_array_bits).compile();
        const ACTION* chosen = nullptr;
        if (action.empty()) {
            if (program.actions.size() != 1)
                fail(0, "the program has " + std::to_string(program.actions.size()) + " actions: name one");
            chosen = &program.actions.front();
        } else {
            for (const ACTION& a : program.actions)
                if (a.name == action) chosen = &a;
            if (!chosen) fail(0, "the program has no ACTION " + action);
        }
        RUN run(program, m_chain, m_tck_hz, r, m_print, m_max_total_bits, m_max_statements);
        try {
            run.init_data();
            for (size_t i = 0; i < chosen->items.size(); ++i) {
                const std::string& name = chosen->names[i].first;
                bool go = chosen->items[i].option != 1;
                const auto it = m_enabled.find(name);
                if (chosen->items[i].option != 0 && it != m_enabled.end()) go = it->second;
                if (go) run.run_proc(program.proc_index.at(name));
            }
        } catch (const EXIT_NOW& e) {
            r.exit_code = e.code;
        }
    } catch (const FAILURE& f) {
        r.ok = false;
        r.line = f.line;
        r.message = f.message;
        return r;
    } catch (const std::bad_alloc&) {
        r.ok = false;
        r.line = 0;
        r.message = "out of memory";
        return r;
    }
    r.ok = true;
    return r;
}
