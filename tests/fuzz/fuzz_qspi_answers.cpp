// What a device answers to the QSPI commands is untrusted: here each answer is the simulated
// device's own, or as the input chooses none, an error code, one with words missing or added, or
// one with a bit flipped. Whatever they are, the QSPI engine's erase, blank check, program, verify
// and examine end and stay within their buffers, and a run that verified and held leaves the image
// in the flash.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "fuzz_input.h"
#include "prg_flashcat.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"

namespace {

constexpr uint32_t FLASH_SIZE = 1u << 16;
constexpr uint32_t FLASH_ID = 0x10BA20;

// The device's answer as the input changes it; shape 0 leaves it alone.
void change(INPUT& in, SIM_SDM_ANSWER& a) {
    const uint8_t shape = in.byte();
    switch (shape & 7) {
    case 1: a.answered = false; break;
    case 2: a = SIM_SDM_ANSWER{true, in.byte() & 0x7FFu, {}}; break;
    case 3: a.words.resize(a.words.size() - std::min<size_t>(a.words.size(), 1 + (shape >> 3))); break;
    case 4:
        for (uint32_t i = 0; i <= (shape >> 3); ++i) a.words.push_back(in.word());
        break;
    case 5:
        if (!a.words.empty()) a.words[in.byte() % a.words.size()] ^= 1u << (shape >> 3);
        break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    msg_test::set_console(false);
    msg_test::clear_posted();
    INPUT in{data, size};
    const uint8_t mode = in.byte();
    cfg_test::set("PGM_QSPI_FAST_VERIFY", (mode & 1) ? "1" : "0");
    cfg_test::set("PGM_QSPI_FAST_PROGRAM", (mode & 2) ? "1" : "0");
    const u32 flags_by_mode[] = {
        TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY, TARVIK_DB_F_OP_BLANKCHECK,
        TARVIK_DB_F_OP_VERIFY, TARVIK_DB_F_OP_EXAMINE};
    const u32 flags = flags_by_mode[(mode >> 2) & 3];

    SIM_CHAIN chain;
    chain.set_jtag_clock(1000000);
    SIM_FPGA fpga(chain, 0x0362B0DD, DEV_FAMILY_BRISKWATER);
    SIM_QSPI_FLASH& flash = fpga.insert_qspi_flash(std::make_unique<SIM_QSPI_FLASH>(FLASH_SIZE, 65536, 256, FLASH_ID));
    fpga.config.set_configured();
    SIM_SDM_QSPI* const qspi = &fpga.qspi;
    for (uint32_t code : SIM_SDM_QSPI::codes())
        fpga.sdm.set_handler(code, [qspi, &in](const SIM_SDM_COMMAND& c) {
            SIM_SDM_ANSWER a = qspi->handle(c.code, c.args);
            change(in, a);
            return a;
        });
    flashcat_test::add_flash(DEV_FAMILY_QSPI_FLASH, "FUZZ_QSPI_64KB", FLASH_SIZE, FLASH_ID, 0xFFFFFF);

    // An image of up to 2 KiB and a few bytes, any length; the flash holds it when only read.
    const u32 n = 1 + in.byte() * 8 + (in.byte() & 7);
    std::vector<u8> image(n);
    for (u32 i = 0; i < n; ++i) image[i] = u8(i * 37 + (mode >> 4));
    if ((flags & TARVIK_DB_F_OP_ERASE) == 0) flash.poke(0, image.data(), n);

    std::vector<TARVIK_ELEMENT*> elements{
        new TARVIK_ELEMENT(DEV_FAMILY_BRISKWATER, DEV_DEVICE_ENUM(0), TARVIK_JTAG_INFO(10, 0x0362B0DD, 0xFFFFFFFF), 0,
                           0, nullptr)};
    TARVIK_ELEMENT* const e = elements[0];
    e->add_flash_info(new TARVIK_FLASH_INFO_QSPI("FUZZ_QSPI_64KB", FLASH_SIZE, image.data(), n, 0, 1));
    e->set_flags(flags);
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object("BRISKWATER:SDM_QSPI:PROGRAM", &elements, 0, &chain,
                                                            TARVIK_ENGINE_TYPE_SDM_QSPI, TARVIK_API_TYPE_PGM, nullptr,
                                                            nullptr, 1000000, nullptr));
    if (!algo) std::abort();
    bool ok = algo->init();
    if (ok) ok = algo->execute();
    algo->terminate(ok);
    algo.reset();
    if (ok && (flags & TARVIK_DB_F_OP_VERIFY)) {
        std::vector<u8> held(n);
        flash.peek(0, held.data(), n);
        if (held != image) std::abort();
    }
    delete e;
    flashcat_test::remove_flash(DEV_FAMILY_QSPI_FLASH, "FUZZ_QSPI_64KB");
    return 0;
}
