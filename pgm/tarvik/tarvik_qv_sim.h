// A small stand-in for the secure device manager that the hardware back-end can scan instead of
// the JTAG chain: the command FIFO, the response FIFO and the program-data receiver with its status
// word, enough to run a mailbox exchange or a program-data stream without a device. It answers
// NOOP-like commands with an empty OK, SYNC with its argument words and CONFIG_STATUS with four
// zero words, and refuses any other command that carries data. Every debug line it writes begins
// with "QV_SIM: ".
//
// A host owns it and attaches it to an algorithm object before `init` (TARVIK::attach_qv_sim); it
// must outlive the algorithm's action.
#pragma once
#include <vector>

#include "tarvik_defs.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_program_chain.h"

class TARVIK_EXPORT QV_SIM {
public:
    QV_SIM();
    ~QV_SIM();
    QV_SIM(const QV_SIM&) = delete;
    QV_SIM& operator=(const QV_SIM&) = delete;

    // One scan in the hardware back-end's terms: with `do_ir` the instruction-table index becomes
    // the current instruction; with `do_dr` the current instruction decides: 12 program data,
    // 57 command FIFO, 58 response FIFO, 60 program status; any other fails. `word_count` FIFO
    // words go 5 bytes apart.
    bool scan_chain(bool do_ir, bool do_dr, u32 instr_index, u32 dr_length, const u8* write_data, u32 write_length,
                    u8* read_data, u32 read_length, u32 word_count);

    // The program receiver. Of each block at most `bytes` are credited (default: all of it).
    void set_credit_limit(u32 bytes) { m_credit_limit = bytes; }
    // The bitstream's size; a block past it is an error. Unset (0), any block is one.
    void set_total_size(u32 bytes) { m_total_size = bytes; }
    // Stalls after every credited block until a status request acknowledges it.
    void set_stall_after_block(bool on) { m_stall_after_block = on; }

    // What it holds now.
    u32 get_instruction() const { return m_instruction; }
    const TARVIK_SDM_PROGRAM_WORD& get_program_state() const { return m_program_state; }
    size_t get_queued_response_count() const { return m_responses.size(); }
    size_t get_pending_word_count() const { return m_pending.size(); }
    // Program blocks credited, and blocks ignored because the receiver stalled, since construction.
    u64 get_credited_block_count() const { return m_credited_blocks; }
    u64 get_ignored_block_count() const { return m_ignored_blocks; }

private:
    bool scan_command(const u8* data, u32 n_bits, u32 word_count);
    bool decode_commands(const TARVIK_SDM_COMMAND& command);
    bool pop_response_words(u8* buffer, u32 n_bits, u32 word_count);
    bool scan_program(const u8* data, u32 n_bits);
    bool read_status(const u8* request, u32 request_bits, u8* reply, u32 reply_bits);
    void clear_pending();

    std::vector<TARVIK_SDM_WORD_ENTRY> m_pending;
    std::vector<TARVIK_SDM_RESPONSE> m_responses;
    u32 m_credit_limit = 0xFFFFFFFF;
    u32 m_total_size = 0;
    bool m_stall_after_block = false;
    u64 m_credited_blocks = 0;
    u64 m_ignored_blocks = 0;
    TARVIK_SDM_PROGRAM_WORD m_program_state;
    u32 m_instruction = 0;
};
