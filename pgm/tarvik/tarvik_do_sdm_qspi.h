// The QSPI flash behind the SDM: erase, blank-check, program, verify and examine through the
// SDM's QSPI mailbox commands. Every flash access is a command sent through the operation
// interface, so one flow runs on the hardware back-end and writes JAM and SVF programs alike; the
// decisions that depend on what the device answers are procedures of this engine that the
// interface calls back by name. Internal to the library: the factories create it.
#pragma once
#include <string>
#include <vector>

#include "tarvik_do_sdm_flash.h"

class TARVIK_FLASH_INFO_QSPI;

class TARVIK_DO_SDM_QSPI : public TARVIK_DO_SDM_FLASH {
public:
    TARVIK_DO_SDM_QSPI(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                       TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                       bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_QSPI() override;

    bool do_func(std::string name, std::vector<TARVIK_PARAM*> pl) override;
    bool execute() override;
    bool init() override;
    void terminate(bool result) override;

    // "0x%08X", as addresses appear in messages.
    static std::string format_hex32(u32 value);

private:
    std::string address_text(u32 location, u32 byte_offset) override;
    const char* refusal_text(u32 code) override;

    // Steps of init and execute.
    bool sync_mailbox();
    bool send_single_command(u32 code);
    bool set_chip_select(u32 index);
    bool check_flash_id();
    bool lookup_flash(const std::string& name, u32 id);
    bool check_image_size();
    // Every setting the engine reads holds a value it can use.
    bool check_settings();
    bool check_erase_grid();
    bool check_registers();
    bool examine_main();

    // Packets.
    // The packet's result; with `capture` the outcome of the compare is in m_capture_result.
    bool check_device_register(u32 opcode, u32 n_bytes, u32 expected, u32 mask, bool capture);
    bool write_device_register(u32 opcode, u32 n_bytes, TARVIK_PARAM* value);
    bool send_device_op(u32 opcode);
    // Reads up to `words` words from `address`, none at or past `end`; the first word's compare
    // takes `first_word_mask`.
    bool read_flash(TARVIK_PARAM* address, TARVIK_PARAM* words, u32 op_mask, bool keep_words, TARVIK_PARAM* end,
                    u32 first_word_mask);
    bool read_flash_sha(TARVIK_PARAM* operation, TARVIK_PARAM* selector, TARVIK_PARAM* address,
                        TARVIK_PARAM* word_limit, TARVIK_PARAM* result);
    bool send_program_data();
    // The fast program's stream takes this image and range.
    bool fast_program_fits();

    // Shared pieces of the procedures.
    // Progress before a chunk; false once the host cancelled.
    bool chunk_progress(TARVIK_PARAM* address);
    // Resets the progress and reads the operation's address range.
    void begin_operation(bool last_word = true);
    // The end of the range: the descriptor's end of whole words, rounded up to take the word an
    // image whose length is not a multiple of 4 ends inside when `last_word`.
    void read_end_address(TARVIK_PARAM* end_address, bool last_word);
    // The end of a block of `block_words` from `address`, kept inside the image.
    TARVIK_PARAM* block_end(TARVIK_PARAM* address, u32 block_words);
    TARVIK_PARAM* konst_bool(bool value);

    // Procedures, by name through do_func.
    bool erase_main(std::vector<TARVIK_PARAM*>& pl);
    bool erase(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check_main(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check(std::vector<TARVIK_PARAM*>& pl);
    bool program_main(std::vector<TARVIK_PARAM*>& pl);
    bool program(std::vector<TARVIK_PARAM*>& pl);
    bool write(std::vector<TARVIK_PARAM*>& pl);
    bool verify_main(std::vector<TARVIK_PARAM*>& pl);
    bool verify(std::vector<TARVIK_PARAM*>& pl);
    bool verify_last_word(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check_last_word(std::vector<TARVIK_PARAM*>& pl);
    bool examine(std::vector<TARVIK_PARAM*>& pl);
    bool overwrite_registers(std::vector<TARVIK_PARAM*>& pl);
    bool write_vcr(std::vector<TARVIK_PARAM*>& pl);
    bool write_nvcr(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_reg(std::vector<TARVIK_PARAM*>& pl);
    bool get_flash_id(std::vector<TARVIK_PARAM*>& pl);
    bool check_id(std::vector<TARVIK_PARAM*>& pl);
    bool read_multi_io_id(std::vector<TARVIK_PARAM*>& pl);
    bool check_multi_io_id(std::vector<TARVIK_PARAM*>& pl);
    bool check_id_error_report(std::vector<TARVIK_PARAM*>& pl);
    bool verify_main_sha(std::vector<TARVIK_PARAM*>& pl);
    bool do_main_sha_resp_check(std::vector<TARVIK_PARAM*>& pl);
    bool do_sub_sha_check(std::vector<TARVIK_PARAM*>& pl);
    bool verify_sub_sha(std::vector<TARVIK_PARAM*>& pl);
    bool do_sub_sha_resp_check(std::vector<TARVIK_PARAM*>& pl);
    bool do_value_compare(std::vector<TARVIK_PARAM*>& pl);
    bool do_verify(std::vector<TARVIK_PARAM*>& pl);
    bool do_blank_check(std::vector<TARVIK_PARAM*>& pl);
    bool do_sha_error_report(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_check(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_error_report(std::vector<TARVIK_PARAM*>& pl);

    // The shared bodies of the register writes and of the read checks.
    bool write_register_checked(TARVIK_PARAM* value, const char* debug, u32 write_opcode, u32 read_opcode,
                                u32 n_bytes, u32 wait_us, const char* failure);
    bool read_check(std::vector<TARVIK_PARAM*>& pl, u32 op_mask, TARVIK_MSG_ID msg_id, const char* debug);
    bool check_last_word(u32 op_mask, TARVIK_MSG_ID msg_id, const char* debug);
    bool sha_main(u32 chunk_words, u32 operation, const char* proc);
    // The body of blank_check_main and verify_main: the SHA pass in fast mode, else `proc` per chunk.
    bool check_main(std::vector<TARVIK_PARAM*>& pl, const char* debug, TARVIK_MSG_ID msg_id, u32 operation,
                    const char* proc);
    bool narrow_sub_block(std::vector<TARVIK_PARAM*>& pl, const char* proc, const char* debug);

    static const TARVIK_PROC<TARVIK_DO_SDM_QSPI> procs[];

    bool m_qspi_opened = false;
    u32 m_bytes_to_read = 4096;
    // The examined image until it is handed to the flash descriptor.
    u8* m_examine_buffer = nullptr;
    u64 m_examine_n_bytes = 0;
    TARVIK_PARAM* m_start_address = nullptr;
    TARVIK_PARAM* m_end_address = nullptr;
    TARVIK_FLASH_INFO_QSPI* m_flash = nullptr;
};
