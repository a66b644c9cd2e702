// The trace engine. Every read stands alone: a register or SDM read that fails leaves its record
// out and the file is still written, because a partial trace is what a support engineer needs
// most when the device misbehaves.
#include "tarvik_do_sdm_trace_log.h"

#include <cstring>

#include "cmx_release.h"
#include "drv_scanengine.h"
#include "tarvik_do_shared.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_response_decoder.h"
#include "tarvik_string.h"

TARVIK_MEM_CATEGORY

namespace {

// Device flag of the die revision whose firmware has no identity or debug reads.
constexpr u32 DEV_QV5REVA = 0x10000;

// The firmware answers a configuration-status read with more than the header and one word.
constexpr u32 FIRMWARE_STATUS_WORDS = 3;

}  // namespace

TARVIK_DO_SDM_TRACE_LOG::TARVIK_DO_SDM_TRACE_LOG(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                                 ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type,
                                                 PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                                                 std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    TARVIK_ASSERT(api_type == TARVIK_API_TYPE_PGM);
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
    TARVIK_ASSERT(m_api);
}

// The back-end goes with the base; the capture chains with the metadata's parameters.
TARVIK_DO_SDM_TRACE_LOG::~TARVIK_DO_SDM_TRACE_LOG() = default;

bool TARVIK_DO_SDM_TRACE_LOG::do_func(std::string, std::vector<TARVIK_PARAM*>) {
    TARVIK_INTERNAL_ERROR("%s", "SDM_TRACE_LOG does not support any call back function");
}

bool TARVIK_DO_SDM_TRACE_LOG::init() { return tarvik_init_by_flush(*this, "SDM_TRACE_LOG", 2, nullptr); }

void TARVIK_DO_SDM_TRACE_LOG::terminate(bool result) { tarvik_terminate(*this, result); }

bool TARVIK_DO_SDM_TRACE_LOG::execute() {
    TARVIK_ELEMENT* const element = TARVIK::get_element(m_elements, m_device_index);
    TARVIK_ASSERT(element);
    TARVIK_ASSERT(element->get_path().size() > 0);
    m_trace_log.set_dst_path(element->get_path());

    add_version_record();
    add_register_record(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, JAPI_INSTR_IDCODE, 4);
    add_register_record(TARVIK_TRACE_LOG_PACKET_TYPE_USERCODE, JAPI_INSTR_USERCODE, 4);
    add_register_record(TARVIK_TRACE_LOG_PACKET_TYPE_BOOT_STATUS, JAPI_INSTR_BOOT_STATUS, 4);
    add_register_record(TARVIK_TRACE_LOG_PACKET_TYPE_SUBDEVICEID, JAPI_INSTR_SUBDEVICEID, 4);
    // Until the device answers it is taken to be in its boot ROM, which has none of the reads below.
    bool in_firmware = false;
    add_config_status(in_firmware);
    if (in_firmware) {
        add_sdm_read(TARVIK_TRACE_LOG_PACKET_TYPE_CHIP_ID, TARVIK_SDM_COMMAND_CODE_GET_CHIPID, {}, 8, nullptr);
        if ((element->get_flags() & DEV_QV5REVA) == 0) {
            add_sdm_read(TARVIK_TRACE_LOG_PACKET_TYPE_DEVICE_IDENTITY, TARVIK_SDM_COMMAND_CODE_GET_DEVICE_IDENTITY, {},
                         16, nullptr);
            add_sdm_read(TARVIK_TRACE_LOG_PACKET_TYPE_CMF_SIGNATURE_HASH, TARVIK_SDM_COMMAND_CODE_INTERNAL_DEBUG_READ,
                         {0x20000, 12}, 24, nullptr);
            add_sdm_read(TARVIK_TRACE_LOG_PACKET_TYPE_CMF_TRACE, TARVIK_SDM_COMMAND_CODE_INTERNAL_DEBUG_READ, {1, 800},
                         802, nullptr);
            add_sdm_read(TARVIK_TRACE_LOG_PACKET_TYPE_PMF_TRACE, TARVIK_SDM_COMMAND_CODE_INTERNAL_DEBUG_READ,
                         {0x10000, 12}, 16, nullptr);
        }
    }

    std::string error;
    const bool r = m_trace_log.write(error);
    m_api->print_msg(r, false, ETARVIK_DEVICE_ERROR, error);
    return r;
}

bool TARVIK_DO_SDM_TRACE_LOG::add_version_record() {
    const std::string text = ver_get_korvel_product_name() + " " + ver_get_full_version(1);
    tarvik_debug_printf(2, "plmx_version = %s", text.c_str());
    u8* const data_ptr = m_trace_log.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_PLMX_VERSION, u32(text.size() + 1));
    TARVIK_ASSERT(data_ptr);
    std::memcpy(data_ptr + TARVIK_TRACE_LOG_PACKET::HEADER_SIZE, text.c_str(), text.size() + 1);
    return true;
}

bool TARVIK_DO_SDM_TRACE_LOG::add_register_record(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 instruction_index,
                                                  u32 n_bytes) {
    TARVIK_ASSERT(n_bytes > 0 && n_bytes <= 32);
    if (!m_api->access_ir(instruction_index, 0, 8)) return false;
    u8 update[32] = {};
    u8 capture[32] = {};
    if (!m_api->access_dr(update, capture, nullptr, nullptr, n_bytes * 8, 16, nullptr)) return false;
    u8* const data_ptr = m_trace_log.add_packet(type, n_bytes);
    TARVIK_ASSERT(data_ptr);
    std::memcpy(data_ptr + TARVIK_TRACE_LOG_PACKET::HEADER_SIZE, capture, n_bytes);
    return true;
}

bool TARVIK_DO_SDM_TRACE_LOG::add_sdm_read(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 code, const std::vector<u32>& args,
                                           u32 capacity, u32* words) {
    if (words) *words = 0;
    // Any answer of client 0 and id 0 matches a read, so one that came after its own read gave up
    // would be filed as the next read's record: what waits in the response FIFO goes first.
    if (!m_api->flush_response_fifo()) return false;
    const TARVIK_RESPONSES* captured = nullptr;
    const bool r = tarvik_sdm_read(*this, code, args, capacity, &captured);
    if (r)
        tarvik_add_response_record(
            type, captured, [this, type](u32 payload_size) { return m_trace_log.add_packet(type, payload_size); },
            words);
    else
        // A late answer is still on its way: given a time-out more, it is in the FIFO when the
        // next read empties it, and not in the middle of that read's wait.
        m_api->wait_us(TARVIK_SDM_READ_TIMEOUT_US);
    return r;
}

bool TARVIK_DO_SDM_TRACE_LOG::add_config_status(bool& in_firmware) {
    u32 words = 0;
    if (!add_sdm_read(TARVIK_TRACE_LOG_PACKET_TYPE_CMF_CONFIG_STATUS, TARVIK_SDM_COMMAND_CODE_CONFIG_STATUS, {}, 16,
                      &words))
        return false;
    in_firmware = words >= FIRMWARE_STATUS_WORDS;
    tarvik_debug_printf(2, in_firmware ? "Device is running in cmf" : "Device is running in bootrom");
    return true;
}
