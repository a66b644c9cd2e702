/*
 * Runs flash operations on an SDM device through the attached back-end: each step builds a
 * SEND_PACKET list (time-out, commands, expected responses), sends it, and turns a failed answer
 * into a user message that names the flash address. Constants are cached per value in m_konst,
 * while every call for a variable returns a new parameter. STATIC_MARKS keeps the commands and
 * responses of a list marked static for exactly one send. The write-status poll is a chain of
 * named procedures (do_read, then do_success or do_fail, then fail_idle or fail_busy, then the
 * error report), called through the back-end so the JAM back-end can write them out as program
 * bodies.
 */
#include "tarvik_do_sdm_flash.h"

#include <algorithm>

#include "cmx_settings.h"
#include "tarvik_api.h"
#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_response_decoder.h"
#include "tarvik_string.h"

TARVIK_MEM_CATEGORY

namespace {

// The state a write-status answer gives while the device is still writing.
constexpr u32 WRITE_STATE_BUSY = 3;
// Handed to loop_state in the place of an index.
constexpr u32 NO_INDEX = 0xFFFFFFFF;

}  // namespace

// Marks pl[1] (commands) and/or pl[2] (responses) static for the life of the object and clears the
// marks in the destructor, so they are undone on any return path. The list must hold at least
// three entries for any flag that is set. Copying is deleted so each mark is cleared once.
class TARVIK_DO_SDM_FLASH::STATIC_MARKS {
public:
    STATIC_MARKS(std::vector<TARVIK_PARAM*>& pl, bool commands, bool responses)
        : m_pl(pl), m_commands(commands), m_responses(responses) {
        if (m_commands) m_pl[1]->set_static(true);
        if (m_responses) m_pl[2]->set_static(true);
    }
    ~STATIC_MARKS() {
        if (m_commands) m_pl[1]->set_static(false);
        if (m_responses) m_pl[2]->set_static(false);
    }
    STATIC_MARKS(const STATIC_MARKS&) = delete;
    STATIC_MARKS& operator=(const STATIC_MARKS&) = delete;

private:
    std::vector<TARVIK_PARAM*>& m_pl;
    bool m_commands;
    bool m_responses;
};

TARVIK_DO_SDM_FLASH::TARVIK_DO_SDM_FLASH(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                                         TARVIK_API_TYPE api_type, PROGRESS_FUNC progress, bool* cancel,
                                         i32 tck_frequency, std::korvel_ofstream* outfp, const char* tag,
                                         u32 write_status_code)
    : TARVIK(elements, device_index, chain), m_tag(tag), m_write_status_code(write_status_code) {
    // The debug log needs both the setting (default 0, off) and the hardware back-end.
    m_debug_log = cfg_is_on("pgm_qv_debug_log", 0) != 0 && api_type == TARVIK_API_TYPE_PGM;
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
}

TARVIK_DO_SDM_FLASH::~TARVIK_DO_SDM_FLASH() {
    m_sha_loop_params.clear();
    m_loop_params.clear();
    m_resp_words.clear();
}

// Turns a refusal value into user text. Any other value gives nullptr, which report_capture_error
// replaces with tarvik_open_refusal_text.
const char* TARVIK_DO_SDM_FLASH::refusal_text(u32 code) {
    switch (code) {
    case 1023: return "The flash interface that you are trying to access is currently open in another application.";
    case 1: return "The device is not configured to setup the flash interface.";
    default: return nullptr;
    }
}

u32 TARVIK_DO_SDM_FLASH::api_type() { return m_api->get_api_type(); }

// True only for the PGM back-end. Every "hardware" test in this file goes through it.
bool TARVIK_DO_SDM_FLASH::on_hardware() { return api_type() == TARVIK_API_TYPE_PGM; }

// ---------------------------------------------------------------------------------------------
// Parameters

TARVIK_PARAM* TARVIK_DO_SDM_FLASH::konst(u32 value) {
    // The first request for a value allocates a constant dword and caches it, so every later konst
    // call with the same value (konst(0) is used by several packets) returns that same parameter.
    auto it = m_konst.find(value);
    if (it != m_konst.end()) return it->second;
    TARVIK_PARAM* const p = TARVIK_PARAM::alloc_dword(this, value, true, "");
    m_konst[value] = p;
    return p;
}

// Returns a new non-constant parameter on each call, with no caching, so two calls never alias.
TARVIK_PARAM* TARVIK_DO_SDM_FLASH::var_dword() { return TARVIK_PARAM::alloc_dword(this, 0, false, ""); }

TARVIK_PARAM* TARVIK_DO_SDM_FLASH::var_bool() { return TARVIK_PARAM::alloc_bool(this, false, false, ""); }

// Appends count new dword variables; a count of zero or less appends none.
void TARVIK_DO_SDM_FLASH::add_loop_vars(std::vector<TARVIK_PARAM*>& list, int count) {
    for (int i = 0; i < count; ++i) list.push_back(var_dword());
}

// One constant true and one constant false, used as the values the result branches compare
// against.
void TARVIK_DO_SDM_FLASH::make_bool_constants() {
    m_true_param = TARVIK_PARAM::alloc_bool(this, true, true, "");
    m_false_param = TARVIK_PARAM::alloc_bool(this, false, true, "");
}

// Wraps the capture record in a non-constant responses parameter. send_record_packet fills it, and
// the report functions read its first response.
void TARVIK_DO_SDM_FLASH::make_capture_responses() {
    m_capture_resps = new TARVIK_RESPONSES(1032);
    m_capture_resps_param = TARVIK_PARAM::alloc_responses(this, m_capture_resps, false);
}

// ---------------------------------------------------------------------------------------------
// Packets

std::vector<TARVIK_PARAM*> TARVIK_DO_SDM_FLASH::send_list() { return get_api_param_list(this, "SEND_PACKET"); }

void TARVIK_DO_SDM_FLASH::set_timeout(const char* setting, u32 svf, u32 jam, u32 hardware) {
    tarvik_set_send_packet_timeout(*this, setting, svf, jam, hardware);
}

bool TARVIK_DO_SDM_FLASH::sync_by_command(const char* debug_format) {
    std::vector<TARVIK_PARAM*> pl = send_list();
    return tarvik_sync_by_command(*this, pl, debug_format);
}

// Clears the list so the packet carries exactly this one command. Empty args are passed as
// nullptr, so the command then has no argument words.
void TARVIK_DO_SDM_FLASH::add_sdm_command(TARVIK_PARAM* cmds, u32 client, u32 id, u32 length, u32 code, u32 mode,
                                          std::vector<u32> args) {
    TARVIK_ASSERT(cmds);
    std::vector<TARVIK_SDM_COMMAND>* list = cmds->get_commands()->get_cmd_list();
    list->clear();
    list->emplace_back(client, id, length, code, mode, args.empty() ? nullptr : &args);
}

// Replaces the list with one expected response. When length is non-zero its words come from
// m_resp_words, so the caller must fill m_resp_words first. drain sets the response's second flag.
void TARVIK_DO_SDM_FLASH::add_expected_response(TARVIK_PARAM* resps, u32 client, u32 id, u32 length, u32 code,
                                                bool drain) {
    TARVIK_ASSERT(resps);
    std::vector<TARVIK_SDM_RESPONSE>* list = resps->get_responses()->get_resp_list();
    list->clear();
    list->emplace_back(client, id, length, code, length != 0 ? &m_resp_words : nullptr);
    list->back().set_second_flag(drain);
}

// Both the commands and the responses are static during the send, and the answer is recorded into
// capture and capture_result.
bool TARVIK_DO_SDM_FLASH::send_record_packet(std::vector<TARVIK_PARAM*>& pl, TARVIK_PARAM* capture,
                                             TARVIK_PARAM* capture_result, bool last) {
    const STATIC_MARKS marks(pl, true, true);
    return m_api->send_packet(pl, capture, capture_result, last);
}

bool TARVIK_DO_SDM_FLASH::send_built_packet(std::vector<TARVIK_PARAM*>& pl) {
    // Responses built with init_responses exist on the JAM back-end only as the statements that
    // filled their buffers (the records still hold what an earlier packet left): they travel as
    // the buffers there, unmarked.
    const STATIC_MARKS marks(pl, false, api_type() != TARVIK_API_TYPE_JAM);
    return m_api->send_packet(pl, nullptr, nullptr, false);
}

// Blank check and verify expect the same OK header. Verify then also loads the expected data,
// taken from flash m_flash_index at location, into the responses. Examine differs only in its last
// argument (0). Any other op mask is an internal error.
void TARVIK_DO_SDM_FLASH::expect_read(TARVIK_PARAM* resps, TARVIK_PARAM* words, u32 op_mask, TARVIK_PARAM* location) {
    switch (op_mask) {
    case TARVIK_DB_F_OP_BLANKCHECK:
        m_api->init_responses(resps, 0, 0, words, TARVIK_SDM_RESPONSE_CODE_OK, 0xFFFFFFFF, 0xFFFFFFFF);
        break;
    case TARVIK_DB_F_OP_VERIFY:
        m_api->init_responses(resps, 0, 0, words, TARVIK_SDM_RESPONSE_CODE_OK, 0xFFFFFFFF, 0xFFFFFFFF);
        m_api->get_flash_data_to_responses(resps, 0, 0, m_flash_index, location, words);
        break;
    case TARVIK_DB_F_OP_EXAMINE:
        m_api->init_responses(resps, 0, 0, words, TARVIK_SDM_RESPONSE_CODE_OK, 0xFFFFFFFF, 0);
        break;
    default:
        TARVIK_INTERNAL_ERROR("Found unexpected op_mask in read function");
    }
}

// Expects an OK answer with no data words (konst(0)).
bool TARVIK_DO_SDM_FLASH::send_chunk(std::vector<TARVIK_PARAM*>& send, TARVIK_PARAM* location,
                                     TARVIK_MSG_ID error_id) {
    m_api->init_responses(send[2], 0, 0, konst(0), TARVIK_SDM_RESPONSE_CODE_OK, 0, 0xFFFFFFFF);
    const bool result = send_built_packet(send);
    std::string text;
    // The address text is filled only for a hardware failure; otherwise print_msg gets an empty
    // text.
    if (!result && on_hardware()) text = "flash 1 at address " + address_text(location->get_dword(), 0);
    m_api->print_msg(result, false, error_id, text);
    return result;
}

// Sends a two-word command (length konst(2)): word 0 is start and word 1 is count. It expects an
// empty OK answer and logs 1 or 0 for the result.
bool TARVIK_DO_SDM_FLASH::request_fast_write(u32 code, TARVIK_PARAM* start, TARVIK_PARAM* count,
                                             const char* request_name) {
    std::vector<TARVIK_PARAM*> pl = send_list();
    m_api->init_commands(pl[1], 0, 0, konst(2), code, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(pl[1], 0, 0, start);
    m_api->set_command_word(pl[1], 0, 1, count);
    m_api->init_responses(pl[2], 0, 0, konst(0), TARVIK_SDM_RESPONSE_CODE_OK, 0, 0xFFFFFFFF);
    const bool requested = send_built_packet(pl);
    m_api->print_msg(requested, false, ETARVIK_DEVICE_ERROR, "Request failed");
    tarvik_debug_printf(2, "%s: %s = %d", m_tag, request_name, requested ? 1 : 0);
    return requested;
}

// The write-status poll runs even when the stream was not sent. The result is true only when both
// succeed, so sent false with polled true still gives false.
bool TARVIK_DO_SDM_FLASH::finish_stream(bool sent, const char* stream_name, const char* delay_setting) {
    tarvik_debug_printf(2, "%s: %s = %d", m_tag, stream_name, sent ? 1 : 0);
    if (!sent) tarvik_debug_error(*this, "Device has stopped receiving flash data");

    // The setting's default of 0 skips the extra wait.
    const int delay = cfg_get_int_value(delay_setting, 0);
    if (delay != 0) {
        tarvik_debug_printf(2, "%s: replace write_status_delay_us with INI value %d us", m_tag, delay);
        m_api->wait_us(u32(delay));
    }
    // Passes 15 and true as the procedure's two arguments.
    const bool polled = m_api->call_proc("write_status_check", {konst(15), m_true_param}, "", nullptr, true);
    return sent && polled;
}

// ---------------------------------------------------------------------------------------------
// Failure reports

void TARVIK_DO_SDM_FLASH::report_capture_error(TARVIK_MSG_ID msg_id, u32 location) {
    // Only the first captured response is examined, and the caller must make sure one exists.
    TARVIK_ASSERT(m_capture_resps->get_resp_list()->size() != 0);
    TARVIK_SDM_RESPONSE& resp = m_capture_resps->get_resp_list()->at(0);
    switch (resp.get_compare_result()) {
    case TARVIK_SDM_COMPARE_WORD_MISMATCH: {
        // A negative mismatch index is clamped to 0, the header.
        const i32 index = std::max(resp.get_mismatch_index(), 0);
        if (msg_id == ETARVIK_DEVICE_BLANK_CHECK_ERROR || msg_id == ETARVIK_DEVICE_VERIFY_ERROR ||
            msg_id == ETARVIK_DEVICE_EXAMINE_ERROR) {
            // Word 0 is the header: data word n is 4 × (n - 1) bytes on.
            const u32 offset = index != 0 ? 4 * u32(index - 1) : 0;
            m_api->print_msg(false, false, msg_id, "flash 1 at address " + address_text(location, offset));
            return;
        }
        // For a word mismatch, any other message id posts nothing.
        if (msg_id != ETARVIK_FLASH_INTERFACE_ACCESS_ERROR) return;
        const std::vector<TARVIK_SDM_SCAN_WORD>* words = resp.get_words();
        // Posts nothing when there are no words or the index runs past them.
        if (!words || size_t(index) >= words->size()) return;
        // The interface refuses with a response code in the header; a data word carries its own value.
        const u32 word = words->at(size_t(index)).get_word();
        // Only the low 11 bits of the header count. A value of 1023 in those bits selects the
        // "open in another application" text.
        const u32 value = index == 0 ? (word & 0x7FF) : word;
        const char* const text = refusal_text(value);
        // A refusal the table does not name still tells the user why the run stops.
        m_api->print_msg(false, false, msg_id, text ? std::string(text) : tarvik_open_refusal_text(value));
        return;
    }
    // A size mismatch posts the generic response error, with no address.
    case TARVIK_SDM_COMPARE_SIZE_MISMATCH:
        m_api->print_msg(false, false, ETARVIK_COMMAND_CHAIN_RESP_ERROR, "");
        return;
    default:
        return;
    }
}

// The JAM back-end posts the message whatever result is. The hardware back-end posts it only on
// failure, and any other back-end posts nothing.
void TARVIK_DO_SDM_FLASH::report_read(bool result, TARVIK_MSG_ID msg_id, u32 location, const char* debug) {
    if (api_type() == TARVIK_API_TYPE_JAM)
        m_api->print_msg(false, false, msg_id, "");
    else if (on_hardware() && !result)
        report_failed_read(msg_id, location, debug);
}

void TARVIK_DO_SDM_FLASH::report_failed_read(TARVIK_MSG_ID msg_id, u32 location, const std::string& debug) {
    tarvik_debug_printf(2, "%s", debug.c_str());
    // With no captured answer only the debug line is written.
    if (!m_capture_resps->get_resp_list()->empty()) report_capture_error(msg_id, location);
}

// pl[0] must be the location dword. When nothing was captured the failure is posted as "no
// response"; otherwise the capture is decoded against the verify error.
bool TARVIK_DO_SDM_FLASH::sha_error_report(std::vector<TARVIK_PARAM*>& pl, const char* debug) {
    TARVIK_ASSERT(pl.size() >= 1 && pl.at(0)->is_dword());
    const u32 location = pl[0]->get_dword();
    TARVIK_WRITER_REPORT writer;
    writer.msg_id = ETARVIK_DEVICE_VERIFY_ERROR;
    writer.value = false;
    writer.always = false;
    return tarvik_report_failure(*this, writer, [&] {
        tarvik_debug_printf(2, "%s", debug);
        if (m_capture_resps->get_resp_list()->empty())
            tarvik_post_msg(ETARVIK_SDM_NO_RESP);
        else
            report_capture_error(ETARVIK_DEVICE_VERIFY_ERROR, location);
    });
}

// ---------------------------------------------------------------------------------------------
// Operation steps

bool TARVIK_DO_SDM_FLASH::run_flash_steps(u32 element_flags, const std::function<TARVIK_PARAM*(u32 op)>& size_of,
                                          const std::function<bool()>& examine) {
    // One non-constant flag, excluded and shared by all four steps, is handed to tarvik_flag_step
    // together with each step's own flag name.
    TARVIK_PARAM* const flag = TARVIK_PARAM::alloc_bool(this, true, false, "V102");
    flag->set_exclude(true);
    // Each step becomes a callable that takes whether it was asked for. size_of is captured by
    // reference and called only when the step runs, so the steps must not outlive this call.
    auto step = [&](const char* flag_jstr, const char* proc, u32 op) {
        return [this, &size_of, flag, flag_jstr, proc, op](bool asked) {
            return tarvik_flag_step(*this, flag, flag_jstr, asked, proc, {size_of(op)});
        };
    };
    TARVIK_STEPS steps;
    steps.erase = step("V102", "erase_main", TARVIK_DB_F_OP_ERASE);
    steps.blank_check = step("V100", "blank_check_main", TARVIK_DB_F_OP_BLANKCHECK);
    steps.program = step("V103", "program_main", TARVIK_DB_F_OP_PROGRAM);
    steps.verify = step("V108", "verify_main", TARVIK_DB_F_OP_VERIFY);
    steps.examine = examine;
    return tarvik_run_steps(element_flags, steps);
}

// ---------------------------------------------------------------------------------------------
// Write-status poll

bool TARVIK_DO_SDM_FLASH::write_status_loop(TARVIK_PARAM* count, TARVIK_PARAM* report, TARVIK_PARAM* done) {
    // The procedure's own variables start with the values they are given, so that a JAM program's
    // body, written from them, keeps the report branch it is asked for: without it a poll that
    // runs out of passes would end the program without a word of why.
    TARVIK_PARAM* count_var = TARVIK_PARAM::alloc_dword(this, count->get_dword(), false, "");
    TARVIK_PARAM* report_var = TARVIK_PARAM::alloc_bool(this, report->get_bool(), false, "");
    // write_status_do_read receives the copies as its own variables and the originals as the
    // values they stand for. The result and done then go to tarvik_poll_result with the
    // program-error message id.
    const bool looped = m_api->loop_state(m_zero_param, count, m_one_param, "write_status_do_read",
                                          {count_var, report_var}, {count, report}, NO_INDEX, 1500000, done, nullptr);
    return tarvik_poll_result(*this, looped, done, ETARVIK_DEVICE_PROGRAM_ERROR);
}

// pl is [index, done, a dword, report], in that order. Each pass sends one write-status request
// with no argument words and expects a three-word answer.
bool TARVIK_DO_SDM_FLASH::write_status_do_read(std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 4 && pl.at(0)->is_dword() && pl.at(1)->is_bool() && pl.at(2)->is_dword() &&
                  pl.at(3)->is_bool());
    TARVIK_PARAM* index = pl[0];
    TARVIK_PARAM* done = pl[1];
    const bool report = pl[3]->get_bool();
    tarvik_debug_printf(2, "%s: write_status_do_read WRITE_STATUS, index %d", m_tag,
                        static_cast<int>(index->get_dword()));
    std::vector<TARVIK_PARAM*> send = send_list();
    // The poll waits its own time (on the parameter itself, not through the back-end).
    const u32 request_timeout = send[0]->get_dword();
    send[0]->set_dword(1500000, 0);
    add_sdm_command(send[1], 0, 0, 0, m_write_status_code, TARVIK_SDM_CTRL_MORE);
    // Three words to match the length 3 passed below. add_expected_response points at
    // m_resp_words, so this assignment must come first.
    m_resp_words = {TARVIK_SDM_SCAN_WORD(0, true, false, 0xFFFFFFFF), TARVIK_SDM_SCAN_WORD(0, true, false, 0),
                    TARVIK_SDM_SCAN_WORD(0, true, true, 0)};
    add_expected_response(send[2], 0, 0, 3, TARVIK_SDM_RESPONSE_CODE_OK, false);
    // Cleared so the report functions see only this pass's answer; an empty list afterwards means
    // the device did not answer.
    m_capture_resps->get_resp_list()->clear();
    // Waits 100000 µs before each request.
    m_api->wait_us(100000);
    const bool sent = send_record_packet(send, m_capture_resps_param, m_capture_result, false);
    // Without m_poll_gives_back_timeout the parameter keeps 1500000 after this pass.
    if (m_poll_gives_back_timeout) send[0]->set_dword(request_timeout, 0);
    // A failed send ends the pass before either branch runs.
    if (!sent) return false;
    TARVIK_PARAM* length = var_dword();
    TARVIK_PARAM* state = var_dword();
    TARVIK_PARAM* location = var_dword();
    TARVIK_PARAM* details = var_dword();
    // When report is false the four values stay at 0 in their new variables.
    if (report) {
        m_api->get_response_length(m_capture_resps_param, length);
        m_api->get_response_word(m_capture_resps_param, 0, state);
        m_api->get_response_word(m_capture_resps_param, 1, location);
        m_api->get_response_word(m_capture_resps_param, 2, details);
    }
    const std::vector<TARVIK_PARAM*> fail = {index, done, length, state, location, details};
    // A true capture result calls do_success with done. Otherwise do_fail runs only when report is
    // set, and an empty name calls nothing.
    return m_api->if_state_call(m_capture_result, m_true_param, m_true_param, "write_status_do_success", {done},
                                report ? "write_status_do_fail" : "", fail, false);
}

bool TARVIK_DO_SDM_FLASH::write_status_do_success(std::vector<TARVIK_PARAM*>& pl) {
    return tarvik_poll_do_success(*this, pl);
}

bool TARVIK_DO_SDM_FLASH::write_status_do_fail(std::vector<TARVIK_PARAM*>& pl) {
    // The failure is split into an idle handler and a busy handler, each ending in
    // write_status_error_report.
    return tarvik_poll_do_fail(*this, pl, "write_status_do_fail_idle", "write_status_do_fail_busy");
}

bool TARVIK_DO_SDM_FLASH::write_status_do_fail_idle(std::vector<TARVIK_PARAM*>& pl) {
    return tarvik_poll_do_fail_idle(*this, pl, "write_status_error_report");
}

bool TARVIK_DO_SDM_FLASH::write_status_do_fail_busy(std::vector<TARVIK_PARAM*>& pl) {
    // The busy handler is given WRITE_STATE_BUSY (3) as the state that means the device is still
    // writing.
    return tarvik_poll_do_fail_busy(*this, pl, WRITE_STATE_BUSY, "write_status_error_report");
}

bool TARVIK_DO_SDM_FLASH::write_status_report(std::vector<TARVIK_PARAM*>& pl, const char* no_answer_debug) {
    // Locations in the report are shown as plain addresses, with offset 0.
    return tarvik_write_status_report(*this, pl, WRITE_STATE_BUSY, no_answer_debug,
                                      [this](u32 location) { return address_text(location, 0); });
}

// ---------------------------------------------------------------------------------------------
// Procedures of both engines

bool TARVIK_DO_SDM_FLASH::report_error(std::vector<TARVIK_PARAM*>& pl) {
    // The parameters are dropped unused. Only the JAM back-end records an error status and returns
    // true; every other back-end returns false.
    pl.clear();
    if (api_type() != TARVIK_API_TYPE_JAM) return false;
    tarvik_set_error_status(*this);
    return true;
}

bool TARVIK_DO_SDM_FLASH::set_flash_detect_mode(std::vector<TARVIK_PARAM*>& pl) {
    // Takes exactly one bool, which becomes the flash detect mode.
    TARVIK_ASSERT(pl.size() == 1 && pl.at(0)->is_bool());
    m_flash_detect_mode = pl[0]->get_bool();
    return true;
}
