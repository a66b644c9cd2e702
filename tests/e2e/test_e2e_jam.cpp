// Whole JAM generations as a host makes them: the algorithm's own body, every recorded procedure's
// body and the records, for real keys of the library's engines.
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "jam_text.h"
#include "prg_flashcat.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "tarvik.h"
#include "tarvik_flash_info.h"
#include "tarvik_jam_program.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::ScratchDir;

// A chain of two devices of the key's family. The target (the second) holds what a host gives
// the engines: a bitstream, a 256-bit key and a QSPI flash with its image, or for the SD/MMC
// keys a card image of a table sector and one data partition.
class CHAIN {
public:
    explicit CHAIN(const std::string& key) {
        const std::string family = key.substr(0, key.find(':'));
        DEV_FAMILY_ENUM f = DEV_FAMILY_GENERIC;
        if (family == "ORMELT") f = DEV_FAMILY_ORMELT;
        if (family == "BRISKWATER") f = DEV_FAMILY_BRISKWATER;
        if (family == "COPPERGLADE") f = DEV_FAMILY_COPPERGLADE;
        for (u32 position = 0; position < 2; ++position)
            elements.push_back(
                new TARVIK_ELEMENT(f, 1, TARVIK_JTAG_INFO(10, 0x0345BCDE, 0x0FFFFFFF), position, 0, nullptr));
        TARVIK_ELEMENT* const target = elements[1];
        // The compact certificate engine sends the element's data as its certificate.
        const bool certificate = key.find(":COMPACT_CERT:") != std::string::npos;
        target->set_bv(certificate ? compact_certificate : bitstream);
        target->set_bv_size(certificate ? sizeof compact_certificate : sizeof bitstream);
        target->set_flags(TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY);
        u8* const key_data = new u8[32]();
        target->set_key_bv_and_size(key_data, 32);
        if (key.find(":SDM_SDMMC:") != std::string::npos) {
            auto* card = new TARVIK_FLASH_INFO_SDMMC("SDMMC_1GB", 1ull << 30, nullptr, 0);
            card->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(bitstream, 0, 512));
            card->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(bitstream, 1u << 20, sizeof bitstream));
            target->add_flash_info(card);
            target->set_flags(target->get_flags() | TARVIK_DB_F_DEV_QV5REVA);
            return;
        }
        flashcat_test::add_flash(DEV_FAMILY_QSPI_FLASH, "TEST_QSPI_1MB", 1u << 20, 0x14BA20, 0xFFFFFF);
        target->add_flash_info(
            new TARVIK_FLASH_INFO_QSPI("TEST_QSPI_1MB", 1u << 20, bitstream, sizeof bitstream, 0, 1));
    }
    ~CHAIN() {
        for (TARVIK_ELEMENT* e : elements) delete e;
        flashcat_test::remove_flash(DEV_FAMILY_QSPI_FLASH, "TEST_QSPI_1MB");
    }
    CHAIN(const CHAIN&) = delete;
    CHAIN& operator=(const CHAIN&) = delete;

    std::vector<TARVIK_ELEMENT*> elements;
    u8 bitstream[4096] = {1, 2, 3, 4};
    u8 compact_certificate[64] = {0x54, 0x52, 0x43, 0x43, 0xEF, 0xCD, 0xAB, 0x89};
};

struct GENERATED {
    TARVIK_JAM_GENERATION generation;
    std::string text;
    // What the records declare: every parameter and procedure name, and the procedures alone.
    jam_test::CHECK_CONTEXT context;
    std::vector<std::string> debug;
};

GENERATED generate(const std::string& key, TARVIK_ENGINE_TYPE engine_type) {
    ScratchDir dir;
    CHAIN chain(key);
    GENERATED g;
    msg_test::set_debug(true);
    msg_test::clear_debug();
    {
        std::korvel_ofstream out;
        out.open(dir.file("program.jam"));
        EXPECT_TRUE(out.is_open());
        g.generation = tarvik_generate_jam(key, &chain.elements, 1, nullptr, engine_type, &out);
        out.close();
        EXPECT_FALSE(out.fail());
    }
    g.debug = msg_test::debug_lines();
    g.text = ScratchDir::read_text(dir.file("program.jam"));
    g.context = jam_test::whole_program_context(g.text);
    return g;
}

// Each procedure's inputs travel in shared variables and its body reads the names it was written
// with: every short name the records give must stand for one list of inputs, and have a body.
std::vector<std::string> proc_problems(const std::string& text) {
    std::map<std::string, std::string> inputs_of;
    std::set<std::string> bodies;
    std::vector<std::string> problems;
    for (const std::string& line : jam_test::lines_of(text)) {
        std::istringstream words(line);
        std::string quote, kind, jstr;
        words >> quote >> kind >> jstr;
        if (kind == "PROCEDURE") bodies.insert(jstr);
        if (kind != "PROC") continue;
        const std::string inputs = line.substr(line.find(" INPUTS"));
        const auto known = inputs_of.emplace(jstr, inputs);
        if (!known.first->second.empty() && known.first->second != inputs)
            problems.push_back(jstr + " recorded with" + known.first->second + " and with" + inputs);
    }
    for (const auto& proc : inputs_of)
        if (bodies.count(proc.first) == 0) problems.push_back(proc.first + " has no body");
    return problems;
}

using JamGeneration = tarvik_test::TarvikTest;

// The configuration key's whole program: every body under its comment, every name the text uses
// declared by the records or fixed, every CALL and GOTO resolved.
TEST_F(JamGeneration, ConfigurationKeyWholeProgram) {
    const GENERATED g = generate("BRISKWATER:SRAM:PROGRAM", TARVIK_ENGINE_TYPE_SRAM);
    ASSERT_TRUE(g.generation.created);
    EXPECT_TRUE(g.generation.result);
    EXPECT_EQ(jam_test::check_structure(g.text, g.context), std::vector<std::string>{}) << g.text;

    // One body per recorded short name, the object's first, each under its comment.
    ASSERT_GE(g.generation.bodies.size(), 2u);
    EXPECT_EQ(g.generation.bodies.front().second, "SDM_CONFIGURE");
    std::set<std::string> names;
    for (const auto& body : g.generation.bodies) {
        EXPECT_TRUE(names.insert(body.first).second) << body.first << " written twice";
        const std::string comment = "' PROCEDURE " + body.first + " " + body.second + "\n";
        EXPECT_NE(g.text.find(comment), std::string::npos) << comment;
        EXPECT_TRUE(g.context.procedures.count(body.first)) << body.first << " not in the records";
    }
    // The statements that carry the configuration: the announcement, the request packet, the
    // program data from the host's buffer and a status loop; the records list the action.
    EXPECT_NE(g.text.find("IF (V42 == 0) THEN PRINT \"Configuring device index #\", (V0-V439);\n"), std::string::npos);
    EXPECT_NE(g.text.find("J109 = 0;\n"), std::string::npos);
    EXPECT_NE(g.text.find("CALL J114;\n"), std::string::npos);
    EXPECT_NE(g.text.find("CALL J75;\n"), std::string::npos);
    EXPECT_NE(g.text.find("' OBJECT SDM_CONFIGURE " + g.generation.bodies.front().first + " BRISKWATER:SRAM:PROGRAM"),
              std::string::npos);
    EXPECT_EQ(proc_problems(g.text), std::vector<std::string>{});
}

// A bitstream past what a program's stream array holds is the host's input at fault, not the
// library's: the generation is refused with the size and the limit (for this chain: the target
// behind one device), and not a word of the program is written.
TEST_F(JamGeneration, ABitstreamTooLargeForAProgramIsRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    CHAIN chain("BRISKWATER:SRAM:PROGRAM");
    const u64 limit = 268435436;
    // Whole words: a partial last word is refused before this by the engine itself.
    for (u64 size : {limit + 4, limit + 8, u64(0xFFFFFFFC)}) {
        SCOPED_TRACE(size);
        // Never read: the refusal looks at the size alone.
        std::unique_ptr<u8[]> big(new u8[4]());
        chain.elements[1]->set_bv(big.get());
        chain.elements[1]->set_bv_size(u32(size));
        TARVIK_JAM_GENERATION g;
        {
            std::korvel_ofstream out;
            out.open(dir.file("program.jam"));
            ASSERT_TRUE(out.is_open());
            g = tarvik_generate_jam("BRISKWATER:SRAM:PROGRAM", &chain.elements, 1, nullptr, TARVIK_ENGINE_TYPE_SRAM, &out);
        }
        EXPECT_TRUE(g.created);
        EXPECT_FALSE(g.result);
        EXPECT_EQ(g.refused, "the bitstream of " + std::to_string(size) +
                                 " bytes is too large for a JAM program (at most 268435436 bytes with this chain)");
        EXPECT_EQ(ScratchDir::read_text(dir.file("program.jam")), "");
    }
}

// The body written under a procedure's comment, up to the next comment line.
std::string body_of(const std::string& text, const std::string& procedure) {
    const std::string suffix = " " + procedure + "\n";
    size_t at = 0;
    while ((at = text.find("' PROCEDURE ", at)) != std::string::npos) {
        const size_t end = text.find('\n', at) + 1;
        if (text.compare(end - suffix.size(), suffix.size(), suffix) == 0)
            return text.substr(end, text.find("\n'", end) + 1 - end);
        at = end;
    }
    return "";
}

// A status poll whose passes run out before the device answers "done" fails on the hardware
// back-end; the program's loop ends the same way, so after it the program must test the done
// flag, fail with the error status and say so, unless a pass has said why already.
TEST_F(JamGeneration, StatusPollFailsWhenItsPassesRunOut) {
    const struct {
        const char* key;
        const char* procedure;
        const char* message;
    } cases[] = {{"BRISKWATER:SRAM:PROGRAM", "cb_status_check", "\"CONF_DONE pin failed to go high at device index #\""},
                 {"ORMELT:SDM_QSPI:PROGRAM", "write_status_check",
                  "\"Error: Programming failed on flash at device index #\""},
                 {"ORMELT:SDM_SDMMC:PROGRAM", "write_status_check",
                  "\"Error: Programming failed on flash at device index #\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const GENERATED g = generate(c.key, engine_type_of(c.key));
        ASSERT_TRUE(g.generation.result);
        const std::string body = body_of(g.text, c.procedure);
        // The loop ends early on "IF {done} == 1 THEN {counter} = {end};".
        const std::vector<std::string> lines = jam_test::lines_of(body);
        std::string done, counter;
        for (const std::string& line : lines) {
            const size_t eq = line.find(" == 1 THEN ");
            if (line.rfind("IF ", 0) != 0 || line.find('(') != std::string::npos || eq == std::string::npos) continue;
            done = line.substr(3, eq - 3);
            counter = line.substr(eq + 11, line.find(' ', eq + 11) - eq - 11);
        }
        ASSERT_FALSE(done.empty()) << body;
        const size_t next = body.find("NEXT " + counter + ";\n");
        ASSERT_NE(next, std::string::npos) << body;
        const std::string guard = "IF ((V42 == 0) && (" + done + " != 1)) THEN V42 = 11;\n";
        const size_t failed = body.find(guard, next);
        ASSERT_NE(failed, std::string::npos) << body;
        const std::string print = "IF ((V42 != 0) && J29 == 0) THEN PRINT " + std::string(c.message) + ", (V0-V439);\n";
        EXPECT_EQ(body.find(print, failed), failed + guard.size()) << body;
    }
}

// Whether a text names a variable, as a whole word.
bool names(const std::string& text, const std::string& name) {
    return std::regex_search(text, std::regex("\\b" + name + "\\b"));
}

// A procedure that two loops call has one body for both: it must take each block's address from
// the copy both loops write, not from the counter of whichever loop recorded it first (the
// verify's SHA requests would read the blank-check's counter and check the wrong blocks).
TEST_F(JamGeneration, ShaBlocksOfBothLoopsReadTheirOwnAddress) {
    const GENERATED g = generate("ORMELT:SDM_QSPI:VERIFY", engine_type_of("ORMELT:SDM_QSPI:VERIFY"));
    ASSERT_TRUE(g.generation.result);
    const std::string sha = body_of(g.text, "verify_main_sha");
    ASSERT_FALSE(sha.empty());
    for (const char* caller : {"blank_check_main", "verify_main"}) {
        SCOPED_TRACE(caller);
        const std::string body = body_of(g.text, caller);
        const size_t loop = body.find("FOR ");
        ASSERT_NE(loop, std::string::npos) << body;
        const std::string counter = body.substr(loop + 4, body.find(' ', loop + 4) - loop - 4);
        // The loop's copy of the counter: "{copy} = {counter};".
        const size_t copied = body.find(" = " + counter + ";\n", loop);
        ASSERT_NE(copied, std::string::npos) << body;
        const std::string copy = body.substr(body.rfind('\n', copied) + 1, copied - body.rfind('\n', copied) - 1);
        EXPECT_FALSE(names(sha, counter)) << sha;
        EXPECT_NE(sha.find("J145 = " + copy + ";\n"), std::string::npos) << sha;
    }
}

// The SD/MMC verify falls back from a differing sub-block digest to reading that sub-block back.
// The read-back's one body is recorded from the main block's call: the sub-block loop must hand
// it the sub-block's sector and the operation in the variables that body reads, or the program
// reads back the main block's first sub-block and passes what the hardware run fails.
TEST_F(JamGeneration, SdmmcSubBlockFallbackReadsTheSubBlock) {
    const GENERATED g = generate("ORMELT:SDM_SDMMC:VERIFY", engine_type_of("ORMELT:SDM_SDMMC:VERIFY"));
    ASSERT_TRUE(g.generation.result);
    const std::string loop_body = body_of(g.text, "do_sub_sha_check");
    const size_t loop = loop_body.find("FOR ");
    ASSERT_NE(loop, std::string::npos) << loop_body;
    const std::string counter = loop_body.substr(loop + 4, loop_body.find(' ', loop + 4) - loop - 4);
    // What a digest request reads: "{name} = {variable};".
    const auto read_by = [](const std::string& body, const std::string& name) {
        const size_t at = body.find("\n" + name + " = ");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 4;
        return body.substr(from, body.find(';', from) - from);
    };
    const std::string main_sha = body_of(g.text, "verify_main_sha");
    const std::string sub_sha = body_of(g.text, "verify_sub_sha");
    const std::string sector = read_by(main_sha, "J145");
    ASSERT_FALSE(sector.empty()) << main_sha;
    EXPECT_NE(loop_body.find(sector + " = " + counter + ";\n", loop), std::string::npos) << loop_body;
    EXPECT_EQ(read_by(sub_sha, "J145"), sector) << sub_sha;
    EXPECT_EQ(read_by(sub_sha, "J141"), read_by(main_sha, "J141")) << sub_sha;
}

// A loop hands its procedure only what the program writes: every variable the QSPI sub-block
// digest and the SD/MMC digests and read-back read (word limits, the operation the expected
// digest is of, the operation that picks the read-back's compare) is written somewhere, or the
// requests ask for digests of nothing and a verify's read-back checks for a blank card.
TEST_F(JamGeneration, DigestProceduresReadOnlyWrittenVariables) {
    const struct {
        const char* key;
        const char* procedure;
    } cases[] = {{"ORMELT:SDM_QSPI:VERIFY", "verify_sub_sha"},
                 {"ORMELT:SDM_SDMMC:VERIFY", "verify_main_sha"},
                 {"ORMELT:SDM_SDMMC:VERIFY", "verify_sub_sha"},
                 {"ORMELT:SDM_SDMMC:VERIFY", "do_value_compare"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.procedure);
        const GENERATED g = generate(c.key, engine_type_of(c.key));
        ASSERT_TRUE(g.generation.result);
        const std::string body = body_of(g.text, c.procedure);
        ASSERT_FALSE(body.empty());
        const std::regex variable("\\bDJ[0-9]+\\b");
        std::set<std::string> read;
        for (auto it = std::sregex_iterator(body.begin(), body.end(), variable); it != std::sregex_iterator(); ++it)
            read.insert(it->str());
        for (const std::string& name : read) {
            if (body.find("CALL " + name + ";") != std::string::npos) continue;  // a procedure
            const bool written = g.text.find("\n" + name + " = ") != std::string::npos ||
                                 g.text.find(" THEN " + name + " = ") != std::string::npos ||
                                 g.text.find("\n" + name + "[") != std::string::npos ||
                                 g.text.find("FOR " + name + " = ") != std::string::npos;
            EXPECT_TRUE(written) << name << " is read, never written";
        }
    }
}

// Every key the JAM writer may take and the library has an engine for generates whole: no
// internal error, a sound text, each procedure's short name standing for one list of inputs.
TEST_F(JamGeneration, EveryJamKeyWithAnEngineGenerates) {
    const TARVIK_DB db;
    size_t generated = 0;
    for (const auto& row : *db.get_key_to_object_name_map()) {
        if ((row.second.api_mask & (1u << TARVIK_API_TYPE_JAM)) == 0) continue;
        SCOPED_TRACE(row.first);
        GENERATED g;
        try {
            g = generate(row.first, engine_type_of(row.first));
        } catch (const tarvik_test::InternalError& e) {
            ADD_FAILURE() << "internal error " << e.what() << " at " << e.file << ":" << e.line;
            continue;
        }
        if (!g.generation.created) continue;
        ++generated;
        // A run that failed (here for want of the element's data) leaves its records alone, no
        // program that could pass.
        if (!g.generation.result) {
            for (const std::string& line : jam_test::lines_of(g.text)) EXPECT_EQ(line.rfind("'", 0), 0u) << line;
            continue;
        }
        EXPECT_EQ(jam_test::check_structure(g.text, g.context), std::vector<std::string>{});
        EXPECT_EQ(proc_problems(g.text), std::vector<std::string>{});
    }
    // At least the key and fuse keys, the QSPI keys but examine, and three configuration keys.
    EXPECT_GE(generated, 2u * 7u * 3u + 3u * 4u + 3u);
}

}  // namespace
