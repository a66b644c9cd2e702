// The utility engine: the host's direct window on the SDM mailbox, outside any algorithm flow.
// Raw command words out, raw response words back, responses as text, and the configuration,
// partial-reconfiguration or remote-update status by name. Hardware back-end only.
#pragma once
#include <string>
#include <vector>

#include "tarvik.h"

class TARVIK_PARAM;

class TARVIK_EXPORT TARVIK_DO_SDM_UTIL : public TARVIK {
public:
    // Every exchange waits this long for its response.
    static constexpr u32 PACKET_TIMEOUT_US = 1000000;
    // The most words one response is captured with.
    static constexpr u32 CAPTURE_WORDS = 1024;

    TARVIK_DO_SDM_UTIL(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                       TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress, bool* cancel,
                       i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_UTIL() override;

    // The engine has no flow and no procedures: calling either is a broken call.
    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override;
    bool execute() override;
    // Opens the action and flushes the response FIFO.
    bool init() override;
    void terminate(bool result) override;

    // Sends one command (header first) and returns the words of the response (header first) in a
    // buffer the caller frees with delete[], or null and 0 when none came. Any response of the
    // command's client and id with response code OK matches, whatever its length; another code
    // gives false with its words returned all the same. Responses left in the FIFO by earlier
    // exchanges are dropped first; a FIFO that cannot be emptied sends nothing and gives false.
    // `error` is never written.
    bool send_packet(const u32* cmdBuf, u32 cmdBuf_size_in_word, u32*& respBuf, u32& respBuf_size_in_word,
                     std::string* error = nullptr);
    // The response as text (see TARVIK_SDM_RESPONSE_DECODER::decode).
    std::string decode_response(u32 command_code, const u32* respBuf, u32 respBuf_size_in_word, bool& generic);
    // "CONFIG" (with the PUF status when the device runs its firmware), "PR" or "RSU", exactly.
    bool get_device_status(std::string status_type, std::string* device_status, std::string* error = nullptr);

private:
    bool send_command(const u32* cmdBuf, u32 n, std::string& text);

    // The capture target of every exchange, made at the first and emptied for each; the metadata
    // owns it.
    TARVIK_PARAM* m_capture_resps_param = nullptr;
};
