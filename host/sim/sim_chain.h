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
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drv_chainlink.h"
#include "drv_partdb.h"
#include "drv_scanengine.h"
#include "host_export.h"

class SIM_CHAIN;

// Copies `count` bits from bit `src_bit` of src to bit `dst_bit` of dst (bit i is bit i mod 8 of
// byte i div 8), leaving the other bits of dst alone. Works a byte at a time.
HOST_API void sim_copy_bits(uint8_t* dst, uint64_t dst_bit, const uint8_t* src, uint64_t src_bit, uint64_t count);

// A device's TAP and registers. This plain device knows BYPASS, IDCODE, USERCODE and SUBDEVICEID
// of its family's instruction table; any other opcode selects the one-bit bypass register. Richer
// devices derive from it and override the register hooks, calling these for the plain registers.
class HOST_API SIM_DEVICE {
public:
    // ir_length is 1 to 32. A family without an instruction table has BYPASS only.
    SIM_DEVICE(uint32_t idcode, uint32_t ir_length, std::string name, DEV_FAMILY_ENUM family);
    virtual ~SIM_DEVICE();
    SIM_DEVICE(const SIM_DEVICE&) = delete;
    SIM_DEVICE& operator=(const SIM_DEVICE&) = delete;

    uint32_t get_idcode() const { return m_idcode; }
    uint32_t get_ir_length() const { return m_ir_length; }
    const std::string& get_name() const { return m_name; }
    DEV_FAMILY_ENUM get_family() const { return m_family; }
    uint32_t get_usercode() const { return m_usercode; }
    void set_usercode(uint32_t value) { m_usercode = value; }
    uint32_t get_subdeviceid() const { return m_subdeviceid; }
    void set_subdeviceid(uint32_t value) { m_subdeviceid = value; }

    // Opcode in the instruction register.
    uint32_t get_instruction() const { return m_instruction; }
    // Index of that opcode in the family's table (JAPI_INSTR_BYPASS for all ones), or
    // JAPI_INSTR_COUNT when the table has no such opcode.
    uint32_t get_instruction_index() const { return m_instruction_index; }
    // The family's opcode for an index (all ones for BYPASS or when the family has no table).
    uint32_t get_opcode(uint32_t index) const;
    // True when the loaded instruction is the family's instruction at that index.
    bool is_instruction(uint32_t index) const;

    // Virtual time of the chain the device is plugged into (0 while unplugged).
    uint64_t now_ns() const;

    // Data-register accesses carried out on this device (one per scan and per repeat).
    uint64_t get_dr_access_count() const { return m_dr_accesses; }

    // Register hooks, called by the chain.
    // Value presented at Capture-IR (bit 0 set, bit 1 clear as JTAG requires).
    virtual uint32_t ir_capture_value() const;
    // Called after Update-IR loaded an instruction (get_instruction holds it).
    virtual void instruction_loaded();
    // Length of the data register the loaded instruction selects; 0 for a register that takes
    // the length the scan gives it (a stream or FIFO access).
    virtual uint32_t dr_length() const;
    // Capture-DR: present `length` bits into the zeroed buffer.
    virtual void capture_dr(uint8_t* bits, uint32_t length);
    // Update-DR: the `length` bits that ended in the register.
    virtual void update_dr(const uint8_t* bits, uint32_t length);
    // Clocks spent in Run-Test/Idle after a scan.
    virtual void run_test(uint32_t cycles);
    // Test-Logic-Reset (at a rescan): loads IDCODE, or BYPASS without one.
    virtual void reset_tap();

private:
    friend class SIM_CHAIN;
    // Loads an opcode into the instruction register; the index is looked up once here, as the
    // register hooks ask for it on every access of a polling loop.
    void load_instruction(uint32_t opcode);
    uint32_t m_idcode = 0;
    uint32_t m_ir_length = 0;
    std::string m_name;
    DEV_FAMILY_ENUM m_family = DEV_FAMILY_UNKNOWN;
    const PGMDEV_JTAG_INSTR* m_table = nullptr;
    uint32_t m_usercode = 0xFFFFFFFF;
    uint32_t m_subdeviceid = 0;
    uint32_t m_instruction = 0;
    uint32_t m_instruction_index = JAPI_INSTR_COUNT;
    uint64_t m_dr_accesses = 0;
    const SIM_CHAIN* m_chain = nullptr;
};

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

    // Building: a device appended here is also what the host already found on the chain.
    SIM_DEVICE& add_device(std::unique_ptr<SIM_DEVICE> device);
    // Changing the physical chain: the read-back shows it only after the next rescan.
    SIM_DEVICE& plug_device(std::unique_ptr<SIM_DEVICE> device, uint32_t position);
    std::unique_ptr<SIM_DEVICE> unplug_device(uint32_t position);
    // Devices as physically plugged.
    uint32_t get_device_count() const;
    SIM_DEVICE& get_device(uint32_t position) const;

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
    std::unique_ptr<STATE> m_state;
};
