/*
 * Tests the helper bodies that engines share: procedure dispatch by name, ordered erase,
 * blank-check, program, verify and examine steps, command-based sync, flush-based init,
 * send-packet timeouts, poll branches, failure reporting and error posting. Each test builds an
 * Engine over a one-element Chain, and the Engine swaps in ScriptedApi. ScriptedApi records the
 * packets, messages, conditions and dword writes the shared bodies hand the back-end, and returns
 * outcomes the test scripts beforehand. Assertions then read those records back in call order. The
 * back-end type given to Engine selects which branch the shared code takes, so several tests loop
 * over types in a case table.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "cmx_utility.h"
#include "recording_api.h"
#include "tarvik.h"
#include "tarvik_do_shared.h"
#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "scratch_dir.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::TarvikTest;

// A back-end of a given type whose answers the test sets, and which keeps what the shared bodies
// hand it.
class ScriptedApi : public RECORDING_API {
public:
    // The type is fixed at construction and is all that get_api_type reports, which is what steers
    // the shared bodies between back-end branches.
    explicit ScriptedApi(u32 type) : m_type(type) {}

    // One sent packet as the shared code laid it out; the chains are copied into vectors, so later
    // changes to the interface's chains do not alter what was recorded.
    struct Packet {
        std::vector<TARVIK_SDM_COMMAND> cmds;
        std::vector<TARVIK_SDM_RESPONSE> resps;
        u32 timeout_us = 0;
        bool chains_static = false;
    };
    struct Msg {
        bool value, print_when;
        u32 id;
        std::string text;
        bool always;
    };
    struct Call {
        std::string p2;  // the compared value(s), as text
        std::string if_true, if_false;
        bool evaluate;
    };
    std::vector<Packet> packets;
    std::vector<bool> packet_results;  // one per packet; missing ones succeed
    std::vector<Msg> msgs;
    std::vector<Call> conditions;
    std::vector<std::pair<std::string, u32>> dwords_set;
    // Scripted outcomes of start and flush_response_fifo; both default to success, so only the
    // init test needs to set them.
    bool start_result = true;
    bool flush_result = true;

    u32 get_api_type() override { return m_type; }
    bool start(std::string, i32) override { return note("start") && start_result; }
    bool flush_response_fifo() override { return note("flush_response_fifo") && flush_result; }
    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM*, TARVIK_PARAM*, bool) override {
        note("send_packet");
        Packet p;
        // Reads the SEND_PACKET list as slot 0 timeout dword, slot 1 command chain and slot 2
        // response chain, so the list must have at least three entries.
        p.timeout_us = pl[0]->get_dword();
        p.cmds = *pl[1]->get_commands()->get_cmd_list();
        p.resps = *pl[2]->get_responses()->get_resp_list();
        // Recorded as static only when both chains carry the mark at send time, which the sync
        // test checks before the marks are cleared.
        p.chains_static = pl[1]->is_static() && pl[2]->is_static();
        packets.push_back(p);
        // Packets past the end of packet_results succeed; with {false, true} the first send
        // returns false, the second true, and a third true because 3 > 2.
        return packets.size() > packet_results.size() || packet_results[packets.size() - 1];
    }
    void print_msg(bool value, bool print_when, u32 id, std::string text, TARVIK_PARAM*, bool always) override {
        note("print_msg");
        msgs.push_back({value, print_when, id, text, always});
    }
    bool if_state_call(TARVIK_PARAM*, TARVIK_PARAM* p2, TARVIK_PARAM*, std::string t, std::vector<TARVIK_PARAM*>,
                       std::string f, std::vector<TARVIK_PARAM*>, bool evaluate) override {
        note("if_state_call");
        // Only p2's dword is kept, as decimal text, so tests compare the tested value rather than
        // the parameter object.
        conditions.push_back({std::to_string(p2->get_dword()), t, f, evaluate});
        return true;
    }
    bool if_state_call_multi(std::vector<TARVIK_PARAM*>, std::vector<TARVIK_PARAM*> p2, std::vector<bool> ops,
                             std::string t, std::vector<TARVIK_PARAM*>, std::string f, std::vector<TARVIK_PARAM*>,
                             bool evaluate) override {
        note("if_state_call_multi");
        std::string values;
        for (size_t i = 0; i < p2.size(); ++i)
            values += (i ? "," : "") + std::string(ops[i] ? "==" : "!=") + std::to_string(p2[i]->get_dword());
        conditions.push_back({values, t, f, evaluate});
        return true;
    }
    void set_bool(TARVIK_PARAM* d, bool value) override {
        note("set_bool");
        d->set_bool(value);
    }
    void set_dword(TARVIK_PARAM* d, u32 value) override {
        note("set_dword");
        // The variable's name is recorded before the write, so a test sees which variable got
        // which value, once per call.
        dwords_set.push_back({d->get_jstr(), value});
        d->set_dword(value, 0);
    }

private:
    u32 m_type;
};

class Engine : public TARVIK {
public:
    // Passes the element list through to TARVIK, then replaces m_api with the scripted back-end
    // and keeps a typed pointer in api so tests can script and inspect it.
    Engine(std::vector<TARVIK_ELEMENT*>* elements, u32 type) : TARVIK(elements, 0, nullptr) {
        api = new ScriptedApi(type);
        m_api = api;
    }
    bool do_func(std::string name, std::vector<TARVIK_PARAM*> pl) override;
    bool execute() override { return true; }
    bool init() override { return true; }
    // Termination goes through the shared tarvik_terminate rather than an engine-specific body.
    void terminate(bool ok) override { tarvik_terminate(*this, ok); }
    void set_debug(bool on) { m_debug_log = on; }

    // Records its name and the size of the list it was given, then succeeds.
    bool first(std::vector<TARVIK_PARAM*>& pl) {
        ran.push_back("first:" + std::to_string(pl.size()));
        return true;
    }
    // Appends to its list and fails; the tests then find the list empty, showing the dispatcher
    // clears the list after the procedure, including anything the procedure added.
    bool second(std::vector<TARVIK_PARAM*>& pl) {
        ran.push_back("second:" + std::to_string(pl.size()));
        pl.push_back(nullptr);
        return false;
    }
    // Lookup table used by do_func and directly by the tests.
    static const TARVIK_PROC<Engine> procs[];

    ScriptedApi* api = nullptr;
    std::vector<std::string> ran;
};

const TARVIK_PROC<Engine> Engine::procs[] = {
    {"first", &Engine::first},
    {"second", &Engine::second},
    {"first", &Engine::second},  // never reached: the first match runs
};

// The table is complete only after its definition: the one-line do_func lives below it.
bool Engine::do_func(std::string name, std::vector<TARVIK_PARAM*> pl) {
    // Because the dispatcher runs here, an unknown name raises an internal error carrying this
    // message and this source file, which the name test checks.
    return TARVIK_RUN_PROC(*this, procs, name, pl, "Unrecognize function name");
}

// Owns the one element the engine's list points at and deletes it on destruction; each test
// declares it before the engine so it outlives the engine.
struct Chain {
    std::vector<TARVIK_ELEMENT*> list{new TARVIK_ELEMENT("dev", 0x1234ABCD, 10, 0)};
    ~Chain() {
        for (TARVIK_ELEMENT* e : list) delete e;
    }
};

using SharedPlumbing = TarvikTest;

TEST_F(SharedPlumbing, ProceduresRunByNameInTableOrderAndUseUpTheirList) {
    Chain chain;
    Engine e(&chain.list, TARVIK_API_TYPE_PGM);
    // The dword is allocated against the engine; dispatching through TARVIK_RUN_PROC consumes the
    // list, leaving it empty.
    std::vector<TARVIK_PARAM*> pl{TARVIK_PARAM::alloc_dword(&e, 1, true, "")};
    EXPECT_TRUE(TARVIK_RUN_PROC(e, Engine::procs, "first", pl, "x"));
    EXPECT_TRUE(pl.empty());
    pl.push_back(TARVIK_PARAM::alloc_dword(&e, 2, true, ""));
    EXPECT_FALSE(e.do_func("second", pl));  // do_func takes its own copy
    // The list still holds the dword added above, because do_func worked on a copy; it is replaced
    // with two null entries, which second records as size 2.
    pl = {nullptr, nullptr};
    EXPECT_FALSE(TARVIK_RUN_PROC(e, Engine::procs, "second", pl, "x"));
    EXPECT_TRUE(pl.empty());
    EXPECT_EQ(e.ran, (std::vector<std::string>{"first:1", "second:1", "second:2"}));

    // Names compare exactly; the report comes from the engine's own source.
    for (const char* name : {"", "First", "first "}) {
        try {
            e.do_func(name, {});
            ADD_FAILURE() << "no internal error for '" << name << "'";
        } catch (const tarvik_test::InternalError& err) {
            EXPECT_STREQ(err.what(), "Unrecognize function name");
            EXPECT_NE(err.file.find("test_tarvik_do_shared"), std::string::npos) << err.file;
        }
    }
}

TEST_F(SharedPlumbing, StepsRunInOrderWhileTheyHoldAndExamineFollowsAHeldVerify) {
    // As traced through the cases, bit 0x01 is program, 0x08 verify and 0x10 examine; the
    // remaining bits of 0x1F cover erase and blank check.
    const struct {
        const char* what;
        u32 flags;
        const char* failing;  // the step that returns false, if any
        const char* called;   // steps called, "-" marking one whose flag was clear
        bool result;
    } cases[] = {
        {"all steps", 0x1F, "", "E B P V X", true},
        {"program only", 0x01, "", "-E -B P -V", true},
        {"a failed erase stops the chain", 0x1F, "E", "E", false},
        {"a failed program skips verify and examine", 0x19, "P", "-E -B P", false},
        {"a failed verify skips examine", 0x18, "V", "-E -B -P V", false},
        {"a step nobody asked for cannot fail the chain", 0x11, "V", "-E -B P -V X", true},
        {"examine alone", 0x10, "", "-E -B -P -V X", true},
        {"a failed examine is the result", 0x10, "X", "-E -B -P -V X", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string called;
        auto step = [&](const char* name) {
            // The inner lambda copies name because step's parameter ends with the call, while
            // called and the case are shared by reference. Each step fails only when its letter
            // equals failing, so an empty failing lets every step succeed.
            return [&, name](bool asked) {
                called += std::string(called.empty() ? "" : " ") + (asked ? "" : "-") + name;
                return std::string(c.failing) != name;
            };
        };
        TARVIK_STEPS steps;
        steps.erase = step("E");
        steps.blank_check = step("B");
        steps.program = step("P");
        steps.verify = step("V");
        // Examine takes no flag: the cases show it runs only when its bit is set, unlike the other
        // steps, which are called with asked false when their bit is clear. The leading space
        // holds because erase is recorded first in every case.
        steps.examine = [&] {
            called += " X";
            return std::string(c.failing) != "X";
        };
        // Traced for 0x11: P and X are asked for, V is called unasked and returns false, yet the
        // chain goes on to X and returns true.
        EXPECT_EQ(tarvik_run_steps(c.flags, steps), c.result);
        EXPECT_EQ(called, c.called);
    }
    // An engine without an erase step leaves it out.
    TARVIK_STEPS no_erase;
    std::string called;
    no_erase.program = [&](bool) { called += "P"; return true; };
    // 0x03 sets a bit beyond program, yet only P runs: steps left unset are skipped even when
    // their bit is set.
    EXPECT_TRUE(tarvik_run_steps(0x03, no_erase));
    EXPECT_EQ(called, "P");
}

TEST_F(SharedPlumbing, FlagStepNamesItsVariableAndCallsBehindIt) {
    Chain chain;
    Engine e(&chain.list, TARVIK_API_TYPE_JAM);
    TARVIK_PARAM* flag = TARVIK_PARAM::alloc_bool(&e, true, false, "V102");
    // The flag step renames the flag to the given name, writes the given value and issues one
    // if_state_call naming only the true branch, without evaluating it.
    EXPECT_TRUE(tarvik_flag_step(e, flag, "V100", false, "blank_check_main", {}));
    EXPECT_EQ(flag->get_jstr(), "V100");
    EXPECT_FALSE(flag->get_bool());
    ASSERT_EQ(e.api->conditions.size(), 1u);
    EXPECT_EQ(e.api->conditions[0].if_true, "blank_check_main");
    EXPECT_EQ(e.api->conditions[0].if_false, "");
    EXPECT_FALSE(e.api->conditions[0].evaluate);
}

TEST_F(SharedPlumbing, SyncByCommandSendsNoopThenAnEchoedSync) {
    // Fixes the random value so the second sync word and its echo are known in advance.
    util_test::set_random(true, 0xC0FFEE11);
    for (const bool sync_ok : {true, false}) {
        SCOPED_TRACE(sync_ok);
        // Debug capture is turned on and cleared on each pass, so only this pass's formatted line
        // is compared.
        msg_test::set_debug(true);
        msg_test::clear_debug();
        Chain chain;
        Engine e(&chain.list, TARVIK_API_TYPE_PGM);
        // Uses the interface's own SEND_PACKET list, so the timeout set in slot 0 is the one both
        // packets carry.
        std::vector<TARVIK_PARAM*> pl = get_api_param_list(&e, "SEND_PACKET");
        pl[0]->set_dword(1000000, 0);
        // The first packet's outcome never counts.
        e.api->packet_results = {false, sync_ok};
        // The result follows the second packet's outcome alone.
        EXPECT_EQ(tarvik_sync_by_command(e, pl, "sync up = %d"), sync_ok);

        ASSERT_EQ(e.api->packets.size(), 2u);
        const ScriptedApi::Packet& noop = e.api->packets[0];
        ASSERT_EQ(noop.cmds.size(), 2u);
        EXPECT_EQ(noop.cmds[0].get_words()->size(), 1u);
        EXPECT_EQ(noop.cmds[0].get_words()->at(0).ctrl, 3u);  // the empty sync word
        EXPECT_EQ(noop.cmds[0].get_words()->at(0).word, 0u);
        EXPECT_EQ(noop.cmds[1].get_words()->at(0).ctrl, 2u);  // NOOP, header only
        EXPECT_EQ(noop.cmds[1].get_words()->at(0).word, 0u);
        ASSERT_EQ(noop.resps.size(), 1u);
        EXPECT_TRUE(noop.resps[0].is_second_flag());
        EXPECT_EQ(noop.resps[0].get_words()->size(), 1u);
        EXPECT_EQ(noop.resps[0].get_words()->at(0).get_word(), 0u);

        const ScriptedApi::Packet& sync = e.api->packets[1];
        ASSERT_EQ(sync.cmds.size(), 1u);
        ASSERT_EQ(sync.cmds[0].get_words()->size(), 2u);
        EXPECT_EQ(sync.cmds[0].get_words()->at(0).word, 0xF0001001u);
        // The same random value goes out as the command's second word and is expected back in the
        // response under a mask of all ones.
        EXPECT_EQ(sync.cmds[0].get_words()->at(1).word, 0xC0FFEE11u);
        EXPECT_EQ(sync.cmds[0].get_words()->at(1).ctrl, 2u);
        ASSERT_EQ(sync.resps.size(), 1u);
        EXPECT_TRUE(sync.resps[0].is_second_flag());
        ASSERT_EQ(sync.resps[0].get_words()->size(), 2u);
        EXPECT_EQ(sync.resps[0].get_words()->at(0).get_word(), 0xF0001000u);
        EXPECT_EQ(sync.resps[0].get_words()->at(1).get_word(), 0xC0FFEE11u);
        EXPECT_EQ(sync.resps[0].get_words()->at(1).get_mask(), 0xFFFFFFFFu);
        for (const auto& p : e.api->packets) {
            EXPECT_TRUE(p.chains_static);
            EXPECT_EQ(p.timeout_us, 1000000u);
        }
        // The chains get their marks back for whoever builds the next packet through the interface.
        EXPECT_FALSE(pl[1]->is_static());
        EXPECT_FALSE(pl[2]->is_static());

        ASSERT_EQ(e.api->msgs.size(), 1u);
        // One message carries the sync outcome as its value; the debug line is the format string
        // with the outcome filled in as %d.
        EXPECT_EQ(e.api->msgs[0].value, sync_ok);
        EXPECT_FALSE(e.api->msgs[0].print_when);
        EXPECT_EQ(e.api->msgs[0].id, 18952u);
        EXPECT_EQ(e.api->msgs[0].text, "Synchronization failed");
        EXPECT_EQ(msg_test::debug_lines(), std::vector<std::string>{sync_ok ? "sync up = 1" : "sync up = 0"});
    }
}

TEST_F(SharedPlumbing, InitByFlush) {
    const struct {
        bool start, flush, result;
        const char* calls;
    } cases[] = {
        {true, true, true, "print_identity start flush_response_fifo print_msg"},
        {true, false, false, "print_identity start flush_response_fifo print_msg"},
        {false, true, false, "print_identity start"},
    };
    for (const auto& c : cases) {
        Chain chain;
        Engine e(&chain.list, TARVIK_API_TYPE_PGM);
        // Scripts both outcomes; when start fails, the cases show flush is never attempted and no
        // message is printed.
        e.api->start_result = c.start;
        e.api->flush_result = c.flush;
        EXPECT_EQ(tarvik_init_by_flush(e, "SDM_FUSE", 2, nullptr), c.result);
        std::string calls;
        // Joins the recorded call names with single spaces for comparison with the expected order.
        for (const std::string& call : e.api->calls) calls += (calls.empty() ? "" : " ") + call;
        EXPECT_EQ(calls, c.calls);
        // Messages exist only when start succeeded, and the first carries the flush outcome as its
        // value.
        if (c.start) {
            EXPECT_EQ(e.api->msgs[0].value, c.flush);
            EXPECT_EQ(e.api->msgs[0].text, "Synchronization failed");
        }
    }
}

TEST_F(SharedPlumbing, SendPacketTimeOutComesFromTheSettingOrTheBackEnd) {
    const struct {
        u32 type;
        const char* setting;
        u32 expected;
    } cases[] = {
        {TARVIK_API_TYPE_SVF, nullptr, 10000},  {TARVIK_API_TYPE_JAM, nullptr, 1500000},
        {TARVIK_API_TYPE_PGM, nullptr, 2500000}, {TARVIK_API_TYPE_SVF, "777", 777},
        {TARVIK_API_TYPE_PGM, "0", 2500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Settings are reset per case so one case's override does not reach the next.
        cfg_test::reset();
        if (c.setting) cfg_test::set("PGM_X_TIMEOUT_US", c.setting);
        Chain chain;
        Engine e(&chain.list, c.type);
        // Without the setting, the value is the passed default for the back-end type (SVF 10000,
        // JAM 1500000, PGM 2500000); "777" overrides it, while "0" falls back to the type default.
        // The result is also written into slot 0 of SEND_PACKET.
        EXPECT_EQ(tarvik_set_send_packet_timeout(e, "PGM_X_TIMEOUT_US", 10000, 1500000, 2500000), c.expected);
        EXPECT_EQ(get_api_param_list(&e, "SEND_PACKET")[0]->get_dword(), c.expected);
    }
}

TEST_F(SharedPlumbing, PollBodiesChooseTheirBranches) {
    Chain chain;
    Engine e(&chain.list, TARVIK_API_TYPE_PGM);
    // Slot 1 is the done flag; slots 0, 2 and 3 are dwords the fail bodies pass on to the
    // back-end.
    std::vector<TARVIK_PARAM*> pl = {TARVIK_PARAM::alloc_dword(&e, 3, false, ""),
                                     TARVIK_PARAM::alloc_bool(&e, false, false, ""),
                                     TARVIK_PARAM::alloc_dword(&e, 1, false, ""),
                                     TARVIK_PARAM::alloc_dword(&e, 0, false, "")};
    std::vector<TARVIK_PARAM*> done{pl[1]};
    // The success body sets the done flag.
    EXPECT_TRUE(tarvik_poll_do_success(e, done));
    EXPECT_TRUE(pl[1]->get_bool());
    // On PGM the poll result holds only when both the passed outcome and the done flag are true.
    EXPECT_TRUE(tarvik_poll_result(e, true, pl[1], ETARVIK_DEVICE_PROGRAM_ERROR));
    EXPECT_FALSE(tarvik_poll_result(e, false, pl[1], ETARVIK_DEVICE_PROGRAM_ERROR));
    pl[1]->set_bool(false);
    EXPECT_FALSE(tarvik_poll_result(e, true, pl[1], ETARVIK_DEVICE_PROGRAM_ERROR));

    // do_fail records one condition on the value "14" with idle and busy as its branches.
    // do_fail_idle branches to the report only on false. do_fail_busy with 3 yields one multi
    // condition requiring both !=0 and !=3.
    tarvik_poll_do_fail(e, pl, "idle", "busy");
    tarvik_poll_do_fail_idle(e, pl, "report");
    tarvik_poll_do_fail_busy(e, pl, 3, "report");
    ASSERT_EQ(e.api->conditions.size(), 3u);
    EXPECT_EQ(e.api->conditions[0].p2, "14");
    EXPECT_EQ(e.api->conditions[0].if_true, "idle");
    EXPECT_EQ(e.api->conditions[0].if_false, "busy");
    EXPECT_EQ(e.api->conditions[1].p2, "0");
    EXPECT_EQ(e.api->conditions[1].if_true, "");
    EXPECT_EQ(e.api->conditions[1].if_false, "report");
    EXPECT_EQ(e.api->conditions[2].p2, "!=0,!=3");
    EXPECT_EQ(e.api->conditions[2].if_true, "report");

    // On the writers the loop is program text: its result is the poll's.
    Engine jam(&chain.list, TARVIK_API_TYPE_JAM);
    TARVIK_PARAM* clear = TARVIK_PARAM::alloc_bool(&jam, false, false, "");
    // On JAM the passed outcome is the result even with the flag clear.
    EXPECT_TRUE(tarvik_poll_result(jam, true, clear, ETARVIK_DEVICE_PROGRAM_ERROR));
    std::vector<TARVIK_PARAM*> short_list{pl[0], pl[1], pl[2]};
    // Fewer than four entries raises an internal error naming the size precondition.
    EXPECT_INTERNAL_ERROR(tarvik_poll_do_fail(e, short_list, "idle", "busy"), "pl.size() >= 4");
}

TEST_F(SharedPlumbing, FailureReportKnowsHowEachBackEndReports) {
    const struct {
        u32 type;
        bool on_svf;
        bool writer;  // reported the writers' way
    } cases[] = {
        {TARVIK_API_TYPE_PGM, true, false},
        {TARVIK_API_TYPE_JAM, true, true},
        {TARVIK_API_TYPE_JAM, false, true},
        {TARVIK_API_TYPE_SVF, true, true},
        {TARVIK_API_TYPE_SVF, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.on_svf ? " on svf" : ""));
        // Clears posted errors so each case's summary stands alone.
        tarvik_test::reset_all();
        Chain chain;
        Engine e(&chain.list, c.type);
        TARVIK_WRITER_REPORT writer;
        writer.msg_id = ETARVIK_DEVICE_CONDONE_ERROR;
        writer.on_svf = c.on_svf;
        bool posted = false;
        // post is the non-writer path; it runs only when the report is not made the writers' way.
        const auto post = [&] {
            posted = true;
            tarvik_post_msg(ETARVIK_SDM_NO_RESP);
        };
        EXPECT_EQ(tarvik_report_failure(e, writer, post), c.writer);
        // Reported twice from one procedure: the error status is one variable.
        EXPECT_EQ(tarvik_report_failure(e, writer, post), c.writer);
        EXPECT_EQ(posted, !c.writer);
        if (c.writer) {
            ASSERT_EQ(e.api->msgs.size(), 2u);
            // Writers get an always-printed message with empty text, and V42 is set to 11 on each
            // call; nothing is posted.
            EXPECT_EQ(e.api->msgs[0].id, 18944u);
            EXPECT_TRUE(e.api->msgs[0].value);
            EXPECT_FALSE(e.api->msgs[0].print_when);
            EXPECT_TRUE(e.api->msgs[0].always);
            EXPECT_EQ(e.api->msgs[0].text, "");
            EXPECT_EQ(e.api->dwords_set,
                      (std::vector<std::pair<std::string, u32>>{{"V42", 11}, {"V42", 11}}));
            EXPECT_EQ(tarvik_test::posted_summary(), "");
        } else {
            EXPECT_TRUE(e.api->msgs.empty());
            EXPECT_TRUE(e.api->dwords_set.empty());
            // The non-writer path posts once per call, hence two identical lines.
            EXPECT_EQ(tarvik_test::posted_summary(),
                      "E18947:Device not responding/ETARVIK_SDM_NO_RESP\n"
                      "E18947:Device not responding/ETARVIK_SDM_NO_RESP\n");
        }
    }
}

TEST_F(SharedPlumbing, PostedErrorsReachTheDebugStreamOnlyWithTheDebugLogOn) {
    tarvik_test::ScratchDir dir;
    const std::filesystem::path path = dir.file("debug.log");
    for (const bool debug : {false, true}) {
        {
            Chain chain;
            Engine e(&chain.list, TARVIK_API_TYPE_PGM);
            e.set_debug(debug);
            // The debug stream is opened on the scratch file in both passes, so only the debug
            // flag decides whether posted errors reach it.
            e.debug_log_outfp()->open(path.string());
            ASSERT_TRUE(e.debug_log_outfp()->is_open());
            tarvik_post_error(e, ETARVIK_SDM_RESP_ERROR, {"Device busy"}, "Device busy");
            // Posted without text: the expected log shows it adds no line even with debug on.
            tarvik_post_error(e, ETARVIK_SDM_NO_RESP, {});
        }
        std::string text;
        {
            std::ifstream in(path);  // closed before the removal, which Windows refuses on an open file
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_EQ(text, debug ? "Error: Device busy\n" : "");
        // Removed so the next pass starts from an empty file.
        std::filesystem::remove(path);
    }
    // Posting itself does not depend on the debug flag: both passes post both errors.
    EXPECT_EQ(tarvik_test::posted_summary(),
              "E18948:Error message received from device: Device busy/ETARVIK_SDM_RESP_ERROR\n"
              "E18947:Device not responding/ETARVIK_SDM_NO_RESP\n"
              "E18948:Error message received from device: Device busy/ETARVIK_SDM_RESP_ERROR\n"
              "E18947:Device not responding/ETARVIK_SDM_NO_RESP\n");
}

}  // namespace
