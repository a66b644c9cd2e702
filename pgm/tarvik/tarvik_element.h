// The host's description of one JTAG chain device and the records the engines fill in it: JTAG
// identity, fuse banks, PUF data and trace-log packets. The flash descriptors are in
// tarvik_flash_info.h.
//
// Buffers the element and its records own (key data, PUF input and read-back data, fuse read-back
// data) are allocated with new[] and freed with delete[]; the programming data and the fuse data
// and write masks stay the host's.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drv_partdb.h"
#include "drv_scanengine.h"
#include "tarvik_defs.h"
#include "tarvik_flash_info.h"
#include "tarvik_string.h"

// Element flags, set by the host; the library only reads them.
constexpr u32 TARVIK_DB_F_OP_PROGRAM = 0x1;
constexpr u32 TARVIK_DB_F_OP_ERASE = 0x2;
constexpr u32 TARVIK_DB_F_OP_BLANKCHECK = 0x4;
constexpr u32 TARVIK_DB_F_OP_VERIFY = 0x8;
constexpr u32 TARVIK_DB_F_OP_EXAMINE = 0x10;
constexpr u32 TARVIK_DB_F_OP_MASK = 0x1F;
// A die revision that several engines treat apart.
constexpr u32 TARVIK_DB_F_DEV_QV5REVA = 0x10000;
// Configuration status polling does not check CONF_DONE.
constexpr u32 TARVIK_DB_F_IGNORE_CONF_DONE = 0x1000000;
// The serial-flash engine pulses nCONFIG at the end.
constexpr u32 TARVIK_DB_F_PULSE_NCONFIG = 0x2000000;
// Only the firmware is loaded: polling expects the device still in configuration.
constexpr u32 TARVIK_DB_F_CMF_ONLY = 0x4000000;

// An expected ID and the bits of it that count. Packed as one 64-bit value, value in the low half.
struct TARVIK_EXPORT TARVIK_IDCODE {
    u32 value = 0;
    u32 mask = 0;
};
static_assert(sizeof(TARVIK_IDCODE) == 8, "TARVIK_IDCODE packs into 64 bits");

// The expected identity of a device: IR length, IDCODE values, and a second list (the identity
// check uses it for SUBDEVICEID values), chosen by the `second` argument.
class TARVIK_EXPORT TARVIK_JTAG_INFO {
public:
    TARVIK_JTAG_INFO() = default;
    TARVIK_JTAG_INFO(u32 ir_length, u32 idcode, u32 mask);

    u32 get_ir_length() const { return m_ir_length; }
    void set_ir_length(u32 ir_length) { m_ir_length = ir_length; }

    void add_idcode(u32 value, u32 mask, bool second);
    void add_idcode(TARVIK_IDCODE idcode, bool second);
    u32 n_idcodes(bool second) const;
    // The entry, or {0, 0} past the end of the list.
    TARVIK_IDCODE idcode(u32 index, bool second) const;
    // True when some entry agrees with id under its mask; an empty list matches nothing.
    bool compare_idcode(u32 id, bool second) const;
    bool compare_idcode(TARVIK_IDCODE id, bool second) const;

private:
    const std::vector<TARVIK_IDCODE>& list(bool second) const { return second ? m_idcode_list2 : m_idcode_list; }

    u32 m_ir_length = 0;
    std::vector<TARVIK_IDCODE> m_idcode_list;
    std::vector<TARVIK_IDCODE> m_idcode_list2;
};

// One fuse: row_count rows from start_row of a bank.
class TARVIK_EXPORT TARVIK_FUSE_INFO {
public:
    TARVIK_FUSE_INFO() = default;
    TARVIK_FUSE_INFO(u32 bank, u32 start_row, u32 row_count) : m_bank(bank), m_start_row(start_row), m_row_count(row_count) {}

    u32 get_bank() const { return m_bank; }
    u32 get_start_row() const { return m_start_row; }
    u32 get_row_count() const { return m_row_count; }

private:
    u32 m_bank = 0;
    u32 m_start_row = 0;
    u32 m_row_count = 0;
};

// A fuse bank: rows of 4 bytes. Data and write mask are the host's (row_count x 4 bytes each);
// the read-back data (row_count x 4 bytes) belongs to the bank once set. Moving hands the
// read-back buffer over; copying duplicates it.
class TARVIK_EXPORT TARVIK_FUSE_BANK_INFO {
public:
    TARVIK_FUSE_BANK_INFO(u32 bank, u32 start_row, u32 row_count, u8* bv, u8* write_mask);
    ~TARVIK_FUSE_BANK_INFO();
    TARVIK_FUSE_BANK_INFO(const TARVIK_FUSE_BANK_INFO& other);
    TARVIK_FUSE_BANK_INFO(TARVIK_FUSE_BANK_INFO&& other) noexcept;
    TARVIK_FUSE_BANK_INFO& operator=(const TARVIK_FUSE_BANK_INFO& other);
    TARVIK_FUSE_BANK_INFO& operator=(TARVIK_FUSE_BANK_INFO&& other) noexcept;

    u32 get_bank() const { return m_bank; }
    u32 get_start_row() const { return m_start_row; }
    u32 get_row_count() const { return m_row_count; }
    u8* get_bv() const { return m_bv; }
    void set_bv(u8* bv) { m_bv = bv; }
    u8* get_write_mask() const { return m_write_mask; }
    void set_write_mask(u8* write_mask) { m_write_mask = write_mask; }
    u8* get_readback_bv() const { return m_readback_bv; }
    // Takes ownership of readback_bv (row_count x 4 bytes) and frees the one held before.
    void set_readback_bv(u8* readback_bv);

    u32 get_fuse_count() const { return u32(m_fuse_list.size()); }
    const TARVIK_FUSE_INFO* get_fuse_info(u32 index) const;
    void add_fuse_info(TARVIK_FUSE_INFO fuse_info) { m_fuse_list.push_back(fuse_info); }
    void clear_fuse_info() { m_fuse_list.clear(); }

    // Whether rows [start_row, start_row + row_count) lie inside the bank. The host's data and
    // mask buffers have no length of their own: check before reading a fuse's rows.
    bool holds_rows(u32 start_row, u32 row_count) const;
    bool is_write_mask_empty() const;
    // The mask bytes of fuse `index` (which must lie inside the bank) are all zero.
    bool is_fuse_write_mask_empty(u32 index) const;

private:
    u32 m_bank = 0;
    u32 m_start_row = 0;
    u32 m_row_count = 0;
    u8* m_bv = nullptr;
    u8* m_write_mask = nullptr;
    u8* m_readback_bv = nullptr;
    std::vector<TARVIK_FUSE_INFO> m_fuse_list;
};

// A PUF request and its result. Both buffers belong to the record: moving hands them over,
// copying duplicates them (with their sizes). A buffer and its size are set together, and a size
// can only shrink afterwards, so the record never wipes or copies past the end of a buffer.
class TARVIK_EXPORT TARVIK_PUF_INFO {
public:
    TARVIK_PUF_INFO() = default;
    explicit TARVIK_PUF_INFO(u32 puf_type) : m_puf_type(puf_type) {}
    ~TARVIK_PUF_INFO();
    TARVIK_PUF_INFO(const TARVIK_PUF_INFO& other);
    TARVIK_PUF_INFO(TARVIK_PUF_INFO&& other) noexcept;
    TARVIK_PUF_INFO& operator=(const TARVIK_PUF_INFO& other);
    TARVIK_PUF_INFO& operator=(TARVIK_PUF_INFO&& other) noexcept;

    u32 get_puf_type() const { return m_puf_type; }
    u8* get_bv() const { return m_bv; }
    // Takes ownership of bv (size bytes long); the buffer held before is wiped and freed.
    void set_bv(u8* bv, u32 size);
    u32 get_bv_size() const { return m_bv_size; }
    // Shortens the data: the bytes that leave it are wiped. Growing it is an internal error.
    void set_bv_size(u32 size);
    u8* get_readback_bv() const { return m_readback_bv; }
    // Takes ownership of readback_bv (size bytes long); the buffer held before is wiped and freed.
    void set_readback_bv(u8* readback_bv, u32 size);
    u32 get_readback_bv_size() const { return m_readback_bv_size; }
    // Shortens the read-back data: the bytes that leave it are wiped. Growing it is an internal error.
    void set_readback_bv_size(u32 size);

private:
    void release();

    u32 m_puf_type = 1;
    u8* m_bv = nullptr;
    u32 m_bv_size = 0;
    u8* m_readback_bv = nullptr;
    u32 m_readback_bv_size = 0;
};

enum TARVIK_TRACE_LOG_PACKET_TYPE : u32 {
    TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE = 0,
    TARVIK_TRACE_LOG_PACKET_TYPE_PLMX_VERSION = 1,
    TARVIK_TRACE_LOG_PACKET_TYPE_CMF_SIGNATURE_HASH = 2,
    TARVIK_TRACE_LOG_PACKET_TYPE_CMF_CONFIG_STATUS = 3,
    TARVIK_TRACE_LOG_PACKET_TYPE_CMF_TRACE = 4,
    TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE = 5,
    TARVIK_TRACE_LOG_PACKET_TYPE_BOOT_STATUS = 6,
    TARVIK_TRACE_LOG_PACKET_TYPE_PMF_TRACE = 7,
    TARVIK_TRACE_LOG_PACKET_TYPE_SUBDEVICEID = 8,
    TARVIK_TRACE_LOG_PACKET_TYPE_USERCODE = 9,
    TARVIK_TRACE_LOG_PACKET_TYPE_DEVICE_IDENTITY = 10,
    TARVIK_TRACE_LOG_PACKET_TYPE_CHIP_ID = 11,
    TARVIK_TRACE_LOG_PACKET_TYPE_SECURITY_CHALLENGE = 12,
    TARVIK_TRACE_LOG_PACKET_TYPE_LAST = 13,
};

// One trace-log record in its file layout: byte 0 the type, bytes 1..4 the payload length
// (little-endian), then the payload, which the engine fills from byte 5. Copies share the record;
// the last holder frees it.
class TARVIK_EXPORT TARVIK_TRACE_LOG_PACKET {
public:
    static constexpr u32 HEADER_SIZE = 5;

    TARVIK_TRACE_LOG_PACKET() = default;
    TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 payload_size);

    TARVIK_TRACE_LOG_PACKET_TYPE get_type() const { return m_type; }
    // The size of the whole record.
    u32 get_size() const { return m_size; }
    u8* get_data() const { return m_data.get(); }

private:
    // Files read back may hold packets without payload, which engines never make.
    friend class TARVIK_TRACE_LOG_MGR;

    TARVIK_TRACE_LOG_PACKET_TYPE m_type = TARVIK_TRACE_LOG_PACKET_TYPE_LAST;
    u32 m_size = 0;
    std::shared_ptr<u8[]> m_data;
};

// Algorithm keys that exist for this device, with the engine type of each.
typedef std::map<std::string, TARVIK_ENGINE_TYPE> TARVIK_ENGINE_KEY_MAP;

// One device of the chain. Made either from what a chain scan found (name, IDCODE, IR length:
// partially initialised, no instruction table) or from the host's device library (family).
// Owns its key data, flash descriptors, fuse read-back and PUF buffers, so it is not copied.
class TARVIK_EXPORT TARVIK_ELEMENT {
public:
    TARVIK_ELEMENT(std::string dev_name, u32 idcode, u32 n_ir_bits, u32 position);
    TARVIK_ELEMENT(DEV_FAMILY_ENUM family, DEV_DEVICE_ENUM device, TARVIK_JTAG_INFO jtag_info, u32 position,
                   u32 bv_size, u8* bv);
    ~TARVIK_ELEMENT();
    TARVIK_ELEMENT(const TARVIK_ELEMENT&) = delete;
    TARVIK_ELEMENT& operator=(const TARVIK_ELEMENT&) = delete;

    void build(DEV_FAMILY_ENUM family, DEV_DEVICE_ENUM device, TARVIK_JTAG_INFO jtag_info);

    DEV_FAMILY_ENUM get_user_family_type() const { return m_family; }
    DEV_DEVICE_ENUM get_device_type() const { return m_device; }
    const std::string& get_base_name() const { return m_base_name; }
    void set_base_name(const std::string& name) { m_base_name = name; }
    const std::string& get_path() const { return m_path; }
    void set_path(const std::string& path) { m_path = path; }
    u32 get_position() const { return m_position; }
    void set_position(u32 position) { m_position = position; }
    u32 get_flags() const { return m_flags; }
    void set_flags(u32 flags) { m_flags = flags; }

    // Programming data: the host's, never freed here.
    u8* get_bv() const { return m_bv; }
    void set_bv(u8* bv) { m_bv = bv; }
    u32 get_bv_size() const { return m_bv_size; }
    void set_bv_size(u32 size) { m_bv_size = size; }

    // Key data: the element takes the buffer (not a copy) and wipes it before freeing it.
    u8* get_key_bv() const { return m_key_bv; }
    u32 get_key_bv_size() const { return m_key_bv_size; }
    void set_key_bv_and_size(u8* value, u32 size);

    // Flash descriptors: the element owns those added.
    void add_flash_info(TARVIK_FLASH_INFO* flash_info);
    TARVIK_FLASH_INFO* get_flash_info(u32 index);
    u32 get_flash_count() const { return u32(m_flash_list.size()); }

    // Fuse banks: lvalues are copied (read-back data duplicated), temporaries moved in.
    void add_fuse_bank_info(TARVIK_FUSE_BANK_INFO bank);
    TARVIK_FUSE_BANK_INFO* get_fuse_bank_info(u32 index);
    u32 get_fuse_bank_count() const { return u32(m_fuse_bank_list.size()); }
    void clear_fuse_bank_info();

    TARVIK_PUF_INFO* get_puf_info() { return &m_puf_info; }
    // Takes the buffers of `info`; the ones held before are wiped and freed.
    void set_puf_info(TARVIK_PUF_INFO info);

    std::vector<TARVIK_TRACE_LOG_PACKET>* get_trace_log_packet_list() { return &m_trace_log_packet_list; }
    TARVIK_ENGINE_KEY_MAP* get_engine_key_to_type_map() { return &m_engine_key_to_type_map; }
    TARVIK_JTAG_INFO* get_jtag_info() { return &m_jtag_info; }

    // The family's instruction table; null for an element made from a chain scan.
    const PGMDEV_JTAG_INSTR* get_jtag_instr() const { return m_jtag_instr; }
    u32 get_jtag_instr_count() const { return m_jtag_instr_count; }
    // The entry at an instruction index, or null without a table or past its end.
    const PGMDEV_JTAG_INSTR* get_jtag_instr_entry(u32 index) const;
    // The IR length to scan: the instruction's table entry, else the JTAG information's, else the
    // length the chain scan reported.
    u32 get_effective_ir_length(u32 instr_index) const;

    u32 get_n_dr_bits() const { return m_n_dr_bits; }
    bool get_partial_init() const { return m_partial_init; }
    void set_partial_init(bool partial_init) { m_partial_init = partial_init; }
    const std::string& get_dev_name() const { return m_dev_name; }
    u32 get_dev_idcode() const { return m_dev_idcode; }
    u32 get_dev_n_ir_bits() const { return m_dev_n_ir_bits; }

private:
    void select_family(DEV_FAMILY_ENUM family);
    void release_key();

    DEV_FAMILY_ENUM m_family = DEV_FAMILY_UNKNOWN;
    DEV_DEVICE_ENUM m_device = 0;
    std::string m_base_name;
    std::string m_path;
    u32 m_position = 0;
    u32 m_flags = 0;
    u8* m_bv = nullptr;
    u32 m_bv_size = 0;
    u8* m_key_bv = nullptr;
    u32 m_key_bv_size = 0;
    std::vector<TARVIK_FLASH_INFO*> m_flash_list;
    std::vector<TARVIK_FUSE_BANK_INFO> m_fuse_bank_list;
    TARVIK_PUF_INFO m_puf_info;
    std::vector<TARVIK_TRACE_LOG_PACKET> m_trace_log_packet_list;
    TARVIK_ENGINE_KEY_MAP m_engine_key_to_type_map;
    TARVIK_JTAG_INFO m_jtag_info;
    const PGMDEV_JTAG_INSTR* m_jtag_instr = nullptr;
    u32 m_jtag_instr_count = 0;
    u32 m_n_dr_bits = 0;
    bool m_partial_init = true;
    std::string m_dev_name;
    u32 m_dev_idcode = 0;
    u32 m_dev_n_ir_bits = 0;
};
