/*
 * Examines a device's PUF through the SDM mailbox, choosing the work by the engine type. For
 * TARVIK_ENGINE_TYPE_PUF it sends GET_PUF_DATA with the PUF type and stores the answer as the
 * element's read-back. For TARVIK_ENGINE_TYPE_PUF_WKEY it sends the element's certificate with
 * CERTIFICATE and stores the wrapped key the same way. Both paths build the one SEND_PACKET
 * command and share read_into_element, which captures into the chain that init allocates. That
 * chain is wiped before and after every send and in the destructor, so init must run before
 * execute. On a failed send, the word that broke the compare is turned into the device's error
 * text.
 */
#include "tarvik_do_sdm_puf.h"

#include <cstdio>
#include <memory>

#include "cmx_settings.h"
#include "prg_shared.h"
#include "tarvik_do_shared.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

namespace {

constexpr u32 GET_PUF_DATA = 0xC9;
constexpr u32 CERTIFICATE = 0x0B;
// Written into the SEND_TIMEOUT entry before every send.
constexpr u32 PACKET_TIMEOUT_US = 1000000;
// Size given to the capture chain built in init.
constexpr u32 CAPTURE_WORDS = 570;
// The most words a command header's 11-bit length field can announce.
constexpr u32 TARVIK_SDM_LENGTH_MAX = 0x7FF;
// The entries of the SEND_PACKET list.
enum { SEND_TIMEOUT = 0, SEND_COMMANDS, SEND_RESPONSES };

// Fallback for codes missing from both tables; the text with its eight hex digits fits the 96-byte
// buffer, and snprintf would cut a longer one.
std::string unknown_code_text(u32 code) {
    char text[96];
    std::snprintf(text, sizeof text, "Response length is mismatch with expected length with unknown error code 0x%08X",
                  code);
    return text;
}

// Texts for error codes in a GET_PUF_DATA answer.
std::string puf_data_error_text(u32 code) {
    switch (code) {
    case 0x80: return "Failed to access PUF. Ensure PUF enrollment is performs immediately after device power-cycle.";
    case 0x81: return "PUF enrollment disabled.";
    case 0x82: return "Failed to enroll PUF.";
    case 0x83: return "PUF enrollment testing failed.";
    case 0x84: return "Failed to generate attestation certificate.";
    case 0x85: return "User public key is not blown. Device is not in the secure state.";
    case 0x86: return "Failed to generate random number.";
    default: return unknown_code_text(code);
    }
}

// Texts for error codes in a CERTIFICATE answer; 0x85 shares its text with the PUF table, other
// equal codes do not.
std::string wrapped_key_error_text(u32 code) {
    switch (code) {
    case 10: return "Authentication failed.";
    case 0x80: return "Invalid certificate data.";
    case 0x81: return "Unsupported certificate.";
    case 0x82: return "PUF is not available.";
    case 0x85: return "User public key is not blown. Device is not in the secure state.";
    default: return unknown_code_text(code);
    }
}

// The commands chain becomes the one command; the expected answer is its header alone, whatever
// the length, so that an error answer reaches the compare as a word mismatch with its code.
void build_packet(const std::vector<TARVIK_PARAM*>& send_pl, u32 code, const std::vector<u32>& args,
                  u32 answer_words) {
    // Both lists are cleared first, so each call leaves exactly one command and one expected
    // response.
    std::vector<TARVIK_SDM_COMMAND>* const cmds = send_pl.at(SEND_COMMANDS)->get_commands()->get_cmd_list();
    cmds->clear();
    cmds->emplace_back(0, 0, u32(args.size()), code, TARVIK_SDM_CTRL_MORE, &args);
    std::vector<TARVIK_SDM_RESPONSE>* const resps = send_pl.at(SEND_RESPONSES)->get_responses()->get_resp_list();
    resps->clear();
    // The expected response has no scan words; with the length ignored, only the header word is
    // compared.
    resps->emplace_back(0, 0, answer_words, 0, static_cast<const std::vector<TARVIK_SDM_SCAN_WORD>*>(nullptr));
    resps->back().set_ignore_length(true);
}

}  // namespace

TARVIK_DO_SDM_PUF::TARVIK_DO_SDM_PUF(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                                     TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                                     bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    // The certificate dump can only happen on the PGM back-end with the setting on.
    m_debug_log = cfg_is_on("pgm_puf_debug_log", false) && api_type == TARVIK_API_TYPE_PGM;
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
}

// The back-end goes with the base; the capture chain with the metadata's parameters, wiped first.
TARVIK_DO_SDM_PUF::~TARVIK_DO_SDM_PUF() {
    // m_resps stays null if init never ran, and then there is nothing to wipe.
    if (m_resps) wipe_capture();
}

bool TARVIK_DO_SDM_PUF::do_func(std::string, std::vector<TARVIK_PARAM*>) {
    TARVIK_INTERNAL_ERROR("%s", "Shouldn't call do_func in this algo");
}

bool TARVIK_DO_SDM_PUF::init() {
    m_api->print_identity();
    const bool r = m_api->start("SDM_PUF", 2);
    // The unique_ptr keeps the chain until the parameter wrapping it exists; only then is it
    // released into m_resps.
    std::unique_ptr<TARVIK_RESPONSES> resps(new TARVIK_RESPONSES(CAPTURE_WORDS));
    if (!resps) TARVIK_INTERNAL_ERROR("%s", "m_resps");
    m_capture_resps = TARVIK_PARAM::alloc_responses(this, resps.get(), true);
    if (!m_capture_resps) TARVIK_INTERNAL_ERROR("%s", "m_capture_resps");
    m_resps = resps.release();
    // With && the setting check is skipped when start failed, though the capture chain is still
    // allocated.
    return r && tarvik_check_settings({tarvik_switch_setting("pgm_puf_debug_log")});
}

void TARVIK_DO_SDM_PUF::terminate(bool result) { tarvik_terminate(*this, result); }

bool TARVIK_DO_SDM_PUF::execute() {
    m_element = TARVIK::get_element(m_elements, m_device_index);
    if (!m_element) TARVIK_INTERNAL_ERROR("%s", "m_element");
    // Without the examine flag, nothing is sent.
    if ((m_element->get_flags() & TARVIK_DB_F_OP_EXAMINE) == 0) return false;
    switch (m_info.get_engine_type()) {
    case TARVIK_ENGINE_TYPE_PUF: return read_puf_data();
    case TARVIK_ENGINE_TYPE_PUF_WKEY:
        // The dump comes before the send, so the certificate is written even if the device then
        // rejects it.
        dump_certificate();
        return read_wrapped_key();
    default: return false;
    }
}

bool TARVIK_DO_SDM_PUF::read_puf_data() {
    tarvik_debug_printf(2, "TARVIK_DO_SDM_PUF examine PUF");
    m_api->print_msg(true, true, ITARVIK_PERFORMING_EXAMINE, "PUF data");
    TARVIK_PUF_INFO* const puf_info = m_element->get_puf_info();
    TARVIK_ASSERT(puf_info);
    // Reading enrolls the PUF: a read-back the host did not clear must stop the run before the
    // device is changed, not after the data came back with nowhere to go.
    TARVIK_ASSERT(puf_info->get_readback_bv() == NULL);

    const std::vector<TARVIK_PARAM*> send_pl = get_api_param_list(this, "SEND_PACKET");
    TARVIK_ASSERT(send_pl.size() == 3);
    // The PUF type is the command's only argument word.
    build_packet(send_pl, GET_PUF_DATA, {puf_info->get_puf_type()}, PUF_DATA_WORDS);
    const bool r = read_into_element(READ_PUF_DATA, PUF_DATA_WORDS);
    m_api->print_msg(r, true, ITARVIK_PUF_ENROLLMENT_SUCCEEDED);
    return r;
}

void TARVIK_DO_SDM_PUF::dump_certificate() {
    if (!m_debug_log) return;
    TARVIK_PUF_INFO* const puf_info = m_element->get_puf_info();
    TARVIK_ASSERT(puf_info);
    // No file is created when the element has no certificate.
    if (!puf_info->get_bv() || puf_info->get_bv_size() == 0) return;
    const std::string path = m_element->get_base_name() + "_pgm_debug_auto.ccert";
    std::korvel_ofstream out;
    out.open_private(path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    if (out.is_open())
        out.write(reinterpret_cast<const char*>(puf_info->get_bv()), static_cast<std::streamsize>(puf_info->get_bv_size()));
    // A debug aid that cannot be written must not stop the user's run.
    if (!out.is_open() || !out) tarvik_debug_printf(2, "Fail to write certificate dump %s", path.c_str());
}

bool TARVIK_DO_SDM_PUF::read_wrapped_key() {
    tarvik_debug_printf(2, "TARVIK_DO_SDM_PUF examine WKEY");
    m_api->print_msg(true, true, ITARVIK_PERFORMING_EXAMINE, "PUF wrapped AES key");
    TARVIK_PUF_INFO* const puf_info = m_element->get_puf_info();
    TARVIK_ASSERT(puf_info);
    const u8* const bv = puf_info->get_bv();
    const u32 bv_size = puf_info->get_bv_size();
    // The certificate must be whole 32-bit words, since it is sent word by word.
    TARVIK_ASSERT(bv != nullptr && bv_size % 4 == 0);
    // A longer certificate would spill into the header's other fields.
    TARVIK_ASSERT(bv_size / 4 <= TARVIK_SDM_LENGTH_MAX);
    TARVIK_ASSERT(puf_info->get_readback_bv() == NULL);
    const u32 n = bv_size / 4;
    std::vector<u32> words(n);
    for (u32 i = 0; i < n; ++i) words[i] = PRG_SHARED::get_dword(bv + 4 * i);

    const std::vector<TARVIK_PARAM*> send_pl = get_api_param_list(this, "SEND_PACKET");
    TARVIK_ASSERT(send_pl.size() == 3);
    build_packet(send_pl, CERTIFICATE, words, WRAPPED_KEY_WORDS);
    return read_into_element(READ_WRAPPED_KEY, WRAPPED_KEY_WORDS);
}

bool TARVIK_DO_SDM_PUF::read_into_element(READ read, u32 data_words) {
    const std::vector<TARVIK_PARAM*> send_pl = get_api_param_list(this, "SEND_PACKET");
    // The timeout is set on every call, so a value left from another use of SEND_PACKET does not
    // carry over.
    send_pl.at(SEND_TIMEOUT)->set_dword(PACKET_TIMEOUT_US, 0);
    // Clearing first means an earlier answer cannot be taken for this one.
    wipe_capture();
    if (!m_api->send_packet(send_pl, m_capture_resps, nullptr, false)) {
        // Only a captured answer can be decoded; a failure with nothing captured posts no device
        // text.
        if (!m_resps->get_resp_list()->empty()) decode_error(read, ETARVIK_DEVICE_EXAMINE_ERROR);
        wipe_capture();
        return false;
    }

    const std::vector<TARVIK_SDM_RESPONSE>* const captured = m_resps->get_resp_list();
    const size_t resp_words = captured->empty() ? 0 : captured->front().get_words()->size();
    // The answer must be the header plus data_words words; e.g. data_words 4 needs 5 captured
    // words, and any other count fails without touching the element.
    if (resp_words != size_t(data_words) + 1) {
        tarvik_debug_printf(2,
                            read == READ_PUF_DATA ? "FAIL TO READ PUF DATA resp_words size = %d"
                                                  : "FAIL TO READ PUF WRAPPED AES KEY DATA resp_words size = %d",
                            static_cast<int>(resp_words));
        wipe_capture();
        return false;
    }
    // Words 0 and 1 (the header and the first data word) are not kept.
    const u32 n_bytes = (data_words - 1) * 4;
    std::unique_ptr<u8[]> data(tarvik_alloc_zeroed(n_bytes));
    if (!data) TARVIK_INTERNAL_ERROR("%s", "data");
    const std::vector<TARVIK_SDM_SCAN_WORD>* const words = captured->front().get_words();
    for (u32 k = 2; k <= data_words; ++k) {
        const u32 word = words->at(k).get_word();
        // Each word is stored low byte first: 0x11223344 becomes 44 33 22 11.
        for (u32 b = 0; b < 4; ++b) data[size_t(k - 2) * 4 + b] = static_cast<u8>(word >> (8 * b));
    }
    // The data now lives only in the new buffer; the capture is wiped before the buffer is handed
    // over.
    wipe_capture();
    TARVIK_PUF_INFO* const puf_info = m_element->get_puf_info();
    TARVIK_ASSERT(puf_info->get_readback_bv() == NULL);
    // The element's PUF info takes the buffer from here.
    puf_info->set_readback_bv(data.release(), n_bytes);
    return true;
}

void TARVIK_DO_SDM_PUF::decode_error(READ read, TARVIK_MSG_ID msg_id) {
    TARVIK_ASSERT(!m_resps->get_resp_list()->empty());
    const TARVIK_SDM_RESPONSE& resp = m_resps->get_resp_list()->front();
    // Only a word mismatch during an examine carries a device code; any other failure posts
    // nothing here.
    if (resp.get_compare_result() != TARVIK_SDM_COMPARE_WORD_MISMATCH || msg_id != ETARVIK_DEVICE_EXAMINE_ERROR) return;
    // The index comes from comparing the device's own answer: it must point into that answer.
    const i32 index = resp.get_mismatch_index();
    if (index < 0 || size_t(index) >= resp.get_words()->size()) return;
    const u32 code = resp.get_words()->at(size_t(index)).get_word();
    const std::string text = read == READ_PUF_DATA ? puf_data_error_text(code) : wrapped_key_error_text(code);
    if (!text.empty()) tarvik_post_msg(ETARVIK_SDM_RESP_ERROR, {text});
}

void TARVIK_DO_SDM_PUF::wipe_capture() {
    // The scan words are zeroed before the list is cleared, so the freed buffers keep no answer
    // data.
    for (TARVIK_SDM_RESPONSE& resp : *m_resps->get_resp_list()) {
        std::vector<TARVIK_SDM_SCAN_WORD>* const words = resp.get_words();
        TARVIK_UTIL::wipe(words->data(), words->size() * sizeof(TARVIK_SDM_SCAN_WORD));
    }
    m_resps->get_resp_list()->clear();
}
