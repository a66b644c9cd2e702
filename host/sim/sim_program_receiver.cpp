/*
 * Simulates a device's program-data receiver as two scan registers that forward to one receiver
 * object: STATUS captures a 37-bit status word and turns an update into a request, and DATA checks
 * each scanned block and hands its payload to the armed sink. The receiver keeps the per-run
 * counters that both registers read and write. arm() must come before any data block, or each
 * block only records an error. Credit limits, scripted stalls and a misreported count shape what a
 * sender sees, and the stall and error bits stay set until a request clears them.
 */
#include "sim_program_receiver.h"

#include <algorithm>
#include <cstring>

#include "sim_bits.h"

namespace {

// The eight bytes every data block must begin with, compared with the first eight bytes of the
// scanned bits.
const uint8_t PREFIX[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x2A, 0x7E, 0xA1};

}  // namespace

SIM_PROGRAM_SINK::~SIM_PROGRAM_SINK() = default;

class SIM_PROGRAM_RECEIVER::STATUS : public SIM_REGISTER {
public:
    explicit STATUS(SIM_PROGRAM_RECEIVER& r) : m_r(r) {}
    uint32_t length() const override { return 37; }
    void capture(uint8_t* bits, uint32_t length) override {
        // Only as many bits as were scanned are written. status_value() also counts down a
        // scripted stall, so each capture counts as one status read.
        sim_put_value(bits, 0, std::min<uint32_t>(length, 37), m_r.status_value());
    }
    void update(const uint8_t* bits, uint32_t length) override {
        // A scan shorter than 37 bits is ignored, so none of its request bits take effect.
        if (length >= 37) m_r.request(sim_get_value(bits, 0, 37));
    }

private:
    SIM_PROGRAM_RECEIVER& m_r;
};

class SIM_PROGRAM_RECEIVER::DATA : public SIM_REGISTER {
public:
    explicit DATA(SIM_PROGRAM_RECEIVER& r) : m_r(r) {}
    // No fixed width: update() receives whatever length was scanned, and block() checks that
    // length.
    uint32_t length() const override { return 0; }
    void capture(uint8_t*, uint32_t) override {}
    void update(const uint8_t* bits, uint32_t length) override { m_r.block(bits, length); }

private:
    SIM_PROGRAM_RECEIVER& m_r;
};

SIM_PROGRAM_RECEIVER::SIM_PROGRAM_RECEIVER(const SIM_DEVICE& tap)
    : m_tap(tap), m_status_reg(new STATUS(*this)), m_data_reg(new DATA(*this)) {}

SIM_PROGRAM_RECEIVER::~SIM_PROGRAM_RECEIVER() = default;

SIM_REGISTER& SIM_PROGRAM_RECEIVER::status_register() { return *m_status_reg; }
SIM_REGISTER& SIM_PROGRAM_RECEIVER::data_register() { return *m_data_reg; }

void SIM_PROGRAM_RECEIVER::arm(SIM_PROGRAM_SINK& sink) {
    m_sink = &sink;
    m_accepted = 0;
    m_count_base = 0;
    m_stall = false;
    m_error = false;
    m_blocks = 0;
    m_refused = 0;
    m_credit_used = 0;
    // Credit starts empty and drains from this moment, so time before the arm drains nothing.
    m_credit_time_ns = m_tap.now_ns();
}

void SIM_PROGRAM_RECEIVER::disarm() { m_sink = nullptr; }

void SIM_PROGRAM_RECEIVER::set_credit(uint32_t bytes, uint32_t bytes_per_us) {
    // The credit used so far drains at the old rate up to now, and the new rate applies only from
    // here on.
    drain_credit();
    m_credit = bytes;
    m_credit_rate = bytes_per_us;
}

void SIM_PROGRAM_RECEIVER::stall_after_blocks(uint32_t blocks, uint32_t status_reads) {
    m_stall_after = blocks;
    m_stall_reads = status_reads;
    m_stall_scripted = true;
    // With zero blocks the stall starts at once, lasting the next `status_reads` captures.
    // Otherwise block() starts it when the run's block count equals `blocks`.
    if (blocks == 0) {
        m_stall_scripted = false;
        m_stalled_reads_left = status_reads;
    }
}

void SIM_PROGRAM_RECEIVER::misreport_count_after_blocks(uint32_t blocks, uint32_t words) {
    m_misreport = true;
    m_misreport_after = blocks;
    // Masked to 30 bits, the width of the count field in the status word.
    m_misreport_words = words & 0x3FFFFFFF;
}

void SIM_PROGRAM_RECEIVER::set_error(const std::string& why) { fail(why); }

void SIM_PROGRAM_RECEIVER::fail(const std::string& why) {
    m_error = true;
    m_errors.push_back(why);
}

bool SIM_PROGRAM_RECEIVER::get_stall() const { return m_stall || m_stalled_reads_left > 0; }

void SIM_PROGRAM_RECEIVER::drain_credit() {
    const uint64_t t = m_tap.now_ns();
    if (m_credit_rate && t > m_credit_time_ns) {
        // Example: at 4 bytes/us, 2500 ns drain 2500 * 4 / 1000 = 10 bytes, so 16 bytes used
        // become 6. Used credit never goes below zero.
        const uint64_t drained = (t - m_credit_time_ns) * m_credit_rate / 1000;
        m_credit_used = drained >= m_credit_used ? 0 : m_credit_used - drained;
    }
    m_credit_time_ns = t;
}

uint64_t SIM_PROGRAM_RECEIVER::status_value() {
    uint64_t v = 0;
    if (get_stall()) v |= 1;
    if (m_error) v |= 2;
    const uint64_t words = m_misreport && m_blocks >= m_misreport_after ? m_misreport_words
                                                                         : (m_accepted - m_count_base) / 4;
    v |= (words & 0x3FFFFFFF) << 2;
    // set_status_field() keeps m_field to 5 bits, so it fills bits 32..36.
    v |= static_cast<uint64_t>(m_field) << 32;
    // A scripted stall lasts a number of status reads.
    if (m_stalled_reads_left > 0) --m_stalled_reads_left;
    return v;
}

void SIM_PROGRAM_RECEIVER::request(uint64_t value) {
    m_last_request = value;
    // Each set bit clears one thing; bits that are clear leave that state as it is.
    if (value & 1) m_stall = false;
    if (value & 2) m_error = false;
    if (value & 4) m_count_base = m_accepted;
}

void SIM_PROGRAM_RECEIVER::block(const uint8_t* bits, uint32_t length) {
    // Needs 65 + 8n bits with n at least 1 (64 prefix bits, n bytes, one spare bit). Example: 97
    // bits give n = 4.
    if (length < 65 + 8 || (length - 65) % 8 != 0) {
        fail("program data register of " + std::to_string(length) + " bits is not 8n + 65 bits");
        return;
    }
    if (std::memcmp(bits, PREFIX, 8) != 0) {
        fail("program data block without its prefix");
        return;
    }
    if (!m_sink) {
        fail("program data while no command armed the receiver");
        return;
    }
    // A block refused for error or stall counts as refused but not in m_blocks, and adds no error
    // message.
    if (m_error) {
        ++m_refused;
        return;
    }
    if (get_stall()) {
        ++m_refused;
        return;
    }
    const uint32_t n = (length - 65) / 8;
    uint32_t take = n;
    // A credit of zero means no limit. Example: 10 bytes of room and a 16-byte block take 8 bytes
    // (whole words), set the sticky stall and count the block as refused, even though part of it
    // was taken.
    if (m_credit) {
        drain_credit();
        const uint64_t room = m_credit > m_credit_used ? m_credit - m_credit_used : 0;
        if (take > room) {
            take = static_cast<uint32_t>(room) & ~3u;
            m_stall = true;
            ++m_refused;
        }
        m_credit_used += take;
    }
    // The payload starts right after the eight prefix bytes. When nothing fits, the sink is not
    // called.
    const uint32_t got = take ? m_sink->receive(bits + 8, take) : 0;
    m_accepted += got;
    ++m_blocks;
    if (got < take) fail("the receiver's sink took " + std::to_string(got) + " of " + std::to_string(take) + " bytes");
    // The scripted stall starts after the block that brings the run's count to the threshold, and
    // fires only once.
    if (m_stall_scripted && m_blocks == m_stall_after) {
        m_stall_scripted = false;
        m_stalled_reads_left = m_stall_reads;
    }
}
