// The simulated JTAG chain behind the stand-in chain service and JTAG engine: an ordered list of
// simulated devices, a virtual clock, and the controls tests use to build chains and inject faults.
//
// Position 0 is the device next to TDI. A scan shifts its whole bit stream through every device
// as real TAPs do: each device presents the register its loaded instruction selects (capture),
// passes on what it held, and takes the bits that end in it (update). When the engine's idea of
// the chain matches the devices, every device receives exactly the bits described for it; when it
// does not (a device plugged in without a rescan, a register of another length), the bits land
// where they physically would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drv_chainlink.h"
#include "drv_partdb.h"
#include "drv_scanengine.h"
#include "host_export.h"
#include "sim_bits.h"
#include "sim_device.h"

// Operations of the chain service and the engine, for fault injection and the call record.
enum SIM_OP : uint32_t {
    SIM_OP_LOCK_CHAIN,
    SIM_OP_UNLOCK_CHAIN,
    SIM_OP_SCAN_DEVICE_CHAIN,
    SIM_OP_READ_DEVICE_CHAIN,
    SIM_OP_GET_PARAMETER,
    SIM_OP_ENGINE_CREATE,
    SIM_OP_ENGINE_DELETE,
    SIM_OP_SETUP_ELEMENT,
    SIM_OP_OPEN_DEVICES,
    SIM_OP_CLOSE_DEVICES,
    SIM_OP_SET_INSTRUCTION,
    SIM_OP_SET_DR_ACCESS,
    SIM_OP_SEND_INSTRUCTION,
    SIM_OP_SEND_DR,
    SIM_OP_FLUSH,
    SIM_OP_DELAY,
    SIM_OP_COUNT,
};

// Name of an operation as the call record shows it ("send_dr", "lock_chain", ...).
HOST_API const char* sim_op_name(SIM_OP op);

// One recorded call with its arguments in the order the operation takes them (device index
// first where there is one; unused ones 0) and its result.
struct SIM_CALL {
    SIM_OP op = SIM_OP_COUNT;
    uint32_t args[5] = {0, 0, 0, 0, 0};
    ZOJ_ERROR result = ZOJ_OK;
};

class HOST_API SIM_CHAIN {
public:
    SIM_CHAIN();
    ~SIM_CHAIN();
    SIM_CHAIN(const SIM_CHAIN&) = delete;
    SIM_CHAIN& operator=(const SIM_CHAIN&) = delete;

    // Building: a device appended here is also what the host already found on the chain. The
    // chain owns a device handed over; one passed by reference stays its owner's (a model the
    // test holds) and takes itself out of the chain when it is destroyed first.
    SIM_DEVICE& add_device(std::unique_ptr<SIM_DEVICE> device);
    SIM_DEVICE& add_device(SIM_DEVICE& device);
    // Changing the physical chain: the read-back shows it only after the next rescan.
    SIM_DEVICE& plug_device(std::unique_ptr<SIM_DEVICE> device, uint32_t position);
    SIM_DEVICE& plug_device(SIM_DEVICE& device, uint32_t position);
    // Takes a device out; empty for a device the chain does not own.
    std::unique_ptr<SIM_DEVICE> unplug_device(uint32_t position);
    // Devices as physically plugged.
    uint32_t get_device_count() const;
    SIM_DEVICE& get_device(uint32_t position) const;

    // Whole-chain access, for players of scan files: from Run-Test/Idle back to Run-Test/Idle,
    // `bits` bits shifted through every device's instruction register (ir) or selected data
    // register, TDI from `tdi`, the bits leaving TDO into `tdo` (may be null; ceil(bits / 8)
    // bytes). A data register that takes its length from the scan gets what the other devices
    // leave (at least one bit). False for an empty chain or a scan of 0 bits.
    bool shift(bool ir, const uint8_t* tdi, uint32_t bits, uint8_t* tdo);
    // `cycles` clocks in Run-Test/Idle, seen by every device.
    void run_test_idle(uint64_t cycles);

    // One device's part of a scan, for a player that clocks the chain a TCK at a time and shifts
    // the registers between the devices itself (a bridge to an adapter that reads TDO bit by bit as
    // it shifts): at Capture-IR/DR the device at `position` presents its instruction capture or its
    // selected data register in the zeroed `bits`, `length` bits (its instruction register's length,
    // its dr_length(), or for a data register of no length of its own the bits the scan leaves it);
    // at Update-IR/DR it takes the `length` bits that ended in it. Neither moves the clock, nor
    // counts as a scan of the chain.
    void capture(uint32_t position, bool ir, uint8_t* bits, uint32_t length);
    void update(uint32_t position, bool ir, const uint8_t* bits, uint32_t length);
    // `cycles` clocks outside Run-Test/Idle (moving between TAP states, shifting): time passes, and
    // no device sees them.
    void clock(uint64_t cycles);

    // Virtual time: advanced by scans at the TCK frequency, run-test clocks, delays and waits.
    uint64_t now_ns() const;
    uint64_t now_us() const { return now_ns() / 1000; }
    // TCK frequency (default 6 MHz); whether "JtagClock" can be read.
    void set_jtag_clock(uint32_t hz);
    uint32_t get_jtag_clock() const;
    void set_jtag_clock_supported(bool supported);

    // The next call of `op` after `skip` further calls answers `code` and does nothing else;
    // zoj_get_error_info then gives `info` (none when null). Faults queue up per operation. Only
    // operations that answer a ZOJ_ERROR take one (std::invalid_argument for the others).
    void inject_error(SIM_OP op, ZOJ_ERROR code, const char* info = nullptr, uint32_t skip = 0);

    // Lock bookkeeping: locks held now (0 when balanced) and successful locks and unlocks so far.
    uint32_t get_lock_depth() const;
    uint32_t get_lock_count() const;
    uint32_t get_unlock_count() const;

    // Engines alive on this chain (0 once every action ended).
    uint32_t get_live_engine_count() const;
    // Called with a device's engine write buffer (device index, bytes, size) as it stands each
    // time an engine is about to overwrite it for the next scan of that device, or drops it at its
    // end: what a client left in the buffer after its scans. None by default.
    using WRITE_BUFFER_WATCHER = std::function<void(uint32_t device, const uint8_t* data, size_t n)>;
    void watch_write_buffers(WRITE_BUFFER_WATCHER watcher);
    // Scans carried out (a repeated data scan counts once per repeat).
    uint64_t get_ir_scan_count() const;
    uint64_t get_dr_scan_count() const;
    // Scans queued while the engine's devices were not open, and read buffers fetched while a
    // scan of that device was still waiting for a flush (stale captures).
    uint64_t get_closed_scan_count() const;
    uint64_t get_stale_read_count() const;

    // The call record, off by default (a megabyte stream makes few calls, polling loops many).
    void record_calls(bool on);
    const std::vector<SIM_CALL>& get_calls() const;
    // The recorded operation names joined by spaces.
    std::string get_call_names() const;
    void clear_calls();

    // For the chain service and the engine.
    struct STATE;
    STATE& state() const { return *m_state; }

private:
    friend class SIM_DEVICE;
    // A device destroyed while plugged in leaves the physical chain.
    void forget_device(SIM_DEVICE& device);
    std::unique_ptr<STATE> m_state;
};
