// The test engine's procedure table: exact names and the shapes of the lists each procedure takes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "run_key.h"
#include "tarvik.h"
#include "tarvik_param.h"
#include "tarvik_test.h"

namespace {

class TestEngineProcs : public tarvik_test::TarvikTest {
protected:
    void SetUp() override {
        tarvik_test::TarvikTest::SetUp();
        chain.add_fpga(0x020A40DD, DEV_FAMILY_GENERIC);
        engine.reset(TARVIK::create_algo_object("GENERIC:TEST:PROGRAM", &chain.elements, 0, chain.handle(),
                                                TARVIK_ENGINE_TYPE_TEST, TARVIK_API_TYPE_PGM, nullptr, nullptr,
                                                6000000, nullptr));
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->init());
    }
    void TearDown() override {
        if (engine) engine->terminate(true);
        engine.reset();
        tarvik_test::TarvikTest::TearDown();
    }
    TARVIK_PARAM* dword(u32 value, bool is_static) {
        return TARVIK_PARAM::alloc_dword(engine.get(), value, is_static, "");
    }
    TARVIK_PARAM* flag() { return TARVIK_PARAM::alloc_bool(engine.get(), false, false, ""); }

    RUN_KEY_CHAIN chain;
    std::unique_ptr<TARVIK> engine;
};

TEST_F(TestEngineProcs, NamesAreComparedExactly) {
    EXPECT_INTERNAL_ERROR(engine->do_func("CB_IF_LOOP_FAIL", {}), "Unrecognize function name");
    EXPECT_INTERNAL_ERROR(engine->do_func("cb_if_loop_fail ", {}), "Unrecognize function name");
    EXPECT_TRUE(engine->do_func("cb_if_loop_fail", {}));
}

TEST_F(TestEngineProcs, MalformedListsAreInternalErrors) {
    struct CASE {
        const char* proc;
        std::vector<TARVIK_PARAM*> pl;
        const char* text;
    } cases[] = {
        {"cb_if_match_idcode", {dword(1234, false)}, "(pl.size() == 1) && pl.at(0)->is_static()"},
        {"cb_if_match_idcode", {dword(1, true), dword(2, true)}, "(pl.size() == 1) && pl.at(0)->is_static()"},
        // The loop's own shape: counter, done flag, device index.
        {"cb_loop_check_idcode", {dword(0, false), dword(0, true)}, "pl.size() == 3"},
        {"cb_loop_check_idcode", {dword(0, false), dword(0, false), dword(0, true)}, "pl.at(1)->is_bool()"},
        {"cb_proc_check_idcode_1", {}, "(pl.size() == 1)"},
        {"cb_proc_check_idcode_2", {dword(0, true), dword(0, true)}, "(pl.size() == 1)"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.proc);
        EXPECT_INTERNAL_ERROR(engine->do_func(c.proc, c.pl), c.text);
    }
}

// Called directly, the procedures take the lists the back-ends hand them.
TEST_F(TestEngineProcs, WellFormedListsRunTheChecks) {
    EXPECT_TRUE(engine->do_func("cb_if_match_idcode", {dword(1234, true)}));
    // The device answers the procedures' IDCODE: the loop's check (expecting none) stops the loop,
    // the nested procedures' check holds.
    EXPECT_FALSE(engine->do_func("cb_loop_check_idcode", {dword(0, false), flag(), dword(0, true)}));
    EXPECT_TRUE(engine->do_func("cb_proc_check_idcode_1", {dword(0, true)}));
    EXPECT_TRUE(engine->do_func("cb_proc_check_idcode_2", {dword(0xFFFFFFFF, true)}));
}

}  // namespace
