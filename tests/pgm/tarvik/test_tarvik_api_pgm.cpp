/*
 * Tests TARVIK_API_PGM, the hardware back-end, against a simulated three-device JTAG chain with
 * the target element at index 1. PgmChain builds the chain and the host's elements, plus a scratch
 * directory where element 1's debug log lands. It then creates PgmAlgo, whose constructor makes
 * the PGM API object with a progress callback that appends each reported percent to a static list.
 * An action runs start, then scans, waits, checks or messages, then end. start creates and opens
 * the engine, every scan needs it, and end or the destructor deletes it unless it was borrowed.
 * Tests that change the chain build their own SIM_CHAIN and algorithm so the fixture's stays
 * untouched.
 */
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmx_utility.h"
#include "scratch_dir.h"
#include "sim_chain.h"
#include "tarvik.h"
#include "tarvik_api_pgm.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_test.h"
#include "tarvik_util.h"

namespace fs = std::filesystem;

namespace {

// A function-local static exists before its first use, so the callback and the reset hook can both
// reach it from static initialization onward.
std::vector<unsigned>& progress_reports() {
    static std::vector<unsigned> reports;
    return reports;
}
void record_progress(unsigned percent) { progress_reports().push_back(percent); }
// Cleared by the test reset so each test sees only its own progress reports.
const bool progress_reset = tarvik_test::add_reset([] { progress_reports().clear(); });

// The smallest algorithm on the hardware back-end: no flow of its own, its debug flag under the
// test's control.
class PgmAlgo : public TARVIK {
public:
    // cancel is handed to the API object; when the test sets it, print_progress(true) returns
    // false (see PrintProgress). A null cancel is passed by helper algorithms that never cancel.
    PgmAlgo(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain, bool* cancel)
        : TARVIK(elements, device_index, chain) {
        m_api = create_api_object(TARVIK_API_TYPE_PGM, this, record_progress, cancel, 0, nullptr);
    }
    // Relies on create_api_object returning a TARVIK_API_PGM for TARVIK_API_TYPE_PGM.
    TARVIK_API_PGM* pgm() { return static_cast<TARVIK_API_PGM*>(m_api); }
    void set_debug_log(bool on) { m_debug_log = on; }

    // The flow hooks do nothing and succeed; these tests drive the API object directly.
    bool do_func(std::string, std::vector<TARVIK_PARAM*>) override { return true; }
    bool execute() override { return true; }
    bool init() override { return true; }
    void terminate(bool) override {}
};

// Parallel tables indexed by chain position: each device's IDCODE, SUBDEVICEID and family, shared
// by the simulated devices and the host's elements.
constexpr u32 IDS[3] = {0x0341A0DD, 0x0362B0DD, 0x0383C0DD};
constexpr u32 SUBDEVICE_IDS[3] = {0x11, 0x22, 0x33};
constexpr DEV_FAMILY_ENUM FAMILIES[3] = {DEV_FAMILY_ORMELT, DEV_FAMILY_BRISKWATER, DEV_FAMILY_COPPERGLADE};

// Writes value into bytes least significant byte first and returns bytes, so it can be passed
// inline as an expected buffer. For example, 0x11 becomes {0x11, 0, 0, 0}.
u8* le32(u8* bytes, u32 value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
    return bytes;
}

// The debug log is a text file: read as text, its line ends compare the same on every system.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The chain every test runs on: three plain devices, each with its IDCODE and SUBDEVICEID.
void build_chain(SIM_CHAIN& chain) {
    // Device i gets IDS[i], name "DEV" plus i and FAMILIES[i], then its SUBDEVICEID; the order
    // fixes the chain positions 0, 1, 2.
    for (u32 i = 0; i < 3; ++i)
        chain.add_device(std::make_unique<SIM_DEVICE>(IDS[i], 10, "DEV" + std::to_string(i), FAMILIES[i]))
            .set_subdeviceid(SUBDEVICE_IDS[i]);
}

// Three devices on the simulated chain with the target in the middle, the host's elements for
// them, and the algorithm. Its debug log goes to a scratch directory.
class PgmChain : public tarvik_test::TarvikTest {
protected:
    // Each element's JTAG info matches the device at its position under a full mask and carries
    // its SUBDEVICEID. Element 1's base name puts the debug log at log_path(), and a fixed time
    // text keeps the log header predictable.
    void SetUp() override {
        TarvikTest::SetUp();
        build_chain(chain);
        for (u32 i = 0; i < 3; ++i) {
            TARVIK_JTAG_INFO info(10, IDS[i], 0xFFFFFFFF);
            info.add_idcode(SUBDEVICE_IDS[i], 0xFFFFFFFF, true);
            elements.push_back(new TARVIK_ELEMENT(FAMILIES[i], 0, info, i, 0, nullptr));
        }
        scratch = std::make_unique<tarvik_test::ScratchDir>();
        dir = scratch->path();
        elements[1]->set_base_name((dir / "design").string());
        util_test::set_date_time_text("2026-12-12 10:00:00");
        algo.reset(new PgmAlgo(&elements, 1, &chain, &cancel));
        api = algo->pgm();
        base = api;
    }
    // The algorithm goes first because it points at elements and may still write its log into the
    // scratch directory; the elements and the directory are released after it.
    void TearDown() override {
        algo.reset();
        for (TARVIK_ELEMENT* e : elements) delete e;
        scratch.reset();
        TarvikTest::TearDown();
    }
    // The debug log's name is the target element's base name plus "_pgm_debug_auto.txt".
    fs::path log_path() const { return dir / "design_pgm_debug_auto.txt"; }

    SIM_CHAIN chain;
    std::vector<TARVIK_ELEMENT*> elements;
    bool cancel = false;
    std::unique_ptr<tarvik_test::ScratchDir> scratch;
    fs::path dir;
    std::unique_ptr<PgmAlgo> algo;
    TARVIK_API_PGM* api = nullptr;
    // The interface view, where callers leave trailing arguments out.
    TARVIK_API* base = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The action

TEST_F(PgmChain, StartBuildsAndOpensTheEngineAndEndReportsCompletionOnlyOnSuccess) {
    chain.record_calls(true);
    ASSERT_TRUE(api->start("PROGRAM", 2));
    const std::vector<SIM_CALL>& calls = chain.get_calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, SIM_OP_ENGINE_CREATE);
    EXPECT_EQ(calls[0].args[0], 3u);  // every element of the list
    // The second argument of start reaches the engine unchanged.
    EXPECT_EQ(calls[0].args[1], 2u);
    EXPECT_EQ(calls[1].op, SIM_OP_SETUP_ELEMENT);
    EXPECT_EQ(calls[1].args[0], 1u);
    EXPECT_EQ(calls[1].args[1], u32(DEV_FAMILY_BRISKWATER));
    EXPECT_EQ(calls[2].op, SIM_OP_OPEN_DEVICES);
    EXPECT_EQ(std::string(api->get_japi_engine()->get_apps_name()), "PROGRAM");
    EXPECT_EQ(chain.get_live_engine_count(), 1u);
    EXPECT_TRUE(api->end(false));
    EXPECT_EQ(chain.get_live_engine_count(), 0u);
    // start reports 0 percent and end(false) adds nothing; the next action's end(true) is what
    // adds 100.
    EXPECT_EQ(progress_reports(), std::vector<unsigned>{0});

    ASSERT_TRUE(api->start("VERIFY", 2));
    EXPECT_TRUE(api->end(true));
    EXPECT_EQ(progress_reports(), (std::vector<unsigned>{0, 0, 100}));
    EXPECT_EQ(api->get_last_percent(), 100u);
    EXPECT_EQ(tarvik_test::posted_summary(), "");
}

TEST_F(PgmChain, AnOpenFailurePostsTheJtagErrorAndFails) {
    // Code 36 comes with extra info, which the posted text appends after " - check ".
    chain.inject_error(SIM_OP_OPEN_DEVICES, 36, "another client");
    EXPECT_FALSE(api->start("PROGRAM", 2));
    EXPECT_EQ(tarvik_test::posted_summary(),
              "E18939:Unexpected error in JTAG server: Chain in use - check another client/ETARVIK_JTAG_ERROR\n");
    // end still succeeds after a failed open and deletes the engine start had created.
    EXPECT_TRUE(api->end(false));
    EXPECT_EQ(chain.get_live_engine_count(), 0u);
}

TEST_F(PgmChain, BrokenPreconditionsOfAnActionAreInternalErrors) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    // A second start while an engine is live is refused.
    EXPECT_INTERNAL_ERROR(api->start("PROGRAM", 2), "m_japi_engine == NULL");
    api->end(true);
    // Scans need an engine, so after end they are internal errors.
    EXPECT_INTERNAL_ERROR(api->access_ir(JAPI_INSTR_IDCODE, 0, 0), "m_japi_engine");
    elements[1]->set_partial_init(true);
    // The partial-init check runs after the engine is created, so that engine stays live until the
    // back-end is destroyed.
    EXPECT_INTERNAL_ERROR(api->start("PROGRAM", 2), "element && !element->get_partial_init()");
    // The engine made before the check goes with the back-end.
    algo.reset();
    EXPECT_EQ(chain.get_live_engine_count(), 0u);
}

TEST_F(PgmChain, TheDestructorDeletesAnEngineThatEndDidNot) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    algo.reset();
    EXPECT_EQ(chain.get_live_engine_count(), 0u);
}

TEST_F(PgmChain, ABorrowedEngineIsUsedButNeverClosedOrDeleted) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    {
        PgmAlgo borrower(&elements, 1, &chain, nullptr);
        borrower.pgm()->set_borrowed_japi_engine(api->get_japi_engine());
        EXPECT_TRUE(borrower.pgm()->access_ir(JAPI_INSTR_IDCODE, 0, 0));
        // end on a borrowed engine only drops the pointer; the engine stays live.
        EXPECT_TRUE(borrower.pgm()->end(true));
        EXPECT_EQ(borrower.pgm()->get_japi_engine(), nullptr);
        // Borrowed again, so the borrower's destructor is also shown not to delete it.
        borrower.pgm()->set_borrowed_japi_engine(api->get_japi_engine());
    }
    EXPECT_EQ(chain.get_live_engine_count(), 1u);
    u8 code[4] = {};
    u8 expected[4];
    const u8 mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(api->access_ir(JAPI_INSTR_IDCODE, 0, 0));
    // The owner's engine still works after the borrower is gone and reads the target's IDCODE.
    EXPECT_TRUE(api->access_dr(code, nullptr, le32(expected, IDS[1]), mask, 32, 0, nullptr));
    api->end(true);
    EXPECT_EQ(chain.get_live_engine_count(), 0u);
    // An engine of its own cannot be swapped for a borrowed one.
    ASSERT_TRUE(api->start("PROGRAM", 2));
    EXPECT_INTERNAL_ERROR(api->set_borrowed_japi_engine(nullptr), "!m_owns_engine");
}

// ---------------------------------------------------------------------------------------------
// Scans

TEST_F(PgmChain, DataScansCompareTheCaptureUnderTheMask) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    const u8 update[4] = {};
    const u8 full[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const u8 low_half[4] = {0xFF, 0xFF, 0x00, 0x00};
    u8 right[4], wrong_high[4], wrong_low[4];
    le32(right, IDS[1]);
    le32(wrong_high, IDS[1] ^ 0x80000000);
    le32(wrong_low, IDS[1] ^ 0x1);
    // A non-static boolean that receives the compare result when it is passed as capture_result.
    TARVIK_PARAM* outcome = TARVIK_PARAM::alloc_bool(algo.get(), true, false, "");
    const struct {
        const char* what;
        const u8* expected;
        const u8* mask;
        bool capture_result;
        bool outcome;
    } cases[] = {
        {"match", right, full, false, true},
        {"mismatch", wrong_high, full, false, false},
        {"mismatch outside the mask", wrong_high, low_half, false, true},
        {"mismatch inside the mask", wrong_low, low_half, false, false},
        {"mismatch into capture_result", wrong_low, full, true, false},
        {"match into capture_result", right, full, true, true},
        {"no compare", nullptr, nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        u8 capture[4] = {};
        ASSERT_TRUE(api->access_ir(JAPI_INSTR_IDCODE, 0, 0));
        // Preset to the opposite of the expected outcome so the test can see that the scan wrote
        // it.
        outcome->set_bool(!c.outcome);
        const bool result = api->access_dr(update, capture, c.expected, c.mask, 32, 0,
                                           c.capture_result ? outcome : nullptr);
        // The capture holds the target's IDCODE whatever the compare, mask or result target.
        EXPECT_EQ(TARVIK_UTIL::read_le32(capture), IDS[1]);
        // When the compare goes into a parameter, access_dr returns true even on a mismatch;
        // without one, the mismatch is the return value. With low_half as the mask, only the low
        // 16 bits are compared, so flipping bit 31 matches while flipping bit 0 does not.
        if (c.capture_result) {
            EXPECT_TRUE(result);
            EXPECT_EQ(outcome->get_bool(), c.outcome);
        } else {
            EXPECT_EQ(result, c.outcome);
        }
    }
    EXPECT_INTERNAL_ERROR(api->access_dr(nullptr, nullptr, nullptr, nullptr, 32, 0, nullptr), "update");
    // The third argument true makes this boolean static, which capture_result must not be.
    TARVIK_PARAM* fixed = TARVIK_PARAM::alloc_bool(algo.get(), false, true, "");
    EXPECT_INTERNAL_ERROR(api->access_dr(update, nullptr, right, full, 32, 0, fixed),
                          "capture_result->get_type() == TARVIK_PARAM_TYPE_BOOL && !capture_result->is_static()");
    api->end(true);
}

TEST_F(PgmChain, WithAutoFlushOffWritesStayQueuedAndReadsAreFresh) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    api->disable_auto_flush();
    chain.record_calls(true);
    const u8 update[4] = {};
    const u8 full[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    u8 expected[4];
    ASSERT_TRUE(api->access_ir(JAPI_INSTR_SUBDEVICEID, 0, 0));
    // With auto flush off, an IR scan does not flush.
    EXPECT_EQ(chain.get_call_names().find("flush"), std::string::npos);
    EXPECT_TRUE(api->access_dr(update, nullptr, le32(expected, SUBDEVICE_IDS[1]), full, 32, 0, nullptr));
    ASSERT_TRUE(api->access_ir(JAPI_INSTR_IDCODE, 0, 0));
    EXPECT_TRUE(api->access_dr(update, nullptr, le32(expected, IDS[1]), full, 32, 0, nullptr));
    // The DR compares read the instruction just queued, so the queue was flushed before each read
    // and no read saw stale data.
    EXPECT_EQ(chain.get_stale_read_count(), 0u);
    // A failed flush is the read's failure.
    chain.inject_error(SIM_OP_FLUSH, 87);
    u8 capture[4];
    EXPECT_FALSE(api->access_dr(update, capture, nullptr, nullptr, 32, 0, nullptr));
    EXPECT_EQ(tarvik_test::posted_summary(), "E18939:Unexpected error in JTAG server: JTAG chain broken/ETARVIK_JTAG_ERROR\n");
    // Also when the comparison goes to a parameter: a scan that did not happen is no mismatch.
    TARVIK_PARAM* const matched = TARVIK_PARAM::alloc_bool(algo.get(), true, false, "");
    chain.inject_error(SIM_OP_FLUSH, 87);
    EXPECT_FALSE(api->access_dr(update, nullptr, le32(expected, IDS[1]), full, 32, 0, matched));
    // The parameter is cleared, not left holding its earlier true.
    EXPECT_FALSE(matched->get_bool());
    api->enable_auto_flush();
    chain.clear_calls();
    ASSERT_TRUE(api->access_ir(JAPI_INSTR_IDCODE, 0, 0));
    // With auto flush back on, every IR scan ends in a flush.
    EXPECT_EQ(chain.get_call_names(), "set_instruction set_dr_access send_instruction flush");
    api->end(true);
}

TEST_F(PgmChain, WaitsRunOnTheEngineClock) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    const uint64_t before = chain.now_us();
    EXPECT_TRUE(api->wait_us(0));
    // A zero wait does not advance the engine clock.
    EXPECT_EQ(chain.now_us(), before);
    EXPECT_TRUE(api->wait_us(1500));
    EXPECT_EQ(chain.now_us(), before + 1500);
    chain.inject_error(SIM_OP_DELAY, 87);
    // A failed delay still returns true but posts the JTAG error.
    EXPECT_TRUE(api->wait_us(10));
    EXPECT_NE(tarvik_test::posted_summary().find("JTAG chain broken"), std::string::npos);
    api->end(true);
}

TEST_F(PgmChain, JtagErrorTexts) {
    const struct {
        ZOJ_ERROR code;
        const char* info;
        const char* text;
    } cases[] = {
        {0, nullptr, ""},
        {1, nullptr, "JTAG cable not found"},
        {36, nullptr, "Chain in use"},
        {36, "the other tool", "Chain in use - check the other tool"},
        {43, nullptr, "Conflict with another device"},
        {43, "device 2", "Conflict with another device - check device 2"},
        {40, "ignored", "Device doesn't match"},
        {88, nullptr, "Unknown error code 88"},
        {127, nullptr, "Internal error"},
        {200, nullptr, "Unknown error code 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The chain's error information is that of its last failed call.
        chain.inject_error(SIM_OP_LOCK_CHAIN, c.code ? c.code : 1, c.info);
        zoj_lock_chain(&chain, 0);
        // Only some codes append the info: 40 ignores it, and unlisted codes fall back to "Unknown
        // error code".
        EXPECT_EQ(api->get_jtag_error_text(c.code), c.text);
    }
    msg_test::clear_posted();
    // Code 0 posts nothing, while a real code posts E18939 with its text.
    api->report_jtag_error(0);
    EXPECT_EQ(tarvik_test::posted_summary(), "");
    api->report_jtag_error(2);
    EXPECT_EQ(tarvik_test::posted_summary(), "E18939:Unexpected error in JTAG server: Timeout/ETARVIK_JTAG_ERROR\n");
}

// ---------------------------------------------------------------------------------------------
// Identity and the chain

TEST_F(PgmChain, CheckIdcode) {
    TARVIK_PARAM* ids = TARVIK_PARAM::alloc_dword_list(algo.get(), false);
    TARVIK_PARAM* masks = TARVIK_PARAM::alloc_dword_list(algo.get(), false);
    TARVIK_PARAM* empty = TARVIK_PARAM::alloc_dword_list(algo.get(), false);
    TARVIK_PARAM* subdevice = TARVIK_PARAM::alloc_bool(algo.get(), true, false, "");
    TARVIK_PARAM* outcome = TARVIK_PARAM::alloc_bool(algo.get(), false, false, "");
    // Against the target's IDCODE 0x0362B0DD, the entry 0x0362B0DE matches only under mask
    // 0xFFFFFFF0, which drops the low nibble. The second entry, IDS[0], matches only device 0.
    ids->get_value_list()->assign({0x0362B0DE, IDS[0]});
    masks->get_value_list()->assign({0xFFFFFFF0, 0xFFFFFFFF});
    TARVIK_PARAM* sub_ids = TARVIK_PARAM::alloc_dword_list(algo.get(), false);
    sub_ids->get_value_list()->assign({0x21, 0x22});
    const struct {
        const char* what;
        u32 device;
        TARVIK_PARAM* ids;
        TARVIK_PARAM* masks;
        TARVIK_PARAM* subdevice;
        bool expect_match;
        bool result;
        std::vector<std::string> codes;
    } cases[] = {
        {"the element's IDCODE", 1, nullptr, nullptr, nullptr, true, true, {"0362B0DD"}},
        {"an empty list means the element's", 1, empty, nullptr, nullptr, true, true, {"0362B0DD"}},
        {"a list entry under its mask", 1, ids, masks, nullptr, true, true, {"0362B0DD"}},
        {"a list entry whole without masks", 1, ids, nullptr, nullptr, true, false, {"0362B0DD"}},
        {"the second list entry", 0, ids, masks, nullptr, true, true, {"0341A0DD"}},
        {"SUBDEVICEID of the element", 2, nullptr, nullptr, subdevice, true, true, {"00000033"}},
        {"SUBDEVICEID from a list", 1, sub_ids, nullptr, subdevice, true, true, {"00000022"}},
        {"expecting a mismatch", 2, ids, masks, nullptr, false, true, {"0383C0DD"}},
        {"expecting a mismatch that matches", 1, nullptr, nullptr, nullptr, false, false, {"0362B0DD"}},
        {"every element", 0xFFFFFFFF, nullptr, nullptr, nullptr, true, true, {"0341A0DD", "0362B0DD", "0383C0DD"}},
        {"every element, one differs", 0xFFFFFFFF, ids, masks, nullptr, true, false, {"0341A0DD", "0362B0DD", "0383C0DD"}},
    };
    ASSERT_TRUE(api->start("PROGRAM", 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> codes;
        // codes collects each value read as eight uppercase hex digits. A non-null subdevice
        // selects SUBDEVICEID instead of IDCODE, and expect_match false succeeds only when nothing
        // matches. Device 0xFFFFFFFF checks every element.
        EXPECT_EQ(api->check_idcode(c.device, c.ids, c.masks, c.subdevice, c.expect_match, &codes, nullptr), c.result);
        EXPECT_EQ(codes, c.codes);
        outcome->set_bool(!c.result);
        // With an outcome parameter the call returns true and the answer goes into the parameter.
        EXPECT_TRUE(api->check_idcode(c.device, c.ids, c.masks, c.subdevice, c.expect_match, nullptr, outcome));
        EXPECT_EQ(outcome->get_bool(), c.result);
    }
    // A scan that fails proves nothing.
    chain.inject_error(SIM_OP_FLUSH, 87);
    EXPECT_FALSE(api->check_idcode(1, nullptr, nullptr, nullptr, true, nullptr, nullptr));
    // Nor the absence of an identity, whether the answer is returned or goes to a parameter.
    chain.inject_error(SIM_OP_FLUSH, 87);
    EXPECT_FALSE(api->check_idcode(2, ids, masks, nullptr, false, nullptr, nullptr));
    outcome->set_bool(true);
    chain.inject_error(SIM_OP_SEND_DR, 87);
    // A failed scan returns false and clears the outcome, even when a mismatch was the goal.
    EXPECT_FALSE(api->check_idcode(2, ids, masks, nullptr, false, nullptr, outcome));
    EXPECT_FALSE(outcome->get_bool());
    // A hole in the host's element list is a broken call, whichever elements the check reads.
    elements.push_back(nullptr);
    EXPECT_INTERNAL_ERROR(api->check_idcode(0xFFFFFFFF, nullptr, nullptr, nullptr, true, nullptr, nullptr), "element");
    EXPECT_INTERNAL_ERROR(api->check_idcode(1, nullptr, nullptr, nullptr, true, nullptr, nullptr), "element");
    elements.pop_back();
    api->end(true);
}

TEST_F(PgmChain, CheckJtagChain) {
    const struct {
        const char* what;
        std::function<void(SIM_CHAIN&)> change;
        bool result;
        std::string message;
        std::string posted;
        bool balanced = true;
    } cases[] = {
        {"unchanged", [](SIM_CHAIN&) {}, true, "", ""},
        {"a device missing", [](SIM_CHAIN& c) { c.unplug_device(2); }, false,
         "The device chain in Programmer does not match physical device chain. Expected 3 device(s) but found 2 "
         "device(s). Select Auto Detect to detect the physical device chain.",
         ""},
        {"another device", 
         [](SIM_CHAIN& c) {
             c.unplug_device(1);
             c.plug_device(std::make_unique<SIM_DEVICE>(0x0362B0DF, 10, "OTHER", DEV_FAMILY_UNKNOWN), 1);
         },
         false,
         "The device chain in Programmer does not match physical device chain. Expected JTAG ID code 0x0362B0DD for "
         "device 2, but found JTAG ID code 0x0362B0DF.",
         ""},
        {"lock refused", [](SIM_CHAIN& c) { c.inject_error(SIM_OP_LOCK_CHAIN, 34); }, false, "",
         "E18939:Unexpected error in JTAG server: Locked already/ETARVIK_JTAG_ERROR\n"},
        {"read refused", [](SIM_CHAIN& c) { c.inject_error(SIM_OP_READ_DEVICE_CHAIN, 87); }, false, "",
         "E18939:Unexpected error in JTAG server: JTAG chain broken/ETARVIK_JTAG_ERROR\n"},
        {"unlock refused", [](SIM_CHAIN& c) { c.inject_error(SIM_OP_UNLOCK_CHAIN, 35); }, false, "",
         "E18939:Unexpected error in JTAG server: Not locked/ETARVIK_JTAG_ERROR\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SIM_CHAIN fresh;
        build_chain(fresh);
        PgmAlgo checker(&elements, 1, &fresh, nullptr);
        ASSERT_TRUE(checker.pgm()->start("PROGRAM", 2));
        msg_test::clear_posted();
        c.change(fresh);
        // Preset to "stale" so each case shows the message is overwritten, also with an empty text
        // on success.
        std::string message = "stale";
        EXPECT_EQ(checker.pgm()->check_jtag_chain(&message), c.result);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(tarvik_test::posted_summary(), c.posted);
        // Every lock the chain granted was given back (a refused unlock leaves the lock held).
        if (c.balanced) {
            EXPECT_EQ(fresh.get_lock_depth(), 0u);
        }
        checker.pgm()->end(true);
        // end after a chain check deletes whichever engine the check left.
        EXPECT_EQ(fresh.get_live_engine_count(), 0u);
    }
}

TEST_F(PgmChain, ACheckedChainGetsAFreshEngineUnderTheSameName) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    chain.record_calls(true);
    EXPECT_TRUE(api->check_jtag_chain(nullptr));
    // The check closes the devices, reads the chain under a lock, then replaces the engine with a
    // new one opened again.
    EXPECT_EQ(chain.get_call_names(),
              "close_devices lock_chain scan_device_chain read_device_chain read_device_chain unlock_chain "
              "engine_delete engine_create setup_element open_devices");
    EXPECT_EQ(std::string(api->get_japi_engine()->get_apps_name()), "PROGRAM");
    // Each lock the check took was released.
    EXPECT_EQ(chain.get_lock_count(), chain.get_unlock_count());
    api->end(true);
}

TEST_F(PgmChain, RefreshJtagChain) {
    const struct {
        const char* what;
        std::function<void(SIM_CHAIN&)> change;
        u32 target;
        bool no_insert;
        bool result;
        u32 new_target;
        std::vector<std::string> names;
        bool posted;
    } cases[] = {
        {"unchanged", [](SIM_CHAIN&) {}, 1, false, true, 1, {"host", "host", "host"}, false},
        {"unchanged, no insert", [](SIM_CHAIN&) {}, 1, true, true, 1, {"host", "host", "host"}, false},
        {"one fewer before the target", [](SIM_CHAIN& c) { c.unplug_device(0); }, 1, false, true, 0,
         {"host", "host"}, false},
        {"one more", [](SIM_CHAIN& c) { c.plug_device(std::make_unique<SIM_DEVICE>(0x1234567F, 5, "NEW", DEV_FAMILY_UNKNOWN), 1); },
         1, false, true, 2, {"host", "NEW", "host", "host"}, false},
        {"one more, no insert", [](SIM_CHAIN& c) { c.plug_device(std::make_unique<SIM_DEVICE>(0x1234567F, 5, "NEW", DEV_FAMILY_UNKNOWN), 1); },
         1, true, false, 1, {"host", "host", "host"}, true},
        {"one fewer with the target first", [](SIM_CHAIN& c) { c.unplug_device(2); }, 0, false, false, 0,
         {"host", "host", "host"}, true},
        {"two fewer", [](SIM_CHAIN& c) { c.unplug_device(2); c.unplug_device(0); }, 1, false, false, 1,
         {"host", "host", "host"}, true},
        // A change behind the target cannot be followed by moving it: another device would take its place.
        {"one more after the target", [](SIM_CHAIN& c) { c.plug_device(std::make_unique<SIM_DEVICE>(0x1234567F, 10, "NEW", DEV_FAMILY_UNKNOWN), 2); },
         1, false, false, 1, {"host", "host", "host"}, true},
        {"one fewer after the target", [](SIM_CHAIN& c) { c.unplug_device(2); }, 1, false, false, 1,
         {"host", "host", "host"}, true},
        {"another device at the target", [](SIM_CHAIN& c) {
             c.unplug_device(1);
             c.plug_device(std::make_unique<SIM_DEVICE>(0x1234567F, 10, "NEW", DEV_FAMILY_UNKNOWN), 1);
         },
         1, true, false, 1, {"host", "host", "host"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SIM_CHAIN fresh;
        // Each case gets its own element list because a refresh edits it by inserting elements and
        // moving the target.
        std::vector<TARVIK_ELEMENT*> list;
        build_chain(fresh);
        for (u32 i = 0; i < 3; ++i) {
            list.push_back(new TARVIK_ELEMENT(FAMILIES[i], 0, TARVIK_JTAG_INFO(10, IDS[i], 0xFFFFFFFF), i, 0, nullptr));
        }
        {
            PgmAlgo refresher(&list, c.target, &fresh, nullptr);
            ASSERT_TRUE(refresher.pgm()->start("PROGRAM", 2));
            msg_test::clear_posted();
            c.change(fresh);
            EXPECT_EQ(refresher.pgm()->refresh_jtag_chain(c.no_insert), c.result);
            // When a device before the target goes away, the target index drops from 1 to 0. When
            // one is plugged in at position 1, an element named after it is inserted there and the
            // target moves to 2.
            EXPECT_EQ(refresher.device_index(), c.new_target);
            std::vector<std::string> names;
            // An element with an empty device name is one the host supplied, shown as "host".
            for (const TARVIK_ELEMENT* e : list) names.push_back(e->get_dev_name().empty() ? "host" : e->get_dev_name());
            EXPECT_EQ(names, c.names);
            const std::string mismatch =
                "E18939:Unexpected error in JTAG server: Device doesn't match/ETARVIK_JTAG_ERROR\n";
            // Only the prefix is compared, since the posted text may continue after the mismatch
            // error.
            EXPECT_EQ(tarvik_test::posted_summary().substr(0, c.posted ? mismatch.size() : std::string::npos),
                      c.posted ? mismatch : "");
            EXPECT_EQ(fresh.get_lock_depth(), 0u);
            if (c.result) {
                // The engine afterwards serves the target where it now is, with its devices open.
                EXPECT_EQ(refresher.pgm()->get_japi_engine()->get_device_count(), u32(list.size()));
                u8 code[4] = {};
                u8 expected[4];
                const u8 mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
                EXPECT_TRUE(refresher.pgm()->access_ir(JAPI_INSTR_IDCODE, 0, 0));
                EXPECT_TRUE(refresher.pgm()->access_dr(code, nullptr, le32(expected, IDS[1]), mask, 32, 0, nullptr));
                EXPECT_EQ(fresh.get_closed_scan_count(), 0u);
            }
            refresher.pgm()->end(true);
        }
        for (TARVIK_ELEMENT* e : list) delete e;
    }
}

// ---------------------------------------------------------------------------------------------
// Messages, progress and the debug log

TEST_F(PgmChain, PrintMsgPostsEveryIdOfTheTableAndLogsIt) {
    // 5 << 20 is 5242880, which message 19119 prints as "5Mb".
    elements[1]->set_bv_size(5u << 20);
    algo->set_debug_log(true);
    ASSERT_TRUE(api->start("PROGRAM", 2));
    const struct {
        u32 id;
        const char* log;
    } rows[] = {
        {18941, "Error: Expected JTAG ID code 0362B0DD for device 2, but found JTAG ID code T."},
        {18942, "Configuration started at device index 2"},
        {18943, "Configuration succeeded at device index 2"},
        {18952, "Error: T"},
        {18987, "Warning: T"},
        {19083, "Warning: Detected unfused device"},
        {19094, "Erasing T at device index 2"},
        {19095, "Blank-checking T at device index 2"},
        {19096, "Programming T at device index 2"},
        {19097, "Verifying T at device index 2"},
        {19098, "Examining T at device index 2"},
        {19099, "Error: Can't recognize flash's device ID code T for device index 2"},
        {19106, "Error: Blank-Check failed on T"},
        {19107, "Error: Verification failed on T"},
        {19115, "Error: Response compare size mismatched"},
        {19116, "Error: Examine failed on T"},
        {19117, "Error: Programming failed on T"},
        {19118, "Error: Erase failed on T"},
        {19119, "Error: Flash image file (5Mb) is too large for the flash T"},
        {20064, "Error: T"},
        {20068, "Error: Configuration error, you must power-cycle the device to recover from this condition. To avoid "
                "this error you must ensure that the device is configured within 18 seconds after completion of the "
                "power-on sequence."},
        {20091, "Programming public key on device 2"},
        {20194, "Error: Access to flash interface is denied. Potential errors: T"},
        {20283, "Blank-checking fuses on device 2"},
        {20284, "Examining fuses on device 2"},
        {20285, "Verifying public key on device 2"},
        {20347, "Error: Failed to authenticate the bitstream. Please verify the bitstream is signed with the correct "
                "key."},
        {20348, "Error: Non-volatile key programming mode is selected. However, this feature is not supported in "
                "Veltra device on device 2"},
        {20382, "Verifying fuses on device 2"},
        {20383, "Programming fuses on device 2"},
        {20384, "Verifying encryption key on device 2"},
        {20385, "Programming encryption key on device 2"},
        {20555, "Initializing T at device index 2"},
        {20556, "Terminating T at device index 2"},
        {20577, "Error: Encryption key verify operation is selected. However, this feature is not supported in Veltra "
                "device at device index 2"},
        {20741, "Sending certificate started at device index 2"},
        {21656, "PUF enrollment succeeded at device index 2. Power-cycle the device for subsequent configuration."},
    };
    std::string expected_log_tail;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        msg_test::clear_posted();
        // "T" fills the text argument, and device index 2 in the logged text is the target's index
        // 1 counted from one.
        base->print_msg(true, true, row.id, "T");
        const auto& posted = msg_test::posted();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].id, int(row.id));
        const TARVIK_MSG_INFO* info = tarvik_find_msg_info(row.id);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(posted[0].level, info->level);
        const std::string& text = posted[0].text;
        // Messages whose argument kinds include 'd' carry the device number in the posted text.
        if (std::string(info->arg_kinds).find('d') != std::string::npos) {
            EXPECT_NE(text.find(" 2"), std::string::npos) << text;
        }
        expected_log_tail += std::string(row.log) + "\n";
        // Nothing at all when the value is not the one asked for, whatever the id.
        msg_test::clear_posted();
        // Nothing is posted when the first argument is false, even for a known id, or when the
        // second is false, even for an unknown id.
        base->print_msg(false, true, row.id, "T");
        base->print_msg(true, false, 12345, "T");
        EXPECT_TRUE(msg_test::posted().empty());
    }
    // Id 18944 is accepted but posts nothing.
    base->print_msg(true, true, 18944, "T");
    EXPECT_EQ(tarvik_test::posted_summary(), "");
    EXPECT_INTERNAL_ERROR(base->print_msg(true, true, 12345, "T"), "Found unsupported MSG ID in print_msg: 12345");
    api->end(true);
    const std::string log = read_file(log_path());
    // The logged lines sit between a blank line and the chain log section, in the order the
    // messages were printed.
    EXPECT_NE(log.find("\n\n" + expected_log_tail + "\nProgram chain log:\n"), std::string::npos) << log;
}

TEST_F(PgmChain, PrintProgress) {
    // Three dword parameters whose values each case sets before calling print_progress.
    TARVIK_PARAM* total = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    TARVIK_PARAM* start = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    TARVIK_PARAM* curr = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    const struct {
        u32 total, start, curr;
        std::vector<unsigned> reported;
    } cases[] = {
        {200, 100, 200, {50}},
        {200, 100, 100, {0}},
        {200, 100, 50, {0}},               // before the start
        {200, 100, 400, {100}},            // beyond the end
        {0, 0, 10, {}},                    // nothing to count
        {0xFFFFFFFF, 0, 0xFFFFFFFF, {100}},
        {0xFFFFFFFF, 0, 0x80000000, {50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.start) + " " + std::to_string(c.curr));
        progress_reports().clear();
        total->set_dword(c.total, 0);
        start->set_dword(c.start, 0);
        curr->set_dword(c.curr, 0);
        EXPECT_TRUE(base->print_progress(false, total, start, curr));
        EXPECT_EQ(progress_reports(), c.reported);
    }
    progress_reports().clear();
    // print_progress(true) reports 100; once the cancel flag is set it returns false.
    EXPECT_TRUE(base->print_progress(true));
    EXPECT_EQ(progress_reports(), std::vector<unsigned>{100});
    cancel = true;
    EXPECT_FALSE(base->print_progress(true));
    TARVIK_PARAM* flag = TARVIK_PARAM::alloc_bool(algo.get(), false, false, "");
    // A total that is not a dword is an internal error.
    EXPECT_INTERNAL_ERROR(base->print_progress(false, flag, start, curr), "total && total->is_dword()");
}

TEST_F(PgmChain, DebugLogGolden) {
    const std::string header = "Start at 2026-12-12 10:00:00\n"
                               "\n"
                               "Design: " + (dir / "design").string() + ".dsn\n"
                               "Output RBF: " + (dir / "design").string() + "_pgm_debug_auto.rbf\n"
                               "Output LOG: " + (dir / "design").string() + "_pgm_debug_auto.txt\n"
                               "\n"
                               "JTAG information:\n";
    const std::string tail = "\n"
                             "\n"
                             "Program chain log:\n"
                             "\t-----------------------------------------------------\n"
                             "\tLocation\t4KB Block Index\tAction\n"
                             "\t-----------------------------------------------------\n"
                             "\t-----------------------------------------------------\n"
                             "\tPolling us  : 1000\n"
                             "\tTotal stall : 0\n"
                             "\tTotal sent  : 0\n"
                             "\tProgress %  : 100\n"
                             "\n"
                             "End at 2026-12-12 10:05:00\n";
    const struct {
        const char* what;
        std::function<void(SIM_CHAIN&)> setup;
        std::string block;
    } cases[] = {
        {"6 MHz", [](SIM_CHAIN& c) { c.set_jtag_clock(6000000); }, "\tJtagClock 6 MHz\n"},
        {"7 MHz", [](SIM_CHAIN& c) { c.set_jtag_clock(7000000); },
         "\tJtagClock 7 MHz\nError: JtagClock too fast. Please change to lower frequency: 6M.\n"},
        {"7.5 MHz", [](SIM_CHAIN& c) { c.set_jtag_clock(7500000); }, "\tJtagClock 7500 kHz\n"},
        {"1234 Hz", [](SIM_CHAIN& c) { c.set_jtag_clock(1234); }, "\tJtagClock 1234 Hz\n"},
        {"not supported", [](SIM_CHAIN& c) { c.set_jtag_clock_supported(false); }, "\tNot support JtagClock param\n"},
        {"lock failure", [](SIM_CHAIN& c) { c.inject_error(SIM_OP_LOCK_CHAIN, 34); }, "\tUnable to lock chain - 34\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SIM_CHAIN fresh;
        build_chain(fresh);
        c.setup(fresh);
        {
            PgmAlgo logger(&elements, 1, &fresh, nullptr);
            logger.set_debug_log(true);
            // The time text is set before start and changed before end, so the header and the
            // closing line show the two times.
            util_test::set_date_time_text("2026-12-12 10:00:00");
            ASSERT_TRUE(logger.pgm()->start("PROGRAM", 2));
            util_test::set_date_time_text("2026-12-12 10:05:00");
            logger.pgm()->end(true);
            // end closes the debug log file.
            EXPECT_FALSE(logger.debug_log_outfp()->is_open());
        }
        EXPECT_EQ(read_file(log_path()), header + c.block + tail);
        // Even when locking fails, logging leaves no lock held.
        EXPECT_EQ(fresh.get_lock_depth(), 0u);
    }
}

TEST_F(PgmChain, NoDebugLogWithoutTheFlagOrWhereItCannotBeWritten) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    api->end(true);
    // Without the debug flag no log file is written.
    EXPECT_FALSE(fs::exists(log_path()));
    elements[1]->set_base_name((dir / "missing" / "design").string());
    algo->set_debug_log(true);
    msg_test::set_debug(true);
    ASSERT_TRUE(api->start("PROGRAM", 2));
    api->end(true);
    // When the log's directory does not exist, the file is skipped and one debug line says so.
    EXPECT_EQ(msg_test::debug_lines(),
              std::vector<std::string>{"pgm_debug_auto.* files are not generated because you don't have access right to "
                                       "current directory."});
}

TEST_F(PgmChain, TrivialOperations) {
    msg_test::set_debug(true);
    api->print_identity();
    api->print_text("free text %d");
    EXPECT_EQ(msg_test::debug_lines(), (std::vector<std::string>{"I am TARVIK_API_PGM", "free text %d"}));
    EXPECT_EQ(api->get_api_type(), 0u);
    // check_flash_dev_id succeeds even with null arguments, and set_action_optional_flag only
    // needs to return.
    EXPECT_TRUE(api->check_flash_dev_id(nullptr, nullptr, nullptr, false));
    api->set_action_optional_flag("PROGRAM", "flag");
}

}  // namespace
