// The SDM stand-in. It keeps no more than a mailbox needs: the words of the command being sent,
// the responses not yet read, and the receiver's status word.
#include "tarvik_qv_sim.h"

#include <algorithm>
#include <cstring>

#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// Byte stride of one FIFO word in the scan buffers: slot i starts at byte 5 * i, bit 40 * i.
constexpr u32 FIFO_WORD_BYTES = 5;
constexpr u32 PROGRAM_HEAD_BITS = 65;  // the prefix and the bit after the block

enum : u32 {
    CODE_SYNC = 1,
    CODE_CONFIG_STATUS = 4,
};
constexpr u32 CONFIG_STATUS_WORDS = 4;

enum : u32 {
    INSTR_PROGRAM = 12,
    INSTR_COMMAND = 57,
    INSTR_RESPONSE = 58,
    INSTR_PROGRAM_STATUS = 60,
};

}  // namespace

QV_SIM::QV_SIM() = default;

QV_SIM::~QV_SIM() { clear_pending(); }

// m_instruction keeps the last IR value across calls, so a DR-only scan acts on the instruction
// selected earlier. An IR-only scan just records it and succeeds.
bool QV_SIM::scan_chain(bool do_ir, bool do_dr, u32 instr_index, u32, const u8* write_data, u32 write_length,
                        u8* read_data, u32 read_length, u32 word_count) {
    if (do_ir) m_instruction = instr_index;
    if (!do_dr) return true;
    switch (m_instruction) {
    case INSTR_PROGRAM: return scan_program(write_data, write_length);
    case INSTR_COMMAND: return scan_command(write_data, write_length, word_count);
    case INSTR_RESPONSE: return pop_response_words(read_data, read_length, word_count);
    case INSTR_PROGRAM_STATUS: return read_status(write_data, write_length, read_data, read_length);
    default:
        tarvik_debug_printf(2, "QV_SIM: scan_chain fail due to unsupported JTAG instruction");
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The mailbox

// Command words may be key material.
void QV_SIM::clear_pending() {
    if (!m_pending.empty()) TARVIK_UTIL::wipe(m_pending.data(), m_pending.size() * sizeof m_pending[0]);
    m_pending.clear();
}

// A word_count of 0 is handled as one word. m_pending persists between calls, so a command split
// over several scans keeps collecting until a word whose control is not MORE ends it.
bool QV_SIM::scan_command(const u8* data, u32 n_bits, u32 word_count) {
    if (n_bits != TARVIK_SDM_FIFO_WORD_BITS || !data) return false;
    const u32 n = std::max<u32>(word_count, 1);
    for (u32 i = 0; i < n; ++i) {
        TARVIK_SDM_WORD_ENTRY entry;
        entry.unpack(data + FIFO_WORD_BYTES * i, 0);
        // A word without control bits puts nothing into the FIFO (the fill-level query sends one
        // between the parts of a split command); taken in, it would end that command early.
        if (entry.ctrl == 0) continue;
        m_pending.push_back(entry);
        if (entry.ctrl == TARVIK_SDM_CTRL_MORE) continue;
        TARVIK_SDM_COMMAND command;
        command.assign_entries(&m_pending);
        // The collected words are wiped and m_pending emptied, so the next word starts a new
        // command.
        clear_pending();
        if (!decode_commands(command)) return false;
    }
    return true;
}

bool QV_SIM::decode_commands(const TARVIK_SDM_COMMAND& command) {
    const std::vector<TARVIK_SDM_WORD_ENTRY>& words = *command.get_words();
    if (words.empty()) return true;
    u32 client = 0, id = 0, length = 0, code = 0;
    // The header gives the code that selects the answer. Client and id are carried into the queued
    // response.
    TARVIK_SDM_COMMAND::get_header(words[0].word, client, id, length, code);

    std::vector<u32> answer;
    for (size_t i = 0; i < words.size(); ++i) {
        // A word with no control bits stops decoding with success and no response queued.
        if (words[i].ctrl == 0) return true;
        if (i == 0) {
            // A config-status header gets four zero words. Any other code with no argument words
            // queues a response with no words.
            if (code == CODE_CONFIG_STATUS) answer.assign(CONFIG_STATUS_WORDS, 0);
        } else if (code == CODE_SYNC) {
            // Sync echoes each argument word back. Any other code that has arguments fails the
            // decode.
            answer.push_back(words[i].word);
        } else {
            return false;
        }
    }
    // One packet: only its last word ends it, so that a reader collects every word.
    std::vector<TARVIK_SDM_SCAN_WORD> scan_words;
    for (size_t i = 0; i < answer.size(); ++i)
        scan_words.emplace_back(answer[i], true, i + 1 == answer.size(), 0xFFFFFFFF);
    m_responses.emplace_back(client, id, static_cast<u32>(answer.size()), 0, &scan_words);
    return true;
}

bool QV_SIM::pop_response_words(u8* buffer, u32 n_bits, u32 word_count) {
    if (n_bits != TARVIK_SDM_FIFO_WORD_BITS || !buffer) return false;
    const u32 n = std::max<u32>(word_count, 1);
    // Slots with no response left read as zeros. For example, word_count 3 with one two-word
    // response fills slots 0 and 1 and leaves slot 2 zero.
    std::memset(buffer, 0, size_t{n} * FIFO_WORD_BYTES);
    for (u32 slot = 0; slot < n && !m_responses.empty(); ++slot) {
        std::vector<TARVIK_SDM_SCAN_WORD>& words = *m_responses.front().get_words();
        if (!words.empty()) {
            words.front().pack(buffer, 8 * FIFO_WORD_BYTES * slot);
            words.erase(words.begin());
        }
        // A response is dropped once its words are used up, so the next slot reads from the next
        // queued response.
        if (words.empty()) m_responses.erase(m_responses.begin());
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The program receiver

bool QV_SIM::scan_program(const u8* data, u32 n_bits) {
    tarvik_debug_printf(2, "QV_SIM: write_bit_count %d", static_cast<int>(n_bits));
    // The payload after the head must be whole 32-bit words: 65 + 64 = 129 bits give 8 received
    // bytes. A set error flag refuses every block until a status request clears it.
    if (n_bits < PROGRAM_HEAD_BITS || (n_bits - PROGRAM_HEAD_BITS) % 32 != 0 || !data || m_program_state.error)
        return false;
    if (m_program_state.stall) {
        // A stalled receiver counts the block as ignored and succeeds without checking the prefix
        // or the length.
        ++m_ignored_blocks;
        return true;
    }

    const u32 received = (n_bits - PROGRAM_HEAD_BITS) / 8;
    // count is in 4-byte units. remaining is m_total_size less the credited bytes, held at 0 once
    // the credit reaches or passes the total.
    const u64 credited = u64{m_program_state.count} * 4;
    const u32 remaining = credited < m_total_size ? static_cast<u32>(m_total_size - credited) : 0;
    tarvik_debug_printf(2, "QV_SIM: scan_program recvByteLen %d remainByteLen %d", static_cast<int>(received),
                        static_cast<int>(remaining));
    for (u32 i = TARVIK_SDM_PROGRAM_BLOCK::PREFIX_N_BYTES; i-- > 0;) {
        // Any prefix byte that differs refuses the block without setting the error flag.
        if (data[i] != TARVIK_SDM_PROGRAM_BLOCK::PREFIX[i]) {
            tarvik_debug_printf(2, "QV_SIM: scan_program fail due to prefix not match");
            return false;
        }
    }
    if (received > remaining) {
        // Overlength, unlike a bad prefix, latches the error flag.
        m_program_state.error = 1;
        tarvik_debug_printf(2, "QV_SIM: scan_program fail due to bitstream size overlength");
        return false;
    }
    // At most m_credit_limit bytes are credited per block. Received 8 with a limit of 4 adds 1 to
    // count.
    m_program_state.count += std::min(m_credit_limit, received) / 4;
    ++m_credited_blocks;
    // Each later block is then ignored until a status request with bit 0 clears the stall.
    if (m_stall_after_block) m_program_state.stall = 1;
    return true;
}

bool QV_SIM::read_status(const u8* request, u32 request_bits, u8* reply, u32 reply_bits) {
    // Each side is either absent, with 0 bits, or exactly one program word with a buffer.
    if (request_bits != 0 && (request_bits != TARVIK_SDM_PROGRAM_WORD_BITS || !request)) return false;
    if (reply_bits != 0 && (reply_bits != TARVIK_SDM_PROGRAM_WORD_BITS || !reply)) return false;
    if (request_bits != 0) {
        // Request bits 0, 1 and 2 clear the stall and field5, the error flag and the count. The
        // clears run before the reply is packed, so the reply shows the cleared state.
        if (request[0] & 1) {
            m_program_state.stall = 0;
            m_program_state.field5 = 0;
            tarvik_debug_printf(2, "QV_SIM: progress reset stall bit");
        }
        if (request[0] & 2) {
            m_program_state.error = 0;
            tarvik_debug_printf(2, "QV_SIM: progress reset error bit");
        }
        if (request[0] & 4) {
            m_program_state.count = 0;
            tarvik_debug_printf(2, "QV_SIM: progress reset count");
        }
    }
    if (reply_bits != 0) {
        std::memset(reply, 0, FIFO_WORD_BYTES);
        m_program_state.pack(reply, 0);
    }
    return true;
}
