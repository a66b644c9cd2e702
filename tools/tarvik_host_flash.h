// What the flash commands (qspi, sdmmc, sfl) share: their operations and the run of one key each.
#pragma once

#include "tarvik_host_common.h"

namespace reference_host {

// The operations of a comma list as their flags; false with the first name it does not know.
bool parse_operations(const std::string& text, u32& asked, std::string& unknown);

// The image (--image) and the examine output (--examine-out) that the asked operations need: the
// usage error when one is missing, before the image is read by `image_size`'s bound, then the
// examine output opened before the run. 0, or 2 once it said why the command, the image or the
// output cannot be taken.
int open_flash_files(std::map<std::string, std::string>& values, u32 asked, std::vector<u8>& image,
                     std::string& examine_path, OUTPUT_FILE& examine_out,
                     const std::function<SIZE_CHECK(const std::string& path)>& image_size);

// How many operations `asked` holds.
size_t count_operations(u32 asked);

// The checks of the asked operations' keys FAMILY:ENGINE:OPERATION before anything is written: each
// a key of the target that runs on the chosen back-end, and one operation for a writer. 0, or 2 once
// the usage error was shown.
int check_flash_operations(HOST_CHAIN& chain, const CHAIN_DESC& desc, u32 asked, const char* engine,
                           const BACK_END_CHOICE& choice);

enum class FLASH_RUN { OK, FAILED, NO_KEY, NOT_WRITTEN };

// Runs the asked operations in their order under the keys FAMILY:ENGINE:OPERATION of the target on
// the chosen back-end (a writer's into `out`), each announced with `subject` and with `extra_flags`
// beside its operation flag; stops at the first that fails. `before` sees each operation first: a
// command frees the host's image there once no key left needs it, before an examine (the examined
// copy joins the simulated flash, and a third copy of a large image would be one too many).
FLASH_RUN run_flash_operations(HOST_CHAIN& chain, const CHAIN_DESC& desc, TARVIK_ELEMENT* element, u32 asked,
                               const char* engine, const std::string& subject,
                               const std::function<void(u32 operation)>& before, const BACK_END_CHOICE& choice,
                               OUTPUT_FILE& out, u32 extra_flags = 0);

// An image that ends inside a block the flash erases or writes whole, padded with erased bytes to
// the next block for the operations that erase and write (ERASE, BLANK_CHECK, PROGRAM); VERIFY and
// EXAMINE take the image's own bytes.
struct PADDED_IMAGE {
    u64 own_bytes = 0;
    u64 padded_bytes = 0;

    // The sizes of an image of `n_bytes` in whole `grain`-byte blocks, for the `asked` operations:
    // without one that takes the padding, the image stays as it is.
    PADDED_IMAGE(u64 n_bytes, u64 grain, u32 asked);
    // Pads `image` to padded_bytes, and says so with what its blocks are, once it grows.
    void pad(std::vector<u8>& image, const std::string& blocks) const;
    // The descriptor's byte count for the operation about to run.
    void select(TARVIK_FLASH_INFO* info, u32 operation) const;
};

// Frees the host's image once no key needs it; the descriptor keeps its length, which an examine
// reads back, but no longer points into the freed buffer.
void release_flash_image(TARVIK_FLASH_INFO* info, std::vector<u8>& image);

// Writes the examined flash, from flash address 0, into the output opened before the run; 0, or 2
// once it said why the file was not written.
int write_examined_flash(OUTPUT_FILE& out, const std::string& path, const u8* data, u64 n_bytes);

// The QSPI flash NAME of the flash database, of a size the simulated flash takes; the usage error's
// text, or empty.
std::string find_qspi_flash(const std::string& name, const GFPDB_FLASH*& record);

// Puts a flash of that record on the QSPI interface of the device.
SIM_QSPI_FLASH& insert_qspi_flash(SIM_FPGA& fpga, const GFPDB_FLASH& record);

// The SD card of --card-size BYTES (default 1 GiB), a size of the flash database; the usage error's
// text, or empty.
std::string find_card(std::map<std::string, std::string>& values, u64& card_size, const GFPDB_FLASH*& record);

// Puts a blank SD card of that size behind the device's SDM.
SIM_SDM_SDMMC& insert_card(SIM_FPGA& fpga, u64 card_size);

// What a flash or card holds from an address on, as --flash-out and --card-out write it: up to its
// last byte that is not erased, so an empty file is an erased flash or card. `check` bounds the
// size of a file that is not empty, as read_data_file does. An error text, or empty.
std::string read_held_file(const std::string& path, std::vector<u8>& data, const std::string& what,
                           const SIZE_CHECK& check);

// ADDRESS:FILE, an item of `option`, a file's data for a byte address of a card: the address (decimal or 0x hex) and
// the file named `what` in the error texts, read as read_held_file reads it when `held`. `check`
// has the address and the file's size before any of it is read: why the file cannot be taken
// there, or empty. An error text, or empty; `file_error`, when given, tells whether the text is the
// file's (its reading or its size) rather than the item's.
std::string read_address_file(const std::string& option, const std::string& item, u64& address,
                              std::vector<u8>& data, const std::string& what, bool held,
                              const std::function<std::string(u64 address, u64 size)>& check,
                              bool* file_error = nullptr);

// Why `size` bytes from byte `address` of a card of `card_size` bytes, given as `option` `item`,
// do not fit on it, or empty.
std::string card_fit_error(const std::string& option, const std::string& item, u64 address, u64 size,
                           u64 card_size);

// The ADDRESS:FILE items of `option`, placed by their files' sizes (the files are not read): two
// that share a byte (the later would quietly overwrite the earlier there), or one file given twice,
// are refused with both items. An error text, or empty; an item that is not ADDRESS:FILE, or whose
// file cannot be read, is left to read_address_file to refuse.
std::string check_address_files(const std::string& option, const std::vector<std::string>& items);

// The records of the flash database a command takes, for the message that refuses another: names,
// or sizes in bytes with their names for cards. `serial_only` keeps those with action lists.
std::string known_flashes(u32 family, bool serial_only);

}  // namespace reference_host
