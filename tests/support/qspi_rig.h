// A QSPI engine run on a simulated flash behind the SDM's QSPI interface, for the engine's tests
// and benchmarks: the flash and its database record, an element holding a pseudo-random image
// with one blank 4 KiB block, and the engine on the hardware back-end with its mailbox answered by
// the device model (eval_api.h).
#pragma once
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "eval_api.h"
#include "prg_flashcat.h"
#include "sim_sdm_qspi.h"
#include "tarvik_do_sdm_qspi.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"

namespace qspi_rig {

constexpr u32 FLASH_ID = 0x14BA20;

// The engine with the evaluating back-end in place of the one the factory would attach.
class ENGINE : public TARVIK_DO_SDM_QSPI {
public:
    explicit ENGINE(std::vector<TARVIK_ELEMENT*>* elements)
        : TARVIK_DO_SDM_QSPI(elements, 0, nullptr, TARVIK_ENGINE_TYPE_SDM_QSPI, TARVIK_API_TYPE_PGM, nullptr, nullptr,
                             0, nullptr) {
        delete m_api;
        m_api = api = new EVAL_API(this);
    }
    EVAL_API* api = nullptr;
};

// A device with its flash, an element holding an image, and the run of one engine.
struct Rig {
    explicit Rig(u32 image_bytes = 0x40000, u32 start = 0, u32 flash_size = 1u << 20) : start(start) {
        const std::string name = "TEST_QSPI_" + std::to_string(flash_size >> 20) + "MB";
        flashcat_test::add_flash(10, name, flash_size, FLASH_ID, 0xFFFFFF);
        sdm.attach_flash(std::make_unique<SIM_QSPI_FLASH>(flash_size, 65536, 256, FLASH_ID));
        sdm.set_busy_time_us(50000);
        std::mt19937 gen(7);
        image.resize(start + image_bytes);
        for (size_t i = 0; i + 4 <= image.size(); i += 4) {
            const u32 w = gen();
            std::copy(reinterpret_cast<const u8*>(&w), reinterpret_cast<const u8*>(&w) + 4, image.begin() + i);
        }
        for (size_t i = image.size() & ~size_t(3); i < image.size(); ++i) image[i] = u8(gen());
        // A blank 4 KiB block that a conventional program leaves alone.
        if (image_bytes >= 0x6000) std::fill(image.begin() + start + 0x5000, image.begin() + start + 0x6000, 0xFF);
        if (start != 0) cfg_test::set("PGM_QSPI_BYTE_COUNT", std::to_string(image_bytes));
        element = new TARVIK_ELEMENT("dev0", 0x1000, 10, 0);
        desc = new TARVIK_FLASH_INFO_QSPI(name, flash_size, image.data(), u32(image.size()), start, 1);
        element->add_flash_info(desc);
        elements.push_back(element);
    }
    ~Rig() {
        engine.reset();
        for (auto* e : elements) delete e;
    }
    SIM_QSPI_FLASH& flash() { return *sdm.flash(); }

    // init, execute (when init held), terminate, as the host runs an algorithm.
    bool run(u32 flags) {
        element->set_flags(flags);
        make();
        bool ok = engine->init();
        if (ok) ok = engine->execute();
        engine->terminate(ok);
        return ok;
    }
    void make() {
        engine = std::make_unique<ENGINE>(&elements);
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
            if (e.code == SIM_SDM_QSPI::QSPI_WRITE && e.arg0 >= from && e.arg0 < to) ++n;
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

}  // namespace qspi_rig
