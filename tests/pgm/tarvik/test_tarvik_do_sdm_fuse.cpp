// The key and fuse engine on a back-end that computes the program model and carries each packet to
// the simulated device's key and fuse store: what the device holds afterwards, what was sent, and
// what a refusal or silence does to the flow.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "free_watch.h"
#include "fuse_bank.h"
#include "run_key.h"
#include "scripted_api.h"
#include "sim_sdm_fuses.h"
#include "tarvik.h"
#include "tarvik_do_sdm_fuse.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"
#include "tarvik_util.h"

namespace {

using tarvik_test::TarvikTest;

// The engine's confirmation word, which the key and fuse writes that need it carry as their first
// argument word.
constexpr u32 CONFIRM = TARVIK_DO_SDM_FUSE::CONFIRMATION_WORD;

using BANK = tarvik_test::FUSE_BANK;
using tarvik_test::word_of;
std::vector<u8> make_key(u32 n_bytes) { return tarvik_test::make_fuse_test_key(n_bytes); }

// The engine on a scripted back-end instead of the one its constructor attached.
class ENGINE_ON_SCRIPT : public TARVIK_DO_SDM_FUSE {
public:
    // Base arguments are left empty or unknown because each run sets the engine type and key
    // afterwards through get_info(); the back-end the base constructor attached is deleted and the
    // scripted one takes its place and is bound to this engine.
    ENGINE_ON_SCRIPT(std::vector<TARVIK_ELEMENT*>* elements, SCRIPTED_API* api)
        : TARVIK_DO_SDM_FUSE(elements, 0, nullptr, TARVIK_ENGINE_TYPE_UNKNOWN, TARVIK_API_TYPE_PGM, nullptr, nullptr, 0,
                             nullptr) {
        delete m_api;
        m_api = api;
        api->bind(this);
    }
};

class FuseEngine : public TarvikTest {
protected:
    // Every test works on this single element, so the engine's element list always holds one
    // entry; the destructor deletes it.
    FuseEngine() { m_elements.push_back(new TARVIK_ELEMENT("dev0", 0x1234, 10, 0)); }
    ~FuseEngine() override {
        for (TARVIK_ELEMENT* e : m_elements) delete e;
    }

    TARVIK_ELEMENT* element() { return m_elements[0]; }

    void set_key(const std::vector<u8>& key) { tarvik_test::set_element_key(*element(), key); }
    // m_buffers is passed along with the bank so the bank data handed to the element stays alive
    // for the whole test.
    void add_bank(const BANK& b) { tarvik_test::add_fuse_bank(*element(), b, m_buffers); }

    // Runs one key (FAMILY:ENGINE:OP) with element flags on a fresh engine; the packets, messages
    // and procedures of the run stay in `api`.
    bool run(const std::string& key, u32 flags, TARVIK_API_TYPE api_type = TARVIK_API_TYPE_PGM) {
        // Flags choose which steps (blank check, program, verify, examine) the engine runs for
        // this element.
        element()->set_flags(flags);
        SCRIPTED_API* scripted = new SCRIPTED_API(api_type);
        // The lambda reads the fixture's `device` at call time, so resetting `device` between
        // cases takes effect, and stores written by one run are seen by the next.
        scripted->device = [this](const std::vector<u32>& command) { return device.answer(command); };
        scripted->on_send = on_send;
        // A fresh engine per run, so a verify after a program runs on a second engine object
        // against the same simulated store.
        std::unique_ptr<TARVIK_DO_SDM_FUSE> engine(new ENGINE_ON_SCRIPT(&m_elements, scripted));
        engine->get_info()->set_engine_type(engine_type_of(key));
        engine->get_info()->set_key(key);
        bool r = engine->init();
        // execute runs only when init succeeded, but terminate is always called with the result,
        // so a failed init still ends the flow.
        if (r) r = engine->execute();
        engine->terminate(r);
        // The record is copied out before the engine, which holds the scripted back-end, goes out
        // of scope at the end of this method.
        api = scripted->record;
        return r;
    }

    std::vector<TARVIK_ELEMENT*> m_elements;
    std::vector<std::unique_ptr<u8[]>> m_buffers;
    // Lives across runs within a test; cases that need a clean store assign a new SIM_SDM_FUSES.
    SIM_SDM_FUSES device;
    SCRIPTED_RECORD api;
    // Copied into every later run's back-end; tests that set it restore nullptr so other cases are
    // not affected.
    std::function<void(const std::vector<TARVIK_PARAM*>&)> on_send;
};

// Step bits for element flags; tests OR them to run several steps in one run, e.g. BLANK | PROGRAM
// | VERIFY.
constexpr u32 PROGRAM = TARVIK_DB_F_OP_PROGRAM;
constexpr u32 VERIFY = TARVIK_DB_F_OP_VERIFY;
constexpr u32 BLANK = TARVIK_DB_F_OP_BLANKCHECK;
constexpr u32 EXAMINE = TARVIK_DB_F_OP_EXAMINE;

// ---------------------------------------------------------------------------------------------
// Keys

TEST_F(FuseEngine, EveryKeyTypeProgramsThenVerifiesWhatTheDeviceHolds) {
    // `code` is the expected low 11 bits of the command header word; `mode` is only checked when
    // `confirm` is set.
    struct CASE {
        const char* type;
        u32 key_bytes;
        u32 code;
        bool confirm;  // argument words 0 and 1 are the confirmation and mode words
        u32 mode;
        bool verifies;  // AES keys cannot be read back
    } cases[] = {
        {"VOL_PUBKEY", 32, 0x27, true, 0x80000001, true},   {"VOL_PUBKEY", 48, 0x27, true, 0x80000002, true},
        {"NONVOL_PUBKEY", 32, 0x27, true, 1, true},         {"NONVOL_PUBKEY", 48, 0x27, true, 2, true},
        {"VOL_AESKEY", 32, 0x24, true, 0x80000000, false},  {"NONVOL_AESKEY", 32, 0x24, true, 0, false},
        {"BBRAM_AESKEY", 32, 0x28, false, 0, false},
    };
    // The device is reset per case so one key type's store does not leak into the next case.
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " with " + std::to_string(c.key_bytes) + " bytes");
        device = SIM_SDM_FUSES();
        const std::vector<u8> key = make_key(c.key_bytes);
        set_key(key);
        // Key length in 32-bit words: 32 bytes give 8, 48 bytes give 12.
        const u32 n = c.key_bytes / 4;

        ASSERT_TRUE(run(std::string("ORMELT:") + c.type + ":PROGRAM", PROGRAM));
        ASSERT_EQ(api.packets.size(), 1u);
        const std::vector<u32>& sent = api.packets[0].commands.at(0);
        // The header word carries the command code in bits 0..10 and the argument count in bits
        // 12..22.
        EXPECT_EQ(sent[0] & 0x7FF, c.code);
        // Header plus key words plus the two confirm and mode words where used: a 48-byte public
        // key gives 1 + 12 + 2 = 15 words, the 32-byte BBRAM key 1 + 8 = 9.
        ASSERT_EQ(sent.size(), 1 + n + (c.confirm ? 2 : 0));
        // The count field excludes the header itself: for the 15-word command above it holds 14.
        EXPECT_EQ((sent[0] >> 12) & 0x7FF, sent.size() - 1);
        if (c.confirm) {
            EXPECT_EQ(sent[1], CONFIRM);
            EXPECT_EQ(sent[2], c.mode);
        }
        // The response is the engine's own constant, the commands carry run-time values.
        EXPECT_TRUE(api.packets[0].responses_static);
        EXPECT_FALSE(api.packets[0].commands_static);
        // One second, given in microseconds.
        EXPECT_EQ(api.packets[0].timeout_us, 1000000u);
        EXPECT_EQ(device.last_refusal(), "");

        const std::string type = c.type;
        if (type.find("PUBKEY") != std::string::npos) {
            const bool nonvol = type == "NONVOL_PUBKEY";
            // Row 37 of bank 0 records the key length in bits 20 and up: 0x0F for a 32-byte key,
            // 0xF0 for a 48-byte one.
            const u32 marker = c.key_bytes == 32 ? 0x0F : 0xF0;
            // A nonvolatile public key is blown into fuses and a volatile one goes to the overlay;
            // the other store must stay empty.
            EXPECT_EQ(nonvol ? device.blown(0, 37) : device.overlay(0, 37), marker << 20);
            EXPECT_EQ(nonvol ? device.overlay(0, 37) : device.blown(0, 37), 0u);
            // Key word k lands in row 38 + k, so a 48-byte key fills rows 38..49.
            for (u32 k = 0; k < n; ++k) EXPECT_EQ(device.row(0, 38 + k), word_of(key, k)) << "row " << 38 + k;
            EXPECT_EQ(api.messages, std::vector<u32>{20091});
        } else {
            const SIM_SDM_FUSES::SLOT slot = type == "BBRAM_AESKEY"   ? SIM_SDM_FUSES::SLOT_BBRAM
                                             : type == "VOL_AESKEY" ? SIM_SDM_FUSES::SLOT_VOLATILE
                                                                    : SIM_SDM_FUSES::SLOT_NONVOLATILE;
            std::vector<u32> expected;
            for (u32 k = 0; k < n; ++k) expected.push_back(word_of(key, k));
            // Only the slot named by the key type holds the key words; every other slot must stay
            // empty.
            for (int s = 0; s < SIM_SDM_FUSES::SLOT_COUNT; ++s)
                EXPECT_EQ(device.aes_key(SIM_SDM_FUSES::SLOT(s)), s == slot ? expected : std::vector<u32>()) << s;
            EXPECT_EQ(api.messages, std::vector<u32>{20385});
        }

        // A second algorithm object in the same process verifies.
        const bool verified = run(std::string("ORMELT:") + c.type + ":VERIFY", VERIFY);
        EXPECT_EQ(verified, c.verifies);
        if (c.verifies) {
            ASSERT_EQ(api.packets.size(), 1u);
            // Verify of a public key sends a fixed read (code 0x20, two argument words per the
            // header rule above), so the whole command is static.
            EXPECT_EQ(api.packets[0].commands[0], (std::vector<u32>{0x00002020, 0x4A0, 13}));
            EXPECT_TRUE(api.packets[0].commands_static);
        } else {
            EXPECT_TRUE(api.packets.empty());
            // No packet is sent for an AES verify; the flow only posts these messages and returns
            // false.
            EXPECT_EQ(api.messages, (std::vector<u32>{20384, 20577}));
        }
    }
}

TEST_F(FuseEngine, VolatileKeysAreGoneAfterAPowerCycleTheBatteryBackedOneStays) {
    set_key(make_key(32));
    ASSERT_TRUE(run("ORMELT:VOL_PUBKEY:PROGRAM", PROGRAM));
    ASSERT_TRUE(run("ORMELT:VOL_AESKEY:PROGRAM", PROGRAM));
    ASSERT_TRUE(run("ORMELT:BBRAM_AESKEY:PROGRAM", PROGRAM));
    // A power cycle drops the overlay and the volatile AES slot but keeps the BBRAM slot, here 8
    // words for the 32-byte key.
    device.power_cycle();
    EXPECT_EQ(device.row(0, 37), 0u);
    EXPECT_TRUE(device.aes_key(SIM_SDM_FUSES::SLOT_VOLATILE).empty());
    EXPECT_EQ(device.aes_key(SIM_SDM_FUSES::SLOT_BBRAM).size(), 8u);
    // The marker in row 37 is gone, so verifying the volatile public key now fails.
    EXPECT_FALSE(run("ORMELT:VOL_PUBKEY:VERIFY", VERIFY));
}

// An AES key cannot be read back. The device refuses its verify; a writer, which has nothing to
// write that would check it, fails with the same refusal before anything is written, also when a
// program step comes first.
TEST_F(FuseEngine, AesVerifyFailsOnEveryBackEndWithTheDevicesRefusal) {
    set_key(make_key(32));
    // The PGM back-end refuses the same way as in the key-type test.
    EXPECT_FALSE(run("ORMELT:NONVOL_AESKEY:VERIFY", VERIFY, TARVIK_API_TYPE_PGM));
    EXPECT_EQ(api.messages, (std::vector<u32>{20384, 20577}));
    for (const TARVIK_API_TYPE type : {TARVIK_API_TYPE_JAM, TARVIK_API_TYPE_SVF}) {
        for (const u32 flags : {VERIFY, PROGRAM | VERIFY}) {
            SCOPED_TRACE(std::to_string(type) + " flags " + std::to_string(flags));
            // Cleared so only messages posted by this run are counted below.
            msg_test::clear_posted();
            EXPECT_FALSE(run("ORMELT:NONVOL_AESKEY:VERIFY", flags, type));
            EXPECT_TRUE(api.packets.empty());
            EXPECT_TRUE(api.procs.empty());
            EXPECT_TRUE(api.messages.empty());
            // The only recorded action is the failed end of the flow; no step procedure ran.
            EXPECT_EQ(api.actions, (std::vector<std::string>{"end false"}));
            ASSERT_EQ(msg_test::posted().size(), 1u);
            EXPECT_EQ(msg_test::posted()[0].id, 20577);
            // The element is entry 0 of m_elements, so the message counts devices from one.
            EXPECT_NE(msg_test::posted()[0].text.find("at device index 1"), std::string::npos)
                << msg_test::posted()[0].text;
        }
    }
}

// Device faults: the result, what the device holds, and the steps that did not run.
TEST_F(FuseEngine, DeviceFaultsStopTheFlowWithFalse) {
    struct CASE {
        const char* name;
        const char* type;
        u32 flags;
        std::function<void(SIM_SDM_FUSES&)> fault;
        // Listed in the order the engine called them; steps after the failure must be absent.
        std::vector<std::string> steps;  // step procedures that ran
    } cases[] = {
        {"blown bit fails the blank check, nothing is programmed", "NONVOL_PUBKEY", BLANK | PROGRAM | VERIFY,
         [](SIM_SDM_FUSES& d) { d.blow(1, 3, 0x100); }, {"do_blank_check"}},
        {"refused program: nothing stored, no verify", "NONVOL_PUBKEY", PROGRAM | VERIFY,
         [](SIM_SDM_FUSES& d) { d.inject_error(0x27, 4); }, {"do_program"}},
        {"hash bit not blown: verify fails", "NONVOL_PUBKEY", PROGRAM | VERIFY,
         [](SIM_SDM_FUSES& d) { d.inject_stuck_bits(0, 40, 0x80); }, {"do_program", "do_verify"}},
        {"no answer to the program", "VOL_AESKEY", PROGRAM | VERIFY,
         [](SIM_SDM_FUSES& d) { d.inject_no_answer(0x24); }, {"do_program"}},
        {"AES key programmed twice", "NONVOL_AESKEY", PROGRAM, [](SIM_SDM_FUSES& d) {
             // An AES program sent straight to the device (mode 0, eight key words) fills the
             // nonvolatile slot first, so the engine's own program is refused and the slot must
             // keep this key.
             d.execute(0x24, {CONFIRM, 0, 1, 2, 3, 4, 5, 6, 7, 8});
         },
         {"do_program"}},
    };
    // Each case starts from an empty device and a single bank so faults do not carry over.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        device = SIM_SDM_FUSES();
        element()->clear_fuse_bank_info();
        // Bank 1 from row 0 with zero masks and no fuses gives the blank check rows to read but
        // nothing to program, so the blank-check fault in bank 1 row 3 makes that step fail.
        add_bank({1, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {}});
        set_key(make_key(32));
        c.fault(device);
        // Taken after the fault is injected, so the second-program case compares against the key
        // it stored.
        const std::vector<u32> aes_before = device.aes_key(SIM_SDM_FUSES::SLOT_NONVOLATILE);
        EXPECT_FALSE(run(std::string("ORMELT:") + c.type + ":PROGRAM", c.flags));
        std::vector<std::string> steps;
        // Only step procedures are kept; other procedures the engine calls would break the
        // comparison.
        for (const std::string& p : api.procs)
            if (p == "do_blank_check" || p == "do_program" || p == "do_verify" || p == "do_examine") steps.push_back(p);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(api.actions.back(), "end false");
        // The stuck-bits case is skipped because its program step succeeded and did write row 37;
        // only verify saw the stuck bit in row 40.
        if (std::string(c.name).find("not blown") == std::string::npos) {
            EXPECT_EQ(device.blown(0, 37) | device.overlay(0, 37), 0u);
        }
        // No case may leave a volatile AES key, including the unanswered program of one.
        EXPECT_TRUE(device.aes_key(SIM_SDM_FUSES::SLOT_VOLATILE).empty());
        EXPECT_EQ(device.aes_key(SIM_SDM_FUSES::SLOT_NONVOLATILE), aes_before);
    }
}

TEST_F(FuseEngine, FailedSyncStopsBeforeAnyStep) {
    set_key(make_key(32));
    SCRIPTED_API* scripted = new SCRIPTED_API();
    // A failed flush during init stops the flow before execute is ever called.
    scripted->flush_result = false;
    ENGINE_ON_SCRIPT engine(&m_elements, scripted);
    EXPECT_FALSE(engine.init());
    EXPECT_EQ(scripted->record.messages, std::vector<u32>{18952});
    EXPECT_EQ(scripted->record.actions, std::vector<std::string>{"start SDM_FUSE"});
}

// ---------------------------------------------------------------------------------------------
// Fuse banks

class FuseBanks : public FuseEngine {
protected:
    // Bank 1 rows 4..7 with two fuses, the second without a write mask; bank 2 rows 8..11 with
    // one fuse spanning its rows.
    void two_banks(u32 extra_data_bits = 0) {
        // Row 5 is ORed with extra_data_bits; the second bank-1 fuse covers rows 6..7 whose masks
        // are zero, so only rows 4..5 of bank 1 are written.
        add_bank({1, 4, {0x11, 0x22 | extra_data_bits, 0x33, 0x44}, {0xFF, 0xFF, 0, 0}, {{1, 4, 2}, {1, 6, 2}}});
        add_bank({2, 8, {0x1000, 0x2000, 0x3000, 0x4000}, {0xF000, 0xF000, 0xF000, 0xF000}, {{2, 8, 4}}});
    }
};

TEST_F(FuseBanks, ProgramWritesOnlyFusesWithAWriteMaskIntoTheRightStore) {
    for (const bool nonvol : {true, false}) {
        SCOPED_TRACE(nonvol ? "NONVOL_FUSE" : "VOL_FUSE");
        device = SIM_SDM_FUSES();
        element()->clear_fuse_bank_info();
        two_banks();
        ASSERT_TRUE(run(nonvol ? "ORMELT:NONVOL_FUSE:PROGRAM" : "ORMELT:VOL_FUSE:PROGRAM", BLANK | PROGRAM | VERIFY));
        // Blank check reads both banks; program writes two fuses; verify reads both banks.
        ASSERT_EQ(api.packets.size(), 6u);
        // Packets come in step order: blank-check reads of bank 1 then bank 2, one write per
        // masked fuse, then the verify reads. The address words fit bank << 11 | row << 5: bank 1
        // row 4 gives 0x800 | 0x80 = 0x880, bank 2 row 8 gives 0x1000 | 0x100 = 0x1100.
        EXPECT_EQ(api.packets[0].commands[0], (std::vector<u32>{0x00002020, 0x880, 4}));
        EXPECT_EQ(api.packets[1].commands[0], (std::vector<u32>{0x00002020, 0x1100, 4}));
        // A blank bank answers with a header counting four words and four zero rows.
        EXPECT_EQ(api.packets[1].expected[0], (std::vector<u32>{0x00004000, 0, 0, 0, 0}));
        const u32 code = nonvol ? 0x21 : 0x22;
        // Four argument words (confirm, address, two rows) give 0x4000 in the header; the code
        // picks the store: 0x21 for fuses, 0x22 for the overlay.
        EXPECT_EQ(api.packets[2].commands[0], (std::vector<u32>{0x00004000 | code, CONFIRM, 0x880, 0x11, 0x22}));
        EXPECT_EQ(api.packets[3].commands[0],
                  (std::vector<u32>{0x00006000 | code, CONFIRM, 0x1100, 0x1000, 0x2000, 0x3000, 0x4000}));
        // Verify expects the bank's data under its write mask.
        EXPECT_EQ(api.packets[5].expected_masks[0], (std::vector<u32>{0xFF7FFFFF, 0xF000, 0xF000, 0xF000, 0xF000}));
        for (u32 r = 0; r < 4; ++r) {
            // Rows 4 and 5 get 0x11 and 0x22; rows 6 and 7 stay zero because their fuse has no
            // mask.
            const u32 bank1 = r < 2 ? 0x11u * (r + 1) : 0u;
            EXPECT_EQ(nonvol ? device.blown(1, 4 + r) : device.overlay(1, 4 + r), bank1) << r;
            EXPECT_EQ(nonvol ? device.overlay(1, 4 + r) : device.blown(1, 4 + r), 0u) << r;
            // row() is read for bank 2 so the check holds for either store.
            EXPECT_EQ(device.row(2, 8 + r), 0x1000u * (r + 1)) << r;
        }
        EXPECT_EQ(api.messages, (std::vector<u32>{20283, 20383, 20382}));
    }
}

TEST_F(FuseBanks, VerifyComparesOnlyMaskedBits) {
    two_banks();
    device.blow(1, 4, 0x11);
    // Bit 0x100 lies outside row 5's mask 0xFF, so verify still passes.
    device.blow(1, 5, 0x22 | 0x100);  // outside the mask: ignored
    device.blow(1, 6, 0x5);            // a fuse without a mask: ignored
    for (u32 r = 0; r < 4; ++r) device.blow(2, 8 + r, 0x1000 * (r + 1));
    EXPECT_TRUE(run("ORMELT:NONVOL_FUSE:VERIFY", VERIFY));
    // Bit 0x8000 is inside row 10's mask 0xF000, so the read differs from the expected 0x3000 and
    // verify fails.
    device.blow(2, 10, 0x8000);  // inside the mask
    EXPECT_FALSE(run("ORMELT:NONVOL_FUSE:VERIFY", VERIFY));
}

TEST_F(FuseBanks, AWholeBankWithoutMaskIsNeitherWrittenNorVerified) {
    // A zero mask on the only row leaves nothing to write or verify, and the run still succeeds.
    add_bank({3, 0, {0xFFFF}, {0}, {{3, 0, 1}}});
    EXPECT_TRUE(run("ORMELT:NONVOL_FUSE:PROGRAM", PROGRAM | VERIFY));
    EXPECT_TRUE(api.packets.empty());
    EXPECT_EQ(device.row(3, 0), 0u);
}

TEST_F(FuseBanks, AFourteenRowFuseGoesOutAsOneCommand) {
    std::vector<u32> data, mask;
    for (u32 r = 0; r < 14; ++r) {
        data.push_back(0x100 + r);
        mask.push_back(0xFFFF);
    }
    add_bank({0, 50, data, mask, {{0, 50, 14}}});
    ASSERT_TRUE(run("ORMELT:NONVOL_FUSE:PROGRAM", PROGRAM | VERIFY));
    // Header, confirmation, address and 14 data words: 17 words in one command.
    EXPECT_EQ(api.packets[0].commands[0].size(), 17u);
    for (u32 r = 0; r < 14; ++r) EXPECT_EQ(device.blown(0, 50 + r), 0x100 + r);
}

// Banks and fuses that cannot be addressed as the host gave them: the run stops before the first
// packet, so the sound bank handed in ahead of them is not blown either.
TEST_F(FuseBanks, BanksAndFusesThatCannotBeAddressedStopTheRunBeforeAnyPacket) {
    struct CASE {
        const char* name;
        BANK bank;
        u32 flags;
        const char* error;
    } cases[] = {
        {"bank id 4 would be bank 0", {4, 8, {1}, {1}, {{4, 8, 1}}}, PROGRAM | VERIFY, "get_bank() < FUSE_BANK_IDS"},
        {"start row 64 would be row 0", {0, 64, {1}, {1}, {{0, 64, 1}}}, PROGRAM | VERIFY,
         "get_start_row() < FUSE_ROWS"},
        {"rows past 63", {3, 62, {1, 2, 3}, {1, 1, 1}, {{3, 62, 3}}}, BLANK | PROGRAM | VERIFY,
         "get_row_count() <= FUSE_ROWS - "},
        {"examine of bank 5 would read bank 1", {5, 4, {1}, {1}, {}}, EXAMINE, "get_bank() < FUSE_BANK_IDS"},
        // Program would write bank 2, verify read bank 1.
        {"fuse of another bank", {1, 8, {1}, {1}, {{2, 8, 1}}}, PROGRAM | VERIFY, "fuse->get_bank() == bank->get_bank()"},
        {"fuse outside its bank", {2, 8, {1}, {1}, {{2, 9, 1}}}, PROGRAM | VERIFY, "holds_rows("},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        device = SIM_SDM_FUSES();
        element()->clear_fuse_bank_info();
        // A valid bank goes first; the checks must reject the run before even this bank is
        // written.
        add_bank({1, 4, {0x11}, {0xFF}, {{1, 4, 1}}});
        add_bank(c.bank);
        size_t packets = 0;
        // Counts every packet handed to the back-end; any packet would mean a check came too late.
        on_send = [&packets](const std::vector<TARVIK_PARAM*>&) { ++packets; };
        // The expected text is a fragment of the failed check in the internal error.
        EXPECT_INTERNAL_ERROR(run("ORMELT:NONVOL_FUSE:PROGRAM", c.flags), c.error);
        EXPECT_EQ(packets, 0u);
        // The whole store, every bank and row, stays zero.
        for (u32 b = 0; b < SIM_SDM_FUSES::N_BANKS; ++b)
            for (u32 r = 0; r < SIM_SDM_FUSES::N_ROWS; ++r) EXPECT_EQ(device.row(b, r), 0u) << b << ":" << r;
    }
    on_send = nullptr;
}

TEST_F(FuseBanks, NoBanksMeansNoPacketAndSuccess) {
    EXPECT_TRUE(run("ORMELT:NONVOL_FUSE:PROGRAM", BLANK | PROGRAM | VERIFY | EXAMINE));
    EXPECT_TRUE(api.packets.empty());
}

TEST_F(FuseBanks, ExamineReadsEveryBankBackIntoTheElement) {
    two_banks();
    // A bank without rows is skipped and keeps a null read-back.
    add_bank({3, 0, {}, {}, {}});  // no rows: nothing to read, no buffer
    device.blow(1, 5, 0xCAFE);
    device.blow(2, 11, 0xBEEF0000);
    ASSERT_TRUE(run("ORMELT:VOL_FUSE:EXAMINE", EXAMINE));
    ASSERT_EQ(api.packets.size(), 2u);
    EXPECT_TRUE(api.packets[0].captured);
    const u8* b1 = element()->get_fuse_bank_info(0)->get_readback_bv();
    const u8* b2 = element()->get_fuse_bank_info(1)->get_readback_bv();
    ASSERT_TRUE(b1 && b2);
    // Bank 1 covers rows 4..7, 16 bytes, little-endian per row: 0xCAFE in row 5 appears as FE CA
    // at bytes 4..7.
    EXPECT_EQ(std::vector<u8>(b1, b1 + 16), (std::vector<u8>{0, 0, 0, 0, 0xFE, 0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Byte offset 12 is the fourth row of bank 2, row 11.
    EXPECT_EQ(TARVIK_UTIL::read_le32(b2 + 12), 0xBEEF0000u);
    EXPECT_EQ(element()->get_fuse_bank_info(2)->get_readback_bv(), nullptr);
    EXPECT_EQ(api.messages, std::vector<u32>{20284});

    // The host must clear the read-back data before examining again: the device is not asked.
    EXPECT_INTERNAL_ERROR(run("ORMELT:VOL_FUSE:EXAMINE", EXAMINE), "get_readback_bv() == NULL");
}

TEST_F(FuseBanks, AFailedExamineReadStopsTheExamineAndKeepsTheBanksReadBefore) {
    two_banks();
    // The second bank's read fails, so bank 1's read-back is kept and bank 2 gets none.
    device.inject_error(0x20, 4, 1);
    EXPECT_FALSE(run("ORMELT:VOL_FUSE:EXAMINE", EXAMINE));
    EXPECT_EQ(api.packets.size(), 2u);
    EXPECT_NE(element()->get_fuse_bank_info(0)->get_readback_bv(), nullptr);
    EXPECT_EQ(element()->get_fuse_bank_info(1)->get_readback_bv(), nullptr);
}

TEST_F(FuseBanks, ExamineIsForTheHardwareBackEndOnly) {
    two_banks();
    // The SVF back-end skips examine: the run succeeds without packets and leaves no read-back.
    EXPECT_TRUE(run("ORMELT:VOL_FUSE:PROGRAM", EXAMINE, TARVIK_API_TYPE_SVF));
    EXPECT_TRUE(api.packets.empty());
    EXPECT_EQ(element()->get_fuse_bank_info(0)->get_readback_bv(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The program's flags

TEST_F(FuseEngine, StepFlagsAndOptionalFlagsAreNamedFromTheDatabase) {
    set_key(make_key(32));
    // Twice in one process: the names are registered again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(run("ORMELT:VOL_PUBKEY:PROGRAM", PROGRAM));
        // Pairs of step name and database flag name, in the order the engine registered them.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"PUBKEY_PROGRAM", "DO_EFUSES_FLAG"},
            {"FUSE_PROGRAM", "DO_EFUSES_FLAG"},
            {"AESKEY_PROGRAM", "DO_EFUSES_FLAG"},
            {"AESKEY_PROGRAM", "DO_BBRAM_FLAG"},
        };
        EXPECT_EQ(api.optional_flags, expected);
    }
    const TARVIK_DYN_JSTR* registry = TARVIK_DYN_JSTR::get_instance();
    // The step flag names stay in the process-wide registry after the runs.
    for (const char* name : {"BOOL_DO_UNI_ACT_FUSE_BLANK_CHECK", "BOOL_DO_UNI_ACT_PUBKEY_PROGRAM",
                             "BOOL_DO_UNI_ACT_PUBKEY_VERIFY"})
        EXPECT_EQ(registry->find_jstr(name, false), name);
}

TEST_F(FuseEngine, ExamineFollowsOnlyASuccessfulVerifyStep) {
    // One mask bit set on bank 0 row 0 with data 1; the fresh device holds 0 there.
    add_bank({0, 0, {1}, {1}, {{0, 0, 1}}});
    // EXAMINE alone: the verify step calls nothing and examine follows.
    EXPECT_TRUE(run("ORMELT:NONVOL_FUSE:EXAMINE", EXAMINE));
    EXPECT_EQ(api.procs.front(), "do_examine");
    // Cleared so the next run's examine would not hit the read-back check.
    element()->get_fuse_bank_info(0)->set_readback_bv(nullptr);
    // A failing verify: no examine.
    EXPECT_FALSE(run("ORMELT:NONVOL_FUSE:VERIFY", VERIFY | EXAMINE));
    for (const std::string& p : api.procs) EXPECT_NE(p, "do_examine");
}

// ---------------------------------------------------------------------------------------------
// Broken calls

TEST_F(FuseEngine, KeySizesTheDeviceCannotTakeAreInternalErrors) {
    // 40 bytes is neither 32 nor 48; program and verify reject it through different checks.
    set_key(make_key(40));
    EXPECT_INTERNAL_ERROR(run("ORMELT:NONVOL_PUBKEY:PROGRAM", PROGRAM),
                          "bv_size == TARVIK_N_BYTES_SHA256 || bv_size == TARVIK_N_BYTES_SHA384");
    EXPECT_INTERNAL_ERROR(run("ORMELT:NONVOL_PUBKEY:VERIFY", VERIFY), "Invalid public key size");
    // 30 bytes is not a whole number of 32-bit words.
    set_key(make_key(30));
    EXPECT_INTERNAL_ERROR(run("ORMELT:VOL_AESKEY:PROGRAM", PROGRAM), "bv_size % 4 == 0");
    // No key at all is its own precondition failure.
    element()->set_key_bv_and_size(nullptr, 0);
    EXPECT_INTERNAL_ERROR(run("ORMELT:BBRAM_AESKEY:PROGRAM", PROGRAM), "bv && bv_size > 0");
}

TEST_F(FuseEngine, ProceduresCheckTheirNameAndList) {
    SCRIPTED_API* scripted = new SCRIPTED_API();
    ENGINE_ON_SCRIPT engine(&m_elements, scripted);
    // A dword parameter with value 4 and a bool parameter to build malformed parameter lists.
    TARVIK_PARAM* dword = TARVIK_PARAM::alloc_dword(&engine, 4, true, "");
    TARVIK_PARAM* flag = TARVIK_PARAM::alloc_bool(&engine, false, false, "");
    // Names the engine does not handle are internal errors.
    EXPECT_INTERNAL_ERROR(engine.do_func("do_erase", {}), "unhandled function");
    EXPECT_INTERNAL_ERROR(engine.do_func("do_program", {dword, flag}), "pl.size() == 3");
    EXPECT_INTERNAL_ERROR(engine.do_func("do_verify", {flag, flag, flag}), "pl.at(0)->is_dword()");
    EXPECT_INTERNAL_ERROR(engine.do_func("do_program", {dword, dword, flag}), "pl.at(1)->is_bool()");
    EXPECT_INTERNAL_ERROR(engine.do_func("init_sdm_commands_for_vol_fuse", {dword, dword}), "pl.at(0)->is_commands()");
    EXPECT_INTERNAL_ERROR(engine.do_func("do_verify_fuse_per_bank_execute", {dword}), "pl.size() == 4");
    TARVIK_PARAM* fuse_type = TARVIK_PARAM::alloc_dword(&engine, 3, true, "");
    // Value 3 passes the shape checks but is rejected as an engine type.
    EXPECT_INTERNAL_ERROR(engine.do_func("do_program", {fuse_type, flag, flag}), "Unsupported engine type");
}

// ---------------------------------------------------------------------------------------------
// Secrets

TEST_F(FuseEngine, NoKeyByteReachesADebugLine) {
    // Debug output on, so debug lines are recorded and can be searched.
    msg_test::set_debug(true);
    const std::vector<u8> key = make_key(32);
    set_key(key);
    // Gives the blank check of the first run a bank to read.
    add_bank({0, 0, {0}, {0}, {}});
    ASSERT_TRUE(run("ORMELT:BBRAM_AESKEY:PROGRAM", BLANK | PROGRAM));
    ASSERT_TRUE(run("ORMELT:VOL_AESKEY:PROGRAM", PROGRAM));
    ASSERT_FALSE(msg_test::debug_lines().empty());
    // Eight 32-bit words of the 32-byte key; each is searched in word order and in the key's byte
    // order.
    for (u32 k = 0; k < 8; ++k) {
        char forward[16], reversed[16];
        std::snprintf(forward, sizeof forward, "%08X", word_of(key, k));
        std::snprintf(reversed, sizeof reversed, "%02X%02X%02X%02X", key[4 * k], key[4 * k + 1], key[4 * k + 2],
                      key[4 * k + 3]);
        for (const std::string& line : msg_test::debug_lines()) {
            std::string upper = line;
            // Upper-cased so hex printed in either case is found.
            for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(upper.find(forward), std::string::npos) << line;
            EXPECT_EQ(upper.find(reversed), std::string::npos) << line;
        }
    }
}

// A back-end that consumes the commands it sends (as the hardware one does) leaves no key word in
// freed memory.
TEST_F(FuseEngine, KeyWordsAreWipedWhenThePacketIsDone) {
    // The test needs the free watch support to see freed memory.
    REQUIRE_FREE_WATCH();
    set_key(make_key(32));
    for (const char* key : {"ORMELT:BBRAM_AESKEY:PROGRAM", "ORMELT:NONVOL_AESKEY:PROGRAM"}) {
        SCOPED_TRACE(key);
        std::unique_ptr<tarvik_test::FreeWatch> watch;
        on_send = [&watch](const std::vector<TARVIK_PARAM*>& pl) {
            // The second parameter carries the commands; the first command's words hold the key.
            const std::vector<TARVIK_SDM_WORD_ENTRY>* words = pl[1]->get_commands()->get_cmd_list()->front().get_words();
            watch.reset(new tarvik_test::FreeWatch(words->data(), words->size() * sizeof(TARVIK_SDM_WORD_ENTRY)));
        };
        ASSERT_TRUE(run(key, PROGRAM));
        ASSERT_TRUE(watch);
        // The watched words must be wiped by the time the memory is freed.
        EXPECT_TRUE(watch->wiped());
    }
}

}  // namespace
