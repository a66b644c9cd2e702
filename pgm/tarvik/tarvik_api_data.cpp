#include "tarvik_api_data.h"

#include "tarvik.h"
#include "tarvik_element.h"
#include "tarvik_param.h"

TARVIK_MEM_CATEGORY

TARVIK_API_DATA::TARVIK_API_DATA(TARVIK* algo) : m_algo(algo) { TARVIK_ASSERT(algo); }

TARVIK_API_DATA::~TARVIK_API_DATA() = default;

TARVIK_ELEMENT* TARVIK_API_DATA::target_element() const {
    TARVIK_ASSERT(m_algo->elements());
    TARVIK_ELEMENT* const element = TARVIK::get_element(m_algo->elements(), m_algo->device_index());
    TARVIK_ASSERT(element);
    return element;
}

bool TARVIK_API_DATA::deliver(bool outcome, TARVIK_PARAM* capture_result) {
    if (!capture_result) return outcome;
    TARVIK_ASSERT(capture_result->get_type() == TARVIK_PARAM_TYPE_BOOL && !capture_result->is_static());
    capture_result->set_bool(outcome);
    return true;
}

void TARVIK_API_DATA::not_supported(const char* operation) const {
    TARVIK_INTERNAL_ERROR("%s is not supported by this back-end", operation);
}

// ---------------------------------------------------------------------------------------------
// Not carried out yet: every call is refused rather than reported as done.

void TARVIK_API_DATA::assign_bits(TARVIK_PARAM*, TARVIK_PARAM*, u32, u32, u32) { not_supported("assign_bits"); }
void TARVIK_API_DATA::assign(TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("assign"); }
void TARVIK_API_DATA::set_bool(TARVIK_PARAM*, bool) { not_supported("set_bool"); }
void TARVIK_API_DATA::set_dword(TARVIK_PARAM*, u32) { not_supported("set_dword"); }
bool TARVIK_API_DATA::init_commands(TARVIK_PARAM*, u32, u32, TARVIK_PARAM*, u32, u32, u32) {
    not_supported("init_commands");
}
bool TARVIK_API_DATA::set_command_word(TARVIK_PARAM*, u32, u32, TARVIK_PARAM*) { not_supported("set_command_word"); }
bool TARVIK_API_DATA::init_responses(TARVIK_PARAM*, u32, u32, TARVIK_PARAM*, u32, u32, u32) {
    not_supported("init_responses");
}
bool TARVIK_API_DATA::set_response_word(TARVIK_PARAM*, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_supported("set_response_word");
}
bool TARVIK_API_DATA::get_response_length(TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("get_response_length"); }
bool TARVIK_API_DATA::get_response_word(TARVIK_PARAM*, u32, TARVIK_PARAM*) { not_supported("get_response_word"); }
bool TARVIK_API_DATA::add(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("add"); }
bool TARVIK_API_DATA::subtract(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("subtract"); }
bool TARVIK_API_DATA::multiply(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("multiply"); }
bool TARVIK_API_DATA::divide(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("divide"); }
bool TARVIK_API_DATA::bit_or(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("bit_or"); }
bool TARVIK_API_DATA::modulo(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("modulo"); }
bool TARVIK_API_DATA::get_flash_start_address(TARVIK_PARAM*, u32) { not_supported("get_flash_start_address"); }
bool TARVIK_API_DATA::get_flash_end_address(TARVIK_PARAM*, u32) { not_supported("get_flash_end_address"); }
bool TARVIK_API_DATA::get_flash_partition_start_address(TARVIK_PARAM*, TARVIK_PARAM*, u32) {
    not_supported("get_flash_partition_start_address");
}
bool TARVIK_API_DATA::get_flash_partition_end_address(TARVIK_PARAM*, TARVIK_PARAM*, u32) {
    not_supported("get_flash_partition_end_address");
}
bool TARVIK_API_DATA::get_flash_data_count(TARVIK_PARAM*, u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_supported("get_flash_data_count");
}
bool TARVIK_API_DATA::get_flash_bypass_data(TARVIK_PARAM*, u32, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_supported("get_flash_bypass_data");
}
bool TARVIK_API_DATA::get_flash_data(TARVIK_PARAM*, u32, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_supported("get_flash_data");
}
bool TARVIK_API_DATA::get_flash_data_to_responses(TARVIK_PARAM*, u32, u32, u32, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_supported("get_flash_data_to_responses");
}
bool TARVIK_API_DATA::get_flash_sha(TARVIK_PARAM*, u32, u32, u32, std::vector<TARVIK_PARAM*>) {
    not_supported("get_flash_sha");
}
bool TARVIK_API_DATA::get_flash_crc(u32, std::vector<TARVIK_PARAM*>) { not_supported("get_flash_crc"); }
bool TARVIK_API_DATA::check_crc(u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_supported("check_crc");
}
bool TARVIK_API_DATA::get_fuse_bank_count(TARVIK_PARAM*) { not_supported("get_fuse_bank_count"); }
bool TARVIK_API_DATA::get_fuse_bank_info(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                                         TARVIK_PARAM*) {
    not_supported("get_fuse_bank_info");
}
bool TARVIK_API_DATA::get_fuse_row_info(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                                        TARVIK_PARAM*) {
    not_supported("get_fuse_row_info");
}
bool TARVIK_API_DATA::get_fuse_data(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                                    TARVIK_PARAM*) {
    not_supported("get_fuse_data");
}
bool TARVIK_API_DATA::get_fuse_data_to_responses(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                                                 TARVIK_PARAM*) {
    not_supported("get_fuse_data_to_responses");
}
bool TARVIK_API_DATA::get_bv_data(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) { not_supported("get_bv_data"); }
bool TARVIK_API_DATA::get_bv_data_to_responses(TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*) {
    not_supported("get_bv_data_to_responses");
}
