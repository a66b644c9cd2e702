// The hardware back-end's SDM mailbox transfer and program-data stream.
#include "tarvik_api_pgm.h"

TARVIK_MEM_CATEGORY

// Not carried out yet: refused rather than reported as done.
bool TARVIK_API_PGM::flush_response_fifo() { not_supported("flush_response_fifo"); }

bool TARVIK_API_PGM::send_packet(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*, TARVIK_PARAM*, bool) {
    not_supported("send_packet");
}

bool TARVIK_API_PGM::send_vtx_program_data(const u8*, u32, u32, bool, u32, TARVIK_PARAM*, bool) {
    not_supported("send_vtx_program_data");
}

bool TARVIK_API_PGM::sdm2mm_write(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) { not_supported("sdm2mm_write"); }

bool TARVIK_API_PGM::sdm2mm_read(std::vector<TARVIK_PARAM*>, TARVIK_PARAM*) { not_supported("sdm2mm_read"); }
