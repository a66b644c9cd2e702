// What the SDM device answers is untrusted: the command FIFO's fill level, the response words, the
// program status and the memory-mapped captures all come from the input here, five bytes a capture
// (zeros once it is used up). Whatever they say, the hardware back-end's transfers end, stay within
// their buffers, and succeed only on an answer that matches what was expected.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bare_algo.h"
#include "cmx_messages.h"
#include "sim_bits.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "tarvik.h"
#include "tarvik_api.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"

namespace {

// Each capture takes the next five input bytes.
struct DEVICE_ANSWERS {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint64_t next() {
        uint64_t v = 0;
        for (int i = 0; i < 5; ++i, ++at)
            if (at < size) v |= uint64_t{data[at]} << (8 * i);
        return v;
    }
};

class ANSWERING_REGISTER : public SIM_REGISTER {
public:
    ANSWERING_REGISTER(DEVICE_ANSWERS& answers, uint32_t bits) : m_answers(answers), m_bits(bits) {}
    uint32_t length() const override { return m_bits; }
    void capture(uint8_t* bits, uint32_t length) override {
        sim_put_value(bits, 0, length < 34 ? length : 34, m_answers.next());
    }
    void update(const uint8_t*, uint32_t) override {}

private:
    DEVICE_ANSWERS& m_answers;
    uint32_t m_bits;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    msg_test::set_console(false);
    msg_test::clear_posted();  // a posted message kept from run to run makes every run look like a leak
    DEVICE_ANSWERS answers{data, size, size > 0 ? size_t{1} : size_t{0}};
    SIM_CHAIN chain;
    SIM_FPGA fpga(chain, 0x0362B0DD, DEV_FAMILY_BRISKWATER);
    ANSWERING_REGISTER fill_level(answers, 34), response(answers, 34), status(answers, 37), memory(answers, 34);
    fpga.attach(JAPI_INSTR_SDM_COMMAND, fill_level);
    fpga.attach(JAPI_INSTR_SDM_RESPONSE, response);
    fpga.attach(JAPI_INSTR_PROGRAM_STATUS, status);
    fpga.attach(JAPI_INSTR_SDM2MM, memory);

    std::vector<TARVIK_ELEMENT*> elements{
        new TARVIK_ELEMENT(DEV_FAMILY_BRISKWATER, 0, TARVIK_JTAG_INFO(10, 0x0362B0DD, 0xFFFFFFFF), 0, 0, nullptr)};
    {
        tarvik_test::BARE_ALGO algo(&elements, 0, &chain);
        TARVIK_API* api = algo.api();
        if (!api->start("PROGRAM", 2)) std::abort();

        // A SYNC whose echo must come back; the first byte asks for the second flag.
        {
            const bool second_flag = size > 0 && (data[0] & 0x80) != 0;
            std::vector<TARVIK_PARAM*> pl = get_api_param_list(&algo, "SEND_PACKET");
            const std::vector<u32> args = {0x12345678};
            pl[1]->get_commands()->get_cmd_list()->emplace_back(15, 0, 1, 1, TARVIK_SDM_CTRL_MORE, &args);
            TARVIK_SDM_RESPONSE want(15, 0, 1, 0, 0x12345678, 0xFFFFFFFF);
            want.set_second_flag(second_flag);
            pl[2]->get_responses()->get_resp_list()->push_back(want);
            TARVIK_PARAM* captured = TARVIK_PARAM::alloc_responses(&algo, new TARVIK_RESPONSES(16), false);
            if (api->send_packet(pl, captured, nullptr, false)) {
                const std::vector<TARVIK_SDM_RESPONSE>& got = *captured->get_responses()->get_resp_list();
                if (got.size() != 1 || got[0].get_words()->size() != 2 ||
                    got[0].get_words()->at(1).get_word() != 0x12345678)
                    std::abort();
            }
        }
        api->flush_response_fifo();

        std::vector<TARVIK_PARAM*> write = get_api_param_list(&algo, "SDM2MM_WRITE");
        api->sdm2mm_write(write, nullptr);
        std::vector<TARVIK_PARAM*> read = get_api_param_list(&algo, "SDM2MM_READ");
        api->sdm2mm_read(read, nullptr);

        std::vector<u8> image(61, 0x5A);  // a partial last word too
        api->send_vtx_program_data(image.data(), static_cast<u32>(image.size()), 0, false, 0, nullptr, true);
        api->end(false);
    }
    delete elements[0];
    return 0;
}
