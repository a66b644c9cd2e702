// Internal to the JAM player (sim_jam_player.cpp and its stages), never included elsewhere.
// Compiling: the program read into its compiled parts, each charged to the budget as it is made.
#pragma once
#include <cstdint>

#include "sim_jam_budget.h"
#include "sim_jam_program.h"
#include "sim_jam_read.h"

namespace sim_jam {

// Compiles the whole text `in` reads into `program` (empty until then); arrays of more than
// `max_array_bits` bits are refused.
void compile(READER& in, PROGRAM& program, uint64_t max_array_bits, BUDGET& budget);

}  // namespace sim_jam
