// What a device answers to fuse reads and writes is untrusted: here the response code, the number
// of words and the words themselves come from the input. Whatever they are, the key and fuse
// engine's blank check, program, verify and examine end, stay within their buffers, and report
// success only when every bank was read back whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "fuzz_sdm_answer.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "tarvik.h"
#include "tarvik_element.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    msg_test::set_console(false);
    msg_test::clear_posted();  // a posted message kept from run to run makes every run look like a leak
    INPUT in{data, size};
    SIM_CHAIN chain;
    chain.set_jtag_clock(1000000);
    SIM_FPGA fpga(chain, 0x0341A0DD, DEV_FAMILY_ORMELT);
    for (uint32_t code : {0x20u, 0x21u, 0x22u})
        fpga.sdm.set_handler(
            code,
            [&in](const SIM_SDM_COMMAND& c) {
                // A row read asks for its row count in words; writes answer with the header alone.
                return fuzz_sdm_answer(in, c.code == 0x20 && c.args.size() > 1 ? c.args[1] : 0, false, 80);
            },
            true);

    std::vector<TARVIK_ELEMENT*> elements{
        new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 0, TARVIK_JTAG_INFO(10, 0x0341A0DD, 0xFFFFFFFF), 0, 0, nullptr)};
    TARVIK_ELEMENT* const e = elements[0];
    // Two or three banks of up to 8 rows each, as the first bytes say.
    u8 rows[3][32] = {};
    u8 mask[3][32];
    const uint8_t layout = in.byte();
    const u32 banks = 2 + (layout & 1);
    for (u32 b = 0; b < banks; ++b) {
        const u32 row_count = 1 + (in.byte() & 7);
        for (u32 i = 0; i < 32; ++i) mask[b][i] = in.byte();
        TARVIK_FUSE_BANK_INFO bank(b, 8 * b, row_count, rows[b], mask[b]);
        bank.add_fuse_info(TARVIK_FUSE_INFO(b, 8 * b, row_count));
        e->add_fuse_bank_info(std::move(bank));
    }
    e->set_flags(TARVIK_DB_F_OP_BLANKCHECK | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY |
                 TARVIK_DB_F_OP_EXAMINE);

    const std::string key = (layout & 2) ? "ORMELT:NONVOL_FUSE:PROGRAM" : "ORMELT:VOL_FUSE:PROGRAM";
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, &elements, 0, &chain,
                                                            (layout & 2) ? TARVIK_ENGINE_TYPE_NONVOL_FUSE
                                                                         : TARVIK_ENGINE_TYPE_VOL_FUSE,
                                                            TARVIK_API_TYPE_PGM, nullptr, nullptr, 1000000, nullptr));
    if (!algo) std::abort();
    bool ok = algo->init();
    if (ok) ok = algo->execute();
    algo->terminate(ok);
    algo.reset();
    // A run that held read every bank back.
    if (ok)
        for (u32 b = 0; b < banks; ++b)
            if (!e->get_fuse_bank_info(b)->get_readback_bv()) std::abort();
    delete e;
    return 0;
}
