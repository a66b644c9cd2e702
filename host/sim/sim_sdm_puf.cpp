/*
 * Simulates the PUF commands of the mailbox. install hooks PUF_DATA reads on the SDM and
 * wrapped-key certificates on the certificate family, and both answer words computed from
 * m_secret. Each handler first takes any queued fault for its key, so an injected answer replaces
 * the computed one. read_puf records a PUF type only when it answers normally, while
 * read_wrapped_key records every certificate before faults are checked.
 */
#include "sim_sdm_puf.h"

#include <optional>

namespace {

// Xor-shifts and multiplies by odd constants, each invertible, so distinct inputs stay distinct
// and neighbouring inputs give unrelated-looking outputs.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

SIM_SDM_ANSWER error(uint32_t code) {
    SIM_SDM_ANSWER a;
    a.code = code;
    return a;
}

}  // namespace

void SIM_SDM_PUF::install(SIM_SDM& sdm) {
    sdm.set_handler(PUF_DATA, [this](const SIM_SDM_COMMAND& c) { return read_puf(c.args); });
    m_cert.set_kind_handler(KIND_WRAPPED_KEY,
                            [this](const std::vector<uint32_t>& certificate) { return read_wrapped_key(certificate); });
}

std::vector<uint32_t> SIM_SDM_PUF::puf_data(uint32_t puf_type) const {
    std::vector<uint32_t> words(PUF_DATA_WORDS);
    for (uint32_t i = 0; i < PUF_DATA_WORDS; ++i)
        words[i] = static_cast<uint32_t>(mix(m_secret ^ (uint64_t(puf_type) << 40) ^ i));
    return words;
}

std::vector<uint32_t> SIM_SDM_PUF::wrapped_key(const std::vector<uint32_t>& certificate) const {
    uint64_t h = mix(m_secret ^ 0x5752415050454421ull);
    // Every certificate word, kind word included, is chained in order, so changing or reordering
    // any word changes the derived key.
    for (uint32_t w : certificate) h = mix(h ^ w);
    std::vector<uint32_t> words(WRAPPED_KEY_WORDS);
    for (uint32_t i = 0; i < WRAPPED_KEY_WORDS; ++i) words[i] = static_cast<uint32_t>(mix(h + i));
    return words;
}

void SIM_SDM_PUF::inject_error(uint32_t which, uint32_t response_code, uint32_t skip) {
    faults.inject(which, skip, error(response_code));
}

void SIM_SDM_PUF::inject_short(uint32_t which, uint32_t n_words, uint32_t skip) {
    SIM_SDM_ANSWER a;
    // n_words counts the header, so the payload is one word shorter; 0 and 1 both give an empty
    // payload.
    a.words.assign(n_words > 0 ? n_words - 1 : 0, 0x5A5A5A5Au);
    faults.inject(which, skip, a);
}

void SIM_SDM_PUF::inject_no_answer(uint32_t which, uint32_t skip) {
    SIM_SDM_ANSWER a;
    a.answered = false;
    faults.inject(which, skip, a);
}

SIM_SDM_ANSWER SIM_SDM_PUF::read_puf(const std::vector<uint32_t>& args) {
    if (std::optional<SIM_SDM_ANSWER> fault = faults.take(PUF_DATA)) return *fault;
    if (args.size() != 1) return error(SIM_SDM_RESP_INVALID_PARAMS);
    m_enrolled.push_back(args[0]);
    SIM_SDM_ANSWER a;
    a.words = puf_data(args[0]);
    return a;
}

SIM_SDM_ANSWER SIM_SDM_PUF::read_wrapped_key(const std::vector<uint32_t>& certificate) {
    m_requests.push_back(certificate);
    if (std::optional<SIM_SDM_ANSWER> fault = faults.take(WRAPPED_KEY)) return *fault;
    // A certificate holding only its kind word has no payload and is refused.
    if (certificate.size() < 2) return error(ERROR_INVALID_CERTIFICATE);
    SIM_SDM_ANSWER a;
    a.words = wrapped_key(certificate);
    return a;
}
