// The key and fuse engine: public-key hashes, AES keys (volatile, non-volatile and battery-backed)
// and fuse banks, blank-checked, programmed, verified and examined through the SDM mailbox. The
// engine type recorded for the algorithm key chooses the work; every decision that depends on it
// at run time is an interface condition, so one flow drives the chain or becomes a JAM or SVF
// program. Internal to the library.
#pragma once
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_do_shared.h"

class TARVIK_PARAM;
class TARVIK_RESPONSES;

class TARVIK_DO_SDM_FUSE : public TARVIK {
public:
    // Written by the engine as argument word 0 of every key and fuse-row program command.
    static constexpr u32 CONFIRMATION_WORD = 0x4B7A2D91;
    // Every packet of the engine waits this long for its response.
    static constexpr u32 PACKET_TIMEOUT_US = 1000000;

    // Attaches the back-end of `api_type` (none when the library lacks it: the factory drops the
    // engine then). The engine type is read from the metadata the factory fills in.
    TARVIK_DO_SDM_FUSE(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                       TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress, bool* cancel,
                       i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_FUSE() override;

    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override;
    bool execute() override;
    bool init() override;
    void terminate(bool result) override;

private:
    typedef std::vector<TARVIK_PARAM*> PARAMS;
    static const TARVIK_PROC<TARVIK_DO_SDM_FUSE> procs[19];

    // Steps and dispatch by engine type.
    bool do_program(PARAMS& pl);
    bool do_verify(PARAMS& pl);
    // Public keys and AES keys.
    bool do_program_pubkey(PARAMS& pl);
    bool do_program_aeskey(PARAMS& pl);
    bool do_program_aeskey_bbram(PARAMS& pl);
    bool do_verify_pubkey(PARAMS& pl);
    bool do_verify_aeskey(PARAMS& pl);
    bool aeskey_type() const;
    // The device's refusal of an AES-key verify, posted as the hardware back-end posts it.
    void post_aeskey_verify_refused();
    // Fuse banks.
    bool do_blank_check(PARAMS& pl);
    bool do_blank_check_per_bank(PARAMS& pl);
    bool do_program_fuse(PARAMS& pl);
    bool do_program_fuse_per_bank(PARAMS& pl);
    bool do_program_fuse_per_row(PARAMS& pl);
    bool do_program_fuse_per_row_execute(PARAMS& pl);
    bool init_sdm_commands_for_nonvol_fuse(PARAMS& pl);
    bool init_sdm_commands_for_vol_fuse(PARAMS& pl);
    bool do_verify_fuse(PARAMS& pl);
    bool do_verify_fuse_per_bank(PARAMS& pl);
    bool do_verify_fuse_per_bank_execute(PARAMS& pl);
    bool do_examine(PARAMS& pl);

    // The key programming commands share their shape: confirmation word, mode word chosen at run
    // time by DO_EFUSES_FLAG between `nonvol_mode` and `vol_mode`, then the key words.
    bool program_key(PARAMS& pl, u32 code, u32 nonvol_mode, u32 vol_mode);
    // The element's key, checked to be there in whole words; its size in bytes.
    const u8* key_words(u32* size) const;
    // A read of `row_count` rows from `start_row` of `bank_id` built in the SEND_PACKET commands.
    void build_fuse_read(const PARAMS& send_pl, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                         TARVIK_PARAM* row_count);
    // Replaces the expected responses with the header-only OK answer of a program command.
    static void expect_header_only(const PARAMS& send_pl);
    // What a packet asks of the device, for the message of its failure: the command, the rows of
    // the fuse bank it reads or writes (none for a key) and, for a read compared with what the rows
    // must hold, the message of a row that differs and what the rows hold.
    struct PACKET {
        u32 command = 0;
        bool rows = false;
        u32 bank = 0, first_row = 0, row_count = 0;
        bool compared = false;
        TARVIK_MSG_ID row_error = ETARVIK_DEVICE_VERIFY_ERROR;
        const char* holding = "";
    };
    // The rows a bank's parameters name, as the hardware back-end holds them.
    static PACKET rows_packet(u32 command, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row, TARVIK_PARAM* row_count);
    // Sends the SEND_PACKET list; `constant` (the commands or responses the engine built as
    // records) is marked static for the call, so the writers print it as literal data. On the
    // hardware back-end a failed packet posts why, with the device's answer.
    bool send(const PARAMS& send_pl, TARVIK_PARAM* capture, TARVIK_PARAM* constant, const PACKET& packet);
    void report_failed_packet(const PACKET& packet);
    // Name of the run-time flag of a step: "BOOL_DO_UNI_ACT_" and the action of this key's
    // family and engine for `step`.
    std::string step_flag_name(const std::string& step) const;
    // Tells the JAM program of the volatile PROGRAM actions which flags switch them to
    // non-volatile and battery-backed work.
    void bind_key_flags(const std::string& key, TARVIK_PARAM* nonvol_flag, TARVIK_PARAM* bbram_flag);
    void debug_bank(const char* what, TARVIK_PARAM* bank_id) const;

    TARVIK_ELEMENT* m_element = nullptr;
    TARVIK_PARAM* m_bool_true = nullptr;
    TARVIK_PARAM* m_dword_temp_0 = nullptr;
    TARVIK_PARAM* m_dword_temp_1 = nullptr;
    // The capture target of fuse reads; owned through m_capture_resps.
    TARVIK_RESPONSES* m_resps = nullptr;
    TARVIK_PARAM* m_capture_resps = nullptr;
    TARVIK_PARAM* m_data_index = nullptr;
    TARVIK_PARAM* m_word_count = nullptr;
};
