#include "drv_scanengine.h"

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

std::string no_device(int64_t device) { return "no device " + std::to_string(device) + " on the chain"; }

// The low `bits` bits set, for up to 64 bits.
inline uint64_t low_mask(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// n zero bytes at p. Streams and buffers of a poll are a few bytes: a byte loop would be turned
// into a fill call by the compiler, so up to 16 bytes go as two overlapping stores of fixed size.
inline void clear_bytes(uint8_t* p, size_t n) {
    const uint64_t zero = 0;
    if (n > 16) {
        std::memset(p, 0, n);
    } else if (n >= 8) {
        std::memcpy(p, &zero, 8);
        std::memcpy(p + n - 8, &zero, 8);
    } else if (n >= 4) {
        std::memcpy(p, &zero, 4);
        std::memcpy(p + n - 4, &zero, 4);
    } else if (n >= 2) {
        std::memcpy(p, &zero, 2);
        std::memcpy(p + n - 2, &zero, 2);
    } else if (n == 1) {
        p[0] = 0;
    }
}

// v becomes n zero bytes.
void zero_fill(std::vector<uint8_t>& v, size_t n) {
    v.resize(n);
    clear_bytes(v.data(), n);
}

// The low 8 * n bits of v (n at most 8) as n bytes, least significant first.
inline void put_bytes(uint8_t* p, size_t n, uint64_t v) {
    for (size_t b = 0; b < n; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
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
        // While a send composes its scan: the bits shifted ahead of the device's register (those
        // of the devices nearer TDI), so that its offset from TDO is the scan length less these
        // and its own.
        uint64_t behind = 0;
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
        // The device's entry or null. A client works on one device at a time: the one found last
        // is tried first.
        ENTRY* find(uint32_t device) {
            if (last < list.size() && list[last].first == device) return &list[last];
            for (size_t i = 0; i < list.size() && list[i].first <= device; ++i)
                if (list[i].first == device) {
                    last = i;
                    return &list[i];
                }
            return nullptr;
        }
        // The device's entry, made when it is new; a reference lasts until the next new device.
        DEVICE& operator[](uint32_t device) {
            if (ENTRY* e = find(device)) return e->second;
            return add(device);
        }

    private:
        size_t last = 0;
        DEVICE& add(uint32_t device) {
            auto it = list.begin();
            while (it != list.end() && it->first < device) ++it;
            it = list.insert(it, ENTRY(device, DEVICE()));
            last = static_cast<size_t>(it - list.begin());
            return it->second;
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

    // Room for write_size bytes and a few more, so that the buffer can become the whole stream
    // (send_dr) in place; the stream of the last scan is reused, so a megabyte stream is not
    // allocated anew each time.
    void fit_write_buffer(DEVICE& d, size_t write_size) {
        if (d.write.capacity() >= write_size + 64) return;
        if (spare.capacity() >= write_size + 64) {
            d.write.swap(spare);
        } else if (!free_buffers.empty()) {
            std::vector<uint8_t> taken = std::move(free_buffers.back());
            free_buffers.pop_back();
            if (d.write.capacity() != 0) free_buffers.push_back(std::move(d.write));
            d.write = std::move(taken);
        }
        d.write.reserve(write_size + 64);
    }

    // A failed or refused scan uses up its description all the same, so that no later scan
    // carries it along; a data scan also uses up an instruction only named.
    void forget(bool data) {
        for (auto& entry : devices) {
            entry.second.ir_set = false;
            if (data) entry.second.dr_set = false;
        }
    }
    ZOJ_ERROR refuse(SIM_CHAIN::STATE& st, size_t rec, bool data, ZOJ_ERROR code, const std::string& info) {
        forget(data);
        return st.end(rec, code, info);
    }
    // Starts a send to `device`: the injected fault or the refusal that ends it, if any.
    ZOJ_ERROR start_send(SIM_CHAIN::STATE& st, SIM_OP op, std::initializer_list<uint32_t> args, uint32_t device,
                         bool data, size_t& rec) {
        if (ZOJ_ERROR e = st.begin(op, args, rec)) {
            forget(data);
            return e;
        }
        if (device >= st.known.size()) return refuse(st, rec, data, ZOJ_ERROR_BAD_TAP_POSITION, no_device(device));
        return ZOJ_OK;
    }

    // A carried-out data scan's captures into the read buffers of its devices.
    void read_back(const QUEUED& q) {
        const size_t stream_bytes = sim_bytes_for(q.scan.bits);
        for (const READ_BACK& r : q.reads) {
            DEVICE& d = devices[r.device];
            const size_t group = sim_bytes_for(r.bits);
            for (uint32_t rep = 0; rep < q.scan.repeats; ++rep) {
                uint8_t* dst = d.read.data() + rep * group;
                const uint8_t* const src = tdo.data() + rep * stream_bytes;
                if (r.bits <= 64) {
                    // A register's worth is written whole, bits past it zero.
                    put_bytes(dst, group, sim_get_value(src, r.offset, r.bits));
                } else {
                    std::memset(dst, 0, group);
                    sim_copy_bits(dst, 0, src, r.offset, r.bits);
                }
            }
            --d.queued_reads;
        }
    }

    ZOJ_ERROR run_queue() {
        SIM_CHAIN::STATE& st = chain_state();
        while (head < tail) {
            QUEUED& q = slots[head++];
            if (q.is_delay) {
                st.advance_ns(q.delay_us * 1000);
                continue;
            }
            const bool reads = !q.reads.empty();
            if (ZOJ_ERROR e = st.execute(q.scan, reads ? &tdo : nullptr)) {
                give_back(q);
                discard_queue();
                return e;
            }
            if (reads) read_back(q);
            give_back(q);
            if (q.scan.tdi.capacity() > spare.capacity()) spare.swap(q.scan.tdi);
        }
        head = tail = 0;
        return ZOJ_OK;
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
        return st.end(rec, ZOJ_ERROR_BAD_TAP_POSITION, no_device(device));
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
        return st.end(rec, ZOJ_ERROR_BAD_TAP_POSITION, no_device(device));
    m_state->open = false;
    return st.end(rec, ZOJ_OK);
}

void JAPI_ENGINE::set_instruction(uint32_t ir_length, uint32_t opcode, uint32_t device) {
    STATE& s = *m_state;
    if (s.chain) {
        size_t rec = 0;
        s.chain_state().begin(SIM_OP_SET_INSTRUCTION, {device, ir_length, opcode}, rec);
    }
    STATE::DEVICE& d = s.devices[device];
    d.ir_set = true;
    d.ir_length = ir_length;
    d.opcode = opcode;
}

void JAPI_ENGINE::set_dr_access(uint32_t reg_length, uint32_t write_bits, uint32_t read_bits, uint32_t device,
                                uint32_t repeat_count) {
    STATE& s = *m_state;
    if (s.chain) {
        size_t rec = 0;
        s.chain_state().begin(SIM_OP_SET_DR_ACCESS, {device, reg_length, write_bits, read_bits, repeat_count}, rec);
    }
    STATE::DEVICE& d = s.devices[device];
    // A register of no bits takes the device out of the next data scan.
    d.dr_set = reg_length != 0;
    d.reg_length = reg_length;
    d.write_bits = write_bits;
    d.read_bits = read_bits;
    d.repeats = repeat_count > 1 ? repeat_count : 1;
    if (!d.dr_set) return;
    s.show_write_buffer(device, d);
    const size_t write_size = d.repeats * sim_bytes_for(write_bits);
    s.fit_write_buffer(d, write_size);
    zero_fill(d.write, write_size);
    const size_t read_size = d.repeats * sim_bytes_for(read_bits);
    if (d.read.size() < read_size) d.read.resize(read_size, UNFILLED);
}

uint8_t* JAPI_ENGINE::get_element_write_dr_data(uint32_t device) {
    STATE::DEVICES::ENTRY* const e = m_state->devices.find(device);
    if (!e || !e->second.dr_set || e->second.write.empty()) return nullptr;
    return e->second.write.data();
}

const uint8_t* JAPI_ENGINE::get_element_read_dr_data(uint32_t device) {
    STATE::DEVICES::ENTRY* const e = m_state->devices.find(device);
    if (!e || e->second.read.empty()) return nullptr;
    if (e->second.queued_reads && m_state->chain) ++m_state->chain_state().stale_reads;
    return e->second.read.data();
}

ZOJ_ERROR JAPI_ENGINE::send_instruction(uint32_t run_test, uint32_t device, bool immediate) {
    if (!m_state->chain) return ZOJ_ERROR_INVALID_CHAIN;
    STATE& s = *m_state;
    SIM_CHAIN::STATE& st = s.chain_state();
    size_t rec = 0;
    if (ZOJ_ERROR e = s.start_send(st, SIM_OP_SEND_INSTRUCTION, {device, run_test, immediate}, device, false, rec))
        return e;
    const size_t n = st.known.size();
    STATE::QUEUED& q = s.next_slot();
    // Every device gets its instruction register as the rescan found it; the walk along the
    // positions notes where each addressed one sits.
    std::vector<uint32_t>& lengths = q.scan.assumed;
    lengths.resize(n);
    uint64_t bits = 0;
    size_t p = 0;
    for (auto& entry : s.devices) {
        STATE::DEVICE& d = entry.second;
        if (!d.ir_set) continue;
        if (entry.first >= n) return s.refuse(st, rec, false, ZOJ_ERROR_BAD_TAP_POSITION, no_device(entry.first));
        const uint32_t ir = st.known[entry.first].ir_length;
        if (d.ir_length != ir)
            return s.refuse(st, rec, false, ZOJ_ERROR_IR_LENGTH,
                            "device " + std::to_string(entry.first) + " has an instruction register of " +
                                std::to_string(ir) + " bits, not " + std::to_string(d.ir_length));
        if (ir < 32 && (d.opcode >> ir) != 0)
            return s.refuse(st, rec, false, ZOJ_ERROR_INVALID_PARAMETER,
                            "opcode does not fit the instruction register");
        for (; p < entry.first; ++p) bits += lengths[p] = st.known[p].ir_length;
        d.behind = bits;
    }
    for (; p < n; ++p) bits += lengths[p] = st.known[p].ir_length;

    q.scan.ir = true;
    q.scan.run_test = run_test;
    q.scan.bits = static_cast<uint32_t>(bits);
    const size_t stream_bytes = sim_bytes_for(bits);
    q.scan.tdi.resize(stream_bytes);
    uint8_t* const tdi = q.scan.tdi.data();
    // Devices not addressed get BYPASS, all ones; the addressed ones their opcode. A chain of a
    // few devices has its whole stream in one value.
    uint64_t value = low_mask(static_cast<uint32_t>(bits));
    if (bits > 64) {
        std::memset(tdi, 0xFF, stream_bytes);
        if (bits % 8) tdi[stream_bytes - 1] = static_cast<uint8_t>(low_mask(bits % 8));
    }
    for (auto& entry : s.devices) {
        STATE::DEVICE& d = entry.second;
        if (!d.ir_set) continue;
        d.ir_set = false;
        if (d.ir_length == 0) continue;
        const uint64_t off = bits - d.behind - d.ir_length;
        if (bits <= 64)
            value = (value & ~(low_mask(d.ir_length) << off)) | (uint64_t{d.opcode} << off);
        else
            sim_put_value(tdi, off, d.ir_length, d.opcode);
    }
    if (bits <= 64) put_bytes(tdi, stream_bytes, value);
    if (!s.open) ++st.closed_scans;
    s.commit();
    if (immediate) return st.end(rec, s.run_queue(), chain_broken());
    return st.end(rec, ZOJ_OK);
}

ZOJ_ERROR JAPI_ENGINE::send_dr(uint32_t run_test, uint32_t device) {
    if (!m_state->chain) return ZOJ_ERROR_INVALID_CHAIN;
    STATE& s = *m_state;
    SIM_CHAIN::STATE& st = s.chain_state();
    size_t rec = 0;
    if (ZOJ_ERROR e = s.start_send(st, SIM_OP_SEND_DR, {device, run_test}, device, true, rec)) return e;
    const size_t n = st.known.size();
    STATE::QUEUED& q = s.next_slot();
    // Devices not described are taken to be in BYPASS; the walk along the positions notes where
    // each described one sits.
    std::vector<uint32_t>& lengths = q.scan.assumed;
    lengths.resize(n);
    uint64_t bits = 0;
    size_t p = 0;
    uint32_t repeats = 1;
    bool any = false, mixed = false;
    uint32_t writers = 0;
    STATE::DEVICES::ENTRY* writer = nullptr;
    for (auto& entry : s.devices) {
        STATE::DEVICE& d = entry.second;
        if (!d.dr_set) continue;
        if (entry.first >= n) return s.refuse(st, rec, true, ZOJ_ERROR_BAD_TAP_POSITION, no_device(entry.first));
        if (d.write_bits > d.reg_length || d.read_bits > d.reg_length)
            return s.refuse(st, rec, true, ZOJ_ERROR_INVALID_PARAMETER,
                            "more bits written or read than the register holds");
        mixed = mixed || (any && d.repeats != repeats);
        any = true;
        repeats = d.repeats;
        if (d.write_bits) {
            ++writers;
            writer = &entry;
        }
        bits += entry.first - p;  // a bypass bit for each device skipped
        for (; p < entry.first; ++p) lengths[p] = 1;
        d.behind = bits;
        bits += d.reg_length;
        lengths[p++] = d.reg_length;
    }
    if (!any) return s.refuse(st, rec, true, ZOJ_ERROR_BAD_SEQUENCE, "no data scan described");
    if (mixed)
        return s.refuse(st, rec, true, ZOJ_ERROR_INVALID_PARAMETER,
                        "devices repeat the scan a different number of times");
    bits += n - p;
    for (; p < n; ++p) lengths[p] = 1;
    if (bits > UINT32_MAX)
        return s.refuse(st, rec, true, ZOJ_ERROR_INVALID_PARAMETER, "the data scan is longer than 2^32 - 1 bits");

    q.scan.ir = false;
    q.scan.run_test = run_test;
    q.scan.repeats = repeats;
    q.scan.bits = static_cast<uint32_t>(bits);
    const size_t stream_bytes = sim_bytes_for(bits);
    // A single scan whose only written bits start the stream takes the write buffer over (the
    // description is used up below, so nothing writes into it any more): a megabyte stream is
    // then not copied on its way in.
    bool composed = true;
    if (writers == 1 && repeats == 1 && bits == writer->second.behind + writer->second.reg_length &&
        writer->second.write.capacity() >= stream_bytes) {
        // The buffer moves as it is (no reallocation), so it is given back where it was.
        STATE::DEVICE& w = writer->second;
        q.taken_from = writer->first;
        q.own_tdi.swap(q.scan.tdi);
        q.scan.tdi = std::move(w.write);
        q.scan.tdi.resize(stream_bytes, 0);
        // Bits past the written ones are zero, as in a composed stream.
        if (w.write_bits % 8) q.scan.tdi[w.write_bits / 8] &= static_cast<uint8_t>((1u << (w.write_bits % 8)) - 1);
        composed = false;
    } else {
        q.scan.tdi.swap(s.spare);
        zero_fill(q.scan.tdi, stream_bytes * repeats);
    }
    // The description is used up; an instruction set without a send only named what is loaded.
    for (auto& entry : s.devices) {
        STATE::DEVICE& d = entry.second;
        d.ir_set = false;
        if (!d.dr_set) continue;
        d.dr_set = false;
        const uint32_t off = static_cast<uint32_t>(bits - d.behind - d.reg_length);
        if (composed && d.write_bits) {
            const size_t group = sim_bytes_for(d.write_bits);
            for (uint32_t rep = 0; rep < repeats; ++rep)
                sim_copy_bits(q.scan.tdi.data() + rep * stream_bytes, off, d.write.data() + rep * group, 0,
                              d.write_bits);
        }
        if (d.read_bits) {
            q.reads.push_back(STATE::READ_BACK{entry.first, off, d.read_bits});
            ++d.queued_reads;
        }
    }
    if (!s.open) ++st.closed_scans;
    s.commit();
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
