// Internal to the JAM player (sim_jam_player.cpp and its stages), never included elsewhere.
// Running: the compiled program played on the chain.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sim_chain.h"
#include "sim_jam_budget.h"
#include "sim_jam_player.h"
#include "sim_jam_program.h"

namespace sim_jam {

// Runs the program's DATA blocks' declarations, then the procedures of `action` in order: the
// OPTIONAL and RECOMMENDED ones as `enabled` says, if it names them. EXIT ends the run with its
// code in `result`; an error throws FAILURE. PRINT lines go to `print`, or into `result` without one.
void run_action(PROGRAM& program, const ACTION& action, const std::map<std::string, bool>& enabled, SIM_CHAIN& chain,
                uint32_t tck_hz, SIM_JAM_RESULT& result, const std::function<void(const std::string&)>& print,
                BUDGET& budget, uint64_t max_statements);

}  // namespace sim_jam
