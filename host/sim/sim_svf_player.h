// Plays Serial Vector Format text on a simulated chain, as a tester would: SIR and SDR shift the
// whole chain and compare what leaves TDO with TDO under MASK, RUNTEST clocks Run-Test/Idle,
// FREQUENCY n HZ sets the TCK the statements after it are clocked at (FREQUENCY alone: the
// player's own again).
//
// Strict by design, so that a file another player would reject fails here too: only SIR, SDR,
// RUNTEST and FREQUENCY statements and comments ("!" or "//" to the end of the line); a line past
// 256 columns, a scan of 0 bits, a value with a set bit beyond its length or with more digits than
// the longest scan takes, a statement of more than 16 words and values, a length change without
// TDI, a FREQUENCY outside 1 to 4294967295 Hz, and any other statement are errors. The standard's
// memory holds per scan kind: TDI, MASK and SMASK stay in force while the length stays, a new
// length resets MASK and SMASK to all ones, TDO is compared only where given. Values may be split
// across lines. RUNTEST takes the IDLE state only (the only stable state a scan here ends in), a
// TCK count and/or a minimum time in seconds.
//
// Memory: the text is read a chunk at a time and never held whole. One budget holds what a scan
// takes: the digits of a statement's values as they are read, the TDI, MASK and SMASK each scan
// kind keeps, the expected TDO and what TDO returns, and the chain's room for the scan (a register
// as long as the scan captured and updated, and its TDO stream). A statement past it is an error
// before the memory is taken.
//
//   SIM_SVF_PLAYER player(chain, 1000000);
//   const SIM_SVF_RESULT r = player.play(file);
//   if (!r.ok) std::printf("line %llu: %s\n", r.line, r.message.c_str());
#pragma once
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>

#include "host_export.h"
#include "sim_chain.h"

struct SIM_SVF_RESULT {
    bool ok = false;
    bool mismatch = false;    // a TDO comparison failed; otherwise the text or the chain was at fault
    uint64_t line = 0;        // where the failing statement starts (1-based; 0 when none failed)
    std::string message;      // what failed
    uint64_t statements = 0;  // statements carried out
    uint64_t compares = 0;    // scans that compared TDO under a MASK with a bit set
    bool over_budget = false; // the error is the memory budget's (the message says what took it)
};

class HOST_API SIM_SVF_PLAYER {
public:
    // The chain runs at `tck_hz` (not 0) while a file plays: RUNTEST times are clocked at it.
    SIM_SVF_PLAYER(SIM_CHAIN& chain, uint32_t tck_hz);

    // The longest scan taken (default 2^30 bits); a longer one is an error.
    void set_max_bits(uint32_t bits) { m_max_bits = bits; }
    // The memory budget in bytes (0: no limit), the JAM player's default.
    static constexpr uint64_t DEFAULT_MAX_MEMORY = uint64_t{1} << 30;
    void set_max_memory(uint64_t bytes) { m_max_memory = bytes; }

    // Plays to the end of the text or to the first failure.
    SIM_SVF_RESULT play(std::istream& in);
    SIM_SVF_RESULT play_text(const std::string& text);

private:
    SIM_SVF_RESULT play_source(std::streambuf& source, std::istream* in);

    SIM_CHAIN& m_chain;
    uint32_t m_tck_hz = 0;
    uint32_t m_max_bits = 1u << 30;
    uint64_t m_max_memory = DEFAULT_MAX_MEMORY;
};
