// A JAM writer on a small algorithm of the tests, its stream captured, and helpers to make
// parameters bound to placeholder names. Every text taken from it passes the structural checker.
#pragma once
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jam_text.h"
#include "tarvik.h"
#include "tarvik_api_jam.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"

namespace jam_test {

// An algorithm of the tests whose procedures are recorded, not run.
class JAM_ALGO : public TARVIK {
public:
    JAM_ALGO(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, std::ostream* out)
        : TARVIK(elements, device_index, nullptr) {
        m_api = new TARVIK_API_JAM(this, out);
    }
    TARVIK_API* api() { return m_api; }
    bool do_func(std::string, std::vector<TARVIK_PARAM*>) override { return true; }
    bool execute() override { return true; }
    bool init() override { return true; }
    void terminate(bool) override {}
};

class JamTest : public tarvik_test::TarvikTest {
public:
    void SetUp() override {
        tarvik_test::TarvikTest::SetUp();
        TARVIK_DYN_JSTR::get_instance()->clear_jstr();
        // A chain of three devices; the target is the middle one.
        elements.push_back(new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 1, TARVIK_JTAG_INFO(10, 0x0234ABCD, 0x0FFFFFFF), 0, 0,
                                              nullptr));
        elements.push_back(new TARVIK_ELEMENT(DEV_FAMILY_BRISKWATER, 1,
                                              TARVIK_JTAG_INFO(10, 0x0345BCDE, 0x0FFFFFFF), 1, 0, nullptr));
        elements.push_back(new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 1, TARVIK_JTAG_INFO(10, 0x0234ABCD, 0x0FFFFFFF), 2, 0,
                                              nullptr));
        algo = std::make_unique<JAM_ALGO>(&elements, 1, &out);
        algo->get_info()->set_active_proc("TEST_ALGO", "");
        api = algo->api();
    }
    void TearDown() override {
        algo.reset();
        for (TARVIK_ELEMENT* e : elements) delete e;
        elements.clear();
        tarvik_test::TarvikTest::TearDown();
    }

    // What was written since the last call; a text that fails the checker fails the test.
    std::string take() {
        const std::string text = out.str();
        out.str("");
        const std::vector<std::string> problems = check_structure(text, context);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << text;
        return text;
    }
    std::string expand(const std::string& tmpl) const { return names.expand(tmpl); }

    TARVIK_PARAM* dword(const std::string& name, u32 value = 0, bool is_static = false) {
        TARVIK_PARAM* p = TARVIK_PARAM::alloc_dword(algo.get(), value, is_static, "");
        names.bind(name, p);
        return p;
    }
    TARVIK_PARAM* boolean(const std::string& name, bool value = false, bool is_static = false) {
        TARVIK_PARAM* p = TARVIK_PARAM::alloc_bool(algo.get(), value, is_static, "");
        names.bind(name, p);
        return p;
    }
    TARVIK_PARAM* bits(const std::string& name, u32 n_bits, bool is_static = false, const u8* init = nullptr) {
        TARVIK_PARAM* p = TARVIK_PARAM::alloc_bool_array(algo.get(), n_bits, init, is_static);
        names.bind(name, p);
        return p;
    }
    TARVIK_PARAM* dword_list(const std::vector<u32>& values) {
        TARVIK_PARAM* p = TARVIK_PARAM::alloc_dword_list(algo.get(), true);
        for (u32 v : values) p->get_value_list()->push_back(v);
        return p;
    }
    TARVIK_PARAM* commands(const std::string& name, TARVIK_COMMANDS* cmds = nullptr, bool is_static = false) {
        TARVIK_PARAM* p = TARVIK_PARAM::alloc_commands(algo.get(), cmds ? cmds : new TARVIK_COMMANDS(16), is_static);
        names.bind(name, p);
        return p;
    }
    TARVIK_PARAM* responses(const std::string& name, TARVIK_RESPONSES* resps = nullptr, bool is_static = false) {
        TARVIK_PARAM* p =
            TARVIK_PARAM::alloc_responses(algo.get(), resps ? resps : new TARVIK_RESPONSES(16), is_static);
        names.bind(name, p);
        return p;
    }
    // Binds the newest parameters the writer registered in the active procedure, oldest first.
    void bind_newest(const std::vector<std::string>& placeholder_names) {
        const auto& local = algo->get_info()->get_active_proc()->get_local_param_list();
        ASSERT_GE(local.size(), placeholder_names.size());
        for (size_t n = 0; n < placeholder_names.size(); ++n)
            names.bind(placeholder_names[n], local[local.size() - placeholder_names.size() + n]);
    }
    // The operations recorded in the active procedure, "name/short" each.
    std::vector<std::string> recorded_apis() const {
        std::vector<std::string> out_apis;
        for (const JSTR_MAP_ELEMENT& e : algo->get_info()->get_active_proc()->get_api_list())
            out_apis.push_back(e.key + "/" + e.jstr);
        return out_apis;
    }

    std::vector<TARVIK_ELEMENT*> elements;
    std::ostringstream out;
    std::unique_ptr<JAM_ALGO> algo;
    TARVIK_API* api = nullptr;
    NAMES names;
    CHECK_CONTEXT context;
};

}  // namespace jam_test
