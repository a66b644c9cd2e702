/*
 * Tests how the PGM API's flow-control calls (loop_state, if_state_call, if_state_call_multi,
 * if_state_assign, call_proc) run named procedures, by sending them into an algorithm that records
 * every procedure call. FlowAlgo stores each call's name, parameter pointers and the first dword
 * of each parameter at call time, then answers through a replaceable `body` lambda. PgmFlow builds
 * one element, the algorithm and its API object in SetUp and frees them in reverse order in
 * TearDown. Each test sets `body`, clears `calls`, calls the API and compares the recorded lists
 * with its table, while EXPECT_INTERNAL_ERROR checks refused arguments by the text of the failed
 * condition.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_api_pgm.h"
#include "tarvik_element.h"
#include "tarvik_param.h"
#include "tarvik_test.h"

namespace {

// An algorithm whose procedures note each call (name and the dword or bool values of the list)
// and answer through `body`.
class FlowAlgo : public TARVIK {
public:
    // The API object is created against this algorithm, so the procedures it runs arrive in
    // do_func below.
    explicit FlowAlgo(std::vector<TARVIK_ELEMENT*>* elements) : TARVIK(elements, 0, nullptr) {
        m_api = create_api_object(TARVIK_API_TYPE_PGM, this, nullptr, nullptr, 0, nullptr);
    }
    TARVIK_API* api() { return m_api; }

    // `params` keeps the pointers so tests can check identity, such as the done flag at position
    // 1. `values` keeps a copy because the loop counter is overwritten on every pass.
    struct CALL {
        std::string name;
        std::vector<TARVIK_PARAM*> params;
        std::vector<u32> values;
    };
    std::vector<CALL> calls;
    // The default answer is success. Tests that capture loop locals by reference must replace it
    // before those locals end.
    std::function<bool(const std::vector<TARVIK_PARAM*>&)> body = [](const std::vector<TARVIK_PARAM*>&) {
        return true;
    };

    // The values are read before `body` runs, so they show what the procedure was given. For
    // example, in the case where the procedure sets the done flag, pass 1 still records {1, 0, 7,
    // 8}.
    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override {
        CALL call{name, params, {}};
        for (TARVIK_PARAM* p : params) call.values.push_back(p->get_dword(0));
        calls.push_back(call);
        return body(params);
    }
    // The lifecycle hooks do nothing, so only the API calls under test touch the algorithm.
    bool execute() override { return true; }
    bool init() override { return true; }
    void terminate(bool) override {}
};

class PgmFlow : public tarvik_test::TarvikTest {
protected:
    // The element must be in `elements` before FlowAlgo is built, because the algorithm takes a
    // pointer to that vector.
    void SetUp() override {
        TarvikTest::SetUp();
        elements.push_back(new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 0, TARVIK_JTAG_INFO(10, 1, 0xFFFFFFFF), 0, 0, nullptr));
        algo.reset(new FlowAlgo(&elements));
        api = algo->api();
    }
    // The algorithm goes first because it holds a pointer to `elements`. The elements are raw
    // pointers owned by the vector.
    void TearDown() override {
        algo.reset();
        for (TARVIK_ELEMENT* e : elements) delete e;
        TarvikTest::TearDown();
    }
    // Both helpers allocate through `algo`, so they can only be used after SetUp.
    TARVIK_PARAM* dword(u32 value) { return TARVIK_PARAM::alloc_dword(algo.get(), value, false, ""); }
    TARVIK_PARAM* boolean(bool value) { return TARVIK_PARAM::alloc_bool(algo.get(), value, false, ""); }

    std::vector<TARVIK_ELEMENT*> elements;
    std::unique_ptr<FlowAlgo> algo;
    TARVIK_API* api = nullptr;
};

TEST_F(PgmFlow, LoopState) {
    const struct {
        const char* what;
        // The counter starts at `start` and steps by `step` while it is below `end`. For example,
        // 0, 6 and 2 give passes 0, 2 and 4, while 5..5 and 6..5 give no pass.
        u32 start, end, step;
        // With the flag, each list becomes the counter, then the done flag, then the source list.
        bool with_done;
        // 0xFFFFFFFF leaves the source list alone. Index 1 also writes the counter into that slot,
        // so 10..12 records {10, 7, 10}.
        u32 index;
        // The procedure's answer to pass n (from 0): false stops, `set_done` sets the flag.
        int fail_at, done_at;
        std::vector<std::vector<u32>> lists;  // values of each call's list
        // This is what loop_state returns. It is false only when a pass fails.
        bool outcome;
    } cases[] = {
        {"empty range", 5, 5, 1, false, 0xFFFFFFFF, -1, -1, {}, true},
        {"start after end", 6, 5, 1, false, 0xFFFFFFFF, -1, -1, {}, true},
        {"three passes", 0, 6, 2, false, 0xFFFFFFFF, -1, -1, {{0, 7, 8}, {2, 7, 8}, {4, 7, 8}}, true},
        {"the counter also at index 1", 10, 12, 1, false, 1, -1, -1, {{10, 7, 10}, {11, 7, 11}}, true},
        {"the done flag goes in front of the list", 0, 2, 1, true, 0xFFFFFFFF, -1, -1, {{0, 0, 7, 8}, {1, 0, 7, 8}},
         true},
        {"the procedure sets the done flag", 0, 9, 1, true, 0xFFFFFFFF, -1, 1, {{0, 0, 7, 8}, {1, 0, 7, 8}}, true},
        {"the procedure fails", 0, 9, 1, false, 0xFFFFFFFF, 1, -1, {{0, 7, 8}, {1, 7, 8}}, false},
        {"an end at the top of the range does not wrap", 0xFFFFFFFE, 0xFFFFFFFF, 2, false, 0xFFFFFFFF, -1, -1,
         {{0xFFFFFFFE, 7, 8}}, true},
    };
    // Each case runs twice, once returning the result directly and once writing it into a
    // capture_result parameter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        algo->calls.clear();
        int pass = 0;
        // `done` is dereferenced only when `done_at` is reached, and only cases with the flag set
        // `done_at`.
        TARVIK_PARAM* done = c.with_done ? boolean(false) : nullptr;
        algo->body = [&](const std::vector<TARVIK_PARAM*>&) {
            const int n = pass++;
            if (n == c.done_at) done->set_bool(true);
            return n != c.fail_at;
        };
        TARVIK_PARAM* a = dword(7);
        TARVIK_PARAM* b = dword(8);
        // Each source parameter has one null destination. In the last case, 0xFFFFFFFE + 2 would
        // wrap to 0, but only one pass is recorded.
        EXPECT_EQ(api->loop_state(dword(c.start), dword(c.end), dword(c.step), "P", {nullptr, nullptr}, {a, b}, c.index,
                                  0, done),
                  c.outcome);
        std::vector<std::vector<u32>> lists;
        for (const auto& call : algo->calls) {
            EXPECT_EQ(call.name, "P");
            // The count is the counter, plus the optional flag, plus `a` and `b`.
            EXPECT_EQ(call.params.size(), c.with_done ? 4u : 3u);
            if (c.with_done) {
                EXPECT_EQ(call.params[1], done);
            }
            lists.push_back(call.values);
        }
        // The values as each pass saw them (the done flag reads 0 while the loop runs).
        EXPECT_EQ(lists, c.lists);
        // Into a capture_result instead.
        TARVIK_PARAM* outcome = boolean(!c.outcome);
        // Resetting `pass` and the flag makes the second run get the same answers.
        pass = 0;
        if (done) done->set_bool(false);
        // With a capture parameter, the call succeeds even when a pass fails. `outcome` starts at
        // the opposite value, so the write is visible.
        EXPECT_TRUE(api->loop_state(dword(c.start), dword(c.end), dword(c.step), "P", {nullptr, nullptr}, {a, b},
                                    c.index, 0, done, outcome));
        EXPECT_EQ(outcome->get_bool(), c.outcome);
    }
    // A zero step, destination and source lists of different lengths, and an index past the list
    // are each refused.
    EXPECT_INTERNAL_ERROR(api->loop_state(dword(0), dword(1), dword(0), "P", {}, {}, 0xFFFFFFFF), "increment != 0");
    EXPECT_INTERNAL_ERROR(api->loop_state(dword(0), dword(1), dword(1), "P", {nullptr}, {}, 0xFFFFFFFF),
                          "d_pl.size() == s_pl.size()");
    EXPECT_INTERNAL_ERROR(api->loop_state(dword(0), dword(1), dword(1), "P", {}, {}, 3), "pl.size()");

    // The counter also goes into the first 32 bits of a bit array (a data word the loop steps
    // through); an array too short to hold it is refused.
    algo->calls.clear();
    // The earlier lambda captured locals of the finished loop, so it is replaced here.
    algo->body = [](const std::vector<TARVIK_PARAM*>&) { return true; };
    // The 34-bit array is all ones, so after the counter fills the low 32 bits, the upper dword
    // still reads 3.
    const u8 ones[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0x03};
    TARVIK_PARAM* word = TARVIK_PARAM::alloc_bool_array(algo.get(), 34, ones, true);
    // 0x100..0x300 by 0x100 gives two passes, 0x100 and 0x200. The array at index 1 takes the
    // counter each time.
    EXPECT_TRUE(api->loop_state(dword(0x100), dword(0x300), dword(0x100), "P", {nullptr, nullptr}, {dword(7), word}, 1,
                                0, nullptr));
    ASSERT_EQ(algo->calls.size(), 2u);
    EXPECT_EQ(algo->calls[0].values, (std::vector<u32>{0x100, 7, 0x100}));
    EXPECT_EQ(algo->calls[1].values, (std::vector<u32>{0x200, 7, 0x200}));
    EXPECT_EQ(word->get_dword(1), 3u);  // bits 32 and 33 untouched
    // With only 16 bits, there is no room for the 32-bit counter.
    TARVIK_PARAM* short_word = TARVIK_PARAM::alloc_bool_array(algo.get(), 16, ones, true);
    EXPECT_INTERNAL_ERROR(api->loop_state(dword(0), dword(1), dword(1), "P", {nullptr, nullptr},
                                          {dword(7), short_word}, 1, 0, nullptr),
                          "m_n_bits >= 32");
}

TEST_F(PgmFlow, Conditions) {
    TARVIK_PARAM* five = dword(5);
    TARVIK_PARAM* six = dword(6);
    // Only the masked bits are compared. Under 0xFFFFFFFC both 5 and 6 become 4 and count as
    // equal, while under 0x1 they differ.
    TARVIK_PARAM* low_bits = dword(0x1);  // 5 and 6 differ in bit 0
    TARVIK_PARAM* high_bits = dword(0xFFFFFFFC);
    TARVIK_PARAM* yes = boolean(true);
    TARVIK_PARAM* no = boolean(false);
    const struct {
        const char* what;
        TARVIK_PARAM* p1;
        TARVIK_PARAM* p2;
        TARVIK_PARAM* mask;
        std::string name_true, name_false;
        std::string called;
        // `result` is the API's return. It follows `answer` when a branch runs and is true when
        // the chosen branch has no name.
        bool answer;   // the procedure's result
        bool result;
    } cases[] = {
        {"equal dwords, true branch", five, five, nullptr, "T", "F", "T", false, false},
        {"unequal dwords, false branch", five, six, nullptr, "T", "F", "F", true, true},
        {"equal under the mask", five, six, high_bits, "T", "F", "T", true, true},
        {"unequal under the mask", five, six, low_bits, "T", "F", "F", false, false},
        {"equal bools", yes, yes, nullptr, "T", "", "T", true, true},
        {"unequal bools, no false branch", yes, no, nullptr, "T", "", "", false, true},
        {"equal, no true branch", no, no, nullptr, "", "F", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        algo->calls.clear();
        algo->body = [&](const std::vector<TARVIK_PARAM*>&) { return c.answer; };
        // The true branch gets {five} and the false branch gets {six}, so the recorded params show
        // which list went with which branch.
        EXPECT_EQ(api->if_state_call(c.p1, c.p2, c.mask, c.name_true, {five}, c.name_false, {six}, true), c.result);
        ASSERT_EQ(algo->calls.size(), c.called.empty() ? 0u : 1u);
        if (!c.called.empty()) {
            EXPECT_EQ(algo->calls[0].name, c.called);
            EXPECT_EQ(algo->calls[0].params, std::vector<TARVIK_PARAM*>{c.called == "T" ? five : six});
        }
    }
    // Mixed types, two empty names and a dword-list type are each refused.
    EXPECT_INTERNAL_ERROR(api->if_state_call(five, yes, nullptr, "T", {}, "F", {}, true),
                          "p1->get_type() == p2->get_type()");
    EXPECT_INTERNAL_ERROR(api->if_state_call(five, five, nullptr, "", {}, "", {}, true), "func_name_for_true.empty()");
    TARVIK_PARAM* list = TARVIK_PARAM::alloc_dword_list(algo.get(), false);
    EXPECT_INTERNAL_ERROR(api->if_state_call(list, list, nullptr, "T", {}, "F", {}, true),
                          "Found unsupported param type in if_state API");

    // Multi: every comparison must come out as asked; the first that does not takes the false branch.
    const struct {
        const char* what;
        // Each entry asks for its pair to be equal (true) or unequal (false). The pairs (5,5),
        // (5,6), (yes,yes) fully satisfy {true, false, true}.
        std::vector<bool> op_list;
        std::string called;
    } multi[] = {
        {"all as asked", {true, false, true}, "T"},
        {"the first disagrees", {false, false, true}, "F"},
        {"the last disagrees", {true, false, false}, "F"},
    };
    for (const auto& c : multi) {
        SCOPED_TRACE(c.what);
        algo->calls.clear();
        algo->body = [](const std::vector<TARVIK_PARAM*>&) { return true; };
        EXPECT_TRUE(api->if_state_call_multi({five, five, yes}, {five, six, yes}, c.op_list, "T", {}, "F", {}, true));
        ASSERT_EQ(algo->calls.size(), 1u);
        EXPECT_EQ(algo->calls[0].name, c.called);
    }
    algo->calls.clear();
    // A failed comparison with no false branch calls nothing and returns true.
    EXPECT_TRUE(api->if_state_call_multi({five}, {six}, {true}, "T", {}, "", {}, true));
    EXPECT_TRUE(algo->calls.empty());
    EXPECT_INTERNAL_ERROR(api->if_state_call_multi({five}, {yes}, {true}, "T", {}, "F", {}, true),
                          "a->get_type() == b->get_type()");
    EXPECT_INTERNAL_ERROR(api->if_state_call_multi({five}, {five}, {}, "T", {}, "F", {}, true),
                          "pl_1.size() == op_list.size()");

    // Assignment by a condition.
    TARVIK_PARAM* dest = dword(0);
    // `dest` takes the true parameter on equality and the false one otherwise. When the chosen
    // parameter is null, the call returns false and `dest` keeps 22. Both null is refused.
    EXPECT_TRUE(api->if_state_assign(five, five, nullptr, dest, dword(11), dword(22)));
    EXPECT_EQ(dest->get_dword(0), 11u);
    EXPECT_TRUE(api->if_state_assign(five, six, nullptr, dest, dword(11), dword(22)));
    EXPECT_EQ(dest->get_dword(0), 22u);
    EXPECT_FALSE(api->if_state_assign(five, six, nullptr, dest, dword(33), nullptr));
    EXPECT_EQ(dest->get_dword(0), 22u);
    EXPECT_INTERNAL_ERROR(api->if_state_assign(five, six, nullptr, dest, nullptr, nullptr),
                          "(param_for_true || param_for_false)");
}

TEST_F(PgmFlow, CallProc) {
    TARVIK_PARAM* p = dword(3);
    algo->body = [](const std::vector<TARVIK_PARAM*>&) { return false; };
    // Without an outcome parameter, the procedure's false answer is returned directly.
    EXPECT_FALSE(api->call_proc("P", {p}, "", nullptr, false));
    ASSERT_EQ(algo->calls.size(), 1u);
    EXPECT_EQ(algo->calls[0].params, std::vector<TARVIK_PARAM*>{p});
    TARVIK_PARAM* outcome = boolean(true);
    // With `outcome` given, the call returns true and the procedure's false answer is written
    // there, overwriting the true it started with.
    EXPECT_TRUE(api->call_proc("P", {}, "ACTION", outcome, true));
    EXPECT_FALSE(outcome->get_bool());
}

}  // namespace
