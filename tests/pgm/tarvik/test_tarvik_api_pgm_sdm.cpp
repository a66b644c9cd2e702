// The hardware back-end's mailbox transfer, memory-mapped access and program-data stream, against
// the simulated SDM device in the middle of a three-device chain, on the virtual clock.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "cmx_utility.h"
#include "scratch_dir.h"
#include "sim_bits.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "tarvik.h"
#include "tarvik_api.h"
#include "tarvik_api_pgm.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"

namespace fs = std::filesystem;

namespace {

// Returns a function-local static list, so it exists before the first progress callback and lasts
// across tests. The reset registered below clears it before each test.
std::vector<unsigned>& progress_reports() {
    static std::vector<unsigned> reports;
    return reports;
}
// Set by a test that cancels from inside the progress callback.
bool* cancel_on_progress = nullptr;
// Appends every percentage the api reports. When a test has set the cancel hook, the second report
// raises that flag. The stream has then started and one block has gone out: ProgressAndCancel
// expects exactly 4096 bytes at the sink.
void record_progress(unsigned percent) {
    progress_reports().push_back(percent);
    if (cancel_on_progress && progress_reports().size() == 2) *cancel_on_progress = true;
}
// The bool exists only so add_reset runs during static initialisation. Each test then starts with
// no reports and no cancel hook.
const bool progress_reset = tarvik_test::add_reset([] {
    progress_reports().clear();
    cancel_on_progress = nullptr;
});

// An algorithm whose hooks all succeed and do nothing. Tests drive its PGM api object directly
// instead of running a flow.
class SdmAlgo : public TARVIK {
public:
    SdmAlgo(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain, bool* cancel)
        : TARVIK(elements, device_index, chain) {
        // The api is bound to this algorithm. It reports progress through record_progress and
        // polls the fixture's cancel flag through the pointer given here.
        m_api = create_api_object(TARVIK_API_TYPE_PGM, this, record_progress, cancel, 0, nullptr);
    }
    TARVIK_API* api() { return m_api; }
    // SdmStream turns this on so that a run writes the debug log file whose program-chain lines
    // chain_records parses.
    void set_debug_log(bool on) { m_debug_log = on; }

    bool do_func(std::string, std::vector<TARVIK_PARAM*>) override { return true; }
    bool execute() override { return true; }
    bool init() override { return true; }
    void terminate(bool) override {}
};

// A data register whose captures a test scripts: `value` gives the bits of each capture, `taken`
// sees what each update leaves in it.
class SCRIPTED_REGISTER : public SIM_REGISTER {
public:
    // m_bits is the length this register reports to the chain. A length of 0, as the swallow
    // register in BlocksFollowTheDevice uses, still makes a valid attachment.
    explicit SCRIPTED_REGISTER(uint32_t bits) : m_bits(bits) {}
    std::function<uint64_t()> value;
    std::function<void(uint64_t)> taken;
    uint64_t captures = 0;

    uint32_t length() const override { return m_bits; }
    // The capture counter rises before `value` is asked. A script can therefore depend on how many
    // reads came before, as the seesaw register does. Only the low 64 bits are filled, and with no
    // script each capture gives 0.
    void capture(uint8_t* bits, uint32_t length) override {
        ++captures;
        sim_put_value(bits, 0, std::min<uint32_t>(length, 64), value ? value() : 0);
    }
    // Hands at most the first 64 shifted-in bits to `taken`. Without a `taken` script an update is
    // ignored.
    void update(const uint8_t* bits, uint32_t length) override {
        if (taken) taken(sim_get_value(bits, 0, std::min<uint32_t>(length, 64)));
    }

private:
    uint32_t m_bits;
};

// Where a test's program-data stream lands; takes at most `limit` bytes.
class COLLECTING_SINK : public SIM_PROGRAM_SINK {
public:
    std::vector<uint8_t> bytes;
    uint64_t limit = UINT64_MAX;
    // Room is the limit minus what is already held; the min keeps it from wrapping below zero.
    // Example: with limit 5000 and 4096 bytes held, a 5904-byte block yields room 904, so 904
    // bytes are taken and returned. The error-bit case depends on that short count.
    uint32_t receive(const uint8_t* data, uint32_t n_bytes) override {
        const uint64_t room = limit - std::min<uint64_t>(limit, bytes.size());
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(room, n_bytes));
        bytes.insert(bytes.end(), data, data + take);
        return take;
    }
};

// The same id is given to the simulated FPGA and to the host's middle element, so host and chain
// agree on the target.
constexpr u32 FPGA_ID = 0x0362B0DD;
// Tests expect this command's answer to echo its arguments, and the simulated SDM counts it under
// SIM_SDM_SYNC.
constexpr u32 SYNC_CODE = 1;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);  // text: line ends compare the same on every system
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Deterministic bytes whose pattern also shifts every 256 positions, so a block placed a multiple
// of 256 bytes off still compares unequal. Example: i = 0 gives 0, while i = 256 gives (1792 + 1)
// & 0xFF = 1.
std::vector<u8> pattern(size_t n) {
    std::vector<u8> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<u8>(i * 7 + (i >> 8));
    return data;
}

// The SDM device between two plain devices, the host's elements for the three, and an algorithm
// whose target is the SDM device.
class SdmTransfer : public tarvik_test::TarvikTest {
protected:
    // Devices join the chain in construction order. The plain device goes first, the FPGA
    // constructed on the chain comes next, and the second plain device last, which puts the SDM
    // device at index 1.
    void SetUp() override {
        TarvikTest::SetUp();
        chain.add_device(std::make_unique<SIM_DEVICE>(0x0341A0DD, 10, "DEV0", DEV_FAMILY_ORMELT));
        fpga.reset(new SIM_FPGA(chain, FPGA_ID, DEV_FAMILY_BRISKWATER));
        chain.add_device(std::make_unique<SIM_DEVICE>(0x0383C0DD, 10, "DEV2", DEV_FAMILY_COPPERGLADE));
        const DEV_FAMILY_ENUM families[3] = {DEV_FAMILY_ORMELT, DEV_FAMILY_BRISKWATER, DEV_FAMILY_COPPERGLADE};
        const u32 ids[3] = {0x0341A0DD, FPGA_ID, 0x0383C0DD};
        // One element per chain position, with the same family and id as the simulated device
        // there. Each uses IR length 10, matching the simulated devices.
        for (u32 i = 0; i < 3; ++i)
            elements.push_back(
                new TARVIK_ELEMENT(families[i], 0, TARVIK_JTAG_INFO(10, ids[i], 0xFFFFFFFF), i, 0, nullptr));
        scratch = std::make_unique<tarvik_test::ScratchDir>();
        dir = scratch->path();
        // The debug log path is derived from this base name (see log_path), so every log lands in
        // the scratch directory.
        elements[1]->set_base_name((dir / "design").string());
        // The algorithm targets element 1, the SDM device. It shares the fixture's cancel flag,
        // which ProgressAndCancel raises through the progress hook.
        algo.reset(new SdmAlgo(&elements, 1, &chain, &cancel));
        api = algo->api();
        // Debug output must be on, or debug_line and debug_count find no error lines.
        msg_test::set_debug(true);
    }
    // The algorithm and its api are destroyed first, because they hold a pointer to the element
    // list. The elements are raw pointers owned by the fixture and deleted here.
    void TearDown() override {
        algo.reset();
        for (TARVIK_ELEMENT* e : elements) delete e;
        fpga.reset();
        scratch.reset();
        TarvikTest::TearDown();
    }

    // The SEND_PACKET list holding the given commands and expected responses.
    std::vector<TARVIK_PARAM*> packet(u32 timeout_us, std::vector<TARVIK_SDM_COMMAND> commands,
                                      std::vector<TARVIK_SDM_RESPONSE> expected) {
        // SEND_PACKET lists are timeout, commands, expected responses. The two lists are moved in,
        // and SyncRoundTrip shows send_packet consumes them, so a list can't be sent twice.
        std::vector<TARVIK_PARAM*> pl = get_api_param_list(algo.get(), "SEND_PACKET");
        pl[0]->set_dword(timeout_us, 0);
        *pl[1]->get_commands()->get_cmd_list() = std::move(commands);
        *pl[2]->get_responses()->get_resp_list() = std::move(expected);
        return pl;
    }
    static TARVIK_SDM_COMMAND command(u32 code, std::vector<u32> args) {
        // Every command is addressed as client 15, with its argument count as length, and carries
        // TARVIK_SDM_CTRL_MORE.
        return TARVIK_SDM_COMMAND(15, 0, static_cast<u32>(args.size()), code, TARVIK_SDM_CTRL_MORE, &args);
    }
    // The answer a command of client 15 gets: OK with these words.
    static TARVIK_SDM_RESPONSE answer(const std::vector<u32>& words) {
        // Each word is marked valid with a full mask, and only the last is marked end of packet.
        // The captured response carries a header word ahead of these, so a one-word answer reads
        // back as two words with the data at index 1.
        std::vector<TARVIK_SDM_SCAN_WORD> scan;
        for (size_t i = 0; i < words.size(); ++i)
            scan.emplace_back(words[i], true, i + 1 == words.size(), 0xFFFFFFFF);
        return TARVIK_SDM_RESPONSE(15, 0, static_cast<u32>(words.size()), 0, &scan);
    }
    // A fresh, empty responses parameter for send_packet to fill with what it captured.
    TARVIK_PARAM* capture_target() { return TARVIK_PARAM::alloc_responses(algo.get(), new TARVIK_RESPONSES(16), false); }

    // Recorded calls of one kind on the SDM device.
    size_t count_calls(SIM_OP op, std::function<bool(const SIM_CALL&)> also = nullptr) const {
        // Only calls made while record_calls(true) was in force are counted. The `also` filter
        // narrows the kind further.
        return static_cast<size_t>(std::count_if(chain.get_calls().begin(), chain.get_calls().end(),
                                                 [&](const SIM_CALL& c) { return c.op == op && (!also || also(c)); }));
    }
    // Reads of the response FIFO, 128 words each.
    size_t response_reads() const {
        // The argument pattern picks out reads of the response FIFO. TimeOutsCountEmptyPolls shows
        // there is one per poll while the FIFO stays empty.
        return count_calls(SIM_OP_SET_DR_ACCESS, [](const SIM_CALL& c) { return c.args[0] == 1 && c.args[4] == 128; });
    }
    // Delays of exactly `us` microseconds. The tests count 1000 us waits as command-FIFO retries
    // and 20000 us waits as empty response polls.
    size_t waits_of(u32 us) const {
        return count_calls(SIM_OP_DELAY, [us](const SIM_CALL& c) { return c.args[0] == us; });
    }
    // Word counts of the command sends, in order.
    std::vector<u32> command_sends() const {
        // The argument pattern selects writes to the command FIFO. A recorded count of 0 is listed
        // as 1. Example: four five-word commands into a FIFO that drains at once give {16, 4}.
        std::vector<u32> sends;
        for (const SIM_CALL& c : chain.get_calls())
            if (c.op == SIM_OP_SET_DR_ACCESS && c.args[0] == 1 && c.args[1] == 34 && c.args[2] == 34 && c.args[3] == 0)
                sends.push_back(std::max<u32>(c.args[4], 1));
        return sends;
    }
    // Posted messages and debug lines start again; the debug print stays on.
    static void fresh_messages() {
        msg_test::clear_posted();
        msg_test::clear_debug();
        msg_test::set_debug(true);
    }
    bool debug_line(const std::string& text) const {
        const std::vector<std::string>& lines = msg_test::debug_lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    size_t debug_count(const std::string& text) const {
        const std::vector<std::string>& lines = msg_test::debug_lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }

    // The debug log name is the element's base name "design" plus this fixed suffix.
    fs::path log_path() const { return dir / "design_pgm_debug_auto.txt"; }
    // The program-chain records of the debug log, "+offset:size" for a send and "!offset" for a stall.
    std::vector<std::string> chain_records() const {
        // Reads the whole log and keeps only the program-chain lines. A send line is tab, eight
        // hex digits of offset, tab, index, then "send N bytes". A stall line has the same prefix
        // and contains "stalled". Example: "\t00001000\t1\tsend 2048 bytes" becomes "+4096:2048",
        // with offsets turned into decimal.
        std::vector<std::string> records;
        std::istringstream in(read_file(log_path()));
        std::string line;
        while (std::getline(in, line)) {
            unsigned offset = 0, index = 0, size = 0;
            // sscanf returns 3 only when offset, index and size all matched. Lines that only share
            // the prefix fall through to the stall check.
            if (std::sscanf(line.c_str(), "\t%8X\t%u\tsend %u bytes", &offset, &index, &size) == 3)
                records.push_back("+" + std::to_string(offset) + ":" + std::to_string(size));
            else if (line.find("\tstalled") != std::string::npos &&
                     std::sscanf(line.c_str(), "\t%8X\t%u", &offset, &index) == 2)
                records.push_back("!" + std::to_string(offset));
        }
        return records;
    }

    // The simulated chain the api drives. The tests also use its call recording and error
    // injection.
    SIM_CHAIN chain;
    std::unique_ptr<SIM_FPGA> fpga;
    std::vector<TARVIK_ELEMENT*> elements;
    // Passed by pointer to the api as its cancel flag.
    bool cancel = false;
    std::unique_ptr<tarvik_test::ScratchDir> scratch;
    fs::path dir;
    std::unique_ptr<SdmAlgo> algo;
    TARVIK_API* api = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Sending commands

TEST_F(SdmTransfer, SyncRoundTrip) {
    // A transfer needs a started action. Each test or case starts one and ends it with the outcome
    // it expects.
    ASSERT_TRUE(api->start("PROGRAM", 2));
    // A 1 s time-out with one SYNC whose argument must come back unchanged.
    std::vector<TARVIK_PARAM*> pl = packet(1000000, {command(SYNC_CODE, {0x5EED1234})}, {answer({0x5EED1234})});
    TARVIK_PARAM* captured = capture_target();
    TARVIK_PARAM* outcome = TARVIK_PARAM::alloc_bool(algo.get(), false, false, "");
    // The outcome parameter receives the compare result alongside the return value.
    EXPECT_TRUE(api->send_packet(pl, captured, outcome, false));
    EXPECT_TRUE(outcome->get_bool());
    // Both chains are used up by the transfer.
    EXPECT_TRUE(pl[1]->get_commands()->get_cmd_list()->empty());
    EXPECT_TRUE(pl[2]->get_responses()->get_resp_list()->empty());
    ASSERT_EQ(captured->get_responses()->get_resp_list()->size(), 1u);
    const TARVIK_SDM_RESPONSE& got = captured->get_responses()->get_resp_list()->front();
    // The header word plus one echoed word.
    ASSERT_EQ(got.get_words()->size(), 2u);
    EXPECT_EQ(got.get_words()->at(1).get_word(), 0x5EED1234u);
    EXPECT_TRUE(got.get_words()->at(1).is_eop());
    // The device saw exactly one SYNC, carrying the sent argument.
    ASSERT_EQ(fpga->sdm.count(SIM_SDM_SYNC), 1u);
    EXPECT_EQ(fpga->sdm.log().back().command.args, std::vector<uint32_t>{0x5EED1234});
    EXPECT_EQ(tarvik_test::posted_summary(), "");

    // An echo that differs fails, and the capture target is emptied before each packet.
    fpga->sdm.faults.inject(SIM_SDM_FAULT_CORRUPT_RESPONSE);
    EXPECT_FALSE(api->send_packet(packet(1000000, {command(SYNC_CODE, {7})}, {answer({7})}), captured, nullptr, false));
    ASSERT_EQ(captured->get_responses()->get_resp_list()->size(), 1u);
    EXPECT_EQ(captured->get_responses()->get_resp_list()->front().get_words()->at(1).get_word(), 6u);
    EXPECT_TRUE(debug_line("Detect error in scan_response: Read back data mismatch with expected data"));
}

// Each command is a header plus four arguments, five words, so four commands make 20 words. Under
// either drain rate the sends add up to 20.
TEST_F(SdmTransfer, AChainLongerThanTheFifoGoesInPartsAndArrivesWhole) {
    // Four commands of five words: the fourth straddles the sixteen-word FIFO.
    const struct {
        const char* what;
        uint64_t drain_ns;
        std::vector<u32> sends;
    } cases[] = {
        {"draining at once", 0, {16, 4}},
        // A word leaves every 40 us: each query finds room for what left during the last send.
        {"draining slowly", 40000, {16, 3, 1}},
    };
    // Each case sets its drain rate, clears the device log and starts a new action, so the command
    // log holds only that case's four commands.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fpga->sdm.set_drain_time_ns(c.drain_ns);
        fpga->sdm.clear_log();
        ASSERT_TRUE(api->start("PROGRAM", 2));
        std::vector<TARVIK_SDM_COMMAND> commands;
        std::vector<TARVIK_SDM_RESPONSE> expected;
        for (u32 k = 0; k < 4; ++k) {
            const std::vector<u32> args = {k, k + 0x100, k + 0x200, k + 0x300};
            commands.push_back(command(SYNC_CODE, args));
            expected.push_back(answer(args));
        }
        // Recording covers only send_packet, so command_sends sees just this case's FIFO writes.
        chain.record_calls(true);
        chain.clear_calls();
        EXPECT_TRUE(api->send_packet(packet(1000000, commands, expected), nullptr, nullptr, false));
        chain.record_calls(false);
        const std::vector<u32> sends = command_sends();
        EXPECT_EQ(sends, c.sends);
        ASSERT_EQ(fpga->sdm.log().size(), 4u);
        for (u32 k = 0; k < 4; ++k) {
            // No command was refused, and each arrived whole, including the one split across two
            // sends.
            EXPECT_TRUE(fpga->sdm.log()[k].rejected.empty()) << fpga->sdm.log()[k].rejected;
            EXPECT_EQ(fpga->sdm.log()[k].command.args, (std::vector<uint32_t>{k, k + 0x100, k + 0x200, k + 0x300}));
        }
        // A zero overflow count means the host never wrote more than the FIFO's free room.
        EXPECT_EQ(fpga->sdm.get_overflow_count(), 0u);
        api->end(true);
    }
}

// In both cases the host waits 1000 us between room checks ten times, then gives up.
TEST_F(SdmTransfer, AFifoWithoutRoomFailsAfterItsRetries) {
    // A FIFO that never drains, and one that reports a fill level beyond its depth.
    SCRIPTED_REGISTER beyond(34);
    // Every fill-level read of this register captures 40, more than the sixteen-word FIFO can
    // hold, so no words are sent.
    beyond.value = [] { return 40; };
    const struct {
        const char* what;
        std::function<void()> setup;
        u32 words_sent;
    } cases[] = {
        {"held", [&] { fpga->sdm.hold_command_fifo(true); }, 16},
        {"fill level 40", [&] { fpga->attach(JAPI_INSTR_SDM_COMMAND, beyond); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Debug output is switched on again for each case so its error line can be found.
        msg_test::set_debug(true);
        c.setup();
        ASSERT_TRUE(api->start("PROGRAM", 2));
        std::vector<TARVIK_SDM_COMMAND> commands;
        for (u32 k = 0; k < 4; ++k) commands.push_back(command(SYNC_CODE, {k, k, k, k}));
        chain.record_calls(true);
        chain.clear_calls();
        // Time-out 0 still allows the ten response polls that response_reads expects below.
        EXPECT_FALSE(api->send_packet(packet(0, commands, {answer({0, 0, 0, 0})}), nullptr, nullptr, false));
        chain.record_calls(false);
        u32 words = 0;
        for (u32 n : command_sends()) words += n;
        EXPECT_EQ(words, c.words_sent);
        EXPECT_EQ(waits_of(1000), 10u);
        EXPECT_TRUE(debug_line("Detect error in scan_command: Fail to send command to the target device because the "
                               "command fifo is full"));
        // The responses are still waited for.
        EXPECT_EQ(response_reads(), 10u);
        api->end(false);
    }
}

// `skip` is how many scans of that kind pass before one fails. The first two data scans belong to
// the command send and the third to the response read, as the expected lines show.
TEST_F(SdmTransfer, InstructionAndDataScanFailuresEndTheTransfer) {
    const struct {
        SIM_OP op;
        uint32_t skip;
        const char* line;
    } cases[] = {
        {SIM_OP_SEND_INSTRUCTION, 0, "Detect error in scan_command: Fail to access JTAG instruction register"},
        {SIM_OP_SEND_DR, 0, "Detect error in scan_command: Fail to access JTAG data register"},
        {SIM_OP_SEND_DR, 1, "Detect error in scan_command: Fail to access JTAG data register"},
        {SIM_OP_SEND_DR, 2, "Detect error in scan_response: Fail to access JTAG data register"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + std::string(" after ") + std::to_string(c.skip));
        fresh_messages();
        ASSERT_TRUE(api->start("PROGRAM", 2));
        chain.inject_error(c.op, 87, nullptr, c.skip);
        EXPECT_FALSE(api->send_packet(packet(0, {command(SYNC_CODE, {1})}, {answer({1})}), nullptr, nullptr, false));
        EXPECT_TRUE(debug_line(c.line));
        // Besides the debug line, each failure posts a message naming a broken JTAG chain.
        EXPECT_NE(tarvik_test::posted_summary().find("JTAG chain broken"), std::string::npos);
        api->end(false);
        // The mailbox is cleared so a half-sent command or a queued answer can't reach the next
        // case.
        fpga->sdm.reset_mailbox();
    }
}

// `word` is a dword standing where a commands or responses parameter belongs. Each malformed call
// trips the assertion text it names.
TEST_F(SdmTransfer, BrokenPacketListsAreInternalErrors) {
    ASSERT_TRUE(api->start("PROGRAM", 2));
    std::vector<TARVIK_PARAM*> pl = packet(0, {}, {});
    TARVIK_PARAM* word = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    EXPECT_INTERNAL_ERROR(api->send_packet({pl[0]}, nullptr, nullptr, false), "pl.size() == 2 || pl.size() == 3");
    EXPECT_INTERNAL_ERROR(api->send_packet({pl[1], pl[1], pl[2]}, nullptr, nullptr, false), "pl.at(0)->is_dword()");
    EXPECT_INTERNAL_ERROR(api->send_packet({pl[0], word, pl[2]}, nullptr, nullptr, false), "pl.at(1)->is_commands()");
    // A two-entry list passes the size check but still fails, because the expected responses must
    // be present.
    EXPECT_INTERNAL_ERROR(api->send_packet({pl[0], pl[1]}, nullptr, nullptr, false),
                          "pl.size() == 3 && pl.at(2)->is_responses()");
    EXPECT_INTERNAL_ERROR(api->send_packet(pl, word, nullptr, false), "capture_resps->is_responses()");
}

// ---------------------------------------------------------------------------------------------
// Collecting responses

TEST_F(SdmTransfer, SecondFlagDropsOtherResponsesUntilTheMatch) {
    // Without the second flag, the first response read is the one compared. Result 1 is what the
    // test expects for a shorter response. Result 2, with mismatch index 1, is what it expects
    // when the word after the header differs.
    const TARVIK_SDM_RESPONSE expected_sync = answer({0xCAFE});
    const struct {
        const char* what;
        bool second_flag;
        std::vector<std::vector<u32>> before;  // answers queued ahead of the SYNC echo
        bool ok;
        u32 compare_result;  // of the first captured response
        i32 mismatch_index;
    } cases[] = {
        {"flag, three others first", true, {{0x111}, {0x222, 0x333}, {0xCAFF}}, true, 0, -1},
        {"flag, none first", true, {}, true, 0, -1},
        {"no flag, a shorter one first", false, {{}}, false, 1, -1},
        {"no flag, another word first", false, {{0xCAFF}}, false, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(api->start("PROGRAM", 2));
        for (const std::vector<u32>& words : c.before) {
            SIM_SDM_ANSWER other;
            other.words = words;
            // Posted before the command is sent, so these answers sit in the response FIFO ahead
            // of the SYNC echo.
            fpga->sdm.post_response(15, 0, other);
        }
        TARVIK_SDM_RESPONSE want = expected_sync;
        // With the flag, responses that don't match are dropped, even 0xCAFF, which differs from
        // the wanted echo in one word.
        want.set_second_flag(c.second_flag);
        TARVIK_PARAM* captured = capture_target();
        EXPECT_EQ(api->send_packet(packet(0, {command(SYNC_CODE, {0xCAFE})}, {want}), captured, nullptr, false), c.ok);
        const std::vector<TARVIK_SDM_RESPONSE>& got = *captured->get_responses()->get_resp_list();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].get_compare_result(), c.compare_result);
        EXPECT_EQ(got[0].get_mismatch_index(), c.mismatch_index);
        if (c.ok) {
            EXPECT_EQ(got[0].get_words()->at(1).get_word(), 0xCAFEu);
        }
        api->end(c.ok);
        // Clears any answers left unread by the failing cases.
        fpga->sdm.reset_mailbox();
    }
}

TEST_F(SdmTransfer, ADeviceThatNeverStopsTalkingStillEndsTheWalk) {
    // Endless valid words: as headers that each end a wrong response, or as one response that never
    // ends (closed after 2048 words).
    SCRIPTED_REGISTER talker(34);
    // The first case expects the poll limit of 10 reads. An endless response without the flag is
    // compared once 16 reads of 128 words close it at 2048 words. With the flag, 160 reads are ten
    // rounds of those 16.
    const struct {
        const char* what;
        uint64_t word;
        bool second_flag;
        size_t reads;
        const char* line;
    } cases[] = {
        {"wrong responses, second flag", 3 | (uint64_t{0xF0000005} << 2), true, 10,
         "Detect error in scan_response: Timeout when waiting for response"},
        {"endless response", 1 | (uint64_t{0xF0001000} << 2), false, 16,
         "Detect error in scan_response: Read back data mismatch with expected data"},
        {"endless response, second flag", 1 | (uint64_t{0xF0001000} << 2), true, 160,
         "Detect error in scan_response: Timeout when waiting for response"},
    };
    // Attached once, before the loop, so every case reads the talker in place of the real response
    // register.
    fpga->attach(JAPI_INSTR_SDM_RESPONSE, talker);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        msg_test::set_debug(true);
        // Each case makes the talker answer every capture with that case's word.
        talker.value = [&] { return c.word; };
        ASSERT_TRUE(api->start("PROGRAM", 2));
        TARVIK_SDM_RESPONSE want = answer({0xCAFE});
        want.set_second_flag(c.second_flag);
        chain.record_calls(true);
        chain.clear_calls();
        EXPECT_FALSE(api->send_packet(packet(0, {command(SYNC_CODE, {0xCAFE})}, {want}), nullptr, nullptr, false));
        chain.record_calls(false);
        EXPECT_EQ(response_reads(), c.reads);
        EXPECT_TRUE(debug_line(c.line));
        api->end(false);
    }
}

TEST_F(SdmTransfer, TimeOutsCountEmptyPolls) {
    // The tests expect this warning once, in the 1 s case, and never with time-out 0.
    const std::string warning = "Response time exceed warning margin (500000 us)";
    const struct {
        const char* what;
        u32 timeout_us;
        std::function<void()> setup;
        bool ok;
        size_t reads;
        size_t waits;
        size_t warnings;
    } cases[] = {
        {"no answer, time-out 0", 0, [&] { fpga->sdm.faults.inject(SIM_SDM_FAULT_DROP_RESPONSE); }, false, 10, 10, 0},
        {"no answer, 1 s", 1000000, [&] { fpga->sdm.faults.inject(SIM_SDM_FAULT_DROP_RESPONSE); }, false, 50, 50, 1},
        // Reads come about 20.85 ms apart: the tenth, the last poll, at about 187 ms.
        {"answer on the last poll", 0,
         [&] { fpga->sdm.faults.inject(SIM_SDM_FAULT_DELAY_RESPONSE, 0, 180000); }, true, 10, 9, 0},
        {"answer after the last poll", 0,
         [&] { fpga->sdm.faults.inject(SIM_SDM_FAULT_DELAY_RESPONSE, 0, 200000); }, false, 10, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_messages();
        c.setup();
        ASSERT_TRUE(api->start("PROGRAM", 2));
        chain.record_calls(true);
        chain.clear_calls();
        EXPECT_EQ(api->send_packet(packet(c.timeout_us, {command(SYNC_CODE, {9})}, {answer({9})}), nullptr, nullptr,
                                   false),
                  c.ok);
        chain.record_calls(false);
        EXPECT_EQ(response_reads(), c.reads);
        EXPECT_EQ(waits_of(20000), c.waits);
        EXPECT_EQ(debug_count(warning), c.warnings);
        // The time-out line appears exactly when the packet fails.
        EXPECT_EQ(debug_line("Detect error in scan_response: Timeout when waiting for response"), !c.ok);
        api->end(c.ok);
        fpga->sdm.reset_mailbox();
    }
}

TEST_F(SdmTransfer, ALongResponseSpansReadsWithoutSpendingPolls) {
    std::vector<u32> words;
    // 561 data words plus the header make 562, which needs five 128-word reads (562 / 128 rounds
    // up to 5).
    for (u32 i = 0; i < 561; ++i) words.push_back(0xA0000000 | i);
    fpga->sdm.set_handler(
        0x7E,
        [&](const SIM_SDM_COMMAND&) {
            SIM_SDM_ANSWER a;
            a.words = words;
            return a;
        },
        true);
    ASSERT_TRUE(api->start("PROGRAM", 2));
    TARVIK_PARAM* captured = capture_target();
    chain.record_calls(true);
    EXPECT_TRUE(api->send_packet(packet(0, {command(0x7E, {})}, {answer(words)}), captured, nullptr, false));
    chain.record_calls(false);
    EXPECT_EQ(response_reads(), 5u);  // 562 words
    // Reads that bring words are not empty polls, so none of the 20000 us poll waits occur.
    EXPECT_EQ(waits_of(20000), 0u);
    ASSERT_EQ(captured->get_responses()->get_resp_list()->size(), 1u);
    EXPECT_EQ(captured->get_responses()->get_resp_list()->front().get_words()->size(), 562u);
}

// Flushing reads the response FIFO 32 words at a time. A register that always has words makes it
// give up after 500 reads.
TEST_F(SdmTransfer, FlushResponseFifo) {
    SCRIPTED_REGISTER talker(34);
    talker.value = [] { return 1; };
    const struct {
        const char* what;
        std::function<void()> setup;
        bool ok;
        uint64_t reads;  // 32-word reads
    } cases[] = {
        {"answers waiting", [&] {
             // Forty empty answers queued ahead; the case expects two 32-word reads to clear them.
             for (int i = 0; i < 40; ++i) fpga->sdm.post_response(15, 0, SIM_SDM_ANSWER());
         }, true, 2},
        {"empty", [] {}, true, 1},
        {"never empty", [&] { fpga->attach(JAPI_INSTR_SDM_RESPONSE, talker); }, false, 500},
        {"a failed read", [&] { chain.inject_error(SIM_OP_FLUSH, 87, nullptr, 1); }, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_messages();
        c.setup();
        ASSERT_TRUE(api->start("PROGRAM", 2));
        chain.record_calls(true);
        chain.clear_calls();
        EXPECT_EQ(api->flush_response_fifo(), c.ok);
        chain.record_calls(false);
        EXPECT_EQ(count_calls(SIM_OP_SET_DR_ACCESS, [](const SIM_CALL& k) { return k.args[4] == 32; }), c.reads);
        // The time-out line appears only in the case that hits the 500-read limit.
        EXPECT_EQ(debug_line("Timeout when flush_response_fifo"), c.reads == 500);
        if (c.ok) {
            // A successful flush leaves no response words pending on the device.
            EXPECT_EQ(fpga->sdm.get_pending_response_words(), 0u);
        }
        api->end(c.ok);
    }
}

// ---------------------------------------------------------------------------------------------
// Memory-mapped access

class SdmMemoryMap : public SdmTransfer {
protected:
    // SDM2MM_WRITE takes address, data and time-out, and gives no outcome parameter; the return
    // value is the result.
    bool write(u32 address, u32 data, u32 timeout_us) {
        std::vector<TARVIK_PARAM*> pl = get_api_param_list(algo.get(), "SDM2MM_WRITE");
        pl[0]->set_dword(address, 0);
        pl[1]->set_dword(data, 0);
        pl[2]->set_dword(timeout_us, 0);
        return api->sdm2mm_write(pl, nullptr);
    }
    // The call itself must succeed even when the compare fails. The outcome carries whether the
    // masked value matched.
    bool read(u32 address, u32 expected, u32 mask, u32 timeout_us) {
        std::vector<TARVIK_PARAM*> pl = get_api_param_list(algo.get(), "SDM2MM_READ");
        pl[0]->set_dword(address, 0);
        pl[1]->set_dword(expected, 0);
        pl[2]->set_dword(mask, 0);
        pl[3]->set_dword(timeout_us, 0);
        TARVIK_PARAM* outcome = TARVIK_PARAM::alloc_bool(algo.get(), false, false, "");
        EXPECT_TRUE(api->sdm2mm_read(pl, outcome));
        return outcome->get_bool();
    }
    void SetUp() override {
        SdmTransfer::SetUp();
        ASSERT_TRUE(api->start("PROGRAM", 2));
        // Memory-mapped access needs this instruction selected before the first write or read.
        ASSERT_TRUE(api->access_ir(JAPI_INSTR_SDM2MM, 0, 8));
    }
};

TEST_F(SdmMemoryMap, WriteThenReadBack) {
    EXPECT_TRUE(write(0x1000100E, 0x12345678, 0));
    EXPECT_EQ(fpga->sdm2mm.peek(0x1000100E), 0x12345678u);
    EXPECT_TRUE(read(0x1000100E, 0x12345678, 0xFFFFFFFF, 0));
    // The mask 0xFFFF0000 compares only the upper half, so 0x1234FFFF matches the stored
    // 0x12345678.
    EXPECT_TRUE(read(0x1000100E, 0x1234FFFF, 0xFFFF0000, 0));
    EXPECT_FALSE(read(0x1000100E, 0x12345679, 0xFFFFFFFF, 0));
    // An address never written doesn't read back the value.
    EXPECT_FALSE(read(0x2000, 0x12345678, 0xFFFFFFFF, 0));
    EXPECT_EQ(tarvik_test::posted_summary(), "");
}

TEST_F(SdmMemoryMap, BusyDeviceIsWaitedForWithinThePolls) {
    // Each access keeps the device busy; one word scan takes about 10 us at 6 MHz.
    fpga->sdm2mm.set_access_time_ns(60000);
    fpga->sdm2mm.poke(0x40, 0xBEEF);
    chain.record_calls(true);
    EXPECT_TRUE(read(0x40, 0xBEEF, 0xFFFFFFFF, 0));
    // Written while the read still runs: the data word is refused and sent again.
    EXPECT_TRUE(write(0x44, 0xF00D, 0));
    EXPECT_EQ(fpga->sdm2mm.peek(0x44), 0xF00Du);
    EXPECT_GT(fpga->sdm2mm.get_refused_count(), 0u);
    EXPECT_TRUE(read(0x44, 0xF00D, 0xFFFFFFFF, 0));

    // Busy for longer than the polls last.
    fpga->sdm2mm.set_access_time_ns(100000000);
    EXPECT_FALSE(write(0x48, 1, 0));
    EXPECT_FALSE(read(0x48, 1, 0xFFFFFFFF, 2000));
    EXPECT_EQ(tarvik_test::posted_summary(), "");
}

TEST_F(SdmMemoryMap, AFailedScanFailsTheAccess) {
    fpga->sdm2mm.poke(0x40, 0xBEEF);
    // A failure at each of the first three data scans fails a write and a read alike.
    for (uint32_t skip : {0u, 1u, 2u}) {
        SCOPED_TRACE(skip);
        fresh_messages();
        chain.inject_error(SIM_OP_SEND_DR, 87, nullptr, skip);
        EXPECT_FALSE(write(0x40, 0xBEEF, 0));
        EXPECT_NE(tarvik_test::posted_summary().find("JTAG chain broken"), std::string::npos);
        fresh_messages();
        chain.inject_error(SIM_OP_SEND_DR, 87, nullptr, skip);
        EXPECT_FALSE(read(0x40, 0xBEEF, 0xFFFFFFFF, 0));
    }
    // Once the injected errors are used up, the same read succeeds; a failed access leaves nothing
    // that blocks the next one.
    EXPECT_TRUE(read(0x40, 0xBEEF, 0xFFFFFFFF, 0));
}

// ---------------------------------------------------------------------------------------------
// The program-data stream

class SdmStream : public SdmTransfer {
protected:
    void SetUp() override {
        SdmTransfer::SetUp();
        algo->set_debug_log(true);
        // A fixed time text keeps the debug log comparable with the stored file.
        util_test::set_date_time_text("2026-12-12 10:00:00");
        // The receiver forwards the program-data stream to the sink.
        fpga->receiver.arm(sink);
    }
    COLLECTING_SINK sink;
};

TEST_F(SdmStream, BlocksFollowTheDevice) {
    SCRIPTED_REGISTER swallow(0);  // takes blocks and credits nothing
    SCRIPTED_REGISTER over_credit(37);
    // Credits a count above the 10000-byte stream.
    over_credit.value = [] { return uint64_t{10001} << 2; };
    // Credits a block, then has lost it again, over and over (an error after 1000 reads, so that a
    // stream that never gives up still ends).
    SCRIPTED_REGISTER seesaw(37);
    seesaw.value = [&] {
        // Past 1000 captures the register returns the value the comment above calls an error.
        // Before that it alternates between a credited block and none.
        if (seesaw.captures > 1000) return uint64_t{2};
        return seesaw.captures % 2 == 0 ? uint64_t{1024} << 2 : 0;
    };
    const std::string resp_error = "E18951:Error occurred when sending configuration data/"
                                   "ETARVIK_PROGRAM_CHAIN_RESP_ERROR\n";
    const std::string no_resp = "E18950:Device has stopped receiving configuration data/"
                                "ETARVIK_PROGRAM_CHAIN_NO_RESP\n";
    const struct {
        const char* what;
        u32 size;
        std::function<void()> setup;
        bool ok;
        std::vector<std::string> records;
        std::string posted;
        size_t received;  // bytes the sink took
    } cases[] = {
        {"defaults", 10000, [] {}, true, {"+0:4096", "+4096:5904"}, "", 10000},
        {"doubling", 20000, [] {}, true, {"+0:4096", "+4096:8192", "+12288:7712"}, "", 20000},
        {"halving after a stall", 10000, [&] { fpga->receiver.stall_after_blocks(1, 1); }, true,
         {"+0:4096", "!4096", "+4096:2048", "+6144:3856"}, "", 10000},
        {"maximum block 10000", 40000, [] { cfg_test::set("pgm_qv_max_prog_block_size", "10000"); }, true,
         {"+0:4096", "+4096:8192", "+12288:8192", "+20480:8192", "+28672:8192", "+36864:3136"}, "", 40000},
        // The first block is whole all the same; the maximum, below it, is kept to whole words.
        {"maximum block below the first", 10000, [] { cfg_test::set("pgm_qv_max_prog_block_size", "1002"); }, true,
         {"+0:4096", "+4096:1000", "+5096:1000", "+6096:1000", "+7096:1000", "+8096:1000", "+9096:904"}, "", 10000},
        {"maximum block below a word", 5000, [] { cfg_test::set("pgm_qv_max_prog_block_size", "3"); }, true,
         {"+0:4096", "+4096:904"}, "", 5000},
        {"whole stream at once", 10000, [] { cfg_test::set("pgm_qv_enable_send_full_prog_data", "on"); }, true,
         {"+0:10000"}, "", 10000},
        {"size not a multiple of 4", 10001, [] {}, true, {"+0:4096", "+4096:5908"}, "", 10004},
        // Credited with its padding before the device stalls: more than the data, reported as 99.
        {"stall after a padded stream", 6, [&] { fpga->receiver.stall_after_blocks(1, 1); }, true, {"+0:8", "!8"}, "",
         8},
        {"error bit", 10000, [&] { sink.limit = 5000; }, false, {"+0:4096", "+4096:5904"}, resp_error, 5000},
        // The first status read predates the stream: the count is first believed after a block.
        {"credited beyond the size", 10000, [&] { fpga->attach(JAPI_INSTR_PROGRAM_STATUS, over_credit); }, false,
         {"+0:4096"}, resp_error, 4096},
        {"no progress", 10000, [&] { fpga->attach(JAPI_INSTR_PROGRAM, swallow); }, false,
         {"+0:4096", "+0:8192", "+0:10000", "+0:10000", "+0:10000", "+0:10000", "+0:10000", "+0:10000", "+0:10000",
          "+0:10000"},
         no_resp, 0},
        // Only bytes beyond the most it ever credited are progress.
        {"count going back and forth", 10000,
         [&] {
             fpga->attach(JAPI_INSTR_PROGRAM_STATUS, seesaw);
             fpga->attach(JAPI_INSTR_PROGRAM, swallow);
         },
         false,
         {"+0:4096", "+4096:5904", "+0:10000", "+4096:5904", "+0:10000", "+4096:5904", "+0:10000", "+4096:5904",
          "+0:10000", "+4096:5904", "+0:10000"},
         no_resp, 0},
        {"stall forever", 10000, [&] { fpga->receiver.stall_after_blocks(0, 1000000); }, false,
         {"!0", "+0:4096", "!0", "+0:2048", "!0", "+0:1024", "!0", "+0:512", "!0", "+0:256", "!0", "+0:128", "!0",
          "+0:64", "!0", "+0:32", "!0", "+0:16", "!0"},
         no_resp, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_messages();
        // Configuration, sink, progress and receiver are reset before each case's setup runs, so
        // the setup's changes apply to that case only.
        cfg_test::reset();
        sink.bytes.clear();
        sink.limit = UINT64_MAX;
        progress_reports().clear();
        fpga->receiver.arm(sink);
        c.setup();
        const std::vector<u8> data = pattern(c.size);
        ASSERT_TRUE(api->start("PROGRAM", 2));
        EXPECT_EQ(api->send_vtx_program_data(data.data(), c.size, 0, false, 0, nullptr, true), c.ok);
        // The program-chain records are read only after the action ends.
        api->end(false);
        EXPECT_EQ(chain_records(), c.records);
        EXPECT_EQ(tarvik_test::posted_summary(), c.posted);
        ASSERT_EQ(sink.bytes.size(), c.received);
        std::vector<u8> sent = data;
        // resize zero-pads a padded stream, such as 10001 to 10004 bytes. It also cuts a stream
        // down to what a limited sink took, such as 5000 bytes.
        sent.resize(c.received, 0);  // a partial last word goes padded
        EXPECT_TRUE(sink.bytes == sent);
        // The maximum is reported where it was rounded to a multiple of the first block only.
        // Progress never goes back, nor past 99 before the action's end.
        EXPECT_TRUE(std::is_sorted(progress_reports().begin(), progress_reports().end()));
        EXPECT_LE(progress_reports().empty() ? 0u : progress_reports().back(), 99u);
        const bool rounded = std::string(c.what) == "maximum block 10000";
        EXPECT_EQ(debug_line("maximum program block size set to 8192 bytes (by INI)"), rounded);
        EXPECT_EQ(std::count_if(msg_test::debug_lines().begin(), msg_test::debug_lines().end(),
                                [](const std::string& l) { return l.rfind("maximum program block size", 0) == 0; }),
                  rounded ? 1 : 0);
        // The receiver's own registers are attached again and stalls are cleared, so no scripted
        // register or stall carries into the next case.
        fpga->attach(JAPI_INSTR_PROGRAM_STATUS, fpga->receiver.status_register());
        fpga->attach(JAPI_INSTR_PROGRAM, fpga->receiver.data_register());
        fpga->receiver.stall_after_blocks(0, 0);
    }
}

TEST_F(SdmStream, TheFirstStatusReadShowsTheLastRunsCount) {
    // The first status scan captures the count before its own reset takes effect: a receiver
    // that still holds the count of an earlier run must neither end the stream at once nor move
    // its start.
    const struct {
        const char* what;
        u32 earlier;
        u32 size;
    } cases[] = {
        {"same size again", 10000, 10000},
        {"larger stream", 10000, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_messages();
        sink.bytes.clear();
        fpga->receiver.arm(sink);
        const std::vector<u8> earlier(c.earlier, 0xEE);
        ASSERT_TRUE(api->start("PROGRAM", 2));
        // The first run leaves its count in the receiver. Progress reports are off in both runs.
        ASSERT_TRUE(api->send_vtx_program_data(earlier.data(), c.earlier, 0, false, 0, nullptr, false));
        api->end(true);

        // No command armed the receiver again: its count is the earlier run's.
        sink.bytes.clear();
        const std::vector<u8> data = pattern(c.size);
        ASSERT_TRUE(api->start("PROGRAM", 2));
        EXPECT_TRUE(api->send_vtx_program_data(data.data(), c.size, 0, false, 0, nullptr, false));
        api->end(true);
        const std::vector<std::string> records = chain_records();
        // The second run still starts at offset 0 with a full first block and delivers every byte.
        EXPECT_EQ(records.empty() ? std::string() : records.front(), "+0:4096");
        EXPECT_TRUE(sink.bytes == data);
    }
}

TEST_F(SdmStream, ProgressAndCancel) {
    const std::vector<u8> data = pattern(10000);
    ASSERT_TRUE(api->start("PROGRAM", 2));
    // Progress goes 0, 0, then 40 after the first block (4096 of 10000 is 40.96 percent, cut to
    // 40), then 99 as the cap.
    EXPECT_TRUE(api->send_vtx_program_data(data.data(), 10000, 6000000, false, 0, nullptr, true));
    EXPECT_EQ(progress_reports(), (std::vector<unsigned>{0, 0, 40, 99}));
    EXPECT_TRUE(debug_line("sending bitstream ..."));
    EXPECT_TRUE(debug_line("program polling time: 1000 us"));
    api->end(true);
    // Only ending the action reports 100.
    EXPECT_EQ(progress_reports().back(), 100u);

    // Cancelled after the first block: the stream ends, nothing posted.
    progress_reports().clear();
    sink.bytes.clear();
    fpga->receiver.arm(sink);
    // The hook raises the shared cancel flag on the second progress report.
    cancel_on_progress = &cancel;
    msg_test::set_debug(true);
    ASSERT_TRUE(api->start("PROGRAM", 2));
    // The fourth argument set changes the debug text to the flash form. A cancelled stream stops
    // after one block and posts nothing.
    EXPECT_FALSE(api->send_vtx_program_data(data.data(), 10000, 6000000, true, 0, nullptr, true));
    EXPECT_TRUE(debug_line("sending flash data ..."));
    EXPECT_EQ(sink.bytes.size(), 4096u);
    EXPECT_EQ(tarvik_test::posted_summary(), "");
    api->end(false);

    // Without progress reports none are made.
    progress_reports().clear();
    cancel = false;
    fpga->receiver.arm(sink);
    ASSERT_TRUE(api->start("PROGRAM", 2));
    EXPECT_TRUE(api->send_vtx_program_data(data.data(), 10000, 0, false, 0, nullptr, false));
    // With progress reports off, only the initial 0 is reported.
    EXPECT_EQ(progress_reports(), (std::vector<unsigned>{0}));
    // Zero length and null data are both rejected by the same assertion.
    EXPECT_INTERNAL_ERROR(api->send_vtx_program_data(data.data(), 0, 0, false, 0, nullptr, false),
                          "bv_size > 0 && bv != NULL");
    EXPECT_INTERNAL_ERROR(api->send_vtx_program_data(nullptr, 4, 0, false, 0, nullptr, false),
                          "bv_size > 0 && bv != NULL");
    api->end(true);
}

TEST_F(SdmStream, DebugLogListsTheProgramChain) {
    // One stall after the first block makes the 6144 bytes go as 4096, then a stall, then 2048.
    fpga->receiver.stall_after_blocks(1, 1);
    const std::vector<u8> data = pattern(6144);
    ASSERT_TRUE(api->start("PROGRAM", 2));
    EXPECT_TRUE(api->send_vtx_program_data(data.data(), 6144, 0, false, 0, nullptr, true));
    // A second time text is set before end, so the log records separate start and end times.
    util_test::set_date_time_text("2026-12-12 10:05:00");
    api->end(true);
    const std::string log = read_file(log_path());
    const size_t at = log.find("\nProgram chain log:\n");
    ASSERT_NE(at, std::string::npos) << log;
    // Everything from the program-chain heading on must match the stored log file exactly.
    EXPECT_EQ(log.substr(at), read_file(fs::path(TARVIK_TEST_DATA_DIR) / "debug_log" / "program_chain.txt"));
    EXPECT_EQ(sink.bytes, data);
}

}  // namespace
