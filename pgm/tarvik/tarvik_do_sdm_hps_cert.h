// The HPS certificate engine: gathers what an HPS debug certificate is made from (the chip id and
// a fresh security challenge) into the target element's trace-log packets, where the host picks
// them up. Hardware back-end only, as the database offers it. Internal to the library.
#pragma once
#include <string>
#include <vector>

#include "tarvik.h"

class TARVIK_PARAM;

class TARVIK_DO_SDM_HPS_CERT : public TARVIK {
public:
    TARVIK_DO_SDM_HPS_CERT(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                           TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                           bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_HPS_CERT() override;

    // The engine has no procedures: any call is a broken one.
    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override;
    // Examine: the chip id, then the security challenge; each answer becomes a packet.
    bool execute() override;
    // Opens the action and flushes the response FIFO.
    bool init() override;
    void terminate(bool result) override;

private:
    bool add_chipid();
    bool add_security_challenge();

    std::vector<TARVIK_TRACE_LOG_PACKET>* m_packets = nullptr;
};
