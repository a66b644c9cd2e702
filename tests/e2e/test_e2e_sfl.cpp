// The serial-flash keys as a host runs them: on the hardware back-end over a simulated FPGA with
// the loader and a flash, and on the writers, whose programs cannot find a loader while they are
// written.
#include <string>

#include "run_key.h"
#include "scratch_dir.h"
#include "sfl_rig.h"
#include "tarvik_info.h"
#include "tarvik_test.h"

namespace {

using namespace sfl_rig;

const bool reset_flashcat = tarvik_test::add_reset([] { flashcat_test::reset(); });

class SflKeys : public tarvik_test::TarvikTest {};

const char* const KEYS[] = {"GENERIC:SFL_QSPI:ERASE", "GENERIC:SFL_QSPI:BLANK_CHECK", "GENERIC:SFL_QSPI:PROGRAM",
                            "GENERIC:SFL_QSPI:VERIFY", "GENERIC:SFL_QSPI:EXAMINE"};

TEST_F(SflKeys, EveryKeyRunsOnTheSimulatedLoader) {
    Rig rig;
    const u32 flags[] = {TARVIK_DB_F_OP_ERASE, TARVIK_DB_F_OP_BLANKCHECK, TARVIK_DB_F_OP_PROGRAM,
                         TARVIK_DB_F_OP_VERIFY, TARVIK_DB_F_OP_EXAMINE};
    rig.flash().poke_image(0, std::vector<u8>(0x20000, 0x00));
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(KEYS[i]);
        if (flags[i] == TARVIK_DB_F_OP_EXAMINE) rig.desc->set_bv(nullptr);
        rig.chain.element(0).set_flags(flags[i]);
        const RUN_KEY_RESULT r = run_key(rig.chain, KEYS[i], 0);
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.result) << tarvik_test::posted_summary();
        if (i == 0) { EXPECT_TRUE(rig.flash().is_erased(0, 0x10000)); }
        if (i == 2) { EXPECT_EQ(rig.flash().image_view(0, 0x10000), rig.image); }
    }
    ASSERT_NE(rig.desc->get_bv(), nullptr);
    EXPECT_TRUE(std::equal(rig.image.begin(), rig.image.end(), rig.desc->get_bv()));
    EXPECT_TRUE(rig.violations().empty());
    EXPECT_FALSE(rig.loader.is_granted());
}

TEST_F(SflKeys, WritersEndInACleanFailure) {
    tarvik_test::ScratchDir dir;
    u32 created = 0;
    for (const TARVIK_API_TYPE api : {TARVIK_API_TYPE_JAM, TARVIK_API_TYPE_SVF}) {
        for (const char* key : KEYS) {
            SCOPED_TRACE(std::string(key) + (api == TARVIK_API_TYPE_JAM ? " JAM" : " SVF"));
            tarvik_test::reset_all();
            // A JAM program registers its action's name once per generation.
            TARVIK_DYN_JSTR::get_instance()->clear_jstr();
            Rig rig;
            rig.chain.element(0).set_flags(TARVIK_DB_F_OP_MASK);
            std::korvel_ofstream out;
            out.open(dir.file("out.txt"));
            const RUN_KEY_RESULT r = run_key(rig.chain, key, 0, api, &out);
            if (!r.created) continue;
            ++created;
            EXPECT_FALSE(r.init);
            EXPECT_FALSE(r.result);
            EXPECT_NE(tarvik_test::posted_summary().find("Flash Loader IP not loaded on device index 1"),
                      std::string::npos)
                << tarvik_test::posted_summary();
        }
    }
    // Erase, blank check, program and verify on both writers.
    EXPECT_EQ(created, 8u);
}

}  // namespace
