// The algorithm object every engine derives from, the factories that turn an algorithm key into
// an engine on a back-end, the editing of the host's element list, a few helpers, and the
// library's two file streams.
#pragma once
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include "tarvik_defs.h"
#include "tarvik_element.h"

// The library opens every file (element, JAM, SVF, debug and dump files) through these streams so
// that a relative path always means the host's idea of it. They live in std because the host's
// interfaces name them there. Not exported: the host passes them in, it does not make the library
// build them.
namespace std {

class korvel_ofstream : public std::ofstream {
public:
    korvel_ofstream() = default;
    korvel_ofstream(const korvel_ofstream&) = delete;
    korvel_ofstream& operator=(const korvel_ofstream&) = delete;

    // Does nothing while a file is open. Otherwise opens the full path of `path` with `mode` plus
    // output; the stream state is cleared on success and the fail bit set on failure.
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
};

class korvel_ifstream : public std::ifstream {
public:
    korvel_ifstream() = default;
    korvel_ifstream(const korvel_ifstream&) = delete;
    korvel_ifstream& operator=(const korvel_ifstream&) = delete;

    // As korvel_ofstream::open, with input instead of output.
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
};

}  // namespace std

class TARVIK_EXPORT TARVIK {
public:
    // The element at `index`, or null past the end of the list.
    static TARVIK_ELEMENT* get_element(std::vector<TARVIK_ELEMENT*>* elements, u32 index);
    // Makes an element from what a chain scan found and inserts it before the element now at
    // `position` (so `position` must be below the count), moving the later elements' positions up
    // by one. False, with the list unchanged, when there is no element at `position`.
    static bool insert_element(std::vector<TARVIK_ELEMENT*>* elements, std::string dev_name, u32 idcode, u32 n_ir_bits,
                               u32 position);
    // Deletes the element at `index` and moves the later elements' positions down by one, so that
    // positions keep matching indexes. False, with the list unchanged, past the end of the list.
    static bool remove_element(std::vector<TARVIK_ELEMENT*>* elements, u32 index);
    // Bit-reverses every byte, keeping the byte order. src and dst may be the same buffer or any
    // two overlapping ones.
    static void reverse_data_bytes(const u8* src, u8* dst, u64 n_bytes);
    // A simulation aid of the configuration flow: the whole file named by the setting
    // "pgm_qv_use_rbf_file" in a buffer the caller frees with delete[]; null and 0 when the setting
    // is empty.
    static void create_emu_bitstream(u8** bv, u32* bv_n_bytes);
};
