/*
 * Configures an SDM device over JTAG, either fully (SRAM mode, CONFIG_JTAG) or partially
 * (RECONFIG, which HPS certificates also use), then polls its status. execute runs a fixed
 * sequence: chain check, IDCODE check, optional qbst workaround, sync, configuration request,
 * rescan, bitstream transfer and status polling. A wrap-up then reads the boot status and rescans.
 * The back-end calls back into the cb_ members by name through procs, so its loops and branches
 * drive the sdm2mm accesses, the virgin-die reset exit and the status chain that ends in
 * cb_status_error_report.
 */
#include "tarvik_do_sdm_configure.h"

#include <cstdio>
#include <memory>

#include "cmx_paths.h"
#include "cmx_settings.h"
#include "cmx_templates.h"
#include "tarvik_api.h"
#include "tarvik_api_pgm.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_response_decoder.h"
#include "tarvik_trace_log_mgr.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// The status packets and the sync-up carry at most three command words.
constexpr i32 command_chain_capacity = 16;
// A device that never answers one poll is given this long before the poll counts as failed.
constexpr u32 status_timeout_us = 1500000;
// Upper bound of the status poll loop in execute, handed to cb_status_check as its second entry.
constexpr u32 status_passes = 15;
// Packet time-out for the GET_IDCODE probe in cb_qbst_workaround and for the CONFIG_JTAG packet in
// cb_if_bootrom_qbst_do_reset.
constexpr u32 qbst_timeout_us = 500000;
// The boot status of an SDM that reset itself 18 seconds after power-on without a configuration.
constexpr u32 boot_status_18s_reset = 0x80001;
// An unfused device answers this IDCODE.
const char* const unfused_idcode = "032000DD";
// Compared under an all-ones mask, so only an exact IDCODE match counts as a virgin die in the
// reset-exit callbacks.
constexpr u32 virgin_die_idcode = 0xF32FF0DD;

// JTAG instruction-table indexes.
constexpr u32 ir_sdm_command_fifo = 57;
constexpr u32 ir_sdm_response_fifo = 58;
constexpr u32 ir_boot_status = 56;
constexpr u32 ir_sdm2mm = 64;
constexpr u32 ir_sdm2mm_select = 65;

// A positive integer setting replaces the built-in value; 0 (unset) and negative values keep it.
u32 setting_or(const char* name, int read_default, u32 built_in, const char* debug_name) {
    // Worked example: pgm_qv_config_jtag_timeout_us, when unset, is read as its read_default
    // 6000000. That value is positive, so it replaces the built-in 6000000 with the same value and
    // is logged. A packet time-out set to 2000000 gives 2000000. An unset setting read with
    // default 0, or a value of -5, gives the built-in.
    const int value = cfg_get_int_value(name, read_default);
    if (value <= 0) return built_in;
    tarvik_debug_printf(2, "sdm_configure: replace %s with INI value %d us", debug_name, value);
    return static_cast<u32>(value);
}

// Indexed by command code in dump_responses, which looks up only codes below 10, the number of
// names here.
const char* const command_names[] = {"NOOP",        "SYNC",     "RESTART",       "CANCEL",        "CONFIG_STATUS",
                                     "CONFIG_JTAG", "RECONFIG", "RECONFIG_QBST", "PULSE_NCONFIG", "RECONFIG_STATUS"};
// Indexed by response code; dump_responses prints a number instead for codes 4 and above.
const char* const response_code_names[] = {"OK", "INVALID_CMD", "UNKNOWN_BR", "UNKNOWN"};

}  // namespace

// Compared in this order; the first name that matches runs.
const TARVIK_PROC<TARVIK_DO_SDM_CONFIGURE> TARVIK_DO_SDM_CONFIGURE::procs[] = {
    {"cb_sdm_reset_exit", &TARVIK_DO_SDM_CONFIGURE::cb_sdm_reset_exit},
    {"cb_loop_sdm2mm_write", &TARVIK_DO_SDM_CONFIGURE::cb_loop_sdm2mm_write},
    {"cb_loop_sdm2mm_read", &TARVIK_DO_SDM_CONFIGURE::cb_loop_sdm2mm_read},
    {"cb_if_e_sdm_reset_exit", &TARVIK_DO_SDM_CONFIGURE::cb_if_e_sdm_reset_exit},
    {"cb_if_r_sdm_reset_exit", &TARVIK_DO_SDM_CONFIGURE::cb_if_r_sdm_reset_exit},
    {"cb_if_r_ruf_exit", &TARVIK_DO_SDM_CONFIGURE::cb_if_r_ruf_exit},
    {"cb_idcode_check", &TARVIK_DO_SDM_CONFIGURE::cb_idcode_check},
    {"cb_qbst_workaround", &TARVIK_DO_SDM_CONFIGURE::cb_qbst_workaround},
    {"cb_if_bootrom_do_qbst_check", &TARVIK_DO_SDM_CONFIGURE::cb_if_bootrom_do_qbst_check},
    {"cb_if_bootrom_qbst_do_reset", &TARVIK_DO_SDM_CONFIGURE::cb_if_bootrom_qbst_do_reset},
    {"cb_status_error_report", &TARVIK_DO_SDM_CONFIGURE::cb_status_error_report},
    {"cb_status_do_fail_busy", &TARVIK_DO_SDM_CONFIGURE::cb_status_do_fail_busy},
    {"cb_status_do_fail_idle", &TARVIK_DO_SDM_CONFIGURE::cb_status_do_fail_idle},
    {"cb_status_do_fail", &TARVIK_DO_SDM_CONFIGURE::cb_status_do_fail},
    {"cb_status_do_success", &TARVIK_DO_SDM_CONFIGURE::cb_status_do_success},
    {"cb_status_do_read", &TARVIK_DO_SDM_CONFIGURE::cb_status_do_read},
    {"cb_status_check", &TARVIK_DO_SDM_CONFIGURE::cb_status_check},
};

TARVIK_DO_SDM_CONFIGURE::TARVIK_DO_SDM_CONFIGURE(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                                 ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type,
                                                 TARVIK_API_TYPE api_type, PROGRESS_FUNC progress, bool* cancel,
                                                 i32 tck_frequency, std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    // Stored so that execute can choose full or partial configuration; HPS_CERT is kept as given
    // here and mapped to PR later.
    m_info.set_engine_type(engine_type);
    // The debug log is hardware-only: on any other back-end, debug_text, write_debug_bitstream and
    // dump_responses do nothing.
    m_debug_log = cfg_is_on("pgm_qv_debug_log", false) && api_type == TARVIK_API_TYPE_PGM;
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
}

TARVIK_DO_SDM_CONFIGURE::~TARVIK_DO_SDM_CONFIGURE() = default;

bool TARVIK_DO_SDM_CONFIGURE::do_func(std::string name, std::vector<TARVIK_PARAM*> params) {
    // Looks the name up in procs; an unknown name fails with the given message.
    return TARVIK_RUN_PROC(*this, procs, name, params, "Unrecognize function name");
}

bool TARVIK_DO_SDM_CONFIGURE::init() {
    // A failed flush ends init before the settings are checked.
    if (!tarvik_init_by_flush(*this, "SDM_CONFIGURE", 2, "sdm_configure: flush response fifo = %d")) return false;
    // Zero and negative time-outs keep the built-in value.
    std::vector<TARVIK_SETTING_RULE> rules = {
        tarvik_switch_setting("pgm_qv_debug_log"),
        tarvik_switch_setting("pgm_qv_skip_qbst_workaround"),
        tarvik_switch_setting("pgm_qv_skip_config_jtag_cmd"),
        tarvik_switch_setting("pgm_qv_allow_unfused_device"),
        tarvik_switch_setting("pgm_qv_do_sdm_ruf_exit"),
        tarvik_number_setting("pgm_qv_scan_packet_timeout_us", -0x80000000ll),
        tarvik_number_setting("pgm_qv_scan_program_timeout_us", -0x80000000ll),
        tarvik_number_setting("pgm_qv_config_jtag_timeout_us", -0x80000000ll),
        tarvik_number_setting("pgm_qv_config_status_delay_us", -0x80000000ll),
    };
    // The shared stream settings are checked together with this action's own switches and
    // time-outs.
    for (const TARVIK_SETTING_RULE& r : tarvik_stream_settings()) rules.push_back(r);
    if (!tarvik_check_settings(rules)) return false;
    // The device counts the bitstream in 32-bit words: a partial last word could never be seen
    // arriving, whether it went out padded (and the device took bytes that are not the bitstream's)
    // or cut off. Every back-end refuses it alike, before the device is sent anything.
    const TARVIK_ELEMENT* const element =
        m_elements && m_device_index < m_elements->size() ? m_elements->at(m_device_index) : nullptr;
    // Worked example: a 10-byte bitstream gives 10 % 4 = 2 and is refused with "The bitstream has
    // 10 bytes, ...". A missing element skips this check, and execute asserts on it later.
    if (element && element->get_bv_size() % 4 != 0) {
        tarvik_post_msg(ETARVIK_DEVICE_ERROR,
                        {tarvik_format_text("The bitstream has %u bytes, not a whole number of 32-bit words",
                                            static_cast<unsigned>(element->get_bv_size()))});
        return false;
    }
    return true;
}

void TARVIK_DO_SDM_CONFIGURE::terminate(bool ok) { tarvik_terminate(*this, ok); }

bool TARVIK_DO_SDM_CONFIGURE::on_hardware() { return m_api->get_api_type() == TARVIK_API_TYPE_PGM; }

void TARVIK_DO_SDM_CONFIGURE::debug_text(const std::string& text) {
    // Writes only while the debug log is both enabled and open; otherwise the text is dropped.
    if (m_debug_log && m_debug_log_outfp.is_open()) m_debug_log_outfp << text << std::endl;
}

std::vector<TARVIK_PARAM*> TARVIK_DO_SDM_CONFIGURE::new_packet_list(u32 timeout_us) {
    // Callers index the list as pl[0] time-out, pl[1] commands and pl[2] responses. The command
    // chain starts empty, with room for 16 commands.
    return {TARVIK_PARAM::alloc_dword(this, timeout_us, true, ""),
            TARVIK_PARAM::alloc_commands(this, new TARVIK_COMMANDS(command_chain_capacity), true),
            TARVIK_PARAM::alloc_responses(this, new TARVIK_RESPONSES(), true)};
}

// ---------------------------------------------------------------------------------------------
// The flow

bool TARVIK_DO_SDM_CONFIGURE::execute() {
    TARVIK_ASSERT(m_elements);
    const u32 api_type = m_api->get_api_type();
    const bool hardware = api_type == TARVIK_API_TYPE_PGM;
    const TARVIK_ENGINE_TYPE engine_type = m_info.get_engine_type();
    // HPS certificates go out as a partial reconfiguration: mode then selects RECONFIG and
    // RECONFIG_STATUS, while engine_type still picks the start message.
    const u32 mode = engine_type == TARVIK_ENGINE_TYPE_HPS_CERT ? u32(TARVIK_ENGINE_TYPE_PR) : u32(engine_type);

    bool skip_qbst = cfg_is_on("pgm_qv_skip_qbst_workaround", false) != 0;
    const u32 packet_timeout_us = setting_or("pgm_qv_scan_packet_timeout_us", 0, 1000000, "send_pack_timeout_us");
    // The program time-out defaults to 150000 us on SVF and 6000000 us elsewhere; the status delay
    // defaults to none.
    const u32 program_timeout_us =
        setting_or("pgm_qv_scan_program_timeout_us", 0, api_type == TARVIK_API_TYPE_SVF ? 150000 : 6000000,
                   "send_prog_timeout_us");
    const u32 config_jtag_timeout_us =
        setting_or("pgm_qv_config_jtag_timeout_us", 6000000, 6000000, "config_jtag_timeout_us");
    const u32 status_delay_us = setting_or("pgm_qv_config_status_delay_us", 0, 0, "config_status_delay_us");

    m_api->print_msg(true, true,
                     hardware && engine_type == TARVIK_ENGINE_TYPE_HPS_CERT ? ITARVIK_SENDING_CERT_STARTED
                                                                            : ITARVIK_CONFIGURATION_STARTED);

    // The explicit check reports an out-of-range device index through the library's error path
    // before at() is reached.
    if (m_device_index >= m_elements->size()) TARVIK_INTERNAL_ERROR("invalid vector<T> subscript");
    TARVIK_ELEMENT* const element = m_elements->at(m_device_index);
    TARVIK_ASSERT(element);
    const u8* const bv = element->get_bv();
    const u32 bv_size = element->get_bv_size();
    TARVIK_ASSERT(bv && bv_size > 0);
    write_debug_bitstream(element->get_base_name(), bv, bv_size);

    const bool qv5reva = (element->get_flags() & TARVIK_DB_F_DEV_QV5REVA) != 0;
    // The qbst workaround applies only to qv5reva devices; for any other device skip_qbst is
    // forced on, whatever the setting said.
    if (!skip_qbst && !qv5reva) {
        tarvik_debug_printf(2, "sdm_configure: detected non-qv5reva device, skip qbst workaround");
        skip_qbst = true;
    }

    bool result = false;
    // chain_failed skips the wrap-up below: with a broken chain, neither the boot status read nor
    // a rescan is attempted.
    bool chain_failed = false;
    // Steps that each need the one before; the first failure goes straight to the wrap-up.
    do {
        if (hardware) {
            std::string text;
            const bool chain_ok = m_api->check_jtag_chain(&text);
            if (!chain_ok && !text.empty()) m_api->print_msg(false, false, ETARVIK_DEVICE_ERROR, text);
            tarvik_debug_printf(2, "sdm_configure: check jtag chain = %d", chain_ok ? 1 : 0);
            if (!chain_ok) {
                chain_failed = true;
                break;
            }
        }
        // JAM back-ends skip the IDCODE check.
        if (api_type != TARVIK_API_TYPE_JAM && !m_api->call_proc("cb_idcode_check", {}, "", nullptr, false)) break;
        // SVF output skips the workaround. Elsewhere the 100 ms wait follows it even when it
        // failed, before the flow stops.
        if (api_type != TARVIK_API_TYPE_SVF && !skip_qbst) {
            const bool qbst_ok = m_api->call_proc("cb_qbst_workaround", {}, "", nullptr, false);
            m_api->wait_us(100000);
            if (!qbst_ok) break;
        }

        std::vector<TARVIK_PARAM*> pl = new_packet_list(packet_timeout_us);
        // These two boot-status reads are only logged; the 18-second reset is reported once, in
        // the wrap-up.
        read_boot_status(2, false);
        if (!tarvik_sync_by_command(*this, pl, "sdm_configure: sync up = %d")) break;

        // Full configuration can skip CONFIG_JTAG through a setting; a partial reconfiguration
        // always sends RECONFIG.
        if (!(mode == TARVIK_ENGINE_TYPE_SRAM && cfg_is_on("pgm_qv_skip_config_jtag_cmd", false))) {
            debug_text(mode == TARVIK_ENGINE_TYPE_SRAM ? "Doing full device configuration"
                                                       : "Doing partial reconfiguration");
            const u32 code = mode == TARVIK_ENGINE_TYPE_SRAM ? TARVIK_SDM_COMMAND_CODE_CONFIG_JTAG
                                                             : TARVIK_SDM_COMMAND_CODE_RECONFIG;
            std::vector<TARVIK_SDM_COMMAND>& cmds = *pl[1]->get_commands()->get_cmd_list();
            cmds.clear();
            // The sync's packet list is reused: both lists are cleared and replaced by the request
            // with no argument words and one expected OK response.
            cmds.emplace_back(0, 0, 0, code, TARVIK_SDM_CTRL_MORE, 0u);
            std::vector<TARVIK_SDM_RESPONSE>& resps = *pl[2]->get_responses()->get_resp_list();
            resps.clear();
            resps.emplace_back(0, 0, 0, TARVIK_SDM_RESPONSE_CODE_OK, nullptr);
            TARVIK_PARAM* const capture = TARVIK_PARAM::alloc_responses(this, new TARVIK_RESPONSES(10), false);
            capture->get_expected_param()->set_bool_array(false, 170, 0);
            capture->get_mask_param()->set_bool_array(false, 170, 0);
            // The request gets its own time-out in pl[0], in place of the packet time-out.
            pl[0]->set_dword(config_jtag_timeout_us, 0);
            const bool accepted = m_api->send_packet(pl, capture, nullptr, false);
            // The captured answer goes to the debug log only when the device refused the request.
            if (!accepted) dump_responses(code, capture->get_responses());
            m_api->print_msg(accepted, false, ETARVIK_DEVICE_ERROR, "Device does not accept configuration request");
            tarvik_debug_printf(2, "sdm_configure: CONFIG_JTAG = %d", accepted ? 1 : 0);
            if (!accepted) break;
        }

        // On hardware the chain is rescanned after the request, and a failed rescan stops the
        // flow.
        if (hardware) {
            const bool rescan_ok = m_api->refresh_jtag_chain(true);
            m_api->print_msg(rescan_ok, false, ETARVIK_DEVICE_ERROR, "Detected error when rescan jtag chain");
            tarvik_debug_printf(2, "sdm_configure: rescan jtag chain = %d (after config_jtag)", rescan_ok ? 1 : 0);
            if (!rescan_ok) break;
        }

        // The back-end reports a broken stream itself; the status still tells the user why.
        const bool program_ok = m_api->send_vtx_program_data(bv, bv_size, program_timeout_us, false, 0, nullptr, true);
        tarvik_debug_printf(2, "sdm_configure: send_vtx_program_data = %d", program_ok ? 1 : 0);
        if (!program_ok) debug_text("Error: Device has stopped receiving configuration data");

        if (status_delay_us != 0) m_api->wait_us(status_delay_us);
        // Entries: mode, poll count, whether to report the failing status words, and whether to
        // check CONF_DONE. cb_status_check's loop puts the loop index and the done flag in front,
        // so cb_status_do_read sees these entries as pl[2] to pl[5].
        const std::vector<TARVIK_PARAM*> status_list = {
            TARVIK_PARAM::alloc_dword(this, mode, true, ""), TARVIK_PARAM::alloc_dword(this, status_passes, true, ""),
            TARVIK_PARAM::alloc_bool(this, true, true, ""), TARVIK_PARAM::alloc_bool(this, true, true, "")};
        const bool status_ok = m_api->call_proc("cb_status_check", status_list, "", nullptr, true);
        // Both the transfer and the status poll must succeed; a passing status after a failed
        // transfer still gives false.
        result = status_ok && program_ok;
    } while (false);

    // The wrap-up runs after any failure except a broken chain. It does one boot-status read that
    // reports an 18-second reset, runs the trace log for non-qv5reva devices when the debug log is
    // on hardware, and does a final rescan whose result only posts a message.
    if (!chain_failed) {
        read_boot_status(1, true);
        if (!qv5reva && cfg_is_on("pgm_qv_debug_log", false) && hardware) run_embedded_trace(element);
        if (hardware) {
            const bool rescan_ok = m_api->refresh_jtag_chain(false);
            m_api->print_msg(rescan_ok, false, ETARVIK_DEVICE_ERROR, "Detected error when rescan jtag chain");
            tarvik_debug_printf(2, "sdm_configure: rescan jtag chain = %d (after config_status)", rescan_ok ? 1 : 0);
        }
    }
    // The final message and the return value carry only result; failures in the wrap-up do not
    // change it.
    m_api->print_msg(result, true, ITARVIK_CONFIGURATION_SUCCEEDED);
    return result;
}

// The trace engine is built for the same elements, index and chain. If it cannot be made, or this
// back-end is not a PGM back-end, nothing runs. The borrowed JTAG engine is cleared after execute,
// before the unique_ptr deletes the trace engine at return. execute's result is ignored.
void TARVIK_DO_SDM_CONFIGURE::run_embedded_trace(TARVIK_ELEMENT* element) {
    // The trace engine writes its log next to the debug bitstream.
    element->set_path(element->get_base_name() + TARVIK_TRACE_LOG_MGR::DEBUG_FILE_SUFFIX);
    const TARVIK_ENGINE_CLASS* const trace = tarvik_find_engine_class("SDM_TRACE_LOG");
    TARVIK_ASSERT(trace);
    TARVIK_ENGINE_ARGS args;
    args.elements = m_elements;
    args.device_index = m_device_index;
    args.chain = m_chain;
    args.engine_type = TARVIK_ENGINE_TYPE_TRACE;
    args.api_type = TARVIK_API_TYPE_PGM;
    std::unique_ptr<TARVIK> run(tarvik_make_engine(*trace, args, "the trace log after configuration"));
    TARVIK_API_PGM* const own = dynamic_cast<TARVIK_API_PGM*>(m_api);
    if (!run || !own) return;
    TARVIK_API_PGM* const lent_to = dynamic_cast<TARVIK_API_PGM*>(run->get_api());
    TARVIK_ASSERT(lent_to);
    // The trace engine works through this action's open JTAG engine: no second action on the chain.
    lent_to->set_borrowed_japi_engine(own->get_japi_engine());
    run->execute();
    lent_to->set_borrowed_japi_engine(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Debug files and the boot status

void TARVIK_DO_SDM_CONFIGURE::write_debug_bitstream(const std::string& base_name, const u8* bv, u32 size) {
    if (!m_debug_log) return;
    TARVIK_ASSERT(bv && size);
    // The copy is named after the element's base name with a fixed suffix.
    const std::string path = fio_get_unc_full_path(base_name + "_pgm_debug_auto.rbf");
    RVL_ZOFSTREAM out;
    out.open_private(path, std::ios_base::out | std::ios_base::binary);
    if (out.is_open()) out.write(reinterpret_cast<const char*>(bv), static_cast<std::streamsize>(size));
    // A failed open or write only adds a line to the debug log.
    if (!out) debug_text("Error: Fail to write " + path);
    out.close();
}

void TARVIK_DO_SDM_CONFIGURE::dump_responses(u32 code, const TARVIK_RESPONSES* resps) {
    TARVIK_ASSERT(resps);
    if (!m_debug_log || !m_debug_log_outfp.is_open()) return;
    std::korvel_ofstream& out = m_debug_log_outfp;
    // Each captured response gets a heading with its command name, then its header fields, then
    // every word with its valid and eop flags. A response with no words is printed as "No
    // response".
    for (const TARVIK_SDM_RESPONSE& resp : *resps->get_resp_list()) {
        if (code < 10)
            out << "Response of command " << command_names[code] << std::endl;
        else
            out << "Response of unknown command " << code << std::endl;
        const std::vector<TARVIK_SDM_SCAN_WORD>& words = *resp.get_words();
        if (words.empty()) {
            out << "No response" << std::endl;
            continue;
        }
        u32 client = 0, id = 0, length = 0, resp_code = 0;
        resp.get_header(client, id, length, resp_code);
        if (resp_code < 4)
            out << tarvik_format_text("    Response code: %s, len: %d", response_code_names[resp_code], static_cast<int>(length))
                << std::endl;
        else
            out << tarvik_format_text("    Response code: %d, len: %d", static_cast<int>(resp_code), static_cast<int>(length))
                << std::endl;
        for (const TARVIK_SDM_SCAN_WORD& w : words)
            out << tarvik_format_text("        0x%08X (valid:%d eop:%d)", static_cast<unsigned>(w.get_word()), w.is_valid() ? 1 : 0,
                          w.is_eop() ? 1 : 0)
                << std::endl;
    }
}

// Worked example: with count 2, the boot-status instruction is selected and 32 zero bits are
// shifted twice, each capture read as a little-endian word; a value of 0x80001 marks the 18-second
// reset. The first failed access ends the loop. The error is posted only when report is set and
// some read showed the reset. Off hardware nothing is read.
void TARVIK_DO_SDM_CONFIGURE::read_boot_status(u32 count, bool report) {
    if (!on_hardware()) return;
    bool reset_seen = false;
    for (u32 i = 0; i < count; ++i) {
        u8 zeros[4] = {0, 0, 0, 0};
        u8 captured[4] = {0, 0, 0, 0};
        if (!m_api->access_ir(ir_boot_status, 0, 8) ||
            !m_api->access_dr(zeros, captured, nullptr, nullptr, 32, 16, nullptr)) {
            tarvik_debug_printf(2, "sdm_configure: fail to read boot status");
            break;
        }
        const u32 status = TARVIK_UTIL::read_le32(captured);
        const bool reset = status == boot_status_18s_reset;
        reset_seen = reset_seen || reset;
        tarvik_debug_printf(2, "sdm_configure: boot status = 0x%08x %s", status,
                            reset ? "(SDM have been reset due to 18s timeout issue. The subsequent configuration will "
                                    "fail.)"
                                  : "");
    }
    if (reset_seen && report) m_api->print_msg(true, true, ETARVIK_BOOTROM_18SEC_RESET_ERROR);
}

// ---------------------------------------------------------------------------------------------
// Identity and the die-revision workaround

bool TARVIK_DO_SDM_CONFIGURE::cb_idcode_check(std::vector<TARVIK_PARAM*>&) {
    tarvik_debug_printf(2, "sdm_configure: cb_idcode_check");
    std::vector<std::string> found_codes;
    const bool matched = m_api->check_idcode(m_device_index, nullptr, nullptr, nullptr, true, &found_codes, nullptr);
    // Only the first found code is used. With a device index of 0xFFFFFFFF, the index lies past
    // any list and found stays empty.
    const size_t index = m_device_index == 0xFFFFFFFF ? 0xFFFFFFFF : 0;
    const std::string found = index < found_codes.size() ? found_codes[index] : std::string();
    // Off hardware the match result is returned without any message.
    if (!on_hardware()) return matched;
    // A matching IDCODE equal to the unfused one still fails: the unfused notice and an IDCODE
    // error naming the found code are posted.
    if (matched && found == unfused_idcode) {
        m_api->print_msg(true, true, OTARVIK_DETECT_UNFUSED_DEVICE);
        // Read for the record; an unfused device is never configured whatever it says.
        (void)cfg_is_on("pgm_qv_allow_unfused_device", false);
        m_api->print_msg(false, false, ETARVIK_DEVICE_IDCODE_ERROR, found);
        return false;
    }
    // A mismatch posts the found code, which is empty when none was read.
    if (!matched) m_api->print_msg(false, false, ETARVIK_DEVICE_IDCODE_ERROR, found);
    return matched;
}

bool TARVIK_DO_SDM_CONFIGURE::cb_qbst_workaround(std::vector<TARVIK_PARAM*>&) {
    tarvik_debug_printf(2, "sdm_configure: cb_qbst_workaround");
    // found is the send's match flag, compared with the constant true in yes.
    TARVIK_PARAM* const found = TARVIK_PARAM::alloc_bool(this, false, false, "");
    TARVIK_PARAM* const yes = TARVIK_PARAM::alloc_bool(this, true, true, "");
    const std::vector<TARVIK_PARAM*> pl = new_packet_list(qbst_timeout_us);
    pl[1]->get_commands()->get_cmd_list()->emplace_back(0, 0, 0, TARVIK_SDM_COMMAND_CODE_GET_IDCODE,
                                                        TARVIK_SDM_CTRL_MORE, 0u);
    std::vector<TARVIK_SDM_RESPONSE>& resps = *pl[2]->get_responses()->get_resp_list();
    resps.emplace_back(0, 0, 0, TARVIK_SDM_RESPONSE_CODE_OK, nullptr);
    resps.back().set_second_flag(true);
    // A failed send ends the workaround with false. Otherwise a matching answer runs nothing, and
    // a missing one runs cb_if_bootrom_do_qbst_check with the same list.
    if (!m_api->send_packet(pl, nullptr, found, false)) return false;
    // No answer to GET_IDCODE: the boot ROM may be stuck on the stream interface.
    return m_api->if_state_call(found, yes, yes, "", pl, "cb_if_bootrom_do_qbst_check", pl, true);
}

// Poll limit for the sdm2mm accesses: 200 on SVF output, 2000 elsewhere.
u32 TARVIK_DO_SDM_CONFIGURE::sdm2mm_poll_limit() { return m_api->get_api_type() == TARVIK_API_TYPE_SVF ? 200 : 2000; }

bool TARVIK_DO_SDM_CONFIGURE::sdm2mm_prelude() {
    // Shifts a 9-bit select register whose first byte is 1, then loads the sdm2mm instruction; the
    // first failed access stops the chain.
    const u8 select[2] = {1, 0};
    return m_api->access_ir(ir_sdm2mm_select, 0, 8) &&
           m_api->access_dr(select, nullptr, nullptr, nullptr, 9, 1, nullptr) && m_api->access_ir(ir_sdm2mm, 0, 8);
}

bool TARVIK_DO_SDM_CONFIGURE::cb_if_bootrom_do_qbst_check(std::vector<TARVIK_PARAM*>&) {
    tarvik_debug_printf(2, "sdm_configure: cb_if_bootrom_do_qbst_check");
    const u32 poll_limit = sdm2mm_poll_limit();
    if (!sdm2mm_prelude()) return false;
    // Four-entry read, because the poll limit is passed as d rather than 0xFFFFFFFF. When found
    // matches true afterwards, cb_if_bootrom_qbst_do_reset runs; otherwise nothing runs.
    const std::vector<TARVIK_PARAM*> ops = build_sdm2mm_ops(0x1000100E, 0x500, 0xFFFFFFFF, poll_limit, true);
    TARVIK_PARAM* const found = TARVIK_PARAM::alloc_bool(this, false, false, "");
    TARVIK_PARAM* const yes = TARVIK_PARAM::alloc_bool(this, true, true, "");
    if (!m_api->sdm2mm_read(ops, found)) return false;
    return m_api->if_state_call(found, yes, yes, "cb_if_bootrom_qbst_do_reset", ops, "", ops, true);
}

// Sends CONFIG_JTAG, then runs the sdm2mm prelude and a three-entry write; each step must succeed
// for the next to run.
bool TARVIK_DO_SDM_CONFIGURE::cb_if_bootrom_qbst_do_reset(std::vector<TARVIK_PARAM*>&) {
    tarvik_debug_printf(2, "sdm_configure: cb_if_bootrom_qbst_do_reset");
    const u32 poll_limit = sdm2mm_poll_limit();
    const std::vector<TARVIK_PARAM*> pl = new_packet_list(qbst_timeout_us);
    pl[1]->get_commands()->get_cmd_list()->emplace_back(0, 0, 0, TARVIK_SDM_COMMAND_CODE_CONFIG_JTAG,
                                                        TARVIK_SDM_CTRL_MORE, 0u);
    pl[2]->get_responses()->get_resp_list()->emplace_back(0, 0, 0, TARVIK_SDM_RESPONSE_CODE_OK, nullptr);
    if (!m_api->send_packet(pl, nullptr, nullptr, false)) return false;
    if (!sdm2mm_prelude()) return false;
    return m_api->sdm2mm_write(build_sdm2mm_ops(0x10082811, 2, poll_limit, 0xFFFFFFFF, true), nullptr);
}

std::vector<TARVIK_PARAM*> TARVIK_DO_SDM_CONFIGURE::build_sdm2mm_ops(u32 a, u32 b, u32 c, u32 d, bool flag) {
    // Each word becomes a 34-bit array with the value in its first 32 bits and the remaining bits
    // clear.
    const auto word = [this](u32 value, bool is_static) {
        u8 bits[5] = {0, 0, 0, 0, 0};
        TARVIK_UTIL::put_bits(bits, 0, value, 32);
        return TARVIK_PARAM::alloc_bool_array(this, 34, bits, is_static);
    };
    std::vector<TARVIK_PARAM*> ops{word(a, true)};
    // Worked example: a write built as (address, data, poll_limit, 0xFFFFFFFF) gives three
    // entries: the address word, the data word with `flag` as its static flag, and the poll limit
    // as a dword. A read built as (0xC, 0, 0x200, poll_limit) gives four entries, with the third
    // word taking `flag`. The loop callbacks take exactly these last three and last four entries.
    if (d == 0xFFFFFFFF) {
        ops.push_back(word(b, flag));
        ops.push_back(TARVIK_PARAM::alloc_dword(this, c, true, ""));
    } else {
        ops.push_back(word(b, true));
        ops.push_back(word(c, flag));
        ops.push_back(TARVIK_PARAM::alloc_dword(this, d, true, ""));
    }
    return ops;
}

// ---------------------------------------------------------------------------------------------
// Virgin-die reset exit

bool TARVIK_DO_SDM_CONFIGURE::cb_sdm_reset_exit(std::vector<TARVIK_PARAM*>&) {
    // Compares the device with the virgin-die IDCODE. On a match cb_if_e_sdm_reset_exit runs; a
    // failed IDCODE access returns false.
    tarvik_debug_printf(2, "sdm_configure: cb_sdm_reset_exit");
    TARVIK_PARAM* const ids = TARVIK_PARAM::alloc_dword_list(this, true);
    ids->get_value_list()->push_back(virgin_die_idcode);
    TARVIK_PARAM* const masks = TARVIK_PARAM::alloc_dword_list(this, true);
    masks->get_value_list()->push_back(0xFFFFFFFF);
    TARVIK_PARAM* const found = TARVIK_PARAM::alloc_bool(this, false, false, "");
    TARVIK_PARAM* const yes = TARVIK_PARAM::alloc_bool(this, true, true, "");
    if (!m_api->check_idcode(m_device_index, ids, masks, nullptr, true, nullptr, found)) return false;
    return m_api->if_state_call(found, yes, yes, "cb_if_e_sdm_reset_exit", {}, "", {}, true);
}

bool TARVIK_DO_SDM_CONFIGURE::cb_loop_sdm2mm_write(std::vector<TARVIK_PARAM*>& pl) {
    // The loop hands the counter and the done flag first; the access words are the last three.
    if (pl.size() < 3) TARVIK_INTERNAL_ERROR("invalid vector<T> subscript");
    return m_api->sdm2mm_write(std::vector<TARVIK_PARAM*>(pl.end() - 3, pl.end()), nullptr);
}

bool TARVIK_DO_SDM_CONFIGURE::cb_loop_sdm2mm_read(std::vector<TARVIK_PARAM*>& pl) {
    // The read loop's list ends in the four read entries that build_sdm2mm_ops makes.
    if (pl.size() < 4) TARVIK_INTERNAL_ERROR("invalid vector<T> subscript");
    return m_api->sdm2mm_read(std::vector<TARVIK_PARAM*>(pl.end() - 4, pl.end()), nullptr);
}

bool TARVIK_DO_SDM_CONFIGURE::cb_if_e_sdm_reset_exit(std::vector<TARVIK_PARAM*>&) {
    // The prelude result gates only the read loop: a failed prelude leaves ok false, but the 100
    // ms wait and the optional RUF exit still run.
    m_api->print_text("Virgin die is detected");
    const u32 poll_limit = sdm2mm_poll_limit();
    const bool prelude_ok = sdm2mm_prelude();
    TARVIK_PARAM* const found = TARVIK_PARAM::alloc_bool(this, true, false, "");
    TARVIK_PARAM* const yes = TARVIK_PARAM::alloc_bool(this, true, true, "");
    TARVIK_PARAM::alloc_bool(this, false, true, "");
    const std::vector<TARVIK_PARAM*> ops = build_sdm2mm_ops(0xC, 0, 0x200, poll_limit, true);
    bool ok = false;
    if (prelude_ok) {
        // Up to ten read passes with found as the loop's done flag; the processor initialisation
        // runs only when found is true afterwards.
        ok = m_api->loop_state(TARVIK_PARAM::alloc_dword(this, 0, true, ""),
                               TARVIK_PARAM::alloc_dword(this, 10, true, ""),
                               TARVIK_PARAM::alloc_dword(this, 1, true, ""), "cb_loop_sdm2mm_read",
                               get_api_param_list(this, "SDM2MM_READ"), ops, 0xFFFFFFFF, 0, found, nullptr);
        if (ok) ok = m_api->if_state_call(found, yes, yes, "cb_if_r_sdm_reset_exit", {}, "", {}, true);
    }
    m_api->wait_us(100000);
    // With pgm_qv_do_sdm_ruf_exit set on hardware, a device that still answers the virgin-die
    // IDCODE goes through cb_if_r_ruf_exit, and that result is combined with the earlier ok. A
    // failed IDCODE access makes the whole callback fail.
    if (on_hardware() && cfg_is_on("pgm_qv_do_sdm_ruf_exit", false)) {
        TARVIK_PARAM* const ids = TARVIK_PARAM::alloc_dword_list(this, true);
        ids->get_value_list()->push_back(virgin_die_idcode);
        TARVIK_PARAM* const masks = TARVIK_PARAM::alloc_dword_list(this, true);
        masks->get_value_list()->push_back(0xFFFFFFFF);
        TARVIK_PARAM* const virgin = TARVIK_PARAM::alloc_bool(this, false, false, "");
        if (m_api->check_idcode(m_device_index, ids, masks, nullptr, true, nullptr, virgin))
            ok = m_api->if_state_call(virgin, yes, yes, "cb_if_r_ruf_exit", {}, "", {}, true) && ok;
        else
            ok = false;
    }
    return ok;
}

bool TARVIK_DO_SDM_CONFIGURE::cb_if_r_sdm_reset_exit(std::vector<TARVIK_PARAM*>&) {
    m_api->print_text("Initialize Processor");
    const u32 poll_limit = sdm2mm_poll_limit();
    // write builds a three-entry access for one address and one data word.
    const auto write = [&](u32 address, u32 data) {
        return m_api->sdm2mm_write(build_sdm2mm_ops(address, data, poll_limit, 0xFFFFFFFF, true), nullptr);
    };
    // A write repeated by the loop; with a counter the loop writes it into the data word.
    const auto loop_write = [&](u32 address, u32 from, u32 to, u32 step, bool counter) {
        return m_api->loop_state(
            TARVIK_PARAM::alloc_dword(this, from, true, ""), TARVIK_PARAM::alloc_dword(this, to, true, ""),
            TARVIK_PARAM::alloc_dword(this, step, true, ""), "cb_loop_sdm2mm_write",
            get_api_param_list(this, "SDM2MM_WRITE"), build_sdm2mm_ops(address, from, poll_limit, 0xFFFFFFFF, true),
            counter ? 1 : 0xFFFFFFFF, 0, nullptr, nullptr);
    };
    // The writes and loops run in order and stop at the first failure. The counter loops pass 1
    // and the others pass 0xFFFFFFFF. The sequence ends with the same ten-pass read as
    // cb_if_e_sdm_reset_exit.
    return write(0xC, 7) && write(0xE, 2) && loop_write(8, 0xC40E0020, 0xC40E0021, 1, false) &&
           loop_write(8, 0xC4010020, 0xC4200000, 0x10000, true) && write(8, 0x17034) && write(8, 0xB80003A0) &&
           loop_write(8, 0x50010020, 0x50200000, 0x10000, true) && write(0xC, 7) && write(0xE, 2) && write(0xE, 5) &&
           write(8, 0x240007A0) &&
           m_api->loop_state(TARVIK_PARAM::alloc_dword(this, 0, true, ""),
                             TARVIK_PARAM::alloc_dword(this, 10, true, ""),
                             TARVIK_PARAM::alloc_dword(this, 1, true, ""), "cb_loop_sdm2mm_read",
                             get_api_param_list(this, "SDM2MM_READ"), build_sdm2mm_ops(0xC, 0, 0x200, poll_limit, true),
                             0xFFFFFFFF, 0, nullptr, nullptr);
}

bool TARVIK_DO_SDM_CONFIGURE::cb_if_r_ruf_exit(std::vector<TARVIK_PARAM*>&) {
    m_api->print_text("Enter BOOT ROM");
    u8 word[5] = {0, 0, 0, 0, 0};
    // Packs one SYNC control word and shifts it into the command FIFO. After 100 ms the response
    // FIFO is read and compared with 1 under a 34-bit mask.
    TARVIK_SDM_WORD_ENTRY(TARVIK_SDM_CTRL_SYNC, 0x1F000000).pack(word, 0);
    bool ok = m_api->access_ir(ir_sdm_command_fifo, 0, 8) &&
              m_api->access_dr(word, nullptr, nullptr, nullptr, TARVIK_SDM_FIFO_WORD_BITS, 16, nullptr);
    m_api->wait_us(100000);
    if (ok) ok = m_api->access_ir(ir_sdm_response_fifo, 0, 8);
    if (ok) {
        const u8 zeros[5] = {0, 0, 0, 0, 0};
        u8 captured[5] = {0, 0, 0, 0, 0};
        const u8 expected[5] = {1, 0, 0, 0, 0};
        const u8 mask[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0x03};
        ok = m_api->access_dr(zeros, captured, expected, mask, TARVIK_SDM_FIFO_WORD_BITS, 16, nullptr);
    }
    m_api->wait_us(100000);
    // Both 100 ms waits run even when an access failed; only after them does a failure return
    // false.
    if (!ok) return false;
    TARVIK_PARAM* const ids = TARVIK_PARAM::alloc_dword_list(this, true);
    ids->get_value_list()->push_back(virgin_die_idcode);
    TARVIK_PARAM* const masks = TARVIK_PARAM::alloc_dword_list(this, true);
    masks->get_value_list()->push_back(0xFFFFFFFF);
    // Finishes by checking that the device still answers the virgin-die IDCODE.
    return m_api->check_idcode(m_device_index, ids, masks, nullptr, false);
}

// ---------------------------------------------------------------------------------------------
// Configuration status polling

bool TARVIK_DO_SDM_CONFIGURE::cb_status_check(std::vector<TARVIK_PARAM*>& pl) {
    // Pads the list to four entries with true, so a caller that passes only mode and count gets
    // both the failure report and the CONF_DONE check.
    if (!(pl.size() >= 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword()))
        TARVIK_INTERNAL_ERROR("pl.size() >= 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword()");
    while (pl.size() < 4) pl.push_back(TARVIK_PARAM::alloc_bool(this, true, true, ""));
    TARVIK_PARAM* const done = TARVIK_PARAM::alloc_bool(this, false, false, "");
    const std::vector<TARVIK_PARAM*> destination = {
        TARVIK_PARAM::alloc_dword(this, 0, false, ""), TARVIK_PARAM::alloc_dword(this, 0, false, ""),
        TARVIK_PARAM::alloc_bool(this, true, false, ""), TARVIK_PARAM::alloc_bool(this, true, false, "")};
    // Polls from 0 to pl[1] in steps of 1, calling cb_status_do_read with the loop index and the
    // done flag in front of pl. tarvik_poll_result combines the loop result and the done flag,
    // using the CONF_DONE error id.
    const bool loop_ok = m_api->loop_state(TARVIK_PARAM::alloc_dword(this, 0, true, ""), pl[1],
                                           TARVIK_PARAM::alloc_dword(this, 1, true, ""), "cb_status_do_read",
                                           destination, pl, 0xFFFFFFFF, status_timeout_us, done, nullptr);
    return tarvik_poll_result(*this, loop_ok, done, ETARVIK_DEVICE_CONDONE_ERROR);
}

bool TARVIK_DO_SDM_CONFIGURE::cb_status_do_read(std::vector<TARVIK_PARAM*>& pl) {
    if (!(pl.size() == 6 && pl.at(2)->is_dword() && pl.at(3)->is_dword() && pl.at(4)->is_bool() && pl.at(5)->is_bool()))
        TARVIK_INTERNAL_ERROR(
            "pl.size() == 6 && pl.at(2)->is_dword() && pl.at(3)->is_dword() && pl.at(4)->is_bool() && "
            "pl.at(5)->is_bool()");
    TARVIK_PARAM* const index = pl[0];
    TARVIK_PARAM* const done = pl[1];
    // SRAM mode polls CONFIG_STATUS; any other mode, including HPS certificates mapped to PR,
    // polls RECONFIG_STATUS.
    const bool full = pl[2]->get_dword() == TARVIK_ENGINE_TYPE_SRAM;
    const u32 code = full ? TARVIK_SDM_COMMAND_CODE_CONFIG_STATUS : TARVIK_SDM_COMMAND_CODE_RECONFIG_STATUS;
    tarvik_debug_printf(2,
                        full ? "sdm_configure: cb_status_do_read CONFIG_STATUS, index %d"
                             : "sdm_configure: cb_status_do_read RECONFIG_STATUS, index %d",
                        static_cast<int>(index->get_dword()));

    const std::vector<TARVIK_PARAM*> packet = new_packet_list(status_timeout_us);
    packet[1]->get_commands()->get_cmd_list()->emplace_back(0, 0, 0, code, TARVIK_SDM_CTRL_MORE, 0u);
    TARVIK_PARAM* const capture = TARVIK_PARAM::alloc_responses(this, new TARVIK_RESPONSES(), false);
    TARVIK_ASSERT(capture);
    TARVIK_PARAM* const matched = TARVIK_PARAM::alloc_bool(this, false, false, "");

    const TARVIK_ELEMENT* const element = TARVIK::get_element(m_elements, m_device_index);
    TARVIK_ASSERT(element);
    const u32 flags = element->get_flags();
    std::vector<TARVIK_SDM_SCAN_WORD> words;
    // Expected answer: four words, the last marked end-of-packet. For CMF-only images the first
    // word must show TARVIK_SDM_CONFIG_STATE_CONFIG; otherwise every word before the CONF_DONE
    // word expects 0.
    if (flags & TARVIK_DB_F_CMF_ONLY) {
        tarvik_debug_printf(2, "sdm_configure: expects device in config state because only cmf being loaded");
        words.emplace_back(TARVIK_SDM_CONFIG_STATE_CONFIG, true, false, 0xFFFFFFFF);
    } else {
        words.emplace_back(0, true, false, 0);
    }
    words.emplace_back(0, true, false, 0);
    words.emplace_back(0, true, false, 0);
    // The CONF_DONE word expects 1 unless the element's ignore flag or a false pl[5] turns the
    // check off.
    if (!(flags & TARVIK_DB_F_IGNORE_CONF_DONE) && pl[5]->get_bool()) {
        words.emplace_back(1, true, true, 1);  // CONF_DONE
    } else {
        words.emplace_back(0, true, true, 0);
        tarvik_debug_printf(2, "sdm_configure: ignore CONF_DONE checking");
    }
    std::vector<TARVIK_SDM_RESPONSE>& resps = *packet[2]->get_responses()->get_resp_list();
    resps.emplace_back(0, 0, 1, TARVIK_SDM_RESPONSE_CODE_OK, &words);
    // The response is matched with its length ignored.
    resps.back().set_ignore_length(true);

    // Each poll waits 100 ms before sending; with the 15 passes from execute, that is at least 1.5
    // s of waiting.
    m_api->wait_us(100000);
    const bool sent = m_api->send_packet(packet, capture, matched, false);
    // The captured answer is logged whether or not the send succeeded.
    dump_responses(code, capture->get_responses());
    if (!sent) return false;

    std::string fail_proc;
    std::vector<TARVIK_PARAM*> fail_list;
    // With pl[4] set, a mismatch runs cb_status_do_fail with seven entries: index, done, the
    // response length, and response words 0, 3, 4 and 5. With pl[4] clear, fail_proc stays empty
    // and a mismatch runs nothing.
    if (pl[4]->get_bool()) {
        TARVIK_PARAM* values[5];
        for (TARVIK_PARAM*& v : values) v = TARVIK_PARAM::alloc_dword(this, 0, false, "");
        m_api->get_response_length(capture, values[0]);
        m_api->get_response_word(capture, 0, values[1]);
        m_api->get_response_word(capture, 3, values[2]);
        m_api->get_response_word(capture, 4, values[3]);
        m_api->get_response_word(capture, 5, values[4]);
        fail_proc = "cb_status_do_fail";
        fail_list = {index, done, values[0], values[1], values[2], values[3], values[4]};
    }
    TARVIK_PARAM* const yes = TARVIK_PARAM::alloc_bool(this, true, true, "");
    // A matching answer runs cb_status_do_success with the done flag.
    return m_api->if_state_call(matched, yes, yes, "cb_status_do_success", {done}, fail_proc, fail_list, false);
}

bool TARVIK_DO_SDM_CONFIGURE::cb_status_do_success(std::vector<TARVIK_PARAM*>& pl) {
    return tarvik_poll_do_success(*this, pl);
}

bool TARVIK_DO_SDM_CONFIGURE::cb_status_do_fail(std::vector<TARVIK_PARAM*>& pl) {
    // The shared poll helpers get this file's proc names, so their branches come back through
    // procs.
    return tarvik_poll_do_fail(*this, pl, "cb_status_do_fail_idle", "cb_status_do_fail_busy");
}

bool TARVIK_DO_SDM_CONFIGURE::cb_status_do_fail_busy(std::vector<TARVIK_PARAM*>& pl) {
    // A busy device is recognised by TARVIK_SDM_CONFIG_STATE_CONFIG.
    return tarvik_poll_do_fail_busy(*this, pl, TARVIK_SDM_CONFIG_STATE_CONFIG, "cb_status_error_report");
}

bool TARVIK_DO_SDM_CONFIGURE::cb_status_do_fail_idle(std::vector<TARVIK_PARAM*>& pl) {
    return tarvik_poll_do_fail_idle(*this, pl, "cb_status_error_report");
}

bool TARVIK_DO_SDM_CONFIGURE::cb_status_error_report(std::vector<TARVIK_PARAM*>& pl) {
    // Sets the done flag in pl[1] so that the poll loop stops, then reports under the CONF_DONE
    // error id. Entries 2 to 6 are read as length, state, soft function, error location and error
    // info.
    TARVIK_ASSERT(pl.size() == 7 && pl[1]->is_bool());
    for (size_t i = 2; i < 7; ++i) TARVIK_ASSERT(pl[i]->is_dword());
    m_api->set_bool(pl[1], true);

    TARVIK_WRITER_REPORT writer;
    writer.msg_id = ETARVIK_DEVICE_CONDONE_ERROR;
    return tarvik_report_failure(*this, writer, [&] {
        const u32 length = pl[2]->get_dword();
        const u32 state = pl[3]->get_dword();
        const u32 soft = pl[4]->get_dword();
        const u32 location = pl[5]->get_dword();
        const u32 info = pl[6]->get_dword();
        // The raw words are logged only when the response has at least two words.
        if (length >= 2) {
            tarvik_debug_printf(2, "    resp state      = 0x%08x", state);
            tarvik_debug_printf(2, "    resp soft_func  = 0x%08x", soft);
            tarvik_debug_printf(2, "    resp error_loc  = 0x%08x", location);
            tarvik_debug_printf(2, "    resp error_info = 0x%08x", info);
        }
        for (const TARVIK_CONFIG_STATUS_MSG& m :
             tarvik_config_status_messages(length, state, soft, location, info, m_device_index)) {
            // Each message carries at most its first argument.
            if (m.args.empty())
                tarvik_post_error(*this, m.id, {}, m.debug_text);
            else
                tarvik_post_error(*this, m.id, {m.args[0]}, m.debug_text);
        }
    });
}

// Worked examples: length 0 gives only the no-response error; length 1 gives the firmware-load
// text. State IDLE with bit 0 of soft_function clear and device_index 0 gives the CONF_DONE error
// for device 1. With that bit set, IDLE gives no message at all.
std::vector<TARVIK_CONFIG_STATUS_MSG> tarvik_config_status_messages(u32 length, u32 state, u32 soft_function,
                                                                    u32 error_location, u32 error_info,
                                                                    u32 device_index) {
    std::vector<TARVIK_CONFIG_STATUS_MSG> out;
    const auto resp_error = [&out](const std::string& text) { out.push_back({ETARVIK_SDM_RESP_ERROR, {text}, text}); };
    if (length == 0) {
        out.push_back({ETARVIK_SDM_NO_RESP, {}, ""});
        return out;
    }
    if (length == 1) {
        resp_error("Failed to load firmware. Potential errors: Firmware signature mismatch");
        return out;
    }
    // Added to the state texts only when a location was reported: for example, location 0x100
    // gives " at location 0x00000100".
    const std::string at =
        error_location != 0 ? tarvik_format_text(" at location 0x%08X", static_cast<unsigned>(error_location)) : std::string();
    // The upper 16 bits of the state pick the error class and the lower 16 the subcode.
    const u32 error_class = state >> 16;
    if (state == TARVIK_SDM_CONFIG_STATE_IDLE) {
        if ((soft_function & 1) == 0)
            out.push_back({ETARVIK_DEVICE_CONDONE_ERROR, {device_index + 1}, "CONF_DONE fail to go high"});
    } else if (state == TARVIK_SDM_CONFIG_STATE_CONFIG) {
        resp_error("Device is in configuration state.");
    } else if (state == TARVIK_SDM_CONFIG_STATE_FAILACK) {
        resp_error("Acknowledgement fails" + at);
    } else if (error_class == TARVIK_SDM_ERROR_CLASS_STATE) {
        const char* text = "Detected unexpected error";
        switch (state) {
            case TARVIK_SDM_CONFIG_STATE_ERROR_INVALID:
                text = "Detected invalid state";
                break;
            case TARVIK_SDM_CONFIG_STATE_ERROR_CORRUPT:
                text = "Detected corrupted configuration data";
                break;
            case TARVIK_SDM_CONFIG_STATE_ERROR_AUTH:
                text = "Authentication fails";
                break;
            case TARVIK_SDM_CONFIG_STATE_ERROR_CORE_IO:
                text = "Detected core or IO error";
                break;
            case TARVIK_SDM_CONFIG_STATE_ERROR_HARDWARE:
                text = "Detected hardware error";
                break;
            case TARVIK_SDM_CONFIG_STATE_ERROR_BOOT_INFO:
                text = "Detected unexpected boot info";
                break;
            case TARVIK_SDM_CONFIG_STATE_ERROR_FLASH_READ:
                text = "Detected error while doing flash read operation";
                break;
            default:
                break;
        }
        resp_error(text + at);
    } else {
        // Worked example: in the bitstream class, subcode 0x0015 gives the bitstream text with its
        // compatibility hint and the detail "(Subcode 0x0015, Info ...)", then adds the CMF
        // authentication error. Subcode 3 takes the clock-source hint instead.
        const u32 sub_code = state & 0xFFFF;
        const std::string detail =
            error_location == 0
                ? tarvik_format_text("(Subcode 0x%04X, Info 0x%08X)", static_cast<unsigned>(sub_code),
                         static_cast<unsigned>(error_info))
                : tarvik_format_text("(Subcode 0x%04X, Info 0x%08X, Location 0x%08X)", static_cast<unsigned>(sub_code),
                         static_cast<unsigned>(error_info), static_cast<unsigned>(error_location));
        std::string hint;
        // Only the bitstream error and bitstream corruption texts include the hint.
        if (sub_code == 3)
            hint = "Please make sure that the configuration clock source is set correctly. ";
        else if (error_class == TARVIK_SDM_ERROR_CLASS_BITSTREAM_ERROR)
            hint =
                "Please make sure that the bitstream is compatible with the current Lumora version and device "
                "version. ";
        switch (error_class) {
            case TARVIK_SDM_ERROR_CLASS_BITSTREAM_ERROR:
                resp_error("Detected bitstream error. " + hint + detail);
                break;
            case TARVIK_SDM_ERROR_CLASS_HARDWARE_ACCESS_FAILURE:
                resp_error("Detected hardware access error. There is a failure in accessing external hardware. " +
                           detail);
                break;
            case TARVIK_SDM_ERROR_CLASS_BITSTREAM_CORRUPTION:
                resp_error("Detected bitstream corruption when reading the bitstream from the source. " + hint +
                           detail);
                break;
            case TARVIK_SDM_ERROR_CLASS_INTERNAL_ERROR:
                resp_error("Detected internal error. Contact Orvane Applications for further assistance. " + detail);
                break;
            case TARVIK_SDM_ERROR_CLASS_DEVICE_ERROR:
                resp_error("Detected error during device operation. " + detail);
                break;
            default:
                resp_error(tarvik_format_text("Detected unexpected error code 0x%04X. ", static_cast<unsigned>(error_class)) +
                           detail);
                break;
        }
        // These follow-up messages are added after the class text, whatever the class.
        switch (sub_code) {
            case 0x15:
                out.push_back({ETARVIK_CMF_AUTH_FAIL, {}, ""});
                break;
            case 0x32:
                out.push_back({ETARVIK_PMF_INIT_ERROR, {"configuration"}, ""});
                break;
            case 0x33:
                out.push_back({ETARVIK_PMF_INIT_ERROR, {"reconfiguration"}, ""});
                break;
            case 0x42:
                out.push_back({ETARVIK_INCOMPATIBLE_PR_BITSTREAM, {}, ""});
                break;
            case 0x69:
                out.push_back({ETARVIK_PR_PARTITION_COUNT_EXCEEDED, {}, ""});
                break;
            default:
                break;
        }
    }
    return out;
}
