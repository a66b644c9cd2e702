// The virtual JTAG hub of a simulated FPGA and the serial flash loader node on it, driving up to
// three serial flashes (sim_serial_flash.h).
//
// Hub. Instruction 24 (virtual IR) reaches the hub's VIR register, instruction 23 (virtual DR)
// the data register of the node the last VIR update addressed. A VIR frame is m + n bits: the VIR
// value in bits 0..n-1, the node address (1 for the first node) in bits n..n+m-1, n the hub's
// value length and m the bit length of the node count. A VIR update of all zeros, of any length,
// or one addressing node 0, addresses the hub: its data register then reads its ROM four bits per
// scan, the hub word first (bits 7..0 n, 18..8 manufacturer, 26..19 node count, 31..27 version),
// then one word per node (18..8 manufacturer, 26..19 node id, 31..27 version). A VIR capture
// presents the status of the node the update before addressed.
//
// Loader protocol (node manufacturer 0x06E, id 4). Status word, the node's VIR capture: bit 11
// interface granted, bit 10 quad SPI, bits 9..6 flash count. VIR values:
//   0xFFF  request the interface (granted after `grant_after` refused requests); runs a pending
//          page write first
//   0xF00  release the interface
//   0xA00  the next 8-bit VDR selects flash k by bit k
//   0x111  the next 1-bit VDR sets the address width (1: 32 bits, 0: 24 bits)
//   load / run pairs: 0x001/0x010 (8 bits), 0x100/0x200 (16), 0x00B/0x01B (24), 0x400/0x800 (32,
//          or 40 for a 4-byte erase), 0x002/0x020 (40), 0x004/0x040 and 0x008/0x080 (2080). The
//          load's VDR update keeps its frame (two loads with nothing run in between, such as the
//          read preamble, have no effect); the run's VDR, of the load's length or one bit more,
//          clocks the kept frame to the flash at its capture and presents the flash's answer one
//          clock late: a register read of n bytes lies in bits 9 .. 9 + 8n - 1.
//   0x009  the next 2108-bit VDR latches a read command (opcode, address, page of data clocks),
//          reads that page and starts a new block of CRC slots
//   0x081  each 2108-bit VDR presents the page the scan before latched (one clock late, so page
//          data follows opcode, address and dummy clocks at bit 9 + A + dummy) and latches its
//          own frame's command, reading that page and adding its CRC-16 (polynomial 0x1021,
//          initial 0, over the bytes as the flash sends them) to the next slot
//   0x041  the next 2108-bit VDR is a page write, run by the following VIR 0xFFF: a frame that
//          starts with a one-byte command and a zero byte runs that command first; then opcode,
//          address of the current width and one page of 256 bytes; an all-zero frame does nothing
//   0x089  an 8192-bit VDR captures the 512 CRC slots, two bytes each low byte first, and clears
//          them
// Strict: a command without the grant, a frame of the wrong length, a run without its load, a
// page write not closed by VIR 0xFFF, and the flashes' own violations are recorded.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_export.h"
#include "sim_device.h"
#include "sim_serial_flash.h"

class SIM_VJTAG_HUB;

// One node of the hub.
class HOST_API SIM_VJTAG_NODE {
public:
    virtual ~SIM_VJTAG_NODE();
    // Bits 18..8 manufacturer, 26..19 node id, 31..27 version.
    virtual uint32_t node_word() const = 0;
    // The node's status presented at a VIR capture.
    virtual uint32_t vir_capture() = 0;
    virtual void vir_update(uint32_t value, uint32_t length) = 0;
    virtual void vdr_capture(uint8_t* bits, uint32_t length) = 0;
    virtual void vdr_update(const uint8_t* bits, uint32_t length) = 0;
    // A VIR frame the hub refused (wrong length) while the node was addressed.
    virtual void frame_refused(const std::string& what);
};

// A node with a word and no behaviour, for hubs that hold other nodes.
class HOST_API SIM_VJTAG_PLAIN_NODE : public SIM_VJTAG_NODE {
public:
    explicit SIM_VJTAG_PLAIN_NODE(uint32_t word) : m_word(word) {}
    uint32_t node_word() const override { return m_word; }
    uint32_t vir_capture() override { return 0; }
    void vir_update(uint32_t, uint32_t) override {}
    void vdr_capture(uint8_t*, uint32_t) override {}
    void vdr_update(const uint8_t*, uint32_t) override {}

private:
    uint32_t m_word;
};

class HOST_API SIM_VJTAG_HUB {
public:
    // Attaches the hub's registers to the device's instructions 23 and 24.
    explicit SIM_VJTAG_HUB(SIM_DEVICE& device, uint32_t vir_value_length = 12);
    ~SIM_VJTAG_HUB();
    SIM_VJTAG_HUB(const SIM_VJTAG_HUB&) = delete;
    SIM_VJTAG_HUB& operator=(const SIM_VJTAG_HUB&) = delete;

    // Nodes in address order (the first added is address 1); the hub does not own them.
    void add_node(SIM_VJTAG_NODE& node);
    uint32_t node_count() const { return uint32_t(m_nodes.size()); }
    // Bits of the node count.
    uint32_t address_length() const { return m_address_length; }
    uint32_t vir_length() const { return address_length() + m_value_length; }
    SIM_DEVICE& device() { return m_device; }

private:
    class VIR_REG;
    class VDR_REG;
    uint32_t rom_word(uint32_t index) const;
    // Every VIR and VDR access asks for it.
    SIM_VJTAG_NODE* addressed() const {
        return m_address == 0 || m_address > m_nodes.size() ? nullptr : m_nodes[m_address - 1];
    }

    SIM_DEVICE& m_device;
    uint32_t m_value_length;
    std::vector<SIM_VJTAG_NODE*> m_nodes;
    uint32_t m_address_length = 0;
    uint32_t m_address = 0;  // 0: the hub
    uint32_t m_rom_nibble = 0;
    std::unique_ptr<VIR_REG> m_vir;
    std::unique_ptr<VDR_REG> m_vdr;
};

// What the loader saw, in order.
struct SIM_LOADER_EVENT {
    enum KIND : uint32_t { VIR, VDR, CHIP_SELECT, COMMAND } kind = VIR;
    uint32_t value = 0;   // VIR value, chip select index, or the command's opcode
    uint32_t length = 0;  // VDR length in bits, or the command's clocks
};

class HOST_API SIM_FLASH_LOADER : public SIM_VJTAG_NODE {
public:
    static constexpr uint32_t MANUFACTURER = 0x06E, NODE_ID = 4;
    explicit SIM_FLASH_LOADER(uint32_t version = 3);
    ~SIM_FLASH_LOADER() override;

    // Up to three flashes, chip select 0 first; the loader does not own them. Their clock becomes
    // the device's.
    void attach_flash(SIM_SERIAL_FLASH& flash);
    void plug_into(SIM_VJTAG_HUB& hub);

    // Behaviour and injected faults.
    void set_version(uint32_t v) { m_version = v; }
    void set_node_id(uint32_t id) { m_node_id = id; }
    // Requests refused before the grant (a large number: never granted).
    void set_grant_after(uint32_t refused) { m_grant_after = refused; }
    void set_granted(bool granted) { m_granted = granted; }
    // The flash-count field of the status word in place of the number of flashes.
    void set_count_field(std::optional<uint32_t> field) { m_count_field = field; }
    void set_quad(bool quad) { m_quad = quad; }

    bool is_granted() const { return m_granted; }
    uint32_t get_address_bits() const { return m_address_bits; }
    uint32_t get_chip_select() const { return m_cs; }
    uint32_t get_request_count() const { return m_requests; }
    uint32_t get_release_count() const { return m_releases; }
    // The record holds the first EVENT_LIMIT events since the last clear_events() and counts the
    // rest: ample for any fixture's run, while a whole flash streamed through the loader (a few
    // events per page, millions of pages) keeps a fixed footprint.
    static constexpr size_t EVENT_LIMIT = size_t(1) << 18;
    // A fixture whose run reads much of a flash keeps more.
    void set_event_limit(size_t limit) { m_event_limit = limit; }
    const std::vector<SIM_LOADER_EVENT>& events() const { return m_events; }
    uint64_t events_dropped() const { return m_events_dropped; }
    void clear_events() {
        m_events.clear();
        m_events_dropped = 0;
    }
    // VIR values in order, for a compact comparison.
    std::vector<uint32_t> vir_values() const;
    // The loader's violations followed by every flash's.
    std::vector<std::string> violations() const;

    uint32_t node_word() const override;
    uint32_t vir_capture() override;
    void vir_update(uint32_t value, uint32_t length) override;
    void vdr_capture(uint8_t* bits, uint32_t length) override;
    void vdr_update(const uint8_t* bits, uint32_t length) override;
    void frame_refused(const std::string& what) override;

private:
    SIM_SERIAL_FLASH* flash();
    void violation(const std::string& text);
    void run_pending_page();
    // Clocks a frame through the selected flash; the answer goes to `miso` when given.
    void clock_flash(const uint8_t* bits, uint32_t n_bits, uint8_t* miso);
    void read_page(const uint8_t* bits, uint32_t length, bool add_crc);
    // Every VDR asks; the violation's text is only made when there is one.
    bool granted_for(const char* what) { return m_granted || refused(what); }
    bool refused(const char* what);
    // A poll records a few events: past the limit only a count.
    void record(SIM_LOADER_EVENT::KIND kind, uint32_t value, uint32_t length) {
        if (m_events.size() < m_event_limit) m_events.push_back({kind, value, length});
        else ++m_events_dropped;
    }

    SIM_VJTAG_HUB* m_hub = nullptr;
    std::vector<SIM_SERIAL_FLASH*> m_flashes;
    uint32_t m_version = 3;
    uint32_t m_node_id = NODE_ID;
    uint32_t m_grant_after = 0;
    std::optional<uint32_t> m_count_field;
    bool m_quad = false;
    bool m_granted = false;
    uint32_t m_requests = 0;
    uint32_t m_releases = 0;
    uint32_t m_vir = 0;
    // Index of the register pair whose load or run m_vir is (-1: none), looked up once per VIR.
    int m_load_pair = -1;
    int m_run_pair = -1;
    uint32_t m_cs = 0;
    uint32_t m_address_bits = 24;
    // The frame of the last load and its VIR value.
    std::vector<uint8_t> m_loaded;
    std::vector<uint8_t> m_miso;  // scratch of a run frame's answer
    uint32_t m_loaded_length = 0;
    uint32_t m_loaded_vir = 0;
    // The read latched by 0x009 / 0x081 and its answer.
    std::vector<uint8_t> m_read_answer;
    bool m_read_latched = false;
    std::vector<uint16_t> m_crc_slots;
    std::vector<uint8_t> m_pending_page;
    bool m_page_pending = false;
    std::vector<SIM_LOADER_EVENT> m_events;
    uint64_t m_events_dropped = 0;
    size_t m_event_limit = EVENT_LIMIT;
    std::vector<std::string> m_violations;
};
