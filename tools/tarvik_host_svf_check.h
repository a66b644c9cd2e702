// The check of the whole chain that begins every SVF file the reference host writes.
#pragma once

#include <string>
#include <vector>

#include "tarvik.h"

namespace reference_host {

// The statements that fail on any other chain than `elements` (from the TDI end), at a compare run
// before a device is changed, for a file whose TCK counts are for `tck_hz`. The tests play it on
// chains the host's options cannot describe.
std::string svf_chain_check(const std::vector<TARVIK_ELEMENT*>& elements, u32 tck_hz);

}  // namespace reference_host
