/*
 * Runs the SDM mailbox on a virtual clock. Scans of the command FIFO register queue 34-bit words,
 * each stamped with the time it may leave. advance() hands words that are due to take_word, which
 * builds a command until a last-word control calls execute. execute checks the command, runs its
 * handler, logs the result, and has respond queue response words with ready times, which the
 * response register hands out one per capture. Time only moves the FIFO when something calls
 * advance (reading the fill level, pushing a word, reading a response or changing the hold).
 */
#include "sim_sdm.h"

#include <algorithm>

#include "sim_bits.h"

SIM_SDM_FAMILY::~SIM_SDM_FAMILY() = default;

namespace {

// Header fields: client bits 28..31, id 24..27, length 12..22, code 0..10. For example, 0x10003012
// gives client 1, id 0, length 3 and code 0x12. No words decode as header 0, and a lone header
// leaves args as it was.
void decode(const std::vector<uint32_t>& words, SIM_SDM_COMMAND& c) {
    c.header = words.empty() ? 0 : words[0];
    c.client = c.header >> 28;
    c.id = (c.header >> 24) & 0xF;
    c.length = (c.header >> 12) & 0x7FF;
    c.code = c.header & 0x7FF;
    if (words.size() > 1) c.args.assign(words.begin() + 1, words.end());
}

}  // namespace

class SIM_SDM::COMMAND_FIFO : public SIM_REGISTER {
public:
    explicit COMMAND_FIFO(SIM_SDM& sdm) : m_sdm(sdm) {}
    uint32_t length() const override { return 34; }
    // Only the low 32 bits get the fill level, and reading it first runs advance.
    void capture(uint8_t* bits, uint32_t length) override {
        sim_put_value(bits, 0, std::min<uint32_t>(length, 32), m_sdm.get_command_fifo_level());
    }
    void update(const uint8_t* bits, uint32_t length) override {
        // Shorter scans are ignored; bits 32..33 carry the control that push_word acts on.
        if (length < 34) return;
        m_sdm.push_word(static_cast<uint32_t>(sim_get_value(bits, 0, 32)), static_cast<uint32_t>(sim_get_value(bits, 32, 2)));
    }

private:
    SIM_SDM& m_sdm;
};

class SIM_SDM::RESPONSE_FIFO : public SIM_REGISTER {
public:
    explicit RESPONSE_FIFO(SIM_SDM& sdm) : m_sdm(sdm) {}
    uint32_t length() const override { return 34; }
    // Each capture pops a response word, so reading this register changes the queue.
    void capture(uint8_t* bits, uint32_t length) override {
        sim_put_value(bits, 0, std::min<uint32_t>(length, 34), m_sdm.read_response());
    }
    void update(const uint8_t*, uint32_t) override {}

private:
    SIM_SDM& m_sdm;
};

SIM_SDM::SIM_SDM(const SIM_DEVICE& tap)
    : m_tap(tap), m_command_reg(new COMMAND_FIFO(*this)), m_response_reg(new RESPONSE_FIFO(*this)) {}

SIM_SDM::~SIM_SDM() = default;

SIM_REGISTER& SIM_SDM::command_fifo() { return *m_command_reg; }
SIM_REGISTER& SIM_SDM::response_fifo() { return *m_response_reg; }

void SIM_SDM::set_handler(uint32_t code, SIM_SDM_HANDLER handler, bool boot_rom) {
    m_handlers[code] = HANDLER{std::move(handler), boot_rom};
}

void SIM_SDM::remove_handler(uint32_t code) { m_handlers.erase(code); }

bool SIM_SDM::has_handler(uint32_t code) const { return m_handlers.count(code) != 0; }

// Advancing first lets words due before the call leave under the old setting. On release, raising
// m_last_leave_ns to now makes words pushed later wait a full drain time from the release. Words
// already queued keep their past leave times and go on the next advance.
void SIM_SDM::hold_command_fifo(bool hold) {
    advance();  // words due before the hold still leave
    m_hold = hold;
    if (!hold) m_last_leave_ns = std::max(m_last_leave_ns, now());
}

size_t SIM_SDM::count(uint32_t code) const {
    return static_cast<size_t>(std::count_if(m_log.begin(), m_log.end(),
                                             [code](const SIM_SDM_LOG_ENTRY& e) { return e.command.code == code; }));
}

uint32_t SIM_SDM::get_command_fifo_level() {
    advance();
    return static_cast<uint32_t>(m_fifo.size());
}

// The log, the counters, the hold and m_last_leave_ns are kept.
void SIM_SDM::reset_mailbox() {
    m_fifo.clear();
    m_responses.clear();
    m_words.clear();
    m_word_count = 0;
    m_words_lost = false;
}

void SIM_SDM::advance() {
    const uint64_t t = now();
    // Words leave in FIFO order, and the first one not yet due stops the loop. take_word may run a
    // handler and queue a response within it.
    while (!m_hold && !m_fifo.empty() && m_fifo.front().leave_ns <= t) {
        const FIFO_WORD w = m_fifo.front();
        m_fifo.pop_front();
        take_word(w.word, w.ctrl);
    }
}

void SIM_SDM::push_word(uint32_t word, uint32_t ctrl) {
    // Control 0 returns before advancing, so a level-only scan moves nothing.
    if (ctrl == 0) return;  // a scan that only reads the fill level
    advance();
    // Advancing first frees slots for words that are due. A dropped word marks the command being
    // built as lost, so execute or the next sync word refuses it. If the dropped word was the
    // last-word control, nothing executes until a later word with control 2 arrives.
    if (m_fifo.size() >= FIFO_DEPTH) {
        ++m_overflows;
        m_words_lost = true;
        return;
    }
    const uint64_t t = now();
    // Words leave m_drain_ns apart. With 100 ns and three pushes at t=0 they leave at 100, 200 and
    // 300.
    const uint64_t leave = std::max(t, m_last_leave_ns) + m_drain_ns;
    m_last_leave_ns = leave;
    m_fifo.push_back(FIFO_WORD{word, ctrl, leave});
    advance();
}

void SIM_SDM::take_word(uint32_t word, uint32_t ctrl) {
    if (ctrl == 3) {
        ++m_sync_words;
        // A sync word logs a refusal only when a command was partly built or had lost words, and
        // it is never answered.
        if (m_word_count != 0 || m_words_lost) {
            SIM_SDM_LOG_ENTRY e;
            decode(m_words, e.command);
            e.time_ns = now();
            e.rejected = "command cut short by a sync word";
            m_log.push_back(std::move(e));
        }
        m_words.clear();
        m_word_count = 0;
        m_words_lost = false;
        return;
    }
    // Only the first 4096 words are kept, but all are counted, so the length check below still
    // sees the true number.
    if (m_words.size() < MAX_KEPT_WORDS) m_words.push_back(word);
    ++m_word_count;
    if (ctrl == 2) execute();
}

void SIM_SDM::execute() {
    SIM_SDM_LOG_ENTRY e;
    SIM_SDM_COMMAND& c = e.command;
    e.time_ns = now();
    decode(m_words, c);
    const size_t args = m_word_count - 1;
    m_words.clear();
    m_word_count = 0;
    const bool lost = m_words_lost;
    m_words_lost = false;

    SIM_SDM_ANSWER a;
    if (lost) {
        e.rejected = "words of the command were lost to a full command FIFO";
    } else if (c.header & 0x00800800u) {
        e.rejected = "reserved header bits set";
    } else if (args != c.length) {
        e.rejected = std::to_string(args) + " argument words for a header length of " + std::to_string(c.length);
    } else {
        auto h = m_handlers.find(c.code);
        if (h == m_handlers.end()) {
            e.rejected = "unknown command code";
            a.code = m_firmware ? SIM_SDM_RESP_INVALID_COMMAND : SIM_SDM_RESP_UNKNOWN_BR;
        } else if (!m_firmware && !h->second.boot_rom) {
            e.rejected = "not served by the boot ROM";
            a.code = SIM_SDM_RESP_UNKNOWN_BR;
        } else {
            a = h->second.fn(c);
        }
    }
    // Refusals that set no code (lost words, reserved bits, wrong length) still answer
    // INVALID_COMMAND, with no words.
    if (!e.rejected.empty() && a.code == SIM_SDM_RESP_OK) a.code = SIM_SDM_RESP_INVALID_COMMAND;
    if (!e.rejected.empty()) a.words.clear();
    e.answered = a.answered;
    e.answer_code = a.code;
    e.answer_length = static_cast<uint32_t>(a.words.size());
    // client and id are copied out because c refers into e, which is moved into the log next.
    const uint32_t client = c.client, id = c.id;
    m_log.push_back(std::move(e));
    if (a.answered) respond(client, id, a, true);
}

void SIM_SDM::post_response(uint32_t client, uint32_t id, const SIM_SDM_ANSWER& answer) {
    respond(client, id, answer, false);
}

void SIM_SDM::respond(uint32_t client, uint32_t id, const SIM_SDM_ANSWER& answer, bool faults_apply) {
    uint64_t ready = now() + m_response_delay_ns;
    int copies = 1;
    bool corrupt = false;
    if (faults_apply) {
        // The extra response comes ahead of the real one, is queued even when the drop fault
        // fires, and is not delayed.
        if (auto extra = faults.take(SIM_SDM_FAULT_EXTRA_RESPONSE))
            m_responses.push_back(RESPONSE_WORD{1u | 2u | (static_cast<uint64_t>(static_cast<uint32_t>(*extra)) << 2), ready});
        // When the drop fault fires, the corrupt, duplicate and delay faults are not consulted for
        // this response.
        if (faults.take(SIM_SDM_FAULT_DROP_RESPONSE)) return;
        corrupt = faults.take(SIM_SDM_FAULT_CORRUPT_RESPONSE).has_value();
        if (faults.take(SIM_SDM_FAULT_DUPLICATE_RESPONSE)) copies = 2;
        if (auto d = faults.take(SIM_SDM_FAULT_DELAY_RESPONSE)) ready += *d * 1000;
    }
    // The length field holds 11 bits; a longer answer is a fault of its handler.
    const size_t n = std::min<size_t>(answer.words.size(), 0x7FF);
    std::vector<uint32_t> words;
    words.reserve(n + 1);
    words.push_back((client & 0xF) << 28 | (id & 0xF) << 24 | static_cast<uint32_t>(n) << 12 | (answer.code & 0x7FF));
    words.insert(words.end(), answer.words.begin(), answer.words.begin() + static_cast<ptrdiff_t>(n));
    // With no answer words, the header itself is corrupted.
    if (corrupt) words.back() ^= 1u;
    for (int k = 0; k < copies; ++k)
        for (size_t i = 0; i < words.size(); ++i) {
            const uint64_t eop = i + 1 == words.size() ? 2u : 0u;
            // Encoding: bit 0 valid, bit 1 on the last word, the word in bits 2..33. A header-only
            // response with header 0x10000000 reads as 0x40000003.
            m_responses.push_back(RESPONSE_WORD{1u | eop | static_cast<uint64_t>(words[i]) << 2, ready});
        }
}

uint64_t SIM_SDM::read_response() {
    advance();
    // A front word that is not ready blocks every word behind it, even ready ones.
    if (m_responses.empty() || m_responses.front().ready_ns > now()) return 0;
    const uint64_t v = m_responses.front().value;
    m_responses.pop_front();
    return v;
}
