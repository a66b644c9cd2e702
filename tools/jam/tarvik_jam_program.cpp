#include "tarvik_jam_program.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "drv_partdb.h"
#include "drv_scanengine.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_info.h"
#include "tarvik_param.h"
#include "cmx_settings.h"
#include "prg_flashcat.h"
#include "prg_shared.h"

namespace {

// Where the data starts in the stream buffer of a program for device `target` of a chain of `n`:
// after room for the bits of the devices between the target and TDO and for the 64-bit prefix.
u32 stream_data_offset(u32 n, u32 target) { return ((n - target - 1) + 64 + 7) / 8 * 8; }

// The most bytes the stream buffer, one Boolean array of at most 2^31 - 1 bits, takes: the data
// rounded up to whole words, the prefix, one spare byte and the other devices' bits.
u64 stream_max_bytes(u32 n, u32 target) { return (0x7FFFFFFFu - stream_data_offset(n, target) - 72 - n) / 8 / 4 * 4; }

// Makes a recorded procedure the active one for a scope and gives the object's procedure back
// afterwards, also when the engine's procedure does not return normally.
class ACTIVE_PROC {
public:
    ACTIVE_PROC(TARVIK_INFO* info, TARVIK_INFO_PROC* proc) : m_info(info), m_root(info->get_active_proc()) {
        m_info->clear_active_proc();
        m_info->set_active_proc(proc);
    }
    ~ACTIVE_PROC() {
        m_info->clear_active_proc();
        if (m_root) m_info->set_active_proc(m_root);
    }
    ACTIVE_PROC(const ACTIVE_PROC&) = delete;
    ACTIVE_PROC& operator=(const ACTIVE_PROC&) = delete;

private:
    TARVIK_INFO* m_info = nullptr;
    TARVIK_INFO_PROC* m_root = nullptr;
};

// Sends a stream's text to another buffer for a scope.
class REDIRECT {
public:
    REDIRECT(std::ostream& stream, std::streambuf* buffer) : m_stream(stream), m_saved(stream.rdbuf(buffer)) {}
    ~REDIRECT() { m_stream.rdbuf(m_saved); }
    REDIRECT(const REDIRECT&) = delete;
    REDIRECT& operator=(const REDIRECT&) = delete;

private:
    std::ostream& m_stream;
    std::streambuf* m_saved = nullptr;
};

const char* type_name(TARVIK_PARAM_TYPE type) {
    switch (type) {
    case TARVIK_PARAM_TYPE_DWORD:
        return "DWORD";
    case TARVIK_PARAM_TYPE_DWORD_LIST:
        return "DWORD_LIST";
    case TARVIK_PARAM_TYPE_BOOL:
        return "BOOL";
    case TARVIK_PARAM_TYPE_BOOL_ARRAY:
        return "BOOL_ARRAY";
    case TARVIK_PARAM_TYPE_COMMANDS:
        return "COMMANDS";
    case TARVIK_PARAM_TYPE_RESPONSES:
        return "RESPONSES";
    }
    return "UNKNOWN";
}

// Bits of a variable the host declares: a dword list counts entries, the buffers' own parameters
// carry nothing (their companions are the variables).
u32 size_of(const TARVIK_PARAM* p) {
    switch (p->get_type()) {
    case TARVIK_PARAM_TYPE_DWORD:
        return 32;
    case TARVIK_PARAM_TYPE_BOOL:
        return 1;
    case TARVIK_PARAM_TYPE_BOOL_ARRAY:
        return p->get_bool_array().m_n_bits;
    case TARVIK_PARAM_TYPE_DWORD_LIST:
        return static_cast<u32>(p->get_value_list()->size());
    default:
        return 0;
    }
}

std::string static_value(const TARVIK_PARAM* p) {
    if (!p->is_static()) return "-";
    switch (p->get_type()) {
    case TARVIK_PARAM_TYPE_DWORD:
    case TARVIK_PARAM_TYPE_BOOL:
    case TARVIK_PARAM_TYPE_BOOL_ARRAY:
        return p->to_jam_format();
    case TARVIK_PARAM_TYPE_DWORD_LIST: {
        std::string values;
        for (const TARVIK_PARAM_VALUE& v : *p->get_value_list())
            values += (values.empty() ? "" : ",") + std::to_string(static_cast<i32>(v.m_value));
        return values.empty() ? "-" : values;
    }
    default:
        return "-";
    }
}

void list_params(std::ostream& out, const std::string& owner, const std::vector<TARVIK_PARAM*>& params) {
    for (const TARVIK_PARAM* p : params)
        out << "' PARAM " << owner << ' ' << p->get_jstr() << ' ' << type_name(p->get_type()) << ' ' << size_of(p)
            << ' ' << static_value(p) << " EXCLUDE " << (p->is_exclude() ? 1 : 0) << '\n';
}

void list_proc(std::ostream& out, const TARVIK_INFO_PROC* proc, const std::string& parent) {
    out << "' PROC " << proc->get_jstr() << ' ' << proc->get_name() << ' ' << parent << " INPUTS";
    for (const TARVIK_PARAM* p : proc->get_input_param_list()) out << ' ' << p->get_jstr();
    out << '\n';
    for (const JSTR_MAP_ELEMENT& api : proc->get_api_list()) {
        const std::string name = api.jstr.empty() ? TARVIK_DYN_JSTR::get_instance()->find_jstr(
                                                        TARVIK_JSTR_PREFIX::DO_UNI_API + api.key, false)
                                                  : api.jstr;
        out << "' API " << proc->get_jstr() << ' ' << api.key << ' ' << name << '\n';
    }
    list_params(out, proc->get_jstr(), proc->get_local_param_list());
    for (const TARVIK_INFO_PROC* child : proc->get_proc_list()) list_proc(out, child, proc->get_jstr());
}

// The records, one comment line each:
//   ' OBJECT <object name> <object jstr> <key> <action>
//   ' PROC <jstr> <name> <parent jstr or -> INPUTS <jstr>...     every node of the procedure tree
//   ' API <procedure jstr> <operation> <procedure it calls>
//   ' ACTION <action> <procedure jstr>
//   ' OPTIONAL <action> <flag>
//   ' PARAM <owner jstr or -> <jstr> <type> <bits> <static value or -> EXCLUDE <0 or 1>
//   ' JSTR <key> <jstr>                                           the registry's dynamic names
void list_records(std::ostream& out, const TARVIK_INFO* info) {
    out << "' RECORDS\n";
    out << "' OBJECT " << info->get_object_name() << ' ' << info->get_object_jstr() << ' ' << info->get_key() << ' '
        << info->get_action_name() << '\n';
    if (info->get_active_proc()) list_proc(out, info->get_active_proc(), "-");
    for (const auto& action : info->get_action_to_proc_map())
        out << "' ACTION " << action.first << ' ' << action.second << '\n';
    for (const auto& action : info->get_action_to_optional_flag_map())
        for (const std::string& flag : action.second) out << "' OPTIONAL " << action.first << ' ' << flag << '\n';
    list_params(out, "-", info->get_param_list());
    for (const JSTR_MAP_ELEMENT& row : TARVIK_DYN_JSTR::get_instance()->get_dynamic_table())
        out << "' JSTR " << row.key << ' ' << row.jstr << '\n';
}

// ---------------------------------------------------------------------------------------------
// The whole program

// "$" and exactly ceil(n/4) hexadecimal digits of the first n bits of `bytes`, the highest first.
void write_bits_hex(std::ostream& out, const u8* bytes, u64 n_bits) {
    static const char digits[] = "0123456789ABCDEF";
    out << '$';
    const u64 n_digits = (n_bits + 3) / 4;
    std::string chunk;
    chunk.reserve(1 << 16);
    for (u64 d = n_digits; d-- > 0;) {
        u32 nibble = bytes ? (bytes[d / 2] >> ((d % 2) * 4)) & 0xF : 0;
        // Bits past n_bits in the top digit stay zero.
        const u64 first_bit = d * 4;
        if (first_bit + 4 > n_bits) nibble &= (1u << (n_bits - first_bit)) - 1;
        chunk.push_back(digits[nibble]);
        if (chunk.size() == chunk.capacity()) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// Key and fuse data leave no copy behind in freed memory.
void wipe(std::vector<u8>& bytes) {
    volatile u8* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

std::string int_text(u32 value) { return std::to_string(static_cast<i32>(value)); }

// A Boolean array of n bits (at least one) with the given bytes (null: zeros).
void declare_bits(std::ostream& out, const std::string& name, const u8* bytes, u64 n_bits) {
    if (n_bits == 0) n_bits = 1;
    out << "BOOLEAN " << name << '[' << n_bits << "] = ";
    write_bits_hex(out, bytes, n_bits);
    out << ";\n";
}

// An integer array (at least one entry).
void declare_ints(std::ostream& out, const std::string& name, std::vector<u32> values) {
    if (values.empty()) values.push_back(0);
    out << "INTEGER " << name << '[' << values.size() << "] = ";
    for (size_t n = 0; n < values.size(); ++n) out << (n ? ", " : "") << int_text(values[n]);
    out << ";\n";
}

// The names the library declares, read from its own DATA block.
std::set<std::string> library_names() {
    std::set<std::string> names;
    std::istringstream text(tarvik_jam_library_text());
    std::string line;
    while (std::getline(text, line)) {
        for (const char* kind : {"INTEGER ", "BOOLEAN "}) {
            if (line.rfind(kind, 0) != 0) continue;
            size_t b = std::strlen(kind), e = b;
            while (e < line.size() && (std::isalnum(static_cast<unsigned char>(line[e])) || line[e] == '_')) ++e;
            names.insert(line.substr(b, e - b));
        }
    }
    return names;
}

// The procedures a body calls, once each, in order.
std::vector<std::string> calls_of(const std::string& body) {
    std::vector<std::string> calls;
    for (size_t at = body.find("CALL "); at != std::string::npos; at = body.find("CALL ", at + 5)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(body[at - 1])) || body[at - 1] == '_')) continue;
        size_t b = at + 5, e = b;
        while (e < body.size() && (std::isalnum(static_cast<unsigned char>(body[e])) || body[e] == '_')) ++e;
        const std::string name = body.substr(b, e - b);
        if (!name.empty() && std::find(calls.begin(), calls.end(), name) == calls.end()) calls.push_back(name);
    }
    return calls;
}

// What the host's data block gives the library about the chain, the target and its data.
class HOST_DATA {
public:
    // `key_data`: the program's fuse data is the element's key (a key engine's program reads it
    // where a fuse engine's reads the bank rows).
    HOST_DATA(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, bool key_data)
        : m_elements(*elements), m_target(device_index), m_key_data(key_data) {}

    // Everything but the element's data arrays comes first; `bitstream` adds the bitstream, which
    // only a program that streams it reads.
    void write(std::ostream& out, bool bitstream, bool flash_stream) const {
        const u32 n = static_cast<u32>(m_elements.size());
        TARVIK_ELEMENT* const target = m_elements.at(m_target);
        out << "DATA TARVIK_HOST;\n";
        out << "INTEGER V0 = " << n << ";\n";
        out << "INTEGER V439 = " << (n - m_target - 1) << ";\n";
        out << "INTEGER TL_NDEV = " << n << ";\n";

        // The chain's instruction register: every other device in BYPASS (all ones).
        const std::vector<u32> ir_lengths = instruction_register_lengths();
        u32 ir_total = 0, ir_at = 0;
        for (u32 k = 0; k < n; ++k) {
            if (k > m_target) ir_at += ir_lengths[k];
            ir_total += ir_lengths[k];
        }
        const u32 ir_length = ir_lengths[m_target];
        out << "INTEGER TL_IRLEN = " << ir_length << ";\n";
        out << "INTEGER TL_IRTOTAL = " << ir_total << ";\n";
        out << "INTEGER TL_IRAT = " << ir_at << ";\n";
        const std::vector<u8> ones((ir_total + 7) / 8, 0xFF);
        declare_bits(out, "TL_IRFILL", ones.data(), ir_total);
        const auto opcode = [&](const char* name, u32 index, u32 fallback) {
            const u32 value = opcode_of(m_target, index, fallback, ir_length);
            const u8 bytes[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
            declare_bits(out, name, bytes, ir_length);
        };
        opcode("TL_OP_PROGRAM", JAPI_INSTR_PROGRAM, JAPI_INSTR_BYPASS);
        opcode("TL_OP_STATUS", JAPI_INSTR_PROGRAM_STATUS, JAPI_INSTR_BYPASS);
        write_identities(out, ir_lengths);

        // The identity the target must show when the program names none.
        TARVIK_JTAG_INFO* const info = target->get_jtag_info();
        TARVIK_IDCODE id{target->get_dev_idcode(), 0xFFFFFFFFu};
        if (info->n_idcodes(false) > 0) id = info->idcode(0, false);
        TARVIK_IDCODE sub = id;
        if (info->n_idcodes(true) > 0) sub = info->idcode(0, true);
        out << "INTEGER TL_IDCODE = " << int_text(id.value) << ";\n";
        out << "INTEGER TL_IDMASK = " << int_text(id.mask) << ";\n";
        out << "INTEGER TL_SUBIDCODE = " << int_text(sub.value) << ";\n";
        out << "INTEGER TL_SUBIDMASK = " << int_text(sub.mask) << ";\n";
        // The hardware run's wait between program-data blocks, from the same setting (a negative
        // one is no wait the hardware run knows: it takes the default there).
        const int polling_us = cfg_get_int_value("pgm_qv_prog_polling_us", 1000);
        out << "INTEGER TL_POLL_US = " << (polling_us >= 0 ? polling_us : 1000) << ";\n";

        // Buffers of the program-data stream: the data starts at TL_BVO, after room for the bits
        // of the devices between the target and TDO and for the 64-bit prefix; after it one spare
        // byte and the bits of the devices before the target.
        const u32 bvo = data_offset();
        out << "INTEGER TL_BVO = " << bvo << ";\n";
        const u8* bv = target->get_bv();
        u64 bv_size = bitstream && bv ? target->get_bv_size() : 0;
        const u64 total = (bv_size + 3) & ~u64{3};
        const u64 bv_bits = bvo + 8 * (total + 1) + 8 * ((n + 7) / 8);
        // The host refuses a larger bitstream before writing anything (too_large).
        if (bv_size > max_bitstream_bytes()) TARVIK_INTERNAL_ERROR("The bitstream is too large for a JAM program");
        out << "INTEGER TL_BV_SIZE = " << bv_size << ";\n";
        const int max_block = cfg_get_int_value("pgm_qv_max_prog_block_size", 0);
        out << "INTEGER TL_PMAXSET = " << (max_block > 0 ? max_block : 0) << ";\n";
        out << "INTEGER TL_PFULL = " << (cfg_is_on("pgm_qv_enable_send_full_prog_data", false) != 0 ? 1 : 0) << ";\n";
        if (bv_size > 0) {
            // Byte-aligned: the data bytes at bvo / 8.
            out << "BOOLEAN TL_BV[" << bv_bits << "] = $";
            const u64 n_bytes = bv_bits / 8;
            const u64 first = bvo / 8;
            static const char digits[] = "0123456789ABCDEF";
            std::string chunk;
            chunk.reserve(1 << 20);
            for (u64 b = n_bytes; b-- > 0;) {
                const u8 byte = b >= first && b - first < bv_size ? bv[b - first] : 0;
                chunk.push_back(digits[byte >> 4]);
                chunk.push_back(digits[byte & 0xF]);
                if (chunk.size() + 2 > chunk.capacity()) {
                    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                    chunk.clear();
                }
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out << ";\n";
        } else {
            declare_bits(out, "TL_BV", nullptr, 8);
        }
        const u64 fbuf_bits = flash_stream ? bvo + 524352 + 8 * ((n + 7) / 8) + 64 : 8;
        declare_bits(out, "TL_FBUF", nullptr, fbuf_bits);

        // The steps the element asks for, which the flash engines' programs test by these names.
        const u32 ops = target->get_flags();
        out << "BOOLEAN V102 = " << ((ops & TARVIK_DB_F_OP_ERASE) ? 1 : 0) << ";\n";
        out << "BOOLEAN V100 = " << ((ops & TARVIK_DB_F_OP_BLANKCHECK) ? 1 : 0) << ";\n";
        out << "BOOLEAN V103 = " << ((ops & TARVIK_DB_F_OP_PROGRAM) ? 1 : 0) << ";\n";
        out << "BOOLEAN V108 = " << ((ops & TARVIK_DB_F_OP_VERIFY) ? 1 : 0) << ";\n";
        write_flash(out);
        write_fuses(out);
        out << "ENDDATA;\n";
    }

    // Why the element's bitstream (when the program streams it) or its flash data cannot be
    // written, or empty.
    std::string too_large(bool bitstream) const {
        TARVIK_ELEMENT* const target = m_elements.at(m_target);
        if (!bitstream || !target->get_bv()) return flash_too_large();
        const std::string refused =
            tarvik_jam_bitstream_refusal(target->get_bv_size(), static_cast<u32>(m_elements.size()), m_target);
        return refused.empty() ? flash_too_large() : refused;
    }

private:
    // Each device's instruction register: another device's as long as the host's chain has it,
    // the target's as its instructions are.
    std::vector<u32> instruction_register_lengths() const {
        std::vector<u32> lengths;
        for (u32 k = 0; k < m_elements.size(); ++k) {
            const u32 chain_length = m_elements[k]->get_jtag_info()->get_ir_length();
            lengths.push_back(k != m_target && chain_length > 0
                                  ? chain_length
                                  : m_elements[k]->get_effective_ir_length(JAPI_INSTR_SDM_COMMAND));
        }
        return lengths;
    }

    // The opcode of instruction `index` of device k (`fallback`'s without it; BYPASS without
    // either), cut to its register, as the device decodes it.
    u32 opcode_of(u32 k, u32 index, u32 fallback, u32 length) const {
        const PGMDEV_JTAG_INSTR* entry = m_elements[k]->get_jtag_instr_entry(index);
        if (!entry || entry->ir_length == 0) entry = m_elements[k]->get_jtag_instr_entry(fallback);
        u32 value = entry && entry->ir_length > 0 ? entry->opcode : 0xFFFFFFFFu;
        if (length < 32) value &= (1u << length) - 1;
        return value;
    }

    bool has_instruction(u32 k, u32 index) const {
        const PGMDEV_JTAG_INSTR* const entry = m_elements[k]->get_jtag_instr_entry(index);
        return entry && entry->ir_length > 0;
    }

    // The identities the program reads. By position from the far end of the chain (V439's
    // numbering), for reading one device's IDCODE: where its instruction register sits in an IR
    // scan (TL_DEV_IRAT), its length, and its IDCODE and SUBDEVICEID opcodes (TL_DEV_HASID 0: it
    // has no IDCODE instruction). By device, in the host's order, for the chain check every
    // program makes first: the IR scans of TL_CHK_IRLEN bits, all ones first (TL_CHK_IRONES: BYPASS
    // for every device, whatever the chain's layout), then 32 ones ahead of the bits that put every
    // device with an IDCODE instruction on it and the others in BYPASS (TL_CHK_IR), and what the
    // first must read under its mask (TL_CHK_IREXP, TL_CHK_IRMASK): each device's
    // capture with the 01 JTAG fixes in its two low bits (its one bit on a 1-bit register), then
    // the 32 ones whole. A device of another length anywhere, with an IDCODE instruction or
    // without, moves every capture nearer TDI and the ones; on a chain with more bits the ones
    // reach the device nearest TDO first, which then sits in BYPASS rather than decoding what
    // its neighbours captured. A register longer than the host was told whose extra capture bits
    // are ones passes for the ones, so a second all-ones scan 32 bits longer shifts a 0 in first
    // (TL_CHK_IRLTDI) and expects it right after the last device (TL_CHK_IRLEXP, under the
    // longer TL_CHK_IRMASK); the ones behind it still leave every device in BYPASS. With every
    // device in BYPASS, the data scan between them shows a 0 per device ahead of 32 ones
    // (TL_CHK_BYEXP), which counts a device more whose 1-bit register's capture passed for one of
    // the ones. Then the bit of the DR capture where each code starts (-1: in BYPASS, not
    // checked), and the codes the host knows for it, any of which it may show under its mask
    // (TL_CHK_FIRST, TL_CHK_CNT into TL_CHK_VAL and TL_CHK_MASK); the DR scan reaches 32 bits past
    // the last device, where the ones shifted in must come out again.
    void write_identities(std::ostream& out, const std::vector<u32>& ir_lengths) const {
        const u32 n = static_cast<u32>(m_elements.size());
        std::vector<u32> irat(n), irlen(n), idop(n), subop(n), hasid(n);
        std::vector<u32> check_at(n), first(n), count(n), values, masks;
        u32 ir_total = 0, dr_total = 0;
        for (u32 k = 0; k < n; ++k) ir_total += ir_lengths[k];
        const u32 lead = 32, ir_check = lead + ir_total, ir_measure = ir_check + 32;
        std::vector<u8> check_ir((ir_check + 7) / 8, 0), ir_expected(check_ir.size(), 0);
        std::vector<u8> ir_mask((ir_measure + 7) / 8, 0), measure_tdi(ir_mask.size(), 0), measure_expected(ir_mask.size(), 0);
        const auto set_bit = [](std::vector<u8>& bits, u32 at) { bits[at / 8] |= u8(1u << (at % 8)); };
        for (u32 b = 0; b < lead; ++b) {
            set_bit(check_ir, b);
            set_bit(ir_expected, ir_total + b);
        }
        for (u32 b = 0; b < ir_measure - ir_total; ++b) {
            set_bit(ir_mask, ir_total + b);
            if (b > 0) set_bit(measure_expected, ir_total + b);
        }
        for (u32 b = 1; b < ir_measure; ++b) set_bit(measure_tdi, b);
        u32 ir_at = 0, dr_at = 0;
        // From the device nearest TDO, whose bits are shifted first.
        for (u32 k = n; k-- > 0;) {
            const u32 p = n - k - 1;
            const bool has_id = has_instruction(k, JAPI_INSTR_IDCODE);
            irat[p] = ir_at;
            irlen[p] = ir_lengths[k];
            hasid[p] = has_id ? 1 : 0;
            idop[p] = opcode_of(k, JAPI_INSTR_IDCODE, JAPI_INSTR_IDCODE, ir_lengths[k]);
            subop[p] = opcode_of(k, JAPI_INSTR_SUBDEVICEID, JAPI_INSTR_IDCODE, ir_lengths[k]);
            const u32 chain_op = has_id ? idop[p] : opcode_of(k, JAPI_INSTR_BYPASS, JAPI_INSTR_BYPASS, ir_lengths[k]);
            for (u32 b = 0; b < ir_lengths[k]; ++b)
                if (b >= 32 || ((chain_op >> b) & 1)) set_bit(check_ir, lead + ir_at + b);
            for (u32 b = 0; b < std::min<u32>(ir_lengths[k], 2); ++b) set_bit(ir_mask, ir_at + b);
            if (ir_lengths[k] > 0) {
                set_bit(ir_expected, ir_at);
                set_bit(measure_expected, ir_at);
            }
            ir_at += ir_lengths[k];
            check_at[k] = has_id ? dr_at : 0xFFFFFFFFu;
            dr_at += has_id ? 32 : 1;
            TARVIK_JTAG_INFO* const info = m_elements[k]->get_jtag_info();
            first[k] = static_cast<u32>(values.size());
            for (u32 i = 0; i < info->n_idcodes(false); ++i) {
                values.push_back(info->idcode(i, false).value);
                masks.push_back(info->idcode(i, false).mask);
            }
            if (info->n_idcodes(false) == 0) {
                values.push_back(m_elements[k]->get_dev_idcode());
                masks.push_back(0xFFFFFFFFu);
            }
            count[k] = static_cast<u32>(values.size()) - first[k];
        }
        dr_total = dr_at + 32;
        declare_ints(out, "TL_DEV_IRAT", irat);
        declare_ints(out, "TL_DEV_IRLEN", irlen);
        declare_ints(out, "TL_DEV_HASID", hasid);
        declare_ints(out, "TL_DEV_IDOP", idop);
        declare_ints(out, "TL_DEV_SUBOP", subop);

        out << "INTEGER TL_CHK_IRLEN = " << ir_check << ";\n";
        declare_bits(out, "TL_CHK_IR", check_ir.data(), ir_check);
        const std::vector<u8> ir_ones(check_ir.size(), 0xFF);
        declare_bits(out, "TL_CHK_IRONES", ir_ones.data(), ir_check);
        declare_bits(out, "TL_CHK_IREXP", ir_expected.data(), ir_check);
        declare_bits(out, "TL_CHK_IRMASK", ir_mask.data(), ir_measure);
        declare_bits(out, "TL_CHK_IRLTDI", measure_tdi.data(), ir_measure);
        declare_bits(out, "TL_CHK_IRLEXP", measure_expected.data(), ir_measure);
        out << "INTEGER TL_CHK_LEN = " << dr_total << ";\n";
        const std::vector<u8> ones((dr_total + 7) / 8, 0xFF);
        declare_bits(out, "TL_CHK_TDI", ones.data(), dr_total);
        // The BYPASS count's TDI and mask are ones, those of TL_CHK_TDI, which is longer.
        std::vector<u8> bypass_expected((n + 32 + 7) / 8, 0);
        for (u32 b = n; b < n + 32; ++b) set_bit(bypass_expected, b);
        declare_bits(out, "TL_CHK_BYEXP", bypass_expected.data(), n + 32);
        declare_bits(out, "TL_CHK_CAP", nullptr, dr_total);
        declare_ints(out, "TL_CHK_AT", check_at);
        declare_ints(out, "TL_CHK_FIRST", first);
        declare_ints(out, "TL_CHK_CNT", count);
        declare_ints(out, "TL_CHK_VAL", values);
        declare_ints(out, "TL_CHK_MASK", masks);
    }

    u32 data_offset() const { return stream_data_offset(static_cast<u32>(m_elements.size()), m_target); }
    u64 max_bitstream_bytes() const { return stream_max_bytes(static_cast<u32>(m_elements.size()), m_target); }

    // What the host holds of the active flash, as runs of bytes at byte addresses: the image from
    // the start for a QSPI flash, each partition's data for a card.
    struct FLASH_SEGMENT {
        u64 address = 0;
        const u8* bytes = nullptr;
        u64 n_bytes = 0;
    };
    std::vector<FLASH_SEGMENT> flash_segments() const {
        TARVIK_ELEMENT* const target = m_elements.at(m_target);
        TARVIK_FLASH_INFO* const flash = target->get_flash_count() > 0 ? target->get_flash_info(0) : nullptr;
        std::vector<FLASH_SEGMENT> segments;
        const auto add = [&](u64 address, const u8* bytes, u64 n_bytes) {
            if (bytes && n_bytes != 0) segments.push_back(FLASH_SEGMENT{address, bytes, n_bytes});
        };
        if (flash && dynamic_cast<TARVIK_FLASH_INFO_SDMMC*>(flash)) {
            for (u32 p = 0; p < flash->get_partition_count(); ++p)
                add(u64{flash->get_partition_address(p)} * flash->get_address_step_size(), flash->get_partition_bv(p),
                    u64{flash->get_partition_size(p)} * flash->get_data_count_size());
        } else if (flash) {
            add(0, flash->get_bv_from_address(0), flash->get_bv_n_bytes_from_address(0));
        }
        return segments;
    }
    // Why this element's flash data does not fit a program, or empty.
    std::string flash_too_large() const {
        std::vector<std::pair<u64, u64>> runs;
        for (const FLASH_SEGMENT& segment : flash_segments()) runs.emplace_back(segment.address, segment.n_bytes);
        return tarvik_jam_flash_refusal(runs);
    }

    void write_flash(std::ostream& out) const {
        TARVIK_ELEMENT* const target = m_elements.at(m_target);
        const u32 n_flash = target->get_flash_count();
        std::vector<u32> count_size, step_size, partitions, first, addr, size;
        for (u32 f = 0; f < n_flash; ++f) {
            TARVIK_FLASH_INFO* const flash = target->get_flash_info(f);
            count_size.push_back(flash->get_data_count_size());
            step_size.push_back(flash->get_address_step_size());
            partitions.push_back(flash->get_partition_count());
            first.push_back(static_cast<u32>(addr.size()));
            for (u32 p = 0; p < flash->get_partition_count(); ++p) {
                addr.push_back(flash->get_partition_address(p));
                size.push_back(flash->get_partition_size(p));
            }
        }
        out << "INTEGER TL_FLASH_ACTIVE = 0;\n";
        declare_ints(out, "J6", count_size);
        declare_ints(out, "J7", step_size);
        declare_ints(out, "J8", partitions);
        declare_ints(out, "TL_FP_FIRST", first);
        declare_ints(out, "TL_FP_ADDR", addr);
        declare_ints(out, "TL_FP_SIZE", size);
        // What the host holds of the active flash, as segments of bytes at byte addresses: the
        // image from the start for a QSPI flash, each partition's data for a card. Past them the
        // flash reads erased.
        std::vector<u32> seg_addr, seg_bit, seg_len;
        std::vector<u8> image;
        TARVIK_FLASH_INFO* const flash = n_flash > 0 ? target->get_flash_info(0) : nullptr;
        // The host refuses flash data past these limits before writing anything (too_large).
        if (!flash_too_large().empty()) TARVIK_INTERNAL_ERROR("The flash data is too large for a JAM program");
        for (const FLASH_SEGMENT& segment : flash_segments()) {
            seg_addr.push_back(static_cast<u32>(segment.address));
            seg_bit.push_back(static_cast<u32>(image.size() * 8));
            seg_len.push_back(static_cast<u32>(segment.n_bytes));
            image.insert(image.end(), segment.bytes, segment.bytes + segment.n_bytes);
        }
        // The ID of the QSPI flash the element names, which the program's checks of the flash's
        // identity compare with.
        const TARVIK_FLASH_INFO_QSPI* const qspi = dynamic_cast<TARVIK_FLASH_INFO_QSPI*>(flash);
        out << "INTEGER TL_FLASH_ID = " << int_text(qspi ? qspi->get_id() : 0) << ";\n";
        out << "INTEGER TL_FLASH_ID_KNOWN = " << (qspi ? 1 : 0) << ";\n";
        // A card carries no ID the flash database compares: the database knows a card by its size,
        // and the program's identity check of a card compares the size the card reports, in MiB,
        // with those of the database's cards, as the hardware run looks the card up.
        const bool card = dynamic_cast<TARVIK_FLASH_INFO_SDMMC*>(flash) != nullptr;
        std::vector<u32> card_mb;
        const GFPDB_MGR* const cards = card ? GFPDB_HELPER::get_flash_manager(DEV_FAMILY_SDMMC, false) : nullptr;
        for (size_t k = 0; cards && k < cards->get_flash_count(); ++k) {
            const u64 size = cards->get_flash(k)->get_qword_size_n_bytes();
            // A card reports whole MiB in 32 bits: no other size can be found by what it reports.
            if (size % (1u << 20) == 0 && (size >> 20) <= 0xFFFFFFFFu) card_mb.push_back(static_cast<u32>(size >> 20));
        }
        out << "INTEGER TL_FLASH_CARD = " << (card ? 1 : 0) << ";\n";
        out << "INTEGER TL_CARD_N = " << card_mb.size() << ";\n";
        declare_ints(out, "TL_CARD_MB", card_mb);
        out << "INTEGER TL_FSEG_N = " << seg_addr.size() << ";\n";
        declare_ints(out, "TL_FSEG_ADDR", seg_addr);
        declare_ints(out, "TL_FSEG_BIT", seg_bit);
        declare_ints(out, "TL_FSEG_LEN", seg_len);
        declare_bits(out, "TL_FIMG", image.data(), 8 * image.size());
        const std::vector<u8> ones(n_flash > 0 ? 524288 / 8 : 1, 0xFF);
        declare_bits(out, "TL_ONES", ones.data(), 8 * ones.size());
        write_blank_pages(out, seg_addr, seg_len, image);
        write_digests(out, flash, image, seg_addr, seg_bit, seg_len);
    }

    // Which 256-byte pages of the flash the host holds erased (GET_FLASH_BYPASS_DATA): from the
    // page of its first byte to that of its last, a page is blank when it starts in the host's
    // data and every byte of it that the host holds is 0xFF.
    void write_blank_pages(std::ostream& out, const std::vector<u32>& seg_addr, const std::vector<u32>& seg_len,
                           const std::vector<u8>& image) const {
        constexpr u64 PAGE = 256;
        u64 first = 0, last = 0;
        for (size_t k = 0; k < seg_addr.size(); ++k) {
            first = k == 0 ? seg_addr[k] / PAGE : std::min<u64>(first, seg_addr[k] / PAGE);
            last = std::max<u64>(last, (u64{seg_addr[k]} + seg_len[k] + PAGE - 1) / PAGE);
        }
        const u64 n_pages = last - first;
        std::vector<u8> blank((n_pages + 7) / 8, 0);
        std::vector<bool> starts(n_pages, false), written(n_pages, false);
        const u8* bytes = image.data();
        for (size_t k = 0; k < seg_addr.size(); ++k) {
            const u64 begin = seg_addr[k], end = begin + seg_len[k];
            for (u64 a = begin; a < end;) {
                const u64 page = a / PAGE, to = std::min(end, (page + 1) * PAGE);
                if (a % PAGE == 0) starts[page - first] = true;
                if (std::any_of(bytes, bytes + (to - a), [](u8 b) { return b != 0xFF; })) written[page - first] = true;
                bytes += to - a;
                a = to;
            }
        }
        for (u64 p = 0; p < n_pages; ++p)
            if (starts[p] && !written[p]) blank[p / 8] |= u8(1u << (p % 8));
        out << "INTEGER TL_BLANK_FIRST = " << first << ";\n";
        out << "INTEGER TL_BLANK_PAGES = " << n_pages << ";\n";
        declare_bits(out, "TL_BLANK", blank.data(), n_pages);
    }

    // The SHA-512 digests the flash engines' verify and blank check ask for (J143): the main
    // digest (selector 0) of up to 16 MiB and the sub-block digests (selector 1) of 64 KiB from
    // each block's start to the end of the range checked (the flash's partitions together for a
    // QSPI flash, each partition of a card), of the image's data (source 8) or of erased bytes
    // (source 4). The statements pass the address, source and selector, not the length: these
    // are the engines' block sizes.
    void write_digests(std::ostream& out, TARVIK_FLASH_INFO* flash, const std::vector<u8>& image,
                       const std::vector<u32>& seg_addr, const std::vector<u32>& seg_bit,
                       const std::vector<u32>& seg_len) const {
        std::vector<u32> at, source, selector;
        std::vector<u8> digests;
        std::vector<std::pair<u64, u64>> ranges;  // bytes
        u32 step = 1;
        if (flash && flash->get_partition_count() > 0) {
            step = flash->get_address_step_size() ? flash->get_address_step_size() : 1;
            const u32 ratio = flash->get_data_count_size() / step;
            const auto end_of = [&](u32 p) {
                return (u64{flash->get_partition_address(p)} + u64{flash->get_partition_size(p)} * ratio) * step;
            };
            if (dynamic_cast<TARVIK_FLASH_INFO_SDMMC*>(flash)) {
                for (u32 p = 0; p < flash->get_partition_count(); ++p)
                    ranges.emplace_back(u64{flash->get_partition_address(p)} * step, end_of(p));
            } else {
                // The digests cover the image's whole words: the word it ends inside is read alone.
                ranges.emplace_back(u64{flash->get_partition_address(0)} * step,
                                    end_of(flash->get_partition_count() - 1));
            }
        }
        const auto bytes_at = [&](u64 address, u64 n) {
            std::vector<u8> bytes(static_cast<size_t>(n), 0xFF);
            for (size_t k = 0; k < seg_addr.size(); ++k) {
                const u64 from = std::max<u64>(address, seg_addr[k]);
                const u64 to = std::min<u64>(address + n, u64{seg_addr[k]} + seg_len[k]);
                if (from < to)
                    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(seg_bit[k] / 8 + (from - seg_addr[k])),
                                static_cast<size_t>(to - from), bytes.begin() + static_cast<std::ptrdiff_t>(from - address));
            }
            return bytes;
        };
        for (const auto& range : ranges) {
            for (const u32 sel : {0u, 1u}) {
                const u64 block = sel == 0 ? 0x1000000 : 0x10000;
                for (u64 a = range.first; a < range.second && at.size() < 65536; a += block) {
                    const u64 n = std::min(block, range.second - a);
                    for (const u32 src : {8u, 4u}) {
                        const std::vector<u8> data = src == 8 ? bytes_at(a, n) : std::vector<u8>(n, 0xFF);
                        const std::vector<u8> digest = PRG_SHARED::get_block_sha(data.data(), n, 64);
                        at.push_back(static_cast<u32>(a / step));
                        source.push_back(src);
                        selector.push_back(sel);
                        digests.insert(digests.end(), digest.begin(), digest.end());
                        digests.resize(digests.size() + (64 - digest.size()), 0);
                    }
                }
            }
        }
        out << "INTEGER TL_SHA_N = " << at.size() << ";\n";
        declare_ints(out, "TL_SHA_AT", at);
        declare_ints(out, "TL_SHA_SRC", source);
        declare_ints(out, "TL_SHA_SEL", selector);
        declare_bits(out, "TL_SHA", digests.data(), std::max<u64>(512, 8 * digests.size()));
    }

    void write_fuses(std::ostream& out) const {
        const u32 n = static_cast<u32>(m_elements.size());
        // Bank counts by device position counted from the far end.
        std::vector<u32> bank_counts(n);
        for (u32 k = 0; k < n; ++k) bank_counts[n - k - 1] = m_elements[k]->get_fuse_bank_count();
        declare_ints(out, "J17", bank_counts);
        TARVIK_ELEMENT* const target = m_elements.at(m_target);
        std::vector<u32> id, start, rows, fuses, mask_valid, bit, fuse_first, fuse_bank, fuse_start, fuse_rows,
            fuse_mask_valid;
        std::vector<u8> data, mask;
        for (u32 b = 0; b < target->get_fuse_bank_count(); ++b) {
            const TARVIK_FUSE_BANK_INFO* const bank = target->get_fuse_bank_info(b);
            id.push_back(bank->get_bank());
            start.push_back(bank->get_start_row());
            rows.push_back(bank->get_row_count());
            fuses.push_back(bank->get_fuse_count());
            mask_valid.push_back(bank->is_write_mask_empty() ? 0 : 1);
            bit.push_back(static_cast<u32>(data.size() * 8));
            fuse_first.push_back(static_cast<u32>(fuse_bank.size()));
            for (u32 f = 0; f < bank->get_fuse_count(); ++f) {
                const TARVIK_FUSE_INFO* const fuse = bank->get_fuse_info(f);
                fuse_bank.push_back(fuse->get_bank());
                fuse_start.push_back(fuse->get_start_row());
                fuse_rows.push_back(fuse->get_row_count());
                fuse_mask_valid.push_back(bank->is_fuse_write_mask_empty(f) ? 0 : 1);
            }
            const size_t n_bytes = size_t(bank->get_row_count()) * 4;
            const u8* const rows_data = bank->get_bv();
            const u8* const rows_mask = bank->get_write_mask();
            if (rows_data) data.insert(data.end(), rows_data, rows_data + n_bytes);
            else data.resize(data.size() + n_bytes, 0);
            if (rows_mask) mask.insert(mask.end(), rows_mask, rows_mask + n_bytes);
            else mask.resize(mask.size() + n_bytes, 0);
        }
        out << "INTEGER TL_BANK_N = " << id.size() << ";\n";
        declare_ints(out, "TL_BANK_ID", id);
        declare_ints(out, "TL_BANK_START", start);
        declare_ints(out, "TL_BANK_ROWS", rows);
        declare_ints(out, "TL_BANK_FUSES", fuses);
        declare_ints(out, "TL_BANK_MASKV", mask_valid);
        declare_ints(out, "TL_BANK_BIT", bit);
        declare_ints(out, "TL_FUSE_FIRST", fuse_first);
        declare_ints(out, "TL_FUSE_BANK", fuse_bank);
        declare_ints(out, "TL_FUSE_START", fuse_start);
        declare_ints(out, "TL_FUSE_ROWS", fuse_rows);
        declare_ints(out, "TL_FUSE_MASKV", fuse_mask_valid);
        // The key follows the rows, its words compared whole.
        out << "INTEGER TL_KEY_BIT = " << data.size() * 8 << ";\n";
        const bool key = m_key_data && target->get_key_bv() && target->get_key_bv_size() > 0;
        out << "INTEGER TL_KEY_FIRST = " << (key ? 1 : 0) << ";\n";
        if (key) {
            data.insert(data.end(), target->get_key_bv(), target->get_key_bv() + target->get_key_bv_size());
            mask.resize(data.size(), 0xFF);
        }
        declare_bits(out, "J19", data.data(), 8 * data.size());
        declare_bits(out, "J20", mask.data(), 8 * mask.size());
        wipe(data);
        wipe(mask);
    }

    std::vector<TARVIK_ELEMENT*>& m_elements;
    u32 m_target;
    bool m_key_data;
};

// Every parameter of the records once: the object's own and every procedure's local ones.
void collect_params(const TARVIK_INFO_PROC* proc, std::vector<const TARVIK_PARAM*>& params) {
    for (const TARVIK_PARAM* p : proc->get_local_param_list()) params.push_back(p);
    for (const TARVIK_INFO_PROC* child : proc->get_proc_list()) collect_params(child, params);
}

// The program's own variables: every parameter the records list, with the value it holds.
// A value whose literal lies outside the integer range is set by TARVIK_PROGRAM_INIT.
void write_program_data(std::ostream& out, const TARVIK_INFO* info, const std::set<std::string>& taken,
                        std::string& init) {
    std::vector<const TARVIK_PARAM*> params;
    if (info->get_active_proc()) collect_params(info->get_active_proc(), params);
    for (const TARVIK_PARAM* p : info->get_param_list()) params.push_back(p);
    std::set<std::string> declared(taken);
    out << "DATA TARVIK_PROGRAM;\n";
    for (const TARVIK_PARAM* p : params) {
        const std::string& name = p->get_jstr();
        if (name.empty() || !declared.insert(name).second) continue;
        switch (p->get_type()) {
        case TARVIK_PARAM_TYPE_DWORD: {
            const u32 value = p->get_dword(0);
            if (value == 0x80000000u) {
                out << "INTEGER " << name << " = 0;\n";
                init += name + " = -2147483647 - 1;\n";
            } else {
                out << "INTEGER " << name << " = " << int_text(value) << ";\n";
            }
            break;
        }
        case TARVIK_PARAM_TYPE_BOOL:
            out << "BOOLEAN " << name << " = " << (p->get_bool() ? 1 : 0) << ";\n";
            break;
        case TARVIK_PARAM_TYPE_BOOL_ARRAY:
            declare_bits(out, name, p->get_bool_array().m_addr, p->get_bool_array().m_n_bits);
            break;
        case TARVIK_PARAM_TYPE_DWORD_LIST: {
            std::vector<u32> values;
            for (const TARVIK_PARAM_VALUE& v : *p->get_value_list()) values.push_back(v.m_value);
            declare_ints(out, name, values);
            break;
        }
        default:
            break;  // commands and responses live in their companions
        }
    }
    out << "ENDDATA;\n";
}

// A procedure block; a recorded one carries its body between the comments
// "' PROCEDURE <short name> <name>" and "' END <short name>".
void write_procedure(std::ostream& out, const std::string& name, const std::string& body,
                     const std::string& recorded_name = std::string()) {
    out << "PROCEDURE " << name << " USES TARVIK_LIB, TARVIK_HOST, TARVIK_PROGRAM";
    for (const std::string& call : calls_of(body))
        if (call != name) out << ", " << call;
    out << ";\n";
    if (!recorded_name.empty()) out << "' PROCEDURE " << name << ' ' << recorded_name << '\n';
    out << body;
    if (!recorded_name.empty()) out << "' END " << name << '\n';
    out << "ENDPROC;\n";
}


// The statements by which a body streams the bitstream or the flash data.
const char* const STREAMS_BITSTREAM = "J109 = 0;";
const char* const STREAMS_FLASH = "J109 = 1;";

bool streams(const std::vector<std::pair<std::string, std::string>>& bodies, const char* statement) {
    for (const auto& body : bodies)
        if (body.second.find(statement) != std::string::npos) return true;
    return false;
}

// The whole program around the bodies written.
void write_program(std::ostream& text, const std::string& key, u32 device_index, std::vector<TARVIK_ELEMENT*>* elements,
                   TARVIK_ENGINE_TYPE engine_type, const TARVIK_INFO* info, const std::string& object_jstr,
                   const std::vector<std::pair<std::string, std::string>>& bodies,
                   const std::vector<std::pair<std::string, std::string>>& names) {
    text << "NOTE \"CREATOR\" \"TARVIK reference host\";\n";
    text << "NOTE \"STAPL_VERSION\" \"JESD71\";\n";
    text << "NOTE \"KEY\" \"" << key << "\";\n";
    text << "NOTE \"TARGET\" \"device index " << device_index << "\";\n";
    std::map<std::string, std::string> actions;
    if (!info->get_action_name().empty()) actions[info->get_action_name()] = object_jstr;
    for (const auto& action : info->get_action_to_proc_map()) actions.insert(action);
    for (const auto& action : actions)
        text << "ACTION " << action.first << " = TARVIK_START, TARVIK_PROGRAM_INIT, " << action.second
             << ", TARVIK_FINISH;\n";

    const bool key_engine = engine_type == TARVIK_ENGINE_TYPE_VOL_PUBKEY || engine_type == TARVIK_ENGINE_TYPE_NONVOL_PUBKEY ||
                            engine_type == TARVIK_ENGINE_TYPE_VOL_AESKEY || engine_type == TARVIK_ENGINE_TYPE_NONVOL_AESKEY ||
                            engine_type == TARVIK_ENGINE_TYPE_BBRAM_AESKEY;
    HOST_DATA(elements, device_index, key_engine)
        .write(text, streams(bodies, STREAMS_BITSTREAM), streams(bodies, STREAMS_FLASH));
    std::set<std::string> taken = library_names();
    for (const char* host : {"V0", "V439", "J6", "J7", "J8", "J17", "J19", "J20", "V100", "V102", "V103", "V108"})
        taken.insert(host);
    std::string init;
    write_program_data(text, info, taken, init);
    text << tarvik_jam_library_text();
    write_procedure(text, "TARVIK_PROGRAM_INIT", init);
    for (size_t n = 0; n < bodies.size(); ++n)
        write_procedure(text, bodies[n].first, bodies[n].second, names[n].second);

}

}  // namespace

TARVIK_JAM_GENERATION tarvik_generate_jam(const std::string& key, std::vector<TARVIK_ELEMENT*>* elements,
                                          u32 device_index, ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type,
                                          std::korvel_ofstream* out) {
    TARVIK_JAM_GENERATION generation;
    // Short names restart for every program: the object's name must be new to the registry.
    TARVIK_DYN_JSTR::get_instance()->clear_jstr();
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, elements, device_index, chain, engine_type,
                                                            TARVIK_API_TYPE_JAM, nullptr, nullptr, 0, out));
    if (!algo) return generation;
    generation.created = true;
    TARVIK_INFO* const info = algo->get_info();
    TARVIK_INFO_PROC* const root = info->get_active_proc();

    std::ostream& text = *out;
    // Every body is held back until the program around it is known.
    std::vector<std::pair<std::string, std::string>> bodies;  // short name, statements
    std::stringbuf object_body;
    bool result = false;
    {
        const REDIRECT redirect(text, &object_body);
        result = algo->init();
        result = result && algo->execute();
        algo->terminate(result);
    }
    const std::string object_jstr = root ? root->get_jstr() : std::string();
    bodies.emplace_back(object_jstr, object_body.str());
    generation.bodies.emplace_back(object_jstr, info->get_object_name());

    // Every recorded procedure once by its short name (a name recorded with other inputs has a
    // short name of its own), in the order they were first recorded, breadth first.
    std::set<std::string> written;
    std::deque<TARVIK_INFO_PROC*> pending;
    if (root) pending.assign(root->get_proc_list().begin(), root->get_proc_list().end());
    while (!pending.empty()) {
        TARVIK_INFO_PROC* const proc = pending.front();
        pending.pop_front();
        if (!written.insert(proc->get_jstr()).second) continue;
        std::stringbuf body;
        {
            const REDIRECT redirect(text, &body);
            const ACTIVE_PROC active(info, proc);
            algo->do_func(proc->get_name(), proc->get_input_param_list());
        }
        bodies.emplace_back(proc->get_jstr(), body.str());
        generation.bodies.emplace_back(proc->get_jstr(), proc->get_name());
        pending.insert(pending.end(), proc->get_proc_list().begin(), proc->get_proc_list().end());
    }

    // The program: notes, actions, the data, the library, the procedures, and the records. A run
    // that failed (the key cannot be carried out, or the writer refused it) leaves no program
    // that could pass: the records alone, as comments.
    // Data the program cannot hold is the host's input at fault: refused before a word is written.
    if (result) generation.refused = HOST_DATA(elements, device_index, false).too_large(streams(bodies, STREAMS_BITSTREAM));
    if (!generation.refused.empty()) return generation;
    if (result) write_program(text, key, device_index, elements, engine_type, info, object_jstr, bodies,
                              generation.bodies);
    list_records(text, info);
    text.flush();
    generation.result = result && !text.fail();
    return generation;
}

std::string tarvik_jam_bitstream_refusal(u64 n_bytes, u32 n_devices, u32 target) {
    const u64 max_bytes = stream_max_bytes(n_devices, target);
    if (n_bytes <= max_bytes) return std::string();
    return "the bitstream of " + std::to_string(n_bytes) + " bytes is too large for a JAM program (at most " +
           std::to_string(max_bytes) + " bytes with this chain)";
}

// The program holds the flash data in one Boolean array of at most 2^31 - 1 bits and addresses it
// with integers.
std::string tarvik_jam_flash_refusal(const std::vector<std::pair<u64, u64>>& runs) {
    const u64 max_bytes = 0x7FFF0000u / 8, max_end = 0x7FFFFFFFu;
    u64 total = 0;
    for (const auto& run : runs) {
        total += run.second;
        if (run.first + run.second > max_end)
            return "the flash data of " + std::to_string(run.second) + " bytes at byte address " +
                   std::to_string(run.first) + " ends past byte " + std::to_string(max_end - 1) +
                   ", the last a JAM program addresses";
    }
    if (total <= max_bytes) return std::string();
    return "the flash data of " + std::to_string(total) + " bytes is too large for a JAM program (at most " +
           std::to_string(max_bytes) + " bytes)";
}
