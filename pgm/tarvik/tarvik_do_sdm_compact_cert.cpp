/*
 * Sends an element's compact certificate to an SDM device and, when asked, reads the chip id and
 * device identity back into the element's trace-log packets. execute runs program and then examine
 * according to the element's flags. program builds one certificate command from the element's
 * bitstream and sends it through the SEND_PACKET parameter list; on a refusal, decode_cert_error
 * turns the captured answer into a message. examine chains two reads that each append one
 * trace-log packet, using the element and packet list that execute caches in members.
 */
#include "tarvik_do_sdm_compact_cert.h"

#include <memory>

#include "prg_shared.h"
#include "tarvik_do_shared.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_response_decoder.h"

TARVIK_MEM_CATEGORY

namespace {

// Command code of the single certificate command that program builds.
constexpr u32 CERTIFICATE = 0x0B;
// Written into the SEND_PACKET list's timeout entry before each certificate send: one second.
constexpr u32 PACKET_TIMEOUT_US = 1000000;
// The most words a command header's 11-bit length field can announce.
constexpr u32 TARVIK_SDM_LENGTH_MAX = 0x7FF;
// The entries of the SEND_PACKET list.
enum { SEND_TIMEOUT = 0, SEND_COMMANDS, SEND_RESPONSES };

// The device's reason for refusing a certificate, by its error word; empty for none to show.
std::string cert_error_text(u32 code) {
    // Words outside the listed ones get the length-mismatch text. 0xF00B gives an empty text,
    // which decode_cert_error leaves unprinted.
    switch (code) {
    case 0xF001: return "invalid RMA certificate header.";
    case 0xF002: return "invalid device state.";
    case 0xF003: return "blow RMA counter fuses.";
    case 0xF004: return "RMA certificate device unique ID doesn't match with the device.";
    case 0xF005: return "incorrect RMA certificate number of device unique.";
    case 0xF006: return "unable to retrieve device identity.";
    case 0xF007: return "RMA certificate device identity doesn't match with the device.";
    case 0xF008: return "incorrect RMA certificate flag.";
    case 0xF009: return "incorrect RMA certificate RMA counter value.";
    case 0xF00A: return "RMA certificate authentication.";
    case 0xF00B: return std::string();
    default: return "Response length is mismatch with expected length.";
    }
}

}  // namespace

// The engine type argument is accepted but not used; the back-end is attached at once with the
// caller's progress callback, cancel flag, clock and output stream.
TARVIK_DO_SDM_COMPACT_CERT::TARVIK_DO_SDM_COMPACT_CERT(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                                       ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type,
                                                       PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                                                       std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
}

// The back-end goes with the base; the capture chains with the metadata's parameters.
TARVIK_DO_SDM_COMPACT_CERT::~TARVIK_DO_SDM_COMPACT_CERT() = default;

// TARVIK_INTERNAL_ERROR never returns, so the missing return statement is never reached.
bool TARVIK_DO_SDM_COMPACT_CERT::do_func(std::string, std::vector<TARVIK_PARAM*>) {
    TARVIK_INTERNAL_ERROR("%s", "Shouldn't call do_func in this algo");
}

bool TARVIK_DO_SDM_COMPACT_CERT::init() {
    // The flush result is held and returned only after both parameters are allocated, so they are
    // added even when the flush fails.
    const bool r = tarvik_init_by_flush(*this, "SDM_COMPACT_CERT", 2, nullptr);
    // The constant pair the host's procedures for this action expect among the algorithm's
    // parameters, whatever the sync-up gave.
    TARVIK_PARAM::alloc_bool(this, true, true, "");
    TARVIK_PARAM::alloc_bool(this, false, true, "");
    return r;
}

void TARVIK_DO_SDM_COMPACT_CERT::terminate(bool result) { tarvik_terminate(*this, result); }

bool TARVIK_DO_SDM_COMPACT_CERT::execute() {
    // Caches the element and its trace-log packet list for program, examine and the two add_
    // helpers. The assertion requires at least one of the examine and program flags.
    TARVIK_ELEMENT* const element = TARVIK::get_element(m_elements, m_device_index);
    TARVIK_ASSERT(element);
    TARVIK_ASSERT((element->get_flags() & TARVIK_DB_F_OP_EXAMINE || element->get_flags() & TARVIK_DB_F_OP_PROGRAM));
    m_element = element;
    m_packets = m_element->get_trace_log_packet_list();

    bool r = true;
    // A failed program returns false at once, so a refused certificate also skips the examine.
    if (m_element->get_flags() & TARVIK_DB_F_OP_PROGRAM) {
        m_api->print_msg(true, true, ITARVIK_PERFORMING_PROGRAM, "compact certificate");
        r = program();
        if (!r) return false;
    }
    // With only the program flag set, the run ends here with r, which is always true at this
    // point.
    if ((m_element->get_flags() & TARVIK_DB_F_OP_EXAMINE) == 0) return r;
    // What the device answers goes into the element: the writers have nowhere to put it, and the
    // database offers the examine on the hardware back-end only.
    if (m_api->get_api_type() != TARVIK_API_TYPE_PGM) {
        tarvik_debug_printf(2, "TARVIK_DO_SDM_COMPACT_CERT examine: on the hardware back-end only");
        return r;
    }
    m_api->print_msg(r, true, ITARVIK_PERFORMING_EXAMINE, "compact certificate");
    return examine();
}

bool TARVIK_DO_SDM_COMPACT_CERT::program() {
    tarvik_debug_printf(2, "TARVIK_DO_SDM_COMPACT_CERT program");
    const u8* const bv = m_element->get_bv();
    const u32 bv_size = m_element->get_bv_size();
    // The bitstream is taken as whole 32-bit words. The second check requires bv_size/4 + 1 <=
    // 0x7FF, so the largest accepted size is 8184 bytes: 2046 words plus the fusing word gives
    // 2047.
    TARVIK_ASSERT(bv != nullptr && bv_size % 4 == 0);
    // A longer certificate would spill into the header's other fields.
    TARVIK_ASSERT(bv_size / 4 + 1 <= TARVIK_SDM_LENGTH_MAX);
    const u32 n = bv_size / 4;

    // The switch is read on every program call and defaults to false when absent.
    const bool virtual_fusing = PRG_SHARED_INI::get_encrypted_boolean(VIRTUAL_FUSING_SWITCH, false, false);
    tarvik_debug_printf(2, virtual_fusing ? "Enable virtual fusing for certificate command"
                                          : "Enable physical fusing for certificate command");
    // Worked example: an 8-byte certificate gives n = 2 and words = {fusing word, dword at bv,
    // dword at bv+4}, announced as length 3 in the command header.
    std::vector<u32> words;
    words.reserve(size_t(n) + 1);
    words.push_back(virtual_fusing ? FUSING_VIRTUAL : FUSING_PHYSICAL);
    for (u32 i = 0; i < n; ++i) words.push_back(PRG_SHARED::get_dword(bv + 4 * i));

    const std::vector<TARVIK_PARAM*> send_pl = get_api_param_list(this, "SEND_PACKET");
    // The list is indexed by the enum above: timeout, commands, responses.
    TARVIK_ASSERT(send_pl.size() == 3);
    TARVIK_PARAM* const commands = send_pl.at(SEND_COMMANDS);
    TARVIK_PARAM* const responses = send_pl.at(SEND_RESPONSES);
    std::vector<TARVIK_SDM_COMMAND>* const cmds = commands->get_commands()->get_cmd_list();
    // Both lists are cleared so that only this command and this response go out, whatever an
    // earlier run left in them.
    cmds->clear();
    cmds->emplace_back(0, 0, n + 1, CERTIFICATE, TARVIK_SDM_CTRL_MORE, &words);
    std::vector<TARVIK_SDM_RESPONSE>* const resps = responses->get_responses()->get_resp_list();
    resps->clear();
    // One response entry with no expected words.
    resps->emplace_back(0, 0, 0, 0, static_cast<const std::vector<TARVIK_SDM_SCAN_WORD>*>(nullptr));

    // The responses object stays with the unique_ptr until alloc_responses has returned. It is
    // then released, and captured keeps a read-only pointer that decode_cert_error uses after the
    // send.
    std::unique_ptr<TARVIK_RESPONSES> capture(new TARVIK_RESPONSES(32));
    TARVIK_PARAM* const capture_resps_param = TARVIK_PARAM::alloc_responses(this, capture.get(), false);
    if (!capture_resps_param) TARVIK_INTERNAL_ERROR("%s", "capture_resps_param");
    const TARVIK_RESPONSES* const captured = capture.release();

    send_pl.at(SEND_TIMEOUT)->set_dword(PACKET_TIMEOUT_US, 0);
    // Built as records: the writers print them as literal data only while they are static.
    const bool commands_static = commands->is_static(), responses_static = responses->is_static();
    commands->set_static(true);
    responses->set_static(true);
    // The earlier static flags are restored after the send, whether it succeeded or not.
    const bool ok = m_api->send_packet(send_pl, capture_resps_param, nullptr, false);
    commands->set_static(commands_static);
    responses->set_static(responses_static);
    if (ok) return true;
    decode_cert_error(ETARVIK_DEVICE_PROGRAM_ERROR, captured);
    return false;
}

// Reads only the first captured response. Exactly two words means the second is the device's error
// word: for example, 0xF004 prints the unique-ID mismatch text. Any other non-empty count prints
// "unknown error.", and an empty word list prints nothing.
void TARVIK_DO_SDM_COMPACT_CERT::decode_cert_error(TARVIK_MSG_ID msg_id, const TARVIK_RESPONSES* responses) {
    TARVIK_ASSERT(responses);
    // A device that did not answer (time-out, failed scan) has no reason to show; the false
    // result reports the failure.
    if (responses->get_resp_list()->empty()) return;
    const std::vector<TARVIK_SDM_SCAN_WORD>* const words = responses->get_resp_list()->front().get_words();
    std::string text;
    if (words->size() == 2)
        text = cert_error_text(words->at(1).get_word());
    else if (!words->empty())
        text = "unknown error.";
    if (!text.empty()) m_api->print_msg(false, false, msg_id, text);
}

bool TARVIK_DO_SDM_COMPACT_CERT::examine() {
    tarvik_debug_printf(2, "TARVIK_DO_SDM_COMPACT_CERT examine");
    // Short-circuits: a failed chip-id read skips the device identity read.
    return add_chipid() && add_device_identity();
}

bool TARVIK_DO_SDM_COMPACT_CERT::add_chipid() {
    tarvik_debug_printf(2, "add_chipid ...");
    const TARVIK_RESPONSES* captured = nullptr;
    // tarvik_sdm_read fills captured. On failure no packet is added, and false ends the examine.
    if (!tarvik_sdm_read(*this, TARVIK_SDM_COMMAND_CODE_GET_CHIPID, {}, 8, &captured)) return false;
    return tarvik_add_response_packet(m_packets, TARVIK_TRACE_LOG_PACKET_TYPE_CHIP_ID, captured);
}

bool TARVIK_DO_SDM_COMPACT_CERT::add_device_identity() {
    tarvik_debug_printf(2, "add_device_identity ...");
    const TARVIK_RESPONSES* captured = nullptr;
    if (!tarvik_sdm_read(*this, TARVIK_SDM_COMMAND_CODE_GET_DEVICE_IDENTITY, {}, 16, &captured)) return false;
    return tarvik_add_response_packet(m_packets, TARVIK_TRACE_LOG_PACKET_TYPE_DEVICE_IDENTITY, captured);
}
