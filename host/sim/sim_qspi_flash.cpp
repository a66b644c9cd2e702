/*
 * Simulates a QSPI flash whose contents are stored in blocks of BLOCK bytes that are allocated
 * only on first write; a missing block reads as erased (all 0xFF). program() can only clear bits
 * (AND), erase() sets them back to ones and frees whole blocks, and the block-protect bits of the
 * status register refuse overlapping writes. A write-enable latch, set by send_op(), is consumed
 * by each well-formed register write. Injected faults (program failures, corrupted words, a wrong
 * digest, stuck registers) change what program, sha512 and register writes do until
 * clear_faults(). peek/poke read and write storage directly, with no protection check, fault or
 * latch.
 */
#include "sim_qspi_flash.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>

#include "cmx_messages.h"

namespace {

// Zero is excluded, since 0 & (0 - 1) would be 0.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// libgcrypt wants its version check before first use.
void gcrypt_ready() {
    // A function-local static is initialised only once, so the version check and the end of
    // initialisation run just once.
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
}

const uint8_t* erased_block() {
    // A shared, never-freed erased block used when hashing unallocated blocks. sha512() reads up
    // to BLOCK bytes from it, so it must hold at least BLOCK bytes.
    static const auto* block = [] {
        auto* b = new uint8_t[65536];
        std::memset(b, 0xFF, 65536);
        return b;
    }();
    return block;
}

}  // namespace

void sim_sha512(const uint8_t* data, uint64_t n_bytes, uint8_t digest[64]) {
    gcrypt_ready();
    gcry_md_hash_buffer(GCRY_MD_SHA512, digest, data, size_t(n_bytes));
}

SIM_QSPI_FLASH::SIM_QSPI_FLASH(uint32_t size_n_bytes, uint32_t sector_size_n_bytes, uint32_t page_size_n_bytes,
                               uint32_t jedec_id)
    : m_size(size_n_bytes),
      m_sector_size(sector_size_n_bytes),
      m_page_size(page_size_n_bytes),
      m_jedec_id(jedec_id),
      m_multi_io_id(jedec_id & 0xFFFFFF) {
    if (!is_power_of_two(size_n_bytes) || !is_power_of_two(sector_size_n_bytes) ||
        sector_size_n_bytes > size_n_bytes || !is_power_of_two(page_size_n_bytes))
        MSG_INTERNAL_ERROR::report("SIM_QSPI_FLASH geometry", "SIM", __FILE__, __LINE__);
    // Rounds up, so a size that is not a multiple of BLOCK gets a partial last block. Every entry
    // starts null, meaning erased.
    m_blocks.resize((uint64_t(size_n_bytes) + BLOCK - 1) / BLOCK);
}

SIM_QSPI_FLASH::~SIM_QSPI_FLASH() = default;

uint8_t* SIM_QSPI_FLASH::block_for_write(uint32_t index) {
    auto& b = m_blocks[index];
    // A new block is filled with ones, so its bytes that are not written still read as erased.
    if (!b) {
        b.reset(new uint8_t[BLOCK]);
        std::memset(b.get(), 0xFF, BLOCK);
    }
    return b.get();
}

bool SIM_QSPI_FLASH::is_protected(uint64_t address, uint64_t n_bytes) const {
    // Builds a 4-bit protect level from status bits 2..4 and bit 6 (as its top bit). A level of bp
    // protects 2^(bp-1) sectors, at most all of them, at the top, or at the bottom when bit 5 is
    // set. Example: bp 3, 16 sectors of 4096 bytes, top: the protected range is 49152..65536.
    const uint32_t bp = ((m_status >> 2) & 7) | ((m_status >> 6) & 1) << 3;
    if (bp == 0 || n_bytes == 0) return false;
    const uint64_t sectors = m_size / m_sector_size;
    const uint64_t n = std::min<uint64_t>(uint64_t(1) << (bp - 1), sectors) * m_sector_size;
    const bool bottom = (m_status & 0x20) != 0;
    const uint64_t lo = bottom ? 0 : m_size - n;
    const uint64_t hi = bottom ? n : m_size;
    return address < hi && address + n_bytes > lo;
}

SIM_QSPI_RESULT SIM_QSPI_FLASH::erase(uint32_t address, uint64_t n_bytes) {
    // Address and length must both be nonzero multiples of the sector size.
    if (n_bytes == 0 || address % m_sector_size != 0 || n_bytes % m_sector_size != 0 || !in_range(address, n_bytes))
        return SIM_QSPI_BAD_RANGE;
    // Any overlap with the protected range refuses the whole erase, so nothing is erased.
    if (is_protected(address, n_bytes)) return SIM_QSPI_PROTECTED;
    for (uint64_t a = address; a < address + n_bytes;) {
        const uint32_t index = uint32_t(a / BLOCK);
        const uint32_t offset = uint32_t(a % BLOCK);
        const uint64_t n = std::min<uint64_t>(BLOCK - offset, address + n_bytes - a);
        // A fully covered block is freed. A partly covered one is set to ones only if it exists,
        // because a missing block is already erased.
        if (offset == 0 && n == BLOCK)
            m_blocks[index].reset();
        else if (m_blocks[index])
            std::memset(m_blocks[index].get() + offset, 0xFF, size_t(n));
        a += n;
    }
    return SIM_QSPI_OK;
}

SIM_QSPI_RESULT SIM_QSPI_FLASH::program(uint32_t address, const uint8_t* data, uint32_t n_bytes) {
    if (!in_range(address, n_bytes)) return SIM_QSPI_BAD_RANGE;
    if (is_protected(address, n_bytes)) return SIM_QSPI_PROTECTED;
    uint32_t end = address + n_bytes;
    SIM_QSPI_RESULT result = SIM_QSPI_OK;
    // The lowest injected fail address in the range wins. Example: fails at 0x110 and 0x104 in
    // 0x100..0x120 program only 0x100..0x103 and record 0x104.
    for (uint32_t fail : m_program_fails) {
        if (fail >= address && fail < end) {
            end = fail;
            m_fail_address = fail;
            result = SIM_QSPI_PROGRAM_FAIL;
        }
    }
    for (uint32_t a = address; a < end;) {
        const uint32_t index = a / BLOCK;
        const uint32_t offset = a % BLOCK;
        const uint32_t n = std::min<uint32_t>(BLOCK - offset, end - a);
        const uint8_t* src = data + (a - address);
        // A block of all ones programs nothing, so it needs no storage.
        bool all_ones = m_blocks[index] == nullptr;
        for (uint32_t i = 0; all_ones && i < n; ++i) all_ones = src[i] == 0xFF;
        if (!all_ones) {
            uint8_t* dst = block_for_write(index) + offset;
            // AND: programming only clears bits; setting any back to one needs an erase.
            for (uint32_t i = 0; i < n; ++i) dst[i] &= src[i];
        }
        a += n;
    }
    apply_corruption(address, end - address);
    return result;
}

void SIM_QSPI_FLASH::apply_corruption(uint32_t address, uint32_t n_bytes) {
    for (const auto& c : m_corrupt_words) {
        // Aligned down to its word; byte i of the mask flips byte word + i. Each program that
        // overlaps the word XORs it again.
        const uint32_t word = c.first & ~3u;
        if (word + 4 <= address || word >= uint64_t(address) + n_bytes || !in_range(word, 4)) continue;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t flip = uint8_t(c.second >> (8 * i));
            if (!flip) continue;
            uint8_t* b = block_for_write((word + i) / BLOCK) + (word + i) % BLOCK;
            *b ^= flip;
        }
    }
}

SIM_QSPI_RESULT SIM_QSPI_FLASH::read(uint32_t address, uint8_t* out, uint32_t n_bytes) const {
    if (!in_range(address, n_bytes)) return SIM_QSPI_BAD_RANGE;
    peek(address, out, n_bytes);
    return SIM_QSPI_OK;
}

// Blocks are fed to the hash in place, without copying; missing blocks come from the shared erased
// block.
SIM_QSPI_RESULT SIM_QSPI_FLASH::sha512(uint32_t address, uint32_t n_bytes, uint8_t digest[64]) {
    if (!in_range(address, n_bytes)) return SIM_QSPI_BAD_RANGE;
    gcrypt_ready();
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA512, 0) != 0)
        MSG_INTERNAL_ERROR::report("gcry_md_open", "SIM", __FILE__, __LINE__);
    for (uint64_t a = address; a < uint64_t(address) + n_bytes;) {
        const uint32_t index = uint32_t(a / BLOCK);
        const uint32_t offset = uint32_t(a % BLOCK);
        const uint32_t n = uint32_t(std::min<uint64_t>(BLOCK - offset, uint64_t(address) + n_bytes - a));
        const uint8_t* src = m_blocks[index] ? m_blocks[index].get() : erased_block();
        gcry_md_write(md, src + offset, n);
        a += n;
    }
    std::memcpy(digest, gcry_md_read(md, GCRY_MD_SHA512), 64);
    gcry_md_close(md);
    if (m_wrong_digest) {
        // The fault is one-shot: only the next digest has bit 0 of its first byte flipped.
        m_wrong_digest = false;
        digest[0] ^= 1;
    }
    return SIM_QSPI_OK;
}

bool SIM_QSPI_FLASH::read_register(uint8_t opcode, uint32_t n_bytes, uint32_t* value) const {
    uint32_t v = 0;
    uint32_t width = 0;
    switch (opcode) {
    case OP_READ_ID: v = m_jedec_id; width = 4; break;
    case OP_READ_MULTI_IO_ID: v = m_multi_io_id; width = 3; break;
    case OP_READ_NVCR: v = m_nvcr; width = 2; break;
    case OP_READ_VCR: v = m_vcr; width = 1; break;
    case OP_READ_STATUS: v = m_status; width = 1; break;
    default: return false;
    }
    // An unknown opcode fails before the length is checked.
    if (n_bytes == 0 || n_bytes > 4) return false;
    // Bytes past the register's own read as the bus idles: ones.
    for (uint32_t i = width; i < n_bytes; ++i) v |= 0xFFu << (8 * i);
    *value = n_bytes == 4 ? v : v & ((1u << (8 * n_bytes)) - 1);
    return true;
}

bool SIM_QSPI_FLASH::send_op(uint8_t opcode) {
    // Only the two latch opcodes are handled here; any other opcode returns false.
    if (opcode == OP_WRITE_ENABLE) {
        m_write_enable = true;
        return true;
    }
    if (opcode == OP_WRITE_DISABLE) {
        m_write_enable = false;
        return true;
    }
    return false;
}

bool SIM_QSPI_FLASH::write_register(uint8_t opcode, uint32_t n_bytes, uint32_t value) {
    uint32_t width = 0;
    switch (opcode) {
    case OP_WRITE_NVCR: width = 2; break;
    case OP_WRITE_VCR: width = 1; break;
    case OP_WRITE_STATUS: width = 1; break;
    default: return false;
    }
    // A wrong length fails without using up the write-enable latch.
    if (n_bytes != width) return false;
    const bool enabled = m_write_enable;
    // Every well-formed write clears the latch. A write without the latch, or with stuck
    // registers, still returns true, and only m_register_writes shows whether it took effect.
    m_write_enable = false;
    if (!enabled || m_registers_stuck) return true;
    ++m_register_writes;
    if (opcode == OP_WRITE_NVCR) m_nvcr = uint16_t(value);
    else if (opcode == OP_WRITE_VCR) m_vcr = uint8_t(value);
    else m_status = uint8_t(value);
    return true;
}

void SIM_QSPI_FLASH::power_cycle() {
    // Only the VCR and the latch reset; the NVCR, status and data survive.
    m_vcr = m_vcr_power_on;
    m_write_enable = false;
}

uint8_t SIM_QSPI_FLASH::peek(uint32_t address) const {
    // at() throws std::out_of_range for an address past the storage.
    const auto& b = m_blocks.at(address / BLOCK);
    return b ? b[address % BLOCK] : 0xFF;
}

void SIM_QSPI_FLASH::peek(uint32_t address, uint8_t* out, uint32_t n_bytes) const {
    for (uint64_t a = address; a < uint64_t(address) + n_bytes;) {
        const uint32_t index = uint32_t(a / BLOCK);
        const uint32_t offset = uint32_t(a % BLOCK);
        const uint32_t n = uint32_t(std::min<uint64_t>(BLOCK - offset, uint64_t(address) + n_bytes - a));
        const auto& b = m_blocks.at(index);
        if (b) std::memcpy(out + (a - address), b.get() + offset, n);
        else std::memset(out + (a - address), 0xFF, n);
        a += n;
    }
}

// Writes bytes directly (no AND, protection or faults) and stops quietly at the end of storage
// instead of throwing.
void SIM_QSPI_FLASH::poke(uint32_t address, const uint8_t* data, uint32_t n_bytes) {
    for (uint64_t a = address; a < uint64_t(address) + n_bytes;) {
        const uint32_t index = uint32_t(a / BLOCK);
        const uint32_t offset = uint32_t(a % BLOCK);
        const uint32_t n = uint32_t(std::min<uint64_t>(BLOCK - offset, uint64_t(address) + n_bytes - a));
        if (index >= m_blocks.size()) break;
        std::memcpy(block_for_write(index) + offset, data + (a - address), n);
        a += n;
    }
}

uint64_t SIM_QSPI_FLASH::get_allocated_n_bytes() const {
    uint64_t n = 0;
    // Counts every allocated block, even one that was written back to all ones.
    for (const auto& b : m_blocks)
        if (b) n += BLOCK;
    return n;
}

uint64_t SIM_QSPI_FLASH::get_stored_end() const {
    for (size_t i = m_blocks.size(); i-- > 0;)
        if (m_blocks[i]) return std::min<uint64_t>(uint64_t(i + 1) * BLOCK, m_size);
    return 0;
}

void SIM_QSPI_FLASH::inject_corrupt_word(uint32_t address, uint32_t xor_mask) {
    // Entries are appended, so duplicate addresses each apply their own mask.
    m_corrupt_words.emplace_back(address, xor_mask);
}

void SIM_QSPI_FLASH::inject_program_fail(uint32_t address) { m_program_fails.push_back(address); }

void SIM_QSPI_FLASH::clear_faults() {
    // Faults only: register values and stored data stay as they are.
    m_corrupt_words.clear();
    m_program_fails.clear();
    m_wrong_digest = false;
    m_registers_stuck = false;
}
