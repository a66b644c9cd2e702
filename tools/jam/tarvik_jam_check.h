// A structural checker of JAM text, for what the JAM back-end writes: used by the tests on every
// text they take and by the reference host's sweep on whole programs. It knows the JAM keywords,
// the fixed names of the host's JAM procedure library and the live registry of short names.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace jam_check {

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

// The whole-program context of a generated program (tarvik_generate_jam): every parameter and
// procedure its records declare, and the procedures alone.
CHECK_CONTEXT whole_program_context(const std::string& text);

// The fixed names of the host's JAM procedure library that the writer may use, typed in from
// the host library's own list of names (not taken from the writer's constants, so the two can disagree).
const std::set<std::string>& fixed_names();
// Fixed names that are library procedures a CALL may name directly.
const std::set<std::string>& fixed_procedures();

// Lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace jam_check
