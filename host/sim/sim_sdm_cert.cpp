/*
 * Registers handlers for the certificate and security-challenge commands on an SDM. Each handler
 * first asks the fault queue for its code, so an injected answer replaces the real one. A
 * certificate whose argument 0 is a registered kind goes whole to that kind's handler. Any other
 * certificate is parsed as a compact certificate behind a fusing word, checked against the chip id
 * from the configuration family, and recorded. Challenges are mixed from the chip id and a
 * per-instance counter, and each one is recorded for inspection.
 */
#include "sim_sdm_cert.h"

#include <optional>

namespace {

SIM_SDM_ANSWER refusal(uint32_t error_word) {
    SIM_SDM_ANSWER a;
    a.code = SIM_SDM_CERT::REFUSED;
    a.words = {error_word};
    return a;
}

}  // namespace

void SIM_SDM_CERT::install(SIM_SDM& sdm) {
    sdm.set_handler(CERTIFICATE, [this](const SIM_SDM_COMMAND& c) {
        // A queued fault is returned even for a well-formed certificate, and then certificate() is
        // not run at all.
        if (std::optional<SIM_SDM_ANSWER> fault = faults.take(CERTIFICATE)) return *fault;
        return certificate(c.args);
    });
    sdm.set_handler(SECURITY_CHALLENGE, [this](const SIM_SDM_COMMAND& c) {
        if (std::optional<SIM_SDM_ANSWER> fault = faults.take(SECURITY_CHALLENGE)) return *fault;
        // A challenge takes no arguments; any argument gets a header-only INVALID_PARAMS answer,
        // and the challenge counter does not advance.
        if (!c.args.empty()) {
            SIM_SDM_ANSWER a;
            a.code = SIM_SDM_RESP_INVALID_PARAMS;
            return a;
        }
        return challenge();
    });
}

void SIM_SDM_CERT::set_kind_handler(uint32_t kind,
                                    std::function<SIM_SDM_ANSWER(const std::vector<uint32_t>&)> handler) {
    // Registering a kind again replaces its handler. The lookup in certificate() runs on argument
    // 0 before the fusing-word check, so a kind equal to a fusing word would take compact
    // certificates.
    m_kinds[kind] = std::move(handler);
}

std::vector<uint32_t> SIM_SDM_CERT::make_compact(const std::vector<uint32_t>& payload) const {
    return make_compact(m_config.get_chip_id(), payload);
}

std::vector<uint32_t> SIM_SDM_CERT::make_compact(uint64_t chip_id, const std::vector<uint32_t>& payload) {
    // The chip id is split low word first, the order certificate() reassembles; 0x0123456789ABCDEF
    // gives 0x89ABCDEF, then 0x01234567.
    std::vector<uint32_t> words = {KIND_COMPACT, static_cast<uint32_t>(chip_id), static_cast<uint32_t>(chip_id >> 32)};
    words.insert(words.end(), payload.begin(), payload.end());
    return words;
}

void SIM_SDM_CERT::inject_refusal(uint32_t error_word, uint32_t code, uint32_t skip) {
    faults.inject(code, skip, refusal(error_word));
}

void SIM_SDM_CERT::inject_refusal_words(uint32_t n_words, uint32_t code, uint32_t skip) {
    SIM_SDM_ANSWER a;
    a.code = REFUSED;
    // The loop starts at 1 because the header counts as one word: n_words 3 adds 0xF001 and
    // 0xF002, while 0 or 1 gives a header-only answer.
    for (uint32_t i = 1; i < n_words; ++i) a.words.push_back(0xF000u + i);
    faults.inject(code, skip, a);
}

void SIM_SDM_CERT::inject_no_answer(uint32_t code, uint32_t skip) {
    SIM_SDM_ANSWER a;
    a.answered = false;
    faults.inject(code, skip, a);
}

SIM_SDM_ANSWER SIM_SDM_CERT::certificate(const std::vector<uint32_t>& args) {
    if (args.empty()) return refusal(ERROR_HEADER);
    const auto kind = m_kinds.find(args[0]);
    if (kind != m_kinds.end()) return kind->second(args);
    // Anything else is a compact certificate behind its fusing word.
    const uint32_t fusing = args[0];
    // Four arguments at least: fusing word, kind word and two chip-id words; the payload may be
    // empty.
    if ((fusing != FUSING_VIRTUAL && fusing != FUSING_PHYSICAL) || args.size() < 4 || args[1] != KIND_COMPACT)
        return refusal(ERROR_HEADER);
    const uint64_t chip_id = uint64_t(args[2]) | uint64_t(args[3]) << 32;
    if (chip_id != m_config.get_chip_id()) return refusal(ERROR_DEVICE_UNIQUE_ID);
    // The stored words drop the fusing word, so they start at KIND_COMPACT in make_compact's
    // layout; the default answer is header-only.
    m_certificates.push_back(COMPACT{fusing, std::vector<uint32_t>(args.begin() + 1, args.end())});
    return SIM_SDM_ANSWER();
}

SIM_SDM_ANSWER SIM_SDM_CERT::challenge() {
    // Fresh words per request: a counter mixed with the chip id, so two devices never agree.
    ++m_challenge_count;
    SIM_SDM_ANSWER a;
    // The counter is incremented first, so the first challenge mixes in 1. Each round keeps the
    // low 32 bits of the running value, giving CHALLENGE_WORDS words.
    uint64_t x = m_config.get_chip_id() ^ (uint64_t(m_challenge_count) * 0x9E3779B97F4A7C15ull);
    for (uint32_t i = 0; i < CHALLENGE_WORDS; ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        a.words.push_back(static_cast<uint32_t>(x));
    }
    m_challenges.push_back(a.words);
    return a;
}
