// The operation interface every algorithm is written against, the choice of its back-end, the
// hardware back-end's progress and cancel holder, and the shared parameter lists of the mailbox
// operations. Internal to the library: nothing here is exported.
#pragma once
#include <string>
#include <vector>

#include "tarvik_defs.h"

class TARVIK;
class TARVIK_INFO;
class TARVIK_PARAM;
class TARVIK_API_CALLBACK;

// Which back-end carries the operations out. The enumerators carry the type's prefix so that the
// back-end classes (TARVIK_API_PGM, TARVIK_API_JAM, TARVIK_API_SVF) keep their own names.
// Unsigned, so that any number a host casts to it is a value that "api_type < TARVIK_API_TYPE_LAST"
// catches (a negative one would otherwise pass as a shift count and a table index).
enum TARVIK_API_TYPE : u32 {
    TARVIK_API_TYPE_PGM = 0,  // runs the operations at once on the JTAG chain
    TARVIK_API_TYPE_JAM = 1,  // writes them as JAM (STAPL) statements
    TARVIK_API_TYPE_SVF = 2,  // writes them as Serial Vector Format
    TARVIK_API_TYPE_LAST
};

// Parameters belong to the algorithm's TARVIK_INFO, never to a back-end. Parameter lists are passed
// by value: the back-end disposes of the vector, not of the parameters in it. A `capture_result`,
// where an operation has one, may be null; when given it takes the outcome (a non-static BOOL
// parameter) and the operation returns true, otherwise the operation returns the outcome.
//
// The declaration order below is the virtual-table order that the back-ends and engines share:
// append nothing in between. Default arguments bind to the static type, so they live here only and
// overriders repeat none.
class TARVIK_API {
public:
    TARVIK_API() = default;
    TARVIK_API(const TARVIK_API&) = delete;
    TARVIK_API& operator=(const TARVIK_API&) = delete;

    virtual ~TARVIK_API();

    virtual void print_identity() = 0;
    virtual u32 get_api_type() = 0;
    virtual bool start(std::string action_name, i32 pack_style) = 0;
    virtual bool end(bool success) = 0;
    // The hardware back-end's holder; null on the writers.
    virtual TARVIK_API_CALLBACK* get_callback() = 0;

    // Variables.
    virtual void assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) = 0;
    virtual void assign(TARVIK_PARAM* d, TARVIK_PARAM* s) = 0;
    virtual void set_bool(TARVIK_PARAM* d, bool value) = 0;
    virtual void set_dword(TARVIK_PARAM* d, u32 value) = 0;

    // Control flow. Procedures are the algorithm's own, reached through TARVIK::do_func.
    // loop_state runs `proc_name` for start <= i < end in `step`s with the list
    // [loop variable, done_flag (when given), s_pl...]; `index` (0xFFFFFFFF for none) names the entry
    // of the caller's list that also takes i; the SVF writer turns a loop with `wait_time_us` into one
    // wait and one pass.
    virtual bool loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                            std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index,
                            u32 wait_time_us = 0, TARVIK_PARAM* done_flag = nullptr,
                            TARVIK_PARAM* capture_result = nullptr) = 0;
    virtual bool if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, TARVIK_PARAM* param_dest,
                                 TARVIK_PARAM* param_for_true, TARVIK_PARAM* param_for_false) = 0;
    // Comparison n of pl_1[n] with p1_2[n] must come out as op_list[n] (true: equal, false: unequal)
    // for the true branch; the first that does not takes the false branch.
    virtual bool if_state_call_multi(std::vector<TARVIK_PARAM*> pl_1, std::vector<TARVIK_PARAM*> p1_2,
                                     std::vector<bool> op_list, std::string func_name_for_true,
                                     std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                                     std::vector<TARVIK_PARAM*> params_for_false, bool evaluate) = 0;
    virtual bool if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, std::string func_name_for_true,
                               std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                               std::vector<TARVIK_PARAM*> params_for_false, bool evaluate) = 0;
    // `keep` runs the procedure even after an earlier failure of the JAM program and restores that
    // failure afterwards.
    virtual bool call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string action_name,
                           TARVIK_PARAM* capture_result, bool keep) = 0;
    virtual void set_action_optional_flag(std::string action_name, std::string flag_name) = 0;

    // JTAG.
    virtual bool access_ir(u32 instruction_index, u32 reserved, u32 run_test_cycles) = 0;
    virtual bool access_dr(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 n_bits,
                           u32 run_test_cycles, TARVIK_PARAM* capture_result) = 0;
    virtual bool wait_us(u32 microseconds) = 0;
    // `message` receives the text that tells the user how the chain differs from the element list.
    virtual bool check_jtag_chain(std::string* message) = 0;
    virtual bool refresh_jtag_chain(bool no_insert) = 0;

    // Messages and progress. print_msg acts when `value` equals `print_when`; the JAM writer guards
    // the PRINT with `condition` (a BOOL parameter) or prints unconditionally with `always`.
    // Messages whose builder takes no text are asked for without one.
    virtual void print_msg(bool value, bool print_when, u32 msg_id, std::string text = std::string(),
                           TARVIK_PARAM* condition = nullptr, bool always = false) = 0;
    virtual void print_text(std::string text) = 0;
    // False once the host has cancelled. `finished` alone reports 100 %; otherwise total, start and
    // progress_curr are dwords, and the JAM writer also keeps progress_prev and prints in `step`s.
    virtual bool print_progress(bool finished, TARVIK_PARAM* total = nullptr, TARVIK_PARAM* start = nullptr,
                                TARVIK_PARAM* progress_curr = nullptr, TARVIK_PARAM* progress_prev = nullptr,
                                TARVIK_PARAM* step = nullptr) = 0;
    virtual bool check_idcode(u32 device_index, TARVIK_PARAM* expected_ids, TARVIK_PARAM* masks,
                              TARVIK_PARAM* use_subdeviceid, bool expect_match,
                              std::vector<std::string>* found_codes = nullptr,
                              TARVIK_PARAM* capture_result = nullptr) = 0;
    // The JAM program compares the flash's ID (p1) under p2 and leaves the outcome in the BOOL `result`.
    virtual bool check_flash_dev_id(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* result, bool flag) = 0;

    // SDM mailbox. `pl` comes from get_api_param_list ("SEND_PACKET", "SDM2MM_WRITE", "SDM2MM_READ").
    virtual bool flush_response_fifo() = 0;
    virtual bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                             bool keep) = 0;
    virtual bool send_vtx_program_data(const u8* data, u32 size, u32 timeout_us, bool from_flash, u32 flash_index,
                                       TARVIK_PARAM* partition_index, bool report_progress) = 0;
    virtual bool sdm2mm_write(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) = 0;
    virtual bool sdm2mm_read(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) = 0;
    virtual bool init_commands(TARVIK_PARAM* p_cmds, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 mode,
                               u32 fill_word) = 0;
    virtual bool set_command_word(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, TARVIK_PARAM* value) = 0;
    virtual bool init_responses(TARVIK_PARAM* p_resps, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code,
                                u32 fill_word, u32 mask) = 0;
    virtual bool set_response_word(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, TARVIK_PARAM* value,
                                   TARVIK_PARAM* mask) = 0;
    virtual bool get_response_length(TARVIK_PARAM* capture_resps, TARVIK_PARAM* length) = 0;
    virtual bool get_response_word(TARVIK_PARAM* capture_resps, u32 index, TARVIK_PARAM* value) = 0;

    // Unsigned 32-bit arithmetic on dwords.
    virtual bool add(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) = 0;
    virtual bool subtract(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) = 0;
    virtual bool multiply(TARVIK_PARAM* result, TARVIK_PARAM* multiplicand, TARVIK_PARAM* multiplier) = 0;
    virtual bool divide(TARVIK_PARAM* result, TARVIK_PARAM* dividend, TARVIK_PARAM* divisor) = 0;
    virtual bool bit_or(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) = 0;
    virtual bool modulo(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) = 0;

    // The target element's flash data.
    virtual bool get_flash_start_address(TARVIK_PARAM* start_address, u32 flash_index) = 0;
    virtual bool get_flash_end_address(TARVIK_PARAM* end_address, u32 flash_index) = 0;
    virtual bool get_flash_partition_start_address(TARVIK_PARAM* start_address, TARVIK_PARAM* partition_index,
                                                   u32 flash_index) = 0;
    virtual bool get_flash_partition_end_address(TARVIK_PARAM* end_address, TARVIK_PARAM* partition_index,
                                                 u32 flash_index) = 0;
    virtual bool get_flash_data_count(TARVIK_PARAM* data_count, u32 flash_index, TARVIK_PARAM* end_address,
                                      TARVIK_PARAM* start_address, TARVIK_PARAM* max_data_count) = 0;
    virtual bool get_flash_bypass_data(TARVIK_PARAM* result, u32 flash_index, TARVIK_PARAM* flash_address,
                                       TARVIK_PARAM* data_count) = 0;
    virtual bool get_flash_data(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, u32 flash_index,
                                TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) = 0;
    virtual bool get_flash_data_to_responses(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                                             TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) = 0;
    // pl: flash address, word count, source (8 image data, 4 blank), selector, digest size in bits.
    virtual bool get_flash_sha(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                               std::vector<TARVIK_PARAM*> pl) = 0;
    // pl: CRC table, its mask, block address, page counter, load/push/verify/blank-check flags,
    // operation, page address, page size.
    virtual bool get_flash_crc(u32 flash_index, std::vector<TARVIK_PARAM*> pl) = 0;
    virtual bool check_crc(u32 flash_index, TARVIK_PARAM* crc, TARVIK_PARAM* expected_crc, TARVIK_PARAM* crc_mask,
                           TARVIK_PARAM* crc_count, TARVIK_PARAM* error_page) = 0;

    // The target element's fuse and key data.
    virtual bool get_fuse_bank_count(TARVIK_PARAM* bank_count) = 0;
    virtual bool get_fuse_bank_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                                    TARVIK_PARAM* row_count, TARVIK_PARAM* fuse_count,
                                    TARVIK_PARAM* write_mask_valid) = 0;
    virtual bool get_fuse_row_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* fuse_index, TARVIK_PARAM* bank_id,
                                   TARVIK_PARAM* start_row, TARVIK_PARAM* row_count,
                                   TARVIK_PARAM* write_mask_valid) = 0;
    virtual bool get_fuse_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                               TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, TARVIK_PARAM* readback_data) = 0;
    virtual bool get_fuse_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                                            TARVIK_PARAM* start_row, TARVIK_PARAM* word_count) = 0;
    virtual bool get_bv_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* word_count) = 0;
    virtual bool get_bv_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index,
                                          TARVIK_PARAM* word_count) = 0;

    // Hardware back-end: flush the engine after every scan (the default) or queue scans.
    virtual void enable_auto_flush() = 0;
    virtual void disable_auto_flush() = 0;
};

// The hardware back-end's progress and cancel holder: the host's progress function and a pointer to
// the host's cancel flag, either of which may be absent.
class TARVIK_API_CALLBACK {
public:
    typedef void (*PROGRESS_FUNC)(unsigned percent);

    void init();
    void set_function(PROGRESS_FUNC function) { m_function = function; }
    void set_cancel_flag(const bool* cancel) { m_cancel = cancel; }

    bool is_cancelled() const { return m_cancel != nullptr && *m_cancel; }
    void report(u32 percent) const;
    // done × 100 / total, truncated, exact for any 64-bit operands (a result too large for the
    // function's argument saturates). A total of 0 reports nothing.
    void report_ratio(u64 done, u64 total) const;

private:
    PROGRESS_FUNC m_function = nullptr;
    const bool* m_cancel = nullptr;
};

// The parameter lists of the mailbox and fuse operations ("SEND_PACKET", "SDM2MM_WRITE",
// "SDM2MM_READ", "GET_FUSE_BANK_INFO", "GET_FUSE_ROW_INFO"), built on the algorithm's metadata at
// the first request and handed out again (the same parameters, in a new vector) on every later one,
// so an engine sets their values before each call. The cache is process-wide and emptied whenever
// any TARVIK_INFO is made or destroyed; it is keyed by the metadata as well as the name, so an
// algorithm is never handed parameters that another one owns and frees. An unknown name is the
// internal error "Unsupported API in get_api_param_list: %s".
std::vector<TARVIK_PARAM*> get_api_param_list(TARVIK_INFO* info, const std::string& name);
// The same for any algorithm object whose get_info() gives its metadata.
template <typename ALGO>
std::vector<TARVIK_PARAM*> get_api_param_list(ALGO* algo, const std::string& name) {
    return get_api_param_list(algo ? algo->get_info() : static_cast<TARVIK_INFO*>(nullptr), name);
}
// Forgets every cached list; the parameters stay with the metadata that owns them.
void clear_api_param_list();
