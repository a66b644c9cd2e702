/*
 * Simulates a serial NOR flash. transact decodes one chip-select frame by its first byte, checks
 * the frame's length and, through writable, the busy state and the write-enable latch. It then
 * changes the sparse block map through erase or program, or answers on miso through the put
 * helpers. Erases, programs and status writes start a busy window on the owner's clock, and the
 * fault queue is consulted there. Array bytes are kept as received, so image_view and poke_image
 * reverse each byte's bits.
 */
#include "sim_serial_flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim_bits.h"

namespace {

// Unit of the sparse map: each key is a 64 KiB-aligned base, and each value holds that block's
// bytes.
constexpr uint32_t BLOCK = 0x10000;

// Puts flash bytes on the line from `bit` on, each most significant bit first, up to `end`.
void put_msb_bytes(uint8_t* bits, uint64_t bit, uint64_t end, const uint8_t* bytes, size_t n_bytes) {
    if (bit >= end) return;
    // A few bytes go through the stack, a page through the heap.
    uint8_t few[64];
    std::vector<uint8_t> many(n_bytes > sizeof few ? n_bytes : 0);
    uint8_t* const wire = n_bytes > sizeof few ? many.data() : few;
    const uint8_t* rev = sim_reverse_table();
    // Reversing each byte puts its most significant bit at bit 0, which is the first bit clocked
    // out.
    for (size_t i = 0; i < n_bytes; ++i) wire[i] = rev[bytes[i]];
    // A frame shorter than the data keeps only the bits it clocks; the rest is dropped.
    sim_copy_bits(bits, bit, wire, 0, std::min<uint64_t>(end - bit, uint64_t(n_bytes) * 8));
}

// Puts one flash byte on the line from `bit` on again and again, up to `end`: a register read
// answers for as long as it is clocked, on every poll.
void put_repeated_msb_byte(uint8_t* bits, uint64_t bit, uint64_t end, uint8_t byte) {
    // Repeats the reversed byte in all eight bytes of a word. Each 64-bit put stays byte-aligned
    // from bit 8, and the last put is trimmed, so a 20-bit tail puts 20 bits.
    const uint64_t wire = sim_reverse_table()[byte] * 0x0101010101010101ull;
    for (; bit < end; bit += 64)
        sim_put_value(bits, bit, static_cast<uint32_t>(std::min<uint64_t>(end - bit, 64)), wire);
}

std::string hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, v);
    return text;
}

}  // namespace

// The ID is cut to the three bytes the flash sends.
SIM_SERIAL_FLASH::SIM_SERIAL_FLASH(uint32_t size_n_bytes, uint32_t sector_size_n_bytes, uint32_t jedec_id,
                                   uint32_t dummy)
    : m_size(size_n_bytes), m_sector(sector_size_n_bytes), m_id(jedec_id & 0xFFFFFF), m_dummy(dummy) {}

SIM_SERIAL_FLASH::~SIM_SERIAL_FLASH() = default;

void SIM_SERIAL_FLASH::set_busy_times(uint32_t page_us, uint32_t sector_4k_us, uint32_t sector_us, uint32_t chip_us) {
    m_page_us = page_us;
    m_4k_us = sector_4k_us;
    m_sector_us = sector_us;
    m_chip_us = chip_us;
}

bool SIM_SERIAL_FLASH::is_single_byte_command(uint8_t opcode) {
    switch (opcode) {
    case OP_WRITE_DISABLE:
    case OP_WRITE_ENABLE:
    case OP_CLEAR_FLAG_STATUS:
    case OP_CHIP_ERASE:
    case OP_ENTER_4B:
    case OP_CHIP_ERASE_2:
    case OP_EXIT_4B: return true;
    default: return false;
    }
}

// Only the fast reads wait dummy clocks; plain reads answer right after the address.
uint32_t SIM_SERIAL_FLASH::read_dummy_clocks(uint8_t opcode) const {
    return opcode == OP_FAST_READ || opcode == OP_FAST_READ_4B ? m_dummy : 0;
}

bool SIM_SERIAL_FLASH::is_busy() const {
    if (m_stuck) return true;
    // A stuck flash stays busy whatever the clock says; without a clock it is never busy
    // otherwise.
    return m_now && m_now() < m_busy_until_ns;
}

uint8_t SIM_SERIAL_FLASH::get_status() const {
    // The BUSY bit comes from the clock, not from the stored register.
    return static_cast<uint8_t>((m_status & ~STATUS_BUSY) | (is_busy() ? STATUS_BUSY : 0));
}

void SIM_SERIAL_FLASH::violation(const std::string& text) { m_violations.push_back(text); }

void SIM_SERIAL_FLASH::start_busy(uint64_t us) {
    // A long-busy fault replaces the duration with its value. A stuck-busy fault sets m_stuck,
    // which makes is_busy true from then on.
    if (auto v = faults.take(SIM_SFLASH_FAULT_LONG_BUSY)) us = *v;
    if (faults.take(SIM_SFLASH_FAULT_STUCK_BUSY)) m_stuck = true;
    // Example: now 1000 ns and 300 us gives busy until 301000 ns.
    m_busy_until_ns = (m_now ? m_now() : 0) + us * 1000;
}

// Busy is checked before the latch, so a command sent while busy is reported as busy. Only a
// command that goes ahead consumes WEL.
bool SIM_SERIAL_FLASH::writable(const char* what) {
    if (is_busy()) {
        violation(std::string(what) + " while busy");
        return false;
    }
    if (!(m_status & STATUS_WEL)) {
        violation(std::string(what) + " without write enable");
        return false;
    }
    m_status = static_cast<uint8_t>(m_status & ~STATUS_WEL);
    return true;
}

// A new block starts as all 0xFF, so the bytes never programmed read erased. Without create, a
// missing block gives nullptr.
uint8_t* SIM_SERIAL_FLASH::block(uint32_t address, bool create) {
    const uint32_t base = address & ~(BLOCK - 1);
    auto it = m_blocks.find(base);
    if (it != m_blocks.end()) return it->second.get();
    if (!create) return nullptr;
    std::unique_ptr<uint8_t[]> b(new uint8_t[BLOCK]);
    std::memset(b.get(), 0xFF, BLOCK);
    return m_blocks.emplace(base, std::move(b)).first->second.get();
}

void SIM_SERIAL_FLASH::peek(uint32_t address, uint8_t* out, uint32_t n_bytes) const {
    for (uint32_t done = 0; done < n_bytes;) {
        // Addresses wrap modulo the size, and each chunk stops at a block boundary. Example: 0x20
        // bytes at 0xFFF0 read 0x10 from each of two blocks.
        const uint32_t a = (address + done) % m_size;
        const uint32_t n = std::min(n_bytes - done, BLOCK - a % BLOCK);
        auto it = m_blocks.find(a & ~(BLOCK - 1));
        if (it == m_blocks.end()) std::memset(out + done, 0xFF, n);
        else std::memcpy(out + done, it->second.get() + a % BLOCK, n);
        done += n;
    }
}

void SIM_SERIAL_FLASH::poke(uint32_t address, const uint8_t* data, uint32_t n_bytes) {
    for (uint32_t done = 0; done < n_bytes;) {
        const uint32_t a = (address + done) % m_size;
        const uint32_t n = std::min(n_bytes - done, BLOCK - a % BLOCK);
        // Unlike program, this overwrites the bytes instead of ANDing them, and it creates blocks
        // as needed.
        std::memcpy(block(a, true) + a % BLOCK, data + done, n);
        done += n;
    }
}

std::vector<uint8_t> SIM_SERIAL_FLASH::image_view(uint32_t address, uint32_t n_bytes) const {
    std::vector<uint8_t> out(n_bytes);
    peek(address, out.data(), n_bytes);
    const uint8_t* rev = sim_reverse_table();
    for (uint8_t& b : out) b = rev[b];
    return out;
}

void SIM_SERIAL_FLASH::poke_image(uint32_t address, const std::vector<uint8_t>& image) {
    std::vector<uint8_t> raw(image);
    const uint8_t* rev = sim_reverse_table();
    for (uint8_t& b : raw) b = rev[b];
    poke(address, raw.data(), uint32_t(raw.size()));
}

bool SIM_SERIAL_FLASH::is_erased(uint32_t address, uint32_t n_bytes) const {
    std::vector<uint8_t> b(n_bytes);
    peek(address, b.data(), n_bytes);
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xFF; });
}

void SIM_SERIAL_FLASH::erase(uint32_t address, uint32_t n_bytes) {
    // The count rises even when the fault stops the erase.
    ++m_erases;
    if (faults.take(SIM_SFLASH_FAULT_ERASE_FAIL)) {
        m_flag_status |= FLAG_ERASE_FAIL;
        return;
    }
    for (uint32_t a = address; a < address + n_bytes; a += BLOCK) {
        const uint32_t n = std::min(BLOCK, address + n_bytes - a);
        // A whole aligned block is dropped from the map. A part of a block is set to 0xFF only if
        // that block exists, because a missing block already reads erased.
        if (n == BLOCK && (a % BLOCK) == 0) m_blocks.erase(a);
        else if (uint8_t* b = block(a, false)) std::memset(b + a % BLOCK, 0xFF, n);
    }
}

void SIM_SERIAL_FLASH::program(uint32_t address, const uint8_t* data, uint32_t n_bytes) {
    // Counted even when the program fault stops it.
    ++m_programs;
    if (faults.take(SIM_SFLASH_FAULT_PROGRAM_FAIL)) {
        m_flag_status |= FLAG_PROGRAM_FAIL;
        return;
    }
    // Within the page: bytes past its end wrap to its start. A page lies inside one block.
    const uint32_t page = address & ~0xFFu;
    // The page lies in one block, so a single lookup covers every byte. Example: 32 bytes at 0x1F0
    // fill 0x1F0 to 0x1FF, then wrap to 0x100 to 0x10F.
    uint8_t* base = block(page, true) + page % BLOCK;
    bool raised = false;
    for (uint32_t i = 0; i < n_bytes; ++i) {
        uint8_t* b = base + ((address + i) & 0xFF);
        // A 1 over a stored 0 cannot be set by AND. The byte is still programmed and a violation
        // is recorded.
        if (data[i] & ~*b) raised = true;
        *b &= data[i];
    }
    if (raised) violation("program of unerased bits at 0x" + hex(address, 8));
}

void SIM_SERIAL_FLASH::transact(const uint8_t* mosi, uint32_t n_bits, uint8_t* miso) {
    // A frame under one byte carries no opcode and leaves no record.
    if (n_bits < 8) return;
    const uint8_t op = sim_msb_byte(mosi, 0);
    const bool four_byte_op = op == OP_PAGE_PROGRAM_4B || op == OP_READ_4B || op == OP_FAST_READ_4B ||
                              op == OP_ERASE_4K_4B || op == OP_ERASE_SECTOR_4B;
    // The 4-byte opcodes always take 32 address bits; the others follow the address mode.
    const uint32_t a_bits = four_byte_op || m_four_byte ? 32 : 24;
    auto address = [&](bool& ok) {
        // ok is false when the frame ends before the address does; the address is then taken as 0.
        ok = n_bits >= 8 + a_bits;
        uint32_t a = 0;
        for (uint32_t i = 0; ok && i < a_bits / 8; ++i) a = a << 8 | sim_msb_byte(mosi, 8 + 8 * i);
        return a % m_size;
    };
    // The command record costs a text per command: only when asked for.
    std::string record;
    auto note = [&](uint32_t v, int digits) {
        if (m_record) record += (record.empty() ? "" : " ") + hex(v, digits);
    };
    note(op, 2);
    bool ok = true;
    switch (op) {
    case OP_READ_ID: {
        // The low byte of m_id is the first byte sent.
        const uint8_t id[3] = {uint8_t(m_id), uint8_t(m_id >> 8), uint8_t(m_id >> 16)};
        if (miso) put_msb_bytes(miso, 8, n_bits, id, 3);
        break;
    }
    case OP_READ_STATUS:
    case OP_READ_FLAG_STATUS: {
        uint8_t v = op == OP_READ_STATUS ? get_status()
                                         : static_cast<uint8_t>((m_flag_status & ~FLAG_READY) |
                                                                (is_busy() ? 0 : FLAG_READY));
        // The register goes on repeating for as long as the frame is clocked.
        if (miso) put_repeated_msb_byte(miso, 8, n_bits, v);
        break;
    }
    case OP_WRITE_ENABLE:
        // A write enable sent while busy is ignored.
        if (!is_busy()) m_status |= STATUS_WEL;
        break;
    case OP_WRITE_DISABLE: m_status = static_cast<uint8_t>(m_status & ~STATUS_WEL); break;
    // Leaves only READY, clearing the fail flags.
    case OP_CLEAR_FLAG_STATUS: m_flag_status = FLAG_READY; break;
    case OP_ENTER_4B: m_four_byte = true; break;
    case OP_EXIT_4B: m_four_byte = false; break;
    case OP_WRITE_STATUS:
        if (n_bits < 16) {
            violation("status write without data");
            break;
        }
        if (writable("status write")) {
            // The BUSY and WEL bits cannot be written. writable has already cleared WEL.
            m_status = static_cast<uint8_t>((sim_msb_byte(mosi, 8) & ~(STATUS_BUSY | STATUS_WEL)));
            start_busy(m_page_us);
        }
        // The data byte is recorded even when the write is refused.
        note(sim_msb_byte(mosi, 8), 2);
        break;
    case OP_CHIP_ERASE:
    case OP_CHIP_ERASE_2:
        if (writable("chip erase")) {
            erase(0, m_size);
            start_busy(m_chip_us);
        }
        break;
    case OP_ERASE_4K:
    case OP_ERASE_4K_4B:
    case OP_ERASE_SECTOR:
    case OP_ERASE_SECTOR_4B: {
        const uint32_t a = address(ok);
        const uint32_t size = op == OP_ERASE_4K || op == OP_ERASE_4K_4B ? 0x1000 : m_sector;
        note(a, 8);
        if (!ok) {
            violation("erase " + hex(op, 2) + " cut short");
            break;
        }
        if (writable("erase")) {
            // The flash erases the sector the address falls in.
            erase(a & ~(size - 1), size);
            start_busy(size == 0x1000 ? m_4k_us : m_sector_us);
        }
        break;
    }
    case OP_PAGE_PROGRAM:
    case OP_PAGE_PROGRAM_4B: {
        const uint32_t a = address(ok);
        note(a, 8);
        const uint32_t first = 8 + a_bits;
        // Only whole bytes after the address count; a partial last byte is dropped.
        const uint32_t n = ok ? (n_bits - first) / 8 : 0;
        if (!ok || n == 0) {
            violation("page program without data");
            break;
        }
        if (writable("page program")) {
            std::vector<uint8_t> data(n);
            sim_copy_bits(data.data(), 0, mosi, first, uint64_t(n) * 8);
            const uint8_t* rev = sim_reverse_table();
            for (uint8_t& b : data) b = rev[b];
            // Data longer than a page programs only its first 256 bytes.
            program(a, data.data(), std::min<uint32_t>(n, 256));
            start_busy(m_page_us);
        }
        break;
    }
    case OP_READ:
    case OP_READ_4B:
    case OP_FAST_READ:
    case OP_FAST_READ_4B: {
        const uint32_t a = address(ok);
        note(a, 8);
        // Example: a fast read in 3-byte mode with 8 dummy clocks starts its data at bit 40.
        const uint32_t first = 8 + a_bits + read_dummy_clocks(op);
        // The read still answers; the violation is only recorded.
        if (is_busy()) violation("read while busy");
        if (!ok || !miso || n_bits <= first) break;
        // Rounds up so a partial last byte is filled. Example: 44 bits with data from bit 40 reads
        // 1 byte and puts 4 bits.
        const uint32_t n = (n_bits - first + 7) / 8;
        std::vector<uint8_t> data(n);
        peek(a, data.data(), n);
        put_msb_bytes(miso, first, n_bits, data.data(), n);
        break;
    }
    default: violation("unknown command " + hex(op, 2)); break;
    }
    // Recorded whether or not the command was refused.
    if (m_record) m_commands.push_back(record);
}
