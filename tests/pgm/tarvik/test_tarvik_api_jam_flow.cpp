/*
 * Tests the Jam statement text and the records that TARVIK_API calls produce. A table of cases
 * runs one API call each on the JamTest fixture and compares the text taken from the fixture with
 * an expected text. In that expected text, each {name} placeholder is expanded only after the case
 * has bound the name to a parameter or procedure it created. Further tests play the generated
 * run-time time-out statements in a simulated Jam player and check static packets against the
 * records' own formatting. Others check label uniqueness across transfers, the procedure and
 * action records kept for the host, and that broken preconditions raise internal errors without
 * writing any text.
 */
#include <functional>

#include "jam_fixture.h"
#include "sim_chain.h"
#include "sim_jam_player.h"
#include "tarvik_sdm2mm_chain.h"
#include "tarvik_util.h"

using jam_test::JamTest;

namespace {

using JamFlow = JamTest;

// The short name the registry gave a recorded procedure, bound as {name}.
void bind_proc(JamTest& t, const std::string& name) {
    // Binding happens inside a case's body after its API call, and the row's expected text is
    // expanded only after the body returns, so the placeholder already resolves.
    t.names.bind(name, TARVIK_DYN_JSTR::get_instance()->find_jstr(name, true));
}

// Returns the first child of the active procedure whose name matches, so with duplicates the
// earliest recorded wins; a miss is a non-fatal failure and yields null.
const TARVIK_INFO_PROC* recorded_proc(JamTest& t, const std::string& name) {
    for (const TARVIK_INFO_PROC* p : t.algo->get_info()->get_active_proc()->get_proc_list())
        if (p->get_name() == name) return p;
    ADD_FAILURE() << "procedure " << name << " not recorded";
    return nullptr;
}

// One table row: a label for SCOPED_TRACE, a body that makes the API call plus any record checks
// and returns the call's result, and the expected text with its {name} placeholders.
struct FLOW_CASE {
    const char* what;
    std::function<bool(JamTest&, TARVIK_API*)> run;
    const char* expected;
};

const FLOW_CASE flow_cases[] = {
    {"call_proc plain: one statement, recorded once when called twice",
     [](JamTest& t, TARVIK_API* api) {
         TARVIK_PARAM* x = t.dword("x");
         const bool ok =
             api->call_proc("do_plain", {x}, "", nullptr, false) && api->call_proc("do_plain", {x}, "", nullptr, false);
         bind_proc(t, "do_plain");
         size_t n = 0;
         for (const TARVIK_INFO_PROC* p : t.algo->get_info()->get_active_proc()->get_proc_list())
             n += p->get_name() == "do_plain";
         EXPECT_EQ(n, 1u);
         EXPECT_EQ(recorded_proc(t, "do_plain")->get_input_param_list(), std::vector<TARVIK_PARAM*>{x});
         return ok;
     },
     "IF V42 == 0 THEN CALL {do_plain};\nIF V42 == 0 THEN CALL {do_plain};\n"},
    {"call_proc with keep, an action and a capture result",
     [](JamTest& t, TARVIK_API* api) {
         // With keep true and a capture boolean, the text saves V42 in J31 and clears it before
         // the call, restores it after, then sets {cr} from V42 and clears V42; the action PROGRAM
         // is mapped to the procedure's short name.
         const bool ok = api->call_proc("do_keep", {}, "PROGRAM", t.boolean("cr"), true);
         bind_proc(t, "do_keep");
         EXPECT_EQ(t.algo->get_info()->get_action_to_proc_map().at("PROGRAM"), t.expand("{do_keep}"));
         return ok;
     },
     "J31 = V42;\nV42 = 0;\nIF V42 == 0 THEN CALL {do_keep};\nIF (J31 != 0) THEN V42 = J31;\n"
     "IF V42 == 0 THEN {cr} = 1;\nIF V42 != 0 THEN {cr} = 0;\nV42 = 0;\n"},
    {"loop_state without index or done flag: the static source's assignment, then FOR, the guards and NEXT",
     [](JamTest& t, TARVIK_API* api) {
         TARVIK_PARAM* d1 = t.dword("d1");
         TARVIK_PARAM* d2 = t.dword("d2");
         // No index (0xFFFFFFFF) and no done flag: the static source s1 of value 5 becomes "{d1} =
         // 5;" before FOR, while d2's source is d2 itself and gets no assignment; calls are
         // guarded by L < 10, and V42 != 0 forces L to 10.
         const bool ok =
             api->loop_state(t.dword("from", 0, true), t.dword("to", 10, true), t.dword("by", 1, true), "do_poll",
                             {d1, d2}, {t.dword("s1", 5, true), d2}, 0xFFFFFFFF, 0, nullptr, nullptr);
         bind_proc(t, "do_poll");
         const TARVIK_INFO_PROC* proc = recorded_proc(t, "do_poll");
         // The loop variable is created by the call and recorded as the procedure's first input,
         // so it is bound from there.
         t.names.bind("L", proc->get_input_param_list().at(0));
         // Three inputs: the loop variable followed by d1 and d2.
         EXPECT_EQ(proc->get_input_param_list().size(), 3u);
         EXPECT_FALSE(d2->is_exclude());
         return ok;
     },
     "{d1} = 5;\nFOR {L} = 0 TO (10 - 1) STEP 1;\nIF ({L} < 10) THEN CALL {do_poll};\nIF V42 != 0 THEN {L} = 10;\n"
     "NEXT {L};\n"},
    {"loop_state whose static source is its own destination: nothing to assign",
     [](JamTest& t, TARVIK_API* api) {
         // own, static 7, is both destination and source, so no assignment precedes FOR even
         // though the value is static.
         TARVIK_PARAM* own = t.dword("own", 7, true);
         const bool ok = api->loop_state(t.dword("from", 0, true), t.dword("to", 2, true), t.dword("by", 1, true),
                                         "do_own", {own}, {own}, 0xFFFFFFFF, 0, nullptr, nullptr);
         bind_proc(t, "do_own");
         t.names.bind("L", recorded_proc(t, "do_own")->get_input_param_list().at(0));
         EXPECT_FALSE(own->is_exclude());
         return ok;
     },
     "FOR {L} = 0 TO (2 - 1) STEP 1;\nIF ({L} < 2) THEN CALL {do_own};\nIF V42 != 0 THEN {L} = 2;\nNEXT {L};\n"},
    {"loop_state with a done flag and an index",
     [](JamTest& t, TARVIK_API* api) {
         TARVIK_PARAM* d1 = t.dword("d1");
         TARVIK_PARAM* d2 = t.dword("d2");
         TARVIK_PARAM* s1 = t.dword("s1");
         TARVIK_PARAM* done = t.boolean("done");
         // The run-time upper bound is written as {to}, and the step 2 as STEP 2. s2, static 3,
         // becomes "{d2} = 3;" before FOR. Index 0 makes d1 take {L} on each pass, and the done
         // flag forces {L} to {to}.
         const bool ok = api->loop_state(t.dword("from", 0, true), t.dword("to"), t.dword("by", 2, true), "do_scan",
                                         {d1, d2}, {s1, t.dword("s2", 3, true)}, 0, 0, done, t.boolean("cr"));
         bind_proc(t, "do_scan");
         const TARVIK_INFO_PROC* proc = recorded_proc(t, "do_scan");
         const std::vector<TARVIK_PARAM*>& inputs = proc->get_input_param_list();
         t.names.bind("L", inputs.at(0));
         // After the loop variable the inputs are the done flag and then the destinations, in list
         // order.
         EXPECT_EQ(std::vector<TARVIK_PARAM*>(inputs.begin() + 1, inputs.end()),
                   (std::vector<TARVIK_PARAM*>{done, d1, d2}));
         // The run-time source at the index position is marked excluded, while its destination d1
         // stays included.
         EXPECT_TRUE(s1->is_exclude());
         EXPECT_FALSE(d1->is_exclude());
         return ok;
     },
     "{d2} = 3;\nFOR {L} = 0 TO ({to} - 1) STEP 2;\n{d1} = {L};\nIF {done} == 1 THEN {L} = {to};\n"
     "IF ({L} < {to}) THEN CALL {do_scan};\nIF V42 != 0 THEN {L} = {to};\nNEXT {L};\n"
     "IF V42 == 0 THEN {cr} = 1;\nIF V42 != 0 THEN {cr} = 0;\nV42 = 0;\n"},
    {"if_state_call on a masked dword, both branches",
     [](JamTest& t, TARVIK_API* api) {
         // Mask 0xFF is applied to both sides, and the static operand 5 is written as a literal.
         // The final true also writes the false branch, which calls do_no with no inputs.
         const bool ok = api->if_state_call(t.dword("p1"), t.dword("p2", 5, true), t.dword("m", 0xFF, true), "do_yes",
                                            {t.dword("a")}, "do_no", {}, true);
         bind_proc(t, "do_yes");
         bind_proc(t, "do_no");
         return ok;
     },
     "IF ((V42 == 0) && (({p1} & $000000FF) == (5 & $000000FF))) THEN CALL {do_yes};\n"
     "IF ((V42 == 0) && (({p1} & $000000FF) != (5 & $000000FF))) THEN CALL {do_no};\n"},
    {"if_state_call on bools, true branch only",
     [](JamTest& t, TARVIK_API* api) {
         // Bools are compared with == 1 and take no mask; with the final false only the true
         // branch is written.
         const bool ok =
             api->if_state_call(t.boolean("b"), t.boolean("yes", true, true), nullptr, "do_if", {}, "", {}, false);
         bind_proc(t, "do_if");
         return ok;
     },
     "IF ((V42 == 0) && ({b} == 1)) THEN CALL {do_if};\n"},
    {"if_state_call_multi",
     [](JamTest& t, TARVIK_API* api) {
         // The flags {true, false} make the first pair compare with == and the second with !=; k
         // holds the combined result that both branches test.
         const bool ok = api->if_state_call_multi({t.dword("a"), t.dword("b")},
                                                  {t.dword("zero", 0, true), t.dword("busy", 14, true)}, {true, false},
                                                  "do_both", {}, "do_other", {}, true);
         bind_proc(t, "do_both");
         bind_proc(t, "do_other");
         return ok;
     },
     "k = 0;\nIF (({a} == 0) && ({b} != 14)) THEN k = 1;\nIF ((V42 == 0) && k == 1) THEN CALL {do_both};\n"
     "IF ((V42 == 0) && k == 0) THEN CALL {do_other};\n"},
    {"if_state_assign under a mask",
     [](JamTest& t, TARVIK_API* api) {
         // The destination gets the literal of the true or false value, each branch guarded by the
         // masked comparison.
         return api->if_state_assign(t.dword("p1"), t.dword("p2", 3, true), t.dword("m", 0xF0, true), t.dword("dest"),
                                     t.dword("one", 1, true), t.dword("zero", 0, true));
     },
     "IF ((V42 == 0) && (({p1} & $000000F0) == (3 & $000000F0))) THEN {dest} = 1;\n"
     "IF ((V42 == 0) && (({p1} & $000000F0) != (3 & $000000F0))) THEN {dest} = 0;\n"},

    // Printing.
    {"print_msg 19096 when the program holds",
     [](JamTest&, TARVIK_API* api) {
         // Both flags true write the message guarded by V42 == 0.
         api->print_msg(true, true, 19096);
         return true;
     },
     "IF (V42 == 0) THEN PRINT \"Programming flash at device index #\", (V0-V439);\n"},
    {"print_msg 19118 on the first failure only",
     [](JamTest&, TARVIK_API* api) {
         // Both flags false guard by V42 != 0 and J29 == 0, then set J29, so only the first
         // failure prints.
         api->print_msg(false, false, 19118);
         return true;
     },
     "IF ((V42 != 0) && J29 == 0) THEN PRINT \"Error: Erase failed on flash at device index #\", (V0-V439);\n"
     "IF ((V42 != 0) && J29 == 0) THEN J29 = 1;\n"},
    {"print_msg 19083 writes nothing",
     [](JamTest&, TARVIK_API* api) {
         // This id is known but writes no text, unlike 12345 below, which is an internal error.
         api->print_msg(false, false, 19083);
         return true;
     },
     ""},
    {"print_msg 20284 under a condition",
     [](JamTest& t, TARVIK_API* api) {
         // A condition replaces the V42 test with {c} != 0.
         api->print_msg(true, true, 20284, "", t.boolean("c"));
         return true;
     },
     "IF ({c} != 0) THEN PRINT \"Examining fuses on device index #\", (V0-V439);\n"},
    {"print_msg with a quote and a newline in its text, always",
     [](JamTest&, TARVIK_API* api) {
         // The last argument true writes the message unguarded; the text's double quotes become
         // single quotes and its newline a space.
         api->print_msg(false, false, 18952, "say \"hi\"\nnow", nullptr, true);
         return true;
     },
     "PRINT \"Error status: say 'hi' now\";\nJ29 = 1;\n"},
    {"print_msg failure under a condition",
     [](JamTest& t, TARVIK_API* api) {
         // A failure under a condition tests {c} == 0 together with J29.
         api->print_msg(false, false, 20064, "", t.boolean("c"));
         return true;
     },
     "IF (({c} == 0) && J29 == 0) THEN PRINT \"Error status: \";\nIF (({c} == 0) && J29 == 0) THEN J29 = 1;\n"},
    {"print_text wraps and cleans a plain text",
     [](JamTest&, TARVIK_API* api) {
         // The tab and the carriage return each become a space, and the double quotes single
         // quotes, before the text is wrapped in quotes.
         api->print_text("Virgin \"die\"\tis detected\r");
         return true;
     },
     "PRINT \"Virgin 'die' is detected \";\n"},
    {"print_text writes a quoted item list as given",
     [](JamTest&, TARVIK_API* api) {
         // A text that starts with a quote is written as a PRINT item list unchanged.
         api->print_text("\"IDCODE: \", V440");
         return true;
     },
     "PRINT \"IDCODE: \", V440;\n"},
    {"print_progress finished", [](JamTest&, TARVIK_API* api) { return api->print_progress(true); },
     "IF (V42 == 0) THEN PRINT \"    Progress ... 100%\";\n"},
    {"print_progress from 0 of a static total of 200",
     [](JamTest& t, TARVIK_API* api) {
         // Static total 200 is at least 100, so it divides first: j = c / 2, so c = 50 prints 25%.
         // p is set to 255 after 0% prints and reset to 0 once c > 0, so j - p counts from zero.
         return api->print_progress(false, t.dword("t", 200, true), t.dword("s", 0, true), t.dword("c"), t.dword("p"));
     },
     "j = {c} / (200 / 100);\nIF (j > 100) THEN j = 100;\nIF ({c} == 0 && {p} == 0) THEN PRINT \"    Progress ... 0%\";\n"
     "IF ({c} == 0 && {p} == 0) THEN {p} = 255;\nIF ({c} > 0 && {p} == 255) THEN {p} = 0;\n"
     "IF (j - {p} >= 1) THEN PRINT \"    Progress ... \", j, \"%\";\nIF (j - {p} >= 1) THEN {p} = j;\n"},
    {"print_progress from a non-zero start of a static total of 50 in steps",
     [](JamTest& t, TARVIK_API* api) {
         // The run-time start is subtracted from c. Total 50 is below 100, so it multiplies first:
         // c - s = 20 gives j = 40. The step w = 10 raises the print threshold to 10.
         return api->print_progress(false, t.dword("t", 50, true), t.dword("s", 5), t.dword("c"), t.dword("p"),
                                    t.dword("w", 10, true));
     },
     "j = (({c} - {s}) * 100) / 50;\nIF (j > 100) THEN j = 100;\n"
     "IF ({c} - {s} == 0 && {p} == 0) THEN PRINT \"    Progress ... 0%\";\n"
     "IF ({c} - {s} == 0 && {p} == 0) THEN {p} = 255;\nIF ({c} - {s} > 0 && {p} == 255) THEN {p} = 0;\n"
     "IF (j - {p} >= 10) THEN PRINT \"    Progress ... \", j, \"%\";\nIF (j - {p} >= 10) THEN {p} = j;\n"},
    {"print_progress of a static total of 0 writes nothing",
     [](JamTest& t, TARVIK_API* api) {
         // A static total of 0 writes nothing, yet the call still returns true.
         return api->print_progress(false, t.dword("t", 0, true), t.dword("s", 0, true), t.dword("c"), t.dword("p"));
     },
     ""},
    {"print_progress of a run-time total guards both divisions",
     [](JamTest& t, TARVIK_API* api) {
         // A run-time total gets both formulas under guards: divide-first at 100 or more,
         // multiply-first from 1 to 99, and j stays 0 when the total is 0.
         return api->print_progress(false, t.dword("t"), t.dword("s", 0, true), t.dword("c"), t.dword("p"));
     },
     "j = 0;\nIF ({t} >= 100) THEN j = {c} / ({t} / 100);\nIF ({t} > 0 && {t} < 100) THEN j = ({c} * 100) / {t};\n"
     "IF (j > 100) THEN j = 100;\nIF ({c} == 0 && {p} == 0) THEN PRINT \"    Progress ... 0%\";\n"
     "IF ({c} == 0 && {p} == 0) THEN {p} = 255;\nIF ({c} > 0 && {p} == 255) THEN {p} = 0;\n"
     "IF (j - {p} >= 1) THEN PRINT \"    Progress ... \", j, \"%\";\nIF (j - {p} >= 1) THEN {p} = j;\n"},

    // Packets and program data.
    {"send_packet of run-time buffers with a capture and keep",
     [](JamTest& t, TARVIK_API* api) {
         // The API's own SEND_PACKET list; entries 1 and 2 are bound so the text can name their
         // count, data, expected, mask and flag fields.
         std::vector<TARVIK_PARAM*> pl = get_api_param_list(t.algo.get(), "SEND_PACKET");
         t.names.bind("c", pl[1]);
         t.names.bind("r", pl[2]);
         return api->send_packet(pl, t.responses("cap"), t.boolean("cr"), true);
     },
     "J31 = V42;\nV42 = 0;\nJ50 = 34;\nJ74 = 10;\nJ64[9..0] = $112;\nJ66 = {c.count};\n"
     "J65[(({c.count}*34)+1)..0] = {c.data}[(({c.count}*34)+1)..0];\nJ67[9..0] = $113;\nJ73 = {r.count};\n"
     "J72 = {r.second};\nJ71 = {r.ignore};\nJ68[(({r.count}*34)+1)..0] = {r.expected}[(({r.count}*34)+1)..0];\n"
     "J69[(({r.count}*34)+1)..0] = {r.mask}[(({r.count}*34)+1)..0];\nCALL J75;\n"
     "{cap.expected}[(({r.count}*34)-1)..0] = J70[(({r.count}*34)-1)..0];\n"
     "IF V42 == 0 THEN {cr} = 1;\nIF V42 != 0 THEN {cr} = 0;\nV42 = 0;\nIF (J31 != 0) THEN V42 = J31;\n"},
    {"send_packet with no response object expects nothing and copies nothing",
     [](JamTest& t, TARVIK_API* api) {
         // One static command in a four-word record; its hex is bound from format_hex, and the
         // static empty responses give J73 = 0 with no response fields and no copy into cap.
         TARVIK_COMMANDS* cmds = new TARVIK_COMMANDS(4);
         cmds->get_cmd_list()->emplace_back(1, 0, 0, 0x2A, TARVIK_SDM_CTRL_MORE, 0u);
         t.names.bind("hex", cmds->format_hex());
         return api->send_packet({t.dword("time", 100000, true), t.commands("c", cmds, true),
                                  t.responses("r", new TARVIK_RESPONSES(4), true)},
                                 t.responses("cap"), nullptr, false);
     },
     "J50 = 34;\nJ74 = 10;\nJ64[9..0] = $112;\nJ66 = 1;\nJ65[33..0] = ${hex};\nJ73 = 0;\nCALL J75;\n"},
    // The expected word and mask of a read go where the word read sits in the captured group,
    // bits 2..33.
    {"sdm2mm_read of the static address 0, expecting 0 under the mask 0x200",
     [](JamTest& t, TARVIK_API* api) {
         // The mask 0x200 lands at bits 2..33 as 0x200 << 2 = 0x800; the static time-out 0 gives
         // J121 = 10.
         const u8 mask[5] = {0x00, 0x02, 0x00, 0x00, 0x00};
         return api->sdm2mm_read(
             {t.bits("a", 34, true), t.bits("e", 34, true), t.bits("m", 34, true, mask), t.dword("time", 0, true)},
             nullptr);
     },
     "J121 = 10;\nJ122[33..0] = $0280000000;\nJ123[33..0] = $0000000000;\nJ124[33..0] = $0000000800;\nCALL J131;\n"},
    {"sdm2mm_read expecting 0x500 under a full mask",
     [](JamTest& t, TARVIK_API* api) {
         // 0x500 << 2 = 0x1400, and the full 32-bit mask shifted by 2 is 0x3FFFFFFFC.
         const u8 expected[5] = {0x00, 0x05, 0x00, 0x00, 0x00};
         const u8 mask[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};
         return api->sdm2mm_read({t.bits("a", 34, true), t.bits("e", 34, true, expected),
                                  t.bits("m", 34, true, mask), t.dword("time", 0, true)},
                                 nullptr);
     },
     "J121 = 10;\nJ122[33..0] = $0280000000;\nJ123[33..0] = $0000001400;\nJ124[33..0] = $03FFFFFFFC;\nCALL J131;\n"},
    {"sdm2mm_read of run-time words",
     [](JamTest& t, TARVIK_API* api) {
         // The read address takes bits 30..1 under $5 in bits 33..31 with bit 0 cleared. The
         // static time-out 2050 becomes 21, since 2050 / 100 rounds up to 21.
         return api->sdm2mm_read({t.bits("a", 34), t.bits("e", 34), t.bits("m", 34), t.dword("time", 2050, true)},
                                 t.boolean("cr"));
     },
     "J121 = 21;\nJ122[33..31] = $5;\nJ122[30..1] = {a}[29..0];\nJ122[0] = 0;\nJ123[33..0] = $0000000000;\n"
     "J123[33..2] = {e}[31..0];\nJ124[33..0] = $0000000000;\nJ124[33..2] = {m}[31..0];\nCALL J131;\n"
     "IF V42 == 0 THEN {cr} = 1;\nIF V42 != 0 THEN {cr} = 0;\nV42 = 0;\n"},
    {"sdm2mm_write of static words",
     [](JamTest& t, TARVIK_API* api) {
         // The address 0x100 at bits 30..1 is 0x200, plus $3 at 33..31 (0x180000000) gives
         // $0180000200; the data takes bits 31..0 under $3 at 33..32.
         const u8 address[5] = {0x00, 0x01, 0x00, 0x00, 0x00};
         const u8 data[5] = {0xEF, 0xBE, 0xAD, 0xDE, 0x00};
         return api->sdm2mm_write(
             {t.bits("a", 34, true, address), t.bits("d", 34, true, data), t.dword("time", 0, true)}, nullptr);
     },
     "J121 = 10;\nJ122[33..0] = $0180000200;\nJ123[33..0] = $03DEADBEEF;\nCALL J127;\n"},
    // A loop body's list: the time-out, too, is known at run time only, and the polls are counted
    // from it there.
    {"sdm2mm_write of run-time words",
     [](JamTest& t, TARVIK_API* api) {
         // With a run-time time-out {t}, J121 = floor(t / 100) is computed as (t >> 2) / 25 after
         // clearing the top two bits. It is rounded up when either remainder is non-zero and
         // raised to at least 10. For example, t = 1001 gives 250 / 25 = 10, and 1001 & 3 = 1, so
         // the result is 11.
         std::vector<TARVIK_PARAM*> pl = get_api_param_list(t.algo.get(), "SDM2MM_WRITE");
         t.names.bind("a", pl[0]);
         t.names.bind("d", pl[1]);
         t.names.bind("t", pl[2]);
         return api->sdm2mm_write(pl, nullptr);
     },
     "J121 = (({t} >> 2) & 1073741823) / 25;\nIF (((({t} >> 2) & 1073741823) % 25) != 0 || ({t} & 3) != 0) THEN "
     "J121 = J121 + 1;\nIF (J121 < 10) THEN J121 = 10;\n"
     "J122[33..31] = $3;\nJ122[30..1] = {a}[29..0];\nJ122[0] = 0;\nJ123[33..32] = $3;\n"
     "J123[31..0] = {d}[31..0];\nCALL J127;\n"},
    {"program data from the host's buffer",
     [](JamTest&, TARVIK_API* api) {
         const u8 data[4] = {};
         // Four zero bytes from the host with 1000000, written as J102 = 1000 and J109 = 0; the
         // transfer is a single CALL with no loop.
         return api->send_vtx_program_data(data, sizeof data, 1000000, false, 0, nullptr, true);
     },
     "J50 = 37;\nJ92 = 32768;\nJ102 = 1000;\nJ104 = 64;\nJ105 = 1;\nJ109 = 0;\nJ110 = 1;\n"
     "J106[63..0] = $A17E2A00FFFFFFFF;\nCALL J114;\n"},
    {"program data from flash",
     [](JamTest& t, TARVIK_API* api) {
         // From flash with a run-time partition: J109 = 1, J102 = 20, {part} goes into J138, and a
         // loop labelled J44 repeats while V42 == 0 and {R} > 0.
         const bool ok = api->send_vtx_program_data(nullptr, 0, 20000, true, 0, t.dword("part"), false);
         // R, B, A and M are bound after the call because the variables they name are created by
         // it.
         t.bind_newest({"R", "B", "A", "M"});
         return ok;
     },
     "J50 = 37;\nJ92 = 32768;\nJ102 = 20;\nJ104 = 64;\nJ105 = 1;\nJ109 = 1;\nJ110 = 1;\n"
     "J106[63..0] = $A17E2A00FFFFFFFF;\nCALL J139;\nJ138 = {part};\nCALL J42;\nCALL J43;\n{R} = J147;\n"
     "{B} = J6[J137] * 8;\n{A} = J7[J137] * 8;\n{M} = 524288 / {B};\nJ44:\nIF ({R} >= {M}) THEN J35 = 524288;\n"
     "IF ({R} < {M}) THEN J35 = {R} * {B};\nCALL J148;\nCALL J114;\nIF (V42 == 0) THEN {R} = {R} - (J35 / {B});\n"
     "IF (V42 == 0 && {R} > 0) THEN J145 = J145 + (J35 / {A});\nIF (V42 == 0 && {R} > 0) THEN GOTO J44;\n"},
};

// take() drains the fixture's text after each row, so no row sees another's output, and each body
// must return true.
TEST_F(JamFlow, EachSlotWritesItsStatements) {
    for (const FLOW_CASE& c : flow_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.run(*this, api));
        EXPECT_EQ(take(), expand(c.expected));
    }
}

// A chain known when the text is written is written as the records format it, not as the
// writer would compute it.
// A memory-mapped access whose time-out the program knows at run time only (in a loop body) polls
// as often as the hardware back-end does for that time-out: the statements played for each
// time-out, the unsigned extremes included, leave in J121 what the hardware counts.
TEST_F(JamFlow, RunTimeMemoryMappedTimeOutsPollAsTheHardwareDoes) {
    // Write first, then read; both must leave the same poll count in J121.
    for (const bool read : {false, true}) {
        std::vector<TARVIK_PARAM*> pl = get_api_param_list(algo.get(), read ? "SDM2MM_READ" : "SDM2MM_WRITE");
        ASSERT_TRUE(read ? api->sdm2mm_read(pl, nullptr) : api->sdm2mm_write(pl, nullptr));
        const std::string text = take();
        // The time-out's Jam name, used to declare and assign it in the played program.
        const std::string timeout = pl.back()->get_jstr();
        std::string polls;
        // Only the lines mentioning J121 are kept, which is the whole poll computation.
        for (const std::string& line : jam_test::lines_of(text))
            if (line.find("J121") != std::string::npos) polls += line + "\n";
        // Includes the thresholds around 10 polls, a remainder case and the signed 32-bit
        // boundaries.
        for (const u32 us : {0u, 1u, 999u, 1000u, 1001u, 2000u, 2050u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::to_string(us) + (read ? " us, read" : " us, write"));
            const std::string program = "DATA D;\nINTEGER J121 = 0;\nINTEGER " + timeout + " = 0;\nENDDATA;\n" +
                                        "PROCEDURE P USES D;\n" + timeout + " = " +
                                        (us > 0x7FFFFFFFu ? "-2147483647 - 1 + " + std::to_string(us - 0x80000000u)
                                                          : std::to_string(us)) +
                                        ";\n" + polls + "PRINT J121;\nENDPROC;\nACTION A = P;\n";
            SIM_CHAIN chain;
            const SIM_JAM_RESULT r = SIM_JAM_PLAYER(chain, 1000000).play_text(program, "A");
            ASSERT_TRUE(r.ok) << r.line << ": " << r.message << "\n" << program;
            ASSERT_EQ(r.printed.size(), 1u);
            // The one printed value must equal what TARVIK_UTIL::ceil_div_min gives for the same
            // time-out.
            EXPECT_EQ(r.printed[0], std::to_string(TARVIK_UTIL::ceil_div_min(us, 100, 10)));
        }
    }
}

TEST_F(JamFlow, StaticPacketsCarryTheRecordsOwnConstants) {
    TARVIK_COMMANDS* cmds = new TARVIK_COMMANDS(8);
    const std::vector<u32> args = {0x12345678, 0xFFFFFFFF};
    cmds->get_cmd_list()->emplace_back(2, 1, 2, 0x10, TARVIK_SDM_CTRL_MORE, &args);
    TARVIK_RESPONSES* resps = new TARVIK_RESPONSES(8);
    const std::vector<TARVIK_SDM_SCAN_WORD> words = {TARVIK_SDM_SCAN_WORD(0xCAFE, true, true, 0xFFFF0000)};
    resps->get_resp_list()->emplace_back(2, 1, 1, 0, &words);
    // The second flag appears in the text as J72 = 1.
    resps->get_resp_list()->back().set_second_flag(true);
    ASSERT_TRUE(api->send_packet({dword("time", 1000000, true), commands("c", cmds, true), responses("r", resps, true)},
                                 responses("cap"), nullptr, false));
    // n and m are the top bit indices of the command and response words, each word 34 bits wide.
    const std::string n = std::to_string(cmds->get_word_count() * 34 - 1);
    const std::string m = std::to_string(resps->get_word_count() * 34 - 1);
    // The expected hex comes from the records' own format_hex and format_mask_hex, not from
    // hard-coded constants.
    EXPECT_EQ(take(), expand("J50 = 34;\nJ74 = 50;\nJ64[9..0] = $112;\nJ66 = 3;\nJ65[" + n + "..0] = $" +
                             cmds->format_hex() + ";\nJ67[9..0] = $113;\nJ73 = 2;\nJ72 = 1;\nJ71 = 0;\nJ68[" + m +
                             "..0] = $" + resps->format_hex() + ";\nJ69[" + m + "..0] = $" + resps->format_mask_hex() +
                             ";\nCALL J75;\n{cap.expected}[" + m + "..0] = J70[" + m + "..0];\n"));

    // The memory-mapped address word is the record's packing.
    u8 word[5] = {};
    // Packs a read-address op at bit 0 of a 34-bit buffer; the generated J122 line must carry
    // exactly this hex.
    TARVIK_SDM2MM_OP(TARVIK_SDM2MM_OP_READ_ADDR, 1, 0, 0).pack(word, 0);
    ASSERT_TRUE(api->sdm2mm_read({bits("a", 34, true), bits("e", 34), bits("m", 34), dword("t", 0, true)}, nullptr));
    EXPECT_NE(take().find("J122[33..0] = $" + TARVIK_UTIL::bytes_to_hex_string(word, 34, 0) + ";"), std::string::npos);
}

// Labels are program-wide: a second transfer from flash loops on a label of its own.
TEST_F(JamFlow, TwoTransfersFromFlashHaveDistinctLabels) {
    // The first partition is run-time and the second static 1, so both transfers write their own
    // loop.
    ASSERT_TRUE(api->send_vtx_program_data(nullptr, 0, 1000, true, 0, dword("p1"), false));
    ASSERT_TRUE(api->send_vtx_program_data(nullptr, 0, 1000, true, 0, dword("p2", 1, true), false));
    const std::string text = take();
    jam_test::CHECK_CONTEXT whole;
    whole.whole_program = true;
    // A whole-program structure check must report no problems, which includes label use.
    EXPECT_EQ(jam_test::check_structure(text, whole), std::vector<std::string>{});
    EXPECT_NE(text.find("J44:\n"), std::string::npos);
    // J44 is defined once, so the second transfer loops on another label.
    EXPECT_EQ(text.find("J44:\n"), text.rfind("J44:\n"));
    EXPECT_NE(text.find("J138 = 1;\n"), std::string::npos);
}

TEST_F(JamFlow, RecordsForTheHost) {
    TARVIK_INFO* info = algo->get_info();
    // start writes no text and sets both the object and the active procedure to the registered
    // string for DO_UNI_ALGO_PROGRAM.
    ASSERT_TRUE(api->start("PROGRAM", 0));
    EXPECT_EQ(take(), "");
    const std::string object = TARVIK_DYN_JSTR::get_instance()->find_jstr("DO_UNI_ALGO_PROGRAM", true);
    EXPECT_EQ(info->get_object_jstr(), object);
    EXPECT_EQ(info->get_active_proc()->get_jstr(), object);

    // Optional flags are recorded per action in call order and write no text.
    api->set_action_optional_flag("PROGRAM", "DO_VERIFY");
    api->set_action_optional_flag("PROGRAM", "DO_BLANKCHECK");
    EXPECT_EQ(take(), "");
    EXPECT_EQ(info->get_action_to_optional_flag_map().at("PROGRAM"),
              (std::vector<std::string>{"DO_VERIFY", "DO_BLANKCHECK"}));

    ASSERT_TRUE(api->call_proc("do_program", {}, "PROGRAM", nullptr, false));
    ASSERT_TRUE(api->call_proc("do_verify", {}, "VERIFY", nullptr, false));
    // The CALL text is discarded; only the records are checked.
    take();
    std::vector<std::string> children;
    // Children keep call order, and each short name is the registry's string for its procedure
    // name.
    for (const TARVIK_INFO_PROC* p : info->get_active_proc()->get_proc_list()) {
        children.push_back(p->get_name());
        EXPECT_EQ(p->get_jstr(), TARVIK_DYN_JSTR::get_instance()->find_jstr(p->get_name(), true));
    }
    EXPECT_EQ(children, (std::vector<std::string>{"do_program", "do_verify"}));
    EXPECT_EQ(info->get_action_to_proc_map(),
              (std::map<std::string, std::string>{
                  {"PROGRAM", TARVIK_DYN_JSTR::get_instance()->find_jstr("do_program", true)},
                  {"VERIFY", TARVIK_DYN_JSTR::get_instance()->find_jstr("do_verify", true)}}));

}

// A body reads the input names it was written with: a procedure called with other inputs, under
// the same parent or another, gets a short name (and so a body) of its own; the same inputs
// again call the same one.
TEST_F(JamFlow, EachListOfInputsHasAProcedureOfItsOwn) {
    TARVIK_INFO* info = algo->get_info();
    ASSERT_TRUE(api->start("PROGRAM", 0));
    TARVIK_PARAM* const a = dword("a");
    TARVIK_PARAM* const b = dword("b");
    // Makes the call and returns the short name between the fixed prefix and the trailing ";\n".
    const auto called = [&](std::vector<TARVIK_PARAM*> inputs) {
        EXPECT_TRUE(api->call_proc("do_check", std::move(inputs), "", nullptr, false));
        const std::string text = take();
        const std::string prefix = "IF V42 == 0 THEN CALL ";
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        return text.substr(prefix.size(), text.size() - prefix.size() - 2);
    };
    const std::string first = called({a});
    const std::string second = called({b});
    EXPECT_NE(first, second);
    // Repeating the input list {a} reuses the first short name rather than adding a record.
    EXPECT_EQ(called({a}), first);
    TARVIK_INFO_PROC* const root = info->get_active_proc();
    // Three calls but only two records, one per distinct input list.
    ASSERT_EQ(root->get_proc_list().size(), 2u);
    EXPECT_EQ(root->get_proc_list()[0]->get_jstr(), first);
    EXPECT_EQ(root->get_proc_list()[1]->get_jstr(), second);
    EXPECT_EQ(root->get_proc_list()[1]->get_name(), "do_check");
    EXPECT_EQ(root->get_proc_list()[1]->get_input_param_list(), std::vector<TARVIK_PARAM*>{b});

    // Under another parent the lists keep their names, and a third list gets a third.
    TARVIK_INFO_PROC* const child = root->get_proc_list()[0];
    // Makes the first child the active parent; the active procedure is cleared before another is
    // set.
    info->clear_active_proc();
    info->set_active_proc(child);
    // Under the new parent, {b} still maps to the name given under the root, and the child gains a
    // record for it.
    EXPECT_EQ(called({b}), second);
    const std::string third = called({a, b});
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(child->get_proc_list().size(), 2u);
    // Restores the root as active before the test ends.
    info->clear_active_proc();
    info->set_active_proc(root);
}

TEST_F(JamFlow, BrokenPreconditionsAreInternalErrorsAndWriteNothing) {
    // Each case's error is text that the internal error must carry.
    const struct {
        const char* what;
        std::function<void(JamTest&, TARVIK_API*)> run;
        const char* error;
    } cases[] = {
        {"start twice: the object name is registered again",
         [](JamTest&, TARVIK_API* api) {
             api->start("ERASE", 0);
             api->start("ERASE", 0);
         },
         "allow_exist || str.empty()"},
        {"start without an active procedure",
         [](JamTest& t, TARVIK_API* api) {
             // held owns the active procedure while it is cleared and hands it back before the
             // exception propagates.
             std::unique_ptr<TARVIK_INFO_PROC> held(t.algo->get_info()->get_active_proc());
             t.algo->get_info()->clear_active_proc();
             try {
                 api->start("VERIFY", 0);
             } catch (...) {
                 t.algo->get_info()->set_active_proc(held.release());
                 throw;
             }
         },
         "active"},
        {"loop_state stepping by 0",
         [](JamTest& t, TARVIK_API* api) {
             // A static step of 0 is rejected.
             api->loop_state(t.dword("a", 0, true), t.dword("b", 4, true), t.dword("c", 0, true), "p", {}, {},
                             0xFFFFFFFF, 0, nullptr, nullptr);
         },
         "loop_state with a static step of 0"},
        {"loop_state index past the list",
         [](JamTest& t, TARVIK_API* api) {
             // Index 1 is past the one-entry lists.
             api->loop_state(t.dword("a", 0, true), t.dword("b", 4, true), t.dword("c", 1, true), "p", {t.dword("d")},
                             {t.dword("s")}, 1, 0, nullptr, nullptr);
         },
         "index 1 names no entry of the 1 parameters"},
        {"loop_state lists of two lengths",
         [](JamTest& t, TARVIK_API* api) {
             // A one-entry destination list against an empty source list.
             api->loop_state(t.dword("a", 0, true), t.dword("b", 4, true), t.dword("c", 1, true), "p", {t.dword("d")},
                             {}, 0xFFFFFFFF, 0, nullptr, nullptr);
         },
         "d_pl.size() == s_pl.size() && (done_flag == NULL || (done_flag && !done_flag->is_static()))"},
        {"two static operands",
         [](JamTest& t, TARVIK_API* api) {
             api->if_state_call(t.dword("a", 1, true), t.dword("b", 1, true), nullptr, "p", {}, "", {}, true);
         },
         "!(p1->is_static() && p2->is_static())"},
        {"operands of two types",
         [](JamTest& t, TARVIK_API* api) {
             api->if_state_call(t.dword("a"), t.boolean("b"), nullptr, "p", {}, "", {}, true);
         },
         "p1->get_type() == p2->get_type()"},
        {"a condition on bit arrays",
         [](JamTest& t, TARVIK_API* api) {
             // Bit arrays reach statement_to_string, which rejects type 3.
             api->if_state_call(t.bits("a", 8), t.bits("b", 8), nullptr, "p", {}, "", {}, true);
         },
         "Unsupported param type in statement_to_string: 3"},
        {"if_state_assign of another type",
         [](JamTest& t, TARVIK_API* api) {
             api->if_state_assign(t.dword("a"), t.dword("b"), nullptr, t.dword("d"), t.boolean("v"), nullptr);
         },
         "param_dest->get_type() == param_for_true->get_type()"},
        {"if_state_call_multi without a procedure",
         [](JamTest& t, TARVIK_API* api) {
             api->if_state_call_multi({t.dword("a")}, {t.dword("b")}, {true}, "", {}, "", {}, true);
         },
         "!func_name_for_true.empty() || !func_name_for_false.empty()"},
        {"print_msg of an id outside the table", [](JamTest&, TARVIK_API* api) { api->print_msg(false, false, 12345); },
         "Found unsupported MSG ID in print_msg: 12345"},
        {"print_msg under a dword",
         [](JamTest& t, TARVIK_API* api) { api->print_msg(true, true, 19096, "", t.dword("c")); },
         "p == NULL || (p && p->is_bool())"},
        {"send_packet without responses",
         [](JamTest& t, TARVIK_API* api) {
             api->send_packet({t.dword("a", 0, true), t.commands("c")}, nullptr, nullptr, false);
         },
         "pl.size() == 3 && pl.at(2)->is_responses()"},
        {"send_packet into a static capture",
         [](JamTest& t, TARVIK_API* api) {
             api->send_packet(get_api_param_list(t.algo.get(), "SEND_PACKET"), t.responses("cap", nullptr, true),
                              nullptr, false);
         },
         "capture_resps->get_type() == TARVIK_PARAM_TYPE_RESPONSES && !capture_resps->is_static()"},
        {"sdm2mm_read of three words",
         [](JamTest& t, TARVIK_API* api) {
             api->sdm2mm_read({t.bits("a", 34), t.bits("b", 34), t.dword("c")}, nullptr);
         },
         "pl.size() == 4"},
        {"program data from flash without a partition",
         [](JamTest&, TARVIK_API* api) { api->send_vtx_program_data(nullptr, 0, 0, true, 0, nullptr, false); }, "p"},
    };
    // Every case must raise, and take() must stay empty, so a rejected call leaves no partial
    // text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_INTERNAL_ERROR(c.run(*this, api), c.error);
        EXPECT_EQ(take(), "");
    }
}

}  // namespace
