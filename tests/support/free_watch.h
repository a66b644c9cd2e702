// Tells whether a heap buffer held only zero bytes at the moment it was freed: how the tests see
// that secrets are wiped before their memory goes back to the heap. It needs the sanitizer
// runtime's free hook, so it is available in the sanitizer build only; tests skip elsewhere.
#pragma once
#include <cstddef>
#include <vector>

#include "tarvik_defs.h"

namespace tarvik_test {

class FreeWatch {
public:
    static bool available();
    // Watches the n bytes at p; at most a few watches are live at once.
    FreeWatch(const void* p, size_t n);
    ~FreeWatch();
    FreeWatch(const FreeWatch&) = delete;
    FreeWatch& operator=(const FreeWatch&) = delete;

    bool freed() const;
    bool wiped() const;  // freed, and every watched byte was zero then

private:
    int m_slot = -1;
};

// Counts the heap blocks freed while it lives that still hold any of a few byte patterns: how the
// tests see that a secret left no copy behind in memory given back to the heap, wherever the copy
// was made. A pattern entry is a byte value, or ANY_BYTE for a byte that may be anything (padding,
// a neighbouring field), so a pattern can name the layout of one kind of copy only. One at a time;
// sanitizer build only, like FreeWatch.
class FreedSecretWatch {
public:
    static constexpr size_t MAX_PATTERNS = 8;
    static constexpr size_t MAX_PATTERN_BYTES = 32;
    static constexpr short ANY_BYTE = -1;
    // Patterns longer than MAX_PATTERN_BYTES or past MAX_PATTERNS are a test failure.
    explicit FreedSecretWatch(const std::vector<std::vector<short>>& patterns);
    ~FreedSecretWatch();
    FreedSecretWatch(const FreedSecretWatch&) = delete;
    FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

    size_t hits() const;
};

// Counts the heap blocks allocated while it lives (on any thread): how a test sees that a query
// builds nothing. One at a time; sanitizer build only, like FreeWatch.
class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    size_t count() const;
};

// The size of the heap block at p as the allocator holds it; 0 without the sanitizer runtime.
size_t heap_block_size(const void* p);

// Two neighbouring mailbox words as the library keeps them in a chain of scan words (the word
// shifted up past its valid and end-of-packet bits, then the compare mask): a FreedSecretWatch
// pattern for words of a secret that passed through the response FIFO.
std::vector<short> scan_word_pair(u32 first, u32 second);

}  // namespace tarvik_test

// Skips the test where the free hook is not there.
#define REQUIRE_FREE_WATCH()                                                      \
    do {                                                                          \
        if (!::tarvik_test::FreeWatch::available())                               \
            GTEST_SKIP() << "needs the sanitizer runtime's free hook";            \
    } while (0)
