// Plays a JAM (STAPL) program on a simulated chain, as a tester would: the named ACTION's
// procedures run in order, IRSCAN and DRSCAN shift the whole chain (with the PRE/POST padding),
// WAIT clocks Run-Test/Idle on the virtual clock, PRINT goes to the host's messages and EXIT ends
// the program with its code.
//
// Strict by design, so that a program another player would reject or misread fails here too.
// Every error names its line. What a program may hold:
//   - outside blocks: NOTE with one or two strings or words; ACTION name ["text"] = proc[, proc
//     [OPTIONAL | RECOMMENDED]]... (OPTIONAL procedures are skipped unless enabled);
//     PROCEDURE name [USES name, ...]; ... ENDPROC; and DATA name; ... ENDDATA; (declarations only).
//   - declarations: INTEGER and BOOLEAN scalars ([= expression]), INTEGER arrays (size a decimal
//     literal, [= exactly size values, index 0 first]) and BOOLEAN arrays ([= $hex or #binary
//     constant or an array of the same width]).
//   - statements: [LET] target = expression; IF expression THEN statement; FOR v = a TO b [STEP s];
//     NEXT v; GOTO label; label:; CALL proc; PRINT items; WAIT [IDLE,] [n CYCLES,] [n USEC];
//     IRSCAN and DRSCAN length, data [, CAPTURE array] [, COMPARE expected, mask, result];
//     PREIR, POSTIR, PREDR and POSTDR length [, data]; IRSTOP, DRSTOP and STATE with IDLE; EXIT code.
//     Anything else (CRC, RETURN, PUSH, POP, EXPORT, VECTOR, FREQUENCY, other states ...) is refused.
//   - comments from ' to the end of the line; keywords in capitals; names case-sensitive; a line
//     ends at CR, LF or CR LF (errors name lines so counted).
//
// Scope: the variables of a DATA block are the program's own, initialised once before the action
// starts, in the order of the file, and seen by every procedure whose USES names the block. A
// procedure's own declarations live in the frame of one call (zeroed at entry, initialised when the
// declaration is reached) and are seen from their declaration on; other procedures, callers and
// callees alike, do not see them. A name declared twice in what one procedure sees (its own, or two
// of its DATA blocks) is an error. Labels belong to one procedure; GOTO cannot leave it.
//
// Values: integers are 32-bit signed; a literal outside 0..2147483647 (-2147483648 included: it is
// minus a literal), overflow of + - * / and unary minus, division or % by zero and a shift by a
// count outside 0..31 are errors (<< shifts the 32 bits, >> keeps the sign). A BOOLEAN (scalar or
// element) reads as 0 or 1 and takes only 0 or 1. Comparisons give 0 or 1; && and || evaluate both
// sides (a program relying on a shortcut fails here where it would on a player that has none).
// "$" constants are hexadecimal, "#" binary; the last digit holds bit 0; digits may go on across
// blanks and lines. A constant fills a slice from bit 0 with zeros above; a set bit beyond the slice
// is an error. A slice a[x..y] has |x-y|+1 bits; bit 0 of its value is a[y], so a[0..7] reads a[7..0]
// reversed. Arrays, slices and constants are Boolean-array values: they cannot stand in an integer
// expression; an array value assigned to one of another width is an error.
// FOR tests its end before each pass (a loop may run no pass) and leaves the variable at the first
// value past the end; the end and step are evaluated once. A GOTO out of a loop's body ends the
// loop: a jump back into the body then reaches a NEXT without its FOR, and the FOR starts afresh.
// Scans: the padding bits of PREIR/PREDR are shifted first (they end in the devices nearest TDO),
// then the `length` bits of the data (bit 0 first), then POSTIR/POSTDR's; padding without data is
// all ones for the instruction register and zeros for the data registers. A data, expected or mask
// array has at least `length` bits (the low ones are used); a capture array takes them likewise.
// WAIT's cycles and time clock Run-Test/Idle for the longer of the two at the player's TCK.
//
// Memory: the text is read a chunk at a time and never held whole, and compiled a statement at a
// time into small parts (a program of short statements takes a few times its text); a constant is
// decoded as it is read (one that initialises a DATA array becomes the array). A procedure that
// uses a DATA block or procedure defined after it is kept as text until the end of the program.
// One budget holds the compiled program, what compiling holds for a while (a statement's tokens, a
// procedure's labels), the variables, the scan and padding buffers and the PRINT lines kept.
//
//   SIM_JAM_PLAYER player(chain, 1000000);
//   const SIM_JAM_RESULT r = player.play_text(program, "PROGRAM");
//   if (!r.ok) std::printf("line %llu: %s\n", r.line, r.message.c_str());
#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

#include "host_export.h"
#include "sim_chain.h"

struct SIM_JAM_RESULT {
    bool ok = false;              // ran to the end of the action or to EXIT without a language or chain error
    int32_t exit_code = 0;        // EXIT's code; 0 when the action ended without EXIT
    uint64_t line = 0;            // 1-based line of the error (0 when none)
    std::string message;          // the error ("line N: ..." is built from line + message by callers)
    std::vector<std::string> printed;  // PRINT lines in order, when no print sink takes them
    uint64_t statements = 0;      // statements executed
    bool over_budget = false;     // the error is the memory budget's (the message says what took it)
};

class HOST_API SIM_JAM_PLAYER {
public:
    // The chain runs at `tck_hz` (not 0) while a program plays: WAIT times are clocked at it.
    SIM_JAM_PLAYER(SIM_CHAIN& chain, uint32_t tck_hz);

    // Each PRINT line goes here, as it is printed, instead of into the result's `printed`.
    void set_print(std::function<void(const std::string&)> sink);

    // The largest array, in bits (INTEGER arrays count 32 a value; default and most 2^31), and the
    // memory budget in bytes (0: no limit): the compiled program, its variables, the scan buffers
    // and kept PRINT lines together. More is an error, not an allocation.
    void set_max_array_bits(uint64_t bits);
    static constexpr uint64_t DEFAULT_MAX_MEMORY = uint64_t{1} << 30;
    void set_max_memory(uint64_t bytes) { m_max_memory = bytes; }
    // Statements a run may execute before it is stopped as an error with the line (0: no limit).
    static constexpr uint64_t DEFAULT_MAX_STATEMENTS = 1000000000;
    void set_max_statements(uint64_t count) { m_max_statements = count; }
    // Runs (or skips) a procedure of the action that is OPTIONAL (or RECOMMENDED).
    void set_procedure_enabled(const std::string& procedure, bool run) { m_enabled[procedure] = run; }

    // Plays the action (empty: the program's only ACTION) to its end, to EXIT or to the first error.
    // Running out of memory is such an error ("out of memory"), reading the text included.
    SIM_JAM_RESULT play_text(const std::string& text, const std::string& action);
    SIM_JAM_RESULT play(std::istream& in, const std::string& action);

private:
    SIM_JAM_RESULT play_source(std::streambuf& source, const std::string& action);

    SIM_CHAIN& m_chain;
    uint32_t m_tck_hz = 0;
    std::function<void(const std::string&)> m_print;
    uint64_t m_max_array_bits = uint64_t{1} << 31;
    uint64_t m_max_memory = DEFAULT_MAX_MEMORY;
    uint64_t m_max_statements = DEFAULT_MAX_STATEMENTS;
    std::map<std::string, bool> m_enabled;
};
