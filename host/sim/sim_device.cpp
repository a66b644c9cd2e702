/*
 * Implements the simulated TAP: a device keeps one register pointer per instruction index, maps
 * each loaded opcode to an index through a list sorted by opcode (and, for instruction registers
 * of up to 12 bits, a byte table filled in the constructor), and caches the selected register so
 * the capture, update and run-test hooks go straight to it. Value registers hold a value masked to
 * their 1 to 64 bits. attach and detach keep that cached selection in step when they change the
 * loaded index. An opcode with no register behind it makes every data hook a one-bit bypass that
 * captures 0.
 */
#include "sim_device.h"

#include <algorithm>
#include <stdexcept>

#include "sim_bits.h"
#include "sim_chain.h"

SIM_REGISTER::~SIM_REGISTER() = default;
void SIM_REGISTER::run_test(uint32_t) {}
void SIM_REGISTER::selected() {}

// ---------------------------------------------------------------------------------------------
// Value register

SIM_VALUE_REGISTER::SIM_VALUE_REGISTER(uint32_t length, uint64_t value, bool writable)
    : m_length(length), m_writable(writable) {
    if (length < 1 || length > 64) throw std::invalid_argument("SIM_VALUE_REGISTER: length must be 1 to 64");
    set_value(value);
}

void SIM_VALUE_REGISTER::set_value(uint64_t value) {
    // A 64-bit register keeps the whole value, as shifting 1 by 64 is undefined; otherwise the
    // value is masked, e.g. length 8 and 0x1FF store 0xFF.
    m_value = m_length == 64 ? value : value & ((uint64_t(1) << m_length) - 1);
}

void SIM_VALUE_REGISTER::capture(uint8_t* bits, uint32_t length) {
    // A scan shorter than the register gets only its low bits; the bits of a longer scan past
    // m_length stay zero.
    sim_put_value(bits, 0, length < m_length ? length : m_length, m_value);
}

void SIM_VALUE_REGISTER::update(const uint8_t* bits, uint32_t length) {
    // Counted before the writable check, so a read-only register still shows each update.
    ++m_updates;
    if (m_writable) set_value(sim_get_value(bits, 0, length < m_length ? length : m_length));
}

// ---------------------------------------------------------------------------------------------
// Device

SIM_DEVICE::SIM_DEVICE(uint32_t idcode, uint32_t ir_length, std::string name, DEV_FAMILY_ENUM family)
    : m_idcode(idcode), m_ir_length(ir_length), m_name(std::move(name)), m_family(family),
      m_table(JAPI::get_family_jtag_instruction(family)), m_idcode_reg(32, idcode), m_usercode(32, 0xFFFFFFFF),
      m_subdeviceid(32, 0), m_registers(JAPI_INSTR_COUNT, nullptr) {
    // The member initializers have already run; this range keeps get_opcode's all-ones mask and
    // the table size 1 << ir_length defined.
    if (ir_length < 1 || ir_length > 32) throw std::invalid_argument("SIM_DEVICE: IR length must be 1 to 32");
    m_registers[JAPI_INSTR_IDCODE] = &m_idcode_reg;
    m_registers[JAPI_INSTR_USERCODE] = &m_usercode;
    m_registers[JAPI_INSTR_SUBDEVICEID] = &m_subdeviceid;
    if (m_table) {
        // Index 0 is left out of the list, and indices whose table ir_length is 0 have no opcode.
        // Opcodes are masked to this device's length, so two indices can share one.
        for (uint32_t i = 1; i < JAPI_INSTR_COUNT; ++i)
            if (m_table[i].ir_length != 0) m_index_of_opcode.emplace_back(get_opcode(i), i);
        // Sorted by opcode, the lowest index first among equal opcodes: the one a search finds.
        std::stable_sort(m_index_of_opcode.begin(), m_index_of_opcode.end(),
                         [](const std::pair<uint32_t, uint32_t>& a, const std::pair<uint32_t, uint32_t>& b) {
                             return a.first < b.first;
                         });
    }
    // A polling loop loads its two instructions in turn on every access: a short instruction
    // register has every opcode's index at hand.
    static_assert(JAPI_INSTR_COUNT <= 255, "an index is kept in a byte");
    // At most 4096 one-byte entries, each holding find_instruction's answer (JAPI_INSTR_COUNT for
    // an opcode the table lacks).
    if (ir_length <= 12) {
        m_index_by_opcode.resize(size_t{1} << ir_length);
        for (uint32_t op = 0; op < m_index_by_opcode.size(); ++op)
            m_index_by_opcode[op] = static_cast<uint8_t>(find_instruction(op));
    }
    // Starts with IDCODE loaded; without a table get_opcode gives all ones, which loads BYPASS. No
    // hook runs here.
    load_instruction(get_opcode(JAPI_INSTR_IDCODE));
}

SIM_DEVICE::~SIM_DEVICE() {
    if (m_chain) m_chain->forget_device(*this);
}

void SIM_DEVICE::attach(uint32_t index, SIM_REGISTER& reg) {
    // BYPASS cannot take a register. Reattaching the loaded index takes effect at the next
    // capture, without a new Update-IR.
    if (index == JAPI_INSTR_BYPASS || index >= JAPI_INSTR_COUNT) throw std::out_of_range("SIM_DEVICE::attach: index");
    m_registers[index] = &reg;
    if (m_instruction_index == index) m_selected = &reg;
}

SIM_REGISTER& SIM_DEVICE::attach(uint32_t index, std::unique_ptr<SIM_REGISTER> reg) {
    if (!reg) throw std::invalid_argument("SIM_DEVICE::attach: no register");
    attach(index, *reg);
    // An owned register that a later attach replaces stays in m_owned until the device goes.
    m_owned.push_back(std::move(reg));
    return *m_owned.back();
}

void SIM_DEVICE::detach(uint32_t index) {
    if (index >= JAPI_INSTR_COUNT) throw std::out_of_range("SIM_DEVICE::detach: index");
    m_registers[index] = nullptr;
    if (m_instruction_index == index) m_selected = nullptr;
}

SIM_REGISTER* SIM_DEVICE::get_register(uint32_t index) const {
    return index < JAPI_INSTR_COUNT ? m_registers[index] : nullptr;
}

uint32_t SIM_DEVICE::get_opcode(uint32_t index) const {
    // ir_length 32 is handled apart since 1u << 32 is undefined; ir_length 10 gives 0x3FF.
    const uint32_t all_ones = m_ir_length == 32 ? 0xFFFFFFFFu : (1u << m_ir_length) - 1;
    if (m_table && index != JAPI_INSTR_BYPASS && index < JAPI_INSTR_COUNT && m_table[index].ir_length != 0)
        return m_table[index].opcode & all_ones;
    return all_ones;
}

uint32_t SIM_DEVICE::find_instruction(uint32_t opcode) const {
    // Tested first, so a table opcode equal to all ones still selects BYPASS.
    if (opcode == get_opcode(JAPI_INSTR_BYPASS)) return JAPI_INSTR_BYPASS;
    const auto it = std::lower_bound(m_index_of_opcode.begin(), m_index_of_opcode.end(), opcode,
                                     [](const std::pair<uint32_t, uint32_t>& e, uint32_t op) { return e.first < op; });
    return it != m_index_of_opcode.end() && it->first == opcode ? it->second : JAPI_INSTR_COUNT;
}

void SIM_DEVICE::load_instruction(uint32_t opcode) {
    m_instruction = opcode;
    // The opcode < size test also sends a long instruction register, whose byte table is empty, to
    // the search.
    m_instruction_index = opcode < m_index_by_opcode.size() ? m_index_by_opcode[opcode] : find_instruction(opcode);
    m_selected = m_instruction_index < JAPI_INSTR_COUNT ? m_registers[m_instruction_index] : nullptr;
}

bool SIM_DEVICE::is_instruction(uint32_t index) const { return get_instruction_index() == index; }

uint64_t SIM_DEVICE::now_ns() const { return m_chain ? m_chain->now_ns() : 0; }

uint32_t SIM_DEVICE::ir_capture_value() const { return m_ir_capture; }

void SIM_DEVICE::instruction_loaded() {
    if (m_selected) m_selected->selected();
}

// No selected register means bypass: one bit.
uint32_t SIM_DEVICE::dr_length() const { return m_selected ? m_selected->length() : 1; }

void SIM_DEVICE::capture_dr(uint8_t* bits, uint32_t length) {
    if (m_selected) m_selected->capture(bits, length);  // the bypass register captures 0
}

void SIM_DEVICE::update_dr(const uint8_t* bits, uint32_t length) {
    if (m_selected) m_selected->update(bits, length);
}

void SIM_DEVICE::run_test(uint32_t cycles) {
    if (m_selected) m_selected->run_test(cycles);
}

void SIM_DEVICE::reset_tap() {
    // Unlike the constructor, also calls instruction_loaded, so the selected register's selected()
    // hook runs.
    load_instruction(get_opcode(JAPI_INSTR_IDCODE));
    instruction_loaded();
}
