// Memory-mapped access of a simulated SDM device (instruction 64) over a sparse 32-bit memory.
//
// Word shifted in (34 bits): bits 32..33 the operation. 1: bits 1..30 a write address (bit 31
// set); 2: bits 1..30 a read address (bit 31 set); 3: bits 0..31 the data for the write address;
// 0 with bit 31 set: asks how the last request went; 0 without flags: idle.
// Word captured: bit 0 busy (an access is in progress), bit 1 the last request was refused
// (a read or data word came while busy, or a data word had no address), bits 2..33 the data the last read returned.
// Each access keeps the device busy for a time tests can set (0: none).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_export.h"
#include "sim_device.h"

class HOST_API SIM_SDM2MM {
public:
    // `tap` gives the virtual clock; it must outlive the model.
    explicit SIM_SDM2MM(const SIM_DEVICE& tap);
    ~SIM_SDM2MM();
    SIM_SDM2MM(const SIM_SDM2MM&) = delete;
    SIM_SDM2MM& operator=(const SIM_SDM2MM&) = delete;

    SIM_REGISTER& access_register();

    // The memory: words never written read as 0.
    uint32_t peek(uint32_t address) const;
    void poke(uint32_t address, uint32_t value) { m_memory[address] = value; }
    const std::map<uint32_t, uint32_t>& memory() const { return m_memory; }

    // Controls.
    void set_access_time_ns(uint64_t ns) { m_access_ns = ns; }

    // Inspection: writes in order (address, data), and the requests refused.
    struct WRITE {
        uint32_t address;
        uint32_t data;
    };
    const std::vector<WRITE>& get_writes() const { return m_writes; }
    uint64_t get_read_count() const { return m_reads; }
    uint64_t get_refused_count() const { return m_refused; }

private:
    class ACCESS;
    uint64_t capture_value() const;
    void take(uint64_t word);
    bool busy() const;

    const SIM_DEVICE& m_tap;
    std::unique_ptr<ACCESS> m_reg;
    std::map<uint32_t, uint32_t> m_memory;
    bool m_have_address = false;
    uint32_t m_address = 0;
    uint32_t m_data = 0;
    bool m_refused_last = false;
    uint64_t m_busy_until_ns = 0;
    uint64_t m_access_ns = 0;
    std::vector<WRITE> m_writes;
    uint64_t m_reads = 0;
    uint64_t m_refused = 0;
};
