/*
 * Implements the programming API over a JTAG engine. start builds and opens an engine for the
 * target device, scans and identity checks drive it, and end closes it and finishes the debug log.
 * Each scan goes to the engine, which queues IR and DR shifts per device and runs them on flush,
 * or to a QV_SIM when one was set before start. Chain checks lock the chain, read the physical
 * device list, compare it with the element list, then rebuild or reopen the engine. Messages and
 * progress reach the host through posted messages and the callback, and each is also echoed to the
 * optional debug log file.
 */
#include "tarvik_api_pgm.h"

#include <cstring>
#include <memory>
#include <new>

#include "cmx_utility.h"
#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_qv_sim.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

// Wait passed to zoj_lock_chain by write_jtag_information and read_chain before they give up on
// the lock.
constexpr u32 CHAIN_LOCK_WAIT_MS = 10000;
// A device_index of all ones makes check_idcode read every element that has the chosen
// instruction, not one chain position.
constexpr u32 ALL_DEVICES = 0xFFFFFFFF;

// Rounds a bit count up to whole bytes: 13 bits take 2 bytes, 8 take 1 and 0 take 0.
size_t bytes_for(u32 bits) { return (static_cast<size_t>(bits) + 7) / 8; }

// Chain-service error texts by code.
struct JTAG_ERROR_TEXT {
    ZOJ_ERROR code;
    const char* text;
};
// Searched linearly by get_jtag_error_text; a code missing from the table is shown as its number.
const JTAG_ERROR_TEXT jtag_error_texts[] = {
    {0, ""},
    {1, "JTAG cable not found"},
    {2, "Timeout"},
    {32, "Unknown hardware"},
    {33, "Invalid CHAIN_ID"},
    {34, "Locked already"},
    {35, "Not locked"},
    {36, "Chain in use"},
    {37, "No devices"},
    {38, "Chain not configured"},
    {39, "Bad TAP position"},
    {40, "Device doesn't match"},
    {41, "IR length error"},
    {42, "Device not configured"},
    {43, "Conflict with another device"},
    {44, "Invalid OPEN_ID"},
    {45, "Invalid parameter"},
    {46, "Bad TAP state"},
    {47, "Too many devices"},
    {48, "Different TAPS selected"},
    {49, "Bad sequence"},
    {50, "Instruction claimed"},
    {80, "File not found"},
    {81, "Communications error"},
    {82, "Server error"},
    {83, "Out of memory"},
    {84, "Bad port name"},
    {85, "Hardware in use"},
    {86, "Hardware not attached"},
    {87, "JTAG chain broken"},
    {89, "Insufficient port permissions"},
    {90, "Hardware disabled"},
    {125, "Design contains hierarchical hub, please use latest version of JTAG Server"},
    {126, "Feature not implemented or unavailable under current execution privilege level"},
    {127, "Internal error"},
};

// What print_msg hands the message builder besides the row's own text.
enum PRINT_MSG_ARGS {
    PRINT_MSG_NONE,         // nothing
    PRINT_MSG_DEVICE,       // the device number
    PRINT_MSG_TEXT,         // the caller's text
    PRINT_MSG_TEXT_DEVICE,  // the caller's text, then the device number
};

// The messages print_msg posts with plain arguments; the debug-log line takes them in the same order.
struct PRINT_MSG_ROW {
    // Message number that print_msg's lookup compares with its msg_id.
    u32 id;
    // Selects both the argument list of the posted message and the printf arguments of the log
    // line.
    PRINT_MSG_ARGS args;
    const char* log;
};
// Ids handled by print_msg's own switch are not listed here. An id in neither place raises an
// internal error.
const PRINT_MSG_ROW print_msg_rows[] = {
    {18942, PRINT_MSG_DEVICE, "Configuration started at device index %d"},
    {18943, PRINT_MSG_DEVICE, "Configuration succeeded at device index %d"},
    {18952, PRINT_MSG_TEXT, "Error: %s"},
    {18987, PRINT_MSG_TEXT, "Warning: %s"},
    {19094, PRINT_MSG_TEXT_DEVICE, "Erasing %s at device index %d"},
    {19095, PRINT_MSG_TEXT_DEVICE, "Blank-checking %s at device index %d"},
    {19096, PRINT_MSG_TEXT_DEVICE, "Programming %s at device index %d"},
    {19097, PRINT_MSG_TEXT_DEVICE, "Verifying %s at device index %d"},
    {19098, PRINT_MSG_TEXT_DEVICE, "Examining %s at device index %d"},
    {19099, PRINT_MSG_TEXT_DEVICE, "Error: Can't recognize flash's device ID code %s for device index %d"},
    {19106, PRINT_MSG_TEXT, "Error: Blank-Check failed on %s"},
    {19107, PRINT_MSG_TEXT, "Error: Verification failed on %s"},
    {19115, PRINT_MSG_NONE, "Error: Response compare size mismatched"},
    {19116, PRINT_MSG_TEXT, "Error: Examine failed on %s"},
    {19117, PRINT_MSG_TEXT, "Error: Programming failed on %s"},
    {19118, PRINT_MSG_TEXT, "Error: Erase failed on %s"},
    {20064, PRINT_MSG_TEXT, "Error: %s"},
    {20068, PRINT_MSG_NONE,
     "Error: Configuration error, you must power-cycle the device to recover from this condition. To avoid this "
     "error you must ensure that the device is configured within 18 seconds after completion of the power-on "
     "sequence."},
    {20091, PRINT_MSG_DEVICE, "Programming public key on device %d"},
    {20194, PRINT_MSG_TEXT, "Error: Access to flash interface is denied. Potential errors: %s"},
    {20283, PRINT_MSG_DEVICE, "Blank-checking fuses on device %d"},
    {20284, PRINT_MSG_DEVICE, "Examining fuses on device %d"},
    {20285, PRINT_MSG_DEVICE, "Verifying public key on device %d"},
    {20347, PRINT_MSG_NONE,
     "Error: Failed to authenticate the bitstream. Please verify the bitstream is signed with the correct key."},
    {20348, PRINT_MSG_DEVICE,
     "Error: Non-volatile key programming mode is selected. However, this feature is not supported in Veltra device "
     "on device %d"},
    {20382, PRINT_MSG_DEVICE, "Verifying fuses on device %d"},
    {20383, PRINT_MSG_DEVICE, "Programming fuses on device %d"},
    {20384, PRINT_MSG_DEVICE, "Verifying encryption key on device %d"},
    {20385, PRINT_MSG_DEVICE, "Programming encryption key on device %d"},
    {20555, PRINT_MSG_TEXT_DEVICE, "Initializing %s at device index %d"},
    {20556, PRINT_MSG_TEXT_DEVICE, "Terminating %s at device index %d"},
    {20577, PRINT_MSG_DEVICE,
     "Error: Encryption key verify operation is selected. However, this feature is not supported in Veltra device at "
     "device index %d"},
    {20741, PRINT_MSG_DEVICE, "Sending certificate started at device index %d"},
    {21656, PRINT_MSG_DEVICE,
     "PUF enrollment succeeded at device index %d. Power-cycle the device for subsequent configuration."},
};

// Builds the log line of a row: its format takes (text, device), (text), (device) or nothing.
std::string print_msg_log_line(const PRINT_MSG_ROW& row, const std::string& text, u32 device) {
    // Each format string takes exactly the arguments its row's args value names, so args and log
    // must agree row by row.
    std::string line;
    switch (row.args) {
    case PRINT_MSG_NONE: line = row.log; break;
    case PRINT_MSG_DEVICE: MEM_DETAIL::stl_raw_sprintf(line, row.log, static_cast<int>(device)); break;
    case PRINT_MSG_TEXT: MEM_DETAIL::stl_raw_sprintf(line, row.log, text.c_str()); break;
    case PRINT_MSG_TEXT_DEVICE:
        MEM_DETAIL::stl_raw_sprintf(line, row.log, text.c_str(), static_cast<int>(device));
        break;
    }
    return line;
}

// Takes ownership of a freshly built message: it must not be null, and it is freed right after
// posting.
void post_and_delete(MSG_POST* msg) {
    TARVIK_ASSERT(msg);
    msg->post();
    delete msg;
}

// True when some entry of the dword list `ids` agrees with code under the matching entry of `masks`;
// a missing or empty mask list compares whole words.
bool match_id_list(u32 code, TARVIK_PARAM* ids, TARVIK_PARAM* masks) {
    // A mask list is used only when it is a non-empty dword list; otherwise each id must equal
    // code exactly, e.g. ids {0x1234} against code 0x1234 matches.
    if (masks && masks->is_dword_list() && !masks->get_value_list()->empty())
        return TARVIK_UTIL::match_dword_list(code, ids, masks);
    for (const TARVIK_PARAM_VALUE& v : *ids->get_value_list())
        if (v.m_value == code) return true;
    return false;
}

// The IDCODE the element expects and whether a device's code is it. An element the host made
// from an earlier scan knows only the code found then.
u32 expected_idcode(TARVIK_ELEMENT* element) {
    // With no IDCODE in the element's JTAG info, the code stored on the element is used instead;
    // otherwise the first listed code.
    TARVIK_JTAG_INFO* const info = element->get_jtag_info();
    return info->n_idcodes(false) == 0 ? element->get_dev_idcode() : info->idcode(0, false).value;
}

bool idcode_matches(TARVIK_ELEMENT* element, u32 found) {
    TARVIK_JTAG_INFO* const info = element->get_jtag_info();
    // Same fallback as expected_idcode, but a listed JTAG info compares through compare_idcode
    // rather than equality with one value.
    return info->n_idcodes(false) == 0 ? found == element->get_dev_idcode() : info->compare_idcode(found, false);
}

}  // namespace

TARVIK_API* tarvik_make_api_pgm(TARVIK* algo) {
    // Allocation failure yields null from nothrow new, which the assertion catches.
    TARVIK_API* const api = new (std::nothrow) TARVIK_API_PGM(algo);
    TARVIK_ASSERT(api);
    return api;
}

// The callback is initialised here, so progress reports and the cancel check work before start.
TARVIK_API_PGM::TARVIK_API_PGM(TARVIK* algo) : TARVIK_API_DATA(algo) { m_callback.init(); }

TARVIK_API_PGM::~TARVIK_API_PGM() {
    // Only an engine this object built is closed and deleted; a borrowed one is left to whoever
    // lent it.
    if (m_japi_engine && m_owns_engine) {
        m_japi_engine->close_zoj_devices(-1);
        delete m_japi_engine;
    }
    m_japi_engine = nullptr;
}

void TARVIK_API_PGM::print_identity() { tarvik_debug_printf(2, "I am TARVIK_API_PGM"); }

u32 TARVIK_API_PGM::get_api_type() { return TARVIK_API_TYPE_PGM; }

TARVIK_API_CALLBACK* TARVIK_API_PGM::get_callback() { return &m_callback; }

void TARVIK_API_PGM::set_action_optional_flag(std::string, std::string) {}

bool TARVIK_API_PGM::check_flash_dev_id(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool) { return true; }

void TARVIK_API_PGM::enable_auto_flush() { m_auto_flush = true; }

void TARVIK_API_PGM::disable_auto_flush() { m_auto_flush = false; }

// Must not be called while an engine built by start is owned, or that engine would be lost without
// being closed.
void TARVIK_API_PGM::set_borrowed_japi_engine(JAPI_ENGINE* engine) {
    TARVIK_ASSERT(!m_owns_engine);
    m_japi_engine = engine;
}

// ---------------------------------------------------------------------------------------------
// Errors, the debug log

std::string TARVIK_API_PGM::get_jtag_error_text(ZOJ_ERROR code) const {
    for (const JTAG_ERROR_TEXT& row : jtag_error_texts) {
        if (row.code != code) continue;
        std::string text = row.text;
        // For the chain-in-use and conflict codes the chain service may name the other user; that
        // name is appended when it is non-empty.
        if (code == 36 || code == 43) {
            const char* info = zoj_get_error_info(m_algo->chain_id());
            if (info && *info) text = tarvik_format_text("%s - check %s", row.text, info);
        }
        return text;
    }
    // Codes outside the table still give readable text, e.g. 99 gives "Unknown error code 99".
    return tarvik_format_text("Unknown error code %d", static_cast<int>(code));
}

void TARVIK_API_PGM::post_jtag_error(ZOJ_ERROR code) const {
    post_and_delete(make_ETARVIK_JTAG_ERROR(get_jtag_error_text(code)));
}

bool TARVIK_API_PGM::debug_log_active() const {
    // Logging needs both the debug flag and a file that actually opened, since start may fail to
    // open it.
    return m_algo->debug_log() && m_algo->debug_log_outfp()->is_open();
}

void TARVIK_API_PGM::write_log(const std::string& line) const {
    // Every log write is dropped silently when logging is off, so callers need no checks of their
    // own.
    if (!debug_log_active()) return;
    *m_algo->debug_log_outfp() << line << '\n';
}

void TARVIK_API_PGM::write_log_header() {
    // The element's base name also names the log file start opened, so the header matches that
    // file's name.
    const std::string& base = target_element()->get_base_name();
    write_log("Start at " + util_get_date_time_text());
    write_log("");
    write_log("Design: " + base + ".dsn");
    write_log("Output RBF: " + base + "_pgm_debug_auto.rbf");
    write_log("Output LOG: " + base + "_pgm_debug_auto.txt");
    write_log("");
    write_jtag_information();
}

void TARVIK_API_PGM::write_jtag_information() {
    write_log("JTAG information:");
    const ZOJ_CHAIN chain = m_algo->chain_id();
    // The clock is read under the chain lock; the lock is released on every path that took it.
    const ZOJ_ERROR locked = zoj_lock_chain(chain, CHAIN_LOCK_WAIT_MS);
    if (locked != 0) {
        write_log(tarvik_format_text("\tUnable to lock chain - %d", static_cast<int>(locked)));
    } else {
        u32 hz = 0;
        if (zoj_get_parameter(chain, "JtagClock", &hz) != 0) {
            write_log("\tNot support JtagClock param");
        } else {
            // The clock is shown in the largest unit that divides it: 6000000 gives "6 MHz",
            // 1500000 gives "1500 kHz" and 0 gives "0 Hz".
            u32 shown = hz;
            const char* unit = "";
            if (hz != 0 && hz % 1000000 == 0) {
                shown = hz / 1000000;
                unit = "M";
            } else if (hz != 0 && hz % 1000 == 0) {
                shown = hz / 1000;
                unit = "k";
            }
            write_log(tarvik_format_text("\tJtagClock %u %sHz", shown, unit));
            // Only whole-MHz values are checked, so 7000000 logs the error while 6500000, shown as
            // 6500 kHz, does not.
            if (*unit == 'M' && shown >= 7)
                write_log("Error: JtagClock too fast. Please change to lower frequency: 6M.");
        }
        const ZOJ_ERROR unlocked = zoj_unlock_chain(chain);
        if (unlocked != 0) tarvik_debug_printf(2, "Unable to unlock chain - %d", static_cast<int>(unlocked));
    }
    write_log("");
}

void TARVIK_API_PGM::add_program_chain_record(bool stalled, u32 offset, u32 size) {
    PROGRAM_CHAIN_RECORD record;
    record.stalled = stalled;
    record.offset = offset;
    record.size = size;
    // Records collect for the whole action and are written out by write_program_chain_log at end;
    // start clears them.
    m_program_chain_log.push_back(record);
}

void TARVIK_API_PGM::write_program_chain_log() {
    static const char* const rule = "\t-----------------------------------------------------";
    write_log("");
    write_log("Program chain log:");
    write_log(rule);
    write_log("\tLocation\t4KB Block Index\tAction");
    write_log(rule);
    u32 stalls = 0;
    u32 sends = 0;
    for (const PROGRAM_CHAIN_RECORD& r : m_program_chain_log) {
        if (r.stalled) {
            ++stalls;
            // The block column is the offset over 4 KB: offset 0x3000 is block 3.
            write_log(tarvik_format_text("\t%08X\t%-15d\tstalled", r.offset, static_cast<int>(r.offset >> 12)));
        } else {
            ++sends;
            // Sizes are also shown in whole 4 KB blocks rounded down, e.g. 8192 bytes is 2 blocks
            // and 5000 bytes is 1.
            write_log(tarvik_format_text("\t%08X\t%-15d\tsend %-6d bytes (%-4d 4KB blocks)", r.offset,
                                  static_cast<int>(r.offset >> 12), static_cast<int>(r.size),
                                  static_cast<int>(r.size >> 12)));
        }
    }
    write_log(rule);
    write_log(tarvik_format_text("\tPolling us  : %u", TARVIK_COMMANDS::get_program_polling_us()));
    write_log(tarvik_format_text("\tTotal stall : %u", stalls));
    write_log(tarvik_format_text("\tTotal sent  : %u", sends));
    // m_last_percent is reset to 0 by start and set to 100 only by a successful end.
    write_log(tarvik_format_text("\tProgress %%  : %u", m_last_percent));
}

// ---------------------------------------------------------------------------------------------
// The action and its engine

JAPI_ENGINE* TARVIK_API_PGM::engine() const {
    // Scans and chain checks go through here, so any use outside start and end fails the
    // assertion.
    TARVIK_ASSERT(m_japi_engine);
    return m_japi_engine;
}

bool TARVIK_API_PGM::open_engine() {
    // The argument -1 is the same one the destructor and end pass to close_zoj_devices. Any error
    // is reported, and the result is only whether opening succeeded.
    const ZOJ_ERROR opened = m_japi_engine->open_zoj_devices(-1);
    report_jtag_error(opened);
    return opened == 0;
}

bool TARVIK_API_PGM::start(std::string action_name, i32 pack_style) {
    // start may only follow end or construction: a live engine here would be leaked.
    TARVIK_ASSERT(m_japi_engine == NULL);
    TARVIK_ASSERT(m_algo->elements());

    // Progress and the chain log restart at zero for each action.
    m_callback.report(0);
    m_program_chain_log.clear();
    m_last_percent = 0;

    // One engine serves the whole chain, sized by the element count, while only the target device
    // is set up on it below.
    m_japi_engine = new (std::nothrow) JAPI_ENGINE(action_name.c_str(), m_algo->chain_id(),
                                                   static_cast<u32>(m_algo->elements()->size()),
                                                   static_cast<ZOJ_PACK_STYLE>(pack_style));
    TARVIK_ASSERT(m_japi_engine);
    m_owns_engine = true;
    TARVIK_ELEMENT* const element = TARVIK::get_element(m_algo->elements(), m_algo->device_index());
    // A partially initialised target element has no complete description to drive the engine from.
    TARVIK_ASSERT(element && !element->get_partial_init());

    m_japi_engine->setup_element(m_algo->device_index(), element->get_user_family_type(), 0);
    // The engine is opened before the log file, so start's result reflects only the open, even if
    // the log cannot be created.
    const bool result = open_engine();

    if (m_algo->debug_log()) {
        std::korvel_ofstream* const log = m_algo->debug_log_outfp();
        log->open_private(element->get_base_name() + "_pgm_debug_auto.txt", std::ios_base::out);
        if (log->is_open())
            write_log_header();
        else
            tarvik_debug_printf(2, "pgm_debug_auto.* files are not generated because you don't have access right to "
                                   "current directory.");
    }
    return result;
}

bool TARVIK_API_PGM::end(bool success) {
    // Only a successful action reports 100%; a failed one leaves progress where it stopped.
    if (success) {
        m_callback.report(100);
        m_last_percent = 100;
    }
    if (m_japi_engine && m_owns_engine) {
        m_japi_engine->close_zoj_devices(-1);
        delete m_japi_engine;
    }
    // Cleared even for a borrowed engine, so the next start's assertion holds either way.
    m_japi_engine = nullptr;
    m_owns_engine = false;

    // The chain log and the trailer are written after the engine is closed, then the file is
    // closed so later writes are dropped.
    if (debug_log_active()) {
        write_program_chain_log();
        write_log("");
        write_log("End at " + util_get_date_time_text());
        m_algo->debug_log_outfp()->close();
    }
    return true;
}

bool TARVIK_API_PGM::rebuild_engine() {
    const u32 device_index = m_algo->device_index();
    TARVIK_ELEMENT* const element = target_element();
    if (m_owns_engine) {
        // The name is copied before delete, since it came from the engine being destroyed.
        const std::string apps_name = m_japi_engine->get_apps_name();
        delete m_japi_engine;
        m_japi_engine = nullptr;
        // The new engine is built for the current element count, so it follows any insert or
        // remove refresh_jtag_chain made.
        m_japi_engine = new (std::nothrow)
            JAPI_ENGINE(apps_name.c_str(), m_algo->chain_id(), static_cast<u32>(m_algo->elements()->size()), 2);
        TARVIK_ASSERT(m_japi_engine);
    }
    // A borrowed engine is its lender's to replace: it is only bound anew.
    m_japi_engine->setup_element(device_index, element->get_user_family_type(), 0);
    // Either way the engine is reopened; a failed open is reported and returned.
    return open_engine();
}

// ---------------------------------------------------------------------------------------------
// Scans

const PGMDEV_JTAG_INSTR* TARVIK_API_PGM::instruction(u32 element_index, u32 instr_index) const {
    // Both lookups are asserted: a missing element or instruction is a programming error here, not
    // a runtime failure.
    TARVIK_ELEMENT* const element = TARVIK::get_element(m_algo->elements(), element_index);
    TARVIK_ASSERT(element);
    const PGMDEV_JTAG_INSTR* const entry = element->get_jtag_instr_entry(instr_index);
    TARVIK_ASSERT(entry != NULL);
    return entry;
}

bool TARVIK_API_PGM::flush_engine() {
    // Runs whatever IR and DR shifts are queued; errors are reported as well as returned.
    const ZOJ_ERROR flushed = engine()->flush();
    report_jtag_error(flushed);
    return flushed == 0;
}

bool TARVIK_API_PGM::set_qv_sim(QV_SIM* sim) {
    // The simulator can only be chosen before an engine exists, so one action never mixes hardware
    // and simulated scans.
    if (m_japi_engine) return false;
    m_qv_sim = sim;
    return true;
}

void TARVIK_API_PGM::engine_delay(u32 microseconds) {
    // Delays are skipped entirely under simulation, so timing waits cost nothing there.
    if (m_qv_sim) return;
    report_jtag_error(engine()->delay(microseconds));
}

bool TARVIK_API_PGM::scan(bool do_ir, bool do_dr, u32 ir_run_test, u32 dr_run_test, u32 instr_index, u32 dr_length,
                          const u8* write_data, u32 write_length, u8* read_data, u32 read_length, u32 word_count,
                          bool wipe_written) {
    if (m_qv_sim) {
        // A word_count of 0 or 1 means one group, so a 13-bit read with word_count 4 clears 2 * 4
        // = 8 bytes.
        const size_t groups = word_count > 1 ? word_count : 1;
        if (read_data && read_length != 0) std::memset(read_data, 0, bytes_for(read_length) * groups);
        return m_qv_sim->scan_chain(do_ir, do_dr, instr_index, dr_length, write_data, write_length, read_data,
                                    read_length, word_count);
    }
    // Wraps the caller's bytes as a fill function; with no write data the buffer is zero-filled
    // instead.
    const auto fill = [write_data](u8* data, size_t n) {
        if (write_data)
            std::memcpy(data, write_data, n);
        else
            std::memset(data, 0, n);
    };
    return scan_filled(do_ir, do_dr, ir_run_test, dr_run_test, instr_index, dr_length, fill, write_length, read_data,
                       read_length, word_count, wipe_written);
}

bool TARVIK_API_PGM::scan_filled(bool do_ir, bool do_dr, u32 ir_run_test, u32 dr_run_test, u32 instr_index,
                                 u32 dr_length, TARVIK_FILL_REF fill, u32 write_length,
                                 u8* read_data, u32 read_length, u32 word_count, bool wipe_written) {
    const size_t groups = word_count > 1 ? word_count : 1;
    if (m_qv_sim) {
        // Under simulation the fill runs into a local buffer, and scan is called with it; scan,
        // seeing the simulator set, does not come back here.
        std::vector<u8> written(write_length != 0 ? bytes_for(write_length) * groups : 0);
        if (!written.empty()) fill(written.data(), written.size());
        const bool ok = scan(do_ir, do_dr, ir_run_test, dr_run_test, instr_index, dr_length,
                             written.empty() ? nullptr : written.data(), write_length, read_data, read_length,
                             word_count);
        // The local copy is wiped as the engine buffer is below, since fill may have produced key
        // bytes.
        if (wipe_written && !written.empty()) TARVIK_UTIL::wipe(written.data(), written.size());
        return ok;
    }
    JAPI_ENGINE* const e = engine();
    const u32 device = m_algo->device_index();

    // Scans here always address the target device; check_idcode is the one place that queues other
    // positions.
    const PGMDEV_JTAG_INSTR* const entry = instruction(device, instr_index);
    e->set_instruction(entry->ir_length, entry->opcode, device);
    e->set_dr_access(dr_length, write_length, read_length, device, word_count);
    u8* written = nullptr;
    const size_t written_bytes = write_length != 0 ? bytes_for(write_length) * groups : 0;
    if (write_length != 0) {
        // The fill writes straight into the engine's DR buffer for the device, sized from
        // write_length and word_count.
        u8* const data = e->get_element_write_dr_data(device);
        TARVIK_ASSERT(data);
        fill(data, written_bytes);
        written = data;
    }

    bool ok = true;
    if (do_ir) {
        // The DR shift is queued only if the IR shift was accepted, so data never follows a failed
        // instruction.
        const ZOJ_ERROR sent = e->send_instruction(ir_run_test, device, false);
        report_jtag_error(sent);
        ok = sent == 0;
    }
    if (do_dr && ok) {
        const ZOJ_ERROR sent = e->send_dr(dr_run_test, device);
        report_jtag_error(sent);
        ok = sent == 0;
    }
    // Captured bits exist only once the queue has run: a scan that reads flushes even while
    // scans are otherwise queued.
    if (ok && (m_auto_flush || read_data || (wipe_written && written))) ok = flush_engine();
    // The engine keeps its buffer after the scan: bytes that may be a key do not stay in it.
    if (wipe_written && written) TARVIK_UTIL::wipe(written, written_bytes);

    // Captured bytes are copied after the flush; with no capture buffer from the engine the caller
    // gets zeros rather than stale data.
    if (read_data && read_length != 0) {
        const size_t n = bytes_for(read_length) * groups;
        const u8* const captured = e->get_element_read_dr_data(device);
        if (captured)
            std::memcpy(read_data, captured, n);
        else
            std::memset(read_data, 0, n);
    }
    return ok;
}

bool TARVIK_API_PGM::access_ir(u32 instruction_index, u32, u32 run_test_cycles) {
    // IR only: no DR is shifted and the length argument is ignored; without auto flush the shift
    // may stay queued.
    return scan(true, false, run_test_cycles, 0, instruction_index, 0, nullptr, 0, nullptr, 0, 0);
}

bool TARVIK_API_PGM::access_dr(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 n_bits,
                               u32 run_test_cycles, TARVIK_PARAM* capture_result) {
    TARVIK_ASSERT(update);
    // Compare and capture buffers are read byte by byte, so their size is n_bits rounded up, e.g.
    // 12 bits gives 2 bytes.
    const size_t n_bytes = bytes_for(n_bits);
    const bool compare = expected && mask;
    std::unique_ptr<u8[]> drcapture;
    // A comparison needs captured bits even when the caller did not ask for them, so a zeroed
    // buffer is borrowed for the scan.
    if (compare && !capture) {
        drcapture.reset(tarvik_alloc_zeroed(n_bytes > 0 ? n_bytes : 1));
        TARVIK_ASSERT(drcapture);
        capture = drcapture.get();
    }
    const bool scanned =
        scan(false, true, 0, run_test_cycles, JAPI_INSTR_BYPASS, n_bits, update, n_bits, capture, n_bits, 0);
    bool outcome = scanned;
    if (scanned && compare) {
        for (size_t i = 0; i < n_bytes; ++i) {
            // Only bits set in the mask count: capture 0x35 and expected 0x05 under mask 0x0F both
            // give 0x05, so that byte matches.
            if ((capture[i] & mask[i]) != (expected[i] & mask[i])) {
                outcome = false;
                break;
            }
        }
    }
    // A scan that did not happen compared nothing: the caller hears of it even when it asked for
    // the comparison in a parameter, so that a broken chain cannot pass as a mismatch and let
    // the algorithm run on.
    if (!scanned) {
        if (capture_result) deliver(false, capture_result);
        return false;
    }
    return deliver(outcome, capture_result);
}

bool TARVIK_API_PGM::wait_us(u32 microseconds) {
    // A zero wait queues nothing. Errors from the delay are reported, yet the result is always
    // true.
    if (microseconds == 0) return true;
    engine_delay(microseconds);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Identity and chain checks

bool TARVIK_API_PGM::check_idcode(u32 device_index, TARVIK_PARAM* expected_ids, TARVIK_PARAM* masks,
                                  TARVIK_PARAM* use_subdeviceid, bool expect_match,
                                  std::vector<std::string>* found_codes, TARVIK_PARAM* capture_result) {
    // The subdevice instruction is used only when the parameter is a bool that is true; anything
    // else reads the plain IDCODE.
    const bool subdevice = use_subdeviceid && use_subdeviceid->is_bool() && use_subdeviceid->get_bool();
    const u32 instr_index = subdevice ? JAPI_INSTR_SUBDEVICEID : JAPI_INSTR_IDCODE;
    const bool all = device_index == ALL_DEVICES;
    std::vector<TARVIK_ELEMENT*>* const elements = m_algo->elements();
    TARVIK_ASSERT(elements);
    JAPI_ENGINE* const e = engine();
    const u32 target = m_algo->device_index();

    // The elements whose identity this check reads, by chain position.
    for (const TARVIK_ELEMENT* element : *elements) TARVIK_ASSERT(element);
    std::vector<TARVIK_ELEMENT*> checked;
    // In all-devices mode elements without the instruction are skipped rather than failing the
    // check.
    if (all) {
        for (TARVIK_ELEMENT* element : *elements)
            if (element->get_jtag_instr_entry(instr_index)) checked.push_back(element);
    } else {
        TARVIK_ASSERT(TARVIK::get_element(elements, device_index));
        for (TARVIK_ELEMENT* element : *elements)
            if (element->get_position() == device_index) checked.push_back(element);
    }
    for (TARVIK_ELEMENT* element : checked) {
        const PGMDEV_JTAG_INSTR* const entry = element->get_jtag_instr_entry(instr_index);
        TARVIK_ASSERT(entry != NULL);
        // Each checked element gets its own instruction and a 32-bit capture at its own position,
        // so a single send covers them all.
        e->set_instruction(entry->ir_length, entry->opcode, element->get_position());
        e->set_dr_access(32, 0, 32, element->get_position(), 0);
    }
    bool scanned = true;
    // A braced list evaluates its items left to right, so IR, DR and flush always run in that
    // order and all three run even if one fails.
    for (const ZOJ_ERROR result : {e->send_instruction(16, target, false), e->send_dr(1, target), e->flush()}) {
        report_jtag_error(result);
        if (result != 0) scanned = false;
    }
    // A code that was never read is neither the device's identity nor proof of another: a check
    // that expects a mismatch must not pass on a broken chain, whichever way it answers.
    if (!scanned || checked.empty()) {
        if (capture_result) deliver(false, capture_result);
        return false;
    }

    // A non-empty expected list takes the place of the element's own JTAG info for every checked
    // element.
    const bool has_list =
        expected_ids && expected_ids->is_dword_list() && !expected_ids->get_value_list()->empty();
    // Nothing checked is no proof of identity.
    bool match = false;
    for (TARVIK_ELEMENT* element : checked) {
        const u32 position = element->get_position();
        const u8* const captured = e->get_element_read_dr_data(position);
        if (!captured) {
            match = false;
            break;
        }
        // The first 4 captured bytes, read little-endian, are the code.
        const u32 code = TARVIK_UTIL::read_le32(captured);
        const std::string code_text = tarvik_format_text("%08X", code);
        if (found_codes) found_codes->push_back(code_text);
        std::string expected_text;
        if (has_list) {
            match = match_id_list(code, expected_ids, masks);
            expected_text = tarvik_format_text("%08X", expected_ids->get_value_list()->front().m_value);
        } else {
            TARVIK_JTAG_INFO* const info = element->get_jtag_info();
            match = info->compare_idcode(code, subdevice);
            expected_text = tarvik_format_text("%08X", info->idcode(0, subdevice).value);
        }
        // The debug log numbers devices from 1, so position 0 is shown as Device 1.
        const char* const kind = subdevice ? "SUBDEVICEID" : "ID";
        if (match) {
            tarvik_debug_printf(2, "Device %d %s Code %s success", static_cast<int>(position + 1), kind,
                                code_text.c_str());
        } else {
            tarvik_debug_printf(2, "Device %d %s Code %s (Expected ID %s) fail", static_cast<int>(position + 1), kind,
                                code_text.c_str(), expected_text.c_str());
            // The first mismatch ends the loop, so found_codes holds codes only up to that device.
            break;
        }
    }
    // expect_match inverts the check: a mismatch found while a mismatch was expected delivers
    // success.
    return deliver(match == expect_match, capture_result);
}

bool TARVIK_API_PGM::read_chain(std::vector<ZOJ_DEVICE>& devices, const char* read_error) {
    const ZOJ_CHAIN chain = m_algo->chain_id();
    const ZOJ_ERROR locked = zoj_lock_chain(chain, CHAIN_LOCK_WAIT_MS);
    if (locked != 0) {
        report_jtag_error(locked);
        return false;
    }
    // A scan must succeed before the chain is read; the first read asks only for the count, with
    // no buffer.
    ZOJ_ERROR read = zoj_scan_device_chain(chain);
    u32 count = 0;
    if (read == 0) {
        read = zoj_read_device_chain(chain, &count, nullptr, true);
        // This error is tolerated on the counting read, which has no buffer to overflow.
        if (read == ZOJ_ERROR_TOO_MANY_DEVICES) read = 0;
    }
    devices.clear();
    if (read == 0 && count != 0) {
        // Second read fills the list; the count it returns may trim the vector.
        devices.assign(count, ZOJ_DEVICE());
        read = zoj_read_device_chain(chain, &count, devices.data(), true);
        if (read == 0) devices.resize(count);
    }
    // The chain is unlocked on every path after the lock; a read error wins over an unlock error
    // in what is reported.
    if (read != 0) tarvik_debug_printf(2, "%s", read_error);
    const ZOJ_ERROR unlocked = zoj_unlock_chain(chain);
    if (read != 0) {
        report_jtag_error(read);
        return false;
    }
    if (unlocked != 0) {
        report_jtag_error(unlocked);
        return false;
    }
    return true;
}

bool TARVIK_API_PGM::check_jtag_chain(std::string* message) {
    if (message) message->clear();
    JAPI_ENGINE* const e = engine();
    // The engine's devices are closed before the chain is read and are reopened only by
    // rebuild_engine below.
    report_jtag_error(e->close_zoj_devices(-1));

    std::vector<ZOJ_DEVICE> devices;
    if (!read_chain(devices, "check_jtag_chain error reading device chain")) return false;

    const u32 expected_count = e->get_device_count();
    const u32 found_count = static_cast<u32>(devices.size());
    bool matched = true;
    std::string text;
    // The count is compared first; positions are compared only when the counts agree, and the
    // first differing position sets the message.
    if (found_count != expected_count) {
        matched = false;
        text = tarvik_format_text("The device chain in Programmer does not match physical device chain. Expected %d "
                           "device(s) but found %d device(s). Select Auto Detect to detect the physical device chain.",
                           static_cast<int>(expected_count), static_cast<int>(found_count));
    } else {
        for (u32 i = 0; i < found_count && matched; ++i) {
            TARVIK_ELEMENT* const element = TARVIK::get_element(m_algo->elements(), i);
            TARVIK_ASSERT(element);
            const u32 expected = expected_idcode(element);
            const u32 found = devices[i].idcode;
            if (!idcode_matches(element, found)) {
                matched = false;
                text = tarvik_format_text("The device chain in Programmer does not match physical device chain. Expected "
                                   "JTAG ID code 0x%08X for device %d, but found JTAG ID code 0x%08X.",
                                   expected, static_cast<int>(i + 1), found);
            }
        }
    }
    if (message) *message = text;
    // The engine is rebuilt even on a mismatch, so the action can go on after the caller shows the
    // message.
    const bool rebuilt = rebuild_engine();
    return matched && rebuilt;
}

bool TARVIK_API_PGM::refresh_jtag_chain(bool no_insert) {
    JAPI_ENGINE* const e = engine();
    report_jtag_error(e->close_zoj_devices(-1));

    std::vector<ZOJ_DEVICE> devices;
    if (!read_chain(devices, "Error reading device chain")) {
        // A failed chain read still reopens the engine closed above, so later scans have one to
        // use.
        open_engine();
        return false;
    }

    std::vector<TARVIK_ELEMENT*>* const elements = m_algo->elements();
    const u32 count = e->get_device_count();
    const u32 found = static_cast<u32>(devices.size());
    const u32 index = m_algo->device_index();
    // The change is guessed from the count alone; only the target found where the guess puts it
    // confirms it. Otherwise the action would go on with another device in the target's place.
    TARVIK_ELEMENT* const target = TARVIK::get_element(elements, index);
    TARVIK_ASSERT(target);
    const auto target_at = [&](u32 position) {
        if (position < found && idcode_matches(target, devices[position].idcode)) return true;
        tarvik_debug_printf(2, "refresh_jtag_chain: the device at index %d is not the target",
                            static_cast<int>(position));
        return false;
    };
    u32 new_index = index;
    bool followed = true;
    bool changed = false;
    // Equal counts: the target must still sit at its index.
    if (found == count) {
        // Nothing moved.
        followed = target_at(index);
    } else if (found + 1 == count) {
        // The device that went away sat before the target; with the target first there is none.
        new_index = index - 1;
        followed = index > 0 && target_at(new_index) && TARVIK::remove_element(elements, new_index);
        changed = followed;
    } else if (found == count + 1) {
        if (no_insert) {
            tarvik_debug_printf(2, "Not allow to refresh japi engine because there is new jtag node inserted.");
            followed = false;
        } else {
            // One more device, e.g. count 2, found 3, index 1: the new device is taken at index 1,
            // inserted before the target, and the target moves to 2.
            const ZOJ_DEVICE& plugged = devices[index];
            new_index = index + 1;
            followed = target_at(new_index) &&
                       TARVIK::insert_element(elements, plugged.name ? plugged.name : "", plugged.idcode,
                                              plugged.ir_length, index);
            changed = followed;
        }
    } else {
        tarvik_debug_printf(2, "Unknown device chain changed");
        followed = false;
    }
    if (!followed) {
        // The physical chain is the user's: a change that cannot be followed is a chain mismatch.
        report_jtag_error(ZOJ_ERROR_DEVICE_MISMATCH);
        open_engine();
        return false;
    }

    tarvik_debug_printf(2, "refresh_jtag_chain device count %d -> %d, device index %d -> %d", static_cast<int>(count),
                        static_cast<int>(found), static_cast<int>(index), static_cast<int>(new_index));
    m_algo->set_device_index(new_index);
    // An engine built for the old list would address the wrong device.
    if (!no_insert || changed) return rebuild_engine();
    return open_engine();
}

// ---------------------------------------------------------------------------------------------
// Messages and progress

void TARVIK_API_PGM::print_msg(bool value, bool print_when, u32 msg_id, std::string text, TARVIK_PARAM*, bool) {
    // Prints only when the tested value equals print_when, so a caller can print on either
    // outcome.
    if (value != print_when) return;
    // Messages number devices from 1, so device index 0 is reported as device 1.
    const u32 device = m_algo->device_index() + 1;

    switch (msg_id) {
    case 18941: {
        // The expected code is the first one in the target's JTAG info, while text carries the
        // code that was found.
        const std::string expected = tarvik_format_text("%08X", target_element()->get_jtag_info()->idcode(0, false).value);
        post_and_delete(make_ETARVIK_DEVICE_IDCODE_ERROR(device, expected, text));
        write_log(tarvik_format_text("Error: Expected JTAG ID code %s for device %d, but found JTAG ID code %s.",
                              expected.c_str(), static_cast<int>(device), text.c_str()));
        return;
    }
    case 18944:
        // Accepted from the engines and shown by none of them.
        return;
    case 19083: {
        MSG_O* const prompt = make_OTARVIK_DETECT_UNFUSED_DEVICE();
        TARVIK_ASSERT(prompt);
        prompt->prompt(nullptr);
        delete prompt;
        write_log("Warning: Detected unfused device");
        return;
    }
    case 19119: {
        // The size is the element's bv size in whole mebi-units, e.g. 33554432 shows as "32Mb".
        const std::string size = tarvik_format_text("%dMb", static_cast<int>(target_element()->get_bv_size() >> 20));
        post_and_delete(make_ETARVIK_IMAGE_SIZE_MISMATCH(size, text));
        write_log(tarvik_format_text("Error: Flash image file (%s) is too large for the flash %s", size.c_str(),
                              text.c_str()));
        return;
    }
    default: break;
    }

    for (const PRINT_MSG_ROW& row : print_msg_rows) {
        if (row.id != msg_id) continue;
        switch (row.args) {
        // The message arguments follow the row's args in the same order as its log format.
        case PRINT_MSG_NONE: post_and_delete(tarvik_make_msg(msg_id, {})); break;
        case PRINT_MSG_DEVICE: post_and_delete(tarvik_make_msg(msg_id, {device})); break;
        case PRINT_MSG_TEXT: post_and_delete(tarvik_make_msg(msg_id, {text})); break;
        case PRINT_MSG_TEXT_DEVICE: post_and_delete(tarvik_make_msg(msg_id, {text, device})); break;
        }
        write_log(print_msg_log_line(row, text, device));
        return;
    }
    TARVIK_INTERNAL_ERROR("Found unsupported MSG ID in print_msg: %d", static_cast<int>(msg_id));
}

void TARVIK_API_PGM::print_text(std::string text) { tarvik_debug_printf(2, "%s", text.c_str()); }

bool TARVIK_API_PGM::print_progress(bool finished, TARVIK_PARAM* total, TARVIK_PARAM* start,
                                    TARVIK_PARAM* progress_curr, TARVIK_PARAM*, TARVIK_PARAM*) {
    if (finished) {
        // A finished call reports 100 without reading any of the parameters.
        m_callback.report(100);
    } else {
        TARVIK_ASSERT(total && total->is_dword());
        TARVIK_ASSERT(start && start->is_dword());
        TARVIK_ASSERT(progress_curr && progress_curr->is_dword());
        const u64 all = total->get_dword();
        const u64 first = start->get_dword();
        const u64 current = progress_curr->get_dword();
        // An empty range has no percentage; a position outside the range shows as its nearer end.
        if (all != 0) {
            // A position before start counts as 0: total 200, start 50 and current 150 give 100 *
            // 100 / 200 = 50%, while a position past the range caps at 100.
            const u64 done = current > first ? current - first : 0;
            const u64 percent = done * 100 / all;
            m_callback.report(static_cast<u32>(percent > 100 ? 100 : percent));
        }
    }
    // Returning false tells the caller the user cancelled, whether or not a percentage was
    // reported.
    return !m_callback.is_cancelled();
}
