/*
 * Drives an SD/MMC card through SDM command packets: init opens the interface, reads the card's
 * information, checks it against the element's descriptor and the flash database, and execute then
 * runs each requested step (erase, program, blank check, verify, examine) as a loop over the
 * partitions. Loops and conditions name their callees as strings, which do_func resolves through
 * the procs table. A partition procedure sets m_start_sector and m_end_sector, and each chunk
 * request counts its sectors against that end. Fast program streams a whole partition in one
 * request. Fast verify compares SHA-512 digests of 16 MiB blocks, then 64 KiB sub-blocks, and
 * reads back only where a digest differs.
 */
#include "tarvik_do_sdm_sdmmc.h"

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

// 0x1000000 bytes is 16 MiB, which is 32768 sectors of 512 bytes: the step partition_read's fast
// loop takes and the block one main digest request asks for.
constexpr u32 MAIN_SHA_BYTES = 0x1000000;  // what one main digest covers
// 0x10000 bytes is 64 KiB, 128 sectors of 512 bytes, so a full main block splits into 256
// sub-blocks in do_sub_sha_check's loop.
constexpr u32 SUB_SHA_BYTES = 0x10000;     // what one sub-block digest covers
// Given to loop_state where no entry of the called list takes the loop's current sector; the SHA
// loops pass a list position (2 or 3) instead.
constexpr u32 NO_INDEX = 0xFFFFFFFF;
// The card answers its information in nine response words. The captured word list has one leading
// word before them, so captured word(1) and response word 0 are both the type, and word(9) and
// response word 8 are both the erase group size.
constexpr u32 CARD_INFO_WORDS = 9;
// An erase group smaller than a sector (or none) still erases, in chunks of this many sectors.
constexpr u32 DEFAULT_ERASE_CHUNK_SECTORS = 1024;
// One stream piece at most.
constexpr u64 MAX_STREAM_PIECE = 0x80000000;

// Main procedures get the partition count as their first entry; entries after it are not checked
// here.
void check_main_list(const std::vector<TARVIK_PARAM*>& pl) { TARVIK_ASSERT(pl.size() >= 1 && pl.at(0)->is_dword()); }

// Partition procedures get the loop's partition index and the partition count. Under fast verify,
// two more entries follow: a slot for the block's sector and the operation mask.
void check_partition_list(const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() >= 2);
    TARVIK_ASSERT(pl.at(0)->is_dword() && pl.at(1)->is_dword());
}

// Chunk requests get the chunk's start sector, the partition index and the partition count, in
// that order, as erase, program, write and the read checks read them.
void check_sector_list(const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 3);
    TARVIK_ASSERT(pl.at(0)->is_dword());
    TARVIK_ASSERT(pl.at(1)->is_dword());
    TARVIK_ASSERT(pl.at(2)->is_dword());
}

// The main-digest list, as verify_main_sha and its followers read it: entry 1 the partition index,
// entry 2 the partition count, entry 3 the block's start sector, entry 4 the operation mask.
void check_sha_list(const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 5);
    for (const TARVIK_PARAM* p : pl) TARVIK_ASSERT(p->is_dword());
}

// Sector, index, count and operation: the shape do_sub_sha_or_compare and do_sub_sha_resp_check
// hand to do_value_compare.
void check_sub_list(const std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT(pl.size() == 4);
    for (const TARVIK_PARAM* p : pl) TARVIK_ASSERT(p->is_dword());
}

// The sub-block loop's list: counter, index, count, operation, sector.
void check_sub_loop_list(const std::vector<TARVIK_PARAM*>& pl) {
    // Entry 4 is the sub-block's sector, which do_sub_sha_check's loop writes there. Entry 3 is
    // the operation mask used for the sub digest.
    TARVIK_ASSERT(pl.size() == 5);
    for (const TARVIK_PARAM* p : pl) TARVIK_ASSERT(p->is_dword());
}

std::string mb_text(u64 n_bytes) {
    std::string s;
    MEM_DETAIL::stl_raw_sprintf(s, "%dMB", static_cast<int>(n_bytes >> 20));
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Object

TARVIK_DO_SDM_SDMMC::TARVIK_DO_SDM_SDMMC(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                                         TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                                         bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp)
    : TARVIK_DO_SDM_FLASH(elements, device_index, chain, api_type, progress, cancel, tck_frequency, outfp, "PGM_SDMMC",
                          TARVIK_SDM_COMMAND_CODE_SDMMC_WRITE_STATUS) {
    // The next partition's request is given back the time-out it had.
    m_poll_gives_back_timeout = true;
}

TARVIK_DO_SDM_SDMMC::~TARVIK_DO_SDM_SDMMC() {
    // Terminate may have freed the detected descriptor already.
    drop_detected_flash(m_flash);
}

// The order do_func compares the names in.
const TARVIK_PROC<TARVIK_DO_SDM_SDMMC> TARVIK_DO_SDM_SDMMC::procs[] = {
    {"erase", &TARVIK_DO_SDM_SDMMC::erase},
    {"write", &TARVIK_DO_SDM_SDMMC::write},
    {"blank_check", &TARVIK_DO_SDM_SDMMC::blank_check},
    {"verify", &TARVIK_DO_SDM_SDMMC::verify},
    {"program", &TARVIK_DO_SDM_SDMMC::program},
    {"verify_main_sha", &TARVIK_DO_SDM_SDMMC::verify_main_sha},
    {"do_main_sha_resp_check", &TARVIK_DO_SDM_SDMMC::do_main_sha_resp_check},
    {"do_sub_sha_or_compare", &TARVIK_DO_SDM_SDMMC::do_sub_sha_or_compare},
    {"do_sub_sha_check", &TARVIK_DO_SDM_SDMMC::do_sub_sha_check},
    {"verify_sub_sha", &TARVIK_DO_SDM_SDMMC::verify_sub_sha},
    {"do_sub_sha_resp_check", &TARVIK_DO_SDM_SDMMC::do_sub_sha_resp_check},
    {"do_value_compare", &TARVIK_DO_SDM_SDMMC::do_value_compare},
    {"do_verify", &TARVIK_DO_SDM_SDMMC::do_verify},
    {"do_blank_check", &TARVIK_DO_SDM_SDMMC::do_blank_check},
    {"do_sha_error_report", &TARVIK_DO_SDM_SDMMC::do_sha_error_report},
    {"write_status_check", &TARVIK_DO_SDM_SDMMC::write_status_check},
    {"write_status_do_read", &TARVIK_DO_SDM_SDMMC::write_status_do_read},
    {"write_status_do_success", &TARVIK_DO_SDM_SDMMC::write_status_do_success},
    {"write_status_do_fail", &TARVIK_DO_SDM_SDMMC::write_status_do_fail},
    {"write_status_do_fail_idle", &TARVIK_DO_SDM_SDMMC::write_status_do_fail_idle},
    {"write_status_do_fail_busy", &TARVIK_DO_SDM_SDMMC::write_status_do_fail_busy},
    {"write_status_error_report", &TARVIK_DO_SDM_SDMMC::write_status_error_report},
    {"erase_partition", &TARVIK_DO_SDM_SDMMC::erase_partition},
    {"program_partition", &TARVIK_DO_SDM_SDMMC::program_partition},
    {"blank_check_partition", &TARVIK_DO_SDM_SDMMC::blank_check_partition},
    {"verify_partition", &TARVIK_DO_SDM_SDMMC::verify_partition},
    {"erase_main", &TARVIK_DO_SDM_SDMMC::erase_main},
    {"program_main", &TARVIK_DO_SDM_SDMMC::program_main},
    {"blank_check_main", &TARVIK_DO_SDM_SDMMC::blank_check_main},
    {"verify_main", &TARVIK_DO_SDM_SDMMC::verify_main},
    {"set_flash_detect_mode", &TARVIK_DO_SDM_SDMMC::set_flash_detect_mode},
    {"get_flash_size_bytes", &TARVIK_DO_SDM_SDMMC::get_flash_size_bytes},
    {"check_flash_params", &TARVIK_DO_SDM_SDMMC::check_flash_params},
    {"report_flash_type_error", &TARVIK_DO_SDM_SDMMC::report_flash_type_error},
    {"report_flash_density_error", &TARVIK_DO_SDM_SDMMC::report_flash_density_error},
    {"report_error", &TARVIK_DO_SDM_SDMMC::report_error},
    {"report_flash_params_error", &TARVIK_DO_SDM_SDMMC::report_flash_params_error},
    {"report_flash_unknown_error", &TARVIK_DO_SDM_SDMMC::report_flash_unknown_error},
};

// Every name a loop, if_state_call or call_proc in this class passes must appear in procs. A name
// missing from it ends in the "Unrecognize function name" error instead of a call.
bool TARVIK_DO_SDM_SDMMC::do_func(std::string name, std::vector<TARVIK_PARAM*> pl) {
    return TARVIK_RUN_PROC(*this, procs, name, pl, "Unrecognize function name");
}

// Up to 0xFFFFFFFF the address prints as eight hex digits, above that as sixteen. For example,
// 0x100000000 prints as "0x0000000100000000".
std::string TARVIK_DO_SDM_SDMMC::format_address(u64 address) {
    std::string s;
    if (address > 0xFFFFFFFFull)
        MEM_DETAIL::stl_raw_sprintf(s, "0x%016llX", static_cast<unsigned long long>(address));
    else
        MEM_DETAIL::stl_raw_sprintf(s, "0x%08X", static_cast<u32>(address));
    return s;
}

// The product is taken in 64 bits, so sector 0x800000 at 512 bytes gives 0x100000000 without
// wrapping and prints in the long form.
std::string TARVIK_DO_SDM_SDMMC::address_text(u32 location, u32 byte_offset) {
    return format_address(u64(location) * sector_bytes() + byte_offset);
}

// Only refusal code 3 gets its own text here; every other code keeps the base class's text.
const char* TARVIK_DO_SDM_SDMMC::refusal_text(u32 code) {
    if (code == 3) return "Unknown.";
    return TARVIK_DO_SDM_FLASH::refusal_text(code);
}

// Before any descriptor exists, as in detect mode before the database lookup, 512 is assumed.
u32 TARVIK_DO_SDM_SDMMC::sector_bytes() { return m_flash ? m_flash->get_sector_bytes() : 512; }

// ---------------------------------------------------------------------------------------------
// init and terminate

bool TARVIK_DO_SDM_SDMMC::init() {
    m_api->print_identity();
    // Nothing below runs if the API cannot start; init then returns false without opening the
    // interface.
    if (!m_api->start("SDM_SDMMC", 2)) return false;

    // The four loop-variable sets serve the partition loop, the chunk loops, the fast-verify
    // partition list and the main-digest loop. They are made once here and shared by every
    // procedure, so init must run before execute.
    add_loop_vars(m_loop_params, 1);
    add_loop_vars(m_chunk_loop_params, 2);
    add_loop_vars(m_partition_sha_params, 3);
    add_loop_vars(m_sha_loop_params, 4);
    make_bool_constants();
    // m_bypass_result also serves as the write-status poll flag, which write_status_check resets.
    m_bypass_result = var_bool();
    m_zero_param = konst(0);
    m_one_param = konst(1);
    m_two_param = konst(2);
    m_four_param = konst(4);
    m_progress_step = konst(5);
    m_poll_count_param = konst(15);
    m_sector_size_param = konst(512);
    m_sixteen_param = konst(16);
    // The dword variables below are scratch shared across procedures. m_sector_count and
    // m_word_count in particular are rewritten by each request, so a caller that still needs a
    // count after a request must copy it first.
    m_word_count = var_dword();
    m_command_length = var_dword();
    m_progress_prev = var_dword();
    m_capture_result = var_bool();
    make_capture_responses();
    m_start_sector = var_dword();
    m_end_sector = var_dword();
    m_sector_count = var_dword();
    m_bytes_per_sector = var_dword();
    m_sectors_done = var_dword();
    m_total_sectors = var_dword();
    m_erase_group_bytes = var_dword();
    m_erase_chunk_sectors = var_dword();
    m_program_chunk_sectors = var_dword();
    m_step_sectors = var_dword();

    // Every setting read below is named here so that tarvik_check_settings can validate it before
    // any is used. The stream settings are appended because fast program streams data.
    std::vector<TARVIK_SETTING_RULE> rules = {
        tarvik_switch_setting("pgm_qv_debug_log"),
        tarvik_number_setting("PGM_SDMMC_SEND_PACK_TIMEOUT_US"),
        tarvik_number_setting("PGM_SDMMC_READ_SEND_PACK_TIMEOUT_US"),
        tarvik_number_setting("PGM_SDMMC_ERASE_SEND_PACK_TIMEOUT_US"),
        tarvik_number_setting("PGM_SDMMC_WRITE_SEND_PACK_TIMEOUT_US"),
        tarvik_number_setting("PGM_SDMMC_WRITE_STATUS_DELAY_US"),
        tarvik_switch_setting("PGM_SDMMC_FAST_PROGRAM"),
        tarvik_switch_setting("PGM_SDMMC_FAST_VERIFY"),
    };
    for (const TARVIK_SETTING_RULE& r : tarvik_stream_settings()) rules.push_back(r);
    if (!tarvik_check_settings(rules)) return false;

    set_timeout("PGM_SDMMC_SEND_PACK_TIMEOUT_US", 10000, 1500000, 1500000);
    // The link is synchronised before the open request. A failed sync returns false with
    // m_sdmmc_opened still false.
    if (!sync_up()) return false;
    // m_sdmmc_opened gates get_flash_size_bytes, so the size is only reported once the interface
    // is open.
    m_sdmmc_opened = send_open_close(TARVIK_SDM_COMMAND_CODE_SDMMC_OPEN);
    if (!m_sdmmc_opened) return false;
    return setup_flash_info();
}

void TARVIK_DO_SDM_SDMMC::terminate(bool result) {
    // The timeout is set before the close request, whichever step set it last.
    set_timeout("PGM_SDMMC_SEND_PACK_TIMEOUT_US", 5000, 1500000, 1500000);
    // Closed whatever happened before: an interface left open blocks every other application.
    if (m_capture_resps) send_open_close(TARVIK_SDM_COMMAND_CODE_SDMMC_CLOSE);
    m_sdmmc_opened = false;
    // The descriptor is dropped here and again in the destructor, which allows for terminate
    // having already freed it.
    drop_detected_flash(m_flash);
    tarvik_terminate(*this, result);
}

bool TARVIK_DO_SDM_SDMMC::sync_up() { return sync_by_command("PGM_SDMMC: Sync Up = %d"); }

bool TARVIK_DO_SDM_SDMMC::send_open_close(u32 code) {
    if (code != TARVIK_SDM_COMMAND_CODE_SDMMC_OPEN && code != TARVIK_SDM_COMMAND_CODE_SDMMC_CLOSE)
        TARVIK_INTERNAL_ERROR(
            "cmd_code == TARVIK_SDM_COMMAND_CODE_SDMMC_OPEN || cmd_code == TARVIK_SDM_COMMAND_CODE_SDMMC_CLOSE");
    // Open carries one command word (0) and close carries none. In both, only an OK response is
    // expected.
    const bool open = code == TARVIK_SDM_COMMAND_CODE_SDMMC_OPEN;
    std::vector<TARVIK_PARAM*> pl = send_list();
    if (open)
        add_command(pl[1], 0, 0, 1, code, TARVIK_SDM_CTRL_MORE, {0});
    else
        add_command(pl[1], 0, 0, 0, code, TARVIK_SDM_CTRL_MORE);
    add_expected_response(pl[2], 0, 0, 0, TARVIK_SDM_RESPONSE_CODE_OK, !open);
    // Cleared so the empty-list test below sees only this packet's responses.
    m_capture_resps->get_resp_list()->clear();
    const bool result = send_record_packet(pl, m_capture_resps_param, nullptr, !open);
    if (open) {
        // In JAM the access error message is issued on every open, whatever the result. On
        // hardware, the capture error is reported only when the open failed outside detect mode
        // and some response actually came back.
        if (api_type() == TARVIK_API_TYPE_JAM) {
            m_api->print_msg(false, false, ETARVIK_FLASH_INTERFACE_ACCESS_ERROR, "");
        } else if (on_hardware() && !result && !m_flash_detect_mode && !m_capture_resps->get_resp_list()->empty()) {
            report_capture_error(ETARVIK_FLASH_INTERFACE_ACCESS_ERROR, 0);
        }
    }
    tarvik_debug_printf(2, "%s = %d", open ? "SDMMC_OPEN" : "SDMMC_CLOSE", result ? 1 : 0);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Card information and the flash database

bool TARVIK_DO_SDM_SDMMC::detect_flash() {
    // The request asks for the nine information words and records the response, so the type,
    // density and erase group can be read from it below.
    std::vector<TARVIK_PARAM*> pl = send_list();
    add_command(pl[1], 0, 0, 1, TARVIK_SDM_COMMAND_CODE_SDMMC_GET_CARD_INFO, TARVIK_SDM_CTRL_MORE, {0});
    m_resp_words.assign(CARD_INFO_WORDS, TARVIK_SDM_SCAN_WORD(0, true, false, 0));
    m_resp_words.back() = TARVIK_SDM_SCAN_WORD(0, true, true, 0);
    // Under SVF with a descriptor, response word 1 is expected to equal the descriptor's size in
    // MiB under a full mask. This is how an SVF run checks the card's density.
    if (api_type() == TARVIK_API_TYPE_SVF && m_flash)
        m_resp_words[1] = TARVIK_SDM_SCAN_WORD(u32(m_flash->get_qword_size_n_bytes() >> 20), true, false, 0xFFFFFFFF);
    add_expected_response(pl[2], 0, 0, CARD_INFO_WORDS, TARVIK_SDM_RESPONSE_CODE_OK, false);
    m_capture_resps->get_resp_list()->clear();
    if (!send_record_packet(pl, m_capture_resps_param, m_capture_result, false)) return false;

    // The captured words exist only on the hardware back-end, so this debug dump runs there only.
    if (on_hardware() && !m_capture_resps->get_resp_list()->empty()) {
        const std::vector<TARVIK_SDM_SCAN_WORD>* words = m_capture_resps->get_resp_list()->at(0).get_words();
        auto word = [words](size_t i) { return words && i < words->size() ? words->at(i).get_word() : 0u; };
        const u32 type = word(1);
        tarvik_debug_printf(2, "Flash detected:");
        tarvik_debug_printf(2, "    type                = %s", type == 1 ? "SD" : type == 2 ? "MMC" : "Unknown / No device");
        tarvik_debug_printf(2, "    density             = %d MB", static_cast<int>(word(2)));
        tarvik_debug_printf(2, "    id                  = 0x%x 0x%x 0x%x 0x%x", word(3), word(4), word(5), word(6));
        tarvik_debug_printf(2, "    bus width           = %d", static_cast<int>(word(7)));
        tarvik_debug_printf(2, "    clock freq          = %d kHz", static_cast<int>(word(8)));
        tarvik_debug_printf(2, "    erase group bytes   = %d", static_cast<int>(word(9)));
    }
    TARVIK_PARAM* type = var_dword();
    TARVIK_PARAM* density = var_dword();
    // The values are read through the API so that a generated program reads them at run time.
    // m_density_mb holds the value seen now, which on hardware is the card's own.
    m_api->get_response_word(m_capture_resps_param, 8, m_erase_group_bytes);
    m_api->get_response_word(m_capture_resps_param, 0, type);
    m_api->get_response_word(m_capture_resps_param, 1, density);
    m_density_mb = density->get_dword();
    // A captured response in the expected shape goes on to the type and density checks. Any other
    // shape is reported as an unrecognised card.
    return m_api->if_state_call(m_capture_result, m_true_param, nullptr, "check_flash_params", {type, density},
                                "report_flash_params_error", {type, density}, false);
}

bool TARVIK_DO_SDM_SDMMC::check_flash_params(std::vector<TARVIK_PARAM*>& pl) {
    if (!(pl.size() == 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword()))
        TARVIK_INTERNAL_ERROR("pl.size() == 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword()");
    // The report procedures clear the list they are given, so the type check works on a copy and
    // the density check still sees both entries.
    const std::vector<TARVIK_PARAM*> list = pl;
    // A type of 0 (printed as "Unknown / No device" in the debug dump) fails as a type error. Any
    // other type passes on to the density check.
    if (!m_api->if_state_call(list[0], m_zero_param, nullptr, "report_flash_type_error", list, "", list, false))
        return false;
    if (!check_flash_density(list)) return false;
    // The hardware run then looks the card up in the flash database by the size it reports. A JAM
    // program is written before the card is seen, so it does that lookup itself as it runs (the
    // library's identity check, which knows a card by its size): a card of a size the database
    // lacks ends it before anything reaches the card.
    if (api_type() != TARVIK_API_TYPE_JAM) return true;
    TARVIK_PARAM* known = var_bool();
    m_api->check_flash_dev_id(list[1], konst(0xFFFFFFFF), known, true);
    return m_api->if_state_call(known, m_true_param, nullptr, "", list, "report_flash_unknown_error", list, false);
}

bool TARVIK_DO_SDM_SDMMC::check_flash_density(const std::vector<TARVIK_PARAM*>& list) {
    // SVF compares the density with the descriptor's card size instead.
    if (!m_flash || m_flash->get_partition_count() == 0 || api_type() == TARVIK_API_TYPE_SVF) return true;
    // The data ends where the last partition ends; the card must hold that many sectors.
    if (on_hardware()) {
        // Counted in 64 bits: from 2 TiB on a card has more sectors than 32 bits hold.
        const u32 last = m_flash->get_partition_count() - 1;
        const TARVIK_FLASH_PARTITION_INFO* p = m_flash->get_flash_partition_info(last);
        // For example, with the last partition at 0x100000 and 0x200000 bytes long, at 512-byte
        // sectors data_end is 2048 + 4096 = 6144 sectors. A 3 MB card holds 3 × 2048 = 6144
        // sectors and passes; a 2 MB card holds 4096 and fails.
        const u64 data_end = p->get_address() / sector_bytes() + p->get_size() / sector_bytes();
        if (data_end == 0) return true;
        const u64 card_sectors = u64(list[1]->get_dword()) * (0x100000 / sector_bytes());
        if (card_sectors >= data_end) return true;
        std::vector<TARVIK_PARAM*> args = list;
        return report_flash_density_error(args);
    }
    // The quotient is 0 exactly when the card falls short (an exact fill gives 1).
    TARVIK_PARAM* data_end = var_dword();
    m_api->get_flash_partition_end_address(data_end, konst(m_flash->get_partition_count() - 1), m_flash_index);
    TARVIK_PARAM* sectors_per_mb = konst(0x100000 / sector_bytes());
    // m_command_length serves as scratch here. With the numbers above, 6144 card sectors / 6144
    // gives 1 and passes, while 4096 / 6144 gives 0 and fails.
    m_api->multiply(m_command_length, list[1], sectors_per_mb);
    m_api->divide(m_command_length, m_command_length, data_end);
    return m_api->if_state_call(m_command_length, m_zero_param, nullptr, "report_flash_density_error", list, "", list,
                                false);
}

// JAM ends the program with the silicon-ID error. The other back-ends post the unrecognised-card
// message.
bool TARVIK_DO_SDM_SDMMC::report_flash_type_error(std::vector<TARVIK_PARAM*>& pl) {
    pl.clear();
    if (api_type() == TARVIK_API_TYPE_JAM) {
        tarvik_fail_program(*this, ETARVIK_DEVICE_SIID_ERROR);
        return false;
    }
    return report_unrecognised();
}

std::string TARVIK_DO_SDM_SDMMC::unrecognised_text() {
    std::string text;
    // The device index is shown counting from 1.
    MEM_DETAIL::stl_raw_sprintf(text, "Can't recognize flash for device index %d. Ensure the flash is securely connected",
                                static_cast<int>(m_device_index + 1));
    return text;
}

// JAM fails the program outright. Elsewhere the message is posted only outside detect mode, so
// probing for a card stays silent, but it still returns false.
bool TARVIK_DO_SDM_SDMMC::report_unrecognised() {
    if (api_type() == TARVIK_API_TYPE_JAM) {
        tarvik_fail_program(*this, ETARVIK_FLASH_ERROR, unrecognised_text());
        return false;
    }
    if (!m_flash_detect_mode) tarvik_post_msg(ETARVIK_FLASH_ERROR, {unrecognised_text()});
    return false;
}

// The card answered its information in another shape than asked for (or not at all): nothing
// about it can be trusted, so it is reported as not recognised.
bool TARVIK_DO_SDM_SDMMC::report_flash_params_error(std::vector<TARVIK_PARAM*>& pl) {
    pl.clear();
    return report_unrecognised();
}

// A JAM program's card of a size the flash database lacks.
bool TARVIK_DO_SDM_SDMMC::report_flash_unknown_error(std::vector<TARVIK_PARAM*>& pl) {
    pl.clear();
    return report_unrecognised();
}

bool TARVIK_DO_SDM_SDMMC::report_flash_density_error(std::vector<TARVIK_PARAM*>& pl) {
    if (!(pl.size() == 2 && pl.at(1)->is_dword())) TARVIK_INTERNAL_ERROR("pl.size() == 2 && pl.at(1)->is_dword()");
    // The density is read before the list is cleared, for the message below.
    const u32 density = pl[1]->get_dword();
    pl.clear();
    if (api_type() == TARVIK_API_TYPE_JAM) {
        tarvik_fail_program(*this, ETARVIK_FLASH_ERROR, "Flash data end address has exceeds the size of the flash");
        return false;
    }
    if (m_flash) {
        // The end reported is the highest end over all partitions, not the last partition's end,
        // so unordered partitions still report the true data end.
        u64 end = 0;
        for (u32 i = 0; i < m_flash->get_partition_count(); ++i) {
            const TARVIK_FLASH_PARTITION_INFO* p = m_flash->get_flash_partition_info(i);
            end = std::max(end, p->get_address() + p->get_size());
        }
        std::string text;
        MEM_DETAIL::stl_raw_sprintf(text,
                                    "Flash data end address (0x%016llx) for device index %d has exceeds the size of the "
                                    "flash (%dMB)",
                                    static_cast<unsigned long long>(end), static_cast<int>(m_device_index + 1),
                                    static_cast<int>(density));
        tarvik_post_msg(ETARVIK_FLASH_ERROR, {text});
    }
    return false;
}

bool TARVIK_DO_SDM_SDMMC::setup_flash_info() {
    // Outside detect mode the element's descriptor at m_flash_index must exist and be an SDMMC
    // descriptor. In detect mode m_flash may stay null until find_flash_in_db creates one.
    if (!m_flash_detect_mode) {
        TARVIK_ELEMENT* element = TARVIK::get_element(m_elements, m_device_index);
        if (!element) TARVIK_INTERNAL_ERROR("element");
        if (!(element->get_flash_count() > 0)) TARVIK_INTERNAL_ERROR("element->get_flash_count() > 0");
        m_flash = dynamic_cast<TARVIK_FLASH_INFO_SDMMC*>(element->get_flash_info(m_flash_index));
        if (!m_flash) TARVIK_INTERNAL_ERROR("m_flash");
    }
    if (!detect_flash()) return false;
    // Off the hardware, the card is not seen, so the descriptor's name must simply exist in the
    // database.
    if (!on_hardware()) {
        if (!m_flash) TARVIK_INTERNAL_ERROR("m_flash");
        return find_flash_in_db(m_flash->get_name(), 0);
    }
    // On hardware the card is found by its reported size: for example, a density of 7580 MB gives
    // 7580 × 1,048,576 bytes.
    const u64 size = u64(m_density_mb) << 20;
    const bool found = find_flash_in_db("", size);
    if (found) {
        const std::vector<TARVIK_SDM_SCAN_WORD>* words = m_capture_resps->get_resp_list()->at(0).get_words();
        auto word = [words](size_t i) { return words && i < words->size() ? words->at(i).get_word() : 0u; };
        // Captured words 1 and 3 to 9 (type, four identifier words, bus width, clock, erase group)
        // are copied onto the descriptor only once the card is known.
        m_flash->set_device_type(word(1));
        const u32 id[4] = {word(3), word(4), word(5), word(6)};
        m_flash->set_device_id(id);
        m_flash->set_bus_width(word(7));
        m_flash->set_clock_freq_khz(word(8));
        m_flash->set_erase_group_bytes(word(9));
    } else {
        // A card of a size the database lacks is one the host cannot program.
        report_unrecognised();
    }
    return found;
}

bool TARVIK_DO_SDM_SDMMC::find_flash_in_db(const std::string& name, u64 size_n_bytes) {
    GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_SDMMC, false);
    if (!mgr) TARVIK_INTERNAL_ERROR("mgr");
    // A non-empty name searches by name, otherwise by size. A miss returns false and leaves the
    // descriptor untouched.
    GFPDB_FLASH* found = !name.empty() ? mgr->find_by_name(name, true) : mgr->find_by_size(size_n_bytes);
    if (!found) return false;
    // In detect mode, the descriptor created here is owned by this object and freed through
    // drop_detected_flash.
    if (m_flash_detect_mode && !m_flash) {
        m_flash = new TARVIK_FLASH_INFO_SDMMC(found->get_name(), 0, nullptr, 0);
        if (!m_flash) TARVIK_INTERNAL_ERROR("m_flash");
    } else {
        m_flash->set_name(found->get_name());
    }
    // The database's size replaces whatever size the descriptor had, so later size checks use it.
    m_flash->set_size_n_bytes(found->get_qword_size_n_bytes());
    return true;
}

bool TARVIK_DO_SDM_SDMMC::get_flash_size_bytes(std::vector<TARVIK_PARAM*>& pl) {
    if (!(pl.size() == 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword()))
        TARVIK_INTERNAL_ERROR("pl.size() == 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword()");
    if (!m_sdmmc_opened || !m_flash) return false;
    const u64 size = m_flash->get_qword_size_n_bytes();
    // The 64-bit size is split across two dwords: for example, 0x1D1C00000 gives a low word of
    // 0xD1C00000 and a high word of 1.
    pl[0]->set_dword(u32(size), 0);
    pl[1]->set_dword(u32(size >> 32), 0);
    return true;
}

// ---------------------------------------------------------------------------------------------
// execute

bool TARVIK_DO_SDM_SDMMC::check_partitions_fit() {
    const u64 flash = m_flash->get_qword_size_n_bytes();
    const u64 data = m_flash->get_total_data_bytes();
    if (flash < data) {
        std::string flash_text;
        MEM_DETAIL::stl_raw_sprintf(flash_text, "%s (%dMB)", m_flash->get_name().c_str(), static_cast<int>(flash >> 20));
        tarvik_post_msg(ETARVIK_IMAGE_SIZE_MISMATCH, {mb_text(data), flash_text});
        return false;
    }
    // Sector numbers travel in 32 bits: past them a partition would wrap round onto the card's start.
    const u64 reach = std::min<u64>(flash, u64(0xFFFFFFFF) * sector_bytes());
    for (u32 i = 0; i < m_flash->get_partition_count(); ++i) {
        const TARVIK_FLASH_PARTITION_INFO* p = m_flash->get_flash_partition_info(i);
        // Written as a subtraction from reach so that address plus size is never formed and cannot
        // wrap.
        if (p->get_address() > reach || p->get_size() > reach - p->get_address()) {
            std::string text;
            MEM_DETAIL::stl_raw_sprintf(text, "Flash image file's partition %d cannot fit into flash %s (%dMB)",
                                        static_cast<int>(i), m_flash->get_name().c_str(), static_cast<int>(flash >> 20));
            tarvik_post_msg(ETARVIK_FLASH_ERROR, {text});
            return false;
        }
    }
    // Partitions are addressed and counted in whole sectors: one off their grid would be written
    // shifted or cut short, and verified the same wrong way.
    for (u32 i = 0; i < m_flash->get_partition_count(); ++i) {
        const TARVIK_FLASH_PARTITION_INFO* p = m_flash->get_flash_partition_info(i);
        if (p->get_address() % sector_bytes() != 0 || p->get_size() % sector_bytes() != 0) {
            std::string text;
            MEM_DETAIL::stl_raw_sprintf(text,
                                        "Flash image file's partition %d does not start and end on a %d-byte sector "
                                        "boundary",
                                        static_cast<int>(i), static_cast<int>(sector_bytes()));
            tarvik_post_msg(ETARVIK_FLASH_ERROR, {text});
            return false;
        }
    }
    // The file's partitions are on the grid by now, so their data is too; anything else is ours.
    if (data % sector_bytes() != 0) {
        TARVIK_INTERNAL_ERROR("Data size is not within the memory sector boundary of %d bytes",
                              static_cast<int>(sector_bytes()));
    }
    // Sectors two partitions share can hold only one of them; requests take their data by sector,
    // so both would be written and verified with the first one's.
    for (u32 i = 0; i < m_flash->get_partition_count(); ++i) {
        const TARVIK_FLASH_PARTITION_INFO* a = m_flash->get_flash_partition_info(i);
        for (u32 j = i + 1; j < m_flash->get_partition_count(); ++j) {
            const TARVIK_FLASH_PARTITION_INFO* b = m_flash->get_flash_partition_info(j);
            // An empty partition occupies no sectors, so it cannot collide with another.
            if (a->get_size() == 0 || b->get_size() == 0) continue;
            // The ranges are half-open: a partition at 0 with 0x1000 bytes and one starting at
            // 0x1000 do not overlap.
            if (a->get_address() < b->get_address() + b->get_size() &&
                b->get_address() < a->get_address() + a->get_size()) {
                std::string text;
                MEM_DETAIL::stl_raw_sprintf(text, "Flash image file's partitions %d and %d overlap",
                                            static_cast<int>(i), static_cast<int>(j));
                tarvik_post_msg(ETARVIK_FLASH_ERROR, {text});
                return false;
            }
        }
    }
    return true;
}

bool TARVIK_DO_SDM_SDMMC::execute() {
    if (!m_flash) TARVIK_INTERNAL_ERROR("m_flash");
    m_element = TARVIK::get_element(m_elements, m_device_index);
    if (!m_element) TARVIK_INTERNAL_ERROR("m_element");
    // The element must ask for at least one operation, have a flash, and carry the QV5REVA flag;
    // each of these is treated as an internal error, not a user error.
    if (!(m_element->get_flags() & TARVIK_DB_F_OP_MASK)) TARVIK_INTERNAL_ERROR("m_element->get_flags() & TARVIK_DB_F_OP_MASK");
    if (!(m_element->get_flash_count() > 0)) TARVIK_INTERNAL_ERROR("m_element->get_flash_count() > 0");
    if (!(m_element->get_flags() & TARVIK_DB_F_DEV_QV5REVA))
        TARVIK_INTERNAL_ERROR("m_element->get_flags() & TARVIK_DB_F_DEV_QV5REVA");

    if (!check_partitions_fit()) return false;
    // Writing and verifying take the host's data: a partition with sectors but none is refused
    // before the card is touched.
    if (m_element->get_flags() & (TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY)) {
        for (u32 i = 0; i < m_flash->get_partition_count(); ++i) {
            const TARVIK_FLASH_PARTITION_INFO* p = m_flash->get_flash_partition_info(i);
            // Empty partitions and those with data pass; the first partition with sectors but no
            // data ends the whole run.
            if (p->get_size() == 0 || p->get_bv()) continue;
            std::string text;
            MEM_DETAIL::stl_raw_sprintf(text, "Partition %d holds no data for flash 1 at address %s",
                                        static_cast<int>(i), format_address(p->get_address()).c_str());
            tarvik_post_msg(ETARVIK_FLASH_ERROR, {text});
            return false;
        }
    }
    // Both settings are read on every execute, so a change takes effect on the next run.
    m_fast_program = cfg_is_on("PGM_SDMMC_FAST_PROGRAM", 1) != 0;
    if (m_fast_program) tarvik_debug_printf(2, "SDMMC Fast Program = ON");
    m_fast_verify = cfg_is_on("PGM_SDMMC_FAST_VERIFY", 1) != 0;
    if (m_fast_verify) tarvik_debug_printf(2, "SDMMC Fast Verify = ON");

    // The total number of data sectors is the progress denominator for every step except examine,
    // which sets its own.
    const u32 total = m_flash->get_total_data_sectors();
    if (total == 0) TARVIK_INTERNAL_ERROR("total_sectors != 0");
    if (sector_bytes() == 0) TARVIK_INTERNAL_ERROR("bytes_per_sector != 0");
    m_api->set_dword(m_total_sectors, total);
    m_api->set_dword(m_bytes_per_sector, sector_bytes());

    // Every step loops over the partitions.
    TARVIK_PARAM* count = konst(m_flash->get_partition_count());
    return run_flash_steps(m_element->get_flags(), [count](u32) { return count; }, [this] { return examine_main(); });
}

// ---------------------------------------------------------------------------------------------
// Shared pieces of the procedures

bool TARVIK_DO_SDM_SDMMC::progress_step(TARVIK_PARAM* count) {
    // Each completed chunk or block adds its own sector count, so the running total tracks the
    // data actually covered, including a short last chunk.
    m_api->add(m_sectors_done, m_sectors_done, count);
    return m_api->print_progress(false, m_total_sectors, m_zero_param, m_sectors_done, m_progress_prev,
                                 m_progress_step);
}

void TARVIK_DO_SDM_SDMMC::begin_main(TARVIK_MSG_ID msg_id) {
    // Counters are reset at every step's start, so each step's progress counts from zero.
    m_api->print_msg(true, true, msg_id, "flash 1");
    m_api->set_dword(m_progress_prev, 0);
    m_api->set_dword(m_sectors_done, 0);
}

void TARVIK_DO_SDM_SDMMC::read_partition(TARVIK_PARAM* index) {
    // Start and end are sector numbers with the end exclusive: each loop runs while start is below
    // end. The chunk requests use m_end_sector to trim their counts.
    m_api->get_flash_partition_start_address(m_start_sector, index, m_flash_index);
    m_api->get_flash_partition_end_address(m_end_sector, index, m_flash_index);
}

TARVIK_PARAM* TARVIK_DO_SDM_SDMMC::block_end(TARVIK_PARAM* start, TARVIK_PARAM* block) {
    // The count get_flash_data_count gives for start and block against the partition end
    // m_end_sector; start plus that count is where the block stops within the partition.
    TARVIK_PARAM* n = var_dword();
    m_api->get_flash_data_count(n, m_flash_index, m_end_sector, start, block);
    TARVIK_PARAM* end = var_dword();
    m_api->add(end, start, n);
    return end;
}

// ---------------------------------------------------------------------------------------------
// Main procedures: one loop over the partitions each

bool TARVIK_DO_SDM_SDMMC::main_loop(std::vector<TARVIK_PARAM*>& pl, const char* proc, u32 op_mask) {
    TARVIK_PARAM* count = pl[0];
    // Only the read steps under fast verify take the longer list: a fresh slot for the block's
    // sector and the operation mask follow the count, giving partition_read its four entries.
    if (op_mask != 0 && m_fast_verify) {
        // The partition procedures also get the block's sector and the operation.
        return m_api->loop_state(m_zero_param, count, m_one_param, proc, m_partition_sha_params,
                                 {count, var_dword(), konst(op_mask)}, NO_INDEX, 0, nullptr, nullptr);
    }
    return m_api->loop_state(m_zero_param, count, m_one_param, proc, m_loop_params, {count}, NO_INDEX, 0, nullptr,
                             nullptr);
}

bool TARVIK_DO_SDM_SDMMC::erase_main(std::vector<TARVIK_PARAM*>& pl) {
    check_main_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC erase");
    begin_main(ITARVIK_PERFORMING_ERASE);
    // For example, a 4 MiB erase group at 512-byte sectors gives 8192-sector erase requests. A
    // group of 0 bytes or below one sector divides to 0.
    m_api->divide(m_erase_chunk_sectors, m_erase_group_bytes, m_bytes_per_sector);
    // A card that names no erase group (or one below a sector) is erased in fixed chunks.
    m_api->if_state_assign(m_erase_chunk_sectors, m_zero_param, nullptr, m_erase_chunk_sectors,
                           konst(DEFAULT_ERASE_CHUNK_SECTORS), m_erase_chunk_sectors);
    set_timeout("PGM_SDMMC_ERASE_SEND_PACK_TIMEOUT_US", 500000, 1500000, 1500000);
    return main_loop(pl, "erase_partition", 0) && m_api->print_progress(true);
}

bool TARVIK_DO_SDM_SDMMC::blank_check_main(std::vector<TARVIK_PARAM*>& pl) {
    return read_main(pl, "blank_check", ITARVIK_PERFORMING_BLANK_CHECK, "blank_check_partition",
                     TARVIK_DB_F_OP_BLANKCHECK);
}

bool TARVIK_DO_SDM_SDMMC::verify_main(std::vector<TARVIK_PARAM*>& pl) {
    return read_main(pl, "verify", ITARVIK_PERFORMING_VERIFY, "verify_partition", TARVIK_DB_F_OP_VERIFY);
}

bool TARVIK_DO_SDM_SDMMC::read_main(std::vector<TARVIK_PARAM*>& pl, const char* what, TARVIK_MSG_ID heading,
                                    const char* proc, u32 op_mask) {
    check_main_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC %s main", what);
    begin_main(heading);
    // One digest covers a 16 MiB block, so the fast request gets a much longer timeout. The plain
    // read needs the chunk step set first, because partition_read's loop steps by m_step_sectors.
    if (m_fast_verify) {
        set_timeout("PGM_SDMMC_READ_SEND_PACK_TIMEOUT_US", 15000000, 25000000, 25000000);
    } else {
        set_timeout("PGM_SDMMC_READ_SEND_PACK_TIMEOUT_US", 10000, 1500000, 1500000);
        m_api->set_dword(m_step_sectors, m_read_chunk_bytes / sector_bytes());
    }
    return main_loop(pl, proc, op_mask) && m_api->print_progress(true);
}

bool TARVIK_DO_SDM_SDMMC::program_main(std::vector<TARVIK_PARAM*>& pl) {
    check_main_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC program main");
    begin_main(ITARVIK_PERFORMING_PROGRAM);
    // Fast program sends one request per partition. Chunked programming needs
    // m_program_chunk_sectors set before program_partition's loop reads it.
    if (m_fast_program) {
        set_timeout("PGM_SDMMC_SEND_PACK_TIMEOUT_US", 500000, 5000000, 5000000);
    } else {
        set_timeout("PGM_SDMMC_WRITE_SEND_PACK_TIMEOUT_US", 25000, 1500000, 1500000);
        m_api->set_dword(m_program_chunk_sectors, m_program_chunk_bytes / sector_bytes());
    }
    return main_loop(pl, "program_partition", 0) && m_api->print_progress(true);
}

// ---------------------------------------------------------------------------------------------
// Partition procedures

bool TARVIK_DO_SDM_SDMMC::erase_partition(std::vector<TARVIK_PARAM*>& pl) {
    check_partition_list(pl);
    tarvik_debug_printf(2, ">>>>>>>>SDMMC Erasing partition %d ...", static_cast<int>(pl[0]->get_dword()));
    read_partition(pl[0]);
    // Steps from the partition start to its end in erase-chunk steps, calling erase with the
    // partition index and count.
    return m_api->loop_state(m_start_sector, m_end_sector, m_erase_chunk_sectors, "erase", m_chunk_loop_params,
                             {pl[0], pl[1]}, NO_INDEX, 0, nullptr, nullptr);
}

bool TARVIK_DO_SDM_SDMMC::program_partition(std::vector<TARVIK_PARAM*>& pl) {
    check_partition_list(pl);
    tarvik_debug_printf(2, ">>>>>>>>SDMMC Program partition %d ...", static_cast<int>(pl[0]->get_dword()));
    read_partition(pl[0]);
    // The fast path sends the whole partition at once, using the start and end read_partition just
    // set.
    if (m_fast_program) return send_program_data(pl);
    return m_api->loop_state(m_start_sector, m_end_sector, m_program_chunk_sectors, "program", m_chunk_loop_params,
                             {pl[0], pl[1]}, NO_INDEX, 0, nullptr, nullptr);
}

bool TARVIK_DO_SDM_SDMMC::partition_read(std::vector<TARVIK_PARAM*>& pl, const char* read_proc, const char* debug) {
    check_partition_list(pl);
    tarvik_debug_printf(2, debug, static_cast<int>(pl[0]->get_dword()));
    read_partition(pl[0]);
    if (m_fast_verify) {
        TARVIK_ASSERT(pl.size() == 4 && pl.at(2)->is_dword() && pl.at(3)->is_dword());
        // The partition's values go into the loop's own variables first: a JAM program's loop
        // hands on no copy of a variable it is given. The loop writes each block's sector into
        // entry 3 of the called list too.
        for (size_t i = 0; i < m_sha_loop_params.size(); ++i) m_api->assign(m_sha_loop_params[i], pl[i]);
        // Steps through the partition in 16 MiB blocks. The same variables serve as both the
        // loop's list and the callee's list, so verify_main_sha reads the block's sector from
        // entry 3.
        return m_api->loop_state(m_start_sector, m_end_sector, konst(MAIN_SHA_BYTES / sector_bytes()),
                                 "verify_main_sha", m_sha_loop_params, m_sha_loop_params, 2, 0, nullptr, nullptr);
    }
    // Without fast verify, the partition is read back chunk by chunk through read_proc, which does
    // the compare or blank check.
    return m_api->loop_state(m_start_sector, m_end_sector, m_step_sectors, read_proc, m_chunk_loop_params,
                             {pl[0], pl[1]}, NO_INDEX, 0, nullptr, nullptr);
}

bool TARVIK_DO_SDM_SDMMC::blank_check_partition(std::vector<TARVIK_PARAM*>& pl) {
    return partition_read(pl, "blank_check", ">>>>>>>>SDMMC Blank-check partition %d ...");
}

bool TARVIK_DO_SDM_SDMMC::verify_partition(std::vector<TARVIK_PARAM*>& pl) {
    return partition_read(pl, "verify", ">>>>>>>>SDMMC Verify partition %d ...");
}

// ---------------------------------------------------------------------------------------------
// Requests

bool TARVIK_DO_SDM_SDMMC::erase(std::vector<TARVIK_PARAM*>& pl) {
    check_sector_list(pl);
    TARVIK_PARAM* sector = pl[0];
    // The count is trimmed to the partition end, so the last erase covers only what is left of the
    // partition.
    m_api->get_flash_data_count(m_sector_count, m_flash_index, m_end_sector, sector, m_erase_chunk_sectors);
    std::vector<TARVIK_PARAM*> send = send_list();
    // A two-word erase command: word 0 is the start sector, word 1 the sector count.
    m_api->init_commands(send[1], 0, 0, m_two_param, TARVIK_SDM_COMMAND_CODE_SDMMC_ERASE, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(send[1], 0, 0, sector);
    m_api->set_command_word(send[1], 0, 1, m_sector_count);
    return send_chunk(send, sector, ETARVIK_DEVICE_ERASE_ERROR) && progress_step(m_sector_count);
}

bool TARVIK_DO_SDM_SDMMC::program(std::vector<TARVIK_PARAM*>& pl) {
    check_sector_list(pl);
    TARVIK_PARAM* sector = pl[0];
    m_api->get_flash_data_count(m_sector_count, m_flash_index, m_end_sector, sector, m_program_chunk_sectors);
    // Only the hardware back-end can see the host data now, so only there is a short data buffer
    // refused before sending.
    if (on_hardware()) {
        // Host data is read only where the partition holds it.
        const u64 need = u64(m_sector_count->get_dword()) * sector_bytes();
        if (m_flash->get_bv_n_bytes_from_address(sector->get_dword()) < need) {
            std::string text;
            MEM_DETAIL::stl_raw_sprintf(text, "Partition %d holds no data for flash 1 at address %s",
                                        static_cast<int>(pl[1]->get_dword()),
                                        format_address(u64(sector->get_dword()) * sector_bytes()).c_str());
            tarvik_post_msg(ETARVIK_FLASH_ERROR, {text});
            return false;
        }
    }
    // Chunks of all ones are left as the erase left them. Without an erase in this run the card
    // may hold old data there: every chunk is written.
    if (m_element->get_flags() & TARVIK_DB_F_OP_ERASE) {
        m_api->get_flash_bypass_data(m_bypass_result, m_flash_index, sector, m_sector_count);
        // write runs only when the bypass test gives false, that is, when the chunk is not all
        // ones.
        if (!m_api->if_state_call(m_bypass_result, m_false_param, nullptr, "write", pl, "", pl, true)) return false;
    } else if (!m_api->call_proc("write", pl, "", nullptr, false)) {
        return false;
    }
    return progress_step(m_sector_count);
}

bool TARVIK_DO_SDM_SDMMC::write(std::vector<TARVIK_PARAM*>& pl) {
    check_sector_list(pl);
    TARVIK_PARAM* sector = pl[0];
    // Relies on program having just set m_sector_count. For example, 8 sectors × 512 bytes / 4
    // gives 1024 data words and a command of 2 + 1024 = 1026 words.
    m_api->multiply(m_word_count, m_sector_count, m_bytes_per_sector);
    m_api->divide(m_word_count, m_word_count, m_four_param);
    m_api->add(m_command_length, m_two_param, m_word_count);
    std::vector<TARVIK_PARAM*> send = send_list();
    m_api->init_commands(send[1], 0, 0, m_command_length, TARVIK_SDM_COMMAND_CODE_SDMMC_WRITE, TARVIK_SDM_CTRL_MORE,
                         0);
    m_api->set_command_word(send[1], 0, 0, sector);
    m_api->set_command_word(send[1], 0, 1, m_sector_count);
    // The data words start at command word 2, after the sector and the count.
    m_api->get_flash_data(send[1], 0, 2, m_flash_index, sector, m_word_count);
    return send_chunk(send, sector, ETARVIK_DEVICE_PROGRAM_ERROR);
}

bool TARVIK_DO_SDM_SDMMC::read_flash(TARVIK_PARAM* sector, u32 op_mask, bool keep_words) {
    // Reads one step of m_step_sectors, trimmed to the partition end. The read carries the same
    // two-word command as erase.
    m_api->get_flash_data_count(m_sector_count, m_flash_index, m_end_sector, sector, m_step_sectors);
    std::vector<TARVIK_PARAM*> pl = send_list();
    m_api->init_commands(pl[1], 0, 0, m_two_param, TARVIK_SDM_COMMAND_CODE_SDMMC_READ, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(pl[1], 0, 0, sector);
    m_api->set_command_word(pl[1], 0, 1, m_sector_count);
    m_api->multiply(m_word_count, m_sector_count, m_bytes_per_sector);
    m_api->divide(m_word_count, m_word_count, m_four_param);
    // The expected data depends on the operation: verify, blank check or examine.
    expect_read(pl[2], m_word_count, op_mask, sector);
    m_capture_resps->get_resp_list()->clear();
    bool result = m_api->send_packet(pl, m_capture_resps_param, nullptr, false);
    // Only examine keeps the captured words, in m_resp_words. A successful send with nothing
    // captured still counts as a failure here.
    if (keep_words && result) {
        if (m_capture_resps->get_resp_list()->empty()) return false;
        m_resp_words = *m_capture_resps->get_resp_list()->at(0).get_words();
    }
    return result;
}

bool TARVIK_DO_SDM_SDMMC::read_check(std::vector<TARVIK_PARAM*>& pl, u32 op_mask, TARVIK_MSG_ID msg_id,
                                     const char* debug) {
    check_sector_list(pl);
    TARVIK_PARAM* sector = pl[0];
    const bool result = read_flash(sector, op_mask, false);
    // The outcome is reported before returning, so a failed read is reported at its own sector.
    report_read(result, msg_id, sector->get_dword(), debug);
    if (!result) return false;
    // Under fast verify the read-back only narrows a failed digest down: the block's progress
    // was counted with the digest.
    if (m_fast_verify) return true;
    return progress_step(m_sector_count);
}

bool TARVIK_DO_SDM_SDMMC::blank_check(std::vector<TARVIK_PARAM*>& pl) {
    return read_check(pl, TARVIK_DB_F_OP_BLANKCHECK, ETARVIK_DEVICE_BLANK_CHECK_ERROR, "Blank-check failed");
}

bool TARVIK_DO_SDM_SDMMC::verify(std::vector<TARVIK_PARAM*>& pl) {
    return read_check(pl, TARVIK_DB_F_OP_VERIFY, ETARVIK_DEVICE_VERIFY_ERROR, "Verify failed");
}

// ---------------------------------------------------------------------------------------------
// Fast program: one request per partition, the data on the program-data stream

bool TARVIK_DO_SDM_SDMMC::send_program_data(std::vector<TARVIK_PARAM*>& pl) {
    check_partition_list(pl);
    TARVIK_PARAM* index = pl[0];
    // The whole partition, end minus start, goes in one request.
    m_api->subtract(m_sector_count, m_end_sector, m_start_sector);
    const u64 n_bytes = u64(m_sector_count->get_dword()) * sector_bytes();
    const u8* data = nullptr;
    if (api_type() != TARVIK_API_TYPE_JAM) {
        // An empty partition needs no request at all. Under JAM the data checks are left to the
        // generated program.
        if (n_bytes == 0) return true;
        const u32 i = index->get_dword();
        data = i < m_flash->get_partition_count() ? m_flash->get_partition_bv(i) : nullptr;
        const TARVIK_FLASH_PARTITION_INFO* p = i < m_flash->get_partition_count() ? m_flash->get_flash_partition_info(i)
                                                                                   : nullptr;
        // A partition with sectors but no data (or less data than sectors) is not written at all.
        if (!data || !p || p->get_size() < n_bytes) {
            std::string text;
            MEM_DETAIL::stl_raw_sprintf(text, "Partition %d holds no data for flash 1 at address %s",
                                        static_cast<int>(i),
                                        format_address(u64(m_start_sector->get_dword()) * sector_bytes()).c_str());
            tarvik_post_msg(ETARVIK_FLASH_ERROR, {text});
            return false;
        }
    }

    if (!request_fast_write(TARVIK_SDM_COMMAND_CODE_SDMMC_WRITE_FAST, m_start_sector, m_sector_count,
                            "SDMMC_WRITE_FAST"))
        return false;

    // SVF gets a much shorter stream timeout than the other back-ends.
    const u32 timeout = api_type() == TARVIK_API_TYPE_SVF ? 500000 : 60000000;
    bool sent = true;
    if (api_type() == TARVIK_API_TYPE_JAM) {
        // The program fetches the partition's data itself.
        sent = m_api->send_vtx_program_data(nullptr, 0, timeout, true, m_flash_index, index, false);
    } else {
        // The data goes in pieces of at most MAX_STREAM_PIECE bytes: for example, 5 GiB goes as 2
        // GiB, 2 GiB and 1 GiB. The loop stops at the first failed piece.
        for (u64 done = 0; sent && done < n_bytes;) {
            const u32 piece = u32(std::min<u64>(MAX_STREAM_PIECE, n_bytes - done));
            sent = m_api->send_vtx_program_data(data + done, piece, timeout, true, m_flash_index, index, false);
            done += piece;
        }
    }
    // The stream's outcome and the write-status wait are handled by finish_stream. Progress is
    // counted only once the stream has finished.
    if (!finish_stream(sent, "send_program_data", "PGM_SDMMC_WRITE_STATUS_DELAY_US")) return false;
    return progress_step(m_sector_count);
}

// ---------------------------------------------------------------------------------------------
// Write-status poll

bool TARVIK_DO_SDM_SDMMC::write_status_check(std::vector<TARVIK_PARAM*>& pl) {
    if (!(pl.size() >= 1 && pl.at(0)->is_dword())) TARVIK_INTERNAL_ERROR("pl.size() >= 1 && pl.at(0)->is_dword()");
    TARVIK_PARAM* count = pl[0];
    // Without a second entry, failures are reported.
    TARVIK_PARAM* report = pl.size() > 1 ? pl[1] : m_true_param;
    // Every partition polls afresh.
    m_api->set_bool(m_bypass_result, false);
    return write_status_loop(count, report, m_bypass_result);
}

bool TARVIK_DO_SDM_SDMMC::write_status_error_report(std::vector<TARVIK_PARAM*>& pl) {
    // The card reports the failing sector.
    return write_status_report(pl, "Device not responding");
}

// ---------------------------------------------------------------------------------------------
// SHA-512 verify and blank-check

bool TARVIK_DO_SDM_SDMMC::send_sha_request(TARVIK_PARAM* mask, TARVIK_PARAM* main_or_sub, TARVIK_PARAM* start,
                                           TARVIK_PARAM* count, TARVIK_PARAM* capture_result) {
    // The count is trimmed to the partition end. The expected answer is sixteen words, a 64-byte
    // SHA-512 digest.
    m_api->get_flash_data_count(m_sector_count, m_flash_index, m_end_sector, start, count);
    std::vector<TARVIK_PARAM*> pl = send_list();
    m_api->init_commands(pl[1], 0, 0, m_two_param, TARVIK_SDM_COMMAND_CODE_SDMMC_READ_SHA512, TARVIK_SDM_CTRL_MORE, 0);
    m_api->set_command_word(pl[1], 0, 0, start);
    m_api->set_command_word(pl[1], 0, 1, m_sector_count);
    m_api->init_responses(pl[2], 0, 0, m_sixteen_param, TARVIK_SDM_RESPONSE_CODE_OK, 0xFFFFFFFF, 0xFFFFFFFF);
    m_api->multiply(m_word_count, m_sector_count, m_bytes_per_sector);
    m_api->divide(m_word_count, m_word_count, m_four_param);
    // The expected digest is computed from the host data over the same sectors. The operation mask
    // chooses between the image data and blank contents, and main_or_sub tells a main request (0)
    // from a sub request (1).
    m_api->get_flash_sha(pl[2], 0, 0, m_flash_index, {start, m_word_count, mask, main_or_sub, m_sector_size_param});
    m_capture_resps->get_resp_list()->clear();
    return m_api->send_packet(pl, m_capture_resps_param, capture_result, false);
}

bool TARVIK_DO_SDM_SDMMC::verify_main_sha(std::vector<TARVIK_PARAM*>& pl) {
    check_sha_list(pl);
    TARVIK_PARAM* start = pl[3];
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC verify_main_sha: address = 0x%016llx",
                        static_cast<unsigned long long>(u64(start->get_dword()) * sector_bytes()));
    // 32768 sectors at 512 bytes per sector.
    TARVIK_PARAM* block = konst(MAIN_SHA_BYTES / sector_bytes());
    // The block's own sector count: narrowing it down changes m_sector_count.
    TARVIK_PARAM* block_sectors = var_dword();
    m_api->get_flash_data_count(block_sectors, m_flash_index, m_end_sector, start, block);
    const bool sent = send_sha_request(pl[4], m_zero_param, start, block, m_capture_result);
    // SVF has no captured answer to follow up on: the block is counted whether or not its digest
    // matched.
    if (api_type() == TARVIK_API_TYPE_SVF) return sent && progress_step(block_sectors);
    if (!sent) return false;
    // A matching capture calls nothing; a mismatch goes on to the response check.
    if (!m_api->if_state_call(m_capture_result, m_true_param, nullptr, "", pl, "do_main_sha_resp_check", pl, false))
        return false;
    return progress_step(block_sectors);
}

bool TARVIK_DO_SDM_SDMMC::do_main_sha_resp_check(std::vector<TARVIK_PARAM*>& pl) {
    check_sha_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC do_main_sha_resp_check");
    m_api->get_response_length(m_capture_resps_param, m_word_count);
    // Sixteen words: a digest came back and differs; anything else is no digest at all.
    return m_api->if_state_call(m_word_count, m_sixteen_param, nullptr, "do_sub_sha_or_compare", pl,
                                "do_sha_error_report", {pl[3]}, false);
}

bool TARVIK_DO_SDM_SDMMC::do_sub_sha_or_compare(std::vector<TARVIK_PARAM*>& pl) {
    check_sha_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC do_sub_sha_or_compare");
    // (end − start) / 128 sectors. For example, 100 sectors left gives 0: less than one full
    // sub-block remains, so that tail is read back directly. 32768 gives 256, so the sub-digest
    // loop runs.
    m_api->subtract(m_word_count, m_end_sector, pl[3]);
    m_api->divide(m_word_count, m_word_count, konst(SUB_SHA_BYTES / sector_bytes()));
    return m_api->if_state_call(m_word_count, m_zero_param, nullptr, "do_value_compare",
                                {pl[3], pl[1], pl[2], pl[4]}, "do_sub_sha_check", pl, false);
}

bool TARVIK_DO_SDM_SDMMC::do_sub_sha_check(std::vector<TARVIK_PARAM*>& pl) {
    check_sha_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC do_sub_sha_check");
    // The sub-blocks of this main block only; later main blocks keep their size.
    TARVIK_PARAM* end = block_end(pl[3], konst(MAIN_SHA_BYTES / sector_bytes()));
    // The main block's own variables travel on, each sub-block's sector written into its
    // address: the read-back's JAM body, recorded from the main block's call, reads just those.
    const std::vector<TARVIK_PARAM*> own = {pl[1], pl[2], pl[4], pl[3]};
    // Steps from the block start to its trimmed end in 128-sector sub-blocks.
    return m_api->loop_state(pl[3], end, konst(SUB_SHA_BYTES / sector_bytes()), "verify_sub_sha", own, own, 3, 0,
                             nullptr, nullptr);
}

bool TARVIK_DO_SDM_SDMMC::verify_sub_sha(std::vector<TARVIK_PARAM*>& pl) {
    check_sub_loop_list(pl);
    TARVIK_PARAM* const sector = pl[4];
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC verify_sub_sha: address = 0x%016llx",
                        static_cast<unsigned long long>(u64(sector->get_dword()) * sector_bytes()));
    // The sub request asks for a full sub-block; send_sha_request trims it to the partition end.
    const bool sent = send_sha_request(pl[3], m_one_param, sector, konst(SUB_SHA_BYTES / sector_bytes()),
                                       m_capture_result);
    if (!sent) return false;
    // Matching sub-blocks call nothing; only a mismatching one is checked further.
    return m_api->if_state_call(m_capture_result, m_true_param, nullptr, "", pl, "do_sub_sha_resp_check", pl, false);
}

bool TARVIK_DO_SDM_SDMMC::do_sub_sha_resp_check(std::vector<TARVIK_PARAM*>& pl) {
    check_sub_loop_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC do_sub_sha_resp_check");
    m_api->get_response_length(m_capture_resps_param, m_word_count);
    // The lists the main block's calls give: sector, index, count, operation.
    return m_api->if_state_call(m_word_count, m_sixteen_param, nullptr, "do_value_compare",
                                {pl[4], pl[1], pl[2], pl[3]}, "do_sha_error_report", {pl[4]}, false);
}

bool TARVIK_DO_SDM_SDMMC::do_value_compare(std::vector<TARVIK_PARAM*>& pl) {
    check_sub_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC do_value_compare");
    // The operation mask chooses the read-back: verify compares against the image, and any other
    // mask runs the blank check.
    return m_api->if_state_call(pl[3], konst(TARVIK_DB_F_OP_VERIFY), nullptr, "do_verify", {pl[0], pl[1], pl[2]},
                                "do_blank_check", {pl[0], pl[1], pl[2]}, false);
}

bool TARVIK_DO_SDM_SDMMC::read_back_from(TARVIK_PARAM* sector, TARVIK_PARAM* end, TARVIK_PARAM* index,
                                         TARVIK_PARAM* count, const char* proc) {
    // Reset here because read_main sets m_step_sectors only when fast verify is off, and this
    // read-back runs only when it is on.
    m_api->set_dword(m_step_sectors, m_read_chunk_bytes / sector_bytes());
    return m_api->loop_state(sector, end, m_step_sectors, proc, m_chunk_loop_params, {index, count}, NO_INDEX, 0,
                             nullptr, nullptr);
}

bool TARVIK_DO_SDM_SDMMC::do_verify(std::vector<TARVIK_PARAM*>& pl) {
    check_sector_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC do_verify: address = 0x%016llx",
                        static_cast<unsigned long long>(u64(pl[0]->get_dword()) * sector_bytes()));
    // Read back over the failing sub-block: the compare names the first differing address.
    TARVIK_PARAM* end = block_end(pl[0], konst(SUB_SHA_BYTES / sector_bytes()));
    return read_back_from(pl[0], end, pl[1], pl[2], "verify");
}

bool TARVIK_DO_SDM_SDMMC::do_blank_check(std::vector<TARVIK_PARAM*>& pl) {
    check_sector_list(pl);
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC do_blank_check: address = 0x%016llx",
                        static_cast<unsigned long long>(u64(pl[0]->get_dword()) * sector_bytes()));
    TARVIK_PARAM* end = block_end(pl[0], konst(SUB_SHA_BYTES / sector_bytes()));
    return read_back_from(pl[0], end, pl[1], pl[2], "blank_check");
}

bool TARVIK_DO_SDM_SDMMC::do_sha_error_report(std::vector<TARVIK_PARAM*>& pl) {
    return sha_error_report(pl, "SHA Verify failed");
}

// ---------------------------------------------------------------------------------------------
// Examine: the card's partition table from sector 0, then every partition read back

bool TARVIK_DO_SDM_SDMMC::examine_read(bool keep_progress) {
    // Kept as a plain number for the failure report before the read changes the shared counts.
    const u32 sector = m_start_sector->get_dword();
    if (!read_flash(m_start_sector, TARVIK_DB_F_OP_EXAMINE, true)) {
        report_failed_read(ETARVIK_DEVICE_EXAMINE_ERROR, sector, "Examine failed");
        return false;
    }
    const u64 n_bytes = u64(m_sector_count->get_dword()) * sector_bytes();
    // The offset into the image comes from m_sectors_done, not from the sector number, so
    // partitions are packed back to back. progress_step's addition is what moves this offset on
    // after each read.
    const u64 at = u64(m_sectors_done->get_dword()) * sector_bytes();
    // The answer is device input: its length must be what was asked for, and it must fit.
    if (m_resp_words.empty() || m_resp_words.size() - 1 != n_bytes / 4 || at + n_bytes > m_examined_n_bytes) {
        tarvik_debug_printf(2, "Examine failed: %d words for %d bytes", static_cast<int>(m_resp_words.size()),
                            static_cast<int>(n_bytes));
        m_api->print_msg(false, false, ETARVIK_COMMAND_CHAIN_RESP_ERROR, "");
        return false;
    }
    for (size_t j = 1; j < m_resp_words.size(); ++j) {
        const u32 word = m_resp_words[j].get_word();
        // Each word is stored low byte first: the word 0x44332211 becomes the bytes 11, 22, 33,
        // 44.
        for (u32 k = 0; k < 4; ++k) m_examined_data[size_t(at + 4 * (j - 1) + k)] = u8(word >> (8 * k));
    }
    // The sector-0 read skips progress so that m_sectors_done stays 0 and the later partition
    // reads start at image offset 0.
    if (!keep_progress) return true;
    return progress_step(m_sector_count);
}

bool TARVIK_DO_SDM_SDMMC::examine_main() {
    tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC examine main");
    // Examine reads data back into the element, which only the hardware back-end can do.
    if (!on_hardware()) {
        // Nothing can be read back into the element while a program is being written.
        tarvik_debug_printf(2, "TARVIK_DO_SDM_SDMMC examine runs on the hardware back-end only");
        return true;
    }
    m_api->print_msg(true, true, ITARVIK_PERFORMING_EXAMINE, "flash 1");
    m_api->set_dword(m_progress_prev, 0);
    m_api->set_dword(m_sectors_done, 0);
    set_timeout("PGM_SDMMC_READ_SEND_PACK_TIMEOUT_US", 10000, 1500000, 1500000);
    const u32 bps = sector_bytes();
    m_api->set_dword(m_step_sectors, m_read_chunk_bytes / bps);

    // A one-sector buffer is read from sector 0 (start 0, end 1) to get the partition table.
    if (!reset_examined(bps)) return false;
    m_api->set_dword(m_start_sector, 0);
    m_api->set_dword(m_end_sector, 1);
    if (!examine_read(false)) return false;

    std::string error;
    // The partition table is parsed only with 512-byte sectors. A failed parse with no text of its
    // own reports the corrupted-table message.
    if (bps != 512 || !m_flash->get_flash_partition_info_from_mbr(m_examined_data.get(), error)) {
        if (error.empty()) error = "Partition info is corrupted";
        tarvik_post_msg(ETARVIK_FLASH_ERROR, {"Examine failed on flash 1. " + error});
        return false;
    }
    // A parse that succeeded but left some text reports that text as a warning, and examine goes
    // on.
    if (!error.empty()) tarvik_post_msg(WTARVIK_DEVICE_WARNING, {error});

    // Every partition must lie on the card before anything is allocated for it.
    const u64 card = m_flash->get_qword_size_n_bytes();
    u64 total = 0;
    bool fits = true;
    for (u32 i = 0; i < m_flash->get_partition_count() && fits; ++i) {
        const TARVIK_FLASH_PARTITION_INFO* p = m_flash->get_flash_partition_info(i);
        // Each partition must start on the card, end on the card, and sit on the sector grid, and
        // the sum of all sizes must not exceed the card. The first failure stops the scan.
        fits = p->get_address() <= card && p->get_size() <= card - p->get_address() && p->get_size() % bps == 0 &&
               p->get_address() % bps == 0;
        total += p->get_size();
        fits = fits && total <= card;
    }
    if (!fits) {
        tarvik_post_msg(ETARVIK_FLASH_ERROR, {std::string("Examine failed on flash 1. Partition info is corrupted")});
        return false;
    }

    // The sector-0 buffer is replaced by one sized to hold every partition back to back.
    if (!reset_examined(total)) return false;
    m_api->set_dword(m_total_sectors, u32(total / bps));
    m_api->set_dword(m_sectors_done, 0);
    bool ok = true;
    for (u32 i = 0; i < m_flash->get_partition_count() && ok; ++i) {
        read_partition(konst(i));
        // Steps through each partition by m_step_sectors; read_flash trims the last read to the
        // partition end.
        while (ok && m_start_sector->get_dword() < m_end_sector->get_dword()) {
            ok = examine_read(true);
            m_api->add(m_start_sector, m_start_sector, m_step_sectors);
        }
    }
    if (!ok) return false;

    // The descriptor takes the image over; each partition's data is its part of it.
    u8* const image = m_examined_data.release();
    m_examined_n_bytes = 0;
    m_flash->set_owned_bv(image, total);
    m_flash->set_bv_n_bytes(total);
    u64 offset = 0;
    for (u32 i = 0; i < m_flash->get_partition_count(); ++i) {
        TARVIK_FLASH_PARTITION_INFO* p = m_flash->get_flash_partition_info(i);
        // Offsets follow the same packed order in which the reads filled the image, so each
        // partition points at its own bytes.
        p->set_bv(image + offset);
        offset += p->get_size();
    }
    return true;
}

bool TARVIK_DO_SDM_SDMMC::reset_examined(u64 n_bytes) {
    m_examined_data.reset();
    m_examined_n_bytes = 0;
    // At least one byte is allocated, filled with 0xFF. With n_bytes of 0, the recorded size stays
    // 0, so any read in examine_read fails its fit test.
    m_examined_data.reset(tarvik_alloc_filled(n_bytes ? n_bytes : 1, 0xFF));
    if (!m_examined_data) {
        tarvik_post_msg(ETARVIK_FLASH_ERROR,
                        {tarvik_format_text("Examine failed on flash 1. Not enough memory for the %llu bytes of its "
                                            "partitions",
                                            static_cast<unsigned long long>(n_bytes))});
        return false;
    }
    // The size is recorded only after a successful allocation; on failure it stays 0.
    m_examined_n_bytes = n_bytes;
    return true;
}
