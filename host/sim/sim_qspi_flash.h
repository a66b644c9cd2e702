// A QSPI NOR flash as the SDM sees it behind its QSPI interface: an array erased to 0xFF that
// programming can only turn from 1 to 0, erased a sector at a time, with the identification and
// configuration registers a flash answers, block protection from the status register, and the
// faults tests inject into it.
//
// The array is sparse: storage is held only for 64 KiB blocks that were ever programmed, so a
// 64 MiB flash costs nothing until it is written.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "host_export.h"

// SHA-512 of a buffer, for tests that need the digest a device would compute.
HOST_API void sim_sha512(const uint8_t* data, uint64_t n_bytes, uint8_t digest[64]);

// Outcome of an array operation, as the SDM turns it into a response code.
enum SIM_QSPI_RESULT : uint32_t {
    SIM_QSPI_OK = 0,
    SIM_QSPI_BAD_RANGE,    // off the grid the operation needs, or past the end
    SIM_QSPI_PROTECTED,    // touches a range the status register protects
    SIM_QSPI_PROGRAM_FAIL, // the array reported a failed program (injected)
};

class HOST_API SIM_QSPI_FLASH {
public:
    // Flash opcodes the model answers.
    enum : uint8_t {
        OP_READ_ID = 0x9F,
        OP_READ_MULTI_IO_ID = 0xAF,
        OP_WRITE_ENABLE = 0x06,
        OP_WRITE_DISABLE = 0x04,
        OP_READ_NVCR = 0xB5,
        OP_WRITE_NVCR = 0xB1,
        OP_READ_VCR = 0x85,
        OP_WRITE_VCR = 0x81,
        OP_READ_STATUS = 0x05,
        OP_WRITE_STATUS = 0x01,
    };

    // size and sector size are powers of two with the sector size at most the size; the JEDEC ID
    // carries the manufacturer in its low byte.
    explicit SIM_QSPI_FLASH(uint32_t size_n_bytes, uint32_t sector_size_n_bytes = 65536,
                            uint32_t page_size_n_bytes = 256, uint32_t jedec_id = 0x20BB20);
    ~SIM_QSPI_FLASH();
    SIM_QSPI_FLASH(const SIM_QSPI_FLASH&) = delete;
    SIM_QSPI_FLASH& operator=(const SIM_QSPI_FLASH&) = delete;

    uint32_t get_size_n_bytes() const { return m_size; }
    uint32_t get_sector_size_n_bytes() const { return m_sector_size; }
    uint32_t get_page_size_n_bytes() const { return m_page_size; }

    // Array operations. Erase takes whole sectors (address and length on the sector grid);
    // program ANDs the bytes into the array; both refuse ranges past the end or protected.
    SIM_QSPI_RESULT erase(uint32_t address, uint64_t n_bytes);
    SIM_QSPI_RESULT program(uint32_t address, const uint8_t* data, uint32_t n_bytes);
    // Reads are refused past the end only.
    SIM_QSPI_RESULT read(uint32_t address, uint8_t* out, uint32_t n_bytes) const;
    // SHA-512 of a range (64 bytes). The injected wrong digest flips a bit of the first byte, once.
    SIM_QSPI_RESULT sha512(uint32_t address, uint32_t n_bytes, uint8_t digest[64]);
    // Whether [address, address + n) is inside the flash.
    bool in_range(uint64_t address, uint64_t n_bytes) const { return address + n_bytes <= m_size; }
    // Whether any byte of the range is protected by the status register.
    bool is_protected(uint64_t address, uint64_t n_bytes) const;

    // Registers. read_register answers `n_bytes` (1 to 4) of the register an opcode reads, low
    // byte first; false for an opcode the flash does not know. A write opcode changes its register
    // only while the write-enable latch is set (a real flash ignores it otherwise) and clears the
    // latch either way; false for an unknown opcode or a byte count the register does not take.
    bool read_register(uint8_t opcode, uint32_t n_bytes, uint32_t* value) const;
    bool send_op(uint8_t opcode);
    bool write_register(uint8_t opcode, uint32_t n_bytes, uint32_t value);
    // Power off and on: the non-volatile register and the status register's protection bits
    // stay, the volatile register returns to its power-on value and the latch is cleared.
    void power_cycle();

    // Test access: the array as it stands, written raw (no NOR rule, no protection, no faults).
    uint8_t peek(uint32_t address) const;
    void peek(uint32_t address, uint8_t* out, uint32_t n_bytes) const;
    void poke(uint32_t address, const uint8_t* data, uint32_t n_bytes);
    // Bytes held in storage (not counting blocks that were never programmed).
    uint64_t get_allocated_n_bytes() const;
    // The end of the last block held in storage (0 when none): past it everything reads erased.
    uint64_t get_stored_end() const;

    uint32_t get_jedec_id() const { return m_jedec_id; }
    void set_jedec_id(uint32_t id) { m_jedec_id = id; }
    uint32_t get_multi_io_id() const { return m_multi_io_id; }
    void set_multi_io_id(uint32_t id) { m_multi_io_id = id; }
    uint16_t get_nvcr() const { return m_nvcr; }
    void set_nvcr(uint16_t value) { m_nvcr = value; }
    uint8_t get_vcr() const { return m_vcr; }
    void set_vcr(uint8_t value) { m_vcr = value; }
    uint8_t get_vcr_power_on() const { return m_vcr_power_on; }
    void set_vcr_power_on(uint8_t value) { m_vcr_power_on = value; }
    uint8_t get_status() const { return m_status; }
    void set_status(uint8_t value) { m_status = value; }
    bool get_write_enable() const { return m_write_enable; }
    // Register writes that were carried out (not the ignored ones).
    uint32_t get_register_write_count() const { return m_register_writes; }

    // Faults.
    // After any program that covers the word at `address` (aligned down to 4), that word is XORed
    // with `xor_mask`, as a weak cell would read back.
    void inject_corrupt_word(uint32_t address, uint32_t xor_mask = 1);
    // A program that covers `address` fails there; the bytes before it are programmed.
    void inject_program_fail(uint32_t address);
    // The next digest is wrong.
    void inject_wrong_digest() { m_wrong_digest = true; }
    // Register writes are accepted but leave the registers as they are.
    void inject_register_writes_ignored(bool on) { m_registers_stuck = on; }
    void clear_faults();
    // Address at which the last failed program stopped (valid after SIM_QSPI_PROGRAM_FAIL).
    uint32_t get_fail_address() const { return m_fail_address; }

private:
    static constexpr uint32_t BLOCK = 65536;
    uint8_t* block_for_write(uint32_t index);
    void apply_corruption(uint32_t address, uint32_t n_bytes);

    uint32_t m_size = 0;
    uint32_t m_sector_size = 0;
    uint32_t m_page_size = 0;
    std::vector<std::unique_ptr<uint8_t[]>> m_blocks;

    uint32_t m_jedec_id = 0;
    uint32_t m_multi_io_id = 0;
    uint16_t m_nvcr = 0xFFEF;
    uint8_t m_vcr = 0xFB;
    uint8_t m_vcr_power_on = 0xFB;
    uint8_t m_status = 0;
    bool m_write_enable = false;
    uint32_t m_register_writes = 0;

    std::vector<std::pair<uint32_t, uint32_t>> m_corrupt_words;
    std::vector<uint32_t> m_program_fails;
    bool m_wrong_digest = false;
    bool m_registers_stuck = false;
    uint32_t m_fail_address = 0;
};
