#include <chrono>
#include <cstdio>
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
    }
    ASSERT_EQ(msg_test::debug_lines().size(), 1u);
    EXPECT_EQ(msg_test::debug_lines()[0].rfind("Profile \"TARVIK_DO_SFL_QSPI::erase_main\": ", 0), 0u)
        << msg_test::debug_lines()[0];
}

// The figure is the scope's time in milliseconds: at least what the test timed inside the scope,
// at most what it timed around it, and the report gives it at the scope's end.
TEST_F(Profiler, GivesTheMillisecondsTheScopeLasted) {
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    msg_test::set_debug(true);
    double inside = 0, read = 0;
    const auto before = clock::now();
    {
        const RVL_PROFILER timed("TARVIK", "\"section\"", 0xFFFFFFFF, true);
        const auto start = clock::now();
        volatile unsigned work = 0;
        for (unsigned i = 0; i < 200000; ++i) work = work + i;
        inside = ms(clock::now() - start);
        read = timed.elapsed_ms();
    }
    const double around = ms(clock::now() - before);
    ASSERT_GT(inside, 0.0);
    EXPECT_GE(read, inside);
    EXPECT_LE(read, around);
    ASSERT_EQ(msg_test::debug_lines().size(), 1u);
    double reported = -1;
    ASSERT_EQ(std::sscanf(msg_test::debug_lines()[0].c_str(), "Profile \"section\": %lf ms", &reported), 1)
        << msg_test::debug_lines()[0];
    // The report prints three decimals.
    EXPECT_GE(reported, read - 0.0005);
    EXPECT_LE(reported, around + 0.0005);
}

}  // namespace
