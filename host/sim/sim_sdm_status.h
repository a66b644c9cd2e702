// Remote-update and PUF status commands of a simulated SDM. RSU_STATUS answers in the boot ROM too,
// there with the header alone (the update machinery runs only with the firmware); PUF_STATUS is
// the firmware's and answers one status word, or an error code when a test asks for one.
#pragma once
#include <cstdint>
#include <vector>

#include "host_export.h"
#include "sim_sdm.h"

class HOST_API SIM_SDM_STATUS_FAMILY : public SIM_SDM_FAMILY {
public:
    static constexpr uint32_t RSU_STATUS = 0x5B;
    static constexpr uint32_t PUF_STATUS = 0xCB;

    void install(SIM_SDM& sdm) override;

    // The eight words the firmware answers RSU_STATUS with: current and failing image addresses
    // (low, high), error word, version word, error details, retry counter.
    void set_rsu_status(std::vector<uint32_t> words) { m_rsu = std::move(words); }
    // The PUF status word (low byte the state, bits 8..15 the error bit rate).
    void set_puf_status(uint32_t word) { m_puf = word; }
    // PUF_STATUS answers this response code with no words; 0 restores the status word.
    void set_puf_error(uint32_t code) { m_puf_error = code; }

private:
    SIM_SDM* m_sdm = nullptr;
    std::vector<uint32_t> m_rsu = {0x01000000, 0, 0, 0, 0, 0x00000202, 0, 0};
    uint32_t m_puf = 0;
    uint32_t m_puf_error = 0;
};
