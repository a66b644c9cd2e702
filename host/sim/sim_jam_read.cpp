/*
 * Turns program text into the tokens of one statement at a time. LEXER::next calls token() until
 * it meets a ';', a leading 'name:' label or the end of the text. token() skips blanks and '
 * comments, counts lines, and appends each word, number or string to the shared text and each
 * token to the shared token list, charging the budget before either grows. '$' (hex) and '#'
 * (binary) constants go to constant(), which scans the reader's buffer directly and packs the
 * digits through DIGITS. A result of more than 64 significant bits stays in the constant list; a
 * smaller one moves to the small-constant blocks and gives back its charge.
 */
#include "sim_jam_read.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sim_text.h"

namespace sim_jam {
namespace {

// Narrows pos and len into the token's fields; add_char keeps the text within 32-bit positions and
// add_text keeps a length within MAX_TOKEN_TEXT before this is reached.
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

// A constant's digits as they arrive, most significant first, packed into the bytes of its words;
// decode() turns them into the value, bit 0 first. Leading zeros are not kept, so a constant costs
// the room of its significant bits whatever zeros precede them.
class DIGITS {
public:
    // Clears any words the constant already held; a nonzero expected_bits reserves its words plus
    // one at once, charged through room.
    DIGITS(BITCONST& c, unsigned width, uint64_t expected_bits, BUDGET& budget, uint64_t line)
        : m_c(c), m_width(width), m_budget(budget), m_line(line) {
        m_c.words.clear();
        // A constant that initialises an array takes the array's room at once, without regrowing.
        if (expected_bits) room(words_for(expected_bits) + 1);
    }
    uint64_t bits() const { return m_bits; }

    // Zero digits are dropped until the first nonzero one, so m_bits stays 0 through them. Each
    // digit shifts into the accumulator, and once eight or more bits wait, the top eight leave as
    // one byte, so at most seven stay pending. Example, hex 1F3: 1 then F emit byte 0x1F, and 3
    // stays as four pending bits.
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

    // Flushes the pending bits as a last byte with `pad` zero bits below, then turns the
    // most-significant-first byte string into little-endian words. Continuing 1F3: the bytes are
    // 1F 30 with pad 4; reversed they are 30 1F; shifted down by four they become F3 01, which is
    // 0x1F3. Trailing zero words are dropped, so sig counts up to the top word's highest set bit.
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
        // The charge is recorded on the constant so that a constant ending up small can hand it
        // back through release.
        m_c.charged += static_cast<uint64_t>(words - w.capacity()) * 8;
        w.reserve(words);
    }
    void put(uint8_t byte) {
        std::vector<uint64_t>& w = m_c.words;
        if (m_n == w.size() * 8) {
            // Within what was reserved first; beyond it the words double (from one: a program may
            // hold many small constants).
            size_t grow = std::max<size_t>(w.size() * 2, 1);
            // With three words reserved, the size goes 1, 2, 3 without new charges, then 6. Added
            // words are zeroed, so bytes past m_n read as zero in decode.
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
    // Only the low m_acc_bits bits are still pending; the bits above them were already emitted and
    // are cut off by the byte cast.
    uint32_t m_acc = 0;
    unsigned m_acc_bits = 0;
    size_t m_n = 0;  // bytes put
};

// Ends a line at CR, LF or CR LF, `c` (already taken) being CR or LF; true when it was one.
inline bool line_end(int c, READER& in) {
    // A CR followed by an LF counts as one line end, and a lone CR counts as one too.
    if (c == '\r') {
        if (in.peek() == '\n') in.get();
        return true;
    }
    return c == '\n';
}

}  // namespace

// Tokens and text are cleared first, so a token's pos indexes this statement's text alone. A
// statement whose first two tokens are a name and ':' returns at once as a label, without waiting
// for a ';', and the ':' is dropped; `start` is the line of the first token.
bool LEXER::next(uint64_t& start, bool& label) {
    m_t.clear();
    m_s.clear();
    for (;;) {
        const int got = token();
        if (got == END) break;
        if (got == SEMI) {
            // A ';' with no tokens before it is an error, not a skipped statement.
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
    // Tokens left at the end of the text without a ';' are an error, reported at the line where
    // they began.
    if (!m_t.empty()) fail(start, "the last statement has no ';'");
    return false;
}

void LEXER::add(TK kind, PUNCT p, size_t pos, size_t len) {
    reserve_more(m_t, 1, m_budget, m_line, COMPILED);
    m_t.push_back(make_token(kind, p, pos, len));
}

void LEXER::add_char(char c) {
    // Token positions are 32-bit, so the statement's text must stay within that range.
    if (m_s.size() >= UINT32_MAX)
        fail(m_line, "a statement of more than 4294967295 characters of words and strings");
    reserve_more(m_s, 1, m_budget, m_line, COMPILED);
    m_s.push_back(c);
}

void LEXER::add_text(TK kind, size_t b) {
    // The token's len field holds 24 bits.
    if (m_s.size() - b > MAX_TOKEN_TEXT)
        fail(m_line, "a word, number or string of more than " + std::to_string(MAX_TOKEN_TEXT) + " characters");
    add(kind, P_NONE, b, m_s.size() - b);
}

int LEXER::token() {
    READER& in = m_in;
    // Punctuation tokens carry no text (pos and len are 0); `len` only says how many characters
    // the token spans, the first already taken.
    auto punct = [&](PUNCT p, size_t len) {
        add(TK_PUNCT, p, 0, 0);
        for (size_t k = 1; k < len; ++k) in.get();
        return TOKEN_ADDED;
    };
    for (;;) {
        const int c = in.get();
        if (c == EOF) return END;
        // Line ends are taken here so m_line counts CR, LF and CR LF alike. A ' comment stops
        // before its line end so that this branch counts it on the next pass.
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
        // Set only after blanks and comments are skipped, so it is the line of the token itself.
        m_token_line = m_line;
        if (c == ';') return SEMI;
        if (c == '"') {
            const size_t b = m_s.size();
            for (;;) {
                const int k = in.peek();
                // A string may not span lines or run into the end of the text; its quotes are not
                // stored in the text.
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
            // A digit run followed directly by a letter or '_', as in 12ab, is rejected rather
            // than split into two tokens.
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
        // Two-character operators are chosen by peeking at the next character, so '<=' and '<<'
        // are tried before '<'.
        case '=': return d == '=' ? punct(P_EQ, 2) : punct(P_ASSIGN, 1);
        case '!': return d == '=' ? punct(P_NE, 2) : punct(P_BANG, 1);
        case '<': return d == '=' ? punct(P_LE, 2) : d == '<' ? punct(P_SHL, 2) : punct(P_LT, 1);
        case '>': return d == '=' ? punct(P_GE, 2) : d == '>' ? punct(P_SHR, 2) : punct(P_GT, 1);
        case '&': return d == '&' ? punct(P_ANDAND, 2) : punct(P_AMP, 1);
        case '|': return d == '|' ? punct(P_OROR, 2) : punct(P_BAR, 1);
        default: {
            const unsigned char u = static_cast<unsigned char>(c);
            std::ostringstream m;
            // Printable ASCII is quoted as it is; any other byte is shown in hex.
            if (u >= 0x20 && u < 0x7F) m << "unexpected character '" << static_cast<char>(c) << "'";
            else m << "unexpected character 0x" << std::hex << static_cast<unsigned>(u);
            fail(m_line, m.str());
        }
        }
    }
}

int LEXER::constant(int c) {
    READER& in = m_in;
    const bool hex = c == '$';
    const uint64_t start_line = m_line;
    // `BOOLEAN a[n] = $...`: the constant is (at most) n bits.
    uint64_t expected = 0;
    // When the tokens so far end in '[', a number, ']', '=', that number is the size the constant
    // is expected to fill. Parsing stops once the value passes m_max_bits, so a long digit string
    // cannot overflow, and the result is capped. Example: a[4096] = $... gives 4096.
    const size_t n = m_t.size();
    if (n >= 4 && m_t[n - 1].p == P_ASSIGN && m_t[n - 2].p == P_RBRACK && m_t[n - 3].kind == TK_NUM &&
        m_t[n - 4].p == P_LBRACK) {
        for (size_t k = 0; k < m_t[n - 3].len && expected <= m_max_bits; ++k)
            expected = expected * 10 + static_cast<uint64_t>(m_s[m_t[n - 3].pos + k] - '0');
        expected = std::min(expected, m_max_bits);
    }
    // A large constant's index must stay below the SMALL tag, which marks small constants in token
    // positions.
    if (m_consts.size() >= SMALL) fail(start_line, "a program of more than 2147483647 large constants");
    reserve_more(m_consts, 1, m_budget, start_line, COMPILED);
    m_consts.emplace_back();
    DIGITS digits(m_consts.back(), hex ? 4 : 1, expected, m_budget, start_line);
    bool any = false, blank = false;
    // A hex constant's first digit counts four bits even when it holds only one significant bit,
    // so hex gets three bits of slack here; the exact check on sig follows decoding.
    const uint64_t limit = m_max_bits + (hex ? 3 : 0);
    for (;;) {
        // Digits are read straight from the reader's current chunk instead of one get() at a time;
        // `blank` records whether whitespace followed the last digit.
        if (!in.refill()) break;
        const char* p = in.cur;
        const char* const e = in.end;
        bool stop = false, synced = false;
        while (p < e) {
            const char d = *p;
            const int v = hex ? sim_hex_digit(d) : (d == '0' || d == '1') ? d - '0' : -1;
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
                    // in.cur is already past the line end, so it must not be reset to p after the
                    // loop.
                    synced = true;
                    break;
                }
            } else {
                stop = true;
                break;
            }
        }
        if (!synced) in.cur = p;
        // Checked after each chunk, so an over-long constant fails before the whole of it is
        // stored.
        if (digits.bits() > limit) fail(start_line, "a constant wider than the largest array");
        if (stop) break;
    }
    if (!any) fail(start_line, std::string("'") + static_cast<char>(c) + "' without digits");
    const int next = in.peek();
    // A letter directly after the digits, with no blank between them (as in $1G), is an error
    // rather than the start of a new token.
    if (!blank && next != EOF && is_ident_char(static_cast<char>(next)))
        fail(m_line, std::string("'") + static_cast<char>(next) + "' is not a " + (hex ? "hexadecimal" : "binary") +
                         " digit");
    digits.decode();
    BITCONST& value = m_consts.back();
    if (value.sig > m_max_bits) fail(start_line, "a constant wider than the largest array");
    // The constant may have run over several lines; its token is dated to the line where it began.
    m_token_line = start_line;
    // A constant of more than 64 significant bits stays in m_consts, and the token's pos is its
    // index there.
    if (value.sig > 64) {
        add(hex ? TK_HEX : TK_BIN, P_NONE, m_consts.size() - 1, 0);
        return TOKEN_ADDED;
    }
    const uint64_t word = value.words.empty() ? 0 : value.words[0];
    // A constant that fits one word gives back its charged room and leaves m_consts. Its value
    // goes to m_small, and the token's pos is SMALL or'ed with the index m_small.push returns.
    m_budget.release(value.charged);
    m_consts.pop_back();
    add(hex ? TK_HEX : TK_BIN, P_NONE, SMALL | m_small.push(word, m_budget, start_line, SMALL), 0);
    return TOKEN_ADDED;
}

}  // namespace sim_jam
