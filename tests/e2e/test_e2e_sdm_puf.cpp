// PUF keys end to end on the simulated FPGA through the hardware back-end: what the element holds
// afterwards, what the device was asked, what a device error does, and that the secrets go
// nowhere but the element's read-back buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_fpga.h"
#include "tarvik.h"
#include "tarvik_do_sdm_puf.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"
#include "free_watch.h"

namespace {

using tarvik_test::ScratchDir;
using tarvik_test::TarvikTest;

// Identity code under which SetUp adds the one simulated FPGA, of the ORMELT family that both keys
// name, as the chain's element 0.
constexpr u32 ID = 0x0341A0DD;
// PUF type put into element 0's PUF info; the enrolment test expects the device to be enrolled for
// this type alone, and checks that its data differs from that of type 4.
constexpr u32 PUF_TYPE = 3;
// Operation flag the reads need: RunsThatMustNotReadSendNothing shows that a run flagged only for
// programming returns false and sends no packet.
constexpr u32 EXAMINE = TARVIK_DB_F_OP_EXAMINE;
// Key that enrolls the device and reads back its PUF data for PUF_TYPE.
const char* const PUF_KEY = "ORMELT:PUF:EXAMINE";
// Key that sends the element's certificate and reads back the wrapped key the device answers with.
const char* const WKEY_KEY = "ORMELT:PUF_WKEY:EXAMINE";

// Flattens words least significant byte first, from index `from` on: {0x11223344, 0xAABBCCDD} with
// from = 1 gives DD CC BB AA. The tests pass 1 to drop the first word of a device answer.
std::vector<u8> bytes_of(const std::vector<u32>& words, size_t from = 0) {
    std::vector<u8> bytes;
    for (size_t i = from; i < words.size(); ++i)
        for (u32 b = 0; b < 4; ++b) bytes.push_back(u8(words[i] >> (8 * b)));
    return bytes;
}

// Reverses the byte order of a word: 0x11223344 becomes 0x44332211. find_word uses it so that a
// secret printed as a byte-swapped word is still caught.
u32 swap32(u32 w) { return (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24); }

// Whether any of the words appears in the text as eight hex digits, in either byte order and case.
std::string find_word(const std::string& text, const std::vector<u32>& words) {
    // Each word is tried four ways, as it is and byte-swapped, in lower and in upper case. The
    // first spelling found is returned, so a failing EXPECT_EQ against "" names the leaked text;
    // an empty string means no word was found.
    for (u32 w : words)
        for (u32 v : {w, swap32(w)})
            for (const char* format : {"%08x", "%08X"}) {
                // Eight hex digits and the terminator fit easily in 16 chars.
                char hex[16];
                std::snprintf(hex, sizeof hex, format, v);
                if (text.find(hex) != std::string::npos) return hex;
            }
    return std::string();
}

// Fixture with one configured FPGA at element 0. That element is flagged for EXAMINE and carries
// PUF info of PUF_TYPE, and the helpers put a certificate into that info and copy its read-back
// buffer out.
class PufKeys : public TarvikTest {
protected:
    // The base class setup runs first; only then is the FPGA added and marked configured, with
    // element 0's flags and PUF info set before any test calls run_key.
    void SetUp() override {
        TarvikTest::SetUp();
        fpga = &chain.add_fpga(ID, DEV_FAMILY_ORMELT);
        fpga->config.set_configured();
        chain.element(0).set_flags(EXAMINE);
        chain.element(0).set_puf_info(TARVIK_PUF_INFO(PUF_TYPE));
    }

    // The PUF info installed in SetUp; every helper below goes through it.
    TARVIK_PUF_INFO& puf() { return *chain.element(0).get_puf_info(); }
    void set_certificate(const std::vector<u32>& words) { set_certificate_bytes(bytes_of(words)); }
    // Copies the bytes into a buffer made with new[] and hands that pointer and its byte count to
    // set_bv; the buffer is not freed here.
    void set_certificate_bytes(const std::vector<u8>& bytes) {
        u8* const buffer = new u8[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), buffer);
        puf().set_bv(buffer, u32(bytes.size()));
    }
    // Returns an empty vector when no read-back buffer is set, so failed runs can be compared
    // without a null check.
    std::vector<u8> readback() {
        const u8* const p = puf().get_readback_bv();
        return p ? std::vector<u8>(p, p + puf().get_readback_bv_size()) : std::vector<u8>();
    }

    RUN_KEY_CHAIN chain;
    SIM_FPGA* fpga = nullptr;
    // The first word is the wrapped-key kind; DebugDumpHoldsTheCertificateBeforeItIsSent registers
    // its certificate handler under that kind. The three words after it are filler that the
    // wrapped-key request must carry unchanged.
    const std::vector<u32> certificate{SIM_SDM_PUF::KIND_WRAPPED_KEY, 0x11111111, 0x22222222, 0x33333333};
};

TEST_F(PufKeys, PufDataEnrollsAndKeepsWordsTwoOnward) {
    // Runs the key on element 0, the FPGA added in SetUp.
    const RUN_KEY_RESULT r = run_key(chain, PUF_KEY, 0);
    ASSERT_TRUE(r.created);
    EXPECT_TRUE(r.result);
    // The run enrolls exactly once, and for the type held in the PUF info.
    EXPECT_EQ(fpga->puf.enrolled_types(), std::vector<u32>{PUF_TYPE});
    // The answer is the header and 561 data words; words 2..561 are the data words from the second.
    EXPECT_EQ(puf().get_readback_bv_size(), 2240u);
    // Dropping the first data word leaves 2240 / 4 = 560 words, the words 2..561 of the answer.
    EXPECT_EQ(readback(), bytes_of(fpga->puf.puf_data(PUF_TYPE), 1));
    // The simulated data differs by type, so the match above proves that PUF_TYPE itself was
    // requested.
    EXPECT_NE(fpga->puf.puf_data(PUF_TYPE), fpga->puf.puf_data(PUF_TYPE + 1));
    // 21656 is the id of the run's last posted message; the wrapped-key test checks that this id
    // is never posted there.
    EXPECT_EQ(r.posted_ids.back(), 21656);
}

TEST_F(PufKeys, WrappedKeyComesBackForTheCertificate) {
    set_certificate(certificate);
    const RUN_KEY_RESULT r = run_key(chain, WKEY_KEY, 0);
    ASSERT_TRUE(r.created);
    EXPECT_TRUE(r.result);
    // Exactly one request, whose words equal the certificate, header word included.
    EXPECT_EQ(fpga->puf.wrapped_key_requests(), std::vector<std::vector<u32>>{certificate});
    // 120 bytes are 30 words: the wrapped key's answer less its first word, as the next line
    // checks.
    EXPECT_EQ(puf().get_readback_bv_size(), 120u);
    EXPECT_EQ(readback(), bytes_of(fpga->puf.wrapped_key(certificate), 1));
    // Reading the wrapped key must not enroll the PUF.
    EXPECT_TRUE(fpga->puf.enrolled_types().empty());
    for (int id : r.posted_ids) EXPECT_NE(id, 21656);
}

// One table over both reads: the device's answer, what is posted, and that nothing is stored.
TEST_F(PufKeys, DeviceErrorsArePostedInTheDevicesWords) {
    // One row per device misbehaviour; `inject` arms the simulated PUF before the run.
    struct CASE {
        const char* key;
        std::function<void(SIM_SDM_PUF&)> inject;
        std::string posted;  // the 18948 text; empty: nothing posted
    };
    // Shorthands for the two commands the faults are aimed at, the PUF data read and the
    // wrapped-key read.
    const u32 P = SIM_SDM_PUF::PUF_DATA, W = SIM_SDM_PUF::WRAPPED_KEY;
    // Builds an injector that makes the given command answer with the given error code.
    auto error = [](u32 which, u32 code) { return [which, code](SIM_SDM_PUF& p) { p.inject_error(which, code); }; };
    const std::vector<CASE> cases = {
        {PUF_KEY, error(P, 0x80),
         "Failed to access PUF. Ensure PUF enrollment is performs immediately after device power-cycle."},
        {PUF_KEY, error(P, 0x81), "PUF enrollment disabled."},
        {PUF_KEY, error(P, 0x82), "Failed to enroll PUF."},
        {PUF_KEY, error(P, 0x83), "PUF enrollment testing failed."},
        {PUF_KEY, error(P, 0x84), "Failed to generate attestation certificate."},
        {PUF_KEY, error(P, 0x85), "User public key is not blown. Device is not in the secure state."},
        {PUF_KEY, error(P, 0x86), "Failed to generate random number."},
        {PUF_KEY, error(P, 0x99), "Response length is mismatch with expected length with unknown error code 0x00000099"},
        // An error answer with a word after its header: the header word is the code.
        {PUF_KEY,
         [](SIM_SDM_PUF& p) {
             // A hand-built answer with code 0x82 and one data word. The expected text reports the
             // whole header word, 0x00001082, as an unknown code, not the 0x82 text.
             SIM_SDM_ANSWER a;
             a.code = 0x82;
             a.words = {7};
             // Queued in the fault list; the loop checks after each case that no fault is left
             // pending, which proves the device was asked.
             p.faults.inject(SIM_SDM_PUF::PUF_DATA, 0, a);
         },
         "Response length is mismatch with expected length with unknown error code 0x00001082"},
        {PUF_KEY, [](SIM_SDM_PUF& p) { p.inject_short(SIM_SDM_PUF::PUF_DATA, 100); }, ""},
        {PUF_KEY, [](SIM_SDM_PUF& p) { p.inject_no_answer(SIM_SDM_PUF::PUF_DATA); }, ""},
        {WKEY_KEY, error(W, 10), "Authentication failed."},
        {WKEY_KEY, error(W, 0x80), "Invalid certificate data."},
        {WKEY_KEY, error(W, 0x81), "Unsupported certificate."},
        {WKEY_KEY, error(W, 0x82), "PUF is not available."},
        {WKEY_KEY, error(W, 0x85), "User public key is not blown. Device is not in the secure state."},
        {WKEY_KEY, error(W, 0x86), "Response length is mismatch with expected length with unknown error code 0x00000086"},
        {WKEY_KEY, [](SIM_SDM_PUF& p) { p.inject_short(SIM_SDM_PUF::WRAPPED_KEY, 20); }, ""},
        {WKEY_KEY, [](SIM_SDM_PUF& p) { p.inject_no_answer(SIM_SDM_PUF::WRAPPED_KEY); }, ""},
    };
    // The mailbox is reset and the certificate set again on every pass, so each case starts from
    // the same device and element state as the first.
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " -> " + c.posted);
        fpga->sdm.reset_mailbox();
        set_certificate(certificate);
        c.inject(fpga->puf);
        const RUN_KEY_RESULT r = run_key(chain, c.key, 0);
        ASSERT_TRUE(r.created);
        // Every row fails the run, whether the device sent an error, a short answer or no answer.
        EXPECT_FALSE(r.result);
        std::vector<std::string> errors;
        // Error lines start with 'E'; lines with 21656 are kept too, so a success message posted
        // by a failed run also breaks the comparison.
        for (const std::string& p : r.posted)
            if (p[0] == 'E' || p.find("21656") != std::string::npos) errors.push_back(p);
        // Short and missing answers post no error line of their own here.
        if (c.posted.empty()) {
            EXPECT_EQ(errors, std::vector<std::string>{});
        } else {
            // The device's words appear between the fixed prefix and the "/ETARVIK_SDM_RESP_ERROR"
            // suffix.
            EXPECT_EQ(errors, std::vector<std::string>{"E18948:Error message received from device: " + c.posted +
                                                       "/ETARVIK_SDM_RESP_ERROR"});
        }
        // A failed read stores nothing, so the next pass starts with no read-back buffer.
        EXPECT_EQ(puf().get_readback_bv(), nullptr);
        // The armed fault was consumed by the run, not left for the next case.
        EXPECT_EQ(fpga->puf.faults.pending(), 0u);
    }
}

TEST_F(PufKeys, RunsThatMustNotReadSendNothing) {
    // Without EXAMINE: false, no packet.
    chain.element(0).set_flags(TARVIK_DB_F_OP_PROGRAM);
    // Without EXAMINE the PUF key returns false; the packet counts below show it sent nothing.
    EXPECT_FALSE(run_key(chain, PUF_KEY, 0).result);
    // The flag is restored so that the later runs reach their own checks.
    chain.element(0).set_flags(EXAMINE);
    // The engine made for another engine type (the factory never does): false, no packet.
    {
        // Built directly with the COMPACT_CERT engine type, which the key factory does not produce
        // for this engine.
        std::unique_ptr<TARVIK> algo(new TARVIK_DO_SDM_PUF(&chain.elements, 0, chain.handle(),
                                                           TARVIK_ENGINE_TYPE_COMPACT_CERT, TARVIK_API_TYPE_PGM,
                                                           nullptr, nullptr, 1000000, nullptr));
        algo->get_info()->set_engine_type(TARVIK_ENGINE_TYPE_COMPACT_CERT);
        // init accepts the mismatched type; only execute refuses it.
        ASSERT_TRUE(algo->init());
        EXPECT_FALSE(algo->execute());
        algo->terminate(false);
    }
    // Neither the PUF data command nor the certificate command reached the device for the two
    // refusals above.
    EXPECT_EQ(fpga->sdm.count(SIM_SDM_PUF::PUF_DATA), 0u);
    EXPECT_EQ(fpga->sdm.count(SIM_SDM_CERT::CERTIFICATE), 0u);

    // A read-back the host did not clear stops before the device is enrolled or asked.
    puf().set_readback_bv(new u8[4](), 4);
    EXPECT_INTERNAL_ERROR(run_key(chain, PUF_KEY, 0), "puf_info->get_readback_bv() == NULL");
    set_certificate(certificate);
    EXPECT_INTERNAL_ERROR(run_key(chain, WKEY_KEY, 0), "puf_info->get_readback_bv() == NULL");
    // Cleared so that the next checks reach the certificate tests.
    puf().set_readback_bv(nullptr, 0);
    // 10 bytes are not a whole number of words, so the certificate is refused.
    set_certificate_bytes(std::vector<u8>(10, 1));
    EXPECT_INTERNAL_ERROR(run_key(chain, WKEY_KEY, 0), "bv != nullptr && bv_size % 4 == 0");
    // One word more than the header's length field can announce.
    set_certificate(std::vector<u32>(0x800, SIM_SDM_PUF::KIND_WRAPPED_KEY));
    // 0x800 words are one more than TARVIK_SDM_LENGTH_MAX allows, so the run stops before sending.
    EXPECT_INTERNAL_ERROR(run_key(chain, WKEY_KEY, 0), "TARVIK_SDM_LENGTH_MAX");
    // None of the refused runs sent a command or enrolled the device.
    EXPECT_EQ(fpga->sdm.count(SIM_SDM_PUF::PUF_DATA), 0u);
    EXPECT_EQ(fpga->sdm.count(SIM_SDM_CERT::CERTIFICATE), 0u);
    EXPECT_TRUE(fpga->puf.enrolled_types().empty());
}

TEST_F(PufKeys, DebugDumpHoldsTheCertificateBeforeItIsSent) {
    ScratchDir dir;
    // Turns on the debug dump; its file name is the base name followed by "_pgm_debug_auto.ccert".
    cfg_test::set("pgm_puf_debug_log", "1");
    chain.element(0).set_base_name(dir.file("dev"));
    set_certificate(certificate);
    const std::string dump = dir.file("dev_pgm_debug_auto.ccert");
    std::string dumped_when_sent;
    // The handler reads the dump at the moment the certificate reaches the device, which proves
    // the dump was written before sending. It then answers with the simulated wrapped key so that
    // the run succeeds.
    fpga->cert.set_kind_handler(SIM_SDM_PUF::KIND_WRAPPED_KEY, [&](const std::vector<u32>& cert) {
        dumped_when_sent = ScratchDir::read(dump);
        SIM_SDM_ANSWER a;
        a.words = fpga->puf.wrapped_key(cert);
        return a;
    });
    EXPECT_TRUE(run_key(chain, WKEY_KEY, 0).result);
    const std::vector<u8> cert_bytes = bytes_of(certificate);
    // The dump holds the certificate's raw bytes, least significant byte first.
    EXPECT_EQ(dumped_when_sent, std::string(cert_bytes.begin(), cert_bytes.end()));

    // A dump that cannot be written leaves the read alone.
    puf().set_readback_bv(nullptr, 0);
    chain.element(0).set_base_name(dir.file("no-such-dir/dev"));
    EXPECT_TRUE(run_key(chain, WKEY_KEY, 0).result);
    // The read still stores its 120 bytes.
    EXPECT_EQ(puf().get_readback_bv_size(), 120u);
#if !defined(_WIN32)
    // The dump is its owner's alone, and a link planted under its name is not followed.
    struct stat st {};
    // Checks the dump left by the first run, the only one whose directory exists.
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    // Mode bits 0600: read and write for the owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "the user's own file";
    chain.element(0).set_base_name(dir.file("linked"));
    // The symlink takes the dump's name under the new base name, pointing at the victim file.
    std::filesystem::create_symlink(victim, dir.file("linked_pgm_debug_auto.ccert"));
    puf().set_readback_bv(nullptr, 0);
    EXPECT_TRUE(run_key(chain, WKEY_KEY, 0).result);
    // The victim's contents are unchanged after the run.
    EXPECT_EQ(ScratchDir::read(victim), "the user's own file");
#endif
}

TEST_F(PufKeys, SecretsReachNoDebugLineLogOrCapture) {
    ScratchDir dir;
    cfg_test::set("pgm_puf_debug_log", "1");
    // Debug lines are captured so that they can be searched below.
    msg_test::set_debug(true);
    chain.element(0).set_base_name(dir.file("dev"));
    const std::vector<u32> puf_words = fpga->puf.puf_data(PUF_TYPE);
    {
        // Made through the factory and not through run_key so that its parameter list can be
        // inspected before terminate.
        std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(PUF_KEY, &chain.elements, 0, chain.handle(),
                                                                TARVIK_ENGINE_TYPE_PUF, TARVIK_API_TYPE_PGM, nullptr,
                                                                nullptr, 1000000, nullptr));
        ASSERT_NE(algo, nullptr);
        ASSERT_TRUE(algo->init());
        ASSERT_TRUE(algo->execute());
        // The engine's capture chains hold nothing of the answer once it is stored.
        for (const TARVIK_PARAM* p : algo->get_info()->get_param_list()) {
            if (!p->is_responses()) continue;
            for (const TARVIK_SDM_RESPONSE& resp : *p->get_responses()->get_resp_list())
                for (const TARVIK_SDM_SCAN_WORD& w : *resp.get_words())
                    EXPECT_EQ(std::find(puf_words.begin(), puf_words.end(), w.get_word()), puf_words.end());
        }
        // terminate(true) lets the read be stored; the next line checks that the 2240 bytes
        // arrived.
        algo->terminate(true);
    }
    EXPECT_EQ(puf().get_readback_bv_size(), 2240u);

    set_certificate(certificate);
    // Cleared so that the wrapped-key run is not stopped by the PUF read-back.
    puf().set_readback_bv(nullptr, 0);
    ASSERT_TRUE(run_key(chain, WKEY_KEY, 0).result);
    std::vector<u32> secrets = puf_words;
    const std::vector<u32> key = fpga->puf.wrapped_key(certificate);
    // The secrets are every PUF data word and every wrapped-key word.
    secrets.insert(secrets.end(), key.begin(), key.end());

    std::string lines;
    for (const std::string& line : msg_test::debug_lines()) lines += line + "\n";
    // The search must run over real output, so empty debug lines would fail the test by
    // themselves.
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(find_word(lines, secrets), "");
    // The debug text log written next to the dump, under the same base name.
    const std::string log = ScratchDir::read(dir.file("dev_pgm_debug_auto.txt"));
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(find_word(log, secrets), "");
}

using tarvik_test::scan_word_pair;

TEST_F(PufKeys, SecretsLeaveNoCopyInFreedMemory) {
    // Skips the test where the free watch is not available.
    REQUIRE_FREE_WATCH();
    const std::vector<u32> data = fpga->puf.puf_data(PUF_TYPE);
    const std::vector<u32> key = fpga->puf.wrapped_key(certificate);
    set_certificate(certificate);
    {
        // Watches three pairs of adjacent secret words, two from the PUF data and one from the
        // wrapped key, for copies left in freed memory.
        const tarvik_test::FreedSecretWatch watch({scan_word_pair(data[100], data[101]),
                                                   scan_word_pair(data[400], data[401]),
                                                   scan_word_pair(key[10], key[11])});
        ASSERT_TRUE(run_key(chain, PUF_KEY, 0).result);
        // Cleared between the runs, as the wrapped-key read needs an empty read-back.
        puf().set_readback_bv(nullptr, 0);
        ASSERT_TRUE(run_key(chain, WKEY_KEY, 0).result);
        // Checked while the watch is still in scope, after both runs.
        EXPECT_EQ(watch.hits(), 0u);
    }
}

}  // namespace
