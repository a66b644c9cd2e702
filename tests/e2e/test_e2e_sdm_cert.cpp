// Certificate keys end to end on the simulated FPGA through the hardware back-end: what the
// device received and recorded, the packets the element holds afterwards, and what a refused or
// unanswered certificate does to the run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "prg_shared.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_fpga.h"
#include "sim_svf_player.h"
#include "tarvik.h"
#include "tarvik_jam_program.h"
#include "tarvik_test.h"
#include "tarvik_util.h"

namespace {

using tarvik_test::TarvikTest;

// The IDCODE of the chain's only device, added in SetUp; element 0 and `run_key(..., 0)` refer to
// that device throughout.
constexpr u32 ID = 0x0341A0DD;
// Each examine run must return this chip ID as two data words, low half first, e.g. 0x55667788
// then 0x11223344.
constexpr u64 CHIP_ID = 0x1122334455667788ull;
constexpr u32 PROGRAM = TARVIK_DB_F_OP_PROGRAM;
constexpr u32 EXAMINE = TARVIK_DB_F_OP_EXAMINE;

// Splits each word into bytes, lowest first: {0x11223344} becomes 44 33 22 11, the byte order
// set_bv expects of a certificate.
std::vector<u8> bytes_of(const std::vector<u32>& words) {
    std::vector<u8> bytes;
    for (u32 w : words)
        for (u32 b = 0; b < 4; ++b) bytes.push_back(u8(w >> (8 * b)));
    return bytes;
}

// The packet's payload as words, header first.
std::vector<u32> payload_words(const TARVIK_TRACE_LOG_PACKET& p) {
    std::vector<u32> words;
    // Only whole 4-byte words are read, so a payload of 10 bytes after the header gives two words
    // and its last 2 bytes are dropped.
    const u32 payload = p.get_size() - TARVIK_TRACE_LOG_PACKET::HEADER_SIZE;
    for (u32 i = 0; i + 4 <= payload; i += 4)
        words.push_back(TARVIK_UTIL::read_le32(p.get_data() + TARVIK_TRACE_LOG_PACKET::HEADER_SIZE + i));
    return words;
}

// Each test starts from one configured ORMELT FPGA with a known chip ID, so certificate and
// examine runs can go straight to the SDM.
class CertKeys : public TarvikTest {
protected:
    void SetUp() override {
        TarvikTest::SetUp();
        fpga = &chain.add_fpga(ID, DEV_FAMILY_ORMELT);
        fpga->config.set_configured();
        fpga->config.set_chip_id(CHIP_ID);
    }

    void set_certificate(const std::vector<u32>& words) { set_certificate_bytes(bytes_of(words)); }
    // The member vector takes the bytes first and element 0 is then pointed at its buffer. The
    // buffer stays alive as long as the fixture, and both size and pointer are set again each time
    // the vector is replaced.
    void set_certificate_bytes(std::vector<u8> bytes) {
        certificate = std::move(bytes);
        chain.element(0).set_bv(certificate.data());
        chain.element(0).set_bv_size(u32(certificate.size()));
    }
    // This is a reference to the element's own list, so clear() here also empties what the next
    // run appends to.
    std::vector<TARVIK_TRACE_LOG_PACKET>& packets() { return *chain.element(0).get_trace_log_packet_list(); }
    std::vector<TARVIK_TRACE_LOG_PACKET_TYPE> packet_types() {
        std::vector<TARVIK_TRACE_LOG_PACKET_TYPE> types;
        for (const TARVIK_TRACE_LOG_PACKET& p : packets()) types.push_back(p.get_type());
        return types;
    }
    // The header of an OK answer of n data words, then the words.
    static std::vector<u32> answer(const std::vector<u32>& data) {
        // The data-word count goes from bit 12 up and the low bits stay zero. Two data words give
        // a header of 0x2000, then the words themselves.
        std::vector<u32> words{u32(data.size()) << 12};
        words.insert(words.end(), data.begin(), data.end());
        return words;
    }

    RUN_KEY_CHAIN chain;
    // Set in SetUp; the tests use it to inject device faults and to read what the device recorded.
    SIM_FPGA* fpga = nullptr;
    std::vector<u8> certificate;
};

TEST_F(CertKeys, CompactProgramSendsTheCertificateFirstThenExaminesChipIdAndIdentity) {
    const std::vector<u32> identity{0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    fpga->config.set_device_identity(identity);
    const std::vector<u32> cert = fpga->cert.make_compact({0xC0DE0001, 0xC0DE0002});
    // The certificate is sent once per pass, so over both passes the device records two, as
    // checked after the loop.
    for (const bool virtual_fusing : {true, false}) {
        SCOPED_TRACE(virtual_fusing);
        prg_test::set_encrypted_boolean(11, virtual_fusing);
        // Packets and the SDM log build up across runs, so each pass clears them before it checks
        // only its own run.
        packets().clear();
        fpga->sdm.clear_log();
        set_certificate(cert);
        chain.element(0).set_flags(PROGRAM | EXAMINE);
        const RUN_KEY_RESULT r = run_key(chain, "ORMELT:COMPACT_CERT:PROGRAM", 0);
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.result);

        // With virtual fusing the word sent before the certificate is 0x80000000; otherwise it is
        // 0.
        const u32 fusing = virtual_fusing ? 0x80000000u : 0u;
        ASSERT_FALSE(fpga->cert.certificates().empty());
        EXPECT_EQ(fpga->cert.certificates().back().fusing, fusing);
        EXPECT_EQ(fpga->cert.certificates().back().words, cert);
        // The certificate goes first, behind its fusing word.
        std::vector<u32> codes;
        // Log entries with code 0 are skipped; only the commands themselves are compared, in the
        // order they were sent.
        for (const SIM_SDM_LOG_ENTRY& e : fpga->sdm.log())
            if (e.command.code != 0) codes.push_back(e.command.code);
        // First the certificate (0x0B), then the two reads whose answers become the CHIP_ID and
        // DEVICE_IDENTITY packets, in that order.
        EXPECT_EQ(codes, (std::vector<u32>{0x0B, 0x12, 0x500}));
        std::vector<u32> args{fusing};
        args.insert(args.end(), cert.begin(), cert.end());
        // The certificate command is the log's first entry or, if another entry comes before it,
        // the second. Its arguments are the fusing word followed by the whole certificate.
        EXPECT_EQ(fpga->sdm.log().front().command.code == 0x0B ? fpga->sdm.log().front().command.args
                                                                : fpga->sdm.log().at(1).command.args,
                  args);

        ASSERT_EQ(packet_types(), (std::vector<TARVIK_TRACE_LOG_PACKET_TYPE>{TARVIK_TRACE_LOG_PACKET_TYPE_CHIP_ID,
                                                                           TARVIK_TRACE_LOG_PACKET_TYPE_DEVICE_IDENTITY}));
        EXPECT_EQ(payload_words(packets()[0]), answer({u32(CHIP_ID), u32(CHIP_ID >> 32)}));
        EXPECT_EQ(payload_words(packets()[1]), answer(identity));
    }
    EXPECT_EQ(fpga->cert.certificates().size(), 2u);
}

// Examine-only runs send no certificate, and each run adds its two packets to the ones already
// held: 2 + 2 = 4.
TEST_F(CertKeys, EachRunAppendsItsPackets) {
    chain.element(0).set_flags(EXAMINE);
    ASSERT_TRUE(run_key(chain, "ORMELT:COMPACT_CERT:EXAMINE", 0).result);
    ASSERT_TRUE(run_key(chain, "ORMELT:COMPACT_CERT:EXAMINE", 0).result);
    EXPECT_EQ(packets().size(), 4u);
    EXPECT_TRUE(fpga->cert.certificates().empty());
}

// One table of device answers to a certificate: what is posted, and that nothing is examined.
TEST_F(CertKeys, RefusedCertificatePostsTheDevicesReasonAndStopsTheRun) {
    struct CASE {
        const char* name;
        std::function<void(SIM_SDM_CERT&)> inject;
        std::string posted;  // empty: nothing posted
    };
    const char* const texts[] = {"invalid RMA certificate header.",
                                 "invalid device state.",
                                 "blow RMA counter fuses.",
                                 "RMA certificate device unique ID doesn't match with the device.",
                                 "incorrect RMA certificate number of device unique.",
                                 "unable to retrieve device identity.",
                                 "RMA certificate device identity doesn't match with the device.",
                                 "incorrect RMA certificate flag.",
                                 "incorrect RMA certificate RMA counter value.",
                                 "RMA certificate authentication."};
    std::vector<CASE> cases;
    // Refusal codes 0xF001 to 0xF00A match texts[0] to texts[9] in order; for example, 0xF004 must
    // post the unique-ID mismatch text.
    for (u32 i = 0; i < 10; ++i)
        cases.push_back({texts[i], [i](SIM_SDM_CERT& c) { c.inject_refusal(0xF001 + i); }, texts[i]});
    // This code, the one after the table, fails the run without posting any error.
    cases.push_back({"0xF00B", [](SIM_SDM_CERT& c) { c.inject_refusal(0xF00B); }, ""});
    cases.push_back({"unknown code", [](SIM_SDM_CERT& c) { c.inject_refusal(0x1234); },
                     "Response length is mismatch with expected length."});
    cases.push_back({"1 word", [](SIM_SDM_CERT& c) { c.inject_refusal_words(1); }, "unknown error."});
    cases.push_back({"3 words", [](SIM_SDM_CERT& c) { c.inject_refusal_words(3); }, "unknown error."});
    cases.push_back({"no answer", [](SIM_SDM_CERT& c) { c.inject_no_answer(); }, ""});
    // The device's own refusal of a certificate made for another chip.
    cases.push_back({"other chip", [this](SIM_SDM_CERT&) { set_certificate(SIM_SDM_CERT::make_compact(CHIP_ID + 1, {7})); },
                     texts[3]});

    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        packets().clear();
        fpga->sdm.clear_log();
        // Log, mailbox and packets are reset so that each case starts from the same device state,
        // however the previous case ended.
        fpga->sdm.reset_mailbox();
        set_certificate(fpga->cert.make_compact({1, 2, 3}));
        c.inject(fpga->cert);
        chain.element(0).set_flags(PROGRAM | EXAMINE);
        const RUN_KEY_RESULT r = run_key(chain, "ORMELT:COMPACT_CERT:PROGRAM", 0);
        ASSERT_TRUE(r.created);
        EXPECT_FALSE(r.result);
        std::vector<std::string> errors;
        // Only posted strings starting with 'E' count as errors; other posted strings are ignored.
        for (const std::string& p : r.posted)
            if (p[0] == 'E') errors.push_back(p);
        if (c.posted.empty()) {
            EXPECT_EQ(errors, std::vector<std::string>{});
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind("E19117:", 0), 0u) << errors[0];
            EXPECT_NE(errors[0].find("Programming failed on"), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(c.posted), std::string::npos) << errors[0];
        }
        // A refused or unanswered certificate ends the run before the examine: no packets, no 0x12
        // read, and nothing recorded.
        EXPECT_TRUE(packets().empty());
        EXPECT_EQ(fpga->sdm.count(0x12), 0u);
        EXPECT_TRUE(fpga->cert.certificates().empty());
    }
}

TEST_F(CertKeys, MalformedCertificatesAreBrokenCallsAndSendNothing) {
    chain.element(0).set_flags(PROGRAM);
    // Six bytes is not a whole number of words, so the run stops on the internal check before
    // sending anything.
    set_certificate_bytes(std::vector<u8>(6, 0x11));
    EXPECT_INTERNAL_ERROR(run_key(chain, "ORMELT:COMPACT_CERT:PROGRAM", 0), "bv != nullptr && bv_size % 4 == 0");
    // One word more than the header's length field can announce with the fusing word.
    set_certificate(std::vector<u32>(0x7FF, 1));
    EXPECT_INTERNAL_ERROR(run_key(chain, "ORMELT:COMPACT_CERT:PROGRAM", 0), "TARVIK_SDM_LENGTH_MAX");
    EXPECT_EQ(fpga->sdm.count(0x0B), 0u);
    // The longest certificate that fits is sent whole.
    set_certificate(fpga->cert.make_compact(std::vector<u32>(0x7FE - 3, 5)));
    EXPECT_TRUE(run_key(chain, "ORMELT:COMPACT_CERT:PROGRAM", 0).result);
    ASSERT_EQ(fpga->cert.certificates().size(), 1u);
    EXPECT_EQ(fpga->cert.certificates()[0].words.size(), 0x7FEu);
}

TEST_F(CertKeys, HpsExamineGathersChipIdThenChallenge) {
    chain.element(0).set_flags(EXAMINE);
    // Examine only: chip ID first, then a challenge, each kept in its own packet.
    const RUN_KEY_RESULT r = run_key(chain, "ORMELT:HPS_CERT:EXAMINE", 0);
    ASSERT_TRUE(r.created);
    EXPECT_TRUE(r.result);
    ASSERT_EQ(packet_types(), (std::vector<TARVIK_TRACE_LOG_PACKET_TYPE>{TARVIK_TRACE_LOG_PACKET_TYPE_CHIP_ID,
                                                                       TARVIK_TRACE_LOG_PACKET_TYPE_SECURITY_CHALLENGE}));
    EXPECT_EQ(payload_words(packets()[0]), answer({u32(CHIP_ID), u32(CHIP_ID >> 32)}));
    ASSERT_EQ(fpga->cert.challenges().size(), 1u);
    EXPECT_EQ(payload_words(packets()[1]), answer(fpga->cert.challenges()[0]));

    // A second run gets a fresh challenge, in packets of its own.
    ASSERT_TRUE(run_key(chain, "ORMELT:HPS_CERT:EXAMINE", 0).result);
    ASSERT_EQ(packets().size(), 4u);
    // The second run's challenge, packet 3, must differ from the first run's, packet 1.
    EXPECT_NE(payload_words(packets()[3]), payload_words(packets()[1]));
}

TEST_F(CertKeys, HpsChipIdRefusedReadsNoChallenge) {
    chain.element(0).set_flags(EXAMINE);
    // With the chip-ID read unanswered, the run stops before the challenge command 0xCD is sent.
    fpga->sdm.remove_handler(0x12);
    EXPECT_FALSE(run_key(chain, "ORMELT:HPS_CERT:EXAMINE", 0).result);
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(fpga->sdm.count(0xCD), 0u);
}

TEST_F(CertKeys, CompactWithoutProgramOrExamineIsABrokenCall) {
    set_certificate(fpga->cert.make_compact({1, 2}));
    // Only VERIFY and BLANKCHECK are set, so neither branch of the asserted condition holds and
    // nothing reaches the device.
    chain.element(0).set_flags(TARVIK_DB_F_OP_VERIFY | TARVIK_DB_F_OP_BLANKCHECK);
    EXPECT_INTERNAL_ERROR(
        run_key(chain, "ORMELT:COMPACT_CERT:PROGRAM", 0),
        "(element->get_flags() & TARVIK_DB_F_OP_EXAMINE || element->get_flags() & TARVIK_DB_F_OP_PROGRAM)");
    EXPECT_EQ(fpga->sdm.count(0x0B), 0u);
    EXPECT_EQ(fpga->sdm.count(0x12), 0u);
    EXPECT_TRUE(packets().empty());
}

TEST_F(CertKeys, HpsWithoutExamineIsABrokenCall) {
    chain.element(0).set_flags(PROGRAM);
    EXPECT_INTERNAL_ERROR(run_key(chain, "ORMELT:HPS_CERT:EXAMINE", 0),
                          "element->get_flags() & TARVIK_DB_F_OP_EXAMINE");
    EXPECT_EQ(fpga->sdm.count(0x12), 0u);
}

TEST_F(CertKeys, SvfOfACompactProgramReplayedRecordsTheCertificate) {
    tarvik_test::ScratchDir dir;
    set_certificate(fpga->cert.make_compact({0xAB, 0xCD}));
    // The examine is the hardware back-end's alone: a file has nowhere to put the device's answers.
    chain.element(0).set_flags(PROGRAM | EXAMINE);
    prg_test::set_encrypted_boolean(11, true);
    {
        std::korvel_ofstream out;
        out.open(dir.file("cert.svf"));
        // The SVF back-end writes the scans to the file instead of driving the simulated chain,
        // which is why `fpga` records nothing.
        ASSERT_TRUE(run_key(chain, "ORMELT:COMPACT_CERT:PROGRAM", 0, TARVIK_API_TYPE_SVF, &out).result);
    }
    EXPECT_TRUE(fpga->cert.certificates().empty());
    // A separate chain with the same IDCODE and chip ID replays the file at a TCK of 1000000, so
    // what it records comes from the file alone.
    RUN_KEY_CHAIN replay;
    SIM_FPGA& device = replay.add_fpga(ID, DEV_FAMILY_ORMELT);
    device.config.set_configured();
    device.config.set_chip_id(CHIP_ID);
    const SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.sim, 1000000).play_text(tarvik_test::ScratchDir::read(dir.file("cert.svf")));
    EXPECT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
    ASSERT_EQ(device.cert.certificates().size(), 1u);
    // The file holds no reads, since there is no device to answer them while it is written, so
    // neither examine command appears in the replay.
    EXPECT_EQ(device.sdm.count(0x12), 0u);
    EXPECT_EQ(device.sdm.count(0x500), 0u);
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(device.cert.certificates()[0].fusing, 0x80000000u);
    EXPECT_EQ(device.cert.certificates()[0].words, fpga->cert.make_compact({0xAB, 0xCD}));
}

TEST_F(CertKeys, JamOfACompactProgramWritesThePacketAsLiterals) {
    tarvik_test::ScratchDir dir;
    // Raw words, not built with make_compact: the kind word, then 1 and 2, three certificate words
    // in all.
    set_certificate({SIM_SDM_CERT::KIND_COMPACT, 1, 2});
    chain.element(0).set_flags(PROGRAM | EXAMINE);
    {
        std::korvel_ofstream out;
        out.open(dir.file("cert.jam"));
        const TARVIK_JAM_GENERATION g = tarvik_generate_jam("ORMELT:COMPACT_CERT:PROGRAM", &chain.elements, 0,
                                                            nullptr, TARVIK_ENGINE_TYPE_COMPACT_CERT, &out);
        ASSERT_TRUE(g.created && g.result);
    }
    const std::string program = tarvik_test::ScratchDir::read(dir.file("cert.jam"));
    // The program's own part: what follows the host's data and library.
    const std::string text = program.substr(program.find("PROCEDURE TARVIK_PROGRAM_INIT "));
    // Header, fusing word and three certificate words: four words after the header, 34 bits each.
    EXPECT_NE(text.find("J66 = 5;\nJ65[169..0] = $"), std::string::npos) << text;
    // No computed index into J65 may appear; the packet must be written only as literals.
    EXPECT_EQ(text.find("J65[(("), std::string::npos);
    // One packet, the certificate's: no examine read is written.
    size_t packets_written = 0;
    // Each "J66 = " starts one written packet. Counting them all checks that only the
    // certificate's packet is written and no examine read follows it.
    for (size_t at = text.find("J66 = "); at != std::string::npos; at = text.find("J66 = ", at + 1)) ++packets_written;
    EXPECT_EQ(packets_written, 1u) << text;
    EXPECT_TRUE(packets().empty());
}

}  // namespace
