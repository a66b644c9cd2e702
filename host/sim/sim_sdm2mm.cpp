/*
 * Models a memory-access register behind a 34-bit scan. An update carries an op in bits 32..33, a
 * flag in bit 31 and a 30-bit address in bits 1..30; ops latch an address, read a word or write a
 * word to the latched address. A capture returns busy in bit 0, last-refused in bit 1 and the last
 * read's data in bits 2..33. Each read or write keeps the model busy for m_access_ns, and reads or
 * writes during that time are refused and counted. Addresses never written read 0.
 */
#include "sim_sdm2mm.h"

#include <algorithm>

#include "sim_bits.h"

class SIM_SDM2MM::ACCESS : public SIM_REGISTER {
public:
    explicit ACCESS(SIM_SDM2MM& m) : m_m(m) {}
    uint32_t length() const override { return 34; }
    void capture(uint8_t* bits, uint32_t length) override {
        sim_put_value(bits, 0, std::min<uint32_t>(length, 34), m_m.capture_value());
    }
    void update(const uint8_t* bits, uint32_t length) override {
        // Shorter scans are ignored.
        if (length >= 34) m_m.take(sim_get_value(bits, 0, 34));
    }

private:
    SIM_SDM2MM& m_m;
};

SIM_SDM2MM::SIM_SDM2MM(const SIM_DEVICE& tap) : m_tap(tap), m_reg(new ACCESS(*this)) {}
SIM_SDM2MM::~SIM_SDM2MM() = default;

SIM_REGISTER& SIM_SDM2MM::access_register() { return *m_reg; }

uint32_t SIM_SDM2MM::peek(uint32_t address) const {
    auto it = m_memory.find(address);
    return it == m_memory.end() ? 0 : it->second;
}

bool SIM_SDM2MM::busy() const { return m_tap.now_ns() < m_busy_until_ns; }

uint64_t SIM_SDM2MM::capture_value() const {
    return (busy() ? 1u : 0u) | (m_refused_last ? 2u : 0u) | static_cast<uint64_t>(m_data) << 2;
}

void SIM_SDM2MM::take(uint64_t word) {
    const uint32_t op = static_cast<uint32_t>(word >> 32) & 3;
    const bool flag_a = (word >> 31) & 1;
    // For op 3 the data is the low 32 bits, which overlap the flag and address fields.
    const uint32_t address = static_cast<uint32_t>(word >> 1) & 0x3FFFFFFF;
    auto refuse = [&] {
        m_refused_last = true;
        ++m_refused;
    };
    switch (op) {
    case 0: break;  // idle, or a question about the last request: the capture answers it
    case 1:
        // The address is latched even while an access runs; its data word waits for the device.
        if (!flag_a) break;
        // A new latch also clears the last-refused flag.
        m_have_address = true;
        m_address = address;
        m_refused_last = false;
        break;
    case 2:
        if (!flag_a) break;
        if (busy()) return refuse();
        m_data = peek(address);
        ++m_reads;
        m_busy_until_ns = m_tap.now_ns() + m_access_ns;
        m_refused_last = false;
        break;
    case 3:
        // A write needs a latched address and uses it up, so each write needs its own op 1 first.
        if (busy() || !m_have_address) return refuse();
        m_memory[m_address] = static_cast<uint32_t>(word);
        m_writes.push_back(WRITE{m_address, static_cast<uint32_t>(word)});
        m_have_address = false;
        m_busy_until_ns = m_tap.now_ns() + m_access_ns;
        m_refused_last = false;
        break;
    }
}
