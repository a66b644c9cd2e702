#include "tarvik_api_svf.h"

#include <algorithm>
#include <cstring>

#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_sdm2mm_chain.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_program_chain.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

constexpr u32 ALL_DEVICES = 0xFFFFFFFF;
// Run-Test/Idle clocks after every instruction and status scan.
constexpr u32 SCAN_IDLE_CYCLES = 16;
// The command FIFO holds 16 words; the writer waits after every 16 for it to drain.
constexpr u32 FIFO_WORDS = 16;
constexpr u32 FIFO_DRAIN_US = 200;
// Wait after the last step of a memory-mapped access.
constexpr u32 SDM2MM_IDLE_US = 100;
// Response words shifted out to empty the FIFO of a late answer, and past an answer of unknown length.
constexpr u32 DRAIN_WORDS = 32;
constexpr u32 IGNORE_LENGTH_WORDS = 8;
// The program-data stream sends chunks of at most this many bits.
constexpr u32 PROGRAM_CHUNK_BITS = 32768;
constexpr u32 PROGRAM_PREFIX_BITS = 64;
// The program-status request that resets stall, error and count.
constexpr u64 PROGRAM_STATUS_RESET = 7;

const char* const IDLE = "IDLE";

size_t bytes_for(u64 n_bits) { return static_cast<size_t>((n_bits + 7) / 8); }

// "00" to "FF" by byte value.
struct HEX_PAIRS {
    char pair[256][2];
    HEX_PAIRS() {
        static const char digits[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = digits[b >> 4];
            pair[b][1] = digits[b & 15];
        }
    }
};
const HEX_PAIRS& hex_pairs() {
    static const HEX_PAIRS table;
    return table;
}

// A statement line being built: pieces wrap onto a new, tab-indented line before one would end
// past the last column.
class LINE {
public:
    explicit LINE(std::string& out) : m_out(out), m_col(0) {}

    void piece(const char* text, size_t n) {
        wrap_for(n);
        m_out.append(text, n);
        m_col += n;
    }
    void piece(const std::string& text) { piece(text.data(), text.size()); }

    // The field's bits as hexadecimal, most significant digits first: the top partial byte as
    // one or two digits, then every full byte as two.
    void hex(const u8* bits, u64 n_bits) {
        u64 full = n_bits / 8;
        const u32 rest = static_cast<u32>(n_bits % 8);
        const HEX_PAIRS& table = hex_pairs();
        if (rest != 0) {
            const u8 top = static_cast<u8>(bits[full] & ((1u << rest) - 1));
            if (top >= 16)
                piece(table.pair[top], 2);
            else
                piece(table.pair[top] + 1, 1);
        }
        while (full > 0) {
            const u64 room = (TARVIK_API_SVF::MAX_COLUMNS - std::min<u64>(m_col, TARVIK_API_SVF::MAX_COLUMNS)) / 2;
            if (room == 0) {
                new_line();
                continue;
            }
            const u64 k = std::min(room, full);
            const size_t at = m_out.size();
            m_out.resize(at + static_cast<size_t>(2 * k));
            char* d = &m_out[at];
            for (u64 j = 0; j < k; ++j) {
                --full;
                std::memcpy(d, table.pair[bits[full]], 2);
                d += 2;
            }
            m_col += static_cast<size_t>(2 * k);
        }
    }

private:
    void wrap_for(size_t n) {
        if (m_col + n > TARVIK_API_SVF::MAX_COLUMNS) new_line();
    }
    void new_line() {
        m_out += "\n\t";
        m_col = 1;
    }
    std::string& m_out;
    size_t m_col;
};

// Bits of the memory-mapped access word.
void put_sdm2mm(u8* buffer, u32 offset, const TARVIK_SDM2MM_OP& op) { op.pack(buffer, offset); }

// The first 32 bits of a bit array (fewer bits read as zeros).
u32 first_word(const TARVIK_PARAM* p) {
    const TARVIK_BOOL_ARRAY a = p->get_bool_array();
    if (!a.m_addr || a.m_n_bits == 0) return 0;
    return static_cast<u32>(TARVIK_UTIL::get_bits(a.m_addr, 0, std::min<u32>(a.m_n_bits, 32)));
}

}  // namespace

TARVIK_API* tarvik_make_api_svf(TARVIK* algo, i32 tck_frequency, std::ostream* outfp) {
    return new TARVIK_API_SVF(algo, outfp, tck_frequency);
}

TARVIK_API_SVF::TARVIK_API_SVF(TARVIK* algo, std::ostream* outfp, i32 tck_frequency)
    : TARVIK_API_DATA(algo), m_outfp(outfp), m_last_run_state(256, ' ') {
    TARVIK_ASSERT(outfp != NULL);
    // A negative frequency is no more a clock than 0.
    TARVIK_ASSERT(tck_frequency > 0);
    m_tck_frequency = static_cast<u32>(tck_frequency);
    m_last_end_state.reserve(257);
}

TARVIK_API_SVF::~TARVIK_API_SVF() = default;

// ---------------------------------------------------------------------------------------------
// Chain geometry and statements

u32 TARVIK_API_SVF::chain_size() const {
    std::vector<TARVIK_ELEMENT*>* const elements = m_algo->elements();
    TARVIK_ASSERT(elements);
    TARVIK_ASSERT(!elements->empty());
    return static_cast<u32>(elements->size());
}

u32 TARVIK_API_SVF::target_offset() const {
    const u32 n = chain_size();
    const u32 i = m_algo->device_index();
    TARVIK_ASSERT(i < n);
    return n - i - 1;
}

bool TARVIK_API_SVF::emit(const std::string& text) {
    if (m_failed) return false;
    m_outfp->write(text.data(), static_cast<std::streamsize>(text.size()));
    if (m_outfp->fail()) m_failed = true;
    return !m_failed;
}

bool TARVIK_API_SVF::write_scan(SCAN_KIND kind, u64 n_bits, const u8* tdi, const u8* tdo, const u8* mask) {
    TARVIK_ASSERT(n_bits > 0);
    if (m_failed) return false;
    bool with_mask = mask != nullptr;
    if (kind == SCAN_SDR) {
        const size_t n_bytes = bytes_for(n_bits);
        if (mask) {
            if (m_mask_bits == n_bits && std::memcmp(m_mask_cache.data(), mask, n_bytes) == 0) {
                with_mask = false;
            } else {
                m_mask_cache.assign(mask, mask + n_bytes);
                m_mask_bits = n_bits;
            }
        } else if (m_mask_bits != n_bits) {
            m_mask_bits = 0;
            m_mask_cache.clear();
        }
    }
    m_text.clear();
    LINE line(m_text);
    line.piece((kind == SCAN_SIR ? std::string("SIR ") : std::string("SDR ")) + std::to_string(n_bits));
    if (tdi) {
        line.piece(" TDI (", 6);
        line.hex(tdi, n_bits);
        line.piece(")", 1);
    }
    if (tdo) {
        line.piece(" TDO (", 6);
        line.hex(tdo, n_bits);
        line.piece(")", 1);
    }
    if (with_mask) {
        line.piece(" MASK (", 7);
        line.hex(mask, n_bits);
        line.piece(")", 1);
    }
    line.piece(";", 1);
    m_text += '\n';
    return emit(m_text);
}

bool TARVIK_API_SVF::write_runtest(u64 cycles) {
    if (m_failed) return false;
    m_text = "RUNTEST";
    if (m_last_run_state != IDLE) {
        m_text += ' ';
        m_text += IDLE;
        m_last_run_state = IDLE;
    }
    m_text += ' ';
    m_text += std::to_string(cycles);
    m_text += " TCK";
    if (m_last_end_state != IDLE) {
        m_text += " ENDSTATE ";
        m_text += IDLE;
        m_last_end_state = IDLE;
    }
    m_text += ";\n";
    return emit(m_text);
}

bool TARVIK_API_SVF::write_instruction(u32 device_index, u32 instr_index, u32 cycles, bool no_runtest) {
    std::vector<TARVIK_ELEMENT*>* const elements = m_algo->elements();
    const u32 n = chain_size();
    const bool all = device_index == ALL_DEVICES;
    if (!all) TARVIK_ASSERT(device_index < n);

    // Each element's opcode and IR length, checked before anything is written.
    struct SLICE {
        u32 opcode;
        u32 length;
        bool bypass;
    };
    std::vector<SLICE> slices(n);
    u64 total = 0;
    for (u32 k = 0; k < n; ++k) {
        TARVIK_ELEMENT* const element = (*elements)[k];
        TARVIK_ASSERT(element);
        const bool selected = all || k == device_index;
        const PGMDEV_JTAG_INSTR* const entry = selected ? element->get_jtag_instr_entry(instr_index) : nullptr;
        const bool has_entry = entry && entry->ir_length > 0;
        // The target must have the instruction; in a scan of every element one without it is bypassed.
        if (selected && !all && !has_entry)
            TARVIK_INTERNAL_ERROR("No JTAG instruction %u in the table of element %u", instr_index, k);
        SLICE s{};
        if (has_entry) {
            s.length = element->get_effective_ir_length(instr_index);
            s.opcode = entry->opcode;
            s.bypass = false;
            if (s.length < 32 && (s.opcode >> s.length) != 0)
                TARVIK_INTERNAL_ERROR("JTAG instruction %u of element %u: opcode 0x%X is wider than the IR length %u",
                                      instr_index, k, s.opcode, s.length);
        } else {
            // A device in BYPASS has the register the host found in the chain, whatever its
            // family's table says.
            const u32 found = element->get_jtag_info()->get_ir_length();
            s.length = found > 0 ? found : element->get_effective_ir_length(0);
            s.bypass = true;
            s.opcode = 0;
        }
        if (s.length == 0) TARVIK_INTERNAL_ERROR("Element %u has an IR length of 0", k);
        slices[k] = s;
        total += s.length;
    }

    m_tdi.assign(bytes_for(total), 0);
    u64 at = 0;
    for (u32 k = n; k-- > 0;) {
        const SLICE& s = slices[k];
        if (s.bypass) {
            TARVIK_UTIL::set_bits(m_tdi.data(), true, static_cast<u32>(at), s.length);
        } else {
            TARVIK_UTIL::put_bits(m_tdi.data(), static_cast<u32>(at), s.opcode, std::min<u32>(s.length, 32));
        }
        at += s.length;
    }
    bool ok = write_scan(SCAN_SIR, total, m_tdi.data(), nullptr, nullptr);
    if (!no_runtest && cycles != 0) ok = write_runtest(cycles) && ok;
    return ok;
}

bool TARVIK_API_SVF::write_target_dr(const u8* tdi, const u8* tdo, const u8* mask, u64 n_bits) {
    TARVIK_ASSERT(n_bits > 0);
    const u32 offset = target_offset();
    const u64 total = n_bits + chain_size() - 1;
    const size_t n_bytes = bytes_for(total);
    m_tdi.assign(n_bytes, 0);
    if (tdi) TARVIK_UTIL::copy_bits(m_tdi.data(), tdi, offset, 0, static_cast<u32>(n_bits));
    const bool compare = tdo && mask;
    if (compare) {
        m_tdo.assign(n_bytes, 0);
        m_mask.assign(n_bytes, 0);
        TARVIK_UTIL::copy_bits(m_tdo.data(), tdo, offset, 0, static_cast<u32>(n_bits));
        TARVIK_UTIL::copy_bits(m_mask.data(), mask, offset, 0, static_cast<u32>(n_bits));
    }
    return write_scan(SCAN_SDR, total, m_tdi.data(), compare ? m_tdo.data() : nullptr,
                      compare ? m_mask.data() : nullptr);
}

// ---------------------------------------------------------------------------------------------
// Trivial slots

void TARVIK_API_SVF::print_identity() { tarvik_debug_printf(2, "%s", "I am TARVIK_API_SVF"); }

u32 TARVIK_API_SVF::get_api_type() { return TARVIK_API_TYPE_SVF; }

bool TARVIK_API_SVF::start(std::string, i32) { return stream_ok(); }

bool TARVIK_API_SVF::end(bool) {
    if (!m_failed) {
        m_outfp->flush();
        if (m_outfp->fail()) m_failed = true;
    }
    return !m_failed;
}

TARVIK_API_CALLBACK* TARVIK_API_SVF::get_callback() { return nullptr; }

bool TARVIK_API_SVF::check_jtag_chain(std::string*) { return stream_ok(); }
bool TARVIK_API_SVF::refresh_jtag_chain(bool) { return stream_ok(); }
bool TARVIK_API_SVF::print_progress(bool, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) {
    return stream_ok();
}
bool TARVIK_API_SVF::check_flash_dev_id(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool) { return stream_ok(); }
void TARVIK_API_SVF::set_action_optional_flag(std::string, std::string) {}
void TARVIK_API_SVF::enable_auto_flush() {}
void TARVIK_API_SVF::disable_auto_flush() {}

// ---------------------------------------------------------------------------------------------
// Control flow, decided at generation time

bool TARVIK_API_SVF::loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                                std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index,
                                u32 wait_time_us, TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) {
    if (capture_result) {
        tarvik_debug_printf(2, "Ignore loop (%s) in SVF, SVF does not support capture_result.", proc_name.c_str());
        return stream_ok();
    }
    const LOOP_FRAME loop = loop_frame(start, end, step, d_pl, s_pl, index, done_flag);

    // A polling loop becomes one wait and the pass that finds the device ready.
    if (wait_time_us != 0) {
        if (!wait_us(wait_time_us)) return false;
        loop.set_counter(loop.first);
        return m_algo->do_func(proc_name, loop.pl) && stream_ok();
    }
    // Every pass runs: the file cannot stop early on what a device will answer. Counted in 64
    // bits, so an end near 2^32 cannot make the counter wrap round and run again.
    bool outcome = true;
    for (u64 i = loop.first; i < loop.last; i += loop.increment) {
        loop.set_counter(i);
        outcome = m_algo->do_func(proc_name, loop.pl);
        if (!outcome) break;
    }
    return outcome && stream_ok();
}

bool TARVIK_API_SVF::if_state_call_multi(std::vector<TARVIK_PARAM*> pl_1, std::vector<TARVIK_PARAM*> p1_2,
                                         std::vector<bool> op_list, std::string func_name_for_true,
                                         std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                                         std::vector<TARVIK_PARAM*> params_for_false, bool evaluate) {
    TARVIK_ASSERT(pl_1.size() == p1_2.size() && pl_1.size() == op_list.size() &&
                  (!func_name_for_true.empty() || !func_name_for_false.empty()));
    if (!evaluate) return stream_ok();
    return call_branch(decide_all(pl_1, p1_2, op_list), func_name_for_true, std::move(params_for_true),
                       func_name_for_false, std::move(params_for_false)) &&
           stream_ok();
}

bool TARVIK_API_SVF::if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask,
                                   std::string func_name_for_true, std::vector<TARVIK_PARAM*> params_for_true,
                                   std::string func_name_for_false, std::vector<TARVIK_PARAM*> params_for_false,
                                   bool evaluate) {
    TARVIK_ASSERT(p1 && p2);
    TARVIK_ASSERT(p1->get_type() == p2->get_type());
    if (!evaluate) return stream_ok();
    return call_branch(compare_params(p1, p2, mask), func_name_for_true, std::move(params_for_true),
                       func_name_for_false, std::move(params_for_false)) &&
           stream_ok();
}

bool TARVIK_API_SVF::call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string,
                               TARVIK_PARAM* capture_result, bool) {
    const bool outcome = m_algo->do_func(proc_name, std::move(params));
    return deliver(outcome && stream_ok(), capture_result);
}

// ---------------------------------------------------------------------------------------------
// Scans, waits and messages

bool TARVIK_API_SVF::access_ir(u32 instruction_index, u32, u32 run_test_cycles) {
    return write_instruction(m_algo->device_index(), instruction_index, run_test_cycles, false);
}

bool TARVIK_API_SVF::access_dr(const u8* update, u8*, const u8* expected, const u8* mask, u32 n_bits,
                               u32 run_test_cycles, TARVIK_PARAM*) {
    // SVF has no empty scan.
    TARVIK_ASSERT(n_bits > 0);
    bool ok = write_target_dr(update, expected, mask, n_bits);
    if (run_test_cycles != 0) ok = write_runtest(run_test_cycles) && ok;
    return ok;
}

bool TARVIK_API_SVF::wait_us(u32 microseconds) {
    u64 cycles = (u64{m_tck_frequency} * microseconds + 999999) / 1000000;
    bool ok = stream_ok();
    while (ok && cycles > MAX_RUNTEST_CYCLES) {
        ok = write_runtest(MAX_RUNTEST_CYCLES);
        cycles -= MAX_RUNTEST_CYCLES;
    }
    if (ok && cycles > 0) ok = write_runtest(cycles);
    return ok;
}

void TARVIK_API_SVF::print_text(std::string text) {
    // Every line of the text a comment line of its own, none past the last column.
    const size_t room = MAX_COLUMNS - 1;
    std::string block = "!\n!\n";
    size_t from = 0;
    do {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        size_t line_end = to;
        if (line_end > from && text[line_end - 1] == '\r') --line_end;
        size_t at = from;
        do {
            const size_t k = std::min(room, line_end - at);
            block += '!';
            block.append(text, at, k);
            block += '\n';
            at += k;
        } while (at < line_end);
        from = to + 1;
    } while (from <= text.size());
    block += "!\n!\n";
    emit(block);
}

void TARVIK_API_SVF::print_msg(bool value, bool print_when, u32 msg_id, std::string, TARVIK_PARAM*, bool) {
    if (value != print_when) return;
    switch (msg_id) {
    // Only the four operation headings become comments.
    case ITARVIK_PERFORMING_ERASE: print_text("ERASE"); break;
    case ITARVIK_PERFORMING_BLANK_CHECK: print_text("BLANK CHECK"); break;
    case ITARVIK_PERFORMING_PROGRAM: print_text("PROGRAM"); break;
    case ITARVIK_PERFORMING_VERIFY: print_text("VERIFY"); break;
    default: break;
    }
}

bool TARVIK_API_SVF::check_idcode(u32 device_index, TARVIK_PARAM* expected_ids, TARVIK_PARAM* masks,
                                  TARVIK_PARAM* use_subdeviceid, bool expect_match, std::vector<std::string>*,
                                  TARVIK_PARAM* capture_result) {
    if (!expect_match || capture_result) {
        tarvik_debug_printf(2, "%s",
                            "Ignore check_idcode in SVF, SVF does not support false check and capture_result.");
        return stream_ok();
    }
    const bool subdevice = use_subdeviceid && use_subdeviceid->is_bool() && use_subdeviceid->get_bool();
    const u32 instr_index = subdevice ? JAPI_INSTR_SUBDEVICEID : JAPI_INSTR_IDCODE;
    const bool all = device_index == ALL_DEVICES;
    std::vector<TARVIK_ELEMENT*>* const elements = m_algo->elements();
    const u32 n = chain_size();
    if (!all) TARVIK_ASSERT(device_index < n);

    // The elements by chain position; one without the instruction shows its one-bit BYPASS.
    std::vector<TARVIK_ELEMENT*> by_position(n, nullptr);
    for (TARVIK_ELEMENT* element : *elements) {
        TARVIK_ASSERT(element);
        const u32 position = element->get_position();
        if (position >= n) TARVIK_INTERNAL_ERROR("Element position %u is past the chain of %u", position, n);
        TARVIK_ASSERT(by_position[position] == nullptr);
        by_position[position] = element;
    }
    const bool has_list = expected_ids && expected_ids->is_dword_list() && !expected_ids->get_value_list()->empty();
    const bool has_masks = masks && masks->is_dword_list() && !masks->get_value_list()->empty();

    std::vector<u32> width(n), offset(n);
    u64 total = 0;
    for (u32 p = n; p-- > 0;) {
        const PGMDEV_JTAG_INSTR* const entry = by_position[p]->get_jtag_instr_entry(instr_index);
        width[p] = entry && entry->ir_length > 0 ? 32 : 1;
        offset[p] = static_cast<u32>(total);
        total += width[p];
    }
    // The target must have the register read.
    if (!all && width[device_index] != 32)
        TARVIK_INTERNAL_ERROR("No JTAG instruction %u in the table of element %u", instr_index, device_index);

    std::vector<u8> tdi(bytes_for(total), 0), tdo(bytes_for(total), 0), mask(bytes_for(total), 0);
    for (u32 p = 0; p < n; ++p) {
        if (width[p] != 32) continue;
        const bool checked = all || p == device_index;
        TARVIK_IDCODE id{};
        if (checked && has_list) {
            id.value = expected_ids->get_value_list()->front().m_value;
            id.mask = has_masks ? masks->get_value_list()->front().m_value : 0xFFFFFFFF;
        } else {
            id = by_position[p]->get_jtag_info()->idcode(0, subdevice);
        }
        TARVIK_UTIL::put_bits(tdo.data(), offset[p], id.value, 32);
        if (checked) TARVIK_UTIL::put_bits(mask.data(), offset[p], id.mask, 32);
    }
    bool ok = write_instruction(ALL_DEVICES, instr_index, SCAN_IDLE_CYCLES, false);
    ok = write_scan(SCAN_SDR, total, tdi.data(), tdo.data(), mask.data()) && ok;
    return write_runtest(SCAN_IDLE_CYCLES) && ok;
}

// ---------------------------------------------------------------------------------------------
// SDM mailbox

// The file cannot poll the FIFO empty as the hardware back-end does. What an earlier run left
// there (the rest of an answer a player stopped reading at a mismatch) would pass for the answer
// to this run's first command: it is shifted out blind, and the FIFO must then hold no word, so a
// larger left-over stops the replay instead of going unnoticed. Done before the first packet, so
// that a run which sends none leaves its file empty.
bool TARVIK_API_SVF::flush_response_fifo() {
    m_drain_pending = true;
    return stream_ok();
}

bool TARVIK_API_SVF::drain_response_fifo() {
    const u32 n_bits = TARVIK_SDM_FIFO_WORD_BITS;
    const u8 zeros[5] = {0, 0, 0, 0, 0};
    const u8 valid_bit[5] = {1, 0, 0, 0, 0};
    bool ok = access_ir(JAPI_INSTR_SDM_RESPONSE, 0, SCAN_IDLE_CYCLES);
    for (u32 k = 0; k < DRAIN_WORDS; ++k) ok = write_target_dr(zeros, nullptr, nullptr, n_bits) && ok;
    return write_target_dr(zeros, zeros, valid_bit, n_bits) && ok;
}

bool TARVIK_API_SVF::send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM*, TARVIK_PARAM*, bool) {
    TARVIK_ASSERT(pl.size() == 2 || pl.size() == 3);
    TARVIK_ASSERT(pl.at(0) && pl.at(1));
    TARVIK_ASSERT(pl.at(0)->is_dword());
    TARVIK_ASSERT(pl.at(1)->is_commands());
    if (pl.size() == 3) TARVIK_ASSERT(pl.size() == 3 && pl.at(2)->is_responses());
    const u32 timeout_us = pl[0]->get_dword(0);
    const TARVIK_COMMANDS* const commands = pl[1]->get_commands();
    TARVIK_ASSERT(commands);
    const TARVIK_RESPONSES* const responses = pl.size() == 3 ? pl[2]->get_responses() : nullptr;
    const bool expect = responses && !responses->get_resp_list()->empty();
    const u32 n_bits = TARVIK_SDM_FIFO_WORD_BITS;
    u8 word[5] = {0, 0, 0, 0, 0};
    u8 zeros[5] = {0, 0, 0, 0, 0};
    u8 expected[5] = {0, 0, 0, 0, 0};
    u8 mask[5] = {0, 0, 0, 0, 0};

    bool ok = stream_ok();
    if (m_drain_pending) {
        m_drain_pending = false;
        ok = drain_response_fifo() && ok;
    }
    // A response that may come late: empty the FIFO of what an earlier command left behind.
    if (responses && responses->has_second_flag()) {
        ok = access_ir(JAPI_INSTR_SDM_RESPONSE, 0, SCAN_IDLE_CYCLES) && ok;
        for (u32 k = 0; k < DRAIN_WORDS; ++k) ok = write_target_dr(zeros, nullptr, nullptr, n_bits) && ok;
    }

    ok = access_ir(JAPI_INSTR_SDM_COMMAND, 0, SCAN_IDLE_CYCLES) && ok;
    u64 sent = 0;
    const u64 total = commands->get_word_count();
    for (const TARVIK_SDM_COMMAND& command : *commands->get_cmd_list()) {
        for (const TARVIK_SDM_WORD_ENTRY& entry : *command.get_words()) {
            std::memset(word, 0, sizeof word);
            entry.pack(word, 0);
            ok = write_target_dr(word, nullptr, nullptr, n_bits) && ok;
            ++sent;
            if (sent % FIFO_WORDS == 0) ok = wait_us(FIFO_DRAIN_US) && ok;
            if (sent == total) ok = wait_us(timeout_us) && ok;
        }
    }
    // Command words can be key material: the scan buffers and the text keep none of them.
    TARVIK_UTIL::wipe(word, sizeof word);
    TARVIK_UTIL::wipe(m_tdi.data(), m_tdi.size());
    m_text.resize(m_text.capacity());
    if (!m_text.empty()) TARVIK_UTIL::wipe(&m_text[0], m_text.size());
    m_text.clear();

    if (expect) {
        ok = access_ir(JAPI_INSTR_SDM_RESPONSE, 0, SCAN_IDLE_CYCLES) && ok;
        for (const TARVIK_SDM_RESPONSE& response : *responses->get_resp_list()) {
            const std::vector<TARVIK_SDM_SCAN_WORD>& words = *response.get_words();
            for (size_t k = 0; k < words.size(); ++k) {
                std::memset(expected, 0, sizeof expected);
                std::memset(mask, 0, sizeof mask);
                words[k].pack(expected, 0);
                const u32 word_mask =
                    k == 0 ? TARVIK_SDM_RESPONSE::get_header_mask(response.is_ignore_length()) : words[k].get_mask();
                // The valid bit and the word under its mask.
                TARVIK_UTIL::put_bits(mask, 0, 1, 1);
                TARVIK_UTIL::put_bits(mask, 2, word_mask, 32);
                // The header of a response with words must not end its packet. A header-only
                // answer read in its place (a stale one still in the FIFO, or one the SDM sent
                // first) fails the hardware back-end's size compare; the file reads by position,
                // and would otherwise compare the real answer one word late, where its loosely
                // masked words can pass (a status answer's pin word meets the CONF_DONE bit).
                // Only the header's end of packet is compared: a status answer past its header
                // is of a length the expected response does not fix.
                if (k == 0 && words.size() > 1) {
                    TARVIK_UTIL::put_bits(expected, 1, 0, 1);
                    TARVIK_UTIL::put_bits(mask, 1, 1, 1);
                }
                ok = write_target_dr(zeros, expected, mask, n_bits) && ok;
            }
            if (response.is_ignore_length())
                for (u32 k = 0; k < IGNORE_LENGTH_WORDS; ++k) ok = write_target_dr(zeros, nullptr, nullptr, n_bits) && ok;
        }
        ok = wait_us(timeout_us) && ok;
    }
    return ok;
}

bool TARVIK_API_SVF::sdm2mm_write(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM*) {
    TARVIK_ASSERT((pl.size() == 3));
    TARVIK_ASSERT(pl.at(0) && pl.at(1) && pl.at(2));
    TARVIK_ASSERT(pl.at(0)->is_bool_array());
    TARVIK_ASSERT(pl.at(1)->is_bool_array());
    TARVIK_ASSERT(pl.at(2)->is_dword());
    const u32 address = first_word(pl[0]);
    const u32 data = first_word(pl[1]);
    const u32 time_us = pl[2]->get_dword(0);
    const u32 n_bits = TARVIK_SDM2MM_WORD_BITS;
    u8 word[5] = {0, 0, 0, 0, 0};
    const u8 zeros[5] = {0, 0, 0, 0, 0};
    // Only bit 0 (busy) is compared: the device took the step.
    const u8 busy[5] = {1, 0, 0, 0, 0};

    put_sdm2mm(word, 0, TARVIK_SDM2MM_OP(TARVIK_SDM2MM_OP_WRITE_ADDR, 1, 0, address));
    bool ok = write_target_dr(word, nullptr, nullptr, n_bits);
    ok = wait_us(time_us) && ok;
    std::memset(word, 0, sizeof word);
    put_sdm2mm(word, 0, TARVIK_SDM2MM_OP(TARVIK_SDM2MM_OP_DATA, 0, 0, data));
    ok = write_target_dr(word, zeros, busy, n_bits) && ok;
    ok = wait_us(time_us) && ok;
    std::memset(word, 0, sizeof word);
    put_sdm2mm(word, 0, TARVIK_SDM2MM_OP(TARVIK_SDM2MM_OP_CONTROL, 0, 0, 0));
    ok = write_target_dr(word, zeros, busy, n_bits) && ok;
    return wait_us(SDM2MM_IDLE_US) && ok;
}

bool TARVIK_API_SVF::sdm2mm_read(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM*) {
    TARVIK_ASSERT((pl.size() == 4));
    TARVIK_ASSERT(pl.at(0) && pl.at(1) && pl.at(2) && pl.at(3));
    TARVIK_ASSERT(pl.at(0)->is_bool_array());
    TARVIK_ASSERT(pl.at(1)->is_bool_array());
    TARVIK_ASSERT(pl.at(2)->is_bool_array());
    TARVIK_ASSERT(pl.at(3)->is_dword());
    const u32 address = first_word(pl[0]);
    const u32 expected = first_word(pl[1]);
    const u32 expected_mask = first_word(pl[2]);
    const u32 time_us = pl[3]->get_dword(0);
    const u32 n_bits = TARVIK_SDM2MM_WORD_BITS;
    u8 word[5] = {0, 0, 0, 0, 0};
    const u8 zeros[5] = {0, 0, 0, 0, 0};
    const u8 busy[5] = {1, 0, 0, 0, 0};

    put_sdm2mm(word, 0, TARVIK_SDM2MM_OP(TARVIK_SDM2MM_OP_READ_ADDR, 1, 0, address));
    bool ok = write_target_dr(word, nullptr, nullptr, n_bits);
    ok = wait_us(time_us) && ok;
    ok = write_target_dr(word, zeros, busy, n_bits) && ok;
    ok = wait_us(time_us) && ok;
    // The word read sits at bits 2..33 of the captured group, behind busy (expected clear) and
    // the refusal bit.
    u8 idle[5] = {0, 0, 0, 0, 0};
    put_sdm2mm(idle, 0, TARVIK_SDM2MM_OP(TARVIK_SDM2MM_OP_CONTROL, 0, 0, 0));
    u8 tdo[5] = {0, 0, 0, 0, 0};
    u8 mask[5] = {1, 0, 0, 0, 0};
    TARVIK_UTIL::put_bits(tdo, 2, expected, 32);
    TARVIK_UTIL::put_bits(mask, 2, expected_mask, 32);
    ok = write_target_dr(idle, tdo, mask, n_bits) && ok;
    return wait_us(SDM2MM_IDLE_US) && ok;
}

bool TARVIK_API_SVF::send_vtx_program_data(const u8* data, u32 size, u32 timeout_us, bool, u32, TARVIK_PARAM*,
                                           bool) {
    const u64 data_bits = u64{size} * 8;
    if (data_bits > 0) TARVIK_ASSERT(data != NULL);
    const u32 n = chain_size();
    const u32 offset = target_offset();
    const u64 status_bits = TARVIK_SDM_PROGRAM_WORD_BITS + u64{n} - 1;
    const size_t status_bytes = bytes_for(status_bits);

    // Reset stall, error and count; both must read clear.
    std::vector<u8> status_tdi(status_bytes, 0), status_tdo(status_bytes, 0), status_mask(status_bytes, 0);
    TARVIK_UTIL::put_bits(status_tdi.data(), offset, PROGRAM_STATUS_RESET, 3);
    TARVIK_UTIL::set_bits(status_mask.data(), true, offset, 2);
    bool ok = access_ir(JAPI_INSTR_PROGRAM_STATUS, 0, SCAN_IDLE_CYCLES);
    ok = write_scan(SCAN_SDR, status_bits, status_tdi.data(), status_tdo.data(), status_mask.data()) && ok;
    ok = write_runtest(SCAN_IDLE_CYCLES) && ok;

    // From now on the whole status word is compared: no stall, no error, the words so far.
    std::fill(status_tdi.begin(), status_tdi.end(), 0);
    TARVIK_UTIL::set_bits(status_mask.data(), true, offset, TARVIK_SDM_PROGRAM_WORD_BITS);

    std::vector<u8> block;
    u64 sent = 0;
    while (ok && sent < data_bits) {
        const u32 chunk = static_cast<u32>(std::min<u64>(PROGRAM_CHUNK_BITS, data_bits - sent));
        // The target's frame: prefix, the chunk, and one spare zero bit.
        const u64 block_bits = u64{n} - 1 + PROGRAM_PREFIX_BITS + chunk + 1;
        block.assign(bytes_for(block_bits), 0);
        u8 prefix[TARVIK_SDM_PROGRAM_BLOCK::PREFIX_N_BYTES];
        TARVIK_SDM_PROGRAM_BLOCK::write_prefix(prefix);
        TARVIK_UTIL::copy_bits(block.data(), prefix, offset, 0, PROGRAM_PREFIX_BITS);
        TARVIK_UTIL::copy_bits(block.data(), data + sent / 8, offset + PROGRAM_PREFIX_BITS, 0, chunk);
        sent += chunk;

        ok = access_ir(JAPI_INSTR_PROGRAM, 0, SCAN_IDLE_CYCLES) && ok;
        ok = write_scan(SCAN_SDR, block_bits, block.data(), nullptr, nullptr) && ok;
        ok = wait_us(timeout_us) && ok;
        ok = access_ir(JAPI_INSTR_PROGRAM_STATUS, 0, SCAN_IDLE_CYCLES) && ok;
        std::fill(status_tdo.begin(), status_tdo.end(), 0);
        TARVIK_SDM_PROGRAM_WORD(0, 0, static_cast<u32>(sent / 32), 0).pack(status_tdo.data(), offset);
        ok = write_scan(SCAN_SDR, status_bits, status_tdi.data(), status_tdo.data(), status_mask.data()) && ok;
        ok = write_runtest(SCAN_IDLE_CYCLES) && ok;
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Data slots the SVF writer answers its own way

bool TARVIK_API_SVF::get_response_length(TARVIK_PARAM* capture_resps, TARVIK_PARAM* length) {
    TARVIK_ASSERT(capture_resps && capture_resps->is_responses());
    TARVIK_ASSERT(length && length->is_dword());
    length->set_dword(0, 0);
    const TARVIK_RESPONSES* const resps = capture_resps->get_responses();
    if (!resps) TARVIK_INTERNAL_ERROR("resps");
    if (resps->get_resp_list()->empty() || resps->get_resp_list()->front().get_words()->empty()) return stream_ok();
    u32 client = 0, id = 0, n = 0, code = 0;
    resps->get_resp_list()->front().get_header(client, id, n, code);
    length->set_dword(n, 0);
    return stream_ok();
}

bool TARVIK_API_SVF::get_response_word(TARVIK_PARAM* capture_resps, u32 index, TARVIK_PARAM* value) {
    TARVIK_ASSERT(capture_resps && capture_resps->is_responses());
    TARVIK_ASSERT(value && value->is_dword());
    value->set_dword(0xFFFFFFFF, 0);
    const TARVIK_RESPONSES* const resps = capture_resps->get_responses();
    if (!resps) TARVIK_INTERNAL_ERROR("resps");
    if (resps->get_resp_list()->empty()) return stream_ok();
    const std::vector<TARVIK_SDM_SCAN_WORD>* const words = resps->get_resp_list()->front().get_words();
    const u64 data_index = u64{index} + 1;
    TARVIK_ASSERT(data_index < words->size());
    value->set_dword((*words)[static_cast<size_t>(data_index)].get_word(), 0);
    return stream_ok();
}

bool TARVIK_API_SVF::get_fuse_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                                   TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, TARVIK_PARAM* readback_data) {
    TARVIK_ASSERT(readback_data && readback_data->is_responses());
    return TARVIK_API_DATA::get_fuse_data(p_cmds, data_index, bank_index, start_row, word_count, readback_data);
}
