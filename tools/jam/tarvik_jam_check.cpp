/*
 * Checks JAM text line by line and returns a list of problem strings. check_structure splits the
 * text with lines_of, skips comment lines, takes labels, and checks each line's strings, brackets
 * and semicolons. It then hands the statement to check_statement, which tokenizes it, looks every
 * identifier up in the scratch set, the fixed names, the registry and the context, and checks the
 * statement by its leading form. A FOR/NEXT stack carries across lines, while GOTO and CALL
 * targets are collected and resolved only after the last line, and only for whole programs.
 * whole_program_context builds that context from the same text's record comments and declarations.
 */
#include "tarvik_jam_check.h"

#include <cctype>
#include <sstream>

#include "tarvik_info.h"

namespace jam_check {

namespace {

// Words dropped from the identifiers. The match is case-sensitive, so "if" counts as an
// identifier.
const std::set<std::string> keywords = {"IF",      "THEN",    "CALL",    "FOR",       "TO",      "STEP",
                                        "NEXT",    "PRINT",   "WAIT",    "IDLE",      "USEC",    "GOTO",
                                        "CYCLES",  "IRSCAN",  "DRSCAN",  "CAPTURE",   "COMPARE", "EXIT",
                                        "NOTE",    "ACTION",  "DATA",    "ENDDATA",   "PROCEDURE", "ENDPROC",
                                        "USES",    "INTEGER", "BOOLEAN"};
// Loop and scratch names accepted without any declaration; they are tried before the costlier
// lookups.
const std::set<std::string> scratch = {"i", "j", "k", "l", "ba"};

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Only spaces are trimmed; for example, trim("\tX ") gives "\tX".
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return s.substr(b, e - b);
}

// Scans the fixed table and then the live dynamic table on every lookup, so names registered while
// the text was generated also count.
bool registry_has(const std::string& name) {
    for (const JSTR_MAP_ELEMENT& row : TARVIK_DYN_JSTR::get_fixed_table())
        if (row.jstr == name) return true;
    for (const JSTR_MAP_ELEMENT& row : TARVIK_DYN_JSTR::get_instance()->get_dynamic_table())
        if (row.jstr == name) return true;
    return false;
}

// One statement's tokens outside strings: identifiers (hexadecimal constants and numbers skipped).
struct TOKENS {
    std::vector<std::string> identifiers;
    std::vector<std::string> words;  // every identifier and keyword in order, for the forms below
};

// One pass over the string. A quote toggles string mode with no escapes, "$" skips hex digits, and
// a leading digit skips its whole alphanumeric run. For example, "X = $1F + 12ab;" yields only the
// word X.
TOKENS tokenize(const std::string& s) {
    TOKENS t;
    bool in_string = false;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '"') {
            in_string = !in_string;
            ++i;
        } else if (in_string) {
            ++i;
        } else if (c == '$') {
            ++i;
            while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < s.size() && ident_char(s[i])) ++i;
        } else if (ident_start(c)) {
            size_t b = i;
            while (i < s.size() && ident_char(s[i])) ++i;
            t.words.push_back(s.substr(b, i - b));
        } else {
            ++i;
        }
    }
    // Keeps the words' order and duplicates, so a name used twice is checked twice.
    for (const std::string& w : t.words)
        if (keywords.count(w) == 0) t.identifiers.push_back(w);
    return t;
}

// Checks one statement (without its ";"); `where` prefixes the problems.
void check_statement(const std::string& stmt, const std::string& where, const CHECK_CONTEXT& context,
                     std::vector<std::string>& for_stack, std::vector<std::string>& problems,
                     std::vector<std::string>& gotos, std::vector<std::string>& calls) {
    const std::string s = trim(stmt);
    if (s.empty()) {
        problems.push_back(where + "empty statement");
        return;
    }
    // The tokens of the whole statement, so for an IF the condition and the statement after THEN
    // are both checked here.
    const TOKENS t = tokenize(s);
    for (const std::string& id : t.identifiers) {
        if (scratch.count(id) || fixed_names().count(id) || registry_has(id) || context.names.count(id)) continue;
        problems.push_back(where + "unknown name '" + id + "'");
    }
    const std::string first = t.words.empty() ? "" : t.words.front();
    // THEN must have a space on each side or close the statement. "IF X THEN" sets then to size -
    // 5, so the tail is "", and the recursive call reports an empty statement.
    if (s.rfind("IF ", 0) == 0 || s.rfind("IF(", 0) == 0) {
        size_t then = s.find(" THEN ");
        if (then == std::string::npos && s.size() >= 5 && s.compare(s.size() - 5, 5, " THEN") == 0) then = s.size() - 5;
        if (then == std::string::npos) {
            problems.push_back(where + "IF without THEN");
            return;
        }
        // then + 5 skips " THEN"; the recursive trim removes the remaining leading space.
        check_statement(s.substr(then + 5), where, context, for_stack, problems, gotos, calls);
        return;
    }
    if (first == "FOR" && s.rfind("FOR ", 0) == 0) {
        // words includes FOR itself, so "FOR i = 0 TO 7" has words FOR, i, TO and pushes words[1],
        // "i".
        if (t.words.size() < 3 || s.find(" = ") == std::string::npos || s.find(" TO ") == std::string::npos) {
            problems.push_back(where + "malformed FOR");
            return;
        }
        for_stack.push_back(t.words[1]);
        return;
    }
    if (first == "NEXT" && s.rfind("NEXT ", 0) == 0) {
        const std::string v = t.words.size() > 1 ? t.words[1] : "";
        // A NEXT that does not match the innermost FOR leaves the stack unchanged. A bare "NEXT"
        // lacks the trailing space and ends up at the assignment check.
        if (for_stack.empty() || for_stack.back() != v)
            problems.push_back(where + "NEXT " + v + " does not close " +
                               (for_stack.empty() ? std::string("any FOR") : "FOR " + for_stack.back()));
        else
            for_stack.pop_back();
        return;
    }
    if (s.rfind("CALL ", 0) == 0) {
        // Exactly two words, CALL and one name: "CALL A B" is rejected, and keywords count as
        // words.
        if (t.words.size() != 2) problems.push_back(where + "CALL names one procedure");
        else calls.push_back(t.words[1]);
        return;
    }
    if (s.rfind("GOTO ", 0) == 0) {
        if (t.words.size() != 2) problems.push_back(where + "GOTO names one label");
        else gotos.push_back(t.words[1]);
        return;
    }
    if (s.rfind("PRINT ", 0) == 0) {
        // Items separated by commas: strings or expressions, none empty.
        std::string item;
        bool in_string = false;
        int depth = 0;
        // Skips "PRINT ". The sentinel comma at i == size flushes the last item, so "PRINT A,"
        // reports an empty item.
        const std::string items = s.substr(6);
        for (size_t i = 0; i <= items.size(); ++i) {
            const char c = i < items.size() ? items[i] : ',';
            if (c == '"') in_string = !in_string;
            // Depth keeps commas inside brackets in one item. For example, PRINT "a,b", X[1,2] has
            // two items.
            if (!in_string && (c == '(' || c == '[')) ++depth;
            if (!in_string && (c == ')' || c == ']')) --depth;
            if (!in_string && depth == 0 && c == ',') {
                if (trim(item).empty()) problems.push_back(where + "empty PRINT item");
                item.clear();
            } else {
                item += c;
            }
        }
        return;
    }
    if (s.rfind("WAIT ", 0) == 0) return;
    // What only a whole program holds: its blocks, declarations, scans and exit.
    static const char* const program_forms[] = {"NOTE ",    "ACTION ", "DATA ",    "PROCEDURE ", "INTEGER ",
                                                "BOOLEAN ", "IRSCAN ", "DRSCAN ", "EXIT "};
    // Matched as prefixes with a trailing space; in partial texts these forms are reported, not
    // checked further.
    for (const char* form : program_forms)
        if (s.rfind(form, 0) == 0) {
            if (!context.whole_program) problems.push_back(where + "'" + trim(form) + "' outside a whole program");
            return;
        }
    if (s == "ENDDATA" || s == "ENDPROC") {
        if (!context.whole_program) problems.push_back(where + "'" + s + "' outside a whole program");
        return;
    }
    // Anything else assigns a target.
    const size_t eq = s.find(" = ");
    // Needs " = " with spaces and an identifier start, so "X=1" is rejected.
    if (eq == std::string::npos || !ident_start(s[0])) problems.push_back(where + "not a statement: " + s);
}

}  // namespace

// Built once, on the first call.
const std::set<std::string>& fixed_names() {
    static const std::set<std::string> names = {
        // Data, scan and arithmetic statements.
        "V42", "J31", "L850", "L849", "L108", "V439", "V440", "V441", "V442", "V443", "J48", "J49", "J51", "J50",
        "J54", "J55", "J56", "J57", "J58", "J59", "J60", "J61", "J62", "J156", "J157", "J159", "J158", "A29", "A30",
        // Flash, fuse and bit-vector statements.
        "J139", "J137", "J6", "J7", "J8", "J138", "J42", "J43", "J145", "J147", "J148", "J34", "J35", "J37", "J150", "J141",
        "J142", "J143", "J144", "J146", "J149", "V30", "V31", "J17", "J166", "J167", "J168", "J169", "J170", "J171", "J174", "J175", "J176",
        "J177", "J178", "J179", "J183", "J19", "J20",
        // Control flow, packets and recording.
        "J29", "V0", "J74", "J64", "J67", "J65", "J66", "J68", "J69", "J73", "J72", "J71", "J70", "J75", "J121",
        "J122", "J123", "J124", "J127", "J131", "J92", "J102", "J104", "J105", "J106", "J109", "J110", "J44", "J114",
        // The step flags the host sets for the QSPI engine's erase, blank-check, program and verify.
        "V102", "V100", "V103", "V108"};
    return names;
}

// Targets a whole program's CALL may name without the context declaring them.
const std::set<std::string>& fixed_procedures() {
    static const std::set<std::string> names = {"L850", "L849", "L108", "J51",  "J60",  "J139", "J42",  "J43",
                                                "J148", "J37",  "J143", "J144", "J75",  "J127", "J131", "J114", "J160",
                                                "J172", "J180", "J184"};
    return names;
}

// Splits on '\n' only, so any '\r' stays. "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"},
// and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < text.size()) {
        const size_t e = text.find('\n', b);
        if (e == std::string::npos) {
            out.push_back(text.substr(b));
            break;
        }
        out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

std::vector<std::string> check_structure(const std::string& text, const CHECK_CONTEXT& context) {
    std::vector<std::string> problems;
    std::vector<std::string> for_stack;
    std::vector<std::string> gotos, calls;
    std::map<std::string, int> labels;
    // Checked on the raw text, since lines_of hides a final newline.
    if (!text.empty() && text.back() != '\n') problems.push_back("text does not end with a newline");
    const std::vector<std::string> lines = lines_of(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        // Line numbers count from 1, comment lines included.
        const std::string where = "line " + std::to_string(n + 1) + ": ";
        const std::string& line = lines[n];
        // Comment lines of a host's listing are not statements; a whole program may space its
        // blocks with empty lines.
        if (line.rfind("'", 0) == 0) continue;
        // In a partial text an empty line reaches the check at 223 and is reported for its missing
        // ';'.
        if (context.whole_program && line.empty()) continue;
        // A label alone on its line: it ends in ':' and has no space. Only its first character is
        // checked.
        if (!line.empty() && line.back() == ':' && line.find(' ') == std::string::npos) {
            const std::string name = line.substr(0, line.size() - 1);
            if (name.empty() || !ident_start(name[0])) problems.push_back(where + "bad label");
            // Labels are counted in partial texts too, but duplicates are reported only for whole
            // programs.
            if (++labels[name] > 1 && context.whole_program) problems.push_back(where + "label " + name + " twice");
            continue;
        }
        if (line.empty() || line.back() != ';') {
            problems.push_back(where + "no ';' at the end: " + line);
            continue;
        }
        // Brackets and strings over the whole line; one ';' outside strings.
        std::vector<char> stack;
        bool in_string = false;
        int semicolons = 0;
        // Strings cannot span lines. Characters inside quotes are not counted as brackets or
        // semicolons.
        for (char c : line) {
            if (c == '"') in_string = !in_string;
            if (in_string) continue;
            if (c == ';') ++semicolons;
            if (c == '(' || c == '[') stack.push_back(c);
            if (c == ')' || c == ']') {
                const char open = c == ')' ? '(' : '[';
                if (stack.empty() || stack.back() != open) {
                    problems.push_back(where + "unbalanced '" + std::string(1, c) + "'");
                    // Stops at the first mismatch so that one stray bracket gives one report.
                    stack.clear();
                    break;
                }
                stack.pop_back();
            }
        }
        if (in_string) problems.push_back(where + "unclosed string");
        if (!stack.empty()) problems.push_back(where + "unclosed bracket");
        if (semicolons != 1) problems.push_back(where + "more than one statement");
        // A label may stand before a statement on its line.
        std::string statement = line.substr(0, line.size() - 1);
        const size_t colon = statement.find(": ");
        // The ": " must come before any quote; find returns npos when there is none, which passes.
        // In `PRINT "a: b"` the colon follows the quote and is not taken as a label.
        if (colon != std::string::npos && colon > 0 && statement.find('"') > colon) {
            const std::string name = statement.substr(0, colon);
            bool is_label = ident_start(name[0]);
            for (char c : name) is_label = is_label && ident_char(c);
            if (is_label) {
                if (++labels[name] > 1 && context.whole_program) problems.push_back(where + "label " + name + " twice");
                // Skips the label and its ": ", so "L1: X = 1" checks "X = 1".
                statement = statement.substr(colon + 2);
            }
        }
        check_statement(statement, where, context, for_stack, problems, gotos, calls);
    }
    // Reported without a line prefix, outermost FOR first.
    for (const std::string& v : for_stack) problems.push_back("FOR " + v + " without NEXT");
    if (context.whole_program) {
        // Targets may be labels defined later, since labels were gathered over every line.
        for (const std::string& g : gotos)
            if (labels.count(g) == 0) problems.push_back("GOTO " + g + " has no label");
        for (const std::string& c : calls)
            if (fixed_procedures().count(c) == 0 && context.procedures.count(c) == 0)
                problems.push_back("CALL " + c + " is neither a library nor a recorded procedure");
    }
    return problems;
}

// Record lines have the form "' PARAM owner jstr ...", so for PARAM the fourth word is added. For
// "' PROC jstr name ..." the third word is the procedure's own short name.
CHECK_CONTEXT whole_program_context(const std::string& text) {
    CHECK_CONTEXT context;
    context.whole_program = true;
    for (const std::string& line : lines_of(text)) {
        std::istringstream words(line);
        std::string quote, kind, owner, name;
        words >> quote >> kind >> owner >> name;
        if (kind == "PARAM") context.names.insert(name);
        if (kind == "PROC") {
            context.names.insert(owner);
            context.procedures.insert(owner);
        }
        // What the program itself declares: variables, data blocks and procedures.
        std::istringstream declaration(line);
        std::string what, name_text;
        declaration >> what >> name_text;
        // Cuts at the first '[', ';', '=' or space: "INTEGER X[4] = 0;" gives X, and "DATA
        // TARVIK_HOST;" gives TARVIK_HOST.
        const std::string declared = name_text.substr(0, name_text.find_first_of("[;= "));
        if (what == "INTEGER" || what == "BOOLEAN" || what == "DATA" || what == "ACTION") context.names.insert(declared);
        // Labels, alone on their line or before a statement.
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0 && (colon + 1 == line.size() || line[colon + 1] == ' ')) {
            const std::string label = line.substr(0, colon);
            bool is_label = ident_start(label[0]);
            for (char c : label) is_label = is_label && ident_char(c);
            if (is_label) context.names.insert(label);
        }
        // A declared procedure also becomes a known name, so CALL targets and their names both
        // resolve.
        if (what == "PROCEDURE") {
            context.names.insert(declared);
            context.procedures.insert(declared);
        }
    }
    return context;
}

}  // namespace jam_check
