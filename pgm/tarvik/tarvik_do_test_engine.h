// The test engine: the smallest run that goes through every kind of control flow of the
// operation interface (a data scan with a captured comparison, a conditional call, a counted loop
// with a done flag, nested procedure calls), each around an IDCODE read, so that one algorithm
// source can be seen to behave alike on the hardware back-end and in the JAM and SVF writers.
// Internal to the library.
#pragma once
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_do_shared.h"

class TARVIK_PARAM;

class TARVIK_DO_TEST_ENGINE : public TARVIK {
public:
    // The IDCODE the procedures check, and the one the first scan expects when the setting
    // "pgm_uni_engine_test_device_pos" is 1.
    static constexpr u32 IDCODE_AT_POSITION_1 = 0x020A40DD;
    // What the first scan expects otherwise.
    static constexpr u32 IDCODE_DEFAULT = 0x029030DD;
    // The static value the conditional calls hand their procedures.
    static constexpr u32 TOKEN = 1234;
    static constexpr u32 LOOP_PASSES = 5;

    TARVIK_DO_TEST_ENGINE(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                          TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                          bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_TEST_ENGINE() override;

    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override;
    bool execute() override;
    bool init() override;
    // Ends the action as a success whatever the run gave: the result reaches the host through
    // execute.
    void terminate(bool result) override;

private:
    bool cb_loop_check_idcode(std::vector<TARVIK_PARAM*>& pl);
    bool cb_if_match_idcode(std::vector<TARVIK_PARAM*>& pl);
    bool cb_if_loop_fail(std::vector<TARVIK_PARAM*>& pl);
    bool cb_proc_check_idcode_1(std::vector<TARVIK_PARAM*>& pl);
    bool cb_proc_check_idcode_2(std::vector<TARVIK_PARAM*>& pl);

    // check_idcode of `device_index` against IDCODE_AT_POSITION_1, no mask.
    bool check_idcode(u32 device_index, bool expect_match);

    static const TARVIK_PROC<TARVIK_DO_TEST_ENGINE> procs[];
};
