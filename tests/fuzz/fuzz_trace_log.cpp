// Trace-log files come from users: whatever a file holds, the reader answers with true or false
// and a text, and never reads or writes out of bounds or stops the host.
//
// Input: byte 0 chooses the form. Bit 0 clear: the rest is the file as it is. Bit 0 set: the rest
// is deciphered content, enciphered here so the checks behind the codec are reached; bit 1 then
// appends the correct checksum, so the packet walk and the dump are reached too.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "prg_shared.h"
#include "tarvik_trace_log_mgr.h"

namespace {

std::filesystem::path g_dir;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = std::filesystem::temp_directory_path() / ("tarvik_fuzz_trace_log_" + std::to_string(getpid()));
    std::filesystem::create_directories(g_dir / "firmware/h/qv");
    // CMF trace words get names from a small firmware header.
    write_file(g_dir / "firmware/h/qv/sdm_trace.h",
               "enum {\n CC_EMPTY,\n CC_A, /* a */\n /* x\n */\n // y\n CC_B\n};\n");
    prg_test::set_unshipped_programmer(g_dir.string());
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string file = body;
    if (data[0] & 1) {
        if (data[0] & 2) {
            const uint32_t sum = PRG_SHARED::lsb_calculate_crc32(reinterpret_cast<const uint8_t*>(body.data()), 0,
                                                                 uint32_t(body.size()) * 8, 0x80000000, 0xC8DF352F,
                                                                 false, true);
            for (int i = 0; i < 4; ++i) body += char(uint8_t(sum >> (8 * i)));
        }
        file = PRG_SHARED_SECURITY::encode_string_data(reinterpret_cast<const uint8_t*>(body.data()),
                                                       uint32_t(body.size()), nullptr);
        file += '\0';
    }
    const auto src = g_dir / "in.trace";
    const auto dst = g_dir / "dump.txt";
    write_file(src, file);

    TARVIK_TRACE_LOG_MGR mgr;
    mgr.set_src_path(src.string());
    mgr.set_dst_path(dst.string());
    std::string error;
    const bool ok = mgr.parse(error);
    if (ok != error.empty()) std::abort();
    if (ok) {
        // An accepted file accounts for every byte of its content.
        uint64_t total = 0;
        for (const auto& p : mgr.get_packet_list()) total += p.get_size();
        const uint32_t header = uint32_t(mgr.get_content()[8]) | uint32_t(mgr.get_content()[9]) << 8 |
                                uint32_t(mgr.get_content()[10]) << 16 | uint32_t(mgr.get_content()[11]) << 24;
        if (total + header + 5 > mgr.get_content_size()) std::abort();
        TARVIK_TRACE_LOG_MGR copy(mgr);
        if (copy.get_packet_list().size() != mgr.get_packet_list().size()) std::abort();
    }
    return 0;
}
