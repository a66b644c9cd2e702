// JAM programs come from anywhere: any text plays on a small simulated chain to its end, to EXIT or
// to a reported error, with no overread, no hang, no deep recursion and no unbounded allocation.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim_chain.h"
#include "sim_fpga.h"
#include "sim_jam_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    SIM_CHAIN chain;
    SIM_DEVICE first(0x0234ABCD, 10, "first", DEV_FAMILY_ORMELT);
    chain.add_device(first);
    SIM_FPGA fpga(chain, 0x0362B0DD, DEV_FAMILY_BRISKWATER);
    SIM_JAM_PLAYER player(chain, 1000000);
    // Large arrays, long loops and long waits are legal; bounds keep each input quick.
    player.set_max_array_bits(1u << 16);
    player.set_max_memory(1u << 20);
    player.set_max_statements(20000);
    const SIM_JAM_RESULT r = player.play_text(std::string(reinterpret_cast<const char*>(data), size), std::string());
    if (!r.ok && r.message.empty()) std::abort();
    if (r.ok && (r.line != 0 || !r.message.empty())) std::abort();
    return 0;
}
