// The sweep: every key of the library's database on every back-end its row allows, on the
// simulated chain, with what each family's run must leave on the device (tools/sweep/).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "scratch_dir.h"
#include "tarvik_db.h"
#include "tarvik_sweep.h"
#include "tarvik_test.h"

namespace {

using Sweep = tarvik_test::TarvikTest;

TEST_F(Sweep, EveryKeyRunsOnEveryBackEndItsRowAllows) {
    tarvik_test::ScratchDir dir;
    const std::vector<TARVIK_SWEEP_RUN> runs = tarvik_sweep(dir.path().string());

    // Every key of the database and each of its back-ends, once, in the sweep.
    std::map<std::string, u32> swept;
    for (const TARVIK_SWEEP_RUN& run : runs) {
        EXPECT_EQ(swept[run.key] & (1u << run.api_type), 0u) << run.key << " twice on one back-end";
        swept[run.key] |= 1u << run.api_type;
    }
    const TARVIK_DB db;
    size_t expected_runs = 0;
    for (const auto& row : *db.get_key_to_object_name_map()) {
        const u32 allowed = row.second.api_mask & ((1u << TARVIK_API_TYPE_LAST) - 1);
        EXPECT_EQ(swept[row.first], allowed) << row.first;
        for (u32 api = 0; api < TARVIK_API_TYPE_LAST; ++api) expected_runs += (allowed >> api) & 1;
    }
    EXPECT_EQ(runs.size(), expected_runs);

    // Every object of the database has its engine and the sweep its set-up: every run passes.
    size_t passed = 0;
    for (const TARVIK_SWEEP_RUN& run : runs) {
        EXPECT_EQ(run.status, TARVIK_SWEEP_PASSED)
            << run.key << " on " << tarvik_sweep_back_end_name(run.api_type) << ": " << run.detail;
        passed += run.status == TARVIK_SWEEP_PASSED;
    }
    RecordProperty("runs_passed", int(passed));
}

// An AES key cannot be read back: the device refuses its verify, and the writers, with nothing
// to write that would check it, fail with the same refusal and write no statement.
TEST_F(Sweep, AesKeyVerifyFailsOnEveryBackEndWithTheDevicesRefusal) {
    tarvik_test::ScratchDir dir;
    const std::vector<TARVIK_SWEEP_RUN> runs = tarvik_sweep(dir.path().string(), "ORMELT:VOL_AESKEY:VERIFY");
    ASSERT_EQ(runs.size(), 3u);
    for (const TARVIK_SWEEP_RUN& run : runs) {
        SCOPED_TRACE(tarvik_sweep_back_end_name(run.api_type));
        EXPECT_EQ(run.status, TARVIK_SWEEP_PASSED) << run.detail;
        EXPECT_EQ(run.detail, run.api_type == TARVIK_API_TYPE_PGM ? "refused by the device with error 20577"
                                                                  : "fails cleanly with error 20577, nothing written");
    }
}

// The interface test's run says how many times the checked device answered, in words that fit one.
TEST_F(Sweep, TheInterfaceTestCountsTheAnswers) {
    tarvik_test::ScratchDir dir;
    const std::vector<TARVIK_SWEEP_RUN> runs =
        tarvik_sweep(dir.path().string(), "GENERIC:TEST:PROGRAM", nullptr, nullptr, 1u << TARVIK_API_TYPE_PGM);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].detail, "device 1 answered 0x020A40DD, the IDCODE the procedures expect, 1 time");
}

#ifndef _WIN32
// The scratch folder is its owner's alone even under a umask that takes nothing away, and every
// sweep gets a folder of its own.
TEST_F(Sweep, TheScratchFolderIsPrivateAndNew) {
    const mode_t before = ::umask(0);
    std::string error;
    const std::string first = tarvik_sweep_make_scratch_dir(error);
    const std::string second = tarvik_sweep_make_scratch_dir(error);
    ::umask(before);
    ASSERT_FALSE(first.empty()) << error;
    ASSERT_FALSE(second.empty()) << error;
    EXPECT_NE(first, second);
    for (const std::string& folder : {first, second}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        std::filesystem::remove(folder);
    }
}

// A link planted at the name of a file a run writes (the writer's file, the trace log) is never
// written through: the run fails, saying why, and the file the link names keeps what it held. With
// the name free the run passes and leaves nothing behind.
TEST_F(Sweep, ALinkAtAFilesNameIsNotWrittenThrough) {
    const struct {
        const char* key;
        TARVIK_API_TYPE api_type;
        const char* name;
    } cases[] = {
        {"ORMELT:SRAM:PROGRAM", TARVIK_API_TYPE_SVF, "sweep.svf"},
        {"ORMELT:SRAM:PROGRAM", TARVIK_API_TYPE_JAM, "sweep.jam"},
        {"ORMELT:TRACE:TRACE", TARVIK_API_TYPE_PGM, "ORMELT.trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " on " + tarvik_sweep_back_end_name(c.api_type));
        tarvik_test::ScratchDir dir, elsewhere;
        const std::string target = elsewhere.file("kept");
        tarvik_test::ScratchDir::write(target, "kept");
        std::filesystem::create_symlink(target, dir.path() / c.name);
        const std::vector<TARVIK_SWEEP_RUN> planted =
            tarvik_sweep(dir.path().string(), c.key, nullptr, nullptr, 1u << c.api_type);
        ASSERT_EQ(planted.size(), 1u);
        EXPECT_EQ(planted[0].status, TARVIK_SWEEP_FAILED);
        EXPECT_EQ(planted[0].detail.rfind("cannot make " + (dir.path() / c.name).string() + ": ", 0), 0u)
            << planted[0].detail;
        EXPECT_EQ(tarvik_test::ScratchDir::read(target), "kept");

        std::filesystem::remove(dir.path() / c.name);
        const std::vector<TARVIK_SWEEP_RUN> free = tarvik_sweep(dir.path().string(), c.key, nullptr, nullptr, 1u << c.api_type);
        ASSERT_EQ(free.size(), 1u);
        EXPECT_EQ(free[0].status, TARVIK_SWEEP_PASSED) << free[0].detail;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << std::filesystem::directory_iterator(dir.path())->path();
    }
}
#endif

}  // namespace
