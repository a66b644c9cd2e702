// Typed operands of the operation interface. One parameter object serves every back-end: the
// hardware back-end reads and writes its value, the JAM writer prints it as a literal when it is
// static or by its short program name (jstr) otherwise.
#pragma once
#include <string>
#include <vector>

#include "tarvik_defs.h"

class TARVIK_COMMANDS;
class TARVIK_RESPONSES;
class TARVIK_INFO;
class TARVIK_PARAM_LIST;

enum TARVIK_PARAM_TYPE : u32 {
    TARVIK_PARAM_TYPE_DWORD = 0,
    TARVIK_PARAM_TYPE_DWORD_LIST = 1,
    TARVIK_PARAM_TYPE_BOOL = 2,
    TARVIK_PARAM_TYPE_BOOL_ARRAY = 3,
    TARVIK_PARAM_TYPE_COMMANDS = 4,
    TARVIK_PARAM_TYPE_RESPONSES = 5,
};

// Bit i is bit (i mod 8) of byte (i div 8). Bits past m_n_bits in the last byte are kept zero.
struct TARVIK_BOOL_ARRAY {
    u8* m_addr = nullptr;
    u32 m_n_bits = 0;
};

// One entry of a dword list.
struct TARVIK_PARAM_VALUE {
    u32 m_value = 0;
    TARVIK_PARAM_VALUE() = default;
    TARVIK_PARAM_VALUE(u32 value) : m_value(value) {}
};

union TARVIK_PARAM_CONTENT {
    TARVIK_BOOL_ARRAY m_ba = {};
    u32 m_dword;
    bool m_bool;
    TARVIK_COMMANDS* m_cmds;
    TARVIK_RESPONSES* m_resps;
};

struct TARVIK_PARAM_DATA {
    TARVIK_PARAM_CONTENT m_content;
};

// Parameters are made only through the alloc_ functions, which register them with the
// algorithm's TARVIK_INFO; that TARVIK_INFO frees them. The alloc_ functions take the algorithm
// (any object whose get_info() gives its TARVIK_INFO*) or the TARVIK_INFO itself. A parameter is
// not copyable: hand out pointers.
class TARVIK_EXPORT TARVIK_PARAM {
public:
    static TARVIK_PARAM* alloc_dword(TARVIK_INFO* algo, u32 value, bool is_static, std::string jstr);
    static TARVIK_PARAM* alloc_bool(TARVIK_INFO* algo, bool value, bool is_static, std::string jstr);
    // A zero-filled buffer of (n_bits+7)/8 bytes (none for 0 bits), into which as many bytes of
    // init are copied when it is given.
    static TARVIK_PARAM* alloc_bool_array(TARVIK_INFO* algo, u32 n_bits, const u8* init, bool is_static);
    static TARVIK_PARAM* alloc_dword_list(TARVIK_INFO* algo, bool is_static);
    // The parameter takes ownership of the chain (which may be null) and frees it. A commands
    // parameter comes with a count and a data companion, a responses parameter with a count, an
    // expected-data, a mask and two flag companions, all registered right after it.
    static TARVIK_PARAM* alloc_commands(TARVIK_INFO* algo, TARVIK_COMMANDS* cmds, bool is_static);
    static TARVIK_PARAM* alloc_responses(TARVIK_INFO* algo, TARVIK_RESPONSES* resps, bool is_static);

    template <typename ALGO>
    static TARVIK_PARAM* alloc_dword(ALGO* algo, u32 value, bool is_static, std::string jstr) {
        return alloc_dword(info_of(algo), value, is_static, std::move(jstr));
    }
    template <typename ALGO>
    static TARVIK_PARAM* alloc_bool(ALGO* algo, bool value, bool is_static, std::string jstr) {
        return alloc_bool(info_of(algo), value, is_static, std::move(jstr));
    }
    template <typename ALGO>
    static TARVIK_PARAM* alloc_bool_array(ALGO* algo, u32 n_bits, const u8* init, bool is_static) {
        return alloc_bool_array(info_of(algo), n_bits, init, is_static);
    }
    template <typename ALGO>
    static TARVIK_PARAM* alloc_dword_list(ALGO* algo, bool is_static) {
        return alloc_dword_list(info_of(algo), is_static);
    }
    template <typename ALGO>
    static TARVIK_PARAM* alloc_commands(ALGO* algo, TARVIK_COMMANDS* cmds, bool is_static) {
        return alloc_commands(info_of(algo), cmds, is_static);
    }
    template <typename ALGO>
    static TARVIK_PARAM* alloc_responses(ALGO* algo, TARVIK_RESPONSES* resps, bool is_static) {
        return alloc_responses(info_of(algo), resps, is_static);
    }

    // Destroys a parameter that no TARVIK_INFO holds (a registered one is its TARVIK_INFO's to
    // free); null is ignored.
    static void free(TARVIK_PARAM* p);

    TARVIK_PARAM(const TARVIK_PARAM&) = delete;
    TARVIK_PARAM& operator=(const TARVIK_PARAM&) = delete;

    TARVIK_PARAM_TYPE get_type() const { return m_type; }
    bool is_dword() const { return m_type == TARVIK_PARAM_TYPE_DWORD; }
    bool is_dword_list() const { return m_type == TARVIK_PARAM_TYPE_DWORD_LIST; }
    bool is_bool() const { return m_type == TARVIK_PARAM_TYPE_BOOL; }
    bool is_bool_array() const { return m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY; }
    bool is_commands() const { return m_type == TARVIK_PARAM_TYPE_COMMANDS; }
    bool is_responses() const { return m_type == TARVIK_PARAM_TYPE_RESPONSES; }
    bool is_static() const { return m_is_static; }
    void set_static(bool value) { m_is_static = value; }
    bool is_abstract() const { return m_is_abstract; }
    bool is_exclude() const { return m_is_exclude; }
    void set_exclude(bool value) { m_is_exclude = value; }

    const std::string& get_jstr() const { return m_jstr; }
    // Renames the parameter; the list it is registered in follows, and a name that another
    // parameter of that list already has is an internal error.
    void set_jstr(const std::string& jstr);

    bool get_bool() const;
    void set_bool(bool value);
    // A copy of the array record; the buffer stays the parameter's.
    TARVIK_BOOL_ARRAY get_bool_array() const;
    TARVIK_COMMANDS* get_commands() const;
    TARVIK_RESPONSES* get_responses() const;
    std::vector<TARVIK_PARAM_VALUE>* get_value_list() { return &m_value_list; }
    const std::vector<TARVIK_PARAM_VALUE>* get_value_list() const { return &m_value_list; }

    // Companions of a commands parameter: count, data. Of a responses parameter: count,
    // expected data, mask, second flag, ignore-length flag.
    const std::vector<TARVIK_PARAM*>& get_companions() const { return m_companions; }
    TARVIK_PARAM* get_count_param() const;
    TARVIK_PARAM* get_data_param() const;           // commands
    TARVIK_PARAM* get_expected_param() const;       // responses
    TARVIK_PARAM* get_mask_param() const;           // responses
    TARVIK_PARAM* get_second_flag_param() const;    // responses
    TARVIK_PARAM* get_ignore_length_param() const;  // responses

    // dword: index 0; dword list: entry index; bool: 0 or 1; bit array: bits 32*index upward
    // (a partial last word holds only the bits that exist, zeros above). Without an index, the
    // value of a dword or the first word of the others.
    u32 get_dword(u32 index = 0) const;
    void set_dword(u32 value, u32 index);
    // Copies n_bits bits from bit 0 of value to bit offset of the array.
    void set_bool_array(const u8* value, u32 n_bits, u32 offset);
    // Sets or clears n_bits bits from offset; an empty array first grows to n_bits + offset bits.
    void set_bool_array(bool value, u32 n_bits, u32 offset);

    // Same-type copy of the value (a bit array copies as many bits as both have).
    void assign(TARVIK_PARAM* s);
    // Two conversions: into a dword from a bit array (n_bits bits from bit 0 of s to bit d_offset,
    // s_offset 0), and into argument word d_offset of a one-command chain from a dword (n_bits
    // bits from bit 0 of s to bit s_offset, the word's other bits kept).
    void assign(TARVIK_PARAM* s, u32 n_bits, u32 d_offset, u32 s_offset);

    // With a mask: (own & m) == (p & m).
    bool compare_dword(TARVIK_PARAM* p, TARVIK_PARAM* m) const;
    bool compare_bool(TARVIK_PARAM* p) const;
    // False when the bit counts differ; masks are not supported.
    bool compare_bool_array(TARVIK_PARAM* p, TARVIK_PARAM* m) const;
    // Checks the three types and compares nothing: always false. Nothing calls it; the masked
    // list match is TARVIK_UTIL::match_dword_list.
    bool compare_dword_list(TARVIK_PARAM* p, TARVIK_PARAM* m) const;

    // The JAM text of the value: a literal when static, else the jstr.
    std::string to_jam_format() const;

private:
    friend class TARVIK_INFO;
    friend class TARVIK_PARAM_LIST;

    TARVIK_PARAM(TARVIK_INFO* algo, TARVIK_PARAM_TYPE type, bool is_static, bool is_abstract, std::string jstr);
    ~TARVIK_PARAM();

    template <typename ALGO>
    static TARVIK_INFO* info_of(ALGO* algo) {
        return algo ? algo->get_info() : nullptr;
    }
    void add_companion(TARVIK_PARAM* companion);
    TARVIK_PARAM* companion(size_t index, TARVIK_PARAM_TYPE owner_type) const;

    std::string dword_to_jam_format() const;
    std::string bool_to_jam_format() const;
    std::string bool_array_to_jam_format() const;
    std::string dword_list_to_jam_format() const;

    TARVIK_PARAM_TYPE m_type = TARVIK_PARAM_TYPE_DWORD;
    std::string m_jstr;
    bool m_is_static = false;
    bool m_is_abstract = false;
    bool m_is_exclude = false;
    TARVIK_PARAM_DATA m_value;
    std::vector<TARVIK_PARAM_VALUE> m_value_list;
    std::vector<TARVIK_PARAM*> m_companions;
    // Where the parameter is registered: its owner, and the list whose name index holds it.
    TARVIK_INFO* m_info = nullptr;
    TARVIK_PARAM_LIST* m_list = nullptr;
};
