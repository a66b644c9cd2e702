// A reader of the SVF writer's text for tests that look at single statements: wraps joined, each
// statement's fields decoded into bit vectors (bit i of the scan is bit i mod 8 of byte i / 8).
// The SVF player in host/sim/ is the oracle for what a file does; this only takes it apart.
#pragma once
#include <string>
#include <vector>

#include "tarvik_defs.h"

struct SVF_STMT {
    std::string kind;  // "SIR", "SDR", "RUNTEST" or "!" for a comment line
    u64 bits = 0;      // scan length; for RUNTEST the TCK count
    bool has_tdi = false, has_tdo = false, has_mask = false;
    std::vector<u8> tdi, tdo, mask;
    std::string text;  // the statement as written, wraps joined
};

std::vector<SVF_STMT> parse_svf(const std::string& text);
// n bits (at most 64) of a field from a bit offset.
u64 svf_field(const std::vector<u8>& bits, u64 offset, u32 n);
// The statements of one kind.
std::vector<SVF_STMT> svf_of_kind(const std::vector<SVF_STMT>& all, const std::string& kind);
