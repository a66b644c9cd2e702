// The JAM (STAPL) statement writer: the back-end that turns each operation an engine performs into
// statements of a JAM procedure body, written at once to the host's text stream, and records in
// the algorithm's TARVIK_INFO what the host needs to build the program around them. It writes
// statements and labels only; the host adds headers, declarations and its procedure library.
// Internal to the library.
#pragma once
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tarvik_api.h"

class TARVIK;
class TARVIK_ELEMENT;
struct PGMDEV_JTAG_INSTR;

// The statements of one operation, built completely before any of them is written, so that a
// broken precondition found on the way leaves nothing of the operation in the stream.
class TARVIK_JAM_TEXT {
public:
    // One statement: the parts joined, then ";" and a newline.
    template <class... PARTS>
    void stmt(const PARTS&... parts) {
        (m_text.append(parts), ...);
        m_text.append(";\n");
    }
    // A label line: the name and a colon, no semicolon.
    void label(const std::string& name);
    void append(const TARVIK_JAM_TEXT& other) { m_text += other.m_text; }
    const std::string& str() const { return m_text; }
    bool empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

// A part of a DR scan that the running program fills in over the scan's constant bits: frames
// whose address and page data change from one pass of a loop to the next, where the loop's body
// is written once.
struct TARVIK_JAM_DR_PART {
    enum TARGET : u8 { TDI, EXPECTED, MASK };
    enum SOURCE : u8 {
        NUMBER,      // the low `width` bits (at most 32) of dword `value`, the most significant first
        FLASH_DATA,  // bytes the host holds of the active flash from flash address `value`
        ARRAY,       // bytes of the bool array `array` from its byte `value`
        ONES,        // bytes of ones
    };
    TARGET target = TDI;
    SOURCE source = NUMBER;
    u32 first_bit = 0;  // where the part starts in the scan
    TARVIK_PARAM* value = nullptr;
    u32 width = 0;
    TARVIK_PARAM* array = nullptr;
    // The byte count of the other sources (a dword), of which at most `max_bytes` are taken.
    TARVIK_PARAM* n_bytes = nullptr;
    u32 max_bytes = 0;
};

class TARVIK_API_JAM : public TARVIK_API {
public:
    // The stream is the host's; it must outlive the back-end.
    TARVIK_API_JAM(TARVIK* algo, std::ostream* outfp);
    ~TARVIK_API_JAM() override;

    void print_identity() override;
    u32 get_api_type() override;
    bool start(std::string action_name, i32 pack_style) override;
    // False once the stream has failed: a truncated program is never a success.
    bool end(bool success) override;
    TARVIK_API_CALLBACK* get_callback() override;

    void assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) override;
    void assign(TARVIK_PARAM* d, TARVIK_PARAM* s) override;
    void set_bool(TARVIK_PARAM* d, bool value) override;
    void set_dword(TARVIK_PARAM* d, u32 value) override;

    bool loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                    std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32 wait_time_us,
                    TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) override;
    bool if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, TARVIK_PARAM* param_dest,
                         TARVIK_PARAM* param_for_true, TARVIK_PARAM* param_for_false) override;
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
    // access_dr whose TDI, expected and mask bits the program completes with `parts` before the
    // scan; `capture_into` (a bool array of at least n_bits, not static) then takes the captured
    // bits. Expected and mask are both given or both not, and parts of theirs need them.
    bool access_dr_parts(const u8* update, TARVIK_PARAM* capture_into, const u8* expected, const u8* mask,
                         u32 n_bits, u32 run_test_cycles, const std::vector<TARVIK_JAM_DR_PART>& parts);
    bool check_jtag_chain(std::string* message) override;
    bool refresh_jtag_chain(bool no_insert) override;

    void print_msg(bool value, bool print_when, u32 msg_id, std::string text, TARVIK_PARAM* condition,
                   bool always) override;
    void print_text(std::string text) override;
    bool print_progress(bool finished, TARVIK_PARAM* total, TARVIK_PARAM* start, TARVIK_PARAM* progress_curr,
                        TARVIK_PARAM* progress_prev, TARVIK_PARAM* step) override;
    bool check_idcode(u32 device_index, TARVIK_PARAM* expected_ids, TARVIK_PARAM* masks,
                      TARVIK_PARAM* use_subdeviceid, bool expect_match, std::vector<std::string>* found_codes,
                      TARVIK_PARAM* capture_result) override;
    bool check_flash_dev_id(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* result, bool flag) override;

    bool flush_response_fifo() override;
    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                     bool keep) override;
    bool send_vtx_program_data(const u8* data, u32 size, u32 timeout_us, bool from_flash, u32 flash_index,
                               TARVIK_PARAM* partition_index, bool report_progress) override;
    bool sdm2mm_write(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) override;
    bool sdm2mm_read(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) override;
    bool init_commands(TARVIK_PARAM* p_cmds, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 mode,
                       u32 fill_word) override;
    bool set_command_word(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, TARVIK_PARAM* value) override;
    bool init_responses(TARVIK_PARAM* p_resps, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 fill_word,
                        u32 mask) override;
    bool set_response_word(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, TARVIK_PARAM* value,
                           TARVIK_PARAM* mask) override;
    bool get_response_length(TARVIK_PARAM* capture_resps, TARVIK_PARAM* length) override;
    bool get_response_word(TARVIK_PARAM* capture_resps, u32 index, TARVIK_PARAM* value) override;

    bool add(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool subtract(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool multiply(TARVIK_PARAM* result, TARVIK_PARAM* multiplicand, TARVIK_PARAM* multiplier) override;
    bool divide(TARVIK_PARAM* result, TARVIK_PARAM* dividend, TARVIK_PARAM* divisor) override;
    bool bit_or(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool modulo(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;

    bool get_flash_start_address(TARVIK_PARAM* start_address, u32 flash_index) override;
    bool get_flash_end_address(TARVIK_PARAM* end_address, u32 flash_index) override;
    bool get_flash_partition_start_address(TARVIK_PARAM* start_address, TARVIK_PARAM* partition_index,
                                           u32 flash_index) override;
    bool get_flash_partition_end_address(TARVIK_PARAM* end_address, TARVIK_PARAM* partition_index,
                                         u32 flash_index) override;
    bool get_flash_data_count(TARVIK_PARAM* data_count, u32 flash_index, TARVIK_PARAM* end_address,
                              TARVIK_PARAM* start_address, TARVIK_PARAM* max_data_count) override;
    bool get_flash_bypass_data(TARVIK_PARAM* result, u32 flash_index, TARVIK_PARAM* flash_address,
                               TARVIK_PARAM* data_count) override;
    bool get_flash_data(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, u32 flash_index,
                        TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) override;
    bool get_flash_data_to_responses(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                                     TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) override;
    bool get_flash_sha(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                       std::vector<TARVIK_PARAM*> pl) override;
    bool get_flash_crc(u32 flash_index, std::vector<TARVIK_PARAM*> pl) override;
    bool check_crc(u32 flash_index, TARVIK_PARAM* crc, TARVIK_PARAM* expected_crc, TARVIK_PARAM* crc_mask,
                   TARVIK_PARAM* crc_count, TARVIK_PARAM* error_page) override;

    bool get_fuse_bank_count(TARVIK_PARAM* bank_count) override;
    bool get_fuse_bank_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                            TARVIK_PARAM* row_count, TARVIK_PARAM* fuse_count, TARVIK_PARAM* write_mask_valid) override;
    bool get_fuse_row_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* fuse_index, TARVIK_PARAM* bank_id,
                           TARVIK_PARAM* start_row, TARVIK_PARAM* row_count, TARVIK_PARAM* write_mask_valid) override;
    bool get_fuse_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                       TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, TARVIK_PARAM* readback_data) override;
    bool get_fuse_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                                    TARVIK_PARAM* start_row, TARVIK_PARAM* word_count) override;
    bool get_bv_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* word_count) override;
    bool get_bv_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index, TARVIK_PARAM* word_count) override;

    void enable_auto_flush() override;
    void disable_auto_flush() override;

private:
    // A non-static parameter's jstr; a static dword as signed decimal ("$%08X" with hex), a static
    // bool as 0 or 1.
    std::string param_to_string(TARVIK_PARAM* p, bool hex);
    // Records the operation in the active procedure and returns its recorded name.
    std::string use_api(const std::string& name, const std::string& short_name);
    // Records the operation and gives the registry's name of its operation-library procedure.
    std::string registry_call(const std::string& name);
    // Records a procedure the program calls and gives its short name: one per distinct list of
    // inputs, since each name has one body and that body reads the inputs it was written with.
    std::string use_proc(const std::string& name, const std::vector<TARVIK_PARAM*>& params);
    // The condition text of p1 and p2 (under the mask for dwords), == or !=.
    std::string statement_to_string(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* m, bool is_equal);
    // Turns the error status into the caller's bool and clears it (nothing without a parameter).
    void write_capture_result(TARVIK_JAM_TEXT& t, TARVIK_PARAM* capture_result);
    // The inputs of a DR scan: length, wait, TDI, and expected and mask when both are given.
    void dr_inputs(TARVIK_JAM_TEXT& t, const u8* update, bool capture, const u8* expected, const u8* mask, u32 n_bits,
                   u32 run_test_cycles);
    // i = x; CALL InttoBA, leaving x in ba.
    void int_to_ba(TARVIK_JAM_TEXT& t, const std::string& x);
    // Writes the operation's statements with one call; false, writing nothing, once the stream
    // has failed.
    bool emit(const TARVIK_JAM_TEXT& t);

    // The target element, which must be in the list.
    TARVIK_ELEMENT* target_element() const;
    // The opcode and effective IR length of an instruction of the target element.
    void instruction(u32 index, u32* opcode, u32* ir_length) const;

    // Statement bodies shared by several slots.
    void assign_text(TARVIK_JAM_TEXT& t, TARVIK_PARAM* d, TARVIK_PARAM* s);
    void assign_bits_text(TARVIK_JAM_TEXT& t, TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset,
                          u32 n_bits);
    bool arithmetic(TARVIK_PARAM* result, TARVIK_PARAM* a, TARVIK_PARAM* b, const char* op);
    bool partition_start(TARVIK_PARAM* start_address, TARVIK_PARAM* partition_index);
    bool flash_data(TARVIK_PARAM* buffer, bool to_responses, u32 data_index, TARVIK_PARAM* flash_address,
                    TARVIK_PARAM* word_count);
    bool fuse_data(TARVIK_PARAM* buffer, bool to_responses, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                   TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, bool bv_spacing);

    TARVIK* m_algo = nullptr;
    std::ostream* m_outfp = nullptr;
    // Program-data transfers from flash written so far: each loops on a label of its own.
    u32 m_program_loops = 0;
    // The short names given to each procedure name, with the input names each was recorded with.
    struct PROC_VARIANT {
        std::vector<std::string> inputs;
        std::string jstr;
    };
    std::map<std::string, std::vector<PROC_VARIANT>> m_proc_variants;
};
