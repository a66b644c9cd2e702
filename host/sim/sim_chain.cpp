#include "sim_chain.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim_chain_state.h"

namespace {

const char* const OP_NAMES[SIM_OP_COUNT] = {
    "lock_chain",   "unlock_chain",    "scan_device_chain", "read_device_chain", "get_parameter", "engine_create",
    "engine_delete", "setup_element",  "open_devices",      "close_devices",     "set_instruction", "set_dr_access",
    "send_instruction", "send_dr",     "flush",             "delay",
};

}  // namespace

const char* sim_op_name(SIM_OP op) { return op < SIM_OP_COUNT ? OP_NAMES[op] : "?"; }

// ---------------------------------------------------------------------------------------------
// Chain state

uint64_t SIM_CHAIN::STATE::now_ns() const {
    const uint64_t hz = tck_hz;
    return base_ns + cycles / hz * 1000000000ull + cycles % hz * 1000000000ull / hz;
}

ZOJ_ERROR SIM_CHAIN::STATE::begin_recorded(SIM_OP op, std::initializer_list<uint32_t> args, size_t& record) {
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
    if (auto f = faults.take(op)) {
        has_error_info = f->has_info;
        error_info = f->info;
        if (record != SIZE_MAX) calls[record].result = f->code;
        return f->code;
    }
    return ZOJ_OK;
}

ZOJ_ERROR SIM_CHAIN::STATE::end_recorded(size_t record, ZOJ_ERROR result, const std::string& info) {
    if (record != SIZE_MAX && record < calls.size()) calls[record].result = result;
    if (result != ZOJ_OK) {
        has_error_info = !info.empty();
        error_info = info;
    }
    return result;
}

namespace {

// A shift that takes a count up to 64 (the shift operators stop at 63).
uint64_t shift_up(uint64_t v, uint64_t s) { return s < 64 ? v << s : 0; }
// sim_low_mask for a register, which has at least one bit: without a branch.
uint64_t register_bits(uint32_t r) { return ~uint64_t{0} >> (64 - r); }

}  // namespace

inline void SIM_CHAIN::STATE::capture_register(SIM_DEVICE& dev, bool ir, uint8_t* bits, uint32_t r) {
    if (ir) {
        sim_put_value(bits, 0, r, dev.ir_capture_value());
        return;
    }
    dev.capture_dr(bits, r);
    ++dev.m_dr_accesses;
}

inline void SIM_CHAIN::STATE::update_register(SIM_DEVICE& dev, bool ir, const uint8_t* bits, uint32_t r) {
    if (ir) take_instruction(dev, static_cast<uint32_t>(sim_get_value(bits, 0, r)));
    else dev.update_dr(bits, r);
}

inline void SIM_CHAIN::STATE::take_instruction(SIM_DEVICE& dev, uint32_t opcode) {
    dev.load_instruction(opcode);
    dev.instruction_loaded();
}

// The chain is one shift register: seen from TDO it holds the captures of the last device to the
// first, and the TDI stream follows them in. Of that sequence the first `length` bits leave at TDO
// and each device keeps the bits that stop in its stretch.
template <bool ONE_DEVICE>
ZOJ_ERROR SIM_CHAIN::STATE::shift_scan(const SIM_SCAN& scan, const uint8_t* const tdi, uint8_t* const out) {
    const size_t n = ONE_DEVICE ? 1 : physical.size();
    const bool ir = scan.ir;
    const uint64_t length = scan.bits;
    // Run-Test/Idle to Capture: three clocks for a data scan, four for an instruction scan.
    advance_cycles(ir ? 4 : 3);
    uint64_t total = 0;  // register bits of the whole chain
    for (size_t p = 0; p < n; ++p) {
        SIM_DEVICE& dev = *physical[p];
        uint32_t r;
        if (ir) {
            r = dev.get_ir_length();
        } else {
            r = dev.dr_length();
            if (r == 0) r = p < scan.assumed.size() && scan.assumed[p] != 0 ? scan.assumed[p] : 1;
        }
        reg_bits[p] = r;
        total += r;
    }
    if (total <= 64 && length <= 64) {
        // The whole sequence in two words: the captures from bit 0 on, the scan behind them. A
        // polling loop's scans of a few dozen bits on short registers take this way, every part a
        // shift and a mask rather than a bit copy.
        uint64_t caps = 0;
        for (size_t p = 0, off = total; p < n; ++p) {
            SIM_DEVICE& dev = *physical[p];
            const uint32_t r = reg_bits[p];
            off -= r;
            // capture_register's steps, an instruction capture kept as a value rather than put in
            // the buffer.
            uint64_t v;
            if (ir) {
                v = dev.ir_capture_value();
            } else {
                sim_store_le(word, sizeof word, 0);  // the register's zeroed buffer
                capture_register(dev, false, word, r);
                v = sim_load_le(word, sizeof word);
            }
            caps |= (v & register_bits(r)) << off;
        }
        const uint64_t in = sim_load_le(tdi, sim_bytes_for(length)) & sim_low_mask(length);
        if (out) sim_store_le(out, sim_bytes_for(length), (caps | shift_up(in, total)) & sim_low_mask(length));
        // Shift, then Exit1 to Update.
        advance_cycles(length + 1);
        for (size_t p = 0, off = total; p < n; ++p) {
            SIM_DEVICE& dev = *physical[p];
            const uint32_t r = reg_bits[p];
            off -= r;
            // The register's bits start `from` bits into the sequence: in the TDI stream (less
            // than `length` bits into it, `r` of them left) or in the captures (less than `total`).
            const uint64_t from = off + length;
            const uint64_t v =
                (from >= total ? in >> (from - total) : caps >> from | shift_up(in, total - from)) & register_bits(r);
            if (ir) {
                take_instruction(dev, static_cast<uint32_t>(v));
            } else {
                sim_store_le(word, sizeof word, v);
                update_register(dev, false, word, r);
            }
        }
    } else {
        shift_long(ir, length, tdi, out, total);
    }
    // Update to Run-Test/Idle, then the idle clocks.
    advance_cycles(1 + static_cast<uint64_t>(scan.run_test));
    if (scan.run_test)
        for (size_t p = 0; p < n; ++p) physical[p]->run_test(scan.run_test);
    if (ir) ++ir_scans;
    else ++dr_scans;
    return ZOJ_OK;
}

ZOJ_ERROR SIM_CHAIN::STATE::execute(const SIM_SCAN& scan, const uint8_t* const tdi_streams, std::vector<uint8_t>* tdo) {
    const size_t n = physical.size();
    if (n == 0) return ZOJ_ERROR_CHAIN_BROKEN;
    // A chain of one device, the usual one, has its scans compiled without the loops over
    // devices; a poll's single scan on it, with nothing to size, goes there directly.
    if (n == 1 && scan.repeats == 1 && !reg_bits.empty() && (!tdo || tdo->size() >= sim_bytes_for(scan.bits)))
        return shift_scan<true>(scan, tdi_streams, tdo ? tdo->data() : nullptr);
    return shift_scans(scan, tdi_streams, tdo);
}

ZOJ_ERROR SIM_CHAIN::STATE::shift_scans(const SIM_SCAN& scan, const uint8_t* tdi, std::vector<uint8_t>* tdo) {
    const size_t n = physical.size();
    const size_t stream_bytes = sim_bytes_for(scan.bits);
    uint8_t* out = nullptr;
    if (tdo) {
        // Only grown: a poll's scans of a few bytes after a long one do not each clear a tail.
        const size_t need = stream_bytes * scan.repeats;
        if (tdo->size() < need) tdo->resize(need);
        out = tdo->data();
    }
    if (reg_bits.size() < n) reg_bits.resize(n);  // written by each scan before it is read
    for (uint32_t rep = 0; rep < scan.repeats; ++rep) {
        if (n == 1) shift_scan<true>(scan, tdi, out);
        else shift_scan<false>(scan, tdi, out);
        tdi += stream_bytes;
        if (out) out += stream_bytes;
    }
    return ZOJ_OK;
}

// Every part is copied once from where it lies, never through the devices in between.
void SIM_CHAIN::STATE::shift_long(bool ir, uint64_t length, const uint8_t* tdi, uint8_t* out, uint64_t total) {
    const size_t n = physical.size();
    if (captured.size() < n) {
        captured.resize(n);
        updates.resize(n);
    }
    cap_offset.resize(n);  // written in full below before it is read
    // Captured bits are only seen at TDO, or by a device when the scan is shorter than the chain's
    // registers; unseen, they need no clearing (a megabyte stream register's capture is then not
    // cleared on every scan).
    const bool captures_seen = out != nullptr || length < total;
    for (size_t p = 0; p < n; ++p) {
        SIM_DEVICE& dev = *physical[p];
        const uint32_t r = reg_bits[p];
        const size_t cap_bytes = sim_bytes_for(r);
        uint8_t* const cap = captured[p].fit(cap_bytes);
        if (ir && cap_bytes <= 8) {
            // An instruction register's capture goes out in whole bytes, not cleared and then
            // merged in.
            sim_store_le(cap, cap_bytes, dev.ir_capture_value() & sim_low_mask(r));
            continue;
        }
        if (cap_bytes <= 8) {
            for (size_t b = 0; b < cap_bytes; ++b) cap[b] = 0;
        } else if (captures_seen || cap_bytes <= 64) {
            std::memset(cap, 0, cap_bytes);
        }
        capture_register(dev, ir, cap, r);
    }
    for (size_t p = n, off = 0; p-- > 0;) {
        cap_offset[p] = off;
        off += reg_bits[p];
    }
    // Copies bits [from, from + count) of the sequence to dst.
    auto copy_out = [&](uint8_t* dst, uint64_t from, uint64_t count) {
        uint64_t done = 0;
        for (size_t p = n; p-- > 0 && done < count;) {
            const uint64_t s = cap_offset[p], e = s + reg_bits[p];
            if (from + done >= e || from + count <= s) continue;
            const uint64_t b = from + done - s, k = std::min(e, from + count) - (from + done);
            sim_copy_bits(dst, done, captured[p].bits.get(), b, k);
            done += k;
        }
        if (done < count) sim_copy_bits(dst, done, tdi, from + done - total, count - done);
    };
    const size_t stream_bytes = sim_bytes_for(length);
    if (out && stream_bytes) {
        out[stream_bytes - 1] = 0;
        copy_out(out, 0, length);
    }
    // Shift, then Exit1 to Update.
    advance_cycles(length + 1);
    for (size_t p = 0; p < n; ++p) {
        SIM_DEVICE& dev = *physical[p];
        const uint64_t from = cap_offset[p] + length;
        const uint32_t r = reg_bits[p];
        const uint8_t* bits;
        if (from >= total && (from - total) % 8 == 0) {
            bits = tdi + (from - total) / 8;  // the device's bits lie whole in the TDI stream
        } else {
            std::vector<uint8_t>& upd = updates[p];
            const size_t upd_bytes = sim_bytes_for(r);
            if (upd.size() < upd_bytes) upd.resize(upd_bytes);
            upd[upd_bytes - 1] = 0;
            copy_out(upd.data(), from, r);
            bits = upd.data();
        }
        update_register(dev, ir, bits, r);
    }
}

// ---------------------------------------------------------------------------------------------
// Chain

SIM_CHAIN::SIM_CHAIN() : m_state(new STATE) {}

SIM_CHAIN::~SIM_CHAIN() {
    for (SIM_DEVICE* d : m_state->physical) d->m_chain = nullptr;
}

SIM_DEVICE& SIM_CHAIN::add_device(std::unique_ptr<SIM_DEVICE> device) {
    if (!device) throw std::invalid_argument("SIM_CHAIN::add_device: no device");
    SIM_DEVICE& d = add_device(*device);
    m_state->owned.push_back(std::move(device));
    return d;
}

SIM_DEVICE& SIM_CHAIN::add_device(SIM_DEVICE& device) {
    if (device.m_chain) throw std::invalid_argument("SIM_CHAIN::add_device: device already plugged in");
    SIM_KNOWN_DEVICE k;
    k.idcode = device.get_idcode();
    k.ir_length = device.get_ir_length();
    k.name = device.get_name();
    k.family = device.get_family();
    m_state->known.push_back(std::move(k));
    return plug_device(device, static_cast<uint32_t>(m_state->physical.size()));
}

SIM_DEVICE& SIM_CHAIN::plug_device(std::unique_ptr<SIM_DEVICE> device, uint32_t position) {
    if (!device) throw std::invalid_argument("SIM_CHAIN::plug_device: no device");
    SIM_DEVICE& d = plug_device(*device, position);
    m_state->owned.push_back(std::move(device));
    return d;
}

SIM_DEVICE& SIM_CHAIN::plug_device(SIM_DEVICE& device, uint32_t position) {
    if (device.m_chain) throw std::invalid_argument("SIM_CHAIN::plug_device: device already plugged in");
    if (position > m_state->physical.size()) throw std::out_of_range("SIM_CHAIN::plug_device: position");
    device.m_chain = this;
    m_state->physical.insert(m_state->physical.begin() + position, &device);
    return device;
}

std::unique_ptr<SIM_DEVICE> SIM_CHAIN::unplug_device(uint32_t position) {
    if (position >= m_state->physical.size()) throw std::out_of_range("SIM_CHAIN::unplug_device: position");
    SIM_DEVICE* d = m_state->physical[position];
    m_state->physical.erase(m_state->physical.begin() + position);
    d->m_chain = nullptr;
    std::unique_ptr<SIM_DEVICE> out;
    for (auto it = m_state->owned.begin(); it != m_state->owned.end(); ++it)
        if (it->get() == d) {
            out = std::move(*it);
            m_state->owned.erase(it);
            break;
        }
    return out;
}

void SIM_CHAIN::forget_device(SIM_DEVICE& device) {
    for (auto it = m_state->physical.begin(); it != m_state->physical.end(); ++it)
        if (*it == &device) {
            m_state->physical.erase(it);
            break;
        }
    device.m_chain = nullptr;
}

uint32_t SIM_CHAIN::get_device_count() const { return static_cast<uint32_t>(m_state->physical.size()); }

SIM_DEVICE& SIM_CHAIN::get_device(uint32_t position) const {
    if (position >= m_state->physical.size()) throw std::out_of_range("SIM_CHAIN::get_device: position");
    return *m_state->physical[position];
}

bool SIM_CHAIN::shift(bool ir, const uint8_t* tdi, uint32_t bits, uint8_t* tdo) {
    STATE& st = *m_state;
    if (st.physical.empty() || bits == 0 || !tdi) return false;
    SIM_SCAN scan;
    scan.ir = ir;
    scan.bits = bits;
    // The stream is read where it lies: a megabyte stream is not copied on its way in.
    if (!ir) {
        // The first register without a length of its own takes the rest; any further one a bit.
        const size_t n = st.physical.size();
        scan.assumed.assign(n, 0);
        uint64_t fixed = 0;
        size_t first_open = n;
        for (size_t p = 0; p < n; ++p) {
            const uint32_t r = st.physical[p]->dr_length();
            if (r != 0) {
                fixed += r;
            } else if (first_open == n) {
                first_open = p;
            } else {
                scan.assumed[p] = 1;
                fixed += 1;
            }
        }
        if (first_open < n) scan.assumed[first_open] = bits > fixed ? static_cast<uint32_t>(bits - fixed) : 1;
    }
    std::vector<uint8_t> out;
    if (st.execute(scan, tdi, tdo ? &out : nullptr) != ZOJ_OK) return false;
    if (tdo) std::memcpy(tdo, out.data(), sim_bytes_for(bits));
    return true;
}

void SIM_CHAIN::run_test_idle(uint64_t cycles) {
    STATE& st = *m_state;
    if (cycles == 0) return;
    st.advance_cycles(cycles);
    // Devices count clocks in 32 bits; time, which is what their models wait on, moves in full.
    const uint32_t k = cycles > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cycles);
    for (SIM_DEVICE* d : st.physical) d->run_test(k);
}

void SIM_CHAIN::capture(uint32_t position, bool ir, uint8_t* bits, uint32_t length) {
    STATE::capture_register(get_device(position), ir, bits, length);
}

void SIM_CHAIN::update(uint32_t position, bool ir, const uint8_t* bits, uint32_t length) {
    STATE::update_register(get_device(position), ir, bits, length);
}

void SIM_CHAIN::clock(uint64_t cycles) { m_state->advance_cycles(cycles); }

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
    f.code = code;
    f.has_info = info != nullptr;
    f.info = info ? info : "";
    m_state->faults.inject(op, skip, std::move(f));
}

uint32_t SIM_CHAIN::get_lock_depth() const { return m_state->lock_depth; }
uint32_t SIM_CHAIN::get_lock_count() const { return m_state->lock_count; }
uint32_t SIM_CHAIN::get_unlock_count() const { return m_state->unlock_count; }
uint32_t SIM_CHAIN::get_live_engine_count() const { return m_state->live_engines; }

void SIM_CHAIN::watch_write_buffers(WRITE_BUFFER_WATCHER watcher) { m_state->write_buffer_watcher = std::move(watcher); }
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
