// The operations that the hardware back-end and the SVF writer both compute at once on parameter
// values (variables, command and response buffers, arithmetic, flash, fuse and key data), written
// once here so that both back-ends give the same words. Internal to the library.
#pragma once
#include <string>
#include <vector>

#include "tarvik_api.h"

class TARVIK;
class TARVIK_ELEMENT;
class TARVIK_FLASH_INFO;
class TARVIK_SDM_COMMAND;
class TARVIK_SDM_RESPONSE;

class TARVIK_API_DATA : public TARVIK_API {
public:
    // The back-end works for `algo` (its element list, target device and procedures), which owns it.
    explicit TARVIK_API_DATA(TARVIK* algo);
    ~TARVIK_API_DATA() override;

    void assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) override;
    void assign(TARVIK_PARAM* d, TARVIK_PARAM* s) override;
    void set_bool(TARVIK_PARAM* d, bool value) override;
    void set_dword(TARVIK_PARAM* d, u32 value) override;

    // Assigns param_for_true or param_for_false to param_dest by the comparison of p1 and p2;
    // true after an assignment, else the comparison's outcome.
    bool if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, TARVIK_PARAM* param_dest,
                         TARVIK_PARAM* param_for_true, TARVIK_PARAM* param_for_false) override;

    bool init_commands(TARVIK_PARAM* p_cmds, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 mode,
                       u32 fill_word) override;
    bool set_command_word(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, TARVIK_PARAM* value) override;
    bool init_responses(TARVIK_PARAM* p_resps, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 fill_word,
                        u32 mask) override;
    bool set_response_word(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, TARVIK_PARAM* value,
                           TARVIK_PARAM* mask) override;
    // The number of data words of the first captured response (0 without one).
    bool get_response_length(TARVIK_PARAM* capture_resps, TARVIK_PARAM* length) override;
    // Data word `index` of the first captured response; 0xFFFFFFFF when it has no such word.
    bool get_response_word(TARVIK_PARAM* capture_resps, u32 index, TARVIK_PARAM* value) override;

    bool add(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool subtract(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) override;
    bool multiply(TARVIK_PARAM* result, TARVIK_PARAM* multiplicand, TARVIK_PARAM* multiplier) override;
    // A zero divisor gives 0 and false.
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
    // Flash words are the image's bytes as little-endian words; the missing bytes of a last,
    // partial word read 0xFF (erased flash). Reading past that is an internal error.
    bool get_flash_data(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, u32 flash_index,
                        TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) override;
    bool get_flash_data_to_responses(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                                     TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) override;
    bool get_flash_sha(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                       std::vector<TARVIK_PARAM*> pl) override;
    // CRC-16 of one page into the CRC table, for every page: verify takes the image's bytes (0xFF
    // where it has none), blank check 0xFF throughout.
    bool get_flash_crc(u32 flash_index, std::vector<TARVIK_PARAM*> pl) override;
    bool check_crc(u32 flash_index, TARVIK_PARAM* crc, TARVIK_PARAM* expected_crc, TARVIK_PARAM* crc_mask,
                   TARVIK_PARAM* crc_count, TARVIK_PARAM* error_page) override;

    bool get_fuse_bank_count(TARVIK_PARAM* bank_count) override;
    bool get_fuse_bank_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                            TARVIK_PARAM* row_count, TARVIK_PARAM* fuse_count,
                            TARVIK_PARAM* write_mask_valid) override;
    bool get_fuse_row_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* fuse_index, TARVIK_PARAM* bank_id,
                           TARVIK_PARAM* start_row, TARVIK_PARAM* row_count, TARVIK_PARAM* write_mask_valid) override;
    bool get_fuse_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                       TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, TARVIK_PARAM* readback_data) override;
    bool get_fuse_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                                    TARVIK_PARAM* start_row, TARVIK_PARAM* word_count) override;
    bool get_bv_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* word_count) override;
    bool get_bv_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index, TARVIK_PARAM* word_count) override;

    // CRC-16 with polynomial 0x1021, initial value 0, most significant bit first.
    static u16 crc16(const u8* data, size_t n_bytes, u16 crc = 0);

protected:
    // The element the algorithm works on; its absence is an internal error.
    TARVIK_ELEMENT* target_element() const;
    // The target element's flash descriptor.
    TARVIK_FLASH_INFO* flash_info(u32 flash_index) const;

    // The comparison of the condition operations: dwords (under the mask when given), bools, or
    // bit arrays; any other type is an internal error.
    static bool compare_params(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask);
    // The branch of if_state_call_multi: true when comparison i of pl_1[i] and p1_2[i] (dwords
    // without mask, or bools) comes out as op_list[i] for every i.
    static bool decide_all(const std::vector<TARVIK_PARAM*>& pl_1, const std::vector<TARVIK_PARAM*>& p1_2,
                           const std::vector<bool>& op_list);
    // Calls the algorithm's procedure; a branch that names none has nothing to fail.
    bool call_branch(const std::string& name, std::vector<TARVIK_PARAM*> params);
    // Calls the true branch when `take_true`, else the false one.
    bool call_branch(bool take_true, const std::string& name_for_true, std::vector<TARVIK_PARAM*> params_for_true,
                     const std::string& name_for_false, std::vector<TARVIK_PARAM*> params_for_false);

    // What loop_state passes each pass: the counter first, the done flag when given, then s_pl.
    struct LOOP_FRAME {
        u64 first = 0;
        u64 last = 0;
        u64 increment = 0;
        TARVIK_PARAM* counter = nullptr;
        std::vector<TARVIK_PARAM*> pl;
        u32 index = 0xFFFFFFFF;
        // Puts pass `i` into the counter, and into s_pl[index] when an index is named.
        void set_counter(u64 i) const;
    };
    // The checked loop bounds (a step of 0 is an internal error) and the parameters of each pass.
    LOOP_FRAME loop_frame(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step,
                          const std::vector<TARVIK_PARAM*>& d_pl, const std::vector<TARVIK_PARAM*>& s_pl, u32 index,
                          TARVIK_PARAM* done_flag);

    // The outcome of an operation that may take a capture_result: stored there (a non-static BOOL)
    // and true returned, or returned as it is.
    static bool deliver(bool outcome, TARVIK_PARAM* capture_result);

    // For operations a back-end does not carry out: an internal error naming the operation.
    [[noreturn]] void not_supported(const char* operation) const;

    TARVIK* const m_algo;
};
