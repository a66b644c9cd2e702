// Tells whether a heap buffer held only zero bytes at the moment it was freed: how the tests see
// that secrets are wiped before their memory goes back to the heap. It needs the sanitizer
// runtime's free hook, so it is available in the sanitizer build only; tests skip elsewhere.
#pragma once
#include <cstddef>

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

}  // namespace tarvik_test

// Skips the test where the free hook is not there.
#define REQUIRE_FREE_WATCH()                                                      \
    do {                                                                          \
        if (!::tarvik_test::FreeWatch::available())                               \
            GTEST_SKIP() << "needs the sanitizer runtime's free hook";            \
    } while (0)
