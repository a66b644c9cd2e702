// Whole programs on a board of the simulated chain: the target between two other devices, so that
// every scan pads on both sides, with what its engine works on (a bitstream, a QSPI flash or an SD
// card behind its SDM). A JAM program or SVF file is written for one board as the host writes it
// and played alone on another (or the same), as a tester plays it.
#pragma once
#include <string>
#include <vector>

#include "run_key.h"
#include "sim_jam_player.h"
#include "sim_svf_player.h"
#include "tarvik.h"

namespace tarvik_test {

constexpr u32 BOARD_TCK = 1000000;
constexpr u32 BOARD_OTHER_ID = 0x0234ABCD;
constexpr u32 BOARD_TARGET_ID = 0x0341B0DD;
// Where the card's image partition starts.
constexpr u64 BOARD_CARD_IMAGE_AT = 1u << 20;

struct BOARD {
    // The target of `family` between two other devices (IR 8 and 6 bits).
    explicit BOARD(DEV_FAMILY_ENUM family);
    // Devices from the TDI end, one of them the target.
    struct DEVICE {
        u32 idcode;
        DEV_FAMILY_ENUM family;
        u32 ir_length;
    };
    BOARD(const std::vector<DEVICE>& devices, u32 target);
    TARVIK_ELEMENT& target() { return chain.element(target_index); }

    // The target configured, a QSPI flash of the database ("QSPI_16MB_A") behind its SDM and the
    // host's image of it from address 0.
    void add_qspi_flash(const std::vector<u8>& image);
    // The target configured, a 1 GiB SD card behind its SDM, and the host's table sector and one
    // image partition at BOARD_CARD_IMAGE_AT.
    void add_card(const std::vector<u8>& image);
    // What the flash or card holds where the image goes.
    std::vector<u8> held();

    RUN_KEY_CHAIN chain;
    u32 target_index = 1;
    SIM_FPGA* fpga = nullptr;  // the target
    std::vector<u8> data;   // bitstream or image
    std::vector<u8> table;  // a card's first sector
    bool card = false;
};

struct PLAYED {
    bool written = false;              // the writer's run held
    std::vector<std::string> posted;   // "L<id>:<text>" the writer's run posted
    std::string text;
    SIM_JAM_RESULT result;             // not played when nothing was written
};

struct SVF_PLAYED {
    bool written = false;
    std::vector<std::string> posted;
    SIM_SVF_RESULT result;
};

// The target's operation flags: `ops`, or the key's own when 0.
void set_operations(BOARD& board, const std::string& key, u32 ops = 0);

// Writes the key's program for the target of `writer`'s chain and plays its action on `player`'s.
PLAYED write_and_play(BOARD& writer, BOARD& player, const std::string& key, u32 ops = 0);

// Writes the key's SVF file for `writer`'s target and plays it on `player`'s chain.
SVF_PLAYED write_and_play_svf(BOARD& writer, BOARD& player, const std::string& key, u32 ops = 0);

// `n` random bytes, the same for a seed.
std::vector<u8> random_bytes(size_t n, u32 seed);

// The player's lines and error, for a failure's message.
std::string printed(const SIM_JAM_RESULT& r);

}  // namespace tarvik_test
