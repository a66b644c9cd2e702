// The base of the engines that reach a flash through the SDM's mailbox (the QSPI flash and the
// SD/MMC card behind it): what they do the same way, written once. The engines keep their
// procedure tables, their own steps and the names their callers and programs know; this class
// holds the members they share, the packets they build alike, the write-status poll with its
// report, the failure reports on a captured answer and the order of their operation steps.
// A header/source pair of its own, as every engine class family has one; tarvik_do_shared stays
// what every engine uses, whatever its device. Internal to the library.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_do_shared.h"
#include "tarvik_sdm_command_chain.h"

class TARVIK_DO_SDM_FLASH : public TARVIK {
public:
    ~TARVIK_DO_SDM_FLASH() override;

protected:
    // The base's part of an engine constructor: the debug setting (hardware back-end only) and the
    // back-end. `tag` starts the engine's debug lines ("PGM_QSPI"); `write_status_code` is the
    // mailbox command its write-status poll sends.
    TARVIK_DO_SDM_FLASH(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                        TARVIK_API_TYPE api_type, PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                        std::korvel_ofstream* outfp, const char* tag, u32 write_status_code);

    // A location as the engine's messages give it: `location` is what its packets carry (a byte
    // address or a sector), `byte_offset` bytes further on.
    virtual std::string address_text(u32 location, u32 byte_offset) = 0;
    // The text of a refusal to open the flash interface, null for a code the engine has no text
    // for. The codes both interfaces answer are here; an engine adds its own.
    virtual const char* refusal_text(u32 code);

    // The back-end.
    u32 api_type();
    bool on_hardware();

    // Parameters. A constant per value serves every use: a static parameter prints as its value.
    TARVIK_PARAM* konst(u32 value);
    TARVIK_PARAM* var_dword();
    TARVIK_PARAM* var_bool();
    // `count` fresh dword variables appended to `list` (a loop's destination list).
    void add_loop_vars(std::vector<TARVIK_PARAM*>& list, int count);
    // m_true_param and m_false_param.
    void make_bool_constants();
    // m_capture_resps and its parameter.
    void make_capture_responses();

    // Packets.
    std::vector<TARVIK_PARAM*> send_list();
    void set_timeout(const char* setting, u32 svf, u32 jam, u32 hardware);
    // Empties the command list and adds one command; `args` are its data words.
    void add_sdm_command(TARVIK_PARAM* cmds, u32 client, u32 id, u32 length, u32 code, u32 mode,
                         std::vector<u32> args = {});
    // Empties the response list and adds one expected response, with m_resp_words as its data when
    // `length` is not 0; `drain` has the FIFO read empty first.
    void add_expected_response(TARVIK_PARAM* resps, u32 client, u32 id, u32 length, u32 code, bool drain);
    // Sends a packet built as records (commands and responses marked static while it travels).
    bool send_record_packet(std::vector<TARVIK_PARAM*>& pl, TARVIK_PARAM* capture, TARVIK_PARAM* capture_result,
                            bool last);
    // Sends a packet whose commands the back-end built (init_commands) and whose responses are
    // built with init_responses: no capture.
    bool send_built_packet(std::vector<TARVIK_PARAM*>& pl);
    // The expected answer of a read of `words` words: the image's data from `location` to verify,
    // all ones to blank-check, anything to examine.
    void expect_read(TARVIK_PARAM* resps, TARVIK_PARAM* words, u32 op_mask, TARVIK_PARAM* location);
    // Sends the erase or write command built in `send`, expecting an empty OK answer; a failure is
    // `error_id` with the location, on the hardware back-end.
    bool send_chunk(std::vector<TARVIK_PARAM*>& send, TARVIK_PARAM* location, TARVIK_MSG_ID error_id);

    // Fast program: the write-fast request of `code` for `count` (bytes or sectors) from `start`;
    // "Request failed" and false when it is refused.
    bool request_fast_write(u32 code, TARVIK_PARAM* start, TARVIK_PARAM* count, const char* request_name);
    // After the program-data stream: its debug lines, the setting's extra wait, then the
    // write-status poll (also after a failed stream: the device may still be writing what it took).
    bool finish_stream(bool sent, const char* stream_name, const char* delay_setting);

    // Reports of what a captured answer tells, on the hardware back-end.
    void report_capture_error(TARVIK_MSG_ID msg_id, u32 location);
    // A read's outcome: the JAM program reports it at run time; a failed read on the hardware
    // back-end gets the debug line `debug` and the captured answer's report.
    void report_read(bool result, TARVIK_MSG_ID msg_id, u32 location, const char* debug);
    void report_failed_read(TARVIK_MSG_ID msg_id, u32 location, const std::string& debug);
    // The body of do_sha_error_report: [location, ...].
    bool sha_error_report(std::vector<TARVIK_PARAM*>& pl, const char* debug);

    // In detection mode the flash descriptor is the engine's own: deleted (and forgotten) here.
    template <class FLASH>
    void drop_detected_flash(FLASH*& flash) {
        if (!m_flash_detect_mode) return;
        delete flash;
        flash = nullptr;
    }
    // Sync-up by SYNC command; `debug_format` (one %d) gives the result to the debug log.
    bool sync_by_command(const char* debug_format);

    // The operation steps: each behind its program flag, called with the one parameter
    // `size_of(op)` gives (asked when the step runs), then examine.
    bool run_flash_steps(u32 element_flags, const std::function<TARVIK_PARAM*(u32 op)>& size_of,
                         const std::function<bool()>& examine);

    // The write-status poll: `count` passes of write_status_do_read, asked to `report` on the
    // last, ended by `done`.
    bool write_status_loop(TARVIK_PARAM* count, TARVIK_PARAM* report, TARVIK_PARAM* done);
    // The body of write_status_error_report; `no_answer_debug` goes to the debug log for an empty
    // answer.
    bool write_status_report(std::vector<TARVIK_PARAM*>& pl, const char* no_answer_debug);

    // Procedures both engines have, by the same names.
    bool write_status_do_read(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_do_success(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_do_fail(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_do_fail_idle(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_do_fail_busy(std::vector<TARVIK_PARAM*>& pl);
    bool report_error(std::vector<TARVIK_PARAM*>& pl);
    bool set_flash_detect_mode(std::vector<TARVIK_PARAM*>& pl);

    bool m_fast_program = false;
    bool m_fast_verify = false;
    bool m_flash_detect_mode = false;
    u32 m_program_chunk_bytes = 4096;
    u32 m_flash_index = 0;
    TARVIK_PARAM* m_true_param = nullptr;
    TARVIK_PARAM* m_false_param = nullptr;
    TARVIK_PARAM* m_zero_param = nullptr;
    TARVIK_PARAM* m_one_param = nullptr;
    TARVIK_PARAM* m_progress_prev = nullptr;
    TARVIK_PARAM* m_progress_step = nullptr;
    TARVIK_PARAM* m_capture_result = nullptr;
    TARVIK_PARAM* m_capture_resps_param = nullptr;
    // Owned by m_capture_resps_param.
    TARVIK_RESPONSES* m_capture_resps = nullptr;
    std::vector<TARVIK_SDM_SCAN_WORD> m_resp_words;
    std::vector<TARVIK_PARAM*> m_loop_params;
    std::vector<TARVIK_PARAM*> m_sha_loop_params;
    TARVIK_ELEMENT* m_element = nullptr;
    // The write-status poll gives the requests after it back the time-out they had.
    bool m_poll_gives_back_timeout = false;

private:
    // Marks entries of a SEND_PACKET list static while a packet travels.
    class STATIC_MARKS;

    const char* const m_tag;
    const u32 m_write_status_code;
    std::map<u32, TARVIK_PARAM*> m_konst;
};
