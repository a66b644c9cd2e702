// Inside of the simulated chain, shared by the chain, the chain service and the engine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim_chain.h"
#include "sim_fault.h"

// A device as the last rescan found it.
struct SIM_KNOWN_DEVICE {
    uint32_t idcode = 0;
    uint32_t ir_length = 0;
    std::string name;
    DEV_FAMILY_ENUM family = DEV_FAMILY_UNKNOWN;
};

// One scan as the engine composed it: the bit stream shifted in at TDI, the lengths the engine
// assumed per known position, and where the captured stream is to be read.
struct SIM_SCAN {
    bool ir = false;
    uint32_t bits = 0;              // length of one scan
    uint32_t repeats = 1;           // back-to-back scans, each `bits` long
    uint32_t run_test = 0;          // Run-Test/Idle clocks after each scan
    std::vector<uint8_t> tdi;       // `repeats` streams of ceil(bits / 8) bytes
    std::vector<uint32_t> assumed;  // per known position: bits the engine gave that device
};

struct SIM_CHAIN::STATE {
    std::vector<SIM_DEVICE*> physical;
    std::vector<std::unique_ptr<SIM_DEVICE>> owned;
    std::vector<SIM_KNOWN_DEVICE> known;

    // Virtual clock: base time plus the TCK cycles counted since the base at the current frequency,
    // so that no rounding builds up.
    uint64_t base_ns = 0;
    uint64_t cycles = 0;
    uint32_t tck_hz = 6000000;
    bool clock_supported = true;

    uint32_t lock_depth = 0;
    uint32_t lock_count = 0;
    uint32_t unlock_count = 0;

    struct FAULT {
        ZOJ_ERROR code = ZOJ_OK;
        std::string info;
        bool has_info = false;
    };
    SIM_FAULT_QUEUE<SIM_OP, FAULT> faults;
    std::string error_info;
    bool has_error_info = false;

    bool recording = false;
    std::vector<SIM_CALL> calls;

    uint32_t live_engines = 0;
    SIM_CHAIN::WRITE_BUFFER_WATCHER write_buffer_watcher;
    uint64_t ir_scans = 0;
    uint64_t dr_scans = 0;
    uint64_t closed_scans = 0;
    uint64_t stale_reads = 0;

    uint64_t now_ns() const;
    void advance_cycles(uint64_t n) { cycles += n; }
    void advance_ns(uint64_t ns) { base_ns += ns; }

    // Nothing to record and no fault to give: begin() and end() then have nothing to do, and a
    // caller may skip them.
    bool quiet() const { return !recording && faults.none(); }
    // Starts an operation: records it and answers an injected fault, if one is due (then the
    // caller returns it without doing anything). The returned index finishes the record.
    // Every engine call comes here: without a recording or a fault to give, nothing to do.
    ZOJ_ERROR begin(SIM_OP op, std::initializer_list<uint32_t> args, size_t& record) {
        if (quiet()) {
            record = SIZE_MAX;
            return ZOJ_OK;
        }
        return begin_recorded(op, args, record);
    }
    // Finishes an operation: its result goes to the record; an error sets the error information.
    ZOJ_ERROR end(size_t record, ZOJ_ERROR result) {
        if (record == SIZE_MAX && result == ZOJ_OK) return result;
        static const std::string none;
        return end_recorded(record, result, none);
    }
    ZOJ_ERROR end(size_t record, ZOJ_ERROR result, const std::string& info) {
        if (record == SIZE_MAX && result == ZOJ_OK) return result;
        return end_recorded(record, result, info);
    }

    // Carries a composed scan out on the physical devices; `tdo`, when given, receives `repeats`
    // captured streams laid out like the TDI ones from its start (it grows to hold them and is
    // not shrunk). The cost is the scan length plus the devices'
    // register lengths, whatever the number of devices: no stream is copied per device.
    ZOJ_ERROR execute(const SIM_SCAN& scan, std::vector<uint8_t>* tdo) { return execute(scan, scan.tdi.data(), tdo); }
    // The same with the TDI streams at `tdi` instead of in the scan (whose `tdi` is not read).
    ZOJ_ERROR execute(const SIM_SCAN& scan, const uint8_t* tdi, std::vector<uint8_t>* tdo);

    // A device's capture, as long as its register. Made without zeroing, and the old one let go
    // before a longer one is made: a register whose capture nobody sees and that presents nothing
    // (a stream register of tens of megabytes) then costs no resident memory.
    struct CAPTURE {
        std::unique_ptr<uint8_t[]> bits;
        size_t n_bytes = 0;
        uint8_t* fit(size_t n) {
            if (n > n_bytes) {
                bits.reset();
                bits.reset(new uint8_t[n]);
                n_bytes = n;
            }
            return bits.get();
        }
    };
    // A device's register at Capture-IR/DR, into the zeroed `bits` (`r` bits), and at Update-IR/DR,
    // where an instruction is loaded and then announced: the same steps for a scan shifted whole
    // and for one a player moves a device at a time. Defined, and inlined into every scan, in
    // sim_chain.cpp: nothing else calls them.
    static inline void capture_register(SIM_DEVICE& dev, bool ir, uint8_t* bits, uint32_t r);
    static inline void update_register(SIM_DEVICE& dev, bool ir, const uint8_t* bits, uint32_t r);
    static inline void take_instruction(SIM_DEVICE& dev, uint32_t opcode);
    // One scan from Run-Test/Idle back to Run-Test/Idle, on a chain of one device or of any
    // number; `out`, when given, receives its TDO stream. ZOJ_OK, for execute to hand on.
    template <bool ONE_DEVICE>
    ZOJ_ERROR shift_scan(const SIM_SCAN& scan, const uint8_t* tdi, uint8_t* out);
    // execute's own work past a single scan on one device: sizing, repeats, longer chains.
    ZOJ_ERROR shift_scans(const SIM_SCAN& scan, const uint8_t* tdi_streams, std::vector<uint8_t>* tdo);
    // Capture to Update of one scan whose length or chain of `total` register bits passes 64
    // bits; `out`, when given, receives its TDO stream.
    void shift_long(bool ir, uint64_t length, const uint8_t* tdi, uint8_t* out, uint64_t total);
    ZOJ_ERROR begin_recorded(SIM_OP op, std::initializer_list<uint32_t> args, size_t& record);
    ZOJ_ERROR end_recorded(size_t record, ZOJ_ERROR result, const std::string& info);

    // Scratch of execute, per physical position, kept across scans.
    std::vector<CAPTURE> captured;
    std::vector<std::vector<uint8_t>> updates;
    std::vector<uint32_t> reg_bits;
    std::vector<uint64_t> cap_offset;
    uint8_t word[8] = {};  // a short register's capture or update
};
