// Key and fuse keys end to end: as JAM programs a host assembles (on hardware and SVF once their
// mailbox transfer is there).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "jam_text.h"
#include "scratch_dir.h"
#include "tarvik.h"
#include "tarvik_jam_program.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::ScratchDir;

TARVIK_ENGINE_TYPE engine_type_of(const std::string& key) {
    const size_t first = key.find(':');
    const std::string name = key.substr(first + 1, key.find(':', first + 1) - first - 1);
    for (int t = 0; t < TARVIK_ENGINE_TYPE_UNKNOWN; ++t)
        if (TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE(t)) == name) return TARVIK_ENGINE_TYPE(t);
    return TARVIK_ENGINE_TYPE_UNKNOWN;
}

struct JAM {
    std::string text;
    std::string bodies;  // the text before the records
    jam_test::CHECK_CONTEXT context;
};

// The whole JAM generation of a key for one ORMELT device holding a key of `key_bytes` and a fuse
// bank with one fuse.
JAM generate(const std::string& key, u32 key_bytes, u32 flags) {
    ScratchDir dir;
    std::vector<TARVIK_ELEMENT*> elements{
        new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 1, TARVIK_JTAG_INFO(10, 0x0341A0DD, 0x0FFFFFFF), 0, 0, nullptr)};
    elements[0]->set_flags(flags);
    elements[0]->set_key_bv_and_size(new u8[key_bytes](), key_bytes);
    u8 data[8] = {1, 0, 0, 0, 2, 0, 0, 0}, mask[8] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
    TARVIK_FUSE_BANK_INFO bank(1, 4, 2, data, mask);
    bank.add_fuse_info(TARVIK_FUSE_INFO(1, 4, 2));
    elements[0]->add_fuse_bank_info(std::move(bank));
    JAM jam;
    {
        std::korvel_ofstream out;
        out.open(dir.file("program.jam"));
        const TARVIK_JAM_GENERATION g = tarvik_generate_jam(key, &elements, 0, nullptr, engine_type_of(key), &out);
        EXPECT_TRUE(g.created && g.result) << key;
    }
    delete elements[0];
    jam.text = ScratchDir::read(dir.file("program.jam"));
    jam.bodies = jam.text.substr(0, jam.text.find("' RECORDS"));
    jam.context.whole_program = true;
    for (const std::string& line : jam_test::lines_of(jam.text)) {
        std::istringstream words(line);
        std::string quote, kind, owner, name;
        words >> quote >> kind >> owner >> name;
        if (kind == "PARAM") jam.context.names.insert(name);
        if (kind == "PROC") {
            jam.context.names.insert(owner);
            jam.context.procedures.insert(owner);
        }
    }
    return jam;
}

// The body of the procedure `name` ("' PROCEDURE <short> <name>" up to the next one).
std::string body_of(const std::string& text, const std::string& name) {
    const std::regex head("' PROCEDURE \\S+ " + name + "\n");
    std::smatch m;
    if (!std::regex_search(text, m, head)) return std::string();
    const size_t start = size_t(m.position(0) + m.length(0));
    const size_t end = text.find("' ", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

using FuseJam = tarvik_test::TarvikTest;

// Volatile, non-volatile and battery-backed are the program's run-time choice (the host sets
// DO_EFUSES_FLAG and DO_BBRAM_FLAG): the programs of one kind of key are the same text.
TEST_F(FuseJam, VolatileOrNotIsDecidedWhenTheProgramRuns) {
    const struct {
        std::vector<std::string> keys;
        u32 key_bytes;
    } kinds[] = {
        {{"ORMELT:VOL_PUBKEY:PROGRAM", "ORMELT:NONVOL_PUBKEY:PROGRAM"}, 48},
        {{"ORMELT:VOL_AESKEY:PROGRAM", "ORMELT:NONVOL_AESKEY:PROGRAM", "ORMELT:BBRAM_AESKEY:PROGRAM"}, 32},
        {{"ORMELT:VOL_FUSE:PROGRAM", "ORMELT:NONVOL_FUSE:PROGRAM"}, 32},
    };
    const u32 flags = TARVIK_DB_F_OP_BLANKCHECK | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY;
    for (const auto& kind : kinds) {
        const JAM first = generate(kind.keys[0], kind.key_bytes, flags);
        EXPECT_EQ(jam_test::check_structure(first.text, first.context), std::vector<std::string>{}) << first.text;
        for (size_t i = 1; i < kind.keys.size(); ++i)
            EXPECT_EQ(generate(kind.keys[i], kind.key_bytes, flags).bodies, first.bodies) << kind.keys[i];
    }
    const std::string pubkey = body_of(generate("ORMELT:NONVOL_PUBKEY:PROGRAM", 48, flags).text, "do_program_pubkey");
    EXPECT_TRUE(std::regex_search(pubkey, std::regex("\\(DO_EFUSES_FLAG == 1\\)\\) THEN \\w+ = 2;\n"))) << pubkey;
    EXPECT_TRUE(std::regex_search(pubkey, std::regex("\\(DO_EFUSES_FLAG != 1\\)\\) THEN \\w+ = -2147483646;\n")))
        << pubkey;
    const std::string fuse = body_of(generate("ORMELT:VOL_FUSE:PROGRAM", 32, flags).text, "do_program_fuse_per_row_execute");
    EXPECT_NE(fuse.find("DO_EFUSES_FLAG"), std::string::npos) << fuse;
}

// A JAM program cannot see C++ values: the first argument word a key copy fills must be set in
// the program before the copy reads it.
TEST_F(FuseJam, DataIndexIsSetBeforeTheKeyIsCopied) {
    const struct {
        const char* key;
        const char* proc;
        u32 key_bytes;
        const char* index;
    } cases[] = {
        {"ORMELT:VOL_PUBKEY:PROGRAM", "do_program_pubkey", 32, "2"},
        {"ORMELT:NONVOL_AESKEY:PROGRAM", "do_program_aeskey", 32, "2"},
        {"ORMELT:BBRAM_AESKEY:PROGRAM", "do_program_aeskey_bbram", 32, "0"},
        {"ORMELT:VOL_PUBKEY:VERIFY", "do_verify_pubkey", 48, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const u32 flags = std::string(c.key).find("VERIFY") != std::string::npos ? TARVIK_DB_F_OP_VERIFY
                                                                                 : TARVIK_DB_F_OP_PROGRAM;
        const std::string body = body_of(generate(c.key, c.key_bytes, flags).text, c.proc);
        // The copy walks the argument words from the data index on.
        std::smatch copy;
        ASSERT_TRUE(std::regex_search(body, copy, std::regex("V31 = \\(\\((\\w+)\\+ ?1\\) \\* 34\\);"))) << body;
        const std::string index = copy[1];
        const size_t set = body.find("\n" + index + " = " + c.index + ";\n");
        ASSERT_NE(set, std::string::npos) << body;
        EXPECT_LT(set, size_t(copy.position(0)));
    }
}

// The volatile PROGRAM actions of the family carry the switches a host may set.
TEST_F(FuseJam, ProgramActionsCarryTheirOptionalFlags) {
    for (const char* key : {"ORMELT:NONVOL_FUSE:BLANK_CHECK", "ORMELT:BBRAM_AESKEY:PROGRAM"}) {
        SCOPED_TRACE(key);
        std::vector<std::string> optional;
        for (const std::string& line : jam_test::lines_of(generate(key, 32, TARVIK_DB_F_OP_BLANKCHECK).text))
            if (line.rfind("' OPTIONAL ", 0) == 0) optional.push_back(line.substr(11));
        EXPECT_EQ(optional, (std::vector<std::string>{"AESKEY_PROGRAM DO_EFUSES_FLAG", "AESKEY_PROGRAM DO_BBRAM_FLAG",
                                                      "FUSE_PROGRAM DO_EFUSES_FLAG", "PUBKEY_PROGRAM DO_EFUSES_FLAG"}));
    }
}

}  // namespace
