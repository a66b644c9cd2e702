// The check of the whole chain that begins every SVF file the reference host writes.
#pragma once

#include <string>

#include "tarvik_host_common.h"

namespace reference_host {

// The statements that fail on any other chain, at a compare run before a device is changed.
std::string svf_chain_check(HOST_CHAIN& chain);

}  // namespace reference_host
