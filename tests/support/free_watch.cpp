/*
 * Watches heap frees and allocations through the sanitizer runtime's malloc and free hooks.
 * FreeWatch objects claim slots in a fixed table that on_free marks when their address is freed.
 * FreedSecretWatch fills one shared pattern set that on_free scans each freed block for.
 * AllocationCount switches on a counter that on_malloc bumps. The hooks are installed on the first
 * call of FreeWatch::available(), and outside a sanitizer build they are not compiled and the
 * queries report nothing.
 */
#include "free_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "tarvik_sdm_command_chain.h"

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define TARVIK_TEST_FREE_HOOK 1
#  endif
#endif
#if !defined(TARVIK_TEST_FREE_HOOK) && defined(__SANITIZE_ADDRESS__)
#  define TARVIK_TEST_FREE_HOOK 1
#endif

#if TARVIK_TEST_FREE_HOOK
#  include <sanitizer/allocator_interface.h>
#endif

namespace tarvik_test {
namespace {

// Plain storage only: the hook runs inside free() and must neither allocate nor lock.
struct WATCH {
    const unsigned char* p = nullptr;
    size_t n = 0;
    bool freed = false;
    bool wiped = false;
};
// Eight slots, so at most eight FreeWatch objects at once; a free slot has p null.
WATCH watches[8];

struct SECRET_WATCH {
    bool active = false;
    // Entries are short so that ANY_BYTE (-1) stays apart from every byte value 0..255.
    short patterns[FreedSecretWatch::MAX_PATTERNS][FreedSecretWatch::MAX_PATTERN_BYTES] = {};
    size_t lengths[FreedSecretWatch::MAX_PATTERNS] = {};
    size_t n_patterns = 0;
    size_t hits = 0;
};
SECRET_WATCH secret_watch;

// Allocations counted while an AllocationCount lives.
std::atomic<bool> counting_allocations{false};
std::atomic<size_t> allocations{0};

#if TARVIK_TEST_FREE_HOOK
// Tries every pattern at every offset where it fits wholly in the block, so a 3-byte pattern in a
// 16-byte block is tried at offsets 0 through 13; n > 0 keeps an empty pattern from matching.
bool holds_pattern(const unsigned char* block, size_t size) {
    for (size_t k = 0; k < secret_watch.n_patterns; ++k) {
        const size_t n = secret_watch.lengths[k];
        const short* const pattern = secret_watch.patterns[k];
        for (size_t i = 0; n > 0 && i + n <= size; ++i) {
            size_t j = 0;
            while (j < n && (pattern[j] == FreedSecretWatch::ANY_BYTE || block[i + j] == pattern[j])) ++j;
            if (j == n) return true;
        }
    }
    return false;
}

void on_free(const volatile void* ptr) {
    // Only blocks the sanitizer allocator owns are scanned, over their allocated size; a freed
    // block adds one hit however many matches it holds.
    if (secret_watch.active && ptr && __sanitizer_get_ownership(const_cast<const void*>(ptr))) {
        const unsigned char* const block = static_cast<const unsigned char*>(const_cast<const void*>(ptr));
        if (holds_pattern(block, __sanitizer_get_allocated_size(const_cast<const void*>(ptr)))) ++secret_watch.hits;
    }
    for (WATCH& w : watches) {
        // Only the first free of a watched address is recorded; wiped reflects the n bytes as they
        // were when the hook ran.
        if (w.p == nullptr || w.p != ptr || w.freed) continue;
        bool zero = true;
        for (size_t i = 0; i < w.n; ++i) zero = zero && w.p[i] == 0;
        w.wiped = zero;
        w.freed = true;
    }
}
void on_malloc(const volatile void*, size_t) {
    if (counting_allocations.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

bool install() {
    // The function-local static installs the hooks once per process; later calls return the first
    // outcome.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
}
#endif

}  // namespace

size_t heap_block_size(const void* p) {
#if TARVIK_TEST_FREE_HOOK
    return p && __sanitizer_get_ownership(p) ? __sanitizer_get_allocated_size(p) : 0;
#else
    (void)p;
    return 0;
#endif
}

bool FreeWatch::available() {
#if TARVIK_TEST_FREE_HOOK
    return install();
#else
    return false;
#endif
}

FreeWatch::FreeWatch(const void* p, size_t n) {
    for (int i = 0; i < int(sizeof watches / sizeof watches[0]); ++i) {
        if (watches[i].p != nullptr) continue;
        watches[i] = WATCH{static_cast<const unsigned char*>(p), n, false, false};
        m_slot = i;
        return;
    }
    // Without a slot m_slot stays -1, so freed() and wiped() answer false.
    ADD_FAILURE() << "too many live FreeWatch objects";
}

FreeWatch::~FreeWatch() {
    if (m_slot >= 0) watches[m_slot] = WATCH{};
}

FreedSecretWatch::FreedSecretWatch(const std::vector<std::vector<short>>& patterns) {
    EXPECT_FALSE(secret_watch.active) << "one FreedSecretWatch at a time";
    EXPECT_LE(patterns.size(), MAX_PATTERNS);
    SECRET_WATCH w;
    for (const std::vector<short>& p : patterns) {
        EXPECT_LE(p.size(), MAX_PATTERN_BYTES);
        // After the failure is reported, an over-long pattern or one past the limit is dropped and
        // the rest still load.
        if (w.n_patterns == MAX_PATTERNS || p.size() > MAX_PATTERN_BYTES) continue;
        std::copy(p.begin(), p.end(), w.patterns[w.n_patterns]);
        w.lengths[w.n_patterns++] = p.size();
    }
    w.active = true;
    secret_watch = w;
}

// Resetting clears the hits too, so hits() must be read before the watch is destroyed.
FreedSecretWatch::~FreedSecretWatch() { secret_watch = SECRET_WATCH{}; }

size_t FreedSecretWatch::hits() const { return secret_watch.hits; }

AllocationCount::AllocationCount() {
    EXPECT_FALSE(counting_allocations.load()) << "one AllocationCount at a time";
    EXPECT_TRUE(FreeWatch::available());
    // Zeroed before counting starts so that earlier allocations are not included.
    allocations = 0;
    counting_allocations = true;
}

AllocationCount::~AllocationCount() { counting_allocations = false; }

size_t AllocationCount::count() const { return allocations.load(); }

bool FreeWatch::freed() const { return m_slot >= 0 && watches[m_slot].freed; }
bool FreeWatch::wiped() const { return m_slot >= 0 && watches[m_slot].freed && watches[m_slot].wiped; }

std::vector<short> scan_word_pair(u32 first, u32 second) {
    std::vector<short> pattern(sizeof(TARVIK_SDM_SCAN_WORD) + 5, FreedSecretWatch::ANY_BYTE);
    for (u32 k = 0; k < 2; ++k) {
        // Example: first = 0x12345678 gives bits 0x48D159E1, written as bytes E1 59 D1 48 00 at
        // the start of its scan word; the bytes past those five stay ANY_BYTE.
        const u64 bits = u64(k == 0 ? first : second) << 2 | 1;  // valid, not the end of the packet
        for (u32 b = 0; b < 5; ++b) pattern[k * sizeof(TARVIK_SDM_SCAN_WORD) + b] = short((bits >> (8 * b)) & 0xFF);
    }
    return pattern;
}

}  // namespace tarvik_test
