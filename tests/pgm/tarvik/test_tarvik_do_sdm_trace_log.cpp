// The trace engine on a back-end that carries its register scans and SDM reads to a scripted
// device: which records the file gets for each device state, what goes out on the mailbox, and
// that a failed read costs only its own record.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "scripted_api.h"
#include "tarvik.h"
#include "tarvik_do_sdm_trace_log.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"
#include "tarvik_trace_log_mgr.h"
#include "tarvik_util.h"

namespace {

using tarvik_test::ScratchDir;
using tarvik_test::TarvikTest;

// The scripted back-end with JTAG registers: an instruction scan selects one, the data scan after
// it captures its value.
class TRACE_API : public SCRIPTED_API {
public:
    std::map<u32, u32> registers;
    std::set<u32> failing_instructions;
    std::vector<std::string> scans;
    std::vector<u32> waits;

    bool wait_us(u32 us) override {
        waits.push_back(us);
        return true;
    }
    bool access_ir(u32 instruction_index, u32 reserved, u32 run_test) override {
        scans.push_back("ir " + std::to_string(instruction_index) + " " + std::to_string(reserved) + " " +
                        std::to_string(run_test));
        m_selected = instruction_index;
        return failing_instructions.count(instruction_index) == 0;
    }
    bool access_dr(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 n_bits, u32 run_test,
                   TARVIK_PARAM* capture_result) override {
        EXPECT_TRUE(update != nullptr && capture != nullptr);
        EXPECT_TRUE(expected == nullptr && mask == nullptr && capture_result == nullptr);
        EXPECT_TRUE(TARVIK_UTIL::is_all_zero(update, n_bits / 8));
        scans.push_back("dr " + std::to_string(n_bits) + " " + std::to_string(run_test));
        const u32 value = registers.count(m_selected) ? registers[m_selected] : 0;
        for (u32 i = 0; i < n_bits / 8; ++i) capture[i] = u8(value >> (8 * (i % 4)));
        return true;
    }

private:
    u32 m_selected = 0;
};

class ENGINE_ON_SCRIPT : public TARVIK_DO_SDM_TRACE_LOG {
public:
    ENGINE_ON_SCRIPT(std::vector<TARVIK_ELEMENT*>* elements, TRACE_API* api)
        : TARVIK_DO_SDM_TRACE_LOG(elements, 0, nullptr, TARVIK_ENGINE_TYPE_TRACE, TARVIK_API_TYPE_PGM, nullptr,
                                  nullptr, 0, nullptr) {
        delete m_api;
        m_api = api;
        api->bind(this);
    }
};

// The words a device answers, by command (header low bits and first argument).
struct DEVICE {
    std::vector<u32> config_status = {0x00001000, 0x10000000};
    std::vector<u32> chip_id = {0x00002000, 0x11223344, 0x55667788};
    std::vector<u32> identity = {0x00003000, 1, 2, 3};
    std::vector<u32> signature_hash = {0x00002000, 0xAAAA0001, 0xAAAA0002};
    std::vector<u32> cmf_trace = {0x00004000, 1, 100, 2, 200};
    std::vector<u32> pmf_trace = {0x00001000, 0x77};

    std::vector<u32> answer(const std::vector<u32>& command) const {
        const u32 code = command.at(0) & 0x7FF;
        if (code == 0x04) return config_status;
        if (code == 0x12) return chip_id;
        if (code == 0x500) return identity;
        // The debug read's code spills into the length field: tell the three apart by argument.
        if (code == (0x2100 & 0x7FF) && command.size() == 3) {
            if (command[1] == 0x20000) return signature_hash;
            if (command[1] == 1) return cmf_trace;
            if (command[1] == 0x10000) return pmf_trace;
        }
        ADD_FAILURE() << "unexpected command " << std::hex << command.at(0);
        return {};
    }
};

const std::vector<u32> FIRMWARE_STATUS = {0x00006000, 0x00000000, 0x00010203, 0x0000000C, 0x00000007, 0, 0};

class TraceEngine : public TarvikTest {
protected:
    TraceEngine() {
        m_elements.push_back(new TARVIK_ELEMENT("dev0", 0x1234, 10, 0));
        element()->set_path(dir.file("device.trace"));
    }
    ~TraceEngine() override {
        for (TARVIK_ELEMENT* e : m_elements) delete e;
    }
    TARVIK_ELEMENT* element() { return m_elements[0]; }

    // init, execute and terminate on a fresh engine; the records stay in `records`.
    bool run(bool init_ok = true) {
        TRACE_API* api = new TRACE_API;
        api->registers = {{3, 0x0234A0DD}, {4, 0xCAFEF00D}, {56, 0x00000013}, {55, 0x00000101}};
        api->failing_instructions = failing;
        api->flush_result = init_ok;
        api->device = [this](const std::vector<u32>& command) {
            return silent.count(command.at(0) & 0x7FF) ? std::vector<u32>() : device.answer(command);
        };
        ENGINE_ON_SCRIPT engine(&m_elements, api);
        bool r = engine.init();
        if (r) r = engine.execute();
        engine.terminate(r);
        record = api->record;
        scans = api->scans;
        waits = api->waits;
        records.clear();
        for (const auto& p : engine.get_trace_log().get_packet_list()) {
            std::vector<u8> payload(p.get_data() + 5, p.get_data() + p.get_size());
            records.emplace_back(u32(p.get_type()), payload);
        }
        return r;
    }

    static std::vector<u8> bytes(const std::vector<u32>& words) {
        std::vector<u8> b;
        for (u32 w : words)
            for (int i = 0; i < 4; ++i) b.push_back(u8(w >> (8 * i)));
        return b;
    }
    static std::vector<u8> text(const std::string& s) { return std::vector<u8>(s.c_str(), s.c_str() + s.size() + 1); }

    std::vector<std::pair<u32, std::vector<u8>>> expected_records(size_t count) const {
        std::vector<std::pair<u32, std::vector<u8>>> all = {
            {1, text("Korvel Programmer Version 1.0.0 Build 1")},
            {5, bytes({0x0234A0DD})},
            {9, bytes({0xCAFEF00D})},
            {6, bytes({0x00000013})},
            {8, bytes({0x00000101})},
            {3, bytes(device.config_status)},
            {11, bytes(device.chip_id)},
            {10, bytes(device.identity)},
            {2, bytes(device.signature_hash)},
            {4, bytes(device.cmf_trace)},
            {7, bytes(device.pmf_trace)},
        };
        all.resize(count);
        return all;
    }

    ScratchDir dir;
    std::vector<TARVIK_ELEMENT*> m_elements;
    DEVICE device;
    std::set<u32> failing;
    std::set<u32> silent;  // command codes the device does not answer
    SCRIPTED_RECORD record;
    std::vector<std::string> scans;
    std::vector<u32> waits;
    std::vector<std::pair<u32, std::vector<u8>>> records;
};

TEST_F(TraceEngine, RecordsFollowTheDeviceState) {
    // Boot ROM: the status read answers with at most one word.
    ASSERT_TRUE(run());
    EXPECT_EQ(records, expected_records(6));
    EXPECT_EQ(scans, (std::vector<std::string>{"ir 3 0 8", "dr 32 16", "ir 4 0 8", "dr 32 16", "ir 56 0 8", "dr 32 16",
                                               "ir 55 0 8", "dr 32 16"}));
    EXPECT_EQ(record.actions, (std::vector<std::string>{"start SDM_TRACE_LOG", "end true"}));
    EXPECT_TRUE(record.messages.empty());

    // Firmware on the die revision without identity and debug reads.
    device.config_status = FIRMWARE_STATUS;
    element()->set_flags(0x10000);
    ASSERT_TRUE(run());
    EXPECT_EQ(records, expected_records(7));

    // Firmware: everything, the payloads as the device answered.
    element()->set_flags(0);
    ASSERT_TRUE(run());
    EXPECT_EQ(records, expected_records(11));

    // Each read is one command with its arguments, any OK answer matching whatever its length.
    const std::vector<std::vector<u32>> commands = {
        {TARVIK_SDM_COMMAND::make_header(0, 0, 0, 0x04)},
        {TARVIK_SDM_COMMAND::make_header(0, 0, 0, 0x12)},
        {TARVIK_SDM_COMMAND::make_header(0, 0, 0, 0x500)},
        {TARVIK_SDM_COMMAND::make_header(0, 0, 2, 0x2100), 0x20000, 12},
        {TARVIK_SDM_COMMAND::make_header(0, 0, 2, 0x2100), 1, 800},
        {TARVIK_SDM_COMMAND::make_header(0, 0, 2, 0x2100), 0x10000, 12},
    };
    ASSERT_EQ(record.packets.size(), commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& p = record.packets[i];
        EXPECT_EQ(p.commands, std::vector<std::vector<u32>>{commands[i]}) << i;
        EXPECT_EQ(p.expected, std::vector<std::vector<u32>>{{0}}) << i;
        EXPECT_EQ(p.expected_masks, std::vector<std::vector<u32>>{{TARVIK_SDM_RESPONSE::get_header_mask(true)}}) << i;
        EXPECT_EQ(p.timeout_us, 1000000u);
        EXPECT_TRUE(p.captured);
    }

    // The file holds the same records.
    TARVIK_TRACE_LOG_MGR reader;
    reader.set_src_path(dir.file("device.trace"));
    reader.set_dst_path(dir.file("dump.txt"));
    std::string error;
    ASSERT_TRUE(reader.parse(error)) << error;
    ASSERT_EQ(reader.get_packet_list().size(), 11u);
    EXPECT_EQ(u32(reader.get_packet_list()[9].get_type()), 4u);
}

TEST_F(TraceEngine, FailedReadsLeaveOnlyTheirRecordsOut) {
    device.config_status = FIRMWARE_STATUS;
    failing = {4};          // USERCODE
    silent = {0x12};        // GET_CHIPID
    device.identity = {0x00001004, 9};  // an error answer does not match
    ASSERT_TRUE(run());
    std::vector<u32> types;
    for (const auto& r : records) types.push_back(r.first);
    EXPECT_EQ(types, (std::vector<u32>{1, 5, 6, 8, 3, 2, 4, 7}));
    EXPECT_TRUE(record.messages.empty());
    // Each failed SDM read gives a late answer its time-out once more.
    EXPECT_EQ(waits, (std::vector<u32>{1000000, 1000000}));

    // A status read that fails counts as the boot ROM: nothing after it is asked.
    silent = {0x04};
    ASSERT_TRUE(run());
    types.clear();
    for (const auto& r : records) types.push_back(r.first);
    EXPECT_EQ(types, (std::vector<u32>{1, 5, 6, 8}));
    EXPECT_EQ(record.packets.size(), 1u);
}

TEST_F(TraceEngine, UnwritablePathAndFailedSync) {
    element()->set_path(dir.file("no/such/dir/device.trace"));
    EXPECT_FALSE(run());
    EXPECT_EQ(record.messages, std::vector<u32>{18952});
    EXPECT_EQ(record.actions, (std::vector<std::string>{"start SDM_TRACE_LOG", "end false"}));

    element()->set_path(dir.file("device.trace"));
    EXPECT_FALSE(run(false));
    EXPECT_EQ(record.messages, std::vector<u32>{18952});
    EXPECT_TRUE(scans.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("device.trace")));
}

TEST_F(TraceEngine, BrokenCalls) {
    for (TARVIK_API_TYPE type : {TARVIK_API_TYPE_JAM, TARVIK_API_TYPE_SVF}) {
        EXPECT_INTERNAL_ERROR(TARVIK_DO_SDM_TRACE_LOG(&m_elements, 0, nullptr, TARVIK_ENGINE_TYPE_TRACE, type, nullptr,
                                                      nullptr, 0, nullptr),
                              "api_type == TARVIK_API_TYPE_PGM");
    }
    TRACE_API* api = new TRACE_API;
    ENGINE_ON_SCRIPT engine(&m_elements, api);
    EXPECT_INTERNAL_ERROR(engine.do_func("anything", {}), "SDM_TRACE_LOG does not support any call back function");
    element()->set_path("");
    EXPECT_INTERNAL_ERROR(engine.execute(), "element->get_path().size() > 0");
    engine.set_device_index(1);
    EXPECT_INTERNAL_ERROR(engine.execute(), "element");
}

}  // namespace
