// What the flash commands (qspi, sdmmc, sfl) share: their operations and the run of one key each.
#pragma once

#include "tarvik_host_common.h"

namespace reference_host {

// The operations of a comma list as their flags; false with the first name it does not know.
bool parse_operations(const std::string& text, u32& asked, std::string& unknown);

// The image (--image) and examine output (--examine-out) that the asked flash operations need;
// the usage error when one is missing or unreadable, else empty.
std::string read_flash_files(std::map<std::string, std::string>& values, u32 asked, std::vector<u8>& image,
                             std::string& examine_path);

// read_flash_files, then the examine output opened before the run; 0, the usage error's code, or 2
// once it said why the output cannot be written.
int open_flash_files(std::map<std::string, std::string>& values, u32 asked, std::vector<u8>& image,
                     std::string& examine_path, OUTPUT_FILE& examine_out);

enum class FLASH_RUN { OK, FAILED, NO_KEY };

// Runs the asked operations in their order under the keys FAMILY:ENGINE:OPERATION of the target,
// each announced with `subject` and with `extra_flags` beside its operation flag; stops at the
// first that fails. `release_image` runs once no key left needs the host's image, before an
// examine: the examined copy joins the simulated flash, and a third copy of a large image would
// be one too many.
FLASH_RUN run_flash_operations(HOST_CHAIN& chain, const CHAIN_DESC& desc, TARVIK_ELEMENT* element, u32 asked,
                               const char* engine, const std::string& subject, const std::function<void()>& release_image,
                               u32 extra_flags = 0);

// Frees the host's image once no key needs it; the descriptor keeps its length, which an examine
// reads back, but no longer points into the freed buffer.
void release_flash_image(TARVIK_FLASH_INFO* info, std::vector<u8>& image);

// Writes the examined flash, from flash address 0, into the output opened before the run; 0, or 2
// once it said why the file was not written.
int write_examined_flash(OUTPUT_FILE& out, const std::string& path, const u8* data, u64 n_bytes);

// The records of the flash database a command takes, for the message that refuses another: names,
// or sizes in bytes with their names for cards. `serial_only` keeps those with action lists.
std::string known_flashes(u32 family, bool serial_only);

}  // namespace reference_host
