// What a device answers to certificate and PUF commands is untrusted: here the response code, the
// number of words and the words themselves come from the input. Whatever they are, the certificate
// and PUF engines end, stay within their buffers, store a read-back of exactly the promised size
// only on success, and add packets only for answers that came.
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
    if (size > 8192) return 0;
    msg_test::set_console(false);
    msg_test::clear_posted();  // a posted message kept from run to run makes every run look like a leak
    INPUT in{data, size};
    SIM_CHAIN chain;
    chain.set_jtag_clock(1000000);
    SIM_FPGA fpga(chain, 0x0341A0DD, DEV_FAMILY_ORMELT);
    fpga.config.set_configured();
    const struct {
        uint32_t code;
        uint32_t words;
    } commands[] = {{0x0B, 31}, {0xCD, 8}, {0x12, 2}, {0x500, 8}, {0xC9, 561}};
    for (const auto& c : commands)
        fpga.sdm.set_handler(c.code, [&in, c](const SIM_SDM_COMMAND&) { return fuzz_sdm_answer(in, c.words, true); });

    std::vector<TARVIK_ELEMENT*> elements{
        new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 0, TARVIK_JTAG_INFO(10, 0x0341A0DD, 0xFFFFFFFF), 0, 0, nullptr)};
    TARVIK_ELEMENT* const e = elements[0];
    u8 certificate[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    e->set_bv(certificate);
    e->set_bv_size(sizeof certificate);
    TARVIK_PUF_INFO puf(2);
    puf.set_bv(new u8[16](), 16);
    e->set_puf_info(std::move(puf));

    static const struct {
        const char* key;
        TARVIK_ENGINE_TYPE type;
        u32 flags;
        u32 readback;
    } keys[] = {
        {"ORMELT:COMPACT_CERT:PROGRAM", TARVIK_ENGINE_TYPE_COMPACT_CERT, TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_EXAMINE, 0},
        {"ORMELT:HPS_CERT:EXAMINE", TARVIK_ENGINE_TYPE_HPS_CERT, TARVIK_DB_F_OP_EXAMINE, 0},
        {"ORMELT:PUF:EXAMINE", TARVIK_ENGINE_TYPE_PUF, TARVIK_DB_F_OP_EXAMINE, 2240},
        {"ORMELT:PUF_WKEY:EXAMINE", TARVIK_ENGINE_TYPE_PUF_WKEY, TARVIK_DB_F_OP_EXAMINE, 120},
    };
    const auto& k = keys[in.byte() % 4];
    e->set_flags(k.flags);
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(k.key, &elements, 0, &chain, k.type, TARVIK_API_TYPE_PGM,
                                                            nullptr, nullptr, 1000000, nullptr));
    if (!algo) std::abort();
    bool ok = algo->init();
    if (ok) ok = algo->execute();
    algo->terminate(ok);
    algo.reset();
    const TARVIK_PUF_INFO* const info = e->get_puf_info();
    if (k.readback != 0 && (ok ? info->get_readback_bv_size() != k.readback || !info->get_readback_bv()
                               : info->get_readback_bv() != nullptr))
        std::abort();
    if (e->get_trace_log_packet_list()->size() > 2) std::abort();
    for (const TARVIK_TRACE_LOG_PACKET& p : *e->get_trace_log_packet_list())
        if ((p.get_size() - TARVIK_TRACE_LOG_PACKET::HEADER_SIZE) % 4 != 0) std::abort();
    delete e;
    return 0;
}
