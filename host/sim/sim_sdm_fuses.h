// The key and fuse commands of a simulated SDM and the store behind them: four banks of 64 fuse
// rows of 32 bits (blown fuses plus a volatile test overlay), the public-key hash rows, and three
// AES key slots (non-volatile, volatile, battery-backed). Written from the mailbox protocol. It
// serves the boot ROM as well as the firmware: keys and fuses are programmed on unconfigured parts.
//
//   SIM_SDM_FUSES& fuses = fpga.fuses;                      // standard in SIM_FPGA
//   fuses.inject_error(SIM_SDM_FUSES::EFUSE_WRITE, SIM_SDM_RESP_INVALID_PARAMS, /*skip=*/1);
//   ... run a key ...
//   EXPECT_EQ(fuses.blown(2, 8), 0x1000u);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host_export.h"
#include "sim_fault.h"
#include "sim_sdm.h"

class HOST_API SIM_SDM_FUSES : public SIM_SDM_FAMILY {
public:
    static constexpr uint32_t N_BANKS = 4;
    static constexpr uint32_t N_ROWS = 64;
    // Every program command must carry it as argument word 0.
    static constexpr uint32_t CONFIRMATION_WORD = 0x4B7A2D91;
    // The public-key hash: a marker row (hash type in bits 20..27) in bank 0, the hash after it.
    static constexpr uint32_t PUBKEY_BANK = 0;
    static constexpr uint32_t PUBKEY_MARKER_ROW = 37;
    static constexpr uint32_t PUBKEY_MARKER_SHA256 = 0x0F;
    static constexpr uint32_t PUBKEY_MARKER_SHA384 = 0xF0;
    // The one AES key length the device takes, in words.
    static constexpr uint32_t AES_KEY_WORDS = 8;

    // Command codes.
    static constexpr uint32_t EFUSE_READ = 0x20;
    static constexpr uint32_t EFUSE_WRITE = 0x21;
    static constexpr uint32_t EFUSE_TEST_WRITE = 0x22;
    static constexpr uint32_t EFUSE_AES_PROGRAM = 0x24;
    static constexpr uint32_t EFUSE_PROGRAM_PUBKEY = 0x27;
    static constexpr uint32_t VOLATILE_AES_WRITE = 0x28;
    enum SLOT { SLOT_NONVOLATILE = 0, SLOT_VOLATILE = 1, SLOT_BBRAM = 2, SLOT_COUNT = 3 };

    // Sets the handlers of the six codes.
    void install(SIM_SDM& sdm) override;
    // True for the codes this family answers.
    static bool handles(uint32_t code);
    // One command by code and argument words, as its handler answers it (faults applied).
    SIM_SDM_ANSWER execute(uint32_t code, const std::vector<uint32_t>& args);
    // One whole command without the mailbox around it, header first: the response words (header
    // with the command's client and id, length and code; then the data), none for no answer.
    std::vector<uint32_t> answer(const std::vector<uint32_t>& command);

    // What a read returns: blown fuses ORed with the overlay.
    uint32_t row(uint32_t bank, uint32_t row) const;
    uint32_t blown(uint32_t bank, uint32_t row) const { return m_blown[bank % N_BANKS][row % N_ROWS]; }
    uint32_t overlay(uint32_t bank, uint32_t row) const { return m_overlay[bank % N_BANKS][row % N_ROWS]; }
    // Test set-up: fuses already blown.
    void blow(uint32_t bank, uint32_t row, uint32_t bits) { m_blown[bank % N_BANKS][row % N_ROWS] |= bits; }

    // The key words in a slot (none when empty). There is no read command: only tests look.
    const std::vector<uint32_t>& aes_key(SLOT slot) const { return m_aes[slot]; }

    // Power off and on: the overlay and the volatile key are lost; the battery-backed key stays
    // while the battery is on.
    void power_cycle();
    void set_battery(bool on) { m_battery = on; }

    // Faults by command code: the command of that code that comes after `skip` others of it gets
    // the queued answer instead of its own (an error answer is header only).
    SIM_FAULT_QUEUE<uint32_t, SIM_SDM_ANSWER> faults;
    void inject_error(uint32_t code, uint32_t response_code, uint32_t skip = 0);
    void inject_no_answer(uint32_t code, uint32_t skip = 0);
    // Bits of a row the device acknowledges writing but never blows.
    void inject_stuck_bits(uint32_t bank, uint32_t row, uint32_t bits) { m_stuck[bank % N_BANKS][row % N_ROWS] |= bits; }

    // Why the last refused command was refused (empty after one that was taken).
    const std::string& last_refusal() const { return m_last_refusal; }

private:
    SIM_SDM_ANSWER refuse(uint32_t code, const std::string& why);
    SIM_SDM_ANSWER read(const std::vector<uint32_t>& args);
    SIM_SDM_ANSWER write_rows(const std::vector<uint32_t>& args, bool blow_fuses);
    SIM_SDM_ANSWER program_pubkey(const std::vector<uint32_t>& args);
    SIM_SDM_ANSWER program_aes(const std::vector<uint32_t>& args);
    SIM_SDM_ANSWER write_bbram(const std::vector<uint32_t>& args);
    // Checks a fuse row word and a row count; empty when they are sound, else why not.
    static std::string check_rows(uint32_t row_word, uint64_t count, uint32_t* bank, uint32_t* start);
    void set_bits(bool blow_fuses, uint32_t bank, uint32_t row, uint32_t bits);

    uint32_t m_blown[N_BANKS][N_ROWS] = {};
    uint32_t m_overlay[N_BANKS][N_ROWS] = {};
    uint32_t m_stuck[N_BANKS][N_ROWS] = {};
    std::vector<uint32_t> m_aes[SLOT_COUNT];
    bool m_battery = true;
    std::string m_last_refusal;
};
