// A serial NOR flash on a serial bus, as a flash-loader core drives it: one transaction is the
// clocks of one chip-select period, the bits the flash receives (most significant bit of each byte
// first) and the bits it answers. The standard command set: read ID, status and flag status,
// write enable and disable, 4-byte address mode, status write, sector and chip erase, page program
// (AND into the array, wrapping within the page), read and fast read with dummy clocks.
//
// Program and erase keep the flash busy for a time on the virtual clock the owner hands in; a
// command that needs the write enable latch, or arrives while busy, or would turn a 0 bit into a
// 1 by programming, is carried out as a flash would (or not at all) and recorded as a violation,
// which fixtures assert there are none of.
//
// The array is sparse: 64 KiB blocks get storage when first programmed.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_export.h"
#include "sim_fault.h"

enum SIM_SERIAL_FLASH_FAULT : uint32_t {
    SIM_SFLASH_FAULT_ERASE_FAIL,    // the next erase sets the erase-fail flag and changes nothing
    SIM_SFLASH_FAULT_PROGRAM_FAIL,  // the next program sets the program-fail flag and changes nothing
    SIM_SFLASH_FAULT_STUCK_BUSY,    // the next program or erase never ends
    SIM_SFLASH_FAULT_LONG_BUSY,     // the next program or erase takes the value in microseconds
};

class HOST_API SIM_SERIAL_FLASH {
public:
    enum : uint8_t {
        OP_WRITE_STATUS = 0x01,
        OP_PAGE_PROGRAM = 0x02,
        OP_READ = 0x03,
        OP_WRITE_DISABLE = 0x04,
        OP_READ_STATUS = 0x05,
        OP_WRITE_ENABLE = 0x06,
        OP_FAST_READ = 0x0B,
        OP_FAST_READ_4B = 0x0C,
        OP_PAGE_PROGRAM_4B = 0x12,
        OP_READ_4B = 0x13,
        OP_ERASE_4K = 0x20,
        OP_ERASE_4K_4B = 0x21,
        OP_CLEAR_FLAG_STATUS = 0x50,
        OP_CHIP_ERASE = 0x60,
        OP_READ_FLAG_STATUS = 0x70,
        OP_READ_ID = 0x9F,
        OP_ENTER_4B = 0xB7,
        OP_CHIP_ERASE_2 = 0xC7,
        OP_ERASE_SECTOR = 0xD8,
        OP_ERASE_SECTOR_4B = 0xDC,
        OP_EXIT_4B = 0xE9,
    };
    // Status register bits.
    enum : uint8_t { STATUS_BUSY = 0x01, STATUS_WEL = 0x02 };
    // Flag status register bits.
    // Enumerators, not static members: a test that binds one to a reference would otherwise need
    // the member exported from the host DLL.
    enum : uint8_t { FLAG_READY = 0x80, FLAG_ERASE_FAIL = 0x20, FLAG_PROGRAM_FAIL = 0x10 };

    // size a power of two; sector_size the size of 0xD8/0xDC (64 KiB or 256 KiB); `dummy` the
    // fast read's dummy clocks; the JEDEC ID as the three bytes the flash sends, first in bits 7..0.
    SIM_SERIAL_FLASH(uint32_t size_n_bytes, uint32_t sector_size_n_bytes, uint32_t jedec_id, uint32_t dummy = 8);
    ~SIM_SERIAL_FLASH();
    SIM_SERIAL_FLASH(const SIM_SERIAL_FLASH&) = delete;
    SIM_SERIAL_FLASH& operator=(const SIM_SERIAL_FLASH&) = delete;

    // The virtual clock in nanoseconds (the device's); without one time stands still.
    void set_clock(std::function<uint64_t()> now_ns) { m_now = std::move(now_ns); }
    // Busy times in microseconds.
    void set_busy_times(uint32_t page_us, uint32_t sector_4k_us, uint32_t sector_us, uint32_t chip_us);

    // One chip-select period: `n_bits` bits in `mosi` (bit i clocked i-th, the most significant bit
    // of each command byte first); the flash's answer on the same clocks goes to `miso` (zeroed by
    // the caller) when given.
    void transact(const uint8_t* mosi, uint32_t n_bits, uint8_t* miso);
    // Whether a one-byte command takes neither address nor data (write enable and the like).
    static bool is_single_byte_command(uint8_t opcode);
    // Dummy clocks of a read opcode.
    uint32_t read_dummy_clocks(uint8_t opcode) const;

    // The array as the flash holds it (each byte as received, most significant bit first).
    void peek(uint32_t address, uint8_t* out, uint32_t n_bytes) const;
    void poke(uint32_t address, const uint8_t* data, uint32_t n_bytes);
    // The array in image order: the loader copies page data bit-unchanged into a stream the flash
    // takes most significant bit first, so the flash holds each image byte bit-reversed.
    std::vector<uint8_t> image_view(uint32_t address, uint32_t n_bytes) const;
    void poke_image(uint32_t address, const std::vector<uint8_t>& image);
    bool is_erased(uint32_t address, uint32_t n_bytes) const;

    uint32_t get_size_n_bytes() const { return m_size; }
    uint32_t get_jedec_id() const { return m_id; }
    uint8_t get_status() const;
    bool is_four_byte_mode() const { return m_four_byte; }
    bool is_busy() const;

    // Counts of carried-out operations, and a one-line record of every command ("9F", "D8 010000").
    uint64_t erase_count() const { return m_erases; }
    uint64_t program_count() const { return m_programs; }
    const std::vector<std::string>& commands() const { return m_commands; }
    void record_commands(bool on) { m_record = on; }
    const std::vector<std::string>& violations() const { return m_violations; }

    SIM_FAULT_QUEUE<SIM_SERIAL_FLASH_FAULT> faults;

private:
    uint8_t* block(uint32_t address, bool create);
    void violation(const std::string& text);
    void start_busy(uint64_t us);
    bool writable(const char* what);
    void erase(uint32_t address, uint32_t n_bytes);
    void program(uint32_t address, const uint8_t* data, uint32_t n_bytes);

    uint32_t m_size = 0;
    uint32_t m_sector = 0;
    uint32_t m_id = 0;
    uint32_t m_dummy = 0;
    uint8_t m_status = 0;
    uint8_t m_flag_status = FLAG_READY;
    bool m_four_byte = false;
    uint64_t m_busy_until_ns = 0;
    bool m_stuck = false;
    uint32_t m_page_us = 300, m_4k_us = 5000, m_sector_us = 20000, m_chip_us = 200000;
    std::function<uint64_t()> m_now;
    std::map<uint32_t, std::unique_ptr<uint8_t[]>> m_blocks;
    uint64_t m_erases = 0, m_programs = 0;
    bool m_record = false;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_violations;
};
