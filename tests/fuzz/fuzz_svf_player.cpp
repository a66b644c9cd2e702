// SVF files come from anywhere: any text plays on a small simulated chain to its end or to a
// reported failure, with no overread, no hang and no unbounded allocation.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim_chain.h"
#include "sim_fpga.h"
#include "sim_svf_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    SIM_CHAIN chain;
    SIM_DEVICE first(0x0234ABCD, 10, "first", DEV_FAMILY_ORMELT);
    chain.add_device(first);
    SIM_FPGA fpga(chain, 0x0362B0DD, DEV_FAMILY_BRISKWATER);
    SIM_SVF_PLAYER player(chain, 1000000);
    // Long scans and long waits are legal; a bound keeps each input quick.
    player.set_max_bits(1u << 16);
    // A budget below what such scans may take, so that its accounting is exercised too.
    player.set_max_memory(1u << 16);
    const SIM_SVF_RESULT r = player.play_text(std::string(reinterpret_cast<const char*>(data), size));
    if (!r.ok && r.message.empty()) std::abort();
    return 0;
}
