/*
 * Drives a QSPI flash through the device's SDM mailbox: init opens the QSPI interface, selects the
 * chip, and identifies the flash by its JEDEC ID against the flash database or the device library.
 * execute then checks that the image fits, checks erase alignment, may rewrite the configuration
 * registers and picks fast program or fast verify before running the requested steps. Each main
 * operation loops over the range from m_start_address to m_end_address, which begin_operation
 * sets, and calls the per-chunk procedures by name through the procs table and do_func. SHA-512
 * verify checks 16 MiB blocks, then 64 KiB sub blocks, then single reads where a digest differs.
 * Packets share m_capture_resps and m_capture_result, so each answer must be read before the next
 * packet is sent; terminate closes what init opened.
 */
#include "tarvik_do_sdm_qspi.h"

#include <algorithm>
#include <cstring>

#include "cmx_settings.h"
#include "drv_partdb.h"
#include "prg_flashcat.h"
#include "tarvik_api.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_response_decoder.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

constexpr u32 MAIN_SHA_BLOCK = 0x1000000;       // bytes a main digest covers
// A main block of 0x1000000 bytes is 16 MiB, or 4,194,304 words; a sub block of 0x10000 bytes is
// 64 KiB, or 16,384 words, so one main digest splits into 256 sub digests when it fails.
constexpr u32 MAIN_SHA_WORDS = MAIN_SHA_BLOCK / 4;
constexpr u32 SUB_SHA_BLOCK = 0x10000;          // bytes a sub-block digest covers
constexpr u32 SUB_SHA_WORDS = SUB_SHA_BLOCK / 4;
// Passed to loop_state where no entry of the extra list should receive the loop address; sha_main
// passes index 1 instead.
constexpr u32 NO_INDEX = 0xFFFFFFFF;

// Flash opcodes sent through QSPI_READ_DEVICE_REG, QSPI_WRITE_DEVICE_REG and QSPI_SEND_DEVICE_OP.
constexpr u32 FLASH_READ_ID = 0x9F;
constexpr u32 FLASH_READ_MULTI_IO_ID = 0xAF;
constexpr u32 FLASH_WRITE_ENABLE = 0x06;
// Each read opcode pairs with a write opcode: overwrite_registers reads with one, and
// write_register_checked writes with the other and reads back with the first.
constexpr u32 FLASH_READ_NVCR = 0xB5;
constexpr u32 FLASH_WRITE_NVCR = 0xB1;
constexpr u32 FLASH_READ_VCR = 0x85;
constexpr u32 FLASH_WRITE_VCR = 0x81;
constexpr u32 FLASH_READ_STATUS = 0x05;
constexpr u32 FLASH_WRITE_STATUS = 0x01;
// The JEDEC manufacturer whose configuration registers the register rules fit.
constexpr u32 REGISTER_RULES_MANUFACTURER = 0x20;

// Device-library records with this type end a search.
const char* const LAST_RECORD_TYPE = "NONE";

// Shifting by 17 turns bytes into megabits, because 2^17 bytes is 1 Mbit. For example, 0x2000000
// bytes (32 MiB) gives "256Mb"; fractions are cut off, so 100,000 bytes gives "0Mb".
std::string mb_text(u32 n_bytes) {
    std::string s;
    MEM_DETAIL::stl_raw_sprintf(s, "%dMb", static_cast<int>(n_bytes >> 17));
    return s;
}

// Main operations take a single dword, the chunk size in words; any other list trips the assert.
void check_chunk_list(const std::vector<TARVIK_PARAM*>& pl) { TARVIK_ASSERT(pl.size() == 1 && pl.at(0)->is_dword()); }

// Per-chunk procedures take the chunk's flash address first and its word count second.
void check_address_list(const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 2);
    TARVIK_ASSERT(pl.at(0)->is_dword());
    TARVIK_ASSERT(pl.at(1)->is_dword());
}

// For procedures that take a single value, such as a register value, an ID or an address.
void check_dword_list(const std::vector<TARVIK_PARAM*>& pl) { TARVIK_ASSERT(pl.size() == 1 && pl.at(0)->is_dword()); }

}  // namespace

// The order do_func compares the names in.
const TARVIK_PROC<TARVIK_DO_SDM_QSPI> TARVIK_DO_SDM_QSPI::procs[] = {
    {"erase_main", &TARVIK_DO_SDM_QSPI::erase_main},
    {"erase", &TARVIK_DO_SDM_QSPI::erase},
    {"blank_check_main", &TARVIK_DO_SDM_QSPI::blank_check_main},
    {"blank_check", &TARVIK_DO_SDM_QSPI::blank_check},
    {"program_main", &TARVIK_DO_SDM_QSPI::program_main},
    {"program", &TARVIK_DO_SDM_QSPI::program},
    {"write", &TARVIK_DO_SDM_QSPI::write},
    {"verify_main", &TARVIK_DO_SDM_QSPI::verify_main},
    {"verify", &TARVIK_DO_SDM_QSPI::verify},
    {"verify_last_word", &TARVIK_DO_SDM_QSPI::verify_last_word},
    {"blank_check_last_word", &TARVIK_DO_SDM_QSPI::blank_check_last_word},
    {"examine", &TARVIK_DO_SDM_QSPI::examine},
    {"overwrite_registers", &TARVIK_DO_SDM_QSPI::overwrite_registers},
    {"write_vcr", &TARVIK_DO_SDM_QSPI::write_vcr},
    {"write_nvcr", &TARVIK_DO_SDM_QSPI::write_nvcr},
    {"write_status_reg", &TARVIK_DO_SDM_QSPI::write_status_reg},
    {"get_flash_id", &TARVIK_DO_SDM_QSPI::get_flash_id},
    {"check_id", &TARVIK_DO_SDM_QSPI::check_id},
    {"read_multi_io_id", &TARVIK_DO_SDM_QSPI::read_multi_io_id},
    {"check_multi_io_id", &TARVIK_DO_SDM_QSPI::check_multi_io_id},
    {"check_id_error_report", &TARVIK_DO_SDM_QSPI::check_id_error_report},
    {"verify_main_sha", &TARVIK_DO_SDM_QSPI::verify_main_sha},
    {"do_main_sha_resp_check", &TARVIK_DO_SDM_QSPI::do_main_sha_resp_check},
    {"do_sub_sha_check", &TARVIK_DO_SDM_QSPI::do_sub_sha_check},
    {"verify_sub_sha", &TARVIK_DO_SDM_QSPI::verify_sub_sha},
    {"do_sub_sha_resp_check", &TARVIK_DO_SDM_QSPI::do_sub_sha_resp_check},
    {"do_value_compare", &TARVIK_DO_SDM_QSPI::do_value_compare},
    {"do_verify", &TARVIK_DO_SDM_QSPI::do_verify},
    {"do_blank_check", &TARVIK_DO_SDM_QSPI::do_blank_check},
    {"do_sha_error_report", &TARVIK_DO_SDM_QSPI::do_sha_error_report},
    {"write_status_check", &TARVIK_DO_SDM_QSPI::write_status_check},
    {"write_status_do_read", &TARVIK_DO_SDM_QSPI::write_status_do_read},
    {"write_status_do_success", &TARVIK_DO_SDM_QSPI::write_status_do_success},
    {"write_status_do_fail", &TARVIK_DO_SDM_QSPI::write_status_do_fail},
    {"write_status_do_fail_idle", &TARVIK_DO_SDM_QSPI::write_status_do_fail_idle},
    {"write_status_do_fail_busy", &TARVIK_DO_SDM_QSPI::write_status_do_fail_busy},
    {"write_status_error_report", &TARVIK_DO_SDM_QSPI::write_status_error_report},
    {"report_error", &TARVIK_DO_SDM_QSPI::report_error},
    {"set_flash_detect_mode", &TARVIK_DO_SDM_QSPI::set_flash_detect_mode},
};

// ---------------------------------------------------------------------------------------------
// Object

TARVIK_DO_SDM_QSPI::TARVIK_DO_SDM_QSPI(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                                       TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                                       bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp)
    : TARVIK_DO_SDM_FLASH(elements, device_index, chain, api_type, progress, cancel, tck_frequency, outfp, "PGM_QSPI",
                          TARVIK_SDM_COMMAND_CODE_QSPI_WRITE_STATUS) {}

TARVIK_DO_SDM_QSPI::~TARVIK_DO_SDM_QSPI() {
    // Set only when examine_main stopped before it handed the buffer to the descriptor; otherwise
    // it is nullptr, and delete[] does nothing.
    delete[] m_examine_buffer;
    // Terminate may have freed the detected descriptor already.
    drop_detected_flash(m_flash);
}

bool TARVIK_DO_SDM_QSPI::do_func(std::string name, std::vector<TARVIK_PARAM*> pl) {
    // Dispatches through procs by name; a name missing from the table gets the message passed
    // here.
    return TARVIK_RUN_PROC(*this, procs, name, pl, "Unrecognize function name");
}

// For example, 0x1234 gives "0x00001234".
std::string TARVIK_DO_SDM_QSPI::format_hex32(u32 value) {
    std::string s;
    MEM_DETAIL::stl_raw_sprintf(s, "0x%08X", value);
    return s;
}

std::string TARVIK_DO_SDM_QSPI::address_text(u32 location, u32 byte_offset) {
    // The sum is a u32, so an address past 0xFFFFFFFF wraps around.
    return format_hex32(location + byte_offset);
}

const char* TARVIK_DO_SDM_QSPI::refusal_text(u32 code) {
    // Code 9 gets a QSPI-specific text; every other code falls back to the flash base class.
    if (code == 9) return "The flash is inaccessible. Ensure the flash is securely connected and initialized.";
    return TARVIK_DO_SDM_FLASH::refusal_text(code);
}

// Returns the shared constants that make_bool_constants creates in init, so this is valid only
// after init has run.
TARVIK_PARAM* TARVIK_DO_SDM_QSPI::konst_bool(bool value) { return value ? m_true_param : m_false_param; }

// ---------------------------------------------------------------------------------------------
// init and terminate

bool TARVIK_DO_SDM_QSPI::init() {
    m_api->print_identity();
    if (!m_api->start("SDM_QSPI", 2)) return false;

    // The loop variable sets match the extra lists the loops hand on: one entry (chunk words) for
    // the plain loops, and three (chunk words, block address copy, operation) for sha_main.
    add_loop_vars(m_loop_params, 1);
    add_loop_vars(m_sha_loop_params, 3);
    make_bool_constants();
    // These parameters are shared by every procedure and packet below, so they must exist before
    // the first send.
    m_zero_param = konst(0);
    m_one_param = konst(1);
    m_progress_prev = var_dword();
    m_progress_step = konst(5);
    m_start_address = var_dword();
    m_end_address = var_dword();
    make_capture_responses();
    m_capture_result = var_bool();

    // Every setting the engine reads is checked here, before any of them is used.
    if (!check_settings()) return false;
    set_timeout("PGM_QSPI_SEND_PACK_TIMEOUT_US", 10000, 1500000, 1500000);
    if (!sync_mailbox()) return false;

    // Recorded so that terminate sends QSPI_CLOSE only after a successful open.
    m_qspi_opened = send_single_command(TARVIK_SDM_COMMAND_CODE_QSPI_OPEN);
    tarvik_debug_printf(2, "QSPI_OPEN = %d", m_qspi_opened ? 1 : 0);
    bool ok = m_qspi_opened;
    // With PGM_QSPI_SET_CS on (the default is 1), the chip is selected right after the open; a
    // failed open also leaves ok false without sending the select.
    if (cfg_is_on("PGM_QSPI_SET_CS", 1)) {
        ok = m_qspi_opened && set_chip_select(m_flash_index);
        tarvik_debug_printf(2, "Set CS0 = %d", ok ? 1 : 0);
    }
    if (!ok) return false;
    // Identification runs last because it needs the interface open; in detect mode its result is
    // the only sign that a flash was found.
    return check_flash_id();
}

bool TARVIK_DO_SDM_QSPI::check_settings() {
    std::vector<TARVIK_SETTING_RULE> rules = {
        tarvik_switch_setting("pgm_qv_debug_log"),
        tarvik_number_setting("PGM_QSPI_SEND_PACK_TIMEOUT_US"),
        tarvik_number_setting("PGM_QSPI_READ_SEND_PACK_TIMEOUT_US"),
        tarvik_number_setting("PGM_QSPI_ERASE_SEND_PACK_TIMEOUT_US"),
        tarvik_number_setting("PGM_QSPI_WRITE_SEND_PACK_TIMEOUT_US"),
        tarvik_number_setting("PGM_QSPI_WRITE_STATUS_DELAY_US"),
        tarvik_switch_setting("PGM_QSPI_SET_CS"),
        tarvik_switch_setting("PGM_QSPI_SKIP_ID_CHECKING"),
        tarvik_switch_setting("PGM_QSPI_SKIP_REGISTERS_CHECKING"),
        tarvik_switch_setting("PGM_QSPI_FAST_PROGRAM"),
        tarvik_switch_setting("PGM_QSPI_FAST_VERIFY"),
        tarvik_number_setting("PGM_QSPI_START_ADDRESS", 0, 0xFFFFFFFF),
        tarvik_number_setting("PGM_QSPI_BYTE_COUNT", 0, 0xFFFFFFFF),
    };
    // The name of user switch 82, the same number that overwrite_registers gives to
    // cfg_user_ini_is_on to decide whether to add the status-register rule.
    const std::string user_82 = tarvik_user_switch_name(82);
    rules.push_back(tarvik_switch_setting(user_82.c_str()));
    // The stream settings are added so that they pass the same check.
    for (const TARVIK_SETTING_RULE& r : tarvik_stream_settings()) rules.push_back(r);
    return tarvik_check_settings(rules);
}

void TARVIK_DO_SDM_QSPI::terminate(bool result) {
    // Gives the close packet its own default timeout before it is sent.
    set_timeout("PGM_QSPI_SEND_PACK_TIMEOUT_US", 5000, 1500000, 1500000);
    if (m_qspi_opened) {
        const bool closed = send_single_command(TARVIK_SDM_COMMAND_CODE_QSPI_CLOSE);
        tarvik_debug_printf(2, "QSPI_CLOSE = %d", closed ? 1 : 0);
    }
    // The detected flash goes with the run, so its ID is no longer answered.
    drop_detected_flash(m_flash);
    // Runs only after the QSPI close, so the shared termination sees the interface already closed.
    tarvik_terminate(*this, result);
}

bool TARVIK_DO_SDM_QSPI::sync_mailbox() { return sync_by_command("PGM_QSPI: Sync Up = %d"); }

bool TARVIK_DO_SDM_QSPI::send_single_command(u32 code) {
    // QSPI_CLOSE sets the last flag of both the expected response and the send; every other
    // command clears it.
    const bool close = code == TARVIK_SDM_COMMAND_CODE_QSPI_CLOSE;
    std::vector<TARVIK_PARAM*> pl = send_list();
    add_sdm_command(pl[1], 0, 0, 0, code, TARVIK_SDM_CTRL_MORE);
    add_expected_response(pl[2], 0, 0, 0, TARVIK_SDM_RESPONSE_CODE_OK, close);
    const bool result = send_record_packet(pl, m_capture_resps_param, nullptr, close);
    if (code == TARVIK_SDM_COMMAND_CODE_QSPI_OPEN) {
        // A refused open is reported as a flash access error only on hardware outside detect mode,
        // and only when an answer was captured.
        if (on_hardware()) {
            if (!result && !m_flash_detect_mode && !m_capture_resps->get_resp_list()->empty())
                report_capture_error(ETARVIK_FLASH_INTERFACE_ACCESS_ERROR, 0);
        } else if (api_type() == TARVIK_API_TYPE_JAM) {
            // For a JAM back-end, the access-error message is issued with a false first flag,
            // whatever the send returned.
            m_api->print_msg(false, false, ETARVIK_FLASH_INTERFACE_ACCESS_ERROR, "");
        }
    }
    return result;
}

bool TARVIK_DO_SDM_QSPI::set_chip_select(u32 index) {
    std::vector<TARVIK_PARAM*> pl = send_list();
    // One argument word, the chip-select index.
    add_sdm_command(pl[1], 0, 0, 1, TARVIK_SDM_COMMAND_CODE_QSPI_SET_CS, TARVIK_SDM_CTRL_MORE, {index});
    add_expected_response(pl[2], 0, 0, 0, TARVIK_SDM_RESPONSE_CODE_OK, false);
    return send_record_packet(pl, m_capture_resps_param, nullptr, false);
}

// ---------------------------------------------------------------------------------------------
// Identification

bool TARVIK_DO_SDM_QSPI::check_flash_id() {
    // In detect mode there may be no descriptor yet, and lookup_flash creates one; otherwise the
    // element must already hold a QSPI flash descriptor at m_flash_index.
    if (!m_flash_detect_mode) {
        TARVIK_ELEMENT* element = TARVIK::get_element(m_elements, m_device_index);
        TARVIK_ASSERT(element);
        TARVIK_ASSERT(element->get_flash_count() > 0);
        m_flash = dynamic_cast<TARVIK_FLASH_INFO_QSPI*>(element->get_flash_info(m_flash_index));
        TARVIK_ASSERT(m_flash);
    }
    bool result = false;
    u32 id = 0;
    if (on_hardware() && !cfg_is_on("PGM_QSPI_SKIP_ID_CHECKING", 0)) {
        // The ID is read without a compare, so the packet itself always passes; an answer of the
        // wrong shape (or none) leaves the capture result false, and that is the failure.
        if (check_device_register(FLASH_READ_ID, 4, 1, 0, true) && m_capture_result->get_bool()) {
            const auto& words = *m_capture_resps->get_resp_list()->at(0).get_words();
            // Word 0 of the answer is the response header and word 1 holds the ID; only its low 24
            // bits are shown.
            id = words.at(1).get_word();
            tarvik_debug_printf(2, "READ ID = 0x%06x", id & 0xFFFFFF);
            // A standard ID the database or library knows ends the search; otherwise the multi-I/O
            // ID is tried as a second chance.
            if (lookup_flash("", id)) return true;
            if (check_device_register(FLASH_READ_MULTI_IO_ID, 3, 1, 0, true) && m_capture_result->get_bool()) {
                const auto& io_words = *m_capture_resps->get_resp_list()->at(0).get_words();
                id = io_words.at(1).get_word();
                tarvik_debug_printf(2, "MULTI IO READ ID = 0x%06x", id & 0xFFFFFF);
                result = lookup_flash("", id);
            }
        }
    } else {
        TARVIK_ASSERT(m_flash);
        id = 0;
        // Off hardware, or with ID checking skipped, the flash is matched by the descriptor's name
        // alone, with ID 0.
        result = lookup_flash(m_flash->get_name(), 0);
    }
    if (result) return true;
    if (m_flash_detect_mode) return false;
    std::string text;
    // The error shows the last ID read: the multi-I/O one if it was read, the standard one if only
    // that was read, and 0 if no read succeeded. The device number is shown counting from 1.
    MEM_DETAIL::stl_raw_sprintf(text, "0x%06x", id & 0xFFFFFF);
    tarvik_post_msg(ETARVIK_DEVICE_SIID_ERROR, {text, m_device_index + 1});
    return false;
}

bool TARVIK_DO_SDM_QSPI::lookup_flash(const std::string& name, u32 id) {
    GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    TARVIK_ASSERT(mgr);
    // A name the database knows is looked up by name; anything else by the ID read.
    const bool by_name = !name.empty() && mgr->has_name(name, true);
    // The full 0xFFFFFFFF mask asks for an exact ID match in the database.
    GFPDB_FLASH* found = by_name ? mgr->find_by_name(name, true) : mgr->find_by_id(id, 0xFFFFFFFF);

    // Renames the existing descriptor; only in detect mode with no descriptor yet does it create
    // one, which drop_detected_flash later releases.
    auto name_flash = [this](const std::string& flash_name) {
        if (!m_flash_detect_mode || m_flash) {
            m_flash->set_name(flash_name);
        } else {
            m_flash = new TARVIK_FLASH_INFO_QSPI(flash_name, 0, nullptr, 0, 0, 1);
            TARVIK_ASSERT(m_flash);
        }
    };
    if (found) {
        name_flash(found->get_name());
        u32 mask = 0;
        // get_id fills mask with the bits of the ID that matter, and the descriptor keeps both.
        m_flash->set_id(found->get_id(true, &mask));
        m_flash->set_id_mask(mask);
        m_flash->set_size_n_bytes(found->get_size_n_bytes());
        return true;
    }

    // The library is searched only when the database finds nothing, and it must hold at least one
    // record.
    PGMDEV_FLASH_MANAGER library(true, 1, false, false);
    const u32 flash_count = library.get_flash_count();
    TARVIK_ASSERT(flash_count > 0);
    bool matched = false;
    for (u32 i = 0; i < flash_count; ++i) {
        const PGMDEV_FLASH_RECORD* record = library.get_flash(i);
        if (!record || !record->is_usable()) continue;
        // A record matches on its name or on the low 24 bits of the ID. Every match overwrites the
        // descriptor, so the last match wins unless a record of type LAST_RECORD_TYPE stops the
        // scan first.
        if (record->name != name && record->get_id() != (id & 0xFFFFFF)) continue;
        name_flash(record->name);
        m_flash->set_id(record->get_id());
        m_flash->set_id_mask(0xFFFFFF);
        // The library gives sizes in bits: for example, 268,435,456 bits gives 33,554,432 bytes.
        m_flash->set_size_n_bytes(record->size_n_bits / 8);
        // A record without a sector size keeps the descriptor's.
        if (record->sector_size_n_bytes != 0) m_flash->set_sector_size_n_bytes(record->sector_size_n_bytes);
        matched = true;
        if (record->type == LAST_RECORD_TYPE) break;
    }
    // False when no usable record matches, which leaves the descriptor as it was.
    return matched;
}

// ---------------------------------------------------------------------------------------------
// execute

bool TARVIK_DO_SDM_QSPI::execute() {
    TARVIK_ASSERT(m_flash);
    m_element = TARVIK::get_element(m_elements, m_device_index);
    TARVIK_ASSERT(m_element);
    // The element must ask for at least one operation.
    TARVIK_ASSERT(m_element->get_flags() & TARVIK_DB_F_OP_MASK);
    TARVIK_ASSERT(m_element->get_flash_count() > 0);

    const u32 flags = m_element->get_flags();
    // The size check comes first; the erase grid is checked only when an erase is asked for, and
    // the registers unless a setting skips them.
    if (!check_image_size()) return false;
    if ((flags & TARVIK_DB_F_OP_ERASE) && !check_erase_grid()) return false;
    if (!cfg_is_on("PGM_QSPI_SKIP_REGISTERS_CHECKING", 0) && !check_registers()) return false;

    // Devices carrying the QV5REVA flag keep the fast flags as they were, without probing.
    if ((flags & TARVIK_DB_F_DEV_QV5REVA) == 0) {
        bool fast_ok = true;
        if (on_hardware()) {
            // A one-shot write-status poll with reporting off probes the device: if it fails, the
            // conventional commands are kept. Off hardware there is no probe, and the settings
            // alone decide.
            fast_ok = m_api->call_proc("write_status_check", {konst(1), konst_bool(false)}, "", nullptr, false);
            if (!fast_ok)
                tarvik_debug_printf(2, "QSPI fast commands are not supported. Use the conventional read/write command");
        }
        if (fast_ok) {
            // Both settings default to on.
            m_fast_program = cfg_is_on("PGM_QSPI_FAST_PROGRAM", 1) != 0;
            if (m_fast_program) tarvik_debug_printf(2, "QSPI Fast Program = ON");
            m_fast_verify = cfg_is_on("PGM_QSPI_FAST_VERIFY", 1) != 0;
            if (m_fast_verify) tarvik_debug_printf(2, "QSPI Fast Verify = ON");
        }
    }

    // Each step gets its chunk in words.
    const u32 read_chunk = m_fast_verify ? MAIN_SHA_WORDS : m_bytes_to_read / 4;
    auto chunk_words = [&](u32 op) {
        switch (op) {
        // Erase steps one sector at a time: a 65,536-byte sector gives 16,384 words.
        case TARVIK_DB_F_OP_ERASE: return konst(m_flash->get_sector_size_n_bytes() / 4);
        case TARVIK_DB_F_OP_PROGRAM: return konst(m_program_chunk_bytes / 4);
        default: return konst(read_chunk);
        }
    };
    // examine_main is passed in as the examine step, and run_flash_steps decides which steps run
    // from the flags.
    return run_flash_steps(flags, chunk_words, [this] { return examine_main(); });
}

bool TARVIK_DO_SDM_QSPI::check_image_size() {
    const std::string range_error = m_flash->get_range_error();
    if (!range_error.empty()) {
        tarvik_post_msg(ETARVIK_FLASH_ERROR, {range_error});
        return false;
    }
    const u32 start = m_flash->get_start_address();
    const u32 image = m_flash->get_bv_n_bytes();
    // Taken as a u64 so that a 4 GiB flash can be compared without overflow.
    const u64 flash = m_flash->get_qword_size_n_bytes();
    // Nothing may land past the end of the flash, wherever the image starts.
    if (flash < image || u64(start) + image > flash) {
        std::string flash_text;
        MEM_DETAIL::stl_raw_sprintf(flash_text, "%s (%dMb)", m_flash->get_name().c_str(), static_cast<int>(flash >> 17));
        tarvik_post_msg(ETARVIK_IMAGE_SIZE_MISMATCH, {mb_text(image), flash_text});
        return false;
    }
    // An image smaller than the flash only warns, and the run goes on.
    if (flash > image) {
        std::string text;
        MEM_DETAIL::stl_raw_sprintf(text, "Flash image file size (%dMb) is mismatched with flash size (%dMb)",
                                    static_cast<int>(image >> 17), static_cast<int>(flash >> 17));
        tarvik_post_msg(WTARVIK_DEVICE_WARNING, {text});
    }
    const u32 page = m_flash->get_page_size_n_bytes();
    // The start address may come from a setting: the user's to correct.
    if (page != 0 && start % page != 0) {
        tarvik_post_msg(ETARVIK_FLASH_ERROR,
                        {tarvik_format_text("Start address 0x%08X is not within the memory page boundary of %u bytes",
                                            start, page)});
        return false;
    }
    // The same setting that skips ID reading in init also skips the checks that the program
    // performs.
    if (cfg_is_on("PGM_QSPI_SKIP_ID_CHECKING", 0)) return true;

    switch (api_type()) {
    case TARVIK_API_TYPE_JAM: {
        // Expected value 1 under mask 0 compares no bits, so this packet only captures the ID for
        // the program to test.
        if (!check_device_register(FLASH_READ_ID, 4, 1, 0, true)) return false;
        TARVIK_PARAM* id = var_dword();
        m_api->get_response_word(m_capture_resps_param, 0, id);
        // If the capture succeeded the program runs check_id on the ID word; otherwise it runs
        // check_id_error_report.
        return m_api->if_state_call(m_capture_result, m_true_param, m_true_param, "check_id", {id},
                                    "check_id_error_report", {id}, false);
    }
    case TARVIK_API_TYPE_SVF:
        // The SVF player compares the multi-I/O ID with the descriptor's under its mask.
        return check_device_register(FLASH_READ_MULTI_IO_ID, 3, m_flash->get_id(), m_flash->get_id_mask(), true);
    default:
        // The hardware back-end compared the ID in check_flash_id already.
        return true;  // identified in init
    }
}

// The flash erases whole sectors: a range that starts inside one would lose the bytes before it, and
// one that stops inside one short of the image's end the image bytes after it. An image that ends
// inside its last sector is erased to that sector's end, as image files of any size always were.
bool TARVIK_DO_SDM_QSPI::check_erase_grid() {
    const u32 sector = m_flash->get_sector_size_n_bytes();
    const u32 start = m_flash->get_start_address();
    const u64 n_bytes = m_flash->get_qword_bv_n_bytes();
    // The range size on the left, the whole image's size through the base class on the right: an
    // unaligned end is accepted only at or past the image's end.
    const u64 image_end = m_flash->TARVIK_FLASH_INFO::get_qword_bv_n_bytes();
    // For example, with 0x10000-byte sectors, a start of 0x20000 and 0x18000 bytes ends at
    // 0x38000, inside a sector, which passes only if 0x38000 reaches the image's end. A sector
    // size of 0 always fails.
    if (sector != 0 && start % sector == 0 && ((start + n_bytes) % sector == 0 || start + n_bytes >= image_end))
        return true;
    tarvik_post_msg(ETARVIK_FLASH_ERROR,
                    {tarvik_format_text("Flash range 0x%08X to 0x%08llX does not start and end on the erase sector "
                                        "size of %u bytes of flash %s",
                                        start, static_cast<unsigned long long>(start + n_bytes), sector,
                                        m_flash->get_name().c_str())});
    return false;
}

bool TARVIK_DO_SDM_QSPI::check_registers() {
    tarvik_debug_printf(2, "QSPI check_registers");
    TARVIK_PARAM* fits = var_bool();
    if (api_type() == TARVIK_API_TYPE_JAM) {
        // A JAM program tests the manufacturer byte of the device's ID under mask 0xFF at run
        // time; other back-ends decide now from the descriptor's ID.
        if (!m_api->check_flash_dev_id(konst(REGISTER_RULES_MANUFACTURER), konst(0xFF), fits, false)) return false;
    } else {
        m_api->set_bool(fits, (m_flash->get_id() & 0xFF) == REGISTER_RULES_MANUFACTURER);
    }
    // Only a flash whose manufacturer fits the rules gets overwrite_registers; for any other,
    // nothing is done.
    return m_api->if_state_call(fits, m_true_param, m_true_param, "overwrite_registers", {}, "", {}, true);
}

bool TARVIK_DO_SDM_QSPI::examine_main() {
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI examine");
    if (!on_hardware()) {
        // Nothing can be read back into the element while a program is being written.
        tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI examine runs on the hardware back-end only");
        return true;
    }
    set_timeout("PGM_QSPI_READ_SEND_PACK_TIMEOUT_US", 10000, 1500000, 1500000);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_EXAMINE, "flash 1");
    // Drops any buffer left by an earlier examine that failed.
    delete[] m_examine_buffer;
    m_examine_buffer = nullptr;
    begin_operation();
    // Indexed by flash address up to the range's end, and as long as the data the descriptor held:
    // the flash record's size, which the device's ID picked, does not size it.
    m_examine_n_bytes = std::max<u64>(u64(m_flash->get_start_address()) + m_flash->get_bv_n_bytes(),
                                      m_flash->TARVIK_FLASH_INFO::get_qword_bv_n_bytes());
    // Filled with 0xFF, so any byte no read reaches looks erased.
    m_examine_buffer = tarvik_alloc_filled(m_examine_n_bytes, 0xFF);
    if (!m_examine_buffer) {
        tarvik_post_msg(ETARVIK_FLASH_ERROR,
                        {tarvik_format_text("Not enough memory to examine %llu bytes of flash",
                                            static_cast<unsigned long long>(m_examine_n_bytes))});
        m_examine_n_bytes = 0;
        return false;
    }
    // Reads m_bytes_to_read bytes per step through the examine procedure, which copies each answer
    // into m_examine_buffer.
    if (!m_api->loop_state(m_start_address, m_end_address, konst(m_bytes_to_read), "examine", m_loop_params,
                           {konst(m_bytes_to_read / 4)}, NO_INDEX, 0, nullptr, nullptr))
        return false;
    // The image read back is the descriptor's from now on, indexed by flash address.
    m_flash->set_owned_bv(m_examine_buffer, m_examine_n_bytes);
    m_examine_buffer = nullptr;
    m_examine_n_bytes = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Shared pieces of the procedures

bool TARVIK_DO_SDM_QSPI::chunk_progress(TARVIK_PARAM* address) {
    // Its false result ends the calling procedure before any packet is sent.
    return m_api->print_progress(false, m_end_address, m_start_address, address, m_progress_prev, m_progress_step);
}

void TARVIK_DO_SDM_QSPI::read_end_address(TARVIK_PARAM* end_address, bool last_word) {
    m_api->get_flash_end_address(end_address, m_flash_index);
    // When last_word is asked for and the image ends inside a word, the end moves one word further
    // so that the range takes in that word.
    if (last_word && m_flash->get_bv_n_bytes() % 4 != 0) m_api->add(end_address, end_address, konst(4));
}

void TARVIK_DO_SDM_QSPI::begin_operation(bool last_word) {
    // Resets the progress marker and reloads both range ends; every main operation calls this
    // before its loop.
    m_api->set_dword(m_progress_prev, 0);
    m_api->get_flash_start_address(m_start_address, m_flash_index);
    read_end_address(m_end_address, last_word);
}

TARVIK_PARAM* TARVIK_DO_SDM_QSPI::block_end(TARVIK_PARAM* address, u32 block_words) {
    TARVIK_PARAM* words = var_dword();
    // The word count is bounded by m_end_address through get_flash_data_count, so the block end
    // never passes the range end. For example, a 16 MiB block at 0x1000000 in a range ending at
    // 0x1400000 ends there.
    m_api->get_flash_data_count(words, m_flash_index, m_end_address, address, konst(block_words));
    TARVIK_PARAM* bytes = var_dword();
    m_api->multiply(bytes, words, konst(4));
    TARVIK_PARAM* end = var_dword();
    m_api->add(end, address, bytes);
    return end;
}

bool TARVIK_DO_SDM_QSPI::fast_program_fits() {
    // The device takes the stream from an 8-byte boundary in whole 64-byte lines.
    return m_flash->get_start_address() % 8 == 0 && m_flash->get_bv_n_bytes() % 64 == 0;
}

// ---------------------------------------------------------------------------------------------
// Packets

bool TARVIK_DO_SDM_QSPI::check_device_register(u32 opcode, u32 n_bytes, u32 expected, u32 mask, bool capture) {
    std::vector<TARVIK_PARAM*> pl = send_list();
    add_sdm_command(pl[1], 0, 0, 2, TARVIK_SDM_COMMAND_CODE_QSPI_READ_DEVICE_REG, TARVIK_SDM_CTRL_MORE,
                    {opcode, n_bytes});
    // The single word the answer is compared against under mask; it is set before
    // add_expected_response builds the response.
    m_resp_words.assign(1, TARVIK_SDM_SCAN_WORD(expected, true, true, mask));
    add_expected_response(pl[2], 0, 0, 1, TARVIK_SDM_RESPONSE_CODE_OK, false);
    // Emptied first, so an older answer is never read as this one's.
    m_capture_resps->get_resp_list()->clear();
    // Without capture, the answer is neither kept nor scored into m_capture_result.
    return send_record_packet(pl, capture ? m_capture_resps_param : nullptr, capture ? m_capture_result : nullptr,
                              false);
}

bool TARVIK_DO_SDM_QSPI::write_device_register(u32 opcode, u32 n_bytes, TARVIK_PARAM* value) {
    std::vector<TARVIK_PARAM*> pl = send_list();
    // Three command words: the opcode, the byte count and the value. The value is a parameter so
    // that a JAM program can carry a value known only at run time.
    m_api->init_commands(pl[1], 0, 0, konst(3), TARVIK_SDM_COMMAND_CODE_QSPI_WRITE_DEVICE_REG, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(pl[1], 0, 0, konst(opcode));
    m_api->set_command_word(pl[1], 0, 1, konst(n_bytes));
    m_api->set_command_word(pl[1], 0, 2, value);
    // No data words are expected, only the OK code.
    m_api->init_responses(pl[2], 0, 0, konst(0), TARVIK_SDM_RESPONSE_CODE_OK, 0, 0xFFFFFFFF);
    return send_built_packet(pl);
}

bool TARVIK_DO_SDM_QSPI::send_device_op(u32 opcode) {
    std::vector<TARVIK_PARAM*> pl = send_list();
    add_sdm_command(pl[1], 0, 0, 1, TARVIK_SDM_COMMAND_CODE_QSPI_SEND_DEVICE_OP, TARVIK_SDM_CTRL_MORE, {opcode});
    add_expected_response(pl[2], 0, 0, 0, TARVIK_SDM_RESPONSE_CODE_OK, false);
    // Nothing is captured: the caller learns only whether the send succeeded.
    return send_record_packet(pl, nullptr, nullptr, false);
}

bool TARVIK_DO_SDM_QSPI::read_flash(TARVIK_PARAM* address, TARVIK_PARAM* words, u32 op_mask, bool keep_words,
                                    TARVIK_PARAM* end, u32 first_word_mask) {
    TARVIK_PARAM* n = var_dword();
    // The count is bounded by end, so a last chunk reads only what is left.
    m_api->get_flash_data_count(n, m_flash_index, end, address, words);
    std::vector<TARVIK_PARAM*> pl = send_list();
    m_api->init_commands(pl[1], 0, 0, konst(2), TARVIK_SDM_COMMAND_CODE_QSPI_READ, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(pl[1], 0, 0, address);
    m_api->set_command_word(pl[1], 0, 1, n);
    expect_read(pl[2], n, op_mask, address);
    // Narrows the compare of the first data word; only check_last_word passes a mask other than
    // the full one.
    if (first_word_mask != 0xFFFFFFFF) m_api->set_response_word(pl[2], 0, 0, nullptr, konst(first_word_mask));
    m_capture_resps->get_resp_list()->clear();
    const bool result = m_api->send_packet(pl, m_capture_resps_param, nullptr, false);
    // examine needs the data words after the packet, so they are copied into m_resp_words, which
    // check_device_register also uses as scratch.
    if (keep_words && result && !m_capture_resps->get_resp_list()->empty())
        m_resp_words = *m_capture_resps->get_resp_list()->at(0).get_words();
    return result;
}

bool TARVIK_DO_SDM_QSPI::read_flash_sha(TARVIK_PARAM* operation, TARVIK_PARAM* selector, TARVIK_PARAM* address,
                                        TARVIK_PARAM* word_limit, TARVIK_PARAM* result) {
    TARVIK_PARAM* n = var_dword();
    m_api->get_flash_data_count(n, m_flash_index, m_end_address, address, word_limit);
    TARVIK_PARAM* bytes = var_dword();
    // The command takes a length in bytes: 4,096 words gives 16,384 bytes.
    m_api->multiply(bytes, n, konst(4));
    std::vector<TARVIK_PARAM*> pl = send_list();
    m_api->init_commands(pl[1], 0, 0, konst(2), TARVIK_SDM_COMMAND_CODE_QSPI_READ_SHA512, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(pl[1], 0, 0, address);
    m_api->set_command_word(pl[1], 0, 1, bytes);
    // A SHA-512 digest is 512 bits, or sixteen 32-bit words.
    m_api->init_responses(pl[2], 0, 0, konst(16), TARVIK_SDM_RESPONSE_CODE_OK, 0xFFFFFFFF, 0xFFFFFFFF);
    // The expected digest is computed from the image over the same address and count; selector is
    // 0 for a main block and 1 for a sub block.
    m_api->get_flash_sha(pl[2], 0, 0, m_flash_index, {address, n, operation, selector, konst(512)});
    m_capture_resps->get_resp_list()->clear();
    // result receives whether the answer matched the expected digest.
    return m_api->send_packet(pl, m_capture_resps_param, result, false);
}

bool TARVIK_DO_SDM_QSPI::send_program_data() {
    // Same alignment as fast_program_fits, which program_main checks before calling this.
    TARVIK_ASSERT(m_start_address && (m_start_address->get_dword() % 8) == 0);
    TARVIK_ASSERT(m_end_address && ((m_end_address->get_dword() - m_start_address->get_dword()) % 64) == 0);
    set_timeout("PGM_QSPI_SEND_PACK_TIMEOUT_US", 500000, 5000000, 5000000);

    TARVIK_PARAM* bytes = var_dword();
    m_api->subtract(bytes, m_end_address, m_start_address);
    if (!request_fast_write(TARVIK_SDM_COMMAND_CODE_QSPI_WRITE_FAST, m_start_address, bytes, "QSPI_WRITE_FAST"))
        return false;

    // The image buffer holds the flash from address 0: the stream starts at the start address.
    const u32 start = m_flash->get_start_address();
    const u32 size = m_flash->get_bv_n_bytes();
    const bool sent = m_api->send_vtx_program_data(m_flash->get_bv_from_address(start), size,
                                                   api_type() == TARVIK_API_TYPE_SVF ? 500000 : 60000000, true,
                                                   m_flash_index, m_zero_param, true);
    return finish_stream(sent, "send_vtx_program_data", "PGM_QSPI_WRITE_STATUS_DELAY_US");
}

// ---------------------------------------------------------------------------------------------
// Main operations

bool TARVIK_DO_SDM_QSPI::erase_main(std::vector<TARVIK_PARAM*>& pl) {
    check_chunk_list(pl);
    const u32 chunk = pl[0]->get_dword();
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI erase");
    set_timeout("PGM_QSPI_ERASE_SEND_PACK_TIMEOUT_US", 500000, 1500000, 1500000);
    m_api->print_msg(true, true, ITARVIK_PERFORMING_ERASE, "flash 1");
    begin_operation();
    // Each loop step covers chunk × 4 bytes: 16,384 words gives 65,536 bytes per step.
    if (!m_api->loop_state(m_start_address, m_end_address, konst(chunk * 4), "erase", m_loop_params, {pl[0]},
                           NO_INDEX, 0, nullptr, nullptr))
        return false;
    return m_api->print_progress(true);
}

bool TARVIK_DO_SDM_QSPI::erase(std::vector<TARVIK_PARAM*>& pl) {
    check_address_list(pl);
    TARVIK_PARAM* address = pl[0];
    if (!chunk_progress(address)) return false;
    std::vector<TARVIK_PARAM*> send = send_list();
    m_api->init_commands(send[1], 0, 0, konst(2), TARVIK_SDM_COMMAND_CODE_QSPI_ERASE, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(send[1], 0, 0, address);
    // The second command word is the chunk's word count, as the loop hands it on.
    m_api->set_command_word(send[1], 0, 1, pl[1]);
    return send_chunk(send, address, ETARVIK_DEVICE_ERASE_ERROR);
}

bool TARVIK_DO_SDM_QSPI::sha_main(u32 chunk_words, u32 operation, const char* proc) {
    // The loop writes each block's address into the third entry of the procedure's list too.
    return m_api->loop_state(m_start_address, m_end_address, konst(MAIN_SHA_BLOCK), proc, m_sha_loop_params,
                             {konst(chunk_words), var_dword(), konst(operation)}, 1, 0, nullptr, nullptr);
}

bool TARVIK_DO_SDM_QSPI::check_main(std::vector<TARVIK_PARAM*>& pl, const char* debug, TARVIK_MSG_ID msg_id,
                                    u32 operation, const char* proc) {
    check_chunk_list(pl);
    const u32 chunk = pl[0]->get_dword();
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI %s", debug);
    // A digest of 16 MiB takes far longer than a plain read, hence the larger timeout defaults.
    if (m_fast_verify) set_timeout("PGM_QSPI_READ_SEND_PACK_TIMEOUT_US", 15000000, 25000000, 25000000);
    else set_timeout("PGM_QSPI_READ_SEND_PACK_TIMEOUT_US", 10000, 1500000, 1500000);
    m_api->print_msg(true, true, msg_id, "flash 1");
    // The whole words first; the word the image ends inside after them, on its own.
    begin_operation(false);
    bool ok;
    if (m_fast_verify)
        ok = sha_main(chunk, operation, "verify_main_sha");
    else
        ok = m_api->loop_state(m_start_address, m_end_address, konst(chunk * 4), proc, m_loop_params, {pl[0]},
                               NO_INDEX, 0, nullptr, nullptr);
    // For example, a 1,027-byte image leaves 3 bytes in a last word, which "verify_last_word" or
    // "blank_check_last_word" checks on its own, on both the fast and the plain path.
    if (ok && m_flash->get_bv_n_bytes() % 4 != 0)
        ok = m_api->call_proc(std::string(proc) + "_last_word", {}, "", nullptr, false);
    return ok && m_api->print_progress(true);
}

bool TARVIK_DO_SDM_QSPI::blank_check_main(std::vector<TARVIK_PARAM*>& pl) {
    return check_main(pl, "blank_check", ITARVIK_PERFORMING_BLANK_CHECK, TARVIK_DB_F_OP_BLANKCHECK, "blank_check");
}

bool TARVIK_DO_SDM_QSPI::verify_main(std::vector<TARVIK_PARAM*>& pl) {
    return check_main(pl, "verify", ITARVIK_PERFORMING_VERIFY, TARVIK_DB_F_OP_VERIFY, "verify");
}

bool TARVIK_DO_SDM_QSPI::program_main(std::vector<TARVIK_PARAM*>& pl) {
    check_chunk_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI program");
    m_api->print_msg(true, true, ITARVIK_PERFORMING_PROGRAM, "flash 1");
    begin_operation();
    bool ok;
    // The fast stream needs the alignment checked by fast_program_fits; otherwise programming
    // falls back to QSPI_WRITE chunks, even with the setting on.
    if (m_fast_program && fast_program_fits()) {
        ok = send_program_data();
    } else {
        if (m_fast_program)
            tarvik_debug_printf(2, "QSPI fast program needs a start on 8 bytes and whole 64-byte lines; "
                                   "programming with QSPI_WRITE");
        set_timeout("PGM_QSPI_WRITE_SEND_PACK_TIMEOUT_US", 25000, 1500000, 1500000);
        // Each step covers m_program_chunk_bytes bytes, and write receives the chunk word count
        // through pl[0].
        ok = m_api->loop_state(m_start_address, m_end_address, konst(m_program_chunk_bytes), "program", m_loop_params,
                               {pl[0]}, NO_INDEX, 0, nullptr, nullptr);
    }
    return ok && m_api->print_progress(true);
}

// ---------------------------------------------------------------------------------------------
// Per-chunk procedures

bool TARVIK_DO_SDM_QSPI::program(std::vector<TARVIK_PARAM*>& pl) {
    check_address_list(pl);
    TARVIK_PARAM* address = pl[0];
    if (!chunk_progress(address)) return false;
    TARVIK_PARAM* n = var_dword();
    m_api->get_flash_data_count(n, m_flash_index, m_end_address, address, pl[1]);
    TARVIK_PARAM* blank = var_bool();
    // blank is set when the image's words in this chunk are all ones.
    m_api->get_flash_bypass_data(blank, m_flash_index, address, n);
    // Blocks of all ones are left as the erase left them.
    return m_api->if_state_call(blank, m_false_param, m_true_param, "write", {address, n}, "", {address, n}, true);
}

bool TARVIK_DO_SDM_QSPI::write(std::vector<TARVIK_PARAM*>& pl) {
    check_address_list(pl);
    TARVIK_PARAM* address = pl[0];
    TARVIK_PARAM* n = var_dword();
    m_api->get_flash_data_count(n, m_flash_index, m_end_address, address, pl[1]);
    TARVIK_PARAM* length = var_dword();
    // Two header words (address and count) plus the data: 64 data words make a 66-word command.
    m_api->add(length, konst(2), n);
    std::vector<TARVIK_PARAM*> send = send_list();
    m_api->init_commands(send[1], 0, 0, length, TARVIK_SDM_COMMAND_CODE_QSPI_WRITE, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(send[1], 0, 0, address);
    m_api->set_command_word(send[1], 0, 1, n);
    // The image's words fill the command from word 2 on.
    m_api->get_flash_data(send[1], 0, 2, m_flash_index, address, n);
    return send_chunk(send, address, ETARVIK_DEVICE_PROGRAM_ERROR);
}

bool TARVIK_DO_SDM_QSPI::blank_check(std::vector<TARVIK_PARAM*>& pl) {
    return read_check(pl, TARVIK_DB_F_OP_BLANKCHECK, ETARVIK_DEVICE_BLANK_CHECK_ERROR, "Blank-check Failed");
}

bool TARVIK_DO_SDM_QSPI::verify(std::vector<TARVIK_PARAM*>& pl) {
    return read_check(pl, TARVIK_DB_F_OP_VERIFY, ETARVIK_DEVICE_VERIFY_ERROR, "Verify Failed");
}

bool TARVIK_DO_SDM_QSPI::read_check(std::vector<TARVIK_PARAM*>& pl, u32 op_mask, TARVIK_MSG_ID msg_id,
                                    const char* debug) {
    check_address_list(pl);
    TARVIK_PARAM* address = pl[0];
    if (!chunk_progress(address)) return false;
    // The expected data comes from expect_read for op_mask: the image for verify, and blank data
    // for blank check.
    const bool result = read_flash(address, pl[1], op_mask, false, m_end_address, 0xFFFFFFFF);
    report_read(result, msg_id, address->get_dword(), debug);
    return result;
}

bool TARVIK_DO_SDM_QSPI::verify_last_word(std::vector<TARVIK_PARAM*>& pl) {
    pl.clear();
    return check_last_word(TARVIK_DB_F_OP_VERIFY, ETARVIK_DEVICE_VERIFY_ERROR, "Verify Failed");
}

bool TARVIK_DO_SDM_QSPI::blank_check_last_word(std::vector<TARVIK_PARAM*>& pl) {
    pl.clear();
    return check_last_word(TARVIK_DB_F_OP_BLANKCHECK, ETARVIK_DEVICE_BLANK_CHECK_ERROR, "Blank-check Failed");
}

// The mailbox reads whole words: the word an image ends inside is read whole and compared on the
// image's own bytes only, so that whatever the flash holds after the image never fails the check.
bool TARVIK_DO_SDM_QSPI::check_last_word(u32 op_mask, TARVIK_MSG_ID msg_id, const char* debug) {
    TARVIK_PARAM* end = var_dword();
    // Reads the single word at m_end_address, which check_main's range stopped short of.
    m_api->add(end, m_end_address, konst(4));
    const u32 own_bytes = m_flash->get_bv_n_bytes() % 4;
    TARVIK_ASSERT(own_bytes != 0);
    // own_bytes is between 1 and 3, so the mask is 0xFF, 0xFFFF or 0xFFFFFF, and the shift never
    // reaches 32.
    const bool result = read_flash(m_end_address, m_one_param, op_mask, false, end, (1u << (8 * own_bytes)) - 1);
    report_read(result, msg_id, m_end_address->get_dword(), debug);
    return result;
}

bool TARVIK_DO_SDM_QSPI::examine(std::vector<TARVIK_PARAM*>& pl) {
    check_address_list(pl);
    TARVIK_PARAM* address = pl[0];
    if (!chunk_progress(address)) return false;
    // The address is taken before the read, so the failure message and the copy use the chunk's
    // start.
    const u32 at = address->get_dword();
    if (!read_flash(address, pl[1], TARVIK_DB_F_OP_EXAMINE, true, m_end_address, 0xFFFFFFFF)) {
        report_failed_read(ETARVIK_DEVICE_EXAMINE_ERROR, at, tarvik_format_text("Examine Failed at 0x%08x", at));
        return false;
    }
    TARVIK_ASSERT(m_examine_buffer);
    // A short last chunk is stored as read, the word the image ends inside up to the image's end.
    const u64 image_end = u64(m_flash->get_start_address()) + m_flash->get_bv_n_bytes();
    // Word 0 is the response header. Data word j lands at at + 4 × (j − 1): for at 0x1000, word 1
    // goes to 0x1000 and word 2 to 0x1004.
    for (size_t j = 1; j < m_resp_words.size(); ++j) {
        const u64 offset = u64(at) + 4 * (j - 1);
        const u32 word = m_resp_words[j].get_word();
        // Bytes are stored low byte first, and bytes at or past the image's end keep their 0xFF.
        for (u32 k = 0; k < 4 && offset + k < image_end; ++k) m_examine_buffer[offset + k] = u8(word >> (8 * k));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Registers

bool TARVIK_DO_SDM_QSPI::overwrite_registers(std::vector<TARVIK_PARAM*>& pl) {
    pl.clear();
    const struct {
        u32 read_opcode, n_bytes, expected, mask;
        const char* write_proc;
    } rules[] = {
        {FLASH_READ_NVCR, 2, 0xFFEF, 0xFFFF, "write_nvcr"},
        {FLASH_READ_VCR, 1, 0xFB, 0xFF, "write_vcr"},
        {FLASH_READ_STATUS, 1, 0, 0x7C, "write_status_reg"},
    };
    // User switch 82 adds the status-register rule; otherwise only the NVCR and VCR rules run.
    const size_t n_rules = cfg_user_ini_is_on(82, false) ? 3 : 2;
    for (size_t i = 0; i < n_rules; ++i) {
        TARVIK_PARAM* value = var_dword();
        m_api->set_dword(value, rules[i].expected);
        bool ok;
        if (api_type() == TARVIK_API_TYPE_SVF) {
            // SVF writes each value without reading the register first.
            ok = m_api->call_proc(rules[i].write_proc, {value}, "", nullptr, false);
        } else {
            // The read's outcome is in the capture result: a mismatch (or no answer) rewrites.
            if (!check_device_register(rules[i].read_opcode, rules[i].n_bytes, rules[i].expected, rules[i].mask, true))
                return false;
            ok = m_api->if_state_call(m_capture_result, m_true_param, m_true_param, "", {value}, rules[i].write_proc,
                                      {value}, true);
        }
        if (!ok) return false;
    }
    return true;
}

bool TARVIK_DO_SDM_QSPI::write_register_checked(TARVIK_PARAM* value, const char* debug, u32 write_opcode,
                                                u32 read_opcode, u32 n_bytes, u32 wait_us, const char* failure) {
    tarvik_debug_printf(2, "%s", debug);
    // Write enable, write, wait, then read back; the first step that fails stops the chain. The
    // waits are 1,000,000 for NVCR, 1,000 for VCR and 8,000 for status.
    bool ok = send_device_op(FLASH_WRITE_ENABLE) && write_device_register(write_opcode, n_bytes, value) &&
              m_api->wait_us(wait_us) && check_device_register(read_opcode, n_bytes, 1, 0, true);
    if (ok) {
        // Compared here rather than by the read, so that the JAM program does it at run time.
        TARVIK_PARAM* read = var_dword();
        m_api->get_response_word(m_capture_resps_param, 0, read);
        // If value and read-back match nothing runs; otherwise report_error gets the value read.
        ok = m_api->if_state_call(value, read, nullptr, "", {read}, "report_error", {read}, false);
    }
    // The failure text goes out with the outcome, whichever way it went.
    m_api->print_msg(ok, false, ETARVIK_FLASH_ERROR, failure);
    return ok;
}

bool TARVIK_DO_SDM_QSPI::write_nvcr(std::vector<TARVIK_PARAM*>& pl) {
    check_dword_list(pl);
    return write_register_checked(pl[0], "QSPI write_nvcr", FLASH_WRITE_NVCR, FLASH_READ_NVCR, 2, 1000000,
                                  "Failed to write non-volatile configuration register");
}

bool TARVIK_DO_SDM_QSPI::write_vcr(std::vector<TARVIK_PARAM*>& pl) {
    check_dword_list(pl);
    return write_register_checked(pl[0], "QSPI write_vcr", FLASH_WRITE_VCR, FLASH_READ_VCR, 1, 1000,
                                  "Failed to write volatile configuration register");
}

bool TARVIK_DO_SDM_QSPI::write_status_reg(std::vector<TARVIK_PARAM*>& pl) {
    check_dword_list(pl);
    return write_register_checked(pl[0], "QSPI write_status_reg", FLASH_WRITE_STATUS, FLASH_READ_STATUS, 1, 8000,
                                  "Failed to write status register");
}

// ---------------------------------------------------------------------------------------------
// Identification procedures of the JAM program

bool TARVIK_DO_SDM_QSPI::get_flash_id(std::vector<TARVIK_PARAM*>& pl) {
    check_dword_list(pl);
    // Gives the descriptor's ID, not a fresh read, and fails before QSPI is open or without a
    // descriptor.
    if (!m_qspi_opened || !m_flash) return false;
    m_api->set_dword(pl[0], m_flash->get_id());
    return true;
}

bool TARVIK_DO_SDM_QSPI::check_id(std::vector<TARVIK_PARAM*>& pl) {
    check_dword_list(pl);
    TARVIK_PARAM* id = pl[0];
    // Compares the low 24 bits with the descriptor's ID into m_capture_result; on a mismatch the
    // multi-I/O ID gets a second chance.
    m_api->check_flash_dev_id(id, konst(0xFFFFFF), m_capture_result, true);
    return m_api->if_state_call(m_capture_result, m_true_param, m_true_param, "", {id}, "read_multi_io_id", {id},
                                false);
}

bool TARVIK_DO_SDM_QSPI::read_multi_io_id(std::vector<TARVIK_PARAM*>& pl) {
    check_dword_list(pl);
    // The send's own result is not used: the capture result, set by the read, decides the next
    // step.
    check_device_register(FLASH_READ_MULTI_IO_ID, 3, 1, 0, true);
    TARVIK_PARAM* id = var_dword();
    m_api->get_response_word(m_capture_resps_param, 0, id);
    return m_api->if_state_call(m_capture_result, m_true_param, m_true_param, "check_multi_io_id", {id},
                                "check_id_error_report", {id}, false);
}

bool TARVIK_DO_SDM_QSPI::check_multi_io_id(std::vector<TARVIK_PARAM*>& pl) {
    check_dword_list(pl);
    TARVIK_PARAM* id = pl[0];
    m_api->check_flash_dev_id(id, konst(0xFFFFFF), m_capture_result, true);
    // A multi-I/O ID that also differs ends in check_id_error_report.
    return m_api->if_state_call(m_capture_result, m_true_param, m_true_param, "", {id}, "check_id_error_report", {id},
                                false);
}

bool TARVIK_DO_SDM_QSPI::check_id_error_report(std::vector<TARVIK_PARAM*>& pl) {
    pl.clear();
    // Reached only from a JAM program; any other back-end trips the assert.
    if (api_type() != TARVIK_API_TYPE_JAM) TARVIK_ASSERT(false);
    tarvik_fail_program(*this, ETARVIK_DEVICE_SIID_ERROR);
    return true;
}

// ---------------------------------------------------------------------------------------------
// SHA-512 verify and blank-check

bool TARVIK_DO_SDM_QSPI::verify_main_sha(std::vector<TARVIK_PARAM*>& pl) {
    // Entries: 0 is the loop's own address, 1 the chunk words, 2 the copy of the block address and
    // 3 the operation.
    TARVIK_ASSERT(pl.size() == 4 && pl.at(0)->is_dword() && pl.at(1)->is_dword() && pl.at(2)->is_dword() &&
                  pl.at(3)->is_dword());
    // The block's address from the loop's copy: the blank-check and verify loops share this
    // procedure, and a JAM program has one body for both, which their own counters would not fit.
    TARVIK_PARAM* address = pl[2];
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI verify_main_sha: start address = 0x%08x", address->get_dword());
    if (!chunk_progress(address)) return false;
    TARVIK_PARAM* match = var_bool();
    // Selector 0 asks for the main-block digest, limited to pl[1] words.
    const bool sent = read_flash_sha(pl[3], m_zero_param, address, pl[1], match);
    // SVF has no branch on the answer, so the digest packet is the whole check.
    if (api_type() == TARVIK_API_TYPE_SVF) return sent;
    // A match ends the block; a mismatch goes on to inspect the answer.
    return m_api->if_state_call(match, m_true_param, m_true_param, "", pl, "do_main_sha_resp_check", pl, false);
}

bool TARVIK_DO_SDM_QSPI::do_main_sha_resp_check(std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 4 && pl.at(0)->is_dword());
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI do_main_sha_resp_check");
    TARVIK_PARAM* length = var_dword();
    m_api->get_response_length(m_capture_resps_param, length);
    // Sixteen words mean the device returned a digest that differed, so the block is narrowed into
    // sub blocks; any other length is an error.
    return m_api->if_state_call(length, konst(16), nullptr, "do_sub_sha_check", pl, "do_sha_error_report", pl, false);
}

bool TARVIK_DO_SDM_QSPI::do_sub_sha_check(std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 4 && pl.at(2)->is_dword() && pl.at(3)->is_dword());
    TARVIK_PARAM* address = pl[2];
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI do_sub_sha_check: start address = 0x%08x", address->get_dword());
    TARVIK_PARAM* sub_words = var_dword();
    // Fresh variables instead of the caller's entries.
    m_api->set_dword(sub_words, SUB_SHA_WORDS);
    TARVIK_PARAM* operation = var_dword();
    m_api->assign(operation, pl[3]);
    // The sub blocks end with the main block or with the image, whichever comes first.
    TARVIK_PARAM* end = block_end(address, MAIN_SHA_WORDS);
    // The loop hands its own variables on: a JAM program would leave copies of them unwritten.
    const std::vector<TARVIK_PARAM*> own = {sub_words, operation};
    // Walks the block 64 KiB at a time, so a full 16 MiB block makes 256 sub-digest checks.
    return m_api->loop_state(address, end, konst(SUB_SHA_BLOCK), "verify_sub_sha", own, own, NO_INDEX, 0, nullptr,
                             nullptr);
}

bool TARVIK_DO_SDM_QSPI::verify_sub_sha(std::vector<TARVIK_PARAM*>& pl) {
    // Entries: 0 is the sub block's address from the loop, 1 the sub-block words and 2 the
    // operation.
    TARVIK_ASSERT(pl.size() == 3 && pl.at(0)->is_dword() && pl.at(1)->is_dword() && pl.at(2)->is_dword());
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI verify_sub_sha: start address = 0x%08x", pl[0]->get_dword());
    TARVIK_PARAM* match = var_bool();
    // Selector 1 asks for the sub-block digest.
    read_flash_sha(pl[2], m_one_param, pl[0], pl[1], match);
    return m_api->if_state_call(match, m_true_param, m_true_param, "", pl, "do_sub_sha_resp_check", pl, false);
}

bool TARVIK_DO_SDM_QSPI::do_sub_sha_resp_check(std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 3 && pl.at(0)->is_dword() && pl.at(2)->is_dword());
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI do_sub_sha_resp_check");
    TARVIK_PARAM* length = var_dword();
    m_api->get_response_length(m_capture_resps_param, length);
    // A full digest that differed narrows the sub block to plain reads, passing the address and
    // the operation; any other length is an error.
    return m_api->if_state_call(length, konst(16), nullptr, "do_value_compare", {pl[0], pl[2]},
                                "do_sha_error_report", pl, false);
}

bool TARVIK_DO_SDM_QSPI::do_value_compare(std::vector<TARVIK_PARAM*>& pl) {
    check_address_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_QSPI do_value_compare");
    // The operation chooses the read: verify compares with the image, and anything else is a blank
    // check.
    return m_api->if_state_call(pl[1], konst(TARVIK_DB_F_OP_VERIFY), nullptr, "do_verify", {pl[0]}, "do_blank_check",
                                {pl[0]}, false);
}

bool TARVIK_DO_SDM_QSPI::narrow_sub_block(std::vector<TARVIK_PARAM*>& pl, const char* proc, const char* debug) {
    check_dword_list(pl);
    TARVIK_PARAM* address = pl[0];
    tarvik_debug_printf(2, debug, address->get_dword());
    // Ends at the sub block's end or the range's end, whichever comes first.
    TARVIK_PARAM* end = block_end(address, SUB_SHA_WORDS);
    // Re-reads the sub block in m_bytes_to_read steps through verify or blank_check, which report
    // the failing address: 4,096-byte steps make 16 reads.
    return m_api->loop_state(address, end, konst(m_bytes_to_read), proc, m_loop_params, {konst(m_bytes_to_read / 4)},
                             NO_INDEX, 0, nullptr, nullptr);
}

bool TARVIK_DO_SDM_QSPI::do_verify(std::vector<TARVIK_PARAM*>& pl) {
    return narrow_sub_block(pl, "verify", "TARVIK_DO_SDM_QSPI do_verify: start address = 0x%08x");
}

bool TARVIK_DO_SDM_QSPI::do_blank_check(std::vector<TARVIK_PARAM*>& pl) {
    return narrow_sub_block(pl, "blank_check", "TARVIK_DO_SDM_QSPI do_blank_check: start address = 0x%08x");
}

bool TARVIK_DO_SDM_QSPI::do_sha_error_report(std::vector<TARVIK_PARAM*>& pl) {
    return sha_error_report(pl, "SHA Verify Failed");
}

// ---------------------------------------------------------------------------------------------
// Write-status poll

bool TARVIK_DO_SDM_QSPI::write_status_check(std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() >= 1 && pl.at(0)->is_dword());
    TARVIK_PARAM* count = pl[0];
    // Reporting is on unless the caller passes a second entry; execute passes false while it
    // probes for fast commands.
    TARVIK_PARAM* report = pl.size() > 1 ? pl[1] : m_true_param;
    // A fresh boolean is passed for the poll's result.
    return write_status_loop(count, report, var_bool());
}

bool TARVIK_DO_SDM_QSPI::write_status_error_report(std::vector<TARVIK_PARAM*>& pl) {
    // Passes an empty text to the shared write-status report.
    return write_status_report(pl, "");
}
