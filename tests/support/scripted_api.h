// A back-end for engine unit tests: computes the program-model operations on parameter values as
// the hardware back-end does (variables, command and response building, arithmetic, conditions,
// loops and procedure calls back into the engine, fuse and key data), and carries each packet to
// a device function instead of the chain: the device answers each command with response words
// (or none), which are compared with the expected responses as the mailbox transfer compares
// them. Everything else an engine might call is a test failure.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_api.h"

// What an engine did through the back-end.
struct SCRIPTED_RECORD {
    // One packet as the engine handed it over.
    struct PACKET {
        std::vector<std::vector<u32>> commands;       // words of each command, header first
        std::vector<std::vector<u32>> expected;       // words of each expected response
        std::vector<std::vector<u32>> expected_masks;  // the compare mask of each of those words
        bool commands_static = false;
        bool responses_static = false;
        u32 timeout_us = 0;
        bool captured = false;
        bool result = false;
    };
    std::vector<PACKET> packets;
    std::vector<std::string> procs;  // procedures called back, in order
    std::vector<u32> messages;       // ids of the messages that printed
    std::vector<std::pair<std::string, std::string>> optional_flags;
    std::vector<std::string> actions;  // "start <name>", "end <result>"
};

// Stands in for the engine's back-end. A test sets device, on_send and the result flags and calls
// bind before running an engine, then reads record. Each operation the engine is not expected to
// use reports itself through unexpected.
class SCRIPTED_API : public TARVIK_API {
public:
    // Lets tests name the packet type through the back-end class.
    typedef SCRIPTED_RECORD::PACKET PACKET;
    // Answers one command (header first) with the response words (header first); none: silence.
    typedef std::function<std::vector<u32>(const std::vector<u32>& command)> DEVICE;

    // The type given here is what get_api_type reports; it defaults to the programming back-end
    // type.
    explicit SCRIPTED_API(TARVIK_API_TYPE type = TARVIK_API_TYPE_PGM) : m_type(type) {}
    // The algorithm whose procedures and element the operations reach.
    void bind(TARVIK* algo) { m_algo = algo; }

    DEVICE device;
    // Sees each SEND_PACKET list as the engine hands it over.
    std::function<void(const std::vector<TARVIK_PARAM*>& pl)> on_send;
    bool start_result = true;
    // Every flush_response_fifo call returns this as it stands, so a test sets it false to script
    // a failed flush.
    bool flush_result = true;

    // Public so a test can read it after a run; print_msg and set_action_optional_flag below
    // append to it directly.
    SCRIPTED_RECORD record;

    // Does nothing, so an engine that prints its back-end identity neither fails nor leaves a
    // trace in record.
    void print_identity() override {}
    u32 get_api_type() override { return m_type; }
    bool start(std::string action_name, i32 pack_style) override;
    bool end(bool success) override;
    // Hands the engine no callback object: it always gets null.
    TARVIK_API_CALLBACK* get_callback() override { return nullptr; }
    void assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) override;
    void assign(TARVIK_PARAM* d, TARVIK_PARAM* s) override;
    void set_bool(TARVIK_PARAM* d, bool value) override;
    void set_dword(TARVIK_PARAM* d, u32 value) override;
    bool loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                    std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32 wait_time_us,
                    TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) override;
    bool if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, TARVIK_PARAM* param_dest,
                         TARVIK_PARAM* param_for_true, TARVIK_PARAM* param_for_false) override;
    // Like every operation outside the scripted set, this passes its own name to unexpected and
    // returns that result unchanged, so the failure names the call the engine made.
    bool if_state_call_multi(std::vector<TARVIK_PARAM*>, std::vector<TARVIK_PARAM*>, std::vector<bool>, std::string,
                             std::vector<TARVIK_PARAM*>, std::string, std::vector<TARVIK_PARAM*>, bool) override {
        return unexpected("if_state_call_multi");
    }
    bool if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, std::string func_name_for_true,
                       std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                       std::vector<TARVIK_PARAM*> params_for_false, bool evaluate) override;
    bool call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string action_name,
                   TARVIK_PARAM* capture_result, bool keep) override;
    // Appends one (action name, flag name) pair per call, in call order, with no merging of
    // duplicates.
    void set_action_optional_flag(std::string action_name, std::string flag_name) override {
        record.optional_flags.emplace_back(action_name, flag_name);
    }
    bool access_ir(u32, u32, u32) override { return unexpected("access_ir"); }
    bool access_dr(const u8*, u8*, const u8*, const u8*, u32, u32, TARVIK_PARAM*) override {
        return unexpected("access_dr");
    }
    bool wait_us(u32) override { return unexpected("wait_us"); }
    bool check_jtag_chain(std::string*) override { return unexpected("check_jtag_chain"); }
    bool refresh_jtag_chain(bool) override { return unexpected("refresh_jtag_chain"); }
    // Only the message id is kept, and only when value equals print_when: print_msg(true, false,
    // 7, ...) records nothing, while print_msg(false, false, 7, ...) records 7. The text and the
    // parameter are dropped.
    void print_msg(bool value, bool print_when, u32 msg_id, std::string, TARVIK_PARAM*, bool) override {
        if (value == print_when) record.messages.push_back(msg_id);
    }
    // The void operations call unexpected for its report and drop its bool.
    void print_text(std::string) override { unexpected("print_text"); }
    bool print_progress(bool, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return unexpected("print_progress");
    }
    bool check_idcode(u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool, std::vector<std::string>*,
                      TARVIK_PARAM*) override {
        return unexpected("check_idcode");
    }
    bool check_flash_dev_id(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool) override {
        return unexpected("check_flash_dev_id");
    }
    // Never touches the device or record; its only effect is returning flush_result.
    bool flush_response_fifo() override { return flush_result; }
    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                     bool keep) override;
    bool send_vtx_program_data(const u8*, u32, u32, bool, u32, TARVIK_PARAM*, bool) override {
        return unexpected("send_vtx_program_data");
    }
    bool sdm2mm_write(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) override { return unexpected("sdm2mm_write"); }
    bool sdm2mm_read(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) override { return unexpected("sdm2mm_read"); }
    bool init_commands(TARVIK_PARAM* p_cmds, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 mode,
                       u32 fill_word) override;
    bool set_command_word(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, TARVIK_PARAM* value) override;
    bool init_responses(TARVIK_PARAM* p_resps, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 fill_word,
                        u32 mask) override;
    bool set_response_word(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, TARVIK_PARAM* value,
                           TARVIK_PARAM* mask) override;
    bool get_response_length(TARVIK_PARAM*, TARVIK_PARAM*) override { return unexpected("get_response_length"); }
    bool get_response_word(TARVIK_PARAM*, u32, TARVIK_PARAM*) override { return unexpected("get_response_word"); }
    bool add(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool subtract(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return unexpected("subtract"); }
    bool multiply(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return unexpected("multiply"); }
    bool divide(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return unexpected("divide"); }
    bool bit_or(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return unexpected("bit_or"); }
    bool modulo(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return unexpected("modulo"); }
    // All the flash queries pass the same name "flash", so their report does not say which of them
    // the engine called.
    bool get_flash_start_address(TARVIK_PARAM*, u32) override { return unexpected("flash"); }
    bool get_flash_end_address(TARVIK_PARAM*, u32) override { return unexpected("flash"); }
    bool get_flash_partition_start_address(TARVIK_PARAM*, TARVIK_PARAM*, u32) override { return unexpected("flash"); }
    bool get_flash_partition_end_address(TARVIK_PARAM*, TARVIK_PARAM*, u32) override { return unexpected("flash"); }
    bool get_flash_data_count(TARVIK_PARAM*, u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return unexpected("flash");
    }
    bool get_flash_bypass_data(TARVIK_PARAM*, u32, TARVIK_PARAM*, TARVIK_PARAM*) override { return unexpected("flash"); }
    bool get_flash_data(TARVIK_PARAM*, u32, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return unexpected("flash");
    }
    bool get_flash_data_to_responses(TARVIK_PARAM*, u32, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return unexpected("flash");
    }
    bool get_flash_sha(TARVIK_PARAM*, u32, u32, u32, std::vector<TARVIK_PARAM*>) override { return unexpected("flash"); }
    bool get_flash_crc(u32, std::vector<TARVIK_PARAM*>) override { return unexpected("flash"); }
    bool check_crc(u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return unexpected("flash");
    }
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
    // Auto-flush switching is outside the scripted set in both directions.
    void enable_auto_flush() override { unexpected("enable_auto_flush"); }
    void disable_auto_flush() override { unexpected("disable_auto_flush"); }

private:
    // Returns bool so that the bool overrides can return its result directly.
    bool unexpected(const char* operation);
    // Runs a named procedure with the given parameter list; it is private, so only this class's
    // own operations reach it.
    bool call(const std::string& name, const std::vector<TARVIK_PARAM*>& params);
    // These helpers are const: they read the bound algorithm and the parameters but do not change
    // the back-end.
    TARVIK_ELEMENT* element() const;
    TARVIK_FUSE_BANK_INFO* bank(TARVIK_PARAM* bank_index) const;
    bool compare(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask) const;

    // The constructor's initializer replaces this default, so it only matters to a constructor
    // that leaves the member out.
    TARVIK_API_TYPE m_type = TARVIK_API_TYPE_PGM;
    // Null until bind is called. The pointer is stored as given, and the class declares no
    // destructor that releases it.
    TARVIK* m_algo = nullptr;
};
