/*
 * Scripted back-end for engine tests. Flow-control operations call back into the algorithm's own
 * procedures through do_func, so the engine's procedures really run. Command and response lists
 * are built inside the parameter objects, and fuse and key data are read from the target element.
 * send_packet gets the device's answers from the test's device callback and matches them against
 * the expected responses. Actions, called procedures and packets are recorded for the test to
 * check, and misuse turns into a gtest failure without stopping the run.
 */
#include "scripted_api.h"

#include <gtest/gtest.h>

#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_util.h"

// The failure is non-fatal; returning false lets the engine take its own failure path.
bool SCRIPTED_API::unexpected(const char* operation) {
    ADD_FAILURE() << "the engine called " << operation;
    return false;
}

// Returns start_result, so a test can make the action fail at its first step.
bool SCRIPTED_API::start(std::string action_name, i32) {
    record.actions.push_back("start " + action_name);
    return start_result;
}

bool SCRIPTED_API::end(bool success) {
    record.actions.push_back(std::string("end ") + (success ? "true" : "false"));
    return true;
}

// The name is recorded before dispatch, so a procedure that fails is still listed.
bool SCRIPTED_API::call(const std::string& name, const std::vector<TARVIK_PARAM*>& params) {
    EXPECT_NE(m_algo, nullptr);
    record.procs.push_back(name);
    return m_algo->do_func(name, params);
}

// The element is looked up by the algorithm's own device index, so fuse and key data come from the
// device the algorithm targets.
TARVIK_ELEMENT* SCRIPTED_API::element() const {
    TARVIK_ELEMENT* e = TARVIK::get_element(m_algo->elements(), m_algo->device_index());
    EXPECT_NE(e, nullptr);
    return e;
}

TARVIK_FUSE_BANK_INFO* SCRIPTED_API::bank(TARVIK_PARAM* bank_index) const {
    return element()->get_fuse_bank_info(bank_index->get_dword());
}

void SCRIPTED_API::assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) {
    // The argument order differs: the bit count comes before the offsets here.
    d->assign(s, n_bits, d_offset, s_offset);
}

void SCRIPTED_API::assign(TARVIK_PARAM* d, TARVIK_PARAM* s) { d->assign(s); }

void SCRIPTED_API::set_bool(TARVIK_PARAM* d, bool value) {
    EXPECT_TRUE(d->is_bool());
    d->set_bool(value);
}

void SCRIPTED_API::set_dword(TARVIK_PARAM* d, u32 value) {
    EXPECT_TRUE(d->is_dword());
    d->set_dword(value, 0);
}

// Builds the argument list as counter, then done_flag when given, then s_pl; d_pl is only checked
// for size. With start 0, end 10 and step 4, the procedure runs for 0, 4 and 8. Index 0xFFFFFFFF
// means no entry of the list also receives the counter. A step of 0 runs nothing and reports true.
bool SCRIPTED_API::loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                              std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32,
                              TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) {
    EXPECT_EQ(d_pl.size(), s_pl.size());
    const u64 first = start->get_dword(), last = end->get_dword(), by = step->get_dword();
    EXPECT_NE(by, 0u);
    TARVIK_PARAM* const counter = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    std::vector<TARVIK_PARAM*> pl = s_pl;
    if (done_flag) pl.insert(pl.begin(), done_flag);
    pl.insert(pl.begin(), counter);
    bool outcome = true;
    // Counting in 64 bits stops the increment from wrapping, so an end near 0xFFFFFFFF still ends
    // the loop. done_flag is checked before every pass, including the first, so a procedure that
    // sets it stops the loop.
    for (u64 i = first; i < last && by != 0 && !(done_flag && done_flag->get_bool()); i += by) {
        counter->set_dword(u32(i), 0);
        if (index != 0xFFFFFFFF) pl.at(index + 1)->set_dword(u32(i), 0);
        outcome = call(proc_name, pl);
        if (!outcome) break;
    }
    // With a capture target, the loop's outcome goes there and the operation itself reports
    // success.
    if (capture_result) {
        capture_result->set_bool(outcome);
        return true;
    }
    return outcome;
}

// Dwords compare under the mask, while bools ignore it; any other type counts as unequal.
bool SCRIPTED_API::compare(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask) const {
    EXPECT_EQ(p1->get_type(), p2->get_type());
    if (p1->is_dword()) return p1->compare_dword(p2, mask);
    if (p1->is_bool()) return p1->compare_bool(p2);
    ADD_FAILURE() << "condition on a parameter of type " << p1->get_type();
    return false;
}

bool SCRIPTED_API::if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, TARVIK_PARAM* param_dest,
                                   TARVIK_PARAM* param_for_true, TARVIK_PARAM* param_for_false) {
    const bool equal = compare(p1, p2, mask);
    TARVIK_PARAM* const source = equal ? param_for_true : param_for_false;
    // A null source leaves the destination as it was.
    if (source) param_dest->assign(source);
    return true;
}

bool SCRIPTED_API::if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask,
                                 std::string func_name_for_true, std::vector<TARVIK_PARAM*> params_for_true,
                                 std::string func_name_for_false, std::vector<TARVIK_PARAM*> params_for_false, bool) {
    const bool equal = compare(p1, p2, mask);
    const std::string& name = equal ? func_name_for_true : func_name_for_false;
    // An empty name for the branch taken means nothing to call, which counts as success.
    if (name.empty()) return true;
    return call(name, equal ? params_for_true : params_for_false);
}

bool SCRIPTED_API::call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string,
                             TARVIK_PARAM* capture_result, bool) {
    const bool outcome = call(proc_name, params);
    if (capture_result) {
        capture_result->set_bool(outcome);
        return true;
    }
    return outcome;
}

bool SCRIPTED_API::init_commands(TARVIK_PARAM* p_cmds, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 mode,
                                 u32 fill_word) {
    // Replaces the whole list with one command whose length is read from p_length now; later
    // changes to p_length do not resize it.
    std::vector<TARVIK_SDM_COMMAND>* const list = p_cmds->get_commands()->get_cmd_list();
    list->clear();
    list->emplace_back(client, id, p_length->get_dword(), code, mode, fill_word);
    return true;
}

bool SCRIPTED_API::set_command_word(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, TARVIK_PARAM* value) {
    std::vector<TARVIK_SDM_COMMAND>* const list = p_cmds->get_commands()->get_cmd_list();
    EXPECT_LT(cmd_index, list->size());
    std::vector<TARVIK_SDM_WORD_ENTRY>* const words = list->at(cmd_index).get_words();
    // Entry 0 is the header (send_packet masks it with the header mask), so data word k lives at
    // k+1.
    EXPECT_LT(data_index + 1, words->size());
    words->at(data_index + 1).word = value->get_dword();
    return true;
}

bool SCRIPTED_API::init_responses(TARVIK_PARAM* p_resps, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code,
                                  u32 fill_word, u32 mask) {
    std::vector<TARVIK_SDM_RESPONSE>* const list = p_resps->get_responses()->get_resp_list();
    list->clear();
    list->emplace_back(client, id, p_length->get_dword(), code, fill_word, mask);
    return true;
}

bool SCRIPTED_API::set_response_word(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, TARVIK_PARAM* value,
                                     TARVIK_PARAM* mask) {
    TARVIK_SDM_SCAN_WORD& word =
        p_resps->get_responses()->get_resp_list()->at(resp_index).get_words()->at(data_index + 1);
    // A null value or mask leaves that part of the word unchanged.
    if (value) word.set_word(value->get_dword());
    if (mask) word.set_mask(mask->get_dword());
    return true;
}

bool SCRIPTED_API::add(TARVIK_PARAM* result, TARVIK_PARAM* p1, TARVIK_PARAM* p2) {
    // The sum is taken in 32 bits and wraps.
    result->set_dword(p1->get_dword() + p2->get_dword(), 0);
    return true;
}

bool SCRIPTED_API::get_fuse_bank_count(TARVIK_PARAM* bank_count) {
    bank_count->set_dword(element()->get_fuse_bank_count(), 0);
    return true;
}

bool SCRIPTED_API::get_fuse_bank_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* bank_id, TARVIK_PARAM* start_row,
                                      TARVIK_PARAM* row_count, TARVIK_PARAM* fuse_count,
                                      TARVIK_PARAM* write_mask_valid) {
    const TARVIK_FUSE_BANK_INFO* const b = bank(bank_index);
    bank_id->set_dword(b->get_bank(), 0);
    start_row->set_dword(b->get_start_row(), 0);
    row_count->set_dword(b->get_row_count(), 0);
    fuse_count->set_dword(b->get_fuse_count(), 0);
    // Reported as 1 when the bank has a non-empty write mask, otherwise 0.
    write_mask_valid->set_dword(b->is_write_mask_empty() ? 0 : 1, 0);
    return true;
}

bool SCRIPTED_API::get_fuse_row_info(TARVIK_PARAM* bank_index, TARVIK_PARAM* fuse_index, TARVIK_PARAM* bank_id,
                                     TARVIK_PARAM* start_row, TARVIK_PARAM* row_count,
                                     TARVIK_PARAM* write_mask_valid) {
    const TARVIK_FUSE_BANK_INFO* const b = bank(bank_index);
    const TARVIK_FUSE_INFO* const f = b->get_fuse_info(fuse_index->get_dword());
    bank_id->set_dword(f->get_bank(), 0);
    start_row->set_dword(f->get_start_row(), 0);
    row_count->set_dword(f->get_row_count(), 0);
    write_mask_valid->set_dword(b->is_fuse_write_mask_empty(fuse_index->get_dword()) ? 0 : 1, 0);
    return true;
}

bool SCRIPTED_API::get_fuse_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* bank_index,
                                 TARVIK_PARAM* start_row, TARVIK_PARAM* word_count, TARVIK_PARAM* readback_data) {
    EXPECT_TRUE(readback_data && readback_data->is_responses());
    const TARVIK_FUSE_BANK_INFO* const b = bank(bank_index);
    // Rows are counted from the bank's start: with the bank at row 16, start_row 18 and 3 words,
    // bank words 2 to 4 (bytes 8 to 19, little-endian) go to command words data_index+1 to
    // data_index+3.
    const u32 first = start_row->get_dword() - b->get_start_row(), n = word_count->get_dword();
    EXPECT_TRUE(b->holds_rows(start_row->get_dword(), n));
    std::vector<TARVIK_SDM_COMMAND>* const list = p_cmds->get_commands()->get_cmd_list();
    EXPECT_EQ(list->size(), 1u);
    std::vector<TARVIK_SDM_WORD_ENTRY>* const words = list->front().get_words();
    for (u32 k = 0; k < n; ++k)
        words->at(data_index->get_dword() + 1 + k).word = TARVIK_UTIL::read_le32(b->get_bv() + 4 * (first + k));
    return true;
}

bool SCRIPTED_API::get_fuse_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index,
                                              TARVIK_PARAM* bank_index, TARVIK_PARAM* start_row,
                                              TARVIK_PARAM* word_count) {
    const TARVIK_FUSE_BANK_INFO* const b = bank(bank_index);
    const u32 first = start_row->get_dword() - b->get_start_row(), n = word_count->get_dword();
    EXPECT_TRUE(b->holds_rows(start_row->get_dword(), n));
    std::vector<TARVIK_SDM_RESPONSE>* const list = p_resps->get_responses()->get_resp_list();
    EXPECT_EQ(list->size(), 1u);
    std::vector<TARVIK_SDM_SCAN_WORD>* const words = list->front().get_words();
    for (u32 k = 0; k < n; ++k) {
        TARVIK_SDM_SCAN_WORD& w = words->at(data_index->get_dword() + 1 + k);
        w.set_word(TARVIK_UTIL::read_le32(b->get_bv() + 4 * (first + k)));
        // Unlike get_fuse_data, each word also takes the bank's write mask for that row as its
        // compare mask.
        w.set_mask(TARVIK_UTIL::read_le32(b->get_write_mask() + 4 * (first + k)));
    }
    return true;
}

bool SCRIPTED_API::get_bv_data(TARVIK_PARAM* p_cmds, TARVIK_PARAM* data_index, TARVIK_PARAM* word_count) {
    const TARVIK_ELEMENT* const e = element();
    // The count must cover the element's whole key value, one word per 4 bytes, and the words go
    // into command 0.
    EXPECT_EQ(word_count->get_dword(), e->get_key_bv_size() / 4);
    std::vector<TARVIK_SDM_WORD_ENTRY>* const words = p_cmds->get_commands()->get_cmd_list()->at(0).get_words();
    for (u32 k = 0; k < word_count->get_dword(); ++k)
        words->at(data_index->get_dword() + 1 + k).word = TARVIK_UTIL::read_le32(e->get_key_bv() + 4 * k);
    return true;
}

bool SCRIPTED_API::get_bv_data_to_responses(TARVIK_PARAM* p_resps, TARVIK_PARAM* data_index,
                                            TARVIK_PARAM* word_count) {
    const TARVIK_ELEMENT* const e = element();
    EXPECT_EQ(word_count->get_dword(), e->get_key_bv_size() / 4);
    std::vector<TARVIK_SDM_SCAN_WORD>* const words = p_resps->get_responses()->get_resp_list()->at(0).get_words();
    for (u32 k = 0; k < word_count->get_dword(); ++k)
        words->at(data_index->get_dword() + 1 + k).set_word(TARVIK_UTIL::read_le32(e->get_key_bv() + 4 * k));
    return true;
}

// pl holds timeout, commands and expected responses. on_send runs first, so a test can change them
// before they are read.
bool SCRIPTED_API::send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps,
                               TARVIK_PARAM* capture_result, bool) {
    EXPECT_EQ(pl.size(), 3u);
    if (on_send) on_send(pl);
    PACKET packet;
    packet.timeout_us = pl.at(0)->get_dword();
    packet.commands_static = pl.at(1)->is_static();
    packet.responses_static = pl.at(2)->is_static();
    packet.captured = capture_resps != nullptr;
    std::vector<TARVIK_SDM_COMMAND>* const cmds = pl.at(1)->get_commands()->get_cmd_list();
    std::vector<TARVIK_SDM_RESPONSE>* const expected = pl.at(2)->get_responses()->get_resp_list();
    for (const TARVIK_SDM_COMMAND& c : *cmds) {
        std::vector<u32> words;
        for (const TARVIK_SDM_WORD_ENTRY& w : *c.get_words()) words.push_back(w.word);
        packet.commands.push_back(words);
    }
    for (const TARVIK_SDM_RESPONSE& r : *expected) {
        std::vector<u32> words, masks;
        for (size_t i = 0; i < r.get_words()->size(); ++i) {
            words.push_back(r.get_words()->at(i).get_word());
            masks.push_back(i == 0 ? TARVIK_SDM_RESPONSE::get_header_mask(r.is_ignore_length())
                                   : r.get_words()->at(i).get_mask());
        }
        packet.expected.push_back(words);
        packet.expected_masks.push_back(masks);
    }

    // The device answers each command; the answers are matched against the expected responses in
    // order, as the transfer does. No answer to an expected response is a time-out.
    std::vector<TARVIK_SDM_RESPONSE> received;
    for (const std::vector<u32>& command : packet.commands) {
        // With no device or an empty answer, that command produces no response, so received can be
        // shorter than expected.
        const std::vector<u32> answer = device ? device(command) : std::vector<u32>();
        if (answer.empty()) continue;
        std::vector<TARVIK_SDM_SCAN_WORD> words;
        // Each answer word is compared in full (mask all ones), and the last one is flagged as the
        // end of the response.
        for (size_t i = 0; i < answer.size(); ++i) words.emplace_back(answer[i], true, i + 1 == answer.size(), 0xFFFFFFFF);
        TARVIK_SDM_RESPONSE r;
        r.set_words(&words);
        received.push_back(r);
    }
    // The capture list is emptied first, then gets every response compared, up to and including
    // the first mismatch.
    if (capture_resps) capture_resps->get_responses()->get_resp_list()->clear();
    bool ok = true;
    size_t next = 0;
    for (TARVIK_SDM_RESPONSE& e : *expected) {
        // With two expected responses and one answer, the first is compared and the second counts
        // as a time-out, so the packet fails.
        if (next >= received.size()) {
            ok = false;
            break;
        }
        TARVIK_SDM_RESPONSE& r = received[next++];
        const bool match = e.compare(&r);
        if (capture_resps) capture_resps->get_responses()->get_resp_list()->push_back(r);
        if (!match) {
            ok = false;
            break;
        }
    }
    // The transfer uses up what it was given.
    cmds->clear();
    // Both lists are emptied even when the packet fails, so every packet needs its lists built
    // again; the record holds copies taken above.
    expected->clear();
    packet.result = ok;
    record.packets.push_back(packet);
    // With a capture target, the match result goes there and the transfer itself reports success.
    if (capture_result) {
        capture_result->set_bool(ok);
        return true;
    }
    return ok;
}
