/*
 * Executes a compiled program against a simulated scan chain. run_action builds a RUN, runs the
 * DATA blocks' declarations once through init_data, then runs each action item's procedure that
 * its option and the enabled map allow. run_proc drives a stack of activations, each holding a
 * procedure, its next statement index and a frame of local stores and loop states. exec dispatches
 * statements, and CALL, FOR, NEXT and GOTO steer control by pushing activations or setting the top
 * one's pc. Integers go through eval with 32-bit overflow checks, Boolean-array values through
 * BITVAL views copied by the bit helpers, and scans join padding and data into one stream for the
 * chain; EXIT ends the run by an exception carrying its code.
 */
#include "sim_jam_run.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sim_bits.h"

namespace sim_jam {
namespace {

// The bits of Boolean arrays and constants, in their words.

// n (1..64) bits at `bit`.
uint64_t get_bits(const uint64_t* w, uint64_t bit, uint64_t n) {
    // Reads from little-endian words. When the n bits cross into the next word, that word's low
    // bits fill the top of the result; the next word is read only when bits actually cross.
    const uint64_t i = bit >> 6, s = bit & 63;
    uint64_t v = w[i] >> s;
    if (s != 0 && s + n > 64) v |= w[i + 1] << (64 - s);
    return v & sim_low_mask(n);
}

// Writes the low n bits of v at `bit` and leaves the bits around them unchanged. A field crossing
// a word boundary puts its lowest 64 - s bits at the top of word i and the rest at the bottom of
// word i + 1. Example: bit 60 with n 8 puts four bits in one word and four in the next.
void put_bits(uint64_t* w, uint64_t bit, uint64_t n, uint64_t v) {
    const uint64_t i = bit >> 6, s = bit & 63, m = sim_low_mask(n);
    v &= m;
    w[i] = (w[i] & ~(m << s)) | (v << s);
    if (s != 0 && s + n > 64) {
        const uint64_t r = 64 - s;
        w[i + 1] = (w[i + 1] & ~(m >> r)) | (v >> r);
    }
}

bool get_bit(const uint64_t* w, uint64_t bit) { return (w[bit >> 6] >> (bit & 63)) & 1; }
void put_bit(uint64_t* w, uint64_t bit, bool v) {
    const uint64_t m = uint64_t{1} << (bit & 63);
    if (v) w[bit >> 6] |= m;
    else w[bit >> 6] &= ~m;
}

// When both offsets are word-aligned, whole words move by memmove and only the tail goes through
// bit fields; otherwise the copy runs in 64-bit steps from the low bits up.
void copy_bits(uint64_t* d, uint64_t db, const uint64_t* s, uint64_t sb, uint64_t n) {
    if (n == 0) return;
    if ((db & 63) == 0 && (sb & 63) == 0) {
        const uint64_t words = n >> 6;
        std::memmove(d + (db >> 6), s + (sb >> 6), words * 8);
        db += words * 64;
        sb += words * 64;
        n -= words * 64;
    }
    while (n != 0) {
        const uint64_t k = n < 64 ? n : 64;
        put_bits(d, db, k, get_bits(s, sb, k));
        db += k;
        sb += k;
        n -= k;
    }
}

// Writes partial words until the destination is word-aligned, then whole words with std::fill,
// then the tail. Example: db 60 and n 200 write 4 bits, then three words, then 4 bits.
void fill_bits(uint64_t* d, uint64_t db, uint64_t n, bool one) {
    if (n == 0) return;
    const uint64_t v = one ? ~uint64_t{0} : 0;
    while (n != 0 && (db & 63) != 0) {
        const uint64_t k = std::min<uint64_t>(n, 64 - (db & 63));
        put_bits(d, db, k, v);
        db += k;
        n -= k;
    }
    const uint64_t words = n >> 6;
    std::fill(d + (db >> 6), d + (db >> 6) + words, v);
    db += words * 64;
    n -= words * 64;
    if (n != 0) put_bits(d, db, n, v);
}

// Procedure calls in progress.
constexpr size_t MAX_CALL_DEPTH = 1000;

// A value of Boolean-array kind: bit k of the value is at start + k (start - k when reversed). A
// constant's width is its significant bits.
struct BITVAL {
    const uint64_t* w = nullptr;
    // For a constant, start is 0, and bits past width read as zero.
    uint64_t start = 0;
    uint64_t width = 0;
    bool reversed = false;
    bool constant = false;
    // Lets assign_bits spot a copy from an array into itself.
    const STORE* owner = nullptr;
};

// Thrown by EXIT and caught in run_action, so it unwinds any depth of calls in one step.
struct EXIT_NOW {
    int32_t code;
};

// Holds the run-time state of one action: the global stores, the activation stack, the four
// padding settings, and scratch vectors reused across statements so that only their growth is
// charged.
class RUN {
public:
    RUN(PROGRAM& p, SIM_CHAIN& chain, uint32_t tck, SIM_JAM_RESULT& result,
        const std::function<void(const std::string&)>& sink, BUDGET& budget, uint64_t max_statements)
        : m_p(p), m_chain(chain), m_tck(tck), m_r(result), m_sink(sink), m_budget(budget),
          m_max_statements(max_statements) {
        // Slots 0 and 1 hold the bits before and after an IR scan's data; slots 2 and 3 hold those
        // of a DR scan, as scan() picks them.
        for (int k = 0; k < 4; ++k) m_pad[k].count = 0;
    }

    void init_data() {
        // An array a constant initialises takes the constant's words when its declaration runs,
        // and what they hold of the budget: its own room is not made first (an image would be held
        // twice meanwhile).
        std::vector<bool> takes_constant(m_p.globals.size(), false);
        // Marks each global Boolean array whose DATA declaration has a large (non-SMALL) constant;
        // such an array is charged only its STORE here and gets no words of its own.
        for (const DATA_BLOCK& d : m_p.datas)
            for (size_t k = 0; k < d.count; ++k) {
                const STMT& s = m_p.stmts[d.first + k];
                if (s.a != NONE && m_p.exprs[s.a].op == E_CONST && !(m_p.exprs[s.a].v & SMALL) &&
                    m_p.globals[s.b].type == V_BOOL_ARRAY)
                    takes_constant[s.b] = true;
            }
        uint64_t bytes = 0;
        for (size_t i = 0; i < m_p.globals.size(); ++i)
            bytes += takes_constant[i] ? sizeof(STORE) : store_cost(m_p.globals[i]);
        // All globals are charged as one sum, dated to the first global's line.
        account(bytes, m_p.globals.size() == 0 ? 0 : m_p.globals[0].line, VARIABLES);
        m_globals.resize(m_p.globals.size());
        for (size_t i = 0; i < m_p.globals.size(); ++i) {
            if (takes_constant[i]) {
                m_globals[i].type = V_BOOL_ARRAY;
                m_globals[i].size = m_p.globals[i].size;
            } else {
                make_store(m_globals[i], m_p.globals[i]);
            }
        }
        // DATA declarations run once, in order, with `once` set; they count as statements but are
        // not checked against m_max_statements.
        for (const DATA_BLOCK& d : m_p.datas)
            for (size_t k = 0; k < d.count; ++k) {
                const STMT& s = m_p.stmts[d.first + k];
                m_line = s.line();
                ++m_r.statements;
                declare(s, true);
            }
    }

    // Each statement's pc is advanced before exec, so a CALL resumes at the next statement and
    // FOR, NEXT and GOTO can overwrite it. A CALL makes the callee the top activation on the next
    // round; running off a procedure's end pops it and resumes its caller.
    void run_proc(uint32_t proc) {
        // The action calls it from no statement: what its variables take is its PROCEDURE's line.
        m_line = m_p.procs[proc].line;
        push(proc);
        while (!m_stack.empty()) {
            ACT& top = m_stack.back();
            const PROC& pr = m_p.procs[top.proc];
            if (top.pc >= pr.count) {
                pop();
                continue;
            }
            const STMT& s = m_p.stmts[pr.first + top.pc++];
            exec(s);
        }
    }

private:
    // The activation owns frame while it is on m_stack; on pop the frame goes back to its
    // procedure's pool.
    struct ACT {
        uint32_t proc;
        uint32_t pc;
        FRAME* frame;
    };

    void account(uint64_t bytes, uint64_t line, const char* what) { m_budget.charge(bytes, line, what); }

    // A scan's or a padding's buffer of at least n elements: what it grows by is charged before
    // it is made.
    template <class T>
    void room(std::vector<T>& v, size_t n) {
        // Only growth past the current capacity is charged, so a buffer already large enough costs
        // nothing on later scans.
        if (n > v.capacity()) {
            account(static_cast<uint64_t>(n - v.capacity()) * sizeof(T), m_line, BUFFERS);
            v.reserve(n);
        }
    }

    // Scalars start at 0 and arrays are zeroed; a Boolean array takes words_for(size) words.
    static void make_store(STORE& st, const VARINFO& v) {
        st.type = v.type;
        st.size = v.size;
        st.scalar = 0;
        if (v.type == V_BOOL_ARRAY) st.bits.assign(words_for(v.size), 0);
        else if (v.type == V_INT_ARRAY) st.ints.reset(new int32_t[v.size]());
    }

    // A pooled frame from an earlier call of the same procedure is reused after its stores are
    // zeroed and its loops cleared, so frame_bytes is charged only when no frame is free.
    // Recursion keeps one frame per call in progress, and the depth is capped at MAX_CALL_DEPTH.
    void push(uint32_t proc) {
        PROC& pr = m_p.procs[proc];
        if (m_stack.size() >= MAX_CALL_DEPTH)
            fail(m_line, "CALL of " + pr.name + ": more than " + std::to_string(MAX_CALL_DEPTH) + " calls in progress");
        std::unique_ptr<FRAME> f;
        if (!pr.pool.empty()) {
            f = std::move(pr.pool.back());
            pr.pool.pop_back();
            for (size_t i = 0; i < pr.locals_count; ++i) {
                STORE& st = f->stores[i];
                st.scalar = 0;
                std::fill(st.bits.begin(), st.bits.end(), 0);
                if (st.ints) std::fill(st.ints.get(), st.ints.get() + st.size, 0);
            }
            for (LOOP& l : f->loops) l.active = false;
        } else {
            account(pr.frame_bytes, m_line, VARIABLES);
            f = std::make_unique<FRAME>();
            f->stores.resize(pr.locals_count);
            for (size_t i = 0; i < pr.locals_count; ++i) make_store(f->stores[i], m_p.locals[pr.locals_first + i]);
            f->loops.resize(pr.loops);
        }
        m_stack.push_back(ACT{proc, 0, f.release()});
    }

    void pop() {
        ACT a = m_stack.back();
        m_stack.pop_back();
        m_p.procs[a.proc].pool.emplace_back(a.frame);
    }

    STORE& store(VREF v) {
        // A VREF tagged LOCAL indexes the top activation's frame; an untagged one indexes the
        // globals.
        if (v & LOCAL) return m_stack.back().frame->stores[v & ~LOCAL];
        return m_globals[v];
    }

    std::string name_of(VREF v) const {
        if (v & LOCAL) return std::string(m_p.locals[m_p.procs[m_stack.back().proc].locals_first + (v & ~LOCAL)].name);
        return std::string(m_p.globals[v].name);
    }

    // ----- scalars

    int32_t checked(int64_t v) const {
        // Arithmetic is done in 64 bits and narrowed here, so a result outside the 32-bit range
        // fails instead of wrapping.
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            fail(m_line, "integer overflow (" + std::to_string(v) + ")");
        return static_cast<int32_t>(v);
    }

    uint64_t index(VREF var, uint32_t expr, uint64_t size) {
        const int32_t i = eval(expr);
        // The index must satisfy 0 <= i < size; the message shows the valid range.
        if (i < 0 || static_cast<uint64_t>(i) >= size)
            fail(m_line, "index " + std::to_string(i) + " outside " + name_of(var) + "[0.." + std::to_string(size - 1) + "]");
        return static_cast<uint64_t>(i);
    }

    // Unary operators return directly, and binary ones evaluate the left operand before the right.
    // Negation goes through 64 bits so that negating the least int32 is caught; the product of two
    // int32 values always fits in int64 before the check.
    int32_t eval(uint32_t x) {
        const EXPR& e = m_p.exprs[x];
        switch (e.op) {
        case E_NUM: return static_cast<int32_t>(e.v);
        case E_SCALAR: return store(e.v).scalar;
        case E_INT_ELEM: {
            STORE& st = store(e.v);
            return st.ints[index(e.v, e.a, st.size)];
        }
        case E_BOOL_ELEM: {
            STORE& st = store(e.v);
            return get_bit(st.bits.data(), index(e.v, e.a, st.size)) ? 1 : 0;
        }
        case E_NEG: return checked(-static_cast<int64_t>(eval(e.a)));
        case E_NOT: return eval(e.a) == 0 ? 1 : 0;
        case E_BNOT: return ~eval(e.a);
        default: break;
        }
        const int64_t a = eval(e.a);
        const int64_t b = eval(e.b);
        switch (e.op) {
        case E_ADD: return checked(a + b);
        case E_SUB: return checked(a - b);
        case E_MUL: return checked(a * b);
        case E_DIV:
            if (b == 0) fail(m_line, "division by zero");
            // The least int32 divided by -1 gives 2147483648, which checked rejects.
            return checked(a / b);
        case E_MOD:
            if (b == 0) fail(m_line, "division by zero in %");
            return checked(a % b);
        case E_AND: return static_cast<int32_t>(a & b);
        case E_OR: return static_cast<int32_t>(a | b);
        case E_XOR: return static_cast<int32_t>(a ^ b);
        case E_SHL:
        case E_SHR: {
            // Shift counts outside 0..31 fail. << wraps in 32 bits without an overflow check. >>
            // of a negative value fills with ones: for -8 >> 1, ~u is 7, 7 >> 1 is 3, and ~3 is
            // -4.
            if (b < 0 || b > 31) fail(m_line, "shift by " + std::to_string(b) + " (0 to 31)");
            const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(a));
            if (e.op == E_SHL) return static_cast<int32_t>(u << b);
            return a < 0 ? static_cast<int32_t>(~(~u >> b)) : static_cast<int32_t>(u >> b);
        }
        // Comparisons and logical operators give 0 or 1; && and || have evaluated both operands
        // already.
        case E_LT: return a < b;
        case E_GT: return a > b;
        case E_LE: return a <= b;
        case E_GE: return a >= b;
        case E_EQ: return a == b;
        case E_NE: return a != b;
        case E_LAND: return a != 0 && b != 0;
        case E_LOR: return a != 0 || b != 0;
        default: fail(m_line, "internal: an array value as an integer");
        }
    }

    // ----- Boolean-array values

    BITVAL bits_of(uint32_t x) {
        const EXPR& e = m_p.exprs[x];
        BITVAL v;
        // A constant's view starts at bit 0, with its significant bits as its width; an array
        // gives its whole size, or a slice's start, width and direction.
        if (e.op == E_CONST) {
            v.constant = true;
            if (e.v & SMALL) {
                v.w = &m_p.small_consts[e.v & ~SMALL];
                v.width = significant(*v.w);
            } else {
                v.w = m_p.consts[e.v].words.data();
                v.width = m_p.consts[e.v].sig;
            }
            return v;
        }
        STORE& st = store(e.v);
        v.w = st.bits.data();
        v.owner = &st;
        if (e.op == E_WHOLE) {
            v.width = st.size;
            return v;
        }
        slice(e.v, st, e.a, e.b, v.start, v.width, v.reversed);
        return v;
    }

    // The first bound is the value's top bit and the second its bit 0. a[7..4] starts at 4 with
    // width 4 and bit k at 4 + k; a[4..7] starts at 7, reversed, with bit k at 7 - k. Both bounds
    // must lie inside the array.
    void slice(VREF var, const STORE& st, uint32_t hi, uint32_t lo, uint64_t& start, uint64_t& width, bool& reversed) {
        const int32_t x = eval(hi);
        const int32_t y = eval(lo);
        const int64_t last = static_cast<int64_t>(st.size) - 1;
        if (x < 0 || y < 0 || x > last || y > last)
            fail(m_line, "slice [" + std::to_string(x) + ".." + std::to_string(y) + "] outside " + name_of(var) + "[" +
                             std::to_string(last) + "..0]");
        start = static_cast<uint64_t>(y);
        reversed = x < y;
        width = static_cast<uint64_t>(reversed ? y - x : x - y) + 1;
    }

    static bool value_bit(const BITVAL& v, uint64_t k) {
        // A constant reads as zero past its width, so it zero-extends to any length.
        if (v.constant) return k < v.width && get_bit(v.w, k);
        return get_bit(v.w, v.reversed ? v.start - k : v.start + k);
    }

    // The low `n` bits of a value into dst from bit `at`; a value of fewer bits is an error, and
    // a constant with a set bit at or past n too.
    void read_bits(const BITVAL& v, uint64_t n, uint64_t* dst, uint64_t at, const char* what) {
        if (v.constant) {
            if (v.width > n)
                fail(m_line, std::string("the ") + what + " constant is wider than " + std::to_string(n) + " bits");
            copy_bits(dst, at, v.w, 0, v.width);
            fill_bits(dst, at + v.width, n - v.width, false);
            return;
        }
        if (v.width < n)
            fail(m_line, std::string("the ") + what + " has " + std::to_string(v.width) + " bits, fewer than " +
                             std::to_string(n));
        // A forward view is copied as a block; a reversed one is copied bit by bit, downward from
        // start.
        if (!v.reversed) {
            copy_bits(dst, at, v.w, v.start, n);
        } else {
            for (uint64_t k = 0; k < n; ++k) put_bit(dst, at + k, get_bit(v.w, v.start - k));
        }
    }

    struct DEST {
        STORE* st;
        uint64_t start, width;
        bool reversed;
    };

    DEST dest_of(const LVAL& l) {
        STORE& st = store(l.var);
        // Without a slice, the whole array is the destination, from bit 0 forward.
        DEST d{&st, 0, st.size, false};
        if (l.kind == L_SLICE) slice(l.var, st, l.hi, l.lo, d.start, d.width, d.reversed);
        return d;
    }

    // n bits from src (bit 0 first) into the low n bits of a destination.
    static void write_dest(const DEST& d, const uint64_t* src, uint64_t n) {
        if (!d.reversed) {
            copy_bits(d.st->bits.data(), d.start, src, 0, n);
        } else {
            for (uint64_t k = 0; k < n; ++k) put_bit(d.st->bits.data(), d.start - k, get_bit(src, k));
        }
    }

    // A constant may be narrower than the destination and is then zero-extended, but it may not
    // have more significant bits than the destination. An array value must match the width
    // exactly. Example: $F into a[7..0] writes 00001111, while an 8-bit array into a[3..0] fails.
    void assign_bits(const DEST& d, const BITVAL& v) {
        if (v.constant) {
            if (v.width > d.width)
                fail(m_line, "a constant of " + std::to_string(v.width) + " significant bits into " +
                                 std::to_string(d.width) + " bits");
            if (!d.reversed) {
                copy_bits(d.st->bits.data(), d.start, v.w, 0, v.width);
                fill_bits(d.st->bits.data(), d.start + v.width, d.width - v.width, false);
            } else {
                for (uint64_t k = 0; k < d.width; ++k) put_bit(d.st->bits.data(), d.start - k, value_bit(v, k));
            }
            return;
        }
        if (v.width != d.width)
            fail(m_line, "an array value of " + std::to_string(v.width) + " bits assigned to " + std::to_string(d.width) +
                             " bits");
        // A copy within one array, or through a reversed view on either side, goes through m_tmp,
        // so no source bit is overwritten before it is read.
        if (v.owner == d.st || v.reversed || d.reversed) {
            room(m_tmp, words_for(v.width));
            m_tmp.assign(words_for(v.width), 0);
            read_bits(v, v.width, m_tmp.data(), 0, "value");
            write_dest(d, m_tmp.data(), v.width);
            return;
        }
        copy_bits(d.st->bits.data(), d.start, v.w, v.start, v.width);
    }

    void set_scalar(STORE& st, VTYPE type, int32_t v, VREF var) {
        // A BOOLEAN scalar takes only 0 or 1; other scalar types take any int32.
        if (type == V_BOOL && v != 0 && v != 1)
            fail(m_line, "the BOOLEAN " + name_of(var) + " takes 0 or 1, not " + std::to_string(v));
        st.scalar = v;
    }

    // Element `i` of the array `l` names, its index checked.
    void set_element(STORE& st, const LVAL& l, uint64_t i, int32_t value) {
        if (l.type == V_INT_ARRAY) {
            st.ints[i] = value;
            return;
        }
        if (value != 0 && value != 1)
            fail(m_line, "the BOOLEAN " + name_of(l.var) + "[" + std::to_string(i) + "] takes 0 or 1, not " +
                             std::to_string(value));
        put_bit(st.bits.data(), i, value != 0);
    }

    void assign_scalar(const LVAL& l, int32_t value) {
        STORE& st = store(l.var);
        if (l.kind == L_SCALAR) {
            set_scalar(st, l.type, value, l.var);
            return;
        }
        set_element(st, l, index(l.var, l.hi, st.size), value);
    }

    void let(const STMT& s) {
        const LVAL& l = m_p.lvals[s.x];
        // For slice and whole-array targets, the destination's slice bounds are evaluated before
        // the value.
        if (l.kind == L_SLICE || l.kind == L_WHOLE) {
            const DEST d = dest_of(l);
            assign_bits(d, bits_of(s.a));
            return;
        }
        if (l.kind == L_ELEM) {
            // The index first, then the value, as written.
            STORE& st = store(l.var);
            const uint64_t i = index(l.var, l.hi, st.size);
            set_element(st, l, i, eval(s.a));
            return;
        }
        const int32_t value = eval(s.a);
        set_scalar(store(l.var), l.type, value, l.var);
    }

    // With `once` false, this re-initialises a variable each time its declaration runs in a
    // procedure. An integer array without a list is zeroed; otherwise element i takes the i-th
    // expression from lists[s.x]. A scalar takes its initial value, or 0 when there is none.
    void declare(const STMT& s, bool once) {
        STORE& st = store(s.b);
        if (st.type == V_INT_ARRAY) {
            if (s.x == NONE) std::fill(st.ints.get(), st.ints.get() + st.size, 0);
            else
                for (size_t i = 0; i < st.size; ++i) st.ints[i] = eval(m_p.lists[s.x + i]);
            return;
        }
        if (st.type == V_BOOL_ARRAY) {
            if (s.a == NONE) {
                std::fill(st.bits.begin(), st.bits.end(), 0);
                return;
            }
            const EXPR& e = m_p.exprs[s.a];
            if (once && e.op == E_CONST && !(e.v & SMALL)) {
                // A DATA block's constant is read once: its words become the array's (no second copy
                // of a large image).
                BITCONST& c = m_p.consts[e.v];
                if (c.sig > st.size)
                    fail(m_line, "a constant of " + std::to_string(c.sig) + " significant bits into " +
                                     std::to_string(st.size) + " bits");
                // Only words beyond the constant's capacity are charged, and the constant's own
                // charge is not released, since charged is reset to 0. resize zero-pads the words
                // to the array's size, and the constant is left empty with sig 0.
                const size_t words = words_for(st.size);
                if (words > c.words.capacity())
                    account(static_cast<uint64_t>(words - c.words.capacity()) * 8, m_line, VARIABLES);
                c.words.resize(words, 0);
                st.bits.swap(c.words);
                c.words.clear();
                c.words.shrink_to_fit();
                c.sig = 0;
                c.charged = 0;
                return;
            }
            assign_bits(DEST{&st, 0, st.size, false}, bits_of(s.a));
            return;
        }
        const int32_t v = s.a == NONE ? 0 : eval(s.a);
        set_scalar(st, st.type, v, s.b);
    }

    // ----- statements

    void exec(const STMT& s) {
        // The statement count rises before the limit check; a limit of 0 means no limit.
        m_line = s.line();
        if (++m_r.statements > m_max_statements && m_max_statements != 0)
            fail(m_line, "more than " + std::to_string(m_max_statements) + " statements executed");
        switch (s.op) {
        case S_NOP: return;
        case S_LET: let(s); return;
        case S_DECL: declare(s, false); return;
        case S_IF:
            // IF runs a single inner statement through exec, so that statement counts on its own.
            if (eval(s.a) != 0) exec(m_p.inner[s.b]);
            return;
        case S_FOR: {
            const FOR_INFO& f = m_p.fors[s.x];
            const int32_t start = eval(f.start);
            const int32_t end = eval(f.end);
            const int32_t step = f.step == NONE ? 1 : eval(f.step);
            if (step == 0) fail(m_line, "FOR with STEP 0");
            STORE& v = store(f.var);
            v.scalar = start;
            LOOP& l = m_stack.back().frame->loops[f.slot];
            l.end = end;
            l.step = step;
            l.active = true;
            if (step > 0 ? start > end : start < end) {
                l.active = false;
                m_stack.back().pc = f.next + 1;
            }
            return;
        }
        case S_NEXT: {
            const FOR_INFO& f = m_p.fors[s.x];
            LOOP& l = m_stack.back().frame->loops[f.slot];
            if (!l.active) fail(m_line, "NEXT " + name_of(f.var) + " without its FOR");
            STORE& v = store(f.var);
            v.scalar = checked(static_cast<int64_t>(v.scalar) + l.step);
            if (l.step > 0 ? v.scalar > l.end : v.scalar < l.end) {
                l.active = false;
                return;
            }
            m_stack.back().pc = f.at + 1;
            return;
        }
        case S_GOTO: {
            // Leaving loops by GOTO ends them; entering one does not start it.
            for (uint32_t k = 0; k < s.b; ++k) m_stack.back().frame->loops[m_p.lists[s.x + k]].active = false;
            // s.a is a statement index within the current procedure; the loops ended are the s.b
            // slots listed from lists[s.x].
            m_stack.back().pc = s.a;
            return;
        }
        case S_CALL: push(s.a); return;
        case S_PRINT: print(s); return;
        case S_WAIT: wait(s); return;
        case S_SCAN: scan(m_p.scans[s.x]); return;
        case S_PAD: pad(s); return;
        case S_EXIT: throw EXIT_NOW{eval(s.a)};
        }
    }

    void print(const STMT& s) {
        std::string line;
        for (uint32_t k = 0; k < s.b; ++k) {
            const PRINT_ITEM& item = m_p.prints[s.a + k];
            // A literal item is a slice of the program text; an expression item prints in decimal.
            if (item.expr == NONE) line.append(m_p.text, item.pos, item.len);
            else line += std::to_string(eval(item.expr));
        }
        // A host that takes the lines as they come is not kept waiting for them in memory; without
        // one they are kept, and count with the variables.
        if (m_sink) {
            m_sink(line);
            return;
        }
        account(sizeof(std::string) + line.size(), m_line, KEPT_LINES);
        m_r.printed.push_back(std::move(line));
    }

    void wait(const STMT& s) {
        uint64_t cycles = 0;
        if (s.a != NONE) {
            const int32_t c = eval(s.a);
            if (c < 0) fail(m_line, "WAIT of " + std::to_string(c) + " CYCLES");
            cycles = static_cast<uint64_t>(c);
        }
        if (s.b != NONE) {
            const int32_t us = eval(s.b);
            if (us < 0) fail(m_line, "WAIT of " + std::to_string(us) + " USEC");
            // Microseconds become TCK cycles, rounded up: 10 us at 1000000 Hz is 10 cycles, and 1
            // us at 1500000 Hz is 2. With both CYCLES and USEC, the larger count is waited; with
            // neither, zero.
            const uint64_t timed = (static_cast<uint64_t>(us) * m_tck + 999999) / 1000000;
            cycles = std::max(cycles, timed);
        }
        m_chain.run_test_idle(cycles);
    }

    struct PAD {
        uint64_t count = 0;
        std::vector<uint64_t> bits;
    };

    // The padding is built in m_tmp and then copied to the pad's own vector. Without data, IR
    // padding (slots 0 and 1) is all ones and DR padding (slots 2 and 3) all zeros. With data,
    // read_bits rejects an array of too few bits or a constant that is too wide.
    void pad(const STMT& s) {
        const int32_t n = eval(s.a);
        if (n < 0) fail(m_line, "padding of " + std::to_string(n) + " bits");
        PAD& p = m_pad[s.x];
        room(m_tmp, words_for(static_cast<uint64_t>(n)));
        m_tmp.assign(words_for(static_cast<uint64_t>(n)), 0);
        if (s.b != NONE) read_bits(bits_of(s.b), static_cast<uint64_t>(n), m_tmp.data(), 0, "padding");
        else fill_bits(m_tmp.data(), 0, static_cast<uint64_t>(n), s.x == 0 || s.x == 1);
        room(p.bits, m_tmp.size());
        p.count = static_cast<uint64_t>(n);
        p.bits.assign(m_tmp.begin(), m_tmp.end());
    }

    // The stream runs, low bit first: pre padding, then the n data bits, then post padding. A
    // length below 1 or a total past 32 bits fails. The chain's output is kept only when a capture
    // or a compare asks for it.
    void scan(const SCAN& sc) {
        const int32_t len = eval(sc.length);
        if (len < 1) fail(m_line, std::string(sc.ir ? "IRSCAN" : "DRSCAN") + " of " + std::to_string(len) + " bits");
        const uint64_t n = static_cast<uint64_t>(len);
        const PAD& pre = m_pad[sc.ir ? 0 : 2];
        const PAD& post = m_pad[sc.ir ? 1 : 3];
        const uint64_t total = pre.count + n + post.count;
        if (total > UINT32_MAX) fail(m_line, "a scan of " + std::to_string(total) + " bits");
        const bool want = sc.capture != NONE || sc.result != NONE;
        const size_t bytes = static_cast<size_t>((total + 7) / 8);
        const BITVAL data = bits_of(sc.data);
        // An array's width is checked here; a constant's is checked by read_bits.
        if (!data.constant && data.width < n)
            fail(m_line, "the data has " + std::to_string(data.width) + " bits, fewer than " + std::to_string(n));
        const uint8_t* stream = nullptr;
        uint8_t saved = 0;
        uint8_t* last = nullptr;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (total == n && !data.constant && !data.reversed && data.start % 8 == 0) {
            // A whole stream that starts on a byte of an array (the blocks of an image) is shifted
            // from the array itself; the bits past it in its last byte are cleared meanwhile, so
            // the chain sees the stream a copy would have given.
            uint8_t* const at = reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(data.w)) + data.start / 8;
            stream = at;
            // Example: n 13 clears the top three bits of the byte holding stream bits 8 to 12. The
            // byte is restored right after the shift, before any failure is reported.
            if (n % 8 != 0) {
                last = at + n / 8;
                saved = *last;
                *last = static_cast<uint8_t>(saved & ((1u << (n % 8)) - 1));
            }
        }
#endif
        // Otherwise the stream is assembled in m_tdi. On a little-endian host the words' memory is
        // already the byte stream; elsewhere it is converted byte by byte.
        if (!stream) {
            room(m_tdi, words_for(total) + 1);
            m_tdi.assign(words_for(total) + 1, 0);
            copy_bits(m_tdi.data(), 0, pre.bits.data(), 0, pre.count);
            read_bits(data, n, m_tdi.data(), pre.count, "data");
            copy_bits(m_tdi.data(), pre.count + n, post.bits.data(), 0, post.count);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            stream = reinterpret_cast<const uint8_t*>(m_tdi.data());
#else
            room(m_bytes, bytes);
            m_bytes.resize(bytes);
            to_bytes(m_tdi.data(), m_bytes.data(), bytes);
            stream = m_bytes.data();
#endif
        }
        if (want) {
            room(m_out_bytes, bytes);
            room(m_out, words_for(total) + 1);
            m_out_bytes.assign(bytes, 0);
        }
        const bool shifted = m_chain.shift(sc.ir, stream, static_cast<uint32_t>(total), want ? m_out_bytes.data() : nullptr);
        if (last) *last = saved;
        if (!shifted) fail(m_line, "the chain cannot shift");
        if (!want) return;
        m_out.assign(words_for(total) + 1, 0);
        from_bytes(m_out_bytes.data(), m_out.data(), bytes);
        // The data's own bits, from bit 0.
        room(m_captured, words_for(n) + 1);
        m_captured.assign(words_for(n) + 1, 0);
        // Only the bits that lined up with the data, after the pre padding, go on to capture and
        // compare.
        copy_bits(m_captured.data(), 0, m_out.data(), pre.count, n);
        if (sc.capture != NONE) {
            const DEST d = dest_of(m_p.lvals[sc.capture]);
            // The capture target may be wider than n; only its low n bits change.
            if (d.width < n)
                fail(m_line, "the capture array has " + std::to_string(d.width) + " bits, fewer than " + std::to_string(n));
            write_dest(d, m_captured.data(), n);
        }
        if (sc.result != NONE) {
            room(m_expected, words_for(n) + 1);
            room(m_mask, words_for(n) + 1);
            m_expected.assign(words_for(n) + 1, 0);
            m_mask.assign(words_for(n) + 1, 0);
            read_bits(bits_of(sc.expected), n, m_expected.data(), 0, "expected data");
            read_bits(bits_of(sc.mask), n, m_mask.data(), 0, "mask");
            bool same = true;
            // Compares a word at a time and stops at the first difference under the mask. Bits of
            // the last word past n are masked off, and a mask bit of 0 ignores that bit.
            for (size_t w = 0; w < words_for(n) && same; ++w) {
                const uint64_t m = w + 1 == words_for(n) ? sim_low_mask(n - w * 64) : ~uint64_t{0};
                same = ((m_captured[w] ^ m_expected[w]) & m_mask[w] & m) == 0;
            }
            assign_scalar(m_p.lvals[sc.result], same ? 1 : 0);
        }
    }

    static void to_bytes(const uint64_t* w, uint8_t* b, size_t bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(b, w, bytes);
#else
        // Byte i comes from word i / 8, low byte first, giving the same layout memcpy gives on a
        // little-endian host.
        for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
#endif
    }
    static void from_bytes(const uint8_t* b, uint64_t* w, size_t bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(w, b, bytes);
#else
        // OR-ing needs w zeroed beforehand, which scan does with assign.
        for (size_t i = 0; i < bytes; ++i) w[i / 8] |= static_cast<uint64_t>(b[i]) << (8 * (i % 8));
#endif
    }

    PROGRAM& m_p;
    SIM_CHAIN& m_chain;
    uint32_t m_tck;
    SIM_JAM_RESULT& m_r;
    // Refers to the caller's function; when it is empty, printed lines are kept in the result.
    const std::function<void(const std::string&)>& m_sink;
    BUDGET& m_budget;
    uint64_t m_max_statements;
    // Line of the statement being run, used in messages and budget charges.
    uint64_t m_line = 0;
    std::vector<STORE> m_globals;
    std::vector<ACT> m_stack;
    PAD m_pad[4];
    // Scratch buffers reused across statements; room charges only their growth.
    std::vector<uint64_t> m_tmp, m_tdi, m_out, m_captured, m_expected, m_mask;
    std::vector<uint8_t> m_bytes, m_out_bytes;

public:
    // Returns every frame still on the stack to its pool, including when a failure or an EXIT
    // unwinds the run.
    ~RUN() {
        while (!m_stack.empty()) pop();
    }
};

}  // namespace

// An option 0 item always runs. An option 1 item runs only when the enabled map names it true, and
// any other option runs unless the map names it false. An EXIT, in DATA or in any procedure, stops
// everything and sets exit_code; other exceptions pass to the caller.
void run_action(PROGRAM& program, const ACTION& action, const std::map<std::string, bool>& enabled, SIM_CHAIN& chain,
                uint32_t tck_hz, SIM_JAM_RESULT& result, const std::function<void(const std::string&)>& print,
                BUDGET& budget, uint64_t max_statements) {
    RUN run(program, chain, tck_hz, result, print, budget, max_statements);
    try {
        run.init_data();
        for (size_t i = 0; i < action.items.size(); ++i) {
            const std::string& name = action.names[i].first;
            bool go = action.items[i].option != 1;
            const auto it = enabled.find(name);
            if (action.items[i].option != 0 && it != enabled.end()) go = it->second;
            if (go) run.run_proc(action.items[i].proc);
        }
    } catch (const EXIT_NOW& e) {
        result.exit_code = e.code;
    }
}

}  // namespace sim_jam
