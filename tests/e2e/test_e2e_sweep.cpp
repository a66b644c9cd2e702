// The sweep: every key of the library's database on every back-end its row allows, on the
// simulated chain, with what each family's run must leave on the device (tools/sweep/).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

}  // namespace
