// The PUF engine: reads the device's PUF data (which enrolls the PUF) or the PUF-wrapped AES key
// the device returns for a wrapped-key certificate into the target element's PUF information.
// Both are secrets: they go into the element's read-back buffer and nowhere else. Hardware
// back-end only, as the database offers it. Internal to the library.
#pragma once
#include <string>
#include <vector>

#include "tarvik.h"

class TARVIK_PARAM;
class TARVIK_RESPONSES;

class TARVIK_DO_SDM_PUF : public TARVIK {
public:
    static constexpr u32 PUF_DATA_WORDS = 561;
    static constexpr u32 WRAPPED_KEY_WORDS = 31;
    // Bytes stored: the answer's words from the second data word on.
    static constexpr u32 PUF_DATA_BYTES = 2240;
    static constexpr u32 WRAPPED_KEY_BYTES = 120;

    TARVIK_DO_SDM_PUF(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                      TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress, bool* cancel,
                      i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_PUF() override;

    // The engine has no procedures: any call is a broken one.
    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override;
    // The read the engine type asks for; false without the EXAMINE flag or for another type.
    bool execute() override;
    // Opens the action and makes the capture chain; no sync-up.
    bool init() override;
    void terminate(bool result) override;

private:
    enum READ { READ_PUF_DATA, READ_WRAPPED_KEY };

    bool read_puf_data();
    void dump_certificate();
    bool read_wrapped_key();
    // Sends the SEND_PACKET list as built and stores `data_words` words of the answer from word 2
    // into the read-back buffer; posts the device's error for `read` when it refuses.
    bool read_into_element(READ read, u32 data_words);
    void decode_error(READ read, TARVIK_MSG_ID msg_id);
    // Overwrites every captured word before the capture is emptied.
    void wipe_capture();

    TARVIK_ELEMENT* m_element = nullptr;
    TARVIK_PARAM* m_capture_resps = nullptr;
    // Owned through m_capture_resps.
    TARVIK_RESPONSES* m_resps = nullptr;
};
