// The utility engine on a simulated FPGA: raw exchanges as the device's mailbox sees them, and its
// status texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "run_key.h"
#include "tarvik_do_sdm_util.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::TarvikTest;

constexpr u32 ID = 0x0362B0DD;

u32 header(u32 client, u32 id, u32 length, u32 code) { return client << 28 | id << 24 | length << 12 | code; }

class UtilOnDevice : public TarvikTest {
protected:
    UtilOnDevice() : fpga(chain.add_fpga(ID, DEV_FAMILY_BRISKWATER)) {}

    void SetUp() override {
        TarvikTest::SetUp();
        algo.reset(TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_UTIL, &chain.elements, 0,
                                                       chain.handle()));
        util = dynamic_cast<TARVIK_DO_SDM_UTIL*>(algo.get());
        ASSERT_NE(util, nullptr);
        ASSERT_TRUE(util->init());
        fpga.sdm.clear_log();
    }
    void TearDown() override {
        if (util) util->terminate(true);
        algo.reset();
        TarvikTest::TearDown();
    }

    bool exchange(const std::vector<u32>& command, std::vector<u32>& response) {
        u32* resp = nullptr;
        u32 count = 0;
        const bool r = util->send_packet(command.data(), u32(command.size()), resp, count);
        response.assign(resp, resp + count);
        delete[] resp;
        return r;
    }

    RUN_KEY_CHAIN chain;
    SIM_FPGA& fpga;
    std::unique_ptr<TARVIK> algo;
    TARVIK_DO_SDM_UTIL* util = nullptr;
};

TEST_F(UtilOnDevice, RawExchanges) {
    fpga.config.set_configured();
    std::vector<u32> response;
    ASSERT_TRUE(exchange({header(0, 0, 0, 0x10)}, response));
    EXPECT_EQ(response, (std::vector<u32>{header(0, 0, 1, 0), ID}));
    // Three words: the device assembled one command with two arguments.
    ASSERT_TRUE(exchange({header(0, 0, 2, 0x100), 0x10000, 3}, response));
    EXPECT_EQ(response.size(), 4u);
    ASSERT_EQ(fpga.sdm.log().size(), 2u);
    EXPECT_TRUE(fpga.sdm.log()[0].command.args.empty());
    EXPECT_EQ(fpga.sdm.log()[1].command.args, (std::vector<u32>{0x10000, 3}));
    EXPECT_TRUE(fpga.sdm.log()[1].rejected.empty());

    // An error code: false, the words returned.
    ASSERT_FALSE(exchange({header(0, 0, 1, 0x04), 7}, response));
    EXPECT_EQ(response, (std::vector<u32>{header(0, 0, 0, 4)}));

    // A stale response (another id) ahead of the real one: false with the stale words, no abort.
    fpga.sdm.faults.inject(SIM_SDM_FAULT_EXTRA_RESPONSE, 0, header(0, 5, 0, 0));
    EXPECT_FALSE(exchange({header(0, 0, 0, 0x10)}, response));
    EXPECT_EQ(response, std::vector<u32>{header(0, 5, 0, 0)});
}

TEST_F(UtilOnDevice, AnAnswerThatCameTooLateIsNoLaterCommandsAnswer) {
    fpga.config.set_configured();
    std::vector<u32> response;
    // GET_IDCODE is answered half a second after the exchange gave up on it, and the host asks
    // again after a pause: each later exchange gets the answer to its own command.
    fpga.sdm.faults.inject(SIM_SDM_FAULT_DELAY_RESPONSE, 0, 1500000);
    EXPECT_FALSE(exchange({header(0, 0, 0, 0x10)}, response));
    EXPECT_TRUE(response.empty());
    chain.sim.run_test_idle(6000000);
    for (u32 word : {0xABCD0001u, 0xABCD0002u}) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(exchange({header(0, 0, 1, 0x01), word}, response));
        EXPECT_EQ(response, (std::vector<u32>{header(0, 0, 1, 0), word}));
    }
}

TEST_F(UtilOnDevice, DeviceStatus) {
    std::string status;
    std::string error;
    // Boot ROM: the configuration status alone.
    ASSERT_TRUE(util->get_device_status("CONFIG", &status, &error));
    EXPECT_NE(status.find("Device is running in bootrom"), std::string::npos);
    EXPECT_EQ(fpga.sdm.count(0xCB), 0u);
    // Firmware: the PUF status after fourteen blanks.
    fpga.config.set_configured();
    fpga.status.set_puf_status(0x0503);
    ASSERT_TRUE(util->get_device_status("CONFIG", &status, &error));
    EXPECT_NE(status.find("Device is running in user mode"), std::string::npos);
    EXPECT_NE(status.find(std::string(14, ' ') + "Response of PUF_STATUS\n"), std::string::npos);
    EXPECT_NE(status.find("STATUS=PUF_ACTIVATION_FAILED, ERROR_BIT_RATE=5"), std::string::npos);
    ASSERT_TRUE(util->get_device_status("PR", &status, &error));
    EXPECT_NE(status.find("Response of RECONFIG_STATUS"), std::string::npos);
    fpga.status.set_rsu_status({0x100, 0, 0x200, 0, 0xF001D001, 0x1ACF0101, 0, 2});
    ASSERT_TRUE(util->get_device_status("RSU", &status, &error));
    EXPECT_NE(status.find("MAJOR_ERROR=BITSTREAM_ERROR, MINOR_ERROR=RSU_CMF_AUTH_ERR"), std::string::npos);
    EXPECT_FALSE(util->get_device_status("config", &status, &error));
    EXPECT_EQ(error, "Illegal type specified for device status.");
}

}  // namespace
