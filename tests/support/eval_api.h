// A back-end for engine tests that computes the program-model operations on parameter values, as
// the hardware back-end does, and answers mailbox packets from a device model's command handler
// directly, without a JTAG chain. Packets are matched against their expected responses with the
// library's own compare, so an engine sees what it would see on hardware, and a test can look at
// the device afterwards. The type it reports can be set, so the writers' branches of an engine can
// be walked too (nothing is written then).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim_sdm_qspi.h"
#include "tarvik.h"
#include "tarvik_api.h"

class EVAL_API : public TARVIK_API {
public:
    explicit EVAL_API(TARVIK* algo, u32 api_type = TARVIK_API_TYPE_PGM) : m_algo(algo), m_type(api_type) {}

    // Answers a command other than NOOP and SYNC (which the API answers itself).
    std::function<SIM_SDM_ANSWER(u32 code, const std::vector<u32>& args)> sdm;
    // Takes the program-data stream; false stops it as a device that stops taking data.
    std::function<bool(const u8* data, u32 n_bytes)> program_data;
    // Flips bits of the word SYNC echoes (0: a faithful echo).
    u32 sync_echo_xor = 0;
    // Cancels at the n-th progress report (0: never).
    u32 cancel_at_progress = 0;
    // Virtual time, advanced by waits and by packets that time out.
    u64 now_us = 0;
    // What happened, for assertions.
    u32 progress_reports = 0;
    u32 packets = 0;
    std::vector<u32> command_codes;
    bool started = false;
    bool ended = false;
    bool end_result = false;

    void print_identity() override {}
    u32 get_api_type() override { return m_type; }
    bool start(std::string, i32) override { return started = true; }
    bool end(bool success) override {
        ended = true;
        end_result = success;
        return true;
    }
    TARVIK_API_CALLBACK* get_callback() override { return m_type == TARVIK_API_TYPE_PGM ? &m_callback : nullptr; }

    void assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) override;
    void assign(TARVIK_PARAM* d, TARVIK_PARAM* s) override;
    void set_bool(TARVIK_PARAM* d, bool value) override;
    void set_dword(TARVIK_PARAM* d, u32 value) override;
    bool loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                    std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32 wait_time_us,
                    TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) override;
    bool if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, TARVIK_PARAM* param_dest,
                         TARVIK_PARAM* param_for_true, TARVIK_PARAM* param_for_false) override;
    bool if_state_call_multi(std::vector<TARVIK_PARAM*> pl_1, std::vector<TARVIK_PARAM*> p1_2, std::vector<bool> op_list,
                             std::string func_name_for_true, std::vector<TARVIK_PARAM*> params_for_true,
                             std::string func_name_for_false, std::vector<TARVIK_PARAM*> params_for_false,
                             bool evaluate) override;
    bool if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, std::string func_name_for_true,
                       std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                       std::vector<TARVIK_PARAM*> params_for_false, bool evaluate) override;
    bool call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string action_name,
                   TARVIK_PARAM* capture_result, bool keep) override;
    void set_action_optional_flag(std::string, std::string) override {}
    bool access_ir(u32, u32, u32) override { return true; }
    bool access_dr(const u8*, u8*, const u8*, const u8*, u32, u32, TARVIK_PARAM*) override { return true; }
    bool wait_us(u32 microseconds) override {
        now_us += microseconds;
        return true;
    }
    bool check_jtag_chain(std::string*) override { return true; }
    bool refresh_jtag_chain(bool) override { return true; }
    void print_msg(bool value, bool print_when, u32 msg_id, std::string text, TARVIK_PARAM* condition,
                   bool always) override;
    void print_text(std::string) override {}
    bool print_progress(bool finished, TARVIK_PARAM* total, TARVIK_PARAM* start, TARVIK_PARAM* progress_curr,
                        TARVIK_PARAM* progress_prev, TARVIK_PARAM* step) override;
    bool check_idcode(u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool, std::vector<std::string>*,
                      TARVIK_PARAM*) override {
        return true;
    }
    bool check_flash_dev_id(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool) override { return true; }
    bool flush_response_fifo() override { return true; }
    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                     bool keep) override;
    bool send_vtx_program_data(const u8* data, u32 size, u32 timeout_us, bool from_flash, u32 flash_index,
                               TARVIK_PARAM* partition_index, bool report_progress) override;
    bool sdm2mm_write(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) override { return false; }
    bool sdm2mm_read(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) override { return false; }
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
    bool multiply(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool divide(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool bit_or(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool modulo(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool get_flash_start_address(TARVIK_PARAM* start_address, u32 flash_index) override;
    bool get_flash_end_address(TARVIK_PARAM* end_address, u32 flash_index) override;
    bool get_flash_partition_start_address(TARVIK_PARAM*, TARVIK_PARAM*, u32) override { return false; }
    bool get_flash_partition_end_address(TARVIK_PARAM*, TARVIK_PARAM*, u32) override { return false; }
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
    bool get_flash_crc(u32, std::vector<TARVIK_PARAM*>) override { return false; }
    bool check_crc(u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override {
        return false;
    }
    bool get_fuse_bank_count(TARVIK_PARAM*) override { return false; }
    bool get_fuse_bank_info(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                            TARVIK_PARAM*) override {
        return false;
    }
    bool get_fuse_row_info(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                           TARVIK_PARAM*) override {
        return false;
    }
    bool get_fuse_data(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                       TARVIK_PARAM*) override {
        return false;
    }
    bool get_fuse_data_to_responses(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                                    TARVIK_PARAM*) override {
        return false;
    }
    bool get_bv_data(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return false; }
    bool get_bv_data_to_responses(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) override { return false; }
    void enable_auto_flush() override {}
    void disable_auto_flush() override {}

private:
    TARVIK_FLASH_INFO* flash(u32 flash_index) const;
    // `n_bytes` of the image from `address`, 0xFF past the data (the erased value).
    std::vector<u8> image_bytes(u32 flash_index, u32 address, u64 n_bytes) const;
    bool outcome(bool result, TARVIK_PARAM* capture_result);
    bool compare(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask) const;

    TARVIK* m_algo;
    u32 m_type;
    TARVIK_API_CALLBACK m_callback;
};
