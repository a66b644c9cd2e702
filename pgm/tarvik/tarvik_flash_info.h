// Flash descriptors: the image a flash engine writes and the answers about its layout that the
// engines and back-ends ask for. The host owns the image buffers it hands in; a buffer an engine
// reads back into (an examined flash) belongs to the descriptor, which frees it.
#pragma once
#include <string>
#include <vector>

#include "tarvik_defs.h"

// The plain descriptor: one image from address 0, counted in bytes.
class TARVIK_EXPORT TARVIK_FLASH_INFO {
public:
    TARVIK_FLASH_INFO(std::string name, u64 size_n_bytes, u8* bv, u64 bv_n_bytes);
    virtual ~TARVIK_FLASH_INFO();
    // Member-wise, except that a buffer the descriptor owns is copied, so that each copy frees
    // its own; a host buffer stays shared.
    TARVIK_FLASH_INFO(const TARVIK_FLASH_INFO& other);
    TARVIK_FLASH_INFO& operator=(const TARVIK_FLASH_INFO& other);

    // The image at an address, or null where the descriptor holds no data there.
    virtual const u8* get_bv_from_address(u64 address);
    virtual u32 get_bv_n_bytes();
    virtual u64 get_qword_bv_n_bytes();
    virtual u32 get_start_address();
    virtual u32 get_end_address();
    virtual u32 get_partition_count();
    virtual u32 get_partition_address(u32 partition_index);
    virtual u32 get_partition_size(u32 partition_index);
    virtual const u8* get_partition_bv(u32 partition_index);
    virtual u32 get_address_step_size();
    virtual u32 get_data_count_size();
    virtual u32 get_data_count();
    // How many image bytes can be read from get_bv_from_address(address) on; 0 where it is null.
    virtual u64 get_bv_n_bytes_from_address(u64 address);

    const std::string& get_name() const { return m_name; }
    void set_name(const std::string& name);
    u32 get_size_n_bytes() const { return u32(m_size_n_bytes); }
    u64 get_qword_size_n_bytes() const { return m_size_n_bytes; }
    void set_size_n_bytes(u64 size_n_bytes) { m_size_n_bytes = size_n_bytes; }
    void set_bv_n_bytes(u64 bv_n_bytes) { m_bv_n_bytes = bv_n_bytes; }
    u8* get_bv() const { return m_bv; }
    // A host buffer, which the descriptor never frees (one it owned is freed first).
    void set_bv(u8* bv);
    // A buffer of `n_bytes` allocated with new[] that the descriptor takes over and frees (one it
    // owned before is freed first).
    void set_owned_bv(u8* bv, u64 n_bytes);
    bool owns_bv() const { return m_bv_owned; }

protected:
    std::string m_name;
    u64 m_size_n_bytes = 0;
    u64 m_bv_n_bytes = 0;
    u8* m_bv = nullptr;

private:
    void free_owned_bv();
    bool m_bv_owned = false;
    u64 m_bv_owned_n_bytes = 0;
};

// A QSPI flash image from flash address 0; the part to program is
// [start address, start address + byte count), both of which settings can override.
class TARVIK_EXPORT TARVIK_FLASH_INFO_QSPI : public TARVIK_FLASH_INFO {
public:
    TARVIK_FLASH_INFO_QSPI(std::string name, u32 size_n_bytes, u8* bv, u32 bv_n_bytes, u32 start_address,
                           u32 cascaded_count);

    u32 get_bv_n_bytes() override;
    u64 get_qword_bv_n_bytes() override;
    u32 get_start_address() override;
    u32 get_end_address() override;
    u32 get_partition_address(u32 partition_index) override;
    u32 get_partition_size(u32 partition_index) override;
    u32 get_data_count_size() override;
    // What is wrong with the part to program, for the user, or empty: start address and byte
    // count come from settings, and data past the image's end would stop the queries above.
    std::string get_range_error();

    u32 get_cascaded_count() const { return m_cascaded_count; }
    void set_cascaded_count(u32 count) { m_cascaded_count = count; }
    u32 get_id() const { return m_id; }
    void set_id(u32 id) { m_id = id; }
    u32 get_id_mask() const { return m_id_mask; }
    void set_id_mask(u32 mask) { m_id_mask = mask; }
    u32 get_sector_size_n_bytes() const { return m_sector_size_n_bytes; }
    void set_sector_size_n_bytes(u32 n) { m_sector_size_n_bytes = n; }
    u32 get_page_size_n_bytes() const { return m_page_size_n_bytes; }
    void set_page_size_n_bytes(u32 n) { m_page_size_n_bytes = n; }

private:
    u32 m_start_address = 0;
    u32 m_cascaded_count = 0;
    u32 m_id = 0;
    u32 m_id_mask = 0xFFFFFF;
    u32 m_sector_size_n_bytes = 65536;
    u32 m_page_size_n_bytes = 256;
};

// One partition of an SD/MMC card image, in bytes; the data (host-owned) may be absent.
class TARVIK_EXPORT TARVIK_FLASH_PARTITION_INFO {
public:
    TARVIK_FLASH_PARTITION_INFO() = default;
    TARVIK_FLASH_PARTITION_INFO(u8* bv, u64 address, u64 size) : m_bv(bv), m_address(address), m_size(size) {}

    u8* get_bv() const { return m_bv; }
    void set_bv(u8* bv) { m_bv = bv; }
    u64 get_address() const { return m_address; }
    void set_address(u64 address) { m_address = address; }
    u64 get_size() const { return m_size; }
    void set_size(u64 size) { m_size = size; }

private:
    u8* m_bv = nullptr;
    u64 m_address = 0;
    u64 m_size = 0;
};

// An SD/MMC card image as a list of partitions; addresses and sizes are answered in sectors.
class TARVIK_EXPORT TARVIK_FLASH_INFO_SDMMC : public TARVIK_FLASH_INFO {
public:
    TARVIK_FLASH_INFO_SDMMC(std::string name, u64 size_n_bytes, u8* bv, u64 bv_n_bytes);
    ~TARVIK_FLASH_INFO_SDMMC() override;
    // Copies hold partition records of their own (the data they point to stays shared).
    TARVIK_FLASH_INFO_SDMMC(const TARVIK_FLASH_INFO_SDMMC& other);
    TARVIK_FLASH_INFO_SDMMC& operator=(const TARVIK_FLASH_INFO_SDMMC& other);

    const u8* get_bv_from_address(u64 address) override;
    u64 get_bv_n_bytes_from_address(u64 address) override;
    u32 get_start_address() override;
    u32 get_end_address() override;
    u32 get_partition_count() override;
    u32 get_partition_address(u32 partition_index) override;
    u32 get_partition_size(u32 partition_index) override;
    const u8* get_partition_bv(u32 partition_index) override;
    u32 get_address_step_size() override;
    u32 get_data_count_size() override;

    // Appends and takes ownership.
    void add_flash_partition_info(TARVIK_FLASH_PARTITION_INFO* info);
    TARVIK_FLASH_PARTITION_INFO* get_flash_partition_info(u32 partition_index);
    u64 get_total_data_bytes();
    u32 get_total_data_sectors();
    // Rebuilds the partition list from the card's first sector (512 bytes). The result tells
    // whether the sector holds a usable boot record; the error text, whether partitions were read.
    bool get_flash_partition_info_from_mbr(const u8* mbr, std::string& error);

    u32 get_sector_bytes() const { return m_sector_size; }
    u32 get_device_type() const { return m_device_type; }
    void set_device_type(u32 type) { m_device_type = type; }
    const u32* get_device_id() const { return m_device_id; }
    u32 get_device_id_size() const { return 4; }
    void set_device_id(const u32* id);
    u32 get_bus_width() const { return m_bus_width; }
    void set_bus_width(u32 width) { m_bus_width = width; }
    u32 get_clock_freq_khz() const { return m_clock_freq_khz; }
    void set_clock_freq_khz(u32 khz) { m_clock_freq_khz = khz; }
    u32 get_erase_group_bytes() const { return m_erase_group_bytes; }
    void set_erase_group_bytes(u32 n) { m_erase_group_bytes = n; }

private:
    void clear_partitions();
    // The partition holding a sector address, or null.
    const TARVIK_FLASH_PARTITION_INFO* find_partition(u64 address) const;

    u32 m_sector_size = 512;
    u32 m_device_type = 0;
    u32 m_device_id[4] = {0, 0, 0, 0};
    u32 m_bus_width = 0;
    u32 m_clock_freq_khz = 0;
    u32 m_erase_group_bytes = 0;
    std::vector<TARVIK_FLASH_PARTITION_INFO*> m_flash_partition_info_list;
};
