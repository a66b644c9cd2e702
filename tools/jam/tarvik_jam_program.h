// What a host does with the JAM back-end: runs an algorithm on it, then has the engine write the
// body of every procedure the run recorded, and lists the records a JAM program is assembled from.
// Shared by the reference host and the tests; it uses the library only through its public classes.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "tarvik.h"

struct TARVIK_JAM_GENERATION {
    // The library made an object for the key.
    bool created = false;
    // init and execute held, and the stream took everything (before the host closes it).
    bool result = false;
    // Short name and name of every body written, the object's first.
    std::vector<std::pair<std::string, std::string>> bodies;
    // Why the host's data cannot go into a JAM program (a bitstream past what a program's array
    // holds, with its size and the limit); nothing is then written and `result` is false.
    std::string refused;
};

// Clears the registry, creates the key's object on the JAM back-end, runs init, execute and
// terminate, then for every procedure the run recorded, once per short name, makes it the active
// procedure, calls the engine's do_func with its recorded inputs and goes on into what that
// records. Into `out` goes the whole program, which runs alone: notes, an ACTION per action of
// the records (TARVIK_START, TARVIK_PROGRAM_INIT, the procedure, TARVIK_FINISH, which exits with
// V42), the data block TARVIK_HOST (chain, target and the element's data), TARVIK_PROGRAM (every
// parameter the records list), the host's procedure library, a PROCEDURE per body, and last the
// records as comment lines (see the source).
// The host's JAM procedure library (tarvik_jam_library.jam): its data block TARVIK_LIB and its
// procedures, which read the data block TARVIK_HOST a program defines.
const std::string& tarvik_jam_library_text();

// What a program holds of the host's data, for a host to ask before it reads the data (and
// tarvik_generate_jam's `refused`): why a bitstream of `n_bytes` that the program streams to device
// `target` of a chain of `n_devices` cannot be written, or empty; the same for flash data as runs of
// (byte address, bytes), a card's partition table among them.
std::string tarvik_jam_bitstream_refusal(u64 n_bytes, u32 n_devices, u32 target);
std::string tarvik_jam_flash_refusal(const std::vector<std::pair<u64, u64>>& runs);

TARVIK_JAM_GENERATION tarvik_generate_jam(const std::string& key, std::vector<TARVIK_ELEMENT*>* elements,
                                          u32 device_index, ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type,
                                          std::korvel_ofstream* out);
