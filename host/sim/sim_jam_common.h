// Internal to the JAM player (sim_jam_player.cpp and its stages), never included elsewhere.
// What every stage shares: the error that ends a play, the index that names nothing, and the bits
// of Boolean arrays and constants.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace sim_jam {

struct FAILURE {
    uint64_t line;
    std::string message;
    bool budget;  // the memory budget ran out
};

[[noreturn]] inline void fail(uint64_t line, const std::string& message) { throw FAILURE{line, message, false}; }

inline constexpr uint32_t NONE = UINT32_MAX;

// ---------------------------------------------------------------------------------------------
// Bits, packed 64 to a word, bit i in word i / 64 at i % 64.

inline uint64_t low_mask(uint64_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// n (1..64) bits at `bit`.
inline uint64_t get_bits(const uint64_t* w, uint64_t bit, uint64_t n) {
    const uint64_t i = bit >> 6, s = bit & 63;
    uint64_t v = w[i] >> s;
    if (s != 0 && s + n > 64) v |= w[i + 1] << (64 - s);
    return v & low_mask(n);
}

inline void put_bits(uint64_t* w, uint64_t bit, uint64_t n, uint64_t v) {
    const uint64_t i = bit >> 6, s = bit & 63, m = low_mask(n);
    v &= m;
    w[i] = (w[i] & ~(m << s)) | (v << s);
    if (s != 0 && s + n > 64) {
        const uint64_t r = 64 - s;
        w[i + 1] = (w[i + 1] & ~(m >> r)) | (v >> r);
    }
}

inline bool get_bit(const uint64_t* w, uint64_t bit) { return (w[bit >> 6] >> (bit & 63)) & 1; }
inline void put_bit(uint64_t* w, uint64_t bit, bool v) {
    const uint64_t m = uint64_t{1} << (bit & 63);
    if (v) w[bit >> 6] |= m;
    else w[bit >> 6] &= ~m;
}

inline void copy_bits(uint64_t* d, uint64_t db, const uint64_t* s, uint64_t sb, uint64_t n) {
    if (n == 0) return;
    if ((db & 63) == 0 && (sb & 63) == 0) {
        const uint64_t words = n >> 6;
        std::memmove(d + (db >> 6), s + (sb >> 6), words * 8);
        db += words * 64;
        sb += words * 64;
        n -= words * 64;
    }
    while (n != 0) {
        const uint64_t k = n < 64 ? n : 64;
        put_bits(d, db, k, get_bits(s, sb, k));
        db += k;
        sb += k;
        n -= k;
    }
}

inline void fill_bits(uint64_t* d, uint64_t db, uint64_t n, bool one) {
    if (n == 0) return;
    const uint64_t v = one ? ~uint64_t{0} : 0;
    while (n != 0 && (db & 63) != 0) {
        const uint64_t k = std::min<uint64_t>(n, 64 - (db & 63));
        put_bits(d, db, k, v);
        db += k;
        n -= k;
    }
    const uint64_t words = n >> 6;
    std::fill(d + (db >> 6), d + (db >> 6) + words, v);
    db += words * 64;
    n -= words * 64;
    if (n != 0) put_bits(d, db, n, v);
}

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
