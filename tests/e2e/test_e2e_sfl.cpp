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

// A flash that ends a program or erase ready but with its fail flag set: the key fails at that
// page or sector without a verify or blank check after it, and termination still protects the flash.
TEST_F(SflKeys, AFailedProgramOrEraseFailsTheKeyOnAFlagStatusFlash) {
    struct ROW {
        const char* key;
        u32 flag;
        SIM_SERIAL_FLASH_FAULT fault;
        u32 skip;
        const char* mismatch;
        const char* error;
        const char* at;
    };
    const ROW rows[] = {
        {"GENERIC:SFL_QSPI:PROGRAM", TARVIK_DB_F_OP_PROGRAM, SIM_SFLASH_FAULT_PROGRAM_FAIL, 5,
         "Read Flag Status returned 0x90 is mismatch with the expected data (0x80)", "E19117:",
         "flash 1 at address 0x00000500"},
        {"GENERIC:SFL_QSPI:ERASE", TARVIK_DB_F_OP_ERASE, SIM_SFLASH_FAULT_ERASE_FAIL, 0,
         "Read Flag Status returned 0xA0 is mismatch with the expected data (0x80)", "E19118:",
         "flash 1 at address 0x00000000"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.key);
        tarvik_test::reset_all();
        OPTIONS o;
        o.record = "SFL_64MB_B";
        Rig rig(o);
        // One whole sector of image; the erase has old data to clear.
        rig.image.resize(0x40000, 0x3C);
        rig.desc->set_bv(rig.image.data());
        rig.desc->set_bv_n_bytes(rig.image.size());
        if (row.flag == TARVIK_DB_F_OP_ERASE) rig.flash().poke_image(0, std::vector<u8>(0x40000, 0x00));
        rig.flash().faults.inject(row.fault, row.skip);
        rig.chain.element(0).set_flags(row.flag);
        const RUN_KEY_RESULT r = run_key(rig.chain, row.key, 0);
        ASSERT_TRUE(r.created);
        EXPECT_FALSE(r.result);
        const std::string posted = tarvik_test::posted_summary();
        EXPECT_NE(posted.find(row.mismatch), std::string::npos) << posted;
        EXPECT_NE(posted.find(row.error), std::string::npos) << posted;
        EXPECT_NE(posted.find(row.at), std::string::npos) << posted;
        EXPECT_EQ(rig.flash().faults.pending(), 0u);
        EXPECT_EQ(rig.flash().get_status() & 0x1C, 0x1C);
        EXPECT_TRUE(rig.violations().empty());
        EXPECT_FALSE(rig.loader.is_granted());
    }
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
