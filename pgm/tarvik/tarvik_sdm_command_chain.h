// Mailbox records of the secure device manager: commands as sent through the command FIFO,
// expected and received responses as read from the response FIFO, and the chains of them that
// the packet operations carry.
#pragma once
#include <string>
#include <type_traits>
#include <vector>

#include "tarvik_defs.h"

// Control values of a command FIFO word (only the low two bits go on the wire).
enum TARVIK_SDM_CTRL : u32 {
    TARVIK_SDM_CTRL_MORE = 1,  // more words of this command follow
    TARVIK_SDM_CTRL_LAST = 2,  // last word of this command
    TARVIK_SDM_CTRL_SYNC = 3,  // the empty sync word
};

// Bits of one FIFO word on the data register.
constexpr u32 TARVIK_SDM_FIFO_WORD_BITS = 34;

// One command word as sent: 34 bits, the word in bits 0..31 and the control value in 32..33.
struct TARVIK_SDM_WORD_ENTRY {
    u32 ctrl = 0;
    u32 word = 0;

    TARVIK_SDM_WORD_ENTRY() = default;
    TARVIK_SDM_WORD_ENTRY(u32 ctrl_value, u32 word_value) : ctrl(ctrl_value), word(word_value) {}

    void pack(u8* buffer, u32 bit_offset) const;
    void unpack(const u8* byteData, u32 bit_offset);
};

// One mailbox command: the header word, then its argument words. Argument words can be key
// material, so a command overwrites its words before their memory is given back.
class TARVIK_SDM_COMMAND {
public:
    TARVIK_SDM_COMMAND() = default;
    ~TARVIK_SDM_COMMAND();
    TARVIK_SDM_COMMAND(const TARVIK_SDM_COMMAND& other) = default;
    TARVIK_SDM_COMMAND(TARVIK_SDM_COMMAND&& other) noexcept = default;
    TARVIK_SDM_COMMAND& operator=(const TARVIK_SDM_COMMAND& other);
    TARVIK_SDM_COMMAND& operator=(TARVIK_SDM_COMMAND&& other) noexcept;
    // The header and then `length` copies of the fill word. Integral fill words only, so that a
    // literal 0 picks this form; pass nullptr for a header-only command of the data form.
    template <typename WORD, typename = std::enable_if_t<std::is_integral<WORD>::value>>
    TARVIK_SDM_COMMAND(u32 client, u32 id, u32 length, u32 code, u32 mode, WORD fill_word) {
        init_fill(client, id, length, code, mode, static_cast<u32>(fill_word));
    }
    // The header and then one word per data word; the length field comes from `length`, not from
    // the vector, which may be null (header only).
    TARVIK_SDM_COMMAND(u32 client, u32 id, u32 length, u32 code, u32 mode, const std::vector<u32>* data);

    // client << 28 | id << 24 | length << 12 | code, combined without masking: a code wider than
    // eleven bits spills into the length field, and callers rely on that.
    static u32 make_header(u32 client, u32 id, u32 length, u32 code);
    static void get_header(u32 header, u32& client, u32& id, u32& length, u32& code);

    std::vector<TARVIK_SDM_WORD_ENTRY>* get_words() { return &m_words; }
    const std::vector<TARVIK_SDM_WORD_ENTRY>* get_words() const { return &m_words; }
    void assign_entries(const std::vector<TARVIK_SDM_WORD_ENTRY>* words);

private:
    void init_fill(u32 client, u32 id, u32 length, u32 code, u32 mode, u32 fill_word);
    void wipe_words();
    void add_word(u32 word, u32 mode, bool last);

    std::vector<TARVIK_SDM_WORD_ENTRY> m_words;
};

// The value of a commands parameter.
class TARVIK_COMMANDS {
public:
    TARVIK_COMMANDS() = default;
    explicit TARVIK_COMMANDS(i32 capacity) : m_capacity(capacity) {}

    i32 get_capacity() const { return m_capacity; }
    std::vector<TARVIK_SDM_COMMAND>* get_cmd_list() { return &m_cmd_list; }
    const std::vector<TARVIK_SDM_COMMAND>* get_cmd_list() const { return &m_cmd_list; }

    // Entries over all commands.
    u32 get_word_count() const;
    // Every entry packed as a 34-bit FIFO word at 0, 34, 68 ... into 5 bytes per word, printed
    // most significant byte first: ten digits per word.
    std::string format_hex() const;

    // Polls of the response FIFO, 20000 microseconds apart, for a time-out (at least 10).
    static u32 get_poll_count(u32 timeout_us);
    // Polls of the program status, "pgm_qv_prog_polling_us" apart, for a time-out (at least 10;
    // 10 when the time-out or the setting is 0).
    static u32 get_program_poll_count(u32 timeout_us);
    // Microseconds between program-status polls: "pgm_qv_prog_polling_us", 1000 when unset or
    // negative.
    static u32 get_program_polling_us();

    // Bit helpers of the program writers: unlike TARVIK_UTIL::copy_bits, an empty copy is an error.
    static void copy_bits(u8* dest, u32 dest_offset, const u8* src, u32 src_offset, u32 n_bits);
    static void set_bit(u8* dest, u32 offset, bool value);

private:
    i32 m_capacity = -1;
    std::vector<TARVIK_SDM_COMMAND> m_cmd_list;
};

// One response word as captured from the response FIFO, or one expected word: 34 value bits
// (bit 0 valid, bit 1 end of packet, bits 2..33 the word) and the mask a compare applies.
class TARVIK_SDM_SCAN_WORD {
public:
    TARVIK_SDM_SCAN_WORD() = default;
    TARVIK_SDM_SCAN_WORD(u32 word, bool valid, bool eop, u32 mask);

    u32 get_word() const;
    bool is_valid() const { return (m_bits[0] & 1) != 0; }
    bool is_eop() const { return (m_bits[0] & 2) != 0; }
    void set_word(u32 word);
    u32 get_mask() const { return m_mask; }
    void set_mask(u32 mask) { m_mask = mask; }
    const u8* get_bits() const { return m_bits; }
    // Takes the 5 value bytes from a byte buffer.
    void set_bits(const u8* byteData);

    void pack(u8* buffer, u32 bit_offset) const;
    void unpack(const u8* buffer, u32 bit_offset);

private:
    u8 m_bits[5] = {0, 0, 0, 0, 0};
    u32 m_mask = 0xFFFFFFFF;
};

// Compare outcomes of TARVIK_SDM_RESPONSE::compare.
enum TARVIK_SDM_COMPARE_RESULT : u32 {
    TARVIK_SDM_COMPARE_MATCH = 0,
    TARVIK_SDM_COMPARE_SIZE_MISMATCH = 1,
    TARVIK_SDM_COMPARE_WORD_MISMATCH = 2,
};

// One expected (or received) response, header word first. A response marked secret carries key
// material: its words are overwritten before their memory is given back, whichever way it goes
// (destroyed, assigned over, rebuilt, consumed from its chain).
class TARVIK_SDM_RESPONSE {
public:
    TARVIK_SDM_RESPONSE() = default;
    ~TARVIK_SDM_RESPONSE();
    TARVIK_SDM_RESPONSE(const TARVIK_SDM_RESPONSE& other) = default;
    TARVIK_SDM_RESPONSE(TARVIK_SDM_RESPONSE&& other) noexcept = default;
    TARVIK_SDM_RESPONSE& operator=(const TARVIK_SDM_RESPONSE& other);
    TARVIK_SDM_RESPONSE& operator=(TARVIK_SDM_RESPONSE&& other) noexcept;
    // Header (valid, end of packet when length is 0), then `length` fill words with the mask,
    // valid, the last one end of packet.
    TARVIK_SDM_RESPONSE(u32 client, u32 id, u32 length, u32 code, u32 fill_word, u32 mask);
    // Header (end of packet when words is null or empty), then copies of the given words as they are.
    TARVIK_SDM_RESPONSE(u32 client, u32 id, u32 length, u32 code, const std::vector<TARVIK_SDM_SCAN_WORD>* words);

    void set_response(u32 client, u32 id, u32 length, u32 code, u32 fill_word, u32 mask);
    void set_response(u32 client, u32 id, u32 length, u32 code, const std::vector<TARVIK_SDM_SCAN_WORD>* words);
    void set_words(const std::vector<TARVIK_SDM_SCAN_WORD>* words);

    std::vector<TARVIK_SDM_SCAN_WORD>* get_words() { return &m_words; }
    const std::vector<TARVIK_SDM_SCAN_WORD>* get_words() const { return &m_words; }
    void get_header(u32& client, u32& id, u32& length, u32& code) const;

    bool is_ignore_length() const { return m_ignore_length; }
    void set_ignore_length(bool value) { m_ignore_length = value; }
    bool is_second_flag() const { return m_second_flag; }
    void set_second_flag(bool value) { m_second_flag = value; }
    u32 get_compare_result() const { return m_compare_result; }
    i32 get_mismatch_index() const { return m_mismatch_index; }
    // Key material among the expected words: a compare then names the differing word without
    // its values.
    bool is_secret() const { return m_secret; }
    void set_secret(bool value) { m_secret = value; }

    // The header bits a compare looks at: with ignore_length, client, id and code only.
    static u32 get_header_mask(bool ignore_length);
    // `this` is expected, target received; the outcome is kept in both.
    bool compare(TARVIK_SDM_RESPONSE* target);

private:
    // Overwrites the words of a secret response and gives their store back.
    void wipe_secret_words();

    std::vector<TARVIK_SDM_SCAN_WORD> m_words;
    bool m_ignore_length = false;
    bool m_second_flag = false;
    bool m_secret = false;
    u32 m_compare_result = TARVIK_SDM_COMPARE_MATCH;
    i32 m_mismatch_index = -1;
};

// The value of a responses parameter: expected responses, or a capture target.
class TARVIK_RESPONSES {
public:
    TARVIK_RESPONSES() = default;
    explicit TARVIK_RESPONSES(u32 capacity) : m_capacity(capacity) {}

    u32 get_capacity() const { return m_capacity; }
    std::vector<TARVIK_SDM_RESPONSE>* get_resp_list() { return &m_resp_list; }
    const std::vector<TARVIK_SDM_RESPONSE>* get_resp_list() const { return &m_resp_list; }

    u32 get_word_count() const;
    bool has_second_flag() const;
    bool has_ignore_length() const;
    // Every scan word's 34 value bits, shaped as TARVIK_COMMANDS::format_hex.
    std::string format_hex() const;
    // Per word: bit 0 set, bit 1 clear, bits 2..33 the mask the compare uses for it.
    std::string format_mask_hex() const;

private:
    u32 m_capacity = 16;
    std::vector<TARVIK_SDM_RESPONSE> m_resp_list;
};
