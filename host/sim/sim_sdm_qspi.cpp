/*
 * Simulates the QSPI mailbox family over an attached SIM_QSPI_FLASH. handle passes each command to
 * answer and logs its code, its first two arguments and its response. answer checks the
 * fast-command switch, then OPEN, and then requires the interface to be open before dispatching.
 * QSPI_WRITE_FAST arms a byte range that stream_data fills, and write_status reads busy while the
 * range is armed and for a busy time after the last byte, then error or idle. Fault switches last
 * until clear_faults, and power_cycle resets interface and stream state but leaves faults and the
 * log.
 */
#include "sim_sdm_qspi.h"

#include <algorithm>

#include "sim_bits.h"

namespace {

SIM_SDM_ANSWER error(uint32_t code) {
    SIM_SDM_ANSWER a;
    a.code = code;
    return a;
}

SIM_SDM_ANSWER ok(std::vector<uint32_t> words = {}) {
    SIM_SDM_ANSWER a;
    a.words = std::move(words);
    return a;
}


}  // namespace

SIM_SDM_QSPI::SIM_SDM_QSPI() = default;
SIM_SDM_QSPI::~SIM_SDM_QSPI() = default;

// Built once, on the first call, and shared by every instance.
const std::vector<uint32_t>& SIM_SDM_QSPI::codes() {
    static const std::vector<uint32_t> c = {QSPI_OPEN,  QSPI_CLOSE,  QSPI_SET_CS,      QSPI_READ_DEVICE_REG,
                                            QSPI_WRITE_DEVICE_REG,  QSPI_SEND_DEVICE_OP, QSPI_ERASE,
                                            QSPI_WRITE, QSPI_READ,   QSPI_READ_SHA512, QSPI_WRITE_FAST,
                                            QSPI_WRITE_STATUS};
    return c;
}

void SIM_SDM_QSPI::attach_flash(std::unique_ptr<SIM_QSPI_FLASH> flash) { m_flash = std::move(flash); }

// Only interface, stream and busy state are reset; injected faults and the log survive a power
// cycle.
void SIM_SDM_QSPI::power_cycle() {
    m_open = false;
    m_cs = 0;
    m_stream_armed = false;
    m_stream_failed = false;
    m_busy_until_us = 0;
    if (m_flash) m_flash->power_cycle();
}

// Restores each fault to its default, with fast commands back on, and clears the flash's own
// faults too.
void SIM_SDM_QSPI::clear_faults() {
    m_open_refusal = 0;
    m_read_id_no_data = false;
    m_read_id_silent = false;
    m_fast_supported = true;
    m_busy_forever = false;
    m_write_status_silent = false;
    if (m_flash) m_flash->clear_faults();
}

size_t SIM_SDM_QSPI::count(uint32_t code) const {
    return size_t(std::count_if(m_log.begin(), m_log.end(), [code](const SIM_QSPI_LOG_ENTRY& e) {
        return e.code == code;
    }));
}

SIM_SDM_ANSWER SIM_SDM_QSPI::handle(uint32_t code, const std::vector<uint32_t>& args) {
    SIM_SDM_ANSWER a = answer(code, args);
    SIM_QSPI_LOG_ENTRY e;
    e.code = code;
    e.n_args = uint32_t(args.size());
    e.arg0 = args.size() > 0 ? args[0] : 0;
    e.arg1 = args.size() > 1 ? args[1] : 0;
    // 0xFFFFFFFF marks a command that got no answer at all.
    e.answer = a.answered ? a.code : 0xFFFFFFFF;
    m_log.push_back(e);
    return a;
}

SIM_SDM_ANSWER SIM_SDM_QSPI::answer(uint32_t code, const std::vector<uint32_t>& args) {
    const size_t n = args.size();
    const bool fast = code == QSPI_READ_SHA512 || code == QSPI_WRITE_FAST || code == QSPI_WRITE_STATUS;
    // This is checked before OPEN and the open check, so switched-off fast commands get 1 even
    // while closed.
    if (fast && !m_fast_supported) return error(RESP_INVALID_COMMAND);

    if (code == QSPI_OPEN) {
        if (n != 0) return error(RESP_INVALID_PARAMS);
        // An injected refusal wins even when no flash is attached.
        if (m_open_refusal != 0) return error(m_open_refusal);
        if (!m_flash) return error(RESP_NO_FLASH);
        m_open = true;
        return ok();
    }
    // OPEN succeeds only with a flash attached, so every command past this point, known or not,
    // gets 1 while closed.
    if (!m_open) return error(RESP_INVALID_COMMAND);
    SIM_QSPI_FLASH& flash = *m_flash;

    switch (code) {
    case QSPI_CLOSE:
        if (n != 0) return error(RESP_INVALID_PARAMS);
        m_open = false;
        m_stream_armed = false;
        return ok();
    case QSPI_SET_CS:
        // Only chip select 0 has a flash.
        if (n != 1 || args[0] != 0) return error(RESP_INVALID_PARAMS);
        m_cs = args[0];
        return ok();
    case QSPI_READ_DEVICE_REG: {
        if (n != 2) return error(RESP_INVALID_PARAMS);
        // READ ID opcodes, which the two ID faults below act on.
        const bool id = args[0] == SIM_QSPI_FLASH::OP_READ_ID || args[0] == SIM_QSPI_FLASH::OP_READ_MULTI_IO_ID;
        // Silence comes before the register read, so the flash is not touched.
        if (id && m_read_id_silent) {
            SIM_SDM_ANSWER a;
            a.answered = false;
            return a;
        }
        uint32_t value = 0;
        // The opcode must fit a byte, and the flash decides whether it has that register.
        if (args[0] > 0xFF || !flash.read_register(uint8_t(args[0]), args[1], &value))
            return error(RESP_INVALID_PARAMS);
        // The no-data fault applies only after a successful read, so failing reads still answer 4.
        if (id && m_read_id_no_data) return ok();
        return ok({value});
    }
    case QSPI_WRITE_DEVICE_REG:
        if (n != 3 || args[0] > 0xFF || !flash.write_register(uint8_t(args[0]), args[1], args[2]))
            return error(RESP_INVALID_PARAMS);
        return ok();
    case QSPI_SEND_DEVICE_OP:
        if (n != 1 || args[0] > 0xFF || !flash.send_op(uint8_t(args[0]))) return error(RESP_INVALID_PARAMS);
        return ok();
    case QSPI_ERASE: {
        if (n != 2) return error(RESP_INVALID_PARAMS);
        // The length is in words; widening to 64 bits keeps, for example, 0x40000000 words as 4
        // GiB instead of wrapping.
        const SIM_QSPI_RESULT r = flash.erase(args[0], uint64_t(args[1]) * 4);
        // A protected range answers 1 and any other flash failure answers 4.
        if (r == SIM_QSPI_PROTECTED) return error(RESP_INVALID_COMMAND);
        return r == SIM_QSPI_OK ? ok() : error(RESP_INVALID_PARAMS);
    }
    case QSPI_WRITE: {
        // args are address, word count and the data words, e.g. {0x100, 2, a, b} writes 8 bytes at
        // 0x100; the count must match the words sent and the address must be word aligned.
        if (n < 3 || args[1] != n - 2 || args[0] % 4 != 0) return error(RESP_INVALID_PARAMS);
        std::vector<uint8_t> bytes(size_t(args[1]) * 4);
        // Each word is unpacked little-endian: 0x11223344 becomes bytes 44 33 22 11.
        for (size_t i = 0; i < args[1]; ++i)
            for (int k = 0; k < 4; ++k) bytes[4 * i + k] = uint8_t(args[2 + i] >> (8 * k));
        const SIM_QSPI_RESULT r = flash.program(args[0], bytes.data(), uint32_t(bytes.size()));
        if (r == SIM_QSPI_OK) return ok();
        // A bad range answers 4 and any other program failure answers 1.
        return error(r == SIM_QSPI_BAD_RANGE ? RESP_INVALID_PARAMS : RESP_INVALID_COMMAND);
    }
    case QSPI_READ: {
        // A read takes 1 to MAX_READ_WORDS words from a word-aligned address.
        if (n != 2 || args[0] % 4 != 0 || args[1] == 0 || args[1] > MAX_READ_WORDS) return error(RESP_INVALID_PARAMS);
        std::vector<uint8_t> bytes(size_t(args[1]) * 4);
        if (flash.read(args[0], bytes.data(), uint32_t(bytes.size())) != SIM_QSPI_OK)
            return error(RESP_INVALID_PARAMS);
        std::vector<uint32_t> words(args[1]);
        for (size_t i = 0; i < words.size(); ++i) words[i] = sim_le32(&bytes[4 * i]);
        return ok(std::move(words));
    }
    case QSPI_READ_SHA512: {
        if (n != 2 || args[1] == 0) return error(RESP_INVALID_PARAMS);
        uint8_t digest[64];
        if (flash.sha512(args[0], args[1], digest) != SIM_QSPI_OK) return error(RESP_INVALID_PARAMS);
        std::vector<uint32_t> words(16);
        // The 64 digest bytes are packed little-endian into 16 words.
        for (size_t i = 0; i < 16; ++i) words[i] = sim_le32(&digest[4 * i]);
        return ok(std::move(words));
    }
    case QSPI_WRITE_FAST: {
        // The receiver takes the stream in 8-byte units and commits 64-byte lines.
        if (n != 2 || args[0] % 8 != 0 || args[1] == 0 || args[1] % 64 != 0 || !flash.in_range(args[0], args[1]))
            return error(RESP_INVALID_PARAMS);
        // Range is checked before protection, so an out-of-range protected request answers 4.
        if (flash.is_protected(args[0], args[1])) return error(RESP_INVALID_COMMAND);
        // Arming clears any earlier stream failure; next and end are byte addresses, e.g.
        // {0x10000, 128} expects bytes 0x10000 to 0x1007F.
        m_stream_armed = true;
        m_stream_next = args[0];
        m_stream_end = args[0] + args[1];
        m_stream_failed = false;
        return ok();
    }
    case QSPI_WRITE_STATUS:
        if (n != 0) return error(RESP_INVALID_PARAMS);
        // Silence is applied only after the open and argument checks pass.
        if (m_write_status_silent) {
            SIM_SDM_ANSWER a;
            a.answered = false;
            return a;
        }
        return write_status();
    default:
        return error(RESP_INVALID_COMMAND);
    }
}

SIM_SDM_ANSWER SIM_SDM_QSPI::write_status() {
    if (m_busy_forever || m_stream_armed || now() < m_busy_until_us) return ok({WRITE_STATE_BUSY, 0, 0});
    // The error state carries the failing address and lasts until a new QSPI_WRITE_FAST or a power
    // cycle clears it.
    if (m_stream_failed) return ok({WRITE_STATE_ERROR, m_stream_fail_address, 0});
    return ok({WRITE_STATE_IDLE, 0, 0});
}

bool SIM_SDM_QSPI::stream_data(const uint8_t* data, uint32_t n_bytes) {
    // A piece that would overrun the armed range is refused whole, with nothing taken.
    if (!m_stream_armed || !m_open || n_bytes > m_stream_end - m_stream_next) return false;
    // After a failed program the receiver still takes the rest of the stream, programming
    // nothing more, and the write status tells where it stopped.
    if (!m_stream_failed) {
        const SIM_QSPI_RESULT r = m_flash->program(m_stream_next, data, n_bytes);
        if (r != SIM_QSPI_OK) {
            m_stream_failed = true;
            // A program failure reports the flash's own failing address, and any other failure
            // reports the start of this piece.
            m_stream_fail_address = r == SIM_QSPI_PROGRAM_FAIL ? m_flash->get_fail_address() : m_stream_next;
        }
    }
    m_stream_next += n_bytes;
    // Only reaching the end exactly completes the stream: it disarms and starts the busy time on
    // the virtual clock.
    if (m_stream_next == m_stream_end) {
        m_stream_armed = false;
        m_busy_until_us = now() + m_busy_time_us;
    }
    return true;
}
