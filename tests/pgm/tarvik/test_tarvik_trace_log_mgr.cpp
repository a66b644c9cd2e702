/*
 * Checks that the trace log manager's writer and reader agree byte for byte, that the reader
 * refuses each malformed file with a fixed message, and that the text dump prints every packet
 * kind as expected. Test files are built by hand: three header words, packets made of a type byte,
 * a little-endian length and a payload, a zero terminator and a checksum word. The result goes
 * through the security codec and is closed with a 0 byte. Each test goes through the fixture,
 * whose parse helper gives a fresh manager per call and keeps it for inspection.
 */
#include <cstring>
#include <string>
#include <vector>

#include "cmx_utility.h"
#include "prg_shared.h"
#include "scratch_dir.h"
#include "tarvik_test.h"
#include "tarvik_trace_log_mgr.h"
#include "tarvik_util.h"

using tarvik_test::ScratchDir;
using tarvik_test::TarvikTest;

namespace {

// Fixture shared by every test here: a scratch directory for trace and dump files, and the manager
// last used by parse.
class TraceLogTest : public TarvikTest {
protected:
    void SetUp() override {
        TarvikTest::SetUp();
        // The dump header prints the current date and time, so pinning that text turns the
        // expected dump into a fixed string.
        util_test::set_date_time_text("2026-01-02 03:04:05");
    }

    // Parses `src` into a fresh manager dumping to dump.txt; the manager stays for inspection.
    bool parse(const std::string& src, std::string& error) {
        // A manager refuses a second parse, so each call starts from a new object instead of
        // reusing the last one.
        mgr = TARVIK_TRACE_LOG_MGR();
        mgr.set_src_path(src);
        // The reader writes the text dump here and the deciphered content beside it as
        // dump.txt.bin.
        mgr.set_dst_path(dir.file("dump.txt"));
        return mgr.parse(error);
    }

    ScratchDir dir;
    TARVIK_TRACE_LOG_MGR mgr;
};

// Appends v least significant byte first, the order in which the reader takes words: 0x0234A0DD
// becomes DD A0 34 02.
void put_word(std::string& s, u32 v) {
    for (int i = 0; i < 4; ++i) s += char(u8(v >> (8 * i)));
}

// Content before enciphering: header words, then `body` (packets and whatever follows), then the
// TERMINATE byte and the checksum (correct unless `bad_sum`).
std::string content(const std::string& body, u32 magic = 0x474F4C65, u32 version = 1, u32 header_size = 12,
                    const std::string& header_tail = "") {
    // The header is three words, so the default header_size of 12 covers exactly them; the caller
    // must count any header_tail bytes in header_size.
    std::string c;
    put_word(c, magic);
    put_word(c, version);
    put_word(c, header_size);
    c += header_tail + body;
    // Only the terminator is added here, not the checksum: content("") is 13 bytes and
    // with_sum(content("")) is 17.
    c += '\0';
    return c;
}

u32 sum_of(const std::string& c) {
    // CRC-32 over every bit of c (its size times 8). The empty-writer test shows that the writer's
    // own checksum equals this value.
    return PRG_SHARED::lsb_calculate_crc32(reinterpret_cast<const u8*>(c.data()), 0, u32(c.size()) * 8, 0x80000000,
                                           0xC8DF352F, false, true);
}

std::string with_sum(std::string c, bool bad = false) {
    // With bad, the lowest bit is flipped, so the stored word differs from the right sum by
    // exactly one.
    put_word(c, sum_of(c) ^ (bad ? 1u : 0u));
    return c;
}

// The file as the writer stores it: the codec's text and a 0 byte.
std::string file_of(const std::string& content_bytes) {
    // The writer stores this same form: its content size equals the file size, and the file's last
    // byte is 0.
    return PRG_SHARED_SECURITY::encode_string_data(reinterpret_cast<const u8*>(content_bytes.data()),
                                                   u32(content_bytes.size()), nullptr) +
           std::string(1, '\0');
}

std::string packet(u8 type, const std::string& payload) {
    // The type byte and a length word form a 5-byte head. That is why payloads sit at offset 5 of
    // a packet buffer, and why dump sizes are 5 more than the payload.
    std::string p(1, char(type));
    put_word(p, u32(payload.size()));
    return p + payload;
}

std::string words(std::initializer_list<u32> ws) {
    std::string s;
    for (u32 w : ws) put_word(s, w);
    return s;
}

TEST_F(TraceLogTest, WrittenPacketsParseBackIdenticalAndDump) {
    // add_packet returns the start of the whole packet buffer, so + 5 skips the type and length
    // and lands on the payload.
    TARVIK_TRACE_LOG_MGR writer;
    const std::string version = "Korvel Programmer 1.0";
    // The payload is the text's 21 characters plus its 0 byte, 22 bytes in all, dumped as SIZE 27.
    std::memcpy(writer.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_PLMX_VERSION, u32(version.size() + 1)) + 5,
                version.c_str(), version.size() + 1);
    TARVIK_TRACE_LOG_MGR::add_dword(writer.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, 4) + 5, 0x0234A0DD);
    const std::string identity = words({0x00002000, 0x11223344, 0x55667788});
    std::memcpy(writer.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_DEVICE_IDENTITY, 12) + 5, identity.data(), 12);
    // Seven words, 28 bytes. The response header 0x00006000 says six words follow, which the dump
    // labels in order as error code, version, pin status, soft function status, error location and
    // error info.
    const std::string status = words({0x00006000, 0xF0000006, 0x12, 0x0000000C, 0x3, 0x44, 0x55});
    std::memcpy(writer.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_CMF_CONFIG_STATUS, 28) + 5, status.data(), 28);
    // Only the first of three payload bytes is set; the dump shows the others as 00, and this type
    // falls back to a byte listing.
    writer.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_SECURITY_CHALLENGE, 3)[5] = 0x7F;
    writer.set_dst_path(dir.file("a.trace"));
    std::string error;
    ASSERT_TRUE(writer.write(error)) << error;

    // What is on disk is the codec's text and its terminator, nothing readable.
    const std::string on_disk = ScratchDir::read(dir.file("a.trace"));
    // On a writer, get_content_size is the size of the stored file, codec text and 0 byte
    // together; on a reader, it is the size of the deciphered content.
    ASSERT_EQ(on_disk.size(), writer.get_content_size());
    EXPECT_EQ(on_disk.back(), '\0');
    EXPECT_EQ(on_disk.find("Korvel"), std::string::npos);

    ASSERT_TRUE(parse(dir.file("a.trace"), error)) << error;
    ASSERT_EQ(mgr.get_packet_list().size(), writer.get_packet_list().size());
    for (size_t i = 0; i < mgr.get_packet_list().size(); ++i) {
        const auto& a = writer.get_packet_list()[i];
        const auto& b = mgr.get_packet_list()[i];
        EXPECT_EQ(a.get_type(), b.get_type());
        ASSERT_EQ(a.get_size(), b.get_size());
        EXPECT_EQ(std::memcmp(a.get_data(), b.get_data(), a.get_size()), 0) << "packet " << i;
    }
    u32 size = 0;
    // With false, the pointer is the payload and size is its length; with true, it is the packet
    // head 5 bytes earlier and size is 9.
    const u8* id = mgr.get_packet(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, size, false);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(TARVIK_UTIL::read_le32(id), 0x0234A0DDu);
    EXPECT_EQ(mgr.get_packet(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, size, true), id - 5);
    EXPECT_EQ(size, 9u);
    // A type that was never added gives nullptr.
    EXPECT_EQ(mgr.get_packet(TARVIK_TRACE_LOG_PACKET_TYPE_USERCODE, size, true), nullptr);
    // The deciphered content sits beside the dump.
    EXPECT_EQ(ScratchDir::read(dir.file("dump.txt.bin")),
              std::string(reinterpret_cast<const char*>(mgr.get_content()), mgr.get_content_size()));

    const std::string sep = "============================================\n";
    // Each packet heading gives payload plus head: 22 + 5 = 27, 4 + 5 = 9, 12 + 5 = 17, 28 + 5 =
    // 33, 3 + 5 = 8. The identity words after the response header print as one little-endian
    // 64-bit value, and each response length is the header word shifted right by 12, so 0x6000
    // gives 6.
    const std::string expected =
        sep + "Programmer Trace File !!!CAUTION!!!\n" + sep +
        "Please always make sure the PLMX TARVIK_TRACE_DUMP and\n"
        "the CMF that running on the target device have the same vesion.\n"
        "Otherwise the CMF_TRACE content may incorrect.\n\n" +
        sep + "Programmer Trace File Header\n" + sep +
        "Date and Time             : 2026-01-02 03:04:05\n"
        "Input File                : " + dir.file("a.trace") + "\n"
        "Output File               : " + dir.file("dump.txt") + "\n"
        "Magic word                : 0x474f4c65\n"
        "File version              : 1\n"
        "Decoder version           : 1\n" +
        sep + "Programmer Trace Log, packet count = 5\n" + sep +
        "[PACKET : PLMX_VERSION         , SIZE : 27       bytes]\n"
        "\t\tKorvel Programmer 1.0\n\n"
        "[PACKET : IDCODE               , SIZE : 9        bytes]\n"
        "\t\t0234A0DD  \n\n"
        "[PACKET : DEVICE_IDENTITY      , SIZE : 17       bytes]\n"
        "\t\t00002000  Response code=OK, length=2\n"
        "\t\t0x5566778811223344\n\n"
        "[PACKET : CMF_CONFIG_STATUS    , SIZE : 33       bytes]\n"
        "\t\tDevice is running in cmf\n"
        "\t\t00006000  Response code=OK, length=6\n"
        "\t\tF0000006  ERROR_FAKE\n"
        "\t\t00000012  Version\n"
        "\t\t0000000C  msel=eMMC, nstatus_output=0, nconfig_input=0\n"
        "\t\t00000003  conf_done=1, init_done=1, cvp_done=0, seu_error=0\n"
        "\t\t00000044  Error location\n"
        "\t\t00000055  Error Info\n\n"
        "[PACKET : SECURITY_CHALLENGE   , SIZE : 8        bytes]\n"
        "\t\tUnhandled packet type. Please use latest version to decode the file.\n"
        "\t\t[00] 7F 00 00 \n\n";
    EXPECT_EQ(ScratchDir::read_text(dir.file("dump.txt")), expected);
}

TEST_F(TraceLogTest, EmptyManagerWritesSeventeenBytesOfContent) {
    TARVIK_TRACE_LOG_MGR writer;
    writer.set_dst_path(dir.file("empty.trace"));
    std::string error;
    ASSERT_TRUE(writer.write(error)) << error;
    ASSERT_TRUE(parse(dir.file("empty.trace"), error)) << error;
    // An empty manager's content is 12 header bytes, 1 terminator byte and 4 checksum bytes, so
    // 17.
    EXPECT_EQ(mgr.get_content_size(), 17u);
    // The writer builds exactly what the content and with_sum helpers build.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mgr.get_content()), 17), with_sum(content("")));
    EXPECT_TRUE(mgr.get_packet_list().empty());
    EXPECT_NE(ScratchDir::read_text(dir.file("dump.txt")).find("packet count = 0\n"), std::string::npos);
}

TEST_F(TraceLogTest, CraftedFiles) {
    const std::string idcode = packet(5, words({0x0234A0DD}));
    const std::string bad_length = "Packet length is incorrect. File is corruptted.\n";
    // Unlike packet, this takes the length freely, so it can disagree with the bytes that follow.
    auto with_length = [](u8 type, u32 length, const std::string& rest) {
        std::string p(1, char(type));
        put_word(p, length);
        return p + rest;
    };
    const std::string src = dir.file("crafted.trace");
    const std::string corrupted = "File " + src + " is corrupted.";
    // The same content, with the checksum off by one in its lowest bit.
    const std::string bad_sum_content = with_sum(content(idcode), true);
    const std::string bad_sum_text =
        [&] {
            // The message prints the stored sum first and the computed one second.
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "File checksum mismatched. The file checksum is 0x%08x, but the expected value is 0x%08x.\n",
                          sum_of(content(idcode)) ^ 1u, sum_of(content(idcode)));
            return std::string(buf);
        }();

    // Each case writes its bytes as the source file, then expects the parse result, the exact
    // error text and the number of packets kept. A 0 byte anywhere but at the very end is refused
    // as corruption. Text the codec cannot read is refused as a failed decrypt, and so is good
    // text with one character changed. Content one byte short of the 17-byte minimum is refused.
    const struct {
        const char* what;
        std::string file;
        bool ok;
        std::string error;
        size_t packets;
    } cases[] = {
        {"empty file", "", false, "Trace file " + src + " is empty.", 0},
        {"no terminator", file_of(with_sum(content(idcode))).substr(0, 20), false, corrupted, 0},
        {"terminator inside", std::string("AAAA\0AAAA\0", 10), false, corrupted, 0},
        {"undecodable text", std::string("QUJDRA==\0", 9), false, "Fail to decrypt " + src + ".", 0},
        {"altered text", [&] { std::string f = file_of(with_sum(content(idcode))); f[5] = f[5] == 'A' ? 'B' : 'A';
                               return f; }(), false, "Fail to decrypt " + src + ".", 0},
        {"short content", file_of(with_sum(content("")).substr(0, 16)), false, corrupted, 0},
        {"bad checksum", file_of(bad_sum_content), false, bad_sum_text, 0},
        {"bad magic", file_of(with_sum(content(idcode, 0x474F4C66))), false,
         "Magic word mismatched. The file magic word is 0x474f4c66, but the expected magic word is 0x474f4c65.", 0},
        {"version 0", file_of(with_sum(content(idcode, 0x474F4C65, 0))), false,
         "Trace file is not compatible. The file version is 0, however the tool version is 1.", 0},
        {"version 2", file_of(with_sum(content(idcode, 0x474F4C65, 2))), true, "", 1},
        {"header size 8", file_of(with_sum(content(idcode, 0x474F4C65, 1, 8))), false, corrupted, 0},
        {"header size 16", file_of(with_sum(content(idcode, 0x474F4C65, 1, 16, words({7})))), true, "", 1},
        {"header size 33", file_of(with_sum(content(idcode, 0x474F4C65, 1, 33))), false,
         "Exceed maximum header size. The file header size is 33, it exceed the maximun header size 32.", 0},
        {"header past the end", file_of(with_sum(content("", 0x474F4C65, 1, 16))), false, corrupted, 0},
        {"type 13", file_of(with_sum(content(packet(13, "abcd")))), false, "Found unrecognized packet type 13.", 0},
        {"terminate inside the walk", file_of(with_sum(content(std::string(1, '\0') + idcode))), false,
         "Detected packet termination, however, there are still remaining data which is unexpected.\n", 0},
        {"terminate at the end", file_of(with_sum(content(idcode + std::string(1, '\0')))), true, "", 1},
        {"length r + 1", file_of(with_sum(content(with_length(5, 5, "abcd")))), false, bad_length, 0},
        {"length 0", file_of(with_sum(content(with_length(5, 0, "") + idcode))), true, "", 2},
        {"length 0x80000000", file_of(with_sum(content(with_length(5, 0x80000000, "abcd")))), false, bad_length, 0},
        {"length 0xFFFFFFFE", file_of(with_sum(content(with_length(5, 0xFFFFFFFE, "abcd")))), false, bad_length, 0},
        {"fewer than 4 bytes left", file_of(with_sum(content(idcode + std::string("\x05\x01\x00", 3)))), false,
         bad_length, 1},
    };
    // Header rules: size 8, below its own three words, is refused; 16 with one extra word is read
    // past it; 33 exceeds the 32 limit; and 16 with nothing after it does not fit before the
    // checksum. Versions 1 and 2 are read, 0 is not. A length may not pass the content's own
    // terminator: with 4 bytes left, length 5 fails. Lengths such as 0x80000000 fail rather than
    // wrap, and a zero byte just before the final terminator is accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir::write(src, c.file);
        std::string error;
        EXPECT_EQ(parse(src, error), c.ok);
        EXPECT_EQ(error, c.error);
        // Packets read before a failure stay in the list, as the last case's count of 1 shows.
        EXPECT_EQ(mgr.get_packet_list().size(), c.packets);
        // The dump and the deciphered copy are written only for a file that holds together.
        EXPECT_EQ(std::filesystem::exists(dir.file("dump.txt.bin")), c.ok);
        // Removing both outputs stops a passing case's files from making the next, failing case
        // look as if it wrote them.
        std::filesystem::remove(dir.file("dump.txt"));
        std::filesystem::remove(dir.file("dump.txt.bin"));
    }

    // The empty packet is dumped without reading a word.
    ScratchDir::write(src, file_of(with_sum(content(with_length(5, 0, "") + with_length(11, 0, "")))));
    std::string error;
    ASSERT_TRUE(parse(src, error)) << error;
    const std::string dump = ScratchDir::read_text(dir.file("dump.txt"));
    EXPECT_NE(dump.find("[PACKET : IDCODE               , SIZE : 5        bytes]\n\n"), std::string::npos);
    EXPECT_NE(dump.find("[PACKET : CHIP_ID/UNIQUE_ID    , SIZE : 5        bytes]\n\n"), std::string::npos);
}

TEST_F(TraceLogTest, MissingAndUnwritableFiles) {
    std::string error;
    // A missing path and a directory both fail at opening, with the same message.
    EXPECT_FALSE(parse(dir.file("none.trace"), error));
    EXPECT_EQ(error, "Fail to open trace file " + dir.file("none.trace"));
    EXPECT_FALSE(parse(dir.path().string(), error));  // a directory is no file
    EXPECT_EQ(error, "Fail to open trace file " + dir.path().string());

    // A good file whose dump cannot be written.
    ScratchDir::write(dir.file("ok.trace"), file_of(with_sum(content(""))));
    TARVIK_TRACE_LOG_MGR reader;
    reader.set_src_path(dir.file("ok.trace"));
    reader.set_dst_path(dir.file("no/such/dir/dump.txt"));
    // The source is sound, but parse still fails as a whole when the dump file cannot be created.
    EXPECT_FALSE(reader.parse(error));
    EXPECT_EQ(error, "Fail to open " + dir.file("no/such/dir/dump.txt"));

    TARVIK_TRACE_LOG_MGR writer;
    // With a directory as its destination, write fails at opening.
    writer.set_dst_path(dir.path().string());
    EXPECT_FALSE(writer.write(error));
    EXPECT_EQ(error, "Fail to open " + dir.path().string());
}

TEST_F(TraceLogTest, OddPayloadsFallBackToBytesAndTextStaysInItsPacket) {
    // A version text without terminator, words cut short, and unknown response codes.
    const std::string body = packet(1, "ABC") + packet(9, "xyz") + packet(2, words({0x00001105, 1})) +
                             packet(7, words({0x0000D000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    ScratchDir::write(dir.file("odd.trace"), file_of(with_sum(content(body))));
    std::string error;
    ASSERT_TRUE(parse(dir.file("odd.trace"), error)) << error;
    const std::string dump = ScratchDir::read_text(dir.file("dump.txt"));
    // The version text has no 0 byte, yet it prints as ABC and stops at its packet's end rather
    // than running into the next packet.
    EXPECT_NE(dump.find("SIZE : 8        bytes]\n\t\tABC\n\n"), std::string::npos);
    // Three bytes do not make a whole word, so the USERCODE payload falls back to the byte
    // listing.
    EXPECT_NE(dump.find("[PACKET : USERCODE             , SIZE : 8        bytes]\n\t\t[00] 78 79 7A \n\n"),
              std::string::npos);
    // Above bit 12 the word holds the length 1; the code that remains, 0x105, has no name.
    EXPECT_NE(dump.find("\t\t00001105  Response code=unrecognized, length=1\n"), std::string::npos);
    // Thirteen words follow the header. The first is named debug_flags and the twelfth, 0xC here,
    // smbclk_low_sext_cnt; the thirteenth has no name.
    EXPECT_NE(dump.find("\t\t0000D000  Response code=OK, length=13\n\t\t00000001  debug_flags\n"), std::string::npos);
    EXPECT_NE(dump.find("\t\t0000000C  smbclk_low_sext_cnt\n\t\t0000000D  unrecognized\n"), std::string::npos);
}

TEST_F(TraceLogTest, CmfTraceNamedFromTheFirmwareHeader) {
    auto trace_file = [&](const std::string& payload) {
        ScratchDir::write(dir.file("cmf.trace"), file_of(with_sum(content(packet(4, payload)))));
        std::string error;
        EXPECT_TRUE(parse(dir.file("cmf.trace"), error)) << error;
        return ScratchDir::read_text(dir.file("dump.txt"));
    };
    const std::string pairs = words({0x00004000, 1, 100, 3, 7, 2, 0xFFFFFFFF, 9, 5});

    // No header anywhere: the words are shown as bytes.
    prg_test::set_unshipped_programmer(dir.path().string());
    EXPECT_NE(trace_file(pairs).find("\t\tCannot decode CMF trace because cannot find sdm_trace.h\n\t\t[00] 00 40 00 00"),
              std::string::npos);
    // An odd count of words cannot form pairs; here three words follow the response header.
    EXPECT_NE(trace_file(words({0x00003000, 1, 2, 3})).find(
                  "\t\tCannot decode CMF trace because the response word count (3) is not even\n\t\t[00] 00 30"),
              std::string::npos);

    std::filesystem::create_directories(dir.path() / "firmware/h/qv");
    // This header exercises the name parser across CR LF endings, trailing and block comments, a
    // line comment and a tab indent. Names inside comments or after the closing brace are not
    // counted, so CC_BOOT, CC_CONFIG and CC_LAST are 1, 2 and 3.
    ScratchDir::write(dir.file("firmware/h/qv/sdm_trace.h"),
                      "#pragma once\n"
                      "typedef enum {\n"
                      "    CC_EMPTY = 0,\r\n"
                      "    CC_BOOT,      /* boot */\n"
                      "\n"
                      "    /* a comment\n"
                      "       CC_NOT_A_NAME,\n"
                      "    */\n"
                      "    // CC_ALSO_NOT,\n"
                      "    CC_CONFIG,\n"
                      "\tCC_LAST\n"
                      "} sdm_trace_t;\n"
                      "CC_AFTER,\n");
    const std::string dump = trace_file(pairs);
    // Each pair is an index and a value, and the line prints the value first. (1, 100) prints 100
    // as CC_BOOT, and (2, 0xFFFFFFFF) prints the value signed as -1. Index 9 has no name. The
    // parentheses show the value, then the index.
    EXPECT_NE(dump.find("\t\t00004000  Response code=OK, length=4\n"
                        "\t\t[0  ] 100          CC_BOOT                                            (0x00000064 0x00000001)\n"
                        "\t\t[1  ] 7            CC_LAST                                            (0x00000007 0x00000003)\n"
                        "\t\t[2  ] -1           CC_CONFIG                                          (0xffffffff 0x00000002)\n"
                        "\t\t[3  ] 5            unrecognized                                       (0x00000005 0x00000009)\n"),
              std::string::npos)
        << dump;
}

TEST_F(TraceLogTest, Formatters) {
    const u8 identity[] = {0, 0x20, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    // The first word prints as the response header (0x2000 >> 12 = 2), and the next eight bytes as
    // one little-endian 64-bit value. With only four bytes, just the header line remains.
    EXPECT_EQ(mgr.format_binary_to_hex_string(identity, 12, true),
              "\t\t00002000  Response code=OK, length=2\n\t\t0x5566778811223344\n");
    EXPECT_EQ(mgr.format_binary_to_hex_string(identity, 4, true), "\t\t00002000  Response code=OK, length=2\n");
    // Without the response-header flag, the same eight bytes read as one 64-bit word.
    EXPECT_EQ(mgr.format_binary_to_hex_string(identity, 8, false), "\t\t0x1122334400002000\n");
    EXPECT_EQ(mgr.format_binary_to_dword(identity, 8, false), "\t\t00002000  \n\t\t11223344  \n");
    std::vector<u8> bytes(17);
    for (u8 i = 0; i < 17; ++i) bytes[i] = i;
    // Sixteen bytes per row, each row headed by its offset in hex, so byte 16 starts row [10].
    EXPECT_EQ(mgr.format_binary(bytes.data(), 17),
              "\t\t[00] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n\t\t[10] 10 \n");

    // One status word feeds both formatters. The low four bits pick the msel name (0xC eMMC, 0xF
    // JTAG, 0x8 QBSTx32, 0x9 QSPI_Fast, 0x0 and 0x4 UNKNOWN). nstatus_output and nconfig_input
    // both read 1 when the top two bits are set, and 0 when neither is.
    const struct {
        u32 word;
        const char* pin;
        const char* error;
    } cases[] = {
        {0x0000000C, "msel=eMMC, nstatus_output=0, nconfig_input=0", "Unrecognized error"},
        {0x00000004, "msel=UNKNOWN, nstatus_output=0, nconfig_input=0", "Unrecognized error"},
        {0xC000000F, "msel=JTAG, nstatus_output=1, nconfig_input=1", "Unrecognized error"},
        {0x10000000, "msel=UNKNOWN, nstatus_output=0, nconfig_input=0", "CONFIG"},
        {0x00000000, "msel=UNKNOWN, nstatus_output=0, nconfig_input=0", "IDLE"},
        {0xF0000008, "msel=QBSTx32, nstatus_output=1, nconfig_input=1", "ERROR_FLASH_READ"},
        {0xF0020009, "msel=QSPI_Fast, nstatus_output=1, nconfig_input=1", "EXT_HW_ACCESS_FAIL"},
        {0xF0050000, "msel=UNKNOWN, nstatus_output=1, nconfig_input=1", "DEVICE_ERROR"},
        {0xF0060000, "msel=UNKNOWN, nstatus_output=1, nconfig_input=1", "Unrecognized error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mgr.format_config_status_pin_status(c.word), c.pin) << std::hex << c.word;
        EXPECT_EQ(mgr.format_config_status_error_code(c.word), c.error) << std::hex << c.word;
    }
    // 0xA is 1010 in binary: bit 0 is conf_done, bit 1 init_done, bit 2 cvp_done and bit 3
    // seu_error.
    EXPECT_EQ(mgr.format_config_status_soft_func_status(0xA), "conf_done=0, init_done=1, cvp_done=0, seu_error=1");
    // The length is 0x7FF003 >> 12 = 2047, and code 3 prints as UNKNOWN.
    EXPECT_EQ(mgr.format_resp_header(0x7FF003), "Response code=UNKNOWN, length=2047");

    EXPECT_INTERNAL_ERROR(mgr.format_binary(nullptr, 4), "data");
    // Six bytes do not make whole words, so the dword formatter's precondition fails.
    EXPECT_INTERNAL_ERROR(mgr.format_binary_to_dword(identity, 6, false), "data && (size % 4 == 0)");
}

// Copy construction and assignment must give each manager its own packet and content buffers, so
// changing the original afterwards leaves the copies at 0x11.
TEST_F(TraceLogTest, CopiesOwnTheirBuffers) {
    TARVIK_TRACE_LOG_MGR original;
    original.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, 4)[5] = 0x11;
    original.set_dst_path(dir.file("copy.trace"));
    std::string error;
    ASSERT_TRUE(original.write(error));

    TARVIK_TRACE_LOG_MGR copy(original);
    TARVIK_TRACE_LOG_MGR assigned;
    assigned.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_USERCODE, 4);
    assigned = copy;
    TARVIK_TRACE_LOG_MGR& same = assigned;
    // Self-assignment must keep the packets and content intact.
    assigned = same;
    original.get_packet_list()[0].get_data()[5] = 0x22;
    for (auto* m : {&copy, &assigned}) {
        u32 size = 0;
        EXPECT_EQ(m->get_packet(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, size, false)[0], 0x11);
        ASSERT_EQ(m->get_content_size(), original.get_content_size());
        // Equal bytes at a different address show that the content was duplicated, not shared.
        EXPECT_NE(m->get_content(), original.get_content());
        EXPECT_EQ(std::memcmp(m->get_content(), original.get_content(), original.get_content_size()), 0);
    }

    // The manager holds copies of the packets it is given.
    std::vector<TARVIK_TRACE_LOG_PACKET> given{TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE_BOOT_STATUS, 4)};
    TARVIK_TRACE_LOG_MGR holder;
    // set_packet_list copies the packets, so a later change through the caller's vector is not
    // seen, and the payload still reads 0.
    holder.set_packet_list(given);
    given[0].get_data()[5] = 0x33;
    u32 size = 0;
    EXPECT_EQ(holder.get_packet(TARVIK_TRACE_LOG_PACKET_TYPE_BOOT_STATUS, size, false)[0], 0);
}

TEST_F(TraceLogTest, BrokenPreconditions) {
    TARVIK_TRACE_LOG_MGR writer;
    std::string error;
    EXPECT_INTERNAL_ERROR(writer.write(error), "!m_dst_path.empty()");
    EXPECT_INTERNAL_ERROR(writer.add_packet(TARVIK_TRACE_LOG_PACKET_TYPE_LAST, 4), "type < TARVIK_TRACE_LOG_PACKET_TYPE_LAST");
    writer.set_dst_path(dir.file("twice.trace"));
    ASSERT_TRUE(writer.write(error));
    // A manager writes once: after the first write its header exists, and a second write trips the
    // assertion.
    EXPECT_INTERNAL_ERROR(writer.write(error), "m_header == NULL && m_header_size == 0");

    TARVIK_TRACE_LOG_MGR reader;
    reader.set_dst_path(dir.file("dump.txt"));
    EXPECT_INTERNAL_ERROR(reader.parse(error), "!m_src_path.empty()");
    reader.set_src_path(dir.file("twice.trace"));
    ASSERT_TRUE(reader.parse(error)) << error;
    // Parse also runs once per manager, which is why the fixture builds a new one for each parse.
    EXPECT_INTERNAL_ERROR(reader.parse(error), "m_content == NULL && m_content_size == 0");
    EXPECT_INTERNAL_ERROR(TARVIK_TRACE_LOG_MGR::add_dword(nullptr, 1), "buffer");
}

// A file written once by the writer: later readers must keep reading it.
TEST_F(TraceLogTest, StoredFileStillReads) {
    std::string error;
    // A fixed file from the test data directory, so any change to the format or codec that stops
    // it reading fails here.
    ASSERT_TRUE(parse(std::string(TARVIK_TEST_DATA_DIR) + "/trace_log/v1.trace", error)) << error;
    ASSERT_EQ(mgr.get_packet_list().size(), 3u);
    u32 size = 0;
    const u8* version = mgr.get_packet(TARVIK_TRACE_LOG_PACKET_TYPE_PLMX_VERSION, size, false);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(version)), "Korvel Programmer Version 1.0.0 Build 1");
    const u8* idcode = mgr.get_packet(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, size, false);
    ASSERT_NE(idcode, nullptr);
    EXPECT_EQ(TARVIK_UTIL::read_le32(idcode), 0x0234A0DDu);
    const u8* status = mgr.get_packet(TARVIK_TRACE_LOG_PACKET_TYPE_CMF_CONFIG_STATUS, size, false);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(size, 8u);
    // The second payload word, past the response header, is 0x10000000, which the formatter table
    // names CONFIG.
    EXPECT_EQ(TARVIK_UTIL::read_le32(status + 4), 0x10000000u);
}

}  // namespace
