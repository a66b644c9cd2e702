/*
 * Installs DEBUG_READ, which refuses anything but two arguments or a count that does not fit the
 * length field. Its answer comes from read().
 */
#include "sim_sdm_trace.h"

void SIM_SDM_TRACE::install(SIM_SDM& sdm) {
    sdm.set_handler(DEBUG_READ, [this](const SIM_SDM_COMMAND& c) {
        SIM_SDM_ANSWER a;
        // An answer's length field holds 11 bits.
        if (c.args.size() != 2 || c.args[1] > 0x7FF) a.code = SIM_SDM_RESP_INVALID_PARAMS;
        else a.words = read(c.args[0], c.args[1]);
        return a;
    });
}

std::vector<uint32_t> SIM_SDM_TRACE::read(uint32_t selector, uint32_t count) const {
    std::vector<uint32_t> out(count, 0);
    auto it = m_areas.find(selector);
    for (uint32_t i = 0; i < count; ++i) {
        // An area that was never set answers a pattern built from its selector and the word index.
        // A set area answers its words, then zeros past its end.
        if (it == m_areas.end()) out[i] = (selector << 12) ^ (i * 0x9E3779B9u);
        else if (i < it->second.size()) out[i] = it->second[i];
    }
    return out;
}
