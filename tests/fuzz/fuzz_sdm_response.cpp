// Every word of an SDM response comes from the device: any code with any words decodes to text
// without reading past the buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarvik_sdm_response_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    // Byte 0 picks a code with a layout of its own, or takes the next four bytes as the code.
    static const u32 codes[] = {0x4, 0x9, 0x5B, 0xCB, 0x12, 0x500, 0x2100};
    u32 code = 0;
    size_t offset = 1;
    if (data[0] < 7 * 32) {
        code = codes[data[0] % 7];
    } else if (size >= 5) {
        code = u32(data[1]) | u32(data[2]) << 8 | u32(data[3]) << 16 | u32(data[4]) << 24;
        offset = 5;
    }
    // The words exactly, in a buffer of their own size so any overread shows.
    const size_t n = (size - offset) / 4 * 4;
    std::vector<u8> words(data + offset, data + offset + n);
    words.shrink_to_fit();
    u8 none = 0;
    bool generic = false;
    const std::string text = TARVIK_SDM_RESPONSE_DECODER::decode(code, n ? words.data() : &none, u32(n), &generic);
    if (code != 0xCB && text.empty()) std::abort();
    return 0;
}
