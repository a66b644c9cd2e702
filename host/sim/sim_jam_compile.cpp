/*
 * Compiles JAM program text into the PROGRAM's tables of statements, expressions, targets, loops,
 * scans and print items as it is read, a statement at a time, and charges what it keeps to the
 * BUDGET. compile() pulls each statement from a LEXER into m_t and m_s and sends it by where it
 * stands: top-level NOTE, ACTION, PROCEDURE and DATA; declarations inside a DATA block;
 * proc_statement inside a procedure. A procedure whose USES names a block not yet read is recorded
 * as text and compiled by finish() after the whole program is read. finish() then checks the names
 * that may be used before they are defined. Per-procedure state (labels, GOTOs, open FORs, the
 * loop tree, the local name table) is resolved and released by end_proc at each ENDPROC.
 */
#include "sim_jam_compile.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sim_text.h"

namespace sim_jam {
namespace {

// Nesting of parentheses, unary operators and IF ... THEN IF within one statement.
constexpr int MAX_DEPTH = 200;
// Levels of an expression's operators.
constexpr uint32_t MAX_HEIGHT = 1000;

// Words reserved from names: name_at refuses them as names, and parse_statement treats a statement
// that starts with one as a statement rather than an assignment. The TAP state names and function
// names are listed too, so they cannot name variables, labels or blocks.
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

// Compiles the program as it is read, a statement at a time. A procedure that uses a block not
// yet defined is kept as text and compiled once the whole program is known; a CALL names a
// procedure that may come later.
class COMPILER {
public:
    COMPILER(READER& in, PROGRAM& program, uint64_t max_array_bits, BUDGET& budget)
        : m_in(in), m_p(program), m_max_array_bits(max_array_bits), m_budget(budget) {
        // Filling m_small with NONE lets parse_primary make each small literal's expression only
        // on its first use.
        for (const char* k : KEYWORDS) m_keywords.insert(k);
        std::fill(std::begin(m_small), std::end(m_small), NONE);
    }

    void compile() {
        LEXER lexer(m_in, m_t, m_s, m_p.consts, m_p.small_consts, m_max_array_bits, m_budget, 1);
        // The lexer lives on this stack frame: m_lex is valid only within compile(), and finish()
        // points it at lexers of its own before clearing it.
        m_lex = &lexer;
        // Which block the statements being read belong to; any statement that opens or closes a
        // block must match this state.
        enum { TOP, IN_PROC, IN_DATA } where = TOP;
        uint64_t open_line = 0;
        std::string open_name;
        RANGE r;
        while (next(r)) {
            const std::string& first = r.first;
            if (where == IN_PROC) {
                // Another block opener inside a procedure can only mean its ENDPROC is missing, so
                // the error names the open procedure and its line.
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
                    // Recording ends here, before any later PROCEDURE can grow m_deferred, so the
                    // pointer to m_deferred.back().text that record() received stays valid
                    // throughout.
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
                    // d.first was the statement count at DATA, so the difference is the number of
                    // S_DECL statements the block's declarations added.
                    d.count = static_cast<uint32_t>(m_p.stmts.size() - d.first);
                    // Clearing the scope stops find_var from seeing this block's variables once
                    // its ENDDATA is read.
                    m_scope_first = NONE;
                    where = TOP;
                } else if (first == "PROCEDURE" || first == "DATA" || first == "ACTION" || first == "ENDPROC") {
                    fail(r.line, "missing ENDDATA of DATA " + open_name + " (line " + std::to_string(open_line) + ")");
                } else {
                    if (r.label) fail(r.line, "a label in a DATA block");
                    if (!is_word(0, r.e, "INTEGER") && !is_word(0, r.e, "BOOLEAN"))
                        fail(r.line, "a DATA block holds declarations only");
                    // A null procedure makes declare add a global variable to the DATA block being
                    // compiled.
                    declare(r, nullptr);
                }
                continue;
            }
            if (first == "NOTE") {
                size_t n = 0;
                // n counts every token after NOTE, so the check that follows allows exactly one or
                // two; NOTE adds nothing to the program.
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
                        // The USES list is charged as it grows; uses_bytes() later gives back the
                        // same amount once the list is consumed, here or in finish().
                        reserve_more(uses, 1, m_budget, r.line, COMPILED);
                        m_budget.charge(block.size(), r.line, COMPILED);
                        uses.push_back(std::move(block));
                        ++t;
                        if (!is_punct(t, r.e, P_COMMA)) break;
                        ++t;
                    }
                }
                expect_end(t, r.e, r);
                // define_proc refuses a name already defined and reuses the entry that an earlier
                // CALL may have made.
                const uint32_t index = define_proc(name, r.line);
                where = IN_PROC;
                open_line = r.line;
                open_name = name;
                bool known = true;
                // The procedure is compiled now only if every name its USES gives is already a
                // DATA block or a defined procedure. Example: PROCEDURE P USES D, with D's DATA
                // block later in the text, is deferred.
                for (const std::string& u : uses) known = known && (m_p.data_index.count(u) || is_defined_proc(u));
                if (known) {
                    open_proc(index, uses);
                    m_budget.release(uses_bytes(uses));
                } else {
                    // A deferred procedure keeps its USES list and the line its text starts on,
                    // and the constant marks let drop_constants undo what skimming decodes.
                    reserve_more(m_deferred, 1, m_budget, r.line, COMPILED);
                    m_deferred.push_back(DEFERRED{index, std::move(uses), m_lex->line(), std::string()});
                    m_consts_mark = m_p.consts.size();
                    m_small_mark = m_p.small_consts.size();
                    // From the lexer's current position on, the reader copies the text into the
                    // DEFERRED, and m_skimming makes the IN_PROC branch read only for ENDPROC.
                    m_in.record(&m_deferred.back().text, m_lex->line_ptr());
                    m_skimming = true;
                }
            } else if (first == "DATA") {
                const std::string name = name_at(1, r.e, r, "a DATA block name");
                expect_end(2, r.e, r);
                // Block names are unique across DATA blocks and defined procedures; define_proc
                // checks the reverse order.
                if (is_defined_proc(name) || m_p.data_index.count(name))
                    fail(r.line, "DATA " + name + " has the name of another block");
                // The charge counts the block, its map entry and its name twice, once as the map's
                // key and once inside the block.
                m_budget.charge(sizeof(DATA_BLOCK) + MAP_ENTRY + 2 * name.size(), r.line, COMPILED);
                reserve_more(m_p.datas, 1, m_budget, r.line, COMPILED);
                // The index is taken before push_back, so it is the position the new block gets.
                m_p.data_index[name] = static_cast<uint32_t>(m_p.datas.size());
                m_p.datas.push_back(DATA_BLOCK{name, r.line, m_p.stmts.size(), 0, NONE, {}});
                // With no procedure open, find_var sees only this block's table, so duplicate
                // declarations within the block are caught.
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
        // Only once the whole text is read can deferred procedures be compiled and forward names
        // be checked.
        finish();
    }

private:
    // The statement at hand: its tokens, without its ';', are m_t's [0, e).
    struct RANGE {
        // e is m_t.size(), the count of the statement's tokens.
        size_t e;
        uint64_t line;
        bool label;
        // Empty for a label or for a statement whose first token is not a word.
        std::string first;  // the word it starts with (none for a label)
    };
    // A procedure compiled once the whole program is known: its text after its PROCEDURE statement.
    struct DEFERRED {
        uint32_t proc;
        std::vector<std::string> uses;  // the names its USES gives
        // Passed to the lexer that reads the text again, so errors carry the lines of the original
        // program.
        uint64_t line;  // where the text starts
        std::string text;
    };
    // What a USES list holds of the budget.
    static uint64_t uses_bytes(const std::vector<std::string>& uses) {
        // Counts capacity rather than size, to match the charges that reserve_more made while the
        // list grew.
        uint64_t bytes = uses.capacity() * sizeof(std::string);
        for (const std::string& u : uses) bytes += u.size();
        return bytes;
    }
    struct LABEL {
        // An index relative to the procedure's first statement: the statement that follows the
        // label.
        uint32_t at;    // the statement it names
        // The slot of the innermost open FOR where the label stands, or NONE outside every loop.
        uint32_t loop;  // the innermost loop it lies in
    };
    struct GOTO_SRC {
        // here() at the GOTO; when the GOTO is an IF's body, parse_statement replaces it with
        // LOCAL | its index in m_p.inner.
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
        // first is filled only for a statement that starts with a word and is not a label; the
        // line and label flag come from the lexer.
        r = RANGE{m_t.size(), line, label, !label && m_t[0].kind == TK_IDENT ? text(0) : std::string()};
        return true;
    }

    // A token's text; a constant's pos is its value's index, not text.
    std::string text(size_t t) const {
        // A constant's pos indexes its decoded value, so it has no text and yields an empty
        // string.
        if (m_t[t].kind == TK_PUNCT) return PUNCT_TEXT[m_t[t].p];
        if (m_t[t].kind == TK_HEX || m_t[t].kind == TK_BIN) return std::string();
        return m_s.substr(m_t[t].pos, m_t[t].len);
    }
    bool is_word(size_t t, size_t e, const char* w) const {
        // Compares in place against m_s, so testing for a keyword builds no string.
        return t < e && m_t[t].kind == TK_IDENT && m_t[t].len == std::strlen(w) && m_s.compare(m_t[t].pos, m_t[t].len, w) == 0;
    }
    bool is_punct(size_t t, size_t e, PUNCT p) const { return t < e && m_t[t].kind == TK_PUNCT && m_t[t].p == p; }
    bool is_keyword(const std::string& w) const { return m_keywords.count(w) != 0; }

    std::string describe(size_t t, size_t e) const {
        // Used in error messages to name the token found where something else was expected.
        if (t >= e) return "the end of the statement";
        const TOKEN& k = m_t[t];
        if (k.kind == TK_STR) return "a string";
        if (k.kind == TK_HEX || k.kind == TK_BIN) return "a constant";
        return "'" + text(t) + "'";
    }

    // A name that is not a keyword.
    std::string name_at(size_t t, size_t e, const RANGE& r, const char* what) const {
        // Refuses a missing or non-word token first, then a keyword, so the message tells the two
        // apart.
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
        // Charged now and summed in m_held so end_proc can release everything in one step.
        m_budget.charge(bytes, line, COMPILED);
        m_held += bytes;
    }

    void drop_constants() {
        while (m_p.consts.size() > m_consts_mark) {
            // Each constant gives back exactly what it was charged when it was decoded.
            m_budget.release(m_p.consts.back().charged);
            m_p.consts.pop_back();
        }
        m_p.small_consts.pop_to(m_small_mark, m_budget);
    }

    void parse_action(const RANGE& r) {
        // ACTION name [string] = proc [OPTIONAL|RECOMMENDED], ...; the procedures are resolved by
        // name in finish(), since they may come later.
        ACTION a;
        a.name = name_at(1, r.e, r, "an action name");
        a.line = r.line;
        if (m_action_names.count(a.name)) fail(r.line, "ACTION " + a.name + " is defined twice");
        size_t t = 2;
        // An optional description string after the name is skipped and not kept.
        if (t < r.e && m_t[t].kind == TK_STR) ++t;
        if (!is_punct(t, r.e, P_ASSIGN)) fail(r.line, "ACTION needs '=' and its procedures");
        ++t;
        uint64_t bytes = sizeof(ACTION) + MAP_ENTRY + 2 * a.name.size();
        for (;;) {
            const std::string n = name_at(t, r.e, r, "a procedure name");
            ++t;
            // 0 for a plain procedure, 1 for OPTIONAL, 2 for RECOMMENDED.
            int option = 0;
            if (is_word(t, r.e, "OPTIONAL")) option = 1, ++t;
            else if (is_word(t, r.e, "RECOMMENDED")) option = 2, ++t;
            bytes += sizeof(a.names[0]) + sizeof(ACTION_ITEM) + n.size();
            a.names.emplace_back(n, r.line);
            // proc stays NONE until finish() finds the defined procedure of that name.
            a.items.push_back(ACTION_ITEM{NONE, option});
            if (!is_punct(t, r.e, P_COMMA)) break;
            ++t;
        }
        expect_end(t, r.e, r);
        // The budget is charged once, after the whole statement has parsed, with the bytes summed
        // item by item above.
        m_budget.charge(bytes, r.line, COMPILED);
        m_action_names.insert(a.name);
        reserve_more(m_p.actions, 1, m_budget, r.line, COMPILED);
        m_p.actions.push_back(std::move(a));
    }

    // ----- blocks

    // The names of the program's variables and of the procedure's own, for the tables that find them.
    auto global_name() const {
        // The name tables store only indices and call these to read a stored index's name when
        // comparing.
        return [this](uint32_t v) { return m_p.globals[v].name; };
    }
    auto local_name() const {
        // Reads m_proc when it is called, so it is valid only while a procedure is open.
        return [this](uint32_t v) { return m_p.locals[m_p.procs[m_proc].locals_first + v].name; };
    }

    bool is_defined_proc(const std::string& n) const {
        const auto it = m_p.proc_index.find(n);
        // An entry made by a CALL exists before the procedure is defined, so finding the name is
        // not enough.
        return it != m_p.proc_index.end() && m_p.procs[it->second].defined;
    }
    bool is_block(const std::string& n) const { return m_p.data_index.count(n) != 0 || is_defined_proc(n); }

    // The procedure of that name, made known (not defined) by its first CALL.
    uint32_t proc_of(const std::string& n, uint64_t line) {
        const auto it = m_p.proc_index.find(n);
        if (it != m_p.proc_index.end()) return it->second;
        // A first CALL creates an undefined entry; call_line is where finish() reports it if it is
        // never defined.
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
        // A reference into m_p.procs; nothing in this function adds procedures.
        PROC& p = m_p.procs[index];
        m_scope_first = NONE;
        for (const std::string& u : uses) {
            const auto d = m_p.data_index.find(u);
            if (d == m_p.data_index.end()) {
                // A USES name that is a defined procedure is accepted and adds no variables.
                if (is_defined_proc(u)) continue;
                fail(p.line, "PROCEDURE " + p.name + " uses an unknown block " + u);
            }
            DATA_BLOCK& block = m_p.datas[d->second];
            // opened_by marks blocks already opened for this procedure, so a block listed twice
            // adds its variables only once. Example: USES A, B, A opens A, then B, and skips the
            // second A.
            if (block.opened_by == index) continue;
            block.opened_by = index;
            // The first block is searched through its own table and needs no copying; its names
            // were already checked when they were declared.
            if (m_scope_first == NONE) {
                m_scope_first = d->second;
                continue;
            }
            block.vars.each([&](uint32_t v) {
                const std::string_view name = m_p.globals[v].name;
                // Each later block's variable is checked against the first block and the blocks
                // inserted before it; m_proc is NONE here, so locals are not searched.
                const VARINFO* const seen = find_var(name);
                if (seen)
                    fail(p.line, std::string(name) + " of DATA " + block.name + " is already declared (line " +
                                     std::to_string(seen->line) + ")");
                m_scope_rest.insert(v, global_name(), m_budget, p.line);
            });
        }
        m_proc = index;
        // here(), local refs and end_proc's counts are all relative to these two bases.
        p.first = m_p.stmts.size();
        p.locals_first = m_p.locals.size();
    }

    // The compiled procedures are complete: what is named before it is defined is checked.
    void finish() {
        for (DEFERRED& d : m_deferred) {
            // The text kept while skimming is read again through a reader and lexer of its own,
            // starting at the line where it began.
            SIM_SPAN_BUF source(d.text.data(), d.text.size());
            READER reader(source, m_budget);
            LEXER lexer(reader, m_t, m_s, m_p.consts, m_p.small_consts, m_max_array_bits, m_budget, d.line);
            m_lex = &lexer;
            // By now every DATA block and procedure is known, so open_proc resolves all USES names
            // or fails.
            open_proc(d.proc, d.uses);
            m_budget.release(uses_bytes(d.uses));
            std::vector<std::string>().swap(d.uses);
            RANGE r;
            bool ended = false;
            while (!ended && next(r)) ended = proc_statement(r);
            // The kept text is given back to the budget and its memory freed.
            m_budget.release(d.text.capacity());
            std::string().swap(d.text);
        }
        m_lex = nullptr;
        // Any procedure made known only by a CALL fails at the line of its first CALL.
        for (const PROC& p : m_p.procs)
            if (!p.defined) fail(p.call_line, "CALL of an unknown procedure " + p.name);
        // declare checks a name only against blocks known when the variable is declared; a block
        // defined later is caught here, at the variable's line.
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
                // it->second is valid here because the check above fails on every unknown or
                // undefined name.
                a.items[i].proc = it->second;
            }
    }

    // ----- scopes

    VARINFO* find_var(std::string_view n) {
        // Locals are searched first, then the first used block, then the other blocks;
        // declarations refuse duplicates across these scopes, so at most one can match.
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
            // A keyword is reported as such rather than as an undeclared name.
            if (is_keyword(n)) fail(r.line, "unexpected keyword " + n);
            fail(r.line, "'" + n + "' is not declared");
        }
        return *v;
    }

    // ----- expressions

    // Evaluation recurses through the tree: its height is bounded like the nesting of the text.
    uint32_t add_expr(EXPR e, uint64_t line) {
        // Height is one more than the taller operand, so a leaf has height 1. Example: 1+1+...+1
        // parses left to right, each + adding one level, so the 1000th + fails even without
        // parentheses.
        uint32_t h = 0;
        if (e.a != NONE) h = std::max<uint32_t>(h, m_p.exprs[e.a].height);
        if (e.b != NONE) h = std::max<uint32_t>(h, m_p.exprs[e.b].height);
        if (h >= MAX_HEIGHT) fail(line, "an expression of more than " + std::to_string(MAX_HEIGHT) + " levels");
        // The limit keeps height below 1001, so it fits the 16-bit field.
        e.height = static_cast<uint16_t>(h + 1);
        return m_p.exprs.push(e, m_budget, line);
    }

    uint32_t parse_scalar(size_t& t, size_t e, const RANGE& r) {
        const uint32_t x = parse_binary(t, e, r, 0, 0);
        // Only the expression's top operator is tested; binary and unary operators already refuse
        // Boolean arrays below it.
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
        // An empty span gets its own message rather than "a missing operand".
        if (b >= e) fail(r.line, bits ? "a missing Boolean array" : "a missing expression");
        size_t t = b;
        const uint32_t x = bits ? parse_bits(t, e, r) : parse_scalar(t, e, r);
        // Tokens left over inside the span make the statement fail, so a span cannot end part-way
        // through an expression.
        expect_end(t, e, r);
        return x;
    }
    uint32_t whole_scalar(size_t b, size_t e, const RANGE& r) { return whole(b, e, r, false); }
    uint32_t whole_bits(size_t b, size_t e, const RANGE& r) { return whole(b, e, r, true); }

    static int level_of(PUNCT p, EOP& op) {
        // Precedence from 0, the loosest (||), to 9, the tightest (* / %); -1 for a token that is
        // not a binary operator, which never equals a level.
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
        // Levels 0 to 9 recurse once each and level 10 falls to parse_unary, so this recursion is
        // bounded by 11 and depth counts only nesting.
        if (level > 9) return parse_unary(t, e, r, depth);
        // Left to right within a level: a-b-c becomes (a-b)-c. Example: 1+2*3 at level 8 takes 1,
        // sees + and parses 2*3 at level 9 as its right operand.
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
        // Each unary operator and each parenthesis adds one to depth, so "- - - x" reaches depth 3
        // and nesting past MAX_DEPTH fails rather than recursing further.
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
        // The node is cached in the VARINFO; a variable's type does not change, so the op fixed by
        // its first use fits every later use.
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
            // The limit is checked after each digit, so v never exceeds ten times 2147483647 plus
            // 9 and cannot overflow. Example: 2147483648 fails on its last digit.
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
            // The token's pos is the index of the value decoded by the lexer, not a position in
            // m_s.
            x.v = k.pos;
            return add_expr(x, r.line);
        }
        if (k.kind == TK_PUNCT && k.p == P_LPAREN) {
            ++t;
            // Parentheses restart at level 0 with one more depth, and produce no node of their
            // own.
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
            // Reading a scalar shares the variable's single leaf node.
            return leaf(v, E_SCALAR, r.line);
        }
        if (!is_punct(t, e, P_LBRACK)) {
            // A whole INTEGER array has no value as an expression; a whole Boolean array reads as
            // E_WHOLE.
            if (v.type == V_INT_ARRAY) fail(r.line, "the INTEGER array " + n + " needs an index");
            return leaf(v, E_WHOLE, r.line);
        }
        ++t;
        // ref and type are copied out before the index is parsed, so the fields used later do not
        // depend on the reference v after more parsing.
        const VREF ref = v.ref;
        const VTYPE type = v.type;
        const uint32_t i = parse_binary(t, e, r, 0, depth + 1);
        if (is_bits(m_p.exprs[i].op)) fail(r.line, "a Boolean array value as an index");
        // A range a..b is allowed only on Boolean arrays, with the first bound in a and the second
        // in b.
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
        // An element of either array type is a scalar, so it may take part in integer expressions.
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
        // A scalar, or an array named without brackets, is a whole-variable target; only an
        // INTEGER array refuses that form.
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
        // In a target the first bound goes to hi and the one after .. to lo; each element or slice
        // target is a new LVAL.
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

    // True for the target kinds that take a Boolean array value: a slice or a whole Boolean array.
    bool lval_is_bits(uint32_t l) const { return m_p.lvals[l].kind == L_SLICE || m_p.lvals[l].kind == L_WHOLE; }

    // ----- declarations

    void add_statement(const STMT& s) { m_p.stmts.push(s, m_budget, s.line()); }

    // The index the next statement of the procedure gets.
    uint32_t here() const { return static_cast<uint32_t>(m_p.stmts.size() - m_p.procs[m_proc].first); }

    void declare(const RANGE& r, PROC* proc) {
        // INTEGER|BOOLEAN name [ '[' size ']' ] [= value]; called with a procedure for a local, or
        // with null inside a DATA block.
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
                // Digits past 2^40 are no longer read, which keeps the size and size*32 far from
                // overflow; such a size then fails the bit limit below.
                if (size > (uint64_t{1} << 40)) break;
            }
            ++t;
            if (!is_punct(t, r.e, P_RBRACK)) fail(r.line, "expected ']', found " + describe(t, r.e));
            ++t;
            if (size == 0) fail(r.line, "an array of 0 elements");
            // An INTEGER element takes 32 bits. Example: INTEGER a[4] needs 128 bits, BOOLEAN b[4]
            // needs 4.
            const uint64_t bits = boolean ? size : size * 32;
            if (bits > m_max_array_bits)
                fail(r.line, "the array " + name + " is larger than " + std::to_string(m_max_array_bits) + " bits");
            v.size = static_cast<uint32_t>(size);
            v.type = boolean ? V_BOOL_ARRAY : V_INT_ARRAY;
        } else {
            v.type = boolean ? V_BOOL : V_INT;
        }
        // The name must be new to every scope the statement sees and must not name a block known
        // so far; finish() checks later blocks.
        if (const VARINFO* seen = find_var(name))
            fail(r.line, name + " is already declared (line " + std::to_string(seen->line) + ")");
        if (is_block(name)) fail(r.line, name + " is the name of a block");

        STMT s;
        s.op = S_DECL;
        s.set_line(r.line);
        if (is_punct(t, r.e, P_ASSIGN)) {
            ++t;
            // An INTEGER array is given exactly one expression per element, pushed one after
            // another into m_p.lists with s.x at the first. Example: INTEGER a[3] = 1, 2 fails,
            // given 2 of 3.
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
        // The name is stored only after every check has passed, so a failing declaration adds no
        // name.
        v.name = m_p.names.add(name, m_budget, r.line);
        if (proc) {
            const uint32_t own = static_cast<uint32_t>(m_p.locals.size() - proc->locals_first);
            // A local's ref is LOCAL with its offset in the procedure's locals, matching
            // local_name's indexing.
            v.ref = LOCAL | own;
            m_p.locals.push(v, m_budget, r.line);
            m_locals.insert(own, local_name(), m_budget, r.line);
            ++proc->locals_count;
        } else {
            // A global's ref is its index in m_p.globals, also written back into the stored
            // record, which becomes the variable's ref everywhere.
            v.ref = m_p.globals.push(v, m_budget, r.line, LOCAL);
            m_p.globals[v.ref].ref = v.ref;
            // Outside a procedure, declarations occur only inside a DATA block, so the last block
            // is the one being compiled.
            m_p.datas.back().vars.insert(v.ref, global_name(), m_budget, r.line);
        }
        // The S_DECL statement keeps its place in the sequence, so any initial value is evaluated
        // where the declaration stands.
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
            // Labels are per procedure: m_labels is cleared at each ENDPROC.
            if (m_labels.count(n)) fail(r.line, "the label " + n + " is defined twice");
            hold(MAP_ENTRY + n.size(), r.line);
            // A label adds no statement; it names the index the next statement will get.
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
            // here() is the FOR's own index, since the statement is added below.
            f.at = here();
            // Slots number the procedure's loops in order of their FOR statements; m_loop_parent
            // and m_loop_depth are indexed by slot.
            f.slot = p.loops++;
            hold(sizeof(FOR_OPEN) + 2 * sizeof(uint32_t) + m_t[1].len, r.line);
            // Taken before the FOR is pushed onto m_open, so it is the enclosing loop. Example:
            // FOR i then FOR j give slot 0 at depth 1 and slot 1 with parent 0 at depth 2.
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
            // NEXT must close the innermost open FOR; crossed loops fail at the NEXT.
            if (m_open.back().name != n)
                fail(r.line, "NEXT " + n + " closes FOR " + m_open.back().name + " (line " +
                                 std::to_string(m_open.back().line) + ")");
            STMT s;
            s.op = S_NEXT;
            s.set_line(r.line);
            s.x = m_open.back().info;
            // The FOR's record learns where its NEXT lies in the procedure.
            m_p.fors[s.x].next = here();
            m_open.pop_back();
            add_statement(s);
            return false;
        }
        add_statement(parse_statement(r, 0, 0));
        return false;
    }

    // The slot of the last FOR still open, or NONE when no loop is open.
    uint32_t innermost_loop() const { return m_open.empty() ? NONE : m_p.fors[m_open.back().info].slot; }

    void end_proc(uint64_t end_line) {
        PROC& p = m_p.procs[m_proc];
        // An open FOR is reported at its own line, which names the ENDPROC that found it.
        if (!m_open.empty())
            fail(m_open.back().line, "FOR " + m_open.back().name + " without NEXT before ENDPROC (line " +
                                         std::to_string(end_line) + ")");
        auto depth = [this](uint32_t loop) { return loop == NONE ? 0 : m_loop_depth[loop]; };
        for (size_t k = 0; k < m_gotos.size(); ++k) {
            const GOTO_SRC& g = m_gotos[k];
            // A GOTO inside an IF was rewritten to LOCAL | its index in m_p.inner; any other is
            // relative to the procedure's first statement.
            STMT& s = (g.ref & LOCAL) ? m_p.inner[g.ref & ~LOCAL] : m_p.stmts[p.first + g.ref];
            const auto it = m_labels.find(g.label);
            if (it == m_labels.end()) fail(s.line(), "GOTO of an unknown label " + g.label);
            // Every label is known now, so the forward GOTOs are patched too.
            s.a = it->second.at;
            // A GOTO out of a loop's body ends the loop: its NEXT, reached again by a jump into the
            // body, finds no FOR in progress, and the FOR statement starts it afresh. Loops nest:
            // those ended are the GOTO's up to the first that holds the label too.
            uint32_t from = g.loop, to = it->second.loop;
            // s.b counts the loops the jump ends and s.x holds the first of their slots in
            // m_p.lists.
            s.b = 0;
            auto end_loop = [&](uint32_t loop) {
                const uint32_t at = m_p.lists.push(loop, m_budget, s.line());
                if (s.b++ == 0) s.x = at;
            };
            // The GOTO's side is climbed to the label's depth, ending each loop it leaves; then
            // the label's side is climbed without ending any; then both climb together until they
            // meet. Example: a GOTO in slot 2 (inside 1, inside 0) to a label in slot 0 ends 2 and
            // 1; a GOTO in slot 1 to a label in sibling slot 2, both inside 0, ends 1 only.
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
        // The count of statements the procedure compiled.
        p.count = here();
        uint64_t bytes = sizeof(FRAME) + p.loops * sizeof(LOOP);
        // Frame bytes are the frame itself, one LOOP per loop slot and the store_cost of each
        // local.
        for (uint32_t i = 0; i < p.locals_count; ++i) bytes += store_cost(m_p.locals[p.locals_first + i]);
        p.frame_bytes = bytes;
        m_labels = {};
        // The GOTO list releases its charges as it shrinks; the name tables below release what
        // they hold before being emptied.
        m_gotos.pop_to(0, m_budget);
        m_open = {};
        m_loop_parent = {};
        m_loop_depth = {};
        m_budget.release(m_locals.bytes());
        m_locals = {};
        m_scope_first = NONE;
        m_budget.release(m_scope_rest.bytes());
        m_scope_rest = {};
        // Gives back every hold() of this procedure in one step.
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
        // Only an INTEGER scalar can be the loop variable.
        if (v.type != V_INT) fail(r.line, "the loop variable " + n + " is not an INTEGER");
        f.var = v.ref;
        if (!is_punct(2, r.e, P_ASSIGN)) fail(r.line, "FOR needs '='");
        size_t t = 3;
        f.start = parse_scalar(t, r.e, r);
        if (!is_word(t, r.e, "TO")) fail(r.line, "FOR needs TO, found " + describe(t, r.e));
        ++t;
        f.end = parse_scalar(t, r.e, r);
        // Without STEP, f.step keeps FOR_INFO's default.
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
        // Commas inside parentheses or brackets are skipped. Example: in "a[1,2], b" the comma
        // inside the brackets is passed and the index of the second comma is returned.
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
            // Once most-1 parts are found the last takes the rest, commas and all. Example: with
            // most 8, a 9-part list ends in a part "h, i", which then fails to parse. An empty
            // range yields one empty part.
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
        // text() is empty for a constant, so a constant here falls through to the "needs a state"
        // message.
        if (st != "IDLE") {
            // A keyword other than IDLE is reported as an unsupported state; anything else as a
            // missing state.
            if (m_t[t].kind == TK_IDENT && is_keyword(st)) fail(r.line, what + " " + st + " is not supported (IDLE only)");
            fail(r.line, what + " needs a state, found " + describe(t, e));
        }
        // Nothing may follow the state.
        expect_end(t + 1, e, r);
    }

    // One statement from token b on (after an IF's THEN, b is past it).
    STMT parse_statement(const RANGE& r, size_t b, int depth) {
        // A statement takes a handful of parts at most: more are one part, which is refused.
        constexpr size_t MOST_PARTS = 8;
        STMT s;
        s.set_line(r.line);
        const size_t e = r.e;
        // The tokens from b on are never empty here: compile's NOTE and label handling and the
        // THEN check before the recursion guarantee a token at b.
        if (m_t[b].kind != TK_IDENT) fail(r.line, "a statement cannot start with " + describe(b, e));
        const std::string first = text(b);
        if (first == "LET") return parse_assignment(r, b + 1);
        // Any statement that does not start with a keyword is an assignment without LET.
        if (!is_keyword(first)) return parse_assignment(r, b);
        if (first == "IF") {
            if (depth > MAX_DEPTH) fail(r.line, "IF nested too deeply");
            // THEN is searched for at bracket level zero, so the condition may contain brackets or
            // parentheses.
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
            // Loops and declarations need a statement of their own, so they are refused as an IF's
            // body.
            if (inner == "FOR" || inner == "NEXT" || inner == "INTEGER" || inner == "BOOLEAN")
                fail(r.line, inner + " cannot follow THEN");
            // The body is parsed with one more depth, so IF ... THEN IF chains are bounded by
            // MAX_DEPTH.
            const STMT body = parse_statement(r, then + 1, depth + 1);
            s.b = m_p.inner.push(body, m_budget, r.line, LOCAL);
            // The GOTO just pushed holds the IF's own index; it is pointed at the inner statement
            // that end_proc will patch. In IF a THEN IF b THEN GOTO L, only the inner IF rewrites
            // it, because the outer IF's body is an IF.
            if (body.op == S_GOTO) m_gotos[m_gotos.size() - 1].ref = LOCAL | s.b;
            return s;
        }
        if (first == "GOTO") {
            s.op = S_GOTO;
            const std::string n = name_at(b + 1, e, r, "a label");
            expect_end(b + 2, e, r);
            // The label's text is held until end_proc resolves it.
            hold(n.size(), r.line);
            m_gotos.push(GOTO_SRC{here(), innermost_loop(), n}, m_budget, r.line);
            return s;
        }
        if (first == "CALL") {
            s.op = S_CALL;
            const std::string n = name_at(b + 1, e, r, "a procedure name");
            expect_end(b + 2, e, r);
            // The procedure may be defined later; finish() fails on any that never is.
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
                // A part that is exactly one string is printed as text, copied into m_p.text; a
                // string mixed with other tokens goes to whole_scalar and fails.
                if (pe == pb + 1 && m_t[pb].kind == TK_STR) {
                    item.pos = m_p.text.size();
                    item.len = m_t[pb].len;
                    reserve_more(m_p.text, item.len, m_budget, r.line, COMPILED);
                    m_p.text.append(m_s, m_t[pb].pos, m_t[pb].len);
                } else {
                    item.expr = whole_scalar(pb, pe, r);
                }
                const uint32_t at = m_p.prints.push(item, m_budget, r.line);
                // Nothing else pushes print items while the items parse, so they lie consecutively
                // with s.a at the first and s.b as the count.
                if (s.b++ == 0) s.a = at;
            }
            return s;
        }
        if (first == "WAIT") {
            s.op = S_WAIT;
            const auto parts = split_commas(b + 1, e, MOST_PARTS);
            size_t k = 0;
            // A leading part that is a single keyword is the state to wait in, which must be IDLE.
            if (parts[0].first < parts[0].second && m_t[parts[0].first].kind == TK_IDENT &&
                is_keyword(text(parts[0].first)) && parts[0].second == parts[0].first + 1) {
                only_idle(parts[0].first, parts[0].second, r, "WAIT");
                ++k;
            }
            for (; k < parts.size(); ++k) {
                const size_t pb = parts[k].first, pe = parts[k].second;
                // A single keyword as the last part, after at least one other part, is the end
                // state, again IDLE only.
                if (pe == pb + 1 && k + 1 == parts.size() && k > 0 && m_t[pb].kind == TK_IDENT && is_keyword(text(pb))) {
                    only_idle(pb, pe, r, "WAIT");
                    continue;
                }
                if (pe <= pb + 1) fail(r.line, "WAIT needs a count of CYCLES or USEC");
                const std::string unit = text(pe - 1);
                // CYCLES is taken only while neither count is set and USEC only once, so the order
                // is n CYCLES then n USEC. Example: WAIT 5 USEC, 10 CYCLES fails at CYCLES.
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
            // Parts are: length, data, then an optional CAPTURE target, then an optional COMPARE
            // with three parts; at most six are valid, so the eight-part split still leaves extras
            // to report.
            if (parts.size() < 2) fail(r.line, first + " needs a length and data");
            sc.length = whole_scalar(parts[0].first, parts[0].second, r);
            sc.data = whole_bits(parts[1].first, parts[1].second, r);
            size_t k = 2;
            if (k < parts.size() && is_word(parts[k].first, parts[k].second, "CAPTURE")) {
                size_t t = parts[k].first + 1;
                sc.capture = parse_lval(t, parts[k].second, r);
                expect_end(t, parts[k].second, r);
                // CAPTURE must write a Boolean array, whole or a slice.
                if (!lval_is_bits(sc.capture)) fail(r.line, "CAPTURE needs a Boolean array");
                ++k;
            }
            if (k < parts.size() && is_word(parts[k].first, parts[k].second, "COMPARE")) {
                if (k + 3 > parts.size()) fail(r.line, "COMPARE needs expected data, a mask and a result");
                // The COMPARE part holds the keyword and then the expected data; the mask and
                // result follow as parts of their own.
                sc.expected = whole_bits(parts[k].first + 1, parts[k].second, r);
                sc.mask = whole_bits(parts[k + 1].first, parts[k + 1].second, r);
                size_t t = parts[k + 2].first;
                sc.result = parse_lval(t, parts[k + 2].second, r);
                expect_end(t, parts[k + 2].second, r);
                const LVAL& l = m_p.lvals[sc.result];
                // The result takes one Boolean value: a BOOLEAN scalar or an element of a Boolean
                // array.
                if (!(l.kind == L_SCALAR && l.type == V_BOOL) && !(l.kind == L_ELEM && l.type == V_BOOL_ARRAY))
                    fail(r.line, "the result of COMPARE must be a BOOLEAN");
                k += 3;
            }
            // CAPTURE after COMPARE, or any other extra part, ends here.
            if (k < parts.size()) fail(r.line, "unexpected " + describe(parts[k].first, parts[k].second) + " in " + first);
            s.x = m_p.scans.push(sc, m_budget, r.line);
            return s;
        }
        if (first == "PREIR" || first == "POSTIR" || first == "PREDR" || first == "POSTDR") {
            s.op = S_PAD;
            // 0 to 3 name which padding the statement sets: PREIR, POSTIR, PREDR, POSTDR.
            s.x = first == "PREIR" ? 0 : first == "POSTIR" ? 1 : first == "PREDR" ? 2 : 3;
            const auto parts = split_commas(b + 1, e, MOST_PARTS);
            // A length alone, or a length and data; even nine or more parts are caught, since they
            // are split into eight.
            if (parts.size() > 2) fail(r.line, first + " takes a length and data");
            s.a = whole_scalar(parts[0].first, parts[0].second, r);
            if (parts.size() == 2) s.b = whole_bits(parts[1].first, parts[1].second, r);
            return s;
        }
        if (first == "IRSTOP" || first == "DRSTOP" || first == "STATE") {
            // Only IDLE is accepted, and the statement compiles to a no-op.
            only_idle(b + 1, e, r, first);
            s.op = S_NOP;
            return s;
        }
        if (first == "EXIT") {
            s.op = S_EXIT;
            s.a = whole_scalar(b + 1, e, r);
            return s;
        }
        // At the start of a statement these are handled by compile() and proc_statement, so
        // reaching here means they followed THEN.
        if (first == "ENDPROC" || first == "ENDDATA") fail(r.line, first + " cannot follow THEN");
        // Every other keyword, such as VECTOR or FREQUENCY, is refused.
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
        // The target picks the value's kind: a slice or whole Boolean array takes a Boolean array,
        // anything else a scalar.
        s.a = lval_is_bits(s.x) ? whole_bits(t, r.e, r) : whole_scalar(t, r.e, r);
        return s;
    }

    READER& m_in;
    PROGRAM& m_p;
    uint64_t m_max_array_bits;
    BUDGET& m_budget;
    // Points at a lexer on compile()'s or finish()'s stack, and at nothing outside them.
    LEXER* m_lex = nullptr;
    std::vector<TOKEN> m_t;  // the statement at hand
    std::string m_s;         // its tokens' text
    std::unordered_set<std::string> m_keywords;
    std::unordered_set<std::string> m_action_names;
    uint32_t m_small[256];  // the expressions of the literals 0 to 255, once made
    // Procedures waiting for finish(), in the order they are defined.
    std::vector<DEFERRED> m_deferred;
    bool m_skimming = false;  // reading a deferred procedure's text
    // The constant table sizes at the start of the procedure being skimmed; drop_constants pops
    // back to them.
    size_t m_consts_mark = 0, m_small_mark = 0;
    // What the block being compiled sees.
    uint32_t m_proc = NONE;
    uint32_t m_scope_first = NONE;  // the DATA block being compiled, or the procedure's first
    NAME_TABLE m_scope_rest;        // the variables of the procedure's other blocks
    // What compiling one procedure holds until its end.
    NAME_TABLE m_locals;
    // The open procedure's labels by name; cleared at each ENDPROC.
    std::unordered_map<std::string, LABEL> m_labels;
    // Charged as each is added and never copied to grow: a procedure may hold a GOTO every few bytes
    // of its text.
    BLOCKS<GOTO_SRC> m_gotos;
    // FORs without their NEXT yet, innermost last.
    std::vector<FOR_OPEN> m_open;
    std::vector<uint32_t> m_loop_parent, m_loop_depth;  // by loop slot
    // The sum of hold() charges for the open procedure.
    uint64_t m_held = 0;
};

}  // namespace

// Each error ends compiling with the FAILURE thrown by fail(), leaving the program with whatever
// was added before it.
void compile(READER& in, PROGRAM& program, uint64_t max_array_bits, BUDGET& budget) {
    COMPILER(in, program, max_array_bits, budget).compile();
}

}  // namespace sim_jam
