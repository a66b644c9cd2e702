// The SDM mailbox of a simulated device: the command FIFO (instruction 57) and the response FIFO
// (instruction 58), command assembly, and a handler table by command code.
//
// Command FIFO word (34 bits): bits 0..31 the word, bits 32..33 its control: 1 a word of a command
// with more to follow, 2 the last word of a command, 3 the empty sync word (it drops a command
// cut short and is not answered), 0 no word at all. Capture shows the FIFO's fill level in bits
// 0..31. The FIFO holds 16 words and drains at a rate tests can set; a word written to a full
// FIFO is lost, and the command it belonged to is answered as invalid.
// Response FIFO word (34 bits): bit 0 valid, bit 1 end of packet, bits 2..33 the word; each
// access takes one word, and an empty FIFO reads all zeros.
// Header word: client << 28 | id << 24 | length << 12 | code (bits 23 and 11 reserved, 0).
//
// Adding a family of commands (fuses and keys, certificates, PUF, QSPI flash, SD/MMC card) never
// touches this file: write a SIM_SDM_FAMILY in host/sim/sim_sdm_<family>.{h,cpp} whose install()
// calls set_handler for each of its codes, and add it with sdm.add_family(...) (SIM_FPGA does so
// for the standard families; a test may add its own). The family owns its state and test controls.
// Handlers answer with SIM_SDM_ANSWER; the core adds the header (the command's client and id,
// the answer's length and code) and the end-of-packet mark, and applies the injected faults.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "host_export.h"
#include "sim_device.h"
#include "sim_fault.h"

// One answer of a handler; `answered` false means the SDM sends nothing back.
struct SIM_SDM_ANSWER {
    bool answered = true;
    uint32_t code = 0;
    std::vector<uint32_t> words;
};

// Response codes.
enum SIM_SDM_RESPONSE_CODE : uint32_t {
    SIM_SDM_RESP_OK = 0,
    SIM_SDM_RESP_INVALID_COMMAND = 1,  // malformed, or a code the firmware does not know
    SIM_SDM_RESP_UNKNOWN_BR = 2,       // a code the boot ROM does not serve
    SIM_SDM_RESP_UNKNOWN = 3,
    SIM_SDM_RESP_INVALID_PARAMS = 4,
    SIM_SDM_RESP_HARDWARE_NOT_READY = 9,
    SIM_SDM_RESP_NOT_CONFIGURED = 0x100,
};

// A command as assembled from FIFO words.
struct SIM_SDM_COMMAND {
    uint32_t header = 0;
    uint32_t client = 0;
    uint32_t id = 0;
    uint32_t length = 0;  // the header's length field
    uint32_t code = 0;
    std::vector<uint32_t> args;
};

// A command as the log keeps it, with what became of it.
struct SIM_SDM_LOG_ENTRY {
    SIM_SDM_COMMAND command;
    uint64_t time_ns = 0;
    std::string rejected;      // why the core refused it (empty when a handler answered)
    bool answered = false;
    uint32_t answer_code = 0;
    uint32_t answer_length = 0;
};

// Faults of the response path; each takes `skip` commands with a response first.
enum SIM_SDM_FAULT : uint32_t {
    SIM_SDM_FAULT_DROP_RESPONSE,       // the response is not sent
    SIM_SDM_FAULT_CORRUPT_RESPONSE,    // bit 0 of its last word is flipped
    SIM_SDM_FAULT_DUPLICATE_RESPONSE,  // it is sent twice
    SIM_SDM_FAULT_DELAY_RESPONSE,      // it comes `value` microseconds late
    SIM_SDM_FAULT_EXTRA_RESPONSE,      // a header-only response `value` (a whole header word) comes first
};

class SIM_SDM;

// A family of command handlers with its state; see the comment at the top.
class HOST_API SIM_SDM_FAMILY {
public:
    virtual ~SIM_SDM_FAMILY();
    virtual void install(SIM_SDM& sdm) = 0;
};

using SIM_SDM_HANDLER = std::function<SIM_SDM_ANSWER(const SIM_SDM_COMMAND&)>;

class HOST_API SIM_SDM {
public:
    static constexpr uint32_t FIFO_DEPTH = 16;

    // `tap` gives the virtual clock; it must outlive the SDM.
    explicit SIM_SDM(const SIM_DEVICE& tap);
    ~SIM_SDM();
    SIM_SDM(const SIM_SDM&) = delete;
    SIM_SDM& operator=(const SIM_SDM&) = delete;

    // The two registers, for SIM_DEVICE::attach at the command and response FIFO instructions.
    SIM_REGISTER& command_fifo();
    SIM_REGISTER& response_fifo();

    // Handlers by code; setting one replaces the code's handler. Only handlers set with
    // `boot_rom` answer while the device runs its boot ROM (others get UNKNOWN_BR).
    void set_handler(uint32_t code, SIM_SDM_HANDLER handler, bool boot_rom = false);
    void remove_handler(uint32_t code);
    bool has_handler(uint32_t code) const;
    // Installs a family and keeps it; returns it for the test's controls.
    template <class FAMILY>
    FAMILY& add_family(std::unique_ptr<FAMILY> family) {
        static_assert(std::is_base_of<SIM_SDM_FAMILY, FAMILY>::value, "a family derives from SIM_SDM_FAMILY");
        FAMILY& f = *family;
        f.install(*this);
        m_families.push_back(std::move(family));
        return f;
    }
    // The first family of that type, or null.
    template <class FAMILY>
    FAMILY* get_family() const {
        for (const auto& f : m_families)
            if (auto* p = dynamic_cast<FAMILY*>(f.get())) return p;
        return nullptr;
    }

    // Boot ROM or firmware: the device starts in its boot ROM; configuration loads the firmware.
    bool in_firmware() const { return m_firmware; }
    void set_firmware(bool on) { m_firmware = on; }

    // Queues a response as if a command had been answered (client, id and answer as given).
    void post_response(uint32_t client, uint32_t id, const SIM_SDM_ANSWER& answer);
    // Power-on state of the mailbox: both FIFOs and a command being assembled are dropped.
    void reset_mailbox();

    // Controls. Time one word needs to leave the command FIFO (0: at once); `hold` stops the
    // draining altogether, so the FIFO fills up. Responses become readable `us` after the command.
    void set_drain_time_ns(uint64_t ns) { m_drain_ns = ns; }
    void hold_command_fifo(bool hold);
    void set_response_delay_us(uint64_t us) { m_response_delay_ns = us * 1000; }
    SIM_FAULT_QUEUE<SIM_SDM_FAULT, uint64_t> faults;

    // Inspection.
    const std::vector<SIM_SDM_LOG_ENTRY>& log() const { return m_log; }
    void clear_log() { m_log.clear(); }
    size_t count(uint32_t code) const;  // commands of that code in the log, refused ones included
    uint32_t get_command_fifo_level();
    uint64_t get_overflow_count() const { return m_overflows; }
    uint64_t get_sync_word_count() const { return m_sync_words; }
    // Response words queued and not read yet.
    size_t get_pending_response_words() const { return m_responses.size(); }

private:
    class COMMAND_FIFO;
    class RESPONSE_FIFO;
    struct HANDLER {
        SIM_SDM_HANDLER fn;
        bool boot_rom = false;
    };
    struct FIFO_WORD {
        uint32_t word = 0;
        uint32_t ctrl = 0;
        uint64_t leave_ns = 0;
    };
    struct RESPONSE_WORD {
        uint64_t value = 0;  // 34 bits as read
        uint64_t ready_ns = 0;
    };

    uint64_t now() const { return m_tap.now_ns(); }
    // Lets the words whose time has come leave the command FIFO.
    void advance();
    void push_word(uint32_t word, uint32_t ctrl);
    void take_word(uint32_t word, uint32_t ctrl);
    void execute();
    void respond(uint32_t client, uint32_t id, const SIM_SDM_ANSWER& answer, bool faults_apply);
    uint64_t read_response();

    const SIM_DEVICE& m_tap;
    std::unique_ptr<COMMAND_FIFO> m_command_reg;
    std::unique_ptr<RESPONSE_FIFO> m_response_reg;
    std::unordered_map<uint32_t, HANDLER> m_handlers;
    std::vector<std::unique_ptr<SIM_SDM_FAMILY>> m_families;
    bool m_firmware = false;

    std::deque<FIFO_WORD> m_fifo;
    uint64_t m_last_leave_ns = 0;
    uint64_t m_drain_ns = 0;
    bool m_hold = false;
    uint64_t m_overflows = 0;
    uint64_t m_sync_words = 0;

    std::vector<uint32_t> m_words;  // the command being assembled
    bool m_words_lost = false;      // some of its words fell off a full FIFO
    static constexpr size_t MAX_KEPT_WORDS = 4096;
    size_t m_word_count = 0;

    std::deque<RESPONSE_WORD> m_responses;
    uint64_t m_response_delay_ns = 0;
    std::vector<SIM_SDM_LOG_ENTRY> m_log;
};
