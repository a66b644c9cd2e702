/*
 * Maps placeholder names to the jstr texts of bound parameters and expands templates written with
 * those placeholders.
 */
#include "jam_text.h"

#include <gtest/gtest.h>

#include <cctype>

#include "tarvik_info.h"
#include "tarvik_param.h"

namespace jam_test {

void NAMES::bind(const std::string& name, const TARVIK_PARAM* p) {
    m_names[name] = p->get_jstr();
    // A commands or responses parameter also binds its component parameters under suffixed names.
    if (p->is_commands()) {
        m_names[name + ".count"] = p->get_count_param()->get_jstr();
        m_names[name + ".data"] = p->get_data_param()->get_jstr();
    } else if (p->is_responses()) {
        m_names[name + ".count"] = p->get_count_param()->get_jstr();
        m_names[name + ".expected"] = p->get_expected_param()->get_jstr();
        m_names[name + ".mask"] = p->get_mask_param()->get_jstr();
        m_names[name + ".second"] = p->get_second_flag_param()->get_jstr();
        m_names[name + ".ignore"] = p->get_ignore_length_param()->get_jstr();
    }
}

std::string NAMES::expand(const std::string& tmpl) const {
    std::string out;
    for (size_t i = 0; i < tmpl.size();) {
        if (tmpl[i] != '{') {
            out += tmpl[i++];
            continue;
        }
        // Example: with a bound to X and a.count to N, "{a} = {a.count};" expands to "X = N;".
        const size_t close = tmpl.find('}', i);
        const std::string name = tmpl.substr(i + 1, close - i - 1);
        const auto found = m_names.find(name);
        // An unbound or unclosed placeholder fails the test and is copied as written; an unclosed
        // one also ends the expansion.
        if (close == std::string::npos || found == m_names.end()) {
            ADD_FAILURE() << "unbound placeholder {" << name << "} in " << tmpl;
            out += tmpl.substr(i, close == std::string::npos ? std::string::npos : close - i + 1);
        } else {
            out += found->second;
        }
        i = close == std::string::npos ? tmpl.size() : close + 1;
    }
    return out;
}

}  // namespace jam_test
