#include "eval_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_string.h"

namespace {

constexpr u32 NO_INDEX = 0xFFFFFFFF;

void set_words_le(std::vector<TARVIK_SDM_SCAN_WORD>& words, u32 first, const std::vector<u8>& bytes) {
    for (size_t i = 0; i * 4 < bytes.size() && first + i < words.size(); ++i) {
        const u32 w = u32(bytes[4 * i]) | u32(bytes[4 * i + 1]) << 8 | u32(bytes[4 * i + 2]) << 16 |
                      u32(bytes[4 * i + 3]) << 24;
        words[first + i].set_word(w);
    }
}

}  // namespace

bool EVAL_API::outcome(bool result, TARVIK_PARAM* capture_result) {
    if (!capture_result) return result;
    capture_result->set_bool(result);
    return true;
}

void EVAL_API::assign_bits(TARVIK_PARAM* d, TARVIK_PARAM* s, u32 d_offset, u32 s_offset, u32 n_bits) {
    d->assign(s, n_bits, d_offset, s_offset);
}
void EVAL_API::assign(TARVIK_PARAM* d, TARVIK_PARAM* s) { d->assign(s); }
void EVAL_API::set_bool(TARVIK_PARAM* d, bool value) { d->set_bool(value); }
void EVAL_API::set_dword(TARVIK_PARAM* d, u32 value) { d->set_dword(value, 0); }

bool EVAL_API::loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string proc_name,
                          std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32,
                          TARVIK_PARAM* done_flag, TARVIK_PARAM* capture_result) {
    EXPECT_EQ(d_pl.size(), s_pl.size()) << proc_name;
    const u64 first = start->get_dword(), last = end->get_dword(), by = step->get_dword();
    EXPECT_GT(by, 0u) << proc_name;
    TARVIK_PARAM* var = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
    std::vector<TARVIK_PARAM*> list = s_pl;
    if (done_flag) list.insert(list.begin(), done_flag);
    list.insert(list.begin(), var);
    bool result = true;
    for (u64 i = first; i < last && !(done_flag && done_flag->get_bool()); i += by) {
        var->set_dword(u32(i), 0);
        if (index != NO_INDEX) list.at(index + 1)->set_dword(u32(i), 0);
        result = m_algo->do_func(proc_name, list);
        if (!result) break;
    }
    return outcome(result, capture_result);
}

bool EVAL_API::compare(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask) const {
    EXPECT_EQ(p1->get_type(), p2->get_type());
    if (p1->is_dword()) return p1->compare_dword(p2, mask);
    if (p1->is_bool()) return p1->compare_bool(p2);
    return p1->compare_bool_array(p2, mask);
}

bool EVAL_API::if_state_assign(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, TARVIK_PARAM* dest,
                               TARVIK_PARAM* for_true, TARVIK_PARAM* for_false) {
    const bool equal = compare(p1, p2, mask);
    if (equal && for_true) dest->assign(for_true);
    if (!equal && for_false) dest->assign(for_false);
    return true;
}

bool EVAL_API::if_state_call_multi(std::vector<TARVIK_PARAM*> pl_1, std::vector<TARVIK_PARAM*> p1_2,
                                   std::vector<bool> op_list, std::string name_true,
                                   std::vector<TARVIK_PARAM*> params_true, std::string name_false,
                                   std::vector<TARVIK_PARAM*> params_false, bool) {
    bool all = true;
    for (size_t i = 0; i < pl_1.size() && all; ++i) all = compare(pl_1[i], p1_2[i], nullptr) == op_list[i];
    const std::string& name = all ? name_true : name_false;
    if (name.empty()) return true;
    return m_algo->do_func(name, all ? params_true : params_false);
}

bool EVAL_API::if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, std::string name_true,
                             std::vector<TARVIK_PARAM*> params_true, std::string name_false,
                             std::vector<TARVIK_PARAM*> params_false, bool) {
    const bool equal = compare(p1, p2, mask);
    const std::string& name = equal ? name_true : name_false;
    if (name.empty()) return true;
    return m_algo->do_func(name, equal ? params_true : params_false);
}

bool EVAL_API::call_proc(std::string proc_name, std::vector<TARVIK_PARAM*> params, std::string,
                         TARVIK_PARAM* capture_result, bool) {
    return outcome(m_algo->do_func(proc_name, params), capture_result);
}

void EVAL_API::print_msg(bool value, bool print_when, u32 msg_id, std::string text, TARVIK_PARAM*, bool) {
    if (value != print_when || m_type != TARVIK_API_TYPE_PGM) return;
    const TARVIK_MSG_INFO* info = tarvik_find_msg_info(msg_id);
    ASSERT_NE(info, nullptr) << msg_id;
    const std::string kinds = info->arg_kinds;
    const u32 device = m_algo->device_index() + 1;
    std::unique_ptr<MSG_POST> msg;
    if (kinds.empty()) msg.reset(tarvik_make_msg(msg_id, {}));
    else if (kinds == "s") msg.reset(tarvik_make_msg(msg_id, {text}));
    else if (kinds == "d") msg.reset(tarvik_make_msg(msg_id, {device}));
    else if (kinds == "sd") msg.reset(tarvik_make_msg(msg_id, {text, device}));
    else FAIL() << "argument kinds " << kinds << " of " << msg_id;
    msg->post();
}

bool EVAL_API::print_progress(bool finished, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*,
                              TARVIK_PARAM*) {
    if (finished) return true;
    ++progress_reports;
    return cancel_at_progress == 0 || progress_reports < cancel_at_progress;
}

bool EVAL_API::send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                           bool) {
    EXPECT_EQ(pl.size(), 3u);
    ++packets;
    std::vector<TARVIK_SDM_COMMAND>& cmds = *pl[1]->get_commands()->get_cmd_list();
    std::vector<TARVIK_SDM_RESPONSE>& expected = *pl[2]->get_responses()->get_resp_list();
    std::vector<TARVIK_SDM_RESPONSE>* capture =
        capture_resps ? capture_resps->get_responses()->get_resp_list() : nullptr;
    if (capture) capture->clear();

    // The device's answers, in order.
    std::vector<TARVIK_SDM_RESPONSE> received;
    for (const TARVIK_SDM_COMMAND& cmd : cmds) {
        const auto& words = *cmd.get_words();
        if (words.empty() || words[0].ctrl == TARVIK_SDM_CTRL_SYNC) continue;
        u32 client, id, length, code;
        TARVIK_SDM_COMMAND::get_header(words[0].word, client, id, length, code);
        std::vector<u32> args;
        for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].word);
        EXPECT_EQ(length, args.size()) << "command 0x" << std::hex << code;
        command_codes.push_back(code);
        SIM_SDM_ANSWER answer;
        if (code == 1) {
            answer.words = args;  // SYNC echoes its word
            for (u32& w : answer.words) w ^= sync_echo_xor;
        }
        else if (code != 0) answer = sdm ? sdm(code, args) : SIM_SDM_ANSWER{true, 1, {}};
        if (!answer.answered) continue;
        std::vector<TARVIK_SDM_SCAN_WORD> data;
        for (size_t i = 0; i < answer.words.size(); ++i)
            data.emplace_back(answer.words[i], true, i + 1 == answer.words.size(), 0xFFFFFFFF);
        received.emplace_back(client, id, u32(data.size()), answer.code, &data);
    }
    cmds.clear();

    bool result = true;
    bool mismatch = false;
    for (TARVIK_SDM_RESPONSE& r : received) {
        if (expected.empty()) break;
        if (expected.front().compare(&r)) {
            expected.erase(expected.begin());
            if (capture) capture->push_back(r);
        } else if (!expected.front().is_second_flag()) {
            if (capture) capture->push_back(r);
            mismatch = true;
            break;
        }
    }
    if (mismatch) {
        result = false;
    } else if (!expected.empty()) {
        // Waited for the whole time-out.
        now_us += std::max<u32>(pl[0]->get_dword(), 200000);
        result = false;
    }
    expected.clear();
    return outcome(result, capture_result);
}

bool EVAL_API::send_vtx_program_data(const u8* data, u32 size, u32, bool, u32, TARVIK_PARAM*, bool) {
    EXPECT_TRUE(data != nullptr && size > 0);
    for (u32 done = 0; done < size;) {
        if (cancel_at_progress != 0 && ++progress_reports >= cancel_at_progress) return false;
        const u32 n = std::min<u32>(size - done, 65536);
        if (!program_data || !program_data(data + done, n)) return false;
        done += n;
    }
    return true;
}

bool EVAL_API::init_commands(TARVIK_PARAM* p_cmds, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code, u32 mode,
                             u32 fill_word) {
    auto& list = *p_cmds->get_commands()->get_cmd_list();
    list.clear();
    list.emplace_back(client, id, p_length->get_dword(), code, mode, fill_word);
    return true;
}

bool EVAL_API::set_command_word(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, TARVIK_PARAM* value) {
    p_cmds->get_commands()->get_cmd_list()->at(cmd_index).get_words()->at(data_index + 1).word = value->get_dword();
    return true;
}

bool EVAL_API::init_responses(TARVIK_PARAM* p_resps, u32 client, u32 id, TARVIK_PARAM* p_length, u32 code,
                              u32 fill_word, u32 mask) {
    auto& list = *p_resps->get_responses()->get_resp_list();
    list.clear();
    list.emplace_back(client, id, p_length->get_dword(), code, fill_word, mask);
    return true;
}

bool EVAL_API::set_response_word(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, TARVIK_PARAM* value,
                                 TARVIK_PARAM* mask) {
    auto& w = p_resps->get_responses()->get_resp_list()->at(resp_index).get_words()->at(data_index + 1);
    if (value) w.set_word(value->get_dword());
    if (mask) w.set_mask(mask->get_dword());
    return true;
}

bool EVAL_API::get_response_length(TARVIK_PARAM* capture_resps, TARVIK_PARAM* length) {
    const auto& list = *capture_resps->get_responses()->get_resp_list();
    const size_t n = list.empty() ? 0 : list[0].get_words()->size();
    length->set_dword(n > 1 ? u32(n - 1) : 0, 0);
    return true;
}

bool EVAL_API::get_response_word(TARVIK_PARAM* capture_resps, u32 index, TARVIK_PARAM* value) {
    const auto& list = *capture_resps->get_responses()->get_resp_list();
    u32 v = 0xFFFFFFFF;
    if (!list.empty() && list[0].get_words()->size() > index + 1) v = list[0].get_words()->at(index + 1).get_word();
    value->set_dword(v, 0);
    return true;
}

bool EVAL_API::add(TARVIK_PARAM* r, TARVIK_PARAM* a, TARVIK_PARAM* b) {
    r->set_dword(a->get_dword() + b->get_dword(), 0);
    return true;
}
bool EVAL_API::subtract(TARVIK_PARAM* r, TARVIK_PARAM* a, TARVIK_PARAM* b) {
    r->set_dword(a->get_dword() - b->get_dword(), 0);
    return true;
}
bool EVAL_API::multiply(TARVIK_PARAM* r, TARVIK_PARAM* a, TARVIK_PARAM* b) {
    r->set_dword(a->get_dword() * b->get_dword(), 0);
    return true;
}
bool EVAL_API::divide(TARVIK_PARAM* r, TARVIK_PARAM* a, TARVIK_PARAM* b) {
    r->set_dword(a->get_dword() / b->get_dword(), 0);
    return true;
}
bool EVAL_API::bit_or(TARVIK_PARAM* r, TARVIK_PARAM* a, TARVIK_PARAM* b) {
    r->set_dword(a->get_dword() | b->get_dword(), 0);
    return true;
}
bool EVAL_API::modulo(TARVIK_PARAM* r, TARVIK_PARAM* a, TARVIK_PARAM* b) {
    r->set_dword(a->get_dword() % b->get_dword(), 0);
    return true;
}

TARVIK_FLASH_INFO* EVAL_API::flash(u32 flash_index) const {
    TARVIK_ELEMENT* e = TARVIK::get_element(m_algo->elements(), m_algo->device_index());
    EXPECT_NE(e, nullptr);
    return e ? e->get_flash_info(flash_index) : nullptr;
}

std::vector<u8> EVAL_API::image_bytes(u32 flash_index, u32 address, u64 n_bytes) const {
    std::vector<u8> out(n_bytes, 0xFF);
    TARVIK_FLASH_INFO* f = flash(flash_index);
    const u8* data = f->get_bv_from_address(address);
    if (!data) return out;
    const u64 have = std::min<u64>(n_bytes, f->get_bv_n_bytes_from_address(address));
    std::copy(data, data + have, out.begin());
    return out;
}

bool EVAL_API::get_flash_start_address(TARVIK_PARAM* start_address, u32 flash_index) {
    start_address->set_dword(flash(flash_index)->get_start_address(), 0);
    return true;
}

bool EVAL_API::get_flash_end_address(TARVIK_PARAM* end_address, u32 flash_index) {
    end_address->set_dword(flash(flash_index)->get_end_address(), 0);
    return true;
}

bool EVAL_API::get_flash_data_count(TARVIK_PARAM* data_count, u32 flash_index, TARVIK_PARAM* end_address,
                                    TARVIK_PARAM* start_address, TARVIK_PARAM* max_data_count) {
    TARVIK_FLASH_INFO* f = flash(flash_index);
    const u32 ratio = f->get_data_count_size() / f->get_address_step_size();
    u32 n = end_address->get_dword() - start_address->get_dword();
    if (ratio > 1) n /= ratio;
    data_count->set_dword(std::min(n, max_data_count->get_dword()), 0);
    return true;
}

bool EVAL_API::get_flash_bypass_data(TARVIK_PARAM* result, u32 flash_index, TARVIK_PARAM* flash_address,
                                     TARVIK_PARAM* data_count) {
    TARVIK_FLASH_INFO* f = flash(flash_index);
    if (!f->get_bv()) {
        result->set_bool(false);
        return true;
    }
    const auto bytes = image_bytes(flash_index, flash_address->get_dword(),
                                   u64(data_count->get_dword()) * f->get_data_count_size());
    result->set_bool(std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0xFF; }));
    return true;
}

bool EVAL_API::get_flash_data(TARVIK_PARAM* p_cmds, u32 cmd_index, u32 data_index, u32 flash_index,
                              TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) {
    const auto bytes = image_bytes(flash_index, flash_address->get_dword(), u64(word_count->get_dword()) * 4);
    auto& words = *p_cmds->get_commands()->get_cmd_list()->at(cmd_index).get_words();
    for (size_t i = 0; i * 4 < bytes.size(); ++i)
        words.at(data_index + 1 + i).word = u32(bytes[4 * i]) | u32(bytes[4 * i + 1]) << 8 |
                                            u32(bytes[4 * i + 2]) << 16 | u32(bytes[4 * i + 3]) << 24;
    return true;
}

bool EVAL_API::get_flash_data_to_responses(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                                           TARVIK_PARAM* flash_address, TARVIK_PARAM* word_count) {
    const auto bytes = image_bytes(flash_index, flash_address->get_dword(), u64(word_count->get_dword()) * 4);
    set_words_le(*p_resps->get_responses()->get_resp_list()->at(resp_index).get_words(), data_index + 1, bytes);
    return true;
}

bool EVAL_API::get_flash_sha(TARVIK_PARAM* p_resps, u32 resp_index, u32 data_index, u32 flash_index,
                             std::vector<TARVIK_PARAM*> pl) {
    EXPECT_EQ(pl.size(), 5u);
    EXPECT_EQ(pl[4]->get_dword(), 512u);
    const u64 n = u64(pl[1]->get_dword()) * 4;
    std::vector<u8> bytes = pl[2]->get_dword() == TARVIK_DB_F_OP_VERIFY
                                ? image_bytes(flash_index, pl[0]->get_dword(), n)
                                : std::vector<u8>(n, 0xFF);
    std::vector<u8> digest(64);
    sim_sha512(bytes.data(), bytes.size(), digest.data());
    set_words_le(*p_resps->get_responses()->get_resp_list()->at(resp_index).get_words(), data_index + 1, digest);
    return true;
}
