/*
 * Shared steps of the tarvik programming flow: running the erase, blank-check, program and verify
 * steps in a fixed order, synchronizing with the device, setting time-outs, checking settings,
 * polling status, reporting failures and capturing read answers into trace log records. Many
 * functions branch on the API type. Under JAM, and under SVF when a report asks for it, they put
 * status changes and messages into the produced program. Otherwise they post messages directly.
 * The SEND_PACKET parameter list holds a time-out dword, a command chain and a response chain, and
 * the sync and read steps rewrite its chains in place before each send.
 */
#include "tarvik_do_shared.h"

#include <memory>

#include "cmx_settings.h"
#include "tarvik_api.h"
#include "tarvik_info.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_response_decoder.h"
#include "tarvik_trace_log_mgr.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// Every helper reaches the API through here, so an engine without one stops at the assert.
TARVIK_API* api_of(TARVIK& e) {
    TARVIK_API* const api = e.get_api();
    TARVIK_ASSERT(api);
    return api;
}

// True only for the PGM API type; the SVF and JAM types fall outside it.
bool on_hardware(TARVIK& e) { return api_of(e)->get_api_type() == TARVIK_API_TYPE_PGM; }

// Allocates an unnamed dword parameter holding value, used below as the constant side of
// comparisons and assignments.
TARVIK_PARAM* static_dword(TARVIK& e, u32 value) { return TARVIK_PARAM::alloc_dword(&e, value, true, ""); }

// The program's error status. One parameter per list it is registered in: a writer may report
// several failures from the same procedure.
TARVIK_PARAM* error_status_param(TARVIK& e) {
    static const char* const name = "V42";
    // Searches the active procedure's local list when a procedure is active, otherwise the global
    // list. If no parameter of that name is found, a new zero dword with that name is allocated
    // and marked excluded.
    const TARVIK_INFO* info = e.get_info();
    const std::vector<TARVIK_PARAM*>& list =
        info->get_active_proc() ? info->get_active_proc()->get_local_param_list() : info->get_param_list();
    for (TARVIK_PARAM* p : list)
        if (p->get_jstr() == name) return p;
    TARVIK_PARAM* const p = TARVIK_PARAM::alloc_dword(&e, 0, false, name);
    p->set_exclude(true);
    return p;
}

// Marks entries 1 and 2 of a SEND_PACKET list static while a packet built as records travels.
class STATIC_CHAINS {
public:
    // Requires at least three entries in pl. Each entry's old static flag is saved before it is
    // forced on.
    explicit STATIC_CHAINS(std::vector<TARVIK_PARAM*>& pl) : m_pl(pl) {
        for (size_t i = 1; i < 3; ++i) {
            m_was_static[i - 1] = m_pl[i]->is_static();
            m_pl[i]->set_static(true);
        }
    }
    // Restores the saved flags, so the list is back to its earlier state on every return path of
    // the function that holds the guard.
    ~STATIC_CHAINS() {
        for (size_t i = 1; i < 3; ++i) m_pl[i]->set_static(m_was_static[i - 1]);
    }
    STATIC_CHAINS(const STATIC_CHAINS&) = delete;
    STATIC_CHAINS& operator=(const STATIC_CHAINS&) = delete;

private:
    std::vector<TARVIK_PARAM*>& m_pl;
    // Slot 0 holds the old flag of entry 1 and slot 1 that of entry 2.
    bool m_was_static[2] = {false, false};
};

// Expected layout: time-out dword, command chain, response chain, with both chains present.
void check_send_packet_list(const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 3 && pl[0]->is_dword() && pl[1]->is_commands() && pl[2]->is_responses());
    TARVIK_ASSERT(pl[1]->get_commands() && pl[2]->get_responses());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Step order

bool tarvik_run_steps(u32 element_flags, const TARVIK_STEPS& steps) {
    // Holds references to the caller's functions, so the steps table must outlive the loop. The
    // order of the array is the order the steps run in.
    const struct {
        const std::function<bool(bool)>& run;
        u32 flag;
    } order[] = {
        {steps.erase, TARVIK_DB_F_OP_ERASE},
        {steps.blank_check, TARVIK_DB_F_OP_BLANKCHECK},
        {steps.program, TARVIK_DB_F_OP_PROGRAM},
        {steps.verify, TARVIK_DB_F_OP_VERIFY},
    };
    for (const auto& step : order) {
        // An empty function means the writer has no such step, so it is skipped rather than
        // called.
        if (!step.run) continue;
        // Example: with only the PROGRAM flag set, erase runs with false and its failure is
        // ignored, program runs with true and a failure returns false, and verify runs with false.
        const bool asked = (element_flags & step.flag) != 0;
        // A step nobody asked for still runs (the writers put it behind a condition of the
        // program) but cannot stop the chain.
        if (!step.run(asked) && asked) return false;
    }
    // Examine runs only after the four steps got through and only when its own flag is set; its
    // result becomes the overall result.
    if (steps.examine && (element_flags & TARVIK_DB_F_OP_EXAMINE) != 0) return steps.examine();
    return true;
}

// Renames the flag parameter, stores asked in it, and hands if_state_call the flag, a constant
// true and proc with pl. The call's result is returned.
bool tarvik_flag_step(TARVIK& e, TARVIK_PARAM* flag, const char* flag_jstr, bool asked, const std::string& proc,
                      const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(flag && flag->is_bool());
    TARVIK_ASSERT(flag_jstr);
    flag->set_jstr(flag_jstr);
    flag->set_bool(asked);
    TARVIK_PARAM* const true_param = TARVIK_PARAM::alloc_bool(&e, true, true, "");
    return api_of(e)->if_state_call(flag, true_param, true_param, proc, pl, "", pl, asked);
}

// ---------------------------------------------------------------------------------------------
// Sync-up

bool tarvik_sync_by_command(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, const char* debug_format) {
    // Fails the asserts unless pl has the SEND_PACKET layout.
    check_send_packet_list(pl);
    TARVIK_API* const api = api_of(e);
    std::vector<TARVIK_SDM_COMMAND>& cmds = *pl[1]->get_commands()->get_cmd_list();
    std::vector<TARVIK_SDM_RESPONSE>& resps = *pl[2]->get_responses()->get_resp_list();
    // Keeps both chains static for both sends, and the guard releases them when the function
    // returns.
    const STATIC_CHAINS marks(pl);

    // The empty sync word ends whatever half-sent command the FIFO still holds; the NOOP's answer
    // may be preceded by stale responses, so it is drained for and its outcome does not count.
    cmds.clear();
    // The first NOOP carries the SYNC control and the second MORE.
    cmds.emplace_back(0, 0, 0, TARVIK_SDM_COMMAND_CODE_NOOP, TARVIK_SDM_CTRL_SYNC, 0u);
    cmds.emplace_back(0, 0, 0, TARVIK_SDM_COMMAND_CODE_NOOP, TARVIK_SDM_CTRL_MORE, 0u);
    resps.clear();
    // A single OK response is expected for the NOOP exchange.
    resps.emplace_back(0, 0, 0, TARVIK_SDM_RESPONSE_CODE_OK, nullptr);
    resps.back().set_second_flag(true);
    api->send_packet(pl, nullptr, nullptr, false);

    // A random word that must come back proves the answer is to this SYNC and not an old one.
    const u32 word = TARVIK_UTIL::get_random_dword();
    const std::vector<u32> data{word};
    // The command chain is cleared and refilled for the second send, which carries the random word
    // as one data word for the SYNC command.
    cmds.clear();
    cmds.emplace_back(TARVIK_SDM_SYNC_CLIENT, 0, 1, TARVIK_SDM_COMMAND_CODE_SYNC, TARVIK_SDM_CTRL_MORE, &data);
    const std::vector<TARVIK_SDM_SCAN_WORD> echo{TARVIK_SDM_SCAN_WORD(word, true, true, 0xFFFFFFFF)};
    resps.clear();
    resps.emplace_back(TARVIK_SDM_SYNC_CLIENT, 0, 1, TARVIK_SDM_RESPONSE_CODE_OK, &echo);
    resps.back().set_second_flag(true);
    // Only this second exchange decides the result.
    const bool result = api->send_packet(pl, nullptr, nullptr, false);

    // The message call gets the result, and the debug format receives 1 on success or 0 on
    // failure.
    api->print_msg(result, false, ETARVIK_DEVICE_ERROR, "Synchronization failed");
    if (debug_format) tarvik_debug_printf(2, debug_format, result ? 1 : 0);
    return result;
}

// Synchronizes by starting the API and flushing its response FIFO instead of exchanging a SYNC
// command. A failed start returns false before any synchronization message.
bool tarvik_init_by_flush(TARVIK& e, const std::string& action, i32 pack_style, const char* debug_format) {
    TARVIK_API* const api = api_of(e);
    api->print_identity();
    if (!api->start(action, pack_style)) return false;
    const bool result = api->flush_response_fifo();
    api->print_msg(result, false, ETARVIK_DEVICE_ERROR, "Synchronization failed");
    if (debug_format) tarvik_debug_printf(2, debug_format, result ? 1 : 0);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Time-outs and the end of a run

u32 tarvik_set_send_packet_timeout(TARVIK& e, const char* setting, u32 svf_default, u32 jam_default,
                                   u32 hardware_default) {
    TARVIK_ASSERT(setting);
    // An absent setting or a value of 0 falls back to the default for the API type. Example: unset
    // on JAM gives jam_default, and unset on PGM gives hardware_default.
    u32 value = static_cast<u32>(cfg_get_int_value(setting, 0));
    if (value == 0) {
        switch (api_of(e)->get_api_type()) {
        case TARVIK_API_TYPE_SVF: value = svf_default; break;
        case TARVIK_API_TYPE_JAM: value = jam_default; break;
        default: value = hardware_default; break;
        }
    }
    tarvik_debug_printf(2, "Send packet timeout = %dus", static_cast<int>(value));
    const std::vector<TARVIK_PARAM*> pl = get_api_param_list(&e, "SEND_PACKET");
    // The chosen value is written into the time-out entry of the SEND_PACKET list and also
    // returned.
    pl[0]->set_dword(value, 0);
    return value;
}

void tarvik_terminate(TARVIK& e, bool ok) { api_of(e)->end(ok); }

// Rule fields: name, whether the setting is a switch, then min and max for numbers.
TARVIK_SETTING_RULE tarvik_switch_setting(const char* name) { return {name, true, 0, 0}; }

TARVIK_SETTING_RULE tarvik_number_setting(const char* name, i64 min, i64 max) { return {name, false, min, max}; }

// Example: 3 gives "user_ini_3".
std::string tarvik_user_switch_name(int number) { return "user_ini_" + std::to_string(number); }

namespace {

// Accepts an optional sign, an optional 0x prefix and at least one digit. Examples: "0x1F" gives
// 31, "-0x10" gives -16, and "-", "0x" or "12a" give false.
bool parse_setting_number(const std::string& text, i64& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return false;
    u64 v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        v = v * u64(base) + u64(d);
        // Checking after every digit keeps the magnitude within 32 bits, so the u64 never
        // overflows.
        if (v > 0xFFFFFFFFull) return false;
    }
    value = negative ? -i64(v) : i64(v);
    return true;
}

// Lower-cases ASCII letters only, then compares against the six accepted words, so "ON" and
// "False" match.
bool is_switch_text(const std::string& text) {
    std::string t;
    for (char c : text) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t == "on" || t == "off" || t == "true" || t == "false" || t == "1" || t == "0";
}

}  // namespace

// Checks every rule without stopping at the first bad one, posting one message per bad setting.
bool tarvik_check_settings(const std::vector<TARVIK_SETTING_RULE>& rules) {
    bool ok = true;
    for (const TARVIK_SETTING_RULE& rule : rules) {
        const std::string text = cfg_get_value(rule.name);
        // An empty value counts as unset and is never an error.
        if (text.empty()) continue;
        std::string problem;
        if (rule.is_switch) {
            if (!is_switch_text(text)) problem = "is not a switch (on or off)";
        } else {
            i64 value = 0;
            if (!parse_setting_number(text, value) || value < rule.min || value > rule.max)
                problem = tarvik_format_text("is not a number from %lld to %lld", static_cast<long long>(rule.min),
                                             static_cast<long long>(rule.max));
        }
        if (problem.empty()) continue;
        tarvik_post_msg(ETARVIK_DEVICE_ERROR,
                        {tarvik_format_text("Setting %s = \"%s\" %s", rule.name, text.c_str(), problem.c_str())});
        ok = false;
    }
    return ok;
}

std::vector<TARVIK_SETTING_RULE> tarvik_stream_settings() {
    return {tarvik_switch_setting("pgm_qv_enable_send_full_prog_data"),
            tarvik_number_setting("pgm_qv_max_prog_block_size", 0),
            tarvik_number_setting("pgm_qv_prog_polling_us", 0)};
}

// Gives the numeric response code and its decoded name in the message.
std::string tarvik_open_refusal_text(u32 code) {
    return tarvik_format_text("The device refused to open the flash interface with response code %u (%s).", code,
                              TARVIK_SDM_RESPONSE_DECODER::get_response_code_name(code).c_str());
}

// ---------------------------------------------------------------------------------------------
// Status polls

bool tarvik_poll_do_success(TARVIK& e, std::vector<TARVIK_PARAM*>& pl) {
    // Sets the poll's bool to true and always reports success.
    TARVIK_ASSERT(!pl.empty() && pl[0]->is_bool());
    api_of(e)->set_bool(pl[0], true);
    return true;
}

namespace {
// Expected layout: dword, bool, dword, dword; extra entries are allowed.
void check_fail_list(const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() >= 4 && pl[0]->is_dword() && pl[1]->is_bool() && pl[2]->is_dword() && pl[3]->is_dword());
}
}  // namespace

bool tarvik_poll_do_fail(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, const char* idle_proc, const char* busy_proc) {
    check_fail_list(pl);
    // Chooses between idle_proc and busy_proc by comparing pl[0] with 14.
    return api_of(e)->if_state_call(pl[0], static_dword(e, 14), nullptr, idle_proc, pl, busy_proc, pl, false);
}

bool tarvik_poll_do_fail_idle(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, const char* report_proc) {
    check_fail_list(pl);
    // Compares pl[3] with 0, with report_proc in the second procedure slot.
    return api_of(e)->if_state_call(pl[3], static_dword(e, 0), nullptr, "", pl, report_proc, pl, false);
}

bool tarvik_poll_do_fail_busy(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, u32 busy_state, const char* report_proc) {
    check_fail_list(pl);
    // Both comparisons ask for inequality: an answer with data that is not "busy".
    return api_of(e)->if_state_call_multi({pl[2], pl[3]}, {static_dword(e, 0), static_dword(e, busy_state)},
                                          {false, false}, report_proc, pl, "", pl, false);
}

bool tarvik_poll_result(TARVIK& e, bool loop_ok, TARVIK_PARAM* done, TARVIK_MSG_ID failure) {
    TARVIK_ASSERT(done && done->is_bool());
    TARVIK_API* const api = api_of(e);
    if (api->get_api_type() == TARVIK_API_TYPE_JAM) {
        // The program's loop also ends when its passes run out before the device answered
        // "done": the program tests the flag after the loop, as the hardware run does, and says
        // so unless a pass has said why already. The hardware run's last pass reports a status
        // that never came; the program's finds only zeros where the answer would be.
        if (!loop_ok) return false;
        // The flag is compared with a constant true; the status parameter and the value 11 are
        // passed as the assignment's other operands.
        TARVIK_PARAM* const yes = TARVIK_PARAM::alloc_bool(&e, true, true, "");
        if (!api->if_state_assign(done, yes, nullptr, error_status_param(e), nullptr, static_dword(e, 11))) return false;
        api->print_msg(true, false, failure, "", nullptr, false);
        return true;
    }
    // SVF returns the loop result unchanged, while the hardware run also requires the done flag it
    // read.
    if (!on_hardware(e)) return loop_ok;
    return loop_ok && done->get_bool();
}

bool tarvik_write_status_report(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, u32 busy_state,
                                const std::string& no_answer_debug,
                                const std::function<std::string(u32 location)>& address_text) {
    // Expected layout: dword, bool, then length, state, location and details at entries 2 to 5.
    TARVIK_ASSERT(pl.size() >= 6 && pl[0]->is_dword() && pl[1]->is_bool());
    api_of(e)->set_bool(pl[1], true);
    const u32 length = pl[2]->get_dword();
    const u32 state = pl[3]->get_dword();
    const u32 location = pl[4]->get_dword();
    const u32 details = pl[5]->get_dword();
    TARVIK_WRITER_REPORT writer;
    writer.msg_id = ETARVIK_DEVICE_PROGRAM_ERROR;
    writer.value = true;
    writer.always = false;
    return tarvik_report_failure(e, writer, [&] {
        // A length of 0 means no answer was captured, so it is reported as no response and the
        // fields are not decoded.
        if (length == 0) {
            tarvik_post_error(e, ETARVIK_SDM_NO_RESP, {}, no_answer_debug);
            return;
        }
        tarvik_debug_printf(2, "    resp state      = 0x%08x", state);
        tarvik_debug_printf(2, "    resp error_loc  = 0x%08x", location);
        tarvik_debug_printf(2, "    resp details\t= 0x%08x", details);
        // Example: with location 0x100 and a state other than busy_state, the text is "Programming
        // failed on flash 1 at address " plus address_text(0x100). A state equal to busy_state
        // gives "Device busy" whatever the location.
        const std::string suffix = location != 0 ? " at address " + address_text(location) : std::string();
        const std::string text =
            state == busy_state ? std::string("Device busy") : "Programming failed on flash 1" + suffix;
        tarvik_post_error(e, ETARVIK_SDM_RESP_ERROR, {text}, text);
    });
}

// ---------------------------------------------------------------------------------------------
// Failure reports

bool tarvik_report_failure(TARVIK& e, const TARVIK_WRITER_REPORT& writer, const std::function<void()>& post) {
    // Returns true when the failure was written into the program and false when it was posted
    // directly.
    TARVIK_API* const api = api_of(e);
    const u32 type = api->get_api_type();
    // JAM always reports as a writer, SVF only when the report asks for it, and the hardware run
    // never does.
    const bool as_writer = type == TARVIK_API_TYPE_JAM || (type == TARVIK_API_TYPE_SVF && writer.on_svf);
    if (as_writer) {
        // The status first: the program prints a failure only once its status shows one, and a
        // message printed while it was still 0 would be lost.
        api->set_dword(error_status_param(e), 11);
        api->print_msg(writer.value, false, writer.msg_id, "", nullptr, writer.always);
        return true;
    }
    // The post callback is optional; without it nothing is reported on the direct path.
    if (post) post();
    return false;
}

// Sets the status parameter found for the current scope to 11.
void tarvik_set_error_status(TARVIK& e) { api_of(e)->set_dword(error_status_param(e), 11); }

// Sets the status before printing, and prints with value false.
void tarvik_fail_program(TARVIK& e, TARVIK_MSG_ID msg_id, const std::string& text) {
    tarvik_set_error_status(e);
    api_of(e)->print_msg(false, false, msg_id, text);
}

void tarvik_post_msg(TARVIK_MSG_ID msg_id, std::initializer_list<TARVIK_MSG_ARG> args) {
    // The message object is owned here and deleted once posted.
    std::unique_ptr<MSG_POST> msg(tarvik_make_msg(msg_id, args));
    msg->post();
}

void tarvik_post_error(TARVIK& e, TARVIK_MSG_ID msg_id, std::initializer_list<TARVIK_MSG_ARG> args,
                       const std::string& debug_text) {
    tarvik_post_msg(msg_id, args);
    // The debug log gets a line only when there is text for it.
    if (!debug_text.empty()) tarvik_debug_error(e, debug_text);
}

void tarvik_debug_error(TARVIK& e, const std::string& text) {
    std::korvel_ofstream* const out = e.debug_log_outfp();
    // Nothing is written when debug logging is off or its stream is not open.
    if (!e.debug_log() || !out->is_open()) return;
    *out << "Error: " << text << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Read steps

bool tarvik_sdm_read(TARVIK& e, u32 code, const std::vector<u32>& args, u32 capacity,
                     const TARVIK_RESPONSES** captured) {
    // captured is cleared first and then set before the send, so it is valid even when the send
    // fails.
    TARVIK_ASSERT(captured);
    *captured = nullptr;
    const std::vector<TARVIK_PARAM*> send_pl = get_api_param_list(&e, "SEND_PACKET");
    TARVIK_ASSERT(send_pl.size() == 3);

    std::vector<TARVIK_SDM_COMMAND>* const cmds = send_pl.at(1)->get_commands()->get_cmd_list();
    cmds->clear();
    // One command carries all arguments as its data words, with their count as the length.
    cmds->emplace_back(0, 0, u32(args.size()), code, TARVIK_SDM_CTRL_MORE, &args);
    std::vector<TARVIK_SDM_RESPONSE>* const resps = send_pl.at(2)->get_responses()->get_resp_list();
    resps->clear();
    // A single placeholder response with no expected words and the length check turned off.
    resps->emplace_back(0, 0, 0, 0, static_cast<const std::vector<TARVIK_SDM_SCAN_WORD>*>(nullptr));
    resps->back().set_ignore_length(true);

    // The capture chain belongs to its parameter, which the engine's metadata frees with the engine.
    std::unique_ptr<TARVIK_RESPONSES> capture(new TARVIK_RESPONSES(capacity));
    TARVIK_PARAM* const capture_resps_param = TARVIK_PARAM::alloc_responses(&e, capture.get(), false);
    if (!capture_resps_param) TARVIK_INTERNAL_ERROR("%s", "capture_resps_param");
    *captured = capture.release();

    // Overwrites the SEND_PACKET time-out with the read time-out, and the new value stays in place
    // after this call returns.
    send_pl.at(0)->set_dword(TARVIK_SDM_READ_TIMEOUT_US, 0);
    return api_of(e)->send_packet(send_pl, capture_resps_param, nullptr, false);
}

bool tarvik_add_response_packet(std::vector<TARVIK_TRACE_LOG_PACKET>* packets, TARVIK_TRACE_LOG_PACKET_TYPE type,
                                const TARVIK_RESPONSES* resps) {
    TARVIK_ASSERT(packets);
    // Each record becomes a new packet of the given type; the callback returns that packet's data
    // buffer for the words to be written into.
    return tarvik_add_response_record(type, resps, [packets, type](u32 payload_size) {
        packets->emplace_back(type, payload_size);
        tarvik_debug_printf(2, "Add trace log packet(%d), size(%d)", int(type), int(payload_size));
        return packets->back().get_data();
    });
}

bool tarvik_add_response_record(TARVIK_TRACE_LOG_PACKET_TYPE type, const TARVIK_RESPONSES* resps,
                                const std::function<u8*(u32 payload_size)>& add_record, u32* words) {
    // type must be below TARVIK_TRACE_LOG_PACKET_TYPE_LAST and resps must be non-null.
    TARVIK_ASSERT(type < TARVIK_TRACE_LOG_PACKET_TYPE_LAST);
    TARVIK_ASSERT(resps);
    const std::vector<TARVIK_SDM_RESPONSE>* const resp_list = resps->get_resp_list();
    // How many answers arrive is the device's doing, not a broken call: anything but exactly one
    // leaves the record out rather than guessing which one answered this read.
    if (resp_list->size() != 1) {
        tarvik_debug_printf(2, "Trace log packet(%d) left out: %d responses captured", int(type),
                            int(resp_list->size()));
        return false;
    }
    const std::vector<TARVIK_SDM_SCAN_WORD>* const scan_words = resp_list->front().get_words();
    // Each scan word takes 4 bytes of payload.
    const u32 n = u32(scan_words->size());
    // The count is reported before the empty case returns, so the caller sees 0 there.
    if (words) *words = n;
    // With no words nothing is added, but the read still counts as done.
    if (n == 0) return true;
    // The buffer begins with a packet header. Example: 3 words make a 12-byte payload, written at
    // HEADER_SIZE, HEADER_SIZE + 4 and HEADER_SIZE + 8.
    u8* const data_ptr = add_record(4 * n);
    if (!data_ptr) TARVIK_INTERNAL_ERROR("%s", "data_ptr");
    for (u32 i = 0; i < n; ++i)
        TARVIK_TRACE_LOG_MGR::add_dword(data_ptr + TARVIK_TRACE_LOG_PACKET::HEADER_SIZE + 4 * i,
                                        scan_words->at(i).get_word());
    return true;
}
