/*
 * Checks the JAM text that TARVIK_API_JAM writes for each API slot by running each call through
 * the JamTest fixture and comparing the text taken from its stream with an expected template. The
 * fixture expands {name} placeholders into the names it gave each parameter. The tests also cover
 * how hexadecimal constants encode scan bits, which library procedures are recorded in the active
 * procedure, how broken preconditions become internal errors that write nothing, and a stream
 * failure that ends all later output. The tests of the structure checker make sure it reports the
 * faults the other tests rely on it to find.
 */
#include <functional>

#include "jam_fixture.h"
#include "limited_buffer.h"
#include "tarvik_api_jam.h"

using jam_test::JamTest;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements: what each slot writes for the cases that carry meaning

struct STATEMENT_CASE {
    // Label passed to SCOPED_TRACE, so a failing comparison names its case.
    const char* what;
    std::function<bool(JamTest&, TARVIK_API*)> run;  // false: the slot returned false
    const char* expected;                            // placeholders bound by run
};

// Update bits lowest byte first. For 34 bits, byte 4 contributes only bits 32 and 33, so 0x02
// gives bit 33 and the constant reads $0200000001.
const u8 update34[5] = {0x01, 0x00, 0x00, 0x00, 0x02};
const u8 byte_a5[1] = {0xA5};
const u8 bytes12[2] = {0x34, 0xF2};  // bits 12..15 of the caller's buffer are dirty

// Each run makes one or more slot calls on the fixture's api and returns the slot's result.
// Placeholders in expected such as {cr} or {c.data} stand for the names the fixture gave the
// parameters that run made.
const STATEMENT_CASE statement_cases[] = {
    // Scans and waits.
    {"access_ir: the target's opcode in a slice of its IR length",
     [](JamTest&, TARVIK_API* api) { return api->access_ir(57, 0, 5); }, "J48[9..0] = $112;\nJ49 = 5;\nCALL J51;\n"},
    {"access_dr of 34 bits",
     [](JamTest&, TARVIK_API* api) { return api->access_dr(update34, nullptr, nullptr, nullptr, 34, 0, nullptr); },
     "J50 = 34;\nJ54 = 0;\nJ57[33..0] = $0200000001;\nJ55 = 0;\nJ56 = 0;\nCALL J60;\n"},
    {"access_dr with expected bits but no mask compares nothing; the capture-result trio follows",
     [](JamTest& t, TARVIK_API* api) {
         // A capture buffer is given, but the expected text shows only the J55/J56 flags and the
         // capture-result lines depend on it.
         u8 capture[1] = {};
         // Expected bits without a mask give J55 = 1 and J56 = 0, and the run-time bool "cr"
         // receives the three IF/IF/reset lines that follow the scan.
         return api->access_dr(byte_a5, capture, byte_a5, nullptr, 8, 3, t.boolean("cr"));
     },
     "J50 = 8;\nJ54 = 3;\nJ57[7..0] = $A5;\nJ55 = 1;\nJ56 = 0;\nCALL J60;\n"
     "IF V42 == 0 THEN {cr} = 1;\nIF V42 != 0 THEN {cr} = 0;\nV42 = 0;\n"},
    {"access_dr with expected bits and mask, dirty bits above n dropped",
     [](JamTest&, TARVIK_API* api) { return api->access_dr(bytes12, nullptr, bytes12, bytes12, 12, 0, nullptr); },
     "J50 = 12;\nJ54 = 0;\nJ57[11..0] = $0234;\nJ55 = 0;\nJ56 = 1;\nJ58[11..0] = $0234;\nJ59[11..0] = $0234;\n"
     "CALL J60;\n"},
    {"wait_us(0) writes nothing", [](JamTest&, TARVIK_API* api) { return api->wait_us(0); }, ""},
    {"wait_us(1000)", [](JamTest&, TARVIK_API* api) { return api->wait_us(1000); }, "WAIT IDLE, 1000 USEC;\n"},
    {"check_idcode with an empty expected list: the SUBDEVICEID pair, the call and the capture result",
     [](JamTest& t, TARVIK_API* api) {
         // The empty expected list writes no V441/V440 pair. The static bool "sub" (true) frames
         // the call with V443 = 1 and V443 = 0.
         return api->check_idcode(1, t.dword_list({}), nullptr, t.boolean("sub", true, true), true, nullptr,
                                  t.boolean("cr"));
     },
     "V443 = 1;\nCALL L108;\nV443 = 0;\nIF V42 == 0 THEN {cr} = 1;\nIF V42 != 0 THEN {cr} = 0;\nV42 = 0;\n"},
    {"check_idcode of the target: its position from the far end, the id signed",
     [](JamTest& t, TARVIK_API* api) {
         // 0xF345BCDE is above INT32_MAX, so it is written as its signed 32-bit value: 4081433822
         // - 4294967296 = -213533474.
         return api->check_idcode(1, t.dword_list({0xF345BCDE, 0x1}), nullptr, nullptr, false, nullptr, nullptr);
     },
     "V441 = 1;\nV442 = 0;\nV439 = 1;\nV440 = -213533474;\nCALL L108;\nV441 = 0;\n"},
    {"check_idcode of every device: the position past the last device, one call, then the target's position again",
     [](JamTest& t, TARVIK_API* api) {
         // An index of 0xFFFFFFFF selects every device. The expected text sets V439 one past the
         // last position and then restores the target's position 1 after the call.
         return api->check_idcode(0xFFFFFFFF, t.dword_list({0x0234ABCD}), nullptr, nullptr, false, nullptr, nullptr);
     },
     "V441 = 1;\nV442 = 0;\nV439 = 3;\nV440 = 37006285;\nCALL L108;\nV439 = 1;\nV441 = 0;\n"},
    {"check_idcode of another device: its position, then the target's again",
     [](JamTest& t, TARVIK_API* api) {
         // Device 0 is position 2 counted from the far end. Because it is not the target, V439
         // goes back to 1 after CALL L108.
         return api->check_idcode(0, t.dword_list({0x0234ABCD}), nullptr, nullptr, true, nullptr, nullptr);
     },
     "V441 = 1;\nV442 = 1;\nV439 = 2;\nV440 = 37006285;\nCALL L108;\nV439 = 1;\nV441 = 0;\n"},
    {"check_flash_dev_id: p2 into J156, p1 into J157",
     [](JamTest& t, TARVIK_API* api) {
         // The static p1 is written as the literal 32 and the run-time p2 by its name. The final
         // true becomes J159 = 1, and the result is read back from J158.
         return api->check_flash_dev_id(t.dword("p1", 32, true), t.dword("p2"), t.boolean("r"), true);
     },
     "J156 = {p2};\nJ157 = 32;\nJ159 = 1;\nCALL J160;\n{r} = J158;\n"},

    // Variables.
    {"assign of a dword",
     [](JamTest& t, TARVIK_API* api) {
         // A static source is written as its value, not by name.
         api->assign(t.dword("d"), t.dword("s", 7, true));
         return true;
     },
     "{d} = 7;\n"},
    {"assign of a bit array",
     [](JamTest& t, TARVIK_API* api) {
         // The init bytes run lowest first, so {0x34, 0x12} is written as the 16-bit constant
         // $1234.
         const u8 init[2] = {0x34, 0x12};
         api->assign(t.bits("d", 16), t.bits("s", 16, true, init));
         return true;
     },
     "{d}[15..0] = $1234;\n"},
    {"set_dword writes a signed literal",
     [](JamTest& t, TARVIK_API* api) {
         // 0xFFFFFFFF is written in signed form as -1.
         api->set_dword(t.dword("d"), 0xFFFFFFFF);
         return true;
     },
     "{d} = -1;\n"},
    // 2147483648 is no JAM integer: the least integer is written as an expression wherever a
    // dword's value goes into the text.
    {"set_dword of the least integer",
     [](JamTest& t, TARVIK_API* api) {
         // As a signed dword, 0x80000000 is -2147483648, which has no literal form here, so the
         // expression (-2147483647-1) is written instead.
         api->set_dword(t.dword("d"), 0x80000000);
         return true;
     },
     "{d} = (-2147483647-1);\n"},
    {"assign of a static least integer",
     [](JamTest& t, TARVIK_API* api) {
         api->assign(t.dword("d"), t.dword("s", 0x80000000, true));
         return true;
     },
     "{d} = (-2147483647-1);\n"},
    {"arithmetic with a static least integer",
     [](JamTest& t, TARVIK_API* api) { return api->bit_or(t.dword("r"), t.dword("a"), t.dword("b", 0x80000000, true)); },
     "{r} = {a} | (-2147483647-1);\n"},
    {"check_idcode of an expected id with only the top bit set",
     [](JamTest& t, TARVIK_API* api) {
         // The expression form of the least integer also applies to the V440 id operand of
         // check_idcode.
         return api->check_idcode(1, t.dword_list({0x80000000}), nullptr, nullptr, true, nullptr, nullptr);
     },
     "V441 = 1;\nV442 = 1;\nV439 = 1;\nV440 = (-2147483647-1);\nCALL L108;\nV441 = 0;\n"},
    {"set_bool",
     [](JamTest& t, TARVIK_API* api) {
         api->set_bool(t.boolean("b"), true);
         return true;
     },
     "{b} = 1;\n"},
    {"assign_bits dword from dword",
     [](JamTest& t, TARVIK_API* api) {
         // Between two dwords the expected text is a plain whole-value copy. The offset and width
         // arguments leave no trace in it.
         api->assign_bits(t.dword("d"), t.dword("s"), 3, 4, 5);
         return true;
     },
     "{d} = {s};\n"},
    {"assign_bits dword from a bit array, bit by bit",
     [](JamTest& t, TARVIK_API* api) {
         // With first bit 3 and 4 bits, the loop runs j from 0 to 3, tests {s}[3+j] and adds 1 <<
         // j, so d receives bits 3..6 of s.
         api->assign_bits(t.dword("d"), t.bits("s", 34), 0, 3, 4);
         return true;
     },
     "{d} = 0;\nFOR j = 0 TO 3;\nIF ({s}[(3 + j)]) THEN {d} = {d} + (1 << j);\nNEXT j;\n"},
    {"assign_bits bit array from a dword: the InttoBA sequence",
     [](JamTest& t, TARVIK_API* api) {
         // The dword is converted to the bit array ba by the InttoBA library call L850. Eight bits
         // from offset 4 land in {d}[11..4].
         api->assign_bits(t.bits("d", 34), t.dword("s"), 4, 0, 8);
         return true;
     },
     "i = {s};\nCALL L850;\n{d}[11..4] = ba[7..0];\n"},
    {"assign_bits static dword into a command word, masked to n bits",
     [](JamTest& t, TARVIK_API* api) {
         // Data index 1 is word (1+1) and starts at j = 68 = 2*34, because word 0 holds the
         // header. The static 0x1FF masked to 8 bits gives $FF, placed at bits j+4..j+11.
         api->assign_bits(t.commands("c"), t.dword("s", 0x1FF, true), 1, 4, 8);
         return true;
     },
     "j = 68;\n{c.data}[(j+11)..(j+4)] = $FF;\n"},
    {"assign_bits dword into a command word",
     [](JamTest& t, TARVIK_API* api) {
         // A run-time value spanning all 32 bits goes through L850, and ba[31..0] fills the whole
         // data field of word 1 at j = 34.
         api->assign_bits(t.commands("c"), t.dword("s"), 0, 0, 32);
         return true;
     },
     "j = 34;\ni = {s};\nCALL L850;\n{c.data}[(j+31)..j+0] = ba[32-1..0];\n"},

    // Arithmetic.
    {"add: a static 4294967295 is -1",
     [](JamTest& t, TARVIK_API* api) { return api->add(t.dword("r"), t.dword("a", 0xFFFFFFFF, true), t.dword("b")); },
     "{r} = -1 + {b};\n"},
    {"subtract",
     [](JamTest& t, TARVIK_API* api) { return api->subtract(t.dword("r"), t.dword("a"), t.dword("b", 2, true)); },
     "{r} = {a} - 2;\n"},
    {"multiply", [](JamTest& t, TARVIK_API* api) { return api->multiply(t.dword("r"), t.dword("a"), t.dword("b")); },
     "{r} = {a} * {b};\n"},
    {"divide",
     [](JamTest& t, TARVIK_API* api) { return api->divide(t.dword("r"), t.dword("a"), t.dword("b", 4, true)); },
     "{r} = {a} / 4;\n"},
    {"bit_or", [](JamTest& t, TARVIK_API* api) { return api->bit_or(t.dword("r"), t.dword("a"), t.dword("b")); },
     "{r} = {a} | {b};\n"},
    {"modulo", [](JamTest& t, TARVIK_API* api) { return api->modulo(t.dword("r"), t.dword("a"), t.dword("b")); },
     "{r} = {a} % {b};\n"},

    // Command and response buffers.
    {"init_commands with a static length 3: the last word marked by its own index",
     [](JamTest& t, TARVIK_API* api) {
         // Words are 34 bits each: 32 data bits and 2 marker bits. The loop fills words 0..3 with
         // marker $1, and word 3, the last for length 3, is remarked $2. The header word 0 then
         // takes the two nibble fields ($1, $2), the 11-bit code $27 and the length $3. Count is
         // length + 1.
         return api->init_commands(t.commands("c"), 1, 2, t.dword("n", 3, true), 0x27, 0, 0);
     },
     "FOR i = 0 TO 3;\n{c.data}[(i*34)+31..(i*34)] = A29[31..0];\n{c.data}[(i*34)+33..(i*34)+32] = $1;\nNEXT i;\n"
     "{c.data}[(3*34)+33..(3*34)+32] = $2;\n{c.data}[31..0] = A29[31..0];\n{c.data}[31..28] = $1;\n"
     "{c.data}[27..24] = $2;\n{c.data}[10..0] = $27;\n{c.data}[22..12] = $3;\n{c.count} = 3 + 1;\n"},
    {"init_commands with a length known at run time and the fill switch",
     [](JamTest& t, TARVIK_API* api) { return api->init_commands(t.commands("c"), 4, 0, t.dword("n"), 0x10, 0, 1); },
     "FOR i = 0 TO {n};\n{c.data}[(i*34)+31..(i*34)] = A30[31..0];\n{c.data}[(i*34)+33..(i*34)+32] = $1;\nNEXT i;\n"
     "{c.data}[({n}*34)+33..({n}*34)+32] = $2;\n{c.data}[31..0] = A29[31..0];\n{c.data}[31..28] = $4;\n"
     "{c.data}[27..24] = $0;\n{c.data}[10..0] = $10;\ni = {n};\nCALL L850;\n{c.data}[22..12] = ba[10..0];\n"
     "{c.count} = {n} + 1;\n"},
    {"set_command_word of data index 0",
     [](JamTest& t, TARVIK_API* api) {
         // Data index 0 is word 1, so j = 34. The static 0xABCD is written directly as a constant.
         return api->set_command_word(t.commands("c"), 0, 0, t.dword("v", 0xABCD, true));
     },
     "j = 34;\n{c.data}[(j+31)..j] = $ABCD;\n"},
    {"set_command_word of a run-time value",
     [](JamTest& t, TARVIK_API* api) { return api->set_command_word(t.commands("c"), 0, 2, t.dword("v")); },
     "j = 102;\ni = {v};\nCALL L850;\n{c.data}[(j+31)..j] = ba[31..0];\n"},
    {"init_responses with a static length and the mask fill switch: the last word marked by its own index",
     [](JamTest& t, TARVIK_API* api) {
         // In responses the marker sits in bits 1..0 of each 34-bit group and the data in bits
         // 33..2, which is why every header field is two bits higher than in init_commands (for
         // example 12..2 against 10..0). The mask fill switch adds a second loop that writes mask
         // words with marker $3 and A30 data.
         return api->init_responses(t.responses("r"), 1, 2, t.dword("n", 2, true), 3, 0, 1);
     },
     "FOR i = 0 TO 2;\n{r.expected}[(i*34)+ 1..(i*34)] = $1;\n{r.expected}[(i*34)+33..(i*34)+2] = A29[31..0];\n"
     "NEXT i;\n{r.expected}[(2*34)+ 1..(2*34)] = $3;\nFOR i = 0 TO 2;\n{r.mask}[(i*34)+ 1..(i*34)] = $3;\n"
     "{r.mask}[(i*34)+33..(i*34)+2] = A30[31..0];\nNEXT i;\n{r.expected}[33..2] = A29[31..0];\n"
     "{r.expected}[33..30] = $1;\n{r.expected}[29..26] = $2;\n{r.expected}[12..2] = $3;\n{r.expected}[24..14] = $2;\n"
     "{r.count} = 2 + 1;\n{r.second} = 0;\n{r.ignore} = 0;\n"},
    {"set_response_word of data index 0, a static value and a run-time mask",
     [](JamTest& t, TARVIK_API* api) {
         // Response word data index 0 starts at j = 34 + 2 = 36. The static value is a constant,
         // while the run-time mask needs the L850 conversion.
         return api->set_response_word(t.responses("r"), 0, 0, t.dword("v", 5, true), t.dword("m"));
     },
     "j = 36;\n{r.expected}[(j+31)..j] = $5;\ni = {m};\nCALL L850;\n{r.mask}[(j+31)..j] = ba[31..0];\n"},
    {"get_response_length",
     [](JamTest& t, TARVIK_API* api) { return api->get_response_length(t.responses("r"), t.dword("n")); },
     "ba[31..0] = $00000000;\nba[10..0] = {r.expected}[24..14];\nCALL L849;\n{n} = i;\n"},
    {"get_response_word",
     [](JamTest& t, TARVIK_API* api) { return api->get_response_word(t.responses("r"), 1, t.dword("v")); },
     "j = ((1+1) * 34) + 2;\nba[31..0] = {r.expected}[31+j..j];\nCALL L849;\n{v} = i;\n"},

    // Flash.
    {"get_flash_start_address selects partition 0",
     [](JamTest& t, TARVIK_API* api) { return api->get_flash_start_address(t.dword("a"), 0); },
     "CALL J139;\nJ138 = 0;\nCALL J42;\n{a} = J145;\n"},
    {"get_flash_partition_end_address",
     [](JamTest& t, TARVIK_API* api) { return api->get_flash_partition_end_address(t.dword("a"), t.dword("p"), 0); },
     "CALL J139;\nJ138 = {p};\nCALL J42;\nCALL J43;\ni = J137;\nj = J6[i] / J7[i];\n{a} = J145 + (J147 * j);\n"},
    {"get_flash_end_address takes the last partition",
     [](JamTest& t, TARVIK_API* api) { return api->get_flash_end_address(t.dword("a"), 0); },
     "CALL J139;\nJ138 = J8[J137] - 1;\nCALL J42;\nCALL J43;\ni = J137;\nj = J6[i] / J7[i];\n{a} = J145 + (J147 * "
     "j);\n"},
    {"get_flash_data_count",
     [](JamTest& t, TARVIK_API* api) {
         // The static maximum 256 is written as a literal on both sides of the clamp, so n becomes
         // min(256, k).
         return api->get_flash_data_count(t.dword("n"), 0, t.dword("e"), t.dword("s"), t.dword("max", 256, true));
     },
     "CALL J139;\ni = J137;\nj = J6[i] / J7[i];\nk = ({e} - {s}) / j;\nIF (256 <=  k) THEN {n} = 256;\n"
     "IF (256 > k) THEN {n} = k;\n"},
    {"get_flash_bypass_data",
     [](JamTest& t, TARVIK_API* api) {
         // {r} is cleared before the calls and is set only when J34[0] is 1 afterwards.
         return api->get_flash_bypass_data(t.boolean("r"), 0, t.dword("a"), t.dword("n"));
     },
     "J145 = {a};\nJ150 = {n};\n{r} = 0;\nCALL J139;\nCALL J37;\nIF (J34[0] == 1) THEN {r} = 1;\n"},
    {"get_flash_data of 20000 words: 64 KiB chunks, then the rest",
     [](JamTest& t, TARVIK_API* api) {
         // 20000 words are 640000 bits. The first chunk takes the 524288-bit limit (16384 words),
         // and at J31 = 16384 the remaining (20000 - 16384) * 32 = 115712 bits form the last
         // chunk.
         const bool ok = api->get_flash_data(t.commands("c"), 0, 0, 0, t.dword("a"), t.dword("w", 20000, true));
         // The slot invents a fresh step variable, and bind_newest ties that name to the
         // placeholder {T} so that it can be expanded.
         t.bind_newest({"T"});
         return ok;
     },
     "V30 = 0;\nV31 = 34;\nCALL J139;\n{T} = J7[J137];\nFOR J31 = 0 TO 20000 - 1;\nIF (V30 >= J35) THEN V30 = 0;\n"
     "IF (V30 == 0) THEN J145 = {a} + (J31 * 4 / {T});\n"
     "IF (V30 == 0 && ((20000 - J31) * 32) >= 524288) THEN J35 = 524288;\n"
     "IF (V30 == 0 && ((20000 - J31) * 32) < 524288) THEN J35 = (20000 - J31) * 32;\n"
     "IF (V30 == 0) THEN CALL J148;\n{c.data}[V31+31..V31] = J34[V30+31..V30];\nV31 = V31 + 34;\nV30 = V30 + 32;\n"
     "NEXT J31;\n"},
    {"get_flash_sha",
     [](JamTest& t, TARVIK_API* api) {
         // The five-entry list is address, count, source 8, selector 0 and length 256. With 256 /
         // 32 = 8 words, copying starts at k = 68 in the response groups.
         return api->get_flash_sha(
             t.responses("r"), 0, 1, 0,
             {t.dword("a"), t.dword("n"), t.dword("src", 8, true), t.dword("sel", 0, true), t.dword("len", 256, true)});
     },
     "J145 = {a};\nJ141 = 8;\nJ142 = 0;\nCALL J139;\nCALL J143;\nj = 0;\nk = 68;\nl = 256 / 32;\nFOR J31 = 0 TO (l - "
     "1);\n"
     "{r.expected}[k+33..k+2] = J34[j+31..j];\nk = k+34;\nj = j+32;\nNEXT J31;\n"},
    {"get_flash_crc: the page's CRC into the slot the count names, then the step flags",
     [](JamTest& t, TARVIK_API* api) {
         // Each call stores one 16-bit CRC in slot {c} of e and its mask in m. 8192 bits hold 512
         // slots, so slot 511 is the last one tested by the flag lines. The static op value
         // appears as a literal in those tests.
         return api->get_flash_crc(0, {t.bits("e", 8192), t.bits("m", 8192), t.dword("b"), t.dword("c"),
                                       t.boolean("load"), t.boolean("push"), t.boolean("v"), t.boolean("bc"),
                                       t.dword("op", TARVIK_DB_F_OP_VERIFY, true), t.dword("a"),
                                       t.dword("n", 256, true)});
     },
     "J145 = {a};\nJ35 = 256 * 8;\nJ149 = 8;\nCALL J139;\nCALL J144;\nIF ({c} == 0) THEN {b} = {a};\n"
     "i = J146;\nCALL L850;\n{e}[({c} * 16) + 15..{c} * 16] = ba[15..0];\n{m}[({c} * 16) + 15..{c} * 16] = J62[15..0];\n"
     "{load} = 0;\n{push} = 0;\n{v} = 0;\n{bc} = 0;\nIF ({c} == 0) THEN {load} = 1;\n{push} = 1;\n"
     "IF (8 == 8 && {c} == 511) THEN {v} = 1;\nIF (8 == 4 && {c} == 511) THEN {bc} = 1;\n{c} = {c} + 1;\n"},
    {"check_crc: the first word that differs under the mask, then an empty table",
     [](JamTest& t, TARVIK_API* api) {
         // p records the 16-bit word (J31 / 16), plus one, of the first masked bit that differs,
         // so 0 means no difference. The tables are then zeroed, and V42 is set to 5 only if
         // nothing set it before.
         return api->check_crc(0, t.bits("got", 8192), t.bits("e", 8192), t.bits("m", 8192), t.dword("c"),
                               t.dword("p"));
     },
     "{p} = 0;\nFOR J31 = 0 TO 8191;\nIF ({p} == 0 && {m}[J31] == 1 && {got}[J31] != {e}[J31]) THEN {p} = (J31 / 16) + 1;\n"
     "NEXT J31;\n{c} = 0;\n{e}[8191..0] = $0;\n{m}[8191..0] = $0;\nIF ({p} != 0 && V42 == 0) THEN V42 = 5;\n"},
    {"access_dr_parts: a frame's address, the image's bytes, an array's bytes and ones, then the capture",
     [](JamTest& t, TARVIK_API* api) {
         // The update's low byte 0x0F is written as $0000000F. The all-zero expected and mask
         // constants are overwritten by the parts after them.
         const u8 update[4] = {0x0F, 0, 0, 0}, zeros[4] = {};
         // The address part converts the run-time dword through L850 into 16 bits starting at bit
         // 8.
         TARVIK_JAM_DR_PART address;
         address.first_bit = 8;
         address.value = t.dword("at");
         address.width = 16;
         // Up to max_bytes 2 bytes of flash data go into the expected register J58 from bit 9. The
         // run-time count is clamped to 2 in the text itself.
         TARVIK_JAM_DR_PART image;
         image.target = TARVIK_JAM_DR_PART::EXPECTED;
         image.source = TARVIK_JAM_DR_PART::FLASH_DATA;
         image.first_bit = 9;
         image.value = t.dword("fa");
         image.n_bytes = t.dword("left");
         image.max_bytes = 2;
         // The copy keeps first_bit 9 and max_bytes 2 from image.
         TARVIK_JAM_DR_PART own = image;
         own.source = TARVIK_JAM_DR_PART::ARRAY;
         own.target = TARVIK_JAM_DR_PART::MASK;
         own.array = t.bits("own", 64);
         // The static byte offset 3 becomes k = 3 * 8 bit positions into {own}, and the static
         // count 2 is written as l = 2.
         own.value = t.dword("from", 3, true);
         own.n_bytes = t.dword("two", 2, true);
         TARVIK_JAM_DR_PART ones = own;
         ones.source = TARVIK_JAM_DR_PART::ONES;
         // An all-ones part takes its bits from J62 and needs no source value.
         ones.value = nullptr;
         // access_dr_parts is reached through TARVIK_API_JAM, not the base interface, hence the
         // cast.
         return static_cast<TARVIK_API_JAM*>(api)->access_dr_parts(update, t.bits("cap", 32), zeros, zeros, 32, 1,
                                                                    {address, image, own, ones});
     },
     "J50 = 32;\nJ54 = 1;\nJ57[31..0] = $0000000F;\nJ55 = 1;\nJ56 = 1;\nJ58[31..0] = $00000000;\n"
     "J59[31..0] = $00000000;\ni = {at};\nCALL L850;\nJ57[8..23] = ba[15..0];\n"
     "l = {left};\nIF (l > 2) THEN l = 2;\nJ145 = {fa};\nJ35 = (l * 8);\nCALL J139;\n"
     "IF (l > 0) THEN CALL J148;\nIF (l > 0) THEN J58[9 + (l * 8) - 1..9] = J34[(l * 8) - 1..0];\n"
     "l = 2;\nIF (l > 2) THEN l = 2;\nk = 3 * 8;\nIF (l > 0) THEN J59[9 + (l * 8) - 1..9] = {own}[(k + (l * 8) - 1)..k];\n"
     "l = 2;\nIF (l > 2) THEN l = 2;\nIF (l > 0) THEN J59[9 + (l * 8) - 1..9] = J62[(l * 8) - 1..0];\n"
     "CALL J60;\n{cap}[31..0] = J61[31..0];\n"},

    // Fuses and bit vectors.
    {"get_fuse_bank_count", [](JamTest& t, TARVIK_API* api) { return api->get_fuse_bank_count(t.dword("n")); },
     "{n} = J17[V439];\n"},
    {"get_fuse_bank_info",
     [](JamTest& t, TARVIK_API* api) {
         return api->get_fuse_bank_info(t.dword("b"), t.dword("id"), t.dword("sr"), t.dword("rc"), t.dword("fc"),
                                        t.dword("wm"));
     },
     "J166 = {b};\nCALL J172;\n{id} = J167;\n{sr} = J168;\n{rc} = J169;\n{fc} = J170;\n{wm} = J171;\n"},
    {"get_fuse_row_info",
     [](JamTest& t, TARVIK_API* api) {
         return api->get_fuse_row_info(t.dword("b"), t.dword("f"), t.dword("id"), t.dword("sr"), t.dword("rc"),
                                       t.dword("wm"));
     },
     "J174 = {b};\nJ175 = {f};\nCALL J180;\n{id} = J176;\n{sr} = J177;\n{rc} = J178;\n{wm} = J179;\n"},
    {"get_fuse_data names a static data index by its jstr",
     [](JamTest& t, TARVIK_API* api) {
         // A static data index is still written by its name {x} in the offset expression ((x + 1)
         // * 34).
         return api->get_fuse_data(t.commands("c"), t.dword("x", 2, true), t.dword("b"), t.dword("s"), t.dword("w"),
                                   nullptr);
     },
     "J166 = {b};\nJ168 = {s};\nCALL J184;\nV30 = J183;\nV31 = (({x}+ 1) * 34);\nFOR J31 = 0 TO {w} - 1;\n"
     "{c.data}[V31+31..V31] = J19[V30+31..V30];\nV30 = V30 + 32;\nV31 = V31 + 34;\nNEXT J31;\n"},
    {"get_fuse_data_to_responses copies data and mask",
     [](JamTest& t, TARVIK_API* api) {
         return api->get_fuse_data_to_responses(t.responses("r"), t.dword("x"), t.dword("b"), t.dword("s"),
                                                t.dword("w"));
     },
     "J166 = {b};\nJ168 = {s};\nCALL J184;\nV30 = J183;\nV31 = (({x}+ 1) * 34);\nFOR J31 = 0 TO {w} - 1;\n"
     "{r.expected}[V31+33..V31+2] = J19[V30+31..V30];\n{r.mask}[V31+33..V31+2] = J20[V30+31..V30];\n"
     "V31 = V31 + 34;\nV30 = V30 + 32;\nNEXT J31;\n"},
    {"get_bv_data: two fresh names into J166 and J168, no blank before 1",
     [](JamTest& t, TARVIK_API* api) {
         // The bank and row names are fresh variables made by the slot, bound here in creation
         // order.
         const bool ok = api->get_bv_data(t.commands("c"), t.dword("x"), t.dword("w"));
         t.bind_newest({"bank", "row"});
         return ok;
     },
     "J166 = {bank};\nJ168 = {row};\nCALL J184;\nV30 = J183;\nV31 = (({x}+1) * 34);\nFOR J31 = 0 TO {w} - 1;\n"
     "{c.data}[V31+31..V31] = J19[V30+31..V30];\nV30 = V30 + 32;\nV31 = V31 + 34;\nNEXT J31;\n"},
    {"get_bv_data_to_responses",
     [](JamTest& t, TARVIK_API* api) {
         const bool ok = api->get_bv_data_to_responses(t.responses("r"), t.dword("x"), t.dword("w"));
         t.bind_newest({"bank", "row"});
         return ok;
     },
     "J166 = {bank};\nJ168 = {row};\nCALL J184;\nV30 = J183;\nV31 = (({x}+ 1) * 34);\nFOR J31 = 0 TO {w} - 1;\n"
     "{r.expected}[V31+33..V31+2] = J19[V30+31..V30];\n{r.mask}[V31+33..V31+2] = J20[V30+31..V30];\n"
     "V31 = V31 + 34;\nV30 = V30 + 32;\nNEXT J31;\n"},

    // Slots with nothing to write.
    {"end, chain checks and the response flush write nothing",
     [](JamTest&, TARVIK_API* api) {
         // The && chain stops at the first false, so the case passes only if every one of the four
         // calls returns true and none writes text.
         std::string message;
         return api->check_jtag_chain(&message) && api->refresh_jtag_chain(true) && api->flush_response_fifo() &&
                api->end(true);
     },
     ""},
};

using JamStatements = JamTest;

// take() yields the text written since its last call, so each case is compared only with its own
// output.
TEST_F(JamStatements, EachSlotWritesItsStatements) {
    for (const STATEMENT_CASE& c : statement_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.run(*this, api));
        EXPECT_EQ(take(), expand(c.expected));
    }
}

// The copy into a response differs from the copy into a command in the one line that moves the
// 32 data bits to bits 2..33 of the group.
TEST_F(JamStatements, FlashDataIntoResponsesDiffersInTheCopyOnly) {
    // The same address and word-count params feed both transfers, so only the step variable
    // differs between them.
    TARVIK_PARAM* address = dword("a");
    TARVIK_PARAM* words = dword("w");
    ASSERT_TRUE(api->get_flash_data(commands("c"), 0, 2, 0, address, words));
    bind_newest({"T1"});
    std::string into_command = take();
    ASSERT_TRUE(api->get_flash_data_to_responses(responses("r"), 0, 2, 0, address, words));
    bind_newest({"T2"});
    // Each transfer has its own step variable.
    for (size_t at; (at = into_command.find(expand("{T1}"))) != std::string::npos;)
        into_command.replace(at, expand("{T1}").size(), expand("{T2}"));
    const std::vector<std::string> command_lines = jam_test::lines_of(into_command);
    const std::vector<std::string> response_lines = jam_test::lines_of(take());
    ASSERT_EQ(command_lines.size(), response_lines.size());
    for (size_t n = 0; n < command_lines.size(); ++n) {
        if (n == 10)
            EXPECT_EQ(response_lines[n], expand("{r.expected}[V31+33..V31+2] = J34[V30+31..V30];"));
        else
            EXPECT_EQ(response_lines[n], command_lines[n]) << "line " << n;
    }
    // Data index 2 puts the first word at (2+1) * 34 = 102.
    EXPECT_EQ(response_lines[1], "V31 = 102;");
}

TEST_F(JamStatements, TrivialSlots) {
    EXPECT_EQ(api->get_api_type(), 1u);
    EXPECT_EQ(api->get_callback(), nullptr);
    // With debug on, print_identity's message is captured as a debug line, and nothing of it
    // reaches the JAM text.
    msg_test::set_debug(true);
    api->print_identity();
    EXPECT_EQ(msg_test::debug_lines(), std::vector<std::string>{"I am TARVIK_API_JAM"});
    // Turning auto flush on or off has no effect on the text.
    api->enable_auto_flush();
    api->disable_auto_flush();
    EXPECT_EQ(take(), "");
}

// ---------------------------------------------------------------------------------------------
// Constants carry exactly their slice's bits

// The hexadecimal constant of a slice, decoded into bytes lowest first.
std::vector<u8> decode_constant(const std::string& constant) {
    // Pairs are read from the end of the string, because the constant prints the highest byte
    // first. For "$0234", i = 5 reads "34" and i = 3 reads "02", then i = 1 ends the loop before
    // the '$'.
    std::vector<u8> bytes;
    EXPECT_EQ(constant[0], '$');
    for (size_t i = constant.size(); i >= 3; i -= 2)
        bytes.push_back(u8(std::stoul(constant.substr(i - 2, 2), nullptr, 16)));
    return bytes;
}

TEST_F(JamStatements, ScanConstantsDecodeToTheirBitsOnly) {
    // Every byte has set bits, so any bit above n that leaks into a constant shows up.
    const u8 dirty[9] = {0xA5, 0x5A, 0xFF, 0x81, 0x7E, 0xC3, 0x3C, 0xFF, 0xFF};
    // The widths fall just below, on and just past byte boundaries and the 32- and 64-bit lengths.
    for (u32 n : {1u, 7u, 8u, 9u, 33u, 34u, 64u, 65u}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(api->access_dr(dirty, nullptr, nullptr, nullptr, n, 0, nullptr));
        const std::string text = take();
        const std::string head = "J57[" + std::to_string(n - 1) + "..0] = ";
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        // The constant runs from after "= " to the next ';'.
        const std::string constant = text.substr(at + head.size(), text.find(';', at) - at - head.size());
        // One '$' plus two hex digits per byte of n bits, for example n = 9 gives 2 bytes and 5
        // characters.
        EXPECT_EQ(constant.size(), 1 + 2 * ((n + 7) / 8));
        const std::vector<u8> bytes = decode_constant(constant);
        for (u32 bit = 0; bit < bytes.size() * 8; ++bit) {
            const bool written = (bytes[bit / 8] >> (bit % 8)) & 1;
            // Bits at or above n must decode as 0, whatever the caller's buffer held there.
            const bool given = bit < n && ((dirty[bit / 8] >> (bit % 8)) & 1);
            EXPECT_EQ(written, given) << "bit " << bit;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Records

TEST_F(JamStatements, OperationsAreRecordedOnceEachInTheActiveProcedure) {
    const u8 bits8[1] = {};
    // Two IR and two DR scans must record each operation once, in first-use order.
    ASSERT_TRUE(api->access_ir(3, 0, 0));
    ASSERT_TRUE(api->access_dr(bits8, nullptr, nullptr, nullptr, 8, 0, nullptr));
    ASSERT_TRUE(api->access_ir(3, 0, 0));
    ASSERT_TRUE(api->access_dr(bits8, nullptr, nullptr, nullptr, 8, 0, nullptr));
    EXPECT_EQ(recorded_apis(), (std::vector<std::string>{"ACCESS_IR/", "ACCESS_DR/"}));

    // Slots that write nothing beyond plain statements record nothing.
    api->set_dword(dword("d"), 1);
    // A dword-to-dword assign_bits and a plain add write no library call, so the list does not
    // grow.
    api->assign_bits(dword("d2"), dword("s"), 0, 0, 32);
    ASSERT_TRUE(api->add(dword("r"), dword("a"), dword("b")));
    ASSERT_TRUE(api->get_fuse_bank_count(dword("n")));
    EXPECT_EQ(recorded_apis().size(), 2u);

    ASSERT_TRUE(api->set_command_word(commands("c"), 0, 0, dword("v")));
    ASSERT_TRUE(api->get_response_word(responses("r"), 0, dword("w")));
    // A null expected list still records READ_IDCODE with L108.
    ASSERT_TRUE(api->check_idcode(1, nullptr, nullptr, nullptr, true, nullptr, nullptr));
    ASSERT_TRUE(api->check_flash_dev_id(dword("p1"), dword("p2"), boolean("ok"), false));
    ASSERT_TRUE(api->get_flash_partition_end_address(dword("e"), dword("p"), 0));
    ASSERT_TRUE(api->get_flash_bypass_data(boolean("bp"), 0, dword("fa"), dword("fn")));
    ASSERT_TRUE(api->get_flash_data(commands("fc"), 0, 0, 0, dword("fa2"), dword("fw")));
    ASSERT_TRUE(api->get_flash_sha(responses("sr"), 0, 0, 0,
                                   {dword("s0"), dword("s1"), dword("s2"), dword("s3"), dword("s4")}));
    ASSERT_TRUE(api->get_fuse_bank_info(dword("b0"), dword("b1"), dword("b2"), dword("b3"), dword("b4"), dword("b5")));
    ASSERT_TRUE(api->get_fuse_row_info(dword("r0"), dword("r1"), dword("r2"), dword("r3"), dword("r4"), dword("r5")));
    ASSERT_TRUE(api->get_bv_data(commands("bv"), dword("bx"), dword("bw")));
    // The 15 entries in first-call order. Operations already recorded (InttoBA,
    // GET_ACTIVE_FLASH_INDEX and others) are not added twice.
    EXPECT_EQ(recorded_apis(),
              (std::vector<std::string>{"ACCESS_IR/", "ACCESS_DR/", "InttoBA/L850", "BAtoInt/L849", "READ_IDCODE/L108",
                                        "CHECK_FLASH_DEV_ID/", "GET_ACTIVE_FLASH_INDEX/J139",
                                        "GET_FLASH_PARTITION_S_ADDR/J42", "GET_FLASH_PARTITION_SIZE/J43",
                                        "GET_FLASH_BYPASS_DATA/J37", "GET_FLASH_DATA/J148", "GET_FLASH_SHA/J143",
                                        "GET_FUSE_BANK_INFO/", "GET_FUSE_ROW_INFO/", "GET_FUSE_DATA_OFFSET/"}));
    take();

    // Without an active procedure the statements are written and nothing is recorded.
    TARVIK_INFO* info = algo->get_info();
    // The active procedure is taken into a unique_ptr while it is cleared, then handed back with
    // release(), so the fixture's state ends as it started.
    std::unique_ptr<TARVIK_INFO_PROC> held(info->get_active_proc());
    info->clear_active_proc();
    ASSERT_TRUE(api->get_response_length(responses("r2"), dword("n2")));
    ASSERT_TRUE(api->get_flash_end_address(dword("e2"), 0));
    EXPECT_NE(take(), "");
    // The calls made without an active procedure leave the held list at its 15 entries.
    EXPECT_EQ(held->get_api_list().size(), 15u);
    EXPECT_EQ(info->get_active_proc(), nullptr);
    info->set_active_proc(held.release());
}

// ---------------------------------------------------------------------------------------------
// Broken preconditions

TEST_F(JamStatements, BrokenPreconditionsAreInternalErrorsAndWriteNothing) {
    const u8 bits8[1] = {0xFF};
    // Each entry pairs a call with text that the internal error message must contain.
    const struct {
        const char* what;
        std::function<void(JamTest&, TARVIK_API*)> run;
        const char* error;
    } cases[] = {
        {"static destination of set_dword",
         [](JamTest& t, TARVIK_API* api) { api->set_dword(t.dword("d", 1, true), 2); },
         "d && d->is_dword() && !d->is_static()"},
        {"static destination of assign",
         [](JamTest& t, TARVIK_API* api) { api->assign(t.dword("d", 1, true), t.dword("s")); }, "!d->is_static()"},
        {"static destination of assign_bits",
         [](JamTest& t, TARVIK_API* api) { api->assign_bits(t.dword("d", 1, true), t.dword("s"), 0, 0, 1); },
         "!d->is_static()"},
        {"static result of add",
         [](JamTest& t, TARVIK_API* api) { api->add(t.dword("r", 0, true), t.dword("a"), t.dword("b")); },
         "result && result->is_dword() && !result->is_static()"},
        {"static length of get_response_length",
         [](JamTest& t, TARVIK_API* api) { api->get_response_length(t.responses("r"), t.dword("n", 0, true)); },
         "!length->is_static()"},
        {"static start address",
         [](JamTest& t, TARVIK_API* api) { api->get_flash_start_address(t.dword("a", 0, true), 0); },
         "start_address && start_address->is_dword() && !start_address->is_static()"},
        {"assign of two types", [](JamTest& t, TARVIK_API* api) { api->assign(t.dword("d"), t.boolean("s")); },
         "d && s && (d->get_type() == s->get_type())"},
        {"assign_bits from a bool to a dword",
         [](JamTest& t, TARVIK_API* api) { api->assign_bits(t.dword("d"), t.boolean("s"), 0, 0, 1); },
         "Unsupported conversion in assign_param: 2 -> 0"},
        {"assign_bits from a bit array to a command",
         [](JamTest& t, TARVIK_API* api) { api->assign_bits(t.commands("c"), t.bits("s", 8), 0, 0, 8); },
         "Unsupported conversion in assign_param: 3 -> 4"},
        {"assign_bits of bits beyond one word",
         [](JamTest& t, TARVIK_API* api) { api->assign_bits(t.commands("c"), t.dword("s", 1, true), 0, 4, 30); },
         "do not lie in one 32-bit word"},
        {"assign_bits past the end of the array",
         [](JamTest& t, TARVIK_API* api) { api->assign_bits(t.bits("d", 8), t.dword("s"), 4, 0, 8); },
         "lie outside the 8-bit array"},
        {"multiply by a bool",
         [](JamTest& t, TARVIK_API* api) { api->multiply(t.dword("r"), t.dword("a"), t.boolean("b")); },
         "multiplier && multiplier->is_dword()"},
        {"divide without a dividend",
         [](JamTest& t, TARVIK_API* api) { api->divide(t.dword("r"), nullptr, t.dword("b")); },
         "dividend && dividend->is_dword()"},
        {"access_dr without an update buffer",
         [](JamTest&, TARVIK_API* api) { api->access_dr(nullptr, nullptr, nullptr, nullptr, 8, 0, nullptr); },
         "update"},
        {"access_dr of 0 bits",
         [&bits8](JamTest&, TARVIK_API* api) { api->access_dr(bits8, nullptr, nullptr, nullptr, 0, 0, nullptr); },
         "n_bits > 0"},
        {"capture result that is static",
         [&bits8](JamTest& t, TARVIK_API* api) {
             api->access_dr(bits8, nullptr, nullptr, nullptr, 8, 0, t.boolean("cr", false, true));
         },
         "capture_result->get_type() == TARVIK_PARAM_TYPE_BOOL && !capture_result->is_static()"},
        {"check_idcode of a device past the list",
         [](JamTest& t, TARVIK_API* api) {
             // Device index 3 is beyond the fixture's element list, and the check compares it
             // against the chain, not the expected list.
             api->check_idcode(3, t.dword_list({1}), nullptr, nullptr, true, nullptr, nullptr);
         },
         "device_index < elements->size()"},
        {"null parameter of check_flash_dev_id",
         [](JamTest& t, TARVIK_API* api) { api->check_flash_dev_id(nullptr, t.dword("p2"), t.boolean("r"), true); },
         "p"},
        {"static bit array in param_to_string",
         [](JamTest& t, TARVIK_API* api) {
             api->check_flash_dev_id(t.dword("p1"), t.bits("p2", 8, true), t.boolean("r"), true);
         },
         "Unsupported param type in param_to_string: 3"},
        {"a command word beyond any array index",
         [](JamTest& t, TARVIK_API* api) { api->set_command_word(t.commands("c"), 0, 0xFFFFFFFF, t.dword("v")); },
         "beyond what a JAM array index can hold"},
        {"set_response_word with neither value nor mask",
         [](JamTest& t, TARVIK_API* api) { api->set_response_word(t.responses("r"), 0, 0, nullptr, nullptr); },
         "value || mask"},
        {"init_commands into a static buffer",
         [](JamTest& t, TARVIK_API* api) {
             // The third argument of commands makes the buffer static, and a static buffer cannot
             // be initialised.
             api->init_commands(t.commands("c", nullptr, true), 1, 0, t.dword("n", 1, true), 2, 0, 0);
         },
         "p_cmds && p_cmds->is_commands() && !p_cmds->is_static()"},
        {"get_flash_sha with four entries",
         [](JamTest& t, TARVIK_API* api) {
             // get_flash_sha requires exactly five params, and entry 3 must be a dword.
             api->get_flash_sha(t.responses("r"), 0, 0, 0, {t.dword("a"), t.dword("b"), t.dword("c"), t.dword("d")});
         },
         "pl.size() == 5"},
        {"get_flash_sha with a bool entry",
         [](JamTest& t, TARVIK_API* api) {
             api->get_flash_sha(t.responses("r"), 0, 0, 0,
                                {t.dword("a"), t.dword("b"), t.dword("c"), t.boolean("d"), t.dword("e")});
         },
         "pl.at(3)->is_dword()"},
        {"get_fuse_row_info without a fuse index",
         [](JamTest& t, TARVIK_API* api) {
             api->get_fuse_row_info(t.dword("b"), nullptr, t.dword("id"), t.dword("sr"), t.dword("rc"), t.dword("wm"));
         },
         "fuse_index && fuse_index->is_dword() && !fuse_index->is_static()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Besides raising the internal error, each broken call must leave the stream empty.
        EXPECT_INTERNAL_ERROR(c.run(*this, api), c.error);
        EXPECT_EQ(take(), "");
    }
}

// The instruction an IR scan loads comes from the target element: one past the list, without a
// table entry or with no IR length is a broken precondition, never a read past a container.
TEST_F(JamStatements, InstructionLookupsAreChecked) {
    // The vector owns raw elements that each JAM_ALGO only points to, so they are deleted after
    // the loop.
    std::vector<TARVIK_ELEMENT*> scanned = {
        new TARVIK_ELEMENT("scanned", 0x1234, 10, 0),
        new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 1, TARVIK_JTAG_INFO(0, 0, 0), 1, 0, nullptr)};
    const struct {
        u32 device_index;
        u32 instruction;
        const char* error;
    } cases[] = {
        {2, 3, "m_algo->device_index() < elements->size()"},
        {0, 3, "No JTAG instruction 3 in the table of the target element"},
        {1, 5, "JTAG instruction 5 of the target element has an IR length of 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::ostringstream text;
        // Each algorithm writes to its own stream, so an empty string shows that the refused scan
        // wrote nothing.
        jam_test::JAM_ALGO other(&scanned, c.device_index, &text);
        EXPECT_INTERNAL_ERROR(other.api()->access_ir(c.instruction, 0, 0), c.error);
        EXPECT_EQ(text.str(), "");
    }
    for (TARVIK_ELEMENT* e : scanned) delete e;
}

// ---------------------------------------------------------------------------------------------
// The checker is known to catch faults

TEST(JamChecker, RejectsBrokenTexts) {
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"J50 = 34\n", "no ';' at the end"},
        {"FOR i = 0 TO 3;\nNEXT j;\n", "NEXT j does not close FOR i"},
        {"FOR i = 0 TO 3;\n", "FOR i without NEXT"},
        {"XYZ = 1;\n", "unknown name 'XYZ'"},
        {"IF V42 == 0 THEN ;\n", "empty statement"},
        {"IF V42 == 0 CALL J60;\n", "IF without THEN"},
        {"J57[3..0 = $1;\n", "unclosed bracket"},
        {"J57[(3..0] = $1;\n", "unbalanced ']'"},
        {"PRINT \"abc;\n", "unclosed string"},
        {"J50 = 1; J54 = 2;\n", "more than one statement"},
        {"J50 = 1;", "text does not end with a newline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // check_structure returns one text per problem found, and a case passes when any of them
        // contains the expected phrase.
        const std::vector<std::string> problems = jam_test::check_structure(c.text);
        bool found = false;
        for (const std::string& p : problems) found = found || p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << ::testing::PrintToString(problems);
    }
    // A label line, a FOR/NEXT pair with matching variables and an IF with THEN make up valid
    // text, which gives no problems.
    EXPECT_EQ(jam_test::check_structure("J44:\nFOR J31 = 0 TO 3;\nIF (V30 == 0) THEN CALL J148;\nNEXT J31;\n"),
              std::vector<std::string>{});
}

// Over a whole program the checker also knows the labels and procedures.
TEST(JamChecker, WholeProgramRules) {
    // In whole-program mode the checker also knows the recorded procedure names and the names
    // declared in the program.
    jam_test::CHECK_CONTEXT whole;
    whole.whole_program = true;
    whole.procedures = {"DJ1"};
    whole.names = {"DJ1", "DJ2"};
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"J44:\nJ44:\n", "label J44 twice"},
        {"GOTO DJ2;\n", "GOTO DJ2 has no label"},
        {"CALL DJ2;\n", "CALL DJ2 is neither a library nor a recorded procedure"},
        {"PRINT \"a\", , V0;\n", "empty PRINT item"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> problems = jam_test::check_structure(c.text, whole);
        bool found = false;
        for (const std::string& p : problems) found = found || p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << ::testing::PrintToString(problems);
    }
    // DJ2 is declared as a label, DJ1 is a recorded procedure and J75 is accepted as a library
    // call, and a comma inside a PRINT string is not an item separator.
    EXPECT_EQ(jam_test::check_structure("DJ2:\nCALL DJ1;\nCALL J75;\nPRINT \"x, y\", (V0-V439);\nGOTO DJ2;\n", whole),
              std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// A failing stream

using tarvik_test::LIMITED_BUFFER;

TEST_F(JamStatements, AFailedStreamEndsTheProgramAsAFailure) {
    const u8 bits8[1] = {0x5A};
    // The text that access_ir(3, 0, 0) writes for target 1 of the fixture's elements.
    const std::string first = "J48[9..0] = $106;\nJ49 = 0;\nCALL J51;\n";
    // The buffer accepts only 10 characters beyond first, fewer than the DR scan's statements, so
    // the second operation fails.
    LIMITED_BUFFER buffer(first.size() + 10);
    std::ostream stream(&buffer);
    jam_test::JAM_ALGO other(&elements, 1, &stream);
    TARVIK_API* failing = other.api();

    EXPECT_TRUE(failing->access_ir(3, 0, 0));
    // The slot reports the stream failure with false.
    EXPECT_FALSE(failing->access_dr(bits8, nullptr, nullptr, nullptr, 8, 0, nullptr));
    // A refused operation leaves no partial output: the buffer still holds only the IR scan.
    EXPECT_EQ(buffer.text, first);  // nothing of the refused operation, not half a statement
    // Once failed, nothing more is written and every operation reports the failure.
    EXPECT_FALSE(failing->wait_us(5));
    // A run-time dword of this algorithm, so set_dword would write text if output were still
    // allowed.
    TARVIK_PARAM* d = TARVIK_PARAM::alloc_dword(&other, 0, false, "");
    failing->set_dword(d, 1);
    EXPECT_FALSE(failing->check_jtag_chain(nullptr));
    EXPECT_FALSE(failing->end(true));
    // Nothing was appended after the failure by any of the later calls.
    EXPECT_EQ(buffer.text, first);
}

}  // namespace
