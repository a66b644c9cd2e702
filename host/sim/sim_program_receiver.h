// The program-data receiver of a simulated SDM device: the program-status register (instruction
// 60, 37 bits) and the program-data register (instruction 12, 8n + 65 bits), feeding the bytes to
// the sink a command armed (the configuration bitstream, a QSPI fast write, ...).
//
// Status as captured: bit 0 stall (the device takes no data now), bit 1 error, bits 2..31 the
// 32-bit words accepted since the count was last reset, bits 32..36 a status field. Request as
// updated: bit 0 resets the stall, bit 1 the error, bit 2 the count. A scan captures first and
// the request takes effect after, so arming a sink also clears the count, stall and error: the
// first status read of a run must not see the last run's count.
// Data block: the prefix FF FF FF FF 00 2A 7E A1, n bytes, and one spare bit. A block arriving
// while the receiver stalls is refused whole (the count does not move, the sender resends from
// it); a block that breaks the rules sets the error bit, and the receiver takes nothing more
// until the error is reset.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_export.h"
#include "sim_device.h"

// Where received bytes go. receive() takes what it can and answers how many bytes it took; taking
// fewer than offered is an error of the stream (more data than the sink expects).
class HOST_API SIM_PROGRAM_SINK {
public:
    virtual ~SIM_PROGRAM_SINK();
    virtual uint32_t receive(const uint8_t* data, uint32_t n_bytes) = 0;
};

class HOST_API SIM_PROGRAM_RECEIVER {
public:
    // `tap` gives the virtual clock; it must outlive the receiver.
    explicit SIM_PROGRAM_RECEIVER(const SIM_DEVICE& tap);
    ~SIM_PROGRAM_RECEIVER();
    SIM_PROGRAM_RECEIVER(const SIM_PROGRAM_RECEIVER&) = delete;
    SIM_PROGRAM_RECEIVER& operator=(const SIM_PROGRAM_RECEIVER&) = delete;

    SIM_REGISTER& status_register();
    SIM_REGISTER& data_register();

    // Directs the data to a sink and starts a run (count, stall and error cleared).
    void arm(SIM_PROGRAM_SINK& sink);
    // No sink: data is an error.
    void disarm();
    SIM_PROGRAM_SINK* get_sink() const { return m_sink; }

    // Controls.
    // A buffer of `bytes` (0: unlimited) that empties at `bytes_per_us` on the virtual clock; a
    // block larger than the room left is taken up to the room (whole words) and the rest refused
    // with a stall.
    void set_credit(uint32_t bytes, uint32_t bytes_per_us);
    // After `blocks` more blocks the receiver stalls for `status_reads` status reads.
    void stall_after_blocks(uint32_t blocks, uint32_t status_reads);
    // A faulty counter: once a run has taken `blocks` blocks, its count reads `words` (30 bits)
    // whatever the device took; in every run from now on.
    void misreport_count_after_blocks(uint32_t blocks, uint32_t words);
    void set_error(const std::string& why);
    void set_status_field(uint32_t value) { m_field = value & 0x1F; }

    // Inspection.
    bool get_stall() const;
    bool get_error() const { return m_error; }
    uint64_t get_accepted_bytes() const { return m_accepted; }  // of this run
    uint32_t get_block_count() const { return m_blocks; }       // blocks received in this run
    uint32_t get_refused_block_count() const { return m_refused; }
    // Why the error bit was set, each time it was.
    const std::vector<std::string>& get_errors() const { return m_errors; }
    // The last request written to the status register.
    uint64_t get_last_request() const { return m_last_request; }

private:
    class STATUS;
    class DATA;
    uint64_t status_value();
    void request(uint64_t value);
    void block(const uint8_t* bits, uint32_t length);
    void drain_credit();
    void fail(const std::string& why);

    const SIM_DEVICE& m_tap;
    std::unique_ptr<STATUS> m_status_reg;
    std::unique_ptr<DATA> m_data_reg;
    SIM_PROGRAM_SINK* m_sink = nullptr;

    uint64_t m_accepted = 0;     // bytes of this run
    uint64_t m_count_base = 0;   // accepted bytes when the count was last reset
    bool m_stall = false;        // sticky: a block was refused for want of room
    bool m_error = false;
    uint32_t m_field = 0;
    uint32_t m_blocks = 0;
    uint32_t m_refused = 0;
    uint64_t m_last_request = 0;

    uint32_t m_credit = 0;
    uint32_t m_credit_rate = 0;
    uint64_t m_credit_used = 0;
    uint64_t m_credit_time_ns = 0;

    uint32_t m_stall_after = 0;
    bool m_stall_scripted = false;
    uint32_t m_stall_reads = 0;
    uint32_t m_stalled_reads_left = 0;

    bool m_misreport = false;
    uint32_t m_misreport_after = 0;
    uint32_t m_misreport_words = 0;

    std::vector<std::string> m_errors;
};
