// The SD card or eMMC device behind the SDM: erase, blank-check, program, verify and examine,
// partition by partition, through the SDM's SD/MMC mailbox commands. Every card access is a
// command sent through the operation interface, so one flow runs on the hardware back-end and
// writes JAM and SVF programs alike; decisions on what the card answers are procedures of this
// engine that the interface calls back by name. Addresses sent to the card are sector numbers.
// Internal to the library: the factories create it.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvik_do_sdm_flash.h"

class TARVIK_FLASH_INFO_SDMMC;

class TARVIK_DO_SDM_SDMMC : public TARVIK_DO_SDM_FLASH {
public:
    TARVIK_DO_SDM_SDMMC(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                        TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                        bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_SDMMC() override;

    bool do_func(std::string name, std::vector<TARVIK_PARAM*> pl) override;
    bool execute() override;
    bool init() override;
    void terminate(bool result) override;

    // "0x%016X" above 32 bits, else "0x%08X", as addresses appear in messages.
    static std::string format_address(u64 address);

private:
    // init, execute and terminate.
    bool sync_up();
    bool send_open_close(u32 code);
    bool detect_flash();
    bool setup_flash_info();
    bool find_flash_in_db(const std::string& name, u64 size_n_bytes);
    bool check_partitions_fit();
    bool examine_main();
    bool examine_read(bool keep_progress);

    // Packets.
    void add_command(TARVIK_PARAM* cmds, u32 client, u32 id, u32 length, u32 code, u32 mode,
                     std::vector<u32> args = {}) {
        add_sdm_command(cmds, client, id, length, code, mode, std::move(args));
    }
    bool read_flash(TARVIK_PARAM* sector, u32 op_mask, bool keep_words);
    bool send_sha_request(TARVIK_PARAM* mask, TARVIK_PARAM* main_or_sub, TARVIK_PARAM* start, TARVIK_PARAM* count,
                          TARVIK_PARAM* capture_result);
    bool send_program_data(std::vector<TARVIK_PARAM*>& pl);

    // Shared pieces.
    // After a successful request: `count` more sectors done, progress reported.
    bool progress_step(TARVIK_PARAM* count);
    void begin_main(TARVIK_MSG_ID msg_id);
    void read_partition(TARVIK_PARAM* index);
    // The end of a block of `block` sectors from `start`, kept inside the partition.
    TARVIK_PARAM* block_end(TARVIK_PARAM* start, TARVIK_PARAM* block);
    bool read_check(std::vector<TARVIK_PARAM*>& pl, u32 op_mask, TARVIK_MSG_ID msg_id, const char* debug);
    bool main_loop(std::vector<TARVIK_PARAM*>& pl, const char* proc, u32 op_mask);
    // Blank check and verify read the partitions the same way; `what` names the step in the debug print.
    bool read_main(std::vector<TARVIK_PARAM*>& pl, const char* what, TARVIK_MSG_ID heading, const char* proc,
                   u32 op_mask);
    bool partition_read(std::vector<TARVIK_PARAM*>& pl, const char* read_proc, const char* debug);
    u32 sector_bytes();

    // Procedures, by name through do_func, in the order of the flow: the card's parameters, the
    // operations, their partitions and requests, the write-status poll, the SHA-512 chain.
    bool check_flash_params(std::vector<TARVIK_PARAM*>& pl);
    // The data must end within the card's density.
    bool check_flash_density(const std::vector<TARVIK_PARAM*>& list);
    bool report_flash_type_error(std::vector<TARVIK_PARAM*>& pl);
    bool report_flash_params_error(std::vector<TARVIK_PARAM*>& pl);
    bool report_flash_unknown_error(std::vector<TARVIK_PARAM*>& pl);
    // A card the host cannot program, reported as the hardware run reports it (on JAM the program
    // ends with it); false.
    std::string unrecognised_text();
    bool report_unrecognised();
    bool report_flash_density_error(std::vector<TARVIK_PARAM*>& pl);
    bool get_flash_size_bytes(std::vector<TARVIK_PARAM*>& pl);
    bool erase_main(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check_main(std::vector<TARVIK_PARAM*>& pl);
    bool verify_main(std::vector<TARVIK_PARAM*>& pl);
    bool program_main(std::vector<TARVIK_PARAM*>& pl);
    bool erase_partition(std::vector<TARVIK_PARAM*>& pl);
    bool program_partition(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check_partition(std::vector<TARVIK_PARAM*>& pl);
    bool verify_partition(std::vector<TARVIK_PARAM*>& pl);
    bool erase(std::vector<TARVIK_PARAM*>& pl);
    bool program(std::vector<TARVIK_PARAM*>& pl);
    bool write(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check(std::vector<TARVIK_PARAM*>& pl);
    bool verify(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_check(std::vector<TARVIK_PARAM*>& pl);
    bool write_status_error_report(std::vector<TARVIK_PARAM*>& pl);
    bool verify_main_sha(std::vector<TARVIK_PARAM*>& pl);
    bool do_main_sha_resp_check(std::vector<TARVIK_PARAM*>& pl);
    bool do_sub_sha_or_compare(std::vector<TARVIK_PARAM*>& pl);
    bool do_sub_sha_check(std::vector<TARVIK_PARAM*>& pl);
    bool verify_sub_sha(std::vector<TARVIK_PARAM*>& pl);
    bool do_sub_sha_resp_check(std::vector<TARVIK_PARAM*>& pl);
    bool do_value_compare(std::vector<TARVIK_PARAM*>& pl);
    // Loops `proc` (sector, index, count) over [sector, end) in read-back chunks: the read-back
    // that finds the first differing address of a sub-block whose digest differs.
    bool read_back_from(TARVIK_PARAM* sector, TARVIK_PARAM* end, TARVIK_PARAM* index, TARVIK_PARAM* count,
                        const char* proc);
    bool do_verify(std::vector<TARVIK_PARAM*>& pl);
    bool do_blank_check(std::vector<TARVIK_PARAM*>& pl);
    bool do_sha_error_report(std::vector<TARVIK_PARAM*>& pl);

    // Locations in messages: sectors as byte addresses.
    std::string address_text(u32 location, u32 byte_offset) override;
    const char* refusal_text(u32 code) override;

    static const TARVIK_PROC<TARVIK_DO_SDM_SDMMC> procs[];

    bool m_sdmmc_opened = false;
    u32 m_read_chunk_bytes = 4096;
    // The examined card until the descriptor takes this very buffer over (a copy would hold the
    // card twice); reset_examined makes n_bytes of 0xFF, or posts why it cannot: the card's table
    // may name more than the host's memory.
    std::unique_ptr<u8[]> m_examined_data;
    u64 m_examined_n_bytes = 0;
    bool reset_examined(u64 n_bytes);
    TARVIK_PARAM* m_bypass_result = nullptr;
    TARVIK_PARAM* m_two_param = nullptr;
    TARVIK_PARAM* m_four_param = nullptr;
    TARVIK_PARAM* m_poll_count_param = nullptr;
    TARVIK_PARAM* m_sector_size_param = nullptr;
    TARVIK_PARAM* m_sixteen_param = nullptr;
    TARVIK_PARAM* m_word_count = nullptr;
    TARVIK_PARAM* m_command_length = nullptr;
    TARVIK_PARAM* m_start_sector = nullptr;
    TARVIK_PARAM* m_end_sector = nullptr;
    TARVIK_PARAM* m_sector_count = nullptr;
    TARVIK_PARAM* m_bytes_per_sector = nullptr;
    TARVIK_PARAM* m_sectors_done = nullptr;
    TARVIK_PARAM* m_total_sectors = nullptr;
    TARVIK_PARAM* m_erase_group_bytes = nullptr;
    TARVIK_PARAM* m_erase_chunk_sectors = nullptr;
    TARVIK_PARAM* m_program_chunk_sectors = nullptr;
    TARVIK_PARAM* m_step_sectors = nullptr;
    std::vector<TARVIK_PARAM*> m_chunk_loop_params;
    std::vector<TARVIK_PARAM*> m_partition_sha_params;
    TARVIK_FLASH_INFO_SDMMC* m_flash = nullptr;
    // The card's density in MiB as the card-information answer gave it.
    u32 m_density_mb = 0;
};
