// The SVF writer: the back-end that turns one run of an algorithm into Serial Vector Format text
// on the host's stream. It computes everything at generation time (variables, arithmetic, flash
// and fuse data as the hardware back-end does, conditions decided on the values), so the file is
// the straight-line trace of one run: scans become SIR and SDR statements over the whole chain,
// waits RUNTEST statements, and what the hardware would read back goes into TDO and MASK for the
// player to compare. Internal to the library.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "tarvik_api_data.h"

class TARVIK_API_SVF : public TARVIK_API_DATA {
public:
    // The stream is the host's and must outlive the back-end; the TCK frequency (Hz) turns waits
    // into clock counts.
    TARVIK_API_SVF(TARVIK* algo, std::ostream* outfp, i32 tck_frequency);
    ~TARVIK_API_SVF() override;

    void print_identity() override;
    u32 get_api_type() override;
    bool start(std::string action_name, i32 pack_style) override;
    // False once the stream has failed: a truncated file is never a success.
    bool end(bool success) override;
    TARVIK_API_CALLBACK* get_callback() override;

    // Loops, conditions and calls are decided here and now; the file holds the pass that ran.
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
    bool access_dr(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 n_bits,
                   u32 run_test_cycles, TARVIK_PARAM* capture_result) override;
    bool wait_us(u32 microseconds) override;
    bool check_jtag_chain(std::string* message) override;
    bool refresh_jtag_chain(bool no_insert) override;

    void print_msg(bool value, bool print_when, u32 msg_id, std::string text, TARVIK_PARAM* condition,
                   bool always) override;
    void print_text(std::string text) override;
    bool print_progress(bool finished, TARVIK_PARAM* total, TARVIK_PARAM* start, TARVIK_PARAM* progress_curr,
                        TARVIK_PARAM* progress_prev, TARVIK_PARAM* step) override;
    bool check_idcode(u32 device_index, TARVIK_PARAM* expected_ids, TARVIK_PARAM* masks, TARVIK_PARAM* use_subdeviceid,
                      bool expect_match, std::vector<std::string>* found_codes, TARVIK_PARAM* capture_result) override;
    bool check_flash_dev_id(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* result, bool flag) override;

    bool flush_response_fifo() override;
    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                     bool keep) override;
    bool send_vtx_program_data(const u8* data, u32 size, u32 timeout_us, bool from_flash, u32 flash_index,
                               TARVIK_PARAM* partition_index, bool report_progress) override;
    bool sdm2mm_write(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) override;
    bool sdm2mm_read(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) override;

    // Nothing is captured: the length field of the first captured response's header, 0 without one.
    bool get_response_length(TARVIK_PARAM* capture_resps, TARVIK_PARAM* length) override;
    // Data word `index` of the first captured response (which must have it); 0xFFFFFFFF without one.
    bool get_response_word(TARVIK_PARAM* capture_resps, u32 index, TARVIK_PARAM* value) override;
    // The read-back target must be a responses parameter, though nothing is read back into it.
    bool get_fuse_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                       TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, TARVIK_PARAM* readback_data) override;

    void enable_auto_flush() override;
    void disable_auto_flush() override;

    // No statement line runs past this column; longer ones wrap onto a tab-indented line.
    static constexpr u32 MAX_COLUMNS = 256;
    // The longest RUNTEST the writer gives; longer waits take several.
    static constexpr u64 MAX_RUNTEST_CYCLES = 100000;

private:
    enum SCAN_KIND { SCAN_SIR, SCAN_SDR };

    // The chain as every scan sees it: elements from the last of the list (bit 0) to the first.
    u32 chain_size() const;
    // The target's first bit in a data scan (one bypass bit per other element before it).
    u32 target_offset() const;

    // One statement each; a failed stream makes them (and every operation after) return false.
    bool write_scan(SCAN_KIND kind, u64 n_bits, const u8* tdi, const u8* tdo, const u8* mask);
    bool write_runtest(u64 cycles);
    // The SIR of instruction `instr_index` for the element at `device_index` (or for every element
    // with 0xFFFFFFFF), BYPASS for the others, then `cycles` Run-Test/Idle clocks unless `no_runtest`.
    bool write_instruction(u32 device_index, u32 instr_index, u32 cycles, bool no_runtest);
    // An SDR of n + N - 1 bits with the target's n bits (tdi, and tdo and mask when given) in place.
    bool write_target_dr(const u8* tdi, const u8* tdo, const u8* mask, u64 n_bits);
    bool emit(const std::string& text);
    bool stream_ok() const { return !m_failed; }
    // Shifts out what an earlier run left in the response FIFO; the FIFO must then be empty.
    bool drain_response_fifo();

    std::ostream* const m_outfp;
    u32 m_tck_frequency = 0;
    // The MASK of the last SDR, which the SVF player keeps in force while the length stays.
    u64 m_mask_bits = 0;
    std::vector<u8> m_mask_cache;
    std::string m_last_end_state;
    std::string m_last_run_state;
    bool m_failed = false;
    // Set by flush_response_fifo: the next packet first empties the response FIFO.
    bool m_drain_pending = false;
    // Reused per statement and per scan so that a long stream allocates once.
    std::string m_text;
    std::vector<u8> m_tdi;
    std::vector<u8> m_tdo;
    std::vector<u8> m_mask;
};

// The maker the factory uses for back-end type 2.
TARVIK_API* tarvik_make_api_svf(TARVIK* algo, i32 tck_frequency, std::ostream* outfp);
