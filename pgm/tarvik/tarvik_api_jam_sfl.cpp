// The serial-flash engine's JAM helpers: what its programs fill in as they run. A loop's body is
// written once for every pass, so the addresses, page data and compare windows that change from
// pass to pass are laid over the frames' constant bits by the running program, a Read Register
// action's attempts poll at run time, and the checks a hardware run makes before it touches the
// flash become statements of the program. The engine itself is tarvik_do_sfl_qspi.cpp.
#include <string>
#include <utility>
#include <vector>

#include "prg_flashcat.h"
#include "tarvik_api_jam.h"
#include "tarvik_do_sfl_qspi.h"
#include "tarvik_do_shared.h"
#include "tarvik_element.h"
#include "tarvik_param.h"

TARVIK_MEM_CATEGORY

namespace {
// The A-bit address field of a frame, most significant bit first, from a dword of the program.
TARVIK_JAM_DR_PART address_part(u32 first_bit, TARVIK_PARAM* address, u32 n_address_bits) {
    TARVIK_JAM_DR_PART part;
    part.first_bit = first_bit;
    part.value = address;
    part.width = n_address_bits;
    return part;
}

// Up to `max_bytes` bytes (as many as `n_bytes` holds) at a frame's bit.
TARVIK_JAM_DR_PART bytes_part(TARVIK_JAM_DR_PART::TARGET target, TARVIK_JAM_DR_PART::SOURCE source,
                              u32 first_bit, TARVIK_PARAM* n_bytes, u32 max_bytes) {
    TARVIK_JAM_DR_PART part;
    part.target = target;
    part.source = source;
    part.first_bit = first_bit;
    part.n_bytes = n_bytes;
    part.max_bytes = max_bytes;
    return part;
}
}  // namespace

// Null until a test gives the hub it simulates.
const TARVIK_DO_SFL_QSPI::HUB_LAYOUT* TARVIK_DO_SFL_QSPI::s_written_hub = nullptr;

bool TARVIK_DO_SFL_QSPI::writes_jam() { return m_api->get_api_type() == TARVIK_API_TYPE_JAM; }

TARVIK_API_JAM* TARVIK_DO_SFL_QSPI::jam() {
    auto* writer = dynamic_cast<TARVIK_API_JAM*>(m_api);
    TARVIK_ASSERT(writer);
    return writer;
}

// ---------------------------------------------------------------------------------------------
// Frames the program completes

bool TARVIK_DO_SFL_QSPI::dr_frame(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 length,
                                  const std::vector<TARVIK_JAM_DR_PART>& parts, TARVIK_PARAM* capture_into) {
    if (!writes_jam()) return m_api->access_dr(update, capture, expected, mask, length, 1, nullptr);
    return jam()->access_dr_parts(update, capture_into, expected, mask, length, 1, parts);
}

bool TARVIK_DO_SFL_QSPI::vdr_frame(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 length,
                                   const std::vector<TARVIK_JAM_DR_PART>& parts, TARVIK_PARAM* capture_into) {
    return m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1) &&
           dr_frame(update, capture, expected, mask, length, parts, capture_into);
}

TARVIK_PARAM* TARVIK_DO_SFL_QSPI::address_in_flash(TARVIK_PARAM* address, u32 offset, TARVIK_PARAM* flash_size) {
    TARVIK_PARAM* at = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    if (offset != 0) {
        m_api->add(at, address, konst(offset));
        m_api->modulo(at, at, flash_size);
    } else {
        m_api->modulo(at, address, flash_size);
    }
    return at;
}

TARVIK_PARAM* TARVIK_DO_SFL_QSPI::difference(TARVIK_PARAM* a, TARVIK_PARAM* b) {
    TARVIK_PARAM* d = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    m_api->subtract(d, a, b);
    return d;
}

TARVIK_JAM_DR_PART TARVIK_DO_SFL_QSPI::flash_address_part(u32 first_bit, TARVIK_PARAM* address, u32 offset,
                                                          TARVIK_PARAM* flash_size, u32 n_address_bits) {
    return address_part(first_bit, address_in_flash(address, offset, flash_size), n_address_bits);
}

void TARVIK_DO_SFL_QSPI::add_page_write_parts(std::vector<TARVIK_JAM_DR_PART>& parts,
                                              const std::vector<TARVIK_PARAM*>& pl, u32 first_bit) {
    // [address, source, opcode, flash size, byte count, delay]
    parts.push_back(flash_address_part(first_bit, pl[0], 0, pl[3], m_address_bits));
    TARVIK_JAM_DR_PART data =
        bytes_part(TARVIK_JAM_DR_PART::TDI, TARVIK_JAM_DR_PART::FLASH_DATA, first_bit + m_address_bits, pl[4], PAGE);
    data.value = pl[0];
    if (pl[1]->get_dword() == DATA_OWN) {
        data.source = TARVIK_JAM_DR_PART::ARRAY;
        data.array = m_program_data;
        data.value = difference(pl[0], konst(m_own_data_start));
    }
    parts.push_back(data);
}

void TARVIK_DO_SFL_QSPI::add_page_read_parts(std::vector<TARVIK_JAM_DR_PART>& parts,
                                             const std::vector<TARVIK_PARAM*>& pl, u32 op_mask, u32 first) {
    // [address, opcode, flash size, page size, dummy, delay, own expected data, own mask]
    // The next page's address, and the page's data and compare window up to the pass's end.
    parts.push_back(flash_address_part(8, pl[0], PAGE, pl[2], m_address_bits));
    if (op_mask == TARVIK_DB_F_OP_EXAMINE) return;
    TARVIK_PARAM* left = difference(m_end, pl[0]);
    TARVIK_JAM_DR_PART want = bytes_part(TARVIK_JAM_DR_PART::EXPECTED, TARVIK_JAM_DR_PART::ONES, first, left, PAGE);
    TARVIK_JAM_DR_PART care = bytes_part(TARVIK_JAM_DR_PART::MASK, TARVIK_JAM_DR_PART::ONES, first, left, PAGE);
    if (op_mask == TARVIK_DB_F_OP_VERIFY) {
        TARVIK_PARAM* from_start = pl[6]->get_bool() || pl[7]->get_bool() ? difference(pl[0], m_start) : nullptr;
        want.source = TARVIK_JAM_DR_PART::FLASH_DATA;
        want.value = pl[0];
        if (pl[6]->get_bool()) {
            want.source = TARVIK_JAM_DR_PART::ARRAY;
            want.array = m_expected_data;
            want.value = from_start;
        }
        if (pl[7]->get_bool()) {
            care.source = TARVIK_JAM_DR_PART::ARRAY;
            care.array = m_expected_mask;
            care.value = from_start;
        }
    }
    parts.push_back(want);
    parts.push_back(care);
}

// ---------------------------------------------------------------------------------------------
// Pages the program skips

bool TARVIK_DO_SFL_QSPI::write_in_program(std::vector<TARVIK_PARAM*>& pl) {
    m_api->set_bool(m_result, false);
    m_api->assign(m_address, pl[0]);
    m_api->assign(m_n_bytes, pl[4]);
    m_api->if_state_call(pl[1], konst(DATA_FILE), nullptr, "check_flash_data_empty", {}, "", {}, true);
    const std::vector<TARVIK_PARAM*> list(pl);
    return m_api->if_state_call(m_result, m_false, m_true, "write", list, "", {}, true);
}

bool TARVIK_DO_SFL_QSPI::check_flash_data_empty(std::vector<TARVIK_PARAM*>&) {
    TARVIK_ASSERT(m_result);
    TARVIK_ASSERT(m_address);
    TARVIK_ASSERT(m_n_bytes);
    TARVIK_PARAM* words = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    m_api->divide(words, m_n_bytes, konst(4));
    m_api->get_flash_bypass_data(m_result, m_flash_index, m_address, words);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Registers the program polls

bool TARVIK_DO_SFL_QSPI::poll_in_program(u32 opcode, u32 n_bytes, const u8* expected, const u8* mask, u32 attempts,
                                         u32 delay, const std::string& stage_failure) {
    POLL poll;
    poll.opcode = opcode;
    poll.n_bytes = n_bytes;
    if (expected) {
        poll.expected.assign(expected, expected + n_bytes);
        poll.mask.assign(mask, mask + n_bytes);
    }
    poll.attempts = attempts;
    poll.delay = delay;
    poll.stage_failure = stage_failure;
    m_polls.push_back(std::move(poll));
    // A procedure of its own, which the program calls only while nothing has failed: its attempts
    // take their compare's result and clear the failure they would otherwise leave.
    return m_api->call_proc("poll_register", {konst(u32(m_polls.size() - 1))}, "", nullptr, false);
}

bool TARVIK_DO_SFL_QSPI::poll_register(std::vector<TARVIK_PARAM*>& pl) {
    check_list(pl, 1);
    const POLL& poll = m_polls.at(pl[0]->get_dword());
    TARVIK_PARAM* done = TARVIK_PARAM::alloc_bool(this, false, false, "");
    m_api->set_bool(done, false);
    // Every attempt but the last stops the loop once it matched; the last one, made only when
    // none did, fails the program when it does not match either.
    bool ok = true;
    if (poll.attempts > 1) {
        const std::vector<TARVIK_PARAM*> attempt{pl[0], m_true};
        ok = m_api->loop_state(konst(0), konst(poll.attempts - 1), konst(1), "read_register", attempt, attempt,
                               NO_INDEX, 0, done, nullptr);
    }
    ok = ok && m_api->if_state_call(done, m_false, nullptr, "read_register", {m_zero, done, pl[0], m_false}, "", {},
                                    true);
    // The procedure runs only while nothing has failed: a failure now is the poll's, and a stage's
    // poll fails the stage. The program prints the stage's line, which the hardware run posts after
    // the poll's own (the bytes that one shows are read only as the program runs), and keeps the
    // compare's exit code, as a page's poll does.
    if (!poll.stage_failure.empty()) m_api->print_msg(false, false, ETARVIK_FLASH_ERROR, poll.stage_failure);
    return ok && m_api->wait_us(poll.delay);
}

bool TARVIK_DO_SFL_QSPI::read_register(std::vector<TARVIK_PARAM*>& pl) {
    // [attempt, matched, poll, retry]
    check_list(pl, 4, {1, 3});
    const POLL& poll = m_polls.at(pl[2]->get_dword());
    const u8* expected = poll.expected.empty() ? nullptr : poll.expected.data();
    const u8* mask = poll.mask.empty() ? nullptr : poll.mask.data();
    if (!pl[3]->get_bool()) return send_read_reg_cmd(poll.opcode, poll.n_bytes, expected, mask, false);
    const bool ok = send_read_reg_cmd(poll.opcode, poll.n_bytes, expected, mask, true);
    m_api->assign(pl[1], m_p_capture_status);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Bodies written after the run

void TARVIK_DO_SFL_QSPI::take_pass_address_bits(u32 stage, u32 type, u32 mode_field) {
    if (!writes_jam()) return;
    std::vector<GFPDB_ACTION*>* list = get_act_list(stage);
    GFPDB_ACTION* action = list ? find_action(list, type) : nullptr;
    if (action) m_address_bits = action->get_field_u32(mode_field) == 4 ? 32 : 24;
}

void TARVIK_DO_SFL_QSPI::take_pass_looping_actions(u32 stage) {
    if (writes_jam()) get_looping_act_list(get_act_list(stage), &m_looping_act_list);
}

void TARVIK_DO_SFL_QSPI::report_failure(bool ok, u32 msg_id, u32 address) {
    // The examine has no message a program prints: it reads what the program cannot keep anyway.
    if (!ok || (writes_jam() && msg_id != ETARVIK_DEVICE_EXAMINE_ERROR)) report_page_failure(ok, msg_id, address);
}

// ---------------------------------------------------------------------------------------------
// The end of a run

void TARVIK_DO_SFL_QSPI::hold_in_program() {
    // A hub or a loader other than the writer took fails the program before the grant, and the
    // hardware run neither terminates nor releases what it was never granted.
    m_held = TARVIK_PARAM::alloc_bool(this, false, false, "");
    m_api->if_state_assign(m_held, m_false, nullptr, m_held, m_true, nullptr);
}

bool TARVIK_DO_SFL_QSPI::end_in_program(u32 end) {
    // Every scan of a program that failed is skipped: the end is a procedure of its own, called
    // with the status kept aside.
    return m_api->call_proc("end_if_held", {konst(end)}, "", nullptr, true);
}

bool TARVIK_DO_SFL_QSPI::end_if_held(std::vector<TARVIK_PARAM*>& pl) {
    check_list(pl, 1);
    TARVIK_ASSERT(m_held);
    const char* const proc = pl[0]->get_dword() == END_TERMINATION ? "terminate_flash" : "release_flash";
    return m_api->if_state_call(m_held, m_true, nullptr, proc, {}, "", {}, true);
}

bool TARVIK_DO_SFL_QSPI::fail_driver(const std::string& text) {
    if (!writes_jam()) {
        post_flash_error(text);
        return false;
    }
    tarvik_fail_program(*this, ETARVIK_FLASH_ERROR, text);
    return false;
}
