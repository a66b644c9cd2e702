// The JAM writer's actions, control flow, printing, packets and program data.
#include "tarvik_api_jam.h"

TARVIK_MEM_CATEGORY

namespace {
[[noreturn]] void not_written(const char* operation) {
    TARVIK_INTERNAL_ERROR("%s has no JAM statements in this library", operation);
}
}  // namespace

bool TARVIK_API_JAM::start(std::string, i32) { not_written("start"); }
bool TARVIK_API_JAM::loop_state(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, std::string, std::vector<TARVIK_PARAM*>,
                                std::vector<TARVIK_PARAM*>, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_written("loop_state");
}
bool TARVIK_API_JAM::if_state_assign(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                                     TARVIK_PARAM*) {
    not_written("if_state_assign");
}
bool TARVIK_API_JAM::if_state_call_multi(std::vector<TARVIK_PARAM*>, std::vector<TARVIK_PARAM*>, std::vector<bool>,
                                         std::string, std::vector<TARVIK_PARAM*>, std::string,
                                         std::vector<TARVIK_PARAM*>, bool) {
    not_written("if_state_call_multi");
}
bool TARVIK_API_JAM::if_state_call(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, std::string,
                                   std::vector<TARVIK_PARAM*>, std::string, std::vector<TARVIK_PARAM*>, bool) {
    not_written("if_state_call");
}
bool TARVIK_API_JAM::call_proc(std::string, std::vector<TARVIK_PARAM*>, std::string, TARVIK_PARAM*, bool) {
    not_written("call_proc");
}
void TARVIK_API_JAM::set_action_optional_flag(std::string, std::string) { not_written("set_action_optional_flag"); }
void TARVIK_API_JAM::print_msg(bool, bool, u32, std::string, TARVIK_PARAM*, bool) { not_written("print_msg"); }
void TARVIK_API_JAM::print_text(std::string) { not_written("print_text"); }
bool TARVIK_API_JAM::print_progress(bool, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_written("print_progress");
}
bool TARVIK_API_JAM::send_packet(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*, TARVIK_PARAM*, bool) {
    not_written("send_packet");
}
bool TARVIK_API_JAM::send_vtx_program_data(const u8*, u32, u32, bool, u32, TARVIK_PARAM*, bool) {
    not_written("send_vtx_program_data");
}
bool TARVIK_API_JAM::sdm2mm_write(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) { not_written("sdm2mm_write"); }
bool TARVIK_API_JAM::sdm2mm_read(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) { not_written("sdm2mm_read"); }
