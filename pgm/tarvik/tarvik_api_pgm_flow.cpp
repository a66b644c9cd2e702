// The hardware back-end's loops, conditions and procedure calls: decided at once on the parameter
// values, calling the algorithm's procedures back through do_func.
#include "tarvik_api_pgm.h"

#include "tarvik.h"
#include "tarvik_param.h"

TARVIK_MEM_CATEGORY

bool TARVIK_API_PGM::loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                                std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32,
                                TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) {
    const LOOP_FRAME loop = loop_frame(start, end, step, d_pl, s_pl, index, done_flag);
    // Counted in 64 bits, so an end near 2^32 cannot make the counter wrap round and run again.
    bool outcome = true;
    // The done flag is tested before every pass, so a procedure that sets it ends the loop before
    // the next call. A flag already set, or a first counter not below the last, means no call at
    // all, and the outcome stays true. With first 0, last 3 and increment 1, the procedure runs
    // for counters 0, 1 and 2.
    for (u64 i = loop.first; (!done_flag || !done_flag->get_bool()) && i < loop.last; i += loop.increment) {
        loop.set_counter(i);
        // Each pass calls the procedure back through the algorithm with the frame's parameter
        // list, after the counter for that pass is set.
        outcome = m_algo->do_func(proc_name, loop.pl);
        // The first failing call ends the loop; its false is the outcome delivered.
        if (!outcome) break;
    }
    return deliver(outcome, capture_result);
}

bool TARVIK_API_PGM::if_state_call_multi(std::vector<TARVIK_PARAM*> pl_1, std::vector<TARVIK_PARAM*> p1_2,
                                         std::vector<bool> op_list, std::string func_name_for_true,
                                         std::vector<TARVIK_PARAM*> params_for_true, std::string func_name_for_false,
                                         std::vector<TARVIK_PARAM*> params_for_false, bool) {
    // The three condition lists pair up element by element, and at least one branch must name a
    // procedure to call.
    TARVIK_ASSERT(pl_1.size() == p1_2.size() && pl_1.size() == op_list.size() &&
                  (!func_name_for_true.empty() || !func_name_for_false.empty()));
    return call_branch(decide_all(pl_1, p1_2, op_list), func_name_for_true, std::move(params_for_true),
                       func_name_for_false, std::move(params_for_false));
}

bool TARVIK_API_PGM::if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask,
                                   std::string func_name_for_true, std::vector<TARVIK_PARAM*> params_for_true,
                                   std::string func_name_for_false, std::vector<TARVIK_PARAM*> params_for_false,
                                   bool) {
    TARVIK_ASSERT(p1 && p2);
    // Both operands must be present and share a type before they are compared.
    TARVIK_ASSERT(p1->get_type() == p2->get_type() && (!func_name_for_true.empty() || !func_name_for_false.empty()));
    return call_branch(compare_params(p1, p2, mask), func_name_for_true, std::move(params_for_true),
                       func_name_for_false, std::move(params_for_false));
}

bool TARVIK_API_PGM::call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string,
                               TARVIK_PARAM* capture_result, bool) {
    // The procedure runs at once on the algorithm; its result alone is delivered.
    return deliver(m_algo->do_func(proc_name, std::move(params)), capture_result);
}
