// JTAG engine library of the host: the per-family JTAG instruction tables.
#pragma once
#include <cstdint>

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
