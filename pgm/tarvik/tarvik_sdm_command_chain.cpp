/*
 * Builds, packs and compares the mailbox records that pass through the secure device manager's
 * FIFOs. A command turns client, id, length and code into a header word followed by argument
 * words, whose control values mark the last word, and a chain prints all of its words as hex. A
 * response word keeps its 34 value bits in five bytes. An expected response is compared with a
 * received one under per-word masks, with the header masked by get_header_mask. Commands, and
 * responses marked secret, overwrite their word storage before it is released or replaced.
 */
#include "tarvik_sdm_command_chain.h"

#include <utility>

#include "cmx_settings.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {
constexpr u32 BYTES_PER_FIFO_WORD = 5;

// Packs `count` 34-bit groups at 0, 34, 68 ... into a zeroed buffer of 5 bytes per group and
// prints it most significant byte first.
template <typename PACK>
std::string format_groups(u32 count, PACK pack) {
    // Groups are packed 34 bits apart, but the buffer is sized at five bytes each, so the trailing
    // bits stay zero: 3 groups take bits 0..101 of a 15-byte, 120-bit buffer.
    const size_t n_bytes = static_cast<size_t>(count) * BYTES_PER_FIFO_WORD;
    u8* buffer = tarvik_alloc_zeroed(n_bytes);
    TARVIK_ASSERT(buffer);
    // The callback gets the buffer, the group's bit offset and its index, and writes that group
    // only.
    for (u32 i = 0; i < count; ++i) pack(buffer, i * TARVIK_SDM_FIFO_WORD_BITS, i);
    const std::string text = TARVIK_UTIL::bytes_to_hex_string(buffer, static_cast<u32>(n_bytes * 8), 0);
    delete[] buffer;
    return text;
}
}  // namespace

// ---- command FIFO word ----

void TARVIK_SDM_WORD_ENTRY::pack(u8* buffer, u32 bit_offset) const {
    TARVIK_ASSERT(buffer);
    // ctrl is cut to two bits, so a ctrl of 7 goes on the wire as 3.
    const u64 value = static_cast<u64>(word) | static_cast<u64>(ctrl & 3) << 32;
    TARVIK_UTIL::put_bits(buffer, bit_offset, value, TARVIK_SDM_FIFO_WORD_BITS);
}

void TARVIK_SDM_WORD_ENTRY::unpack(const u8* byteData, u32 bit_offset) {
    TARVIK_ASSERT(byteData != NULL);
    const u64 value = TARVIK_UTIL::get_bits(byteData, bit_offset, TARVIK_SDM_FIFO_WORD_BITS);
    // Only the 34 bits are read, so word is the low 32 and ctrl ends up in 0..3.
    word = static_cast<u32>(value);
    ctrl = static_cast<u32>(value >> 32) & 3;
}

// ---- command ----

TARVIK_SDM_COMMAND::TARVIK_SDM_COMMAND(u32 client, u32 id, u32 length, u32 code, u32 mode,
                                       const std::vector<u32>* data) {
    // A null or empty vector gives a header-only command; in MORE mode its header is then the last
    // word, while its length field still carries the caller's `length`.
    const bool has_data = data && !data->empty();
    m_words.reserve(has_data ? data->size() + 1 : 1);
    add_word(make_header(client, id, length, code), mode, !has_data);
    if (!has_data) return;
    // In MORE mode, 2 data words give the control values MORE for the header, MORE, then LAST.
    for (size_t i = 0; i < data->size(); ++i) add_word((*data)[i], mode, i + 1 == data->size());
}

void TARVIK_SDM_COMMAND::init_fill(u32 client, u32 id, u32 length, u32 code, u32 mode, u32 fill_word) {
    m_words.reserve(static_cast<size_t>(length) + 1);
    // length 0 makes the header the last word; length 3 in MORE mode gives MORE, MORE, MORE, LAST.
    add_word(make_header(client, id, length, code), mode, length == 0);
    for (u32 i = 0; i < length; ++i) add_word(fill_word, mode, i + 1 == length);
}

void TARVIK_SDM_COMMAND::add_word(u32 word, u32 mode, bool last) {
    u32 ctrl = mode;
    // Only MORE is rewritten by position; any other mode, such as SYNC, is stored unchanged on
    // every word.
    if (mode == TARVIK_SDM_CTRL_MORE) ctrl = last ? TARVIK_SDM_CTRL_LAST : TARVIK_SDM_CTRL_MORE;
    m_words.emplace_back(ctrl, word);
}

u32 TARVIK_SDM_COMMAND::make_header(u32 client, u32 id, u32 length, u32 code) {
    return client << 28 | id << 24 | length << 12 | code;
}

void TARVIK_SDM_COMMAND::get_header(u32 header, u32& client, u32& id, u32& length, u32& code) {
    client = header >> 28;
    id = (header >> 24) & 0xF;
    length = (header >> 12) & 0x7FF;
    code = header & 0x7FF;
}

void TARVIK_SDM_COMMAND::assign_entries(const std::vector<TARVIK_SDM_WORD_ENTRY>* words) {
    TARVIK_ASSERT(words);
    // Assigning a command its own words returns early, because the wipe would otherwise erase the
    // source before the copy.
    if (words == &m_words) return;
    // The old entries are overwritten before the vector takes the new ones, because the assignment
    // may reuse or release their storage.
    wipe_words();
    m_words = *words;
}

TARVIK_SDM_COMMAND::~TARVIK_SDM_COMMAND() { wipe_words(); }

TARVIK_SDM_COMMAND& TARVIK_SDM_COMMAND::operator=(const TARVIK_SDM_COMMAND& other) {
    assign_entries(&other.m_words);
    return *this;
}

TARVIK_SDM_COMMAND& TARVIK_SDM_COMMAND::operator=(TARVIK_SDM_COMMAND&& other) noexcept {
    if (this != &other) {
        // The storage about to be replaced is wiped first. The source is cleared, so it holds no
        // entries and its destructor has nothing to wipe.
        wipe_words();
        m_words = std::move(other.m_words);
        other.m_words.clear();
    }
    return *this;
}

void TARVIK_SDM_COMMAND::wipe_words() {
    // Overwrites size() entries, not the whole capacity; clear then keeps the storage for reuse.
    TARVIK_UTIL::wipe(m_words.data(), m_words.size() * sizeof(TARVIK_SDM_WORD_ENTRY));
    m_words.clear();
}

// ---- command chain ----

u32 TARVIK_COMMANDS::get_word_count() const {
    size_t count = 0;
    // Each command counts its header plus its argument words. The sum is taken in size_t and
    // narrowed to u32.
    for (const auto& cmd : m_cmd_list) count += cmd.get_words()->size();
    return static_cast<u32>(count);
}

std::string TARVIK_COMMANDS::format_hex() const {
    std::vector<const TARVIK_SDM_WORD_ENTRY*> entries;
    entries.reserve(get_word_count());
    for (const auto& cmd : m_cmd_list) {
        // Gathering entries in chain order makes index i the i-th FIFO word: commands of 2 and 1
        // words put their words at bits 0, 34 and 68.
        for (const auto& entry : *cmd.get_words()) entries.push_back(&entry);
    }
    return format_groups(static_cast<u32>(entries.size()),
                         [&](u8* buffer, u32 offset, u32 i) { entries[i]->pack(buffer, offset); });
}

u32 TARVIK_COMMANDS::get_poll_count(u32 timeout_us) {
    return TARVIK_UTIL::ceil_div_min(timeout_us, 20000, 10);
}

u32 TARVIK_COMMANDS::get_program_polling_us() {
    const int interval = cfg_get_int_value("pgm_qv_prog_polling_us", 1000);
    // A negative interval means nothing: it takes the default.
    return interval >= 0 ? static_cast<u32>(interval) : 1000;
}

u32 TARVIK_COMMANDS::get_program_poll_count(u32 timeout_us) {
    const u32 interval = get_program_polling_us();
    // Polls without a wait between them, or without a time-out to spread over: the least.
    if (timeout_us == 0 || interval == 0) return 10;
    return TARVIK_UTIL::ceil_div_min(timeout_us, interval, 10);
}

void TARVIK_COMMANDS::copy_bits(u8* dest, u32 dest_offset, const u8* src, u32 src_offset, u32 n_bits) {
    TARVIK_ASSERT(dest);
    TARVIK_ASSERT(src);
    // An empty copy is rejected here before the utility is called. Note that the utility takes the
    // two buffers first, then the destination offset and then the source offset.
    TARVIK_ASSERT(n_bits != 0);
    TARVIK_UTIL::copy_bits(dest, src, dest_offset, src_offset, n_bits);
}

void TARVIK_COMMANDS::set_bit(u8* dest, u32 offset, bool value) {
    TARVIK_ASSERT(dest);
    TARVIK_UTIL::set_bits(dest, value, offset, 1);
}

// ---- response word ----

// The word sits at bit 2 of the five value bytes; every response word of every packet passes
// through these, so they shift whole bytes.
TARVIK_SDM_SCAN_WORD::TARVIK_SDM_SCAN_WORD(u32 word, bool valid, bool eop, u32 mask) : m_mask(mask) {
    // Byte 0 holds valid in bit 0 and end of packet in bit 1. set_word fills its other six bits
    // and the bytes after it.
    m_bits[0] = static_cast<u8>((valid ? 1u : 0u) | (eop ? 2u : 0u));
    set_word(word);
}

u32 TARVIK_SDM_SCAN_WORD::get_word() const {
    // Reassembles the 32 bits that start at bit 2: 6 from byte 0, 8 from each of bytes 1..3 and 2
    // from byte 4.
    return static_cast<u32>(m_bits[0] >> 2) | static_cast<u32>(m_bits[1]) << 6 | static_cast<u32>(m_bits[2]) << 14 |
           static_cast<u32>(m_bits[3]) << 22 | static_cast<u32>(m_bits[4] & 3) << 30;
}

void TARVIK_SDM_SCAN_WORD::set_word(u32 word) {
    // For 0xFFFFFFFF with only valid set, byte 0 becomes 0xFD, bytes 1..3 0xFF, and byte 4 gets 3
    // in its low two bits.
    m_bits[0] = static_cast<u8>((m_bits[0] & 3) | (word << 2));
    m_bits[1] = static_cast<u8>(word >> 6);
    m_bits[2] = static_cast<u8>(word >> 14);
    m_bits[3] = static_cast<u8>(word >> 22);
    // Byte 4 keeps its upper six bits, which lie outside the 34 value bits.
    m_bits[4] = static_cast<u8>((m_bits[4] & ~3u) | (word >> 30));
}

void TARVIK_SDM_SCAN_WORD::set_bits(const u8* byteData) {
    TARVIK_ASSERT(byteData);
    // All five bytes are copied, flags and byte 4's upper bits included.
    for (size_t i = 0; i < sizeof m_bits; ++i) m_bits[i] = byteData[i];
}

void TARVIK_SDM_SCAN_WORD::pack(u8* buffer, u32 bit_offset) const {
    TARVIK_ASSERT(buffer);
    // Only the 34 value bits are copied, so byte 4's upper six bits never reach the buffer.
    TARVIK_UTIL::copy_bits(buffer, m_bits, bit_offset, 0, TARVIK_SDM_FIFO_WORD_BITS);
}

void TARVIK_SDM_SCAN_WORD::unpack(const u8* buffer, u32 bit_offset) {
    TARVIK_ASSERT(buffer);
    // Zeroed first because the 34-bit copy leaves byte 4's upper six bits alone; the mask is kept
    // as it was.
    for (auto& b : m_bits) b = 0;
    TARVIK_UTIL::copy_bits(m_bits, buffer, 0, bit_offset, TARVIK_SDM_FIFO_WORD_BITS);
}

// ---- response ----

TARVIK_SDM_RESPONSE::TARVIK_SDM_RESPONSE(u32 client, u32 id, u32 length, u32 code, u32 fill_word, u32 mask) {
    set_response(client, id, length, code, fill_word, mask);
}

TARVIK_SDM_RESPONSE::TARVIK_SDM_RESPONSE(u32 client, u32 id, u32 length, u32 code,
                                         const std::vector<TARVIK_SDM_SCAN_WORD>* words) {
    set_response(client, id, length, code, words);
}

TARVIK_SDM_RESPONSE::~TARVIK_SDM_RESPONSE() { wipe_secret_words(); }

TARVIK_SDM_RESPONSE& TARVIK_SDM_RESPONSE::operator=(const TARVIK_SDM_RESPONSE& other) {
    if (this == &other) return *this;
    // Copy, then move: the move assignment does the wipe of a secret target and the field-by-field
    // transfer for both paths.
    TARVIK_SDM_RESPONSE copy(other);
    return *this = std::move(copy);
}

TARVIK_SDM_RESPONSE& TARVIK_SDM_RESPONSE::operator=(TARVIK_SDM_RESPONSE&& other) noexcept {
    if (this == &other) return *this;
    // The current words are wiped, if secret, before the incoming storage replaces them.
    wipe_secret_words();
    m_words = std::move(other.m_words);
    other.m_words.clear();
    m_ignore_length = other.m_ignore_length;
    m_second_flag = other.m_second_flag;
    // The source keeps its secret flag but no words, so its own wipe has nothing to overwrite.
    m_secret = other.m_secret;
    m_compare_result = other.m_compare_result;
    m_mismatch_index = other.m_mismatch_index;
    return *this;
}

void TARVIK_SDM_RESPONSE::wipe_secret_words() {
    if (!m_secret) return;
    // Overwrites size() words, not the whole capacity.
    TARVIK_UTIL::wipe(m_words.data(), m_words.size() * sizeof(TARVIK_SDM_SCAN_WORD));
    // The store goes back now, zeroed, rather than hold whatever replaces the key words.
    std::vector<TARVIK_SDM_SCAN_WORD>().swap(m_words);
}

void TARVIK_SDM_RESPONSE::set_response(u32 client, u32 id, u32 length, u32 code, u32 fill_word, u32 mask) {
    // A response built anew is no longer the key material it may have held.
    wipe_secret_words();
    // The flag is cleared only after the wipe, because the wipe checks it to decide whether to
    // overwrite.
    m_secret = false;
    m_words.clear();
    m_ignore_length = false;
    m_second_flag = false;
    m_words.reserve(static_cast<size_t>(length) + 1);
    // The header is always valid with a full mask, but compare uses get_header_mask for word 0
    // instead. length 2 gives end of packet only on the second fill word.
    m_words.emplace_back(TARVIK_SDM_COMMAND::make_header(client, id, length, code), true, length == 0, 0xFFFFFFFF);
    for (u32 i = 0; i < length; ++i) m_words.emplace_back(fill_word, true, i + 1 == length, mask);
}

void TARVIK_SDM_RESPONSE::set_response(u32 client, u32 id, u32 length, u32 code,
                                       const std::vector<TARVIK_SDM_SCAN_WORD>* words) {
    wipe_secret_words();
    m_secret = false;
    m_words.clear();
    m_ignore_length = false;
    m_second_flag = false;
    const bool has_words = words && !words->empty();
    m_words.emplace_back(TARVIK_SDM_COMMAND::make_header(client, id, length, code), true, !has_words, 0xFFFFFFFF);
    // The given words are copied as they are, flags and masks included, and their count need not
    // match `length`.
    if (has_words) m_words.insert(m_words.end(), words->begin(), words->end());
}

void TARVIK_SDM_RESPONSE::set_words(const std::vector<TARVIK_SDM_SCAN_WORD>* words) {
    TARVIK_ASSERT(words);
    // Passing the response's own words skips the wipe, which would destroy the source; in that
    // case m_secret also keeps its value.
    if (words != &m_words) {
        wipe_secret_words();
        m_secret = false;
        m_words = *words;
    }
    m_ignore_length = false;
    m_second_flag = false;
}

void TARVIK_SDM_RESPONSE::get_header(u32& client, u32& id, u32& length, u32& code) const {
    // A response needs at least its header word.
    TARVIK_ASSERT(!m_words.empty());
    TARVIK_SDM_COMMAND::get_header(m_words[0].get_word(), client, id, length, code);
}

// With ignore_length, only bits 24..31 and 0..11 are compared; otherwise every bit except bit 23
// is.
u32 TARVIK_SDM_RESPONSE::get_header_mask(bool ignore_length) { return ignore_length ? 0xFF000FFF : 0xFF7FFFFF; }

bool TARVIK_SDM_RESPONSE::compare(TARVIK_SDM_RESPONSE* target) {
    TARVIK_ASSERT(target);
    m_compare_result = TARVIK_SDM_COMPARE_MATCH;
    m_mismatch_index = -1;
    const size_t expected = m_words.size();
    const size_t received = target->m_words.size();
    bool match = true;
    // Sizes must be equal, except that with ignore_length a longer received response passes and
    // its extra words go unchecked: 3 expected and 5 received passes only with ignore_length.
    if (!(received == expected || (received > expected && m_ignore_length))) {
        m_compare_result = TARVIK_SDM_COMPARE_SIZE_MISMATCH;
        tarvik_debug_printf(2, "Response compare size mismatch - expected %d, recv %d", static_cast<int>(expected),
                    static_cast<int>(received));
        match = false;
    } else {
        for (size_t i = 0; i < expected; ++i) {
            // Word 0 uses the header mask and ignores its own stored mask.
            const u32 mask = i == 0 ? get_header_mask(m_ignore_length) : m_words[i].get_mask();
            const u32 want = m_words[i].get_word() & mask;
            const u32 got = target->m_words[i].get_word() & mask;
            if (want != got) {
                m_compare_result = TARVIK_SDM_COMPARE_WORD_MISMATCH;
                m_mismatch_index = static_cast<i32>(i);
                // A key hash compared word by word would otherwise be in the debug log, whichever
                // side differs.
                if (m_secret || target->m_secret)
                    tarvik_debug_printf(2, "Response compare word @%d", static_cast<int>(i));
                else
                    tarvik_debug_printf(2, "Response compare word @%d - expected 0x%08x recv 0x%08x",
                                        static_cast<int>(i), want, got);
                match = false;
                // Stops at the first difference, so m_mismatch_index is the lowest differing
                // index.
                break;
            }
        }
    }
    // The outcome is copied to the target, so a caller holding only the received response sees it
    // too.
    target->m_compare_result = m_compare_result;
    target->m_mismatch_index = m_mismatch_index;
    return match;
}

// ---- response chain ----

u32 TARVIK_RESPONSES::get_word_count() const {
    size_t count = 0;
    for (const auto& resp : m_resp_list) count += resp.get_words()->size();
    return static_cast<u32>(count);
}

bool TARVIK_RESPONSES::has_second_flag() const {
    for (const auto& resp : m_resp_list) {
        // One flagged response is enough for the whole chain to report the flag.
        if (resp.is_second_flag()) return true;
    }
    return false;
}

bool TARVIK_RESPONSES::has_ignore_length() const {
    for (const auto& resp : m_resp_list) {
        if (resp.is_ignore_length()) return true;
    }
    return false;
}

std::string TARVIK_RESPONSES::format_hex() const {
    std::vector<const TARVIK_SDM_SCAN_WORD*> words;
    words.reserve(get_word_count());
    for (const auto& resp : m_resp_list) {
        for (const auto& w : *resp.get_words()) words.push_back(&w);
    }
    return format_groups(static_cast<u32>(words.size()),
                         [&](u8* buffer, u32 offset, u32 i) { words[i]->pack(buffer, offset); });
}

std::string TARVIK_RESPONSES::format_mask_hex() const {
    std::vector<u32> masks;
    masks.reserve(get_word_count());
    for (const auto& resp : m_resp_list) {
        const auto& words = *resp.get_words();
        for (size_t i = 0; i < words.size(); ++i)
            masks.push_back(i == 0 ? TARVIK_SDM_RESPONSE::get_header_mask(resp.is_ignore_length()) : words[i].get_mask());
    }
    return format_groups(static_cast<u32>(masks.size()), [&](u8* buffer, u32 offset, u32 i) {
        // Places each mask where format_hex puts the word, in bits 2..33. A full mask 0xFFFFFFFF
        // prints as the group 0x3FFFFFFFD.
        TARVIK_UTIL::put_bits(buffer, offset, 1u | static_cast<u64>(masks[i]) << 2, TARVIK_SDM_FIFO_WORD_BITS);
    });
}
