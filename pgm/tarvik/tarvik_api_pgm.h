// The hardware back-end: carries the operations out at once on the JTAG chain through a JTAG
// engine object that it opens for each action, posts the user's messages, reports progress, and
// writes the debug log a support engineer reads after a failed run. Internal to the library.
#pragma once
#include <string>
#include <vector>

#include "drv_chainlink.h"
#include "drv_scanengine.h"
#include "tarvik_api_data.h"

class QV_SIM;
class TARVIK_COMMANDS;
class TARVIK_RESPONSES;

// A fill step borrowed for one scan: called in place, never copied or allocated, since a status
// poll scans millions of times.
class TARVIK_FILL_REF {
public:
    template <class F>
    TARVIK_FILL_REF(const F& fill)  // NOLINT(google-explicit-constructor): a lambda passes as it is
        : m_fill(&fill), m_call([](const void* f, u8* data, size_t n) { (*static_cast<const F*>(f))(data, n); }) {}
    void operator()(u8* data, size_t n) const { m_call(m_fill, data, n); }

private:
    const void* m_fill;
    void (*m_call)(const void*, u8*, size_t);
};

class TARVIK_API_PGM : public TARVIK_API_DATA {
public:
    explicit TARVIK_API_PGM(TARVIK* algo);
    // Closes and deletes an engine of its own that `end` did not; a borrowed one is left alone.
    ~TARVIK_API_PGM() override;

    void print_identity() override;
    u32 get_api_type() override;
    // Builds the JTAG engine for the action over the algorithm's chain, binds and opens the
    // target device, and (with the algorithm's debug flag) opens the debug log.
    bool start(std::string action_name, i32 pack_style) override;
    bool end(bool success) override;
    TARVIK_API_CALLBACK* get_callback() override;

    bool loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                    std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32 wait_time_us,
                    TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) override;
    bool if_state_call_multi(std::vector<TARVIK_PARAM*> pl_1, std::vector<TARVIK_PARAM*> p1_2,
                             std::vector<bool> op_list, std::string func_name_for_true,
                             std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                             std::vector<TARVIK_PARAM*> params_for_false, bool evaluate) override;
    bool if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, std::string func_name_for_true,
                       std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                       std::vector<TARVIK_PARAM*> params_for_false, bool evaluate) override;
    bool call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string action_name,
                   TARVIK_PARAM* capture_result, bool keep) override;
    void set_action_optional_flag(std::string action_name, std::string flag_name) override;

    bool access_ir(u32 instruction_index, u32 reserved, u32 run_test_cycles) override;
    bool access_dr(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 n_bits, u32 run_test_cycles,
                   TARVIK_PARAM* capture_result) override;
    bool wait_us(u32 microseconds) override;
    bool check_jtag_chain(std::string* message) override;
    bool refresh_jtag_chain(bool no_insert) override;

    void print_msg(bool value, bool print_when, u32 msg_id, std::string text, TARVIK_PARAM* condition,
                   bool always) override;
    void print_text(std::string text) override;
    bool print_progress(bool finished, TARVIK_PARAM* total, TARVIK_PARAM* start, TARVIK_PARAM* progress_curr,
                        TARVIK_PARAM* progress_prev, TARVIK_PARAM* step) override;
    // A device index of 0xFFFFFFFF checks every element of the chain.
    bool check_idcode(u32 device_index, TARVIK_PARAM* expected_ids, TARVIK_PARAM* masks, TARVIK_PARAM* use_subdeviceid,
                      bool expect_match, std::vector<std::string>* found_codes, TARVIK_PARAM* capture_result) override;
    bool check_flash_dev_id(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* result, bool flag) override;

    // The SDM mailbox transfer and the program-data stream (tarvik_api_pgm_sdm.cpp).
    bool flush_response_fifo() override;
    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                     bool keep) override;
    bool send_vtx_program_data(const u8* data, u32 size, u32 timeout_us, bool from_flash, u32 flash_index,
                               TARVIK_PARAM* partition_index, bool report_progress) override;
    bool sdm2mm_write(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) override;
    bool sdm2mm_read(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) override;

    void enable_auto_flush() override;
    void disable_auto_flush() override;

    // The engine of the running action (null outside one), so that another back-end working on the
    // same device can borrow it.
    JAPI_ENGINE* get_japi_engine() const { return m_japi_engine; }
    // Works through another back-end's open engine, which this back-end never closes or deletes;
    // null gives it back. Holding an engine of its own then is an internal error.
    void set_borrowed_japi_engine(JAPI_ENGINE* engine);

    // The user-facing text of a chain-service error code; codes 36 and 43 add the chain's error
    // information when it has some.
    std::string get_jtag_error_text(ZOJ_ERROR code) const;
    // Posts the text of a non-zero code as a JTAG error message. Every scan reports its code: the
    // usual zero is answered here, without a call.
    void report_jtag_error(ZOJ_ERROR code) const {
        if (code != 0) post_jtag_error(code);
    }

    // The last percent reported by a successful end or by the program-data stream.
    u32 get_last_percent() const { return m_last_percent; }

    // Routes the core scans (and with them the mailbox transfer and the program-data stream) to
    // `sim` instead of the JTAG chain, and makes no engine delays; null routes them back. Refused
    // (false) while an action is open, so that one action never talks to two devices.
    bool set_qv_sim(QV_SIM* sim);
    QV_SIM* get_qv_sim() const { return m_qv_sim; }

protected:
    void post_jtag_error(ZOJ_ERROR code) const;

    // One event of the program-data stream, listed in the debug log at the end of the action.
    struct PROGRAM_CHAIN_RECORD {
        bool stalled = false;  // a stall; otherwise a block sent
        u32 offset = 0;        // bytes the device had accepted
        u32 size = 0;          // bytes sent
    };

    // An instruction scan, a data scan, or both, on the target device through the engine.
    // The instruction is the target's table entry `instr_index`. The data scan shifts `dr_length`
    // bits, of which `write_length` come from `write_data` (zeros when null), `word_count` times
    // back to back when above 1, and keeps `read_length` captured bits per scan in `read_data`
    // (whole bytes per scan). Failures are posted; the result tells whether every step held.
    // With `wipe_written` the written bytes may be secret: once the scan is carried out (it is
    // flushed for that) they are overwritten where they were written, the engine's buffer.
    bool scan(bool do_ir, bool do_dr, u32 ir_run_test, u32 dr_run_test, u32 instr_index, u32 dr_length,
              const u8* write_data, u32 write_length, u8* read_data, u32 read_length, u32 word_count,
              bool wipe_written = false);
    // The same scan with the written bytes composed in place by `fill` (the engine's write buffer
    // and its size in bytes), so that a large block is not assembled elsewhere first.
    bool scan_filled(bool do_ir, bool do_dr, u32 ir_run_test, u32 dr_run_test, u32 instr_index, u32 dr_length,
                     TARVIK_FILL_REF fill, u32 write_length, u8* read_data, u32 read_length,
                     u32 word_count, bool wipe_written = false);

    // The engine of the action; scanning outside an action is an internal error.
    JAPI_ENGINE* engine() const;
    // A line of the debug log, when the algorithm keeps one and it is open.
    void write_log(const std::string& line) const;
    bool debug_log_active() const;

    void add_program_chain_record(bool stalled, u32 offset, u32 size);
    void set_last_percent(u32 percent) { m_last_percent = percent; }
    bool auto_flush() const { return m_auto_flush; }
    // Flushes the engine's queued scans; a failure is posted.
    bool flush_engine();

    // The instruction-table entry `instr_index` of the element at `element_index`; a missing
    // element or entry is an internal error.
    const PGMDEV_JTAG_INSTR* instruction(u32 element_index, u32 instr_index) const;

private:
    // The mailbox transfer (tarvik_api_pgm_sdm.cpp). Each step that fails leaves its reason in
    // `error` (when given) and answers false.
    // Sends every word of the chain through the command FIFO, as many per scan as it has room
    // for; sent commands leave the chain.
    bool scan_command(TARVIK_COMMANDS* commands, std::string* error);
    // Free words of the command FIFO (a fill level above its depth is full); false when the
    // query itself failed.
    bool get_command_fifo_space(u32& space);
    // Reads the response FIFO until every expected response has been matched (each leaves the
    // chain), a response differs, or the time-out's polls are spent; received responses go to
    // `captured` when given.
    bool scan_response(TARVIK_RESPONSES* expected, u32 timeout_us, TARVIK_RESPONSES* captured, std::string* error);
    // One memory-mapped access word shifted in, its capture decoded.
    bool sdm2mm_scan(i32 op, bool flag_a, u32 data, bool& busy, bool& refused, u32& word);

    // A wait on the engine; none with the simulator, whose time does not pass.
    void engine_delay(u32 microseconds);

    void write_log_header();
    void write_jtag_information();
    void write_program_chain_log();
    // Locks the chain, rescans it and reads its devices; unlocks on every path. A failure is
    // posted (and described in the debug print) and gives false.
    bool read_chain(std::vector<ZOJ_DEVICE>& devices, const char* read_error);
    // A new engine over the chain for the current element list and target, bound and opened; an
    // engine borrowed from another back-end is rebound and reopened instead.
    bool rebuild_engine();
    bool open_engine();

    TARVIK_API_CALLBACK m_callback;
    JAPI_ENGINE* m_japi_engine = nullptr;
    bool m_owns_engine = false;
    std::vector<PROGRAM_CHAIN_RECORD> m_program_chain_log;
    u32 m_last_percent = 0;
    bool m_auto_flush = true;
    // The host's; never freed here.
    QV_SIM* m_qv_sim = nullptr;
};

// The maker the factory uses for back-end type 0.
TARVIK_API* tarvik_make_api_pgm(TARVIK* algo);
