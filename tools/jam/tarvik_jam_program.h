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
};

// Clears the registry, creates the key's object on the JAM back-end writing to `out`, runs init,
// execute and terminate, whose statements are written under the comment
// "' PROCEDURE <short name> <object name>", then for every procedure
// the run recorded, once per short name, makes it the active procedure, calls the engine's do_func with
// its recorded inputs and goes on into what that records, each body under a comment
// "' PROCEDURE <short name> <name>". Last come the records as comment lines (see the source).
TARVIK_JAM_GENERATION tarvik_generate_jam(const std::string& key, std::vector<TARVIK_ELEMENT*>* elements,
                                          u32 device_index, ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE engine_type,
                                          std::korvel_ofstream* out);
