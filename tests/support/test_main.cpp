#include <gtest/gtest.h>

#include "tarvik_test.h"

// A request for more memory than the host has answers null, as it does outside the sanitizers,
// so that tests can see the library refuse sizes that devices and files claim.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Every test, with or without the fixture, sees a throwing internal-error handler and a quiet console.
    tarvik_test::reset_all();
    return RUN_ALL_TESTS();
}
