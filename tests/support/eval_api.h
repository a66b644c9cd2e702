// The hardware back-end with the SDM mailbox answered by a device model's command handler
// directly, without a JTAG chain: every computed operation (variables, buffers, arithmetic, loops,
// conditions, flash data, digests) is the back-end's own, and packets are matched against their
// expected responses with the library's compare, so an engine sees what it would see on a device
// and a test can look at the device afterwards. Waits advance a virtual clock.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim_sdm_qspi.h"
#include "tarvik.h"
#include "tarvik_api_pgm.h"

class EVAL_API : public TARVIK_API_PGM {
public:
    explicit EVAL_API(TARVIK* algo) : TARVIK_API_PGM(algo) {}

    // Answers a command other than NOOP and SYNC (which are answered here).
    std::function<SIM_SDM_ANSWER(u32 code, const std::vector<u32>& args)> sdm;
    // Takes the program-data stream; false stops it as a device that stops taking data.
    std::function<bool(const u8* data, u32 n_bytes)> program_data;
    // Flips bits of the word SYNC echoes (0: a faithful echo).
    u32 sync_echo_xor = 0;
    // The host cancels at the n-th progress report (0: never).
    u32 cancel_at_progress = 0;
    // The back-end type engines are told, so that their writer branches can be walked on the
    // device (the operations still run at once).
    u32 reported_type = TARVIK_API_TYPE_PGM;
    // Virtual time, advanced by waits and by packets that time out.
    u64 now_us = 0;
    u32 progress_reports = 0;
    bool ended = false;
    bool end_result = false;

    u32 get_api_type() override { return reported_type; }
    // The writers print into their program, so under their type nothing is posted.
    void print_msg(bool value, bool print_when, u32 msg_id, std::string text, TARVIK_PARAM* condition,
                   bool always) override {
        if (reported_type == TARVIK_API_TYPE_PGM)
            TARVIK_API_PGM::print_msg(value, print_when, msg_id, text, condition, always);
    }
    bool start(std::string, i32) override { return true; }
    bool end(bool success) override {
        ended = true;
        end_result = success;
        return true;
    }
    bool wait_us(u32 microseconds) override {
        now_us += microseconds;
        return true;
    }
    bool print_progress(bool finished, TARVIK_PARAM* total, TARVIK_PARAM* start, TARVIK_PARAM* progress_curr,
                        TARVIK_PARAM* progress_prev, TARVIK_PARAM* step) override;
    bool flush_response_fifo() override { return true; }
    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                     bool keep) override;
    bool send_vtx_program_data(const u8* data, u32 size, u32 timeout_us, bool from_flash, u32 flash_index,
                               TARVIK_PARAM* partition_index, bool report_progress) override;

private:
    bool cancelled();
    bool m_cancel = false;
};
