// The SDM QSPI engine against a simulated flash behind the SDM's QSPI interface: what the flash
// holds afterwards, what the user is told, and what did not happen after a failure.
#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "drv_partdb.h"
#include "eval_api.h"
#include "prg_flashcat.h"
#include "sim_sdm_qspi.h"
#include "tarvik_do_sdm_qspi.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_test.h"

namespace {

using Q = SIM_SDM_QSPI;

constexpr u32 FLASH_SIZE = 1u << 20;
constexpr u32 FLASH_ID = 0x14BA20;
constexpr u32 OP_ALL = TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_BLANKCHECK | TARVIK_DB_F_OP_PROGRAM |
                       TARVIK_DB_F_OP_VERIFY | TARVIK_DB_F_OP_EXAMINE;

const bool reset_databases = tarvik_test::add_reset([] {
    flashcat_test::reset();
    partdb_test::reset();
});

// The engine with the evaluating back-end in place of the one the factory would attach.
class ENGINE : public TARVIK_DO_SDM_QSPI {
public:
    ENGINE(std::vector<TARVIK_ELEMENT*>* elements, u32 api_type)
        : TARVIK_DO_SDM_QSPI(elements, 0, nullptr, TARVIK_ENGINE_TYPE_SDM_QSPI, TARVIK_API_TYPE_PGM, nullptr, nullptr,
                             0, nullptr) {
        delete m_api;
        m_api = api = new EVAL_API(this, api_type);
    }
    EVAL_API* api = nullptr;
};

// A device with its flash, an element holding an image, and the run of one engine.
struct Rig {
    explicit Rig(u32 image_bytes = 0x40000, u32 start = 0) : start(start) {
        flashcat_test::add_flash(10, "TEST_QSPI_1MB", FLASH_SIZE, FLASH_ID, 0xFFFFFF);
        sdm.attach_flash(std::make_unique<SIM_QSPI_FLASH>(FLASH_SIZE, 65536, 256, FLASH_ID));
        sdm.set_busy_time_us(50000);
        std::mt19937 gen(7);
        image.resize(start + image_bytes);
        for (auto& b : image) b = u8(gen());
        // A blank 4 KiB block that a conventional program leaves alone.
        if (image_bytes >= 0x6000) std::fill(image.begin() + start + 0x5000, image.begin() + start + 0x6000, 0xFF);
        if (start != 0) cfg_test::set("PGM_QSPI_BYTE_COUNT", std::to_string(image_bytes));
        element = new TARVIK_ELEMENT("dev0", 0x1000, 10, 0);
        desc = new TARVIK_FLASH_INFO_QSPI("TEST_QSPI_1MB", FLASH_SIZE, image.data(), u32(image.size()), start, 1);
        element->add_flash_info(desc);
        elements.push_back(element);
    }
    ~Rig() {
        engine.reset();
        for (auto* e : elements) delete e;
    }
    SIM_QSPI_FLASH& flash() { return *sdm.flash(); }

    // init, execute (when init held), terminate, as the host runs an algorithm.
    bool run(u32 flags, u32 api_type = TARVIK_API_TYPE_PGM) {
        element->set_flags(flags);
        make(api_type);
        bool ok = engine->init();
        if (ok) ok = engine->execute();
        engine->terminate(ok);
        return ok;
    }
    void make(u32 api_type = TARVIK_API_TYPE_PGM) {
        engine = std::make_unique<ENGINE>(&elements, api_type);
        EVAL_API* api = engine->api;
        api->sdm = [this, api](u32 code, const std::vector<u32>& args) {
            sdm_now = &api->now_us;
            return sdm.handle(code, args);
        };
        api->program_data = [this](const u8* data, u32 n) { return sdm.stream_data(data, n); };
        sdm.set_clock([this] { return sdm_now ? *sdm_now : 0; });
    }
    std::vector<u8> flash_bytes(u32 address, u32 n) {
        std::vector<u8> out(n);
        flash().peek(address, out.data(), n);
        return out;
    }
    std::vector<u8> image_part() const { return std::vector<u8>(image.begin() + start, image.end()); }
    size_t writes_in(u32 from, u32 to) const {
        size_t n = 0;
        for (const auto& e : sdm.log())
            if (e.code == Q::QSPI_WRITE && e.arg0 >= from && e.arg0 < to) ++n;
        return n;
    }

    u32 start;
    SIM_SDM_QSPI sdm;
    u64* sdm_now = nullptr;
    std::vector<u8> image;
    TARVIK_ELEMENT* element = nullptr;
    TARVIK_FLASH_INFO_QSPI* desc = nullptr;
    std::vector<TARVIK_ELEMENT*> elements;
    std::unique_ptr<ENGINE> engine;
};

// Posted messages of one level, as "id:text" lines.
std::vector<std::string> posted(MSG_LEVEL level) {
    std::vector<std::string> out;
    for (const auto& m : msg_test::posted())
        if (m.level == level) out.push_back(std::to_string(m.id) + ":" + m.text);
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

class QspiEngine : public tarvik_test::TarvikTest {};

TEST_F(QspiEngine, ProgramsVerifiesAndExaminesEveryWay) {
    for (bool fast_program : {true, false}) {
        for (bool fast_verify : {true, false}) {
            for (u32 start : {0u, 0x20000u}) {
                SCOPED_TRACE(std::string("fast program ") + (fast_program ? "on" : "off") + ", fast verify " +
                             (fast_verify ? "on" : "off") + ", start " + std::to_string(start));
                tarvik_test::reset_all();
                cfg_test::set("PGM_QSPI_FAST_PROGRAM", fast_program ? "1" : "0");
                cfg_test::set("PGM_QSPI_FAST_VERIFY", fast_verify ? "1" : "0");
                Rig rig(0x40000, start);
                // Whatever the flash held before is gone.
                std::vector<u8> junk(FLASH_SIZE, 0x00);
                rig.flash().poke(0, junk.data(), FLASH_SIZE);
                ASSERT_TRUE(rig.run(OP_ALL));
                EXPECT_EQ(rig.flash_bytes(start, 0x40000), rig.image_part());
                // Nothing outside the image's sectors was touched.
                EXPECT_EQ(rig.flash_bytes(start + 0x40000, 0x10000), std::vector<u8>(0x10000, 0x00));
                if (start != 0) EXPECT_EQ(rig.flash_bytes(0, start), std::vector<u8>(start, 0x00));
                EXPECT_EQ(rig.writes_in(start + 0x5000, start + 0x6000), 0u);
                EXPECT_EQ(rig.sdm.count(Q::QSPI_WRITE_FAST), fast_program ? 1u : 0u);
                EXPECT_EQ(rig.sdm.count(Q::QSPI_READ_SHA512) > 0, fast_verify);
                ASSERT_TRUE(rig.desc->owns_bv());
                EXPECT_EQ(std::vector<u8>(rig.desc->get_bv() + start, rig.desc->get_bv() + start + 0x40000),
                          rig.image_part());
                EXPECT_TRUE(posted(MSG_LEVEL_ERROR).empty()) << tarvik_test::posted_summary();
                EXPECT_EQ(posted(MSG_LEVEL_INFO),
                          (std::vector<std::string>{"19094:Erasing flash 1 at device index 1/ITARVIK_PERFORMING_ERASE",
                                                    "19095:Blank-checking flash 1 at device index 1/ITARVIK_PERFORMING_BLANK_CHECK",
                                                    "19096:Programming flash 1 at device index 1/ITARVIK_PERFORMING_PROGRAM",
                                                    "19097:Verifying flash 1 at device index 1/ITARVIK_PERFORMING_VERIFY",
                                                    "19098:Examining flash 1 at device index 1/ITARVIK_PERFORMING_EXAMINE"}))
                    << tarvik_test::posted_summary();
                EXPECT_FALSE(rig.sdm.is_open());
                EXPECT_TRUE(rig.engine->api->end_result);
            }
        }
    }
}

}  // namespace
