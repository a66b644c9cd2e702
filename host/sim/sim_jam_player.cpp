#include "sim_jam_player.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sim_text.h"

namespace {

struct FAILURE {
    uint64_t line;
    std::string message;
    bool budget;  // the memory budget ran out
};

[[noreturn]] void fail(uint64_t line, const std::string& message) { throw FAILURE{line, message, false}; }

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
// Memory

// What a play holds at once: the compiled program (with what compiling it holds for a while), the
// variables, the scan and padding buffers and the PRINT lines kept. Memory is charged before it is
// taken: past the budget is an error with the line, not an allocation.
class BUDGET {
public:
    explicit BUDGET(uint64_t max_bytes) : m_max(max_bytes) {}
    // `what` names what was growing, with its verb ("the compiled program takes").
    void charge(uint64_t bytes, uint64_t line, const char* what) {
        if (bytes > m_max - m_used)
            throw FAILURE{
                line, std::string(what) + " more than the memory budget of " + std::to_string(m_max) + " bytes", true};
        m_used += bytes;
    }
    void release(uint64_t bytes) { m_used -= std::min(bytes, m_used); }

private:
    uint64_t m_max;
    uint64_t m_used = 0;
};

const char* const COMPILED = "the compiled program takes";
const char* const VARIABLES = "the program and its variables take";
const char* const BUFFERS = "the program, its variables and scan buffers take";
const char* const KEPT_LINES = "the program, its variables and printed lines take";
// What an entry of a hash map costs besides its key's text: its node and its bucket.
constexpr uint64_t MAP_ENTRY = 64;

// Room for `more` elements in a vector or string, what it grows by charged first.
template <class V>
void reserve_more(V& v, size_t more, BUDGET& budget, uint64_t line, const char* what) {
    const size_t need = v.size() + more;
    if (need <= v.capacity()) return;
    const size_t cap = std::max<size_t>({need, v.capacity() * 2, 16});
    budget.charge(static_cast<uint64_t>(cap - v.capacity()) * sizeof(typename V::value_type), line, what);
    v.reserve(cap);
}

// The compiled program's parts, in blocks that never move once full: growing copies nothing (a
// vector that doubles holds its contents three times over for a moment), and every part is
// charged as it is added. The first block grows from small, so a small program takes little.
template <class T>
class BLOCKS {
public:
    size_t size() const { return m_n; }
    T& operator[](size_t i) { return m_blocks[i >> SHIFT][i & MASK]; }
    const T& operator[](size_t i) const { return m_blocks[i >> SHIFT][i & MASK]; }

    // The new part's index, below `limit`.
    uint32_t push(const T& v, BUDGET& budget, uint64_t line, size_t limit = NONE) {
        if (m_n >= limit) fail(line, "a program of more parts than the player indexes");
        budget.charge(sizeof(T), line, COMPILED);
        if ((m_n >> SHIFT) == m_blocks.size()) {
            m_blocks.emplace_back();
            if (m_n != 0) m_blocks.back().reserve(SIZE);
        }
        m_blocks.back().push_back(v);
        return static_cast<uint32_t>(m_n++);
    }
    // Drops the parts from `n` on.
    void pop_to(size_t n, BUDGET& budget) {
        for (; m_n > n; --m_n) {
            m_blocks.back().pop_back();
            if (m_blocks.back().empty()) m_blocks.pop_back();
            budget.release(sizeof(T));
        }
    }

private:
    static constexpr unsigned SHIFT = 12;
    static constexpr size_t SIZE = size_t{1} << SHIFT;
    static constexpr size_t MASK = SIZE - 1;
    std::vector<std::vector<T>> m_blocks;
    size_t m_n = 0;
};

// Names kept once each, in chunks that never move: the tables that find variables by name hold
// views into them.
class NAMES {
public:
    std::string_view add(const std::string& n, BUDGET& budget, uint64_t line) {
        budget.charge(n.size(), line, COMPILED);
        if (m_chunks.empty() || n.size() > m_room - m_used) {
            // Chunks grow from small, so a small program takes little.
            m_room = std::max(n.size(), m_chunks.empty() ? size_t{256} : std::min<size_t>(m_room * 2, 1 << 16));
            m_chunks.emplace_back(new char[m_room]);
            m_used = 0;
        }
        char* const at = m_chunks.back().get() + m_used;
        std::memcpy(at, n.data(), n.size());
        m_used += n.size();
        return std::string_view(at, n.size());
    }

private:
    std::vector<std::unique_ptr<char[]>> m_chunks;
    size_t m_room = 0, m_used = 0;
};

// Entries found by name: an open table of their indexes, whose names `name_of(index)` gives (a
// hash map's node for each would take more than a short declaration's text).
class NAME_TABLE {
public:
    template <class F>
    uint32_t find(std::string_view n, F name_of) const {
        if (m_slots.empty()) return NONE;
        for (size_t i = hash(n) & (m_slots.size() - 1);; i = (i + 1) & (m_slots.size() - 1)) {
            if (m_slots[i] == NONE) return NONE;
            if (name_of(m_slots[i]) == n) return m_slots[i];
        }
    }
    // Adds an entry whose name is not in the table yet.
    template <class F>
    void insert(uint32_t index, F name_of, BUDGET& budget, uint64_t line) {
        if (2 * (m_n + 1) > m_slots.size()) {
            const size_t size = std::max<size_t>(16, m_slots.size() * 2);
            budget.charge((size - m_slots.size()) * sizeof(uint32_t), line, COMPILED);
            std::vector<uint32_t> old(size, NONE);
            old.swap(m_slots);
            for (uint32_t k : old)
                if (k != NONE) place(k, name_of(k));
        }
        place(index, name_of(index));
        ++m_n;
    }
    size_t bytes() const { return m_slots.capacity() * sizeof(uint32_t); }
    template <class F>
    void each(F f) const {
        for (uint32_t k : m_slots)
            if (k != NONE) f(k);
    }

private:
    static size_t hash(std::string_view n) { return std::hash<std::string_view>()(n); }
    void place(uint32_t index, std::string_view n) {
        size_t i = hash(n) & (m_slots.size() - 1);
        while (m_slots[i] != NONE) i = (i + 1) & (m_slots.size() - 1);
        m_slots[i] = index;
    }

    std::vector<uint32_t> m_slots;
    size_t m_n = 0;
};

// ---------------------------------------------------------------------------------------------
// Tokens

enum TK : uint8_t { TK_IDENT, TK_NUM, TK_HEX, TK_BIN, TK_STR, TK_PUNCT };

enum PUNCT : uint8_t {
    P_NONE,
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

// How each is written, for the messages that name one.
const char* const PUNCT_TEXT[] = {"",  ",",  "=",  "[",  "]",  "(",  ")",  "..", ":",  "+",
                                  "-", "*",  "/",  "%",  "&",  "|",  "^",  "~",  "!",  "<",
                                  ">", "<=", ">=", "==", "!=", "<<", ">>", "&&", "||"};
static_assert(std::size(PUNCT_TEXT) == P_OROR + 1, "a text for each punctuation");

// A token of the statement at hand: a long statement (a list of values) holds one per item.
struct TOKEN {
    uint32_t pos;       // where its text starts in the statement's text; a constant's index
    uint32_t len : 24;  // its text's length (a punctuation's is PUNCT_TEXT's)
    uint32_t kind : 3;  // TK
    uint32_t p : 5;     // PUNCT
};
constexpr size_t MAX_TOKEN_TEXT = (size_t{1} << 24) - 1;

TOKEN make_token(TK kind, PUNCT p, size_t pos, size_t len) {
    TOKEN t;
    t.pos = static_cast<uint32_t>(pos);
    t.len = static_cast<uint32_t>(len);
    t.kind = kind;
    t.p = p;
    return t;
}

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

inline int8_t hex_value(char c) { return sim_hex_digit(c); }

struct BITCONST {
    std::vector<uint64_t> words;
    uint64_t sig = 0;      // bits up to the highest set one
    uint64_t charged = 0;  // bytes of the budget its words hold
};

// A constant of at most 64 significant bits, the most frequent by far, is its word alone in a
// store of such words: its index there has this bit set.
constexpr uint32_t SMALL = 0x80000000u;

// The bits up to a word's highest set one.
inline uint64_t significant(uint64_t w) {
#if defined(__GNUC__) || defined(__clang__)
    return w == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(w));
#else
    uint64_t n = 0;
    for (; w != 0; w >>= 1) ++n;
    return n;
#endif
}

// The program text a chunk at a time: a program is never held whole (a configuration program
// carries its image as text twice the image's size). What is read may be kept as well, from a mark
// on: the text of a procedure compiled once the whole program is known.
class READER {
public:
    READER(std::streambuf& source, BUDGET& budget) : m_source(source), m_budget(budget), m_buf(new char[CHUNK]) {}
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
        keep(end);
        const std::streamsize n = m_source.sgetn(m_buf.get(), CHUNK);
        cur = m_buf.get();
        end = cur + (n > 0 ? n : 0);
        m_mark = cur;
        return n > 0;
    }
    // Keeps what is read from here on in `into` (its growth charged at the line `*line`).
    void record(std::string* into, const uint64_t* line) {
        m_record = into;
        m_line = line;
        m_mark = cur;
    }
    void stop_recording() {
        keep(cur);
        m_record = nullptr;
    }

private:
    void keep(const char* upto) {
        if (!m_record || upto <= m_mark) return;
        const size_t n = static_cast<size_t>(upto - m_mark);
        reserve_more(*m_record, n, m_budget, *m_line, COMPILED);
        m_record->append(m_mark, n);
        m_mark = upto;
    }

    static constexpr std::streamsize CHUNK = 1 << 16;
    std::streambuf& m_source;
    BUDGET& m_budget;
    std::unique_ptr<char[]> m_buf;
    std::string* m_record = nullptr;
    const uint64_t* m_line = nullptr;
    const char* m_mark = nullptr;
};

// A constant's digits as they arrive, most significant first, packed into the bytes of its words;
// decode() turns them into the value, bit 0 first. Leading zeros are not kept, so a constant costs
// the room of its significant bits whatever zeros precede them.
class DIGITS {
public:
    DIGITS(BITCONST& c, unsigned width, uint64_t expected_bits, BUDGET& budget, uint64_t line)
        : m_c(c), m_width(width), m_budget(budget), m_line(line) {
        m_c.words.clear();
        // A constant that initialises an array takes the array's room at once, without regrowing.
        if (expected_bits) room(words_for(expected_bits) + 1);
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
        m_c.sig = w.empty() ? 0 : (w.size() - 1) * 64 + significant(w.back());
    }

private:
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(m_c.words.data()); }
    // The words' room made `words`, charged first.
    void room(size_t words) {
        std::vector<uint64_t>& w = m_c.words;
        if (words <= w.capacity()) return;
        m_budget.charge(static_cast<uint64_t>(words - w.capacity()) * 8, m_line, COMPILED);
        m_c.charged += static_cast<uint64_t>(words - w.capacity()) * 8;
        w.reserve(words);
    }
    void put(uint8_t byte) {
        std::vector<uint64_t>& w = m_c.words;
        if (m_n == w.size() * 8) {
            // Within what was reserved first; beyond it the words double (from one: a program may
            // hold many small constants).
            size_t grow = std::max<size_t>(w.size() * 2, 1);
            if (w.capacity() > w.size()) grow = std::min(grow, w.capacity());
            room(grow);
            w.resize(grow, 0);
        }
        bytes()[m_n++] = byte;
    }

    BITCONST& m_c;
    unsigned m_width;
    BUDGET& m_budget;
    uint64_t m_line;
    uint64_t m_bits = 0;  // kept bits, from the first set one's digit on
    uint32_t m_acc = 0;
    unsigned m_acc_bits = 0;
    size_t m_n = 0;  // bytes put
};

// Ends a line at CR, LF or CR LF, `c` (already taken) being CR or LF; true when it was one.
inline bool line_end(int c, READER& in) {
    if (c == '\r') {
        if (in.peek() == '\n') in.get();
        return true;
    }
    return c == '\n';
}

// The program's statements one at a time: only the statement at hand is held as tokens, so a
// program of many statements is never held as many times its size in tokens. Constants go into
// `consts`, or `small` (the token's pos is the index), at most `max_bits` significant bits each.
class LEXER {
public:
    LEXER(READER& in, std::vector<TOKEN>& tokens, std::string& text, std::vector<BITCONST>& consts,
          BLOCKS<uint64_t>& small, uint64_t max_bits, BUDGET& budget, uint64_t line)
        : m_in(in), m_t(tokens), m_s(text), m_consts(consts), m_small(small), m_max_bits(max_bits), m_budget(budget),
          m_line(line) {}

    uint64_t line() const { return m_line; }
    const uint64_t* line_ptr() const { return &m_line; }

    // The next statement's tokens without its ';' (a label: its name alone, without the ':'), the
    // line it starts on; false at the end of the text.
    bool next(uint64_t& start, bool& label) {
        m_t.clear();
        m_s.clear();
        for (;;) {
            const int got = token();
            if (got == END) break;
            if (got == SEMI) {
                if (m_t.empty()) fail(m_line, "an empty statement");
                label = false;
                return true;
            }
            if (m_t.size() == 1) start = m_token_line;
            if (m_t.size() == 2 && m_t[0].kind == TK_IDENT && m_t[1].kind == TK_PUNCT && m_t[1].p == P_COLON) {
                m_t.pop_back();
                label = true;
                return true;
            }
        }
        if (!m_t.empty()) fail(start, "the last statement has no ';'");
        return false;
    }

private:
    enum { END, SEMI, TOKEN_ADDED };

    void add(TK kind, PUNCT p, size_t pos, size_t len) {
        reserve_more(m_t, 1, m_budget, m_line, COMPILED);
        m_t.push_back(make_token(kind, p, pos, len));
    }
    void add_char(char c) {
        if (m_s.size() >= UINT32_MAX)
            fail(m_line, "a statement of more than 4294967295 characters of words and strings");
        reserve_more(m_s, 1, m_budget, m_line, COMPILED);
        m_s.push_back(c);
    }
    // A word, number or string's text from `b` on, ended.
    void add_text(TK kind, size_t b) {
        if (m_s.size() - b > MAX_TOKEN_TEXT)
            fail(m_line, "a word, number or string of more than " + std::to_string(MAX_TOKEN_TEXT) + " characters");
        add(kind, P_NONE, b, m_s.size() - b);
    }

    int token() {
        READER& in = m_in;
        auto punct = [&](PUNCT p, size_t len) {
            add(TK_PUNCT, p, 0, 0);
            for (size_t k = 1; k < len; ++k) in.get();
            return TOKEN_ADDED;
        };
        for (;;) {
            const int c = in.get();
            if (c == EOF) return END;
            if (c == '\n' || c == '\r') {
                line_end(c, in);
                ++m_line;
                continue;
            }
            if (is_blank(static_cast<char>(c))) continue;
            if (c == '\'') {
                for (int k = in.peek(); k != EOF && k != '\n' && k != '\r'; k = in.peek()) in.get();
                continue;
            }
            m_token_line = m_line;
            if (c == ';') return SEMI;
            if (c == '"') {
                const size_t b = m_s.size();
                for (;;) {
                    const int k = in.peek();
                    if (k == EOF || k == '\n' || k == '\r') fail(m_line, "a string without its closing '\"'");
                    in.get();
                    if (k == '"') break;
                    add_char(static_cast<char>(k));
                }
                add_text(TK_STR, b);
                return TOKEN_ADDED;
            }
            if (c == '$' || c == '#') return constant(c);
            if (c >= '0' && c <= '9') {
                const size_t b = m_s.size();
                add_char(static_cast<char>(c));
                while (in.peek() >= '0' && in.peek() <= '9') add_char(static_cast<char>(in.get()));
                const int next = in.peek();
                if (next != EOF && is_ident_char(static_cast<char>(next)))
                    fail(m_line, "'" + m_s.substr(b) + static_cast<char>(next) + "' is not a number");
                add_text(TK_NUM, b);
                return TOKEN_ADDED;
            }
            if (is_ident_start(static_cast<char>(c))) {
                const size_t b = m_s.size();
                add_char(static_cast<char>(c));
                while (in.peek() != EOF && is_ident_char(static_cast<char>(in.peek()))) add_char(static_cast<char>(in.get()));
                add_text(TK_IDENT, b);
                return TOKEN_ADDED;
            }
            const int next = in.peek();
            const char d = next == EOF ? '\0' : static_cast<char>(next);
            switch (c) {
            case ',': return punct(P_COMMA, 1);
            case '[': return punct(P_LBRACK, 1);
            case ']': return punct(P_RBRACK, 1);
            case '(': return punct(P_LPAREN, 1);
            case ')': return punct(P_RPAREN, 1);
            case ':': return punct(P_COLON, 1);
            case '+': return punct(P_PLUS, 1);
            case '-': return punct(P_MINUS, 1);
            case '*': return punct(P_STAR, 1);
            case '/': return punct(P_SLASH, 1);
            case '%': return punct(P_PERCENT, 1);
            case '^': return punct(P_CARET, 1);
            case '~': return punct(P_TILDE, 1);
            case '.':
                if (d != '.') fail(m_line, "'.' without a second '.'");
                return punct(P_DOTDOT, 2);
            case '=': return d == '=' ? punct(P_EQ, 2) : punct(P_ASSIGN, 1);
            case '!': return d == '=' ? punct(P_NE, 2) : punct(P_BANG, 1);
            case '<': return d == '=' ? punct(P_LE, 2) : d == '<' ? punct(P_SHL, 2) : punct(P_LT, 1);
            case '>': return d == '=' ? punct(P_GE, 2) : d == '>' ? punct(P_SHR, 2) : punct(P_GT, 1);
            case '&': return d == '&' ? punct(P_ANDAND, 2) : punct(P_AMP, 1);
            case '|': return d == '|' ? punct(P_OROR, 2) : punct(P_BAR, 1);
            default: {
                const unsigned char u = static_cast<unsigned char>(c);
                std::ostringstream m;
                if (u >= 0x20 && u < 0x7F) m << "unexpected character '" << static_cast<char>(c) << "'";
                else m << "unexpected character 0x" << std::hex << static_cast<unsigned>(u);
                fail(m_line, m.str());
            }
            }
        }
    }

    // A "$" or "#" constant, `c` taken: its digits may go on across blanks and lines; it ends
    // before anything else.
    int constant(int c) {
        READER& in = m_in;
        const bool hex = c == '$';
        const uint64_t start_line = m_line;
        // `BOOLEAN a[n] = $...`: the constant is (at most) n bits.
        uint64_t expected = 0;
        const size_t n = m_t.size();
        if (n >= 4 && m_t[n - 1].p == P_ASSIGN && m_t[n - 2].p == P_RBRACK && m_t[n - 3].kind == TK_NUM &&
            m_t[n - 4].p == P_LBRACK) {
            for (size_t k = 0; k < m_t[n - 3].len && expected <= m_max_bits; ++k)
                expected = expected * 10 + static_cast<uint64_t>(m_s[m_t[n - 3].pos + k] - '0');
            expected = std::min(expected, m_max_bits);
        }
        if (m_consts.size() >= SMALL) fail(start_line, "a program of more than 2147483647 large constants");
        reserve_more(m_consts, 1, m_budget, start_line, COMPILED);
        m_consts.emplace_back();
        DIGITS digits(m_consts.back(), hex ? 4 : 1, expected, m_budget, start_line);
        bool any = false, blank = false;
        const uint64_t limit = m_max_bits + (hex ? 3 : 0);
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
                        ++m_line;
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
            fail(m_line, std::string("'") + static_cast<char>(next) + "' is not a " + (hex ? "hexadecimal" : "binary") +
                             " digit");
        digits.decode();
        BITCONST& value = m_consts.back();
        if (value.sig > m_max_bits) fail(start_line, "a constant wider than the largest array");
        m_token_line = start_line;
        if (value.sig > 64) {
            add(hex ? TK_HEX : TK_BIN, P_NONE, m_consts.size() - 1, 0);
            return TOKEN_ADDED;
        }
        const uint64_t word = value.words.empty() ? 0 : value.words[0];
        m_budget.release(value.charged);
        m_consts.pop_back();
        add(hex ? TK_HEX : TK_BIN, P_NONE, SMALL | m_small.push(word, m_budget, start_line, SMALL), 0);
        return TOKEN_ADDED;
    }

    READER& m_in;
    std::vector<TOKEN>& m_t;
    std::string& m_s;
    std::vector<BITCONST>& m_consts;
    BLOCKS<uint64_t>& m_small;
    uint64_t m_max_bits;
    BUDGET& m_budget;
    uint64_t m_line;
    uint64_t m_token_line = 0;  // where the last token starts
};

// ---------------------------------------------------------------------------------------------
// The compiled program: small parts of fixed size, so that a program of many short statements
// takes a few times its text.

enum VTYPE : uint8_t { V_INT, V_BOOL, V_INT_ARRAY, V_BOOL_ARRAY };

// A variable: bit 31 set for a procedure's own (index into its frame), else the program's.
using VREF = uint32_t;
constexpr VREF LOCAL = 0x80000000u;

struct VARINFO {
    VTYPE type = V_INT;
    uint32_t size = 0;  // elements of an array (at most 2^31), 0 for a scalar
    VREF ref = 0;
    // The expression that reads the whole variable and the target that writes it, made once for
    // every statement that names it.
    uint32_t leaf = NONE;
    uint32_t target = NONE;
    std::string_view name;  // in the program's names
    uint64_t line = 0;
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
    EOP op = E_NUM;
    uint16_t height = 1;  // levels down to its leaves
    uint32_t v = 0;       // the variable; E_NUM's value; E_CONST's constant (SMALL: a word)
    uint32_t a = NONE, b = NONE;
};

inline bool is_bits(EOP op) { return op >= E_SLICE; }

enum LKIND : uint8_t { L_SCALAR, L_ELEM, L_SLICE, L_WHOLE };

struct LVAL {
    LKIND kind = L_SCALAR;
    VTYPE type = V_INT;
    VREF var = 0;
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

// What each takes: LET x target, a value; DECL b variable, a value or x its INTEGER array's first
// value in `lists`; IF a condition, b statement in `inner`; FOR and NEXT x in `fors`; GOTO a
// statement, b loops it ends from x in `lists`; CALL a procedure; PRINT b items from a; WAIT a
// cycles, b microseconds; SCAN x in `scans`; PAD x which, a length, b data; EXIT a code.
struct STMT {
    SOP op = S_NOP;
    uint16_t line_hi = 0;
    uint32_t line_lo = 0;
    uint32_t a = NONE, b = NONE, x = NONE;

    uint64_t line() const { return (static_cast<uint64_t>(line_hi) << 32) | line_lo; }
    void set_line(uint64_t line) {
        line_hi = static_cast<uint16_t>(line >> 32);
        line_lo = static_cast<uint32_t>(line);
    }
};

struct FOR_INFO {
    uint32_t start = NONE, end = NONE, step = NONE;  // expressions
    uint32_t at = 0, next = 0;                       // the FOR and its NEXT, in their procedure
    uint32_t slot = 0;                               // the loop's state in a frame
    VREF var = 0;
};

struct PRINT_ITEM {
    uint64_t pos = 0;  // a string's text in the program's
    uint32_t len = 0;
    uint32_t expr = NONE;  // NONE: the string
};

struct SCAN {
    bool ir = false;
    uint32_t length = NONE, data = NONE;
    uint32_t capture = NONE;  // LVAL
    uint32_t expected = NONE, mask = NONE, result = NONE;  // result: LVAL
};

// A variable's value while it lives: a program may hold many.
struct STORE {
    std::vector<uint64_t> bits;
    std::unique_ptr<int32_t[]> ints;
    uint32_t size = 0;
    int32_t scalar = 0;
    VTYPE type = V_INT;
};

// What a variable takes while it lives, its store included.
uint64_t store_cost(const VARINFO& v) {
    const uint64_t data = v.type == V_BOOL_ARRAY ? words_for(v.size) * 8 : v.type == V_INT_ARRAY ? v.size * 4 : 0;
    return sizeof(STORE) + data;
}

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
    bool defined = false;     // by its PROCEDURE; until then known by a CALL
    uint64_t call_line = 0;   // its first CALL
    size_t first = 0;         // its statements in the program's
    uint32_t count = 0;
    size_t locals_first = 0;  // its own variables in the program's `locals`
    uint32_t locals_count = 0;
    uint32_t loops = 0;
    uint64_t frame_bytes = 0;  // what a call's frame takes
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
    size_t first;  // its declarations in the program's statements
    uint32_t count;
    uint32_t opened_by;  // the last procedure that uses it, once opened (a USES may name it twice)
    NAME_TABLE vars;     // indexes into the program's variables
};

// A value of Boolean-array kind: bit k of the value is at start + k (start - k when reversed). A
// constant's width is its significant bits.
struct BITVAL {
    const uint64_t* w = nullptr;
    uint64_t start = 0;
    uint64_t width = 0;
    bool reversed = false;
    bool constant = false;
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
    std::unordered_map<std::string, uint32_t> proc_index;  // procedures defined or called
    std::vector<DATA_BLOCK> datas;
    std::unordered_map<std::string, uint32_t> data_index;
    std::vector<ACTION> actions;
    NAMES names;
    BLOCKS<VARINFO> globals;
    BLOCKS<VARINFO> locals;  // each procedure's together
    BLOCKS<STMT> stmts;  // each procedure's and DATA block's together
    BLOCKS<STMT> inner;  // statements of IF ... THEN
    BLOCKS<EXPR> exprs;
    std::vector<BITCONST> consts;
    BLOCKS<uint64_t> small_consts;
    BLOCKS<LVAL> lvals;
    BLOCKS<PRINT_ITEM> prints;
    std::string text;  // PRINT's strings
    BLOCKS<SCAN> scans;
    BLOCKS<FOR_INFO> fors;
    BLOCKS<uint32_t> lists;  // the values of INTEGER arrays, the loops a GOTO ends
};

// Compiles the program as it is read, a statement at a time. A procedure that uses a block not
// yet defined is kept as text and compiled once the whole program is known; a CALL names a
// procedure that may come later.
class COMPILER {
public:
    COMPILER(READER& in, PROGRAM& program, uint64_t max_array_bits, BUDGET& budget)
        : m_in(in), m_p(program), m_max_array_bits(max_array_bits), m_budget(budget) {
        for (const char* k : KEYWORDS) m_keywords.insert(k);
        std::fill(std::begin(m_small), std::end(m_small), NONE);
    }

    void compile() {
        LEXER lexer(m_in, m_t, m_s, m_p.consts, m_p.small_consts, m_max_array_bits, m_budget, 1);
        m_lex = &lexer;
        enum { TOP, IN_PROC, IN_DATA } where = TOP;
        uint64_t open_line = 0;
        std::string open_name;
        RANGE r;
        while (next(r)) {
            const std::string& first = r.first;
            if (where == IN_PROC) {
                if (first == "PROCEDURE" || first == "DATA" || first == "ACTION" || first == "ENDDATA")
                    fail(r.line, "missing ENDPROC of PROCEDURE " + open_name + " (line " + std::to_string(open_line) + ")");
                if (!m_skimming) {
                    if (proc_statement(r)) where = TOP;
                    continue;
                }
                // A procedure compiled later: its text is kept, its statements are read for its end.
                drop_constants();
                if (first == "ENDPROC") {
                    expect_end(1, r.e, r);
                    m_in.stop_recording();
                    m_skimming = false;
                    where = TOP;
                }
                continue;
            }
            if (where == IN_DATA) {
                if (first == "ENDDATA") {
                    expect_end(1, r.e, r);
                    DATA_BLOCK& d = m_p.datas.back();
                    d.count = static_cast<uint32_t>(m_p.stmts.size() - d.first);
                    m_scope_first = NONE;
                    where = TOP;
                } else if (first == "PROCEDURE" || first == "DATA" || first == "ACTION" || first == "ENDPROC") {
                    fail(r.line, "missing ENDDATA of DATA " + open_name + " (line " + std::to_string(open_line) + ")");
                } else {
                    if (r.label) fail(r.line, "a label in a DATA block");
                    if (!is_word(0, r.e, "INTEGER") && !is_word(0, r.e, "BOOLEAN"))
                        fail(r.line, "a DATA block holds declarations only");
                    declare(r, nullptr);
                }
                continue;
            }
            if (first == "NOTE") {
                size_t n = 0;
                for (size_t t = 1; t < r.e; ++t, ++n)
                    if (m_t[t].kind != TK_STR && m_t[t].kind != TK_IDENT) fail(r.line, "NOTE takes strings or words");
                if (n < 1 || n > 2) fail(r.line, "NOTE takes one or two strings");
            } else if (first == "ACTION") {
                parse_action(r);
            } else if (first == "PROCEDURE") {
                const std::string name = name_at(1, r.e, r, "a procedure name");
                // A list of names, as long as the statement: charged as it grows.
                std::vector<std::string> uses;
                size_t t = 2;
                if (is_word(t, r.e, "USES")) {
                    ++t;
                    for (;;) {
                        std::string block = name_at(t, r.e, r, "a block name");
                        reserve_more(uses, 1, m_budget, r.line, COMPILED);
                        m_budget.charge(block.size(), r.line, COMPILED);
                        uses.push_back(std::move(block));
                        ++t;
                        if (!is_punct(t, r.e, P_COMMA)) break;
                        ++t;
                    }
                }
                expect_end(t, r.e, r);
                const uint32_t index = define_proc(name, r.line);
                where = IN_PROC;
                open_line = r.line;
                open_name = name;
                bool known = true;
                for (const std::string& u : uses) known = known && (m_p.data_index.count(u) || is_defined_proc(u));
                if (known) {
                    open_proc(index, uses);
                    m_budget.release(uses_bytes(uses));
                } else {
                    reserve_more(m_deferred, 1, m_budget, r.line, COMPILED);
                    m_deferred.push_back(DEFERRED{index, std::move(uses), m_lex->line(), std::string()});
                    m_consts_mark = m_p.consts.size();
                    m_small_mark = m_p.small_consts.size();
                    m_in.record(&m_deferred.back().text, m_lex->line_ptr());
                    m_skimming = true;
                }
            } else if (first == "DATA") {
                const std::string name = name_at(1, r.e, r, "a DATA block name");
                expect_end(2, r.e, r);
                if (is_defined_proc(name) || m_p.data_index.count(name))
                    fail(r.line, "DATA " + name + " has the name of another block");
                m_budget.charge(sizeof(DATA_BLOCK) + MAP_ENTRY + 2 * name.size(), r.line, COMPILED);
                reserve_more(m_p.datas, 1, m_budget, r.line, COMPILED);
                m_p.data_index[name] = static_cast<uint32_t>(m_p.datas.size());
                m_p.datas.push_back(DATA_BLOCK{name, r.line, m_p.stmts.size(), 0, NONE, {}});
                m_proc = NONE;
                m_scope_first = static_cast<uint32_t>(m_p.datas.size() - 1);
                where = IN_DATA;
                open_line = r.line;
                open_name = name;
            } else if (first == "ENDPROC" || first == "ENDDATA") {
                fail(r.line, first + " without its block");
            } else if (r.label) {
                fail(r.line, "a label outside a procedure");
            } else if (is_keyword(first)) {
                fail(r.line, "unsupported statement " + first + " outside a procedure");
            } else {
                fail(r.line, "a statement outside a PROCEDURE or DATA block");
            }
        }
        if (where == IN_PROC) fail(open_line, "missing ENDPROC of PROCEDURE " + open_name);
        if (where == IN_DATA) fail(open_line, "missing ENDDATA of DATA " + open_name);
        finish();
    }

private:
    // The statement at hand: its tokens, without its ';', are m_t's [0, e).
    struct RANGE {
        size_t e;
        uint64_t line;
        bool label;
        std::string first;  // the word it starts with (none for a label)
    };
    // A procedure compiled once the whole program is known: its text after its PROCEDURE statement.
    struct DEFERRED {
        uint32_t proc;
        std::vector<std::string> uses;  // the names its USES gives
        uint64_t line;  // where the text starts
        std::string text;
    };
    // What a USES list holds of the budget.
    static uint64_t uses_bytes(const std::vector<std::string>& uses) {
        uint64_t bytes = uses.capacity() * sizeof(std::string);
        for (const std::string& u : uses) bytes += u.size();
        return bytes;
    }
    struct LABEL {
        uint32_t at;    // the statement it names
        uint32_t loop;  // the innermost loop it lies in
    };
    struct GOTO_SRC {
        uint32_t ref;   // the statement, or LOCAL | the IF's inner statement
        uint32_t loop;  // the innermost loop it lies in
        std::string label;
    };
    struct FOR_OPEN {
        uint32_t info;  // in `fors`
        std::string name;
        uint64_t line;
    };

    bool next(RANGE& r) {
        uint64_t line = 0;
        bool label = false;
        if (!m_lex->next(line, label)) return false;
        r = RANGE{m_t.size(), line, label, !label && m_t[0].kind == TK_IDENT ? text(0) : std::string()};
        return true;
    }

    // A token's text; a constant's pos is its value's index, not text.
    std::string text(size_t t) const {
        if (m_t[t].kind == TK_PUNCT) return PUNCT_TEXT[m_t[t].p];
        if (m_t[t].kind == TK_HEX || m_t[t].kind == TK_BIN) return std::string();
        return m_s.substr(m_t[t].pos, m_t[t].len);
    }
    bool is_word(size_t t, size_t e, const char* w) const {
        return t < e && m_t[t].kind == TK_IDENT && m_t[t].len == std::strlen(w) && m_s.compare(m_t[t].pos, m_t[t].len, w) == 0;
    }
    bool is_punct(size_t t, size_t e, PUNCT p) const { return t < e && m_t[t].kind == TK_PUNCT && m_t[t].p == p; }
    bool is_keyword(const std::string& w) const { return m_keywords.count(w) != 0; }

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

    // Memory that compiling one procedure holds until its end.
    void hold(uint64_t bytes, uint64_t line) {
        m_budget.charge(bytes, line, COMPILED);
        m_held += bytes;
    }

    void drop_constants() {
        while (m_p.consts.size() > m_consts_mark) {
            m_budget.release(m_p.consts.back().charged);
            m_p.consts.pop_back();
        }
        m_p.small_consts.pop_to(m_small_mark, m_budget);
    }

    void parse_action(const RANGE& r) {
        ACTION a;
        a.name = name_at(1, r.e, r, "an action name");
        a.line = r.line;
        if (m_action_names.count(a.name)) fail(r.line, "ACTION " + a.name + " is defined twice");
        size_t t = 2;
        if (t < r.e && m_t[t].kind == TK_STR) ++t;
        if (!is_punct(t, r.e, P_ASSIGN)) fail(r.line, "ACTION needs '=' and its procedures");
        ++t;
        uint64_t bytes = sizeof(ACTION) + MAP_ENTRY + 2 * a.name.size();
        for (;;) {
            const std::string n = name_at(t, r.e, r, "a procedure name");
            ++t;
            int option = 0;
            if (is_word(t, r.e, "OPTIONAL")) option = 1, ++t;
            else if (is_word(t, r.e, "RECOMMENDED")) option = 2, ++t;
            bytes += sizeof(a.names[0]) + sizeof(ACTION_ITEM) + n.size();
            a.names.emplace_back(n, r.line);
            a.items.push_back(ACTION_ITEM{NONE, option});
            if (!is_punct(t, r.e, P_COMMA)) break;
            ++t;
        }
        expect_end(t, r.e, r);
        m_budget.charge(bytes, r.line, COMPILED);
        m_action_names.insert(a.name);
        reserve_more(m_p.actions, 1, m_budget, r.line, COMPILED);
        m_p.actions.push_back(std::move(a));
    }

    // ----- blocks

    // The names of the program's variables and of the procedure's own, for the tables that find them.
    auto global_name() const {
        return [this](uint32_t v) { return m_p.globals[v].name; };
    }
    auto local_name() const {
        return [this](uint32_t v) { return m_p.locals[m_p.procs[m_proc].locals_first + v].name; };
    }

    bool is_defined_proc(const std::string& n) const {
        const auto it = m_p.proc_index.find(n);
        return it != m_p.proc_index.end() && m_p.procs[it->second].defined;
    }
    bool is_block(const std::string& n) const { return m_p.data_index.count(n) != 0 || is_defined_proc(n); }

    // The procedure of that name, made known (not defined) by its first CALL.
    uint32_t proc_of(const std::string& n, uint64_t line) {
        const auto it = m_p.proc_index.find(n);
        if (it != m_p.proc_index.end()) return it->second;
        m_budget.charge(sizeof(PROC) + MAP_ENTRY + 2 * n.size(), line, COMPILED);
        reserve_more(m_p.procs, 1, m_budget, line, COMPILED);
        const uint32_t index = static_cast<uint32_t>(m_p.procs.size());
        m_p.procs.emplace_back();
        m_p.procs.back().name = n;
        m_p.procs.back().call_line = line;
        m_p.proc_index[n] = index;
        return index;
    }

    uint32_t define_proc(const std::string& n, uint64_t line) {
        const auto d = m_p.data_index.find(n);
        if (d != m_p.data_index.end())
            fail(m_p.datas[d->second].line, "DATA " + n + " has the name of another block");
        if (is_defined_proc(n)) fail(line, "PROCEDURE " + n + " is defined twice");
        const uint32_t index = proc_of(n, line);
        m_p.procs[index].defined = true;
        m_p.procs[index].line = line;
        return index;
    }

    // Starts compiling a procedure's statements: the variables it sees are its own and those of
    // the DATA blocks it uses. The first block's are found in its own table, the others' in one
    // table made for the procedure, so that neither opening it nor finding a name goes through
    // every block it uses.
    void open_proc(uint32_t index, const std::vector<std::string>& uses) {
        PROC& p = m_p.procs[index];
        m_scope_first = NONE;
        for (const std::string& u : uses) {
            const auto d = m_p.data_index.find(u);
            if (d == m_p.data_index.end()) {
                if (is_defined_proc(u)) continue;
                fail(p.line, "PROCEDURE " + p.name + " uses an unknown block " + u);
            }
            DATA_BLOCK& block = m_p.datas[d->second];
            if (block.opened_by == index) continue;
            block.opened_by = index;
            if (m_scope_first == NONE) {
                m_scope_first = d->second;
                continue;
            }
            block.vars.each([&](uint32_t v) {
                const std::string_view name = m_p.globals[v].name;
                const VARINFO* const seen = find_var(name);
                if (seen)
                    fail(p.line, std::string(name) + " of DATA " + block.name + " is already declared (line " +
                                     std::to_string(seen->line) + ")");
                m_scope_rest.insert(v, global_name(), m_budget, p.line);
            });
        }
        m_proc = index;
        p.first = m_p.stmts.size();
        p.locals_first = m_p.locals.size();
    }

    // The compiled procedures are complete: what is named before it is defined is checked.
    void finish() {
        for (DEFERRED& d : m_deferred) {
            SIM_SPAN_BUF source(d.text.data(), d.text.size());
            READER reader(source, m_budget);
            LEXER lexer(reader, m_t, m_s, m_p.consts, m_p.small_consts, m_max_array_bits, m_budget, d.line);
            m_lex = &lexer;
            open_proc(d.proc, d.uses);
            m_budget.release(uses_bytes(d.uses));
            std::vector<std::string>().swap(d.uses);
            RANGE r;
            bool ended = false;
            while (!ended && next(r)) ended = proc_statement(r);
            m_budget.release(d.text.capacity());
            std::string().swap(d.text);
        }
        m_lex = nullptr;
        for (const PROC& p : m_p.procs)
            if (!p.defined) fail(p.call_line, "CALL of an unknown procedure " + p.name);
        for (const BLOCKS<VARINFO>* vars : {&m_p.globals, &m_p.locals})
            for (size_t i = 0; i < vars->size(); ++i) {
                const VARINFO& v = (*vars)[i];
                if (is_block(std::string(v.name))) fail(v.line, std::string(v.name) + " is the name of a block");
            }
        for (ACTION& a : m_p.actions)
            for (size_t i = 0; i < a.names.size(); ++i) {
                const auto it = m_p.proc_index.find(a.names[i].first);
                if (it == m_p.proc_index.end() || !m_p.procs[it->second].defined)
                    fail(a.names[i].second, "ACTION " + a.name + " names an unknown procedure " + a.names[i].first);
                a.items[i].proc = it->second;
            }
    }

    // ----- scopes

    VARINFO* find_var(std::string_view n) {
        if (m_proc != NONE) {
            const uint32_t v = m_locals.find(n, local_name());
            if (v != NONE) return &m_p.locals[m_p.procs[m_proc].locals_first + v];
        }
        uint32_t v = m_scope_first == NONE ? NONE : m_p.datas[m_scope_first].vars.find(n, global_name());
        if (v == NONE) v = m_scope_rest.find(n, global_name());
        return v == NONE ? nullptr : &m_p.globals[v];
    }

    VARINFO& lookup(const std::string& n, const RANGE& r) {
        VARINFO* const v = find_var(n);
        if (!v) {
            if (is_keyword(n)) fail(r.line, "unexpected keyword " + n);
            fail(r.line, "'" + n + "' is not declared");
        }
        return *v;
    }

    // ----- expressions

    // Evaluation recurses through the tree: its height is bounded like the nesting of the text.
    uint32_t add_expr(EXPR e, uint64_t line) {
        uint32_t h = 0;
        if (e.a != NONE) h = std::max<uint32_t>(h, m_p.exprs[e.a].height);
        if (e.b != NONE) h = std::max<uint32_t>(h, m_p.exprs[e.b].height);
        if (h >= MAX_HEIGHT) fail(line, "an expression of more than " + std::to_string(MAX_HEIGHT) + " levels");
        e.height = static_cast<uint16_t>(h + 1);
        return m_p.exprs.push(e, m_budget, line);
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
            if (t >= e || m_t[t].kind != TK_PUNCT || level_of(static_cast<PUNCT>(m_t[t].p), op) != level) return lhs;
            ++t;
            const uint32_t rhs = parse_binary(t, e, r, level + 1, depth);
            if (is_bits(m_p.exprs[lhs].op) || is_bits(m_p.exprs[rhs].op))
                fail(r.line, "a Boolean array value in an integer expression");
            EXPR x;
            x.op = op;
            x.a = lhs;
            x.b = rhs;
            lhs = add_expr(x, r.line);
        }
    }

    uint32_t parse_unary(size_t& t, size_t e, const RANGE& r, int depth) {
        if (depth > MAX_DEPTH) fail(r.line, "an expression nested too deeply");
        if (t < e && m_t[t].kind == TK_PUNCT && (m_t[t].p == P_MINUS || m_t[t].p == P_BANG || m_t[t].p == P_TILDE)) {
            const PUNCT p = static_cast<PUNCT>(m_t[t++].p);
            const uint32_t a = parse_unary(t, e, r, depth + 1);
            if (is_bits(m_p.exprs[a].op)) fail(r.line, "a Boolean array value in an integer expression");
            EXPR x;
            x.op = p == P_MINUS ? E_NEG : p == P_BANG ? E_NOT : E_BNOT;
            x.a = a;
            return add_expr(x, r.line);
        }
        return parse_primary(t, e, r, depth);
    }

    // The expression that reads a whole variable: one for all statements that name it.
    uint32_t leaf(VARINFO& v, EOP op, uint64_t line) {
        if (v.leaf == NONE) {
            EXPR x;
            x.op = op;
            x.v = v.ref;
            v.leaf = add_expr(x, line);
        }
        return v.leaf;
    }

    uint32_t parse_primary(size_t& t, size_t e, const RANGE& r, int depth) {
        if (t >= e) fail(r.line, "a missing operand");
        const TOKEN k = m_t[t];
        if (k.kind == TK_NUM) {
            ++t;
            uint64_t v = 0;
            for (size_t i = 0; i < k.len; ++i) {
                v = v * 10 + static_cast<uint64_t>(m_s[k.pos + i] - '0');
                if (v > 2147483647u)
                    fail(r.line, "the literal " + m_s.substr(k.pos, k.len) + " is outside the 32-bit integer range");
            }
            EXPR x;
            x.op = E_NUM;
            x.v = static_cast<uint32_t>(v);
            // Small literals, the most frequent, are made once.
            if (v >= std::size(m_small)) return add_expr(x, r.line);
            if (m_small[v] == NONE) m_small[v] = add_expr(x, r.line);
            return m_small[v];
        }
        if (k.kind == TK_HEX || k.kind == TK_BIN) {
            ++t;
            // Constants are decoded as they are read: the token names its value.
            EXPR x;
            x.op = E_CONST;
            x.v = k.pos;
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
        VARINFO& v = lookup(n, r);
        ++t;
        if (v.type == V_INT || v.type == V_BOOL) {
            if (is_punct(t, e, P_LBRACK)) fail(r.line, n + " is not an array");
            return leaf(v, E_SCALAR, r.line);
        }
        if (!is_punct(t, e, P_LBRACK)) {
            if (v.type == V_INT_ARRAY) fail(r.line, "the INTEGER array " + n + " needs an index");
            return leaf(v, E_WHOLE, r.line);
        }
        ++t;
        const VREF ref = v.ref;
        const VTYPE type = v.type;
        const uint32_t i = parse_binary(t, e, r, 0, depth + 1);
        if (is_bits(m_p.exprs[i].op)) fail(r.line, "a Boolean array value as an index");
        if (is_punct(t, e, P_DOTDOT)) {
            ++t;
            const uint32_t j = parse_scalar(t, e, r);
            if (!is_punct(t, e, P_RBRACK)) fail(r.line, "expected ']', found " + describe(t, e));
            ++t;
            if (type != V_BOOL_ARRAY) fail(r.line, "a slice of the INTEGER array " + n);
            EXPR x;
            x.op = E_SLICE;
            x.v = ref;
            x.a = i;
            x.b = j;
            return add_expr(x, r.line);
        }
        if (!is_punct(t, e, P_RBRACK)) fail(r.line, "expected ']', found " + describe(t, e));
        ++t;
        EXPR x;
        x.op = type == V_INT_ARRAY ? E_INT_ELEM : E_BOOL_ELEM;
        x.v = ref;
        x.a = i;
        return add_expr(x, r.line);
    }

    // ----- targets

    uint32_t parse_lval(size_t& t, size_t e, const RANGE& r) {
        const std::string n = name_at(t, e, r, "a variable");
        VARINFO& v = lookup(n, r);
        ++t;
        LVAL l;
        l.var = v.ref;
        l.type = v.type;
        if (v.type == V_INT || v.type == V_BOOL || !is_punct(t, e, P_LBRACK)) {
            if (v.type == V_INT || v.type == V_BOOL) {
                if (is_punct(t, e, P_LBRACK)) fail(r.line, n + " is not an array");
                l.kind = L_SCALAR;
            } else {
                if (v.type == V_INT_ARRAY) fail(r.line, "the INTEGER array " + n + " needs an index");
                l.kind = L_WHOLE;
            }
            // The whole variable is one target for all statements that write it.
            if (v.target == NONE) v.target = m_p.lvals.push(l, m_budget, r.line);
            return v.target;
        }
        ++t;
        l.hi = parse_scalar(t, e, r);
        if (is_punct(t, e, P_DOTDOT)) {
            ++t;
            l.lo = parse_scalar(t, e, r);
            if (l.type != V_BOOL_ARRAY) fail(r.line, "a slice of the INTEGER array " + n);
            l.kind = L_SLICE;
        } else {
            l.kind = L_ELEM;
        }
        if (!is_punct(t, e, P_RBRACK)) fail(r.line, "expected ']', found " + describe(t, e));
        ++t;
        return m_p.lvals.push(l, m_budget, r.line);
    }

    bool lval_is_bits(uint32_t l) const { return m_p.lvals[l].kind == L_SLICE || m_p.lvals[l].kind == L_WHOLE; }

    // ----- declarations

    void add_statement(const STMT& s) { m_p.stmts.push(s, m_budget, s.line()); }

    // The index the next statement of the procedure gets.
    uint32_t here() const { return static_cast<uint32_t>(m_p.stmts.size() - m_p.procs[m_proc].first); }

    void declare(const RANGE& r, PROC* proc) {
        const bool boolean = is_word(0, r.e, "BOOLEAN");
        size_t t = 1;
        VARINFO v;
        const std::string name = name_at(t, r.e, r, "a variable name");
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
                fail(r.line, "the array " + name + " is larger than " + std::to_string(m_max_array_bits) + " bits");
            v.size = static_cast<uint32_t>(size);
            v.type = boolean ? V_BOOL_ARRAY : V_INT_ARRAY;
        } else {
            v.type = boolean ? V_BOOL : V_INT;
        }
        if (const VARINFO* seen = find_var(name))
            fail(r.line, name + " is already declared (line " + std::to_string(seen->line) + ")");
        if (is_block(name)) fail(r.line, name + " is the name of a block");

        STMT s;
        s.op = S_DECL;
        s.set_line(r.line);
        if (is_punct(t, r.e, P_ASSIGN)) {
            ++t;
            if (v.type == V_INT_ARRAY) {
                uint64_t given = 0;
                for (;;) {
                    const uint32_t value = parse_scalar(t, r.e, r);
                    const uint32_t at = m_p.lists.push(value, m_budget, r.line);
                    if (given++ == 0) s.x = at;
                    if (!is_punct(t, r.e, P_COMMA)) break;
                    ++t;
                }
                if (given != v.size)
                    fail(r.line, "the INTEGER array " + name + " of " + std::to_string(v.size) + " values is given " +
                                     std::to_string(given));
            } else if (v.type == V_BOOL_ARRAY) {
                s.a = parse_bits(t, r.e, r);
            } else {
                s.a = parse_scalar(t, r.e, r);
            }
        } else if (t < r.e) {
            fail(r.line, "unexpected " + describe(t, r.e) + " in a declaration");
        }
        expect_end(t, r.e, r);
        v.name = m_p.names.add(name, m_budget, r.line);
        if (proc) {
            const uint32_t own = static_cast<uint32_t>(m_p.locals.size() - proc->locals_first);
            v.ref = LOCAL | own;
            m_p.locals.push(v, m_budget, r.line);
            m_locals.insert(own, local_name(), m_budget, r.line);
            ++proc->locals_count;
        } else {
            v.ref = m_p.globals.push(v, m_budget, r.line, LOCAL);
            m_p.globals[v.ref].ref = v.ref;
            m_p.datas.back().vars.insert(v.ref, global_name(), m_budget, r.line);
        }
        s.b = v.ref;
        add_statement(s);
    }

    // ----- procedures

    // One statement of the procedure being compiled; true at its ENDPROC.
    bool proc_statement(const RANGE& r) {
        PROC& p = m_p.procs[m_proc];
        if (r.first == "ENDPROC") {
            expect_end(1, r.e, r);
            end_proc(r.line);
            return true;
        }
        if (r.label) {
            const std::string n = text(0);
            if (is_keyword(n)) fail(r.line, "the keyword " + n + " as a label");
            if (m_labels.count(n)) fail(r.line, "the label " + n + " is defined twice");
            hold(MAP_ENTRY + n.size(), r.line);
            m_labels[n] = LABEL{here(), innermost_loop()};
            return false;
        }
        if (is_word(0, r.e, "INTEGER") || is_word(0, r.e, "BOOLEAN")) {
            declare(r, &p);
            return false;
        }
        if (is_word(0, r.e, "FOR")) {
            const STMT s = parse_for(r);
            FOR_INFO& f = m_p.fors[s.x];
            f.at = here();
            f.slot = p.loops++;
            hold(sizeof(FOR_OPEN) + 2 * sizeof(uint32_t) + m_t[1].len, r.line);
            const uint32_t parent = innermost_loop();
            m_loop_parent.push_back(parent);
            m_loop_depth.push_back(parent == NONE ? 1 : m_loop_depth[parent] + 1);
            m_open.push_back(FOR_OPEN{s.x, text(1), r.line});
            add_statement(s);
            return false;
        }
        if (is_word(0, r.e, "NEXT")) {
            const std::string n = name_at(1, r.e, r, "the loop variable");
            expect_end(2, r.e, r);
            if (m_open.empty()) fail(r.line, "NEXT " + n + " without FOR");
            if (m_open.back().name != n)
                fail(r.line, "NEXT " + n + " closes FOR " + m_open.back().name + " (line " +
                                 std::to_string(m_open.back().line) + ")");
            STMT s;
            s.op = S_NEXT;
            s.set_line(r.line);
            s.x = m_open.back().info;
            m_p.fors[s.x].next = here();
            m_open.pop_back();
            add_statement(s);
            return false;
        }
        add_statement(parse_statement(r, 0, 0));
        return false;
    }

    uint32_t innermost_loop() const { return m_open.empty() ? NONE : m_p.fors[m_open.back().info].slot; }

    void end_proc(uint64_t end_line) {
        PROC& p = m_p.procs[m_proc];
        if (!m_open.empty())
            fail(m_open.back().line, "FOR " + m_open.back().name + " without NEXT before ENDPROC (line " +
                                         std::to_string(end_line) + ")");
        auto depth = [this](uint32_t loop) { return loop == NONE ? 0 : m_loop_depth[loop]; };
        for (size_t k = 0; k < m_gotos.size(); ++k) {
            const GOTO_SRC& g = m_gotos[k];
            STMT& s = (g.ref & LOCAL) ? m_p.inner[g.ref & ~LOCAL] : m_p.stmts[p.first + g.ref];
            const auto it = m_labels.find(g.label);
            if (it == m_labels.end()) fail(s.line(), "GOTO of an unknown label " + g.label);
            s.a = it->second.at;
            // A GOTO out of a loop's body ends the loop: its NEXT, reached again by a jump into the
            // body, finds no FOR in progress, and the FOR statement starts it afresh. Loops nest:
            // those ended are the GOTO's up to the first that holds the label too.
            uint32_t from = g.loop, to = it->second.loop;
            s.b = 0;
            auto end_loop = [&](uint32_t loop) {
                const uint32_t at = m_p.lists.push(loop, m_budget, s.line());
                if (s.b++ == 0) s.x = at;
            };
            while (depth(from) > depth(to)) {
                end_loop(from);
                from = m_loop_parent[from];
            }
            while (depth(to) > depth(from)) to = m_loop_parent[to];
            while (from != to) {
                end_loop(from);
                from = m_loop_parent[from];
                to = m_loop_parent[to];
            }
        }
        p.count = here();
        uint64_t bytes = sizeof(FRAME) + p.loops * sizeof(LOOP);
        for (uint32_t i = 0; i < p.locals_count; ++i) bytes += store_cost(m_p.locals[p.locals_first + i]);
        p.frame_bytes = bytes;
        m_labels = {};
        m_gotos.pop_to(0, m_budget);
        m_open = {};
        m_loop_parent = {};
        m_loop_depth = {};
        m_budget.release(m_locals.bytes());
        m_locals = {};
        m_scope_first = NONE;
        m_budget.release(m_scope_rest.bytes());
        m_scope_rest = {};
        m_budget.release(m_held);
        m_held = 0;
        m_proc = NONE;
    }

    STMT parse_for(const RANGE& r) {
        STMT s;
        s.op = S_FOR;
        s.set_line(r.line);
        FOR_INFO f;
        const std::string n = name_at(1, r.e, r, "a loop variable");
        const VARINFO& v = lookup(n, r);
        if (v.type != V_INT) fail(r.line, "the loop variable " + n + " is not an INTEGER");
        f.var = v.ref;
        if (!is_punct(2, r.e, P_ASSIGN)) fail(r.line, "FOR needs '='");
        size_t t = 3;
        f.start = parse_scalar(t, r.e, r);
        if (!is_word(t, r.e, "TO")) fail(r.line, "FOR needs TO, found " + describe(t, r.e));
        ++t;
        f.end = parse_scalar(t, r.e, r);
        if (is_word(t, r.e, "STEP")) {
            ++t;
            f.step = parse_scalar(t, r.e, r);
        }
        expect_end(t, r.e, r);
        s.x = m_p.fors.push(f, m_budget, r.line);
        return s;
    }

    // The end of the comma-separated part that starts at b (commas inside parentheses and brackets
    // are the part's own).
    size_t part_end(size_t b, size_t e) const {
        int depth = 0;
        for (size_t t = b; t < e; ++t) {
            if (m_t[t].kind != TK_PUNCT) continue;
            if (m_t[t].p == P_LPAREN || m_t[t].p == P_LBRACK) ++depth;
            else if (m_t[t].p == P_RPAREN || m_t[t].p == P_RBRACK) --depth;
            else if (m_t[t].p == P_COMMA && depth == 0) return t;
        }
        return e;
    }

    // Splits [b, e) into its comma-separated parts, the last of at most `most` holding the rest.
    std::vector<std::pair<size_t, size_t>> split_commas(size_t b, size_t e, size_t most) const {
        std::vector<std::pair<size_t, size_t>> parts;
        size_t start = b;
        for (;;) {
            const size_t end = parts.size() + 1 == most ? e : part_end(start, e);
            parts.emplace_back(start, end);
            if (end >= e) break;
            start = end + 1;
        }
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
    STMT parse_statement(const RANGE& r, size_t b, int depth) {
        // A statement takes a handful of parts at most: more are one part, which is refused.
        constexpr size_t MOST_PARTS = 8;
        STMT s;
        s.set_line(r.line);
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
            const STMT body = parse_statement(r, then + 1, depth + 1);
            s.b = m_p.inner.push(body, m_budget, r.line, LOCAL);
            if (body.op == S_GOTO) m_gotos[m_gotos.size() - 1].ref = LOCAL | s.b;
            return s;
        }
        if (first == "GOTO") {
            s.op = S_GOTO;
            const std::string n = name_at(b + 1, e, r, "a label");
            expect_end(b + 2, e, r);
            hold(n.size(), r.line);
            m_gotos.push(GOTO_SRC{here(), innermost_loop(), n}, m_budget, r.line);
            return s;
        }
        if (first == "CALL") {
            s.op = S_CALL;
            const std::string n = name_at(b + 1, e, r, "a procedure name");
            expect_end(b + 2, e, r);
            s.a = proc_of(n, r.line);
            return s;
        }
        if (first == "PRINT") {
            s.op = S_PRINT;
            s.b = 0;
            // Item by item (an empty one is refused): a PRINT may have many.
            for (size_t pb = b + 1, pe = b + 1; pe < e; pb = pe + 1) {
                pe = part_end(pb, e);
                PRINT_ITEM item;
                if (pe == pb + 1 && m_t[pb].kind == TK_STR) {
                    item.pos = m_p.text.size();
                    item.len = m_t[pb].len;
                    reserve_more(m_p.text, item.len, m_budget, r.line, COMPILED);
                    m_p.text.append(m_s, m_t[pb].pos, m_t[pb].len);
                } else {
                    item.expr = whole_scalar(pb, pe, r);
                }
                const uint32_t at = m_p.prints.push(item, m_budget, r.line);
                if (s.b++ == 0) s.a = at;
            }
            return s;
        }
        if (first == "WAIT") {
            s.op = S_WAIT;
            const auto parts = split_commas(b + 1, e, MOST_PARTS);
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
            const auto parts = split_commas(b + 1, e, MOST_PARTS);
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
            s.x = m_p.scans.push(sc, m_budget, r.line);
            return s;
        }
        if (first == "PREIR" || first == "POSTIR" || first == "PREDR" || first == "POSTDR") {
            s.op = S_PAD;
            s.x = first == "PREIR" ? 0 : first == "POSTIR" ? 1 : first == "PREDR" ? 2 : 3;
            const auto parts = split_commas(b + 1, e, MOST_PARTS);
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
        s.set_line(r.line);
        size_t t = b;
        s.x = parse_lval(t, r.e, r);
        if (!is_punct(t, r.e, P_ASSIGN)) fail(r.line, "expected '=', found " + describe(t, r.e));
        ++t;
        s.a = lval_is_bits(s.x) ? whole_bits(t, r.e, r) : whole_scalar(t, r.e, r);
        return s;
    }

    READER& m_in;
    PROGRAM& m_p;
    uint64_t m_max_array_bits;
    BUDGET& m_budget;
    LEXER* m_lex = nullptr;
    std::vector<TOKEN> m_t;  // the statement at hand
    std::string m_s;         // its tokens' text
    std::unordered_set<std::string> m_keywords;
    std::unordered_set<std::string> m_action_names;
    uint32_t m_small[256];  // the expressions of the literals 0 to 255, once made
    std::vector<DEFERRED> m_deferred;
    bool m_skimming = false;  // reading a deferred procedure's text
    size_t m_consts_mark = 0, m_small_mark = 0;
    // What the block being compiled sees.
    uint32_t m_proc = NONE;
    uint32_t m_scope_first = NONE;  // the DATA block being compiled, or the procedure's first
    NAME_TABLE m_scope_rest;        // the variables of the procedure's other blocks
    // What compiling one procedure holds until its end.
    NAME_TABLE m_locals;
    std::unordered_map<std::string, LABEL> m_labels;
    // Charged as each is added and never copied to grow: a procedure may hold a GOTO every few bytes
    // of its text.
    BLOCKS<GOTO_SRC> m_gotos;
    std::vector<FOR_OPEN> m_open;
    std::vector<uint32_t> m_loop_parent, m_loop_depth;  // by loop slot
    uint64_t m_held = 0;
};

// ---------------------------------------------------------------------------------------------
// Interpreter

struct EXIT_NOW {
    int32_t code;
};

class RUN {
public:
    RUN(PROGRAM& p, SIM_CHAIN& chain, uint32_t tck, SIM_JAM_RESULT& result,
        const std::function<void(const std::string&)>& sink, BUDGET& budget, uint64_t max_statements)
        : m_p(p), m_chain(chain), m_tck(tck), m_r(result), m_sink(sink), m_budget(budget),
          m_max_statements(max_statements) {
        for (int k = 0; k < 4; ++k) m_pad[k].count = 0;
    }

    void init_data() {
        // An array a constant initialises takes the constant's words when its declaration runs,
        // and what they hold of the budget: its own room is not made first (an image would be held
        // twice meanwhile).
        std::vector<bool> takes_constant(m_p.globals.size(), false);
        for (const DATA_BLOCK& d : m_p.datas)
            for (size_t k = 0; k < d.count; ++k) {
                const STMT& s = m_p.stmts[d.first + k];
                if (s.a != NONE && m_p.exprs[s.a].op == E_CONST && !(m_p.exprs[s.a].v & SMALL) &&
                    m_p.globals[s.b].type == V_BOOL_ARRAY)
                    takes_constant[s.b] = true;
            }
        uint64_t bytes = 0;
        for (size_t i = 0; i < m_p.globals.size(); ++i)
            bytes += takes_constant[i] ? sizeof(STORE) : store_cost(m_p.globals[i]);
        account(bytes, m_p.globals.size() == 0 ? 0 : m_p.globals[0].line, VARIABLES);
        m_globals.resize(m_p.globals.size());
        for (size_t i = 0; i < m_p.globals.size(); ++i) {
            if (takes_constant[i]) {
                m_globals[i].type = V_BOOL_ARRAY;
                m_globals[i].size = m_p.globals[i].size;
            } else {
                make_store(m_globals[i], m_p.globals[i]);
            }
        }
        for (const DATA_BLOCK& d : m_p.datas)
            for (size_t k = 0; k < d.count; ++k) {
                const STMT& s = m_p.stmts[d.first + k];
                m_line = s.line();
                ++m_r.statements;
                declare(s, true);
            }
    }

    void run_proc(uint32_t proc) {
        // The action calls it from no statement: what its variables take is its PROCEDURE's line.
        m_line = m_p.procs[proc].line;
        push(proc);
        while (!m_stack.empty()) {
            ACT& top = m_stack.back();
            const PROC& pr = m_p.procs[top.proc];
            if (top.pc >= pr.count) {
                pop();
                continue;
            }
            const STMT& s = m_p.stmts[pr.first + top.pc++];
            exec(s);
        }
    }

private:
    struct ACT {
        uint32_t proc;
        uint32_t pc;
        FRAME* frame;
    };

    void account(uint64_t bytes, uint64_t line, const char* what) { m_budget.charge(bytes, line, what); }

    // A scan's or a padding's buffer of at least n elements: what it grows by is charged before
    // it is made.
    template <class T>
    void room(std::vector<T>& v, size_t n) {
        if (n > v.capacity()) {
            account(static_cast<uint64_t>(n - v.capacity()) * sizeof(T), m_line, BUFFERS);
            v.reserve(n);
        }
    }

    static void make_store(STORE& st, const VARINFO& v) {
        st.type = v.type;
        st.size = v.size;
        st.scalar = 0;
        if (v.type == V_BOOL_ARRAY) st.bits.assign(words_for(v.size), 0);
        else if (v.type == V_INT_ARRAY) st.ints.reset(new int32_t[v.size]());
    }

    void push(uint32_t proc) {
        PROC& pr = m_p.procs[proc];
        if (m_stack.size() >= MAX_CALL_DEPTH)
            fail(m_line, "CALL of " + pr.name + ": more than " + std::to_string(MAX_CALL_DEPTH) + " calls in progress");
        std::unique_ptr<FRAME> f;
        if (!pr.pool.empty()) {
            f = std::move(pr.pool.back());
            pr.pool.pop_back();
            for (size_t i = 0; i < pr.locals_count; ++i) {
                STORE& st = f->stores[i];
                st.scalar = 0;
                std::fill(st.bits.begin(), st.bits.end(), 0);
                if (st.ints) std::fill(st.ints.get(), st.ints.get() + st.size, 0);
            }
            for (LOOP& l : f->loops) l.active = false;
        } else {
            account(pr.frame_bytes, m_line, VARIABLES);
            f = std::make_unique<FRAME>();
            f->stores.resize(pr.locals_count);
            for (size_t i = 0; i < pr.locals_count; ++i) make_store(f->stores[i], m_p.locals[pr.locals_first + i]);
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

    std::string name_of(VREF v) const {
        if (v & LOCAL) return std::string(m_p.locals[m_p.procs[m_stack.back().proc].locals_first + (v & ~LOCAL)].name);
        return std::string(m_p.globals[v].name);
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
        case E_NUM: return static_cast<int32_t>(e.v);
        case E_SCALAR: return store(e.v).scalar;
        case E_INT_ELEM: {
            STORE& st = store(e.v);
            return st.ints[index(e.v, e.a, st.size)];
        }
        case E_BOOL_ELEM: {
            STORE& st = store(e.v);
            return get_bit(st.bits.data(), index(e.v, e.a, st.size)) ? 1 : 0;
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
            v.constant = true;
            if (e.v & SMALL) {
                v.w = &m_p.small_consts[e.v & ~SMALL];
                v.width = significant(*v.w);
            } else {
                v.w = m_p.consts[e.v].words.data();
                v.width = m_p.consts[e.v].sig;
            }
            return v;
        }
        STORE& st = store(e.v);
        v.w = st.bits.data();
        v.owner = &st;
        if (e.op == E_WHOLE) {
            v.width = st.size;
            return v;
        }
        slice(e.v, st, e.a, e.b, v.start, v.width, v.reversed);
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
        if (v.constant) return k < v.width && get_bit(v.w, k);
        return get_bit(v.w, v.reversed ? v.start - k : v.start + k);
    }

    // The low `n` bits of a value into dst from bit `at`; a value of fewer bits is an error, and
    // a constant with a set bit at or past n too.
    void read_bits(const BITVAL& v, uint64_t n, uint64_t* dst, uint64_t at, const char* what) {
        if (v.constant) {
            if (v.width > n)
                fail(m_line, std::string("the ") + what + " constant is wider than " + std::to_string(n) + " bits");
            copy_bits(dst, at, v.w, 0, v.width);
            fill_bits(dst, at + v.width, n - v.width, false);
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
            if (v.width > d.width)
                fail(m_line, "a constant of " + std::to_string(v.width) + " significant bits into " +
                                 std::to_string(d.width) + " bits");
            if (!d.reversed) {
                copy_bits(d.st->bits.data(), d.start, v.w, 0, v.width);
                fill_bits(d.st->bits.data(), d.start + v.width, d.width - v.width, false);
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
        STORE& st = store(s.b);
        if (st.type == V_INT_ARRAY) {
            if (s.x == NONE) std::fill(st.ints.get(), st.ints.get() + st.size, 0);
            else
                for (size_t i = 0; i < st.size; ++i) st.ints[i] = eval(m_p.lists[s.x + i]);
            return;
        }
        if (st.type == V_BOOL_ARRAY) {
            if (s.a == NONE) {
                std::fill(st.bits.begin(), st.bits.end(), 0);
                return;
            }
            const EXPR& e = m_p.exprs[s.a];
            if (once && e.op == E_CONST && !(e.v & SMALL)) {
                // A DATA block's constant is read once: its words become the array's (no second copy
                // of a large image).
                BITCONST& c = m_p.consts[e.v];
                if (c.sig > st.size)
                    fail(m_line, "a constant of " + std::to_string(c.sig) + " significant bits into " +
                                     std::to_string(st.size) + " bits");
                const size_t words = words_for(st.size);
                if (words > c.words.capacity())
                    account(static_cast<uint64_t>(words - c.words.capacity()) * 8, m_line, VARIABLES);
                c.words.resize(words, 0);
                st.bits.swap(c.words);
                c.words.clear();
                c.words.shrink_to_fit();
                c.sig = 0;
                c.charged = 0;
                return;
            }
            assign_bits(DEST{&st, 0, st.size, false}, bits_of(s.a));
            return;
        }
        const int32_t v = s.a == NONE ? 0 : eval(s.a);
        set_scalar(st, st.type, v, s.b);
    }

    // ----- statements

    void exec(const STMT& s) {
        m_line = s.line();
        if (++m_r.statements > m_max_statements && m_max_statements != 0)
            fail(m_line, "more than " + std::to_string(m_max_statements) + " statements executed");
        switch (s.op) {
        case S_NOP: return;
        case S_LET: let(s); return;
        case S_DECL: declare(s, false); return;
        case S_IF:
            if (eval(s.a) != 0) exec(m_p.inner[s.b]);
            return;
        case S_FOR: {
            const FOR_INFO& f = m_p.fors[s.x];
            const int32_t start = eval(f.start);
            const int32_t end = eval(f.end);
            const int32_t step = f.step == NONE ? 1 : eval(f.step);
            if (step == 0) fail(m_line, "FOR with STEP 0");
            STORE& v = store(f.var);
            v.scalar = start;
            LOOP& l = m_stack.back().frame->loops[f.slot];
            l.end = end;
            l.step = step;
            l.active = true;
            if (step > 0 ? start > end : start < end) {
                l.active = false;
                m_stack.back().pc = f.next + 1;
            }
            return;
        }
        case S_NEXT: {
            const FOR_INFO& f = m_p.fors[s.x];
            LOOP& l = m_stack.back().frame->loops[f.slot];
            if (!l.active) fail(m_line, "NEXT " + name_of(f.var) + " without its FOR");
            STORE& v = store(f.var);
            v.scalar = checked(static_cast<int64_t>(v.scalar) + l.step);
            if (l.step > 0 ? v.scalar > l.end : v.scalar < l.end) {
                l.active = false;
                return;
            }
            m_stack.back().pc = f.at + 1;
            return;
        }
        case S_GOTO: {
            // Leaving loops by GOTO ends them; entering one does not start it.
            for (uint32_t k = 0; k < s.b; ++k) m_stack.back().frame->loops[m_p.lists[s.x + k]].active = false;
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
        for (uint32_t k = 0; k < s.b; ++k) {
            const PRINT_ITEM& item = m_p.prints[s.a + k];
            if (item.expr == NONE) line.append(m_p.text, item.pos, item.len);
            else line += std::to_string(eval(item.expr));
        }
        // A host that takes the lines as they come is not kept waiting for them in memory; without
        // one they are kept, and count with the variables.
        if (m_sink) {
            m_sink(line);
            return;
        }
        account(sizeof(std::string) + line.size(), m_line, KEPT_LINES);
        m_r.printed.push_back(std::move(line));
    }

    void wait(const STMT& s) {
        uint64_t cycles = 0;
        if (s.a != NONE) {
            const int32_t c = eval(s.a);
            if (c < 0) fail(m_line, "WAIT of " + std::to_string(c) + " CYCLES");
            cycles = static_cast<uint64_t>(c);
        }
        if (s.b != NONE) {
            const int32_t us = eval(s.b);
            if (us < 0) fail(m_line, "WAIT of " + std::to_string(us) + " USEC");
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
        if (n < 0) fail(m_line, "padding of " + std::to_string(n) + " bits");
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
    BUDGET& m_budget;
    uint64_t m_max_statements;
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
        BUDGET budget(m_max_memory == 0 ? ~uint64_t{0} : m_max_memory);
        PROGRAM program;
        READER reader(source, budget);
        COMPILER(reader, program, m_max_array_bits, budget).compile();
        const ACTION* chosen = nullptr;
        if (action.empty()) {
            if (program.actions.empty()) fail(0, "the program has no action");
            if (program.actions.size() != 1)
                fail(0, "the program has " + std::to_string(program.actions.size()) + " actions: name one");
            chosen = &program.actions.front();
        } else {
            for (const ACTION& a : program.actions)
                if (a.name == action) chosen = &a;
            if (!chosen) fail(0, "the program has no ACTION " + action);
        }
        RUN run(program, m_chain, m_tck_hz, r, m_print, budget, m_max_statements);
        try {
            run.init_data();
            for (size_t i = 0; i < chosen->items.size(); ++i) {
                const std::string& name = chosen->names[i].first;
                bool go = chosen->items[i].option != 1;
                const auto it = m_enabled.find(name);
                if (chosen->items[i].option != 0 && it != m_enabled.end()) go = it->second;
                if (go) run.run_proc(chosen->items[i].proc);
            }
        } catch (const EXIT_NOW& e) {
            r.exit_code = e.code;
        }
    } catch (const FAILURE& f) {
        r.ok = false;
        r.line = f.line;
        r.message = f.message;
        r.over_budget = f.budget;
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
