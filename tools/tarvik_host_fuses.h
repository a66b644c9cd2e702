// What the key and fuse keys share across commands: the fuse file, the banks it hands the element
// or blows into a played device, and the rule that refuses a key whose run would write or check
// nothing.
#pragma once

#include "tarvik_host_common.h"

namespace reference_host {

// One fuse bank as the fuse file gives it.
struct FUSE_BANK_DESC {
    u32 bank = 0;
    u32 first_row = 0;
    std::vector<u32> data;
    std::vector<u32> mask;
    std::vector<TARVIK_FUSE_INFO> fuses;
    size_t line = 0;  // of its 'bank' line
    std::vector<size_t> row_lines;  // of each 'row' line
};

// Reads and checks a fuse file (lines 'bank ID FIRST_ROW', 'row DATA MASK', 'fuse FIRST_ROW ROWS');
// an error text naming the line, or empty. A file the device cannot take as it says is refused:
// a bank ID given twice (whatever its rows), a row with a MASK bit that no fuse of its bank covers,
// a fuse outside its bank's rows or over another fuse, a bank without rows or with rows but no
// fuse, a bank or row past the device's.
std::string read_fuse_file(const std::string& path, std::vector<FUSE_BANK_DESC>& banks);

// Hands the banks to the element; `buffers` keeps their data and masks, which stay the host's.
void add_fuse_banks(const std::vector<FUSE_BANK_DESC>& banks, TARVIK_ELEMENT* element,
                    std::vector<std::unique_ptr<u8[]>>& buffers);

// Blows the DATA bits of every row into the device, as one that holds the banks blown.
void blow_fuse_banks(const std::vector<FUSE_BANK_DESC>& banks, SIM_SDM_FUSES& fuses);

// Whether the key's engine is one of the key and fuse engines (VOL_PUBKEY to BBRAM_AESKEY).
bool is_fuse_key(const std::string& key);

// Why a run of `key` with the element as it stands would write or check nothing, or empty when it
// does something: fuse keys and key blank checks and examines without fuse banks, fuse writes and
// compares without a MASK bit, an AES key's verify. The one rule every command and back-end refuses
// such a run by, before any file is written.
std::string nothing_checked(const std::string& key, TARVIK_ELEMENT* element);

}  // namespace reference_host
