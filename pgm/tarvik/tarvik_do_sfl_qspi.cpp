/*
 * Drives a serial flash loader node on a device's virtual JTAG hub to erase, program, blank-check,
 * verify and examine one or more cascaded QSPI flashes, either on hardware or while writing a
 * program. init finds the loader node on the hub, requests its memory interface and sets 24-bit
 * addressing; execute looks up the flash record, checks sizes and ids, runs the Initialization
 * stage and then the asked steps, and always ends with the Termination stage; terminate gives the
 * interface back. Each step splits its address range into one chunk per flash with run_pass and
 * loops a per-page procedure from procs over the chunk. Those procedures build opcode-and-address
 * frames with build_write_frame and send them through vir_scan and vdr_scan. Shared state ties the
 * calls together: m_address_bits sets the width of every frame, m_looping_act_list holds a pass's
 * loop actions, and the parameters allocated in init live for the whole run.
 */
#include "tarvik_do_sfl_qspi.h"

#include "cmx_templates.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cmx_settings.h"
#include "drv_partdb.h"
#include "prg_flashcat.h"
#include "tarvik_api_jam.h"
#include "tarvik_do_shared.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_util.h"

namespace {

// Loader node on the hub.
constexpr u32 SFL_MANUFACTURER = 0x06E;
// find_sfl_node takes a hub node word as the loader when the 11 bits from bit 8 equal
// SFL_MANUFACTURER and the 8 bits from bit 19 equal SFL_NODE_ID.
constexpr u32 SFL_NODE_ID = 4;

// VIR values of the loader.
constexpr u32 VIR_REQUEST = 0xFFF;
// VIR_REQUEST is scanned in request_interface and again after each page frame in write;
// VIR_RELEASE is the only scan release_interface makes after switching the IR.
constexpr u32 VIR_RELEASE = 0xF00;
// select_flash follows this with an 8-bit data scan holding one set bit per flash: flash index 2
// is selected with 0x04.
constexpr u32 VIR_CHIP_SELECT = 0xA00;
// Followed by a 1-bit data scan: 1 selects 32-bit addresses, 0 selects 24-bit ones.
constexpr u32 VIR_ADDRESS_MODE = 0x111;
// send_read_preamble scans this value twice, each time followed by one 8-bit data scan.
constexpr u32 VIR_LOAD = 0x001;
// erase scans the same opcode-and-address frame twice, first after VIR_ERASE_LOAD and then after
// VIR_ERASE_RUN.
constexpr u32 VIR_ERASE_LOAD = 0x400;
constexpr u32 VIR_ERASE_RUN = 0x800;
// With load set, send_read_command scans the first read frame after VIR_READ_LOAD and then
// VIR_READ_STREAM; read_page and flash_is_blank then scan page frames with no VIR scan in between.
constexpr u32 VIR_READ_LOAD = 0x009;
constexpr u32 VIR_READ_STREAM = 0x081;
// write sends one page frame after this value, then VIR_REQUEST. VIR_CRC_CAPTURE comes before
// crc_check's single 8192-bit capture.
constexpr u32 VIR_PAGE_WRITE = 0x041;
constexpr u32 VIR_CRC_CAPTURE = 0x089;
// A VIR frame (value and node address) is built in a buffer of this many bits.
constexpr u32 VIR_FRAME_BITS = 128;

// Pages travel in frames of 2108 bits, held in buffers of 264 bytes.
constexpr u32 PAGE_FRAME_BITS = 2108;
// 264 bytes are 2112 bits, the fewest whole bytes that hold a 2108-bit frame (2108 / 8 = 263.5).
constexpr u32 PAGE_FRAME_BYTES = 264;
// read_main and flash_is_blank refuse a Read Data action with more dummy cycles than this; each
// cycle moves the first captured data bit one frame bit later.
constexpr u32 MAX_DUMMY_CYCLES = 15;

// Register frames of more than four data bytes are this long; a read answers one bit more.
constexpr u32 LONG_FRAME_BITS = 2080;
// Register reads answer from this frame bit on.
constexpr u32 READ_FIRST_BIT = 9;
// The capture target: one bulk capture of CRC slots, 8192 bits.
constexpr u32 CAPTURE_BITS = 8192;

// An element flag: release_flash pulses nCONFIG after giving back the interface when it is set.
constexpr u32 FLAG_PULSE_NCONFIG = 0x2000000;

// Stages of the flash database.
constexpr u32 STAGE_INITIALIZATION = 0;
// Compared with GFPDB_STAGE_GROUP::get_stage in get_act_list to pick a stage's action list.
constexpr u32 STAGE_PROGRAM = 1;
constexpr u32 STAGE_ERASE = 2;
constexpr u32 STAGE_READ = 3;
constexpr u32 STAGE_TERMINATION = 4;

// Fields of the register actions.
enum : u32 {
    // Indexes passed to the GFPDB_ACTION field getters. The gaps at 4, 12, 20 and 30 fall between
    // groups, and no action here reads those indexes.
    F_WREG_NAME = 0,
    F_WREG_COMMAND = 1,
    F_WREG_DATA = 2,
    F_WREG_DELAY = 3,
    F_RREG_NAME = 5,
    F_RREG_COMMAND = 6,
    // The answer length in bytes; do_read_reg_action refuses 0 and anything above
    // TARVIK_SFL_MAX_N_DATA_BITS / 8.
    F_RREG_LENGTH = 7,
    F_RREG_EXPECTED = 8,
    F_RREG_MASK = 9,
    // How many reads do_read_reg_action may make; 0 counts as passed without any read.
    F_RREG_ATTEMPTS = 10,
    F_RREG_DELAY = 11,
    F_WDATA_NAME = 13,
    F_WDATA_COMMAND = 14,
    F_WDATA_ADDRESS = 15,
    F_WDATA_DATA = 16,
    // program_main refuses any value other than PAGE.
    F_WDATA_PAGE_SIZE = 17,
    // 4 selects 32-bit addresses; any other value selects 24-bit ones. The same holds for
    // F_RDATA_MODE and F_ERASE_MODE.
    F_WDATA_MODE = 18,
    F_WDATA_DELAY = 19,
    F_RDATA_NAME = 21,
    F_RDATA_COMMAND = 22,
    F_RDATA_ADDRESS = 23,
    F_RDATA_LENGTH = 24,
    F_RDATA_EXPECTED = 25,
    F_RDATA_MASK = 26,
    F_RDATA_MODE = 27,
    // Dummy cycles between the address and the data; flash_is_blank and read_page add them to the
    // first data bit.
    F_RDATA_DUMMY = 28,
    F_RDATA_DELAY = 29,
    F_ERASE_NAME = 31,
    F_ERASE_COMMAND = 32,
    F_ERASE_ADDRESS = 33,
    // The erase block size in bytes; erase_main skips a 0 and any size that does not tile the
    // chunk.
    F_ERASE_SIZE = 34,
    F_ERASE_MODE = 35,
    F_ERASE_DELAY = 36,
};

// VIR pairs of register writes and reads by byte count.
struct VIR_PAIR {
    // first comes before the command frame. second comes before the same frame scanned again in
    // send_write_reg_cmd, or before the capturing scan in send_read_reg_cmd.
    u32 first, second;
};
// Counts 0 to 4 each have their own pair; 5 bytes and more share the long-frame pair.
VIR_PAIR write_vir_pair(u32 n_bytes) {
    switch (n_bytes) {
    case 0: return {0x001, 0x010};
    case 1: return {0x100, 0x200};
    case 2: return {0x00B, 0x01B};
    case 3: return {0x400, 0x800};
    case 4: return {0x002, 0x020};
    default: return {0x004, 0x040};
    }
}
// Up to 4 bytes a read uses the write pair of the same count; longer reads use a pair of their
// own, not the long write pair.
VIR_PAIR read_vir_pair(u32 n_bytes) {
    return n_bytes <= 4 ? write_vir_pair(n_bytes) : VIR_PAIR{0x008, 0x080};
}

// Frees a database byte field in every case.
struct FIELD_BYTES {
    // data stays null and n_bytes 0 unless get_field_bytes fills them; the destructor deletes
    // whatever data holds, on every return path of the callers.
    FIELD_BYTES(const GFPDB_ACTION* action, u32 field) { data = action->get_field_bytes(field, &n_bytes); }
    ~FIELD_BYTES() { delete[] data; }
    // Copying is deleted so that one buffer is never deleted twice.
    FIELD_BYTES(const FIELD_BYTES&) = delete;
    FIELD_BYTES& operator=(const FIELD_BYTES&) = delete;
    uint8_t* data = nullptr;
    uint32_t n_bytes = 0;
};

std::string action_name(const GFPDB_ACTION* action, u32 field) { return action->get_field_text(field); }

}  // namespace

// do_func looks procedure names up here. The names cover the steps' main procedures and the bodies
// and sub-procedures given to loop_state, call_proc and if_state_call.
const TARVIK_PROC<TARVIK_DO_SFL_QSPI> TARVIK_DO_SFL_QSPI::procs[] = {
    {"erase_main", &TARVIK_DO_SFL_QSPI::erase_main},
    {"blank_check_main", &TARVIK_DO_SFL_QSPI::blank_check_main},
    {"program_main", &TARVIK_DO_SFL_QSPI::program_main},
    {"verify_main", &TARVIK_DO_SFL_QSPI::verify_main},
    {"do_erase", &TARVIK_DO_SFL_QSPI::do_erase},
    {"erase", &TARVIK_DO_SFL_QSPI::erase},
    {"do_write", &TARVIK_DO_SFL_QSPI::do_write},
    {"write", &TARVIK_DO_SFL_QSPI::write},
    {"check_flash_data_empty", &TARVIK_DO_SFL_QSPI::check_flash_data_empty},
    {"verify", &TARVIK_DO_SFL_QSPI::verify},
    {"blank_check", &TARVIK_DO_SFL_QSPI::blank_check},
    {"examine", &TARVIK_DO_SFL_QSPI::examine},
    {"load_read_cmd", &TARVIK_DO_SFL_QSPI::load_read_cmd},
    {"push_read_cmd", &TARVIK_DO_SFL_QSPI::push_read_cmd},
    {"do_read_crc", &TARVIK_DO_SFL_QSPI::do_read_crc},
    {"verify_crc", &TARVIK_DO_SFL_QSPI::verify_crc},
    {"blank_check_crc", &TARVIK_DO_SFL_QSPI::blank_check_crc},
    {"read_flash_id", &TARVIK_DO_SFL_QSPI::read_flash_id},
    {"set_flash_detect_mode", &TARVIK_DO_SFL_QSPI::set_flash_detect_mode},
    {"poll_register", &TARVIK_DO_SFL_QSPI::poll_register},
    {"read_register", &TARVIK_DO_SFL_QSPI::read_register},
    {"terminate_flash", &TARVIK_DO_SFL_QSPI::terminate_flash},
    {"release_flash", &TARVIK_DO_SFL_QSPI::release_flash},
    {"end_if_held", &TARVIK_DO_SFL_QSPI::end_if_held},
};

// Checks a procedure's parameter list. It must hold exactly `size` entries, the indexes in `bools`
// must be booleans and every other index a dword; any mismatch is an internal error. For example,
// check_list(pl, 8, {6, 7}) accepts six dwords followed by two booleans.
void TARVIK_DO_SFL_QSPI::check_list(const std::vector<TARVIK_PARAM*>& pl, size_t size,
                                    std::initializer_list<size_t> bools) {
    if (pl.size() != size) TARVIK_INTERNAL_ERROR("pl.size() == %u", unsigned(size));
    for (size_t i = 0; i < size; ++i) {
        const bool want_bool = std::find(bools.begin(), bools.end(), i) != bools.end();
        if (want_bool && !pl[i]->is_bool()) TARVIK_INTERNAL_ERROR("pl.at(%u)->is_bool()", unsigned(i));
        if (!want_bool && !pl[i]->is_dword()) TARVIK_INTERNAL_ERROR("pl.at(%u)->is_dword()", unsigned(i));
    }
}

TARVIK_DO_SFL_QSPI::TARVIK_DO_SFL_QSPI(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                                       TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                                       bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    // Debug logging needs both the pgm_sfl_debug_log setting and the hardware back-end.
    m_debug_log = cfg_is_on("pgm_sfl_debug_log", 0) != 0 && api_type == TARVIK_API_TYPE_PGM;
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
}

// examine_main hands m_examine_data to the flash descriptor and nulls it, so the delete here frees
// only a buffer that was never handed over.
TARVIK_DO_SFL_QSPI::~TARVIK_DO_SFL_QSPI() {
    delete[] m_examine_data;
    m_looping_act_list.clear();
}

// A name missing from procs ends in an error with the given text.
bool TARVIK_DO_SFL_QSPI::do_func(std::string name, std::vector<TARVIK_PARAM*> pl) {
    return TARVIK_RUN_PROC(*this, procs, name, pl, "Unrecognize function name");
}

bool TARVIK_DO_SFL_QSPI::on_hardware() { return m_api->get_api_type() == TARVIK_API_TYPE_PGM; }

// The same text goes both as the error's argument and as its message.
void TARVIK_DO_SFL_QSPI::post_flash_error(const std::string& text) {
    tarvik_post_error(*this, ETARVIK_FLASH_ERROR, {text}, text);
}

// ---------------------------------------------------------------------------------------------
// Frames

void TARVIK_DO_SFL_QSPI::build_write_frame(u8* command, u32 opcode, u32 n_address_bits, u32 address,
                                           u32 data_bit_offset, u32 n_data_bytes, const u8* data) {
    TARVIK_ASSERT(command != NULL);
    TARVIK_ASSERT(!(n_data_bytes > 0 && data == NULL));
    TARVIK_ASSERT((n_address_bits % 8) == 0);
    // Frame layout: 8 opcode bits, then the address bits, then data_bit_offset spare bits, then
    // the data. With 24 address bits and no offset, data starts at bit 32 (byte 4) and is copied
    // whole; an offset that is not a multiple of 8 makes copy_bits shift it.
    const u32 first_data_bit = 8 + n_address_bits + data_bit_offset;
    // Only the bytes the frame uses are cleared. With 24 address bits and 2 data bytes that is (32
    // + 16 + 7) / 8 = 6 bytes, and the caller's buffer must hold at least that many.
    std::memset(command, 0, (first_data_bit + 8 * n_data_bytes + 7) / 8);
    // Bytes are reversed so that the opcode's most significant bit is the first one shifted.
    command[0] = TARVIK_UTIL::reverse_byte_bits(u8(opcode));
    // Address bytes most significant first, each most significant bit first.
    const u32 n_address_bytes = n_address_bits / 8;
    for (u32 k = 0; k < n_address_bytes; ++k) {
        const u32 shift = 8 * (n_address_bytes - 1 - k);
        // A shift of 32 or more would be undefined on a u32, so such address bytes are zero. For
        // 24 bits the bytes are address >> 16, >> 8 and >> 0.
        const u8 byte = shift < 32 ? u8(address >> shift) : 0;
        command[1 + k] = TARVIK_UTIL::reverse_byte_bits(byte);
    }
    if (n_data_bytes == 0) return;
    if (first_data_bit % 8 == 0) std::memcpy(command + first_data_bit / 8, data, n_data_bytes);
    else TARVIK_UTIL::copy_bits(command, data, first_data_bit, 0, 8 * n_data_bytes);
}

void TARVIK_DO_SFL_QSPI::build_read_frame(u8* command, u32 opcode, u32 n_data_bits, const u8* data) {
    TARVIK_ASSERT(command != NULL);
    TARVIK_ASSERT(!(n_data_bits > 0 && data == NULL));
    TARVIK_ASSERT((n_data_bits % 8) == 0);
    // Clears the opcode byte plus the data bytes: 24 data bits clear (24 + 15) / 8 = 4 bytes.
    std::memset(command, 0, (n_data_bits + 15) / 8);
    command[0] = TARVIK_UTIL::reverse_byte_bits(u8(opcode));
    // Data bit i goes to frame bit b - i + 7: byte k of the data lands reversed at frame byte b/8 - k.
    const u32 n_bytes = n_data_bits / 8;
    // Data {0x01, 0x02, 0x03} gives the frame opcode, rev(0x03), rev(0x02), rev(0x01): the last
    // data byte comes right after the opcode.
    for (u32 k = 0; k < n_bytes; ++k) command[n_bytes - k] = TARVIK_UTIL::reverse_byte_bits(data[k]);
}

// Shows at most max_shown bytes as "0xNN" separated by blanks and adds "..." when more were given.
// Ten bytes with max_shown 8 give eight values followed by "...". With null data only the "..."
// can appear.
std::string TARVIK_DO_SFL_QSPI::bytes_to_hex_text(const u8* data, u32 n_bytes, u32 max_shown) {
    std::string text;
    const u32 shown = std::min(n_bytes, max_shown);
    for (u32 i = 0; i < shown && data; ++i) {
        if (i) text += ' ';
        text += tarvik_format_text("0x%02X", data[i]);
    }
    if (n_bytes > max_shown) text += "...";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Transport

bool TARVIK_DO_SFL_QSPI::vir_scan(u32 node_address, u32 value, u32 address_length, u32 value_length, u8* capture,
                                  const u8* expected, const u8* mask) {
    // Loads VIRTUAL_IR, then shifts value_length + address_length bits with the value in the low
    // bits and the node address above it. With a 10-bit value and a 2-bit address, bits 0-9 hold
    // the value and bits 10-11 the node.
    if (!m_api->access_ir(INSTR_VIRTUAL_IR, 0, 1)) return false;
    const u32 length = address_length + value_length;
    // VIR frames are short: the node address and a value of at most 32 bits each.
    u8 frame[VIR_FRAME_BITS / 8] = {};
    // find_sfl_node refuses any hub whose lengths add up to more than VIR_FRAME_BITS, so a loader
    // this run talks to always fits the frame.
    TARVIK_ASSERT(length <= VIR_FRAME_BITS);
    // Each field is written with at most 32 bits; a longer field keeps zeros in its upper bits.
    TARVIK_UTIL::put_bits(frame, 0, value, std::min<u32>(value_length, 32));
    TARVIK_UTIL::put_bits(frame, value_length, node_address, std::min<u32>(address_length, 32));
    return m_api->access_dr(frame, capture, expected, mask, length, 1, nullptr);
}

bool TARVIK_DO_SFL_QSPI::vdr_scan(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 length,
                                  TARVIK_PARAM* capture_result) {
    // Every data scan first sets the IR to VIRTUAL_DR. capture_result, when given, goes to
    // access_dr together with the buffers.
    if (!m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1)) return false;
    return m_api->access_dr(update, capture, expected, mask, length, 1, capture_result);
}

// Builds one 32-bit word from eight 4-bit data scans, lowest nibble first. Where `checked` has a
// nibble set, that scan is compared with the same nibble of `known`. For example, known 0x12 with
// checked 0xFF makes the first two scans expect 2 and then 1.
bool TARVIK_DO_SFL_QSPI::read_hub_word(u32* word, u32 known, u32 checked) {
    *word = 0;
    for (u32 k = 0; k < 8; ++k) {
        const u8 zero = 0;
        const u8 want = u8((known >> (4 * k)) & 0xF), care = u8((checked >> (4 * k)) & 0xF);
        u8 nibble = 0;
        if (!m_api->access_dr(&zero, &nibble, care ? &want : nullptr, care ? &care : nullptr, 4, 1, nullptr))
            return false;
        *word |= u32(nibble & 0xF) << (4 * k);
    }
    // A written program captures no values, so the word it reports is the expected one.
    if (writes_jam()) *word = known;
    return true;
}

bool TARVIK_DO_SFL_QSPI::find_sfl_node() {
    // A written program checks the hub word's lengths and the loader's node word (manufacturer,
    // id and version) that the writer was given.
    const HUB_LAYOUT* const given = writes_jam() ? s_written_hub : nullptr;
    // HUB_LENGTHS covers the value length (bits 0-7) and the node count (bits 19-26) of the hub
    // word; NODE_IDENTITY covers bits 8-31 of a node word.
    constexpr u32 HUB_LENGTHS = 0xFFu | 0xFFu << 19, NODE_IDENTITY = 0xFFFFFF00u;
    const u8 zeros[8] = {};
    // An IR scan and a 64-bit all-zero data scan come before the hub words are read; neither
    // result is checked.
    m_api->access_ir(INSTR_VIRTUAL_IR, 0, 1);
    m_api->access_dr(zeros, nullptr, nullptr, nullptr, 64, 1, nullptr);
    bool ok = m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1);
    u32 hub = 0;
    if (ok)
        ok = given ? read_hub_word(&hub, given->vir_value_length | given->node_count << 19, HUB_LENGTHS)
                   : read_hub_word(&hub);
    // Taken even if the read failed; with ok false n_nodes is 0, the search does not run and the
    // node is reported missing.
    m_vir_value_length = hub & 0xFF;
    const u32 n_nodes = ok ? (hub >> 19) & 0xFF : 0;
    bool found = false;
    // Nodes are numbered from 1 in hub order, and the search stops at the first loader node.
    for (u32 i = 0; i < n_nodes && ok && !found; ++i) {
        u32 node = 0;
        // For a written program, only the node at the address the writer was given is compared
        // with the loader's identity and IP version; the other nodes are read unchecked.
        if (given && i + 1 == given->node_address)
            ok = read_hub_word(&node, SFL_MANUFACTURER << 8 | SFL_NODE_ID << 19 | given->ip_version << 27,
                               NODE_IDENTITY);
        else
            ok = read_hub_word(&node);
        // The version comes from bits 27-31 of the matching node word.
        if (ok && ((node >> 8) & 0x7FF) == SFL_MANUFACTURER && ((node >> 19) & 0xFF) == SFL_NODE_ID) {
            m_node_address = i + 1;
            m_sfl_ip_version = node >> 27;
            found = true;
        }
    }
    m_vir_address_length = 0;
    // The address length is the bit count of n_nodes: 3 nodes give 2 bits and 4 nodes give 3.
    for (u32 n = n_nodes; n; n >>= 1) ++m_vir_address_length;
    m_vir_length = m_vir_address_length + m_vir_value_length;
    // The lengths come from the hub: one whose frames would not fit is not a loader this library
    // can drive, and is refused here rather than overrunning a frame later.
    if (found && m_vir_length > VIR_FRAME_BITS) {
        tarvik_debug_printf(2, "Device %d hub VIR length %d is beyond %d bits", device_number(),
                            static_cast<int>(m_vir_length), static_cast<int>(VIR_FRAME_BITS));
        found = false;
    }
    if (found) {
        tarvik_debug_printf(2, "Device %d SFL IP is version %d", device_number(), m_sfl_ip_version);
        tarvik_debug_printf(2,
                            "Device %d has %d nodes, which SFL active at node %d, vir address length is %d, vir "
                            "value length is %d",
                            device_number(), n_nodes, m_node_address, m_vir_address_length, m_vir_value_length);
        return ok;
    }
    // In detect mode the missing loader shows only in the return value.
    if (!m_detect_mode) post_flash_error(tarvik_format_text("Flash Loader IP not loaded on device index %u", device_number()));
    return false;
}

bool TARVIK_DO_SFL_QSPI::request_interface() {
    const HUB_LAYOUT* const given = writes_jam() ? s_written_hub : nullptr;
    bool granted = false;
    // Up to three requests, stopping at the first grant or the first failed scan.
    for (u32 attempt = 0; attempt < 3 && !granted; ++attempt) {
        // One byte more than the VIR frame needs.
        std::vector<u8> capture((m_vir_length + 7) / 8 + 1, 0);
        const u32 n_status_bits = std::min<u32>(m_vir_length, 32);
        // A written program reads no answer: the writer takes it that the loader grants the first
        // request and shows it, with its flashes, to the second, and the program checks both.
        const bool check = given && attempt == 1;
        u32 status = 0;
        u8 expected[VIR_FRAME_BITS / 8] = {}, mask[VIR_FRAME_BITS / 8] = {};
        if (check) {
            // The status a written program expects on its second request: bit 11 granted, bit 10
            // quad SPI and bits 6-9 the flash count. The mask leaves bit 10 unchecked.
            status = 1u << 11 | (given->quad_spi ? 1u << 10 : 0) | (given->flash_count & 0xF) << 6;
            TARVIK_UTIL::put_bits(expected, 0, status, n_status_bits);
            TARVIK_UTIL::put_bits(mask, 0, 1u << 11 | 0xFu << 6, n_status_bits);
        }
        if (!vir_scan(m_node_address, VIR_REQUEST, m_vir_address_length, m_vir_value_length, capture.data(),
                      check ? expected : nullptr, check ? mask : nullptr)) {
            // The request before may have been granted, unseen: the end gives it back all the same.
            // (A program's writer has no answer to miss: its failed scan is a failed file.)
            m_maybe_granted = attempt > 0 && !writes_jam();
            break;
        }
        // On hardware the status is read from the captured bits. A written program keeps the built
        // status: 0 on attempt 0, which is not granted, so it always scans twice and is granted on
        // attempt 1.
        if (!given) status = u32(TARVIK_UTIL::get_bits(capture.data(), 0, n_status_bits));
        granted = (status >> 11) & 1;
        m_quad_spi = (status >> 10) & 1;
        // The second scan reports what the first request found.
        if (attempt == 1) {
            // Only the second scan sets the count. A count outside 1-8 becomes 1, so bits 6-9
            // equal to 0 mean one flash.
            const u32 count = (status >> 6) & 0xF;
            m_flash_detected = count >= 1 && count <= 8 ? count : 1;
        }
    }
    // A program whose hub or loader is not the one it was written for ends here.
    if (given) m_api->print_msg(false, false, ETARVIK_FLASH_INTERFACE_ACCESS_ERROR, "");
    if (granted) {
        tarvik_debug_printf(2, "SFL interface on device %d is granted, flash detected is %d, Quad SPI support is %d",
                            device_number(), m_flash_detected, m_quad_spi ? 1 : 0);
        return true;
    }
    // In detect mode a refused interface shows only in the return value.
    if (!m_detect_mode)
        post_flash_error(
            tarvik_format_text("Serial Flash Loader memory interface on device index %u is not granted", device_number()));
    return false;
}

bool TARVIK_DO_SFL_QSPI::release_interface() {
    // Both scans run even when the first fails, and the result is true only when both succeed.
    const bool ir = m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1);
    const bool vir = vir_scan(m_node_address, VIR_RELEASE, m_vir_address_length, m_vir_value_length, nullptr);
    return ir && vir;
}

bool TARVIK_DO_SFL_QSPI::select_flash(u32 flash_index) {
    // The index must lie below the cascade limit; the select byte has bit flash_index set.
    TARVIK_ASSERT(flash_index < PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT);
    if (!vir_scan(m_node_address, VIR_CHIP_SELECT, m_vir_address_length, m_vir_value_length, nullptr)) return false;
    if (!m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1)) return false;
    const u8 select = u8(1u << flash_index);
    return m_api->access_dr(&select, nullptr, nullptr, nullptr, 8, 1, nullptr);
}

bool TARVIK_DO_SFL_QSPI::set_address_mode(bool four_byte) {
    // A program cannot know the width its loader holds where these statements run: its bodies
    // are written one after another, not in the order they run.
    if (!writes_jam() && ((four_byte && m_address_bits == 32) || (!four_byte && m_address_bits == 24))) return true;
    if (four_byte) tarvik_debug_printf(2, "Enable 4 bytes addressing mode for SFL IP");
    if (!vir_scan(m_node_address, VIR_ADDRESS_MODE, m_vir_address_length, m_vir_value_length, nullptr)) return false;
    if (!m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1)) return false;
    const u8 mode = four_byte ? 1 : 0;
    if (!m_api->access_dr(&mode, nullptr, nullptr, nullptr, 1, 1, nullptr)) return false;
    // Every frame built afterwards from m_address_bits (reads, page writes, blank checks) uses
    // this width.
    m_address_bits = four_byte ? 32 : 24;
    return true;
}

bool TARVIK_DO_SFL_QSPI::send_read_preamble() {
    // Two VIR_LOAD scans, each followed by one byte; program_main, read_main and flash_is_blank
    // send these before their first frame. Any failing scan stops the preamble.
    for (const u8 value : {u8(0xA5), u8(0x00)}) {
        if (!vir_scan(m_node_address, VIR_LOAD, m_vir_address_length, m_vir_value_length, nullptr)) return false;
        if (!m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1)) return false;
        if (!m_api->access_dr(&value, nullptr, nullptr, nullptr, 8, 1, nullptr)) return false;
    }
    return true;
}

bool TARVIK_DO_SFL_QSPI::send_write_reg_cmd(u32 opcode, u32 n_bytes, const u8* data) {
    TARVIK_ASSERT(n_bytes <= (TARVIK_SFL_MAX_N_DATA_BITS >> 3));
    // Up to 4 data bytes the frame is the opcode plus the data, so 2 bytes give 24 bits; longer
    // writes always use LONG_FRAME_BITS.
    const u32 length = n_bytes <= 4 ? 8 + 8 * n_bytes : LONG_FRAME_BITS;
    const VIR_PAIR vir = write_vir_pair(n_bytes);
    // The loader takes the bytes as one number, first byte most significant.
    std::vector<u8> reversed(n_bytes);
    // Data {0x11, 0x22} becomes {0x22, 0x11}. build_read_frame reverses the order again, so the
    // frame carries the opcode, then 0x11, then 0x22, each most significant bit first.
    for (u32 i = 0; i < n_bytes; ++i) reversed[i] = data[n_bytes - 1 - i];
    std::vector<u8> frame((length + 7) / 8, 0);
    build_read_frame(frame.data(), opcode, 8 * n_bytes, n_bytes ? reversed.data() : nullptr);
    // The same frame is scanned twice, each time after its own VIR value; && stops at the first
    // failed scan.
    return vir_scan(m_node_address, vir.first, m_vir_address_length, m_vir_value_length, nullptr) &&
           vdr_scan(frame.data(), nullptr, nullptr, nullptr, length, nullptr) &&
           vir_scan(m_node_address, vir.second, m_vir_address_length, m_vir_value_length, nullptr) &&
           vdr_scan(frame.data(), nullptr, nullptr, nullptr, length, nullptr);
}

bool TARVIK_DO_SFL_QSPI::send_read_reg_cmd(u32 opcode, u32 n_bytes, const u8* expected, const u8* mask,
                                           bool capture_status) {
    TARVIK_ASSERT(n_bytes > 0 && n_bytes <= (TARVIK_SFL_MAX_N_DATA_BITS >> 3));
    TARVIK_ASSERT(m_p_capture_resps);
    const u32 command_length = n_bytes <= 4 ? 8 + 8 * n_bytes : LONG_FRAME_BITS;
    // The capturing scan is one bit longer than the command: a 3-byte read sends 32 bits and
    // captures 33.
    const u32 capture_length = command_length + 1;
    const VIR_PAIR vir = read_vir_pair(n_bytes);
    const size_t frame_bytes = (capture_length + 7) / 8;
    std::vector<u8>& frame = m_reg_frame;
    std::vector<u8>& captured = m_reg_capture;
    std::vector<u8>& expected_frame = m_reg_expected;
    std::vector<u8>& mask_frame = m_reg_mask;
    // The frames depend on the opcode, the length, the expected data and the mask alone: a status
    // poll reading the same register again and again builds them once, and checks that in place.
    const u8 head[6] = {u8(opcode), u8(opcode >> 8), u8(opcode >> 16), u8(opcode >> 24), u8(n_bytes),
                        u8((expected ? 1 : 0) | (mask ? 2 : 0))};
    // A mask given without expected data plays no part in the key or the frames.
    const bool with_mask = expected && mask;
    std::vector<u8>& built_for = m_reg_frames_for;
    // The frames are reused only when both the stored key length and every stored byte match this
    // call.
    const bool built = built_for.size() == sizeof head + (expected ? n_bytes : 0) + (with_mask ? n_bytes : 0) &&
                       std::memcmp(built_for.data(), head, sizeof head) == 0 &&
                       (!expected || std::memcmp(built_for.data() + sizeof head, expected, n_bytes) == 0) &&
                       (!with_mask || std::memcmp(built_for.data() + sizeof head + n_bytes, mask, n_bytes) == 0);
    if (!built) {
        frame.assign(frame_bytes, 0);
        // The command frame carries only the opcode; its data bits stay zero.
        build_read_frame(frame.data(), opcode, 0, nullptr);
        if (expected) {
            // Expected data and mask go where the answer comes: bytes in order, most significant bit first.
            std::vector<u8> wire(n_bytes, 0);
            expected_frame.assign(frame_bytes, 0);
            mask_frame.assign(frame_bytes, 0);
            for (u32 i = 0; i < n_bytes; ++i) wire[i] = TARVIK_UTIL::reverse_byte_bits(expected[i]);
            TARVIK_UTIL::copy_bits(expected_frame.data(), wire.data(), READ_FIRST_BIT, 0, 8 * n_bytes);
            // Without a mask, every expected bit is compared.
            for (u32 i = 0; i < n_bytes; ++i) wire[i] = TARVIK_UTIL::reverse_byte_bits(mask ? mask[i] : 0xFF);
            TARVIK_UTIL::copy_bits(mask_frame.data(), wire.data(), READ_FIRST_BIT, 0, 8 * n_bytes);
        }
        built_for.assign(head, head + sizeof head);
        if (expected) built_for.insert(built_for.end(), expected, expected + n_bytes);
        if (with_mask) built_for.insert(built_for.end(), mask, mask + n_bytes);
    }
    // The capture buffer is cleared on every call, cached frames or not.
    captured.assign(frame_bytes, 0);

    bool ok = vir_scan(m_node_address, vir.first, m_vir_address_length, m_vir_value_length, nullptr);
    if (ok) ok = vdr_scan(frame.data(), nullptr, nullptr, nullptr, command_length, nullptr);
    if (ok) ok = vir_scan(m_node_address, vir.second, m_vir_address_length, m_vir_value_length, nullptr);
    if (ok) {
        TARVIK_PARAM* status = nullptr;
        // With capture_status set, the capturing scan also reports into m_p_capture_status, which
        // init allocates.
        if (capture_status) {
            TARVIK_ASSERT(m_p_capture_status);
            status = m_p_capture_status;
        }
        ok = vdr_scan(frame.data(), captured.data(), expected ? expected_frame.data() : nullptr,
                      expected ? mask_frame.data() : nullptr, capture_length, status);
    }
    // Runs after a failed scan too, so m_p_capture_resps always holds this read's 8·n bits from
    // frame bit 9 on, zeros where nothing was captured.
    extract_captured_bits(m_p_capture_resps, 8 * n_bytes, captured.data(), capture_length, READ_FIRST_BIT, true);
    return ok;
}

void TARVIK_DO_SFL_QSPI::extract_captured_bits(TARVIK_PARAM* response, u32 n_bits, const u8* captured_data,
                                               u32 frame_length, u32 first_bit, bool reversed) {
    TARVIK_ASSERT(response != NULL && response->is_bool_array());
    TARVIK_ASSERT(captured_data != NULL);
    const TARVIK_BOOL_ARRAY ba = response->get_bool_array();
    // The whole array is cleared first, so bits beyond `count` read as zero afterwards.
    response->set_bool_array(false, ba.m_n_bits, 0);
    // count is the smallest of the asked bits, the array size and the frame bits past first_bit.
    // Asking 24 bits of a 33-bit frame from bit 9 gives min(24, size, 24) = 24.
    const u32 count = std::min(std::min(n_bits, ba.m_n_bits), frame_length > first_bit ? frame_length - first_bit : 0);
    if (count == 0) return;
    std::vector<u8>& out = m_extracted;
    out.assign((count + 7) / 8, 0);
    // Without reversal the bits are copied in order from first_bit.
    if (!reversed) {
        TARVIK_UTIL::copy_bits(out.data(), captured_data, 0, first_bit, count);
    } else {
        // Each byte came most significant bit first.
        const u32 whole = count / 8;
        // Whole bytes are reversed one by one; leftover bits fill the last byte from its top bit
        // down.
        for (u32 k = 0; k < whole; ++k)
            out[k] = TARVIK_UTIL::reverse_byte_bits(u8(TARVIK_UTIL::get_bits(captured_data, first_bit + 8 * k, 8)));
        for (u32 i = 8 * whole; i < count; ++i) {
            const u32 byte = i / 8, bit = 7 - i % 8;
            if (TARVIK_UTIL::get_bits(captured_data, first_bit + i, 1)) out[byte] |= u8(1u << bit);
        }
    }
    response->set_bool_array(out.data(), count, 0);
}

// ---------------------------------------------------------------------------------------------
// Procedures of the transport

bool TARVIK_DO_SFL_QSPI::read_flash_id(std::vector<TARVIK_PARAM*>& pl) {
    // pl holds the flash index and the dword that receives the id.
    TARVIK_ASSERT(pl.size() == 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword());
    if (!select_flash(pl[0]->get_dword())) return false;
    // Three answer bytes to opcode 0x9F. read_le32 puts the first answer byte lowest, and the
    // fourth byte is 0 because extract_captured_bits cleared the array. The dword is written even
    // when the read fails.
    const bool ok = send_read_reg_cmd(0x9F, 3, nullptr, nullptr, true);
    const TARVIK_BOOL_ARRAY ba = m_p_capture_resps->get_bool_array();
    m_api->set_dword(pl[1], TARVIK_UTIL::read_le32(ba.m_addr));
    return ok;
}

bool TARVIK_DO_SFL_QSPI::set_flash_detect_mode(std::vector<TARVIK_PARAM*>& pl) {
    // In detect mode a missing loader or a refused interface is not posted, and terminate does not
    // release.
    TARVIK_ASSERT(pl.size() == 1 && pl.at(0)->is_bool());
    m_detect_mode = pl[0]->get_bool();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Flash database

bool TARVIK_DO_SFL_QSPI::lookup_flash() {
    TARVIK_ASSERT(m_element);
    TARVIK_ASSERT(m_element->get_flash_count() > 0);
    TARVIK_FLASH_INFO* info = m_element->get_flash_info(m_flash_index);
    TARVIK_ASSERT(info);
    auto* qspi = dynamic_cast<TARVIK_FLASH_INFO_QSPI*>(info);
    if (qspi) {
        // A QSPI descriptor can carry a range error, which stops the run before any flash access.
        const std::string range_error = qspi->get_range_error();
        if (!range_error.empty()) {
            post_flash_error(range_error);
            return false;
        }
    }
    m_start_address = info->get_start_address();
    m_data_bytes = info->get_qword_bv_n_bytes();
    // A descriptor that is not QSPI counts as one flash.
    m_cascaded_count = qspi ? qspi->get_cascaded_count() : 1;
    m_flash = nullptr;
    // The count comes with the file; the loader selects one of three flashes. Without a record
    // the Termination stage selects none either.
    if (m_cascaded_count == 0 || m_cascaded_count > PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT) {
        post_flash_error(tarvik_format_text("Device at index %u does not support %u cascaded flash devices",
                                            device_number(), m_cascaded_count));
        return false;
    }

    // A name the database knows decides the record. Otherwise the id of flash index 0 is read and
    // looked up with all 32 bits compared.
    const std::string& name = info->get_name();
    if (!name.empty() && m_flash_mgr->has_name(name, true)) {
        m_flash = m_flash_mgr->find_by_name(name, true);
    } else {
        tarvik_debug_printf(2, "Unable to recognize the flash name %s from database. Continue to read flash ID",
                            name.c_str());
        // Temporary dwords for read_flash_id; index stays 0, the first flash.
        TARVIK_PARAM* index = TARVIK_PARAM::alloc_dword(this, 0, true, "");
        TARVIK_PARAM* id = TARVIK_PARAM::alloc_dword(this, 0, true, "");
        std::vector<TARVIK_PARAM*> pl{index, id};
        if (read_flash_id(pl)) {
            tarvik_debug_printf(2, "Device ID for flash 1 at device index %d is 0x%06x", device_number(),
                                id->get_dword());
            m_flash = m_flash_mgr->find_by_id(id->get_dword(), 0xFFFFFFFF);
        }
    }
    // A record without a size cannot be programmed: it is as good as none.
    if (m_flash && m_flash->get_size_n_bytes() == 0) m_flash = nullptr;
    if (!m_flash) {
        tarvik_post_error(*this, ETARVIK_FLASH_ERROR,
                          {tarvik_format_text("Can't recognize flash's device name %s for device index %u", name.c_str(),
                                  device_number())});
        return false;
    }
    // The record is logged at debug level 2, with attributes read by their number.
    tarvik_debug_printf(2, "Flash detected from database:");
    tarvik_debug_printf(2, "    name                    = %s", m_flash->get_name().c_str());
    tarvik_debug_printf(2, "    id                      = %s", m_flash->get_text_attribute(1).c_str());
    tarvik_debug_printf(2, "    density                 = %s", m_flash->get_density().c_str());
    tarvik_debug_printf(2, "    io_voltage              = %s", m_flash->get_text_attribute(2).c_str());
    tarvik_debug_printf(2, "    dummy_clock_cycle       = %d", m_flash->get_int_attribute(5, nullptr));
    tarvik_debug_printf(2, "    dummy_clock_cycle_x4    = %d", m_flash->get_int_attribute(6, nullptr));
    tarvik_debug_printf(2, "    total_die               = %d", m_flash->get_int_attribute(4, nullptr));
    return true;
}

bool TARVIK_DO_SFL_QSPI::check_flash_id() {
    TARVIK_ASSERT(m_flash);
    TARVIK_ASSERT(m_cascaded_count > 0);
    const u64 flash_size = m_flash->get_size_n_bytes();
    const u32 device = device_number();
    // Addresses and sizes travel to the loader and the procedures as 32-bit words.
    if (flash_size > 0xFFFFFFFFull) {
        // >> 17 turns bytes into megabits, since 2^17 bytes are 2^20 bits.
        post_flash_error(tarvik_format_text("Flash %s (%lluMb) at device index %u is larger than the flash loader can "
                                            "address",
                                            m_flash->get_name().c_str(), static_cast<unsigned long long>(flash_size >> 17),
                                            device));
        return false;
    }
    // The cascade count from the file must not exceed the flash count the loader reported on its
    // second request.
    if (m_cascaded_count > m_flash_detected) {
        post_flash_error(tarvik_format_text("Device at index %u does not support multiple flash devices. Make sure your "
                                "programming file is generated for a single flash device",
                                device));
        return false;
    }
    // 0x1000000 bytes are 128 Mb (0x1000000 >> 17 = 128): larger flashes need loader version 3.
    if (flash_size > 0x1000000 && m_sfl_ip_version != 3) {
        post_flash_error(tarvik_format_text(
            "Can't perform operation on flash larger than 128Mb with current SFL IP version for device index %u",
            device));
        return false;
    }
    // With more than one flash detected, each must be at least 0x2000000 bytes (256 Mb) and the
    // image must split into flash-sized parts. Two flashes of 0x4000000 bytes need an image of
    // 0x8000000 bytes.
    if (m_flash_detected > 1 && (flash_size < 0x2000000 || m_data_bytes / m_cascaded_count != flash_size)) {
        post_flash_error(tarvik_format_text("Device at index %u only supports 256 Mb and larger serial flash devices%s", device,
                                m_cascaded_count == 1 ? "." : ". All cascaded flash must be equal size."));
        return false;
    }
    // Example: a single 0x1000000-byte flash with 0x1000000 data bytes starting at 0x100000 fails,
    // since 0x100000 + 0x1000000 runs past the total.
    const u64 total = flash_size * m_cascaded_count;
    // Data past the last flash would select a flash that is not there.
    if (total < m_data_bytes || total < m_start_address + m_data_bytes) {
        const std::string file = tarvik_format_text("%uMb", u32(m_data_bytes >> 17));
        const std::string flash =
            m_cascaded_count > 1
                ? tarvik_format_text("%s (%uMb) * %u", m_flash->get_name().c_str(), u32(flash_size >> 17), m_cascaded_count)
                : tarvik_format_text("%s (%uMb)", m_flash->get_name().c_str(), u32(flash_size >> 17));
        tarvik_post_error(*this, ETARVIK_IMAGE_SIZE_MISMATCH, {file, flash});
        return false;
    }
    // Larger flashes than data only draw a warning.
    if (total > m_data_bytes)
        tarvik_post_msg(WTARVIK_DEVICE_WARNING,
                        {tarvik_format_text("Flash image file size (%uMb) is mismatched with flash size (%uMb)",
                                u32(m_data_bytes >> 17), u32(total >> 17))});

    // The id check runs only on hardware with PGM_SFL_QSPI_ID_CHECKING on; written programs and
    // other back-ends skip it.
    if (!on_hardware() || !cfg_is_on("PGM_SFL_QSPI_ID_CHECKING", 0)) return true;
    TARVIK_PARAM* index = TARVIK_PARAM::alloc_dword(this, 0, true, "");
    TARVIK_PARAM* id = TARVIK_PARAM::alloc_dword(this, 0, true, "");
    for (u32 i = 0; i < m_cascaded_count; ++i) {
        m_api->set_dword(index, i);
        std::vector<TARVIK_PARAM*> pl{index, id};
        if (!read_flash_id(pl)) return false;
        u32 mask = 0;
        // Attribute 1 gives the expected id and, through `mask`, the bits that count; both sides
        // are masked before comparing.
        const u32 expected = m_flash->get_int_attribute(1, &mask);
        const u32 found = id->get_dword() & mask;
        tarvik_debug_printf(2, "Device ID for flash %d at device index %d is 0x%06x", i + 1, device, found);
        if (found != (expected & mask)) {
            tarvik_post_error(*this, ETARVIK_DEVICE_SIID_ERROR, {tarvik_format_text("0x%06x", found), device});
            return false;
        }
    }
    return true;
}

std::vector<GFPDB_ACTION*>* TARVIK_DO_SFL_QSPI::get_act_list(u32 stage) {
    TARVIK_ASSERT(m_flash);
    // Only stage-group set 0 is searched; the first group of the stage wins and null means none.
    for (GFPDB_STAGE_GROUP* group : *m_flash->get_stage_groups(0))
        if (group->get_stage() == stage) return group->get_action_list();
    return nullptr;
}

GFPDB_ACTION* TARVIK_DO_SFL_QSPI::find_action(std::vector<GFPDB_ACTION*>* act_list, u32 type) {
    TARVIK_ASSERT(act_list);
    // The first action of the type, or null.
    for (GFPDB_ACTION* action : *act_list)
        if (action->get_action_type() == type) return action;
    return nullptr;
}

bool TARVIK_DO_SFL_QSPI::get_looping_act_list(std::vector<GFPDB_ACTION*>* act_list,
                                              std::vector<GFPDB_ACTION*>* looping_act_list) {
    TARVIK_ASSERT(act_list);
    TARVIK_ASSERT(looping_act_list);
    // Copies the actions strictly between the first Custom "start" and the next "end" (or the end
    // of the list). [W, start, R, E, end, W] gives [R, E]; it returns false without a start or
    // with nothing between.
    looping_act_list->clear();
    auto is_marker = [](const GFPDB_ACTION* a, const char* name) {
        return a->get_action_type() == GFPDB_ACT_TYPE_CUSTOM && a->get_field_text(GFPDB_ACT_TYPE_CUSTOM) == name;
    };
    auto it = std::find_if(act_list->begin(), act_list->end(), [&](GFPDB_ACTION* a) { return is_marker(a, "start"); });
    if (it == act_list->end()) return false;
    for (++it; it != act_list->end() && !is_marker(*it, "end"); ++it) looping_act_list->push_back(*it);
    return !looping_act_list->empty();
}

bool TARVIK_DO_SFL_QSPI::do_write_reg_action(GFPDB_ACTION* action) {
    TARVIK_ASSERT(action->get_action_type() == GFPDB_ACT_TYPE_WRITE_REG);
    const u32 opcode = action->get_field_u32(F_WREG_COMMAND);
    const FIELD_BYTES data(action, F_WREG_DATA);
    const u32 delay = action->get_field_u32(F_WREG_DELAY);
    // Data longer than the loader's maximum fails before any scan is made.
    bool ok = data.n_bytes <= (TARVIK_SFL_MAX_N_DATA_BITS >> 3);
    if (ok) ok = send_write_reg_cmd(opcode, data.n_bytes, data.data) && m_api->wait_us(delay);
    // Any failure goes through fail_driver with the action's name; on success the action's delay
    // has been waited.
    return ok || fail_driver(tarvik_format_text("%s failed", action_name(action, F_WREG_NAME).c_str()));
}

bool TARVIK_DO_SFL_QSPI::do_read_reg_action(GFPDB_ACTION* action, bool report, const std::string& stage_failure) {
    TARVIK_ASSERT(action->get_action_type() == GFPDB_ACT_TYPE_READ_REG);
    const std::string name = action_name(action, F_RREG_NAME);
    const u32 opcode = action->get_field_u32(F_RREG_COMMAND);
    const u32 n = action->get_field_u32(F_RREG_LENGTH);
    const std::string expected_text = action->get_field_text(F_RREG_EXPECTED);
    const std::string mask_text = action->get_field_text(F_RREG_MASK);
    const u32 attempts = action->get_field_u32(F_RREG_ATTEMPTS);
    const u32 delay = action->get_field_u32(F_RREG_DELAY);
    // Lengths outside 1 to the loader's maximum fail before any scan is made.
    if (n == 0 || n > (TARVIK_SFL_MAX_N_DATA_BITS >> 3)) return fail_driver(tarvik_format_text("%s failed", name.c_str()));
    const FIELD_BYTES expected(action, F_RREG_EXPECTED);
    const FIELD_BYTES mask(action, F_RREG_MASK);
    std::vector<u8> full_mask;
    // An expected or mask field with text must hold exactly n bytes.
    if (!expected_text.empty() && expected.n_bytes != n)
        return fail_driver(tarvik_format_text(
            "Expected data size (%u bytes) is mismatch with the data length (%u bytes) in %s action", expected.n_bytes,
            n, name.c_str()));
    if (!mask_text.empty() && mask.n_bytes != n)
        return fail_driver(tarvik_format_text(
            "Expected data mask size (%u bytes) is mismatch with the data length (%u bytes) in %s action",
            mask.n_bytes, n, name.c_str()));
    const u8* mask_bytes = mask.data;
    // Expected data without a mask compares every bit: a 2-byte expected value gets mask {0xFF,
    // 0xFF}.
    if (expected.data && !mask_bytes) {
        full_mask.assign(n, 0xFF);
        mask_bytes = full_mask.data();
    }
    // A run without attempts shows nothing captured, not what an earlier read left.
    const TARVIK_BOOL_ARRAY ba = m_p_capture_resps->get_bool_array();
    m_p_capture_resps->set_bool_array(false, ba.m_n_bits, 0);
    // With attempts at 0 the action passes with no read, and the report shows zeros.
    bool ok = attempts == 0;
    // A program reads the register as it runs: its writer has read no value to report.
    if (!ok && writes_jam())
        return poll_in_program(opcode, n, expected.data, expected.data ? mask_bytes : nullptr, attempts, delay,
                               stage_failure);
    // Reads until one matches or the attempts run out. Without expected data, the first read whose
    // scans succeed ends the loop.
    for (u32 i = 0; i < attempts && !ok; ++i)
        ok = send_read_reg_cmd(opcode, n, expected.data, expected.data ? mask_bytes : nullptr, false) &&
             m_api->wait_us(delay);
    // Callers passing report false return here on success; a failure is always posted.
    if (ok && !report) return true;
    // The message shows at most 8 of the captured bytes.
    const std::string captured = bytes_to_hex_text(m_p_capture_resps->get_bool_array().m_addr, n, 8);
    std::string text = tarvik_format_text("%s returned %s", name.c_str(), captured.c_str());
    if (!ok) {
        if (expected.data) text += " is mismatch with the expected data (" + expected_text + ")";
        post_flash_error(text);
        return false;
    }
    if (report) tarvik_post_msg(ITARVIK_FLASH_INFO, {text});
    return true;
}

bool TARVIK_DO_SFL_QSPI::run_stage(u32 stage) {
    // Without a database record there are no stages to run.
    if (!m_flash) return true;
    std::vector<GFPDB_ACTION*>* list = get_act_list(stage);
    if (!list || list->empty()) return true;
    const bool init = stage == STAGE_INITIALIZATION;
    // The whole list runs once per cascaded flash, selecting flash k-1 first. Only Write and Read
    // Register actions act here; any other type is passed over.
    for (u32 k = 1; k <= m_cascaded_count; ++k) {
        if (!select_flash(k - 1)) {
            post_flash_error(tarvik_format_text("Failed to select flash %u at device index %u", k, device_number()));
            return false;
        }
        m_api->print_msg(true, true, init ? ITARVIK_PERFORMING_FLASH_INIT : ITARVIK_PERFORMING_FLASH_TERMINATION,
                         tarvik_format_text("flash %u", k), nullptr, true);
        const std::string failed = tarvik_format_text(init ? "Failed to initialize flash %u at device index %u"
                                                           : "Failed to terminate flash %u at device index %u",
                                                      k, device_number());
        for (GFPDB_ACTION* action : *list) {
            bool ok = true;
            if (action->get_action_type() == GFPDB_ACT_TYPE_WRITE_REG) ok = do_write_reg_action(action);
            else if (action->get_action_type() == GFPDB_ACT_TYPE_READ_REG)
                ok = do_read_reg_action(action, true, failed);
            if (!ok) {
                // A program's Termination is a body written after the run: the failure is the
                // running program's to print (fail_driver), not its writer's.
                if (init || !writes_jam()) post_flash_error(failed);
                return false;
            }
        }
    }
    return true;
}

// Runs the Initialization stage on each cascaded flash.
bool TARVIK_DO_SFL_QSPI::init_flash(std::vector<TARVIK_PARAM*>&) { return run_stage(STAGE_INITIALIZATION); }

bool TARVIK_DO_SFL_QSPI::terminate_flash(std::vector<TARVIK_PARAM*>&) {
    const RVL_PROFILER profile("TARVIK", "\"TARVIK_DO_SFL_QSPI::terminate_flash\"", 0xFFFFFFFF, true);
    // Runs the Termination stage; execute calls it after the steps, whatever their result.
    return run_stage(STAGE_TERMINATION);
}

// ---------------------------------------------------------------------------------------------
// The run

bool TARVIK_DO_SFL_QSPI::init() {
    m_api->print_identity();
    // A failed start ends init before any parameter is allocated.
    if (!m_api->start("SFL_QSPI", 1)) return false;

    // These parameters last for the run. Those allocated with the third argument true are
    // constants, as in konst; the others are variables that procedures and the API set.
    m_true = TARVIK_PARAM::alloc_bool(this, true, true, "");
    m_false = TARVIK_PARAM::alloc_bool(this, false, true, "");
    m_zero = TARVIK_PARAM::alloc_dword(this, 0, true, "");
    m_progress = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    m_progress_step = TARVIK_PARAM::alloc_dword(this, 5, true, "");
    m_result = TARVIK_PARAM::alloc_bool(this, false, false, "");
    for (TARVIK_PARAM** p : {&m_error_page, &m_address, &m_n_bytes, &m_start, &m_end})
        *p = TARVIK_PARAM::alloc_dword(this, 0, false, "");
    for (TARVIK_PARAM** p : {&m_crc_do_load, &m_crc_do_push, &m_crc_do_verify, &m_crc_do_blank_check})
        *p = TARVIK_PARAM::alloc_bool(this, false, false, "");
    // One 8192-bit array serves register reads, CRC captures and examine pages alike.
    m_p_capture_resps = TARVIK_PARAM::alloc_bool_array(this, CAPTURE_BITS, nullptr, false);
    m_p_capture_status = TARVIK_PARAM::alloc_bool(this, false, false, "");
    // The buffer that holds every page, read-command and page-write frame.
    m_page_buffer.assign(PAGE_FRAME_BYTES, 0);
    const std::string user_81 = tarvik_user_switch_name(81);
    // A setting out of its range or form ends init.
    if (!tarvik_check_settings({tarvik_switch_setting("pgm_sfl_debug_log"), tarvik_switch_setting("PGM_SFL_QSPI_ID_CHECKING"),
                                tarvik_switch_setting(user_81.c_str()),
                                tarvik_number_setting("PGM_QSPI_START_ADDRESS", 0, 0xFFFFFFFF),
                                tarvik_number_setting("PGM_QSPI_BYTE_COUNT", 0, 0xFFFFFFFF)}))
        return false;

    m_flash_mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    TARVIK_ASSERT(m_flash_mgr);
    m_element = TARVIK::get_element(m_elements, m_device_index);
    TARVIK_ASSERT(m_element);
    TARVIK_ASSERT(m_element->get_flash_count() > 0);

    // Granted once the loader says so: after a failed scan setting the address mode the interface is
    // still the run's, to give back at the end.
    m_granted = find_sfl_node() && request_interface();
    // A written program's hold step goes in once the interface is granted.
    if (m_granted && writes_jam()) hold_in_program();
    // Every run starts in 24-bit addressing; passes switch the width as their actions ask.
    return m_granted && set_address_mode(false);
}

bool TARVIK_DO_SFL_QSPI::execute() {
    TARVIK_ASSERT(m_element);
    // Nothing was found to talk to.
    if (!m_granted) return false;
    // Auto flush stays off for the whole run and is turned back on before returning.
    m_api->disable_auto_flush();
    std::vector<TARVIK_PARAM*> none;
    // Stops at the first failing check, with no step run; the termination below runs either way.
    const bool ok = lookup_flash() && check_flash_id() && init_flash(none);
    bool r = false;
    if (ok) {
        // One program variable, renamed for each step, carries the step's flag.
        TARVIK_PARAM* flag = TARVIK_PARAM::alloc_bool(this, false, false, "");
        flag->set_exclude(true);
        TARVIK_STEPS steps;
        // Each step goes through tarvik_flag_step with its own variable name for the flag and its
        // own main procedure.
        steps.erase = [&](bool asked) { return tarvik_flag_step(*this, flag, "V102", asked, "erase_main", {}); };
        steps.blank_check = [&](bool asked) {
            return tarvik_flag_step(*this, flag, "V100", asked, "blank_check_main", {});
        };
        steps.program = [&](bool asked) { return tarvik_flag_step(*this, flag, "V103", asked, "program_main", {}); };
        steps.verify = [&](bool asked) { return tarvik_flag_step(*this, flag, "V108", asked, "verify_main", {}); };
        steps.examine = [&] { return examine_main(); };
        // The element's flags decide which steps run.
        r = tarvik_run_steps(m_element->get_flags(), steps);
    }
    // The flashes are left as the database wants them whatever happened before.
    if (writes_jam()) r = end_in_program(END_TERMINATION) && r;
    else r = terminate_flash(none) && r;
    m_api->enable_auto_flush();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Passes

struct TARVIK_DO_SFL_QSPI::PASS {
    // The chunk's consumer opens at the Custom action "start" (erase, program) or at the Read Data
    // action (reads).
    bool at_start_marker = true;
    // The message text for a flash, given its 1-based number and the bytes still left in the pass.
    std::function<std::string(u32 flash_number, u64 remaining)> text;
    // Handles the absolute range [chunk_start, chunk_end) that lies on the selected flash.
    std::function<bool(u32 chunk_start, u32 chunk_end)> chunk;
    // The text of a flash whose list took no chunk, from the chunk's length.
    std::function<std::string(u32 n_bytes)> missing;
};

// Widened before multiplying: two flashes of 0x80000000 bytes give 0x100000000.
u64 TARVIK_DO_SFL_QSPI::total_size() { return u64{m_flash->get_size_n_bytes()} * m_cascaded_count; }

TARVIK_PARAM* TARVIK_DO_SFL_QSPI::konst(u32 value) {
    // One constant parameter per value for the engine's life, so asking twice for the same value
    // returns the same parameter.
    TARVIK_PARAM*& p = m_konst[value];
    if (!p) p = TARVIK_PARAM::alloc_dword(this, value, true, "");
    return p;
}

bool TARVIK_DO_SFL_QSPI::file_has(u64 address, u64 n_bytes) {
    TARVIK_FLASH_INFO* info = m_element->get_flash_info(m_flash_index);
    // A zero length always passes; otherwise the file must have data at `address` running at least
    // n_bytes without a gap.
    if (n_bytes == 0) return true;
    return info->get_bv_from_address(address) != nullptr && info->get_bv_n_bytes_from_address(address) >= n_bytes;
}

const u8* TARVIK_DO_SFL_QSPI::page_data(u32 data_source, u32 address) {
    // Source 2 reads m_program_data, offset from m_own_data_start; any other source reads the file
    // at that address.
    if (data_source == 2) return m_program_data->get_bool_array().m_addr + (address - m_own_data_start);
    return m_element->get_flash_info(m_flash_index)->get_bv_from_address(address);
}

bool TARVIK_DO_SFL_QSPI::run_pass(std::vector<GFPDB_ACTION*>* act_list, u32 msg_id, u64 start, u64 length,
                                  const PASS& pass) {
    const u64 flash_size = m_flash->get_size_n_bytes();
    // m_start and m_end hold the whole pass range for the progress and read procedures; they are
    // set once per pass, not per chunk.
    m_api->set_dword(m_start, u32(start));
    m_api->set_dword(m_end, u32(start + length));
    while (length > 0) {
        // With 0x4000000-byte flashes, address 0x5000000 lies on flash index 1.
        const u32 index = u32(start / flash_size);
        const bool selected = select_flash(index);
        if (!selected) {
            post_flash_error(tarvik_format_text("Failed to select flash %u at device index %u", index + 1, device_number()));
            return false;
        }
        // Start 0x3F00000 with length 0x200000 on 0x4000000-byte flashes makes a chunk of 0x100000
        // on flash 0, then another of 0x100000 on flash 1.
        const u64 chunk = std::min(length, flash_size - start % flash_size);
        m_api->print_msg(selected, true, msg_id, pass.text(index + 1, length), nullptr, true);
        bool inside = false;
        bool consumed = false;
        for (GFPDB_ACTION* action : *act_list) {
            const u32 type = action->get_action_type();
            // Custom actions only mark. Register actions outside the markers run once per chunk;
            // those inside belong to the loop body, which erase and write run.
            if (type == GFPDB_ACT_TYPE_CUSTOM) {
                const std::string name = action->get_field_text(GFPDB_ACT_TYPE_CUSTOM);
                // The first "start" hands over the chunk for erase and program; a later "start"
                // after an "end" does not run the chunk again.
                if (name == "start" && !inside && pass.at_start_marker) {
                    inside = true;
                    if (!consumed) {
                        consumed = true;
                        if (!pass.chunk(u32(start), u32(start + chunk))) return false;
                    }
                } else if (name == "end") {
                    inside = false;
                }
                continue;
            }
            if (inside) continue;
            bool ok = true;
            if (type == GFPDB_ACT_TYPE_WRITE_REG) {
                ok = do_write_reg_action(action);
            } else if (type == GFPDB_ACT_TYPE_READ_REG) {
                ok = do_read_reg_action(action, true);
            } else if (type == GFPDB_ACT_TYPE_READ_DATA && !pass.at_start_marker && !consumed) {
                consumed = true;
                ok = pass.chunk(u32(start), u32(start + chunk));
            }
            if (!ok) return false;
        }
        // A list that takes no chunk would never end the pass.
        if (!consumed) return fail_driver(pass.missing(u32(chunk)));
        start += chunk;
        length -= chunk;
    }
    return true;
}

void TARVIK_DO_SFL_QSPI::report_page_failure(bool result, u32 msg_id, u32 address) {
    const u32 flash_size = u32(m_flash->get_size_n_bytes());
    const std::string text =
        on_hardware() ? tarvik_format_text("flash %u at address 0x%08X", address / flash_size + 1, address % flash_size) : "";
    m_api->print_msg(result, false, msg_id, text);
}

// ---------------------------------------------------------------------------------------------
// Erase

bool TARVIK_DO_SFL_QSPI::erase_main(std::vector<TARVIK_PARAM*>& pl) {
    const RVL_PROFILER profile("TARVIK", "\"TARVIK_DO_SFL_QSPI::erase_main\"", 0xFFFFFFFF, true);
    TARVIK_ASSERT(pl.size() == 0);
    std::vector<GFPDB_ACTION*>* list = get_act_list(STAGE_ERASE);
    if (list && !list->empty()) {
        // Only Erase actions are candidates for the block size.
        std::vector<GFPDB_ACTION*> erases;
        for (GFPDB_ACTION* a : *list)
            if (a->get_action_type() == GFPDB_ACT_TYPE_ERASE) erases.push_back(a);
        TARVIK_ASSERT(erases.size() > 0);
        // Only the first erase action's address is used; any other address draws one warning.
        const std::string first_address = erases[0]->get_field_text(F_ERASE_ADDRESS);
        for (GFPDB_ACTION* a : erases) {
            if (a->get_field_text(F_ERASE_ADDRESS) != first_address) {
                tarvik_post_msg(WTARVIK_DEVICE_WARNING,
                                {tarvik_format_text("Different erase address found, first erase address (%s) will be used",
                                        first_address.c_str())});
                break;
            }
        }
        const u64 total = total_size();
        u64 start = m_start_address;
        u64 length = m_data_bytes;
        bool test_blank = true;
        if (!first_address.empty()) {
            const u64 address = erases[0]->get_field_u32(F_ERASE_ADDRESS);
            if (address > total)
                return fail_driver(
                    tarvik_format_text("Erase address (%s) exceed the size of flash", first_address.c_str()));
            // An explicit range is erased whole, whatever the file holds there.
            start = address;
            // Address 0x100000 on a total of 0x1000000 with 0x2000000 data bytes erases 0xF00000
            // bytes.
            length = std::min(total - address, m_data_bytes);
            test_blank = false;
        }
        m_api->set_dword(m_progress, 0);
        PASS pass;
        pass.text = [](u32 flash, u64) { return tarvik_format_text("flash %u", flash); };
        pass.missing = [](u32 n) {
            return tarvik_format_text("Failed to find erase command with size that fit the total erase size of %u bytes", n);
        };
        // Picks the largest size that divides both the chunk's length and its start. A 0x30000
        // chunk at 0x10000 with 0x1000, 0x8000 and 0x10000 blocks takes 0x10000, three blocks.
        pass.chunk = [&](u32 chunk_start, u32 chunk_end) {
            const u32 n = chunk_end - chunk_start;
            // The largest block that tiles the chunk from its own start.
            GFPDB_ACTION* best = nullptr;
            u32 best_size = 0;
            for (GFPDB_ACTION* a : erases) {
                const u32 size = a->get_field_u32(F_ERASE_SIZE);
                if (size == 0 || n % size != 0 || chunk_start % size != 0) continue;
                if (size > best_size) {
                    best = a;
                    best_size = size;
                }
            }
            if (!best) return fail_driver(pass.missing(n));
            const u32 mode = best->get_field_u32(F_ERASE_MODE);
            if (!set_address_mode(mode == 4)) return false;
            // do_erase and erase find this pass's loop actions in m_looping_act_list.
            get_looping_act_list(list, &m_looping_act_list);
            // Loop-body parameters after the address: test_blank, opcode, block size, mode and
            // delay, the six-entry list that do_erase and erase check.
            const std::vector<TARVIK_PARAM*> s_pl{
                TARVIK_PARAM::alloc_bool(this, test_blank, true, ""), konst(best->get_field_u32(F_ERASE_COMMAND)),
                konst(best_size), konst(mode), konst(best->get_field_u32(F_ERASE_DELAY))};
            return m_api->loop_state(konst(chunk_start), konst(chunk_end), konst(best_size), "do_erase", s_pl, s_pl,
                                     NO_INDEX);
        };
        if (!run_pass(list, ITARVIK_PERFORMING_ERASE, start, length, pass)) return false;
    }
    m_api->print_progress(true);
    return true;
}

bool TARVIK_DO_SFL_QSPI::do_erase(std::vector<TARVIK_PARAM*>& pl) {
    check_list(pl, 6, {1});
    // Progress runs from m_start to m_end, measured at this block's address.
    if (!m_api->print_progress(false, m_end, m_start, pl[0], m_progress, m_progress_step)) return false;
    // A block the image leaves blank must still end blank: the program skips its pages, so old
    // data there would survive. Only the hardware can look at the flash first; a written program
    // erases it.
    if (m_api->get_api_type() == TARVIK_API_TYPE_JAM) {
        const std::vector<TARVIK_PARAM*> list(pl);
        return m_api->call_proc("erase", list, "", nullptr, false);
    }
    const u32 address = pl[0]->get_dword();
    const u32 size = pl[3]->get_dword();
    TARVIK_FLASH_INFO* info = m_element->get_flash_info(m_flash_index);
    // The test runs only with test_blank set and file data at this block.
    if (on_hardware() && pl[1]->get_bool() && info->get_bv_from_address(address)) {
        const u64 n = std::min<u64>(size, info->get_bv_n_bytes_from_address(address));
        const u8* data = info->get_bv_from_address(address);
        bool blank = true;
        // Checks the file in 64 KiB slices and stops at the first byte other than 0xFF.
        for (u64 done = 0; done < n && blank; done += 0x10000) {
            const u64 part = std::min<u64>(0x10000, n - done);
            blank = std::all_of(data + done, data + done + part, [](u8 b) { return b == 0xFF; });
        }
        // A block blank in both the file and the flash is not erased, but the address mode is set
        // again, since flash_is_blank may have changed it.
        if (blank && flash_is_blank(address, u32(n))) return set_address_mode(pl[4]->get_dword() == 4);
        if (!set_address_mode(pl[4]->get_dword() == 4)) return false;
    }
    return erase(pl);
}

bool TARVIK_DO_SFL_QSPI::flash_is_blank(u32 address, u32 n_bytes) {
    std::vector<GFPDB_ACTION*>* list = get_act_list(STAGE_READ);
    GFPDB_ACTION* read_action = list ? find_action(list, GFPDB_ACT_TYPE_READ_DATA) : nullptr;
    // Without a Read Data action nothing can be read, so the block counts as not blank and is
    // erased.
    if (!read_action) return false;
    const u32 opcode = read_action->get_field_u32(F_RDATA_COMMAND);
    const u32 dummy = read_action->get_field_u32(F_RDATA_DUMMY);
    const u32 delay = read_action->get_field_u32(F_RDATA_DELAY);
    if (dummy > MAX_DUMMY_CYCLES) return false;
    const u32 flash_size = u32(m_flash->get_size_n_bytes());
    if (!set_address_mode(read_action->get_field_u32(F_RDATA_MODE) == 4) || !send_read_preamble() ||
        !send_read_command(address, opcode, flash_size, true))
        return false;
    // With 24-bit addresses and 8 dummy cycles the data starts at frame bit 24 + 9 + 8 = 41.
    const u32 first = m_address_bits + READ_FIRST_BIT + dummy;
    std::vector<u8> frame(PAGE_FRAME_BYTES), capture(PAGE_FRAME_BYTES), page(PAGE);
    for (u32 done = 0; done < n_bytes; done += PAGE) {
        const u32 n = std::min(n_bytes - done, PAGE);
        std::fill(frame.begin(), frame.end(), 0);
        // Each scan loads the next page's read command while it captures the current page, the one
        // send_read_command or the previous scan asked for.
        build_write_frame(frame.data(), opcode, m_address_bits, (address + done + PAGE) % flash_size, 0, 0, nullptr);
        std::fill(capture.begin(), capture.end(), 0);
        if (!m_api->access_dr(frame.data(), capture.data(), nullptr, nullptr, PAGE_FRAME_BITS, 1, nullptr) ||
            !m_api->wait_us(delay))
            return false;
        TARVIK_UTIL::copy_bits(page.data(), capture.data(), 0, first, 8 * n);
        // The first byte other than 0xFF ends the test with false.
        if (!std::all_of(page.begin(), page.begin() + n, [](u8 b) { return b == 0xFF; })) return false;
    }
    return true;
}

bool TARVIK_DO_SFL_QSPI::erase(std::vector<TARVIK_PARAM*>& pl) {
    check_list(pl, 6, {1});
    // Takes the Erase stage's loop actions for this body.
    take_pass_looping_actions(STAGE_ERASE);
    TARVIK_ASSERT(m_looping_act_list.size() > 0);
    const u32 address = pl[0]->get_dword();
    const u32 opcode = pl[2]->get_dword();
    const u32 address_bits = pl[4]->get_dword() == 4 ? 32 : 24;
    const u32 delay = pl[5]->get_dword();
    const u32 flash_size = u32(m_flash->get_size_n_bytes());
    bool ok = true;
    bool erased = false;
    for (GFPDB_ACTION* action : m_looping_act_list) {
        if (!ok) break;
        switch (action->get_action_type()) {
        case GFPDB_ACT_TYPE_WRITE_REG: ok = do_write_reg_action(action); break;
        case GFPDB_ACT_TYPE_READ_REG: ok = do_read_reg_action(action, false); break;
        case GFPDB_ACT_TYPE_ERASE: {
            // Only the first Erase action in the loop list sends; the register actions around it
            // run in list order.
            if (erased) break;
            erased = true;
            u8 frame[8] = {};
            // 8 opcode bits plus 24 or 32 address bits: 32 or 40 bits, which fit the 8-byte frame.
            const u32 length = 8 + address_bits;
            // The address within its own flash, since flash selection was done per chunk.
            build_write_frame(frame, opcode, address_bits, address % flash_size, 0, 0, nullptr);
            std::vector<TARVIK_JAM_DR_PART> parts;
            // A written program takes the address from pl[0] as it runs, reduced modulo the flash
            // size.
            if (writes_jam()) parts.push_back(flash_address_part(8, pl[0], 0, konst(flash_size), address_bits));
            ok = vir_scan(m_node_address, VIR_ERASE_LOAD, m_vir_address_length, m_vir_value_length, nullptr) &&
                 vdr_frame(frame, nullptr, nullptr, nullptr, length, parts) &&
                 vir_scan(m_node_address, VIR_ERASE_RUN, m_vir_address_length, m_vir_value_length, nullptr) &&
                 vdr_frame(frame, nullptr, nullptr, nullptr, length, parts) && m_api->wait_us(delay);
            break;
        }
        default: break;
        }
    }
    // Posts an erase error naming the flash and address when ok is false.
    report_failure(ok, ETARVIK_DEVICE_ERASE_ERROR, address);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Program

bool TARVIK_DO_SFL_QSPI::program_main(std::vector<TARVIK_PARAM*>& pl) {
    const RVL_PROFILER profile("TARVIK", "\"TARVIK_DO_SFL_QSPI::program_main\"", 0xFFFFFFFF, true);
    TARVIK_ASSERT(pl.size() == 0);
    std::vector<GFPDB_ACTION*>* list = get_act_list(STAGE_PROGRAM);
    if (list && !list->empty()) {
        // The stage must hold a Write Data action; its fields drive the whole pass.
        GFPDB_ACTION* write_action = find_action(list, GFPDB_ACT_TYPE_WRITE_DATA);
        TARVIK_ASSERT(write_action);
        const std::string name = write_action->get_field_text(F_WDATA_NAME);
        const u32 opcode = write_action->get_field_u32(F_WDATA_COMMAND);
        const std::string address_text = write_action->get_field_text(F_WDATA_ADDRESS);
        const u32 address = write_action->get_field_u32(F_WDATA_ADDRESS);
        const u32 page_size = write_action->get_field_u32(F_WDATA_PAGE_SIZE);
        const u32 mode = write_action->get_field_u32(F_WDATA_MODE);
        const u32 delay = write_action->get_field_u32(F_WDATA_DELAY);
        const FIELD_BYTES own(write_action, F_WDATA_DATA);
        const u64 total = total_size();
        // An empty address field means the file's start address.
        u64 start = address_text.empty() ? m_start_address : address;
        u64 length = m_data_bytes;
        u32 data_source = DATA_FILE;
        if (own.data) {
            if (own.n_bytes > total)
                return fail_driver(tarvik_format_text(
                    "Data length (%u bytes) has exceed the size of flash in %s action", own.n_bytes, name.c_str()));
            // Whole pages; the tail of the last one is left erased.
            const u32 padded = (own.n_bytes + PAGE - 1) / PAGE * PAGE;
            // Padding bytes are 0xFF, and do_write skips any page made only of 0xFF.
            std::vector<u8> data(padded, 0xFF);
            std::memcpy(data.data(), own.data, own.n_bytes);
            m_program_data = TARVIK_PARAM::alloc_bool_array(this, padded * 8, data.data(), true);
            if (!address_text.empty() && u64{address} + padded > total)
                return fail_driver(tarvik_format_text(
                    "Address (%s) and data length (%u bytes) has exceed the size of flash in %s action",
                    address_text.c_str(), padded, name.c_str()));
            data_source = DATA_OWN;
            length = padded;
            m_own_data_start = u32(start);
        }
        if (page_size != PAGE)
            return fail_driver(tarvik_format_text("Page size must equal to %u bytes in %s action", PAGE, name.c_str()));
        // Lengths must be whole pages.
        if (length % page_size != 0)
            return fail_driver(tarvik_format_text(
                "Failed to find write command with size that fit the total program size of %u bytes", u32(length)));
        // The flash wraps a page write round within its page: one started inside a page would put
        // the rest of its data at that page's start, outside the range and where other data goes.
        if (start % page_size != 0)
            return fail_driver(tarvik_format_text("Address (0x%08X) does not start a page of %u bytes in %s action",
                                                  u32(start), page_size, name.c_str()));
        // File data must cover the whole range with no gap.
        if (data_source == DATA_FILE && (length == 0 || !file_has(start, length)))
            return fail_driver(tarvik_format_text(
                "No programming file data from address 0x%08X (%u bytes) for %s action", u32(start), u32(length),
                name.c_str()));
        if (start + length > total)
            return fail_driver(tarvik_format_text(
                "Address (0x%08X) and data length (%u bytes) has exceed the size of flash in %s action", u32(start),
                u32(length), name.c_str()));
        m_api->set_dword(m_progress, 0);
        // The preamble goes once before the first page frame.
        if (!send_read_preamble()) return false;
        TARVIK_PARAM* source = TARVIK_PARAM::alloc_dword(this, data_source, false, "");
        // Loop-body parameters after the address: source, opcode, flash size, PAGE and delay, the
        // six entries do_write and write check.
        const std::vector<TARVIK_PARAM*> s_pl{source, konst(opcode), konst(u32(m_flash->get_size_n_bytes())), konst(PAGE),
                                              konst(delay)};
        PASS pass;
        pass.text = [](u32 flash, u64) { return tarvik_format_text("flash %u", flash); };
        pass.missing = [](u32 n) {
            return tarvik_format_text("Failed to find write command with size that fit the total program size of %u bytes", n);
        };
        pass.chunk = [&](u32 chunk_start, u32 chunk_end) {
            if (!set_address_mode(mode == 4)) return false;
            get_looping_act_list(list, &m_looping_act_list);
            return m_api->loop_state(konst(chunk_start), konst(chunk_end), konst(PAGE), "do_write", s_pl, s_pl,
                                     NO_INDEX);
        };
        if (!run_pass(list, ITARVIK_PERFORMING_PROGRAM, start, length, pass)) return false;
        // Closes the last page: a frame without data, from a constant source so that a program's
        // body for it is written without data as well.
        std::vector<TARVIK_PARAM*> close{m_address, konst(DATA_NONE)};
        // The same layout as the loop's lists, with m_address in the address slot and DATA_NONE as
        // the source.
        close.insert(close.end(), s_pl.begin() + 1, s_pl.end());
        if (!m_api->call_proc("write", close, "", nullptr, false)) return false;
    }
    m_api->print_progress(true);
    return true;
}

bool TARVIK_DO_SFL_QSPI::do_write(std::vector<TARVIK_PARAM*>& pl) {
    check_list(pl, 6);
    if (!m_api->print_progress(false, m_end, m_start, pl[0], m_progress, m_progress_step)) return false;
    // A written program writes every page through write_in_program.
    if (m_api->get_api_type() == TARVIK_API_TYPE_JAM) return write_in_program(pl);
    const u8* data = page_data(pl[1]->get_dword(), pl[0]->get_dword());
    const u32 n = pl[4]->get_dword();
    // A page made only of 0xFF is not written.
    if (std::all_of(data, data + n, [](u8 b) { return b == 0xFF; })) return true;
    return write(pl);
}

bool TARVIK_DO_SFL_QSPI::write(std::vector<TARVIK_PARAM*>& pl) {
    check_list(pl, 6);
    take_pass_looping_actions(STAGE_PROGRAM);
    // The address width for this body comes from the Write Data action's mode.
    take_pass_address_bits(STAGE_PROGRAM, GFPDB_ACT_TYPE_WRITE_DATA, F_WDATA_MODE);
    TARVIK_ASSERT(m_looping_act_list.size() > 0);
    const u32 address = pl[0]->get_dword();
    const u32 source = pl[1]->get_dword();
    const u32 opcode = pl[2]->get_dword();
    const u32 flash_size = pl[3]->get_dword();
    // A page write carries at most PAGE bytes.
    const u32 n = std::min<u32>(pl[4]->get_dword(), PAGE);
    const u32 delay = pl[5]->get_dword();
    bool ok = true;
    bool written = false;
    bool prefix = false;
    u32 prefix_opcode = 0;
    for (size_t i = 0; i < m_looping_act_list.size() && ok; ++i) {
        GFPDB_ACTION* action = m_looping_act_list[i];
        switch (action->get_action_type()) {
        // A Write Register right before Write Data, with no data, no delay and no page written
        // yet, is not sent on its own but folded into the page frame.
        case GFPDB_ACT_TYPE_WRITE_REG: {
            const bool before_page = i + 1 < m_looping_act_list.size() &&
                                     m_looping_act_list[i + 1]->get_action_type() == GFPDB_ACT_TYPE_WRITE_DATA;
            const FIELD_BYTES data(action, F_WREG_DATA);
            if (before_page && !written && data.n_bytes == 0 && action->get_field_u32(F_WREG_DELAY) == 0) {
                // Goes to the flash in the page frame, ahead of the program command.
                prefix = true;
                prefix_opcode = action->get_field_u32(F_WREG_COMMAND);
                break;
            }
            ok = do_write_reg_action(action);
            break;
        }
        case GFPDB_ACT_TYPE_READ_REG: ok = do_read_reg_action(action, false); break;
        case GFPDB_ACT_TYPE_WRITE_DATA: {
            if (written) break;
            written = true;
            // The whole 264-byte buffer is cleared, so unused bits go out as zero.
            std::fill(m_page_buffer.begin(), m_page_buffer.end(), 0);
            std::vector<TARVIK_JAM_DR_PART> parts;
            // DATA_NONE sends an all-zero frame.
            if (source != DATA_NONE) {
                u32 offset = 0;
                if (prefix) {
                    // The command, then a zero byte: the loader runs it before the page.
                    m_page_buffer[0] = TARVIK_UTIL::reverse_byte_bits(u8(prefix_opcode));
                    // The prefix opcode and a zero byte take bytes 0 and 1, so the program frame
                    // starts at byte 2.
                    offset = 2;
                }
                // A program takes the address and the page's data as it runs.
                const bool program = writes_jam();
                // Address within its flash, as in erase.
                build_write_frame(m_page_buffer.data() + offset, opcode, m_address_bits, address % flash_size, 0,
                                  program ? 0 : n, program ? nullptr : page_data(source, address));
                // The address and data parts start after the program opcode: bit 8·offset + 8.
                if (program) add_page_write_parts(parts, pl, 8 * offset + 8);
            }
            // VIR_PAGE_WRITE, the page frame, VIR_REQUEST, the IR back to VIRTUAL_DR and the
            // delay, in that order; && stops at the first failure.
            ok = vir_scan(m_node_address, VIR_PAGE_WRITE, m_vir_address_length, m_vir_value_length, nullptr) &&
                 vdr_frame(m_page_buffer.data(), nullptr, nullptr, nullptr, PAGE_FRAME_BITS, parts) &&
                 vir_scan(m_node_address, VIR_REQUEST, m_vir_address_length, m_vir_value_length, nullptr) &&
                 m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1) && m_api->wait_us(delay);
            break;
        }
        default: break;
        }
    }
    report_failure(ok, ETARVIK_DEVICE_PROGRAM_ERROR, address);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Reads

bool TARVIK_DO_SFL_QSPI::blank_check_main(std::vector<TARVIK_PARAM*>& pl) {
    const RVL_PROFILER profile("TARVIK", "\"TARVIK_DO_SFL_QSPI::blank_check_main\"", 0xFFFFFFFF, true);
    TARVIK_ASSERT(pl.size() == 0);
    m_api->set_dword(m_progress, 0);
    // The final progress print follows only a successful pass.
    const bool r = read_main(TARVIK_DB_F_OP_BLANKCHECK);
    if (r) m_api->print_progress(true);
    return r;
}

bool TARVIK_DO_SFL_QSPI::verify_main(std::vector<TARVIK_PARAM*>& pl) {
    const RVL_PROFILER profile("TARVIK", "\"TARVIK_DO_SFL_QSPI::verify_main\"", 0xFFFFFFFF, true);
    TARVIK_ASSERT(pl.size() == 0);
    m_api->set_dword(m_progress, 0);
    const bool r = read_main(TARVIK_DB_F_OP_VERIFY);
    if (r) m_api->print_progress(true);
    return r;
}

bool TARVIK_DO_SFL_QSPI::examine_main() {
    const RVL_PROFILER profile("TARVIK", "\"TARVIK_DO_SFL_QSPI::examine_main\"", 0xFFFFFFFF, true);
    m_api->set_dword(m_progress, 0);
    if (!read_main(TARVIK_DB_F_OP_EXAMINE)) return false;
    // The descriptor takes the bytes over, laid out from flash address 0 as an image is.
    if (m_examine_data) {
        // The descriptor gets the bytes and their count, and the engine drops its pointer so the
        // destructor does not free them.
        m_element->get_flash_info(m_flash_index)->set_owned_bv(m_examine_data, m_examine_n_bytes);
        m_examine_data = nullptr;
        m_examine_n_bytes = 0;
    }
    return true;
}

bool TARVIK_DO_SFL_QSPI::read_main(u32 op_mask) {
    std::vector<GFPDB_ACTION*>* list = get_act_list(STAGE_READ);
    if (!list || list->empty()) return true;
    GFPDB_ACTION* read_action = find_action(list, GFPDB_ACT_TYPE_READ_DATA);
    TARVIK_ASSERT(read_action);
    const std::string name = read_action->get_field_text(F_RDATA_NAME);
    const u32 opcode = read_action->get_field_u32(F_RDATA_COMMAND);
    const std::string address_text = read_action->get_field_text(F_RDATA_ADDRESS);
    const std::string length_text = read_action->get_field_text(F_RDATA_LENGTH);
    const u32 mode = read_action->get_field_u32(F_RDATA_MODE);
    const u32 dummy = read_action->get_field_u32(F_RDATA_DUMMY);
    const u32 delay = read_action->get_field_u32(F_RDATA_DELAY);
    const u64 total = total_size();
    u64 start = m_start_address;
    u64 length = m_data_bytes;
    // An explicit length may not exceed the flashes' total size.
    if (!length_text.empty()) {
        length = read_action->get_field_u32(F_RDATA_LENGTH);
        if (length > total)
            return fail_driver(tarvik_format_text("Data length (%u bytes) has exceed the size of flash in %s action",
                                                  u32(length), name.c_str()));
    }
    if (!address_text.empty()) start = read_action->get_field_u32(F_RDATA_ADDRESS);
    // The start plus the length must lie within all cascaded flashes.
    if (start + length > total)
        return fail_driver(tarvik_format_text(
            "Address (%s) and data length (%u bytes) has exceed the size of flash in %s action",
            address_text.empty() ? tarvik_format_text("0x%08X", u32(start)).c_str() : address_text.c_str(),
            u32(length), name.c_str()));
    const FIELD_BYTES expected(read_action, F_RDATA_EXPECTED);
    const FIELD_BYTES mask(read_action, F_RDATA_MASK);
    // What counts is the field's text; an empty text means the file or all ones decide.
    const bool own_expected = !read_action->get_field_text(F_RDATA_EXPECTED).empty();
    const bool own_mask = !read_action->get_field_text(F_RDATA_MASK).empty();
    if (own_expected) {
        if (expected.n_bytes != length)
            return fail_driver(tarvik_format_text(
                "Expected data size (%u bytes) is mismatch with the data length (%u bytes) in %s action",
                expected.n_bytes, u32(length), name.c_str()));
        // Copies are kept in parameters, since the FIELD_BYTES buffers die when read_main returns.
        m_expected_data = TARVIK_PARAM::alloc_bool_array(this, expected.n_bytes * 8, expected.data, true);
    }
    if (own_mask) {
        if (mask.n_bytes != length)
            return fail_driver(tarvik_format_text(
                "Expected data mask size (%u bytes) is mismatch with the data length (%u bytes) in %s action",
                mask.n_bytes, u32(length), name.c_str()));
        m_expected_mask = TARVIK_PARAM::alloc_bool_array(this, mask.n_bytes * 8, mask.data, true);
    }
    if (dummy > MAX_DUMMY_CYCLES)
        return fail_driver(tarvik_format_text("Dummy clock cycle (%u) has exceed the maximum value of %u in %s action",
                                              dummy, MAX_DUMMY_CYCLES, name.c_str()));
    // Verify against the file needs file data over the whole range with no gap.
    if (op_mask == TARVIK_DB_F_OP_VERIFY && !own_expected && (length == 0 || !file_has(start, length)))
        return fail_driver(tarvik_format_text("No programming file data from address 0x%08X (%u bytes) for %s action",
                                              u32(start), u32(length), name.c_str()));
    if (!send_read_preamble()) return false;
    if (op_mask == TARVIK_DB_F_OP_EXAMINE) {
        delete[] m_examine_data;
        // The descriptor keeps answering for as many bytes as before (the base class counts them,
        // whatever the settings select): its buffer must hold them all, even past a shorter pass.
        const u64 described = m_element->get_flash_info(m_flash_index)->TARVIK_FLASH_INFO::get_qword_bv_n_bytes();
        // A 0x1000-byte pass from 0x2000, with a descriptor counting 0x10000 bytes, gets a
        // 0x10000-byte buffer that holds 0xFF outside what is read.
        m_examine_n_bytes = std::max<u64>(start + length, described);
        m_examine_data = tarvik_alloc_filled(m_examine_n_bytes, 0xFF);
        if (!m_examine_data) {
            post_flash_error(tarvik_format_text("Not enough memory to examine %llu bytes of flash",
                                                static_cast<unsigned long long>(m_examine_n_bytes)));
            m_examine_n_bytes = 0;
            return false;
        }
    }
    const u32 msg_id = op_mask == TARVIK_DB_F_OP_VERIFY       ? ITARVIK_PERFORMING_VERIFY
                       : op_mask == TARVIK_DB_F_OP_BLANKCHECK ? ITARVIK_PERFORMING_BLANK_CHECK
                                                              : ITARVIK_PERFORMING_EXAMINE;
    bool crc = false;
    PASS pass;
    pass.at_start_marker = false;
    pass.missing = [](u32 n) {
        return tarvik_format_text("Failed to find read command with size that fit the total read size of %u bytes", n);
    };
    // run_pass calls this before each chunk, so the CRC choice is made per flash. CRC needs user
    // switch 81, no dummy cycles, a remaining length that is a page multiple and no own expected
    // data or mask, and is never used for examine.
    pass.text = [&](u32 flash, u64 remaining) {
        crc = op_mask != TARVIK_DB_F_OP_EXAMINE && cfg_user_ini_is_on(81, false) && dummy == 0 &&
              remaining % PAGE == 0 && !own_expected && !own_mask;
        return tarvik_format_text("flash %u%s", flash, crc ? " with CRC" : "");
    };
    pass.chunk = [&](u32 chunk_start, u32 chunk_end) {
        if (!set_address_mode(mode == 4)) return false;
        if (crc)
            return read_chunk_crc(op_mask, chunk_start, chunk_end,
                                  {konst(opcode), konst(u32(m_flash->get_size_n_bytes())), konst(dummy), konst(op_mask)});
        // Loads the read command for the chunk's first page before the page loop starts.
        const std::vector<TARVIK_PARAM*> load{konst(chunk_start), konst(opcode), konst(u32(m_flash->get_size_n_bytes())),
                                              konst(dummy), konst(delay)};
        if (!m_api->call_proc("load_read_cmd", load, "", nullptr, false)) return false;
        // The eight entries read_page checks, with the two booleans last.
        const std::vector<TARVIK_PARAM*> page_pl{konst(opcode),
                                                 konst(u32(m_flash->get_size_n_bytes())),
                                                 konst(PAGE),
                                                 konst(dummy),
                                                 konst(delay),
                                                 own_expected ? m_true : m_false,
                                                 own_mask ? m_true : m_false};
        const char* proc = op_mask == TARVIK_DB_F_OP_VERIFY       ? "verify"
                           : op_mask == TARVIK_DB_F_OP_BLANKCHECK ? "blank_check"
                                                                  : "examine";
        return m_api->loop_state(konst(chunk_start), konst(chunk_end), konst(PAGE), proc, page_pl, page_pl,
                                 NO_INDEX);
    };
    return run_pass(list, msg_id, start, length, pass);
}

bool TARVIK_DO_SFL_QSPI::send_read_command(u32 address, u32 opcode, u32 flash_size, bool load,
                                           TARVIK_PARAM* address_param) {
    std::fill(m_page_buffer.begin(), m_page_buffer.end(), 0);
    // The address within its flash.
    build_write_frame(m_page_buffer.data(), opcode, m_address_bits, address % flash_size, 0, 0, nullptr);
    std::vector<TARVIK_JAM_DR_PART> parts;
    // A written program gets the address as a part only when the address parameter varies at run
    // time.
    if (writes_jam() && address_param && !address_param->is_static())
        parts.push_back(flash_address_part(8, address_param, 0, konst(flash_size), m_address_bits));
    // Without load only the frame is scanned, which is what push_read_cmd does.
    if (!load) return vdr_frame(m_page_buffer.data(), nullptr, nullptr, nullptr, PAGE_FRAME_BITS, parts);
    return vir_scan(m_node_address, VIR_READ_LOAD, m_vir_address_length, m_vir_value_length, nullptr) &&
           vdr_frame(m_page_buffer.data(), nullptr, nullptr, nullptr, PAGE_FRAME_BITS, parts) &&
           vir_scan(m_node_address, VIR_READ_STREAM, m_vir_address_length, m_vir_value_length, nullptr) &&
           m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1);
}

bool TARVIK_DO_SFL_QSPI::load_read_cmd(std::vector<TARVIK_PARAM*>& pl) {
    check_list(pl, 5);
    // A load starts a fresh list of the pages whose CRCs are collected.
    m_crc_pages.clear();
    take_pass_address_bits(STAGE_READ, GFPDB_ACT_TYPE_READ_DATA, F_RDATA_MODE);
    return send_read_command(pl[0]->get_dword(), pl[1]->get_dword(), pl[2]->get_dword(), true, pl[0]);
}

bool TARVIK_DO_SFL_QSPI::push_read_cmd(std::vector<TARVIK_PARAM*>& pl) {
    check_list(pl, 4);
    take_pass_address_bits(STAGE_READ, GFPDB_ACT_TYPE_READ_DATA, F_RDATA_MODE);
    const bool ok = send_read_command(pl[0]->get_dword(), pl[1]->get_dword(), pl[2]->get_dword(), false, pl[0]);
    // Records the page so that crc_check can name it by its slot number.
    m_crc_pages.push_back(pl[0]->get_dword());
    return ok;
}

bool TARVIK_DO_SFL_QSPI::verify(std::vector<TARVIK_PARAM*>& pl) { return read_page(pl, TARVIK_DB_F_OP_VERIFY); }

bool TARVIK_DO_SFL_QSPI::blank_check(std::vector<TARVIK_PARAM*>& pl) {
    return read_page(pl, TARVIK_DB_F_OP_BLANKCHECK);
}

bool TARVIK_DO_SFL_QSPI::examine(std::vector<TARVIK_PARAM*>& pl) { return read_page(pl, TARVIK_DB_F_OP_EXAMINE); }

bool TARVIK_DO_SFL_QSPI::read_page(std::vector<TARVIK_PARAM*>& pl, u32 op_mask) {
    check_list(pl, 8, {6, 7});
    if (!m_api->print_progress(false, m_end, m_start, pl[0], m_progress, m_progress_step)) return false;
    // The address width comes from the Read Data action's mode.
    take_pass_address_bits(STAGE_READ, GFPDB_ACT_TYPE_READ_DATA, F_RDATA_MODE);
    const u32 address = pl[0]->get_dword();
    const u32 opcode = pl[1]->get_dword();
    const u32 flash_size = pl[2]->get_dword();
    const u32 dummy = pl[4]->get_dword();
    const u32 delay = pl[5]->get_dword();
    const u32 end = m_end->get_dword();
    // The last page may be short: with end 0x1080 and address 0x1000 the read takes 0x80 bytes
    // when the page step is larger.
    const u32 n = std::min<u32>(end - address, pl[3]->get_dword());
    const u32 first = m_address_bits + READ_FIRST_BIT + dummy;
    const u32 start = m_start->get_dword();

    // This scan latches the next page's command while it captures this page.
    std::vector<u8>& frame = m_read_frame;
    std::vector<u8>& expected = m_read_expected;
    std::vector<u8>& mask = m_read_mask;
    std::vector<u8>& capture = m_read_capture;
    frame.assign(PAGE_FRAME_BYTES, 0);
    build_write_frame(frame.data(), opcode, m_address_bits, (address + PAGE) % flash_size, 0, 0, nullptr);
    // A page of 0xFF bytes, used as the expected data for blank checks and as the mask when there
    // is no own mask.
    static const std::vector<u8> ones_page(PAGE, 0xFF);
    const u8* ones = ones_page.data();
    const bool compare = op_mask != TARVIK_DB_F_OP_EXAMINE;
    if (compare) {
        expected.assign(PAGE_FRAME_BYTES, 0);
        mask.assign(PAGE_FRAME_BYTES, 0);
    }
    std::vector<TARVIK_JAM_DR_PART> parts;
    // Any operation other than these three is an internal error.
    if (op_mask != TARVIK_DB_F_OP_BLANKCHECK && op_mask != TARVIK_DB_F_OP_VERIFY && op_mask != TARVIK_DB_F_OP_EXAMINE)
        TARVIK_INTERNAL_ERROR("Found unexpected op_mask in read function");
    if (writes_jam()) {
        add_page_read_parts(parts, pl, op_mask, first);
    } else if (op_mask == TARVIK_DB_F_OP_BLANKCHECK) {
        // Blank check: every data bit is expected to be 1, under a full mask.
        TARVIK_UTIL::copy_bits(expected.data(), ones, first, 0, 8 * n);
        TARVIK_UTIL::copy_bits(mask.data(), ones, first, 0, 8 * n);
    } else if (op_mask == TARVIK_DB_F_OP_VERIFY) {
        // Own expected data and mask are indexed from the pass start in m_start; otherwise the
        // file supplies the expected data and all bits count.
        const u8* want = pl[6]->get_bool() ? m_expected_data->get_bool_array().m_addr + (address - start)
                                           : m_element->get_flash_info(m_flash_index)->get_bv_from_address(address);
        const u8* care = pl[7]->get_bool() ? m_expected_mask->get_bool_array().m_addr + (address - start) : ones;
        TARVIK_UTIL::copy_bits(expected.data(), want, first, 0, 8 * n);
        TARVIK_UTIL::copy_bits(mask.data(), care, first, 0, 8 * n);
    }
    capture.assign(PAGE_FRAME_BYTES, 0);
    bool ok = dr_frame(frame.data(), capture.data(), compare ? expected.data() : nullptr,
                       compare ? mask.data() : nullptr, PAGE_FRAME_BITS, parts);
    if (ok) ok = m_api->wait_us(delay);
    // Written at the absolute address; read_main sized the buffer to cover start + length.
    if (ok && op_mask == TARVIK_DB_F_OP_EXAMINE && m_examine_data) {
        extract_captured_bits(m_p_capture_resps, 8 * n, capture.data(), PAGE_FRAME_BITS, first, false);
        std::memcpy(m_examine_data + address, m_p_capture_resps->get_bool_array().m_addr, n);
    }
    const u32 msg_id = op_mask == TARVIK_DB_F_OP_VERIFY       ? ETARVIK_DEVICE_VERIFY_ERROR
                       : op_mask == TARVIK_DB_F_OP_BLANKCHECK ? ETARVIK_DEVICE_BLANK_CHECK_ERROR
                                                              : ETARVIK_DEVICE_EXAMINE_ERROR;
    report_failure(ok, msg_id, address);
    return ok;
}

bool TARVIK_DO_SFL_QSPI::read_chunk_crc(u32 op_mask, u32 chunk_start, u32 chunk_end,
                                        const std::vector<TARVIK_PARAM*>& s_pl) {
    // The CRC parameters are allocated at the first CRC chunk and reused after that.
    if (!m_crc_block_address) {
        m_crc_block_address = TARVIK_PARAM::alloc_dword(this, 0, false, "");
        m_crc_count = TARVIK_PARAM::alloc_dword(this, 0, false, "");
        m_expected_crcs = TARVIK_PARAM::alloc_bool_array(this, CAPTURE_BITS, nullptr, false);
        m_crc_masks = TARVIK_PARAM::alloc_bool_array(this, CAPTURE_BITS, nullptr, false);
    }
    // Each chunk starts with no collected slots.
    m_api->set_dword(m_crc_count, 0);
    m_crc_pages.clear();
    const std::vector<TARVIK_PARAM*> crc_pl(s_pl.begin(), s_pl.end());
    if (!m_api->loop_state(konst(chunk_start), konst(chunk_end), konst(PAGE), "do_read_crc", crc_pl, crc_pl,
                           NO_INDEX))
        return false;
    // The last block, when it holds fewer than 512 pages.
    std::vector<TARVIK_PARAM*> last{konst(chunk_end)};
    // The chunk's end stands in the address slot, ahead of the four entries in s_pl.
    last.insert(last.end(), s_pl.begin(), s_pl.end());
    return m_api->if_state_call(m_crc_count, m_zero, nullptr, "", {},
                                op_mask == TARVIK_DB_F_OP_VERIFY ? "verify_crc" : "blank_check_crc", last, true);
}

bool TARVIK_DO_SFL_QSPI::do_read_crc(std::vector<TARVIK_PARAM*>& pl) {
    // [address, opcode, flash size, dummy, operation]
    check_list(pl, 5);
    if (!m_api->print_progress(false, m_end, m_start, pl[0], m_progress, m_progress_step)) return false;
    // get_flash_crc fills the expected CRCs and masks and sets the four action flags for this
    // page.
    m_api->get_flash_crc(m_flash_index, {m_expected_crcs, m_crc_masks, m_crc_block_address, m_crc_count,
                                         m_crc_do_load, m_crc_do_push, m_crc_do_verify, m_crc_do_blank_check, pl[4],
                                         pl[0], konst(PAGE)});
    const std::vector<TARVIK_PARAM*> load(pl.begin(), pl.end());
    const std::vector<TARVIK_PARAM*> push{pl[0], pl[1], pl[2], pl[3]};
    const std::vector<TARVIK_PARAM*> check(pl.begin(), pl.end());
    // Each flag set to true calls its procedure: load a read command, push the next one, or check
    // the collected CRCs.
    return m_api->if_state_call(m_crc_do_load, m_true, nullptr, "load_read_cmd", load, "", {}, true) &&
           m_api->if_state_call(m_crc_do_push, m_true, nullptr, "push_read_cmd", push, "", {}, true) &&
           m_api->if_state_call(m_crc_do_verify, m_true, nullptr, "verify_crc", check, "", {}, true) &&
           m_api->if_state_call(m_crc_do_blank_check, m_true, nullptr, "blank_check_crc", check, "", {}, true);
}

bool TARVIK_DO_SFL_QSPI::verify_crc(std::vector<TARVIK_PARAM*>& pl) { return crc_check(pl, TARVIK_DB_F_OP_VERIFY); }

bool TARVIK_DO_SFL_QSPI::blank_check_crc(std::vector<TARVIK_PARAM*>& pl) {
    return crc_check(pl, TARVIK_DB_F_OP_BLANKCHECK);
}

bool TARVIK_DO_SFL_QSPI::crc_check(std::vector<TARVIK_PARAM*>& pl, u32 op_mask) {
    check_list(pl, 5);
    TARVIK_ASSERT((op_mask == TARVIK_DB_F_OP_VERIFY || op_mask == TARVIK_DB_F_OP_BLANKCHECK));
    std::vector<u8> zero(CAPTURE_BITS / 8, 0), capture(CAPTURE_BITS / 8, 0);
    // One 8192-bit capture of CRC slots after VIR_CRC_CAPTURE.
    bool ok = vir_scan(m_node_address, VIR_CRC_CAPTURE, m_vir_address_length, m_vir_value_length, nullptr) &&
              vdr_frame(zero.data(), capture.data(), nullptr, nullptr, CAPTURE_BITS, {}, m_p_capture_resps);
    extract_captured_bits(m_p_capture_resps, CAPTURE_BITS, capture.data(), CAPTURE_BITS, 0, false);
    if (ok)
        ok = m_api->check_crc(m_flash_index, m_p_capture_resps, m_expected_crcs, m_crc_masks, m_crc_count,
                              m_error_page);
    // The slot that differed names its page.
    const u32 slot = m_error_page->get_dword();
    // Slot 3 names the third page pushed since the last load; a slot of 0 or past the list falls
    // back to the procedure's address.
    const u32 address = slot >= 1 && slot <= m_crc_pages.size() ? m_crc_pages[slot - 1] : pl[0]->get_dword();
    report_failure(ok,
                   op_mask == TARVIK_DB_F_OP_VERIFY ? ETARVIK_DEVICE_VERIFY_ERROR : ETARVIK_DEVICE_BLANK_CHECK_ERROR,
                   address);
    // The next block of pages starts with an empty list.
    m_crc_pages.clear();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The end of a run

void TARVIK_DO_SFL_QSPI::terminate(bool result) {
    // The interface is given back after a grant or a request that may have been granted, unless in
    // detect mode.
    if (!m_detect_mode && (m_granted || m_maybe_granted)) {
        std::vector<TARVIK_PARAM*> none;
        if (writes_jam()) end_in_program(END_RELEASE);
        else release_flash(none);
    }
    // The IR is left at VIRTUAL_DR before the action ends.
    m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1);
    m_api->end(result);
}

bool TARVIK_DO_SFL_QSPI::release_flash(std::vector<TARVIK_PARAM*>&) {
    const bool released = release_interface();
    // The pulse follows the release and does not change the result.
    if (m_element && (m_element->get_flags() & FLAG_PULSE_NCONFIG)) {
        tarvik_debug_printf(2, "Pulse nConfig to enable device reconfigure from flash");
        m_api->access_ir(INSTR_PULSE_NCONFIG, 0, 1);
    }
    return released;
}
