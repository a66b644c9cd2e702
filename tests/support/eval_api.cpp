/*
 * Stands in for the hardware back-end in tests: mailbox command packets are answered by the sdm
 * hook, and program data goes to the program_data hook in 64 KiB pieces. Unfinished progress
 * reports and program-data pieces share one counter that can raise the cancel flag at a set count.
 */
#include "eval_api.h"

#include <algorithm>

#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"

bool EVAL_API::cancelled() {
    ++progress_reports;
    // With cancel_at_progress 3, the third counted call sets the flag and returns true, as every
    // later one does. A value of 0 never cancels.
    if (cancel_at_progress != 0 && progress_reports >= cancel_at_progress) {
        m_cancel = true;
        get_callback()->set_cancel_flag(&m_cancel);
    }
    return m_cancel;
}

bool EVAL_API::print_progress(bool finished, TARVIK_PARAM* total, TARVIK_PARAM* start, TARVIK_PARAM* progress_curr,
                              TARVIK_PARAM* progress_prev, TARVIK_PARAM* step) {
    if (!finished) cancelled();
    return TARVIK_API_PGM::print_progress(finished, total, start, progress_curr, progress_prev, step);
}

bool EVAL_API::send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture_result,
                           bool) {
    TARVIK_ASSERT(pl.size() == 3);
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
        TARVIK_ASSERT(length == args.size());
        SIM_SDM_ANSWER answer;
        // Other nonzero codes without an sdm hook are answered with code 1 and no words.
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
    // Answers meet the expected list in order. One that does not match is passed over while the
    // expected one has its second flag; otherwise it ends the packet as a mismatch. E.g. expected
    // A, B (B without that flag) and answers A, X capture both A and X.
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
    // Expected answers left over advance the clock by the packet's first parameter, at least
    // 200000 microseconds.
    if (mismatch) {
        result = false;
    } else if (!expected.empty()) {
        // Waited for the whole time-out.
        now_us += std::max<u32>(pl[0]->get_dword(), 200000);
        result = false;
    }
    expected.clear();
    return deliver(result, capture_result);
}

bool EVAL_API::send_vtx_program_data(const u8* data, u32 size, u32, bool, u32, TARVIK_PARAM*, bool) {
    TARVIK_ASSERT(data != nullptr && size > 0);
    // E.g. 150000 bytes go as 65536, 65536 and 18928, each piece first counted by cancelled().
    for (u32 done = 0; done < size;) {
        if (cancelled()) return false;
        const u32 n = std::min<u32>(size - done, 65536);
        if (!program_data || !program_data(data + done, n)) return false;
        done += n;
    }
    return true;
}

