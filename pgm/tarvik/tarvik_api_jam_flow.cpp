// The JAM writer's actions, control flow, procedure calls, printing, packets and program data, and
// the records the host assembles the program from.
#include <cctype>

#include "tarvik.h"
#include "tarvik_api_jam.h"
#include "tarvik_api_jam_names.h"
#include "tarvik_api_jam_text.h"
#include "tarvik_element.h"
#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm2mm_chain.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_program_chain.h"
#include "tarvik_string.h"

// Turns the writer's actions, conditions, loops, calls, prints, packets and flash transfers into
// JAM statements. Each method builds a TARVIK_JAM_TEXT and hands it to emit, and records
// procedures, actions and flags in the algorithm's info. Every procedure call goes through
// use_proc, which gives each distinct list of input names a registered body of its own.
// Conditional calls, loops and flash transfers test the shared error status, so a failed step
// stops the ones after it. Keep-mode calls save that status, clear it for the call and restore any
// earlier failure afterwards.
TARVIK_MEM_CATEGORY

using N = TARVIK_JAM_NAME;
using namespace tarvik_jam_text;

namespace {

// Text inside a PRINT string: a double quote would end the string early and a control character
// would break the statement's line.
std::string printable(const std::string& text, bool keep_quotes) {
    // The copy is fixed up character by character and the caller's string is left alone. For
    // example, a"b followed by a newline, with keep_quotes false, becomes a'b and a space.
    std::string out = text;
    for (char& c : out) {
        // The cast to unsigned char keeps iscntrl defined for bytes above 127 on platforms where
        // char is signed.
        if (std::iscntrl(static_cast<unsigned char>(c))) c = ' ';
        else if (c == '"' && !keep_quotes) c = '\'';
    }
    // With keep_quotes true, quotes pass through unchanged, so a caller's own item list keeps its
    // string boundaries.
    return out;
}

// The item lists of the messages a program prints, with {dev} for the device number.
struct JAM_MSG {
    // The message number that print_msg looks up. An id missing from the table is an internal
    // error there.
    u32 id;
    const char* items;  // null: the message writes nothing at all
};
// print_msg scans this table in full for the id, and then substitutes {text} and {dev} in the
// chosen entry.
const JAM_MSG jam_messages[] = {
    {18942, "\"Configuring device index #\", {dev}"},
    {18943, "\"Configuration succeeded at device index #\", {dev}"},
    {18944, "\"CONF_DONE pin failed to go high at device index #\", {dev}"},
    {18952, "\"Error status: {text}\""},
    {20064, "\"Error status: {text}\""},
    {18987, "\"Warning status: {text}\""},
    {19083, nullptr},
    {19094, "\"Erasing flash at device index #\", {dev}"},
    {19095, "\"Blank-checking flash at device index #\", {dev}"},
    {19096, "\"Programming flash at device index #\", {dev}"},
    {19097, "\"Verifying flash at device index #\", {dev}"},
    {19099, "\"Error: Cannot detect flash at device index #\", {dev}"},
    {19106, "\"Error: Blank-Check failed on flash at device index #\", {dev}"},
    {19107, "\"Error: Verification failed on flash at device index #\", {dev}"},
    {19117, "\"Error: Programming failed on flash at device index #\", {dev}"},
    {19118, "\"Error: Erase failed on flash at device index #\", {dev}"},
    {20091, "\"Programming public key on device index #\", {dev}"},
    {20194, "\"Error: Access to flash interface is denied at device index #\", {dev}"},
    {20283, "\"Blank-checking fuses on device index #\", {dev}"},
    {20284, "\"Examining fuses on device index #\", {dev}"},
    {20285, "\"Verifying public key on device index #\", {dev}"},
    {20347,
     "\"Error: Failed to authenticate the bitstream. Please verify the bitstream is signed with the correct key.\""},
    {20348,
     "\"Error: Non-volatile key programming mode is selected. However, this feature is not supported in Veltra "
     "device on device index #\", {dev}"},
    {20382, "\"Verifying fuses on device index #\", {dev}"},
    {20383, "\"Programming fuses on device index #\", {dev}"},
    {20384, "\"Verifying encryption key on device index #\", {dev}"},
    {20385, "\"Programming encryption key on device index #\", {dev}"},
    {20555, "\"Initializing flash at device index #\", {dev}"},
    {20556, "\"Terminating flash at device index #\", {dev}"},
    {20577,
     "\"Error: Encryption key verify operation is selected. However, this feature is not supported in Veltra "
     "device on device index #\", {dev}"},
    {20741, "\"Sending certificate to device index #\", {dev}"},
};

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    // The search resumes just past the inserted text, so a replacement that itself contains the
    // pattern is never rescanned. For example, replacing {dev} with (A-B) in "#", {dev} gives "#",
    // (A-B).
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The 34 bits of a memory-mapped access word as a constant.
std::string sdm2mm_constant(i32 op, u8 flag_a, u32 data) {
    // Five bytes hold the 34 bits. They start zeroed so the bits above 34 stay clear before
    // bits_constant reads them.
    u8 word[5] = {};
    TARVIK_SDM2MM_OP(op, flag_a, 0, data).pack(word, 0);
    return bits_constant(word, TARVIK_SDM2MM_WORD_BITS);
}

// The polls of a memory-mapped access: one per 100 microseconds of the time-out, at least 10. A
// time-out the program only knows at run time (a loop body's, which the loop assigns before its
// first pass) is counted there: read as the unsigned number the hardware back-end takes, in
// quarters so that no step leaves the integer range.
void write_mm_polls(TARVIK_JAM_TEXT& t, TARVIK_PARAM* timeout) {
    // A static time-out is folded into a constant. For example, 2550 microseconds gives
    // ceil(2550/100) = 26 polls, while 500 gives 5 polls, which is raised to the minimum of 10.
    if (timeout->is_static()) {
        t.stmt(N::SDM2MM_POLLS, " = ", dec(TARVIK_UTIL::ceil_div_min(timeout->get_dword(0), 100, 10)));
        return;
    }
    const std::string& T = timeout->get_jstr();
    // Shifting right by 2 and masking to 30 bits keeps the value non-negative even when the top
    // bit of T is set, so the later division and remainder act on the unsigned value.
    const std::string quarters = "((" + T + " >> 2) & 1073741823)";
    t.stmt(N::SDM2MM_POLLS, " = ", quarters, " / 25");
    // Rounds up to ceil(T/100). For example, T = 2550 gives 637 quarters, 637/25 = 25 remainder
    // 12, so 26 polls. T = 2500 gives exactly 25. T = 2501 also has 625 quarters with no
    // remainder, but its low bits are not zero, so it gets 26 polls.
    t.stmt("IF ((", quarters, " % 25) != 0 || (", T, " & 3) != 0) THEN ", N::SDM2MM_POLLS, " = ", N::SDM2MM_POLLS,
           " + 1");
    // Applies the same floor of 10 polls as the static case.
    t.stmt("IF (", N::SDM2MM_POLLS, " < 10) THEN ", N::SDM2MM_POLLS, " = 10");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

std::string TARVIK_API_JAM::use_proc(const std::string& name, const std::vector<TARVIK_PARAM*>& params) {
    TARVIK_INFO* const info = m_algo->get_info();
    TARVIK_DYN_JSTR* const registry = TARVIK_DYN_JSTR::get_instance();
    // Outside a procedure body no call-site variant is needed, so the name is only looked up in
    // the registry.
    if (!info->get_active_proc()) return registry->find_jstr(name, true);
    // Inputs travel in shared variables: a body written for one call site's names would read the
    // wrong variables at another's, so each distinct list of names gets a body of its own.
    std::vector<std::string> inputs;
    for (const TARVIK_PARAM* p : params) {
        TARVIK_ASSERT(p);
        inputs.push_back(p->get_jstr());
    }
    // Variants are kept per procedure name. A list of names seen before reuses its body, and a new
    // one is appended. No duplicate list is ever stored, so at most one entry matches.
    std::vector<PROC_VARIANT>& variants = m_proc_variants[name];
    std::string jstr;
    for (const PROC_VARIANT& v : variants)
        if (v.inputs == inputs) jstr = v.jstr;
    if (jstr.empty()) {
        // The first variant is registered under the plain name and later ones under name@1, name@2
        // and so on. For example, inputs {X,Y} get name, then {X,Z} get name@1, and {X,Y} again
        // reuses name.
        const std::string key = variants.empty() ? name : name + "@" + std::to_string(variants.size());
        jstr = registry->register_jstr(key, false, true);
        variants.push_back({inputs, jstr});
    }
    // The call is recorded for every call site, including those that reuse an existing body.
    info->add_proc(name, jstr, params);
    return jstr;
}

// Must run inside an active procedure, which the assert requires. The action's name is registered
// with the DO_UNI_ALGO prefix and becomes both the current object's name and the procedure's name.
// The emitted text is empty.
bool TARVIK_API_JAM::start(std::string action_name, i32) {
    TARVIK_INFO* const info = m_algo->get_info();
    TARVIK_INFO_PROC* const active = info->get_active_proc();
    TARVIK_ASSERT(active);
    const std::string jstr =
        TARVIK_DYN_JSTR::get_instance()->register_jstr(TARVIK_JSTR_PREFIX::DO_UNI_ALGO + action_name, false, false);
    info->set_object_jstr(jstr);
    active->set_jstr(jstr);
    return emit(TARVIK_JAM_TEXT());
}

void TARVIK_API_JAM::set_action_optional_flag(std::string action_name, std::string flag_name) {
    m_algo->get_info()->add_action_optional_flag(action_name, flag_name);
}

// ---------------------------------------------------------------------------------------------
// Conditions

std::string TARVIK_API_JAM::statement_to_string(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* m, bool is_equal) {
    TARVIK_ASSERT(p1 && p2);
    TARVIK_ASSERT(p1->get_type() == p2->get_type());
    TARVIK_ASSERT(m == NULL || (p1->get_type() == m->get_type()));
    // At least one side must be a run-time value, so two constants are never compared in the
    // generated program.
    TARVIK_ASSERT(!(p1->is_static() && p2->is_static()));
    const std::string a = param_to_string(p1, false);
    const std::string b = param_to_string(p2, false);
    const char* const op = is_equal ? " == " : " != ";
    switch (p1->get_type()) {
    case TARVIK_PARAM_TYPE_DWORD:
        if (m) {
            const std::string mask = param_to_string(m, true);
            // With a mask both sides are masked before the comparison, for example ((a & m) == (b
            // & m)). The mask is formatted with param_to_string's second argument set to true,
            // unlike the operands.
            return "((" + a + " & " + mask + ")" + op + "(" + b + " & " + mask + "))";
        }
        return "(" + a + op + b + ")";
    case TARVIK_PARAM_TYPE_BOOL:
        return "(" + a + op + b + ")";
    default:
        // Any other parameter type cannot be expressed as a comparison here and stops generation.
        TARVIK_INTERNAL_ERROR("Unsupported param type in statement_to_string: %d", static_cast<int>(p1->get_type()));
    }
}

bool TARVIK_API_JAM::if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, TARVIK_PARAM* param_dest,
                                     TARVIK_PARAM* param_for_true, TARVIK_PARAM* param_for_false) {
    // The destination must be a run-time variable, and at least one branch must supply a value.
    TARVIK_ASSERT(p1 && p2 && param_dest && !param_dest->is_static() && (param_for_true || param_for_false));
    if (param_for_true) TARVIK_ASSERT(param_dest->get_type() == param_for_true->get_type());
    if (param_for_false) TARVIK_ASSERT(param_dest->get_type() == param_for_false->get_type());
    TARVIK_JAM_TEXT t;
    // Each branch is its own guarded IF with the comparison written again, once with == and once
    // with !=, so exactly one of them can fire while the error status is 0.
    if (param_for_true)
        t.stmt("IF ((", N::ERROR_STATUS, " == 0) && ", statement_to_string(p1, p2, mask, true), ") THEN ",
               param_dest->get_jstr(), " = ", param_for_true->to_jam_format());
    if (param_for_false)
        t.stmt("IF ((", N::ERROR_STATUS, " == 0) && ", statement_to_string(p1, p2, mask, false), ") THEN ",
               param_dest->get_jstr(), " = ", param_for_false->to_jam_format());
    return emit(t);
}

// Same shape as if_state_assign, but each branch calls the procedure body that use_proc returns
// for its own parameter list. A branch with an empty name writes nothing. The unnamed final flag
// is ignored.
bool TARVIK_API_JAM::if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask,
                                   std::string func_name_for_true, std::vector<TARVIK_PARAM*> params_for_true,
                                   std::string func_name_for_false, std::vector<TARVIK_PARAM*> params_for_false,
                                   bool) {
    TARVIK_JAM_TEXT t;
    if (!func_name_for_true.empty()) {
        const std::string condition = statement_to_string(p1, p2, mask, true);
        t.stmt("IF ((", N::ERROR_STATUS, " == 0) && ", condition, ") THEN CALL ",
               use_proc(func_name_for_true, params_for_true));
    }
    if (!func_name_for_false.empty()) {
        const std::string condition = statement_to_string(p1, p2, mask, false);
        t.stmt("IF ((", N::ERROR_STATUS, " == 0) && ", condition, ") THEN CALL ",
               use_proc(func_name_for_false, params_for_false));
    }
    return emit(t);
}

bool TARVIK_API_JAM::if_state_call_multi(std::vector<TARVIK_PARAM*> pl_1, std::vector<TARVIK_PARAM*> p1_2,
                                         std::vector<bool> op_list, std::string func_name_for_true,
                                         std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                                         std::vector<TARVIK_PARAM*> params_for_false, bool) {
    // The three lists are parallel: entry n compares pl_1[n] with p1_2[n], using == when
    // op_list[n] is true and != when it is false.
    TARVIK_ASSERT(pl_1.size() == p1_2.size() && pl_1.size() == op_list.size() &&
                  (!func_name_for_true.empty() || !func_name_for_false.empty()));
    // An empty condition would be "IF ()", which no player accepts.
    TARVIK_ASSERT(!pl_1.empty());
    std::string condition;
    for (size_t n = 0; n < pl_1.size(); ++n) {
        if (n > 0) condition += " && ";
        // Terms are joined with &&, for example (a == b) && (c != d). No mask is used here.
        condition += statement_to_string(pl_1[n], p1_2[n], nullptr, op_list[n]);
    }
    TARVIK_JAM_TEXT t;
    // The combined condition is evaluated once into K, and both calls then test K instead of
    // repeating the whole expression.
    t.stmt(N::K, " = 0");
    t.stmt("IF (", condition, ") THEN ", N::K, " = 1");
    if (!func_name_for_true.empty())
        t.stmt("IF ((", N::ERROR_STATUS, " == 0) && ", N::K, " == 1) THEN CALL ",
               use_proc(func_name_for_true, params_for_true));
    if (!func_name_for_false.empty())
        t.stmt("IF ((", N::ERROR_STATUS, " == 0) && ", N::K, " == 0) THEN CALL ",
               use_proc(func_name_for_false, params_for_false));
    return emit(t);
}

// ---------------------------------------------------------------------------------------------
// Loops and calls

bool TARVIK_API_JAM::loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                                std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32,
                                TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) {
    // d_pl are the procedure's input variables and s_pl are the values copied into them. The done
    // flag, if given, must be a run-time variable that the loop can test.
    TARVIK_ASSERT(d_pl.size() == s_pl.size() && (done_flag == NULL || (done_flag && !done_flag->is_static())));
    const std::string from = param_to_string(start, false);
    const std::string to = param_to_string(end, false);
    const std::string by = param_to_string(step, false);
    // A FOR that steps by 0 never ends.
    if (step->is_static() && step->get_dword(0) == 0) TARVIK_INTERNAL_ERROR("loop_state with a static step of 0");
    // 0xFFFFFFFF means no entry receives the loop counter. Any other value must index one of the
    // caller's entries.
    if (index != 0xFFFFFFFFu && index >= d_pl.size())
        TARVIK_INTERNAL_ERROR("loop_state: index %u names no entry of the %u parameters", index,
                              static_cast<unsigned>(d_pl.size()));

    // The procedure's list: the loop variable, the done flag, then the caller's entries.
    const size_t first = done_flag ? 2 : 1;
    // After these inserts, d_pl is counter, then the optional done flag, then the caller's
    // entries. That is why caller entry n sits at n + first.
    if (done_flag) d_pl.insert(d_pl.begin(), done_flag);
    TARVIK_PARAM* const counter = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    d_pl.insert(d_pl.begin(), counter);
    const std::string& L = counter->get_jstr();

    TARVIK_JAM_TEXT t;
    // The variant is chosen on the full list, counter included, so the body reads the loop
    // variable by the counter's own name.
    const std::string proc = use_proc(proc_name, d_pl);
    for (size_t n = 0; n < s_pl.size(); ++n) {
        TARVIK_PARAM* const d = d_pl[n + first];
        TARVIK_PARAM* const s = s_pl[n];
        TARVIK_ASSERT(s);
        // A source that is its own destination needs no statement, static or not: a static one
        // could not even be assigned to.
        if (s == d) continue;
        // Static sources are copied into their destinations before the FOR. Run-time sources are
        // only marked with set_exclude.
        if (s->is_static())
            assign_text(t, d, s);
        else
            s->set_exclude(true);
    }
    // The upper bound is end minus 1, so end is exclusive. For example, start 0, end 4, step 1
    // runs passes with the counter at 0, 1, 2 and 3.
    t.stmt("FOR ", L, " = ", from, " TO (", to, " - 1) STEP ", by);
    // Copies 32 bits of the counter into the chosen entry before each pass, so the body sees the
    // current index there.
    if (index != 0xFFFFFFFFu) assign_bits_text(t, d_pl[index + first], counter, 0, 0, 32);
    // The done flag is tested before each pass, as on hardware: a flag already set runs none.
    if (done_flag) t.stmt("IF ", done_flag->get_jstr(), " == 1 THEN ", L, " = ", to);
    // The explicit test lets the done-flag and error lines above skip the call for the rest of the
    // loop. Setting the counter to end makes this test false and also ends the FOR at NEXT.
    t.stmt("IF (", L, " < ", to, ") THEN CALL ", proc);
    // A failing pass pushes the counter to end, so no further passes run.
    t.stmt("IF ", N::ERROR_STATUS, " != 0 THEN ", L, " = ", to);
    t.stmt("NEXT ", L);
    // The status result is captured after the loop finishes, not after each pass.
    write_capture_result(t, capture_result);
    return emit(t);
}

bool TARVIK_API_JAM::call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string action_name,
                               TARVIK_PARAM* capture_result, bool keep) {
    // The body is chosen before any text is written, so the call records the procedure whether or
    // not keep is set.
    const std::string proc = use_proc(proc_name, params);
    TARVIK_JAM_TEXT t;
    if (keep) {
        // In keep mode an earlier failure is set aside, so this call still runs.
        t.stmt(N::SAVED_STATUS, " = ", N::ERROR_STATUS);
        t.stmt(N::ERROR_STATUS, " = 0");
    }
    t.stmt("IF ", N::ERROR_STATUS, " == 0 THEN CALL ", proc);
    // Afterwards an earlier failure wins over the call's own status. If there was none, the call's
    // own status stands.
    if (keep) t.stmt("IF (", N::SAVED_STATUS, " != 0) THEN ", N::ERROR_STATUS, " = ", N::SAVED_STATUS);
    // When an action name is given, that action is recorded as running this procedure body.
    if (!action_name.empty()) m_algo->get_info()->add_action(action_name, proc);
    write_capture_result(t, capture_result);
    return emit(t);
}

// ---------------------------------------------------------------------------------------------
// Printing

void TARVIK_API_JAM::print_text(std::string text) {
    TARVIK_JAM_TEXT t;
    // A text that starts with a quote is the caller's own item list.
    if (!text.empty() && text[0] == '"')
        t.stmt("PRINT ", printable(text, true));
    else
        t.stmt("PRINT \"", printable(text, false), "\"");
    emit(t);
}

void TARVIK_API_JAM::print_msg(bool, bool print_when, u32 msg_id, std::string text, TARVIK_PARAM* condition,
                               bool always) {
    TARVIK_PARAM* const p = condition;
    // A condition, when given, must be a boolean parameter.
    TARVIK_ASSERT(p == NULL || (p && p->is_bool()));
    const JAM_MSG* msg = nullptr;
    for (const JAM_MSG& m : jam_messages)
        if (m.id == msg_id) msg = &m;
    if (!msg) TARVIK_INTERNAL_ERROR("Found unsupported MSG ID in print_msg: %d", static_cast<int>(msg_id));
    // An entry with no items prints nothing and writes no statement.
    if (!msg->items) return;
    // The device number is printed as the difference DEVICE_BASE - DEVICE_POSITION, evaluated at
    // run time.
    const std::string device = std::string("(") + N::DEVICE_BASE + "-" + N::DEVICE_POSITION + ")";
    // {text} is filled in first with the caller's text made printable, then {dev} with the device
    // expression.
    const std::string items =
        replace_all(replace_all(msg->items, "{text}", printable(text, false)), "{dev}", device);

    TARVIK_JAM_TEXT t;
    // print_when prints on success: either when the condition is non-zero, or when the error
    // status is still 0 if there is no condition.
    if (print_when) {
        if (condition)
            t.stmt("IF (", param_to_string(condition, false), " != 0) THEN PRINT ", items);
        else
            t.stmt("IF (", N::ERROR_STATUS, " == 0) THEN PRINT ", items);
    } else if (always) {
        // A failure printed come what may is still the run's printed failure: a later report of the
        // same run, guarded by the mark, must not print a second one.
        t.stmt("PRINT ", items);
        t.stmt(N::FAILURE_PRINTED, " = 1");
    } else {
        // Only the first failure of a run is printed.
        const std::string failed = condition ? "(" + param_to_string(condition, false) + " == 0)"
                                             : "(" + std::string(N::ERROR_STATUS) + " != 0)";
        const std::string guard = "IF (" + failed + " && " + N::FAILURE_PRINTED + " == 0) THEN ";
        t.stmt(guard, "PRINT ", items);
        // The mark is set under the same guard, after the PRINT. Setting it first would make the
        // PRINT's guard false.
        t.stmt(guard, N::FAILURE_PRINTED, " = 1");
    }
    emit(t);
}

bool TARVIK_API_JAM::print_progress(bool finished, TARVIK_PARAM* total, TARVIK_PARAM* start,
                                    TARVIK_PARAM* progress_curr, TARVIK_PARAM* progress_prev, TARVIK_PARAM* step) {
    TARVIK_JAM_TEXT t;
    if (finished) {
        // The finishing line prints 100% only when the run has not failed.
        t.stmt("IF (", N::ERROR_STATUS, " == 0) THEN PRINT \"    Progress ... 100%\"");
        return emit(t);
    }
    TARVIK_ASSERT(total && total->is_dword());
    TARVIK_ASSERT(start && start->is_dword());
    TARVIK_ASSERT(progress_curr && progress_curr->is_dword());
    TARVIK_ASSERT(progress_prev && progress_prev->is_dword());
    TARVIK_ASSERT(!progress_prev->is_static());
    const std::string T = param_to_string(total, false);
    const std::string S = param_to_string(start, false);
    const std::string C = param_to_string(progress_curr, false);
    const std::string P = param_to_string(progress_prev, false);
    const std::string W = step ? param_to_string(step, false) : "1";
    // The progress counted so far is current minus start. A start of 0 leaves current unchanged.
    // The choice uses start's dword value at generation time.
    const std::string done = start->get_dword(0) != 0 ? C + " - " + S : C;
    const std::string J = N::J;

    // The percentage without a division by zero at run time: by hundredths of the total when it
    // has them, else by scaling the count first.
    const std::string by_hundredths = (start->get_dword(0) != 0 ? "(" + done + ")" : done) + " / (" + T + " / 100)";
    // Scaling first keeps precision below 100 units. For example, total 50 and done 20 gives 2000
    // / 50 = 40.
    const std::string scaled = "(" + (start->get_dword(0) != 0 ? "(" + done + ")" : done) + " * 100) / " + T;
    if (total->is_static()) {
        const u32 value = total->get_dword(0);
        // A static total of 0 has no percentage, so nothing is written.
        if (value == 0) return emit(t);
        t.stmt(J, " = ", value >= 100 ? by_hundredths : scaled);
    } else {
        // J starts at 0, so a run-time total of 0 leaves it at 0 and neither division runs.
        t.stmt(J, " = 0");
        t.stmt("IF (", T, " >= 100) THEN ", J, " = ", by_hundredths);
        t.stmt("IF (", T, " > 0 && ", T, " < 100) THEN ", J, " = ", scaled);
    }
    // A position past the range's end (a last step that overshoots it) shows as its end, as on the
    // hardware back-end: the progress never reads past 100 %.
    t.stmt("IF (", J, " > 100) THEN ", J, " = 100");
    // The first zero position prints 0% once. P is then set to 255 so the next zero position does
    // not print it again.
    t.stmt("IF (", done, " == 0 && ", P, " == 0) THEN PRINT \"    Progress ... 0%\"");
    t.stmt("IF (", done, " == 0 && ", P, " == 0) THEN ", P, " = 255");
    // Once progress starts, P goes back from 255 to 0, so the step test below measures from 0%.
    t.stmt("IF (", done, " > 0 && ", P, " == 255) THEN ", P, " = 0");
    // A new percentage prints only after it moves at least W points past the last one printed. For
    // example, with W = 5: J = 3 prints nothing, J = 7 prints 7%, then J = 12 prints 12%.
    t.stmt("IF (", J, " - ", P, " >= ", W, ") THEN PRINT \"    Progress ... \", ", J, ", \"%\"");
    t.stmt("IF (", J, " - ", P, " >= ", W, ") THEN ", P, " = ", J);
    return emit(t);
}

// ---------------------------------------------------------------------------------------------
// Packets

bool TARVIK_API_JAM::send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps,
                                 TARVIK_PARAM* capture_result, bool keep) {
    TARVIK_ASSERT(pl.size() == 2 || pl.size() == 3);
    TARVIK_ASSERT(pl.at(0) && pl.at(1));
    TARVIK_ASSERT(pl.at(0)->is_dword());
    TARVIK_ASSERT(pl.at(1)->is_commands());
    TARVIK_ASSERT(pl.size() == 3 && pl.at(2)->is_responses());
    TARVIK_PARAM* const C = pl[1];
    TARVIK_PARAM* const R = pl[2];
    // The command instruction's opcode and IR length are looked up here. The response opcode is
    // looked up only when responses are expected.
    u32 command_opcode = 0, ir_length = 0, response_opcode = 0, response_ir_length = 0;
    instruction(JAPI_INSTR_SDM_COMMAND, &command_opcode, &ir_length);

    // What a static chain holds is written as constants; an empty one has nothing to send.
    u32 n_commands = 0;
    if (C->is_static()) {
        TARVIK_ASSERT(C->get_commands());
        // A static chain's word count sets both the command count and the width of the constant,
        // and it must not be 0.
        n_commands = C->get_commands()->get_word_count();
        TARVIK_ASSERT(n_commands > 0);
    }
    const TARVIK_RESPONSES* const responses = R->get_responses();
    // Static responses are expected only when their list is non-empty. Run-time responses are
    // expected whenever the parameter holds a responses object.
    const bool expects = R->is_static() ? responses && !responses->get_resp_list()->empty() : responses != nullptr;
    if (expects) instruction(JAPI_INSTR_SDM_RESPONSE, &response_opcode, &response_ir_length);
    // Captured responses must go into a run-time responses variable.
    if (expects && capture_resps)
        TARVIK_ASSERT(capture_resps->get_type() == TARVIK_PARAM_TYPE_RESPONSES && !capture_resps->is_static());

    TARVIK_JAM_TEXT t;
    const std::string call = registry_call("SEND_PACKET");
    if (keep) {
        t.stmt(N::SAVED_STATUS, " = ", N::ERROR_STATUS);
        t.stmt(N::ERROR_STATUS, " = 0");
    }
    // Each command or response word is 34 bits, matching the slice widths below.
    t.stmt(N::DR_LENGTH, " = 34");
    // The poll count comes from the time-out value in pl[0].
    t.stmt(N::PACKET_POLLS, " = ", dec(TARVIK_COMMANDS::get_poll_count(pl[0]->get_dword(0))));
    t.stmt(N::COMMAND_FIFO_IR, slice(ir_length - 1, 0), " = $", hexf("%03X", command_opcode));
    if (!C->is_static()) {
        const std::string& count = C->get_count_param()->get_jstr();
        const std::string S = "[((" + count + "*34)+1)..0]";
        t.stmt(N::COMMAND_COUNT, " = ", count);
        t.stmt(N::COMMAND_GROUPS, S, " = ", C->get_data_param()->get_jstr(), S);
    } else {
        // A static chain fills n*34 bits. For example, 3 commands give the slice 101..0 set to the
        // chain's hex.
        const std::string S = slice(u64{n_commands} * 34 - 1, 0);
        t.stmt(N::COMMAND_COUNT, " = ", dec(n_commands));
        t.stmt(N::COMMAND_GROUPS, S, " = $", C->get_commands()->format_hex());
    }
    u32 n_responses = 0;
    if (!expects) {
        t.stmt(N::RESPONSE_COUNT, " = 0");
    } else {
        // The response instruction is loaded into the response FIFO IR, sliced by the command
        // instruction's IR length.
        t.stmt(N::RESPONSE_FIFO_IR, slice(ir_length - 1, 0), " = $", hexf("%03X", response_opcode));
        if (!R->is_static()) {
            const std::string& count = R->get_count_param()->get_jstr();
            const std::string S = "[((" + count + "*34)+1)..0]";
            t.stmt(N::RESPONSE_COUNT, " = ", count);
            // Run-time responses copy their count, flags, expected words and mask from the
            // parameter's own variables.
            t.stmt(N::RESPONSE_SECOND_FLAG, " = ", R->get_second_flag_param()->get_jstr());
            t.stmt(N::RESPONSE_IGNORE_LENGTH, " = ", R->get_ignore_length_param()->get_jstr());
            t.stmt(N::RESPONSE_EXPECTED, S, " = ", R->get_expected_param()->get_jstr(), S);
            t.stmt(N::RESPONSE_MASK, S, " = ", R->get_mask_param()->get_jstr(), S);
        } else {
            n_responses = responses->get_word_count();
            const std::string S = slice(u64{n_responses} * 34 - 1, 0);
            t.stmt(N::RESPONSE_COUNT, " = ", dec(n_responses));
            // Static responses turn their two flags into the constants 1 or 0.
            t.stmt(N::RESPONSE_SECOND_FLAG, " = ", responses->has_second_flag() ? "1" : "0");
            t.stmt(N::RESPONSE_IGNORE_LENGTH, " = ", responses->has_ignore_length() ? "1" : "0");
            t.stmt(N::RESPONSE_EXPECTED, S, " = $", responses->format_hex());
            t.stmt(N::RESPONSE_MASK, S, " = $", responses->format_mask_hex());
        }
    }
    // The registered SEND_PACKET routine reads every variable set above, so all of them must be
    // assigned before this line.
    t.stmt("CALL ", call);
    // The captured groups go to the caller's buffer when it asked for them.
    if (expects && capture_resps) {
        const std::string& target = capture_resps->get_expected_param()->get_jstr();
        // The captured slice covers n*34 bits for a static chain. For a run-time chain the width
        // comes from the count variable.
        const std::string S = R->is_static() ? slice(u64{n_responses} * 34 - 1, 0)
                                             : "[((" + R->get_count_param()->get_jstr() + "*34)-1)..0]";
        t.stmt(target, S, " = ", N::RESPONSE_CAPTURED, S);
    }
    write_capture_result(t, capture_result);
    // The earlier status is restored only after the capture, so the captured result reflects this
    // packet alone.
    if (keep) t.stmt("IF (", N::SAVED_STATUS, " != 0) THEN ", N::ERROR_STATUS, " = ", N::SAVED_STATUS);
    return emit(t);
}

bool TARVIK_API_JAM::sdm2mm_write(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) {
    TARVIK_ASSERT(pl.size() == 3);
    TARVIK_ASSERT(pl.at(0) && pl.at(1) && pl.at(2));
    TARVIK_ASSERT(pl.at(0)->is_bool_array());
    TARVIK_ASSERT(pl.at(1)->is_bool_array());
    TARVIK_ASSERT(pl.at(2)->is_dword());
    TARVIK_JAM_TEXT t;
    const std::string call = registry_call("SDM2MM_WRITE");
    // The poll count is written first, from the time-out in pl[2].
    write_mm_polls(t, pl[2]);
    if (pl[0]->is_static()) {
        // A static address is packed as a complete 34-bit access word with TARVIK_SDM2MM_OP and
        // written as one constant.
        t.stmt(N::SDM2MM_ADDRESS, "[33..0] = ", sdm2mm_constant(TARVIK_SDM2MM_OP_WRITE_ADDR, 1, pl[0]->get_dword(0)));
    } else {
        // For a run-time address, the top three bits get the constant 3. The caller's low 30
        // address bits go into bits 30..1, and bit 0 is cleared.
        t.stmt(N::SDM2MM_ADDRESS, "[33..31] = $3");
        t.stmt(N::SDM2MM_ADDRESS, "[30..1] = ", pl[0]->get_jstr(), "[29..0]");
        t.stmt(N::SDM2MM_ADDRESS, "[0] = 0");
    }
    if (pl[1]->is_static()) {
        t.stmt(N::SDM2MM_DATA, "[33..0] = ", sdm2mm_constant(TARVIK_SDM2MM_OP_DATA, 0, pl[1]->get_dword(0)));
    } else {
        // For run-time data, the top two bits get the constant 3 and the 32 data bits fill bits
        // 31..0.
        t.stmt(N::SDM2MM_DATA, "[33..32] = $3");
        t.stmt(N::SDM2MM_DATA, "[31..0] = ", pl[1]->get_jstr(), "[31..0]");
    }
    t.stmt("CALL ", call);
    write_capture_result(t, capture_result);
    return emit(t);
}

bool TARVIK_API_JAM::sdm2mm_read(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) {
    TARVIK_ASSERT(pl.size() == 4);
    TARVIK_ASSERT(pl.at(0) && pl.at(1) && pl.at(2) && pl.at(3));
    TARVIK_ASSERT(pl.at(0)->is_bool_array());
    TARVIK_ASSERT(pl.at(1)->is_bool_array());
    TARVIK_ASSERT(pl.at(2)->is_bool_array());
    TARVIK_ASSERT(pl.at(3)->is_dword());
    TARVIK_JAM_TEXT t;
    const std::string call = registry_call("SDM2MM_READ");
    // The poll count here comes from the time-out in pl[3]; pl[1] and pl[2] are the expected word
    // and its mask.
    write_mm_polls(t, pl[3]);
    if (pl[0]->is_static()) {
        t.stmt(N::SDM2MM_ADDRESS, "[33..0] = ", sdm2mm_constant(TARVIK_SDM2MM_OP_READ_ADDR, 1, pl[0]->get_dword(0)));
    } else {
        // A run-time read address uses 5 in its top three bits. The address bits are placed as in
        // sdm2mm_write.
        t.stmt(N::SDM2MM_ADDRESS, "[33..31] = $5");
        t.stmt(N::SDM2MM_ADDRESS, "[30..1] = ", pl[0]->get_jstr(), "[29..0]");
        t.stmt(N::SDM2MM_ADDRESS, "[0] = 0");
    }
    // The caller's expected word and mask, each where the word read sits in a captured group:
    // bits 2..33, behind the busy and refusal bits, which they leave clear.
    const auto compare_word = [&](const char* name, TARVIK_PARAM* p) {
        if (p->is_static()) {
            u8 group[5] = {};
            // The static value is packed at bit 2 of a zeroed 34-bit group, so bits 0 and 1 stay
            // 0.
            TARVIK_UTIL::put_bits(group, 2, p->get_dword(0), 32);
            t.stmt(name, "[33..0] = ", bits_constant(group, TARVIK_SDM2MM_WORD_BITS));
        } else {
            // The whole group is cleared first, so bits 0 and 1 are 0 before the value goes into
            // bits 33..2.
            t.stmt(name, "[33..0] = $0000000000");
            t.stmt(name, "[33..2] = ", p->get_jstr(), "[31..0]");
        }
    };
    compare_word(N::SDM2MM_DATA, pl[1]);
    compare_word(N::SDM2MM_MASK, pl[2]);
    t.stmt("CALL ", call);
    write_capture_result(t, capture_result);
    return emit(t);
}

// ---------------------------------------------------------------------------------------------
// Program data

bool TARVIK_API_JAM::send_vtx_program_data(const u8*, u32, u32 timeout_us, bool from_flash, u32,
                                           TARVIK_PARAM* partition_index, bool) {
    std::string partition;
    // The partition index is read only for a flash transfer. Otherwise it is left empty and never
    // used.
    if (from_flash) partition = param_to_string(partition_index, false);
    TARVIK_JAM_TEXT t;
    const std::string call = registry_call("SEND_VTX_PROGRAM_DATA");
    // The prefix is produced by TARVIK_SDM_PROGRAM_BLOCK and written as a 64-bit constant below.
    u8 prefix[TARVIK_SDM_PROGRAM_BLOCK::PREFIX_N_BYTES] = {};
    TARVIK_SDM_PROGRAM_BLOCK::write_prefix(prefix);
    t.stmt(N::DR_LENGTH, " = 37");
    t.stmt(N::PROGRAM_BLOCK_WORDS, " = 32768");
    // The poll count comes from the caller's time-out in microseconds. The program bytes and size
    // arguments are not used here.
    t.stmt(N::PROGRAM_POLLS, " = ", dec(TARVIK_COMMANDS::get_program_poll_count(timeout_us)));
    t.stmt(N::PROGRAM_PREFIX_BITS, " = 64");
    t.stmt(N::PROGRAM_J105, " = 1");
    t.stmt(N::PROGRAM_FROM_FLASH, " = ", from_flash ? "1" : "0");
    t.stmt(N::PROGRAM_J110, " = 1");
    t.stmt(N::PROGRAM_PREFIX, "[63..0] = ", bits_constant(prefix, 64));
    if (!from_flash) {
        // Without flash, the routine is called once with only the settings above.
        t.stmt("CALL ", call);
        return emit(t);
    }

    // The four flash helper routines are registered before the statements below call them.
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    use_api(N::GET_PARTITION_START_API, N::GET_PARTITION_START);
    use_api(N::GET_PARTITION_SIZE_API, N::GET_PARTITION_SIZE);
    use_api(N::GET_FLASH_DATA_API, N::GET_FLASH_DATA);
    // R is decremented by the counts each chunk sends, while B and A turn counts and addresses
    // into bits.
    const std::string R = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "")->get_jstr();  // bytes left
    const std::string B = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "")->get_jstr();  // bits per count
    const std::string A = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "")->get_jstr();  // bits per address
    const std::string M = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "")->get_jstr();  // counts per chunk
    // Labels are program-wide: every transfer after the first loops on a name of its own.
    const std::string loop =
        m_program_loops++ == 0 ? std::string(N::PROGRAM_LOOP) : TARVIK_DYN_JSTR::get_instance()->alloc_jstr();
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    t.stmt(N::PARTITION_INDEX, " = ", partition);
    t.stmt("CALL ", N::GET_PARTITION_START);
    t.stmt("CALL ", N::GET_PARTITION_SIZE);
    t.stmt(R, " = ", N::PARTITION_SIZE);
    t.stmt(B, " = ", N::FLASH_COUNT_SIZE, "[", N::ACTIVE_FLASH, "] * 8");
    t.stmt(A, " = ", N::FLASH_ADDRESS_STEP, "[", N::ACTIVE_FLASH, "] * 8");
    // A chunk is at most 524288 bits, which is M counts. For example, with B = 8, M is 65536.
    t.stmt(M, " = 524288 / ", B);
    t.label(loop);
    // A full chunk is fetched while at least M counts remain. Otherwise only the remaining R*B
    // bits are fetched.
    t.stmt("IF (", R, " >= ", M, ") THEN ", N::FLASH_FETCH_BITS, " = 524288");
    t.stmt("IF (", R, " < ", M, ") THEN ", N::FLASH_FETCH_BITS, " = ", R, " * ", B);
    t.stmt("CALL ", N::GET_FLASH_DATA);
    t.stmt("CALL ", call);
    // For example, with B = 8 and R = 100000, the first pass sends 524288 bits and R becomes
    // 34464. The second pass fetches 275712 bits and R becomes 0.
    t.stmt("IF (", N::ERROR_STATUS, " == 0) THEN ", R, " = ", R, " - (", N::FLASH_FETCH_BITS, " / ", B, ")");
    // The flash address advances by the chunk's bits divided by A, but only when more remains to
    // be sent.
    t.stmt("IF (", N::ERROR_STATUS, " == 0 && ", R, " > 0) THEN ", N::FLASH_ADDRESS, " = ", N::FLASH_ADDRESS, " + (",
           N::FLASH_FETCH_BITS, " / ", A, ")");
    // The transfer repeats from the label until R reaches 0 or an error is set.
    t.stmt("IF (", N::ERROR_STATUS, " == 0 && ", R, " > 0) THEN GOTO ", loop);
    return emit(t);
}
