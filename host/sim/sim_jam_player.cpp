// The player's stages, each in its own file: sim_jam_read (the text read into statements),
// sim_jam_compile (the statements compiled into sim_jam_program's parts), sim_jam_run (the
// program played on the chain), all charging one budget (sim_jam_budget). A play ties them here.
#include "sim_jam_player.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "sim_jam_budget.h"
#include "sim_jam_compile.h"
#include "sim_jam_program.h"
#include "sim_jam_read.h"
#include "sim_jam_run.h"
#include "sim_text.h"

using sim_jam::ACTION;
using sim_jam::BUDGET;
using sim_jam::FAILURE;
using sim_jam::PROGRAM;
using sim_jam::READER;
using sim_jam::compile;
using sim_jam::fail;
using sim_jam::run_action;

SIM_JAM_PLAYER::SIM_JAM_PLAYER(SIM_CHAIN& chain, uint32_t tck_hz) : m_chain(chain), m_tck_hz(tck_hz) {
    if (tck_hz == 0) throw std::invalid_argument("SIM_JAM_PLAYER: 0 Hz");
}

void SIM_JAM_PLAYER::set_print(std::function<void(const std::string&)> sink) { m_print = std::move(sink); }

void SIM_JAM_PLAYER::set_max_array_bits(uint64_t bits) {
    // Indexes are 32-bit integers: no array can be larger.
    m_max_array_bits = std::min<uint64_t>(bits, uint64_t{1} << 31);
}

SIM_JAM_RESULT SIM_JAM_PLAYER::play(std::istream& in, const std::string& action) {
    if (in.bad() || !in.rdbuf()) {
        SIM_JAM_RESULT r;
        r.message = "the program cannot be read";
        return r;
    }
    SIM_JAM_RESULT r = play_source(*in.rdbuf(), action);
    if (in.bad() && r.message.empty()) {
        r.ok = false;
        r.message = "the program cannot be read";
    }
    return r;
}

SIM_JAM_RESULT SIM_JAM_PLAYER::play_text(const std::string& text, const std::string& action) {
    SIM_SPAN_BUF source(text.data(), text.size());
    return play_source(source, action);
}

SIM_JAM_RESULT SIM_JAM_PLAYER::play_source(std::streambuf& source, const std::string& action) {
    SIM_JAM_RESULT r;
    m_chain.set_jtag_clock(m_tck_hz);
    try {
        // Read, compiled and run inside the handlers: a program too large for the memory it may
        // take is an error of the run like any other.
        BUDGET budget(m_max_memory == 0 ? ~uint64_t{0} : m_max_memory);
        PROGRAM program;
        READER reader(source, budget);
        compile(reader, program, m_max_array_bits, budget);
        const ACTION* chosen = nullptr;
        if (action.empty()) {
            if (program.actions.empty()) fail(0, "the program has no action");
            if (program.actions.size() != 1)
                fail(0, "the program has " + std::to_string(program.actions.size()) + " actions: name one");
            chosen = &program.actions.front();
        } else {
            for (const ACTION& a : program.actions)
                if (a.name == action) chosen = &a;
            if (!chosen) fail(0, "the program has no ACTION " + action);
        }
        run_action(program, *chosen, m_enabled, m_chain, m_tck_hz, r, m_print, budget, m_max_statements);
    } catch (const FAILURE& f) {
        r.ok = false;
        r.line = f.line;
        r.message = f.message;
        r.over_budget = f.budget;
        return r;
    } catch (const std::bad_alloc&) {
        r.ok = false;
        r.line = 0;
        r.message = "out of memory";
        return r;
    }
    r.ok = true;
    return r;
}
