// Internal to the JAM player (sim_jam_player.cpp and its stages), never included elsewhere.
// What every stage shares: the error that ends a play, the index that names nothing, and the
// words of Boolean arrays and constants.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim_jam {

struct FAILURE {
    uint64_t line;
    std::string message;
    bool budget;  // the memory budget ran out
};

[[noreturn]] inline void fail(uint64_t line, const std::string& message) { throw FAILURE{line, message, false}; }

inline constexpr uint32_t NONE = UINT32_MAX;

// Bits, packed 64 to a word, bit i in word i / 64 at i % 64.

inline size_t words_for(uint64_t bits) { return static_cast<size_t>((bits + 63) / 64); }

// The bits up to a word's highest set one.
inline uint64_t significant(uint64_t w) {
#if defined(__GNUC__) || defined(__clang__)
    return w == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(w));
#else
    uint64_t n = 0;
    for (; w != 0; w >>= 1) ++n;
    return n;
#endif
}

}  // namespace sim_jam
