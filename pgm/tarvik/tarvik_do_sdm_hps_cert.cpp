/*
 * Collects the inputs of an HPS debug certificate on the hardware back-end. init opens the action,
 * flushes the response FIFO and adds a true/false pair of constant parameters. execute then reads
 * the chip id and the security challenge from the SDM, in that order. Each captured answer is
 * appended as a typed packet to the target element's trace-log list, and that list is held in
 * m_packets for both reads.
 */
#include "tarvik_do_sdm_hps_cert.h"

#include "tarvik_do_shared.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_response_decoder.h"

TARVIK_MEM_CATEGORY

namespace {

// Command code sent by add_security_challenge.
constexpr u32 SECURITY_CHALLENGE = 0xCD;

}  // namespace

TARVIK_DO_SDM_HPS_CERT::TARVIK_DO_SDM_HPS_CERT(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                               ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type,
                                               PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                                               std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    // The engine type is not used: this engine does the same work for every type.
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
}

// The back-end goes with the base; the capture chains with the metadata's parameters.
TARVIK_DO_SDM_HPS_CERT::~TARVIK_DO_SDM_HPS_CERT() = default;

bool TARVIK_DO_SDM_HPS_CERT::do_func(std::string, std::vector<TARVIK_PARAM*>) {
    TARVIK_INTERNAL_ERROR("%s", "Shouldn't call do_func in this algo");
}

bool TARVIK_DO_SDM_HPS_CERT::init() {
    // The flush result is kept and returned after the two constant parameters are added, so those
    // parameters exist even when the flush fails.
    const bool r = tarvik_init_by_flush(*this, "SDM_HPS_CERT", 2, nullptr);
    // The constant pair the host's procedures for this action expect among the algorithm's
    // parameters, whatever the sync-up gave.
    TARVIK_PARAM::alloc_bool(this, true, true, "");
    TARVIK_PARAM::alloc_bool(this, false, true, "");
    return r;
}

void TARVIK_DO_SDM_HPS_CERT::terminate(bool result) { tarvik_terminate(*this, result); }

bool TARVIK_DO_SDM_HPS_CERT::execute() {
    TARVIK_ELEMENT* const element = TARVIK::get_element(m_elements, m_device_index);
    TARVIK_ASSERT(element);
    // The engine is only built for examine operations; any other flag set here is a broken call.
    TARVIK_ASSERT(element->get_flags() & TARVIK_DB_F_OP_EXAMINE);
    m_packets = element->get_trace_log_packet_list();
    m_api->print_msg(true, true, ITARVIK_PERFORMING_EXAMINE, "HPS debug cert");

    tarvik_debug_printf(2, "TARVIK_DO_SDM_HPS_CERT examine");
    // The && stops the run at the first failed read: no challenge is requested if the chip id read
    // fails.
    return add_chipid() && add_security_challenge();
}

bool TARVIK_DO_SDM_HPS_CERT::add_chipid() {
    tarvik_debug_printf(2, "add_chipid ...");
    const TARVIK_RESPONSES* captured = nullptr;
    // Sends GET_CHIPID with no argument words and an answer size of 8; a failed read adds no
    // packet.
    if (!tarvik_sdm_read(*this, TARVIK_SDM_COMMAND_CODE_GET_CHIPID, {}, 8, &captured)) return false;
    return tarvik_add_response_packet(m_packets, TARVIK_TRACE_LOG_PACKET_TYPE_CHIP_ID, captured);
}

bool TARVIK_DO_SDM_HPS_CERT::add_security_challenge() {
    tarvik_debug_printf(2, "add_security_challenge ...");
    const TARVIK_RESPONSES* captured = nullptr;
    // Same shape as add_chipid with an answer size of 16.
    if (!tarvik_sdm_read(*this, SECURITY_CHALLENGE, {}, 16, &captured)) return false;
    return tarvik_add_response_packet(m_packets, TARVIK_TRACE_LOG_PACKET_TYPE_SECURITY_CHALLENGE, captured);
}
