// The SDM's SD/MMC interface with a card behind it: the mailbox commands of the SD/MMC family
// (open, close, card information, read, write, fast write through the program-data stream and its
// write status, erase, SHA-512 of a sector range), answered as a card would, with the faults tests
// inject and a log of the commands seen.
//
// The card is counted in 512-byte sectors; every address a command carries is a sector number.
// Storage is sparse: only what was written is kept, the rest reads as erased (0xFF). Answers carry
// the command's client and id; an error answer is header-only with a response code: 4 for bad
// arguments (a range outside the card, a wrong word count), 1 for a command the interface's state
// does not allow.
//
//   SIM_SDM_SDMMC& card = fpga.sdm.add_family(std::make_unique<SIM_SDM_SDMMC>(fpga.receiver));
//   card.insert_card(SIM_SDM_SDMMC::CARD_SD, 4ull << 30);
//   ... run the engine ...
//   EXPECT_EQ(card.peek(0, 512), table);
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "host_export.h"
#include "sim_device.h"
#include "sim_program_receiver.h"
#include "sim_sdm.h"

class HOST_API SIM_SDM_SDMMC : public SIM_SDM_FAMILY {
public:
    enum : uint32_t {
        SDMMC_OPEN = 0x106,
        SDMMC_CLOSE = 0x107,
        SDMMC_READ = 0x108,
        SDMMC_WRITE = 0x109,
        SDMMC_WRITE_FAST = 0x10A,
        SDMMC_WRITE_STATUS = 0x10B,
        SDMMC_ERASE = 0x10C,
        SDMMC_READ_SHA512 = 0x10D,
        SDMMC_GET_CARD_INFO = 0x10E,
    };
    enum : uint32_t { CARD_NONE = 0, CARD_SD = 1, CARD_MMC = 2 };
    enum : uint32_t {
        RESP_INVALID_COMMAND = 1,
        RESP_INVALID_PARAMS = 4,
    };
    // Write-status states.
    enum : uint32_t { WRITE_STATE_IDLE = 0, WRITE_STATE_BUSY = 3, WRITE_STATE_FAILED = 5 };
    static constexpr uint32_t SECTOR_BYTES = 512;
    // The most sectors one READ returns (a 4 KiB answer) and one WRITE takes.
    static constexpr uint32_t MAX_TRANSFER_SECTORS = 8;

    // `receiver` takes the program-data stream; it outlives the family.
    explicit SIM_SDM_SDMMC(SIM_PROGRAM_RECEIVER& receiver);
    ~SIM_SDM_SDMMC() override;
    SIM_SDM_SDMMC(const SIM_SDM_SDMMC&) = delete;
    SIM_SDM_SDMMC& operator=(const SIM_SDM_SDMMC&) = delete;

    // The first sector of a card as the programmer formats it: the partition table (magic, entry
    // length, {u64 byte address, u64 byte size} entries, their CRC-32), one standard entry of type
    // 0xA2 and the boot signature.
    static std::vector<uint8_t> table_sector(const std::vector<std::pair<uint64_t, uint64_t>>& entries);

    void install(SIM_SDM& sdm) override;
    // Answers one command; `args` are the words after the header.
    SIM_SDM_ANSWER handle(uint32_t code, const std::vector<uint32_t>& args);

    // The card: its type, size (a whole number of sectors) and erase group; CARD_NONE takes it out.
    void insert_card(uint32_t type, uint64_t size_n_bytes, uint32_t erase_group_bytes = 512 * 1024);
    uint64_t get_size_n_bytes() const { return m_size; }
    bool is_open() const { return m_open; }
    // The card's contents, without touching the log or the faults.
    std::vector<uint8_t> peek(uint64_t byte_address, uint64_t n_bytes) const;
    void poke(uint64_t byte_address, const uint8_t* data, uint64_t n_bytes);
    // Sectors that a write (normal or streamed) has stored since the card went in.
    const std::set<uint64_t>& written_sectors() const { return m_written; }
    // Bytes the storage keeps (sparse: written 64 KiB blocks only).
    uint64_t get_stored_bytes() const { return uint64_t(m_blocks.size()) * BLOCK_BYTES; }
    // The end of the last block the storage keeps (0 when none): past it everything reads erased.
    uint64_t get_stored_end() const {
        return m_blocks.empty() ? 0 : std::min(m_size, (m_blocks.rbegin()->first + 1) * BLOCK_BYTES);
    }

    // Faults.
    // A command of that code answered with `response_code` (header-only) or not at all.
    void fail_command(uint32_t code, uint32_t response_code);
    void silence_command(uint32_t code);
    // Card information with only `n_words` of its nine words.
    void short_card_info(uint32_t n_words) { m_card_info_words = n_words; }
    // The word at that byte address reads back XORed with `flip` (reads and digests alike).
    void corrupt_word(uint64_t byte_address, uint32_t flip) { m_corrupt[byte_address & ~uint64_t(3)] = flip; }
    // The next digest of a range starting at `sector` comes out wrong once.
    void wrong_digest_once(uint64_t sector) { m_wrong_digest.insert(sector); }
    // After a completed stream the write status reads busy for `polls` requests (default 1).
    void set_busy_polls(uint32_t polls) { m_busy_polls = polls; }
    void busy_forever(bool on) { m_busy_forever = on; }
    // A write covering that sector fails there: nothing from it on is stored, and the write status
    // after a stream tells the sector.
    void fail_write_at(uint64_t sector) { m_fail_sector = sector; m_fail_armed = true; }
    void clear_faults();

    struct LOG_ENTRY {
        uint32_t code = 0;
        std::vector<uint32_t> args;  // the first two arguments at most
        uint32_t answer = 0;         // response code, 0xFFFFFFFF when not answered
    };
    const std::vector<LOG_ENTRY>& log() const { return m_log; }
    size_t count(uint32_t code) const;

private:
    static constexpr uint64_t BLOCK_BYTES = 65536;
    class SINK;
    SIM_SDM_ANSWER answer(uint32_t code, const std::vector<uint32_t>& args);
    SIM_SDM_ANSWER write_status();
    bool in_card(uint64_t sector, uint64_t count) const;
    // Stores bytes from a sector on; false (storing up to the failing sector) at the injected failure.
    bool store(uint64_t sector, const uint8_t* data, uint64_t n_bytes);
    void read(uint64_t byte_address, uint8_t* out, uint64_t n_bytes, bool with_faults) const;
    void erase(uint64_t byte_address, uint64_t n_bytes);
    uint32_t stream(const uint8_t* data, uint32_t n_bytes);

    SIM_PROGRAM_RECEIVER& m_receiver;
    std::unique_ptr<SINK> m_sink;

    uint32_t m_type = CARD_NONE;
    uint64_t m_size = 0;
    uint32_t m_erase_group = 0;
    std::map<uint64_t, std::vector<uint8_t>> m_blocks;  // by block index
    std::set<uint64_t> m_written;
    bool m_open = false;

    // The fast write being streamed.
    bool m_stream_armed = false;
    uint64_t m_stream_next = 0;  // byte address
    uint64_t m_stream_end = 0;
    std::vector<uint8_t> m_pending;  // a sector not yet complete
    bool m_stream_failed = false;
    uint64_t m_stream_fail_sector = 0;
    uint32_t m_busy_left = 0;

    std::map<uint32_t, uint32_t> m_failing;  // code -> response code
    std::set<uint32_t> m_silent;
    uint32_t m_card_info_words = 9;
    std::map<uint64_t, uint32_t> m_corrupt;
    std::set<uint64_t> m_wrong_digest;
    uint32_t m_busy_polls = 1;
    bool m_busy_forever = false;
    bool m_fail_armed = false;
    uint64_t m_fail_sector = 0;

    std::vector<LOG_ENTRY> m_log;
};
