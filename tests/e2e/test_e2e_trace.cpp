// The trace key on a simulated FPGA: the file it writes, read back, holds what the device holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_key.h"
#include "scratch_dir.h"
#include "tarvik_test.h"
#include "tarvik_trace_log_mgr.h"
#include "tarvik_util.h"

namespace {

using tarvik_test::ScratchDir;
using tarvik_test::TarvikTest;

constexpr u32 ID = 0x0362B0DD;

u32 header(u32 client, u32 id, u32 length, u32 code) { return client << 28 | id << 24 | length << 12 | code; }

class TraceKey : public TarvikTest {
protected:
    TraceKey() : fpga(chain.add_fpga(ID, DEV_FAMILY_BRISKWATER)) {
        chain.element(0).set_path(dir.file("device.trace"));
        fpga.set_usercode(0xCAFEF00D);
        fpga.set_subdeviceid(0x00000022);
        fpga.boot_status.set_value(0x00000013);
        fpga.config.set_chip_id(0x1122334455667788ull);
        fpga.config.set_device_identity({0xA1, 0xA2, 0xA3});
    }

    // Runs the key and reads the file back: the packets' types and payload words.
    bool run(std::vector<u32>& types, std::vector<std::vector<u32>>& payloads, RUN_KEY_RESULT* result = nullptr) {
        const RUN_KEY_RESULT r = run_key(chain, "BRISKWATER:TRACE:TRACE", 0);
        if (result) *result = r;
        types.clear();
        payloads.clear();
        TARVIK_TRACE_LOG_MGR reader;
        reader.set_src_path(dir.file("device.trace"));
        reader.set_dst_path(dir.file("dump.txt"));
        std::string error;
        if (!reader.parse(error)) return false;
        for (const auto& p : reader.get_packet_list()) {
            types.push_back(u32(p.get_type()));
            std::vector<u32> words;
            for (u32 i = 5; i + 4 <= p.get_size(); i += 4) words.push_back(TARVIK_UTIL::read_le32(p.get_data() + i));
            payloads.push_back(words);
        }
        return r.result;
    }

    ScratchDir dir;
    RUN_KEY_CHAIN chain;
    SIM_FPGA& fpga;
};

TEST_F(TraceKey, RecordsOfEachDeviceState) {
    std::vector<u32> types;
    std::vector<std::vector<u32>> payloads;

    // Boot ROM.
    ASSERT_TRUE(run(types, payloads));
    EXPECT_EQ(types, (std::vector<u32>{1, 5, 9, 6, 8, 3}));
    EXPECT_EQ(payloads[1], std::vector<u32>{ID});
    EXPECT_EQ(payloads[2], std::vector<u32>{0xCAFEF00D});
    EXPECT_EQ(payloads[3], std::vector<u32>{0x00000013});
    EXPECT_EQ(payloads[4], std::vector<u32>{0x00000022});
    EXPECT_EQ(payloads[5], (std::vector<u32>{header(0, 0, 1, 0), 0}));

    // Firmware on the die revision without identity and debug reads.
    fpga.config.set_configured();
    chain.element(0).set_flags(0x10000);
    ASSERT_TRUE(run(types, payloads));
    EXPECT_EQ(types, (std::vector<u32>{1, 5, 9, 6, 8, 3, 11}));
    EXPECT_EQ(payloads[6], (std::vector<u32>{header(0, 0, 2, 0), 0x55667788, 0x11223344}));

    // Firmware: every record, as the device answered.
    chain.element(0).set_flags(0);
    fpga.sdm.clear_log();
    ASSERT_TRUE(run(types, payloads));
    EXPECT_EQ(types, (std::vector<u32>{1, 5, 9, 6, 8, 3, 11, 10, 2, 4, 7}));
    const SIM_SDM_STATUS s = fpga.config.get_status();
    EXPECT_EQ(payloads[5], (std::vector<u32>{header(0, 0, 6, 0), s.state, s.version, s.pin_status, s.soft_function,
                                             s.error_location, s.error_details}));
    EXPECT_EQ(payloads[7], (std::vector<u32>{header(0, 0, 3, 0), 0xA1, 0xA2, 0xA3}));
    auto with_header = [](u32 n, std::vector<u32> words) {
        words.insert(words.begin(), header(0, 0, n, 0));
        return words;
    };
    EXPECT_EQ(payloads[8], with_header(12, fpga.trace.read(0x20000, 12)));
    EXPECT_EQ(payloads[9], with_header(800, fpga.trace.read(1, 800)));
    EXPECT_EQ(payloads[10], with_header(12, fpga.trace.read(0x10000, 12)));
    // Nothing but the flush and the reads went to the mailbox.
    EXPECT_EQ(fpga.sdm.count(0x04), 1u);
    EXPECT_EQ(fpga.sdm.count(0x100), 3u);
}

TEST_F(TraceKey, DroppedReadLeavesItsRecordOut) {
    fpga.config.set_configured();
    // The responses of the status read and the chip ID come first; the identity's is lost.
    fpga.sdm.faults.inject(SIM_SDM_FAULT_DROP_RESPONSE, 2);
    std::vector<u32> types;
    std::vector<std::vector<u32>> payloads;
    ASSERT_TRUE(run(types, payloads));
    EXPECT_EQ(types, (std::vector<u32>{1, 5, 9, 6, 8, 3, 11, 2, 4, 7}));
}

TEST_F(TraceKey, AnAnswerThatCameTooLateIsNoLaterRecord) {
    fpga.config.set_configured();
    fpga.config.set_device_identity({0xB1, 0xB2});
    // The status read is answered in time; the chip ID half a second after its read gave up.
    fpga.sdm.faults.inject(SIM_SDM_FAULT_DELAY_RESPONSE, 1, 1500000);
    std::vector<u32> types;
    std::vector<std::vector<u32>> payloads;
    ASSERT_TRUE(run(types, payloads));
    // The chip ID's record is left out; every later record holds its own read's answer.
    ASSERT_EQ(types, (std::vector<u32>{1, 5, 9, 6, 8, 3, 10, 2, 4, 7}));
    EXPECT_EQ(payloads[6], (std::vector<u32>{header(0, 0, 2, 0), 0xB1, 0xB2}));
    EXPECT_EQ(payloads[7].size(), 13u);
    EXPECT_EQ(payloads[8].size(), 801u);
    EXPECT_EQ(payloads[9].size(), 13u);
}

TEST_F(TraceKey, UnwritablePathFails) {
    chain.element(0).set_path(dir.file("no/such/dir/device.trace"));
    const RUN_KEY_RESULT r = run_key(chain, "BRISKWATER:TRACE:TRACE", 0);
    EXPECT_TRUE(r.created);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.posted, std::vector<std::string>{"E18952:Error status: Fail to open " +
                                                 dir.file("no/such/dir/device.trace") +
                                                 "/ETARVIK_DEVICE_ERROR"});
}

}  // namespace
