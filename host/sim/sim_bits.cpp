#include "sim_bits.h"

#include <cstring>

namespace {

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

void store64(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, 8);
}

}  // namespace

void sim_copy_long_bits(uint8_t* dst, uint64_t dst_bit, const uint8_t* src, uint64_t src_bit, uint64_t count) {
    dst += dst_bit / 8;
    dst_bit %= 8;
    src += src_bit / 8;
    src_bit %= 8;
    // Bring the destination to a byte boundary; at most seven single bits.
    while (dst_bit != 0 && count != 0) {
        sim_put_bit(dst, dst_bit, sim_get_bit(src, src_bit));
        if (++dst_bit == 8) {
            dst_bit = 0;
            ++dst;
        }
        if (++src_bit == 8) {
            src_bit = 0;
            ++src;
        }
        --count;
    }
    const size_t whole = static_cast<size_t>(count / 8);
    const unsigned rest = static_cast<unsigned>(count % 8);
    if (src_bit == 0) {
        if (whole) std::memmove(dst, src, whole);
    } else {
        // Each destination byte takes the top bits of one source byte and the bottom bits of the
        // next; that next byte exists because the copy reaches into it. Eight destination bytes
        // thus read nine source bytes, all inside the copy.
        const unsigned s = static_cast<unsigned>(src_bit);
        size_t i = 0;
        for (; i + 8 <= whole; i += 8)
            store64(dst + i, (load64(src + i) >> s) | (static_cast<uint64_t>(src[i + 8]) << (64 - s)));
        for (; i < whole; ++i) dst[i] = static_cast<uint8_t>((src[i] >> s) | (src[i + 1] << (8 - s)));
    }
    for (unsigned i = 0; i < rest; ++i) sim_put_bit(dst + whole, i, sim_get_bit(src + whole, src_bit + i));
}
