// Trace-log records and files. The packet record is declared with the element, which keeps a list
// of them, but it belongs to the trace log: its broken preconditions are reported from here.
//
// A file that is read back was sent by a user: nothing in it is trusted. Every size is checked
// before it is used, lengths are compared unsigned against what is left, and a file that does not
// hold together is reported as corrupted, never as an internal error.
#include "tarvik_trace_log_mgr.h"

#include <cstring>
#include <ios>
#include <memory>

#include "cmx_paths.h"
#include "cmx_templates.h"
#include "cmx_utility.h"
#include "prg_shared.h"
#include "tarvik_string.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

// ---------------------------------------------------------------------------------------------
// TARVIK_TRACE_LOG_PACKET

TARVIK_TRACE_LOG_PACKET::TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 payload_size)
    : m_type(type) {
    // A record is built here only for a valid type; new_packet is the way to get a header-only
    // record of any other type, since the check below refuses a zero payload for them.
    TARVIK_ASSERT(type < TARVIK_TRACE_LOG_PACKET_TYPE_LAST);
    const u32 size = payload_size;
    // The payload is non-empty exactly when the type is not TERMINATE, so a TERMINATE record is
    // its header alone.
    TARVIK_ASSERT((size > 0 && type != TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE) ||
                  (size == 0 && type == TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE));
    // The record size is a u32 too: the header must still fit above the payload.
    TARVIK_ASSERT(payload_size <= 0xFFFFFFFFu - HEADER_SIZE);
    // The record holds its header followed by the payload. The zeroed buffer leaves the payload
    // bytes at zero until the caller fills them.
    m_size = payload_size + HEADER_SIZE;
    m_data.reset(tarvik_alloc_zeroed(m_size));
    TARVIK_ASSERT(m_data);
    u8* data = m_data.get();
    // The header is the type byte and then the payload length as four little-endian bytes. This is
    // the same layout parse_content reads back from a file.
    data[0] = u8(type);
    for (int i = 0; i < 4; ++i) data[1 + i] = u8(payload_size >> (8 * i));
}

// ---------------------------------------------------------------------------------------------
// TARVIK_TRACE_LOG_MGR

namespace {

// A local alias, so the reading and writing code below can name the record header size without the
// class prefix.
constexpr u32 HEADER_SIZE = TARVIK_TRACE_LOG_PACKET::HEADER_SIZE;
// The header the writer makes: magic, version, header size.
constexpr u32 WRITTEN_HEADER_SIZE = 12;
// Header, TERMINATE byte and checksum of a file without packets.
constexpr u32 MIN_CONTENT_SIZE = WRITTEN_HEADER_SIZE + 1 + 4;

// Lookup tables for the text dump. RESPONSE_CODE_NAMES is indexed by a response code below 4,
// MSEL_NAMES by a 3-bit pin field, and PMF_COUNTER_NAMES by word index minus one for words 1 to
// 12.
const char* const RESPONSE_CODE_NAMES[] = {"OK", "INVALID_CMD", "UNKNOWN_BR", "UNKNOWN"};
const char* const MSEL_NAMES[] = {"QBSTx32", "QSPI_Fast", "NAND", "QSPI_Normal", "eMMC", "QBSTx16", "QBSTx8", "JTAG"};
const char* const PMF_COUNTER_NAMES[] = {
    "debug_flags",  "i2c_err_cnt",    "master_lost_arb_cnt", "bus_reset_timeout_cnt",
    "unsupported_cmd_cnt", "data_trans_fault_cnt", "data_content_fault_cnt", "smbalert_cnt",
    "smbclk_low_cnt", "smbdat_low_cnt", "smbclk_low_mext_cnt", "smbclk_low_sext_cnt",
};
const char* const UNRECOGNIZED = "unrecognized";

const char* const SEPARATOR = "============================================\n";

u32 checksum(const u8* content, u32 content_size) {
    // The CRC covers every byte but the last four (content_size * 8 - 32 bits), which are where
    // the checksum itself sits. Example: a 17-byte file is checked over its first 13 bytes. Both
    // callers pass at least MIN_CONTENT_SIZE bytes, so the bit count cannot wrap.
    return PRG_SHARED::lsb_calculate_crc32(content, 0, content_size * 8 - 32, 0x80000000, 0xC8DF352F, false, true);
}

// Reads the index-th 32-bit little-endian word. Example: index 2 reads bytes 8 to 11.
u32 read_word(const u8* data, u32 index) { return TARVIK_UTIL::read_le32(data + 4 * index); }

}  // namespace

// Names are indexed by packet type value, so their order must follow the type enumeration.
// type_name covers values past the end.
TARVIK_TRACE_LOG_MGR::TARVIK_TRACE_LOG_MGR()
    : m_packet_type_str{"TERMINATE",  "PLMX_VERSION", "CMF_SIGNATURE_HASH", "CMF_CONFIG_STATUS", "CMF_TRACE",
                        "IDCODE",     "BOOT_STATUS",  "PMF_TRACE",          "SUBDEVICEID",       "USERCODE",
                        "DEVICE_IDENTITY", "CHIP_ID/UNIQUE_ID", "SECURITY_CHALLENGE"} {}

TARVIK_TRACE_LOG_MGR::~TARVIK_TRACE_LOG_MGR() { release(); }

// Members start from their defaults, so copy_from can set the buffers without freeing anything
// first.
TARVIK_TRACE_LOG_MGR::TARVIK_TRACE_LOG_MGR(const TARVIK_TRACE_LOG_MGR& other) { copy_from(other); }

TARVIK_TRACE_LOG_MGR& TARVIK_TRACE_LOG_MGR::operator=(const TARVIK_TRACE_LOG_MGR& other) {
    if (this != &other) {
        // copy_from overwrites the header and content pointers without freeing them, so the old
        // buffers are released first. The self-check keeps release from destroying the source.
        release();
        copy_from(other);
    }
    return *this;
}

TARVIK_TRACE_LOG_PACKET TARVIK_TRACE_LOG_MGR::new_packet(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 payload_size) {
    // Non-empty payloads and TERMINATE go through the checked constructor. Any other type with a
    // zero payload gets a header-only record, built by hand below, whose length bytes stay zero.
    if (payload_size > 0 || type == TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE)
        return TARVIK_TRACE_LOG_PACKET(type, payload_size);
    TARVIK_ASSERT(type < TARVIK_TRACE_LOG_PACKET_TYPE_LAST);
    TARVIK_TRACE_LOG_PACKET packet;
    packet.m_type = type;
    packet.m_size = HEADER_SIZE;
    packet.m_data.reset(tarvik_alloc_zeroed(HEADER_SIZE));
    TARVIK_ASSERT(packet.m_data);
    packet.m_data[0] = u8(type);
    return packet;
}

TARVIK_TRACE_LOG_PACKET TARVIK_TRACE_LOG_MGR::clone_packet(const TARVIK_TRACE_LOG_PACKET& packet) {
    // A record with no buffer, or one shorter than a header, comes back as a default packet
    // instead of being copied.
    if (!packet.get_data() || packet.get_size() < HEADER_SIZE) return TARVIK_TRACE_LOG_PACKET();
    TARVIK_TRACE_LOG_PACKET copy = new_packet(packet.get_type(), packet.get_size() - HEADER_SIZE);
    // Copying the whole record, header included, reproduces the original type and length bytes
    // over the ones new_packet wrote.
    std::memcpy(copy.get_data(), packet.get_data(), packet.get_size());
    return copy;
}

void TARVIK_TRACE_LOG_MGR::copy_from(const TARVIK_TRACE_LOG_MGR& other) {
    m_packet_type_str = other.m_packet_type_str;
    m_dst_path = other.m_dst_path;
    m_src_path = other.m_src_path;
    m_packet_list.clear();
    for (const auto& packet : other.m_packet_list) m_packet_list.push_back(clone_packet(packet));
    m_magic_word = other.m_magic_word;
    m_file_version = other.m_file_version;
    m_header_size = other.m_header_size;
    m_header = nullptr;
    // The header buffer is always allocated at the full maximum size, as build_header and
    // parse_content do, so the whole maximum is copied whatever m_header_size is.
    if (other.m_header) {
        m_header = tarvik_alloc_zeroed(TARVIK_TRACE_LOG_HEADER_MAX_N_BYTE);
        TARVIK_ASSERT(m_header);
        std::memcpy(m_header, other.m_header, TARVIK_TRACE_LOG_HEADER_MAX_N_BYTE);
    }
    m_content_size = other.m_content_size;
    m_content = nullptr;
    if (other.m_content) {
        m_content = tarvik_alloc_zeroed(m_content_size);
        TARVIK_ASSERT(m_content);
        std::memcpy(m_content, other.m_content, m_content_size);
    }
}

// Only the packets and the two buffers are dropped. The magic word, version and paths stay, so a
// released object can be written again with the same settings.
void TARVIK_TRACE_LOG_MGR::release() {
    m_packet_list.clear();
    delete[] m_header;
    m_header = nullptr;
    m_header_size = 0;
    delete[] m_content;
    m_content = nullptr;
    m_content_size = 0;
}

const std::string& TARVIK_TRACE_LOG_MGR::type_name(u32 type) const {
    // A static string, so the returned reference stays valid for out-of-range types too.
    static const std::string unknown = UNRECOGNIZED;
    return type < m_packet_type_str.size() ? m_packet_type_str[type] : unknown;
}

// Each packet is stored as a deep copy from clone_packet, so the list owns buffers separate from
// the ones the caller passed.
void TARVIK_TRACE_LOG_MGR::set_packet_list(std::vector<TARVIK_TRACE_LOG_PACKET> packets) {
    m_packet_list.clear();
    for (const auto& packet : packets) m_packet_list.push_back(clone_packet(packet));
}

u8* TARVIK_TRACE_LOG_MGR::add_packet(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 payload_size) {
    // Unlike new_packet, this goes straight to the constructor, so a zero payload is accepted here
    // only for TERMINATE.
    TARVIK_ASSERT(type < TARVIK_TRACE_LOG_PACKET_TYPE_LAST);
    m_packet_list.emplace_back(type, payload_size);
    tarvik_debug_printf(2, "Add trace log packet(%s), size(%d)", type_name(type).c_str(), int(payload_size));
    // The pointer is to the start of the record, header included; the payload begins HEADER_SIZE
    // bytes in.
    return m_packet_list.back().get_data();
}

// Returns the first packet of the type. With whole set it gives the full record and its size;
// otherwise only the payload. When no packet matches, it returns null and leaves size untouched.
u8* TARVIK_TRACE_LOG_MGR::get_packet(TARVIK_TRACE_LOG_PACKET_TYPE type, u32& size, bool whole) {
    TARVIK_ASSERT(type < TARVIK_TRACE_LOG_PACKET_TYPE_LAST);
    for (auto& packet : m_packet_list) {
        if (packet.get_type() != type) continue;
        if (whole) {
            size = packet.get_size();
            return packet.get_data();
        }
        size = packet.get_size() - HEADER_SIZE;
        return packet.get_data() + HEADER_SIZE;
    }
    return nullptr;
}

void TARVIK_TRACE_LOG_MGR::add_dword(u8* buffer, u32 value) {
    TARVIK_ASSERT(buffer);
    // Stores the value little-endian, the byte order get_dword and read_le32 read back.
    for (int i = 0; i < 4; ++i) buffer[i] = u8(value >> (8 * i));
}

void TARVIK_TRACE_LOG_MGR::get_dword(const u8* buffer, u32& value) {
    TARVIK_ASSERT(buffer);
    value = TARVIK_UTIL::read_le32(buffer);
}

// ---------------------------------------------------------------------------------------------
// Writing

bool TARVIK_TRACE_LOG_MGR::write(std::string& error) {
    // The steps run in order: the header is copied into the content, the checksum is computed over
    // the plain content, and only then is the content encoded. build_header and build_content both
    // assert empty buffers, so a second write needs release first.
    TARVIK_ASSERT(!m_dst_path.empty());
    tarvik_debug_printf(2, "Generating trace file content");
    build_header();
    build_content();
    encrypt();
    return write_binary_file(error, "");
}

void TARVIK_TRACE_LOG_MGR::build_header() {
    // The buffer is allocated at the maximum header size, but only the three written words are
    // counted in m_header_size.
    TARVIK_ASSERT(m_header == NULL && m_header_size == 0);
    m_header = tarvik_alloc_zeroed(TARVIK_TRACE_LOG_HEADER_MAX_N_BYTE);
    TARVIK_ASSERT(m_header);
    add_dword(m_header, m_magic_word);
    add_dword(m_header + 4, m_file_version);
    add_dword(m_header + 8, WRITTEN_HEADER_SIZE);
    m_header_size = WRITTEN_HEADER_SIZE;
    TARVIK_ASSERT(m_header_size <= TARVIK_TRACE_LOG_HEADER_MAX_N_BYTE);
}

void TARVIK_TRACE_LOG_MGR::build_content() {
    TARVIK_ASSERT(m_content == NULL);
    // The size is summed in 64 bits so that an overflow is caught by the assertion below rather
    // than wrapping. The 1 + 4 are the TERMINATE byte and the checksum.
    u64 size = u64(m_header_size) + 1 + 4;
    for (const auto& packet : m_packet_list) size += packet.get_size();
    TARVIK_ASSERT(size <= 0xFFFFFFFFu);
    m_content_size = u32(size);
    m_content = tarvik_alloc_zeroed(m_content_size);
    TARVIK_ASSERT(m_content);

    // Layout: header, then each packet record as it is, then the TERMINATE byte, then the
    // checksum. Example: a 12-byte header and no packets give 17 bytes, with TERMINATE at offset
    // 12 and the checksum at 13 to 16.
    std::memcpy(m_content, m_header, m_header_size);
    u32 offset = m_header_size;
    for (const auto& packet : m_packet_list) {
        tarvik_debug_printf(2, "    + packet %-20s %5d bytes", type_name(packet.get_type()).c_str(),
                            int(packet.get_size()));
        std::memcpy(m_content + offset, packet.get_data(), packet.get_size());
        offset += packet.get_size();
    }
    m_content[offset++] = TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE;
    // The checksum spans everything before these four bytes, which are still zero from the
    // allocation.
    add_dword(m_content + offset, checksum(m_content, m_content_size));
}

void TARVIK_TRACE_LOG_MGR::encrypt() {
    TARVIK_ASSERT(m_content && m_content_size > 0);
    // The plain content is replaced by its encoded text form.
    const std::string output_string = PRG_SHARED_SECURITY::encode_string_data(m_content, m_content_size, nullptr);
    TARVIK_ASSERT(!output_string.empty());
    TARVIK_ASSERT(output_string.size() < 0xFFFFFFFFu);
    delete[] m_content;
    // One more byte than the text leaves a zero terminator from the zeroed allocation. decrypt
    // requires that terminator to be exactly the last byte of the file.
    m_content_size = u32(output_string.size() + 1);
    m_content = tarvik_alloc_zeroed(m_content_size);
    TARVIK_ASSERT(m_content);
    std::memcpy(m_content, output_string.data(), output_string.size());
}

bool TARVIK_TRACE_LOG_MGR::write_binary_file(std::string& error, const std::string& path) {
    // An empty path means the destination path. parse passes its own path to write the decoded
    // content beside the text dump.
    const std::string& file = path.empty() ? m_dst_path : path;
    tarvik_debug_printf(2, "Writing binary file %s", file.c_str());
    const std::string suffix = DEBUG_FILE_SUFFIX;
    // A name ending in DEBUG_FILE_SUFFIX is opened with open_private instead of open. Names
    // shorter than the suffix never match.
    const bool debug_file = file.size() >= suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
    RVL_ZOFSTREAM out;
    if (debug_file)
        out.open_private(file, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    else
        out.open(file, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    if (!out.is_open() || !out) {
        error = tarvik_format_text("Fail to open %s", file.c_str());
        return false;
    }
    out.write(reinterpret_cast<const char*>(m_content), std::streamsize(m_content_size));
    out.flush();
    // The stream state is checked after the flush, so a failed write or flush both come back as an
    // error instead of a silent short file.
    if (!out) {
        error = tarvik_format_text("Fail to write %s", file.c_str());
        return false;
    }
    out.close();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

bool TARVIK_TRACE_LOG_MGR::parse(std::string& error) {
    tarvik_debug_printf(2, "Reading trace file at %s", m_src_path.c_str());
    // Both paths are needed: the source is read, and the destination receives the text dump and a
    // ".bin" copy.
    TARVIK_ASSERT(!m_dst_path.empty());
    TARVIK_ASSERT(!m_src_path.empty());
    // The object must be fresh or released. Every stage below fills buffers or the packet list and
    // asserts nothing is there yet.
    TARVIK_ASSERT(m_content == NULL && m_content_size == 0);
    TARVIK_ASSERT(m_header == NULL && m_header_size == 0);
    TARVIK_ASSERT(m_packet_list.empty());

    // Each stage runs only if the one before succeeded, and each fills error on failure. The final
    // file holds m_content, which after decrypt is the decoded plain content.
    if (!read_file(error) || !decrypt(error) || !parse_content(error) || !write_debug_file(error)) return false;
    return write_binary_file(error, m_dst_path + ".bin");
}

bool TARVIK_TRACE_LOG_MGR::read_file(std::string& error) {
    // Opening at the end makes tellg return the file size without a separate seek.
    RVL_ZIFSTREAM in(m_src_path, std::ios_base::in | std::ios_base::binary | std::ios_base::ate);
    if (!in.is_open() || !in) {
        error = tarvik_format_text("Fail to open trace file %s", m_src_path.c_str());
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        error = tarvik_format_text("Fail to open trace file %s", m_src_path.c_str());
        return false;
    }
    if (size == 0) {
        error = tarvik_format_text("Trace file %s is empty.", m_src_path.c_str());
        return false;
    }
    // Sizes over MAX_FILE_SIZE are reported as corruption before anything is allocated for them.
    if (size > std::streamoff(MAX_FILE_SIZE)) {
        error = tarvik_format_text("File %s is corrupted.", m_src_path.c_str());
        return false;
    }
    m_content = tarvik_alloc_zeroed(size_t(size));
    if (!m_content) {
        error = tarvik_format_text("Not enough memory to read trace file %s", m_src_path.c_str());
        return false;
    }
    // The buffer is already set at this point, so a failed read below leaves it for release to
    // free.
    m_content_size = u32(size);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(m_content), std::streamsize(size));
    // A short read counts as corruption as well, not only a stream error.
    if (!in || in.gcount() != std::streamsize(size)) {
        error = tarvik_format_text("File %s is corrupted.", m_src_path.c_str());
        return false;
    }
    in.close();
    return true;
}

bool TARVIK_TRACE_LOG_MGR::decrypt(std::string& error) {
    // The text must end in its terminator exactly at the last byte.
    const void* nul = std::memchr(m_content, 0, m_content_size);
    // memchr finds the first zero byte. Requiring it to be the last byte means the text has no
    // zero inside it and ends with one, the form encrypt writes.
    if (nul == nullptr || static_cast<const u8*>(nul) != m_content + m_content_size - 1) {
        error = tarvik_format_text("File %s is corrupted.", m_src_path.c_str());
        return false;
    }
    u32 out = 0;
    // The length passed excludes the terminator.
    u8* plain = PRG_SHARED_SECURITY::decode_string_data(reinterpret_cast<const char*>(m_content), m_content_size - 1,
                                                        &out);
    delete[] m_content;
    m_content = plain;
    // The encoded buffer is freed either way. On failure the decoded buffer is dropped too, so a
    // failed decode leaves no content behind.
    m_content_size = plain ? out : 0;
    if (!plain || out == 0) {
        delete[] m_content;
        m_content = nullptr;
        m_content_size = 0;
        error = tarvik_format_text("Fail to decrypt %s.", m_src_path.c_str());
        return false;
    }
    return true;
}

bool TARVIK_TRACE_LOG_MGR::parse_content(std::string& error) {
    TARVIK_ASSERT(m_content != NULL && m_content_size > 0);
    const std::string corrupted = tarvik_format_text("File %s is corrupted.", m_src_path.c_str());
    // Files under 17 bytes cannot hold the header, the TERMINATE byte and the checksum, and the
    // checksum call below needs at least 4 bytes.
    if (m_content_size < MIN_CONTENT_SIZE) {
        error = corrupted;
        return false;
    }
    // The checksum is verified before any field is trusted, so a damaged file is caught before its
    // sizes are read.
    const u32 file_sum = TARVIK_UTIL::read_le32(m_content + m_content_size - 4);
    const u32 computed = checksum(m_content, m_content_size);
    if (file_sum != computed) {
        error = tarvik_format_text(
            "File checksum mismatched. The file checksum is 0x%08x, but the expected value is 0x%08x.\n", file_sum,
            computed);
        return false;
    }
    const u32 magic = read_word(m_content, 0);
    if (magic != MAGIC_WORD) {
        error = tarvik_format_text(
            "Magic word mismatched. The file magic word is 0x%08x, but the expected magic word is 0x%08x.", magic,
            MAGIC_WORD);
        return false;
    }
    const u32 version = read_word(m_content, 1);
    // Only versions below 1 are refused. Newer versions are read with this layout.
    if (version < 1) {
        error = tarvik_format_text("Trace file is not compatible. The file version is %d, however the tool version is %d.",
                             int(version), int(FILE_VERSION));
        return false;
    }
    const u32 header_size = read_word(m_content, 2);
    if (header_size > TARVIK_TRACE_LOG_HEADER_MAX_N_BYTE) {
        error = tarvik_format_text(
            "Exceed maximum header size. The file header size is %d, it exceed the maximun header size %d.",
            int(header_size), int(TARVIK_TRACE_LOG_HEADER_MAX_N_BYTE));
        return false;
    }
    // The header holds at least its three words, and the TERMINATE byte and the checksum follow it.
    if (header_size < WRITTEN_HEADER_SIZE || header_size > m_content_size - 5) {
        error = corrupted;
        return false;
    }
    m_header = tarvik_alloc_zeroed(TARVIK_TRACE_LOG_HEADER_MAX_N_BYTE);
    TARVIK_ASSERT(m_header);
    // Only header_size bytes are copied into the maximum-size buffer, and the check above keeps
    // that within the buffer.
    std::memcpy(m_header, m_content, header_size);
    m_header_size = header_size;
    m_magic_word = magic;
    m_file_version = version;

    const char* const bad_length = "Packet length is incorrect. File is corruptted.\n";
    u32 offset = header_size;
    // left counts the bytes between the header and the trailing TERMINATE byte and checksum, so
    // the loop reads packet records only. Example: a 30-byte file with a 12-byte header gives left
    // 13, which is one record: a type byte, a 4-byte length of 8, and 8 payload bytes.
    u32 left = m_content_size - header_size - 5;
    while (left > 0) {
        const u32 type = m_content[offset];
        offset += 1;
        left -= 1;
        // Types are checked before use, so type_name and new_packet only ever see a valid type.
        if (type >= TARVIK_TRACE_LOG_PACKET_TYPE_LAST) {
            error = tarvik_format_text("Found unrecognized packet type %d.", int(type));
            return false;
        }
        // A TERMINATE type inside the packet region is accepted only as its final byte. Any byte
        // after it is an error.
        if (type == TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE) {
            if (left == 0) return true;
            error = "Detected packet termination, however, there are still remaining data which is unexpected.\n";
            return false;
        }
        if (left < 4) {
            error = bad_length;
            return false;
        }
        const u32 length = TARVIK_UTIL::read_le32(m_content + offset);
        offset += 4;
        left -= 4;
        // The unsigned comparison against what is left means no length, however large, can read
        // past the packet region.
        if (length > left) {
            error = bad_length;
            return false;
        }
        // new_packet also covers a zero length, which gives a header-only record.
        TARVIK_TRACE_LOG_PACKET packet = new_packet(TARVIK_TRACE_LOG_PACKET_TYPE(type), length);
        std::memcpy(packet.get_data() + HEADER_SIZE, m_content + offset, length);
        m_packet_list.push_back(packet);
        tarvik_debug_printf(2, "Add trace log packet(%s), size(%d)", type_name(type).c_str(), int(length));
        offset += length;
        left -= length;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Text dump

bool TARVIK_TRACE_LOG_MGR::write_debug_file(std::string& error) {
    tarvik_debug_printf(2, "Writing debug file %s", m_dst_path.c_str());
    RVL_ZOFSTREAM out(m_dst_path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    if (!out.is_open() || !out) {
        error = tarvik_format_text("Fail to open %s", m_dst_path.c_str());
        return false;
    }
    std::string text;
    text += SEPARATOR;
    text += "Programmer Trace File !!!CAUTION!!!\n";
    text += SEPARATOR;
    text += "Please always make sure the PLMX TARVIK_TRACE_DUMP and\n";
    text += "the CMF that running on the target device have the same vesion.\n";
    text += "Otherwise the CMF_TRACE content may incorrect.\n";
    text += "\n";
    text += SEPARATOR;
    text += "Programmer Trace File Header\n";
    text += SEPARATOR;
    text += write_header();
    text += SEPARATOR;
    text += "Programmer Trace Log, packet count = " + std::to_string(m_packet_list.size()) + "\n";
    text += SEPARATOR;
    out << text;

    for (const auto& packet : m_packet_list) {
        const u32 type = packet.get_type();
        // Lists filled by parse_content never hold these, because it stops at TERMINATE and
        // rejects out-of-range types.
        if (type == TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE || type >= TARVIK_TRACE_LOG_PACKET_TYPE_LAST)
            TARVIK_INTERNAL_ERROR("Unreconized packet type");
        // The size shown is the whole record, header included, while the decoders below get only
        // the payload.
        text = tarvik_format_text("[PACKET : %-20s , SIZE : %-8d bytes]\n", type_name(type).c_str(), int(packet.get_size()));
        const u8* data = packet.get_data() + HEADER_SIZE;
        const u32 size = packet.get_size() - HEADER_SIZE;
        // Word layouts only for whole words; anything else is shown as the bytes it is.
        const bool words = size % 4 == 0;
        switch (type) {
        case TARVIK_TRACE_LOG_PACKET_TYPE_PLMX_VERSION: {
            // The version text runs to its first zero byte, or the whole payload when it has none,
            // so an unterminated text still prints.
            const void* end = std::memchr(data, 0, size);
            const size_t length = end ? size_t(static_cast<const u8*>(end) - data) : size;
            text += "\t\t" + std::string(reinterpret_cast<const char*>(data), length) + "\n";
            break;
        }
        case TARVIK_TRACE_LOG_PACKET_TYPE_CMF_SIGNATURE_HASH:
            text += words ? format_binary_to_dword(data, size, true) : format_binary(data, size);
            break;
        case TARVIK_TRACE_LOG_PACKET_TYPE_CMF_CONFIG_STATUS:
            text += words ? write_config_status(data, size) : format_binary(data, size);
            break;
        case TARVIK_TRACE_LOG_PACKET_TYPE_CMF_TRACE:
            text += words ? write_cmf_trace(data, size) : format_binary(data, size);
            break;
        case TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE:
        case TARVIK_TRACE_LOG_PACKET_TYPE_BOOT_STATUS:
        case TARVIK_TRACE_LOG_PACKET_TYPE_SUBDEVICEID:
        case TARVIK_TRACE_LOG_PACKET_TYPE_USERCODE:
            text += words ? format_binary_to_dword(data, size, false) : format_binary(data, size);
            break;
        case TARVIK_TRACE_LOG_PACKET_TYPE_PMF_TRACE:
            text += words ? write_pmf_trace(data, size) : format_binary(data, size);
            break;
        case TARVIK_TRACE_LOG_PACKET_TYPE_DEVICE_IDENTITY:
        case TARVIK_TRACE_LOG_PACKET_TYPE_CHIP_ID:
            text += words ? format_binary_to_hex_string(data, size, true) : format_binary(data, size);
            break;
        // SECURITY_CHALLENGE, and any other valid type without a case, falls back to a byte dump.
        default:  // SECURITY_CHALLENGE
            text += "\t\tUnhandled packet type. Please use latest version to decode the file.\n";
            text += format_binary(data, size);
            break;
        }
        text += "\n";
        out << text;
    }
    out.flush();
    if (!out) {
        error = tarvik_format_text("Fail to write %s", m_dst_path.c_str());
        return false;
    }
    out.close();
    return true;
}

std::string TARVIK_TRACE_LOG_MGR::write_header() {
    std::string text;
    // The time shown is when this dump is written, read from the clock, not anything stored in the
    // file.
    text += tarvik_format_text("%-25s : %s\n", "Date and Time", gen_get_current_date_and_time().c_str());
    text += tarvik_format_text("%-25s : %s\n", "Input File", m_src_path.c_str());
    text += tarvik_format_text("%-25s : %s\n", "Output File", m_dst_path.c_str());
    text += tarvik_format_text("%-25s : 0x%08x\n", "Magic word", m_magic_word);
    text += tarvik_format_text("%-25s : %d\n", "File version", int(m_file_version));
    text += tarvik_format_text("%-25s : %d\n", "Decoder version", int(FILE_VERSION));
    return text;
}

std::string TARVIK_TRACE_LOG_MGR::format_binary(const u8* data, u32 size) {
    TARVIK_ASSERT(data);
    std::string text;
    // Prints 16 bytes per row, each row led by its offset in hex. Example: 20 bytes give a row
    // [00] with 16 bytes and a row [10] with 4.
    for (u32 offset = 0; offset < size; offset += 16) {
        text += tarvik_format_text("\t\t[%02X] ", offset);
        for (u32 i = offset; i < size && i < offset + 16; ++i) text += tarvik_format_text("%02X ", data[i]);
        text += "\n";
    }
    return text;
}

std::string TARVIK_TRACE_LOG_MGR::format_binary_to_dword(const u8* data, u32 size, bool with_header) {
    TARVIK_ASSERT(data && (size % 4 == 0));
    std::string text;
    for (u32 i = 0; i < size / 4; ++i) {
        const u32 word = read_word(data, i);
        text += tarvik_format_text("\t\t%08X  ", word);
        // With with_header set, only word 0 is annotated as a response header.
        if (with_header && i == 0) text += format_resp_header(word);
        text += "\n";
    }
    return text;
}

std::string TARVIK_TRACE_LOG_MGR::format_binary_to_hex_string(const u8* data, u32 size, bool with_header) {
    TARVIK_ASSERT(data && (size % 4 == 0));
    const u32 n = size / 4;
    std::string text;
    u32 first = 0;
    // Word 0 is shown as a response header. The remaining words print as one hex number, highest
    // index first. Example: words w0, w1, w2 give the header line for w0, then 0x followed by w2
    // and w1.
    if (with_header && n > 0) {
        text += format_binary_to_dword(data, 4, true);
        first = 1;
    }
    if (first < n) {
        text += "\t\t0x";
        for (u32 i = n; i-- > first;) text += tarvik_format_text("%08X", read_word(data, i));
        text += "\n";
    }
    return text;
}

std::string TARVIK_TRACE_LOG_MGR::format_resp_header(u32 word) {
    // The code is bits 0 to 10 and the length bits 12 to 22. Example: 0x00003000 reads as code 0
    // ("OK") with length 3.
    const u32 code = word & 0x7FF;
    const char* name = code < 4 ? RESPONSE_CODE_NAMES[code] : UNRECOGNIZED;
    return tarvik_format_text("Response code=%s, length=%d", name, int((word >> 12) & 0x7FF));
}

std::string TARVIK_TRACE_LOG_MGR::format_config_status_error_code(u32 word) {
    // Exact values are matched first, and then the upper half-word decides. Example: 0xF0030010
    // matches no exact value, and its upper half 0xF003 gives BITSTREAM_CORRUPTION.
    switch (word) {
    case 0: return "IDLE";
    case 0x10000000: return "CONFIG";
    case 0x08000000: return "FAILACK";
    case 0xF0000001: return "ERROR_INVALID";
    case 0xF0000002: return "ERROR_CORRUPT";
    case 0xF0000003: return "ERROR_AUTH";
    case 0xF0000004: return "ERROR_CORE_IO";
    case 0xF0000005: return "ERROR_HARDWARE";
    case 0xF0000006: return "ERROR_FAKE";
    case 0xF0000007: return "ERROR_BOOT_INFO";
    case 0xF0000008: return "ERROR_FLASH_READ";
    default: break;
    }
    switch (word >> 16) {
    case 0xF001: return "BITSTREAM_ERROR";
    case 0xF002: return "EXT_HW_ACCESS_FAIL";
    case 0xF003: return "BITSTREAM_CORRUPTION";
    case 0xF004: return "INTERNAL_ERROR";
    case 0xF005: return "DEVICE_ERROR";
    default: return "Unrecognized error";
    }
}

std::string TARVIK_TRACE_LOG_MGR::format_config_status_pin_status(u32 word) {
    // The 3-bit msel field is named only when bits 3 to 7 hold exactly 1. The field always indexes
    // within the eight names.
    std::string text = ((word >> 3) & 0x1F) == 1 ? tarvik_format_text("msel=%s, ", MSEL_NAMES[word & 7]) : "msel=UNKNOWN, ";
    text += tarvik_format_text("nstatus_output=%d, nconfig_input=%d", int((word >> 31) & 1), int((word >> 30) & 1));
    return text;
}

std::string TARVIK_TRACE_LOG_MGR::format_config_status_soft_func_status(u32 word) {
    // Four status flags, taken from bits 0 to 3 in that order.
    return tarvik_format_text("conf_done=%d, init_done=%d, cvp_done=%d, seu_error=%d", int(word & 1), int((word >> 1) & 1),
                        int((word >> 2) & 1), int((word >> 3) & 1));
}

std::string TARVIK_TRACE_LOG_MGR::write_config_status(const u8* data, u32 size) {
    TARVIK_ASSERT(data && (size % 4 == 0));
    // With whole words, a size under 9 means at most two words, and that is shown as a bootrom
    // response. From three words on, each word is labelled by its position, and words past index 6
    // print bare.
    if (size < 9) return "\t\tDevice is running in bootrom\n" + format_binary_to_dword(data, size, true);
    std::string text = "\t\tDevice is running in cmf\n";
    for (u32 i = 0; i < size / 4; ++i) {
        const u32 word = read_word(data, i);
        text += tarvik_format_text("\t\t%08X  ", word);
        switch (i) {
        case 0: text += format_resp_header(word); break;
        case 1: text += format_config_status_error_code(word); break;
        case 2: text += "Version"; break;
        case 3: text += format_config_status_pin_status(word); break;
        case 4: text += format_config_status_soft_func_status(word); break;
        case 5: text += "Error location"; break;
        case 6: text += "Error Info"; break;
        default: break;
        }
        text += "\n";
    }
    return text;
}

std::string TARVIK_TRACE_LOG_MGR::write_pmf_trace(const u8* data, u32 size) {
    TARVIK_ASSERT(data && (size % 4 == 0));
    std::string text;
    for (u32 i = 0; i < size / 4; ++i) {
        const u32 word = read_word(data, i);
        text += tarvik_format_text("\t\t%08X  ", word);
        // Word 0 is the response header. Words 1 to 12 are named counters, and any later word is
        // unrecognized.
        if (i == 0)
            text += format_resp_header(word);
        else
            text += i <= 12 ? PMF_COUNTER_NAMES[i - 1] : UNRECOGNIZED;
        text += "\n";
    }
    return text;
}

std::string TARVIK_TRACE_LOG_MGR::write_cmf_trace(const u8* data, u32 size) {
    TARVIK_ASSERT(data && (size % 4 == 0));
    // Without its response header there is nothing to pair up.
    if (size < 4) return format_binary(data, size);
    // The words after the header must form pairs. Example: 20 bytes give 4 words after the header
    // and so two pairs, while 16 bytes give 3 and fall back to a byte dump.
    const u32 count = size / 4 - 1;
    if (count % 2 != 0)
        return tarvik_format_text("\t\tCannot decode CMF trace because the response word count (%d) is not even\n",
                            int(count)) +
               format_binary(data, size);
    std::vector<std::string> names;
    // The name list is read again from disk for each CMF trace packet. An empty list means no
    // header could be read.
    parse_cmf_trace_h(&names);
    if (names.empty())
        return "\t\tCannot decode CMF trace because cannot find sdm_trace.h\n" + format_binary(data, size);
    const u32 header = read_word(data, 0);
    std::string text = tarvik_format_text("\t\t%08X  ", header) + format_resp_header(header) + "\n";
    for (u32 i = 0; i < count / 2; ++i) {
        // In each pair, the first word indexes the name list and the second is printed as a
        // decimal value. Both are then shown in hex, value first.
        const u32 a = read_word(data, 1 + 2 * i);
        const u32 b = read_word(data, 2 + 2 * i);
        const char* name = a < names.size() ? names[a].c_str() : UNRECOGNIZED;
        text += tarvik_format_text("\t\t[%-3d] %-12d %-50s (0x%08x 0x%08x)\n", int(i), int(b), name, b, a);
    }
    return text;
}

void TARVIK_TRACE_LOG_MGR::parse_cmf_trace_h(std::vector<std::string>* names) {
    // names is cleared first, so a lookup that fails always leaves it empty, which is what
    // write_cmf_trace tests for.
    if (names == NULL) TARVIK_INTERNAL_ERROR("cmf_trace_enum_string != NULL");
    names->clear();
    const std::string root = PRG_SHARED::pgm_get_unshipped_programmer(false);
    // The common header is preferred, and sdm_trace.h is tried only when it is absent. Both are
    // looked up under the unshipped programmer root.
    std::string path = root + "firmware/h/qv/sdm_trace_common.h";
    if (!FIO_FILE_SYSTEM::exists(path)) {
        tarvik_debug_printf(2, "Cannot find %s", path.c_str());
        path = root + "firmware/h/qv/sdm_trace.h";
        if (!FIO_FILE_SYSTEM::exists(path)) {
            tarvik_debug_printf(2, "Cannot find %s", path.c_str());
            tarvik_debug_printf(2, "Cannot decode CMF trace because cannot find sdm enum h file");
            return;
        }
    }
    RVL_ZIFSTREAM in(path, std::ios_base::in);
    if (!in.is_open() || !in) {
        tarvik_debug_printf(2, "Cannot decode CMF trace because cannot open %s", path.c_str());
        return;
    }
    tarvik_debug_printf(2, "Parse %s", path.c_str());

    bool started = false;
    bool in_comment = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string text;
        text.reserve(line.size());
        // Blanks go, and so does the carriage return of a header saved with DOS line ends.
        for (char c : line)
            if (c != ' ' && c != '\t' && c != '\r') text += c;
        if (text.empty()) continue;
        // Nothing counts until the first line containing CC_EMPTY, which becomes index 0. Every
        // later name takes the next index, so names match values only for an enumeration numbered
        // from zero without gaps.
        if (!started) {
            if (text.find("CC_EMPTY") == std::string::npos) continue;
            started = true;
            names->push_back("CC_EMPTY");
            continue;
        }
        if (in_comment) {
            if (text.find("*/") != std::string::npos) in_comment = false;
            continue;
        }
        if (text.compare(0, 2, "/*") == 0) {
            if (text.find("*/") == std::string::npos) in_comment = true;
            continue;
        }
        // Any line containing // is skipped whole. Parsing ends at the first closing brace.
        if (text.find("//") != std::string::npos) continue;
        if (text.find('}') != std::string::npos) break;
        // The name ends at its comma or at a comment after it, whichever comes first: a comma
        // left on the name would show in every decoded line.
        names->push_back(text.substr(0, text.find_first_of(",/")));
    }
}
