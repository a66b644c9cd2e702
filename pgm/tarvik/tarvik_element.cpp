/*
 * Holds what is known of one chain device: its JTAG description (IR length and two masked IDCODE
 * lists), its fuse banks, its PUF data, a key, its flash records and the family's instruction
 * table. Key and PUF buffers are owned and overwritten before being freed. Shortening one of them
 * wipes the bytes cut off. A fuse bank owns only its readback buffer; its main and write-mask
 * buffers are passed along by copies and moves without being freed. Copies duplicate the owned
 * buffers; moves take them and leave the source pointers null.
 */
#include "tarvik_element.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// Key and PUF bytes are secrets: overwrite them before the memory goes back to the heap.
void wipe_and_free(u8*& data, u64 n_bytes) {
    // Null means nothing is held. The caller's pointer is cleared, so a second call does nothing.
    if (!data) return;
    TARVIK_UTIL::wipe(data, static_cast<size_t>(n_bytes));
    delete[] data;
    data = nullptr;
}

u8* duplicate(const u8* data, u64 n_bytes) {
    if (!data) return nullptr;
    // At least one byte is allocated, so a zero-size copy of a non-null buffer stays non-null and
    // null keeps meaning "no buffer".
    u8* copy = new u8[n_bytes > 0 ? n_bytes : 1]();
    if (n_bytes > 0) std::memcpy(copy, data, n_bytes);
    return copy;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TARVIK_JTAG_INFO

TARVIK_JTAG_INFO::TARVIK_JTAG_INFO(u32 ir_length, u32 idcode, u32 mask) : m_ir_length(ir_length) {
    // The first list starts with the constructor's IDCODE; the second list starts empty.
    m_idcode_list.push_back({idcode, mask});
}

void TARVIK_JTAG_INFO::add_idcode(u32 value, u32 mask, bool second) { add_idcode(TARVIK_IDCODE{value, mask}, second); }

void TARVIK_JTAG_INFO::add_idcode(TARVIK_IDCODE idcode, bool second) {
    (second ? m_idcode_list2 : m_idcode_list).push_back(idcode);
}

u32 TARVIK_JTAG_INFO::n_idcodes(bool second) const { return u32(list(second).size()); }

TARVIK_IDCODE TARVIK_JTAG_INFO::idcode(u32 index, bool second) const {
    const auto& l = list(second);
    // An index past the end gives a default-constructed IDCODE instead of failing.
    return index < l.size() ? l[index] : TARVIK_IDCODE{};
}

bool TARVIK_JTAG_INFO::compare_idcode(u32 id, bool second) const {
    for (const auto& e : list(second)) {
        // Both sides are masked; for example, id 0x129030DD against value 0x029030DD with mask
        // 0x0FFFFFFF gives 0x029030DD on both sides, which is a match. An empty list never
        // matches.
        if ((id & e.mask) == (e.value & e.mask)) return true;
    }
    return false;
}

bool TARVIK_JTAG_INFO::compare_idcode(TARVIK_IDCODE id, bool second) const { return compare_idcode(id.value, second); }

// ---------------------------------------------------------------------------------------------
// TARVIK_FUSE_BANK_INFO

TARVIK_FUSE_BANK_INFO::TARVIK_FUSE_BANK_INFO(u32 bank, u32 start_row, u32 row_count, u8* bv, u8* write_mask)
    : m_bank(bank), m_start_row(start_row), m_row_count(row_count), m_bv(bv), m_write_mask(write_mask) {}

// Only the readback buffer is freed here. m_bv and m_write_mask are left to whoever supplied them,
// and copies share them.
TARVIK_FUSE_BANK_INFO::~TARVIK_FUSE_BANK_INFO() { delete[] m_readback_bv; }

TARVIK_FUSE_BANK_INFO::TARVIK_FUSE_BANK_INFO(const TARVIK_FUSE_BANK_INFO& other)
    : m_bank(other.m_bank),
      m_start_row(other.m_start_row),
      m_row_count(other.m_row_count),
      m_bv(other.m_bv),
      m_write_mask(other.m_write_mask),
      m_readback_bv(duplicate(other.m_readback_bv, u64(other.m_row_count) * 4)),
      m_fuse_list(other.m_fuse_list) {}

TARVIK_FUSE_BANK_INFO::TARVIK_FUSE_BANK_INFO(TARVIK_FUSE_BANK_INFO&& other) noexcept
    : m_bank(other.m_bank),
      m_start_row(other.m_start_row),
      m_row_count(other.m_row_count),
      m_bv(std::exchange(other.m_bv, nullptr)),
      m_write_mask(std::exchange(other.m_write_mask, nullptr)),
      m_readback_bv(std::exchange(other.m_readback_bv, nullptr)),
      m_fuse_list(std::move(other.m_fuse_list)) {}

TARVIK_FUSE_BANK_INFO& TARVIK_FUSE_BANK_INFO::operator=(const TARVIK_FUSE_BANK_INFO& other) {
    // Builds the full copy first and then moves it in, so a failing allocation leaves this object
    // unchanged.
    if (this != &other) *this = TARVIK_FUSE_BANK_INFO(other);
    return *this;
}

TARVIK_FUSE_BANK_INFO& TARVIK_FUSE_BANK_INFO::operator=(TARVIK_FUSE_BANK_INFO&& other) noexcept {
    if (this != &other) {
        // Frees this bank's own readback before taking the other's.
        delete[] m_readback_bv;
        m_bank = other.m_bank;
        m_start_row = other.m_start_row;
        m_row_count = other.m_row_count;
        m_bv = std::exchange(other.m_bv, nullptr);
        m_write_mask = std::exchange(other.m_write_mask, nullptr);
        m_readback_bv = std::exchange(other.m_readback_bv, nullptr);
        m_fuse_list = std::move(other.m_fuse_list);
    }
    return *this;
}

void TARVIK_FUSE_BANK_INFO::set_readback_bv(u8* readback_bv) {
    // Handing back the buffer already held must not free it. Any other buffer becomes owned, and
    // the old one is deleted.
    if (readback_bv == m_readback_bv) return;
    delete[] m_readback_bv;
    m_readback_bv = readback_bv;
}

const TARVIK_FUSE_INFO* TARVIK_FUSE_BANK_INFO::get_fuse_info(u32 index) const {
    TARVIK_ASSERT(index < m_fuse_list.size());
    return &m_fuse_list[index];
}

bool TARVIK_FUSE_BANK_INFO::holds_rows(u32 start_row, u32 row_count) const {
    // The first check keeps the subtraction from wrapping, and the sum is taken in u64. For
    // example, a bank at row 10 with 8 rows holds (12, 6), since 2+6=8, but not (12, 7).
    return start_row >= m_start_row && u64(start_row - m_start_row) + row_count <= m_row_count;
}

bool TARVIK_FUSE_BANK_INFO::is_write_mask_empty() const {
    return TARVIK_UTIL::is_all_zero(m_write_mask, size_t(m_row_count) * 4);
}

bool TARVIK_FUSE_BANK_INFO::is_fuse_write_mask_empty(u32 index) const {
    const TARVIK_FUSE_INFO* fuse_info = index < m_fuse_list.size() ? &m_fuse_list[index] : nullptr;
    TARVIK_ASSERT(fuse_info);
    TARVIK_ASSERT(holds_rows(fuse_info->get_start_row(), fuse_info->get_row_count()));
    // No write mask counts as nothing to write.
    if (!m_write_mask) return true;
    // The byte offset of the fuse's first row inside the bank, 4 bytes per row; for example, bank
    // row 10 and fuse row 12 give 8.
    const size_t first = size_t(fuse_info->get_start_row() - m_start_row) * 4;
    return TARVIK_UTIL::is_all_zero(m_write_mask + first, size_t(fuse_info->get_row_count()) * 4);
}

// ---------------------------------------------------------------------------------------------
// TARVIK_PUF_INFO

TARVIK_PUF_INFO::~TARVIK_PUF_INFO() { release(); }

void TARVIK_PUF_INFO::release() {
    // Both PUF buffers are owned, so both are overwritten and freed.
    wipe_and_free(m_bv, m_bv_size);
    wipe_and_free(m_readback_bv, m_readback_bv_size);
}

TARVIK_PUF_INFO::TARVIK_PUF_INFO(const TARVIK_PUF_INFO& other)
    : m_puf_type(other.m_puf_type),
      m_bv(duplicate(other.m_bv, other.m_bv_size)),
      m_bv_size(other.m_bv_size),
      m_readback_bv(duplicate(other.m_readback_bv, other.m_readback_bv_size)),
      m_readback_bv_size(other.m_readback_bv_size) {}

TARVIK_PUF_INFO::TARVIK_PUF_INFO(TARVIK_PUF_INFO&& other) noexcept
    : m_puf_type(other.m_puf_type),
      m_bv(std::exchange(other.m_bv, nullptr)),
      m_bv_size(std::exchange(other.m_bv_size, 0)),
      m_readback_bv(std::exchange(other.m_readback_bv, nullptr)),
      m_readback_bv_size(std::exchange(other.m_readback_bv_size, 0)) {}

TARVIK_PUF_INFO& TARVIK_PUF_INFO::operator=(const TARVIK_PUF_INFO& other) {
    if (this != &other) *this = TARVIK_PUF_INFO(other);
    return *this;
}

TARVIK_PUF_INFO& TARVIK_PUF_INFO::operator=(TARVIK_PUF_INFO&& other) noexcept {
    if (this != &other) {
        // Wipes and frees this object's buffers before taking the other's.
        release();
        m_puf_type = other.m_puf_type;
        m_bv = std::exchange(other.m_bv, nullptr);
        m_bv_size = std::exchange(other.m_bv_size, 0);
        m_readback_bv = std::exchange(other.m_readback_bv, nullptr);
        m_readback_bv_size = std::exchange(other.m_readback_bv_size, 0);
    }
    return *this;
}

namespace {

// One owned buffer of a record and its size, replaced or shortened together.
void replace_buffer(u8*& held, u32& held_size, u8* bv, u32 size) {
    // A null buffer must come with size 0, while a non-null buffer may have any size.
    TARVIK_ASSERT((bv == NULL && size == 0) || bv);
    // A different buffer wipes and frees the old one. The same buffer with a smaller size wipes
    // only the tail; for example, 32 bytes shortened to 16 wipes bytes 16 to 31. Growing the same
    // buffer wipes nothing.
    if (bv != held)
        wipe_and_free(held, held_size);
    else if (held && size < held_size)
        TARVIK_UTIL::wipe(held + size, held_size - size);
    held = bv;
    held_size = size;
}

void shorten_buffer(u8* held, u32& held_size, u32 size) {
    // Only shrinking is allowed. The bytes past the new size are wiped, and a null buffer just
    // takes the size.
    TARVIK_ASSERT(size <= held_size);
    if (held) TARVIK_UTIL::wipe(held + size, held_size - size);
    held_size = size;
}

}  // namespace

// The record takes ownership of `bv`.
void TARVIK_PUF_INFO::set_bv(u8* bv, u32 size) { replace_buffer(m_bv, m_bv_size, bv, size); }
void TARVIK_PUF_INFO::set_bv_size(u32 size) { shorten_buffer(m_bv, m_bv_size, size); }

void TARVIK_PUF_INFO::set_readback_bv(u8* readback_bv, u32 size) {
    replace_buffer(m_readback_bv, m_readback_bv_size, readback_bv, size);
}
void TARVIK_PUF_INFO::set_readback_bv_size(u32 size) { shorten_buffer(m_readback_bv, m_readback_bv_size, size); }

// ---------------------------------------------------------------------------------------------
// TARVIK_ELEMENT

TARVIK_ELEMENT::TARVIK_ELEMENT(std::string dev_name, u32 idcode, u32 n_ir_bits, u32 position)
    : m_position(position), m_dev_name(std::move(dev_name)), m_dev_idcode(idcode), m_dev_n_ir_bits(n_ir_bits) {}

TARVIK_ELEMENT::TARVIK_ELEMENT(DEV_FAMILY_ENUM family, DEV_DEVICE_ENUM device, TARVIK_JTAG_INFO jtag_info,
                               u32 position, u32 bv_size, u8* bv)
    : m_device(device), m_position(position), m_bv(bv), m_bv_size(bv_size) {
    build(family, device, std::move(jtag_info));
}

TARVIK_ELEMENT::~TARVIK_ELEMENT() {
    release_key();
    // The element owns every flash record added to it.
    for (TARVIK_FLASH_INFO* flash : m_flash_list) delete flash;
}

void TARVIK_ELEMENT::select_family(DEV_FAMILY_ENUM family) {
    m_family = family;
    // The instruction table is looked up by family. Without a table the count is 0, so
    // get_jtag_instr_entry returns null for every index.
    m_jtag_instr = JAPI::get_family_jtag_instruction(family);
    m_jtag_instr_count = m_jtag_instr ? JAPI::get_family_jtag_instruction_count(family) : 0;
}

void TARVIK_ELEMENT::build(DEV_FAMILY_ENUM family, DEV_DEVICE_ENUM device, TARVIK_JTAG_INFO jtag_info) {
    // The name-and-IDCODE constructor does not call build, so this is the only place shown that
    // clears m_partial_init.
    m_partial_init = false;
    select_family(family);
    m_device = device;
    m_jtag_info = std::move(jtag_info);
    m_n_dr_bits = 256;
}

void TARVIK_ELEMENT::release_key() {
    if (!m_key_bv) return;
    // A held key always has a size greater than zero.
    TARVIK_ASSERT(m_key_bv_size > 0);
    wipe_and_free(m_key_bv, m_key_bv_size);
    m_key_bv_size = 0;
}

void TARVIK_ELEMENT::set_key_bv_and_size(u8* value, u32 size) {
    // Either no key with size 0, or a buffer with a positive size.
    TARVIK_ASSERT((value == NULL && size == 0) || (value && size > 0));
    if (value && value == m_key_bv) {
        // Handing back the buffer already held must not free it; key bytes it no longer
        // describes would escape the wipe at release, so they are wiped now.
        if (size < m_key_bv_size) TARVIK_UTIL::wipe(m_key_bv + size, m_key_bv_size - size);
        m_key_bv_size = size;
        return;
    }
    // A different buffer: the old key is wiped and freed, and the new one becomes owned.
    release_key();
    m_key_bv = value;
    m_key_bv_size = size;
}

void TARVIK_ELEMENT::add_flash_info(TARVIK_FLASH_INFO* flash_info) {
    TARVIK_ASSERT(flash_info);
    m_flash_list.push_back(flash_info);
}

TARVIK_FLASH_INFO* TARVIK_ELEMENT::get_flash_info(u32 index) {
    TARVIK_ASSERT(index < m_flash_list.size());
    return m_flash_list[index];
}

// The bank is moved in, so its readback buffer moves with it and is not duplicated.
void TARVIK_ELEMENT::add_fuse_bank_info(TARVIK_FUSE_BANK_INFO bank) { m_fuse_bank_list.push_back(std::move(bank)); }

TARVIK_FUSE_BANK_INFO* TARVIK_ELEMENT::get_fuse_bank_info(u32 index) {
    TARVIK_ASSERT(index < m_fuse_bank_list.size());
    // The pointer goes stale after a later add_fuse_bank_info or clear_fuse_bank_info.
    return &m_fuse_bank_list[index];
}

// Destroying the banks frees their readback buffers.
void TARVIK_ELEMENT::clear_fuse_bank_info() { m_fuse_bank_list.clear(); }

// The move assignment wipes and frees the old PUF buffers first.
void TARVIK_ELEMENT::set_puf_info(TARVIK_PUF_INFO info) { m_puf_info = std::move(info); }

const PGMDEV_JTAG_INSTR* TARVIK_ELEMENT::get_jtag_instr_entry(u32 index) const {
    if (!m_jtag_instr || index >= m_jtag_instr_count) return nullptr;
    return &m_jtag_instr[index];
}

// The first positive value wins: the instruction's own IR length, then the JTAG info's, then the
// count given to the name-and-IDCODE constructor. For example, entry 0 with JTAG info 8 gives 8.
u32 TARVIK_ELEMENT::get_effective_ir_length(u32 instr_index) const {
    const PGMDEV_JTAG_INSTR* entry = get_jtag_instr_entry(instr_index);
    if (entry && entry->ir_length > 0) return entry->ir_length;
    if (m_jtag_info.get_ir_length() > 0) return m_jtag_info.get_ir_length();
    return m_dev_n_ir_bits;
}
