// Internal to the JAM player (sim_jam_player.cpp and its stages), never included elsewhere.
// The compiled program, as compiling makes it and a run reads it: small parts of fixed size, so
// that a program of many short statements takes a few times its text.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim_jam_budget.h"
#include "sim_jam_common.h"

namespace sim_jam {

enum VTYPE : uint8_t { V_INT, V_BOOL, V_INT_ARRAY, V_BOOL_ARRAY };

// A variable: bit 31 set for a procedure's own (index into its frame), else the program's.
using VREF = uint32_t;
inline constexpr VREF LOCAL = 0x80000000u;

struct VARINFO {
    VTYPE type = V_INT;
    uint32_t size = 0;  // elements of an array (at most 2^31), 0 for a scalar
    VREF ref = 0;
    // The expression that reads the whole variable and the target that writes it, made once for
    // every statement that names it.
    uint32_t leaf = NONE;
    uint32_t target = NONE;
    std::string_view name;  // in the program's names
    uint64_t line = 0;
};

enum EOP : uint8_t {
    E_NUM,
    E_SCALAR,
    E_INT_ELEM,
    E_BOOL_ELEM,
    E_NEG,
    E_NOT,
    E_BNOT,
    E_ADD,
    E_SUB,
    E_MUL,
    E_DIV,
    E_MOD,
    E_AND,
    E_OR,
    E_XOR,
    E_SHL,
    E_SHR,
    E_LT,
    E_GT,
    E_LE,
    E_GE,
    E_EQ,
    E_NE,
    E_LAND,
    E_LOR,
    // Boolean-array values
    E_SLICE,
    E_WHOLE,
    E_CONST,
};

struct EXPR {
    EOP op = E_NUM;
    uint16_t height = 1;  // levels down to its leaves
    uint32_t v = 0;       // the variable; E_NUM's value; E_CONST's constant (SMALL: a word)
    uint32_t a = NONE, b = NONE;
};

inline bool is_bits(EOP op) { return op >= E_SLICE; }

enum LKIND : uint8_t { L_SCALAR, L_ELEM, L_SLICE, L_WHOLE };

struct LVAL {
    LKIND kind = L_SCALAR;
    VTYPE type = V_INT;
    VREF var = 0;
    uint32_t hi = NONE, lo = NONE;  // element index in hi
};

enum SOP : uint8_t {
    S_NOP,
    S_LET,
    S_DECL,
    S_IF,
    S_FOR,
    S_NEXT,
    S_GOTO,
    S_CALL,
    S_PRINT,
    S_WAIT,
    S_SCAN,
    S_PAD,
    S_EXIT,
};

// What each takes: LET x target, a value; DECL b variable, a value or x its INTEGER array's first
// value in `lists`; IF a condition, b statement in `inner`; FOR and NEXT x in `fors`; GOTO a
// statement, b loops it ends from x in `lists`; CALL a procedure; PRINT b items from a; WAIT a
// cycles, b microseconds; SCAN x in `scans`; PAD x which, a length, b data; EXIT a code.
struct STMT {
    SOP op = S_NOP;
    uint16_t line_hi = 0;
    uint32_t line_lo = 0;
    uint32_t a = NONE, b = NONE, x = NONE;

    uint64_t line() const { return (static_cast<uint64_t>(line_hi) << 32) | line_lo; }
    void set_line(uint64_t line) {
        line_hi = static_cast<uint16_t>(line >> 32);
        line_lo = static_cast<uint32_t>(line);
    }
};

struct FOR_INFO {
    uint32_t start = NONE, end = NONE, step = NONE;  // expressions
    uint32_t at = 0, next = 0;                       // the FOR and its NEXT, in their procedure
    uint32_t slot = 0;                               // the loop's state in a frame
    VREF var = 0;
};

struct PRINT_ITEM {
    uint64_t pos = 0;  // a string's text in the program's
    uint32_t len = 0;
    uint32_t expr = NONE;  // NONE: the string
};

struct SCAN {
    bool ir = false;
    uint32_t length = NONE, data = NONE;
    uint32_t capture = NONE;  // LVAL
    uint32_t expected = NONE, mask = NONE, result = NONE;  // result: LVAL
};

// A variable's value while it lives: a program may hold many.
struct STORE {
    std::vector<uint64_t> bits;
    std::unique_ptr<int32_t[]> ints;
    uint32_t size = 0;
    int32_t scalar = 0;
    VTYPE type = V_INT;
};

// What a variable takes while it lives, its store included.
inline uint64_t store_cost(const VARINFO& v) {
    const uint64_t data = v.type == V_BOOL_ARRAY ? words_for(v.size) * 8 : v.type == V_INT_ARRAY ? v.size * 4 : 0;
    return sizeof(STORE) + data;
}

struct LOOP {
    bool active = false;
    int32_t end = 0, step = 1;
};

struct FRAME {
    std::vector<STORE> stores;
    std::vector<LOOP> loops;
};

struct PROC {
    std::string name;
    uint64_t line = 0;
    bool defined = false;     // by its PROCEDURE; until then known by a CALL
    uint64_t call_line = 0;   // its first CALL
    size_t first = 0;         // its statements in the program's
    uint32_t count = 0;
    size_t locals_first = 0;  // its own variables in the program's `locals`
    uint32_t locals_count = 0;
    uint32_t loops = 0;
    uint64_t frame_bytes = 0;  // what a call's frame takes
    std::vector<std::unique_ptr<FRAME>> pool;
};

struct ACTION_ITEM {
    uint32_t proc;
    int option;  // 0 required, 1 OPTIONAL, 2 RECOMMENDED
};

struct ACTION {
    std::string name;
    uint64_t line;
    std::vector<std::pair<std::string, uint64_t>> names;  // procedure names with their lines, resolved later
    std::vector<ACTION_ITEM> items;
};

struct DATA_BLOCK {
    std::string name;
    uint64_t line;
    size_t first;  // its declarations in the program's statements
    uint32_t count;
    uint32_t opened_by;  // the last procedure that uses it, once opened (a USES may name it twice)
    NAME_TABLE vars;     // indexes into the program's variables
};

// A constant as it is read: its value's words, bit 0 first.
struct BITCONST {
    std::vector<uint64_t> words;
    uint64_t sig = 0;      // bits up to the highest set one
    uint64_t charged = 0;  // bytes of the budget its words hold
};

// A constant of at most 64 significant bits, the most frequent by far, is its word alone in a
// store of such words: its index there has this bit set.
inline constexpr uint32_t SMALL = 0x80000000u;

struct PROGRAM {
    std::vector<PROC> procs;
    std::unordered_map<std::string, uint32_t> proc_index;  // procedures defined or called
    std::vector<DATA_BLOCK> datas;
    std::unordered_map<std::string, uint32_t> data_index;
    std::vector<ACTION> actions;
    NAMES names;
    BLOCKS<VARINFO> globals;
    BLOCKS<VARINFO> locals;  // each procedure's together
    BLOCKS<STMT> stmts;  // each procedure's and DATA block's together
    BLOCKS<STMT> inner;  // statements of IF ... THEN
    BLOCKS<EXPR> exprs;
    std::vector<BITCONST> consts;
    BLOCKS<uint64_t> small_consts;
    BLOCKS<LVAL> lvals;
    BLOCKS<PRINT_ITEM> prints;
    std::string text;  // PRINT's strings
    BLOCKS<SCAN> scans;
    BLOCKS<FOR_INFO> fors;
    BLOCKS<uint32_t> lists;  // the values of INTEGER arrays, the loops a GOTO ends
};

}  // namespace sim_jam
