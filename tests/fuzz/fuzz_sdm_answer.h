// An SDM answer of the fuzz input's choosing, for targets whose device answers come from the input.
#pragma once
#include <cstdint>

#include "fuzz_input.h"
#include "sim_sdm.h"

// Mostly OK with about the words a sound answer has (one fewer to two more), sometimes an error
// code, no answer, or (with `short_answers`) 0 to 3 words; never more than `max_words`.
inline SIM_SDM_ANSWER fuzz_sdm_answer(INPUT& in, uint32_t sound_words, bool short_answers,
                                      int64_t max_words = INT64_MAX) {
    SIM_SDM_ANSWER a;
    const uint8_t shape = in.byte();
    if ((shape & 0x0F) == 0x0F) {
        a.answered = false;
        return a;
    }
    a.code = (shape & 0x30) == 0x30 ? in.byte() & 0x7FF : 0;
    const int delta = int(shape >> 6) - 1;
    const int64_t n = short_answers && (shape & 0x0F) == 0x0E ? in.byte() % 4 : int64_t(sound_words) + delta;
    for (int64_t i = 0; i < n && i < max_words; ++i) a.words.push_back(in.word());
    return a;
}
