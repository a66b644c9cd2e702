// The device set-up the player commands (jam-play, svf-play) take from the hardware commands: the
// target runs its firmware, has a QSPI flash or an SD card with what they hold before the play,
// holds fuse banks blown; and what the flash and card hold after the play, written to files.
#pragma once

#include "tarvik_host_flash.h"
#include "tarvik_host_fuses.h"

namespace reference_host {

struct DEVICE_SETUP {
    bool firmware = false;
    const GFPDB_FLASH* flash = nullptr;
    std::vector<u8> flash_in;
    std::string flash_out_path;
    OUTPUT_FILE flash_out;
    bool card = false;
    u64 card_size = 0;
    std::vector<std::pair<u64, std::vector<u8>>> card_in;
    std::string card_out_path;
    OUTPUT_FILE card_out;
    std::vector<FUSE_BANK_DESC> fuses;
};

// Its options: those that take a value, the flag, and those given more than once (to seed the
// lists of parse_device_command).
extern const std::vector<std::string> device_setup_options;
extern const std::vector<std::string> device_setup_flags;
extern const std::vector<std::string> device_setup_lists;

// Reads the set-up from the options' values and opens its outputs, before any device work: 0, or
// 2 once it said why not.
int read_device_setup(std::map<std::string, std::string>& values,
                      std::map<std::string, std::vector<std::string>>& lists, DEVICE_SETUP& setup);

// Sets the chain's target up; `svf` for a straight-line file, which reads a card's write status once
// after its wait. 0, or 2 once it said the target has no SDM for it.
int apply_device_setup(HOST_CHAIN& chain, const CHAIN_DESC& desc, DEVICE_SETUP& setup, bool svf);

// The scans the chain has shifted so far. A play writes its outputs once it ended well or shifted
// a scan (the devices then hold what it left, as after a hardware run that stopped); a file refused
// before anything reached the chain leaves every output as it was.
u64 chain_scans(HOST_CHAIN& chain);

// Writes what the flash and card hold after the play, from address 0 to their last byte that is
// not erased (as --flash-in and --card-in 0:FILE read past a file's end as erased): 0, or 2 once
// it said why a file was not written.
int write_device_outputs(HOST_CHAIN& chain, const CHAIN_DESC& desc, DEVICE_SETUP& setup);

}  // namespace reference_host
