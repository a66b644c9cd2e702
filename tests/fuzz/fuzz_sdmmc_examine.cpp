// A card's first sector and what it answers about itself are untrusted: examine on a simulated
// card whose sector 0, card-information length and erase group come from the input must end
// without an internal error, read nothing outside the card, and leave the element's descriptor
// with data for exactly the partitions it lists.
//   input: [0, 512) sector 0; [512] card-information words (mod 10); [513] fix the table's
//   checksum when odd (so the entry parser is reached often).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cmx_messages.h"
#include "prg_flashcat.h"
#include "prg_shared.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "sim_sdm_sdmmc.h"
#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"

namespace {
constexpr uint64_t CARD_BYTES = 1u << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<u8> sector(512, 0);
    std::memcpy(sector.data(), data, size < 512 ? size : 512);
    const u32 length = u32(sector[4]) | u32(sector[5]) << 8;
    if (size > 513 && (data[513] & 1) && length % 16 == 0 && 12 + length <= 512) {
        const u32 crc = PRG_SHARED::lsb_calculate_crc32(sector.data(), 0, 8 * length + 64, 0x80000000, 0xC8DF352F,
                                                        false, true);
        for (int i = 0; i < 4; ++i) sector[8 + length + i] = u8(crc >> (8 * i));
    }
    msg_test::set_console(false);
    msg_test::clear_posted();
    flashcat_test::add_flash(53, "FUZZ_CARD_1MB", CARD_BYTES, 0, 0);

    SIM_CHAIN chain;
    chain.set_jtag_clock(1000000);
    SIM_FPGA fpga(chain, 0x0362B0DD, DEV_FAMILY_BRISKWATER);
    fpga.config.set_configured();
    SIM_SDM_SDMMC& card = fpga.sdm.add_family(std::make_unique<SIM_SDM_SDMMC>(fpga.receiver));
    card.insert_card(SIM_SDM_SDMMC::CARD_SD, CARD_BYTES);
    if (size > 512) card.short_card_info(data[512] % 10);
    card.poke(0, sector.data(), sector.size());

    std::vector<TARVIK_ELEMENT*> elements{
        new TARVIK_ELEMENT(DEV_FAMILY_BRISKWATER, DEV_DEVICE_ENUM(0), TARVIK_JTAG_INFO(10, 0x0362B0DD, 0xFFFFFFFF), 0, 0,
                           nullptr)};
    u8 table[512] = {};
    auto* desc = new TARVIK_FLASH_INFO_SDMMC("FUZZ_CARD_1MB", CARD_BYTES, nullptr, 0);
    desc->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(table, 0, 512));
    elements[0]->add_flash_info(desc);
    elements[0]->set_flags(TARVIK_DB_F_OP_EXAMINE | TARVIK_DB_F_DEV_QV5REVA);
    {
        std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object("BRISKWATER:SDM_SDMMC:EXAMINE", &elements, 0, &chain,
                                                                TARVIK_ENGINE_TYPE_SDM_SDMMC, TARVIK_API_TYPE_PGM,
                                                                nullptr, nullptr, 1000000, nullptr));
        if (!algo) std::abort();
        const bool ok = algo->init() && algo->execute();
        algo->terminate(ok);
        if (ok) {
            // Every partition examined lies on the card and its data is the card's.
            for (u32 i = 0; i < desc->get_partition_count(); ++i) {
                const TARVIK_FLASH_PARTITION_INFO* p = desc->get_flash_partition_info(i);
                if (p->get_address() + p->get_size() > CARD_BYTES) std::abort();
                if (p->get_size() != 0 && !p->get_bv()) std::abort();
                if (p->get_size() != 0 && card.peek(p->get_address(), p->get_size()) !=
                                              std::vector<u8>(p->get_bv(), p->get_bv() + p->get_size()))
                    std::abort();
            }
        }
    }
    if (card.is_open()) std::abort();
    for (TARVIK_ELEMENT* e : elements) delete e;
    return 0;
}
