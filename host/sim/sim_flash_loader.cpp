/*
 * Simulates a virtual-JTAG hub and a flash loader node behind it. The hub attaches a VIR and a VDR
 * register to a device: a VIR frame of value plus address bits picks a node and hands it the
 * value, and with address 0 each VDR capture reads the next nibble of the hub's ROM. The loader
 * holds a grant that 0xFFF requests and 0xF00 releases. It records VIR, VDR and flash commands as
 * events and turns VIR/VDR pairs into chip selects, address mode, page reads with CRCs and page
 * writes clocked through the attached serial flashes. Protocol misuse is kept as violation text,
 * not thrown.
 */
#include "sim_flash_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim_bits.h"

namespace {

// Opcode, up to 32 address bits and 256 data bytes make 2088 bits; with a leading command byte and
// pad byte, 16 + 2088 = 2104 still fits.
constexpr uint32_t PAGE_FRAME_BITS = 2108;
// 512 slots of 16 bits: 512 × 16 = 8192 bits.
constexpr uint32_t CRC_FRAME_BITS = 8192;
constexpr uint32_t CRC_SLOTS = 512;

std::string hex(uint32_t v) {
    char text[16];
    // At least three hex digits: 0x9 gives "0x009".
    std::snprintf(text, sizeof text, "0x%03X", v);
    return text;
}

uint16_t crc16(const uint8_t* data, size_t n) {
    static const auto table = [] {
        std::vector<uint16_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
            t[i] = c;
        }
        return t;
    }();
    // MSB first, polynomial 0x1021, initial value 0, no final XOR.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// Load and run codes of the register pairs, with the load frame's lengths.
struct PAIR {
    // length and other_length are the two frame lengths a load accepts; a run frame is checked
    // against the length actually loaded.
    uint32_t load, run, length, other_length;
};
const PAIR PAIRS[] = {
    {0x001, 0x010, 8, 8},       {0x100, 0x200, 16, 16},     {0x00B, 0x01B, 24, 24}, {0x400, 0x800, 32, 40},
    {0x002, 0x020, 40, 40},     {0x004, 0x040, 2080, 2080}, {0x008, 0x080, 2080, 2080},
};

// Index in PAIRS of the pair a VIR value loads or runs, -1 for none.
int pair_of_load(uint32_t vir) {
    for (size_t i = 0; i < sizeof PAIRS / sizeof PAIRS[0]; ++i)
        if (PAIRS[i].load == vir) return static_cast<int>(i);
    return -1;
}

int pair_of_run(uint32_t vir) {
    for (size_t i = 0; i < sizeof PAIRS / sizeof PAIRS[0]; ++i)
        if (PAIRS[i].run == vir) return static_cast<int>(i);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hub

SIM_VJTAG_NODE::~SIM_VJTAG_NODE() = default;

void SIM_VJTAG_NODE::frame_refused(const std::string&) {}

class SIM_VJTAG_HUB::VIR_REG : public SIM_REGISTER {
public:
    explicit VIR_REG(SIM_VJTAG_HUB& hub) : m_hub(hub) {}
    uint32_t length() const override { return 0; }
    void capture(uint8_t* bits, uint32_t length) override {
        SIM_VJTAG_NODE* node = m_hub.addressed();
        // With no node addressed the capture stays zero.
        if (node) sim_put_value(bits, 0, std::min<uint32_t>(length, 32), node->vir_capture());
    }
    void update(const uint8_t* bits, uint32_t length) override {
        const uint32_t n = m_hub.m_value_length;
        const uint32_t m = m_hub.address_length();
        // Every poll loads a VIR: a frame up to 64 bits is read as one value.
        const uint64_t frame = sim_get_value(bits, 0, length);
        // A frame of zeros resets the hub.
        bool zero = frame == 0;
        // frame holds at most 64 bits, so a longer frame is checked byte by byte, then the bits of
        // its last partial byte.
        if (length > 64) {
            for (uint32_t i = 0; i < length / 8 && zero; ++i) zero = bits[i] == 0;
            if (zero && length % 8 != 0) zero = (bits[length / 8] & ((1u << (length % 8)) - 1)) == 0;
        }
        // Only a frame of exactly n + m bits addresses a node. A frame of another length resets
        // the hub when it is all zeros; otherwise it is refused, reported to the node addressed
        // now, and the address stays.
        if (length != n + m) {
            if (!zero) {
                if (SIM_VJTAG_NODE* node = m_hub.addressed())
                    node->frame_refused("VIR frame of " + std::to_string(length) + " bits");
                return;
            }
            m_hub.m_address = 0;
            m_hub.m_rom_nibble = 0;
            return;
        }
        // n + m bits: the value and the address from the one value when they fit in it.
        const uint32_t value =
            static_cast<uint32_t>(length <= 64 ? frame & sim_low_mask(n) : sim_get_value(bits, 0, n));
        // With value length 10 and one node, m = 1: an 11-bit frame carries the value in bits 0 to
        // 9 and the address in bit 10.
        const uint32_t address = static_cast<uint32_t>(
            m == 0 ? 0 : length <= 64 ? (frame >> n) & sim_low_mask(m) : sim_get_value(bits, n, m));
        // An address past the node count falls back to 0, which addresses no node and restarts the
        // ROM read.
        m_hub.m_address = address <= m_hub.m_nodes.size() ? address : 0;
        if (m_hub.m_address == 0) {
            m_hub.m_rom_nibble = 0;
            return;
        }
        m_hub.addressed()->vir_update(value, length);
    }

private:
    SIM_VJTAG_HUB& m_hub;
};

class SIM_VJTAG_HUB::VDR_REG : public SIM_REGISTER {
public:
    explicit VDR_REG(SIM_VJTAG_HUB& hub) : m_hub(hub) {}
    uint32_t length() const override { return 0; }
    void capture(uint8_t* bits, uint32_t length) override {
        if (SIM_VJTAG_NODE* node = m_hub.addressed()) {
            node->vdr_capture(bits, length);
            return;
        }
        // k = 9 gives bits 4 to 7 of ROM word 1, the first node's word.
        const uint32_t k = m_hub.m_rom_nibble++;
        const uint32_t word = m_hub.rom_word(k / 8);
        sim_put_value(bits, 0, std::min<uint32_t>(length, 4), (word >> (4 * (k % 8))) & 0xF);
    }
    void update(const uint8_t* bits, uint32_t length) override {
        if (SIM_VJTAG_NODE* node = m_hub.addressed()) node->vdr_update(bits, length);
    }

private:
    SIM_VJTAG_HUB& m_hub;
};

SIM_VJTAG_HUB::SIM_VJTAG_HUB(SIM_DEVICE& device, uint32_t vir_value_length)
    : m_device(device), m_value_length(vir_value_length), m_vir(new VIR_REG(*this)), m_vdr(new VDR_REG(*this)) {
    // Attached by reference, so the destructor detaches them.
    device.attach(JAPI_INSTR_VIRTUAL_IR, *m_vir);
    device.attach(JAPI_INSTR_VIRTUAL_DR, *m_vdr);
}

SIM_VJTAG_HUB::~SIM_VJTAG_HUB() {
    m_device.detach(JAPI_INSTR_VIRTUAL_IR);
    m_device.detach(JAPI_INSTR_VIRTUAL_DR);
}

void SIM_VJTAG_HUB::add_node(SIM_VJTAG_NODE& node) {
    m_nodes.push_back(&node);
    m_address_length = 0;
    // The address width is the bit count of the node count: 1 node gives 1 bit, 3 give 2, 4 give
    // 3, leaving address 0 for the ROM.
    for (uint32_t n = node_count(); n; n >>= 1) ++m_address_length;
}

uint32_t SIM_VJTAG_HUB::rom_word(uint32_t index) const {
    // Value length in bits 0 to 7, 0x06E from bit 8, node count from bit 19, bit 27 set; node
    // words follow, 0 past the last.
    if (index == 0)
        return (m_value_length & 0xFF) | 0x06Eu << 8 | (node_count() & 0xFF) << 19 | 1u << 27;
    return index <= m_nodes.size() ? m_nodes[index - 1]->node_word() : 0;
}

// ---------------------------------------------------------------------------------------------
// Loader

SIM_FLASH_LOADER::SIM_FLASH_LOADER(uint32_t version) : m_version(version) {}

SIM_FLASH_LOADER::~SIM_FLASH_LOADER() = default;

void SIM_FLASH_LOADER::plug_into(SIM_VJTAG_HUB& hub) {
    m_hub = &hub;
    hub.add_node(*this);
    // attach_flash gives later flashes the same clock, so plug_into and attach_flash may come in
    // either order.
    for (SIM_SERIAL_FLASH* f : m_flashes) f->set_clock([d = &hub.device()] { return d->now_ns(); });
}

void SIM_FLASH_LOADER::attach_flash(SIM_SERIAL_FLASH& flash) {
    m_flashes.push_back(&flash);
    if (m_hub) flash.set_clock([d = &m_hub->device()] { return d->now_ns(); });
}

uint32_t SIM_FLASH_LOADER::node_word() const {
    return MANUFACTURER << 8 | (m_node_id & 0xFF) << 19 | (m_version & 0x1F) << 27;
}

uint32_t SIM_FLASH_LOADER::vir_capture() {
    const uint32_t count = m_count_field ? *m_count_field : uint32_t(m_flashes.size());
    // Bit 11 shows the grant, bit 10 quad mode, bits 6 to 9 the flash count unless m_count_field
    // replaces it.
    return (m_granted ? 1u << 11 : 0) | (m_quad ? 1u << 10 : 0) | (count & 0xF) << 6;
}

std::vector<uint32_t> SIM_FLASH_LOADER::vir_values() const {
    std::vector<uint32_t> out;
    for (const auto& e : m_events)
        if (e.kind == SIM_LOADER_EVENT::VIR) out.push_back(e.value);
    return out;
}

std::vector<std::string> SIM_FLASH_LOADER::violations() const {
    std::vector<std::string> out = m_violations;
    for (const SIM_SERIAL_FLASH* f : m_flashes) out.insert(out.end(), f->violations().begin(), f->violations().end());
    return out;
}

void SIM_FLASH_LOADER::violation(const std::string& text) { m_violations.push_back(text); }

void SIM_FLASH_LOADER::frame_refused(const std::string& what) { violation(what); }

bool SIM_FLASH_LOADER::refused(const char* what) {
    violation(std::string(what) + " without the grant");
    return false;
}

// An index past the flashes, such as 8 after a chip select of 0, yields null, and commands then
// reach no flash.
SIM_SERIAL_FLASH* SIM_FLASH_LOADER::flash() { return m_cs < m_flashes.size() ? m_flashes[m_cs] : nullptr; }

void SIM_FLASH_LOADER::clock_flash(const uint8_t* bits, uint32_t n_bits, uint8_t* miso) {
    record(SIM_LOADER_EVENT::COMMAND, n_bits >= 8 ? sim_msb_byte(bits, 0) : 0u, n_bits);
    if (SIM_SERIAL_FLASH* f = flash()) f->transact(bits, n_bits, miso);
}

void SIM_FLASH_LOADER::vir_update(uint32_t value, uint32_t) {
    record(SIM_LOADER_EVENT::VIR, value, 0);
    // A page write waits for the next 0xFFF; any other VIR drops it as a violation.
    if (m_page_pending && value != 0xFFF) {
        violation("page write not closed before VIR " + hex(value));
        m_page_pending = false;
    }
    m_vir = value;
    m_load_pair = pair_of_load(value);
    m_run_pair = pair_of_run(value);
    if (value == 0xFFF) {
        // 0xFFF commits a held page write and counts a request: with m_grant_after 2, the third
        // request grants. m_requests is never reset, including by 0xF00.
        if (m_page_pending) run_pending_page();
        if (!m_granted) {
            ++m_requests;
            if (m_requests > m_grant_after) m_granted = true;
        }
        return;
    }
    if (value == 0xF00) {
        ++m_releases;
        m_granted = false;
        return;
    }
    // The text only when it is needed: a VIR is loaded on every poll.
    if (!m_granted) granted_for(("VIR " + hex(value)).c_str());
}

void SIM_FLASH_LOADER::vdr_capture(uint8_t* bits, uint32_t length) {
    // Without the grant every VDR capture stays zero.
    if (!m_granted) return;
    if (m_run_pair >= 0) {
        const PAIR* const p = &PAIRS[m_run_pair];
        // Each run update clears m_loaded_vir, so every run frame needs its own load first.
        if (m_loaded_vir != p->load) {
            violation("VIR " + hex(m_vir) + " without its load");
            return;
        }
        // The run frame may be one bit longer than the load, e.g. 9 after 8, to take the late
        // answer bit.
        if (length != m_loaded_length && length != m_loaded_length + 1)
            violation("run frame of " + std::to_string(length) + " bits after a load of " +
                      std::to_string(m_loaded_length));
        // Zeroed in place: a run frame is clocked on every poll.
        const size_t miso_bytes = sim_bytes_for(m_loaded_length) + 1;
        if (m_miso.size() < miso_bytes) m_miso.resize(miso_bytes);
        uint8_t* const miso = m_miso.data();
        if (miso_bytes <= 8) sim_store_le(miso, miso_bytes, 0);
        else std::fill(miso, miso + miso_bytes, uint8_t{0});
        clock_flash(m_loaded.data(), m_loaded_length, miso);
        // The answer arrives one clock late.
        if (length > 1) sim_copy_bits(bits, 1, miso, 0, std::min(length - 1, m_loaded_length));
        return;
    }
    if (m_vir == 0x081 && m_read_latched) {
        sim_copy_bits(bits, 1, m_read_answer.data(), 0, std::min(length, PAGE_FRAME_BITS) - 1);
        return;
    }
    if (m_vir == 0x089) {
        if (length != CRC_FRAME_BITS) violation("CRC capture of " + std::to_string(length) + " bits");
        // Slot k fills bytes 2k and 2k+1, low byte first; unused slots read 0.
        std::vector<uint8_t> slots(CRC_FRAME_BITS / 8, 0);
        for (size_t k = 0; k < m_crc_slots.size(); ++k) {
            slots[2 * k] = static_cast<uint8_t>(m_crc_slots[k]);
            slots[2 * k + 1] = static_cast<uint8_t>(m_crc_slots[k] >> 8);
        }
        sim_copy_bits(bits, 0, slots.data(), 0, std::min(length, CRC_FRAME_BITS));
        // Each capture drains the slots.
        m_crc_slots.clear();
    }
}

void SIM_FLASH_LOADER::read_page(const uint8_t* bits, uint32_t length, bool add_crc) {
    // 264 zeroed bytes, so clocks past the flash's answer read 0.
    m_read_answer.assign(sim_bytes_for(PAGE_FRAME_BITS), 0);
    clock_flash(bits, std::min(length, PAGE_FRAME_BITS), m_read_answer.data());
    m_read_latched = true;
    // No more than 512 slots, the most one CRC capture carries.
    if (!add_crc || m_crc_slots.size() >= CRC_SLOTS) return;
    // The page as the flash sent it: the data clocks after opcode and address.
    uint8_t page[256];
    sim_copy_bits(page, 0, m_read_answer.data(), 8 + m_address_bits, 256 * 8);
    // Each byte is passed through sim_reverse_table before the CRC.
    for (uint8_t& b : page) b = sim_reverse_table()[b];
    m_crc_slots.push_back(crc16(page, sizeof page));
}

void SIM_FLASH_LOADER::vdr_update(const uint8_t* bits, uint32_t length) {
    // Recorded before the grant check, so refused VDRs are in the events too.
    record(SIM_LOADER_EVENT::VDR, m_vir, length);
    if (!granted_for("VDR")) return;
    auto check_length = [&](uint32_t expected) {
        if (length == expected) return true;
        violation("VDR of " + std::to_string(length) + " bits after VIR " + hex(m_vir));
        return false;
    };
    if (m_load_pair >= 0) {
        const PAIR* const p = &PAIRS[m_load_pair];
        // After 0x400, 32 or 40 bits are kept; another length is reported against 32, and the
        // earlier load remains.
        if (length != p->length && length != p->other_length) {
            check_length(p->length);
            return;
        }
        // Copied in place: a load frame comes on every poll.
        m_loaded.resize(sim_bytes_for(length));
        std::copy(bits, bits + m_loaded.size(), m_loaded.begin());
        m_loaded_length = length;
        m_loaded_vir = m_vir;
        return;
    }
    if (m_run_pair >= 0) {
        m_loaded_vir = 0;
        return;
    }
    switch (m_vir) {
    case 0xA00: {
        if (!check_length(8)) return;
        const uint32_t v = static_cast<uint32_t>(sim_get_value(bits, 0, 8));
        uint32_t cs = 0;
        while (cs < 8 && !(v & (1u << cs))) ++cs;
        if (v == 0 || (v & (v - 1)) != 0) violation("chip select of " + hex(v));
        m_cs = cs;
        record(SIM_LOADER_EVENT::CHIP_SELECT, cs, 8);
        return;
    }
    case 0x111:
        if (!check_length(1)) return;
        m_address_bits = sim_get_bit(bits, 0) ? 32 : 24;
        return;
    case 0x009:
        if (!check_length(PAGE_FRAME_BITS)) return;
        // Starts a read without CRC and empties the slots.
        m_crc_slots.clear();
        read_page(bits, length, false);
        return;
    case 0x081:
        if (!check_length(PAGE_FRAME_BITS)) return;
        read_page(bits, length, true);
        return;
    case 0x041:
        if (!check_length(PAGE_FRAME_BITS)) return;
        // Only stored; the next VIR runs it or drops it.
        m_pending_page.assign(bits, bits + sim_bytes_for(length));
        m_page_pending = true;
        return;
    case 0x089: return;
    default: violation("VDR after VIR " + hex(m_vir)); return;
    }
}

void SIM_FLASH_LOADER::run_pending_page() {
    m_page_pending = false;
    // The member is cleared too, as a moved-from vector is left unspecified.
    const std::vector<uint8_t> frame = std::move(m_pending_page);
    m_pending_page.clear();
    // An all-zero frame clocks nothing.
    if (std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0; })) return;
    uint32_t offset = 0;
    // A single-byte command followed by a zero byte is clocked alone, and the page command then
    // starts at bit 16.
    if (SIM_SERIAL_FLASH::is_single_byte_command(sim_msb_byte(frame.data(), 0)) &&
        sim_msb_byte(frame.data(), 8) == 0) {
        clock_flash(frame.data(), 8, nullptr);
        offset = 16;
    }
    const uint32_t n_bits = 8 + m_address_bits + 256 * 8;
    if (offset + n_bits > PAGE_FRAME_BITS) {
        violation("page write frame too short");
        return;
    }
    clock_flash(frame.data() + offset / 8, n_bits, nullptr);
}
