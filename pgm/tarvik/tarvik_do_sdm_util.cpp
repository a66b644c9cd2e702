// The utility engine. Everything in a response is the device's: how many responses and words come
// back decides what the caller gets, never a capacity or a header field.
#include "tarvik_do_sdm_util.h"

#include <memory>
#include <new>

#include "tarvik_do_shared.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_response_decoder.h"
#include "tarvik_string.h"

TARVIK_MEM_CATEGORY

namespace {

// The entries of the SEND_PACKET list.
enum { SEND_TIMEOUT = 0, SEND_COMMANDS, SEND_RESPONSES };

// Blanks between the configuration status and the PUF status of "CONFIG".
const char* const PUF_STATUS_INDENT = "              ";

}  // namespace

TARVIK_DO_SDM_UTIL::TARVIK_DO_SDM_UTIL(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                                       TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                                       bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
    TARVIK_ASSERT(m_api);
}

// The back-end goes with the base; the capture chain with the metadata's parameters.
TARVIK_DO_SDM_UTIL::~TARVIK_DO_SDM_UTIL() = default;

bool TARVIK_DO_SDM_UTIL::do_func(std::string, std::vector<TARVIK_PARAM*>) {
    TARVIK_INTERNAL_ERROR("%s", "SHOULDN'T USE THIS FUNCTION IN SDM UTIL ENGINE");
}

bool TARVIK_DO_SDM_UTIL::execute() { TARVIK_INTERNAL_ERROR("%s", "SHOULDN'T USE THIS FUNCTION IN SDM UTIL ENGINE"); }

bool TARVIK_DO_SDM_UTIL::init() { return tarvik_init_by_flush(*this, "SDM_UTIL", 2, nullptr); }

void TARVIK_DO_SDM_UTIL::terminate(bool result) { tarvik_terminate(*this, result); }

bool TARVIK_DO_SDM_UTIL::send_packet(const u32* cmdBuf, u32 cmdBuf_size_in_word, u32*& respBuf,
                                     u32& respBuf_size_in_word, std::string*) {
    respBuf = nullptr;
    respBuf_size_in_word = 0;
    TARVIK_ASSERT(cmdBuf && cmdBuf_size_in_word > 0);
    // Any answer of the command's client and id matches, so one that came after its exchange gave
    // up would pass for this command's, and every later exchange would get the answer before its
    // own: what waits in the response FIFO goes first.
    if (!m_api->flush_response_fifo()) return false;

    const std::vector<TARVIK_PARAM*> pl = get_api_param_list(this, "SEND_PACKET");
    std::vector<TARVIK_SDM_WORD_ENTRY> entries;
    for (u32 i = 0; i < cmdBuf_size_in_word; ++i)
        entries.emplace_back(i + 1 < cmdBuf_size_in_word ? TARVIK_SDM_CTRL_MORE : TARVIK_SDM_CTRL_LAST, cmdBuf[i]);
    std::vector<TARVIK_SDM_COMMAND>* const cmds = pl.at(SEND_COMMANDS)->get_commands()->get_cmd_list();
    cmds->clear();
    cmds->emplace_back();
    cmds->back().assign_entries(&entries);

    std::vector<TARVIK_SDM_RESPONSE>* const expected = pl.at(SEND_RESPONSES)->get_responses()->get_resp_list();
    expected->clear();
    expected->emplace_back(cmdBuf[0] >> 28, (cmdBuf[0] >> 24) & 15, 0, TARVIK_SDM_RESPONSE_CODE_OK, nullptr);
    expected->back().set_ignore_length(true);

    // One capture target for the engine's life: a host polling the status in a loop must not
    // make its metadata grow.
    if (m_capture_resps_param == nullptr) {
        std::unique_ptr<TARVIK_RESPONSES> capture(new TARVIK_RESPONSES(CAPTURE_WORDS));
        TARVIK_PARAM* const capture_resps_param = TARVIK_PARAM::alloc_responses(this, capture.get(), false);
        TARVIK_ASSERT(capture_resps_param);
        capture.release();
        m_capture_resps_param = capture_resps_param;
    }
    std::vector<TARVIK_SDM_RESPONSE>* const resp_list = m_capture_resps_param->get_responses()->get_resp_list();
    resp_list->clear();

    pl.at(SEND_TIMEOUT)->set_dword(PACKET_TIMEOUT_US, 0);
    bool r = m_api->send_packet(pl, m_capture_resps_param, nullptr, false);
    if (resp_list->empty()) return r;
    // A stale response ahead of the real one is the device's doing: the caller gets the first,
    // and the exchange did not hold.
    if (resp_list->size() != 1) {
        tarvik_debug_printf(2, "SDM util: %d responses captured for one command, first returned",
                            int(resp_list->size()));
        r = false;
    }
    const std::vector<TARVIK_SDM_SCAN_WORD>* const words = resp_list->front().get_words();
    const u32 n = u32(words->size());
    if (n > 0) {
        respBuf = new (std::nothrow) u32[n];
        TARVIK_ASSERT(respBuf);
        for (u32 i = 0; i < n; ++i) respBuf[i] = words->at(i).get_word();
        respBuf_size_in_word = n;
    }
    resp_list->clear();
    return r;
}

std::string TARVIK_DO_SDM_UTIL::decode_response(u32 command_code, const u32* respBuf, u32 respBuf_size_in_word,
                                                bool& generic) {
    TARVIK_ASSERT(respBuf && respBuf_size_in_word > 0);
    std::unique_ptr<u8[]> data(new (std::nothrow) u8[size_t(respBuf_size_in_word) * 4]);
    if (!data) TARVIK_INTERNAL_ERROR("%s", "data");
    for (u32 i = 0; i < respBuf_size_in_word; ++i)
        for (u32 k = 0; k < 4; ++k) data[4 * i + k] = u8(respBuf[i] >> (8 * k));
    return TARVIK_SDM_RESPONSE_DECODER::decode(command_code, data.get(), respBuf_size_in_word * 4, &generic);
}

bool TARVIK_DO_SDM_UTIL::send_command(const u32* cmdBuf, u32 n, std::string& text) {
    u32* resp = nullptr;
    u32 count = 0;
    const bool r = send_packet(cmdBuf, n, resp, count, nullptr);
    std::unique_ptr<u32[]> owned(resp);
    if (!r || count == 0) return false;
    bool generic = false;
    text += decode_response(cmdBuf[0] & 0x7FF, resp, count, generic);
    return true;
}

bool TARVIK_DO_SDM_UTIL::get_device_status(std::string status_type, std::string* device_status, std::string* error) {
    TARVIK_ASSERT(!status_type.empty());
    if (device_status == NULL) TARVIK_INTERNAL_ERROR("%s", "device_status");
    u32 cmdBuf[16] = {};
    device_status->clear();

    if (status_type == "CONFIG") {
        cmdBuf[0] = TARVIK_SDM_COMMAND::make_header(0, 0, 0, TARVIK_SDM_COMMAND_CODE_CONFIG_STATUS);
        const bool r = send_command(cmdBuf, 1, *device_status);
        if (r && device_status->find("user mode") != std::string::npos) {
            cmdBuf[0] = TARVIK_SDM_COMMAND::make_header(0, 0, 1, TARVIK_SDM_COMMAND_CODE_PUF_STATUS);
            cmdBuf[1] = 1;
            *device_status += PUF_STATUS_INDENT;
            send_command(cmdBuf, 2, *device_status);
        }
        return r;
    }
    if (status_type == "PR") {
        cmdBuf[0] = TARVIK_SDM_COMMAND::make_header(0, 0, 0, TARVIK_SDM_COMMAND_CODE_RECONFIG_STATUS);
        return send_command(cmdBuf, 1, *device_status);
    }
    if (status_type == "RSU") {
        cmdBuf[0] = TARVIK_SDM_COMMAND::make_header(0, 0, 0, TARVIK_SDM_COMMAND_CODE_RSU_STATUS);
        return send_command(cmdBuf, 1, *device_status);
    }
    if (error) *error = "Illegal type specified for device status.";
    return false;
}
