// The utility engine on a back-end that carries each exchange to a scripted device: the words that
// go out with their control values, the words that come back whatever their number, and the
// status texts built from them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scripted_api.h"
#include "tarvik.h"
#include "tarvik_do_sdm_util.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_sdm_response_decoder.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::TarvikTest;

// The scripted back-end, noting each command word's control value, and able to put a stale
// response ahead of the device's answer.
class UTIL_API : public SCRIPTED_API {
public:
    std::vector<std::vector<u32>> controls;
    std::vector<u32> stale;

    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                     bool keep) override {
        std::vector<u32> ctrl;
        for (const TARVIK_SDM_COMMAND& c : *pl.at(1)->get_commands()->get_cmd_list())
            for (const TARVIK_SDM_WORD_ENTRY& w : *c.get_words()) ctrl.push_back(w.ctrl);
        controls.push_back(ctrl);
        bool r = SCRIPTED_API::send_packet(pl, capture_resps, capture_result, keep);
        if (!stale.empty()) {
            std::vector<TARVIK_SDM_SCAN_WORD> words;
            for (u32 w : stale) words.emplace_back(w, true, false, 0xFFFFFFFF);
            TARVIK_SDM_RESPONSE old;
            old.set_words(&words);
            auto* list = capture_resps->get_responses()->get_resp_list();
            list->insert(list->begin(), old);
            r = false;
        }
        return r;
    }
};

class ENGINE_ON_SCRIPT : public TARVIK_DO_SDM_UTIL {
public:
    ENGINE_ON_SCRIPT(std::vector<TARVIK_ELEMENT*>* elements, UTIL_API* api)
        : TARVIK_DO_SDM_UTIL(elements, 0, nullptr, TARVIK_ENGINE_TYPE_SDM_UTIL, TARVIK_API_TYPE_PGM, nullptr, nullptr,
                             0, nullptr) {
        delete m_api;
        m_api = api;
        api->bind(this);
    }
};

const std::vector<u32> USER_MODE_STATUS = {0x00006000, 0x00000000, 0x00010203, 0x0000000C, 0x00000007, 0, 0};
const std::vector<u32> PUF_STATUS = {0x00001000, 0x00000300};

class UtilEngine : public TarvikTest {
protected:
    UtilEngine() {
        m_elements.push_back(new TARVIK_ELEMENT("dev0", 0x1234, 10, 0));
        api = new UTIL_API;
        api->device = [this](const std::vector<u32>& command) {
            commands.push_back(command);
            const u32 code = command.at(0) & 0x7FF;
            return answers.count(code) ? answers[code] : std::vector<u32>();
        };
        engine.reset(new ENGINE_ON_SCRIPT(&m_elements, api));
    }
    ~UtilEngine() override {
        engine.reset();
        for (TARVIK_ELEMENT* e : m_elements) delete e;
    }

    // One exchange; the words that came back.
    bool exchange(const std::vector<u32>& command, std::vector<u32>& response) {
        u32* resp = reinterpret_cast<u32*>(1);
        u32 count = 99;
        const bool r = engine->send_packet(command.data(), u32(command.size()), resp, count);
        std::unique_ptr<u32[]> owned(resp);
        response.assign(resp, resp + count);
        if (count == 0) {
            EXPECT_EQ(resp, nullptr);
        }
        return r;
    }

    static std::string decoded(u32 code, const std::vector<u32>& words) {
        std::vector<u8> b;
        for (u32 w : words)
            for (int i = 0; i < 4; ++i) b.push_back(u8(w >> (8 * i)));
        bool generic = false;
        return TARVIK_SDM_RESPONSE_DECODER::decode(code, b.data(), u32(b.size()), &generic);
    }

    std::vector<TARVIK_ELEMENT*> m_elements;
    std::map<u32, std::vector<u32>> answers;
    std::vector<std::vector<u32>> commands;
    UTIL_API* api = nullptr;
    std::unique_ptr<TARVIK_DO_SDM_UTIL> engine;
};

TEST_F(UtilEngine, RawExchanges) {
    answers[0x10] = {0x00001000, 0x0234A0DD};
    answers[0x33] = {TARVIK_SDM_COMMAND::make_header(5, 3, 3, 0), 1, 2, 3};
    answers[0x77] = {0x00001001, 0xBAD};
    std::vector<u32> response;

    // One word goes out as the last; more words as more, more, last. The expected header takes
    // the command's client and id, code OK, length free.
    ASSERT_TRUE(exchange({0x00000010}, response));
    EXPECT_EQ(response, (std::vector<u32>{0x00001000, 0x0234A0DD}));
    const u32 header = TARVIK_SDM_COMMAND::make_header(5, 3, 2, 0x33);
    ASSERT_TRUE(exchange({header, 0xA, 0xB}, response));  // a response of another length matches
    EXPECT_EQ(response, (std::vector<u32>{TARVIK_SDM_COMMAND::make_header(5, 3, 3, 0), 1, 2, 3}));
    EXPECT_EQ(api->controls, (std::vector<std::vector<u32>>{{2}, {1, 1, 2}}));
    ASSERT_EQ(api->record.packets.size(), 2u);
    EXPECT_EQ(api->record.packets[1].commands, (std::vector<std::vector<u32>>{{header, 0xA, 0xB}}));
    EXPECT_EQ(api->record.packets[1].expected,
              (std::vector<std::vector<u32>>{{TARVIK_SDM_COMMAND::make_header(5, 3, 0, 0)}}));
    EXPECT_EQ(api->record.packets[1].timeout_us, 1000000u);

    // An error code fails the exchange; its words still come back.
    EXPECT_FALSE(exchange({0x00000077}, response));
    EXPECT_EQ(response, (std::vector<u32>{0x00001001, 0xBAD}));
    // Silence: nothing comes back.
    EXPECT_FALSE(exchange({0x00000055}, response));
    EXPECT_TRUE(response.empty());
    // A stale response ahead of the answer: the first comes back and the exchange failed.
    api->stale = {0x00002000, 7, 8};
    EXPECT_FALSE(exchange({0x00000010}, response));
    EXPECT_EQ(response, (std::vector<u32>{0x00002000, 7, 8}));
    // A response FIFO that cannot be emptied first: nothing is sent, nothing comes back.
    api->flush_result = false;
    commands.clear();
    EXPECT_FALSE(exchange({0x00000010}, response));
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(response.empty());
}

TEST_F(UtilEngine, DeviceStatusByName) {
    std::string status;
    std::string error;

    // Boot ROM: the configuration status alone.
    answers[0x04] = {0x00001000, 0x10000000};
    answers[0xCB] = PUF_STATUS;
    ASSERT_TRUE(engine->get_device_status("CONFIG", &status, &error));
    EXPECT_EQ(status, decoded(0x04, answers[0x04]));
    EXPECT_EQ(commands.size(), 1u);

    // Firmware: the PUF status follows after fourteen blanks; its command has one argument.
    answers[0x04] = USER_MODE_STATUS;
    commands.clear();
    ASSERT_TRUE(engine->get_device_status("CONFIG", &status, &error));
    EXPECT_EQ(status, decoded(0x04, USER_MODE_STATUS) + std::string(14, ' ') + decoded(0xCB, PUF_STATUS));
    EXPECT_EQ(commands, (std::vector<std::vector<u32>>{{0x00000004}, {0x000010CB, 1}}));
    // A PUF status that is not enrolled adds nothing after the blanks, and only the first
    // command decides the result.
    answers[0xCB] = {0x00001000, 0x00000001};
    ASSERT_TRUE(engine->get_device_status("CONFIG", &status, &error));
    EXPECT_EQ(status, decoded(0x04, USER_MODE_STATUS) + std::string(14, ' '));
    answers.erase(0xCB);
    ASSERT_TRUE(engine->get_device_status("CONFIG", &status, &error));

    answers[0x09] = {0x00001000, 0x10000000};
    ASSERT_TRUE(engine->get_device_status("PR", &status, &error));
    EXPECT_EQ(status, "Response of RECONFIG_STATUS\n\t\tDevice is running in bootrom\n\t\t00001000  \n\t\t10000000  \n");
    // A device outside partial reconfiguration answers with an error code: no status.
    answers[0x09] = {0x00000003};
    EXPECT_FALSE(engine->get_device_status("PR", &status, &error));
    EXPECT_EQ(status, "");
    answers[0x5B] = {0x00001000, 0};
    ASSERT_TRUE(engine->get_device_status("RSU", &status, &error));
    EXPECT_EQ(status, decoded(0x5B, answers[0x5B]));
    EXPECT_NE(status.find("Device is running in bootrom or RSU is not enabled"), std::string::npos);

    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(engine->get_device_status("config", &status, &error));
    EXPECT_EQ(error, "Illegal type specified for device status.");
    EXPECT_EQ(status, "");
    EXPECT_FALSE(engine->get_device_status("RSU ", &status));

    // A status the device does not give: false, the text empty.
    answers.erase(0x5B);
    EXPECT_FALSE(engine->get_device_status("RSU", &status, &error));
    EXPECT_EQ(status, "");
}

TEST_F(UtilEngine, PollingDoesNotGrowTheMetadata) {
    answers[0x04] = USER_MODE_STATUS;
    answers[0xCB] = PUF_STATUS;
    std::string status;
    ASSERT_TRUE(engine->get_device_status("CONFIG", &status));
    const size_t params = engine->get_info()->get_param_list().size();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(engine->get_device_status("CONFIG", &status));
    EXPECT_EQ(engine->get_info()->get_param_list().size(), params);
}

TEST_F(UtilEngine, InitAndBrokenCalls) {
    api->flush_result = false;
    EXPECT_FALSE(engine->init());
    EXPECT_EQ(api->record.messages, std::vector<u32>{18952});
    api->flush_result = true;
    EXPECT_TRUE(engine->init());
    engine->terminate(true);
    EXPECT_EQ(api->record.actions, (std::vector<std::string>{"start SDM_UTIL", "start SDM_UTIL", "end true"}));

    EXPECT_INTERNAL_ERROR(engine->execute(), "SHOULDN'T USE THIS FUNCTION IN SDM UTIL ENGINE");
    EXPECT_INTERNAL_ERROR(engine->do_func("x", {}), "SHOULDN'T USE THIS FUNCTION IN SDM UTIL ENGINE");
    u32* resp = nullptr;
    u32 count = 0;
    const u32 word = 4;
    EXPECT_INTERNAL_ERROR(engine->send_packet(&word, 0, resp, count), "cmdBuf && cmdBuf_size_in_word > 0");
    bool generic = false;
    EXPECT_INTERNAL_ERROR(engine->decode_response(4, &word, 0, generic), "respBuf && respBuf_size_in_word > 0");
    std::string engine_status;
    EXPECT_INTERNAL_ERROR(engine->get_device_status("", &engine_status), "!status_type.empty()");
    EXPECT_INTERNAL_ERROR(engine->get_device_status("CONFIG", nullptr), "device_status");

    // The decoder's view of a raw response, with its generic flag.
    const u32 rsu[] = {0x00001000, 0};
    EXPECT_NE(engine->decode_response(0x5B, rsu, 2, generic).find("bootrom or RSU is not enabled"), std::string::npos);
    EXPECT_FALSE(generic);
    EXPECT_EQ(engine->decode_response(0x10, rsu, 2, generic),
              "Response of GET_IDCODE\n\t\t00001000  RESPONSE_CODE=OK, LENGTH=1\n\t\t00000000  \n");
    EXPECT_TRUE(generic);
}

}  // namespace
