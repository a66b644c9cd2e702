#include "tarvik_do_sfl_qspi.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cmx_settings.h"
#include "drv_partdb.h"
#include "prg_flashcat.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_util.h"

namespace {

// Instruction-table indexes of the hub and the nCONFIG pulse.
constexpr u32 INSTR_VIRTUAL_DR = 23;
constexpr u32 INSTR_VIRTUAL_IR = 24;
constexpr u32 INSTR_PULSE_NCONFIG = 28;

// Loader node on the hub.
constexpr u32 SFL_MANUFACTURER = 0x06E;
constexpr u32 SFL_NODE_ID = 4;

// VIR values of the loader.
constexpr u32 VIR_REQUEST = 0xFFF;
constexpr u32 VIR_RELEASE = 0xF00;
constexpr u32 VIR_CHIP_SELECT = 0xA00;
constexpr u32 VIR_ADDRESS_MODE = 0x111;
constexpr u32 VIR_LOAD = 0x001;

// Register frames of more than four data bytes are this long; a read answers one bit more.
constexpr u32 LONG_FRAME_BITS = 2080;
// Register reads answer from this frame bit on.
constexpr u32 READ_FIRST_BIT = 9;
// The capture target: one bulk capture of CRC slots, 8192 bits.
constexpr u32 CAPTURE_BITS = 8192;

constexpr u32 FLAG_PULSE_NCONFIG = 0x2000000;

// Stages of the flash database.
constexpr u32 STAGE_INITIALIZATION = 0;
constexpr u32 STAGE_TERMINATION = 4;

// Fields of the register actions.
enum : u32 {
    F_WREG_NAME = 0,
    F_WREG_COMMAND = 1,
    F_WREG_DATA = 2,
    F_WREG_DELAY = 3,
    F_RREG_NAME = 5,
    F_RREG_COMMAND = 6,
    F_RREG_LENGTH = 7,
    F_RREG_EXPECTED = 8,
    F_RREG_MASK = 9,
    F_RREG_ATTEMPTS = 10,
    F_RREG_DELAY = 11,
};

// VIR pairs of register writes and reads by byte count.
struct VIR_PAIR {
    u32 first, second;
};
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
VIR_PAIR read_vir_pair(u32 n_bytes) {
    return n_bytes <= 4 ? write_vir_pair(n_bytes) : VIR_PAIR{0x008, 0x080};
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Frees a database byte field in every case.
struct FIELD_BYTES {
    FIELD_BYTES(const GFPDB_ACTION* action, u32 field) { data = action->get_field_bytes(field, &n_bytes); }
    ~FIELD_BYTES() { delete[] data; }
    FIELD_BYTES(const FIELD_BYTES&) = delete;
    FIELD_BYTES& operator=(const FIELD_BYTES&) = delete;
    uint8_t* data = nullptr;
    uint32_t n_bytes = 0;
};

std::string action_name(const GFPDB_ACTION* action, u32 field) { return action->get_field_text(field); }

}  // namespace

const TARVIK_PROC<TARVIK_DO_SFL_QSPI> TARVIK_DO_SFL_QSPI::procs[] = {
    {"read_flash_id", &TARVIK_DO_SFL_QSPI::read_flash_id},
    {"set_flash_detect_mode", &TARVIK_DO_SFL_QSPI::set_flash_detect_mode},
};

TARVIK_DO_SFL_QSPI::TARVIK_DO_SFL_QSPI(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                                       TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                                       bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    m_debug_log = cfg_is_on("pgm_sfl_debug_log", 0) != 0 && api_type == TARVIK_API_TYPE_PGM;
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
}

TARVIK_DO_SFL_QSPI::~TARVIK_DO_SFL_QSPI() {
    delete[] m_examine_data;
    m_looping_act_list.clear();
}

bool TARVIK_DO_SFL_QSPI::do_func(std::string name, std::vector<TARVIK_PARAM*> pl) {
    return TARVIK_RUN_PROC(*this, procs, name, pl, "Unrecognize function name");
}

bool TARVIK_DO_SFL_QSPI::on_hardware() { return m_api->get_api_type() == TARVIK_API_TYPE_PGM; }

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
    const u32 first_data_bit = 8 + n_address_bits + data_bit_offset;
    std::memset(command, 0, (first_data_bit + 8 * n_data_bytes + 7) / 8);
    command[0] = TARVIK_UTIL::reverse_byte_bits(u8(opcode));
    // Address bytes most significant first, each most significant bit first.
    const u32 n_address_bytes = n_address_bits / 8;
    for (u32 k = 0; k < n_address_bytes; ++k) {
        const u32 shift = 8 * (n_address_bytes - 1 - k);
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
    std::memset(command, 0, (n_data_bits + 15) / 8);
    command[0] = TARVIK_UTIL::reverse_byte_bits(u8(opcode));
    // Data bit i goes to frame bit b - i + 7: byte k of the data lands reversed at frame byte b/8 - k.
    const u32 n_bytes = n_data_bits / 8;
    for (u32 k = 0; k < n_bytes; ++k) command[n_bytes - k] = TARVIK_UTIL::reverse_byte_bits(data[k]);
}

std::string TARVIK_DO_SFL_QSPI::bytes_to_hex_text(const u8* data, u32 n_bytes, u32 max_shown) {
    std::string text;
    const u32 shown = std::min(n_bytes, max_shown);
    for (u32 i = 0; i < shown && data; ++i) {
        if (i) text += ' ';
        text += format("0x%02X", data[i]);
    }
    if (n_bytes > max_shown) text += "...";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Transport

bool TARVIK_DO_SFL_QSPI::vir_scan(u32 node_address, u32 value, u32 address_length, u32 value_length, u8* capture) {
    if (!m_api->access_ir(INSTR_VIRTUAL_IR, 0, 1)) return false;
    const u32 length = address_length + value_length;
    std::vector<u8> frame((length + 7) / 8 + 1, 0);
    TARVIK_UTIL::put_bits(frame.data(), 0, value, std::min<u32>(value_length, 32));
    TARVIK_UTIL::put_bits(frame.data(), value_length, node_address, std::min<u32>(address_length, 32));
    return m_api->access_dr(frame.data(), capture, nullptr, nullptr, length, 1, nullptr);
}

bool TARVIK_DO_SFL_QSPI::vdr_scan(const u8* update, u8* capture, const u8* expected, const u8* mask, u32 length,
                                  TARVIK_PARAM* capture_result) {
    if (!m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1)) return false;
    return m_api->access_dr(update, capture, expected, mask, length, 1, capture_result);
}

bool TARVIK_DO_SFL_QSPI::read_hub_word(u32* word) {
    *word = 0;
    for (u32 k = 0; k < 8; ++k) {
        const u8 zero = 0;
        u8 nibble = 0;
        if (!m_api->access_dr(&zero, &nibble, nullptr, nullptr, 4, 1, nullptr)) return false;
        *word |= u32(nibble & 0xF) << (4 * k);
    }
    return true;
}

bool TARVIK_DO_SFL_QSPI::find_sfl_node() {
    const u8 zeros[8] = {};
    m_api->access_ir(INSTR_VIRTUAL_IR, 0, 1);
    m_api->access_dr(zeros, nullptr, nullptr, nullptr, 64, 1, nullptr);
    bool ok = m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1);

    u32 hub = 0;
    if (ok) ok = read_hub_word(&hub);
    m_vir_value_length = hub & 0xFF;
    const u32 n_nodes = ok ? (hub >> 19) & 0xFF : 0;
    m_vir_address_length = 0;
    for (u32 n = n_nodes; n; n >>= 1) ++m_vir_address_length;
    m_vir_length = m_vir_address_length + m_vir_value_length;

    bool found = false;
    for (u32 i = 0; i < n_nodes && ok && !found; ++i) {
        u32 node = 0;
        ok = read_hub_word(&node);
        if (ok && ((node >> 8) & 0x7FF) == SFL_MANUFACTURER && ((node >> 19) & 0xFF) == SFL_NODE_ID) {
            m_node_address = i + 1;
            m_sfl_ip_version = node >> 27;
            found = true;
        }
    }
    if (found) {
        tarvik_debug_printf(2, "Device %d SFL IP is version %d", device_number(), m_sfl_ip_version);
        tarvik_debug_printf(2,
                            "Device %d has %d nodes, which SFL active at node %d, vir address length is %d, vir "
                            "value length is %d",
                            device_number(), n_nodes, m_node_address, m_vir_address_length, m_vir_value_length);
        return ok;
    }
    if (!m_detect_mode) post_flash_error(format("Flash Loader IP not loaded on device index %u", device_number()));
    return false;
}

bool TARVIK_DO_SFL_QSPI::request_interface() {
    bool granted = false;
    for (u32 attempt = 0; attempt < 3 && !granted; ++attempt) {
        std::vector<u8> capture((m_vir_length + 7) / 8 + 1, 0);
        if (!vir_scan(m_node_address, VIR_REQUEST, m_vir_address_length, m_vir_value_length, capture.data())) break;
        const u32 status = u32(TARVIK_UTIL::get_bits(capture.data(), 0, std::min<u32>(m_vir_length, 32)));
        granted = (status >> 11) & 1;
        m_quad_spi = (status >> 10) & 1;
        // The second scan reports what the first request found.
        if (attempt == 1) {
            const u32 count = (status >> 6) & 0xF;
            m_flash_detected = count >= 1 && count <= 8 ? count : 1;
        }
    }
    if (granted) {
        tarvik_debug_printf(2, "SFL interface on device %d is granted, flash detected is %d, Quad SPI support is %d",
                            device_number(), m_flash_detected, m_quad_spi ? 1 : 0);
        return true;
    }
    if (!m_detect_mode)
        post_flash_error(
            format("Serial Flash Loader memory interface on device index %u is not granted", device_number()));
    return false;
}

bool TARVIK_DO_SFL_QSPI::release_interface() {
    const bool ir = m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1);
    const bool vir = vir_scan(m_node_address, VIR_RELEASE, m_vir_address_length, m_vir_value_length, nullptr);
    return ir && vir;
}

bool TARVIK_DO_SFL_QSPI::select_flash(u32 flash_index) {
    TARVIK_ASSERT(flash_index < PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT);
    if (!vir_scan(m_node_address, VIR_CHIP_SELECT, m_vir_address_length, m_vir_value_length, nullptr)) return false;
    if (!m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1)) return false;
    const u8 select = u8(1u << flash_index);
    return m_api->access_dr(&select, nullptr, nullptr, nullptr, 8, 1, nullptr);
}

bool TARVIK_DO_SFL_QSPI::set_address_mode(bool four_byte) {
    if ((four_byte && m_address_bits == 32) || (!four_byte && m_address_bits == 24)) return true;
    if (four_byte) tarvik_debug_printf(2, "Enable 4 bytes addressing mode for SFL IP");
    if (!vir_scan(m_node_address, VIR_ADDRESS_MODE, m_vir_address_length, m_vir_value_length, nullptr)) return false;
    if (!m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1)) return false;
    const u8 mode = four_byte ? 1 : 0;
    if (!m_api->access_dr(&mode, nullptr, nullptr, nullptr, 1, 1, nullptr)) return false;
    m_address_bits = four_byte ? 32 : 24;
    return true;
}

bool TARVIK_DO_SFL_QSPI::send_read_preamble() {
    for (const u8 value : {u8(0xA5), u8(0x00)}) {
        if (!vir_scan(m_node_address, VIR_LOAD, m_vir_address_length, m_vir_value_length, nullptr)) return false;
        if (!m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1)) return false;
        if (!m_api->access_dr(&value, nullptr, nullptr, nullptr, 8, 1, nullptr)) return false;
    }
    return true;
}

bool TARVIK_DO_SFL_QSPI::send_write_reg_cmd(u32 opcode, u32 n_bytes, const u8* data) {
    TARVIK_ASSERT(n_bytes <= (TARVIK_SFL_MAX_N_DATA_BITS >> 3));
    const u32 length = n_bytes <= 4 ? 8 + 8 * n_bytes : LONG_FRAME_BITS;
    const VIR_PAIR vir = write_vir_pair(n_bytes);
    // The loader takes the bytes as one number, first byte most significant.
    std::vector<u8> reversed(n_bytes);
    for (u32 i = 0; i < n_bytes; ++i) reversed[i] = data[n_bytes - 1 - i];
    std::vector<u8> frame((length + 7) / 8, 0);
    build_read_frame(frame.data(), opcode, 8 * n_bytes, n_bytes ? reversed.data() : nullptr);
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
    const u32 capture_length = command_length + 1;
    const VIR_PAIR vir = read_vir_pair(n_bytes);
    const size_t frame_bytes = (capture_length + 7) / 8;
    std::vector<u8> frame(frame_bytes, 0);
    build_read_frame(frame.data(), opcode, 0, nullptr);
    std::vector<u8> captured(frame_bytes, 0);

    bool ok = vir_scan(m_node_address, vir.first, m_vir_address_length, m_vir_value_length, nullptr);
    if (ok) ok = vdr_scan(frame.data(), nullptr, nullptr, nullptr, command_length, nullptr);
    if (ok) ok = vir_scan(m_node_address, vir.second, m_vir_address_length, m_vir_value_length, nullptr);
    if (ok) {
        // Expected data and mask go where the answer comes: bytes in order, most significant bit first.
        std::vector<u8> expected_frame, mask_frame;
        if (expected) {
            std::vector<u8> wire(n_bytes);
            expected_frame.assign(frame_bytes, 0);
            mask_frame.assign(frame_bytes, 0);
            for (u32 i = 0; i < n_bytes; ++i) wire[i] = TARVIK_UTIL::reverse_byte_bits(expected[i]);
            TARVIK_UTIL::copy_bits(expected_frame.data(), wire.data(), READ_FIRST_BIT, 0, 8 * n_bytes);
            for (u32 i = 0; i < n_bytes; ++i) wire[i] = TARVIK_UTIL::reverse_byte_bits(mask ? mask[i] : 0xFF);
            TARVIK_UTIL::copy_bits(mask_frame.data(), wire.data(), READ_FIRST_BIT, 0, 8 * n_bytes);
        }
        TARVIK_PARAM* status = nullptr;
        if (capture_status) {
            TARVIK_ASSERT(m_p_capture_status);
            status = m_p_capture_status;
        }
        ok = vdr_scan(frame.data(), captured.data(), expected ? expected_frame.data() : nullptr,
                      expected ? mask_frame.data() : nullptr, capture_length, status);
    }
    extract_captured_bits(m_p_capture_resps, 8 * n_bytes, captured.data(), capture_length, READ_FIRST_BIT, true);
    return ok;
}

void TARVIK_DO_SFL_QSPI::extract_captured_bits(TARVIK_PARAM* response, u32 n_bits, const u8* captured_data,
                                               u32 frame_length, u32 first_bit, bool reversed) {
    TARVIK_ASSERT(response != NULL && response->is_bool_array());
    TARVIK_ASSERT(captured_data != NULL);
    const TARVIK_BOOL_ARRAY ba = response->get_bool_array();
    response->set_bool_array(false, ba.m_n_bits, 0);
    const u32 count = std::min(std::min(n_bits, ba.m_n_bits), frame_length > first_bit ? frame_length - first_bit : 0);
    if (count == 0) return;
    std::vector<u8> out((count + 7) / 8, 0);
    if (!reversed) {
        TARVIK_UTIL::copy_bits(out.data(), captured_data, 0, first_bit, count);
    } else {
        // Each byte came most significant bit first.
        const u32 whole = count / 8;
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
    TARVIK_ASSERT(pl.size() == 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword());
    if (!select_flash(pl[0]->get_dword())) return false;
    const bool ok = send_read_reg_cmd(0x9F, 3, nullptr, nullptr, true);
    const TARVIK_BOOL_ARRAY ba = m_p_capture_resps->get_bool_array();
    m_api->set_dword(pl[1], TARVIK_UTIL::read_le32(ba.m_addr));
    return ok;
}

bool TARVIK_DO_SFL_QSPI::set_flash_detect_mode(std::vector<TARVIK_PARAM*>& pl) {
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
    m_start_address = info->get_start_address();
    m_data_bytes = info->get_qword_bv_n_bytes();
    auto* qspi = dynamic_cast<TARVIK_FLASH_INFO_QSPI*>(info);
    m_cascaded_count = qspi ? qspi->get_cascaded_count() : 1;
    m_flash = nullptr;

    const std::string& name = info->get_name();
    if (!name.empty() && m_flash_mgr->has_name(name, true)) {
        m_flash = m_flash_mgr->find_by_name(name, true);
    } else {
        tarvik_debug_printf(2, "Unable to recognize the flash name %s from database. Continue to read flash ID",
                            name.c_str());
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
                          {format("Can't recognize flash's device name %s for device index %u", name.c_str(),
                                  device_number())});
        return false;
    }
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
    if (m_cascaded_count > m_flash_detected) {
        post_flash_error(format("Device at index %u does not support multiple flash devices. Make sure your "
                                "programming file is generated for a single flash device",
                                device));
        return false;
    }
    if (flash_size > 0x1000000 && m_sfl_ip_version != 3) {
        post_flash_error(format(
            "Can't perform operation on flash larger than 128Mb with current SFL IP version for device index %u",
            device));
        return false;
    }
    if (m_flash_detected > 1 && (flash_size < 0x2000000 || m_data_bytes / m_cascaded_count != flash_size)) {
        post_flash_error(format("Device at index %u only supports 256 Mb and larger serial flash devices%s", device,
                                m_cascaded_count == 1 ? "." : ". All cascaded flash must be equal size."));
        return false;
    }
    const u64 total = flash_size * m_cascaded_count;
    // Data past the last flash would select a flash that is not there.
    if (total < m_data_bytes || total < m_start_address + m_data_bytes) {
        const std::string file = format("%uMb", u32(m_data_bytes >> 17));
        const std::string flash =
            m_cascaded_count > 1
                ? format("%s (%uMb) * %u", m_flash->get_name().c_str(), u32(flash_size >> 17), m_cascaded_count)
                : format("%s (%uMb)", m_flash->get_name().c_str(), u32(flash_size >> 17));
        tarvik_post_error(*this, ETARVIK_IMAGE_SIZE_MISMATCH, {file, flash});
        return false;
    }
    if (total > m_data_bytes)
        tarvik_post_msg(WTARVIK_DEVICE_WARNING,
                        {format("Flash image file size (%uMb) is mismatched with flash size (%uMb)",
                                u32(m_data_bytes >> 17), u32(total >> 17))});

    if (!on_hardware() || !cfg_is_on("PGM_SFL_QSPI_ID_CHECKING", 0)) return true;
    TARVIK_PARAM* index = TARVIK_PARAM::alloc_dword(this, 0, true, "");
    TARVIK_PARAM* id = TARVIK_PARAM::alloc_dword(this, 0, true, "");
    for (u32 i = 0; i < m_cascaded_count; ++i) {
        m_api->set_dword(index, i);
        std::vector<TARVIK_PARAM*> pl{index, id};
        if (!read_flash_id(pl)) return false;
        u32 mask = 0;
        const u32 expected = m_flash->get_int_attribute(1, &mask);
        const u32 found = id->get_dword() & mask;
        tarvik_debug_printf(2, "Device ID for flash %d at device index %d is 0x%06x", i + 1, device, found);
        if (found != (expected & mask)) {
            tarvik_post_error(*this, ETARVIK_DEVICE_SIID_ERROR, {format("0x%06x", found), device});
            return false;
        }
    }
    return true;
}

std::vector<GFPDB_ACTION*>* TARVIK_DO_SFL_QSPI::get_act_list(u32 stage) {
    TARVIK_ASSERT(m_flash);
    for (GFPDB_STAGE_GROUP* group : *m_flash->get_stage_groups(0))
        if (group->get_stage() == stage) return group->get_action_list();
    return nullptr;
}

GFPDB_ACTION* TARVIK_DO_SFL_QSPI::find_action(std::vector<GFPDB_ACTION*>* act_list, u32 type) {
    TARVIK_ASSERT(act_list);
    for (GFPDB_ACTION* action : *act_list)
        if (action->get_action_type() == type) return action;
    return nullptr;
}

bool TARVIK_DO_SFL_QSPI::get_looping_act_list(std::vector<GFPDB_ACTION*>* act_list,
                                              std::vector<GFPDB_ACTION*>* looping_act_list) {
    TARVIK_ASSERT(act_list);
    TARVIK_ASSERT(looping_act_list);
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
    bool ok = data.n_bytes <= (TARVIK_SFL_MAX_N_DATA_BITS >> 3);
    if (ok) ok = send_write_reg_cmd(opcode, data.n_bytes, data.data) && m_api->wait_us(delay);
    if (!ok) post_flash_error(format("%s failed", action_name(action, F_WREG_NAME).c_str()));
    return ok;
}

bool TARVIK_DO_SFL_QSPI::do_read_reg_action(GFPDB_ACTION* action, bool report) {
    TARVIK_ASSERT(action->get_action_type() == GFPDB_ACT_TYPE_READ_REG);
    const std::string name = action_name(action, F_RREG_NAME);
    const u32 opcode = action->get_field_u32(F_RREG_COMMAND);
    const u32 n = action->get_field_u32(F_RREG_LENGTH);
    const std::string expected_text = action->get_field_text(F_RREG_EXPECTED);
    const std::string mask_text = action->get_field_text(F_RREG_MASK);
    const u32 attempts = action->get_field_u32(F_RREG_ATTEMPTS);
    const u32 delay = action->get_field_u32(F_RREG_DELAY);
    if (n == 0 || n > (TARVIK_SFL_MAX_N_DATA_BITS >> 3)) {
        post_flash_error(format("%s failed", name.c_str()));
        return false;
    }
    const FIELD_BYTES expected(action, F_RREG_EXPECTED);
    const FIELD_BYTES mask(action, F_RREG_MASK);
    std::vector<u8> full_mask;
    if (!expected_text.empty() && expected.n_bytes != n) {
        post_flash_error(format("Expected data size (%u bytes) is mismatch with the data length (%u bytes) in %s action",
                                expected.n_bytes, n, name.c_str()));
        return false;
    }
    if (!mask_text.empty() && mask.n_bytes != n) {
        post_flash_error(
            format("Expected data mask size (%u bytes) is mismatch with the data length (%u bytes) in %s action",
                   mask.n_bytes, n, name.c_str()));
        return false;
    }
    const u8* mask_bytes = mask.data;
    if (expected.data && !mask_bytes) {
        full_mask.assign(n, 0xFF);
        mask_bytes = full_mask.data();
    }
    // A run without attempts shows nothing captured, not what an earlier read left.
    const TARVIK_BOOL_ARRAY ba = m_p_capture_resps->get_bool_array();
    m_p_capture_resps->set_bool_array(false, ba.m_n_bits, 0);
    bool ok = attempts == 0;
    for (u32 i = 0; i < attempts && !ok; ++i)
        ok = send_read_reg_cmd(opcode, n, expected.data, expected.data ? mask_bytes : nullptr, false) &&
             m_api->wait_us(delay);
    const std::string captured = bytes_to_hex_text(m_p_capture_resps->get_bool_array().m_addr, n, 8);
    std::string text = format("%s returned %s", name.c_str(), captured.c_str());
    if (!ok) {
        if (expected.data) text += " is mismatch with the expected data (" + expected_text + ")";
        post_flash_error(text);
        return false;
    }
    if (report) tarvik_post_msg(ITARVIK_FLASH_INFO, {text});
    return true;
}

bool TARVIK_DO_SFL_QSPI::run_stage(u32 stage) {
    if (!m_flash) return true;
    std::vector<GFPDB_ACTION*>* list = get_act_list(stage);
    if (!list || list->empty()) return true;
    const bool init = stage == STAGE_INITIALIZATION;
    for (u32 k = 1; k <= m_cascaded_count; ++k) {
        if (!select_flash(k - 1)) {
            post_flash_error(format("Failed to select flash %u at device index %u", k, device_number()));
            return false;
        }
        m_api->print_msg(true, true, init ? ITARVIK_PERFORMING_FLASH_INIT : ITARVIK_PERFORMING_FLASH_TERMINATION,
                         format("flash %u", k), nullptr, true);
        for (GFPDB_ACTION* action : *list) {
            bool ok = true;
            if (action->get_action_type() == GFPDB_ACT_TYPE_WRITE_REG) ok = do_write_reg_action(action);
            else if (action->get_action_type() == GFPDB_ACT_TYPE_READ_REG) ok = do_read_reg_action(action, true);
            if (!ok) {
                post_flash_error(format(init ? "Failed to initialize flash %u at device index %u"
                                             : "Failed to terminate flash %u at device index %u",
                                        k, device_number()));
                return false;
            }
        }
    }
    return true;
}

bool TARVIK_DO_SFL_QSPI::init_flash(std::vector<TARVIK_PARAM*>&) { return run_stage(STAGE_INITIALIZATION); }

bool TARVIK_DO_SFL_QSPI::terminate_flash(std::vector<TARVIK_PARAM*>&) { return run_stage(STAGE_TERMINATION); }

// ---------------------------------------------------------------------------------------------
// The run

bool TARVIK_DO_SFL_QSPI::init() {
    m_api->print_identity();
    if (!m_api->start("SFL_QSPI", 1)) return false;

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
    m_p_capture_resps = TARVIK_PARAM::alloc_bool_array(this, CAPTURE_BITS, nullptr, false);
    m_p_capture_status = TARVIK_PARAM::alloc_bool(this, false, false, "");

    m_flash_mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    TARVIK_ASSERT(m_flash_mgr);
    m_element = TARVIK::get_element(m_elements, m_device_index);
    TARVIK_ASSERT(m_element);
    TARVIK_ASSERT(m_element->get_flash_count() > 0);

    m_granted = find_sfl_node() && request_interface() && set_address_mode(false);
    return m_granted;
}

bool TARVIK_DO_SFL_QSPI::execute() {
    TARVIK_ASSERT(m_element);
    // Nothing was found to talk to.
    if (!m_granted) return false;
    m_api->disable_auto_flush();
    std::vector<TARVIK_PARAM*> none;
    bool ok = lookup_flash() && check_flash_id() && init_flash(none);
    ok = terminate_flash(none) && ok;
    m_api->enable_auto_flush();
    return ok;
}

void TARVIK_DO_SFL_QSPI::terminate(bool result) {
    if (!m_detect_mode && m_granted) {
        release_interface();
        if (m_element && (m_element->get_flags() & FLAG_PULSE_NCONFIG)) {
            tarvik_debug_printf(2, "Pulse nConfig to enable device reconfigure from flash");
            m_api->access_ir(INSTR_PULSE_NCONFIG, 0, 1);
        }
    }
    m_api->access_ir(INSTR_VIRTUAL_DR, 0, 1);
    m_api->end(result);
}
