// PUF commands of a simulated SDM: the PUF-data read (0xC9, one argument: the PUF type), which
// enrolls the device's PUF, and the wrapped-key certificate on the certificate command (0x0B, see
// sim_sdm_cert.h), which answers the device's PUF-wrapped AES key. Written from the mailbox protocol.
//
// PUF data: 561 words, derived from the device's secret and the PUF type. Wrapped key: 31 words,
// derived from the certificate and the device's secret. A wrapped-key certificate is
// [KIND_WRAPPED_KEY, payload...]; without a payload it is refused with 0x80 (invalid data).
// Error answers are header-only, length 0, the error in the code field.
//
//   SIM_SDM_PUF& puf = fpga.puf;
//   puf.inject_error(SIM_SDM_PUF::PUF_DATA, 0x82);
//   ... run a key ...
//   EXPECT_EQ(puf.enrolled_types(), std::vector<uint32_t>{3});
#pragma once
#include <cstdint>
#include <vector>

#include "host_export.h"
#include "sim_fault.h"
#include "sim_sdm.h"
#include "sim_sdm_cert.h"

class HOST_API SIM_SDM_PUF : public SIM_SDM_FAMILY {
public:
    static constexpr uint32_t PUF_DATA = 0xC9;
    // Fault key of the wrapped-key request (it shares the certificate command).
    static constexpr uint32_t WRAPPED_KEY = 0x10B;
    static constexpr uint32_t KIND_WRAPPED_KEY = 0x574B4559;
    static constexpr uint32_t PUF_DATA_WORDS = 561;
    static constexpr uint32_t WRAPPED_KEY_WORDS = 31;
    static constexpr uint32_t ERROR_INVALID_CERTIFICATE = 0x80;

    // `cert` carries the wrapped-key requests; `secret` makes this device's PUF its own.
    SIM_SDM_PUF(SIM_SDM_CERT& cert, uint64_t secret) : m_cert(cert), m_secret(secret) {}
    void install(SIM_SDM& sdm) override;

    // What the device answers, for tests to compare with.
    std::vector<uint32_t> puf_data(uint32_t puf_type) const;
    std::vector<uint32_t> wrapped_key(const std::vector<uint32_t>& certificate) const;

    // Inspection: the PUF types of the PUF-data reads answered, in order; certificates received.
    const std::vector<uint32_t>& enrolled_types() const { return m_enrolled; }
    const std::vector<std::vector<uint32_t>>& wrapped_key_requests() const { return m_requests; }

    // Faults by PUF_DATA or WRAPPED_KEY: the request after `skip` others gets the queued answer.
    SIM_FAULT_QUEUE<uint32_t, SIM_SDM_ANSWER> faults;
    void inject_error(uint32_t which, uint32_t response_code, uint32_t skip = 0);
    // A well-formed answer cut to `n_words` words in all, header included.
    void inject_short(uint32_t which, uint32_t n_words, uint32_t skip = 0);
    void inject_no_answer(uint32_t which, uint32_t skip = 0);

private:
    SIM_SDM_ANSWER read_puf(const std::vector<uint32_t>& args);
    SIM_SDM_ANSWER read_wrapped_key(const std::vector<uint32_t>& certificate);

    SIM_SDM_CERT& m_cert;
    uint64_t m_secret = 0;
    std::vector<uint32_t> m_enrolled;
    std::vector<std::vector<uint32_t>> m_requests;
};
