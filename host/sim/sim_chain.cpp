#include "sim_chain.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "sim_chain_state.h"

namespace {

size_t bytes_for(uint64_t bits) { return static_cast<size_t>((bits + 7) / 8); }

bool get_bit(const uint8_t* p, uint64_t bit) { return (p[bit / 8] >> (bit % 8)) & 1; }

void put_bit(uint8_t* p, uint64_t bit, bool value) {
    const uint8_t m = static_cast<uint8_t>(1u << (bit % 8));
    if (value) p[bit / 8] |= m;
    else p[bit / 8] &= static_cast<uint8_t>(~m);
}

// A value into the low `length` bits (at most 32) of a zeroed buffer.
void put_value(uint8_t* bits, uint32_t length, uint32_t value) {
    for (uint32_t i = 0; i < length && i < 32; i += 8) bits[i / 8] = static_cast<uint8_t>(value >> i);
    if (length < 32 && length % 8) bits[length / 8] &= static_cast<uint8_t>((1u << (length % 8)) - 1);
}

uint32_t get_value(const uint8_t* bits, uint32_t length) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < length && i < 32; ++i) v |= static_cast<uint32_t>(get_bit(bits, i)) << i;
    return v;
}

const char* const OP_NAMES[SIM_OP_COUNT] = {
    "lock_chain",   "unlock_chain",    "scan_device_chain", "read_device_chain", "get_parameter", "engine_create",
    "engine_delete", "setup_element",  "open_devices",      "close_devices",     "set_instruction", "set_dr_access",
    "send_instruction", "send_dr",     "flush",             "delay",
};

}  // namespace

void sim_copy_bits(uint8_t* dst, uint64_t dst_bit, const uint8_t* src, uint64_t src_bit, uint64_t count) {
    dst += dst_bit / 8;
    dst_bit %= 8;
    src += src_bit / 8;
    src_bit %= 8;
    // Bring the destination to a byte boundary; at most seven single bits.
    while (dst_bit != 0 && count != 0) {
        put_bit(dst, dst_bit, get_bit(src, src_bit));
        if (++dst_bit == 8) {
            dst_bit = 0;
            ++dst;
        }
        if (++src_bit == 8) {
            src_bit = 0;
            ++src;
        }
        --count;
    }
    const uint64_t whole = count / 8;
    const unsigned rest = static_cast<unsigned>(count % 8);
    if (src_bit == 0) {
        std::memcpy(dst, src, static_cast<size_t>(whole));
    } else {
        // Each destination byte takes the top bits of one source byte and the bottom bits of the
        // next; the next byte exists because the copy reaches into it.
        const unsigned s = static_cast<unsigned>(src_bit);
        for (uint64_t i = 0; i < whole; ++i)
            dst[i] = static_cast<uint8_t>((src[i] >> s) | (src[i + 1] << (8 - s)));
    }
    for (unsigned i = 0; i < rest; ++i) put_bit(dst + whole, i, get_bit(src + whole, src_bit + i));
}

const char* sim_op_name(SIM_OP op) { return op < SIM_OP_COUNT ? OP_NAMES[op] : "?"; }

// ---------------------------------------------------------------------------------------------
// Device

SIM_DEVICE::SIM_DEVICE(uint32_t idcode, uint32_t ir_length, std::string name, DEV_FAMILY_ENUM family)
    : m_idcode(idcode), m_ir_length(ir_length), m_name(std::move(name)), m_family(family),
      m_table(JAPI::get_family_jtag_instruction(family)) {
    if (ir_length < 1 || ir_length > 32) throw std::invalid_argument("SIM_DEVICE: IR length must be 1 to 32");
    load_instruction(get_opcode(JAPI_INSTR_IDCODE));
}

SIM_DEVICE::~SIM_DEVICE() = default;

uint32_t SIM_DEVICE::get_opcode(uint32_t index) const {
    const uint32_t all_ones = m_ir_length == 32 ? 0xFFFFFFFFu : (1u << m_ir_length) - 1;
    if (m_table && index != JAPI_INSTR_BYPASS && index < JAPI_INSTR_COUNT && m_table[index].ir_length != 0)
        return m_table[index].opcode & all_ones;
    return all_ones;
}

void SIM_DEVICE::load_instruction(uint32_t opcode) {
    m_instruction = opcode;
    m_instruction_index = JAPI_INSTR_COUNT;
    if (opcode == get_opcode(JAPI_INSTR_BYPASS)) {
        m_instruction_index = JAPI_INSTR_BYPASS;
    } else if (m_table) {
        for (uint32_t i = 1; i < JAPI_INSTR_COUNT; ++i)
            if (m_table[i].ir_length != 0 && get_opcode(i) == opcode) {
                m_instruction_index = i;
                break;
            }
    }
}

bool SIM_DEVICE::is_instruction(uint32_t index) const { return get_instruction_index() == index; }

uint64_t SIM_DEVICE::now_ns() const { return m_chain ? m_chain->now_ns() : 0; }

uint32_t SIM_DEVICE::ir_capture_value() const { return 1; }

void SIM_DEVICE::instruction_loaded() {}

uint32_t SIM_DEVICE::dr_length() const {
    switch (get_instruction_index()) {
    case JAPI_INSTR_IDCODE:
    case JAPI_INSTR_USERCODE:
    case JAPI_INSTR_SUBDEVICEID: return 32;
    default: return 1;
    }
}

void SIM_DEVICE::capture_dr(uint8_t* bits, uint32_t length) {
    uint32_t value = 0;  // the bypass register captures 0
    switch (get_instruction_index()) {
    case JAPI_INSTR_IDCODE: value = m_idcode; break;
    case JAPI_INSTR_USERCODE: value = m_usercode; break;
    case JAPI_INSTR_SUBDEVICEID: value = m_subdeviceid; break;
    default: break;
    }
    put_value(bits, length, value);
}

void SIM_DEVICE::update_dr(const uint8_t*, uint32_t) {}

void SIM_DEVICE::run_test(uint32_t) {}

void SIM_DEVICE::reset_tap() {
    load_instruction(get_opcode(JAPI_INSTR_IDCODE));
    instruction_loaded();
}

// ---------------------------------------------------------------------------------------------
// Chain state

uint64_t SIM_CHAIN::STATE::now_ns() const {
    const uint64_t hz = tck_hz;
    return base_ns + cycles / hz * 1000000000ull + cycles % hz * 1000000000ull / hz;
}

ZOJ_ERROR SIM_CHAIN::STATE::begin(SIM_OP op, std::initializer_list<uint32_t> args, size_t& record) {
    record = SIZE_MAX;
    if (recording) {
        SIM_CALL call;
        call.op = op;
        size_t i = 0;
        for (uint32_t a : args)
            if (i < 5) call.args[i++] = a;
        calls.push_back(call);
        record = calls.size() - 1;
    }
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->op != op) continue;
        if (it->skip > 0) {
            --it->skip;
            return ZOJ_OK;
        }
        const FAULT f = *it;
        faults.erase(it);
        has_error_info = f.has_info;
        error_info = f.info;
        if (record != SIZE_MAX) calls[record].result = f.code;
        return f.code;
    }
    return ZOJ_OK;
}

ZOJ_ERROR SIM_CHAIN::STATE::end(size_t record, ZOJ_ERROR result, const std::string& info) {
    if (record != SIZE_MAX && record < calls.size()) calls[record].result = result;
    if (result != ZOJ_OK) {
        has_error_info = !info.empty();
        error_info = info;
    }
    return result;
}

ZOJ_ERROR SIM_CHAIN::STATE::execute(const SIM_SCAN& scan, std::vector<uint8_t>& tdo) {
    if (physical.empty()) return ZOJ_ERROR_CHAIN_BROKEN;
    const uint64_t length = scan.bits;
    const size_t stream_bytes = bytes_for(length);
    tdo.assign(stream_bytes * scan.repeats, 0);

    const size_t n = physical.size();
    std::vector<uint8_t> stream, next, captured;
    std::vector<std::vector<uint8_t>> updates(n);
    std::vector<uint32_t> reg_bits(n, 0);
    for (uint32_t rep = 0; rep < scan.repeats; ++rep) {
        stream.assign(scan.tdi.begin() + static_cast<ptrdiff_t>(rep * stream_bytes),
                      scan.tdi.begin() + static_cast<ptrdiff_t>((rep + 1) * stream_bytes));
        // Run-Test/Idle to Capture: three clocks for a data scan, four for an instruction scan.
        advance_cycles(scan.ir ? 4 : 3);
        // From TDI on, every device captures, then shifts: what it captured goes out first,
        // followed by the stream it receives; what stays in its register is the stream's tail.
        for (size_t p = 0; p < n; ++p) {
            SIM_DEVICE& dev = *physical[p];
            uint32_t r;
            if (scan.ir) {
                r = dev.get_ir_length();
            } else {
                r = dev.dr_length();
                if (r == 0) r = p < scan.assumed.size() && scan.assumed[p] != 0 ? scan.assumed[p] : 1;
            }
            captured.assign(bytes_for(r), 0);
            if (scan.ir) {
                put_value(captured.data(), r, dev.ir_capture_value());
            } else {
                dev.capture_dr(captured.data(), r);
                ++dev.m_dr_accesses;
            }
            std::vector<uint8_t>& upd = updates[p];
            upd.assign(bytes_for(r), 0);
            next.assign(stream_bytes, 0);
            if (r <= length) {
                sim_copy_bits(upd.data(), 0, stream.data(), length - r, r);
                sim_copy_bits(next.data(), 0, captured.data(), 0, r);
                sim_copy_bits(next.data(), r, stream.data(), 0, length - r);
            } else {
                sim_copy_bits(upd.data(), 0, captured.data(), length, r - length);
                sim_copy_bits(upd.data(), r - length, stream.data(), 0, length);
                sim_copy_bits(next.data(), 0, captured.data(), 0, length);
            }
            stream.swap(next);
            reg_bits[p] = r;
        }
        // Shift, then Exit1 to Update.
        advance_cycles(length + 1);
        for (size_t p = 0; p < n; ++p) {
            SIM_DEVICE& dev = *physical[p];
            if (scan.ir) {
                dev.load_instruction(get_value(updates[p].data(), reg_bits[p]));
                dev.instruction_loaded();
            } else {
                dev.update_dr(updates[p].data(), reg_bits[p]);
            }
        }
        // Update to Run-Test/Idle, then the idle clocks.
        advance_cycles(1 + static_cast<uint64_t>(scan.run_test));
        if (scan.run_test)
            for (size_t p = 0; p < n; ++p) physical[p]->run_test(scan.run_test);
        if (stream_bytes) std::memcpy(tdo.data() + rep * stream_bytes, stream.data(), stream_bytes);
        if (scan.ir) ++ir_scans;
        else ++dr_scans;
    }
    return ZOJ_OK;
}

// ---------------------------------------------------------------------------------------------
// Chain

SIM_CHAIN::SIM_CHAIN() : m_state(new STATE) {}

SIM_CHAIN::~SIM_CHAIN() = default;

SIM_DEVICE& SIM_CHAIN::add_device(std::unique_ptr<SIM_DEVICE> device) {
    if (!device) throw std::invalid_argument("SIM_CHAIN::add_device: no device");
    SIM_KNOWN_DEVICE k;
    k.idcode = device->get_idcode();
    k.ir_length = device->get_ir_length();
    k.name = device->get_name();
    k.family = device->get_family();
    m_state->known.push_back(std::move(k));
    return plug_device(std::move(device), static_cast<uint32_t>(m_state->physical.size()));
}

SIM_DEVICE& SIM_CHAIN::plug_device(std::unique_ptr<SIM_DEVICE> device, uint32_t position) {
    if (!device) throw std::invalid_argument("SIM_CHAIN::plug_device: no device");
    if (position > m_state->physical.size()) throw std::out_of_range("SIM_CHAIN::plug_device: position");
    device->m_chain = this;
    SIM_DEVICE& d = *device;
    m_state->physical.insert(m_state->physical.begin() + position, std::move(device));
    return d;
}

std::unique_ptr<SIM_DEVICE> SIM_CHAIN::unplug_device(uint32_t position) {
    if (position >= m_state->physical.size()) throw std::out_of_range("SIM_CHAIN::unplug_device: position");
    std::unique_ptr<SIM_DEVICE> d = std::move(m_state->physical[position]);
    m_state->physical.erase(m_state->physical.begin() + position);
    d->m_chain = nullptr;
    return d;
}

uint32_t SIM_CHAIN::get_device_count() const { return static_cast<uint32_t>(m_state->physical.size()); }

SIM_DEVICE& SIM_CHAIN::get_device(uint32_t position) const {
    if (position >= m_state->physical.size()) throw std::out_of_range("SIM_CHAIN::get_device: position");
    return *m_state->physical[position];
}

uint64_t SIM_CHAIN::now_ns() const { return m_state->now_ns(); }

void SIM_CHAIN::set_jtag_clock(uint32_t hz) {
    if (hz == 0) throw std::invalid_argument("SIM_CHAIN::set_jtag_clock: 0 Hz");
    // Cycles counted at the old frequency become time before the frequency changes.
    m_state->base_ns = m_state->now_ns();
    m_state->cycles = 0;
    m_state->tck_hz = hz;
}

uint32_t SIM_CHAIN::get_jtag_clock() const { return m_state->tck_hz; }

void SIM_CHAIN::set_jtag_clock_supported(bool supported) { m_state->clock_supported = supported; }

void SIM_CHAIN::inject_error(SIM_OP op, ZOJ_ERROR code, const char* info, uint32_t skip) {
    // Creating, deleting and describing cannot fail: a fault for them would vanish unnoticed.
    const bool can_fail = op < SIM_OP_COUNT && op != SIM_OP_ENGINE_CREATE && op != SIM_OP_ENGINE_DELETE &&
                          op != SIM_OP_SETUP_ELEMENT && op != SIM_OP_SET_INSTRUCTION && op != SIM_OP_SET_DR_ACCESS;
    if (!can_fail || code == ZOJ_OK) throw std::invalid_argument("SIM_CHAIN::inject_error");
    STATE::FAULT f;
    f.op = op;
    f.code = code;
    f.has_info = info != nullptr;
    f.info = info ? info : "";
    f.skip = skip;
    m_state->faults.push_back(std::move(f));
}

uint32_t SIM_CHAIN::get_lock_depth() const { return m_state->lock_depth; }
uint32_t SIM_CHAIN::get_lock_count() const { return m_state->lock_count; }
uint32_t SIM_CHAIN::get_unlock_count() const { return m_state->unlock_count; }
uint32_t SIM_CHAIN::get_live_engine_count() const { return m_state->live_engines; }
uint64_t SIM_CHAIN::get_ir_scan_count() const { return m_state->ir_scans; }
uint64_t SIM_CHAIN::get_dr_scan_count() const { return m_state->dr_scans; }
uint64_t SIM_CHAIN::get_closed_scan_count() const { return m_state->closed_scans; }
uint64_t SIM_CHAIN::get_stale_read_count() const { return m_state->stale_reads; }

void SIM_CHAIN::record_calls(bool on) { m_state->recording = on; }
const std::vector<SIM_CALL>& SIM_CHAIN::get_calls() const { return m_state->calls; }

std::string SIM_CHAIN::get_call_names() const {
    std::string out;
    for (const SIM_CALL& c : m_state->calls) {
        if (!out.empty()) out += ' ';
        out += sim_op_name(c.op);
    }
    return out;
}

void SIM_CHAIN::clear_calls() { m_state->calls.clear(); }
