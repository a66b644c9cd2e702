// The trace engine: collects what a device can tell about its state (software version, JTAG
// registers, configuration status and, in firmware, identity and firmware debug reads) into a
// trace-log file at the element's path. Hardware back-end only. Internal to the library.
#pragma once
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_trace_log_mgr.h"

class TARVIK_PARAM;

class TARVIK_DO_SDM_TRACE_LOG : public TARVIK {
public:
    // Every SDM read waits this long for its response.
    static constexpr u32 PACKET_TIMEOUT_US = 1000000;

    // Any back-end but the hardware one is a broken call.
    TARVIK_DO_SDM_TRACE_LOG(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                            TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                            bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_TRACE_LOG() override;

    // The engine has no procedures: any call is a broken one.
    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override;
    // Writes the trace log; a failed read only leaves its record out. False, with the manager's
    // text posted, when the file cannot be written.
    bool execute() override;
    // Opens the action and flushes the response FIFO.
    bool init() override;
    void terminate(bool result) override;

    const TARVIK_TRACE_LOG_MGR& get_trace_log() const { return m_trace_log; }

private:
    bool add_version_record();
    bool add_register_record(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 instruction_index, u32 n_bytes);
    // One SDM command of `code` with `args`, any answer with response code OK captured into a
    // chain of `capacity` words and stored as a record of `type`. `words` (may be null) gets the
    // word count of the answer.
    bool add_sdm_read(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 code, const std::vector<u32>& args, u32 capacity,
                      u32* words);
    // True when the device answered; `in_firmware` tells where it runs.
    bool add_config_status(bool& in_firmware);

    TARVIK_TRACE_LOG_MGR m_trace_log;
};
