#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim_chain.h"
#include "sim_device.h"
#include "sim_jam_player.h"

namespace {

// A program of one action running one procedure; `data`, when given, is a DATA block it uses.
// Without data the body starts on line 3, with data on line 5 plus the data's lines.
std::string program(const std::string& body, const std::string& data = std::string()) {
    if (data.empty()) return "ACTION A = P;\nPROCEDURE P;\n" + body + "ENDPROC;\n";
    return "ACTION A = P;\nDATA D;\n" + data + "ENDDATA;\nPROCEDURE P USES D;\n" + body + "ENDPROC;\n";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += (out.empty() ? "" : "|") + l;
    return out;
}

// Two devices: position 0 (next to TDI) reads IDCODE 0x0234ABCD, position 1 (next to TDO)
// 0x0345BCDE; both select IDCODE at power-up.
struct TwoDevices {
    SIM_CHAIN chain;
    SIM_DEVICE near_tdi{0x0234ABCD, 10, "near_tdi", DEV_FAMILY_ORMELT};
    SIM_DEVICE near_tdo{0x0345BCDE, 10, "near_tdo", DEV_FAMILY_BRISKWATER};
    TwoDevices() {
        chain.add_device(near_tdi);
        chain.add_device(near_tdo);
    }
    SIM_JAM_RESULT play(const std::string& text, const std::string& action = std::string()) {
        return SIM_JAM_PLAYER(chain, 1000000).play_text(text, action);
    }
};

// Prints the 32 bits of the Boolean array `name` from bit `from` as an integer.
std::string print_bits(const std::string& name, int from = 0) {
    return "v = 0;\nFOR i = 0 TO 31;\nIF " + name + "[i + " + std::to_string(from) +
           "] THEN v = v | (1 << i);\nNEXT i;\nPRINT v;\n";
}

TEST(SimJamPlayer, Semantics) {
    struct CASE {
        const char* name;
        std::string text;
        const char* printed;
        int32_t exit_code;
    } cases[] = {
        {"precedence as in C",
         program("PRINT 1 + 2 * 3, \" \", (1 + 2) * 3, \" \", 7 - 2 - 1, \" \", 1 << 2 + 1, \" \", 5 & 3 | 8, \" \", "
                 "6 ^ 3 & 1, \" \", 1 == 1 && 2 > 1, \" \", 0 || 3 >= 4, \" \", 2 < 3 == 1;\n"),
         "7 9 4 8 9 7 1 0 1", 0},
        {"division, remainder, unary operators and shifts",
         program("PRINT -7 / 2, \" \", -7 % 2, \" \", ~0, \" \", !5, \" \", !0, \" \", -8 >> 1, \" \", 1 << 31, "
                 "\" \", -2147483647 - 1;\n"),
         "-3 -1 -1 0 1 -4 -2147483648 -2147483648", 0},
        {"FOR tests its end first and leaves the variable past it",
         program("INTEGER i;\nINTEGER n = 0;\nFOR i = 5 TO 1 STEP -2;\nn = n * 10 + i;\nNEXT i;\nPRINT n, \" \", i;\n"
                 "FOR i = 3 TO 2;\nn = 0;\nNEXT i;\nPRINT n, \" \", i;\n"),
         "531 -1|531 3", 0},
        {"nested loops and GOTO out of a loop",
         program("INTEGER i;\nINTEGER j;\nINTEGER n = 0;\nFOR i = 1 TO 3;\nFOR j = 1 TO i;\nn = n + 1;\nNEXT j;\n"
                 "NEXT i;\nFOR i = 0 TO 100;\nIF i == 4 THEN GOTO out;\nNEXT i;\nout:\nPRINT n, \" \", i;\n"
                 "FOR i = 0 TO 1;\nNEXT i;\nPRINT i;\n"),
         "6 4|2", 0},
        {"slices both ways, constants across lines, binary constants",
         program("INTEGER i;\nINTEGER v;\nBOOLEAN a[16] = $A5\n  C3;\nBOOLEAN b[32];\nb[7..0] = a[11..4];\n" +
                     print_bits("b") + "b[7..0] = a[4..11];\n" + print_bits("b") + "b[0..7] = a[11..4];\n" +
                     print_bits("b") + "b[31..0] = #1010;\nb[31..28] = $F;\n" + print_bits("b") +
                     "b = $0000FFFF;\nb[4] = 0;\nb[16] = a[0];\n" + print_bits("b")),
         "92|58|58|-268435446|131055", 0},
        {"a slice copy within one array overlapping itself",
         program("INTEGER i;\nINTEGER v;\nBOOLEAN b[32] = $000000FF;\nb[11..4] = b[7..0];\n" + print_bits("b")),
         "4095", 0},
        {"declarations: integer arrays, BOOLEAN scalars, initialisers",
         program("INTEGER a[3] = 4, -5, 6;\nBOOLEAN f = 1;\nBOOLEAN g;\nINTEGER x = a[0] * a[1] + a[2];\n"
                 "a[1] = x;\ng = !f;\nPRINT a[1], \" \", f, \" \", g;\n"),
         "-14 1 0", 0},
        {"LET, IF with every kind of statement, PRINT without items",
         program("INTEGER x;\nLET x = 2;\nIF x == 2 THEN PRINT \"two\";\nIF x != 2 THEN PRINT \"not\";\n"
                 "IF (x > 1) THEN IF x < 3 THEN x = 9;\nPRINT;\nPRINT x;\n"),
         "two||9", 0},
        {"EXIT ends the program with its code",
         program("PRINT \"a\";\nEXIT 7;\nPRINT \"b\";\n"), "a", 7},
        {"CALL: the procedure's own variables are fresh each call, DATA is shared",
         "ACTION A = P;\nDATA D;\nINTEGER shared = 10;\nENDDATA;\nPROCEDURE Q USES D;\nINTEGER own;\n"
         "own = own + 1;\nshared = shared + 1;\nPRINT own, \" \", shared;\nENDPROC;\nPROCEDURE P USES D;\n"
         "CALL Q;\nCALL Q;\nENDPROC;\n",
         "1 11|1 12", 0},
        {"the action runs its procedures in order, skipping OPTIONAL ones",
         "NOTE \"CREATOR\" \"test\";\nACTION A \"an action\" = P1, P2 OPTIONAL, P3 RECOMMENDED;\n"
         "PROCEDURE P1;\nPRINT 1;\nENDPROC;\nPROCEDURE P2;\nPRINT 2;\nENDPROC;\nPROCEDURE P3;\nPRINT 3;\nENDPROC;\n",
         "1|3", 0},
        {"a label with a statement after it on its line, comments anywhere",
         program("INTEGER n = 3; ' a comment\nagain: n = n - 1;\nIF n > 0 THEN GOTO again; ' it's a loop\n"
                 "PRINT \"n='\", n, \"'\";\n"),
         "n='0'", 0},
        {"DATA initialisers see the block's earlier variables",
         program("PRINT b, \" \", c[1];\n", "INTEGER a = 6;\nINTEGER b = a * 7;\nINTEGER c[2] = a, b;\n"), "42 42",
         0},
        // P is compiled once the program is read: its constant and its own array are its alone.
        {"a procedure uses a block and calls a procedure defined after it",
         "ACTION A = P;\nPROCEDURE P USES D, Q;\nBOOLEAN b[8] = $A5;\nINTEGER w[2] = 7, 8;\n"
         "PRINT v, \" \", b[0], b[1], \" \", w[1];\nCALL Q;\nENDPROC;\nPROCEDURE Q USES D;\nBOOLEAN c[4] = #0110;\nv = v + 1;\nPRINT v, c[1];\n"
         "ENDPROC;\nDATA D;\nINTEGER v = 41;\nENDDATA;\n",
         "41 10 8|421", 0},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        TwoDevices d;
        const SIM_JAM_RESULT r = d.play(k.text);
        ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
        EXPECT_EQ(joined(r.printed), k.printed);
        EXPECT_EQ(r.exit_code, k.exit_code);
        EXPECT_GT(r.statements, 0u);
    }
}

TEST(SimJamPlayer, StrictErrorsNameTheirLine) {
    struct CASE {
        const char* name;
        std::string text;
        uint64_t line;
        const char* message;
    } cases[] = {
        {"an undeclared name", program("INTEGER x;\ny = 1;\n"), 4, "'y' is not declared"},
        {"a name used before its declaration", program("x = 1;\nINTEGER x;\n"), 3, "'x' is not declared"},
        {"a redeclaration", program("INTEGER x;\nBOOLEAN x;\n"), 4, "x is already declared (line 3)"},
        {"a procedure's name that a DATA block it uses declares", program("INTEGER v;\n", "INTEGER v;\n"), 6,
         "v is already declared (line 3)"},
        {"a name two DATA blocks of a procedure declare",
         "ACTION A = P;\nDATA D1;\nINTEGER v;\nENDDATA;\nDATA D2;\nINTEGER v;\nENDDATA;\nPROCEDURE P USES D1, D2;\n"
         "ENDPROC;\n",
         8, "v of DATA D2 is already declared (line 3)"},
        {"a DATA block's variable in a procedure that does not use it",
         "ACTION A = P;\nDATA D;\nINTEGER v;\nENDDATA;\nPROCEDURE P;\nv = 1;\nENDPROC;\n", 6, "'v' is not declared"},
        {"an index past the array", program("BOOLEAN a[4];\nINTEGER i = 4;\na[i] = 1;\n"), 5,
         "index 4 outside a[0..3]"},
        {"a negative index", program("INTEGER a[4];\nINTEGER i = -1;\nPRINT a[i];\n"), 5, "index -1 outside a[0..3]"},
        {"a slice past the array", program("BOOLEAN a[8];\nBOOLEAN b[9];\nb[8..0] = a[8..0];\n"), 5,
         "slice [8..0] outside a[7..0]"},
        {"a slice from one of another width", program("BOOLEAN a[8];\nBOOLEAN b[4];\na[7..0] = b[3..0];\n"), 5,
         "an array value of 4 bits assigned to 8 bits"},
        {"a whole array from one of another width", program("BOOLEAN a[8];\nBOOLEAN b[4];\na = b;\n"), 5,
         "an array value of 4 bits assigned to 8 bits"},
        {"a constant wider than its slice", program("BOOLEAN a[8];\na[3..0] = $1F;\n"), 4,
         "a constant of 5 significant bits into 4 bits"},
        {"a constant wider than its array", program("BOOLEAN a[4] = $10;\n"), 3, "a constant of 5 significant bits"},
        {"overflow of +", program("INTEGER x = 2147483647;\nx = x + 1;\n"), 4, "integer overflow"},
        {"overflow of -", program("INTEGER x = -2147483647;\nx = x - 2;\n"), 4, "integer overflow"},
        {"overflow of *", program("INTEGER x = 65536;\nx = x * x;\n"), 4, "integer overflow"},
        {"overflow of /", program("INTEGER x = -2147483647;\nx = (x - 1) / -1;\n"), 4, "integer overflow"},
        {"overflow of unary minus", program("INTEGER x = -2147483647;\nx = -(x - 1);\n"), 4, "integer overflow"},
        {"overflow of a FOR step", program("INTEGER i;\nFOR i = 2147483646 TO 2147483647;\nNEXT i;\n"), 5,
         "integer overflow"},
        {"a literal past the range", program("INTEGER x;\nx = 2147483648;\n"), 4,
         "the literal 2147483648 is outside the 32-bit integer range"},
        {"minus a literal past the range", program("INTEGER x;\nx = -2147483648;\n"), 4,
         "the literal 2147483648 is outside"},
        {"division by zero", program("INTEGER x = 0;\nx = 1 / x;\n"), 4, "division by zero"},
        {"remainder by zero", program("INTEGER x = 0;\nx = 1 % x;\n"), 4, "division by zero in %"},
        {"a shift past 31", program("INTEGER x = 32;\nx = 1 << x;\n"), 4, "shift by 32"},
        {"a BOOLEAN given 2", program("BOOLEAN b;\nb = 2;\n"), 4, "the BOOLEAN b takes 0 or 1, not 2"},
        {"a BOOLEAN element given -1", program("BOOLEAN b[2];\nb[1] = -1;\n"), 4, "takes 0 or 1, not -1"},
        {"a CALL of an unknown procedure", program("CALL NOWHERE;\n"), 3, "CALL of an unknown procedure NOWHERE"},
        {"a GOTO of an unknown label", program("PRINT 1;\nGOTO nowhere;\n"), 4, "GOTO of an unknown label nowhere"},
        {"a GOTO into another procedure",
         "ACTION A = P;\nPROCEDURE Q;\nthere:\nENDPROC;\nPROCEDURE P;\nGOTO there;\nENDPROC;\n", 6,
         "unknown label there"},
        {"NEXT without FOR", program("INTEGER i;\nNEXT i;\n"), 4, "NEXT i without FOR"},
        {"NEXT of another FOR", program("INTEGER i;\nINTEGER j;\nFOR i = 0 TO 1;\nNEXT j;\n"), 6,
         "NEXT j closes FOR i (line 5)"},
        {"FOR without NEXT", program("INTEGER i;\nFOR i = 0 TO 1;\n"), 4, "FOR i without NEXT"},
        {"NEXT reached without its FOR", program("INTEGER i;\nGOTO in;\nFOR i = 0 TO 1;\nin:\nNEXT i;\n"), 7,
         "NEXT i without its FOR"},
        {"a missing ENDPROC", "ACTION A = P;\nPROCEDURE P;\nPRINT 1;\n", 2, "missing ENDPROC of PROCEDURE P"},
        {"a PROCEDURE inside a PROCEDURE", "ACTION A = P;\nPROCEDURE P;\nPROCEDURE Q;\nENDPROC;\n", 3,
         "missing ENDPROC of PROCEDURE P (line 2)"},
        {"a missing ENDDATA", "ACTION A = P;\nDATA D;\nINTEGER x;\n", 2, "missing ENDDATA of DATA D"},
        {"an unsupported statement", program("INTEGER x;\nRETURN;\n"), 4, "unsupported statement RETURN"},
        {"a CRC statement", program("PRINT 1;\n") + "CRC 1234;\n", 5, "unsupported statement CRC"},
        {"another TAP state", program("STATE RESET;\n"), 3, "STATE RESET is not supported (IDLE only)"},
        {"a statement outside the blocks", "ACTION A = P;\nINTEGER x;\n", 2, "unsupported statement INTEGER"},
        {"a statement without ';'", program("PRINT 1\nPRINT 2;\n"), 3, "unexpected 'PRINT'"},
        {"a stray ')'", program("INTEGER x;\nx = 1 );\n"), 4, "unexpected ')'"},
        {"a second value", program("INTEGER abc;\nabc = 1 <= 2, 3;\n"), 4, "unexpected ','"},
        {"a comparison for an assignment", program("INTEGER x;\nx == 1;\n"), 4, "expected '=', found '=='"},
        {"the last statement without ';'", "ACTION A = P;\nPROCEDURE P;\nENDPROC", 3, "the last statement has no ';'"},
        {"a string without its end", program("PRINT \"open;\n"), 3, "a string without its closing"},
        {"a hexadecimal constant in an integer expression", program("INTEGER x;\nx = $1F;\n"), 4,
         "a Boolean array value where an integer"},
        {"an integer into a Boolean array", program("BOOLEAN a[8];\na[7..0] = 3;\n"), 4,
         "an integer where a Boolean array is needed"},
        {"a bad digit in a constant", program("BOOLEAN a[8];\na[7..0] = $1G;\n"), 4,
         "'G' is not a hexadecimal digit"},
        {"a bad binary digit", program("BOOLEAN a[8];\na[7..0] = #102;\n"), 4, "'2' is not a binary digit"},
        {"an integer array of too few values", program("INTEGER a[3] = 1, 2;\n"), 3, "given 2"},
        {"an array past the size limit", program("BOOLEAN a[2147483649];\n"), 3, "larger than 2147483648 bits"},
        {"a recursion without end", "ACTION A = P;\nPROCEDURE P;\nCALL P;\nENDPROC;\n", 3,
         "more than 1000 calls in progress"},
        {"WAIT without a count", program("WAIT IDLE;\n"), 3, "WAIT needs a count"},
        {"WAIT in another state", program("WAIT DRPAUSE, 5 CYCLES;\n"), 3, "WAIT DRPAUSE is not supported"},
        {"WAIT with a constant for its unit", program("WAIT 10 CYCLES, 20 US$EC;\n"), 3,
         "WAIT takes n CYCLES then n USEC, found a constant"},
        {"a constant after THEN", program("IF 1 THEN $1;\n"), 3, "a statement cannot start with a constant"},
        {"a PRINT ending with a comma", program("PRINT 1, 2,;\n"), 3, "a missing expression"},
        {"FOR with STEP 0", program("INTEGER i;\nFOR i = 0 TO 1 STEP 0;\nNEXT i;\n"), 4, "STEP 0"},
        {"a scan of 0 bits", program("DRSCAN 0, $0;\n"), 3, "DRSCAN of 0 bits"},
        {"scan data shorter than the scan", program("BOOLEAN a[8];\nDRSCAN 9, a;\n"), 4,
         "the data has 8 bits, fewer than 9"},
        {"a capture array shorter than the scan", program("BOOLEAN a[8];\nDRSCAN 9, $0, CAPTURE a;\n"), 4,
         "the capture array has 8 bits, fewer than 9"},
        {"a COMPARE result that is not a BOOLEAN", program("INTEGER x;\nDRSCAN 8, $0, COMPARE $0, $FF, x;\n"), 4,
         "the result of COMPARE must be a BOOLEAN"},
        {"a keyword as a name", program("INTEGER STEP;\n"), 3, "found the keyword STEP"},
        {"a procedure named twice", "ACTION A = P;\nPROCEDURE P;\nENDPROC;\nPROCEDURE P;\nENDPROC;\n", 4,
         "PROCEDURE P is defined twice"},
        {"an ACTION naming an unknown procedure", "ACTION A = P, Q;\nPROCEDURE P;\nENDPROC;\n", 1,
         "unknown procedure Q"},
        // What is named before it is defined is checked once the whole program is read.
        {"an error in a procedure compiled after the program is read",
         "ACTION A = P;\nPROCEDURE P USES D;\nv = 1;\nBOOLEAN b[4] = $F;\nw = 2;\nENDPROC;\nDATA D;\nINTEGER v;\n"
         "ENDDATA;\n",
         5, "'w' is not declared"},
        {"a procedure using an unknown block", "ACTION A = P;\nPROCEDURE P USES NOWHERE;\nENDPROC;\n", 2,
         "PROCEDURE P uses an unknown block NOWHERE"},
        {"a variable named after a later procedure",
         "ACTION A = P;\nPROCEDURE P;\nINTEGER Q;\nENDPROC;\nPROCEDURE Q;\nENDPROC;\n", 3, "Q is the name of a block"},
        {"a DATA block named after a later procedure", "ACTION A = P;\nDATA P;\nENDDATA;\nPROCEDURE P;\nENDPROC;\n", 2,
         "DATA P has the name of another block"},
        {"a CALL of a DATA block", "ACTION A = P;\nPROCEDURE P;\nCALL D;\nENDPROC;\nDATA D;\nENDDATA;\n", 3,
         "CALL of an unknown procedure D"},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        TwoDevices d;
        const SIM_JAM_RESULT r = d.play(k.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.line, k.line) << r.message;
        EXPECT_NE(r.message.find(k.message), std::string::npos) << r.message;
    }
}

TEST(SimJamPlayer, ActionsAreChosenByName) {
    const std::string text =
        "ACTION ONE = P1;\nACTION TWO = P1, P2 OPTIONAL;\nPROCEDURE P1;\nPRINT 1;\nENDPROC;\nPROCEDURE P2;\nPRINT 2;\n"
        "ENDPROC;\n";
    TwoDevices d;
    EXPECT_EQ(joined(d.play(text, "ONE").printed), "1");
    SIM_JAM_PLAYER player(d.chain, 1000000);
    player.set_procedure_enabled("P2", true);
    EXPECT_EQ(joined(player.play_text(text, "TWO").printed), "1|2");
    const SIM_JAM_RESULT none = d.play(text);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "the program has 2 actions: name one");
    const SIM_JAM_RESULT unknown = d.play(text, "THREE");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message, "the program has no ACTION THREE");
    const SIM_JAM_RESULT empty = d.play("");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.message, "the program has no action");
}

// A procedure may use many blocks, some named twice: it sees the variables of each, and a name two
// of them declare is refused however far apart they are, in a procedure opened at once or once the
// program is read.
TEST(SimJamPlayer, AProcedureSeesEveryBlockItUses) {
    const int blocks = 20000;
    std::string data, uses = "P USES Q", body = "INTEGER s = 0;\n";
    for (int i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i);
        data += "DATA D" + n + ";\nINTEGER v" + n + " = " + n + ";\nENDDATA;\n";
        uses += ", D" + n + (i % 3 == 0 ? ", D" + n : "");
        body += "s = s + v" + n + ";\n";
    }
    const std::string played = "ACTION A = P;\nPROCEDURE Q;\nENDPROC;\n" + data + "PROCEDURE " + uses + ";\n" + body +
                               "PRINT s;\nENDPROC;\n";
    TwoDevices d;
    const SIM_JAM_RESULT r = d.play(played);
    ASSERT_TRUE(r.ok) << r.line << ": " << r.message;
    EXPECT_EQ(joined(r.printed), std::to_string(int64_t{blocks} * (blocks - 1) / 2));

    // v5 is declared on line 3 + 3 * 5 + 2, after Q's lines; R, using a block defined after it, is
    // compiled once the program is read.
    const std::string clash = "ACTION A = P;\nPROCEDURE Q;\nENDPROC;\n" + data + "PROCEDURE " + uses + ";\nENDPROC;\n" +
                              "PROCEDURE R USES " + uses.substr(7) + ", E;\nENDPROC;\nDATA E;\nINTEGER v5;\nENDDATA;\n";
    const SIM_JAM_RESULT refused = d.play(clash);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.line, 4u + 3 * blocks + 2);
    EXPECT_EQ(refused.message, "v5 of DATA E is already declared (line 20)");
}

TEST(SimJamPlayer, PrintsReachTheSinkAsTheyHappen) {
    TwoDevices d;
    SIM_JAM_PLAYER player(d.chain, 1000000);
    std::vector<std::string> seen;
    player.set_print([&seen](const std::string& line) { seen.push_back(line); });
    std::istringstream in(program("PRINT \"x=\", 3;\nPRINT \"done\";\nINTEGER z = 1 / 0;\n"));
    const SIM_JAM_RESULT r = player.play(in, "A");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(joined(seen), "x=3|done");
    // The sink had them: the result does not keep a second copy.
    EXPECT_TRUE(r.printed.empty());
}

// Padding goes where the language puts it: PRE bits are shifted first and end nearest TDO.
TEST(SimJamPlayer, ScansShiftTheWholeChainWithPadding) {
    TwoDevices d;
    const std::string data = "INTEGER i;\nINTEGER v;\nBOOLEAN id[40];\nBOOLEAN ir[10];\nBOOLEAN same;\n";
    const SIM_JAM_RESULT r = d.play(program(
        // IDCODE of the device nearest TDI: the other's 32 bits come first.
        "PREDR 32;\nDRSCAN 32, $0, CAPTURE id;\n" + print_bits("id") +
            // Nearest TDO: its bits come out first, the padding after.
            "PREDR 0;\nPOSTDR 32, $FFFFFFFF;\nDRSCAN 32, $0, CAPTURE id[39..8];\n" + print_bits("id", 8) +
            // Both to BYPASS with default IR padding (ones); the IR capture reads 01.
            "POSTDR 0;\nPREIR 10;\nIRSCAN 10, $3FF, CAPTURE ir;\nPRINT ir[1], ir[0];\n"
            // Through both bypass registers: the captured bit is the bypass's 0.
            "PREDR 1;\nDRSCAN 1, #1, CAPTURE ir[1..1];\nPRINT ir[1];\n"
            "PREDR 1, #1;\nDRSCAN 1, #0, COMPARE #0, #1, same;\nPRINT same;\nDRSCAN 1, #0, COMPARE #1, #1, same;\n"
            "PRINT same;\nDRSCAN 1, #0, COMPARE #1, #0, same;\nPRINT same;\n",
        data));
    ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
    EXPECT_EQ(joined(r.printed), std::to_string(0x0234ABCD) + "|" + std::to_string(0x0345BCDE) + "|01|0|1|0|1");
    EXPECT_EQ(d.near_tdi.get_instruction(), 0x3FFu);
    EXPECT_EQ(d.near_tdo.get_instruction(), 0x3FFu);
    EXPECT_EQ(d.chain.get_ir_scan_count(), 1u);
    EXPECT_EQ(d.chain.get_dr_scan_count(), 6u);
}

TEST(SimJamPlayer, CompareOfTheIdcode) {
    TwoDevices d;
    const std::string body = "POSTDR 32;\nDRSCAN 32, $0, COMPARE $0345BCDE, $FFFFFFFF, ok;\nPRINT ok;\n"
                             "DRSCAN 32, $0, COMPARE $1345BCDE, $0FFFFFFF, ok;\nPRINT ok;\n"
                             "DRSCAN 32, $0, COMPARE $0345BCDF, $FFFFFFFF, ok;\nPRINT ok;\n"
                             "DRSCAN 32, $0, CAPTURE cap, COMPARE $0345BCDE, $FFFFFFFF, ok;\nPRINT ok, cap[0];\n";
    const SIM_JAM_RESULT r = d.play(program(body, "BOOLEAN ok;\nBOOLEAN cap[32];\n"));
    ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
    EXPECT_EQ(joined(r.printed), "1|1|0|10");
}

TEST(SimJamPlayer, WaitClocksRunTestIdleOnTheVirtualClock) {
    TwoDevices d;
    SIM_JAM_PLAYER player(d.chain, 1000000);
    const uint64_t before = d.chain.now_ns();
    ASSERT_TRUE(player.play_text(program("WAIT 2000 CYCLES;\n"), "").ok);
    EXPECT_EQ(d.chain.now_ns() - before, 2000000u);
    ASSERT_TRUE(player.play_text(program("WAIT IDLE, 1500 USEC;\n"), "").ok);
    EXPECT_EQ(d.chain.now_ns() - before, 3500000u);
    // The longer of the two, not their sum.
    ASSERT_TRUE(player.play_text(program("WAIT IDLE, 10 CYCLES, 5 USEC, IDLE;\nWAIT 3 CYCLES, 7 USEC;\n"), "").ok);
    EXPECT_EQ(d.chain.now_ns() - before, 3517000u);
}

TEST(SimJamPlayer, LimitsAreErrorsNotAllocations) {
    TwoDevices d;
    SIM_JAM_PLAYER player(d.chain, 1000000);
    player.set_max_array_bits(1024);
    SIM_JAM_RESULT r = player.play_text(program("BOOLEAN a[1025];\n"), "");
    EXPECT_EQ(r.line, 3u);
    EXPECT_NE(r.message.find("larger than 1024 bits"), std::string::npos) << r.message;
    r = player.play_text(program("BOOLEAN a[8] = $" + std::string(300, '1') + ";\n"), "");
    EXPECT_NE(r.message.find("a constant wider than the largest array"), std::string::npos) << r.message;

    // The DATA block's arrays fit, the procedure's own one does not: the error has the line of the
    // PROCEDURE the action calls.
    player.set_max_array_bits(uint64_t{1} << 31);
    player.set_max_memory(100000);
    r = player.play_text(program("BOOLEAN c[300000];\n", "BOOLEAN a[300000];\nBOOLEAN b[300000];\n"), "");
    EXPECT_TRUE(r.over_budget);
    EXPECT_EQ(r.line, 6u);
    EXPECT_NE(r.message.find("the program and its variables take more than the memory budget of 100000 bytes"),
              std::string::npos)
        << r.message;

    player.set_max_statements(100);
    r = player.play_text(program("again:\nGOTO again;\n"), "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 4u);
    EXPECT_NE(r.message.find("more than 100 statements"), std::string::npos) << r.message;
}

// The compiled program counts in the memory budget: a program of many short statements that fits
// is held in a few times its text, whatever statements it is made of (by the player's own count of
// what it holds), and one compiled past the budget stops at the line it reached.
TEST(SimJamPlayer, TheCompiledProgramCountsInTheBudget) {
    // Half a MiB of statements: every store of compiled parts goes past many of its blocks, the
    // reader past many chunks; `line(i)` makes the i-th statement.
    auto dense = [](const std::string& head, const std::function<std::string(size_t)>& line, const std::string& last,
                    size_t& count) {
        std::string body = head;
        for (count = 0; body.size() < (size_t(1) << 19); ++count) body += line(count);
        return program(body + last);
    };
    size_t n = 0;
    const std::string assignments = dense("INTEGER a = 0;\n", [](size_t) { return "a = a + 1;\n"; }, "PRINT a;\n", n);
    const size_t assigned = n;
    const struct {
        const char* name;
        std::string text;
        std::string printed;
    } cases[] = {
        {"assignments", assignments, std::to_string(assigned)},
        {"conditions", dense("INTEGER a = 0;\n", [](size_t) { return "IF a < 9 THEN a = a + 1;\n"; }, "PRINT a;\n", n),
         "9"},
        {"constants",
         dense("BOOLEAN x[32];\n", [](size_t i) { return "x = $" + std::to_string(10000000 + i) + ";\n"; },
               "x = $3;\nPRINT x[0], x[1], x[2];\n", n),
         "110"},
        {"scans",
         dense("BOOLEAN x[32];\n", [](size_t) { return "DRSCAN 32, $1, CAPTURE x;\n"; }, "PRINT x[1], x[0];\n", n),
         "10"},
        {"declarations", dense("", [](size_t i) { return "INTEGER v" + std::to_string(i) + ";\n"; }, "PRINT v7;\n", n),
         "0"},
        // Each GOTO, in the procedure's statements or after THEN, skips the assignment after it.
        {"jumps",
         dense("INTEGER a = 0;\n",
               [](size_t i) {
                   const std::string g = "g" + std::to_string(i);
                   return (i % 2 ? "IF 1 THEN GOTO " : "GOTO ") + g + ";\na = a + 1;\n" + g + ":\n";
               },
               "PRINT a;\n", n),
         "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices d;
        SIM_JAM_PLAYER player(d.chain, 1000000);
        player.set_max_memory(10 * c.text.size());
        const SIM_JAM_RESULT r = player.play_text(c.text, "");
        ASSERT_TRUE(r.ok) << r.line << ": " << r.message;
        EXPECT_EQ(joined(r.printed), c.printed);
    }
    // The assignments take a few times their text, not ten: within four times they play, within
    // their own size they stop while compiling, and the budget raised, they play again.
    TwoDevices d;
    SIM_JAM_PLAYER player(d.chain, 1000000);
    player.set_max_memory(4 * assignments.size());
    EXPECT_TRUE(player.play_text(assignments, "").ok);
    player.set_max_memory(assignments.size());
    const SIM_JAM_RESULT r = player.play_text(assignments, "");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.over_budget);
    EXPECT_EQ(r.statements, 0u);
    EXPECT_GT(r.line, 4u);
    EXPECT_LT(r.line, 4 + assigned);
    EXPECT_EQ(r.message, "the compiled program takes more than the memory budget of " +
                             std::to_string(assignments.size()) + " bytes");

    // A USES list is held name by name while its procedure opens: one block named over and over
    // takes more than 16 times the list's text with the names, some 9 with its tokens alone.
    std::string uses = "ACTION A = P;\nDATA D;\nENDDATA;\nPROCEDURE P USES D";
    for (int i = 0; i < (1 << 17) - 100; ++i) uses += ",D";
    uses += ";\nPRINT \"opened\";\nENDPROC;\n";
    player.set_max_memory(16 * uses.size());
    const SIM_JAM_RESULT held = player.play_text(uses, "");
    EXPECT_TRUE(held.over_budget) << held.message;
    EXPECT_EQ(held.line, 4u);
    player.set_max_memory(40 * uses.size());
    const SIM_JAM_RESULT opened = player.play_text(uses, "");
    ASSERT_TRUE(opened.ok) << opened.message;
    EXPECT_EQ(joined(opened.printed), "opened");
}

// A large image in a DATA block is decoded once and shifted from there.
TEST(SimJamPlayer, LargeConstantsPlayWhole) {
    TwoDevices d;
    const size_t digits = 1 << 20;
    std::string hex(digits, '0');
    for (size_t i = 0; i < digits; ++i) hex[i] = "0123456789ABCDEF"[(i * 7) % 16];
    hex[0] = '1';  // the top bit set: the array is exactly as wide as the constant's digits
    const uint64_t bits = digits * 4 - 3;
    const SIM_JAM_RESULT r = d.play(program("BOOLEAN copy[" + std::to_string(bits) + "];\ncopy = image;\n"
                                            "IF copy[" + std::to_string(bits - 1) + "] THEN PRINT \"top\";\n"
                                            "PRINT copy[0], copy[1], copy[2], copy[3];\n",
                                            "BOOLEAN image[" + std::to_string(bits) + "] = $" + hex + ";\n"));
    ASSERT_TRUE(r.ok) << r.message;
    // The last digit, (digits-1)*7 % 16 = 9, holds bits 0..3.
    EXPECT_EQ(joined(r.printed), "top|1001");
}

}  // namespace

namespace {

// A program whose constant spans a line end and which fails at run time on a known line: the line
// the player names is the same whichever line ends the file uses.
TEST(SimJamPlayer, LinesEndAtCrOrLfOrBoth) {
    const std::string lines[] = {
        "ACTION A = P;",                     // 1
        "PROCEDURE P;",                      // 2
        "BOOLEAN b[8] = $0",                 // 3
        "  F;",                              // 4: the constant goes on
        "' a comment, then a string",        // 5
        "PRINT \"x\", b[3], b[2], b[1], b[0], b[4];",  // 6
        "INTEGER z = 1 / 0;",                // 7
        "ENDPROC;",                          // 8
    };
    for (const char* end : {"\n", "\r", "\r\n"}) {
        SCOPED_TRACE(end[0] == '\n' ? "LF" : end[1] ? "CR LF" : "CR");
        std::string text;
        for (const std::string& l : lines) text += l + end;
        TwoDevices d;
        const SIM_JAM_RESULT r = d.play(text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.line, 7u) << r.message;
        EXPECT_EQ(joined(r.printed), "x11110");
        // A compile error names its line too.
        text.replace(text.find("INTEGER z"), 9, "y");
        EXPECT_EQ(d.play(text).line, 7u);
    }
}

// The text is read a chunk at a time: a constant, a CR LF and a token that straddle the reader's
// chunks (64 KiB) read as a whole.
TEST(SimJamPlayer, TokensAcrossChunksReadWhole) {
    const std::string head = "ACTION A = P;\nPROCEDURE P;\nBOOLEAN big[400000] = $";
    const size_t chunk = 65536;
    for (size_t at : {chunk - 1, chunk - 2, chunk}) {
        SCOPED_TRACE(at);
        // Digits up to `at`, where a CR LF falls, then more digits: a 1 followed by zeros.
        std::string text = head + "1" + std::string(at - head.size() - 1, '0') + "\r\n" + std::string(20000, '0') +
                           ";\nPRINT big[" + std::to_string(4 * (at - head.size() - 1 + 20000)) + "];\nENDPROC;\n";
        TwoDevices d;
        const SIM_JAM_RESULT r = d.play(text);
        ASSERT_TRUE(r.ok) << r.line << ": " << r.message;
        EXPECT_EQ(joined(r.printed), "1");
        const std::string bad = text.substr(0, text.size() - 9) + "x = 1;\nENDPROC;\n";
        EXPECT_EQ(d.play(bad).line, 6u);
    }
}

// A loop left by GOTO has ended: a jump back into its body reaches NEXT without a FOR in progress
// (it does not go on with the old count), while a GOTO inside the body keeps the loop running.
TEST(SimJamPlayer, GotoOutOfALoopEndsIt) {
    const std::string body =
        "INTEGER i;\nINTEGER pass = 0;\nFOR i = 1 TO 5;\n"  // 3..5
        "inside: pass = pass + 1;\n"                         // 6
        "IF i == 1 THEN GOTO next_pass;\n"                   // 7: to the NEXT, inside
        "IF i == 3 THEN GOTO out;\n"                         // 8
        "next_pass: NEXT i;\n"                               // 9
        "out: PRINT i, \" \", pass;\n"                       // 10
        "i = 0;\n"
        "IF pass == 3 THEN GOTO inside;\n";                  // back into the body
    TwoDevices d;
    const SIM_JAM_RESULT r = d.play(program(body));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 9u);
    EXPECT_NE(r.message.find("NEXT i without its FOR"), std::string::npos) << r.message;
    EXPECT_EQ(joined(r.printed), "3 3");
    // Entered again through FOR, the loop starts afresh.
    const SIM_JAM_RESULT again = d.play(program(
        "INTEGER i;\nINTEGER n = 0;\nINTEGER round = 0;\nagain: round = round + 1;\nFOR i = 1 TO 3;\nn = n + 1;\n"
        "IF i == 2 THEN GOTO out;\nNEXT i;\nout: IF round < 2 THEN GOTO again;\nPRINT n, \" \", i;\n"));
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(joined(again.printed), "4 2");
}

// What a run holds besides its variables counts with them: padding and scan buffers, and the PRINT
// lines the result keeps when no sink takes them. Past the bound is an error with the line, not an
// allocation.
TEST(SimJamPlayer, ScanBuffersAndKeptLinesCountWithTheVariables) {
    const struct {
        const char* name;
        std::string body;
        uint64_t line;
        const char* message;
    } cases[] = {
        {"padding", "PREDR 100000;\n", 3,
         "the program, its variables and scan buffers take more than the memory budget of 8192 bytes"},
        {"a long scan of a short array", "BOOLEAN a[8];\nDRSCAN 30000, a;\n", 4, "the data has 8 bits, fewer than 30000"},
        {"a scan longer than the bound", "DRSCAN 70000, $0;\n", 3,
         "the program, its variables and scan buffers take more than the memory budget of 8192 bytes"},
        {"printed lines", "INTEGER i;\nFOR i = 1 TO 20000;\nPRINT \"a line that is kept\";\nNEXT i;\n", 5,
         "the program, its variables and printed lines take more than the memory budget of 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices d;
        SIM_JAM_PLAYER player(d.chain, 1000000);
        player.set_max_memory(8192);
        const SIM_JAM_RESULT r = player.play_text(program(c.body), "");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.line, c.line) << r.message;
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }
    // With a sink the lines are not kept, and the run goes on.
    TwoDevices d;
    SIM_JAM_PLAYER player(d.chain, 1000000);
    player.set_max_memory(8192);
    size_t seen = 0;
    player.set_print([&seen](const std::string&) { ++seen; });
    EXPECT_TRUE(player.play_text(program(cases[3].body), "").ok);
    EXPECT_EQ(seen, 20000u);
}

// A source that gives part of the program and then cannot go on: the player reports it as its own
// error (reading is inside the run's error handling), never as an exception out of play.
class FailingSource : public std::streambuf {
public:
    explicit FailingSource(std::string text) : m_text(std::move(text)) {}

protected:
    int_type underflow() override {
        if (m_given) throw std::bad_alloc();
        m_given = true;
        setg(&m_text[0], &m_text[0], &m_text[0] + m_text.size());
        return traits_type::to_int_type(m_text[0]);
    }

private:
    std::string m_text;
    bool m_given = false;
};

TEST(SimJamPlayer, ReadingFailuresAreErrorsOfTheRun) {
    TwoDevices d;
    SIM_JAM_PLAYER player(d.chain, 1000000);
    FailingSource source("ACTION A = P;\nPROCEDURE P;\nBOOLEAN b[64] = $0123");
    std::istream in(&source);
    SIM_JAM_RESULT r = player.play(in, "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "out of memory");
    std::istringstream broken(program("PRINT 1;\n"));
    broken.setstate(std::ios_base::badbit);
    r = player.play(broken, "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "the program cannot be read");
}

}  // namespace
