// Trace-log files: a list of trace-log packets written as an enciphered file, and such a file read
// back into packets and a text dump. Files that are read come from users: every byte is checked.
#pragma once
#include <string>
#include <vector>

#include "tarvik_defs.h"
#include "tarvik_element.h"

// Largest header a reader accepts.
constexpr u32 TARVIK_TRACE_LOG_HEADER_MAX_N_BYTE = 32;

class TARVIK_EXPORT TARVIK_TRACE_LOG_MGR {
public:
    static constexpr u32 MAGIC_WORD = 0x474F4C65;  // "eLOG"
    static constexpr u32 FILE_VERSION = 1;
    // Files larger than this are not trace logs.
    static constexpr u32 MAX_FILE_SIZE = 16u << 20;
    // What ends the name of the trace log the configuration engine writes as a debug file (after
    // the element's base name): such a file is written for its owner alone.
    static constexpr const char* DEBUG_FILE_SUFFIX = "_pgm_debug_auto.trace";

    TARVIK_TRACE_LOG_MGR();
    ~TARVIK_TRACE_LOG_MGR();
    // Copies own buffers of their own: packets, header and content are duplicated.
    TARVIK_TRACE_LOG_MGR(const TARVIK_TRACE_LOG_MGR& other);
    TARVIK_TRACE_LOG_MGR& operator=(const TARVIK_TRACE_LOG_MGR& other);

    std::vector<std::string>* get_packet_type_str() { return &m_packet_type_str; }

    void set_dst_path(std::string path) { m_dst_path = std::move(path); }
    void set_src_path(std::string path) { m_src_path = std::move(path); }
    // Takes copies of the packets, replacing the list held.
    void set_packet_list(std::vector<TARVIK_TRACE_LOG_PACKET> packets);
    const std::vector<TARVIK_TRACE_LOG_PACKET>& get_packet_list() const { return m_packet_list; }

    // Appends a packet and returns its record; the caller writes the payload from byte 5.
    u8* add_packet(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 payload_size);
    // The first packet of `type`: its whole record (with `whole`) or its payload, and that size;
    // null when there is none.
    u8* get_packet(TARVIK_TRACE_LOG_PACKET_TYPE type, u32& size, bool whole);

    static void add_dword(u8* buffer, u32 value);
    static void get_dword(const u8* buffer, u32& value);

    // Builds the file from the packets and writes it to the destination path.
    bool write(std::string& error);
    // Reads the source file, checks it, keeps its packets, writes the text dump to the destination
    // path and the deciphered content next to it (".bin").
    bool parse(std::string& error);

    // The content as built (before enciphering) or as deciphered; after write it holds the file.
    const u8* get_content() const { return m_content; }
    u32 get_content_size() const { return m_content_size; }

    // Dump formatters; every line ends in a line feed.
    std::string format_binary(const u8* data, u32 size);
    std::string format_binary_to_dword(const u8* data, u32 size, bool with_header);
    std::string format_binary_to_hex_string(const u8* data, u32 size, bool with_header);
    std::string format_resp_header(u32 word);
    std::string format_config_status_error_code(u32 word);
    std::string format_config_status_pin_status(u32 word);
    std::string format_config_status_soft_func_status(u32 word);

private:
    // A record of `type` with `payload_size` zeroed payload bytes; unlike the packet's own
    // constructor it allows an empty payload, which a file may hold.
    static TARVIK_TRACE_LOG_PACKET new_packet(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 payload_size);
    static TARVIK_TRACE_LOG_PACKET clone_packet(const TARVIK_TRACE_LOG_PACKET& packet);

    void copy_from(const TARVIK_TRACE_LOG_MGR& other);
    void release();
    const std::string& type_name(u32 type) const;

    void build_header();
    void build_content();
    void encrypt();
    bool write_binary_file(std::string& error, const std::string& path);
    bool read_file(std::string& error);
    bool decrypt(std::string& error);
    bool parse_content(std::string& error);
    bool write_debug_file(std::string& error);
    std::string write_header();
    std::string write_config_status(const u8* data, u32 size);
    std::string write_pmf_trace(const u8* data, u32 size);
    std::string write_cmf_trace(const u8* data, u32 size);
    void parse_cmf_trace_h(std::vector<std::string>* names);

    std::vector<std::string> m_packet_type_str;
    std::string m_dst_path;
    std::string m_src_path;
    std::vector<TARVIK_TRACE_LOG_PACKET> m_packet_list;
    u32 m_magic_word = MAGIC_WORD;
    u32 m_file_version = FILE_VERSION;
    u32 m_header_size = 0;
    u8* m_header = nullptr;
    u32 m_content_size = 0;
    u8* m_content = nullptr;
};
