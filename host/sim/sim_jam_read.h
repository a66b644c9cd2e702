// Internal to the JAM player (sim_jam_player.cpp and its stages), never included elsewhere.
// Reading: the program text a chunk at a time, and its statements as tokens for compiling.
#pragma once
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "sim_jam_budget.h"
#include "sim_jam_program.h"

namespace sim_jam {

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
inline const char* const PUNCT_TEXT[] = {"",  ",",  "=",  "[",  "]",  "(",  ")",  "..", ":",  "+",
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
inline constexpr size_t MAX_TOKEN_TEXT = (size_t{1} << 24) - 1;

// ---------------------------------------------------------------------------------------------
// Reading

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
    bool next(uint64_t& start, bool& label);

private:
    enum { END, SEMI, TOKEN_ADDED };

    void add(TK kind, PUNCT p, size_t pos, size_t len);
    void add_char(char c);
    // A word, number or string's text from `b` on, ended.
    void add_text(TK kind, size_t b);

    int token();

    // A "$" or "#" constant, `c` taken: its digits may go on across blanks and lines; it ends
    // before anything else.
    int constant(int c);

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

}  // namespace sim_jam
