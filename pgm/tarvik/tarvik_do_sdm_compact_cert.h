// The compact certificate engine: sends the element's compact certificate to the device, with
// virtual or physical fusing, and examines the chip id and device identity into the element's
// trace-log packets. Internal to the library.
#pragma once
#include <string>
#include <vector>

#include "tarvik.h"

class TARVIK_PARAM;
class TARVIK_RESPONSES;

class TARVIK_DO_SDM_COMPACT_CERT : public TARVIK {
public:
    // The certificate command's argument word 0.
    static constexpr u32 FUSING_VIRTUAL = 0x80000000;
    static constexpr u32 FUSING_PHYSICAL = 0;
    // The programmer's hidden switch that turns virtual fusing on.
    static constexpr int VIRTUAL_FUSING_SWITCH = 11;

    TARVIK_DO_SDM_COMPACT_CERT(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                               TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                               bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_COMPACT_CERT() override;

    // The engine has no procedures: any call is a broken one.
    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override;
    // Program (the certificate), then examine (chip id, device identity); a refused certificate
    // ends the run before the examine.
    bool execute() override;
    // Opens the action and flushes the response FIFO.
    bool init() override;
    void terminate(bool result) override;

private:
    bool program();
    bool examine();
    bool add_chipid();
    bool add_device_identity();
    // Posts the device's reason for refusing a certificate under `msg_id`.
    void decode_cert_error(TARVIK_MSG_ID msg_id, const TARVIK_RESPONSES* responses);

    TARVIK_ELEMENT* m_element = nullptr;
    std::vector<TARVIK_TRACE_LOG_PACKET>* m_packets = nullptr;
};
