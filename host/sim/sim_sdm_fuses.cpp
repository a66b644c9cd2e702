/*
 * Holds the fuse banks, stuck-bit masks and AES key slots, and answers the six fuse and key
 * commands. install routes each code to execute(), which clears the last refusal, consults the
 * fault queue, then dispatches; answer() wraps execute() for raw command words. Every fuse write
 * goes through set_bits. Blowing writes go into m_blown minus stuck bits, while test writes and
 * volatile public keys OR into the overlay; reads OR the two together. power_cycle clears the
 * overlay and the volatile key, and clears the battery-backed key unless the battery is on.
 */
#include "sim_sdm_fuses.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// Bit 31 of a mode word marks a volatile key, both for public keys and for AES keys.
constexpr uint32_t MODE_VOLATILE = 0x80000000u;
constexpr uint32_t PUBKEY_MODE_SHA256 = 1;
constexpr uint32_t PUBKEY_MODE_SHA384 = 2;
// A fuse row word carries the start row in bits 5..10 and the bank in bits 11..12, nothing else.
constexpr uint32_t ROW_WORD_FIELDS = 0x1FE0u;

std::string hex(uint32_t value) {
    char text[16];
    // Sixteen bytes hold "0x", eight hex digits and the terminator.
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

// The same six codes install registers.
bool SIM_SDM_FUSES::handles(uint32_t code) {
    switch (code) {
    case EFUSE_READ:
    case EFUSE_WRITE:
    case EFUSE_TEST_WRITE:
    case EFUSE_AES_PROGRAM:
    case EFUSE_PROGRAM_PUBKEY:
    case VOLATILE_AES_WRITE: return true;
    default: return false;
    }
}

void SIM_SDM_FUSES::install(SIM_SDM& sdm) {
    for (const uint32_t code :
         {EFUSE_READ, EFUSE_WRITE, EFUSE_TEST_WRITE, EFUSE_AES_PROGRAM, EFUSE_PROGRAM_PUBKEY, VOLATILE_AES_WRITE})
        sdm.set_handler(code, [this](const SIM_SDM_COMMAND& c) { return execute(c.code, c.args); }, true);
}

void SIM_SDM_FUSES::inject_error(uint32_t code, uint32_t response_code, uint32_t skip) {
    SIM_SDM_ANSWER a;
    a.code = response_code;
    faults.inject(code, skip, a);
}

void SIM_SDM_FUSES::inject_no_answer(uint32_t code, uint32_t skip) {
    SIM_SDM_ANSWER a;
    a.answered = false;
    faults.inject(code, skip, a);
}

uint32_t SIM_SDM_FUSES::row(uint32_t bank, uint32_t r) const { return blown(bank, r) | overlay(bank, r); }

void SIM_SDM_FUSES::power_cycle() {
    // Blown fuses and stuck bits survive a power cycle.
    for (auto& bank : m_overlay) std::fill(std::begin(bank), std::end(bank), 0u);
    m_aes[SLOT_VOLATILE].clear();
    if (!m_battery) m_aes[SLOT_BBRAM].clear();
}

// The answer is header-only with the given code, and the reason is kept for last_refusal().
SIM_SDM_ANSWER SIM_SDM_FUSES::refuse(uint32_t code, const std::string& why) {
    m_last_refusal = why;
    SIM_SDM_ANSWER a;
    a.code = code;
    return a;
}

std::vector<uint32_t> SIM_SDM_FUSES::answer(const std::vector<uint32_t>& command) {
    // An empty command gives no response words, the same as an unanswered one.
    if (command.empty()) return {};
    const uint32_t header = command[0];
    const std::vector<uint32_t> args(command.begin() + 1, command.end());
    // The code is the header's low 11 bits. The response keeps the header's top byte, puts the
    // data length in bits 12..22 and the code in bits 0..10. A two-row read under header
    // 0x05000020 answers 0x05002000 followed by the two rows.
    const SIM_SDM_ANSWER a = execute(header & 0x7FF, args);
    if (!a.answered) return {};
    std::vector<uint32_t> words;
    words.reserve(a.words.size() + 1);
    words.push_back((header & 0xFF000000u) | (static_cast<uint32_t>(a.words.size()) & 0x7FF) << 12 | (a.code & 0x7FF));
    words.insert(words.end(), a.words.begin(), a.words.end());
    return words;
}

SIM_SDM_ANSWER SIM_SDM_FUSES::execute(uint32_t code, const std::vector<uint32_t>& args) {
    // Cleared first so that a taken command leaves it empty; a fault sets a reason even when its
    // answer carries a success code.
    m_last_refusal.clear();
    if (std::optional<SIM_SDM_ANSWER> fault = faults.take(code)) {
        m_last_refusal = "injected fault";
        return *fault;
    }
    switch (code) {
    case EFUSE_READ: return read(args);
    case EFUSE_WRITE: return write_rows(args, true);
    case EFUSE_TEST_WRITE: return write_rows(args, false);
    case EFUSE_AES_PROGRAM: return program_aes(args);
    case EFUSE_PROGRAM_PUBKEY: return program_pubkey(args);
    case VOLATILE_AES_WRITE: return write_bbram(args);
    default: return refuse(SIM_SDM_RESP_INVALID_COMMAND, "not a fuse or key command: " + hex(code));
    }
}

std::string SIM_SDM_FUSES::check_rows(uint32_t row_word, uint64_t count, uint32_t* bank, uint32_t* start) {
    // Any bit outside 5..12 is refused. For example, 0x1100 decodes to bank 2, start row 8.
    if ((row_word & ~ROW_WORD_FIELDS) != 0) return "fuse row word " + hex(row_word) + " has bits outside its fields";
    *start = (row_word >> 5) & 63;
    *bank = (row_word >> 11) & 3;
    if (count == 0) return "no rows";
    // The count is 64-bit, so large counts cannot wrap. Start 60 with count 4 covers rows 60..63;
    // count 5 is refused.
    if (*start + count > N_ROWS) return "rows past 63";
    return std::string();
}

SIM_SDM_ANSWER SIM_SDM_FUSES::read(const std::vector<uint32_t>& args) {
    if (args.size() != 2) return refuse(SIM_SDM_RESP_INVALID_PARAMS, "a fuse read takes a row word and a count");
    uint32_t bank = 0, start = 0;
    const std::string bad = check_rows(args[0], args[1], &bank, &start);
    if (!bad.empty()) return refuse(SIM_SDM_RESP_INVALID_PARAMS, bad);
    SIM_SDM_ANSWER a;
    // check_rows has already limited args[1] to the rows that exist.
    for (uint32_t i = 0; i < args[1]; ++i) a.words.push_back(row(bank, start + i));
    return a;
}

void SIM_SDM_FUSES::set_bits(bool blow_fuses, uint32_t bank, uint32_t r, uint32_t bits) {
    if (blow_fuses)
        m_blown[bank][r] |= bits & ~m_stuck[bank][r];
    else
        m_overlay[bank][r] |= bits;
}

SIM_SDM_ANSWER SIM_SDM_FUSES::write_rows(const std::vector<uint32_t>& args, bool blow_fuses) {
    // At least one data word; the row count is the argument count minus the confirmation and row
    // words.
    if (args.size() < 3) return refuse(SIM_SDM_RESP_INVALID_PARAMS, "a fuse write takes confirmation, row word and data");
    if (args[0] != CONFIRMATION_WORD) return refuse(SIM_SDM_RESP_INVALID_PARAMS, "wrong confirmation word " + hex(args[0]));
    uint32_t bank = 0, start = 0;
    const std::string bad = check_rows(args[1], args.size() - 2, &bank, &start);
    if (!bad.empty()) return refuse(SIM_SDM_RESP_INVALID_PARAMS, bad);
    for (size_t i = 2; i < args.size(); ++i) set_bits(blow_fuses, bank, start + uint32_t(i - 2), args[i]);
    return SIM_SDM_ANSWER();
}

SIM_SDM_ANSWER SIM_SDM_FUSES::program_pubkey(const std::vector<uint32_t>& args) {
    if (args.size() < 2) return refuse(SIM_SDM_RESP_INVALID_PARAMS, "a public key takes confirmation and mode words");
    if (args[0] != CONFIRMATION_WORD) return refuse(SIM_SDM_RESP_INVALID_PARAMS, "wrong confirmation word " + hex(args[0]));
    const bool volatile_key = (args[1] & MODE_VOLATILE) != 0;
    const uint32_t hash_type = args[1] & ~MODE_VOLATILE;
    uint32_t words = 0, marker = 0;
    if (hash_type == PUBKEY_MODE_SHA256) {
        words = 8;
        marker = PUBKEY_MARKER_SHA256;
    } else if (hash_type == PUBKEY_MODE_SHA384) {
        words = 12;
        marker = PUBKEY_MARKER_SHA384;
    } else {
        return refuse(SIM_SDM_RESP_INVALID_PARAMS, "unknown mode word " + hex(args[1]));
    }
    // The count must be exact: 10 arguments for SHA-256, 14 for SHA-384.
    if (args.size() != 2 + words)
        return refuse(SIM_SDM_RESP_INVALID_PARAMS, "hash of " + std::to_string(args.size() - 2) +
                                                       " words for mode " + hex(args[1]));
    // Only a non-volatile key checks the blown marker bits 20..27. Volatile keys go to the overlay
    // and may repeat, and a marker in the overlay does not block a non-volatile key.
    if (!volatile_key && (blown(PUBKEY_BANK, PUBKEY_MARKER_ROW) & (0xFFu << 20)) != 0)
        return refuse(SIM_SDM_RESP_INVALID_COMMAND, "a public key is already blown");
    set_bits(!volatile_key, PUBKEY_BANK, PUBKEY_MARKER_ROW, marker << 20);
    // The hash fills rows 38..45 for SHA-256 or 38..49 for SHA-384, after the marker row.
    for (uint32_t i = 0; i < words; ++i) set_bits(!volatile_key, PUBKEY_BANK, PUBKEY_MARKER_ROW + 1 + i, args[2 + i]);
    return SIM_SDM_ANSWER();
}

SIM_SDM_ANSWER SIM_SDM_FUSES::program_aes(const std::vector<uint32_t>& args) {
    if (args.size() < 2) return refuse(SIM_SDM_RESP_INVALID_PARAMS, "an AES key takes confirmation and mode words");
    if (args[0] != CONFIRMATION_WORD) return refuse(SIM_SDM_RESP_INVALID_PARAMS, "wrong confirmation word " + hex(args[0]));
    // The mode word must be exactly 0 (non-volatile) or exactly bit 31 (volatile).
    if (args[1] != 0 && args[1] != MODE_VOLATILE) return refuse(SIM_SDM_RESP_INVALID_PARAMS, "unknown mode word " + hex(args[1]));
    if (args.size() != 2 + AES_KEY_WORDS)
        return refuse(SIM_SDM_RESP_INVALID_PARAMS, "AES key of " + std::to_string(args.size() - 2) + " words");
    const SLOT slot = args[1] == 0 ? SLOT_NONVOLATILE : SLOT_VOLATILE;
    // The non-volatile slot takes one key only, while the volatile slot may be overwritten.
    if (slot == SLOT_NONVOLATILE && !m_aes[slot].empty())
        return refuse(SIM_SDM_RESP_INVALID_COMMAND, "a non-volatile AES key is already programmed");
    m_aes[slot].assign(args.begin() + 2, args.end());
    return SIM_SDM_ANSWER();
}

SIM_SDM_ANSWER SIM_SDM_FUSES::write_bbram(const std::vector<uint32_t>& args) {
    // A battery-backed write carries the key alone, with no confirmation or mode word, and
    // replaces any earlier key.
    if (args.size() != AES_KEY_WORDS)
        return refuse(SIM_SDM_RESP_INVALID_PARAMS, "AES key of " + std::to_string(args.size()) + " words");
    m_aes[SLOT_BBRAM] = args;
    return SIM_SDM_ANSWER();
}
