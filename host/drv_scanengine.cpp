#include "drv_scanengine.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>
#include <string>

#include "sim_chain_state.h"

namespace {

// Bytes of a never-filled read buffer, so that a capture read without a flush stands out.
constexpr uint8_t UNFILLED = 0xA5;

// The error information of a failed flush, made once rather than on every scan.
const std::string& chain_broken() {
    static const std::string text = "the chain is broken";
    return text;
}

// v becomes n zero bytes. Streams and buffers of a poll are a few bytes: cleared in place rather
// than through a fill call on every scan.
void zero_fill(std::vector<uint8_t>& v, size_t n) {
    v.resize(n);
    uint8_t* const p = v.data();
    if (n <= 16) {
        for (size_t i = 0; i < n; ++i) p[i] = 0;
    } else {
        std::memset(p, 0, n);
    }
}

}  // namespace

struct JAPI_ENGINE::STATE {
    std::string app_name;
    SIM_CHAIN* chain = nullptr;
    uint32_t device_count = 0;
    ZOJ_PACK_STYLE pack_style = 0;
    bool bound = false;
    uint32_t target = 0;
    DEV_FAMILY_ENUM family = DEV_FAMILY_UNKNOWN;
    ZOJ_CLAIM_TYPE claim_type = 0;
    bool open = false;

    // What the client described for one device, and its buffers.
    struct DEVICE {
        bool ir_set = false;
        uint32_t ir_length = 0;
        uint32_t opcode = 0;
        bool dr_set = false;
        uint32_t reg_length = 0;
        uint32_t write_bits = 0;
        uint32_t read_bits = 0;
        uint32_t repeats = 1;
        std::vector<uint8_t> write;
        std::vector<uint8_t> read;
        uint32_t queued_reads = 0;  // queued scans that will fill `read`
    };
    // The devices described, by chain position in ascending order: a few at most, walked on every
    // scan, so a flat list rather than a tree.
    struct DEVICES {
        using ENTRY = std::pair<uint32_t, DEVICE>;
        std::vector<ENTRY> list;
        std::vector<ENTRY>::iterator begin() { return list.begin(); }
        std::vector<ENTRY>::iterator end() { return list.end(); }
        std::vector<ENTRY>::const_iterator begin() const { return list.begin(); }
        std::vector<ENTRY>::const_iterator end() const { return list.end(); }
        std::vector<ENTRY>::iterator find(uint32_t device) {
            const auto it = lower_bound(device);
            return it != list.end() && it->first == device ? it : list.end();
        }
        // The device's entry, made when it is new; a reference lasts until the next new device.
        DEVICE& operator[](uint32_t device) {
            auto it = lower_bound(device);
            if (it == list.end() || it->first != device) it = list.insert(it, ENTRY(device, DEVICE()));
            return it->second;
        }

    private:
        std::vector<ENTRY>::iterator lower_bound(uint32_t device) {
            auto it = list.begin();
            while (it != list.end() && it->first < device) ++it;
            return it;
        }
    };
    DEVICES devices;

    // Where a queued data scan leaves a device's captured bits.
    struct READ_BACK {
        uint32_t device = 0;
        uint32_t offset = 0;
        uint32_t bits = 0;
    };
    struct QUEUED {
        bool is_delay = false;
        uint64_t delay_us = 0;
        SIM_SCAN scan;
        std::vector<READ_BACK> reads;
        // The device whose write buffer became this scan's stream, to have it back once the
        // scan is done; -1 for a composed stream.
        int64_t taken_from = -1;
        // The slot's own stream buffer while a device's buffer stands in for it.
        std::vector<uint8_t> own_tdi;
    };
    // Queued entries are slots[head, tail); a slot keeps its buffers when it is used up, so a scan
    // or a poll allocates nothing once the slots have grown to the client's pattern.
    std::vector<QUEUED> slots;
    size_t head = 0, tail = 0;
    std::vector<uint8_t> tdo;    // kept across scans
    std::vector<uint8_t> spare;  // a carried-out scan's stream, for the next write buffer
    // Write buffers of queued scans that came back after their device had a new one: the next
    // write buffers, when scans are queued faster than they are carried out.
    std::vector<std::vector<uint8_t>> free_buffers;
    std::vector<uint32_t> off;   // scratch of offsets()

    bool queue_empty() const { return head == tail; }
    // The next free slot, cleared but for its buffers' capacity; queued by commit().
    QUEUED& next_slot() {
        if (tail == slots.size()) slots.emplace_back();
        QUEUED& q = slots[tail];
        q.is_delay = false;
        q.delay_us = 0;
        q.reads.clear();
        q.taken_from = -1;
        q.scan.ir = false;
        q.scan.bits = 0;
        q.scan.repeats = 1;
        q.scan.run_test = 0;
        return q;
    }
    void commit() { ++tail; }

    SIM_CHAIN::STATE& chain_state() const { return chain->state(); }

    // A write buffer stays its device's, at the same address and holding what the client wrote,
    // until the client describes the next scan of that device: a stream that took it over gives
    // it back when it is done with it.
    void give_back(QUEUED& q) {
        if (q.taken_from < 0) return;
        DEVICE& d = devices[static_cast<uint32_t>(q.taken_from)];
        if (d.write.empty() && d.write.capacity() == 0)
            d.write = std::move(q.scan.tdi);
        else
            free_buffers.push_back(std::move(q.scan.tdi));  // the device described its next scan meanwhile
        q.scan.tdi.swap(q.own_tdi);
        q.taken_from = -1;
    }

    void discard_queue() {
        for (size_t i = head; i < tail; ++i) give_back(slots[i]);
        head = tail = 0;
        for (auto& d : devices) d.second.queued_reads = 0;
    }

    // Shows a write buffer to the chain's watcher before it is overwritten or dropped.
    void show_write_buffer(uint32_t device, const DEVICE& d) const {
        if (chain && chain_state().write_buffer_watcher && !d.write.empty())
            chain_state().write_buffer_watcher(device, d.write.data(), d.write.size());
    }

    ZOJ_ERROR run_queue() {
        SIM_CHAIN::STATE& st = chain_state();
        while (head < tail) {
            QUEUED& q = slots[head++];
            if (q.is_delay) {
                st.advance_ns(q.delay_us * 1000);
                continue;
            }
            if (ZOJ_ERROR e = st.execute(q.scan, q.reads.empty() ? nullptr : &tdo)) {
                give_back(q);
                discard_queue();
                return e;
            }
            const size_t stream_bytes = sim_bytes_for(q.scan.bits);
            for (const READ_BACK& r : q.reads) {
                DEVICE& d = devices[r.device];
                const size_t group = sim_bytes_for(r.bits);
                for (uint32_t rep = 0; rep < q.scan.repeats; ++rep) {
                    uint8_t* dst = d.read.data() + rep * group;
                    const uint8_t* const src = tdo.data() + rep * stream_bytes;
                    if (r.bits <= 64) {
                        // A register's worth is written whole, bits past it zero.
                        const uint64_t v = sim_get_value(src, r.offset, r.bits);
                        for (size_t b = 0; b < group; ++b) dst[b] = static_cast<uint8_t>(v >> (8 * b));
                    } else {
                        std::memset(dst, 0, group);
                        sim_copy_bits(dst, 0, src, r.offset, r.bits);
                    }
                }
                --d.queued_reads;
            }
            give_back(q);
            if (q.scan.tdi.capacity() > spare.capacity()) spare.swap(q.scan.tdi);
        }
        head = tail = 0;
        return ZOJ_OK;
    }

    // Length of a scan over registers of these lengths; above 32 bits when it cannot be described.
    static uint64_t total_bits(const std::vector<uint32_t>& lengths) {
        uint64_t sum = 0;
        for (uint32_t l : lengths) sum += l;
        return sum;
    }

    // Offsets in the shifted stream into `off`: the device next to TDO comes first. The total
    // must fit 32 bits.
    const std::vector<uint32_t>& offsets(const std::vector<uint32_t>& lengths, uint32_t& total) {
        // Every entry is written below: the size is set without filling (a call per scan).
        off.resize(lengths.size());
        uint32_t sum = 0;
        for (size_t p = lengths.size(); p-- > 0;) {
            off[p] = sum;
            sum += lengths[p];
        }
        total = sum;
        return off;
    }
};

JAPI_ENGINE::JAPI_ENGINE(const char* app_name, ZOJ_CHAIN chain, uint32_t device_count, ZOJ_PACK_STYLE pack_style)
    : m_state(new STATE) {
    m_state->app_name = app_name ? app_name : "";
    m_state->chain = chain;
    m_state->device_count = device_count;
    m_state->pack_style = pack_style;
    if (chain) {
        SIM_CHAIN::STATE& st = chain->state();
        size_t rec = 0;
        st.begin(SIM_OP_ENGINE_CREATE, {device_count, pack_style}, rec);
        ++st.live_engines;
    }
}

JAPI_ENGINE::~JAPI_ENGINE() {
    m_state->discard_queue();
    for (const auto& entry : m_state->devices) m_state->show_write_buffer(entry.first, entry.second);
    if (m_state->chain) {
        SIM_CHAIN::STATE& st = m_state->chain_state();
        size_t rec = 0;
        st.begin(SIM_OP_ENGINE_DELETE, {}, rec);
        --st.live_engines;
    }
}

void JAPI_ENGINE::setup_element(uint32_t device, DEV_FAMILY_ENUM family, ZOJ_CLAIM_TYPE claim_type) {
    if (m_state->chain) {
        size_t rec = 0;
        m_state->chain_state().begin(SIM_OP_SETUP_ELEMENT, {device, family, claim_type}, rec);
    }
    m_state->bound = true;
    m_state->target = device;
    m_state->family = family;
    m_state->claim_type = claim_type;
}

ZOJ_ERROR JAPI_ENGINE::open_zoj_devices(int32_t device) {
    if (!m_state->chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = m_state->chain_state();
    size_t rec = 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_OPEN_DEVICES, {static_cast<uint32_t>(device)}, rec)) return e;
    if (device < -1 || (device >= 0 && static_cast<size_t>(device) >= st.known.size()))
        return st.end(rec, ZOJ_ERROR_BAD_TAP_POSITION, "no device " + std::to_string(device) + " on the chain");
    if (!m_state->bound) return st.end(rec, ZOJ_ERROR_BAD_SEQUENCE, "devices opened before setup_element");
    if (m_state->target >= st.known.size())
        return st.end(rec, ZOJ_ERROR_BAD_TAP_POSITION,
                      "target device " + std::to_string(m_state->target) + " is not on the chain");
    const DEV_FAMILY_ENUM found = st.known[m_state->target].family;
    if (found != DEV_FAMILY_UNKNOWN && m_state->family != DEV_FAMILY_UNKNOWN && found != m_state->family)
        return st.end(rec, ZOJ_ERROR_DEVICE_MISMATCH,
                      "device " + std::to_string(m_state->target) + " is " + st.known[m_state->target].name);
    m_state->open = true;
    return st.end(rec, ZOJ_OK);
}

ZOJ_ERROR JAPI_ENGINE::close_zoj_devices(int32_t device) {
    if (!m_state->chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = m_state->chain_state();
    size_t rec = 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_CLOSE_DEVICES, {static_cast<uint32_t>(device)}, rec)) return e;
    if (device < -1 || (device >= 0 && static_cast<size_t>(device) >= st.known.size()))
        return st.end(rec, ZOJ_ERROR_BAD_TAP_POSITION, "no device " + std::to_string(device) + " on the chain");
    m_state->open = false;
    return st.end(rec, ZOJ_OK);
}

void JAPI_ENGINE::set_instruction(uint32_t ir_length, uint32_t opcode, uint32_t device) {
    if (m_state->chain) {
        size_t rec = 0;
        m_state->chain_state().begin(SIM_OP_SET_INSTRUCTION, {device, ir_length, opcode}, rec);
    }
    STATE::DEVICE& d = m_state->devices[device];
    d.ir_set = true;
    d.ir_length = ir_length;
    d.opcode = opcode;
}

void JAPI_ENGINE::set_dr_access(uint32_t reg_length, uint32_t write_bits, uint32_t read_bits, uint32_t device,
                                uint32_t repeat_count) {
    if (m_state->chain) {
        size_t rec = 0;
        m_state->chain_state().begin(SIM_OP_SET_DR_ACCESS, {device, reg_length, write_bits, read_bits, repeat_count},
                                     rec);
    }
    STATE::DEVICE& d = m_state->devices[device];
    // A register of no bits takes the device out of the next data scan.
    d.dr_set = reg_length != 0;
    d.reg_length = reg_length;
    d.write_bits = write_bits;
    d.read_bits = read_bits;
    d.repeats = repeat_count > 1 ? repeat_count : 1;
    if (!d.dr_set) return;
    m_state->show_write_buffer(device, d);
    // Room for a few more bytes lets the buffer become the whole stream (send_dr) in place; the
    // stream of the last scan is reused, so a megabyte stream is not allocated anew each time.
    const size_t write_size = d.repeats * sim_bytes_for(write_bits);
    if (d.write.capacity() < write_size + 64) {
        std::vector<std::vector<uint8_t>>& free_buffers = m_state->free_buffers;
        if (m_state->spare.capacity() >= write_size + 64) {
            d.write.swap(m_state->spare);
        } else if (!free_buffers.empty()) {
            std::vector<uint8_t> taken = std::move(free_buffers.back());
            free_buffers.pop_back();
            if (d.write.capacity() != 0) free_buffers.push_back(std::move(d.write));
            d.write = std::move(taken);
        }
    }
    d.write.reserve(write_size + 64);
    zero_fill(d.write, write_size);
    const size_t read_size = d.repeats * sim_bytes_for(read_bits);
    if (d.read.size() < read_size) d.read.resize(read_size, UNFILLED);
}

uint8_t* JAPI_ENGINE::get_element_write_dr_data(uint32_t device) {
    auto it = m_state->devices.find(device);
    if (it == m_state->devices.end() || !it->second.dr_set || it->second.write.empty()) return nullptr;
    return it->second.write.data();
}

const uint8_t* JAPI_ENGINE::get_element_read_dr_data(uint32_t device) {
    auto it = m_state->devices.find(device);
    if (it == m_state->devices.end() || it->second.read.empty()) return nullptr;
    if (it->second.queued_reads && m_state->chain) ++m_state->chain_state().stale_reads;
    return it->second.read.data();
}

ZOJ_ERROR JAPI_ENGINE::send_instruction(uint32_t run_test, uint32_t device, bool immediate) {
    if (!m_state->chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = m_state->chain_state();
    size_t rec = 0;
    // A failed or refused scan uses up its description all the same, so that no later scan
    // carries it along.
    auto forget = [&] {
        for (auto& entry : m_state->devices) entry.second.ir_set = false;
    };
    if (ZOJ_ERROR e = st.begin(SIM_OP_SEND_INSTRUCTION, {device, run_test, immediate}, rec)) {
        forget();
        return e;
    }
    const size_t n = st.known.size();
    auto refuse = [&](ZOJ_ERROR code, const std::string& info) {
        forget();
        return st.end(rec, code, info);
    };
    if (device >= n) return refuse(ZOJ_ERROR_BAD_TAP_POSITION, "no device " + std::to_string(device) + " on the chain");
    for (auto& entry : m_state->devices) {
        const STATE::DEVICE& d = entry.second;
        if (!d.ir_set) continue;
        if (entry.first >= n)
            return refuse(ZOJ_ERROR_BAD_TAP_POSITION, "no device " + std::to_string(entry.first) + " on the chain");
        const uint32_t ir = st.known[entry.first].ir_length;
        if (d.ir_length != ir)
            return refuse(ZOJ_ERROR_IR_LENGTH, "device " + std::to_string(entry.first) +
                                                   " has an instruction register of " + std::to_string(ir) +
                                                   " bits, not " + std::to_string(d.ir_length));
        if (ir < 32 && (d.opcode >> ir) != 0)
            return refuse(ZOJ_ERROR_INVALID_PARAMETER, "opcode does not fit the instruction register");
    }

    STATE::QUEUED& q = m_state->next_slot();
    q.scan.ir = true;
    q.scan.run_test = run_test;
    q.scan.assumed.resize(n);
    for (size_t p = 0; p < n; ++p) q.scan.assumed[p] = st.known[p].ir_length;
    const std::vector<uint32_t>& off = m_state->offsets(q.scan.assumed, q.scan.bits);
    zero_fill(q.scan.tdi, sim_bytes_for(q.scan.bits));
    for (size_t p = 0; p < n; ++p) {
        auto it = m_state->devices.find(static_cast<uint32_t>(p));
        const uint32_t ir = q.scan.assumed[p];
        // Devices not addressed get BYPASS, all ones.
        uint32_t opcode = ir == 32 ? 0xFFFFFFFFu : (1u << ir) - 1;
        if (it != m_state->devices.end() && it->second.ir_set) opcode = it->second.opcode;
        sim_put_value(q.scan.tdi.data(), off[p], ir, opcode);
    }
    forget();
    if (!m_state->open) ++st.closed_scans;
    m_state->commit();
    if (immediate) return st.end(rec, m_state->run_queue(), chain_broken());
    return st.end(rec, ZOJ_OK);
}

ZOJ_ERROR JAPI_ENGINE::send_dr(uint32_t run_test, uint32_t device) {
    if (!m_state->chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = m_state->chain_state();
    size_t rec = 0;
    // A failed or refused scan uses up its description (and an instruction only named) all the
    // same, so that no later scan carries it along.
    auto forget = [&] {
        for (auto& entry : m_state->devices) {
            entry.second.dr_set = false;
            entry.second.ir_set = false;
        }
    };
    if (ZOJ_ERROR e = st.begin(SIM_OP_SEND_DR, {device, run_test}, rec)) {
        forget();
        return e;
    }
    const size_t n = st.known.size();
    auto refuse = [&](ZOJ_ERROR code, const std::string& info) {
        forget();
        return st.end(rec, code, info);
    };
    if (device >= n) return refuse(ZOJ_ERROR_BAD_TAP_POSITION, "no device " + std::to_string(device) + " on the chain");
    uint32_t repeats = 1;
    bool any = false;
    for (auto& entry : m_state->devices) {
        const STATE::DEVICE& d = entry.second;
        if (!d.dr_set) continue;
        any = true;
        if (entry.first >= n)
            return refuse(ZOJ_ERROR_BAD_TAP_POSITION, "no device " + std::to_string(entry.first) + " on the chain");
        if (d.write_bits > d.reg_length || d.read_bits > d.reg_length)
            return refuse(ZOJ_ERROR_INVALID_PARAMETER, "more bits written or read than the register holds");
        if (d.repeats > 1) repeats = d.repeats;
    }
    if (!any) return refuse(ZOJ_ERROR_BAD_SEQUENCE, "no data scan described");
    for (auto& entry : m_state->devices)
        if (entry.second.dr_set && entry.second.repeats != repeats)
            return refuse(ZOJ_ERROR_INVALID_PARAMETER, "devices repeat the scan a different number of times");

    STATE::QUEUED& q = m_state->next_slot();
    q.scan.ir = false;
    q.scan.run_test = run_test;
    q.scan.repeats = repeats;
    // Devices not described are taken to be in BYPASS.
    q.scan.assumed.resize(n);
    std::fill(q.scan.assumed.begin(), q.scan.assumed.end(), 1u);
    for (auto& entry : m_state->devices)
        if (entry.second.dr_set) q.scan.assumed[entry.first] = entry.second.reg_length;
    if (STATE::total_bits(q.scan.assumed) > UINT32_MAX)
        return refuse(ZOJ_ERROR_INVALID_PARAMETER, "the data scan is longer than 2^32 - 1 bits");
    const std::vector<uint32_t>& off = m_state->offsets(q.scan.assumed, q.scan.bits);
    const size_t stream_bytes = sim_bytes_for(q.scan.bits);
    // A single scan whose only written bits start the stream takes the write buffer over (the
    // description is used up below, so nothing writes into it any more): a megabyte stream is
    // then not copied on its way in.
    uint32_t writers = 0, first_writer = 0;
    for (auto& entry : m_state->devices)
        if (entry.second.dr_set && entry.second.write_bits) {
            ++writers;
            first_writer = entry.first;
        }
    bool composed = true;
    if (writers == 1 && repeats == 1 && off[first_writer] == 0 &&
        m_state->devices[first_writer].write.capacity() >= stream_bytes) {
        // The buffer moves as it is (no reallocation), so it is given back where it was.
        STATE::DEVICE& w = m_state->devices[first_writer];
        q.taken_from = first_writer;
        q.own_tdi.swap(q.scan.tdi);
        q.scan.tdi = std::move(w.write);
        q.scan.tdi.resize(stream_bytes, 0);
        // Bits past the written ones are zero, as in a composed stream.
        if (w.write_bits % 8) q.scan.tdi[w.write_bits / 8] &= static_cast<uint8_t>((1u << (w.write_bits % 8)) - 1);
        composed = false;
    } else {
        q.scan.tdi.swap(m_state->spare);
        zero_fill(q.scan.tdi, stream_bytes * repeats);
    }
    for (auto& entry : m_state->devices) {
        STATE::DEVICE& d = entry.second;
        if (!d.dr_set) continue;
        const size_t group = sim_bytes_for(d.write_bits);
        for (uint32_t rep = 0; composed && rep < repeats && d.write_bits; ++rep)
            sim_copy_bits(q.scan.tdi.data() + rep * stream_bytes, off[entry.first], d.write.data() + rep * group, 0,
                          d.write_bits);
        if (d.read_bits) {
            STATE::READ_BACK r;
            r.device = entry.first;
            r.offset = off[entry.first];
            r.bits = d.read_bits;
            q.reads.push_back(r);
            ++d.queued_reads;
        }
    }
    // The description is used up; an instruction set without a send only named what is loaded.
    forget();
    if (!m_state->open) ++st.closed_scans;
    m_state->commit();
    return st.end(rec, ZOJ_OK);
}

ZOJ_ERROR JAPI_ENGINE::flush() {
    if (!m_state->chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = m_state->chain_state();
    size_t rec = 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_FLUSH, {}, rec)) {
        // Nothing of a failed flush reaches the chain.
        m_state->discard_queue();
        return e;
    }
    return st.end(rec, m_state->run_queue(), chain_broken());
}

ZOJ_ERROR JAPI_ENGINE::delay(uint32_t microseconds) {
    if (!m_state->chain) return ZOJ_ERROR_INVALID_CHAIN;
    SIM_CHAIN::STATE& st = m_state->chain_state();
    size_t rec = 0;
    if (ZOJ_ERROR e = st.begin(SIM_OP_DELAY, {microseconds}, rec)) return e;
    if (m_state->queue_empty()) {
        st.advance_ns(static_cast<uint64_t>(microseconds) * 1000);
    } else {
        STATE::QUEUED& q = m_state->next_slot();
        q.is_delay = true;
        q.delay_us = microseconds;
        m_state->commit();
    }
    return st.end(rec, ZOJ_OK);
}

uint32_t JAPI_ENGINE::get_device_count() const { return m_state->device_count; }

const char* JAPI_ENGINE::get_apps_name() const { return m_state->app_name.c_str(); }
