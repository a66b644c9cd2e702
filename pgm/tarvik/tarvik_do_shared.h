// The procedure plumbing every engine shares, written once: dispatch of procedures by name, the
// order of the operation steps, the two ways of synchronising with the SDM mailbox, the
// send-packet time-out setter, the status-poll procedure bodies, the end of a run, and the one
// failure report that knows how each back-end reports. Internal to the library.
//
// How an engine uses it (the configuration engine, tarvik_do_sdm_configure, is the worked example):
//
//   * Registration. The engine's class gets one line in the factory's table in tarvik.cpp:
//         {"SDM_FUSE", "TARVIK_DO_SDM_FUSE", tarvik_engine_maker<TARVIK_DO_SDM_FUSE>},
//     and its constructor ends with attach_api(api_type, progress, cancel, tck_frequency, outfp)
//     (a protected member of TARVIK). The factory drops an engine that came out without a back-end.
//     The base destructor deletes the back-end; the engine never does.
//
//   * Procedures. A static table, in the order do_func compares the names, and a one-line do_func:
//         const TARVIK_PROC<TARVIK_DO_X> TARVIK_DO_X::procs[] = {{"do_read", &TARVIK_DO_X::do_read}, ...};
//         bool TARVIK_DO_X::do_func(std::string name, std::vector<TARVIK_PARAM*> pl) {
//             return TARVIK_RUN_PROC(*this, procs, name, pl, "unhandled function");
//         }
//     A procedure takes the list by reference and checks its size and types first. The list is
//     used up (empty) afterwards, whatever the procedure did with it. An unknown name is the
//     internal error with the given text, reported from the engine's own source file.
//
//   * Steps. tarvik_run_steps (flags, steps) runs erase, blank-check, program, verify in that order,
//     then examine. Each step function gets whether its element flag is set and is called even when
//     it is not, so that the writers can put the step behind a run-time condition of the program
//     (tarvik_flag_step does exactly that: name the flag variable, set it, if_state_call). A step whose
//     flag is clear counts as held whatever it returned. Examine runs only when its flag is set and the
//     verify step held (a cleared verify flag counting as held). Leave out a step the engine lacks.
//
//   * Sync-up. By command: tarvik_sync_by_command (empty sync word + NOOP, result ignored; then SYNC,
//     client 15, with a fresh random word that must come back). By flush: tarvik_init_by_flush (the
//     whole init of the engines that sync that way). Both post 18952 "Synchronization failed".
//
//   * Time-out. tarvik_set_send_packet_timeout (setting, SVF, JAM, hardware defaults) puts the value
//     into entry 0 of the engine's SEND_PACKET list.
//
//   * Status polls (write status, configuration status): tarvik_poll_do_success / _do_fail /
//     _do_fail_idle / _do_fail_busy are the bodies; the engine names its procedures and passes the
//     names of the ones they call. tarvik_poll_result turns the loop's outcome into the poll's result.
//
//   * Failures found by a procedure: tarvik_report_failure. On the writers it prints the message the
//     program shows and sets the program's error status V42 to 11 (the procedure then returns true:
//     the program carries the failure); on the hardware back-end it runs the engine's `post`, which
//     posts the detailed messages with tarvik_post_error, and the procedure returns false. No
//     procedure needs to branch on the back-end type for this.
//
//   * Messages by name: TARVIK_MSG_ID (tarvik_string.h), e.g. ETARVIK_DEVICE_ERROR; never bare ids.
//
//   * terminate: tarvik_terminate (ends the back-end's action with the result).
//
//   * Read steps into trace-log packets (certificate engines): tarvik_sdm_read sends one command
//     and captures any OK answer; tarvik_add_response_packet appends the answer to a packet list,
//     tarvik_add_response_record to whatever holds the records (the trace engine's log).
#pragma once
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_param.h"
#include "tarvik_string.h"

// ---------------------------------------------------------------------------------------------
// Procedure dispatch

template <class ENGINE>
struct TARVIK_PROC {
    const char* name;
    bool (ENGINE::*run)(std::vector<TARVIK_PARAM*>& pl);
};

// Runs the first procedure whose name matches, in table order, and returns its result; the list
// is empty afterwards. An unknown name is the internal error `unknown_text`, reported as coming
// from `file` (use TARVIK_RUN_PROC, which passes the caller's).
template <class ENGINE, size_t N>
bool tarvik_run_proc(ENGINE& e, const TARVIK_PROC<ENGINE> (&procs)[N], const std::string& name,
                     std::vector<TARVIK_PARAM*>& pl, const char* unknown_text, const char* file, int line) {
    for (const TARVIK_PROC<ENGINE>& proc : procs) {
        if (name != proc.name) continue;
        const bool result = (e.*proc.run)(pl);
        pl.clear();
        return result;
    }
    ::tarvik_internal_error(file, line, "%s", unknown_text);
}

#define TARVIK_RUN_PROC(engine, procs, name, pl, unknown_text) \
    tarvik_run_proc(engine, procs, name, pl, unknown_text, __FILE__, __LINE__)

// The maker the factory's table holds for an engine class.
template <class ENGINE>
TARVIK* tarvik_engine_maker(const TARVIK_ENGINE_ARGS& a) {
    return new ENGINE(a.elements, a.device_index, a.chain, a.engine_type, a.api_type, a.progress, a.cancel,
                      a.tck_frequency, a.outfp);
}

// ---------------------------------------------------------------------------------------------
// Step order

// A step gets whether its element flag is set; see the header comment for the rules.
struct TARVIK_STEPS {
    std::function<bool(bool asked)> erase, blank_check, program, verify;
    std::function<bool()> examine;
};

bool tarvik_run_steps(u32 element_flags, const TARVIK_STEPS& steps);

// One step behind a flag variable: `flag` is renamed `flag_jstr` (the program variable the host
// sets), takes `asked`, and if_state_call (flag, true, true, proc, pl, "", pl, asked) calls the
// procedure when it is true.
bool tarvik_flag_step(TARVIK& e, TARVIK_PARAM* flag, const char* flag_jstr, bool asked, const std::string& proc,
                      const std::vector<TARVIK_PARAM*>& pl);

// ---------------------------------------------------------------------------------------------
// Sync-up

// `pl` is the engine's SEND_PACKET list with its time-out set. Sends [empty sync word, NOOP]
// expecting a drained NOOP answer (the result is ignored), then SYNC (code 1, client 15) with a
// fresh random word, expecting it back. Posts 18952 "Synchronization failed" when that fails and
// writes `debug_format` (one %d: the result) to the debug print. The chains of pl are replaced;
// entries 1 and 2 are static for the two sends and get their marks back afterwards.
bool tarvik_sync_by_command(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, const char* debug_format);

// The init of the engines that sync by flushing the response FIFO: print_identity, start (action,
// pack style), false at once when that fails; flush_response_fifo, 18952 "Synchronization failed"
// when the flush fails, `debug_format` (one %d, may be null) to the debug print; the flush result.
bool tarvik_init_by_flush(TARVIK& e, const std::string& action, i32 pack_style, const char* debug_format);

// ---------------------------------------------------------------------------------------------
// Time-outs and the end of a run

// The integer setting when it is not 0, else the back-end's default; debug "Send packet timeout =
// %dus"; stored into entry 0 of the engine's SEND_PACKET list. Returns the value.
u32 tarvik_set_send_packet_timeout(TARVIK& e, const char* setting, u32 svf_default, u32 jam_default,
                                   u32 hardware_default);

// The shared terminate of the SDM engines: ends the back-end's action with the result.
void tarvik_terminate(TARVIK& e, bool ok);

// A setting an engine reads and the values it can use. Settings are the user's input: a value
// outside them is reported by name and fails the run, where taking it would end in an internal
// error, a wait of hours, or the default without a word.
struct TARVIK_SETTING_RULE {
    const char* name;
    bool is_switch;  // "on", "off", "true", "false", "1" or "0", in any case
    i64 min;         // a number, decimal or 0x-hex, from min to max
    i64 max;
};
TARVIK_SETTING_RULE tarvik_switch_setting(const char* name);
TARVIK_SETTING_RULE tarvik_number_setting(const char* name, i64 min = 0, i64 max = 0x7FFFFFFF);
// The switch setting behind numbered user switch N.
std::string tarvik_user_switch_name(int number);
// Posts one message per set setting whose value the rules refuse; true when there was none.
// Unset settings take their defaults.
bool tarvik_check_settings(const std::vector<TARVIK_SETTING_RULE>& rules);
// The settings the program-data stream and its polls read, for engines that stream.
std::vector<TARVIK_SETTING_RULE> tarvik_stream_settings();

// What a flash interface's refusal to open says when the engine's own table has no text for its
// code: the code and its name.
std::string tarvik_open_refusal_text(u32 code);

// ---------------------------------------------------------------------------------------------
// Read steps

// One SDM command (client 0, id 0, mode 1) of `code` with `args` replaces the commands of the
// engine's SEND_PACKET list; any answer with response code OK, whatever its length, is expected
// and captured into a new chain of `capacity` words, owned by a non-static responses parameter of
// the engine. Time-out TARVIK_SDM_READ_TIMEOUT_US. `*captured` gets the capture chain (also when
// the send fails).
constexpr u32 TARVIK_SDM_READ_TIMEOUT_US = 1000000;
bool tarvik_sdm_read(TARVIK& e, u32 code, const std::vector<u32>& args, u32 capacity,
                     const TARVIK_RESPONSES** captured);

// Appends the single captured answer as a packet of `type` to `packets`: its payload is every
// word of the answer, header first, little-endian. How many answers arrive is the device's doing:
// anything but exactly one adds nothing and is false (with a debug line). An empty answer adds
// nothing and is true.
bool tarvik_add_response_packet(std::vector<TARVIK_TRACE_LOG_PACKET>* packets, TARVIK_TRACE_LOG_PACKET_TYPE type,
                                const TARVIK_RESPONSES* resps);
// The same for records kept elsewhere: `add_record` appends a record of `type` with a payload of
// the size it is given and returns the record. `words` (may be null) gets the answer's word count
// when there was one answer.
bool tarvik_add_response_record(TARVIK_TRACE_LOG_PACKET_TYPE type, const TARVIK_RESPONSES* resps,
                                const std::function<u8*(u32 payload_size)>& add_record, u32* words = nullptr);

// ---------------------------------------------------------------------------------------------
// Status polls. The failure procedures get [pass index, done flag, response length, state, ...].

// [done]: sets the done flag, which ends the poll loop; true.
bool tarvik_poll_do_success(TARVIK& e, std::vector<TARVIK_PARAM*>& pl);
// The fifteenth pass (index 14, fixed whatever the number of passes) goes to `idle_proc`, every
// earlier one to `busy_proc`, both with the list.
bool tarvik_poll_do_fail(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, const char* idle_proc, const char* busy_proc);
// Last pass: a state other than 0 calls `report_proc`; an idle state reports nothing.
bool tarvik_poll_do_fail_idle(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, const char* report_proc);
// Earlier passes: an answer with data whose state is not `busy_state` calls `report_proc`;
// otherwise polling goes on.
bool tarvik_poll_do_fail_busy(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, u32 busy_state, const char* report_proc);
// The result of a poll loop: on the hardware back-end the loop must have held and the done flag be
// set; the writers' loops are program text, so their result is the loop's, and a JAM program fails
// with the error status when its loop ended without the done flag, printing `failure` when no
// failure has been printed yet (a status never answered reports nothing on its last pass).
bool tarvik_poll_result(TARVIK& e, bool loop_ok, TARVIK_PARAM* done, TARVIK_MSG_ID failure);
// The flash engines' write-status report, [index, done, length, state, location, details]: sets the
// done flag; the writers print the program-error message and set the error status; the hardware back-end
// posts "Device busy" for `busy_state`, else "Programming failed on flash 1" with `address_text`
// (location) when the location is not 0, or, for an empty answer, the no-response message with
// `no_answer_debug` in the debug log (nothing there when empty).
bool tarvik_write_status_report(TARVIK& e, std::vector<TARVIK_PARAM*>& pl, u32 busy_state,
                                const std::string& no_answer_debug,
                                const std::function<std::string(u32 location)>& address_text);

// ---------------------------------------------------------------------------------------------
// Failure reports

// What the writers print for a failure: print_msg (value, false, id, "", no condition, always).
struct TARVIK_WRITER_REPORT {
    TARVIK_MSG_ID msg_id = ETARVIK_DEVICE_ERROR;
    bool value = true;
    bool always = true;
    // The SVF writer reports as the hardware back-end does when this is clear.
    bool on_svf = true;
};

// Reports a failure found by a procedure and returns what the procedure returns: on the writers
// the print of `writer` and the program's error status V42 = 11, true; on the hardware back-end
// `post` (which posts the messages), false.
bool tarvik_report_failure(TARVIK& e, const TARVIK_WRITER_REPORT& writer, const std::function<void()>& post);

// Sets the program's error status V42 to 11 without printing (procedures whose message was
// printed by the program already, or that only pass the failure on).
void tarvik_set_error_status(TARVIK& e);

// A failure a JAM program's writer finds in what it writes: the program sets its error status
// V42 to 11 and prints `msg_id` (with `text`) as the first failure of its run. The status comes
// first: the program prints a failure only once its status shows one.
void tarvik_fail_program(TARVIK& e, TARVIK_MSG_ID msg_id, const std::string& text = std::string());

// Builds, posts and deletes one message; with the debug log on and its stream open, the stream
// also gets "Error: " and `debug_text` when that is not empty.
void tarvik_post_error(TARVIK& e, TARVIK_MSG_ID msg_id, std::initializer_list<TARVIK_MSG_ARG> args,
                       const std::string& debug_text = std::string());
// Builds, posts and deletes one message.
void tarvik_post_msg(TARVIK_MSG_ID msg_id, std::initializer_list<TARVIK_MSG_ARG> args = {});

// Writes "Error: " and the text, with a line end, to the debug stream when the debug log is on
// and the stream is open.
void tarvik_debug_error(TARVIK& e, const std::string& text);
