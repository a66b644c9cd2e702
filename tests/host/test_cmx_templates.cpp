#include <string>

#include "cmx_messages.h"
#include "cmx_templates.h"
#include "tarvik_test.h"

namespace {

using Profiler = tarvik_test::TarvikTest;

// A scope reports its label once when it ends, and only when it is enabled, debug output is on and
// it lasted at least its limit.
TEST_F(Profiler, ReportsTheLabelOnceWhenTheScopeEnds) {
    msg_test::set_debug(true);
    { const RVL_PROFILER quiet("TARVIK", "\"off\"", 0xFFFFFFFF, false); }
    { const RVL_PROFILER below_limit("TARVIK", "\"short\"", 3600000, true); }
    EXPECT_TRUE(msg_test::debug_lines().empty());
    {
        const RVL_PROFILER timed("TARVIK", "\"TARVIK_DO_SFL_QSPI::erase_main\"", 0xFFFFFFFF, true);
        EXPECT_TRUE(msg_test::debug_lines().empty());
        EXPECT_GE(timed.elapsed_ms(), 0.0);
    }
    ASSERT_EQ(msg_test::debug_lines().size(), 1u);
    EXPECT_EQ(msg_test::debug_lines()[0].rfind("Profile \"TARVIK_DO_SFL_QSPI::erase_main\": ", 0), 0u)
        << msg_test::debug_lines()[0];
}

}  // namespace
