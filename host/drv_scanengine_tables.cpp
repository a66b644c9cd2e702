/*
 * Builds one JTAG instruction table per device family and hands it out by family. Each table is
 * indexed by the JAPI instruction number, and each entry holds an opcode and the IR length.
 * Indices outside the used list stay zero-filled. The tables are built once, on the first lookup.
 * The count getter reports the full table size for any family that has a table, and 0 for every
 * other family.
 */
#include <array>

#include "drv_scanengine.h"

namespace {

// Every used index gets its own opcode so a device model that decodes by opcode notices a wrong
// index. Families differ in IR length and in the opcodes' high bits.
using TABLE = std::array<PGMDEV_JTAG_INSTR, JAPI_INSTR_COUNT>;

TABLE make_table(uint32_t ir_length, uint32_t family_bits) {
    TABLE t{};
    const struct {
        uint32_t index;
        uint32_t opcode;
    } used[] = {
        {JAPI_INSTR_IDCODE, 0x006},         {JAPI_INSTR_USERCODE, 0x007},     {JAPI_INSTR_PROGRAM, 0x002},
        {JAPI_INSTR_VIRTUAL_DR, 0x00C},     {JAPI_INSTR_VIRTUAL_IR, 0x00E},   {JAPI_INSTR_NCONFIG_PULSE, 0x001},
        {JAPI_INSTR_SUBDEVICEID, 0x010},    {JAPI_INSTR_BOOT_STATUS, 0x011},  {JAPI_INSTR_SDM_COMMAND, 0x012},
        {JAPI_INSTR_SDM_RESPONSE, 0x013},   {JAPI_INSTR_PROGRAM_STATUS, 0x014}, {JAPI_INSTR_SDM2MM, 0x015},
        {JAPI_INSTR_CONFIG_65, 0x016},
    };
    // For 10 bits this is 0x3FF, which is also the BYPASS opcode. ir_length must stay below 32 for
    // the shift to be defined.
    const uint32_t all_ones = (1u << ir_length) - 1;
    t[JAPI_INSTR_BYPASS] = {all_ones, ir_length};
    // The family bits are ORed in and the result is cut to the IR length. For example, IDCODE
    // 0x006 for briskwater (0x100) becomes 0x106.
    for (const auto& u : used) t[u.index] = {(u.opcode | family_bits) & all_ones, ir_length};
    return t;
}

}  // namespace

const PGMDEV_JTAG_INSTR* JAPI::get_family_jtag_instruction(DEV_FAMILY_ENUM family) {
    // Function-local statics, so each table is built once, on first use.
    static const TABLE ormelt = make_table(10, 0x000);
    static const TABLE briskwater = make_table(10, 0x100);
    static const TABLE copperglade = make_table(10, 0x080);
    static const TABLE generic = make_table(10, 0x040);
    switch (family) {
    case DEV_FAMILY_ORMELT: return ormelt.data();
    case DEV_FAMILY_BRISKWATER: return briskwater.data();
    case DEV_FAMILY_COPPERGLADE: return copperglade.data();
    case DEV_FAMILY_GENERIC: return generic.data();
    default: return nullptr;
    }
}

uint32_t JAPI::get_family_jtag_instruction_count(DEV_FAMILY_ENUM family) {
    return get_family_jtag_instruction(family) ? static_cast<uint32_t>(JAPI_INSTR_COUNT) : 0u;
}
