// Certificate commands of a simulated SDM: the security challenge (0xCD) and the certificate
// command (0x0B), which carries certificates of several kinds. Written from the mailbox protocol.
//
// The device defines no certificate format of its own here, so a test certificate starts with a
// kind word (values that are neither 0 nor 0x80000000, so that they never pass for a fusing word).
// When argument 0 is a kind word the certificate starts there (a wrapped-key request of the PUF
// family); otherwise argument 0 is the fusing word (0x80000000 virtual, 0 physical) and the
// certificate starts at argument 1 (a compact certificate).
//
// Compact certificate: [KIND_COMPACT, chip id low, chip id high, payload...]. The device keeps it
// with its fusing word and answers header-only; one naming another chip id is refused with 0xF004,
// a malformed one with 0xF001. A refusal is [header (code REFUSED, length 1), error word].
//
//   SIM_SDM_CERT& cert = fpga.cert;
//   cert.inject_refusal(0xF007);
//   ... run a key ...
//   EXPECT_EQ(cert.certificates().size(), 1u);
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "host_export.h"
#include "sim_fault.h"
#include "sim_sdm.h"
#include "sim_sdm_config.h"

class HOST_API SIM_SDM_CERT : public SIM_SDM_FAMILY {
public:
    static constexpr uint32_t CERTIFICATE = 0x0B;
    static constexpr uint32_t SECURITY_CHALLENGE = 0xCD;
    // Response code of a refused certificate; the error word follows the header.
    static constexpr uint32_t REFUSED = 0x4;
    static constexpr uint32_t KIND_COMPACT = 0x43435254;
    static constexpr uint32_t FUSING_VIRTUAL = 0x80000000;
    static constexpr uint32_t FUSING_PHYSICAL = 0;
    // Words of a security challenge.
    static constexpr uint32_t CHALLENGE_WORDS = 8;

    enum : uint32_t {
        ERROR_HEADER = 0xF001,
        ERROR_DEVICE_UNIQUE_ID = 0xF004,
    };

    struct COMPACT {
        uint32_t fusing = 0;
        std::vector<uint32_t> words;  // the certificate, kind word first
    };

    // `config` gives the chip id; it must outlive the family.
    explicit SIM_SDM_CERT(const SIM_SDM_CONFIG& config) : m_config(config) {}
    void install(SIM_SDM& sdm) override;

    // Certificates of another kind (whose first word is `kind`) go to `handler` with the whole
    // certificate.
    void set_kind_handler(uint32_t kind, std::function<SIM_SDM_ANSWER(const std::vector<uint32_t>&)> handler);
    bool is_kind(uint32_t word) const { return word == KIND_COMPACT || m_kinds.count(word) != 0; }

    // A compact certificate for this device (or the chip id given), with `payload` after it.
    std::vector<uint32_t> make_compact(const std::vector<uint32_t>& payload) const;
    static std::vector<uint32_t> make_compact(uint64_t chip_id, const std::vector<uint32_t>& payload);

    // Inspection: compact certificates taken, in order; challenges handed out, in order.
    const std::vector<COMPACT>& certificates() const { return m_certificates; }
    const std::vector<std::vector<uint32_t>>& challenges() const { return m_challenges; }

    // Faults by command code (CERTIFICATE or SECURITY_CHALLENGE): the command after `skip` others of
    // that code gets the queued answer instead of its own.
    SIM_FAULT_QUEUE<uint32_t, SIM_SDM_ANSWER> faults;
    // [header (REFUSED, length 1), error word].
    void inject_refusal(uint32_t error_word, uint32_t code = CERTIFICATE, uint32_t skip = 0);
    // An answer of `n_words` words in all, header included, with response code REFUSED.
    void inject_refusal_words(uint32_t n_words, uint32_t code = CERTIFICATE, uint32_t skip = 0);
    void inject_no_answer(uint32_t code = CERTIFICATE, uint32_t skip = 0);

private:
    SIM_SDM_ANSWER certificate(const std::vector<uint32_t>& args);
    SIM_SDM_ANSWER challenge();

    const SIM_SDM_CONFIG& m_config;
    std::map<uint32_t, std::function<SIM_SDM_ANSWER(const std::vector<uint32_t>&)>> m_kinds;
    std::vector<COMPACT> m_certificates;
    std::vector<std::vector<uint32_t>> m_challenges;
    uint32_t m_challenge_count = 0;
};
