/*
 * Sets up simulated JTAG chains with a target FPGA and gives the target a QSPI flash or an SD card
 * along with its image. A writer then runs on one board to produce a JAM or SVF program in a
 * scratch file, and a player runs that program against another board's chain. The writer's element
 * learns the image through flash info pointing into BOARD::data, so the board must outlive its
 * runs. held() reads back what the simulated device holds afterwards, for comparison with data.
 */
#include "program_board.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "cmx_messages.h"
#include "prg_flashcat.h"
#include "scratch_dir.h"
#include "sim_sdm_sdmmc.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_jam_program.h"

namespace tarvik_test {

// The target sits in the middle of three devices, with IR lengths 8, 10 and 6.
BOARD::BOARD(DEV_FAMILY_ENUM family)
    : BOARD({{BOARD_OTHER_ID, DEV_FAMILY_GENERIC, 8}, {BOARD_TARGET_ID, family, 10}, {BOARD_OTHER_ID, DEV_FAMILY_GENERIC, 6}},
            1) {}

BOARD::BOARD(const std::vector<DEVICE>& devices, u32 target) : target_index(target) {
    // SVF waits are written in clock cycles: the writer's clock is the player's.
    chain.sim.set_jtag_clock(BOARD_TCK);
    for (const DEVICE& d : devices) chain.add_fpga(d.idcode, d.family, d.ir_length);
    fpga = &chain.fpga(target);
}

void BOARD::add_qspi_flash(const std::vector<u8>& image) {
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    const GFPDB_FLASH* record = mgr ? mgr->find_by_name("QSPI_16MB_A", true) : nullptr;
    // A missing record fails the test and returns before anything is inserted.
    ASSERT_TRUE(record);
    u32 mask = 0;
    fpga->config.set_configured();
    fpga->insert_qspi_flash(
        std::make_unique<SIM_QSPI_FLASH>(record->get_size_n_bytes(), 65536, 256, record->get_id(true, &mask)));
    // The flash info points into this copy, so it must live as long as the board.
    data = image;
    target().add_flash_info(new TARVIK_FLASH_INFO_QSPI("QSPI_16MB_A", record->get_size_n_bytes(), data.data(),
                                                       u32(data.size()), 0, 1));
}

void BOARD::add_card(const std::vector<u8>& image) {
    card = true;
    fpga->config.set_configured();
    SIM_SDM_SDMMC& sdmmc = fpga->sdm.add_family(std::make_unique<SIM_SDM_SDMMC>(fpga->receiver));
    sdmmc.insert_card(SIM_SDM_SDMMC::CARD_SD, 1ull << 30);
    // An SVF file reads the write status once, after its wait: the card is done by then.
    sdmmc.set_busy_polls(0);
    data = image;
    // One table entry places the image at BOARD_CARD_IMAGE_AT with the image's size; the card
    // description gets the table sector at address 0 and the image at that address.
    table = SIM_SDM_SDMMC::table_sector({{BOARD_CARD_IMAGE_AT, data.size()}});
    auto* desc = new TARVIK_FLASH_INFO_SDMMC("SDMMC_1GB", 1ull << 30, nullptr, 0);
    desc->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(table.data(), 0, 512));
    desc->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(data.data(), BOARD_CARD_IMAGE_AT, data.size()));
    target().add_flash_info(desc);
    target().set_flags(target().get_flags() | TARVIK_DB_F_DEV_QV5REVA);
}

std::vector<u8> BOARD::held() {
    // Reads back as many bytes as the image, from where it was placed.
    if (card) return fpga->sdm.get_family<SIM_SDM_SDMMC>()->peek(BOARD_CARD_IMAGE_AT, data.size());
    std::vector<u8> bytes(data.size());
    fpga->qspi.flash()->peek(0, bytes.data(), u32(bytes.size()));
    return bytes;
}

void set_operations(BOARD& board, const std::string& key, u32 ops) {
    const u32 device = board.target().get_flags() & ~TARVIK_DB_F_OP_MASK;
    // Device flag bits are kept and only the operation bits replaced; ops of 0 takes the key's
    // defaults from the algorithm database.
    board.target().set_flags(device | ((ops ? ops : TARVIK::get_algo_db_info(key).op_flags) & TARVIK_DB_F_OP_MASK));
}

namespace {

// What a writer's run leaves: whether it held, what it posted, and its text.
struct WRITTEN {
    bool held = false;
    std::vector<std::string> posted;
    std::string text;
};

WRITTEN write(BOARD& writer, const std::string& key, u32 ops, TARVIK_API_TYPE api) {
    WRITTEN w;
    ScratchDir dir;
    {
        std::korvel_ofstream out;
        out.open(dir.file("program"));
        set_operations(writer, key, ops);
        if (api == TARVIK_API_TYPE_JAM) {
            // The messages the JAM generation posts are those after this count.
            const size_t before = msg_test::posted().size();
            const TARVIK_JAM_GENERATION g = tarvik_generate_jam(key, &writer.chain.elements, writer.target_index,
                                                                writer.chain.handle(), engine_type_of(key), &out);
            w.held = g.created && g.result;
            w.posted = posted_since(before);
        } else {
            const RUN_KEY_RESULT r = run_key(writer.chain, key, writer.target_index, api, &out);
            w.held = r.created && r.result;
            w.posted = r.posted;
        }
        out.close();
    }
    w.text = ScratchDir::read_text(dir.file("program"));
    return w;
}

}  // namespace

PLAYED write_and_play(BOARD& writer, BOARD& player, const std::string& key, u32 ops) {
    PLAYED p;
    WRITTEN w = write(writer, key, ops, TARVIK_API_TYPE_JAM);
    p.written = w.held;
    p.posted = std::move(w.posted);
    p.text = std::move(w.text);
    if (!p.written) {
        p.result.message = "the writer's run failed";
        return p;
    }
    const size_t at = p.text.find("\nACTION ");
    EXPECT_NE(at, std::string::npos);
    // The action is the text after the first "ACTION " that starts a line, up to the next space.
    const std::string action = p.text.substr(at + 8, p.text.find(' ', at + 8) - at - 8);
    SIM_JAM_PLAYER jam(player.chain.sim, BOARD_TCK);
    p.result = jam.play_text(p.text, action);
    return p;
}

SVF_PLAYED write_and_play_svf(BOARD& writer, BOARD& player, const std::string& key, u32 ops) {
    SVF_PLAYED p;
    WRITTEN w = write(writer, key, ops, TARVIK_API_TYPE_SVF);
    p.written = w.held;
    p.posted = std::move(w.posted);
    if (!p.written) {
        p.result.message = "the writer's run failed";
        return p;
    }
    p.result = SIM_SVF_PLAYER(player.chain.sim, BOARD_TCK).play_text(w.text);
    return p;
}

std::vector<u8> random_bytes(size_t n, u32 seed) {
    std::mt19937 random(seed);
    std::vector<u8> data(n);
    // Each byte is the low eight bits of one generator output, so a seed always gives the same
    // data.
    for (u8& b : data) b = static_cast<u8>(random());
    return data;
}

std::string printed(const SIM_JAM_RESULT& r) {
    std::string out = "line " + std::to_string(r.line) + ": " + r.message + "\n";
    for (const std::string& line : r.printed) out += line + "\n";
    return out;
}

}  // namespace tarvik_test
