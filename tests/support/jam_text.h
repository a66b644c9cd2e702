// Test support for everything the JAM writer produces: the structural checker that every written
// text must pass (tools/jam/tarvik_jam_check.h, shared with the reference host), and expected texts
// whose parameter names are placeholders bound to the parameters a test made, so that no test
// depends on how the registry numbers them.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarvik_jam_check.h"

class TARVIK_PARAM;

namespace jam_test {

using jam_check::CHECK_CONTEXT;
using jam_check::check_structure;
using jam_check::fixed_names;
using jam_check::fixed_procedures;
using jam_check::lines_of;
using jam_check::whole_program_context;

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


}  // namespace jam_test
