// JTAG engine library of the host: the per-family JTAG instruction tables and the engine that
// carries scans to the devices of a chain.
#pragma once
#include <cstdint>
#include <memory>

#include "drv_chainlink.h"
#include "drv_partdb.h"
#include "host_export.h"

struct PGMDEV_JTAG_INSTR {
    uint32_t opcode;
    uint32_t ir_length;
};

// Instruction indexes the programming algorithms use.
enum JAPI_INSTR_INDEX : uint32_t {
    JAPI_INSTR_BYPASS = 0,
    JAPI_INSTR_IDCODE = 3,
    JAPI_INSTR_USERCODE = 4,
    JAPI_INSTR_PROGRAM = 12,
    JAPI_INSTR_VIRTUAL_DR = 23,
    JAPI_INSTR_VIRTUAL_IR = 24,
    JAPI_INSTR_NCONFIG_PULSE = 28,
    JAPI_INSTR_SUBDEVICEID = 55,
    JAPI_INSTR_BOOT_STATUS = 56,
    JAPI_INSTR_SDM_COMMAND = 57,
    JAPI_INSTR_SDM_RESPONSE = 58,
    JAPI_INSTR_PROGRAM_STATUS = 60,
    JAPI_INSTR_SDM2MM = 64,
    JAPI_INSTR_CONFIG_65 = 65,
    JAPI_INSTR_COUNT = 66,
};

class HOST_API JAPI {
public:
    // The family's instruction table (JAPI_INSTR_COUNT entries, unused ones zero), or null for a
    // family without JTAG instructions.
    static const PGMDEV_JTAG_INSTR* get_family_jtag_instruction(DEV_FAMILY_ENUM family);
    // Number of entries of that table (0 when there is none), so callers can check an index.
    static uint32_t get_family_jtag_instruction_count(DEV_FAMILY_ENUM family);
};

// Scans on one chain for one client. Instruction and data scans are described per device, queued
// by the sends and carried out by flush (or by a send asked to be immediate); captured data
// appears in the read buffers only then. Devices are named by their position in the chain as the
// last rescan found it; devices not described in a scan are shifted as BYPASS (one bit in a data
// scan). The chain must outlive the engine.
class HOST_API JAPI_ENGINE {
public:
    JAPI_ENGINE(const char* app_name, ZOJ_CHAIN chain, uint32_t device_count, ZOJ_PACK_STYLE pack_style);
    ~JAPI_ENGINE();
    JAPI_ENGINE(const JAPI_ENGINE&) = delete;
    JAPI_ENGINE& operator=(const JAPI_ENGINE&) = delete;

    // Binds the device the client works on; checked against the chain by open_zoj_devices.
    void setup_element(uint32_t device, DEV_FAMILY_ENUM family, ZOJ_CLAIM_TYPE claim_type);
    // Claims and releases the engine's devices; -1 names all of them (the stand-in claims the
    // chain as a whole for any valid index).
    ZOJ_ERROR open_zoj_devices(int32_t device);
    ZOJ_ERROR close_zoj_devices(int32_t device);

    // The instruction the next instruction scan loads into the device.
    void set_instruction(uint32_t ir_length, uint32_t opcode, uint32_t device);
    // Describes the device's part of the next data scan: a register of reg_length bits, of which
    // the first write_bits come from the write buffer (the rest zero) and the first read_bits are
    // kept. A repeat count above 1 issues the scan that many times back to back; the buffers then
    // hold that many groups of ceil(bits / 8) bytes.
    void set_dr_access(uint32_t reg_length, uint32_t write_bits, uint32_t read_bits, uint32_t device,
                       uint32_t repeat_count);
    // Buffer the next data scan shifts into the device (zeroed by set_dr_access); null when no
    // data scan with written bits is described for it. It stays where it is after the scan, holding
    // what was written, until the next set_dr_access of the device: a client may overwrite it there
    // once the scan is carried out.
    uint8_t* get_element_write_dr_data(uint32_t device);
    // Bits captured from the device by the last data scan carried out; null for a device never
    // described. Reading it while a scan of the device is still queued gives stale data; bytes no
    // scan has filled yet read 0xA5.
    const uint8_t* get_element_read_dr_data(uint32_t device);

    // Queue an instruction scan or a data scan, each followed by run_test clocks in Run-Test/Idle.
    // With `immediate` the instruction scan and everything queued before it are carried out at once.
    ZOJ_ERROR send_instruction(uint32_t run_test, uint32_t device, bool immediate);
    ZOJ_ERROR send_dr(uint32_t run_test, uint32_t device);
    ZOJ_ERROR flush();
    // Waits, in order with the queued scans.
    ZOJ_ERROR delay(uint32_t microseconds);

    uint32_t get_device_count() const;
    const char* get_apps_name() const;

private:
    struct STATE;
    std::unique_ptr<STATE> m_state;
};
