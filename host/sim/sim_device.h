// A simulated device's TAP, composed of data registers attached per instruction index.
//
// The loaded instruction selects a register: capture presents its bits, the scan shifts them out
// while the bits shifted in take their place, update hands the register the bits that ended in it.
// A device model is a set of SIM_REGISTER objects attached to a SIM_DEVICE (see sim_fpga.h for the
// standard device); an opcode with no register attached selects the one-bit bypass register.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drv_partdb.h"
#include "drv_scanengine.h"
#include "host_export.h"

class SIM_CHAIN;

// One data register, selected by the loaded instruction.
class HOST_API SIM_REGISTER {
public:
    virtual ~SIM_REGISTER();
    // Length in bits; 0 for a register that takes the length the scan gives it (streams, FIFOs
    // read many words at a time).
    virtual uint32_t length() const = 0;
    // Capture-DR: present `length` bits into the zeroed buffer.
    virtual void capture(uint8_t* bits, uint32_t length) = 0;
    // Update-DR: the `length` bits that ended in the register (bits past `length` are undefined).
    virtual void update(const uint8_t* bits, uint32_t length) = 0;
    // Clocks spent in Run-Test/Idle after a scan while this register is selected.
    virtual void run_test(uint32_t cycles);
    // Update-IR loaded the instruction that selects this register.
    virtual void selected();
};

// A register of a fixed length (1 to 64 bits) holding a value: capture presents it; update stores
// what was shifted in when the register is writable, else leaves the value alone.
class HOST_API SIM_VALUE_REGISTER : public SIM_REGISTER {
public:
    SIM_VALUE_REGISTER(uint32_t length, uint64_t value, bool writable = false);
    uint64_t get_value() const { return m_value; }
    void set_value(uint64_t value);
    // Updates received so far (writable or not).
    uint64_t get_update_count() const { return m_updates; }

    uint32_t length() const override { return m_length; }
    void capture(uint8_t* bits, uint32_t length) override;
    void update(const uint8_t* bits, uint32_t length) override;

private:
    uint32_t m_length = 0;
    uint64_t m_value = 0;
    bool m_writable = false;
    uint64_t m_updates = 0;
};

// The TAP. The plain device has BYPASS, IDCODE, USERCODE and SUBDEVICEID of its family's
// instruction table; models attach more registers. Subclasses may still override the hooks.
class HOST_API SIM_DEVICE {
public:
    // ir_length is 1 to 32. A family without an instruction table has BYPASS only.
    SIM_DEVICE(uint32_t idcode, uint32_t ir_length, std::string name, DEV_FAMILY_ENUM family);
    // A device still plugged into a chain it does not belong to takes itself out.
    virtual ~SIM_DEVICE();
    SIM_DEVICE(const SIM_DEVICE&) = delete;
    SIM_DEVICE& operator=(const SIM_DEVICE&) = delete;

    uint32_t get_idcode() const { return m_idcode; }
    uint32_t get_ir_length() const { return m_ir_length; }
    const std::string& get_name() const { return m_name; }
    DEV_FAMILY_ENUM get_family() const { return m_family; }
    uint32_t get_usercode() const { return static_cast<uint32_t>(m_usercode.get_value()); }
    void set_usercode(uint32_t value) { m_usercode.set_value(value); }
    uint32_t get_subdeviceid() const { return static_cast<uint32_t>(m_subdeviceid.get_value()); }
    void set_subdeviceid(uint32_t value) { m_subdeviceid.set_value(value); }

    // Registers by instruction index of the family's table. The device does not own a register
    // attached by reference; it owns one handed over. Attaching replaces what the index selected.
    void attach(uint32_t index, SIM_REGISTER& reg);
    SIM_REGISTER& attach(uint32_t index, std::unique_ptr<SIM_REGISTER> reg);
    void detach(uint32_t index);
    // The register the index selects, or null for BYPASS.
    SIM_REGISTER* get_register(uint32_t index) const;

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

    // What the instruction register captures, 01 in its low bits (bit 0 set, bit 1 clear as JTAG
    // requires) and by default nothing above them: a real TAP may capture status there, which a
    // check of the chain must not take for anything else.
    void set_ir_capture(uint32_t value) { m_ir_capture = value; }

    // Register hooks, called by the chain; the defaults go to the selected register.
    // Value presented at Capture-IR (set_ir_capture's).
    virtual uint32_t ir_capture_value() const;
    // Called after Update-IR loaded an instruction (get_instruction holds it).
    virtual void instruction_loaded();
    // Length of the selected data register; 0 for one that takes the length the scan gives it.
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
    // Loads an opcode into the instruction register; the index and register are looked up once
    // here, as the hooks ask for them on every access of a polling loop.
    void load_instruction(uint32_t opcode);
    // The index of an opcode, searched in the sorted table.
    uint32_t find_instruction(uint32_t opcode) const;
    uint32_t m_idcode = 0;
    uint32_t m_ir_length = 0;
    std::string m_name;
    DEV_FAMILY_ENUM m_family = DEV_FAMILY_UNKNOWN;
    const PGMDEV_JTAG_INSTR* m_table = nullptr;
    SIM_VALUE_REGISTER m_idcode_reg;
    SIM_VALUE_REGISTER m_usercode;
    SIM_VALUE_REGISTER m_subdeviceid;
    std::vector<SIM_REGISTER*> m_registers;  // by instruction index
    // The table's opcodes (as the register holds them) with their lowest index, by opcode.
    std::vector<std::pair<uint32_t, uint32_t>> m_index_of_opcode;
    // The same for every opcode of a short instruction register, by opcode (empty for a long one).
    std::vector<uint8_t> m_index_by_opcode;
    std::vector<std::unique_ptr<SIM_REGISTER>> m_owned;
    SIM_REGISTER* m_selected = nullptr;
    uint32_t m_instruction = 0;
    uint32_t m_instruction_index = JAPI_INSTR_COUNT;
    uint64_t m_dr_accesses = 0;
    uint32_t m_ir_capture = 1;
    SIM_CHAIN* m_chain = nullptr;
};
