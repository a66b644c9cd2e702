/*
 * Installs the two status handlers. RSU_STATUS answers with the stored words only when the SDM
 * reports running firmware, and otherwise with the header alone.
 */
#include "sim_sdm_status.h"

void SIM_SDM_STATUS_FAMILY::install(SIM_SDM& sdm) {
    m_sdm = &sdm;
    sdm.set_handler(
        RSU_STATUS,
        [this](const SIM_SDM_COMMAND&) {
            SIM_SDM_ANSWER a;
            if (m_sdm->in_firmware()) {
                a.words = m_rsu;
                // Pads or cuts the words to exactly eight, so a shorter list from set_rsu_status
                // answers zeros after its end.
                a.words.resize(8, 0);
            }
            return a;
        },
        true);
    sdm.set_handler(PUF_STATUS, [this](const SIM_SDM_COMMAND&) {
        SIM_SDM_ANSWER a;
        if (m_puf_error != 0)
            a.code = m_puf_error;
        else
            a.words = {m_puf};
        return a;
    });
}
