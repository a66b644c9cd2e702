/*
 * Builds typed parameters and works on their values. Each alloc_ function creates a parameter with
 * the private constructor, fills in its value and hands it to TARVIK_INFO::add_param through
 * register_param. register_param frees the parameter if add_param leaves by an exception. Commands
 * and responses parameters then register companion parameters in a fixed order, and the companion
 * getters index into that order. The value sits in a union chosen by m_type, so each accessor
 * checks the type first and the destructor frees only what that type owns. Bit arrays keep their
 * pad bits zero, and the byte-wise comparison depends on that.
 */
#include "tarvik_param.h"

#include <cstring>

#include "tarvik_info.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

// A check whose report text is written out by hand, so that its arithmetic can be done in 64
// bits where the text shows the plain sum.
#define TARVIK_PARAM_CHECK(cond, text) ((cond) ? (void)0 : TARVIK_INTERNAL_ERROR("%s", text))

namespace {
// Holds a parameter until its TARVIK_INFO has taken it, so that a refused registration does not
// leak it.
class PENDING_PARAM {
public:
    explicit PENDING_PARAM(TARVIK_PARAM* p) : m_p(p) {}
    // Frees whatever is still held. After release() that is null, which free ignores, so a
    // registered parameter is never freed here.
    ~PENDING_PARAM() { TARVIK_PARAM::free(m_p); }
    PENDING_PARAM(const PENDING_PARAM&) = delete;
    PENDING_PARAM& operator=(const PENDING_PARAM&) = delete;
    TARVIK_PARAM* get() const { return m_p; }
    // Gives up ownership once registration has succeeded; the caller then holds a pointer the
    // TARVIK_INFO owns.
    TARVIK_PARAM* release() {
        TARVIK_PARAM* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    TARVIK_PARAM* m_p = nullptr;
};

// The guard only reaches release() if add_param returns normally. If add_param throws, the guard's
// destructor frees p and the exception propagates.
TARVIK_PARAM* register_param(TARVIK_INFO* algo, TARVIK_PARAM* p) {
    PENDING_PARAM pending(p);
    algo->add_param(p);
    return pending.release();
}

// Rounds up to whole bytes, in 64 bits so that n_bits near the u32 maximum cannot wrap: 10 bits
// give 2 bytes, 8 give 1, 0 give 0.
u64 n_bytes_of(u64 n_bits) { return (n_bits + 7) / 8; }

// Clears the bits of the last byte beyond the array's length.
void clear_pad_bits(const TARVIK_BOOL_ARRAY& ba) {
    // Keeps only the low n_bits % 8 bits of the last byte. For 10 bits that is byte 1 masked with
    // (1 << 2) - 1 = 3. A whole number of bytes has no pad and is left alone.
    if (ba.m_addr && ba.m_n_bits % 8 != 0) ba.m_addr[ba.m_n_bits / 8] &= static_cast<u8>((1u << (ba.m_n_bits % 8)) - 1);
}

// Formats a single int with a printf-style format; the bool literal uses it.
std::string format_int(const char* format, int value) {
    std::string text;
    MEM_DETAIL::stl_raw_sprintf(text, format, value);
    return text;
}
}  // namespace

// ---- construction ----

TARVIK_PARAM::TARVIK_PARAM(TARVIK_INFO* algo, TARVIK_PARAM_TYPE type, bool is_static, bool is_abstract, std::string jstr)
    : m_type(type), m_jstr(std::move(jstr)), m_is_static(is_static), m_is_abstract(is_abstract) {
    TARVIK_ASSERT(algo);
    // Parameters made with an empty name, which includes every bit array, list, chain and
    // companion made below, take a name from TARVIK_DYN_JSTR instead.
    if (m_jstr.empty()) m_jstr = TARVIK_DYN_JSTR::get_instance()->alloc_jstr();
}

TARVIK_PARAM::~TARVIK_PARAM() {
    // Only these three types own heap memory. The union member read must match m_type, because the
    // same bytes hold the other types' values.
    switch (m_type) {
    case TARVIK_PARAM_TYPE_BOOL_ARRAY:
        delete[] m_value.m_content.m_ba.m_addr;
        break;
    case TARVIK_PARAM_TYPE_COMMANDS:
        delete m_value.m_content.m_cmds;
        break;
    case TARVIK_PARAM_TYPE_RESPONSES:
        delete m_value.m_content.m_resps;
        break;
    default:
        break;
    }
}

void TARVIK_PARAM::free(TARVIK_PARAM* p) {
    if (!p) return;
    // A registered parameter has m_info set and belongs to its TARVIK_INFO; freeing it here would
    // leave that owner with a dangling pointer.
    TARVIK_ASSERT(p->m_info == NULL);
    delete p;
}

TARVIK_PARAM* TARVIK_PARAM::alloc_dword(TARVIK_INFO* algo, u32 value, bool is_static, std::string jstr) {
    TARVIK_ASSERT(algo);
    // The type fixes which union member is valid; the value is written after construction, before
    // registration.
    TARVIK_PARAM* p = new TARVIK_PARAM(algo, TARVIK_PARAM_TYPE_DWORD, is_static, false, std::move(jstr));
    TARVIK_ASSERT(p);
    p->m_value.m_content.m_dword = value;
    return register_param(algo, p);
}

TARVIK_PARAM* TARVIK_PARAM::alloc_bool(TARVIK_INFO* algo, bool value, bool is_static, std::string jstr) {
    TARVIK_ASSERT(algo);
    TARVIK_PARAM* p = new TARVIK_PARAM(algo, TARVIK_PARAM_TYPE_BOOL, is_static, false, std::move(jstr));
    TARVIK_ASSERT(p);
    p->m_value.m_content.m_bool = value;
    return register_param(algo, p);
}

TARVIK_PARAM* TARVIK_PARAM::alloc_bool_array(TARVIK_INFO* algo, u32 n_bits, const u8* init, bool is_static) {
    TARVIK_ASSERT(algo);
    TARVIK_PARAM* p = new TARVIK_PARAM(algo, TARVIK_PARAM_TYPE_BOOL_ARRAY, is_static, false, "");
    TARVIK_ASSERT(p);
    // Guards p while its buffer is allocated, so a failing assertion there does not leak it. The
    // guard is released into register_param, which guards it again.
    PENDING_PARAM pending(p);
    TARVIK_BOOL_ARRAY& ba = p->m_value.m_content.m_ba;
    ba.m_n_bits = n_bits;
    if (n_bits > 0) {
        const size_t n_bytes = static_cast<size_t>(n_bytes_of(n_bits));
        // With 0 bits no buffer is allocated and m_addr stays null. The accessors below check for
        // 0 bits before using it.
        p->m_value.m_content.m_ba.m_addr = tarvik_alloc_zeroed(n_bytes);
        TARVIK_ASSERT(p->m_value.m_content.m_ba.m_addr);
        if (init) {
            // init must hold at least n_bytes bytes. A 10-bit array reads 2 bytes from it.
            std::memcpy(ba.m_addr, init, n_bytes);
            // The copied last byte may carry bits past n_bits; clearing them restores the zero-pad
            // rule.
            clear_pad_bits(ba);
        }
    }
    return register_param(algo, pending.release());
}

TARVIK_PARAM* TARVIK_PARAM::alloc_dword_list(TARVIK_INFO* algo, bool is_static) {
    TARVIK_ASSERT(algo);
    // Starts with an empty m_value_list; entries are added through get_value_list().
    TARVIK_PARAM* p = new TARVIK_PARAM(algo, TARVIK_PARAM_TYPE_DWORD_LIST, is_static, false, "");
    TARVIK_ASSERT(p);
    return register_param(algo, p);
}

// The push order is the index that companion() and the get_*_param getters use.
void TARVIK_PARAM::add_companion(TARVIK_PARAM* companion) { m_companions.push_back(companion); }

TARVIK_PARAM* TARVIK_PARAM::alloc_commands(TARVIK_INFO* algo, TARVIK_COMMANDS* cmds, bool is_static) {
    TARVIK_ASSERT(algo);
    u64 data_bits = 0;
    if (cmds) {
        // The capacity is checked for sign before it is widened to u64 and multiplied, so a
        // negative value cannot become a huge bit count.
        const i32 capacity = cmds->get_capacity();
        TARVIK_ASSERT(capacity >= 0);
        // The product is taken in 64 bits so the check below sees the true size before it is
        // narrowed to the u32 bit count.
        data_bits = u64{TARVIK_SDM_FIFO_WORD_BITS} * static_cast<u64>(capacity);
        TARVIK_PARAM_CHECK(data_bits <= 0xFFFFFFFFu, "34 * capacity fits in 32 bits");
    }
    TARVIK_PARAM* p = new TARVIK_PARAM(algo, TARVIK_PARAM_TYPE_COMMANDS, is_static, true, "");
    TARVIK_ASSERT(p);
    p->m_value.m_content.m_cmds = cmds;
    // The chain parameter is registered before its companions, so they follow it in registration
    // order.
    register_param(algo, p);
    p->add_companion(alloc_dword(algo, 0, is_static, ""));
    // Index 1, the data array, is sized to the whole chain capacity in bits. A null chain gives a
    // 0-bit array with no buffer.
    p->add_companion(alloc_bool_array(algo, static_cast<u32>(data_bits), nullptr, is_static));
    return p;
}

TARVIK_PARAM* TARVIK_PARAM::alloc_responses(TARVIK_INFO* algo, TARVIK_RESPONSES* resps, bool is_static) {
    TARVIK_ASSERT(algo);
    u64 data_bits = 0;
    if (resps) {
        // The product is taken in 64 bits as for commands; the two data arrays below share this
        // size.
        data_bits = u64{TARVIK_SDM_FIFO_WORD_BITS} * resps->get_capacity();
        TARVIK_PARAM_CHECK(data_bits <= 0xFFFFFFFFu, "34 * capacity fits in 32 bits");
    }
    TARVIK_PARAM* p = new TARVIK_PARAM(algo, TARVIK_PARAM_TYPE_RESPONSES, is_static, true, "");
    TARVIK_ASSERT(p);
    p->m_value.m_content.m_resps = resps;
    register_param(algo, p);
    p->add_companion(alloc_dword(algo, 0, is_static, ""));
    // Indices 1 and 2 are the expected-data and mask arrays, and indices 3 and 4 are the two
    // flags. The getters assume exactly this order.
    p->add_companion(alloc_bool_array(algo, static_cast<u32>(data_bits), nullptr, is_static));
    p->add_companion(alloc_bool_array(algo, static_cast<u32>(data_bits), nullptr, is_static));
    p->add_companion(alloc_bool(algo, false, is_static, ""));
    p->add_companion(alloc_bool(algo, false, is_static, ""));
    return p;
}

// ---- accessors ----

void TARVIK_PARAM::set_jstr(const std::string& jstr) {
    // The list renames while m_jstr still holds the old name, so it can find the entry under that
    // name. If rename fails, m_jstr is left unchanged.
    if (m_list) m_list->rename(this, jstr);
    m_jstr = jstr;
}

bool TARVIK_PARAM::get_bool() const {
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_BOOL);
    return m_value.m_content.m_bool;
}

void TARVIK_PARAM::set_bool(bool value) {
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_BOOL);
    m_value.m_content.m_bool = value;
}

TARVIK_BOOL_ARRAY TARVIK_PARAM::get_bool_array() const {
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY);
    return m_value.m_content.m_ba;
}

TARVIK_COMMANDS* TARVIK_PARAM::get_commands() const {
    // For any other type this returns null instead of asserting, so callers can use it as a test.
    return m_type == TARVIK_PARAM_TYPE_COMMANDS ? m_value.m_content.m_cmds : nullptr;
}

TARVIK_RESPONSES* TARVIK_PARAM::get_responses() const {
    return m_type == TARVIK_PARAM_TYPE_RESPONSES ? m_value.m_content.m_resps : nullptr;
}

TARVIK_PARAM* TARVIK_PARAM::companion(size_t index, TARVIK_PARAM_TYPE owner_type) const {
    // Asserting on the owner type stops, for example, get_data_param on a responses parameter from
    // returning that parameter's expected-data array.
    TARVIK_ASSERT(m_type == owner_type);
    TARVIK_ASSERT(index < m_companions.size());
    return m_companions[index];
}

TARVIK_PARAM* TARVIK_PARAM::get_count_param() const {
    // The count is index 0 for both owner types, so this is the one getter that accepts either.
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_COMMANDS || m_type == TARVIK_PARAM_TYPE_RESPONSES);
    return companion(0, m_type);
}
TARVIK_PARAM* TARVIK_PARAM::get_data_param() const { return companion(1, TARVIK_PARAM_TYPE_COMMANDS); }
TARVIK_PARAM* TARVIK_PARAM::get_expected_param() const { return companion(1, TARVIK_PARAM_TYPE_RESPONSES); }
TARVIK_PARAM* TARVIK_PARAM::get_mask_param() const { return companion(2, TARVIK_PARAM_TYPE_RESPONSES); }
TARVIK_PARAM* TARVIK_PARAM::get_second_flag_param() const { return companion(3, TARVIK_PARAM_TYPE_RESPONSES); }
TARVIK_PARAM* TARVIK_PARAM::get_ignore_length_param() const { return companion(4, TARVIK_PARAM_TYPE_RESPONSES); }

// ---- value access ----

u32 TARVIK_PARAM::get_dword(u32 index) const {
    switch (m_type) {
    case TARVIK_PARAM_TYPE_DWORD:
        TARVIK_ASSERT(index == 0);
        return m_value.m_content.m_dword;
    case TARVIK_PARAM_TYPE_DWORD_LIST:
        TARVIK_ASSERT(index < m_value_list.size());
        return m_value_list[index].m_value;
    case TARVIK_PARAM_TYPE_BOOL:
        TARVIK_ASSERT(index == 0);
        return m_value.m_content.m_bool ? 1 : 0;
    case TARVIK_PARAM_TYPE_BOOL_ARRAY: {
        const TARVIK_BOOL_ARRAY& ba = m_value.m_content.m_ba;
        // Word count is bits rounded up to 32: a 40-bit array has (40 + 31) / 32 = 2 words, so
        // only index 0 or 1 is valid.
        TARVIK_PARAM_CHECK(index < (u64{ba.m_n_bits} + 31) / 32, "index < ((m_value.m_content.m_ba.m_n_bits+31)/32)");
        // Read only the bytes that exist: the last word of an array may be partial.
        const u64 first = u64{index} * 4;
        const u64 n_bytes = n_bytes_of(ba.m_n_bits);
        u32 value = 0;
        // Assembles the word little-endian from up to four bytes and stops at the end of the
        // buffer. For 40 bits at index 1, first is 4, n_bytes is 5, and only byte 4 is read.
        for (u64 i = first; i < first + 4 && i < n_bytes; ++i) value |= static_cast<u32>(ba.m_addr[i]) << (8 * (i - first));
        const u64 n_word_bits = u64{ba.m_n_bits} - first * 8;
        // Masks off anything above the array's bits in a partial word: for 40 bits at index 1,
        // n_word_bits is 8 and the mask is 0xFF. A full word skips this, avoiding a 32-bit shift.
        if (n_word_bits < 32) value &= (u32{1} << n_word_bits) - 1;
        return value;
    }
    default:
        TARVIK_INTERNAL_ERROR("Found unsupported param type in get_dword function");
    }
}

void TARVIK_PARAM::set_dword(u32 value, u32 index) {
    // Unlike get_dword, a bool is not accepted here and reaches the internal error.
    switch (m_type) {
    case TARVIK_PARAM_TYPE_DWORD:
        TARVIK_ASSERT(index == 0);
        m_value.m_content.m_dword = value;
        return;
    case TARVIK_PARAM_TYPE_DWORD_LIST:
        TARVIK_ASSERT(index < m_value_list.size());
        m_value_list[index].m_value = value;
        return;
    case TARVIK_PARAM_TYPE_BOOL_ARRAY: {
        const TARVIK_BOOL_ARRAY& ba = m_value.m_content.m_ba;
        TARVIK_PARAM_CHECK(index < (u64{ba.m_n_bits} + 31) / 32, "index < ((m_value.m_content.m_ba.m_n_bits+31)/32)");
        const u64 first_bit = u64{index} * 32;
        // Writes at most the bits that exist. For 40 bits at index 1, first_bit is 32 and only the
        // low 8 bits of value are stored.
        const u64 n_word_bits = u64{ba.m_n_bits} - first_bit < 32 ? u64{ba.m_n_bits} - first_bit : 32;
        TARVIK_UTIL::put_bits(ba.m_addr, static_cast<u32>(first_bit), value, static_cast<u32>(n_word_bits));
        return;
    }
    default:
        TARVIK_INTERNAL_ERROR("Found unsupported param type in set_dword function");
    }
}

void TARVIK_PARAM::set_bool_array(const u8* value, u32 n_bits, u32 offset) {
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY && value);
    // The sum is taken in 64 bits so that a large offset cannot wrap past the check.
    TARVIK_PARAM_CHECK(u64{m_value.m_content.m_ba.m_n_bits} >= u64{n_bits} + offset,
                       "m_value.m_content.m_ba.m_n_bits >= (n_bits + offset)");
    // Zero bits return before copy_bits, so an empty array with a null buffer is never touched.
    if (n_bits == 0) return;
    TARVIK_UTIL::copy_bits(m_value.m_content.m_ba.m_addr, value, offset, 0, n_bits);
}

void TARVIK_PARAM::set_bool_array(bool value, u32 n_bits, u32 offset) {
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY && n_bits > 0);
    TARVIK_BOOL_ARRAY& ba = m_value.m_content.m_ba;
    const u64 end = u64{n_bits} + offset;
    // Growth happens only from empty. With n_bits 5 and offset 3, the array becomes 8 bits in 1
    // zeroed byte. A non-empty array that is too short is not grown and fails the check below.
    if (ba.m_n_bits == 0) {
        TARVIK_PARAM_CHECK(end <= 0xFFFFFFFFu, "n_bits + offset fits in 32 bits");
        delete[] ba.m_addr;
        ba.m_addr = nullptr;
        ba.m_n_bits = static_cast<u32>(end);
        ba.m_addr = tarvik_alloc_zeroed(static_cast<size_t>(n_bytes_of(end)));
        TARVIK_ASSERT(m_value.m_content.m_ba.m_addr);
    }
    // After the growth above, m_n_bits equals end, so this can only fail for an array that was
    // already non-empty.
    TARVIK_PARAM_CHECK(ba.m_n_bits == 0 || u64{ba.m_n_bits} >= end,
                       "m_value.m_content.m_ba.m_n_bits == 0 || m_value.m_content.m_ba.m_n_bits >= (n_bits + offset)");
    TARVIK_UTIL::set_bits(ba.m_addr, value, offset, n_bits);
}

void TARVIK_PARAM::assign(TARVIK_PARAM* s) {
    TARVIK_ASSERT(s);
    TARVIK_ASSERT(m_type == s->get_type());
    // Dword lists, commands and responses have no same-type copy and reach the internal error.
    switch (m_type) {
    case TARVIK_PARAM_TYPE_DWORD:
        m_value.m_content.m_dword = s->get_dword(0);
        return;
    case TARVIK_PARAM_TYPE_BOOL:
        m_value.m_content.m_bool = s->get_bool();
        return;
    case TARVIK_PARAM_TYPE_BOOL_ARRAY: {
        TARVIK_BOOL_ARRAY& d = m_value.m_content.m_ba;
        const TARVIK_BOOL_ARRAY& src = s->m_value.m_content.m_ba;
        // Copies min(destination, source) bits. Destination bits past the source's length keep
        // their old value.
        const u32 n = d.m_n_bits < src.m_n_bits ? d.m_n_bits : src.m_n_bits;
        if (n > 0) TARVIK_UTIL::copy_bits(d.m_addr, src.m_addr, 0, 0, n);
        return;
    }
    default:
        TARVIK_INTERNAL_ERROR("Found unsupported param type in get_dword function");
    }
}

void TARVIK_PARAM::assign(TARVIK_PARAM* s, u32 n_bits, u32 d_offset, u32 s_offset) {
    TARVIK_ASSERT(s);
    if (m_type == TARVIK_PARAM_TYPE_DWORD && s->get_type() == TARVIK_PARAM_TYPE_BOOL_ARRAY) {
        TARVIK_ASSERT(s_offset == 0);
        // Keeps the shifted field within the dword: for example, 4 bits at d_offset 8 fill bits 8
        // to 11.
        TARVIK_PARAM_CHECK(u64{n_bits} + d_offset <= 32, "n_bits + d_offset <= 32");
        const TARVIK_BOOL_ARRAY& src = s->m_value.m_content.m_ba;
        TARVIK_PARAM_CHECK(n_bits <= src.m_n_bits, "n_bits <= s->get_bool_array().m_n_bits");
        // get_bits is not called for 0 bits, so an empty source with a null buffer is not read.
        const u64 bits = n_bits ? TARVIK_UTIL::get_bits(src.m_addr, 0, n_bits) : 0;
        // The whole dword is replaced. Bits outside the copied field become zero rather than
        // keeping their old value.
        m_value.m_content.m_dword = static_cast<u32>(bits << d_offset);
        return;
    }
    if (m_type == TARVIK_PARAM_TYPE_COMMANDS && s->get_type() == TARVIK_PARAM_TYPE_DWORD) {
        TARVIK_COMMANDS* cmds = m_value.m_content.m_cmds;
        TARVIK_ASSERT(cmds);
        TARVIK_ASSERT(cmds->get_cmd_list()->size() == 1);
        TARVIK_SDM_COMMAND* cmd = &cmds->get_cmd_list()->front();
        TARVIK_ASSERT(cmd);
        // Argument word d_offset is word d_offset + 1, after the header.
        TARVIK_PARAM_CHECK(u64{d_offset} + 1 < cmd->get_words()->size(), "d_offset + 1 < cmd->get_words()->size()");
        TARVIK_PARAM_CHECK(u64{n_bits} + s_offset <= 32, "n_bits + s_offset <= 32");
        if (n_bits == 0) return;
        // When n_bits is 32, s_offset must be 0, and the mask is written out directly because
        // shifting a u32 by 32 is undefined. For 4 bits at s_offset 8, the field is 0xF00.
        const u32 field = n_bits == 32 ? 0xFFFFFFFFu : ((u32{1} << n_bits) - 1) << s_offset;
        u32& word = (*cmd->get_words())[d_offset + 1].word;
        // Only the field's bits change. Source bits shifted above the field are masked away, and
        // the rest of the word is kept.
        word = (word & ~field) | ((s->get_dword(0) << s_offset) & field);
        return;
    }
    TARVIK_INTERNAL_ERROR("Unsupported conversion in assign_param");
}

// ---- comparison ----

bool TARVIK_PARAM::compare_dword(TARVIK_PARAM* p, TARVIK_PARAM* m) const {
    TARVIK_ASSERT(p);
    TARVIK_ASSERT(m_type == p->get_type() && (m == NULL || (m_type == m->get_type())) && m_type == TARVIK_PARAM_TYPE_DWORD);
    // Without a mask, all 32 bits must be equal. With a mask of 0xFF, for example, 0x1234 and
    // 0x5634 compare equal.
    if (!m) return m_value.m_content.m_dword == p->get_dword(0);
    const u32 mask = m->get_dword(0);
    return (m_value.m_content.m_dword & mask) == (p->get_dword(0) & mask);
}

bool TARVIK_PARAM::compare_bool(TARVIK_PARAM* p) const {
    TARVIK_ASSERT(p);
    TARVIK_ASSERT(m_type == p->get_type() && m_type == TARVIK_PARAM_TYPE_BOOL);
    return m_value.m_content.m_bool == p->m_value.m_content.m_bool;
}

bool TARVIK_PARAM::compare_bool_array(TARVIK_PARAM* p, TARVIK_PARAM* m) const {
    TARVIK_ASSERT(p);
    // Masked comparison is rejected by assertion, not ignored.
    TARVIK_ASSERT(m_type == p->get_type() && m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY && m == NULL);
    const TARVIK_BOOL_ARRAY& a = m_value.m_content.m_ba;
    const TARVIK_BOOL_ARRAY& b = p->m_value.m_content.m_ba;
    if (a.m_n_bits != b.m_n_bits) return false;
    if (a.m_n_bits == 0) return true;
    // Comparing whole bytes is exact only because pad bits beyond m_n_bits are kept zero in both
    // arrays.
    return std::memcmp(a.m_addr, b.m_addr, static_cast<size_t>(n_bytes_of(a.m_n_bits))) == 0;
}

bool TARVIK_PARAM::compare_dword_list(TARVIK_PARAM* p, TARVIK_PARAM* m) const {
    TARVIK_ASSERT(p && m);
    TARVIK_ASSERT(m_type == p->get_type() && m_type == m->get_type() && m_type == TARVIK_PARAM_TYPE_DWORD_LIST && m != NULL);
    return false;
}

// ---- JAM text ----

std::string TARVIK_PARAM::to_jam_format() const {
    // Commands and responses parameters have no JAM text of their own and fall to the default.
    switch (m_type) {
    case TARVIK_PARAM_TYPE_DWORD:
        return dword_to_jam_format();
    case TARVIK_PARAM_TYPE_BOOL:
        return bool_to_jam_format();
    case TARVIK_PARAM_TYPE_BOOL_ARRAY:
        return bool_array_to_jam_format();
    case TARVIK_PARAM_TYPE_DWORD_LIST:
        return dword_list_to_jam_format();
    default:
        TARVIK_INTERNAL_ERROR("Found unsupported param type in to_jam_format function");
    }
}

std::string TARVIK_PARAM::dword_to_jam_format() const {
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_DWORD);
    // A non-static value prints as its variable name, whatever value it currently holds.
    if (!m_is_static) return m_jstr;
    return TARVIK_UTIL::to_jam_integer(m_value.m_content.m_dword);
}

std::string TARVIK_PARAM::bool_to_jam_format() const {
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_BOOL);
    if (!m_is_static) return m_jstr;
    return format_int("%d", m_value.m_content.m_bool ? 1 : 0);
}

std::string TARVIK_PARAM::bool_array_to_jam_format() const {
    TARVIK_ASSERT(m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY);
    const TARVIK_BOOL_ARRAY& ba = m_value.m_content.m_ba;
    std::string text;
    if (m_is_static)
        MEM_DETAIL::stl_raw_sprintf(text, "$%s", TARVIK_UTIL::bytes_to_hex_string(ba.m_addr, ba.m_n_bits, 0).c_str());
    else  // the top index in 64 bits: arrays of 2^31 bits or more stay positive
        text = m_jstr + "[" + std::to_string(static_cast<i64>(ba.m_n_bits) - 1) + "..0]";
    return text;
}

std::string TARVIK_PARAM::dword_list_to_jam_format() const {
    TARVIK_INTERNAL_ERROR("dword_list_to_jam_format is not support");
}
