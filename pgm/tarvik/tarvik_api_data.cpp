/*
 * Serves a flash-programming algorithm's API calls by reading and writing its typed parameters
 * (dwords, bools, bit arrays, command and response lists). It draws data from the target element
 * chosen by the algorithm's device index: its flash images, fuse banks and key. Little-endian data
 * words go into mailbox commands and expected responses; word 0 of each record is the header, so
 * data index i lands at word i + 1. Most calls return true and catch bad input with asserts. The
 * page CRCs are built one page per get_flash_crc call and compared by check_crc, which also clears
 * the expected and mask tables for the next round.
 */
#include "tarvik_api_data.h"

#include <array>
#include <cstring>

#include "prg_shared.h"
#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// The mailbox header counts data words in an 11-bit field.
constexpr u32 MAX_PACKET_LENGTH = 0x7FF;
// The page CRC table of get_flash_crc and check_crc: 512 pages of two bytes.
constexpr u32 CRC_PAGES = 512;
// 512 pages times 2 bytes gives 1024 bytes, the least size check_crc accepts for each of its three
// bit arrays.
constexpr u32 CRC_TABLE_BYTES = CRC_PAGES * 2;
// Operations of get_flash_crc.
constexpr u32 CRC_VERIFY = TARVIK_DB_F_OP_VERIFY;
constexpr u32 CRC_BLANKCHECK = TARVIK_DB_F_OP_BLANKCHECK;

// Reads element 0 of a dword parameter; callers assert the type first.
u32 dword_of(const TARVIK_PARAM* p) { return p->get_dword(0); }

// Bytes of a bit array's buffer.
u64 array_bytes(const TARVIK_PARAM* p) { return (u64{p->get_bool_array().m_n_bits} + 7) / 8; }

// Where words land: data words of one command or one expected response, after the header.
TARVIK_SDM_COMMAND* the_command(TARVIK_PARAM* p_cmds, u32 cmd_index) {
    // Asserts the parameter holds commands and that cmd_index is inside the list, then hands out a
    // pointer into the list's storage. The pointer is only good until that list is next resized.
    TARVIK_ASSERT(p_cmds && p_cmds->is_commands());
    TARVIK_COMMANDS* const cmds = p_cmds->get_commands();
    TARVIK_ASSERT(cmds);
    TARVIK_ASSERT(cmd_index < cmds->get_cmd_list()->size());
    return &(*cmds->get_cmd_list())[cmd_index];
}

// Mirrors the_command for expected responses, with the same bounds check and the same pointer
// lifetime.
TARVIK_SDM_RESPONSE* the_response(TARVIK_PARAM* p_resps, u32 resp_index) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses());
    TARVIK_RESPONSES* const resps = p_resps->get_responses();
    TARVIK_ASSERT(resps);
    TARVIK_ASSERT(resp_index < resps->get_resp_list()->size());
    return &(*resps->get_resp_list())[resp_index];
}

// The single command or response that fuse and key data go to.
TARVIK_SDM_COMMAND* the_single_command(TARVIK_PARAM* p_cmds) {
    // Fuse and key calls take no command index, so the list must hold exactly one command.
    TARVIK_ASSERT(p_cmds && p_cmds->is_commands());
    TARVIK_COMMANDS* const cmds = p_cmds->get_commands();
    TARVIK_ASSERT(cmds && cmds->get_cmd_list()->size() == 1);
    return &cmds->get_cmd_list()->front();
}

TARVIK_SDM_RESPONSE* the_single_response(TARVIK_PARAM* p_resps) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses());
    TARVIK_RESPONSES* const resps = p_resps->get_responses();
    TARVIK_ASSERT(resps && resps->get_resp_list()->size() == 1);
    return &resps->get_resp_list()->front();
}

// Data words data_index .. data_index + word_count - 1 are words data_index + 1 ... of the record.
void check_word_range(size_t n_words, u32 data_index, u64 word_count) {
    // Example: 5 words (header plus 4), data_index 1 and word_count 3 give 1 + 1 + 3 = 5 <= 5, so
    // words 2 to 4 are written. The u64 sum cannot wrap for large indices.
    TARVIK_ASSERT(u64{data_index} + 1 + word_count <= n_words);
}

// Writes little-endian words from `bytes` (4 per word) into data words of a command or response.
void put_words(TARVIK_SDM_COMMAND* cmd, u32 data_index, const u8* bytes, u32 word_count) {
    // `bytes` must hold at least 4 * word_count bytes; only the word range is checked here.
    check_word_range(cmd->get_words()->size(), data_index, word_count);
    for (u32 i = 0; i < word_count; ++i)
        (*cmd->get_words())[size_t(data_index) + 1 + i].word = TARVIK_UTIL::read_le32(bytes + 4 * size_t(i));
}

// The response's valid and end-of-packet bits stay as they are.
void put_words(TARVIK_SDM_RESPONSE* resp, u32 data_index, const u8* bytes, u32 word_count) {
    // set_word is used rather than writing .word directly, so the response's other bits are left
    // as they are.
    check_word_range(resp->get_words()->size(), data_index, word_count);
    for (u32 i = 0; i < word_count; ++i)
        (*resp->get_words())[size_t(data_index) + 1 + i].set_word(TARVIK_UTIL::read_le32(bytes + 4 * size_t(i)));
}

// n_bytes of the flash image from `address`; the bytes a partial last word lacks read 0xFF.
std::vector<u8> flash_bytes(TARVIK_FLASH_INFO* flash, u64 address, u64 n_bytes) {
    std::vector<u8> bytes;
    // An empty request returns before the image lookup, so a zero length never asserts on a
    // missing image.
    if (n_bytes == 0) return bytes;
    const u8* const data = flash->get_bv_from_address(address);
    const u64 available = data ? flash->get_bv_n_bytes_from_address(address) : 0;
    // The available byte count is rounded up to whole words: 6 bytes gives 8, so a request of 8
    // passes and one of 9 asserts.
    const u64 available_words = (available + 3) / 4 * 4;
    TARVIK_ASSERT(data != NULL && n_bytes <= available_words);
    // The buffer starts as all 0xFF and only the bytes the image has are copied over it. With 6
    // available and 8 asked, bytes 6 and 7 stay 0xFF.
    bytes.assign(static_cast<size_t>(n_bytes), 0xFF);
    std::memcpy(bytes.data(), data, static_cast<size_t>(n_bytes < available ? n_bytes : available));
    return bytes;
}

const std::array<u16, 256>& crc16_table() {
    // The table is built once, on first use, and the static local makes that first build
    // thread-safe. Each entry is byte i shifted to the top and put through eight MSB-first steps
    // with polynomial 0x1021.
    static const std::array<u16, 256> table = [] {
        std::array<u16, 256> t{};
        for (u32 i = 0; i < 256; ++i) {
            u16 crc = static_cast<u16>(i << 8);
            for (int k = 0; k < 8; ++k) crc = static_cast<u16>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            t[i] = crc;
        }
        return t;
    }();
    return table;
}

}  // namespace

// The algorithm object is borrowed, not owned; every flash, fuse and key lookup goes through it.
TARVIK_API_DATA::TARVIK_API_DATA(TARVIK* algo) : m_algo(algo) { TARVIK_ASSERT(algo); }

TARVIK_API_DATA::~TARVIK_API_DATA() = default;

TARVIK_ELEMENT* TARVIK_API_DATA::target_element() const {
    TARVIK_ASSERT(m_algo->elements());
    // The algorithm's device index chooses which element supplies flash, fuse and key data.
    TARVIK_ELEMENT* const element = TARVIK::get_element(m_algo->elements(), m_algo->device_index());
    TARVIK_ASSERT(element);
    return element;
}

TARVIK_FLASH_INFO* TARVIK_API_DATA::flash_info(u32 flash_index) const {
    TARVIK_ELEMENT* const element = target_element();
    TARVIK_ASSERT(flash_index < element->get_flash_count());
    TARVIK_FLASH_INFO* const flash = element->get_flash_info(flash_index);
    TARVIK_ASSERT(flash);
    return flash;
}

bool TARVIK_API_DATA::deliver(bool outcome, TARVIK_PARAM* capture_result) {
    // With no capture parameter, the outcome itself is the call's result. With one, the outcome is
    // stored in that writable bool and the call reports success whatever the outcome was.
    if (!capture_result) return outcome;
    TARVIK_ASSERT(capture_result->get_type() == TARVIK_PARAM_TYPE_BOOL && !capture_result->is_static());
    capture_result->set_bool(outcome);
    return true;
}

void TARVIK_API_DATA::not_supported(const char* operation) const {
    // Back-ends that lack an operation call this; it raises an internal error instead of
    // returning.
    TARVIK_INTERNAL_ERROR("%s is not supported by this back-end", operation);
}

// ---------------------------------------------------------------------------------------------
// Variables and conditions

void TARVIK_API_DATA::assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) {
    TARVIK_ASSERT(d && s);
    // PARAM::assign takes the bit count before the two offsets, unlike this method's argument
    // order.
    d->assign(s, n_bits, d_offset, s_offset);
}

void TARVIK_API_DATA::assign(TARVIK_PARAM* d, TARVIK_PARAM* s) {
    TARVIK_ASSERT(d && s);
    d->assign(s);
}

void TARVIK_API_DATA::set_bool(TARVIK_PARAM* d, bool value) {
    TARVIK_ASSERT(d && d->is_bool());
    d->set_bool(value);
}

void TARVIK_API_DATA::set_dword(TARVIK_PARAM* d, u32 value) {
    TARVIK_ASSERT(d && d->is_dword());
    // Writes element 0 only, as every dword write in this file does.
    d->set_dword(value, 0);
}

bool TARVIK_API_DATA::compare_params(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask) {
    // The mask is used for dwords and bit arrays; bools are compared without it. Any other type is
    // an internal error.
    switch (p1->get_type()) {
    case TARVIK_PARAM_TYPE_DWORD: return p1->compare_dword(p2, mask);
    case TARVIK_PARAM_TYPE_BOOL: return p1->compare_bool(p2);
    case TARVIK_PARAM_TYPE_BOOL_ARRAY: return p1->compare_bool_array(p2, mask);
    default: TARVIK_INTERNAL_ERROR("Found unsupported param type in if_state API");
    }
}

// op_list[i] is the result each pair must give (true for equal, false for unequal); the method is
// true only when every pair matches its entry. Empty lists give true. Only dwords and bools are
// allowed here, and dwords are compared with no mask.
bool TARVIK_API_DATA::decide_all(const std::vector<TARVIK_PARAM*>& pl_1, const std::vector<TARVIK_PARAM*>& p1_2,
                                 const std::vector<bool>& op_list) {
    for (size_t i = 0; i < pl_1.size(); ++i) {
        TARVIK_PARAM* const a = pl_1[i];
        TARVIK_PARAM* const b = p1_2[i];
        TARVIK_ASSERT(a && b && a->get_type() == b->get_type());
        bool equal = false;
        if (a->is_dword())
            equal = a->compare_dword(b, nullptr);
        else if (a->is_bool())
            equal = a->compare_bool(b);
        else
            TARVIK_INTERNAL_ERROR("Found unsupported param type in if_state API");
        if (equal != op_list[i]) return false;
    }
    return true;
}

bool TARVIK_API_DATA::call_branch(const std::string& name, std::vector<TARVIK_PARAM*> params) {
    // An empty name means there is no branch to run, which counts as success.
    if (name.empty()) return true;
    return m_algo->do_func(name, std::move(params));
}

bool TARVIK_API_DATA::call_branch(bool take_true, const std::string& name_for_true,
                                  std::vector<TARVIK_PARAM*> params_for_true, const std::string& name_for_false,
                                  std::vector<TARVIK_PARAM*> params_for_false) {
    return take_true ? call_branch(name_for_true, std::move(params_for_true))
                     : call_branch(name_for_false, std::move(params_for_false));
}

// Builds the parameter list a loop body gets: the new counter first, then the done flag if one was
// given, then s_pl. d_pl is only checked for matching size. index selects pl[index + 1] as a
// second place for the counter; 0xFFFFFFFF means there is none.
TARVIK_API_DATA::LOOP_FRAME TARVIK_API_DATA::loop_frame(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step,
                                                        const std::vector<TARVIK_PARAM*>& d_pl,
                                                        const std::vector<TARVIK_PARAM*>& s_pl, u32 index,
                                                        TARVIK_PARAM* done_flag) {
    TARVIK_ASSERT(d_pl.size() == s_pl.size());
    TARVIK_ASSERT(start && start->is_dword() && end && end->is_dword() && step && step->is_dword());
    TARVIK_ASSERT(!done_flag || done_flag->is_bool());
    LOOP_FRAME loop;
    loop.first = start->get_dword(0);
    loop.last = end->get_dword(0);
    loop.increment = step->get_dword(0);
    // A loop that never advances would never end.
    TARVIK_ASSERT(loop.increment != 0);

    // A fresh non-static dword, starting at 0, serves as the loop counter.
    loop.counter = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    // Two extra slots are reserved: one for the counter and one for the optional done flag.
    loop.pl.reserve(s_pl.size() + 2);
    loop.pl.push_back(loop.counter);
    if (done_flag) loop.pl.push_back(done_flag);
    loop.pl.insert(loop.pl.end(), s_pl.begin(), s_pl.end());
    // The counter goes into a dword, or into the first 32 bits of a bit array (a data word the
    // loop steps through), as the JAM program's bit assignment puts it there.
    if (index != 0xFFFFFFFF)
        TARVIK_ASSERT(u64{index} + 1 < loop.pl.size() &&
                      (loop.pl[size_t(index) + 1]->is_dword() ||
                       (loop.pl[size_t(index) + 1]->is_bool_array() &&
                        loop.pl[size_t(index) + 1]->get_bool_array().m_n_bits >= 32)));
    loop.index = index;
    return loop;
}

void TARVIK_API_DATA::LOOP_FRAME::set_counter(u64 i) const {
    // The value is cut to 32 bits, so a u64 counter of 2^32 + 5 is written as 5.
    counter->set_dword(static_cast<u32>(i), 0);
    // Writing a dword into a bit array of at least 32 bits is what the assert in loop_frame allows
    // for.
    if (index != 0xFFFFFFFF) pl[size_t(index) + 1]->set_dword(static_cast<u32>(i), 0);
}

bool TARVIK_API_DATA::if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask,
                                      TARVIK_PARAM* param_dest, TARVIK_PARAM* param_for_true,
                                      TARVIK_PARAM* param_for_false) {
    TARVIK_ASSERT(p1 && p2);
    TARVIK_ASSERT(p1->get_type() == p2->get_type() && param_dest && (param_for_true || param_for_false));
    const bool equal = compare_params(p1, p2, mask);
    // When the chosen source is null nothing is assigned, and the comparison result is returned
    // instead of true.
    TARVIK_PARAM* const source = equal ? param_for_true : param_for_false;
    if (!source) return equal;
    assign(param_dest, source);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Command and response buffers

bool TARVIK_API_DATA::init_commands(TARVIK_PARAM* p_cmds, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code,
                                    u32 mode, u32 fill_word) {
    TARVIK_ASSERT(p_cmds && p_cmds->is_commands());
    TARVIK_ASSERT(p_length && p_length->is_dword());
    TARVIK_COMMANDS* const cmds = p_cmds->get_commands();
    TARVIK_ASSERT(cmds);
    const u32 length = dword_of(p_length);
    TARVIK_ASSERT(length <= MAX_PACKET_LENGTH);
    // Any earlier commands are dropped, so the list then holds exactly one command built from
    // these fields.
    cmds->get_cmd_list()->clear();
    cmds->get_cmd_list()->push_back(TARVIK_SDM_COMMAND(client, id, length, code, mode, fill_word));
    return true;
}

bool TARVIK_API_DATA::set_command_word(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, TARVIK_PARAM* value) {
    TARVIK_ASSERT(value && value->is_dword());
    TARVIK_SDM_COMMAND* const cmd = the_command(p_cmds, cmd_index);
    // data_index counts from the first data word, so word 0 (the header) can never be written this
    // way.
    TARVIK_ASSERT(u64{data_index} + 1 < cmd->get_words()->size());
    (*cmd->get_words())[size_t(data_index) + 1].word = dword_of(value);
    return true;
}

bool TARVIK_API_DATA::init_responses(TARVIK_PARAM* p_resps, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code,
                                     u32 fill_word, u32 mask) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses());
    TARVIK_ASSERT(p_length && p_length->is_dword());
    TARVIK_RESPONSES* const resps = p_resps->get_responses();
    TARVIK_ASSERT(resps);
    const u32 length = dword_of(p_length);
    TARVIK_ASSERT(length <= MAX_PACKET_LENGTH);
    // Like init_commands, this leaves exactly one expected response.
    resps->get_resp_list()->clear();
    resps->get_resp_list()->push_back(TARVIK_SDM_RESPONSE(client, id, length, code, fill_word, mask));
    return true;
}

bool TARVIK_API_DATA::set_response_word(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, TARVIK_PARAM* value,
                                        TARVIK_PARAM* mask) {
    // Either argument may be null, but not both; a null one leaves its half of the word unchanged.
    TARVIK_ASSERT(value || mask);
    TARVIK_ASSERT(!value || value->is_dword());
    TARVIK_ASSERT(!mask || mask->is_dword());
    TARVIK_SDM_RESPONSE* const resp = the_response(p_resps, resp_index);
    TARVIK_ASSERT(u64{data_index} + 1 < resp->get_words()->size());
    TARVIK_SDM_SCAN_WORD& word = (*resp->get_words())[size_t(data_index) + 1];
    if (value) word.set_word(dword_of(value));
    if (mask) word.set_mask(dword_of(mask));
    return true;
}

bool TARVIK_API_DATA::get_response_length(TARVIK_PARAM* capture_resps, TARVIK_PARAM* length) {
    TARVIK_ASSERT(capture_resps && capture_resps->is_responses());
    TARVIK_ASSERT(length && length->is_dword());
    // The length starts at 0, so a missing or empty list, or a header-only response, reports 0.
    length->set_dword(0, 0);
    const TARVIK_RESPONSES* const resps = capture_resps->get_responses();
    if (!resps || resps->get_resp_list()->empty()) return true;
    // Only the first response is measured. Its header word is not counted, so 9 words give a
    // length of 8.
    const size_t n = resps->get_resp_list()->front().get_words()->size();
    if (n > 1) length->set_dword(static_cast<u32>(n - 1), 0);
    return true;
}

bool TARVIK_API_DATA::get_response_word(TARVIK_PARAM* capture_resps, u32 index, TARVIK_PARAM* value) {
    TARVIK_ASSERT(capture_resps && capture_resps->is_responses());
    TARVIK_ASSERT(value && value->is_dword());
    // 0xFFFFFFFF is the result when there is no response or the index is past its last data word.
    value->set_dword(0xFFFFFFFF, 0);
    const TARVIK_RESPONSES* const resps = capture_resps->get_responses();
    if (!resps || resps->get_resp_list()->empty()) return true;
    const std::vector<TARVIK_SDM_SCAN_WORD>& words = *resps->get_resp_list()->front().get_words();
    if (words.size() > u64{index} + 1) value->set_dword(words[size_t(index) + 1].get_word(), 0);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

bool TARVIK_API_DATA::add(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    TARVIK_ASSERT(result && result->is_dword() && p1 && p1->is_dword() && p2 && p2->is_dword());
    // All of these dword operations wrap modulo 2^32, as u32 arithmetic does.
    result->set_dword(dword_of(p1) + dword_of(p2), 0);
    return true;
}

bool TARVIK_API_DATA::subtract(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    TARVIK_ASSERT(result && result->is_dword() && p1 && p1->is_dword() && p2 && p2->is_dword());
    result->set_dword(dword_of(p1) - dword_of(p2), 0);
    return true;
}

bool TARVIK_API_DATA::multiply(TARVIK_PARAM* result, TARVIK_PARAM* multiplicand, TARVIK_PARAM* multiplier) {
    TARVIK_ASSERT(result && result->is_dword() && multiplicand && multiplicand->is_dword() && multiplier &&
                  multiplier->is_dword());
    result->set_dword(dword_of(multiplicand) * dword_of(multiplier), 0);
    return true;
}

// The SD/MMC engine divides by sizes a card reports: a zero there must not bring the host down.
bool TARVIK_API_DATA::divide(TARVIK_PARAM* result, TARVIK_PARAM* dividend, TARVIK_PARAM* divisor) {
    TARVIK_ASSERT(result && result->is_dword() && dividend && dividend->is_dword() && divisor &&
                  divisor->is_dword());
    // Returns false with a result of 0 instead of dividing, and logs the dividend at debug level
    // 2.
    if (dword_of(divisor) == 0) {
        tarvik_debug_printf(2, "divide: %u divided by 0 gives 0", dword_of(dividend));
        result->set_dword(0, 0);
        return false;
    }
    result->set_dword(dword_of(dividend) / dword_of(divisor), 0);
    return true;
}

bool TARVIK_API_DATA::bit_or(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    TARVIK_ASSERT(result && result->is_dword() && p1 && p1->is_dword() && p2 && p2->is_dword());
    result->set_dword(dword_of(p1) | dword_of(p2), 0);
    return true;
}

bool TARVIK_API_DATA::modulo(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    TARVIK_ASSERT(result && result->is_dword() && p1 && p1->is_dword() && p2 && p2->is_dword());
    // Handles a zero divisor the same way divide does: a result of 0, a return of false and a
    // debug-level-2 log.
    if (dword_of(p2) == 0) {
        tarvik_debug_printf(2, "modulo: %u modulo 0 gives 0", dword_of(p1));
        result->set_dword(0, 0);
        return false;
    }
    result->set_dword(dword_of(p1) % dword_of(p2), 0);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Flash data

bool TARVIK_API_DATA::get_flash_start_address(TARVIK_PARAM* start_address, u32 flash_index) {
    TARVIK_ASSERT(start_address && start_address->is_dword());
    // Flash addresses are 32-bit here, so the address is stored as a u32 in the dword.
    start_address->set_dword(flash_info(flash_index)->get_start_address(), 0);
    return true;
}

bool TARVIK_API_DATA::get_flash_end_address(TARVIK_PARAM* end_address, u32 flash_index) {
    TARVIK_ASSERT(end_address && end_address->is_dword());
    end_address->set_dword(flash_info(flash_index)->get_end_address(), 0);
    return true;
}

bool TARVIK_API_DATA::get_flash_partition_start_address(TARVIK_PARAM* start_address, TARVIK_PARAM* partition_index,
                                                        u32 flash_index) {
    TARVIK_ASSERT(start_address && start_address->is_dword());
    TARVIK_ASSERT(partition_index && partition_index->is_dword());
    TARVIK_FLASH_INFO* const flash = flash_info(flash_index);
    const u32 partition = dword_of(partition_index);
    TARVIK_ASSERT(partition < flash->get_partition_count());
    start_address->set_dword(flash->get_partition_address(partition), 0);
    return true;
}

bool TARVIK_API_DATA::get_flash_partition_end_address(TARVIK_PARAM* end_address, TARVIK_PARAM* partition_index,
                                                      u32 flash_index) {
    TARVIK_ASSERT(end_address && end_address->is_dword());
    TARVIK_ASSERT(partition_index && partition_index->is_dword());
    TARVIK_FLASH_INFO* const flash = flash_info(flash_index);
    const u32 partition = dword_of(partition_index);
    TARVIK_ASSERT(partition < flash->get_partition_count());
    // Integer division: a data unit of 4 and an address step of 1 give a ratio of 4, and a step
    // larger than the unit gives 0, which the assert rejects.
    const u32 ratio = flash->get_data_count_size() / flash->get_address_step_size();
    TARVIK_ASSERT(ratio != 0);
    // The partition's size is counted in data units, its address in address steps.
    end_address->set_dword(flash->get_partition_address(partition) + flash->get_partition_size(partition) * ratio, 0);
    return true;
}

bool TARVIK_API_DATA::get_flash_data_count(TARVIK_PARAM* data_count, u32 flash_index, TARVIK_PARAM* end_address,
                                           TARVIK_PARAM* start_address, TARVIK_PARAM* max_data_count) {
    TARVIK_ASSERT(data_count && data_count->is_dword());
    TARVIK_ASSERT(end_address && end_address->is_dword());
    TARVIK_ASSERT(start_address && start_address->is_dword());
    TARVIK_ASSERT(max_data_count && max_data_count->is_dword());
    TARVIK_FLASH_INFO* const flash = flash_info(flash_index);
    const u32 ratio = flash->get_data_count_size() / flash->get_address_step_size();
    TARVIK_ASSERT(ratio != 0);
    const u32 end = dword_of(end_address);
    const u32 start = dword_of(start_address);
    // A range that ends before it starts holds nothing (rather than wrapping round to almost 2^32).
    u32 n = end > start ? end - start : 0;
    // The address span becomes data units: 0x1400 - 0x1000 = 0x400 with a ratio of 4 gives 0x100,
    // then the result is capped at max_data_count.
    if (ratio > 1) n /= ratio;
    const u32 max = dword_of(max_data_count);
    data_count->set_dword(n < max ? n : max, 0);
    return true;
}

bool TARVIK_API_DATA::get_flash_bypass_data(TARVIK_PARAM* result, u32 flash_index, TARVIK_PARAM* flash_address,
                                            TARVIK_PARAM* data_count) {
    TARVIK_ASSERT(result && result->is_bool());
    TARVIK_ASSERT(flash_address && flash_address->is_dword());
    TARVIK_ASSERT(data_count && data_count->is_dword());
    TARVIK_FLASH_INFO* const flash = flash_info(flash_index);
    // The 32-bit address is widened for the flash lookups.
    const u64 address = dword_of(flash_address);
    // Without image data there the range is not known to be blank.
    if (!flash->get_bv_from_address(address)) {
        result->set_bool(false);
        return true;
    }
    // The length is data_count times the data unit size, padded to 0xFF past the image as
    // flash_bytes does. A count of 0 gives no bytes, so the range reads as blank.
    const std::vector<u8> bytes = flash_bytes(flash, address, u64{dword_of(data_count)} * flash->get_data_count_size());
    bool blank = true;
    for (u8 b : bytes) {
        if (b != 0xFF) {
            blank = false;
            break;
        }
    }
    result->set_bool(blank);
    return true;
}

bool TARVIK_API_DATA::get_flash_data(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, u32 flash_index,
                                     TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(flash_address && flash_address->is_dword());
    TARVIK_ASSERT(word_count && word_count->is_dword());
    TARVIK_SDM_COMMAND* const cmd = the_command(p_cmds, cmd_index);
    const u32 n = dword_of(word_count);
    // The destination range is checked before the flash is read, so a bad index asserts before any
    // data is copied.
    check_word_range(cmd->get_words()->size(), data_index, n);
    // Bytes are word_count * 4, done in u64 so large counts cannot wrap.
    const std::vector<u8> bytes = flash_bytes(flash_info(flash_index), dword_of(flash_address), u64{n} * 4);
    put_words(cmd, data_index, bytes.data(), n);
    return true;
}

bool TARVIK_API_DATA::get_flash_data_to_responses(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index,
                                                  u32 flash_index, TARVIK_PARAM* flash_address,
                                                  TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(flash_address && flash_address->is_dword());
    TARVIK_ASSERT(word_count && word_count->is_dword());
    TARVIK_SDM_RESPONSE* const resp = the_response(p_resps, resp_index);
    const u32 n = dword_of(word_count);
    // Same order as get_flash_data: the response range is checked before the flash read, and then
    // the words are written into the expected response.
    check_word_range(resp->get_words()->size(), data_index, n);
    const std::vector<u8> bytes = flash_bytes(flash_info(flash_index), dword_of(flash_address), u64{n} * 4);
    put_words(resp, data_index, bytes.data(), n);
    return true;
}

bool TARVIK_API_DATA::get_flash_sha(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                                    std::vector<TARVIK_PARAM*> pl) {
    // The response list must be writable, since the digest goes into its words.
    TARVIK_ASSERT(p_resps && p_resps->is_responses() && !p_resps->is_static());
    TARVIK_ASSERT(pl.size() == 5);
    for (const TARVIK_PARAM* p : pl) TARVIK_ASSERT(p && p->is_dword());
    // pl[0] is the address, pl[1] is the length in words, pl[2] is the source, and pl[4] is the
    // digest size in bits.
    const u64 address = dword_of(pl[0]);
    const u64 n_bytes = u64{dword_of(pl[1])} * 4;
    const u32 source = dword_of(pl[2]);
    const u32 sha = dword_of(pl[4]);
    TARVIK_ASSERT(sha == 256 || sha == 384 || sha == 512);
    // Example: SHA-256 gives 8 digest words, and the hash call is given 256 / 8 = 32 bytes.
    const u32 digest_words = sha / 32;
    TARVIK_SDM_RESPONSE* const resp = the_response(p_resps, resp_index);
    check_word_range(resp->get_words()->size(), data_index, digest_words);

    std::vector<u8> digest;
    // Source 8 hashes the flash image. Source 4 hashes the same length of 0xFF bytes, and any
    // other source asserts.
    if (source == 8) {
        TARVIK_FLASH_INFO* const flash = flash_info(flash_index);
        const u8* const data = flash->get_bv_from_address(address);
        // Whole words straight from the image; a partial last word goes through a padded copy.
        if (data && n_bytes <= flash->get_bv_n_bytes_from_address(address)) {
            // No copy is needed when the image covers every requested byte.
            digest = PRG_SHARED::get_block_sha(data, n_bytes, sha / 8);
        } else {
            // Otherwise flash_bytes pads the missing tail with 0xFF, and asserts when more than a
            // partial last word is missing.
            const std::vector<u8> bytes = flash_bytes(flash, address, n_bytes);
            digest = PRG_SHARED::get_block_sha(bytes.data(), n_bytes, sha / 8);
        }
    } else {
        TARVIK_ASSERT(source == 4);
        const std::vector<u8> blank_data(static_cast<size_t>(n_bytes), 0xFF);
        digest = PRG_SHARED::get_block_sha(blank_data.data(), n_bytes, sha / 8);
    }
    TARVIK_ASSERT(digest.size() == size_t(sha) / 8);
    put_words(resp, data_index, digest.data(), digest_words);
    return true;
}

u16 TARVIK_API_DATA::crc16(const u8* data, size_t n_bytes, u16 crc) {
    const std::array<u16, 256>& table = crc16_table();
    // One table lookup per byte: the top byte of the CRC is XORed with the data byte to index the
    // table, and the result is XORed into the CRC shifted left by 8.
    for (size_t i = 0; i < n_bytes; ++i) crc = static_cast<u16>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

bool TARVIK_API_DATA::get_flash_crc(u32 flash_index, std::vector<TARVIK_PARAM*> pl) {
    // Eleven parameters are expected. pl[0] and pl[1] are the CRC and mask tables, pl[2] receives
    // the first page's address, pl[3] is the page counter, pl[4] to pl[7] are flags, and pl[8] to
    // pl[10] are the operation, page address and page size.
    TARVIK_ASSERT(pl.size() == 11);
    TARVIK_ASSERT(pl.at(0)->is_bool_array() && pl.at(1)->is_bool_array());
    TARVIK_ASSERT(pl.at(2)->is_dword() && pl.at(3)->is_dword());
    TARVIK_ASSERT(pl.at(4)->is_bool() && pl.at(5)->is_bool() && pl.at(6)->is_bool() && pl.at(7)->is_bool());
    TARVIK_ASSERT(pl.at(8)->is_dword() && pl.at(9)->is_dword() && pl.at(10)->is_dword());
    const u32 operation = dword_of(pl[8]);
    TARVIK_ASSERT(operation == CRC_VERIFY || operation == CRC_BLANKCHECK);
    TARVIK_FLASH_INFO* const flash = flash_info(flash_index);
    const u64 page_address = dword_of(pl[9]);
    const u64 page_bytes = dword_of(pl[10]);
    // The counter is the page number this call fills; each call adds one.
    const u32 counter = dword_of(pl[3]);

    // The page as the image has it; past the image's end the flash stays erased. A page the
    // image leaves blank is checked too: erase and program skip it, so old data may be there.
    std::vector<u8> page(static_cast<size_t>(page_bytes), 0xFF);
    const u8* const data = flash->get_bv_from_address(page_address);
    if (data) {
        const u64 available = flash->get_bv_n_bytes_from_address(page_address);
        std::memcpy(page.data(), data, static_cast<size_t>(page_bytes < available ? page_bytes : available));
    }

    // All four flags are cleared before the CRC work, and they are set again at the end of the
    // method.
    for (size_t i = 4; i <= 7; ++i) pl[i]->set_bool(false);
    // Only the first page records its address, taken from the page address in pl[9].
    if (counter == 0) pl[2]->set_dword(dword_of(pl[9]), 0);

    // Page n occupies bytes 2n and 2n + 1, so counter 3 needs at least 8 bytes in both tables.
    TARVIK_ASSERT(u64{counter} * 2 + 2 <= array_bytes(pl[0]) && u64{counter} * 2 + 2 <= array_bytes(pl[1]));
    // Verify reverses the bit order of each byte before the CRC. Blank check replaces every byte
    // with 0xFF, so the image content does not matter there.
    for (u8& b : page) b = operation == CRC_VERIFY ? TARVIK_UTIL::reverse_byte_bits(b) : u8(0xFF);
    const u16 crc = crc16(page.data(), page.size());
    // The low CRC byte is stored first, which matches how check_crc reads each entry back.
    const u8 crc_bytes[2] = {static_cast<u8>(crc), static_cast<u8>(crc >> 8)};
    const u8 all_ones[2] = {0xFF, 0xFF};
    // Counter 3 writes bits 48 to 63. The mask table gets all ones there, so every bit of that
    // page is compared.
    pl[0]->set_bool_array(crc_bytes, 16, counter * 16);
    pl[1]->set_bool_array(all_ones, 16, counter * 16);
    pl[3]->set_dword(counter + 1, 0);
    // The first flag is set only on page 0. The last two flags are set on page 511, one for each
    // operation.
    pl[4]->set_bool(counter == 0);
    pl[5]->set_bool(true);
    pl[6]->set_bool(operation == CRC_VERIFY && counter == CRC_PAGES - 1);
    pl[7]->set_bool(operation == CRC_BLANKCHECK && counter == CRC_PAGES - 1);
    return true;
}

bool TARVIK_API_DATA::check_crc(u32, TARVIK_PARAM* crc, TARVIK_PARAM* expected_crc, TARVIK_PARAM* crc_mask,
                                TARVIK_PARAM* crc_count, TARVIK_PARAM* error_page) {
    TARVIK_ASSERT(crc && crc->is_bool_array() && expected_crc && expected_crc->is_bool_array() && crc_mask &&
                  crc_mask->is_bool_array());
    TARVIK_ASSERT(crc_count && crc_count->is_dword() && error_page && error_page->is_dword());
    TARVIK_ASSERT(array_bytes(crc) >= CRC_TABLE_BYTES && array_bytes(expected_crc) >= CRC_TABLE_BYTES &&
                  array_bytes(crc_mask) >= CRC_TABLE_BYTES);
    const u8* const got = crc->get_bool_array().m_addr;
    const u8* const want = expected_crc->get_bool_array().m_addr;
    const u8* const mask = crc_mask->get_bool_array().m_addr;
    u32 failed = 0;
    // failed stores the page number plus one, so 0 means every page matched and page 0 failing
    // gives 1. The loop stops at the first mismatch.
    for (u32 page = 0; page < CRC_PAGES && failed == 0; ++page) {
        // Entries are 16-bit little-endian values. A mask of 0 for a page makes both sides 0, so
        // that page always matches.
        const u32 m = u32{mask[2 * page]} | u32{mask[2 * page + 1]} << 8;
        const u32 a = (u32{got[2 * page]} | u32{got[2 * page + 1]} << 8) & m;
        const u32 b = (u32{want[2 * page]} | u32{want[2 * page + 1]} << 8) & m;
        if (a != b) failed = page + 1;
    }
    error_page->set_dword(failed, 0);
    // The count of stored pages is reset to 0 whatever the outcome; the computed CRC table is left
    // unchanged.
    crc_count->set_dword(0, 0);
    // The next table starts empty.
    expected_crc->set_bool_array(false, expected_crc->get_bool_array().m_n_bits, 0);
    crc_mask->set_bool_array(false, crc_mask->get_bool_array().m_n_bits, 0);
    return failed == 0;
}

// ---------------------------------------------------------------------------------------------
// Fuse and key data

bool TARVIK_API_DATA::get_fuse_bank_count(TARVIK_PARAM* bank_count) {
    TARVIK_ASSERT(bank_count && bank_count->is_dword());
    bank_count->set_dword(target_element()->get_fuse_bank_count(), 0);
    return true;
}

namespace {
TARVIK_FUSE_BANK_INFO* fuse_bank(TARVIK_ELEMENT* element, TARVIK_PARAM* bank_index) {
    TARVIK_ASSERT(bank_index && bank_index->is_dword());
    // The bank index comes from a dword parameter and must be below the element's bank count.
    TARVIK_ASSERT(bank_index->get_dword(0) < element->get_fuse_bank_count());
    TARVIK_FUSE_BANK_INFO* const bank = element->get_fuse_bank_info(bank_index->get_dword(0));
    TARVIK_ASSERT(bank);
    return bank;
}
}  // namespace

bool TARVIK_API_DATA::get_fuse_bank_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                                         TARVIK_PARAM* row_count, TARVIK_PARAM* fuse_count,
                                         TARVIK_PARAM* write_mask_valid) {
    TARVIK_ASSERT(bank_id && bank_id->is_dword() && start_row && start_row->is_dword() && row_count &&
                  row_count->is_dword() && fuse_count && fuse_count->is_dword() && write_mask_valid &&
                  write_mask_valid->is_dword());
    const TARVIK_FUSE_BANK_INFO* const bank = fuse_bank(target_element(), bank_index);
    bank_id->set_dword(bank->get_bank(), 0);
    start_row->set_dword(bank->get_start_row(), 0);
    row_count->set_dword(bank->get_row_count(), 0);
    fuse_count->set_dword(bank->get_fuse_count(), 0);
    // The value is 1 when the bank has a non-empty write mask, otherwise 0.
    write_mask_valid->set_dword(bank->is_write_mask_empty() ? 0 : 1, 0);
    return true;
}

bool TARVIK_API_DATA::get_fuse_row_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* fuse_index, TARVIK_PARAM* bank_id,
                                        TARVIK_PARAM* start_row, TARVIK_PARAM* row_count,
                                        TARVIK_PARAM* write_mask_valid) {
    TARVIK_ASSERT(fuse_index && fuse_index->is_dword() && bank_id && bank_id->is_dword() && start_row &&
                  start_row->is_dword() && row_count && row_count->is_dword() && write_mask_valid &&
                  write_mask_valid->is_dword());
    const TARVIK_FUSE_BANK_INFO* const bank = fuse_bank(target_element(), bank_index);
    const u32 index = dword_of(fuse_index);
    // fuse_index counts fuses within the chosen bank, not across the whole element.
    TARVIK_ASSERT(index < bank->get_fuse_count());
    const TARVIK_FUSE_INFO* const fuse = bank->get_fuse_info(index);
    bank_id->set_dword(fuse->get_bank(), 0);
    start_row->set_dword(fuse->get_start_row(), 0);
    row_count->set_dword(fuse->get_row_count(), 0);
    // The write-mask flag is taken per fuse from the bank, not from the fuse record.
    write_mask_valid->set_dword(bank->is_fuse_write_mask_empty(index) ? 0 : 1, 0);
    return true;
}

namespace {
// The bank's rows [start_row, start_row + word_count), 4 bytes each, from a buffer of the bank.
const u8* fuse_rows(const TARVIK_FUSE_BANK_INFO* bank, const u8* rows, TARVIK_PARAM* start_row, u32 word_count) {
    TARVIK_ASSERT(start_row && start_row->is_dword());
    // Offset example: if the bank starts at row 10, start_row 12 begins 8 bytes into the buffer.
    // holds_rows must accept the whole requested span.
    TARVIK_ASSERT(start_row->get_dword() >= bank->get_start_row());
    TARVIK_ASSERT(bank->holds_rows(start_row->get_dword(), word_count));
    TARVIK_ASSERT(rows != NULL);
    return rows + size_t(start_row->get_dword() - bank->get_start_row()) * 4;
}
}  // namespace

bool TARVIK_API_DATA::get_fuse_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                                    TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, TARVIK_PARAM*) {
    TARVIK_ASSERT(data_index && data_index->is_dword() && word_count && word_count->is_dword());
    const TARVIK_FUSE_BANK_INFO* const bank = fuse_bank(target_element(), bank_index);
    const u32 n = dword_of(word_count);
    TARVIK_SDM_COMMAND* const cmd = the_single_command(p_cmds);
    // The data words start at data_index + 1 of the only command, and each row is read as a
    // little-endian u32.
    put_words(cmd, dword_of(data_index), fuse_rows(bank, bank->get_bv(), start_row, n), n);
    return true;
}

bool TARVIK_API_DATA::get_fuse_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index,
                                                 TARVIK_PARAM* bank_index, TARVIK_PARAM* start_row,
                                                 TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(data_index && data_index->is_dword() && word_count && word_count->is_dword());
    const TARVIK_FUSE_BANK_INFO* const bank = fuse_bank(target_element(), bank_index);
    const u32 n = dword_of(word_count);
    const u32 first = dword_of(data_index);
    TARVIK_SDM_RESPONSE* const resp = the_single_response(p_resps);
    const u8* const data = fuse_rows(bank, bank->get_bv(), start_row, n);
    // The write mask uses the same row offset as the data, so data word i and mask word i belong
    // to the same row.
    const u8* const mask = fuse_rows(bank, bank->get_write_mask(), start_row, n);
    put_words(resp, first, data, n);
    // Only the bits the write mask names are compared.
    for (u32 i = 0; i < n; ++i)
        (*resp->get_words())[size_t(first) + 1 + i].set_mask(TARVIK_UTIL::read_le32(mask + 4 * size_t(i)));
    return true;
}

namespace {
// The element's key as little-endian words; the count the engine asks for must be the key's.
const u8* key_words(TARVIK_ELEMENT* element, TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(word_count && word_count->is_dword());
    const u8* const ptr = element->get_key_bv();
    // The key size is in bytes, and a remainder is dropped: 32 bytes give 8 words.
    const u32 bv_word_size = element->get_key_bv_size() / 4;
    TARVIK_ASSERT(ptr && bv_word_size > 0);
    // The requested word count must equal the key's word count exactly, neither fewer nor more.
    TARVIK_ASSERT(word_count->get_dword() == bv_word_size);
    return ptr;
}
}  // namespace

bool TARVIK_API_DATA::get_bv_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(data_index && data_index->is_dword());
    const u8* const key = key_words(target_element(), word_count);
    // The key words go into the only command, starting at data_index + 1.
    put_words(the_single_command(p_cmds), dword_of(data_index), key, dword_of(word_count));
    return true;
}

bool TARVIK_API_DATA::get_bv_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index,
                                               TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(data_index && data_index->is_dword());
    const u8* const key = key_words(target_element(), word_count);
    TARVIK_SDM_RESPONSE* const resp = the_single_response(p_resps);
    put_words(resp, dword_of(data_index), key, dword_of(word_count));
    // The secret flag is set only after the key words have been written into the response.
    resp->set_secret(true);
    return true;
}
