#include "free_watch.h"

#include <gtest/gtest.h>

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
WATCH watches[8];

#if TARVIK_TEST_FREE_HOOK
void on_free(const volatile void* ptr) {
    for (WATCH& w : watches) {
        if (w.p == nullptr || w.p != ptr || w.freed) continue;
        bool zero = true;
        for (size_t i = 0; i < w.n; ++i) zero = zero && w.p[i] == 0;
        w.wiped = zero;
        w.freed = true;
    }
}
void on_malloc(const volatile void*, size_t) {}

bool install() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
}
#endif

}  // namespace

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
    ADD_FAILURE() << "too many live FreeWatch objects";
}

FreeWatch::~FreeWatch() {
    if (m_slot >= 0) watches[m_slot] = WATCH{};
}

bool FreeWatch::freed() const { return m_slot >= 0 && watches[m_slot].freed; }
bool FreeWatch::wiped() const { return m_slot >= 0 && watches[m_slot].freed && watches[m_slot].wiped; }

}  // namespace tarvik_test
