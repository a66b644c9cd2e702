// The hardware back-end's conditions, loops and procedure calls: decided at once on the
// parameter values, calling the algorithm's procedures back through do_func.
#include "tarvik_api_pgm.h"

TARVIK_MEM_CATEGORY

// Not carried out yet: refused rather than reported as done.
bool TARVIK_API_PGM::loop_state(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, std::string, std::vector<TARVIK_PARAM*>,
                                std::vector<TARVIK_PARAM*>, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_supported("loop_state");
}

bool TARVIK_API_PGM::if_state_assign(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                                     TARVIK_PARAM*) {
    not_supported("if_state_assign");
}

bool TARVIK_API_PGM::if_state_call_multi(std::vector<TARVIK_PARAM*>, std::vector<TARVIK_PARAM*>, std::vector<bool>,
                                         std::string, std::vector<TARVIK_PARAM*>, std::string,
                                         std::vector<TARVIK_PARAM*>, bool) {
    not_supported("if_state_call_multi");
}

bool TARVIK_API_PGM::if_state_call(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, std::string,
                                   std::vector<TARVIK_PARAM*>, std::string, std::vector<TARVIK_PARAM*>, bool) {
    not_supported("if_state_call");
}

bool TARVIK_API_PGM::call_proc(std::string, std::vector<TARVIK_PARAM*>, std::string, TARVIK_PARAM*, bool) {
    not_supported("call_proc");
}
