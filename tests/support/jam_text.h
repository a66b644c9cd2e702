// Test support for everything the JAM writer produces: a structural checker that every written
// text must pass, and expected texts whose parameter names are placeholders bound to the
// parameters a test made, so that no test depends on how the registry numbers them.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

class TARVIK_PARAM;

namespace jam_test {

// What the checker knows beyond the JAM keywords and the fixed names: further names a text may
// use (labels, procedures, parameters a host declares). The live registry is always consulted.
struct CHECK_CONTEXT {
    std::set<std::string> names;
    // With `whole_program`, labels must be unique and every GOTO target defined, and every CALL
    // target must be a fixed library procedure or one of `procedures`.
    bool whole_program = false;
    std::set<std::string> procedures;
};

// The problems of a text, one "line N: ..." entry each; empty when the text is sound: every line
// one statement ending in ";" (or a label "Name:"), balanced () and [], closed strings, FOR v ...
// NEXT v paired, IF ... THEN followed by one statement, every identifier known.
std::vector<std::string> check_structure(const std::string& text, const CHECK_CONTEXT& context = {});

// The fixed names of the host's JAM procedure library that the writer may use, typed in from
// the writer's specification (not taken from the writer's own constants).
const std::set<std::string>& fixed_names();
// Fixed names that are library procedures a CALL may name directly.
const std::set<std::string>& fixed_procedures();

// Placeholder names bound to parameters: {x} is the parameter's jstr; a commands parameter also
// gives {x.count} and {x.data}, a responses parameter {x.count}, {x.expected}, {x.mask},
// {x.second} and {x.ignore}.
class NAMES {
public:
    void bind(const std::string& name, const TARVIK_PARAM* p);
    void bind(const std::string& name, const std::string& text) { m_names[name] = text; }
    // The template with every placeholder replaced; an unbound one fails the test.
    std::string expand(const std::string& tmpl) const;

private:
    std::map<std::string, std::string> m_names;
};

// Lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace jam_test
