// The end-to-end harness: a simulated chain of standard FPGAs with the host's element list over
// it, and one algorithm key run on it the way the host runs one (create, init, execute,
// terminate, delete). Tests then look at the devices, not at the calls.
//
//   RUN_KEY_CHAIN chain;
//   SIM_FPGA& fpga = chain.add_fpga(0x0341B0DD, DEV_FAMILY_ORMELT);
//   chain.element(0).set_bv(...);
//   const RUN_KEY_RESULT r = run_key(chain, "ORMELT:SRAM:PROGRAM", 0);
//   EXPECT_TRUE(r.result);
//   EXPECT_EQ(fpga.config.get_bitstream(), data);
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim_chain.h"
#include "sim_fpga.h"
#include "tarvik.h"

class RUN_KEY_CHAIN {
public:
    RUN_KEY_CHAIN() = default;
    ~RUN_KEY_CHAIN();
    RUN_KEY_CHAIN(const RUN_KEY_CHAIN&) = delete;
    RUN_KEY_CHAIN& operator=(const RUN_KEY_CHAIN&) = delete;

    // Appends a standard FPGA at the TDO end of the chain, and its element (found by the host at
    // that position, with the family's instruction table) to the list.
    SIM_FPGA& add_fpga(u32 idcode, DEV_FAMILY_ENUM family, u32 ir_length = 10);

    TARVIK_ELEMENT& element(u32 index) { return *elements.at(index); }
    SIM_FPGA& fpga(u32 index) { return *fpgas.at(index); }
    ZOJ_CHAIN handle() { return &sim; }

    SIM_CHAIN sim;
    std::vector<std::unique_ptr<SIM_FPGA>> fpgas;
    std::vector<TARVIK_ELEMENT*> elements;
};

struct RUN_KEY_RESULT {
    bool created = false;  // the library gave an object for the key and back-end
    bool init = false;
    bool execute = false;  // false when init failed and execute did not run
    bool result = false;   // what terminate was given
    std::vector<int> posted_ids;
    // "L<id>:<text>" per posted message, L the level letter (E, I, W, O).
    std::vector<std::string> posted;
};

// The engine type a key names in its middle field (FAMILY:ENGINE:OPERATION); UNKNOWN for a name
// the library does not know.
TARVIK_ENGINE_TYPE engine_type_of(const std::string& key);

// The engine type of the key is its middle field. The writers write to `out`.
RUN_KEY_RESULT run_key(RUN_KEY_CHAIN& chain, const std::string& key, u32 target,
                       TARVIK_API_TYPE api_type = TARVIK_API_TYPE_PGM, std::korvel_ofstream* out = nullptr,
                       TARVIK::PROGRESS_FUNC progress = nullptr, bool* cancel = nullptr);

// "L<id>:<text>" per message posted from the `first` on (msg_test::posted()).
std::vector<std::string> posted_since(size_t first);
