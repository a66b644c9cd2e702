#include "tarvik_api_jam.h"

#include <memory>

#include "tarvik.h"
#include "tarvik_api_jam_names.h"
#include "tarvik_api_jam_text.h"
#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

using N = TARVIK_JAM_NAME;
using namespace tarvik_jam_text;

namespace {

// The device index that names every device of the chain.
constexpr u32 ALL_DEVICES = 0xFFFFFFFF;

}  // namespace

// Writes a JAM label line: the name followed by a colon and a newline, appended to m_text.
void TARVIK_JAM_TEXT::label(const std::string& name) {
    m_text += name;
    m_text += ":\n";
}

// ---------------------------------------------------------------------------------------------
// Construction and shared routines

TARVIK_API_JAM::TARVIK_API_JAM(TARVIK* algo, std::ostream* outfp) : m_algo(algo), m_outfp(outfp) {
    // The algorithm and the stream are used by later calls (use_api, target_element, emit), so
    // both must be present from construction on.
    TARVIK_ASSERT(algo);
    TARVIK_ASSERT(outfp != NULL);
}

TARVIK_API_JAM::~TARVIK_API_JAM() = default;

// Non-static parameters are named by their JAM variable so the player reads their value at run
// time; static ones are written as literals now. A dword comes out as eight hex digits or as
// signed decimal, as hex asks; a bool as 1 or 0; any other type is an internal error.
std::string TARVIK_API_JAM::param_to_string(TARVIK_PARAM* p, bool hex) {
    TARVIK_ASSERT(p);
    if (!p->is_static()) return p->get_jstr();
    switch (p->get_type()) {
    case TARVIK_PARAM_TYPE_DWORD:
        return hex ? hex8(p->get_dword(0)) : sdec(p->get_dword(0));
    case TARVIK_PARAM_TYPE_BOOL:
        return p->get_bool() ? "1" : "0";
    default:
        TARVIK_INTERNAL_ERROR("Unsupported param type in param_to_string: %d", static_cast<int>(p->get_type()));
    }
}

// Records the routine with the algorithm's info. The returned name matters only without a short
// name: then it is the name with the DO_UNI_API prefix. With a short name the plain name comes
// back, and callers use the short name from N themselves.
std::string TARVIK_API_JAM::use_api(const std::string& name, const std::string& short_name) {
    m_algo->get_info()->add_api(name, short_name);
    return short_name.empty() ? TARVIK_JSTR_PREFIX::DO_UNI_API + name : name;
}

// Registers the prefixed name via use_api, then looks it up in the TARVIK_DYN_JSTR instance; that
// answer is the text placed after CALL.
std::string TARVIK_API_JAM::registry_call(const std::string& name) {
    return TARVIK_DYN_JSTR::get_instance()->find_jstr(use_api(name, ""), true);
}

// Without a capture_result nothing is written, so the error status stays for whoever checks it
// next. With one, both IFs must read ERROR_STATUS before the third statement clears it; the
// clearing means a later capture sees only errors raised after this one.
void TARVIK_API_JAM::write_capture_result(TARVIK_JAM_TEXT& t, TARVIK_PARAM* capture_result) {
    if (!capture_result) return;
    TARVIK_ASSERT(capture_result->get_type() == TARVIK_PARAM_TYPE_BOOL && !capture_result->is_static());
    const std::string& cr = capture_result->get_jstr();
    t.stmt("IF ", N::ERROR_STATUS, " == 0 THEN ", cr, " = 1");
    t.stmt("IF ", N::ERROR_STATUS, " != 0 THEN ", cr, " = 0");
    t.stmt(N::ERROR_STATUS, " = 0");
}

void TARVIK_API_JAM::int_to_ba(TARVIK_JAM_TEXT& t, const std::string& x) {
    use_api(N::INT_TO_BA_API, N::INT_TO_BA);
    t.stmt(N::I, " = ", x);
    t.stmt("CALL ", N::INT_TO_BA);
}

// A stream that has already failed gets nothing more, and every later call returns false. Empty
// text writes nothing, which is how the no-op slots still report the stream's state.
bool TARVIK_API_JAM::emit(const TARVIK_JAM_TEXT& t) {
    if (m_outfp->fail()) return false;
    if (!t.empty()) m_outfp->write(t.str().data(), static_cast<std::streamsize>(t.str().size()));
    return !m_outfp->fail();
}

// Returns the element at the algorithm's device index; a missing list, an index past its end or a
// null entry stops at an assertion.
TARVIK_ELEMENT* TARVIK_API_JAM::target_element() const {
    std::vector<TARVIK_ELEMENT*>* const elements = m_algo->elements();
    TARVIK_ASSERT(elements);
    TARVIK_ASSERT(m_algo->device_index() < elements->size());
    TARVIK_ELEMENT* const element = elements->at(m_algo->device_index());
    TARVIK_ASSERT(element);
    return element;
}

// Looks up instruction index in the target element's JTAG table and returns its opcode and
// effective IR length through the pointers. A missing entry is an internal error.
void TARVIK_API_JAM::instruction(u32 index, u32* opcode, u32* ir_length) const {
    const TARVIK_ELEMENT* const element = target_element();
    const PGMDEV_JTAG_INSTR* const entry = element->get_jtag_instr_entry(index);
    if (!entry) TARVIK_INTERNAL_ERROR("No JTAG instruction %u in the table of the target element", index);
    *ir_length = element->get_effective_ir_length(index);
    // A length of 0 would make access_ir's slice start at ir_length - 1, which wraps for an
    // unsigned 0. The width check that follows skips lengths of 32 and more, because shifting a
    // 32-bit opcode that far is undefined. With length 6, opcode 0x3F passes (0x3F >> 6 is 0) and
    // 0x4F fails (0x4F >> 6 is 1).
    if (*ir_length == 0)
        TARVIK_INTERNAL_ERROR("JTAG instruction %u of the target element has an IR length of 0", index);
    // The opcode goes into a slice of exactly the IR length: a wider one is a broken table.
    if (*ir_length < 32 && (entry->opcode >> *ir_length) != 0)
        TARVIK_INTERNAL_ERROR("JTAG instruction %u: opcode 0x%X is wider than the IR length %u", index, entry->opcode,
                              *ir_length);
    *opcode = entry->opcode;
}

// ---------------------------------------------------------------------------------------------
// Trivial slots

void TARVIK_API_JAM::print_identity() { tarvik_debug_printf(2, "%s", "I am TARVIK_API_JAM"); }

u32 TARVIK_API_JAM::get_api_type() { return TARVIK_API_TYPE_JAM; }

// There is no pending work at the end; emitting empty text only reports whether the stream is
// still good.
bool TARVIK_API_JAM::end(bool) { return emit(TARVIK_JAM_TEXT()); }

TARVIK_API_CALLBACK* TARVIK_API_JAM::get_callback() { return nullptr; }

// Chain checks, refreshes and FIFO flushes also write nothing and return the stream state.
bool TARVIK_API_JAM::check_jtag_chain(std::string*) { return emit(TARVIK_JAM_TEXT()); }

bool TARVIK_API_JAM::refresh_jtag_chain(bool) { return emit(TARVIK_JAM_TEXT()); }

bool TARVIK_API_JAM::flush_response_fifo() { return emit(TARVIK_JAM_TEXT()); }

// emit writes to the stream on every call, so the auto-flush switches have nothing to change.
void TARVIK_API_JAM::enable_auto_flush() {}

void TARVIK_API_JAM::disable_auto_flush() {}

// ---------------------------------------------------------------------------------------------
// Scans and waits

bool TARVIK_API_JAM::access_ir(u32 instruction_index, u32, u32 run_test_cycles) {
    // The opcode is resolved and checked first, so a broken table stops the call before any text
    // is built.
    u32 opcode = 0, ir_length = 0;
    instruction(instruction_index, &opcode, &ir_length);
    TARVIK_JAM_TEXT t;
    // The return value is not needed here: the statements call N::IR_SCAN directly.
    use_api("ACCESS_IR", "");
    // Loads the opcode into the low ir_length bits of IR_BITS as a hex constant of at least three
    // digits; bits above ir_length keep what they held.
    t.stmt(N::IR_BITS, slice(ir_length - 1, 0), " = $", hexf("%03X", opcode));
    t.stmt(N::IR_RUN_TEST, " = ", dec(run_test_cycles));
    t.stmt("CALL ", N::IR_SCAN);
    return emit(t);
}

// Sets the DR scan inputs shared by access_dr and access_dr_parts. Comparison needs both expected
// and mask; with either missing, DR_COMPARE is 0 and the expected and mask slices are left as they
// were.
void TARVIK_API_JAM::dr_inputs(TARVIK_JAM_TEXT& t, const u8* update, bool capture, const u8* expected, const u8* mask,
                               u32 n_bits, u32 run_test_cycles) {
    TARVIK_ASSERT(update);
    // Every slice here covers n_bits - 1..0, which is why n_bits must be at least 1.
    TARVIK_ASSERT(n_bits > 0);
    const bool compare = expected && mask;
    use_api("ACCESS_DR", "");
    const std::string bits = slice(n_bits - 1, 0);
    t.stmt(N::DR_LENGTH, " = ", dec(n_bits));
    t.stmt(N::DR_RUN_TEST, " = ", dec(run_test_cycles));
    t.stmt(N::DR_TDI, bits, " = ", bits_constant(update, n_bits));
    t.stmt(N::DR_CAPTURE, " = ", capture ? "1" : "0");
    t.stmt(N::DR_COMPARE, " = ", compare ? "1" : "0");
    if (compare) {
        t.stmt(N::DR_EXPECTED, bits, " = ", bits_constant(expected, n_bits));
        t.stmt(N::DR_MASK, bits, " = ", bits_constant(mask, n_bits));
    }
}

bool TARVIK_API_JAM::access_dr(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 n_bits,
                               u32 run_test_cycles, TARVIK_PARAM* capture_result) {
    TARVIK_JAM_TEXT t;
    // The capture pointer only decides the DR_CAPTURE flag.
    dr_inputs(t, update, capture != NULL, expected, mask, n_bits, run_test_cycles);
    t.stmt("CALL ", N::DR_SCAN);
    // The capture result reflects the error status after the scan, so it must follow the CALL.
    write_capture_result(t, capture_result);
    return emit(t);
}

// Builds one DR scan from the base constants plus parts that overwrite slices of TDI, expected or
// mask with run-time values before the scan. Bits outside every part, and past a shorter byte
// count, keep the base constants written by dr_inputs.
bool TARVIK_API_JAM::access_dr_parts(const u8* update, TARVIK_PARAM* capture_into, const u8* expected,
                                     const u8* mask, u32 n_bits, u32 run_test_cycles,
                                     const std::vector<TARVIK_JAM_DR_PART>& parts) {
    TARVIK_ASSERT((expected == NULL) == (mask == NULL));
    // The captured bits are copied into capture_into after the scan, so it must be a variable bool
    // array at least n_bits wide.
    if (capture_into)
        TARVIK_ASSERT(capture_into->is_bool_array() && !capture_into->is_static() &&
                      capture_into->get_bool_array().m_n_bits >= n_bits);
    const bool compare = expected != NULL;
    TARVIK_JAM_TEXT t;
    dr_inputs(t, update, capture_into != NULL, expected, mask, n_bits, run_test_cycles);
    const std::string bits = slice(n_bits - 1, 0);
    for (const TARVIK_JAM_DR_PART& part : parts) {
        const char* const target = part.target == TARVIK_JAM_DR_PART::TDI        ? N::DR_TDI
                                   : part.target == TARVIK_JAM_DR_PART::EXPECTED ? N::DR_EXPECTED
                                                                                 : N::DR_MASK;
        // Expected and mask slices matter only when the scan compares, so a part aimed at them
        // without comparison is refused.
        TARVIK_ASSERT(part.target == TARVIK_JAM_DR_PART::TDI || compare);
        TARVIK_ASSERT(part.value || part.source == TARVIK_JAM_DR_PART::ONES);
        TARVIK_ASSERT(!part.value || part.value->is_dword());
        const std::string first = dec(part.first_bit);
        // A NUMBER part takes the low width bits of a dword, converted through BA. The assertion
        // keeps the slice inside the scan and at most 32 bits wide; first_bit 8 with width 4
        // covers target bits 8 through 11.
        if (part.source == TARVIK_JAM_DR_PART::NUMBER) {
            TARVIK_ASSERT(part.width > 0 && part.width <= 32 && u64{part.first_bit} + part.width <= n_bits);
            int_to_ba(t, param_to_string(part.value, false));
            t.stmt(target, slice(part.first_bit, u64{part.first_bit} + part.width - 1), " = ", N::BA,
                   slice(part.width - 1, 0));
            continue;
        }
        // The other sources copy a run-time number of bytes, given by n_bytes, starting at
        // first_bit. max_bytes bounds that count so the widest copy still ends inside the scan.
        TARVIK_ASSERT(part.n_bytes && part.n_bytes->is_dword());
        TARVIK_ASSERT(part.max_bytes > 0 && u64{part.first_bit} + u64{part.max_bytes} * 8 <= n_bits);
        // The bytes taken, in l: a count beyond the maximum takes the maximum, none takes nothing.
        t.stmt(N::L, " = ", param_to_string(part.n_bytes, false));
        // Example: first_bit 16, max_bytes 4 and n_bytes 6 give l = 4, so 32 bits go into
        // target[16 + 32 - 1..16], that is bits 47..16.
        t.stmt("IF (", N::L, " > ", dec(part.max_bytes), ") THEN ", N::L, " = ", dec(part.max_bytes));
        const std::string taken = "(" + std::string(N::L) + " * 8)";
        const std::string into = std::string(target) + "[" + first + " + " + taken + " - 1.." + first + "]";
        // Without the guard, l = 0 would write a slice from first - 1 down to first.
        const std::string guard = "IF (" + std::string(N::L) + " > 0) THEN ";
        switch (part.source) {
        case TARVIK_JAM_DR_PART::FLASH_DATA:
            // The active flash index is fetched on every pass, while the read itself is skipped
            // when no bytes are taken.
            use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
            use_api(N::GET_FLASH_DATA_API, N::GET_FLASH_DATA);
            // FLASH_ADDRESS and FLASH_FETCH_BITS are the read routine's inputs; the bytes come
            // back in the low bits of FLASH_CACHE.
            t.stmt(N::FLASH_ADDRESS, " = ", param_to_string(part.value, false));
            t.stmt(N::FLASH_FETCH_BITS, " = ", taken);
            t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
            t.stmt(guard, "CALL ", N::GET_FLASH_DATA);
            t.stmt(guard, into, " = ", N::FLASH_CACHE, "[", taken, " - 1..0]");
            break;
        case TARVIK_JAM_DR_PART::ARRAY: {
            TARVIK_ASSERT(part.array && part.array->is_bool_array());
            const std::string from = "(" + std::string(N::K) + " + " + taken + " - 1)";
            // The part's value is a byte offset into the array, and K turns it into a bit offset:
            // value 3 with l = 2 copies array bits 39..24.
            t.stmt(N::K, " = ", param_to_string(part.value, false), " * 8");
            t.stmt(guard, into, " = ", part.array->get_jstr(), "[", from, "..", N::K, "]");
            break;
        }
        case TARVIK_JAM_DR_PART::ONES:
            // Fills the taken bytes with ones from the ONES constant.
            t.stmt(guard, into, " = ", N::ONES, "[", taken, " - 1..0]");
            break;
        default:
            TARVIK_INTERNAL_ERROR("Unsupported source %u of a DR scan's part", static_cast<unsigned>(part.source));
        }
    }
    t.stmt("CALL ", N::DR_SCAN);
    // The copy follows the scan, so capture_into receives what this scan shifted out.
    if (capture_into) t.stmt(capture_into->get_jstr(), bits, " = ", N::DR_CAPTURED, bits);
    return emit(t);
}

// A zero wait writes nothing but still reports the stream's state.
bool TARVIK_API_JAM::wait_us(u32 microseconds) {
    TARVIK_JAM_TEXT t;
    if (microseconds != 0) t.stmt("WAIT IDLE, ", dec(microseconds), " USEC");
    return emit(t);
}

// Reads IDCODEs through the READ_IDCODE routine. The third parameter and the string list are not
// used here.
bool TARVIK_API_JAM::check_idcode(u32 device_index, TARVIK_PARAM* expected_ids, TARVIK_PARAM*,
                                  TARVIK_PARAM* use_subdeviceid, bool expect_match, std::vector<std::string>*,
                                  TARVIK_PARAM* capture_result) {
    // Subdevice IDs are switched on only by a bool parameter that holds true. Comparison needs a
    // non-empty dword list, and only its first value is used as the expected IDCODE.
    const bool subdeviceid = use_subdeviceid && use_subdeviceid->is_bool() && use_subdeviceid->get_bool();
    const bool compare = expected_ids && expected_ids->is_dword_list() && !expected_ids->get_value_list()->empty();
    std::vector<TARVIK_ELEMENT*>* const elements = m_algo->elements();
    TARVIK_ASSERT(elements);
    const u64 count = elements->size();
    if (compare && device_index != ALL_DEVICES) TARVIK_ASSERT(device_index < elements->size());

    TARVIK_JAM_TEXT t;
    use_api(N::READ_IDCODE_API, N::READ_IDCODE);
    if (subdeviceid) t.stmt(N::IDCODE_SUBDEVICEID, " = 1");
    // With comparison on, DEVICE_POSITION counts from the far end of the chain: with 3 elements,
    // device 0 is position 2 and device 2 is position 0.
    if (compare) {
        t.stmt(N::IDCODE_COMPARE, " = 1");
        t.stmt(N::IDCODE_EXPECT_MATCH, " = ", expect_match ? "1" : "0");
        // Counted in 32 bits, the index of every device gives the position one past the last
        // device, where the library reads every device with the instruction and gives the
        // hardware back-end's verdict on them together.
        t.stmt(N::DEVICE_POSITION, " = ", dec(static_cast<u32>(count - device_index - 1)));
        t.stmt(N::EXPECTED_IDCODE, " = ", sdec(expected_ids->get_value_list()->front().m_value));
        t.stmt("CALL ", N::READ_IDCODE);
        // Every later scan finds the target by it.
        const u32 target = m_algo->device_index();
        if (device_index != target) t.stmt(N::DEVICE_POSITION, " = ", dec(count - target - 1));
    } else {
        t.stmt("CALL ", N::READ_IDCODE);
    }
    // Both flags go back to 0, so the next READ_IDCODE call made without them starts from a plain
    // read.
    if (subdeviceid) t.stmt(N::IDCODE_SUBDEVICEID, " = 0");
    if (compare) t.stmt(N::IDCODE_COMPARE, " = 0");
    write_capture_result(t, capture_result);
    return emit(t);
}

// Passes p2, p1 and the flag to a registry routine through the FLASH_ID variables, then copies its
// verdict into result, which must be a variable bool.
bool TARVIK_API_JAM::check_flash_dev_id(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* result, bool flag) {
    TARVIK_ASSERT(result && result->is_bool() && !result->is_static());
    TARVIK_JAM_TEXT t;
    t.stmt(N::FLASH_ID_P2, " = ", param_to_string(p2, false));
    t.stmt(N::FLASH_ID_P1, " = ", param_to_string(p1, false));
    t.stmt(N::FLASH_ID_FLAG, " = ", flag ? "1" : "0");
    t.stmt("CALL ", registry_call("CHECK_FLASH_DEV_ID"));
    t.stmt(result->get_jstr(), " = ", N::FLASH_ID_RESULT);
    return emit(t);
}

// ---------------------------------------------------------------------------------------------
// Variables

void TARVIK_API_JAM::assign_text(TARVIK_JAM_TEXT& t, TARVIK_PARAM* d, TARVIK_PARAM* s) {
    // Copies a whole value to another of the same type, in their JAM forms; the destination must
    // be a variable.
    TARVIK_ASSERT(d && s && (d->get_type() == s->get_type()));
    TARVIK_ASSERT(!d->is_static());
    t.stmt(d->to_jam_format(), " = ", s->to_jam_format());
}

// assign returns nothing, so a write failure is dropped here and shows up as false from the next
// call's emit.
void TARVIK_API_JAM::assign(TARVIK_PARAM* d, TARVIK_PARAM* s) {
    TARVIK_JAM_TEXT t;
    assign_text(t, d, s);
    emit(t);
}

void TARVIK_API_JAM::set_dword(TARVIK_PARAM* d, u32 value) {
    TARVIK_ASSERT(d && d->is_dword() && !d->is_static());
    TARVIK_JAM_TEXT t;
    // A JAM integer is signed 32-bit: an unsigned literal above its range could be refused.
    t.stmt(d->get_jstr(), " = ", sdec(value));
    emit(t);
}

void TARVIK_API_JAM::set_bool(TARVIK_PARAM* d, bool value) {
    TARVIK_ASSERT(d && d->is_bool() && !d->is_static());
    TARVIK_JAM_TEXT t;
    t.stmt(d->get_jstr(), " = ", value ? "1" : "0");
    emit(t);
}

// Copies n_bits between a dword, a bool array and a command buffer in whichever way the pair of
// types allows. Offsets and the count matter only in the mixed cases with a variable source.
void TARVIK_API_JAM::assign_bits_text(TARVIK_JAM_TEXT& t, TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset,
                                      u32 n_bits) {
    TARVIK_ASSERT(d && s);
    TARVIK_ASSERT(!d->is_static());
    const TARVIK_PARAM_TYPE dt = d->get_type();
    const TARVIK_PARAM_TYPE st = s->get_type();
    // The slice forms copy bits of one 32-bit word.
    const auto check_word_slice = [&]() {
        // The sum is taken in 64 bits so a huge offset cannot wrap past the check; 8 bits from bit
        // 28 would reach bit 36 and are refused.
        if (n_bits == 0 || u64{s_offset} + n_bits > 32)
            TARVIK_INTERNAL_ERROR("assign_param: %u bits from bit %u do not lie in one 32-bit word", n_bits, s_offset);
    };

    // Dword to dword, like every case with a static source below, copies the whole value and
    // ignores the offsets and the count.
    if (dt == TARVIK_PARAM_TYPE_DWORD && st == TARVIK_PARAM_TYPE_DWORD) {
        t.stmt(d->to_jam_format(), " = ", s->to_jam_format());
    } else if (dt == TARVIK_PARAM_TYPE_DWORD && st == TARVIK_PARAM_TYPE_BOOL_ARRAY && s->is_static()) {
        t.stmt(d->to_jam_format(), " = ", s->to_jam_format());
    } else if (dt == TARVIK_PARAM_TYPE_DWORD && st == TARVIK_PARAM_TYPE_BOOL_ARRAY) {
        // The player builds the dword bit by bit. With s_offset 4, n_bits 3 and source bits 4 and
        // 6 set, the loop adds 1 and 4, giving 5; d_offset is ignored.
        if (n_bits == 0 || n_bits > 32) TARVIK_INTERNAL_ERROR("assign_param: %u bits do not fit in a dword", n_bits);
        const std::string dd = d->to_jam_format();
        t.stmt(dd, " = 0");
        t.stmt("FOR ", N::J, " = 0 TO ", dec(n_bits - 1));
        t.stmt("IF (", s->get_jstr(), "[(", dec(s_offset), " + ", N::J, ")]) THEN ", dd, " = ", dd, " + (1 << ", N::J,
               ")");
        t.stmt("NEXT ", N::J);
    } else if (dt == TARVIK_PARAM_TYPE_BOOL_ARRAY && st == TARVIK_PARAM_TYPE_DWORD && s->is_static()) {
        t.stmt(d->to_jam_format(), " = ", s->to_jam_format());
    } else if (dt == TARVIK_PARAM_TYPE_BOOL_ARRAY && st == TARVIK_PARAM_TYPE_DWORD) {
        check_word_slice();
        // The destination slice must fit the array: d_offset 8, s_offset 4 and n_bits 4 copy BA
        // bits 7..4 into d bits 11..8.
        if (u64{d_offset} + n_bits > d->get_bool_array().m_n_bits)
            TARVIK_INTERNAL_ERROR("assign_param: bits %u..%u lie outside the %u-bit array %s", d_offset + n_bits - 1,
                                  d_offset, d->get_bool_array().m_n_bits, d->get_jstr().c_str());
        int_to_ba(t, s->to_jam_format());
        t.stmt(d->get_jstr(), slice(u64{d_offset} + n_bits - 1, d_offset), " = ", N::BA,
               slice(u64{s_offset} + n_bits - 1, s_offset));
    } else if (dt == TARVIK_PARAM_TYPE_COMMANDS && st == TARVIK_PARAM_TYPE_DWORD) {
        check_word_slice();
        const std::string& data = d->get_data_param()->get_jstr();
        // d_offset is a data word index. Word n starts at (n + 1) * 34, past the header group, and
        // s_offset places the bits inside that word's 32 data bits.
        t.stmt(N::J, " = ", dec(checked_position((u64{d_offset} + 1) * 34)));
        const std::string hi = dec(u64{s_offset} + n_bits - 1);
        const std::string lo = dec(s_offset);
        if (s->is_static()) {
            // Masks the low n_bits; 32 is handled apart because shifting 1 by 32 is undefined. The
            // masked value lands from bit s_offset up, so n_bits 8 and s_offset 8 in word 0 write
            // bits 49..42.
            const u32 field = n_bits == 32 ? 0xFFFFFFFFu : (u32{1} << n_bits) - 1;
            t.stmt(data, "[(", N::J, "+", hi, ")..(", N::J, "+", lo, ")] = $", hexf("%X", s->get_dword(0) & field));
        } else {
            int_to_ba(t, s->get_jstr());
            // Here too the low n_bits of the value are written, but they are read from BA at run
            // time.
            t.stmt(data, "[(", N::J, "+", hi, ")..", N::J, "+", lo, "] = ", N::BA, "[", dec(n_bits), "-1..0]");
        }
    } else {
        TARVIK_INTERNAL_ERROR("Unsupported conversion in assign_param: %d -> %d", static_cast<int>(st),
                              static_cast<int>(dt));
    }
}

// As with assign, the success of the write is not returned.
void TARVIK_API_JAM::assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) {
    TARVIK_JAM_TEXT t;
    assign_bits_text(t, d, s, d_offset, s_offset, n_bits);
    emit(t);
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

bool TARVIK_API_JAM::arithmetic(TARVIK_PARAM* result, TARVIK_PARAM* a, TARVIK_PARAM* b, const char* op) {
    TARVIK_JAM_TEXT t;
    t.stmt(result->get_jstr(), " = ", param_to_string(a, false), " ", op, " ", param_to_string(b, false));
    return emit(t);
}

// Each arithmetic operation asserts a variable dword result and dword operands, then hands its
// operator to arithmetic.
bool TARVIK_API_JAM::add(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    TARVIK_ASSERT(result && result->is_dword() && !result->is_static());
    TARVIK_ASSERT(p1 && p1->is_dword());
    TARVIK_ASSERT(p2 && p2->is_dword());
    return arithmetic(result, p1, p2, "+");
}

bool TARVIK_API_JAM::subtract(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    TARVIK_ASSERT(result && result->is_dword() && !result->is_static());
    TARVIK_ASSERT(p1 && p1->is_dword());
    TARVIK_ASSERT(p2 && p2->is_dword());
    return arithmetic(result, p1, p2, "-");
}

bool TARVIK_API_JAM::multiply(TARVIK_PARAM* result, TARVIK_PARAM* multiplicand, TARVIK_PARAM* multiplier) {
    TARVIK_ASSERT(result && result->is_dword() && !result->is_static());
    TARVIK_ASSERT(multiplicand && multiplicand->is_dword());
    TARVIK_ASSERT(multiplier && multiplier->is_dword());
    return arithmetic(result, multiplicand, multiplier, "*");
}

bool TARVIK_API_JAM::divide(TARVIK_PARAM* result, TARVIK_PARAM* dividend, TARVIK_PARAM* divisor) {
    TARVIK_ASSERT(result && result->is_dword() && !result->is_static());
    TARVIK_ASSERT(dividend && dividend->is_dword());
    TARVIK_ASSERT(divisor && divisor->is_dword());
    return arithmetic(result, dividend, divisor, "/");
}

bool TARVIK_API_JAM::bit_or(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    TARVIK_ASSERT(result && result->is_dword() && !result->is_static());
    TARVIK_ASSERT(p1 && p1->is_dword());
    TARVIK_ASSERT(p2 && p2->is_dword());
    return arithmetic(result, p1, p2, "|");
}

bool TARVIK_API_JAM::modulo(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    TARVIK_ASSERT(result && result->is_dword() && !result->is_static());
    TARVIK_ASSERT(p1 && p1->is_dword());
    TARVIK_ASSERT(p2 && p2->is_dword());
    return arithmetic(result, p1, p2, "%");
}

// ---------------------------------------------------------------------------------------------
// Command and response buffers

namespace {
// The length field of a header: a static length as a constant, else its name.
struct LENGTH_TEXT {
    std::string decimal;  // L
    std::string hex;      // H, static only
};
// A static length yields decimal text for loop bounds and counts, plus hex of its low 11 bits for
// the 11-bit header field: 5 gives "5" and "$5", and 0x805 gives "2053" and "$5". A variable
// length keeps its name and no hex, so callers convert it through BA instead.
LENGTH_TEXT length_text(TARVIK_PARAM* p_length) {
    if (!p_length->is_static()) return {p_length->get_jstr(), ""};
    const u32 value = p_length->get_dword(0);
    return {sdec(value), "$" + hexf("%X", value & 0x7FF)};
}
}  // namespace

// Fills a command buffer of length + 1 words, one 34-bit group each: bits +31..+0 of a group hold
// data and +33..+32 a flag. Words 0 to length get the fill pattern and flag 1, the last word gets
// flag 2, and word 0 then becomes the header. With length 2, groups start at bits 0, 34 and 68,
// the flags are 1, 1, 2 and the count is 3. The mode is not used.
bool TARVIK_API_JAM::init_commands(TARVIK_PARAM* p_cmds, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32,
                                   u32 fill_word) {
    TARVIK_ASSERT(p_cmds && p_cmds->is_commands() && !p_cmds->is_static());
    TARVIK_ASSERT(p_length && p_length->is_dword());
    const std::string& data = p_cmds->get_data_param()->get_jstr();
    const LENGTH_TEXT length = length_text(p_length);
    // fill_word only chooses between all ones and all zeros; its own bits are not copied.
    const char* const fill = fill_word != 0 ? N::FILL_ONES : N::FILL_ZERO;
    const std::string group = "(" + std::string(N::I) + "*34)";

    TARVIK_JAM_TEXT t;
    t.stmt("FOR ", N::I, " = 0 TO ", length.decimal);
    t.stmt(data, "[", group, "+31..", group, "] = ", fill, "[31..0]");
    t.stmt(data, "[", group, "+33..", group, "+32] = $1");
    t.stmt("NEXT ", N::I);
    // The last word by its own index: what the loop variable holds after NEXT differs between players.
    const std::string last = "(" + length.decimal + "*34)";
    t.stmt(data, "[", last, "+33..", last, "+32] = $2");
    // Header fields: client in 31..28, id in 27..24, length in 22..12 and code in 10..0, each cut
    // to its field width; all other header bits are 0.
    t.stmt(data, "[31..0] = ", N::FILL_ZERO, "[31..0]");
    t.stmt(data, "[31..28] = $", hexf("%X", client & 0xF));
    t.stmt(data, "[27..24] = $", hexf("%X", id & 0xF));
    t.stmt(data, "[10..0] = $", hexf("%X", code & 0x7FF));
    if (p_length->is_static()) {
        t.stmt(data, "[22..12] = ", length.hex);
    } else {
        int_to_ba(t, p_length->get_jstr());
        t.stmt(data, "[22..12] = ", N::BA, "[10..0]");
    }
    // The count includes the header word.
    t.stmt(p_cmds->get_count_param()->get_jstr(), " = ", length.decimal, " + 1");
    return emit(t);
}

// cmd_index is not used. Data word n goes into group n + 1, past the header, so data_index 0
// writes bits 65..34.
bool TARVIK_API_JAM::set_command_word(TARVIK_PARAM* p_cmds, u32, u32 data_index, TARVIK_PARAM* value) {
    TARVIK_ASSERT(p_cmds && p_cmds->is_commands() && !p_cmds->is_static());
    TARVIK_ASSERT(value && value->is_dword());
    const std::string& data = p_cmds->get_data_param()->get_jstr();
    TARVIK_JAM_TEXT t;
    t.stmt(N::J, " = ", dec(checked_position((u64{data_index} + 1) * 34)));
    const std::string word = "[(" + std::string(N::J) + "+31).." + N::J + "]";
    if (value->is_static()) {
        t.stmt(data, word, " = $", hexf("%X", value->get_dword(0)));
    } else {
        int_to_ba(t, value->get_jstr());
        t.stmt(data, word, " = ", N::BA, "[31..0]");
    }
    return emit(t);
}

// Response buffers use the same 34-bit groups, with the flag bits at +1..+0 and data at +33..+2.
// The expected buffer gets flag 1 and the fill pattern in every word and flag 3 in the last. The
// mask buffer gets 3 in every flag pair and all ones or all zeros as data, chosen by mask. The
// header is word 0 of the expected buffer, laid out as for commands but shifted up by 2.
bool TARVIK_API_JAM::init_responses(TARVIK_PARAM* p_resps, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code,
                                    u32 fill_word, u32 mask) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses() && !p_resps->is_static());
    TARVIK_ASSERT(p_length && p_length->is_dword());
    const std::string& expected = p_resps->get_expected_param()->get_jstr();
    const std::string& mask_data = p_resps->get_mask_param()->get_jstr();
    const LENGTH_TEXT length = length_text(p_length);
    const std::string group = "(" + std::string(N::I) + "*34)";

    TARVIK_JAM_TEXT t;
    t.stmt("FOR ", N::I, " = 0 TO ", length.decimal);
    t.stmt(expected, "[", group, "+ 1..", group, "] = $1");
    t.stmt(expected, "[", group, "+33..", group, "+2] = ", fill_word != 0 ? N::FILL_ONES : N::FILL_ZERO, "[31..0]");
    t.stmt("NEXT ", N::I);
    const std::string last = "(" + length.decimal + "*34)";
    t.stmt(expected, "[", last, "+ 1..", last, "] = $3");
    // The mask loop also covers the header word, so its data bits follow mask too.
    t.stmt("FOR ", N::I, " = 0 TO ", length.decimal);
    t.stmt(mask_data, "[", group, "+ 1..", group, "] = $3");
    t.stmt(mask_data, "[", group, "+33..", group, "+2] = ", mask != 0 ? N::FILL_ONES : N::FILL_ZERO, "[31..0]");
    t.stmt("NEXT ", N::I);
    t.stmt(expected, "[33..2] = ", N::FILL_ZERO, "[31..0]");
    t.stmt(expected, "[33..30] = $", hexf("%X", client & 0xF));
    t.stmt(expected, "[29..26] = $", hexf("%X", id & 0xF));
    t.stmt(expected, "[12..2] = $", hexf("%X", code & 0x7FF));
    if (p_length->is_static()) {
        t.stmt(expected, "[24..14] = ", length.hex);
    } else {
        int_to_ba(t, p_length->get_jstr());
        t.stmt(expected, "[24..14] = ", N::BA, "[10..0]");
    }
    t.stmt(p_resps->get_count_param()->get_jstr(), " = ", length.decimal, " + 1");
    // The second flag and the ignore-length flag start cleared for every new response set.
    t.stmt(p_resps->get_second_flag_param()->get_jstr(), " = 0");
    t.stmt(p_resps->get_ignore_length_param()->get_jstr(), " = 0");
    return emit(t);
}

// resp_index is not used. Data word n starts at n * 34 + 36, which is group n + 1 plus its two
// flag bits, so data_index 0 covers bits 67..36. value goes to the expected buffer and mask to the
// mask buffer; leaving one out keeps that buffer's word as it was.
bool TARVIK_API_JAM::set_response_word(TARVIK_PARAM* p_resps, u32, u32 data_index, TARVIK_PARAM* value,
                                       TARVIK_PARAM* mask) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses() && !p_resps->is_static());
    TARVIK_ASSERT(value || mask);
    TARVIK_ASSERT(value == NULL || (value && value->is_dword()));
    TARVIK_ASSERT(mask == NULL || (mask && mask->is_dword()));
    TARVIK_JAM_TEXT t;
    t.stmt(N::J, " = ", dec(checked_position(u64{data_index} * 34 + 36)));
    const std::string word = "[(" + std::string(N::J) + "+31).." + N::J + "]";
    const auto put = [&](TARVIK_PARAM* source, const std::string& target) {
        if (source->is_static()) {
            t.stmt(target, word, " = $", hexf("%X", source->get_dword(0)));
        } else {
            int_to_ba(t, source->get_jstr());
            t.stmt(target, word, " = ", N::BA, "[31..0]");
        }
    };
    if (value) put(value, p_resps->get_expected_param()->get_jstr());
    if (mask) put(mask, p_resps->get_mask_param()->get_jstr());
    return emit(t);
}

// Reads the 11-bit length field of the header in the expected buffer of capture_resps. BA is
// cleared first so bits above 10 convert as 0, and BA_TO_INT hands the number back in I.
bool TARVIK_API_JAM::get_response_length(TARVIK_PARAM* capture_resps, TARVIK_PARAM* length) {
    TARVIK_ASSERT(capture_resps && capture_resps->is_responses());
    TARVIK_ASSERT(length && length->is_dword());
    TARVIK_ASSERT(!length->is_static());
    TARVIK_JAM_TEXT t;
    use_api(N::BA_TO_INT_API, N::BA_TO_INT);
    t.stmt(N::BA, "[31..0] = $00000000");
    t.stmt(N::BA, "[10..0] = ", capture_resps->get_expected_param()->get_jstr(), "[24..14]");
    t.stmt("CALL ", N::BA_TO_INT);
    t.stmt(length->get_jstr(), " = ", N::I);
    return emit(t);
}

// Reads data word index from the position set_response_word writes: index 0 gives J = 36, that is
// bits 67..36. The position is computed by the player, not here.
bool TARVIK_API_JAM::get_response_word(TARVIK_PARAM* capture_resps, u32 index, TARVIK_PARAM* value) {
    TARVIK_ASSERT(capture_resps && capture_resps->is_responses());
    TARVIK_ASSERT(value && value->is_dword());
    TARVIK_ASSERT(!value->is_static());
    TARVIK_JAM_TEXT t;
    use_api(N::BA_TO_INT_API, N::BA_TO_INT);
    t.stmt(N::J, " = ((", dec(index), "+1) * 34) + 2");
    t.stmt(N::BA, "[31..0] = ", capture_resps->get_expected_param()->get_jstr(), "[31+", N::J, "..", N::J, "]");
    t.stmt("CALL ", N::BA_TO_INT);
    t.stmt(value->get_jstr(), " = ", N::I);
    return emit(t);
}
