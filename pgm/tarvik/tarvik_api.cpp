#include "tarvik_api.h"

#include <climits>

TARVIK_MEM_CATEGORY

TARVIK_API::~TARVIK_API() = default;

void TARVIK_API_CALLBACK::init() {
    m_function = nullptr;
    m_cancel = nullptr;
}

void TARVIK_API_CALLBACK::report(u32 percent) const {
    if (m_function) m_function(percent);
}

void TARVIK_API_CALLBACK::report_ratio(u64 done, u64 total) const {
    // A zero total would divide by zero; the engines' totals come from the element data, so an empty
    // range simply reports nothing.
    if (!m_function || total == 0) return;

    // done × 100 / total without a 128-bit product: the whole part of done / total times 100, plus
    // the fraction (rest / total) scaled by 100 through repeated modular addition, which never
    // exceeds total.
    const u64 whole = done / total;
    const u64 rest = done % total;
    u64 fraction = 0;
    u64 acc = 0;
    for (int i = 0; i < 100; ++i) {
        if (acc >= total - rest) {
            acc -= total - rest;
            ++fraction;
        } else {
            acc += rest;
        }
    }
    const u64 limit = UINT_MAX;
    u64 percent = limit;
    if (whole <= (limit - fraction) / 100) percent = whole * 100 + fraction;
    m_function(static_cast<unsigned>(percent));
}
