#include "drv_scanengine.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim_chain_state.h"

// What a scan does not meet on its way (a new device, a refusal, a recorded call, a buffer to
// grow) stays out of line, so that the per-scan paths need no stack frame of their own.
#if defined(__GNUC__)
#define ENGINE_COLD __attribute__((noinline, cold))
#define ENGINE_OUT_OF_LINE __attribute__((noinline))
#define ENGINE_IN_LINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define ENGINE_COLD __declspec(noinline)
#define ENGINE_OUT_OF_LINE __declspec(noinline)
#define ENGINE_IN_LINE __forceinline
#else
#define ENGINE_COLD
#define ENGINE_OUT_OF_LINE
#define ENGINE_IN_LINE inline
#endif

namespace {

// Bytes of a never-filled read buffer, so that a capture read without a flush stands out.
constexpr uint8_t UNFILLED = 0xA5;

// The error information of a failed flush, made once rather than on every scan.
const std::string& chain_broken() {
    static const std::string text = "the chain is broken";
    return text;
}

std::string no_device(int64_t device) { return "no device " + std::to_string(device) + " on the chain"; }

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
inline void zero_fill(std::vector<uint8_t>& v, size_t n) {
    v.resize(n);
    clear_bytes(v.data(), n);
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
        // Data scans described so far; while `lent`, a queued scan shifts `write` of the last one
        // as its stream and the device holds that slot's buffer, unused, in its place.
        uint64_t described = 0;
        bool lent = false;

        void set_instruction(uint32_t length, uint32_t code) {
            ir_set = true;
            ir_length = length;
            opcode = code;
        }
        // Bits written and kept lie within the register.
        bool fits() const { return write_bits <= reg_length && read_bits <= reg_length; }
        // The buffers are the caller's to fit.
        void set_dr_access(uint32_t length, uint32_t written, uint32_t kept, uint32_t times) {
            // A register of no bits takes the device out of the next data scan.
            dr_set = length != 0;
            reg_length = length;
            write_bits = written;
            read_bits = kept;
            repeats = times;
            if (!dr_set) return;
            ++described;
            lent = false;
        }
        // While a send lays out its scan: the bits shifted in ahead of the device's register (those
        // of the devices nearer TDI). Its offset in the stream is the scan length less these and
        // its own.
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
        // The device's entry, or null. A client works on one device at a time: the one found last
        // is tried first.
        ENTRY* find(uint32_t device) {
            if (last && last->first == device) return last;
            return find_other(device);
        }
        // The device's entry, made when it is new; a reference lasts until the next new device.
        DEVICE& operator[](uint32_t device) {
            if (last && last->first == device) return last->second;
            return get_other(device);
        }
        // The one device described so far, or null.
        ENTRY* only() { return list.size() == 1 ? &list.front() : nullptr; }
        // The device's entry when it is the one found last, else null.
        DEVICE* last_if(uint32_t device) const { return last && last->first == device ? &last->second : nullptr; }

    private:
        ENTRY* last = nullptr;  // into `list`, which only get_other() changes

        ENGINE_COLD ENTRY* find_other(uint32_t device) {
            for (ENTRY& e : list)
                if (e.first == device) return last = &e;
            return nullptr;
        }
        ENGINE_COLD DEVICE& get_other(uint32_t device) {
            if (ENTRY* e = find_other(device)) return e->second;
            auto it = list.begin();
            while (it != list.end() && it->first < device) ++it;
            last = &*list.insert(it, ENTRY(device, DEVICE()));
            return last->second;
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
        // The device whose write buffer became this scan's stream, and which of its descriptions
        // that was, to give the buffer back once the scan is done; -1 for a composed stream.
        int64_t taken_from = -1;
        uint64_t taken_description = 0;
    };
    // Queued entries are slots[head, tail); a slot keeps its buffers when it is used up, so a scan
    // or a poll allocates nothing once the slots have grown to the client's pattern.
    std::vector<QUEUED> slots;
    size_t head = 0, tail = 0;
    std::vector<uint8_t> tdo;    // kept across scans
    std::vector<uint8_t> spare;  // a carried-out scan's stream, for the next write buffer

    bool queue_empty() const { return head == tail; }
    // The next free slot, a scan with nothing to read back; queued by commit(). The caller sets
    // the scan (a free slot has no buffer taken over).
    QUEUED& next_slot() {
        if (slots.begin() + static_cast<ptrdiff_t>(tail) == slots.end()) slots.emplace_back();
        QUEUED& q = slots[tail];
        q.is_delay = false;
        q.reads.clear();
        return q;
    }
    void commit() { ++tail; }

    SIM_CHAIN::STATE& chain_state() const { return chain->state(); }

    // The device a description names, when the chain is quiet and it is the one looked up last:
    // the description then needs no call. Else null, and describe() has it.
    DEVICE* quick(uint32_t device) const {
        return chain && !chain_state().quiet() ? nullptr : devices.last_if(device);
    }
    // The device a description names, its call recorded when the chain records calls (such a
    // call cannot fail).
    template <class... A>
    ENGINE_COLD DEVICE& describe(uint32_t device, SIM_OP op, A... args) {
        if (chain) {
            size_t rec = 0;
            chain_state().begin(op, {static_cast<uint32_t>(args)...}, rec);
        }
        return devices[device];
    }
    ENGINE_COLD void set_instruction_noted(uint32_t ir_length, uint32_t opcode, uint32_t device) {
        describe(device, SIM_OP_SET_INSTRUCTION, device, ir_length, opcode).set_instruction(ir_length, opcode);
    }
    ENGINE_OUT_OF_LINE void set_dr_access(uint32_t reg_length, uint32_t write_bits, uint32_t read_bits,
                                          uint32_t device, uint32_t repeat_count) {
        DEVICE* const known = quick(device);
        DEVICE& d = known ? *known
                          : describe(device, SIM_OP_SET_DR_ACCESS, device, reg_length, write_bits, read_bits,
                                     repeat_count);
        if (reg_length) show_write_buffer(device, d);
        d.set_dr_access(reg_length, write_bits, read_bits, repeat_count > 1 ? repeat_count : 1);
        if (!d.dr_set) return;
        const size_t write_size = d.repeats * sim_bytes_for(write_bits);
        if (d.write.capacity() < write_size + 64) grow_write_buffer(d, write_size);
        zero_fill(d.write, write_size);
        const size_t read_size = d.repeats * sim_bytes_for(read_bits);
        if (d.read.size() < read_size) d.read.resize(read_size, UNFILLED);
    }

    // A write buffer stays its device's, at the same address and holding what the client wrote,
    // until the client describes the next scan of that device: a stream that took it over gives
    // it back when it is done with it, and has the slot's own buffer back. When the device has
    // described its next scan meanwhile, in the slot's buffer, the slot keeps the one it took.
    void give_back(QUEUED& q) {
        if (q.taken_from < 0) return;
        DEVICE& d = devices[static_cast<uint32_t>(q.taken_from)];
        if (d.lent && d.described == q.taken_description) {
            d.write.swap(q.scan.tdi);
            d.lent = false;
        }
        q.taken_from = -1;
    }

    void discard_queue() {
        for (size_t i = head; i < tail; ++i) give_back(slots[i]);
        head = tail = 0;
        for (auto& d : devices) d.second.queued_reads = 0;
    }

    // Shows a write buffer to the chain's watcher before it is overwritten or dropped; not while
    // a queued scan holds it.
    void show_write_buffer(uint32_t device, const DEVICE& d) const {
        if (chain && chain_state().write_buffer_watcher && !d.lent && !d.write.empty()) watch_write_buffer(device, d);
    }
    ENGINE_COLD void watch_write_buffer(uint32_t device, const DEVICE& d) const {
        chain_state().write_buffer_watcher(device, d.write.data(), d.write.size());
    }

    // Room for write_size bytes and a few more, so that the buffer can become the whole stream
    // (send_dr) in place; the stream of the last scan is reused, so a megabyte stream is not
    // allocated anew each time.
    ENGINE_COLD void grow_write_buffer(DEVICE& d, size_t write_size) {
        if (spare.capacity() >= write_size + 64) d.write.swap(spare);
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
    ENGINE_COLD ZOJ_ERROR refuse(size_t rec, bool data, ZOJ_ERROR code, const std::string& info) {
        forget(data);
        return chain_state().end(rec, code, info);
    }
    ENGINE_COLD ZOJ_ERROR refuse(size_t rec, bool data, ZOJ_ERROR code, const char* info) {
        return refuse(rec, data, code, std::string(info));
    }
    ENGINE_COLD ZOJ_ERROR refuse_position(size_t rec, bool data, uint32_t device) {
        return refuse(rec, data, ZOJ_ERROR_BAD_TAP_POSITION, no_device(device));
    }
    ENGINE_COLD ZOJ_ERROR refuse_ir_length(size_t rec, uint32_t device, uint32_t ir, uint32_t described) {
        return refuse(rec, false, ZOJ_ERROR_IR_LENGTH,
                      "device " + std::to_string(device) + " has an instruction register of " + std::to_string(ir) +
                          " bits, not " + std::to_string(described));
    }

    // A call begins on the chain: the fault that ends it, if one is due, and the record the call
    // finishes. A quiet chain has neither, and the call need not go there.
    struct BEGUN {
        ZOJ_ERROR fault;
        size_t rec;
    };
    template <class... A>
    BEGUN begin(SIM_OP op, A... args) {
        return chain_state().quiet() ? BEGUN{ZOJ_OK, SIZE_MAX} : begin_watched(op, args...);
    }
    template <class... A>
    ENGINE_COLD BEGUN begin_watched(SIM_OP op, A... args) {
        BEGUN b{ZOJ_OK, SIZE_MAX};
        b.fault = chain_state().begin(op, {static_cast<uint32_t>(args)...}, b.rec);
        return b;
    }
    // A send's scan into the queue; `rec` finishes the call's record.
    ZOJ_ERROR queue_instruction(size_t rec, uint32_t device, uint32_t run_test, bool immediate);
    ZOJ_ERROR queue_dr(size_t rec, uint32_t device, uint32_t run_test);

    // A carried-out data scan's captures into the read buffers of its devices.
    void read_back(const QUEUED& q) {
        const size_t stream_bytes = sim_bytes_for(q.scan.bits);
        for (const READ_BACK& r : q.reads) {
            DEVICE& d = devices[r.device];
            const size_t group = sim_bytes_for(r.bits);
            uint8_t* dst = d.read.data();
            const uint8_t* src = tdo.data();
            for (uint32_t rep = 0; rep < q.scan.repeats; ++rep, dst += group, src += stream_bytes) {
                // A register's worth is written whole, bits past it zero.
                if (r.bits <= 64) {
                    sim_store_le(dst, group, sim_get_value(src, r.offset, r.bits));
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
            // A composed stream's buffer, when the longest yet, is kept for the next long one.
            if (q.taken_from < 0 && q.scan.tdi.capacity() > spare.capacity()) spare.swap(q.scan.tdi);
            give_back(q);
        }
        head = tail = 0;
        return ZOJ_OK;
    }
};

ENGINE_IN_LINE ZOJ_ERROR JAPI_ENGINE::STATE::queue_instruction(size_t rec, uint32_t device, uint32_t run_test,
                                                               bool immediate) {
    SIM_CHAIN::STATE& st = chain_state();
    const size_t n = st.known.size();
    if (device >= n) return refuse_position(rec, false, device);
    QUEUED& q = next_slot();
    // Every device gets its instruction register as the rescan found it; the walk along the
    // positions notes where each addressed one sits.
    std::vector<uint32_t>& lengths = q.scan.assumed;
    if (lengths.size() != n) lengths.resize(n);
    uint64_t bits = 0;
    size_t p = 0;
    DEVICES::ENTRY* const only = devices.only();
    for (auto& entry : devices) {
        DEVICE& d = entry.second;
        if (!d.ir_set) continue;
        if (entry.first >= n) return refuse_position(rec, false, entry.first);
        const uint32_t ir = st.known[entry.first].ir_length;
        if (d.ir_length != ir) return refuse_ir_length(rec, entry.first, ir, d.ir_length);
        if (ir < 32 && (d.opcode >> ir) != 0)
            return refuse(rec, false, ZOJ_ERROR_INVALID_PARAMETER, "opcode does not fit the instruction register");
        for (; p < entry.first; ++p) bits += lengths[p] = st.known[p].ir_length;
        d.behind = bits;
        bits += lengths[p++] = ir;
    }
    for (; p < n; ++p) bits += lengths[p] = st.known[p].ir_length;

    q.scan.ir = true;
    q.scan.bits = static_cast<uint32_t>(bits);
    q.scan.repeats = 1;
    q.scan.run_test = run_test;
    const size_t stream_bytes = sim_bytes_for(bits);
    q.scan.tdi.resize(stream_bytes);
    uint8_t* const tdi = q.scan.tdi.data();
    // Devices not addressed get BYPASS, all ones; the addressed ones their opcode. A chain of a
    // few devices has its whole stream in one value.
    uint64_t value = sim_low_mask(bits);
    if (bits > 64) {
        std::memset(tdi, 0xFF, stream_bytes);
        if (bits % 8) tdi[stream_bytes - 1] = static_cast<uint8_t>(sim_low_mask(bits % 8));
    }
    const auto place = [&](DEVICE& d) {
        d.ir_set = false;
        if (d.ir_length == 0) return;
        const uint64_t off = bits - d.behind - d.ir_length;
        if (bits <= 64)
            value ^= (sim_low_mask(d.ir_length) ^ d.opcode) << off;
        else
            sim_put_value(tdi, off, d.ir_length, d.opcode);
    };
    if (only) {
        if (only->second.ir_set) place(only->second);
    } else {
        for (auto& entry : devices)
            if (entry.second.ir_set) place(entry.second);
    }
    if (bits <= 64) sim_store_le(tdi, stream_bytes, value);
    if (!open) ++st.closed_scans;
    commit();
    if (immediate) return st.end(rec, run_queue(), chain_broken());
    return st.end(rec, ZOJ_OK);
}

ENGINE_IN_LINE ZOJ_ERROR JAPI_ENGINE::STATE::queue_dr(size_t rec, uint32_t device, uint32_t run_test) {
    SIM_CHAIN::STATE& st = chain_state();
    const size_t n = st.known.size();
    if (device >= n) return refuse_position(rec, true, device);
    QUEUED& q = next_slot();
    // Devices not described are taken to be in BYPASS, a bit each.
    std::vector<uint32_t>& lengths = q.scan.assumed;
    if (lengths.size() != n) lengths.resize(n);
    uint64_t bits = 0;
    uint32_t repeats = 1;
    uint32_t writers = 0;
    DEVICES::ENTRY* writer = nullptr;
    DEVICES::ENTRY* const only = devices.only();
    if (only && only->second.dr_set && only->first < n && only->second.fits()) {
        // The usual scan: the one device the client works on.
        DEVICE& d = only->second;
        for (size_t p = 0; p < n; ++p) lengths[p] = 1;
        lengths[only->first] = d.reg_length;
        d.behind = only->first;
        bits = d.reg_length + (n - 1);
        repeats = d.repeats;
        writers = d.write_bits != 0;
        writer = only;
    } else {
        // The walk along the positions notes where each described device sits.
        size_t p = 0;
        bool any = false, mixed = false;
        for (auto& entry : devices) {
            DEVICE& d = entry.second;
            if (!d.dr_set) continue;
            if (entry.first >= n) return refuse_position(rec, true, entry.first);
            if (!d.fits())
                return refuse(rec, true, ZOJ_ERROR_INVALID_PARAMETER,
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
        if (!any) return refuse(rec, true, ZOJ_ERROR_BAD_SEQUENCE, "no data scan described");
        if (mixed)
            return refuse(rec, true, ZOJ_ERROR_INVALID_PARAMETER,
                          "devices repeat the scan a different number of times");
        bits += n - p;
        for (; p < n; ++p) lengths[p] = 1;
    }
    if (bits > UINT32_MAX)
        return refuse(rec, true, ZOJ_ERROR_INVALID_PARAMETER, "the data scan is longer than 2^32 - 1 bits");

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
        // The buffer moves as it is (no reallocation), so it is given back where it was; the
        // device holds the slot's buffer meanwhile.
        DEVICE& w = writer->second;
        q.taken_from = writer->first;
        q.taken_description = w.described;
        w.lent = true;
        q.scan.tdi.swap(w.write);
        q.scan.tdi.resize(stream_bytes);
        // Bits past the written ones are zero, as in a composed stream.
        if (w.write_bits % 8) q.scan.tdi[w.write_bits / 8] &= static_cast<uint8_t>((1u << (w.write_bits % 8)) - 1);
        composed = false;
    } else {
        // A long stream goes where the last one was, rather than into a new allocation.
        if (q.scan.tdi.capacity() < stream_bytes * repeats && spare.capacity() >= stream_bytes * repeats)
            q.scan.tdi.swap(spare);
        zero_fill(q.scan.tdi, stream_bytes * repeats);
    }
    // The description is used up; an instruction set without a send only named what is loaded.
    const auto place = [&](DEVICES::ENTRY& entry) {
        DEVICE& d = entry.second;
        d.ir_set = false;
        if (!d.dr_set) return;
        d.dr_set = false;
        const uint32_t off = static_cast<uint32_t>(bits - d.behind - d.reg_length);
        if (composed && d.write_bits) {
            const size_t group = sim_bytes_for(d.write_bits);
            for (uint32_t rep = 0; rep < repeats; ++rep)
                sim_copy_bits(q.scan.tdi.data() + rep * stream_bytes, off, d.write.data() + rep * group, 0,
                              d.write_bits);
        }
        if (d.read_bits) {
            READ_BACK& r = q.reads.emplace_back();
            r.device = entry.first;
            r.offset = off;
            r.bits = d.read_bits;
            ++d.queued_reads;
        }
    };
    if (only) {
        place(*only);
    } else {
        for (auto& entry : devices) place(entry);
    }
    if (!open) ++st.closed_scans;
    commit();
    return st.end(rec, ZOJ_OK);
}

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
    if (STATE::DEVICE* d = m_state->quick(device)) return d->set_instruction(ir_length, opcode);
    m_state->set_instruction_noted(ir_length, opcode, device);
}

void JAPI_ENGINE::set_dr_access(uint32_t reg_length, uint32_t write_bits, uint32_t read_bits, uint32_t device,
                                uint32_t repeat_count) {
    STATE& s = *m_state;
    // The next scan of the device last described, whose buffers are long enough already and that
    // no watcher looks at, is described in place; anything else goes the full way.
    if (STATE::DEVICE* const d = s.quick(device)) {
        const uint32_t repeats = repeat_count > 1 ? repeat_count : 1;
        const size_t write_size = repeats * sim_bytes_for(write_bits);
        if (reg_length == 0) return d->set_dr_access(0, write_bits, read_bits, repeats);
        if (!s.chain_state().write_buffer_watcher && d->write.capacity() >= write_size + 64 &&
            d->read.size() >= repeats * sim_bytes_for(read_bits)) {
            d->set_dr_access(reg_length, write_bits, read_bits, repeats);
            if (d->write.size() < write_size) return d->write.assign(write_size, 0);
            d->write.erase(d->write.begin() + static_cast<ptrdiff_t>(write_size), d->write.end());
            clear_bytes(d->write.data(), write_size);
            return;
        }
    }
    s.set_dr_access(reg_length, write_bits, read_bits, device, repeat_count);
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
    STATE& s = *m_state;
    if (!s.chain) return ZOJ_ERROR_INVALID_CHAIN;
    const STATE::BEGUN b = s.begin(SIM_OP_SEND_INSTRUCTION, device, run_test, immediate);
    if (b.fault) {
        s.forget(false);
        return b.fault;
    }
    return s.queue_instruction(b.rec, device, run_test, immediate);
}

ZOJ_ERROR JAPI_ENGINE::send_dr(uint32_t run_test, uint32_t device) {
    STATE& s = *m_state;
    if (!s.chain) return ZOJ_ERROR_INVALID_CHAIN;
    const STATE::BEGUN b = s.begin(SIM_OP_SEND_DR, device, run_test);
    if (b.fault) {
        s.forget(true);
        return b.fault;
    }
    return s.queue_dr(b.rec, device, run_test);
}

ZOJ_ERROR JAPI_ENGINE::flush() {
    STATE& s = *m_state;
    if (!s.chain) return ZOJ_ERROR_INVALID_CHAIN;
    const STATE::BEGUN b = s.begin(SIM_OP_FLUSH);
    if (b.fault) {
        // Nothing of a failed flush reaches the chain.
        s.discard_queue();
        return b.fault;
    }
    const ZOJ_ERROR e = s.run_queue();
    return e == ZOJ_OK && b.rec == SIZE_MAX ? e : s.chain_state().end(b.rec, e, chain_broken());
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
