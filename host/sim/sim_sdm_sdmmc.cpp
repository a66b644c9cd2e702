/*
 * Simulates the SDM's SD/MMC mailbox family over a sparse card image of BLOCK_BYTES blocks kept in
 * a map, where absent blocks read as 0xFF. install registers one handler per code, and handle
 * applies silenced and failing codes before answering and logs every command. After
 * SDMMC_WRITE_FAST the handler arms the program receiver with SINK, whose receive feeds stream;
 * stream stores whole sectors and buffers a partial one across pieces. Injected corruption and
 * wrong digests act only on reads made by commands, not on peek or poke. write_status reads busy
 * while armed and for a set number of polls after completion, then failed with the sector, or
 * idle.
 */
#include "sim_sdm_sdmmc.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>

#include "prg_shared.h"
#include "sim_bits.h"

namespace {

SIM_SDM_ANSWER error(uint32_t code) {
    SIM_SDM_ANSWER a;
    a.code = code;
    return a;
}

SIM_SDM_ANSWER ok(std::vector<uint32_t> words = {}) {
    SIM_SDM_ANSWER a;
    a.words = std::move(words);
    return a;
}

SIM_SDM_ANSWER silent() {
    SIM_SDM_ANSWER a;
    a.answered = false;
    return a;
}

// libgcrypt wants gcry_check_version called before other use; the static lambda runs this setup
// only on the first call.
void gcrypt_ready() {
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
}

// Every code install registers with the SDM.
const uint32_t CODES[] = {SIM_SDM_SDMMC::SDMMC_OPEN,        SIM_SDM_SDMMC::SDMMC_CLOSE,
                          SIM_SDM_SDMMC::SDMMC_READ,        SIM_SDM_SDMMC::SDMMC_WRITE,
                          SIM_SDM_SDMMC::SDMMC_WRITE_FAST,  SIM_SDM_SDMMC::SDMMC_WRITE_STATUS,
                          SIM_SDM_SDMMC::SDMMC_ERASE,       SIM_SDM_SDMMC::SDMMC_READ_SHA512,
                          SIM_SDM_SDMMC::SDMMC_GET_CARD_INFO};

}  // namespace

class SIM_SDM_SDMMC::SINK : public SIM_PROGRAM_SINK {
public:
    explicit SINK(SIM_SDM_SDMMC& card) : m_card(card) {}
    // Returns how many bytes the card took, which is fewer than offered once the armed range is
    // full.
    uint32_t receive(const uint8_t* data, uint32_t n_bytes) override { return m_card.stream(data, n_bytes); }

private:
    SIM_SDM_SDMMC& m_card;
};

SIM_SDM_SDMMC::SIM_SDM_SDMMC(SIM_PROGRAM_RECEIVER& receiver)
    : m_receiver(receiver), m_sink(new SINK(*this)) {}

// The receiver is disarmed only while it still holds this card's sink, so it keeps no reference to
// a destroyed sink and leaves another family's sink alone.
SIM_SDM_SDMMC::~SIM_SDM_SDMMC() {
    if (m_receiver.get_sink() == m_sink.get()) m_receiver.disarm();
}

// Builds one sector: a 4-byte tag at 0, a 2-byte entry length at 4, 16-byte entries of two
// little-endian 64-bit values from 8, a CRC after them, one byte in the third standard partition
// entry and bytes 510 and 511.
std::vector<uint8_t> SIM_SDM_SDMMC::table_sector(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    std::vector<uint8_t> s(SECTOR_BYTES, 0);
    auto put = [&s](size_t offset, uint64_t value, int n) {
        for (int i = 0; i < n; ++i) s[offset + size_t(i)] = uint8_t(value >> (8 * i));
    };
    // The entries end before the standard partition entries at 446.
    const size_t n = std::min<size_t>(entries.size(), (446 - 12) / 16);
    const uint32_t length = uint32_t(n * 16);
    put(0, 0x5054626C, 4);
    put(4, length, 2);
    for (size_t i = 0; i < n; ++i) {
        put(8 + 16 * i, entries[i].first, 8);
        put(16 + 16 * i, entries[i].second, 8);
    }
    // The CRC covers the header and entries, given as a bit count: with 2 entries, length is 32
    // and the count is 320 bits, i.e. 40 bytes.
    put(8 + length, PRG_SHARED::lsb_calculate_crc32(s.data(), 0, 8 * length + 64, 0x80000000, 0xC8DF352F, false, true),
        4);
    // Sets byte 4 of the third standard partition entry, at offset 482.
    s[446 + 2 * 16 + 4] = 0xA2;
    s[510] = 0xAA;
    s[511] = 0x55;
    return s;
}

void SIM_SDM_SDMMC::install(SIM_SDM& sdm) {
    for (uint32_t code : CODES) {
        sdm.set_handler(code, [this](const SIM_SDM_COMMAND& c) {
            SIM_SDM_ANSWER a = handle(c.code, c.args);
            // The receiver is armed only after the command, and only if the card's stream is armed
            // at that point.
            if (c.code == SDMMC_WRITE_FAST && m_stream_armed) m_receiver.arm(*m_sink);
            return a;
        });
    }
}

void SIM_SDM_SDMMC::insert_card(uint32_t type, uint64_t size_n_bytes, uint32_t erase_group_bytes) {
    m_type = type;
    // Size is rounded down to whole sectors, so 2.5 sectors' worth of bytes becomes 2 sectors; no
    // card means size 0.
    m_size = type == CARD_NONE ? 0 : size_n_bytes / SECTOR_BYTES * SECTOR_BYTES;
    m_erase_group = erase_group_bytes;
    // A new card starts with empty contents, closed, and with no stream; faults and the log stay.
    m_blocks.clear();
    m_written.clear();
    m_open = false;
    m_stream_armed = false;
    m_pending.clear();
}

// A later call for the same code replaces its response code.
void SIM_SDM_SDMMC::fail_command(uint32_t code, uint32_t response_code) { m_failing[code] = response_code; }

// Silence takes precedence over an injected failure for the same code, since handle checks it
// first.
void SIM_SDM_SDMMC::silence_command(uint32_t code) { m_silent.insert(code); }

void SIM_SDM_SDMMC::clear_faults() {
    m_failing.clear();
    m_silent.clear();
    // Card info goes back to its full 9 words and the busy time to one poll.
    m_card_info_words = 9;
    m_corrupt.clear();
    m_wrong_digest.clear();
    m_busy_polls = 1;
    m_busy_forever = false;
    m_fail_armed = false;
}

size_t SIM_SDM_SDMMC::count(uint32_t code) const {
    return size_t(std::count_if(m_log.begin(), m_log.end(), [code](const LOG_ENTRY& e) { return e.code == code; }));
}

// ---------------------------------------------------------------------------------------------
// Storage

bool SIM_SDM_SDMMC::in_card(uint64_t sector, uint64_t count) const {
    const uint64_t sectors = m_size / SECTOR_BYTES;
    // Written as count <= sectors - sector so sector + count cannot overflow: with 100 sectors,
    // sector 98 count 2 passes and count 3 fails.
    return sector <= sectors && count <= sectors - sector;
}

void SIM_SDM_SDMMC::read(uint64_t byte_address, uint8_t* out, uint64_t n_bytes, bool with_faults) const {
    uint64_t done = 0;
    while (done < n_bytes) {
        const uint64_t at = byte_address + done;
        // Reads are split at block boundaries so each piece comes from one map entry.
        const uint64_t offset = at % BLOCK_BYTES;
        const uint64_t n = std::min(n_bytes - done, BLOCK_BYTES - offset);
        auto it = m_blocks.find(at / BLOCK_BYTES);
        if (it == m_blocks.end())
            std::memset(out + done, 0xFF, size_t(n));
        else
            std::memcpy(out + done, it->second.data() + offset, size_t(n));
        done += n;
    }
    if (!with_faults) return;
    // Corruption masks are keyed by byte address; starting at the word-aligned address includes a
    // word that begins before byte_address but overlaps it. Byte k of a word is XORed with bits 8k
    // to 8k+7 of its mask, only inside the read range.
    for (auto it = m_corrupt.lower_bound(byte_address & ~uint64_t(3));
         it != m_corrupt.end() && it->first < byte_address + n_bytes; ++it) {
        for (int k = 0; k < 4; ++k) {
            const uint64_t at = it->first + uint64_t(k);
            if (at >= byte_address && at < byte_address + n_bytes) out[at - byte_address] ^= uint8_t(it->second >> (8 * k));
        }
    }
}

std::vector<uint8_t> SIM_SDM_SDMMC::peek(uint64_t byte_address, uint64_t n_bytes) const {
    std::vector<uint8_t> out(static_cast<size_t>(n_bytes));
    // peek reads the image without injected corruption.
    read(byte_address, out.data(), n_bytes, false);
    return out;
}

void SIM_SDM_SDMMC::poke(uint64_t byte_address, const uint8_t* data, uint64_t n_bytes) {
    uint64_t done = 0;
    while (done < n_bytes) {
        const uint64_t at = byte_address + done;
        const uint64_t offset = at % BLOCK_BYTES;
        const uint64_t n = std::min(n_bytes - done, BLOCK_BYTES - offset);
        std::vector<uint8_t>& block = m_blocks[at / BLOCK_BYTES];
        // A new block starts at 0xFF, so its bytes outside the write keep the erased value.
        if (block.empty()) block.assign(size_t(BLOCK_BYTES), 0xFF);
        std::memcpy(block.data() + offset, data + done, size_t(n));
        done += n;
    }
}

bool SIM_SDM_SDMMC::store(uint64_t sector, const uint8_t* data, uint64_t n_bytes) {
    const uint64_t n_sectors = n_bytes / SECTOR_BYTES;
    uint64_t good = n_sectors;
    // An armed failing sector inside the write stops storing there: writing 4 sectors at 10 with
    // failure at 12 stores 10 and 11 and returns false.
    if (m_fail_armed && m_fail_sector >= sector && m_fail_sector < sector + n_sectors) good = m_fail_sector - sector;
    poke(sector * SECTOR_BYTES, data, good * SECTOR_BYTES);
    // Only sectors actually stored are recorded as written.
    for (uint64_t s = 0; s < good; ++s) m_written.insert(sector + s);
    return good == n_sectors;
}

void SIM_SDM_SDMMC::erase(uint64_t byte_address, uint64_t n_bytes) {
    const uint64_t end = byte_address + n_bytes;
    uint64_t at = byte_address;
    while (at < end) {
        const uint64_t index = at / BLOCK_BYTES;
        const uint64_t offset = at % BLOCK_BYTES;
        const uint64_t n = std::min(end - at, BLOCK_BYTES - offset);
        auto it = m_blocks.find(index);
        if (it != m_blocks.end()) {
            // A fully covered block is dropped and a partly covered one is filled with 0xFF;
            // absent blocks already read as erased. Written marks are kept.
            if (n == BLOCK_BYTES)
                m_blocks.erase(it);
            else
                std::memset(it->second.data() + offset, 0xFF, size_t(n));
        }
        at += n;
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

SIM_SDM_ANSWER SIM_SDM_SDMMC::handle(uint32_t code, const std::vector<uint32_t>& args) {
    SIM_SDM_ANSWER a;
    // Silence, then injected failure, then the normal answer; every case is logged.
    if (m_silent.count(code) != 0) {
        a = silent();
    } else {
        auto failing = m_failing.find(code);
        a = failing != m_failing.end() ? error(failing->second) : answer(code, args);
    }
    LOG_ENTRY e;
    e.code = code;
    // At most the first two arguments are kept.
    e.args.assign(args.begin(), args.begin() + std::min<size_t>(args.size(), 2));
    e.answer = a.answered ? a.code : 0xFFFFFFFF;
    m_log.push_back(e);
    return a;
}

SIM_SDM_ANSWER SIM_SDM_SDMMC::answer(uint32_t code, const std::vector<uint32_t>& args) {
    const size_t n = args.size();
    if (code == SDMMC_OPEN) {
        // OPEN takes exactly one argument, 0, and answers even when no card is inserted.
        if (n != 1 || args[0] != 0) return error(RESP_INVALID_PARAMS);
        m_open = true;
        return ok();
    }
    if (!m_open) return error(RESP_INVALID_COMMAND);
    // Missing arguments read as 0; each case checks the count itself.
    const uint64_t sector = n > 0 ? args[0] : 0;
    const uint64_t count = n > 1 ? args[1] : 0;

    switch (code) {
    case SDMMC_CLOSE:
        if (n != 0) return error(RESP_INVALID_PARAMS);
        m_open = false;
        m_stream_armed = false;
        return ok();
    case SDMMC_GET_CARD_INFO: {
        if (n != 1) return error(RESP_INVALID_PARAMS);
        // Type, density in MiB, card ID (4 words), bus width, clock in kHz, erase group in bytes.
        std::vector<uint32_t> words = {m_type, uint32_t(m_size >> 20), 0x03534453, 0x55303847, 0x80123456,
                                       0x0001A2B3, m_type == CARD_NONE ? 0u : 4u, m_type == CARD_NONE ? 0u : 50000u,
                                       m_erase_group};
        // Truncates to the injected word count; a count above 9 leaves all nine words.
        words.resize(std::min<size_t>(words.size(), m_card_info_words));
        return ok(std::move(words));
    }
    case SDMMC_READ: {
        // 1 to MAX_TRANSFER_SECTORS sectors, all inside the card.
        if (n != 2 || count == 0 || count > MAX_TRANSFER_SECTORS || !in_card(sector, count))
            return error(RESP_INVALID_PARAMS);
        std::vector<uint8_t> bytes(size_t(count * SECTOR_BYTES));
        read(sector * SECTOR_BYTES, bytes.data(), bytes.size(), true);
        std::vector<uint32_t> words(bytes.size() / 4);
        for (size_t i = 0; i < words.size(); ++i) words[i] = sim_le32(&bytes[4 * i]);
        return ok(std::move(words));
    }
    case SDMMC_WRITE: {
        // After sector and count, exactly count * SECTOR_BYTES / 4 data words must follow.
        if (n < 2 || count == 0 || count > MAX_TRANSFER_SECTORS || n - 2 != count * SECTOR_BYTES / 4 ||
            !in_card(sector, count))
            return error(RESP_INVALID_PARAMS);
        std::vector<uint8_t> bytes(size_t(count * SECTOR_BYTES));
        for (size_t i = 0; i + 2 < n; ++i)
            for (int k = 0; k < 4; ++k) bytes[4 * i + size_t(k)] = uint8_t(args[2 + i] >> (8 * k));
        // A card that cannot store the block answers the write with an error.
        return store(sector, bytes.data(), bytes.size()) ? ok() : error(RESP_INVALID_COMMAND);
    }
    case SDMMC_ERASE:
        // Erase has no transfer limit, only the card bounds.
        if (n != 2 || count == 0 || !in_card(sector, count)) return error(RESP_INVALID_PARAMS);
        erase(sector * SECTOR_BYTES, count * SECTOR_BYTES);
        return ok();
    case SDMMC_READ_SHA512: {
        if (n != 2 || count == 0 || !in_card(sector, count)) return error(RESP_INVALID_PARAMS);
        gcrypt_ready();
        gcry_md_hd_t md = nullptr;
        // A hash handle that cannot be opened is answered with 1.
        if (gcry_md_open(&md, GCRY_MD_SHA512, 0) != 0) return error(RESP_INVALID_COMMAND);
        std::vector<uint8_t> chunk(static_cast<size_t>(BLOCK_BYTES));
        const uint64_t end = (sector + count) * SECTOR_BYTES;
        for (uint64_t at = sector * SECTOR_BYTES; at < end; at += BLOCK_BYTES) {
            const uint64_t len = std::min(BLOCK_BYTES, end - at);
            // Reading with faults lets injected corruption change the digest, as a device hashing
            // bad data would.
            read(at, chunk.data(), len, true);
            gcry_md_write(md, chunk.data(), size_t(len));
        }
        uint8_t digest[64];
        std::memcpy(digest, gcry_md_read(md, GCRY_MD_SHA512), 64);
        gcry_md_close(md);
        // The wrong-digest fault is used once per start sector: erasing it returns 1, and bit 0 of
        // the first digest byte is flipped.
        if (m_wrong_digest.erase(sector) != 0) digest[0] ^= 0x01;
        std::vector<uint32_t> words(16);
        for (size_t i = 0; i < 16; ++i) words[i] = sim_le32(&digest[4 * i]);
        return ok(std::move(words));
    }
    case SDMMC_WRITE_FAST:
        // Fast writes have no transfer limit; arming clears the partial-sector buffer and any
        // earlier failure.
        if (n != 2 || count == 0 || !in_card(sector, count)) return error(RESP_INVALID_PARAMS);
        m_stream_armed = true;
        m_stream_next = sector * SECTOR_BYTES;
        m_stream_end = (sector + count) * SECTOR_BYTES;
        m_stream_failed = false;
        m_pending.clear();
        return ok();
    case SDMMC_WRITE_STATUS:
        if (n != 0) return error(RESP_INVALID_PARAMS);
        return write_status();
    default:
        return error(RESP_INVALID_COMMAND);
    }
}

SIM_SDM_ANSWER SIM_SDM_SDMMC::write_status() {
    // While armed the state is busy; after completion m_busy_left counts polls down, so with
    // busy_polls 1 the first status is busy and the next one is final.
    if (m_busy_forever || m_stream_armed) return ok({WRITE_STATE_BUSY, 0, 0});
    if (m_busy_left > 0) {
        --m_busy_left;
        return ok({WRITE_STATE_BUSY, 0, 0});
    }
    // The failed state carries the sector that failed and 1.
    if (m_stream_failed) return ok({WRITE_STATE_FAILED, uint32_t(m_stream_fail_sector), 1});
    return ok({WRITE_STATE_IDLE, 0, 0});
}

// The stream's position is the card's own, kept across the receiver's count resets between the
// pieces of one fast write. Bytes beyond the armed range are refused.
uint32_t SIM_SDM_SDMMC::stream(const uint8_t* data, uint32_t n_bytes) {
    if (!m_stream_armed || !m_open) return 0;
    // Buffered bytes are not yet counted in m_stream_next, so they are subtracted: with 1024 bytes
    // left, 100 buffered and 2000 offered, 924 are taken.
    const uint32_t take = uint32_t(std::min<uint64_t>(n_bytes, m_stream_end - m_stream_next - m_pending.size()));
    // Whole sectors are stored as they complete, straight from the stream (a block of tens of
    // megabytes is not copied first); a partial one waits in the buffer.
    auto store_sectors = [this](const uint8_t* from, uint64_t whole) {
        // Once a store fails nothing more is stored, but the position still advances; the reported
        // sector is the armed failing sector.
        if (!m_stream_failed && !store(m_stream_next / SECTOR_BYTES, from, whole)) {
            m_stream_failed = true;
            m_stream_fail_sector = m_fail_sector;
        }
        m_stream_next += whole;
    };
    uint32_t used = 0;
    if (!m_pending.empty()) {
        // A buffered partial sector is topped up first; if it is still short, the whole piece has
        // been buffered.
        used = std::min<uint32_t>(take, uint32_t(SECTOR_BYTES - m_pending.size()));
        m_pending.insert(m_pending.end(), data, data + used);
        if (m_pending.size() < SECTOR_BYTES) return take;
        store_sectors(m_pending.data(), SECTOR_BYTES);
        m_pending.clear();
    }
    // The rest is stored in whole sectors straight from data, and any remainder below a sector is
    // buffered: 2.5 sectors stores 2 and keeps half a sector.
    const uint64_t whole = (take - used) / SECTOR_BYTES * SECTOR_BYTES;
    if (whole > 0) store_sectors(data + used, whole);
    m_pending.assign(data + used + whole, data + take);
    // Because take is capped at the range, reaching the end leaves the buffer empty; completion
    // disarms and starts the busy-poll countdown.
    if (m_stream_next == m_stream_end) {
        m_stream_armed = false;
        m_busy_left = m_busy_polls;
    }
    return take;
}
