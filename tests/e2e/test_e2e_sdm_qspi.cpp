// SDM QSPI keys on the simulated chain through the hardware back-end: the flash behind the
// standard simulated FPGA holds the image afterwards, and the examined image is the flash.
#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "prg_flashcat.h"
#include "program_board.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_svf_player.h"
#include "tarvik_jam_program.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_test.h"

namespace {

using Q = SIM_SDM_QSPI;

// 1 MiB flash, 1 << 20 = 1048576 bytes; the same size is given to the simulated flash and to the
// catalogue entry.
constexpr u32 FLASH_SIZE = 1u << 20;
// Same id for the simulated flash and the catalogue entry; the detect-mode test expects
// get_flash_id to return it.
constexpr u32 FLASH_ID = 0x14BA20;

// Registers a reset of the flash catalogue with the test framework; the bool only forces the
// registration at static initialisation.
const bool reset_database = tarvik_test::add_reset([] { flashcat_test::reset(); });

// One BRISKWATER FPGA with a QSPI flash behind it, a catalogue entry for that flash, and a flash
// description holding a random image placed at `start`.
struct QspiChain {
    // chain is declared before fpga and flash, so it is built first and these initialisers can use
    // it.
    explicit QspiChain(u32 image_bytes, u32 start = 0)
        : fpga(chain.add_fpga(0x0362B0DD, DEV_FAMILY_BRISKWATER)),
          flash(fpga.insert_qspi_flash(std::make_unique<SIM_QSPI_FLASH>(FLASH_SIZE, 65536, 256, FLASH_ID))),
          start(start) {
        // Adds the catalogue entry under the name the flash description uses.
        flashcat_test::add_flash(10, "E2E_QSPI_1MB", FLASH_SIZE, FLASH_ID, 0xFFFFFF);
        fpga.config.set_configured();
        // Fixed seed 11, so every QspiChain of the same size holds the same image; the SVF tests
        // rely on this to replay a file on a second chain.
        std::mt19937 gen(11);
        // The image covers start + image_bytes bytes; the bytes before start are random too, but
        // only image_part() is compared with the flash.
        image.resize(start + image_bytes);
        for (auto& b : image) b = u8(gen());
        // A 4 KiB stretch of 0xFF from start + 0x1000; image_bytes must be at least 0x2000, and
        // every caller passes 0x8000.
        std::fill(image.begin() + start + 0x1000, image.begin() + start + 0x2000, 0xFF);
        // The byte count is set only when the image does not begin at 0.
        if (start != 0) cfg_test::set("PGM_QSPI_BYTE_COUNT", std::to_string(image_bytes));
        // Made with new and passed to the element; desc keeps the pointer so that tests can read
        // what EXAMINE stored in it.
        desc = new TARVIK_FLASH_INFO_QSPI("E2E_QSPI_1MB", FLASH_SIZE, image.data(), u32(image.size()), start, 1);
        chain.element(0).add_flash_info(desc);
    }
    // Sets the operation flags before running "BRISKWATER:SDM_QSPI:<operation>" on element 0.
    RUN_KEY_RESULT run(const std::string& operation, u32 flags) {
        chain.element(0).set_flags(flags);
        return run_key(chain, "BRISKWATER:SDM_QSPI:" + operation, 0);
    }
    // Reads the simulated flash directly, without going through the chain.
    std::vector<u8> flash_bytes(u32 address, u32 n) {
        std::vector<u8> out(n);
        flash.peek(address, out.data(), n);
        return out;
    }
    // The bytes that belong to the flash from start onward.
    std::vector<u8> image_part() const { return std::vector<u8>(image.begin() + start, image.end()); }

    RUN_KEY_CHAIN chain;
    SIM_FPGA& fpga;
    SIM_QSPI_FLASH& flash;
    u32 start;
    std::vector<u8> image;
    TARVIK_FLASH_INFO_QSPI* desc = nullptr;
};

// Keeps only the posted lines that start with 'E'.
std::vector<std::string> errors(const RUN_KEY_RESULT& r) {
    std::vector<std::string> out;
    for (const auto& line : r.posted)
        if (line[0] == 'E') out.push_back(line);
    return out;
}

class E2eQspi : public tarvik_test::TarvikTest {};

TEST_F(E2eQspi, ProgramVerifyExamineOnTheSimulatedChain) {
    // Four runs: fast and conventional commands, each with the image at 0 and at 64 KiB.
    for (bool fast : {true, false}) {
        for (u32 start : {0u, 0x10000u}) {
            SCOPED_TRACE(std::string(fast ? "fast" : "conventional") + ", start " + std::to_string(start));
            // Clears state from the previous pass, such as the settings and the catalogue entry
            // each QspiChain adds.
            tarvik_test::reset_all();
            cfg_test::set("PGM_QSPI_FAST_PROGRAM", fast ? "1" : "0");
            cfg_test::set("PGM_QSPI_FAST_VERIFY", fast ? "1" : "0");
            QspiChain q(0x8000, start);
            const RUN_KEY_RESULT program =
                q.run("PROGRAM", TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY);
            ASSERT_TRUE(program.result) << ::testing::PrintToString(program.posted);
            // The flash from start holds exactly the image part.
            EXPECT_EQ(q.flash_bytes(start, 0x8000), q.image_part());
            EXPECT_EQ(errors(program), std::vector<std::string>{});
            const RUN_KEY_RESULT examine = q.run("EXAMINE", TARVIK_DB_F_OP_EXAMINE);
            ASSERT_TRUE(examine.result) << ::testing::PrintToString(examine.posted);
            // EXAMINE leaves the bytes it read in a buffer the description owns.
            ASSERT_TRUE(q.desc->owns_bv());
            // The buffer is indexed by flash address, so the image part starts at offset start.
            EXPECT_EQ(std::vector<u8>(q.desc->get_bv() + start, q.desc->get_bv() + start + 0x8000), q.image_part());
            // The QSPI session is closed after each run.
            EXPECT_FALSE(q.fpga.qspi.is_open());
        }
    }
}

TEST_F(E2eQspi, CorruptedWordFailsVerifyAtItsAddress) {
    // Conventional verify reads words, so the failure is reported at the exact word.
    cfg_test::set("PGM_QSPI_FAST_VERIFY", "0");
    QspiChain q(0x8000);
    // Corrupts the word at 0x4444 after it is programmed, so program passes and verify fails.
    q.flash.inject_corrupt_word(0x4444, 0x100);
    const RUN_KEY_RESULT r = q.run("PROGRAM", TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY);
    EXPECT_FALSE(r.result);
    // The address in the error is that of the corrupted word.
    EXPECT_EQ(errors(r), std::vector<std::string>{"E19107:Verification failed on flash 1 at address 0x00004444/"
                                                  "ETARVIK_DEVICE_VERIFY_ERROR"});
    EXPECT_FALSE(q.fpga.qspi.is_open());
}

TEST_F(E2eQspi, OpenRefusedIsReportedAndNothingElseIsSent) {
    QspiChain q(0x8000);
    // The device refuses the QSPI open with 1023.
    q.fpga.qspi.fail_open(1023);
    const RUN_KEY_RESULT r = q.run("PROGRAM", TARVIK_DB_F_OP_PROGRAM);
    EXPECT_FALSE(r.result);
    ASSERT_EQ(errors(r).size(), 1u);
    EXPECT_NE(errors(r)[0].find("currently open in another application"), std::string::npos);
    // After a refused open no chip select and no close are sent.
    EXPECT_EQ(q.fpga.qspi.count(Q::QSPI_SET_CS), 0u);
    EXPECT_EQ(q.fpga.qspi.count(Q::QSPI_CLOSE), 0u);
}

// The SVF file of a run, replayed by the player on a fresh device, does what the run meant: the
// file of ERASE+PROGRAM+VERIFY leaves the image in the flash, and the file of VERIFY fails on a
// flash with one word wrong.
TEST_F(E2eQspi, SvfFilesReplayedOnTheSimulatedChain) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast commands" : "conventional commands");
        tarvik_test::reset_all();
        cfg_test::set("PGM_QSPI_FAST_PROGRAM", fast ? "1" : "0");
        cfg_test::set("PGM_QSPI_FAST_VERIFY", fast ? "1" : "0");
        tarvik_test::ScratchDir dir;
        QspiChain written(0x8000);
        // Writes an SVF file for the given flags instead of running on hardware, and returns its
        // text. Both calls reuse one file name, which is safe because each text is read before the
        // next write.
        auto write = [&](u32 flags) {
            written.chain.element(0).set_flags(flags);
            std::korvel_ofstream out;
            out.open(dir.file("run.svf"));
            const RUN_KEY_RESULT r = run_key(written.chain, "BRISKWATER:SDM_QSPI:PROGRAM", 0, TARVIK_API_TYPE_SVF, &out);
            EXPECT_TRUE(r.result) << ::testing::PrintToString(r.posted);
            out.close();
            return tarvik_test::ScratchDir::read_text(dir.file("run.svf"));
        };
        const std::string program = write(TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY);
        const std::string verify = write(TARVIK_DB_F_OP_VERIFY);

        // A separate chain whose flash is filled with 0x5A, so the image can only appear through
        // the file's erase and program.
        QspiChain replay(0x8000);
        std::vector<u8> junk(FLASH_SIZE, 0x5A);
        replay.flash.poke(0, junk.data(), FLASH_SIZE);
        // Replays the program file on the simulated chain's JTAG clock.
        const SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.chain.sim, replay.chain.sim.get_jtag_clock()).play_text(program);
        ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
        EXPECT_EQ(replay.flash_bytes(0, 0x8000), replay.image_part());

        for (bool corrupt : {false, true}) {
            QspiChain device(0x8000);
            // Loads the correct image directly, so that only the verify file is tested.
            device.flash.poke(0, device.image.data(), 0x8000);
            // Flips bit 4 of the byte at 0x6001.
            const u8 wrong = u8(device.image[0x6001] ^ 0x10);
            if (corrupt) device.flash.poke(0x6001, &wrong, 1);
            const SIM_SVF_RESULT v = SIM_SVF_PLAYER(device.chain.sim, device.chain.sim.get_jtag_clock()).play_text(verify);
            // The verify file passes on the correct flash; on the corrupted one it fails through a
            // compare mismatch, not a refused statement.
            EXPECT_EQ(v.ok, !corrupt) << "line " << v.line << ": " << v.message;
            EXPECT_EQ(v.mismatch, corrupt);
        }
    }
}

// The body of the procedure `name` in a generated JAM program: the text after its comment line up
// to the next procedure's.
std::string jam_body(const std::string& text, const std::string& name) {
    // The header line must end with a space, the name and a newline: "' PROCEDURE SDM_QSPI\n"
    // matches SDM_QSPI, but a procedure named X_SDM_QSPI does not.
    const std::string tail = " " + name + "\n";
    // Each search resumes one char past the last header found, so every header is tried in turn.
    for (size_t at = text.find("' PROCEDURE "); at != std::string::npos; at = text.find("' PROCEDURE ", at + 1)) {
        const size_t end_of_line = text.find('\n', at);
        // A header without a newline ends the search with an empty result.
        if (end_of_line == std::string::npos) break;
        const std::string line = text.substr(at, end_of_line + 1 - at);
        if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
        // The body runs up to the next header, or to the end of the text for the last procedure.
        const size_t next = text.find("' PROCEDURE ", end_of_line);
        return text.substr(end_of_line + 1, next == std::string::npos ? std::string::npos : next - end_of_line - 1);
    }
    return std::string();
}

// The JAM program of ERASE+PROGRAM+VERIFY: packets of constant arguments are literals, and every
// failure a procedure finds is carried as the program's error status, write-status errors too.
TEST_F(E2eQspi, JamProgramCarriesTheFlowAndItsFailures) {
    tarvik_test::ScratchDir dir;
    QspiChain q(0x8000);
    q.chain.element(0).set_flags(TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY);
    TARVIK_JAM_GENERATION g;
    {
        std::korvel_ofstream out;
        out.open(dir.file("program.jam"));
        g = tarvik_generate_jam("BRISKWATER:SDM_QSPI:PROGRAM", &q.chain.elements, 0, nullptr, TARVIK_ENGINE_TYPE_SDM_QSPI,
                                &out);
    }
    ASSERT_TRUE(g.created);
    EXPECT_TRUE(g.result);
    const std::string text = tarvik_test::ScratchDir::read_text(dir.file("program.jam"));
    // The main procedure is the one named after the engine.
    const std::string main_body = jam_body(text, "SDM_QSPI");
    // QSPI_OPEN: one header word, last of its command, code 0x32.
    EXPECT_NE(main_body.find("[33..0] = $0200000032;\n"), std::string::npos) << main_body;
    // QSPI_SET_CS 0: the header (more to come) and the chip select (last).
    EXPECT_NE(main_body.find("[67..0] = $00080000000100001034;\n"), std::string::npos) << main_body;
    // Each error reporter must set V42 to 11, the error status the program carries.
    for (const char* reporter : {"check_id_error_report", "write_status_error_report", "do_sha_error_report"}) {
        SCOPED_TRACE(reporter);
        const std::string body = jam_body(text, reporter);
        EXPECT_NE(body.find("V42 = 11;\n"), std::string::npos) << body;
    }
    // The write-status read calls another procedure.
    EXPECT_NE(jam_body(text, "write_status_do_read").find("CALL "), std::string::npos);
}

TEST_F(E2eQspi, DetectModeReportsTheFlashFoundAndForgetsItAtTerminate) {
    QspiChain q(0x8000);
    std::unique_ptr<TARVIK> algo(
        TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_QSPI, &q.chain.elements, 0, q.chain.handle()));
    ASSERT_NE(algo, nullptr);
    // Output parameter that get_flash_id fills.
    TARVIK_PARAM* id = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    // Detect mode is set before init, so that init identifies the flash.
    ASSERT_TRUE(algo->do_func("set_flash_detect_mode", {TARVIK_PARAM::alloc_bool(algo.get(), true, true, "")}));
    ASSERT_TRUE(algo->init());
    EXPECT_TRUE(algo->do_func("get_flash_id", {id}));
    // The id found is the simulated flash's id.
    EXPECT_EQ(id->get_dword(), FLASH_ID);
    algo->terminate(true);
    // After terminate the found flash is forgotten and get_flash_id fails.
    EXPECT_FALSE(algo->do_func("get_flash_id", {id}));
}

}  // namespace

// Hardware runs on a device that differs from what the key expects: each ends false with an error
// posted, whether the flash is checked word by word or by SHA-512 digests first. Reads are only
// sent word by word, or where a digest differs; digests only in fast mode.
TEST_F(E2eQspi, DeviceFaultsFailTheRun) {
    // BOTH cases run in both modes; CONVENTIONAL and FAST cases run only in their own.
    enum Mode { BOTH, CONVENTIONAL, FAST };
    struct Case {
        const char* name;
        Mode mode;
        u32 flags;
        std::function<void(QspiChain&)> fault;
    };
    // Loads the correct image, so that verify fails only through the injected fault.
    auto with_image = [](QspiChain& q) { q.flash.poke(0, q.image.data(), 0x8000); };
    // The `nth` answer (from 0) to commands of `code` is passed through `edit` after the device's
    // own handler has made it.
    auto edit_answer = [](QspiChain& q, u32 code, u32 nth, std::function<void(SIM_SDM_ANSWER&)> edit) {
        // Shared so that every copy of the handler counts the same answers.
        auto seen = std::make_shared<u32>(0);
        SIM_SDM_QSPI* qspi = &q.fpga.qspi;
        // Replaces the command's handler with one that asks the real QSPI handler first and then
        // edits its answer.
        q.fpga.sdm.set_handler(code, [qspi, edit, nth, seen](const SIM_SDM_COMMAND& c) {
            SIM_SDM_ANSWER a = qspi->handle(c.code, c.args);
            // Post-increment: with nth 0 the first answer is edited, with nth 3 the fourth.
            if ((*seen)++ == nth) edit(a);
            return a;
        });
    };
    // A verify case: the correct image plus one edited answer.
    const auto verify_with = [&](u32 code, u32 nth, std::function<void(SIM_SDM_ANSWER&)> edit) {
        return [&, code, nth, edit](QspiChain& q) {
            with_image(q);
            edit_answer(q, code, nth, edit);
        };
    };
    const auto short_answer = [](SIM_SDM_ANSWER& a) { if (!a.words.empty()) a.words.pop_back(); };
    const auto long_answer = [](SIM_SDM_ANSWER& a) { a.words.insert(a.words.end(), 40, 0xA5A5A5A5); };
    const auto no_data = [](SIM_SDM_ANSWER& a) { a.words.clear(); };
    // Replaces the whole answer with one carrying RESP_INVALID_PARAMS and no words.
    const auto error_code = [](SIM_SDM_ANSWER& a) { a = SIM_SDM_ANSWER{true, Q::RESP_INVALID_PARAMS, {}}; };
    const std::vector<Case> cases = {
        {"verify, one bit wrong", BOTH, TARVIK_DB_F_OP_VERIFY,
         [&](QspiChain& q) {
             with_image(q);
             // Flips bit 4 of the byte at 0x6001.
             const u8 wrong = u8(q.image[0x6001] ^ 0x10);
             q.flash.poke(0x6001, &wrong, 1);
         }},
        {"verify, the last byte wrong", BOTH, TARVIK_DB_F_OP_VERIFY,
         [&](QspiChain& q) {
             with_image(q);
             // 0x7FFF is the last byte of the 0x8000-byte image; its top bit is flipped.
             const u8 wrong = u8(q.image[0x7FFF] ^ 0x80);
             q.flash.poke(0x7FFF, &wrong, 1);
         }},
        {"blank check, one byte programmed", BOTH, TARVIK_DB_F_OP_BLANKCHECK,
         [](QspiChain& q) {
             // 0xFE differs from an erased 0xFF in the lowest bit only.
             const u8 programmed = 0xFE;
             q.flash.poke(0x5432, &programmed, 1);
         }},
        {"program, the array fails a write", BOTH, TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM,
         [](QspiChain& q) { q.flash.inject_program_fail(0x3000); }},
        {"verify, a read answers short", CONVENTIONAL, TARVIK_DB_F_OP_VERIFY, verify_with(Q::QSPI_READ, 3, short_answer)},
        {"verify, a read answers longer", CONVENTIONAL, TARVIK_DB_F_OP_VERIFY, verify_with(Q::QSPI_READ, 3, long_answer)},
        {"verify, a read answers no data", CONVENTIONAL, TARVIK_DB_F_OP_VERIFY, verify_with(Q::QSPI_READ, 2, no_data)},
        {"verify, a read answers an error", CONVENTIONAL, TARVIK_DB_F_OP_VERIFY, verify_with(Q::QSPI_READ, 1, error_code)},
        {"blank check, a read answers no data", CONVENTIONAL, TARVIK_DB_F_OP_BLANKCHECK,
         [&](QspiChain& q) { edit_answer(q, Q::QSPI_READ, 2, no_data); }},
        {"verify, a digest answers short", FAST, TARVIK_DB_F_OP_VERIFY, verify_with(Q::QSPI_READ_SHA512, 0, short_answer)},
        {"verify, a digest answers longer", FAST, TARVIK_DB_F_OP_VERIFY, verify_with(Q::QSPI_READ_SHA512, 0, long_answer)},
        {"verify, a digest answers no data", FAST, TARVIK_DB_F_OP_VERIFY, verify_with(Q::QSPI_READ_SHA512, 0, no_data)},
        {"verify, a digest answers an error", FAST, TARVIK_DB_F_OP_VERIFY,
         verify_with(Q::QSPI_READ_SHA512, 0, error_code)},
        {"blank check, a digest answers no data", FAST, TARVIK_DB_F_OP_BLANKCHECK,
         [&](QspiChain& q) { edit_answer(q, Q::QSPI_READ_SHA512, 0, no_data); }},
    };
    for (bool fast : {false, true}) {
        for (const Case& c : cases) {
            // Skips the cases meant for the other mode; BOTH never matches, so those cases run
            // twice.
            if (c.mode == (fast ? CONVENTIONAL : FAST)) continue;
            SCOPED_TRACE(std::string(fast ? "fast: " : "conventional: ") + c.name);
            tarvik_test::reset_all();
            cfg_test::set("PGM_QSPI_FAST_PROGRAM", fast ? "1" : "0");
            cfg_test::set("PGM_QSPI_FAST_VERIFY", fast ? "1" : "0");
            // Each case gets a fresh chain, so faults from one case never reach the next.
            QspiChain q(0x8000);
            c.fault(q);
            // Every case runs the PROGRAM key, with the case's own flags.
            const RUN_KEY_RESULT r = q.run("PROGRAM", c.flags);
            EXPECT_FALSE(r.result) << ::testing::PrintToString(r.posted);
            EXPECT_FALSE(errors(r).empty()) << ::testing::PrintToString(r.posted);
            // The QSPI session is closed even when the run fails.
            EXPECT_FALSE(q.fpga.qspi.is_open());
        }
    }
}

// The SVF file of BLANK_CHECK fails on a flash with one bit programmed, anywhere in the image,
// whether it checks digests or words.
TEST_F(E2eQspi, SvfBlankCheckFailsOnAProgrammedBit) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast commands" : "conventional commands");
        tarvik_test::reset_all();
        // Only the verify setting matters for a blank check.
        cfg_test::set("PGM_QSPI_FAST_VERIFY", fast ? "1" : "0");
        tarvik_test::ScratchDir dir;
        QspiChain written(0x8000);
        written.chain.element(0).set_flags(TARVIK_DB_F_OP_BLANKCHECK);
        {
            std::korvel_ofstream out;
            out.open(dir.file("blank.svf"));
            const RUN_KEY_RESULT r = run_key(written.chain, "BRISKWATER:SDM_QSPI:PROGRAM", 0, TARVIK_API_TYPE_SVF, &out);
            EXPECT_TRUE(r.result) << ::testing::PrintToString(r.posted);
        }
        const std::string blank = tarvik_test::ScratchDir::read_text(dir.file("blank.svf"));
        // 0xFFFFFFFF means no byte is programmed; the others hit the first byte, a middle byte and
        // the last byte of the 0x8000-byte image.
        for (u32 at : {0xFFFFFFFFu, 0u, 0x1234u, 0x7FFFu}) {
            SCOPED_TRACE("programmed at " + std::to_string(at));
            QspiChain device(0x8000);
            if (at != 0xFFFFFFFFu) {
                // 0xBF is 0xFF with bit 6 cleared, a single programmed bit.
                const u8 programmed = 0xBF;
                device.flash.poke(at, &programmed, 1);
            }
            const SIM_SVF_RESULT v = SIM_SVF_PLAYER(device.chain.sim, device.chain.sim.get_jtag_clock()).play_text(blank);
            // Only the untouched flash passes; every other case fails through a compare mismatch.
            EXPECT_EQ(v.ok, at == 0xFFFFFFFFu) << "line " << v.line << ": " << v.message;
            EXPECT_EQ(v.mismatch, at != 0xFFFFFFFFu);
        }
    }
}

// VERIFY compares the image's own bytes and no others, on every back-end and in both modes: a
// programmed byte right after an image that ends inside a word passes, a wrong last byte of that
// word fails. The images cross the 4 KiB reads and the 64 KiB digests.
TEST_F(E2eQspi, VerifyTakesTheImageBytesOnlyOnEveryBackEnd) {
    enum BackEnd { HARDWARE, SVF, JAM };
    // Each size ends inside a word: 0x32A01 % 4 = 1, 0x11002 % 4 = 2, 0x1003 % 4 = 3. 0x32A01
    // spans several 64 KiB digests, and 0x1003 goes 3 bytes past a 4 KiB read.
    for (const u32 n_bytes : {0x32A01u, 0x11002u, 0x1003u}) {
        for (const bool fast : {false, true}) {
            for (const BackEnd back_end : {HARDWARE, SVF, JAM}) {
                for (const bool inside : {false, true}) {
                    SCOPED_TRACE(std::to_string(n_bytes) + " bytes, " + (fast ? "fast" : "conventional") +
                                 (back_end == HARDWARE ? ", hardware" : back_end == SVF ? ", SVF" : ", JAM") +
                                 (inside ? ", a byte of the last word wrong" : ", a byte after the image programmed"));
                    tarvik_test::reset_all();
                    cfg_test::set("PGM_QSPI_FAST_VERIFY", fast ? "1" : "0");
                    tarvik_test::BOARD board(DEV_FAMILY_BRISKWATER);
                    board.add_qspi_flash(tarvik_test::random_bytes(n_bytes, n_bytes));
                    SIM_QSPI_FLASH& flash = *board.fpga->qspi.flash();
                    // Loads the image directly, so each back-end only verifies it.
                    flash.poke(0, board.data.data(), n_bytes);
                    const u8 after = 0x00;
                    // The byte right after the image is programmed to 0x00; verify must not look
                    // at it.
                    flash.poke(n_bytes, &after, 1);
                    if (inside) {
                        // Flips the lowest bit of the image's last byte, which lies in the same
                        // word as the byte after it.
                        const u8 wrong = u8(board.data.back() ^ 0x01);
                        flash.poke(n_bytes - 1, &wrong, 1);
                    }
                    const std::string key = "BRISKWATER:SDM_QSPI:PROGRAM";
                    bool passed = false;
                    std::string why;
                    if (back_end == HARDWARE) {
                        tarvik_test::set_operations(board, key, TARVIK_DB_F_OP_VERIFY);
                        const RUN_KEY_RESULT r = run_key(board.chain, key, board.target_index);
                        passed = r.result;
                        why = ::testing::PrintToString(r.posted);
                        if (inside) {
                            // The error names the word of the last byte: for 0x1003 bytes, (0x1003
                            // - 1) / 4 * 4 = 0x1000.
                            EXPECT_EQ(errors(r), std::vector<std::string>{tarvik_format_text(
                                                     "E19107:Verification failed on flash 1 at address 0x%08X/"
                                                     "ETARVIK_DEVICE_VERIFY_ERROR",
                                                     (n_bytes - 1) / 4 * 4)});
                        }
                        // EXAMINE hands back the image's bytes, not the programmed one after them.
                        tarvik_test::set_operations(board, key, TARVIK_DB_F_OP_EXAMINE);
                        ASSERT_TRUE(run_key(board.chain, key, board.target_index).result);
                        TARVIK_FLASH_INFO* examined = board.target().get_flash_info(0);
                        // EXAMINE reports exactly n_bytes, not a whole number of words.
                        ASSERT_EQ(examined->get_qword_bv_n_bytes(), n_bytes);
                        EXPECT_EQ(std::vector<u8>(examined->get_bv(), examined->get_bv() + n_bytes), board.held());
                    } else if (back_end == SVF) {
                        const tarvik_test::SVF_PLAYED p =
                            tarvik_test::write_and_play_svf(board, board, key, TARVIK_DB_F_OP_VERIFY);
                        ASSERT_TRUE(p.written) << ::testing::PrintToString(p.posted);
                        passed = p.result.ok;
                        why = "line " + std::to_string(p.result.line) + ": " + p.result.message;
                        // A failure is the file's compare, not a statement the player refused.
                        if (inside) {
                            EXPECT_TRUE(p.result.mismatch) << why;
                        }
                    } else {
                        const tarvik_test::PLAYED p = tarvik_test::write_and_play(board, board, key, TARVIK_DB_F_OP_VERIFY);
                        // ok only says that the player ran the program; the verify result is its
                        // exit code.
                        ASSERT_TRUE(p.result.ok) << tarvik_test::printed(p.result);
                        passed = p.result.exit_code == 0;
                        why = tarvik_test::printed(p.result);
                        // A failure is the verify's, as the hardware run's, not the chain check's.
                        if (inside) {
                            EXPECT_NE(std::find(p.result.printed.begin(), p.result.printed.end(),
                                                "Error: Verification failed on flash at device index #2"),
                                      p.result.printed.end())
                                << why;
                        }
                    }
                    // Every back-end passes exactly when the image's own bytes are correct.
                    EXPECT_EQ(passed, !inside) << why;
                }
            }
        }
    }
}
