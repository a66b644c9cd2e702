// A serial configuration flash programmed through the flash-loader core in the FPGA's fabric,
// reached as one node of the FPGA's virtual JTAG hub. The library knows no flash: every property
// and every serial command of a programming stage comes from the host's flash database, and the
// loader protocol is all the engine speaks. Every scan goes through the operation interface, so the
// same code drives the chain on the hardware back-end and writes JAM or SVF text on the others.
// Internal to the library: the factories create it.
//
// Loader frames (bit 0 shifted first). Serial-flash traffic is most significant bit first, so
// opcodes, addresses and register bytes are placed bit-reversed; page data is copied unchanged.
//   command frame: opcode at bits 0..7, address of A bits from bit 8, then the data bytes
//   register frame: opcode, then b data bits sent as one b-bit number
//   register reads answer one clock late: n bytes at frame bits 9 .. 9 + 8n - 1, where the
//   expected data and mask go as well.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_do_shared.h"

class GFPDB_MGR;
class GFPDB_FLASH;
class GFPDB_ACTION;
class TARVIK_API_JAM;
struct TARVIK_JAM_DR_PART;

// A register command carries at most 256 data bytes.
constexpr u32 TARVIK_SFL_MAX_N_DATA_BITS = 2048;
constexpr u32 PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT = 3;

class TARVIK_DO_SFL_QSPI : public TARVIK {
public:
    TARVIK_DO_SFL_QSPI(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                       TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                       bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SFL_QSPI() override;

    bool do_func(std::string name, std::vector<TARVIK_PARAM*> pl) override;
    bool execute() override;
    bool init() override;
    void terminate(bool result) override;

    // Frame builders, open to tests: `command` must hold the whole scan.
    static void build_write_frame(u8* command, u32 opcode, u32 n_address_bits, u32 address, u32 data_bit_offset,
                                  u32 n_data_bytes, const u8* data);
    static void build_read_frame(u8* command, u32 opcode, u32 n_data_bits, const u8* data);
    // "0x%02X" per byte, blanks between, "..." past `max_shown`.
    static std::string bytes_to_hex_text(const u8* data, u32 n_bytes, u32 max_shown);

private:
    friend struct TARVIK_SFL_QSPI_SEAM;

    // What the engine shares with its JAM helpers.
    // Instruction-table indexes of the hub and the nCONFIG pulse.
    static constexpr u32 INSTR_VIRTUAL_DR = 23;
    static constexpr u32 INSTR_VIRTUAL_IR = 24;
    static constexpr u32 INSTR_PULSE_NCONFIG = 28;
    // Flash pages are 256 bytes.
    static constexpr u32 PAGE = 256;
    // A loop none of whose list entries takes the loop variable.
    static constexpr u32 NO_INDEX = 0xFFFFFFFF;
    // Where a page's data comes from.
    enum : u32 { DATA_NONE = 0, DATA_FILE = 1, DATA_OWN = 2 };
    // A procedure's list: its size, then dwords (and the bools at `bools`).
    static void check_list(const std::vector<TARVIK_PARAM*>& pl, size_t size, std::initializer_list<size_t> bools = {});

    // What the hub search and the interface request find on a device's hub: its VIR value length
    // and node count, the loader's node address (from 1) and version, and what the loader answers
    // to a request (its flash count and quad-SPI flag) once it has granted the interface.
    struct HUB_LAYOUT {
        u32 vir_value_length = 0;
        u32 node_count = 0;
        u32 node_address = 0;
        u32 ip_version = 0;
        u32 flash_count = 0;
        bool quad_spi = false;
    };
    // A JAM program cannot read the hub while it is written, so its writer finds no loader. Tests
    // give the layout of their simulated hub here (only through the seam, never from a setting or
    // an option), so that the program's statements can be written and played; null: none. The
    // program reads the hub and asks for the interface as the hardware run does, and fails unless
    // they show what the writer took.
    static const HUB_LAYOUT* s_written_hub;

    // Transport over the hub. A VIR scan compares its capture when given `expected` and `mask`.
    bool vir_scan(u32 node_address, u32 value, u32 address_length, u32 value_length, u8* capture,
                  const u8* expected = nullptr, const u8* mask = nullptr);
    bool vdr_scan(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 length,
                  TARVIK_PARAM* capture_result);
    bool find_sfl_node();
    // A word of the hub's ROM. A JAM program's writer reads nothing: `*word` is `known`, and the
    // program compares the bits under `checked` as it runs.
    bool read_hub_word(u32* word, u32 known = 0, u32 checked = 0);
    bool request_interface();
    bool release_interface();
    // The interface given back, and nCONFIG pulsed when the element asks for it.
    bool release_flash(std::vector<TARVIK_PARAM*>& pl);
    bool select_flash(u32 flash_index);
    bool set_address_mode(bool four_byte);
    bool send_read_preamble();
    bool send_write_reg_cmd(u32 opcode, u32 n_bytes, const u8* data);
    bool send_read_reg_cmd(u32 opcode, u32 n_bytes, const u8* expected, const u8* mask, bool capture_status);
    void extract_captured_bits(TARVIK_PARAM* response, u32 n_bits, const u8* captured_data, u32 frame_length,
                               u32 first_bit, bool reversed);

    // Flash database.
    bool lookup_flash();
    bool check_flash_id();
    bool init_flash(std::vector<TARVIK_PARAM*>& pl);
    bool terminate_flash(std::vector<TARVIK_PARAM*>& pl);
    bool run_stage(u32 stage);
    std::vector<GFPDB_ACTION*>* get_act_list(u32 stage);
    GFPDB_ACTION* find_action(std::vector<GFPDB_ACTION*>* act_list, u32 type);
    bool get_looping_act_list(std::vector<GFPDB_ACTION*>* act_list, std::vector<GFPDB_ACTION*>* looping_act_list);
    bool do_write_reg_action(GFPDB_ACTION* action);
    // `stage_failure`: the stage's line, which a JAM program prints when the action's poll fails
    // (on the hardware, run_stage posts it after the action's own).
    bool do_read_reg_action(GFPDB_ACTION* action, bool report, const std::string& stage_failure = std::string());

    // Passes over the flashes: the stage's actions per flash, the repeating part (or, for reads,
    // the Read Data action) taking the flash's chunk through `chunk`.
    struct PASS;
    bool run_pass(std::vector<GFPDB_ACTION*>* act_list, u32 msg_id, u64 start, u64 length, const PASS& pass);
    u64 total_size();
    // The page of file data (or the action's own data) at an address.
    const u8* page_data(u32 data_source, u32 address);
    bool file_has(u64 address, u64 n_bytes);
    bool examine_main();
    bool read_main(u32 op_mask);
    bool read_chunk_crc(u32 op_mask, u32 chunk_start, u32 chunk_end, const std::vector<TARVIK_PARAM*>& s_pl);
    bool read_page(std::vector<TARVIK_PARAM*>& pl, u32 op_mask);
    bool crc_check(std::vector<TARVIK_PARAM*>& pl, u32 op_mask);
    // `address_param`: where a written program takes the address from (the address alone is
    // what the hardware back-end sends).
    bool send_read_command(u32 address, u32 opcode, u32 flash_size, bool load, TARVIK_PARAM* address_param = nullptr);
    // Reads a block on the hardware: whether every byte is 0xFF.
    bool flash_is_blank(u32 address, u32 n_bytes);
    void report_page_failure(bool result, u32 msg_id, u32 address);
    TARVIK_PARAM* konst(u32 value);

    // JAM programs (their helpers are in tarvik_api_jam_sfl.cpp): a loop's body is written once for
    // every pass, so what changes from pass to pass (addresses, page data, a page's compare window)
    // is filled in by the running program.
    bool writes_jam();
    TARVIK_API_JAM* jam();
    // A frame's data scan; a JAM program lays `parts` over the frame first and copies the
    // captured bits into `capture_into`.
    bool dr_frame(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 length,
                  const std::vector<TARVIK_JAM_DR_PART>& parts, TARVIK_PARAM* capture_into = nullptr);
    // The same after the virtual DR instruction, as `vdr_scan`.
    bool vdr_frame(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 length,
                   const std::vector<TARVIK_JAM_DR_PART>& parts, TARVIK_PARAM* capture_into = nullptr);
    // A dword the program computes as (a + b) % modulus, a - b, and so on.
    TARVIK_PARAM* address_in_flash(TARVIK_PARAM* address, u32 offset, TARVIK_PARAM* flash_size);
    TARVIK_PARAM* difference(TARVIK_PARAM* a, TARVIK_PARAM* b);
    // A command's address field at a frame's bit, the program taking it as (address + offset)
    // modulo the flash's size.
    TARVIK_JAM_DR_PART flash_address_part(u32 first_bit, TARVIK_PARAM* address, u32 offset, TARVIK_PARAM* flash_size,
                                          u32 n_address_bits);
    // What the program fills in of a page write's frame (the list of `write`), its command's
    // address at `first_bit`.
    void add_page_write_parts(std::vector<TARVIK_JAM_DR_PART>& parts, const std::vector<TARVIK_PARAM*>& pl,
                              u32 first_bit);
    // What the program fills in of a page read's frame (the list of `read_page`), its data at `first`.
    void add_page_read_parts(std::vector<TARVIK_JAM_DR_PART>& parts, const std::vector<TARVIK_PARAM*>& pl,
                             u32 op_mask, u32 first);
    // The program writes a page (the list of `do_write`) unless the file's data there is blank.
    bool write_in_program(std::vector<TARVIK_PARAM*>& pl);
    // A Read Register action's attempts in a JAM program: they poll at run time, and print
    // `stage_failure`, when there is one, if they all fail.
    bool poll_in_program(u32 opcode, u32 n_bytes, const u8* expected, const u8* mask, u32 attempts, u32 delay,
                         const std::string& stage_failure);
    // A program's bodies are written after the whole run, in no order it runs them: on JAM the
    // width a body's frames take is the one its pass sets the loader to, the stage action's, and
    // the actions a body repeats are its own stage's, whatever stage the run ended in.
    void take_pass_address_bits(u32 stage, u32 type, u32 mode_field);
    void take_pass_looping_actions(u32 stage);
    // A page operation's failure message: on the hardware after a failure, in a JAM program for
    // the program to print when it fails there.
    void report_failure(bool ok, u32 msg_id, u32 address);
    // The end of a run that a JAM program owes once its loader granted the interface, as the
    // hardware run does whatever failed before: Termination, and the release.
    enum : u32 { END_TERMINATION = 0, END_RELEASE = 1 };
    // Marks, as the program runs, that its hub search and request found what the writer took.
    void hold_in_program();
    // Calls the end with the program's failure status cleared, the first failure staying the
    // program's: its exit code and the one failure it prints.
    bool end_in_program(u32 end);
    // A check of a driver (erase, program, read, a register action) that the flash's record and
    // the image fail: the hardware run posts it; a JAM program, whose driver bodies are written
    // after the run with no one to see their result, prints it and ends with a failing exit code
    // where it stands, before the driver goes on. Returns false.
    bool fail_driver(const std::string& text);

    // Procedures.
    bool erase_main(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check_main(std::vector<TARVIK_PARAM*>& pl);
    bool program_main(std::vector<TARVIK_PARAM*>& pl);
    bool verify_main(std::vector<TARVIK_PARAM*>& pl);
    bool do_erase(std::vector<TARVIK_PARAM*>& pl);
    bool erase(std::vector<TARVIK_PARAM*>& pl);
    bool do_write(std::vector<TARVIK_PARAM*>& pl);
    bool write(std::vector<TARVIK_PARAM*>& pl);
    bool verify(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check(std::vector<TARVIK_PARAM*>& pl);
    bool examine(std::vector<TARVIK_PARAM*>& pl);
    bool load_read_cmd(std::vector<TARVIK_PARAM*>& pl);
    bool push_read_cmd(std::vector<TARVIK_PARAM*>& pl);
    bool do_read_crc(std::vector<TARVIK_PARAM*>& pl);
    bool verify_crc(std::vector<TARVIK_PARAM*>& pl);
    bool blank_check_crc(std::vector<TARVIK_PARAM*>& pl);
    bool read_flash_id(std::vector<TARVIK_PARAM*>& pl);
    bool set_flash_detect_mode(std::vector<TARVIK_PARAM*>& pl);
    // Procedures only a JAM program calls.
    bool check_flash_data_empty(std::vector<TARVIK_PARAM*>& pl);
    bool poll_register(std::vector<TARVIK_PARAM*>& pl);
    bool read_register(std::vector<TARVIK_PARAM*>& pl);
    // [end]: the end, when the program holds the interface.
    bool end_if_held(std::vector<TARVIK_PARAM*>& pl);

    void post_flash_error(const std::string& text);
    u32 device_number() const { return m_device_index + 1; }
    bool on_hardware();

    static const TARVIK_PROC<TARVIK_DO_SFL_QSPI> procs[];

    // Transport state.
    u32 m_vir_value_length = 0;
    u32 m_vir_address_length = 0;
    u32 m_vir_length = 0;
    u32 m_node_address = 0;
    u32 m_sfl_ip_version = 0;
    bool m_quad_spi = false;
    u32 m_flash_detected = 0;
    u32 m_address_bits = 0;
    bool m_detect_mode = false;
    bool m_granted = false;
    // A request scan failed after an earlier one reached the loader, which may have granted it.
    bool m_maybe_granted = false;
    TARVIK_PARAM* m_p_capture_resps = nullptr;
    TARVIK_PARAM* m_p_capture_status = nullptr;
    // A JAM program's: set once it holds the interface.
    TARVIK_PARAM* m_held = nullptr;

    // Flash database state.
    TARVIK_ELEMENT* m_element = nullptr;
    GFPDB_MGR* m_flash_mgr = nullptr;
    GFPDB_FLASH* m_flash = nullptr;
    u32 m_flash_index = 0;
    u32 m_start_address = 0;
    u64 m_data_bytes = 0;
    u32 m_cascaded_count = 0;
    std::vector<GFPDB_ACTION*> m_looping_act_list;

    // Constants and variables of the run.
    TARVIK_PARAM* m_true = nullptr;
    TARVIK_PARAM* m_false = nullptr;
    TARVIK_PARAM* m_zero = nullptr;
    TARVIK_PARAM* m_progress = nullptr;
    TARVIK_PARAM* m_progress_step = nullptr;
    TARVIK_PARAM* m_result = nullptr;
    TARVIK_PARAM* m_error_page = nullptr;
    TARVIK_PARAM* m_address = nullptr;
    TARVIK_PARAM* m_n_bytes = nullptr;
    TARVIK_PARAM* m_start = nullptr;
    TARVIK_PARAM* m_end = nullptr;
    TARVIK_PARAM* m_crc_do_load = nullptr;
    TARVIK_PARAM* m_crc_do_push = nullptr;
    TARVIK_PARAM* m_crc_do_verify = nullptr;
    TARVIK_PARAM* m_crc_do_blank_check = nullptr;
    TARVIK_PARAM* m_program_data = nullptr;
    TARVIK_PARAM* m_expected_data = nullptr;
    TARVIK_PARAM* m_expected_mask = nullptr;
    TARVIK_PARAM* m_crc_block_address = nullptr;
    TARVIK_PARAM* m_crc_count = nullptr;
    TARVIK_PARAM* m_expected_crcs = nullptr;
    TARVIK_PARAM* m_crc_masks = nullptr;
    // Addresses of the pages whose CRCs the loader holds, in slot order.
    std::vector<u32> m_crc_pages;
    // Where the action's own data starts, and the pass's first address.
    u32 m_own_data_start = 0;
    // The examined bytes from flash address 0 up to the end of the pass, until the descriptor takes them.
    u8* m_examine_data = nullptr;
    u64 m_examine_n_bytes = 0;
    std::vector<u8> m_page_buffer;
    // A page read's buffers, kept from page to page.
    std::vector<u8> m_read_frame, m_read_expected, m_read_mask, m_read_capture;
    // A register read's buffers, likewise.
    std::vector<u8> m_reg_frame, m_reg_capture, m_reg_expected, m_reg_mask;
    // What the register read's frames were last built for (opcode, length, expected data, mask).
    std::vector<u8> m_reg_frames_for;
    std::vector<u8> m_extracted;  // scratch of extract_captured_bits
    // Constants already made, by value.
    std::map<u32, TARVIK_PARAM*> m_konst;
    // The register reads a JAM program polls, by the number its procedures are given.
    struct POLL {
        u32 opcode = 0;
        u32 n_bytes = 0;
        std::vector<u8> expected, mask;  // both empty: nothing compared
        u32 attempts = 0;
        u32 delay = 0;
        std::string stage_failure;  // empty: the caller reports the failure
    };
    std::vector<POLL> m_polls;
};
