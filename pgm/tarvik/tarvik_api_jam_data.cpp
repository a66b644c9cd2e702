// The JAM writer's flash, fuse and bit-vector statements. None of them reads the element's flash,
// fuse or key data: the host's procedure library supplies it to the running program, and the
// statements pass positions and counts to those procedures and copy their results into buffers.
#include "tarvik.h"
#include "tarvik_api_jam.h"
#include "tarvik_api_jam_names.h"
#include "tarvik_api_jam_text.h"
#include "tarvik_param.h"

// Turns the engine's flash, fuse and bit-vector requests into JAM statements. Each method checks
// its parameters with TARVIK_ASSERT, builds all its statements in a local TARVIK_JAM_TEXT, records
// the library procedures it calls through use_api or registry_call, and returns the result of a
// single emit. A failed precondition therefore leaves nothing in the stream. The statements share
// the program-wide scratch variables named in TARVIK_JAM_NAME (I, J, K, L, FLASH_ADDRESS, the
// cache and buffer positions, the copy counter), so no operation can rely on one of them keeping
// its value after another operation. Command and response buffers are addressed in 34-bit slots
// that each carry one 32-bit word. get_flash_crc fills a CRC table one page per pass, and
// check_crc then compares that table and empties it for the next round.
TARVIK_MEM_CATEGORY

using N = TARVIK_JAM_NAME;
using namespace tarvik_jam_text;

namespace {
// "FOR J31 = 0 TO {count} - 1" and its NEXT.
const std::string copy_counter = N::COPY_COUNTER;
// A CRC table: 512 pages of 16 bits.
constexpr u32 CRC_TABLE_BITS = 512 * 16;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Flash addresses and counts

bool TARVIK_API_JAM::partition_start(TARVIK_PARAM* start_address, TARVIK_PARAM* partition_index) {
    // The start address is assigned by its jstr, so it must be a program variable. The partition
    // index may be static, because param_to_string writes a static dword as a number.
    TARVIK_ASSERT(start_address && start_address->is_dword() && !start_address->is_static());
    TARVIK_ASSERT(partition_index && partition_index->is_dword());
    TARVIK_JAM_TEXT t;
    // use_api adds no statement to t. It only records the procedures in the active procedure so
    // that the host provides them.
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    use_api(N::GET_PARTITION_START_API, N::GET_PARTITION_START);
    // The active flash is selected first. PARTITION_INDEX is set before the CALL that reads it,
    // and the result is copied out of FLASH_ADDRESS at once because later operations reuse that
    // variable.
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    t.stmt(N::PARTITION_INDEX, " = ", param_to_string(partition_index, false));
    t.stmt("CALL ", N::GET_PARTITION_START);
    t.stmt(start_address->get_jstr(), " = ", N::FLASH_ADDRESS);
    return emit(t);
}

bool TARVIK_API_JAM::get_flash_partition_start_address(TARVIK_PARAM* start_address, TARVIK_PARAM* partition_index,
                                                       u32) {
    // The flash index argument is ignored: the running program chooses the active flash itself
    // through GET_ACTIVE_FLASH_INDEX.
    return partition_start(start_address, partition_index);
}

bool TARVIK_API_JAM::get_flash_start_address(TARVIK_PARAM* start_address, u32) {
    // A dword holding 0 selects partition 0, so the flash start is the start of its first
    // partition.
    return partition_start(start_address, TARVIK_PARAM::alloc_dword(m_algo, 0, true, ""));
}

namespace {
// The end of the active flash's partition that J138 selects: its start plus its size turned from
// data counts into addresses.
void partition_end(TARVIK_JAM_TEXT& t, TARVIK_PARAM* end_address) {
    // This helper records no procedure and sets no index. Its callers must already have recorded
    // all three procedures, called GET_ACTIVE_FLASH_INDEX and set PARTITION_INDEX.
    t.stmt("CALL ", N::GET_PARTITION_START);
    t.stmt("CALL ", N::GET_PARTITION_SIZE);
    t.stmt(N::I, " = ", N::ACTIVE_FLASH);
    // J is the number of address units per data count, using integer division. For example, a
    // count size of 4 and an address step of 2 give J = 2. A partition starting at 0x1000 with a
    // size of 0x80 then ends at 0x1000 + 0x80 * 2 = 0x1100.
    t.stmt(N::J, " = ", N::FLASH_COUNT_SIZE, "[", N::I, "] / ", N::FLASH_ADDRESS_STEP, "[", N::I, "]");
    t.stmt(end_address->get_jstr(), " = ", N::FLASH_ADDRESS, " + (", N::PARTITION_SIZE, " * ", N::J, ")");
}
}  // namespace

bool TARVIK_API_JAM::get_flash_partition_end_address(TARVIK_PARAM* end_address, TARVIK_PARAM* partition_index,
                                                     u32) {
    TARVIK_ASSERT(end_address && end_address->is_dword() && !end_address->is_static());
    // Only the end address has to be a variable. The partition index is written through
    // param_to_string, so it may be static.
    TARVIK_ASSERT(partition_index && partition_index->is_dword());
    TARVIK_JAM_TEXT t;
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    use_api(N::GET_PARTITION_START_API, N::GET_PARTITION_START);
    use_api(N::GET_PARTITION_SIZE_API, N::GET_PARTITION_SIZE);
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    t.stmt(N::PARTITION_INDEX, " = ", param_to_string(partition_index, false));
    partition_end(t, end_address);
    return emit(t);
}

bool TARVIK_API_JAM::get_flash_end_address(TARVIK_PARAM* end_address, u32) {
    TARVIK_ASSERT(end_address && end_address->is_dword() && !end_address->is_static());
    TARVIK_JAM_TEXT t;
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    use_api(N::GET_PARTITION_START_API, N::GET_PARTITION_START);
    use_api(N::GET_PARTITION_SIZE_API, N::GET_PARTITION_SIZE);
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    // This selects the last partition of the active flash. The statement reads ACTIVE_FLASH, so it
    // must follow the CALL above.
    t.stmt(N::PARTITION_INDEX, " = ", N::FLASH_PARTITIONS, "[", N::ACTIVE_FLASH, "] - 1");
    partition_end(t, end_address);
    return emit(t);
}

bool TARVIK_API_JAM::get_flash_data_count(TARVIK_PARAM* data_count, u32, TARVIK_PARAM* end_address,
                                          TARVIK_PARAM* start_address, TARVIK_PARAM* max_data_count) {
    TARVIK_ASSERT(data_count && data_count->is_dword() && !data_count->is_static());
    TARVIK_ASSERT(end_address && end_address->is_dword() && !end_address->is_static());
    TARVIK_ASSERT(start_address && start_address->is_dword() && !start_address->is_static());
    // End and start are read by their jstr and so must be variables. The maximum may be static.
    TARVIK_ASSERT(max_data_count && max_data_count->is_dword());
    const std::string max = param_to_string(max_data_count, false);
    const std::string& count = data_count->get_jstr();
    TARVIK_JAM_TEXT t;
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    t.stmt(N::I, " = ", N::ACTIVE_FLASH);
    t.stmt(N::J, " = ", N::FLASH_COUNT_SIZE, "[", N::I, "] / ", N::FLASH_ADDRESS_STEP, "[", N::I, "]");
    // K is the number of data counts between the two addresses. For example, with end - start =
    // 256 and J = 2, K = 128.
    t.stmt(N::K, " = (", end_address->get_jstr(), " - ", start_address->get_jstr(), ") / ", N::J);
    // Exactly one of the two IFs fires, giving count = min(max, K). With K = 128, a max of 64
    // gives 64 and a max of 200 gives 128.
    t.stmt("IF (", max, " <=  ", N::K, ") THEN ", count, " = ", max);
    t.stmt("IF (", max, " > ", N::K, ") THEN ", count, " = ", N::K);
    return emit(t);
}

bool TARVIK_API_JAM::get_flash_bypass_data(TARVIK_PARAM* result, u32, TARVIK_PARAM* flash_address,
                                           TARVIK_PARAM* data_count) {
    TARVIK_ASSERT(result && result->is_bool() && !result->is_static());
    TARVIK_ASSERT(flash_address && flash_address->is_dword());
    TARVIK_ASSERT(data_count && data_count->is_dword());
    const std::string& r = result->get_jstr();
    TARVIK_JAM_TEXT t;
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    use_api(N::GET_FLASH_BYPASS_DATA_API, N::GET_FLASH_BYPASS_DATA);
    t.stmt(N::FLASH_ADDRESS, " = ", param_to_string(flash_address, false));
    // The library tests the whole range the hardware back-end tests, not just its start.
    t.stmt(N::BYPASS_COUNT, " = ", param_to_string(data_count, false));
    // The result is cleared first, so it reads 1 only if the library leaves FLASH_CACHE[0] at 1.
    t.stmt(r, " = 0");
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    t.stmt("CALL ", N::GET_FLASH_BYPASS_DATA);
    t.stmt("IF (", N::FLASH_CACHE, "[0] == 1) THEN ", r, " = 1");
    return emit(t);
}

// ---------------------------------------------------------------------------------------------
// Flash data into buffers

bool TARVIK_API_JAM::flash_data(TARVIK_PARAM* buffer, bool to_responses, u32 data_index, TARVIK_PARAM* flash_address,
                                TARVIK_PARAM* word_count) {
    const std::string address = param_to_string(flash_address, false);
    const std::string words = param_to_string(word_count, false);
    // Each word takes a 34-bit slot, and the slot for index n starts at bit (n + 1) * 34. For
    // example, data_index 2 starts at bit 102.
    const u64 first_bit = checked_position((u64{data_index} + 1) * 34);
    // The address step of the active flash, read once before the loop.
    TARVIK_PARAM* const step = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    const std::string& T = step->get_jstr();
    const std::string V30 = N::CACHE_POSITION;
    const std::string V31 = N::BUFFER_POSITION;
    // This text is evaluated by the running program on each iteration, as the count of words still
    // to copy times 32.
    const std::string remaining_bits = "((" + words + " - " + copy_counter + ") * 32)";

    TARVIK_JAM_TEXT t;
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    use_api(N::GET_FLASH_DATA_API, N::GET_FLASH_DATA);
    // V30 walks the fetched cache and V31 walks the buffer. Starting V30 at 0 makes the first
    // iteration fetch.
    t.stmt(V30, " = 0");
    t.stmt(V31, " = ", dec(first_bit));
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    t.stmt(T, " = ", N::FLASH_ADDRESS_STEP, "[", N::ACTIVE_FLASH, "]");
    t.stmt("FOR ", copy_counter, " = 0 TO ", words, " - 1");
    // A cache that has been fully used sends V30 back to 0, which triggers the next fetch. For
    // example, with 20000 words the first fetch is 524288 bits. After 16384 words V30 reaches that
    // value, the address advances by 16384 * 4 / T, and the second fetch is (20000 - 16384) * 32 =
    // 115712 bits.
    t.stmt("IF (", V30, " >= ", N::FLASH_FETCH_BITS, ") THEN ", V30, " = 0");
    // The byte offset copy_counter * 4 is converted into flash address units by dividing by the
    // step T read above.
    t.stmt("IF (", V30, " == 0) THEN ", N::FLASH_ADDRESS, " = ", address, " + (", copy_counter, " * 4 / ", T, ")");
    // Each fetch is capped at 524288 bits, which is 16384 words. The next statement takes only the
    // remainder when less is left.
    t.stmt("IF (", V30, " == 0 && ", remaining_bits, " >= 524288) THEN ", N::FLASH_FETCH_BITS, " = 524288");
    t.stmt("IF (", V30, " == 0 && ", remaining_bits, " < 524288) THEN ", N::FLASH_FETCH_BITS, " = (", words, " - ",
           copy_counter, ") * 32");
    t.stmt("IF (", V30, " == 0) THEN CALL ", N::GET_FLASH_DATA);
    // A response word goes into the upper 32 bits of its slot (+2 to +33) of the expected buffer.
    // A command word goes into the lower 32 bits (+0 to +31) of the data buffer.
    if (to_responses)
        t.stmt(buffer->get_expected_param()->get_jstr(), "[", V31, "+33..", V31, "+2] = ", N::FLASH_CACHE, "[", V30,
               "+31..", V30, "]");
    else
        t.stmt(buffer->get_data_param()->get_jstr(), "[", V31, "+31..", V31, "] = ", N::FLASH_CACHE, "[", V30, "+31..",
               V30, "]");
    // Both positions advance after the copy: the buffer by one 34-bit slot and the cache by one
    // 32-bit word.
    t.stmt(V31, " = ", V31, " + 34");
    t.stmt(V30, " = ", V30, " + 32");
    t.stmt("NEXT ", copy_counter);
    return emit(t);
}

bool TARVIK_API_JAM::get_flash_data(TARVIK_PARAM* p_cmds, u32, u32 data_index, u32, TARVIK_PARAM* flash_address,
                                    TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(p_cmds && p_cmds->is_commands() && !p_cmds->is_static());
    TARVIK_ASSERT(flash_address && flash_address->is_dword());
    TARVIK_ASSERT(word_count && word_count->is_dword());
    return flash_data(p_cmds, false, data_index, flash_address, word_count);
}

bool TARVIK_API_JAM::get_flash_data_to_responses(TARVIK_PARAM* p_resps, u32, u32 data_index, u32,
                                                 TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses() && !p_resps->is_static());
    TARVIK_ASSERT(flash_address && flash_address->is_dword());
    TARVIK_ASSERT(word_count && word_count->is_dword());
    return flash_data(p_resps, true, data_index, flash_address, word_count);
}

bool TARVIK_API_JAM::get_flash_sha(TARVIK_PARAM* p_resps, u32, u32 data_index, u32, std::vector<TARVIK_PARAM*> pl) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses() && !p_resps->is_static());
    TARVIK_ASSERT(pl.size() == 5);
    static const char* const entry_checks[5] = {"pl.at(0)->is_dword()", "pl.at(1)->is_dword()",
                                                "pl.at(2)->is_dword()", "pl.at(3)->is_dword()",
                                                "pl.at(4)->is_dword()"};
    // A null or non-dword entry fails with the text of the check that names that entry.
    for (size_t n = 0; n < pl.size(); ++n)
        if (!pl.at(n) || !pl.at(n)->is_dword()) TARVIK_INTERNAL_ERROR("%s", entry_checks[n]);
    const u64 first_bit = checked_position((u64{data_index} + 1) * 34);
    const std::string& expected = p_resps->get_expected_param()->get_jstr();

    TARVIK_JAM_TEXT t;
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    use_api(N::GET_FLASH_SHA_API, N::GET_FLASH_SHA);
    // The address, source and selector are set as inputs of GET_FLASH_SHA before the CALL that
    // reads them.
    t.stmt(N::FLASH_ADDRESS, " = ", param_to_string(pl[0], false));
    t.stmt(N::SHA_SOURCE, " = ", param_to_string(pl[2], false));
    t.stmt(N::SHA_SELECTOR, " = ", param_to_string(pl[3], false));
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    t.stmt("CALL ", N::GET_FLASH_SHA);
    t.stmt(N::J, " = 0");
    t.stmt(N::K, " = ", dec(first_bit));
    // The fifth entry is a bit count. Dividing it by 32 gives the words to copy, so 256 bits gives
    // 8 words.
    t.stmt(N::L, " = ", param_to_string(pl[4], false), " / 32");
    t.stmt("FOR ", copy_counter, " = 0 TO (", N::L, " - 1)");
    // Each word goes into the expected half of its 34-bit response slot, starting at slot
    // data_index + 1.
    t.stmt(expected, "[", N::K, "+33..", N::K, "+2] = ", N::FLASH_CACHE, "[", N::J, "+31..", N::J, "]");
    t.stmt(N::K, " = ", N::K, "+34");
    t.stmt(N::J, " = ", N::J, "+32");
    t.stmt("NEXT ", copy_counter);
    return emit(t);
}

// The page's CRC and the step flags, computed by the running program as the hardware back-end
// computes them while it runs: a loop's body is written once for every page it reads.
bool TARVIK_API_JAM::get_flash_crc(u32, std::vector<TARVIK_PARAM*> pl) {
    TARVIK_ASSERT(pl.size() == 11);
    // Entry layout: 0 is the CRC table and 1 its mask (bool arrays); 2 is the block address and 3
    // the page count; 4 to 7 are flags; 8 is the operation, 9 the address and 10 the byte count.
    TARVIK_ASSERT(pl.at(0)->is_bool_array() && pl.at(1)->is_bool_array());
    TARVIK_ASSERT(pl.at(2)->is_dword() && pl.at(3)->is_dword());
    TARVIK_ASSERT(pl.at(4)->is_bool() && pl.at(5)->is_bool() && pl.at(6)->is_bool() && pl.at(7)->is_bool());
    TARVIK_ASSERT(pl.at(8)->is_dword() && pl.at(9)->is_dword() && pl.at(10)->is_dword());
    for (size_t n = 0; n <= 7; ++n) TARVIK_ASSERT(!pl[n]->is_static());
    TARVIK_ASSERT(pl[0]->get_bool_array().m_n_bits >= CRC_TABLE_BITS &&
                  pl[1]->get_bool_array().m_n_bits >= CRC_TABLE_BITS);
    // A static operation must be verify or blank-check, since only those two values can set the
    // last-page flags below.
    if (pl[8]->is_static())
        TARVIK_ASSERT(pl[8]->get_dword(0) == TARVIK_DB_F_OP_VERIFY || pl[8]->get_dword(0) == TARVIK_DB_F_OP_BLANKCHECK);
    const std::string table = pl[0]->get_jstr(), masks = pl[1]->get_jstr(), block = pl[2]->get_jstr(),
                      count = pl[3]->get_jstr();
    const std::string operation = param_to_string(pl[8], false), address = param_to_string(pl[9], false);
    // Page count n writes bits n*16 to n*16+15 of the table. For example, count 3 writes [63..48].
    const std::string slot = "[(" + count + " * 16) + 15.." + count + " * 16]";
    // The last page index is 8192 / 16 - 1 = 511.
    const std::string last = dec(CRC_TABLE_BITS / 16 - 1);

    TARVIK_JAM_TEXT t;
    use_api(N::GET_ACTIVE_FLASH_INDEX_API, N::GET_ACTIVE_FLASH_INDEX);
    use_api(N::GET_FLASH_CRC_API, N::GET_FLASH_CRC);
    t.stmt(N::FLASH_ADDRESS, " = ", address);
    // The byte count is converted into the bit count the library fetches.
    t.stmt(N::FLASH_FETCH_BITS, " = ", param_to_string(pl[10], false), " * 8");
    t.stmt(N::CRC_OPERATION, " = ", operation);
    t.stmt("CALL ", N::GET_ACTIVE_FLASH_INDEX);
    t.stmt("CALL ", N::GET_FLASH_CRC);
    // Only the first page (count 0) records its address as the block address.
    t.stmt("IF (", count, " == 0) THEN ", block, " = ", address);
    // int_to_ba turns the CRC value into the bit array BA, whose low 16 bits fill the page's table
    // slot. A mask of ones marks that slot for check_crc.
    int_to_ba(t, N::CRC_VALUE);
    t.stmt(table, slot, " = ", N::BA, "[15..0]");
    t.stmt(masks, slot, " = ", N::ONES, "[15..0]");
    // All four flags are cleared on every pass, so flags set on an earlier pass do not carry over.
    for (size_t n = 4; n <= 7; ++n) t.stmt(pl[n]->get_jstr(), " = 0");
    t.stmt("IF (", count, " == 0) THEN ", pl[4]->get_jstr(), " = 1");
    // The fifth entry is set on every pass.
    t.stmt(pl[5]->get_jstr(), " = 1");
    t.stmt("IF (", operation, " == ", dec(TARVIK_DB_F_OP_VERIFY), " && ", count, " == ", last, ") THEN ",
           pl[6]->get_jstr(), " = 1");
    t.stmt("IF (", operation, " == ", dec(TARVIK_DB_F_OP_BLANKCHECK), " && ", count, " == ", last, ") THEN ",
           pl[7]->get_jstr(), " = 1");
    // The count is incremented last, so the slot and flags above use this page's own index. The
    // next pass then writes the next slot.
    t.stmt(count, " = ", count, " + 1");
    return emit(t);
}

// The CRCs the loader captured against the table, word by word under the mask: the first that
// differs names its page (from 1) and fails the program as a failed compare does.
bool TARVIK_API_JAM::check_crc(u32, TARVIK_PARAM* crc, TARVIK_PARAM* expected_crc, TARVIK_PARAM* crc_mask,
                               TARVIK_PARAM* crc_count, TARVIK_PARAM* error_page) {
    TARVIK_ASSERT(crc && crc->is_bool_array() && expected_crc && expected_crc->is_bool_array() && crc_mask &&
                  crc_mask->is_bool_array());
    TARVIK_ASSERT(crc_count && crc_count->is_dword() && error_page && error_page->is_dword());
    // Every one of these parameters is read or written by its jstr, so none may be static.
    for (const TARVIK_PARAM* p : {crc, expected_crc, crc_mask, crc_count, error_page}) TARVIK_ASSERT(!p->is_static());
    for (const TARVIK_PARAM* p : {crc, expected_crc, crc_mask})
        TARVIK_ASSERT(p->get_bool_array().m_n_bits >= CRC_TABLE_BITS);
    const std::string& failed = error_page->get_jstr();
    const std::string bit = "[" + std::string(N::COPY_COUNTER) + "]";
    const std::string all = slice(CRC_TABLE_BITS - 1, 0);
    TARVIK_JAM_TEXT t;
    // failed stays 0 until the first mismatch, and the failed == 0 guard keeps that first one.
    t.stmt(failed, " = 0");
    t.stmt("FOR ", copy_counter, " = 0 TO ", dec(CRC_TABLE_BITS - 1));
    // Only masked bits are compared. A mismatch at bit 37 gives 37 / 16 + 1 = page 3.
    t.stmt("IF (", failed, " == 0 && ", crc_mask->get_jstr(), bit, " == 1 && ", crc->get_jstr(), bit,
           " != ", expected_crc->get_jstr(), bit, ") THEN ", failed, " = (", copy_counter, " / 16) + 1");
    t.stmt("NEXT ", copy_counter);
    // The count restarts at 0, so the next get_flash_crc pass writes slot 0. The captured CRC
    // array itself is left as it is.
    t.stmt(crc_count->get_jstr(), " = 0");
    // The next table starts empty.
    t.stmt(expected_crc->get_jstr(), all, " = $0");
    t.stmt(crc_mask->get_jstr(), all, " = $0");
    // The status is set only when no earlier error is recorded, so an earlier error code is kept.
    t.stmt("IF (", failed, " != 0 && ", N::ERROR_STATUS, " == 0) THEN ", N::ERROR_STATUS, " = 5");
    return emit(t);
}

// ---------------------------------------------------------------------------------------------
// Fuse and bit-vector data

bool TARVIK_API_JAM::get_fuse_bank_count(TARVIK_PARAM* bank_count) {
    TARVIK_ASSERT(bank_count && bank_count->is_dword() && !bank_count->is_static());
    TARVIK_JAM_TEXT t;
    // The count is looked up by DEVICE_POSITION in a table. No library procedure is called or
    // recorded.
    t.stmt(bank_count->get_jstr(), " = ", N::FUSE_BANK_COUNTS, "[", N::DEVICE_POSITION, "]");
    return emit(t);
}

bool TARVIK_API_JAM::get_fuse_bank_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                                        TARVIK_PARAM* row_count, TARVIK_PARAM* fuse_count,
                                        TARVIK_PARAM* write_mask_valid) {
    // Every parameter is read or written by its jstr, so all of them must be program variables.
    TARVIK_ASSERT(bank_index && bank_index->is_dword() && !bank_index->is_static());
    TARVIK_ASSERT(bank_id && bank_id->is_dword() && !bank_id->is_static());
    TARVIK_ASSERT(start_row && start_row->is_dword() && !start_row->is_static());
    TARVIK_ASSERT(row_count && row_count->is_dword() && !row_count->is_static());
    TARVIK_ASSERT(fuse_count && fuse_count->is_dword() && !fuse_count->is_static());
    TARVIK_ASSERT(write_mask_valid && write_mask_valid->is_dword() && !write_mask_valid->is_static());
    TARVIK_JAM_TEXT t;
    // The inputs are set, the procedure runs, and its outputs are copied out at once, before any
    // later statement can reuse the shared result variables.
    t.stmt(N::BANK_INFO_INDEX, " = ", bank_index->get_jstr());
    // registry_call records the operation and gives the registry's name for its library procedure.
    t.stmt("CALL ", registry_call("GET_FUSE_BANK_INFO"));
    t.stmt(bank_id->get_jstr(), " = ", N::BANK_INFO_ID);
    t.stmt(start_row->get_jstr(), " = ", N::BANK_INFO_START_ROW);
    t.stmt(row_count->get_jstr(), " = ", N::BANK_INFO_ROW_COUNT);
    t.stmt(fuse_count->get_jstr(), " = ", N::BANK_INFO_FUSE_COUNT);
    t.stmt(write_mask_valid->get_jstr(), " = ", N::BANK_INFO_MASK_VALID);
    return emit(t);
}

bool TARVIK_API_JAM::get_fuse_row_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* fuse_index, TARVIK_PARAM* bank_id,
                                       TARVIK_PARAM* start_row, TARVIK_PARAM* row_count,
                                       TARVIK_PARAM* write_mask_valid) {
    TARVIK_ASSERT(bank_index && bank_index->is_dword() && !bank_index->is_static());
    TARVIK_ASSERT(fuse_index && fuse_index->is_dword() && !fuse_index->is_static());
    TARVIK_ASSERT(bank_id && bank_id->is_dword() && !bank_id->is_static());
    TARVIK_ASSERT(start_row && start_row->is_dword() && !start_row->is_static());
    TARVIK_ASSERT(row_count && row_count->is_dword() && !row_count->is_static());
    TARVIK_ASSERT(write_mask_valid && write_mask_valid->is_dword() && !write_mask_valid->is_static());
    TARVIK_JAM_TEXT t;
    t.stmt(N::ROW_INFO_BANK, " = ", bank_index->get_jstr());
    t.stmt(N::ROW_INFO_FUSE, " = ", fuse_index->get_jstr());
    t.stmt("CALL ", registry_call("GET_FUSE_ROW_INFO"));
    t.stmt(bank_id->get_jstr(), " = ", N::ROW_INFO_ID);
    t.stmt(start_row->get_jstr(), " = ", N::ROW_INFO_START_ROW);
    t.stmt(row_count->get_jstr(), " = ", N::ROW_INFO_ROW_COUNT);
    t.stmt(write_mask_valid->get_jstr(), " = ", N::ROW_INFO_MASK_VALID);
    return emit(t);
}

// Copies fuse words from FUSE_DATA, starting at the FUSE_DATA_START offset that
// GET_FUSE_DATA_OFFSET derives from bank and start row, into 34-bit buffer slots from data_index +
// 1. All four dwords are written by their jstr.
bool TARVIK_API_JAM::fuse_data(TARVIK_PARAM* buffer, bool to_responses, TARVIK_PARAM* data_index,
                               TARVIK_PARAM* bank_index, TARVIK_PARAM* start_row, TARVIK_PARAM* word_count,
                               bool bv_spacing) {
    const std::string V30 = N::CACHE_POSITION;
    const std::string V31 = N::BUFFER_POSITION;
    TARVIK_JAM_TEXT t;
    t.stmt(N::BANK_INFO_INDEX, " = ", bank_index->get_jstr());
    t.stmt(N::BANK_INFO_START_ROW, " = ", start_row->get_jstr());
    t.stmt("CALL ", registry_call("GET_FUSE_DATA_OFFSET"));
    t.stmt(V30, " = ", N::FUSE_DATA_START);
    // bv_spacing changes only the spacing of the written text. Both forms evaluate to (data_index
    // + 1) * 34.
    t.stmt(V31, " = ((", data_index->get_jstr(), bv_spacing ? "+1" : "+ 1", ") * 34)");
    t.stmt("FOR ", copy_counter, " = 0 TO ", word_count->get_jstr(), " - 1");
    // Responses take the expected words and their masks, both in the upper 32 bits of each slot.
    // Commands take only data words, in the lower 32 bits.
    if (to_responses) {
        t.stmt(buffer->get_expected_param()->get_jstr(), "[", V31, "+33..", V31, "+2] = ", N::FUSE_DATA, "[", V30,
               "+31..", V30, "]");
        t.stmt(buffer->get_mask_param()->get_jstr(), "[", V31, "+33..", V31, "+2] = ", N::FUSE_MASK, "[", V30, "+31..",
               V30, "]");
        t.stmt(V31, " = ", V31, " + 34");
        t.stmt(V30, " = ", V30, " + 32");
    } else {
        t.stmt(buffer->get_data_param()->get_jstr(), "[", V31, "+31..", V31, "] = ", N::FUSE_DATA, "[", V30, "+31..",
               V30, "]");
        t.stmt(V30, " = ", V30, " + 32");
        t.stmt(V31, " = ", V31, " + 34");
    }
    t.stmt("NEXT ", copy_counter);
    return emit(t);
}

bool TARVIK_API_JAM::get_fuse_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                                   TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, TARVIK_PARAM*) {
    TARVIK_ASSERT(p_cmds && p_cmds->is_commands());
    TARVIK_ASSERT(data_index && data_index->is_dword());
    TARVIK_ASSERT(bank_index && bank_index->is_dword());
    TARVIK_ASSERT(start_row && start_row->is_dword());
    TARVIK_ASSERT(word_count && word_count->is_dword());
    return fuse_data(p_cmds, false, data_index, bank_index, start_row, word_count, false);
}

bool TARVIK_API_JAM::get_fuse_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index,
                                                TARVIK_PARAM* bank_index, TARVIK_PARAM* start_row,
                                                TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses());
    TARVIK_ASSERT(data_index && data_index->is_dword());
    TARVIK_ASSERT(bank_index && bank_index->is_dword());
    TARVIK_ASSERT(start_row && start_row->is_dword());
    TARVIK_ASSERT(word_count && word_count->is_dword());
    return fuse_data(p_resps, true, data_index, bank_index, start_row, word_count, false);
}

bool TARVIK_API_JAM::get_bv_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(p_cmds && p_cmds->is_commands());
    TARVIK_ASSERT(data_index && data_index->is_dword());
    TARVIK_ASSERT(word_count && word_count->is_dword());
    // Bit-vector data is read through the fuse path with bank 0 and row 0, given as dword
    // parameters allocated with the value 0.
    TARVIK_PARAM* const bank_index = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    TARVIK_PARAM* const start_row = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    return fuse_data(p_cmds, false, data_index, bank_index, start_row, word_count, true);
}

bool TARVIK_API_JAM::get_bv_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index,
                                              TARVIK_PARAM* word_count) {
    TARVIK_ASSERT(p_resps && p_resps->is_responses());
    TARVIK_ASSERT(data_index && data_index->is_dword());
    TARVIK_ASSERT(word_count && word_count->is_dword());
    TARVIK_PARAM* const bank_index = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    TARVIK_PARAM* const start_row = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    // This goes through the public fuse path, so the asserts run again and the buffer position is
    // written in the fuse form.
    return get_fuse_data_to_responses(p_resps, data_index, bank_index, start_row, word_count);
}
