// The hardware back-end's SDM mailbox transfer, memory-mapped access and program-data stream.
// Whatever the device answers (fill levels, response words, stall and error bits, credited
// counts), every loop here is bounded and every buffer is written within its size.
#include "tarvik_api_pgm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cmx_settings.h"
#include "tarvik_param.h"
#include "tarvik_sdm2mm_chain.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_program_chain.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// Both FIFOs carry 34-bit words; scans that move several words keep each in 5 bytes of its own.
constexpr u32 FIFO_WORD_BITS = TARVIK_SDM_FIFO_WORD_BITS;
constexpr u32 FIFO_WORD_BYTES = 5;
constexpr u32 FIFO_RUN_TEST = 8;

constexpr u32 COMMAND_FIFO_DEPTH = 16;
// Words one command send packs; the FIFO never reports room for more.
constexpr u32 COMMAND_SEND_WORDS = 32;
constexpr u32 COMMAND_RETRIES = 10;
constexpr u32 COMMAND_RETRY_WAIT_US = 1000;

constexpr u32 RESPONSE_READ_WORDS = 128;
constexpr u32 RESPONSE_POLL_US = 20000;
constexpr u32 RESPONSE_WARN_POLLS = 25;
// A response the device never ends is closed here, so that it can be compared and the walk ends.
constexpr size_t RESPONSE_MAX_WORDS = 2048;

constexpr u32 FLUSH_READ_WORDS = 32;
constexpr u32 FLUSH_PASSES = 500;
constexpr u32 FLUSH_EMPTY_WORDS = 16;

constexpr u32 SDM2MM_RUN_TEST = 1;
constexpr u32 SDM2MM_POLL_US = 100;

constexpr u32 PROGRAM_RUN_TEST = 8;
constexpr u64 PROGRAM_FIRST_BLOCK = 4096;
// The device counts 32-bit words: blocks stay whole words and never shrink below one.
constexpr u64 PROGRAM_MIN_BLOCK = 4;
// A block's data register (8n + 65 bits) must fit a 32-bit scan length.
constexpr u64 PROGRAM_MAX_BLOCK = u64(1) << 28;

const char* const IR_FAILURE = "Fail to access JTAG instruction register";
const char* const DR_FAILURE = "Fail to access JTAG data register";

// A response being collected may be a secret (PUF data, a wrapped key): its words are wiped before
// the memory that held them goes back to the heap, also when the chain grows.
void append_word(TARVIK_SDM_RESPONSE& response, const TARVIK_SDM_SCAN_WORD& word) {
    std::vector<TARVIK_SDM_SCAN_WORD>& words = *response.get_words();
    if (words.size() == words.capacity()) {
        std::vector<TARVIK_SDM_SCAN_WORD> larger;
        larger.reserve(std::max<size_t>(16, 2 * words.capacity()));
        larger.assign(words.begin(), words.end());
        TARVIK_UTIL::wipe(words.data(), words.size() * sizeof(TARVIK_SDM_SCAN_WORD));
        words.swap(larger);
    }
    words.push_back(word);
}

void wipe_words(TARVIK_SDM_RESPONSE& response) {
    std::vector<TARVIK_SDM_SCAN_WORD>& words = *response.get_words();
    TARVIK_UTIL::wipe(words.data(), words.size() * sizeof(TARVIK_SDM_SCAN_WORD));
    words.clear();
}

void post_and_delete(MSG_POST* msg) {
    TARVIK_ASSERT(msg);
    msg->post();
    delete msg;
}

// Reports a failed transfer step in the debug print and to the caller.
bool transfer_failed(const char* step, const char* failure, std::string* error) {
    tarvik_debug_printf(2, "Detect error in %s: %s", step, failure);
    if (error) *error = failure;
    return false;
}

u64 round_down(u64 value, u64 unit) { return value - value % unit; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The mailbox

bool TARVIK_API_PGM::flush_response_fifo() {
    if (!scan(true, false, FIFO_RUN_TEST, 0, JAPI_INSTR_SDM_RESPONSE, 0, nullptr, 0, nullptr, 0, 0)) return false;
    u8 words[FLUSH_READ_WORDS * FIFO_WORD_BYTES];
    u32 empty = FLUSH_EMPTY_WORDS;
    for (u32 pass = 0; pass < FLUSH_PASSES; ++pass) {
        std::memset(words, 0, sizeof words);
        // Whatever a failed read left in the buffer says nothing about the FIFO.
        if (!scan(false, true, 0, FIFO_RUN_TEST, JAPI_INSTR_SDM_RESPONSE, FIFO_WORD_BITS, nullptr, FIFO_WORD_BITS,
                  words, FIFO_WORD_BITS, FLUSH_READ_WORDS))
            return false;
        for (u32 i = 0; i < FLUSH_READ_WORDS && empty > 0; ++i) {
            if (words[i * FIFO_WORD_BYTES] & 1)
                empty = FLUSH_EMPTY_WORDS;
            else
                --empty;
        }
        tarvik_debug_printf(2, "    empty_count = %d", static_cast<int>(empty));
        if (empty == 0) return true;
    }
    tarvik_debug_printf(2, "Timeout when flush_response_fifo");
    return false;
}

bool TARVIK_API_PGM::get_command_fifo_space(u32& space) {
    space = 0;
    // Zero control bits: the scan reads the fill level and puts no word into the FIFO.
    const u8 none[FIFO_WORD_BYTES] = {};
    u8 level[FIFO_WORD_BYTES] = {};
    if (!scan(false, true, 0, FIFO_RUN_TEST, JAPI_INSTR_SDM_COMMAND, FIFO_WORD_BITS, none, FIFO_WORD_BITS, level,
              FIFO_WORD_BITS, 0))
        return false;
    // A level beyond the depth is a device out of step with its FIFO: no room.
    const u32 fill = TARVIK_UTIL::read_le32(level);
    space = fill < COMMAND_FIFO_DEPTH ? COMMAND_FIFO_DEPTH - fill : 0;
    return true;
}

bool TARVIK_API_PGM::scan_command(TARVIK_COMMANDS* commands, std::string* error) {
    TARVIK_ASSERT(commands);
    std::vector<TARVIK_SDM_COMMAND>& chain = *commands->get_cmd_list();
    if (!scan(true, false, FIFO_RUN_TEST, 0, JAPI_INSTR_SDM_COMMAND, 0, nullptr, 0, nullptr, 0, 0))
        return transfer_failed("scan_command", IR_FAILURE, error);

    u32 space = 0;
    if (!chain.empty() && !get_command_fifo_space(space)) return transfer_failed("scan_command", DR_FAILURE, error);
    u32 retries = COMMAND_RETRIES;
    size_t position = 0;  // words of the first command sent by earlier scans
    // Argument words can be key material: the buffer is wiped on every way out.
    u8 buffer[COMMAND_SEND_WORDS * FIFO_WORD_BYTES];
    const char* failure = nullptr;
    while (!chain.empty()) {
        if (retries == 0) {
            failure = "Fail to send command to the target device because the command fifo is full";
            break;
        }
        std::memset(buffer, 0, sizeof buffer);
        const u32 room = std::min(space, COMMAND_SEND_WORDS);
        u32 n = 0;
        while (n < room && !chain.empty()) {
            const std::vector<TARVIK_SDM_WORD_ENTRY>& words = *chain.front().get_words();
            while (n < room && position < words.size()) words[position++].pack(buffer + FIFO_WORD_BYTES * n++, 0);
            if (position < words.size()) break;
            chain.erase(chain.begin());
            position = 0;
        }
        if (n > 0) {
            if (!scan(false, true, 0, FIFO_RUN_TEST, JAPI_INSTR_SDM_COMMAND, FIFO_WORD_BITS, buffer, FIFO_WORD_BITS,
                      nullptr, 0, n, true)) {
                failure = DR_FAILURE;
                break;
            }
        } else {
            --retries;
            engine_delay(COMMAND_RETRY_WAIT_US);
        }
        if (!chain.empty() && !get_command_fifo_space(space)) {
            failure = DR_FAILURE;
            break;
        }
    }
    TARVIK_UTIL::wipe(buffer, sizeof buffer);
    if (failure) return transfer_failed("scan_command", failure, error);
    return true;
}

bool TARVIK_API_PGM::scan_response(TARVIK_RESPONSES* expected_resps, u32 timeout_us, TARVIK_RESPONSES* captured,
                                   std::string* error) {
    TARVIK_ASSERT(expected_resps);
    std::vector<TARVIK_SDM_RESPONSE>& expected = *expected_resps->get_resp_list();
    if (!scan(true, false, FIFO_RUN_TEST, 0, JAPI_INSTR_SDM_RESPONSE, 0, nullptr, 0, nullptr, 0, 0))
        return transfer_failed("scan_response", IR_FAILURE, error);

    u32 polls = TARVIK_COMMANDS::get_poll_count(timeout_us);
    u32 warn = RESPONSE_WARN_POLLS;
    u8 words[RESPONSE_READ_WORDS * FIFO_WORD_BYTES];
    TARVIK_SDM_RESPONSE received;  // grows across reads until its end of packet
    const char* failure = nullptr;
    while (!expected.empty()) {
        if (polls == 0) {
            failure = "Timeout when waiting for response";
            break;
        }
        std::memset(words, 0, sizeof words);
        if (!scan(false, true, 0, FIFO_RUN_TEST, JAPI_INSTR_SDM_RESPONSE, FIFO_WORD_BITS, nullptr, FIFO_WORD_BITS,
                  words, FIFO_WORD_BITS, RESPONSE_READ_WORDS)) {
            failure = DR_FAILURE;
            break;
        }
        bool any_valid = false;
        bool matched = false;
        bool dropped = false;
        for (u32 i = 0; i < RESPONSE_READ_WORDS && !expected.empty(); ++i) {
            if ((words[i * FIFO_WORD_BYTES] & 1) == 0) continue;
            any_valid = true;
            TARVIK_SDM_SCAN_WORD word;
            word.unpack(words, i * FIFO_WORD_BYTES * 8);
            append_word(received, word);
            if (!word.is_eop() && received.get_words()->size() < RESPONSE_MAX_WORDS) continue;

            TARVIK_SDM_RESPONSE& want = expected.front();
            // What answers an expected response of key words holds them too.
            received.set_secret(want.is_secret());
            if (want.compare(&received)) {
                if (captured) captured->get_resp_list()->push_back(received);
                expected.erase(expected.begin());
                matched = true;
            } else if (!want.is_second_flag()) {
                if (captured) captured->get_resp_list()->push_back(received);
                failure = "Read back data mismatch with expected data";
                break;
            } else {
                // Another client's answer, or an earlier one: the expected response may still come.
                dropped = true;
            }
            wipe_words(received);
        }
        if (failure || expected.empty()) break;
        if (!any_valid) {
            if (warn > 0 && --warn == 0)
                tarvik_debug_printf(2, "Response time exceed warning margin (%d us)",
                                    static_cast<int>(RESPONSE_WARN_POLLS * RESPONSE_POLL_US));
            --polls;
            engine_delay(RESPONSE_POLL_US);
        } else if (dropped && !matched) {
            // Responses that are not the awaited one use up the time-out as silence does.
            --polls;
        }
    }
    // What the device sent back goes no further than the responses it was collected into.
    TARVIK_UTIL::wipe(words, sizeof words);
    wipe_words(received);
    if (failure) return transfer_failed("scan_response", failure, error);
    return true;
}

bool TARVIK_API_PGM::send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps,
                                 TARVIK_PARAM* capture_result, bool) {
    TARVIK_ASSERT(pl.size() == 2 || pl.size() == 3);
    TARVIK_ASSERT(pl.at(0)->is_dword());
    TARVIK_ASSERT(pl.at(1)->is_commands());
    // The transfer ends on the expected responses: a list without them cannot be carried out.
    TARVIK_ASSERT(pl.size() == 3 && pl.at(2)->is_responses());
    TARVIK_ASSERT(pl.at(1)->get_commands() && pl.at(2)->get_responses());

    TARVIK_RESPONSES* captured = nullptr;
    if (capture_resps) {
        TARVIK_ASSERT(capture_resps->is_responses() && capture_resps->get_responses());
        captured = capture_resps->get_responses();
        captured->get_resp_list()->clear();
    }
    const bool sent = scan_command(pl[1]->get_commands(), nullptr);
    // Responses are collected even after a failed send: whatever the device answered is captured.
    const bool answered = scan_response(pl[2]->get_responses(), pl[0]->get_dword(), captured, nullptr);
    return deliver(sent && answered, capture_result);
}

// ---------------------------------------------------------------------------------------------
// Memory-mapped access

namespace {

// Polls of a memory-mapped access: one per 100 microseconds of its time-out, at least 10.
u32 sdm2mm_poll_count(u32 timeout_us) { return TARVIK_UTIL::ceil_div_min(timeout_us, SDM2MM_POLL_US, 10); }

// What one access word captured.
struct SDM2MM_CAPTURE {
    bool busy = false;     // bit 0: an access is in progress
    bool refused = false;  // bit 1: the last request was refused
    u32 word = 0;          // bits 2..33: what the last read returned
};

}  // namespace

bool TARVIK_API_PGM::sdm2mm_scan(i32 op, bool flag_a, u32 data, bool& busy, bool& refused, u32& word) {
    u8 out_bits[FIFO_WORD_BYTES] = {};
    u8 in_bits[FIFO_WORD_BYTES] = {};
    TARVIK_SDM2MM_OP(op, flag_a ? 1 : 0, 0, data).pack(out_bits, 0);
    if (!scan(false, true, 0, SDM2MM_RUN_TEST, JAPI_INSTR_SDM2MM, TARVIK_SDM2MM_WORD_BITS, out_bits,
              TARVIK_SDM2MM_WORD_BITS, in_bits, TARVIK_SDM2MM_WORD_BITS, 0))
        return false;
    TARVIK_SDM2MM_OP::decode_capture(in_bits, 0, busy, refused, word);
    return true;
}

// In both accesses a failed scan ends the access at once, and the access fails.
bool TARVIK_API_PGM::sdm2mm_write(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) {
    TARVIK_ASSERT((pl.size() == 3));
    TARVIK_ASSERT(pl.at(0)->is_bool_array());
    TARVIK_ASSERT(pl.at(1)->is_bool_array());
    TARVIK_ASSERT(pl.at(2)->is_dword());
    const u32 address = pl[0]->get_dword();
    const u32 data = pl[1]->get_dword();
    const u32 polls = sdm2mm_poll_count(pl[2]->get_dword());

    SDM2MM_CAPTURE c;
    bool ok = sdm2mm_scan(TARVIK_SDM2MM_OP_WRITE_ADDR, true, address, c.busy, c.refused, c.word);
    // The data word, again while the device was busy and refused it.
    bool taken = false;
    for (u32 left = polls; ok && left > 0 && !taken; --left) {
        ok = sdm2mm_scan(TARVIK_SDM2MM_OP_DATA, false, data, c.busy, c.refused, c.word);
        const bool was_busy = c.busy;
        if (ok && was_busy) ok = sdm2mm_scan(TARVIK_SDM2MM_OP_CONTROL, true, 0, c.busy, c.refused, c.word);
        taken = ok && !(was_busy && c.refused);
    }
    bool idle = false;
    for (u32 left = polls; ok && taken && left > 0 && !idle; --left) {
        ok = sdm2mm_scan(TARVIK_SDM2MM_OP_CONTROL, false, 0, c.busy, c.refused, c.word);
        idle = ok && !c.busy;
    }
    return deliver(ok && taken && idle, capture_result);
}

bool TARVIK_API_PGM::sdm2mm_read(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_result) {
    TARVIK_ASSERT((pl.size() == 4));
    TARVIK_ASSERT(pl.at(0)->is_bool_array());
    TARVIK_ASSERT(pl.at(1)->is_bool_array());
    TARVIK_ASSERT(pl.at(2)->is_bool_array());
    TARVIK_ASSERT(pl.at(3)->is_dword());
    const u32 address = pl[0]->get_dword();
    const u32 expected = pl[1]->get_dword();
    const u32 mask = pl[2]->get_dword();
    const u32 polls = sdm2mm_poll_count(pl[3]->get_dword());

    SDM2MM_CAPTURE c;
    bool ok = true;
    // The read request, again while the device was busy and refused it. The first request's
    // capture tells nothing about that request, so it is always made twice.
    bool requested = false;
    for (u32 pass = 0; ok && pass < polls && !requested; ++pass) {
        ok = sdm2mm_scan(TARVIK_SDM2MM_OP_READ_ADDR, true, address, c.busy, c.refused, c.word);
        if (!ok || pass == 0) continue;
        if (!c.busy) {
            requested = true;
        } else {
            ok = sdm2mm_scan(TARVIK_SDM2MM_OP_CONTROL, true, 0, c.busy, c.refused, c.word);
            requested = ok && !c.refused;
        }
    }
    bool idle = false;
    for (u32 left = polls; ok && requested && left > 0 && !idle; --left) {
        ok = sdm2mm_scan(TARVIK_SDM2MM_OP_CONTROL, false, 0, c.busy, c.refused, c.word);
        idle = ok && !c.busy;
    }
    return deliver(ok && idle && (c.word & mask) == (expected & mask), capture_result);
}

// ---------------------------------------------------------------------------------------------
// The program-data stream

bool TARVIK_API_PGM::send_vtx_program_data(const u8* bv, u32 bv_size, u32 timeout_us, bool from_flash, u32,
                                           TARVIK_PARAM*, bool report_progress) {
    TARVIK_ASSERT(bv_size > 0 && bv != NULL);

    // The device counts 32-bit words, so a partial last word could never be seen arriving: it goes
    // out padded with zeros.
    const u64 total = (u64{bv_size} + 3) & ~u64{3};
    const u32 polling_us = TARVIK_COMMANDS::get_program_polling_us();
    const bool full = cfg_is_on("pgm_qv_enable_send_full_prog_data", false) != 0;
    const u32 poll_count = TARVIK_COMMANDS::get_program_poll_count(timeout_us);
    tarvik_debug_printf(2, "sending %s ...", from_flash ? "flash data" : "bitstream");
    tarvik_debug_printf(2, "program polling time: %d us", static_cast<int>(polling_us));

    // The first block goes out whole whatever the maximum: the maximum bounds the doubling only.
    u64 block = std::min(full ? total : PROGRAM_FIRST_BLOCK, PROGRAM_MAX_BLOCK);
    u64 max_block = total;
    // Below one word the setting means nothing; the data size is the default.
    const int max_setting = cfg_get_int_value("pgm_qv_max_prog_block_size", 0);
    if (max_setting >= static_cast<int>(PROGRAM_MIN_BLOCK) && static_cast<u32>(max_setting) != bv_size) {
        const u64 setting = static_cast<u64>(max_setting);
        if (setting >= block) {
            max_block = round_down(setting, block);
            tarvik_debug_printf(2, "maximum program block size set to %d bytes (by INI)", static_cast<int>(max_block));
        } else {
            // Blocks stay whole words.
            max_block = round_down(setting, PROGRAM_MIN_BLOCK);
        }
    }
    max_block = std::min(max_block, PROGRAM_MAX_BLOCK);

    bool result = false;
    bool stall_remembered = false;
    bool sent = false;
    // A block the device refused ends the stream after one more status read, which tells why.
    bool send_failed = false;
    // The most the device has credited: a count that falls back and climbs again is no progress,
    // or a device that keeps losing what it took would hold the stream forever.
    u64 most_accepted = 0;
    // What the stream has reported: a count that falls back, or the padding of a partial last
    // word, must not move the report back or past the end.
    u32 reported = 0;
    u32 polls = poll_count;
    TARVIK_SDM_PROGRAM_WORD status;
    for (u32 pass = 0;; ++pass) {
        // The first request resets stall, error and count; later ones acknowledge a stall.
        TARVIK_SDM_PROGRAM_WORD request;
        if (pass == 0) {
            request.stall = 1;
            request.error = 1;
            request.count = 1;
        } else if (status.stall && status.field5 == 0) {
            request.stall = 1;
        }
        u8 request_bits[FIFO_WORD_BYTES] = {};
        u8 status_bits[FIFO_WORD_BYTES] = {};
        request.pack(request_bits, 0);
        if (!scan(true, true, PROGRAM_RUN_TEST, PROGRAM_RUN_TEST, JAPI_INSTR_PROGRAM_STATUS,
                  TARVIK_SDM_PROGRAM_WORD_BITS, request_bits, TARVIK_SDM_PROGRAM_WORD_BITS, status_bits,
                  TARVIK_SDM_PROGRAM_WORD_BITS, 0))
            break;
        status.unpack(status_bits);
        // The first scan captures the status before its own request resets the count: the count
        // it shows is an earlier run's, and trusting it would end this stream before it began or
        // start it past its first bytes.
        const u64 accepted = pass == 0 ? 0 : u64{status.count} * 4;

        // A device that credits more than it was given has lost track of the stream.
        if (status.error || accepted > total) {
            if (!status.error)
                tarvik_debug_printf(2, "device credited %u bytes of %u", static_cast<unsigned>(accepted), bv_size);
            post_and_delete(make_ETARVIK_PROGRAM_CHAIN_RESP_ERROR());
            break;
        }
        if (send_failed || m_callback.is_cancelled()) break;

        // The time-out runs while the device makes no progress: stalled, or taking nothing of a block.
        const bool progress = sent && accepted > most_accepted;
        if (progress) polls = poll_count;
        if (status.stall) {
            stall_remembered = true;
            add_program_chain_record(true, static_cast<u32>(accepted), 0);
        }
        if (status.stall || (sent && !progress)) {
            if (--polls == 0) {
                post_and_delete(make_ETARVIK_PROGRAM_CHAIN_NO_RESP());
                break;
            }
        }
        if (!status.stall && accepted == total) {
            result = true;
            if (report_progress) {
                m_callback.report(99);
                set_last_percent(99);
            }
            break;
        }

        if (pass > 0) {
            if (stall_remembered) {
                stall_remembered = false;
                block = std::max(PROGRAM_MIN_BLOCK, round_down(block / 2, PROGRAM_MIN_BLOCK));
            } else if (total - accepted > block) {
                // A pass that follows a stall's acknowledgement shows no new count, though the
                // device took the block before it: growing only on fresh progress would let every
                // stall halve the block for good, down to single words.
                block = std::min(block * 2, max_block);
            }
        }
        const u64 n = std::min(total - accepted, block);
        if (n > 0) {
            add_program_chain_record(false, static_cast<u32>(accepted), static_cast<u32>(n));
            const u32 bits = TARVIK_SDM_PROGRAM_BLOCK::get_bit_count(static_cast<u32>(n));
            // The block is composed where the engine shifts it from: the prefix, the data (zeros
            // past its end), and the bit after it, bit 0 of the next data byte.
            const auto fill = [bv, bv_size, accepted, n](u8* out, size_t) {
                TARVIK_SDM_PROGRAM_BLOCK::write_prefix(out);
                u8* const block_data = out + TARVIK_SDM_PROGRAM_BLOCK::PREFIX_N_BYTES;
                const u64 from_data = std::min<u64>(n + 1, bv_size - accepted);
                std::memcpy(block_data, bv + accepted, static_cast<size_t>(from_data));
                std::memset(block_data + from_data, 0, static_cast<size_t>(n + 1 - from_data));
            };
            if (!scan_filled(true, true, PROGRAM_RUN_TEST, PROGRAM_RUN_TEST, JAPI_INSTR_PROGRAM, bits, fill, bits,
                             nullptr, 0, 0))
                send_failed = true;
            sent = true;
        }
        most_accepted = std::max(most_accepted, accepted);

        engine_delay(polling_us);
        if (report_progress) {
            // 100 is the action's end; the data all in is 99.
            reported = std::max(reported, static_cast<u32>(std::min<u64>(accepted * 100 / bv_size, 99)));
            m_callback.report(reported);
            set_last_percent(reported);
        }
    }
    return result;
}
