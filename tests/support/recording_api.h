// A back-end of the tests: implements every operation of the interface by noting its name, so that
// the interface is proven complete and implementable and calls can be checked through a base pointer.
#pragma once
#include <string>
#include <vector>

#include "tarvik_api.h"

// Each operation records its name through note and, where it returns bool, reports success, so an
// engine driven through a TARVIK_API pointer runs its whole path and a test reads that path back
// from calls.
class RECORDING_API : public TARVIK_API {
public:
    // One entry per operation called, in call order, including operations that return void;
    // repeated calls give repeated entries.
    std::vector<std::string> calls;
    // get_callback hands out this member's address, so whatever the caller stores there stays
    // readable on this object afterwards.
    TARVIK_API_CALLBACK callback;
    // The trailing arguments of the last call of the operations that let callers leave them out.
    struct TRAILING {
        std::string text = "unset";
        // Written only by print_msg.
        TARVIK_PARAM* condition = reinterpret_cast<TARVIK_PARAM*>(1);
        bool always = true;
        // Written only by loop_state, together with done_flag.
        u32 wait_time_us = 1;
        TARVIK_PARAM* done_flag = reinterpret_cast<TARVIK_PARAM*>(1);
        // Written by both loop_state and check_idcode, so it holds the value from whichever of the
        // two ran last.
        TARVIK_PARAM* capture_result = reinterpret_cast<TARVIK_PARAM*>(1);
        // Written only by check_idcode.
        std::vector<std::string>* found_codes = reinterpret_cast<std::vector<std::string>*>(1);
    } last;

    void print_identity() override { note("print_identity"); }
    // Always reports the programming type, whatever the test set up.
    u32 get_api_type() override { note("get_api_type"); return TARVIK_API_TYPE_PGM; }
    // Returning note's true lets the engine go on past start; no operation here can report a
    // failure.
    bool start(std::string, i32) override { return note("start"); }
    bool end(bool) override { return note("end"); }
    TARVIK_API_CALLBACK* get_callback() override { note("get_callback"); return &callback; }
    void assign_bits(TARVIK_PARAM*, TARVIK_PARAM*, u32, u32, u32) override { note("assign_bits"); }
    void assign(TARVIK_PARAM*, TARVIK_PARAM*) override { note("assign"); }
    void set_bool(TARVIK_PARAM*, bool) override { note("set_bool"); }
    void set_dword(TARVIK_PARAM*, u32) override { note("set_dword"); }
    // Runs no procedure: the loop body is never entered, so procedures reached only through loops,
    // conditions or calls never show up in calls.
    bool loop_state(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, std::string, std::vector<TARVIK_PARAM*>,
                    std::vector<TARVIK_PARAM*>, u32, u32 wait_time_us, TARVIK_PARAM* done_flag,
                    TARVIK_PARAM* capture_result) override {
        last.wait_time_us = wait_time_us;
        last.done_flag = done_flag;
        last.capture_result = capture_result;
        return note("loop_state");
    }
    bool if_state_assign(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                         TARVIK_PARAM*) override {
        return note("if_state_assign");
    }
    bool if_state_call_multi(std::vector<TARVIK_PARAM*>, std::vector<TARVIK_PARAM*>, std::vector<bool>, std::string,
                             std::vector<TARVIK_PARAM*>, std::string, std::vector<TARVIK_PARAM*>, bool) override {
        return note("if_state_call_multi");
    }
    // Neither branch is taken, so neither named procedure runs and both are absent from calls.
    bool if_state_call(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, std::string, std::vector<TARVIK_PARAM*>,
                       std::string, std::vector<TARVIK_PARAM*>, bool) override {
        return note("if_state_call");
    }
    bool call_proc(std::string, std::vector<TARVIK_PARAM*>, std::string, TARVIK_PARAM*, bool) override {
        return note("call_proc");
    }
    void set_action_optional_flag(std::string, std::string) override { note("set_action_optional_flag"); }
    bool access_ir(u32, u32, u32) override { return note("access_ir"); }
    bool access_dr(const u8*, u8*, const u8*, const u8*, u32, u32, TARVIK_PARAM*) override {
        return note("access_dr");
    }
    bool wait_us(u32) override { return note("wait_us"); }
    bool check_jtag_chain(std::string*) override { return note("check_jtag_chain"); }
    bool refresh_jtag_chain(bool) override { return note("refresh_jtag_chain"); }
    // Keeps the text, condition and always flag before noting, so a test can check what the last
    // message would have printed and under which condition.
    void print_msg(bool, bool, u32, std::string text, TARVIK_PARAM* condition, bool always) override {
        last.text = text;
        last.condition = condition;
        last.always = always;
        note("print_msg");
    }
    void print_text(std::string) override { note("print_text"); }
    bool print_progress(bool, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return note("print_progress");
    }
    // Only the found-codes list and the capture target are kept; the code and match arguments are
    // dropped.
    bool check_idcode(u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool, std::vector<std::string>* found_codes,
                      TARVIK_PARAM* capture_result) override {
        last.found_codes = found_codes;
        last.capture_result = capture_result;
        return note("check_idcode");
    }
    bool check_flash_dev_id(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool) override {
        return note("check_flash_dev_id");
    }
    bool flush_response_fifo() override { return note("flush_response_fifo"); }
    bool send_packet(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*, TARVIK_PARAM*, bool) override {
        return note("send_packet");
    }
    bool send_vtx_program_data(const u8*, u32, u32, bool, u32, TARVIK_PARAM*, bool) override {
        return note("send_vtx_program_data");
    }
    bool sdm2mm_write(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) override { return note("sdm2mm_write"); }
    bool sdm2mm_read(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) override { return note("sdm2mm_read"); }
    bool init_commands(TARVIK_PARAM*, u32, u32, TARVIK_PARAM*, u32, u32, u32) override {
        return note("init_commands");
    }
    bool set_command_word(TARVIK_PARAM*, u32, u32, TARVIK_PARAM*) override { return note("set_command_word"); }
    bool init_responses(TARVIK_PARAM*, u32, u32, TARVIK_PARAM*, u32, u32, u32) override {
        return note("init_responses");
    }
    bool set_response_word(TARVIK_PARAM*, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return note("set_response_word");
    }
    bool get_response_length(TARVIK_PARAM*, TARVIK_PARAM*) override { return note("get_response_length"); }
    bool get_response_word(TARVIK_PARAM*, u32, TARVIK_PARAM*) override { return note("get_response_word"); }
    bool add(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return note("add"); }
    bool subtract(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return note("subtract"); }
    bool multiply(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return note("multiply"); }
    bool divide(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return note("divide"); }
    bool bit_or(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return note("bit_or"); }
    bool modulo(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return note("modulo"); }
    bool get_flash_start_address(TARVIK_PARAM*, u32) override { return note("get_flash_start_address"); }
    bool get_flash_end_address(TARVIK_PARAM*, u32) override { return note("get_flash_end_address"); }
    bool get_flash_partition_start_address(TARVIK_PARAM*, TARVIK_PARAM*, u32) override {
        return note("get_flash_partition_start_address");
    }
    bool get_flash_partition_end_address(TARVIK_PARAM*, TARVIK_PARAM*, u32) override {
        return note("get_flash_partition_end_address");
    }
    bool get_flash_data_count(TARVIK_PARAM*, u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return note("get_flash_data_count");
    }
    bool get_flash_bypass_data(TARVIK_PARAM*, u32, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return note("get_flash_bypass_data");
    }
    bool get_flash_data(TARVIK_PARAM*, u32, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return note("get_flash_data");
    }
    bool get_flash_data_to_responses(TARVIK_PARAM*, u32, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return note("get_flash_data_to_responses");
    }
    bool get_flash_sha(TARVIK_PARAM*, u32, u32, u32, std::vector<TARVIK_PARAM*>) override {
        return note("get_flash_sha");
    }
    bool get_flash_crc(u32, std::vector<TARVIK_PARAM*>) override { return note("get_flash_crc"); }
    bool check_crc(u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return note("check_crc");
    }
    bool get_fuse_bank_count(TARVIK_PARAM*) override { return note("get_fuse_bank_count"); }
    bool get_fuse_bank_info(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                            TARVIK_PARAM*) override {
        return note("get_fuse_bank_info");
    }
    bool get_fuse_row_info(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                           TARVIK_PARAM*) override {
        return note("get_fuse_row_info");
    }
    bool get_fuse_data(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                       TARVIK_PARAM*) override {
        return note("get_fuse_data");
    }
    bool get_fuse_data_to_responses(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                                    TARVIK_PARAM*) override {
        return note("get_fuse_data_to_responses");
    }
    bool get_bv_data(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return note("get_bv_data"); }
    bool get_bv_data_to_responses(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return note("get_bv_data_to_responses");
    }
    // Auto flush is only recorded, with no state kept, so a test checks the order of enable and
    // disable in calls.
    void enable_auto_flush() override { note("enable_auto_flush"); }
    void disable_auto_flush() override { note("disable_auto_flush"); }

protected:
    // Used by every operation; the void ones ignore the true it returns.
    bool note(const char* name) {
        calls.emplace_back(name);
        return true;
    }
};
