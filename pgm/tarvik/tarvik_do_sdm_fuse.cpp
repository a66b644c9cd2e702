/*
 * Programs, verifies, blank-checks and reads back the fuse banks, the public-key hash and the AES
 * keys of one device through SDM mailbox packets, either live on the hardware back-end or as
 * statements of a writer's program. execute allocates the shared parameters, builds the
 * three-entry step list and runs the steps. do_program and do_verify pick a procedure by name from
 * the engine type, and the fuse paths go down through per-bank and per-row procedures by
 * loop_state and if_state_call, each name resolved by do_func in procs. Every packet goes out
 * through send, which on hardware captures the device's answer into m_resps and has
 * report_failed_packet explain a failure. The scratch dwords, m_data_index, m_word_count and the
 * capture buffer come from execute and are shared by all procedures, so execute must run before
 * any of them.
 */
#include "tarvik_do_sdm_fuse.h"

#include <memory>

#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_response_decoder.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// Digest sizes in bytes. A key bit vector of exactly one of these lengths picks the hash type for
// a public-key program or verify; any other length is refused.
constexpr u32 TARVIK_N_BYTES_SHA256 = 32;
constexpr u32 TARVIK_N_BYTES_SHA384 = 48;

// The public-key hash is stored from row 37 of bank 0: a marker row carrying the hash type in
// bits 20..27, then the hash words. 13 rows hold the longest hash.
constexpr u32 PUBKEY_ROW_WORD = 37u << 5;
// One marker row plus one row per hash word: SHA-384 is 48 / 4 = 12 words, so 1 + 12 = 13 rows.
// SHA-256 fills 1 + 8 = 9 rows, and the last 4 rows must read blank. The row word above is 37 << 5
// = 1184: row 37 in bits 5..10, bank bits 0.
constexpr u32 PUBKEY_ROWS = 13;
// Shifted by 20 into the marker mask: 0x0F << 20 = 0x00F00000 and 0xF0 << 20 = 0x0F000000, so each
// marker sits wholly inside 0x0FF00000 and the two never overlap.
constexpr u32 PUBKEY_MARKER_SHA256 = 0x0F;
constexpr u32 PUBKEY_MARKER_SHA384 = 0xF0;
constexpr u32 PUBKEY_MARKER_MASK = 0x0FF00000;

// Mode words of a public-key program command; the top bit keeps the key volatile.
constexpr u32 MODE_VOLATILE = 0x80000000;
// For example, a volatile SHA-384 program sends mode 0x80000000 | 2 = 0x80000002, and a
// non-volatile one sends plain 2.
constexpr u32 PUBKEY_MODE_SHA256 = 1;
constexpr u32 PUBKEY_MODE_SHA384 = 2;

// The fuse row word of a read or write: start row in bits 5..10, bank in bits 11..12.
constexpr u32 ROW_SHIFT = 5;
// Six row bits give 64 rows and two bank bits give 4 bank ids, the bounds check_fuse_banks holds
// each bank to. For example, bank 2 row 5 is (5 << 5) | (2 << 11) = 160 + 4096 = 4256.
constexpr u32 ROW_BITS = 6;
constexpr u32 BANK_SHIFT = 11;
constexpr u32 BANK_BITS = 2;
constexpr u32 FUSE_BANK_IDS = 1u << BANK_BITS;
constexpr u32 FUSE_ROWS = 1u << ROW_BITS;

constexpr u32 NO_INDEX = 0xFFFFFFFF;

// The entries of the GET_FUSE_BANK_INFO and GET_FUSE_ROW_INFO lists.
enum { BANK_ID = 0, BANK_START_ROW, BANK_ROW_COUNT, BANK_FUSE_COUNT, BANK_WRITE_MASK_VALID };
// Indexes into the list fuse_row_info_list returns, in the order get_fuse_row_info fills it.
enum { ROW_BANK_ID = 0, ROW_START_ROW, ROW_ROW_COUNT, ROW_WRITE_MASK_VALID };
// The entries of the SEND_PACKET list.
enum { SEND_TIMEOUT = 0, SEND_COMMANDS, SEND_RESPONSES };
// The entries of the step list every step procedure receives.
enum { STEP_ENGINE_TYPE = 0, STEP_DO_EFUSES, STEP_DO_BBRAM };

// Asks the back-end for the named parameter list and asserts its five entries, so indexing it with
// the BANK_* names stays in range.
std::vector<TARVIK_PARAM*> fuse_bank_info_list(TARVIK* algo) {
    std::vector<TARVIK_PARAM*> pl_fuse_info = get_api_param_list(algo, "GET_FUSE_BANK_INFO");
    TARVIK_ASSERT(pl_fuse_info.size() == 5);
    return pl_fuse_info;
}

// Same as the bank list, with the four entries the ROW_* names index.
std::vector<TARVIK_PARAM*> fuse_row_info_list(TARVIK* algo) {
    std::vector<TARVIK_PARAM*> pl_fuse_row_info = get_api_param_list(algo, "GET_FUSE_ROW_INFO");
    TARVIK_ASSERT(pl_fuse_row_info.size() == 4);
    return pl_fuse_row_info;
}

// The list execute builds and every step procedure receives: engine type as a dword, then the
// DO_EFUSES and DO_BBRAM flags as bools, in the STEP_* order.
void check_step_list(const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 3);
    TARVIK_ASSERT(pl.at(0)->is_dword());
    TARVIK_ASSERT(pl.at(1)->is_bool());
    TARVIK_ASSERT(pl.at(2)->is_bool());
}

// Checks only the first n entries; callers assert the types of any entries after them on their
// own.
void check_dwords(const std::vector<TARVIK_PARAM*>& pl, size_t n) {
    for (size_t i = 0; i < n; ++i) TARVIK_ASSERT(pl.at(i)->is_dword());
}

// The action name of an algorithm key's database row.
std::string action_of_key(const std::string& key) {
    // A key with no database row, or a row with no action name, fails here rather than yield an
    // empty flag or action name.
    const TARVIK_DB_INFO db_info = TARVIK_DB::get_algo_db_info(key);
    TARVIK_ASSERT(!db_info.m_action_name.empty());
    return db_info.m_action_name;
}

// A bank or row the row word has no room for would be cut down to other rows: program would blow
// those and verify read them back, both passing over the fuses the host named. Program writes a
// fuse to its own bank id and verify reads the bank's, so the two must agree. Every bank is
// checked before the first step, so a broken one does not leave the banks ahead of it blown.
void check_fuse_banks(TARVIK_ELEMENT* element) {
    // The start row is checked before the row count, so FUSE_ROWS - start_row cannot wrap. For
    // example, start row 60 allows at most 4 rows (60 + 4 = 64), and a count of 5 fails.
    for (u32 i = 0; i < element->get_fuse_bank_count(); ++i) {
        const TARVIK_FUSE_BANK_INFO* const bank = element->get_fuse_bank_info(i);
        TARVIK_ASSERT(bank->get_bank() < FUSE_BANK_IDS);
        TARVIK_ASSERT(bank->get_start_row() < FUSE_ROWS);
        TARVIK_ASSERT(bank->get_row_count() <= FUSE_ROWS - bank->get_start_row());
        for (u32 k = 0; k < bank->get_fuse_count(); ++k) {
            const TARVIK_FUSE_INFO* const fuse = bank->get_fuse_info(k);
            TARVIK_ASSERT(fuse->get_bank() == bank->get_bank());
            TARVIK_ASSERT(bank->holds_rows(fuse->get_start_row(), fuse->get_row_count()));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The object

TARVIK_DO_SDM_FUSE::TARVIK_DO_SDM_FUSE(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                                       TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                                       bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    // Attaches the back-end for this api type; every later step reaches it through m_api.
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
}

// The back-end goes with the base; the parameters with the metadata.
TARVIK_DO_SDM_FUSE::~TARVIK_DO_SDM_FUSE() = default;

bool TARVIK_DO_SDM_FUSE::init() {
    // An AES key cannot be read back, so a writer has no statement that would check one: its run
    // fails as the device's refusal fails the hardware run, before anything is written, rather
    // than pass a verify that checks nothing.
    if (m_api->get_api_type() != TARVIK_API_TYPE_PGM && aeskey_type()) {
        // The same element lookup execute makes, done early so the refusal comes before any packet
        // is built.
        TARVIK_ASSERT(m_elements);
        TARVIK_ASSERT(m_device_index < m_elements->size());
        const TARVIK_ELEMENT* const element = m_elements->at(m_device_index);
        TARVIK_ASSERT(element);
        if ((element->get_flags() & TARVIK_DB_F_OP_VERIFY) != 0) {
            post_aeskey_verify_refused();
            return false;
        }
    }
    // Every other case goes through the shared init with this engine's tag.
    return tarvik_init_by_flush(*this, "SDM_FUSE", 2, nullptr);
}

// True for the volatile, non-volatile and battery-backed AES key types, the three whose verify is
// refused.
bool TARVIK_DO_SDM_FUSE::aeskey_type() const {
    const TARVIK_ENGINE_TYPE type = m_info.get_engine_type();
    return type == TARVIK_ENGINE_TYPE_VOL_AESKEY || type == TARVIK_ENGINE_TYPE_NONVOL_AESKEY ||
           type == TARVIK_ENGINE_TYPE_BBRAM_AESKEY;
}

// On hardware the back-end prints the message; on a writer it is posted with the device number
// counted from 1, so device index 0 reads as 1.
void TARVIK_DO_SDM_FUSE::post_aeskey_verify_refused() {
    if (m_api->get_api_type() == TARVIK_API_TYPE_PGM)
        m_api->print_msg(false, false, ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED);
    else
        tarvik_post_msg(ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED, {m_device_index + 1});
}

void TARVIK_DO_SDM_FUSE::terminate(bool result) { tarvik_terminate(*this, result); }

// The names the program's calls resolve through. Every string passed to call_proc, if_state_call
// or loop_state in this file must appear here, or do_func cannot run it.
const TARVIK_PROC<TARVIK_DO_SDM_FUSE> TARVIK_DO_SDM_FUSE::procs[19] = {
    {"do_blank_check", &TARVIK_DO_SDM_FUSE::do_blank_check},
    {"do_blank_check_per_bank", &TARVIK_DO_SDM_FUSE::do_blank_check_per_bank},
    {"do_examine", &TARVIK_DO_SDM_FUSE::do_examine},
    {"do_verify", &TARVIK_DO_SDM_FUSE::do_verify},
    {"do_verify_pubkey", &TARVIK_DO_SDM_FUSE::do_verify_pubkey},
    {"do_verify_aeskey", &TARVIK_DO_SDM_FUSE::do_verify_aeskey},
    {"do_verify_fuse", &TARVIK_DO_SDM_FUSE::do_verify_fuse},
    {"do_verify_fuse_per_bank", &TARVIK_DO_SDM_FUSE::do_verify_fuse_per_bank},
    {"do_verify_fuse_per_bank_execute", &TARVIK_DO_SDM_FUSE::do_verify_fuse_per_bank_execute},
    {"do_program", &TARVIK_DO_SDM_FUSE::do_program},
    {"do_program_fuse", &TARVIK_DO_SDM_FUSE::do_program_fuse},
    {"do_program_fuse_per_bank", &TARVIK_DO_SDM_FUSE::do_program_fuse_per_bank},
    {"do_program_fuse_per_row", &TARVIK_DO_SDM_FUSE::do_program_fuse_per_row},
    {"do_program_fuse_per_row_execute", &TARVIK_DO_SDM_FUSE::do_program_fuse_per_row_execute},
    {"init_sdm_commands_for_nonvol_fuse", &TARVIK_DO_SDM_FUSE::init_sdm_commands_for_nonvol_fuse},
    {"init_sdm_commands_for_vol_fuse", &TARVIK_DO_SDM_FUSE::init_sdm_commands_for_vol_fuse},
    {"do_program_pubkey", &TARVIK_DO_SDM_FUSE::do_program_pubkey},
    {"do_program_aeskey", &TARVIK_DO_SDM_FUSE::do_program_aeskey},
    {"do_program_aeskey_bbram", &TARVIK_DO_SDM_FUSE::do_program_aeskey_bbram},
};

// Looks the name up in procs and runs it with the given list, passing the text for a name the
// table lacks.
bool TARVIK_DO_SDM_FUSE::do_func(std::string name, std::vector<TARVIK_PARAM*> params) {
    return TARVIK_RUN_PROC(*this, procs, name, params, "unhandled function");
}

// ---------------------------------------------------------------------------------------------
// Step flow

bool TARVIK_DO_SDM_FUSE::execute() {
    // The host's list is checked here rather than trusted: an index past its end is a broken call.
    TARVIK_ASSERT(m_elements);
    TARVIK_ASSERT(m_device_index < m_elements->size());
    // m_element is what key_words, do_examine and the pubkey procedures read, so it must be set
    // before any step runs.
    m_element = m_elements->at(m_device_index);
    TARVIK_ASSERT(m_element);
    // Every bank and fuse is checked here, before the first step sends anything.
    check_fuse_banks(m_element);

    // Static scratch values shared by all procedures. Each procedure sets m_dword_temp_0 and
    // m_dword_temp_1 again before each call that takes them, so no value carries over from one
    // procedure to another.
    m_bool_true = TARVIK_PARAM::alloc_bool(this, true, true, "");
    TARVIK_ASSERT(m_bool_true);
    m_dword_temp_0 = TARVIK_PARAM::alloc_dword(this, 0, true, "");
    TARVIK_ASSERT(m_dword_temp_0);
    m_dword_temp_1 = TARVIK_PARAM::alloc_dword(this, 0, true, "");
    TARVIK_ASSERT(m_dword_temp_1);
    {
        // The unique_ptr holds the buffer until the parameter wrapping it exists. m_resps then
        // keeps the raw pointer that send captures into and that report_failed_packet and
        // do_examine read.
        std::unique_ptr<TARVIK_RESPONSES> resps(new TARVIK_RESPONSES(72));
        TARVIK_ASSERT(resps);
        m_capture_resps = TARVIK_PARAM::alloc_responses(this, resps.get(), false);
        TARVIK_ASSERT(m_capture_resps);
        m_resps = resps.release();
    }
    // Non-static, unlike the scratch values above: procedures give them values through
    // m_api->set_dword as program statements, as the start index and word count of data copied
    // into packets.
    m_data_index = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    TARVIK_ASSERT(m_data_index);
    m_word_count = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    TARVIK_ASSERT(m_word_count);
    // One flag per step, starting true; tarvik_flag_step and the examine lambda below work on
    // them.
    TARVIK_PARAM* const op_p_flag = TARVIK_PARAM::alloc_bool(this, true, false, "");
    TARVIK_ASSERT(op_p_flag);
    TARVIK_PARAM* const op_v_flag = TARVIK_PARAM::alloc_bool(this, true, false, "");
    TARVIK_ASSERT(op_v_flag);
    TARVIK_PARAM* const op_b_flag = TARVIK_PARAM::alloc_bool(this, true, false, "");
    TARVIK_ASSERT(op_b_flag);

    const TARVIK_ENGINE_TYPE engine_type = m_info.get_engine_type();
    // Only the three non-volatile types set DO_EFUSES, and only the battery-backed AES type sets
    // DO_BBRAM; the volatile types get both false.
    const bool nonvol = engine_type == TARVIK_ENGINE_TYPE_NONVOL_PUBKEY || engine_type == TARVIK_ENGINE_TYPE_NONVOL_FUSE ||
                        engine_type == TARVIK_ENGINE_TYPE_NONVOL_AESKEY;
    const bool bbram = engine_type == TARVIK_ENGINE_TYPE_BBRAM_AESKEY;
    // Static, because do_program and do_verify switch on its value with get_dword while the steps
    // are built.
    TARVIK_PARAM* const engine_type_param = TARVIK_PARAM::alloc_dword(this, u32(engine_type), true, "");
    // Named, non-static flags: their run-time value picks the mode word in program_key, the write
    // command in do_program_fuse_per_row_execute and the AES path in do_program. bind_key_flags
    // asserts they stay non-static.
    TARVIK_PARAM* const nonvol_flag = TARVIK_PARAM::alloc_bool(this, nonvol, false, "DO_EFUSES_FLAG");
    TARVIK_PARAM* const bbram_flag = TARVIK_PARAM::alloc_bool(this, bbram, false, "DO_BBRAM_FLAG");
    tarvik_debug_printf(2, "do_sdm_fuse: nonvol=%d bbram=%d", nonvol ? 1 : 0, bbram ? 1 : 0);
    // The order must match STEP_ENGINE_TYPE, STEP_DO_EFUSES and STEP_DO_BBRAM, which
    // check_step_list asserts in every step.
    const PARAMS steps = {engine_type_param, nonvol_flag, bbram_flag};

    // The key and fuse engine has no erase. Examine has no flag of its own in the program: it
    // runs under the verify flag, forced on.
    const std::string blank_check_flag = step_flag_name("BLANK_CHECK");
    // Each is the registered name of the flag for the sibling action of the same key with the last
    // part replaced, as step_flag_name builds it.
    const std::string program_flag = step_flag_name("PROGRAM");
    const std::string verify_flag = step_flag_name("VERIFY");
    // Passed as the last argument of examine's if_state_call; it comes from the element's flags,
    // not from the program's run-time flag.
    const bool verify_asked = (m_element->get_flags() & TARVIK_DB_F_OP_VERIFY) != 0;
    TARVIK_STEPS run;
    // The lambdas capture locals by reference; tarvik_run_steps calls them before execute returns,
    // while those locals still exist.
    run.blank_check = [&](bool asked) {
        return tarvik_flag_step(*this, op_b_flag, blank_check_flag.c_str(), asked, "do_blank_check", steps);
    };
    run.program = [&](bool asked) {
        return tarvik_flag_step(*this, op_p_flag, program_flag.c_str(), asked, "do_program", steps);
    };
    run.verify = [&](bool asked) {
        return tarvik_flag_step(*this, op_v_flag, verify_flag.c_str(), asked, "do_verify", steps);
    };
    // Forces the verify flag true, so the condition against m_bool_true holds and do_examine is
    // called with the step list.
    run.examine = [&]() {
        op_v_flag->set_bool(true);
        return m_api->if_state_call(op_v_flag, m_bool_true, m_bool_true, "do_examine", steps, "", steps, verify_asked);
    };
    const bool r = tarvik_run_steps(m_element->get_flags(), run);

    // Runs after the steps, whatever their result, so the flags are attached even when a step
    // failed.
    bind_key_flags(m_info.get_key(), nonvol_flag, bbram_flag);
    return r;
}

// Drops the key's last part and puts the step in its place: a key "A:B:C" with step "VERIFY" looks
// up "A:B:VERIFY". A key without ':' is an internal error.
std::string TARVIK_DO_SDM_FUSE::step_flag_name(const std::string& step) const {
    const std::string& key = m_info.get_key();
    const size_t index = key.rfind(':');
    if (index == std::string::npos) TARVIK_INTERNAL_ERROR("%s", "index != STL_STRING::npos");
    const std::string name = TARVIK_JSTR_PREFIX::BOOL_DO_UNI_ACT + action_of_key(key.substr(0, index + 1) + step);
    // The registry is process-wide and every run registers its flags again under the same names.
    return TARVIK_DYN_JSTR::get_instance()->register_jstr(name, true, true);
}

// Hangs the non-volatile flag on the PROGRAM action of each volatile engine type in the same
// family, and the battery flag only on the volatile AES one.
void TARVIK_DO_SDM_FUSE::bind_key_flags(const std::string& key, TARVIK_PARAM* nonvol_flag, TARVIK_PARAM* bbram_flag) {
    TARVIK_ASSERT(!key.empty());
    TARVIK_ASSERT(nonvol_flag && nonvol_flag->is_bool() && !nonvol_flag->is_static());
    TARVIK_ASSERT(bbram_flag && bbram_flag->is_bool() && !bbram_flag->is_static());

    // Unlike step_flag_name, this cuts at the first ':', so the family of "A:B:C" is "A:", and the
    // engine type name and ":PROGRAM" are appended to that.
    const size_t index = key.find(':');
    if (index == std::string::npos) TARVIK_INTERNAL_ERROR("%s", "index != STL_STRING::npos");
    const std::string family = key.substr(0, index + 1);
    static const TARVIK_ENGINE_TYPE volatile_types[] = {TARVIK_ENGINE_TYPE_VOL_PUBKEY, TARVIK_ENGINE_TYPE_VOL_FUSE,
                                                        TARVIK_ENGINE_TYPE_VOL_AESKEY};
    for (const TARVIK_ENGINE_TYPE type : volatile_types) {
        const std::string action_name =
            action_of_key(family + TARVIK_STRING::get_engine_type_name(type) + ":PROGRAM");
        TARVIK_ASSERT(!action_name.empty());
        m_api->set_action_optional_flag(action_name, nonvol_flag->get_jstr());
        if (type == TARVIK_ENGINE_TYPE_VOL_AESKEY) m_api->set_action_optional_flag(action_name, bbram_flag->get_jstr());
    }
}

// Public keys and fuses go straight to their procedure. For all three AES types the choice between
// battery-backed and fused write is left to the DO_BBRAM flag at run time.
bool TARVIK_DO_SDM_FUSE::do_program(PARAMS& pl) {
    check_step_list(pl);
    switch (pl.at(STEP_ENGINE_TYPE)->get_dword()) {
    case TARVIK_ENGINE_TYPE_VOL_PUBKEY:
    case TARVIK_ENGINE_TYPE_NONVOL_PUBKEY:
        return m_api->call_proc("do_program_pubkey", pl, "", nullptr, false);
    case TARVIK_ENGINE_TYPE_VOL_FUSE:
    case TARVIK_ENGINE_TYPE_NONVOL_FUSE:
        return m_api->call_proc("do_program_fuse", pl, "", nullptr, false);
    case TARVIK_ENGINE_TYPE_VOL_AESKEY:
    case TARVIK_ENGINE_TYPE_NONVOL_AESKEY:
    case TARVIK_ENGINE_TYPE_BBRAM_AESKEY:
        return m_api->if_state_call(pl.at(STEP_DO_BBRAM), m_bool_true, nullptr, "do_program_aeskey_bbram", pl,
                                    "do_program_aeskey", pl, true);
    default:
        TARVIK_INTERNAL_ERROR("Unsupported engine type");
    }
}

// All three AES types reach do_verify_aeskey, which always fails the step.
bool TARVIK_DO_SDM_FUSE::do_verify(PARAMS& pl) {
    check_step_list(pl);
    const char* proc = nullptr;
    switch (pl.at(STEP_ENGINE_TYPE)->get_dword()) {
    case TARVIK_ENGINE_TYPE_VOL_PUBKEY:
    case TARVIK_ENGINE_TYPE_NONVOL_PUBKEY: proc = "do_verify_pubkey"; break;
    case TARVIK_ENGINE_TYPE_VOL_AESKEY:
    case TARVIK_ENGINE_TYPE_NONVOL_AESKEY:
    case TARVIK_ENGINE_TYPE_BBRAM_AESKEY: proc = "do_verify_aeskey"; break;
    case TARVIK_ENGINE_TYPE_VOL_FUSE:
    case TARVIK_ENGINE_TYPE_NONVOL_FUSE: proc = "do_verify_fuse"; break;
    default: TARVIK_INTERNAL_ERROR("Unsupported engine type");
    }
    return m_api->call_proc(proc, pl, "", nullptr, false);
}

// ---------------------------------------------------------------------------------------------
// Packets

void TARVIK_DO_SDM_FUSE::expect_header_only(const PARAMS& send_pl) {
    // Replaces the expected answers with one response whose numeric fields are all 0 and which has
    // no data words: a header-only answer to a program command.
    std::vector<TARVIK_SDM_RESPONSE>* const resps = send_pl.at(SEND_RESPONSES)->get_responses()->get_resp_list();
    resps->clear();
    resps->emplace_back(0, 0, 0, 0, static_cast<const std::vector<TARVIK_SDM_SCAN_WORD>*>(nullptr));
}

// Takes the values the parameters hold while the packet is built, only for the failure report.
// Fields not set here keep the PACKET defaults.
TARVIK_DO_SDM_FUSE::PACKET TARVIK_DO_SDM_FUSE::rows_packet(u32 command, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                                                           TARVIK_PARAM* row_count) {
    PACKET packet;
    packet.command = command;
    packet.rows = true;
    packet.bank = bank_id->get_dword();
    packet.first_row = start_row->get_dword();
    packet.row_count = row_count->get_dword();
    return packet;
}

// The SEND_PACKET list is shared, so its time-out is set on every send. `constant` is static only
// for this one send and goes back to non-static whether or not the send succeeded.
bool TARVIK_DO_SDM_FUSE::send(const PARAMS& send_pl, TARVIK_PARAM* capture, TARVIK_PARAM* constant,
                              const PACKET& packet) {
    send_pl.at(SEND_TIMEOUT)->set_dword(PACKET_TIMEOUT_US, 0);
    // The device's answer is kept on hardware whatever the packet: a failure is told with it.
    const bool hardware = m_api->get_api_type() == TARVIK_API_TYPE_PGM;
    // With no capture asked for, hardware sends still capture into m_capture_resps, the buffer
    // m_resps points at, so report_failed_packet has the answer to read.
    if (hardware && !capture) capture = m_capture_resps;
    if (constant) constant->set_static(true);
    const bool ok = m_api->send_packet(send_pl, capture, nullptr, false);
    if (constant) constant->set_static(false);
    if (!ok && hardware) report_failed_packet(packet);
    return ok;
}

// A device that refuses a command says so in the response code (a non-volatile key or hash is
// programmed once, so a second program is refused); a read that differs names its first row. The
// texts carry no data word: a row may hold part of a key.
void TARVIK_DO_SDM_FUSE::report_failed_packet(const PACKET& packet) {
    // Tries each cause in turn: no answer, a non-OK response code, a word mismatch in a compared
    // read, then a size mismatch; anything else gets a general text.
    const std::string command = TARVIK_SDM_RESPONSE_DECODER::get_command_name(packet.command);
    const std::string device = tarvik_format_text("device %u", m_device_index + 1);
    std::string rows;
    if (packet.rows)
        rows = tarvik_format_text(" of fuse bank %u, rows %u to %u", packet.bank, packet.first_row,
                                  packet.first_row + packet.row_count - 1);
    if (m_resps->get_resp_list()->empty()) {
        tarvik_debug_printf(2, "%s%s: no answer", command.c_str(), rows.c_str());
        tarvik_post_msg(ETARVIK_SDM_NO_RESP);
        return;
    }
    const TARVIK_SDM_RESPONSE& answer = m_resps->get_resp_list()->front();
    const std::vector<TARVIK_SDM_SCAN_WORD>* const words = answer.get_words();
    // The response code is the low 11 bits of the first answer word: a word 0x1004 gives 0x004. A
    // missing or empty word list gives 0.
    const u32 code = words && !words->empty() ? words->front().get_word() & 0x7FF : 0;
    if (code != TARVIK_SDM_RESPONSE_CODE_OK) {
        tarvik_post_msg(ETARVIK_SDM_RESP_ERROR,
                        {tarvik_format_text("%s refused %s%s with response code %u (%s)", device.c_str(),
                                            command.c_str(), rows.c_str(), code,
                                            TARVIK_SDM_RESPONSE_DECODER::get_response_code_name(code).c_str())});
        return;
    }
    // The mismatch index counts the header word as 0, so index 3 with first row 37 names row 39.
    // An index of 0 or less falls through to the checks below.
    const i32 index = answer.get_mismatch_index();
    if (packet.compared && answer.get_compare_result() == TARVIK_SDM_COMPARE_WORD_MISMATCH && index > 0) {
        tarvik_post_msg(packet.row_error, {tarvik_format_text("%sfuse bank %u row %u of %s", packet.holding,
                                                              packet.bank, packet.first_row + u32(index - 1),
                                                              device.c_str())});
        return;
    }
    if (answer.get_compare_result() == TARVIK_SDM_COMPARE_SIZE_MISMATCH) {
        tarvik_debug_printf(2, "%s%s: an answer of %u words", command.c_str(), rows.c_str(),
                            static_cast<unsigned>(words ? words->size() : 0));
        tarvik_post_msg(ETARVIK_COMMAND_CHAIN_RESP_ERROR);
        return;
    }
    tarvik_post_msg(ETARVIK_SDM_RESP_ERROR,
                    {tarvik_format_text("%s answered %s%s other than expected", device.c_str(), command.c_str(),
                                        rows.c_str())});
}

// Asserts a non-empty key whose size is a whole number of 32-bit words. The callers in this file
// take only the size.
const u8* TARVIK_DO_SDM_FUSE::key_words(u32* size) const {
    const u8* const bv = m_element->get_key_bv();
    const u32 bv_size = m_element->get_key_bv_size();
    TARVIK_ASSERT(bv && bv_size > 0);
    TARVIK_ASSERT(bv_size % 4 == 0);
    *size = bv_size;
    return bv;
}

// Builds the command as n + 2 words: the confirmation word, the mode word, then the key from word
// 2. A 48-byte hash gives 12 + 2 = 14 words.
bool TARVIK_DO_SDM_FUSE::program_key(PARAMS& pl, u32 code, u32 nonvol_mode, u32 vol_mode) {
    u32 bv_size = 0;
    key_words(&bv_size);
    const u32 n = bv_size / 4;
    const PARAMS send_pl = get_api_param_list(this, "SEND_PACKET");
    TARVIK_PARAM* const commands = send_pl.at(SEND_COMMANDS);

    // Non-static, because if_state_assign gives it its value at run time: nonvol_mode when
    // DO_EFUSES is true, vol_mode otherwise.
    TARVIK_PARAM* const mode = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    TARVIK_ASSERT(mode);
    m_dword_temp_0->set_dword(n + 2, 0);
    m_api->init_commands(commands, 0, 0, m_dword_temp_0, code, 1, 0);
    m_dword_temp_0->set_dword(CONFIRMATION_WORD, 0);
    m_api->set_command_word(commands, 0, 0, m_dword_temp_0);
    // Volatile or not is the program's run-time choice, not this run's.
    m_dword_temp_0->set_dword(nonvol_mode, 0);
    m_dword_temp_1->set_dword(vol_mode, 0);
    m_api->if_state_assign(pl.at(STEP_DO_EFUSES), m_bool_true, m_bool_true, mode, m_dword_temp_0, m_dword_temp_1);
    m_api->set_command_word(commands, 0, 1, mode);
    m_api->set_dword(m_data_index, 2);
    m_api->set_dword(m_word_count, n);
    m_api->get_bv_data(commands, m_data_index, m_word_count);

    expect_header_only(send_pl);
    PACKET packet;
    packet.command = code;
    // The responses list is marked static for this send; the answer expected is header-only.
    return send(send_pl, nullptr, send_pl.at(SEND_RESPONSES), packet);
}

// A 32-byte hash sends mode 1 or, volatile, 0x80000001; a 48-byte hash sends mode 2 or 0x80000002.
bool TARVIK_DO_SDM_FUSE::do_program_pubkey(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_PUBKEY_PROGRAM);
    const u8* const bv = m_element->get_key_bv();
    const u32 bv_size = m_element->get_key_bv_size();
    TARVIK_ASSERT(bv && bv_size > 0);
    TARVIK_ASSERT(bv_size == TARVIK_N_BYTES_SHA256 || bv_size == TARVIK_N_BYTES_SHA384);
    const bool sha256 = bv_size == TARVIK_N_BYTES_SHA256;
    return program_key(pl, TARVIK_SDM_COMMAND_CODE_EFUSE_PROGRAM_PUBKEY, sha256 ? PUBKEY_MODE_SHA256 : PUBKEY_MODE_SHA384,
                       MODE_VOLATILE | (sha256 ? PUBKEY_MODE_SHA256 : PUBKEY_MODE_SHA384));
}

// A fused AES key sends mode 0; a volatile one sends only the top bit, 0x80000000.
bool TARVIK_DO_SDM_FUSE::do_program_aeskey(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_AESKEY_PROGRAM);
    return program_key(pl, TARVIK_SDM_COMMAND_CODE_EFUSE_AES_PROGRAM, 0, MODE_VOLATILE);
}

// The command is the key words alone, copied from index 0: a 32-byte key makes an 8-word command.
bool TARVIK_DO_SDM_FUSE::do_program_aeskey_bbram(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_AESKEY_PROGRAM);
    u32 bv_size = 0;
    key_words(&bv_size);
    const u32 n = bv_size / 4;
    const PARAMS send_pl = get_api_param_list(this, "SEND_PACKET");
    TARVIK_PARAM* const commands = send_pl.at(SEND_COMMANDS);

    // The battery-backed key goes alone: no confirmation word, no mode word.
    m_dword_temp_0->set_dword(n, 0);
    m_api->init_commands(commands, 0, 0, m_dword_temp_0, TARVIK_SDM_COMMAND_CODE_VOLATILE_AES_WRITE, 1, 0);
    m_api->set_dword(m_data_index, 0);
    m_api->set_dword(m_word_count, n);
    m_api->get_bv_data(commands, m_data_index, m_word_count);

    expect_header_only(send_pl);
    PACKET packet;
    packet.command = TARVIK_SDM_COMMAND_CODE_VOLATILE_AES_WRITE;
    return send(send_pl, nullptr, send_pl.at(SEND_RESPONSES), packet);
}

// Reads all 13 public-key rows of bank 0 in one command, whichever hash is stored, and compares
// the answer word by word.
bool TARVIK_DO_SDM_FUSE::do_verify_pubkey(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_PUBKEY_VERIFY);
    u32 bv_size = 0;
    key_words(&bv_size);
    if (bv_size != TARVIK_N_BYTES_SHA256 && bv_size != TARVIK_N_BYTES_SHA384)
        TARVIK_INTERNAL_ERROR("Invalid public key size");
    const u32 n = bv_size / 4;
    const PARAMS send_pl = get_api_param_list(this, "SEND_PACKET");
    TARVIK_PARAM* const commands = send_pl.at(SEND_COMMANDS);
    TARVIK_PARAM* const responses = send_pl.at(SEND_RESPONSES);

    // The two command arguments: the row word of row 37 in bank 0, then the row count.
    const std::vector<u32> read = {PUBKEY_ROW_WORD, PUBKEY_ROWS};
    std::vector<TARVIK_SDM_COMMAND>* const cmds = commands->get_commands()->get_cmd_list();
    cmds->clear();
    cmds->emplace_back(0, 0, 2, TARVIK_SDM_COMMAND_CODE_EFUSE_READ, 1, &read);

    // The marker row must name the hash type; the hash words follow, the rows past them stay blank.
    m_dword_temp_0->set_dword(PUBKEY_ROWS, 0);
    // The 13 expected words start from the value 0xFFFFFFFF passed here; word 0 is then replaced
    // by the marker under its mask.
    m_api->init_responses(responses, 0, 0, m_dword_temp_0, 0, 0, 0xFFFFFFFF);
    const u32 marker = bv_size == TARVIK_N_BYTES_SHA256 ? PUBKEY_MARKER_SHA256 : PUBKEY_MARKER_SHA384;
    m_dword_temp_0->set_dword(marker << 20, 0);
    m_dword_temp_1->set_dword(PUBKEY_MARKER_MASK, 0);
    m_api->set_response_word(responses, 0, 0, m_dword_temp_0, m_dword_temp_1);
    // The hash words go after the marker, into expected words 1..n: for SHA-256 words 1..8,
    // leaving words 9..12 at their starting value.
    m_api->set_dword(m_data_index, 1);
    m_api->set_dword(m_word_count, n);
    m_api->get_bv_data_to_responses(responses, m_data_index, m_word_count);

    PACKET packet;
    packet.command = TARVIK_SDM_COMMAND_CODE_EFUSE_READ;
    packet.rows = true;
    // 1184 >> 5 gives back row 37 for the report.
    packet.first_row = PUBKEY_ROW_WORD >> ROW_SHIFT;
    packet.row_count = PUBKEY_ROWS;
    packet.compared = true;
    packet.holding = "the public-key hash in ";
    // Here the command list, filled directly from the read vector rather than through m_api, is
    // the list marked static for the send.
    return send(send_pl, nullptr, commands, packet);
}

// The verify step can never pass for an AES key; the callback posts the same refusal init uses.
bool TARVIK_DO_SDM_FUSE::do_verify_aeskey(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_AESKEY_VERIFY);
    // AES keys cannot be read back: the step fails wherever it runs, also in a JAM program whose
    // verify action is switched on at run time (its body prints the refusal and sets the error).
    TARVIK_WRITER_REPORT writer;
    writer.msg_id = ETARVIK_AESKEY_VERIFY_IS_NOT_SUPPORTED;
    writer.value = false;
    writer.on_svf = false;
    return tarvik_report_failure(*this, writer, [this] { post_aeskey_verify_refused(); });
}

// ---------------------------------------------------------------------------------------------
// Fuse banks

void TARVIK_DO_SDM_FUSE::debug_bank(const char* what, TARVIK_PARAM* bank_id) const {
    // Prints the value the bank id holds while the procedure is built.
    tarvik_debug_printf(2, "%s on bank %d", what, static_cast<int>(bank_id->get_dword()));
}

// Two command words: word 0 takes the start row into bits 5..10 and the bank into bits 11..12,
// word 1 the row count. Bank 1 row 4 gives (4 << 5) | (1 << 11) = 2176.
void TARVIK_DO_SDM_FUSE::build_fuse_read(const PARAMS& send_pl, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                                         TARVIK_PARAM* row_count) {
    TARVIK_PARAM* const commands = send_pl.at(SEND_COMMANDS);
    m_dword_temp_0->set_dword(2, 0);
    m_api->init_commands(commands, 0, 0, m_dword_temp_0, TARVIK_SDM_COMMAND_CODE_EFUSE_READ, 1, 0);
    m_api->assign_bits(commands, start_row, 0, ROW_SHIFT, ROW_BITS);
    m_api->assign_bits(commands, bank_id, 0, BANK_SHIFT, BANK_BITS);
    m_api->set_command_word(commands, 0, 1, row_count);
}

// Fetches the bank count into a run-time variable and passes loop_state 0 and 1 with it, naming
// do_blank_check_per_bank as the body and no extra parameters.
bool TARVIK_DO_SDM_FUSE::do_blank_check(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_FUSES_BLANK_CHECK);
    TARVIK_PARAM* const bank_count = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    TARVIK_ASSERT(bank_count);
    m_api->get_fuse_bank_count(bank_count);
    m_dword_temp_0->set_dword(0, 0);
    m_dword_temp_1->set_dword(1, 0);
    return m_api->loop_state(m_dword_temp_0, bank_count, m_dword_temp_1, "do_blank_check_per_bank", {}, {}, NO_INDEX,
                             0, nullptr, nullptr);
}

// By the asserts, the one entry is the loop's bank index, which selects the bank whose info fills
// the GET_FUSE_BANK_INFO list.
bool TARVIK_DO_SDM_FUSE::do_blank_check_per_bank(PARAMS& pl) {
    TARVIK_ASSERT(pl.size() == 1);
    TARVIK_ASSERT(pl.at(0)->is_dword());
    const PARAMS info = fuse_bank_info_list(this);
    m_api->get_fuse_bank_info(pl.at(0), info[BANK_ID], info[BANK_START_ROW], info[BANK_ROW_COUNT],
                              info[BANK_FUSE_COUNT], info[BANK_WRITE_MASK_VALID]);
    debug_bank("do_blank_check", info[BANK_ID]);

    const PARAMS send_pl = get_api_param_list(this, "SEND_PACKET");
    build_fuse_read(send_pl, info[BANK_ID], info[BANK_START_ROW], info[BANK_ROW_COUNT]);
    // Expects one word per row of the bank; the report names the first differing row with the
    // blank-check error.
    m_api->init_responses(send_pl.at(SEND_RESPONSES), 0, 0, info[BANK_ROW_COUNT], 0, 0, 0xFFFFFFFF);
    PACKET packet =
        rows_packet(TARVIK_SDM_COMMAND_CODE_EFUSE_READ, info[BANK_ID], info[BANK_START_ROW], info[BANK_ROW_COUNT]);
    packet.compared = true;
    packet.row_error = ETARVIK_DEVICE_BLANK_CHECK_ERROR;
    return send(send_pl, nullptr, nullptr, packet);
}

// Same bank loop as the blank check, with the DO_EFUSES flag passed to each bank.
bool TARVIK_DO_SDM_FUSE::do_program_fuse(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_FUSES_PROGRAM);
    TARVIK_PARAM* const bank_count = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    TARVIK_ASSERT(bank_count);
    m_api->get_fuse_bank_count(bank_count);
    m_dword_temp_0->set_dword(0, 0);
    m_dword_temp_1->set_dword(1, 0);
    const PARAMS nonvol = {pl.at(STEP_DO_EFUSES)};
    return m_api->loop_state(m_dword_temp_0, bank_count, m_dword_temp_1, "do_program_fuse_per_bank", nonvol, nonvol,
                             NO_INDEX, 0, nullptr, nullptr);
}

// By the asserts, the loop's index comes first (here the bank index), then the flag; the inner
// loop runs over the bank's fuses.
bool TARVIK_DO_SDM_FUSE::do_program_fuse_per_bank(PARAMS& pl) {
    TARVIK_ASSERT(pl.size() == 2);
    TARVIK_ASSERT(pl.at(0)->is_dword());
    TARVIK_ASSERT(pl.at(1)->is_bool());
    const PARAMS info = fuse_bank_info_list(this);
    m_api->get_fuse_bank_info(pl.at(0), info[BANK_ID], info[BANK_START_ROW], info[BANK_ROW_COUNT],
                              info[BANK_FUSE_COUNT], info[BANK_WRITE_MASK_VALID]);
    m_dword_temp_0->set_dword(0, 0);
    m_dword_temp_1->set_dword(1, 0);
    const PARAMS row_pl = {pl.at(0), pl.at(1)};
    return m_api->loop_state(m_dword_temp_0, info[BANK_FUSE_COUNT], m_dword_temp_1, "do_program_fuse_per_row", row_pl,
                             row_pl, NO_INDEX, 0, nullptr, nullptr);
}

// Entries are the fuse index, the bank index and the DO_EFUSES flag, the loop's index again first.
bool TARVIK_DO_SDM_FUSE::do_program_fuse_per_row(PARAMS& pl) {
    TARVIK_ASSERT(pl.size() == 3);
    check_dwords(pl, 2);
    TARVIK_ASSERT(pl.at(2)->is_bool());
    const PARAMS row = fuse_row_info_list(this);
    m_api->get_fuse_row_info(pl.at(1), pl.at(0), row[ROW_BANK_ID], row[ROW_START_ROW], row[ROW_ROW_COUNT],
                             row[ROW_WRITE_MASK_VALID]);
    // A fuse whose write mask is empty is left alone.
    m_dword_temp_0->set_dword(1, 0);
    // The order do_program_fuse_per_row_execute reads: bank index, bank id, start row, row count,
    // flag.
    const PARAMS exec = {pl.at(1), row[ROW_BANK_ID], row[ROW_START_ROW], row[ROW_ROW_COUNT], pl.at(2)};
    return m_api->if_state_call(row[ROW_WRITE_MASK_VALID], m_dword_temp_0, nullptr, "do_program_fuse_per_row_execute",
                                exec, "", exec, true);
}

// The command length is row count + 2, added at run time because the row count is a run-time
// value: 3 rows make 5 words. Word 0 is the confirmation, word 1 the row word, the fuse data from
// word 2.
bool TARVIK_DO_SDM_FUSE::do_program_fuse_per_row_execute(PARAMS& pl) {
    TARVIK_ASSERT(pl.size() == 5);
    check_dwords(pl, 4);
    TARVIK_ASSERT(pl.at(4)->is_bool());
    TARVIK_PARAM* const bank_index = pl[0];
    TARVIK_PARAM* const bank_id = pl[1];
    TARVIK_PARAM* const start_row = pl[2];
    TARVIK_PARAM* const row_count = pl[3];
    debug_bank("do_program_fuse_per_row_execute", bank_id);

    const PARAMS send_pl = get_api_param_list(this, "SEND_PACKET");
    TARVIK_PARAM* const commands = send_pl.at(SEND_COMMANDS);
    TARVIK_PARAM* const len = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    TARVIK_ASSERT(len);
    m_dword_temp_0->set_dword(2, 0);
    m_api->add(len, row_count, m_dword_temp_0);
    const PARAMS init = {commands, len};
    // DO_EFUSES picks at run time between the fuse write and the test write; either init uses the
    // same list and length.
    m_api->if_state_call(pl[4], m_bool_true, m_bool_true, "init_sdm_commands_for_nonvol_fuse", init,
                         "init_sdm_commands_for_vol_fuse", init, true);
    m_dword_temp_0->set_dword(CONFIRMATION_WORD, 0);
    m_api->set_command_word(commands, 0, 0, m_dword_temp_0);
    m_api->assign_bits(commands, start_row, 1, ROW_SHIFT, ROW_BITS);
    m_api->assign_bits(commands, bank_id, 1, BANK_SHIFT, BANK_BITS);
    m_api->set_dword(m_data_index, 2);
    m_api->get_fuse_data(commands, m_data_index, bank_index, start_row, row_count, m_capture_resps);

    expect_header_only(send_pl);
    // The report's command is picked from the flag's value as it stands when the packet is built.
    const u32 code = pl[4]->get_bool() ? TARVIK_SDM_COMMAND_CODE_EFUSE_WRITE : TARVIK_SDM_COMMAND_CODE_EFUSE_TEST_WRITE;
    return send(send_pl, nullptr, send_pl.at(SEND_RESPONSES), rows_packet(code, bank_id, start_row, row_count));
}

// Differs from init_sdm_commands_for_vol_fuse only in the command code; pl[1] is the length
// already added up.
bool TARVIK_DO_SDM_FUSE::init_sdm_commands_for_nonvol_fuse(PARAMS& pl) {
    TARVIK_ASSERT(pl.size() == 2);
    TARVIK_ASSERT(pl.at(0)->is_commands());
    TARVIK_ASSERT(pl.at(1)->is_dword());
    m_api->init_commands(pl[0], 0, 0, pl[1], TARVIK_SDM_COMMAND_CODE_EFUSE_WRITE, 1, 0);
    return true;
}

bool TARVIK_DO_SDM_FUSE::init_sdm_commands_for_vol_fuse(PARAMS& pl) {
    TARVIK_ASSERT(pl.size() == 2);
    TARVIK_ASSERT(pl.at(0)->is_commands());
    TARVIK_ASSERT(pl.at(1)->is_dword());
    m_api->init_commands(pl[0], 0, 0, pl[1], TARVIK_SDM_COMMAND_CODE_EFUSE_TEST_WRITE, 1, 0);
    return true;
}

// Same bank loop as the blank check, with do_verify_fuse_per_bank as the body.
bool TARVIK_DO_SDM_FUSE::do_verify_fuse(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_FUSES_VERIFY);
    TARVIK_PARAM* const bank_count = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    TARVIK_ASSERT(bank_count);
    m_api->get_fuse_bank_count(bank_count);
    m_dword_temp_0->set_dword(0, 0);
    m_dword_temp_1->set_dword(1, 0);
    return m_api->loop_state(m_dword_temp_0, bank_count, m_dword_temp_1, "do_verify_fuse_per_bank", {}, {}, NO_INDEX,
                             0, nullptr, nullptr);
}

// Only a bank whose write-mask flag equals 1 is read and compared; any other value skips it with
// success.
bool TARVIK_DO_SDM_FUSE::do_verify_fuse_per_bank(PARAMS& pl) {
    TARVIK_ASSERT(pl.size() == 1);
    TARVIK_ASSERT(pl.at(0)->is_dword());
    const PARAMS info = fuse_bank_info_list(this);
    m_api->get_fuse_bank_info(pl.at(0), info[BANK_ID], info[BANK_START_ROW], info[BANK_ROW_COUNT],
                              info[BANK_FUSE_COUNT], info[BANK_WRITE_MASK_VALID]);
    // A bank without a write mask has nothing to verify.
    m_dword_temp_0->set_dword(1, 0);
    const PARAMS exec = {pl.at(0), info[BANK_ID], info[BANK_START_ROW], info[BANK_ROW_COUNT]};
    return m_api->if_state_call(info[BANK_WRITE_MASK_VALID], m_dword_temp_0, nullptr,
                                "do_verify_fuse_per_bank_execute", exec, "", exec, true);
}

// The expected words take the fuse data from index 0, since the answer carries no confirmation or
// row word ahead of them.
bool TARVIK_DO_SDM_FUSE::do_verify_fuse_per_bank_execute(PARAMS& pl) {
    TARVIK_ASSERT(pl.size() == 4);
    check_dwords(pl, 4);
    TARVIK_PARAM* const bank_index = pl[0];
    TARVIK_PARAM* const bank_id = pl[1];
    TARVIK_PARAM* const start_row = pl[2];
    TARVIK_PARAM* const row_count = pl[3];
    debug_bank("do_verify_fuse_per_bank_execute", bank_id);

    const PARAMS send_pl = get_api_param_list(this, "SEND_PACKET");
    TARVIK_PARAM* const responses = send_pl.at(SEND_RESPONSES);
    build_fuse_read(send_pl, bank_id, start_row, row_count);
    m_api->init_responses(responses, 0, 0, row_count, 0, 0, 0xFFFFFFFF);
    m_api->set_dword(m_data_index, 0);
    m_api->get_fuse_data_to_responses(responses, m_data_index, bank_index, start_row, row_count);
    PACKET packet = rows_packet(TARVIK_SDM_COMMAND_CODE_EFUSE_READ, bank_id, start_row, row_count);
    packet.compared = true;
    return send(send_pl, nullptr, nullptr, packet);
}

// Reads each bank into a byte buffer kept on its bank info, stopping at the first failure.
bool TARVIK_DO_SDM_FUSE::do_examine(PARAMS& pl) {
    check_step_list(pl);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_FUSES_EXAMINE);
    // Reading back into the element needs the device: the writers have nowhere to put the data.
    // Element flags can ask for it on any back-end, the database only offers it on hardware.
    if (m_api->get_api_type() != TARVIK_API_TYPE_PGM) {
        tarvik_debug_printf(2, "do_examine: fuse banks are read back on the hardware back-end only");
        return true;
    }
    const PARAMS send_pl = get_api_param_list(this, "SEND_PACKET");
    std::vector<TARVIK_SDM_COMMAND>* const cmds = send_pl.at(SEND_COMMANDS)->get_commands()->get_cmd_list();

    bool r = true;
    for (u32 i = 0; i < m_element->get_fuse_bank_count() && r; ++i) {
        TARVIK_FUSE_BANK_INFO* const fuse_bank_info = m_element->get_fuse_bank_info(i);
        TARVIK_ASSERT(fuse_bank_info);
        tarvik_debug_printf(2, "do_examine on bank %d", static_cast<int>(fuse_bank_info->get_bank()));
        // Read-back data is the host's to clear between runs; checked before the device is asked.
        TARVIK_ASSERT(fuse_bank_info->get_readback_bv() == NULL);
        const u32 row_count = fuse_bank_info->get_row_count();
        // A bank with no rows is skipped without a packet, and gets no read-back data.
        if (row_count == 0) continue;

        // The same layout build_fuse_read assigns by bits: bank << 6 | row, then << 5, equals row
        // << 5 | bank << 11. The masks keep each value in its field.
        const std::vector<u32> read = {
            ((fuse_bank_info->get_bank() & 3) << 6 | (fuse_bank_info->get_start_row() & 63)) << 5, row_count};
        cmds->clear();
        cmds->emplace_back(0, 0, 2, TARVIK_SDM_COMMAND_CODE_EFUSE_READ, 1, &read);
        m_dword_temp_0->set_dword(row_count, 0);
        // Passes 0 where the verify reads pass 0xFFFFFFFF; this packet is not marked compared, and
        // its captured words are taken as they came.
        m_api->init_responses(send_pl.at(SEND_RESPONSES), 0, 0, m_dword_temp_0, 0, 0, 0);
        PACKET packet;
        packet.command = TARVIK_SDM_COMMAND_CODE_EFUSE_READ;
        packet.rows = true;
        packet.bank = fuse_bank_info->get_bank();
        packet.first_row = fuse_bank_info->get_start_row();
        packet.row_count = row_count;
        r = send(send_pl, m_capture_resps, nullptr, packet);
        if (!r) break;

        const std::vector<TARVIK_SDM_RESPONSE>* const captured = m_resps->get_resp_list();
        const size_t resp_words = captured->empty() ? 0 : captured->front().get_words()->size();
        // The answer must be the header word plus one word per row: 4 rows need 5 words. Anything
        // else fails the step before any data is stored.
        if (resp_words != size_t(row_count) + 1) {
            tarvik_debug_printf(2, "FAIL TO READ FUSE DATA resp_words size = %d", static_cast<int>(resp_words));
            tarvik_post_msg(ETARVIK_COMMAND_CHAIN_RESP_ERROR);
            r = false;
            break;
        }
        std::unique_ptr<u8[]> data(tarvik_alloc_zeroed(size_t(row_count) * 4));
        if (!data) TARVIK_INTERNAL_ERROR("%s", "data");
        const std::vector<TARVIK_SDM_SCAN_WORD>* const words = captured->front().get_words();
        for (u32 k = 0; k < row_count; ++k) {
            const u32 word = words->at(k + 1).get_word();
            // Each word is stored low byte first: 0x11223344 becomes the bytes 44, 33, 22, 11.
            for (u32 b = 0; b < 4; ++b) data[size_t(k) * 4 + b] = static_cast<u8>(word >> (8 * b));
        }
        // The buffer passes to the bank info; the assert above requires the host to clear it
        // before the next run.
        fuse_bank_info->set_readback_bv(data.release());
    }
    return r;
}
