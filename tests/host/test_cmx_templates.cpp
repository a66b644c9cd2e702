#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#  include <sys/stat.h>
#  include <sys/types.h>
#endif

#include "cmx_messages.h"
#include "cmx_templates.h"
#include "scratch_dir.h"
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

#if !defined(_WIN32)
// A private file (the library's debug files) is its owner's alone and never written through a
// link: a new one is made 0600, an old one of the user narrowed to 0600 and rewritten, and a
// symbolic link, a hard link, a directory or a FIFO in its place is refused with what it names
// left alone, content and mode.
TEST(RvlOpenPrivate, OwnerAloneAndNoLinkFollowed) {
    namespace fs = std::filesystem;
    tarvik_test::ScratchDir dir;
    const auto mode_of = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const auto write = [](const std::string& path, const char* text) {
        RVL_ZOFSTREAM out;
        out.open_private(path, std::ios_base::out | std::ios_base::binary);
        if (!out.is_open()) return false;
        out << text;
        out.close();
        return !out.fail();
    };

    const std::string created = dir.file("new_pgm_debug_auto.txt");
    ASSERT_TRUE(write(created, "new"));
    EXPECT_EQ(mode_of(created), 0600u);
    EXPECT_EQ(tarvik_test::ScratchDir::read(created), "new");

    const std::string old = dir.file("old_pgm_debug_auto.rbf");
    std::ofstream(old) << "an older and longer run";
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    ASSERT_TRUE(write(old, "again"));
    EXPECT_EQ(mode_of(old), 0600u);
    EXPECT_EQ(tarvik_test::ScratchDir::read(old), "again");

    const std::string victim = dir.file("victim.txt");
    std::ofstream(victim) << "the user's file";
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const std::string link = dir.file("link_pgm_debug_auto.rbf");
    fs::create_symlink(victim, link);
    const std::string dangling = dir.file("dangling_pgm_debug_auto.rbf");
    fs::create_symlink(dir.file("made_through_the_link"), dangling);
    const std::string hard = dir.file("hard_pgm_debug_auto.txt");
    fs::create_hard_link(victim, hard);
    const std::string folder = dir.file("folder_pgm_debug_auto.rbf");
    fs::create_directory(folder);
    const std::string fifo = dir.file("fifo_pgm_debug_auto.rbf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& refused : {link, dangling, hard, folder, fifo}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(write(refused, "debug data"));
    }
    EXPECT_EQ(tarvik_test::ScratchDir::read(victim), "the user's file");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(fs::hard_link_count(victim), 2u);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir.file("made_through_the_link")));
}
#endif

}  // namespace
