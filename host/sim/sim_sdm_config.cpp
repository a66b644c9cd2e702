/*
 * Models the configuration side of the SDM. install registers the status, identity and
 * configuration handlers and keeps the SDM, so that later phase changes can switch its firmware
 * flag and reset its mailbox. CONFIG_JTAG or RECONFIG starts a run that arms the program receiver
 * with this object as sink. receive() then collects bytes until the expected size arrives, or,
 * when no size is expected, until the next status command. complete() then disarms the receiver
 * and moves to SETTLING, DONE or FAILED. Status commands drain a scripted queue first; otherwise
 * they report get_status() and count down the settling polls.
 */
#include "sim_sdm_config.h"

#include <algorithm>

namespace {

// Blocks a bitstream of unknown size arrives into.
constexpr size_t BLOCK_BYTES = size_t(1) << 20;

SIM_SDM_ANSWER ok(std::vector<uint32_t> words = {}) {
    SIM_SDM_ANSWER a;
    a.words = std::move(words);
    return a;
}

SIM_SDM_ANSWER error(uint32_t code) {
    SIM_SDM_ANSWER a;
    a.code = code;
    return a;
}

}  // namespace

SIM_SDM_CONFIG::SIM_SDM_CONFIG(const SIM_DEVICE& tap, SIM_PROGRAM_RECEIVER& receiver)
    : m_tap(tap), m_receiver(receiver) {
    // Each of the eight identity words carries its index in bits 8..10 and the low byte of the
    // IDCODE in bits 0..7.
    for (uint32_t i = 0; i < 8; ++i) m_identity.push_back(0xD1D00000u | (i << 8) | (tap.get_idcode() & 0xFF));
}

void SIM_SDM_CONFIG::install(SIM_SDM& sdm) {
    m_sdm = &sdm;
    auto no_args = [](const SIM_SDM_COMMAND& c) { return c.args.empty(); };
    // The trailing true appears on exactly the commands the boot ROM answers: NOOP, SYNC, both
    // status commands and CONFIG_JTAG. SYNC echoes its arguments back.
    sdm.set_handler(SIM_SDM_NOOP, [](const SIM_SDM_COMMAND&) { return ok(); }, true);
    sdm.set_handler(SIM_SDM_SYNC, [](const SIM_SDM_COMMAND& c) { return ok(c.args); }, true);
    for (uint32_t code : {SIM_SDM_CONFIG_STATUS, SIM_SDM_RECONFIG_STATUS})
        sdm.set_handler(code, [this, no_args](const SIM_SDM_COMMAND& c) {
            return no_args(c) ? status_answer() : error(SIM_SDM_RESP_INVALID_PARAMS);
        }, true);
    sdm.set_handler(SIM_SDM_CONFIG_JTAG, [this](const SIM_SDM_COMMAND& c) { return start(false, c); }, true);
    sdm.set_handler(SIM_SDM_RECONFIG, [this](const SIM_SDM_COMMAND& c) { return start(true, c); });
    sdm.set_handler(SIM_SDM_GET_IDCODE, [this](const SIM_SDM_COMMAND&) { return ok({m_tap.get_idcode()}); });
    sdm.set_handler(SIM_SDM_GET_SUBDEVICEID, [this](const SIM_SDM_COMMAND&) { return ok({m_tap.get_subdeviceid()}); });
    sdm.set_handler(SIM_SDM_GET_CHIPID, [this](const SIM_SDM_COMMAND&) {
        return ok({static_cast<uint32_t>(m_chip_id), static_cast<uint32_t>(m_chip_id >> 32)});
    });
    sdm.set_handler(SIM_SDM_GET_DEVICE_IDENTITY, [this](const SIM_SDM_COMMAND&) { return ok(m_identity); });
}

void SIM_SDM_CONFIG::fail_configuration(uint32_t state, uint32_t location, uint32_t details) {
    // Only recorded here; it takes effect when a run completes or finishes settling. Neither a new
    // run nor pulse_nconfig clears it.
    m_fail = true;
    m_fail_status.state = state;
    m_fail_status.error_location = location;
    m_fail_status.error_details = details;
}

void SIM_SDM_CONFIG::set_configured() {
    m_phase = PHASE::DONE;
    m_partial = false;
    // Before install m_sdm is null, so only the phase changes.
    if (m_sdm) m_sdm->set_firmware(true);
}

void SIM_SDM_CONFIG::pulse_nconfig() {
    ++m_pulses;
    m_phase = PHASE::UNCONFIGURED;
    m_partial = false;
    // Disarming stops bytes still streaming from being taken. The run and pulse counters and the
    // last bitstream are kept.
    m_receiver.disarm();
    if (m_sdm) {
        m_sdm->set_firmware(false);
        m_sdm->reset_mailbox();
    }
}

SIM_SDM_STATUS SIM_SDM_CONFIG::get_status() const {
    SIM_SDM_STATUS s;
    s.version = m_version;
    s.pin_status = m_pin_status;
    switch (m_phase) {
    case PHASE::UNCONFIGURED: break;
    case PHASE::RECEIVING:
    case PHASE::SETTLING: s.state = SIM_SDM_STATE_CONFIG; break;
    case PHASE::DONE: s.soft_function = 0x3; break;  // CONF_DONE, INIT_DONE
    case PHASE::FAILED:
        s.state = m_fail_status.state;
        s.error_location = m_fail_status.error_location;
        s.error_details = m_fail_status.error_details;
        break;
    }
    return s;
}

SIM_SDM_ANSWER SIM_SDM_CONFIG::status_answer() {
    // Without an expected size, what has arrived by now is the whole bitstream.
    if (m_phase == PHASE::RECEIVING && m_expected == 0 && m_received != 0) complete();
    SIM_SDM_STATUS s;
    // Scripted answers take priority and do not count down the settling polls.
    if (!m_script.empty()) {
        s = m_script.front();
        m_script.pop_front();
    } else {
        s = get_status();
        // The status is taken before the decrement. With 2 polls, the first two commands report
        // CONFIG, the second also moves to DONE, and the third reports CONF_DONE.
        if (m_phase == PHASE::SETTLING && m_polls_left > 0 && --m_polls_left == 0)
            m_phase = m_fail ? PHASE::FAILED : PHASE::DONE;
    }
    // Without firmware (boot ROM) the answer is the state word alone.
    if (!m_sdm || !m_sdm->in_firmware()) return ok({s.state});
    return ok({s.state, s.version, s.pin_status, s.soft_function, s.error_location, s.error_details});
}

SIM_SDM_ANSWER SIM_SDM_CONFIG::start(bool partial, const SIM_SDM_COMMAND& c) {
    if (!c.args.empty()) return error(SIM_SDM_RESP_INVALID_PARAMS);
    // A partial reconfiguration changes a configured device.
    if (partial && m_phase != PHASE::DONE) return error(SIM_SDM_RESP_NOT_CONFIGURED);
    ++m_runs;
    m_partial = partial;
    m_phase = PHASE::RECEIVING;
    m_bitstream.clear();
    m_blocks.clear();
    m_received = 0;
    // A device of known size takes the whole bitstream without regrowing its store.
    if (m_expected) m_bitstream.reserve(static_cast<size_t>(m_expected));
    m_receiver.arm(*this);
    return ok();
}

uint32_t SIM_SDM_CONFIG::receive(const uint8_t* data, uint32_t n_bytes) {
    if (m_phase != PHASE::RECEIVING) return 0;
    uint64_t take = n_bytes;
    // Bytes beyond the expected size are not taken; the returned count tells the receiver how many
    // were.
    if (m_expected) take = std::min<uint64_t>(take, m_expected - m_received);
    if (m_expected) {
        m_bitstream.insert(m_bitstream.end(), data, data + take);
    } else {
        for (uint64_t at = 0; at < take;) {
            // A new block starts when the last one is full. A 1.5 MiB delivery fills one block and
            // half of a second.
            if (m_blocks.empty() || m_blocks.back().size() == m_blocks.back().capacity()) {
                m_blocks.emplace_back();
                m_blocks.back().reserve(BLOCK_BYTES);
            }
            std::vector<uint8_t>& b = m_blocks.back();
            const uint64_t k = std::min<uint64_t>(take - at, b.capacity() - b.size());
            b.insert(b.end(), data + at, data + at + k);
            at += k;
        }
    }
    m_received += take;
    // The firmware starts once m_firmware_bytes have arrived, so with the default of 1 it starts
    // on the first byte.
    if (m_sdm && !m_sdm->in_firmware() && !m_firmware_fails && m_received >= m_firmware_bytes)
        m_sdm->set_firmware(true);
    if (m_expected && m_received == m_expected) complete();
    // take never exceeds n_bytes, so it fits in 32 bits.
    return static_cast<uint32_t>(take);
}

const std::vector<uint8_t>& SIM_SDM_CONFIG::get_bitstream() const {
    // Known-size runs write straight into m_bitstream and leave no blocks.
    if (m_blocks.empty()) return m_bitstream;
    // Each block is let go once copied: the bitstream is held about once while it is put together.
    std::vector<uint8_t> whole;
    whole.reserve(static_cast<size_t>(m_received));
    // m_bitstream may hold what an earlier call already assembled, so it goes first.
    whole.insert(whole.end(), m_bitstream.begin(), m_bitstream.end());
    std::vector<uint8_t>().swap(m_bitstream);
    for (std::vector<uint8_t>& b : m_blocks) {
        whole.insert(whole.end(), b.begin(), b.end());
        std::vector<uint8_t>().swap(b);
    }
    m_blocks.clear();
    m_bitstream.swap(whole);
    return m_bitstream;
}

void SIM_SDM_CONFIG::complete() {
    m_receiver.disarm();
    // Without its firmware the device cannot finish.
    if (!m_sdm || !m_sdm->in_firmware()) {
        m_phase = PHASE::FAILED;
        return;
    }
    // With zero configuring polls the run goes straight to its final phase.
    m_polls_left = m_configuring_polls;
    if (m_polls_left > 0) m_phase = PHASE::SETTLING;
    else m_phase = m_fail ? PHASE::FAILED : PHASE::DONE;
}
