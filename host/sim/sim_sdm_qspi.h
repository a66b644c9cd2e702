// The SDM's QSPI interface: the mailbox commands of the QSPI family (open, close, chip select,
// flash registers, erase, write, read, SHA-512 of a range, fast write through the program-data
// stream and its write status), answered from the flash on chip select 0 as a device would,
// with the faults tests inject and a log of the commands it saw.
//
// Answers: client and id are the command's; an error answer is header-only with a response code,
// 4 for bad arguments, 1 for a command the interface's state does not allow (and for the fast
// commands when they are switched off).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_export.h"
#include "sim_qspi_flash.h"
#include "sim_sdm.h"

// A command as the log keeps it: its code, its argument count, its first two arguments and the
// response code it was answered with (0xFFFFFFFF when not answered).
struct SIM_QSPI_LOG_ENTRY {
    uint32_t code = 0;
    uint32_t n_args = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    uint32_t answer = 0;
};

class HOST_API SIM_SDM_QSPI {
public:
    enum : uint32_t {
        QSPI_OPEN = 0x32,
        QSPI_CLOSE = 0x33,
        QSPI_SET_CS = 0x34,
        QSPI_READ_DEVICE_REG = 0x35,
        QSPI_WRITE_DEVICE_REG = 0x36,
        QSPI_SEND_DEVICE_OP = 0x37,
        QSPI_ERASE = 0x38,
        QSPI_WRITE = 0x39,
        QSPI_READ = 0x3A,
        QSPI_READ_SHA512 = 0x6E,
        QSPI_WRITE_FAST = 0x6F,
        QSPI_WRITE_STATUS = 0x70,
    };
    // Response codes.
    enum : uint32_t {
        RESP_OK = 0,
        RESP_INVALID_COMMAND = 1,
        RESP_INVALID_PARAMS = 4,
        RESP_OPEN_ELSEWHERE = 1023,
        RESP_NOT_SET_UP = 1,
        RESP_NO_FLASH = 9,
    };
    // Write-status states.
    enum : uint32_t {
        WRITE_STATE_IDLE = 0,
        WRITE_STATE_BUSY = 3,
        WRITE_STATE_ERROR = 5,
    };
    // The most words one QSPI_READ returns.
    static constexpr uint32_t MAX_READ_WORDS = 1024;

    SIM_SDM_QSPI();
    ~SIM_SDM_QSPI();
    SIM_SDM_QSPI(const SIM_SDM_QSPI&) = delete;
    SIM_SDM_QSPI& operator=(const SIM_SDM_QSPI&) = delete;

    // The codes this interface answers, for registering with the mailbox core.
    static const std::vector<uint32_t>& codes();
    // Answers one command; `args` are the words after the header.
    SIM_SDM_ANSWER handle(uint32_t code, const std::vector<uint32_t>& args);

    // The flash on chip select 0 (none at first: OPEN is then refused with 9).
    void attach_flash(std::unique_ptr<SIM_QSPI_FLASH> flash);
    SIM_QSPI_FLASH* flash() const { return m_flash.get(); }
    // Virtual time in microseconds, for the busy time after a stream; 0 without a clock.
    void set_clock(std::function<uint64_t()> now_us) { m_now_us = std::move(now_us); }
    bool is_open() const { return m_open; }
    uint32_t get_chip_select() const { return m_cs; }
    // Power off and on: the interface closes and the flash cycles.
    void power_cycle();

    // Program data from the SDM's program-data receiver while a QSPI_WRITE_FAST is armed: the
    // bytes land at the armed range's next address. Bytes beyond the armed range, or without one,
    // are refused (false), as the device's receiver would stop taking data.
    bool is_stream_armed() const { return m_stream_armed; }
    bool stream_data(const uint8_t* data, uint32_t n_bytes);
    // Bytes of the armed range still to come.
    uint32_t get_stream_remaining() const { return m_stream_end - m_stream_next; }

    // How long QSPI_WRITE_STATUS reads busy after the last byte of a stream (default 50 ms).
    void set_busy_time_us(uint64_t us) { m_busy_time_us = us; }

    // Faults, one control per failure path.
    void fail_open(uint32_t response_code) { m_open_refusal = response_code; }
    // READ ID (0x9F and 0xAF) answered header-only (`no_data`) or not at all (`silent`).
    void read_id_without_data(bool on) { m_read_id_no_data = on; }
    void read_id_silent(bool on) { m_read_id_silent = on; }
    // QSPI_READ_SHA512, QSPI_WRITE_FAST and QSPI_WRITE_STATUS answered as unknown commands.
    void fast_commands_supported(bool on) { m_fast_supported = on; }
    // QSPI_WRITE_STATUS reads busy for ever.
    void busy_forever(bool on) { m_busy_forever = on; }
    // QSPI_WRITE_STATUS not answered at all.
    void write_status_silent(bool on) { m_write_status_silent = on; }
    void clear_faults();

    // Every command seen, in order.
    const std::vector<SIM_QSPI_LOG_ENTRY>& log() const { return m_log; }
    void clear_log() { m_log.clear(); }
    // Commands of one code in the log.
    size_t count(uint32_t code) const;

private:
    SIM_SDM_ANSWER answer(uint32_t code, const std::vector<uint32_t>& args);
    SIM_SDM_ANSWER write_status();
    uint64_t now() const { return m_now_us ? m_now_us() : 0; }

    std::unique_ptr<SIM_QSPI_FLASH> m_flash;
    std::function<uint64_t()> m_now_us;
    bool m_open = false;
    uint32_t m_cs = 0;

    bool m_stream_armed = false;
    uint32_t m_stream_next = 0;
    uint32_t m_stream_end = 0;
    bool m_stream_failed = false;
    uint32_t m_stream_fail_address = 0;
    // End of the busy time of the last completed stream, on the virtual clock.
    uint64_t m_busy_until_us = 0;
    uint64_t m_busy_time_us = 50000;

    uint32_t m_open_refusal = 0;
    bool m_read_id_no_data = false;
    bool m_read_id_silent = false;
    bool m_fast_supported = true;
    bool m_busy_forever = false;
    bool m_write_status_silent = false;

    std::vector<SIM_QSPI_LOG_ENTRY> m_log;
};
